// Opening pages for the editor, reading pages and the user document, and attachment files.
#include <system_error>

#include "crdt/editor.hpp"
#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

// The stored bytes, kept only while no checkpoint covers the document.
std::optional<std::vector<uint8_t>> read_base_state(Repo& repo, std::string_view id) {
  // Just a count that was read and is above zero withholds the bytes; if the count itself fails,
  // the state is still read.
  if (auto count = repo.conn.prepare("SELECT COUNT(*) FROM checkpoint WHERE doc_id = ?1");
      count && count->bind_text(1, id)) {
    auto step = count->step();
    if (step && *step == Step::Row && count->column_int64(0) > 0) return std::nullopt;
  }
  auto stmt = repo.conn.prepare("SELECT state FROM doc WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto step = stmt->step();
  // A missing row and a NULL state both give nothing, whereas an empty blob gives an empty vector.
  if (!step || *step != Step::Row || stmt->column_is_null(0)) return std::nullopt;
  std::span<const uint8_t> bytes = stmt->column_blob(0);
  // Copied because SQLite owns the blob's memory, which does not outlive the statement.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// Opens a page for editing, or counts one more view of a page already open, and returns whether it
// is read-only. The id must be in the page index and have a document; otherwise the error names
// the page.
std::expected<bool, std::string> repo_page_view(Repo& repo, std::string_view id) {
  repo_ensure_page_index(repo);
  auto indexed = repo.page_index.by_id.find(id);
  if (indexed == repo.page_index.by_id.end()) {
    return std::unexpected("página " + std::string(id));
  }
  // Must be checked before the checkout: an open page's document lives in its editor, and a second
  // copy would part from it. The read-only answer is the one decided at the first opening.
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    open->second.open_count += 1;
    return open->second.read_only;
  }

  auto checked_out = repo_checkout_doc(repo, id);
  if (!checked_out) return std::unexpected(std::move(checked_out.error()));
  if (!*checked_out) return std::unexpected("página " + std::string(id));
  // The state stays with the editor from here on, so it is not checked in again as repo_read_page
  // does.
  DocState state = std::move(**checked_out);

  // Read before editor_new takes the state away.
  const bool locked = doc_refresh_view(state).locked;
  // A locked page skips the permission check; an unlocked one is read-only when that check
  // refuses.
  const bool read_only = locked || !require_page_writable(repo, id).has_value();

  OpenPage page;
  page.editor = editor_new(std::move(state), repo.actor, read_only);
  // Without a repository clock the editor keeps the one it was made with.
  if (repo.clock) page.editor.clock = repo.clock;
  page.read_only = read_only;
  page.opened_at = repo_now_ms(repo);
  page.base_state = read_base_state(repo, id);
  repo.open_pages.emplace(std::string(id), std::move(page));
  return read_only;
}

// An open page is read from its editor's document. Any other is checked out, viewed and checked in
// again, and gives nothing when the row is missing or is of another kind than "page".
std::optional<PageView> repo_read_page(Repo& repo, std::string_view id) {
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    return doc_page_view(open->second.editor.doc);
  }
  std::optional<DocRow> row = repo_doc_row(repo, id);
  if (!row || row->kind != "page") return std::nullopt;
  auto checked_out = repo_checkout_doc(repo, id);
  if (!checked_out || !*checked_out) return std::nullopt;
  PageView view = doc_page_view(**checked_out);
  // The view is built first, because this moves the state away.
  repo_checkin_doc(repo, id, std::move(**checked_out));
  return view;
}

// A version 5 UUID depends on its inputs alone, so the same user id gives the same document id
// each time and it need not be stored.
std::string repo_user_doc_id(const Repo& repo) { return derive_uuid_v5(repo.user_id, "user"); }

UserDoc repo_user_state(Repo& repo) {
  if (repo.user_state) return *repo.user_state;
  const std::string id = repo_user_doc_id(repo);
  UserDoc user;
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    user = read_user_doc(open->second.editor.doc);
  } else {
    auto checked_out = repo_checkout_doc(repo, id);
    // An unreadable document is not taken for an empty one: the next call reads it again.
    if (!checked_out) return UserDoc{};
    // No document is a valid answer: `user` stays empty and is remembered below, unlike a failed
    // checkout, which returns before that.
    if (*checked_out) {
      user = read_user_doc(**checked_out);
      repo_checkin_doc(repo, id, std::move(**checked_out));
    }
  }
  repo.user_state = user;
  return user;
}

// Exactly 64 lowercase hex digits. Separators and dots fail, so a name that passes can only mean
// an entry directly inside the attachments folder.
bool is_content_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::filesystem::path> repo_attachment_file(const Repo& repo, std::string_view name) {
  if (!is_content_name(name)) return std::nullopt;
  std::filesystem::path path = repo.attachments_dir / std::string(name);
  // With an error code the status call does not throw; a missing file is simply not a regular one
  // and gives nothing.
  std::error_code ec;
  // The file itself, not what a link in its place points at.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    return std::nullopt;
  }
  return path;
}

}  // namespace vell
