/*
 * Runs the GTK application around one `Shell`, which owns the WebKit context, the content manager
 * shared by its views, and the windows by label. `run_shell` posts the setup step, serves the main
 * loop until `quit` stops it, then tears everything down on the same thread. Events, exits and
 * second launches are posted to that loop and hold the shell weakly, so work that arrives after
 * its end does nothing. Launch arguments take one path for the first start and for a hand-over: a
 * link file goes to its hook, the rest become `external` events for the page.
 */
#include "desktop/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

#include "crdt/panic.hpp"
#include "desktop/shell/activation.hpp"
#include "desktop/shell/automation.hpp"
#include "desktop/shell/console.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/permissions.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/window.hpp"

namespace vell {

namespace {

// The loop while `run_shell` is inside it, null before and after. `quit` reads it from a posted
// callback and so tolerates null.
GMainLoop* g_loop = nullptr;

}  // namespace

// ---- Shell ----------------------------------------------------------------------------------

namespace {

// Returning TRUE tells WebKit that the decision was made here, FALSE leaves it to the default
// handler. A request for a new window is refused even for the application's own origin, since only
// plain navigation passes the origin check.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // The cast to a navigation decision below is valid for these two types only; a response decision
  // has another class.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string origin = uri_origin(uri != nullptr ? uri : "");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin == app_origin()) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Outside pages never load in the application's views: links leave through the opener.
  shell_log(ShellLogLevel::Warn, kShellLogTarget,
            "navegación rechazada hacia " + (origin.empty() ? std::string("?") : origin));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Voice notes need the microphone: the main window's own page gets it, audio only; any other
// capture request is refused. Other kinds of permission keep WebKit's default (refused).
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const auto* shell = static_cast<const Shell*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const MediaAsk ask{.audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                     .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
                     .display = webkit_user_media_permission_is_for_display_device(media) != FALSE};
  // A view other than the main one is passed with an empty label, so the rule sees which window
  // asks as well as the page's origin and the devices wanted.
  if (grants_user_media(shell->is_main_view(view) ? kMainWindowLabel : std::string_view(),
                        uri_origin(uri != nullptr ? uri : "") == app_origin(), ask)) {
    webkit_permission_request_allow(request);
  } else {
    shell_log(ShellLogLevel::Warn, kShellLogTarget, "acceso a dispositivos de captura rechazado");
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

Shell::Shell(ShellOptions options, ShellHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

// The context is built only after a shared_ptr owns the shell: inside the constructor
// `weak_from_this` would still be empty.
std::shared_ptr<Shell> Shell::create(ShellOptions options, ShellHooks hooks) {
  std::shared_ptr<Shell> shell(new Shell(std::move(options), std::move(hooks)));
  shell->build_context();
  return shell;
}

// Runs once, before any view exists: `new_web_view` reads the context, the content manager and
// `automation_` that are set here.
void Shell::build_context() {
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_shell_schemes(*this);

  content_ = webkit_user_content_manager_new();
  const std::string pattern = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/*";
  // WebKit reads the allow list up to the null entry. With it the bridge enters pages of the
  // application's own address only, in the top frame, before the page's own scripts run.
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(
      page_bridge_script(options_.early_command).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  // The manager holds its own reference to the script, so the one from creation is given back.
  webkit_user_script_unref(bridge);

  automation_ = options_.allow_automation && automation_requested(options_.args);
  if (automation_) automation_enable(*this);
}

Shell::~Shell() {
  // Off the main thread GTK may not be touched; the process is ending then anyway.
  if (on_main_thread()) shutdown();
}

// May run twice: `run_shell` calls it and the destructor calls it again, when the map is empty and
// both pointers are null.
void Shell::shutdown() {
  // Windows go first: their views hold the context. Lookups during their destruction find
  // nothing.
  auto windows = std::move(windows_);
  // A moved-from map has no guaranteed content. Clearing it makes sure `window()` finds nothing
  // while the next line destroys the windows.
  windows_.clear();
  windows.clear();
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
  content_ = nullptr;
  context_ = nullptr;
}

// The three properties can be set only at construction, hence `g_object_new`. The view comes back
// with a floating reference, which the container it is added to takes over.
WebKitWebView* Shell::new_web_view() {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", content_,
                                            "is-controlled-by-automation", automation_, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (!options_.gpu_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The handler gets a raw `this`, so a view must not outlive its shell; `shutdown` destroys the
  // windows for that reason too.
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  if (automation_) automation_prepare_view(view);
  return view;
}

bool Shell::is_main_view(WebKitWebView* view) const {
  MainWindow* main = window(kMainWindowLabel);
  return view != nullptr && main != nullptr && main->web_view() == view;
}

WebKitWebView* Shell::main_view() const {
  MainWindow* main = window(kMainWindowLabel);
  return main != nullptr ? main->web_view() : nullptr;
}

// The pointer is borrowed: it lasts until the window is replaced under its label or `shutdown`
// runs.
MainWindow* Shell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<MainWindow*> Shell::windows() const {
  std::vector<MainWindow*> out;
  out.reserve(windows_.size());
  for (const auto& [label, window] : windows_) out.push_back(window.get());
  return out;
}

void Shell::add_window(std::unique_ptr<MainWindow> window) {
  // The label is copied out before `window` is moved away. A second window with the same label
  // replaces the first, which is destroyed here.
  std::string label = window->label();
  windows_.insert_or_assign(std::move(label), std::move(window));
}

JsonObject Shell::settings() const {
  return hooks_.settings_snapshot ? hooks_.settings_snapshot() : JsonObject{};
}

void Shell::emit(std::string_view event, const JsonValue& payload) {
  emit_json(event, json_to_vec(payload));
}

// The payload is serialised once and the same text goes to each window. The list of windows is
// read when the callback runs, not when the event is sent, so a window added in between receives
// it as well.
void Shell::emit_json(std::string_view event, std::string payload_json) {
  post_to_main(
      [weak = weak_from_this(), event = std::string(event), payload = std::move(payload_json)] {
        std::shared_ptr<AppShell> shell = weak.lock();
        if (!shell) return;
        for (MainWindow* window : shell->windows()) {
          ipc_deliver_event(window->web_view(), event, payload);
        }
      });
}

// The first status wins: -1 stands for "none yet", so after `quit(0)` a later `quit(3)` still ends
// with 0. Statuses must not be negative, because `exit_status` reads those as none.
void Shell::quit(int status) {
  int expected = -1;
  exit_status_.compare_exchange_strong(expected, status);
  post_to_main([] {
    if (g_loop != nullptr) g_main_loop_quit(g_loop);
  });
}

void Shell::request_exit() {
  post_to_main([weak = weak_from_this()] {
    std::shared_ptr<Shell> shell = std::static_pointer_cast<Shell>(weak.lock());
    // Checked and set on the main loop, so a second signal or tray click during the flush does not
    // start another exit.
    if (!shell || shell->exit_requested_) return;
    shell->exit_requested_ = true;
    // The page sends its last keys in batches a moment after they are typed: the exit waits
    // for them (the page itself gives up after two seconds), so quitting from the tray, a
    // window close or a signal keeps them as the page's own quit does.
    ipc_flush_page_before_exit(shell->main_view(), std::chrono::milliseconds(2500), [weak] {
      // Locked anew because the shell may have ended during the wait. An `exit_app` hook takes
      // over the rest of the exit, including the call to `quit`; without one the loop stops with
      // status 0.
      std::shared_ptr<AppShell> app = weak.lock();
      if (!app) return;
      if (app->hooks().exit_app) {
        app->hooks().exit_app(app);
      } else {
        app->quit(0);
      }
    });
  });
}

std::optional<int> Shell::exit_status() const {
  int status = exit_status_.load();
  if (status < 0) return std::nullopt;
  return status;
}

// Needs a shared_ptr owner, for `shared_from_this`. A failed window creation returns at once, so
// neither the tray nor the later hook runs, and `run_shell` turns the error into a panic.
std::expected<void, std::string> Shell::setup() {
  if (setup_done_) VELL_PANIC("setup step run twice");
  setup_done_ = true;
  AppHandle self(shared_from_this());
  if (hooks_.setup_before_window) hooks_.setup_before_window(self);

  auto created = create_main_window(*this, settings());
  if (!created) return std::unexpected(created.error());

  auto elapsed = std::chrono::steady_clock::now() - options_.started;
  // A start time later than now counts as 0 ms; otherwise the value is cut to whole milliseconds,
  // so 1.9 ms is logged as 1.
  long long ms = elapsed.count() < 0
                     ? 0
                     : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  shell_log(ShellLogLevel::Info, kShellLogTarget,
            "ventana creada a los " + std::to_string(ms) + " ms");

  if (options_.install_token_filter) install_tray_token_filter();
  if (options_.start_tray) start_tray(self);
  if (hooks_.setup_after_tray) hooks_.setup_after_tray(self);
  // Comes last because the events of the arguments are delivered to existing windows.
  handle_launch_args(self, options_.args);
  return {};
}

// ---- Launch arguments -----------------------------------------------------------------------

namespace {

bool is_token_arg(std::string_view arg) { return arg.starts_with(kActivationTokenArg); }

JsonValue external_event(std::string_view action, const std::string* text = nullptr) {
  JsonObject payload;
  payload.insert("action", JsonValue(action));
  if (text != nullptr) payload.insert("text", JsonValue(*text));
  return JsonValue(std::move(payload));
}

}  // namespace

// The first match wins, and the search starts after the program name. `--link /tmp/a` and
// `--link=/tmp/a` both give `/tmp/a` (the prefix has 7 characters); a final `--link` without a
// value gives none.
std::optional<std::string> launch_link_path(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--link" && i + 1 < args.size()) return args[i + 1];
    if (arg.starts_with("--link=")) return arg.substr(7);
  }
  return std::nullopt;
}

// Turns arguments into page events in their order and drops those it does not know. The value
// after `--link` is skipped because it is a file path that could look like a link: `app --link
// /x/i/y --search` gives just the `search` event.
std::vector<JsonValue> launch_external_events(std::span<const std::string> args) {
  std::vector<JsonValue> events;
  bool after_link = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_token_arg(arg)) continue;
    if (after_link) {
      after_link = false;
      continue;
    }
    if (arg.starts_with("--link=")) continue;
    if (arg == "--link") {
      after_link = true;
      continue;
    }
    if (arg == "--search") {
      events.push_back(external_event("search"));
    } else if (arg == "--new-page") {
      events.push_back(external_event("newPage"));
    } else if (arg.starts_with("vellnote:") || arg.find("/i/") != std::string::npos ||
               arg.find("/i#") != std::string::npos) {
      events.push_back(external_event("link", &arg));
    }
  }
  return events;
}

// The first token argument decides: if its value is empty the result is none, even when a later
// one carries a value.
std::optional<std::string> launch_activation_token(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (!is_token_arg(arg)) continue;
    std::string token = arg.substr(kActivationTokenArg.size());
    if (token.empty()) return std::nullopt;
    return token;
  }
  return std::nullopt;
}

void handle_launch_args(const AppHandle& app, std::span<const std::string> args) {
  if (auto path = launch_link_path(args); path && app->hooks().serve_link_file) {
    app->hooks().serve_link_file(app, *path);
  }
  for (const JsonValue& event : launch_external_events(args)) app->emit("external", event);
}

void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;  // the hand-over carries it; no argument here is relative to it
  // Stored before the window is shown, so the token is in place when `show_main_window` runs.
  if (auto token = launch_activation_token(args)) store_activation_token(std::move(*token));
  show_main_window(app);
  handle_launch_args(app, args);
}

// ---- Running --------------------------------------------------------------------------------

namespace {

// GLib calls this from the main loop, not inside the signal handler, so locking and logging are
// allowed. The source is kept: later signals still arrive here instead of killing the process
// during the flush, and `run_shell` removes it by id.
gboolean on_exit_signal(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<Shell>*>(data);
  if (std::shared_ptr<Shell> shell = weak->lock()) {
    shell_log(ShellLogLevel::Info, kShellLogTarget, "señal de salida recibida");
    shell->request_exit();
  }
  return G_SOURCE_CONTINUE;
}

// The temporary unique_ptr deletes the weak_ptr at the end of the statement. GLib calls this when
// the signal source is destroyed.
void drop_weak_shell(gpointer data) {
  std::unique_ptr<std::weak_ptr<Shell>>(static_cast<std::weak_ptr<Shell>*>(data));
}

// GTK's own words for a display that does not open, which gtk_init_check keeps to itself.
std::string toolkit_failure_reason() {
  // Takes the first name that is set: the display argument, then DISPLAY, then WAYLAND_DISPLAY.
  // With no argument and DISPLAY=:0 the text ends in ": :0".
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr) name = g_getenv("DISPLAY");
  if (name == nullptr) name = g_getenv("WAYLAND_DISPLAY");
  return std::string("cannot open display: ") + (name != nullptr ? name : "");
}

}  // namespace

// Must be called on the thread that is to own GTK, which is marked before anything else because
// `~Shell` checks it. Returns `kNoWindowStatus` when no display opens, otherwise the status given
// to `quit`, or 0. A null `instance` means that no hand-overs are taken.
int run_shell(ShellOptions options, ShellHooks hooks, SingleInstance* instance) {
  shell_mark_main_thread();
  // The identifier names the window to the desktop (WM_CLASS, the Wayland app id), which
  // is how KWin's script and the desktop file find it.
  if (g_get_prgname() == nullptr || options.app_id != g_get_prgname()) {
    g_set_prgname(options.app_id.c_str());
  }
  g_set_application_name(std::string(kMainWindowTitle).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    report_without_window(toolkit_failure_reason(), stderr);
    return kNoWindowStatus;
  }

  // `options` and `hooks` are moved from here on, so the uses of `app_id` have to stay above.
  std::shared_ptr<Shell> shell = Shell::create(std::move(options), std::move(hooks));
  // Posted rather than called, so that setup runs inside the loop. The error has no caller to go
  // to there and ends the process.
  post_to_main([weak = std::weak_ptr<Shell>(shell)] {
    std::shared_ptr<Shell> app = weak.lock();
    if (!app) return;
    if (auto done = app->setup(); !done) VELL_PANIC("setup: " + done.error());
  });
  if (instance != nullptr) {
    // Hand-overs that arrived while starting are posted after the setup step, so they find
    // the window.
    instance->set_handler([weak = std::weak_ptr<Shell>(shell)](SecondLaunch launch) {
      // The launch is moved into the posted callback, which is `mutable` so that it can move the
      // arguments on. A shell that is gone by then makes the hand-over a no-op.
      post_to_main([weak, launch = std::move(launch)]() mutable {
        if (AppHandle app{weak.lock()}) {
          on_second_instance(app, std::move(launch.args), std::move(launch.cwd));
        }
      });
    });
  }
  std::vector<guint> signal_sources;
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    auto weak = std::make_unique<std::weak_ptr<Shell>>(shell);
    // Each signal gets its own weak_ptr, which GLib owns after `release` and frees through
    // `drop_weak_shell`.
    signal_sources.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signum, on_exit_signal,
                                                    weak.release(), drop_weak_shell));
  }

  g_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  g_loop = nullptr;

  // The signal sources and the hand-over handler go before the shell, so neither starts new work
  // during teardown. The status is read while the shell still exists.
  for (guint source : signal_sources) g_source_remove(source);
  if (instance != nullptr) instance->set_handler(nullptr);
  int status = shell->exit_status().value_or(0);
  shell->shutdown();
  shell.reset();
  return status;
}

}  // namespace vell
