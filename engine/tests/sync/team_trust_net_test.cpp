// Team trust against the in-test sync server lying about rosters and keys: a forged entry, a
// chain cut or re-signed before the head this device verified, a swapped key after pinning, a
// role the roster and the me record disagree on. A refusal stores nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/proto/canonical.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/team.hpp"
#include "engine/store/keyring.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/keys_pin.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/keys_username.hpp"
#include "engine/sync/team_grants.hpp"
#include "engine/sync/team_ops.hpp"
#include "engine/sync/team_rotation.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/trash.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

// Three accounts share one space that A created, with B as editor and C as admin. The server keeps
// whatever chain or keys a test hands it, so a test first runs an engine against honest data, then
// replaces the data and looks at what the engine refuses and what it still has stored. Engines do
// nothing by themselves here: each step goes through h_.run.
class NetTeamTrust : public ::testing::Test {
 protected:
  NetTeamTrust() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}

  void SetUp() override {
    // Creating the space made entry 0, so the head is entry 4 once both members are in. The first
    // entry a test appends is therefore number 5, and an entry's number is also its index in the
    // chain.
    h_.add_member(a_.device, space_, b_.device, "editor");  // entries 1, 2
    h_.add_member(a_.device, space_, c_.device, "admin");   // entries 3, 4
  }

  // The engine of the account's first device, holding every key of the space.
  std::shared_ptr<SyncHandle> engine(const HarnessAccount& a, std::string folder_name = "data") {
    // The folder is named after folder_name and the user id. A second engine of the same account
    // under another name thus starts with an empty store: no pins, no cached roster, no document
    // keys.
    auto h = h_.open_engine(a, dir_.path() / (folder_name + "-" + a.device.user_id()));
    // The space keys are handed over directly, so a test doesn't depend on the engine obtaining
    // them first.
    for (const auto& [epoch, keys] : space_.keys) h->ctx->keys->store_space_key(keys);
    return h;
  }
  SyncResult<void> pass(SyncHandle& h) { return h_.run(sync_pass(h)); }

  // The server's chain with one more entry signed by `by`.
  std::vector<RosterEntryDto> with_entry(const HarnessDevice& by, RosterEntryFields f) {
    // The new entry takes the number after the head's and carries the head's hash, so it links up
    // correctly whoever signs it. Whether `by` was entitled to it is left to the engine under
    // test, which is how forged entries are made.
    std::vector<RosterEntryDto> chain = server_.roster_entries(space_.id);
    const RosterEntryDto& head = chain.back();
    chain.push_back(
        build_signed_roster_entry(by.user, head.n, space_.id, roster_entry_hash(head), f));
    return chain;
  }
  void append(const HarnessDevice& by, std::string type, std::string target,
              std::optional<std::string> role = std::nullopt) {
    // Only the chain is replaced. The server's own member list keeps its old roles, and the test
    // of the own role depends on that difference.
    server_.set_roster(space_.id, with_entry(by, {std::move(type), std::move(target),
                                                  std::move(role), 100, 2, {}, {}, {}}));
  }

  // The stored text is the number and the hash of the last verified head, as in "4:<hash>".
  // Comparing it before and after a refusal shows whether anything moved.
  std::optional<std::string> pin(SyncHandle& h) {
    auto repo = h.ctx->repo->lock();
    return sync2_kv_get(repo->conn, std::string(kRosterPinPrefix) + space_.id);
  }
  std::vector<std::string> member_ids(SyncHandle& h) {
    auto repo = h.ctx->repo->lock();
    std::vector<std::string> out;
    for (const MemberRow& m : space_members(*repo, space_.id)) out.push_back(m.user_id);
    // User ids differ from run to run, so lists are compared in sorted order and the expected side
    // has to be sorted as well.
    std::ranges::sort(out);
    return out;
  }
  // Takes what has arrived so far without waiting and leaves the receiver empty, so a second call
  // counts only events sent in between.
  static std::vector<TeamEvent> drain(BroadcastReceiver<TeamEvent>& events) {
    std::vector<TeamEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  static size_t count_kind(const std::vector<TeamEvent>& events, std::string_view kind) {
    return static_cast<size_t>(
        std::ranges::count_if(events, [&](const TeamEvent& e) { return e.kind == kind; }));
  }
  // Builds the full error text around the reason, so that a test pins down which check refused the
  // roster and not merely that one did.
  std::string invalid(std::string_view why) const {
    return fmt::format("roster of space {} does not verify: {}", space_.id, why);
  }
  const std::string& A() const { return a_.device.user_id(); }
  const std::string& B() const { return b_.device.user_id(); }
  const std::string& C() const { return c_.device.user_id(); }

  // Members are built in the order they are declared, and each needs the ones above it: the server
  // its folder, the harness the server, the accounts the harness, and the space its creator A.
  // Reordering them would use objects that don't exist yet.
  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
  HarnessAccount a_ = h_.create_account();
  HarnessAccount b_ = h_.create_account();
  HarnessAccount c_ = h_.create_account();
  HarnessSpace space_ = h_.create_space(a_.device);
};

TEST_F(NetTeamTrust, AFirstPassPinsTheHeadAndEveryMembersKey) {
  auto h = engine(a_);
  ASSERT_TRUE(pass(*h));
  auto head = server_.roster_entries(space_.id).back();
  EXPECT_EQ(pin(*h), fmt::format("4:{}", roster_entry_hash(head)));
  std::vector<std::string> want = {A(), B(), C()};
  std::ranges::sort(want);
  EXPECT_EQ(member_ids(*h), want);
  EXPECT_EQ(tofu_pinned_key_kv(*h->ctx->repo, B()),
            std::optional(b64_encode(b_.device.user.signing_key.public_key())));
  // Once verified, the roster answers from the session's cache.
  server_.clear_calls();
  ASSERT_TRUE(h_.run(fetch_roster(*h, space_.id)));
  EXPECT_EQ(server_.count("api_roster"), 0u);
  // Unlike fetch_roster, this asks the server even when a verified roster is at hand, hence the
  // one call. Tests that change the chain use it for that reason, as the cache would hide the
  // change.
  ASSERT_TRUE(h_.run(load_verified_roster(*h, space_.id)));
  EXPECT_EQ(server_.count("api_roster"), 1u);
}

TEST_F(NetTeamTrust, AnEntryByARemovedMemberSignedWithItsPinnedKeyIsRefused) {
  auto h = engine(a_);
  append(a_.device, "remove", C());  // 5
  ASSERT_TRUE(pass(*h));
  // The state after the valid removal is the baseline: the refused pass must leave both the pin,
  // now at entry 5, and the member list exactly like this.
  const auto pinned = pin(*h);
  const auto members = member_ids(*h);
  auto events = h->ctx->team_events.subscribe();

  HarnessAccount d = h_.create_account();
  // The entry links to the head and its signature is good under the key still pinned for C. It
  // fails because rights are judged at the entry's own place in the chain, and C lost its role at
  // entry 5.
  append(c_.device, "add", d.device.user_id(), "editor");  // 6, by the removed admin
  auto r = pass(*h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Tampered);
  EXPECT_EQ(r.error().message,
            invalid(fmt::format("entry 6 (add): {} cannot add members with role editor", C())));
  auto seen = drain(events);
  EXPECT_EQ(count_kind(seen, "rosterInvalid"), 1u);
  EXPECT_EQ(pin(*h), pinned);
  EXPECT_EQ(member_ids(*h), members);
  // Leaving the space doesn't drop the key pin, so the older entries signed by C can still be
  // checked against it.
  EXPECT_EQ(tofu_pinned_key_kv(*h->ctx->repo, C()),
            std::optional(b64_encode(c_.device.user.signing_key.public_key())));
}

TEST_F(NetTeamTrust, AChainCutOrReSignedBeforeThePinnedHeadBreaksContinuity) {
  auto h = engine(a_);
  append(a_.device, "role", B(), "reader");  // 5
  ASSERT_TRUE(pass(*h));
  const auto pinned = pin(*h);
  // Six entries, 0 to 5, with the pin on the last one.
  std::vector<RosterEntryDto> good = server_.roster_entries(space_.id);

  struct Case {
    std::string name;
    std::function<std::vector<RosterEntryDto>()> chain;
    std::string why;
  };
  // Both chains are valid taken alone, and only the pin exposes them. The first ends at entry 4,
  // so the pinned entry 5 is missing. The second has an entry 5 properly signed by A, but with
  // another time and therefore another hash than the pinned one.
  const std::vector<Case> cases = {
      {"cut before the pin",
       [&] { return std::vector<RosterEntryDto>(good.begin(), good.begin() + 5); },
       "the roster does not continue the one verified before (entry 5)"},
      {"re-signed at the pin",
       [&] {
         std::vector<RosterEntryDto> chain(good.begin(), good.begin() + 5);
         RosterEntryDto again = good[5];
         again.t += 1;
         chain.push_back(sign_roster_entry(a_.device.user, again));
         return chain;
       },
       "the roster does not continue the one verified before (entry 5)"},
  };
  for (const Case& c : cases) {
    server_.set_roster(space_.id, c.chain());
    // A new receiver for each case, so that the count of one belongs to this refusal alone.
    auto events = h->ctx->team_events.subscribe();
    auto r = h_.run(load_verified_roster(*h, space_.id));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, invalid(c.why)) << c.name;
    EXPECT_EQ(count_kind(drain(events), "rosterInvalid"), 1u) << c.name;
    EXPECT_EQ(pin(*h), pinned) << c.name;
  }
  // The good chain extended by two entries moves the pin on.
  server_.set_roster(space_.id, good);
  // Continuity asks only that the pinned entry is still in the chain, not that it is the last:
  // with the pin at 5, entries 6 and 7 arrive together and the pin goes straight to 7.
  append(a_.device, "role", B(), "editor");
  append(a_.device, "role", B(), "commenter");
  ASSERT_TRUE(h_.run(load_verified_roster(*h, space_.id)));
  EXPECT_EQ(pin(*h), fmt::format("7:{}", roster_entry_hash(server_.roster_entries(space_.id)[7])));

  // A pin that does not read fails continuity too.
  struct PinCase {
    std::string stored, why;
  };
  // The server's chain is the good one here, so the stored pin alone decides. "7:" names an entry
  // that exists, but an empty hash matches nothing. In "x:ab" the number can't be read and shows
  // up as -1. Neither is treated as having no pin, which would accept whatever chain the server
  // sends.
  for (const PinCase& p : {PinCase{"7:", "entry 7"}, PinCase{"x:ab", "entry -1"}}) {
    {
      auto repo = h->ctx->repo->lock();
      sync2_kv_set(repo->conn, std::string(kRosterPinPrefix) + space_.id, p.stored);
    }
    auto r = h_.run(load_verified_roster(*h, space_.id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              invalid("the roster does not continue the one verified before (" + p.why + ")"));
  }
}

TEST_F(NetTeamTrust, AMemberWhoLeftIsRefusedAndThePinStays) {
  auto h = engine(b_);
  ASSERT_TRUE(pass(*h));
  const auto pinned = pin(*h);
  // B may sign its own removal, so the chain itself is in order. The refusal comes from looking
  // for the own account among the members at its end, and the pin remains at entry 4 although the
  // chain now reaches 5.
  append(b_.device, "remove", B());  // B leaves
  auto r = h_.run(load_verified_roster(*h, space_.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, invalid("I am not a member according to the verified roster"));
  EXPECT_EQ(pin(*h), pinned);
}

TEST_F(NetTeamTrust, SafetyNumbersPermissionsAndTheNextEntry) {
  auto ha = engine(a_);
  auto hb = engine(b_);
  // The number needs the other side's pinned key, which the first pass stores. The same holds for
  // B's engine below, so both run a pass before the digits are compared.
  EXPECT_FALSE(team_safety_number(*ha, B())) << "no pin yet";
  ASSERT_TRUE(pass(*ha));
  ASSERT_TRUE(pass(*hb));
  auto ab = team_safety_number(*ha, B());
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->size(), 60u);
  EXPECT_EQ(team_safety_number(*hb, A()), ab) << "both sides see the same digits";
  // There is no number for the own account.
  EXPECT_FALSE(team_safety_number(*ha, A()));
  repo_set_user_verified(*ha, B(), true);
  EXPECT_EQ(tofu_trust(*ha->ctx->repo, B()), Trust::Verified);
  // Taking the mark back returns to Trusted and not to an unknown user, because the key itself
  // stays pinned.
  repo_set_user_verified(*ha, B(), false);
  EXPECT_EQ(tofu_trust(*ha->ctx->repo, B()), Trust::Trusted);

  auto roster = h_.run(load_verified_roster(*hb, space_.id));
  ASSERT_TRUE(roster);
  // On success the result is the role held, and on failure an error code tells why:
  // "role_forbidden" for a member whose role is too low, "not_member" for someone the roster
  // lacks.
  EXPECT_EQ(require_permission(*hb, roster->first, "write"), std::string("editor"));
  EXPECT_EQ(require_permission(*hb, roster->first, "manage").error().code, "role_forbidden");
  // Works on a copy, so B is missing from this roster only and the chain stays as it is.
  VerifiedRoster without = roster->first;
  without.members.erase(B());
  EXPECT_EQ(require_permission(*hb, without, "read").error().code, "not_member");

  // The next entry, signed by A after the head, verifies at the end of the chain.
  auto head = h_.run(load_verified_roster(*ha, space_.id));
  ASSERT_TRUE(head);
  // Builds and signs the entry but doesn't send it. The test puts it on the server itself, and it
  // has to follow the head that was just loaded or the link to the entry before would break.
  RosterEntryDto next =
      append_roster_entry(*ha, head->second, "role", B(), "commenter", 2, std::nullopt);
  EXPECT_EQ(next.n, head->second.n + 1);
  auto chain = server_.roster_entries(space_.id);
  chain.push_back(next);
  server_.set_roster(space_.id, chain);
  auto after = h_.run(load_verified_roster(*ha, space_.id));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(verified_roster_get(after->first, B()), std::string("commenter"));
}

TEST_F(NetTeamTrust, AUsernameIsPinnedToTheUserItFirstLedTo) {
  auto h = engine(a_);
  ASSERT_TRUE(pass(*h));
  // An ASSERT inside the lambda leaves only the lambda, so after a failed claim the test runs on
  // and fails at the lookup.
  auto claim = [&](const HarnessDevice& d, std::string name) {
    UsernameClaimBody body{sign_username_claim(d.user, name, 1)};
    ASSERT_TRUE(h_.run(api_set_username(h_.transport(), d.token, body)));
  };
  claim(b_.device, "bob_01");
  // Blanks at the ends, leading @ signs and capital letters are all normalised away, so this finds
  // "bob_01". B is known since the pass pinned its key, and counts as a member because a space is
  // named to compare with.
  auto first = h_.run(lookup_user(*h, "  @@Bob_01 ", space_.id));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->username, "bob_01");
  EXPECT_EQ(first->person.user, B());
  EXPECT_TRUE(first->known);
  EXPECT_TRUE(first->already_member);
  EXPECT_FALSE(first->previous_user_id);
  EXPECT_EQ(cached_username(*h->ctx->repo->lock(), B()), "bob_01");

  // The name now leads to someone else: shown, never followed silently.
  HarnessAccount d = h_.create_account();
  ASSERT_TRUE(h_.run(api_clear_username(h_.transport(), b_.device.token)));
  claim(d.device, "bob_01");
  auto second = h_.run(lookup_user(*h, "bob_01", space_.id));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->person.user, d.device.user_id());
  // The earlier lookup tied the name to B, and this field reports it. The lookup still succeeds,
  // so a caller has to look at previous_user_id to notice that the name changed hands.
  EXPECT_EQ(second->previous_user_id, B());
  EXPECT_FALSE(second->known);
  EXPECT_FALSE(second->already_member);

  auto bad = h_.run(lookup_user(*h, "a", std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "username_invalid");
  // A claim the server pins on an account that did not sign it.
  server_.swap_user_keys(d.device.user_id(), [&] {
    PublishedUserKeys p = sign_user_keys(c_.device.user);
    return UserKeysDto{d.device.user_id(), p.sign_pub, p.box_pub, p.self_sig};
  }());
  auto forged = h_.run(lookup_user(*h, "bob_01", std::nullopt));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "keys do not verify");
}

TEST_F(NetTeamTrust, ASwappedKeyAfterPinningIsAnnouncedOnceAndNeverUsed) {
  auto h = engine(a_);
  ASSERT_TRUE(pass(*h));
  const std::string real = b64_encode(b_.device.user.signing_key.public_key());
  ASSERT_EQ(tofu_pinned_key_kv(*h->ctx->repo, B()), real);
  auto events = h->ctx->team_events.subscribe();

  // Keys served in turn: B's own, B's own, X, X, Y, B's own again.
  auto keys_of = [&](const UserKeys& k) {
    PublishedUserKeys p = sign_user_keys(k);
    return UserKeysDto{p.id, p.sign_pub, p.box_pub, p.self_sig};
  };
  // X and Y are derived for B's own id and sign themselves, so they are well formed as B's keys.
  // Only the pin tells them from the real one.
  UserKeys x = *user_keys_derive(std::vector<uint8_t>(32, 0x5a), B());
  UserKeys y = *user_keys_derive(std::vector<uint8_t>(32, 0x5b), B());
  struct Step {
    const UserKeys* keys;
    bool usable;
  };
  // Each new unknown key is announced once: the first X counts one, the second X none, Y one more,
  // and B's own key none, which makes 2. A key that differs from the pin is never usable,
  // announced or not.
  const Step steps[] = {{&b_.device.user, true}, {&b_.device.user, true}, {&x, false},
                        {&x, false},             {&y, false},             {&b_.device.user, true}};
  size_t changed = 0;
  for (const Step& s : steps) {
    server_.swap_user_keys(B(), keys_of(*s.keys));
    EXPECT_EQ(h_.run(fetch_checked_user_keys(*h, B())).has_value(), s.usable);
    EXPECT_EQ(tofu_pinned_key_kv(*h->ctx->repo, B()), real) << "the pin never moves by itself";
    changed += count_kind(drain(events), "identityChanged");
    if (s.keys == &x) {
      // Asking for the key to seal something for B must fail as well, and since X was already
      // reported it adds nothing to the count.
      auto box = h_.run(recipient_box_key(*h, B()));
      ASSERT_FALSE(box);
      EXPECT_EQ(box.error().message,
                fmt::format("the identity of {} changed: verify it first", B()));
      changed += count_kind(drain(events), "identityChanged");
    }
  }
  EXPECT_EQ(changed, 2u);
  EXPECT_FALSE(tofu_pending_key(*h->ctx->repo, B())) << "the pinned key seen again clears it";

  // While swapped, a roster entry by B signed with the substituted key does not verify.
  server_.swap_user_keys(B(), keys_of(x));
  // The copy still stands for B, as X was derived for B's id. B would be allowed to remove itself,
  // so the signature is the only thing wrong with entry 5, and it is checked against the pinned
  // key and not the one being served.
  HarnessDevice fake = b_.device;
  fake.user = x;
  auto chain = with_entry(fake, {"remove", B(), std::nullopt, 100, 2, {}, {}, {}});
  server_.set_roster(space_.id, chain);
  auto r = h_.run(load_verified_roster(*h, space_.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, invalid("bad signature at 5"));
}

TEST_F(NetTeamTrust, TheOwnRoleIsTheVerifiedRostersNotTheMeRecords) {
  auto h = engine(b_);
  ASSERT_TRUE(pass(*h));
  {
    auto repo = h->ctx->repo->lock();
    // Before the demotion the roster and the me record agree on editor. That is the value the role
    // would fall back to if the me record won.
    EXPECT_EQ(syncstore_space(*repo, space_.id)->role, "editor");
  }
  // The roster demotes B; the server's member list (and so the me record) still says editor.
  append(a_.device, "role", B(), "reader");
  // The second pass shows that the role stays reader and doesn't flip back to the me record's
  // editor once the roster has nothing new.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pass(*h));
    auto repo = h->ctx->repo->lock();
    EXPECT_EQ(syncstore_space(*repo, space_.id)->role, "reader") << "pass " << i;
    EXPECT_EQ(repo_space_role(*repo, space_.id), "reader");
  }
}

TEST_F(NetTeamTrust, MemberChangesAreAnnouncedOnceMembersWereStored) {
  auto h = engine(a_);
  auto events = h->ctx->team_events.subscribe();
  ASSERT_TRUE(pass(*h));
  EXPECT_EQ(count_kind(drain(events), "memberJoined"), 0u) << "the first store is quiet";

  HarnessAccount d = h_.create_account();
  // Entries 5, 6 and 7 reach the engine in one pass, so their events come from comparing the
  // stored members with the new ones, and not one by one in chain order.
  append(a_.device, "role", B(), "admin");
  append(a_.device, "remove", C());
  append(a_.device, "add", d.device.user_id(), "reader");
  ASSERT_TRUE(pass(*h));
  std::vector<TeamEvent> seen;
  for (TeamEvent& e : drain(events)) {
    if (e.kind == "memberJoined" || e.kind == "memberLeft" || e.kind == "roleChanged")
      seen.push_back(std::move(e));
  }
  std::vector<std::pair<std::string, std::string>> got;
  // The second field of each of these events holds the user id, so the position of the fields
  // matters here.
  for (const TeamEvent& e : seen) got.emplace_back(e.kind, e.fields.at(1).second);
  // Joins and role changes in user order, then those who left.
  std::vector<std::pair<std::string, std::string>> first;
  for (const std::string& u : {B(), d.device.user_id()}) {
    first.emplace_back(u == B() ? "roleChanged" : "memberJoined", u);
  }
  // Ids are random, so whether B or D comes first changes between runs and the expected list has
  // to be sorted too. C is added after the sort because those who left come last whatever their
  // id.
  std::ranges::sort(first, {}, [](const auto& p) { return p.second; });
  first.emplace_back("memberLeft", C());
  EXPECT_EQ(got, first);
}

TEST_F(NetTeamTrust, WritesAreJudgedByTheVerifiedRoster) {
  auto h = engine(a_);
  append(a_.device, "role", B(), "reader");  // 5
  append(a_.device, "remove", C());          // 6
  ASSERT_TRUE(pass(*h));
  HarnessAccount d = h_.create_account();
  struct Case {
    std::string user;
    std::optional<int64_t> at;
    WriteVerdict want;
  };
  // `at` is the number of a roster entry, and the role counts as it stands after that entry: B is
  // still editor at 4 and already reader at 5, and C is in from 3 and out at 6. Without a number B
  // is allowed although it is a reader now, while D, who never was a member, is refused.
  const Case cases[] = {
      {A(), std::nullopt, WriteVerdict::Allowed},
      {B(), 4, WriteVerdict::Allowed},   // an editor then
      {B(), 5, WriteVerdict::Refused},   // a reader from entry 5 on
      {B(), std::nullopt, WriteVerdict::Allowed},
      {C(), 6, WriteVerdict::Refused},   // removed
      {C(), 3, WriteVerdict::Allowed},
      {d.device.user_id(), std::nullopt, WriteVerdict::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h_.run(doc_write_allowed(*h, space_.id, "doc", "page", c.user, c.at)), c.want)
        << c.user << " at " << c.at.value_or(-1);
  }
  // A roster that cannot be had leaves the question open; one that does not verify refuses.
  auto fresh = engine(a_, "fresh");
  server_.add_fault(FaultRule{"GET", "/v2/spaces/" + space_.id + "/roster", FaultRule::Kind::Status,
                              -1, 503, "", {}, nullptr});
  EXPECT_EQ(h_.run(doc_write_allowed(*fresh, space_.id, "doc", "page", B(), std::nullopt)),
            WriteVerdict::Undecided);
  server_.clear_faults();
  std::vector<RosterEntryDto> chain = server_.roster_entries(space_.id);
  // Changed after signing and not signed again, so entry 1 no longer matches its signature. This
  // is a definite no, where the failed request above was only Undecided.
  chain[1].t += 1;
  server_.set_roster(space_.id, chain);
  EXPECT_EQ(h_.run(doc_write_allowed(*fresh, space_.id, "doc", "page", B(), std::nullopt)),
            WriteVerdict::Refused);
}

// Adds pages to the space, seen from A's engine: P with a page below it, and Q beside P. Each has
// key version 1 both on the server and on the device. Grants for them are built by hand, either
// resting on an invitation to P or signed directly by a member, and then stored, checked or
// carried through a key rotation.
class NetTeamGrants : public NetTeamTrust {
 protected:
  void SetUp() override {
    NetTeamTrust::SetUp();
    h_a_ = engine(a_);
    ASSERT_TRUE(pass(*h_a_));
    p_ = page({ParentKind::Space, space_.id}, "P");
    sub_ = page({ParentKind::Page, p_}, "P/sub");
    q_ = page({ParentKind::Space, space_.id}, "Q");
    for (const std::string* doc : {&p_, &sub_, &q_}) {
      ASSERT_TRUE(h_a_->ctx->keys->install_doc_key(*doc, 1, h_.doc_keys(*doc, 1)->dk));
    }
  }
  // A page of the space, on the server too with its first key.
  std::string page(ParentRef parent, std::string_view title) {
    // The server makes the document first and the local page takes over its id, so that keys,
    // grants and uploads on both sides speak of the same document.
    std::string on_server = h_.create_doc(a_.device, space_);
    auto repo = h_a_->ctx->repo->lock();
    auto id = repo_create_page_doc(*repo, parent, on_server, std::nullopt,
                                   [&](PageEditor& editor, const NewPage& page) {
                                     edit_init_page_meta(editor, page, title, std::nullopt);
                                   });
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  void install(const std::string& doc, uint64_t v) {
    // Affects this device only. The server doesn't learn of the version, yet it counts as the
    // newest when grants are checked or signed.
    ASSERT_TRUE(h_a_->ctx->keys->install_doc_key(doc, v, std::vector<uint8_t>(32, 0x33)));
  }
  // A page invitation of `inviter` to P with `role`, accepted by `guest` for `doc`.
  DocShareDto invited(const HarnessDevice& inviter, const HarnessDevice& guest, std::string doc,
                      std::string role = "edit", std::string invited_role = "edit") {
    InvitePackage package;
    package.space = space_.id;
    package.by = inviter.user_id();
    // The invitation is for P whatever `doc` is, so a grant for Q carries a genuine invitation to
    // the wrong page. Its role is a parameter of its own, which lets a test make it differ from
    // the role of the share.
    CreatedInvite inv = create_invite_record(
        inviter.user, {"inv-p", space_.id, p_, invited_role, 4102444800000, 5, std::nullopt},
        package, *invite_keys_derive(std::vector<uint8_t>(32, 0x21)));
    std::string accept = sign_invite_accept(inv.keys, guest.user);
    DocShareDto share{doc, guest.user_id(), role, guest.user_id(), 1, std::nullopt};
    // The guest signs the proof for itself and is also named as the granter. The right to do so
    // comes from the inviter's signed record and the acceptance that go into the proof.
    share.proof = sign_share_proof(guest.user, doc, guest.user_id(), role, 1, inv.record, accept);
    return share;
  }
  DocShareDto by_member(const HarnessDevice& granter, const HarnessDevice& grantee,
                        std::string doc, int64_t v = 1) {
    DocShareDto share{doc, grantee.user_id(), "edit", granter.user_id(), 1, std::nullopt};
    // No invitation is involved: the granter's own signature and role must carry the grant. `v` is
    // the key version the proof is signed for.
    share.proof = sign_share_proof(granter.user, doc, grantee.user_id(), "edit", v);
    return share;
  }
  bool valid(const DocShareDto& grant) {
    // Loaded anew on every call, so an entry appended between two checks already counts in the
    // second.
    auto roster = h_.run(load_verified_roster(*h_a_, space_.id));
    EXPECT_TRUE(roster) << roster.error().message;
    return h_.run(verify_share_grant(*h_a_, space_.id, grant, roster->first));
  }

  std::shared_ptr<SyncHandle> h_a_;
  std::string p_, sub_, q_;
  HarnessAccount g_ = h_.create_account();
};

TEST_F(NetTeamGrants, AGuestInvitedToAPageWritesBelowItAndNowhereElse) {
  for (const std::string* doc : {&p_, &sub_, &q_}) {
    // Storing doesn't judge a grant: the one for Q is accepted here and refused only when a write
    // is checked.
    ASSERT_TRUE(store_doc_shares(*h_a_, *doc, {invited(a_.device, g_.device, *doc)}));
  }
  // The comments of a page are a document with an id of its own, so they need their own grant and
  // key, while their place below P still comes from the page.
  ASSERT_TRUE(store_doc_shares(*h_a_, comments_doc_id(sub_), {invited(a_.device, g_.device,
                                                                      comments_doc_id(sub_))}));
  install(comments_doc_id(sub_), 1);
  struct Case {
    std::string doc, kind;
    WriteVerdict want;
  };
  // The invitation reaches P, the page below it and that page's comments. Q has the same kind of
  // grant but isn't below P, so the write is refused.
  const Case cases[] = {{p_, "page", WriteVerdict::Allowed},
                        {sub_, "page", WriteVerdict::Allowed},
                        {comments_doc_id(sub_), "comments", WriteVerdict::Allowed},
                        {q_, "page", WriteVerdict::Refused}};
  for (const Case& c : cases) {
    EXPECT_EQ(h_.run(doc_write_allowed(*h_a_, space_.id, c.doc, c.kind, g_.device.user_id(),
                                       std::nullopt)),
              c.want)
        << c.doc;
  }
}

TEST_F(NetTeamGrants, AGrantCountsOnlyWhenSomeoneEntitledSignedItForTheNewestKey) {
  HarnessAccount d = h_.create_account();
  struct Case {
    std::string name;
    DocShareDto grant;
    bool want;
  };
  DocShareDto with_accept = by_member(b_.device, d.device, sub_);
  // Gives a member's proof one piece of an invitation. Such a mixture is refused, though the same
  // proof without it is valid.
  with_accept.proof->invite_sig = "AAAA";
  DocShareDto read_role = invited(a_.device, g_.device, sub_, "edit", "read");
  DocShareDto odd_role = by_member(b_.device, d.device, sub_);
  odd_role.role = "write";
  // The version of the page's key is 1, so a proof for 0 is out of date. B as an editor may grant
  // directly, but an invitation signed by B doesn't carry a guest, while one by A does.
  const std::vector<Case> cases = {
      {"an editor's grant", by_member(b_.device, d.device, sub_), true},
      {"the own grant", by_member(a_.device, d.device, sub_), true},
      {"to a member", by_member(a_.device, b_.device, sub_), false},
      {"no proof", DocShareDto{sub_, d.device.user_id(), "edit", B(), 1, std::nullopt}, false},
      {"a member's proof with inviteSig", with_accept, false},
      {"an invitation for another role", read_role, false},
      {"a role that is no share role", odd_role, false},
      {"by an invitation of an editor", invited(b_.device, g_.device, sub_), false},
      {"signed for an old version", by_member(b_.device, d.device, sub_, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.grant), c.want) << c.name;

  // Version 3 once version 4 is cached.
  install(q_, 3);
  EXPECT_TRUE(valid(by_member(b_.device, d.device, q_, 3)));
  install(q_, 4);
  // The very grant that passed two lines up fails once a newer key is there. Grants therefore have
  // to be signed again with each new key version, which a rotation does.
  EXPECT_FALSE(valid(by_member(b_.device, d.device, q_, 3)));
  EXPECT_TRUE(valid(by_member(b_.device, d.device, q_, 4)));

  // The granter demoted to commenter.
  append(a_.device, "role", B(), "commenter");
  // The same grant was valid in the table above. The granter's role is taken from the roster as it
  // is now, not as it was at signing, so a demotion ends the grants given before.
  EXPECT_FALSE(valid(by_member(b_.device, d.device, sub_)));
}

TEST_F(NetTeamGrants, StoredGrantsKeepTheirProofsAndAnUnreadableListIsSetAside) {
  HarnessAccount d = h_.create_account();
  const std::string key = std::string(kGrantsPrefix) + sub_;
  {
    auto repo = h_a_->ctx->repo->lock();
    sync2_kv_set(repo->conn, key, "[not json");
  }
  DocShareDto grant = by_member(a_.device, d.device, sub_);
  ASSERT_TRUE(store_doc_shares(*h_a_, sub_, {grant}));
  auto stored = stored_doc_shares(*h_a_, sub_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].proof.has_value(), true);
  {
    auto repo = h_a_->ctx->repo->lock();
    // The unreadable text is moved to a key that begins with the old one plus ".bad-", so the new
    // list replaces it without losing it.
    auto aside = sync2_kv_scan(repo->conn, key + ".bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].second, "[not json");
    EXPECT_EQ(sync2_kv_get(repo->conn, std::string(kShareSignedKey)), "1");
  }
  // A record whose role differs from its row's comes back without its proof.
  {
    auto repo = h_a_->ctx->repo->lock();
    // Changes the row alone, while the record with the signed proof still says edit. The share is
    // still listed, but without the proof, since that was signed for another role.
    ASSERT_TRUE(repo->conn.run("UPDATE doc_share SET role = 'read' WHERE doc_id = ?1", sub_));
  }
  EXPECT_FALSE(stored_doc_shares(*h_a_, sub_)[0].proof);
}

TEST_F(NetTeamGrants, TheDocumentKeyEntryOnlyMovesForward) {
  const std::string key = std::string("dke.") + q_;
  auto entry = [&] { return sync2_kv_get(h_a_->ctx->repo->lock()->conn, key); };
  struct Step {
    int64_t version, epoch;
    std::optional<std::string> want;
  };
  // Epoch 0 writes nothing. With the version unchanged a higher epoch wins, 1:2 to 1:3. A lower
  // version loses even with a higher epoch, so 0:5 is ignored, and a higher version wins with the
  // epoch unchanged, giving 4:3.
  const Step steps[] = {{1, 0, std::nullopt}, {1, 2, "1:2"}, {1, 3, "1:3"}, {0, 5, "1:3"},
                        {4, 3, "4:3"}};
  for (const Step& st : steps) {
    note_doc_key_entry(*h_a_, q_, st.version, st.epoch);
    EXPECT_EQ(entry(), st.want) << st.version << ":" << st.epoch;
  }
  struct Read {
    std::string stored;
    int64_t epoch;
  };
  // Only the part after the colon is read, so "x:7" still gives 7, and "+2" reads as 2. With no
  // colon, or no number after it, the epoch is 0.
  for (const Read& r : {Read{"x:7", 7}, Read{"5", 0}, Read{"3:+2", 2}, Read{"3:y", 0}}) {
    // The lock lasts until the end of this statement, so it is free again when the next line reads
    // the entry.
    sync2_kv_set(h_a_->ctx->repo->lock()->conn, key, r.stored);
    EXPECT_EQ(read_dke_value(*h_a_, q_), r.epoch) << r.stored;
  }
  sync2_kv_set(h_a_->ctx->repo->lock()->conn, key, "x:7");
  note_doc_key_entry(*h_a_, q_, 0, 8);
  EXPECT_EQ(entry(), "0:8") << "an unreadable version counts as 0";
}

TEST_F(NetTeamGrants, SharingSignsForTheNewestVersionAndStoresWhatTheServerTook) {
  HarnessAccount d = h_.create_account();
  // Two versions are at hand now, and the proof checked below must name 2.
  install(sub_, 2);
  // No key is installed for this id. The call leaves the document out and still succeeds for the
  // other one, and no share is stored for it.
  std::string keyless = "0b9c5a4e-0000-4000-8000-000000000001";
  auto shared = h_.run(
      share_doc_with_user(*h_a_, space_.id, {sub_, keyless}, d.device.user_id(), "comment"));
  ASSERT_TRUE(shared) << shared.error().message;
  auto stored = stored_doc_shares(*h_a_, sub_);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].proof);
  EXPECT_EQ(stored[0].proof->v, 2);
  EXPECT_TRUE(valid(stored[0]));
  EXPECT_TRUE(stored_doc_shares(*h_a_, keyless).empty());
  // Sharing needs the recipient's keys, so an unknown user makes the whole call fail.
  auto none = h_.run(share_doc_with_user(*h_a_, space_.id, {sub_}, "u-nobody", "read"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "keys of u-nobody not available");
}

// The space is at epoch 2; the document's key was made under epoch 1.
TEST_F(NetTeamGrants, ARotationGivesTheNewKeyAndProofsToTheValidGranteesOnly) {
  HarnessAccount d = h_.create_account();
  HarnessAccount e = h_.create_account();
  // C's grant to E was within C's rights as an admin but not as a commenter, so E is the one the
  // rotation must pass over.
  append(a_.device, "role", C(), "commenter");
  // Brings the session's cached roster up to date, so that the demotion is known before the
  // rotation.
  ASSERT_TRUE(h_.run(load_verified_roster(*h_a_, space_.id)));
  ASSERT_TRUE(store_doc_shares(*h_a_, sub_,
                               {invited(a_.device, g_.device, sub_),
                                by_member(b_.device, d.device, sub_),
                                by_member(c_.device, e.device, sub_)}));
  // Notes version 1 as made under epoch 1. The row below says epoch 2, and this gap is what makes
  // the key due for rotation.
  note_doc_key_entry(*h_a_, sub_, 1, 1);
  SpaceRow row = space_row_new(space_.id, "team", "owner", 2);
  auto usable = h_.run(rotate_doc_key(*h_a_, row, sub_));
  ASSERT_TRUE(usable) << usable.error().message;
  EXPECT_TRUE(*usable);
  EXPECT_EQ(h_a_->ctx->keys->cache().doc_latest_version(sub_), 2u);
  EXPECT_EQ(read_dke_value(*h_a_, sub_), 2);

  auto docs = h_.run(api_docs_since(h_.transport(), a_.device.token, space_.id, 0));
  ASSERT_TRUE(docs);
  auto it = std::ranges::find(docs->docs, sub_, &DocInfo::id);
  ASSERT_NE(it, docs->docs.end());
  const KeyRecord& newest = it->wrapped_keys.back();
  EXPECT_EQ(newest.v, 2);
  std::set<std::string> shares, grants;
  for (const auto& [user, sealed] : newest.shares.value_or(std::map<std::string, std::string>{}))
    shares.insert(user);
  for (const auto& [user, proof] : newest.grants.value_or(std::map<std::string, ShareProof>{})) {
    grants.insert(user);
    // G's grant rested on an invitation and D's was signed by B. In the new record A, who rotates,
    // has signed both again for version 2, as the old proofs name version 1.
    EXPECT_EQ(proof.v, 2);
    EXPECT_EQ(proof.by, A());
  }
  // E is in neither set: it gets no sealed copy of the new key and no new proof.
  const std::set<std::string> want = {g_.device.user_id(), d.device.user_id()};
  EXPECT_EQ(shares, want);
  EXPECT_EQ(grants, want);
  // The stored grants carry the new proofs and still count.
  auto valid_now = h_.run(doc_grants(*h_a_, space_.id, sub_));
  EXPECT_EQ(valid_now.size(), 2u);

  // Current now: nothing more happens.
  server_.clear_calls();
  // The entry now says epoch 2, the same as the row, so the answer is true without an upload.
  EXPECT_TRUE(*h_.run(rotate_doc_key(*h_a_, row, sub_)));
  EXPECT_EQ(server_.count("api_upload_doc_key"), 0u);
  // A guest's copy and a personal space are never rotated.
  SpaceRow guest = space_row_new(space_.id, "team", "guest", 2);
  SpaceRow personal = space_row_new(space_.id, "personal", "owner", 2);
  note_doc_key_entry(*h_a_, q_, 1, 0);
  // Both calls answer true, meaning the present key may be used, although nothing has been noted
  // for Q under epoch 2.
  EXPECT_TRUE(*h_.run(rotate_doc_key(*h_a_, guest, q_)));
  EXPECT_TRUE(*h_.run(rotate_doc_key(*h_a_, personal, q_)));
  EXPECT_EQ(server_.count("api_upload_doc_key"), 0u);
}

TEST_F(NetTeamGrants, ARefusedKeyIsReadBackFromTheServer) {
  // Another device of the account rotated first: the version exists, so the answer is true.
  auto other = engine(a_, "other");
  ASSERT_TRUE(other->ctx->keys->install_doc_key(q_, 1, h_.doc_keys(q_, 1)->dk));
  // This engine has its own store, so the version 2 it uploads is unknown to the first one, which
  // then offers a version 2 of its own and is refused.
  ASSERT_TRUE(*h_.run(rewrap_doc_key(*other, space_.id, q_, 2, std::nullopt)));
  server_.clear_calls();
  // The refused key is dropped in favour of the one the server holds, so both devices end up with
  // the same version 2 and the upload is tried only once.
  auto again = h_.run(rewrap_doc_key(*h_a_, space_.id, q_, 2, std::nullopt));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again);
  EXPECT_EQ(h_a_->ctx->keys->cache().doc_latest_version(q_), 2u) << "installed from the server";
  EXPECT_EQ(server_.count("api_upload_doc_key"), 1u) << "not tried again";

  // "bad_request" on an account that never signed a grant: false, no share deleted.
  server_.add_fault(FaultRule{"POST", "/v2/spaces/" + space_.id + "/docs/" + p_ + "/keys",
                              FaultRule::Kind::Status, -1, 400,
                              R"({"code":"bad_request","message":"shares"})", {}, nullptr});
  auto refused = h_.run(rewrap_doc_key(*h_a_, space_.id, p_, 2, std::nullopt));
  ASSERT_TRUE(refused) << refused.error().message;
  // The server has no version 2 of P to read back, unlike Q above, so the answer is false.
  EXPECT_FALSE(*refused);
  EXPECT_EQ(server_.count("api_unshare_doc"), 0u);
  // The key that was made for the upload isn't kept: a version the server never took must not
  // become the newest on this device.
  EXPECT_EQ(h_a_->ctx->keys->cache().doc_latest_version(p_), 1u);
}

}  // namespace
}  // namespace vell::testing
