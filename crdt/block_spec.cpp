#include "crdt/block_spec.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <type_traits>
#include <utility>

#include "crdt/views.hpp"

namespace vell {

namespace {

// Every kind of the block table, and the colour-free containers the editor makes, with their
// places by length, then by first byte: a reader names a kind for every block it makes, and
// most kinds are told by their length and a byte or two. Made on first use, since kinds are
// named by other files' constants as the program starts.
struct SharedNames {
  static constexpr size_t kCount = 25;
  std::string names[kCount] = {
      "p",     "h1",    "h2",      "h3",      "ul",      "ol",       "raw",       "todo",
      "code",  "file",  "quote",   "image",   "audio",   "table",    "toggle",    "column",
      "callout", "divider", "columns", "equation", "bookmark", "child_db", "page_link", "row",
      "child_page"};
  // For each length up to 15 and each ASCII first byte, the first name of both (its place
  // plus one; 0 for none); the next name of both in `next`.
  uint8_t first[16][128] = {};
  uint8_t next[kCount] = {};

  SharedNames() {
    for (size_t i = kCount; i-- > 0;) {
      const std::string& n = names[i];
      uint8_t& head = first[n.size()][static_cast<unsigned char>(n[0])];
      next[i] = head;
      head = static_cast<uint8_t>(i + 1);
    }
  }
};

const SharedNames& shared_names() {
  static const SharedNames names;
  return names;
}

bool block_kind_indexed_names = true;

}  // namespace

const std::string* BlockKind::shared_name(std::string_view k) {
  const SharedNames& x = shared_names();
  if (!block_kind_indexed_names) {
    for (const std::string& n : x.names)
      if (n.size() == k.size() && n[0] == k[0] && std::string_view(n) == k) return &n;
    return nullptr;
  }
  const size_t size = k.size();
  const auto c = static_cast<unsigned char>(k[0]);
  if (size >= 16 || c >= 128) return nullptr;
  // Up to 15 bytes as two loads of a word or of half of one (overlapping), or bytes.
  auto same = [size](const char* a, const char* b) {
    if (size >= 8) {
      uint64_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 8);
      std::memcpy(&b0, b, 8);
      std::memcpy(&a1, a + size - 8, 8);
      std::memcpy(&b1, b + size - 8, 8);
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (size >= 4) {
      uint32_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 4);
      std::memcpy(&b0, b, 4);
      std::memcpy(&a1, a + size - 4, 4);
      std::memcpy(&b1, b + size - 4, 4);
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    for (size_t i = 1; i < size; ++i)
      if (a[i] != b[i]) return false;
    return true;  // the first byte is the index's
  };
  for (uint8_t at = x.first[size][c]; at != 0; at = x.next[at - 1]) {
    const std::string& n = x.names[at - 1];
    if (same(n.data(), k.data())) return &n;
  }
  return nullptr;
}

void block_kind_indexed_names_for_tests(bool on) { block_kind_indexed_names = on; }

std::ostream& operator<<(std::ostream& out, const BlockKind& kind) { return out << kind.view(); }

namespace {

// Everything of one block but its children.
BlockSpec copy_head(const BlockSpec& from) {
  BlockSpec head;
  head.type = from.type;
  head.text = from.text;
  head.attrs = from.attrs;
  head.color = from.color;
  head.cols = from.cols;
  head.cells = from.cells;
  return head;
}

}  // namespace

// Vectors of blocks then move them when they grow instead of copying whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<BlockSpec>);
// A reader makes one for every line or two it reads: its size is memory touched per byte.
static_assert(sizeof(BlockSpec) <= 96);

BlockSpec::BlockSpec(const BlockSpec& other) : BlockSpec(copy_head(other)) {
  // Each block's children vector is filled whole before any of them is visited, so the
  // pointers on the stack stay valid.
  std::vector<std::pair<const BlockSpec*, BlockSpec*>> stack{{&other, this}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    to->kids.reserve(from->kids.size());
    for (const BlockSpec& kid : from->kids) to->kids.push_back(copy_head(kid));
    for (size_t i = from->kids.size(); i-- > 0;) {
      if (!from->kids[i].kids.empty()) stack.emplace_back(&from->kids[i], &to->kids[i]);
    }
  }
}

// Copies first: `other` may lie inside the tree being replaced.
BlockSpec& BlockSpec::operator=(const BlockSpec& other) {
  if (this != &other) *this = BlockSpec(other);
  return *this;
}

BlockSpec::~BlockSpec() {
  if (kids.empty()) return;
  // Every block is emptied of its children before it is destroyed, so no destructor below
  // this one has children to destroy.
  std::vector<BlockSpec> pending = std::move(kids);
  while (!pending.empty()) {
    BlockSpec last = std::move(pending.back());
    pending.pop_back();
    std::move(last.kids.begin(), last.kids.end(), std::back_inserter(pending));
  }
}

BlockSpec block_spec_new(std::string type) {
  BlockSpec spec;
  spec.type = std::move(type);
  return spec;
}

BlockSpec block_spec_with_text(std::string type, RichText text) {
  BlockSpec spec = block_spec_new(std::move(type));
  spec.text = std::move(text);
  return spec;
}

BlockSpec block_spec_with_attr(BlockSpec spec, std::string key, JsonValue value) {
  spec.attrs.insert_or_assign(std::move(key), std::move(value));
  return spec;
}

BlockSpec block_spec_paragraph(std::string_view text) {
  return block_spec_with_text("p", rich_text_from_str(text));
}

namespace {

BlockSpec spec_head(const ViewBlock& block) {
  BlockSpec spec = block_spec_new(block.type);
  spec.color = block.color;
  spec.text = block.text;
  spec.attrs = block.attrs;
  spec.cols.reserve(block.columns.size());
  for (const ViewTableColumn& c : block.columns) spec.cols.push_back(c.width);
  return spec;
}

// A block without its children; cells (in ascending column-id order) only for a "row".
BlockSpec block_without_children(const ViewBlock& block) {
  BlockSpec spec = spec_head(block);
  if (block.type == "row") {
    spec.cells.reserve(block.cells.size());
    for (const auto& [col, text] : block.cells) spec.cells.push_back(text);
  }
  return spec;
}

// Appends the specs of `ids` to `out`, depth first with an explicit stack: the view accepts
// any nesting, and one call per level would not fit the call stack. A table brings only its
// rows, which have no children here.
void append_children(const PageView& view, std::span<const std::string> ids,
                     std::vector<BlockSpec>& out) {
  struct Frame {
    std::span<const std::string> ids;
    size_t next;
    // Only the top frame's list grows, so the lists of the frames below it never move.
    std::vector<BlockSpec>* out;
  };
  out.reserve(out.size() + ids.size());
  std::vector<Frame> stack{{ids, 0, &out}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.ids.size()) {
      stack.pop_back();
      continue;
    }
    const ViewBlock* block = view_block(view, f.ids[f.next++]);
    if (!block) continue;
    if (block->type == "table") {
      f.out->push_back(view_table_to_spec(view, *block));
      continue;
    }
    BlockSpec& spec = f.out->emplace_back(block_without_children(*block));
    if (block->children.empty()) continue;
    spec.kids.reserve(block->children.size());
    stack.push_back({block->children, 0, &spec.kids});
  }
}

}  // namespace

std::vector<BlockSpec> view_children_to_specs(const PageView& view,
                                              std::span<const std::string> ids) {
  std::vector<BlockSpec> out;
  append_children(view, ids, out);
  return out;
}

BlockSpec view_block_to_spec(const PageView& view, const ViewBlock& block) {
  BlockSpec spec = block_without_children(block);
  append_children(view, block.children, spec.kids);
  return spec;
}

BlockSpec view_table_to_spec(const PageView& view, const ViewBlock& table) {
  BlockSpec spec = spec_head(table);
  spec.kids = view_rows_to_specs(view, table);
  return spec;
}

std::vector<BlockSpec> view_rows_to_specs(const PageView& view, const ViewBlock& table) {
  std::vector<BlockSpec> out;
  out.reserve(table.children.size());
  for (const std::string& id : table.children) {
    if (const ViewBlock* row = view_block(view, id)) out.push_back(view_row_to_spec(table, *row));
  }
  return out;
}

BlockSpec view_row_to_spec(const ViewBlock& table, const ViewBlock& row) {
  BlockSpec spec = block_spec_new("row");
  spec.color = row.color;
  spec.attrs = row.attrs;
  spec.cells.reserve(table.columns.size());
  for (const ViewTableColumn& c : table.columns) {
    auto it = row.cells.find(c.id);
    spec.cells.push_back(it == row.cells.end() ? RichText{} : it->second);
  }
  return spec;
}

}  // namespace vell
