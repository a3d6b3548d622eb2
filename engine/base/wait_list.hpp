// What the synchronisation primitives of the back end share (notify.hpp, semaphore.hpp,
// latest.hpp, broadcast.hpp, unbounded.hpp): the receive errors and the list of parked waiters
// that each primitive completes.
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
#include "engine/base/clock.hpp"
#include "engine/base/completion.hpp"
#include "engine/base/runtime.hpp"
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
}  // namespace vell
