// The sync commands that run on an account's sync engine (the engine-bound frame): the account
// is looked up, its running engine taken from the session, and the body run as a task of its
// own on the background runtime; failures reach the page as {code, message}.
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
#include "engine/sync/transport.hpp"

namespace vell {

// {code, message} in this order.
JsonValue sync_error_json(SyncError error);

struct SyncCommandHooks {
  std::optional<AccountServices> services;  // empty: this build's
  std::function<int64_t()> now_ms;          // empty: the wall clock
  std::shared_ptr<Clock> clock;             // the clipboard's wait; empty: the steady clock
  ClipboardClear clear_clipboard;           // empty: the desktop's clipboard
};

void register_sync_commands(CommandRegistry& registry, SyncCommandHooks hooks = {});

}  // namespace vell
