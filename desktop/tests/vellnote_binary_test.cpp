// The real `vellnote` executable, built beside this test binary, run as a user would run it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tests/shell_core_fixture.hpp"
#include "engine/base/fmt.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/testing/update_feeds.hpp"

extern char** environ;

namespace vell {
namespace {

using namespace testing_shell;
namespace fs = std::filesystem;

struct Ran {
  // Stays -1 when the program could not be started, a value no exit status has.
  int status = -1;
  std::string out, err;
};

fs::path vellnote_path() {
  char buf[PATH_MAX];
  // The link leads to this test binary, so the program is found whatever the working directory is.
  // readlink() writes no terminator, hence the string built from the returned length. On failure
  // the path is empty, does not exist, and SetUp() skips the test.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path() / "vellnote";
}

// Runs the program with exactly `env` as its environment.
Ran run_vellnote(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Ran r;
  Capture out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions take effect in the child alone; the test's own output streams stay as they are.
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  std::string program = vellnote_path().string();
  std::vector<char*> argv{program.data()};
  // posix_spawn takes arrays of mutable `char*` ended by a null pointer. The copies own the text
  // the pointers lead to, so they must neither change nor go before the spawn.
  std::vector<std::string> args_copy = args, env_copy = env;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is kept apart from ordinary exit codes in the way of a shell: SIGSEGV, 11,
    // gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after waitpid(), when the child has written all it will write.
  r.out = out.text();
  r.err = err.text();
  return r;
}

class VellnoteBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running.
    if (!fs::exists(vellnote_path())) GTEST_SKIP() << "vellnote is not built beside the tests";
  }
  TempDir tmp_;
  // Names a folder that the fixture does not create, so a test can tell whether the program made
  // it.
  std::string home() const { return (tmp_.path() / "home").string(); }
};

// A build that trusts the committed test update key (whose private half is public) is never
// taken for a release: its version line says so.
#ifdef VELL_AUTOMATION
constexpr std::string_view kVersionOut =
    "Vell Note 1.0.12 (test build: trusts the public test update key)\n";
#else
constexpr std::string_view kVersionOut = "Vell Note 1.0.12\n";
#endif

TEST_F(VellnoteBinaryTest, VersionPrintsTheVersionAndCreatesNoDataFolder) {
  struct Case {
    std::vector<std::string> args;
    bool with_data_dir;
  };
  // The last case puts `--version` behind another flag: it still wins, and no update check shows
  // in the output.
  const Case cases[] = {
      {{"--version"}, true},
      {{"-V"}, false},
      {{"--check-update", "--version"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {"HOME=" + home(), "PATH=/usr/bin:/bin"};
    if (c.with_data_dir) env.push_back("VELLNOTE_DATA_DIR=" + (tmp_.path() / "data").string());
    Ran r = run_vellnote(c.args, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionOut);
    EXPECT_EQ(r.err, "");
  }
  // Checked once after all runs: neither the folder given by the variable nor a home for the
  // default one was made.
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "home"));
}

TEST_F(VellnoteBinaryTest, WithoutAGraphicalSessionItSaysSoAndEndsWithStatusOne) {
  fs::path data = tmp_.path() / "data";
  // An empty DISPLAY counts as not set, and WAYLAND_DISPLAY is absent because the child gets
  // exactly this list.
  Ran r = run_vellnote({}, {"HOME=" + home(), "VELLNOTE_DATA_DIR=" + data.string(), "DISPLAY="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Vell Note 1.0.12: cannot open the window: no graphical session "
            "(DISPLAY/WAYLAND_DISPLAY not set)\n"
            "Console commands without a window: --version, --check-update, --download-update, "
            "--update-now\n");
  // Unlike `--version`, this launch gets as far as its data folder and logs the failure there, but
  // it leaves no crash report and no `app.json`.
  EXPECT_NE(read_text(data / "vellnote.log")
                .find("ERROR vellnote::desktop::shell::console: no se puede abrir la ventana: "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data / "crash.txt"));
  EXPECT_FALSE(fs::exists(data / "app.json"));
}

TEST_F(VellnoteBinaryTest, ADisplayThatDoesNotOpenEndsLikeAMissingOne) {
  // X servers put their sockets under this name; with a real display 4242 the window could open
  // and the program would not end.
  if (fs::exists("/tmp/.X11-unix/X4242")) GTEST_SKIP() << "display :4242 exists";
  fs::path data = tmp_.path() / "data";
  // No session bus either: the launch runs alone, as far as the toolkit.
  Ran r =
      run_vellnote({}, {"HOME=" + home(), "VELLNOTE_DATA_DIR=" + data.string(), "DISPLAY=:4242",
                        "GDK_BACKEND=x11", "VELLNOTE_KEYRING=off",
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_.path() / "no-bus").string()});
  // GDK_BACKEND=x11 holds the toolkit to X11, so the message is about this display. Status and
  // list of console commands are the same as without a session.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Vell Note 1.0.12: cannot open the window: cannot open display: :4242\n"
            "Console commands without a window: --version, --check-update, --download-update, "
            "--update-now\n");
  // The newline in the pattern makes sure that nothing follows the display name in the log.
  EXPECT_NE(read_text(data / "vellnote.log")
                .find("ERROR vellnote::desktop::shell::console: no se puede abrir la ventana: "
                      "cannot open display: :4242\n"),
            std::string::npos);
}

TEST_F(VellnoteBinaryTest, UpdateFlagsReportAFeedThatCannotBeReached) {
  const std::string feed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/f.json";
  Ran r = run_vellnote({"--download-update"},
                       {"HOME=" + home(), "VELLNOTE_DATA_DIR=" + (tmp_.path() / "d").string(),
                        "VELLNOTE_UPDATE_FEED=" + feed});
  EXPECT_EQ(r.status, 3);
  // Only the start is compared, since the text after `error: ` comes from the failed connection.
  EXPECT_TRUE(
      r.out.starts_with("Vell Note 1.0.12 · —\ncanal " + feed + "\nfallo: Failed { error: "))
      << r.out;
  // Even the download flag makes no data folder when the feed cannot be read.
  EXPECT_FALSE(fs::exists(tmp_.path() / "d"));
}

// A test build trusts the committed test key as "n1": the real program checks, downloads and
// installs from a feed signed with it (plain HTTP on 127.0.0.1, which the URL rule allows).
TEST_F(VellnoteBinaryTest, UpdateFlagsOnAFeedSignedWithTheTestKey) {
#ifndef VELL_AUTOMATION
  // Returns from the test, so the code below is compiled in both builds but runs only in an
  // automation build.
  GTEST_SKIP() << "a build without -DVELL_AUTOMATION=ON has the product's key n1";
#endif
  std::optional<testing::FeedSigner> signer = testing::test_key_signer();
  ASSERT_TRUE(signer) << "tests/keys/update_n1.seed cannot be read";
  const std::string package = std::string(50'000, 'a') + "new AppImage";
  // Guards `feed` and `served`, which offer() replaces and the server's handler reads. All three
  // are declared before the server and so outlive the handler that refers to them.
  std::mutex mu;
  std::string feed, served = package;
  testing::TestServer server(
      testing::TestServer::Options{testing::TestServer::Mode::Plain, nullptr});
  server.on_request([&](const testing::RecordedRequest& r) {
    std::lock_guard lock(mu);
    testing::Reply reply;
    // Every target other than the feed gets the package bytes, so the file names in the offers
    // need no files behind them.
    reply.body = r.target == "/u/stable.json" ? feed : served;
    return reply;
  });
  auto offer = [&](std::string_view urls, std::string body) {
    std::lock_guard lock(mu);
    // The signed payload always describes `package`, while the body served is chosen separately;
    // that lets a test offer a download that does not match.
    feed = signer->envelope(testing::feed_payload("1.1.0", package), urls);
    served = std::move(body);
  };
  const fs::path appimage = tmp_.path() / "Apps" / "Vell_Note.AppImage";
  fs::create_directories(appimage.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // program runs.
  std::ofstream(appimage) << "old AppImage";
  ::chmod(appimage.c_str(), 0700);
  const std::string url = server.base_url() + "/u/stable.json";
  const fs::path data = tmp_.path() / "data";
  auto run = [&](const char* flag) {
    // The AppImage runtime sets APPIMAGE to the path of the running image; here it makes the
    // program take the prepared file as its own installation.
    return run_vellnote({flag}, {"HOME=" + home(), "VELLNOTE_DATA_DIR=" + data.string(),
                                 "VELLNOTE_UPDATE_FEED=" + url, "APPIMAGE=" + appimage.string()});
  };
  const std::string heading = "Vell Note 1.0.12 · appimage\ncanal " + url + "\n";
  const std::string offered = "versión 1.1.0 disponible: paquete «appimage»\n";
  const fs::path saved = data / "updates" / "a.AppImage";

  // Only a `deb` is offered to an AppImage installation: the version is reported, with status 2
  // instead of the 3 of a failure.
  offer(R"({"deb":"/files/a.deb"})", package);
  Ran none = run("--download-update");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, heading +
                          "versión 1.1.0 disponible SIN paquete para este equipo: "
                          "https://example.invalid/r\n");

  // Without its first byte the body has 50,011 bytes instead of the 50,012 that were signed for.
  offer(R"({"appimage":"/files/a.AppImage"})", package.substr(1));
  Ran bad = run("--update-now");
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(bad.out, heading + offered + "fallo al bajar: el paquete no coincide con lo firmado\n");
  // is_empty() throws on a missing folder, so this also shows that the folder was made and the
  // rejected download removed from it.
  EXPECT_TRUE(fs::is_empty(data / "updates"));
  EXPECT_EQ(read_text(appimage), "old AppImage");

  offer(R"({"appimage":"/files/a.AppImage"})", package);
  Ran checked = run("--check-update");
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out, heading + offered);
  Ran now = run("--update-now");
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out,
            heading + offered +
                fmt::format("bajado y verificado (firma, tamaño y SHA-256): {}\n", saved.string()) +
                fmt::format("instalada en {}\n", appimage.string()));
  EXPECT_EQ(read_text(appimage), package);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The old file had 0700, so 0755 was
  // set by the installation.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The download is still there after the installation, with its content whole.
  EXPECT_EQ(read_text(saved), package);
}

}  // namespace
}  // namespace vell
