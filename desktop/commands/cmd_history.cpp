// The version history of a page: local checkpoints listed newest first, one shown as a page
// view, or its title and blocks brought back into the live page as new edits.
#include <algorithm>
#include <condition_variable>
#include <functional>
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
// any thread: the text depends on the body's bytes alone. A slot is kept from the moment its
// decoding is due, so that a preview asked for while it is decoded elsewhere waits for that
// text instead of decoding the body a second time.
struct PreviewSlot {
  enum class Phase { Due, Running, Done };
  explicit PreviewSlot(std::vector<uint8_t> bytes) : body(std::move(bytes)) {}
  const std::vector<uint8_t> body;
  std::mutex mutex;
  std::condition_variable done;
  Phase phase = Phase::Due;
  std::optional<std::string> text;  // once done; none when the body does not decode
};
constexpr size_t kPreviewsKept = 4;
std::mutex g_previews_mutex;
std::vector<std::shared_ptr<PreviewSlot>> g_previews;

// The slot of `body`, made (due) when none is kept; `made` tells which.
std::shared_ptr<PreviewSlot> preview_slot(std::vector<uint8_t> body, bool& made) {
  std::lock_guard lock(g_previews_mutex);
  for (size_t i = g_previews.size(); i-- > 0;) {
    const std::vector<uint8_t>& kept = g_previews[i]->body;
    if (kept.size() == body.size() && std::equal(body.begin(), body.end(), kept.begin())) {
      made = false;
      return g_previews[i];
    }
  }
  if (g_previews.size() >= kPreviewsKept) g_previews.erase(g_previews.begin());
  g_previews.push_back(std::make_shared<PreviewSlot>(std::move(body)));
  made = true;
  return g_previews.back();
}

// Decodes a due slot on this thread; a slot another thread decodes is waited for. A job queued
// on a pool and not yet started is thus never waited for (the pool may be the caller's own).
void decode_slot(PreviewSlot& slot) {
  std::unique_lock lock(slot.mutex);
  if (slot.phase == PreviewSlot::Phase::Due) {
    slot.phase = PreviewSlot::Phase::Running;
    lock.unlock();
    std::optional<std::string> text = preview_text_of(slot.body);
    lock.lock();
    slot.text = std::move(text);
    slot.phase = PreviewSlot::Phase::Done;
    slot.done.notify_all();
    return;
  }
  slot.done.wait(lock, [&] { return slot.phase == PreviewSlot::Phase::Done; });
}

std::optional<std::vector<uint8_t>> body_to_show(Repo& repo, std::optional<std::string_view> page_id,
                                                 int64_t checkpoint_id) {
  std::optional<std::string> page = checkpoint_page_to_show(repo, checkpoint_id, page_id);
  if (!page) return std::nullopt;
  return checkpoint_body_of(repo, checkpoint_id, *page);
}

}  // namespace

std::expected<std::string, std::string> version_preview_text(
    Repo& repo, std::optional<std::string_view> page_id, int64_t checkpoint_id) {
  std::optional<std::vector<uint8_t>> body = body_to_show(repo, page_id, checkpoint_id);
  if (!body) return std::unexpected(std::string(kVersionNotFound));
  bool made = false;
  std::shared_ptr<PreviewSlot> slot = preview_slot(std::move(*body), made);
  decode_slot(*slot);
  // Done slots never change again: read without the lock.
  if (!slot->text) return std::unexpected(std::string(kVersionNotFound));
  return *slot->text;
}

void version_preview_prepare(Repo& repo, std::string_view page_id, int64_t checkpoint_id,
                             const std::function<void(std::function<void()>)>& run) {
  std::optional<std::vector<uint8_t>> body = body_to_show(repo, page_id, checkpoint_id);
  if (!body) return;
  bool made = false;
  std::shared_ptr<PreviewSlot> slot = preview_slot(std::move(*body), made);
  if (made) run([slot] { decode_slot(*slot); });
}

std::optional<int64_t> history_first_local(const JsonValue& entries) {
  const JsonArray* list = entries.as_array();
  if (list == nullptr) return std::nullopt;
  for (const JsonValue& entry : *list) {
    const JsonValue* local = entry.get("local");
    if (local == nullptr || local->is_null()) continue;
    return local->as_i64();
  }
  return std::nullopt;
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
