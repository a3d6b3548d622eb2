// What a user pastes or types: recovery phrases, invitation codes, invitation links and texts,
// invitation secrets and the base32 and base64 texts under them. Every reader answers none or an error for a defect, and
// whatever it takes writes back to a text it takes again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/crypto/account.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/crypto/team.hpp"
#include "engine/proto/invite_share.hpp"
#include "engine/sync/keys_roster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto phrase = vell::code_base32_decode(text)) {
    if (phrase->size() != 19) std::abort();
    auto again = vell::code_base32_decode(vell::code_base32_format(*phrase));
    if (!again || !(*again == *phrase)) std::abort();
  }
  if (auto code = vell::normalize_invite_code(text)) {
    if (code->size() != 8 || vell::normalize_invite_code(*code) != code) std::abort();
  }
  if (auto bytes = vell::base32_decode(text)) {
    if (vell::base32_decode(vell::base32_encode(*bytes, true)) != bytes) std::abort();
    if (vell::base32_decode(vell::base32_encode(*bytes, false)) != bytes) std::abort();
  }
  if (auto bytes = vell::b64_decode(text)) {
    if (vell::b64_encode(*bytes) != text) std::abort();
  }
  if (auto bytes = vell::b64url_decode(text)) {
    if (vell::b64url_decode(vell::b64url_encode(*bytes)) != bytes) std::abort();
  }
  if (auto payload = vell::pairing_open(text)) {
    if (payload->servers.empty() || payload->code.empty()) std::abort();
    for (const std::string& server : payload->servers)
      if (!vell::server_address_allowed(server)) std::abort();
    if (payload->version == 2) {
      auto again = vell::pairing_open(vell::pairing_build(*payload));
      if (!again || again->servers != payload->servers || again->code != payload->code ||
          again->user_id != payload->user_id || again->secret != payload->secret)
        std::abort();
    }
  }
  if (auto invite = vell::parse_invite_text(text)) {
    if (invite->servers.empty() || invite->invite_id.empty() || invite->version != 2) std::abort();
    for (const std::string& server : invite->servers)
      if (!vell::server_address_allowed(server)) std::abort();
    auto secret = vell::b64url_decode(invite->secret);
    if (!secret || secret->size() != 32) std::abort();
    // Written again as a text form, it reads as the same invitation.
    vell::InviteLinkPayload payload;
    payload.s = invite->servers.front();
    if (invite->servers.size() > 1)
      payload.u = std::vector<std::string>(invite->servers.begin() + 1, invite->servers.end());
    payload.f = invite->fingerprint;
    payload.i = invite->invite_id;
    payload.k = invite->secret;
    auto again = vell::parse_invite_text(vell::invite_text(payload));
    if (!again || again->servers != invite->servers || again->invite_id != invite->invite_id ||
        vell::b64url_decode(again->secret) != secret)
      std::abort();
  }
  auto keys = vell::invite_keys_from_b64(text);
  if (!keys && keys.error().message.empty()) std::abort();
  return 0;
}
