// A real workspace with one open account and a command dispatcher of the commands a test
// registers, called as the page calls them: the answer of one call, awaited.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "desktop/tests/app_fixture.hpp"

namespace vell::testing {

// The answer to one command call (named apart from the loopback server's `Reply` in this
// namespace: two classes of one name would break the one-definition rule).
struct CommandReply {
  bool resolved = false;
  std::string json;
};

class CommandCallFixture : public AppFixture {
 protected:
  // The commands under test.
  virtual void register_commands(CommandRegistry& registry) = 0;

  void SetUp() override {
    RuntimeOptions options;
    options.thread_name = "vell-cmd-test";
    options.workers = 2;
    options.max_blocking = 2;
    auto runtime = Runtime::build(std::move(options));
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = *runtime;
    CommandRegistry registry;
    register_commands(registry);
    dispatcher_ = std::make_unique<IpcCommands>(state_, std::move(registry), runtime_);
    account_ = add_account();
    session_ = open(account_);
    ASSERT_TRUE(session_);
  }
  void TearDown() override { runtime_->shutdown(); }

  CommandReply send(IpcCall call) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CommandReply> got;
    IpcReply reply([&](bool resolved, std::string json) {
      {
        std::lock_guard lock(mu);
        got = CommandReply{resolved, std::move(json)};
      }
      cv.notify_all();
    });
    EXPECT_TRUE(dispatcher_->invoke(call, reply));
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return got.has_value(); }));
    return got.value_or(CommandReply{false, "\"(no answer)\""});
  }
  CommandReply call(std::string_view command, JsonObject args) {
    IpcCall c;
    c.command = std::string(command);
    c.body = json_to_vec(JsonValue(std::move(args)));
    return send(std::move(c));
  }
  std::filesystem::path write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<IpcCommands> dispatcher_;
  std::string account_;
  std::shared_ptr<AccountSession> session_;
};

}  // namespace vell::testing
