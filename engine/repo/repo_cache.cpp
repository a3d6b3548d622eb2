// The document cache and the deferred writes of open pages.
#include <algorithm>
#include <memory>

#include "engine/repo/commit_step.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/state_deflate.hpp"

namespace vell {

// Lends document states out of memory or the `doc` table and writes the pending edits of open
// pages. Checkout moves a state out of the cache and check-in returns it as the newest entry, so a
// state not checked in is read from the database next time. Edits stamp their page through
// `repo_touch_pending`; `repo_flush_due` picks pages by those stamps, while `repo_flush_all` takes
// every open page. Both go through `repo_flush_doc`, which clears the pending marks before the
// commit and puts back what a failed commit still owes.
std::expected<std::optional<DocState>, std::string> repo_checkout_doc(Repo& repo,
                                                                      std::string_view id) {
  if (auto it = repo.doc_cache.find(id); it != repo.doc_cache.end()) {
    DocState state = std::move(it->second);
    repo.doc_cache.erase(it);
    // `lru` and `doc_cache` must list the same ids, or a later eviction would drop the wrong
    // document.
    std::erase(repo.lru, id);
    return std::optional<DocState>(std::move(state));
  }
  // A row just inserted inside a whole batch has no state yet.
  if (repo_new_doc_row(repo, id)) return std::optional<DocState>(doc_new(std::string(id)));
  auto stmt = repo.conn.cached("SELECT state, deleted FROM doc WHERE id = ?1");
  if (!stmt) return std::unexpected("doc " + std::string(id) + ": " + stmt.error().text());
  if (auto bound = stmt->bind_text(1, id); !bound) {
    return std::unexpected("doc " + std::string(id) + ": " + bound.error().text());
  }
  auto step = stmt->step();
  if (!step) return std::unexpected("doc " + std::string(id) + ": " + step.error().text());
  // A missing row and a tombstone both give an empty optional, which is not an error; errors are
  // kept for the database and for unreadable states.
  if (*step == Step::Done || stmt->column_int64(1) != 0) return std::optional<DocState>();
  if (stmt->column_is_null(0)) return std::optional<DocState>(doc_new(std::string(id)));
  auto state = decode_doc_state(stmt->column_blob(0));
  if (!state) {
    return std::unexpected("estado de " + std::string(id) + " ilegible: " + state.error());
  }
  return std::optional<DocState>(std::move(*state));
}

void repo_checkin_doc(Repo& repo, std::string_view id, DocState state) {
  if (auto it = repo.doc_cache.find(id); it != repo.doc_cache.end()) {
    it->second = std::move(state);
  } else {
    repo.doc_cache.emplace(std::string(id), std::move(state));
  }
  // Removing the id first keeps it in `lru` once and moves it to the newest end. With 48 documents
  // cached, checking in a 49th evicts the front one.
  std::erase(repo.lru, id);
  repo.lru.emplace_back(id);
  while (repo.lru.size() > kDocCacheCapacity) {
    if (auto it = repo.doc_cache.find(repo.lru.front()); it != repo.doc_cache.end()) {
      // A batch evicts a document at every commit: it is let go on the helper thread.
      if (repo_in_whole_batch(repo)) {
        drop_in_background(std::make_shared<DocState>(std::move(it->second)));
      }
      repo.doc_cache.erase(it);
    }
    repo.lru.pop_front();
  }
}

void repo_touch_pending(Repo& repo, std::string_view id) {
  auto it = repo.open_pages.find(id);
  if (it == repo.open_pages.end()) return;
  int64_t now = repo_now_ms(repo);
  // `first_touch` stays put until a flush clears it, so it gives the age of the oldest pending
  // edit while `last_touch` follows the newest.
  if (it->second.first_touch == 0) it->second.first_touch = now;
  it->second.last_touch = now;
}

bool open_page_due(const OpenPage& page, bool quick, int64_t now) {
  if (page.last_touch > 0) {
    int64_t quiet = quick ? kQuickQuietMs : kQuietMs;
    // Typing every 300 ms never meets the 700 ms quiet time; with a first touch at 10000 the
    // second test makes the page due at 15000, when 5000 exceeds 4999.
    return now - page.last_touch >= quiet || now - page.first_touch > kMaxPendingMs;
  }
  return page.needs_write;
}

std::expected<std::vector<DocChange>, std::string> repo_flush_doc(Repo& repo, std::string_view id,
                                                                  std::optional<int64_t> at) {
  auto it = repo.open_pages.find(id);
  if (it == repo.open_pages.end()) return std::vector<DocChange>{};
  // A copy of the key, because the commit may remove the entry that owns it.
  std::string doc_id = it->first;
  OpenPage* page = &it->second;

  // The changes leave the editor here, so from now on this call must return them or put them back.
  std::vector<DocChange> changes = editor_take_changes(page->editor);
  const int64_t first_touch = page->first_touch;
  const int64_t last_touch = page->last_touch;
  page->first_touch = 0;
  page->last_touch = 0;
  if (changes.empty() && !page->needs_write) return changes;
  page->needs_write = false;

  WriteStamp stamp;
  // An explicit time wins, then the newest change (times 100, 250 and 180 give 250), then the
  // stamp held from a write without local changes.
  if (at) {
    stamp = WriteStamp{true, *at, repo.user_id};
  } else if (!changes.empty()) {
    int64_t newest = changes.front().time;
    for (const DocChange& c : changes) newest = std::max(newest, c.time);
    stamp = WriteStamp{true, newest, repo.user_id};
  } else {
    stamp = page->stamp;
  }
  // Moving from an optional leaves it engaged, hence the explicit resets here and for `applied`.
  WriteStamp held_stamp = std::move(page->stamp);
  page->stamp.touched = false;
  page->stamp.at = held_stamp.at;
  page->stamp.by.reset();
  std::optional<AppliedSeq> applied = std::move(page->applied);
  page->applied.reset();

  // The typing save: its full-text row may be written later (fts_rows.hpp).
  repo.fts_defer = true;
  auto committed = repo_commit_doc_staged(repo, doc_id, page->editor.doc, changes, stamp.touched,
                                          stamp.at, stamp.by);
  repo.fts_defer = false;
  if (repo.fts_pending.contains(doc_id)) {
    repo.fts_touched_at = std::max(repo.fts_touched_at, last_touch);
  }
  // The commit may have reached the caches; find the entry again rather than trust a pointer.
  it = repo.open_pages.find(doc_id);
  if (it == repo.open_pages.end()) {
    if (!committed) return std::unexpected(std::move(committed.error().message));
    return changes;
  }
  page = &it->second;

  if (!committed) {
    if (committed.error().stored) {
      // The changes are stored; only the projection must be written again, with this stamp.
      page->written = page->written || !changes.empty();
      // The next flush finds no changes, so this flag is what carries it past the early return to
      // the projection.
      page->needs_write = true;
      page->stamp = std::move(stamp);
    } else {
      // Nothing was stored: the changes go back in front of any newer ones and stay due.
      auto& finished = page->editor.finished_changes;
      finished.insert(finished.begin(), std::make_move_iterator(changes.begin()),
                      std::make_move_iterator(changes.end()));
      page->first_touch = first_touch;
      page->last_touch = last_touch;
      // Without a touch time the page would not count as due again.
      if (last_touch == 0) page->needs_write = true;
      page->stamp = std::move(held_stamp);
    }
    // A newer mark set during the commit is kept.
    if (!page->applied) page->applied = std::move(applied);
    return std::unexpected(std::move(committed.error().message));
  }
  if (!changes.empty()) page->written = true;

  if (applied) {
    auto row = repo_doc_row(repo, doc_id);
    // The sequence is recorded after the merged state is stored, and only if the document is still
    // in the space it belongs to. MAX keeps it from going back: 40 stays 40 when 35 arrives.
    if (row && row->space_id == applied->space_id) {
      auto updated = repo.conn.run(
          "UPDATE doc SET applied_seq = MAX(applied_seq, ?1) WHERE id = ?2", applied->seq, doc_id);
      if (!updated) return std::unexpected(updated.error().text());
    }
  }
  return changes;
}

namespace {

// One failing page does not stop the others; the first error is the one returned.
std::expected<void, std::string> flush_each(Repo& repo, const std::vector<std::string>& ids) {
  std::expected<void, std::string> result;
  for (const std::string& id : ids) {
    auto flushed = repo_flush_doc(repo, id, std::nullopt);
    if (!flushed && result) result = std::unexpected(std::move(flushed.error()));
  }
  return result;
}

}  // namespace

std::expected<void, std::string> repo_flush_due(Repo& repo) {
  const int64_t now = repo_now_ms(repo);
  // Ids are collected first because a flush may change `open_pages` during the loop.
  std::vector<std::string> due;
  for (const auto& [id, page] : repo.open_pages) {
    if (page.last_touch == 0 && !page.needs_write) continue;
    if (open_page_due(page, repo.quick_flush.contains(id), now)) due.push_back(id);
  }
  if (due.empty()) return {};
  return flush_each(repo, due);
}

std::expected<void, std::string> repo_flush_all(Repo& repo) {
  std::vector<std::string> ids;
  ids.reserve(repo.open_pages.size());
  for (const auto& entry : repo.open_pages) ids.push_back(entry.first);
  auto result = flush_each(repo, ids);
  // Runs after the pages, since their saves may have left full-text rows for later.
  auto rows = repo_write_fts_rows(repo);
  if (!rows && result) result = std::unexpected(std::move(rows.error()));
  return result;
}

}  // namespace vell
