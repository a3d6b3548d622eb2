/*
 * Exercises the path of a command call from its raw body to its JSON answer. The first tests
 * decode arguments directly and compare the refusal texts word for word. The dispatcher tests then
 * send calls through IpcCommands with small test bodies, on a runtime with two workers and two
 * blocking threads, and check the order of the checks, the repository lock and what may hold up
 * what. The last tests call the write-permission checks on spaces with different roles. In the
 * dispatcher tests the registry has to be filled before start(), which moves it into the
 * dispatcher, and answers arrive through an AnswerBox that must outlive its call.
 */
#include "desktop/commands/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/app_fixture.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

using testing::kHangGuard;

// The name has to be in the table, because the result is dereferenced. The check is an EXPECT
// since gtest's ASSERT macros cannot be used in a function that returns a value.
const CommandSpec& spec_of(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  EXPECT_NE(spec, nullptr) << name;
  return *spec;
}

// Decodes without a dispatcher, a state or an account, so a failure here can only come from the
// table's argument list or from the decoder.
std::expected<CommandArgs, std::string> decode_text(std::string_view command, std::string_view body,
                                                    bool bytes_payload = false) {
  IpcCall call;
  call.command = std::string(command);
  call.body = std::string(body);
  call.bytes_payload = bytes_payload;
  return CommandArgs::decode_call(spec_of(command), call);
}

// ---- Argument decoding ----------------------------------------------------------------------

struct RefusalCase {
  std::string_view command;
  std::string_view body;
  std::string_view refusal;  // empty: accepted
};

// The texts reach the caller as they are, so they are compared whole. Three refusals are kept
// apart: a missing key, a value of the wrong type ("invalid type") and a number of the right type
// but out of range ("invalid value").
TEST(CommandArgsTest, EveryArgumentKindAcceptsAndRefusesWithTheExactTexts) {
  // The number cases sit on the edges. 18446744073709551615 is 2^64 - 1 and still fits u64, while
  // 9223372036854775808 is 2^63, one more than i64 can hold. 1.0 is refused although it is a whole
  // number, because its spelling makes it floating point. For a Json argument null is a value, so
  // {"account":"a","parent":null} passes where leaving out "parent" does not.
  const RefusalCase cases[] = {
      // string
      {"page_get", R"({"id":"p"})",
       "invalid args `account` for command `page_get`: command page_get missing required key "
       "account"},
      {"page_get", R"({"account":null,"id":"p"})",
       "invalid args `account` for command `page_get`: invalid type: null, expected a string"},
      {"page_get", R"({"account":7,"id":"p"})",
       "invalid args `account` for command `page_get`: invalid type: integer `7`, expected a "
       "string"},
      {"page_get", R"({"account":"a","id":"p"})", ""},
      // optional string
      {"create_page", R"({"account":"a","parent":null,"title":"t","after":null})", ""},
      {"create_page", R"({"account":"a","parent":null,"title":"t"})", ""},
      {"create_page", R"({"account":"a","parent":null,"title":"t","after":false})",
       "invalid args `after` for command `create_page`: invalid type: boolean `false`, expected "
       "a string"},
      // boolean
      {"duplicate_page", R"({"account":"a","id":"p","withChildren":"yes"})",
       "invalid args `withChildren` for command `duplicate_page`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"duplicate_page", R"({"account":"a","id":"p","withChildren":null})",
       "invalid args `withChildren` for command `duplicate_page`: invalid type: null, expected a "
       "boolean"},
      {"duplicate_page", R"({"account":"a","id":"p","withChildren":true})", ""},
      // unsigned integer
      {"recents", R"({"account":"a","limit":-1})",
       "invalid args `limit` for command `recents`: invalid value: integer `-1`, expected u64"},
      {"recents", R"({"account":"a","limit":2.5})",
       "invalid args `limit` for command `recents`: invalid type: floating point `2.5`, expected "
       "u64"},
      {"recents", R"({"account":"a","limit":1.0})",
       "invalid args `limit` for command `recents`: invalid type: floating point `1.0`, expected "
       "u64"},
      {"recents", R"({"account":"a","limit":18446744073709551615})", ""},
      {"search", R"({"account":"a","query":"q","limit":"3"})",
       "invalid args `limit` for command `search`: invalid type: string \"3\", expected u64"},
      // signed integer
      {"restore_version", R"({"account":"a","id":"p","local":-9223372036854775808})", ""},
      {"restore_version", R"({"account":"a","id":"p","local":9223372036854775808})",
       "invalid args `local` for command `restore_version`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"version_preview", R"({"account":"a","local":-4})", ""},
      {"version_preview", R"({"account":"a","local":[]})",
       "invalid args `local` for command `version_preview`: invalid type: sequence, expected "
       "i64"},
      // optional signed integer
      {"set_reminder", R"({"account":"a","id":"p","at":null})", ""},
      {"set_reminder", R"({"account":"a","id":"p","at":1.5})",
       "invalid args `at` for command `set_reminder`: invalid type: floating point `1.5`, "
       "expected i64"},
      // JSON value: must be present, null accepted
      {"children", R"({"account":"a"})",
       "invalid args `parent` for command `children`: command children missing required key "
       "parent"},
      {"children", R"({"account":"a","parent":null})", ""},
      {"move_page", R"({"account":"a","id":"p","parent":null})", ""},
      {"link_accept", R"({"account":"a","id":"i","title":"t"})",
       "invalid args `parent` for command `link_accept`: command link_accept missing required "
       "key parent"},
      // optional JSON value
      {"import_files", R"({"account":"a","paths":[]})", ""},
      {"presence", R"({"account":"a","id":"p","typing":false})", ""},
      // JSON object
      {"set_settings", R"({"patch":[]})",
       "invalid args `patch` for command `set_settings`: invalid type: sequence, expected a map"},
      {"set_settings", R"({"patch":{}})", ""},
      // list of strings
      {"set_page_tags", R"({"account":"a","id":"p","tags":["x",1]})",
       "invalid args `tags` for command `set_page_tags`: invalid type: integer `1`, expected a "
       "string"},
      {"set_page_tags", R"({"account":"a","id":"p","tags":"x"})",
       "invalid args `tags` for command `set_page_tags`: invalid type: string \"x\", expected a "
       "sequence"},
      // list of signed integers
      {"inbox_read", R"({"account":"a","ids":[1,-2,3.0],"remove":false})",
       "invalid args `ids` for command `inbox_read`: invalid type: floating point `3.0`, "
       "expected i64"},
      {"inbox_read", R"({"account":"a","ids":[1,-2],"remove":false})", ""},
      // list of JSON values
      {"page_edit", R"({"account":"a","id":"p","ops":{}})",
       "invalid args `ops` for command `page_edit`: invalid type: map, expected a sequence"},
      {"page_edit", R"({"account":"a","id":"p","ops":null})",
       "invalid args `ops` for command `page_edit`: invalid type: null, expected a sequence"},
      // optional list of JSON values
      {"create_page", R"({"account":"a","parent":null,"title":"t","blocks":null})", ""},
      {"create_page", R"({"account":"a","parent":null,"title":"t","blocks":3})",
       "invalid args `blocks` for command `create_page`: invalid type: integer `3`, expected a "
       "sequence"},
      // byte array
      {"save_bytes", R"({"path":"/x","data":[0,255]})", ""},
      {"save_bytes", R"({"path":"/x","data":[0,256]})",
       "invalid args `data` for command `save_bytes`: invalid value: integer `256`, expected u8"},
      {"save_voice", R"({"account":"a","page":"p","data":[-1],"mime":"m","name":"n"})",
       "invalid args `data` for command `save_voice`: invalid value: integer `-1`, expected u8"},
      {"save_bytes", R"({"path":"/x","data":["a"]})",
       "invalid args `data` for command `save_bytes`: invalid type: string \"a\", expected u8"},
      // optional byte array
      {"add_attachment", R"({"account":"a","page":"p"})", ""},
      // records
      {"pick_paths", R"({"req":5})",
       "invalid args `req` for command `pick_paths`: invalid type: integer `5`, expected struct "
       "PickReq"},
      {"suggest_send", R"({})",
       "invalid args `req` for command `suggest_send`: command suggest_send missing required key "
       "req"},
      {"avatar_set", R"({"account":"a","path":"/p","crop":null})", ""},
      {"avatar_set", R"({"account":"a","path":"/p","crop":"c"})",
       "invalid args `crop` for command `avatar_set`: invalid type: string \"c\", expected "
       "struct Crop"},
      // only the first wrong argument counts; unknown keys are ignored
      {"page_get", R"({"account":1,"id":2})",
       "invalid args `account` for command `page_get`: invalid type: integer `1`, expected a "
       "string"},
      {"page_get", R"({"account":"a","id":"p","extra":[1,2]})", ""},
      // a body that is no object has no keys; commands without arguments read nothing
      {"spaces", R"([1,2])",
       "invalid args `account` for command `spaces`: command spaces missing required key "
       "account"},
      {"quit", R"(not json)", ""},
      {"link_pending", R"({"x":1})", ""},
  };
  for (const RefusalCase& c : cases) {
    auto decoded = decode_text(c.command, c.body);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the check fails. That matters because error() may
      // not be called on an expected that holds a value.
      EXPECT_TRUE(decoded) << c.command << " " << c.body << ": " << decoded.error();
    } else {
      // Fatal, because the next line reads error(), which exists only when decoding failed.
      ASSERT_FALSE(decoded) << c.command << " " << c.body;
      EXPECT_EQ(decoded.error(), c.refusal) << c.body;
    }
  }
}

// A bytes payload has no keys, so the first argument is refused before anything in the body is
// looked at, and the bytes themselves do not matter.
TEST(CommandArgsTest, ABytesPayloadRefusesTheFirstArgumentOfAnyKind) {
  auto decoded = decode_text("page_get", "\x01\x02", true);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(),
            "invalid args `account` for command `page_get`: command page_get expected a value for "
            "key account but the IPC call used a bytes payload");
  // "html" is an optional string and could be absent from a JSON body. With a bytes payload it is
  // refused all the same, even though this payload is empty.
  auto optional_first = decode_text("paste_blocks", "", true);
  ASSERT_FALSE(optional_first);
  EXPECT_EQ(optional_first.error(),
            "invalid args `html` for command `paste_blocks`: command paste_blocks expected a "
            "value for key html but the IPC call used a bytes payload");
  // Without arguments there is no key to refuse, so the same kind of payload is accepted.
  EXPECT_TRUE(decode_text("accounts_view", "\xff", true));
}

// The object breaks off after the colon. Only the start of the text is compared, because the rest
// is the JSON reader's own wording. A broken body is reported through the first argument, so a
// command without arguments does not notice it.
TEST(CommandArgsTest, AnUnreadableBodyRefusesTheFirstArgumentWithTheReadersMessage) {
  auto decoded = decode_text("page_get", "{\"account\":");
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("invalid args `account` for command `page_get`: "))
      << decoded.error();
}

// Each reader is called with a key whose kind in the table matches it. The body gives "title"
// before "account", which shows that values are found by key and not by position.
TEST(CommandArgsTest, ReadersGiveTheDecodedValues) {
  auto create =
      decode_text("create_page", R"({"title":"T","account":"a","parent":{"t":"space","id":"s"},)"
                                 R"("after":null,"icon":"🌿","blocks":[{"type":"p"}]})");
  ASSERT_TRUE(create) << create.error();
  EXPECT_EQ(create->str("account"), "a");
  EXPECT_TRUE(create->json("parent").is_object());
  // An explicit null counts as not given for an optional argument, so a body cannot tell
  // "after":null from a missing "after".
  EXPECT_FALSE(create->given("after"));
  EXPECT_EQ(create->opt_str("after"), std::nullopt);
  EXPECT_EQ(create->opt_str("icon"), "🌿");
  ASSERT_NE(create->opt_list("blocks"), nullptr);
  EXPECT_EQ(create->opt_list("blocks")->size(), 1u);
  EXPECT_EQ(create->take_str("title"), "T");

  auto bytes = decode_text("save_bytes", R"({"path":"/x","data":[0,7,255]})");
  ASSERT_TRUE(bytes);
  // bytes() is called once for each end of the range, so both calls have to refer to the same
  // stored bytes. The values 0 and 255 are the two ends of u8.
  EXPECT_EQ(std::vector<uint8_t>(bytes->bytes("data").begin(), bytes->bytes("data").end()),
            (std::vector<uint8_t>{0, 7, 255}));

  auto ints = decode_text("inbox_read", R"({"account":"a","ids":[5,-6],"remove":true})");
  ASSERT_TRUE(ints);
  EXPECT_EQ(std::vector<int64_t>(ints->ints("ids").begin(), ints->ints("ids").end()),
            (std::vector<int64_t>{5, -6}));
  EXPECT_TRUE(ints->boolean("remove"));

  auto limit = decode_text("recents", R"({"account":"a","limit":18446744073709551615})");
  ASSERT_TRUE(limit);
  // 2^64 - 1 comes back exactly, so the number cannot have passed through a double, which would
  // round it, or through a signed 64-bit integer, which cannot hold it.
  EXPECT_EQ(limit->u64("limit"), UINT64_MAX);

  auto local = decode_text("version_preview", R"({"account":"a","local":-3})");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->i64("local"), -3);

  auto reminder = decode_text("set_reminder", R"({"account":"a","id":"p","at":42})");
  ASSERT_TRUE(reminder);
  EXPECT_EQ(reminder->opt_i64("at"), 42);

  auto tags = decode_text("set_page_tags", R"({"account":"a","id":"p","tags":["x","y"]})");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->take_strings("tags"), (std::vector<std::string>{"x", "y"}));

  auto presence =
      decode_text("presence", R"({"account":"a","id":"p","selection":null,"typing":1})");
  EXPECT_FALSE(presence);  // typing must be a boolean
  auto selection =
      decode_text("presence", R"({"account":"a","id":"p","selection":{"b":"x"},"typing":true})");
  ASSERT_TRUE(selection);
  ASSERT_NE(selection->opt_json("selection"), nullptr);
  EXPECT_TRUE(selection->opt_json("selection")->is_object());
}

// ---- The dispatcher -------------------------------------------------------------------------

struct Answer {
  // Also what AnswerBox::wait() returns after a timeout: not resolved and with empty text. A real
  // answer holds JSON, which is at least a few characters long, so empty text means that none
  // came.
  bool resolved = false;
  std::string json;
};

// One call's answer, waited for by the test.
class AnswerBox {
 public:
  // The callback keeps a bare pointer to the box and may run on a pool thread. The box therefore
  // has to stay at its address until the answer has arrived.
  IpcReply reply() {
    return IpcReply([this](bool resolved, std::string json) {
      {
        std::lock_guard lock(mu_);
        answer_ = Answer{resolved, std::move(json)};
      }
      cv_.notify_all();
    });
  }
  // Looks without waiting. A false result only describes this moment, unless something such as a
  // held lock keeps the answer from coming.
  bool answered() const {
    std::lock_guard lock(mu_);
    return answer_.has_value();
  }
  // Returns at once when the answer is already there, since the predicate is tested before
  // sleeping. The answer is copied and stays in the box. After kHangGuard the test is marked as
  // failed and goes on instead of hanging.
  Answer wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHangGuard, [&] { return answer_.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *answer_;
  }

 private:
  // Mutable so that the const answered() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

class DispatcherTest : public testing::AppFixture {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a constructor. Both pools are kept
  // at two threads so that a handful of calls is enough to ask for more threads than there are.
  DispatcherTest() {
    RuntimeOptions options;
    options.thread_name = "vell-cmd-test";
    options.workers = 2;
    options.max_blocking = 2;
    auto runtime = Runtime::build(std::move(options));
    EXPECT_TRUE(runtime) << runtime.error();
    runtime_ = *runtime;
  }
  // Runs before the members and the base fixture are destroyed, so the runtime is shut down while
  // the dispatcher and the shared state still exist.
  ~DispatcherTest() override { runtime_->shutdown(); }

  // Bodies have to be registered before this call, because the registry is moved into the
  // dispatcher. The arguments are the fixture's state and the small runtime built above.
  void start(CommandRegistry registry) {
    dispatcher_ = std::make_unique<IpcCommands>(state_, std::move(registry), runtime_);
  }

  // Sends the call; false when the dispatcher did not take it.
  bool send(std::string_view command, std::string body, AnswerBox& box) {
    IpcCall call;
    call.command = std::string(command);
    call.body = std::move(body);
    IpcReply reply = box.reply();
    return dispatcher_->invoke(call, reply);
  }
  // Sends and blocks until the answer is there, so the local box outlives the call. Tests that
  // need several calls under way at once use send() with boxes of their own.
  Answer call(std::string_view command, std::string body) {
    AnswerBox box;
    EXPECT_TRUE(send(command, std::move(body), box)) << command;
    return box.wait();
  }

  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<IpcCommands> dispatcher_;
};

// An empty registry is enough here: a known command without a body would still be taken and
// answered with a refusal, so a false result can only mean that the name was not found.
TEST_F(DispatcherTest, NamesThatAreNoCommandAreNotHandled) {
  start(CommandRegistry());
  // Near misses in case, spacing and length. "abc" is shorter than the shortest command, which has
  // 4 bytes, and no command has 19. "a_name_of_twenty_one" has 20 bytes, a length that does occur,
  // so it has to be refused by its content.
  const std::string_view not_commands[] = {
      "",
      "Page_get",
      "PAGE_GET",
      "page_get ",
      " page_get",
      "page_ge",
      "page_gets",
      "abc",
      "a_name_of_19_bytes_",
      "a_name_of_twenty_one",
      "plugin:window|minimize",
  };
  for (std::string_view name : not_commands) {
    AnswerBox box;
    IpcCall call;
    call.command = std::string(name);
    call.body = "{}";
    IpcReply reply = box.reply();
    EXPECT_FALSE(dispatcher_->invoke(call, reply)) << "'" << name << "'";
    // The bridge answers such a call itself.
    EXPECT_FALSE(box.answered());
    // The call has to come back unchanged, since whoever sent it still needs the name to answer
    // it.
    EXPECT_EQ(call.command, name);
  }
}

// One command that runs as a task and one that runs in the dispatcher get the same kind of
// refusal. Decoding comes first, so a wrong argument is reported even though there is no body to
// receive it.
TEST_F(DispatcherTest, ACommandWithoutItsModuleNamesTheMissingCapability) {
  start(CommandRegistry());
  Answer db = call("db_query", R"({"account":"a","query":{}})");
  EXPECT_FALSE(db.resolved);
  // An error text travels as a JSON string, which is why the expected value carries its own
  // quotes.
  EXPECT_EQ(db.json, "\"db_query is not available: databases not built yet\"");
  // Arguments are still decoded first.
  Answer refused = call("db_query", R"({"account":"a"})");
  EXPECT_EQ(refused.json,
            "\"invalid args `query` for command `db_query`: command db_query missing required key "
            "query\"");
  Answer inline_one = call("suggest_info", "{}");
  EXPECT_FALSE(inline_one.resolved);
  EXPECT_EQ(inline_one.json, "\"suggest_info is not available: suggestions not built yet\"");
}

// These small bodies take the place of the real ones under names from the table, chosen for the
// arguments they have. Together they cover null, a number, a string that needs escaping, a plain
// error text and an error that is an object.
TEST_F(DispatcherTest, ResultsBecomeTheirJsonAndErrorsTheirText) {
  CommandRegistry registry;
  registry.add("link_apps", [](CommandCall&) -> CommandResult { return JsonValue(); });
  registry.add("link_pending", [](CommandCall&) -> CommandResult { return JsonValue(3u); });
  registry.add("qr_svg", [](CommandCall& call) -> CommandResult {
    return JsonValue(std::string(call.args.str("text")));
  });
  registry.add("link_dismiss", [](CommandCall& call) -> CommandResult {
    return command_fail("no " + call.args.take_str("id"));
  });
  // A rejection may be any JSON value. This object is sent as it is, not turned into a string that
  // holds JSON.
  registry.add("link_unread", [](CommandCall&) -> CommandResult {
    JsonObject rejection;
    rejection.insert("code", JsonValue("x"));
    rejection.insert("message", JsonValue("y"));
    return std::unexpected(CommandError(JsonValue(std::move(rejection))));
  });
  start(std::move(registry));

  struct Case {
    std::string_view command, body;
    bool resolved;
    std::string_view json;
  } cases[] = {
      {"link_apps", "{}", true, "null"},
      {"link_pending", "{}", true, "3"},
      {"qr_svg", R"({"text":"é\""})", true, R"("é\"")"},
      {"link_dismiss", R"({"id":"i"})", false, R"("no i")"},
      {"link_unread", "{}", false, R"({"code":"x","message":"y"})"},
  };
  for (const Case& c : cases) {
    Answer got = call(c.command, std::string(c.body));
    EXPECT_EQ(got.resolved, c.resolved) << c.command;
    EXPECT_EQ(got.json, c.json) << c.command;
  }
}

// The order is decode, find the account, run the body. The argument is a valid string here, so the
// refusal comes from the second step.
TEST_F(DispatcherTest, AnAccountThatIsNotOpenIsRefusedBeforeTheBody) {
  // Atomic because the body, if it did run, would do so on a pool thread while the test reads the
  // counter from its own.
  std::atomic<int> ran{0};
  CommandRegistry registry;
  registry.add_account("tags", [&](AccountCall&) -> CommandResult {
    ++ran;
    return JsonValue();
  });
  start(std::move(registry));
  Answer got = call("tags", R"({"account":"nobody"})");
  EXPECT_FALSE(got.resolved);
  EXPECT_EQ(got.json, "\"unknown account nobody\"");
  EXPECT_EQ(ran.load(), 0);
}

// The body gets the repository already locked through call.repo(), so it must not lock it again.
TEST_F(DispatcherTest, AnAccountBodyRunsUnderItsRepositoryLockAndBuildsItsAnswerThere) {
  const std::string account = add_account();
  auto session = open(account);
  ASSERT_TRUE(session);
  CommandRegistry registry;
  registry.add_account("spaces", [session](AccountCall& call) -> CommandResult {
    EXPECT_EQ(call.session, session);
    // The lock is held: nobody else gets it now.
    EXPECT_FALSE(session->repository->try_lock().has_value());
    return JsonValue(call.repo().personal_space);
  });
  start(std::move(registry));
  Answer got = call("spaces", R"({"account":")" + account + R"("})");
  EXPECT_TRUE(got.resolved) << got.json;
  // Takes the lock itself, which is possible only because the command has released it by the time
  // the answer is in. The temporary guard lasts until the end of this statement, long enough for
  // the string to be copied.
  EXPECT_EQ(got.json, "\"" + session->repository->lock()->personal_space + "\"");
}

TEST_F(DispatcherTest, TheStepAfterTheLockRunsWithoutItAndGivesTheAnswer) {
  const std::string account = add_account();
  auto session = open(account);
  ASSERT_TRUE(session);
  CommandRegistry registry;
  registry.add_account("page_open", [session](AccountCall& call) -> CommandResult {
    // The step receives the body's result and returns the one that is sent. Here it gets "body"
    // and wraps it, giving ["body","after"]. It reads *result without a check because this body
    // always returns a value.
    call.after_unlock([session](CommandResult result) -> CommandResult {
      // Succeeds only if the lock has been released before the step runs. The guard is dropped
      // again at the end of the line.
      EXPECT_TRUE(session->repository->try_lock().has_value());
      JsonArray both;
      both.push_back(std::move(*result));
      both.push_back(JsonValue("after"));
      return JsonValue(std::move(both));
    });
    return JsonValue("body");
  });
  start(std::move(registry));
  Answer got = call("page_open", R"({"account":")" + account + R"(","id":"p"})");
  EXPECT_TRUE(got.resolved);
  EXPECT_EQ(got.json, R"(["body","after"])");
}

// A body that waits for the test: it reports that it runs, then waits to be let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "+who" when a body starts, "-who" when it ends
  // Stays true once set, so a body that reaches the gate after release() passes straight through.
  bool open = false;

  // Waiting gives up the mutex, so several bodies can stand in the gate at once and others can
  // still record events. If release() does not come, the body goes on after kHangGuard, so a
  // failed test does not block its threads for good.
  void pass(const std::string& who) {
    std::unique_lock lock(mu);
    events.push_back("+" + who);
    cv.notify_all();
    cv.wait_for(lock, kHangGuard, [&] { return open; });
    events.push_back("-" + who);
  }
  // Writes both events under one lock, so no other event can come between them.
  void note(const std::string& who) {
    std::lock_guard lock(mu);
    events.push_back("+" + who);
    events.push_back("-" + who);
    cv.notify_all();
  }
  // Counts events, not starts. The two are equal only while no body has ended, so this is meant
  // for use before release().
  bool wait_started(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kHangGuard, [&] { return events.size() >= n; });
  }
  // Changes the flag under the mutex, so a body that is about to wait cannot miss the wake-up.
  // Every waiting body is let go at once.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// One slow and three further commands of account a are four for two blocking threads. If each
// waiting command held a thread, the command for b would find none and the test would fail at its
// hang guard.
TEST_F(DispatcherTest, ASlowCommandDelaysItsOwnAccountOnlyEvenWithEveryPoolThreadAsked) {
  const std::string a = add_account();
  const std::string b = add_account();
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(b));
  Gate gate;
  CommandRegistry registry;
  // One body plays both parts: the id "slow" stops at the gate with the repository lock held, and
  // any other id only leaves its two events. It captures the local gate by reference, so every
  // call is waited for before the test ends.
  registry.add_account("summary", [&](AccountCall& call) -> CommandResult {
    std::string who =
        std::string(call.args.str("account")) + "/" + std::string(call.args.str("id"));
    if (call.args.str("id") == "slow") {
      gate.pass(who);
    } else {
      gate.note(who);
    }
    return JsonValue(who);
  });
  start(std::move(registry));
  auto body = [](const std::string& account, std::string_view id) {
    return R"({"account":")" + account + R"(","id":")" + std::string(id) + R"("})";
  };

  AnswerBox slow;
  ASSERT_TRUE(send("summary", body(a, "slow"), slow));
  // The slow command must hold the lock before the others are sent. Otherwise one of them could
  // run first and be answered early.
  ASSERT_TRUE(gate.wait_started(1));
  // More commands of the same account than the pool has threads: they wait in their line,
  // not on pool threads, so the other account's command still finds a thread.
  AnswerBox same[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send("summary", body(a, "next" + std::to_string(i)), same[i]));
  }
  // Waits for its answer while the slow command is still in the gate, so success shows that b was
  // served during the hold-up and not after it.
  Answer other = call("summary", body(b, "fast"));
  EXPECT_TRUE(other.resolved);
  EXPECT_EQ(other.json, "\"" + b + "/fast\"");
  // Behind the lock the slow command holds.
  for (AnswerBox& box : same) EXPECT_FALSE(box.answered());

  gate.release();
  EXPECT_EQ(slow.wait().json, "\"" + a + "/slow\"");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(same[i].wait().json, "\"" + a + "/next" + std::to_string(i) + "\"");
  }
  std::lock_guard lock(gate.mu);
  // The account's bodies ran one at a time, the slow one first; the order among the others is
  // the order in which they reached their line.
  std::vector<std::string> of_a;
  // Removes the leading sign and keeps the events whose name starts with account a, which leaves
  // out the pair written for b.
  for (const std::string& event : gate.events) {
    if (event.substr(1).starts_with(a)) of_a.push_back(event);
  }
  // Four commands with a start and an end each. The check is fatal because the loop below reads
  // the events in pairs.
  ASSERT_EQ(of_a.size(), 8u);
  EXPECT_EQ(of_a[0], "+" + a + "/slow");
  // Each start has to be followed directly by the end of the same body: for i = 2, "+a/next0"
  // needs "-a/next0" at index 3. An overlap of two bodies would break a pair.
  for (size_t i = 0; i < of_a.size(); i += 2) {
    EXPECT_EQ(of_a[i][0], '+');
    EXPECT_EQ(of_a[i + 1], "-" + of_a[i].substr(1));
  }
}

// Workers also resume every network and attachment task: a command never waits for one, so
// it is answered while every worker is busy.
TEST_F(DispatcherTest, CommandsAreAnsweredWhileEveryWorkerIsBusy) {
  const std::string a = add_account();
  ASSERT_TRUE(open(a));
  CommandRegistry registry;
  registry.add_account("summary", [](AccountCall& call) -> CommandResult {
    return JsonValue(std::string(call.args.str("id")));
  });
  registry.add("link_pending", [](CommandCall&) -> CommandResult { return JsonValue(3u); });
  start(std::move(registry));
  // Shared: the workers leave the gate after the test's body has ended.
  auto gate = std::make_shared<Gate>();
  // One blocking task for each worker, so none is left over to help with a command.
  for (size_t i = 0; i < runtime_->worker_threads(); ++i) {
    runtime_->post([gate, i] { gate->pass("worker" + std::to_string(i)); });
  }
  // Without this wait a worker could still be free when the calls below are made, and the test
  // would pass without showing anything.
  ASSERT_TRUE(gate->wait_started(runtime_->worker_threads()));

  Answer account = call("summary", R"({"account":")" + a + R"(","id":"p1"})");
  EXPECT_TRUE(account.resolved);
  EXPECT_EQ(account.json, R"("p1")");
  // Checked as well as the account command, because a plain task has no account line to pass
  // through and must not need a worker either.
  Answer plain = call("link_pending", "{}");
  EXPECT_TRUE(plain.resolved);
  EXPECT_EQ(plain.json, "3");
  // Lets the workers finish now, so that shutting down the runtime does not have to wait for their
  // hang guard.
  gate->release();
}

// The page commands that read a `parent` refuse a bad one before the account, and then wait
// in their account's line too: however many of them wait for one account's lock, the pool
// keeps a thread for every other account.
TEST_F(DispatcherTest, CommandsThatReadAParentWaitInTheirAccountsLine) {
  const std::string a = add_account();
  const std::string b = add_account();
  auto session_a = open(a);
  ASSERT_TRUE(session_a);
  ASSERT_TRUE(open(b));
  CommandRegistry registry;
  // Uses the real bodies, since the test is about how these commands are registered: they check
  // the parent first and still have to queue by account.
  register_page_list_commands(registry);
  start(std::move(registry));
  const std::string root =
      R"({"t":"space","id":")" + session_a->repository->lock()->personal_space + R"("})";

  struct Case {
    std::string_view command;
    std::string rest;  // the arguments after "account" and "parent"
  };
  const Case cases[] = {
      {"children", ""},
      {"move_page", R"(,"id":"x")"},
      {"create_page", R"(,"title":"t")"},
      {"create_from_template", R"(,"template":"x")"},
  };
  // The parent is pasted in as raw JSON, so it can be an object or null. The rest has to be empty
  // or start with a comma.
  auto body = [](const std::string& account, const std::string& parent, const std::string& rest) {
    return R"({"account":")" + account + R"(","parent":)" + parent + rest + "}";
  };
  for (const Case& c : cases) {
    // Null passes decoding because the argument is a Json value, and is then refused by the
    // command. The account does not exist either, so the answer shows which of the two is checked
    // first.
    EXPECT_EQ(call(c.command, body("nobody", "null", c.rest)).json, "\"bad parent\"") << c.command;
    EXPECT_EQ(call(c.command, body("nobody", root, c.rest)).json, "\"unknown account nobody\"")
        << c.command;
  }

  // Held by pointer because a box contains a mutex and cannot be moved, and because its reply
  // keeps its address. Growing the vector moves only the pointers.
  std::vector<std::unique_ptr<AnswerBox>> waiting;
  {
    // Each command of `a` now waits for this lock; more of them than the pool has threads.
    auto held = session_a->repository->lock();
    // Three rounds of four commands make twelve waiting calls against two blocking threads.
    for (int round = 0; round < 3; ++round) {
      for (const Case& c : cases) {
        waiting.push_back(std::make_unique<AnswerBox>());
        ASSERT_TRUE(send(c.command, body(a, root, c.rest), *waiting.back())) << c.command;
      }
    }
    // Has to be answered while the test still holds the lock of account a. The parent names
    // nothing that exists, so the list is empty.
    Answer other = call("children", body(b, R"({"t":"db","id":"none"})", ""));
    EXPECT_TRUE(other.resolved) << other.json;
    EXPECT_EQ(other.json, "[]");
    for (const auto& box : waiting) EXPECT_FALSE(box->answered());
  }
  // The held lock went out of scope before this loop. Waiting inside that scope would only run
  // into the hang guard, because the commands need the same lock.
  for (size_t i = 0; i < waiting.size(); ++i) {
    Answer got = waiting[i]->wait();
    // The boxes were filled in the order of the cases, so the remainder finds the command again: i
    // = 6 gives 6 % 4 = 2, which is "create_page".
    const std::string_view command = cases[i % std::size(cases)].command;
    // The bodies ran as usual once the lock was free.
    if (command == "children" || command == "create_page") {
      EXPECT_TRUE(got.resolved) << command << " " << got.json;
    } else {
      // These two name a page or template "x" that the test did not create, so being answered at
      // all is enough. Empty text would mean a timeout.
      EXPECT_FALSE(got.json.empty()) << command;
    }
  }
}

// Created before the calls so that their log lines are captured. The level names are matched
// exactly: "warn" gives Warn, while "Warn", "warning" and an empty level all give Info.
TEST_F(DispatcherTest, InlineCommandsAnswerBeforeInvokeReturns) {
  testing::LogCapture logs;
  CommandRegistry registry;
  register_dispatcher_commands(registry);
  start(std::move(registry));
  struct Case {
    std::string_view level;
    LogLevel want;
  } cases[] = {
      {"error", LogLevel::Error},  {"warn", LogLevel::Warn},  {"Warn", LogLevel::Info},
      {"warning", LogLevel::Info}, {"Error", LogLevel::Info}, {"", LogLevel::Info},
  };
  for (const Case& c : cases) {
    AnswerBox box;
    ASSERT_TRUE(send("ui_log",
                     R"({"message":"m )" + std::string(c.level) + R"(","level":")" +
                         std::string(c.level) + R"("})",
                     box));
    // Asked without waiting, directly after invoke() returned. Calling wait() first would also
    // accept an answer that came later from another thread.
    ASSERT_TRUE(box.answered());
    EXPECT_EQ(box.wait().json, "null");
  }
  std::vector<testing::LogLine> ui;
  // Keeps only the lines written for the interface, so other log output during the test does not
  // disturb the count or the order.
  for (const testing::LogLine& line : logs.lines()) {
    if (line.target == "ui") ui.push_back(line);
  }
  ASSERT_EQ(ui.size(), std::size(cases));
  for (size_t i = 0; i < ui.size(); ++i) {
    EXPECT_EQ(ui[i].level, cases[i].want) << cases[i].level;
    EXPECT_EQ(ui[i].message, "m " + std::string(cases[i].level));
  }
  // `level` is read before `message`.
  Answer refused = call("ui_log", R"({"message":1})");
  EXPECT_EQ(refused.json,
            "\"invalid args `level` for command `ui_log`: command ui_log missing required key "
            "level\"");
}

TEST_F(DispatcherTest, WithoutTheSharedStateACommandThatTakesItIsRefusedNamingTheField) {
  // Bypasses start(), which would pass the fixture's state. The registry is empty too, so the
  // expected text also shows that the missing state is reported before the missing body.
  dispatcher_ = std::make_unique<IpcCommands>(nullptr, CommandRegistry(), runtime_);
  Answer got = call("tags", R"({"account":"a"})");
  EXPECT_FALSE(got.resolved);
  EXPECT_EQ(got.json, "\"state `st` is not registered for command `tags`\"");
}

TEST(CommandRegistryTest, AddingABodyTheTableDoesNotAllowPanics) {
  // In this style the child process runs the test again from its start instead of going on from a
  // bare fork, which is the dependable way when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto no_body = [](CommandCall&) -> CommandResult { return JsonValue(); };
  auto no_account_body = [](AccountCall&) -> CommandResult { return JsonValue(); };
  // The registry is built inside the statement, so all of it happens in the child process that is
  // expected to die. The last argument is matched against what the child writes to its error
  // output.
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.add("no_such_command", no_body);
      },
      "no command");
  // "qr_svg" is a task but has no account, so there is no repository that an account body could be
  // run under.
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.add_account("qr_svg", no_account_body);
      },
      "not an account-scoped task");
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.add("tags", no_body);
        registry.add("tags", no_body);
      },
      "two bodies");
}

// ---- Who may write --------------------------------------------------------------------------

class WritableTest : public testing::AppFixture {
 protected:
  // Done here and not in a constructor so that ASSERT can be used: if it fails, gtest does not run
  // the test body, which would otherwise use a null session.
  void SetUp() override {
    session_ = open(add_account());
    ASSERT_TRUE(session_);
  }
  // Makes a space in which the user has the given role, then puts a page into it. Both go straight
  // to the repository functions, which do not apply the checks under test, so even a reader's
  // space gets its page.
  std::string page_in(Repo& repo, const std::string& space, std::string_view role) {
    EXPECT_TRUE(repo_create_space(repo, space, "team", role, std::string("T"), std::nullopt));
    auto id = repo_create_page_doc(repo, ParentRef{ParentKind::Space, space}, std::nullopt,
                                   std::nullopt, [](PageEditor& editor, const NewPage& page) {
                                     edit_init_page_meta(editor, page, "t", std::nullopt);
                                   });
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  std::shared_ptr<AccountSession> session_;
};

// The role in the space decides, except for a guest, for whom the share of the single page does.
// So a guest with an "edit" share may write the page but not the space around it.
TEST_F(WritableTest, ReadersCommentersAndGuestsWithoutAnEditShareMayNotWrite) {
  auto repo = session_->repository->lock();
  struct Case {
    std::string_view role;
    std::optional<std::string_view> share;  // the guest's share of the page
    bool writable;
  } cases[] = {
      {"owner", std::nullopt, true},
      {"admin", std::nullopt, true},
      {"editor", std::nullopt, true},
      {"reader", std::nullopt, false},
      {"commenter", std::nullopt, false},
      {"guest", std::nullopt, false},
      {"guest", "view", false},
      {"guest", "comment", false},
      {"guest", "edit", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new space and page for each case, so that roles and shares from earlier rows cannot
    // influence the result.
    const std::string space = "space-" + std::to_string(n++);
    const std::string page = page_in(*repo, space, c.role);
    if (c.share) {
      ASSERT_TRUE(
          repo->conn.run("INSERT INTO shared_doc(doc_id, space_id, role) VALUES (?1, ?2, ?3)", page,
                         space, std::string(*c.share)));
    }
    auto got = require_page_writable(*repo, page);
    EXPECT_EQ(got.has_value(), c.writable) << c.role << " " << c.share.value_or("-");
    if (!got) {
      EXPECT_EQ(got.error(), "read_only");
    }
    // A page as a parent follows the verdict on that page, so a guest with an "edit" share may
    // also add pages below it.
    auto as_parent = require_parent_writable(*repo, ParentRef{ParentKind::Page, page});
    EXPECT_EQ(as_parent.has_value(), c.writable) << c.role;
    // A guest never writes the space itself.
    auto space_check = require_space_writable(*repo, space);
    EXPECT_EQ(space_check.has_value(),
              c.role != "reader" && c.role != "commenter" && c.role != "guest")
        << c.role;
    // A space as a parent has to agree with the direct check of that space, whatever the role.
    auto space_parent = require_parent_writable(*repo, ParentRef{ParentKind::Space, space});
    EXPECT_EQ(space_parent.has_value(), space_check.has_value());
  }
}

TEST_F(WritableTest, ThePersonalSpaceIsWritableAndAnUnknownPageIsLeftToTheBody) {
  auto repo = session_->repository->lock();
  EXPECT_TRUE(require_space_writable(*repo, repo->personal_space));
  const std::string page = testing::open_page(*repo, "mine");
  EXPECT_TRUE(require_page_writable(*repo, page));
  // The check passes for a page it cannot find, so the command's body goes on to report the
  // missing page in its own way instead of answering "read_only".
  EXPECT_TRUE(require_page_writable(*repo, "no-such-page"));
  // A space without a row reads as a reader's.
  EXPECT_FALSE(require_space_writable(*repo, "unknown-space"));
}

// The lock on a page is a value in its metadata and plays no part in the permission check, which
// looks at who the user is.
TEST_F(WritableTest, ALockedPageIsStillWritableByItsOwner) {
  auto repo = session_->repository->lock();
  const std::string page = testing::open_page(*repo, "locked");
  ASSERT_TRUE(repo_edit_doc(*repo, DocTarget(page), [](PageEditor& editor) {
    edit_set_meta(editor, "locked", JsonValue(true));
  }));
  // Unlocking goes through a mutation of the page, which must not be refused.
  EXPECT_TRUE(require_page_writable(*repo, page));
}

}  // namespace
}  // namespace vell
