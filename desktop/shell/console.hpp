// Console mode: the flags served without a window, before the data folder, the log or the
// crash hook exist; and the exit of a start-up that cannot open the window.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/appdata/data_dir.hpp"
#include "engine/update/updater.hpp"

namespace vell {

enum class ConsoleCommand { Version, UpdateNow, DownloadUpdate, CheckUpdate };

inline constexpr std::string_view kNoGraphicalSession =
    "no graphical session (DISPLAY/WAYLAND_DISPLAY not set)";

// Exit statuses of console mode and of the no-window exit.
inline constexpr int kConsoleOk = 0;
inline constexpr int kConsoleNoPackage = 2;
inline constexpr int kConsoleFailed = 3;
inline constexpr int kNoWindowStatus = 1;

// The console flag that decides, by precedence: "-V"/"--version", then "--update-now",
// "--download-update", "--check-update". Each is compared with whole arguments, the program
// path included; bytes that are not valid text simply match nothing.
std::optional<ConsoleCommand> console_command(std::span<const std::string> args);

// Serves the console flag of the arguments, writing to `out`, and gives the exit status; none
// when no console flag is present (start-up goes on). Creates nothing on disk.
// `deps`: the updater's key table and clocks (tests sign feeds with a key of their own).
std::optional<int> run_console_command(std::span<const std::string> args, const EnvLookup& env,
                                       std::FILE* out, const UpdaterDeps& deps = {});

// Installs a verified package by its kind: prints one line and gives 0 (installed), 2 (the
// user installs it by hand) or 3 (failed). A running AppImage ("APPIMAGE") is replaced.
int install_update(std::string_view kind, const std::filesystem::path& package,
                   const EnvLookup& env, std::FILE* out);

// A non-empty DISPLAY or a non-empty WAYLAND_DISPLAY.
bool has_graphical_session(const EnvLookup& env);

// Logs ERROR "no se puede abrir la ventana: {reason}" and writes the two no-window lines to
// `err`. The caller ends the process with kNoWindowStatus.
void report_without_window(std::string_view reason, std::FILE* err);
// report_without_window on standard error, then ends the process with status 1.
[[noreturn]] void exit_without_window(std::string_view reason);

}  // namespace vell
