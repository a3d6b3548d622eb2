// A stored completion handler of an async operation of ours, with the executor it must run on.
//
// Completions are always posted, never run inside the call that completes them, so a sender
// never runs a waiter's code under its own lock or on its own stack.
//
// A stored handler of a task owns the task's coroutine frame. So that a runtime can be shut
// down while tasks still wait on our primitives, each stored handler is also listed with its
// execution context; when the context shuts down, the handlers still stored are destroyed
// there (ending their tasks as cancelled), as Asio does with its own pending operations.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

namespace vell::detail {

class StoredHandlerBase {
 public:
  virtual ~StoredHandlerBase() = default;
  // Moves the handler out, to be destroyed by the caller outside every lock.
  virtual std::shared_ptr<void> take_erased() = 0;
};

struct StoredHandlerList {
  std::mutex mu;
  std::unordered_set<StoredHandlerBase*> live;
  bool shut = false;
};

// One per execution context: the handlers stored for it.
class StoredHandlerService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit StoredHandlerService(boost::asio::execution_context& ctx);
  const std::shared_ptr<StoredHandlerList>& list() const { return list_; }

 private:
  void shutdown() override;
  std::shared_ptr<StoredHandlerList> list_;
};

// The handler and its executor: both must be gone before their context is destroyed (a strand
// executor that outlives its io_context is undefined behaviour).
template <class... Args>
class StoredHandler final : public StoredHandlerBase {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;
  struct Parts {
    Handler handler;
    boost::asio::any_io_executor ex;
  };
  StoredHandler(Parts parts, std::shared_ptr<StoredHandlerList> list)
      : parts_(std::move(parts)), list_(std::move(list)) {
    std::lock_guard lock(list_->mu);
    if (!list_->shut) {
      list_->live.insert(this);
    } else {
      list_.reset();
    }
  }
  ~StoredHandler() override {
    if (!list_) return;
    std::lock_guard lock(list_->mu);
    list_->live.erase(this);
  }
  // Moves by construction only: Asio 1.81 cannot move-assign an empty any_completion_handler.
  Parts take() {
    std::lock_guard lock(mu_);
    return Parts{std::move(parts_.handler), std::move(parts_.ex)};
  }
  std::shared_ptr<void> take_erased() override { return std::make_shared<Parts>(take()); }
  boost::asio::cancellation_slot cancellation_slot() {
    std::lock_guard lock(mu_);
    return parts_.handler ? parts_.handler.get_cancellation_slot()
                          : boost::asio::cancellation_slot();
  }

 private:
  std::mutex mu_;
  Parts parts_;
  std::shared_ptr<StoredHandlerList> list_;
};

template <class... Args>
class Waiter {
 public:
  Waiter() = default;
  // `handler` is a raw (not type-erased) handler: its executor is taken before erasure.
  template <class Handler>
  explicit Waiter(Handler&& handler, boost::asio::any_io_executor fallback = {}) {
    boost::asio::any_io_executor ex = associated(handler, std::move(fallback));
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    auto list = boost::asio::use_service<StoredHandlerService>(ctx).list();
    stored_ = std::make_unique<StoredHandler<Args...>>(
        typename StoredHandler<Args...>::Parts{
            typename StoredHandler<Args...>::Handler(std::forward<Handler>(handler)),
            std::move(ex)},
        std::move(list));
  }

  explicit operator bool() const { return stored_ != nullptr; }
  // The operation's cancellation slot (unconnected when the caller gave none).
  boost::asio::cancellation_slot cancellation_slot() const { return stored_->cancellation_slot(); }

  // Posts the completion, unless the handler's context already shut down and destroyed it.
  // REQUIRES: *this holds a handler; it is empty afterwards.
  template <class... A>
  void complete(A&&... args) {
    auto parts = stored_->take();
    stored_.reset();
    if (!parts.handler) return;
    boost::asio::post(parts.ex,
                      boost::asio::append(std::move(parts.handler), std::forward<A>(args)...));
  }

 private:
  template <class Handler>
  static boost::asio::any_io_executor associated(const Handler& h,
                                                 boost::asio::any_io_executor fallback) {
    if (fallback) return boost::asio::get_associated_executor(h, fallback);
    return boost::asio::get_associated_executor(h, boost::asio::system_executor());
  }

  std::unique_ptr<StoredHandler<Args...>> stored_;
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
