// The sync task, one sync-now run and the pending counter.
#include <algorithm>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/base/log.hpp"
#include "engine/base/runtime.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/engine.hpp"
#include "engine/sync/live.hpp"
#include "engine/sync/engine_pass.hpp"

namespace vell {

namespace {

std::string sync_error_text(const SyncError& e) {
  switch (e.kind) {
    case SyncError::Kind::Offline:
      return "server unreachable: " + e.message;
    case SyncError::Kind::Api:
      return "server error " + e.code + ": " + e.message;
    case SyncError::Kind::Tampered:
      return "integrity: " + e.message;
    case SyncError::Kind::KeyEpochStale:
      return "key unavailable: " + e.message;
    case SyncError::Kind::Internal:
      return e.message;
  }
  return e.message;
}

void publish_failure(SyncHandle& h, const SyncError& e) {
  if (e.kind == SyncError::Kind::Offline) {
    publish_sync_status(h, "offline");
  } else if (e.kind == SyncError::Kind::Api && e.code == "device_revoked") {
    h.revoked = true;
    h.status.set_device_revoked();
  } else if (e.kind == SyncError::Kind::Api) {
    publish_sync_status(h, "error", e.code, e.message);
  } else {
    publish_sync_status(h, "error", e.code_text(), sync_error_text(e));
  }
  log_warn("sync", "pass failed: {}", sync_error_text(e));
}

// A refused change holds its document back for good: the page must hear of it although the
// pass itself went well. The stored text is "code: message" or the code alone.
void publish_success(SyncHandle& h) {
  std::optional<std::string> refusal;
  {
    auto repo = h.ctx->repo->lock();
    refusal = syncstore_first_rejection(*repo);
  }
  if (!refusal) {
    publish_sync_status(h, "idle");
    return;
  }
  size_t colon = refusal->find(": ");
  std::string code = colon == std::string::npos ? *refusal : refusal->substr(0, colon);
  publish_sync_status(h, "error", std::move(code), *refusal);
}

boost::asio::awaitable<void> wait_wake_or_deadline(SyncHandle& h, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (h.sync_wake.notified() || sleep_until(*h.ctx->clock, deadline));
}

}  // namespace

namespace {

// The run's outcome as a flag: the task keeps no error value alive across its next wait.
boost::asio::awaitable<bool> run_succeeds(SyncHandle& h) {
  SyncResult<void> r = co_await sync_now_with_status(h);
  co_return r.has_value();
}

}  // namespace

Clock::duration sync_backoff(unsigned failures) {
  Clock::duration d = std::chrono::seconds(2);
  const Clock::duration cap = std::chrono::seconds(300);
  for (unsigned i = 1; i < failures && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

boost::asio::awaitable<SyncResult<void>> sync_now_with_status(SyncHandle& h) {
  SemaphorePermit lock = co_await h.sync_lock.acquire();
  SemaphorePermit slot = co_await h.slots->acquire();
  publish_sync_status(h, "syncing");
  // GCC 12 miscompiles co_await inside a conditional expression: pick the awaitable first.
  boost::asio::awaitable<SyncResult<void>> pass = h.pass ? h.pass(h) : sync_pass(h);
  SyncResult<void> r = co_await std::move(pass);
  if (r) {
    const int64_t at = sync_now_ms(*h.ctx);
    {
      auto repo = h.ctx->repo->lock();
      sync2_kv_set(repo->conn, "last_sync_at", std::to_string(at));
    }
    h.status.set_last_sync(at);
    publish_success(h);
  } else {
    publish_failure(h, r.error());
  }
  slot.release();
  lock.release();
  co_return r;
}

boost::asio::awaitable<void> sync_task(std::shared_ptr<SyncHandle> handle) {
  Clock& clock = *handle->ctx->clock;
  unsigned failures = 0;
  // The live connection lives as long as this task: aborting the task ends it too.
  JoinHandle<void> live;
  if (handle->realtime && handle->ctx->transport && Runtime::current()) {
    live = Runtime::current()->spawn(live_loop(handle));
  }
  struct AbortLive {
    JoinHandle<void>& task;
    ~AbortLive() {
      if (task.valid()) task.abort();
    }
  } abort_live{live};
  handle->sync_wake.notify_one();
  for (;;) {
    co_await wait_wake_or_deadline(*handle, clock.now() + handle->interval);
    const bool done = co_await run_succeeds(*handle);
    if (handle->revoked) co_return;
    if (done) {
      failures = 0;
    } else {
      // A plain sleep: wake-ups given now are kept for the next wait.
      co_await sleep_for(clock, sync_backoff(++failures));
    }
  }
}

boost::asio::awaitable<void> pending_count_task(std::shared_ptr<SyncHandle> handle) {
  SyncHandle& h = *handle;
  int64_t last = -1;
  for (;;) {
    co_await sleep_for(*h.ctx->clock, h.pending_period);
    if (h.revoked) co_return;
    int64_t count = 0;
    {
      auto repo = h.ctx->repo->lock();
      count = syncstore_pending_count(*repo);
    }
    if (count > 0 && count != last) {
      if (h.realtime && h.live.connected) {
        h.live.push_wake.notify_one();
        auto subscribed = *h.live.subscribed.lock();
        std::vector<OutboxItem> rows;
        {
          auto repo = h.ctx->repo->lock();
          rows = syncstore_outbox_batch(*repo, 5000);
        }
        bool unwatched = std::ranges::any_of(
            rows, [&](const OutboxItem& row) { return !subscribed.contains(row.doc_id); });
        if (unwatched) h.sync_wake.notify_one();
      } else {
        h.sync_wake.notify_one();
      }
    }
    last = count;
    h.status.set_pending(count);
  }
}

}  // namespace vell
