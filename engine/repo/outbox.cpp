// The outbox queue: pending local changes in batches, acknowledged or refused by the server.
#include <limits>

#include "crdt/change.hpp"
#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/base/log.hpp"
#include "engine/repo/row_read.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

// Refused documents are left out here, before the limit, so that they can never fill a batch
// while other documents wait; `id > ?2` lets a batch continue past rows it refused itself.
constexpr std::string_view kBatchSql =
    "SELECT id, space_id, doc_id, ctr, data, actor FROM outbox "
    "WHERE rejected IS NULL AND id > ?2 "
    "AND doc_id NOT IN (SELECT doc_id FROM outbox WHERE rejected IS NOT NULL) "
    "ORDER BY id LIMIT ?1";

constexpr std::string_view kLogTarget = "vellnote::engine::repo::outbox";

// A view, not a copy: it is valid only as long as the bytes it was made from.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Counts every row not refused itself, including those held back behind a refused row of their
// document. With row 1 refused and rows 2 and 3 of the same document waiting, this gives 2 while a
// batch gives none. A database error reads as 0.
int64_t syncstore_pending_count(Repo& repo) {
  auto stmt = repo.conn.cached("SELECT COUNT(*) FROM outbox WHERE rejected IS NULL");
  if (!stmt) return 0;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return 0;
  return stmt->column_int64(0);
}

TextSet syncstore_rejected_docs(Repo& repo) {
  auto stmt = repo.conn.cached("SELECT DISTINCT doc_id FROM outbox WHERE rejected IS NOT NULL");
  if (!stmt) VELL_PANIC("outbox: " + stmt.error().text());
  TextSet out;
  while (true) {
    auto step = stmt->step();
    // A failing step ends the set with the ids read so far, whereas a failed prepare above panics.
    if (!step || *step == Step::Done) break;
    if (auto id = stmt->column_text_strict(0)) out.emplace(*id);
  }
  return out;
}

// The reason on the refused row with the lowest id. None stands both for no refusal and for a
// failed read.
std::optional<std::string> syncstore_first_rejection(Repo& repo) {
  auto stmt = repo.conn.cached(
      "SELECT rejected FROM outbox WHERE rejected IS NOT NULL ORDER BY id LIMIT 1");
  if (!stmt) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  auto text = stmt->column_text_strict(0);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The row's own actor wins, then the legacy actor, then this repository's. An actor that is
// present but does not parse is an error, not a reason to fall back, since the change would then
// be decoded under another actor.
std::expected<OutboxItem, std::string> decode_outbox_row(const OutboxRow& row,
                                                         std::optional<ActorId> legacy_actor,
                                                         ActorId own_actor) {
  ActorId actor;
  if (row.actor) {
    std::optional<ActorId> parsed = parse_stored_actor(*row.actor);
    if (!parsed) return std::unexpected("actor no válido");
    actor = *parsed;
  } else {
    actor = legacy_actor ? *legacy_actor : own_actor;
  }
  std::string_view text = as_text(row.data);
  if (!is_valid_utf8(text)) return std::unexpected("invalid utf-8 sequence");
  auto change = change_from_json_bytes(text, actor, row.ctr);
  if (!change) return std::unexpected(std::move(change.error()));
  // The ids are copied because the row's texts view the statement's current row, which the next
  // step invalidates.
  return OutboxItem{std::string(row.space_id), std::string(row.doc_id), std::move(*change), row.id};
}

// A positive limit caps the batch, 0 gives nothing and a negative one reads everything, as
// SQLite's LIMIT does. Unreadable rows use up places, so the query repeats for the rest. With
// limit 3 and rows 1 to 5 of different documents, row 2 unreadable, the first pass keeps 1 and 3;
// the second asks for one row after id 3 and gets 4.
std::vector<OutboxItem> syncstore_outbox_batch(Repo& repo, int64_t limit) {
  std::optional<ActorId> legacy;
  if (auto stored = kv_get(repo.conn, "legacy_actor")) legacy = parse_stored_actor(*stored);

  std::vector<OutboxItem> out;
  if (limit == 0) return out;
  // The 5000 bounds only the memory reserved up front, not the size of the batch.
  if (limit > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(limit, 5000)));
  int64_t after = std::numeric_limits<int64_t>::min();
  // Documents refused during this call: their later rows must wait as well.
  TextSet refused;
  while (true) {
    const int64_t want = limit > 0 ? limit - static_cast<int64_t>(out.size()) : limit;
    std::vector<std::pair<int64_t, std::string>> unreadable;
    // Counts the rows the query returned, kept or not, so that a short pass shows the table has no
    // more.
    int64_t rows = 0;
    {
      // The inner block destroys the statement before the updates further down write to the table
      // it reads.
      auto stmt = repo.conn.cached(kBatchSql);
      if (!stmt) VELL_PANIC("outbox: " + stmt.error().text());
      if (auto b = stmt->bind_all(want, after); !b) VELL_PANIC("outbox: " + b.error().text());
      while (true) {
        auto step = stmt->step();
        if (!step || *step == Step::Done) break;
        ++rows;
        // Advanced before any row is skipped, so no later pass reads the same row again.
        after = stmt->column_int64(0);
        std::optional<std::string_view> doc_id = stmt->column_text_strict(2);
        if (doc_id && refused.contains(*doc_id)) continue;
        ColumnReader r{*stmt};
        OutboxRow row;
        row.id = after;
        std::optional<std::string_view> space_id = stmt->column_text_strict(1);
        row.ctr = r.integer(3);
        row.data = r.blob(4);
        // NULL is allowed and leaves the choice of actor to decode_outbox_row; a value that is not
        // text makes the row unreadable.
        if (!stmt->column_is_null(5)) {
          row.actor = stmt->column_text_strict(5);
          if (!row.actor) r.ok = false;
        }
        std::expected<OutboxItem, std::string> item = std::unexpected(std::string("fila ilegible"));
        if (r.ok && space_id && doc_id) {
          row.space_id = *space_id;
          row.doc_id = *doc_id;
          item = decode_outbox_row(row, legacy, repo.actor);
          if (!item) log_warn(kLogTarget, "outbox {} ilegible: {}", row.id, item.error());
        }
        if (!item) {
          unreadable.emplace_back(row.id, std::move(item.error()));
          // Earlier rows of the document already in `out` stay in the batch; only the later ones
          // wait. They are not marked themselves, as kBatchSql holds them back once this row is
          // marked.
          if (doc_id) refused.emplace(*doc_id);
          continue;
        }
        out.push_back(std::move(*item));
      }
    }
    // Refused rather than skipped: a change left out while later ones of its actor are sent
    // would leave a gap that every other device waits on forever.
    for (const auto& [id, reason] : unreadable) {
      (void)repo.conn.run("UPDATE outbox SET rejected = ?1 WHERE id = ?2", "ilegible: " + reason,
                          id);
    }
    if (limit < 0 || rows < want || static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::expected<void, std::string> syncstore_ack_outbox(Repo& repo, std::span<const int64_t> ids) {
  auto sp = Savepoint::begin(repo.conn, "w");
  if (!sp) return std::unexpected(sp.error().text());
  for (int64_t id : ids) {
    std::string doc_id;
    {
      auto stmt = repo.conn.cached("SELECT doc_id FROM outbox WHERE id = ?1");
      if (!stmt) return std::unexpected(stmt.error().text());
      if (auto b = stmt->bind_int64(1, id); !b) return std::unexpected(b.error().text());
      auto step = stmt->step();
      if (!step) return std::unexpected(step.error().text());
      // An id without a row is skipped, so acknowledging {7, 7} raises since_snap once, not twice.
      if (*step == Step::Done) continue;
      // Read before the delete, because the row is what links the id to its document.
      doc_id = std::string(stmt->column_text(0));
    }
    if (auto r = repo.conn.run("DELETE FROM outbox WHERE id = ?1", id); !r) {
      return std::unexpected(r.error().text());
    }
    if (auto r = repo.conn.run("UPDATE doc SET since_snap = since_snap + 1 WHERE id = ?1", doc_id);
        !r) {
      return std::unexpected(r.error().text());
    }
  }
  if (auto r = sp->commit(); !r) return std::unexpected(r.error().text());
  return {};
}

// Code "quota" with message "full" gives "quota: full"; with a message of spaces, or none, it
// gives "quota".
std::string outbox_refusal_text(std::string_view code, std::optional<std::string_view> message) {
  std::string out(code);
  // Text that is not UTF-8 is not blank.
  if (message && !(is_valid_utf8(*message) && is_blank(*message))) {
    out += ": ";
    out += *message;
  }
  return out;
}

// The row stays in the table, and with it marked, later batches leave out its whole document. An
// id that matches no row still reports success.
std::expected<void, std::string> syncstore_reject_outbox(Repo& repo, int64_t id,
                                                         std::string_view code,
                                                         std::optional<std::string_view> message) {
  auto r = repo.conn.run("UPDATE outbox SET rejected = ?1 WHERE id = ?2",
                         outbox_refusal_text(code, message), id);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace vell
