// A stored completion handler of an async operation of ours, with the executor it must run on.
// Completions are always posted, never run inside the call that completes them, so a sender
// never runs a waiter's code under its own lock or on its own stack.
#pragma once

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace vell::detail {

template <class... Args>
class Waiter {
 public:
  Waiter() = default;
  // `handler` is a raw (not type-erased) handler: its executor is taken before erasure.
  template <class Handler>
  explicit Waiter(Handler&& handler, boost::asio::any_io_executor fallback = {})
      : ex_(associated(handler, std::move(fallback))),
        handler_(std::forward<Handler>(handler)) {}

  explicit operator bool() const { return static_cast<bool>(handler_); }
  // The operation's cancellation slot (unconnected when the caller gave none).
  boost::asio::cancellation_slot cancellation_slot() const {
    return handler_.get_cancellation_slot();
  }

  // Posts the completion. REQUIRES: *this holds a handler; it is empty afterwards.
  template <class... A>
  void complete(A&&... args) {
    boost::asio::post(ex_, boost::asio::append(std::move(handler_), std::forward<A>(args)...));
  }

 private:
  template <class Handler>
  static boost::asio::any_io_executor associated(const Handler& h,
                                                 boost::asio::any_io_executor fallback) {
    if (fallback) return boost::asio::get_associated_executor(h, fallback);
    return boost::asio::get_associated_executor(h, boost::asio::system_executor());
  }

  boost::asio::any_io_executor ex_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

// Posts the completion of a raw handler through its own executor.
template <class Handler, class... Args>
void post_completion(Handler handler, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  boost::asio::post(ex, boost::asio::append(std::move(handler), std::forward<Args>(args)...));
}
template <class... Sig, class... Args>
void post_completion(Waiter<Sig...> waiter, Args&&... args) {
  waiter.complete(std::forward<Args>(args)...);
}

}  // namespace vell::detail
