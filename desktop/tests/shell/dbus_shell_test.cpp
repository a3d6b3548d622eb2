// The shell on a private session bus: one instance per session, the tray's activation token,
// and the KWin script against a stand-in for KWin's scripting service (KWin is not on this
// machine; the stand-in answers as its D-Bus interface documents). Named Dbus*: they skip
// without DBUS_SESSION_BUS_ADDRESS.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/shell/activation.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/kwin.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/tests/fake_bus.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace vell {
namespace {

using testing::BusPeer;

// A missing file gives an empty string, so callers can poll a file that another process has yet to
// create.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls on the calling thread every 5 ms and returns as soon as the condition holds, or false once
// the deadline has passed. The condition is tested before the clock, so it runs at least once. The
// steady clock keeps changes of the system time out of the limit.
bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process id keeps test runs at the same time apart, as in vell-kwin-1234. Removing the folder
// first clears what an earlier process with the same id may have left.
std::filesystem::path fresh_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vell-" + std::string(name) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The id becomes a bus name, and no part of such a name may begin with a digit, hence the p before
// the process id. The id also keeps runs that share a bus from claiming each other's names.
std::string test_app_id(std::string_view tag) {
  return "com.tessaridge.notetest." + std::string(tag) + ".p" + std::to_string(getpid());
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the lookup stays valid after env_of returns. A name not in the
  // map gives nullopt, while an empty value is returned as an empty string.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- Single instance ------------------------------------------------------------------------

class Launches {
 public:
  // The lock lets the handler add launches on one thread while the test reads them on another.
  void add(SecondLaunch launch) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(launch));
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // Returns a copy, so the result stays valid after the lock is released. An index past the end
  // throws.
  SecondLaunch at(size_t i) const {
    std::lock_guard lock(mu_);
    return seen_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<SecondLaunch> seen_;
};

TEST(DbusSingleInstance, LaterLaunchesAreHandedToTheFirst) {
  VELL_REQUIRE_SESSION_BUS();
  const std::string id = test_app_id("inproc");
  auto first = claim_single_instance(id, {"vellnote"}, env_of({}));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<InstancePrimary>(*first));
  // A reference into the object owned by first; it is valid only while first holds
  // InstancePrimary.
  SingleInstance& service = *std::get<InstancePrimary>(*first).service;

  // Before the shell listens: kept until a handler is set.
  auto second = claim_single_instance(id, {"vellnote", "--new-page"},
                                      env_of({{"XDG_ACTIVATION_TOKEN", "tok-2"}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<InstanceHandedOver>(*second));

  Launches launches;
  service.set_handler([&](SecondLaunch launch) { launches.add(std::move(launch)); });
  // No wait is needed here: set_handler has to deliver the kept launch before it returns.
  ASSERT_EQ(launches.size(), 1u);
  // The activation token travels as an extra last argument, made from the second launch's
  // environment.
  EXPECT_EQ(launches.at(0).args,
            (std::vector<std::string>{"vellnote", "--new-page", "--vell-activation-token=tok-2"}));
  gchar* cwd = g_get_current_dir();
  EXPECT_EQ(launches.at(0).cwd, cwd);
  g_free(cwd);

  // An empty token counts as none, so the arguments must arrive without the extra one.
  auto third = claim_single_instance(id, {"vellnote", "vellnote:page/x"},
                                     env_of({{"XDG_ACTIVATION_TOKEN", ""}}));
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<InstanceHandedOver>(*third));
  // The claim can return before the handler has run, so this delivery is waited for.
  ASSERT_TRUE(wait_for([&] { return launches.size() == 2; }));
  EXPECT_EQ(launches.at(1).args, (std::vector<std::string>{"vellnote", "vellnote:page/x"}));

  // The name goes with the service; the next launch is the first again.
  first->emplace<InstanceAlone>();
  // The emplace above destroyed the service, so the reference to it must not be used from here on.
  // The name must already be free for this claim to become the primary.
  auto again = claim_single_instance(id, {"vellnote"}, env_of({}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<InstancePrimary>(*again));
}

// An unreachable bus is not an error: the claim succeeds as InstanceAlone. The address is passed
// in, so this test runs without a session bus too.
TEST(DbusSingleInstance, NoBusMeansAlone) {
  auto claim = claim_single_instance(test_app_id("nobus"), {"vellnote"}, env_of({}),
                                     "unix:path=/nonexistent/bus");
  ASSERT_TRUE(claim);
  EXPECT_TRUE(std::holds_alternative<InstanceAlone>(*claim));
}

// A launch as start-up makes it: the instance is decided first, and only the first instance
// opens its workspace database. Runs only inside the processes spawned below.
TEST(DbusSingleInstanceChild, Launch) {
  const char* dir_text = std::getenv("VELL_SI_CHILD_DIR");
  const char* id = std::getenv("VELL_SI_APP_ID");
  // In an ordinary run of the test program these variables are not set, and the test skips itself.
  if (dir_text == nullptr || id == nullptr) GTEST_SKIP() << "spawned by LaunchedTogether only";
  const std::filesystem::path dir(dir_text);
  const std::string me = std::to_string(getpid());
  // No lookup is passed, so the token comes from the environment that spawn_launch gave this
  // process.
  auto claim = claim_single_instance(id, {"vellnote", "--new-page", "--tag=" + me});
  // The parent reads the result from the exit status: 3 for a failed claim or no bus, 0 for a
  // launch handed over. _Exit ends the process at once, without the test framework's own result.
  if (!claim || std::holds_alternative<InstanceAlone>(*claim)) std::_Exit(3);
  if (std::holds_alternative<InstanceHandedOver>(*claim)) std::_Exit(0);

  auto& service = *std::get<InstancePrimary>(*claim).service;
  std::filesystem::create_directories(dir / "accounts" / "a");
  {
    // Opened for appending, so a second process that got this far would add a second line instead
    // of hiding the first.
    std::ofstream db(dir / "accounts" / "a" / "workspace.db", std::ios::app);
    db << me << "\n";
  }
  // The folder and process id are captured by value. A launch that arrived while the database was
  // being written is kept until this call.
  service.set_handler([dir, me](SecondLaunch launch) {
    std::ofstream out(dir / ("received-" + me), std::ios::app);
    for (const std::string& arg : launch.args) out << arg << "\n";
  });
  // Waits for the parent's stop file, but for a bounded number of turns: 60,000 sleeps of 1 ms, a
  // minute or somewhat more. A child whose parent has died therefore still ends.
  for (int i = 0; i < 60'000 && !std::filesystem::exists(dir / "stop"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::_Exit(0);
}

// Starts this same test program again, limited to the Launch test, with its own token. Returns the
// child's process id, or -1 if it could not be started; the caller must wait for the child.
pid_t spawn_launch(const std::filesystem::path& dir, const std::string& id, int n) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // An inherited token is dropped because a second entry of the same name would leave two
    // values, and getenv could return the inherited one.
    if (!entry.starts_with("XDG_ACTIVATION_TOKEN=")) env_text.emplace_back(entry);
  }
  env_text.push_back("VELL_SI_CHILD_DIR=" + dir.string());
  env_text.push_back("VELL_SI_APP_ID=" + id);
  env_text.push_back("XDG_ACTIVATION_TOKEN=tok-" + std::to_string(n));
  std::vector<char*> envp;
  // The pointers are taken only after the last push_back, since growing env_text would move its
  // strings and leave them dangling. The list must end with a null pointer.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DbusSingleInstanceChild.Launch";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's stdout to /dev/null, so its test report does not mix with the parent's;
  // stderr is left as it is.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A last line without a newline still counts, so a line that is being written may be seen
// incomplete. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Either process may become the first, so the test takes the one that ends as the second and
// derives the expected token and arguments from that. Each round has its own folder and id, so
// nothing carries over.
TEST(DbusSingleInstance, TwoLaunchesTogetherLeaveOneProcessAndOneOpenDatabase) {
  VELL_REQUIRE_SESSION_BUS();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto dir = fresh_dir("si-round" + std::to_string(round));
    const std::string id = test_app_id("together" + std::to_string(round));
    const pid_t a = spawn_launch(dir, id, 1);
    const pid_t b = spawn_launch(dir, id, 2);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    pid_t ended = 0;
    int status = 0;
    ASSERT_TRUE(wait_for([&] {
      // With WNOHANG the result is 0 while both children run. Once one has ended, this call also
      // reaps it and fills in status.
      ended = waitpid(-1, &status, WNOHANG);
      return ended == a || ended == b;
    })) << "neither launch ended";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const pid_t second = ended;
    const pid_t first = second == a ? b : a;
    // A result of 0 means that the child exists and has not ended.
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first instance must still run";

    const auto received = dir / ("received-" + std::to_string(first));
    // The handler writes one line per argument, so the file may be seen half written. Three
    // arguments and the token make four lines.
    ASSERT_TRUE(wait_for([&] { return lines_of(read_file(received)).size() >= 4; }));
    const std::string token = second == a ? "tok-1" : "tok-2";
    EXPECT_EQ(lines_of(read_file(received)),
              (std::vector<std::string>{"vellnote", "--new-page", "--tag=" + std::to_string(second),
                                        "--vell-activation-token=" + token}));
    // Exactly one line, with the first instance's id: the second never reached the database.
    EXPECT_EQ(lines_of(read_file(dir / "accounts" / "a" / "workspace.db")),
              std::vector<std::string>{std::to_string(first)});

    std::ofstream(dir / "stop") << "";
    // Waits for the child to see the stop file, so the folder is removed only after the child is
    // done with it.
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::filesystem::remove_all(dir);
  }
}

// ---- The tray's activation token ------------------------------------------------------------

GVariant* call_peer_to_self(BusPeer& peer, const char* interface, GVariant* body, GError** error) {
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The name is copied before the unref, since the returned pointer belongs to the connection. The
  // peer calls this name from a connection of its own, so the message crosses the bus and reaches
  // the filter.
  std::string unique = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  // Gives up after 5 seconds. On failure the result is null and error is set; the caller frees the
  // reply or the error.
  return g_dbus_connection_call_sync(peer.conn(), unique.c_str(), "/StatusNotifierItem", interface,
                                     "ProvideXdgActivationToken", body, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

TEST(DbusTrayToken, FilterStoresTheTokenAndAnswers) {
  VELL_REQUIRE_SESSION_BUS();
  install_tray_token_filter();
  BusPeer peer;
  // Taking a token also removes it, so this clears one that an earlier test may have left.
  take_activation_token();

  GError* error = nullptr;
  GVariant* reply = call_peer_to_self(peer, "org.kde.StatusNotifierItem",
                                      g_variant_new("(s)", "tok-tray-1"), &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_TRUE(g_variant_is_of_type(reply, G_VARIANT_TYPE_UNIT));
  g_variant_unref(reply);
  reply = call_peer_to_self(peer, "org.kde.StatusNotifierItem", g_variant_new("(s)", "tok-tray-2"),
                            &error);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  // Two tokens were sent and none taken in between: the later one replaces the earlier.
  auto taken = take_activation_token();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "tok-tray-2");

  // Without a string it is still answered, and nothing is stored.
  reply = call_peer_to_self(peer, "org.kde.StatusNotifierItem", g_variant_new("(u)", 5u), &error);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  // The store was emptied by the take above, so a token here could only come from the call without
  // a string.
  EXPECT_FALSE(take_activation_token());

  // The same member on another interface passes on (and nothing here serves it).
  reply = call_peer_to_self(peer, "org.example.Other", g_variant_new("(s)", "tok-x"), &error);
  EXPECT_EQ(reply, nullptr);
  // The failed call set the error, which has to be freed here.
  g_clear_error(&error);
  EXPECT_FALSE(take_activation_token());
}

// ---- KWin -----------------------------------------------------------------------------------

constexpr char kScriptingXml[] =
    "<node><interface name='org.kde.kwin.Scripting'>"
    "<method name='loadScript'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='i' direction='out'/></method>"
    "<method name='unloadScript'><arg type='s' direction='in'/><arg type='b' direction='out'/>"
    "</method></interface></node>";
constexpr char kScriptXml[] =
    "<node><interface name='org.kde.kwin.Script'><method name='run'/></interface></node>";

// KWin's scripting service as far as the activation uses it.
class FakeKWin {
 public:
  // Claims the KWin name and serves two objects: the scripting service, and the script object that
  // a load refers to. The handlers record the calls in order, and the tests compare that list. If
  // the name is already taken, owned() is false and the fixture stops.
  FakeKWin() {
    owned_ = peer_.own_name("org.kde.KWin");
    peer_.serve(
        "/Scripting", kScriptingXml,
        [this](const std::string& method, GVariant* params, GDBusMethodInvocation*) -> GVariant* {
          std::lock_guard lock(mu_);
          if (method == "loadScript") {
            const gchar *path = nullptr, *name = nullptr;
            // The & in the format borrows the strings from params instead of copying them, so they
            // are copied into the fields before the handler returns.
            g_variant_get(params, "(&s&s)", &path, &name);
            calls.push_back("load " + std::string(name));
            loaded_path = path;
            // The script is read during the call because the activation removes the file
            // afterwards.
            loaded_text = read_file(path);
            return g_variant_new("(i)", load_answer);
          }
          const gchar* name = nullptr;
          g_variant_get(params, "(&s)", &name);
          calls.push_back("unload " + std::string(name));
          return g_variant_new("(b)", TRUE);
        });
    // The number in the path is the default load_answer: after loadScript returns 7, the
    // activation must call run on /Scripting/Script7.
    peer_.serve(
        "/Scripting/Script7", kScriptXml,
        [this](const std::string&, GVariant*, GDBusMethodInvocation* invocation) -> GVariant* {
          std::lock_guard lock(mu_);
          calls.push_back("run");
          if (run_fails) {
            // This already answers the call, so there is no reply value left to return.
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "script failed");
            return nullptr;
          }
          return g_variant_new("()");
        });
  }
  ~FakeKWin() {
    if (owned_) peer_.release_name("org.kde.KWin");
  }
  bool owned() const { return owned_; }

  // Guards the record below, which the bus handlers write; the tests hold it while they read the
  // calls.
  std::mutex mu_;
  int load_answer = 7;
  bool run_fails = false;
  std::vector<std::string> calls;
  std::string loaded_path;
  std::string loaded_text;

 private:
  // Declared after the fields its handlers use, so it is destroyed before them.
  BusPeer peer_;
  bool owned_ = false;
};

class DbusKWin : public ::testing::Test {
 protected:
  void SetUp() override {
    VELL_REQUIRE_SESSION_BUS();
    dir_ = fresh_dir("kwin");
    // The script file goes into XDG_RUNTIME_DIR. Pointing that at the test's own folder lets
    // folder_empty() show whether the file was removed.
    env_ = env_of({{"XDG_RUNTIME_DIR", dir_.string()}});
    kwin_ = std::make_unique<FakeKWin>();
    ASSERT_TRUE(kwin_->owned());
  }
  void TearDown() override {
    kwin_.reset();
    kwin_presence_forget();
    // A test skipped in SetUp still comes here, with no folder made yet.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool folder_empty() const { return std::filesystem::is_empty(dir_); }

  std::filesystem::path dir_;
  EnvLookup env_;
  std::unique_ptr<FakeKWin> kwin_;
};

TEST_F(DbusKWin, LoadsRunsUnloadsAndRemovesTheScript) {
  auto done = kwin_activate("Vell Note", "com.tessaridge.note", env_);
  ASSERT_TRUE(done) << done.error();
  const std::string pid = std::to_string(getpid());
  std::lock_guard lock(kwin_->mu_);
  ASSERT_EQ(kwin_->calls.size(), 3u);
  EXPECT_TRUE(kwin_->calls[0].starts_with("load vell-front-" + pid + "-"));
  EXPECT_EQ(kwin_->calls[1], "run");
  // Dropping the five characters of "load " leaves the script's name: "load vell-front-1234-1"
  // would give vell-front-1234-1. The same name must be unloaded, and with .js added it names the
  // file.
  EXPECT_EQ(kwin_->calls[2], "unload " + kwin_->calls[0].substr(5));
  EXPECT_EQ(kwin_->loaded_path, (dir_ / (kwin_->calls[0].substr(5) + ".js")).string());
  // The application id is passed with its quotes, as it stands in the script.
  EXPECT_EQ(kwin_->loaded_text, kwin_script_text(static_cast<uint32_t>(getpid()), "Vell Note",
                                                 "\"com.tessaridge.note\""));
  EXPECT_TRUE(folder_empty());
}

TEST_F(DbusKWin, NamesNeverRepeat) {
  ASSERT_TRUE(kwin_activate("a", "com.tessaridge.note", env_));
  ASSERT_TRUE(kwin_activate("b", "com.tessaridge.note", env_));
  std::lock_guard lock(kwin_->mu_);
  ASSERT_EQ(kwin_->calls.size(), 6u);
  // One activation makes three calls, so entries 0 and 3 are the two loads. The process is the
  // same for both, so the rest of the name has to differ.
  EXPECT_NE(kwin_->calls[0], kwin_->calls[3]);
}

TEST_F(DbusKWin, NegativeScriptNumberStopsBeforeRun) {
  kwin_->load_answer = -1;
  auto done = kwin_activate("Vell Note", "com.tessaridge.note", env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "loadScript = -1");
  std::lock_guard lock(kwin_->mu_);
  // A negative number means nothing was loaded, so neither run nor unload may follow; the file is
  // removed all the same.
  ASSERT_EQ(kwin_->calls.size(), 1u);
  EXPECT_TRUE(folder_empty());
}

TEST_F(DbusKWin, FailedRunStillUnloads) {
  kwin_->run_fails = true;
  auto done = kwin_activate("Vell Note", "com.tessaridge.note", env_);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("script failed"), std::string::npos) << done.error();
  std::lock_guard lock(kwin_->mu_);
  // Load, run and unload are all expected: a failed run must not leave the script loaded, and the
  // caller still gets the run's error.
  ASSERT_EQ(kwin_->calls.size(), 3u);
  EXPECT_TRUE(kwin_->calls[2].starts_with("unload "));
  EXPECT_TRUE(folder_empty());
}

// The time is passed in, so the test need not wait. At 59 seconds the cached answer still says
// present although KWin has left; at 61 the bus is asked again and the answer changes.
TEST_F(DbusKWin, PresenceIsAskedOnceAMinute) {
  const auto t0 = std::chrono::steady_clock::now();
  kwin_presence_forget();
  EXPECT_TRUE(kwin_present(t0));
  kwin_.reset();  // KWin leaves
  EXPECT_TRUE(kwin_present(t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(kwin_present(t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace vell
