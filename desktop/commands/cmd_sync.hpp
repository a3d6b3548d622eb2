// The sync and account commands. Their server work runs as a task of its own on the
// background runtime, never under the repository lock; failures reach the page as {code,
// message} (`capabilities` and `qr_svg` reject with a text).
//
//   create_account   {account, text, name?}: {phrase}: a new server account from a bootstrap
//                    code, then the account's engine started. The phrase is in this answer
//                    only, also when the engine failed to start (it starts at the next open).
//   pair             {account, text, phrase?, name?}: null: this device enrolled by a pairing
//                    text, or by a recovery code and the phrase, then the engine started.
//   check_server     {url}: {name, version, registration, publicUrl}: a server probed before
//                    any account exists.
//   capabilities     {account}: the engine's `ServerSummary`, or null.
//   devices, revoke_device, rename_device, change_phrase, check_phrase, fetch_attachment
//                    run in the engine-bound frame: the account looked up ("internal"), its
//                    running engine taken from the session ({not_configured, no account}).
//   qr_svg           {text}: an SVG document of the text as a QR code.
//
//   pairing_payload  {account}: {text, expiresAt}: a pairing text with a fresh enrolment code
//                    for a new device. The text carries the account's root secret: it is
//                    never logged nor stored, its life is cut short (engine/sync/pairing_offer)
//                    and, when the offer's life ends, the clipboard is cleared if it still
//                    holds the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "crdt/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/clipboard_guard.hpp"
#include "desktop/shell/sessions.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

// {code, message} in this order.
JsonValue sync_error_json(SyncError error);
// {name, version, registration, publicUrl (null when the server gives none)}.
JsonValue server_check_json(const ServerInfoV2& info);

struct SyncCommandHooks {
  std::optional<AccountServices> services;  // empty: this build's
  std::function<int64_t()> now_ms;          // empty: the wall clock
  std::shared_ptr<Clock> clock;             // the clipboard's wait; empty: the steady clock
  ClipboardClear clear_clipboard;           // empty: the desktop's clipboard
  // The limits of the transports the sign-ins and the server check build; empty: the
  // protocol's. The executor is always the state's runtime.
  std::optional<TransportOptions> transport;
};

void register_sync_commands(CommandRegistry& registry, SyncCommandHooks hooks = {});

}  // namespace vell
