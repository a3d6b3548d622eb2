// The sender of queued suggestions and problem reports: a plain detached thread that waits
// 20 seconds after start-up, then makes one pass over the outbox every 30 minutes (plus the
// pass's own length). New submissions do not wake it: each is tried once when it is made.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "desktop/shell/suggest.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/wall_clock.hpp"

namespace vell {

inline constexpr auto kSuggestFirstPass = std::chrono::seconds(20);
inline constexpr auto kSuggestPassEvery = std::chrono::seconds(1800);

// The thread's body: sleeps and passes until `stop` is seen after a sleep (never, in the
// application).
void suggest_sender_loop(const std::filesystem::path& data_dir, Clock& clock, const MsClock& wall,
                         const SuggestPoster& post, const std::atomic<bool>& stop);

// The setup step's sender thread over the outbox of that data folder; the system's error when
// no thread could be started.
std::expected<void, std::string> spawn_suggest_sender_thread(std::filesystem::path data_dir);

}  // namespace vell
