// The live connection's shared state: what the live loop, its companion tasks, the sync pass
// and the page commands of one account share. Some members describe the current connection
// and are reset when it ends; the others carry over from one connection to the next.
//
// Every member with a lock has its own; none is held across a wait, and no operation holds
// two at once. `apply_lock` and `push_lock` are the only locks held across waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/guarded.hpp"
#include "engine/base/notify.hpp"
#include "engine/base/semaphore.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/transport_events.hpp"

namespace vell {

// The sending half of the open socket, one frame at a time.
struct LiveSocket {
  explicit LiveSocket(EventWriter w) : writer(std::move(w)) {}
  EventWriter writer;
  Semaphore write_lock{1};
};

// Where the reply to one live push lands: filled once, by the loop or by the disconnect.
struct LiveReplySlot {
  Notify ready;
  Guarded<std::optional<EventV2>> reply;
};

// The sequence numbers a space has seen on the live connection: the 512 most recently
// first-seen ones, each with its lower bound.
struct SeqWindow {
  std::deque<int64_t> order;
  std::map<int64_t, int64_t> bounds;
};

// A live change that arrived ahead of its predecessors. Its age is read on the monotonic clock,
// so a wall clock set back keeps nothing longer.
struct BufferedChange {
  ChangeDto change;
  std::optional<int64_t> prev;
  std::optional<int64_t> seq;
  std::string space;
  Clock::time_point received_at;
};

using DocIdSet = std::set<std::string, std::less<>>;

struct LiveSession {
  LiveSession();

  Semaphore push_lock{1};
  Semaphore apply_lock{1};
  Notify push_wake;
  Notify presence_wake;
  Notify subscribe_wake;
  std::atomic<bool> connected{false};
  Guarded<std::shared_ptr<LiveSocket>> writer;
  Guarded<DocIdSet> subscribed;
  Guarded<std::optional<std::vector<std::string>>> last_sub;
  Guarded<std::map<uint64_t, std::shared_ptr<LiveReplySlot>>> in_flight;
  std::atomic<uint64_t> next_push_id{0};
  // Documents whose live push was refused for good: they wait for the next pass's HTTP push.
  Guarded<DocIdSet> blocked_docs;
  // Documents whose key review passed for live pushing.
  Guarded<DocIdSet> key_reviewed;
  Guarded<std::map<std::string, SeqWindow, std::less<>>> seq_windows;
  Guarded<std::map<std::string, std::vector<BufferedChange>, std::less<>>> buffered_changes;
  // The reconnect jitter's source: uniform, no secret. A test gives a fixed one.
  std::function<uint64_t()> random;
};

// Whether every change of `space` up to `seq` is known from the live connection.
bool live_seq_covered(LiveSession& live, std::string_view space, int64_t seq);
// Records that `seq` of `space` was seen, with its lower bound.
void live_note_space_seq(LiveSession& live, std::string_view space, int64_t seq, int64_t bound);

}  // namespace vell
