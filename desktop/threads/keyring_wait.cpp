/*
 * Retries locked accounts on a timer, with `keyring_wait_until` serving two ends: it is the
 * deadline, and while it lies ahead it marks a wait as running. A new request therefore moves the
 * deadline and leaves the running thread to it.
 */
#include "desktop/threads/keyring_wait.hpp"

#include "desktop/threads/threads.hpp"
#include "engine/base/log.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::threads::keyring_wait";

}  // namespace

void keyring_wait_thread(const AppContext& ctx) {
  AppState& state = *ctx.state;
  Clock& clock = *ctx.clock;
  for (;;) {
    thread_sleep_for(clock, kKeyringRetryEvery);
    if (state.quitting.load()) break;
    // No lock is held here: the retry takes `sessions` and repository locks.
    if (retry_locked_accounts(ctx) == 0) break;
    // Read again each round, so a later request prolongs the wait. Check and reset share one lock,
    // so no newer deadline can be wiped in between.
    auto until = state.keyring_wait_until.lock();
    if (*until && clock.now() < **until) continue;
    until->reset();
    log_warn(kLogTarget, "llavero: sin respuesta tras 2 minutos; se espera a «Reintentar»");
    return;
  }
  state.keyring_wait_until.lock()->reset();
}

bool spawn_keyring_watch_thread(const AppContext& ctx) {
  AppState& state = *ctx.state;
  if (state.keyring_states.lock()->empty()) return false;
  const Clock::time_point deadline = ctx.clock->now() + kKeyringWaitSpan;
  // A request at 0 s stores 120 s; one at 60 s stores 180 s and starts no second thread.
  std::optional<Clock::time_point> earlier = state.keyring_wait_until.replace(deadline);
  // A running wait works towards the deadline just stored.
  if (earlier && ctx.clock->now() < *earlier) return false;
  auto started = spawn_detached_thread(kKeyringThreadName, [ctx] { keyring_wait_thread(ctx); });
  return started.has_value();
}

void spawn_keyring_watch(const AppContext& ctx) { (void)spawn_keyring_watch_thread(ctx); }

}  // namespace vell
