// The `vellnote` executable: start-up (desktop/shell/startup) with this build's parts plugged in.
//
// Subsystems that do not exist yet are reached through their own modules' stand-ins: the link
// (desktop/shell/link) and the sync engine, which `default_account_services` leaves out
// (enrolled accounts open as local ones).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crdt/panic.hpp"
#include "desktop/commands/cmd_update.hpp"
#include "desktop/commands/cmd_window.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/console.hpp"
#include "desktop/shell/exit.hpp"
#include "desktop/shell/file_dialog.hpp"
#include "desktop/shell/link.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/sessions.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/startup.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/win_state.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/threads/keyring_wait.hpp"
#include "desktop/threads/notify_thread.hpp"
#include "desktop/threads/save_thread.hpp"
#include "desktop/threads/suggest.hpp"
#include "desktop/threads/ws_events.hpp"
#include "engine/appdata/legacy_import.hpp"
#include "engine/base/fmt.hpp"
#include "engine/base/heap.hpp"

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

// A thread the setup step cannot do without: its refusal ends start-up with a crash report.
void require_thread(std::string_view what, const std::expected<void, std::string>& started) {
  if (!started) panic(fmt::format("{}: {:?}", what, started.error()));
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

std::expected<LegacyImportReport, std::string> import_previous_version(
    const std::filesystem::path& from, const std::filesystem::path& account_folder) {
  auto imported = import_legacy_workspace(from, account_folder);
  if (!imported) return std::unexpected(std::move(imported.error()));
  LegacyImportReport report;
  report.settings = std::move(imported->settings);
  report.pages = static_cast<size_t>(std::max<int64_t>(imported->pages, 0));
  report.attachments = static_cast<size_t>(std::max<int64_t>(imported->attachments, 0));
  report.account = imported->account;
  report.keyring = imported->keyring;
  return report;
}

// The setup step's work before the main window (its steps 2 to 12).
void setup_before_window(Startup& startup, const AppHandle& app) {
  startup.notifier->replace(std::make_shared<AppHandle>(app));

  const AppContext ctx = app_context(startup.state, app);
  require_thread("hilo de avisos", spawn_live_events_thread(std::move(*startup.account_changes),
                                                            ctx, link_sticky_services()));
  startup.account_changes.reset();
  require_thread("hilo de guardado", spawn_save_thread(ctx));
  NotifyThreadDeps notify;
  notify.service = std::make_shared<DbusNotifications>();
  require_thread("hilo de avisos del sistema", spawn_notify_thread(ctx, std::move(notify)));

  link_startup(app, startup.state);
  require_thread("failed to spawn thread", spawn_suggest_sender_thread(startup.state->store.dir));

  for (const std::shared_ptr<AccountSession>& session : sessions_snapshot(*startup.state)) {
    if (std::shared_ptr<SyncHandle> engine = session->sync_engine.copy()) {
      spawn_account_forwarders(ctx, session->account_id, engine);
    }
  }
  spawn_keyring_watch(ctx);
}

int run_desktop_shell(Startup& startup) {
  std::unique_ptr<SingleInstance> service = std::move(g_instance_service);

  SharedAppState state = startup.state;
  ShellOptions options;
  options.args = startup.args;
  options.started = startup.started;
  options.window_icon_rgba = default_window_icon();
  options.gpu_compositing = startup.gpu_device;
  auto dispatcher = make_app_dispatcher(state);
  if (!dispatcher) exit_without_window(dispatcher.error());
  options.dispatcher = std::move(*dispatcher);
  // The page's boot begins with the application info.
  options.early_command = "app_info";
  ShellHooks hooks;
  hooks.setup_before_window = [&startup](const AppHandle& app) {
    setup_before_window(startup, app);
  };
  hooks.settings_snapshot = [state] { return app_settings_snapshot(*state); };
  hooks.setup_after_tray = [state](const AppHandle&) { spawn_auto_update_check(state); };
  hooks.store_window_state = [state](const WinState& geometry) {
    if (auto saved = store_set_window(state->store, geometry); !saved) {
      log_warn(kLibLogTarget, "no se pudo guardar la ventana: {}", saved.error());
    }
  };
  hooks.exit_app = [state](const AppHandle& app) {
    exit_app(app_context(state, app), ExitShell{[app] { save_window_state(*app); },
                                                [app](int status) { app->quit(status); }});
  };
  hooks.close_requested = window_close_hook(state, tray_icon_exists);
  hooks.serve_attachment = [state](AttRequest request, AttResponder responder) {
    spawn_serve_attachment(app_context(state, AppHandle()), std::move(request),
                           std::move(responder));
  };
  hooks.serve_link_file = serve_link_file;
  int status = run_shell(std::move(options), std::move(hooks), service.get());
  // The slot would otherwise keep the shell alive after its loop has ended.
  startup.notifier->replace(nullptr);
  return status;
}

}  // namespace
}  // namespace vell

int main(int argc, char** argv) {
  // Large answers (a child list of ten thousand pages, the Trash, a version's blocks) build and
  // free tens of megabytes in one go; handing the heap's top back each time made the next answer
  // fault it in again page by page, which cost more than building it.
  vell::set_heap_trimming();
  // The install kind (the updater's and `app_info`'s) is probed beside the start rather than
  // on its way.
  std::thread([] { (void)vell::process_install_kind(); }).detach();
  std::vector<std::string> args(argv, argv + argc);
  // The shell's lines go to the process logger once start-up has installed it.
  vell::set_shell_log_sink(
      [](vell::ShellLogLevel level, std::string_view target, std::string_view message) {
        vell::log_event(vell::log_level_of(level), target, message);
      });
  vell::ProcessEnv env = vell::real_process_env();
  vell::StartupHooks hooks;
  hooks.choose_file_dialog = [] { return std::optional<std::string>(vell::choose_file_dialog()); };
  hooks.legacy_home_dir = [] {
    return std::optional<std::filesystem::path>(vell::legacy_home_dir());
  };
  hooks.import_legacy_workspace = vell::import_previous_version;
  hooks.apply_legacy_settings = [](vell::AppStore& store, const vell::LegacyImportReport& report) {
    (void)vell::store_apply_legacy_settings(store, report.settings);
  };
  hooks.open_account = [](const vell::SharedAppState& state,
                          const std::string& id) -> std::expected<void, std::string> {
    auto opened = vell::open_account_session(vell::app_context(state, vell::AppHandle()), id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
  };
  hooks.claim_instance = vell::claim_instance;
  hooks.make_updater = [](const std::filesystem::path& dir, vell::NotifierSlot slot) {
    return vell::make_updater(dir, VELL_VERSION, vell::process_install_kind(), std::move(slot));
  };
  hooks.run_shell = vell::run_desktop_shell;
  const int status = vell::run_desktop_main(std::move(args), env, hooks);
  // Detached threads (saving, notifications, events, D-Bus) may still run: the process ends
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
