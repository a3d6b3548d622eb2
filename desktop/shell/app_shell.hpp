// What the shell's layers (window, page bridge, schemes, bringing to front, automation, tray)
// and every holder of an `AppHandle` may ask of the running shell. `Shell` is the one
// implementation; the layers see only this, so none of them depends on the shell that
// assembles them.
//
// Threads: the members marked "main thread" touch GTK or WebKit and must be called there
// (desktop/shell/main_thread.hpp); the others are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/app_handle.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace vell {

class MainWindow;
class CommandDispatcher;
struct AttRequest;
class AttResponder;
struct WinState;

// What the rest of the application plugs into the shell. Every member may be empty.
struct ShellHooks {
  // Setup steps that come before the main window: the update notifier, the named threads,
  // the link service, the suggestion sender, the account forwarders and the keyring watch.
  std::function<void(const AppHandle&)> setup_before_window;
  // Setup step after the tray: the automatic update check.
  std::function<void(const AppHandle&)> setup_after_tray;
  // The one orderly exit (tray "quit", SIGTERM/SIGINT/SIGHUP, closing the window when no
  // close handler is given). It ends with `AppShell::quit`. Empty: quit at once with status 0.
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
  // A command without arguments that the page's start asks for first: the bridge asks for it as
  // soon as each document starts, so that it is answered while the page loads. Empty: none.
  std::string early_command;
  // The default window icon: 32 x 32 pixels as RGBA, 4,096 bytes; empty for none.
  std::span<const uint8_t> window_icon_rgba;
  // Honoured only in builds with the automation hook (VELL_AUTOMATION) and only when the
  // arguments hold "--automation".
  bool allow_automation = true;
  // The main window shows itself this long after creation when the page has not shown it.
  std::chrono::milliseconds show_fallback{1500};
  // Without a GPU device, compositing the page goes through Mesa's software GL: each frame of a
  // typed key cost the web process 150 to 250 ms of processor time, against a few without
  // compositing. False: views paint without it.
  bool gpu_compositing = true;
  // Tests keep the tray and the session bus out of the way.
  bool start_tray = true;
  bool install_token_filter = true;
};

// Always owned by a shared pointer (an `AppHandle`): the layers keep weak references to it.
class AppShell : public std::enable_shared_from_this<AppShell> {
 public:
  virtual ~AppShell() = default;

  virtual const ShellOptions& options() const = 0;
  virtual const ShellHooks& hooks() const = 0;
  // A fresh copy of the settings through the hook; empty without one.
  virtual JsonObject settings() const = 0;
  // The page's commands, or null.
  virtual CommandDispatcher* dispatcher() const = 0;

  // The application's web context with its schemes. Main thread.
  virtual WebKitWebContext* web_context() const = 0;
  // A new web view of that context, with the page bridge. Main thread.
  virtual WebKitWebView* new_web_view() = 0;
  // Whether this view is the main window's. Main thread.
  virtual bool is_main_view(WebKitWebView* view) const = 0;
  // The main window's web view, or null. Main thread.
  virtual WebKitWebView* main_view() const = 0;

  // The window with that label, or none. Main thread.
  virtual MainWindow* window(std::string_view label) const = 0;
  // Every window, in label order. Main thread.
  virtual std::vector<MainWindow*> windows() const = 0;
  // Registers a window under its label, replacing one of the same label. Main thread.
  virtual void add_window(std::unique_ptr<MainWindow> window) = 0;

  // Sends an event to the page of every window; delivered in posting order, a failed
  // delivery is dropped.
  virtual void emit(std::string_view event, const JsonValue& payload) = 0;
  // Runs the orderly exit hook (or quits with 0).
  virtual void request_exit() = 0;
  // Ends the main loop; `run_shell` then returns `status` (the first status given counts).
  virtual void quit(int status) = 0;
};

}  // namespace vell
