// The one orderly exit of the application (tray "quit", the command `quit`, the update
// installation, closing the window when it does not close to the tray). It runs once per
// process: saves the main window's geometry, writes every account's pending edits, stops the
// sync engines and ends the event loop with status 0.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/sessions.hpp"

namespace vell {

// What the exit asks of the shell. Both are called on the exiting thread; either may be empty.
struct ExitShell {
  // Stores the geometry of the window "main" as the setting "window" when the window exists.
  std::function<void()> save_main_window;
  // Ends the event loop; the process then exits with `status`.
  std::function<void(int status)> quit;
};

// True for the one call that performed the exit; every later or concurrent call does nothing.
bool exit_app(const AppContext& ctx, const ExitShell& shell);

// Writes every pending edit of the account, trying once more when a write fails. A failure
// that remains is logged with the pages still unwritten. REQUIRES: the repository lock is free.
void flush_account_at_exit(AccountSession& session);

// The open pages whose edits are not written yet, in id order. REQUIRES: repository lock.
std::vector<std::string> unwritten_pages(const Repo& repo);

}  // namespace vell
