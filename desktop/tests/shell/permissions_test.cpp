// The allow-list of the shell's built-in commands and the decision for one call.
#include "desktop/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vell {
namespace {

TEST(PermissionsTest, DecidesEachCallByNameWindowAndContent) {
  struct Case {
    std::string_view command;
    std::string_view window;
    bool local;
    BuiltinCheck expected;
  } cases[] = {
      // The page's title bar and its events.
      {"plugin:window|minimize", "main", true, BuiltinCheck::Allowed},
      {"plugin:window|toggle_maximize", "main", true, BuiltinCheck::Allowed},
      {"plugin:window|close", "main", true, BuiltinCheck::Allowed},
      {"plugin:window|is_maximized", "main", true, BuiltinCheck::Allowed},
      {"plugin:window|start_dragging", "main", true, BuiltinCheck::Allowed},
      {"plugin:window|internal_toggle_maximize", "main", true, BuiltinCheck::Allowed},
      {"plugin:event|listen", "main", true, BuiltinCheck::Allowed},
      {"plugin:event|unlisten", "main", true, BuiltinCheck::Allowed},
      {"plugin:dialog|message", "main", true, BuiltinCheck::Allowed},
      // In the shell's manifests, but no grant reaches them.
      {"plugin:window|set_fullscreen", "main", true, BuiltinCheck::Refused},
      {"plugin:window|maximize", "main", true, BuiltinCheck::Refused},
      {"plugin:dialog|open", "main", true, BuiltinCheck::Refused},
      {"plugin:dialog|save", "main", true, BuiltinCheck::Refused},
      {"plugin:opener|open_url", "main", true, BuiltinCheck::Refused},
      {"plugin:notification|notify", "main", true, BuiltinCheck::Refused},
      {"plugin:shell|ping", "main", true, BuiltinCheck::Refused},
      {"plugin:window|", "main", true, BuiltinCheck::Refused},
      {"plugin:", "main", true, BuiltinCheck::Refused},
      {"plugin:window|minimize ", "main", true, BuiltinCheck::Refused},
      {"plugin:Window|minimize", "main", true, BuiltinCheck::Refused},
      // Another window, or content that is not the application's own, gets no grant.
      {"plugin:window|minimize", "other", true, BuiltinCheck::Refused},
      {"plugin:window|minimize", "", true, BuiltinCheck::Refused},
      {"plugin:window|minimize", "Main", true, BuiltinCheck::Refused},
      {"plugin:event|listen", "main-2", true, BuiltinCheck::Refused},
      {"plugin:window|minimize", "main", false, BuiltinCheck::Refused},
      // Application commands are not the allow-list's business.
      {"page_get", "main", true, BuiltinCheck::NotBuiltin},
      {"page_get", "other", false, BuiltinCheck::NotBuiltin},
      {"Plugin:window|minimize", "main", true, BuiltinCheck::NotBuiltin},
      {"", "main", true, BuiltinCheck::NotBuiltin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_builtin(c.command, c.window, c.local), c.expected)
        << "'" << c.command << "' from '" << c.window << "' local " << c.local;
  }
}

TEST(PermissionsTest, TheListGrantsItsPluginsTheirCommands) {
  std::map<std::string, int> per_plugin;
  for (std::string_view name : builtin_allow_list()) {
    ASSERT_TRUE(name.starts_with(kBuiltinPrefix)) << name;
    const size_t bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    ++per_plugin[std::string(name.substr(kBuiltinPrefix.size(), bar - kBuiltinPrefix.size()))];
    EXPECT_EQ(check_builtin(name, "main", true), BuiltinCheck::Allowed) << name;
  }
  EXPECT_EQ(builtin_allow_list().size(), 101u);
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 1},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 36}}));
}

TEST(PermissionsTest, OnlyTheMainWindowsOwnContentGetsTheMicrophoneAndNothingElse) {
  struct Case {
    std::string_view window;
    bool local;
    MediaAsk ask;
    bool granted;
  } cases[] = {
      {"main", true, {.audio = true}, true},
      {"main", false, {.audio = true}, false},
      {"other", true, {.audio = true}, false},
      {"main", true, {.audio = true, .video = true}, false},
      {"main", true, {.audio = true, .display = true}, false},
      {"main", true, {.video = true}, false},
      {"main", true, {.display = true}, false},
      {"main", true, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grants_user_media(c.window, c.local, c.ask), c.granted)
        << c.window << " local " << c.local << " audio " << c.ask.audio << " video " << c.ask.video
        << " display " << c.ask.display;
  }
}

}  // namespace
}  // namespace vell
