/*
 * Provides a clock backed by std::chrono::steady_clock and Asio timers, and a manual one whose
 * time moves only through advance and set. The manual clock lists pending timers and sleeping
 * threads under mu_; moving the time stores the new value, then fire_due completes what is due and
 * wakes the sleepers. Waiters are completed after mu_ is released, so a completion can call back
 * into the clock.
 */
#include "engine/base/clock.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crdt/panic.hpp"

namespace vell {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

 protected:
  bool is_steady() const override { return true; }
  void start_wait(boost::asio::any_io_executor ex, time_point deadline,
                  WaitHandler waiter) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
    // Read before the waiter is moved into the handler below. That handler also holds the timer,
    // which would otherwise be destroyed on return and cancel the wait.
    auto slot = waiter.cancellation_slot();
    timer->async_wait(boost::asio::bind_cancellation_slot(
        slot, [timer, waiter = std::move(waiter)](boost::system::error_code ec) mutable {
          waiter.complete(ec);
        }));
  }
};

int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Clock> steady_clock_source() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

struct ManualClock::Timer {
  uint64_t id;
  time_point deadline;
  WaitHandler waiter;
};

// Starting at 1000 hours leaves room to subtract: 24 hours before now() is still 976 hours after
// the clock's epoch.
ManualClock::ManualClock() : ManualClock(time_point(std::chrono::hours(1000))) {}
ManualClock::ManualClock(time_point start) : now_ns_(to_ns(start)) {}
ManualClock::~ManualClock() = default;

// Takes no lock, so fire_due and start_wait can call it while they hold mu_.
Clock::time_point ManualClock::now() const {
  return time_point(std::chrono::nanoseconds(now_ns_.load(std::memory_order_acquire)));
}

void ManualClock::advance(duration d) {
  if (d < duration::zero()) VELL_PANIC("ManualClock moved backwards");
  std::unique_lock lock(mu_);
  // The separate load and store lose no step because writers hold mu_; the atomic serves readers
  // without the lock.
  now_ns_.store(now_ns_.load() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                std::memory_order_release);
  // Released first because fire_due locks mu_ itself.
  lock.unlock();
  fire_due();
}

void ManualClock::set(time_point t) {
  std::unique_lock lock(mu_);
  if (to_ns(t) < now_ns_.load()) VELL_PANIC("ManualClock moved backwards");
  now_ns_.store(to_ns(t), std::memory_order_release);
  lock.unlock();
  fire_due();
}

void ManualClock::fire_due() {
  std::vector<std::shared_ptr<Timer>> due;
  {
    std::lock_guard lock(mu_);
    time_point t = now();
    // A deadline equal to the present time is due. At time 10, deadlines 12, 10 and 5 leave 12
    // listed, and 5 then completes before 10.
    auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                       [t](const auto& timer) { return timer->deadline > t; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(timers_.end()));
    timers_.erase(split, timers_.end());
    // Holding mu_ keeps every listed sleeper alive: it takes mu_ to leave the list. Taking
    // its mutex before notifying means a sleeper that read the old time is already waiting.
    for (Sleeper* s : sleepers_) {
      { std::lock_guard sleeper_lock(*s->mu); }
      s->cv->notify_all();
    }
  }
  // Both steps are stable, so timers with equal deadlines complete in the order they were added.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& timer : due) timer->waiter.complete(boost::system::error_code());
  changed_.notify_all();
}

void ManualClock::start_wait(boost::asio::any_io_executor, time_point deadline,
                             WaitHandler waiter) {
  auto slot = waiter.cancellation_slot();
  std::unique_lock lock(mu_);
  // A wait that is already due completes at once and is never listed, so waiting() does not count
  // it.
  if (deadline <= now()) {
    lock.unlock();
    waiter.complete(boost::system::error_code());
    return;
  }
  uint64_t id = next_id_++;
  timers_.push_back(std::make_shared<Timer>(Timer{id, deadline, std::move(waiter)}));
  lock.unlock();
  changed_.notify_all();
  if (slot.is_connected()) {
    // Captures the id, not the timer, so a cancellation that comes after the timer fired simply
    // finds nothing.
    slot.assign([this, id](boost::asio::cancellation_type) { cancel_timer(id); });
  }
}

void ManualClock::cancel_timer(uint64_t id) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(timers_.begin(), timers_.end(), [id](const auto& t) { return t->id == id; });
    // Whoever takes the timer off the list under mu_ completes it, so firing and cancelling cannot
    // both run its waiter.
    if (it == timers_.end()) return;
    timer = std::move(*it);
    timers_.erase(it);
  }
  timer->waiter.complete(boost::system::error_code(boost::asio::error::operation_aborted));
  changed_.notify_all();
}

void ManualClock::add_sleeper(Sleeper* s) {
  {
    std::lock_guard lock(mu_);
    sleepers_.push_back(s);
  }
  changed_.notify_all();
}

void ManualClock::remove_sleeper(Sleeper* s) {
  // fire_due walks the list under this lock, so once this returns it no longer touches the
  // sleeper.
  std::lock_guard lock(mu_);
  sleepers_.erase(std::remove(sleepers_.begin(), sleepers_.end(), s), sleepers_.end());
}

size_t ManualClock::waiting() const {
  std::lock_guard lock(mu_);
  return timers_.size() + sleepers_.size();
}

// Blocks until at least n timers and sleepers together are pending, so a caller can move the time
// knowing that the waits it expects are registered.
void ManualClock::wait_for_waiting(size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return timers_.size() + sleepers_.size() >= n; });
}

}  // namespace vell
