// The small synchronisation primitives of the back end, each usable from a task (awaitable
// members, and the underlying async_* operations that take any Asio completion token) and
// from a dedicated thread (blocking_* members):
//
//  - Notify: wakes one waiter or all current waiters; one permit is kept when nobody waits.
//  - Semaphore: counting permits handed out in FIFO order, returned by a RAII SemaphorePermit.
//  - LatestValue: a latest-value channel (a sync status): receivers see the newest value and
//    can wait for the next change; they learn when the sender is gone.
//  - Broadcast: a bounded multi-consumer channel (team events): every receiver gets every
//    value sent after it subscribed, unless it falls more than `capacity` behind, in which
//    case it is told how many it missed.
//  - Unbounded: an unbounded multi-producer, single-consumer channel (changed account ids).
//
// Every async wait honours its cancellation slot (a task abort): it completes with
// operation_aborted, and the awaitable members rethrow it so the task ends as cancelled.
// Completions are posted to the waiter's executor, never run inside a sender's call.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "crdt/panic.hpp"
#include "engine/app/clock.hpp"
#include "engine/app/completion.hpp"
#include "engine/app/runtime.hpp"

namespace vell {

// Why a receive gave no value.
enum class RecvError : uint8_t {
  Closed,   // every sender is gone and nothing is left to read
  Empty,    // try_recv: nothing to read now
  Timeout,  // the deadline passed first
  Lagged,   // Broadcast only: values were lost, see `missed`
};

namespace detail {

// A thread blocked in a blocking_* call, on its own stack; guarded by the primitive's mutex.
struct BlockingTicket {
  bool woken = false;
};

// The waiters of a primitive in arrival order: async handlers and blocked threads.
template <class... Args>
class WaitList {
 public:
  using Handler = Waiter<boost::system::error_code, Args...>;
  struct Entry {
    uint64_t id = 0;  // 0 for a blocked thread
    Handler handler;
    BlockingTicket* ticket = nullptr;
  };

  uint64_t push(Handler handler) {
    uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(handler), nullptr});
    return id;
  }
  void push(BlockingTicket* ticket) { entries_.push_back(Entry{0, Handler(), ticket}); }
  std::optional<Handler> remove(uint64_t id) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return std::nullopt;
    Handler h = std::move(it->handler);
    entries_.erase(it);
    return h;
  }
  void remove(BlockingTicket* ticket) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [ticket](const Entry& e) { return e.ticket == ticket; });
    if (it != entries_.end()) entries_.erase(it);
  }
  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }
  std::deque<Entry> take_all() { return std::exchange(entries_, {}); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::deque<Entry> entries_;
  uint64_t next_id_ = 1;
};

// Connects the operation's cancellation slot (when it has one) to `cancel(id)` of the state.
template <class Slot, class State>
void connect_cancel(Slot& slot, const std::shared_ptr<State>& state, uint64_t id) {
  if (!slot.is_connected()) return;
  std::weak_ptr<State> weak = state;
  slot.assign([weak, id](boost::asio::cancellation_type) {
    if (auto s = weak.lock()) s->cancel(id);
  });
}

// Completes every async waiter with success and wakes every blocked thread. REQUIRES: the
// caller has released the primitive's mutex and notifies the condition variable itself.
template <class... Args>
void complete_all(std::deque<typename WaitList<Args...>::Entry> entries) {
  for (auto& e : entries) {
    if (e.handler) post_completion(std::move(e.handler), boost::system::error_code());
  }
}

inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec) throw boost::system::system_error(ec);
}

// Shared by the state-watching primitives: wait until `ready()` or the deadline.
struct ChangeState {
  std::mutex mu;
  std::condition_variable cv;
  WaitList<> waiters;

  // Wakes everyone after a change. REQUIRES: `lock` holds mu; it is released here.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto entries = waiters.take_all();
    lock.unlock();
    cv.notify_all();
    complete_all<>(std::move(entries));
  }
  void cancel(uint64_t id) {
    std::unique_lock lock(mu);
    auto h = waiters.remove(id);
    lock.unlock();
    if (h)
      post_completion(std::move(*h),
                      boost::system::error_code(boost::asio::error::operation_aborted));
  }
};

// Completes now when ready() holds, else when the next change is announced (the caller
// checks again) or on cancellation.
template <class State, class Ready, class Token>
auto async_wait_change(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> state, Ready ready) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mu);
        if (ready(*state)) {
          lock.unlock();
          post_completion(std::move(handler), boost::system::error_code());
          return;
        }
        uint64_t id = state->waiters.push(WaitList<>::Handler(std::move(handler)));
        lock.unlock();
        connect_cancel(slot, state, id);
      },
      token, std::move(state), std::move(ready));
}

}  // namespace detail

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
