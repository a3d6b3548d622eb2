#include "desktop/commands/identity_pin.hpp"

#include "engine/store/kv.hpp"

namespace vell {

std::optional<std::string> tofu_pinned_key(const IdentityContext& identity,
                                           std::string_view user_id) {
  if (user_id == identity.user_id) return identity.own_signing_key;
  if (!identity.repository) return std::nullopt;
  std::string key(kTofuPinPrefix);
  key += user_id;
  auto repo = identity.repository->lock();
  return sync2_kv_get(repo->conn, key);
}

}  // namespace vell
