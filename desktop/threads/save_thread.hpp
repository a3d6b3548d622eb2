// The save thread ("vellnote-tick"): the clock behind the deferred writes of page edits.
// Every 100 ms it tells each open account's repository which pending pages are being edited
// live with others (written 100 ms after their last edit instead of 700 ms) and, on those
// ticks that need it, lets the repository write what is due (`repo_flush_due`). It ends at
// the first tick after `quitting` is set, without a last write: the orderly exit writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "desktop/shell/sessions.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

inline constexpr auto kSaveTick = std::chrono::milliseconds(100);
// Without a live page the due check runs on every third tick.
inline constexpr uint64_t kSaveCheckEvery = 3;

// One tick's work; `tick` counts the ticks so far, this one included.
void save_tick(const AppContext& ctx, uint64_t tick);

// The thread body: returns once it sees `quitting`.
void save_thread(const AppContext& ctx);

// Starts the thread "vellnote-tick", detached; the system's error when it cannot.
std::expected<void, std::string> spawn_save_thread(const AppContext& ctx);

}  // namespace vell
