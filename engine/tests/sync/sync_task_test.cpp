// The sync handle, its status and the sync task on a manual clock: the stored last-sync time,
// which writes wake the page, the back-off after failed passes with a wake-up held through it,
// the outcomes a run publishes, the two process-wide slots and the pending counter.
#include <gtest/gtest.h>

#include "engine/sync/engine.hpp"
#include "engine/tests/sync/sync_engine_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using testing::SyncEngineFixture;

// The whole text has to be one signed decimal. A lone sign, a leading space or a trailing letter
// gives nullopt and not the digits read so far, and 9223372036854775808, one past INT64_MAX, is
// refused rather than clamped.
TEST(SyncLastSync, StoredTextsAreReadAsSigned64BitDecimals) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{"125", 125},
                        {"+5", 5},
                        {"-7", -7},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-", std::nullopt},
                        {"12a", std::nullopt},
                        {" 12", std::nullopt},
                        {"9223372036854775807", INT64_MAX},
                        {"9223372036854775808", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_last_sync(c.text), c.want) << c.text;
}

// The JSON is compared as text, so key order counts and an unset optional must appear as null
// instead of being left out.
TEST(SyncStatusView, KeysInOrderWithNulls) {
  SyncStatus s;
  EXPECT_EQ(
      json_to_vec(sync_status_view(s)),
      R"({"state":"idle","errorCode":null,"error":null,"lastSyncAt":null,"live":false,"pending":0})");
  // The braces fill SyncStatus by position: state, error code, error, last sync time, live,
  // pending. Reordering its members would change what this line sets.
  s = {"error", "bad_request", "bad_request: no", 42, true, 3};
  EXPECT_EQ(
      json_to_vec(sync_status_view(s)),
      R"({"state":"error","errorCode":"bad_request","error":"bad_request: no","lastSyncAt":42,"live":true,"pending":3})");
}

TEST(SyncStatusChannel, OnlyRealChangesOfPendingWakeReceivers) {
  StatusChannel ch(SyncStatus{});
  auto rx = ch.subscribe();
  // The count is already 0 in a default status, so this write must not mark the channel as
  // changed.
  ch.set_pending(0);
  EXPECT_FALSE(*rx.has_changed());
  ch.set_pending(4);
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update().pending, 4);
  // The same text twice is two changes.
  ch.replace("syncing", std::nullopt, std::nullopt, 4, false);
  EXPECT_TRUE(*rx.has_changed());
  // Marks the first replace as seen. Without this, the check after the second replace would pass
  // on the first one's change.
  rx.borrow_and_update();
  ch.replace("syncing", std::nullopt, std::nullopt, 4, false);
  EXPECT_TRUE(*rx.has_changed());
}

// replace() takes no last-sync argument, so the 77 has to survive it. set_device_revoked() in turn
// touches only the state and the error pair, leaving live, pending and the time as they were.
TEST(SyncStatusChannel, EachWriteKeepsTheFieldsItDoesNotName) {
  StatusChannel ch(SyncStatus{});
  ch.set_last_sync(77);
  ch.set_live(true);
  ch.replace("syncing", std::nullopt, std::nullopt, 2, true);
  EXPECT_EQ(ch.current().last_sync_at, 77);
  ch.set_device_revoked();
  SyncStatus s = ch.current();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error_code, "device_revoked");
  EXPECT_EQ(s.error, "this device was revoked");
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.pending, 2);
  EXPECT_EQ(s.last_sync_at, 77);
}

// The argument is the number of failures in a row, counted from 1, and the delay is 2^n seconds.
// Failure 8 gives 256 s; failure 9 would give 512 s and is cut to 300 s, where it stays.
TEST(SyncBackoff, DoublesFromTwoSecondsUpToTheInterval) {
  const int64_t want[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (unsigned i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(sync_backoff(i + 1)).count(),
              want[i])
        << "after failure " << i + 1;
  }
}

TEST(SyncRoles, RoleAtLeastTable) {
  struct Case {
    std::string_view role, needed;
    bool want;
  };
  // The match is case-sensitive, so "Editor" does not reach even "reader", and "admin" is refused
  // against "guest".
  const Case cases[] = {{"editor", "commenter", true}, {"commenter", "editor", false},
                        {"owner", "owner", true},      {"guest", "reader", false},
                        {"Editor", "reader", false},   {"reader", "reader", true},
                        {"admin", "guest", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(role_at_least(c.role, c.needed), c.want) << c.role << " " << c.needed;
  }
}

// Runs sync_task against a scripted pass on the manual clock. Time moves only through advance(),
// so a test has to settle() before it steps the clock or changes what the next run will see.
class SyncTaskTest : public SyncEngineFixture {
 protected:
  void SetUp() override {
    SyncEngineFixture::SetUp();
    repo_ = open_repo();
    h_ = handle(repo_);
    // Set before anything is spawned, so the first run already uses the script. A call that finds
    // the script empty succeeds.
    h_->pass = pass_.fn(clock_);
  }
  void TearDown() override {
    // The task loops until its device is revoked, so it is stopped before the base fixture is torn
    // down. Tests that never call start() hold an invalid handle here.
    if (task_.valid()) task_.abort();
    SyncEngineFixture::TearDown();
  }
  void start() { task_ = rt_->spawn(sync_task(h_)); }
  // The task has published the outcome of run `n` and sleeps or waits on its one timer.
  void settle(int n) {
    // This returns once run n has begun, which is too early to move the clock. The state leaves
    // "syncing" when the outcome is published and the timer is registered after that, so both are
    // awaited; an advance() before the timer exists would not count towards it.
    pass_.wait_calls(n);
    until([&] { return h_->status.current().state != "syncing" && clock_->waiting() == 1; });
  }

  SharedRepository repo_;
  std::shared_ptr<SyncHandle> h_;
  testing::ScriptedPass pass_;
  JoinHandle<void> task_;
};

TEST_F(SyncTaskTest, FirstPassAtOnceThenEveryIntervalAfterTheRun) {
  start();
  settle(1);
  EXPECT_EQ(h_->status.current().state, "idle");
  EXPECT_EQ(h_->status.current().last_sync_at, wall_ms_.load());
  {
    auto repo = repo_->lock();
    EXPECT_EQ(sync2_kv_get(repo->conn, "last_sync_at"), std::to_string(wall_ms_.load()));
  }
  clock_->advance(299s);
  EXPECT_EQ(clock_->waiting(), 1u);
  EXPECT_EQ(pass_.count(), 1);
  clock_->advance(1s);
  settle(2);
  // The clock stands still during a scripted pass, so an interval counted from the end of run 1
  // also separates the two starts by exactly 300 s.
  EXPECT_EQ(pass_.started[1] - pass_.started[0], 300s);
}

TEST_F(SyncTaskTest, BackoffAfterFailuresWithAWakeHeldThroughIt) {
  for (int i = 0; i < 3; ++i) pass_.script.push_back(std::unexpected(SyncError::offline("down")));
  start();
  const std::chrono::seconds sleeps[] = {2s, 4s, 8s};
  for (int i = 0; i < 3; ++i) {
    settle(i + 1);
    EXPECT_EQ(h_->status.current().state, "offline");
    // A wake during the back-off does not shorten it, and is kept for the wait after it.
    h_->sync_wake.notify_one();
    // Stops 1 ms short of the back-off, so a wake that cut it short would show up as an extra
    // pass.
    clock_->advance(sleeps[i] - 1ms);
    EXPECT_EQ(clock_->waiting(), 1u) << "the back-off ended early after failure " << i + 1;
    EXPECT_EQ(pass_.count(), i + 1);
    clock_->advance(1ms);
  }
  // The wake sent in the third round is still held when the 8 s end, so the fourth pass starts
  // with no further clock step.
  settle(4);
  EXPECT_EQ(h_->status.current().state, "idle");
  EXPECT_EQ(pass_.started[3] - pass_.started[2], 8s);
  // Success reset the back-off: the next failure sleeps 2 s again.
  pass_.script.push_back(std::unexpected(SyncError::internal("boom")));
  h_->sync_wake.notify_one();
  settle(5);
  EXPECT_EQ(h_->status.current().error_code, "internal");
  h_->sync_wake.notify_one();
  clock_->advance(2s);
  settle(6);
}

TEST_F(SyncTaskTest, OutcomesAsThePageSeesThem) {
  struct Case {
    SyncError error;
    std::string state;
    std::optional<std::string> code, message;
  };
  // Offline is a state of its own and publishes neither code nor message, so "connect" is dropped.
  // An api error keeps its own code and text, tampered and stale-key errors get a prefix, and an
  // internal one passes its message through.
  const Case cases[] = {
      {SyncError::offline("connect"), "offline", std::nullopt, std::nullopt},
      {SyncError::api("quota", "too big"), "error", "quota", "too big"},
      {SyncError{SyncError::Kind::Tampered, {}, "bad sig"}, "error", "tampered",
       "integrity: bad sig"},
      {SyncError{SyncError::Kind::KeyEpochStale, {}, "no key for space s"}, "error",
       "key_epoch_stale", "key unavailable: no key for space s"},
      {SyncError::internal("disk"), "error", "internal", "disk"},
  };
  // A marker value: a successful run would overwrite it with the wall time.
  h_->status.set_last_sync(5);
  for (const Case& c : cases) {
    pass_.script.push_back(std::unexpected(c.error));
    // Two layers of result: r tells whether the spawned run was joined, and r->error() is the
    // error of the sync itself.
    auto r = rt_->spawn(sync_now_with_status(*h_)).wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), c.error);
    SyncStatus s = h_->status.current();
    EXPECT_EQ(s.state, c.state) << c.error.message;
    EXPECT_EQ(s.error_code, c.code) << c.error.message;
    EXPECT_EQ(s.error, c.message) << c.error.message;
    EXPECT_EQ(s.last_sync_at, 5) << "a failed run keeps the last sync time";
  }
}

TEST_F(SyncTaskTest, RevokedDeviceEndsTheTask) {
  pass_.script.push_back(std::unexpected(SyncError::api("device_revoked", "gone")));
  start();
  // settle() cannot be used here, since it waits for a sleeping timer and an ended task has none.
  until([&] { return task_.is_finished(); });
  EXPECT_TRUE(h_->revoked);
  SyncStatus s = h_->status.current();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error_code, "device_revoked");
  EXPECT_EQ(s.error, "this device was revoked");
  EXPECT_EQ(pass_.count(), 1);
}

// A refused change holds its document for good: the run is done (time stored, no back-off),
// yet the page is told, where it used to read "idle".
TEST_F(SyncTaskTest, ARefusedRowIsReportedAfterAGoodPass) {
  // The stored text supplies both fields: the part before the colon becomes the error code and the
  // full text the message.
  add_outbox_row(repo_, "d1", "bad_request: no such block");
  add_outbox_row(repo_, "d1");
  int64_t pending = 0;
  {
    auto r = repo_->lock();
    // Counted from the repository instead of written as 2, because a new account may already have
    // a change of its own in the outbox.
    pending = syncstore_pending_count(*r);
  }
  start();
  settle(1);
  SyncStatus s = h_->status.current();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error_code, "bad_request");
  EXPECT_EQ(s.error, "bad_request: no such block");
  EXPECT_EQ(s.last_sync_at, wall_ms_.load());
  EXPECT_EQ(s.pending, pending);
  // 2 s is the first back-off step, so a run counted as failed would have its timer fire here.
  clock_->advance(2s);
  EXPECT_EQ(clock_->waiting(), 1u) << "no back-off after a done run";
  EXPECT_EQ(pass_.count(), 1);
}

TEST_F(SyncTaskTest, ManyWakesDuringARunGiveOneMoreRun) {
  pass_.hold = true;
  start();
  pass_.wait_calls(1);
  // The wake holds at most one pending notification, so three sent while run 1 is held merge into
  // a single run 2.
  for (int i = 0; i < 3; ++i) h_->sync_wake.notify_one();
  pass_.release_one();
  pass_.wait_calls(2);
  pass_.release_one();
  settle(2);
  // Gives a stray third run the chance to start before the count is checked.
  clock_->advance(1s);
  EXPECT_EQ(pass_.count(), 2);
}

TEST_F(SyncTaskTest, LastSyncTimeComesBackWithANewHandle) {
  {
    auto repo = repo_->lock();
    sync2_kv_set(repo->conn, "last_sync_at", "125");
  }
  EXPECT_EQ(handle(repo_)->status.current().last_sync_at, 125);
  {
    auto repo = repo_->lock();
    // The bad text gives no time at all; the leading 12 is not used.
    sync2_kv_set(repo->conn, "last_sync_at", "12x");
  }
  EXPECT_EQ(handle(repo_)->status.current().last_sync_at, std::nullopt);
}

TEST_F(SyncTaskTest, PublishReadsLiveFromTheConnectedFlag) {
  h_->status.set_live(true);
  // Publishing takes live from h_->live.connected, so the true set directly on the status lasts
  // only until this call.
  publish_sync_status(*h_, "idle");
  EXPECT_FALSE(h_->status.current().live);
  h_->live.connected = true;
  publish_sync_status(*h_, "idle");
  EXPECT_TRUE(h_->status.current().live);
}

// Three accounts woken at once: two passes run, the third starts when one has published.
TEST_F(SyncTaskTest, TwoPassesAtOnceInTheWholeProcess) {
  std::vector<std::shared_ptr<SyncHandle>> handles;
  // One script serves all three handles, so its counters span the accounts.
  testing::ScriptedPass shared;
  shared.hold = true;
  std::vector<JoinHandle<SyncResult<void>>> runs;
  for (int i = 0; i < 3; ++i) {
    auto h = handle(open_repo("acct" + std::to_string(i)));
    h->pass = shared.fn(clock_);
    handles.push_back(h);
    runs.push_back(rt_->spawn(sync_now_with_status(*h)));
  }
  shared.wait_calls(2);
  // Two started passes alone do not show that the third run is blocked; it must be seen queued for
  // a slot before the count means anything.
  until([&] { return slots_.waiter_count() == 1; });
  EXPECT_EQ(shared.count(), 2);
  shared.release_one();
  shared.wait_calls(3);
  shared.release_one();
  shared.release_one();
  for (auto& r : runs) EXPECT_TRUE(r.wait());
  EXPECT_EQ(shared.most_running, 2);
}

class SyncPendingTest : public SyncEngineFixture {};

TEST_F(SyncPendingTest, NewCountsWakeTheTaskAndReachTheStatus) {
  struct Step {
    int add;    // rows added (negative: removed) before the recount
    bool live;  // the live connection is up
    int64_t pending;
    bool wake;
  };
  const Step steps[] = {
      {3, false, 3, true},    // 0 → 3, live side down: a pass
      {0, false, 3, false},   // 3 → 3: nothing
      {-3, false, 0, false},  // 3 → 0: only the count
      {2, false, 2, true},    // 0 → 2: a pass
  };
  auto repo = open_repo();
  {
    // The new account's own first change is not part of the table.
    auto r = repo->lock();
    ASSERT_TRUE(r->conn.exec("DELETE FROM outbox"));
  }
  auto h = handle(repo, true);
  auto task = rt_->spawn(pending_count_task(h));
  // Runs on across the steps, so document ids are not reused: d0 to d2 first, then d3 and d4.
  int n = 0;
  for (const Step& s : steps) {
    h->live.connected = s.live;
    if (s.add > 0) {
      for (int i = 0; i < s.add; ++i) add_outbox_row(repo, "d" + std::to_string(n++));
    } else if (s.add < 0) {
      auto r = repo->lock();
      ASSERT_TRUE(r->conn.exec("DELETE FROM outbox"));
    }
    // The task must be asleep on its timer before the clock moves, or the 700 ms tick would be
    // missed.
    clock_->wait_for_waiting(1);
    clock_->advance(700ms);
    // In the 3 → 3 step the count matches from the start, so only the timer being set again shows
    // that the recount is over.
    until([&] { return h->status.current().pending == s.pending && clock_->waiting() == 1; });
    // A deadline of now turns the wait into a poll. It also uses up a held wake, so the next step
    // starts with none.
    EXPECT_EQ(h->sync_wake.blocking_wait_until(*clock_, clock_->now()), s.wake)
        << "pending " << s.pending;
  }
  h->revoked = true;
  // The sleeping task sees the flag no later than its next tick, so one more 700 ms step is enough
  // to end it.
  clock_->advance(700ms);
  until([&] { return task.is_finished(); });
}

}  // namespace
}  // namespace vell
