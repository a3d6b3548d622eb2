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

#include <thread>

#include "engine/testing/sync_harness.hpp"
#include "tests/e2e/sync_fixture.hpp"

namespace vell {
namespace {

using testing::HarnessAccount;
using testing::HarnessDevice;
using testing::SyncHarness;
using testing::SyncServer;
using testing::SyncServerOptions;

using SyncE2e = e2e::SyncFixture;

TEST_F(SyncE2e, TwoDevicesSyncAndShowTheServerGoneAndBack) {
  SyncServer server(SyncServerOptions{root_ / "server", 0, true, "test"});
  SyncHarness harness(server);
  HarnessAccount account = harness.create_account();
  HarnessDevice tablet = harness.add_device(account.device, "Tableta");
  // Each device holds the personal space's key: the first made it, the second fetched it.
  SyncHarness::write_data_folder(account.device, data_dir_, {account.personal.current()});
  SyncHarness::write_data_folder(tablet, root_ / "data-tablet", {account.personal.current()});

  LAUNCH_OWN();
  e2e::DrivenApp& tablet_app = launch_peer("tablet").app;
  if (HasFatalFailure()) return;

  // Each device's first pass runs as its engine starts.
  EXPECT_EQ(wait_pill(app_, "ok"), R"("ok")");
  EXPECT_EQ(wait_pill(tablet_app, "ok"), R"("ok")");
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
  ASSERT_TRUE(tablet_app.click("[data-testid=\"sync\"]"));
  EXPECT_EQ(wait_pill(tablet_app, "off"), R"("off")");
  std::string png = tablet_app.screenshot();
  ASSERT_FALSE(png.empty());
  EXPECT_TRUE(e2e::save_artifact("sync-offline.png", png));

  server.start();
  const size_t before = passes_of(tablet);
  ASSERT_TRUE(tablet_app.click("[data-testid=\"sync\"]"));
  EXPECT_EQ(wait_pill(tablet_app, "ok"), R"("ok")");
  EXPECT_GT(passes_of(tablet), before) << "the pass after the restart reached the server";
  // The laptop's live socket saw the server go, and its pass then said offline: its next pass,
  // asked for here, finds the server back.
  ASSERT_TRUE(app_.click("[data-testid=\"sync\"]"));
  EXPECT_EQ(wait_pill(app_, "ok"), R"("ok")") << "the laptop did not find the server back";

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
  EXPECT_EQ(sync_until(tablet_app, has_row(page)), "true") << "the page did not reach the tablet";
  const std::string row = row_css(page);
  ASSERT_TRUE(tablet_app.click(row));
  // A page at the top of the space opens as a notebook there: its paragraph is the description.
  const std::string shown =
      "window.vellApp.app.route.id === '" + page +
      "' && !!document.querySelector('[data-testid=\"screen\"]')"
      "?.textContent.includes('leche y pan') && document.querySelector('.ptitle')"
      "?.textContent.includes('Lista de la compra')";
  EXPECT_EQ(sync_until(tablet_app, shown), "true")
      << "the tablet's store holds it: " << stored_page(tablet_app, page, "leche y pan");
  png = tablet_app.screenshot();
  EXPECT_TRUE(e2e::save_artifact("sync-tablet-shows-laptop-page.png", png));

  // Deleted on the laptop (its row focused by the pointer, then Delete), it leaves the tablet.
  ASSERT_TRUE(app_.click(row));
  ASSERT_EQ(app_.wait_for("document.activeElement?.matches?.('" + row + "') || null",
                          std::chrono::seconds(10)),
            "true");
  ASSERT_TRUE(app_.press({e2e::keys::kDelete}));
  ASSERT_EQ(app_.wait_for("!(" + has_row(page) + ") || null", std::chrono::seconds(10)), "true");
  EXPECT_EQ(laptop_sent(), "0");
  EXPECT_EQ(sync_until(tablet_app, "!(" + has_row(page) + ")"), "true")
      << "the page deleted on the laptop stays on the tablet";
  // In the tablet's trash, as on the laptop, not erased.
  EXPECT_EQ(stored_page(tablet_app, page, R"("trashedAt":[^n])"), "true");
  png = tablet_app.screenshot();
  EXPECT_TRUE(e2e::save_artifact("sync-tablet-after-delete.png", png));
}

}  // namespace
}  // namespace vell
