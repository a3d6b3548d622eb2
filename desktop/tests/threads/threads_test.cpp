/*
 * Checks the thread helpers: name lengths, named and detached spawning, a sleep that survives
 * early wake-ups, requests run on a runtime of their own, and the delayed window check. The timed
 * tests run the code on a real thread and move a `StepClock` by hand. They first wait until that
 * thread sleeps, so that an advance cannot come before the sleep it is meant for.
 */
#include "desktop/threads/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "desktop/tests/step_clock.hpp"

namespace vell::testing {
namespace {

TEST(ThreadNames, EveryNamedThreadFitsTheKernelLimit) {
  const ThreadName names[] = {kEventsThreadName,  kSaveThreadName, kNotifyThreadName,
                              kKeyringThreadName, kSyncThreadName, kLinkThreadName};
  for (ThreadName name : names) EXPECT_LE(name.view().size(), kMaxThreadNameBytes) << name.view();
  EXPECT_EQ(kKeyringThreadName.view(), "vellnote-llaver");
  EXPECT_EQ(sync_runtime_options().thread_name, kSyncThreadName.view());
  EXPECT_TRUE(thread_name_fits("vellnote-avisos"));
  // Sixteen bytes, one more than `vellnote-avisos`, which fits; the keyring thread's name
  // therefore ends at `llaver`.
  EXPECT_FALSE(thread_name_fits("vellnote-llavero"));
  EXPECT_FALSE(thread_name_fits(""));
}

TEST(ThreadNames, SpawnedThreadCarriesItsName) {
  const ThreadName names[] = {kEventsThreadName, kSaveThreadName, kNotifyThreadName,
                              kKeyringThreadName};
  for (ThreadName name : names) {
    std::string seen;
    auto thread = spawn_named_thread(name, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(thread) << thread.error();
    // The join orders the thread's write to `seen` before the read below.
    thread->join();
    EXPECT_EQ(seen, name.view());
  }
  // A detached thread cannot be joined, so the promise carries its name back and get() waits for
  // it.
  std::promise<std::string> detached;
  auto seen = detached.get_future();
  ASSERT_TRUE(spawn_detached_thread(kSaveThreadName,
                                    [&detached] { detached.set_value(current_thread_name()); }));
  EXPECT_EQ(seen.get(), "vellnote-tick");
}

TEST(ThreadSleep, AnEarlyWakeUpSleepsOnForTheRest) {
  StepClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    thread_sleep_for(clock, std::chrono::milliseconds(100));
    done = true;
  });
  clock.wait_for_sleep(1);
  clock.advance(std::chrono::milliseconds(60));  // wakes the thread, which sleeps on
  clock.advance(std::chrono::milliseconds(39));
  // At 60 + 39 = 99 ms of 100 the count is still one: the early wake-up goes on with the same
  // sleep.
  EXPECT_EQ(clock.sleeps(), 1u);
  EXPECT_FALSE(done.load());
  clock.advance(std::chrono::milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(done.load());
}

boost::asio::awaitable<int> answer(int v) { co_return v; }
boost::asio::awaitable<int> broken() {
  throw std::runtime_error("transporte roto");
  // Never reached, but it makes the function a coroutine: the exception comes out when the result
  // is awaited, not at the call.
  co_return 0;
}

TEST(LinkRequestThread, RunsTheRequestOnItsOwnRuntime) {
  auto ok = link_request_thread<int>(build_link_runtime, [] { return answer(7); });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 7);

  // The runtime cannot be built here, and the builder's error text comes back unchanged.
  auto refused = link_request_thread<int>(
      [] {
        return std::expected<std::shared_ptr<Runtime>, std::string>(
            std::unexpected(std::string("Resource temporarily unavailable")));
      },
      [] { return answer(1); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Resource temporarily unavailable");

  auto failed = link_request_thread<int>(build_link_runtime, [] { return broken(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "transporte roto");
}

TEST(WindowShowCheck, ShowsOnlyAWindowStillHiddenAfterTheDelay) {
  struct Case {
    std::expected<bool, std::string> visible;
    int shows;
  };
  // A failed visibility query counts as no reason to show the window.
  const Case cases[] = {{false, 1}, {true, 0}, {std::unexpected(std::string("sin ventana")), 0}};
  for (const Case& c : cases) {
    StepClock clock;
    std::atomic<int> asked{0};
    std::atomic<int> shown{0};
    std::thread check([&] {
      window_show_check_thread(
          clock,
          [&] {
            ++asked;
            return c.visible;
          },
          [&] { ++shown; });
    });
    clock.wait_for_sleep(1);
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_EQ(asked.load(), 0);
    clock.advance(std::chrono::milliseconds(1));
    check.join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(shown.load(), c.shows);
  }
}

}  // namespace
}  // namespace vell::testing
