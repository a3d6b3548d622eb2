#include "engine/sync/keys_username.hpp"

#include <string>

#include "engine/proto/canonical.hpp"
#include "engine/text/username.hpp"

namespace vell {

UsernameClaimDto sign_username_claim(const UserKeys& keys, std::string_view name, int64_t t) {
  UsernameClaimDto claim;
  claim.name = normalize_username(name);
  claim.user_id = keys.user_id;
  claim.t = t;
  claim.sig = b64_encode(sign_bytes(keys, username_claim_message(claim.name, keys.user_id, t)));
  return claim;
}

bool verify_username_claim(const UsernameClaimDto& claim, std::string_view expected_user,
                           std::string_view sign_pub) {
  if (claim.user_id != expected_user) return false;
  if (normalize_username(claim.name) != claim.name) return false;
  if (validate_username(claim.name)) return false;
  return ed25519_verify_b64(
      sign_pub, bytes_of(username_claim_message(claim.name, claim.user_id, claim.t)), claim.sig);
}

}  // namespace vell
