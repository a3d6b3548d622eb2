// Two real `vellnote` processes, two devices of one account, each on its own data folder as
// account creation and enrolment leave them and on its own session bus, syncing through the
// in-test sync server hosted here on 127.0.0.1. The title bar's sync button shows what the
// user is told: synced, then offline while the server is down, then synced again.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), dbus-daemon, WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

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
  EXPECT_EQ(wait_pill(app_, "ok"), R"("ok")") << "the laptop was not asked to sync";
}

}  // namespace
}  // namespace vell
