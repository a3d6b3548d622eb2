/*
 * Runs the device and recovery phrase operations of a signed-in account over the transport and
 * session token of its handle. Listing and revoking only pass through the server, while renaming
 * also changes the guarded credentials and saves them to the repository. The phrase operations
 * take the root secret from the key ring, one to seal it and the other to compare against it. The
 * handle is held by reference across each co_await, so the caller must keep it alive until the
 * operation ends.
 */
#include "engine/sync/account_devices.hpp"

#include <span>
#include <utility>

#include "engine/crypto/blocking.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/sync/account_signin.hpp"
#include "engine/sync/keys.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

std::vector<DeviceView> device_views(const DeviceListResponseV2& list,
                                     std::string_view this_device) {
  std::vector<DeviceView> out;
  for (const DeviceInfoV2& d : list.devices) {
    if (d.revoked_at) continue;
    out.push_back(
        DeviceView{d.id, d.name, d.platform, d.created_at, d.last_seen_at, d.id == this_device});
  }
  return out;
}

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

boost::asio::awaitable<SyncResult<std::vector<DeviceView>>> account_list_devices(SyncHandle& h) {
  const std::string device = account_snapshot(*h.ctx).device_id;
  auto list = co_await api_list_devices(h.ctx->transport, session_token(h));
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return device_views(*list, device);
}

boost::asio::awaitable<SyncResult<void>> account_revoke_device(SyncHandle& h, std::string device) {
  co_return co_await api_revoke_device(h.ctx->transport, session_token(h), device);
}

boost::asio::awaitable<SyncResult<void>> account_rename_device(SyncHandle& h, std::string name) {
  AccountCredentials account = account_snapshot(*h.ctx);
  const KeyRing& ring = *h.ctx->keys;
  const auto& pub = ring.signer().key.public_key();
  // The certificate covers the name, so a new name needs a new signature by the user's keys over
  // the same device id and public key.
  auto cert =
      sign_device_cert(ring.user_keys(), account.device_id, ByteView(pub.data(), pub.size()), name,
                       account.platform, sync_now_ms(*h.ctx));
  // The snapshot carries secrets that only had to last until here. Wiping before the error return
  // and the first co_await covers every path; later only `device_id` is read from it.
  secure_wipe_text(account.ars);
  secure_wipe_text(account.device_seed);
  if (!cert) co_return std::unexpected(api_error("tampered", cert.error().display()));
  DeviceRenameBody body;
  body.name = name;
  body.cert = device_cert_to_dto(*cert);
  auto renamed =
      co_await api_rename_device(h.ctx->transport, session_token(h), account.device_id, body);
  // The server decides first: a refused rename leaves the local name and certificate as they were.
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  // The credentials lock is short: the copy is saved under the repository lock alone.
  AccountCredentials changed;
  {
    auto held = h.ctx->account->lock();
    held->device_name = name;
    held->device_cert = *body.cert;
    changed = *held;
  }
  std::expected<void, std::string> saved;
  {
    auto repo = h.ctx->repo->lock();
    saved = syncstore_save_account(*repo, changed);
  }
  // Wiped before the result is looked at, so a failed save clears the copy too.
  secure_wipe_text(changed.ars);
  secure_wipe_text(changed.device_seed);
  // By now the server and the handle carry the new name, and a storage error undoes neither.
  if (!saved) co_return std::unexpected(SyncError::internal(std::move(saved.error())));
  co_return SyncResult<void>();
}

boost::asio::awaitable<SyncResult<std::string>> account_change_phrase(SyncHandle& h,
                                                                      Runtime& runtime) {
  std::string phrase;
  {
    // The block ends the life of the raw bytes (19 x 8 = 152 bits) before the slow sealing starts;
    // from then on only the text form is used.
    SecretBytes bytes(random_bytes(19));
    phrase = code_base32_format(bytes);
  }
  const UserKeys& user = h.ctx->keys->user_keys();
  auto blob = co_await recovery_blob_create_blocking(runtime, SecretBytes(user.ars.view()), phrase,
                                                     user.user_id);
  if (!blob) {
    secure_wipe_text(phrase);
    co_return std::unexpected(api_error("tampered", blob.error().display()));
  }
  auto sent =
      co_await api_put_recovery(h.ctx->transport, session_token(h), recovery_blob_dto(*blob));
  // The phrase is handed out only once the server has accepted its blob, so a failed request wipes
  // it and returns the error alone.
  if (!sent) {
    secure_wipe_text(phrase);
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return phrase;
}

boost::asio::awaitable<SyncResult<bool>> check_recovery_phrase(SyncHandle& h, Runtime& runtime,
                                                               std::string phrase) {
  auto blob = co_await api_get_recovery(h.ctx->transport, session_token(h));
  if (!blob) {
    secure_wipe_text(phrase);
    // Only a missing blob counts as an answer here. Other request errors go back as errors, so a
    // lost connection is not mistaken for a wrong phrase.
    if (blob.error().kind == SyncError::Kind::Api && blob.error().code == "not_found") {
      co_return false;
    }
    co_return std::unexpected(std::move(blob.error()));
  }
  std::string user_id;
  std::optional<std::string> vault;
  {
    AccountCredentials account = account_snapshot(*h.ctx);
    user_id = account.user_id;
    // An account with a legacy vault id opens the blob with that id, and the personal space id
    // serves only when there is none.
    vault = account.legacy_vault_id ? account.legacy_vault_id : account.personal_space_id;
    secure_wipe_text(account.ars);
    secure_wipe_text(account.device_seed);
  }
  auto opened =
      co_await open_recovery_blob(runtime, *blob, std::move(phrase), user_id, std::move(vault));
  if (!opened) co_return false;
  const SecretBytes& ars = h.ctx->keys->user_keys().ars;
  // Opening the blob is not enough: what it held must be 32 bytes long and equal the root secret
  // in use by the key ring.
  co_return opened->size() == 32 && *opened == ars;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vell
