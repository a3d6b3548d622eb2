// The keyring wait: while accounts are locked because the desktop keyring did not give their
// local key, a thread ("vellnote-llaver") retries them every 5 seconds until none is left, the
// application quits, or the deadline in `keyring_wait_until` passes (120 s after the latest
// wait request). After that the accounts wait for the user's retry from the page.
#pragma once

#include <chrono>

#include "desktop/shell/sessions.hpp"

namespace vell {

inline constexpr auto kKeyringRetryEvery = std::chrono::seconds(5);

// The thread body. Clears `keyring_wait_until` when it ends.
void keyring_wait_thread(const AppContext& ctx);

// As `spawn_keyring_watch`, telling whether it started a thread.
bool spawn_keyring_watch_thread(const AppContext& ctx);

}  // namespace vell
