// Broadcast: a bounded multi-consumer channel (team events): every receiver gets every value
// sent after it subscribed, unless it falls more than `capacity` behind, in which case it is
// told how many it missed.
//
// Usable from a task (awaitable members, and the underlying async_* operations that take any
// Asio completion token) and from a dedicated thread (blocking_* members). Every async wait
// honours its cancellation slot (a task abort): it completes with operation_aborted, and the
// awaitable members rethrow it so the task ends as cancelled. Completions are posted to the
// waiter's executor, never run inside a sender's call.
#pragma once

#include "engine/base/wait_list.hpp"

namespace vell {

// ---- Broadcast --------------------------------------------------------------------------

template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState : ChangeState {
  explicit BroadcastState(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::deque<T> buffer;  // the values numbered [head, tail)
  uint64_t head = 0;
  uint64_t tail = 0;
  size_t senders = 1;
  size_t receivers = 0;
};
}  // namespace detail

// What a Broadcast receive gives when it gives no value.
struct BroadcastRecvError {
  RecvError kind = RecvError::Closed;
  uint64_t missed = 0;  // with Lagged: how many values were lost; the next receive goes on
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastRecvError>;

// The sending end of a broadcast channel keeping the last `capacity` values. Copies share the
// channel; it closes when the last copy is destroyed.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(size_t capacity)
      : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    if (capacity == 0) VELL_PANIC("broadcast channel without room");
  }
  BroadcastSender(const BroadcastSender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&& other) noexcept : s_(std::move(other.s_)) {}
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    BroadcastSender old(std::move(other));
    std::swap(s_, old.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0) s_->wake_all(lock);
  }

  // Sends to every current receiver and gives their number; with none the value is dropped.
  size_t send(T value) {
    std::unique_lock lock(s_->mu);
    size_t receivers = s_->receivers;
    if (receivers == 0) return 0;
    s_->buffer.push_back(std::move(value));
    ++s_->tail;
    if (s_->buffer.size() > s_->capacity) {
      s_->buffer.pop_front();
      ++s_->head;
    }
    s_->wake_all(lock);
    return receivers;
  }
  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }
  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : s_(other.s_) {
    std::lock_guard lock(s_->mu);
    next_ = other.next_;
    ++s_->receivers;
  }
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : s_(std::move(other.s_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver old(std::move(other));
    std::swap(s_, old.s_);
    std::swap(next_, old.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }

  BroadcastResult<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked(RecvError::Empty);
  }
  boost::asio::awaitable<BroadcastResult<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        auto r = take_locked(RecvError::Empty);
        if (r || r.error().kind != RecvError::Empty) co_return r;
      }
      uint64_t next = next_;
      auto [ec] = co_await detail::async_wait_change(
          s_,
          [next](const detail::BroadcastState<T>& s) { return s.tail != next || s.senders == 0; },
          boost::asio::as_tuple(boost::asio::use_awaitable));
      detail::throw_if_aborted(ec);
    }
  }
  BroadcastResult<T> blocking_recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->tail != next_ || s_->senders == 0; });
    return take_locked(RecvError::Closed);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  // REQUIRES: s_->mu held. `none` is what an empty, still-open channel gives.
  BroadcastResult<T> take_locked(RecvError none) {
    if (next_ < s_->head) {
      uint64_t missed = s_->head - next_;
      next_ = s_->head;
      return std::unexpected(BroadcastRecvError{RecvError::Lagged, missed});
    }
    if (next_ == s_->tail) {
      return std::unexpected(BroadcastRecvError{s_->senders == 0 ? RecvError::Closed : none, 0});
    }
    T value = s_->buffer[next_ - s_->head];
    ++next_;
    return value;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  BroadcastReceiver<T> r(s_);
  r.next_ = s_->tail;
  ++s_->receivers;
  return r;
}

}  // namespace vell
