/*
 * Checks what the program does from a terminal instead of in a window: choosing a console command,
 * running it, telling the install kind, and reporting that no window can open. The tests pass
 * argument lists and a fake environment to the console functions, then compare the returned status
 * and the captured text. Runs that check for updates point the feed at a closed local port, so the
 * check fails without a network. The logger is shared by the whole process, so the test that swaps
 * it must put the old one back.
 */
#include "desktop/shell/console.hpp"
#include "desktop/shell/version.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/logging.hpp"
#include "desktop/tests/shell_core_fixture.hpp"
#include "engine/base/fmt.hpp"
#include "engine/testing/https_server.hpp"

namespace vell {
namespace {

using namespace testing_shell;

// In the cases that mix flags, the weaker one comes first. Taking the first match would give
// CheckUpdate for --check-update --update-now, where UpdateNow is wanted.
TEST(ConsoleTest, TheFlagOfHighestPrecedenceDecides) {
  struct Case {
    std::vector<std::string> args;
    std::optional<ConsoleCommand> want;
  };
  const Case cases[] = {
      {{"vellnote"}, std::nullopt},
      {{"vellnote", "--version"}, ConsoleCommand::Version},
      {{"vellnote", "-V"}, ConsoleCommand::Version},
      {{"vellnote", "--check-update", "--version"}, ConsoleCommand::Version},
      {{"vellnote", "--check-update", "--update-now"}, ConsoleCommand::UpdateNow},
      {{"vellnote", "--check-update", "--download-update"}, ConsoleCommand::DownloadUpdate},
      {{"vellnote", "--check-update"}, ConsoleCommand::CheckUpdate},
      // The program path counts; near misses and invalid text match nothing.
      {{"-V"}, ConsoleCommand::Version},
      {{"vellnote", "--version=1", "-v", "--VERSION", "\xff--version"}, std::nullopt},
      {{"vellnote", "--search", "vellnote:page/x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(console_command(c.args), c.want);
}

TEST(ConsoleTest, VersionPrintsTheVersionLineAndCreatesNothing) {
  TempDir tmp;
  FakeEnv env;
  env.vars["VELLNOTE_DATA_DIR"] = (tmp.path() / "data").string();
  Capture out;
  std::vector<std::string> args = {"vellnote", "--version", "--check-update"};
  EXPECT_EQ(run_console_command(args, env.lookup(), out.file()), 0);
  // A build that trusts the public test update key says so (the binary's test pins the text).
  EXPECT_EQ(out.text(), version_banner() + "\n");
  // The line above compares with version_banner() itself and would accept whatever that returns;
  // this fixed prefix ties the output to a known text.
  EXPECT_TRUE(out.text().starts_with("Vell Note 1.0.12"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

TEST(ConsoleTest, UpdateFlagsFailClearlyWithoutCreatingTheDataFolder) {
  TempDir tmp;
  FakeEnv env;
  env.vars["VELLNOTE_DATA_DIR"] = (tmp.path() / "data").string();
  // A feed nobody answers: every flag stops at the failed check.
  const std::string feed = fmt::format("http://127.0.0.1:{}/f.json", testing::closed_port());
  env.vars["VELLNOTE_UPDATE_FEED"] = feed;
  for (const char* flag : {"--check-update", "--download-update", "--update-now"}) {
    Capture out;
    std::vector<std::string> args = {"vellnote", flag};
    EXPECT_EQ(run_console_command(args, env.lookup(), out.file()), kConsoleFailed) << flag;
    std::string text = out.text();
    // The dash is the heading for an unknown install kind, as neither APPIMAGE nor FLATPAK_ID is
    // set. Only the start is compared, because the error detail after it can vary.
    EXPECT_TRUE(text.starts_with("Vell Note 1.0.12 · —\ncanal " + feed + "\nfallo: Failed { error: "))
        << text;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
  std::vector<std::string> none = {"vellnote", "--new-page"};
  Capture out;
  // An argument list without a console flag gives nullopt, which differs from status 0: nothing
  // was run and nothing printed, so start-up can go on.
  EXPECT_EQ(run_console_command(none, env.lookup(), out.file()), std::nullopt);
  EXPECT_EQ(out.text(), "");
}

// APPIMAGE counts even when empty, and it wins over FLATPAK_ID when both are set. The heading is
// printed although the check then fails.
TEST(ConsoleTest, TheUpdateHeadingNamesTheInstallKind) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    const char* heading;
  };
  // Nothing on this machine tells the kind of the test program apart: only the environment.
  const Case cases[] = {
      {{{"APPIMAGE", ""}}, "Vell Note 1.0.12 · appimage\n"},
      {{{"APPIMAGE", "/tmp/Vell.AppImage"}, {"FLATPAK_ID", "x"}}, "Vell Note 1.0.12 · appimage\n"},
      {{{"FLATPAK_ID", "com.tessaridge.note"}}, "Vell Note 1.0.12 · flatpak\n"},
      {{}, "Vell Note 1.0.12 · —\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FakeEnv env;
    env.vars = c.vars;
    env.vars["VELLNOTE_DATA_DIR"] = (tmp.path() / "data").string();
    env.vars["VELLNOTE_UPDATE_FEED"] = fmt::format("http://127.0.0.1:{}/", testing::closed_port());
    Capture out;
    std::vector<std::string> args = {"vellnote", "--check-update"};
    EXPECT_EQ(run_console_command(args, env.lookup(), out.file()), kConsoleFailed);
    std::string text = out.text();
    EXPECT_TRUE(text.starts_with(c.heading)) << text;
  }
}

TEST(ConsoleTest, AGraphicalSessionNeedsANonEmptyDisplay) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", std::nullopt, false}, {"", "", false},
      {":0", std::nullopt, true},          {"", "wayland-0", true},   {std::nullopt, "w", true},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    // A nullopt case leaves the variable out of the map, so unset and empty are tested as separate
    // inputs; both mean no display.
    if (c.display) env.vars["DISPLAY"] = *c.display;
    if (c.wayland) env.vars["WAYLAND_DISPLAY"] = *c.wayland;
    EXPECT_EQ(has_graphical_session(env.lookup()), c.want);
  }
}

TEST(ConsoleTest, TheNoWindowReportLogsAndNamesTheConsoleCommands) {
  Capture log, err;
  auto logger = std::make_shared<Logger>(default_log_filter(),
                                         std::make_unique<FdLogSink>(log.fd(), false, false));
  auto old = swap_logger_for_test(logger);
  report_without_window(kNoGraphicalSession, err.file());
  // Restored before the checks, so that later tests do not log into this test's capture.
  swap_logger_for_test(old);
  EXPECT_EQ(err.text(),
            "Vell Note 1.0.12: cannot open the window: no graphical session "
            "(DISPLAY/WAYLAND_DISPLAY not set)\n"
            "Console commands without a window: --version, --check-update, --download-update, "
            "--update-now\n");
  EXPECT_NE(
      log.text().find("ERROR vellnote::desktop::shell::console: no se puede abrir la ventana: "
                      "no graphical session (DISPLAY/WAYLAND_DISPLAY not set)\n"),
      std::string::npos);
}

TEST(ConsoleTest, ExitWithoutWindowEndsWithStatusOne) {
  // The call ends its process, so EXPECT_EXIT runs it in a child and matches the pattern against
  // the child's stderr.
  EXPECT_EXIT(exit_without_window("x"), ::testing::ExitedWithCode(1), "cannot open the window: x");
}

}  // namespace
}  // namespace vell
