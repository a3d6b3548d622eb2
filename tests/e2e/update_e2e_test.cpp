// The update notice in the real executable, against a feed signed with the committed test key
// (tests/keys), which test builds take as their key "n1", served with its package by a loopback
// HTTP server of the test. The app runs as an AppImage whose file is a temporary copy: a check
// shows the bar with the offered version; "Download" with a package that is not the signed one
// shows the refusal and leaves the AppImage and the updates folder as they were; "Download"
// with the signed package replaces the AppImage (0755), ends the app in order and starts the
// new file once the old process is gone.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <mutex>

#include "engine/testing/https_server.hpp"
#include "engine/testing/update_feeds.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::parse;
using e2e::read_text;
using testing::Reply;
using testing::TestServer;

constexpr std::string_view kFeedPath = "/note/updates/v3/stable.json";
constexpr std::string_view kPackagePath = "/files/Vell_Note-1.1.0.AppImage";

class UpdateE2e : public e2e::FrameFixture {
 protected:
  void SetUp() override {
    FrameFixture::SetUp();
    if (IsSkipped()) return;
    signer_ = testing::test_key_signer();
    ASSERT_TRUE(signer_) << "tests/keys/update_n1.seed cannot be read";
    appimage_ = root_ / "Apps" / "Vell_Note.AppImage";
    std::filesystem::create_directories(appimage_.parent_path());
    std::ofstream(appimage_) << "old AppImage";
    ::chmod(appimage_.c_str(), 0755);
    // The "new version" is a script that says it was started, and with which arguments.
    marker_ = root_ / "restarted";
    package_ = "#!/bin/sh\necho \"started with [$*]\" > '" + marker_.string() + "'\n";
    const std::string digest = testing::sha256_hex_of(package_);
    const std::string payload =
        R"({"format":1,"app":"com.tessaridge.note","version":"1.1.0","released":"2026-12-01",)"
        R"("notes":{"en":"Faster search and a calmer sidebar.","es-ES":"Búsqueda más rápida."},)"
        R"("page":"https://example.invalid/releases/1.1.0",)"
        R"("downloads":{"appimage":{"sha256":")" +
        digest + R"(","size":)" + std::to_string(package_.size()) + "}}}";
    // A relative address: it lands beside the feed's folder on this server.
    feed_ = signer_->envelope(payload, R"({"appimage":"../../../files/Vell_Note-1.1.0.AppImage"})");
    served_ = package_;
    served_[package_.size() - 3] ^= 1;  // one bit off: the digest fails
    server_.on_request([this](const testing::RecordedRequest& r) -> Reply {
      std::lock_guard lock(mu_);
      Reply reply;
      if (r.target == kFeedPath) {
        reply.body = feed_;
      } else if (r.target == kPackagePath) {
        reply.body = served_;
      } else {
        reply = testing::empty_reply(404);
      }
      return reply;
    });
  }

  void serve_package(std::string body) {
    std::lock_guard lock(mu_);
    served_ = std::move(body);
  }

  // The update bar's texts as {"title", "sub", "button", "disabled"}, or null.
  JsonValue bar() {
    return app_.execute(R"JS(
      const bar = document.querySelector('.up-bar');
      if (!bar) return null;
      const button = bar.querySelector('button.primary');
      return { title: bar.querySelector('.text b')?.textContent ?? '',
               sub: bar.querySelector('.text .sub')?.textContent ?? '',
               button: button?.textContent.trim() ?? '', disabled: !!button?.disabled };
    )JS");
  }

  std::vector<std::string> update_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "updates", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  TestServer server_{TestServer::Options{TestServer::Mode::Plain, nullptr}};
  std::optional<testing::FeedSigner> signer_;
  std::filesystem::path appimage_;
  std::filesystem::path marker_;
  std::string package_;
  std::mutex mu_;
  std::string feed_;
  std::string served_;
};

TEST_F(UpdateE2e, TheNoticeOfASignedFeedInstallsTheNewAppImage) {
  const std::string feed_url = server_.base_url() + std::string(kFeedPath);
  LAUNCH({}, {"VELLNOTE_UPDATE_FEED=" + feed_url, "APPIMAGE=" + appimage_.string()});
  wait_window();
  if (HasFatalFailure()) return;
  // On a page rather than Home, whose snapshots WebKitWebDriver has been seen to stall on.
  ASSERT_FALSE(click_new_page().empty());
  EXPECT_EQ(json_to_vec(bar()), "null");  // nothing is offered before a check

  // The check the settings' "Check for updates" runs; the page learns of its result by the
  // `update` event, as from the automatic check.
  JsonValue checked = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vell.invoke('update_check', { lang: 'en' }).then(done, (e) => done({ error: String(e) }));
  )JS");
  // (WebDriver hands the page's records back with their keys in any order.)
  EXPECT_EQ(e2e::field(checked, "state"), R"("available")") << json_to_vec(checked);
  EXPECT_EQ(e2e::field(checked, "version"), R"("1.1.0")");
  EXPECT_EQ(e2e::field(checked, "kind"), R"("appimage")");
  EXPECT_EQ(e2e::field(checked, "size"), std::to_string(package_.size()));
  EXPECT_EQ(e2e::field(checked, "page"), R"("https://example.invalid/releases/1.1.0")");
  ASSERT_EQ(server_.count(kFeedPath), 1u);
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "VellNote/1.0.12");

  std::string shown = app_.wait_for("document.querySelector('.up-bar')?.textContent ?? null");
  ASSERT_NE(shown, "null");
  std::string title = e2e::catalogue_text("en", "nd9_up_bar_available");
  title.replace(title.find("%1$s"), 4, "1.1.0");
  JsonValue seen = bar();
  EXPECT_EQ(e2e::field(seen, "title"), json_to_vec(JsonValue(title)));
  EXPECT_EQ(e2e::field(seen, "sub"),
            json_to_vec(JsonValue(e2e::catalogue_text("en", "nd9_up_bar_available_sub"))));
  EXPECT_EQ(e2e::field(seen, "button"),
            json_to_vec(JsonValue(e2e::catalogue_text("en", "nd9_up_download"))));
  EXPECT_EQ(e2e::field(seen, "disabled"), "false");
  // The page's copy of the state keeps the notes for the settings' update section.
  JsonValue state = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vell.invoke('update_state', {}).then(done, (e) => done({ error: String(e) }));
  )JS");
  EXPECT_EQ(e2e::field(state, "notes"), R"("Faster search and a calmer sidebar.")");
  snap("update-available.png");

  // A package that is not the signed one: the refusal's text, nothing kept, the AppImage as it
  // was, and the bar still offers the version.
  ASSERT_TRUE(app_.click(".up-bar button.primary"));
  std::string toast = app_.wait_for(R"JS(
    (() => { const t = [...document.querySelectorAll('[data-testid="toasts"] .toast')]
               .map((e) => e.textContent).join('|');
             return t.length ? t : null; })()
  )JS");
  EXPECT_NE(toast.find("el paquete no coincide con lo firmado"), std::string::npos) << toast;
  EXPECT_EQ(app_.wait_for("document.querySelector('.up-bar button.primary')?.disabled === false"),
            "true");
  EXPECT_EQ(e2e::field(bar(), "title"), json_to_vec(JsonValue(title)));
  EXPECT_EQ(server_.count(kPackagePath), 1u);
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  EXPECT_EQ(read_text(appimage_), "old AppImage");
  snap("update-refused.png");

  // The signed package: the AppImage is replaced, the app ends in order and the new file starts
  // once this process has gone.
  serve_package(package_);
  // The refusal redraws the bar.
  ASSERT_TRUE(app_.click_when_there(".up-bar button.primary"));
  EXPECT_EQ(app_.app_status(30s), std::optional<int>(0)) << app_.app_stderr();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !std::filesystem::exists(marker_) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read_text(marker_), "started with []\n");
  EXPECT_EQ(read_text(appimage_), package_);
  struct stat st {};
  ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "Apps" / "Vell_Note.new"));
  EXPECT_EQ(update_files(), std::vector<std::string>{"Vell_Note-1.1.0.AppImage"});
  EXPECT_EQ(read_text(data_dir_ / "updates" / "Vell_Note-1.1.0.AppImage"), package_);
}

}  // namespace
}  // namespace vell
