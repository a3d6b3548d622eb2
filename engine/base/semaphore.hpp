// Semaphore: counting permits handed out in FIFO order, returned by a RAII SemaphorePermit.
//
// Usable from a task (awaitable members, and the underlying async_* operations that take any
// Asio completion token) and from a dedicated thread (blocking_* members). Every async wait
// honours its cancellation slot (a task abort): it completes with operation_aborted, and the
// awaitable members rethrow it so the task ends as cancelled. Completions are posted to the
// waiter's executor, never run inside a sender's call.
#pragma once

#include "engine/base/wait_list.hpp"

namespace vell {

// ---- Semaphore --------------------------------------------------------------------------

class Semaphore;

// One or more permits of a Semaphore, returned when destroyed. Empty when default-made.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : sem_(std::move(other.sem_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      sem_ = std::move(other.sem_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  explicit operator bool() const { return count_ > 0; }
  size_t count() const { return count_; }
  void release();

 private:
  friend class Semaphore;
  struct State;
  SemaphorePermit(std::shared_ptr<State> sem, size_t count) : sem_(std::move(sem)), count_(count) {}
  std::shared_ptr<State> sem_;
  size_t count_ = 0;
};

struct SemaphorePermit::State {
  std::mutex mu;
  std::condition_variable cv;
  size_t available = 0;
  // A blocked thread's ticket is woken with its permit already taken from `available`.
  detail::WaitList<SemaphorePermit> waiters;

  void cancel(uint64_t id);
  // Returns permits and hands them to waiters in order. REQUIRES: lock holds mu; released here.
  void give_back(std::unique_lock<std::mutex>& lock, size_t n, const std::shared_ptr<State>& self);
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits) : s_(std::make_shared<SemaphorePermit::State>()) {
    s_->available = permits;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  size_t available() const {
    std::lock_guard lock(s_->mu);
    return s_->available;
  }
  size_t waiter_count() const {
    std::lock_guard lock(s_->mu);
    return s_->waiters.size();
  }
  // Adds permits (handed to waiters first).
  void add_permits(size_t n) {
    std::unique_lock lock(s_->mu);
    s_->give_back(lock, n, s_);
  }
  // A permit now, or none; never overtakes a waiter.
  std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lock(s_->mu);
    if (s_->available == 0 || !s_->waiters.empty()) return std::nullopt;
    --s_->available;
    return SemaphorePermit(s_, 1);
  }
  // Completes with void(error_code, SemaphorePermit); the permit comes in the completion, so a
  // handler dropped unrun gives it back.
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
        [](auto handler, std::shared_ptr<SemaphorePermit::State> s) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(s->mu);
          if (s->available > 0 && s->waiters.empty()) {
            --s->available;
            lock.unlock();
            detail::post_completion(std::move(handler), boost::system::error_code(),
                                    SemaphorePermit(s, 1));
            return;
          }
          uint64_t id =
              s->waiters.push(detail::WaitList<SemaphorePermit>::Handler(std::move(handler)));
          lock.unlock();
          detail::connect_cancel(slot, s, id);
        },
        token, s_);
  }
  boost::asio::awaitable<SemaphorePermit> acquire() {
    auto [ec, permit] = co_await async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
    detail::throw_if_aborted(ec);
    co_return std::move(permit);
  }
  SemaphorePermit blocking_acquire() {
    std::unique_lock lock(s_->mu);
    if (s_->available > 0 && s_->waiters.empty()) {
      --s_->available;
      return SemaphorePermit(s_, 1);
    }
    detail::BlockingTicket ticket;
    s_->waiters.push(&ticket);
    s_->cv.wait(lock, [&] { return ticket.woken; });
    return SemaphorePermit(s_, 1);
  }

 private:
  std::shared_ptr<SemaphorePermit::State> s_;
};

inline void SemaphorePermit::release() {
  if (count_ == 0) return;
  std::shared_ptr<State> s = std::move(sem_);
  size_t n = std::exchange(count_, 0);
  std::unique_lock lock(s->mu);
  s->give_back(lock, n, s);
}

inline void SemaphorePermit::State::give_back(std::unique_lock<std::mutex>& lock, size_t n,
                                              const std::shared_ptr<State>& self) {
  available += n;
  std::deque<detail::WaitList<SemaphorePermit>::Entry> handed;
  bool woke_thread = false;
  while (available > 0) {
    auto e = waiters.pop_front();
    if (!e) break;
    --available;
    if (e->ticket) {
      e->ticket->woken = true;
      woke_thread = true;
    } else {
      handed.push_back(std::move(*e));
    }
  }
  lock.unlock();
  if (woke_thread) cv.notify_all();
  for (auto& e : handed) {
    detail::post_completion(std::move(e.handler), boost::system::error_code(),
                            SemaphorePermit(self, 1));
  }
}

inline void SemaphorePermit::State::cancel(uint64_t id) {
  std::unique_lock lock(mu);
  auto h = waiters.remove(id);
  lock.unlock();
  if (h) {
    detail::post_completion(std::move(*h),
                            boost::system::error_code(boost::asio::error::operation_aborted),
                            SemaphorePermit());
  }
}

}  // namespace vell
