// The GTK main thread and the posting of work to it.
//
// GTK, GDK and WebKit are touched on the main thread only: the thread that called
// `shell_mark_main_thread` (`run_shell` does, and so do the tests that drive a window).
// Everything else reaches them through `post_to_main`.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace vell {

// Records the calling thread as the GTK main thread.
void shell_mark_main_thread();
bool on_main_thread();
// Runs `fn` on the main thread as an idle callback of GLib's default main context. Safe from
// any thread, also before the loop runs; callbacks run in the order they were posted.
void post_to_main(std::move_only_function<void()> fn);

// Runs `fn` on the main thread and waits for its result; on the main thread it runs at once.
// REQUIRES: the main loop runs (or will run) and the main thread is not waiting for the caller.
template <class F>
std::invoke_result_t<F&> run_on_main(F fn) {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  std::promise<R> done;
  auto result = done.get_future();
  post_to_main([&fn, &done] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

}  // namespace vell
