#include "engine/base/runtime.hpp"
#include "engine/base/runtime_yard.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <gtest/gtest.h>

#include "engine/base/notify.hpp"
#include "engine/base/clock.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

std::shared_ptr<Runtime> make_runtime(RuntimeOptions o = {}) {
  auto rt = Runtime::build(std::move(o));
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

awaitable<int> add(int a, int b) { co_return a + b; }
awaitable<int> add_twice(int a) {
  int x = co_await add(a, a);
  co_return co_await add(x, 1);
}
awaitable<void> throw_runtime(std::string text) {
  throw std::runtime_error(text);
  co_return;
}
awaitable<void> wait_notify(Notify* n) { co_await n->notified(); }
awaitable<int> sleep_then(Clock* clock, Clock::duration d, int v) {
  co_await sleep_for(*clock, d);
  co_return v;
}

// A gate that blocking jobs wait on, and a count of those inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int peak = 0;
  bool open = false;
  void enter_and_wait() {
    std::unique_lock lock(mu);
    ++inside;
    peak = std::max(peak, inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  void wait_inside(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RuntimeTest, SpawnedTasksGiveTheirValues) {
  auto rt = make_runtime();
  auto a = rt->spawn(add(2, 3));
  auto b = rt->spawn(add_twice(10));
  EXPECT_EQ(a.wait(), 5);
  EXPECT_EQ(b.wait(), 21);
  EXPECT_EQ(rt->block_on(add(1, 1)), 2);
  EXPECT_NE(a.id(), b.id());
}

TEST(RuntimeTest, AnExceptionEndsTheTaskAsPanickedWithItsMessage) {
  auto rt = make_runtime();
  auto h = rt->spawn(throw_runtime("boom"));
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(r.error().message, "boom");
  EXPECT_EQ(r.error().task_id, h.id());

  auto job = rt->spawn_blocking([]() -> int { throw std::logic_error("bad"); });
  auto jr = job.wait();
  ASSERT_FALSE(jr.has_value());
  EXPECT_EQ(jr.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(jr.error().message, "bad");
}

TEST(RuntimeTest, AbortCancelsATaskAtItsWait) {
  auto rt = make_runtime();
  Notify n;
  auto h = rt->spawn(wait_notify(&n));
  while (n.waiter_count() == 0) std::this_thread::yield();
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(n.waiter_count(), 0u);
  h.abort();  // after the end: nothing happens
}

TEST(RuntimeTest, BlockingPoolIsBoundedAndAbortedQueuedJobsNeverRun) {
  RuntimeOptions o;
  o.max_blocking = 4;
  auto rt = make_runtime(o);
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<JoinHandle<int>> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(rt->spawn_blocking([&gate, &ran, i] {
      gate.enter_and_wait();
      ++ran;
      return i;
    }));
  }
  gate.wait_inside(4);
  EXPECT_EQ(rt->blocking_threads(), 4u);
  jobs[9].abort();  // still in line
  gate.release();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(jobs[i].wait(), i);
  auto cancelled = jobs[9].wait();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(ran.load(), 9);
  EXPECT_EQ(gate.peak, 4);
  EXPECT_EQ(rt->blocking_threads(), 4u);
}

awaitable<int> via_blocking(Runtime* rt, int v) {
  auto r = co_await rt->blocking([v] { return v * 2; });
  co_return r.value();
}

TEST(RuntimeTest, ATaskAwaitsABlockingJob) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on(via_blocking(rt.get(), 21)), 42);
}

TEST(RuntimeTest, TimersFollowTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  RuntimeOptions o;
  o.clock = clock;
  auto rt = make_runtime(o);
  auto h = rt->spawn(sleep_then(&rt->clock(), 5s, 7));
  clock->wait_for_waiting(1);
  clock->advance(4s);
  EXPECT_EQ(clock->waiting(), 1u);
  EXPECT_FALSE(h.is_finished());
  clock->advance(1s);
  EXPECT_EQ(h.wait(), 7);
  EXPECT_EQ(clock->waiting(), 0u);

  auto aborted = rt->spawn(sleep_then(&rt->clock(), 1h, 0));
  clock->wait_for_waiting(1);
  aborted.abort();
  auto r = aborted.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(clock->waiting(), 0u);
}

TEST(RuntimeTest, DroppingTheRuntimeCancelsPendingTasks) {
  auto rt = make_runtime();
  Notify n;
  auto h = rt->spawn(wait_notify(&n));
  while (n.waiter_count() == 0) std::this_thread::yield();
  rt.reset();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  h.abort();  // the runtime is gone: nothing happens
}

TEST(RuntimeTest, CurrentNamesTheRuntimeOfTheCallingThread) {
  auto rt = make_runtime();
  EXPECT_EQ(Runtime::current(), nullptr);
  auto on_worker = rt->spawn_blocking([] { return Runtime::current(); });
  EXPECT_EQ(on_worker.wait(), rt.get());
}

// Name and nice value of every thread of this process.
struct ThreadInfo {
  std::string name;
  int nice;
};
std::vector<ThreadInfo> process_threads() {
  std::vector<ThreadInfo> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat_file(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // Fields after the parenthesised name: state is field 3, nice is field 19.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    int nice = 0;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
      if (i == 19) nice = std::stoi(field);
    }
    out.push_back({name, nice});
  }
  closedir(d);
  return out;
}

TEST(RuntimeTest, SyncRuntimeHasTwoWorkersAndAtMostFourBlockingThreadsAtNiceTen) {
  int base_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  auto built = build_sync_runtime();
  ASSERT_TRUE(built.has_value());
  auto rt = *built;
  EXPECT_EQ(rt->worker_threads(), 2u);
  // Three accounts syncing at once, each with more blocking work than the pool holds.
  Gate gate;
  std::vector<JoinHandle<void>> jobs;
  for (int account = 0; account < 3; ++account) {
    for (int j = 0; j < 3; ++j)
      jobs.push_back(rt->spawn_blocking([&gate] { gate.enter_and_wait(); }));
  }
  gate.wait_inside(4);
  auto threads = process_threads();
  size_t named = 0;
  for (const auto& t : threads) {
    if (t.name != "vellnote-sync") continue;
    ++named;
    if (base_nice <= 10) {
      EXPECT_EQ(t.nice, 10);
    }
  }
  EXPECT_EQ(named, 6u);
  EXPECT_EQ(rt->blocking_threads(), 4u);
  gate.release();
  for (auto& j : jobs) EXPECT_TRUE(j.wait().has_value());
  EXPECT_EQ(gate.peak, 4);
}


// ---- Owners whose last reference a job holds ----------------------------------------------

// An owner of a runtime, as the application's state and command dispatcher are: it records the
// thread its destructor ran on, which shuts the runtime down.
struct RuntimeOwner {
  explicit RuntimeOwner(std::shared_ptr<Runtime> rt, std::atomic<int>* ended,
                        std::thread::id* ended_on)
      : rt(std::move(rt)), ended(ended), ended_on(ended_on) {}
  ~RuntimeOwner() {
    *ended_on = std::this_thread::get_id();
    rt.reset();
    ended->fetch_add(1);
  }
  std::shared_ptr<Runtime> rt;
  std::atomic<int>* ended;
  std::thread::id* ended_on;
};

awaitable<void> hold_then_drop(std::shared_ptr<RuntimeOwner> owner) {
  owner.reset();
  co_return;
}

TEST(RuntimeDeathTest, AnOwnerDroppedLastInsideItsOwnJobShutsTheRuntimeDownFromItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The plain owner: the job's end is the owner's end, and the runtime's shutdown runs on the
  // runtime's own blocking thread.
  EXPECT_DEATH(
      {
        std::atomic<int> ended{0};
        std::thread::id on;
        auto owner = std::make_shared<RuntimeOwner>(make_runtime(), &ended, &on);
        Runtime* rt = owner->rt.get();
        auto handle = rt->spawn_blocking([owner = std::move(owner)]() mutable {
          std::this_thread::sleep_for(1ms);
          owner.reset();
        });
        (void)handle.wait();
      },
      "runtime shut down from one of its own threads");
}

// Where the last reference goes away, and whether the owner is parked there.
enum class LastDrop { BlockingJob, Task, Posted, BoundCompletion, ForeignThread, StartingThread };

struct LastDropCase {
  LastDrop where;
  bool parked;
};

TEST(ReleaseYardTest, AnOwnerDroppedLastOnARuntimeThreadEndsOnTheDrainingThread) {
  const LastDropCase cases[] = {
      {LastDrop::BlockingJob, true},     {LastDrop::Task, true},
      {LastDrop::Posted, true},          {LastDrop::BoundCompletion, true},
      {LastDrop::ForeignThread, false},  {LastDrop::StartingThread, false},
  };
  for (const LastDropCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.where));
    ReleaseYard yard;
    std::atomic<int> ended{0};
    std::thread::id ended_on;
    std::thread::id foreign_id;
    auto owner = yard.make<RuntimeOwner>(make_runtime(), &ended, &ended_on);
    Runtime* rt = owner->rt.get();
    std::atomic<bool> dropped{false};
    auto drop = [&dropped](std::shared_ptr<RuntimeOwner>& o) {
      o.reset();
      dropped.store(true);
    };
    switch (c.where) {
      case LastDrop::BlockingJob:
        rt->spawn_blocking([o = std::move(owner), &drop]() mutable { drop(o); });
        break;
      case LastDrop::Task:
        rt->spawn(hold_then_drop(std::move(owner)));
        dropped.store(true);  // the task's frame ends with the task; waited for below
        break;
      case LastDrop::Posted:
        rt->post([o = std::move(owner), &drop]() mutable { drop(o); });
        break;
      case LastDrop::BoundCompletion: {
        auto handle = rt->spawn(add(1, 2));
        handle.async_wait(boost::asio::bind_executor(
            rt->executor(), [o = std::move(owner), &drop](JoinResult<int> r) mutable {
              EXPECT_EQ(r.value(), 3);
              drop(o);
            }));
        break;
      }
      case LastDrop::ForeignThread: {
        std::thread t([o = std::move(owner), &drop]() mutable { drop(o); });
        foreign_id = t.get_id();
        t.join();
        break;
      }
      case LastDrop::StartingThread:
        drop(owner);
        break;
    }
    // The owner is either ended or parked; nothing else may be left.
    while (ended.load() == 0 && yard.parked() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(dropped.load());
    if (c.parked) {
      EXPECT_EQ(ended.load(), 0);
      EXPECT_EQ(yard.parked(), 1u);
      EXPECT_EQ(yard.drain(), 1u);
      EXPECT_EQ(ended.load(), 1);
      EXPECT_EQ(ended_on, std::this_thread::get_id());
    } else {
      EXPECT_EQ(ended.load(), 1);
      EXPECT_EQ(yard.parked(), 0u);
      EXPECT_EQ(ended_on, c.where == LastDrop::ForeignThread ? foreign_id
                                                              : std::this_thread::get_id());
    }
    EXPECT_EQ(yard.drain(), 0u);
  }
}

TEST(ReleaseYardTest, EveryJobQueuedByAParkedOwnerRunsBeforeTheOwnerEnds) {
  // Jobs in line, each holding the owner; whichever ends last parks it. None is dropped and none
  // runs after the owner's end, for a table of pool sizes and line lengths.
  const std::pair<unsigned, int> cases[] = {{1, 1}, {1, 40}, {2, 7}, {4, 64}, {8, 200}};
  for (auto [threads, jobs] : cases) {
    SCOPED_TRACE(jobs);
    ReleaseYard yard;
    std::atomic<int> ended{0};
    std::thread::id ended_on;
    RuntimeOptions o;
    o.max_blocking = threads;
    auto owner = yard.make<RuntimeOwner>(make_runtime(o), &ended, &ended_on);
    Runtime* rt = owner->rt.get();
    std::atomic<int> ran{0};
    std::atomic<int> after_end{0};
    Gate gate;
    for (int i = 0; i < jobs; ++i) {
      rt->spawn_blocking([o = owner, &ran, &ended, &after_end, &gate, i]() mutable {
        if (i == 0) gate.enter_and_wait();
        if (ended.load() != 0) after_end.fetch_add(1);
        ran.fetch_add(1);
        o.reset();
      });
    }
    owner.reset();
    gate.wait_inside(1);
    gate.release();
    while (yard.parked() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), jobs);
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(yard.drain(), 1u);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(after_end.load(), 0);
    EXPECT_EQ(ended_on, std::this_thread::get_id());
  }
}
}  // namespace
}  // namespace vell
