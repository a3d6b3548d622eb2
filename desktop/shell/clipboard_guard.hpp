// Taking a secret back out of the clipboard: a text the user copied from a short-lived offer
// (the pairing text carries the account's root secret) is cleared once the offer's life ends,
// when the clipboard still holds it. Only the text's digest is kept while waiting.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine/base/clock.hpp"
#include "engine/base/runtime.hpp"
#include "engine/crypto/primitives.hpp"

namespace vell {

// Clears the clipboard when it holds a text of that digest. Called from a runtime thread.
using ClipboardClear = std::function<void(const Sha256Digest& digest)>;

// After `delay` on `clock`, calls `clear` with the digest of `text`. Nothing when the runtime
// ends first.
void clear_clipboard_after(Runtime& runtime, std::shared_ptr<Clock> clock, Clock::duration delay,
                           std::string_view text, ClipboardClear clear);

// The desktop's own: on the main thread, when the CLIPBOARD selection holds a text of that
// digest, an empty text replaces it; any other content stays.
void gtk_clear_clipboard_if_holds(const Sha256Digest& digest);
// The same, run where it is called. REQUIRES: the main thread.
bool gtk_clear_clipboard_if_holds_now(const Sha256Digest& digest);

}  // namespace vell
