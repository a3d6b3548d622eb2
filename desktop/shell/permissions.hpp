// Which of the shell's built-in commands ("plugin:<plugin>|<command>") the page may call.
//
// The application grants its window "main", for its own local content only, one flat list of
// built-in commands: the default sets of the shell's core plugins, the window actions of its
// own title bar, and message boxes. Nothing else of the shell is reachable from the page: it
// can neither open files through dialogs, nor raise notifications, nor open addresses itself;
// the back end does those. The application's own commands (names without "plugin:") are not
// checked here: the command layer decides what it accepts.
#pragma once

#include <span>
#include <string_view>

namespace vell {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";
// The one refusal text of a built-in command that no grant reaches.
inline constexpr std::string_view kNotAllowedText = "not allowed";

// The granted built-in commands, full names, sorted bytewise.
std::span<const std::string_view> builtin_allow_list();

enum class BuiltinCheck {
  NotBuiltin,  // an application command: passed on unchecked
  Allowed,
  Refused,  // never runs; the call fails with kNotAllowedText
};

// The decision for one call: `window` is the calling window's label, `local_content` whether
// the calling document is the application's own.
BuiltinCheck check_builtin(std::string_view command, std::string_view window, bool local_content);

// What a request for capture devices asks for.
struct MediaAsk {
  bool audio = false;
  bool video = false;    // a camera
  bool display = false;  // the screen
};

// The page records voice notes: the main window's own content may use the microphone, and only
// the microphone; a request that also asks for a camera or the screen gets nothing.
bool grants_user_media(std::string_view window, bool local_content, MediaAsk ask);

}  // namespace vell
