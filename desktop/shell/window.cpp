/*
 * Builds the GTK window and its web view from the settings, tells the page about size and maximise
 * changes, and hands the geometry back for storing. Settings become a MainWindowPlan, which
 * MainWindow::create applies before and after registering the window with the shell. From then on
 * GTK signals feed the note_ methods, whose stored press and size serve start_dragging and the
 * resize event. save_window_state reads the live window on the main thread and merges it with the
 * previous record. The close handler and the show timer hold a weak shell reference and a label,
 * and look the window up again when they run.
 */
#include "desktop/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <limits>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/version.hpp"

namespace vell {

namespace {

// The same colours appear as hex in apply_background (22, 23, 26 is #16171A; 242, 244, 247 is
// #F2F4F7), so the two places must change together.
constexpr GdkRGBA kDarkBackground = {22 / 255.0, 23 / 255.0, 26 / 255.0, 1.0};
constexpr GdkRGBA kLightBackground = {242 / 255.0, 244 / 255.0, 247 / 255.0, 1.0};

// A missing record and a refused one look alike to callers, so a malformed setting leads to the
// default window instead of an error.
std::optional<WinState> saved_state(const JsonObject& settings) {
  const JsonValue* value = settings.find("window");
  if (value == nullptr) return std::nullopt;
  auto state = win_state_from_json(*value);
  if (!state) return std::nullopt;
  return *state;
}

// A missing key, a value that is not a string and a different spelling or case all count as no
// match.
bool setting_is(const JsonObject& settings, std::string_view key, std::string_view text) {
  const JsonValue* value = settings.find(key);
  return value != nullptr && value->as_string() != nullptr && *value->as_string() == text;
}

// Casting a double that does not fit the integer type is undefined, so the bounds are tested
// first. For uint32_t, -10.0 gives 0, 12.9 gives 12 and 5e9 gives 4294967295.
template <class T>
T saturate(double value) {
  // Not-a-number compares false with both bounds and would otherwise reach the cast.
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

// The view and the window around it each paint their own background, so both are given the colour.
void apply_background(GtkWidget* window, WebKitWebView* view, bool dark) {
  const GdkRGBA& color = dark ? kDarkBackground : kLightBackground;
  webkit_web_view_set_background_color(view, &color);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, dark ? "window { background-color: #16171A; }" : "window { background-color: #F2F4F7; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so the local one is dropped.
  g_object_unref(css);
}

// Data for callbacks that can run after the window or the shell is gone. The weak pointer keeps a
// pending callback from prolonging the shell's life, and the label is resolved only when the
// callback runs.
struct WindowRef {
  std::weak_ptr<AppShell> shell;
  std::string label;
};

// Returning TRUE stops GTK from destroying the window, which MainWindow owns and destroys itself.
// Without a close hook, or with the window no longer registered, the request becomes an exit; once
// the shell is gone, FALSE leaves the closing to GTK.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  std::shared_ptr<AppShell> shell = ref->shell.lock();
  if (!shell) return FALSE;
  MainWindow* window = shell->window(ref->label);
  if (window != nullptr && shell->hooks().close_requested) {
    shell->hooks().close_requested(AppHandle(shell), *window);
  } else {
    shell->request_exit();
  }
  return TRUE;
}

// Runs once, as the fallback for a page that has not shown its window. It does nothing if the
// shell or window is gone or the window is already visible.
gboolean show_if_hidden_later(gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (std::shared_ptr<AppShell> shell = ref->shell.lock()) {
    if (MainWindow* window = shell->window(ref->label); window != nullptr && !window->visible()) {
      window->show();
    }
  }
  return G_SOURCE_REMOVE;
}

// The temporary unique_ptr takes the reference over and deletes it at the end of the statement.
void drop_ref(gpointer data) { std::unique_ptr<WindowRef>(static_cast<WindowRef*>(data)); }
void drop_ref_closure(gpointer data, GClosure*) { drop_ref(data); }

void set_icon(GtkWindow* window, std::span<const uint8_t> rgba) {
  constexpr int kSide = 32;
  // Exactly 32 * 32 * 4 = 4096 bytes are expected; any other size, empty included, sets no icon.
  if (rgba.size() != static_cast<size_t>(kSide * kSide * 4)) return;
  // The bytes are borrowed, not copied, so the buffer behind `rgba` must outlive the icon.
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

}  // namespace

MainWindowPlan plan_main_window(const JsonObject& settings) {
  MainWindowPlan plan;
  plan.decorated = !setting_is(settings, "titlebar", "integrated");
  plan.dark = setting_is(settings, "theme", "dark");
  std::optional<WinState> saved = saved_state(settings);
  // Without a record the defaults stand: 1280 by 840, centred, and maximised only on a small
  // monitor.
  if (!saved) return plan;
  // Size and position are taken together or not at all: a saved 500 by 840 loses its position too,
  // while its maximised flag below still counts.
  if (saved->w >= kSmallestSavedWidth && saved->h >= kSmallestSavedHeight) {
    // The saved sizes are unsigned and GTK takes int, so a value above INT_MAX is capped rather
    // than turning negative.
    plan.width = static_cast<int>(std::min<uint32_t>(saved->w, std::numeric_limits<int>::max()));
    plan.height = static_cast<int>(std::min<uint32_t>(saved->h, std::numeric_limits<int>::max()));
    plan.position = std::make_pair(saved->x, saved->y);
  }
  // A record with the flag false gives No, not IfSmallMonitor, so the monitor check applies only
  // when nothing usable was saved.
  plan.maximize = saved->maximized ? MainWindowPlan::Maximize::Yes : MainWindowPlan::Maximize::No;
  return plan;
}

// One short side is enough: 1366 by 768 and 1920 by 800 are small, 1400 by 900 is not.
bool small_monitor(int logical_width, int logical_height) {
  return logical_width < 1400 || logical_height < 900;
}

WinState win_state_for_save(const std::optional<WinState>& previous, bool maximized, bool minimized,
                            const std::optional<WindowGeometry>& geometry) {
  WinState state =
      previous.value_or(WinState{0, 0, kDefaultWindowWidth, kDefaultWindowHeight, false});
  // A maximised or minimised window does not have its normal geometry, so the earlier numbers stay
  // and the next start can restore them. Otherwise a width of 1200 at scale 1.5 is stored as 800.
  if (!maximized && !minimized && geometry) {
    state.x = saturate<int32_t>(geometry->x / geometry->scale);
    state.y = saturate<int32_t>(geometry->y / geometry->scale);
    state.w = saturate<uint32_t>(geometry->width / geometry->scale);
    state.h = saturate<uint32_t>(geometry->height / geometry->scale);
  }
  // The flag follows the live window even when the four numbers were kept.
  state.maximized = maximized;
  return state;
}

namespace {

gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<MainWindow*>(data)->note_press(
      MainWindow::Press{event->button, event->x_root, event->y_root, event->time});
  return FALSE;  // the page gets the press as always
}

// Runs before the window's own handler has taken the new size: the event carries it.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  window->note_geometry(event->width, event->height, window->is_maximized());
  return FALSE;
}

// This event also reports changes such as focus, with the full state mask; note_geometry drops the
// calls that change nothing.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<MainWindow*>(data)->note_maximized(
      (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  return FALSE;
}

}  // namespace

// The handlers receive a raw `this`, so the object must stay at one address while the widgets
// live. The destructor destroys the window before the members go away.
MainWindow::MainWindow(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_press), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

void MainWindow::minimize() { gtk_window_iconify(window_); }

void MainWindow::toggle_maximize() {
  if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

bool MainWindow::is_maximized() const { return gtk_window_is_maximized(window_); }

bool MainWindow::resizable() const { return gtk_window_get_resizable(window_); }

// A delete event, as the window manager's close button sends, so the window's close handler
// decides.
void MainWindow::request_close() { gtk_window_close(window_); }

std::expected<void, std::string> MainWindow::start_dragging() {
  if (!last_press_) return std::unexpected(std::string("no hay pulsación que arrastrar"));
  const Press press = *last_press_;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window not yet realized has no GdkWindow; that counts as success without a move.
  if (gdk_window == nullptr) return {};
  // Only buttons 1 to 5 have a mask bit. For other buttons, or when no pointer device is found,
  // the move starts without this check.
  if (press.button >= 1 && press.button <= 5) {
    // A press already released would start a move that follows the pointer until the next
    // click.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) {
      GdkModifierType mask = static_cast<GdkModifierType>(0);
      gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
      // The button bits are consecutive, so button 3 shifts the first mask by 2 and gives
      // GDK_BUTTON3_MASK.
      const unsigned held = static_cast<unsigned>(GDK_BUTTON1_MASK) << (press.button - 1);
      if ((static_cast<unsigned>(mask) & held) == 0) return {};
    }
  }
  // The original position and time of the press are passed on, so the window manager can tie the
  // move to that press.
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                             press.time);
  return {};
}

// A state change carries no size, so the last known one is reused; after 1280 by 840 the page
// first hears that size with the new flag, and a later configure event brings the new size.
void MainWindow::note_maximized(bool maximized) {
  int width = 0, height = 0;
  if (last_geometry_) {
    std::tie(width, height, std::ignore) = *last_geometry_;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  note_geometry(width, height, maximized);
}

void MainWindow::note_geometry(int width, int height, bool maximized) {
  auto now = std::make_tuple(width, height, maximized);
  // Configure events also arrive when the window only moves, and those stop here. An empty
  // last_geometry_ never equals a tuple, so the first call always sends.
  if (last_geometry_ == now) return;
  last_geometry_ = now;
  JsonObject payload;
  payload.push_back_unchecked("width", JsonValue(static_cast<int64_t>(width)));
  payload.push_back_unchecked("height", JsonValue(static_cast<int64_t>(height)));
  payload.push_back_unchecked("maximized", JsonValue(maximized));
  ipc_deliver_event(view_, kResizeEvent, json_to_vec(JsonValue(std::move(payload))),
                    /*keep=*/false);
}

// Destroying the window also destroys the view inside it, so view_ needs no release of its own.
MainWindow::~MainWindow() { gtk_widget_destroy(GTK_WIDGET(window_)); }

std::string MainWindow::title() const {
  const char* title = gtk_window_get_title(window_);
  return title != nullptr ? title : "";
}

bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

std::expected<MainWindow*, std::string> MainWindow::create(AppShell& shell, std::string label,
                                                           const MainWindowPlan& plan) {
  // The page starts loading before the window is made: starting the web process is the longest
  // step of a start, and the window is dressed meanwhile (it shows only when the page is ready).
  WebKitWebView* view = shell.new_web_view();
  // A new widget starts with a floating reference; sinking it gives this function a real one that
  // holds the view until the container takes its own.
  g_object_ref_sink(view);
  webkit_web_view_load_uri(view, std::string(kAppStartUri).c_str());

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) {
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
    return std::unexpected("no se pudo crear la ventana");
  }
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, main_window_title().c_str());
  gtk_window_set_default_size(window, plan.width, plan.height);
  if (plan.position) {
    gtk_window_move(window, plan.position->first, plan.position->second);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(window, plan.decorated);
  set_icon(window, shell.options().window_icon_rgba);

  // The minimum is set on the view, so it limits the content area and not the frame. A saved width
  // of 700 is accepted by the plan, yet the window still opens at 820 or more.
  gtk_widget_set_size_request(GTK_WIDGET(view), kMinWindowWidth, kMinWindowHeight);
  apply_background(widget, view, plan.dark);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  g_object_unref(view);  // the window holds it now
  gtk_widget_show(GTK_WIDGET(view));

  // Ownership passes to the signal connection, which frees the reference through drop_ref_closure
  // when the handler is disconnected or the widget goes.
  auto* close_ref = std::make_unique<WindowRef>(WindowRef{shell.weak_from_this(), label}).release();
  g_signal_connect_data(widget, "delete-event", G_CALLBACK(on_delete), close_ref, drop_ref_closure,
                        G_CONNECT_DEFAULT);

  // The label is copied here because the timer below needs it again. After add_window the shell
  // owns the window, and the pointer returned to the caller is only borrowed.
  auto owned = std::unique_ptr<MainWindow>(new MainWindow(label, window, view));
  MainWindow* out = owned.get();
  shell.add_window(std::move(owned));

  if (plan.maximize == MainWindowPlan::Maximize::Yes) {
    gtk_window_maximize(window);
  } else if (plan.maximize == MainWindowPlan::Maximize::IfSmallMonitor) {
    // Realizing creates the GdkWindow needed to find the monitor, without showing the window.
    gtk_widget_realize(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(
                                                      gtk_widget_get_display(widget), gdk_window)
                                                : nullptr;
    if (monitor != nullptr) {
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);  // logical pixels already
      if (small_monitor(area.width, area.height)) gtk_window_maximize(window);
    }
  }

  // The full form is used because it takes drop_ref, which frees the reference when the timer is
  // removed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(shell.options().show_fallback.count()),
      show_if_hidden_later,
      std::make_unique<WindowRef>(WindowRef{shell.weak_from_this(), label}).release(), drop_ref);
  return out;
}

std::expected<MainWindow*, std::string> create_main_window(AppShell& shell,
                                                           const JsonObject& settings) {
  return MainWindow::create(shell, std::string(kMainWindowLabel), plan_main_window(settings));
}

// GTK is queried inside run_on_main and only plain values come back; the merge and the hook run on
// the calling thread. The lambda borrows `shell` and `label`, which is valid because its result is
// awaited here.
void save_window_state(AppShell& shell, std::string_view label) {
  struct Observed {
    bool exists = false;
    bool maximized = false;
    bool minimized = false;
    std::optional<WindowGeometry> geometry;
  };
  Observed seen = run_on_main([&shell, label]() -> Observed {
    Observed out;
    MainWindow* window = shell.window(label);
    if (window == nullptr) return out;
    out.exists = true;
    GtkWindow* gtk = window->gtk_window();
    out.maximized = gtk_window_is_maximized(gtk);
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk));
    out.minimized = gdk_window != nullptr &&
                    (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // An unrealized window gives no geometry, so win_state_for_save keeps the previous numbers.
    if (gdk_window != nullptr) {
      // GTK 3 reports logical pixels, so the scale that turns them into logical ones is 1.
      int x = 0, y = 0, width = 0, height = 0;
      // The position is the one gtk_window_move takes, so create can pass it straight back.
      gtk_window_get_position(gtk, &x, &y);
      gtk_window_get_size(gtk, &width, &height);
      out.geometry = WindowGeometry{static_cast<double>(x), static_cast<double>(y),
                                    static_cast<double>(width), static_cast<double>(height), 1.0};
    }
    return out;
  });
  if (!seen.exists || !shell.hooks().store_window_state) return;
  WinState state = win_state_for_save(saved_state(shell.settings()), seen.maximized, seen.minimized,
                                      seen.geometry);
  shell.hooks().store_window_state(state);
}

}  // namespace vell
