/*
 * Waits on a clock holding only a text's digest, then hands it to a callback. The GTK side
 * compares it with the clipboard on the main thread and puts an empty text there only when the
 * digests agree.
 */
#include "desktop/shell/clipboard_guard.hpp"

#include <gtk/gtk.h>

#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "desktop/shell/main_thread.hpp"

namespace vell {

namespace {

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<void> clear_later(std::shared_ptr<Clock> clock, Clock::duration delay,
                                         Sha256Digest digest, ClipboardClear clear) {
  co_await clock->async_sleep_for(co_await boost::asio::this_coro::executor, delay,
                                  boost::asio::use_awaitable);
  clear(digest);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

void clear_clipboard_after(Runtime& runtime, std::shared_ptr<Clock> clock, Clock::duration delay,
                           std::string_view text, ClipboardClear clear) {
  // Hashing happens before the spawn, so `text` need only live until this call returns.
  runtime.spawn(clear_later(std::move(clock), delay, sha256(bytes_of(text)), std::move(clear)));
}

bool gtk_clear_clipboard_if_holds_now(const Sha256Digest& digest) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  // Gives a newly allocated copy, or null without text, and runs the main loop while waiting, so
  // other main-thread events can run inside this call.
  gchar* held = gtk_clipboard_wait_for_text(clipboard);
  if (!held) return false;
  const size_t size = std::strlen(held);
  const bool same = sha256(ByteView(reinterpret_cast<const uint8_t*>(held), size)) == digest;
  // The copy may be the secret itself, so it is overwritten before its memory goes back to the
  // allocator.
  secure_wipe(std::span(reinterpret_cast<uint8_t*>(held), size));
  g_free(held);
  if (same) gtk_clipboard_set_text(clipboard, "", 0);
  return same;
}

void gtk_clear_clipboard_if_holds(const Sha256Digest& digest) {
  post_to_main([digest] { gtk_clear_clipboard_if_holds_now(digest); });
}

}  // namespace vell
