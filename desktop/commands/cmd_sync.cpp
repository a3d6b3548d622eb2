/*
 * Turns the page's account and sync commands into engine tasks and their results into JSON.
 * Handlers run on a blocking thread: they spawn the asynchronous work on the state's runtime and
 * wait there for its end. Signing in runs the server work first and then starts the engine,
 * whereas the commands for an existing account borrow the engine already held by the session. The
 * hooks are resolved once at registration and captured by the handlers that need them, so they
 * live as long as the registry's closures.
 */
#include "desktop/commands/cmd_sync.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "desktop/commands/answer_records.hpp"
#include "desktop/commands/cmd_app.hpp"
#include "desktop/commands/json_forms.hpp"
#include "engine/base/log.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/account_devices.hpp"
#include "engine/sync/account_qr.hpp"
#include "engine/sync/account_signin.hpp"
#include "engine/sync/pairing_offer.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_request.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::commands::cmd_sync";

// The error travels as an object with a code, which the page can tell apart; command_fail
// elsewhere in this file sends a bare text instead.
CommandResult reject(SyncError error) {
  return std::unexpected(CommandError(sync_error_json(std::move(error))));
}

// A task that ends at once with the error. It lets a body that is not itself a coroutine refuse
// early and still return the awaitable type its caller expects. The error is taken by value so
// that the coroutine frame owns it until the task runs.
template <class T>
boost::asio::awaitable<SyncResult<T>> failed(SyncError e) {
  co_return std::unexpected(std::move(e));
}

// Runs `task` on the state's runtime to its end, from the blocking thread the command runs on;
// a task that did not finish is Internal with the runtime's text.
template <class T>
SyncResult<T> run_task(const AppState& st, boost::asio::awaitable<SyncResult<T>> task) {
  // Two results are nested here: the outer one says whether the task ran to its end, the inner one
  // is the engine's own answer. Only the outer failure is translated; an inner error passes
  // through with its code intact. The wait blocks, so this must not be called from a thread the
  // runtime needs to run the task.
  JoinResult<SyncResult<T>> ran = st.runtime->spawn(std::move(task)).wait();
  if (!ran) return std::unexpected(SyncError::internal(join_error_to_string(ran.error())));
  return std::move(*ran);
}

// Looks the engine up and runs `body` (a task of the engine) to its end on the state's
// runtime, from the blocking thread the command runs on.
template <class T, class Body>
std::expected<T, CommandResult> with_sync_handle(const AppState& st, std::string_view account,
                                                 Body body) {
  // The error side is a finished CommandResult, so a caller returns it unchanged whether the
  // lookup, the missing engine or the task itself failed.
  auto session = session_for_account(st, account);
  if (!session) return std::unexpected(reject(SyncError::internal(std::move(session.error()))));
  // This shared pointer keeps the engine alive for the body, even if the session lets go of its
  // own in the meantime.
  std::shared_ptr<SyncHandle> handle = (*session)->sync_engine.copy();
  if (!handle) {
    JsonObject none;
    none.push_back_unchecked("code", JsonValue("not_configured"));
    none.push_back_unchecked("message", JsonValue("no account"));
    return std::unexpected(
        CommandResult(std::unexpected(CommandError(JsonValue(std::move(none))))));
  }
  // The captures of a coroutine lambda stay in the closure object, not in the coroutine frame. The
  // body is a parameter of this function and run_task waits for the end, so the closure outlives
  // the task; returning before the task ends would leave the captures dangling.
  SyncResult<T> ran = run_task(st, body(std::move(handle)));
  if (!ran) return std::unexpected(reject(std::move(ran.error())));
  return std::move(*ran);
}

// The frame of the engine-bound commands whose answer is written from the body's value.
template <class T, class Body, class ToJson>
CommandResult engine_command(const CommandCall& call, Body body, ToJson to_json) {
  // The conversion to JSON runs only on success and back on the command's thread, after the
  // engine's task has finished.
  auto done = with_sync_handle<T>(*call.st, call.args.str("account"), std::move(body));
  if (!done) return std::move(done.error());
  return to_json(std::move(*done));
}

// Commands that only do something answer null on success.
JsonValue null_answer(std::monostate) { return JsonValue(); }

// The engine's task for a body without a value.
template <class F>
auto done_task(F f) {
  // Adapts a call that yields no value to the body type with_sync_handle expects. The handle is a
  // by-value parameter, so the coroutine frame holds the engine while f's task, which only gets a
  // reference, is awaited.
  return [f = std::move(f)](
             std::shared_ptr<SyncHandle> h) -> boost::asio::awaitable<SyncResult<std::monostate>> {
    auto r = co_await f(*h);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::monostate{};
  };
}

}  // namespace

JsonValue sync_error_json(SyncError error) {
  JsonObject out;
  out.push_back_unchecked("code", JsonValue(error.code_text()));
  out.push_back_unchecked("message", JsonValue(sync_error_display(error)));
  return JsonValue(std::move(out));
}

JsonValue server_check_json(const ServerInfoV2& info) {
  JsonObject out;
  out.push_back_unchecked("name", JsonValue(info.name));
  out.push_back_unchecked("version", JsonValue(info.server_version));
  out.push_back_unchecked("registration", JsonValue(info.registration));
  out.push_back_unchecked("publicUrl", info.public_url ? JsonValue(*info.public_url) : JsonValue());
  return JsonValue(std::move(out));
}

void register_sync_commands(CommandRegistry& registry, SyncCommandHooks hooks) {
  // One constant set is shared by the handlers. Hooks that were given are moved out and empty ones
  // replaced here, so no handler has to test for a missing clock, clipboard function or service
  // set, though single members of the services may still be empty.
  auto services = std::make_shared<const AccountServices>(
      hooks.services ? std::move(*hooks.services) : default_account_services());
  std::function<int64_t()> now = hooks.now_ms ? std::move(hooks.now_ms) : std::function(now_ms);
  std::shared_ptr<Clock> clock = hooks.clock ? std::move(hooks.clock) : steady_clock_source();
  ClipboardClear clear = hooks.clear_clipboard ? std::move(hooks.clear_clipboard)
                                               : ClipboardClear(gtk_clear_clipboard_if_holds);
  auto transport =
      std::make_shared<const TransportOptions>(hooks.transport.value_or(TransportOptions{}));

  // What a sign-in needs of the state: the account's repository, the runtime, the limits.
  auto sign_in_env = [transport, now](const AppState& st, const AccountSession& session) {
    return SignInEnv{session.repository, st.runtime, *transport, now};
  };

  // create_account and pair: the body's server work, then the engine started on the stored
  // credentials and the transport the body used.
  auto sign_in = [services](const CommandCall& call,
                            boost::asio::awaitable<SyncResult<SignedIn>> body,
                            bool keep_phrase) -> CommandResult {
    // The body has been created but not started: an awaitable runs only once spawned. An unknown
    // account is therefore refused before the task begins.
    auto session = session_for_account(*call.st, call.args.str("account"));
    if (!session) return reject(SyncError::internal(std::move(session.error())));
    SyncResult<SignedIn> signed_in = run_task(*call.st, std::move(body));
    if (!signed_in) return reject(std::move(signed_in.error()));
    // The context's services are replaced by the ones given at registration before the engine
    // starts, so the engine and its forwarders work with the same set as the handlers here.
    AppContext ctx = app_context(call.st, call.app);
    ctx.services = *services;
    auto started = start_account_sync(ctx, **session,
                                      std::make_shared<AccountCredentials>(signed_in->credentials),
                                      signed_in->transport);
    if (started) {
      spawn_account_forwarders(ctx, std::string(call.args.str("account")), *started);
    } else if (keep_phrase) {
      // The credentials are stored: the engine starts at the next opening. The phrase exists
      // only in this answer, so the answer must still carry it.
      log_warn(kLogTarget, "cuenta {}: el motor de sincronización no arrancó: {}",
               call.args.str("account"), started.error());
    } else {
      // With no phrase to hand over, a failed start is the command's answer. The sign-in that
      // succeeded before it is not undone here.
      return reject(SyncError::internal(std::move(started.error())));
    }
    if (!keep_phrase) return JsonValue();
    JsonObject out;
    out.push_back_unchecked("phrase", JsonValue(signed_in->phrase));
    return JsonValue(std::move(out));
  };

  // The account is read without being taken out of the arguments, because sign_in reads it from
  // the same call again, for the lookup, the forwarders and the log. The code text is needed once
  // and is moved out.
  registry.add("create_account", [sign_in, sign_in_env](CommandCall& call) -> CommandResult {
    auto session = session_for_account(*call.st, call.args.str("account"));
    if (!session) return reject(SyncError::internal(std::move(session.error())));
    std::string name = device_name_or_default(call.args.opt_str("name"));
    return sign_in(call,
                   create_account(sign_in_env(*call.st, **session), call.args.take_str("text"),
                                  std::move(name), std::string(call.st->platform)),
                   true);
  });
  // Differs from create_account in its task and in passing false: the phrase is an optional input
  // here, not something to return, so success answers null and a failed engine start is reported.
  registry.add("pair", [sign_in, sign_in_env](CommandCall& call) -> CommandResult {
    auto session = session_for_account(*call.st, call.args.str("account"));
    if (!session) return reject(SyncError::internal(std::move(session.error())));
    std::string name = device_name_or_default(call.args.opt_str("name"));
    return sign_in(call,
                   enroll_device(sign_in_env(*call.st, **session), call.args.take_str("text"),
                                 call.args.take_opt_str("phrase"), std::move(name),
                                 std::string(call.st->platform)),
                   false);
  });

  registry.add("check_server", [transport](CommandCall& call) -> CommandResult {
    // The shared limits are constant, so a copy is made to set the executor. It must be the
    // state's runtime, since run_task spawns the probe there. No session is looked up.
    TransportOptions options = *transport;
    options.executor = call.st->runtime->executor();
    TransportPtr t =
        transport_new({normalize_server_url(call.args.str("url"))}, "", {}, std::move(options));
    SyncResult<ServerInfoV2> info = run_task(*call.st, probe_servers(std::move(t)));
    if (!info) return reject(std::move(info.error()));
    return server_check_json(*info);
  });

  // Null covers two cases: no engine is running, or the engine was asked and the request failed.
  // Only an unknown account or a task that did not finish rejects the command.
  registry.add("capabilities", [](CommandCall& call) -> CommandResult {
    auto session = session_for_account(*call.st, call.args.str("account"));
    if (!session) return command_fail(std::move(session.error()));
    std::shared_ptr<SyncHandle> handle = (*session)->sync_engine.copy();
    if (!handle) return JsonValue();
    // A summary the engine keeps is answered as it stands, without a request.
    std::optional<ServerSummary> kept = *handle->server_summary.lock();
    // The summary was copied out under the lock, which ended with that statement, so the request
    // below does not hold it.
    if (kept) return server_summary_json(*kept);
    // The handle goes in as a parameter rather than a capture, so the coroutine frame owns its own
    // reference to the engine.
    JoinResult<SyncResult<ServerSummary>> ran =
        call.st->runtime
            ->spawn([](std::shared_ptr<SyncHandle> h)
                        -> boost::asio::awaitable<SyncResult<ServerSummary>> {
              co_return co_await check_server(*h);
            }(handle))
            .wait();
    if (!ran) return command_fail(join_error_to_string(ran.error()));
    if (!*ran) return JsonValue();
    return server_summary_json(**ran);
  });

  // Objects keep the order of the engine's list; an empty list answers an empty array, not null.
  registry.add("devices", [](CommandCall& call) -> CommandResult {
    return engine_command<std::vector<DeviceView>>(
        call,
        [](std::shared_ptr<SyncHandle> h)
            -> boost::asio::awaitable<SyncResult<std::vector<DeviceView>>> {
          co_return co_await account_list_devices(*h);
        },
        [](std::vector<DeviceView> list) {
          JsonArray out;
          for (const DeviceView& d : list) out.push_back(JsonValue(device_to_json(d)));
          return JsonValue(std::move(out));
        });
  });
  registry.add("revoke_device", [](CommandCall& call) -> CommandResult {
    // An owned copy: the closure carries the id while the task runs, independent of the call's
    // arguments.
    std::string device(call.args.str("device"));
    return engine_command<std::monostate>(
        call, done_task([device](SyncHandle& h) { return account_revoke_device(h, device); }),
        null_answer);
  });
  registry.add("rename_device", [](CommandCall& call) -> CommandResult {
    std::string name(call.args.str("name"));
    return engine_command<std::monostate>(
        call, done_task([name](SyncHandle& h) { return account_rename_device(h, name); }),
        null_answer);
  });
  registry.add("change_phrase", [](CommandCall& call) -> CommandResult {
    // A plain pointer is enough because the command blocks until the task ends, and the call's
    // state holds the runtime for that time.
    Runtime* runtime = call.st->runtime.get();
    return engine_command<std::string>(
        call,
        [runtime](
            std::shared_ptr<SyncHandle> h) -> boost::asio::awaitable<SyncResult<std::string>> {
          co_return co_await account_change_phrase(*h, *runtime);
        },
        [](std::string phrase) { return JsonValue(std::move(phrase)); });
  });
  registry.add("check_phrase", [](CommandCall& call) -> CommandResult {
    Runtime* runtime = call.st->runtime.get();
    // The phrase is moved from the arguments to the closure and on into the check, so the body can
    // run only once. A false result is a normal answer; only a check that failed is rejected.
    std::string phrase = call.args.take_str("phrase");
    return engine_command<bool>(
        call,
        [runtime, phrase = std::move(phrase)](
            std::shared_ptr<SyncHandle> h) mutable -> boost::asio::awaitable<SyncResult<bool>> {
          co_return co_await check_recovery_phrase(*h, *runtime, std::move(phrase));
        },
        [](bool yes) { return JsonValue(yes); });
  });
  registry.add("fetch_attachment", [services](CommandCall& call) -> CommandResult {
    std::string page(call.args.str("page"));
    std::string att(call.args.str("att"));
    using Path = std::optional<std::filesystem::path>;
    // Null means there is no path, either because the download gave none or because the services
    // have no download function. Bytes of a path that are not valid UTF-8 are replaced, since JSON
    // text cannot carry them.
    return engine_command<Path>(
        call,
        [services, page,
         att](std::shared_ptr<SyncHandle> h) -> boost::asio::awaitable<SyncResult<Path>> {
          if (!services->download_blob) co_return Path();
          co_return co_await services->download_blob(*h, page, att);
        },
        [](Path path) { return path ? JsonValue(utf8_lossy(path->string())) : JsonValue(); });
  });

  registry.add("qr_svg", [](CommandCall& call) -> CommandResult {
    auto svg = qr_svg(call.args.str("text"));
    if (!svg) return command_fail(std::move(svg.error()));
    return JsonValue(std::move(*svg));
  });

  registry.add(
      "pairing_payload", [services, now, clock, clear](CommandCall& call) -> CommandResult {
        // The body captures by reference, which holds because with_sync_handle returns only after
        // the task has ended. The body is a plain function: it collects what the offer needs and
        // returns the task to run.
        auto offer = with_sync_handle<PairingOffer>(
            *call.st, call.args.str("account"),
            [&](std::shared_ptr<SyncHandle> handle)
                -> boost::asio::awaitable<SyncResult<PairingOffer>> {
              // A missing hook counts like a hook that returned nothing: both leave a null pointer
              // and end in the internal error below.
              std::shared_ptr<const AccountCredentials> account =
                  services->account_snapshot ? services->account_snapshot(*handle) : nullptr;
              std::shared_ptr<Transport> transport =
                  services->transport ? services->transport(*handle) : nullptr;
              if (!account || !transport) {
                return failed<PairingOffer>(SyncError::internal("the sync engine has no account"));
              }
              return pairing_offer(std::move(transport), std::move(account), now);
            });
        if (!offer) return std::move(offer.error());
        // Wherever the page puts the text, it leaves the clipboard when the offer's life ends.
        const int64_t left = std::max<int64_t>(0, offer->expires_at - now());
        // The remaining life uses the same time source as the offer. If it expires at 160000 and
        // the time is 100000, the wait is 60000 ms; an offer already past its end gives 0 instead
        // of a negative wait. The wait itself is measured on the separate clock.
        clear_clipboard_after(*call.st->runtime, clock, std::chrono::milliseconds(left),
                              offer->text, clear);
        JsonObject out;
        out.push_back_unchecked("text", JsonValue(offer->text));
        out.push_back_unchecked("expiresAt", JsonValue(offer->expires_at));
        return JsonValue(std::move(out));
      });
}

// With empty hooks, each dependency falls back to its default.
void register_sync_commands_of_this_build(CommandRegistry& registry) {
  register_sync_commands(registry, {});
}

}  // namespace vell
