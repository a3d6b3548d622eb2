// The log and the crash report of the desktop application, both in the data folder:
// vellnote.log (vellnote.old.log after a start-up rotation) and crash.txt (crash.seen.txt once
// the page has been given it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "engine/appdata/data_dir.hpp"
#include "engine/base/log.hpp"

namespace vell {

inline constexpr std::string_view kLogFileName = "vellnote.log";
inline constexpr std::string_view kOldLogFileName = "vellnote.old.log";
inline constexpr std::string_view kCrashFileName = "crash.txt";
inline constexpr std::string_view kSeenCrashFileName = "crash.seen.txt";
// A log larger than this is moved to vellnote.old.log at start-up.
inline constexpr uint64_t kLogRotateBytes = 5'000'000;

// The program's own lines: start-up, the crash hook, main.
inline constexpr std::string_view kLibLogTarget = "vellnote::desktop";
inline constexpr std::string_view kConsoleLogTarget = "vellnote::desktop::shell::console";
// Targets of the toolkit and web-view libraries under the window: only their warnings are
// kept unless VELLNOTE_LOG says otherwise.
inline constexpr std::string_view kWindowLayerLogTarget = "gtk";
inline constexpr std::string_view kWebViewLayerLogTarget = "webkit";

// INFO for everything, WARN for the window and web-view layers.
LogFilter default_log_filter();
// VELLNOTE_LOG read as filter directives; the default filter, whole, when it is unset or any
// directive cannot be read.
LogFilter log_filter_from_env(const EnvLookup& env);

struct LoggingSetup {
  std::shared_ptr<Logger> logger;
  bool to_file = false;  // false: standard error
};
// Makes the data folder 0700 when it is a folder of this user (not through a link).
void make_folder_private(const std::filesystem::path& dir);

// Makes the folder private, rotates the log and builds the logger of this run: appending to
// vellnote.log (created 0600, never through a link), else to `stderr_fd` with colours unless
// NO_COLOR is set and not empty. Cannot fail. Installs nothing.
LoggingSetup make_logging(const std::filesystem::path& dir, const EnvLookup& env,
                          int stderr_fd = 2);
// make_logging, then installs the logger (an already installed one stays).
void setup_logging(const std::filesystem::path& dir, const EnvLookup& env);

// "panicked at {file}:{line}:{column}" and, with a message, ":", a line feed and the message.
std::string panic_description(std::string_view message, const std::source_location& where);
// The product line, the panic description and the backtrace, each followed by a line feed.
std::string crash_report_text(std::string_view message, const std::source_location& where,
                              std::string_view backtrace);
// The calling thread's stack, one frame a line, each line ending in a line feed.
std::string capture_backtrace();

// The panic hook from now on: logs ERROR "fallo: {}" with the panic's description, replaces
// <dir>/crash.txt with the report (a failed write is ignored), then runs the hook installed
// before it. Also routes std::terminate (an exception that nobody caught) through it.
void install_crash_hook(const std::filesystem::path& dir);

// The crash report of an earlier run, given once: the text of <dir>/crash.txt, any bytes that
// are not UTF-8 shown as U+FFFD, after which the file is moved to crash.seen.txt (a failed
// move is ignored). None when there is no report or it cannot be read.
std::optional<std::string> take_last_crash(const std::filesystem::path& dir);

}  // namespace vell
