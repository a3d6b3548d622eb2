// A shell for tests that only records the events sent to the page, one line each: the event's
// name, a blank and its payload's JSON.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/app_shell.hpp"

namespace vell::testing {

class RecordingShell final : public AppShell {
 public:
  const ShellOptions& options() const override { return options_; }
  const ShellHooks& hooks() const override { return hooks_; }
  JsonObject settings() const override { return {}; }
  CommandDispatcher* dispatcher() const override { return nullptr; }
  WebKitWebContext* web_context() const override { return nullptr; }
  WebKitWebView* new_web_view() override { return nullptr; }
  bool is_main_view(WebKitWebView*) const override { return false; }
  WebKitWebView* main_view() const override { return nullptr; }
  MainWindow* window(std::string_view) const override { return nullptr; }
  std::vector<MainWindow*> windows() const override { return {}; }
  void add_window(std::unique_ptr<MainWindow>) override {}
  void emit(std::string_view event, const JsonValue& payload) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(event) + " " + json_to_vec(payload));
  }
  void request_exit() override { ++exits; }
  void quit(int) override {}
  // The lines so far, leaving none.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }

  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> exits{0};

 private:
  ShellOptions options_;
  ShellHooks hooks_;
};

}  // namespace vell::testing
