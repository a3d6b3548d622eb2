// Whole passes against the in-test sync server: accounts and spaces made by the harness, the
// engine on the data folder account creation leaves. A space that fails ends its own steps
// only; a team space the me record leaves out goes only once the space itself says so.
#include <gtest/gtest.h>

#include "engine/repo/account_repo.hpp"
#include "engine/repo/lookups.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/trash.hpp"
#include "engine/store/keyring.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/directory.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/keys_pin.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

class NetSyncPass : public ::testing::Test {
 protected:
  NetSyncPass() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}

  // The engine of the account's first device, on its data folder.
  std::shared_ptr<SyncHandle> engine(const HarnessAccount& a) {
    return h_.open_engine(a, dir_.path() / "data");
  }
  SyncResult<void> pass(SyncHandle& h) { return h_.run(sync_pass(h)); }
  bool listed(const std::string& space) {
    for (const SyncCall& c : server_.calls()) {
      if (c.endpoint == "api_docs_since" && c.target.find(space) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
};

// A space whose keys cannot be had used to end the pass there: the spaces after it were not
// pulled and nothing was pushed.
TEST_F(NetSyncPass, ASpaceWithoutKeysDoesNotStopTheOthers) {
  HarnessAccount a = h_.create_account();
  HarnessSpace locked = h_.create_space(a.device);
  HarnessSpace open = h_.create_space(a.device);
  std::string doc = h_.create_doc(a.device, open);
  auto h = engine(a);
  h->ctx->keys->store_space_key(open.current());
  // The server holds no envelope of the locked space for this user.
  FaultRule keyless;
  keyless.method = "GET";
  keyless.path = "/v2/spaces/" + locked.id + "/keys";
  keyless.kind = FaultRule::Kind::Status;
  keyless.times = -1;
  keyless.status = 200;
  keyless.body = R"({"envelopes":[],"epoch":0,"chain":[]})";
  server_.add_fault(keyless);

  auto r = pass(*h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::KeyEpochStale);
  EXPECT_EQ(r.error().message, "no key for space " + locked.id);
  EXPECT_TRUE(listed(open.id));
  EXPECT_FALSE(listed(locked.id));
  auto repo = h->ctx->repo->lock();
  auto row = syncstore_doc_row(*repo, doc);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->space_id, open.id);
}

TEST_F(NetSyncPass, APassOverPersonalAndTeamSpacesStoresTheirRows) {
  HarnessAccount a = h_.create_account();
  HarnessSpace team = h_.create_space(a.device);
  HarnessSpace second = h_.create_space(a.device);
  auto h = engine(a);
  h->ctx->keys->store_space_key(team.current());
  h->ctx->keys->store_space_key(second.current());
  auto r = pass(*h);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> order;
  for (const SyncCall& c : server_.calls()) {
    if (c.endpoint != "api_roster") continue;
    for (const std::string* id : {&a.personal.id, &team.id, &second.id}) {
      if (c.target.find(*id) != std::string::npos) order.push_back(*id);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{a.personal.id, team.id, second.id}));
  auto repo = h->ctx->repo->lock();
  auto personal = syncstore_space(*repo, a.personal.id);
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->roster_n, 1) << "the genesis entry was verified";
  EXPECT_TRUE(syncstore_space(*repo, team.id));
  EXPECT_EQ(server_.count("api_create_space"), 3u) << "the harness made all three; the pass none";
}

// The spaces of one endpoint's requests, in the order they were asked, among `ids`.
std::vector<std::string> asked(const SyncServer& server, std::string_view endpoint,
                               const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const SyncCall& c : server.calls()) {
    if (c.endpoint != endpoint) continue;
    for (const std::string& id : ids) {
      if (c.target.find(id) != std::string::npos) out.push_back(id);
    }
  }
  return out;
}

// Personal first, the team spaces in the me record's order, the guest space last; a guest
// space gets its document list but neither a key fetch nor a roster request.
TEST_F(NetSyncPass, APassGoesPersonalTeamsThenGuestAndAsksTheGuestSpaceForItsListOnly) {
  HarnessAccount a = h_.create_account();
  HarnessAccount owner = h_.create_account("Dueña");
  HarnessSpace first = h_.create_space(a.device);
  HarnessSpace second = h_.create_space(a.device);
  HarnessSpace theirs = h_.create_space(owner.device);
  std::string page = h_.create_doc(owner.device, theirs);
  h_.share_doc(owner.device, theirs, page, a.device);
  auto h = engine(a);
  h->ctx->keys->store_space_key(first.current());
  h->ctx->keys->store_space_key(second.current());
  auto r = pass(*h);
  ASSERT_TRUE(r) << r.error().message;
  const std::vector<std::string> all{a.personal.id, first.id, second.id, theirs.id};
  EXPECT_EQ(asked(server_, "api_docs_since", all), all);
  EXPECT_EQ(asked(server_, "api_roster", all),
            (std::vector<std::string>{a.personal.id, first.id, second.id}));
  EXPECT_TRUE(asked(server_, "api_space_keys", {theirs.id}).empty());
  auto repo = h->ctx->repo->lock();
  auto guest = syncstore_space(*repo, theirs.id);
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->role, "guest");
  auto doc = syncstore_doc_row(*repo, page);
  ASSERT_TRUE(doc) << "the shared page is listed";
  EXPECT_EQ(doc->space_id, theirs.id);
}

// The roster is read from its stored position (whole while no member rows are stored); new
// entries make the whole chain be read and verified again, and the position moves past the
// newest entry.
TEST_F(NetSyncPass, TheRosterIsAskedFromItsPositionAndReadWholeWhenItGrew) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account("Otro");
  HarnessSpace team = h_.create_space(a.device);
  auto h = engine(a);
  h->ctx->keys->store_space_key(team.current());
  auto since = [&] {
    std::vector<std::string> out;
    for (const SyncCall& c : server_.calls()) {
      if (c.endpoint != "api_roster" || c.target.find(team.id) == std::string::npos) continue;
      out.push_back(c.target.substr(c.target.find('?') + 1));
    }
    server_.clear_calls();
    return out;
  };
  auto roster_n = [&] {
    auto repo = h->ctx->repo->lock();
    return syncstore_space(*repo, team.id).value_or(SpaceRow{}).roster_n;
  };
  ASSERT_TRUE(pass(*h));
  EXPECT_EQ(since(), std::vector<std::string>{"since=0"});
  EXPECT_EQ(roster_n(), 1);

  ASSERT_TRUE(pass(*h));
  EXPECT_EQ(since(), std::vector<std::string>{"since=0"}) << "no member rows: the whole roster";
  EXPECT_EQ(roster_n(), 1);

  {
    // The member rows the verified roster leaves.
    auto repo = h->ctx->repo->lock();
    auto add = repo->conn.prepare(
        "INSERT INTO member (space_id, user_id, role, sign_pub, joined_at) "
        "VALUES (?1, ?2, 'owner', ?3, 1)");
    ASSERT_TRUE(add);
    add->bind_text(1, team.id);
    add->bind_text(2, a.device.user_id());
    add->bind_text(3, sign_user_keys(a.device.user).sign_pub);
    ASSERT_TRUE(add->step());
  }
  ASSERT_TRUE(pass(*h));
  EXPECT_EQ(since(), std::vector<std::string>{"since=1"}) << "nothing new: one request";
  EXPECT_EQ(roster_n(), 1);

  h_.add_member(a.device, team, b.device);  // an "add" and a "rotate" entry
  h->ctx->keys->store_space_key(team.current());
  server_.clear_calls();
  ASSERT_TRUE(pass(*h));
  EXPECT_EQ(since(), (std::vector<std::string>{"since=1", "since=0"}));
  EXPECT_EQ(roster_n(), server_.roster_head(team.id) + 1);
}

// The me record alone used to erase a team space: it now goes once its roster answers that
// the user is not in it.
TEST_F(NetSyncPass, ATeamSpaceMissingFromMeGoesOnlyOnItsRostersWord) {
  HarnessAccount a = h_.create_account();
  HarnessSpace team = h_.create_space(a.device);
  auto h = engine(a);
  h->ctx->keys->store_space_key(team.current());
  auto events = h->ctx->team_events.subscribe();
  ASSERT_TRUE(pass(*h));

  server_.hide_space_from_me(team.id);
  ASSERT_TRUE(pass(*h));
  {
    auto repo = h->ctx->repo->lock();
    EXPECT_TRUE(syncstore_space(*repo, team.id)) << "the roster still lists the user";
  }
  EXPECT_FALSE(events.try_recv());

  server_.remove_member(team.id, a.device.user_id());
  ASSERT_TRUE(pass(*h));
  {
    auto repo = h->ctx->repo->lock();
    EXPECT_FALSE(syncstore_space(*repo, team.id));
  }
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "removedFromSpace");
}

int64_t pending(SyncHandle& h) {
  auto repo = h.ctx->repo->lock();
  return syncstore_pending_count(*repo);
}

TEST_F(NetSyncPass, TwelveHundredChangesGoAsFiveHundredFiveHundredTwoHundred) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  h_.queue_changes(a, *h, 1200);
  ASSERT_EQ(pending(*h), 1200);
  auto r = pass(*h);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server_.count("api_push_changes"), 3u);
  EXPECT_EQ(pending(*h), 0);
  EXPECT_EQ(server_.stored_changes(a.personal.id).size(), 1200u);
}

TEST_F(NetSyncPass, ResultsInAnotherOrderOrForChangesNobodySentAreMatchedByTheirIds) {
  for (PushFault fault : {PushFault::Reverse, PushFault::Extra}) {
    HarnessAccount a = h_.create_account();
    auto h = engine(a);
    h_.queue_changes(a, *h, 3);
    ASSERT_EQ(pending(*h), 3);
    server_.set_push_fault(a.personal.id, fault);
    ASSERT_TRUE(pass(*h));
    EXPECT_EQ(pending(*h), 0) << static_cast<int>(fault);
    EXPECT_EQ(server_.stored_changes(a.personal.id).size(), 3u);
  }
}

// A space whose pull never comes back used to end the pass as "offline" there, though the
// server answered everything else: the spaces after it and the own push waited for it.
TEST_F(NetSyncPass, ASpaceWhosePullIsStuckDoesNotStopTheOthers) {
  HarnessAccount a = h_.create_account();
  HarnessSpace stuck = h_.create_space(a.device);
  HarnessSpace open = h_.create_space(a.device);
  auto h = engine(a);
  h->ctx->keys->store_space_key(stuck.current());
  h->ctx->keys->store_space_key(open.current());
  h_.queue_changes(a, *h, 2);
  FaultRule lost;
  lost.method = "GET";
  lost.path = "/v2/spaces/" + stuck.id + "/docs";
  lost.kind = FaultRule::Kind::Drop;
  lost.times = -1;
  server_.add_fault(lost);

  auto r = pass(*h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Offline);
  EXPECT_TRUE(listed(open.id));
  EXPECT_EQ(pending(*h), 0) << "the own changes went";

  // A server that is gone still ends the pass at the first space.
  server_.clear_faults();
  server_.clear_calls();
  FaultRule down;
  down.path = "/v2/*";
  down.kind = FaultRule::Kind::Drop;
  down.times = -1;
  server_.add_fault(down);
  EXPECT_EQ(pass(*h).error().kind, SyncError::Kind::Offline);
  EXPECT_FALSE(listed(open.id));
}

std::vector<std::string> rejected_texts(SyncHandle& h) {
  auto repo = h.ctx->repo->lock();
  auto stmt = repo->conn.prepare(
      "SELECT DISTINCT rejected FROM outbox WHERE rejected IS NOT NULL ORDER BY rejected");
  std::vector<std::string> out;
  while (stmt && *stmt->step() == Step::Row) out.emplace_back(stmt->column_text(0));
  return out;
}

// One more queued change of `doc`, copied from one of its rows with a new counter.
void queue_one_more(SyncHandle& h, const std::string& doc, int64_t ctr) {
  auto repo = h.ctx->repo->lock();
  auto insert = repo->conn.prepare(
      "INSERT INTO outbox (space_id, doc_id, ctr, n, kv, data, sig, created_at, actor) "
      "SELECT space_id, doc_id, ?2, n, kv, data, sig, created_at, actor FROM outbox "
      "WHERE doc_id = ?1 LIMIT 1");
  ASSERT_TRUE(insert);
  insert->bind_text(1, doc);
  insert->bind_int64(2, ctr);
  ASSERT_TRUE(insert->step());
}

// A change the server refused used to leave the run "idle" while its document waited for good:
// the refusal is stored on the row, the document's later changes stay behind it, and the run
// shows "error" with the refusal yet counts as done.
TEST_F(NetSyncPass, ARefusedChangeIsKeptHoldsItsDocumentAndShowsAsAnError) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::string stored;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "bad_request"},
      {"forbidden", " \t ", "forbidden"},
      {"forbidden", " no puedes", "forbidden:  no puedes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    HarnessAccount a = h_.create_account();
    auto h = engine(a);
    std::string doc = h_.queue_changes(a, *h, 2);
    server_.reject_pushes(a.personal.id, doc, c.code, c.message);
    auto r = h_.run(sync_now_with_status(*h));
    ASSERT_TRUE(r) << r.error().message;
    SyncStatus st = h->status.current();
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.error_code, c.code.value_or("bad_request"));
    EXPECT_EQ(st.error, c.stored);
    EXPECT_TRUE(st.last_sync_at) << "the run counts as done";
    EXPECT_EQ(rejected_texts(*h), std::vector<std::string>{c.stored});
    EXPECT_TRUE(server_.stored_changes(a.personal.id).empty());

    queue_one_more(*h, doc, 5000);
    server_.clear_faults();
    server_.clear_calls();
    ASSERT_TRUE(pass(*h));
    EXPECT_EQ(server_.count("api_push_changes"), 0u) << "held behind the refused row";
    EXPECT_EQ(pending(*h), 1);
  }
}

// A push the server refuses as a whole ("bad_request" for the request) ends the run with that
// error and refuses no row: the changes stay queued for the next run.
TEST_F(NetSyncPass, APushRefusedAsAWholeKeepsItsChangesQueued) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  h_.queue_changes(a, *h, 3);
  FaultRule refused;
  refused.method = "POST";
  refused.path = "/v2/spaces/" + a.personal.id + "/changes";
  refused.kind = FaultRule::Kind::Status;
  refused.status = 400;
  refused.body = R"({"code":"bad_request","message":"body too odd"})";
  server_.add_fault(refused);
  auto r = h_.run(sync_now_with_status(*h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bad_request");
  EXPECT_EQ(h->status.current().state, "error");
  EXPECT_EQ(h->status.current().error_code, "bad_request");
  EXPECT_EQ(pending(*h), 3);
  EXPECT_TRUE(rejected_texts(*h).empty());
  ASSERT_TRUE(pass(*h)) << "the fault was used once";
  EXPECT_EQ(pending(*h), 0);
}

// Changes sealed under a key version the server has moved past are sent again under the new
// one, once the document list has brought it.
TEST_F(NetSyncPass, ChangesUnderAnOldDocumentKeyGoAgainUnderTheNewOne) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  std::string doc = h_.queue_changes(a, *h, 3);
  ASSERT_EQ(h_.rotate_doc_key(a.device, a.personal, doc), 2u);
  auto r = pass(*h);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(pending(*h), 0);
  auto stored = server_.stored_changes(a.personal.id);
  ASSERT_EQ(stored.size(), 3u);
  for (const ChangeDto& ch : stored) EXPECT_EQ(ch.kv, 2);
}

// The server listing a document deleted used to erase what this device had written into it
// and not sent: the work is kept as a copy in the personal trash first.
TEST_F(NetSyncPass, ADocumentListedDeletedKeepsItsUnsentWorkInTheTrash) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  std::string doc = h_.create_doc(a.device, a.personal);
  {
    auto repo = h->ctx->repo->lock();
    auto made = repo_create_page_doc(*repo, ParentRef{ParentKind::Space, a.personal.id}, doc,
                                     std::nullopt, [](PageEditor& e, const NewPage& page) {
                                       edit_init_page_meta(e, page, "Sin enviar", std::nullopt);
                                     });
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(syncstore_set_key_ver(*repo, doc, 1));
  }
  server_.list_doc_deleted(a.personal.id, doc);
  ASSERT_TRUE(pass(*h));
  auto repo = h->ctx->repo->lock();
  EXPECT_FALSE(syncstore_doc_row(*repo, doc));
  std::vector<PageSummary> trash = repo_trash(*repo);
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(page_index_title(*repo, trash[0].id), "Sin enviar");
}

// An id that may not stand in a request path is dropped where it enters, instead of being
// stored and failing every later pass.
TEST_F(NetSyncPass, RefusedIdsFromTheServerAreDropped) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  DocInfo bad;
  bad.id = "../etc";
  bad.kind = "page";
  bad.key_version = 1;
  server_.list_doc(a.personal.id, bad);
  SpaceMembership odd;
  odd.id = "a/b";
  odd.kind = "team";
  odd.role = "editor";
  server_.add_to_me(a.device.user_id(), odd);
  ASSERT_TRUE(pass(*h));
  ASSERT_TRUE(pass(*h));
  auto repo = h->ctx->repo->lock();
  EXPECT_FALSE(syncstore_doc_row(*repo, "../etc"));
  EXPECT_FALSE(syncstore_space(*repo, "a/b"));
}

TEST_F(NetSyncPass, ASecondOwnDeviceIsResolvedFromTheOwnKeysAlone) {
  HarnessAccount a = h_.create_account();
  HarnessDevice tablet = h_.add_device(a.device, "Tableta");
  auto h = engine(a);
  PassContext pass;
  SignerLookup found = h_.run(signer_keys(*h, tablet.device_id(), pass, a.personal.id));
  EXPECT_EQ(found.state, SignerLookup::State::Found);
  ASSERT_TRUE(found.cert);
  EXPECT_EQ(found.cert->u, a.device.user_id());
  EXPECT_EQ(server_.count("api_members"), 0u);
}

// The own devices are asked for once per pass, however many unknown devices turn up in it.
TEST_F(NetSyncPass, TheOwnDevicesAreFetchedOncePerPass) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  const std::string own_keys = "/v2/users/" + a.device.user_id() + "/keys";
  auto fetched = [&] {
    size_t n = 0;
    for (const SyncCall& c : server_.calls()) n += c.target == own_keys;
    server_.clear_calls();
    return n;
  };
  PassContext pass;
  for (const char* device : {"desconocido-1", "desconocido-2", "desconocido-1"}) {
    SignerLookup r = h_.run(signer_keys(*h, device, pass, std::nullopt));
    EXPECT_EQ(r.state, SignerLookup::State::Unknown) << device;
  }
  EXPECT_EQ(fetched(), 1u);
  PassContext next;
  h_.run(signer_keys(*h, "desconocido-3", next, std::nullopt));
  EXPECT_EQ(fetched(), 1u) << "a new pass asks again";
}

// A member listed without keys used to be passed over, and a failed lookup answered as if the
// device were unknown: the member is asked for, and a failure leaves the question open.
TEST_F(NetSyncPass, MembersWithoutKeysAreFetchedAndAFailedLookupIsUndecided) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account("Otro");
  HarnessSpace team = h_.create_space(a.device);
  h_.add_member(a.device, team, b.device);
  server_.members_without_keys(team.id);
  FaultRule down;
  down.method = "GET";
  down.path = "/v2/users/" + b.device.user_id() + "/keys";
  down.kind = FaultRule::Kind::Status;
  down.status = 503;
  down.times = -1;
  server_.add_fault(down);
  auto h = engine(a);
  PassContext pass;
  SignerLookup r = h_.run(signer_keys(*h, b.device.device_id(), pass, team.id));
  EXPECT_EQ(r.state, SignerLookup::State::Undecided);
  size_t asked = 0;
  for (const SyncCall& c : server_.calls()) {
    if (c.target == down.path) ++asked;
  }
  EXPECT_GE(asked, 1u);
  // Within the same pass the space is not loaded again.
  server_.clear_calls();
  h_.run(signer_keys(*h, b.device.device_id(), pass, team.id));
  EXPECT_EQ(server_.count("api_members"), 0u);
}

TEST_F(NetSyncPass, TheServerCheckLearnsWhatTheServerOffers) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  auto summary = h_.run(check_server(*h));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->teams);
  EXPECT_EQ(*h->server_summary.lock(), *summary);
  auto task = h_.runtime().spawn(account_check_task(h));
  task.wait();
  EXPECT_EQ(server_.count("api_members"), 2u) << "one check more, then the task ended";
}

// A server that never answers is checked 20 times, 30 s apart, then left to the sync task.
TEST_F(NetSyncPass, TheServerCheckGivesUpAfterTwentyAttempts) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  auto clock = std::make_shared<ManualClock>();
  TransportOptions o;
  o.executor = h_.runtime().executor();
  o.clock = clock;
  o.backoff_base = Clock::duration::zero();
  o.connect_timeout = std::chrono::milliseconds(1000);
  h->ctx->transport = transport_new({server_.url()}, server_.pin(), {}, o);
  h->ctx->clock = clock;
  server_.stop();
  auto task = h_.runtime().spawn(account_check_task(h));
  int sleeps = 0;
  while (!task.is_finished()) {
    if (clock->waiting() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    ++sleeps;
    clock->advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(sleeps, 20);
  EXPECT_FALSE(*h->server_summary.lock());
}

// Changes the server calls stale stay queued: the space's document list is pulled after each
// request, and the run ends without error after the third sweep that moved nothing.
TEST_F(NetSyncPass, ThreeStaleSweepsEndThePushWithTheChangesQueued) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  std::string doc = h_.queue_changes(a, *h, 3);
  {
    auto repo = h->ctx->repo->lock();
    ASSERT_TRUE(syncstore_save_space(*repo, space_row_new(a.personal.id, "personal", "owner", 0)));
  }
  server_.bump_doc_key_version(a.personal.id, doc);
  server_.clear_calls();
  auto r = h_.run(sync_push_changes(*h, {}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server_.count("api_push_changes"), 3u);
  EXPECT_EQ(server_.count("api_docs_since"), 3u);
  EXPECT_EQ(pending(*h), 3);
}

TEST_F(NetSyncPass, ARevokedDeviceEndsItsSyncTask) {
  HarnessAccount a = h_.create_account();
  HarnessDevice tablet = h_.add_device(a.device, "Tableta");
  auto h = engine(a);
  auto revoked = h_.run(api_revoke_device(h_.transport(), tablet.token, a.device.device_id()));
  ASSERT_TRUE(revoked) << revoked.error().message;
  auto task = h_.runtime().spawn(sync_task(h));
  EXPECT_TRUE(task.wait());
  EXPECT_TRUE(h->revoked);
  EXPECT_EQ(h->status.current().error_code, "device_revoked");
  EXPECT_EQ(server_.count("api_me"), 1u);
}

// B's signing key pinned in A's workspace, as contact pinning leaves it.
void pin_user(SyncHarness& harness, SyncHandle& h, const HarnessAccount& of) {
  auto keys = harness.run(api_user_keys(h.ctx->transport, session_token(h), of.device.user_id()));
  ASSERT_TRUE(keys);
  tofu_observe_key(*h.ctx->repo, of.device.user_id(), keys->sign_pub);
}

void queue_notice(SyncHandle& h, const std::string& name, const std::string& value) {
  auto repo = h.ctx->repo->lock();
  sync2_kv_set(repo->conn, std::string(kInboxQueuePrefix) + name, value);
}

KvPairs queued(SyncHandle& h) {
  auto repo = h.ctx->repo->lock();
  return sync2_kv_scan(repo->conn, kInboxQueuePrefix);
}

std::string notice_for(const std::string& to, const std::string& from) {
  return R"([")" + to + R"(",{"t":"mention","from":")" + from + R"(","at":1}])";
}

TEST_F(NetSyncPass, QueuedNoticesGoToTrustedRecipientsOnly) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account("Otro");
  auto h = engine(a);
  pin_user(h_, *h, b);
  const std::string me = a.device.user_id();
  queue_notice(*h, "1", notice_for(me, me));
  queue_notice(*h, "2", "no es json");
  queue_notice(*h, "3", notice_for(b.device.user_id(), me));
  queue_notice(*h, "4", notice_for("nadie", me));
  auto r = h_.run(flush_inbox_queue(*h));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server_.count("api_send_inbox"), 1u);
  EXPECT_TRUE(queued(*h).empty());
}

TEST_F(NetSyncPass, ANoticeThatCannotGoNowHoldsTheRestOfTheQueue) {
  HarnessAccount a = h_.create_account();
  HarnessAccount b = h_.create_account("Otro");
  auto h = engine(a);
  pin_user(h_, *h, b);
  queue_notice(*h, "1", notice_for(b.device.user_id(), a.device.user_id()));
  queue_notice(*h, "2", notice_for(b.device.user_id(), a.device.user_id()));
  FaultRule down;
  down.method = "POST";
  down.path = "/v2/users/*";
  down.kind = FaultRule::Kind::Status;
  down.status = 503;
  down.times = -1;
  server_.add_fault(down);
  EXPECT_FALSE(h_.run(flush_inbox_queue(*h)));
  EXPECT_EQ(queued(*h).size(), 2u);
  server_.clear_faults();
  EXPECT_TRUE(h_.run(flush_inbox_queue(*h)));
  EXPECT_TRUE(queued(*h).empty());
  EXPECT_EQ(server_.count("api_send_inbox") >= 2u, true);
}

}  // namespace
}  // namespace vell::testing
