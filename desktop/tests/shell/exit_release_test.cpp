// The application's owners of runtimes when a job holds their last reference: the command job
// holds the shell (its call's handle), the shell holds the dispatcher, the dispatcher its
// runtime. The job's end must not shut that runtime down from one of its own threads.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/startup.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "engine/base/runtime_yard.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;

// A shell that is nothing but the owner of its dispatcher.
class OwningShell final : public AppShell {
 public:
  OwningShell(std::shared_ptr<CommandDispatcher> dispatcher, std::atomic<int>* ended)
      : ended_(ended) {
    options_.dispatcher = std::move(dispatcher);
  }
  ~OwningShell() override { ended_->fetch_add(1); }
  const ShellOptions& options() const override { return options_; }
  const ShellHooks& hooks() const override { return hooks_; }
  JsonObject settings() const override { return {}; }
  CommandDispatcher* dispatcher() const override { return options_.dispatcher.get(); }
  WebKitWebContext* web_context() const override { return nullptr; }
  WebKitWebView* new_web_view() override { return nullptr; }
  bool is_main_view(WebKitWebView*) const override { return false; }
  WebKitWebView* main_view() const override { return nullptr; }
  MainWindow* window(std::string_view) const override { return nullptr; }
  std::vector<MainWindow*> windows() const override { return {}; }
  void add_window(std::unique_ptr<MainWindow>) override {}
  void emit(std::string_view, const JsonValue&) override {}
  void request_exit() override {}
  void quit(int) override {}

 private:
  std::atomic<int>* ended_;
  ShellOptions options_;
  ShellHooks hooks_;
};

class ExitReleaseTest : public testing::AppFixture {};

TEST_F(ExitReleaseTest, ACommandJobHoldingTheShellLastLeavesTheDispatcherToTheDrainingThread) {
  (void)process_release_yard().drain();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto dispatcher = make_app_dispatcher(state_);
    ASSERT_TRUE(dispatcher) << dispatcher.error();
    std::atomic<int> shell_ended{0};
    auto shell = std::make_shared<OwningShell>(std::move(*dispatcher), &shell_ended);

    std::promise<bool> answered;
    std::promise<void> released;
    std::shared_future<void> released_seen = released.get_future().share();
    IpcCall call;
    call.command = "app_info";
    call.app = AppHandle(shell);
    IpcReply reply([&answered, released_seen](bool resolved, std::string) {
      answered.set_value(resolved);
      // The job goes on only once nobody but it holds the shell.
      released_seen.wait();
    });
    ASSERT_TRUE(shell->dispatcher()->invoke(call, reply));
    EXPECT_TRUE(answered.get_future().get());
    call = IpcCall();
    shell.reset();
    released.set_value();

    // The job's end ends the shell on the command runtime's thread; the dispatcher it held
    // waits for this thread.
    while (process_release_yard().parked() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(shell_ended.load(), 1);
    EXPECT_EQ(process_release_yard().drain(), 1u);
  }
}

}  // namespace
}  // namespace vell
