// `page_edit`: a batch of edit operations applied to the open page as one undo step.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/editor_batch.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/commands.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

BatchOp batch_op_of(const JsonValue& op) {
  const JsonValue* name = op.get("op");
  if (!name || !name->is_string()) return BatchOp::Edit;
  if (*name->as_string() == "undo") return BatchOp::Undo;
  if (*name->as_string() == "redo") return BatchOp::Redo;
  return BatchOp::Edit;
}

struct Touched {
  std::vector<std::string> ids;
  TextSet seen;
  bool title = false;

  void add(std::string_view id) {
    if (seen.contains(id)) return;
    seen.emplace(id);
    ids.emplace_back(id);
  }

  void collect(const JsonValue& op) {
    if (const JsonValue* r = op.get("r")) {
      if (std::optional<TextTarget> target = text_target_from_json(*r)) {
        switch (target->kind) {
          case TextTarget::Kind::Title:
            title = true;
            break;
          case TextTarget::Kind::Block:
          case TextTarget::Kind::Cell:
            add(target->id);
            break;
          case TextTarget::Kind::Prop:
            break;
        }
      }
    }
    if (const JsonValue* b = op.get("b"); b && b->is_string()) add(*b->as_string());
    if (const JsonValue* t = op.get("table"); t && t->is_string()) add(*t->as_string());
  }
};

// Title and meta changes are written before the answer.
bool writes_at_once(const JsonArray& ops, const Touched& touched) {
  if (touched.title) return true;
  for (const JsonValue& op : ops) {
    const JsonObject* o = op.as_object();
    if (!o) continue;
    if (o->contains("f")) return true;
    if (const JsonValue* name = o->find("op"); name && name->str_or("") == "meta") return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<PageEditResult>, std::string> page_edit_run_batch(PageEditor& editor,
                                                                            const JsonArray& ops) {
  std::vector<BatchOp> kinds;
  kinds.reserve(ops.size());
  for (const JsonValue& op : ops) kinds.push_back(batch_op_of(op));
  std::vector<PageEditResult> results;
  results.reserve(ops.size());
  auto applied =
      editor_apply_batch(editor, kinds, [&](size_t i) -> std::expected<void, std::string> {
        auto result = apply_page_op(editor, ops[i]);
        if (!result) return std::unexpected(std::move(result.error()));
        results.push_back(std::move(*result));
        return {};
      });
  if (!applied) return std::unexpected(std::move(applied.error()));
  return results;
}

std::expected<PageEditApplied, std::string> page_edit_apply(Repo& repo, std::string_view page_id,
                                                            const JsonArray& ops) {
  if (!repo.open_pages.contains(page_id)) {
    if (auto opened = repo_page_view(repo, page_id); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
  }
  if (repo.open_pages.find(page_id)->second.read_only) {
    return std::unexpected(std::string(kReadOnlyRefusal));
  }
  // The flag was fixed when the page opened; the account's role may have changed since.
  if (auto writable = require_page_writable(repo, page_id); !writable) {
    return std::unexpected(std::move(writable.error()));
  }

  PageEditor& editor = repo.open_pages.find(page_id)->second.editor;
  auto applied = page_edit_run_batch(editor, ops);
  if (!applied) return std::unexpected(std::move(applied.error()));

  Touched touched;
  PageEditApplied out;
  out.results.reserve(applied->size());
  for (size_t i = 0; i < applied->size(); ++i) {
    PageEditResult& r = (*applied)[i];
    out.full_page = out.full_page || r.structural;
    out.results.push_back(std::move(r.value));
    touched.collect(ops[i]);
  }

  repo_touch_pending(repo, page_id);
  if (writes_at_once(ops, touched)) {
    // The batch is applied and stays due; a failed write is retried by the write-behind.
    (void)repo_flush_doc(repo, page_id, std::nullopt);
  }
  out.touched = std::move(touched.ids);
  out.title = touched.title;
  return out;
}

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
