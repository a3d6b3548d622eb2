// A monotonic clock for the loops of dedicated threads: time moves only when the test says,
// and the test can wait for the n-th time a thread went to sleep on it, which tells it that
// the work before that sleep is done. Async timers are not served.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/base/clock.hpp"

namespace vell::testing {

class StepClock final : public Clock {
 public:
  time_point now() const override {
    return time_point(std::chrono::nanoseconds(now_ns_.load(std::memory_order_acquire)));
  }

  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Taking a sleeper's mutex first means one that read the old time is waiting already.
    for (Sleeper* s : sleepers_) {
      { std::lock_guard sleeper_lock(*s->mu); }
      s->cv->notify_all();
    }
  }

  // Sleeps begun since the clock was made.
  size_t sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Blocks until the n-th sleep has begun.
  void wait_for_sleep(size_t n) const {
    std::unique_lock lock(mu_);
    bool reached = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= n; });
    ASSERT_TRUE(reached) << "no sleep number " << n;
  }

 protected:
  void start_wait(boost::asio::any_io_executor, time_point, WaitHandler handler) override {
    ADD_FAILURE() << "StepClock serves no async timers";
    handler.complete(boost::system::error_code());
  }
  void add_sleeper(Sleeper* s) override {
    {
      std::lock_guard lock(mu_);
      sleepers_.push_back(s);
      ++sleeps_;
    }
    changed_.notify_all();
  }
  void remove_sleeper(Sleeper* s) override {
    std::lock_guard lock(mu_);
    sleepers_.erase(std::remove(sleepers_.begin(), sleepers_.end(), s), sleepers_.end());
  }

 private:
  std::atomic<int64_t> now_ns_{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Sleeper*> sleepers_;
  size_t sleeps_ = 0;
};

}  // namespace vell::testing
