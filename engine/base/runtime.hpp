// The async runtime of the back end: an Asio io_context run by a few worker threads, a
// bounded pool of threads for blocking work (SQLite under a repository lock, libcurl,
// Argon2), and task handles that can be awaited, waited for or aborted.
//
// Tasks are C++20 coroutines (boost::asio::awaitable). Each spawned task runs on its own
// strand, so a task never runs on two threads at once, but it may move between workers from
// one wait to the next. Inside a task, Asio reports errors and cancellation as exceptions;
// they end at the task's boundary and reach its handle as a JoinError, never beyond.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/base/clock.hpp"
#include "engine/base/completion.hpp"

namespace vell {

// How a task ended without a value: aborted, or ended by an exception ("panicked").
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  uint64_t task_id = 0;
  Kind kind = Kind::Cancelled;
  std::optional<std::string> message;  // what() of the exception, when it had one
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

uint64_t next_task_id();
JoinError join_error_from(uint64_t task_id, std::exception_ptr error);

template <class T>
class JoinState {
 public:
  using Handler = Waiter<JoinResult<T>>;

  explicit JoinState(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }

  // The first result wins; later ones (an abort racing with the end) are dropped.
  void finish(JoinResult<T> result) {
    Handler waiter;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      if (waiter_) {
        waiter = std::move(waiter_);
      } else {
        result_.emplace(std::move(result));
      }
    }
    done_.notify_all();
    if (waiter) post_completion(std::move(waiter), std::move(result));
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  JoinResult<T> wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return result_.has_value(); });
    JoinResult<T> out = std::move(*result_);
    result_.reset();
    return out;
  }
  void async_wait(Handler handler) {
    std::unique_lock lock(mu_);
    if (result_) {
      JoinResult<T> out = std::move(*result_);
      result_.reset();
      lock.unlock();
      post_completion(std::move(handler), std::move(out));
      return;
    }
    waiter_ = std::move(handler);
  }
  void set_abort(std::function<void()> abort) { abort_ = std::move(abort); }
  void abort() const {
    if (abort_) abort_();
  }

 private:
  const uint64_t id_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
  std::optional<JoinResult<T>> result_;
  Handler waiter_;
  std::function<void()> abort_;  // set before the handle is given out, then only read
};

// Owned by a task's completion handler: a handler destroyed without running (the runtime shut
// down with the task pending) finishes the task as cancelled.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  Completer(Completer&& other) noexcept = default;
  Completer& operator=(Completer&&) = delete;
  ~Completer() {
    if (state_)
      state_->finish(
          std::unexpected(JoinError{state_->id(), JoinError::Kind::Cancelled, std::nullopt}));
  }
  void operator()(JoinResult<T> result) {
    std::shared_ptr<JoinState<T>> state = std::move(state_);
    state->finish(std::move(result));
  }
  uint64_t id() const { return state_->id(); }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

}  // namespace detail

// The handle of a spawned task or blocking job. Dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  // The task's number, unique in the process (it names the task in join error texts).
  uint64_t id() const { return state_->id(); }
  bool is_finished() const { return state_->finished(); }

  // Asks the task to stop. A task is cancelled at its next wait; a blocking job that has not
  // started never runs; a job already running runs to its end. Safe from any thread, any
  // number of times, also after the task ended or its runtime went away.
  void abort() const { state_->abort(); }

  // Blocks until the task ends. REQUIRES: called at most once per handle (wait or async_wait),
  // and not from a thread of the task's own runtime, which could be waiting for itself.
  JoinResult<T> wait() const { return state_->wait(); }

  // Completes with the task's result, signature void(JoinResult<T>). Not cancellable: it ends
  // when the task ends. REQUIRES: called at most once per handle.
  template <class Token>
  auto async_wait(Token&& token) const {
    return boost::asio::async_initiate<Token, void(JoinResult<T>)>(
        [](auto handler, std::shared_ptr<detail::JoinState<T>> state) {
          state->async_wait(typename detail::JoinState<T>::Handler(std::move(handler)));
        },
        token, state_);
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

struct RuntimeOptions {
  std::string thread_name = "vellnote-sync";  // every thread of the runtime; at most 15 bytes
  unsigned workers = 2;
  unsigned max_blocking = 4;
  std::optional<int> nice;       // each thread sets its own nice value to this when it starts
  std::shared_ptr<Clock> clock;  // the steady clock when empty
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Starts the worker threads and returns once each has named itself. Fails with the
  // system's error text when a thread cannot be created.
  static std::expected<std::shared_ptr<Runtime>, std::string> build(RuntimeOptions options);
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type executor() { return ioc_.get_executor(); }
  boost::asio::strand<executor_type> make_strand() { return boost::asio::make_strand(ioc_); }
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_ptr() const { return clock_; }
  const RuntimeOptions& options() const { return options_; }

  // Runs `f` once on a worker thread.
  template <class F>
  void post(F&& f) {
    boost::asio::post(ioc_, std::forward<F>(f));
  }

  // Starts the task on a strand of its own.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task);

  // Runs `f` on a blocking thread: one is started when all are busy and fewer than
  // max_blocking exist; otherwise the job waits in line. An exception leaving `f` ends the job
  // as panicked.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f);

  // From inside a task: runs `f` on a blocking thread and resumes with its result. Name the
  // job in a local first when it owns anything: GCC 12 destroys a lambda written inside the
  // co_await expression twice.
  template <class F>
  boost::asio::awaitable<JoinResult<std::invoke_result_t<F&>>> blocking(F f) {
    auto handle = spawn_blocking(std::move(f));
    co_return co_await handle.async_wait(boost::asio::use_awaitable);
  }

  // Runs the task to its end and gives its result. REQUIRES: not on a thread of this runtime.
  template <class T>
  JoinResult<T> block_on(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).wait();
  }

  // The runtime whose thread calls this, or null on any other thread.
  static Runtime* current();

  size_t worker_threads() const { return workers_.size(); }
  // Blocking threads started so far (they are kept until shutdown).
  size_t blocking_threads() const;

  // Stops the workers, drops the tasks and queued jobs that have not ended (their handles
  // report cancelled) and joins every thread. Waits for running blocking jobs. REQUIRES: not on
  // a thread of this runtime. Idempotent.
  void shutdown();

 private:
  explicit Runtime(RuntimeOptions options);
  void thread_start();
  void submit_blocking(std::move_only_function<void()> job);
  void blocking_loop();

  RuntimeOptions options_;
  std::shared_ptr<Clock> clock_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> workers_;

  mutable std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> blocking_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::once_flag shutdown_once_;
};

// The background runtime of the sync engines: 2 workers, at most 4 blocking threads, all
// named "vellnote-sync" and at nice value 10.
RuntimeOptions sync_runtime_options();
std::expected<std::shared_ptr<Runtime>, std::string> build_sync_runtime();

// Inside a task: waits `d` on the clock. Throws operation_aborted when the task is aborted,
// which ends the task as cancelled.
boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline);

// ---- Implementation of the templates --------------------------------------------------------

template <class T>
JoinHandle<T> Runtime::spawn(boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>(detail::next_task_id());
  // The strand and the cancellation signal live as long as the task's completion handler; the
  // handle reaches them only while the task exists, so no strand outlives the io_context.
  struct Control {
    explicit Control(boost::asio::strand<executor_type> s) : strand(std::move(s)) {}
    boost::asio::strand<executor_type> strand;
    boost::asio::cancellation_signal signal;
  };
  auto control = std::make_shared<Control>(make_strand());
  std::weak_ptr<Control> weak = control;
  // The signal is not thread-safe: it is only ever emitted on the task's strand.
  state->set_abort([weak] {
    if (auto c = weak.lock()) {
      boost::asio::post(c->strand, [c] { c->signal.emit(boost::asio::cancellation_type::all); });
    }
  });
  detail::Completer<T> done(state);
  auto strand = control->strand;
  auto slot = control->signal.slot();
  boost::asio::co_spawn(std::move(strand), std::move(task),
                        boost::asio::bind_cancellation_slot(
                            slot, [done = std::move(done), control = std::move(control)](
                                      std::exception_ptr error, auto&&... value) mutable {
                              if (error) {
                                done(std::unexpected(detail::join_error_from(done.id(), error)));
                              } else if constexpr (std::is_void_v<T>) {
                                done(JoinResult<T>());
                              } else {
                                done(JoinResult<T>(std::forward<decltype(value)>(value)...));
                              }
                            }));
  return JoinHandle<T>(std::move(state));
}

template <class F>
JoinHandle<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::JoinState<R>>(detail::next_task_id());
  // 0: in line, 1: running, 2: aborted before it ran.
  auto phase = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<detail::JoinState<R>> weak_state = state;
  state->set_abort([weak_state, phase] {
    int queued = 0;
    if (!phase->compare_exchange_strong(queued, 2)) return;
    if (auto s = weak_state.lock()) {
      s->finish(std::unexpected(JoinError{s->id(), JoinError::Kind::Cancelled, std::nullopt}));
    }
  });
  submit_blocking([f = std::move(f), done = detail::Completer<R>(state), phase]() mutable {
    int queued = 0;
    if (!phase->compare_exchange_strong(queued, 1)) return;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        done(JoinResult<R>());
      } else {
        done(JoinResult<R>(f()));
      }
    } catch (...) {
      done(std::unexpected(detail::join_error_from(done.id(), std::current_exception())));
    }
  });
  return JoinHandle<R>(std::move(state));
}

}  // namespace vell
