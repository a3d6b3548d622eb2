// Small pieces of the shell that sit beside the commands: what closing a window means (hide to
// the tray, or the orderly exit), the change callback of an account's repository, and the
// error of a sync engine that could not be built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/state.hpp"
#include "engine/base/error.hpp"

namespace vell {

inline constexpr std::string_view kCloseToTraySetting = "closeToTray";

enum class WindowEventKind { CloseRequested, Other };
enum class WindowCloseOutcome { HiddenToTray, Exited };

// What handling a close request may do. Every member is required.
struct WindowCloseOps {
  std::function<bool()> close_to_tray;     // the setting, false when absent or not a boolean
  std::function<bool()> tray_exists;       // the tray icon "vellnote" exists
  std::function<void()> save_main_window;  // the geometry of "main", when that window exists
  std::function<void()> hide_window;       // the window whose close was requested
  std::function<void()> exit_app;          // the orderly exit, as the command `quit` runs it
};

// The close itself is always cancelled: with the setting on and a tray the window hides (the
// main window's geometry stored first); otherwise the application exits the orderly way,
// never by a bare window close. Any other event: nothing, none.
std::optional<WindowCloseOutcome> on_window_close_requested(WindowEventKind event,
                                                            const WindowCloseOps& ops);

// `closeToTray` of the application settings, default false.
bool close_to_tray_setting(const AppState& st);

// The shell hook (`ShellHooks::close_requested`). Main thread. `tray_exists` tells whether the
// tray icon was built; empty: the shell started its tray and it did not fail.
std::function<void(const AppHandle&, MainWindow&)> window_close_hook(
    SharedAppState st, std::function<bool()> tray_exists = {});

// The repository's change callback for one account: sends the account id over the change
// channel. A channel whose reader is gone is not an error of the change that was made.
std::function<void()> notify_account_changed(AccountChangeSender sender, std::string account_id);

// An error whose only message is the failure's display text.
ErrorChain error_from_display(std::string display);

}  // namespace vell
