// Closing a page with its local checkpoints, server checkpoints and compactions, the remote
// changes and snapshots that the sync engine brings in, and reading checkpoints back.
#include "engine/repo/checkpoints.hpp"

#include "engine/base/fmt.hpp"

#include <algorithm>

#include "crdt/panic.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

// The checkpoint's author list is just the repository's current user: for "u1" it is ["u1"].
std::string authors_json(const Repo& repo) {
  JsonArray authors;
  authors.emplace_back(repo.user_id);
  return json_to_vec(JsonValue(std::move(authors)));
}

// `covers_seq` starts as NULL and is filled in by `syncstore_record_checkpoint` once a server
// checkpoint exists.
constexpr std::string_view kInsertLocalCheckpoint =
    "INSERT INTO checkpoint(doc_id, kind, server_id, covers_seq, at, authors, body) "
    "VALUES (?1, 'local', NULL, NULL, ?2, ?3, ?4)";

// Signed: a last checkpoint in the future holds the next one back until the clock passes it.
bool checkpoint_due(int64_t now, std::optional<int64_t> last) {
  if (!last) return true;
  int64_t since;
  // The difference overflows only when the two times have opposite signs, so the sign of `last`
  // tells the direction. With `last` at the lowest int64 and `now` at 1, the true gap is huge and
  // positive, and the checkpoint is due; a large positive `last` with a very negative `now` is not
  // due.
  if (__builtin_sub_overflow(now, *last, &since)) return *last < 0;
  return since >= kLocalCheckpointIntervalMs;
}

// An empty result has two meanings, which `failed` separates: false means the row was read and
// holds no time yet, true means the query failed or the document has no row.
std::optional<int64_t> last_checkpoint_at(Repo& repo, std::string_view id, bool& failed) {
  failed = true;
  auto stmt = repo.conn.cached("SELECT last_checkpoint_at FROM doc WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  failed = false;
  return stmt->column_opt_int64(0);
}

// The bytes are copied out because SQLite keeps a column's memory valid only until the statement
// steps or resets. A NULL state gives nothing, like a missing row.
std::optional<std::vector<uint8_t>> stored_state(Repo& repo, std::string_view id) {
  auto stmt = repo.conn.cached("SELECT state FROM doc WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row || stmt->column_type(0) != SQLITE_BLOB) return std::nullopt;
  std::span<const uint8_t> bytes = stmt->column_blob(0);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Called after the page was flushed, so the stored state already holds the session's edits. It can
// write two rows on a page's first close: the state from before the edits, dated when the page was
// opened, and the current state, dated now.
std::expected<void, std::string> take_close_checkpoints(Repo& repo, const std::string& id,
                                                        const OpenPage& page) {
  const int64_t now = repo_now_ms(repo);
  int64_t existing = 0;
  {
    auto stmt = repo.conn.cached("SELECT COUNT(*) FROM checkpoint WHERE doc_id = ?1");
    if (!stmt) return db_fail(stmt.error());
    if (auto b = stmt->bind_text(1, id); !b) return db_fail(b.error());
    auto step = stmt->step();
    if (!step) return db_fail(step.error());
    if (*step == Step::Row) existing = stmt->column_int64(0);
  }
  // Any kind of checkpoint counts as existing history. This insert leaves `last_checkpoint_at`
  // alone: going through `syncstore_write_local_checkpoint` would set it to the opening time, and
  // the closing state could then be held back as not yet due.
  if (existing == 0 && page.base_state) {
    // The document as it was before its first edits, so the history starts there.
    auto r = repo.conn.run(kInsertLocalCheckpoint, id, page.opened_at, authors_json(repo),
                           *page.base_state);
    if (!r) return db_fail(r.error());
  }
  bool failed = false;
  std::optional<int64_t> last = last_checkpoint_at(repo, id, failed);
  // When the last time could not be read the checkpoint is attempted anyway, so a failed read
  // costs an extra row at most and not a gap in the history.
  if (!failed && !checkpoint_due(now, last)) return {};
  std::optional<std::vector<uint8_t>> state = stored_state(repo, id);
  if (!state) return {};
  return syncstore_write_local_checkpoint(repo, id, *state, now);
}

}  // namespace

// Counts down the editors of the page, and the last one to leave flushes it, takes the checkpoints
// and hands the document back to the repository. Closing a page that is not open does nothing.
std::expected<void, std::string> repo_page_close(Repo& repo, std::string_view id_in) {
  auto it = repo.open_pages.find(id_in);
  if (it == repo.open_pages.end()) return {};
  // A copy, because the caller's view may point into the map entry that is erased below.
  const std::string id(id_in);
  const int32_t was = it->second.open_count;
  it->second.open_count = std::max(0, was - 1);
  // With a count of 3 this leaves 2 and returns; with 1 or 0 the closing goes on. The 0 case lets
  // a close be repeated after a failed flush.
  if (was >= 2) return {};

  // The flush comes before the page leaves `open_pages`: on failure the entry stays, with its
  // editor and unsaved edits, and the next close tries again.
  if (auto flushed = repo_flush_doc(repo, id, std::nullopt); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  // The entry is looked up again so that no iterator is held across the flush, which works on the
  // same repository.
  it = repo.open_pages.find(id);
  if (it == repo.open_pages.end()) VELL_PANIC("página cerrada sin editor abierto");
  OpenPage page = std::move(it->second);
  repo.open_pages.erase(it);

  // A page that was opened and never written gets no checkpoint, so reading alone adds no history.
  if (page.written) {
    if (auto taken = take_close_checkpoints(repo, id, page); !taken) return taken;
  }
  repo_checkin_doc(repo, id, std::move(page.editor.doc));
  // The full-text row the page's typing left for later; should it fail, the next search or
  // quiet moment writes it.
  (void)repo_write_fts_row_of(repo, id);
  return {};
}

// Stores the row, moves the document's checkpoint clock, and then trims the older rows. The caller
// decides whether a checkpoint is due; the interval is not checked here.
std::expected<void, std::string> syncstore_write_local_checkpoint(Repo& repo, std::string_view id,
                                                                  std::span<const uint8_t> body,
                                                                  int64_t at) {
  if (auto r = repo.conn.run(kInsertLocalCheckpoint, id, at, authors_json(repo), body); !r) {
    return db_fail(r.error());
  }
  if (auto r = repo.conn.run("UPDATE doc SET last_checkpoint_at = ?1 WHERE id = ?2", at, id); !r) {
    return db_fail(r.error());
  }
  // Marks the document as wanting a server checkpoint; `syncstore_record_checkpoint` takes the
  // mark away again.
  kv_set(repo.conn, "cpreq:" + std::string(id), "1");
  // Rows are ranked by `at` and not by insertion order, and the limit applies to local rows alone:
  // other kinds are neither counted nor deleted. The new row is already in the table, so it counts
  // towards the limit.
  auto pruned = repo.conn.run(
      "DELETE FROM checkpoint WHERE doc_id = ?1 AND kind = 'local' AND id NOT IN (SELECT id FROM "
      "checkpoint WHERE doc_id = ?1 AND kind = 'local' ORDER BY at DESC LIMIT ?2)",
      id, kLocalCheckpointsKept);
  if (!pruned) return db_fail(pruned.error());
  return {};
}

// The snapshot from which a server checkpoint or a compaction is made. A document that is unknown,
// deleted, without a state or unreadable gives nothing.
std::optional<DocSnapshot> syncstore_checkpoint_basis(Repo& repo, std::string_view id,
                                                      std::string_view kind) {
  std::optional<DocRow> row = repo_doc_row(repo, id);
  if (!row || row->deleted != 0) return std::nullopt;

  DocSnapshot snapshot;
  // An open page is read from its editor, whose document can be ahead of the stored state:
  // `syncstore_merge_remote` changes it there and leaves the writing for later.
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    snapshot = doc_to_snapshot(open->second.editor.doc);
  } else {
    auto checked_out = repo_checkout_doc(repo, id);
    if (!checked_out || !*checked_out) return std::nullopt;
    snapshot = doc_to_snapshot(**checked_out);
    repo_checkin_doc(repo, id, std::move(**checked_out));
  }

  if (kind == "checkpoint") {
    // `syncstore_record_checkpoint` keeps what a server checkpoint covers on the newest local
    // row, so that is the kind read back here.
    auto stmt = repo.conn.cached(
        "SELECT MAX(covers_seq) FROM checkpoint WHERE doc_id = ?1 AND kind = 'local'");
    // MAX skips NULL, so checkpoints the server has not covered do not count: rows with NULL, 40
    // and 55 give 55. With no covered row the query still returns one row, holding NULL.
    if (stmt && stmt->bind_text(1, id)) {
      auto step = stmt->step();
      if (step && *step == Step::Row) snapshot.from_seq = stmt->column_int64_strict(0);
    }
    snapshot.authors = std::vector<std::string>{repo.user_id};
  }
  return snapshot;
}

// Notes what the server has accepted, at sequence number `seq`. A kind other than "checkpoint" and
// "compact" changes nothing and succeeds.
std::expected<void, std::string> syncstore_record_checkpoint(Repo& repo, std::string_view id,
                                                             std::string_view kind, int64_t seq) {
  if (kind == "checkpoint") {
    kv_set(repo.conn, "cpreq:" + std::string(id), std::nullopt);
    // With no local row the subquery yields NULL, which matches no id, so nothing is updated and
    // no error arises.
    auto r = repo.conn.run(
        "UPDATE checkpoint SET covers_seq = ?1 WHERE id = (SELECT id FROM checkpoint WHERE doc_id "
        "= ?2 AND kind = 'local' ORDER BY at DESC LIMIT 1)",
        seq, id);
    if (!r) return db_fail(r.error());
  } else if (kind == "compact") {
    // `since_snap` counts the remote changes merged since the last snapshot, so it starts again
    // from zero together with the new `snap_seq`.
    auto r = repo.conn.run("UPDATE doc SET snap_seq = ?1, since_snap = 0 WHERE id = ?2", seq, id);
    if (!r) return db_fail(r.error());
  }
  return {};
}

// Applies a batch of remote changes, in the order given, to the open editor if there is one and
// otherwise to the stored document. An unknown document is an error, while a deleted one ignores
// the batch and reports success.
std::expected<void, std::string> syncstore_merge_remote(Repo& repo, std::string_view id_in,
                                                        std::span<const RemoteChange> changes) {
  if (changes.empty()) return {};
  const std::string id(id_in);
  std::optional<DocRow> row = repo_doc_row(repo, id);
  if (!row) return std::unexpected("doc " + id + " desconocido");
  if (row->deleted != 0) return {};

  int64_t batch_at = changes.front().at.value_or(changes.front().change.time);
  int64_t batch_seq = changes.front().seq;
  for (const RemoteChange& c : changes) {
    // The batch is dated by its latest change, using the change's own clock where `at` is missing:
    // one change with `at` 100 and one without it but with time 120 give 120. The highest sequence
    // number is searched for in the same way, so the batch need not be sorted.
    batch_at = std::max(batch_at, c.at.value_or(c.change.time));
    batch_seq = std::max(batch_seq, c.seq);
  }
  for (const RemoteChange& c : changes) {
    std::string key = "actoru:" + actor_to_hex(c.change.actor);
    std::optional<std::string> known = kv_get(repo.conn, key);
    // Writes just when the author is new or different, since most batches would otherwise store
    // the same value again.
    if (!known || *known != c.author) kv_set(repo.conn, key, c.author);
  }
  const std::string& last_author = changes.back().author;

  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    OpenPage& page = open->second;
    PageEditor& editor = page.editor;
    for (const RemoteChange& c : changes) {
      // Typed text becomes a change of its own, with the clock it was typed under; edits typed
      // after the remote change then start a new change that follows it.
      if (!editor.pending_ops.empty()) editor.finished_changes = editor_take_changes(editor);
      doc_apply_change(editor.doc, c.change);
    }
    page.needs_write = true;
    const int64_t held = page.applied ? page.applied->seq : 0;
    // The number waits on the page because the stored state lacks these changes until the page is
    // written; raising `applied_seq` in the row now would claim too much after a crash. It never
    // goes back: a batch ending at 57 on a page holding 60 keeps 60.
    page.applied = AppliedSeq{std::max(batch_seq, held), row->space_id};
    page.stamp = WriteStamp{true, batch_at, last_author};
    repo_note_change(repo, RepoChange::page_of("remote:" + id));
  } else {
    auto checked_out = repo_checkout_doc(repo, id);
    // A stored state that does not decode is not replaced by one holding only these changes.
    if (!checked_out) return std::unexpected(std::move(checked_out.error()));
    // A document row can exist without a state, for which the changes build a fresh document.
    DocState state = *checked_out ? std::move(**checked_out) : doc_new(id);
    for (const RemoteChange& c : changes) doc_apply_change(state, c.change);
    auto committed = repo_commit_doc(repo, id, state, {}, true, batch_at, last_author);
    repo_checkin_doc(repo, id, std::move(state));
    if (!committed) return committed;
    // Follows the commit, so a failed commit leaves the number behind and the changes do not count
    // as applied. MAX keeps an older batch from lowering it.
    auto r = repo.conn.run("UPDATE doc SET applied_seq = MAX(applied_seq, ?1) WHERE id = ?2",
                           batch_seq, id);
    if (!r) return db_fail(r.error());
  }
  auto r = repo.conn.run("UPDATE doc SET since_snap = since_snap + ?1 WHERE id = ?2",
                         static_cast<int64_t>(changes.size()), id);
  if (!r) return db_fail(r.error());
  return {};
}

// Fills in a document that has a row but no content yet. A snapshot replaces the state instead of
// merging with it, so a document that has a state, is deleted or is open is left as it is, and the
// call succeeds.
std::expected<void, std::string> syncstore_apply_snapshot(Repo& repo, std::string_view id_in,
                                                          DocSnapshot snapshot, int64_t seq) {
  const std::string id(id_in);
  {
    auto stmt = repo.conn.cached("SELECT state IS NOT NULL, deleted FROM doc WHERE id = ?1");
    if (!stmt) return db_fail(stmt.error());
    if (auto b = stmt->bind_text(1, id); !b) return db_fail(b.error());
    auto step = stmt->step();
    if (!step) return db_fail(step.error());
    if (*step == Step::Done) return std::unexpected("doc " + id + " desconocido");
    if (stmt->column_int64(0) != 0 || stmt->column_int64(1) != 0) return {};
  }
  if (repo.open_pages.contains(id)) return {};

  auto state = doc_from_snapshot(std::move(snapshot));
  if (!state) return std::unexpected("instantánea ilegible: " + state.error());
  if (auto committed = repo_commit_doc(repo, id, *state, {}, false, 0, std::nullopt); !committed) {
    return committed;
  }
  repo_checkin_doc(repo, id, std::move(*state));
  // The snapshot stands for everything up to `seq`, so both numbers start there. After a snapshot
  // at 120 and a merge of five changes ending at 125, `applied_seq` is 125, `snap_seq` 120 and
  // `since_snap` 5.
  auto r = repo.conn.run(
      "UPDATE doc SET applied_seq = ?1, snap_seq = ?1, since_snap = 0 WHERE id = ?2", seq, id);
  if (!r) return db_fail(r.error());
  return {};
}

// ---- Reading ---------------------------------------------------------------------------------

std::expected<std::vector<CheckpointEntry>, std::string> checkpoint_entries(
    Repo& repo, std::string_view doc_id) {
  auto stmt = repo.conn.cached(
      "SELECT id, at, kind FROM checkpoint WHERE doc_id = ?1 ORDER BY at DESC LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error().short_text());
  if (auto bound = stmt->bind_all(doc_id, static_cast<int64_t>(kHistoryListed)); !bound) {
    return std::unexpected(bound.error().short_text());
  }
  std::vector<CheckpointEntry> entries;
  while (true) {
    DbResult<Step> step = stmt->step();
    if (!step) return std::unexpected(step.error().short_text());
    if (*step == Step::Done) break;
    std::optional<int64_t> id = stmt->column_int64_strict(0);
    std::optional<int64_t> at = stmt->column_int64_strict(1);
    std::optional<std::string_view> kind = stmt->column_text_strict(2);
    if (!id || !at || !kind) {
      // The cached statement outlives this call, so leaving it in the middle of its rows would
      // keep its read open.
      stmt->reset();
      return std::unexpected("checkpoint ilegible");
    }
    entries.push_back(CheckpointEntry{*id, *at, std::string(*kind)});
  }
  return entries;
}

std::optional<std::string> checkpoint_doc(Repo& repo, int64_t checkpoint_id) {
  auto stmt = repo.conn.cached("SELECT doc_id FROM checkpoint WHERE id = ?1");
  if (!stmt || !stmt->bind_int64(1, checkpoint_id)) return std::nullopt;
  DbResult<Step> step = stmt->step();
  std::optional<std::string> doc;
  if (step && *step == Step::Row) {
    // The text has to be copied before the reset below, which ends the validity of the column's
    // memory.
    if (auto text = stmt->column_text_strict(0)) doc = std::string(*text);
  }
  stmt->reset();
  return doc;
}

// Unlike the lookups that return an optional, this one tells a failed query, a missing row and a
// body of the wrong type apart. An empty blob is a valid result.
std::expected<std::vector<uint8_t>, std::string> query_checkpoint_body(Repo& repo,
                                                                       int64_t checkpoint_id) {
  auto stmt = repo.conn.cached("SELECT body FROM checkpoint WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error().text());
  if (auto bound = stmt->bind_all(checkpoint_id); !bound) {
    return std::unexpected(bound.error().text());
  }
  DbResult<Step> step = stmt->step();
  if (!step) {
    stmt->reset();
    return std::unexpected(step.error().text());
  }
  if (*step != Step::Row) {
    stmt->reset();
    return std::unexpected(std::string("Query returned no rows"));
  }
  const int type = stmt->column_type(0);
  if (type != SQLITE_BLOB) {
    stmt->reset();
    // Blobs have been ruled out, so of SQLite's five types only the floating-point one is left for
    // the last case.
    const char* name = type == SQLITE_NULL      ? "Null"
                       : type == SQLITE_TEXT    ? "Text"
                       : type == SQLITE_INTEGER ? "Integer"
                                                : "Real";
    return std::unexpected(fmt::format("Invalid column type {} at index: 0, name: body", name));
  }
  std::span<const uint8_t> blob = stmt->column_blob(0);
  std::vector<uint8_t> out(blob.begin(), blob.end());
  stmt->reset();
  return out;
}

// The document is part of the condition: if checkpoint 7 belongs to page A, asking for it with
// page B finds nothing.
std::optional<std::vector<uint8_t>> checkpoint_body_of(Repo& repo, int64_t checkpoint_id,
                                                       std::string_view doc_id) {
  auto stmt = repo.conn.cached("SELECT body FROM checkpoint WHERE id = ?1 AND doc_id = ?2");
  if (!stmt || !stmt->bind_all(checkpoint_id, doc_id)) return std::nullopt;
  DbResult<Step> step = stmt->step();
  if (!step || *step != Step::Row || stmt->column_type(0) != SQLITE_BLOB) {
    stmt->reset();
    return std::nullopt;
  }
  std::span<const uint8_t> blob = stmt->column_blob(0);
  std::vector<uint8_t> out(blob.begin(), blob.end());
  stmt->reset();
  return out;
}

// A body that does not decode gives the same empty result as a missing checkpoint.
std::optional<DocState> checkpoint_state(Repo& repo, int64_t checkpoint_id,
                                         std::string_view doc_id) {
  std::optional<std::vector<uint8_t>> body = checkpoint_body_of(repo, checkpoint_id, doc_id);
  if (!body) return std::nullopt;
  auto state = decode_doc_state(*body);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Settles which page a checkpoint is shown for, and gives nothing if that page is not readable. A
// page named by the caller is not compared with the checkpoint's own here; `checkpoint_body_of`
// does that when the body is read.
std::optional<std::string> checkpoint_page_to_show(Repo& repo, int64_t checkpoint_id,
                                                   std::optional<std::string_view> page_id) {
  std::optional<std::string> page;
  if (page_id) {
    page = std::string(*page_id);
  } else {
    page = checkpoint_doc(repo, checkpoint_id);
  }
  if (!page || !page_readable(repo, *page)) return std::nullopt;
  return page;
}

std::optional<DocState> checkpoint_state_to_show(Repo& repo, int64_t checkpoint_id,
                                                 std::optional<std::string_view> page_id) {
  std::optional<std::string> page = checkpoint_page_to_show(repo, checkpoint_id, page_id);
  if (!page) return std::nullopt;
  // Passes on the page whose permission was just checked. Since the body is looked up by that page
  // too, naming a readable page does not open a checkpoint of another one.
  return checkpoint_state(repo, checkpoint_id, *page);
}

}  // namespace vell
