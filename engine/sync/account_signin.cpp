/*
 * Two coroutines turn a pasted text into stored account credentials, and both follow the same
 * path. Each marks the repository as busy, refuses if credentials are stored, opens the text,
 * builds a transport and probes it, obtains the user's keys, signs a device certificate, registers
 * on the server and then commits locally in one savepoint. Creation draws fresh keys and a phrase
 * and offers the personal space to the server last; enrolment takes the root secret from the text
 * or from a recovery blob. The helpers return their refusals as values, so an early return also
 * releases the busy mark and wipes the phrase through destructors.
 */
#include "engine/sync/account_signin.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "crdt/white_space.hpp"
#include "engine/base/log.hpp"
#include "engine/base/semaphore.hpp"
#include "engine/crypto/blocking.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/repo/adopt.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/keys.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_request.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::engine::sync::account";

SyncError already_configured() {
  return api_error("already_configured", "an account is already configured");
}

// Wipes the secrets a sign-in copied into credentials that it did not keep.
struct CredentialSecrets {
  AccountCredentials* c;
  ~CredentialSecrets() {
    if (!c) return;
    secure_wipe_text(c->ars);
    secure_wipe_text(c->device_seed);
    secure_wipe_text(c->token);
  }
};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// An unavailable key keeps its own kind, which displays as "key unavailable: ...". Every other
// crypto failure becomes an Api error with the code "tampered", so it displays as "tampered: ..."
// and not with the "integrity: " prefix of the Tampered kind.
SyncError from_crypto(const CryptoError& e) {
  if (e.kind == CryptoErrorKind::KeyUnavailable) {
    return SyncError{SyncError::Kind::KeyEpochStale, {}, e.message};
  }
  return api_error("tampered", e.display());
}

// The credentials check, under the repository lock.
SyncResult<void> refuse_stored_credentials(const SharedRepository& repo) {
  auto guard = repo->lock();
  auto stored = syncstore_load_account(*guard);
  if (!stored) return std::unexpected(SyncError::internal(std::move(stored.error())));
  if (*stored) return std::unexpected(already_configured());
  return {};
}

// Options the caller set win; the runtime only fills a missing executor or clock. The options are
// copied first, so the environment stays as it was.
TransportPtr sign_in_transport(const SignInEnv& env, const PairingPayload& payload) {
  TransportOptions options = env.transport;
  if (!options.executor) options.executor = env.runtime->executor();
  if (!options.clock) options.clock = env.runtime->clock_ptr();
  return transport_new(payload.servers, payload.fingerprint, {}, std::move(options));
}

// Name and platform are read back from the signed certificate, so the request can't disagree with
// what was signed. The device's private key has no place here and stays on this device.
NewDeviceDto device_dto(const NewDevice& d) {
  NewDeviceDto dto;
  dto.id = d.id;
  dto.name = d.cert.n;
  dto.platform = d.cert.p;
  dto.cert = d.cert;
  return dto;
}

// The credentials of this device in the account, with the transport's servers of now.
AccountCredentials new_credentials(const UserKeys& user, const NewDevice& device,
                                   const Transport& transport, std::string pin, std::string token,
                                   std::string personal_space) {
  // The servers come from the transport and not from the pairing text, so what is stored is the
  // list in use after the probe and the registration. The root secret and the device seed become
  // plain base64url text here, which is why SignedIn wipes both when it is destroyed.
  AccountCredentials c;
  c.user_id = user.user_id;
  c.device_id = device.id;
  c.device_name = device.cert.n;
  c.platform = device.cert.p;
  c.servers = transport.endpoints();
  c.cert_sha256 = std::move(pin);
  c.token = std::move(token);
  c.ars = b64url_encode(user.ars);
  c.device_seed = b64url_encode(device.key.seed());
  c.device_cert = device.cert;
  c.personal_space_id = std::move(personal_space);
  return c;
}

// After a rolled-back store the repository's memory must not keep what the adoption changed.
void forget_adoption(Repo& repo, std::string user_id, std::string personal_space) {
  // A savepoint rollback restores database rows but not these fields. The two identities go back
  // to the values saved before the adoption; the caches are emptied, not restored, because their
  // content may already belong to the abandoned identity.
  repo.user_id = std::move(user_id);
  repo.personal_space = std::move(personal_space);
  repo.user_state.reset();
  repo.doc_cache.clear();
  repo.lru.clear();
  repo.page_index = PageIndex{};
  repo.index_loaded = false;
  repo.fts_docids.clear();
}

// The credentials saved and the workspace adopted (and, for a new account, the space key and
// row), all or nothing.
SyncResult<void> store_account(Repo& repo, const AccountCredentials& credentials,
                               const SpaceKeys* personal) {
  // Both are copies taken before any write, since the failure path needs the old values after the
  // adoption may have replaced them.
  const std::string old_user = repo.user_id;
  const std::string old_space = repo.personal_space;
  auto sp = Savepoint::begin(repo.conn, "signin");
  if (!sp) return std::unexpected(SyncError::internal(sp.error().text()));
  // Each failure after the savepoint has begun leaves through here: first the rows are rolled
  // back, then the memory is reset to match them. A new step must use it too, or memory and
  // database would drift apart.
  auto fail = [&](std::string text) -> SyncResult<void> {
    (void)sp->rollback();
    forget_adoption(repo, old_user, old_space);
    return std::unexpected(SyncError::internal(std::move(text)));
  };
  // Null on enrolment, where no space key is at hand: then neither this key nor the space row
  // below is written, just the credentials and the adoption.
  if (personal) {
    std::vector<KeyToStore> keys{
        {"space", credentials.personal_space_id, 0,
         std::vector<uint8_t>(personal->sk.data(), personal->sk.data() + personal->sk.size())}};
    auto stored = syncstore_store_key(repo, keys);
    // The vector is an ordinary copy of the secret key, so it is wiped before the result is looked
    // at; that way success and failure both clear it.
    secure_wipe(keys.front().key);
    if (!stored) return fail(std::move(stored.error()));
  }
  if (auto saved = syncstore_save_account(repo, credentials); !saved) {
    return fail(std::move(saved.error()));
  }
  if (auto adopted =
          repo_adopt_into_account(repo, credentials.personal_space_id, credentials.user_id);
      !adopted) {
    return fail(std::move(adopted.error()));
  }
  if (personal) {
    SpaceRow row = space_row_new(credentials.personal_space_id, "personal", "owner", 0);
    if (auto saved = syncstore_save_space(repo, row); !saved) return fail(std::move(saved.error()));
  }
  // A failed commit is treated like a failed write: roll back and reset the memory, so the caller
  // never sees an adopted workspace without stored credentials.
  if (auto done = sp->commit(); !done) return fail(done.error().text());
  return {};
}

// Repositories with a sign-in under way, keyed by the address of the shared object. Two shared
// pointers to one repository therefore collide, while different repositories can sign in side by
// side.
struct SignInLocks {
  std::mutex mu;
  std::set<const void*> held;
};
SignInLocks& sign_in_locks() {
  static SignInLocks locks;
  return locks;
}

// Both limits are inclusive on the cheap side: 65536 KiB with 3 passes is not dear, but 65537 KiB
// or 4 passes is.
bool dear(const RecoveryBlob& blob) { return blob.memory_kib > 65536 || blob.iterations > 3; }

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The payload of `text` for an enrolment, or the refusal, in the order the user would fix them.
SyncResult<PairingPayload> enrolment_payload(std::string_view text,
                                             const std::optional<std::string>& phrase) {
  // The checks run from general to specific. A text with neither secret nor user id is a bootstrap
  // code; one with a user id but no secret is a recovery code and needs the phrase; one with both
  // is a pairing text, for which the phrase is ignored.
  std::optional<PairingPayload> payload = pairing_open(text);
  if (!payload)
    return std::unexpected(api_error("invalid_payload", "not a Vell Note pairing code"));
  if (payload->version != 2) {
    return std::unexpected(
        api_error("invalid_payload", "code of Vell Note 0.1: update the vault first"));
  }
  if (!payload->secret && !payload->user_id) {
    return std::unexpected(
        api_error("invalid_payload", "this is a bootstrap code: create an account"));
  }
  if (!payload->user_id)
    return std::unexpected(api_error("invalid_payload", "no account in the code"));
  if (!payload->secret) {
    if (!phrase || is_blank(*phrase)) {
      return std::unexpected(api_error("recovery_phrase_required", "recovery phrase required"));
    }
    // The decoded value is dropped: this is just a format test, so a mistyped phrase is refused
    // before any request is sent or any costly derivation is started.
    if (!code_base32_decode(*phrase)) {
      return std::unexpected(api_error("wrong_recovery_phrase", "malformed recovery phrase"));
    }
  }
  payload->code = trimmed(payload->code);
  return std::move(*payload);
}

// The root secret of a recovery code: the blob fetched and opened with the phrase, and the
// keys it gives checked against the account's published key. Sends no enrolment on a refusal.
boost::asio::awaitable<SyncResult<SecretBytes>> recovered_secret(
    const SignInEnv& env, TransportPtr transport, const PairingPayload& payload, std::string phrase,
    std::optional<std::string>* legacy_vault) {
  UserCodeBody body;
  body.user_id = *payload.user_id;
  body.code = payload.code;
  auto fetched = co_await api_recovery_fetch(transport, body);
  if (!fetched) {
    // Just this one server answer gets a new meaning; being offline or any other refusal passes
    // through unchanged, so the user isn't told that the recovery key is missing when the network
    // failed.
    if (fetched.error().kind == SyncError::Kind::Api && fetched.error().code == "not_found") {
      co_return std::unexpected(
          api_error("no_recovery_on_server", "no recovery key on the server"));
    }
    co_return std::unexpected(std::move(fetched.error()));
  }
  *legacy_vault = fetched->legacy_vault_id;
  auto opened = co_await open_recovery_blob(*env.runtime, fetched->recovery, std::move(phrase),
                                            *payload.user_id, fetched->legacy_vault_id);
  // Whatever stops the blob from opening is reported as a wrong phrase; the crypto error's own
  // text is dropped.
  if (!opened) {
    co_return std::unexpected(
        api_error("wrong_recovery_phrase", "recovery phrase does not open this account"));
  }
  auto keys = user_keys_derive(*opened, *payload.user_id);
  if (!keys) co_return std::unexpected(from_crypto(keys.error()));
  const auto& pub = keys->signing_key.public_key();
  // A blob that opens proves that the phrase fits the blob, not that the secret inside belongs to
  // this account. Comparing the derived signing key with the published one settles that before a
  // device is registered.
  if (b64_encode(ByteView(pub.data(), pub.size())) != fetched->user.sign_pub) {
    co_return std::unexpected(
        api_error("wrong_recovery_phrase", "recovery key is not this account's"));
  }
  co_return std::move(*opened);
}

// The personal space /v2/me names: the first owned one, else the legacy vault.
std::optional<std::string> chosen_personal_space(const MeResponse& me,
                                                 const std::optional<std::string>& legacy) {
  // The server's order decides between several matches, and a personal space held in another role
  // is skipped. Without a match the legacy id is used, which is empty when the text carried the
  // secret, because no recovery fetch filled it; the caller then refuses.
  for (const SpaceMembership& m : me.spaces) {
    if (m.kind == "personal" && m.role == "owner") return m.id;
  }
  return legacy;
}

}  // namespace

std::string sync_error_display(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::Offline:
      return "server unreachable: " + error.message;
    case SyncError::Kind::Api:
      return error.code + ": " + error.message;
    case SyncError::Kind::Tampered:
      return "integrity: " + error.message;
    case SyncError::Kind::KeyEpochStale:
      return "key unavailable: " + error.message;
    case SyncError::Kind::Internal:
      return error.message;
  }
  // Reached for a kind that no case above handles; the bare message is the fallback.
  return error.message;
}

SyncError api_error(std::string_view code, std::string_view message) {
  return SyncError::api(std::string(code), std::string(message));
}

boost::asio::awaitable<SyncResult<ServerInfoV2>> require_protocol_2(TransportPtr transport) {
  auto info = co_await probe_servers(std::move(transport));
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (std::ranges::find(info->protocols, int64_t{2}) == info->protocols.end()) {
    co_return std::unexpected(
        api_error("unsupported_protocol", "the server does not speak protocol 2"));
  }
  co_return std::move(*info);
}

NewDevice new_device_identity(const UserKeys& user, std::string_view name,
                              std::string_view platform, int64_t now_ms) {
  NewDevice d{random_uuid_v4(), {}, ed25519_key_new()};
  const auto& pub = d.key.public_key();
  // The certificate binds the new id and public key to the user's signature. A clock set before
  // 1970 gives a negative time, which is raised to 0: -5000 is signed as 0.
  auto cert = sign_device_cert(user, d.id, ByteView(pub.data(), pub.size()), name, platform,
                               std::max<int64_t>(0, now_ms));
  // A fresh key is never of small order: the only refusal of the signing.
  if (!cert) VELL_PANIC("device certificate: " + cert.error().message);
  d.cert = device_cert_to_dto(*cert);
  return d;
}

SignedIn::SignedIn(SignedIn&& other) noexcept
    : credentials(std::move(other.credentials)),
      transport(std::move(other.transport)),
      phrase(std::move(other.phrase)) {
  // Moving a short string copies its characters and may leave them in the source's own buffer, so
  // the source is wiped explicitly. The source's root secret and device seed are wiped later, by
  // its destructor.
  secure_wipe_text(other.phrase);
}

SignedIn& SignedIn::operator=(SignedIn&& other) noexcept {
  // Without this test a self-assignment would wipe the phrase it is meant to keep.
  if (this != &other) {
    secure_wipe_text(phrase);
    credentials = std::move(other.credentials);
    transport = std::move(other.transport);
    phrase = std::move(other.phrase);
    secure_wipe_text(other.phrase);
  }
  return *this;
}

SignedIn::~SignedIn() {
  secure_wipe_text(phrase);
  secure_wipe_text(credentials.ars);
  secure_wipe_text(credentials.device_seed);
}

SignInLock SignInLock::try_take(const SharedRepository& repo) {
  SignInLocks& locks = sign_in_locks();
  // This mutex guards the set for the length of one insert, not for the sign-in. The hold itself
  // is the entry in the set, so a coroutine can keep it while suspended and let it go from another
  // thread.
  std::lock_guard lock(locks.mu);
  if (!locks.held.insert(repo.get()).second) return SignInLock(nullptr);
  return SignInLock(repo.get());
}

SignInLock::~SignInLock() {
  // A refused or moved-from lock has no key. Erasing regardless would let a refused second sign-in
  // release the hold of the first.
  if (!key_) return;
  SignInLocks& locks = sign_in_locks();
  std::lock_guard lock(locks.mu);
  locks.held.erase(key_);
}

Semaphore& dear_recovery_derivations() {
  static Semaphore one(1);
  return one;
}

// Expects the repository lock to be held already, as create_account does around the call. Passing
// the space keys is what makes the shared store write the key and the space row as well.
SyncResult<void> ensure_personal_space(Repo& repo, const AccountCredentials& credentials,
                                       const SpaceKeys& personal) {
  return store_account(repo, credentials, &personal);
}

RecoveryBlob recovery_blob_dto(const SealedRecoveryBlob& b) {
  // The fields are filled by position, so this list, its inverse below and both structs must keep
  // the same order; swapping two numbers of the same type would still compile.
  return RecoveryBlob{b.version,     b.salt,  b.memory_kib, b.iterations,
                      b.parallelism, b.nonce, b.wrapped_key};
}

SealedRecoveryBlob sealed_recovery_blob(const RecoveryBlob& b) {
  return SealedRecoveryBlob{b.version,     b.salt,  b.memory_kib, b.iterations,
                            b.parallelism, b.nonce, b.wrapped_key};
}

boost::asio::awaitable<CryptoResult<SecretBytes>> open_recovery_blob(
    Runtime& runtime, const RecoveryBlob& blob, std::string phrase, std::string user_id,
    std::optional<std::string> vault_id) {
  SemaphorePermit permit;
  // For a cheap blob the permit stays empty and nothing waits. Otherwise it lives in this
  // coroutine's frame until the derivation has finished, so the next dear blob starts only after
  // that.
  if (dear(blob)) permit = co_await dear_recovery_derivations().acquire();
  co_return co_await recovery_blob_open_blocking(runtime, sealed_recovery_blob(blob),
                                                 std::move(phrase), std::move(user_id),
                                                 std::move(vault_id));
}

boost::asio::awaitable<void> create_personal_space(TransportPtr transport, std::string token,
                                                   const UserKeys& user, SpaceKeys personal,
                                                   int64_t now_ms) {
  const int64_t at = std::max<int64_t>(0, now_ms);
  RosterEntryDto genesis = build_genesis_roster_entry(user, personal.space_id, at, 0, std::nullopt);
  // The space key is sealed to the user's own box key, so the server gets it wrapped, and a device
  // that derives the same user keys can open it.
  auto envelope = seal_space_key_envelope(
      personal, user.user_id, ByteView(user.box.public_key.data(), user.box.public_key.size()));
  if (!envelope) co_return;
  CreateSpaceBody body;
  body.id = personal.space_id;
  body.kind = "personal";
  body.roster_genesis = std::move(genesis);
  body.envelope = EnvelopeDto{envelope->epoch, envelope->wrapped, envelope->user_id};
  auto created = co_await api_create_space(std::move(transport), std::move(token), body);
  if (!created) {
    // The local account is already stored at this point, so a refusal is logged and not returned;
    // undoing the sign-in over it would throw away a valid account.
    log_info(kLogTarget, "personal space not created yet ({}); the next sync retries",
             sync_error_display(created.error()));
  }
}

boost::asio::awaitable<SyncResult<SignedIn>> create_account(SignInEnv env, std::string text,
                                                            std::string device_name,
                                                            std::string platform) {
  // Taken before the stored credentials are looked at. In the other order two sign-ins could both
  // find none and both go on to register.
  SignInLock held = SignInLock::try_take(env.repo);
  if (!held) co_return std::unexpected(already_configured());
  if (auto free = refuse_stored_credentials(env.repo); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  std::optional<PairingPayload> payload = pairing_open(text);
  secure_wipe_text(text);
  // A bootstrap code is recognised by what it lacks: a user id or a secret would make it an
  // enrolment text.
  if (!payload || payload->version != 2 || payload->user_id || payload->secret) {
    co_return std::unexpected(api_error("invalid_payload", "not a Vell Note bootstrap code"));
  }
  TransportPtr transport = sign_in_transport(env, *payload);
  if (auto info = co_await require_protocol_2(transport); !info) {
    co_return std::unexpected(std::move(info.error()));
  }

  UserKeys user = user_keys_new();
  NewDevice device = new_device_identity(user, device_name, platform, env.now());
  SignedIn out;
  {
    // 19 random bytes give the phrase 152 bits. The raw bytes live in this inner scope, and the
    // formatted phrase is what goes on to the blob and the result.
    SecretBytes bytes(random_bytes(19));
    out.phrase = code_base32_format(bytes);
  }
  // Made before the request because the account body carries it; a failed derivation thus ends the
  // sign-in with nothing registered on the server.
  auto blob = co_await recovery_blob_create_blocking(*env.runtime, SecretBytes(user.ars.view()),
                                                     out.phrase, user.user_id);
  if (!blob) co_return std::unexpected(SyncError::internal(blob.error().display()));

  std::string personal_id;
  {
    auto repo = env.repo->lock();
    // The local workspace's present id becomes the id of the account's personal space. It is
    // copied out so that the lock is released before the request.
    personal_id = repo->personal_space;
  }
  // Epoch 0 matches the version under which the store below saves this key; the two have to change
  // together.
  auto personal = space_keys_derive(personal_id, 0, SecretBytes(random_bytes(32)));
  if (!personal) co_return std::unexpected(from_crypto(personal.error()));

  PublishedUserKeys published = sign_user_keys(user);
  CreateAccountBody body;
  body.bootstrap_code = trimmed(payload->code);
  body.user = UserKeysDto{published.id, published.sign_pub, published.box_pub, published.self_sig};
  body.device = device_dto(device);
  body.recovery = recovery_blob_dto(*blob);
  auto token = co_await api_create_account(transport, body);
  if (!token) co_return std::unexpected(std::move(token.error()));

  out.credentials = new_credentials(user, device, *transport, payload->fingerprint,
                                    std::move(token->token), personal_id);
  {
    auto repo = env.repo->lock();
    if (auto stored = ensure_personal_space(*repo, out.credentials, *personal); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
  }
  // Runs after the local store, which still needs the space keys moved away here. The transport is
  // moved into the result afterwards for the same reason.
  co_await create_personal_space(transport, out.credentials.token, user, std::move(*personal),
                                 env.now());
  out.transport = std::move(transport);
  co_return out;
}

boost::asio::awaitable<SyncResult<SignedIn>> enroll_device(SignInEnv env, std::string text,
                                                           std::optional<std::string> phrase,
                                                           std::string device_name,
                                                           std::string platform) {
  // Clears the caller's phrase on every way out, the early refusals included. It refers to the
  // parameter in the coroutine frame, so it also covers the time spent suspended.
  struct PhraseWipe {
    std::optional<std::string>& p;
    ~PhraseWipe() {
      if (p) secure_wipe_text(*p);
    }
  } phrase_wipe{phrase};
  SignInLock held = SignInLock::try_take(env.repo);
  if (!held) co_return std::unexpected(already_configured());
  if (auto free = refuse_stored_credentials(env.repo); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  auto payload = enrolment_payload(text, phrase);
  secure_wipe_text(text);
  if (!payload) co_return std::unexpected(std::move(payload.error()));

  TransportPtr transport = sign_in_transport(env, *payload);
  if (auto info = co_await require_protocol_2(transport); !info) {
    co_return std::unexpected(std::move(info.error()));
  }
  std::optional<std::string> legacy_vault;
  SecretBytes ars;
  // With the secret in the text there is no recovery fetch, so the published key isn't compared
  // here; a secret of another account shows up when the server rejects the certificate below.
  if (payload->secret) {
    ars = std::move(*payload->secret);
  } else {
    auto recovered = co_await recovered_secret(env, transport, *payload, *phrase, &legacy_vault);
    if (!recovered) co_return std::unexpected(std::move(recovered.error()));
    ars = std::move(*recovered);
  }
  auto user = user_keys_derive(ars, *payload->user_id);
  if (!user) co_return std::unexpected(from_crypto(user.error()));

  NewDevice device = new_device_identity(*user, device_name, platform, env.now());
  EnrollWithCodeBody body;
  body.user_id = *payload->user_id;
  body.code = payload->code;
  body.device = device_dto(device);
  auto token = co_await api_enroll_device(transport, body);
  if (!token) {
    // The certificate was signed with keys derived from the given secret, so this rejection is
    // reported as a pairing key that belongs to another account.
    if (token.error().kind == SyncError::Kind::Api && token.error().code == "bad_certificate") {
      co_return std::unexpected(
          api_error("wrong_vault_key", "the pairing key does not belong to this account"));
    }
    co_return std::unexpected(std::move(token.error()));
  }
  // From here on a device exists on the server that this one may not keep: take it back.
  auto undo = [&]() -> boost::asio::awaitable<void> {
    (void)co_await api_revoke_device(transport, token->token, device.id);
  };
  auto me = co_await api_me(transport, token->token);
  if (!me) {
    co_await undo();
    co_return std::unexpected(std::move(me.error()));
  }
  std::optional<std::string> personal = chosen_personal_space(*me, legacy_vault);
  if (!personal) {
    co_await undo();
    co_return std::unexpected(
        api_error("not_configured",
                  "the account has no personal space yet: sync the first device and retry"));
  }

  SignedIn out;
  // The token is copied, not moved, because the undo may still need it if the store fails.
  out.credentials =
      new_credentials(*user, device, *transport, payload->fingerprint, token->token, *personal);
  out.credentials.legacy_vault_id = legacy_vault;
  // Declared outside the block so that the result outlives the repository lock: the undo sends a
  // request, which must not happen while the lock is held.
  SyncResult<void> stored;
  {
    auto repo = env.repo->lock();
    stored = store_account(*repo, out.credentials, nullptr);
  }
  if (!stored) {
    co_await undo();
    co_return std::unexpected(std::move(stored.error()));
  }
  out.transport = std::move(transport);
  co_return out;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vell
