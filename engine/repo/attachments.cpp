// Attachment rows for the sync engine's uploads and downloads, and the blob location kept in a
// page's attachment record.
#include <string>

#include "crdt/panic.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/row_read.hpp"
#include "engine/repo/syncstore.hpp"

namespace vell {

// Reads the attachment rows that the clause selects and gives each the space of its page, leaving
// out rows that cannot be read or placed. The clause is pasted into the SQL text and binds no
// values, so it has to be fixed SQL and not built from document data.
std::vector<AttachmentRow> syncstore_attachments(Repo& repo, std::string_view clause) {
  // The space lookup below reads `page_index`, so the index has to be brought up before the loop.
  repo_ensure_page_index(repo);
  std::string sql =
      "SELECT page_id, id, sha256, size, blob_id, blob_key, chunks, store, drive_id FROM "
      "attachment ";
  sql += clause;
  auto stmt = repo.conn.cached(sql);
  if (!stmt) VELL_PANIC("attachments: " + stmt.error().text());

  std::vector<AttachmentRow> out;
  for (bool first = true;; first = false) {
    auto step = stmt->step();
    if (!step) {
      // A failure on the first step panics like a failed prepare; a later one ends the list, and
      // the caller gets the rows read so far.
      if (first) VELL_PANIC("attachments: " + step.error().text());
      break;
    }
    if (*step == Step::Done) break;
    ColumnReader r{*stmt};
    AttachmentRow row;
    row.page_id = r.text(0);
    row.id = r.text(1);
    row.sha256 = r.text(2);
    row.size = r.integer(3);
    row.blob_id = r.opt_text(4);
    row.blob_key = r.opt_text(5);
    // A row without a chunk count is taken as a single chunk.
    row.chunks = r.opt_integer(6).value_or(1);
    row.store = r.opt_text(7);
    row.drive_id = r.opt_text(8);
    if (!r.ok) continue;
    // Blob keys are per space, so a row whose page has no known space cannot be synced.
    if (auto indexed = repo.page_index.by_id.find(row.page_id);
        indexed != repo.page_index.by_id.end()) {
      row.space_id = indexed->second.space_id;
    } else if (std::optional<DocRow> doc = repo_doc_row(repo, row.page_id)) {
      row.space_id = std::move(doc->space_id);
    } else {
      continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Rows with no blob yet whose file is on this device; without the file there is nothing to send.
std::vector<AttachmentRow> syncstore_pending_uploads(Repo& repo) {
  std::vector<AttachmentRow> rows = syncstore_attachments(repo, "WHERE blob_id IS NULL");
  std::erase_if(rows,
                [&](const AttachmentRow& row) { return !repo_attachment_file(repo, row.sha256); });
  return rows;
}

// Despite the name, these are the uploaded attachments still missing here: rows whose file is
// already in place are dropped, which leaves the downloads to make.
std::vector<AttachmentRow> syncstore_uploaded_attachments(Repo& repo) {
  std::vector<AttachmentRow> rows = syncstore_attachments(repo, "WHERE blob_id IS NOT NULL");
  // A digest that is no content name could never become a file here: offering it for download
  // would hand a document's text to a path.
  std::erase_if(rows, [&](const AttachmentRow& row) {
    return !is_content_name(row.sha256) || repo_attachment_file(repo, row.sha256);
  });
  return rows;
}

// Both ids have to match. The row can be moved out because the list is a temporary that ends with
// this call.
std::optional<AttachmentRow> syncstore_find_attachment(Repo& repo, std::string_view page_id,
                                                       std::string_view attachment_id) {
  for (AttachmentRow& row : syncstore_attachments(repo, "")) {
    if (row.page_id == page_id && row.id == attachment_id) return std::move(row);
  }
  return std::nullopt;
}

// Writes where the blob lies into the page document, not into the `attachment` table. A page or
// attachment that is not found counts as success with nothing written.
std::expected<void, std::string> repo_set_attachment_blob(
    Repo& repo, std::string_view page_id, std::string_view attachment_id, std::string_view blob_id,
    std::string_view blob_key, int64_t chunks, std::optional<std::string_view> store,
    std::optional<std::string_view> drive_file_id) {
  std::optional<PageView> view = repo_read_page(repo, page_id);
  if (!view) return {};
  auto found = view->attachments.find(attachment_id);
  if (found == view->attachments.end()) return {};
  const DocAttachment& old = found->second;

  std::optional<std::string_view> drive;
  // The drive id counts only for the "drive" store. With any other store, or none, a given id is
  // ignored and one already in the record is cleared.
  if (store && *store == "drive") drive = drive_file_id;
  auto same = [](const std::optional<std::string>& a, std::optional<std::string_view> b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  };
  // Equal values return before the edit, so repeating a call adds no change to the document.
  if (old.blob && *old.blob == blob_id && old.key && *old.key == blob_key && old.chunks == chunks &&
      same(old.store, store) && same(old.drive_file_id, drive)) {
    return {};
  }

  // The record is written back as one value at ["att", id], so it starts as a copy of the old one;
  // fields not set here would otherwise be lost.
  DocAttachment record = old;
  record.blob = std::string(blob_id);
  record.key = std::string(blob_key);
  record.chunks = chunks;
  record.store = store ? std::optional<std::string>(*store) : std::nullopt;
  record.drive_file_id = drive ? std::optional<std::string>(*drive) : std::nullopt;
  JsonValue value(attachment_json(record));
  ContainerPath path = crdt_path2("att", attachment_id);
  DocTarget target{page_id, {}, "page", /*create=*/false, std::nullopt};
  return repo_edit_doc(repo, target, [&](PageEditor& editor) { editor_set(editor, path, value); });
}

}  // namespace vell
