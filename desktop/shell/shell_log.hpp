// Where the shell's log events go. The shell's layers log through `shell_log` rather than the
// process logger, so that they run (and are tested) before start-up has installed one; the
// application plugs the process logger in with `set_shell_log_sink`.
#pragma once

#include <functional>
#include <string_view>

namespace vell {

enum class ShellLogLevel { Error, Warn, Info };
using ShellLogSink =
    std::function<void(ShellLogLevel level, std::string_view target, std::string_view message)>;
// Installs the sink and returns the previous one. Without a sink (and in tests that do not
// care) events go to standard error.
ShellLogSink set_shell_log_sink(ShellLogSink sink);
// Any thread.
void shell_log(ShellLogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view kShellLogTarget = "vellnote::desktop::shell";
inline constexpr std::string_view kFrontLogTarget = "vellnote::desktop::shell::front";
inline constexpr std::string_view kTrayLogTarget = "vellnote::desktop::shell::tray_guard";

}  // namespace vell
