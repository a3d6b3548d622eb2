// A detached tree of page blocks: kind, text, attributes, colour, children and, for tables,
// column widths and row cells, with no block ids and no order keys. The page editor turns it
// into block registers; importers, paste, templates and export build or read it.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/mark_attrs.hpp"
#include "crdt/out_of_line.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// A block's kind: one pointer. The kinds the system names (and "") are shared constant texts, so
// setting, copying and moving one allocates nothing; any other name, which every layer passes
// through unchanged, is held on the heap. Reads as a `const std::string&` or a string view.
class BlockKind {
 public:
  BlockKind() noexcept = default;
  BlockKind(std::string_view k) { set(k); }
  BlockKind(const char* k) { set(std::string_view(k)); }
  BlockKind(const std::string& k) { set(std::string_view(k)); }
  BlockKind(std::string&& k) { set(std::move(k)); }
  BlockKind(const BlockKind& o) : p_(o.owned() ? own(*o.owned()) : o.p_) {}
  BlockKind(BlockKind&& o) noexcept : p_(std::exchange(o.p_, 0)) {}
  BlockKind& operator=(const BlockKind& o) {
    if (this != &o) {
      if (const std::string* s = o.owned())
        set(std::string_view(*s));
      else
        reset(o.p_);
    }
    return *this;
  }
  BlockKind& operator=(BlockKind&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, 0));
    return *this;
  }
  BlockKind& operator=(std::string_view k) { return set(k); }
  BlockKind& operator=(const char* k) { return set(std::string_view(k)); }
  BlockKind& operator=(const std::string& k) { return set(std::string_view(k)); }
  BlockKind& operator=(std::string&& k) { return set(std::move(k)); }
  ~BlockKind() { reset(0); }

  const std::string& str() const {
    return p_ == 0 ? empty_name() : *reinterpret_cast<const std::string*>(p_ & ~kOwned);
  }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  std::string_view view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  size_t length() const { return str().size(); }
  bool empty() const { return p_ == 0; }
  char operator[](size_t i) const { return str()[i]; }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  std::string substr(size_t pos = 0, size_t n = std::string::npos) const {
    return str().substr(pos, n);
  }
  int compare(std::string_view s) const { return view().compare(s); }

  // A shared name is never held on the heap, so two of them are equal exactly when their
  // pointers are.
  friend bool operator==(const BlockKind& a, const BlockKind& b) {
    if (a.p_ == b.p_) return true;
    return a.owned() && b.owned() && *a.owned() == *b.owned();
  }
  template <class S>
    requires std::convertible_to<const S&, std::string_view> &&
             (!std::same_as<std::remove_cvref_t<S>, BlockKind>)
  friend bool operator==(const BlockKind& a, const S& b) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const BlockKind& a, const BlockKind& b) {
    return a.view() <=> b.view();
  }
  template <class S>
    requires std::convertible_to<const S&, std::string_view> &&
             (!std::same_as<std::remove_cvref_t<S>, BlockKind>)
  friend std::strong_ordering operator<=>(const BlockKind& a, const S& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const BlockKind& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const BlockKind& b) {
    std::string out(a);
    out += b.view();
    return out;
  }

 private:
  static constexpr uintptr_t kOwned = 1;
  static const std::string& empty_name() {
    static const std::string name;
    return name;
  }
  // The shared text of a kind the system names, or null.
  static const std::string* shared_name(std::string_view k);
  static uintptr_t own(std::string_view k) {
    return reinterpret_cast<uintptr_t>(new std::string(k)) | kOwned;
  }
  static uintptr_t own(std::string&& k) {
    return reinterpret_cast<uintptr_t>(new std::string(std::move(k))) | kOwned;
  }
  std::string* owned() const {
    return (p_ & kOwned) ? reinterpret_cast<std::string*>(p_ & ~kOwned) : nullptr;
  }
  void reset(uintptr_t p) noexcept {
    delete owned();
    p_ = p;
  }
  BlockKind& set(std::string_view k) {
    if (k.empty()) {
      reset(0);
    } else if (const std::string* s = shared_name(k)) {
      reset(reinterpret_cast<uintptr_t>(s));
    } else if (std::string* mine = owned()) {
      mine->assign(k);
    } else {
      p_ = own(k);
    }
    return *this;
  }
  BlockKind& set(std::string&& k) {
    if (k.empty() || shared_name(k) != nullptr || owned() != nullptr)
      return set(std::string_view(k));
    p_ = own(std::move(k));
    return *this;
  }

  // 0 for "", a shared name's address, or an owned text's address with kOwned set.
  uintptr_t p_ = 0;
};

std::ostream& operator<<(std::ostream& out, const BlockKind& kind);

// Off, a kind's name is looked for among the shared ones a name at a time, not by its length
// and first byte: the same kinds, for tests to compare with.
void block_kind_indexed_names_for_tests(bool on);

// A block's attributes, in key order: the sorted entries of a segment's marks, so all of them
// sit in one allocation (none while empty) and a copy shares them until one of the two
// changes. A reader sets one or two on a block of every few lines it reads. Made from and
// turned into the page view's map.
class BlockSpecAttrs : public MarkAttrs {
 public:
  BlockSpecAttrs() = default;
  BlockSpecAttrs(std::initializer_list<std::pair<const std::string, JsonValue>> list)
      : MarkAttrs(list) {}
  BlockSpecAttrs(const BlockAttrs& map) { assign(map); }
  BlockSpecAttrs& operator=(const BlockAttrs& map) {
    clear();
    assign(map);
    return *this;
  }
  BlockAttrs to_map() const { return BlockAttrs(begin(), end()); }

 private:
  void assign(const BlockAttrs& map) {
    reserve(map.size());
    for (const auto& [key, value] : map) emplace_hint(end(), key, value);
  }
};

// Copying and destroying walk the tree with an explicit stack rather than once per level, so a
// tree of any depth fits the call stack. A new field must also be copied in `copy_head`. The
// attributes, the colour and the table parts, which most blocks lack, are held out of line (a
// pointer each): a reader makes a record for every line it reads.
struct BlockSpec {
  BlockSpec() = default;
  BlockSpec(const BlockSpec& other);
  BlockSpec(BlockSpec&& other) noexcept = default;
  BlockSpec& operator=(const BlockSpec& other);
  BlockSpec& operator=(BlockSpec&& other) noexcept = default;
  ~BlockSpec();

  BlockKind type;
  // Present for the kinds that carry text (possibly empty), absent for the others.
  std::optional<RichText> text;
  BlockSpecAttrs attrs;
  // "default" when none is set.
  BlockColor color;
  std::vector<BlockSpec> kids;
  // A table's column widths, one per column; none = the default width.
  OutOfLineVector<std::optional<int64_t>> cols;
  // A table row's cells, one per column of the table, in column order.
  OutOfLineVector<RichText> cells;
};

// Colour "default", no text, nothing else.
BlockSpec block_spec_new(std::string type);
BlockSpec block_spec_with_text(std::string type, RichText text);
// Replaces an earlier value of the same key.
BlockSpec block_spec_with_attr(BlockSpec spec, std::string key, JsonValue value);
// A "p" whose text is present: one plain segment, or no segment for the empty text.
BlockSpec block_spec_paragraph(std::string_view text);

// ---- From a page view -----------------------------------------------------------------------
// Copies of what the view shows; the view is left unchanged.

// One spec per id that names a block of the view (others are skipped), in order: pass the
// view's roots for a whole page, or a block's children for its subtree.
std::vector<BlockSpec> view_children_to_specs(const PageView& view,
                                              std::span<const std::string> ids);
// Cells (in ascending column-id order) only when the block's type is "row".
BlockSpec view_block_to_spec(const PageView& view, const ViewBlock& block);
// Column widths and flat rows, each row's cells laid out by the table's column order.
BlockSpec view_table_to_spec(const PageView& view, const ViewBlock& table);
std::vector<BlockSpec> view_rows_to_specs(const PageView& view, const ViewBlock& table);
// A "row" with one cell per column of the table (empty where the row has none); no text,
// children or column widths.
BlockSpec view_row_to_spec(const ViewBlock& table, const ViewBlock& row);

}  // namespace vell
