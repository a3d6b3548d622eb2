// Desktop activation tokens (xdg-activation, used by GDK on Wayland to let the window take
// the focus). They come from a second launch's "--vell-activation-token=" argument and from
// the tray host's `ProvideXdgActivationToken` call, and wait in one process-wide slot until
// the next bring-to-front takes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

namespace vell {

// The argument that carries a second launch's token to the running instance.
inline constexpr std::string_view kActivationTokenArg = "--vell-activation-token=";

using MonoClock = std::chrono::steady_clock;

struct ActivationToken {
  std::string token;
  MonoClock::time_point stored_at;
};

// A token is used only when fewer than 30 whole seconds have passed since it was stored.
inline constexpr std::chrono::seconds kActivationTokenLife{30};
bool activation_token_fresh(const ActivationToken& token, MonoClock::time_point now);

// Replaces the slot's content. Any thread.
void store_activation_token(std::string token, MonoClock::time_point now = MonoClock::now());
// Empties the slot and gives what it held. Any thread.
std::optional<ActivationToken> take_activation_token();

// Catches the tray host's `ProvideXdgActivationToken` on "org.kde.StatusNotifierItem": stores
// a string argument, answers with an empty reply and swallows the call; passes everything
// else on. Runs on GDBus's worker thread.
GDBusMessage* tray_token_filter(GDBusConnection* connection, GDBusMessage* message, int incoming,
                                void* user_data);
// Adds the filter to GIO's shared session-bus connection, for the life of the process.
void install_tray_token_filter();

}  // namespace vell
