// The real `vellnote` executable, built beside this test binary, run as a user would run it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tests/shell_core_fixture.hpp"
#include "engine/testing/https_server.hpp"

extern char** environ;

namespace vell {
namespace {

using namespace testing_shell;
namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

fs::path vellnote_path() {
  char buf[PATH_MAX];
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
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  std::string program = vellnote_path().string();
  std::vector<char*> argv{program.data()};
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
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = out.text();
  r.err = err.text();
  return r;
}

class VellnoteBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(vellnote_path())) GTEST_SKIP() << "vellnote is not built beside the tests";
  }
  TempDir tmp_;
  std::string home() const { return (tmp_.path() / "home").string(); }
};

TEST_F(VellnoteBinaryTest, VersionPrintsTheVersionAndCreatesNoDataFolder) {
  struct Case {
    std::vector<std::string> args;
    bool with_data_dir;
  };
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
    EXPECT_EQ(r.out, "Vell Note 1.0.12\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "home"));
}

TEST_F(VellnoteBinaryTest, WithoutAGraphicalSessionItSaysSoAndEndsWithStatusOne) {
  fs::path data = tmp_.path() / "data";
  Ran r = run_vellnote({}, {"HOME=" + home(), "VELLNOTE_DATA_DIR=" + data.string(), "DISPLAY="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Vell Note 1.0.12: cannot open the window: no graphical session "
            "(DISPLAY/WAYLAND_DISPLAY not set)\n"
            "Console commands without a window: --version, --check-update, --download-update, "
            "--update-now\n");
  EXPECT_NE(read_text(data / "vellnote.log")
                .find("ERROR vellnote::desktop::shell::console: no se puede abrir la ventana: "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data / "crash.txt"));
  EXPECT_FALSE(fs::exists(data / "app.json"));
}

TEST_F(VellnoteBinaryTest, ADisplayThatDoesNotOpenEndsLikeAMissingOne) {
  if (fs::exists("/tmp/.X11-unix/X4242")) GTEST_SKIP() << "display :4242 exists";
  fs::path data = tmp_.path() / "data";
  // No session bus either: the launch runs alone, as far as the toolkit.
  Ran r =
      run_vellnote({}, {"HOME=" + home(), "VELLNOTE_DATA_DIR=" + data.string(), "DISPLAY=:4242",
                        "GDK_BACKEND=x11", "VELLNOTE_KEYRING=off",
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_.path() / "no-bus").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Vell Note 1.0.12: cannot open the window: cannot open display: :4242\n"
            "Console commands without a window: --version, --check-update, --download-update, "
            "--update-now\n");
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
  EXPECT_TRUE(r.out.starts_with("Vell Note 1.0.12 · —\ncanal " + feed + "\nfallo: Failed { error: "))
      << r.out;
  EXPECT_FALSE(fs::exists(tmp_.path() / "d"));
}

}  // namespace
}  // namespace vell
