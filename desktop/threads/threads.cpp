/*
 * Starts, names and pauses threads on top of pthread and std::thread. The spawn functions build on
 * each other: the detached form calls the named one, which sets the name inside the new thread
 * before running the body. Failure to start a thread arrives as std::system_error and is turned
 * into an error value, or dropped for the window check.
 */
#include "desktop/threads/threads.hpp"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace vell {

std::expected<void, std::string> name_current_thread(ThreadName name) {
  int rc = pthread_setname_np(pthread_self(), name.c_str());
  // pthread functions return the error number instead of setting errno, so `rc` is what strerror
  // needs.
  if (rc != 0) return std::unexpected(std::string("pthread_setname_np: ") + std::strerror(rc));
  return {};
}

std::string current_thread_name() {
  std::array<char, kMaxThreadNameBytes + 1> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

void thread_sleep_for(Clock& clock, Clock::duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The condition is never true and nobody else can reach `cv`, so only the passing of time ends
  // the wait.
  clock.wait_for(lock, cv, d, [] { return false; });
}

std::expected<std::thread, std::string> spawn_named_thread(ThreadName name,
                                                           std::move_only_function<void()> body) {
  try {
    // `mutable` is needed because calling a move_only_function<void()> requires a non-const
    // object.
    return std::thread([name, body = std::move(body)]() mutable {
      // A name the kernel refuses cannot happen for a checked name; the thread runs anyway.
      (void)name_current_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> spawn_detached_thread(ThreadName name,
                                                       std::move_only_function<void()> body) {
  auto thread = spawn_named_thread(name, std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  // Nobody can join the thread after this, so the body must own whatever it uses or be sure that
  // it outlives the thread.
  thread->detach();
  return {};
}

std::expected<std::shared_ptr<Runtime>, std::string> build_link_runtime() {
  RuntimeOptions options;
  options.thread_name = std::string(kLinkThreadName.view());
  options.workers = 1;
  options.max_blocking = 1;
  return Runtime::build(std::move(options));
}

void window_show_check_thread(Clock& clock,
                              const std::function<std::expected<bool, std::string>()>& is_visible,
                              const std::function<void()>& show) {
  thread_sleep_for(clock, kWindowShowCheckDelay);
  auto visible = is_visible();
  // A failed question and a visible window both end here; the value is read only when there is
  // one.
  if (!visible || *visible) return;
  if (show) show();
}

void spawn_window_show_check(std::shared_ptr<Clock> clock,
                             std::function<std::expected<bool, std::string>()> is_visible,
                             std::function<void()> show) {
  try {
    // The closure shares ownership of the clock, so the reference passed on stays valid until the
    // check ends.
    std::thread([clock = std::move(clock), is_visible = std::move(is_visible),
                 show = std::move(show)] {
      window_show_check_thread(*clock, is_visible, show);
    }).detach();
  } catch (const std::system_error&) {
    // Nothing to report: the window was asked to show itself already.
  }
}

}  // namespace vell
