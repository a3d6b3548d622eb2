#include "engine/base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

struct Probe {
  LogLevel level;
  const char* target;
  bool kept;
};
struct FilterCase {
  const char* filter_text;
  bool parses;
  std::vector<Probe> probes;
};

TEST(LogFilterTest, ParsesDirectivesExactly) {
  const FilterCase cases[] = {
      {"debug",
       true,
       {{LogLevel::Debug, "vellnote_desktop_lib", true},
        {LogLevel::Debug, "gtk", true},
        {LogLevel::Trace, "ui", false}}},
      {"DEBUG", true, {{LogLevel::Debug, "ui", true}}},
      {"warn", true, {{LogLevel::Info, "ui", false}, {LogLevel::Warn, "ui", true}}},
      {"info,vellnote_desktop_lib::front=trace",
       true,
       {{LogLevel::Trace, "vellnote_desktop_lib::front::linux", true},
        {LogLevel::Trace, "vellnote_desktop_lib", false},
        {LogLevel::Info, "vellnote_desktop_lib", true}}},
      // The longest matching path decides, whatever the order of the directives.
      {"vellnote=debug,vellnote_desktop_lib=error",
       true,
       {{LogLevel::Warn, "vellnote_desktop_lib::tray_guard", false},
        {LogLevel::Debug, "vellnote_engine", true},
        {LogLevel::Error, "ui", true},
        {LogLevel::Warn, "ui", false}}},
      // A later directive for the same target replaces the earlier one.
      {"ui=trace,ui=warn", true, {{LogLevel::Info, "ui", false}, {LogLevel::Warn, "ui", true}}},
      {" info , gtk = warn ,", true, {{LogLevel::Info, "gtk", false}, {LogLevel::Info, "x", true}}},
      {"", true, {{LogLevel::Error, "ui", true}, {LogLevel::Warn, "ui", false}}},
      {"off", true, {{LogLevel::Error, "ui", false}}},
      {"info,ui=off", true, {{LogLevel::Error, "ui", false}, {LogLevel::Info, "x", true}}},
      {"verbose", false, {}},
      {"info,ui=", false, {}},
      {"=debug", false, {}},
      {"ui=debug=x", false, {}},
      {"ui debug", false, {}},
      {"ui[span]=debug", false, {}},
      {"info,debug2", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter_text);
    auto filter = LogFilter::parse(c.filter_text);
    ASSERT_EQ(filter.has_value(), c.parses);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(filter->enabled(p.level, p.target), p.kept) << log_level_name(p.level);
    }
  }
}

TEST(LogFilterTest, MaxLevelIsTheMostVerboseOfAll) {
  EXPECT_EQ(LogFilter::parse("info,gtk=warn")->max_level(), LogLevel::Info);
  EXPECT_EQ(LogFilter::parse("warn,ui=trace")->max_level(), LogLevel::Trace);
  EXPECT_EQ(LogFilter().max_level(), LogLevel::Error);
}

TEST(LogLineTest, HoldsTimeLevelTargetMessageAndFieldsInThatOrder) {
  using namespace std::chrono;
  // 2024-05-06T07:08:09.012345Z
  auto t = sys_days(year(2024) / 5 / 6) + hours(7) + minutes(8) + seconds(9) + microseconds(12345);
  std::vector<LogField> fields = {{"cuenta", "a1"}, {"n", "2"}};
  LogRecord r{time_point_cast<system_clock::duration>(t), LogLevel::Info, "vellnote_desktop_lib",
              "hola", fields};
  EXPECT_EQ(format_log_line(r, false),
            "2024-05-06T07:08:09.012345Z  INFO vellnote_desktop_lib: hola cuenta=a1 n=2\n");
  r.level = LogLevel::Error;
  r.fields = {};
  EXPECT_EQ(format_log_line(r, false),
            "2024-05-06T07:08:09.012345Z ERROR vellnote_desktop_lib: hola\n");
  std::string coloured = format_log_line(r, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("hola\n"), std::string::npos);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vell-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_file(const fs::path& p, size_t size, char fill) {
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
  }
  fs::path dir_;
};

TEST_F(LogFileTest, RotatesOnlyAboveTheLimitAndReplacesTheOldGeneration) {
  struct Case {
    size_t size;
    bool old_exists;
    bool rotated;
  };
  const Case cases[] = {
      {5'000'000, false, false},
      {5'000'001, false, true},
      {5'000'001, true, true},
      {0, true, false},
  };
  fs::path log = dir_ / "vellnote.log", old = dir_ / "vellnote.old.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(log);
    fs::remove(old);
    write_file(log, c.size, 'n');
    if (c.old_exists) write_file(old, 10, 'o');
    EXPECT_EQ(rotate_log_file(log, old, 5'000'000), c.rotated);
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(log));
      EXPECT_EQ(fs::file_size(old), c.size);
    } else {
      EXPECT_EQ(fs::file_size(log), c.size);
      EXPECT_EQ(fs::exists(old), c.old_exists);
    }
  }
  fs::remove(log);
  EXPECT_FALSE(rotate_log_file(log, old, 5'000'000));
}

TEST_F(LogFileTest, LoggerWritesOnlyWhatItsFilterKeeps) {
  fs::path log = dir_ / "out.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  auto logger = std::make_shared<Logger>(*LogFilter::parse("info,gtk=warn"),
                                         std::make_unique<FdLogSink>(fd, false, true));
  auto old = swap_logger_for_test(logger);
  log_info("gtk", "hidden {}", 1);
  log_warn("gtk", "shown {}", 2);
  log_debug("vellnote_desktop_lib", "hidden");
  log_info("vellnote_desktop_lib", "shown {}", "tres");
  swap_logger_for_test(old);
  logger.reset();
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  EXPECT_NE(all.find(" WARN gtk: shown 2\n"), std::string::npos);
  EXPECT_NE(all.find(" INFO vellnote_desktop_lib: shown tres\n"), std::string::npos);
}

}  // namespace
}  // namespace vell
