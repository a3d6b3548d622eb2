// The live connection of one account: one websocket at "/v2/events" kept open for the life of
// the sync engine, reconnected after a growing, slightly random wait; the server's events
// dispatched by kind; live changes applied at once or buffered for their predecessors; the
// subscription of the open pages and the live push of queued changes. Whatever the socket
// cannot settle (a gap, a change that does not apply, a lost connection) wakes the sync task,
// whose next pass fetches it.
//
// Every timer runs on the context's monotonic `Clock`; the jitter comes from the session's
// `random`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/sync/engine.hpp"

namespace vell {

inline constexpr Clock::duration kLiveFirstDelay = std::chrono::seconds(1);
inline constexpr Clock::duration kLiveMaxDelay = std::chrono::seconds(60);
// A connection that lasted this long earns the short delay again.
inline constexpr Clock::duration kLiveSettled = std::chrono::seconds(60);
inline constexpr Clock::duration kLiveReadDeadline = std::chrono::seconds(75);
inline constexpr Clock::duration kLivePingPeriod = std::chrono::seconds(20);
inline constexpr Clock::duration kLiveBufferAge = std::chrono::milliseconds(500);
inline constexpr Clock::duration kLiveSweepPeriod = std::chrono::milliseconds(250);
inline constexpr size_t kLiveSubscribeMax = 64;
inline constexpr Clock::duration kLiveSubscribePause = std::chrono::milliseconds(500);

// The wait before the next attempt: `delay` plus up to a quarter of it, whole milliseconds.
Clock::duration live_reconnect_wait(Clock::duration delay, uint64_t random);
// The delay after one more failure: doubled, at most 60 s.
Clock::duration live_next_delay(Clock::duration delay);

// Clears what belonged to the connection that just ended; a push still waiting is answered
// "nack" "disconnected".
void live_reset_on_disconnect(SyncHandle& handle);
// Sends one event on the open socket; false with none open or when the write fails.
boost::asio::awaitable<bool> live_send(SyncHandle& handle, const EventV2& event);
// One event of the server.
boost::asio::awaitable<void> live_dispatch(SyncHandle& handle, const EventV2& event);
// Tries the document's buffered changes again.
boost::asio::awaitable<void> live_apply_buffered(SyncHandle& handle, std::string_view doc);
// Drops the buffered changes of every document holding one at least 500 ms old; whether any
// was dropped (the sync task is then woken).
bool live_expire_buffered(SyncHandle& handle);
// The document ids "sub" announces now: the open ones, the 64 smallest by their bytes.
std::vector<std::string> live_watched_docs(SyncHandle& handle);

// One live push batch: the oldest queued rows of subscribed documents sent one at a time, each
// waiting for its answer. A refused document is passed over for the rest of the batch; one
// refused without a code known here waits for the next pass.
struct LivePushOutcome {
  int64_t pushed = 0;
  bool failed = false;
  std::optional<SyncError> error;
};
boost::asio::awaitable<LivePushOutcome> live_push_batch(SyncHandle& handle);
boost::asio::awaitable<void> live_push_task(std::shared_ptr<SyncHandle> handle);

// The live task: returns only once the device is revoked. Its companion tasks (subscription,
// push, buffer expiry) end with it.
boost::asio::awaitable<void> live_loop(std::shared_ptr<SyncHandle> handle);
boost::asio::awaitable<void> live_subscribe_task(std::shared_ptr<SyncHandle> handle);
boost::asio::awaitable<void> live_expire_buffered_task(std::shared_ptr<SyncHandle> handle);

}  // namespace vell
