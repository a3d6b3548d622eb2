// The user's profile in the rosters of spaces: sealed for a space when the user creates or
// joins it or changes the profile, and a "profile" entry appended when the photo changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/sync/avatar_ref.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/keys.hpp"
#include "engine/sync/roster_chain.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

// Checks the whole chain of a space (from entry 0) and keeps what verification keeps (the
// members, their avatar references); a chain that does not verify is an error, Tampered.
using RosterVerifier = std::function<boost::asio::awaitable<SyncResult<VerifiedRoster>>(
    std::string space_id, std::vector<RosterEntryDto> entries)>;

// What publishing needs of the running account. The token is read before each request.
struct ProfileAccount {
  SharedRepository repository;
  std::shared_ptr<const KeyCache> keys;
  std::shared_ptr<const UserKeys> user;
  TransportPtr transport;
  std::function<std::string()> token;
  RosterVerifier verify_roster;
};

// The user's own profile as the roster publishes it; the empty profile when there is none, or
// when it does not open.
MemberProfile member_profile_from_roster(const ProfileAccount& account, std::string_view space_id,
                                         const VerifiedRoster& roster);

// The profile to put into an entry the user appends to that space: the name when it is not
// blank (kept as given), the colour, and the photo (the stored reference of that space when it
// names the current photo, so its uploaded blob stays named; else the small picture alone).
// None when there is neither a name nor a photo. Takes the repository lock for its reads.
std::optional<std::string> sealed_member_profile(const ProfileAccount& account,
                                                 const SpaceKeys& keys,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& color);

// Appends a "profile" entry naming that photo (none: no photo) after the verified head, keeping
// the published name and colour; false when the roster already names it, or the user is no
// member. A "roster_conflict" is tried again twice; KeyEpochStale "no key for epoch {} of {}"
// without the keys of the roster's epoch. After the append the roster is verified again and
// the space's row counts its entries. Internal "no roster verification", with no request,
// without a verifier.
boost::asio::awaitable<SyncResult<bool>> publish_profile_entry(ProfileAccount account,
                                                               std::string space_id,
                                                               std::optional<AvatarRef> ref);

}  // namespace vell
