/*
 * Turns a log call into one line on a file descriptor. A read of the global level limit drops
 * events that no target could keep, then the installed logger's filter decides by target, and the
 * sink formats the record and writes it under its mutex. Filters are built from directive text and
 * keep their targets longest first, an order the lookup depends on. The logger lives in one atomic
 * slot, and the level limit is stored anew from its filter after each successful change of that
 * slot.
 */
#include "engine/base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "engine/base/private_file.hpp"

namespace vell {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return "OFF";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "?";
}

namespace {

// Folds only `a`, so `b` must already be lower case: ("WARN", "warn") matches, ("warn", "WARN")
// does not.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A target is a module path: letters, digits, "_", "-", "." and "::" separators.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Does not trim: " info" gives none, so callers strip blanks first.
std::optional<LogLevel> parse_log_level(std::string_view text) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"off", LogLevel::Off},   {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"info", LogLevel::Info}, {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ascii_nocase(text, name)) return level;
  }
  return std::nullopt;
}

// For "warn, vellnote::engine=debug," the first pass sets the default to Warn, the second adds a
// target at Debug, and the third finds an empty directive and skips it.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    size_t comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      // Splits at the first "=", so "a=b=info" fails: "b=info" is no level name.
      size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_log_level(directive);
        if (!level) return std::nullopt;
        filter.default_ = *level;
      } else {
        std::string_view target = trim(directive.substr(0, eq));
        auto level = parse_log_level(trim(directive.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.set_target(std::string(target), *level);
      }
    }
    // Must leave before the next step: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

// Replacing in place keeps each target unique and needs no new sort, since the length that orders
// the list is unchanged.
void LogFilter::set_target(std::string target, LogLevel level) {
  for (auto& [t, l] : targets_) {
    if (t == target) {
      l = level;
      return;
    }
  }
  targets_.emplace_back(std::move(target), level);
  // Longest first, so the first match is the most specific.
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  // Off is 0 and would pass the comparison below against every limit.
  if (level == LogLevel::Off) return false;
  LogLevel limit = default_;
  for (const auto& [t, l] : targets_) {
    // A plain text prefix, not a whole path segment: "vellnote::eng" also covers
    // "vellnote::engine". With "vellnote::engine" at Debug and "vellnote" at Warn, an Info event
    // (3) from "vellnote::engine::repo" meets Debug (4) first and is kept; one from
    // "vellnote::desktop" meets Warn (2) and is dropped.
    if (target.starts_with(t)) {
      limit = l;
      break;
    }
  }
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(limit);
}

LogLevel LogFilter::max_level() const {
  LogLevel max = default_;
  for (const auto& [t, l] : targets_) max = std::max(max, l);
  return max;
}

std::string format_log_line(const LogRecord& r, bool colours) {
  using namespace std::chrono;
  auto since = r.time.time_since_epoch();
  // Rounds down rather than towards zero, so the fraction is never negative: 0.25 s before the
  // epoch becomes second -1 plus 750000 microseconds.
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Fills a local struct, unlike gmtime, whose shared buffer would be overwritten when threads
  // format at once.
  gmtime_r(&t, &tm);

  std::string out;
  // With a four-digit year, time, level, separators and line feed take 37 characters, so 48 covers
  // a plain line without fields; colours or fields may make the string grow.
  out.reserve(48 + r.target.size() + r.message.size());
  auto dim_on = [&] {
    if (colours) out += "\x1b[2m";
  };
  auto reset = [&] {
    if (colours) out += "\x1b[0m";
  };
  dim_on();
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros);
  reset();
  out += ' ';
  if (colours) {
    switch (r.level) {
      case LogLevel::Error:
        out += "\x1b[31m";
        break;
      case LogLevel::Warn:
        out += "\x1b[33m";
        break;
      case LogLevel::Info:
        out += "\x1b[32m";
        break;
      case LogLevel::Debug:
        out += "\x1b[34m";
        break;
      default:
        out += "\x1b[35m";
        break;
    }
  }
  fmt::format_to(std::back_inserter(out), "{:>5}", log_level_name(r.level));
  reset();
  out += ' ';
  dim_on();
  out += r.target;
  out += ':';
  reset();
  out += ' ';
  out += r.message;
  for (const auto& f : r.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '\n';
  return out;
}

FdLogSink::FdLogSink(int fd, bool colours, bool owned)
    : fd_(fd), colours_(colours), owned_(owned) {}

FdLogSink::~FdLogSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdLogSink::write(const LogRecord& record) {
  // Formatted before the lock is taken, so other threads wait only for the write.
  std::string line = format_log_line(record, colours_);
  std::lock_guard lock(mu_);
  // A log that cannot be written is not worth stopping for.
  (void)write_all(fd_, reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::span<const LogField> fields) {
  if (!filter_.enabled(level, target)) return;
  // The record only borrows the target, message and fields, so a sink that keeps it after write()
  // returns must copy them.
  LogRecord record{std::chrono::system_clock::now(), level, target, message, fields};
  sink_->write(record);
}

namespace detail {

// Starts at Off by constant initialisation, so events logged during static initialisation are
// dropped, too.
std::atomic<uint8_t> log_max_level{0};

namespace {
std::atomic<std::shared_ptr<Logger>>& logger_slot() {
  // Built on first use, so it is ready even for a call from another file's static initialiser.
  static std::atomic<std::shared_ptr<Logger>> slot;
  return slot;
}
}  // namespace

// The returned pointer shares ownership, so a logger swapped out during a call lives until that
// call ends.
std::shared_ptr<Logger> current_logger() { return logger_slot().load(std::memory_order_acquire); }

}  // namespace detail

bool install_logger(std::shared_ptr<Logger> logger) {
  if (!logger) return false;
  std::shared_ptr<Logger> none;
  // Read before the move below empties `logger`.
  uint8_t max = static_cast<uint8_t>(logger->filter().max_level());
  // Succeeds only while the slot is still null, so of several racing callers exactly one installs
  // its logger.
  if (!detail::logger_slot().compare_exchange_strong(none, std::move(logger))) return false;
  detail::log_max_level.store(max, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<Logger> swap_logger_for_test(std::shared_ptr<Logger> logger) {
  // No logger gives 0, which closes the level gate for every real event.
  uint8_t max = logger ? static_cast<uint8_t>(logger->filter().max_level()) : 0;
  auto old = detail::logger_slot().exchange(std::move(logger));
  detail::log_max_level.store(max, std::memory_order_relaxed);
  return old;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  // Tests the level alone; Logger::log still applies the filter for this target.
  if (static_cast<uint8_t>(level) > detail::log_max_level.load(std::memory_order_relaxed)) return;
  if (auto logger = detail::current_logger()) logger->log(level, target, message, fields);
}

bool rotate_log_file(const std::filesystem::path& file, const std::filesystem::path& old,
                     uint64_t limit) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  // A file of exactly `limit` bytes stays: with a limit of 100, size 100 is kept and 101 is moved.
  if (static_cast<uint64_t>(st.st_size) <= limit) return false;
  // rename replaces an existing `old` and works only within one file system. A descriptor already
  // open on `file` follows the moved file, so rotate before opening the log.
  return ::rename(file.c_str(), old.c_str()) == 0;
}

}  // namespace vell
