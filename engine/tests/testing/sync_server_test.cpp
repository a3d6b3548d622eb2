// The in-test sync server, driven as the app drives it: through the real transport's `api_*`
// operations, with accounts, devices and spaces made by the harness.
#include <gtest/gtest.h>

#include <set>

#include "engine/proto/canonical.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_events.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

DocChange change_at(uint64_t actor, uint64_t ctr) {
  DocChange c;
  c.actor = actor;
  c.ctr = ctr;
  c.lamport = ctr;
  c.ops.push_back(DocOp{OpSet{{"m", "icon"}, "x"}});
  return c;
}

class NetSyncServer : public ::testing::Test {
 protected:
  NetSyncServer() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}

  // Runs one operation to its end.
  template <class T>
  SyncResult<T> call(boost::asio::awaitable<SyncResult<T>> op) {
    return h_.run(std::move(op));
  }
  TransportPtr t() { return h_.transport(); }

  // A document of the personal space with `n` changes pushed by the first device.
  std::string doc_with_changes(const HarnessAccount& a, int n, uint64_t actor = 0xa1) {
    std::string doc = h_.create_doc(a.device, a.personal);
    std::vector<ChangeDto> changes;
    for (int i = 0; i < n; ++i) changes.push_back(h_.seal(a.device, doc, change_at(actor, i + 1)));
    if (n > 0) h_.push(a.device, a.personal, changes);
    return doc;
  }

  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
};

TEST_F(NetSyncServer, AccountsAndDevicesAsTheHarnessMakesThem) {
  HarnessAccount a = h_.create_account("Portátil");
  HarnessDevice phone = h_.add_device(a.device, "Teléfono");

  auto me = call(api_me(t(), phone.token));
  ASSERT_TRUE(me.has_value()) << me.error().message;
  EXPECT_EQ(me->user.id, a.device.user_id());
  ASSERT_EQ(me->devices.size(), 2u);
  EXPECT_EQ(me->devices[0].id, a.device.device_id());
  EXPECT_FALSE(me->devices[0].current);
  EXPECT_TRUE(me->devices[1].current);
  ASSERT_TRUE(me->devices[1].cert.has_value());
  EXPECT_EQ(record_to_json(*me->devices[1].cert), record_to_json(phone.credentials.device_cert));
  ASSERT_EQ(me->spaces.size(), 1u);
  EXPECT_EQ(me->spaces[0].id, a.personal.id);
  EXPECT_EQ(me->spaces[0].kind, "personal");
  EXPECT_EQ(me->spaces[0].role, "owner");
  EXPECT_EQ(me->spaces[0].epoch, 0);

  // Another user sees both devices' certificates.
  HarnessAccount b = h_.create_account();
  auto keys = call(api_user_keys(t(), b.device.token, a.device.user_id()));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->devices.size(), 2u);
  EXPECT_EQ(keys->sign_pub, me->user.sign_pub);

  // An enrolment code serves once.
  auto code = call(api_create_enroll_code(t(), a.device.token));
  ASSERT_TRUE(code.has_value());
  EnrollWithCodeBody again;
  again.user_id = a.device.user_id();
  again.code = code->code;
  again.device.id = "d-third";
  again.device.cert = phone.credentials.device_cert;
  ASSERT_TRUE(call(api_enroll_device(t(), again)).has_value());
  again.device.id = "d-fourth";
  auto refused = call(api_enroll_device(t(), again));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_code");
}

TEST_F(NetSyncServer, ClosedRegistrationTakesEachSeededCodeOnce) {
  server_.set_registration_open(false);
  server_.seed_bootstrap_code("BOOT-1");
  HarnessAccount a = h_.create_account("A", "BOOT-1");
  EXPECT_TRUE(server_.token_owner(a.device.token).has_value());

  CreateAccountBody body;
  body.bootstrap_code = "BOOT-1";
  body.user.id = "u-second";
  body.device.id = "d-second";
  auto refused = call(api_create_account(t(), body));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "registration_closed");
}

TEST_F(NetSyncServer, ChangesTakeOneContiguousSeqAndARepeatIsADuplicate) {
  HarnessAccount a = h_.create_account();
  std::string doc = doc_with_changes(a, 3);

  std::vector<ChangeDto> again{h_.seal(a.device, doc, change_at(0xa1, 2)),
                               h_.seal(a.device, doc, change_at(0xa1, 4))};
  PushChangesResponse pushed = h_.push(a.device, a.personal, again);
  ASSERT_EQ(pushed.results.size(), 2u);
  EXPECT_EQ(pushed.results[0].status, "duplicate");
  EXPECT_EQ(pushed.results[0].seq, 2);
  EXPECT_EQ(pushed.results[1].status, "ok");
  EXPECT_EQ(pushed.results[1].seq, 4);
  EXPECT_EQ(pushed.latest_seq, 4);

  // Pages of two: seqs 1..4 with nothing missing or repeated, each with the server's members.
  std::vector<int64_t> seqs;
  int64_t since = 0;
  for (bool more = true; more;) {
    auto page = call(api_changes_since(t(), a.device.token, a.personal.id, since, 2));
    ASSERT_TRUE(page.has_value()) << page.error().message;
    for (const auto& c : page->changes) {
      seqs.push_back(*c.seq);
      EXPECT_EQ(c.roster_seq, 0);
      EXPECT_TRUE(c.at.has_value());
      EXPECT_EQ(c.device, a.device.device_id());
    }
    more = page->has_more;
    since = page->latest_seq;
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(since, 4);
}

TEST_F(NetSyncServer, RefusedChanges) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account();
  std::string doc = h_.create_doc(a.device, a.personal);
  server_.bump_doc_key_version(a.personal.id, doc);
  ChangeDto old_key = h_.seal(a.device, doc, change_at(0xa1, 1));
  ChangeDto other_device = h_.seal(b.device, doc, change_at(0xb1, 1));
  ChangeDto no_doc = old_key;
  no_doc.doc = "no-such-doc";
  PushChangesResponse pushed = h_.push(a.device, a.personal, {old_key, other_device, no_doc});
  ASSERT_EQ(pushed.results.size(), 3u);
  struct Want {
    std::string code;
  };
  const Want want[] = {{"key_epoch_stale"}, {"bad_request"}, {"not_found"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pushed.results[i].status, "rejected") << i;
    EXPECT_EQ(pushed.results[i].code, want[i].code) << i;
    EXPECT_FALSE(pushed.results[i].seq.has_value()) << i;
  }
  EXPECT_EQ(pushed.latest_seq, 0);

  // Another user's device reaches nothing of the space.
  auto foreign = call(api_changes_since(t(), b.device.token, a.personal.id, 0, 500));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().code, "not_member");
  auto missing = call(api_roster(t(), b.device.token, "no-such-space", 0));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "space_not_found");
}

TEST_F(NetSyncServer, RosterAppendsOnlyAtTheHead) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account();
  HarnessSpace team = h_.create_space(a.device);
  auto roster = call(api_roster(t(), a.device.token, team.id, 0));
  ASSERT_TRUE(roster.has_value());
  ASSERT_EQ(roster->entries.size(), 1u);
  const RosterEntryDto genesis = roster->entries[0];
  EXPECT_EQ(roster->hashes, std::vector<std::string>{roster_entry_hash(genesis)});

  auto add = [&](int64_t prev_n, std::string prev_hash) {
    RosterEntryFields f{"add", b.device.user_id(), "editor", 1, 0, {}, {}, {}};
    return build_signed_roster_entry(a.device.user, prev_n, team.id, prev_hash, f);
  };
  struct Case {
    const char* what;
    RosterEntryDto entry;
  };
  const Case refused[] = {
      {"a gap after the head", add(1, roster_entry_hash(genesis))},
      {"prev not the head's hash", add(0, std::string(64, '0'))},
  };
  for (const auto& c : refused) {
    auto r = call(api_append_roster(t(), a.device.token, team.id, c.entry));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, "roster_conflict") << c.what;
  }
  RosterEntryDto good = add(0, roster_entry_hash(genesis));
  auto appended = call(api_append_roster(t(), a.device.token, team.id, good));
  ASSERT_TRUE(appended.has_value()) << appended.error().message;
  EXPECT_EQ(appended->latest, 1);
  // Sent again (its answer lost): the same answer, nothing appended twice.
  auto repeated = call(api_append_roster(t(), a.device.token, team.id, good));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->latest, 1);
  EXPECT_EQ(server_.roster_head(team.id), 1);

  // `since` counts from the entry asked for; the member sees the space and its roster.
  auto from_one = call(api_roster(t(), b.device.token, team.id, 1));
  ASSERT_TRUE(from_one.has_value());
  ASSERT_EQ(from_one->entries.size(), 1u);
  EXPECT_EQ(from_one->entries[0].n, 1);
  auto none = call(api_roster(t(), b.device.token, team.id, 2));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entries.empty());
}

TEST_F(NetSyncServer, HarnessMembersGetTheRotatedKeys) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account();
  HarnessSpace team = h_.create_space(a.device);
  h_.add_member(a.device, team, b.device, "editor");
  EXPECT_EQ(team.current().epoch, 1u);

  auto keys = call(api_space_keys(t(), b.device.token, team.id));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->epoch, 1);
  ASSERT_EQ(keys->envelopes.size(), 1u);
  auto opened = open_space_key_envelope(
      b.device.user_id(), b.device.user.box, team.id,
      Envelope{keys->envelopes[0].epoch, keys->envelopes[0].wrapped, keys->envelopes[0].user_id});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->sk, team.current().sk);
  ASSERT_EQ(keys->chain.size(), 1u);

  auto me = call(api_me(t(), b.device.token));
  ASSERT_TRUE(me.has_value());
  ASSERT_EQ(me->spaces.size(), 2u);
  EXPECT_EQ(me->spaces[1].id, team.id);
  EXPECT_EQ(me->spaces[1].role, "editor");
  EXPECT_EQ(me->spaces[1].epoch, 1);
}

TEST_F(NetSyncServer, TokensStandForTheirDevice) {
  HarnessAccount a = h_.create_account();
  HarnessDevice phone = h_.add_device(a.device, "Teléfono");
  HarnessDevice tablet = h_.add_device(a.device, "Tableta");
  ASSERT_TRUE(call(api_revoke_device(t(), a.device.token, phone.device_id())).has_value());
  server_.expire_token(tablet.token);
  struct Case {
    std::string token;
    std::string code;
  };
  const Case cases[] = {
      {"not-a-token", "unauthorized"},
      {tablet.token, "unauthorized"},
      {phone.token, "device_revoked"},
  };
  for (const auto& c : cases) {
    auto r = call(api_me(t(), c.token));
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  auto devices = call(api_list_devices(t(), a.device.token));
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->devices.size(), 3u);
  EXPECT_TRUE(devices->devices[1].revoked_at.has_value());
}

TEST_F(NetSyncServer, ARestartKeepsStateAndPort) {
  HarnessAccount a = h_.create_account();
  std::string doc = doc_with_changes(a, 2);
  uint16_t port = server_.port();
  server_.stop();
  auto offline = call(api_me(t(), a.device.token));
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().kind, SyncError::Kind::Offline);
  server_.start();
  EXPECT_EQ(server_.port(), port);

  auto me = call(api_me(t(), a.device.token));
  ASSERT_TRUE(me.has_value()) << me.error().message;
  EXPECT_EQ(me->spaces.size(), 1u);
  PushChangesResponse pushed =
      h_.push(a.device, a.personal, {h_.seal(a.device, doc, change_at(0xa1, 3))});
  EXPECT_EQ(pushed.results[0].seq, 3);
}

TEST_F(NetSyncServer, ARetriedPushWhoseAnswerWasLostStoresOnce) {
  HarnessAccount a = h_.create_account();
  std::string doc = h_.create_doc(a.device, a.personal);
  FaultRule lost;
  lost.method = "POST";
  lost.path = "/v2/spaces/" + a.personal.id + "/changes";
  lost.kind = FaultRule::Kind::DropAnswer;
  server_.add_fault(lost);
  PushChangesResponse pushed =
      h_.push(a.device, a.personal, {h_.seal(a.device, doc, change_at(0xa1, 1))});
  ASSERT_EQ(pushed.results.size(), 1u);
  EXPECT_EQ(pushed.results[0].status, "duplicate");
  EXPECT_EQ(pushed.results[0].seq, 1);
  EXPECT_EQ(server_.stored_changes(a.personal.id).size(), 1u);
  EXPECT_EQ(server_.count("api_push_changes"), 2u);
}

TEST_F(NetSyncServer, AServerErrorOnceAndAHeldAnswerWaitingForItsRelease) {
  HarnessAccount a = h_.create_account();
  FaultRule down;
  down.path = "/v2/me";
  down.kind = FaultRule::Kind::Status;
  down.status = 503;
  server_.add_fault(down);
  auto unavailable = call(api_me(t(), a.device.token));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().kind, SyncError::Kind::Offline);
  EXPECT_EQ(unavailable.error().message, "server unavailable (HTTP 503)");
  EXPECT_EQ(server_.count("api_me"), 0u);  // answered without the endpoint's work
  ASSERT_TRUE(call(api_me(t(), a.device.token)).has_value());

  auto gate = server_.hold("GET", "/v2/me");
  auto pending = h_.runtime().spawn(api_me(t(), a.device.token));
  ASSERT_TRUE(gate->wait_held(1));
  EXPECT_EQ(server_.count("api_me"), 1u);  // held before it is served
  gate->release();
  auto me = pending.wait();
  ASSERT_TRUE(me.has_value());
  EXPECT_TRUE(me->has_value());
  EXPECT_EQ(server_.count("api_me"), 2u);
}

TEST_F(NetSyncServer, AGuestReachesOnlyTheDocumentsSharedWithIt) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account();
  std::string shared = doc_with_changes(a, 2);
  std::string kept = doc_with_changes(a, 1, 0xa2);
  GrantsBody grants;
  GrantEntry g;
  g.doc_id = shared;
  g.user_id = b.device.user_id();
  g.role = "read";
  g.envelopes = {{"1", "c2VhbGVk"}};
  grants.grants.push_back(g);
  ASSERT_TRUE(call(api_grant_shares(t(), a.device.token, a.personal.id, grants)).has_value());

  auto me = call(api_me(t(), b.device.token));
  ASSERT_TRUE(me.has_value());
  ASSERT_EQ(me->shared.size(), 1u);
  EXPECT_EQ(me->shared[0].doc_id, shared);
  EXPECT_EQ(me->shared[0].space_id, a.personal.id);
  EXPECT_EQ(me->shared[0].added_by, a.device.user_id());

  auto docs = call(api_docs_since(t(), b.device.token, a.personal.id, 0));
  ASSERT_TRUE(docs.has_value()) << docs.error().message;
  ASSERT_EQ(docs->docs.size(), 1u);
  EXPECT_EQ(docs->docs[0].share_role, "read");
  ASSERT_TRUE(docs->docs[0].share_keys.has_value());
  EXPECT_EQ(docs->docs[0].share_keys->at(0).wrapped, "c2VhbGVk");
  auto owner_view = call(api_docs_since(t(), a.device.token, a.personal.id, 0));
  ASSERT_TRUE(owner_view.has_value());
  // In the order of their entries' seq: the share listed the shared one again, last.
  ASSERT_EQ(owner_view->docs.size(), 2u);
  EXPECT_EQ(owner_view->docs[0].id, kept);
  EXPECT_FALSE(owner_view->docs[0].shares.has_value());
  ASSERT_TRUE(owner_view->docs[1].shares.has_value());
  EXPECT_EQ(owner_view->docs[1].shares->at(0).user_id, b.device.user_id());

  auto changes = call(api_changes_since(t(), b.device.token, a.personal.id, 0, 500));
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(changes->changes.size(), 2u);
  EXPECT_EQ(changes->latest_seq, 3);
  for (const auto& ch : changes->changes) EXPECT_EQ(ch.doc, shared);

  PushChangesResponse read_only =
      h_.push(b.device, a.personal, {h_.seal(b.device, shared, change_at(0xb1, 1))});
  EXPECT_EQ(read_only.results[0].code, "forbidden");
  auto keys = call(api_space_keys(t(), b.device.token, a.personal.id));
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().code, "not_member");

  ASSERT_TRUE(call(api_unshare_doc(t(), a.device.token, a.personal.id, shared, b.device.user_id()))
                  .has_value());
  auto gone = call(api_me(t(), b.device.token));
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->shared.empty());
}

TEST_F(NetSyncServer, ConnectionFaults) {
  HarnessAccount a = h_.create_account();
  struct Case {
    const char* what;
    FaultRule::Kind kind;
    bool served;    // the endpoint did its work
    bool answered;  // the one attempt of a request that is not repeated
  };
  const Case cases[] = {
      {"dropped unserved", FaultRule::Kind::Drop, false, false},
      {"served, its answer dropped", FaultRule::Kind::DropAnswer, true, false},
      {"served late", FaultRule::Kind::Delay, true, true},
  };
  for (const auto& c : cases) {
    server_.clear_calls();
    FaultRule rule;
    rule.method = "POST";
    rule.path = "/v2/devices/*";
    rule.kind = c.kind;
    rule.delay = std::chrono::milliseconds(20);
    server_.add_fault(rule);
    auto r = call(api_create_enroll_code(t(), a.device.token));
    EXPECT_EQ(r.has_value(), c.answered) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind, SyncError::Kind::Offline) << c.what;
    }
    // Besides the protocol probe that follows a failed attempt.
    auto calls = server_.calls();
    std::erase_if(calls, [](const SyncCall& call) { return call.endpoint == "info"; });
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].endpoint, c.served ? "api_create_enroll_code" : "") << c.what;
    EXPECT_EQ(calls[0].status, c.answered ? 200 : 0) << c.what;
  }
}

TEST_F(NetSyncServer, ListingFaults) {
  HarnessAccount a = h_.create_account();
  HarnessSpace team = h_.create_space(a.device);
  std::string doc = doc_with_changes(a, 3);

  server_.set_page_fault(a.personal.id, PageFault::NoProgress);
  auto stuck = call(api_changes_since(t(), a.device.token, a.personal.id, 1, 500));
  ASSERT_TRUE(stuck.has_value());
  EXPECT_TRUE(stuck->has_more);
  EXPECT_EQ(stuck->latest_seq, 1);

  server_.set_page_fault(a.personal.id, PageFault::Reverse);
  auto reversed = call(api_changes_since(t(), a.device.token, a.personal.id, 0, 500));
  ASSERT_TRUE(reversed.has_value());
  ASSERT_EQ(reversed->changes.size(), 3u);
  EXPECT_EQ(reversed->changes[0].seq, 3);
  EXPECT_EQ(reversed->latest_seq, 3);

  server_.set_page_fault(a.personal.id, PageFault::Repeat);
  auto twice = call(api_changes_since(t(), a.device.token, a.personal.id, 0, 500));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->changes.size(), 6u);

  // One actor's changes stored out of counter order.
  std::string other = h_.create_doc(a.device, a.personal);
  server_.store_changes(a.personal.id, {h_.seal(a.device, other, change_at(0xb2, 5)),
                                        h_.seal(a.device, other, change_at(0xb2, 2))});
  auto stored = server_.stored_changes(a.personal.id);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[3].ctr, 5);
  EXPECT_EQ(stored[4].ctr, 2);

  server_.set_push_fault(a.personal.id, PushFault::Extra);
  auto extra = h_.push(a.device, a.personal, {h_.seal(a.device, doc, change_at(0xa1, 9))});
  EXPECT_EQ(extra.results.size(), 2u);

  server_.list_doc_deleted(a.personal.id, doc);
  auto docs = call(api_docs_since(t(), a.device.token, a.personal.id, 0));
  ASSERT_TRUE(docs.has_value());
  std::set<std::string> deleted;
  for (const auto& d : docs->docs) {
    if (d.deleted) deleted.insert(d.id);
  }
  EXPECT_EQ(deleted, std::set<std::string>{doc});

  DocInfo bad;
  bad.id = "../escape";
  bad.kind = "page";
  server_.list_doc(a.personal.id, bad);
  auto listed = call(api_docs_since(t(), a.device.token, a.personal.id, docs->latest_seq));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->docs.size(), 1u);
  EXPECT_EQ(listed->docs[0].id, "../escape");

  server_.members_without_keys(team.id);
  auto members = call(api_members(t(), a.device.token, team.id));
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->members.size(), 1u);
  EXPECT_FALSE(members->members[0].keys.has_value());

  server_.hide_space_from_me(team.id);
  SpaceMembership odd;
  odd.id = "a/b";
  odd.kind = "team";
  odd.role = "editor";
  server_.add_to_me(a.device.user_id(), odd);
  auto me = call(api_me(t(), a.device.token));
  ASSERT_TRUE(me.has_value());
  ASSERT_EQ(me->spaces.size(), 2u);
  EXPECT_EQ(me->spaces[0].id, a.personal.id);
  EXPECT_EQ(me->spaces[1].id, "a/b");

  // Hidden from /me but still a member; once removed, its requests say so.
  ASSERT_TRUE(call(api_roster(t(), a.device.token, team.id, 0)).has_value());
  server_.remove_member(team.id, a.device.user_id());
  auto gone = call(api_roster(t(), a.device.token, team.id, 0));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "not_member");
}

// One socket of a device, read one event at a time.
struct LiveEnd {
  EventSocket socket;
  EventV2 next(SyncHarness& h) {
    auto got = h.run(socket.reader.next());
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got) return {};
    auto event = from_json_text<EventV2>(*got);
    EXPECT_TRUE(event.has_value()) << *got;
    return event ? *event : EventV2{};
  }
  void send(SyncHarness& h, const EventV2& event) {
    ASSERT_TRUE(h.run(socket.writer.send(record_to_json(event))).has_value());
  }
};

EventV2 sub_event(std::vector<std::string> docs) {
  EventV2 e;
  e.t = "sub";
  e.docs = std::move(docs);
  return e;
}

TEST_F(NetSyncServer, TheLiveSocketCarriesChangesAndAcknowledgesPushes) {
  HarnessAccount a = h_.create_account();
  HarnessDevice phone = h_.add_device(a.device, "Teléfono");
  HarnessDevice tablet = h_.add_device(a.device, "Tableta");
  std::string doc = h_.create_doc(a.device, a.personal);
  auto refused = call(connect_events(t(), "not-a-token"));
  ASSERT_FALSE(refused.has_value());
  auto open = [&](const HarnessDevice& d) {
    auto socket = call(connect_events(t(), d.token));
    EXPECT_TRUE(socket.has_value()) << socket.error().message;
    return LiveEnd{socket ? std::move(*socket) : EventSocket{}};
  };
  LiveEnd p = open(phone);
  LiveEnd tab = open(tablet);
  std::vector<int> upgrades;
  for (const auto& c : server_.calls()) {
    if (c.endpoint == "events") upgrades.push_back(c.status);
  }
  EXPECT_EQ(upgrades, (std::vector<int>{401, 101, 101}));
  EventV2 hello_p = p.next(h_);
  EventV2 hello_t = tab.next(h_);
  EXPECT_EQ(hello_p.t, "hello");
  EXPECT_GE(hello_p.id.value_or(0), 1);
  EXPECT_NE(hello_p.id, hello_t.id);

  // Only what the device may read is confirmed.
  p.send(h_, sub_event({doc, "no-such-doc"}));
  EventV2 sub = p.next(h_);
  EXPECT_EQ(sub.t, "sub");
  EXPECT_EQ(sub.docs, (std::vector<std::string>{doc}));
  EXPECT_EQ(server_.live_subscriptions(phone.device_id()).size(), 1u);

  // A change of the document: relayed whole to its subscriber, announced to the other member.
  h_.push(a.device, a.personal, {h_.seal(a.device, doc, change_at(0xa1, 1))});
  EventV2 relayed = p.next(h_);
  EXPECT_EQ(relayed.t, "change");
  EXPECT_EQ(relayed.space, a.personal.id);
  ASSERT_TRUE(relayed.change.has_value());
  EXPECT_EQ(relayed.change->seq, 1);
  EXPECT_EQ(relayed.prev, 0);
  EventV2 seq = tab.next(h_);
  EXPECT_EQ(seq.t, "seq");
  EXPECT_EQ(seq.space, a.personal.id);
  EXPECT_EQ(seq.seq, 1);

  // The tablet joins the document: the phone hears of it, then of its presence.
  tab.send(h_, sub_event({doc}));
  EXPECT_EQ(tab.next(h_).docs, (std::vector<std::string>{doc}));
  EventV2 join = p.next(h_);
  EXPECT_EQ(join.t, "presence");
  EXPECT_EQ(join.code, "join");
  EXPECT_EQ(join.from, tablet.device_id());
  EventV2 presence;
  presence.t = "presence";
  presence.doc = doc;
  presence.data = "1:c2VsbG8=";
  tab.send(h_, presence);
  EventV2 heard = p.next(h_);
  EXPECT_EQ(heard.t, "presence");
  EXPECT_EQ(heard.from, tablet.device_id());
  EXPECT_EQ(heard.data, presence.data);
  EXPECT_FALSE(heard.code.has_value());

  // The phone pushes on the socket: answered there with the seq before it, relayed to the tablet.
  ChangeDto mine = h_.seal(phone, doc, change_at(0xc3, 1));
  p.send(h_, push_event(7, a.personal.id, mine));
  EventV2 ack = p.next(h_);
  EXPECT_EQ(ack.t, "ack");
  EXPECT_EQ(ack.id, 7);
  EXPECT_EQ(ack.seq, 2);
  EXPECT_EQ(ack.prev, 1);
  EXPECT_EQ(server_.latest_seq(a.personal.id), 2);
  EventV2 to_tablet = tab.next(h_);
  EXPECT_EQ(to_tablet.t, "change");
  EXPECT_EQ(to_tablet.prev, 1);

  // A chosen refusal stores nothing.
  server_.set_live_faults(LiveFaults{.nack_code = "rate_limited"});
  p.send(h_, push_event(8, a.personal.id, h_.seal(phone, doc, change_at(0xc3, 2))));
  EventV2 nack = p.next(h_);
  EXPECT_EQ(nack.t, "nack");
  EXPECT_EQ(nack.id, 8);
  EXPECT_EQ(nack.code, "rate_limited");
  EXPECT_EQ(server_.latest_seq(a.personal.id), 2);
  server_.clear_faults();

  // Leaving the document, and closing the socket, say "leave".
  tab.send(h_, sub_event({}));
  EXPECT_EQ(tab.next(h_).docs, (std::vector<std::string>{}));
  EventV2 left = p.next(h_);
  EXPECT_EQ(left.code, "leave");
  EXPECT_EQ(left.from, tablet.device_id());
  tab.send(h_, sub_event({doc}));
  tab.next(h_);
  EXPECT_EQ(p.next(h_).code, "join");
  h_.run(tab.socket.writer.close());
  EventV2 closed = p.next(h_);
  EXPECT_EQ(closed.code, "leave");
  EXPECT_EQ(closed.from, tablet.device_id());
}

TEST_F(NetSyncServer, LiveFaultsRefuseGreetAndDropAndRepeat) {
  HarnessAccount a = h_.create_account();
  HarnessDevice phone = h_.add_device(a.device, "Teléfono");
  std::string doc = h_.create_doc(a.device, a.personal);

  server_.set_live_faults(LiveFaults{.refused_devices = {phone.device_id()}});
  EXPECT_FALSE(call(connect_events(t(), phone.token)).has_value());

  server_.set_live_faults(LiveFaults{.greet_and_drop = {phone.device_id()}});
  auto dropped = call(connect_events(t(), phone.token));
  ASSERT_TRUE(dropped.has_value());
  LiveEnd d{std::move(*dropped)};
  EXPECT_EQ(d.next(h_).t, "hello");
  EXPECT_FALSE(h_.run(d.socket.reader.next()).has_value());

  server_.set_live_faults(LiveFaults{.drop = 1, .repeat = 1});
  auto socket = call(connect_events(t(), phone.token));
  ASSERT_TRUE(socket.has_value());
  LiveEnd p{std::move(*socket)};
  EXPECT_EQ(p.next(h_).t, "hello");
  p.send(h_, sub_event({doc}));  // its answer is the dropped event
  h_.push(a.device, a.personal, {h_.seal(a.device, doc, change_at(0xa1, 1))});
  EventV2 first = p.next(h_);
  EventV2 again = p.next(h_);
  EXPECT_EQ(first.t, "change");
  EXPECT_EQ(record_to_json(first), record_to_json(again));

  // A withheld ack still stores the push.
  server_.set_live_faults(LiveFaults{.withhold_acks = true});
  p.send(h_, push_event(3, a.personal.id, h_.seal(phone, doc, change_at(0xc3, 1))));
  h_.push(a.device, a.personal, {h_.seal(a.device, doc, change_at(0xa1, 2))});
  EventV2 next = p.next(h_);
  EXPECT_EQ(next.t, "change");
  EXPECT_EQ(next.change->seq, 3);
  EXPECT_EQ(server_.latest_seq(a.personal.id), 3);
}

TEST_F(NetSyncServer, TheDataFolderHoldsTheAccountsCredentials) {
  HarnessAccount a = h_.create_account();
  std::filesystem::path folder = SyncHarness::write_data_folder(a.device, dir_.path() / "data");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "app.json"));

  SecretServiceBackend backend(SyncHarness::keyring_off());
  auto opened = open_account_repo_with(folder, "Personal", backend);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto repo = opened->repo->lock();
  EXPECT_EQ(repo->user_id, a.device.user_id());
  EXPECT_EQ(repo->personal_space, a.personal.id);
  auto loaded = syncstore_load_account(*repo);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(record_to_json(**loaded), record_to_json(a.device.credentials));
}

}  // namespace
}  // namespace vell::testing
