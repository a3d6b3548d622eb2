// Two real `vellnote` processes, two devices of one account, each on its own data folder as
// account creation and enrolment leave them and on its own session bus, syncing through the
// in-test sync server hosted here on 127.0.0.1. The title bar's sync button shows what the
// user is told: synced, then offline while the server is down, then synced again. A page made
// and typed on one shows with its text on the other after its sync; moved to the trash on the
// first, it leaves the other's sidebar after the next pass.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), dbus-daemon, WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <csignal>

#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using testing::HarnessAccount;
using testing::HarnessDevice;
using testing::SyncHarness;
using testing::SyncServer;
using testing::SyncServerOptions;

// A session bus of one app's own: two launches on one bus would meet as one instance.
class PrivateBus {
 public:
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Empty, or why it did not start.
  std::string start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    pid_ = e2e::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
        {});
    if (pid_ <= 0) return "dbus-daemon did not start";
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(socket) ? "" : "dbus-daemon made no socket";
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class SyncE2e : public e2e::FrameFixture {
 protected:
  void TearDown() override {
    tablet_.stop();
    FrameFixture::TearDown();
  }

  // The pill of the title bar's sync button, once it is `want`; the last one seen.
  static std::string wait_pill(e2e::DrivenApp& app, std::string_view want) {
    return app.wait_for(
        "(() => { const b = document.querySelector('[data-testid=\"sync\"]');"
        " return b && b.dataset.pill === '" +
            std::string(want) + "' ? b.dataset.pill : null; })()",
        std::chrono::seconds(60));
  }

  // Presses the app's sync button with the pointer until the page script `shown` holds (a
  // press during a running pass only wakes it again); the last answer.
  static std::string sync_until(e2e::DrivenApp& app, const std::string& shown) {
    std::string seen;
    for (int i = 0; i < 12; ++i) {
      if (!app.click("[data-testid=\"sync\"]")) return "no sync button";
      seen = app.wait_for("(" + shown + ") || null", std::chrono::seconds(5));
      if (seen == "true") break;
    }
    return seen;
  }
  // Whether the app's stored view of page `id`, as JSON text, matches the regular expression
  // `pattern` within 10 s: "true", else what it holds.
  static std::string stored_page(e2e::DrivenApp& app, const std::string& id,
                                 const std::string& pattern) {
    return json_to_vec(app.execute_async(R"JS(
      const [id, pattern, done] = arguments;
      const until = Date.now() + 10000;
      const look = () => window.vellApp.ac('page_get', { id }).then((v) => {
        const s = JSON.stringify(v);
        if (new RegExp(pattern).test(s)) done(true);
        else if (Date.now() > until) done(s);
        else setTimeout(look, 100);
      }, (e) => done(String(e.message ?? e)));
      look();
    )JS",
                                         JsonArray{JsonValue(id), JsonValue(pattern)}));
  }
  // The sidebar's row of page `id` under Notebooks, and a script true while it is there.
  static std::string row_css(const std::string& id) {
    return "[data-section=\"notebooks\"] [data-testid=\"tree-row\"][data-id=\"" + id + "\"]";
  }
  static std::string has_row(const std::string& id) {
    return "!!document.querySelector('" + row_css(id) + "')";
  }

  // Declared first, so they outlive the apps (ended in TearDown) on them.
  PrivateBus laptop_bus_, tablet_bus_;
  e2e::DrivenApp tablet_;
  bool tablet_started_ = false;
};

TEST_F(SyncE2e, TwoDevicesSyncAndShowTheServerGoneAndBack) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  SyncServer server(SyncServerOptions{root_ / "server", 0, true, "test"});
  SyncHarness harness(server);
  HarnessAccount account = harness.create_account();
  HarnessDevice tablet = harness.add_device(account.device, "Tableta");
  const std::filesystem::path tablet_dir = root_ / "data-tablet";
  // Each device holds the personal space's key: the first made it, the second fetched it.
  SyncHarness::write_data_folder(account.device, data_dir_, {account.personal.current()});
  SyncHarness::write_data_folder(tablet, tablet_dir, {account.personal.current()});

  ASSERT_EQ(laptop_bus_.start(root_ / "bus-laptop"), "");
  ASSERT_EQ(tablet_bus_.start(root_ / "bus-tablet"), "");
  LAUNCH({}, {"VELLNOTE_KEYRING=off", "DBUS_SESSION_BUS_ADDRESS=" + laptop_bus_.address()});
  launch_app(tablet_, tablet_dir, tablet_started_, {},
             {"VELLNOTE_KEYRING=off", "DBUS_SESSION_BUS_ADDRESS=" + tablet_bus_.address()});
  if (IsSkipped() || HasFatalFailure()) return;
  wait_window();
  wait_window_of(tablet_);
  if (HasFatalFailure()) return;

  // Each device's first pass runs as its engine starts.
  EXPECT_EQ(wait_pill(app_, "ok"), R"("ok")");
  EXPECT_EQ(wait_pill(tablet_, "ok"), R"("ok")");
  auto passes_of = [&](const HarnessDevice& d) {
    size_t n = 0;
    for (const auto& c : server.calls()) n += c.endpoint == "api_me" && c.device == d.device_id();
    return n;
  };
  // Presses the laptop's sync button until its queue of changes is empty: all it wrote has
  // reached the server (a change also wakes a pass of its own, which may have sent it already).
  auto laptop_sent = [&] {
    auto pending = [&] { return e2e::field(ac("sync_status", "{}"), "pending"); };
    for (int i = 0; i < 12; ++i) {
      if (!app_.click("[data-testid=\"sync\"]")) return std::string("no sync button");
      for (int t = 0; t < 50 && pending() != "0"; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (pending() == "0") return std::string("0");
    }
    return pending();
  };
  EXPECT_GE(passes_of(account.device), 1u);
  EXPECT_GE(passes_of(tablet), 1u);

  server.stop();
  ASSERT_TRUE(tablet_.click("[data-testid=\"sync\"]"));
  EXPECT_EQ(wait_pill(tablet_, "off"), R"("off")");
  std::string png = tablet_.screenshot();
  ASSERT_FALSE(png.empty());
  EXPECT_TRUE(e2e::save_artifact("sync-offline.png", png));

  server.start();
  const size_t before = passes_of(tablet);
  ASSERT_TRUE(tablet_.click("[data-testid=\"sync\"]"));
  EXPECT_EQ(wait_pill(tablet_, "ok"), R"("ok")");
  EXPECT_GT(passes_of(tablet), before) << "the pass after the restart reached the server";
  EXPECT_EQ(wait_pill(app_, "ok"), R"("ok")") << "the laptop was not asked to sync";

  // A page made and typed on the laptop with real keys reaches the tablet with its text.
  const std::string page = click_new_page();
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(app_.wait_for("document.activeElement?.closest('.ptitle') ? true : null",
                          std::chrono::seconds(10)),
            "true");
  ASSERT_TRUE(type("Lista de la compra"));
  ASSERT_TRUE(app_.press({e2e::keys::kEnter}));
  ASSERT_TRUE(type("leche y pan"));
  // Written on the laptop before it syncs: its store holds the typed title and paragraph.
  ASSERT_EQ(stored_page(app_, page, "Lista de la compra"), "true");
  ASSERT_EQ(stored_page(app_, page, "leche y pan"), "true");
  EXPECT_EQ(laptop_sent(), "0");
  EXPECT_EQ(sync_until(tablet_, has_row(page)), "true") << "the page did not reach the tablet";
  const std::string row = row_css(page);
  ASSERT_TRUE(tablet_.click(row));
  // A page at the top of the space opens as a notebook there: its paragraph is the description.
  const std::string shown =
      "window.vellApp.app.route.id === '" + page +
      "' && !!document.querySelector('[data-testid=\"screen\"]')"
      "?.textContent.includes('leche y pan') && document.querySelector('.ptitle')"
      "?.textContent.includes('Lista de la compra')";
  EXPECT_EQ(sync_until(tablet_, shown), "true")
      << "the tablet's store holds it: " << stored_page(tablet_, page, "leche y pan");
  png = tablet_.screenshot();
  EXPECT_TRUE(e2e::save_artifact("sync-tablet-shows-laptop-page.png", png));

  // Deleted on the laptop (its row focused by the pointer, then Delete), it leaves the tablet.
  ASSERT_TRUE(app_.click(row));
  ASSERT_EQ(app_.wait_for("document.activeElement?.matches?.('" + row + "') || null",
                          std::chrono::seconds(10)),
            "true");
  ASSERT_TRUE(app_.press({e2e::keys::kDelete}));
  ASSERT_EQ(app_.wait_for("!(" + has_row(page) + ") || null", std::chrono::seconds(10)), "true");
  EXPECT_EQ(laptop_sent(), "0");
  EXPECT_EQ(sync_until(tablet_, "!(" + has_row(page) + ")"), "true")
      << "the page deleted on the laptop stays on the tablet";
  // In the tablet's trash, as on the laptop, not erased.
  EXPECT_EQ(stored_page(tablet_, page, R"("trashedAt":[^n])"), "true");
  png = tablet_.screenshot();
  EXPECT_TRUE(e2e::save_artifact("sync-tablet-after-delete.png", png));
}

}  // namespace
}  // namespace vell
