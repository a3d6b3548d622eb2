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
#include "engine/testing/harness_engine.hpp"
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
    auto h = harness_engine(a.device, dir_.path() / "data", h_.transport());
    h->ctx->keys->store_space_key(a.personal.current());
    return h;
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

// `n` queued changes of a document the server knows, made from the account's own first change
// with rising counters; the document's key in the ring.
std::string queue_changes(SyncHarness& harness, const HarnessAccount& a, SyncHandle& h, int n) {
  std::string doc = harness.create_doc(a.device, a.personal);
  auto dk = harness.doc_keys(doc, 1);
  EXPECT_TRUE(dk);
  EXPECT_TRUE(h.ctx->keys->install_doc_key(doc, 1, dk->dk));
  auto repo = h.ctx->repo->lock();
  EXPECT_TRUE(syncstore_ensure_doc_row(*repo, a.personal.id, doc, "page", 1));
  EXPECT_TRUE(repo->conn.exec(
      "DELETE FROM outbox WHERE doc_id <> (SELECT doc_id FROM outbox ORDER BY id LIMIT 1)"));
  auto insert = repo->conn.prepare(
      "INSERT INTO outbox (space_id, doc_id, ctr, n, kv, data, sig, created_at, actor) "
      "SELECT ?1, ?2, ?3, n, kv, data, sig, created_at, actor FROM outbox ORDER BY id LIMIT 1");
  EXPECT_TRUE(insert);
  for (int i = 1; i <= n; ++i) {
    insert->reset();
    insert->bind_text(1, a.personal.id);
    insert->bind_text(2, doc);
    insert->bind_int64(3, 1000 + i);
    EXPECT_TRUE(insert->step());
  }
  EXPECT_TRUE(repo->conn.exec("DELETE FROM outbox WHERE doc_id <> '" + doc + "'"));
  return doc;
}

int64_t pending(SyncHandle& h) {
  auto repo = h.ctx->repo->lock();
  return syncstore_pending_count(*repo);
}

TEST_F(NetSyncPass, TwelveHundredChangesGoAsFiveHundredFiveHundredTwoHundred) {
  HarnessAccount a = h_.create_account();
  auto h = engine(a);
  queue_changes(h_, a, *h, 1200);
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
    queue_changes(h_, a, *h, 3);
    ASSERT_EQ(pending(*h), 3);
    server_.set_push_fault(a.personal.id, fault);
    ASSERT_TRUE(pass(*h));
    EXPECT_EQ(pending(*h), 0) << static_cast<int>(fault);
    EXPECT_EQ(server_.stored_changes(a.personal.id).size(), 3u);
  }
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
  std::string doc = queue_changes(h_, a, *h, 3);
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
