// The real executable in its real window, driven over W3C WebDriver by WebKitWebDriver: the
// page calls commands through the ipc bridge and receives events (a page it creates comes back
// as a `ws` event), and a second launch is handed to the running instance before it touches
// any storage.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON). VELL_E2E_APP names
// another executable to drive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "tests/e2e/driver.hpp"

namespace vell {
namespace {

using e2e::app_path;
using e2e::parse;
using e2e::spawn;
using e2e::wait_exit;

class E2eWebDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = e2e::missing_environment(); !why.empty()) GTEST_SKIP() << why;
    data_dir_ = std::filesystem::temp_directory_path() / ("vell-e2e-" + std::to_string(getpid()));
    std::filesystem::remove_all(data_dir_);
    std::filesystem::create_directories(data_dir_);
    app_.on_failure([](const std::string& what) { ADD_FAILURE() << "WebDriver: " << what; });
    ASSERT_EQ(app_.start(data_dir_), "");
    ASSERT_EQ(app_.open(), "");
  }

  void TearDown() override {
    app_.stop();
    if (!data_dir_.empty()) {
      std::filesystem::remove_all(data_dir_);
      std::filesystem::remove_all(app_.run_dir());
    }
  }

  // Runs an async script; its callback's argument.
  JsonValue execute_async(std::string_view script, JsonArray args = {}) {
    return app_.execute_async(script, std::move(args));
  }

  // Waits for the page to have mounted itself into its root element.
  void wait_for_page() {
    JsonValue got = execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const look = () => {
        const root = document.getElementById('app');
        if (window.vell && root && root.childElementCount > 0) done(document.title);
        else setTimeout(look, 20);
      };
      look();
    )JS");
    ASSERT_TRUE(got.is_string()) << json_to_vec(got);
  }

  std::filesystem::path data_dir_;
  e2e::DrivenApp app_;
};

TEST_F(E2eWebDriver, PageCallsACommandThroughIpcAndReceivesAnEvent) {
  wait_for_page();
  JsonValue got = execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const event = new Promise((resolve) => window.vell.listen('e2e', (payload) => resolve(payload)));
    window.vell.invoke('plugin:event|emit', { event: 'e2e', payload: { n: 1, text: 'é"' } })
      .then(async (answer) => done(JSON.stringify({ answer, event: await event })))
      .catch((error) => done('rejected: ' + JSON.stringify(error)));
  )JS");
  EXPECT_EQ(got.str_or(""), R"({"answer":null,"event":{"n":1,"text":"é\""}})");

  std::string element_id = app_.find("#app");
  ASSERT_FALSE(element_id.empty());
  // The page from the asset table has mounted itself there.
  e2e::WebDriver::Reply mounted =
      app_.call("GET", "/element/" + element_id + "/property/childElementCount");
  ASSERT_EQ(mounted.status, 200u);
  EXPECT_NE(json_to_vec(*mounted.body.get("value")), "0");

  // A built-in the window is not granted is refused before it runs.
  JsonValue refused = execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vell.invoke('plugin:opener|open_url', { url: 'https://example.org' })
      .then(() => done('answered'), (error) => done(String(error)));
  )JS");
  EXPECT_EQ(refused.str_or(""), "not allowed");
}

// The id of the first account of app.json in the data folder.
std::string first_account(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "app.json");
  std::stringstream text;
  text << in.rdbuf();
  auto file = json_from_slice(text.str());
  if (!file) return {};
  const JsonValue* accounts = file->get("accounts");
  if (accounts == nullptr || accounts->as_array() == nullptr || accounts->as_array()->empty()) {
    return {};
  }
  const JsonValue* id = (*accounts->as_array())[0].get("id");
  return id != nullptr ? std::string(id->str_or("")) : std::string();
}

TEST_F(E2eWebDriver, APageCreatedThroughIpcComesBackAsAWsEvent) {
  wait_for_page();
  const std::string account = first_account(data_dir_);
  ASSERT_FALSE(account.empty()) << "start-up made no account";
  JsonValue got = execute_async(R"JS(
    const account = arguments[0];
    const done = arguments[arguments.length - 1];
    (async () => {
      const spaces = await window.vell.invoke('spaces', { account });
      const space = spaces.find((s) => s.kind === 'personal') || spaces[0];
      // The event may come before the answer: keep every one, then look for the page.
      const seen = [];
      let wake = () => {};
      window.vell.listen('ws', (payload) => { seen.push(payload); wake(); });
      const created = await window.vell.invoke('create_page',
          { account, parent: { t: 'space', id: space.id }, title: 'e2e' });
      const mine = () => seen.find((p) => p.account === account && p.pages.includes(created));
      while (!mine()) await new Promise((resolve) => { wake = resolve; });
      const ws = mine();
      done(JSON.stringify({ created: typeof created, pages: ws.pages.length, tree: ws.tree,
                            same: ws.pages[0] === created }));
    })().catch((error) => done('rejected: ' + JSON.stringify(error)));
  )JS",
                                JsonArray{JsonValue(account)});
  EXPECT_EQ(got.str_or(""), R"({"created":"string","pages":1,"tree":true,"same":true})");
}

TEST_F(E2eWebDriver, SecondLaunchIsHandedOverWithoutTouchingStorage) {
  wait_for_page();
  execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.seen = [];
    window.vell.listen('external', (payload) => window.seen.push(payload));
    done(true);
  )JS");
  // Another data folder: whatever the second launch wrote would show there.
  const auto other = data_dir_ / "second";
  std::filesystem::create_directories(other);
  pid_t second = spawn({app_path(), "--new-page"},
                       {"VELLNOTE_DATA_DIR=" + other.string(), "XDG_ACTIVATION_TOKEN=e2e-token"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(other / "app.json"));
  EXPECT_FALSE(std::filesystem::exists(other / "accounts"));

  JsonValue got = execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const look = () => window.seen.length > 0 ? done(JSON.stringify(window.seen)) : setTimeout(look, 20);
    look();
  )JS");
  EXPECT_EQ(got.str_or(""), R"([{"action":"newPage"}])");
}

TEST_F(E2eWebDriver, TheAppQuitsWhenItsSessionEnds) {
  // Nothing but the end of the session: no signal, no close of the window.
  const std::vector<std::pair<const char*, void (e2e::DrivenApp::*)()>> ends = {
      {"the session deleted", &e2e::DrivenApp::end_session},
      {"the driver gone", &e2e::DrivenApp::kill_driver},
  };
  for (const auto& [how, end] : ends) {
    SCOPED_TRACE(how);
    if (!app_.has_session()) {
      app_.stop();  // the driver of the row before
      ASSERT_EQ(app_.start(data_dir_), "");
      ASSERT_EQ(app_.open(), "");
    }
    wait_for_page();
    (app_.*end)();
    std::optional<int> status = app_.app_status(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the app outlived its session";
    EXPECT_EQ(*status, 0);
  }
}

// A driver that answers once on a connection and then never again: the next request on that
// kept connection fails by its own limit, with a text naming it, instead of waiting.
TEST(WebDriverClient, ARequestWithoutAnAnswerFailsByItsLimitAndSaysWhich) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread silent([server] {
    int conn = accept(server, nullptr, nullptr);
    if (conn < 0) return;
    char buffer[4096];
    // The first request gets its answer and the connection stays open; the second none.
    if (read(conn, buffer, sizeof buffer) > 0) {
      const std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
          R"({"value":"a"})";
      (void)write(conn, answer.data(), answer.size());
    }
    while (read(conn, buffer, sizeof buffer) > 0) {
    }
    close(conn);
  });

  {
    e2e::WebDriver web(ntohs(addr.sin_port));
    std::vector<std::string> reported;
    web.on_failure([&](const std::string& what) { reported.push_back(what); });
    e2e::WebDriver::Reply first = web.request("GET", "/status", nullptr, std::chrono::seconds(5));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.value().str_or(""), "a");
    EXPECT_TRUE(first.failure.empty()) << first.failure;
    e2e::WebDriver::Reply second =
        web.request("GET", "/session/s/screenshot", nullptr, std::chrono::seconds(1));
    EXPECT_EQ(second.status, 0u);
    EXPECT_EQ(second.failure, "GET /session/s/screenshot: no answer within 1 s");
    EXPECT_EQ(reported, std::vector<std::string>{second.failure});
  }  // the client's connections close here, which ends the silent server's reads

  shutdown(server, SHUT_RDWR);
  close(server);
  silent.join();
}

}  // namespace
}  // namespace vell
