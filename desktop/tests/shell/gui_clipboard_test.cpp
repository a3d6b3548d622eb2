// The desktop clipboard under a real display: a copied secret is dropped only while the
// clipboard still holds exactly that text; whatever the user copied since stays.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <thread>

#include "desktop/shell/clipboard_guard.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/tests/shell_test_support.hpp"

namespace vell {
namespace {

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "(none)";
  g_free(text);
  return out;
}

void copy(const char* text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
}

TEST(GuiClipboardGuard, ClearsOnlyTheTextItWasGiven) {
  VELL_REQUIRE_DISPLAY();
  const std::string secret = "vellnote:pair:eyJzIjoiaHR0cHM6Ly9hIn0";
  const Sha256Digest digest = sha256(bytes_of(secret));

  copy(secret.c_str());
  ASSERT_EQ(clipboard_text(), secret);
  EXPECT_FALSE(gtk_clear_clipboard_if_holds_now(sha256(bytes_of(secret + "x"))));
  EXPECT_EQ(clipboard_text(), secret);
  EXPECT_TRUE(gtk_clear_clipboard_if_holds_now(digest));
  EXPECT_EQ(clipboard_text(), "");

  // The user copied something else meanwhile: it stays.
  copy("shopping list");
  EXPECT_FALSE(gtk_clear_clipboard_if_holds_now(digest));
  EXPECT_EQ(clipboard_text(), "shopping list");

  // Posted from another thread, it runs on the main loop.
  copy(secret.c_str());
  std::thread([digest] { gtk_clear_clipboard_if_holds(digest); }).join();
  ASSERT_TRUE(shelltest::pump_until([] { return clipboard_text() == ""; }));
}

}  // namespace
}  // namespace vell
