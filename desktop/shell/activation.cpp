/*
 * Catches the activation token that a tray host sends over D-Bus and keeps it until someone takes
 * it. The filter runs on GDBus's worker thread while the token may be taken on another, so the
 * single slot is guarded by a mutex. A new token replaces the old one, and taking it empties the
 * slot.
 */
#include "desktop/shell/activation.hpp"

#include <gio/gio.h>

#include <mutex>

#include "desktop/shell/shell_log.hpp"

namespace vell {

namespace {

std::mutex g_slot_mu;
std::optional<ActivationToken> g_slot;

}  // namespace

// A `now` earlier than the storing time counts as fresh. Age is cut to whole seconds, so 4.9 s
// counts as 4.
bool activation_token_fresh(const ActivationToken& token, MonoClock::time_point now) {
  if (now < token.stored_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - token.stored_at) <
         kActivationTokenLife;
}

void store_activation_token(std::string token, MonoClock::time_point now) {
  std::lock_guard lock(g_slot_mu);
  g_slot = ActivationToken{std::move(token), now};
}

// Does not check the age; that is left to `activation_token_fresh`.
std::optional<ActivationToken> take_activation_token() {
  std::lock_guard lock(g_slot_mu);
  std::optional<ActivationToken> out = std::move(g_slot);
  // A moved-from optional still holds a value, so without the reset the next call would return a
  // hollow token.
  g_slot.reset();
  return out;
}

// Returning the message passes it on; returning null consumes it, and the filter must then release
// it itself. Other traffic goes through untouched.
GDBusMessage* tray_token_filter(GDBusConnection* connection, GDBusMessage* message, int incoming,
                                void*) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const char* member = g_dbus_message_get_member(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (member == nullptr || interface == nullptr ||
      std::string_view(member) != "ProvideXdgActivationToken" ||
      std::string_view(interface) != "org.kde.StatusNotifierItem") {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) &&
      g_variant_n_children(body) > 0) {
    GVariant* first = g_variant_get_child_value(body, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
      shell_log(ShellLogLevel::Info, kFrontLogTarget, "al frente: la bandeja dio un token");
      store_activation_token(g_variant_get_string(first, nullptr));
    }
    g_variant_unref(first);
  }
  // The reply is sent even when the body held no string, so the caller is not left waiting.
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

void install_tray_token_filter() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    shell_log(ShellLogLevel::Warn, kFrontLogTarget,
              std::string("al frente: sin D-Bus de sesión (") +
                  (error != nullptr ? error->message : "?") + ")");
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_add_filter(
      connection,
      [](GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer data) {
        return tray_token_filter(c, m, incoming, data);
      },
      nullptr, nullptr);
  // The reference is kept: GIO's shared connection lives only while someone holds it, and
  // with no tray library in the process nobody else may.
}

}  // namespace vell
