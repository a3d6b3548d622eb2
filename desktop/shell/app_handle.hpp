// The application's fixed names and its handle: a shared reference to the running shell,
// copied by every thread, task and command that needs the windows or the page. What a handle
// offers is `AppShell` (desktop/shell/app_shell.hpp); this header only names it, so that
// headers passing handles around stay light.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

namespace vell {

inline constexpr std::string_view kAppIdentifier = "com.tessaridge.note";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Vell Note";

class AppShell;

struct AppHandle {
  std::shared_ptr<AppShell> shell;

  AppHandle() = default;
  // A handle is a pointer: any shared shell converts to one.
  template <std::derived_from<AppShell> T>
  AppHandle(std::shared_ptr<T> s) : shell(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  AppShell* operator->() const { return shell.get(); }
  AppShell& operator*() const { return *shell; }
  explicit operator bool() const { return shell != nullptr; }
};

}  // namespace vell
