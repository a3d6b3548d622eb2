/*
 * Turns structural page edits, such as creating, moving, splitting and merging blocks or changing
 * table columns, into register writes and text operations on the paths under each block. A block's
 * place is a single "pos" register holding its parent and an order key. plan_placement reads the
 * refreshed view, asks for keys around an insertion point and names the siblings that need a new
 * key; the callers then write both. The structural operations copy what they need out of the view
 * before they write, and refresh it when they must read again. The placement and insertion helpers
 * open no edit group themselves, so their callers run editor_begin first.
 */
#include "crdt/editor_blocks.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "crdt/ids.hpp"
#include "crdt/panic.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"

namespace vell {

namespace {

using OptId = std::optional<std::string_view>;

ContainerPath block_path(std::string_view id, std::string_view field) {
  return crdt_path3("b", id, field);
}

// Goes straight to editor_apply, not through editor_set, which would open an "edit" group on each
// write. Grouping stays with the public operation that calls this.
void set_register(PageEditor& editor, ContainerPath path, JsonValue value) {
  editor_apply(editor, DocOp{OpSet{std::move(path), std::move(value)}});
}

// Parent and key travel in one value, so a move is one write and no reader sees the new parent
// with the old key.
void write_pos(PageEditor& editor, std::string_view id, OptId parent, std::string_view key) {
  set_register(editor, block_path(id, "pos"), JsonValue(block_pos_json(parent, key)));
}

// Stored keys may be empty or malformed. Such a key cannot serve as a bound, so callers treat its
// owner as having no place in the order.
bool usable_key(std::string_view key) {
  return !key.empty() && validate_order_key(key).has_value();
}

OptId opt_view(const std::optional<std::string>& s) { return s ? OptId(*s) : std::nullopt; }

// Keys of one sibling list: the first failure falls back to unbounded keys, which cannot fail.
std::vector<OrderKey> keys_or_fallback(std::optional<std::string_view> left,
                                       std::optional<std::string_view> right, size_t count) {
  // The fallback keys are ordered among themselves but ignore both bounds. Only a failure without
  // any bounds panics.
  auto keys = keys_between_n(left, right, count);
  if (keys) return std::move(*keys);
  keys = keys_between_n(std::nullopt, std::nullopt, count);
  if (!keys) VELL_PANIC(keys.error());
  return std::move(*keys);
}

// For a list that has no members yet, such as the children of a block just created, where no
// neighbour can bound the keys.
std::vector<OrderKey> fresh_keys(size_t count) {
  auto keys = keys_between_n(std::nullopt, std::nullopt, count);
  if (!keys) VELL_PANIC(keys.error());
  return std::move(*keys);
}

struct Placement {
  std::vector<OrderKey> keys;  // n for the placed blocks, then one per displaced sibling
  std::vector<std::string> displaced;
};

// Steps shared by placement and repositioning: the bounds around the insertion point and the
// siblings in between that have no usable key greater than the left bound. Reads the sibling
// list in place: only the blocks from the insertion point on are looked up (a split in a long
// page copied the id and key of every sibling to read two of them).
Placement plan_placement(PageEditor& editor, OptId parent, OptId after, size_t n,
                         std::span<const std::string> exclude) {
  const PageView& view = doc_refresh_view(editor.doc);
  // No parent means the top level. A parent that the view does not hold leaves ids null, so the
  // plan has unbounded keys and displaces nothing.
  const std::vector<std::string>* ids = &view.roots;
  if (parent) {
    const ViewBlock* p = view_block(view, *parent);
    ids = p ? &p->children : nullptr;
  }
  // Blocks about to be moved are left out. Otherwise their old keys could bound their new place,
  // or they could be listed as displaced and get a second position.
  std::unordered_set<std::string_view> excluded;
  if (!exclude.empty()) excluded.insert(exclude.begin(), exclude.end());
  // A sibling as the list of siblings holds it: a block of the view, not excluded.
  auto sibling = [&](const std::string& id) -> const ViewBlock* {
    if (!excluded.empty() && excluded.contains(id)) return nullptr;
    return view_block(view, id);
  };

  Placement plan;
  std::optional<std::string_view> left;
  std::optional<std::string_view> right;
  if (ids && !ids->empty()) {
    // The sibling to place after: `after`, or the last one when it names none; `from` is where
    // the siblings after it begin.
    const ViewBlock* at = nullptr;
    size_t from = ids->size();
    if (after) {
      for (size_t i = 0; i < ids->size(); ++i) {
        if ((*ids)[i] == *after) {
          if ((at = sibling((*ids)[i]))) from = i + 1;
          break;
        }
      }
    }
    // `after` is not in this list, or is itself excluded: walk back to the last sibling that
    // counts, so the blocks go to the end rather than fail.
    if (after && !at) {
      for (size_t i = ids->size(); i-- > 0;) {
        if ((at = sibling((*ids)[i]))) {
          from = i + 1;
          break;
        }
      }
    }
    // With no `after` the blocks go first: `left` stays empty and the scan below covers the whole
    // list.
    if (!after) from = 0;
    if (at && usable_key(at->key)) left = at->key;
    for (size_t i = from; i < ids->size(); ++i) {
      const ViewBlock* b = sibling((*ids)[i]);
      if (!b) continue;
      const std::string& key = b->key;
      // The right bound must sort strictly after the left one, or there is no room between them.
      // Example with n = 1: the left key is a1 and the next siblings hold a1, a1, a3. The two a1
      // siblings are displaced, a3 becomes the right bound, and three keys are requested between
      // a1 and a3.
      if (usable_key(key) && (!left || *left < key)) {
        right = key;
        break;
      }
      // Kept as a copy of the id, since the plan is used while positions are being written and
      // must not point into the view.
      plan.displaced.push_back((*ids)[i]);
    }
  }
  // One call produces the keys for the placed and the displaced blocks together, so the placed
  // ones come first and the displaced ones keep their order behind them.
  plan.keys = keys_or_fallback(left, right, n + plan.displaced.size());
  return plan;
}

// n must be the count given to plan_placement: the first n keys belong to the placed blocks, and
// displaced sibling j takes key n + j.
void write_displaced(PageEditor& editor, OptId parent, const Placement& plan, size_t n) {
  for (size_t j = 0; j < plan.displaced.size(); ++j) {
    write_pos(editor, plan.displaced[j], parent, plan.keys[n + j]);
  }
}

// The id is the actor and counter that the next operation will get. The caller must make the
// block's "type" write the very next operation; any other one in between would take that counter.
std::string next_block_id(const PageEditor& editor) {
  return element_id_to_text(ElementId{editor.actor, editor_next_counter(editor)});
}

void write_color_and_attrs(PageEditor& editor, std::string_view id, const BlockSpec& spec) {
  if (spec.color != "default") set_register(editor, block_path(id, "color"), spec.color.str());
  for (const auto& [key, value] : spec.attrs) {
    set_register(editor, crdt_path4("b", id, "a", key), value);
  }
}

// Empty text writes nothing, so a block or cell without content gets no text operation.
void insert_rich_at_start(PageEditor& editor, const ContainerPath& path, const RichText& text) {
  if (rich_text_len_utf16(text) == 0) return;
  editor_insert_text_core(editor, path, 0, text, true, std::nullopt);
}

// Children of a table are written as rows whatever type their spec names, and a row's own kids are
// not visited. Rows are not entered in created_blocks, so the exemption of editor_in_created_block
// does not cover their writes.
void insert_table_body(PageEditor& editor, const std::string& id, const BlockSpec& table) {
  size_t ncols = table.cols.size();
  // The widest row decides when it exceeds the declared columns. With two entries in cols and a
  // row of three cells, three columns are created and the third has no width.
  for (const BlockSpec& row : table.kids) ncols = std::max(ncols, row.cells.size());
  std::vector<OrderKey> colkeys = fresh_keys(ncols);
  std::vector<std::string> colids;
  colids.reserve(ncols);
  for (size_t c = 0; c < ncols; ++c) colids.push_back(editor.new_id());
  for (size_t c = 0; c < ncols; ++c) {
    std::optional<int64_t> width = c < table.cols.size() ? table.cols[c] : std::nullopt;
    set_register(editor, crdt_path4("b", id, "col", colids[c]),
                 JsonValue(column_json(colkeys[c], width)));
  }
  std::vector<OrderKey> rowkeys = fresh_keys(table.kids.size());
  for (size_t r = 0; r < table.kids.size(); ++r) {
    const BlockSpec& row = table.kids[r];
    std::string rid = next_block_id(editor);
    set_register(editor, block_path(rid, "type"), "row");
    write_pos(editor, rid, id, rowkeys[r]);
    write_color_and_attrs(editor, rid, row);
    // Cell c is stored under the id of column c, not under its index, so later column changes do
    // not shift cell texts.
    for (size_t c = 0; c < row.cells.size(); ++c) {
      insert_rich_at_start(editor, crdt_path4("b", rid, "cell", colids[c]), row.cells[c]);
    }
  }
}

std::optional<std::string> view_parent_id(const PageView& view, std::string_view id) {
  auto it = view.parents.find(id);
  if (it == view.parents.end()) return std::nullopt;
  return it->second;
}

// Counts characters, not UTF-16 units; a text that was never written counts 0.
uint64_t visible_chars(const DocState& doc, const ContainerPath& path) {
  auto it = doc.sequences.find(path);
  return it == doc.sequences.end() ? 0 : it->second.visible_len;
}

bool is_true(const JsonValue* v) { return v && v->bool_or(false); }

}  // namespace

// ---- Creation and placement -----------------------------------------------------------------

std::vector<SiblingKey> editor_sibling_keys(PageEditor& editor, OptId parent) {
  const PageView& view = doc_refresh_view(editor.doc);
  const std::vector<std::string>* ids = &view.roots;
  if (parent) {
    const ViewBlock* p = view_block(view, *parent);
    if (!p) return {};
    ids = &p->children;
  }
  std::vector<SiblingKey> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    if (const ViewBlock* b = view_block(view, id)) out.push_back(SiblingKey{id, b->key});
  }
  return out;
}

// Writes the new positions of displaced siblings right away, but only returns the keys for the
// placed blocks. The caller must write those, or the blocks stay unplaced.
std::vector<OrderKey> editor_place_blocks(PageEditor& editor, OptId parent, OptId after, size_t n,
                                          std::span<const std::string> exclude) {
  Placement plan = plan_placement(editor, parent, after, n, exclude);
  write_displaced(editor, parent, plan, n);
  plan.keys.resize(n);
  return std::move(plan.keys);
}

// The block excludes itself, so moving it within its own list does not measure the new place
// against its old key.
void editor_set_pos(PageEditor& editor, std::string_view id, OptId parent, OptId after) {
  const std::string self(id);
  std::vector<OrderKey> keys = editor_place_blocks(editor, parent, after, 1, {&self, 1});
  write_pos(editor, id, parent, keys[0]);
}

// The blocks take their new order from `ids`, not from where they stood before. All of them are
// excluded while the bounds are sought, including `after` if it is among them.
void editor_reposition(PageEditor& editor, std::span<const std::string> ids, OptId parent,
                       OptId after) {
  if (ids.empty()) return;
  Placement plan = plan_placement(editor, parent, after, ids.size(), ids);
  for (size_t i = 0; i < ids.size(); ++i) write_pos(editor, ids[i], parent, plan.keys[i]);
  write_displaced(editor, parent, plan, ids.size());
}

std::vector<std::string> editor_new_blocks(PageEditor& editor, OptId parent, OptId after,
                                           std::span<const BlockSpec> specs) {
  std::vector<std::string> ids;
  if (specs.empty()) return ids;
  editor_begin(editor, "edit", std::nullopt);
  // All the keys are taken in one plan, so the new blocks keep the order of specs and the siblings
  // after them are displaced at most once.
  std::vector<OrderKey> keys = editor_place_blocks(editor, parent, after, specs.size(), {});
  ids.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    ids.push_back(editor_insert_specs(editor, specs[i], parent, keys[i]));
  }
  return ids;
}

namespace {

// One block's own registers and text, not its children; the id is that of its first write.
std::string insert_block(PageEditor& editor, const BlockSpec& spec, OptId parent,
                         std::string_view key) {
  std::string id = next_block_id(editor);
  if (editor.record_inverses) {
    // Undoing the creation deletes the block whole, so its own writes in this step record
    // nothing one by one.
    editor_record_inverse(
        editor, InverseOp{RestoreRegister{std::nullopt, false, Stamp{}, block_path(id, "del"),
                                          JsonValue(true)}});
    // Must follow editor_record_inverse, which has to leave a step open for open_step to be read
    // here. It must also precede the writes below, which are exempt only once the id is listed.
    editor.undo_stack[*editor.open_step].created_blocks.insert(id);
  }
  set_register(editor, block_path(id, "type"), spec.type.str());
  write_pos(editor, id, parent, key);
  write_color_and_attrs(editor, id, spec);
  if (spec.text) insert_rich_at_start(editor, block_path(id, "t"), *spec.text);
  return id;
}

}  // namespace

std::string editor_insert_specs(PageEditor& editor, const BlockSpec& spec, OptId parent,
                                std::string_view key) {
  // Depth first, each block before its children and its children in order, with an explicit
  // stack: a spec read from a page may nest deeper than the call stack could follow.
  struct Frame {
    const BlockSpec* spec;
    std::string id;
    std::vector<OrderKey> keys;  // one per child
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // After a block's own writes: a table's columns and rows at once, other children later.
  auto descend = [&](const BlockSpec& s, std::string id) {
    if (s.type == "table") {
      insert_table_body(editor, id, s);
    } else if (!s.kids.empty()) {
      stack.push_back(Frame{&s, std::move(id), fresh_keys(s.kids.size())});
    }
  };
  std::string root = insert_block(editor, spec, parent, key);
  descend(spec, root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.spec->kids.size()) {
      stack.pop_back();
      continue;
    }
    const BlockSpec& kid = f.spec->kids[f.next];
    std::string id = insert_block(editor, kid, f.id, f.keys[f.next]);
    // Advance before descend: it may push a frame and reallocate the stack, which leaves f
    // dangling. kid stays valid because it refers to the spec tree, not to the stack.
    ++f.next;
    descend(kid, std::move(id));
  }
  return root;
}

// ---- Block properties -----------------------------------------------------------------------

void editor_set_type(PageEditor& editor, std::string_view id, std::string_view type) {
  editor_begin(editor, "edit", std::nullopt);
  set_register(editor, block_path(id, "type"), type);
  // The new type may not accept the children the block has, so those the view no longer shows
  // under it are moved out in the same step.
  editor_fix_children(editor, id);
}

void editor_set_attr(PageEditor& editor, std::string_view id, std::string_view key,
                     std::optional<JsonValue> value) {
  editor_begin(editor, "edit", std::nullopt);
  set_register(editor, crdt_path4("b", id, "a", key),
               value ? std::move(*value) : JsonValue(nullptr));
  // This attribute decides whether a heading can hold children, so changing it may put some of
  // them out of place, as a type change does.
  if (key == "toggle") editor_fix_children(editor, id);
}

void editor_set_color(PageEditor& editor, std::string_view id, std::string_view color) {
  editor_begin(editor, "edit", std::nullopt);
  set_register(editor, block_path(id, "color"), color);
}

void editor_delete_blocks(PageEditor& editor, std::span<const std::string> ids) {
  if (ids.empty()) return;
  editor_begin(editor, "edit", std::nullopt);
  // Only the listed blocks are marked; nothing is written to their descendants.
  for (const std::string& id : ids) set_register(editor, block_path(id, "del"), true);
}

// Moves the blocks that name `id` as parent but are shown elsewhere to the place right after it,
// under its own parent. This makes the stored positions agree with the tree. It scans every
// register of the document, and collects before writing because a write would change the map being
// iterated.
void editor_fix_children(PageEditor& editor, std::string_view id) {
  struct Candidate {
    std::string id;
    std::string key;
  };
  std::vector<Candidate> moved;
  std::optional<std::string> grandparent;
  {
    const PageView& view = doc_refresh_view(editor.doc);
    if (!view_block(view, id)) return;
    grandparent = view_parent_id(view, id);
    // Every stored position naming id, not only the children the view shows: those the view
    // no longer puts under id are the ones to move.
    for (const auto& [path, reg] : editor.doc.registers) {
      if (path.size() != 3 || path[0] != "b" || path[2] != "pos") continue;
      std::optional<BlockPos> pos = block_pos_from_json(&reg.value);
      if (!pos || !pos->parent || *pos->parent != id) continue;
      const std::string& x = path[1];
      if (is_true(reg_get(editor.doc, block_path(x, "del")))) continue;
      if (!view_block(view, x)) continue;
      if (std::optional<std::string> p = view_parent_id(view, x); p && *p == id) continue;
      moved.push_back(Candidate{x, std::move(pos->key)});
    }
  }
  if (moved.empty()) return;
  // Order by the stored key, with the id breaking ties, so blocks with equal keys are moved in a
  // fixed order.
  std::sort(moved.begin(), moved.end(), [](const Candidate& a, const Candidate& b) {
    if (auto c = compare_keys(a.key, b.key); c != 0) return c < 0;
    return compare_keys(a.id, b.id) < 0;
  });
  std::vector<std::string> ids;
  ids.reserve(moved.size());
  for (Candidate& c : moved) ids.push_back(std::move(c.id));
  editor_reposition(editor, ids, opt_view(grandparent), id);
}

// ---- Table columns --------------------------------------------------------------------------

std::string editor_add_column(PageEditor& editor, std::string_view table, OptId after,
                              std::optional<int64_t> width) {
  editor_begin(editor, "edit", std::nullopt);
  std::string left;
  std::string right;
  {
    const PageView& view = doc_refresh_view(editor.doc);
    const ViewBlock* block = view_block(view, table);
    static const std::vector<ViewTableColumn> kNone;
    const std::vector<ViewTableColumn>& cols = block ? block->columns : kNone;
    // -1 stands for "before the first column", used both when `after` is absent and when it names
    // no column of this table. The next column is then index 0.
    ptrdiff_t index = -1;
    if (after) {
      for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].id == *after) {
          index = static_cast<ptrdiff_t>(i);
          break;
        }
      }
    }
    if (index >= 0 && usable_key(cols[index].key)) left = cols[index].key;
    size_t next = static_cast<size_t>(index + 1);
    if (next < cols.size() && usable_key(cols[next].key) &&
        (left.empty() || left < cols[next].key)) {
      right = cols[next].key;
    }
  }
  // An empty string means an open end on that side. If no key fits between the two, the right
  // bound is dropped; unlike block placement, the neighbouring columns are never rewritten.
  auto opt = [](const std::string& s) { return s.empty() ? OptId() : OptId(s); };
  auto key = key_between(opt(left), opt(right));
  if (!key) key = key_between(opt(left), std::nullopt);
  if (!key) VELL_PANIC(key.error());
  std::string col = editor.new_id();
  set_register(editor, crdt_path4("b", table, "col", col), JsonValue(column_json(*key, width)));
  return col;
}

void editor_remove_column(PageEditor& editor, std::string_view table, std::string_view col) {
  editor_begin(editor, "edit", std::nullopt);
  // Null replaces the column's register. The texts of its cells are not touched.
  set_register(editor, crdt_path4("b", table, "col", col), nullptr);
}

// ---- Structural operations ------------------------------------------------------------------

std::expected<void, std::string> editor_move_block(PageEditor& editor, std::string_view b,
                                                   OptId parent, OptId after) {
  if (parent) {
    const PageView& view = doc_refresh_view(editor.doc);
    std::string_view p = *parent;
    // Climbs from the new parent towards the top level. Meeting b means that the target is b
    // itself or lies inside it, and the move would cut that subtree off the page. The check runs
    // before any write, so a refusal changes nothing.
    while (true) {
      if (p == b) return std::unexpected(std::string(kMoveIntoItself));
      auto it = view.parents.find(p);
      if (it == view.parents.end()) break;
      p = it->second;
    }
  }
  editor_begin(editor, "edit", std::nullopt);
  editor_set_pos(editor, b, parent, after);
  return {};
}

// Makes b the last child of the sibling just above it. For siblings A, B where A holds C, the
// result is A holding C, B. It returns false, with no group opened, when b is first in its list or
// the sibling cannot take its type.
bool editor_indent(PageEditor& editor, std::string_view b) {
  std::string prev;
  std::optional<std::string> last_child;
  {
    const PageView& view = doc_refresh_view(editor.doc);
    static const std::vector<std::string> kNone;
    const std::vector<std::string>* siblings = &view.roots;
    if (auto it = view.parents.find(b); it != view.parents.end()) {
      const ViewBlock* parent = view_block(view, it->second);
      siblings = parent ? &parent->children : &kNone;
    }
    auto at = std::find(siblings->begin(), siblings->end(), b);
    if (at == siblings->end() || at == siblings->begin()) return false;
    const ViewBlock* p = view_block(view, *(at - 1));
    const ViewBlock* self = view_block(view, b);
    if (!p || !self) return false;
    if (!block_accepts_children(p->type, p->attrs, self->type)) return false;
    prev = p->id;
    if (!p->children.empty()) last_child = p->children.back();
  }
  editor_begin(editor, "edit", std::nullopt);
  editor_set_pos(editor, b, prev, opt_view(last_child));
  return true;
}

// Moves b to just after its parent and takes the siblings below b along as its children, after
// those it has. If P holds X, B, Y, then P keeps X, B follows P, and Y goes under B. A sibling
// that does not fit under b stays with P and so ends up above b.
bool editor_outdent(PageEditor& editor, std::string_view b) {
  std::string parent;
  std::optional<std::string> grandparent;
  std::optional<std::string> last_child;
  std::vector<std::string> following;
  {
    const PageView& view = doc_refresh_view(editor.doc);
    const ViewBlock* p = view_parent_block(view, b);
    if (!p) return false;
    const ViewBlock* self = view_block(view, b);
    if (!self) VELL_PANIC("bloque con padre fuera de la vista");
    const ViewBlock* g = view_parent_block(view, p->id);
    // At the top level there is no grandparent to refuse the block, so the check is skipped.
    if (g && !block_accepts_children(g->type, g->attrs, self->type)) return false;
    auto at = std::find(p->children.begin(), p->children.end(), b);
    if (at != p->children.end()) {
      for (++at; at != p->children.end(); ++at) {
        if (view_block_fits_under(view, self->type, self->attrs, *at)) following.push_back(*at);
      }
    }
    parent = p->id;
    if (g) grandparent = g->id;
    if (!self->children.empty()) last_child = self->children.back();
  }
  editor_begin(editor, "edit", std::nullopt);
  if (!following.empty()) editor_reposition(editor, following, b, opt_view(last_child));
  editor_set_pos(editor, b, opt_view(grandparent), parent);
  return true;
}

std::expected<std::string, std::string> editor_split_block(PageEditor& editor, std::string_view b,
                                                           uint64_t at) {
  editor_begin(editor, "edit", std::nullopt);
  ViewBlock block;
  std::optional<std::string> parent;
  {
    PageView& view = doc_refresh_view(editor.doc);
    const ViewBlock* found = view_block(view, b);
    if (!found) return std::unexpected("no existe " + std::string(b));
    // A full copy: its type, attributes and children are still needed after the writes below.
    block = *found;
    parent = view_parent_id(view, b);
  }
  const ContainerPath path = block_path(b, "t");
  const uint64_t pos = seq_utf16_to_char(editor.doc, path, at);
  const uint64_t len = visible_chars(editor.doc, path);
  const std::string& type = block.type;
  std::string newtype = (type == "ul" || type == "ol" || type == "todo") ? type : "p";

  // A split at the start of a text puts an empty block above and leaves b with its id, text and
  // children. Returning b keeps the caller on the block that holds the text. An empty block does
  // not come this way: it gets its new block below.
  if (pos == 0 && len != 0) {
    std::optional<std::string> before;
    std::vector<SiblingKey> siblings = editor_sibling_keys(editor, opt_view(parent));
    for (size_t i = 0; i < siblings.size(); ++i) {
      if (siblings[i].id == b) {
        if (i > 0) before = siblings[i - 1].id;
        break;
      }
    }
    std::vector<OrderKey> keys =
        editor_place_blocks(editor, opt_view(parent), opt_view(before), 1, {});
    editor_insert_specs(editor, block_spec_new(std::move(newtype)), opt_view(parent), keys[0]);
    return std::string(b);
  }

  RichText tail;
  if (pos < len) {
    // Read before the deletion, which would remove it. Slicing counts UTF-16 units while deletion
    // counts characters, so pos is converted back. For "a", a two-unit character and "b", split at
    // 3: pos is 2, the slice is [3, 4) and the deletion is [2, 3), both just "b".
    RichText rendered = seq_rich_text(editor.doc, path);
    tail = rich_text_slice(rendered, seq_char_to_utf16(editor.doc, path, pos),
                           rich_text_len_utf16(rendered));
  }
  // Toggles, callouts and toggle headings keep their children, and the tail becomes the first of
  // them. Without children, the tail becomes a sibling as for other types.
  bool folds = false;
  if (!block.children.empty()) {
    if (type == "toggle" || type == "callout") {
      folds = true;
    } else if (type == "h1" || type == "h2" || type == "h3") {
      auto it = block.attrs.find("toggle");
      folds = it != block.attrs.end() && it->second.is_bool() && it->second.bool_or(false);
    }
  }
  if (pos < len) editor_delete_text_core(editor, path, pos, len);

  if (folds) {
    std::vector<OrderKey> keys = editor_place_blocks(editor, b, std::nullopt, 1, {});
    return editor_insert_specs(editor, block_spec_with_text(std::move(newtype), std::move(tail)), b,
                               keys[0]);
  }
  std::vector<OrderKey> keys = editor_place_blocks(editor, opt_view(parent), b, 1, {});
  std::string created = editor_insert_specs(
      editor, block_spec_with_text(std::move(newtype), std::move(tail)), opt_view(parent), keys[0]);
  // Gathered first and written afterwards, since the positions written would change the view being
  // read. The new block has no children yet, so the old keys clash with nothing.
  std::vector<std::pair<std::string, std::string>> children;
  {
    const PageView& view = doc_refresh_view(editor.doc);
    for (const std::string& child : block.children) {
      if (const ViewBlock* c = view_block(view, child)) {
        children.emplace_back(child, c->key.empty() ? std::string("a0") : c->key);
      }
    }
  }
  // Keeping each child's key keeps their order under the new block.
  for (const auto& [child, key] : children) write_pos(editor, child, created, key);
  return created;
}

// Appends b's text to the block shown just above it, then removes b. That block is the deepest
// last descendant of the previous sibling, or the parent when b is its first child. All refusals
// come before editor_begin and leave the document as it was.
std::optional<MergeResult> editor_merge_block(PageEditor& editor, std::string_view b) {
  std::string target;
  std::optional<std::string> parent;
  std::optional<RichText> text;
  std::vector<std::string> children;
  uint64_t caret = 0;
  {
    const PageView& view = doc_refresh_view(editor.doc);
    const ViewBlock* self = view_block(view, b);
    if (!self) return std::nullopt;
    const ViewBlock* p = view_parent_block(view, b);
    const std::vector<std::string>& siblings = p ? p->children : view.roots;
    auto at = std::find(siblings.begin(), siblings.end(), b);
    if (at == siblings.end()) return std::nullopt;
    const ViewBlock* t = nullptr;
    if (at != siblings.begin()) {
      t = view_block(view, *(at - 1));
      while (t && !t->children.empty()) t = view_block(view, t->children.back());
      if (!t) return std::nullopt;
    } else if (p) {
      t = p;
    } else {
      return std::nullopt;
    }
    if (!t->text || !block_has_text(t->type)) return std::nullopt;
    target = t->id;
    // Measured before the insertion, so it marks the joint: merging "cd" into "ab" gives "abcd"
    // with the caret at 2.
    caret = rich_text_len_utf16(*t->text);
    parent = view_parent_id(view, b);
    text = self->text;
    children = self->children;
  }
  editor_begin(editor, "edit", std::nullopt);
  if (text && rich_text_len_utf16(*text) != 0) {
    const ContainerPath path = block_path(target, "t");
    editor_insert_text_core(editor, path, visible_chars(editor.doc, path), *text, true,
                            std::nullopt);
  }
  // b's children take its place in its own list, not under the target. This must come before the
  // deletion, because b is the anchor: if it were missing from the list, plan_placement would fall
  // back to the last sibling and send them to the end.
  if (!children.empty()) editor_reposition(editor, children, opt_view(parent), b);
  set_register(editor, block_path(b, "del"), true);
  return MergeResult{TextTarget::block(std::move(target)), caret};
}

}  // namespace vell
