#include "desktop/commands/identity_pin.hpp"

#include "engine/repo/team.hpp"

namespace vell {

std::optional<std::string> tofu_pinned_key(const IdentityContext& identity,
                                           std::string_view user_id) {
  if (user_id == identity.user_id) return identity.own_signing_key;
  if (!identity.repository) return std::nullopt;
  auto repo = identity.repository->lock();
  return pinned_sign_key(*repo, user_id);
}

}  // namespace vell
