// The live connection's pieces on a manual clock: the reconnect waits, the sequence windows,
// the dispatch of the server's events, the reset at a disconnect, the buffer of early changes
// and the subscription list.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/repo/repo.hpp"
#include "engine/sync/live.hpp"
#include "engine/tests/sync/sync_engine_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using testing::SyncEngineFixture;

// The cast cuts toward zero, so two waits less than a millisecond apart can compare equal. The
// checks below are exact in whole milliseconds only.
int64_t ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The list fixes both ends of the growth: doubling runs 1, 2, 4 up to 32 seconds, and the step
// after 32 gives 60, not 64. From there the delay stays at 60 however often it is advanced.
TEST(LiveReconnect, WaitsDoubleToAMinuteWithAtMostAQuarterAdded) {
  const int64_t want_s[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  Clock::duration delay = kLiveFirstDelay;
  for (int64_t s : want_s) {
    // A random number of 0 adds nothing, so this line checks the bare delay.
    EXPECT_EQ(ms(live_reconnect_wait(delay, 0)), s * 1000);
    // The largest jitter a random number can give is a quarter, and it wraps there.
    EXPECT_EQ(ms(live_reconnect_wait(delay, s * 1000 / 4)), s * 1000 + s * 1000 / 4);
    // At a delay of 1 s, 250 gives 1250 ms and 251 gives 1000 ms again, as a remainder by 251
    // would.
    EXPECT_EQ(ms(live_reconnect_wait(delay, s * 1000 / 4 + 1)), s * 1000);
    EXPECT_LE(ms(live_reconnect_wait(delay, UINT64_MAX)), s * 1000 + s * 1000 / 4);
    // The next delay is made from the bare delay, not from the wait with its jitter, so random
    // additions never pile up from one attempt to the next.
    delay = live_next_delay(delay);
  }
}

// A number is noted with a bound, and it counts as covered once every number from the bound up to
// it has been noted. With 12 noted from 10, the numbers 10, 11 and 12 must all be there, so 11
// alone decides between the two gap cases. A bound above the number, as with 5 and 9, leaves
// nothing further to wait for.
TEST(LiveSeqWindow, CoveredOnlyWhenEveryNumberFromTheBoundWasSeen) {
  struct Step {
    int64_t seq, bound;
  };
  struct Case {
    const char* name;
    std::vector<Step> noted;
    int64_t asked;
    bool want;
  };
  const Case cases[] = {
      {"no window", {}, 10, false},
      {"itself", {{10, 10}}, 10, true},
      {"higher held, asked not", {{12, 12}}, 11, false},
      {"gap at 11", {{12, 10}, {10, 10}}, 12, false},
      {"gap filled", {{12, 10}, {10, 10}, {11, 11}}, 12, true},
      {"bound above", {{5, 9}}, 5, true},
      {"too far", {{600, 50}}, 600, false},
  };
  for (const Case& c : cases) {
    LiveSession live;
    for (const Step& s : c.noted) live_note_space_seq(live, "s1", s.seq, s.bound);
    EXPECT_EQ(live_seq_covered(live, "s1", c.asked), c.want) << c.name;
    // Windows are kept per space: what was noted for s1 says nothing about another id.
    EXPECT_FALSE(live_seq_covered(live, "other", c.asked)) << c.name;
  }
}

// Noting 1 to 513 puts one number too many into a window of 512, so 1 falls out and 2 becomes the
// oldest.
TEST(LiveSeqWindow, KeepsThe512FirstSeenLastAndARepeatDoesNotMove) {
  LiveSession live;
  for (int64_t n = 1; n <= 513; ++n) live_note_space_seq(live, "s", n, n);
  EXPECT_FALSE(live_seq_covered(live, "s", 1));
  EXPECT_TRUE(live_seq_covered(live, "s", 2));
  // 2 noted again keeps its place at the front: the next new number pushes it out.
  live_note_space_seq(live, "s", 2, 2);
  // This pushes out 2 although it was noted a moment ago, because age counts from the first
  // sighting. The window now holds 3 to 513 and 1000, which is 512 numbers again.
  live_note_space_seq(live, "s", 1000, 1000);
  EXPECT_FALSE(live_seq_covered(live, "s", 2));
  EXPECT_TRUE(live_seq_covered(live, "s", 3));
}

class LiveTest : public SyncEngineFixture {
 protected:
  void SetUp() override {
    SyncEngineFixture::SetUp();
    repo_ = open_repo();
    h_ = handle(repo_, true);
  }
  // Blocks until the dispatch coroutine has finished, so a test can read the handle's state on the
  // next line without waiting.
  void dispatch(EventV2 e) { rt_->block_on(live_dispatch(*h_, e)); }
  static EventV2 event(std::string t) {
    EventV2 e;
    e.t = std::move(t);
    return e;
  }
  // Whether a wake-up is stored, consuming it.
  bool woken(Notify& n) { return n.blocking_wait_until(*clock_, clock_->now()); }

  // The handle is built on this same repository, so pages a test opens here are the ones the live
  // code sees.
  SharedRepository repo_;
  std::shared_ptr<SyncHandle> h_;
};

// The refused ids run first on the same handle. They must leave neither the connected flag nor a
// stored wake-up behind, or the accepted hello at the end would prove nothing.
TEST_F(LiveTest, HelloCountsOnlyWithAnIdOfAtLeastOne) {
  const std::optional<int64_t> ids[] = {std::nullopt, 0, -3};
  for (auto id : ids) {
    EventV2 e = event("hello");
    e.id = id;
    dispatch(e);
    EXPECT_FALSE(h_->live.connected);
    EXPECT_FALSE(woken(h_->live.subscribe_wake));
  }
  EventV2 e = event("hello");
  e.id = 1;
  dispatch(e);
  EXPECT_TRUE(h_->live.connected);
  EXPECT_TRUE(h_->status.current().live);
  EXPECT_TRUE(woken(h_->live.subscribe_wake));
}

TEST_F(LiveTest, SubReplacesTheSubscribedSetAndWakesThePush) {
  EventV2 e = event("sub");
  e.docs = std::vector<std::string>{"d1", "d2"};
  dispatch(e);
  EXPECT_EQ(*h_->live.subscribed.lock(), (DocIdSet{"d1", "d2"}));
  EXPECT_TRUE(woken(h_->live.push_wake));
  // A sub event without a document list counts as an empty list: the set is replaced, not kept.
  dispatch(event("sub"));
  EXPECT_TRUE(h_->live.subscribed.lock()->empty());
}

TEST_F(LiveTest, ARepliesGoesToItsWaiterOnceAndOneWithoutIdIsDropped) {
  auto slot = std::make_shared<LiveReplySlot>();
  // Registers a waiter under id 4 by hand, as a push in flight would have one.
  h_->live.in_flight.lock()->emplace(4, slot);
  dispatch(event("ack"));  // no id
  EXPECT_FALSE(slot->reply.lock()->has_value());
  EventV2 ack = event("ack");
  ack.id = 4;
  ack.seq = 9;
  dispatch(ack);
  // The ack has already taken the slot out of the map, so this later nack with the same id finds
  // no waiter and cannot overwrite the first answer.
  EventV2 again = event("nack");
  again.id = 4;
  dispatch(again);
  ASSERT_TRUE(slot->reply.lock()->has_value());
  EXPECT_EQ((*slot->reply.lock())->t, "ack");
  EXPECT_EQ((*slot->reply.lock())->seq, 9);
  EXPECT_TRUE(h_->live.in_flight.lock()->empty());
}

TEST_F(LiveTest, NoticesWakeTheSyncTask) {
  struct Case {
    EventV2 e;
    bool wakes;
  };
  EventV2 covered = event("seq");
  covered.space = "s1";
  covered.seq = 7;
  EventV2 no_space = event("seq");
  no_space.seq = 7;
  EventV2 no_seq = event("seq");
  no_seq.space = "s1";
  EventV2 uncovered = covered;
  uncovered.seq = 8;
  // With 7 noted for s1, a notice of 7 brings no news and causes no wake-up, while 8 does. A
  // notice lacking its space or its number cannot be checked against the window, so it wakes the
  // task as well.
  live_note_space_seq(h_->live, "s1", 7, 7);
  const Case cases[] = {{covered, false},        {no_space, true},       {no_seq, true},
                        {uncovered, true},       {event("keys"), true},  {event("roster"), true},
                        {event("shares"), true}, {event("inbox"), true}, {event("other"), false}};
  for (const Case& c : cases) {
    // All cases share one handle, so the state each event may touch is set again before every
    // dispatch.
    h_->live.key_reviewed.lock()->insert("d");
    h_->directory.inbox_dirty = false;
    h_->inbox.requested = false;
    dispatch(c.e);
    // The check also consumes the wake-up, which keeps one case from answering for the next.
    EXPECT_EQ(woken(h_->sync_wake), c.wakes) << c.e.t;
    EXPECT_EQ(h_->live.key_reviewed.lock()->empty(), c.e.t == "keys") << c.e.t;
    EXPECT_EQ(h_->directory.inbox_dirty.load(), c.e.t == "inbox") << c.e.t;
    EXPECT_EQ(h_->inbox.requested.load(), c.e.t == "inbox") << c.e.t;
  }
  // Kept out of the table because it leaves the handle revoked and its status in error for good.
  dispatch(event("revoked"));
  EXPECT_TRUE(h_->revoked);
  EXPECT_EQ(h_->status.current().error_code, "device_revoked");
}

TEST_F(LiveTest, ADisconnectAnswersWaitingPushesAndForgetsTheConnection) {
  auto slot = std::make_shared<LiveReplySlot>();
  h_->live.in_flight.lock()->emplace(1, slot);
  h_->live.connected = true;
  h_->status.set_live(true);
  h_->live.subscribed.lock()->insert("d");
  *h_->live.last_sub.lock() = std::vector<std::string>{"d"};
  h_->live.blocked_docs.lock()->insert("b");
  live_note_space_seq(h_->live, "s", 3, 3);
  live_reset_on_disconnect(*h_);
  // A push still waiting gets a nack with the code "disconnected" in its slot, so it is answered
  // even though the server never replied.
  ASSERT_TRUE(slot->reply.lock()->has_value());
  EXPECT_EQ((*slot->reply.lock())->t, "nack");
  EXPECT_EQ((*slot->reply.lock())->code, "disconnected");
  EXPECT_FALSE(h_->live.connected);
  EXPECT_FALSE(h_->status.current().live);
  EXPECT_TRUE(h_->live.subscribed.lock()->empty());
  // The last sent list goes back to no value at all, which differs from having sent an empty list.
  EXPECT_FALSE(h_->live.last_sub.lock()->has_value());
  // What outlives a connection stays.
  EXPECT_EQ(h_->live.blocked_docs.lock()->size(), 1u);
  EXPECT_TRUE(live_seq_covered(h_->live, "s", 3));
}

TEST_F(LiveTest, BufferedChangesGoHalfASecondAfterTheOldestOnTheMonotonicClock) {
  auto buffer = [&](const std::string& doc) {
    BufferedChange b;
    b.change.doc = doc;
    b.space = "s";
    b.received_at = clock_->now();
    (*h_->live.buffered_changes.lock())[doc].push_back(b);
  };
  buffer("old");
  clock_->advance(490ms);
  buffer("old");  // 10 ms old when its neighbour is 500 ms: they go together
  buffer("young");
  // The wall clock set back an hour changes no age.
  wall_ms_ -= 3'600'000;
  // The oldest change is 490 ms old here, so nothing is due and the call reports false.
  EXPECT_FALSE(live_expire_buffered(*h_));
  clock_->advance(10ms);
  // At exactly 500 ms the limit is reached. The whole queue of "old" goes, its 10 ms neighbour
  // included, while "young", also 10 ms old, stays.
  EXPECT_TRUE(live_expire_buffered(*h_));
  auto left = h_->live.buffered_changes.lock();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->contains("young"));
}

TEST_F(LiveTest, SubListsThe64SmallestOpenDocuments) {
  {
    auto repo = repo_->lock();
    // The pages go in from doc-069 down to doc-000, so a list that merely followed insertion would
    // start at the wrong end.
    for (int i = 0; i < 70; ++i)
      repo->open_pages.emplace(fmt::format("doc-{:03}", 69 - i), OpenPage{});
  }
  std::vector<std::string> docs = live_watched_docs(*h_);
  // Of the 70 open pages, doc-064 to doc-069 are left out.
  ASSERT_EQ(docs.size(), 64u);
  EXPECT_EQ(docs.front(), "doc-000");
  EXPECT_EQ(docs.back(), "doc-063");
  {
    auto repo = repo_->lock();
    repo->open_pages.clear();
  }
}

}  // namespace
}  // namespace vell
