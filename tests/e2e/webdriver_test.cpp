// The real executable in its real window, driven over W3C WebDriver by WebKitWebDriver: the
// page calls commands through the ipc bridge and receives events (a page it creates comes back
// as a `ws` event), and a second launch is handed to the running instance before it touches
// any storage.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON). VELL_E2E_APP names
// another executable to drive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crdt/json.hpp"

extern char** environ;

namespace vell {
namespace {

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

std::string app_path() {
  if (const char* app = std::getenv("VELL_E2E_APP"); app != nullptr && *app != '\0') return app;
  return VELL_E2E_APP;
}

bool app_has_automation() {
  if (std::getenv("VELL_E2E_APP") != nullptr) return true;
  return VELL_E2E_AUTOMATION != 0;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      replaced |= entry.starts_with(extra.substr(0, extra.find('=') + 1));
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  return pid;
}

// Waits for a child with a deadline; its exit status, or -1 when it still runs.
int wait_exit(pid_t pid, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Plain W3C WebDriver over HTTP.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    session_ = soup_session_new();
    soup_session_set_timeout(session_, 120);
  }
  ~WebDriver() { g_object_unref(session_); }

  struct Reply {
    unsigned status = 0;
    JsonValue body;
  };

  Reply request(const char* method, const std::string& path, const JsonValue* body = nullptr) {
    SoupMessage* message = soup_message_new(method, (base_ + path).c_str());
    if (body != nullptr) {
      std::string text = json_to_vec(*body);
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(message, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    Reply reply;
    GBytes* answer = soup_session_send_and_read(session_, message, nullptr, nullptr);
    reply.status = soup_message_get_status(message);
    if (answer != nullptr) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
      if (auto parsed = json_from_slice(std::string_view(data, size))) reply.body = *parsed;
      g_bytes_unref(answer);
    }
    g_object_unref(message);
    return reply;
  }

  bool ready() {
    Reply reply = request("GET", "/status");
    return reply.status == 200;
  }

 private:
  std::string base_;
  SoupSession* session_ = nullptr;
};

JsonValue parse(std::string_view text) { return *json_from_slice(text); }

class E2eWebDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no DISPLAY";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
    if (access(kDriver, X_OK) != 0) GTEST_SKIP() << "no WebKitWebDriver";
    if (!app_has_automation()) GTEST_SKIP() << "the executable has no automation hook";
    data_dir_ = std::filesystem::temp_directory_path() / ("vell-e2e-" + std::to_string(getpid()));
    std::filesystem::remove_all(data_dir_);
    std::filesystem::create_directories(data_dir_);
    port_ = free_port();
    driver_ = spawn({kDriver, "--port=" + std::to_string(port_)},
                    {"VELLNOTE_DATA_DIR=" + data_dir_.string(), "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                     "VELL_NO_TRAY=1"});
    ASSERT_GT(driver_, 0);
    web_ = std::make_unique<WebDriver>(port_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!web_->ready()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "WebKitWebDriver did not answer";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    JsonObject options;
    options.insert("binary", JsonValue(app_path()));
    options.insert("args", JsonValue(JsonArray{JsonValue("--automation")}));
    JsonObject always;
    always.insert("webkitgtk:browserOptions", JsonValue(std::move(options)));
    JsonObject capabilities;
    capabilities.insert("alwaysMatch", JsonValue(std::move(always)));
    JsonObject body;
    body.insert("capabilities", JsonValue(std::move(capabilities)));
    JsonValue request(std::move(body));
    WebDriver::Reply created = web_->request("POST", "/session", &request);
    ASSERT_EQ(created.status, 200u) << json_to_vec(created.body);
    const JsonValue* id =
        created.body.get("value") ? created.body.get("value")->get("sessionId") : nullptr;
    ASSERT_NE(id, nullptr);
    session_ = "/session/" + std::string(id->str_or(""));
  }

  void TearDown() override {
    if (!session_.empty()) web_->request("DELETE", session_);
    web_.reset();
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      if (wait_exit(driver_, std::chrono::seconds(10)) < 0) {
        kill(driver_, SIGKILL);
        waitpid(driver_, nullptr, 0);
      }
    }
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_);
  }

  // Runs an async script; its callback's argument.
  JsonValue execute_async(std::string_view script, JsonArray args = {}) {
    JsonObject body;
    body.insert("script", JsonValue(script));
    body.insert("args", JsonValue(std::move(args)));
    JsonValue request(std::move(body));
    WebDriver::Reply reply = web_->request("POST", session_ + "/execute/async", &request);
    EXPECT_EQ(reply.status, 200u) << json_to_vec(reply.body);
    const JsonValue* value = reply.body.get("value");
    return value != nullptr ? *value : JsonValue();
  }

  // Waits for the page to have mounted itself into its root element.
  void wait_for_page() {
    JsonValue timeouts = parse(R"({"script":60000})");
    web_->request("POST", session_ + "/timeouts", &timeouts);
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
  int port_ = 0;
  pid_t driver_ = -1;
  std::unique_ptr<WebDriver> web_;
  std::string session_;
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

  JsonValue find = parse(R"({"using":"css selector","value":"#app"})");
  WebDriver::Reply element = web_->request("POST", session_ + "/element", &find);
  ASSERT_EQ(element.status, 200u);
  const JsonValue* ref = element.body.get("value");
  ASSERT_NE(ref, nullptr);
  ASSERT_TRUE(ref->as_object() != nullptr && !ref->as_object()->empty());
  std::string element_id(ref->as_object()->entry(0).second.str_or(""));
  // The page from the asset table has mounted itself there.
  WebDriver::Reply mounted =
      web_->request("GET", session_ + "/element/" + element_id + "/property/childElementCount");
  ASSERT_EQ(mounted.status, 200u);
  EXPECT_NE(json_to_vec(*mounted.body.get("value")), "0");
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
      let created = null;
      const event = new Promise((resolve) => {
        window.vell.listen('ws', (payload) => {
          if (payload.account === account && payload.pages.includes(created)) resolve(payload);
        });
      });
      created = await window.vell.invoke('create_page',
          { account, parent: { t: 'space', id: space.id }, title: 'e2e' });
      const ws = await event;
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

}  // namespace
}  // namespace vell
