#include "desktop/shell/logging.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <typeinfo>

#include "crdt/panic.hpp"
#include "desktop/shell/platform.hpp"
#include "desktop/shell/utf8_lossy.hpp"
#include "desktop/shell/version.hpp"
#include "engine/base/private_file.hpp"

namespace vell {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

bool set_and_not_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v && !v->empty();
}

// "module(mangled+0x1f) [0x...]" with the symbol demangled when it can be.
std::string render_frame(const char* raw) {
  std::string_view line(raw);
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(line);
  }
  std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !demangled) {
    std::free(demangled);
    return std::string(line);
  }
  std::string out(line.substr(0, open + 1));
  out += demangled;
  out += line.substr(plus);
  std::free(demangled);
  return out;
}

// The log holds paths, account ids and error texts: only its owner reads it. A link in its
// place (planted, or left by a copy) is refused, and a file made readable by an older version is
// narrowed to 0600.
int open_private_log(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void terminate_as_panic() {
  std::string message = "terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      message = "uncaught exception";
    }
  }
  panic(message);
}

}  // namespace

LogFilter default_log_filter() {
  LogFilter f;
  f.set_default(LogLevel::Info);
  f.set_target(std::string(kWindowLayerLogTarget), LogLevel::Warn);
  f.set_target(std::string(kWebViewLayerLogTarget), LogLevel::Warn);
  return f;
}

LogFilter log_filter_from_env(const EnvLookup& env) {
  auto directives = env("VELLNOTE_LOG");
  if (!directives) return default_log_filter();
  auto parsed = LogFilter::parse(*directives);
  return parsed ? std::move(*parsed) : default_log_filter();
}

void make_folder_private(const std::filesystem::path& dir) {
  struct stat st {};
  // Only a real folder of this user: a link is not followed to change someone else's.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  if ((st.st_mode & 07777) != 0700) (void)::chmod(dir.c_str(), 0700);
}

LoggingSetup make_logging(const std::filesystem::path& dir, const EnvLookup& env, int stderr_fd) {
  make_folder_private(dir);
  std::filesystem::path file = dir / kLogFileName;
  rotate_log_file(file, dir / kOldLogFileName, kLogRotateBytes);
  LogFilter filter = log_filter_from_env(env);
  int fd = open_private_log(file);
  if (fd >= 0) {
    return {
        std::make_shared<Logger>(std::move(filter), std::make_unique<FdLogSink>(fd, false, true)),
        true};
  }
  bool colours = !set_and_not_empty(env, "NO_COLOR");
  return {std::make_shared<Logger>(std::move(filter),
                                   std::make_unique<FdLogSink>(stderr_fd, colours, false)),
          false};
}

void setup_logging(const std::filesystem::path& dir, const EnvLookup& env) {
  install_logger(make_logging(dir, env).logger);
}

std::string panic_description(std::string_view message, const std::source_location& where) {
  std::string out =
      fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) {
    out += ":\n";
    out += message;
  }
  return out;
}

std::string crash_report_text(std::string_view message, const std::source_location& where,
                              std::string_view backtrace) {
  std::string out = fmt::format("{} ({} {})\n", version_line(), kPlatform, kArch);
  out += panic_description(message, where);
  out += '\n';
  out += backtrace;
  if (!backtrace.empty() && backtrace.back() != '\n') out += '\n';
  return out;
}

std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>4}: ", i);
    if (symbols) {
      out += render_frame(symbols[i]);
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void install_crash_hook(const std::filesystem::path& dir) {
  auto previous = std::make_shared<PanicHook>();
  std::filesystem::path crash = dir / kCrashFileName;
  *previous = set_panic_hook(
      [crash, previous](std::string_view message, const std::source_location& where) {
        std::string report = crash_report_text(message, where, capture_backtrace());
        log_error(kLibLogTarget, "fallo: {}", panic_description(message, where));
        (void)write_file_private(crash, report);
        if (*previous) (*previous)(message, where);
      });
  std::set_terminate(terminate_as_panic);
}

std::optional<std::string> take_last_crash(const std::filesystem::path& dir) {
  const std::filesystem::path crash = dir / kCrashFileName;
  std::ifstream in(crash, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  in.close();
  // A report cut short by the crash it describes is still worth one look.
  std::string text = utf8_lossy_bytewise(bytes);
  std::error_code ignored;
  std::filesystem::rename(crash, dir / kSeenCrashFileName, ignored);
  return text;
}

}  // namespace vell
