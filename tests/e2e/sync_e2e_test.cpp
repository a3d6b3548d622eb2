// Two real `vellnote` processes, two devices of one account, each on its own data folder as
// account creation and enrolment leave them and on its own session bus, syncing through the
// in-test sync server hosted here on 127.0.0.1. The title bar's sync button shows what the
// user is told: synced, then offline while the server is down, then synced again.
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
}

}  // namespace
}  // namespace vell
