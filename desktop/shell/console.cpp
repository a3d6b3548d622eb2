/*
 * Serves the command-line flags that need no window, and ends a start-up that cannot open one. The
 * arguments are reduced to one command; the version is printed at once, while the update commands
 * share one path of check, download and install and differ in where they leave it. That path
 * blocks the calling thread on a runtime built for the occasion, prints its progress to the given
 * stream and turns the outcome into an exit status.
 */
#include "desktop/shell/console.hpp"

#include <cstdlib>
#include <variant>

#include "desktop/commands/cmd_update.hpp"
#include "desktop/commands/json_forms.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/version.hpp"
#include "engine/base/fmt.hpp"

namespace vell {
namespace {

// Whole-argument equality: "--version" matches, "--version=1" does not.
bool has_arg(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

// The flush makes a line visible before the next slow step, since a stream that goes to a pipe or
// a file is normally buffered in blocks.
void print_line(std::FILE* out, std::string_view text) {
  fmt::print(out, "{}\n", text);
  std::fflush(out);
}

// CheckUpdate stops after the check, DownloadUpdate after the download, and UpdateNow goes on into
// install_update. A version without a package for this machine ends with status 2 whichever of the
// three was asked.
int serve_update_command(ConsoleCommand command, const EnvLookup& env, std::FILE* out,
                         const UpdaterDeps& deps) {
  const std::filesystem::path dir = data_dir_from(env);
  const std::optional<std::string> kind = install_kind(env);
  print_line(out, fmt::format("{} · {}", version_line(), kind.value_or("—")));
  RuntimeOptions options;
  options.thread_name = "vellnote-cons";
  options.workers = 1;
  options.max_blocking = 1;
  auto runtime = Runtime::build(options);
  if (!runtime) {
    print_line(out, fmt::format("error: {}", runtime.error()));
    return kConsoleFailed;
  }
  std::shared_ptr<Runtime> rt = *runtime;
  std::shared_ptr<Updater> updater = make_console_updater(dir, VELL_VERSION, kind, env, deps);
  print_line(out, fmt::format("canal {}", updater->feed_url));
  // The steps run inside a lambda so that its early returns all reach the shutdown of the runtime
  // below; a plain return from the function would skip it.
  const int status = [&] {
    JoinResult<UpdateState> checked = rt->block_on(check_update_feed(updater, "en"));
    // An error here means the task delivered no state at all; a check that ended badly arrives as
    // a state and is handled further down.
    if (!checked) {
      print_line(out, fmt::format("fallo: {}", join_error_to_string(checked.error())));
      return kConsoleFailed;
    }
    if (std::holds_alternative<UpdateUpToDate>(*checked)) {
      print_line(out, "al día");
      return kConsoleOk;
    }
    // With the up-to-date case gone, a state other than UpdateAvailable counts as a failure and is
    // printed in its debug form.
    const auto* available = std::get_if<UpdateAvailable>(&*checked);
    if (available == nullptr) {
      print_line(out, fmt::format("fallo: {}", update_state_debug(*checked)));
      return kConsoleFailed;
    }
    if (!available->kind) {
      print_line(out, fmt::format("versión {} disponible SIN paquete para este equipo: {}",
                                  available->version, available->page.value_or("")));
      return kConsoleNoPackage;
    }
    const std::string package_kind = *available->kind;
    print_line(out, fmt::format("versión {} disponible: paquete «{}»", available->version,
                                package_kind));
    // Status 0 covers both "al día" and an available version with a package; the printed text
    // tells them apart.
    if (command == ConsoleCommand::CheckUpdate) return kConsoleOk;
    JoinResult<std::expected<std::filesystem::path, std::string>> downloaded =
        rt->block_on(download_update(updater));
    // Two layers can fail: the outer result carries a join error, the inner one the download's own
    // message. The outer must be tested first, because the inner exists only when the join
    // succeeded.
    if (!downloaded || !*downloaded) {
      print_line(out, fmt::format("fallo al bajar: {}",
                                  downloaded ? downloaded->error()
                                             : join_error_to_string(downloaded.error())));
      return kConsoleFailed;
    }
    const std::filesystem::path& path = **downloaded;
    print_line(out,
               fmt::format("bajado y verificado (firma, tamaño y SHA-256): {}", path.string()));
    if (command == ConsoleCommand::DownloadUpdate) return kConsoleOk;
    return install_update(package_kind, path, env, out);
  }();
  rt->shutdown();
  return status;
}

}  // namespace

std::optional<ConsoleCommand> console_command(std::span<const std::string> args) {
  // The order of these tests is the precedence, not the order on the command line: "--check-update
  // --update-now" gives UpdateNow.
  if (has_arg(args, "-V") || has_arg(args, "--version")) return ConsoleCommand::Version;
  if (has_arg(args, "--update-now")) return ConsoleCommand::UpdateNow;
  if (has_arg(args, "--download-update")) return ConsoleCommand::DownloadUpdate;
  if (has_arg(args, "--check-update")) return ConsoleCommand::CheckUpdate;
  return std::nullopt;
}

// The AppImage is the one kind replaced in place; the others end in a printed instruction. For
// "deb" and /tmp/v.deb the line ends in "sudo apt install /tmp/v.deb".
int install_update(std::string_view kind, const std::filesystem::path& package,
                   const EnvLookup& env, std::FILE* out) {
  if (kind == "rpm" || kind == "deb") {
    print_line(out, fmt::format("instálalo con: sudo {} install {}", kind == "rpm" ? "dnf" : "apt",
                                package.string()));
    return kConsoleNoPackage;
  }
  if (kind != "appimage") {
    print_line(out, fmt::format("paquete «{}»: instálalo a mano desde {}", kind, package.string()));
    return kConsoleNoPackage;
  }
  // The file to replace is named by the environment, so without APPIMAGE the result is a failure
  // even though the package is at hand.
  std::optional<std::string> appimage = env("APPIMAGE");
  if (!appimage) {
    print_line(out, "no es un AppImage en marcha");
    return kConsoleFailed;
  }
  if (auto replaced = replace_appimage(package, *appimage); !replaced) {
    print_line(out, fmt::format("no se pudo sustituir el AppImage: {}", replaced.error()));
    return kConsoleFailed;
  }
  print_line(out, fmt::format("instalada en {}", *appimage));
  return kConsoleOk;
}

std::optional<int> run_console_command(std::span<const std::string> args, const EnvLookup& env,
                                       std::FILE* out, const UpdaterDeps& deps) {
  auto command = console_command(args);
  if (!command) return std::nullopt;
  // Answered before a runtime or an updater is built.
  if (*command == ConsoleCommand::Version) {
    print_line(out, version_banner());
    return kConsoleOk;
  }
  return serve_update_command(*command, env, out, deps);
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
  // std::_Exit runs no atexit handlers or static destructors and may leave buffered output
  // unwritten, so all open output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(kNoWindowStatus);
}

}  // namespace vell
