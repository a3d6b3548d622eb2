// Username claims: a user's signed statement that a public username is theirs. The server
// keeps the claim and hands it to others, who check it against the user's pinned key before
// showing the name, so a server cannot put a name on someone.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/crypto/account.hpp"
#include "engine/proto/records.hpp"

namespace vell {

// The name is normalised first (`normalize_username`); validation is the caller's, before it
// asks the server.
UsernameClaimDto sign_username_claim(const UserKeys& keys, std::string_view name, int64_t t);

// False unless the claim is for the expected user, its name is already normal and claimable,
// and its signature verifies under that user's signing key (standard base64).
bool verify_username_claim(const UsernameClaimDto& claim, std::string_view expected_user,
                           std::string_view sign_pub);

}  // namespace vell
