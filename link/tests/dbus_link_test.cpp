// The link server and client on the private session bus of `dbus-run-session`, against the
// fake sibling program.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "link/tests/link_test_support.hpp"
#include "link/transport/client.hpp"
#include "link/transport/server.hpp"

// POSIX leaves it to the program to declare this; Child reads it to hand its own environment on to
// the processes it starts.
extern char** environ;

namespace vell {
namespace {

using testing::fake_sibling_path;
using testing::LinkDirFixture;
using testing::read_bytes;
namespace fs = std::filesystem;

// An address that is set but empty counts as no bus, the same as an unset one.
bool have_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

// A macro and not a function, because GTEST_SKIP returns from the function it is written in, which
// has to be the test body itself.
#define REQUIRE_BUS() \
  if (!have_bus()) GTEST_SKIP() << "no session bus"

// Waits for a file another process writes; false after a generous while.
bool wait_for_file(const fs::path& path) {
  // 1000 tries with 10 ms between them give the other process about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Owns one spawned process. Unless wait() has already collected it, the destructor kills and reaps
// it, so a test that leaves early keeps no process running and no bus name taken.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which live until the constructor returns; by
    // then posix_spawn has given the new process its own copy. args[0] must be a path, since
    // posix_spawn does not search PATH.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = std::move(extra_env);
    // The extra entries are already in front of the inherited ones, so a getenv that takes the
    // first match sees the test's value when a name occurs twice.
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  ~Child() {
    // wait() sets the pid to 0, and kill with pid 0 would signal the test's whole process group,
    // so the check is needed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::vector<std::string> env_;
};

// The fake serving `app` by `script`, once it owns its name.
struct FakeServer {
  FakeServer(const fs::path& dir, const std::string& app, const std::string& script)
      : record(dir / ("record-" + app + "-" + script)),
        child({fake_sibling_path().string(), "serve", app, script, record.string()}) {
    // Calls made before the name is owned would find no sibling, so construction ends once the
    // ready file next to the record appears.
    EXPECT_TRUE(wait_for_file(record.string() + ".ready"));
  }
  std::string received() const { return fs::exists(record) ? read_bytes(record) : ""; }
  // Must stay declared before child: members are initialised in declaration order, and the child's
  // arguments are built from this path.
  fs::path record;
  Child child;
};

// Runs each job on a thread of its own, and notes the threads.
struct ThreadRunner {
  // Guards the set of thread ids, which job threads fill while a test may be reading it.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  LinkJobRunner runner() {
    // The runner captures this object by pointer and its threads are detached, so the object has
    // to outlive the jobs started through it.
    return [this](std::function<void()> job) {
      std::thread([this, job = std::move(job)] {
        {
          // The lock covers just the note of the thread id; held during job() it would make the
          // jobs run one after another.
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        job();
      }).detach();
    };
  }
};

class RecordingHandler : public LinkHandler {
 public:
  Reply handle(const Message& message, const LinkCaller& caller) override {
    // Held through the optional sleep as well, so handler calls queue up behind each other. With
    // 50 calls at 20 ms that keeps job threads alive together for about a second.
    std::lock_guard lock(mutex);
    callers.push_back(caller);
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    JsonObject result;
    result.push_back_unchecked("pinned", JsonValue(JsonArray{}));
    return reply_ok(message, JsonValue(std::move(result)));
  }
  std::mutex mutex;
  std::vector<LinkCaller> callers;
  bool slow = false;
};

struct NoteServer {
  NoteServer()
      : handler(std::make_shared<RecordingHandler>()),
        server(LinkServer::start(*find_app("note"), handler, runner.runner())) {
    EXPECT_TRUE(server.has_value());
  }
  // Declared first and so destroyed last: the server goes first, then this reference to the
  // handler, and the runner whose address the server's callback holds goes after both.
  ThreadRunner runner;
  std::shared_ptr<RecordingHandler> handler;
  std::expected<std::unique_ptr<LinkServer>, LinkError> server;
};

// Calls Handle straight over the bus, without the link client and its checks, so a test can send
// text the client might not. Returns the reply text, or "error " and the bus message when the call
// itself fails.
std::string call_handle(const std::string& text) {
  // GLib shares one session connection per process while someone holds a reference. If the unref
  // at the end drops the last one, the next call opens a new connection under a new bus name.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      connection, "com.tessaridge.Note1", "/com/tessaridge/Link1", "com.tessaridge.Link1", "Handle",
      g_variant_new("(s)", text.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10'000,
      nullptr, &error);
  std::string out;
  if (answer) {
    const gchar* s = nullptr;
    // "&s" borrows the string from the variant, so it is copied to out before the variant is
    // released.
    g_variant_get(answer, "(&s)", &s);
    out = s;
    g_variant_unref(answer);
  } else {
    out = std::string("error ") + error->message;
    g_error_free(error);
  }
  g_object_unref(connection);
  return out;
}

const std::string kPinned = R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.pinned"})";

TEST(DbusLinkServer, IntrospectionDeclaresHandleAndChanged) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  NoteServer note;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* xml = g_dbus_connection_call_sync(
      connection, "com.tessaridge.Note1", "/com/tessaridge/Link1",
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(xml, nullptr);
  const gchar* text = nullptr;
  g_variant_get(xml, "(&s)", &text);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
  ASSERT_NE(node, nullptr);
  GDBusInterfaceInfo* link = g_dbus_node_info_lookup_interface(node, "com.tessaridge.Link1");
  ASSERT_NE(link, nullptr);
  ASSERT_NE(link->methods[0], nullptr);
  EXPECT_STREQ(link->methods[0]->name, "Handle");
  EXPECT_STREQ(link->methods[0]->in_args[0]->name, "json");
  EXPECT_STREQ(link->methods[0]->in_args[0]->signature, "s");
  EXPECT_STREQ(link->methods[0]->out_args[0]->signature, "s");
  // The method array ends in a null pointer, so this proves Handle is the sole method.
  EXPECT_EQ(link->methods[1], nullptr);
  EXPECT_STREQ(link->signals[0]->name, "Changed");
  EXPECT_STREQ(link->signals[0]->args[0]->name, "topic");
  // An interface without properties may carry a null array or one holding just its terminator;
  // both are accepted.
  EXPECT_EQ(link->properties == nullptr || link->properties[0] == nullptr, true);
  g_dbus_node_info_unref(node);
  g_variant_unref(xml);
  // Another method of the interface is the bus layer's error, not a reply text.
  GError* error = nullptr;
  GVariant* other = g_dbus_connection_call_sync(
      connection, "com.tessaridge.Note1", "/com/tessaridge/Link1", "com.tessaridge.Link1", "Other",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_EQ(other, nullptr);
  ASSERT_NE(error, nullptr);
  g_error_free(error);
  g_object_unref(connection);
}

TEST(DbusLinkServer, GdbusCallIsServedUnverified) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  NoteServer note;
  const std::string output = testing::gdbus_handle(kPinned);
  EXPECT_NE(output.find(R"("re":"abcdefgh","ok":true)"), std::string::npos) << output;
  std::lock_guard lock(note.handler->mutex);
  ASSERT_EQ(note.handler->callers.size(), 1u);
  // The link folder is empty, so no manifest can match the gdbus program. The call is still
  // served; it merely arrives without a verified app, while the pid is known from the bus.
  EXPECT_FALSE(note.handler->callers[0].verified_app.has_value());
  EXPECT_TRUE(note.handler->callers[0].pid.has_value());
}

TEST(DbusLinkServer, OverSizeTextIsAnsweredBeforeAnything) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  NoteServer note;
  // One byte more than 256 KiB (262,144). The reply's "re" is empty because no id was taken from
  // the text, and the count of 0 below shows that the size was checked before the bus was asked
  // who is calling.
  EXPECT_EQ(
      call_handle(std::string(262'145, ' ')),
      R"j({"v":1,"re":"","ok":false,"error":{"code":"too_big","msg":"mensaje demasiado grande (262145 bytes)"}})j");
  EXPECT_EQ((*note.server)->pid_queries(), 0u);
  // Held, so that both calls come from one connection.
  GDBusConnection* held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  EXPECT_NE(call_handle(kPinned).find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ((*note.server)->pid_queries(), 1u);
  // A caller's process is asked once per connection: the daemon's answer cannot change.
  EXPECT_NE(call_handle(kPinned).find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ((*note.server)->pid_queries(), 1u);
  g_object_unref(held);
}

TEST(DbusLinkServer, SiblingsAreVerifiedByTheirProgramOnly) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  // Gives note a manifest, which the sending side needs before it will call, with a program that
  // is not the fake, so that the fake matches no manifest yet.
  dir.install("note", "/bin/sh");
  NoteServer note;
  const auto send = [&](const std::string& from, std::vector<std::string> env) {
    const fs::path out = dir.root() / "out";
    // Removes the previous answer, so that a sender that fails to write cannot pass on the
    // strength of an old file.
    fs::remove(out);
    Child child(
        {fake_sibling_path().string(), "send", "note", from, "note.pinned", "{}", out.string()},
        std::move(env));
    child.wait();
    return read_bytes(out);
  };
  // Unlisted, the fake is an unverified sender, whatever its environment claims.
  EXPECT_NE(send("note", {"APPIMAGE=/bin/sh"}).find(R"("ok":true)"), std::string::npos);
  dir.install("mail", fake_sibling_path());
  // The fake now matches mail's manifest, so claiming to be mail agrees with what its executable
  // shows, and claiming calendar on the next line does not.
  EXPECT_NE(send("mail", {}).find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(send("calendar", {}).find("denegado: dice venir de calendar pero es mail"),
            std::string::npos);
  std::lock_guard lock(note.handler->mutex);
  // Three messages were sent but two callers were recorded: the one refused for its false sender
  // never reached the handler.
  ASSERT_EQ(note.handler->callers.size(), 2u);
  EXPECT_FALSE(note.handler->callers[0].verified_app.has_value());
  EXPECT_EQ(note.handler->callers[1].verified_app, "mail");
}

TEST(DbusLinkServer, ConcurrentCallsRunOnSeveralWorkers) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  dir.install("note", "/bin/sh");
  NoteServer note;
  // Without the delay one job could end before the next began, and its thread id might be used
  // again, leaving a single id in the set even though several threads ran.
  note.handler->slow = true;
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 50; ++i) {
    senders.emplace_back([&] {
      auto reply =
          send_link_message("note", new_message("mail", "note.pinned", JsonValue::object()));
      if (reply && reply->ok) ++ok;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(ok.load(), 50);
  std::lock_guard lock(note.runner.mutex);
  EXPECT_GT(note.runner.threads.size(), 1u);
}

TEST(DbusLinkServer, ChangedReachesASubscriber) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  NoteServer note;
  testing::ChangedCounter counter;
  ASSERT_TRUE(emit_link_changed((*note.server)->connection(), "note.pinned").has_value());
  // Returns as soon as a topic arrives; the five seconds are an upper bound. Signals are
  // dispatched inside pump, so without this call topics would stay empty.
  counter.pump(std::chrono::seconds(5), [&] { return !counter.topics.empty(); });
  EXPECT_EQ(counter.topics, std::vector<std::string>{"note.pinned"});
  // A connection without the link object has nothing to send it from.
  EXPECT_EQ(emit_link_changed(counter.connection(), "note.pinned").error().kind,
            LinkErrorKind::transport);
}

struct ClientCase {
  const char* script;
  std::string verdict;
};

// Flattens the three outcomes into one comparable text: "ok", "error reply disabled" when the
// sibling answered with an error, or "not_installed: mail" when the send itself failed.
std::string verdict_of(const std::expected<Reply, LinkError>& reply) {
  if (!reply) return std::string(link_error_code(reply.error())) + ": " + reply.error().detail;
  return reply->ok ? "ok" : "error reply " + reply->error->code;
}

TEST(DbusLinkClient, AnswersOfARunningSibling) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  dir.install("mail", fake_sibling_path());
  const fs::path launched = dir.root() / "launched";
  ::setenv("FAKE_SIBLING_LAUNCHED", launched.c_str(), 1);
  // The scripts cover a good reply, an error reply, one of 262145 bytes, broken JSON, a bus error
  // and silence. The last four have to surface as errors of the send, not as replies.
  const ClientCase cases[] = {
      {"ok", "ok"},
      {"error", "error reply disabled"},
      {"big", "too_big: 262145"},
      {"badjson", "bad_json: invalid literal at line 1 column 2"},
      {"denied", "transport: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: no"},
      {"stall", "transport: sin respuesta"},
  };
  for (const ClientCase& c : cases) {
    // Built anew for each script; its destructor kills the process at the end of the pass, which
    // gives up the bus name the next fake needs.
    FakeServer fake(dir.root(), "mail", c.script);
    const Message message = new_message("note", "mail.compose", JsonValue::object());
    // A 500 ms budget, so that the stall case ends quickly.
    auto reply = send_link_message("mail", message, {std::chrono::milliseconds(500), {}});
    EXPECT_EQ(verdict_of(reply), c.verdict) << c.script;
    // The message did arrive, even where the verdict is a failure, so the verdicts come from the
    // answers and not from a send that never happened.
    EXPECT_NE(fake.received().find(message.id), std::string::npos) << c.script;
  }
  // A sibling that is running but answers badly, or not at all, must not be started a second time;
  // a launch would have created this file.
  EXPECT_FALSE(fs::exists(launched));
  ::unsetenv("FAKE_SIBLING_LAUNCHED");
}

TEST(DbusLinkClient, AbsentSiblingIsLaunchedUnlessTheActionReads) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  dir.install("mail", fake_sibling_path(), {"--from-manifest"});
  const fs::path launched = dir.root() / "launched";
  ::setenv("FAKE_SIBLING_LAUNCHED", launched.c_str(), 1);
  // mail.unread is a read action: with the sibling absent the send fails instead of starting it.
  EXPECT_EQ(verdict_of(
                send_link_message("mail", new_message("note", "mail.unread", JsonValue::object()))),
            "transport: no está en marcha");
  const Message message = new_message("note", "mail.compose", JsonValue::object());
  // mail.compose delivers, so the absent sibling is launched and the reply says so instead of
  // carrying an answer from the app.
  auto reply = send_link_message("mail", message);
  ASSERT_TRUE(reply.has_value()) << reply.error().detail;
  EXPECT_EQ(reply_to_json(*reply),
            R"({"v":1,"re":")" + message.id + R"(","ok":true,"result":{"launched":true}})");
  // The reply does not wait for the launched program to get going, so its record has to be awaited
  // before it is read.
  ASSERT_TRUE(wait_for_file(launched));
  const fs::path file = dir.root() / "link" / (message.id + ".json");
  // One argument per line: the program, then the manifest's own arguments, then --link and the
  // path of the file that holds the message.
  EXPECT_EQ(read_bytes(launched),
            fake_sibling_path().string() + "\n--from-manifest\n--link\n" + file.string() + "\n");
  EXPECT_EQ(read_bytes(file), message_to_json(message));
  ::unsetenv("FAKE_SIBLING_LAUNCHED");
}

TEST(DbusLinkClient, NoManifestNoCall) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  FakeServer fake(dir.root(), "mail", "ok");
  // mail is running and would answer, yet without a manifest the send stops before the bus.
  EXPECT_EQ(verdict_of(send_link_message("mail",
                                         new_message("note", "mail.compose", JsonValue::object()))),
            "not_installed: mail");
  // mail has no manifest here either, but the verdict is not_served: the table of actions is
  // consulted before the installed apps.
  EXPECT_EQ(verdict_of(
                send_link_message("mail", new_message("note", "note.pinned", JsonValue::object()))),
            "not_served: note.pinned");
  EXPECT_EQ(fake.received(), "");
}

TEST(DbusLinkClient, StallAtTheRealBudget) {
  REQUIRE_BUS();
  LinkDirFixture dir;
  dir.install("mail", fake_sibling_path());
  FakeServer fake(dir.root(), "mail", "stall");
  // No options are passed, so this waits out the default time limit and is slow by design.
  EXPECT_EQ(verdict_of(send_link_message("mail",
                                         new_message("note", "mail.compose", JsonValue::object()))),
            "transport: sin respuesta");
}

}  // namespace
}  // namespace vell
