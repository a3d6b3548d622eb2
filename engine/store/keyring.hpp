// The local key of an account (`LK`, 32 random bytes that seal its key store and never enter
// the database), where it lives, and the opening of an account's repository with it.
//
// The LK lives in the desktop keyring as a Secret Service item that the account folder names
// in `lk.ref`; when no keyring can keep it, it is written to `lk.key` in the account folder,
// readable by the owner only. Which of the two an account uses is decided once, when its
// folder is new; later opens only read. A key that falls back to the folder is never silent:
// the result says so (`KeyringFallback`) and the log sink gets a warning. Every sink defaults
// to the process logger.
//
// `VELLNOTE_KEYRING` set to "off" in any case switches the keyring off (read on every call).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/env.hpp"
#include "engine/base/guarded.hpp"
#include "engine/store/local_key.hpp"
#include "engine/store/log_sink.hpp"
#include "engine/store/secret_probe.hpp"

namespace vell {

using LK = LocalKey;

inline constexpr std::string_view kKeyringApplication = "com.tessaridge.note";
inline constexpr std::string_view kSecretServiceBackendName = "Secret Service";
inline constexpr std::string_view kKeyringItemLabel = "Vell Note";

// False only when VELLNOTE_KEYRING is valid text equal to "off" in any mix of case.
bool keyring_enabled();
bool keyring_enabled_in(const EnvLookup& env);

// The keyring item's key: "lk/" + item id.
std::string lk_item_key(std::string_view item_id);

// The failures of the local key that decide an account's state ("unavailable", "missing").
struct LocalKeyError {
  enum class Kind : uint8_t { Unavailable, Missing, UnreadableRef };
  Kind kind = Kind::Missing;
  std::string cause;  // Unavailable: the keyring's error with its causes

  // "la llave local está en el llavero del sistema y no responde ({cause})",
  // "la llave local ya no está en el llavero del sistema", "lk.ref ilegible".
  std::string text() const;
  friend bool operator==(const LocalKeyError&, const LocalKeyError&) = default;
};

// An error of finding or making the LK: one of the kinds above, or another failure (a damaged
// keyring item, a key file that cannot be written) with only its text.
struct KeyOpenError {
  std::optional<LocalKeyError> local_key;
  std::string message;

  static KeyOpenError of(LocalKeyError error) {
    std::string text = error.text();
    return {std::move(error), std::move(text)};
  }
  static KeyOpenError other(std::string message) { return {std::nullopt, std::move(message)}; }
};

// The LK came from (or went to) `lk.key` although the account meant to keep it in the keyring.
struct KeyringFallback {
  enum class Reason : uint8_t {
    NotKept,        // a new key: the keyring did not store it or did not give it back
    ItemMissing,    // lk.ref names an item the keyring no longer holds
    KeyringFailed,  // lk.ref names an item and the keyring failed
  };
  Reason reason = Reason::NotKept;
  std::string error;  // the keyring's error; empty when it answered

  // The warning for the log and the page; it names no secret.
  std::string warning() const;
  friend bool operator==(const KeyringFallback&, const KeyringFallback&) = default;
};

struct LocalKeyFound {
  LK lk{};
  std::optional<std::string> item_id;  // set when the key is the keyring's
  std::optional<KeyringFallback> fallback;
};

// How the LK reaches a keyring. Holds no state the caller depends on.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // None when this keyring is switched off.
  virtual std::optional<std::string> name() = 0;
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view key) = 0;
  virtual std::expected<void, std::string> set(std::string_view key, std::string_view secret) = 0;
  // Whether an item was deleted.
  virtual std::expected<bool, std::string> delete_item(std::string_view key) = 0;
};

struct SecretServiceOptions {
  // VELLNOTE_KEYRING, DBUS_SESSION_BUS_ADDRESS and VELL_SECRET_PROBE; the process environment
  // when empty.
  EnvLookup env;
  SecretProbeOptions probe;  // its env defaults to `env`
  std::chrono::nanoseconds probe_limit = kLocalKeyProbeLimit;
  // The probe's INFO and WARN lines.
  StoreLog log = store_log_to_logger();
};

// The desktop's Secret Service, with the keyring probe as fallback for reading.
class SecretServiceBackend final : public KeyringBackend {
 public:
  explicit SecretServiceBackend(SecretServiceOptions options = {});
  std::optional<std::string> name() override;
  // Off: "keyring disabled". On: `local_key_from_keyring`.
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override;
  // Off: "keyring disabled". On: `secret_service_set` with the label "Vell Note".
  std::expected<void, std::string> set(std::string_view key, std::string_view secret) override;
  // Off: nothing, no error.
  std::expected<bool, std::string> delete_item(std::string_view key) override;

 private:
  SecretServiceOptions options_;
};

// ---- Secret Service -------------------------------------------------------------------------
// Each works on the collection behind the alias "default", over an encrypted session, with the
// attributes "application" = "com.tessaridge.note" and "key" = key. Errors: "no session bus"
// (no DBUS_SESSION_BUS_ADDRESS and no /run/user/<uid>/bus), "Secret Service: {}" (connecting,
// an unencrypted session, no default collection), "Secret Service locked: {}", "utf8", or the
// library's text. A locked collection or item is unlocked, which may show the desktop's prompt
// and blocks until it is answered.
std::expected<std::optional<std::string>, std::string> secret_service_get(
    std::string_view key, const EnvLookup& env = {});
// Replaces an item with the same attributes; its label is "{label}: {key}".
std::expected<void, std::string> secret_service_set(std::string_view key, std::string_view secret,
                                                    std::string_view label,
                                                    const EnvLookup& env = {});
std::expected<bool, std::string> secret_service_delete(std::string_view key,
                                                       const EnvLookup& env = {});

// The default Secret Service's text, else the first provider of the keyring probe that holds
// the item (INFO "llave local encontrada en {}..."); failures of providers are logged
// (WARN "llavero {}: {}") and the last one is the error, else the default one's error.
std::expected<std::optional<std::string>, std::string> local_key_from_keyring(
    std::string_view key, const SecretServiceOptions& options = {});

// ---- Key files ------------------------------------------------------------------------------

// The four lines of lk.ref.
std::string lk_ref_text(std::string_view item_id, std::string_view backend_name);
// The item id of lk.ref's text: the first non-empty value of a line "id=", "id:" or "id ="
// (trimmed; comments "#" and "!" skipped); none for text that is not UTF-8.
std::optional<std::string> lk_ref_id(std::string_view text);
std::optional<std::string> read_lk_ref(const std::filesystem::path& folder);
// Only a file of exactly 32 bytes counts.
std::optional<LK> read_lk_key(const std::filesystem::path& folder);
std::expected<void, std::string> write_lk_ref(const std::filesystem::path& folder,
                                              std::string_view item_id,
                                              std::string_view backend_name);

// Finds the LK without creating one: none when the folder has neither lk.ref nor lk.key.
std::expected<std::optional<LocalKeyFound>, KeyOpenError> load_local_key(
    const std::filesystem::path& folder, KeyringBackend& backend,
    const StoreLog& log = store_log_to_logger());
// Finds the LK, or makes one for a folder without workspace.db: into the keyring when it keeps
// and gives back the key, else into lk.key. A folder with workspace.db but no key is `Missing`.
std::expected<LocalKeyFound, KeyOpenError> open_workspace_store(
    const std::filesystem::path& folder, KeyringBackend& backend,
    const StoreLog& log = store_log_to_logger());

}  // namespace vell
