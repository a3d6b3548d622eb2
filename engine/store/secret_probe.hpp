// The keyring probe: when the desktop's default Secret Service does not give the local key,
// this looks for it at the other Secret Service providers of the session bus (the KDE secret
// daemon). Every D-Bus conversation runs on a thread of its own and the caller waits only up
// to a time limit, so a daemon that hangs or an unlock prompt that nobody answers cannot block
// the opening of an account; a late answer is dropped. A caller that gives up cancels the
// conversation's calls, so its thread ends soon after; at exit the process cancels and waits
// for every such thread before OpenSSL's own clean-up, so none of them still holds OpenSSL
// state (or uses the library) once that has run.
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
typedef struct _GCancellable GCancellable;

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
// answer within the limit plus the grace (or the process is already exiting).
SecretProbeOutcome probe_secret_provider(std::string_view bus_name,
                                         const SecretAttributes& attributes,
                                         std::chrono::nanoseconds limit,
                                         const SecretProbeOptions& options = {});

// Blocks until every thread the probe has started has ended, those of searches and detections
// whose callers gave up included (those are cancelled, so this does not wait for a provider
// that never answers).
void wait_for_secret_probe_threads();

// A private connection to the session bus whose method calls give up after `timeout`, or as
// soon as its cancellable (when it has one) is cancelled.
class SessionBus {
 public:
  SessionBus() = default;
  // Takes a reference to `cancel`.
  SessionBus(GDBusConnection* conn, int timeout_ms, GCancellable* cancel = nullptr);
  SessionBus(SessionBus&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        cancel_(std::exchange(other.cancel_, nullptr)),
        timeout_ms_(other.timeout_ms_) {}
  SessionBus& operator=(SessionBus&& other) noexcept;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Closes the connection.
  ~SessionBus();

  GDBusConnection* conn() const { return conn_; }
  GCancellable* cancellable() const { return cancel_; }
  int timeout_ms() const { return timeout_ms_; }

 private:
  GDBusConnection* conn_ = nullptr;
  GCancellable* cancel_ = nullptr;
  int timeout_ms_ = 0;
};

// "bus de sesión: {}" with the library's error. Connecting, and every call on the connection,
// give up once `cancel` (when given) is cancelled.
std::expected<SessionBus, std::string> session_bus_connect(std::chrono::nanoseconds timeout,
                                                           GCancellable* cancel = nullptr);
// The unique name owning `name`; none for an invalid name, no owner or a failed call.
std::optional<std::string> dbus_name_owner(const SessionBus& bus, std::string_view name);
// Whether the bus daemon can start a service for `name`; false on any failure.
bool dbus_name_activatable(const SessionBus& bus, std::string_view name);

}  // namespace vell
