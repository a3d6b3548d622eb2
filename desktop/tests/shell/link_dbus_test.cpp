// The application's link service on the private session bus of `dbus-run-session`: a fake dock
// (the link library's fake sibling, named by a manifest) puts, lists and deletes sticky notes;
// any other caller is refused; a subscriber counts the change signals.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/link.hpp"
#include "desktop/shell/link_pending.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "engine/sticky/sticky.hpp"
#include "link/tests/link_test_support.hpp"

extern char** environ;

namespace vell::testing {
namespace {

namespace fs = std::filesystem;

bool have_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

fs::path fake_sibling() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "link" / "fake_sibling";
}

// Runs a program to its end.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DbusLinkDesktop : public AppFixture {
 protected:
  void SetUp() override {
    if (!have_bus()) GTEST_SKIP() << "no session bus";
    forget_link_context_for_tests();
    clear_pending_notes_for_tests();
    link_dir_.install("dock", fake_sibling());
    link_dir_.install("note", fs::read_symlink("/proc/self/exe"));
    account_ = add_account();
    open(account_);
    set_setting("stickyAccount", JsonValue(account_));
    set_link_context(AppHandle(), state_);
    start_link_service(state_->runtime);
    ASSERT_TRUE(link_service_running()) << "the service did not start";
  }
  void TearDown() override { forget_link_context_for_tests(); }

  // The fake dock's exchange with this application: the reply's JSON, or "error ...".
  JsonValue dock(std::string_view action, std::string_view payload) {
    const fs::path out = link_dir_.root() / ("reply-" + std::to_string(++calls_));
    EXPECT_EQ(run({fake_sibling().string(), "send", "note", "dock", std::string(action),
                   std::string(payload), out.string()}),
              0);
    auto reply = json_from_slice(read_bytes(out));
    EXPECT_TRUE(reply) << read_bytes(out);
    return reply ? std::move(*reply) : JsonValue();
  }
  std::string result(const JsonValue& reply, std::string_view key) {
    const JsonValue* r = reply.get("result");
    const JsonValue* v = r ? r->get(key) : nullptr;
    return v ? json_to_vec(*v) : "absent in " + json_to_vec(reply);
  }

  LinkDirFixture link_dir_;
  std::string account_;
  int calls_ = 0;
};

TEST_F(DbusLinkDesktop, TheDockPutsListsAndDeletesWithRevisions) {
  JsonValue put = dock("note.sticky.put", R"({"id":"note-0001","text":"abc"})");
  EXPECT_EQ(result(put, "conflict"), "false");
  EXPECT_EQ(result(put, "rev"), "1934592791878077");
  JsonValue stale = dock("note.sticky.put", R"({"id":"note-0001","text":"new","base_rev":1})");
  EXPECT_EQ(result(stale, "conflict"), "true");
  EXPECT_EQ(result(stale, "text"), R"("abc")");
  JsonValue changed =
      dock("note.sticky.put", R"({"id":"note-0001","text":"new","base_rev":1934592791878077})");
  EXPECT_EQ(result(changed, "conflict"), "false");
  JsonValue listed = dock("note.sticky.list", "{}");
  const JsonValue* notes = listed.get("result") ? listed.get("result")->get("notes") : nullptr;
  ASSERT_TRUE(notes && notes->as_array() && notes->as_array()->size() == 1) << json_to_vec(listed);
  EXPECT_EQ(json_to_vec(*notes->at(0)->get("text")), R"("new")");
  const std::string rev = json_to_vec(*notes->at(0)->get("rev"));
  JsonValue deleted = dock("note.sticky.delete", R"({"id":"note-0001","base_rev":)" + rev + "}");
  EXPECT_EQ(result(deleted, "conflict"), "false");
  EXPECT_EQ(result(dock("note.sticky.list", "{}"), "trashed"), R"(["note-0001"])");
}

TEST_F(DbusLinkDesktop, AnyOtherCallerGetsOnlyTheDock) {
  const std::string message =
      R"({"v":1,"id":"abcdefgh","from":"dock","action":"note.sticky.put","payload":{"id":"note-0001","text":"x"}})";
  const std::string output = gdbus_handle(message);
  EXPECT_NE(output.find(R"("code":"denied","msg":"denegado: solo Vell Dock")"), std::string::npos)
      << output;
}

TEST_F(DbusLinkDesktop, ChangeSignalsPinnedAtOnceStickyOnceAfterABurst) {
  ChangedCounter counter;
  notify_pinned_changed();
  notify_pinned_changed();
  StickyServices services = link_sticky_services();
  auto session = find_open_session(*state_, account_);
  for (int i = 0; i < 10; ++i) {
    {
      auto repo = session->repository->lock();
      auto put = sticky_put(*repo, "Sticky notes", "burst-" + std::to_string(1000 + i), "t",
                            std::nullopt, std::nullopt);
      ASSERT_TRUE(put) << put.error();
    }
    emit_workspace_changes(ctx_, services, std::vector<std::string>{account_});
  }
  counter.pump(std::chrono::milliseconds(1500));
  EXPECT_EQ(counter.count("note.pinned"), 2u);
  EXPECT_EQ(counter.count("note.sticky"), 1u);
}

TEST(DbusLinkDesktopStart, NoBusLeavesTheServiceOffAndSignalsSilent) {
  LogCapture logs;
  forget_link_context_for_tests();
  RuntimeOptions options;
  options.thread_name = "vell-test-link";
  options.workers = 1;
  auto runtime = Runtime::build(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error();
  start_link_service(*runtime, "unix:path=/nonexistent/vell-bus");
  EXPECT_EQ(logs.containing("link: sin servidor (transport)").size(), 1u);
  EXPECT_FALSE(link_service_running());
  notify_pinned_changed();  // nothing to send it on
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace vell::testing
