#include "desktop/shell/console.hpp"

#include <cstdlib>

#include "desktop/shell/logging.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/version.hpp"
#include "engine/base/fmt.hpp"

namespace vell {
namespace {

bool has_arg(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

void print_line(std::FILE* out, std::string_view text) {
  fmt::print(out, "{}\n", text);
  std::fflush(out);
}

// The update check, download and installation are not part of this build: each update flag
// shows the heading and a clear failure line, with the failure status.
int serve_update_command(ConsoleCommand, const std::filesystem::path&,
                         const std::optional<std::string>& kind, std::FILE* out) {
  print_line(out, fmt::format("{} · {}", version_line(), kind.value_or("—")));
  print_line(out, "error: las órdenes de actualización aún no están disponibles en esta versión");
  return kConsoleFailed;
}

}  // namespace

std::optional<ConsoleCommand> console_command(std::span<const std::string> args) {
  if (has_arg(args, "-V") || has_arg(args, "--version")) return ConsoleCommand::Version;
  if (has_arg(args, "--update-now")) return ConsoleCommand::UpdateNow;
  if (has_arg(args, "--download-update")) return ConsoleCommand::DownloadUpdate;
  if (has_arg(args, "--check-update")) return ConsoleCommand::CheckUpdate;
  return std::nullopt;
}

std::optional<int> run_console_command(std::span<const std::string> args, const EnvLookup& env,
                                       std::FILE* out) {
  auto command = console_command(args);
  if (!command) return std::nullopt;
  if (*command == ConsoleCommand::Version) {
    print_line(out, version_line());
    return kConsoleOk;
  }
  return serve_update_command(*command, data_dir_from(env), install_kind(env), out);
}

bool has_graphical_session(const EnvLookup& env) {
  for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto v = env(name);
    if (v && !v->empty()) return true;
  }
  return false;
}

void report_without_window(std::string_view reason, std::FILE* err) {
  log_error(kConsoleLogTarget, "no se puede abrir la ventana: {}", reason);
  fmt::print(err, "{}: cannot open the window: {}\n", version_line(), reason);
  fmt::print(err,
             "Console commands without a window: --version, --check-update, --download-update, "
             "--update-now\n");
  std::fflush(err);
}

void exit_without_window(std::string_view reason) {
  report_without_window(reason, stderr);
  std::fflush(nullptr);
  std::_Exit(kNoWindowStatus);
}

}  // namespace vell
