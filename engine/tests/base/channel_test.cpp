/*
 * Checks the primitives that threads and tasks use to wait for each other: a notifier, a
 * semaphore, and channels for the latest value, for broadcast and for an unbounded queue. Threads
 * use the blocking calls, while tasks on a Runtime await the same objects. Where order matters, a
 * test first waits until the other side is registered, through waiter_count() or the manual
 * clock's wait_for_waiting(), and only then notifies, releases or moves time. The channel tests
 * also show that what was sent before the last sender went away is still delivered before the
 * receiver sees the end.
 */
#include "engine/base/notify.hpp"
#include "engine/base/semaphore.hpp"
#include "engine/base/latest.hpp"
#include "engine/base/broadcast.hpp"
#include "engine/base/unbounded.hpp"
#include "engine/base/clock.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/runtime.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

std::shared_ptr<Runtime> make_runtime() { return *Runtime::build({}); }

// ---- Notify --------------------------------------------------------------------------------

TEST(NotifyTest, OnePermitIsKeptWhateverTheNumberOfNotifications) {
  Notify n;
  ManualClock clock;
  n.notify_one();
  n.notify_one();
  // The deadline equals the present time, so this succeeds only because a stored permit is taken
  // before the deadline counts.
  EXPECT_TRUE(n.blocking_wait_until(clock, clock.now()));
  // The deadline has already passed and no permit is left.
  EXPECT_FALSE(n.blocking_wait_until(clock, clock.now()));
  // A wait that timed out has left the queue.
  EXPECT_EQ(n.waiter_count(), 0u);
}

TEST(NotifyTest, NotifyWaitersWakesEveryCurrentWaiterAndKeepsNoPermit) {
  Notify n;
  ManualClock clock;
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      n.blocking_wait();
      ++woken;
    });
  }
  while (n.waiter_count() < 3) std::this_thread::yield();
  // All three threads must be queued by now. As no permit is kept, a thread that came later would
  // wait on and the join would hang.
  n.notify_waiters();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(n.blocking_wait_until(clock, clock.now()));
}

TEST(NotifyTest, NotifyOneWakesTheLongestWaitingFirst) {
  auto rt = make_runtime();
  Notify n;
  std::vector<int> order;
  std::mutex mu;
  // The lambda captures nothing and takes pointers as arguments: arguments are copied into the
  // coroutine frame, while captures would stay behind in the closure. The objects pointed to must
  // outlive the tasks, which are waited for below.
  auto waiter = [](Notify* n, std::vector<int>* order, std::mutex* mu, int i) -> awaitable<void> {
    co_await n->notified();
    std::lock_guard lock(*mu);
    order->push_back(i);
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    // Tasks are started one at a time, each queued before the next, which fixes the waiting order
    // as 0, 1, 2.
    tasks.push_back(rt->spawn(waiter(&n, &order, &mu, i)));
    while (n.waiter_count() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  for (int i = 0; i < 3; ++i) {
    n.notify_one();
    // Waiting for the task before the next notification keeps two woken tasks from racing to push
    // their numbers.
    EXPECT_TRUE(tasks[i].wait().has_value());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(NotifyTest, TimedWaitEndsWhenTheClockPassesTheDeadline) {
  Notify n;
  ManualClock clock;
  auto deadline = clock.now() + 120ms;
  std::atomic<int> result{-1};
  std::thread t([&] { result = n.blocking_wait_until(clock, deadline) ? 1 : 0; });
  // Time may move only once the thread waits on the clock.
  clock.wait_for_waiting(1);
  clock.advance(119ms);
  EXPECT_EQ(result.load(), -1);
  // 119 ms leaves the wait pending; one more reaches the deadline of 120 ms exactly, which already
  // counts as passed.
  clock.advance(1ms);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(n.waiter_count(), 0u);
  // The timed wait registers with both the notifier and the clock, and has to leave both.
  EXPECT_EQ(clock.waiting(), 0u);
}

// ---- Semaphore -----------------------------------------------------------------------------

TEST(SemaphoreTest, PermitsReturnOnDestructionAndWaitersAreServedInOrder) {
  auto rt = make_runtime();
  Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());

  std::vector<int> order;
  std::mutex mu;
  auto take = [](Semaphore* sem, std::vector<int>* order, std::mutex* mu,
                 int i) -> awaitable<void> {
    // The permit is held until the coroutine ends, after the push. With a single permit the pushes
    // can't overlap, so the recorded order is the order in which permits were granted.
    SemaphorePermit p = co_await sem->acquire();
    std::lock_guard lock(*mu);
    order->push_back(i);
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(rt->spawn(take(&sem, &order, &mu, i)));
    while (sem.waiter_count() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  // A newcomer does not overtake the waiters.
  first.reset();
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The three tasks passed the one permit along, and the last gave it back.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, AnAbortedWaiterLeavesTheQueueAndTakesNoPermit) {
  auto rt = make_runtime();
  // Starts without permits, so the task is sure to queue.
  Semaphore sem(0);
  auto take = [](Semaphore* sem) -> awaitable<void> { (void)co_await sem->acquire(); };
  auto h = rt->spawn(take(&sem));
  while (sem.waiter_count() == 0) std::this_thread::yield();
  h.abort();
  EXPECT_EQ(h.wait().error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(sem.waiter_count(), 0u);
  sem.add_permits(1);
  // The new permit becomes available instead of going to the aborted waiter.
  EXPECT_EQ(sem.available(), 1u);
  auto p = sem.blocking_acquire();
  EXPECT_EQ(p.count(), 1u);
  EXPECT_EQ(sem.available(), 0u);
}

TEST(SemaphoreTest, BlockedThreadsGetPermitsAsTheyAreReleased) {
  Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      SemaphorePermit p = sem.blocking_acquire();
      int now = ++inside;
      int prev = peak.load();
      // Raises the peak to now unless it is already as high. A failed exchange reloads prev, so
      // the loop ends once another thread has stored an equal or larger value.
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      // Counted down while the permit is still held, so inside can't exceed the number of permits
      // in use.
      --inside;
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 6);
  // An upper bound only, as the threads may happen to run one after another.
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

// ---- LatestValue ---------------------------------------------------------------------------

TEST(LatestValueTest, ANewReceiverHasSeenTheCurrentValue) {
  LatestSender<std::string> tx("idle");
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.has_changed(), false);
  EXPECT_EQ(rx.borrow(), "idle");
  tx.send("syncing");
  tx.send("offline");
  EXPECT_EQ(rx.has_changed(), true);
  // Two sends before a wait are one change: the newest value.
  EXPECT_TRUE(rx.blocking_changed());
  EXPECT_EQ(rx.borrow(), "offline");
  EXPECT_EQ(rx.has_changed(), false);
  auto late = tx.subscribe();
  EXPECT_EQ(late.has_changed(), false);
}

TEST(LatestValueTest, WaitingEndsWithClosedOnceTheSenderIsGone) {
  auto rt = make_runtime();
  // Held in an optional so that the sender can be destroyed in the middle of the test.
  std::optional<LatestSender<int>> tx(std::in_place, 0);
  auto rx = tx->subscribe();
  auto wait = [](LatestReceiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
  };
  // A copied receiver keeps its own record of what it has seen: the task takes the 5 through its
  // copy, and rx still reports it as new.
  auto copy = rx;
  tx->send(5);  // not seen yet: the first wait gives it even after the sender is gone
  auto h = rt->spawn(wait(copy));
  tx.reset();
  EXPECT_EQ(h.wait(), (std::vector<int>{5}));
  EXPECT_EQ(rx.has_changed(), true);
  EXPECT_TRUE(rx.blocking_changed());
  // There was no borrow in between, so the successful wait itself marked the 5 as seen. With the
  // sender gone, the next wait gives false.
  EXPECT_FALSE(rx.blocking_changed());
  EXPECT_EQ(rx.has_changed(), std::unexpected(RecvError::Closed));
}

TEST(LatestValueTest, AWaitingTaskEndsUpWithTheNewestValue) {
  auto rt = make_runtime();
  LatestSender<int> tx(0);
  auto wait_for = [](LatestReceiver<int> rx, int target) -> awaitable<int> {
    int changes = 0;
    // Reading marks the value as seen in the same step, so a send after this line makes the wait
    // below return instead of being missed.
    while (rx.borrow_and_update() != target) {
      if (!co_await rx.changed()) co_return -1;
      ++changes;
    }
    co_return changes;
  };
  auto h = rt->spawn(wait_for(tx.subscribe(), 3));
  for (int i = 1; i <= 3; ++i) tx.send(i);
  auto changes = h.wait();
  ASSERT_TRUE(changes.has_value());
  // However the sends and the waits interleave, no change is reported twice.
  EXPECT_LE(*changes, 3);
  // If all three sends come before the task's first look, it counts 0 changes. A negative result
  // would mean that the sender went away before 3 was seen.
  EXPECT_GE(*changes, 0);
}

// ---- Broadcast -----------------------------------------------------------------------------

TEST(BroadcastTest, AReceiverThatFallsBehindIsToldHowManyItMissed) {
  BroadcastSender<int> tx(2);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  // The result is the number of receivers, here one, even when the value pushes out an older one.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 1u);
  struct Step {
    std::optional<int> value;
    RecvError error;
    uint64_t missed;
  };
  // With room for two, values 1 to 3 are gone when reading starts. The gap is reported once as 3
  // missed, then 4 and 5 follow.
  const Step steps[] = {
      {std::nullopt, RecvError::Lagged, 3},
      {4, {}, 0},
      {5, {}, 0},
      {std::nullopt, RecvError::Empty, 0},
  };
  for (const auto& step : steps) {
    auto r = rx.try_recv();
    if (step.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *step.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, step.error);
      EXPECT_EQ(r.error().missed, step.missed);
    }
  }
}

TEST(BroadcastTest, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto rt = make_runtime();
  // Sixteen places for five values, so neither receiver can fall behind however late its task
  // runs. A lag would show up as -1 in the result.
  std::optional<BroadcastSender<int>> tx(std::in_place, 16);
  auto early = tx->subscribe();
  tx->send(1);
  auto late = tx->subscribe();
  auto drain = [](BroadcastReceiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        if (r.error().kind == RecvError::Closed) co_return got;
        got.push_back(-1);
        continue;
      }
      got.push_back(*r);
    }
  };
  auto a = rt->spawn(drain(std::move(early)));
  auto b = rt->spawn(drain(std::move(late)));
  for (int i = 2; i <= 5; ++i) tx->send(i);
  tx.reset();
  EXPECT_EQ(a.wait(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(b.wait(), (std::vector<int>{2, 3, 4, 5}));
}

// ---- Unbounded -----------------------------------------------------------------------------

TEST(UnboundedTest, KeepsOrderAndClosesWhenTheLastSenderIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // A copy is a second sender on the same channel, so the channel stays open until both are gone.
  std::optional<UnboundedSender<std::string>> tx2(std::in_place, tx);
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2->send("b"));
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.blocking_recv(), "b");
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  tx2.reset();
  {
    // Moving hands over the sender's share in the channel. When moved goes out of scope the
    // channel closes, with "c" still queued.
    auto moved = std::move(tx);
    moved.send("c");
  }
  EXPECT_EQ(rx.blocking_recv(), "c");
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(UnboundedTest, AssigningOverTheLastSenderClosesItsChannel) {
  auto first = unbounded_channel<int>();
  auto second = unbounded_channel<int>();
  std::optional<UnboundedSender<int>> slot(std::move(first.first));
  slot->send(1);
  *slot = std::move(second.first);
  // The assignment dropped the first channel's only sender: its queued 1 can still be read, and
  // then the channel reports its end.
  EXPECT_EQ(first.second.blocking_recv(), 1);
  EXPECT_EQ(first.second.blocking_recv(), std::nullopt);
  slot->send(2);
  EXPECT_EQ(second.second.try_recv(), 2);
  slot.reset();
  EXPECT_EQ(second.second.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(UnboundedTest, SendFailsOnceTheReceiverIsGone) {
  auto pair = unbounded_channel<int>();
  auto tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedTest, TimedReceiveFollowsTheClock) {
  auto [tx, rx] = unbounded_channel<int>();
  ManualClock clock;
  std::expected<int, RecvError> got = std::unexpected(RecvError::Empty);
  // The deadline is computed inside the thread, before it registers with the clock. As time moves
  // only after wait_for_waiting(), the deadline is 120 ms from the starting time.
  std::thread t([&, &rx = rx] { got = rx.blocking_recv_until(clock, clock.now() + 120ms); });
  clock.wait_for_waiting(1);
  clock.advance(120ms);
  t.join();
  EXPECT_EQ(got, std::unexpected(RecvError::Timeout));

  std::thread t2([&, &rx = rx] { got = rx.blocking_recv_until(clock, clock.now() + 120ms); });
  clock.wait_for_waiting(1);
  // The clock stands still here, so it is the value that ends the wait.
  tx.send(7);
  t2.join();
  EXPECT_EQ(got, 7);
}

TEST(UnboundedTest, ATaskReceivesFromManyThreadsInEachSendersOrder) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto drain = [](UnboundedReceiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  auto h = rt->spawn(drain(std::move(rx)));
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      // Each value encodes its producer and position: 2003 is item 3 of producer 2. With 250 items
      // each, the ranges don't overlap.
      for (int i = 0; i < 250; ++i) tx.send(p * 1000 + i);
    });
  }
  for (auto& t : producers) t.join();
  { auto last = std::move(tx); }
  // Returns only because the last sender was dropped just before; the drain loop ends when no
  // sender is left.
  auto got = h.wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1000u);
  int next[4] = {0, 0, 0, 0};
  for (int v : *got) {
    int p = v / 1000;
    // Values of different producers may interleave freely, but each producer's own must arrive as
    // 0, 1, 2 and so on.
    EXPECT_EQ(v % 1000, next[p]++);
  }
}

}  // namespace
}  // namespace vell
