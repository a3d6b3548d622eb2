// suggest_info and suggest_send through the dispatcher, with the application's data folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "desktop/commands/cmd_suggest.hpp"
#include "desktop/tests/app_fixture.hpp"

namespace vell {
namespace {

// Sends the suggestion commands through a real dispatcher while a function supplied by the test
// takes the place of the network. `start` builds the dispatcher and must come before `call`, which
// sends one command and blocks until its reply arrives. The tests compare that reply, the bodies
// posted, and the outbox file in the data folder.
class SuggestCommandsTest : public testing::AppFixture {
 protected:
  SuggestCommandsTest() {
    RuntimeOptions options;
    options.thread_name = "vell-sug-test";
    options.workers = 1;
    options.max_blocking = 1;
    runtime_ = *Runtime::build(std::move(options));
  }
  // This body runs before the members and the base are destroyed, so the runtime is shut down
  // while the dispatcher and the application state still exist.
  ~SuggestCommandsTest() override { runtime_->shutdown(); }

  void start(SuggestPoster post) {
    CommandRegistry registry;
    register_suggest_commands_with(registry, std::move(post));
    dispatcher_ = std::make_unique<IpcCommands>(state_, std::move(registry), runtime_);
  }
  // The answer's JSON, with "!" before a rejection.
  std::string call(std::string_view command, std::string body) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> answer;
    IpcCall call;
    call.command = std::string(command);
    call.body = std::move(body);
    IpcReply reply([&](bool resolved, std::string json) {
      std::lock_guard lock(mu);
      // A rejection for short text thus reads `!"too_short"`, and a success stays bare JSON.
      answer = (resolved ? "" : "!") + json;
      cv.notify_all();
    });
    EXPECT_TRUE(dispatcher_->invoke(call, reply));
    std::unique_lock lock(mu);
    // The reply may come from another thread, and even before this wait begins. The predicate is
    // checked first, so an early reply is not missed.
    EXPECT_TRUE(cv.wait_for(lock, testing::kHangGuard, [&] { return answer.has_value(); }));
    return answer.value_or("");
  }

  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<IpcCommands> dispatcher_;
};

TEST_F(SuggestCommandsTest, TheDialogLearnsTheVersionAndTheSystem) {
  // No poster is needed, since `suggest_info` answers without sending anything.
  start(nullptr);
  EXPECT_EQ(call("suggest_info", "{}"),
            std::string("{\"version\":\"") + VELL_VERSION +
                "\",\"os\":" + json_to_vec(JsonValue(os_description())) + "}");
}

TEST_F(SuggestCommandsTest, SendAnswersSentQueuedOrTheRefusal) {
  int status = 201;
  std::vector<std::string> bodies;
  // `status` is captured by reference, so each case sets what the next post returns. 0 stands for
  // a connection that failed and not for an HTTP status.
  start([&](const std::string&, const std::string& body) -> std::expected<uint16_t, std::string> {
    bodies.push_back(body);
    if (status == 0) return std::unexpected(std::string("Couldn't connect to server"));
    return static_cast<uint16_t>(status);
  });
  const std::filesystem::path outbox = suggestion_outbox_path(dir_.path());
  struct Case {
    int status;
    std::string body;
    std::string answer;
    bool queued_after;
  } cases[] = {
      {201, R"({"req":{"kind":"sugerencia","text":"Más colores","email":null}})", "\"sent\"",
       false},
      {0, R"({"req":{"kind":"fallo","text":"sin red","lang":"es"}})", "\"queued\"", true},
      {200, R"({"req":["sugerencia","por lista",null,"en"]})", "\"sent\"", true},
      {400, R"({"req":{"kind":"fallo","text":"rechazada"}})", "!\"HTTP 400 Bad Request\"", true},
      {201, R"({"req":{"kind":"idea","text":"abc"}})", "!\"bad_kind\"", true},
      {201, R"({"req":{"kind":"fallo","text":"  ab "}})", "!\"too_short\"", true},
      {201, R"({"req":{"kind":"fallo","text":"abc","email":"a@b"}})", "!\"bad_email\"", true},
      {201, R"({"req":{"text":"abc"}})",
       "!\"invalid args `req` for command `suggest_send`: missing field `kind`\"", true},
      {201, R"({"req":"fallo"})",
       "!\"invalid args `req` for command `suggest_send`: invalid type: string \\\"fallo\\\", "
       "expected struct SuggestReq\"",
       true},
  };
  // The order matters, because the cases share one data folder. The second leaves a queued item,
  // and the outbox file then stays, even after the third is sent with status 200. Text is measured
  // without its outer spaces: `  ab ` has two letters and is too short, while `abc` gets as far as
  // the email check.
  for (const Case& c : cases) {
    status = c.status;
    EXPECT_EQ(call("suggest_send", c.body), c.answer) << c.body;
    EXPECT_EQ(std::filesystem::exists(outbox), c.queued_after) << c.body;
  }
  // Refusals before the outbox send nothing; the queued item is still the only one.
  EXPECT_EQ(bodies.size(), 4u);
  // The outbox file is shared with the commands, so its lock is held while the test reads it.
  std::lock_guard lock(outbox_lock());
  auto left = load_suggestion_outbox(dir_.path());
  // Only the failed connection was queued. The text answered with HTTP 400 was refused and not
  // kept.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].texto, "sin red");
}

}  // namespace
}  // namespace vell
