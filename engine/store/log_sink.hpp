// Where storage sends the lines it would log (a key that does not open, a keyring that fell
// back to the account folder). Every storage call defaults to `store_log_to_logger()`, so the
// lines reach the process log unless a caller (a test) collects them itself; an empty sink
// drops them. The texts never hold a secret.
#pragma once

#include <functional>
#include <string_view>

#include "engine/base/log.hpp"

namespace vell {

inline constexpr std::string_view kStoreLogTarget = "vellnote::engine::store";

using StoreLog = std::function<void(LogLevel level, std::string_view text)>;

inline void log_line(const StoreLog& sink, LogLevel level, std::string_view text) {
  if (sink) sink(level, text);
}

// Sends the lines to the process logger under the storage target.
inline StoreLog store_log_to_logger() {
  return [](LogLevel level, std::string_view text) { log_event(level, kStoreLogTarget, text); };
}

}  // namespace vell
