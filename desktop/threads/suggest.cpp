/*
 * Runs the outbox passes at fixed pauses on a detached thread; the loop gets its clocks, poster
 * and stop flag from the caller.
 */
#include "desktop/threads/suggest.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/threads/threads.hpp"

namespace vell {

void suggest_sender_loop(const std::filesystem::path& data_dir, Clock& clock, const MsClock& wall,
                         const SuggestPoster& post, const std::atomic<bool>& stop) {
  thread_sleep_for(clock, kSuggestFirstPass);
  while (!stop.load()) {
    const int64_t now = wall();
    // A wall time before the epoch is negative and would turn into a huge number in the cast, so
    // it goes in as 0.
    suggest_pass(data_dir, post, now > 0 ? static_cast<uint64_t>(now) : 0);
    thread_sleep_for(clock, kSuggestPassEvery);
  }
}

std::expected<void, std::string> spawn_suggest_sender_thread(std::filesystem::path data_dir) {
  try {
    std::thread([data_dir = std::move(data_dir)] {
      // Nothing sets this flag, so the loop lasts as long as the process.
      static const std::atomic<bool> never{false};
      std::shared_ptr<Clock> clock = steady_clock_source();
      suggest_sender_loop(data_dir, *clock, now_ms, post_json_blocking, never);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace vell
