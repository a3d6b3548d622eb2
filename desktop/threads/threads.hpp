// Named threads. Linux keeps at most 15 bytes of a thread's name (16 with the terminating
// NUL) and pthread_setname_np refuses a longer one with ERANGE, leaving the thread with its
// parent's name; so every name is checked when it is compiled, not when the thread starts.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/base/clock.hpp"
#include "engine/base/runtime.hpp"

namespace vell {

inline constexpr size_t kMaxThreadNameBytes = 15;

constexpr bool thread_name_fits(std::string_view name) {
  return !name.empty() && name.size() <= kMaxThreadNameBytes;
}

// A thread name known at compile time to fit.
class ThreadName {
 public:
  consteval ThreadName(const char* text) : text_(text) {  // NOLINT: implicit on purpose
    if (!thread_name_fits(text_)) throw "thread name longer than 15 bytes";
  }
  constexpr std::string_view view() const { return text_; }
  // NUL-terminated, as the literal it was made from.
  constexpr const char* c_str() const { return text_.data(); }

 private:
  std::string_view text_;
};

// The application's named threads. The keyring wait is shown by ps and /proc as the first 15
// bytes of its longer historical name "vellnote-llavero".
inline constexpr ThreadName kEventsThreadName = "vellnote-events";
inline constexpr ThreadName kSaveThreadName = "vellnote-tick";
inline constexpr ThreadName kNotifyThreadName = "vellnote-avisos";
inline constexpr ThreadName kKeyringThreadName = "vellnote-llaver";
inline constexpr ThreadName kSyncThreadName = "vellnote-sync";
inline constexpr ThreadName kLinkThreadName = "vellnote-link";

// Names the calling thread; the kernel's refusal is returned.
std::expected<void, std::string> name_current_thread(ThreadName name);
// The calling thread's name as the kernel keeps it.
std::string current_thread_name();

// Blocks the calling thread for `d` of the clock; a wake-up before the time is up goes back to
// sleep for what remains.
void thread_sleep_for(Clock& clock, Clock::duration d);

// Starts a thread that names itself before it runs `body`. An error when the system refuses
// the thread (the body is then dropped without running).
std::expected<std::thread, std::string> spawn_named_thread(ThreadName name,
                                                           std::move_only_function<void()> body);
// The same, detached.
std::expected<void, std::string> spawn_detached_thread(ThreadName name,
                                                       std::move_only_function<void()> body);

// ---- Short-lived threads ------------------------------------------------------------------

// A link request on a runtime of its own: builds it, runs `send` to its end, drops it. The
// builder's error text, or the failure text of a task that threw, is the error.
template <class T>
std::expected<T, std::string> link_request_thread(
    const std::function<std::expected<std::shared_ptr<Runtime>, std::string>()>& build_runtime,
    std::move_only_function<boost::asio::awaitable<T>()> send) {
  auto runtime = build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  JoinResult<T> outcome = (*runtime)->block_on(send());
  (*runtime)->shutdown();
  if (!outcome) {
    return std::unexpected(outcome.error().message.value_or(std::string("link: hilo caído")));
  }
  return std::move(*outcome);
}

// A single-threaded runtime for one link request.
std::expected<std::shared_ptr<Runtime>, std::string> build_link_runtime();

inline constexpr auto kWindowShowCheckDelay = std::chrono::milliseconds(1500);

// After 1.5 s shows the window when it is not visible. A failed question ends it silently.
void window_show_check_thread(Clock& clock,
                              const std::function<std::expected<bool, std::string>()>& is_visible,
                              const std::function<void()>& show);
// Runs the check on an unnamed detached thread; a thread that cannot start is dropped.
void spawn_window_show_check(std::shared_ptr<Clock> clock,
                             std::function<std::expected<bool, std::string>()> is_visible,
                             std::function<void()> show);

// Runs the probe and hands its answer over; a receiver that is gone does not matter.
template <class R>
void portal_probe_thread(const std::function<R()>& probe, std::promise<R> answer) {
  answer.set_value(probe());
}

}  // namespace vell
