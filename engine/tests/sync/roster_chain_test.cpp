// The replay of roster chains the test signs: every rule with its text, the queries on the
// result, a seeded replay of random valid chains against a small model, and any one changed
// field of a signed chain refused.
#include "engine/sync/roster_chain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/base/fmt.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/sync/keys_roster.hpp"

namespace vell {
namespace {

std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }
// The same base64 form in which a key lookup hands out public keys.
std::string pub(const UserKeys& keys) { return b64_encode(keys.signing_key.public_key()); }

constexpr std::string_view kSpace = "sp";

// Users u0 … u7 with fixed keys, and a chain the test appends signed entries to.
class Chain {
 public:
  // Each user's seed is one repeated byte, 0x40 for u0 up to 0x47 for u7, so the keys are the same
  // in every run and differ between users.
  Chain() {
    for (int i = 0; i < 8; ++i) {
      std::string id = "u" + std::to_string(i);
      users_.emplace(id, *user_keys_derive(bytes32(static_cast<uint8_t>(0x40 + i)), id));
    }
  }
  // Throws for an id outside u0 to u7, so a misspelt user stops the test instead of signing with
  // some default key.
  const UserKeys& user(const std::string& id) const { return users_.at(id); }

  // Must be the first call on a chain, since every later entry takes its number and link from the
  // one before it.
  Chain& genesis(std::string by = "u0", int64_t epoch = 0) {
    entries.push_back(build_genesis_roster_entry(user(by), kSpace, 10, epoch, std::nullopt));
    epoch_ = epoch;
    return *this;
  }
  // An entry by `by`, in the current epoch unless given.
  Chain& entry(const std::string& by, std::string type, std::string target,
               std::optional<std::string> role = std::nullopt,
               std::optional<int64_t> epoch = std::nullopt, int64_t t = 100) {
    RosterEntryFields f;
    f.type = std::move(type);
    f.target = std::move(target);
    f.role = std::move(role);
    f.t = t;
    f.epoch = epoch.value_or(epoch_);
    // A rotation without a given epoch moves to the next one: after a genesis in epoch 1 it is
    // written with 2. A given epoch is taken as it is, which lets a test write a wrong one.
    if (f.type == "rotate" && !epoch) f.epoch = epoch_ + 1;
    // Later entries follow the rotation even when it is invalid, so this counter tells what the
    // helper writes and not what the replay accepts.
    if (f.type == "rotate") epoch_ = f.epoch;
    return push(by, std::move(f));
  }
  // Signs the fields as the entry after the current head, passing on the head's number and hash.
  // The chain must not be empty. The reference to the head is used only before push_back, which
  // may move the entries.
  Chain& push(const std::string& by, RosterEntryFields f) {
    const RosterEntryDto& head = entries.back();
    entries.push_back(build_signed_roster_entry(user(by), head.n, kSpace,
                                                roster_entry_hash(head), std::move(f)));
    return *this;
  }
  // A self-add of `who` through an invitation of `inviter`, its record shaped by `shape`.
  Chain& self_add(const std::string& who, const std::string& inviter, std::string role,
                  int64_t t, std::function<void(InviteRecordFields&)> shape = nullptr,
                  bool sign_accept = true) {
    // By default the invitation is for the whole space, expires at 1000 and allows two uses. Its
    // id is the same each time, so two self-adds in one chain count as two uses of one invitation.
    InviteRecordFields fields{"inv-1", std::string(kSpace), std::nullopt, role, 1000, 2,
                              std::nullopt};
    // Only the record is shaped. The entry keeps the role passed in, which is how a test makes the
    // two disagree.
    if (shape) shape(fields);
    InvitePackage package;
    package.space = std::string(kSpace);
    package.by = inviter;
    // The invitation's keys come from a fixed secret, so a test can derive them again and sign an
    // acceptance for somebody else.
    CreatedInvite inv =
        create_invite_record(user(inviter), fields, package, *invite_keys_derive(bytes32(0x17)));
    RosterEntryFields f;
    f.type = "add";
    f.target = who;
    f.role = std::move(role);
    f.t = t;
    f.epoch = epoch_;
    // The acceptance is signed with the invitation's keys for the joining user. It stays apart
    // from the entry's own signature, which push adds with the key of the same user.
    if (sign_accept) f.invite_sig = sign_invite_accept(inv.keys, user(who));
    f.invite = std::move(inv.record);
    return push(who, std::move(f));
  }
  // The returned function points at this chain and reads `unknown` when it is called, so the chain
  // must outlive it, and users can be made unknown after their entries are signed. An empty list
  // means that no key is known.
  RosterKeyLookup lookup() const {
    return [this](std::string_view id) -> std::vector<std::string> {
      if (unknown.contains(std::string(id))) return {};
      auto it = users_.find(std::string(id));
      if (it == users_.end()) return {};
      return {pub(it->second)};
    };
  }
  std::expected<VerifiedRoster, std::string> validate() const {
    return validate_roster_chain(kSpace, entries, lookup());
  }

  // Open to the tests so they can damage a chain after it was built. A changed entry has to be
  // signed again if a rule other than the signature is to answer.
  std::vector<RosterEntryDto> entries;
  std::set<std::string> unknown;

 private:
  std::map<std::string, UserKeys> users_;
  int64_t epoch_ = 0;
};

// A genesis by u0, then u1 added as admin.
void admin_and(Chain& c) { c.genesis().entry("u0", "add", "u1", "admin"); }

// Folds success into the word "accepted", so a case that wrongly passes shows up as a plain text
// difference.
std::string error_of(const Chain& c) {
  auto r = c.validate();
  return r ? "accepted" : r.error();
}

// A chain may start in an epoch other than 0. The head is the number of the last entry, so a lone
// genesis has head 0, and its creator was added by nobody.
TEST(RosterChain, AGenesisAloneMakesItsCreatorOwner) {
  Chain c;
  c.genesis("u0", 3);
  auto r = c.validate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->owner, "u0");
  EXPECT_EQ(r->epoch, 3u);
  EXPECT_EQ(r->head, 0);
  ASSERT_EQ(r->members.size(), 1u);
  EXPECT_EQ(r->members.at("u0").role, "owner");
  EXPECT_FALSE(r->members.at("u0").added_by);
}

TEST(RosterChain, EveryRuleRefusesWithItsText) {
  struct Case {
    std::string name;
    std::function<void(Chain&)> build;
    std::string want;
  };
  // The order of the checks shows in the texts. An unknown type in a wrong epoch is refused for
  // its epoch, and only in the right epoch for its type. Where a case changes a signed field and
  // wants a later rule to speak, it signs the entry again.
  const std::vector<Case> cases = {
      {"empty", [](Chain&) {}, "empty roster"},
      {"another space",
       [](Chain& c) {
         c.genesis();
         c.entries[0].space = "other";
       },
       "entry 0 of another space"},
      {"numbers 0, 2",
       [](Chain& c) {
         // The text names the number the entry carries, 2, and the one expected in its place, 1.
         c.genesis().entry("u0", "add", "u1", "reader");
         c.entries[1].n = 2;
         c.entries[1] = sign_roster_entry(c.user("u0"), c.entries[1]);
       },
       "entry 2 out of order (expected 1)"},
      {"link without the signature",
       [](Chain& c) {
         // The link covers the previous entry's signature too: the hash of the same genesis with
         // its signature cleared is refused as a link.
         c.genesis().entry("u0", "add", "u1", "reader");
         RosterEntryDto unsigned_genesis = c.entries[0];
         unsigned_genesis.sig.clear();
         c.entries[1].prev = roster_entry_hash(unsigned_genesis);
         c.entries[1] = sign_roster_entry(c.user("u0"), c.entries[1]);
       },
       "entry 1 does not chain"},
      {"genesis by another",
       [](Chain& c) {
         // The entry is validly signed by u0, but a genesis has to name its own author as the
         // target.
         c.genesis();
         c.entries[0].target = "u1";
         c.entries[0] = sign_roster_entry(c.user("u0"), c.entries[0]);
       },
       "bad genesis"},
      {"genesis as admin",
       [](Chain& c) {
         c.genesis();
         c.entries[0].role = "admin";
         c.entries[0] = sign_roster_entry(c.user("u0"), c.entries[0]);
       },
       "entry 0 (genesis): genesis must make the creator owner"},
      {"second genesis",
       [](Chain& c) {
         // The second genesis is pushed with a correct number, link and signature, so only its
         // type is wrong.
         c.genesis();
         c.push("u0", {"genesis", "u0", "owner", 1, 0, {}, {}, {}});
       },
       "second genesis at 1"},
      {"unknown author",
       [](Chain& c) {
         // The genesis is by u0 as well, so the replay already stops at entry 0.
         c.genesis().entry("u0", "add", "u1", "reader");
         c.unknown.insert("u0");
       },
       "unknown author u0 at 0"},
      {"signed by another",
       [](Chain& c) {
         // The author is changed after signing. u1 is a known user, but u0's signature does not
         // verify under u1's key.
         c.genesis().entry("u0", "add", "u1", "reader");
         c.entries[1].by = "u1";
       },
       "bad signature at 1"},
      {"rotation skips an epoch",
       [](Chain& c) { c.genesis("u0", 1).entry("u0", "rotate", "u0", std::nullopt, 3); },
       "entry 1 (rotate): rotation must go to epoch 2"},
      {"add in an old epoch",
       [](Chain& c) {
         // The genesis is in epoch 1 and the rotation goes to 2, so an add still written for epoch
         // 1 comes too late.
         c.genesis("u0", 1).entry("u0", "rotate", "u0").entry("u0", "add", "u1", "reader", 1);
       },
       "entry 2 (add): entry is not in the current epoch 2"},
      {"unknown type in a wrong epoch",
       [](Chain& c) { c.genesis().entry("u0", "dance", "u0", std::nullopt, 5); },
       "entry 1 (dance): entry is not in the current epoch 0"},
      {"unknown type", [](Chain& c) { c.genesis().entry("u0", "dance", "u0"); },
       "entry 1 (dance): unknown entry type dance"},
      {"already a member", [](Chain& c) { c.genesis().entry("u0", "add", "u0", "admin"); },
       "entry 1 (add): u0 is already a member"},
      {"add without role", [](Chain& c) { c.genesis().entry("u0", "add", "u1"); },
       "entry 1 (add): add without role"},
      {"add as owner", [](Chain& c) { c.genesis().entry("u0", "add", "u1", "owner"); },
       "entry 1 (add): cannot add with role owner"},
      {"add as guest", [](Chain& c) { c.genesis().entry("u0", "add", "u1", "guest"); },
       "entry 1 (add): cannot add with role guest"},
      {"an editor adds",
       [](Chain& c) {
         // An editor cannot add anyone, not even with the lowest role used in these tests.
         c.genesis().entry("u0", "add", "u1", "editor").entry("u1", "add", "u2", "reader");
       },
       "entry 2 (add): u1 cannot add members with role reader"},
      {"self add without invitation", [](Chain& c) { c.genesis().entry("u1", "add", "u1", "reader"); },
       "entry 1 (add): self add without invitation"},
      {"invitation without inviteSig",
       [](Chain& c) { c.genesis().self_add("u1", "u0", "editor", 100, nullptr, false); },
       "entry 1 (add): invitation without inviteSig"},
      {"page invitation",
       [](Chain& c) {
         c.genesis().self_add("u1", "u0", "editor", 100,
                              [](InviteRecordFields& f) { f.doc = "page"; });
       },
       "entry 1 (add): invitation of another space or of a page"},
      {"request only",
       [](Chain& c) {
         c.genesis().self_add("u1", "u0", "editor", 100,
                              [](InviteRecordFields& f) { f.mode = "request"; });
       },
       "entry 1 (add): invitation only to request to join"},
      {"another role",
       [](Chain& c) {
         // The entry asks for editor while the signed invitation grants admin. The two must be
         // equal, so even asking for less than was granted is refused.
         c.genesis().self_add("u1", "u0", "editor", 100,
                              [](InviteRecordFields& f) { f.role = "admin"; });
       },
       "entry 1 (add): role differs from the invitation"},
      {"inviter not a member", [](Chain& c) { c.genesis().self_add("u1", "u5", "editor", 100); },
       "entry 1 (add): inviter u5 is not a member"},
      {"inviter since demoted",
       [](Chain& c) {
         // The inviter's rights are judged where the invitation is used. u1 could have granted
         // reader as an admin in entry 1, but is an editor when u2 joins in entry 3.
         c.genesis()
             .entry("u0", "add", "u1", "admin")
             .entry("u0", "role", "u1", "editor")
             .self_add("u2", "u1", "reader", 100);
       },
       "entry 3 (add): inviter cannot grant reader"},
      {"bad inviteSig",
       [](Chain& c) {
         admin_and(c);
         c.entry("u0", "add", "u3", "reader").self_add("u2", "u1", "editor", 100);
         // The right invitation keys sign here, but for u4 instead of u2, so an acceptance cannot
         // be carried over to another user.
         c.entries.back().invite_sig = sign_invite_accept(*invite_keys_derive(bytes32(0x17)),
                                                          c.user("u4"));
         c.entries.back() = sign_roster_entry(c.user("u2"), c.entries.back());
       },
       "entry 3 (add): bad inviteSig"},
      {"unknown inviter",
       [](Chain& c) {
         admin_and(c);
         c.self_add("u2", "u1", "editor", 100);
         // u1's key is not known any longer; its own entries are u0's.
         c.unknown.insert("u1");
       },
       "entry 2 (add): unknown inviter u1"},
      {"bad invitation signature",
       [](Chain& c) {
         admin_and(c);
         c.self_add("u2", "u1", "editor", 100);
         // The joining user can sign the changed entry again, but not the inviter's record inside
         // it, so raising the number of uses breaks the inviter's signature.
         c.entries.back().invite->max_uses = 50;
         c.entries.back() = sign_roster_entry(c.user("u2"), c.entries.back());
       },
       "entry 2 (add): bad invitation signature"},
      {"used too often",
       [](Chain& c) {
         // Both records carry the same id and a limit of one use, so u1 takes the only one and u2
         // is refused.
         c.genesis()
             .self_add("u1", "u0", "editor", 100, [](InviteRecordFields& f) { f.max_uses = 1; })
             .self_add("u2", "u0", "editor", 100, [](InviteRecordFields& f) { f.max_uses = 1; });
       },
       "entry 2 (add): invitation used more than 1 times"},
      {"expired",
       [](Chain& c) { c.genesis().self_add("u1", "u0", "editor", 1000 + 600001); },
       "entry 1 (add): invitation expired"},
      {"role by an editor",
       [](Chain& c) {
         // The right to change a role depends on the author's present role, so an editor cannot
         // raise itself.
         c.genesis().entry("u0", "add", "u1", "editor").entry("u1", "role", "u1", "admin");
       },
       "entry 2 (role): u1 cannot change the role of u1 to admin"},
      {"role of the owner",
       [](Chain& c) { admin_and(c); c.entry("u1", "role", "u0", "reader"); },
       "entry 2 (role): u1 cannot change the role of u0 to reader"},
      {"role to owner", [](Chain& c) { admin_and(c); c.entry("u0", "role", "u1", "owner"); },
       "entry 2 (role): u0 cannot change the role of u1 to owner"},
      {"role without role", [](Chain& c) { admin_and(c); c.entry("u0", "role", "u1"); },
       "entry 2 (role): role change without role"},
      {"role for a stranger", [](Chain& c) { c.genesis().entry("u0", "role", "u4", "reader"); },
       "entry 1 (role): role change by or for a non member"},
      {"owner leaves", [](Chain& c) { c.genesis().entry("u0", "remove", "u0"); },
       "entry 1 (remove): u0 cannot remove u0"},
      {"admin removes the owner", [](Chain& c) { admin_and(c); c.entry("u1", "remove", "u0"); },
       "entry 2 (remove): u1 cannot remove u0"},
      {"remove a stranger", [](Chain& c) { c.genesis().entry("u0", "remove", "u3"); },
       "entry 1 (remove): remove by or for a non member"},
      {"removed member adds",
       [](Chain& c) {
         // The key of u1 is still known and the signature is good; what u1 lost with entry 2 is
         // membership, and with it the right to add.
         admin_and(c);
         c.entry("u0", "remove", "u1").entry("u1", "add", "u2", "editor");
       },
       "entry 3 (add): u1 cannot add members with role editor"},
      {"editor rotates",
       [](Chain& c) { c.genesis().entry("u0", "add", "u1", "editor").entry("u1", "rotate", "u1"); },
       "entry 2 (rotate): u1 cannot rotate"},
      {"profile of another", [](Chain& c) { admin_and(c); c.entry("u0", "profile", "u1"); },
       "entry 2 (profile): profile of another member"},
  };
  for (const Case& k : cases) {
    Chain c;
    k.build(c);
    EXPECT_EQ(error_of(c), k.want) << k.name;
  }
}

TEST(RosterChain, WhatValidChainsKeep) {
  Chain c;
  // One chain of legal edge cases, with the entry numbers at the right used by the queries below.
  // Entry 3 joins at 1000 plus 600000, the last millisecond of the grace; one more is refused in
  // the table above. In entry 4 an editor removes itself, which the owner may not do.
  c.genesis()
      .entry("u0", "add", "u1", "admin")                   // 1
      .entry("u1", "add", "u2", "admin")                   // 2: an admin adds an admin
      .self_add("u3", "u1", "editor", 1000 + 600000)       // 3: exactly at the grace's end
      .entry("u3", "remove", "u3")                         // 4: leaves
      .entry("u0", "rotate", "u0")                         // 5
      .entry("u0", "add", "u3", "reader")                  // 6: back again
      .entry("u2", "role", "u2", "editor")                 // 7: an admin demotes itself
      .entry("u2", "profile", "u2");                       // 8
  c.entries.back().profile = "sealed";
  // Setting the profile changes a signed field, so the last entry needs a new signature. No entry
  // follows it, so no link has to be made again.
  c.entries.back() = sign_roster_entry(c.user("u2"), c.entries.back());
  auto r = c.validate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->epoch, 1u);
  EXPECT_EQ(r->head, 8);
  EXPECT_EQ(r->owner, "u0");
  EXPECT_EQ(r->members.at("u3").role, "reader");
  // Coming back replaces the old membership: u3 now counts as added by u0 in entry 6 and epoch 1,
  // and is no longer listed among the removed.
  EXPECT_EQ(r->members.at("u3").added_by, std::optional<std::string>("u0"));
  EXPECT_EQ(r->members.at("u3").entry, 6);
  EXPECT_EQ(r->members.at("u3").epoch, 1u);
  EXPECT_EQ(r->members.at("u2").profile, std::optional<std::string>("sealed"));
  EXPECT_EQ(r->members.at("u2").profile_epoch, 1u);
  EXPECT_FALSE(r->removed.contains("u3"));
  // Only the join in entry 3 used the invitation. Leaving does not give the use back, and the
  // direct add in entry 6 does not count as one.
  EXPECT_EQ(r->invitation_uses.at("inv-1"), 1);
  // The role is the one in force after the given entry. u3 joins in 3, is gone from 4 and returns
  // in 6, so 2 and 5 give nothing, 3 gives editor and 6 gives reader.
  EXPECT_EQ(roster_role_at(*r, "u3", 3), std::optional<std::string>("editor"));
  EXPECT_EQ(roster_role_at(*r, "u3", 5), std::nullopt);
  EXPECT_EQ(roster_role_at(*r, "u3", 2), std::nullopt);
  EXPECT_EQ(roster_role_at(*r, "u3", 6), std::optional<std::string>("reader"));
  // Lists the roles held at any time in the chain, including the one from before u3 left.
  EXPECT_EQ(roster_sorted_roles_of(*r, "u3"), (std::vector<std::string>{"editor", "reader"}));
  EXPECT_TRUE(roster_sorted_roles_of(*r, "u7").empty());
  EXPECT_EQ(verified_roster_get(*r, "u2"), std::optional<std::string>("editor"));
  EXPECT_EQ(verified_roster_get(*r, "u7"), std::nullopt);

  // A second key for the author, the right one last, still verifies.
  Chain two = c;
  RosterKeyLookup base = c.lookup();
  // Puts a key that fits no signature here in front of the right one, so the replay has to go on
  // to the next key after a mismatch. The base lookup points at `c`, which is still alive.
  auto with_stale_first = [&](std::string_view id) {
    std::vector<std::string> keys = {pub(c.user("u7"))};
    for (std::string& k : base(id)) keys.push_back(k);
    return keys;
  };
  EXPECT_TRUE(validate_roster_chain(kSpace, two.entries, with_stale_first));
}

TEST(RosterChain, TheMemberWalkListsJoinsAndRolesThenLeavesThenTheRotation) {
  Chain c;
  c.genesis()
      .entry("u0", "add", "u1", "admin")
      .entry("u0", "add", "u3", "reader")
      .entry("u0", "rotate", "u0");
  auto r = c.validate();
  ASSERT_TRUE(r) << r.error();
  using K = RosterMemberChange::Kind;
  // Set against the chain, u0 is unchanged and yields nothing, u1 goes from editor to admin, u3 is
  // new, and u2 is stored but in the chain no longer a member.
  std::map<std::string, std::string, std::less<>> stored = {
      {"u0", "owner"}, {"u1", "editor"}, {"u2", "reader"}};
  std::vector<RosterMemberChange> want = {{K::RoleChanged, "u1", "admin", std::nullopt, 0},
                                          {K::Joined, "u3", {}, std::nullopt, 0},
                                          {K::Left, "u2", {}, std::nullopt, 0},
                                          {K::Rotated, {}, {}, std::nullopt, 1}};
  EXPECT_EQ(roster_members_walk(stored, 0, *r), want);
  // With the stored epoch already at 1 there is no rotation to report, while the member changes
  // stay the same.
  want.pop_back();
  EXPECT_EQ(roster_members_walk(stored, 1, *r), want);
}

// Random valid chains replayed into a small model of members and epoch.
TEST(RosterChain, RandomValidChainsMatchTheModel) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing round
  // comes up again in the next run.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 60; ++round) {
    Chain c;
    c.genesis();
    std::map<std::string, std::string> model = {{"u0", "owner"}};
    uint64_t epoch = 0;
    const char* roles[] = {"admin", "editor", "commenter", "reader"};
    for (int step = 0; step < 25; ++step) {
      std::vector<std::string> admins;
      for (auto& [u, role] : model)
        if (role == "owner" || role == "admin") admins.push_back(u);
      // The list is never empty: u0 stays owner throughout, because the steps below leave the
      // owner's role and membership alone.
      const std::string by = admins[rng() % admins.size()];
      const std::string target = "u" + std::to_string(rng() % 8);
      const std::string role = roles[rng() % 4];
      // A step that would break a rule is skipped, so a chain may hold fewer than 25 entries after
      // its genesis. The author may also be the target, which covers admins who demote or remove
      // themselves.
      switch (rng() % 4) {
        case 0:
          if (model.contains(target)) break;
          c.entry(by, "add", target, role);
          model[target] = role;
          break;
        case 1:
          // Membership is tested first; otherwise reading the model with [] would insert the
          // stranger with an empty role.
          if (!model.contains(target) || model[target] == "owner") break;
          c.entry(by, "role", target, role);
          model[target] = role;
          break;
        case 2:
          if (!model.contains(target) || model[target] == "owner") break;
          c.entry(by, "remove", target);
          model.erase(target);
          break;
        default:
          // The chain helper counts its epoch by itself, and the model counts along separately, so
          // the two can be compared at the end.
          c.entry(by, "rotate", by);
          ++epoch;
      }
    }
    auto r = c.validate();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error();
    std::map<std::string, std::string> got;
    for (auto& [u, m] : r->members) got[u] = m.role;
    EXPECT_EQ(got, model) << "round " << round;
    EXPECT_EQ(r->epoch, epoch);
    // Numbers start at 0 with the genesis, so the head is one less than the number of entries.
    EXPECT_EQ(r->head, static_cast<int64_t>(c.entries.size()) - 1);
  }
}

TEST(RosterChain, AnyOneChangedFieldIsRefused) {
  Chain c;
  // The four entries cover a genesis, a plain add, an add with an invitation and a role change, so
  // each field is altered both in entries that use it and in entries that do not.
  c.genesis().entry("u0", "add", "u1", "admin").self_add("u2", "u1", "editor", 100);
  c.entry("u0", "role", "u2", "reader");
  // The untouched chain has to pass, or the refusals below would prove nothing.
  ASSERT_TRUE(c.validate());
  using Mutate = std::function<void(RosterEntryDto&)>;
  // Each change is sure to differ from the old value; the ones that set a fixed value first look
  // at what is there. Nothing is signed again afterwards.
  const std::vector<std::pair<std::string, Mutate>> fields = {
      {"space", [](RosterEntryDto& e) { e.space += "x"; }},
      {"n", [](RosterEntryDto& e) { ++e.n; }},
      {"prev", [](RosterEntryDto& e) { e.prev[0] = e.prev[0] == 'a' ? 'b' : 'a'; }},
      {"type", [](RosterEntryDto& e) { e.type = e.type == "add" ? "role" : "add"; }},
      {"target", [](RosterEntryDto& e) { e.target += "x"; }},
      {"role", [](RosterEntryDto& e) { e.role = e.role == "admin" ? "reader" : "admin"; }},
      {"by", [](RosterEntryDto& e) { e.by = e.by == "u0" ? "u1" : "u0"; }},
      {"t", [](RosterEntryDto& e) { ++e.t; }},
      {"epoch", [](RosterEntryDto& e) { ++e.epoch; }},
      {"profile", [](RosterEntryDto& e) { e.profile = "p"; }},
      {"sig", [](RosterEntryDto& e) { e.sig[3] = e.sig[3] == 'A' ? 'B' : 'A'; }},
      {"invite", [](RosterEntryDto& e) {
         // An entry that has an invitation gets a later expiry, and one without gets an empty
         // record, so adding the field is tested as well as changing it.
         if (e.invite) e.invite->expires += 1;
         else e.invite = InviteRecordDto{};
       }},
  };
  for (size_t i = 0; i < c.entries.size(); ++i) {
    for (const auto& [name, mutate] : fields) {
      // A fresh copy for each field keeps the changes apart, so every refusal comes from one
      // change only. Which rule refuses is left open, since several may apply.
      Chain changed = c;
      mutate(changed.entries[i]);
      EXPECT_FALSE(changed.validate()) << "entry " << i << " field " << name;
    }
  }
}

}  // namespace
}  // namespace vell
