// The version history of a page: local checkpoints listed newest first, one shown as a page
// view, or its title and blocks brought back into the live page as new edits.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/json_forms.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "desktop/commands/page_json.hpp"
#include "engine/base/orderings.hpp"
#include "engine/repo/checkpoints.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

JsonObject history_local_entry(int64_t id, int64_t at, std::string kind) {
  JsonObject entry;
  entry.reserve(4);
  entry.push_back_unchecked("local", JsonValue(id));
  entry.push_back_unchecked("at", JsonValue(at));
  entry.push_back_unchecked("kind", JsonValue(std::move(kind)));
  entry.push_back_unchecked("device", JsonValue("this"));
  return entry;
}

std::expected<JsonArray, std::string> history_local_entries(Repo& repo, std::string_view page_id) {
  auto rows = checkpoint_entries(repo, page_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  JsonArray entries;
  entries.reserve(rows->size());
  for (CheckpointEntry& row : *rows) {
    entries.emplace_back(history_local_entry(row.id, row.at, std::move(row.kind)));
  }
  return entries;
}

void history_sort(JsonArray& entries) { sort_json_by_at_desc(entries); }

std::expected<JsonValue, std::string> history_impl(Repo& repo, std::string_view page_id) {
  auto entries = history_local_entries(repo, page_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Server snapshots join the local entries once accounts sync, fetched after the repository
  // lock is released; until then the local checkpoints are the whole history.
  history_sort(*entries);
  return JsonValue(std::move(*entries));
}

void restore_edit(PageEditor& editor, const RichText& old_title,
                  std::span<const BlockSpec> old_blocks) {
  // One batch: a single undo brings the page back to what it was before the restore.
  editor_batch(editor, [&] {
    PageView& view = doc_refresh_view(editor.doc);
    const std::vector<std::string> roots = view.roots;
    if (!roots.empty()) {
      for (const std::string& id : roots) {
        editor_apply(editor, DocOp{OpSet{crdt_path3("b", id, "del"), JsonValue(true)}});
      }
    }
    const RichText current = doc_refresh_view(editor.doc).title;
    if (!rich_text_eq(current, old_title)) {
      const TextTarget title = TextTarget::title();
      if (uint64_t len = rich_text_len_utf16(current); len > 0) {
        editor_delete_text(editor, title, 0, len);
      }
      if (!old_title.empty()) {
        editor_insert_text_core(editor, text_target_path(title), 0, old_title, /*exact=*/true,
                                std::nullopt);
      }
    }
    editor_new_blocks(editor, std::nullopt, std::nullopt, old_blocks);
  });
}

BodyResult version_preview_impl(Repo& repo, std::optional<std::string_view> page_id,
                                int64_t checkpoint_id) {
  std::optional<DocState> state = checkpoint_state_to_show(repo, checkpoint_id, page_id);
  if (!state) return std::unexpected(std::string(kVersionNotFound));
  PageView view = doc_page_view(*state);
  return JsonValue(page_view_to_json(view));
}

namespace {

// The preview text of a stored body; none when the body does not decode.
std::optional<std::string> preview_text_of(std::span<const uint8_t> body) {
  auto state = decode_doc_state(body);
  if (!state) return std::nullopt;
  std::string out;
  // The state's own view, written in place: a copy of 2,000 blocks' view costs as much as
  // writing them.
  page_view_text(out, doc_refresh_view(*state));
  return out;
}

// The last previews by the whole stored body they were decoded from, newest last. Any account,
// any thread: the text depends on the body's bytes alone.
struct KeptPreview {
  std::vector<uint8_t> body;
  std::shared_ptr<const std::string> text;
};
constexpr size_t kPreviewsKept = 4;
std::mutex g_previews_mutex;
std::vector<KeptPreview> g_previews;

std::shared_ptr<const std::string> kept_preview(std::span<const uint8_t> body) {
  std::lock_guard lock(g_previews_mutex);
  for (size_t i = g_previews.size(); i-- > 0;) {
    const KeptPreview& kept = g_previews[i];
    if (kept.body.size() == body.size() && std::equal(body.begin(), body.end(), kept.body.begin())) {
      return kept.text;
    }
  }
  return nullptr;
}

void keep_preview(std::vector<uint8_t> body, std::shared_ptr<const std::string> text) {
  std::lock_guard lock(g_previews_mutex);
  if (g_previews.size() >= kPreviewsKept) g_previews.erase(g_previews.begin());
  g_previews.push_back(KeptPreview{std::move(body), std::move(text)});
}

}  // namespace

std::expected<std::string, std::string> version_preview_text(
    Repo& repo, std::optional<std::string_view> page_id, int64_t checkpoint_id) {
  std::optional<std::string> page = checkpoint_page_to_show(repo, checkpoint_id, page_id);
  if (!page) return std::unexpected(std::string(kVersionNotFound));
  std::optional<std::vector<uint8_t>> body = checkpoint_body_of(repo, checkpoint_id, *page);
  if (!body) return std::unexpected(std::string(kVersionNotFound));
  if (std::shared_ptr<const std::string> kept = kept_preview(*body)) return *kept;
  std::optional<std::string> text = preview_text_of(*body);
  if (!text) return std::unexpected(std::string(kVersionNotFound));
  keep_preview(std::move(*body), std::make_shared<const std::string>(*text));
  return std::move(*text);
}

std::expected<std::string, std::string> version_preview_text_fresh(
    Repo& repo, std::optional<std::string_view> page_id, int64_t checkpoint_id) {
  std::optional<DocState> state = checkpoint_state_to_show(repo, checkpoint_id, page_id);
  if (!state) return std::unexpected(std::string(kVersionNotFound));
  std::string out;
  page_view_text(out, doc_page_view(*state));
  return out;
}

std::expected<void, std::string> restore_version_impl(Repo& repo, std::string_view page_id,
                                                      int64_t checkpoint_id) {
  std::optional<DocState> state = checkpoint_state(repo, checkpoint_id, page_id);
  if (!state) return std::unexpected(std::string(kVersionNotFound));
  PageView old = doc_page_view(*state);
  std::vector<BlockSpec> blocks = view_children_to_specs(old, old.roots);

  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  if (auto refused = require_page_writable(repo, page_id); !refused) return refused;
  return repo_edit_doc(repo, DocTarget(page_id),
                       [&](PageEditor& editor) { restore_edit(editor, old.title, blocks); });
}

}  // namespace vell
