/*
 * Replays a space's membership log and answers questions about the result. `validate_roster_chain`
 * first has `check_roster_chain` prove numbering, hash links and signatures over the whole list,
 * then seeds the state from the genesis entry and hands each later entry to `apply_entry`, which
 * judges it by the state its predecessors left. The finished `VerifiedRoster` is only read by the
 * query functions, and `roster_members_walk` compares it with a stored member list. Failures
 * travel as text, and the first one ends the replay without a roster.
 */
#include "engine/sync/roster_chain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/proto/canonical.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/sync/keys_roster.hpp"

namespace vell {

namespace {

// Owner is missing here, so that role comes from the genesis entry alone: neither an add nor a
// role change can hand it out.
bool assignable(std::string_view role) {
  return role == "admin" || role == "editor" || role == "commenter" || role == "reader";
}

// A self-add by invitation; the message of the first rule it breaks.
std::optional<std::string> self_add_error(const RosterEntryDto& e, std::string_view space_id,
                                          const VerifiedRoster& state,
                                          const RosterKeyLookup& lookup) {
  if (!e.invite) return "self add without invitation";
  if (!e.invite_sig) return "invitation without inviteSig";
  const InviteRecordDto& inv = *e.invite;
  if (inv.space != space_id || inv.doc) return "invitation of another space or of a page";
  if (inv.mode) return "invitation only to request to join";
  // The dereference relies on `apply_entry` having refused an add without a role before calling
  // here.
  if (*e.role != inv.role) return "role differs from the invitation";
  // The inviter is judged by the membership at this point of the chain, so an invitation stops
  // working once its inviter has been removed or has dropped below admin.
  auto inviter = state.members.find(inv.by);
  if (inviter == state.members.end()) return fmt::format("inviter {} is not a member", inv.by);
  if (!role_at_least(inviter->second.role, "admin"))
    return fmt::format("inviter cannot grant {}", *e.role);
  const std::vector<std::string> inviter_keys = lookup(inv.by);
  if (inviter_keys.empty()) return fmt::format("unknown inviter {}", inv.by);
  if (std::ranges::none_of(inviter_keys,
                           [&](const std::string& k) { return verify_invite_record(inv, k); }))
    return "bad invitation signature";
  // A self-add needs two proofs: the inviter's signature on the invitation, checked above, and the
  // target's own signature accepting it.
  const std::vector<std::string> target_keys = lookup(e.target);
  if (target_keys.empty()) return fmt::format("unknown member {}", e.target);
  if (!any_key_verifies_invite_accept(target_keys, inv, e, *e.invite_sig)) return "bad inviteSig";
  auto used = state.invitation_uses.find(inv.invite_id);
  // This use is counted in. With `max_uses` 1 the first join gives 1 and passes, the second gives
  // 2 and is refused.
  const int64_t uses = (used == state.invitation_uses.end() ? 0 : used->second) + 1;
  if (uses > inv.max_uses) return fmt::format("invitation used more than {} times", inv.max_uses);
  // Ten minutes of grace for clocks that differ.
  if (e.t > inv.expires + 600000) return "invitation expired";
  return std::nullopt;
}

// The message of the first rule entry `e` breaks, applying it to `state` when it passes.
std::optional<std::string> apply_entry(const RosterEntryDto& e, std::string_view space_id,
                                       VerifiedRoster& state, const RosterKeyLookup& lookup) {
  const int64_t current = static_cast<int64_t>(state.epoch);
  // A rotation names the next epoch, every other type the current one. At epoch 3 a role change
  // must carry 3 and a rotation 4.
  if (e.type != "rotate" && e.epoch != current)
    return fmt::format("entry is not in the current epoch {}", current);
  if (e.type == "rotate" && e.epoch != current + 1)
    return fmt::format("rotation must go to epoch {}", current + 1);
  // Both are looked up before anything changes, so the rules below see author and target as the
  // previous entry left them.
  auto author = state.members.find(e.by);
  auto target = state.members.find(e.target);
  const bool author_in = author != state.members.end();
  const bool target_in = target != state.members.end();
  if (e.type == "add") {
    if (target_in) return fmt::format("{} is already a member", e.target);
    if (!e.role) return "add without role";
    if (!assignable(*e.role)) return fmt::format("cannot add with role {}", *e.role);
    RosterMember m;
    // Adding someone else takes an admin; adding oneself takes an invitation.
    if (e.target != e.by) {
      if (!author_in || !role_at_least(author->second.role, "admin"))
        return fmt::format("{} cannot add members with role {}", e.by, *e.role);
      m.added_by = e.by;
    } else {
      if (auto why = self_add_error(e, space_id, state, lookup)) return why;
      // Raised only after the entry has passed, and not lowered on removal: a member who leaves
      // and rejoins by the same invitation spends a second use.
      ++state.invitation_uses[e.invite->invite_id];
      m.added_by = e.invite->by;
      m.invitation = e.invite->invite_id;
    }
    m.user = e.target;
    m.role = *e.role;
    m.profile = e.profile;
    m.profile_epoch = static_cast<uint64_t>(e.epoch);
    m.joined_at = e.t;
    m.epoch = state.epoch;
    m.entry = e.n;
    state.members.insert_or_assign(e.target, std::move(m));
    // Keeps `removed` and `members` disjoint when a former member returns.
    state.removed.erase(e.target);
    roster_entry_build(state.history, e.target, e.n, *e.role);
    return std::nullopt;
  }
  if (e.type == "role") {
    if (!e.role) return "role change without role";
    if (!author_in || !target_in) return "role change by or for a non member";
    if (!admin_may_act_on(author->second.role, target->second.role) || !assignable(*e.role))
      return fmt::format("{} cannot change the role of {} to {}", e.by, e.target, *e.role);
    // Only the role changes; `added_by`, `joined_at`, `epoch` and `entry` go on describing how the
    // member came in.
    target->second.role = *e.role;
    roster_entry_build(state.history, e.target, e.n, *e.role);
    return std::nullopt;
  }
  if (e.type == "remove") {
    if (!author_in || !target_in) return "remove by or for a non member";
    const bool self = e.by == e.target;
    // `self` is passed along because leaving and removing another are different acts. The second
    // test keeps an owner from being removed by anyone else, whatever the author's role.
    if (!roster_entry_allowed("remove", author->second.role, self) ||
        (!self && target->second.role == "owner"))
      return fmt::format("{} cannot remove {}", e.by, e.target);
    // The erase invalidates `target`, and `author` too when members remove themselves, so the
    // following lines use the ids from the entry.
    state.members.erase(target);
    state.removed.insert_or_assign(e.target, e.by);
    // A change without a role closes the user's last one, so `roster_role_at` gives none from this
    // entry on.
    roster_entry_build(state.history, e.target, e.n, std::nullopt);
    return std::nullopt;
  }
  if (e.type == "rotate") {
    if (!author_in || !role_at_least(author->second.role, "admin"))
      return fmt::format("{} cannot rotate", e.by);
    state.epoch = static_cast<uint64_t>(e.epoch);
    return std::nullopt;
  }
  if (e.type == "profile") {
    if (!author_in || e.target != e.by) return "profile of another member";
    author->second.profile = e.profile;
    // Kept apart from the member's `epoch`: the profile can be replaced after a rotation, and
    // opening it takes the keys of the epoch it was sealed in.
    author->second.profile_epoch = static_cast<uint64_t>(e.epoch);
    return std::nullopt;
  }
  return fmt::format("unknown entry type {}", e.type);
}

}  // namespace

std::string roster_entry_error(const RosterEntryDto& entry, std::string_view message) {
  return fmt::format("entry {} ({}): {}", entry.n, entry.type, message);
}

std::expected<void, std::string> check_roster_chain(std::string_view space_id,
                                                    std::span<const RosterEntryDto> entries,
                                                    const RosterKeyLookup& lookup) {
  // Refusing an empty list here is what lets `validate_roster_chain` call `front()` and `back()`.
  if (entries.empty()) return std::unexpected("empty roster");
  // `link` is the hash the next entry must name in `prev`. Entry 0 has nothing before it and must
  // name the fixed genesis value.
  std::string link(kGenesisPrev);
  for (size_t i = 0; i < entries.size(); ++i) {
    const RosterEntryDto& e = entries[i];
    if (e.space != space_id) return std::unexpected(fmt::format("entry {} of another space", e.n));
    // Numbers equal positions, so entry `n` can later be found at index `n`; the pin check in
    // team.cpp depends on this.
    if (e.n != static_cast<int64_t>(i))
      return std::unexpected(fmt::format("entry {} out of order (expected {})", e.n, i));
    if (e.prev != link) return std::unexpected(fmt::format("entry {} does not chain", e.n));
    if (i == 0 && (e.type != "genesis" || e.by != e.target)) return std::unexpected("bad genesis");
    if (i > 0 && e.type == "genesis")
      return std::unexpected(fmt::format("second genesis at {}", e.n));
    const std::vector<std::string> keys = lookup(e.by);
    if (keys.empty()) return std::unexpected(fmt::format("unknown author {} at {}", e.by, e.n));
    if (!verify_roster_entry_by_any(e, keys))
      return std::unexpected(fmt::format("bad signature at {}", e.n));
    link = roster_entry_hash(e);
  }
  return {};
}

std::expected<VerifiedRoster, std::string> validate_roster_chain(
    std::string_view space_id, std::span<const RosterEntryDto> entries,
    const RosterKeyLookup& lookup) {
  if (auto checked = check_roster_chain(space_id, entries, lookup); !checked)
    return std::unexpected(std::move(checked.error()));
  const RosterEntryDto& genesis = entries.front();
  // An absent role fails as well, since an empty optional equals no string.
  if (genesis.role != "owner")
    return std::unexpected(roster_entry_error(genesis, "genesis must make the creator owner"));
  VerifiedRoster state;
  state.space = std::string(space_id);
  state.epoch = static_cast<uint64_t>(genesis.epoch);
  RosterMember creator;
  creator.user = genesis.target;
  creator.role = "owner";
  creator.profile = genesis.profile;
  creator.profile_epoch = static_cast<uint64_t>(genesis.epoch);
  creator.joined_at = genesis.t;
  creator.epoch = state.epoch;
  state.members.emplace(genesis.target, std::move(creator));
  // The number can be a literal 0 because the chain check has tied each `n` to its position.
  roster_entry_build(state.history, genesis.target, 0, "owner");
  // For a chain of the genesis alone the span is empty and the roster has one member.
  for (const RosterEntryDto& e : entries.subspan(1)) {
    if (auto why = apply_entry(e, space_id, state, lookup))
      return std::unexpected(roster_entry_error(e, *why));
  }
  // When no member holds the role, the genesis target is named, so `owner` by itself does not
  // prove membership.
  const RosterMember* owner = find_owner_entry(state.members);
  state.owner = owner ? owner->user : genesis.target;
  state.head = entries.back().n;
  return state;
}

bool any_key_verifies_invite_accept(std::span<const std::string> keys,
                                    const InviteRecordDto& invite, const RosterEntryDto& entry,
                                    std::string_view invite_sig) {
  return std::ranges::any_of(keys, [&](const std::string& k) {
    return verify_invite_accept(invite, entry.target, k, invite_sig);
  });
}

// The pointer leads into `m` and is valid only while that map keeps the member; null when no one
// is owner.
const RosterMember* find_owner_entry(const std::map<std::string, RosterMember, std::less<>>& m) {
  for (const auto& [user, member] : m)
    if (member.role == "owner") return &member;
  return nullptr;
}

void roster_entry_build(RosterHistory& history, std::string_view user, int64_t n,
                        std::optional<std::string> role) {
  auto it = history.find(user);
  if (it == history.end()) it = history.emplace(std::string(user), std::vector<RosterRoleChange>{}).first;
  // Appended in replay order, so the numbers rise within each user's list. `roster_role_at` needs
  // this to stop early.
  it->second.push_back(RosterRoleChange{n, std::move(role)});
}

std::optional<std::string> verified_roster_get(const VerifiedRoster& roster,
                                               std::string_view user) {
  auto it = roster.members.find(user);
  if (it == roster.members.end()) return std::nullopt;
  return it->second.role;
}

std::optional<std::string> roster_role_at(const VerifiedRoster& roster, std::string_view user,
                                          int64_t n) {
  auto it = roster.history.find(user);
  if (it == roster.history.end()) return std::nullopt;
  // With changes at 2 (reader), 5 (none) and 9 (editor), n = 4 gives reader, n = 6 gives none, and
  // n = 1 finds no change and gives none too.
  const RosterRoleChange* last = nullptr;
  for (const RosterRoleChange& c : it->second) {
    if (c.n > n) break;
    last = &c;
  }
  return last ? last->role : std::nullopt;
}

std::vector<std::string> roster_sorted_roles_of(const VerifiedRoster& roster,
                                                std::string_view user) {
  std::vector<std::string> out;
  auto it = roster.history.find(user);
  if (it == roster.history.end()) return out;
  for (const RosterRoleChange& c : it->second)
    if (c.role) out.push_back(*c.role);
  // `std::unique` drops only neighbouring repeats, so the sort has to come first.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<RosterMemberChange> roster_members_walk(
    const std::map<std::string, std::string, std::less<>>& stored, uint64_t known_epoch,
    const VerifiedRoster& roster) {
  using Kind = RosterMemberChange::Kind;
  std::vector<RosterMemberChange> out;
  for (const auto& [user, member] : roster.members) {
    auto before = stored.find(user);
    if (before == stored.end()) {
      out.push_back({Kind::Joined, user, {}, std::nullopt, 0});
    } else if (before->second != member.role) {
      out.push_back({Kind::RoleChanged, user, member.role, std::nullopt, 0});
    }
  }
  for (const auto& [user, role] : stored) {
    if (roster.members.contains(user)) continue;
    // For a member who left by choice this is their own id, as the replay records the entry's
    // author.
    auto by = roster.removed.find(user);
    out.push_back({Kind::Left, user, {},
                   by == roster.removed.end() ? std::nullopt : std::optional(by->second), 0});
  }
  // Several rotations become one change: from a known epoch 2 to 5 there is a single item carrying
  // 5.
  if (known_epoch < roster.epoch) out.push_back({Kind::Rotated, {}, {}, std::nullopt, roster.epoch});
  return out;
}

}  // namespace vell
