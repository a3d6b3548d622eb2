// The `vellnote` executable: start-up (desktop/lib) with the parts of this build plugged in.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/console.hpp"
#include "desktop/exit.hpp"
#include "desktop/lib.hpp"
#include "desktop/sessions.hpp"
#include "desktop/settings.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/win_state.hpp"
#include "desktop/window.hpp"

namespace vell {
namespace {

LogLevel log_level_of(ShellLogLevel level) {
  switch (level) {
    case ShellLogLevel::Error:
      return LogLevel::Error;
    case ShellLogLevel::Warn:
      return LogLevel::Warn;
    case ShellLogLevel::Info:
      break;
  }
  return LogLevel::Info;
}

// Replaces the setting "window" and saves app.json; a failed save is logged.
void store_window_setting(AppStore& store, const WinState& geometry) {
  std::lock_guard lock(store.mu);
  AppFile next = store.file;
  next.settings.insert(std::string(kWindowSettingKey), win_state_to_value(geometry));
  if (auto saved = app_file_save(store, next); !saved) {
    log_warn(kLibLogTarget, "no se pudo guardar la ventana: {}", saved.error());
    return;
  }
  store.file = std::move(next);
}

// The instance service claimed at start-up; the shell takes it.
std::unique_ptr<SingleInstance> g_instance_service;

// A second launch hands its arguments to the running instance and ends here, before any
// account is opened.
std::optional<int> claim_instance(std::span<const std::string> args) {
  auto claim =
      claim_single_instance(kAppIdentifier, std::vector<std::string>(args.begin(), args.end()));
  if (!claim) {
    log_error(kLibLogTarget, "instancia única: {}", claim.error());
    return kNoWindowStatus;
  }
  if (std::holds_alternative<InstanceHandedOver>(*claim)) return 0;
  if (auto* primary = std::get_if<InstancePrimary>(&*claim)) {
    g_instance_service = std::move(primary->service);
  }
  if (auto* alone = std::get_if<InstanceAlone>(&*claim)) {
    log_warn(kLibLogTarget, "sin bus de sesión: {}", alone->reason);
  }
  return std::nullopt;
}

int run_desktop_shell(Startup& startup) {
  std::unique_ptr<SingleInstance> service = std::move(g_instance_service);

  SharedAppState state = startup.state;
  AppContext ctx;
  ctx.state = state;
  ShellOptions options;
  options.args = startup.args;
  options.started = startup.started;
  ShellHooks hooks;
  hooks.settings_snapshot = [state] { return app_settings_snapshot(*state); };
  hooks.store_window_state = [state](const WinState& geometry) {
    store_window_setting(state->store, geometry);
  };
  hooks.exit_app = [ctx](const AppHandle& app) {
    exit_app(ctx, ExitShell{[app] { save_window_state(*app); },
                            [app](int status) { app->quit(status); }});
  };
  return run_shell(std::move(options), std::move(hooks), service.get());
}

}  // namespace
}  // namespace vell

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The shell's lines go to the process logger once start-up has installed it.
  vell::set_shell_log_sink(
      [](vell::ShellLogLevel level, std::string_view target, std::string_view message) {
        vell::log_event(vell::log_level_of(level), target, message);
      });
  vell::ProcessEnv env = vell::real_process_env();
  vell::StartupHooks hooks;
  hooks.open_account = [](const vell::SharedAppState& state,
                          const std::string& id) -> std::expected<void, std::string> {
    vell::AppContext ctx;
    ctx.state = state;
    auto opened = vell::open_account_session(ctx, id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
  };
  hooks.claim_instance = vell::claim_instance;
  hooks.run_shell = vell::run_desktop_shell;
  return vell::run_desktop_main(std::move(args), env, hooks);
}
