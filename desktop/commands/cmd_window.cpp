/*
 * Decides what closing the main window does: hide it to the tray or end the application. The
 * decision works on a set of callbacks, and the hook fills them from the live window, settings and
 * tray state at each close. Two small helpers for account notices and error texts stand beside it.
 */
#include "desktop/commands/cmd_window.hpp"

#include <gtk/gtk.h>

#include "desktop/shell/settings.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/window.hpp"

namespace vell {

std::optional<WindowCloseOutcome> on_window_close_requested(WindowEventKind event,
                                                            const WindowCloseOps& ops) {
  if (event != WindowEventKind::CloseRequested) return std::nullopt;
  // Both conditions are needed: hiding without a tray icon would leave no icon to bring the window
  // back. The state is saved while the window is still shown.
  if (ops.close_to_tray() && ops.tray_exists()) {
    ops.save_main_window();
    ops.hide_window();
    return WindowCloseOutcome::HiddenToTray;
  }
  ops.exit_app();
  return WindowCloseOutcome::Exited;
}

bool close_to_tray_setting(const AppState& st) {
  return setting_bool(st, kCloseToTraySetting, false);
}

std::function<void(const AppHandle&, MainWindow&)> window_close_hook(
    SharedAppState st, std::function<bool()> tray_exists) {
  // The callbacks capture locals by reference, which holds because they are used only during this
  // call. Without a state the setting counts as off, so closing exits.
  return [st = std::move(st), tray_exists = std::move(tray_exists)](const AppHandle& app,
                                                                    MainWindow& window) {
    GtkWidget* widget = GTK_WIDGET(window.gtk_window());
    WindowCloseOps ops;
    ops.close_to_tray = [&] { return st && close_to_tray_setting(*st); };
    ops.tray_exists = [&] {
      if (tray_exists) return tray_exists();
      return app->options().start_tray && !tray_missing.load();
    };
    ops.save_main_window = [&] { save_window_state(*app, kMainWindowLabel); };
    ops.hide_window = [widget] { gtk_widget_hide(widget); };
    ops.exit_app = [&] { app->request_exit(); };
    on_window_close_requested(WindowEventKind::CloseRequested, ops);
  };
}

// The closure owns the sender and the id, so it can be called repeatedly; a failed send is
// ignored.
std::function<void()> notify_account_changed(AccountChangeSender sender, std::string account_id) {
  return [sender = std::move(sender), account_id = std::move(account_id)]() mutable {
    (void)sender.send(account_id);
  };
}

ErrorChain error_from_display(std::string display) { return ErrorChain(std::move(display)); }

}  // namespace vell
