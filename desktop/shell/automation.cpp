/*
 * Lets a WebDriver session drive the running app and gives its views an input method that needs no
 * desktop service. Enabling allows automation on the web context; a session that starts is told
 * the app's name, handed the main view on request and watched for its end, which asks the shell to
 * exit. Separately, preparing a view can install a GObject input method whose key filter grows one
 * preedit string and commits a text when the string equals a reading. Without VELL_AUTOMATION,
 * enabling and preparing do nothing.
 */
#include "desktop/shell/automation.hpp"

#include <algorithm>
#include <string_view>

#ifdef VELL_AUTOMATION
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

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
  // The weak reference fires once, so this takes back and frees the pointer allocated for it; the
  // lock gives null when the shell is already gone.
  std::unique_ptr<std::weak_ptr<AppShell>> weak(static_cast<std::weak_ptr<AppShell>*>(data));
  if (std::shared_ptr<AppShell> shell = weak->lock()) {
    shell_log(ShellLogLevel::Info, kShellLogTarget, "automatización: la sesión terminó");
    shell->request_exit();
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
  // Set within this signal because the session uses it to match what the driver asked for, and
  // ignores it once it is initialized.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vell Note");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
  auto* app = static_cast<AppShell*>(shell);
  g_object_weak_ref(G_OBJECT(session), on_session_gone,
                    new std::weak_ptr<AppShell>(app->weak_from_this()));
}

// ---- The scripted input method -----------------------------------------------------------

// The readings it knows, from VELL_TEST_INPUT_METHOD ("reading=text;reading=text").
const std::map<std::string, std::string>& readings() {
  // Parsed once, at first use. Pairs without "=" or with an empty reading are skipped, and the
  // first of two equal readings stays.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    const char* env = std::getenv("VELL_TEST_INPUT_METHOD");
    std::string_view rest = env != nullptr ? env : "";
    while (!rest.empty()) {
      const size_t end = std::min(rest.find(';'), rest.size());
      const std::string_view pair = rest.substr(0, end);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && eq > 0) {
        out.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
      }
      // The last pair may have no ";" after it, so the step is capped: for "a=b", end is 3 and 3
      // characters go, not 4.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
  }();
  return table;
}

// GObject allocates the instance as plain zeroed memory and runs no C++ constructor, so the string
// is a pointer, made in init and deleted in finalize.
struct ScriptedIm {
  WebKitInputMethodContext parent;
  std::string* preedit;  // the letters typed since the composition began
};

struct ScriptedImClass {
  WebKitInputMethodContextClass parent;
};

GType scripted_im_get_type();

G_DEFINE_TYPE(ScriptedIm, scripted_im, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

ScriptedIm* as_scripted(WebKitInputMethodContext* context) {
  return G_TYPE_CHECK_INSTANCE_CAST(context, scripted_im_get_type(), ScriptedIm);
}

void scripted_im_init(ScriptedIm* self) { self->preedit = new std::string(); }

void scripted_im_finalize(GObject* object) {
  delete G_TYPE_CHECK_INSTANCE_CAST(object, scripted_im_get_type(), ScriptedIm)->preedit;
  G_OBJECT_CLASS(scripted_im_parent_class)->finalize(object);
}

// Ends the composition without text, as a real method does when the caret is moved away.
void drop_preedit(ScriptedIm* self) {
  // Without a composition nothing is signalled, or a reset or focus loss would report an end that
  // had no start.
  if (self->preedit->empty()) return;
  self->preedit->clear();
  g_signal_emit_by_name(self, "preedit-changed");
  g_signal_emit_by_name(self, "preedit-finished");
}

gboolean scripted_filter_key(WebKitInputMethodContext* context, GdkEventKey* event) {
  ScriptedIm* self = as_scripted(context);
  const guint32 c = gdk_keyval_to_unicode(event->keyval);
  // Shift yields a capital, which is no letter here, and the Ctrl, Alt and Super tests keep
  // shortcuts out of the preedit.
  const bool letter = c >= 'a' && c <= 'z' &&
                      (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) == 0;
  // A release is taken only for a letter while a composition is open, and leaves the preedit as it
  // is.
  if (event->type != GDK_KEY_PRESS) return letter && !self->preedit->empty();
  if (!letter) {
    if (self->preedit->empty()) return FALSE;
    if (event->keyval == GDK_KEY_BackSpace) {
      // Only a to z get in, so one byte is one character.
      self->preedit->pop_back();
      g_signal_emit_by_name(self, "preedit-changed");
      if (self->preedit->empty()) g_signal_emit_by_name(self, "preedit-finished");
      return TRUE;
    }
    if (event->keyval == GDK_KEY_Escape) {
      drop_preedit(self);
      return TRUE;
    }
    // Other keys, such as an arrow, pass through and leave the composition open.
    return FALSE;
  }
  // Tested before the letter is added, so the start is signalled once per composition.
  if (self->preedit->empty()) g_signal_emit_by_name(self, "preedit-started");
  self->preedit->push_back(static_cast<char>(c));
  g_signal_emit_by_name(self, "preedit-changed");
  // With "nihon=日本", the first four letters only grow the preedit and the last "n" commits 日本. A
  // match commits at once, so if "ni" were a reading too, "nihon" could not be reached.
  auto word = readings().find(*self->preedit);
  if (word != readings().end()) {
    // The order an input method of the desktop (IBus) gives: the text, then the end of the
    // preedit.
    self->preedit->clear();
    g_signal_emit_by_name(self, "committed", word->second.c_str());
    g_signal_emit_by_name(self, "preedit-changed");
    g_signal_emit_by_name(self, "preedit-finished");
  }
  return TRUE;
}

void scripted_get_preedit(WebKitInputMethodContext* context, char** text, GList** underlines,
                          guint* cursor) {
  ScriptedIm* self = as_scripted(context);
  // Counted in characters, not bytes: the underline covers the whole preedit and the cursor stands
  // at its end.
  const auto chars = static_cast<guint>(g_utf8_strlen(self->preedit->c_str(), -1));
  if (text != nullptr) *text = g_strdup(self->preedit->c_str());
  if (underlines != nullptr) {
    *underlines = self->preedit->empty()
                      ? nullptr
                      : g_list_prepend(nullptr, webkit_input_method_underline_new(0, chars));
  }
  if (cursor != nullptr) *cursor = chars;
}

void scripted_reset(WebKitInputMethodContext* context) { drop_preedit(as_scripted(context)); }

void scripted_focus_out(WebKitInputMethodContext* context) { drop_preedit(as_scripted(context)); }

void scripted_im_class_init(ScriptedImClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = scripted_im_finalize;
  auto* im = reinterpret_cast<WebKitInputMethodContextClass*>(klass);
  im->filter_key_event = scripted_filter_key;
  im->get_preedit = scripted_get_preedit;
  im->reset = scripted_reset;
  im->notify_focus_out = scripted_focus_out;
}

}  // namespace

void automation_prepare_view(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (!readings().empty()) {
    auto* im =
        static_cast<WebKitInputMethodContext*>(g_object_new(scripted_im_get_type(), nullptr));
    webkit_web_view_set_input_method_context(view, im);
    // The view holds its own reference, so the one from creation is given up.
    g_object_unref(im);
  }
}

void automation_enable(AppShell& shell) {
  webkit_web_context_set_automation_allowed(shell.web_context(), TRUE);
  g_signal_connect(shell.web_context(), "automation-started", G_CALLBACK(on_automation_started),
                   &shell);
}

#else

void automation_enable(AppShell&) {}

void automation_prepare_view(WebKitWebView*) {}

#endif

}  // namespace vell
