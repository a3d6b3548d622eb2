// The update commands' bodies: the application's notifier, the install step and a second
// install that joins the running one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/commands/cmd_update.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/tests/recording_shell.hpp"
#include "engine/base/fmt.hpp"
#include "engine/tests/update/update_fixture.hpp"

namespace vell {
namespace {

using testing::Reply;
using testing::RecordingShell;
using testing::TestServer;

// Tests the update check, the install that follows it and the step that puts a downloaded package
// in place. The updater reads a feed signed with the fixture's key, from a loopback server or from
// a closed port when the check has to fail. Hooks stand in for the environment, for opening or
// starting a package and for leaving the application, so that an install can run to its end inside
// the test. A check must have found an update before an install is run. The last tests work on
// real files and a real child process in the fixture's directory.
std::string read_all(const std::filesystem::path& p) {
  // A file that cannot be opened reads as empty, so comparing the contents also catches a missing
  // file.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UpdateCommandsTest : public testing::UpdaterFixture {
 protected:
  std::shared_ptr<Updater> app_updater(const std::string& feed, NotifierSlot slot,
                                       std::optional<std::string> kind = "deb") {
    UpdaterDeps deps;
    // The updater trusts the key that signer_ signs the test feeds with; an envelope signed by
    // another key would not pass for an update.
    deps.keys = signer_.keys();
    auto env = [feed](std::string_view name) -> std::optional<std::string> {
      // Only the feed's address is answered; any other variable reads as unset, whatever the
      // machine running the test has set.
      if (name == "VELLNOTE_UPDATE_FEED") return feed;
      return std::nullopt;
    };
    return make_updater(dir_.path(), "1.0.12", std::move(kind), std::move(slot), env,
                        std::move(deps));
  }
};

TEST_F(UpdateCommandsTest, NoEventBeforeTheSlotIsFilledThenOnePerChange) {
  NotifierSlot slot = make_notifier_slot();
  // Nothing listens on the closed port, so the check fails at once without leaving the machine.
  // The updater shares the slot with the test, which fills it later.
  auto u = app_updater(fmt::format("http://127.0.0.1:{}/f.json", testing::closed_port()), slot);
  auto shell = std::make_shared<RecordingShell>();
  JsonValue first = update_check_answer(u, *rt_, "en");
  EXPECT_TRUE(json_to_vec(first).starts_with(R"({"state":"failed","error":")")) << json_to_vec(first);
  EXPECT_TRUE(shell->events.empty());
  slot->replace(std::make_shared<AppHandle>(shell));
  (void)update_check_answer(u, *rt_, "en");
  std::lock_guard lock(shell->mu);
  // Both events come from the second check. Those of the first, made while the slot was empty, are
  // neither kept nor delivered later.
  EXPECT_EQ(shell->events, (std::vector<std::string>{"update null", "update null"}));
}

TEST_F(UpdateCommandsTest, ASecondInstallJoinsTheRunningOne) {
  const std::string package = std::string(50'000, 'd') + ".deb";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer server;
  server.on_request([&](const testing::RecordedRequest& r) -> Reply {
    Reply reply;
    if (r.target == "/stable.json") {
      reply.body = signer_.envelope(payload("1.1.0", package), R"({"deb":"/p/vellnote.deb"})");
      return reply;
    }
    std::unique_lock lock(mu);
    // Holding the reply keeps the first install in its download for as long as the test needs. The
    // flag is tested under the mutex, so a release that comes before the wait is not lost.
    cv.wait(lock, [&] { return release; });  // held until the second install has joined
    reply.body = package;
    return reply;
  });
  auto u = app_updater(server.base_url() + "/stable.json", make_notifier_slot());
  // The expected prefix is 21 characters long, up to and including the comma. The check has to
  // succeed first, as the installs below work on the update it found.
  ASSERT_EQ(json_to_vec(update_check_answer(u, *rt_, "en")).substr(0, 21),
            R"({"state":"available",)");

  std::mutex opened_mu;
  std::vector<std::string> opened;
  UpdateInstallHooks hooks;
  // With no APPIMAGE in the environment the package is handed to open_path instead of replacing a
  // running image.
  hooks.env = [](std::string_view) { return std::nullopt; };
  hooks.open_path = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
    std::lock_guard lock(opened_mu);
    opened.push_back(p.filename().string());
    return {};
  };
  // The second install differs only in its joined hook, which lets the held download go on. An
  // install that did not join would leave the server waiting.
  UpdateInstallHooks second = hooks;
  second.joined = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  std::expected<void, std::string> a, b;
  std::thread first([&] { a = update_install_run(u, *rt_, AppHandle(), hooks); });
  // The second starts once the first holds the download.
  for (int i = 0; i < 20'000 && server.count("/p/vellnote.deb") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b = update_install_run(u, *rt_, AppHandle(), second);
  // The join comes before the checks because the other thread writes a and may write opened.
  first.join();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  // Two callers succeeded, yet the package was fetched once and opened once.
  EXPECT_EQ(server.count("/p/vellnote.deb"), 1u);
  EXPECT_EQ(opened, (std::vector<std::string>{"vellnote.deb"}));
  // Once it has ended, a new install runs on its own.
  EXPECT_TRUE(update_install_run(u, *rt_, AppHandle(), hooks));
  // The count goes from 1 to 2, so the finished install's result is not reused. The release flag
  // is still set, so this download is not held.
  EXPECT_EQ(server.count("/p/vellnote.deb"), 2u);
}

TEST_F(UpdateCommandsTest, AnAppImageIsReplacedStartedAndTheAppExits) {
  const std::filesystem::path package = dir_.path() / "pkg.AppImage";
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the package is applied.
  std::ofstream(package) << "new";
  const std::filesystem::path appimage = dir_.path() / "Vell Note.AppImage";
  std::ofstream(appimage) << "old";
  std::vector<std::string> started;
  int exits = 0;
  UpdateInstallHooks hooks;
  hooks.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "APPIMAGE") return appimage.string();
    return std::nullopt;
  };
  hooks.start = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
    started.push_back(p.string());
    return {};
  };
  // The hook returns, unlike a real exit, so the test can go on to look at the result.
  hooks.exit_app = [&](const AppHandle&) { ++exits; };
  ASSERT_TRUE(apply_update_package(AppHandle(), package, hooks));
  EXPECT_EQ(read_all(appimage), "new");
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // What gets started is the path named by APPIMAGE, which now holds the new contents, and not the
  // downloaded package.
  EXPECT_EQ(started, (std::vector<std::string>{appimage.string()}));
  EXPECT_EQ(exits, 1);
  // An empty APPIMAGE: the copy fails and nothing is started.
  hooks.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "APPIMAGE") return std::string();
    return std::nullopt;
  };
  EXPECT_FALSE(apply_update_package(AppHandle(), package, hooks));
  EXPECT_EQ(started.size(), 1u);
}

// The staging name beside the AppImage is known to anyone: a link planted there is replaced,
// never written through, and so is a leftover file (of any mode) of an earlier attempt.
TEST_F(UpdateCommandsTest, TheStagingFileNeverFollowsAPlantedLink) {
  const std::filesystem::path package = dir_.path() / "pkg.AppImage";
  std::ofstream(package) << "new";
  const std::filesystem::path appimage = dir_.path() / "notes.AppImage";
  // The staging name is the AppImage's path with its extension changed: notes.AppImage gives
  // notes.new.
  const std::filesystem::path staged = dir_.path() / "notes.new";
  const std::filesystem::path victim = dir_.path() / "victim";
  UpdateInstallHooks hooks;
  hooks.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "APPIMAGE") return appimage.string();
    return std::nullopt;
  };
  hooks.start = [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; };
  hooks.exit_app = [](const AppHandle&) {};
  for (bool link : {true, false}) {
    // Each round starts from the same state; without this the second would find the "new" of the
    // first and prove nothing.
    std::ofstream(appimage) << "old";
    std::ofstream(victim) << "keep";
    // Removes a link itself, not its target, and a name that does not exist is no error.
    std::filesystem::remove(staged);
    if (link) {
      std::filesystem::create_symlink(victim, staged);
    } else {
      std::ofstream(staged) << "leftover";
      // The leftover has mode 0777 while 0755 is expected below, so its mode must not carry over
      // to the installed file.
      std::filesystem::permissions(staged, std::filesystem::perms::all);
    }
    ASSERT_TRUE(apply_update_package(AppHandle(), package, hooks)) << link;
    // Writing through the link would have put the package's contents here.
    EXPECT_EQ(read_all(victim), "keep") << link;
    EXPECT_EQ(read_all(appimage), "new") << link;
    EXPECT_FALSE(std::filesystem::is_symlink(appimage)) << link;
    // symlink_status looks at the name itself, so a dangling link left behind would be noticed
    // too.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staged))) << link;
    struct stat st {};
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << link;
  }
  // A package that is a link is not read through either.
  const std::filesystem::path linked = dir_.path() / "linked.AppImage";
  std::filesystem::create_symlink(victim, linked);
  EXPECT_FALSE(apply_update_package(AppHandle(), linked, hooks));
  // Still the contents of the last round; reading through the link would have made it "keep".
  EXPECT_EQ(read_all(appimage), "new");
}

TEST_F(UpdateCommandsTest, TheNewAppImageStartsOnlyOnceTheOldProcessHasEnded) {
  const std::filesystem::path marker = dir_.path() / "started";
  const std::filesystem::path program = dir_.path() / "new.AppImage";
  // The script writes its argument count to the marker, which shows both that it ran and how it
  // was called.
  std::ofstream(program) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The child stands for the old application. It only sleeps, and would leave by _exit so as not
  // to run the test program's exit handlers. It is reaped after the kill, because a zombie still
  // holds its process id.
  const pid_t old = ::fork();
  if (old == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(old, 0);
  ASSERT_TRUE(start_after_process(program, old));
  // Gives a start that wrongly did not wait 300 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(marker));  // the old one still runs
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  for (int i = 0; i < 20'000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The shell creates the marker before echo writes to it, so the file can exist for a moment
  // while still empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_all(marker), "0\n");  // started without arguments
}

}  // namespace
}  // namespace vell
