// The pairing offer this device shows so another device can join the account: a fresh
// enrolment code from the server, written with the account's servers, pin, user id and root
// secret into a pairing text. The text carries the ARS: it is built only when the user asks,
// never logged or stored, and cleared from memory when the offer is dropped. Its life is the
// code's, and never longer than `kPairingOfferLifeMs`, so the secret is not left on screen or
// in the clipboard for as long as a server might allow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/crypto/pairing.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

inline constexpr int64_t kPairingOfferLifeMs = 10 * 60 * 1000;

struct PairingOffer {
  std::string text;        // "vellnote:pair:..."; secret
  int64_t expires_at = 0;  // ms since 1970

  PairingOffer() = default;
  PairingOffer(std::string text, int64_t expires_at)
      : text(std::move(text)), expires_at(expires_at) {}
  PairingOffer(PairingOffer&& other) noexcept;
  PairingOffer& operator=(PairingOffer&& other) noexcept;
  PairingOffer(const PairingOffer&) = delete;
  PairingOffer& operator=(const PairingOffer&) = delete;
  ~PairingOffer();
};

// The payload of the account for that code: its servers (the endpoints when it has them, else
// its server list), only those a secret may travel to; the pin; the user id; the ARS. None
// when no server is left or the stored root secret is not 32 bytes.
std::optional<PairingPayload> account_pairing_payload(const AccountCredentials& account,
                                                      std::string code);

// Asks the server for an enrolment code and writes the offer; its expiry is the server's,
// cut to `now_ms() + kPairingOfferLifeMs`. A damaged account is refused with Internal "cannot
// pair this account" before any request, a code that has already expired with Internal
// "enrolment code already expired"; the request's own error as it comes.
boost::asio::awaitable<SyncResult<PairingOffer>> pairing_offer(
    TransportPtr transport, std::shared_ptr<const AccountCredentials> account,
    std::function<int64_t()> now_ms);

}  // namespace vell
