// Bringing the main window to the front: show and un-minimise it, present it with the
// credential of the display backend (the X11 server time, or a waiting Wayland activation
// token), then, under KDE, a KWin script that activates it, or else the urgency hint when
// the window still has no focus 300 ms later.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vell {

class AppShell;

// Any thread; the work is posted to the main thread. Nothing when the window does not exist.
void bring_to_front(const AppHandle& app, std::string_view label = kMainWindowLabel);
// Brings the window "main" to the front: the one way every part raises it. Any thread.
void show_main_window(const AppHandle& app);
// Main thread.
void front_on_main_thread(AppShell& shell, std::string_view label);

// "x11", "wayland" or "?" for GDK's default display. Main thread.
std::string_view display_backend_name();

// Whether "org.kde.KWin" has an owner on the session bus, asked at most once a minute (a
// failed query counts as absent and is kept too). Main thread.
bool kwin_present(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The cached answer is forgotten (tests).
void kwin_presence_forget();
// The KWin path is used when KWin is present and `VELL_FRONT_SIN_KWIN` is not set at all.
bool use_kwin(bool present, bool sin_kwin_set);

// "al frente: {backend}, token {sí|no}, KWin {sí|no}".
std::string front_log_line(std::string_view backend, bool token, bool kwin);

// The urgency hint when the window is not active. Main thread.
void request_attention(GtkWindow* window);

}  // namespace vell
