// The monotonic clock that timers and timed waits read. Production code uses
// `steady_clock_source()`; a test passes a `ManualClock` and moves time by hand, so no test
// ever sleeps to wait for a timer.
//
// Two kinds of waits go through a clock:
//  - async_wait_until: a task's timer (completion signature void(error_code));
//  - wait_until: a dedicated thread blocked on its own mutex and condition variable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "engine/base/completion.hpp"

namespace vell {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using WaitHandler = detail::Waiter<boost::system::error_code>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Completes with no error once now() >= deadline, or with operation_aborted when the
  // operation's cancellation slot is signalled first. The handler runs on its associated
  // executor, `ex` when it has none.
  template <class Token>
  auto async_wait_until(boost::asio::any_io_executor ex, time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::any_io_executor ex, time_point deadline) {
          WaitHandler waiter(std::move(handler), ex);
          start_wait(std::move(ex), deadline, std::move(waiter));
        },
        token, std::move(ex), deadline);
  }
  template <class Token>
  auto async_sleep_for(boost::asio::any_io_executor ex, duration d, Token&& token) {
    return async_wait_until(std::move(ex), now() + d, std::forward<Token>(token));
  }

  // Blocks the calling thread on `cv` until `stop()` holds or the deadline passes; gives the
  // final value of stop(). REQUIRES: `lock` holds the mutex that guards what stop() reads
  // and that the notifier of `cv` takes. The lock may be released and taken again while
  // waiting, as with any condition variable.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, Pred stop) {
    if (is_steady()) return cv.wait_until(lock, deadline, std::move(stop));
    Sleeper me{lock.mutex(), &cv};
    lock.unlock();
    add_sleeper(&me);
    lock.lock();
    while (!stop() && now() < deadline) cv.wait(lock);
    lock.unlock();
    remove_sleeper(&me);
    lock.lock();
    return stop();
  }
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                Pred stop) {
    return wait_until(lock, cv, now() + d, std::move(stop));
  }

 protected:
  struct Sleeper {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  virtual void start_wait(boost::asio::any_io_executor ex, time_point deadline,
                          WaitHandler handler) = 0;
  virtual bool is_steady() const { return false; }
  virtual void add_sleeper(Sleeper*) {}
  virtual void remove_sleeper(Sleeper*) {}
};

// The process's steady clock, shared.
std::shared_ptr<Clock> steady_clock_source();

// A clock that moves only when told. Timers and blocked threads that are due when it moves
// are woken then; those not due keep waiting.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant far from the epoch.
  ManualClock();
  explicit ManualClock(time_point start);
  ~ManualClock() override;

  time_point now() const override;
  // Moves time forward (a negative step is a broken invariant) and fires what is due.
  void advance(duration d);
  void set(time_point t);

  // Timers and blocked threads waiting on this clock now.
  size_t waiting() const;
  // Blocks until at least n timers or threads wait on this clock: how a test knows the code
  // under test has reached its wait before it moves time.
  void wait_for_waiting(size_t n) const;

 protected:
  void start_wait(boost::asio::any_io_executor ex, time_point deadline,
                  WaitHandler handler) override;
  void add_sleeper(Sleeper* s) override;
  void remove_sleeper(Sleeper* s) override;

 private:
  struct Timer;
  void fire_due();
  void cancel_timer(uint64_t id);

  std::atomic<int64_t> now_ns_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Timer>> timers_;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace vell
