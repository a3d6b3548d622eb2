// The WebDriver hook of test builds: with VELL_AUTOMATION compiled in and "--automation"
// given, the web context allows automation, the main view is created as controlled by
// automation, and the automation session's `create-web-view` gets that view. Release builds
// compile none of it.
//
// A driven app's views also get the test doubles of the desktop: WebKit's mock capture devices
// (a microphone without sound hardware) and, with VELL_TEST_INPUT_METHOD set, a scripted input
// method (below).
#pragma once

#include <span>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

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

// The test doubles for one view of a driven app. VELL_TEST_INPUT_METHOD holds readings and
// their texts ("nihon=日本;kyou=今日"): with it the view's input method composes lower-case
// letters as a growing preedit and commits the text once the preedit is a whole reading, as a
// Japanese input method turns typed sounds into words. Does nothing in builds without the hook.
void automation_prepare_view(WebKitWebView* view);

}  // namespace vell
