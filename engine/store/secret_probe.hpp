// The keyring probe: when the desktop's default Secret Service does not give the local key,
// this looks for it at the other Secret Service providers of the session bus (the KDE secret
// daemon). Every D-Bus conversation runs on a detached thread of its own and the caller waits
// only up to a time limit, so a daemon that hangs or an unlock prompt that nobody answers
// cannot block the opening of an account; a late answer is dropped.
//
// Secrets travel only over the encrypted session (secret_session.hpp): a provider that offers
// only the plain one is a failure, never a reason to send the key in the clear.
//
// `VELL_SECRET_PROBE` set to exactly "off" switches the probe off.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/env.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vell {

inline constexpr std::string_view kKdeSecretService = "org.kde.ksecretd";
inline constexpr std::string_view kDefaultSecretService = "org.freedesktop.secrets";
inline constexpr std::string_view kSecretServicePath = "/org/freedesktop/secrets";

using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

struct SecretProbeOutcome {
  enum class Kind : uint8_t { Found, NotFound, Absent, Failed };
  Kind kind = Kind::NotFound;
  std::vector<uint8_t> secret;  // Found: the item's value
  std::string error;            // Failed: where it failed

  static SecretProbeOutcome found(std::vector<uint8_t> secret) {
    return {Kind::Found, std::move(secret), {}};
  }
  static SecretProbeOutcome not_found() { return {Kind::NotFound, {}, {}}; }
  static SecretProbeOutcome absent() { return {Kind::Absent, {}, {}}; }
  static SecretProbeOutcome failed(std::string error) {
    return {Kind::Failed, {}, std::move(error)};
  }
};

// The probe's clocks and waits; tests shorten them and move a manual clock.
struct SecretProbeOptions {
  std::shared_ptr<Clock> clock;  // the steady clock when empty
  EnvLookup env;                 // the process environment when empty
  std::chrono::nanoseconds detect_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds detect_call_timeout = std::chrono::seconds(3);
  // How much longer than its limit the caller waits for one provider.
  std::chrono::nanoseconds provider_grace = std::chrono::seconds(2);
  std::chrono::nanoseconds max_call_timeout = std::chrono::seconds(10);
};

inline constexpr auto kLocalKeyProbeLimit = std::chrono::seconds(30);

// The providers worth asking besides the default one: "org.kde.ksecretd" when it runs and is
// not the default Secret Service, or when the bus can activate it. Never fails: an empty list
// when switched off, on any error, or when the detection takes longer than its wait.
std::vector<std::string> probe_secret_providers(const SecretProbeOptions& options = {});

// Searches one provider for the first item with the attributes (an unlocked one first, else a
// locked one, unlocked through the provider's prompt within the limit) and reads its secret.
// The conversation after OpenSession goes to the daemon that answered it.
// Failed texts: "bus de sesión: {}", "OpenSession: {}", "SearchItems: {}",
// "Unlock: {}", "llavero cerrado: {}" ("tiempo agotado esperando a que se abra el llavero",
// "cancelado" or the error), "GetSecret: {}", and "tiempo agotado" when the provider does not
// answer within the limit plus the grace.
SecretProbeOutcome probe_secret_provider(std::string_view bus_name,
                                         const SecretAttributes& attributes,
                                         std::chrono::nanoseconds limit,
                                         const SecretProbeOptions& options = {});

// A private connection to the session bus whose method calls give up after `timeout`.
class SessionBus {
 public:
  SessionBus() = default;
  SessionBus(GDBusConnection* conn, int timeout_ms) : conn_(conn), timeout_ms_(timeout_ms) {}
  SessionBus(SessionBus&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), timeout_ms_(other.timeout_ms_) {}
  SessionBus& operator=(SessionBus&& other) noexcept;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Closes the connection.
  ~SessionBus();

  GDBusConnection* conn() const { return conn_; }
  int timeout_ms() const { return timeout_ms_; }

 private:
  GDBusConnection* conn_ = nullptr;
  int timeout_ms_ = 0;
};

// "bus de sesión: {}" with the library's error.
std::expected<SessionBus, std::string> session_bus_connect(std::chrono::nanoseconds timeout);
// The unique name owning `name`; none for an invalid name, no owner or a failed call.
std::optional<std::string> dbus_name_owner(const SessionBus& bus, std::string_view name);
// Whether the bus daemon can start a service for `name`; false on any failure.
bool dbus_name_activatable(const SessionBus& bus, std::string_view name);

}  // namespace vell
