// The space and document rows of the sync bookkeeping.
#include "engine/repo/syncstore.hpp"

#include <algorithm>

#include "crdt/panic.hpp"
#include "engine/repo/row_read.hpp"
#include "engine/store/kv.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

namespace {

// Both readers select the same columns, read by `read_doc_row`.
constexpr std::string_view kDocRowById =
    "SELECT id, space_id, kind, key_ver, state IS NOT NULL, applied_seq, since_snap, deleted "
    "FROM doc WHERE id = ?1";
constexpr std::string_view kDocRowsOfSpace =
    "SELECT id, space_id, kind, key_ver, state IS NOT NULL, applied_seq, since_snap, deleted "
    "FROM doc WHERE space_id = ?1";

// Builds the key-value key that marks a document as having a checkpoint requested: for the id "d1"
// it is "cpreq:d1".
std::string cpreq_key(std::string_view id) {
  std::string key = "cpreq:";
  key += id;
  return key;
}

// Turns the row the statement stands on into a SyncDocRow, so the caller must have stepped to a
// row first. The column numbers follow the order of the two selects above, and a change to either
// has to be made here as well. None when a column cannot be read.
std::optional<SyncDocRow> read_doc_row(Repo& repo, const Stmt& stmt) {
  ColumnReader r{stmt};
  SyncDocRow row;
  row.id = r.text(0);
  // Checked before the rest because the id is the key for the two lookups below.
  if (!r.ok) return std::nullopt;
  // Only the presence of the key counts; its value is not looked at.
  row.checkpoint_requested = kv_get(repo.conn, cpreq_key(row.id)).has_value();
  row.space_id = r.text(1);
  row.kind = r.text(2);
  row.key_ver = r.integer(3);
  // The select yields 1 or 0 here, so the state itself is not fetched just to learn that there is
  // one.
  row.has_state = r.integer(4) != 0;
  row.applied_seq = r.integer(5);
  row.since_snap = r.integer(6);
  row.deleted = r.integer(7) != 0;
  if (!r.ok) return std::nullopt;
  // A sequence merged into an open editor counts before the page is written, but only for
  // the space the row still belongs to.
  if (auto open = repo.open_pages.find(row.id); open != repo.open_pages.end()) {
    const std::optional<AppliedSeq>& mark = open->second.applied;
    if (mark && mark->space_id == row.space_id) {
      // The larger one wins: a stored 40 with a mark of 45 reads as 45, a stored 50 stays 50.
      row.applied_seq = std::max(row.applied_seq, mark->seq);
    }
  }
  return row;
}

}  // namespace

// The three counters start at 0. Nothing is stored until the row goes through
// `syncstore_save_space`.
SpaceRow space_row_new(std::string id, std::string kind, std::string role, int64_t epoch) {
  return SpaceRow{std::move(id), std::move(kind), std::move(role), epoch, 0, 0, 0};
}

// Reads the whole table in no set order. A row with an unreadable column is left out, while a
// query that cannot be prepared is a panic.
std::vector<SpaceRow> syncstore_spaces(Repo& repo) {
  auto stmt =
      repo.conn.cached("SELECT id, kind, role, epoch, pulled_seq, docs_seq, roster_n FROM space");
  if (!stmt) VELL_PANIC("spaces: " + stmt.error().text());
  std::vector<SpaceRow> out;
  while (true) {
    auto step = stmt->step();
    if (!step || *step == Step::Done) break;
    ColumnReader r{*stmt};
    SpaceRow row;
    row.id = r.text(0);
    row.kind = r.text(1);
    row.role = r.text(2);
    row.epoch = r.integer(3);
    row.pulled_seq = r.integer(4);
    row.docs_seq = r.integer(5);
    row.roster_n = r.integer(6);
    if (r.ok) out.push_back(std::move(row));
  }
  return out;
}

// Searches the full list instead of running its own query. The loop variable is a mutable
// reference so that the match can be moved out.
std::optional<SpaceRow> syncstore_space(Repo& repo, std::string_view id) {
  for (SpaceRow& row : syncstore_spaces(repo)) {
    if (row.id == id) return std::move(row);
  }
  return std::nullopt;
}

// Works for new and known spaces alike: the insert makes the row when there is none and is ignored
// otherwise, then the update writes every field. The insert leaves out the three counters, so a
// new row depends on the update for them.
std::expected<void, std::string> syncstore_save_space(Repo& repo, const SpaceRow& row) {
  if (auto r = repo.conn.run("INSERT OR IGNORE INTO space(id, kind, role, epoch) VALUES (?1, ?2, "
                             "?3, ?4)",
                             row.id, row.kind, row.role, row.epoch);
      !r) {
    return db_fail(r.error());
  }
  if (auto r = repo.conn.run("UPDATE space SET kind = ?1, role = ?2, epoch = ?3, pulled_seq = ?4, "
                             "docs_seq = ?5, roster_n = ?6 WHERE id = ?7",
                             row.kind, row.role, row.epoch, row.pulled_seq, row.docs_seq,
                             row.roster_n, row.id);
      !r) {
    return db_fail(r.error());
  }
  return {};
}

// None stands for an absent row as well as for a query that failed or a column that could not be
// read.
std::optional<SyncDocRow> syncstore_doc_row(Repo& repo, std::string_view id) {
  auto stmt = repo.conn.cached(kDocRowById);
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  return read_doc_row(repo, *stmt);
}

// Unlike the lookup by id, this panics when the query cannot be prepared or bound, so an empty
// list is not mistaken for that failure.
std::vector<SyncDocRow> syncstore_doc_rows_of_space(Repo& repo, std::string_view space_id) {
  auto stmt = repo.conn.cached(kDocRowsOfSpace);
  if (!stmt) VELL_PANIC("doc rows: " + stmt.error().text());
  if (auto b = stmt->bind_text(1, space_id); !b) VELL_PANIC("doc rows: " + b.error().text());
  std::vector<SyncDocRow> out;
  while (true) {
    auto step = stmt->step();
    if (!step || *step == Step::Done) break;
    if (auto row = read_doc_row(repo, *stmt)) out.push_back(std::move(*row));
  }
  return out;
}

// For a document that already has a row, only the key version can change, and only upwards: a
// stored 3 becomes 5 when 5 is given and stays 3 when 2 is given. The space and kind passed in are
// used for a new row alone.
std::expected<void, std::string> syncstore_ensure_doc_row(Repo& repo, std::string_view space_id,
                                                          std::string_view doc_id,
                                                          std::string_view kind, int64_t key_ver) {
  std::optional<DocRow> row = repo_doc_row(repo, doc_id);
  if (!row) {
    auto r = repo.conn.run("INSERT INTO doc(id, space_id, kind, key_ver) VALUES (?1, ?2, ?3, ?4)",
                           doc_id, space_id, kind, key_ver);
    if (!r) return db_fail(r.error());
    return {};
  }
  if (row->key_ver < key_ver) {
    auto r = repo.conn.run("UPDATE doc SET key_ver = ?1 WHERE id = ?2", key_ver, doc_id);
    if (!r) return db_fail(r.error());
  }
  return {};
}

// Writes the version as given, even a lower one, unlike `syncstore_ensure_doc_row`. An id without
// a row updates nothing and still succeeds.
std::expected<void, std::string> syncstore_set_key_ver(Repo& repo, std::string_view doc_id,
                                                       int64_t key_ver) {
  auto r = repo.conn.run("UPDATE doc SET key_ver = ?1 WHERE id = ?2", key_ver, doc_id);
  if (!r) return db_fail(r.error());
  return {};
}

// Records that the document has applied changes up to `seq`. While an open page waits to be
// written, the number stays in memory beside it, so the row does not claim a sequence ahead of
// that write; `read_doc_row` adds it back for readers. A document without a row is a success with
// nothing to record.
std::expected<void, std::string> syncstore_note_applied(Repo& repo, std::string_view doc_id,
                                                        int64_t seq) {
  std::optional<DocRow> row = repo_doc_row(repo, doc_id);
  if (!row) return {};
  if (auto open = repo.open_pages.find(doc_id);
      open != repo.open_pages.end() && open->second.needs_write) {
    std::optional<AppliedSeq>& mark = open->second.applied;
    // The row's current space is kept with the number, which lets `read_doc_row` ignore the mark
    // once the document belongs to another space.
    if (!mark || mark->seq < seq) mark = AppliedSeq{seq, std::move(row->space_id)};
    return {};
  }
  // MAX keeps the number from going back when sequences arrive out of order: a stored 12 stays 12
  // when 9 is noted.
  auto r =
      repo.conn.run("UPDATE doc SET applied_seq = MAX(applied_seq, ?1) WHERE id = ?2", seq, doc_id);
  if (!r) return db_fail(r.error());
  return {};
}

// Removes a space with its documents, tags and members. It opens no transaction itself, so after
// an early return the deletes already made stand unless the caller rolls them back.
std::expected<void, std::string> syncstore_drop_space(Repo& repo, std::string_view space_id) {
  std::vector<std::string> ids;
  {
    // The ids are collected first and the statement ends with this block, so no scan of `doc` is
    // open while its rows are being deleted.
    auto stmt = repo.conn.prepare("SELECT id FROM doc WHERE space_id = ?1");
    if (!stmt) return db_fail(stmt.error());
    if (auto b = stmt->bind_text(1, space_id); !b) return db_fail(b.error());
    while (true) {
      auto step = stmt->step();
      if (!step || *step == Step::Done) break;
      if (auto id = stmt->column_text_strict(0)) ids.emplace_back(*id);
    }
  }
  for (const std::string& id : ids) {
    if (auto done = repo_delete_doc(repo, id, /*tombstone=*/false); !done) return done;
  }
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM tag WHERE space_id = ?1",
      "DELETE FROM space WHERE id = ?1",
      "DELETE FROM member WHERE space_id = ?1",
  };
  for (std::string_view sql : kDeletes) {
    if (auto r = repo.conn.run(sql, space_id); !r) return db_fail(r.error());
  }
  // Noted only once every delete has succeeded.
  repo_note_change(repo, RepoChange::tree());
  repo_note_change(repo, RepoChange::team());
  return {};
}

}  // namespace vell
