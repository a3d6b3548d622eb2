// A local workspace becoming a server account: a new account from a bootstrap code
// (`create_account`), or this device enrolled into an existing one from a pairing text or a
// recovery code and the account's phrase (`enroll_device`). Both check the server speaks
// protocol 2, make this device's identity, store the sealed credentials and adopt the local
// workspace into the account's personal space.
//
// Secrets made or carried here (root secret, device seed, recovery phrase, pairing text) are
// never logged nor put into an error text; the phrase leaves only in the result, once.
//
// The repository lock is taken only around the credentials check and the final store, never
// across a request or an Argon2 wait. One sign-in per repository runs at a time: a second one
// that starts meanwhile is refused "already_configured", as it would be after the first stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/base/runtime.hpp"
#include "engine/base/semaphore.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/crypto/account.hpp"
#include "engine/crypto/team.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/keys_pin.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

// The platform label this program enrols with.
inline constexpr std::string_view kDevicePlatform = "linux";

// "server unreachable: {}", "{code}: {message}", "integrity: {}", "key unavailable: {}", or the
// internal message alone.
std::string sync_error_display(const SyncError& error);
// The Api kind with copies of both texts.
SyncError api_error(std::string_view code, std::string_view message);

// The server's information when one of the transport's servers lists protocol 2; the probe's
// errors unchanged, else "unsupported_protocol" "the server does not speak protocol 2".
boost::asio::awaitable<SyncResult<ServerInfoV2>> require_protocol_2(TransportPtr transport);

// A new identity of this device: a version-4 UUID, a fresh signing key and its certificate
// signed by the user, dated `now_ms`.
struct NewDevice {
  std::string id;
  DeviceCertDto cert;
  Ed25519SigningKey key;
};
NewDevice new_device_identity(const UserKeys& user, std::string_view name,
                              std::string_view platform, int64_t now_ms);

// What a sign-in needs besides its texts: the account's repository, the runtime whose blocking
// pool runs Argon2 (and whose executor the new transport uses when `transport` has none), the
// transport's limits and the wall clock.
struct SignInEnv {
  SharedRepository repo;
  std::shared_ptr<Runtime> runtime;
  TransportOptions transport;
  MsClock now = now_ms;
};

// The stored credentials and the transport the sign-in talked through (the engine starts on
// it). The phrase, from account creation only, is wiped when this is dropped.
struct SignedIn {
  AccountCredentials credentials;
  TransportPtr transport;
  std::string phrase;

  SignedIn() = default;
  SignedIn(SignedIn&&) noexcept;
  SignedIn& operator=(SignedIn&&) noexcept;
  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;
  ~SignedIn();
};

// Held from a sign-in's credentials check to its store. Empty when another sign-in of the same
// repository holds it.
class SignInLock {
 public:
  static SignInLock try_take(const SharedRepository& repo);
  SignInLock(SignInLock&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  SignInLock& operator=(SignInLock&&) = delete;
  SignInLock(const SignInLock&) = delete;
  ~SignInLock();
  explicit operator bool() const { return key_ != nullptr; }

 private:
  explicit SignInLock(const void* key) : key_(key) {}
  const void* key_ = nullptr;
};

// Stores a new account on this device, in one savepoint: the personal space key (kind
// "space", version 0), the credentials, the workspace adopted into the account, the personal
// space row ("personal", "owner", 0). On a failure nothing of it stays, the repository's
// identities included; Internal with the storage error's text. Takes the repository lock.
SyncResult<void> ensure_personal_space(Repo& repo, const AccountCredentials& credentials,
                                       const SpaceKeys& personal);

// Asks the server for the personal space (its genesis entry and the owner's envelope). Never
// fails: a refusal is one INFO line "personal space not created yet ({}); the next sync
// retries", a failed seal nothing at all.
boost::asio::awaitable<void> create_personal_space(TransportPtr transport, std::string token,
                                                   const UserKeys& user, SpaceKeys personal,
                                                   int64_t now_ms);

// Creation from a bootstrap code: already_configured, "invalid_payload" "not a Vell Note
// bootstrap code", protocol 2, keys, device, phrase and blob, POST /v2/accounts (once), the
// store, POST /v2/spaces. The result carries the phrase.
boost::asio::awaitable<SyncResult<SignedIn>> create_account(SignInEnv env, std::string text,
                                                            std::string device_name,
                                                            std::string platform);

// Enrolment of this device from a pairing text, or from a recovery code with `phrase`. A
// device the server registered but that cannot be kept (no /v2/me, no personal space, a failed
// store) is revoked again.
boost::asio::awaitable<SyncResult<SignedIn>> enroll_device(SignInEnv env, std::string text,
                                                           std::optional<std::string> phrase,
                                                           std::string device_name,
                                                           std::string platform);

// The wire form of a sealed recovery blob, and back.
RecoveryBlob recovery_blob_dto(const SealedRecoveryBlob& blob);
SealedRecoveryBlob sealed_recovery_blob(const RecoveryBlob& dto);

// Opens a recovery blob on the blocking pool. Blobs dearer than the default (more than
// 64 MiB, or more than 3 passes) derive one at a time in the whole process, so a server's
// blob cannot have several gigabytes of Argon2 memory held at once.
// The one permit those dear derivations take, in FIFO order.
Semaphore& dear_recovery_derivations();
boost::asio::awaitable<CryptoResult<SecretBytes>> open_recovery_blob(
    Runtime& runtime, const RecoveryBlob& blob, std::string phrase, std::string user_id,
    std::optional<std::string> vault_id);

}  // namespace vell
