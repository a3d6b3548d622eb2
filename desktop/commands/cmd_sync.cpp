#include "desktop/commands/cmd_sync.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "desktop/commands/json_forms.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/sync/pairing_offer.hpp"

namespace vell {

namespace {

CommandResult reject(SyncError error) {
  return std::unexpected(CommandError(sync_error_json(std::move(error))));
}

// Looks the engine up and runs `body` (a task of the engine) to its end on the state's
// runtime, from the blocking thread the command runs on.
template <class T, class Body>
std::expected<T, CommandResult> with_sync_handle(const AppState& st, std::string_view account,
                                                 Body body) {
  auto session = session_for_account(st, account);
  if (!session) return std::unexpected(reject(SyncError::internal(std::move(session.error()))));
  std::shared_ptr<SyncHandle> handle = (*session)->sync_engine.copy();
  if (!handle) {
    JsonObject none;
    none.push_back_unchecked("code", JsonValue("not_configured"));
    none.push_back_unchecked("message", JsonValue("no account"));
    return std::unexpected(
        CommandResult(std::unexpected(CommandError(JsonValue(std::move(none))))));
  }
  JoinResult<SyncResult<T>> ran = st.runtime->spawn(body(std::move(handle))).wait();
  if (!ran) return std::unexpected(reject(SyncError::internal(join_error_to_string(ran.error()))));
  if (!*ran) return std::unexpected(reject(std::move(ran->error())));
  return std::move(**ran);
}

std::string sync_error_message(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::Offline:
      return "server unreachable: " + error.message;
    case SyncError::Kind::Api:
      return error.code + ": " + error.message;
    case SyncError::Kind::Tampered:
      return "integrity: " + error.message;
    case SyncError::Kind::KeyEpochStale:
      return "key unavailable: " + error.message;
    case SyncError::Kind::Internal:
      return error.message;
  }
  return error.message;
}

}  // namespace

JsonValue sync_error_json(SyncError error) {
  JsonObject out;
  out.push_back_unchecked("code", JsonValue(error.code_text()));
  out.push_back_unchecked("message", JsonValue(sync_error_message(error)));
  return JsonValue(std::move(out));
}

void register_sync_commands(CommandRegistry& registry, SyncCommandHooks hooks) {
  auto services = std::make_shared<const AccountServices>(
      hooks.services ? std::move(*hooks.services) : default_account_services());
  std::function<int64_t()> now = hooks.now_ms ? std::move(hooks.now_ms) : std::function(now_ms);
  std::shared_ptr<Clock> clock = hooks.clock ? std::move(hooks.clock) : steady_clock_source();
  ClipboardClear clear = hooks.clear_clipboard ? std::move(hooks.clear_clipboard)
                                               : ClipboardClear(gtk_clear_clipboard_if_holds);

  registry.add(
      "pairing_payload", [services, now, clock, clear](CommandCall& call) -> CommandResult {
        auto offer = with_sync_handle<PairingOffer>(
            *call.st, call.args.str("account"),
            [&](std::shared_ptr<SyncHandle> handle)
                -> boost::asio::awaitable<SyncResult<PairingOffer>> {
              std::shared_ptr<const AccountCredentials> account =
                  services->account_snapshot ? services->account_snapshot(*handle) : nullptr;
              std::shared_ptr<Transport> transport =
                  services->transport ? services->transport(*handle) : nullptr;
              if (!account || !transport) {
                return [](SyncError e) -> boost::asio::awaitable<SyncResult<PairingOffer>> {
                  co_return std::unexpected(std::move(e));
                }(SyncError::internal("the sync engine has no account"));
              }
              return pairing_offer(std::move(transport), std::move(account), now);
            });
        if (!offer) return std::move(offer.error());
        // Wherever the page puts the text, it leaves the clipboard when the offer's life ends.
        const int64_t left = std::max<int64_t>(0, offer->expires_at - now());
        clear_clipboard_after(*call.st->runtime, clock, std::chrono::milliseconds(left),
                              offer->text, clear);
        JsonObject out;
        out.push_back_unchecked("text", JsonValue(offer->text));
        out.push_back_unchecked("expiresAt", JsonValue(offer->expires_at));
        return JsonValue(std::move(out));
      });
}

void register_sync_commands_of_this_build(CommandRegistry& registry) {
  register_sync_commands(registry, {});
}

}  // namespace vell
