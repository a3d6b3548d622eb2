/*
 * Connects the updater to the page and carries an installation through to its end. A check or
 * download is spawned on the runtime while the calling thread waits, and the updater holds the
 * shared state. An install passes from download to replacing the AppImage, starting the successor
 * and asking this process to exit, in that order; without an AppImage the package goes to an
 * opener. The updater's install slot lets overlapping calls share one run.
 */
#include "desktop/commands/cmd_update.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "desktop/commands/json_forms.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/settings.hpp"
#include "engine/base/private_file.hpp"

extern char** environ;

namespace vell {
namespace {

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno.
std::string system_message(int error) { return std::strerror(error); }

}  // namespace

std::expected<void, std::string> start_after_process(const std::filesystem::path& program,
                                                     pid_t waited) {
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  // With sh -c, the first argument after the script becomes $0 and the next $1: here the program's
  // path and the process id. For process 4242 the loop tests 4242 every 0.1 s and then exec turns
  // the shell into the program. Signal 0 only tests for existence. Passing the path as an argument
  // means spaces or quotes in it need no escaping.
  std::string script = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; exec \"$0\"";
  std::string path = program.string();
  std::string pid_text = std::to_string(waited);
  // The array points into the strings above, which must stay alive and unchanged until posix_spawn
  // returns.
  char* argv[] = {shell.data(), dash_c.data(), script.data(), path.data(), pid_text.data(),
                  nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, environ);
  // Success means only that the shell was started; a later failure to run the program is not seen
  // here.
  if (rc != 0) return std::unexpected(system_message(rc));
  return {};
}

std::shared_ptr<Updater> make_updater(const std::filesystem::path& data_dir, std::string version,
                                      std::optional<std::string> kind, NotifierSlot slot,
                                      const EnvLookup& env, UpdaterDeps deps) {
  // The slot is looked up at each notification, not when the updater is built, so the updater can
  // exist before the application does.
  auto notifier = [slot = std::move(slot)] {
    auto handle = slot->lock();
    if (*handle && (*handle)->shell) (*handle)->shell->emit("update", JsonValue());
  };
  return new_updater(data_dir, std::move(version), std::move(kind), std::move(notifier), env,
                     std::move(deps));
}

std::shared_ptr<Updater> make_console_updater(const std::filesystem::path& data_dir,
                                              std::string version,
                                              std::optional<std::string> kind,
                                              const EnvLookup& env, UpdaterDeps deps) {
  return new_updater(data_dir, std::move(version), std::move(kind), {}, env, std::move(deps));
}

std::filesystem::path appimage_staging_path(const std::filesystem::path& appimage) {
  // Only the last extension changes and the folder stays the same, which keeps the final rename
  // within one folder. For example, notes.1.AppImage becomes notes.1.new, and .notes becomes
  // .notes.new.
  std::filesystem::path staged = appimage;
  // A name whose only "." leads it has no extension: std::filesystem reads it so too.
  staged.replace_extension("new");
  return staged;
}

std::expected<void, std::string> replace_appimage(const std::filesystem::path& package,
                                                  const std::filesystem::path& appimage) {
  // An empty path names no file: nothing is staged beside the working folder instead.
  if (!appimage.has_filename()) return std::unexpected(system_message(ENOENT));
  // The staging name is guessable and its folder may be writable by others: a file or link
  // planted there is removed, never written through, and the program is complete on disk
  // before it takes the AppImage's name.
  return replace_file_via(
      appimage, appimage_staging_path(appimage),
      [&package](int fd) { return copy_regular_file_to_fd(package, fd); }, 0755);
}

// The APPIMAGE variable decides the route. The steps stop at the first error: if the replacement
// fails nothing is started, and if the start fails this instance keeps running, although the file
// has already been replaced.
std::expected<void, std::string> apply_update_package(const AppHandle& app,
                                                      const std::filesystem::path& package,
                                                      const UpdateInstallHooks& hooks) {
  const EnvLookup& env = hooks.env ? hooks.env : process_env;
  if (std::optional<std::string> appimage = env("APPIMAGE")) {
    if (auto replaced = replace_appimage(package, *appimage); !replaced) return replaced;
    // The start comes before the exit because the helper must be launched by this process; it then
    // waits for this process id to disappear.
    auto started = hooks.start ? hooks.start(*appimage) : start_after_process(*appimage, ::getpid());
    if (!started) return started;
    if (hooks.exit_app) {
      hooks.exit_app(app);
    } else if (app) {
      app->request_exit();
    }
    return {};
  }
  if (hooks.open_path) return hooks.open_path(package);
  return app_opener()->open_path(package);
}

JsonValue update_check_answer(const std::shared_ptr<Updater>& updater, Runtime& runtime,
                              std::string language) {
  // A task that did not finish gives a JSON string, a finished one the state's JSON. The
  // update_check command relies on that difference to tell failure from an answer.
  JoinResult<UpdateState> checked =
      runtime.spawn(check_update_feed(updater, std::move(language))).wait();
  if (!checked) return JsonValue(join_error_to_string(checked.error()));
  return JsonValue(update_state_to_json(*checked));
}

std::expected<void, std::string> update_install_run(const std::shared_ptr<Updater>& updater,
                                                    Runtime& runtime, const AppHandle& app,
                                                    const UpdateInstallHooks& hooks) {
  using Result = std::expected<void, std::string>;
  std::promise<Result> mine;
  std::shared_future<Result> running;
  {
    // The lock covers only the decision to join or to become the running install. Neither the wait
    // nor the download happens under it.
    auto install = updater->install.lock();
    // A future that is already ready belongs to a finished install, so a later call starts afresh
    // instead of repeating an old answer.
    if (install->valid() &&
        install->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      running = *install;
    } else {
      *install = mine.get_future().share();
    }
  }
  // Both would write the same file: the second waits for the first and shares its answer.
  if (running.valid()) {
    if (hooks.joined) hooks.joined();
    return running.get();
  }
  // The steps sit in a lambda so that each early return still reaches set_value below, which
  // releases the calls that joined.
  Result result = [&]() -> Result {
    JoinResult<std::expected<std::filesystem::path, std::string>> got =
        runtime.spawn(download_update(updater)).wait();
    if (!got) return std::unexpected(join_error_to_string(got.error()));
    if (!*got) return std::unexpected(std::move(got->error()));
    return apply_update_package(app, **got, hooks);
  }();
  mine.set_value(result);
  return result;
}

void spawn_auto_update_check(const SharedAppState& st) {
  if (!st || !st->updater || !st->runtime) return;
  // The task has no end of its own, so it holds the state weakly; a shared pointer would keep the
  // state alive through its own runtime. The settings are read anew on each call, so changes made
  // by the user are picked up.
  std::weak_ptr<AppState> weak = st;
  auto settings = [weak]() -> AutoUpdateSettings {
    AutoUpdateSettings s;
    if (SharedAppState state = weak.lock()) {
      s.enabled = setting_bool(*state, "autoUpdates", true);
      s.language = setting_text(*state, "language").value_or("en");
    }
    return s;
  };
  // Runs until the process ends; the handle is not kept.
  (void)st->runtime->spawn(
      auto_update_check(st->updater, std::move(settings), st->runtime->clock_ptr()));
}

void register_update_commands(CommandRegistry& registry, UpdateInstallHooks hooks) {
  registry.add("update_state", [](CommandCall& call) -> CommandResult {
    // Without an updater the page gets the idle state rather than an error, while the check and
    // install commands refuse.
    if (!call.st->updater) return JsonValue(update_state_to_json(UpdateIdle{}));
    return JsonValue(update_state_to_json(read_update_state(*call.st->updater)));
  });
  registry.add("update_check", [](CommandCall& call) -> CommandResult {
    if (!call.st->updater || !call.st->runtime) return command_fail(command_not_built(*call.spec));
    JsonValue answer =
        update_check_answer(call.st->updater, *call.st->runtime, call.args.take_str("lang"));
    // A task that died answers its text as the error, a finished check always a state.
    if (const std::string* text = answer.as_string()) return command_fail(*text);
    return answer;
  });
  registry.add("update_install", [hooks](CommandCall& call) -> CommandResult {
    if (!call.st->updater || !call.st->runtime) return command_fail(command_not_built(*call.spec));
    auto installed = update_install_run(call.st->updater, *call.st->runtime, call.app, hooks);
    if (!installed) return command_fail(std::move(installed.error()));
    return JsonValue();
  });
}

}  // namespace vell
