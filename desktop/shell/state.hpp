// The one shared application state, built once at start-up and shared by reference count
// with every command, background thread and window handler; and the open account session.
//
// Each mutable member has its own lock; no code path holds two of them at once, and none is
// held across an await, a network request or a wait for the main thread. The repository lock
// of a session is the exception that proves the rule: a command holds it for its whole body.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop/shell/platform.hpp"
#include "engine/appdata/app_file.hpp"
#include "engine/base/guarded.hpp"
#include "engine/base/runtime.hpp"
#include "engine/base/unbounded.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

struct SyncHandle;  // an account's running sync engine, with its status and team-event channels
struct Updater;     // the process's update holder
struct AppHandle;   // the application shell, once it is built

// The repository of one account, behind the lock that one command holds from start to end.
using SharedRepo = std::shared_ptr<Guarded<Repo>>;

// One open account.
struct AccountSession {
  std::string account_id;
  std::filesystem::path folder;  // <data folder>/accounts/<account id>
  SharedRepo repository;
  // Set when the local key lives in the account folder because the keyring did not keep it;
  // the page tells the user.
  std::optional<KeyringFallback> keyring_fallback;
  // Empty for a local account and while the account does not sync.
  Guarded<std::shared_ptr<SyncHandle>> sync_engine;
};

using SessionMap = std::unordered_map<std::string, std::shared_ptr<AccountSession>>;

// The account-change channel: every open repository's change listener sends its account id;
// the workspace-change events thread receives them.
using AccountChangeSender = UnboundedSender<std::string>;
using AccountChangeReceiver = UnboundedReceiver<std::string>;

// Where the updater's notifier finds the application once the shell exists; empty before, so
// an update-state change emits no event until then.
using NotifierSlot = std::shared_ptr<Guarded<std::shared_ptr<AppHandle>>>;
inline NotifierSlot make_notifier_slot() {
  return std::make_shared<Guarded<std::shared_ptr<AppHandle>>>();
}

// Keyring states of the accounts whose local key the desktop keyring did not give.
inline constexpr std::string_view kKeyringUnavailable = "unavailable";
inline constexpr std::string_view kKeyringMissing = "missing";

struct AppState {
  AppState(std::shared_ptr<Runtime> runtime, AppStore store,
           std::chrono::steady_clock::time_point started, std::shared_ptr<Updater> updater,
           AccountChangeSender account_changes)
      : runtime(std::move(runtime)),
        store(std::move(store)),
        started(started),
        updater(std::move(updater)),
        account_changes(std::move(account_changes)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<Runtime> runtime;               // the background runtime of the sync engines
  AppStore store;                                 // data folder and app.json, behind its own lock
  std::chrono::steady_clock::time_point started;  // when the graphical start-up began
  std::shared_ptr<Updater> updater;
  std::string_view platform = kPlatform;
  Guarded<SessionMap> sessions;  // account id -> open session
  Guarded<AccountChangeSender> account_changes;
  Guarded<std::map<std::string, std::string>> keyring_states;  // account id -> kKeyring*
  // Deadline of the keyring wait that is running, if one is.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> keyring_wait_until;
  std::atomic<bool> quitting{false};  // set once by the orderly exit
};

using SharedAppState = std::shared_ptr<AppState>;

}  // namespace vell
