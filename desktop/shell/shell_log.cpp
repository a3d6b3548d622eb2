#include "desktop/shell/shell_log.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vell {
namespace {

std::mutex g_log_mu;
ShellLogSink g_log_sink;

}  // namespace

ShellLogSink set_shell_log_sink(ShellLogSink sink) {
  std::lock_guard lock(g_log_mu);
  std::swap(g_log_sink, sink);
  return sink;
}

void shell_log(ShellLogLevel level, std::string_view target, std::string_view message) {
  ShellLogSink sink;
  {
    std::lock_guard lock(g_log_mu);
    sink = g_log_sink;
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  const char* name = level == ShellLogLevel::Error  ? "ERROR"
                     : level == ShellLogLevel::Warn ? "WARN"
                                                    : "INFO";
  std::fprintf(stderr, "%s %.*s: %.*s\n", name, static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace vell
