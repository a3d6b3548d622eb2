#include "desktop/shell/startup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "crdt/panic.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/console.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/platform.hpp"
#include "desktop/shell/sessions.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/shell/version.hpp"
#include "desktop/shell/win_state.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/appdata/app_file.hpp"
#include "engine/base/fmt.hpp"
#include "engine/base/runtime_yard.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOriginLegacy = "legacy-0.8";
constexpr std::string_view kOriginNew = "new";

void mark_done(const StartupHooks& hooks, AppStore& store) {
  if (hooks.mark_legacy_done) {
    hooks.mark_legacy_done(store);
  } else {
    (void)store_mark_legacy_done(store);
  }
}

// The first account of a data folder whose app.json lists none: the previous version's data
// when it imports, else a new local account. Failures are logged and start-up goes on.
void provision_first_account(const StartupHooks& hooks, AppStore& store) {
  AppFile snapshot = app_file_snapshot(store);
  if (!snapshot.accounts.empty()) return;
  if (!snapshot.legacy_done) {
    std::optional<fs::path> legacy;
    if (hooks.legacy_home_dir) legacy = hooks.legacy_home_dir();
    if (legacy && workspace_db_exists(*legacy) && hooks.import_legacy_workspace) {
      auto entry = app_add_account(store, kOriginLegacy);
      if (!entry) {
        log_warn(kLibLogTarget, "0.8.x: {}", entry.error());
      } else {
        auto report = hooks.import_legacy_workspace(*legacy, store.dir / "accounts" / entry->id);
        if (report) {
          log_info(kLibLogTarget,
                   "0.8.x: traídas {} páginas, {} adjuntos (cuenta: {}, llavero: {})",
                   report->pages, report->attachments, report->account, report->keyring);
          if (hooks.apply_legacy_settings) {
            hooks.apply_legacy_settings(store, *report);
          } else {
            mark_done(hooks, store);
          }
          return;
        }
        log_warn(kLibLogTarget, "0.8.x: no se pudo traer: {}", report.error());
        (void)app_remove_account(store, entry->id);
      }
    }
    mark_done(hooks, store);
  }
  auto entry = app_add_account(store, kOriginNew);
  if (!entry) log_error(kLibLogTarget, "no se pudo crear la cuenta local: {}", entry.error());
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

ProcessEnv real_process_env() {
  ProcessEnv env;
  env.get = process_env;
  env.set = [](std::string_view name, std::string_view value) {
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
  };
  env.exists = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.install_logger = [](std::shared_ptr<Logger> logger) { install_logger(std::move(logger)); };
  env.install_crash_hook = [](const fs::path& dir) { vell::install_crash_hook(dir); };
  return env;
}

void prepare_renderer_env(const ProcessEnv& env) {
  if (!env.exists("/proc/driver/nvidia")) return;
  if (env.get("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  for (std::string_view name : {"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "__NV_DISABLE_EXPLICIT_SYNC"}) {
    if (env.get(name)) continue;
    if (!env.set(name, "1")) panic(fmt::format("no se pudo poner {}=1", name));
  }
}

void prepare_paint_env(const ProcessEnv& env) {
  // Without a DRM device the GL WebKit paints with is Mesa's software rasterizer: painting the
  // page through it compiled shaders on the fly and kept a core busy for a second after each
  // change (a typed key took 50 to 150 ms to show), where Skia's own CPU painting takes a few.
  if (env.exists("/dev/dri")) return;
  if (env.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  env.set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

namespace {

std::expected<void, std::string> done(AppFileResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> store_mark_legacy_done(AppStore& store) {
  return done(mark_legacy_done(store));
}

std::expected<void, std::string> store_apply_legacy_settings(AppStore& store,
                                                             const JsonObject& imported) {
  return done(apply_legacy_settings(store, imported));
}

std::expected<void, std::string> store_set_window(AppStore& store, const WinState& geometry) {
  return done(app_set_window(store, win_state_to_value(geometry)));
}

namespace {

// The given surroundings, the real process's own where a member is empty.
ProcessEnv complete(const ProcessEnv& given) {
  ProcessEnv env = given;
  ProcessEnv real = real_process_env();
  if (!env.get) env.get = real.get;
  if (!env.set) env.set = real.set;
  if (!env.exists) env.exists = real.exists;
  if (!env.now) env.now = real.now;
  if (!env.install_logger) env.install_logger = real.install_logger;
  if (!env.install_crash_hook) env.install_crash_hook = real.install_crash_hook;
  return env;
}

}  // namespace

int run_desktop_main(std::vector<std::string> args, const ProcessEnv& given,
                     const StartupHooks& hooks) {
  ProcessEnv env = complete(given);
  prepare_renderer_env(env);
  prepare_paint_env(env);
  std::optional<std::string> file_dialog;
  if (hooks.choose_file_dialog) file_dialog = hooks.choose_file_dialog();
  return run(std::move(args), env, hooks, std::move(file_dialog));
}

int run(std::vector<std::string> args, const ProcessEnv& given, const StartupHooks& hooks,
        std::optional<std::string> file_dialog) {
  ProcessEnv env = complete(given);
  if (auto status = run_console_command(args, env.get, env.out)) return *status;

  const auto started = env.now();
  const fs::path dir = data_dir_from(env.get);
  // A folder that cannot be made shows up when app.json is opened.
  std::error_code ignored;
  fs::create_directories(dir, ignored);

  env.install_logger(make_logging(dir, env.get, env.err_fd).logger);

  if (!has_graphical_session(env.get)) {
    report_without_window(kNoGraphicalSession, env.err);
    return kNoWindowStatus;
  }
  if (hooks.claim_instance) {
    if (auto status = hooks.claim_instance(args)) return *status;
  }
  log_info(kLibLogTarget, "{} arrancando ({})", version_line(), kPlatform);
  log_info(kLibLogTarget, "diálogos de fichero: {}", file_dialog.value_or("gtk"));

  env.install_crash_hook(dir);

  auto opened = app_file_from_json(dir);
  if (!opened) panic(fmt::format("no se pudo abrir la carpeta de Vell Note: {:?}", opened.error()));
  AppStore store = std::move(*opened);
  app_purge_removed_accounts(store);
  provision_first_account(hooks, store);

  auto runtime = hooks.build_runtime ? hooks.build_runtime() : build_sync_runtime();
  if (!runtime) panic(fmt::format("hilos de fondo: {:?}", runtime.error()));

  auto [changes_tx, changes_rx] = unbounded_channel<std::string>();
  NotifierSlot notifier = make_notifier_slot();
  std::shared_ptr<Updater> updater;
  if (hooks.make_updater) updater = hooks.make_updater(dir, notifier);

  // Commands, tasks and threads share the state; one of them may hold it last, and its end
  // must not shut the background runtime down from that runtime's own thread.
  SharedAppState state = process_release_yard().make<AppState>(
      std::move(*runtime), std::move(store), started, std::move(updater), std::move(changes_tx));

  if (hooks.open_account) {
    for (const AccountEntry& account : app_accounts(*state)) {
      if (auto r = hooks.open_account(state, account.id); !r) {
        log_error(kLibLogTarget, "cuenta {}: {}", account.id, r.error());
      }
    }
  }
  log_info(kLibLogTarget, "cuentas abiertas a los {} ms", elapsed_ms(started, env.now()));

  Startup startup{std::move(args),       dir,     started, std::move(file_dialog), state,
                  std::move(changes_rx), notifier, env.exists("/dev/dri")};
  if (hooks.forward_activation_token && hooks.forward_activation_token(startup)) return 0;
  if (!hooks.run_shell) {
    report_without_window("this build has no window shell", env.err);
    return kNoWindowStatus;
  }
  const int status = hooks.run_shell(startup);
  startup.state.reset();
  state.reset();
  // The owners whose last reference a job dropped end here, on the thread that started their
  // runtimes; one dropped later stays parked until the process ends.
  process_release_yard().drain();
  return status;
}

namespace {

constexpr std::string_view kAppCommandsLogTarget = "vellnote::desktop::commands::cmd_app";
constexpr std::string_view kStartupProbeFile = "startup-ms.txt";

}  // namespace

void register_shell_commands(CommandRegistry& registry) {
  registry.add("app_ready", [](CommandCall& call) -> CommandResult {
    if (call.app && call.app->window(kMainWindowLabel) != nullptr) show_main_window(call.app);
    const int64_t ms = elapsed_ms(call.st->started, std::chrono::steady_clock::now());
    log_info(kAppCommandsLogTarget, "interfaz lista a los {} ms", ms);
    if (process_env("VELLNOTE_STARTUP_PROBE")) {
      std::ofstream(call.st->store.dir / kStartupProbeFile, std::ios::binary | std::ios::trunc)
          << ms;
    }
    return JsonValue();
  });
  registry.add("last_crash", [](CommandCall& call) -> CommandResult {
    std::optional<std::string> text = take_last_crash(call.st->store.dir);
    if (!text) return JsonValue();
    return JsonValue(std::move(*text));
  });
  registry.add("keyring_retry", [](CommandCall& call) -> CommandResult {
    const AppContext ctx = app_context(call.st, call.app);
    const size_t left = retry_locked_accounts(ctx);
    spawn_keyring_watch(ctx);
    return JsonValue(static_cast<uint64_t>(left));
  });
}

std::expected<std::shared_ptr<CommandDispatcher>, std::string> make_app_dispatcher(
    SharedAppState state) {
  RuntimeOptions options;
  options.thread_name = "vellnote-cmd";
  options.workers = 2;
  options.max_blocking = 8;
  auto runtime = Runtime::build(std::move(options));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  CommandRegistry registry = all_command_bodies();
  register_shell_commands(registry);
  // A command's job holds the shell, and the shell the dispatcher: the job may be the last.
  return process_release_yard().make<IpcCommands>(std::move(state), std::move(registry),
                                                  std::move(*runtime));
}

}  // namespace vell
