// Opening accounts: an account is usable while its `AccountSession` sits in `sessions`. This
// opens the account's repository (the desktop keyring gives its local key), starts its sync
// engine when it has server credentials, forwards the engine's status and team news to the
// page as `sync` and `team`, and keeps the accounts whose keyring did not answer ("locked")
// in `keyring_states` until a retry opens them.
//
// An account is opened at most once: openings of one account folder are serialised, and one
// that finds the account already open gives the open session and opens nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crdt/json.hpp"
#include "desktop/shell/state.hpp"
#include "engine/base/broadcast.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/latest.hpp"
#include "engine/base/runtime.hpp"

namespace vell {

struct AccountCredentials;  // the device credentials of an enrolled account (key store)
struct Transport;           // the HTTPS client of one account

// Sends an event to the page of every window; a failed delivery is dropped.
using EmitEvent = std::function<void(std::string_view event, const JsonValue& payload)>;

// Why an account's repository did not open. Only the keyring kinds lock the account.
struct RepoOpenError {
  enum class Kind { Other, KeyringMissing, KeyringUnavailable };
  Kind kind = Kind::Other;
  std::string message;  // outer message first, each cause after ": "
};

// One receiving end of an engine's status channel, as its forwarder reads it.
struct SyncStatusFeed {
  // The current status written as `SyncStatusView`, now marked as seen.
  std::function<JsonValue()> take;
  // Waits for the next change: true, or false once the engine is gone.
  std::function<boost::asio::awaitable<bool>()> changed;
};

// One receiver of an engine's team-event broadcast.
struct TeamEventFeed {
  // The next event written as `TeamEvent`; none when the engine is gone or this receiver fell
  // behind and lost events.
  std::function<boost::asio::awaitable<std::optional<JsonValue>>()> next;
};

template <class T, class ToView>
SyncStatusFeed make_status_feed(LatestReceiver<T> rx, ToView to_view) {
  auto shared = std::make_shared<LatestReceiver<T>>(std::move(rx));
  return SyncStatusFeed{
      [shared, to_view] { return JsonValue(to_view(shared->borrow_and_update())); },
      [shared]() -> boost::asio::awaitable<bool> { co_return co_await shared->changed(); }};
}

template <class T, class ToJson>
TeamEventFeed make_team_feed(BroadcastReceiver<T> rx, ToJson to_json) {
  auto shared = std::make_shared<BroadcastReceiver<T>>(std::move(rx));
  return TeamEventFeed{[shared, to_json]() -> boost::asio::awaitable<std::optional<JsonValue>> {
    auto got = co_await shared->recv();
    if (!got) co_return std::nullopt;
    co_return JsonValue(to_json(*got));
  }};
}

struct AccountRepoError;
// The storage error as the session sees it: a missing local key for an existing database is
// `KeyringMissing`, every other failure of the local key `KeyringUnavailable`, anything else
// `Other`; the message carries the causes.
RepoOpenError repo_open_error(const AccountRepoError& error);

// An opened repository and whether its local key fell back to a file.
struct OpenedRepo {
  OpenedRepo(SharedRepo opened) : repo(std::move(opened)) {}  // NOLINT: a plain repository
  OpenedRepo(SharedRepo opened, std::optional<KeyringFallback> fallback)
      : repo(std::move(opened)), keyring_fallback(std::move(fallback)) {}
  SharedRepo repo;
  std::optional<KeyringFallback> keyring_fallback;
};

// What opening an account needs of storage (the repository with its keyring) and of the sync
// engine of the accounts subsystem. Built by `default_account_services`; tests give their own.
struct AccountServices {
  // Creates the folder, gets the local key from the keyring, opens workspace.db and creates
  // the personal space with the given name for a new account.
  std::function<std::expected<OpenedRepo, RepoOpenError>(const std::filesystem::path& folder,
                                                         std::string_view personal_name)>
      open_account_repo;
  // The credentials in the key store; null for a local account. REQUIRES: repository lock.
  std::function<std::expected<std::shared_ptr<AccountCredentials>, std::string>(Repo&)>
      syncstore_load_account;
  std::function<std::expected<std::shared_ptr<SyncHandle>, std::string>(
      SharedRepo repo, std::shared_ptr<AccountCredentials> credentials,
      std::shared_ptr<Transport> transport, bool realtime)>
      new_account_sync;
  // Starts the engine's tasks on the runtime, at most once.
  std::function<void(const std::shared_ptr<SyncHandle>&, Runtime&)> start_account_tasks;
  // Aborts every running task of the engine.
  std::function<void(const std::shared_ptr<SyncHandle>&)> stop_account_tasks;
  // Whether the engine's live session watches the document. Takes the live session's lock:
  // callers may hold the repository lock (repository before live session).
  std::function<bool(SyncHandle&, std::string_view doc_id)> live_is_watched;
  // Fetches an attachment's blob from the server into the attachments folder: its path, or
  // none when it cannot be had. Holds no repository lock while it waits.
  std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(
      SyncHandle&, std::string page_id, std::string attachment_id)>
      download_blob;
  std::function<SyncStatusFeed(SyncHandle&)> status_feed;
  std::function<TeamEventFeed(SyncHandle&)> team_feed;
  // Wakes the account's sync task for a pass now (remembered when nobody waits). Empty: no-op.
  std::function<void(SyncHandle&)> wake;
  // A copy of the engine's credentials, taken under their lock. Empty or null: none.
  std::function<std::shared_ptr<const AccountCredentials>(SyncHandle&)> account_snapshot;
  // The engine's transport, shared by its requests. Empty or null: none.
  std::function<std::shared_ptr<Transport>(SyncHandle&)> transport;
  // The current sync status as the page shows it: {live, state, errorCode, error, lastSyncAt,
  // pending}. Empty: null.
  std::function<JsonValue(SyncHandle&)> sync_status_view;
  // Revokes this device on the account's server and waits for the answer; no lock may be held.
  // Empty: nothing is sent.
  std::function<std::expected<void, std::string>(SyncHandle&)> revoke_device;
};

// The services of this build: the repository opens with its local key from the desktop
// keyring (`open_account_repo`), the credentials come from the key store, and there is no sync
// engine yet, so an enrolled account opens as a local one. The sync engine fills the rest.
AccountServices default_account_services();

// What the account, exit and thread code needs of the running application: the shared state,
// the way to the page (empty before the shell exists: nothing is emitted), the monotonic
// clock of its sleeps and deadlines, and the services above.
struct AppContext {
  SharedAppState state;
  EmitEvent emit;
  std::shared_ptr<Clock> clock = steady_clock_source();
  AccountServices services = default_account_services();

  void emit_event(std::string_view event, const JsonValue& payload) const {
    if (emit) emit(event, payload);
  }
};

// The context of the running application: events go to the pages of `app` while its shell
// exists (an empty handle: nowhere), with the steady clock and this build's services.
AppContext app_context(SharedAppState state, const AppHandle& app);

inline constexpr std::string_view kPersonalSpaceName = "Personal";
inline constexpr auto kKeyringWaitSpan = std::chrono::seconds(120);

// <data folder>/accounts/<id>
std::filesystem::path account_folder(const AppState& state, std::string_view account_id);

// The open session of the account, or null; `sessions` is locked for the lookup only.
std::shared_ptr<AccountSession> find_open_session(const AppState& state,
                                                  std::string_view account_id);
// The open sessions, copied under the lock of `sessions`.
std::vector<std::shared_ptr<AccountSession>> sessions_snapshot(const AppState& state);

struct SessionOpening {
  std::shared_ptr<AccountSession> session;
  bool already_open = false;  // the session was open before: nothing was opened
};

// Opens the account, or gives its session when it is open already. Errors are those of the
// step that failed (a keyring failure also records the account in `keyring_states`). Starts
// no event forwarder: its callers do once they have the page.
std::expected<SessionOpening, std::string> open_account_session_once(const AppContext& ctx,
                                                                     std::string_view account_id);
std::expected<std::shared_ptr<AccountSession>, std::string> open_account_session(
    const AppContext& ctx, std::string_view account_id);

// Builds the engine (setting "realtime", default true), starts its tasks on `runtime` and
// stores it in the session, replacing an earlier one.
std::expected<std::shared_ptr<SyncHandle>, std::string> start_account_sync(
    const AppContext& ctx, AccountSession& session, std::shared_ptr<AccountCredentials> credentials,
    std::shared_ptr<Transport> transport);

// Starts `forward_sync_status` and `forward_team_events` on `runtime`; nobody waits for them.
void spawn_account_forwarders(const AppContext& ctx, std::string account_id,
                              const std::shared_ptr<SyncHandle>& handle);
// `sync` {account, status} now and after every change, until the engine is gone.
boost::asio::awaitable<void> forward_sync_status(EmitEvent emit, std::string account_id,
                                                 SyncStatusFeed feed);
// `team` {account, event} per event, until the engine is gone or this receiver lags.
boost::asio::awaitable<void> forward_team_events(EmitEvent emit, std::string account_id,
                                                 TeamEventFeed feed);

// Tries every locked account again; emits `keyring` {open, left} when it opened one. Gives
// the number still locked.
size_t retry_locked_accounts(const AppContext& ctx);

// Starts the keyring wait thread unless no account is locked or a wait is running (whose
// deadline then moves to 120 s from now). A thread that cannot start is dropped silently.
void spawn_keyring_watch(const AppContext& ctx);

}  // namespace vell
