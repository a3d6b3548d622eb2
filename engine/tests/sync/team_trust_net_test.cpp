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
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

class NetTeamTrust : public ::testing::Test {
 protected:
  NetTeamTrust() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}

  void SetUp() override {
    h_.add_member(a_.device, space_, b_.device, "editor");  // entries 1, 2
    h_.add_member(a_.device, space_, c_.device, "admin");   // entries 3, 4
  }

  // The engine of the account's first device, holding every key of the space.
  std::shared_ptr<SyncHandle> engine(const HarnessAccount& a, std::string folder_name = "data") {
    std::filesystem::path folder = SyncHarness::write_data_folder(
        a.device, dir_.path() / (folder_name + "-" + a.device.user_id()));
    SecretServiceOptions off;
    off.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "VELLNOTE_KEYRING") return "off";
      return std::nullopt;
    };
    SecretServiceBackend backend(off);
    auto opened = open_account_repo_with(folder, "Personal", backend);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    auto ctx = std::make_shared<SyncContext>();
    ctx->repo = opened->repo;
    auto ring = KeyRing::open(ctx->repo, a.device.credentials);
    EXPECT_TRUE(ring) << ring.error();
    ctx->keys = *ring;
    ctx->account = std::make_shared<Guarded<AccountCredentials>>(a.device.credentials);
    ctx->transport = h_.transport();
    ctx->clock = steady_clock_source();
    auto h = sync_handle_new(std::move(ctx), false);
    h->ctx->keys->store_space_key(a.personal.current());
    for (const auto& [epoch, keys] : space_.keys) h->ctx->keys->store_space_key(keys);
    return h;
  }
  SyncResult<void> pass(SyncHandle& h) { return h_.run(sync_pass(h)); }

  // The server's chain with one more entry signed by `by`.
  std::vector<RosterEntryDto> with_entry(const HarnessDevice& by, RosterEntryFields f) {
    std::vector<RosterEntryDto> chain = server_.roster_entries(space_.id);
    const RosterEntryDto& head = chain.back();
    chain.push_back(
        build_signed_roster_entry(by.user, head.n, space_.id, roster_entry_hash(head), f));
    return chain;
  }
  void append(const HarnessDevice& by, std::string type, std::string target,
              std::optional<std::string> role = std::nullopt) {
    server_.set_roster(space_.id, with_entry(by, {std::move(type), std::move(target),
                                                  std::move(role), 100, 2, {}, {}, {}}));
  }

  std::optional<std::string> pin(SyncHandle& h) {
    auto repo = h.ctx->repo->lock();
    return sync2_kv_get(repo->conn, std::string(kRosterPinPrefix) + space_.id);
  }
  std::vector<std::string> member_ids(SyncHandle& h) {
    auto repo = h.ctx->repo->lock();
    std::vector<std::string> out;
    for (const MemberRow& m : space_members(*repo, space_.id)) out.push_back(m.user_id);
    std::ranges::sort(out);
    return out;
  }
  static std::vector<TeamEvent> drain(BroadcastReceiver<TeamEvent>& events) {
    std::vector<TeamEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  static size_t count_kind(const std::vector<TeamEvent>& events, std::string_view kind) {
    return static_cast<size_t>(
        std::ranges::count_if(events, [&](const TeamEvent& e) { return e.kind == kind; }));
  }
  std::string invalid(std::string_view why) const {
    return fmt::format("roster of space {} does not verify: {}", space_.id, why);
  }
  const std::string& A() const { return a_.device.user_id(); }
  const std::string& B() const { return b_.device.user_id(); }
  const std::string& C() const { return c_.device.user_id(); }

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
  ASSERT_TRUE(h_.run(load_verified_roster(*h, space_.id)));
  EXPECT_EQ(server_.count("api_roster"), 1u);
}

TEST_F(NetTeamTrust, AnEntryByARemovedMemberSignedWithItsPinnedKeyIsRefused) {
  auto h = engine(a_);
  append(a_.device, "remove", C());  // 5
  ASSERT_TRUE(pass(*h));
  const auto pinned = pin(*h);
  const auto members = member_ids(*h);
  auto events = h->ctx->team_events.subscribe();

  HarnessAccount d = h_.create_account();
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
  EXPECT_EQ(tofu_pinned_key_kv(*h->ctx->repo, C()),
            std::optional(b64_encode(c_.device.user.signing_key.public_key())));
}

TEST_F(NetTeamTrust, AChainCutOrReSignedBeforeThePinnedHeadBreaksContinuity) {
  auto h = engine(a_);
  append(a_.device, "role", B(), "reader");  // 5
  ASSERT_TRUE(pass(*h));
  const auto pinned = pin(*h);
  std::vector<RosterEntryDto> good = server_.roster_entries(space_.id);

  struct Case {
    std::string name;
    std::function<std::vector<RosterEntryDto>()> chain;
    std::string why;
  };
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
    auto events = h->ctx->team_events.subscribe();
    auto r = h_.run(load_verified_roster(*h, space_.id));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, invalid(c.why)) << c.name;
    EXPECT_EQ(count_kind(drain(events), "rosterInvalid"), 1u) << c.name;
    EXPECT_EQ(pin(*h), pinned) << c.name;
  }
  // The good chain extended by two entries moves the pin on.
  server_.set_roster(space_.id, good);
  append(a_.device, "role", B(), "editor");
  append(a_.device, "role", B(), "commenter");
  ASSERT_TRUE(h_.run(load_verified_roster(*h, space_.id)));
  EXPECT_EQ(pin(*h), fmt::format("7:{}", roster_entry_hash(server_.roster_entries(space_.id)[7])));

  // A pin that does not read fails continuity too.
  struct PinCase {
    std::string stored, why;
  };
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
  append(b_.device, "remove", B());  // B leaves
  auto r = h_.run(load_verified_roster(*h, space_.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, invalid("I am not a member according to the verified roster"));
  EXPECT_EQ(pin(*h), pinned);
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
  UserKeys x = *user_keys_derive(std::vector<uint8_t>(32, 0x5a), B());
  UserKeys y = *user_keys_derive(std::vector<uint8_t>(32, 0x5b), B());
  struct Step {
    const UserKeys* keys;
    bool usable;
  };
  const Step steps[] = {{&b_.device.user, true}, {&b_.device.user, true}, {&x, false},
                        {&x, false},             {&y, false},             {&b_.device.user, true}};
  size_t changed = 0;
  for (const Step& s : steps) {
    server_.swap_user_keys(B(), keys_of(*s.keys));
    EXPECT_EQ(h_.run(fetch_checked_user_keys(*h, B())).has_value(), s.usable);
    EXPECT_EQ(tofu_pinned_key_kv(*h->ctx->repo, B()), real) << "the pin never moves by itself";
    changed += count_kind(drain(events), "identityChanged");
    if (s.keys == &x) {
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
    EXPECT_EQ(syncstore_space(*repo, space_.id)->role, "editor");
  }
  // The roster demotes B; the server's member list (and so the me record) still says editor.
  append(a_.device, "role", B(), "reader");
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
  for (const TeamEvent& e : seen) got.emplace_back(e.kind, e.fields.at(1).second);
  // Joins and role changes in user order, then those who left.
  std::vector<std::pair<std::string, std::string>> first;
  for (const std::string& u : {B(), d.device.user_id()}) {
    first.emplace_back(u == B() ? "roleChanged" : "memberJoined", u);
  }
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
  chain[1].t += 1;
  server_.set_roster(space_.id, chain);
  EXPECT_EQ(h_.run(doc_write_allowed(*fresh, space_.id, "doc", "page", B(), std::nullopt)),
            WriteVerdict::Refused);
}

}  // namespace
}  // namespace vell::testing
