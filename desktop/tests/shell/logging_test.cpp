#include "desktop/shell/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "crdt/panic.hpp"
#include "desktop/shell/link.hpp"
#include "desktop/shell/shell_log.hpp"
#include "desktop/tests/shell_core_fixture.hpp"
#include "engine/store/log_sink.hpp"

namespace vell {
namespace {

using namespace testing_shell;
namespace fs = std::filesystem;

TEST(LoggingTest, StartUpRotatesALogAboveTheLimitAndStartsAnEmptyOne) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (const Case c : {Case{5'000'000, false}, Case{5'000'001, true}}) {
    SCOPED_TRACE(c.size);
    TempDir tmp;
    write_text(tmp.path() / "vellnote.log", std::string(c.size, 'x'));
    write_text(tmp.path() / "vellnote.old.log", "older generation");
    FakeEnv env;
    auto setup = make_logging(tmp.path(), env.lookup());
    ASSERT_TRUE(setup.to_file);
    setup.logger->log(LogLevel::Info, kLibLogTarget, "hola");
    std::string log = read_text(tmp.path() / "vellnote.log");
    std::string old = read_text(tmp.path() / "vellnote.old.log");
    if (c.rotated) {
      EXPECT_EQ(old.size(), c.size);
      EXPECT_TRUE(log.ends_with(" INFO vellnote::desktop: hola\n"));
      EXPECT_LT(log.size(), 100u);
    } else {
      EXPECT_EQ(old, "older generation");
      // Appended: the old text, then one line.
      std::string_view line = std::string_view(log).substr(c.size);
      EXPECT_EQ(line.size(), std::string_view("2024-05-06T07:08:09.012345Z").size() +
                                 std::string_view("  INFO vellnote::desktop: hola\n").size());
      EXPECT_TRUE(line.ends_with("Z  INFO vellnote::desktop: hola\n"));
    }
  }
}

TEST(LoggingTest, TheFilterComesFromVellnoteLogOrIsTheDefaultWhole) {
  struct Probe {
    LogLevel level;
    std::string_view target;
  };
  const Probe probes[] = {
      {LogLevel::Debug, "vellnote::desktop"},
      {LogLevel::Info, "vellnote::desktop"},
      {LogLevel::Info, "gtk"},
      {LogLevel::Warn, "webkit"},
      {LogLevel::Info, "webkit::net"},
      {LogLevel::Trace, "ui"},
  };
  struct Case {
    std::optional<std::string> filter_text;
    std::vector<bool> kept;  // per probe
  };
  const Case cases[] = {
      {std::nullopt, {false, true, false, true, false, false}},
      {"debug", {true, true, true, true, true, false}},
      {"info,gtk=", {false, true, false, true, false, false}},
      {"debug,,x y=info", {false, true, false, true, false, false}},
      {"warn,ui=trace", {false, false, false, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter_text.value_or("(unset)"));
    FakeEnv env;
    if (c.filter_text) env.vars["VELLNOTE_LOG"] = *c.filter_text;
    LogFilter f = log_filter_from_env(env.lookup());
    for (size_t i = 0; i < std::size(probes); ++i) {
      EXPECT_EQ(f.enabled(probes[i].level, probes[i].target), c.kept[i]) << probes[i].target;
    }
  }
}

TEST(LoggingTest, WithoutALogFileLinesGoToStandardErrorColouredUnlessNoColor) {
  TempDir tmp;
  fs::path unwritable = tmp.path() / "missing" / "data";  // the data folder could not be made
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const Case& c : {Case{"1", false}, Case{"", true}, Case{std::nullopt, true}}) {
    FakeEnv env;
    if (c.no_color) env.vars["NO_COLOR"] = *c.no_color;
    Capture err;
    auto setup = make_logging(unwritable, env.lookup(), err.fd());
    EXPECT_FALSE(setup.to_file);
    setup.logger->log(LogLevel::Warn, kLibLogTarget, "sin fichero");
    std::string text = err.text();
    EXPECT_NE(text.find("sin fichero\n"), std::string::npos);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << text;
  }
  if (::geteuid() != 0) {
    // A read-only data folder, as a user sees it (root writes anyway).
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    FakeEnv env;
    env.vars["NO_COLOR"] = "1";
    Capture err;
    auto setup = make_logging(tmp.path(), env.lookup(), err.fd());
    EXPECT_FALSE(setup.to_file);
  }
}

TEST(LoggingTest, CrashReportHasTheProductLineThePanicAndTheBacktrace) {
  std::source_location where = std::source_location::current();
  std::string report = crash_report_text("se rompió", where, "   0: frame\n");
  std::string expected = "Vell Note 1.0.12 (linux x86_64)\npanicked at " +
                         std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column()) + ":\nse rompió\n   0: frame\n";
  EXPECT_EQ(report, expected);
  EXPECT_EQ(panic_description("", where), "panicked at " + std::string(where.file_name()) + ":" +
                                              std::to_string(where.line()) + ":" +
                                              std::to_string(where.column()));
  std::string bt = capture_backtrace();
  EXPECT_FALSE(bt.empty());
  EXPECT_EQ(bt.back(), '\n');
}

TEST(LoggingTest, OurTargetsFollowTheFoldersSoAFilterTakesASubtreeByPrefix) {
  const std::string_view desktop[] = {kLibLogTarget,   kConsoleLogTarget, kShellLogTarget,
                                      kFrontLogTarget, kTrayLogTarget,    kLinkLogTarget};
  for (std::string_view target : desktop) EXPECT_TRUE(target.starts_with("vellnote::desktop"));
  EXPECT_EQ(kStoreLogTarget, "vellnote::engine::store");
  EXPECT_EQ(kConsoleLogTarget, "vellnote::desktop::shell::console");

  FakeEnv env;
  env.vars["VELLNOTE_LOG"] = "warn,vellnote::engine=debug,vellnote::desktop::shell=info";
  LogFilter f = log_filter_from_env(env.lookup());
  struct Probe {
    LogLevel level;
    std::string_view target;
    bool kept;
  };
  const Probe probes[] = {
      {LogLevel::Debug, kStoreLogTarget, true},
      {LogLevel::Debug, "vellnote::engine::repo::outbox", true},
      {LogLevel::Info, kFrontLogTarget, true},
      {LogLevel::Info, kConsoleLogTarget, true},
      {LogLevel::Debug, kShellLogTarget, false},
      // The program's own lines sit above the shell room.
      {LogLevel::Info, kLibLogTarget, false},
      {LogLevel::Warn, kLibLogTarget, true},
      {LogLevel::Info, "ui", false},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(f.enabled(p.level, p.target), p.kept) << p.target << " " << log_level_name(p.level);
  }
}

TEST(LoggingTest, TheLastCrashIsGivenOnceAsTextAndMovedAside) {
  struct Case {
    std::optional<std::string> report;  // crash.txt; none: no file
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"Vell Note 1.0.12 (linux x86_64)\npanicked at x\n",
       "Vell Note 1.0.12 (linux x86_64)\npanicked at x\n"},
      {"", ""},
      // A report that is not UTF-8 (a message with raw bytes, a write cut short) is still shown.
      {"panicked at x:\nmal \xff byte\n", "panicked at x:\nmal \xEF\xBF\xBD byte\n"},
      {"cortado \xE2\x82", "cortado \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report.value_or("(no file)"));
    TempDir tmp;
    if (c.report) write_text(tmp.path() / "crash.txt", *c.report);
    EXPECT_EQ(take_last_crash(tmp.path()), c.want);
    EXPECT_FALSE(fs::exists(tmp.path() / "crash.txt"));
    if (c.report) {
      // Moved as it was written, and never offered again.
      EXPECT_EQ(read_text(tmp.path() / "crash.seen.txt"), *c.report);
      EXPECT_EQ(take_last_crash(tmp.path()), std::nullopt);
    } else {
      EXPECT_FALSE(fs::exists(tmp.path() / "crash.seen.txt"));
    }
  }
}

class CrashHookTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path crash() const { return tmp_.path() / "crash.txt"; }
  fs::path log() const { return tmp_.path() / "vellnote.log"; }
};

// In the dying child: the run's logger and crash hook, then a panic on a background thread.
void panic_in_thread(const fs::path& dir, const char* message) {
  FakeEnv env;
  swap_logger_for_test(make_logging(dir, env.lookup()).logger);
  install_crash_hook(dir);
  std::thread([message] { VELL_PANIC(message); }).join();
}

TEST_F(CrashHookTest, APanicInABackgroundThreadLeavesTheReportAndOneErrorLine) {
  EXPECT_DEATH(panic_in_thread(tmp_.path(), "primer fallo"), "primer fallo");
  std::string report = read_text(crash());
  ASSERT_FALSE(report.empty());
  EXPECT_TRUE(report.starts_with("Vell Note 1.0.12 (linux x86_64)\npanicked at ")) << report;
  EXPECT_NE(report.find(":\nprimer fallo\n"), std::string::npos);
  std::string log_text = read_text(log());
  EXPECT_NE(log_text.find(" ERROR vellnote::desktop: fallo: panicked at "), std::string::npos);
  EXPECT_NE(log_text.find("primer fallo"), std::string::npos);

  EXPECT_DEATH(panic_in_thread(tmp_.path(), "segundo fallo"), "segundo fallo");
  report = read_text(crash());
  EXPECT_NE(report.find("segundo fallo"), std::string::npos);
  EXPECT_EQ(report.find("primer fallo"), std::string::npos);
}

TEST_F(CrashHookTest, TheHookInstalledBeforeRunsAfterTheReport) {
  auto chained = [](const fs::path& dir) {
    set_panic_hook([dir](std::string_view, const std::source_location&) {
      // The report is already written when the earlier hook runs.
      bool written = fs::exists(dir / "crash.txt");
      write_text(dir / "previous-hook.txt", written ? "after" : "before");
    });
    install_crash_hook(dir);
    VELL_PANIC("x");
  };
  EXPECT_DEATH(chained(tmp_.path()), "");
  EXPECT_EQ(read_text(tmp_.path() / "previous-hook.txt"), "after");
}

TEST_F(CrashHookTest, AnUncaughtExceptionIsAPanicToo) {
  auto thrower = [](const fs::path& dir) {
    install_crash_hook(dir);
    std::thread([] { throw std::runtime_error("sin capturar"); }).join();
  };
  EXPECT_DEATH(thrower(tmp_.path()), "sin capturar");
  EXPECT_NE(read_text(crash()).find("uncaught exception: sin capturar"), std::string::npos);
}

// The log and the report hold paths and error texts: only their owner reads them, a planted
// link is never written through, and the folder is closed before the first line.
TEST_F(CrashHookTest, TheLogTheReportAndTheFolderAreTheOwnersOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  const ::mode_t umask_before = ::umask(0);
  fs::permissions(tmp_.path(), fs::perms::all);
  const fs::path victim = tmp_.path() / "victim";
  write_text(victim, "keep");
  fs::create_symlink(victim, crash());
  EXPECT_DEATH(panic_in_thread(tmp_.path(), "fallo privado"), "fallo privado");
  ::umask(umask_before);
  EXPECT_EQ(mode(tmp_.path()), 0700u);
  EXPECT_EQ(mode(log()), 0600u);
  EXPECT_EQ(mode(crash()), 0600u);
  EXPECT_FALSE(fs::is_symlink(crash()));
  EXPECT_NE(read_text(crash()).find("fallo privado"), std::string::npos);
  EXPECT_EQ(read_text(victim), "keep");

  // A log that an older version left readable is narrowed; a link in its place is not
  // followed (the lines go to standard error instead).
  fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  FakeEnv env;
  EXPECT_TRUE(make_logging(tmp_.path(), env.lookup()).to_file);
  EXPECT_EQ(mode(log()), 0600u);
  fs::remove(log());
  fs::create_symlink(victim, log());
  EXPECT_FALSE(make_logging(tmp_.path(), env.lookup()).to_file);
  EXPECT_EQ(read_text(victim), "keep");
}

TEST_F(CrashHookTest, APanicBeforeTheHookIsInstalledLeavesNoReport) {
  EXPECT_DEATH(VELL_PANIC("temprano"), "temprano");
  EXPECT_FALSE(fs::exists(crash()));
}

}  // namespace
}  // namespace vell
