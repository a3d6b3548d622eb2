// `page_edit`'s answer: the touched blocks of the open page after the batch, or the whole page.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/commands.hpp"

namespace vell {

JsonValue page_edit_answer(Repo& repo, std::string_view page_id, PageEditApplied applied) {
  JsonObject answer;
  answer.insert("results", JsonValue(std::move(applied.results)));
  if (applied.full_page) {
    answer.insert("page", open_page_json(repo, page_id));
    return JsonValue(std::move(answer));
  }
  // The flush may have moved the open page in its map: look it up again.
  auto open = repo.open_pages.find(page_id);
  if (open == repo.open_pages.end()) {
    answer.insert("page", JsonValue());
    return JsonValue(std::move(answer));
  }
  PageEditor& after = open->second.editor;
  const bool can_undo = !after.undo_stack.empty();
  const bool can_redo = !after.redo_stack.empty();
  const PageView& view = doc_refresh_view(after.doc);
  JsonObject blocks;
  blocks.reserve(applied.touched.size());
  for (const std::string& id : applied.touched) {
    if (const ViewBlock* block = view_block(view, id)) {
      blocks.push_back_unchecked(id, JsonValue(view_block_to_json(*block)));
    }
  }
  answer.insert("blocks", JsonValue(std::move(blocks)));
  answer.insert("canUndo", JsonValue(can_undo));
  answer.insert("canRedo", JsonValue(can_redo));
  if (applied.title) answer.insert("title", JsonValue(rich_text_segments_to_json(view.title)));
  return JsonValue(std::move(answer));
}

std::string page_edit_answer_text(Repo& repo, std::string_view page_id, PageEditApplied applied) {
  if (!applied.full_page) return json_to_vec(page_edit_answer(repo, page_id, std::move(applied)));
  // The whole page of a long document: its tree would be built, written and freed only to
  // give these bytes.
  std::string out = "{\"results\":";
  json_write(out, JsonValue(std::move(applied.results)));
  out += ",\"page\":";
  open_page_text(out, repo, page_id);
  out += '}';
  return out;
}

std::expected<JsonValue, std::string> page_edit_in_repo(Repo& repo, std::string_view page_id,
                                                        const JsonArray& ops) {
  auto applied = page_edit_apply(repo, page_id, ops);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return page_edit_answer(repo, page_id, std::move(*applied));
}

}  // namespace vell
