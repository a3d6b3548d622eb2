// LatestValue: a latest-value channel (a sync status): receivers see the newest value and can
// wait for the next change; they learn when the sender is gone.
//
// Usable from a task (awaitable members, and the underlying async_* operations that take any
// Asio completion token) and from a dedicated thread (blocking_* members). Every async wait
// honours its cancellation slot (a task abort): it completes with operation_aborted, and the
// awaitable members rethrow it so the task ends as cancelled. Completions are posted to the
// waiter's executor, never run inside a sender's call.
#pragma once

#include "engine/base/wait_list.hpp"

namespace vell {

// ---- LatestValue ------------------------------------------------------------------------

template <class T>
class LatestReceiver;

namespace detail {
template <class T>
struct LatestState : ChangeState {
  explicit LatestState(T v) : value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  size_t senders = 1;
};
}  // namespace detail

// The sending end of a latest-value channel. Copies share the channel; the channel closes
// when the last copy is destroyed.
template <class T>
class LatestSender {
 public:
  explicit LatestSender(T initial)
      : s_(std::make_shared<detail::LatestState<T>>(std::move(initial))) {}
  LatestSender(const LatestSender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  LatestSender& operator=(const LatestSender&) = delete;
  LatestSender(LatestSender&& other) noexcept : s_(std::move(other.s_)) {}
  LatestSender& operator=(LatestSender&& other) noexcept {
    LatestSender old(std::move(other));
    std::swap(s_, old.s_);
    return *this;
  }
  ~LatestSender() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0) s_->wake_all(lock);
  }

  // Replaces the value and wakes every receiver waiting for a change.
  void send(T value) {
    std::unique_lock lock(s_->mu);
    s_->value = std::move(value);
    ++s_->version;
    s_->wake_all(lock);
  }
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // A new receiver; the current value counts as seen.
  LatestReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::LatestState<T>> s_;
};

// A receiving end. Copies keep their own "seen" mark. Each receiver is used by one thread or
// task at a time.
template <class T>
class LatestReceiver {
 public:
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // The current value, now marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // Whether a value not yet seen is there; Closed when the sender is gone and none is.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(s_->mu);
    if (s_->version != seen_) return true;
    if (s_->senders == 0) return std::unexpected(RecvError::Closed);
    return false;
  }
  // Waits for a value not yet seen and marks it seen: true, or false when the sender is gone.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      if (auto r = take_change()) co_return *r;
      uint64_t seen = seen_;
      auto [ec] = co_await detail::async_wait_change(
          s_,
          [seen](const detail::LatestState<T>& s) { return s.version != seen || s.senders == 0; },
          boost::asio::as_tuple(boost::asio::use_awaitable));
      detail::throw_if_aborted(ec);
    }
  }
  bool blocking_changed() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->version != seen_ || s_->senders == 0; });
    return mark_locked();
  }

 private:
  friend class LatestSender<T>;
  LatestReceiver(std::shared_ptr<detail::LatestState<T>> s, uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}
  std::optional<bool> take_change() {
    std::lock_guard lock(s_->mu);
    if (s_->version == seen_ && s_->senders != 0) return std::nullopt;
    return mark_locked();
  }
  bool mark_locked() {
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    return false;
  }

  std::shared_ptr<detail::LatestState<T>> s_;
  uint64_t seen_ = 0;
};

template <class T>
LatestReceiver<T> LatestSender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  return LatestReceiver<T>(s_, s_->version);
}

}  // namespace vell
