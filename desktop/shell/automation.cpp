#include "desktop/shell/automation.hpp"

#include <algorithm>
#include <string_view>

#ifdef VELL_AUTOMATION
#include <webkit2/webkit2.h>

#include <memory>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/shell_log.hpp"
#endif

namespace vell {

bool automation_requested(std::span<const std::string> args) {
  if (!automation_compiled()) return false;
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return arg == "--automation"; });
}

#ifdef VELL_AUTOMATION

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer shell) {
  WebKitWebView* view = static_cast<AppShell*>(shell)->main_view();
  if (view == nullptr) {
    shell_log(ShellLogLevel::Warn, kShellLogTarget, "automatización: aún no hay ventana");
  }
  return view;
}

// The web context drops its session when the driver deletes it or its connection goes (the
// driver ended or died). A driven app has no one left to close it then: it quits the orderly
// way, as a user's close would, instead of staying until a signal or a kill.
void on_session_gone(gpointer data, GObject*) {
  std::unique_ptr<std::weak_ptr<AppShell>> weak(static_cast<std::weak_ptr<AppShell>*>(data));
  if (std::shared_ptr<AppShell> shell = weak->lock()) {
    shell_log(ShellLogLevel::Info, kShellLogTarget, "automatización: la sesión terminó");
    shell->request_exit();
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vell Note");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
  auto* app = static_cast<AppShell*>(shell);
  g_object_weak_ref(G_OBJECT(session), on_session_gone,
                    new std::weak_ptr<AppShell>(app->weak_from_this()));
}

}  // namespace

void automation_enable(AppShell& shell) {
  webkit_web_context_set_automation_allowed(shell.web_context(), TRUE);
  g_signal_connect(shell.web_context(), "automation-started", G_CALLBACK(on_automation_started),
                   &shell);
}

#else

void automation_enable(AppShell&) {}

#endif

}  // namespace vell
