// Helpers of the shell's tests: the display guard, a loop pump with a generous deadline (a
// test that waits forever is worse than one that fails), a log recorder, and a shell built
// for tests.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/shell.hpp"

namespace vell::shelltest {

inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// Initialises GTK once for the process and marks this thread as the main thread.
inline bool gtk_ready() {
  static const bool ok = [] {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  shell_mark_main_thread();
  return ok;
}

#define VELL_REQUIRE_DISPLAY()                                                        \
  do {                                                                                \
    if (!::vell::shelltest::have_display()) GTEST_SKIP() << "no DISPLAY";             \
    if (!::vell::shelltest::gtk_ready()) GTEST_SKIP() << "the display does not open"; \
  } while (0)

// Runs the default main context until `done` holds; false when the deadline passed first.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

// A shell for tests: the given commands, no tray, no token filter, and a show fallback long
// enough that only the test shows the window.
inline ShellOptions test_shell_options(std::shared_ptr<CommandDispatcher> dispatcher) {
  ShellOptions options;
  options.args = {"vellnote"};
  options.dispatcher = std::move(dispatcher);
  options.start_tray = false;
  options.install_token_filter = false;
  options.show_fallback = std::chrono::minutes(10);
  return options;
}

// Records the shell's log events while it lives.
class LogRecorder {
 public:
  LogRecorder() {
    previous_ = set_shell_log_sink(
        [this](ShellLogLevel level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mu_);
          lines_.push_back({level, std::string(target), std::string(message)});
        });
  }
  ~LogRecorder() { set_shell_log_sink(std::move(previous_)); }

  struct Line {
    ShellLogLevel level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const Line& line : lines_) {
      if (line.message == message) return true;
    }
    return false;
  }
  int count_prefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Line& line : lines_) n += line.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  ShellLogSink previous_;
};

// Runs an async function body in the view's page and gives its result as JSON text (the body
// should `return JSON.stringify(...)`), or "exception: ..." when it threw.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          o->text = std::string("exception: ") + (error != nullptr ? error->message : "?");
          g_clear_error(&error);
        } else {
          gchar* s = jsc_value_to_string(value);
          o->text = s != nullptr ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return "timeout";
  return out.text;
}

}  // namespace vell::shelltest
