// The WebDriver hook of test builds: with VELL_AUTOMATION compiled in and "--automation"
// given, the web context allows automation, the main view is created as controlled by
// automation, and the automation session's `create-web-view` gets that view. Release builds
// compile none of it.
#pragma once

#include <span>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace vell {

class AppShell;

// True only in builds with the hook.
constexpr bool automation_compiled() {
#ifdef VELL_AUTOMATION
  return true;
#else
  return false;
#endif
}

// The hook is compiled in and the arguments hold "--automation".
bool automation_requested(std::span<const std::string> args);

// Allows automation on the shell's context and answers the session's requests for a web view
// with the main view. Does nothing in builds without the hook. Main thread.
void automation_enable(AppShell& shell);

}  // namespace vell
