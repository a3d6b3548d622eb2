// The fixture of the whole-program tests of the front end: a fresh data folder per test, the app
// started under WebKitWebDriver and booted, the welcome screen passed, and the helpers that read
// the routed screen, the sidebar's rows and the page's error lines.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/e2e/driver.hpp"

namespace vell::e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view kBooted = R"JS(
  window.vellApp
    ? (window.vellApp.bootState.fatal ? { fatal: String(window.vellApp.bootState.fatal) }
       : window.vellApp.app.ready ? { ready: true } : null)
    : (document.readyState === 'complete' ? { placeholder: true } : null)
)JS";

inline std::optional<JsonValue> app_file(const std::filesystem::path& data_dir) {
  auto file = json_from_slice(read_text(data_dir / "app.json"));
  if (!file) return std::nullopt;
  return *file;
}

// The stored setting `key` of app.json, as JSON text ("" when absent).
inline std::string stored_setting(const std::filesystem::path& data_dir, std::string_view key) {
  auto file = app_file(data_dir);
  if (!file) return {};
  const JsonValue* settings = file->get("settings");
  const JsonValue* value = settings != nullptr ? settings->get(key) : nullptr;
  return value != nullptr ? json_to_vec(*value) : std::string();
}

// Waits for app.json to hold the setting with that JSON text; the last text seen.
inline std::string wait_setting(const std::filesystem::path& data_dir, std::string_view key,
                                std::string_view want) {
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    seen = stored_setting(data_dir, key);
    if (seen == want) break;
  }
  return seen;
}

// The English text and another locale's text of a message key, from the catalogues.
inline std::string catalogue_text(std::string_view locale, std::string_view key) {
  auto catalogue = json_from_slice(read_text(std::filesystem::path(VELL_E2E_SOURCE_DIR) / "web" /
                                             "i18n" / (std::string(locale) + ".json")));
  if (!catalogue) return {};
  const JsonValue* text = catalogue->get(key);
  return text != nullptr ? std::string(text->str_or("")) : std::string();
}

// Writes a screenshot under the build tree's artifacts folder, for a person to look at; false
// when the bytes are no PNG or do not write.
inline bool save_artifact(const std::string& name, const std::string& png) {
  std::filesystem::path dir = VELL_E2E_ARTIFACTS;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out << png;
  return out.good() && png.starts_with("\x89PNG");
}

// Launches the app; ends the test when it was skipped or failed there.
#define LAUNCH(...)                               \
  do {                                            \
    launch(__VA_ARGS__);                          \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

// The field `key` of a record as JSON text ("" when absent): the page's records come back from
// WebDriver with their keys in any order.
inline std::string field(const JsonValue& record, std::string_view key) {
  const JsonValue* value = record.get(key);
  return value != nullptr ? json_to_vec(*value) : std::string();
}

// The code points of a UTF-8 text, each as its own UTF-8 text: what one key types.
inline std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      n = 4;
    else if (lead >= 0xE0)
      n = 3;
    else if (lead >= 0xC0)
      n = 2;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

class FrameFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = e2e::missing_environment(); !why.empty()) GTEST_SKIP() << why;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("vell-frame-" + std::to_string(getpid()) + "-" + info->name());
    std::filesystem::remove_all(root_);
    data_dir_ = root_ / "data";
    std::filesystem::create_directories(data_dir_);
    // A WebDriver request that never answers fails the test by name instead of holding it.
    app_.on_failure([](const std::string& what) { ADD_FAILURE() << "WebDriver: " << what; });
  }

  void TearDown() override {
    app_.stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Starts WebKitWebDriver and the app, and waits for the boot to end; skips when the build
  // lacks a piece the frame needs (use through LAUNCH, which ends the test then).
  void launch(const std::vector<std::string>& args = {}, std::vector<std::string> env = {}) {
    launch_app(app_, data_dir_, started_, args, std::move(env));
  }
  // The same for another app of the test (its driver started once, `started` kept by the test).
  void launch_app(DrivenApp& app, const std::filesystem::path& data_dir, bool& started,
                  const std::vector<std::string>& args = {}, std::vector<std::string> env = {}) {
    if (!started) {
      ASSERT_EQ(app.start(data_dir, std::move(env)), "");
      started = true;
    }
    ASSERT_EQ(app.open(args), "");
    JsonValue state = parse(app.wait_for(kBooted, 60s));
    if (state.get("placeholder") != nullptr) {
      GTEST_SKIP() << "needs the embedded web front end (the asset pipeline): the executable "
                      "serves its placeholder page";
    }
    if (const JsonValue* fatal = state.get("fatal")) {
      std::string text(fatal->str_or(""));
      if (text.find("app_info") != std::string::npos) {
        GTEST_SKIP() << "needs the boot commands (app_info …): " << text;
      }
      FAIL() << "the page shows its fatal screen: " << text;
    }
    ASSERT_NE(state.get("ready"), nullptr) << json_to_vec(state);
  }

  // Waits for the frame's window. A new account meets the welcome screen first; the test
  // passes it by the setting that the welcome's end writes.
  void wait_window() { wait_window_of(app_); }
  void wait_window_of(DrivenApp& app) {
    std::string shown = app.wait_for(
        R"(document.querySelector('[data-testid="window"] [data-testid="new-page"]') ? 'window'
           : document.querySelector('[data-testid="dialog-welcome"]') ? 'welcome' : null)");
    if (shown == R"("welcome")") {
      JsonValue saved = app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.vellApp.setSetting('welcomeDone', true).then(() => done(true),
                                                            (e) => done(String(e)));
      )JS");
      ASSERT_EQ(json_to_vec(saved), "true");
      shown = app.wait_for(
          R"(document.querySelector('[data-testid="window"] [data-testid="new-page"]') ? 'window' : null)");
    }
    ASSERT_EQ(shown, R"("window")");
  }

  // The routed screen as {"screen", "id"}.
  std::string screen() {
    return json_to_vec(app_.execute(R"JS(
      const s = document.querySelector('[data-testid="screen"]');
      return s ? { screen: s.dataset.screen, id: s.dataset.id } : null;
    )JS"));
  }
  std::string page_screen(std::string_view id) {
    return R"({"screen":"page","id":")" + std::string(id) + R"("})";
  }
  // Waits until the routed screen is the one given; the last one seen.
  std::string wait_screen(const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      seen = screen();
      if (seen == want) break;
    }
    return seen;
  }

  // The ids of the Notebooks rows, in order.
  std::vector<std::string> notebooks() {
    JsonValue ids = app_.execute(R"JS(
      return [...document.querySelectorAll('[data-section="notebooks"] [data-testid="tree-row"]')]
        .map((row) => row.dataset.id);
    )JS");
    std::vector<std::string> out;
    if (const JsonArray* list = ids.as_array()) {
      for (const JsonValue& id : *list) out.emplace_back(id.str_or(""));
    }
    return out;
  }

  // Types `text` with real keys, one key per character (UTF-8: a key per code point).
  bool type(std::string_view text) { return tap_keys(app_, code_points(text)); }

  // Runs the account command `name` in the page; its answer, or {"error": …}.
  JsonValue ac(std::string_view name, const std::string& args) {
    return app_.execute_async(R"JS(
      const [n, a, done] = arguments;
      window.vellApp.ac(n, a).then((v) => done(v === undefined ? null : v),
                                   (e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                              JsonArray{JsonValue(name), parse(args)});
  }

  // Clicks "New page"; the id of the row it added under Notebooks.
  std::string click_new_page() {
    std::vector<std::string> before = notebooks();
    EXPECT_TRUE(app_.click(R"([data-testid="sidebar"] [data-testid="new-page"])"));
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::vector<std::string> after = notebooks();
      if (after.size() == before.size() + 1) {
        for (const std::string& id : after) {
          if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        }
      }
    }
    return {};
  }

  // The ERROR lines of the page's target in the log file and on standard error.
  std::vector<std::string> ui_errors() {
    std::vector<std::string> out;
    for (const std::string& text : {read_text(data_dir_ / "vellnote.log"), app_.app_stderr()}) {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("ERROR") != std::string::npos && line.find(" ui:") != std::string::npos) {
          out.push_back(line);
        }
      }
    }
    return out;
  }

  // Saves the window as a PNG artifact for a person to look at.
  void snap(const std::string& name) {
    const std::string png = app_.screenshot();
    ASSERT_FALSE(png.empty()) << "no screenshot for " << name;
    EXPECT_TRUE(save_artifact(name, png)) << name;
  }

  // Saves the screen in both themes, `name`-light.png and `name`-dark.png, and goes back to the
  // light theme.
  void snap_themes(const std::string& name) {
    snap(name + "-light.png");
    for (const char* theme : {"dark", "light"}) {
      ASSERT_TRUE(app_.press({keys::kControl, keys::kShift, "l"}));
      ASSERT_EQ(app_.wait_for("document.documentElement.dataset.theme === '" + std::string(theme) +
                                  "' && !document.documentElement.classList.contains('theme-anim')",
                              10s),
                "true");
      if (std::string_view(theme) == "dark") snap(name + "-dark.png");
    }
  }

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  DrivenApp app_;
  bool started_ = false;
};

}  // namespace vell::e2e
