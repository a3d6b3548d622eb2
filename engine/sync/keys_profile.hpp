// A member's display profile (name, colour, photo reference) sealed into the roster entries of
// a space: only members open it, and it is bound to its space, its member and the epoch whose
// meta key sealed it, so a profile copied to another member or epoch does not open.
#pragma once

#include <string>
#include <string_view>

#include "engine/crypto/team.hpp"
#include "engine/proto/records.hpp"

namespace vell {

// The profile's compact JSON under the meta key of the keys' epoch.
std::string seal_member_profile(const SpaceKeys& keys, std::string_view user_id,
                                const MemberProfile& profile);
// The errors of the sealed text ("bad encoding", "sealed data too short", "authentication
// failed"), or Auth with the JSON reader's message when the plaintext is not a profile.
CryptoResult<MemberProfile> open_member_profile(const SpaceKeys& keys, std::string_view user_id,
                                                std::string_view sealed_text);

}  // namespace vell
