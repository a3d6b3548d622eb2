// The desktop application shell: the one `AppShell` (the application handle's windows by
// label, events to the page, the end of the loop), the handling of launch arguments, and the
// GTK main loop that runs the desktop once storage and the shared state exist.
//
// Threads: as desktop/shell/main_thread.hpp says; `run_shell` marks its caller as the main
// thread.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell_log.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace vell {

class Shell final : public AppShell {
 public:
  // Builds the web context with the app, `ipc` and `att` schemes. Main thread.
  static std::shared_ptr<Shell> create(ShellOptions options, ShellHooks hooks);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The setup step: hooks before the window, the main window, the tray token filter, the
  // tray, the hook after the tray, and this launch's arguments. Main thread, once. A failure
  // to build the window is returned; nothing after it runs.
  std::expected<void, std::string> setup();

  const ShellOptions& options() const override { return options_; }
  const ShellHooks& hooks() const override { return hooks_; }
  JsonObject settings() const override;
  CommandDispatcher* dispatcher() const override { return options_.dispatcher.get(); }

  WebKitWebContext* web_context() const override { return context_; }
  WebKitWebView* new_web_view() override;
  bool is_main_view(WebKitWebView* view) const override;
  WebKitWebView* main_view() const override;

  MainWindow* window(std::string_view label) const override;
  std::vector<MainWindow*> windows() const override;
  void add_window(std::unique_ptr<MainWindow> window) override;

  // Any thread.
  void emit(std::string_view event, const JsonValue& payload) override;
  void emit_json(std::string_view event, std::string payload_json);
  void request_exit() override;
  void quit(int status) override;

  // The status given to `quit`, once it has been called.
  std::optional<int> exit_status() const;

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
  // Main thread: an exit is waiting for the page or has run.
  bool exit_requested_ = false;
  std::atomic<int> exit_status_{-1};
};

// ---- Launch arguments -----------------------------------------------------------------------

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

// ---- Running --------------------------------------------------------------------------------

class SingleInstance;

// The rest of start-up on the main thread: GTK, the shell, the setup step once the loop is
// ready, the single-instance service's hand-overs, the exit signals, the loop. Returns the
// exit status given to `Shell::quit`; a failed setup step is fatal (VELL_PANIC). When the
// toolkit does not start it writes the no-window report (desktop/shell/console.hpp) and
// returns kNoWindowStatus. Call once. `instance` may be null (no session bus).
int run_shell(ShellOptions options, ShellHooks hooks, SingleInstance* instance);

}  // namespace vell
