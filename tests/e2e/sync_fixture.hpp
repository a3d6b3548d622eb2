// The fixture of the whole-program sync tests: more than one real `vellnote` process, each with
// its own data folder and its own session bus, beside the in-test sync server hosted here on
// 127.0.0.1. The first app is the frame fixture's own (`app_` on `data_dir_`); the others are
// peers launched by name.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), dbus-daemon, WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#pragma once

#include <csignal>
#include <list>

#include "engine/testing/sync_server/sync_server.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell::e2e {

// A session bus of one app's own: two launches on one bus would meet as one instance.
class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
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
    pid_ = spawn(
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

// Another app of the test: its bus first, so it outlives the app on it.
struct Peer {
  std::string name;
  std::filesystem::path dir;
  PrivateBus bus;
  DrivenApp app;
  bool started = false;
};

class SyncFixture : public FrameFixture {
 protected:
  void TearDown() override {
    for (Peer& p : peers_) p.app.stop();
    FrameFixture::TearDown();
  }

  // The environment of an app on `bus`: the keyring off, as the sync harness leaves folders.
  static std::vector<std::string> app_env(const PrivateBus& bus) {
    return {"VELLNOTE_KEYRING=off", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
  }

  // Starts the fixture's own app on its own bus, through its window (use through LAUNCH_OWN,
  // which ends the test when it was skipped or failed there).
  void launch_own() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_EQ(own_bus_.start(root_ / "bus-own"), "");
    launch({}, app_env(own_bus_));
    if (IsSkipped() || HasFatalFailure()) return;
    wait_window();
  }

  // Starts a peer on the data folder `root_/data-<name>` (filled beforehand by the test, or
  // empty for a new install) and its own bus, through its window.
  Peer& launch_peer(const std::string& name) {
    Peer& p = peers_.emplace_back();
    p.name = name;
    p.dir = root_ / ("data-" + name);
    std::filesystem::create_directories(p.dir);
    if (std::string why = p.bus.start(root_ / ("bus-" + name)); !why.empty()) {
      ADD_FAILURE() << why;
      return p;
    }
    launch_app(p.app, p.dir, p.started, {}, app_env(p.bus));
    if (IsSkipped() || HasFatalFailure()) return p;
    wait_window_of(p.app);
    return p;
  }

  // The pill of the title bar's sync button, once it is `want`; the last one seen.
  static std::string wait_pill(DrivenApp& app, std::string_view want) {
    return app.wait_for(
        "(() => { const b = document.querySelector('[data-testid=\"sync\"]');"
        " return b && b.dataset.pill === '" +
            std::string(want) + "' ? b.dataset.pill : null; })()",
        std::chrono::seconds(60));
  }

  // Runs a command through the shell's bridge as the page does; its answer, or {"rejected": …}
  // with what the promise rejected with.
  static JsonValue invoke(DrivenApp& app, std::string_view name, const std::string& args) {
    return app.execute_async(R"JS(
      const [n, a, done] = arguments;
      window.vell.invoke(n, a).then((v) => done(v === undefined ? null : v),
                                    (e) => done({ rejected: e === undefined ? null : e }));
    )JS",
                             JsonArray{JsonValue(name), parse(args)});
  }

  // The page's active account id.
  static std::string active_account(DrivenApp& app) {
    return std::string(app.execute("return window.vellApp.app.acct;").str_or(""));
  }

  // Reads the accounts again, as the page does after a sign-in; true when they came.
  static bool reload_accounts(DrivenApp& app) {
    JsonValue done = app.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.vellApp.loadAccounts().then(() => done(true), (e) => done(String(e)));
    )JS");
    return json_to_vec(done) == "true";
  }

  // Presses the app's sync button with the pointer until the page script `shown` holds (a
  // press during a running pass only wakes it again); the last answer.
  static std::string sync_until(DrivenApp& app, const std::string& shown) {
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
  static std::string stored_page(DrivenApp& app, const std::string& id,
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

  PrivateBus own_bus_;
  std::list<Peer> peers_;
};

// Launches the fixture's own app; ends the test when it was skipped or failed there.
#define LAUNCH_OWN()                              \
  do {                                            \
    launch_own();                                 \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

}  // namespace vell::e2e
