// The desktop application shell: the GTK main loop and the posting of work to it, the
// application handle (windows by label, events to the page, the end of the loop), the
// handling of launch arguments, and the start of the desktop once storage and the shared
// state exist.
//
// Threads: GTK, GDK and WebKit are touched on the main thread only (the thread that called
// `run_shell`, or `shell_mark_main_thread` in tests). Everything else reaches them through
// `post_to_main`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crdt/json.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace vell {

// ---- Main thread ------------------------------------------------------------------------------

// Records the calling thread as the GTK main thread.
void shell_mark_main_thread();
bool on_main_thread();
// Runs `fn` on the main thread as an idle callback of GLib's default main context. Safe from
// any thread, also before the loop runs; callbacks run in the order they were posted.
void post_to_main(std::move_only_function<void()> fn);

// Runs `fn` on the main thread and waits for its result; on the main thread it runs at once.
// REQUIRES: the main loop runs (or will run) and the main thread is not waiting for the caller.
template <class F>
std::invoke_result_t<F&> run_on_main(F fn) {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  std::promise<R> done;
  auto result = done.get_future();
  post_to_main([&fn, &done] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

// ---- Logging --------------------------------------------------------------------------------

enum class ShellLogLevel { Error, Warn, Info };
using ShellLogSink =
    std::function<void(ShellLogLevel level, std::string_view target, std::string_view message)>;
// Where the shell's log events go; the application installs its logger here at start. Until
// then (and in tests that do not care) events go to standard error. Returns the previous sink.
ShellLogSink set_shell_log_sink(ShellLogSink sink);
void shell_log(ShellLogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view kFrontLogTarget = "vellnote_desktop_lib::front::linux";
inline constexpr std::string_view kTrayLogTarget = "vellnote_desktop_lib::tray_guard";
inline constexpr std::string_view kShellLogTarget = "vellnote_desktop_lib";

// ---- Fixed names ----------------------------------------------------------------------------

inline constexpr std::string_view kAppIdentifier = "com.tessaridge.note";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Vell Note";

// ---- The application handle ---------------------------------------------------------------

class MainWindow;
class Shell;
class CommandDispatcher;
struct AttRequest;
class AttResponder;
struct WinState;

// The application handle: a shared reference to the shell, copied by every thread, task and
// command that needs the windows or the page.
struct AppHandle {
  std::shared_ptr<Shell> shell;

  AppHandle() = default;
  AppHandle(std::shared_ptr<Shell> s) : shell(std::move(s)) {}  // NOLINT: a handle is a pointer
  Shell* operator->() const { return shell.get(); }
  Shell& operator*() const { return *shell; }
  explicit operator bool() const { return shell != nullptr; }
};

// What the rest of the application plugs into the shell. Every member may be empty.
struct ShellHooks {
  // Setup steps that come before the main window: the update notifier, the named threads,
  // the link service, the suggestion sender, the account forwarders and the keyring watch.
  std::function<void(const AppHandle&)> setup_before_window;
  // Setup step after the tray: the automatic update check.
  std::function<void(const AppHandle&)> setup_after_tray;
  // The one orderly exit (tray "quit", SIGTERM/SIGINT/SIGHUP, closing the window when no
  // close handler is given). It ends with `Shell::quit`. Empty: quit at once with status 0.
  std::function<void(const AppHandle&)> exit_app;
  // Close request of a window (hide to the tray or exit). Empty: `exit_app`.
  std::function<void(const AppHandle&, MainWindow&)> close_requested;
  // Serves an `att` request that passed the address checks. It must return at once and
  // answer through the responder later, from any thread. Empty: 404.
  std::function<void(AttRequest, AttResponder)> serve_attachment;
  // Serves the link message file of a "--link" argument (read, serve, log).
  std::function<void(const AppHandle&, std::string_view path)> serve_link_file;
  // Stores the main window's geometry as the setting "window".
  std::function<void(const WinState&)> store_window_state;
  // A fresh copy of the application settings (`app_settings_snapshot`). Empty: no settings.
  std::function<JsonObject()> settings_snapshot;
};

struct ShellOptions {
  std::string app_id = std::string(kAppIdentifier);
  // This launch's arguments, program path first.
  std::vector<std::string> args;
  // When start-up began; the window log line counts from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The page's commands. Empty: only the shell's own services answer.
  std::shared_ptr<CommandDispatcher> dispatcher;
  // The default window icon: 32 x 32 pixels as RGBA, 4,096 bytes; empty for none.
  std::span<const uint8_t> window_icon_rgba;
  // Honoured only in builds with the automation hook (VELL_AUTOMATION) and only when the
  // arguments hold "--automation".
  bool allow_automation = true;
  // The main window shows itself this long after creation when the page has not shown it.
  std::chrono::milliseconds show_fallback{1500};
  // Tests keep the tray and the session bus out of the way.
  bool start_tray = true;
  bool install_token_filter = true;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // Builds the web context with the app, `ipc` and `att` schemes. Main thread.
  static AppHandle create(ShellOptions options, ShellHooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The setup step: hooks before the window, the main window, the tray token filter, the
  // tray, the hook after the tray, and this launch's arguments. Main thread, once. A failure
  // to build the window is returned; nothing after it runs.
  std::expected<void, std::string> setup();

  // The window with that label, or none. Main thread.
  MainWindow* window(std::string_view label) const;
  // Every window, in label order. Main thread.
  std::vector<MainWindow*> windows() const;

  // Sends an event to the page of every window. Any thread; delivered in posting order. A
  // failed delivery is dropped.
  void emit(std::string_view event, const JsonValue& payload);
  void emit_json(std::string_view event, std::string payload_json);

  // Ends the main loop; `run_shell` then returns `status`. Any thread.
  void quit(int status);
  // Runs the orderly exit hook (or quits with 0). Any thread.
  void request_exit();

  const ShellOptions& options() const { return options_; }
  const ShellHooks& hooks() const { return hooks_; }
  JsonObject settings() const;
  WebKitWebContext* web_context() const { return context_; }
  CommandDispatcher* dispatcher() const { return options_.dispatcher.get(); }
  // A new web view of the application's context, with the page bridge. Main thread.
  WebKitWebView* new_web_view();
  // Whether this view is the main window's. Main thread.
  bool is_main_view(WebKitWebView* view) const;
  // The web view that the automation session drives. Main thread.
  WebKitWebView* main_view() const;

  // The status given to `quit`, once it has been called.
  std::optional<int> exit_status() const;

  // Used by the window layer. Main thread.
  void add_window(std::unique_ptr<MainWindow> window);

  // Destroys the windows and the web context. Main thread; `run_shell` calls it when the loop
  // has ended, since the last handle may be dropped on any thread.
  void shutdown();

 private:
  Shell(ShellOptions options, ShellHooks hooks);
  void build_context();

  ShellOptions options_;
  ShellHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::map<std::string, std::unique_ptr<MainWindow>, std::less<>> windows_;
  bool automation_ = false;
  bool setup_done_ = false;
  std::atomic<int> exit_status_{-1};
};

// ---- Launch arguments -----------------------------------------------------------------------

inline constexpr std::string_view kActivationTokenArg = "--vell-activation-token=";

// The path of the first "--link" (followed by an argument) or "--link=..." argument.
std::optional<std::string> launch_link_path(std::span<const std::string> args);
// The `external` payloads that the arguments ask for, in their order.
std::vector<JsonValue> launch_external_events(std::span<const std::string> args);
// The first argument of at least 24 characters that starts with "--vell-activation-token="
// decides: its token when not empty, else none; later ones are never looked at.
std::optional<std::string> launch_activation_token(std::span<const std::string> args);

// Serves the link file, then sends `external` for the other arguments.
void handle_launch_args(const AppHandle& app, std::span<const std::string> args);
// A second launch: stores its token, brings the window up, serves its arguments. Any thread.
void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd);
// Brings the window "main" to the front; nothing when it does not exist. Any thread.
void show_main_window(const AppHandle& app);

// ---- Running --------------------------------------------------------------------------------

class SingleInstance;

// The rest of start-up on the main thread: GTK, the shell, the setup step once the loop is
// ready, the single-instance service's hand-overs, the exit signals, the loop. Returns the
// exit status given to `Shell::quit`; a failed setup step is fatal (VELL_PANIC). Call once.
// `instance` may be null (no session bus).
int run_shell(ShellOptions options, ShellHooks hooks, SingleInstance* instance);

}  // namespace vell
