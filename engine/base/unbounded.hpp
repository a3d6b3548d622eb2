// Unbounded: an unbounded multi-producer, single-consumer channel (changed account ids).
//
// Usable from a task (awaitable members, and the underlying async_* operations that take any
// Asio completion token) and from a dedicated thread (blocking_* members). Every async wait
// honours its cancellation slot (a task abort): it completes with operation_aborted, and the
// awaitable members rethrow it so the task ends as cancelled. Completions are posted to the
// waiter's executor, never run inside a sender's call.
#pragma once

#include "engine/base/wait_list.hpp"

namespace vell {

// ---- Unbounded --------------------------------------------------------------------------

template <class T>
class UnboundedReceiver;

namespace detail {
template <class T>
struct UnboundedState : ChangeState {
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

// Sending end of an unbounded channel; copies share it, any thread may send.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  UnboundedSender& operator=(const UnboundedSender&) = delete;
  UnboundedSender(UnboundedSender&& other) noexcept : s_(std::move(other.s_)) {}
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    UnboundedSender old(std::move(other));
    std::swap(s_, old.s_);
    return *this;
  }
  ~UnboundedSender() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0) s_->wake_all(lock);
  }
  // False (the value dropped) when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->wake_all(lock);
    return true;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::UnboundedState<T>> s_;
};

// The one receiving end.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&& other) noexcept : s_(std::move(other.s_)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    UnboundedReceiver old(std::move(other));
    std::swap(s_, old.s_);
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked(RecvError::Empty);
  }
  // The next value, or none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        auto r = take_locked(RecvError::Empty);
        if (r) co_return std::move(*r);
        if (r.error() == RecvError::Closed) co_return std::nullopt;
      }
      auto [ec] = co_await detail::async_wait_change(
          s_, [](const detail::UnboundedState<T>& s) { return !s.queue.empty() || s.senders == 0; },
          boost::asio::as_tuple(boost::asio::use_awaitable));
      detail::throw_if_aborted(ec);
    }
  }
  std::optional<T> blocking_recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    auto r = take_locked(RecvError::Closed);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // The next value before the deadline of `clock`: Timeout or Closed otherwise.
  std::expected<T, RecvError> blocking_recv_until(Clock& clock, Clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    clock.wait_until(lock, s_->cv, deadline,
                     [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take_locked(RecvError::Timeout);
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : s_(std::move(s)) {}
  std::expected<T, RecvError> take_locked(RecvError none) {
    if (s_->queue.empty()) {
      return std::unexpected(s_->senders == 0 ? RecvError::Closed : none);
    }
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::UnboundedState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace vell
