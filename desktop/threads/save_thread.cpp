/*
 * Each tick goes through the open accounts one at a time in two steps. The first collects the
 * pending pages that are being watched live. The second, under a fresh repository lock, either
 * lets the repository flush, writes leftover full-text rows, or moves on. The live ids reach the
 * repository through `quick_flush`, rebuilt just before the flush.
 */
#include "desktop/threads/save_thread.hpp"

#include <memory>
#include <string>
#include <vector>

#include "desktop/threads/threads.hpp"
#include "engine/base/log.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::threads::save_thread";

bool has_pending_edits(const OpenPage& page) { return page.last_touch > 0 || page.needs_write; }

}  // namespace

void save_tick(const AppContext& ctx, uint64_t tick) {
  for (const std::shared_ptr<AccountSession>& session : sessions_snapshot(*ctx.state)) {
    std::vector<std::string> live;
    {
      // The copied handle keeps the engine alive during the loop. The repository lock ends with
      // this block, so it can be taken again below.
      std::shared_ptr<SyncHandle> engine = session->sync_engine.copy();
      if (engine && ctx.services.live_is_watched) {
        // Repository before live session: the order every other path keeps too.
        auto repo = session->repository->lock();
        for (const auto& [id, page] : repo->open_pages) {
          if (has_pending_edits(page) && ctx.services.live_is_watched(*engine, id)) {
            live.push_back(id);
          }
        }
      }
    }

    auto repo = session->repository->lock();
    // Worked out anew because edits may have come or gone between the two locks, and because
    // `live` leaves out unwatched pages.
    bool pending = false;
    for (const auto& entry : repo->open_pages) {
      if (has_pending_edits(entry.second)) {
        pending = true;
        break;
      }
    }
    if (!pending) {
      // Quiet: the full-text rows typing left for later.
      (void)repo_write_fts_rows_if_quiet(*repo);
      continue;
    }
    repo->quick_flush.clear();
    for (std::string& id : live) repo->quick_flush.insert(std::move(id));
    // With no live page only ticks 3, 6, 9 and so on get past here, about every 300 ms.
    if (repo->quick_flush.empty() && tick % kSaveCheckEvery != 0) continue;
    auto flushed = repo_flush_due(*repo);
    if (!flushed) {
      log_warn(kLogTarget, "guardar páginas de {}: {}", session->account_id, flushed.error());
    }
  }
}

void save_thread(const AppContext& ctx) {
  uint64_t tick = 0;
  for (;;) {
    thread_sleep_for(*ctx.clock, kSaveTick);
    if (ctx.state->quitting.load()) return;
    ++tick;
    save_tick(ctx, tick);
  }
}

std::expected<void, std::string> spawn_save_thread(const AppContext& ctx) {
  return spawn_detached_thread(kSaveThreadName, [ctx] { save_thread(ctx); });
}

}  // namespace vell
