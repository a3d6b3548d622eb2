// The live connection against the in-test server: a change another device pushes reaches an
// open page over the socket without a pull; a change lost on the way, and a lost connection,
// are settled by the next pass with nothing missing and nothing twice.
#include <gtest/gtest.h>

#include <thread>

#include "crdt/editor.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/keyring.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/live.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

template <class F>
void eventually(F done, const char* what) {
  bool ok = done();
  for (int i = 0; i < 2000 && !ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = done();
  }
  ASSERT_TRUE(ok) << what;
}

class NetLive : public ::testing::Test {
 protected:
  NetLive() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}
  void TearDown() override {
    if (loop_.valid()) loop_.abort();
  }

  std::shared_ptr<SyncHandle> engine(const HarnessAccount& a) {
    auto h = h_.open_engine(a, dir_.path() / "data");
    h->compaction_threshold = uint64_t{1} << 40;
    return h;
  }
  int64_t applied_seq(SyncHandle& h, const std::string& doc) {
    auto repo = h.ctx->repo->lock();
    auto r = syncstore_doc_row(*repo, doc);
    return r ? r->applied_seq : -1;
  }

  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
  JoinHandle<void> loop_;
  std::shared_ptr<SyncHandle> h_engine_;
};

TEST_F(NetLive, ChangesArriveOverTheSocketAndThePassSettlesWhatItMissed) {
  HarnessAccount a = h_.create_account();
  HarnessDevice writer = h_.add_device(a.device, "Escritorio");
  std::string doc = h_.create_doc(writer, a.personal);
  PageEditor e = editor_new(doc_new(doc), 0x5151, false);
  e.clock = [] { return int64_t{5000}; };
  DocState replica = doc_new(doc);
  auto write = [&](std::string text) {
    editor_insert_text(e, TextTarget::title(), rich_text_len_utf16(doc_refresh_view(e.doc).title),
                       text);
    std::vector<ChangeDto> sealed;
    for (DocChange& c : editor_take_changes(e)) {
      doc_apply_change(replica, c);
      sealed.push_back(h_.seal(writer, doc, c));
    }
    h_.push(writer, a.personal, sealed);
  };
  auto same_as_replica = [&] {
    return SyncHarness::doc_state_json(*h_engine_, doc) == doc_snapshot_json(replica);
  };

  write("a");
  h_engine_ = engine(a);
  SyncHandle& h = *h_engine_;
  // The second pass pulls back what the first pushed of the device's own, so the space's cursor
  // is at the server's head.
  ASSERT_TRUE(h_.run(sync_pass(h)));
  ASSERT_TRUE(h_.run(sync_pass(h)));
  {
    auto repo = h.ctx->repo->lock();
    ASSERT_TRUE(repo_page_view(*repo, doc).has_value());
  }
  loop_ = h_.runtime().spawn(live_loop(h_engine_));
  eventually([&] { return server_.live_subscriptions(a.device.device_id()).contains(doc); },
             "the open page is subscribed");
  EXPECT_TRUE(h.status.current().live);

  // In order: applied from the socket, no pull.
  const size_t pulls = server_.count("api_changes_since");
  write("b");
  eventually([&] { return applied_seq(h, doc) == server_.latest_seq(a.personal.id); },
             "the live change applied");
  EXPECT_EQ(server_.count("api_changes_since"), pulls);

  // One change lost on the way: the next one waits, expires, and the pass fetches both.
  server_.set_live_faults(LiveFaults{.drop = 1});
  write("c");
  write("d");
  eventually([&] { return h.sync_wake.blocking_wait_until(*h.ctx->clock, h.ctx->clock->now()); },
             "the gap wakes the sync task");
  ASSERT_TRUE(h_.run(sync_pass(h)));
  EXPECT_EQ(applied_seq(h, doc), server_.latest_seq(a.personal.id));

  // The connection dropped: the loop connects again and subscribes anew; meanwhile a change
  // went by, and the pass woken by the drop brings it.
  server_.clear_faults();
  server_.http().drop_websockets();
  write("e");
  eventually([&] { return h.sync_wake.blocking_wait_until(*h.ctx->clock, h.ctx->clock->now()); },
             "the drop wakes the sync task");
  ASSERT_TRUE(h_.run(sync_pass(h)));
  eventually([&] { return server_.live_subscriptions(a.device.device_id()).contains(doc); },
             "subscribed again");
  write("f");
  eventually([&] { return applied_seq(h, doc) == server_.latest_seq(a.personal.id); },
             "live again");

  h.revoked = true;
  loop_.abort();
  {
    auto repo = h.ctx->repo->lock();
    ASSERT_TRUE(repo_page_close(*repo, doc).has_value());
  }
  EXPECT_TRUE(same_as_replica()) << "nothing missing, nothing twice";
}

// Queued changes of a subscribed page go up on the socket, one answer at a time; a refusal
// without a code keeps the document off the socket until the next pass, its rows queued.
TEST_F(NetLive, QueuedChangesOfAWatchedPageArePushedLive) {
  HarnessAccount a = h_.create_account();
  h_engine_ = engine(a);
  SyncHandle& h = *h_engine_;
  std::string doc = h_.queue_changes(a, h, 3);
  // A pass that learns the space but cannot push: the rows stay for the socket.
  FaultRule refuse;
  refuse.method = "POST";
  refuse.path = "/v2/spaces/" + a.personal.id + "/changes";
  refuse.kind = FaultRule::Kind::Status;
  refuse.times = -1;
  server_.add_fault(refuse);
  (void)h_.run(sync_pass(h));
  auto pending = [&] {
    auto repo = h.ctx->repo->lock();
    return syncstore_pending_count(*repo);
  };
  const int64_t queued = pending();
  ASSERT_GT(queued, 0);
  {
    // Held open as an editor would hold it; nothing else reaches this document here.
    auto repo = h.ctx->repo->lock();
    repo->open_pages.emplace(doc, OpenPage{});
  }
  const int64_t head = server_.latest_seq(a.personal.id);
  server_.clear_faults();
  server_.set_live_faults(LiveFaults{.nack_code = ""});
  loop_ = h_.runtime().spawn(live_loop(h_engine_));
  eventually([&] { return h.live.blocked_docs.lock()->contains(doc); }, "refused and blocked");
  EXPECT_EQ(pending(), queued);
  EXPECT_EQ(server_.latest_seq(a.personal.id), head);

  server_.set_live_faults({});
  reset_session_pending(h);
  eventually([&] { return pending() == 0; }, "pushed live");
  EXPECT_EQ(server_.latest_seq(a.personal.id), head + queued);
  EXPECT_EQ(server_.count("api_push_changes"), 0u);
  EXPECT_TRUE(live_seq_covered(h.live, a.personal.id, head + queued));
  h.revoked = true;
  loop_.abort();
  auto repo = h.ctx->repo->lock();
  repo->open_pages.erase(doc);
}

// A server that greets and drops: each wait is twice the one before, the greeting earns no
// short delay, so the device does not reconnect (and run a pass) every second.
TEST_F(NetLive, AServerThatGreetsAndDropsIsAskedLessAndLessOften) {
  HarnessAccount a = h_.create_account();
  h_engine_ = engine(a);
  SyncHandle& h = *h_engine_;
  auto clock = std::make_shared<ManualClock>();
  h.ctx->clock = clock;
  h.live.random = [] { return uint64_t{0}; };
  server_.set_live_faults(LiveFaults{.greet_and_drop = {a.device.device_id()}});
  auto upgrades = [&] { return server_.count("events"); };
  auto dropped = [&] { return h.sync_wake.blocking_wait_until(*clock, clock->now()); };
  loop_ = h_.runtime().spawn(live_loop(h_engine_));
  size_t seen = 0;
  for (int64_t wait_ms : {1000, 2000, 4000, 8000}) {
    eventually([&] { return upgrades() == seen + 1; }, "connected");
    eventually(dropped, "the drop wakes the sync task");
    ++seen;
    // The loop is asleep on the manual clock once the drop is handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock->advance(std::chrono::milliseconds(wait_ms - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(upgrades(), seen) << "too early after " << wait_ms << " ms";
    clock->advance(std::chrono::milliseconds(1));
  }
  eventually([&] { return upgrades() == seen + 1; }, "connected again");
  h.revoked = true;
  loop_.abort();
}

}  // namespace
}  // namespace vell::testing
