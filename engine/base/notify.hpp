// Notify: wakes one waiter or all current waiters; one permit is kept when nobody waits.
//
// Usable from a task (awaitable members, and the underlying async_* operations that take any
// Asio completion token) and from a dedicated thread (blocking_* members). Every async wait
// honours its cancellation slot (a task abort): it completes with operation_aborted, and the
// awaitable members rethrow it so the task ends as cancelled. Completions are posted to the
// waiter's executor, never run inside a sender's call.
#pragma once

#include "engine/base/wait_list.hpp"

namespace vell {

// ---- Notify -----------------------------------------------------------------------------

class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest-waiting waiter; with none, keeps one permit for the next wait (several
  // calls keep only one).
  void notify_one() {
    std::unique_lock lock(s_->mu);
    auto e = s_->waiters.pop_front();
    if (!e) {
      s_->permit = true;
      return;
    }
    wake(lock, std::move(*e));
  }
  // Wakes every current waiter; keeps no permit.
  void notify_waiters() {
    std::unique_lock lock(s_->mu);
    auto all = s_->waiters.take_all();
    for (auto& e : all) {
      if (e.ticket) e.ticket->woken = true;
    }
    lock.unlock();
    s_->cv.notify_all();
    detail::complete_all<>(std::move(all));
  }

  // Tasks and threads waiting now.
  size_t waiter_count() const {
    std::lock_guard lock(s_->mu);
    return s_->waiters.size();
  }

  // Completes (void(error_code)) at the next notification, or at once with the kept permit.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> s) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(s->mu);
          if (std::exchange(s->permit, false)) {
            lock.unlock();
            detail::post_completion(std::move(handler), boost::system::error_code());
            return;
          }
          uint64_t id = s->waiters.push(detail::WaitList<>::Handler(std::move(handler)));
          lock.unlock();
          detail::connect_cancel(slot, s, id);
        },
        token, s_);
  }
  boost::asio::awaitable<void> notified() {
    auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    detail::throw_if_aborted(ec);
  }
  void blocking_wait() {
    std::unique_lock lock(s_->mu);
    if (std::exchange(s_->permit, false)) return;
    detail::BlockingTicket ticket;
    s_->waiters.push(&ticket);
    s_->cv.wait(lock, [&] { return ticket.woken; });
  }
  // True when notified before the deadline of `clock`.
  bool blocking_wait_until(Clock& clock, Clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    if (std::exchange(s_->permit, false)) return true;
    detail::BlockingTicket ticket;
    s_->waiters.push(&ticket);
    bool woken = clock.wait_until(lock, s_->cv, deadline, [&] { return ticket.woken; });
    if (!woken) s_->waiters.remove(&ticket);
    return woken;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    detail::WaitList<> waiters;
    bool permit = false;
    void cancel(uint64_t id) {
      std::unique_lock lock(mu);
      auto h = waiters.remove(id);
      lock.unlock();
      if (h) {
        detail::post_completion(std::move(*h),
                                boost::system::error_code(boost::asio::error::operation_aborted));
      }
    }
  };
  void wake(std::unique_lock<std::mutex>& lock, detail::WaitList<>::Entry e) {
    if (e.ticket) {
      e.ticket->woken = true;
      lock.unlock();
      s_->cv.notify_all();
      return;
    }
    lock.unlock();
    detail::post_completion(std::move(e.handler), boost::system::error_code());
  }

  std::shared_ptr<State> s_;
};

}  // namespace vell
