// The tray icon (a StatusNotifierItem through libayatana-appindicator3 or libappindicator3,
// loaded at run time) and its menu: open the window, new page, quit, in the user's language.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.hpp"

typedef struct _GtkWidget GtkWidget;

namespace vell {

struct TrayLabels {
  std::string_view open, new_page, quit;
};
// The labels of a language code (exact, lower case, two bytes); English for every other.
TrayLabels tray_labels(std::string_view code);
// The setting "language" when present and not empty, else `LANG` ("en" when unset), cut before
// the first "_" or "-".
std::string tray_language_code(const std::optional<std::string>& language_setting,
                               const std::optional<std::string>& lang_env);

struct TrayMenuItem {
  std::string_view id;  // "open", "new", "quit"
  std::string_view label;
};
std::array<TrayMenuItem, 3> tray_menu_items(const TrayLabels& labels);

// A GTK menu of the three items; `on_item` gets the chosen item's id. Main thread.
GtkWidget* build_tray_menu(const TrayLabels& labels,
                           std::function<void(std::string_view id)> on_item);

// The functions of the indicator library that the tray uses, resolved by name.
struct IndicatorApi {
  void* library = nullptr;
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, void* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* desc) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
};
inline constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1",
                                                      "libappindicator3.so.1"};
// Loads the first library that opens and has the functions the tray needs.
std::expected<IndicatorApi, std::string> load_indicator_api();

// A click on the icon as the indicator reports it.
struct TrayClick {
  int button = 1;  // 1 primary
  bool released = true;
  bool double_click = false;
};
// The left button's release brings the window up; every other event does nothing.
void on_tray_click(const AppHandle& app, const TrayClick& click);

// Builds the icon and its menu and keeps them for the life of the process. Main thread.
std::expected<void, std::string> build_tray(const AppHandle& app);
// Whether `build_tray` made the icon. Main thread.
bool tray_icon_exists();

}  // namespace vell
