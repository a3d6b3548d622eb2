// The suggestion dialog in the real executable: opened from the quick switcher, it shows the
// version and the system the back end reports, and a suggestion typed with real keys and sent
// while the endpoint cannot be reached is queued in the data folder's outbox, with the toast
// that says so.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <iostream>

#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::parse;
using e2e::read_text;

class SuggestE2e : public e2e::FrameFixture {};

TEST_F(SuggestE2e, ASuggestionQueuedWithoutAServer) {
  // A local endpoint nobody listens on: every attempt fails without an answer.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(e2e::free_port()) + "/s";
  LAUNCH({}, {"VELL_SUGGEST_URL=" + endpoint, "VELL_SUGGEST_TEST=1"});
  wait_window();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(app_.click(R"([data-testid="search"])"));
  ASSERT_EQ(
      app_.wait_for(
          R"(!!document.querySelector('[data-testid="palette-results"] .res[data-id="suggest"]'))"),
      "true");
  ASSERT_TRUE(app_.click(R"([data-testid="palette-results"] .res[data-id="suggest"])"));
  ASSERT_EQ(app_.wait_for(R"(!!document.querySelector('[data-testid="dialog-suggest"]'))"), "true");
  // The facts come from suggest_info: the version, and the system in parentheses with its
  // architecture.
  std::string note = app_.wait_for(R"JS(
    (() => { const t = document.querySelector('[data-testid="dialog-suggest"] .note')?.textContent ?? '';
             return t.includes('1.0.12') && t.includes('(x86_64)') ? t : null; })()
  )JS");
  ASSERT_NE(note, "null") << note;
  EXPECT_EQ(app_.wait_for("document.activeElement?.id === 'sg-text'", 5s), "true");
  ASSERT_TRUE(type("Dark mode for the sidebar, please"));
  snap("suggest-dialog.png");

  ASSERT_TRUE(app_.click(R"([data-testid="suggest-send"])"));
  const std::string queued = e2e::catalogue_text("en", "n16_suggest_queued");
  std::string toast = app_.wait_for(R"JS(
    (() => { const t = [...document.querySelectorAll('[data-testid="toasts"] .toast')]
               .map((e) => e.textContent).join('|');
             return t.length ? t : null; })()
  )JS",
                                    30s);
  // The picture once the toast has finished coming in.
  app_.wait_for(R"JS(
    (() => { const el = document.querySelector('[data-testid="toasts"] .toast');
             return el && getComputedStyle(el).opacity === '1' &&
                    !document.querySelector('[data-testid="dialog-suggest"]'); })()
  )JS",
                5s);
  snap("suggest-queued.png");
  EXPECT_NE(toast.find(queued), std::string::npos) << toast;
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="dialog-suggest"]'))"), "true");

  // The outbox holds the item as the dialog sent it, to be tried again by the sender.
  const std::filesystem::path outbox = data_dir_ / "suggestions" / "outbox.json";
  JsonValue items = parse(read_text(outbox));
  ASSERT_TRUE(items.is_array()) << read_text(outbox);
  ASSERT_EQ(items.as_array()->size(), 1u);
  const JsonValue& item = (*items.as_array())[0];
  EXPECT_EQ(item.get("tipo")->str_or(""), "sugerencia");
  EXPECT_EQ(item.get("texto")->str_or(""), "Dark mode for the sidebar, please");
  EXPECT_EQ(item.get("version")->str_or(""), "1.0.12");
  EXPECT_EQ(item.get("correo"), nullptr);
  EXPECT_TRUE(item.get("prueba")->bool_or(false));
}

}  // namespace
}  // namespace vell
