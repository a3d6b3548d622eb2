/*
 * Builds a short-lived pairing text from a stored account and a code issued by the server.
 * `pairing_offer` first runs `account_pairing_payload` with an empty code, so a problem with the
 * servers or the root secret shows up locally, then requests the code, fills it into the same
 * payload and encodes the whole. The move operations and the destructor wipe any text an offer
 * gives up.
 */
#include "engine/sync/pairing_offer.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/sync/transport_api.hpp"

namespace vell {

PairingOffer::PairingOffer(PairingOffer&& other) noexcept
    : text(std::move(other.text)), expires_at(other.expires_at) {
  // A moved-from string may still hold its old characters, for instance in its inline buffer, so
  // the source is wiped explicitly.
  secure_wipe_text(other.text);
}

PairingOffer& PairingOffer::operator=(PairingOffer&& other) noexcept {
  // Without this test a self-move would wipe the text it is meant to keep.
  if (this != &other) {
    // The old text is wiped first, since the assignment may release its buffer with the secret
    // still in it.
    secure_wipe_text(text);
    text = std::move(other.text);
    expires_at = other.expires_at;
    secure_wipe_text(other.text);
  }
  return *this;
}

PairingOffer::~PairingOffer() { secure_wipe_text(text); }

std::optional<PairingPayload> account_pairing_payload(const AccountCredentials& account,
                                                      std::string code) {
  PairingPayload payload;
  if (account.endpoints && !account.endpoints->empty()) {
    for (const ServerEndpoint& e : *account.endpoints) payload.servers.push_back(e.url);
  } else {
    payload.servers = account.servers;
  }
  // The filter runs on either source. Endpoints that are all refused give nullopt; there is no
  // second try with `account.servers`.
  std::erase_if(payload.servers,
                [](const std::string& url) { return !server_address_allowed(url); });
  if (payload.servers.empty()) return std::nullopt;
  CryptoResult<std::vector<uint8_t>> ars = b64url_decode(account.ars);
  if (!ars) return std::nullopt;
  SecretBytes secret(std::move(*ars));
  if (secret.size() != 32) return std::nullopt;
  payload.fingerprint = normalize_fingerprint(account.cert_sha256);
  payload.code = std::move(code);
  payload.user_id = account.user_id;
  payload.secret = std::move(secret);
  payload.version = 2;
  return payload;
}

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<SyncResult<PairingOffer>> pairing_offer(
    TransportPtr transport, std::shared_ptr<const AccountCredentials> account,
    std::function<int64_t()> now_ms) {
  // A damaged account is refused before the server spends a code on it.
  std::optional<PairingPayload> payload = account_pairing_payload(*account, {});
  if (!payload) co_return std::unexpected(SyncError::internal("cannot pair this account"));
  SyncResult<EnrollCodeResponseV2> issued =
      co_await api_create_enroll_code(std::move(transport), account->token);
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  const int64_t now = now_ms();
  // An expiry equal to now already counts as expired.
  if (issued->expires_at <= now) {
    co_return std::unexpected(SyncError::internal("enrolment code already expired"));
  }
  payload->code = std::move(issued->code);
  // Compared by subtraction so the sum cannot overflow. With now = 1000000 the limit is 1600000: a
  // server expiry of 1300000 stays, one of 5000000 is cut to 1600000.
  const int64_t limit =
      now > INT64_MAX - kPairingOfferLifeMs ? INT64_MAX : now + kPairingOfferLifeMs;
  co_return PairingOffer(pairing_build(*payload), std::min(issued->expires_at, limit));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vell
