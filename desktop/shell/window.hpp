// The main window: a GTK window holding the web view that renders the page, created hidden
// with the geometry saved at the end of the previous run, shown by the page (`app_ready`) or
// 1.5 seconds after creation, whichever comes first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "crdt/json.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/win_state.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vell {

class AppShell;

inline constexpr int kDefaultWindowWidth = 1280;
inline constexpr int kDefaultWindowHeight = 840;
inline constexpr int kMinWindowWidth = 820;
inline constexpr int kMinWindowHeight = 520;
inline constexpr uint32_t kSmallestSavedWidth = 600;
inline constexpr uint32_t kSmallestSavedHeight = 400;

// What the settings ask of a new main window.
struct MainWindowPlan {
  bool decorated = true;  // "titlebar" is not exactly "integrated"
  bool dark = false;      // "theme" is exactly "dark"
  int width = kDefaultWindowWidth;
  int height = kDefaultWindowHeight;
  std::optional<std::pair<int32_t, int32_t>> position;  // none: centred
  enum class Maximize { No, Yes, IfSmallMonitor } maximize = Maximize::IfSmallMonitor;
};
MainWindowPlan plan_main_window(const JsonObject& settings);
// First start: a monitor narrower than 1400 or lower than 900 logical pixels.
bool small_monitor(int logical_width, int logical_height);

// The window as `save_window_state` finds it. Sizes and positions are physical pixels.
struct WindowGeometry {
  double x = 0, y = 0, width = 0, height = 0, scale = 1;
};
// The record to store: the previous one (or 0, 0, 1280, 840) unless the window is neither
// maximized nor minimized and its geometry was read, which then replaces the four numbers
// (divided by the scale, toward zero, saturated; not-a-number gives 0).
WinState win_state_for_save(const std::optional<WinState>& previous, bool maximized, bool minimized,
                            const std::optional<WindowGeometry>& geometry);

class MainWindow {
 public:
  // Builds the window hidden and registers it with the shell under `label`. Main thread.
  static std::expected<MainWindow*, std::string> create(AppShell& shell, std::string label,
                                                        const MainWindowPlan& plan);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Main thread.
  std::string title() const;
  bool visible() const;
  void show();

  // The window actions of the page's own title bar. Main thread.
  void minimize();
  void toggle_maximize();
  bool is_maximized() const;
  bool resizable() const;
  // Asks to close the window the way its own close button does: the close hook decides
  // (hide to the tray, or the orderly exit).
  void request_close();
  // Lets the window manager move the window, following the pointer from the web view's last
  // button press while that button is still held (nothing happens once it is released).
  // Fails when the view has seen no press.
  std::expected<void, std::string> start_dragging();

  // The last button press in the web view, in root-window coordinates.
  struct Press {
    unsigned button = 0;
    double x_root = 0, y_root = 0;
    uint32_t time = 0;
  };
  const std::optional<Press>& last_press() const { return last_press_; }
  void note_press(const Press& press) { last_press_ = press; }
  // Sends the event "resize" {width, height, maximized} to this window's page when the size or
  // the maximised state changed since the last one. Not kept for a page that does not listen:
  // a title bar reads the state itself when it mounts.
  void note_geometry(int width, int height, bool maximized);
  // The same with the last size known.
  void note_maximized(bool maximized);

 private:
  MainWindow(std::string label, GtkWindow* window, WebKitWebView* view);
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  std::optional<Press> last_press_;
  std::optional<std::tuple<int, int, bool>> last_geometry_;
};

// The event the page follows to show the maximise or restore button.
inline constexpr std::string_view kResizeEvent = "resize";

// The window "main" from the settings (titlebar, theme, window), loading the application's
// start document. Main thread.
std::expected<MainWindow*, std::string> create_main_window(AppShell& shell,
                                                           const JsonObject& settings);
// Stores the geometry of the window with that label through the shell's hook; a missing
// window stores nothing, and every failure is ignored. Any thread (the window is queried on the
// main thread).
void save_window_state(AppShell& shell, std::string_view label = kMainWindowLabel);

}  // namespace vell
