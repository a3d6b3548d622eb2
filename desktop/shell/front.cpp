/*
 * Brings a window to the front by the means the display server offers. The request is posted to
 * the main thread, which shows the window and presents it with an X11 timestamp or a Wayland
 * activation token. It then either runs a KWin script on a detached thread or starts a timer that
 * asks for attention if the window still lacks focus. Whether KWin is there is cached for about a
 * minute behind a mutex.
 */
#include "desktop/shell/front.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/shell/activation.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/kwin.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell_log.hpp"
#include "desktop/shell/window.hpp"

namespace vell {

namespace {

struct KWinPresence {
  bool present = false;
  std::chrono::steady_clock::time_point queried_at;
};

std::mutex g_kwin_mu;
std::optional<KWinPresence> g_kwin_cache;

// The age is cut to whole seconds before the comparison, so 59.9 s still counts as 59 and the
// answer is reused; from 60 s on the bus is asked again.
constexpr std::chrono::seconds kKWinCacheLife{59};
constexpr guint kAttentionDelayMs = 300;

// Asks the bus whether org.kde.KWin has an owner, waiting at most 500 ms for the reply. A missing
// bus or a failed call counts as absent.
bool query_kwin_owner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500,
      nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

gboolean attention_timeout(gpointer window) {
  request_attention(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

// The timer holds its own reference to the window, so the window object stays valid until the
// callback has run; g_object_unref releases it when the source is removed.
void start_attention_timer(GtkWindow* window) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, kAttentionDelayMs, attention_timeout, g_object_ref(window),
                     g_object_unref);
}

using ServerTimeFn = guint32 (*)(GdkWindow*);
using StartupIdFn = void (*)(GdkDisplay*, const char*);

}  // namespace

void bring_to_front(const AppHandle& app, std::string_view label) {
  // The task runs later, so it owns a copy of the label and holds the shell weakly: a shell
  // destroyed in the meantime turns it into a no-op.
  post_to_main([weak = std::weak_ptr<AppShell>(app.shell), label = std::string(label)] {
    if (std::shared_ptr<AppShell> shell = weak.lock()) front_on_main_thread(*shell, label);
  });
}

void show_main_window(const AppHandle& app) { bring_to_front(app, kMainWindowLabel); }

std::string_view display_backend_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return "?";
  std::string_view type = G_OBJECT_TYPE_NAME(display);
  if (type == "GdkX11Display") return "x11";
  if (type == "GdkWaylandDisplay") return "wayland";
  return "?";
}

bool kwin_present(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(g_kwin_mu);
  // A `now` earlier than the cached time also forces a new query. Absence is cached like presence,
  // and the lock is held during the query, so concurrent callers wait for one answer.
  if (g_kwin_cache && now >= g_kwin_cache->queried_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - g_kwin_cache->queried_at) <=
          kKWinCacheLife) {
    return g_kwin_cache->present;
  }
  g_kwin_cache = KWinPresence{query_kwin_owner(), now};
  return g_kwin_cache->present;
}

void kwin_presence_forget() {
  std::lock_guard lock(g_kwin_mu);
  g_kwin_cache.reset();
}

bool use_kwin(bool present, bool sin_kwin_set) { return present && !sin_kwin_set; }

std::string front_log_line(std::string_view backend, bool token, bool kwin) {
  std::string line = "al frente: ";
  line += backend;
  line += token ? ", token sí" : ", token no";
  line += kwin ? ", KWin sí" : ", KWin no";
  return line;
}

void request_attention(GtkWindow* window) {
  // Run by the timer after 300 ms, when a successful presentation may already have given the
  // window focus; the hint is then not needed.
  if (gtk_window_is_active(window)) return;
  shell_log(ShellLogLevel::Info, kFrontLogTarget, "al frente: sin foco → pedir atención");
  gtk_window_set_urgency_hint(window, TRUE);
}

// Main thread only, as it calls GTK directly. An unknown label does nothing.
void front_on_main_thread(AppShell& shell, std::string_view label) {
  MainWindow* main = shell.window(label);
  if (main == nullptr) return;
  GtkWindow* window = main->gtk_window();
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_deiconify(window);

  const std::string_view backend = display_backend_name();
  // Taken on every backend, though it is applied on Wayland alone. A stale token is dropped and
  // logged as "token no".
  std::optional<ActivationToken> token = take_activation_token();
  if (token && !activation_token_fresh(*token, MonoClock::now())) token.reset();

  // 0 is GDK_CURRENT_TIME, the value used when no server time can be had.
  guint32 timestamp = 0;
  if (backend == "x11") {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    // Looked up by name: the X11 backend is not linked into every build of GDK.
    auto server_time =
        reinterpret_cast<ServerTimeFn>(dlsym(RTLD_DEFAULT, "gdk_x11_get_server_time"));
    // A window that is not realized has no GdkWindow to ask.
    if (gdk_window != nullptr && server_time != nullptr) timestamp = server_time(gdk_window);
  } else if (backend == "wayland" && token && token->token.find('\0') == std::string::npos) {
    auto set_id = reinterpret_cast<StartupIdFn>(
        dlsym(RTLD_DEFAULT, "gdk_wayland_display_set_startup_notification_id"));
    if (set_id != nullptr) set_id(gdk_display_get_default(), token->token.c_str());
  }
  gtk_window_present_with_time(window, timestamp);

  // The variable's presence is enough to turn KWin off, even with an empty value.
  const bool kwin = use_kwin(kwin_present(), std::getenv("VELL_FRONT_SIN_KWIN") != nullptr);
  shell_log(ShellLogLevel::Info, kFrontLogTarget, front_log_line(backend, token.has_value(), kwin));
  if (!kwin) {
    start_attention_timer(window);
    return;
  }
  // Copied on the main thread so that the worker touches neither the window nor the shell, which
  // may be gone while the script runs.
  std::string title = main->title();
  std::string app_id = shell.options().app_id;
  try {
    std::thread([title = std::move(title), app_id = std::move(app_id)] {
      if (auto done = kwin_activate(title, app_id); !done) {
        shell_log(ShellLogLevel::Warn, kFrontLogTarget,
                  "al frente: guion de KWin: " + done.error());
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread for the script, the urgency hint is the one way left.
    start_attention_timer(window);
  }
}

}  // namespace vell
