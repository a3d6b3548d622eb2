// Start-up: from a bare process to the running event loop, in its fixed order.
//
//   run_desktop_main: the renderer variables of the NVIDIA driver, the file-dialog choice, run.
//   run: console flags; data folder; log; graphical session; crash hook; app.json and the
//        first account; background runtime; AppState; the accounts; the hand-over of a launch
//        with an activation token; then the shell and its event loop.
//
// The steps that belong to other parts of the application are reached through StartupHooks;
// an empty hook skips its step as described there. Everything start-up reads from or does to
// the process goes through ProcessEnv, so tests run it whole without touching the process.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/shell/state.hpp"
#include "engine/appdata/data_dir.hpp"

namespace vell {

struct WinState;
class CommandRegistry;
class CommandDispatcher;

// The process as start-up sees it. An empty member stands for the real process's own.
struct ProcessEnv {
  EnvLookup get;
  // Sets a variable; false when that fails.
  std::function<bool(std::string_view name, std::string_view value)> set;
  // Whether a path exists (any kind of entry; a failing status query counts as absent).
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int err_fd = 2;  // where the log goes when the log file cannot be opened
  std::function<void(std::shared_ptr<Logger>)> install_logger;
  std::function<void(const std::filesystem::path& data_dir)> install_crash_hook;
};
// The real process: environ, setenv, stat, the steady clock, the process-wide logger and
// panic hook.
ProcessEnv real_process_env();

// What the import of the previous major version reports.
struct LegacyImportReport {
  size_t pages = 0;
  size_t attachments = 0;
  bool account = false;  // logged after "cuenta:"
  bool keyring = false;  // logged after "llavero:"
  JsonObject settings;   // under their app.json keys, in the order read
};

// What the graphical start-up has built by the time the shell is assembled.
struct Startup {
  std::vector<std::string> args;  // program path first
  std::filesystem::path data_dir;
  std::chrono::steady_clock::time_point started;
  std::optional<std::string> file_dialog;  // the choice recorded by choose_file_dialog
  SharedAppState state;
  // The receiving end of the account-change channel: the setup step takes it.
  std::optional<AccountChangeReceiver> account_changes;
  NotifierSlot notifier;
  // A GPU device (/dev/dri) exists; without one the window's view paints without compositing.
  bool gpu_device = true;
};

struct StartupHooks {
  // Chooses the file-dialog back end for the run; gives the text it recorded. Empty: "gtk".
  std::function<std::optional<std::string>()> choose_file_dialog;
  // The previous major version's data folder. Empty, or none: no previous version.
  std::function<std::optional<std::filesystem::path>()> legacy_home_dir;
  // Copies the previous version's workspace into a new account's folder. Empty: no import.
  std::function<std::expected<LegacyImportReport, std::string>(
      const std::filesystem::path& from, const std::filesystem::path& account_folder)>
      import_legacy_workspace;
  // Merges the imported settings and marks the import done. Empty: mark_legacy_done.
  std::function<void(AppStore&, const LegacyImportReport&)> apply_legacy_settings;
  // Sets legacyDone and saves. Empty: the store's own.
  std::function<void(AppStore&)> mark_legacy_done;
  // Empty: build_sync_runtime.
  std::function<std::expected<std::shared_ptr<Runtime>, std::string>()> build_runtime;
  // The updater of the run, given the notifier slot. Empty: none.
  std::function<std::shared_ptr<Updater>(const std::filesystem::path& data_dir, NotifierSlot)>
      make_updater;
  // Decides single instance before storage is touched: gives the status this process must end
  // with (its launch was handed to the running instance, or the decision failed), or none to
  // go on as the primary instance. Empty: always primary.
  std::function<std::optional<int>(std::span<const std::string> args)> claim_instance;
  // Opens one account of app.json (its error text is logged). Empty: accounts stay closed.
  std::function<std::expected<void, std::string>(const SharedAppState&, const std::string& id)>
      open_account;
  // Hands a launch that carries an activation token to a running instance; true when it did
  // (this process then ends with status 0). Empty: never.
  std::function<bool(const Startup&)> forward_activation_token;
  // Assembles the shell and runs the event loop; gives the exit status. Empty: no window
  // can be opened (the no-window exit).
  std::function<int(Startup&)> run_shell;
};

// The NVIDIA step: with /proc/driver/nvidia present and WEBKIT_DISABLE_DMABUF_RENDERER absent
// (an empty value counts as present), sets WEBKIT_DMABUF_RENDERER_FORCE_SHM and
// __NV_DISABLE_EXPLICIT_SYNC to "1" where absent. A variable that cannot be set is fatal.
void prepare_renderer_env(const ProcessEnv& env);

// The painting step: with no /dev/dri (no GPU; GL would be the software rasterizer) and
// WEBKIT_SKIA_ENABLE_CPU_RENDERING absent (an empty value counts as present), sets it to "1".
void prepare_paint_env(const ProcessEnv& env);

// The whole start-up; gives the process's exit status. Fatal errors panic.
int run_desktop_main(std::vector<std::string> args, const ProcessEnv& env,
                     const StartupHooks& hooks);
// Start-up after the environment is prepared.
int run(std::vector<std::string> args, const ProcessEnv& env, const StartupHooks& hooks,
        std::optional<std::string> file_dialog);

// The writers of app.json that start-up and the window use. Each changes the record under the
// store's lock and saves it at once; a failed save is returned, and the change stays in memory
// for the next save that succeeds.
//
// Sets legacyDone.
std::expected<void, std::string> store_mark_legacy_done(AppStore& store);
// Sets legacyDone, adds each imported setting that the record does not have yet (in the
// import's order; a key already there keeps its value) and sets "welcomeDone" to true.
std::expected<void, std::string> store_apply_legacy_settings(AppStore& store,
                                                             const JsonObject& imported);
// Sets "window" to the geometry record.
std::expected<void, std::string> store_set_window(AppStore& store, const WinState& geometry);

// The bodies of the application commands whose whole work is the shell's, until the module of
// the application commands exists (it takes them over there):
//   app_ready      brings the window "main" up, logs INFO "interfaz lista a los {} ms" (target
//                  vellnote::desktop::commands::cmd_app) and, with VELLNOTE_STARTUP_PROBE present,
//                  writes the milliseconds to startup-ms.txt; answers null;
//   last_crash     the crash report of an earlier run, once (take_last_crash); null when there
//                  is none;
//   keyring_retry  retries the locked accounts, starts the keyring wait; answers how many
//                  accounts are still locked.
void register_shell_commands(CommandRegistry& registry);

// The page's commands (the command layer's bodies and the ones above) on a runtime of their
// own, apart from the background runtime of the sync engines. An error when the runtime
// cannot be built.
std::expected<std::shared_ptr<CommandDispatcher>, std::string> make_app_dispatcher(
    SharedAppState state);

}  // namespace vell
