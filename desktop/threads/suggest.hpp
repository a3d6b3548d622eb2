// The sender of queued suggestions and problem reports. Only the page's `suggest_send`
// command puts anything into the queue (suggestions/outbox.json), and neither exists in this
// build: with nothing that can ever be queued, the setup step starts no sender thread.
#pragma once

#include <expected>
#include <string>

namespace vell {

// The setup step's fourth thread; an error only when a thread was needed and refused.
std::expected<void, std::string> spawn_suggest_sender_thread();

}  // namespace vell
