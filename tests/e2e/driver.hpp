// A W3C WebDriver client for the real executable: starts WebKitWebDriver on a loopback port,
// opens sessions that launch the app with --automation, and speaks plain WebDriver over HTTP
// (scripts, elements, W3C actions, screenshots). Holds no test framework: the tests and the
// benchmarks wrap it with their own checks.
//
// The app is launched through a small wrapper script so that its exit status and its standard
// error are known even though WebKitWebDriver is the one that starts it.
//
// Needs a display, a session bus, WebKitWebDriver and an executable built with the automation
// hook (-DVELL_AUTOMATION=ON). VELL_E2E_APP names another executable to drive.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crdt/json.hpp"

extern char** environ;

namespace vell::e2e {

inline constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The W3C name of an element reference in JSON.
inline constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Key values of the W3C actions (the private-use code points of the WebDriver key table).
namespace keys {
inline constexpr std::string_view kShift = "\xee\x80\x88";       // U+E008
inline constexpr std::string_view kControl = "\xee\x80\x89";     // U+E009
inline constexpr std::string_view kAlt = "\xee\x80\x8a";         // U+E00A
inline constexpr std::string_view kArrowLeft = "\xee\x80\x92";   // U+E012
inline constexpr std::string_view kArrowRight = "\xee\x80\x94";  // U+E014
inline constexpr std::string_view kArrowDown = "\xee\x80\x95";   // U+E015
inline constexpr std::string_view kBackspace = "\xee\x80\x83";   // U+E003
inline constexpr std::string_view kTab = "\xee\x80\x84";         // U+E004
inline constexpr std::string_view kEnter = "\xee\x80\x87";       // U+E007
inline constexpr std::string_view kEscape = "\xee\x80\x8c";      // U+E00C
inline constexpr std::string_view kDelete = "\xee\x80\x97";      // U+E017
}  // namespace keys

#ifndef VELL_E2E_APP
#define VELL_E2E_APP ""
#endif
#ifndef VELL_E2E_AUTOMATION
#define VELL_E2E_AUTOMATION 0
#endif

inline std::string app_path() {
  if (const char* app = std::getenv("VELL_E2E_APP"); app != nullptr && *app != '\0') return app;
  return VELL_E2E_APP;
}

inline bool app_has_automation() {
  if (std::getenv("VELL_E2E_APP") != nullptr) return true;
  return VELL_E2E_AUTOMATION != 0;
}

// Why the whole-program tests cannot run here, or empty.
inline std::string missing_environment() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "no DISPLAY";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return "no session bus";
  if (access(kDriver, X_OK) != 0) return "no WebKitWebDriver";
  if (!app_has_automation()) return "the executable has no automation hook";
  return {};
}

inline int free_port() {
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

// Starts a program with the process environment, `extra_env` entries ("NAME=value") replacing
// theirs; an entry of a bare "NAME" removes that variable.
inline pid_t spawn(const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      const size_t eq = extra.find('=');
      replaced |= entry.starts_with((eq == std::string::npos ? extra : extra.substr(0, eq)) + "=");
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const std::string& e : extra_env) {
    if (e.find('=') != std::string::npos) env_text.push_back(e);
  }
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

// An X server of one test app's own.
class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the server; empty, or why it did not start.
  std::string start() {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe for Xvfb";
    pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                  "1280x1024x24", "-nolisten", "tcp", "-ac"},
                 {});
    close(fds[1]);
    std::string number;
    if (pid_ > 0) {
      // The server writes its display number and a line break once it accepts clients.
      pollfd wait{fds[0], POLLIN, 0};
      char c = 0;
      while (poll(&wait, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    }
    close(fds[0]);
    if (number.empty()) return "Xvfb gave no display";
    name_ = ":" + number;
    return {};
  }

  // The DISPLAY value, ":N".
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Waits for a child with a deadline; its exit status, or -1 when it still runs.
inline int wait_exit(pid_t pid, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline JsonValue parse(std::string_view text) {
  auto parsed = json_from_slice(text);
  return parsed ? *parsed : JsonValue();
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How long a WebDriver request may go unanswered before it fails: a script runs up to the
// session's script timeout (two minutes, set by DrivenApp::open) and a command more than that.
inline constexpr std::chrono::seconds kRequestLimit{150};

// Plain W3C WebDriver over HTTP. Every request has its own time limit: libsoup's session timeout
// only reaches a connection when it is made, not one it keeps, so a request is cancelled by its
// own watchdog instead and then fails with a text that names it.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    session_ = soup_session_new();
  }
  ~WebDriver() { g_object_unref(session_); }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  struct Reply {
    unsigned status = 0;
    JsonValue body;
    // Why no answer came ("GET /status: no answer within 150 s"), or empty.
    std::string failure;
    // The answer's `value`, or null.
    JsonValue value() const {
      const JsonValue* v = body.get("value");
      return v != nullptr ? *v : JsonValue();
    }
  };

  // Called with the failure text of every request that got no answer in time or could not be
  // sent (a test fails with it); by default the text goes to standard error.
  void on_failure(std::function<void(const std::string&)> report) { report_ = std::move(report); }

  Reply request(const char* method, const std::string& path, const JsonValue* body = nullptr,
                std::chrono::seconds limit = kRequestLimit) {
    SoupMessage* message = soup_message_new(method, (base_ + path).c_str());
    if (body != nullptr) {
      std::string text = json_to_vec(*body);
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      soup_message_set_request_body_from_bytes(message, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    Reply reply;
    GCancellable* cancel = g_cancellable_new();
    bool expired = false;
    GError* error = nullptr;
    GBytes* answer = nullptr;
    {
      std::mutex lock;
      std::condition_variable finished;
      bool done = false;
      std::thread watchdog([&] {
        std::unique_lock held(lock);
        if (!finished.wait_for(held, limit, [&] { return done; })) {
          expired = true;
          g_cancellable_cancel(cancel);
        }
      });
      answer = soup_session_send_and_read(session_, message, cancel, &error);
      {
        std::lock_guard held(lock);
        done = true;
      }
      finished.notify_one();
      watchdog.join();
    }
    reply.status = soup_message_get_status(message);
    if (answer != nullptr) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
      if (auto parsed = json_from_slice(std::string_view(data, size))) reply.body = *parsed;
      g_bytes_unref(answer);
    } else {
      reply.status = 0;
      reply.failure = std::string(method) + " " + path + ": " +
                      (expired ? "no answer within " + std::to_string(limit.count()) + " s"
                               : std::string(error != nullptr ? error->message : "no answer"));
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(cancel);
    g_object_unref(message);
    if (!reply.failure.empty()) report(reply.failure);
    return reply;
  }

  // Whether the driver answers yet; a driver still starting is no failure.
  bool ready() {
    auto report = std::exchange(report_, [](const std::string&) {});
    const bool up = request("GET", "/status", nullptr, std::chrono::seconds(10)).status == 200;
    report_ = std::move(report);
    return up;
  }

 private:
  void report(const std::string& failure) {
    if (report_) {
      report_(failure);
    } else {
      std::cerr << "WebDriver: " << failure << "\n";
    }
  }

  std::string base_;
  SoupSession* session_ = nullptr;
  std::function<void(const std::string&)> report_;
};

// One WebKitWebDriver and the app sessions it opens, one at a time, on one data folder.
class DrivenApp {
 public:
  // Starts WebKitWebDriver with the data folder and the extra environment the app will see;
  // an error text, or empty.
  std::string start(const std::filesystem::path& data_dir, std::vector<std::string> env = {}) {
    data_dir_ = data_dir;
    run_dir_ = data_dir.parent_path() / (data_dir.filename().string() + "-run");
    std::filesystem::create_directories(run_dir_);
    wrapper_ = run_dir_ / "app.sh";
    {
      // The app runs under a subshell of its own, which records its status even when
      // WebKitWebDriver kills the wrapper itself; a signal to the wrapper goes on to the app.
      std::ofstream script(wrapper_);
      script << "#!/bin/sh\n"
                "R=\"$VELL_E2E_RUN_DIR\"\n"
                "(\n"
                "  \"$VELL_E2E_REAL_APP\" \"$@\" 2>>\"$R/app.stderr\" &\n"
                "  echo $! > \"$R/app.pid\"\n"
                "  wait $!\n"
                "  echo $? > \"$R/app.status.tmp\"\n"
                "  mv \"$R/app.status.tmp\" \"$R/app.status\"\n"
                ") &\n"
                "sub=$!\n"
                "trap 'kill -TERM $(cat \"$R/app.pid\") 2>/dev/null' TERM INT HUP\n"
                "while kill -0 $sub 2>/dev/null; do wait $sub; done\n";
    }
    chmod(wrapper_.c_str(), 0755);
    port_ = free_port();
    env.push_back("VELLNOTE_DATA_DIR=" + data_dir_.string());
    // WebKit keeps the page's local storage (the per-device view choices) under the user's
    // data folder: each test app has its own, as each has its own data folder, so apps running
    // side by side never share one storage file.
    std::filesystem::create_directories(run_dir_ / "xdg-data");
    std::filesystem::create_directories(run_dir_ / "xdg-cache");
    env.push_back("XDG_DATA_HOME=" + (run_dir_ / "xdg-data").string());
    env.push_back("XDG_CACHE_HOME=" + (run_dir_ / "xdg-cache").string());
    // The renderer the app has on a machine without a GPU (and on NVIDIA, where it asks for it
    // itself): composited, its frames in shared memory. WEBKIT_DISABLE_DMABUF_RENDERER, which
    // the test command sets for the other window tests, turns accelerated compositing off, and
    // in that mode WebKitWebDriver's screenshot, which waits for the view's next presentation
    // update, did not answer (while the page went on painting).
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER");
    env.push_back("WEBKIT_DMABUF_RENDERER_FORCE_SHM=1");
    env.push_back("VELL_NO_TRAY=1");
    env.push_back("VELL_E2E_REAL_APP=" + app_path());
    env.push_back("VELL_E2E_RUN_DIR=" + run_dir_.string());
    // Each app on an X server of its own: a window that appears or takes the input focus on a
    // shared display takes it from the windows of tests running beside it, and a window that
    // loses the focus closes its open menu.
    display_ = std::make_unique<PrivateDisplay>();
    if (std::string why = display_->start(); !why.empty()) return why;
    env.push_back("DISPLAY=" + display_->name());
    driver_ = spawn({kDriver, "--port=" + std::to_string(port_)}, env);
    if (driver_ <= 0) return "WebKitWebDriver did not start";
    web_ = std::make_unique<WebDriver>(port_);
    if (report_) web_->on_failure(report_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!web_->ready()) {
      if (std::chrono::steady_clock::now() > until) return "WebKitWebDriver did not answer";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // Opens a session, which launches the app with --automation and `args`; an error text, or
  // empty.
  std::string open(const std::vector<std::string>& args = {}) {
    std::filesystem::remove(run_dir_ / "app.status");
    std::filesystem::remove(run_dir_ / "app.pid");
    // Built in place: GCC 12 warns, wrongly, that a moved temporary's variant may be unset.
    JsonArray argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(std::string("--automation"));
    for (const std::string& a : args) argv.emplace_back(a);
    JsonObject options;
    options.insert("binary", JsonValue(wrapper_.string()));
    options.insert("args", JsonValue(std::move(argv)));
    JsonObject always;
    always.insert("webkitgtk:browserOptions", JsonValue(std::move(options)));
    JsonObject capabilities;
    capabilities.insert("alwaysMatch", JsonValue(std::move(always)));
    JsonObject body;
    body.insert("capabilities", JsonValue(std::move(capabilities)));
    JsonValue request(std::move(body));
    WebDriver::Reply created = web_->request("POST", "/session", &request);
    if (created.status != 200) return "no session: " + json_to_vec(created.body);
    const JsonValue value = created.value();
    const JsonValue* id = value.get("sessionId");
    if (id == nullptr) return "no session id: " + json_to_vec(created.body);
    session_ = "/session/" + std::string(id->str_or(""));
    JsonValue timeouts = parse(R"({"script":120000,"implicit":0})");
    web_->request("POST", session_ + "/timeouts", &timeouts);
    return {};
  }

  // The app's exit status once it has exited within `deadline`, else none.
  std::optional<int> app_status(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    do {
      std::string text = read_text(run_dir_ / "app.status");
      if (!text.empty()) return std::atoi(text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Sends `signal` to the app itself (not to the driver's wrapper); false when it is not known.
  bool signal_app(int signal) {
    pid_t pid = std::atoi(read_text(run_dir_ / "app.pid").c_str());
    return pid > 0 && kill(pid, signal) == 0;
  }

  // Deletes the session, which makes the app quit the orderly way; does not wait for it.
  void end_session() {
    if (!session_.empty()) web_->request("DELETE", session_);
    session_.clear();
  }

  // WebKitWebDriver dies as a crashed driver would (its connection to the app drops, its
  // session is never deleted); the app, whose wrapper it leaves behind, then quits by itself.
  void kill_driver() {
    session_.clear();
    web_.reset();
    if (driver_ > 0) {
      kill(driver_, SIGKILL);
      waitpid(driver_, nullptr, 0);
      driver_ = -1;
    }
  }

  // Ends the session and waits for the app to be gone (ending it when it stays); its status.
  std::optional<int> close() {
    end_session();
    // The app quits by itself once its session is gone; one that hangs in its exit is ended
    // as the desktop would, with SIGTERM, then killed.
    std::optional<int> status = app_status(std::chrono::seconds(30));
    if (!status) {
      pid_t pid = std::atoi(read_text(run_dir_ / "app.pid").c_str());
      if (pid > 0) kill(pid, SIGTERM);
      status = app_status(std::chrono::seconds(10));
      if (!status && pid > 0) kill(pid, SIGKILL);
      app_status(std::chrono::seconds(5));
    }
    return status;
  }

  void stop() {
    if (!session_.empty()) close();
    web_.reset();
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      if (wait_exit(driver_, std::chrono::seconds(10)) < 0) {
        kill(driver_, SIGKILL);
        waitpid(driver_, nullptr, 0);
      }
      driver_ = -1;
    }
    display_.reset();
  }

  ~DrivenApp() { stop(); }

  // The DISPLAY the app runs on.
  std::string display() const { return display_ ? display_->name() : std::string(); }

  // The app's standard error so far.
  std::string app_stderr() const { return read_text(run_dir_ / "app.stderr"); }
  const std::filesystem::path& run_dir() const { return run_dir_; }
  bool has_session() const { return !session_.empty(); }

  WebDriver::Reply call(const char* method, const std::string& path,
                        const JsonValue* body = nullptr,
                        std::chrono::seconds limit = kRequestLimit) {
    return web_->request(method, session_ + path, body, limit);
  }

  // Where the failure text of a request that got no answer in time goes (see WebDriver).
  void on_failure(std::function<void(const std::string&)> report) {
    report_ = std::move(report);
    if (web_) web_->on_failure(report_);
  }

  // Runs a script (sync, or async with its callback as the last argument); its value, or the
  // error record that WebDriver answered with under "error".
  JsonValue execute(std::string_view script, JsonArray args = {}, bool async = false) {
    JsonObject body;
    body.insert("script", JsonValue(script));
    body.insert("args", JsonValue(std::move(args)));
    JsonValue request(std::move(body));
    WebDriver::Reply reply = call("POST", async ? "/execute/async" : "/execute/sync", &request);
    if (reply.status != 200) {
      JsonObject error;
      error.insert("error", JsonValue(json_to_vec(reply.body)));
      return JsonValue(std::move(error));
    }
    return reply.value();
  }
  JsonValue execute_async(std::string_view script, JsonArray args = {}) {
    return execute(script, std::move(args), true);
  }

  // Polls a script expression in the page until it is truthy; its last value as JSON text.
  std::string wait_for(std::string_view expression,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::string script =
        "const done = arguments[arguments.length - 1];"
        "const until = Date.now() + " +
        std::to_string(deadline.count()) +
        ";"
        "const look = () => { let v; try { v = (" +
        std::string(expression) +
        "); } catch (e) { v = null; }"
        "  if (v || Date.now() > until) done(v === undefined ? null : v);"
        "  else setTimeout(look, 20); };"
        "look();";
    return json_to_vec(execute_async(script));
  }

  // The first element matching a CSS selector, or empty.
  std::string find(std::string_view css) {
    JsonObject body;
    body.insert("using", JsonValue("css selector"));
    body.insert("value", JsonValue(css));
    JsonValue request(std::move(body));
    WebDriver::Reply reply = call("POST", "/element", &request);
    if (reply.status != 200) return {};
    const JsonValue value = reply.value();
    const JsonValue* ref = value.get(kElementKey);
    return ref != nullptr ? std::string(ref->str_or("")) : std::string();
  }

  // Real pointer clicks (`clicks` in a row: 2 is a double click) at the middle of the element;
  // whether WebDriver did them.
  // With no clicks, only moves the pointer over the element's middle (a hover).
  bool click_element(const std::string& element, int clicks = 1) {
    JsonValue origin = parse(R"({")" + std::string(kElementKey) + R"(":")" + element + R"("})");
    // Where a user clicks is where the element has come to rest: a toast or menu still sliding
    // in would move away from under the pointer (bounded: an endless animation never ends).
    execute_async(R"JS(
      const [el, done] = arguments;
      const until = Date.now() + 3000;
      const moving = () => {
        const out = [];
        for (let e = el; e instanceof Element; e = e.parentElement) {
          for (const a of e.getAnimations()) {
            if (a.playState === 'running' &&
                Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity)) out.push(a);
          }
        }
        return out;
      };
      const settle = () => {
        const running = moving();
        if (running.length === 0 || Date.now() > until) return done(true);
        const bound = new Promise((r) => setTimeout(r, Math.max(0, until - Date.now())));
        Promise.race([Promise.all(running.map((a) => a.finished.catch(() => null))), bound])
          .then(settle);
      };
      settle();
    )JS",
                  JsonArray{origin});
    JsonObject move;
    move.insert("type", JsonValue("pointerMove"));
    move.insert("duration", JsonValue(uint64_t{0}));
    move.insert("origin", origin);
    move.insert("x", JsonValue(uint64_t{0}));
    move.insert("y", JsonValue(uint64_t{0}));
    JsonArray steps{JsonValue(std::move(move))};
    for (int i = 0; i < clicks; ++i) {
      steps.push_back(parse(R"({"type":"pointerDown","button":0})"));
      steps.push_back(parse(R"({"type":"pointerUp","button":0})"));
    }
    JsonObject pointer;
    pointer.insert("type", JsonValue("pointer"));
    pointer.insert("id", JsonValue("mouse"));
    pointer.insert("parameters", parse(R"({"pointerType":"mouse"})"));
    pointer.insert("actions", JsonValue(std::move(steps)));
    return perform(JsonArray{JsonValue(std::move(pointer))});
  }
  bool click(std::string_view css) {
    std::string element = find(css);
    return !element.empty() && click_element(element);
  }
  // Clicks the element once it is there, as a user clicks what they see: a screen that redraws
  // it (an answer arriving) may take it away for a moment.
  bool click_when_there(std::string_view css,
                        std::chrono::milliseconds within = std::chrono::seconds(10)) {
    for (auto until = std::chrono::steady_clock::now() + within;;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      if (click(css)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Presses `chord` (modifiers first, the key last) and releases it in reverse order.
  bool press(const std::vector<std::string_view>& chord) {
    JsonArray steps;
    for (std::string_view key : chord) {
      JsonObject down;
      down.insert("type", JsonValue("keyDown"));
      down.insert("value", JsonValue(key));
      steps.push_back(JsonValue(std::move(down)));
    }
    for (auto key = chord.rbegin(); key != chord.rend(); ++key) {
      JsonObject up;
      up.insert("type", JsonValue("keyUp"));
      up.insert("value", JsonValue(*key));
      steps.push_back(JsonValue(std::move(up)));
    }
    return key_actions(std::move(steps));
  }

  // Performs one keyboard chain of W3C key steps ({"type": "keyDown"|"keyUp"|"pause", …}).
  bool key_actions(JsonArray steps) {
    JsonObject keyboard;
    keyboard.insert("type", JsonValue("key"));
    keyboard.insert("id", JsonValue("keyboard"));
    keyboard.insert("actions", JsonValue(std::move(steps)));
    return perform(JsonArray{JsonValue(std::move(keyboard))});
  }

  bool perform(JsonArray sources) {
    JsonObject body;
    body.insert("actions", JsonValue(std::move(sources)));
    JsonValue request(std::move(body));
    bool done = call("POST", "/actions", &request).status == 200;
    call("DELETE", "/actions");
    return done;
  }

  // The window as a PNG once the page has settled: its running animations and transitions
  // (those that end) have ended and two frames have been painted since. Empty when the driver
  // gave none (within half a minute: a snapshot takes well under a second).
  std::string screenshot() {
    execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const until = Date.now() + 10000;
      const settle = () => {
        const running = document.getAnimations().filter((a) => a.playState === 'running' &&
          Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
        if (running.length === 0 || Date.now() > until) {
          requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        } else {
          // An animation paused half way never finishes: the wait has its bound.
          const bound = new Promise((r) => setTimeout(r, Math.max(0, until - Date.now())));
          Promise.race([Promise.all(running.map((a) => a.finished.catch(() => null))), bound])
            .then(settle);
        }
      };
      settle();
    )JS");
    // The driver's snapshot waits for the view's next presentation. A view painting without
    // compositing (no GPU device) presents only when something changes, so a settled page would
    // never answer: a one-pixel mark, all but transparent, changes every frame until the snapshot
    // has been taken (or for five seconds at most).
    execute(R"JS(
      const mark = document.createElement('div');
      mark.dataset.snapMark = '';
      mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.004;' +
        'pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(mark);
      const until = Date.now() + 5000;
      let flip = false;
      const tick = () => {
        if (Date.now() > until || !mark.isConnected) { mark.remove(); return; }
        flip = !flip;
        mark.style.background = flip ? '#000' : '#fff';
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    )JS");
    WebDriver::Reply reply = call("GET", "/screenshot", nullptr, std::chrono::seconds(30));
    execute("document.querySelectorAll('[data-snap-mark]').forEach((m) => m.remove());");
    if (reply.status != 200) return {};
    std::string text(reply.value().str_or(""));
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string png(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return png;
  }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path run_dir_;
  std::filesystem::path wrapper_;
  int port_ = 0;
  std::unique_ptr<PrivateDisplay> display_;
  pid_t driver_ = -1;
  std::unique_ptr<WebDriver> web_;
  std::function<void(const std::string&)> report_;
  std::string session_;
};

// Presses and releases each key in turn, in one chain; an empty entry pauses `pause_ms`
// instead.
inline bool tap_keys(DrivenApp& app, const std::vector<std::string>& keys, uint64_t pause_ms = 0) {
  JsonArray steps;
  for (const std::string& key : keys) {
    if (key.empty()) {
      JsonObject pause;
      pause.insert("type", JsonValue("pause"));
      pause.insert("duration", JsonValue(pause_ms));
      steps.push_back(JsonValue(std::move(pause)));
      continue;
    }
    for (const char* kind : {"keyDown", "keyUp"}) {
      JsonObject step;
      step.insert("type", JsonValue(kind));
      step.insert("value", JsonValue(key));
      steps.push_back(JsonValue(std::move(step)));
    }
  }
  return app.key_actions(std::move(steps));
}

}  // namespace vell::e2e
