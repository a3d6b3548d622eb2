// The one logger of the process. Every event has a level, a target, a message and optional
// named fields. A filter chosen at start-up decides which events are kept; until a logger is
// installed, events are dropped.
//
// A target names the emitting code by its place in the tree: "vellnote", the module, then its
// folders and file, joined by "::" ("vellnote::engine::repo::outbox",
// "vellnote::desktop::shell::console"); lines that speak for a whole module or room stop at
// its folder ("vellnote::desktop" for start-up). Filter directives match targets by prefix,
// so "vellnote::engine=debug" reaches every engine target. Lines that our code only passes on
// keep their source's name: "ui" for the page, "gtk" and "webkit" for the toolkit's layers.
//
//   log_info("vellnote::desktop", "Vell Note {} arrancando ({})", version, "linux");
//
// Messages are formatted only for events the filter keeps. Never log a secret or page content.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/fmt.hpp"

namespace vell {

// Ordered from quiet to verbose: a filter level keeps its own events and the quieter ones.
enum class LogLevel : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view log_level_name(LogLevel level);
// A level name in any case: error, warn, info, debug, trace, or off.
std::optional<LogLevel> parse_log_level(std::string_view text);

// Which events are kept: a default level, and levels for targets that begin with a given
// path (the longest matching path decides).
class LogFilter {
 public:
  // Keeps errors only.
  LogFilter() = default;

  // Directives separated by ",": a bare level sets the default level; "target=level" sets
  // the level of the targets that begin with target. Blanks around a directive are ignored,
  // and so are empty directives. Without a bare level the default level is ERROR. None when
  // any directive cannot be read.
  static std::optional<LogFilter> parse(std::string_view text);

  void set_default(LogLevel level) { default_ = level; }
  // A later level for the same target replaces the earlier one.
  void set_target(std::string target, LogLevel level);

  bool enabled(LogLevel level, std::string_view target) const;
  // The most verbose level that any target can have: a cheap first test.
  LogLevel max_level() const;

 private:
  LogLevel default_ = LogLevel::Error;
  std::vector<std::pair<std::string, LogLevel>> targets_;
};

struct LogField {
  std::string_view name;
  std::string value;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::Info;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

// One line: the UTC time in RFC 3339 with microseconds, the level right-aligned in five
// columns, the target and ": ", the message, then " name=value" per field, and a line feed.
// With colours, the time and target are dimmed and the level coloured (ANSI escapes).
std::string format_log_line(const LogRecord& record, bool colours);

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread.
  virtual void write(const LogRecord& record) = 0;
};

// Writes each line with one write(2) under one lock, so lines of threads never mix.
class FdLogSink final : public LogSink {
 public:
  // Takes ownership of fd when `owned`.
  FdLogSink(int fd, bool colours, bool owned);
  ~FdLogSink() override;
  void write(const LogRecord& record) override;

 private:
  std::mutex mu_;
  int fd_;
  bool colours_;
  bool owned_;
};

class Logger {
 public:
  Logger(LogFilter filter, std::unique_ptr<LogSink> sink)
      : filter_(std::move(filter)), sink_(std::move(sink)) {}
  const LogFilter& filter() const { return filter_; }
  bool enabled(LogLevel level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Writes the event when the filter keeps it.
  void log(LogLevel level, std::string_view target, std::string_view message,
           std::span<const LogField> fields = {});

 private:
  LogFilter filter_;
  std::unique_ptr<LogSink> sink_;
};

// Installs the process-wide logger. The first call wins: a later one leaves the installed
// logger in place and gives false.
bool install_logger(std::shared_ptr<Logger> logger);
// Tests only: replaces the process-wide logger (none to remove it) and gives the old one.
std::shared_ptr<Logger> swap_logger_for_test(std::shared_ptr<Logger> logger);

namespace detail {
extern std::atomic<uint8_t> log_max_level;  // Off while no logger is installed
std::shared_ptr<Logger> current_logger();
}  // namespace detail

inline bool log_enabled(LogLevel level, std::string_view target) {
  if (static_cast<uint8_t>(level) > detail::log_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  auto logger = detail::current_logger();
  return logger && logger->enabled(level, target);
}

// An event with a ready message (and fields).
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields = {});

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (static_cast<uint8_t>(level) > detail::log_max_level.load(std::memory_order_relaxed)) return;
  auto logger = detail::current_logger();
  if (!logger || !logger->enabled(level, target)) return;
  logger->log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::Trace, target, f, std::forward<Args>(args)...);
}

// Moves `file` over `old` when it is larger than `limit` bytes. False when it was not moved
// (smaller, missing, or the status or the rename failed).
bool rotate_log_file(const std::filesystem::path& file, const std::filesystem::path& old,
                     uint64_t limit);

}  // namespace vell
