/*
 * Turns a document state's registers and sequences into the page view, and converts the small
 * records kept in registers to and from JSON. One pass over the registers gathers raw facts for
 * each block id; parents are then resolved, cycles broken, siblings sorted, and the visible blocks
 * written breadth-first before texts and cells are filled in. doc_refresh_view is the way to the
 * view cached in the state: it builds it, refills it in place, or patches just the stale texts,
 * depending on the state's stale flags. The readers are lenient, so a value of the wrong shape
 * reads as absent rather than failing the document.
 */
#include "crdt/views.hpp"

#include <atomic>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "crdt/ids.hpp"
#include "crdt/key_prefix.hpp"
#include "crdt/path.hpp"

namespace vell {

namespace {

// ---- Lenient field readers ------------------------------------------------------------------

const std::string* text_of(const JsonValue* v) { return v ? v->as_string() : nullptr; }

// Copies the string out, so the result outlives the register it came from; a missing value and one
// that is not a string both give nullopt.
std::optional<std::string> opt_text(const JsonValue* v) {
  const std::string* s = text_of(v);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool flag_of(const JsonValue* v) { return v && v->bool_or(false); }

std::optional<int64_t> int_of(const JsonValue* v) { return v ? v->as_i64() : std::nullopt; }

// Passes a null object through as a null field, so the record readers below can chain lookups and
// test just the final result.
const JsonValue* field(const JsonValue* object, std::string_view key) {
  return object ? object->get(key) : nullptr;
}

// A null register reads as absent.
const JsonValue* non_null(const JsonValue& v) { return v.is_null() ? nullptr : &v; }

const JsonValue* meta_ref(const DocState& doc, std::string_view key) {
  return reg_get(doc, crdt_path2("m", key));
}

bool is_row_or_column(std::string_view type) { return type == "row" || type == "column"; }

// Decides nesting for both the register pass and the public checks. Ordinary containers take
// anything but a row or a column, so a column may hold a "columns" block but not another column. A
// heading takes children only while it is a toggle, and a table and a columns block take just
// their own part. Any other parent type, a row included, takes nothing.
bool accepts_child(std::string_view parent_type, bool parent_toggle, std::string_view child) {
  static constexpr std::string_view kContainers[] = {"p",     "ul",     "ol",      "todo",
                                                     "quote", "toggle", "callout", "column"};
  for (std::string_view t : kContainers) {
    if (parent_type == t) return !is_row_or_column(child);
  }
  if (parent_type == "h1" || parent_type == "h2" || parent_type == "h3") {
    return parent_toggle && !is_row_or_column(child);
  }
  if (parent_type == "table") return child == "row";
  if (parent_type == "columns") return child == "column";
  return false;
}

// A template because block attributes and mark attributes are different map types; an absent or
// non-boolean "toggle" counts as off.
template <class Attrs>
bool toggle_attr(const Attrs& attrs) {
  auto it = attrs.find("toggle");
  return it != attrs.end() && it->second.bool_or(false);
}

bool keys_less(std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; }

// ---- Block build ----------------------------------------------------------------------------

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The id and key point into the state's registers; take_columns makes the copies that the view
// keeps.
struct RawColumn {
  std::string_view id;
  const std::string* key;
  std::optional<int64_t> width;
};

// Everything the register pass found for one block id, typed or not. Points into the state's
// registers, which the build does not change.
struct RawBlock {
  // Views the path segment of a register, so it stays valid only while the state's registers are
  // left alone.
  std::string_view id;
  // Kept so that growing the probe array need not hash ids again, and so that a probe can reject
  // most other ids without comparing bytes.
  size_t hash = 0;
  const std::string* type = nullptr;
  const LwwRegister* pos = nullptr;
  const std::string* color = nullptr;
  std::vector<std::pair<std::string_view, const JsonValue*>> attrs;
  std::vector<RawColumn> columns;
  const std::string* key = nullptr;         // of a readable position
  uint64_t key_prefix = 0;                  // key_order_prefix(*key), 0 without a key
  const JsonValue* parent_value = nullptr;  // its "p", unless absent or null
  uint32_t parent = kNone;                  // effective parent
  // A deleted block still takes part in parent and cycle resolution; it is the breadth-first walk
  // that leaves it and its subtree out.
  bool deleted = false;
  bool toggle = false;  // attribute "toggle" is JSON true
  // Set when break_cycles cut this block from its parent; such blocks sort after all other
  // siblings at the top level.
  bool detached = false;
  ViewBlock* view = nullptr;  // its block in the view being built, when visible
  uint32_t visible_at = 0;    // its place among the visible blocks
};

using RegisterEntry = decltype(DocState::registers)::value_type;

// Block id -> RawBlock, open-addressed over one probe array: no allocation per id.
class BlockIndex {
 public:
  std::vector<RawBlock> blocks;

  // Finds the entry of an id or adds an empty one. The reference is good only until the next call
  // that adds a block, since that may move the vector.
  RawBlock& at(std::string_view id) {
    const size_t h = hash_(id);
    uint32_t* slot = probe(id, h);
    if (*slot != kNone) return blocks[*slot];
    *slot = static_cast<uint32_t>(blocks.size());
    // The slot is filled before this and the hash is set before grow() runs: grow() replaces the
    // array the slot pointer points into, and places every block, this one too, by its stored
    // hash.
    RawBlock& b = blocks.emplace_back();
    b.id = id;
    b.hash = h;
    // Keeps the array at most half full. With 64 slots the 33rd block makes 66 > 64 and the array
    // doubles to 128, so a probe always meets a free slot and ends.
    if (blocks.size() * 2 > slots_.size()) grow();
    return b;
  }

  // Never adds an entry, so it may be given a temporary string, and indexes into blocks stay as
  // they were.
  uint32_t find(std::string_view id) { return slots_.empty() ? kNone : *probe(id, hash_(id)); }

 private:
  // Linear probing: returns the slot that holds the id, or the free slot where it belongs. The
  // mask needs a power-of-two size, which grow() keeps by starting at 64 and doubling.
  uint32_t* probe(std::string_view id, size_t h) {
    if (slots_.empty()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t& s = slots_[i];
      if (s == kNone || (blocks[s].hash == h && blocks[s].id == id)) return &s;
    }
  }

  void grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), kNone);
    const size_t mask = slots_.size() - 1;
    for (uint32_t b : old) {
      if (b == kNone) continue;
      // The ids are already distinct, so re-placing them needs only the first free slot and no
      // comparison.
      size_t i = blocks[b].hash & mask;
      while (slots_[i] != kNone) i = (i + 1) & mask;
      slots_[i] = b;
    }
  }

  std::hash<std::string_view> hash_;
  std::vector<uint32_t> slots_;
};

// A segment against a short literal: the length first, then the bytes, with no call.
bool seg_is(const std::string& seg, std::string_view literal) {
  return seg.size() == literal.size() &&
         std::memcmp(seg.data(), literal.data(), literal.size()) == 0;
}

// One pass over the registers; the two-segment ones are handed to the page-level reader when
// it asks, so a full view reads every register once.
void read_block_registers(const DocState& doc, BlockIndex& index,
                          std::vector<const RegisterEntry*>* two_segments) {
  for (const RegisterEntry& entry : doc.registers) {
    const std::vector<std::string>& seg = entry.first.segments();
    const JsonValue& v = entry.second.value;
    // A null register reads as absent, so it neither creates a block entry nor reaches the
    // page-level reader.
    if (v.is_null()) continue;
    if (seg.size() == 2) {
      if (two_segments) two_segments->push_back(&entry);
      continue;
    }
    // Block paths have the forms b/id/what, b/id/a/name and b/id/col/column; other lengths and
    // prefixes are ignored here.
    if (seg.size() < 3 || seg.size() > 4 || !seg_is(seg[0], "b")) continue;
    if (seg.size() == 3) {
      const std::string& what = seg[2];
      if (seg_is(what, "type")) {
        if (const std::string* s = v.as_string()) index.at(seg[1]).type = s;
      } else if (seg_is(what, "pos")) {
        RawBlock& b = index.at(seg[1]);
        // The position is recorded even if its key is unreadable. Without a string "k" the "p" is
        // ignored too, so the block ends up at the top level with an empty sort key.
        b.pos = &entry.second;
        if ((b.key = text_of(v.get("k")))) {
          b.key_prefix = key_order_prefix(*b.key);
          const JsonValue* p = v.get("p");
          b.parent_value = p && !p->is_null() ? p : nullptr;
        }
      } else if (seg_is(what, "del")) {
        // Only a true value creates an entry; a false one says nothing that the default does not.
        if (v.bool_or(false)) index.at(seg[1]).deleted = true;
      } else if (seg_is(what, "color")) {
        if (const std::string* s = v.as_string()) index.at(seg[1]).color = s;
      }
    } else if (seg_is(seg[2], "a")) {
      RawBlock& b = index.at(seg[1]);
      b.attrs.emplace_back(seg[3], &v);
      if (seg_is(seg[3], "toggle")) b.toggle = v.bool_or(false);
    } else if (seg_is(seg[2], "col")) {
      if (const std::string* key = text_of(v.get("k"))) {
        // A column without a string key is dropped, while one with an unreadable width is kept
        // without a width.
        index.at(seg[1]).columns.push_back({seg[3], key, int_of(v.get("w"))});
      }
    }
  }
}

// Runs after the whole register pass, because a parent's type and toggle may be read later than
// the child's position. A parent that is unknown, untyped or does not accept the child leaves the
// block at the top level. A deleted parent still counts, which is how deleting a block hides what
// is under it.
void find_effective_parents(BlockIndex& index, const std::vector<uint32_t>& typed) {
  std::string scratch;
  for (uint32_t i : typed) {
    RawBlock& b = index.blocks[i];
    if (!b.parent_value) continue;
    std::string_view parent;
    if (const std::string* s = b.parent_value->as_string()) {
      parent = *s;
    } else {
      // A parent that is not a string is matched by its serialized JSON, the same reading that
      // block_pos_from_json uses. The scratch string must outlive the view, hence its place
      // outside the loop.
      scratch = json_to_vec(*b.parent_value);
      parent = scratch;
    }
    // A block naming itself goes to the top level here, as an ordinary root; left in, it would be
    // a cycle of one and be marked detached.
    if (parent == b.id) continue;
    const uint32_t pi = index.find(parent);
    if (pi == kNone) continue;
    const RawBlock& p = index.blocks[pi];
    if (p.type && accepts_child(*p.type, p.toggle, *b.type)) b.parent = pi;
  }
}

// Detaches one member of every cycle of effective parents: the one with the greatest position
// stamp, then the greatest id. Cycles of a graph where each node has at most one parent are
// disjoint and detaching a member creates none, so one pass in any order finds each cycle of
// the original graph exactly once: the result is that of restarting after every break.
void break_cycles(std::vector<RawBlock>& blocks, const std::vector<uint32_t>& typed) {
  // kVisiting marks only blocks of the current walk. Reaching one means a new cycle, while
  // reaching a kDone block means the walk joined a chain that was dealt with earlier.
  enum : uint8_t { kUnmarked, kVisiting, kDone };
  std::vector<uint8_t> state(blocks.size(), kUnmarked);
  std::vector<uint32_t> walk;
  auto greater = [&](uint32_t a, uint32_t b) {
    const RawBlock& x = blocks[a];
    const RawBlock& y = blocks[b];
    // Members of a cycle all have a position register.
    if (x.pos->stamp() != y.pos->stamp()) return x.pos->stamp() > y.pos->stamp();
    return compare_keys(x.id, y.id) > 0;
  };
  for (uint32_t start : typed) {
    if (state[start] != kUnmarked) continue;
    walk.clear();
    uint32_t cur = start;
    while (cur != kNone && state[cur] == kUnmarked) {
      state[cur] = kVisiting;
      walk.push_back(cur);
      cur = blocks[cur].parent;
    }
    // The walk may have entered the cycle from outside, so only the part from the repeated block
    // on belongs to it. With A under B, B under C and C under B, the walk is A, B, C and stops at
    // B again: the candidates are B and C, and A keeps its parent.
    if (cur != kNone && state[cur] == kVisiting) {
      auto from = std::find(walk.begin(), walk.end(), cur);
      uint32_t chosen = *from;
      for (auto it = from + 1; it != walk.end(); ++it) {
        if (greater(*it, chosen)) chosen = *it;
      }
      blocks[chosen].parent = kNone;
      blocks[chosen].detached = true;
    }
    for (uint32_t i : walk) state[i] = kDone;
  }
}

// Columns are ordered by key and then by id, so two columns that were given the same key still
// come out in the same order whatever the order of the registers.
std::vector<ViewTableColumn> take_columns(const std::vector<RawColumn>& raw) {
  std::vector<ViewTableColumn> cols;
  cols.reserve(raw.size());
  for (const RawColumn& c : raw) cols.push_back({c.width, std::string(c.id), *c.key});
  std::sort(cols.begin(), cols.end(), [](const ViewTableColumn& a, const ViewTableColumn& b) {
    auto k = compare_keys(a.key, b.key);
    if (k != 0) return k < 0;
    return keys_less(a.id, b.id);
  });
  return cols;
}

}  // namespace

// ---- Block layout ---------------------------------------------------------------------------

bool block_has_text(std::string_view type) {
  // By length first, then the bytes in one or two loads: a reader asks of every block it
  // makes.
  const char* t = type.data();
  // Reads n bytes without a check, so each call must sit under the case of the same length.
  auto is = [t](const char* name, size_t n) { return std::memcmp(t, name, n) == 0; };
  switch (type.size()) {
    case 1:
      return t[0] == 'p';
    case 2:
      return (t[0] == 'h' && t[1] >= '1' && t[1] <= '3') ||
             (t[1] == 'l' && (t[0] == 'u' || t[0] == 'o'));
    case 3:
      return is("raw", 3);
    case 4:
      return is("todo", 4) || is("code", 4) || is("file", 4);
    case 5:
      return is("quote", 5) || is("image", 5) || is("audio", 5);
    case 6:
      return is("toggle", 6);
    case 7:
      return is("callout", 7);
    case 8:
      return is("bookmark", 8);
    default:
      // Types that are not listed, such as table, columns and row, carry no text, and build_blocks
      // gives them none unless a non-empty text sequence exists.
      return false;
  }
}

bool block_accepts_children(std::string_view parent_type, const BlockAttrs& parent_attrs,
                            std::string_view child_type) {
  return accepts_child(parent_type, toggle_attr(parent_attrs), child_type);
}

bool block_accepts_children(std::string_view parent_type, const MarkAttrs& parent_attrs,
                            std::string_view child_type) {
  return accepts_child(parent_type, toggle_attr(parent_attrs), child_type);
}

// A top-level position writes "p" as null rather than leaving it out; the reader takes both as no
// parent.
JsonObject block_pos_json(std::optional<std::string_view> parent, std::string_view key) {
  JsonObject o;
  json_map_insert(o, "p", parent ? JsonValue(*parent) : JsonValue());
  json_map_insert(o, "k", JsonValue(key));
  return o;
}

std::optional<BlockPos> block_pos_from_json(const JsonValue* value) {
  const std::string* key = text_of(field(value, "k"));
  if (!key) return std::nullopt;
  BlockPos pos;
  pos.key = *key;
  // A key was found, so value is known not to be null and can be used directly.
  const JsonValue* p = value->get("p");
  if (p && !p->is_null()) pos.parent = p->is_string() ? *p->as_string() : json_to_vec(*p);
  return pos;
}

JsonObject column_json(std::string_view key, std::optional<int64_t> width) {
  JsonObject o;
  json_map_insert(o, "k", JsonValue(key));
  json_map_insert(o, "w", width ? JsonValue(*width) : JsonValue());
  return o;
}

// An absent text equals only another absent one: nullopt and an empty string differ.
bool opt_str_eq(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

namespace {

// Two texts that write the same bytes: the same segments, marks and embeds with their keys in
// the same order. A text kept for being so leaves the view as a fresh build makes it.
bool same_object(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& [ka, va] = a.entry(i);
    const auto& [kb, vb] = b.entry(i);
    if (ka != kb || !json_identical(va, vb)) return false;
  }
  return true;
}

bool same_text(const RichText& a, const RichText& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const RichSegment& x = a[i];
    const RichSegment& y = b[i];
    if (x.text != y.text || x.is_embed() != y.is_embed()) return false;
    if (x.is_embed() && !same_object(*x.embed(), *y.embed())) return false;
    if (x.marks.size() != y.marks.size()) return false;
    // The second iterator needs no end check because the sizes were compared just above.
    for (auto p = x.marks.begin(), q = y.marks.begin(); p != x.marks.end(); ++p, ++q) {
      if (p->first != q->first || !json_identical(p->second, q->second)) return false;
    }
  }
  return true;
}

// Rebuilds the blocks, roots and parents of the view from the state; the revision and the
// page-level fields are left to the caller. The raw blocks point into doc.registers, so nothing
// here may change them. If two_segments is given, it receives the registers that read_view_meta
// needs.
void build_blocks(DocState& doc, PageView& view, std::vector<const RegisterEntry*>* two_segments) {
  // The previous blocks are refilled rather than freed and made again. Their nodes are moved
  // aside first, so the map keeps its buckets and gets its entries in the same order as if it
  // had been cleared: the page's answer writes the blocks in that order.
  // Each node waits under the register pass's entry of its id (a block without registers
  // now is freed with the vector), so that finding it again costs no second hash table.
  const size_t old_roots = view.roots.size();
  // view.roots is not cleared here: the old top-level order is read below to save sorting, and its
  // strings are reused when the new roots are written.
  size_t root_count = 0;
  view.parents.clear();

  BlockIndex index;
  read_block_registers(doc, index, two_segments);
  std::vector<RawBlock>& blocks = index.blocks;
  std::vector<TextHashMap<ViewBlock>::node_type> previous(blocks.size());
  // Empties the map node by node. Nodes whose block turns out hidden or untyped stay in previous
  // and are freed on return.
  while (!view.blocks.empty()) {
    auto node = view.blocks.extract(view.blocks.begin());
    if (const uint32_t i = index.find(node.key()); i != kNone) previous[i] = std::move(node);
  }

  // A block without a type is never shown and never serves as a parent, so all later steps work
  // from this list.
  std::vector<uint32_t> typed;
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].type) typed.push_back(i);
  }
  find_effective_parents(index, typed);
  break_cycles(blocks, typed);

  // Sibling groups as one array sliced by parent; the top level is the last slice.
  const uint32_t n = static_cast<uint32_t>(blocks.size());
  auto slot = [&](uint32_t i) { return blocks[i].parent == kNone ? n : blocks[i].parent; };
  std::vector<uint32_t> start(n + 2, 0);
  // Counts each group one place to the right, so that the running sum below turns counts into
  // slice starts. With n = 3, blocks 0 and 2 at the top and block 1 under 0, the counts 0 1 0 0 2
  // become 0 1 1 1 3: group 0 is [0, 1) and the top level, group 3, is [1, 3).
  for (uint32_t i : typed) ++start[slot(i) + 1];
  for (uint32_t i = 0; i <= n; ++i) start[i + 1] += start[i];
  // The blocks that were at the top level before go first, in their order there: that slice,
  // the page's longest, is then sorted already but for what the change moved, and is put
  // right in one walk instead of sorted whole. Siblings are ordered totally (ids break ties),
  // so how they are sorted does not change the result.
  std::vector<uint8_t> was_root(n, 0);
  std::vector<uint32_t> order;
  order.reserve(typed.size());
  for (const std::string& id : view.roots) {
    const uint32_t i = index.find(id);
    // An id that is gone or untyped is passed over, and so is a repeated one: each typed block
    // must appear in order once, since grouped has exactly one place for each.
    if (i == kNone || !blocks[i].type || was_root[i]) continue;
    was_root[i] = 1;
    order.push_back(i);
  }
  for (uint32_t i : typed) {
    if (!was_root[i]) order.push_back(i);
  }
  std::vector<uint32_t> grouped(typed.size());
  uint32_t top_was_root = 0;
  {
    // A write position for each group, copied because start is still needed as the slice bounds.
    // Filling in the sequence of order keeps former roots ahead of newcomers in the top-level
    // slice.
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t i : order) {
      // A former root that now has a parent is not counted, so this is exactly the length of the
      // first part of the top-level slice.
      if (slot(i) == n && was_root[i]) ++top_was_root;
      grouped[fill[slot(i)]++] = i;
    }
  }
  auto sibling_less = [&](uint32_t a, uint32_t b) {
    const RawBlock& x = blocks[a];
    const RawBlock& y = blocks[b];
    // When just one of the two was detached from a cycle, the other goes first, whatever their
    // keys.
    if (x.detached != y.detached) return y.detached;
    // Most sibling keys differ in their first eight bytes: an integer compare decides those.
    auto k = compare_keys_with(x.key_prefix, x.key ? std::string_view(*x.key) : std::string_view(),
                               y.key_prefix, y.key ? std::string_view(*y.key) : std::string_view());
    if (k != 0) return k < 0;
    return keys_less(x.id, y.id);
  };
  // The top-level slice, group n, is left out here and handled below.
  for (uint32_t g = 0; g < n; ++g) {
    if (start[g + 1] - start[g] > 1) {
      std::sort(grouped.begin() + start[g], grouped.begin() + start[g + 1], sibling_less);
    }
  }
  {
    const auto first = grouped.begin() + start[n];
    const auto mid = first + top_was_root;
    const auto last = grouped.begin() + start[n + 1];
    // A few blocks out of place are moved into it (each a walk back over its neighbours);
    // more, and the slice is sorted as any other.
    size_t descents = 0;
    // Counts neighbours that are out of order and gives up at the 17th. The first test covers an
    // empty part, where it + 1 would already lie past mid.
    for (auto it = first; it != mid && it + 1 != mid; ++it) {
      if (sibling_less(*(it + 1), *it) && ++descents > 16) break;
    }
    if (descents > 16) {
      std::sort(first, mid, sibling_less);
    } else if (descents > 0) {
      // Insertion sort, cheap when little has moved. Keys 1 2 9 3 4 have one descent: 3 steps back
      // over 9, then 4 does, giving 1 2 3 9 4 and then 1 2 3 4 9.
      for (auto it = first + 1; it < mid; ++it) {
        const uint32_t v = *it;
        auto j = it;
        while (j != first && sibling_less(v, *(j - 1))) {
          *j = *(j - 1);
          --j;
        }
        *j = v;
      }
    }
    // Newcomers have no earlier order to rely on, so they are sorted on their own; the merge needs
    // both parts sorted.
    std::sort(mid, last, sibling_less);
    std::inplace_merge(first, mid, last, sibling_less);
  }

  // Breadth-first from the top level: a deleted block stops its whole subtree, so visibility
  // needs no recursion however deep the page nests.
  std::vector<uint32_t> visible;
  visible.reserve(typed.size());
  // Seeds the walk with the top-level blocks; the loop further down appends children to the same
  // list, so it serves as the queue.
  for (uint32_t k = start[n]; k < start[n + 1]; ++k) {
    if (!blocks[grouped[k]].deleted) visible.push_back(grouped[k]);
  }
  view.roots.reserve(visible.size());
  for (uint32_t i : visible) {
    // Overwrites the old strings in place. The ids come from the register paths and not from
    // view.roots, so writing one root does not disturb the next.
    if (root_count < old_roots) {
      if (view.roots[root_count] != blocks[i].id) view.roots[root_count].assign(blocks[i].id);
    } else {
      view.roots.emplace_back(blocks[i].id);
    }
    ++root_count;
  }
  // Cuts off old entries when the page now has fewer roots than before.
  view.roots.resize(root_count);
  view.blocks.reserve(typed.size());
  view.parents.reserve(typed.size());
  // The list grows while it is walked. It ends because cycles are broken and each typed block sits
  // in one group, so each is appended at most once.
  for (size_t q = 0; q < visible.size(); ++q) {
    const uint32_t i = visible[q];
    RawBlock& r = blocks[i];
    const std::string_view color = r.color ? std::string_view(*r.color) : "default";
    ViewBlock* slot;
    if (!previous[i].empty()) {
      // Putting the old node back allocates nothing for the entry. Map nodes do not move on later
      // inserts, so the pointer stored in r.view holds for the text pass.
      slot = &view.blocks.insert(std::move(previous[i])).position->second;
      ViewBlock& b = *slot;
      // Every field is set again below, the strings and vectors keeping their storage. The
      // text stays until the text pass tells whether it changed: most did not, and a copy
      // of each would be made for nothing.
      b.children.clear();
      b.key.clear();
      b.attrs.clear();
      b.cells.clear();
    } else {
      slot = &view.blocks.try_emplace(std::string(r.id)).first->second;
    }
    ViewBlock& b = *slot;
    r.view = &b;
    b.id = r.id;
    b.type = *r.type;
    b.color = color;
    for (uint32_t k = start[i]; k < start[i + 1]; ++k) {
      const RawBlock& c = blocks[grouped[k]];
      // A deleted child is not queued, so its own group is never visited and everything under it
      // stays out of the view.
      if (c.deleted) continue;
      visible.push_back(grouped[k]);
      b.children.emplace_back(c.id);
      view.parents.try_emplace(std::string(c.id), r.id);
    }
    if (r.key) b.key = *r.key;
    b.columns.clear();
    if (!r.columns.empty()) b.columns = take_columns(r.columns);
    for (const auto& [key, value] : r.attrs) b.attrs.insert_or_assign(std::string(key), *value);
    // Lets the text pass go from a block id to its flag in text_set.
    r.visible_at = static_cast<uint32_t>(q);
  }

  // Texts and cells of visible blocks only: those of hidden blocks would be dropped.
  std::vector<uint8_t> text_set(visible.size(), 0);
  for (auto& [path, seq] : doc.sequences) {
    const std::vector<std::string>& seg = path.segments();
    // An empty sequence is passed over, so its block is treated below like one that has no
    // sequence.
    if (seq.total_len == 0 || seg.size() < 3 || seg.size() > 4 || !seg_is(seg[0], "b")) continue;
    const bool is_text = seg.size() == 3 && seg_is(seg[2], "t");
    const bool is_cell = seg.size() == 4 && seg_is(seg[2], "cell");
    if (!is_text && !is_cell) continue;
    const uint32_t i = index.find(seg[1]);
    // Only the walk above sets the view pointer, so this leaves out texts of deleted, hidden and
    // untyped blocks before any rendering is done.
    if (i == kNone || !blocks[i].view) continue;
    ViewBlock& b = *blocks[i].view;
    const uint32_t q = blocks[i].visible_at;
    if (is_text) {
      // Set even if the kept text was unchanged; without the flag the last loop would clear it.
      text_set[q] = 1;
      const RichText& rendered = fugue_rendered(seq);
      if (!b.text || !same_text(*b.text, rendered)) b.text = rendered;
    } else {
      b.cells.insert_or_assign(seg[3], fugue_rendered(seq));
    }
  }
  // A block without a text of its own: an empty one if its type carries text, none otherwise.
  for (size_t q = 0; q < visible.size(); ++q) {
    // A refilled block still holds its text from the previous build, so blocks the text pass did
    // not reach must be cleared or reset here, or old text would remain.
    ViewBlock& b = *blocks[visible[q]].view;
    if (!text_set[q]) {
      if (block_has_text(b.type)) {
        if (b.text) {
          b.text->clear();
        } else {
          b.text.emplace();
        }
      } else {
        b.text.reset();
      }
    }
  }
}

}  // namespace

// The first call returns 1, so 0 is never handed out. Relaxed order is enough because callers need
// only distinct numbers from the counter, not ordering of other memory.
uint64_t view_next_rev() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Refreshes the blocks alone; title, properties and the other page-level fields keep whatever the
// view held.
void view_build_blocks(DocState& doc, PageView& view) {
  build_blocks(doc, view, nullptr);
  view.blocks_rev = view_next_rev();
}

const ViewBlock* view_block(const PageView& view, std::string_view id) {
  auto it = view.blocks.find(id);
  return it == view.blocks.end() ? nullptr : &it->second;
}

ViewBlock* view_block(PageView& view, std::string_view id) {
  auto it = view.blocks.find(id);
  return it == view.blocks.end() ? nullptr : &it->second;
}

// Gives nullptr both for a top-level block and for an id that is not visible, since parents has
// entries only for visible children.
const ViewBlock* view_parent_block(const PageView& view, std::string_view id) {
  auto it = view.parents.find(id);
  return it == view.parents.end() ? nullptr : view_block(view, it->second);
}

// Appends blocks in reading order, each parent before its children, with an explicit stack so that
// deep nesting cannot exhaust the call stack. For roots a and b with c under a, starting at depth
// 0, it appends (a, 0), (c, 1), (b, 0). The results point into the view.
void view_flatten_blocks(const PageView& view, std::span<const std::string> ids, uint64_t depth,
                         std::vector<std::pair<const ViewBlock*, uint64_t>>& out) {
  struct Frame {
    std::span<const std::string> ids;
    size_t next;
    uint64_t depth;
  };
  std::vector<Frame> stack;
  stack.push_back({ids, 0, depth});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.ids.size()) {
      stack.pop_back();
      continue;
    }
    // Copied before the push below, which may move the stack and leave f dangling; f must not be
    // used after that push.
    const uint64_t d = f.depth;
    const ViewBlock* b = view_block(view, f.ids[f.next++]);
    // An id without a block in the view is passed over, not treated as an error.
    if (!b) continue;
    out.emplace_back(b, d);
    if (!b->children.empty()) stack.push_back({b->children, 0, d + 1});
  }
}

bool view_block_fits_under(const PageView& view, std::string_view parent_type,
                           const BlockAttrs& parent_attrs, std::string_view id) {
  const ViewBlock* b = view_block(view, id);
  return b && block_accepts_children(parent_type, parent_attrs, b->type);
}

// ---- Documents ------------------------------------------------------------------------------

namespace {

// `two_segments`: the registers of two segments with a value other than null.
ViewMeta read_view_meta(DocState& doc, const std::vector<const RegisterEntry*>& two_segments) {
  ViewMeta m;
  m.id = doc.doc_id;
  m.parent = parent_ref_from_json(meta_ref(doc, "parent"));
  // The stamp is taken from the register itself, so it is recorded even when the parent's value is
  // null or unreadable and m.parent is empty.
  if (auto it = doc.registers.find(crdt_path2("m", "parent")); it != doc.registers.end()) {
    m.parent_stamp = it->second.stamp();
  }
  m.sort = opt_text(meta_ref(doc, "sort"));
  m.icon = icon_from_json(meta_ref(doc, "icon"));
  m.cover = cover_from_json(meta_ref(doc, "cover"));
  m.trashed = int_of(meta_ref(doc, "trashed"));
  m.full_width = flag_of(meta_ref(doc, "full_width"));
  m.small_text = flag_of(meta_ref(doc, "small_text"));
  m.locked = flag_of(meta_ref(doc, "locked"));
  // Assigned only from a string, so otherwise the default of ViewMeta stands.
  if (const std::string* font = text_of(meta_ref(doc, "font"))) m.font = *font;
  m.reminder = reminder_from_json(meta_ref(doc, "reminder"));
  m.source_url = opt_text(meta_ref(doc, "source_url"));
  m.created = author_stamp_from_json(meta_ref(doc, "created"));
  m.legacy = legacy_meta_from_json(meta_ref(doc, "legacy"));
  const JsonValue* db = meta_ref(doc, "db");
  // Any JSON object marks the page as a database; its contents are not examined here.
  m.is_db = db && db->is_object();
  m.is_template = flag_of(meta_ref(doc, "template"));
  if (const JsonValue* v = meta_ref(doc, "origin"); v && v->is_object()) m.origin = *v->as_object();
  m.dock = flag_of(meta_ref(doc, "dock"));
  if (const JsonValue* v = meta_ref(doc, "sticky"); v && v->is_object()) m.sticky = *v->as_object();
  m.sticky_root = flag_of(meta_ref(doc, "sticky_root"));

  // Registers with other first segments, such as the "m" ones read above, fall through. A property
  // keeps any value, a tag needs JSON true, and an attachment that cannot be read is dropped.
  for (const RegisterEntry* entry : two_segments) {
    const std::vector<std::string>& seg = entry->first.segments();
    const LwwRegister& reg = entry->second;
    if (seg[0] == "prop") {
      m.props.insert_or_assign(seg[1], reg.value);
    } else if (seg[0] == "tag") {
      if (reg.value.bool_or(false)) m.tags.insert(seg[1]);
    } else if (seg[0] == "att") {
      if (auto att = attachment_from_json(&reg.value)) {
        m.attachments.insert_or_assign(seg[1], std::move(*att));
      }
    }
  }

  if (auto it = doc.sequences.find(crdt_path1("title")); it != doc.sequences.end()) {
    m.title = fugue_rendered(it->second);
  }
  return m;
}

void rebuild_view(DocState& doc, PageView& view) {
  std::vector<const RegisterEntry*> two_segments;
  build_blocks(doc, view, &two_segments);
  // Assigns only the ViewMeta base of the page view, so the blocks just built stay. The collected
  // entries are still valid because building the blocks leaves the registers alone.
  static_cast<ViewMeta&>(view) = read_view_meta(doc, two_segments);
  view.blocks_rev = view_next_rev();
}

}  // namespace

PageView view_build_meta(DocState& doc) {
  PageView view;
  rebuild_view(doc, view);
  return view;
}

// Brings the cached view up to date and returns it by reference. A first call builds it, stale
// blocks or page-level data refill the whole of it, and otherwise only the title and the listed
// texts are rendered again. The flags are cleared in every case, since a full build also covers
// the title and all visible texts.
PageView& doc_refresh_view(DocState& state) {
  if (!state.view) {
    state.view = view_build_meta(state);
  } else if (state.meta_stale || state.blocks_stale) {
    // Refilled in place so the view's maps keep their buckets.
    rebuild_view(state, *state.view);
  } else {
    PageView& view = *state.view;
    if (state.title_stale) {
      auto it = state.sequences.find(crdt_path1("title"));
      view.title = it == state.sequences.end() ? RichText{} : fugue_rendered(it->second);
    }
    for (const std::string& id : state.stale_texts) {
      ViewBlock* b = view_block(view, id);
      // A hidden block has nothing to patch; a full build renders it once it becomes visible.
      if (!b) continue;
      auto it = state.sequences.find(crdt_path3("b", id, "t"));
      FugueSequence* seq = it == state.sequences.end() ? nullptr : &it->second;
      // Marks just this block's text as changed; blocks_rev stays, because the structure is the
      // same.
      b->text_rev = view_next_rev();
      // Follows the rule of build_blocks: a non-empty sequence shows on any type, while an empty
      // or absent one gives an empty text only to types that carry text.
      if (seq && seq->total_len > 0) {
        b->text = fugue_rendered(*seq);
      } else if (block_has_text(b->type)) {
        b->text = seq ? fugue_rendered(*seq) : RichText{};
      } else {
        b->text.reset();
      }
    }
  }
  state.blocks_stale = false;
  state.meta_stale = false;
  state.title_stale = false;
  state.stale_texts.clear();
  return *state.view;
}

// Returns a copy, which later refreshes of the state's own view do not touch.
PageView doc_page_view(DocState& state) { return doc_refresh_view(state); }

std::optional<JsonValue> meta_get(const DocState& doc, std::string_view key) {
  const JsonValue* v = meta_ref(doc, key);
  return v ? std::optional<JsonValue>(*v) : std::nullopt;
}

SpaceDoc read_space_doc(const DocState& doc) {
  SpaceDoc s;
  s.id = doc.doc_id;
  s.name = opt_text(reg_get(doc, crdt_path2("s", "name")));
  s.icon = icon_from_json(reg_get(doc, crdt_path2("s", "icon")));
  s.trash_days = int_of(reg_get(doc, crdt_path2("s", "trash_days")));
  for (const auto& [path, reg] : doc.registers) {
    const std::vector<std::string>& seg = path.segments();
    // Tag definitions live at tagdef/id; one without a string name is left out of the list.
    if (seg.size() != 2 || seg[0] != "tagdef") continue;
    const JsonValue* v = non_null(reg.value);
    const std::string* name = text_of(field(v, "name"));
    if (!name || !v->is_object()) continue;
    s.tags.insert_or_assign(
        seg[1], TagDef{seg[1], *name, opt_text(v->get("parent")), opt_text(v->get("color"))});
  }
  return s;
}

UserDoc read_user_doc(const DocState& doc) {
  UserDoc u;
  u.id = doc.doc_id;
  // Views into the registers, enough for sorting; the page ids are copied once the order is known.
  struct Fav {
    std::string_view page;
    std::string_view k;
  };
  std::vector<Fav> favs;
  for (const auto& [path, reg] : doc.registers) {
    const std::vector<std::string>& seg = path.segments();
    if (seg.size() != 2 || reg.value.is_null()) continue;
    const JsonValue& v = reg.value;
    if (seg[0] == "fav") {
      // A favourite needs a string key to have a place in the order, so one without it is dropped.
      // A saved search is kept with empty texts for whatever is missing.
      if (const std::string* k = v.is_object() ? text_of(v.get("k")) : nullptr) {
        favs.push_back({seg[1], *k});
      }
    } else if (seg[0] == "pref") {
      u.prefs.insert_or_assign(seg[1], v);
    } else if (seg[0] == "search") {
      if (!v.is_object()) continue;
      auto text_or_empty = [&](std::string_view key) {
        return std::string(v.get(key) ? v.get(key)->str_or("") : std::string_view());
      };
      u.searches.push_back(
          {seg[1], text_or_empty("name"), text_or_empty("query"), text_or_empty("k")});
    }
  }
  // Equal keys fall back to the page id, so the result does not depend on the order in which
  // registers are visited.
  std::stable_sort(favs.begin(), favs.end(), [](const Fav& a, const Fav& b) {
    auto k = compare_keys(a.k, b.k);
    if (k != 0) return k < 0;
    return keys_less(a.page, b.page);
  });
  std::stable_sort(u.searches.begin(), u.searches.end(),
                   [](const SavedSearch& a, const SavedSearch& b) {
                     auto k = compare_keys(a.k, b.k);
                     if (k != 0) return k < 0;
                     return keys_less(a.id, b.id);
                   });
  u.favourites.reserve(favs.size());
  for (const Fav& f : favs) u.favourites.emplace_back(f.page);
  return u;
}

// ---- Value records --------------------------------------------------------------------------

JsonObject icon_value(const IconValue& icon) {
  JsonObject o;
  json_map_insert(o, icon.kind == IconValue::Kind::Emoji ? "emoji" : "att", JsonValue(icon.text));
  return o;
}

// If both fields are present, the emoji wins; a value with neither as a string is no icon.
std::optional<IconValue> icon_from_json(const JsonValue* value) {
  if (const std::string* e = text_of(field(value, "emoji"))) {
    return IconValue{IconValue::Kind::Emoji, *e};
  }
  if (const std::string* a = text_of(field(value, "att"))) {
    return IconValue{IconValue::Kind::Att, *a};
  }
  return std::nullopt;
}

JsonObject cover_value(const CoverValue& cover) {
  JsonObject o;
  if (cover.kind == CoverValue::Kind::Att) {
    json_map_insert(o, "att", JsonValue(cover.id));
    // JSON has no form for NaN or infinity, so such an offset is written as null.
    json_map_insert(o, "y", std::isfinite(cover.y) ? JsonValue(cover.y) : JsonValue());
  } else {
    json_map_insert(o, "preset", JsonValue(cover.name));
  }
  return o;
}

std::optional<CoverValue> cover_from_json(const JsonValue* value) {
  if (const std::string* a = text_of(field(value, "att"))) {
    CoverValue c;
    c.kind = CoverValue::Kind::Att;
    c.id = *a;
    const JsonValue* y = value->get("y");
    // An absent offset, or one that does not read as a number, becomes 0.5.
    c.y = y ? y->as_f64().value_or(0.5) : 0.5;
    return c;
  }
  if (const std::string* p = text_of(field(value, "preset"))) {
    CoverValue c;
    c.kind = CoverValue::Kind::Preset;
    c.name = *p;
    return c;
  }
  return std::nullopt;
}

JsonObject reminder_json(const ReminderValue& reminder) {
  JsonObject o;
  json_map_insert(o, "at", JsonValue(reminder.at));
  // Written only when true; the reader takes a missing "done" as false.
  if (reminder.done) json_map_insert(o, "done", JsonValue(true));
  return o;
}

// The time is the one required field. Once it is found, value is known not to be null, which the
// next lookup relies on.
std::optional<ReminderValue> reminder_from_json(const JsonValue* value) {
  std::optional<int64_t> at = int_of(field(value, "at"));
  if (!at) return std::nullopt;
  return ReminderValue{*at, flag_of(value->get("done"))};
}

JsonObject author_stamp_json(const AuthorStamp& stamp) {
  JsonObject o;
  json_map_insert(o, "at", JsonValue(stamp.at));
  if (stamp.by) json_map_insert(o, "by", JsonValue(*stamp.by));
  return o;
}

std::optional<AuthorStamp> author_stamp_from_json(const JsonValue* value) {
  std::optional<int64_t> at = int_of(field(value, "at"));
  if (!at) return std::nullopt;
  return AuthorStamp{*at, opt_text(value->get("by"))};
}

// Only "vault" is required; missing flags read as false and the other fields as absent.
std::optional<LegacyMeta> legacy_meta_from_json(const JsonValue* value) {
  const std::string* vault = text_of(field(value, "vault"));
  if (!vault) return std::nullopt;
  return LegacyMeta{*vault, flag_of(value->get("notebook")), flag_of(value->get("stack")),
                    int_of(value->get("updated")), opt_text(value->get("device"))};
}

JsonObject parent_ref_json(const ParentRef& parent) {
  // Indexed by the numeric value of ParentKind, so the names must stay in the order of that enum.
  static constexpr std::string_view kKinds[] = {"space", "page", "db"};
  JsonObject o;
  json_map_insert(o, "t", JsonValue(kKinds[static_cast<size_t>(parent.kind)]));
  json_map_insert(o, "id", JsonValue(parent.id));
  return o;
}

std::optional<ParentRef> parent_ref_from_json(const JsonValue* value) {
  const std::string* id = text_of(field(value, "id"));
  const std::string* t = text_of(field(value, "t"));
  if (!id || !t) return std::nullopt;
  if (*t == "space") return ParentRef{ParentKind::Space, *id};
  if (*t == "page") return ParentRef{ParentKind::Page, *id};
  if (*t == "db") return ParentRef{ParentKind::Db, *id};
  // An unknown kind makes the whole reference absent rather than falling back to one of the three.
  return std::nullopt;
}

JsonObject attachment_json(const DocAttachment& a) {
  JsonObject o;
  json_map_insert(o, "name", JsonValue(a.name));
  json_map_insert(o, "mime", JsonValue(a.mime));
  json_map_insert(o, "size", JsonValue(a.size));
  json_map_insert(o, "sha256", JsonValue(a.sha256));
  if (a.blob) json_map_insert(o, "blob", JsonValue(*a.blob));
  // One chunk and a creation time of 0 are left out, and attachment_from_json supplies the same
  // values when the fields are missing; the two must change together.
  if (a.chunks != 1) json_map_insert(o, "chunks", JsonValue(a.chunks));
  if (a.key) json_map_insert(o, "key", JsonValue(*a.key));
  if (a.w) json_map_insert(o, "w", JsonValue(*a.w));
  if (a.h) json_map_insert(o, "h", JsonValue(*a.h));
  if (a.created != 0) json_map_insert(o, "created", JsonValue(a.created));
  if (a.store) json_map_insert(o, "store", JsonValue(*a.store));
  if (a.drive_file_id) json_map_insert(o, "driveFileId", JsonValue(*a.drive_file_id));
  return o;
}

std::optional<DocAttachment> attachment_from_json(const JsonValue* value) {
  const std::string* name = text_of(field(value, "name"));
  const std::string* mime = text_of(field(value, "mime"));
  std::optional<int64_t> size = int_of(field(value, "size"));
  const std::string* sha = text_of(field(value, "sha256"));
  // These four fields make an attachment; without any one of them the record is rejected. The
  // remaining fields are optional, and a wrong type there reads as absent.
  if (!name || !mime || !size || !sha) return std::nullopt;
  DocAttachment a;
  a.name = *name;
  a.mime = *mime;
  a.size = *size;
  a.sha256 = *sha;
  a.blob = opt_text(value->get("blob"));
  a.chunks = int_of(value->get("chunks")).value_or(1);
  a.key = opt_text(value->get("key"));
  a.w = int_of(value->get("w"));
  a.h = int_of(value->get("h"));
  a.created = int_of(value->get("created")).value_or(0);
  a.store = opt_text(value->get("store"));
  a.drive_file_id = opt_text(value->get("driveFileId"));
  return a;
}

namespace {

JsonObject mention(std::string_view kind, std::string_view key, std::string_view value) {
  // Two distinct keys ("m" and another): built in one allocation, without a search.
  return JsonObject::of_texts({{"m", kind}, {key, value}});
}

JsonValue opt_json(std::optional<std::string_view> text) {
  return text ? JsonValue(*text) : JsonValue();
}

}  // namespace

JsonObject page_mention_json(std::string_view id) { return mention("page", "id", id); }
JsonObject user_mention_json(std::string_view id) { return mention("user", "id", id); }
JsonObject equation_mention_json(std::string_view tex) { return mention("eq", "tex", tex); }
// Appends to an object the caller holds the same two entries, in the same order, that
// equation_mention_json creates.
void equation_mention_into(JsonObject& object, std::string_view tex) {
  object.append_texts({{"m", "eq"}, {"tex", tex}});
}

// Writes all six keys every time, with null for a part that was not given, so every date mention
// has the same shape.
JsonObject date_mention_json(std::string_view start, std::optional<std::string_view> end,
                             std::optional<std::string_view> time,
                             std::optional<std::string_view> tz, std::optional<int64_t> remind) {
  JsonObject o;
  json_map_insert(o, "m", JsonValue("date"));
  json_map_insert(o, "start", JsonValue(start));
  json_map_insert(o, "end", opt_json(end));
  json_map_insert(o, "time", opt_json(time));
  json_map_insert(o, "tz", opt_json(tz));
  json_map_insert(o, "remind", remind ? JsonValue(*remind) : JsonValue());
  return o;
}

// The result points into the embed and lasts only as long as it does. An embed without "m", or
// with one that is not a string, gives an empty view.
std::string_view mention_kind(const JsonObject& embed) {
  // Every mention this system makes has "m" first (the writer asks of each embed, a pasted
  // line of equations one every few bytes): looked at before a search. Keys are distinct, so
  // it is the entry the search would find.
  if (!embed.empty()) {
    const JsonObject::Entry& first = embed.entry(0);
    if (first.first.size() == 1 && first.first[0] == 'm') {
      const std::string* m = first.second.as_string();
      return m ? std::string_view(*m) : std::string_view();
    }
  }
  // Reached when "m" is not the first entry, as an embed made elsewhere may have it, or when the
  // embed is empty.
  const std::string* m = text_of(embed.find("m"));
  return m ? std::string_view(*m) : std::string_view();
}

// Unlike mention_kind, tells an absent id from an empty one; the view points into the embed.
std::optional<std::string_view> mention_id(const JsonObject& embed) {
  const std::string* id = text_of(embed.find("id"));
  return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

}  // namespace vell
