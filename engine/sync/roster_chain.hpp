// The replay of a space's roster chain. The server stores and hands out the chain but is not
// trusted: a chain counts only when every entry is well formed, chained to the one before by
// its hash, signed by its author, and allowed by the membership rules as they stand at that
// point of the chain. Pure: the only outside help is a lookup naming the signing keys
// acceptable for a user (an empty list: the user is unknown).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/records.hpp"

namespace vell {

// One current member of a verified roster.
struct RosterMember {
  std::string user;
  std::string role;
  std::optional<std::string> profile;  // sealed
  uint64_t profile_epoch = 0;          // the epoch of the entry that carried `profile`
  // The administrator who added the member, or the inviter of a self-add; none for the creator.
  std::optional<std::string> added_by;
  std::optional<std::string> invitation;  // self-adds only
  int64_t joined_at = 0;                  // ms
  uint64_t epoch = 0;                     // current when the member was added
  int64_t entry = 0;                      // the `n` of the entry that added the member
  friend bool operator==(const RosterMember&, const RosterMember&) = default;
};

// A role a user held from entry `n` on; none for a removal.
struct RosterRoleChange {
  int64_t n = 0;
  std::optional<std::string> role;
  friend bool operator==(const RosterRoleChange&, const RosterRoleChange&) = default;
};

using RosterHistory = std::map<std::string, std::vector<RosterRoleChange>, std::less<>>;

// A roster chain replayed and accepted.
struct VerifiedRoster {
  std::string space;
  uint64_t epoch = 0;  // after the last entry
  int64_t head = 0;    // the last entry's `n`
  std::map<std::string, RosterMember, std::less<>> members;
  std::string owner;  // the first member with role "owner", else the genesis target
  std::map<std::string, std::string, std::less<>> removed;  // user → who removed them
  RosterHistory history;
  std::map<std::string, int64_t, std::less<>> invitation_uses;
  friend bool operator==(const VerifiedRoster&, const VerifiedRoster&) = default;
};

using RosterKeyLookup = std::function<std::vector<std::string>(std::string_view user)>;

// "entry {n} ({type}): {message}".
std::string roster_entry_error(const RosterEntryDto& entry, std::string_view message);

// The structure and the signatures: numbers from 0, each `prev` the hash of the entry before,
// a genesis first and only there, each entry signed by a key its author is known by.
std::expected<void, std::string> check_roster_chain(std::string_view space_id,
                                                    std::span<const RosterEntryDto> entries,
                                                    const RosterKeyLookup& lookup);
// `check_roster_chain`, then the membership rules entry by entry.
std::expected<VerifiedRoster, std::string> validate_roster_chain(
    std::string_view space_id, std::span<const RosterEntryDto> entries,
    const RosterKeyLookup& lookup);

// Whether any candidate key of the entry's target verifies its `inviteSig` under the
// invitation's key.
bool any_key_verifies_invite_accept(std::span<const std::string> keys,
                                    const InviteRecordDto& invite, const RosterEntryDto& entry,
                                    std::string_view invite_sig);

const RosterMember* find_owner_entry(const std::map<std::string, RosterMember, std::less<>>& m);
void roster_entry_build(RosterHistory& history, std::string_view user, int64_t n,
                        std::optional<std::string> role);

// ---- queries ------------------------------------------------------------------------------

// The member's current role; none for a non-member.
std::optional<std::string> verified_roster_get(const VerifiedRoster& roster,
                                               std::string_view user);
// The role the user held at entry `n`; none before it was added or while removed.
std::optional<std::string> roster_role_at(const VerifiedRoster& roster, std::string_view user,
                                          int64_t n);
// Every role the user ever held, sorted, without repeats.
std::vector<std::string> roster_sorted_roles_of(const VerifiedRoster& roster,
                                                std::string_view user);

// ---- what changed since the members stored before -------------------------------------------

struct RosterMemberChange {
  enum class Kind { Joined, RoleChanged, Left, Rotated };
  Kind kind = Kind::Joined;
  std::string user;
  std::string role;                    // RoleChanged: the new role
  std::optional<std::string> removed_by;  // Left, when known
  uint64_t epoch = 0;                  // Rotated
  friend bool operator==(const RosterMemberChange&, const RosterMemberChange&) = default;
};
// Joined and role changes over the roster in user order, then those who left in user order,
// then a rotation when `known_epoch` is below the roster's.
std::vector<RosterMemberChange> roster_members_walk(
    const std::map<std::string, std::string, std::less<>>& stored, uint64_t known_epoch,
    const VerifiedRoster& roster);

}  // namespace vell
