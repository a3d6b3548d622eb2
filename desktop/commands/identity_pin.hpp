// The signing key this account trusts for a user: its own key for its own user, otherwise the
// key pinned on first use under "sync2.tofu.<user id>". A changed key waiting for acceptance
// ("sync2.tofu!<user id>") does not count until it is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/state.hpp"

namespace vell {

// What the callers know of an open account.
struct IdentityContext {
  std::string user_id;
  std::string own_signing_key;  // standard base64 of the 32-byte Ed25519 public key
  SharedRepo repository;
};

// The pinned key, or none when the user has none or the read fails. Takes the repository
// lock for the read: REQUIRES that the caller does not hold it.
std::optional<std::string> tofu_pinned_key(const IdentityContext& identity,
                                           std::string_view user_id);

}  // namespace vell
