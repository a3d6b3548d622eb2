#include "engine/base/runtime.hpp"
#include "engine/base/runtime_yard.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "crdt/panic.hpp"

namespace vell {
namespace detail {

uint64_t next_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

JoinError join_error_from(uint64_t task_id, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      return JoinError{task_id, JoinError::Kind::Cancelled, std::nullopt};
    }
    return JoinError{task_id, JoinError::Kind::Panicked, std::string(e.what())};
  } catch (const std::exception& e) {
    return JoinError{task_id, JoinError::Kind::Panicked, std::string(e.what())};
  } catch (...) {
    return JoinError{task_id, JoinError::Kind::Panicked, std::nullopt};
  }
}

}  // namespace detail

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : steady_clock_source()),
      ioc_(static_cast<int>(std::max(1u, options_.workers))) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::build(RuntimeOptions options) {
  if (options.workers == 0) options.workers = 1;
  std::shared_ptr<Runtime> rt(new Runtime(std::move(options)));
  rt->work_.emplace(boost::asio::make_work_guard(rt->ioc_));
  // Every worker has named itself and set its priority before build returns.
  auto ready = std::make_shared<std::latch>(rt->options_.workers);
  try {
    for (unsigned i = 0; i < rt->options_.workers; ++i) {
      rt->workers_.emplace_back([raw = rt.get(), ready] {
        raw->thread_start();
        ready->count_down();
        raw->ioc_.run();
      });
    }
  } catch (const std::system_error& e) {
    ready->count_down(rt->options_.workers - rt->workers_.size());
    rt->shutdown();
    return std::unexpected(std::string(e.what()));
  }
  ready->wait();
  return rt;
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return current_runtime; }

void Runtime::thread_start() {
  current_runtime = this;
  std::string name = options_.thread_name.substr(0, 15);
  if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
  // A refused priority change leaves the thread where it was.
  if (options_.nice) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), *options_.nice);
  }
}

void Runtime::submit_blocking(std::move_only_function<void()> job) {
  std::unique_lock lock(pool_mu_);
  if (stopping_) return;  // the job is dropped: its handle reports cancelled
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && blocking_.size() < std::max(1u, options_.max_blocking)) {
    try {
      blocking_.emplace_back([this] { blocking_loop(); });
    } catch (const std::system_error&) {
      // The job waits for a running blocking thread; with none at all it could never run.
      if (blocking_.empty()) VELL_PANIC("no blocking thread can be started");
    }
  }
  lock.unlock();
  pool_cv_.notify_one();
}

void Runtime::blocking_loop() {
  thread_start();
  std::unique_lock lock(pool_mu_);
  for (;;) {
    ++idle_;
    pool_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

size_t Runtime::blocking_threads() const {
  std::lock_guard lock(pool_mu_);
  return blocking_.size();
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    if (current_runtime == this) VELL_PANIC("runtime shut down from one of its own threads");
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(pool_mu_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    pool_cv_.notify_all();
    dropped.clear();
    work_.reset();
    ioc_.stop();
    for (auto& t : workers_) t.join();
    std::vector<std::thread> blocking;
    {
      std::lock_guard lock(pool_mu_);
      blocking.swap(blocking_);
    }
    for (auto& t : blocking) t.join();
  });
}

size_t ReleaseYard::drain() {
  if (Runtime::current() != nullptr) VELL_PANIC("release yard drained on a runtime thread");
  size_t count = 0;
  for (;;) {
    std::vector<std::move_only_function<void()>> owners;
    {
      std::lock_guard lock(parked_->mu);
      owners.swap(parked_->owners);
    }
    if (owners.empty()) return count;
    count += owners.size();
    for (auto& destroy : owners) destroy();
  }
}

size_t ReleaseYard::parked() const {
  std::lock_guard lock(parked_->mu);
  return parked_->owners.size();
}

ReleaseYard& process_release_yard() {
  // Never destroyed: owners may still be parked while the process ends.
  static ReleaseYard* yard = new ReleaseYard();
  return *yard;
}

RuntimeOptions sync_runtime_options() {
  RuntimeOptions o;
  o.thread_name = "vellnote-sync";
  o.workers = 2;
  o.max_blocking = 4;
  o.nice = 10;
  return o;
}

std::expected<std::shared_ptr<Runtime>, std::string> build_sync_runtime() {
  return Runtime::build(sync_runtime_options());
}

boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ec] = co_await clock.async_wait_until(ex, deadline,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
  co_await sleep_until(clock, clock.now() + d);
}

}  // namespace vell
