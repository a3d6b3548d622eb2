/*
 * Opens accounts, keeps the table of open sessions and passes sync news on to the web page. An
 * opening takes the folder's lock, opens the repository through the AccountServices table,
 * attaches the change listener, loads the credentials, starts sync for an enrolled account and
 * only then publishes the session in the shared state. An opening refused by the keyring leaves a
 * note in keyring_states, which retry_locked_accounts works through later. The forwarders are
 * coroutines on the runtime that turn an engine's status and team feeds into events until those
 * feeds end.
 */
#include "desktop/shell/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/settings.hpp"
#include "engine/base/log.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/account_signin.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/engine.hpp"
#include "engine/sync/exchange_blobs.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::shell::sessions";

// One lock per account folder, alive while an opening of that folder holds or waits for it.
std::shared_ptr<std::mutex> opening_lock_for(const std::string& folder) {
  // The map holds weak pointers, so a lock vanishes with its last user, and each call clears out
  // the expired entries. The map's own lock is held throughout; otherwise two callers could each
  // make a mutex for the same folder and both go ahead.
  static Guarded<std::unordered_map<std::string, std::weak_ptr<std::mutex>>> locks;
  auto map = locks.lock();
  std::erase_if(*map, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<std::mutex>& slot = (*map)[folder];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace

RepoOpenError repo_open_error(const AccountRepoError& error) {
  RepoOpenError out;
  out.message = error.text();
  // The kind decides what happens next: open_account_session_once notes both keyring kinds in
  // keyring_states, where retry_locked_accounts finds them, and treats the rest as plain failures.
  // An error without a local_key keeps the default kind.
  if (error.local_key) {
    // No key to be had for a database that exists (the item is gone, or lk.ref names none):
    // it will not come back by waiting. A keyring that does not answer may.
    out.kind = error.local_key->kind == LocalKeyError::Kind::Unavailable
                   ? RepoOpenError::Kind::KeyringUnavailable
                   : RepoOpenError::Kind::KeyringMissing;
  }
  return out;
}

// Fills the table through which sessions and the attachment server reach storage and the sync
// engine. Users of the optional entries test them before calling, so a table with gaps still works
// in part: without new_account_sync, for example, an enrolled account opens unsynchronised.
AccountServices default_account_services() {
  AccountServices services;
  services.open_account_repo =
      [](const std::filesystem::path& folder,
         std::string_view personal_name) -> std::expected<OpenedRepo, RepoOpenError> {
    // The desktop keyring, logging through the application's logger, as storage opens it.
    auto opened = open_account_repo(folder, personal_name);
    if (!opened) return std::unexpected(repo_open_error(opened.error()));
    return OpenedRepo(std::move(opened->repo), std::move(opened->keyring_fallback));
  };
  services.syncstore_load_account =
      [](Repo& repo) -> std::expected<std::shared_ptr<AccountCredentials>, std::string> {
    auto loaded = syncstore_load_account(repo);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // A null pointer inside a successful result means that the account has no stored credentials
    // and is purely local. It must stay distinct from an error, which makes the opening fail.
    if (!*loaded) return nullptr;
    return std::make_shared<AccountCredentials>(std::move(**loaded));
  };
  services.new_account_sync = [](SharedRepo repo, std::shared_ptr<AccountCredentials> credentials,
                                 std::shared_ptr<Transport> transport, bool realtime) {
    return new_account_sync(std::move(repo), std::move(credentials), std::move(transport),
                            realtime);
  };
  services.start_account_tasks = [](const std::shared_ptr<SyncHandle>& handle, Runtime& runtime) {
    start_account_tasks(handle, runtime);
  };
  services.stop_account_tasks = [](const std::shared_ptr<SyncHandle>& handle) {
    stop_account_tasks(handle);
  };
  services.live_is_watched = [](SyncHandle& handle, std::string_view doc_id) {
    return handle.live.subscribed.lock()->contains(doc_id);
  };
  services.status_feed = [](SyncHandle& handle) {
    return make_status_feed(handle.status.subscribe(),
                            [](const SyncStatus& s) { return sync_status_view(s); });
  };
  services.team_feed = [](SyncHandle& handle) {
    return make_team_feed(handle.ctx->team_events.subscribe(),
                          [](const TeamEvent& e) { return team_event_json(e); });
  };
  services.wake = [](SyncHandle& handle) { handle.sync_wake.notify_one(); };
  services.account_snapshot = [](SyncHandle& handle) {
    return std::make_shared<const AccountCredentials>(account_snapshot(*handle.ctx));
  };
  services.transport = [](SyncHandle& handle) { return handle.ctx->transport; };
  services.sync_status_view = [](SyncHandle& handle) {
    return sync_status_view(handle.status.current());
  };
  services.download_blob =
      [](SyncHandle& handle, std::string page_id,
         std::string attachment_id) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
    // A failed download is logged and becomes an empty result, which serve_attachment answers with
    // 404. The handle is only a reference, so the caller must keep the engine alive until this
    // coroutine ends.
    auto got = co_await ::vell::download_blob(handle, std::move(page_id), std::move(attachment_id));
    if (!got) {
      sync_log_info(fmt::format("attachment not downloadable yet: {}", got.error().message));
      co_return std::nullopt;
    }
    co_return *got;
  };
  services.revoke_device = [](SyncHandle& handle) -> std::expected<void, std::string> {
    TransportPtr transport = handle.ctx->transport;
    if (!transport) return std::unexpected(std::string("the sync engine has no transport"));
    const std::string device = account_snapshot(*handle.ctx).device_id;
    // Runs on the transport's executor; the caller is a command's blocking thread.
    std::future<SyncResult<void>> done = boost::asio::co_spawn(
        transport->options().executor,
        api_revoke_device(transport, session_token(handle), device), boost::asio::use_future);
    // The request's own retries and time-outs end it well before this.
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      return std::unexpected(std::string("the revocation did not finish"));
    }
    // Failure comes in two shapes: a SyncResult holding an error, or an exception from the
    // coroutine, which get() throws again here. Both leave as text.
    try {
      SyncResult<void> revoked = done.get();
      if (!revoked) return std::unexpected(sync_error_display(revoked.error()));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  };
  return services;
}

AppContext app_context(SharedAppState state, const AppHandle& app) {
  AppContext ctx;
  ctx.state = std::move(state);
  if (app) {
    // Long-lived tasks hold copies of this function, so a strong pointer would keep the shell
    // alive through them. With the weak one, an event that comes after the shell is gone is
    // dropped. Without an app, `emit` stays empty, which is why the forwarders test it.
    ctx.emit = [weak = std::weak_ptr<AppShell>(app.shell)](std::string_view event,
                                                           const JsonValue& payload) {
      if (std::shared_ptr<AppShell> shell = weak.lock()) shell->emit(event, payload);
    };
  }
  return ctx;
}

// Gives null when the account is not open. The pointer is copied under the lock, so the caller's
// session stays alive even if the table later drops or replaces it.
std::shared_ptr<AccountSession> find_open_session(const AppState& state,
                                                  std::string_view account_id) {
  auto sessions = state.sessions.lock();
  auto it = sessions->find(std::string(account_id));
  return it == sessions->end() ? nullptr : it->second;
}

// Copies the pointers so that callers can go through the sessions without holding the table's
// lock. Sessions opened afterwards are not in the result.
std::vector<std::shared_ptr<AccountSession>> sessions_snapshot(const AppState& state) {
  std::vector<std::shared_ptr<AccountSession>> out;
  auto sessions = state.sessions.lock();
  out.reserve(sessions->size());
  for (const auto& entry : *sessions) out.push_back(entry.second);
  return out;
}

std::filesystem::path account_folder(const AppState& state, std::string_view account_id) {
  return state.store.dir / "accounts" / std::string(account_id);
}

// `already_open` tells the caller whether this call made the session. It matters because the
// forwarders are not started here: starting them for a session that already has them would send
// each event twice.
std::expected<SessionOpening, std::string> open_account_session_once(const AppContext& ctx,
                                                                     std::string_view account_id) {
  AppState& state = *ctx.state;
  const std::string id(account_id);
  std::filesystem::path folder = account_folder(state, id);

  // A second opening of the same folder would put a second repository (and a second sync
  // engine) on one workspace.db, each with its own unwritten edits.
  std::shared_ptr<std::mutex> opening = opening_lock_for(folder.string());
  // Declared after `opening`, so it is destroyed first: the mutex is unlocked before the pointer
  // that may be its last owner goes away.
  std::lock_guard serial(*opening);
  // Looked up only once the lock is held. A caller that waited for another opening of this folder
  // finds the finished session here and does not open the repository again.
  if (auto open = find_open_session(state, id)) return SessionOpening{std::move(open), true};

  if (!ctx.services.open_account_repo) return std::unexpected(std::string("sin almacenamiento"));
  auto repo = ctx.services.open_account_repo(folder, kPersonalSpaceName);
  if (!repo) {
    if (repo.error().kind != RepoOpenError::Kind::Other) {
      std::string_view why = repo.error().kind == RepoOpenError::Kind::KeyringMissing
                                 ? kKeyringMissing
                                 : kKeyringUnavailable;
      state.keyring_states.lock()->insert_or_assign(id, std::string(why));
    }
    return std::unexpected(std::move(repo.error().message));
  }
  // The key has answered, so the account stops counting as locked even if loading its credentials
  // or starting its sync fails further down.
  state.keyring_states.lock()->erase(id);

  {
    AccountChangeSender sender = *state.account_changes.lock();
    // Holds its own copies of the sender and the id and refers to nothing in this function or the
    // state, since the repository keeps it long after this call.
    std::function<void()> listener = [sender = std::move(sender), id]() mutable {
      // The receiver may be gone at exit; nobody needs to hear of it.
      (void)sender.send(id);
    };
    // Declared outside the locked block so that the previous listener, with whatever it captured,
    // is destroyed after the repository's lock is released.
    std::function<void()> old;
    {
      auto guard = repo->repo->lock();
      old = std::exchange(guard->listener, std::move(listener));
    }
  }

  auto session = std::make_shared<AccountSession>();
  session->account_id = id;
  session->folder = folder;
  session->repository = repo->repo;
  session->keyring_fallback = std::move(repo->keyring_fallback);

  // Starts as a success holding null, so a table without syncstore_load_account opens the account
  // as a local one.
  std::expected<std::shared_ptr<AccountCredentials>, std::string> credentials = nullptr;
  if (ctx.services.syncstore_load_account) {
    auto guard = session->repository->lock();
    credentials = ctx.services.syncstore_load_account(*guard);
  }
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  if (*credentials && !ctx.services.new_account_sync) {
    // Until this build has a sync engine an enrolled account is still the user's notes: it
    // opens as a local one rather than not at all.
    log_info(kLogTarget,
             "cuenta {}: sin motor de sincronización en esta versión; abierta sin sincronizar", id);
  } else if (*credentials) {
    // The engine starts before the session is published, so whoever finds the session in the table
    // finds its engine too. If the start fails, the function returns and no half-open session is
    // left in the table.
    auto started = start_account_sync(ctx, *session, std::move(*credentials), nullptr);
    if (!started) return std::unexpected(std::move(started.error()));
  }

  // Normally the slot is free, as the lookup above found nothing. Should an entry have appeared
  // meanwhile, the new session takes its place, and the old one is kept here so that its
  // destructor runs after the table's lock is released.
  std::shared_ptr<AccountSession> replaced;
  {
    auto sessions = state.sessions.lock();
    auto [it, inserted] = sessions->try_emplace(id, session);
    if (!inserted) replaced = std::exchange(it->second, session);
  }
  return SessionOpening{std::move(session), false};
}

// For callers that need just the session: the `already_open` flag is dropped, so they cannot tell
// a fresh session from an earlier one.
std::expected<std::shared_ptr<AccountSession>, std::string> open_account_session(
    const AppContext& ctx, std::string_view account_id) {
  auto opened = open_account_session_once(ctx, account_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->session);
}

// Makes the engine, starts its tasks if there is a runtime, and then stores it in the session.
// When the engine cannot be made, the function returns before touching the session, which keeps
// the one it had.
std::expected<std::shared_ptr<SyncHandle>, std::string> start_account_sync(
    const AppContext& ctx, AccountSession& session, std::shared_ptr<AccountCredentials> credentials,
    std::shared_ptr<Transport> transport) {
  const bool realtime = setting_bool(*ctx.state, "realtime", true);
  if (!ctx.services.new_account_sync) {
    return std::unexpected(std::string("sincronización no disponible"));
  }
  auto handle = ctx.services.new_account_sync(session.repository, std::move(credentials),
                                              std::move(transport), realtime);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (ctx.services.start_account_tasks && ctx.state->runtime) {
    ctx.services.start_account_tasks(*handle, *ctx.state->runtime);
  }
  // The handle is copied into the session, and the same one is returned to the caller. The
  // reference to the earlier engine is held until the function ends, so it is let go after the new
  // one is in place.
  std::shared_ptr<SyncHandle> earlier = session.sync_engine.replace(*handle);
  return std::move(*handle);
}

// Sends the present status first and waits afterwards, so the page learns the state at once, not
// at the next change. It ends when changed() reports false. The parameters are values because the
// coroutine outlives the call that made it.
boost::asio::awaitable<void> forward_sync_status(EmitEvent emit, std::string account_id,
                                                 SyncStatusFeed feed) {
  for (;;) {
    JsonObject payload;
    payload.push_back_unchecked("account", JsonValue(account_id));
    payload.push_back_unchecked("status", feed.take());
    if (emit) emit("sync", JsonValue(std::move(payload)));
    if (!co_await feed.changed()) co_return;
  }
}

boost::asio::awaitable<void> forward_team_events(EmitEvent emit, std::string account_id,
                                                 TeamEventFeed feed) {
  for (;;) {
    // Unlike a status, an event has no present value to send first, so this loop waits before it
    // emits. An empty result marks the end of the feed.
    std::optional<JsonValue> event = co_await feed.next();
    if (!event) co_return;
    JsonObject payload;
    payload.push_back_unchecked("account", JsonValue(account_id));
    payload.push_back_unchecked("event", std::move(*event));
    if (emit) emit("team", JsonValue(std::move(payload)));
  }
}

void spawn_account_forwarders(const AppContext& ctx, std::string account_id,
                              const std::shared_ptr<SyncHandle>& handle) {
  if (!handle || !ctx.state->runtime) return;
  // Both receivers exist before either task runs, so no status change or event between
  // here and the tasks' start is lost.
  std::optional<SyncStatusFeed> status;
  std::optional<TeamEventFeed> team;
  if (ctx.services.status_feed) status = ctx.services.status_feed(*handle);
  if (ctx.services.team_feed) team = ctx.services.team_feed(*handle);
  Runtime& runtime = *ctx.state->runtime;
  // The id is copied for the first task and moved into the second; the other way round, the status
  // events would carry a moved-from id.
  if (status) runtime.spawn(forward_sync_status(ctx.emit, account_id, std::move(*status)));
  if (team) runtime.spawn(forward_team_events(ctx.emit, std::move(account_id), std::move(*team)));
}

// Tries again each account that the keyring kept closed and returns how many remain so. With three
// noted, one that opens, one no longer listed and one that still fails, it returns 1 and emits
// "open" 1, "left" 1.
size_t retry_locked_accounts(const AppContext& ctx) {
  AppState& state = *ctx.state;
  std::vector<std::string> ids;
  {
    // The ids are copied out first because each attempt below takes this same lock and may change
    // the map.
    auto states = state.keyring_states.lock();
    ids.reserve(states->size());
    for (const auto& entry : *states) ids.push_back(entry.first);
  }

  size_t opened = 0;
  for (const std::string& id : ids) {
    // Read anew for each id, since an attempt can take a while and the account may have been
    // removed in the meantime. An account no longer listed is forgotten rather than opened.
    std::vector<AccountEntry> accounts = app_accounts(state);
    bool listed = std::any_of(accounts.begin(), accounts.end(),
                              [&](const AccountEntry& entry) { return entry.id == id; });
    if (!listed) {
      state.keyring_states.lock()->erase(id);
      continue;
    }
    auto session = open_account_session_once(ctx, id);
    if (!session) {
      log_info(kLogTarget, "cuenta {}: sigue sin llave ({})", id, session.error());
      continue;
    }
    // Opened meanwhile by someone else, who started its forwarders: it is simply not locked.
    if (session->already_open) {
      // open_account_session_once returns an existing session before it reaches its own erase, so
      // the stale note has to be removed here.
      state.keyring_states.lock()->erase(id);
      continue;
    }
    log_info(kLogTarget, "cuenta {}: el llavero ya responde, abierta", id);
    // Null for a local account, which has no sync news to forward; it still counts as opened.
    std::shared_ptr<SyncHandle> handle = session->session->sync_engine.copy();
    if (handle) spawn_account_forwarders(ctx, id, handle);
    ++opened;
  }

  // Counted from the map after the loop, so it takes in accounts that became locked meanwhile. The
  // event goes out only if something opened, which keeps fruitless attempts silent for the page.
  const size_t left = state.keyring_states.lock()->size();
  if (opened > 0) {
    JsonObject payload;
    payload.push_back_unchecked("open", JsonValue(static_cast<uint64_t>(opened)));
    payload.push_back_unchecked("left", JsonValue(static_cast<uint64_t>(left)));
    ctx.emit_event("keyring", JsonValue(std::move(payload)));
  }
  return left;
}

}  // namespace vell
