// The page's update commands and the updater the application and the console build:
//
//   update_state    the current UpdateState as JSON
//   update_check    {lang}: checks the feed; the resulting UpdateState
//   update_install  downloads and verifies the package, then installs it: a running AppImage
//                   replaces its file, starts the new one and exits; anything else hands the
//                   package to the desktop's handler. null, or the error text. A second call
//                   while one runs joins it and answers what it answers.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/state.hpp"
#include "engine/base/env.hpp"
#include "engine/update/updater.hpp"

namespace vell {

// The application's updater: its notifier emits `update` (no data) to the page once the
// slot holds the application, and nothing before.
std::shared_ptr<Updater> make_updater(const std::filesystem::path& data_dir, std::string version,
                                      std::optional<std::string> kind, NotifierSlot slot,
                                      const EnvLookup& env = process_env, UpdaterDeps deps = {});
// The console's: no notifier.
std::shared_ptr<Updater> make_console_updater(const std::filesystem::path& data_dir,
                                              std::string version,
                                              std::optional<std::string> kind,
                                              const EnvLookup& env = process_env,
                                              UpdaterDeps deps = {});

// The AppImage's path with the extension of its file name replaced by "new" (".new" appended
// to a name without one): /home/u/Apps/notes.AppImage -> /home/u/Apps/notes.new.
std::filesystem::path appimage_staging_path(const std::filesystem::path& appimage);
// Copies the package to the staging path (created or truncated), makes it 0755 and renames it
// over the AppImage; the system's message of the step that failed. Nothing is undone.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& package,
                                                  const std::filesystem::path& appimage);

// Starts `program` without arguments once the process `waited` has ended, not waited for: the
// new AppImage must not come up while this instance still holds the single-instance name, or
// it would hand its launch over to us and quit.
std::expected<void, std::string> start_after_process(const std::filesystem::path& program,
                                                     pid_t waited);

struct UpdateInstallHooks {
  EnvLookup env;  // empty: the process environment
  // Hands the package to the desktop's handler. Empty: the opener.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path;
  // Starts the new AppImage without arguments, not waited for. Empty: posix_spawn.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> start;
  // The orderly exit after an AppImage was replaced. Empty: the application's.
  std::function<void(const AppHandle&)> exit_app;
  // Told when a call joins the install that runs (tests).
  std::function<void()> joined;
};

// The install step of a verified package.
std::expected<void, std::string> apply_update_package(const AppHandle& app,
                                                      const std::filesystem::path& package,
                                                      const UpdateInstallHooks& hooks = {});

// The bodies, for the commands and their tests.
JsonValue update_check_answer(const std::shared_ptr<Updater>& updater, Runtime& runtime,
                              std::string language);
std::expected<void, std::string> update_install_run(const std::shared_ptr<Updater>& updater,
                                                    Runtime& runtime, const AppHandle& app,
                                                    const UpdateInstallHooks& hooks = {});

// The automatic check of the running application on its background runtime: a minute after
// the call, then daily, while "autoUpdates" (default true) allows it, in the "language" of the
// settings ("en" without one). Nothing without an updater.
void spawn_auto_update_check(const SharedAppState& st);

// update_state, update_check, update_install.
void register_update_commands(CommandRegistry& registry, UpdateInstallHooks hooks = {});

}  // namespace vell
