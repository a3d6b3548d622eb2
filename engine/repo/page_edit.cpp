/*
 * Runs JSON edit operations against a page's editor, one request's list at a time. page_edit_apply
 * opens the page if it is not open, checks that it may be written and passes the list to
 * page_edit_run_batch, which calls apply_page_op for the operations inside one editor_apply_batch.
 * apply_page_op picks a handler by the "op" string, and the handlers read their keys through
 * OpReader: optional keys fall back to defaults, a missing required key refuses the operation. A
 * refusal travels up as an error string and ends the request before the page is stamped. After
 * success the results are folded into one answer and the touched blocks are gathered from the
 * operations themselves.
 */
#include "engine/repo/page_edit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crdt/block_json.hpp"
#include "crdt/editor_batch.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/page_view.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

using OpResult = std::expected<PageEditResult, std::string>;

// Lenient readers of the keys of one operation object.
class OpReader {
 public:
  // Keeps a reference, so the operation object must outlive the reader and the views that text()
  // and required() return.
  explicit OpReader(const JsonObject& object) : object_(object) {}

  const JsonValue* raw(std::string_view key) const { return object_.find(key); }

  // A non-negative integer; anything else reads 0.
  uint64_t integer(std::string_view key) const {
    const JsonValue* v = object_.find(key);
    if (!v || v->kind() != JsonKind::UInt) return 0;
    return v->raw_uint();
  }

  // A value of another kind reads the same as an absent key, so a wrongly typed optional key takes
  // its default instead of refusing the operation.
  std::optional<std::string_view> text(std::string_view key) const {
    const JsonValue* v = object_.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(*v->as_string());
  }

  std::string text_or(std::string_view key, std::string_view fallback) const {
    return std::string(text(key).value_or(fallback));
  }

  // An absent key and an explicit null both give nothing, so {"v": null} and no "v" at all mean
  // the same to mark, attr and meta.
  std::optional<JsonValue> value(std::string_view key) const {
    const JsonValue* v = object_.find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }

  std::optional<int64_t> width(std::string_view key) const {
    const JsonValue* v = object_.find(key);
    return v ? v->as_i64() : std::nullopt;
  }

  std::expected<TextTarget, std::string> ref() const {
    const JsonValue* v = object_.find("r");
    if (!v) return std::unexpected(std::string("missing ref"));
    std::optional<TextTarget> target = text_target_from_json(*v);
    if (!target) return std::unexpected(std::string("bad ref"));
    return std::move(*target);
  }

  // The caller supplies the refusal text. An empty string counts as present and passes.
  std::expected<std::string_view, std::string> required(std::string_view key,
                                                        std::string_view error) const {
    std::optional<std::string_view> v = text(key);
    if (!v) return std::unexpected(std::string(error));
    return *v;
  }

 private:
  const JsonObject& object_;
};

PageEditResult plain(bool structural) { return PageEditResult{JsonValue(), structural}; }

// Rich text of "insRich": a string, a segment array, or nothing.
RichText ins_rich_segments(const JsonValue* value) {
  // A value of any other kind gives an empty list, so "insRich" with a number inserts nothing and
  // still succeeds.
  if (!value) return {};
  if (const std::string* s = value->as_string()) return rich_text_from_str(*s);
  if (const JsonArray* a = value->as_array()) return rich_text_from_segments_json(*a);
  return {};
}

// Inserts all segments first and sets their marks in a second pass over the same positions.
// Positions count UTF-16 units: with at = 5 and the segments "ab" (bold) and "cde", the text goes
// in at 5 and 7, then bold is set over 5 to 7. A character outside the basic plane moves the
// position by 2.
void insert_rich(PageEditor& editor, const TextTarget& target, const RichText& segments,
                 uint64_t at) {
  uint64_t pos = at;
  for (const RichSegment& seg : segments) {
    if (seg.is_embed()) {
      editor_insert_embed(editor, target, pos, *seg.embed());
    } else {
      editor_insert_text(editor, target, pos, seg.text);
    }
    pos += seg.len_utf16();
  }
  // The plain insertion took whatever marks the surrounding ranges lend; only the marks the
  // segments name are set over it now.
  pos = at;
  // Marks do not change lengths, so walking the segments again from the start position gives the
  // ranges the first pass filled.
  for (const RichSegment& seg : segments) {
    uint64_t len = seg.len_utf16();
    for (const auto& [key, value] : seg.marks) {
      editor_mark_range(editor, target, pos, pos + len, key, value);
    }
    pos += len;
  }
}

// Column id and width share one value, which is built anew here rather than patched. The column's
// "k" is therefore looked up in the current view and written back beside the new width; leaving it
// out would drop it from the value. Without a width the new value has no "w".
void write_column_width(PageEditor& editor, std::string_view table, std::string_view col,
                        std::optional<int64_t> width) {
  std::string key;
  const PageView& view = doc_refresh_view(editor.doc);
  if (const ViewBlock* block = view_block(view, table)) {
    for (const ViewTableColumn& c : block->columns) {
      if (c.id == col) {
        key = c.key;
        break;
      }
    }
  }
  JsonObject value;
  json_map_insert(value, "k", JsonValue(std::move(key)));
  if (width) json_map_insert(value, "w", JsonValue(static_cast<long long>(*width)));
  editor_set(editor, crdt_path4("b", table, "col", col), JsonValue(std::move(value)));
}

// Handles the operations that work on a text target, so "r" is checked before anything is changed.
// None of them reports a structural change.
OpResult apply_text_op(PageEditor& editor, std::string_view op, const OpReader& in) {
  auto target = in.ref();
  if (!target) return std::unexpected(std::move(target.error()));
  const TextTarget& r = *target;
  if (op == "ins") {
    // A missing "at" reads 0, so the text goes in at the start of the target.
    uint64_t at = in.integer("at");
    const JsonValue* text = in.raw("text");
    std::string_view s = text ? text->str_or("") : std::string_view();
    editor_insert_text(editor, r, at, s);
  } else if (op == "insRich") {
    RichText segments = ins_rich_segments(in.raw("text"));
    uint64_t at = in.integer("at");
    insert_rich(editor, r, segments, at);
  } else if (op == "embed") {
    const JsonValue* e = in.raw("e");
    if (!e) return std::unexpected(std::string("missing embed"));
    if (!e->is_object()) return std::unexpected(std::string("bad embed"));
    uint64_t at = in.integer("at");
    editor_insert_embed(editor, r, at, *e->as_object());
  } else if (op == "del") {
    uint64_t from = in.integer("from");
    uint64_t to = in.integer("to");
    // An empty or reversed range is a successful no-op. This also covers a missing "to": with from
    // = 3 it reads 0, and 0 > 3 fails, so nothing is deleted.
    if (to > from) editor_delete_text(editor, r, from, to);
  } else if (op == "mark") {
    std::optional<JsonValue> v = in.value("v");
    uint64_t from = in.integer("from");
    uint64_t to = in.integer("to");
    std::string k = in.text_or("k", "bold");
    editor_mark_range(editor, r, from, to, k, std::move(v));
  } else {  // toggleMark
    // Reached by elimination: a name added to the text list in apply_page_op without its own
    // branch above would run as a toggle.
    uint64_t from = in.integer("from");
    uint64_t to = in.integer("to");
    std::string k = in.text_or("k", "bold");
    editor_toggle_mark(editor, r, from, to, k);
  }
  return plain(false);
}

// Keeps order and duplicates and skips elements that are not strings. Anything but an array gives
// an empty list, so "delete" without usable ids passes no ids on and still succeeds.
std::vector<std::string> string_elements(const JsonValue* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const JsonValue& v : *value->as_array()) {
    if (const std::string* s = v.as_string()) out.push_back(*s);
  }
  return out;
}

// An array under "specs" wins over "spec", even when it is empty; a "specs" of another kind is
// ignored and "spec" is tried. The new ids come back as an array in either case, so the caller
// reads one shape.
OpResult apply_new(PageEditor& editor, const OpReader& in) {
  std::vector<BlockSpec> specs;
  if (const JsonValue* list = in.raw("specs"); list && list->is_array()) {
    specs = block_specs_from_json(*list->as_array());
  } else if (const JsonValue* one = in.raw("spec")) {
    specs.push_back(block_spec_from_json(*one));
  } else {
    return std::unexpected(std::string("missing spec"));
  }
  std::optional<std::string_view> parent = in.text("parent");
  std::optional<std::string_view> after = in.text("after");
  std::vector<std::string> ids = editor_new_blocks(editor, parent, after, specs);
  JsonArray out;
  out.reserve(ids.size());
  for (std::string& id : ids) out.emplace_back(std::move(id));
  return PageEditResult{JsonValue(std::move(out)), true};
}

// Every operation here names its block in "b". The last case, merge, has no test of its own, so a
// name added to the block list in apply_page_op needs a branch before it.
OpResult apply_block_op(PageEditor& editor, std::string_view op, const OpReader& in) {
  auto b = in.required("b", "missing block");
  if (!b) return std::unexpected(std::move(b.error()));
  std::string_view id = *b;
  if (op == "type") {
    editor_set_type(editor, id, in.text_or("t", "p"));
    return plain(true);
  }
  if (op == "attr") {
    std::string k = in.text_or("k", "");
    editor_set_attr(editor, id, k, in.value("v"));
    // Only the "toggle" attribute is reported as structural; other attributes leave the block tree
    // alone, so the block's entry in the touched list is enough.
    return plain(k == "toggle");
  }
  if (op == "color") {
    editor_set_color(editor, id, in.text_or("c", "default"));
    return plain(false);
  }
  if (op == "move") {
    auto moved = editor_move_block(editor, id, in.text("parent"), in.text("after"));
    if (!moved) return std::unexpected(std::move(moved.error()));
    return plain(true);
  }
  // The result of the call becomes the operation's value, and the change is reported as structural
  // whatever that result is.
  if (op == "indent") return PageEditResult{JsonValue(editor_indent(editor, id)), true};
  if (op == "outdent") return PageEditResult{JsonValue(editor_outdent(editor, id)), true};
  if (op == "split") {
    auto caret = editor_split_block(editor, id, in.integer("at"));
    if (!caret) return std::unexpected(std::move(caret.error()));
    return PageEditResult{JsonValue(std::move(*caret)), true};
  }
  // merge
  std::optional<MergeResult> merged = editor_merge_block(editor, id);
  // No merge result is not a refusal: the operation succeeds with a null value and the batch goes
  // on.
  if (!merged) return plain(true);
  JsonObject out;
  json_map_insert(out, "r", text_target_to_json(merged->target));
  json_map_insert(out, "at", JsonValue(static_cast<unsigned long long>(merged->at)));
  return PageEditResult{JsonValue(std::move(out)), true};
}

OpResult apply_table_op(PageEditor& editor, std::string_view op, const OpReader& in) {
  auto table = in.required("table", "missing table");
  if (!table) return std::unexpected(std::move(table.error()));
  if (op == "addCol") {
    // Returns before the "col" check below, since a column being added has no id to name yet.
    std::optional<std::string_view> after = in.text("after");
    std::optional<int64_t> w = in.width("w");
    return PageEditResult{JsonValue(editor_add_column(editor, *table, after, w)), true};
  }
  auto col = in.required("col", "missing col");
  if (!col) return std::unexpected(std::move(col.error()));
  if (op == "rmCol") {
    editor_remove_column(editor, *table, *col);
    return plain(true);
  }
  write_column_width(editor, *table, *col, in.width("w"));  // colWidth
  return plain(false);
}

bool is_one_of(std::string_view op, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (op == n) return true;
  }
  return false;
}

}  // namespace

std::expected<PageEditResult, std::string> apply_page_op(PageEditor& editor,
                                                         const JsonValue& op_value) {
  // An operation that is not an object is read as this empty one and refused with "missing op".
  // The reader keeps a reference, so the fallback must be a named object and not a temporary.
  static const JsonObject kEmpty;
  const JsonObject* maybe = op_value.as_object();
  OpReader in(maybe ? *maybe : kEmpty);
  std::optional<std::string_view> op = in.text("op");
  if (!op) return std::unexpected(std::string("missing op"));

  if (is_one_of(*op, {"ins", "insRich", "embed", "del", "mark", "toggleMark"})) {
    return apply_text_op(editor, *op, in);
  }
  if (*op == "new") return apply_new(editor, in);
  if (is_one_of(*op, {"type", "attr", "color", "move", "indent", "outdent", "split", "merge"})) {
    return apply_block_op(editor, *op, in);
  }
  if (is_one_of(*op, {"addCol", "rmCol", "colWidth"})) return apply_table_op(editor, *op, in);
  if (*op == "delete") {
    std::vector<std::string> ids = string_elements(in.raw("ids"));
    editor_delete_blocks(editor, ids);
    return plain(true);
  }
  if (*op == "meta") {
    auto field = in.required("f", "missing field");
    if (!field) return std::unexpected(std::move(field.error()));
    // The field name becomes the last part of the path ["m", field]; a missing or null "v" passes
    // no value to the editor.
    editor_set(editor, crdt_path2("m", *field), in.value("v"));
    return plain(true);
  }
  if (*op == "undo" || *op == "redo") {
    editor_undo_redo(editor, *op == "undo");
    return plain(true);
  }
  return std::unexpected("unknown op " + std::string(*op));
}

namespace {

// Classifies an operation before any has run, for editor_apply_batch. Malformed ones count as
// Edit, and apply_page_op refuses them when their turn comes. The "undo" and "redo" names must
// stay the same as those in apply_page_op, or the batch would be told the wrong kind.
BatchOp batch_op_of(const JsonValue& op) {
  const JsonValue* name = op.get("op");
  if (!name || !name->is_string()) return BatchOp::Edit;
  if (*name->as_string() == "undo") return BatchOp::Undo;
  if (*name->as_string() == "redo") return BatchOp::Redo;
  return BatchOp::Edit;
}

// Collects what a batch names: block ids without duplicates, in the order first seen, and whether
// the title was a target. Operations on b1, b2 and b1 again give [b1, b2]; the set answers the
// lookup, the vector keeps the order.
struct Touched {
  std::vector<std::string> ids;
  TextSet seen;
  bool title = false;

  void add(std::string_view id) {
    if (seen.contains(id)) return;
    seen.emplace(id);
    ids.emplace_back(id);
  }

  // Reads the request, not the results, so blocks created by "new" or "split" and those listed in
  // "delete" are not added from there. Those operations are structural, and full_page tells the
  // caller about them instead.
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
          // A property target adds neither an id nor the title flag.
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
    // The presence of the key is enough, whatever its value or the operation's name.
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
  // The kinds are worked out for the whole list up front because editor_apply_batch takes them all
  // before the first operation runs.
  for (const JsonValue& op : ops) kinds.push_back(batch_op_of(op));
  std::vector<PageEditResult> results;
  results.reserve(ops.size());
  auto applied =
      editor_apply_batch(editor, kinds, [&](size_t i) -> std::expected<void, std::string> {
        auto result = apply_page_op(editor, ops[i]);
        if (!result) return std::unexpected(std::move(result.error()));
        // Results are appended in list order, so result i belongs to operation i; page_edit_apply
        // relies on this. After a refusal the results gathered so far are discarded with the
        // batch.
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
  // The lookup is not tested, so it depends on a successful repo_page_view leaving the page in
  // open_pages.
  if (repo.open_pages.find(page_id)->second.read_only) {
    return std::unexpected(std::string(kReadOnlyRefusal));
  }
  // The flag was fixed when the page opened; the account's role may have changed since.
  if (auto writable = require_page_writable(repo, page_id); !writable) {
    return std::unexpected(std::move(writable.error()));
  }

  // This reference points into open_pages, so the page must stay open until the batch has
  // finished.
  PageEditor& editor = repo.open_pages.find(page_id)->second.editor;
  auto applied = page_edit_run_batch(editor, ops);
  if (!applied) return std::unexpected(std::move(applied.error()));

  Touched touched;
  PageEditApplied out;
  out.results.reserve(applied->size());
  for (size_t i = 0; i < applied->size(); ++i) {
    PageEditResult& r = (*applied)[i];
    // One structural operation marks the whole answer: a text insertion followed by a split gives
    // full_page = true.
    out.full_page = out.full_page || r.structural;
    out.results.push_back(std::move(r.value));
    touched.collect(ops[i]);
  }

  // Comes before the immediate write, so that the page is already due if that write fails.
  repo_touch_pending(repo, page_id);
  if (writes_at_once(ops, touched)) {
    // The batch is applied and stays due; a failed write is retried by the write-behind.
    (void)repo_flush_doc(repo, page_id, std::nullopt);
  }
  out.touched = std::move(touched.ids);
  out.title = touched.title;
  return out;
}

}  // namespace vell
