// The one writer of a document's stored form and of everything projected from it.
#include <cstdio>
#include <utility>

#include "crdt/change.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/commit_step.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/indexer.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/state_deflate.hpp"
#include "engine/text/legacy.hpp"

namespace vell {

namespace {

// The repository whose commits on this thread belong to a whole batch.
thread_local const Repo* t_whole_batch = nullptr;
// Points into the innermost `NewDocScope` on this thread; null outside such a scope.
thread_local const NewDocRow* t_new_doc = nullptr;

// The document a page commit inside a whole batch is projecting, and the vv it wrote.
struct BatchDocVv {
  // All three refer to memory of the running commit, so the mark must be taken down before that
  // commit returns.
  const Repo* repo = nullptr;
  std::string_view id;
  std::string_view vv;
};
// Set by `commit_page_in_batch` around `project_page` and put back right after it.
thread_local const BatchDocVv* t_batch_vv = nullptr;
thread_local const DeflatedStateScope* t_deflated = nullptr;

}  // namespace

// Each scope remembers the mark it replaces and its destructor restores it. Scopes must therefore
// end in reverse order, on the thread that began them.
WholeBatchScope::WholeBatchScope(const Repo& repo) : before_(t_whole_batch) {
  t_whole_batch = &repo;
}

WholeBatchScope::~WholeBatchScope() { t_whole_batch = before_; }

// Compares addresses, so a batch on one repository leaves commits of another on the same thread
// alone. The `Repo` must not be moved while the scope lives.
bool repo_in_whole_batch(const Repo& repo) { return t_whole_batch == &repo; }

NewDocScope::NewDocScope(const Repo& repo, std::string_view id, std::string_view space_id,
                         std::string_view kind)
    : row_{&repo, id, space_id, kind}, before_(t_new_doc) {
  t_new_doc = &row_;
}

NewDocScope::~NewDocScope() { t_new_doc = before_; }

// Looks at the innermost scope alone: inside a nested scope for document B, asking for an
// enclosing document A gives null. Checkout uses the answer to start an empty state, and the
// commit uses it in place of reading the `doc` row.
const NewDocRow* repo_new_doc_row(const Repo& repo, std::string_view id) {
  const NewDocRow* row = t_new_doc;
  return row != nullptr && row->repo == &repo && row->id == id ? row : nullptr;
}

// Keeps the address of `bytes` and makes no copy, so the vector must outlive the scope and stay
// unchanged until the commit has stored it.
DeflatedStateScope::DeflatedStateScope(const Repo& repo, std::string_view id,
                                       const std::vector<uint8_t>& bytes)
    : repo_(&repo), id_(id), bytes_(&bytes), before_(t_deflated) {
  t_deflated = this;
}

DeflatedStateScope::~DeflatedStateScope() { t_deflated = before_; }

// Null when the mark is for another repository or document, in which case the commit deflates the
// state itself.
const std::vector<uint8_t>* repo_batch_deflated_state(const Repo& repo, std::string_view id) {
  const DeflatedStateScope* mark = t_deflated;
  if (mark == nullptr || mark->repo_ != &repo || mark->id_ != id) return nullptr;
  return mark->bytes_;
}

// Lets code called by the projection read the version vector just written without asking the
// database. The view is good until `project_page` returns.
std::optional<std::string_view> repo_batch_doc_vv(const Repo& repo, std::string_view id) {
  const BatchDocVv* vv = t_batch_vv;
  if (vv == nullptr || vv->repo != &repo || vv->id != id) return std::nullopt;
  return vv->vv;
}

// Inside a whole batch with a transaction open, the step holds no savepoint and the batch's own
// transaction decides what is kept. A batch still in autocommit gets a real savepoint, so the
// step's writes stay atomic.
DbResult<CommitStep> CommitStep::begin(Repo& repo, std::string_view name) {
  if (repo_in_whole_batch(repo) && !repo.conn.autocommit()) return CommitStep(std::nullopt);
  auto savepoint = Savepoint::begin(repo.conn, name);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  return CommitStep(std::move(*savepoint));
}

// A step without a savepoint succeeds with nothing to do. After a failed commit the savepoint is
// kept in the step, not reset.
DbResult<void> CommitStep::commit() {
  if (!savepoint_) return {};
  auto done = savepoint_->commit();
  if (done) savepoint_.reset();
  return done;
}

std::vector<uint8_t> encode_doc_state(DocState& state) {
  std::string json = doc_snapshot_json(state);
  return deflate_bytes(bytes_of(json));
}

// Undoes `encode_doc_state` in stages, each with its own error: inflate up to `kMaxStateBytes`,
// check the UTF-8, parse the JSON, then build the document. The output limit stops a small damaged
// blob from growing without bound in memory.
std::expected<DocState, std::string> decode_doc_state(std::span<const uint8_t> bytes) {
  auto inflated = inflate_bounded(bytes, kMaxStateBytes);
  if (!inflated) return std::unexpected(std::move(inflated.error().message));
  std::string_view text(reinterpret_cast<const char*>(inflated->data()), inflated->size());
  if (!is_valid_utf8(text)) return std::unexpected("invalid utf-8 sequence");
  auto snapshot = snapshot_from_json_bytes(text);
  if (!snapshot) return std::unexpected("instantánea ilegible: " + snapshot.error());
  auto state = doc_from_snapshot(std::move(*snapshot));
  if (!state) return std::unexpected("instantánea ilegible: " + state.error());
  return std::move(*state);
}

namespace {

// The `true` says the document's state was stored before the failure. `repo_flush_doc` then
// repeats the projection and does not queue the changes a second time.
CommitError stored_error(const DbError& e) { return CommitError{e.text(), true}; }

// A difference in any of these fields raises a tree notice. Other fields, such as the snippet or
// the update time, lead to the page notice alone.
bool tree_changed(const PageMeta& a, const PageMeta& b) {
  return a.title != b.title || a.icon != b.icon || a.parent_kind != b.parent_kind ||
         a.parent_id != b.parent_id || a.sort_key != b.sort_key || a.trashed_at != b.trashed_at ||
         a.is_db != b.is_db;
}

// The 24 parameters are bound by position in `write_page_rows`; a column added here must be added
// there at the same place.
constexpr std::string_view kInsertPage =
    "INSERT OR REPLACE INTO page(id, space_id, parent_kind, parent_id, parent_stamp, sort_key, "
    "title, icon, cover, trashed_at, created_at, created_by, updated_at, updated_by, is_db, db_id, "
    "is_template, reminder_at, reminder_done, snippet, has_open_task, has_done_task, has_image, "
    "thumb_att) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)";

// Bound by position in the attachment loop of `write_page_rows`, with the same need to keep both
// orders equal.
constexpr std::string_view kInsertAttachment =
    "INSERT OR REPLACE INTO attachment(id, page_id, blob_id, blob_key, chunks, name, mime, size, "
    "sha256, width, height, store, drive_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13)";

// What a commit does with the page's full-text row.
enum class FtsWrite {
  Row,           // writes it
  RowAndUnmark,  // writes it and removes the page's mark of a row left for later
  Mark,          // leaves it for later and marks the page (fts_rows.hpp)
};

// Returns the new full-text row's docid, none under `FtsWrite::Mark`. `no_row`: the page is
// known to have no full-text row; set when it had no page row either.
DbResult<std::optional<int64_t>> write_page_rows(Db& db, const PageIndexData& data,
                                                 const PageView& view,
                                                 std::optional<int64_t> known_docid, FtsWrite fts,
                                                 bool& no_row) {
  const PageMeta& m = data.meta;
  std::optional<std::string> icon;
  if (m.icon) icon = json_to_vec(JsonValue(icon_value(*m.icon)));
  std::optional<std::string> cover;
  if (view.cover) cover = json_to_vec(JsonValue(cover_value(*view.cover)));
  std::optional<std::string_view> db_id;
  // Set only for a page whose parent is a database; other pages store NULL.
  if (m.parent_kind == ParentKind::Db) db_id = m.parent_id;

  bool fresh = false;
  // A known docid shows the page was written before, which spares the lookup. Without one, the
  // test must come before the insert below, since afterwards the row would exist in either case.
  if (!known_docid) {
    auto exists = db.cached("SELECT 1 FROM page WHERE id = ?1");
    if (!exists) return std::unexpected(exists.error());
    if (auto b = exists->bind_all(m.id); !b) return std::unexpected(b.error());
    auto step = exists->step();
    if (!step) return std::unexpected(step.error());
    fresh = *step == Step::Done;
  }
  auto page = db.cached(kInsertPage);
  if (!page) return std::unexpected(page.error());
  if (auto b = page->bind_all(m.id, m.space_id, parent_kind_text(m.parent_kind), m.parent_id,
                              m.parent_stamp, m.sort_key, m.title, icon, cover, m.trashed_at,
                              m.created_at, m.created_by, m.updated_at, m.updated_by,
                              int64_t{m.is_db}, db_id, int64_t{m.is_template}, m.reminder_at,
                              int64_t{m.reminder_done}, m.snippet, int64_t{m.has_open_task},
                              int64_t{m.has_done_task}, int64_t{m.has_image}, m.thumb_att);
      !b) {
    return std::unexpected(b.error());
  }
  if (auto r = page->run(); !r) return std::unexpected(r.error());

  // A page without a page row has no full-text row either, so `write_fts_row` has nothing to look
  // for and delete. The caller reads the flag back to keep it with the pending text.
  no_row = no_row || fresh;
  std::optional<int64_t> docid;
  if (fts == FtsWrite::Mark) {
    // The mark is written in the same step as the page row, so a later run can tell that the
    // full-text row is behind. Repeated typing saves find the key present and change nothing.
    auto r = db.run("INSERT OR IGNORE INTO kv(key, value) VALUES (?1, '')", fts_mark_key(m.id));
    if (!r) return std::unexpected(r.error());
  } else {
    auto written = write_fts_row(db, m.id, data.search_text, known_docid, no_row);
    if (!written) return std::unexpected(written.error());
    docid = *written;
    // Removing the mark together with writing the row means neither can be kept without the other.
    if (fts == FtsWrite::RowAndUnmark) {
      if (auto r = db.run("DELETE FROM kv WHERE key = ?1", fts_mark_key(m.id)); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  // Links, tags and attachments are replaced as whole sets: the old rows go first, so an entry
  // removed from the page leaves no row behind.
  if (auto r = db.run("DELETE FROM page_link WHERE src = ?1", m.id); !r) {
    return std::unexpected(r.error());
  }
  for (const PageLink& link : data.links) {
    auto r =
        db.run("INSERT OR IGNORE INTO page_link(src, block_id, dst, kind) VALUES (?1, ?2, ?3, ?4)",
               m.id, link.block_id, link.dst, link.kind);
    if (!r) return std::unexpected(r.error());
  }

  if (auto r = db.run("DELETE FROM page_tag WHERE page_id = ?1", m.id); !r) {
    return std::unexpected(r.error());
  }
  for (const std::string& tag : data.tag_ids) {
    auto r = db.run("INSERT OR IGNORE INTO page_tag(page_id, tag_id) VALUES (?1, ?2)", m.id, tag);
    if (!r) return std::unexpected(r.error());
  }

  if (auto r = db.run("DELETE FROM attachment WHERE page_id = ?1", m.id); !r) {
    return std::unexpected(r.error());
  }
  // Attachments come from the view, as the links and tags come from the indexer's data.
  for (const auto& [att_id, a] : view.attachments) {
    auto r = db.run(kInsertAttachment, att_id, m.id, a.blob, a.key, a.chunks, a.name, a.mime,
                    a.size, a.sha256, a.w, a.h, a.store, a.drive_file_id);
    if (!r) return std::unexpected(r.error());
  }
  return docid;
}

// What the page's projection writes, built from the state before anything is written.
struct PreparedPage {
  // Borrowed from the document's state, not owned: the state must stay in place and unchanged
  // until `project_page` is done.
  const PageView* view = nullptr;
  bool had_old = false;
  PageMeta old;
  PageIndexData data;
};

// Builds the page view and runs the indexer. Needs the clock only for a page that is new to the
// index and not touched; `clock_ok` false leaves such a page unprepared (none), so that the
// clock is read where it always was, after the document's rows.
std::optional<PreparedPage> prepare_page(Repo& repo, std::string_view doc_id, DocState& state,
                                         const DocRow& row, bool touched, int64_t at,
                                         std::optional<std::string>& by, bool clock_ok) {
  const PageView& view = doc_refresh_view(state);
  std::optional<int64_t> legacy = doc_legacy_updated(state);
  repo_ensure_page_index(repo);
  const PageMeta* old = nullptr;
  if (auto it = repo.page_index.by_id.find(doc_id); it != repo.page_index.by_id.end()) {
    old = &it->second;
  }
  // Returns before `by` is moved from, so the caller can pass the same `by` again in its second
  // call. A touched page never leaves here, which is why that second call cannot meet an emptied
  // `by`.
  if (!touched && !old && !clock_ok) return std::nullopt;

  // A touched page takes the given time and author. An untouched page already in the index keeps
  // its old ones, so projecting it again does not make it look edited. A new untouched page gets
  // the current time and no author.
  int64_t stamp_at;
  std::optional<std::string> stamp_by;
  if (touched) {
    stamp_at = at;
    stamp_by = std::move(by);
  } else if (old) {
    stamp_at = old->updated_at;
    stamp_by = old->updated_by;
  } else {
    stamp_at = repo_now_ms(repo);
  }
  PreparedPage prepared;
  prepared.view = &view;
  if (old) {
    prepared.had_old = true;
    // Copied because the index entry is overwritten later, while the comparison in `project_page`
    // needs the earlier values.
    prepared.old = *old;
  }
  prepared.data =
      page_indexer(view, legacy, row.space_id, stamp_at, std::move(stamp_by), &repo.search_fold);
  return prepared;
}

// Writes the page's rows in one step, and only after that succeeds updates the maps in memory, the
// index and the notices. An early error thus leaves memory as it was before the call. The database
// projection comes last, when the index already holds the new page.
std::expected<void, CommitError> project_page(Repo& repo, std::string_view doc_id, DocState& state,
                                              PreparedPage& prepared) {
  const PageView& view = *prepared.view;
  PageIndexData& data = prepared.data;
  {
    // A typing save outside any transaction leaves the full-text row for later; outside one,
    // what the savepoint writes is settled once it commits (fts_rows.hpp).
    const bool durable = repo.conn.autocommit();
    auto pending = repo.fts_pending.find(doc_id);
    const bool had_pending = pending != repo.fts_pending.end();
    // A typing save outside a transaction marks the row for later. Any other commit writes the
    // row, and also removes the mark if an earlier save left one.
    FtsWrite fts = FtsWrite::Row;
    if (repo.fts_defer && durable) {
      fts = FtsWrite::Mark;
    } else if (had_pending) {
      fts = FtsWrite::RowAndUnmark;
    }
    // Carried over from the first mark: on a second typing save the page row exists, yet there is
    // still no full-text row to delete.
    bool no_row = had_pending && pending->second.no_row;
    auto sp = CommitStep::begin(repo, "w");
    if (!sp) return std::unexpected(stored_error(sp.error()));
    std::optional<int64_t> known;
    if (auto it = repo.fts_docids.find(doc_id); it != repo.fts_docids.end()) known = it->second;
    auto docid = write_page_rows(repo.conn, data, view, known, fts, no_row);
    if (!docid) return std::unexpected(stored_error(docid.error()));
    if (auto r = sp->commit(); !r) return std::unexpected(stored_error(r.error()));
    if (fts == FtsWrite::Mark) {
      // The newest text replaces the text held before, so several typing saves end in one
      // full-text write. It is known now, even if the mark came from an earlier run.
      PendingFtsRow& row = had_pending ? pending->second : repo.fts_pending[std::string(doc_id)];
      if (!had_pending) row.no_row = no_row;
      row.content = std::move(data.search_text);
      row.unknown = false;
    } else {
      // The docid is present here because `write_page_rows` leaves it empty only under
      // `FtsWrite::Mark`.
      repo.fts_docids.insert_or_assign(std::string(doc_id), **docid);
      if (had_pending) {
        // Inside a transaction the row may still be rolled back, so the pending entry stays. Its
        // `no_row` becomes false because a row may now exist, and the next write must look for it.
        if (durable) {
          repo.fts_pending.erase(pending);
        } else {
          pending->second.no_row = false;
        }
      }
    }
  }

  // Must be worked out before the next line moves `data.meta` away. A page new to the index counts
  // as a tree change.
  bool tree = !prepared.had_old || tree_changed(prepared.old, data.meta);
  index_upsert(repo.page_index, std::move(data.meta));
  if (tree) repo_note_change(repo, RepoChange::tree());
  repo_note_change(repo, RepoChange::page_of(std::string(doc_id)));

  // Done once, before the first database projection, until something clears the flag.
  if (!repo.db_cache.projection_checked) ensure_db_projection(repo);
  write_db_projection(repo, doc_id, state, view);
  return {};
}

// Copies the space document into the `space` row and the `tag` table in one step, so readers of
// the tables do not meet a half-replaced tag list.
std::expected<void, CommitError> project_space(Repo& repo, const DocState& state,
                                               const DocRow& row) {
  SpaceDoc space = read_space_doc(state);
  std::optional<std::string> icon;
  if (space.icon) icon = json_to_vec(JsonValue(icon_value(*space.icon)));
  {
    auto sp = CommitStep::begin(repo, "w");
    if (!sp) return std::unexpected(stored_error(sp.error()));
    if (auto r = repo.conn.run("UPDATE space SET name = ?1, icon = ?2 WHERE id = ?3", space.name,
                               icon, row.space_id);
        !r) {
      return std::unexpected(stored_error(r.error()));
    }
    // The space's tags are all removed and inserted again, which also drops tags the document no
    // longer holds.
    if (auto r = repo.conn.run("DELETE FROM tag WHERE space_id = ?1", row.space_id); !r) {
      return std::unexpected(stored_error(r.error()));
    }
    for (const auto& [tag_id, tag] : space.tags) {
      auto r = repo.conn.run(
          "INSERT OR REPLACE INTO tag(id, space_id, name, parent_id) VALUES (?1, ?2, ?3, ?4)",
          tag_id, row.space_id, tag.name, tag.parent);
      if (!r) return std::unexpected(stored_error(r.error()));
    }
    if (auto r = sp->commit(); !r) return std::unexpected(stored_error(r.error()));
  }
  repo_note_change(repo, RepoChange::tree());
  return {};
}

std::expected<void, CommitError> project_user(Repo& repo, std::string_view doc_id,
                                              const DocState& state) {
  // Another user's document is stored but not projected, and this counts as success.
  if (doc_id != repo_user_doc_id(repo)) return {};
  // Refreshes the copy that `repo_user_state` keeps; the favourites below are written from it.
  repo.user_state = read_user_doc(state);
  {
    auto sp = CommitStep::begin(repo, "w");
    if (!sp) return std::unexpected(stored_error(sp.error()));
    if (auto r = repo.conn.run("DELETE FROM favorite"); !r) {
      return std::unexpected(stored_error(r.error()));
    }
    char key[24];
    for (size_t i = 0; i < repo.user_state->favourites.size(); ++i) {
      // Eight digits with leading zeros make text order match list order: 2 becomes "00000002" and
      // sorts before "00000010", while plain "10" would sort before "2".
      std::snprintf(key, sizeof key, "%08zu", i);
      auto r = repo.conn.run("INSERT OR REPLACE INTO favorite(page_id, sort_key) VALUES (?1, ?2)",
                             repo.user_state->favourites[i], std::string_view(key));
      if (!r) return std::unexpected(stored_error(r.error()));
    }
    if (auto r = sp->commit(); !r) return std::unexpected(stored_error(r.error()));
  }
  repo_note_change(repo, RepoChange::tree());
  return {};
}

constexpr std::string_view kInsertOutbox =
    "INSERT INTO outbox(space_id, doc_id, ctr, n, kv, data, sig, created_at, actor) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5, X'', ?6, ?7)";

// One outbox row per change, all stamped with the same time.
std::expected<void, DbError> write_outbox_rows(Repo& repo, const std::string& space_id,
                                               std::string_view doc_id,
                                               std::span<const DocChange> changes) {
  // Read once before the loop, so the rows of one commit share a single time.
  const int64_t created_at = repo_now_ms(repo);
  for (const DocChange& change : changes) {
    std::string data = change_to_json_bytes(change);
    auto r = repo.conn.run(kInsertOutbox, space_id, doc_id, change.ctr,
                           static_cast<int64_t>(change_counter_span(change)),
                           std::span<const uint8_t>(bytes_of(data)), created_at,
                           actor_to_hex(change.actor));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// A page committed inside a whole batch (the rows of a table import): nothing the batch writes
// is seen before it ends, so the state's bytes need not be stored first. They deflate on the
// helper thread while the page's projection is written, and are stored after it; the doc row's
// counters are written first, since the projection's edit stamp reads them back. What is stored
// is what the commit below stores.
std::expected<void, CommitError> commit_page_in_batch(Repo& repo, std::string_view doc_id,
                                                      DocState& state, const DocRow& row,
                                                      std::span<const DocChange> changes,
                                                      bool touched, int64_t at,
                                                      std::optional<std::string> by) {
  // Bytes prepared ahead under a `DeflatedStateScope` are used as they are, and no deflate is
  // started here.
  const std::vector<uint8_t>* deflated = repo_batch_deflated_state(repo, doc_id);
  std::optional<StateDeflate> deflating;
  if (deflated == nullptr) deflating.emplace(doc_snapshot_json(state), 0);
  std::string vv = json_to_vec(JsonValue(vv_to_json(state.vv)));
  // One past the highest counter the state holds for this account's actor: 41 gives 42.
  const int64_t next_ctr = state.vv.get(repo.actor) + 1;
  std::optional<PreparedPage> prepared =
      prepare_page(repo, doc_id, state, row, touched, at, by, false);
  auto fail = [](const DbError& e) { return std::unexpected(CommitError{e.text(), false}); };
  if (auto r = repo.conn.run("UPDATE doc SET vv = ?1, lamport = ?2, next_ctr = ?3 WHERE id = ?4",
                             vv, state.max_lamport, next_ctr, doc_id);
      !r) {
    return fail(r.error());
  }
  if (!changes.empty()) {
    if (auto r = write_outbox_rows(repo, row.space_id, doc_id, changes); !r) {
      return fail(r.error());
    }
    repo_note_change(repo, RepoChange::outbox());
  }
  // Reached without a prepared page only when the page is new to the index and untouched; now the
  // clock may be read.
  if (!prepared) prepared = prepare_page(repo, doc_id, state, row, touched, at, by, true);
  {
    const BatchDocVv written{&repo, doc_id, vv};
    // The mark points at a local variable, so it is put back before the result is looked at, on
    // success and on failure alike.
    const BatchDocVv* before = std::exchange(t_batch_vv, &written);
    auto projected = project_page(repo, doc_id, state, *prepared);
    t_batch_vv = before;
    if (!projected) return projected;
  }
  std::vector<uint8_t> encoded;
  // Taken as late as possible, so the projection above can use the time the helper thread needs.
  if (deflating) encoded = deflating->take();
  const std::vector<uint8_t>& bytes = deflated != nullptr ? *deflated : encoded;
  if (auto r = repo.conn.run("UPDATE doc SET state = ?1 WHERE id = ?2", bytes, doc_id); !r) {
    return fail(r.error());
  }
  return {};
}

}  // namespace

// Commits in two stages. The state, the counters and the outbox rows go in first as one unit; then
// the page, space or user tables are projected from the state. An error from the first stage has
// `stored` false and one from the projection has it true, and `repo_flush_doc` relies on that to
// choose between queueing the changes again and repeating the projection alone.
std::expected<void, CommitError> repo_commit_doc_staged(Repo& repo, std::string_view doc_id,
                                                        DocState& state,
                                                        std::span<const DocChange> changes,
                                                        bool touched, int64_t at,
                                                        std::optional<std::string> by) {
  std::optional<DocRow> row;
  if (const NewDocRow* inserted = repo_new_doc_row(repo, doc_id)) {
    // Only the space and the kind are known for such a row, and they are all this function uses;
    // the other columns keep their zeros.
    row.emplace();
    row->space_id = std::string(inserted->space_id);
    row->kind = std::string(inserted->kind);
  } else {
    row = repo_doc_row(repo, doc_id);
  }
  // `repo_doc_row` gives none for a database error too, so this message covers both cases.
  if (!row) return std::unexpected(CommitError{"doc " + std::string(doc_id) + " sin fila", false});
  // The short path needs an open transaction, because it writes the counters and the state in
  // separate statements that must be kept or dropped together.
  if (row->kind == "page" && repo_in_whole_batch(repo) && !repo.conn.autocommit()) {
    return commit_page_in_batch(repo, doc_id, state, *row, changes, touched, at, std::move(by));
  }

  // The state deflates on the helper thread while the page's projection is built; the rows are
  // written afterwards in the usual order.
  // A large state's text is not joined: its parts are compared with the last commit's and only
  // the pieces over changed bytes are read and deflated again.
  doc_snapshot_parts(state, repo.state_parts);
  std::optional<StateDeflate> deflating;
  // Small states are joined into one string and deflated whole; from `kBackgroundDeflateMin` on,
  // the pieces kept for this document are used again.
  if (repo.state_parts.size() >= kBackgroundDeflateMin) {
    StateChunks& chunks = repo.state_chunks.of(doc_id);
    deflating.emplace(chunks.plan(repo.state_parts), chunks);
  } else {
    std::string state_text;
    repo.state_parts.append_to(state_text);
    deflating.emplace(std::move(state_text), kBackgroundDeflateMin);
  }
  std::string vv = json_to_vec(JsonValue(vv_to_json(state.vv)));
  const int64_t next_ctr = state.vv.get(repo.actor) + 1;
  const bool page = row->kind == "page";
  std::optional<PreparedPage> prepared;
  if (page) prepared = prepare_page(repo, doc_id, state, *row, touched, at, by, false);
  // Taken before the savepoint opens, so no write waits inside it for the compression.
  std::vector<uint8_t> encoded = deflating->take();

  {
    auto fail = [](const DbError& e) { return std::unexpected(CommitError{e.text(), false}); };
    // One step for the state and its outbox rows: if either fails, neither is kept, and no change
    // is queued for sending without being in the stored state.
    auto sp = CommitStep::begin(repo, "w");
    if (!sp) return fail(sp.error());
    if (auto r = repo.conn.run(
            "UPDATE doc SET state = ?1, vv = ?2, lamport = ?3, next_ctr = ?4 WHERE id = ?5",
            encoded, vv, state.max_lamport, next_ctr, doc_id);
        !r) {
      return fail(r.error());
    }
    // A commit without local changes, such as one after merging remote ones, stores the state and
    // queues nothing.
    if (!changes.empty()) {
      if (auto r = write_outbox_rows(repo, row->space_id, doc_id, changes); !r) {
        return fail(r.error());
      }
    }
    if (auto r = sp->commit(); !r) return fail(r.error());
  }
  // Sent after the step has committed, so the listener is not told of outbox rows that failed to
  // be written.
  if (!changes.empty()) repo_note_change(repo, RepoChange::outbox());

  if (page) {
    if (!prepared) prepared = prepare_page(repo, doc_id, state, *row, touched, at, by, true);
    return project_page(repo, doc_id, state, *prepared);
  }
  // A document of any other kind is stored and has no projection.
  if (row->kind == "space") return project_space(repo, state, *row);
  if (row->kind == "user") return project_user(repo, doc_id, state);
  return {};
}

// Builds a page's rows again from a state already stored, without touching the `doc` row or the
// outbox. The page counts as untouched, so a known page keeps its update time and author.
std::expected<void, CommitError> repo_project_stored_page(Repo& repo, std::string_view doc_id,
                                                          DocState& state) {
  std::optional<DocRow> row = repo_doc_row(repo, doc_id);
  if (!row || row->kind != "page") {
    return std::unexpected(CommitError{"doc " + std::string(doc_id) + " sin fila", false});
  }
  std::optional<std::string> by;
  // With `clock_ok` true the result is present in every case, so it can be dereferenced below
  // without a test.
  std::optional<PreparedPage> prepared =
      prepare_page(repo, doc_id, state, *row, false, 0, by, true);
  return project_page(repo, doc_id, state, *prepared);
}

// The same commit for callers that need just the message; whether the changes were stored is lost
// here, so a caller that retries needs the staged form.
std::expected<void, std::string> repo_commit_doc(Repo& repo, std::string_view doc_id,
                                                 DocState& state,
                                                 std::span<const DocChange> changes, bool touched,
                                                 int64_t at, std::optional<std::string> by) {
  auto done = repo_commit_doc_staged(repo, doc_id, state, changes, touched, at, std::move(by));
  if (!done) return std::unexpected(std::move(done.error().message));
  return {};
}

}  // namespace vell
