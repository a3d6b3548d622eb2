// The sync engine of one account: the handle its tasks and page commands share, the status it
// publishes to the page, the sync task that runs one pass at a time (at once, on a wake-up and
// every 300 s, with a back-off after a failure), and the pass over the account's spaces.
//
// Locks, in the order they are taken: the handle's sync lock, one of the process's two sync
// slots, `push_lock` or `apply_lock`, then the repository mutex, which is only ever held around
// single storage calls and never across a request or any other wait. The status writers
// serialise on their own short mutex; no other lock is held with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crdt/json.hpp"
#include "engine/base/broadcast.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/guarded.hpp"
#include "engine/base/latest.hpp"
#include "engine/base/notify.hpp"
#include "engine/base/semaphore.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/keys.hpp"
#include "engine/sync/live_session.hpp"
#include "engine/sync/roster_chain.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

// ---- status ---------------------------------------------------------------------------------

struct SyncStatus {
  std::string state = "idle";  // "idle", "syncing", "offline", "error"
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  std::optional<int64_t> last_sync_at;  // ms since 1970 of the last successful pass
  bool live = false;
  int64_t pending = 0;  // outbox rows not rejected
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// {state, errorCode, error, lastSyncAt, live, pending}, absent values as null.
JsonValue sync_status_view(const SyncStatus& status);

// A signed 64-bit decimal with an optional sign; anything else, or an overflow, gives none.
std::optional<int64_t> parse_last_sync(std::string_view text);

// The status channel with its writers. Each write changes only the fields it names, so the
// sync task, the pending counter and the live side never undo each other's fields.
class StatusChannel {
 public:
  explicit StatusChannel(SyncStatus initial) : tx_(std::move(initial)) {}
  SyncStatus current() const { return tx_.borrow(); }
  LatestReceiver<SyncStatus> subscribe() const { return tx_.subscribe(); }

  void replace(std::string state, std::optional<std::string> code,
               std::optional<std::string> message, int64_t pending, bool live);
  void set_last_sync(int64_t at_ms);
  void set_device_revoked();
  // Wakes the receivers only when the count changed.
  void set_pending(int64_t count);
  void set_live(bool live);

 private:
  template <class F>
  void modify(F f);
  std::mutex write_mu_;
  LatestSender<SyncStatus> tx_;
};

// ---- team events ----------------------------------------------------------------------------

// A team notice for the page: `kind` is its "t", then the fields in order.
struct TeamEvent {
  std::string kind;
  std::vector<std::pair<std::string, std::string>> fields;
  friend bool operator==(const TeamEvent&, const TeamEvent&) = default;
};
JsonValue team_event_json(const TeamEvent& event);

// ---- context and handle ---------------------------------------------------------------------

// What every sync step reaches: the repository, the transport, the key ring, the account
// record (token and identity) behind its own lock, the team-event sender and the clocks.
struct SyncContext {
  SharedRepository repo;
  TransportPtr transport;
  std::shared_ptr<KeyRing> keys;
  std::shared_ptr<Guarded<AccountCredentials>> account;
  BroadcastSender<TeamEvent> team_events{64};
  std::shared_ptr<Clock> clock;  // timers: the sync task's interval and back-off
  MsClock wall;                  // "last_sync_at" and other stamps
};

struct InboxState {
  std::atomic<bool> requested{true};
  std::atomic<int64_t> last_poll_ms{0};
};

struct DirectoryState {
  std::atomic<bool> inbox_dirty{true};
  std::atomic<int64_t> last_request_refresh_ms{0};
  std::atomic<int64_t> last_member_refresh_ms{0};
};

struct TeamState {
  // Space id → user ids of its verified roster, kept by the roster step.
  Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> space_users;
  // Spaces whose members were loaded in the current pass.
  Guarded<std::set<std::string, std::less<>>> members_loaded;
  // Space id → its roster as last verified in this session.
  // Shared read-only: the write check of every pulled change reads it.
  Guarded<std::map<std::string, std::shared_ptr<const VerifiedRoster>, std::less<>>> rosters;
};

// What the server check learned: {publicUrl, registration, teams, usernames, serverVersion}.
struct ServerSummary {
  std::optional<std::string> public_url;
  std::string registration;
  bool teams = false;
  bool usernames = false;
  std::string server_version;
  friend bool operator==(const ServerSummary&, const ServerSummary&) = default;
};
JsonValue server_summary_json(const ServerSummary& summary);

struct SyncHandle;
using SyncPassFn = std::function<boost::asio::awaitable<SyncResult<void>>(SyncHandle&)>;

// The two passes the whole process runs at most at a time.
Semaphore& sync_slots();

struct SyncHandle {
  SyncHandle(std::shared_ptr<SyncContext> context, SyncStatus initial, bool realtime_on)
      : ctx(std::move(context)), status(std::move(initial)), realtime(realtime_on) {}
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;

  std::shared_ptr<SyncContext> ctx;
  Notify sync_wake;
  LiveSession live;
  InboxState inbox;
  DirectoryState directory;
  TeamState team;
  Semaphore sync_lock{1};
  uint64_t download_limit = 20971520;
  uint64_t compaction_threshold = 200;
  StatusChannel status;
  std::atomic<bool> revoked{false};
  bool realtime = false;
  // The pass a run makes (`sync_pass`); a test gives its own.
  SyncPassFn pass;
  // The process's sync slots; a test gives its own.
  Semaphore* slots = &sync_slots();
  // The server check's findings.
  Guarded<std::optional<std::string>> public_url;
  Guarded<std::optional<ServerSummary>> server_summary;
  // The task intervals; tests may shorten nothing here, the clock is manual.
  Clock::duration interval = std::chrono::seconds(300);
  Clock::duration pending_period = std::chrono::milliseconds(700);
};

// The handle with the status "idle" and `lastSyncAt` from "sync2.last_sync_at".
std::shared_ptr<SyncHandle> sync_handle_new(std::shared_ptr<SyncContext> context, bool realtime);

// A copy of the bearer token; empty when the record holds none.
std::string session_token(const SyncHandle& handle);
AccountCredentials account_snapshot(const SyncContext& context);
int64_t sync_now_ms(const SyncContext& context);

// Counts the pending rows and reads the live flag, then replaces state, code and message.
void publish_sync_status(SyncHandle& handle, std::string state,
                         std::optional<std::string> code = std::nullopt,
                         std::optional<std::string> message = std::nullopt);

// One INFO line with target "sync".
void sync_log_info(std::string_view text);

// Documents held back from the live side wait for this pass to settle them: forget them.
void reset_session_pending(SyncHandle& handle);

// ---- the task -------------------------------------------------------------------------------

// One run: sync lock, a slot, "syncing", the pass, then the outcome published.
boost::asio::awaitable<SyncResult<void>> sync_now_with_status(SyncHandle& handle);
// Until the device is found revoked: a pass at once, on every wake-up, and after each quiet
// interval; after a failure a back-off of 2, 4 … 300 s that wake-ups do not shorten.
boost::asio::awaitable<void> sync_task(std::shared_ptr<SyncHandle> handle);
// Recounts the outbox each period; a new count above 0 wakes the sync task (or the live push
// when the live side watches every document concerned).
boost::asio::awaitable<void> pending_count_task(std::shared_ptr<SyncHandle> handle);

// The back-off after `failures` consecutive failed runs (1 → 2 s, doubling, at most 300 s).
Clock::duration sync_backoff(unsigned failures);

// ---- small helpers --------------------------------------------------------------------------

// What the page shows of a user: the name of the first membership row that has one (else the
// name kept for the user, else for the own user the account's own name), that row's colour,
// whether it is the own user, and whether its key was marked verified (never for the own user).
struct UserDisplayInfo {
  std::string user;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> username;
  bool me = false;
  bool verified = false;
  friend bool operator==(const UserDisplayInfo&, const UserDisplayInfo&) = default;
};
UserDisplayInfo user_display_name(SyncHandle& handle, std::string_view user_id);

}  // namespace vell
