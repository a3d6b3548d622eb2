#include "engine/io/to_blocks.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <queue>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crdt/block_json.hpp"
#include "crdt/panic.hpp"
#include "crdt/views.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

const RE2& checked(const RE2& re) {
  if (!re.ok()) VELL_PANIC("patrón del lector de Markdown inválido");
  return re;
}

#define VELL_LINE_END R"((?:\r\n|[\n\r\x{85}\x{2028}\x{2029}])?\z)"
#define VELL_LINE_CHAR R"([^\n\r\x{85}\x{2028}\x{2029}])"
#define VELL_PATTERN(name, text) \
  const RE2& name() {            \
    static const RE2 re(text);   \
    return checked(re);          \
  }

VELL_PATTERN(summary_heading_re,
             "^(#{1,3})[\\t\\n\\x0B\\x0C\\r ]+(" VELL_LINE_CHAR "*)" VELL_LINE_END)
VELL_PATTERN(summary_re, R"((?is)<summary[^>]*>(.*?)</summary>)")
VELL_PATTERN(image_file_name_re,
             R"((?i)^[^/\\]+\.(png|jpe?g|gif|webp|svg|heic|heif|bmp|tiff?|avif)\z)")
VELL_PATTERN(bold_tag_re, R"((?i)</?(strong|b)>)")
VELL_PATTERN(details_open_re, R"((?i)<details(?:[\t\n\x0B\x0C\r ][^>]*)?>)")
VELL_PATTERN(details_close_re, R"((?i)</details[\t\n\x0B\x0C\r ]*>)")
VELL_PATTERN(aside_open_re, R"((?i)<aside(?:[\t\n\x0B\x0C\r ][^>]*)?>)")
VELL_PATTERN(aside_close_re, R"((?i)</aside[\t\n\x0B\x0C\r ]*>)")

#undef VELL_PATTERN

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }

extern bool simple_lines_on;  // see below

// `is_blank_text` without a call for the usual line, which starts with a printable ASCII
// character (never white space), perhaps after spaces and tabs.
[[gnu::always_inline]] inline bool blank_line(std::string_view l) {
  if (l.empty()) return true;
  unsigned char c = static_cast<unsigned char>(l[0]);
  if (c > ' ' && c < 0x80) return false;
  // The same after spaces and tabs (an indented line, an item's child).
  if ((c == ' ' || c == '\t') && simple_lines_on) {
    size_t k = 1;
    while (k < l.size() && (l[k] == ' ' || l[k] == '\t')) ++k;
    if (k == l.size()) return true;
    c = static_cast<unsigned char>(l[k]);
    if (c > ' ' && c < 0x80) return false;
  }
  // `is_blank_text` tells most lines beginning past ASCII (a line of an emoji, say) by their
  // first byte; the reading of every character stays for the tests' comparison.
  return simple_lines_on ? is_blank_text(l) : is_blank_text_reading(l);
}

// Whether a line is exactly "$$" (a display equation's opening or closing line), in line: the
// verified reader asks of every line.
inline bool is_dollars_line(std::string_view l) {
  return l.size() == 2 && l[0] == '$' && l[1] == '$';
}

// A definition's line starts with "[" or a space: most lines are told apart without a call.
bool may_define_link(std::string_view l) { return !l.empty() && (l[0] == '[' || l[0] == ' '); }

// "^=+[\t\n\x0B\x0C\r ]*\z" (or with "-") by hand: a run of the character, then only that
// white space.
inline bool setext_underline(std::string_view line, char c) {
  size_t k = 0;
  while (k < line.size() && line[k] == c) ++k;
  if (k == 0) return false;
  for (; k < line.size(); ++k)
    if (line[k] != ' ' && (line[k] < '\t' || line[k] > '\r')) return false;
  return true;
}

// A prefix test the compiler sees whole: the line loop tries several on every line, and the
// library's takes a C string's length first, out of line.
template <size_t N>
bool begins(std::string_view s, const char (&prefix)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), prefix, N - 1) == 0;
}

// The same in any case, for a lower-case ASCII prefix.
template <size_t N>
bool begins_ci(std::string_view s, const char (&prefix)[N]) {
  if (s.size() < N - 1) return false;
  for (size_t k = 0; k + 1 < N; ++k) {
    const char c = s[k];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != prefix[k]) return false;
  }
  return true;
}

size_t indent_columns(std::string_view line, size_t* bytes) {
  size_t cols = 0, i = 0;
  for (; i < line.size() && is_space_tab(line[i]); ++i)
    cols = line[i] == '\t' ? (cols / 4 + 1) * 4 : cols + 1;
  *bytes = i;
  return cols;
}

std::string_view strip_indent_columns(std::string_view line, size_t limit) {
  size_t cols = 0, i = 0;
  while (i < line.size() && cols < limit && is_space_tab(line[i])) {
    cols = line[i] == '\t' ? (cols / 4 + 1) * 4 : cols + 1;
    ++i;
  }
  return line.substr(i);
}

[[gnu::noinline]] std::string_view rtrim_md_slow(std::string_view s) {
  std::string_view t = trim_md_white_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// In line: a pasted run of "$$" lines trims every line two or three times.
[[gnu::always_inline]] inline std::string_view rtrim_md(std::string_view s) {
  // Most lines end in a printable ASCII byte: nothing to trim, and no scan from the front.
  if (s.empty()) return s;
  const auto last = static_cast<unsigned char>(s.back());
  if (last > ' ' && last < 0x7F) return s;
  return rtrim_md_slow(s);
}

template <class Lines>
std::string join(const Lines& lines, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (k > from) out += '\n';
    out += lines[k];
  }
  return out;
}

RichText plain_run(std::string_view text) {
  RichText r;
  // Made in its place: a reader makes one for most blocks.
  if (!text.empty()) {
    r.reserve(1);
    r.emplace_back().text = text;
  }
  return r;
}

// A flag a block carries, set true. Most blocks that carry one carry nothing else (a done
// task, a toggle, a table's header row): their attributes are then a set shared by all of
// them and never freed, not a heap block each.
enum class BlockFlag : uint8_t { kChecked, kToggle, kHeaderRow };
void set_flag(BlockSpecAttrs& attrs, BlockFlag flag) {
  static constexpr const char* kKeys[] = {"checked", "toggle", "header_row"};
  const auto f = static_cast<size_t>(flag);
  if (!attrs.empty()) {
    attrs[kKeys[f]] = true;
    return;
  }
  static const std::array<BlockSpecAttrs, 3> kShared = [] {
    std::array<BlockSpecAttrs, 3> sets;
    for (size_t k = 0; k < sets.size(); ++k) {
      sets[k][kKeys[k]] = true;
      sets[k].make_permanent();
    }
    return sets;
  }();
  attrs = kShared[f];
}

// Off in tests only: every language, icon, attachment and TeX makes a set of its own.
bool repeated_attrs_on = true;

// Attribute sets of one entry whose value a page tends to repeat: a code block's language, a
// callout's icon, an attachment's id, an equation's TeX. One reading keeps the set it made
// last for each key, and a fresh block of the same value takes a copy of it, shared until one
// of the two changes (a change copies the entries first, so each block's attributes stay its
// own), not a heap block of its own. A block of another value makes its set as before.
class RepeatedAttrs {
 public:
  enum Key : uint8_t { kLang, kIcon, kAtt, kTex, kKeys };
  // Adds the entry `key` = `value` (for the icon, the object of the emoji `value`) unless the
  // key is there already; into an empty set, a copy of the last one made when its value is
  // the same.
  void set(BlockSpecAttrs& attrs, Key key, std::string_view value) {
    if (!attrs.empty() || !repeated_attrs_on) {
      make(attrs, key, value);
      return;
    }
    BlockSpecAttrs& last = last_[key];
    if (!last.empty()) {
      // The kept set is as `make` built it: a copy that changes copies its entries first.
      const std::string* held = text_of(last.begin()->second, key);
      if (held != nullptr && held->size() == value.size() &&
          std::memcmp(held->data(), value.data(), value.size()) == 0) {
        attrs = last;
        return;
      }
    }
    make(attrs, key, value);
    last = attrs;
  }

 private:
  static void make(BlockSpecAttrs& attrs, Key key, std::string_view value) {
    static constexpr const char* kNames[] = {"lang", "icon", "att", "tex"};
    if (key == kIcon)
      // `icon_value`'s object of an emoji, its one entry made in place.
      attrs.try_emplace(kNames[key], JsonObject::of_texts({{"emoji", value}}));
    else
      attrs.try_emplace(kNames[key], std::in_place_type<std::string>, value);
  }
  static const std::string* text_of(const JsonValue& v, Key key) {
    if (key != kIcon) return v.as_string();
    const JsonObject* o = v.as_object();
    return o != nullptr && o->size() == 1 ? o->entry(0).second.as_string() : nullptr;
  }
  std::array<BlockSpecAttrs, kKeys> last_;
};

struct Node {
  BlockKind kind;
  std::vector<size_t> kids;
  std::vector<RichText> cells;
  std::vector<std::optional<int64_t>> cols;
  std::optional<RichText> text;
  BlockSpecAttrs attrs;
};

constexpr size_t kNoNode = ~size_t{0};

// Children, or a level's top blocks, as a chain through the nodes: no list allocated per node.
struct KidList {
  size_t first = kNoNode, last = kNoNode, count = 0;
};

// A node of the general reader: the block as it will be handed over (its text, attributes and
// table parts in place, so handing it over is one move) and its children as a chain.
struct GNode {
  BlockSpec spec;
  KidList kids;
  size_t next = kNoNode;  // the next node of the list this one is in

  // Whether destroying this node would free nothing: what handing its block over leaves (a
  // text list without room, no kind of its own, attributes, colour, children or table parts).
  // The reader frees a node for every line or two; the storage of such nodes is given back
  // without running their destructors, which would have nothing to do.
  bool holds_nothing() const {
    return spec.type.empty() && (!spec.text || spec.text->capacity() == 0) &&
           spec.attrs.begin() == nullptr && spec.color.is_default() && spec.kids.capacity() == 0 &&
           &spec.cols.get() == &kNoCols.get() && &spec.cells.get() == &kNoCells.get();
  }
  // Without a vector of its own, a list reads as the one shared empty vector (named once, no
  // guard of a local static asked at every node).
  static const OutOfLineVector<std::optional<int64_t>> kNoCols;
  static const OutOfLineVector<RichText> kNoCells;
  // The general reader frees few blocks of its own: its arena keeps a chunk it gives back.
  static constexpr bool kChunkKept = true;
};

const OutOfLineVector<std::optional<int64_t>> GNode::kNoCols;
const OutOfLineVector<RichText> GNode::kNoCells;

// Nodes by number, in chunks that never move: numbers stay valid as nodes are added (no list
// reserved per line, no copy when it grows), and the chunks below a number can be given back
// once no node there is used again.
template <class N>
class NodeArena {
 public:
  static constexpr size_t kShift = 8;
  static constexpr size_t kChunk = size_t{1} << kShift;

  N& operator[](size_t id) { return chunks_[id >> kShift].get()[id & (kChunk - 1)]; }
  const N& operator[](size_t id) const { return chunks_[id >> kShift].get()[id & (kChunk - 1)]; }
  size_t size() const { return size_; }
  // In line: a reader makes a node for every line or two.
  [[gnu::always_inline]] N& emplace_back() {
    if ((size_ & (kChunk - 1)) == 0) add_chunk();
    return (*this)[size_++];
  }
  // Gives back every whole chunk of nodes numbered below `id`; those numbers are not used
  // again. In line: the top level asks at every root, and mostly nothing is to free.
  [[gnu::always_inline]] void release_below(size_t id) {
    for (size_t c = released_; c < (id >> kShift) && c < chunks_.size(); ++c) recycle(c);
    released_ = std::max(released_, id >> kShift);
  }

 private:
  // For a node type that asks it (`kChunkKept`), a chunk given back is kept for the next one
  // the reader needs, its nodes made afresh: a reader that streams its nodes uses a chunk or
  // two over and over, and no 32 KiB block goes back to the heap every 256 nodes (where the
  // small blocks of the result made next would be cut from it, each a slower allocation).
  // Others free it: a reader that frees many small blocks of its own has the heap merge them
  // at each chunk it allocates, not all at once after it.
  static constexpr bool kKeep = requires { N::kChunkKept; };
  [[gnu::noinline]] void add_chunk() {
    if (spare_ != nullptr) {
      chunks_.push_back(std::move(spare_));
      return;
    }
    chunks_.emplace_back(new_chunk());
  }
  [[gnu::noinline]] void recycle(size_t c) {
    std::unique_ptr<N, FreeChunk> chunk = std::move(chunks_[c]);
    if (!kKeep || chunk == nullptr || spare_ != nullptr) return;
    N* p = chunk.get();
    for (size_t k = 0; k < kChunk; ++k) {
      if constexpr (requires(const N& n) { n.holds_nothing(); })
        if (p[k].holds_nothing()) {
          ::new (static_cast<void*>(p + k)) N;
          continue;
        }
      p[k].~N();
      ::new (static_cast<void*>(p + k)) N;
    }
    spare_ = std::move(chunk);
  }
  // A chunk's nodes are all made with it (default-initialised: every member has its own
  // initialiser, no zeroing first) and all ended with it; a node type that can tell it holds
  // nothing (`holds_nothing`) is not destroyed then.
  // Both out of line: a chunk is made and freed once per 256 nodes.
  struct FreeChunk {
    [[gnu::noinline]] void operator()(N* p) const noexcept {
      for (size_t k = 0; k < kChunk; ++k) {
        if constexpr (requires(const N& n) { n.holds_nothing(); })
          if (p[k].holds_nothing()) continue;
        p[k].~N();
      }
      ::operator delete(static_cast<void*>(p));
    }
  };
  [[gnu::noinline]] static std::unique_ptr<N, FreeChunk> new_chunk() {
    static_assert(alignof(N) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    static_assert(std::is_nothrow_default_constructible_v<N>);
    N* p = static_cast<N*>(::operator new(sizeof(N) * kChunk));
    for (size_t k = 0; k < kChunk; ++k) ::new (static_cast<void*>(p + k)) N;
    return std::unique_ptr<N, FreeChunk>(p);
  }
  std::vector<std::unique_ptr<N, FreeChunk>> chunks_;
  std::unique_ptr<N, FreeChunk> spare_;
  size_t size_ = 0;
  size_t released_ = 0;
};

// Off in tests only: every reader holds all its nodes to the end, as the one reading to compare
// the handing over with.
bool streaming_on = true;
// Off in tests only: the general reader searches lines beyond ASCII with the container and
// summary patterns, and every level of a nested container reads its line again, as the reading
// to compare the hand-written searches and what the levels hand down with.
bool hand_down_on = true;
// Off in tests only: the verified reader writes every block, and compares its whole rendering,
// the long way.
bool verified_shortcuts_on = true;
// Off in tests only: the verified reader reads a line of prose alone as it reads any line, and
// compares a rendering whose lines are the text's own record by record.
bool verified_plain_ways_on = true;
// Off in tests only: a strict reading takes no batch of the normal one whole, only its parts.
bool retry_whole_batches_on = true;
// Off in tests only: both readers parse every marked line, and the general reader asks every
// line beginning with "[" whether it defines a link.
bool simple_lines_on = true;
// Off in tests only: every top-level leaf line's block is made in a node and handed over from
// there.
bool direct_blocks_on = true;
// Off in tests only: a line of "- ", "1. " or a heading's marker before a letter goes through
// the construct tests and the line's record (at the top level, one of prose alone does too).
bool marked_lines_on = true;

struct State {
  bool paragraph_open = false;
  size_t paragraph = 0;
  KidList roots;
  std::vector<std::pair<size_t, size_t>> stack;  // (indentation, node)
  size_t blank_lines = 0;
  bool emitted = false;
  // Whether the last root made straight in the result (no node left of it, `roots` emptied) is
  // an ordered item: what a numbered item after it asks of the root before it.
  bool last_root_ol = false;
};

// One line as a level of the reader sees it: a view into the text (or into a line the reader
// made), with the container tags it holds counted once. Inner levels narrow these views in
// place (indentation, quote markers, the part after an opening tag), so nested containers and
// quotes never copy their lines; stripping leading white space or a quote marker changes no tag.
// The counts of the few lines that hold tags stand in a list of the reader's, so the record of
// every line stays at 24 bytes (the list of a text's lines is most of the reader's own memory).
struct LineRef {
  std::string_view text;
  uint32_t tags = 0;          // when counted: 0 for no tag, else the counts' place in the list
  bool counted = false;       // the four counts are this view's
  bool hint_known = false;    // `summary_hint` is this view's
  bool summary_hint = false;  // holds "<" and "ummary" in any case (a summary may start here)

  void set(std::string_view t) {
    text = t;
    counted = false;
    hint_known = false;
  }
  // `t` is the view without a front part: only white space or quote markers when `tags_kept`
  // (no tag starts there, so none changes), else up to the end of a tag. No later place can
  // hold "ummary" where the whole view had none.
  void drop_front(std::string_view t, bool tags_kept) {
    if (!hand_down_on) return set(t);
    text = t;
    counted = counted && tags_kept;
    hint_known = hint_known && !summary_hint;
  }
};
static_assert(sizeof(LineRef) <= 24);

size_t count_matches(std::string_view l, const RE2& re) {
  size_t n = 0, pos = 0;
  re2::StringPiece m;
  while (pos <= l.size() && re.Match(l, pos, l.size(), RE2::UNANCHORED, &m, 1)) {
    ++n;
    pos = static_cast<size_t>(m.data() - l.data()) + std::max<size_t>(m.size(), 1);
  }
  return n;
}

// Whether `l` may hold `needle` (lower case ASCII) in any case: each tag pattern needs its
// name. A line with other than ASCII counts as a yes, since the patterns' case folding also
// takes some other letters ("ſ" for "s").
bool contains_ci(std::string_view l, std::string_view needle) {
  for (char c : l)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  for (size_t k = 0; k + needle.size() <= l.size(); ++k) {
    size_t j = 0;
    while (j < needle.size() && (l[k + j] | 0x20) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

// The first container tag at or after `from`: its start, or npos; its size in `length`. The
// reader's lines are well-formed UTF-8 (its input is decoded first), which the hand-written
// search reads as the patterns do.
size_t find_container_tag(std::string_view l, bool aside, bool closing, size_t from,
                          size_t* length) {
  if (hand_down_on || is_ascii(l))
    return md_find_tag(l, aside ? "aside" : "details", closing, from, length);
  const RE2& re = aside ? (closing ? aside_close_re() : aside_open_re())
                        : (closing ? details_close_re() : details_open_re());
  re2::StringPiece m;
  if (from > l.size() || !re.Match(l, from, l.size(), RE2::UNANCHORED, &m, 1))
    return std::string_view::npos;
  *length = m.size();
  return static_cast<size_t>(m.data() - l.data());
}

// The first summary in `text` (groups as the pattern gives them), by hand.
bool find_summary(std::string_view text, re2::StringPiece m[2]) {
  if (!hand_down_on && !is_ascii(text))
    return summary_re().Match(text, 0, text.size(), RE2::UNANCHORED, m, 2);
  size_t start, end, inner_start, inner_end;
  if (!md_find_summary(text, &start, &end, &inner_start, &inner_end)) return false;
  m[0] = re2::StringPiece(text.data() + start, end - start);
  m[1] = re2::StringPiece(text.data() + inner_start, inner_end - inner_start);
  return true;
}

bool has_ummary(std::string_view l) { return md_holds_ummary(l); }

// Byte classes of the hand-read marked line: 1 prose, 2 also inside a code span, 4 in an
// address after its "http(s)://", 8 an ASCII letter or digit (`simple_alnum`).
constexpr uint8_t kSimpleAlnum = 8;
constexpr std::array<uint8_t, 256> kSimpleLineClass = [] {
  std::array<uint8_t, 256> t{};
  auto set = [&](std::string_view bytes, uint8_t c) {
    for (unsigned char b : bytes) t[b] |= c;
  };
  for (int b = '0'; b <= '9'; ++b) t[b] = 1 | 2 | 4 | kSimpleAlnum;
  for (int b = 'a'; b <= 'z'; ++b) t[b] = t[b - 32] = 1 | 2 | 4 | kSimpleAlnum;
  set(" ,;'\"!()", 1 | 2);
  set(".:?/-", 1 | 2 | 4);
  set("*_[]#=+~^|{}%@", 2);
  set("_=#~+@", 4);
  return t;
}();

bool ascii_letter(char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }

constexpr bool simple_alnum(char c) {
  return static_cast<unsigned>((c | 0x20) - 'a') < 26u || static_cast<unsigned>(c - '0') < 10u;
}
static_assert([] {
  for (int b = 0; b < 256; ++b)
    if (((kSimpleLineClass[b] & kSimpleAlnum) != 0) != simple_alnum(static_cast<char>(b)))
      return false;
  return true;
}());

// The first `c` in `s` at or after `from`; npos for none.
size_t find_byte(std::string_view s, char c, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* at = std::memchr(s.data() + from, c, s.size() - from);
  return at ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
}

// Whether every byte of `v` is of class `c`.
bool all_of_class(std::string_view v, uint8_t c) {
  for (unsigned char b : v)
    if ((kSimpleLineClass[b] & c) == 0) return false;
  return true;
}

// Whether `s` holds "http" or "www." in any case more often than `http_allowed` and never.
// Off, it is read a place at a time (what the sixteen at a time stand for).
bool address_blocks_on = true;
bool holds_address_start_bytewise(std::string_view s, size_t http_allowed, size_t from,
                                  size_t http) {
  // Whether an address starts at `k` (REQUIRES: k + 4 <= size).
  auto starts_at = [&](size_t k) {
    const char c = static_cast<char>(s[k] | 0x20);
    if (c == 'h')
      return (s[k + 1] | 0x20) == 't' && (s[k + 2] | 0x20) == 't' && (s[k + 3] | 0x20) == 'p' &&
             ++http > http_allowed;
    if (c == 'w') return (s[k + 1] | 0x20) == 'w' && (s[k + 2] | 0x20) == 'w' && s[k + 3] == '.';
    return false;
  };
  const size_t n = s.size();
  size_t k = from;
  // Eight places at a time, skipped when none holds "h" or "w" in either case (a long marked
  // line, such as a pasted run of emphasis, holds few).
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto any_zero = [&](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  for (; k + 11 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + k, 8);
    w |= 0x2020202020202020u;
    if (!any_zero(w ^ (0x68 * kOnes)) && !any_zero(w ^ (0x77 * kOnes))) continue;
    for (size_t j = k; j < k + 8; ++j)
      if (starts_at(j)) return true;
  }
  for (; k + 4 <= n; ++k)
    if (starts_at(k)) return true;
  return false;
}

bool holds_address_start(std::string_view s, size_t http_allowed) {
#if defined(__SSE2__)
  // Sixteen places at a time, each tested for both words at once from the four loads that
  // start there (prose holds "h" and "w" often enough that a skip by letter seldom skips).
  // The last load of a step ends 19 bytes past its first place, never past the text; the
  // places left (and a short line's) are tested in a copy padded with NULs, which match no
  // letter of either word.
  if (address_blocks_on) {
    const __m128i lower = _mm_set1_epi8(0x20);
    size_t http = 0;
    auto load = [](const char* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Whether a step of places from `p` finds "www.", or "http" once too often.
    auto step = [&](const char* p) {
      const __m128i a = _mm_or_si128(load(p), lower);
      const __m128i b = _mm_or_si128(load(p + 1), lower);
      const __m128i c = _mm_or_si128(load(p + 2), lower);
      const __m128i d = load(p + 3);
      const __m128i www = _mm_and_si128(_mm_and_si128(is(a, 'w'), is(b, 'w')),
                                        _mm_and_si128(is(c, 'w'), is(d, '.')));
      if (_mm_movemask_epi8(www) != 0) return true;
      const __m128i http_at =
          _mm_and_si128(_mm_and_si128(is(a, 'h'), is(b, 't')),
                        _mm_and_si128(is(c, 't'), is(_mm_or_si128(d, lower), 'p')));
      for (auto m = static_cast<unsigned>(_mm_movemask_epi8(http_at)); m != 0; m &= m - 1)
        if (++http > http_allowed) return true;
      return false;
    };
    const char* p = s.data();
    const size_t n = s.size();
    size_t k = 0;
    for (; k + 19 <= n; k += 16)
      if (step(p + k)) return true;
    // Under 19 left: every place a word can start at (three bytes before the end) is among
    // the sixteen of one step.
    const size_t left = n - k;
    if (left < 4) return false;
    char rest[32] = {};
    std::memcpy(rest, p + k, left);
    return step(rest);
  }
#endif
  return holds_address_start_bytewise(s, http_allowed, 0, 0);
}

// The characters of `s` and the marks on each, read by hand for a line of plain prose
// (letters, digits, spaces and ",.;:?!") with italic and bold runs ("*a*", "_a_", "**a**",
// "__a__") and code spans of one backtick around such prose, each run opening at the line's
// start or after a space and closing at its end, before a space or a mark of punctuation, its
// text starting and ending on a letter or digit; false for any other text (nothing past
// `kSimpleStyledMost` bytes).
constexpr size_t kSimpleStyledMost = 160;
struct SimpleStyled {
  char chars[kSimpleStyledMost];
  uint8_t bits[kSimpleStyledMost];
  size_t size = 0;
  bool operator==(const SimpleStyled& o) const {
    return size == o.size && std::memcmp(chars, o.chars, size) == 0 &&
           std::memcmp(bits, o.bits, size) == 0;
  }
};
bool simple_styled_prose(char c) {
  return simple_alnum(c) || c == ' ' || c == ',' || c == '.' || c == ';' || c == ':' ||
         c == '?' || c == '!';
}
bool read_simple_styled(std::string_view s, SimpleStyled& out) {
  const size_t n = s.size();
  out.size = 0;
  if (n == 0 || n > kSimpleStyledMost || s[0] == ' ' || s[n - 1] == ' ' ||
      holds_address_start(s, 0))
    return false;
  auto word_end = [&](size_t k) {
    return k == n || s[k] == ' ' || (simple_styled_prose(s[k]) && !simple_alnum(s[k]));
  };
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (simple_styled_prose(c)) {
      out.chars[out.size] = c;
      out.bits[out.size++] = 0;
      ++i;
      continue;
    }
    if (c != '*' && c != '_' && c != '`') return false;
    if (i > 0 && s[i - 1] != ' ') return false;
    const size_t len = c != '`' && i + 1 < n && s[i + 1] == c ? 2 : 1;
    const size_t from = i + len;
    if (from >= n || !simple_alnum(s[from])) return false;
    size_t to = from;
    while (to < n && (simple_alnum(s[to]) || s[to] == ' ')) ++to;
    if (to == n || s[to] != c || !simple_alnum(s[to - 1])) return false;
    for (size_t k = 1; k < len; ++k)
      if (to + k >= n || s[to + k] != c) return false;
    if (!word_end(to + len)) return false;
    const uint8_t bits = c == '`' ? kInlineCode : len == 2 ? kInlineBold : kInlineItalic;
    for (size_t k = from; k < to; ++k) {
      out.chars[out.size] = s[k];
      out.bits[out.size++] = bits;
    }
    i = to + len;
  }
  return true;
}

// A segment of `len` bytes at `p`, under `marks` when given, appended to `out`.
[[gnu::always_inline]] inline void append_simple_run(RichText& out, const char* p, size_t len,
                                                     const MarkAttrs* marks) {
  RichSegment& seg = out.emplace_back();
  if (marks != nullptr) seg.marks = *marks;
  // A pasted run of emphasis is a segment a letter.
  if (len == 1)
    seg.text.push_back(*p);
  else
    seg.text.assign(p, len);
}

}  // namespace

bool md_simple_inline_equivalent(std::string_view a, std::string_view b) {
  SimpleStyled x, y;
  return read_simple_styled(a, x) && read_simple_styled(b, y) && x == y;
}

namespace {

// `md_simple_marked_segments` into `out` (empty on entry; left in any state when false): a
// reader's line text is built where it is kept, with no list moved out of an optional. The
// first `prose_known` bytes are known to be prose (a reader that tried the line as prose
// alone first).
bool md_simple_marked_segments_into(std::string_view s, const ImportLinkResolver& resolver,
                                    RichText& out, size_t prose_known = 0) {
  const size_t n = s.size();
  if (n == 0) return false;
  const auto* cls = kSimpleLineClass.data();
  // Prose alone (most short lines) reads as itself: its one segment made before any of the
  // pieces' machinery is set up.
  size_t prose = prose_known;
  while (prose < n && (cls[static_cast<unsigned char>(s[prose])] & 1)) ++prose;
  if (prose == n) {
    out.emplace_back(SegmentText(s.data(), n));
    return true;
  }
  // The pieces first, the segments once the whole line is taken: nothing is built for a line
  // refused near its end. A line of more pieces than the array holds (a pasted run of emphasis)
  // has its segments made as the array fills; one refused late wastes them, never more work
  // than the parse it falls back to.
  struct Piece {
    uint32_t from, to;
    uint32_t dest_from, dest_to;  // a link's address; dest_to 0 for a run
    uint8_t bits;                 // the marks of a run
  };
  constexpr size_t kMostPieces = 32;
  Piece pieces[kMostPieces];  // left unset: a line of prose uses none
  size_t count = 0, links = 0;
  // For the neighbours' test: the marks of the run whose segment was made last (none after a
  // link or before any), and whether that segment is a link.
  uint8_t made_bits = 0;
  bool made_link = false;
  // The segment of the link piece `p` appended to `out`; false when the line is refused.
  auto make_link = [&](const Piece& p) {
    LinkTargetClass target =
        classify_link_target(resolver, s.substr(p.dest_from, p.dest_to - p.dest_from), false);
    UrlTarget* url = std::get_if<UrlTarget>(&target);
    if (url == nullptr) return false;
    // Made where it is kept: its marks' one entry built in place, no segment moved.
    RichSegment& seg = out.emplace_back();
    seg.marks.try_emplace("link", std::move(url->text));
    // Two neighbouring links of one address would be one segment.
    if (made_link && attrs_equal(out[out.size() - 2].marks, seg.marks)) return false;
    made_bits = 0;
    made_link = true;
    seg.text.assign(s.data() + p.from, p.to - p.from);
    return true;
  };
  // The segment of a run appended to `out`, or false when the line is refused.
  auto make_run = [&](uint32_t from, uint32_t to, uint8_t bits) {
    // Two neighbouring runs of the same marks ("*a*_b_") would be one segment.
    if (bits != 0 && made_bits == bits) return false;
    made_bits = bits;
    made_link = false;
    RichSegment& seg = out.emplace_back();
    seg.text.assign(s.data() + from, to - from);
    if (bits != 0) seg.marks = marks_to_attrs(bits);
    return true;
  };
  // Makes the segments of the pieces in the array and empties it; `room` is the room taken
  // for the first.
  auto spill = [&](size_t room) {
    if (out.empty()) out.reserve(room);
    for (size_t k = 0; k < count; ++k) {
      const Piece& p = pieces[k];
      if (!(p.dest_to != 0 ? make_link(p) : make_run(p.from, p.to, p.bits))) return false;
    }
    count = 0;
    return true;
  };
  // A marked run takes 3 bytes or more and an unmarked one 1 or more between two marked ones:
  // a line holds no more than a piece for every 2 bytes.
  const size_t most_segments = n / 2 + 2;
  // A run's piece (`dest_to` 0), or a link's with its address.
  auto add = [&](size_t from, size_t to, uint8_t bits, size_t dest_from = 0, size_t dest_to = 0) {
    if (count == kMostPieces && !spill(most_segments)) return false;
    pieces[count++] = Piece{static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                            static_cast<uint32_t>(dest_from), static_cast<uint32_t>(dest_to), bits};
    return true;
  };
  // The first piece starts where the prose above ends.
  size_t i = prose, plain_from = 0;
  while (i < n) {
    while (i < n && (cls[static_cast<unsigned char>(s[i])] & 1)) ++i;
    if (i == n) break;
    const char c = s[i];
    size_t next;
    uint8_t bits;
    size_t from, to;
    if (c == '*') {
      const size_t len = i + 1 < n && s[i + 1] == '*' ? 2 : 1;
      from = i + len;
      if (from < n && s[from] == '*') return false;
      // The run's text is prose up to the next "*": anything else before it refuses the line.
      to = from;
      while (to < n && (cls[static_cast<unsigned char>(s[to])] & 1)) ++to;
      if (to == n || to == from || s[to] != '*' || !simple_alnum(s[from]) ||
          !simple_alnum(s[to - 1]))
        return false;
      // The closing run is as long as the opening one, and no longer.
      if (to + len > n || (len == 2 && s[to + 1] != '*') || (to + len < n && s[to + len] == '*'))
        return false;
      bits = len == 2 ? kInlineBold : kInlineItalic;
      next = to + len;
    } else if (c == '_') {
      // As "*", but a run of "_" neither opens nor closes inside a word.
      if (i > 0 && simple_alnum(s[i - 1])) return false;
      const size_t len = i + 1 < n && s[i + 1] == '_' ? 2 : 1;
      from = i + len;
      if (from < n && s[from] == '_') return false;
      to = from;
      while (to < n && (cls[static_cast<unsigned char>(s[to])] & 1)) ++to;
      if (to == n || to == from || s[to] != '_' || !simple_alnum(s[from]) ||
          !simple_alnum(s[to - 1]))
        return false;
      if (to + len > n || (len == 2 && s[to + 1] != '_') ||
          (to + len < n && (s[to + len] == '_' || simple_alnum(s[to + len]))))
        return false;
      bits = len == 2 ? kInlineBold : kInlineItalic;
      next = to + len;
    } else if (c == '`') {
      from = i + 1;
      if (from < n && s[from] == '`') return false;
      to = find_byte(s, '`', from);
      if (to == std::string_view::npos || to == from) return false;
      const std::string_view inner = s.substr(from, to - from);
      if (inner.front() == ' ' || inner.back() == ' ' || !all_of_class(inner, 2) ||
          (to + 1 < n && s[to + 1] == '`'))
        return false;
      bits = kInlineCode;
      next = to + 1;
    } else if (c == '[') {
      // "![" begins an image.
      if (i > 0 && s[i - 1] == '!') return false;
      const size_t close = find_byte(s, ']', i + 1);
      if (close == std::string_view::npos || close == i + 1 || close + 1 >= n ||
          s[close + 1] != '(')
        return false;
      from = i + 1;
      to = close;
      const std::string_view label = s.substr(from, to - from);
      if (label.front() == ' ' || label.back() == ' ' || !all_of_class(label, 1))
        return false;
      const size_t paren = find_byte(s, ')', close + 2);
      if (paren == std::string_view::npos) return false;
      const std::string_view dest = s.substr(close + 2, paren - close - 2);
      const size_t scheme = dest.starts_with("https://") ? 8 : dest.starts_with("http://") ? 7 : 0;
      if (scheme == 0 || dest.size() == scheme || !all_of_class(dest.substr(scheme), 4))
        return false;
      bits = 0;
      next = paren + 1;
      ++links;
    } else {
      return false;
    }
    if (i > plain_from && !add(plain_from, i, 0)) return false;
    if (!(c == '[' ? add(from, to, 0, to + 2, next - 1) : add(from, to, bits))) return false;
    i = plain_from = next;
  }
  if (count == 0 && out.empty()) {
    // Prose alone reads as itself.
    out.emplace_back().text.assign(s.data(), n);
    return true;
  }
  // Marks at a line's ends, and bare addresses, are left to the parser.
  if (s[0] == ' ' || s[n - 1] == ' ' || holds_address_start(s, links)) return false;
  if (n > plain_from && !add(plain_from, n, 0)) return false;
  if (!spill(count)) return false;
  return true;
}

}  // namespace

std::optional<RichText> md_simple_marked_segments(std::string_view s,
                                                  const ImportLinkResolver& resolver) {
  RichText out;
  if (!md_simple_marked_segments_into(s, resolver, out)) return std::nullopt;
  return out;
}

namespace {

bool plain_run_writes_as_itself(std::string_view text);
bool text_line_prefix_is(std::string_view kind, bool checked, std::string_view text,
                         std::string_view indent, int64_t number, std::string_view line);
size_t md_line_quote_depth(std::string_view quote) {
  return static_cast<size_t>(std::count(quote.begin(), quote.end(), '>'));
}

size_t md_line_indent_level(std::string_view indent) {
  size_t cols = 0;
  for (char c : indent) cols += c == '\t' ? 4 : 1;
  return std::min<size_t>(cols / 2, 8);
}

// The parts two lines alike but for their contents share: a line's (its quote and indentation
// as texts) against another's.
bool heads_match(MdLineKind a_kind, std::string_view a_quote, std::string_view a_indent,
                 bool a_checked, const std::optional<uint64_t>& a_number, uint32_t a_level,
                 MdLineKind kind, size_t quote_depth, size_t indent_level, bool checked,
                 const std::optional<uint64_t>& number, uint32_t level) {
  if (a_kind != kind || md_line_quote_depth(a_quote) != quote_depth ||
      md_line_indent_level(a_indent) != indent_level)
    return false;
  if (kind == MdLineKind::Task && a_checked != checked) return false;
  if ((kind == MdLineKind::Task || kind == MdLineKind::Ordered) && a_number != number)
    return false;
  return kind != MdLineKind::Heading || a_level == level;
}

// Whether line `a` is alike but for its content to a line of these parts.
bool line_matches_facts(const MdLine& a, MdLineKind kind, size_t quote_depth, size_t indent_level,
                        bool checked, const std::optional<uint64_t>& number, uint32_t level) {
  return heads_match(a.kind, a.quote, a.indent, a.checked, a.number, a.level, kind, quote_depth,
                     indent_level, checked, number, level);
}

// The same for the line a step left as its view `v` (the Line variant), its parts those
// `md_line_record_from_view` would give its record.
bool view_heads_match(std::string_view line, const MdLineView& v, MdLineKind kind,
                      size_t quote_depth, size_t indent_level, bool checked,
                      const std::optional<uint64_t>& number, uint32_t level) {
  return heads_match(v.kind, line.substr(0, v.quote_length),
                     line.substr(v.quote_length, v.indent_length), v.checked, v.number, v.level,
                     kind, quote_depth, indent_level, checked, number, level);
}

template <class Nodes, class Out>
void to_spec(Nodes& nodes, size_t id, size_t level, Out& out);
template <class Out>
void to_spec(NodeArena<GNode>& nodes, size_t id, size_t level, Out& out);
// A handed-over block's text present exactly for the kinds that carry one.
[[gnu::always_inline]] inline void finish_spec(BlockSpec& spec) {
  if (!block_has_text(spec.type))
    spec.text.reset();
  else if (!spec.text)
    spec.text.emplace();
}

// The kinds the readers make most, each named once: a kind made from its name looks the name
// up among the shared ones, a copy of one of these takes its pointer.
const BlockKind kKindRaw("raw"), kKindP("p"), kKindQuote("quote"), kKindUl("ul"), kKindOl("ol"),
    kKindTodo("todo"), kKindCode("code"), kKindTable("table"), kKindRow("row"), kKindImage("image"),
    kKindFile("file"), kKindDivider("divider"), kKindEquation("equation"), kKindToggle("toggle"),
    kKindCallout("callout");
const BlockKind kKindHeadings[] = {BlockKind("h1"), BlockKind("h2"), BlockKind("h3")};

// Whether `kind` is `shared`, one of the kinds above: a shared kind's text is one object, so
// the two are the same exactly when their texts are (compared in line: a test of every line).
[[gnu::always_inline]] inline bool is_kind(const BlockKind& kind, const BlockKind& shared) {
  return &kind.str() == &shared.str();
}
// `fresh = kind` for a kind still empty (a node just made), copied in its place in line: the
// readers set a kind on every node they make, and the compiler keeps the assignment out of
// line in a file this size. An empty kind holds nothing to free first.
[[gnu::always_inline]] inline void set_fresh_kind(BlockKind& fresh, const BlockKind& kind) {
  if (!fresh.empty()) {
    fresh = kind;
    return;
  }
  std::construct_at(&fresh, kind);
}

// Where the prose of `l` after its first byte ends (its size when all of it is prose: no
// construct, no mark, no "|").
inline size_t simple_prose_end(std::string_view l) {
  size_t p = 1;
  while (p < l.size() && (kSimpleLineClass[static_cast<unsigned char>(l[p])] & 1)) ++p;
  return p;
}
// What `marked_line` gives for a done task ("- [x] "): a task with its flag set, not a kind.
const BlockKind kMarkedDoneTask("todo");
// The kind of a line of no indentation that is "- ", "- [ ] ", "- [x] " ("X" too), "1. " or one
// to three "#" and a space, then text that begins with a letter (`text`), which the leaf reads
// as that marker's block of the text's inline reading (`kMarkedDoneTask` for a done task); null
// for any other line. `prose`: where the prose at the text's front ends.
[[gnu::noinline]] const BlockKind* marked_line(std::string_view l, std::string_view& text,
                                               size_t& prose) {
  const BlockKind* found;
  size_t m;
  if (l[0] == '-' && l.size() > 2 && l[1] == ' ') {
    found = &kKindUl;
    m = 2;
    if (l[2] == '[' && l.size() > 6 && l[4] == ']' && l[5] == ' ' &&
        (l[3] == ' ' || l[3] == 'x' || l[3] == 'X')) {
      found = l[3] == ' ' ? &kKindTodo : &kMarkedDoneTask;
      m = 6;
    }
  } else if (l[0] == '1' && l.size() > 3 && l[1] == '.' && l[2] == ' ') {
    found = &kKindOl;
    m = 3;
  } else if (l[0] == '#') {
    size_t h = 1;
    while (h < l.size() && l[h] == '#') ++h;
    if (h > 3 || h + 1 >= l.size() || l[h] != ' ') return nullptr;
    found = &kKindHeadings[h - 1];
    m = h + 1;
  } else {
    return nullptr;
  }
  text = l.substr(m);
  if (!ascii_letter(text[0])) return nullptr;
  prose = simple_prose_end(text);
  return found;
}
[[gnu::always_inline]] inline bool marked_task(const BlockKind* kind) {
  return kind == &kKindTodo || kind == &kMarkedDoneTask;
}
// A fresh record made the block of `marked_line`'s kind.
[[gnu::always_inline]] inline void set_marked_kind(BlockSpec& spec, const BlockKind* kind) {
  if (kind == &kMarkedDoneTask) {
    spec.type = kKindTodo;
    set_flag(spec.attrs, BlockFlag::kChecked);
    return;
  }
  spec.type = *kind;
}
// The kind of a line of no indentation that is "- ", "1. " or one to three "#" and a space,
// then prose that begins with a letter and does not end in a space (`text`), read by
// the leaf as that marker's block of the prose's one run; null for any other line (a task's
// marker among them). The loop of prose lines asks it of every line.
[[gnu::noinline]] const BlockKind* marked_prose_line(std::string_view l, std::string_view& text) {
  size_t prose;
  const BlockKind* found = marked_line(l, text, prose);
  if (found == nullptr || marked_task(found) || text.back() == ' ' || prose != text.size())
    return nullptr;
  return found;
}

// Whether `l`, of no indentation, is "|" with words, spaces and commas: read by the leaf as a
// paragraph of one run unless the next line makes it a table's header (the caller asks). No
// byte of it is a mark, an address or an escape.
[[gnu::noinline]] bool pipe_words_line(std::string_view l) {
  if (l.back() == ' ') return false;
  for (size_t p = 1; p < l.size(); ++p)
    if (!simple_alnum(l[p]) && l[p] != ' ' && l[p] != '|' && l[p] != ',') return false;
  return true;
}

class Builder {
 public:
  // With `sink`, the top level hands each finished block over to it as it goes.
  // `most_roots` bounds the blocks the top level can make (the sink's room is never taken
  // beyond it).
  Builder(const MarkdownImportOptions& options, std::vector<LineRef> lines,
          std::vector<BlockSpec>* sink = nullptr, size_t most_roots = ~size_t{0})
      : opt_(options), lines_(std::move(lines)), sink_(sink), most_roots_(most_roots) {}

  NodeArena<GNode> nodes;
  MarkdownReadWork work;

  size_t push(std::string_view kind, std::optional<RichText> text = std::nullopt) {
    GNode& node = nodes.emplace_back();
    node.spec.type = kind;
    node.spec.text = std::move(text);
    return nodes.size() - 1;
  }
  // The same for a kind named once (a block of every line or two: no lookup of its name).
  [[gnu::always_inline]] size_t push_kind(const BlockKind& kind) {
    GNode& node = nodes.emplace_back();
    node.spec.type = kind;
    return nodes.size() - 1;
  }
  // With its text moved straight into the fresh node (no optional made and destroyed).
  size_t push_kind(const BlockKind& kind, RichText&& text) {
    GNode& node = nodes.emplace_back();
    node.spec.type = kind;
    node.spec.text.emplace(std::move(text));
    return nodes.size() - 1;
  }
  // An equation's kind copied, not looked up by its name: a pasted run of "$$" lines makes a
  // node every two lines. Its TeX is the set's one entry, its text built there.
  size_t push_equation(std::string_view tex) {
    equation_into(nodes.emplace_back().spec, tex);
    return nodes.size() - 1;
  }
  // Into a fresh record (a node's or one straight in the result).
  void equation_into(BlockSpec& spec, std::string_view tex) {
    set_fresh_kind(spec.type, kKindEquation);
    if (tex.empty()) {
      spec.attrs = empty_tex();
      return;
    }
    repeated_.set(spec.attrs, RepeatedAttrs::kTex, tex);
  }
  // An equation without TeX ("$$" and "$$" on the next line, a pasted run of such lines makes
  // one every two lines) takes one permanent attribute set: nothing allocated per block, and a
  // change to a copy copies it first.
  static const BlockSpecAttrs& empty_tex() {
    static const BlockSpecAttrs kEmptyTex = [] {
      BlockSpecAttrs attrs;
      attrs.insert_or_assign("tex", JsonValue(std::string()));
      attrs.make_permanent();
      return attrs;
    }();
    return kEmptyTex;
  }
  size_t push_empty_equation() { return push_equation({}); }

  size_t line_count() const { return lines_.size(); }
  // Reads lines [b, e); `level` counts the containers and quotes around them.
  KidList build(size_t b, size_t e, size_t level);

  // Adds `node` at the end of `list` (in line: a node is added for every line or two).
  [[gnu::always_inline]] void append(KidList& list, size_t node) {
    nodes[node].next = kNoNode;
    if (list.count == 0)
      list.first = node;
    else
      nodes[list.last].next = node;
    list.last = node;
    ++list.count;
  }
  // Adds every node of `tail` at the end of `list`.
  void append_all(KidList& list, const KidList& tail) {
    if (tail.count == 0) return;
    if (list.count == 0) {
      list = tail;
      return;
    }
    nodes[list.last].next = tail.first;
    list.last = tail.last;
    list.count += tail.count;
  }

 private:
  const MarkdownImportOptions& opt_;
  std::vector<LineRef> lines_;
  std::vector<BlockSpec>* sink_;
  size_t most_roots_;
  RepeatedAttrs repeated_;
  std::deque<std::string> made_;  // lines the reader composed (a summary cut out)
  std::vector<std::vector<std::pair<size_t, size_t>>> stacks_;  // by level, see `build`
  std::vector<MdContainerTagCounts> tag_counts_;  // of the lines that hold tags, see `LineRef`
  // Room for a table's cells, kept from table to table (tables do not nest in a line).
  std::vector<std::string_view> table_header_, table_row_;

  // The container tags of line `k`, counted once for its view. (Inline: it is most of a
  // walk's step.)
  [[gnu::always_inline]] MdContainerTagCounts counted(size_t k) {
    LineRef& l = lines_[k];
    if (!l.counted) {
      l.counted = true;
      l.tags = 0;
      ++work.lines_searched;
      // Every tag, the summary's included, starts with "<": a line without one holds none.
      const bool tag = l.text.find('<') != std::string_view::npos;
      if (!l.hint_known) {
        l.hint_known = true;
        l.summary_hint = tag && has_ummary(l.text);
        work.bytes_searched += l.text.size();
      }
      if (!tag) return {};
      work.bytes_searched += l.text.size();
      MdContainerTagCounts c;
      if (hand_down_on || is_ascii(l.text)) {
        c = md_count_container_tags(l.text);
      } else {
        auto count = [&](std::string_view name, const RE2& re) -> uint32_t {
          return contains_ci(l.text, name) ? static_cast<uint32_t>(count_matches(l.text, re)) : 0;
        };
        c.details_open = count("<details", details_open_re());
        c.details_close = count("</details", details_close_re());
        c.aside_open = count("<aside", aside_open_re());
        c.aside_close = count("</aside", aside_close_re());
      }
      if (c.details_open == 0 && c.details_close == 0 && c.aside_open == 0 && c.aside_close == 0)
        return c;
      if (tag_counts_.empty()) tag_counts_.emplace_back();  // place 0 stands for no tag
      l.tags = static_cast<uint32_t>(tag_counts_.size());
      tag_counts_.push_back(c);
      return c;
    }
    return l.tags == 0 ? MdContainerTagCounts{} : tag_counts_[l.tags];
  }
  // The same for a walk kept, out of line: the walk's own step keeps `counted` inline.
  [[gnu::noinline]] MdContainerTagCounts counted_for_keeping(size_t k) { return counted(k); }

  // Whether line `k` may hold a summary, found once for the line and kept while the levels
  // only narrow it from the front.
  bool summary_hint(size_t k) {
    LineRef& l = lines_[k];
    if (!l.hint_known) {
      l.hint_known = true;
      l.summary_hint = l.text.find('<') != std::string_view::npos && has_ummary(l.text);
      work.bytes_searched += l.text.size();
    }
    return l.summary_hint;
  }

  // The opening line's searches of a container, remembered for the levels inside it: a line
  // kept by a level is the first of the next level's lines, narrowed from the front only, and
  // searched there from a later place. A search from `from` over a view ending at `end` that
  // found `at` (null for none) finds it again from any place up to it in a view of that end:
  // whether a tag stands at a place depends only on what follows it.
  struct TagSearch {
    const char* end = nullptr;
    const char* from = nullptr;
    const char* at = nullptr;
    size_t length = 0;
  };
  TagSearch tag_searches_[4];  // details and aside, each opening and closing

  // The last line view found to hold no summary, [from, end).
  std::pair<const char*, const char*> summary_miss_{nullptr, nullptr};

  // Line ranges found free of a summary hint and of a link definition, for the levels of
  // containers inside them: without a change to the lines since, a range inside one of them
  // is free too. Lines moved, or set to a text of their own, may gain either (`lines_set`);
  // a line cut to a part of itself keeps having no hint, but may become a definition
  // (`line_cut`, which counts it only then).
  struct FreeLines {
    size_t from = 0, to = 0, edits = ~size_t{0};
    bool covers(size_t b, size_t e, size_t now) const {
      return hand_down_on && edits == now && from <= b && e <= to;
    }
  };
  size_t hint_edits_ = 0, text_edits_ = 0;
  FreeLines no_hint_, no_definition_;
  // Lines without a closing tag, of details and of asides; a line cut to a part of itself
  // gains none.
  FreeLines no_close_[2];

  // The last walk over lines for a container's closing line, for the walks of the containers
  // inside it, which go over a part of the same lines (each of 64 nested levels walked every
  // line inside it): for lines [from, from + depth.size()), each passed over, the depth after
  // it relative to the walk's start, the next of them whose depth is lower, and how many up to
  // it hold a closing tag. Lines changed or moved since (`edits`, those after the last walk
  // that asked) are walked again.
  struct LastWalk {
    bool valid = false;
    bool details = false;
    size_t from = 0;
    std::vector<int64_t> depth;
    std::vector<uint32_t> lower;
    std::vector<uint32_t> closing;
    std::set<size_t> edits;
  } walk_;
  // Walks over fewer lines are not kept: the walks inside them are as short.
  static constexpr size_t kKeptWalkLines = 64;
  void walk_edited(size_t lo, size_t hi) {
    if (!walk_.valid || walk_.depth.empty()) return;
    const size_t last = walk_.from + walk_.depth.size() - 1;
    for (size_t k = std::max(lo, walk_.from); k <= std::min(hi, last); ++k) walk_.edits.insert(k);
  }
  // Where a walk for the closing line of the container opening on line `at` starts: the line
  // the last walk shows it stops at (or the line after those it went over), with `depth` and
  // `any_close` as the walk would have them before it; `at` + 1 when the last walk cannot say.
  size_t walk_start(size_t at, bool details, size_t& depth, bool& any_close) {
    if (!hand_down_on || !walk_.valid || walk_.details != details || at < walk_.from ||
        at - walk_.from + 1 >= walk_.depth.size())
      return at + 1;
    const size_t k = at - walk_.from, m = walk_.depth.size();
    const size_t stop = walk_.lower[k];  // m when the lines recorded never go lower
    const size_t to = stop < m ? stop : m - 1;
    walk_.edits.erase(walk_.edits.begin(), walk_.edits.upper_bound(at));
    if (!walk_.edits.empty() && *walk_.edits.begin() <= walk_.from + to) return at + 1;
    const size_t before = stop < m ? stop - 1 : m - 1;
    depth = static_cast<size_t>(1 + walk_.depth[before] - walk_.depth[k]);
    any_close = any_close || walk_.closing[before] != walk_.closing[k];
    return walk_.from + before + 1;
  }
  void lines_set() {
    ++hint_edits_;
    ++text_edits_;
  }
  void line_cut(std::string_view now) {
    if (!hand_down_on || defines_link(now, true)) ++text_edits_;
  }
  // The test of each level's scan for a definition. Only the first four bytes can tell
  // whether to match (`bounded`), so a deeply indented line is not read to its text at every
  // level; unbounded, the line's whole indentation is read, as the test to compare with.
  static bool defines_link(std::string_view l, bool bounded) {
    const size_t m = bounded ? std::min<size_t>(l.size(), 4) : l.size();
    size_t sp = 0;
    while (sp < m && l[sp] == ' ') ++sp;
    return sp <= 3 && sp < l.size() && l[sp] == '[' && md_link_ref_def_from(l, sp);
  }
  bool no_summary_in(std::string_view l) const {
    const auto addr = [](const char* p) { return reinterpret_cast<uintptr_t>(p); };
    return hand_down_on && !l.empty() && summary_miss_.second == l.data() + l.size() &&
           addr(summary_miss_.first) <= addr(l.data());
  }

  size_t opening_line_tag(std::string_view l, bool aside, bool closing, size_t from,
                          size_t* length) {
    const auto addr = [](const char* p) { return reinterpret_cast<uintptr_t>(p); };
    TagSearch& memo = tag_searches_[(aside ? 2 : 0) + (closing ? 1 : 0)];
    const char* start = l.data() + from;
    if (hand_down_on && !l.empty() && memo.end == l.data() + l.size() &&
        addr(memo.from) <= addr(start) && (memo.at == nullptr || addr(start) <= addr(memo.at))) {
      if (memo.at == nullptr) return std::string_view::npos;
      *length = memo.length;
      return static_cast<size_t>(memo.at - l.data());
    }
    size_t found_length = 0;
    const size_t at = find_container_tag(l, aside, closing, from, &found_length);
    work.bytes_searched +=
        (at == std::string_view::npos ? l.size() : at + found_length) - std::min(from, l.size());
    memo = TagSearch{l.data() + l.size(), start,
                     at == std::string_view::npos ? nullptr : l.data() + at, found_length};
    if (at != std::string_view::npos) *length = found_length;
    return at;
  }

  std::string joined(size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) {
      if (k > from) out += '\n';
      out += lines_[k].text;
    }
    work.bytes_joined += out.size();
    return out;
  }

  // Into `out`, empty on entry: a line's text is read into its node's place.
  [[gnu::always_inline]] void inline_text_into(std::string_view content, bool bracket_text_lossy,
                                               RichText& out, size_t prose_known = 0) const {
    // The usual marked line is read by hand; text that reads as itself comes back as one run
    // without a parse, and so does text whose only markup is raw HTML tags (a pasted run of
    // them is read in one pass, not tag by tag).
    if (!bracket_text_lossy && simple_lines_on) {
      if (md_simple_marked_segments_into(content, *opt_.link_resolver, out, prose_known)) return;
      out.clear();
    }
    std::optional<RichText> read = inline_markdown_segments(
        content, *opt_.link_resolver, opt_.inline_math, true, bracket_text_lossy);
    if (read && !read->empty())
      out = std::move(*read);
    else
      out = plain_run(content);
  }
  RichText inline_text(std::string_view content, bool bracket_text_lossy) const {
    RichText out;
    inline_text_into(content, bracket_text_lossy, out);
    return out;
  }

  // Whether `parent` takes a child of `kind`. Items, paragraphs and quotes of the shared kinds
  // (most parents) take every kind but rows and columns, whatever their attributes: asked
  // without their names or attributes.
  static bool accepts_children(const BlockSpec& parent, const BlockKind& kind) {
    const BlockKind& t = parent.type;
    return block_accepts_children(t, parent.attrs, kind);
  }
  // The kind's name is read only for a block that may take it (most lines pop one that may not).
  std::optional<size_t> find_parent(State& st, const BlockKind& kind, size_t indent) const {
    while (!st.stack.empty()) {
      auto [ind, node] = st.stack.back();
      if (ind < indent && accepts_children(nodes[node].spec, kind)) return node;
      st.stack.pop_back();
    }
    return std::nullopt;
  }

  void attach(State& st, size_t node, size_t indent) {
    std::optional<size_t> parent = find_parent(st, nodes[node].spec.type, indent);
    // Pushing may move the nodes, so the parent's list is looked up after each push.
    if (st.blank_lines >= 2 && st.emitted)
      for (size_t k = 1; k < st.blank_lines; ++k) {
        size_t p = push_kind(kKindP, RichText{});
        append(parent ? nodes[*parent].kids : st.roots, p);
      }
    append(parent ? nodes[*parent].kids : st.roots, node);
    st.stack.emplace_back(indent, node);
    st.blank_lines = 0;
    st.emitted = true;
    st.paragraph_open = false;
  }

  // The sink, full after the top level's first `read` of its `total` lines: room for as many
  // blocks as the lines read so far give per line, and an eighth more, so a text of many short
  // blocks moves its blocks once rather than at every doubling (a move of a block record copies
  // its parts and destroys the moved-from one), and holds less room than doubling would.
  // `need` more are handed over now; once every line is read, exactly those are added.
  void grow_sink(size_t read, size_t total, size_t need) {
    std::vector<BlockSpec>& out = *sink_;
    const size_t have = out.size();
    size_t want = have + need;
    if (read < total) {
      const size_t more = read > 0 ? have * (total - read) / read + have / 8 : have;
      want = std::max(want, std::min(have + more + 16, most_roots_));
    }
    out.reserve(want);
  }

  // With `direct`, the block is made there (a fresh record) and no node: kNoNode then.
  // The empty paragraphs of a run of blank lines before a block made straight in the result.
  [[gnu::noinline]] void add_blank_paragraphs(size_t blanks) {
    for (size_t m = 0; m < blanks; ++m) {
      BlockSpec& empty = sink_->emplace_back();
      set_fresh_kind(empty.type, kKindP);
      empty.text.emplace();
    }
  }
  // `marked_refused`: the line was asked `marked_line` already and is none.
  size_t leaf_line(State& st, std::string_view trimmed, size_t indent, bool bracket_text_lossy,
                   BlockSpec* direct = nullptr, bool marked_refused = false);
  // Each out of line, with the paragraph's making in it.
  // `prose_known`: as for `md_simple_marked_segments_into`.
  [[gnu::noinline]] size_t plain_line(std::string_view content, bool bracket_text_lossy,
                                      size_t prose_known = 0) {
    plain_line_into(nodes.emplace_back().spec, content, bracket_text_lossy, prose_known);
    return nodes.size() - 1;
  }
  [[gnu::noinline]] void plain_line_direct(BlockSpec& spec, std::string_view content,
                                           bool bracket_text_lossy, size_t prose_known = 0) {
    plain_line_into(spec, content, bracket_text_lossy, prose_known);
  }
  // In line: most lines are one run without marks, which is neither an embed nor a link.
  [[gnu::always_inline]] void plain_line_into(BlockSpec& spec, std::string_view content,
                                              bool bracket_text_lossy, size_t prose_known = 0) {
    set_fresh_kind(spec.type, kKindP);
    RichText& text = spec.text.emplace();
    inline_text_into(content, bracket_text_lossy, text, prose_known);
    // Neither a lone embed nor, its first segment without a link, all one link.
    if (text.empty() || (!(text.size() == 1 && text[0].is_embed()) &&
                         (text[0].marks.empty() || !text[0].marks.contains("link"))))
      return;
    plain_line_embeds(spec);
  }
  // The paragraph `spec` of a plain line made the embed, page link or bookmark that its text
  // is alone, if it is one.
  void plain_line_embeds(BlockSpec& spec);
  size_t image_node(std::string_view alt, std::string_view dest);
  void image_into(BlockSpec& spec, std::string_view alt, std::string_view dest);
  void attachment_into(BlockSpec& spec, std::string_view alt, std::string_view dest,
                       std::string_view id, const std::string* name, bool is_image);
  size_t details_block(size_t b, size_t e, size_t level);
  size_t callout_block(size_t b, size_t e, size_t level);
};

size_t Builder::image_node(std::string_view alt, std::string_view dest) {
  GNode& node = nodes.emplace_back();
  image_into(node.spec, alt, dest);
  return nodes.size() - 1;
}

// Into `spec`, a fresh record (a node's or one straight in the result).
void Builder::image_into(BlockSpec& spec, std::string_view alt, std::string_view dest) {
  std::optional<LinkTargetClass> target = opt_.link_resolver->resolve_link(dest, true);
  // An attachment the resolver does not know: an image of that id and no name, read without
  // making the target.
  if (!target && dest.starts_with("att:")) {
    attachment_into(spec, alt, dest, dest.substr(4), nullptr, true);
    return;
  }
  if (!target) {
    set_fresh_kind(spec.type, kKindImage);
    spec.text.emplace(plain_run(alt));
    spec.attrs["url"] = std::string(dest);
    return;
  }
  if (auto* page = std::get_if<PageTarget>(&*target)) {
    spec.type = "page_link";
    spec.attrs["page"] = page->id;
    return;
  }
  if (auto* url = std::get_if<UrlTarget>(&*target)) {
    set_fresh_kind(spec.type, kKindImage);
    spec.text.emplace(plain_run(alt));
    spec.attrs["url"] = url->text;
    return;
  }
  AttachmentTarget& att = std::get<AttachmentTarget>(*target);
  attachment_into(spec, alt, dest, att.id, att.name ? &*att.name : nullptr, att.is_image);
}

void Builder::attachment_into(BlockSpec& spec, std::string_view alt, std::string_view dest,
                              std::string_view id, const std::string* name, bool is_image) {
  size_t slash = dest.rfind('/');
  const std::string_view file_part =
      slash == std::string_view::npos ? dest : dest.substr(slash + 1);
  RichText& text = spec.text.emplace();
  if (is_image) {
    // The reader's text is well-formed: a part without "%" decodes to itself.
    std::string decoded;
    const std::string_view file_name =
        file_part.find('%') == std::string_view::npos
            ? file_part
            : std::string_view(decoded = percent_decode_keep_plus(file_part));
    bool drop =
        alt.empty() || (name && caption_keys_equal(alt, *name)) ||
        caption_keys_equal(alt, file_name) || alt == dest ||
        (alt.find('.') != std::string_view::npos && RE2::PartialMatch(alt, image_file_name_re()));
    if (!drop) text = plain_run(alt);
  } else {
    text = plain_run(!alt.empty() ? alt : name ? std::string_view(*name) : std::string_view());
  }
  set_fresh_kind(spec.type, is_image ? kKindImage : kKindFile);
  repeated_.set(spec.attrs, RepeatedAttrs::kAtt, id);
}

// A plain line's block: its paragraph, or the embed or page link that its text is alone. The
// block first, its text read into its place (no list moved in and destroyed); a text found to
// be an embed or a page's link makes the same record that block.
void Builder::plain_line_embeds(BlockSpec& spec) {
  RichText& text = *spec.text;
  if (text.size() == 1 && text[0].embed() && mention_kind(*text[0].embed()) == "att") {
    if (auto id = mention_id(*text[0].embed())) {
      const JsonObject& e = *text[0].embed();
      const JsonValue* link = e.find("link");
      const std::string* s = link ? link->as_string() : nullptr;
      bool is_link = link && (link->as_bool() == true || (s && *s == "true"));
      const JsonValue* alt = e.find("alt");
      const std::string* alt_text = alt ? alt->as_string() : nullptr;
      std::string att(*id);
      // Made before the text it is read from is replaced.
      RichText alt_run = plain_run(alt_text ? *alt_text : "");
      spec.type = BlockKind(is_link ? kKindFile : kKindImage);
      text = std::move(alt_run);
      spec.attrs["att"] = att;
      return;
    }
  }
  std::optional<std::string> target;
  bool same = !text.empty();
  for (const RichSegment& seg : text) {
    // A segment without marks has no link (most lines: no call, no string made).
    if (seg.marks.empty()) {
      same = false;
      break;
    }
    std::optional<std::string> t = mark_link_target(seg.marks);
    if (!t || (target && *t != *target)) {
      same = false;
      break;
    }
    target = std::move(t);
  }
  if (same && target) {
    bool runs =
        std::none_of(text.begin(), text.end(), [](const RichSegment& s) { return s.is_embed(); });
    if (runs && target->starts_with("page:")) {
      std::string id = target->substr(5);
      bool child = opt_.child_pages && opt_.child_pages(id);
      spec.type = child ? "child_page" : "page_link";
      spec.text.reset();
      spec.attrs["page"] = id;
      return;
    }
    if (opt_.bookmarks && (target->starts_with("http://") || target->starts_with("https://")) &&
        plain_text(text) == *target) {
      spec.type = "bookmark";
      spec.text.reset();
      spec.attrs["url"] = *target;
      return;
    }
  }
}

size_t Builder::leaf_line(State& st, std::string_view trimmed, size_t indent,
                          bool bracket_text_lossy, BlockSpec* direct, bool marked_refused) {
  // A line beginning with a letter starts no marker, quote, indentation, rule or embed: it is
  // the plain line's paragraph, with no record made.
  if (simple_lines_on && !trimmed.empty() && ascii_letter(trimmed[0])) {
    if (direct == nullptr) return plain_line(trimmed, bracket_text_lossy);
    plain_line_direct(*direct, trimmed, bracket_text_lossy);
    return kNoNode;
  }
  // A line of one image ("![" opens no rule, quote, heading or item, and the line grammar asks
  // a line of no indentation this first then), read without the line's record.
  if (direct != nullptr && simple_lines_on && trimmed.size() > 1 && trimmed[0] == '!' &&
      trimmed[1] == '[') {
    std::string_view label, target;
    if (md_plain_embed_line(trimmed, true, &label, &target)) {
      image_into(*direct, label, target);
      return kNoNode;
    }
  }
  // "- ", "- [ ] ", "- [x] ", "1. " or one to three "#" and a space before a letter: the record
  // would be that marker's item, task or heading (no rule, no start number), so it is not made.
  if (!marked_refused && trimmed.size() > 2 &&
      (trimmed[0] == '-' || trimmed[0] == '1' || trimmed[0] == '#') && simple_lines_on &&
      marked_lines_on) {
    std::string_view content;
    size_t prose = 0;
    if (const BlockKind* kind = marked_line(trimmed, content, prose)) {
      size_t n = kNoNode;
      if (direct == nullptr) n = nodes.size(), nodes.emplace_back();
      BlockSpec& spec = direct == nullptr ? nodes[n].spec : *direct;
      set_marked_kind(spec, kind);
      inline_text_into(content, bracket_text_lossy, spec.text.emplace(), prose);
      return n;
    }
  }
  // The line's record as views: nothing of the line is copied before its text is read.
  const MdLineView rec = md_parse_line_view(trimmed);
  if (rec.variant == MdLineView::Variant::Line) {
    const MdLineView* line = &rec;
    // The marker's length is within the line (no checked cut, which is a call of its own here).
    std::string_view content = trimmed;
    content.remove_prefix(std::min(rec.prefix_length, content.size()));
    if (line->kind == MdLineKind::Heading && line->level == 0) {
      if (direct == nullptr) return push("h0", inline_text(content, bracket_text_lossy));
      direct->type = "h0";
      direct->text = inline_text(content, bracket_text_lossy);
      return kNoNode;
    }
    if (line->kind == MdLineKind::Plain) {
      if (direct == nullptr) return plain_line(content, bracket_text_lossy);
      plain_line_direct(*direct, content, bracket_text_lossy);
      return kNoNode;
    }
    // The node first, its text read into its place (no list moved in and destroyed).
    const BlockKind* kind = &kKindP;
    switch (line->kind) {
      case MdLineKind::Heading:
        kind = &kKindHeadings[std::min<uint32_t>(line->level, 3) - 1];
        break;
      case MdLineKind::Bullet:
        kind = &kKindUl;
        break;
      case MdLineKind::Ordered:
        kind = &kKindOl;
        break;
      case MdLineKind::Task:
        kind = &kKindTodo;
        break;
      case MdLineKind::Plain:
        break;
    }
    size_t n = kNoNode;
    if (direct == nullptr) n = push_kind(*kind);
    else direct->type = *kind;
    BlockSpec& spec = direct == nullptr ? nodes[n].spec : *direct;
    RichText& text = spec.text.emplace();
    inline_text_into(content, bracket_text_lossy, text);
    switch (line->kind) {
      case MdLineKind::Heading:
      case MdLineKind::Bullet:
        return n;
      case MdLineKind::Ordered: {
        if (line->number && *line->number != 1) {
          std::optional<size_t> parent = find_parent(st, kKindOl, indent);
          const KidList& place = parent ? nodes[*parent].kids : st.roots;
          // Top-level roots handed over straight from the result leave their list empty.
          const bool after_ol = place.count != 0 ? nodes[place.last].spec.type == kKindOl
                                                 : !parent && st.last_root_ol;
          if (!after_ol) spec.attrs["start"] = static_cast<long long>(*line->number);
        }
        return n;
      }
      case MdLineKind::Task: {
        if (line->checked) set_flag(spec.attrs, BlockFlag::kChecked);
        return n;
      }
      case MdLineKind::Plain:
        break;
    }
    return n;
  }
  // A rule made in its place (finished as every block made straight in the result is).
  if (rec.variant == MdLineView::Variant::Rule && direct != nullptr) {
    set_fresh_kind(direct->type, kKindDivider);
    return kNoNode;
  }
  if (rec.variant == MdLineView::Variant::Image && direct != nullptr) {
    image_into(*direct, rec.label, rec.target);
    return kNoNode;
  }
  size_t n;
  if (rec.variant == MdLineView::Variant::Image) {
    n = image_node(rec.label, rec.target);
  } else if (rec.variant == MdLineView::Variant::File) {
    n = push("file", plain_run(rec.label));
    std::string_view att = rec.target.starts_with("att:") ? rec.target.substr(4) : "";
    nodes[n].spec.attrs["att"] = std::string(att);
  } else if (rec.variant == MdLineView::Variant::Rule) {
    n = push_kind(kKindDivider);
  } else {
    n = push_kind(kKindRaw, plain_run(trimmed));
  }
  if (direct == nullptr) return n;
  // The rarer blocks are made in a node as usual, then moved.
  *direct = std::move(nodes[n].spec);
  return kNoNode;
}

size_t Builder::details_block(size_t b, size_t e, size_t level) {
  std::string summary;
  // The summary is the first match in the inner lines joined: no line before the first one
  // naming "summary" can hold it, and a match within that line alone is the first one overall.
  size_t q = b;
  // A line alone in the container it opens, level after level, is searched once: its view only
  // loses a front part, and no part of a view holds a summary the whole did not.
  if (b + 1 == e && no_summary_in(lines_[b].text)) q = e;
  if (no_hint_.covers(b, e, hint_edits_)) q = e;
  const size_t hints_from = q;
  while (q < e && !summary_hint(q)) ++q;
  work.lines_scanned += q - hints_from;
  if (q == e && hand_down_on && !no_hint_.covers(b, e, hint_edits_))
    no_hint_ = FreeLines{b, e, hint_edits_};
  if (q < e) {
    re2::StringPiece m[2];
    std::string_view one = lines_[q].text;
    std::string rest;
    size_t s1 = q, s2 = q, off1 = 0, off2 = 0;
    bool found = false;
    work.bytes_searched += one.size();
    if (find_summary(one, m)) {
      found = true;
      off1 = static_cast<size_t>(m[0].data() - one.data());
      off2 = off1 + m[0].size();
    } else if (hand_down_on && q + 1 == e) {
      // The lines joined would be this one again.
      summary_miss_ = {one.data(), one.data() + one.size()};
    } else {
      rest = joined(q, e);
      work.bytes_searched += rest.size();
      if (find_summary(rest, m)) {
        found = true;
        size_t at = static_cast<size_t>(m[0].data() - rest.data());
        size_t end = at + m[0].size();
        // Back from offsets in the joined text to (line, offset): the first line whose
        // extent (its newline included) reaches the offset.
        auto locate = [&](size_t offset, size_t& line, size_t& in_line) {
          size_t pos = 0;
          for (size_t k = q; k < e; ++k) {
            size_t len = lines_[k].text.size();
            if (offset <= pos + len) {
              line = k;
              in_line = offset - pos;
              return;
            }
            pos += len + 1;
          }
        };
        locate(at, s1, off1);
        locate(end, s2, off2);
      }
    }
    if (found) {
      summary = std::string(trim_md_white_space(std::string_view(m[1].data(), m[1].size())));
      std::replace(summary.begin(), summary.end(), '\n', ' ');
      std::string merged(lines_[s1].text.substr(0, off1));
      merged += lines_[s2].text.substr(off2);
      made_.push_back(std::move(merged));
      // The lines before the summary move up to close the gap it leaves.
      std::move_backward(lines_.begin() + static_cast<long>(b),
                         lines_.begin() + static_cast<long>(s1),
                         lines_.begin() + static_cast<long>(s2));
      walk_edited(b, s2);
      b += s2 - s1;
      lines_[s2].set(made_.back());
      // The lines moved are the same lines: of the level's lines free of a link definition,
      // only the one set anew may not be.
      ++hint_edits_;
      line_cut(lines_[s2].text);
    }
  }
  KidList kids = build(b, e, level);

  size_t node;
  re2::StringPiece h[3];
  // Lowered only for the test of a heading tag, which begins with "<" (lowering keeps the size).
  const std::string lower =
      summary.size() >= 9 && summary[0] == '<' ? lower_ascii(summary) : std::string();
  if (begins(summary, "#") &&
      summary_heading_re().Match(summary, 0, summary.size(), RE2::ANCHOR_START, h, 3)) {
    node = push("h" + std::to_string(h[1].size()),
                inline_text(std::string_view(h[2].data(), h[2].size()), false));
    set_flag(nodes[node].spec.attrs, BlockFlag::kToggle);
  } else if (lower.size() >= 9 && lower.starts_with("<h") && lower[2] >= '1' && lower[2] <= '6' &&
             lower.find('>') != std::string::npos &&
             lower.ends_with(std::string("</h") + lower[2] + ">") &&
             lower.find('>') < lower.size() - 5 &&
             summary.substr(lower.find('>') + 1, lower.size() - 5 - lower.find('>') - 1)
                     .find_first_of("\n\r") == std::string::npos) {
    size_t gt = lower.find('>');
    std::string inside = summary.substr(gt + 1, summary.size() - 5 - gt - 1);
    int lv = std::min(lower[2] - '0', 3);
    node = push("h" + std::to_string(lv), inline_text(trim_md_white_space(inside), false));
    set_flag(nodes[node].spec.attrs, BlockFlag::kToggle);
  } else {
    std::string text;
    size_t pos = 0;
    re2::StringPiece tag;
    // Every bold tag begins with "<".
    while (summary.find('<', pos) != std::string::npos &&
           bold_tag_re().Match(summary, pos, summary.size(), RE2::UNANCHORED, &tag, 1)) {
      size_t at = static_cast<size_t>(tag.data() - summary.data());
      text += summary.substr(pos, at - pos);
      if (at > 0 && summary[at - 1] == '\\')
        text += std::string(tag.data(), tag.size());
      else
        text += "**";
      pos = at + tag.size();
    }
    text += summary.substr(pos);
    node = push_kind(kKindToggle, inline_text(text, false));
  }
  nodes[node].kids = kids;
  return node;
}

size_t Builder::callout_block(size_t b, size_t e, size_t level) {
  for (size_t k = b; k < e; ++k) {
    if (blank_line(lines_[k].text)) continue;
    // A line without "<" is no image tag (most callouts begin with their icon's line).
    if (lines_[k].text.find('<') == std::string_view::npos) break;
    // Both ends only: a pasted line nested to the bound is not copied at each level.
    const std::string_view t = trim_md_white_space(lines_[k].text);
    if (begins_ci(t, "<img") && t.ends_with('>')) {
      // The blank lines before it move up over it.
      std::move_backward(lines_.begin() + static_cast<long>(b),
                         lines_.begin() + static_cast<long>(k),
                         lines_.begin() + static_cast<long>(k + 1));
      walk_edited(b, k);
      lines_set();
      ++b;
    }
    break;
  }
  KidList kids = build(b, e, level);
  size_t node = push_kind(kKindCallout, RichText{});
  if (kids.count != 0 && std::string_view(nodes[kids.first].spec.type) == "p") {
    // The first paragraph gives the callout its text and children and is dropped.
    size_t first = kids.first;
    RichText text = std::move(nodes[first].spec.text).value_or(RichText{});
    KidList all = nodes[first].kids;
    append_all(all, KidList{nodes[first].next, kids.last, kids.count - 1});
    nodes[node].kids = all;
    if (auto icon = split_leading_icon(text)) {
      repeated_.set(nodes[node].spec.attrs, RepeatedAttrs::kIcon, icon->icon);
      text = std::move(icon->rest);
    }
    nodes[node].spec.text = std::move(text);
  } else {
    nodes[node].kids = kids;
  }
  return node;
}

KidList Builder::build(size_t b, size_t e, size_t level) {
  // Lines of this level; each level touches a line only in cheap tests (no copies, no pattern
  // searches beyond the lines it reads itself), so nesting costs at most the bound times a scan.
  auto line_at = [&](size_t k) -> std::string_view { return lines_[b + k].text; };
  const size_t n = e - b;
  bool bracket_text_lossy = false;
  const size_t definitions_from = no_definition_.covers(b, e, text_edits_) ? n : 0;
  size_t definitions_to = definitions_from;
  const bool bounded = hand_down_on;
  for (; definitions_to < n; ++definitions_to) {
    if (defines_link(line_at(definitions_to), bounded)) {
      bracket_text_lossy = true;
      break;
    }
  }
  work.lines_scanned += definitions_to - definitions_from;
  if (!bracket_text_lossy && definitions_from == 0) no_definition_ = FreeLines{b, e, text_edits_};
  // The next line at or after an index that ends with "$$": one scan remembered, so an unclosed
  // "$$" costs no second scan. No line in [dollars_from, dollars_at) ends with "$$".
  size_t dollars_from = 0, dollars_at = 0;
  bool dollars_known = false;
  auto next_dollars = [&](size_t from) {
    if (dollars_known && dollars_from <= from && from <= dollars_at) return dollars_at;
    size_t k = from;
    while (k < n && !rtrim_md(line_at(k)).ends_with("$$")) ++k;
    dollars_known = true;
    dollars_from = from;
    dollars_at = k;
    return k;
  };
  auto join = [&](size_t from, size_t to) { return joined(b + from, b + to); };

  State st;
  // Each level's stack is kept for the next container or quote read at that level: an inner
  // level of a line or two allocates none.
  struct StackLoan {
    std::vector<std::vector<std::pair<size_t, size_t>>>& pool;
    size_t level;
    State& st;
    StackLoan(std::vector<std::vector<std::pair<size_t, size_t>>>& p, size_t l, State& s)
        : pool(p), level(l), st(s) {
      if (level < pool.size()) st.stack.swap(pool[level]);
    }
    ~StackLoan() {
      if (pool.size() <= level) pool.resize(level + 1);
      st.stack.clear();
      pool[level].swap(st.stack);
    }
  } loan(stacks_, level, st);
  // The top level hands over every root but the last as blocks, and frees the nodes made
  // before the last root's line: no later line can reach them. The last root can still take
  // children (or its paragraph an underline); every node of its tree was made in the step that
  // attached it or later (children and containers are made before or after their parent, but
  // in that step).
  const bool streaming = level == 0 && sink_ != nullptr && streaming_on;
  const bool direct = streaming && direct_blocks_on;
  size_t handed = 0, roots_seen = 0;
  size_t hand = kNoNode;  // the first root not handed over
  size_t i = 0;
  auto hand_over = [&](size_t upto) {
    if (hand == kNoNode) hand = st.roots.first;
    if (sink_->capacity() - sink_->size() < upto - handed)
      grow_sink(b + i, line_count(), upto - handed);
    for (; handed < upto; ++handed) {
      const size_t id = hand;
      hand = nodes[id].next;
      to_spec(nodes, id, 1, *sink_);
    }
  };
  // Whether the block of line `at`, of no indentation, can be made straight in the result:
  // its next line that is not blank has no indentation either, underlines nothing and is no
  // quote (a quote of nothing makes no block, and the line after it could be indented). Every
  // other line makes a block at the top level, so no later line can give this one children, a
  // new kind or a neighbour before it.
  // The first line at or after `from` that is not blank (n for none).
  auto next_filled = [&](size_t from) __attribute__((always_inline)) {
    while (from < n && blank_line(line_at(from))) ++from;
    return from;
  };
  // The same, given `k`, the next line that is not blank; after a blank line (`after_blank`) it
  // underlines nothing whatever it holds.
  auto final_before = [&](size_t k, bool after_blank = false) __attribute__((always_inline)) {
    if (k >= n) return false;
    const std::string_view next = line_at(k);
    const char c = next[0];
    return !is_space_tab(c) && c != '>' &&
           (after_blank || !((c == '=' || c == '-') &&
                             (setext_underline(next, '=') || setext_underline(next, '-'))));
  };
  auto final_once_made = [&](size_t at) __attribute__((always_inline)) {
    const size_t k = next_filled(at + 1);
    return final_before(k, k > at + 1);
  };
  // The same for the rarer blocks (rules and blocks of several lines), kept out of the loop.
  auto block_final = [&](size_t at) __attribute__((noinline)) { return final_once_made(at); };
  // The cells of line `at` as a delimiter row (0 for none), kept for the line last asked: a
  // header line of words asks it once for its prose test and once for the table.
  size_t delimiter_at = n, delimiter_cells = 0;
  auto delimiter_row = [&](size_t at) __attribute__((always_inline)) {
    if (at != delimiter_at) {
      delimiter_at = at;
      delimiter_cells = md_table_delimiter_cells(line_at(at));
    }
    return delimiter_cells;
  };
  // Whether line `at`, holding "|", could be a table's header: the next line is a delimiter row.
  auto pipe_header = [&](size_t at) __attribute__((always_inline)) {
    return at + 1 < n && delimiter_row(at + 1) != 0;
  };
  // Where the prose of `l` after its first byte ends (its size when all of it is prose: no
  // construct, no mark, no "|").
  auto prose_end = [](std::string_view l) __attribute__((always_inline)) {
    size_t p = 1;
    while (p < l.size() && (kSimpleLineClass[static_cast<unsigned char>(l[p])] & 1)) ++p;
    return p;
  };
  // What the top level holds handed over (all final then), the stack closed, and the empty
  // paragraphs of the blank lines before the next block added, with room for that block.
  auto close_top_level = [&]() __attribute__((always_inline)) {
    if (st.roots.count != 0) {
      st.last_root_ol = is_kind(nodes[st.roots.last].spec.type, kKindOl);
      hand_over(st.roots.count);
      st.roots = KidList{};
      handed = roots_seen = 0;
      hand = kNoNode;
    }
    st.stack.clear();
    const size_t blanks = st.blank_lines >= 2 && st.emitted ? st.blank_lines - 1 : 0;
    if (sink_->capacity() - sink_->size() < blanks + 1) grow_sink(b + i, line_count(), blanks + 1);
    if (blanks != 0) add_blank_paragraphs(blanks);
  };
  // The record of such a block, made after what the top level holds (all final then) is
  // handed over and the empty paragraphs of the blank lines before it are added.
  auto direct_spec = [&]() __attribute__((always_inline)) -> BlockSpec& {
    close_top_level();
    nodes.release_below(nodes.size());
    st.blank_lines = 0;
    st.emitted = true;
    st.paragraph_open = false;
    return sink_->emplace_back();
  };
  // The same for the rarer blocks, out of the loop.
  auto block_spec = [&]() __attribute__((noinline)) -> BlockSpec& { return direct_spec(); };
  // A block made straight in the result by `fill`, in `spec` (from `block_spec`): no ordered
  // item, its text present exactly for the kinds that carry one.
  auto made_straight = [&](BlockSpec& spec, auto&& fill) {
    fill(spec);
    finish_spec(spec);
    st.last_root_ol = false;
  };
  // A block of no indentation read into a node (a table, a container)
  // whose last line is `last`: attached as usual, or, when no later line can reach it, handed
  // over at once with what the top level holds, its nodes freed.
  auto attach_or_hand = [&](size_t node, size_t indent, size_t ind_bytes, size_t last) {
    if (!(direct && ind_bytes == 0 && block_final(last))) {
      attach(st, node, indent);
      return;
    }
    close_top_level();
    // Handed over as the one root (the one place that hands a tree over).
    append(st.roots, node);
    hand_over(1);
    st.roots = KidList{};
    handed = roots_seen = 0;
    hand = kNoNode;
    nodes.release_below(nodes.size());
    st.blank_lines = 0;
    st.emitted = true;
    st.paragraph_open = false;
    st.last_root_ol = false;
  };
  size_t step_begin = nodes.size(), last_root_begin = 0;
  while (i < n) {
    if (streaming) {
      if (st.roots.count != roots_seen) {
        roots_seen = st.roots.count;
        last_root_begin = step_begin;
        if (roots_seen >= handed + 2) {
          hand_over(roots_seen - 1);
          nodes.release_below(last_root_begin);
        }
      }
      step_begin = nodes.size();
    }
    std::string_view line = line_at(i);
    if (blank_line(line)) {
      ++st.blank_lines;
      ++i;
      continue;
    }
    size_t ind_bytes = 0;
    size_t indent = indent_columns(line, &ind_bytes);
    std::string_view trimmed = line;
    trimmed.remove_prefix(ind_bytes);  // the indentation is within the line
    // A line beginning with a letter opens no fence, equation, container, HTML block, link
    // definition or quote and underlines nothing: of the tests below only the table's applies.
    const bool letter = simple_lines_on && !trimmed.empty() && ascii_letter(trimmed[0]);
    // The usual short line, letters and prose alone, made straight in the result (see below)
    // without the construct tests (a letter starts none and "|" is not prose) or the leaf's
    // reading: one run, as the hand reading gives it; the same for such text after a bullet,
    // a first number or a heading's marker. A run of such lines (and blank lines) is read
    // here, without the loop's tests of each line.
    // The prose found at the front of a letter line is not read again.
    size_t prose_known = 0;
    std::string_view content;
    const BlockKind* kind = nullptr;
    // A marker's kind before text that is not prose alone (`content`, its prose `marked_prose`
    // bytes long): the leaf's block of the text's reading.
    const BlockKind* marked = nullptr;
    size_t marked_prose = 0;
    bool marked_refused = false;  // asked and none: the leaf does not ask again
    if (direct && ind_bytes == 0 && !bracket_text_lossy && simple_lines_on) {
      if (letter) {
        if ((prose_known = prose_end(trimmed)) == trimmed.size()) {
          kind = &kKindP;
          content = trimmed;
        }
      } else if (trimmed[0] == '-' || trimmed[0] == '1' || trimmed[0] == '#') {
        kind = marked_line(trimmed, content, marked_prose);
        marked_refused = kind == nullptr;
        if (kind != nullptr &&
            (marked_prose != content.size() || content.back() == ' ' || marked_task(kind))) {
          if (marked_lines_on) marked = kind;
          kind = nullptr;
        }
      } else if (trimmed[0] == '|' && pipe_words_line(trimmed) && !pipe_header(i)) {
        kind = &kKindP;
        content = trimmed;
      }
    } else if ((trimmed[0] == '-' || trimmed[0] == '1' || trimmed[0] == '#') &&
               trimmed.size() > 2 && ind_bytes == 0 && !bracket_text_lossy && simple_lines_on &&
               marked_lines_on) {
      // Where no block is made straight in the result (a nested level), such a line's leaf
      // block is made in a node the same way.
      marked = marked_line(trimmed, content, marked_prose);
      marked_refused = marked == nullptr;
    }
    if (kind != nullptr) {
      size_t k = next_filled(i + 1);
      if (final_before(k)) {
        BlockSpec* spec = &direct_spec();
        for (;;) {
          set_fresh_kind(spec->type, *kind);
          st.last_root_ol = kind == &kKindOl;
          // The list made of its one segment's size (no growth from empty).
          spec->text.emplace(1).front().text = SegmentText(content.data(), content.size());
          st.blank_lines = k - i - 1;
          i = k;
          const std::string_view l = line_at(i);  // not blank: not empty
          if (ascii_letter(l[0])) {
            kind = prose_end(l) == l.size() ? &kKindP : nullptr;
            content = l;
          } else {
            kind = marked_prose_line(l, content);
          }
          if (kind == nullptr) break;
          k = next_filled(i + 1);
          if (!final_before(k)) break;
          const size_t blanks = st.blank_lines >= 2 ? st.blank_lines - 1 : 0;
          if (sink_->capacity() - sink_->size() < blanks + 1)
            grow_sink(b + i, line_count(), blanks + 1);
          if (blanks != 0) add_blank_paragraphs(blanks);
          st.blank_lines = 0;
          spec = &sink_->emplace_back();
        }
        continue;
      }
      // A marker's prose that a later line can still reach: the leaf's block, in a node.
      if (kind != &kKindP && marked_lines_on) {
        marked = kind;
        marked_prose = content.size();
      }
    }
    // Such a line starts no construct but a table (a "|" in it before a delimiter row): its
    // block is the leaf's, without the construct tests or the line's record.
    if (marked != nullptr &&
        (std::memchr(content.data(), '|', content.size()) == nullptr || !pipe_header(i))) {
      if (direct && final_once_made(i)) {
        BlockSpec& spec = block_spec();
        set_marked_kind(spec, marked);
        inline_text_into(content, false, spec.text.emplace(), marked_prose);
        finish_spec(spec);
        st.last_root_ol = marked == &kKindOl;
      } else {
        const size_t node = nodes.size();
        nodes.emplace_back();
        set_marked_kind(nodes[node].spec, marked);
        inline_text_into(content, false, nodes[node].spec.text.emplace(), marked_prose);
        attach(st, node, 0);
      }
      ++i;
      continue;
    }
    // Fenced code.
    size_t fence_run = 0;
    std::string_view fence_rest;
    if (!letter && (begins(trimmed, "```") || begins(trimmed, "~~~")) &&
        md_fence_opening(trimmed, &fence_run, &fence_rest) &&
        !(trimmed[0] == '`' && fence_rest.find('`') != std::string_view::npos)) {
      size_t k = i + 1;
      while (k < n && !md_is_closing_fence(line_at(k), trimmed[0], fence_run)) ++k;
      // A body of one line is its run as it stands (no copy joined first).
      std::string joined_code;
      std::string_view code;
      if (k == i + 2 && simple_lines_on) {
        code = strip_indent_columns(line_at(i + 1), indent);
      } else {
        for (size_t j = i + 1; j < k; ++j) {
          if (j > i + 1) joined_code += '\n';
          joined_code += strip_indent_columns(line_at(j), indent);
        }
        code = joined_code;
      }
      std::string rest(trim_md_white_space(fence_rest));
      size_t w = rest.find_first_of("\t\n\x0B\x0C\r ");
      std::string lang = rest.substr(0, w);
      auto fill = [&](BlockSpec& spec) {
        set_fresh_kind(spec.type, kKindCode);
        spec.text.emplace(plain_run(code));
        if (!lang.empty()) repeated_.set(spec.attrs, RepeatedAttrs::kLang, lang);
      };
      if (k < n && direct && ind_bytes == 0 && block_final(k)) {
        made_straight(block_spec(), fill);
      } else {
        fill(nodes.emplace_back().spec);
        attach(st, nodes.size() - 1, indent);
      }
      i = k < n ? k + 1 : n;
      continue;
    }

    // Display equation.
    if (!letter && begins(trimmed, "$$")) {
      std::string_view t = rtrim_md(trimmed);
      if (t.size() >= 5 && t.ends_with("$$")) {
        const std::string_view tex = trim_md_white_space(t.substr(2, t.size() - 4));
        if (direct && ind_bytes == 0 && block_final(i)) {
          made_straight(block_spec(), [&](BlockSpec& spec) { equation_into(spec, tex); });
        } else {
          attach(st, tex.empty() ? push_empty_equation() : push_equation(tex), indent);
        }
        ++i;
        continue;
      }
      size_t close = next_dollars(i + 1);
      if (close < n) {
        // The parts joined with line feeds as they are found, no list of copies; a lone part
        // (the usual equation of one line) is not copied at all.
        std::string joined_parts;
        std::string_view only;
        size_t parts = 0;
        auto part = [&](std::string_view p) {
          if (parts == 0) {
            only = p;
          } else {
            if (parts == 1) joined_parts.assign(only);
            joined_parts += '\n';
            joined_parts += p;
          }
          ++parts;
        };
        std::string_view first = rtrim_md(t.substr(2));
        if (!first.empty() && !is_blank_text(first)) part(first);
        for (size_t j = i + 1; j < close; ++j) part(strip_indent_columns(line_at(j), indent));
        std::string_view last = strip_indent_columns(line_at(close), indent);
        std::string_view lt = rtrim_md(last);
        lt.remove_suffix(2);
        if (!lt.empty() && !is_blank_text(lt)) part(lt);
        std::string_view tex = parts > 1 ? std::string_view(joined_parts) : only;
        size_t lo = tex.find_first_not_of('\n');
        size_t hi = tex.find_last_not_of('\n');
        if (lo == std::string::npos)
          tex = {};
        else
          tex = tex.substr(lo, hi - lo + 1);
        if (direct && ind_bytes == 0 && block_final(close)) {
          made_straight(block_spec(), [&](BlockSpec& spec) { equation_into(spec, tex); });
        } else {
          attach(st, tex.empty() ? push_empty_equation() : push_equation(tex), indent);
        }
        i = close + 1;
        continue;
      }
    }

    // Container tags.
    {
      bool aside = !letter && begins_ci(trimmed, "<aside");
      bool details = !letter && begins_ci(trimmed, "<details");
      if (aside || details) {
        // The inner lines: what follows the opening tag (unless blank), the lines between, and
        // what precedes the closing tag (unless blank). Found first, then narrowed in place.
        size_t end = n - 1;
        bool ended = false;
        std::string_view first = strip_indent_columns(line, indent);
        std::optional<std::string_view> head_line, tail_line;
        // How the opening line's view narrows: cut at both ends, after its opening tag, or
        // only of its indentation.
        enum class Head { Cut, AfterTag, Unindented } head = Head::Cut;
        size_t depth = 1;
        size_t tag_length = 0;
        // A line of unclosed tags nests on to the bound: its searches go down with it.
        if (size_t open_at = opening_line_tag(first, aside, false, 0, &tag_length);
            open_at != std::string_view::npos) {
          std::string_view after = first.substr(open_at + tag_length);
          // Blank, what follows the tag holds no tag (the usual opening line, the tag alone).
          const bool blank_after = is_blank_text(after);
          size_t close_at = blank_after ? std::string_view::npos
                                        : opening_line_tag(after, aside, true, 0, &tag_length);
          bool has_close = close_at != std::string_view::npos;
          bool more_open =
              has_close &&
              opening_line_tag(after, aside, false, 0, &tag_length) != std::string_view::npos;
          if (has_close && !more_open) {
            std::string_view before = after.substr(0, close_at);
            if (!before.empty()) head_line = before;
            end = i;
            ended = true;
          } else if (!blank_after) {
            head_line = after;
            head = Head::AfterTag;
          }
        } else {
          head_line = first;
          head = Head::Unindented;
        }
        // Lines a level around found to hold no closing tag of this kind close nothing here.
        FreeLines& no_close = no_close_[aside ? 1 : 0];
        const bool closes_none = no_close.covers(b + i + 1, e, hint_edits_);
        bool any_close = false;
        // A walk inside the last one goes over the lines it went over by its depths; a walk
        // over lines of its own is kept for the walks inside it.
        const size_t start = closes_none || ended || !walk_.valid
                                 ? i + 1
                                 : walk_start(b + i, details, depth, any_close) - b;
        const bool fresh = !closes_none && !ended && start == i + 1 && hand_down_on;
        for (size_t j = start; !closes_none && !ended && j < n; ++j) {
          // Tags are counted once per line, whatever the level; only the closing line is
          // searched again for where its closing tag stands.
          ++work.lines_walked;
          const MdContainerTagCounts ref = counted(b + j);
          depth += details ? ref.details_open : ref.aside_open;
          size_t closes = details ? ref.details_close : ref.aside_close;
          any_close = any_close || closes != 0;
          if (depth > closes) {
            depth -= closes;
            continue;
          }
          std::string_view l = strip_indent_columns(lines_[b + j].text, indent);
          size_t pos = 0;
          size_t at;
          while ((at = find_container_tag(l, aside, true, pos, &tag_length)) !=
                 std::string_view::npos) {
            work.bytes_searched += at + tag_length - pos;
            if (--depth == 0) {
              std::string_view before = l.substr(0, at);
              if (!is_blank_text(before)) tail_line = before;
              end = j;
              ended = true;
              break;
            }
            pos = at + std::max<size_t>(tag_length, 1);
          }
        }
        // A long walk of its own that containers inside may walk again (it ended, or met a
        // closing tag, so no level inside takes it to close nothing) is kept for them: its
        // lines gone over again for their depths, as the walk went over them.
        if (fresh && (ended || any_close) && (ended ? end : n) - i > kKeptWalkLines) {
          walk_.valid = false;
          walk_.details = details;
          walk_.from = b + i + 1;
          walk_.depth.clear();
          walk_.closing.clear();
          walk_.edits.clear();
          size_t d = 1;
          uint32_t closing = 0;
          for (size_t j = i + 1; j < n; ++j) {
            const MdContainerTagCounts ref = counted_for_keeping(b + j);
            d += details ? ref.details_open : ref.aside_open;
            const size_t closes = details ? ref.details_close : ref.aside_close;
            if (d <= closes) break;
            d -= closes;
            closing += closes != 0;
            walk_.depth.push_back(static_cast<int64_t>(d) - 1);
            walk_.closing.push_back(closing);
          }
          // Each line's next line of a lower depth, from the end back.
          const size_t m = walk_.depth.size();
          walk_.lower.assign(m, static_cast<uint32_t>(m));
          std::vector<uint32_t> lower_ones;
          for (size_t k = m; k-- > 0;) {
            while (!lower_ones.empty() && walk_.depth[lower_ones.back()] >= walk_.depth[k])
              lower_ones.pop_back();
            if (!lower_ones.empty()) walk_.lower[k] = lower_ones.back();
            lower_ones.push_back(static_cast<uint32_t>(k));
          }
          walk_.valid = true;
        }
        if (!closes_none) {
          work.lines_scanned += (ended ? end : n - 1) - i;
          // (Only a scan that went over every line found it.)
          if (!ended && !any_close && hand_down_on) no_close = FreeLines{b + i + 1, e, hint_edits_};
        }
        size_t node;
        if (level + 1 >= kBlockTreeMaxDepth) {
          // Too deep to nest further: the whole container stays as its source.
          node = push("raw", plain_run(join(i, end + 1)));
        } else {
          size_t from = b + i + (head_line ? 0 : 1), to = b + i + 1;
          if (head_line) {
            if (head == Head::Cut)
              lines_[b + i].set(*head_line);
            else
              lines_[b + i].drop_front(*head_line, head == Head::Unindented);
            walk_edited(b + i, b + i);
            line_cut(*head_line);
          }
          if (end > i) {
            // An opening tag at the level's margin leaves its inner lines as they are.
            if (indent != 0 || !hand_down_on)
              for (size_t j = i + 1; j < end; ++j) {
                lines_[b + j].text = strip_indent_columns(lines_[b + j].text, indent);
                line_cut(lines_[b + j].text);
              }
            if (ended) {
              to = b + end + (tail_line ? 1 : 0);
              if (tail_line) {
                lines_[b + end].set(*tail_line);
                walk_edited(b + end, b + end);
                line_cut(*tail_line);
              }
            } else {
              if (indent != 0 || !hand_down_on) {
                lines_[b + end].text = strip_indent_columns(lines_[b + end].text, indent);
                line_cut(lines_[b + end].text);
              }
              to = b + end + 1;
            }
          } else if (!head_line) {
            to = from;
          }
          node = details ? details_block(from, to, level + 1) : callout_block(from, to, level + 1);
        }
        attach_or_hand(node, indent, ind_bytes, end);
        i = end + 1;
        continue;
      }
    }

    // Pipe table.
    if (i + 1 < n && std::memchr(trimmed.data(), '|', trimmed.size()) != nullptr &&
        delimiter_row(i + 1) != 0) {
      // Cells as views into their lines: only their inline reading makes texts. The delimiter
      // row's cells are only counted.
      std::vector<std::string_view>& header = table_header_;
      std::vector<std::string_view>& row_cells = table_row_;
      md_split_table_row_views(trimmed, header);
      if (header.size() == delimiter_row(i + 1) &&
          (line_at(i + 1).find('|') != std::string_view::npos || header.size() >= 2)) {
        size_t k = i + 2;
        while (k < n && !blank_line(line_at(k)) && line_at(k).find('|') != std::string_view::npos)
          ++k;
        auto fill_table = [&](BlockSpec& spec) {
          set_fresh_kind(spec.type, kKindTable);
          set_flag(spec.attrs, BlockFlag::kHeaderRow);
          spec.cols.assign(header.size(), std::nullopt);
        };
        auto fill_row = [&](BlockSpec& row, const std::vector<std::string_view>& cells) {
          set_fresh_kind(row.type, kKindRow);
          row.cells.reserve(header.size());
          for (size_t c = 0; c < header.size(); ++c) {
            RichText cell;
            if (c < cells.size()) {
              // Only the segments are kept: plain cells need no parse.
              std::optional<RichText> read =
                  simple_lines_on ? md_simple_marked_segments(cells[c], *opt_.link_resolver)
                                  : std::nullopt;
              if (!read)
                read = inline_markdown_segments(cells[c], *opt_.link_resolver, opt_.inline_math,
                                                true, false);
              if (read) cell = std::move(*read);
            }
            row.cells.push_back(std::move(cell));
          }
        };
        if (direct && ind_bytes == 0 && block_final(k - 1)) {
          // Its rows made in its place, as handing the nodes over would give them.
          made_straight(block_spec(), [&](BlockSpec& spec) {
            fill_table(spec);
            // Every row made at once, then filled in its place.
            spec.kids.resize(k - i - 1);
            auto add_row = [&](size_t at, const std::vector<std::string_view>& cells) {
              BlockSpec& row = spec.kids[at];
              fill_row(row, cells);
              finish_spec(row);
            };
            add_row(0, header);
            for (size_t j = i + 2; j < k; ++j) {
              md_split_table_row_views(line_at(j), row_cells);
              add_row(j - i - 1, row_cells);
            }
          });
        } else {
          fill_table(nodes.emplace_back().spec);
          const size_t table = nodes.size() - 1;
          auto add_row = [&](const std::vector<std::string_view>& cells) {
            fill_row(nodes.emplace_back().spec, cells);
            const size_t row = nodes.size() - 1;
            append(nodes[table].kids, row);
          };
          add_row(header);
          for (size_t j = i + 2; j < k; ++j) {
            md_split_table_row_views(line_at(j), row_cells);
            add_row(row_cells);
          }
          attach(st, table, indent);
        }
        i = k;
        continue;
      }
    }

    // HTML block.
    if (!letter && begins(trimmed, "<")) {
      bool allow = !st.emitted || st.blank_lines != 0;
      if (auto end = md_html_block_end([&](size_t k) { return line_at(k); }, n, i, allow)) {
        std::string text;
        for (size_t j = i; j <= *end; ++j) {
          if (j > i) text += '\n';
          text += strip_indent_columns(line_at(j), indent);
        }
        size_t node = push("raw", plain_run(text));
        attach(st, node, indent);
        i = *end + 1;
        continue;
      }
    }

    // Link reference definition. A line of no indentation before the first definition the
    // level's scan found is none: the scan asked it the same.
    if (!letter && trimmed.starts_with('[') &&
        (ind_bytes != 0 || i >= definitions_to || !simple_lines_on) &&
        md_is_link_ref_def(trimmed)) {
      size_t node = push("raw", plain_run(trimmed));
      attach(st, node, indent);
      ++i;
      continue;
    }

    // Block quote.
    if (!letter && begins(trimmed, ">")) {
      size_t k = i;
      for (; k < n; ++k) {
        std::string_view l = line_at(k);
        if (blank_line(l)) break;
        size_t p = 0;
        while (p < l.size() && is_space_tab(l[p])) ++p;
        if (p >= l.size() || l[p] != '>') break;
      }
      if (level + 1 >= kBlockTreeMaxDepth) {
        // Too deep to nest further: the quote stays as its source.
        size_t node = push("raw", plain_run(join(i, k)));
        attach(st, node, indent);
        i = k;
        continue;
      }
      // The quote's lines lose their marker in place; this level reads on after them.
      for (size_t j = i; j < k; ++j) {
        std::string_view l = line_at(j);
        size_t p = 0;
        while (p < l.size() && is_space_tab(l[p])) ++p;
        ++p;
        if (p < l.size() && l[p] == ' ') ++p;
        lines_[b + j].text = l.substr(p);
        line_cut(lines_[b + j].text);
      }
      // Each quote is attached as it is made: its children, added after, do not change where.
      KidList made = build(b + i, b + k, level + 1);
      size_t quote = kNoNode;
      for (size_t m = made.first, left = made.count; left > 0; --left) {
        const size_t next = nodes[m].next;
        // Kinds named once: compared and set by their pointers (a quote of every line).
        if (is_kind(nodes[m].spec.type, kKindP)) {
          // A shared kind holds nothing to free: the quote's is copied over it in line.
          std::construct_at(&nodes[m].spec.type, kKindQuote);
          quote = m;
          attach(st, quote, indent);
        } else {
          if (quote == kNoNode) {
            quote = push_kind(kKindQuote, RichText{});
            attach(st, quote, indent);
          }
          append(nodes[quote].kids, m);
        }
        m = next;
      }
      i = k;
      continue;
    }

    // Setext underline of the open paragraph.
    if (!letter && st.paragraph_open && st.blank_lines == 0 && !trimmed.empty() &&
        (trimmed[0] == '=' || trimmed[0] == '-') &&
        (setext_underline(trimmed, '=') || setext_underline(trimmed, '-'))) {
      nodes[st.paragraph].spec.type = begins(trimmed, "=") ? "h1" : "h2";
      st.paragraph_open = false;
      ++i;
      continue;
    }

    bool single = indent < 4;
    if (!single) {
      while (!st.stack.empty() && st.stack.back().first >= indent) st.stack.pop_back();
      if (!st.stack.empty()) {
        const std::string_view k = nodes[st.stack.back().second].spec.type;
        single = st.blank_lines == 0 || k == "ul" || k == "ol" || k == "todo" || k == "quote" ||
                 k == "toggle" || k == "callout";
      }
    }
    if (single && direct && ind_bytes == 0 && final_once_made(i)) {
      BlockSpec& spec = direct_spec();
      if (letter) {
        plain_line_direct(spec, trimmed, bracket_text_lossy, prose_known);
      } else {
        leaf_line(st, trimmed, indent, bracket_text_lossy, &spec, marked_refused);
        finish_spec(spec);
      }
      st.last_root_ol = !letter && is_kind(spec.type, kKindOl);
      ++i;
      continue;
    }
    if (single) {
      // A letter line is the plain line's paragraph (see `leaf_line`).
      size_t node = letter ? plain_line(trimmed, bracket_text_lossy, prose_known)
                           : leaf_line(st, trimmed, indent, bracket_text_lossy, nullptr,
                                       marked_refused);
      attach(st, node, indent);
      // A shared kind's name is one pointer: compared without the text.
      if (is_kind(nodes[node].spec.type, kKindP)) {
        st.paragraph_open = true;
        st.paragraph = node;
      }
      ++i;
      continue;
    }
    // Indented code.
    size_t k = i, last = i;
    for (; k < n; ++k) {
      size_t skipped = 0;
      if (blank_line(line_at(k))) continue;
      if (indent_columns(line_at(k), &skipped) < 4) break;
      last = k;
    }
    std::string code;
    for (size_t j = i; j <= last; ++j) {
      if (j > i) code += '\n';
      code += strip_indent_columns(line_at(j), 4);
    }
    size_t node = push("code", plain_run(code));
    attach(st, node, 0);
    i = last + 1;
  }
  if (level == 0 && sink_ != nullptr) {
    hand_over(st.roots.count);
    return {};
  }
  return st.roots;
}
// One node without its children; a reader done with its nodes hands their parts over.
template <class N>
void fill_spec(N& node, BlockSpec& spec) {
  constexpr bool move = !std::is_const_v<N>;
  set_fresh_kind(spec.type, node.kind);
  if (block_has_text(node.kind)) {
    if (!node.text)
      spec.text.emplace();
    else if constexpr (move)
      spec.text = std::move(node.text);
    else
      spec.text = node.text;
  }
  if constexpr (move) {
    // Most nodes have none of these: `spec` is fresh, so an empty part is left as it is.
    if (!node.attrs.empty()) spec.attrs = std::move(node.attrs);
    if (!node.cols.empty()) spec.cols = std::move(node.cols);
    if (!node.cells.empty()) spec.cells = std::move(node.cells);
  } else {
    spec.attrs = node.attrs;
    spec.cols = node.cols;
    spec.cells = node.cells;
  }
}

// The same for the general reader's node: its block made final in place (text present exactly
// for the kinds that carry one), to be moved out once.
BlockSpec&& node_spec(GNode& node) {
  finish_spec(node.spec);
  return std::move(node.spec);
}

template <class Nodes>
void to_specs(Nodes& nodes, const std::vector<size_t>& ids, size_t level,
              std::vector<BlockSpec>& out) {
  if (ids.empty()) return;
  out.reserve(out.size() + ids.size());
  for (size_t id : ids) to_spec(nodes, id, level, out);
}

// One node's tree. Levels past the bound follow the last kept level as siblings, in reading
// order.
template <class Nodes, class Out>
void to_spec(Nodes& nodes, size_t id, size_t level, Out& out) {
  auto& node = nodes[id];
  // Built in its place: the kids go into it there (nothing else is added to `out` meanwhile).
  BlockSpec& spec = out.emplace_back();
  fill_spec(node, spec);
  if (level < kBlockTreeMaxDepth) {
    to_specs(nodes, node.kids, level + 1, spec.kids);
    return;
  }
  std::vector<size_t> pending(node.kids.rbegin(), node.kids.rend());
  while (!pending.empty()) {
    size_t d = pending.back();
    pending.pop_back();
    auto& dn = nodes[d];
    fill_spec(dn, out.emplace_back());
    for (auto it = dn.kids.rbegin(); it != dn.kids.rend(); ++it) pending.push_back(*it);
  }
}

// The general reader's tree: the same order and bound, over the nodes' chains.
template <class Out>
void to_spec(NodeArena<GNode>& nodes, size_t id, size_t level, Out& out) {
  GNode& node = nodes[id];
  // Built in its place: the kids go into it there (nothing else is added to `out` meanwhile).
  BlockSpec& spec = out.emplace_back(node_spec(node));
  const KidList kids = node.kids;
  if (level < kBlockTreeMaxDepth) {
    if (kids.count == 0) return;
    spec.kids.reserve(kids.count);
    for (size_t k = kids.first, left = kids.count; left > 0; --left) {
      const size_t next = nodes[k].next;
      to_spec(nodes, k, level + 1, spec.kids);
      k = next;
    }
    return;
  }
  std::vector<size_t> pending;
  auto push_kids = [&](const KidList& list) {
    const size_t at = pending.size();
    for (size_t k = list.first, left = list.count; left > 0; --left, k = nodes[k].next)
      pending.push_back(k);
    std::reverse(pending.begin() + static_cast<long>(at), pending.end());
  };
  push_kids(kids);
  while (!pending.empty()) {
    size_t d = pending.back();
    pending.pop_back();
    GNode& dn = nodes[d];
    out.push_back(node_spec(dn));
    push_kids(dn.kids);
  }
}

// ---- Verified reading ---------------------------------------------------------------------------

BlockSpec shallow_spec(const Node& node) {
  BlockSpec spec;
  spec.type = node.kind;
  if (block_has_text(node.kind)) spec.text = node.text.value_or(RichText{});
  spec.attrs = node.attrs;
  return spec;
}

// A line's inline Markdown as the verified reader reads it: strictly, no resolver, no inline
// math. The usual marked line is read by hand: it holds no "<", "&", "$", backslash or image,
// so the strict reading differs from the general reader's in nothing such a line holds, and
// is never lossy on it.
// Lines shorter than this are read without their parse kept: comparing them costs little,
// unless they may hold a web address (which only a parse finds).
constexpr size_t kKeptParseShortest = 64;

// Whether a short line may hold a web address: "://" or "www." needs a ":" or a "." (which
// few short lines hold, so most are answered by those two searches).
bool short_line_may_hold_address(std::string_view line) {
  return (std::memchr(line.data(), ':', line.size()) != nullptr ||
          std::memchr(line.data(), '.', line.size()) != nullptr) &&
         holds_address_start(line, 0);
}

// Whether a short line's reading parses it all the same, so that keeping the parse costs
// nothing: a "<" (`lt`: the line holds one) keeps it from the unpaired reading, and without a
// backtick no code-span reading takes it. (Its plain reading is asked by `reading_parses`,
// which needs a mark for a line with "<".)
bool short_line_reading_parses(std::string_view line, bool lt) {
  if (!lt) return false;
  bool marks = false;
  for (const char c : line) {
    if (c == '`') return false;
    marks |= c == '*' || c == '_' || c == '~';
  }
  return marks;
}

// Whether `text` holds one of `bytes` (a few), each looked for on its own.
bool holds_any_byte(std::string_view text, std::string_view bytes) {
  for (char c : bytes)
    if (text.find(c) != std::string_view::npos) return true;
  return false;
}

// Whether a long line's reading is left to the parse, as far as a look tells: a line without
// "<" or backslash (which may let it read plainly without one), or one of emphasis, strike or
// code marks whose plain reading stops all the same.
bool reading_parses(std::string_view line) {
  if (line.find('<') == std::string_view::npos && line.find('\\') == std::string_view::npos)
    return true;
  if (!holds_any_byte(line, "*_~`")) return false;
  bool raw_html = false, bracket_text = false;
  return inline_markdown_plain_reading(line, nullptr, &raw_html, &bracket_text, true, true) ==
         InlinePlainReading::No;
}

// The strict reading of `line` by its parse, the parse kept in `parsed`.
[[gnu::noinline]] std::optional<RichText> parse_kept(std::string_view line, bool bracket_text_lossy,
                                                     bool* lossy,
                                                     std::optional<ParsedInline>* parsed) {
  ParsedInline read = parse_inline_markdown(line, bracket_text_lossy, false);
  std::optional<RichText> segments =
      styled_text_to_segments(read.text, no_link_resolver(), InlineFormulas{}, true);
  if (!segments) {
    *lossy = true;
    return segments;
  }
  *lossy = read.lossy;
  parsed->emplace(std::move(read));
  return segments;
}

// With `parsed`, a line the reading parses keeps its parse there (`parse_inline_markdown(line,
// bracket_text_lossy, false)`: without the bare-address pass), for comparing the line's
// rendering with it, and `plain_as_written` tells whether the line was found to read plainly as
// written (`InlineReadKnown::plain_as_written`).
std::optional<RichText> verified_inline_text(std::string_view line, bool bracket_text_lossy,
                                             bool* lossy,
                                             std::optional<ParsedInline>* parsed = nullptr,
                                             bool* plain_as_written = nullptr) {
  if (!bracket_text_lossy && simple_lines_on)
    if (std::optional<RichText> simple = md_simple_marked_segments(line, no_link_resolver())) {
      *lossy = false;
      return simple;
    }
  // Whether a short line holds a "<", which no unpaired reading passes.
  const bool lt = parsed && line.size() < kKeptParseShortest &&
                  std::memchr(line.data(), '<', line.size()) != nullptr;
  // A well-formed line that does not read as itself, and holds no "<" or backslash (which may
  // let it read plainly without a parse) or does not read plainly all the same, is parsed by
  // either reading, to the same segments: the styled form's is kept. Ill-formed lines, which may read as themselves once fixed, are
  // left to the reading without a styled form, unless they surely do not, hold a delimiter of
  // emphasis or strike, and none of the bytes where that reading may find them plain without a
  // parse: then it parses them as they stand too.
  if (parsed &&
      (line.size() >= kKeptParseShortest || short_line_may_hold_address(line) ||
       short_line_reading_parses(line, lt)) &&
      reading_parses(line) &&
      (is_well_formed_utf8(line) ? !inline_markdown_reads_as_itself(line)
                                 : holds_any_byte(line, "*_~") && !holds_any_byte(line, "[$&`") &&
                                       !inline_markdown_reads_as_itself_decoded(line))) {
    // The bridge's strict reading of such a line, its parse kept (segments never link bare
    // web addresses, which are not looked for).
    return parse_kept(line, bracket_text_lossy, lossy, parsed);
  }
  // Without inline equations "$" is a character like another, which the bridge's unpaired
  // reading (made for either reading) does not take: a line of marks that cannot pair, among
  // dollars ("&#~$") or not, is its characters, unparsed.
  if (parsed && !line.empty() && !lt) {
    bool footnote = false;
    if (inline_markdown_unpaired_reading(line, &footnote, nullptr, true)) {
      *lossy = footnote;
      RichText out(1);
      if (is_well_formed_utf8(line)) {
        out[0].text.assign(line.data(), line.size());
      } else {
        const std::string fixed = utf8_lossy_bytewise(line);
        out[0].text.assign(fixed.data(), fixed.size());
      }
      return out;
    }
  }
  return inline_markdown_segments(line, no_link_resolver(), false, false, bracket_text_lossy,
                                  lossy, plain_as_written);
}

// One line of inline Markdown read strictly; an empty line is an empty text.
std::optional<RichText> exact_text(std::string_view line) {
  if (line.empty()) return RichText{};
  // `markdown_inline_exact`, with the usual marked line read by hand.
  bool lossy = false;
  std::optional<RichText> read = verified_inline_text(line, false, &lossy);
  if (lossy || !read || read->empty()) return std::nullopt;
  return read;
}

bool has_line_terminator(std::string_view s) {
  for (size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '\n' || c == '\r') return true;
    if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) == 0x85) return true;
    if (c == 0xE2 && k + 2 < s.size() && static_cast<unsigned char>(s[k + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[k + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[k + 2]) == 0xA9))
      return true;
  }
  return false;
}

size_t ol_marker_width(uint64_t number) { return number < 10 ? 3 : 4; }

// The verified reader's rendering of the text, compared with the text as it grows: while it
// gives the text back it is only a length (most texts come back as they stand); from the first
// byte that differs it is a text of its own.
class Rendering {
 public:
  explicit Rendering(std::string_view text) : text_(text) {}

  void append(std::string_view s) {
    if (!diverged_) {
      // A view of the text where the rendering stands in it (a block given back as its
      // source lines) needs no comparing.
      if (s.data() == text_.data() + at_ && s.size() <= text_.size() - at_) {
        at_ += s.size();
        return;
      }
      if (s.size() <= text_.size() - at_ &&
          (s.empty() || std::memcmp(text_.data() + at_, s.data(), s.size()) == 0)) {
        at_ += s.size();
        return;
      }
      diverge();
    }
    out_ += s;
  }
  void append(char c) {
    if (!diverged_) {
      if (at_ < text_.size() && text_[at_] == c) {
        ++at_;
        return;
      }
      diverge();
    }
    out_ += c;
  }

  bool exact() const { return !diverged_ && at_ == text_.size(); }
  std::string_view view() const { return diverged_ ? std::string_view(out_) : text_.substr(0, at_); }
  size_t size() const { return diverged_ ? out_.size() : at_; }
  // The rendering's own text, when it has one (else `view()` is the text's).
  std::string release() { return std::move(out_); }

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool diverged_ = false;
  std::string out_;

  void diverge() {
    diverged_ = true;
    out_.reserve(text_.size());
    out_.assign(text_.substr(0, at_));
  }
};

// A node of the verified reader, with what it was verified with.
struct VNode : Node {
  static constexpr size_t kNoLines = static_cast<size_t>(-1);
  std::string own;         // once placed: its rendering without its children
  uint64_t ol_number = 0;  // an "ol": the number it is written with
  // Placed with a rendering equal to its source: those lines stand for `own`, which stays
  // empty. A kept container's are all its lines, its children's included.
  size_t lines_from = kNoLines, lines_to = 0;
  bool kept_container = false;
  // A top-level tree the normal reading left as the strict one would read it: its root there.
  size_t reused = kNoLines;
};

// A container's opening line that a closing line pairs with, and what the reading made of it.
struct ContainerOpening {
  static constexpr size_t kNotRead = static_cast<size_t>(-1);
  static constexpr size_t kRefused = kNotRead - 1;
  size_t line, close;
  size_t open_around;  // paired containers open at its line
  size_t built = kNotRead;  // its node once read, or kRefused
  bool read_kept_equivalent = false;  // its reading kept a block as equivalent only
};

// What a normal reading leaves for the strict one after it. Its top level is a run of units:
// the kept containers, and the batches of lines between them. A unit in which no block was
// kept for reading as an equivalent block (its rendering differing from its source), nor any
// container read inside it, makes the same decisions in the strict mode (every block kept was
// kept for giving its source back, every one refused is refused there too), so its trees and
// rendering stand. A batch also needs the container after it to be kept again, or it would
// run on.
struct NormalReading {
  // (Counts of a text of fewer lines than `uint32_t` holds, as every recorded one is: a unit
  // is recorded for every container and batch, and is read again only by a strict reading.)
  struct Unit {
    uint32_t from, to;            // its lines
    uint32_t root_from, root_to;  // its top-level trees
    bool container;
    bool clean;  // nothing kept as equivalent only, inside it or in what it read
    bool taken = false;
    // A batch whose only blocks kept as equivalent are those of `unequal` [lines_from,
    // lines_to), each a line with its tree's place: read strictly, it is its trees with each of
    // those lines raw in its place.
    bool clean_but_lines = false;
    uint32_t part_from = 0, part_to = 0;  // a batch's parts
    uint32_t lines_from = 0, lines_to = 0;
  };
  // A batch's records from one that is read alike whatever came before it in the batch (its
  // first, or one at the line's start that is no numbered item: it is a top-level tree of its
  // own, and it ends every open list) to the next such record.
  // A batch's parts follow one another: each ends where the next begins (the last with the
  // batch).
  struct Part {
    uint32_t record_from, root_from;
    // Its first line, and the grammar's state there: a strict reading that takes the part
    // before goes on from here without reading that part's lines again.
    uint32_t line_from;
    bool clean : 1;
    bool grammar_blank : 1, prev_blank : 1;
    bool prev_list : 1, prev_indented : 1, prev_raw : 1;
  };
  std::vector<Unit> units;
  std::vector<Part> parts;
  // The first lines of the records of the top-level batches kept only as equivalent whose
  // rendering depends on nothing before them (no list level, no indentation of a level), in
  // order: the strict reading, meeting them in the same batch, keeps them as their source
  // without reading and writing them again.
  // A record of one line that begins with no white space (no list level can take it) also has
  // its tree's place at the top level: read strictly, it is that line as raw text in the same
  // place (its rendering is not its source), the stack of levels ended as the normal reading
  // ended it. Other records have none (`kNoRoot`), and are counted.
  struct Unequal {
    uint32_t line;
    uint32_t root;
  };
  static constexpr uint32_t kNoRoot = UINT32_MAX;
  std::vector<Unequal> unequal;
  size_t unequal_at = 0;
  size_t unequal_rootless = 0;
  std::vector<size_t> root_offsets;  // each tree's start in the rendering (its separator's)
  std::vector<BlockSpec> blocks;     // one per top-level tree
  // The strict reading's top level, tree by tree: the index of a tree of `blocks` it takes, or
  // `kFresh` and the index of one it read among its own blocks. It is gathered in `blocks`
  // itself when every tree taken moves to no later place.
  static constexpr uint64_t kFresh = uint64_t{1} << 63;
  std::vector<uint64_t> order;
  // The text's lines and their containers' pairing, the same for the strict reading.
  std::vector<std::string_view> lines;
  std::vector<ContainerOpening> openings;
  std::vector<size_t> dollars;
  std::string owned;
  std::string_view rendering;
  size_t cursor = 0;
};

struct NestLevel {
  std::string child_prefix;
  size_t node;
  size_t depth;  // of the node in the tree
};

// A record a batch converts: its source, and the record itself unless the record is a single
// line left as the grammar's view of it.
struct Rec {
  std::string_view source;
  const MdSourceBlock* block;
};

// What the verified reader knows of a line's content once it converted it: its reading is not
// lossy, and the parse, when the reading made one (without the bare-address pass, as the
// comparison takes it).
struct KnownRead {
  std::string_view content;
  bool bracket_text_lossy;  // what it was read with
  InlineReadKnown read;
  // What the writer's read-back parsed while the line was written (none with the bracket
  // flag, which its parse never has).
  const InlineReadBackShare* written = nullptr;
};

bool fixed_form_may_be_marked(std::string_view text);

// The verified reader's inline comparisons of rendered contents with their sources, by their
// bytes: the last comparison of the whole rendering meets most of them again, and takes their
// answers instead of parsing both texts a second time.
class InlineVerdicts {
 public:
  std::optional<bool> find(std::string_view a, std::string_view b, bool lossy) {
    if (a.size() + b.size() < kShortest) return replaying_ ? find_short(a, b, lossy) : std::nullopt;
    auto [from, to] = entries_.equal_range(key(a, b, lossy));
    for (auto it = from; it != to; ++it)
      if (it->second.lossy == lossy && it->second.a == a && it->second.b == b)
        return it->second.equivalent;
    return std::nullopt;
  }
  void add(std::string_view a, std::string_view b, bool lossy, bool equivalent) {
    if (a.size() + b.size() >= kShortest) {
      entries_.emplace(key(a, b, lossy), Entry{std::string(a), std::string(b), lossy, equivalent});
    } else if (!replaying_ && short_bytes_.size() < UINT32_MAX - kShortest) {
      short_.push_back(Short{static_cast<uint32_t>(short_bytes_.size()),
                             static_cast<uint8_t>(a.size()), static_cast<uint8_t>(b.size()),
                             lossy, equivalent});
      short_bytes_.append(a).append(b);
    }
  }
  // From here on the comparisons are those of the whole rendering, which meets the placing's
  // pairs again in much the same order.
  void replay() { replaying_ = true; }

 private:
  struct Entry {
    std::string a, b;
    bool lossy, equivalent;
  };
  static constexpr size_t kShortest = 128;
  static size_t key(std::string_view a, std::string_view b, bool lossy) {
    return (a.size() * 0x9E3779B97F4A7C15u) ^ (b.size() << 1) ^ static_cast<size_t>(lossy);
  }
  std::unordered_multimap<size_t, Entry> entries_;
  // Short texts' answers in the order they were found, their bytes one after another: the
  // whole rendering's comparison looks a few places on from its last answer taken.
  struct Short {
    uint32_t at;
    uint8_t a_size, b_size;
    bool lossy, equivalent;
  };
  static constexpr size_t kShortLook = 4;
  std::optional<bool> find_short(std::string_view a, std::string_view b, bool lossy) {
    const size_t end = std::min(short_.size(), next_short_ + kShortLook);
    for (size_t k = next_short_; k < end; ++k) {
      const Short& e = short_[k];
      if (e.a_size != a.size() || e.b_size != b.size() || e.lossy != lossy) continue;
      const std::string_view bytes(short_bytes_.data() + e.at, a.size() + b.size());
      if (bytes.substr(0, a.size()) != a || bytes.substr(a.size()) != b) continue;
      next_short_ = k + 1;
      return e.equivalent;
    }
    return std::nullopt;
  }
  std::vector<Short> short_;
  std::string short_bytes_;
  size_t next_short_ = 0;
  bool replaying_ = false;
};

// `md_blocks_equivalent`, two lines compared with the parse of `b`'s content when known, and
// with the comparisons made before (each answer is recorded).
bool blocks_equivalent_with(const MdSourceBlock& a, const MdSourceBlock& b, bool lossy,
                            const KnownRead* known, InlineVerdicts* verdicts);

// Two lines' contents compared as `line_equivalent_with` compares them.
bool contents_equivalent_with(std::string_view a, std::string_view b, bool lossy,
                              const KnownRead* known, InlineVerdicts* verdicts);

// A level's tree roots in order, numbered from the level's first. The top level forgets the
// roots it has handed over (`forget_below`): it holds the trees not yet handed over, not a place
// for every top-level tree of the text (a list grown by doubling to a line's worth of places).
class RootList {
 public:
  size_t size() const { return base_ + ids_.size(); }
  bool empty() const { return size() == 0; }
  // The last root (never forgotten: the handing over keeps it).
  size_t back() const { return ids_.back(); }
  void push_back(size_t id) { ids_.push_back(id); }
  size_t operator[](size_t k) const { return ids_[k - base_]; }
  // Roots [k, size()).
  std::span<const size_t> from(size_t k) const {
    return std::span<const size_t>(ids_).subspan(k - base_);
  }
  // Roots below `k` are not asked for again; a run of them is dropped at once.
  void forget_below(size_t k) {
    if (k - base_ < kForgetRun) return;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<long>(k - base_));
    base_ = k;
  }
  // A level that forgot none: its roots.
  std::vector<size_t> take() && { return std::move(ids_); }

 private:
  static constexpr size_t kForgetRun = 1024;
  std::vector<size_t> ids_;
  size_t base_ = 0;
};

class VerifiedReader {
 public:
  // A strict reading after a normal one takes the text's lines and pairing from it.
  VerifiedReader(std::string_view text, bool strict, NormalReading* prior) : strict_(strict) {
    if (prior && !prior->lines.empty()) {
      lines_ = std::move(prior->lines);
      openings_ = std::move(prior->openings);
      dollars_ = std::move(prior->dollars);
      for (ContainerOpening& o : openings_) {
        o.built = ContainerOpening::kNotRead;
        o.read_kept_equivalent = false;
      }
      return;
    }
    bool crlf = false;
    lines_ = md_split_line_views(text, &crlf);
    pair_containers();
  }

  // The text's lines (as `md_split_line_views` gives them), also after `read_all`.
  std::span<const std::string_view> lines() const { return lines_; }
  // The lines and their pairing, for the strict reading of the same text.
  void hand_lines_to(NormalReading& record) {
    record.lines = std::move(lines_);
    record.openings = std::move(openings_);
    record.dollars = std::move(dollars_);
  }

  // The normal reading records its units into `record`; a strict one takes what it can from
  // `prior` (the normal reading of the same text).
  void record_units(NormalReading* record) {
    // A part and a tree hold a line at least: counts that fit a part. Room for one every two
    // lines (most hold more, or follow a blank line); the lists grow past it. Room for one a
    // line would mostly stand unused beside the blocks, at the heap's peak.
    record_ = lines_.size() < UINT32_MAX ? record : nullptr;
    if (record_) {
      record_->parts.reserve(lines_.size() / 2 + 1);
      record_->root_offsets.reserve(lines_.size() / 2 + 2);
    }
  }
  void reuse_units(NormalReading* prior) {
    prior_ = prior;
    if (prior_) prior_->order.reserve(prior_->blocks.size());
  }

  NodeArena<VNode> nodes;

  size_t line_count() const { return lines_.size(); }
  // What `md_parse_lines` gives for the text (its CR LF flag aside), when a batch read it all.
  const MdParse* whole_parse() {
    if (!whole_parse_) return nullptr;
    if (!unrecorded_.empty()) record_unrecorded();
    return &*whole_parse_;
  }
  // The inline comparisons the reading made (none with the short ways off).
  InlineVerdicts* verdicts() { return verified_shortcuts_on ? &verdicts_ : nullptr; }
  RootList convert(size_t from, size_t to, size_t base_depth);

  std::string render(const std::vector<BlockSpec>& blocks) const {
    return render_blocks_markdown(ctx_, blocks, "", true);
  }

  // The plain-form rendering of the trees at `roots`, from the renderings their blocks were
  // verified with: a kept container as its lines, any other block as written when it was
  // placed, a list item's children after it. The writer would give the same text (numbers,
  // indentation and separators were fixed when the blocks were placed), without writing every
  // text a second time.
  // Trees assembled one after another continue one rendering.
  void assemble(std::span<const size_t> roots, Rendering& out) {
    // One list for every call (a call per top-level tree).
    std::vector<std::pair<std::span<const size_t>, size_t>>& stack = assemble_stack_;
    stack.assign(1, {roots, 0});
    while (!stack.empty()) {
      auto& [ids, next] = stack.back();
      if (next == ids.size()) {
        stack.pop_back();
        continue;
      }
      const size_t id = ids[next++];
      if (record_ && stack.size() == 1) record_->root_offsets.push_back(out.size());
      if (assembled_any_) out.append('\n');
      assembled_any_ = true;
      const VNode& node = nodes[id];
      if (prior_ && node.reused != VNode::kNoLines) {
        const size_t r = node.reused;
        const size_t at = prior_->root_offsets[r] + (r > 0 ? 1 : 0);
        out.append(prior_->rendering.substr(at, prior_->root_offsets[r + 1] - at));
        continue;
      }
      if (node.lines_from != VNode::kNoLines) {
        out.append(lines_[node.lines_from]);
        for (size_t k = node.lines_from + 1; k <= node.lines_to; ++k) {
          out.append('\n');
          out.append(lines_[k]);
        }
        if (node.kept_container) continue;
      } else {
        out.append(node.own);
      }
      const std::string_view kind = node.kind;
      if (!node.kids.empty() && (kind == "ul" || kind == "ol" || kind == "todo"))
        stack.emplace_back(std::span<const size_t>(node.kids), 0);
    }
  }

  // Reads the whole text, handing each finished top-level tree over as it goes: its rendering
  // to `rendering`, its blocks to `sink`.
  void read_all(Rendering& rendering, std::vector<BlockSpec>& sink) {
    rendering_ = &rendering;
    sink_ = &sink;
    RootList roots = convert(0, lines_.size(), 0);
    assemble(roots.from(handed_), rendering);
    for (; handed_ < roots.size(); ++handed_) emit(roots[handed_], sink);
    if (record_) record_->root_offsets.push_back(rendering.size());
    // Only the text's lines and reading are needed after this (for the last comparison, and
    // the lines with their pairing for a strict reading).
    nodes = NodeArena<VNode>();
  }

 private:
  std::vector<std::string_view> lines_;  // into the text being read
  bool strict_;
  MarkdownWriteContext ctx_{&internal_link_resolver(), false};
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The paired opening lines and the lines that are exactly "$$", in order: a few of the
  // lines, looked up by halves where the walks meet such a line.
  std::vector<ContainerOpening> openings_;
  size_t opening_hint_ = 0;
  std::vector<size_t> dollars_;
  size_t dollars_hint_ = 0;
  std::optional<MdParse> whole_parse_;  // the text's reading, when one batch read all of it
  // The records of that reading that the step left as views (single lines: most are blank
  // lines and prose), left out of it: each one's number among the records and its line, in
  // order, and the parts of the views that are not a plain line's (flagged in the line's
  // number). Most texts come back exactly and never need them; otherwise they are put in
  // their places when the reading is asked for.
  struct ViewParts {
    uint32_t quote_length, indent_length, prefix_length, level;
    std::optional<uint64_t> number;
    MdLineKind kind;
    char bullet, delimiter;
    bool checked;
  };
  static constexpr uint32_t kWithParts = uint32_t{1} << 31;
  std::vector<std::pair<uint32_t, uint32_t>> unrecorded_;
  std::vector<ViewParts> unrecorded_parts_;
  // Whether the line's view is left out (a text of fewer lines than the flag's bit), noted.
  bool leave_unrecorded(size_t record, size_t line, const MdLineView& v) {
    if (lines_.size() >= kWithParts) return false;
    static const MdLineView plain;
    const bool parts = v.kind != plain.kind || v.bullet != plain.bullet ||
                       v.delimiter != plain.delimiter || v.checked != plain.checked ||
                       v.level != plain.level || v.number != plain.number || v.quote_length != 0 ||
                       v.indent_length != 0 || v.prefix_length != 0;
    unrecorded_.emplace_back(static_cast<uint32_t>(record),
                             static_cast<uint32_t>(line) | (parts ? kWithParts : 0));
    if (parts)
      unrecorded_parts_.push_back(ViewParts{static_cast<uint32_t>(v.quote_length),
                                            static_cast<uint32_t>(v.indent_length),
                                            static_cast<uint32_t>(v.prefix_length), v.level,
                                            v.number, v.kind, v.bullet, v.delimiter, v.checked});
    return true;
  }
  // The last line left out is recorded after all.
  void drop_last_unrecorded() {
    if (unrecorded_.back().second & kWithParts) unrecorded_parts_.pop_back();
    unrecorded_.pop_back();
  }
  void record_unrecorded() {
    std::vector<MdSourceBlock>& kept = whole_parse_->blocks;
    std::vector<MdSourceBlock> all;
    all.reserve(kept.size() + unrecorded_.size());
    size_t stored = 0, u = 0, p = 0;
    for (size_t k = 0; stored < kept.size() || u < unrecorded_.size(); ++k) {
      if (u < unrecorded_.size() && unrecorded_[u].first == k) {
        const uint32_t line = unrecorded_[u++].second;
        MdLineView v;
        if (line & kWithParts) {
          const ViewParts& r = unrecorded_parts_[p++];
          v.kind = r.kind;
          v.bullet = r.bullet;
          v.delimiter = r.delimiter;
          v.checked = r.checked;
          v.level = r.level;
          v.number = r.number;
          v.quote_length = r.quote_length;
          v.indent_length = r.indent_length;
          v.prefix_length = r.prefix_length;
        }
        md_line_record_from_view(all.emplace_back(), lines_[line & ~kWithParts], v);
      } else {
        all.push_back(std::move(kept[stored++]));
      }
    }
    kept = std::move(all);
    unrecorded_ = {};
    unrecorded_parts_ = {};
  }
  // The top level's handing over: every root but the last is finished (only the last can take
  // children or be a list's previous item), and so are the nodes made before the last root
  // was begun, except those of containers read inside a container that was refused at the top
  // level: the top level may still meet them, until it passes that container's closing line.
  Rendering* rendering_ = nullptr;
  std::vector<BlockSpec>* sink_ = nullptr;
  size_t handed_ = 0;
  size_t pinned_from_ = kNone, pinned_to_line_ = 0;
  size_t held_from_ = kNone;  // a container's nodes, read before the lines that precede it
  std::vector<std::pair<std::span<const size_t>, size_t>> assemble_stack_;
  std::vector<std::pair<std::span<const size_t>, size_t>> tree_stack_;
  bool assembled_any_ = false;
  NormalReading* record_ = nullptr;
  NormalReading* prior_ = nullptr;
  // Blocks kept as equivalent only (their rendering differing from their source), so far.
  size_t kept_equivalent_ = 0;
  // The inline comparisons made while placing blocks, for the last comparison.
  InlineVerdicts verdicts_;
  // What the writer's read-back shares with the line being converted.
  InlineReadBackShare read_back_share_;
  // The fixed form of an ill-formed line being converted, when its reading is one run of it.
  std::string decoded_content_;
  // The writer's line of the block being placed (`render_line`'s).
  std::string line_rendering_;


  // A finished top-level tree into the blocks; after a normal reading, a tree taken from it
  // stays where it is until the top level is gathered.
  void emit(size_t root, std::vector<BlockSpec>& sink) {
    if (!prior_) {
      to_spec(nodes, root, 1, sink);
    } else if (nodes[root].reused != VNode::kNoLines) {
      prior_->order.push_back(nodes[root].reused);
    } else {
      prior_->order.push_back(NormalReading::kFresh | sink.size());
      to_spec(nodes, root, 1, sink);
    }
  }

  // At line i of the top level, with no lines pending: the normal reading's unit there when the
  // strict reading would read it alike, its trees then taken as they are.
  bool take_unit(size_t& i, RootList& roots) {
    if (!prior_) return false;
    std::vector<NormalReading::Unit>& units = prior_->units;
    size_t& c = prior_->cursor;
    // The trees of the units passed and read again are not needed.
    for (; c < units.size() && units[c].from < i; ++c)
      if (!units[c].taken)
        for (size_t r = units[c].root_from; r < units[c].root_to; ++r) prior_->blocks[r] = {};
    if (c == units.size() || units[c].from != i) return false;
    NormalReading::Unit& u = units[c];
    const bool but_lines = !u.clean && u.clean_but_lines && retry_whole_batches_on;
    if (!u.clean && !but_lines) return false;
    if (!u.container && u.to < lines_.size() && !(c + 1 < units.size() && units[c + 1].clean))
      return false;
    const size_t begin = nodes.size();
    size_t l = u.lines_from;
    for (size_t r = u.root_from; r < u.root_to; ++r) {
      if (but_lines && l < u.lines_to && prior_->unequal[l].root == r) {
        // What the strict reading's placing of the line gives: its source, raw.
        const size_t line = prior_->unequal[l++].line;
        const size_t raw = push(kKindRaw, plain_run(lines_[line]));
        nodes[raw].lines_from = line;
        nodes[raw].lines_to = line;
        roots.push_back(raw);
        prior_->blocks[r] = {};
        continue;
      }
      size_t node = push(prior_->blocks[r].type);
      nodes[node].reused = r;
      roots.push_back(node);
    }
    u.taken = true;
    hand_over(roots, begin, i);
    i = u.to;
    return true;
  }

  // Hands over the top-level roots but the last, which was begun when the nodes numbered
  // `last_begin` on; `line` is where the top level reads. Sixteen roots at a time or more: a
  // text of many one-line blocks does not pay the handing over's setup per block.
  void hand_over(RootList& roots, size_t last_begin, size_t line) {
    if (streaming_on && roots.size() >= handed_ + kHandOverRun + 1)
      hand_over_now(roots, last_begin, line);
  }
  static constexpr size_t kHandOverRun = 16;
  void hand_over_now(RootList& roots, size_t last_begin, size_t line) {
    const size_t keep = roots.size() - 1;
    assemble(roots.from(handed_).first(keep - handed_), *rendering_);
    for (; handed_ < keep; ++handed_) emit(roots[handed_], *sink_);
    roots.forget_below(handed_);
    if (pinned_from_ != kNone && line > pinned_to_line_) pinned_from_ = kNone;
    nodes.release_below(std::min({last_begin, pinned_from_, held_from_}));
  }

  size_t push(const BlockKind& kind) {
    VNode& node = nodes.emplace_back();
    node.kind = kind;
    return nodes.size() - 1;
  }
  size_t push(const BlockKind& kind, std::optional<RichText>&& text) {
    VNode& node = nodes.emplace_back();
    set_fresh_kind(node.kind, kind);
    node.text = std::move(text);
    return nodes.size() - 1;
  }
  // A block whose text is one unmarked run of `run`, or empty: made where it is kept.
  size_t push_text(const BlockKind& kind, std::string_view run) {
    VNode& node = nodes.emplace_back();
    node.kind = kind;
    RichText& text = node.text.emplace();
    if (!run.empty()) text.emplace_back(SegmentText(run.data(), run.size()));
    return nodes.size() - 1;
  }
  // (The text moved in where it is kept: no optional of it made and moved from per block.)
  size_t push(const BlockKind& kind, RichText&& text) {
    VNode& node = nodes.emplace_back();
    node.kind = kind;
    node.text.emplace(std::move(text));
    return nodes.size() - 1;
  }

  // Every container line is paired once, per tag with a stack: the same pairs as counting
  // forward from each opening line, without a seek per opening.
  void pair_containers() {
    const size_t n = lines_.size();
    // Every opening line in order, the stacks holding their places; the unpaired are dropped.
    std::vector<size_t> aside, details;
    for (size_t k = 0; k < n; ++k) {
      const std::string_view l = lines_[k];
      if (l.size() < 2 || l.size() > 10 || (l[0] != '<' && l[0] != '$')) continue;
      if (is_dollars_line(l)) {
        dollars_.push_back(k);
      } else if (l == "<aside>" || l == "<details>") {
        (l == "<aside>" ? aside : details).push_back(openings_.size());
        openings_.push_back({k, kNone, 0});
      } else if (l == "</aside>" && !aside.empty()) {
        openings_[aside.back()].close = k;
        aside.pop_back();
      } else if (l == "</details>" && !details.empty()) {
        openings_[details.back()].close = k;
        details.pop_back();
      }
    }
    std::erase_if(openings_, [](const ContainerOpening& o) { return o.close == kNone; });
    // How many paired containers are open at each opening line: a bound on the containers a
    // kept one can sit in, known before any is read (the closings still ahead of each line).
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> closings;
    for (ContainerOpening& o : openings_) {
      while (!closings.empty() && closings.top() < o.line) closings.pop();
      o.open_around = closings.size();
      closings.push(o.close);
    }
  }

  // The paired container opened at line i, if any.
  ContainerOpening* opening_at(size_t i) {
    const std::string_view l = lines_[i];
    if (!((l.size() == 7 && std::memcmp(l.data(), "<aside>", 7) == 0) ||
          (l.size() == 9 && std::memcmp(l.data(), "<details>", 9) == 0)))
      return nullptr;
    // The walks mostly meet the openings in order: the one after the last found first.
    if (opening_hint_ < openings_.size() && openings_[opening_hint_].line == i)
      return &openings_[opening_hint_++];
    auto it = std::lower_bound(openings_.begin(), openings_.end(), i,
                               [](const ContainerOpening& o, size_t k) { return o.line < k; });
    if (it == openings_.end() || it->line != i) return nullptr;
    opening_hint_ = static_cast<size_t>(it - openings_.begin()) + 1;
    return &*it;
  }
  // The first line at or after `from` that is exactly "$$", or the line count. The walks mostly
  // ask in order (a run of "$$" lines asks at each): the place after the last answer first.
  size_t next_dollars(size_t from) {
    const size_t n = dollars_.size();
    size_t h = std::min(dollars_hint_, n);
    if (h > 0 && dollars_[h - 1] >= from) h = 0;
    // Every place before `h` holds a line before `from`: a few steps on, then a search.
    for (int steps = 0; steps < 4 && h < n && dollars_[h] < from; ++steps) ++h;
    if (h < n && dollars_[h] < from)
      h = static_cast<size_t>(
          std::lower_bound(dollars_.begin() + static_cast<long>(h), dollars_.end(), from) -
          dollars_.begin());
    if (h == n) return lines_.size();
    dollars_hint_ = h + 1;
    return dollars_[h];
  }

  std::string joined(size_t from, size_t to) const { return join(lines_, from, to); }
  // Whether `s` is lines [from, to) joined with line feeds, without joining them.
  bool lines_are(size_t from, size_t to, std::string_view s) const {
    for (size_t k = from; k < to; ++k) {
      if (k > from) {
        if (s.empty() || s[0] != '\n') return false;
        s.remove_prefix(1);
      }
      const std::string_view l = lines_[k];
      if (!s.starts_with(l)) return false;
      s.remove_prefix(l.size());
    }
    return s.empty();
  }
  // A kept container inside another stands in the outer one's rendering as its own lines
  // [from, to]: the rendering leaves them out and notes where they stand (`at`, an offset
  // into it), so each level of nested containers copies and compares only its own lines.
  struct KeptLines {
    size_t at, from, to;
  };
  // `lines_are` of the rendering with each kept container's lines put back where noted.
  bool lines_are(size_t from, size_t to, std::string_view s, std::span<const KeptLines> kept) const {
    size_t pos = 0, r = 0;
    for (size_t k = from; k < to;) {
      if (k > from) {
        if (pos == s.size() || s[pos] != '\n') return false;
        ++pos;
      }
      if (r < kept.size() && kept[r].at <= pos) {
        // A kept container meets the line it begins at: its lines are these lines.
        if (kept[r].at == pos && kept[r].from == k && kept[r].to < to) {
          k = kept[r++].to + 1;
          continue;
        }
        // Otherwise (the lines met the text around it out of step) compare it all as written.
        return lines_are(from, to, rebuilt(s, kept));
      }
      const std::string_view l = lines_[k];
      if (s.size() - pos < l.size() || s.compare(pos, l.size(), l) != 0) return false;
      pos += l.size();
      ++k;
    }
    return pos == s.size() && r == kept.size();
  }
  // The rendering with the kept containers' lines put back.
  std::string rebuilt(std::string_view s, std::span<const KeptLines> kept) const {
    std::string out;
    size_t done = 0;
    for (const KeptLines& run : kept) {
      out += s.substr(done, run.at - done);
      out += joined(run.from, run.to + 1);
      done = run.at;
    }
    out += s.substr(done);
    return out;
  }
  std::vector<KeptLines> kept_lines_;  // a container's, while it is compared with its lines
  std::vector<NestLevel> nest_levels_;  // the list of a batch's levels, between batches
  MdSourceBlock scratch_;               // a batch's record being read, between batches
  bool nest_levels_in_use_ = false;

  std::optional<size_t> container(size_t i, size_t to, size_t& end);
  // `open_around`: the paired containers open at line i.
  std::optional<size_t> build_container(size_t i, size_t j, size_t open_around);
  // `kept`: where to note the kept containers inside, left out of the rendering; none: their
  // lines are written in it.
  // Both write into `out` (`render_container_kids` after the head it holds).
  void render_container(size_t node, std::vector<KeptLines>* kept, std::string& out);
  void render_container_kids(size_t node, std::vector<KeptLines>* kept, std::string& out);
  // A container's rendering, one text for each container being read inside another (those
  // inside it are read, and written, while its head waits), kept from container to container:
  // most are a few lines, written, compared and done with.
  std::deque<std::string> container_texts_;
  size_t containers_reading_ = 0;
  std::optional<std::vector<size_t>> body(size_t from, size_t to, size_t base_depth);
  // Whether lines [from, to) have the shape `body` converts (it gives a list for them exactly
  // when their conversion does).
  bool body_shape(size_t from, size_t to) const;
  void append_tree(size_t root, std::string& out);
  void batch(size_t from, size_t to, size_t base_depth, RootList& roots);
};

bool VerifiedReader::body_shape(size_t from, size_t to) const {
  const size_t count = to - from;
  if (count == 0 || !lines_[from].empty()) return false;
  if (count == 1) return true;
  return count != 2 && lines_[to - 1].empty();
}

std::optional<std::vector<size_t>> VerifiedReader::body(size_t from, size_t to, size_t base_depth) {
  size_t count = to - from;
  if (count == 0 || !lines_[from].empty()) return std::nullopt;
  if (count == 1) return std::vector<size_t>{};
  if (count == 2 || !lines_[to - 1].empty()) return std::nullopt;
  return convert(from + 1, to - 1, base_depth).take();
}

std::optional<size_t> VerifiedReader::build_container(size_t i, size_t j, size_t open_around) {
  const std::string_view open = lines_[i];
  size_t depth = open_around + 1;
  if (depth >= kBlockTreeMaxDepth) return std::nullopt;
  if (i + 1 >= j) return std::nullopt;
  // A body of the wrong shape refuses the container whatever its first lines say: it is
  // checked before they are read.
  if (verified_shortcuts_on && !body_shape(i + 2, j)) return std::nullopt;
  // A head text that reads as itself and that the writer gives as it stands is its one run:
  // the writer's head (`head`, its kids left out) is made here, not written from the block.
  auto as_itself = [](std::string_view t) {
    return verified_shortcuts_on && !t.empty() && inline_markdown_reads_as_itself(t) &&
           plain_run_writes_as_itself(t);
  };
  if (container_texts_.size() == containers_reading_) container_texts_.emplace_back();
  std::string& head = container_texts_[containers_reading_];
  struct Reading {
    size_t& count;
    explicit Reading(size_t& c) : count(c) { ++count; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { --count; }
  } reading(containers_reading_);
  head.clear();
  size_t node;
  if (std::string_view(open) == "<details>") {
    std::string_view first = lines_[i + 1];
    if (first.size() < 19 || !first.starts_with("<summary>") || !first.ends_with("</summary>"))
      return std::nullopt;
    std::string_view s = first.substr(9, first.size() - 19);
    if (has_line_terminator(s)) return std::nullopt;
    size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 3 && hashes < s.size() && s[hashes] == ' ') {
      std::optional<RichText> text = exact_text(s.substr(hashes + 1));
      if (!text) return std::nullopt;
      node = push("h" + std::to_string(hashes), std::move(text));
      set_flag(nodes[node].attrs, BlockFlag::kToggle);
    } else if (as_itself(s)) {
      node = push(kKindToggle, plain_run(s));
      head = "<details>\n<summary>";
      head += md_escape_line_start(s);
      head += "</summary>\n\n</details>";
    } else {
      std::optional<RichText> text = exact_text(s);
      if (!text) return std::nullopt;
      node = push(kKindToggle, std::move(text));
    }
  } else {
    const std::string_view line = lines_[i + 1];
    const bool plain = as_itself(line);
    std::optional<RichText> text = plain ? plain_run(line) : exact_text(line);
    if (!text) return std::nullopt;
    node = push(kKindCallout, RichText{});
    if (auto icon = split_leading_icon(*text)) {
      JsonValue icon_json = icon_value(IconValue{IconValue::Kind::Emoji, icon->icon});
      // The icon as the writer reads it back from the block's attribute.
      std::optional<IconValue> written =
          plain ? icon_from_json(&icon_json) : std::optional<IconValue>();
      nodes[node].attrs["icon"] = std::move(icon_json);
      nodes[node].text = std::move(icon->rest);
      if (plain) {
        // The icon, then the rest (one run of the line's end, or none).
        const RichText& rest = *nodes[node].text;
        if (written && written->kind == IconValue::Kind::Emoji &&
            (rest.empty() || (rest.size() == 1 && !rest[0].is_embed() && rest[0].marks.empty() &&
                              plain_run_writes_as_itself(rest[0].text)))) {
          head = "<aside>\n";
          head += written->text;
          head += ' ';
          if (!rest.empty()) head += rest[0].text;
          head += "\n\n</aside>";
        }
      }
    } else {
      nodes[node].text = std::move(*text);
      if (plain) {
        head = "<aside>\n";
        head += line;
        head += "\n\n</aside>";
      }
    }
  }
  std::optional<std::vector<size_t>> kids = body(i + 2, j, depth);
  if (!kids) return std::nullopt;
  nodes[node].kids = std::move(*kids);
  std::vector<KeptLines>* kept = verified_shortcuts_on ? &kept_lines_ : nullptr;
  kept_lines_.clear();
  std::string& rendering = head;
  if (head.empty())
    render_container(node, kept, rendering);
  else
    render_container_kids(node, kept, rendering);
  if (!lines_are(i, j + 1, rendering, kept_lines_)) return std::nullopt;
  nodes[node].lines_from = i;
  nodes[node].lines_to = j;
  nodes[node].kept_container = true;
  return node;
}

// The writer's plain form of a container, without writing again the containers inside it: a
// kept one renders as its own lines, so its lines stand in for it.
void VerifiedReader::render_container(size_t node, std::vector<KeptLines>* kept,
                                      std::string& out) {
  std::vector<BlockSpec> head(1);
  if (verified_shortcuts_on) {
    // The node lends its text and attributes to the block its head is written from.
    VNode& n = nodes[node];
    head[0].type = n.kind;
    const bool has_text = block_has_text(n.kind);
    const bool had_text = n.text.has_value();
    if (has_text) head[0].text = had_text ? std::move(n.text) : RichText{};
    head[0].attrs = std::move(n.attrs);
    out = render(head);
    n.attrs = std::move(head[0].attrs);
    if (has_text && had_text) n.text = std::move(head[0].text);
    render_container_kids(node, kept, out);
    return;
  }
  head[0] = shallow_spec(nodes[node]);
  out = render(head);
  render_container_kids(node, kept, out);
}

void VerifiedReader::render_container_kids(size_t node, std::vector<KeptLines>* kept,
                                          std::string& out) {
  if (nodes[node].kids.empty()) return;
  std::string_view closing =
      std::string_view(nodes[node].kind) == "callout" ? "</aside>" : "</details>";
  out.resize(out.size() - closing.size());
  const Node* prev = nullptr;
  int64_t last_number = 0;
  for (size_t id : nodes[node].kids) {
    const VNode& kid = nodes[id];
    bool numbered = false;
    int64_t number = 1;
    if (std::string_view(kid.kind) == "ol") {
      numbered = true;
      auto it = kid.attrs.find("start");
      std::optional<int64_t> start;
      if (it != kid.attrs.end() && !it->second.is_double()) start = it->second.as_i64();
      if (start)
        number = *start;
      else if (prev && std::string_view(prev->kind) == "ol")
        number = last_number + 1;
      last_number = number;
    }
    if (prev) out += '\n';
    prev = &kid;
    if (kid.kept_container && kept) {
      kept->push_back({out.size(), kid.lines_from, kid.lines_to});
      continue;
    }
    if (kid.kept_container) {
      for (size_t k = kid.lines_from; k <= kid.lines_to; ++k) {
        if (k > kid.lines_from) out += '\n';
        out += lines_[k];
      }
      continue;
    }
    if (verified_shortcuts_on) {
      // Each kid was placed with its rendering (its numbers as this walk gives them).
      append_tree(id, out);
      continue;
    }
    std::vector<BlockSpec> spec;
    to_specs(std::as_const(nodes), {id}, 1, spec);
    out += render_block_markdown(ctx_, spec[0], "", numbered, number);
  }
  out += "\n\n";
  out += closing;
}

// A tree of a container's body as `assemble` writes a top-level one: each block as it was
// placed, a list item's children after it.
void VerifiedReader::append_tree(size_t root, std::string& out) {
  std::vector<std::pair<std::span<const size_t>, size_t>>& stack = tree_stack_;
  const size_t one[1] = {root};
  stack.assign(1, {std::span<const size_t>(one), 0});
  bool first = true;
  while (!stack.empty()) {
    auto& [ids, next] = stack.back();
    if (next == ids.size()) {
      stack.pop_back();
      continue;
    }
    const size_t id = ids[next++];
    if (!first) out += '\n';
    first = false;
    const VNode& node = nodes[id];
    if (node.lines_from != VNode::kNoLines) {
      for (size_t k = node.lines_from; k <= node.lines_to; ++k) {
        if (k > node.lines_from) out += '\n';
        out += lines_[k];
      }
      if (node.kept_container) continue;
    } else {
      out += node.own;
    }
    const std::string_view kind = node.kind;
    if (!node.kids.empty() && (kind == "ul" || kind == "ol" || kind == "todo"))
      stack.emplace_back(std::span<const size_t>(node.kids), 0);
  }
}

// The container opened at line i and closed before `to`, with its last line in `end`.
std::optional<size_t> VerifiedReader::container(size_t i, size_t to, size_t& end) {
  const std::string_view l = lines_[i];
  if (is_dollars_line(l)) {
    size_t j = next_dollars(i + 1);
    if (j >= to) return std::nullopt;
    // The writer gives an equation as "$$", its text and "$$", each on lines of its own: its
    // lines exactly, unless there are none between (an empty line then stands between). A run
    // of "$$" lines is refused line by line, with no node made.
    if (verified_shortcuts_on && i + 1 == j) return std::nullopt;
    size_t node = push(kKindEquation);
    nodes[node].attrs["tex"] = joined(i + 1, j);
    if (!verified_shortcuts_on) {
      // The node lends its attributes to the block it is written from.
      std::vector<BlockSpec> spec(1);
      fill_spec(nodes[node], spec[0]);
      const std::string rendering = render(spec);
      nodes[node].attrs = std::move(spec[0].attrs);
      if (!lines_are(i, j + 1, rendering)) return std::nullopt;
    }
    nodes[node].lines_from = i;
    nodes[node].lines_to = j;
    end = j;
    return node;
  }
  ContainerOpening* o = opening_at(i);
  if (!o || o->close >= to) return std::nullopt;
  const size_t j = o->close;
  // Each container is read once, whatever walk meets it first; the outcome depends only on
  // its own lines.
  if (o->built == ContainerOpening::kNotRead) {
    const size_t before = kept_equivalent_;
    const size_t built =
        build_container(i, j, o->open_around).value_or(ContainerOpening::kRefused);
    o->built = built;
    o->read_kept_equivalent = kept_equivalent_ != before;
  } else if (o->read_kept_equivalent) {
    // Read before, in another walk: what it kept counts here too.
    ++kept_equivalent_;
  }
  if (o->built == ContainerOpening::kRefused) return std::nullopt;
  end = j;
  return o->built;
}

RootList VerifiedReader::convert(size_t from, size_t to, size_t base_depth) {
  RootList roots;
  size_t pending = from;
  size_t i = from;
  const bool top = base_depth == 0 && sink_ != nullptr;
  NormalReading* record = top ? record_ : nullptr;
  size_t kept_at_pending = kept_equivalent_;
  // The batch of lines [pending, i) as a unit of the normal reading.
  auto batch_unit = [&](size_t i, bool clean) {
    const size_t r = roots.size();
    const size_t before = kept_equivalent_;
    const size_t part_from = record ? record->parts.size() : 0;
    const size_t lines_from = record ? record->unequal.size() : 0;
    const size_t rootless = record ? record->unequal_rootless : 0;
    batch(pending, i, base_depth, roots);
    if (record) {
      const size_t lines_to = record->unequal.size();
      record->units.push_back({static_cast<uint32_t>(pending), static_cast<uint32_t>(i),
                               static_cast<uint32_t>(r), static_cast<uint32_t>(roots.size()), false,
                               clean && kept_equivalent_ == before, false,
                               clean && lines_to > lines_from &&
                                   kept_equivalent_ - before == lines_to - lines_from &&
                                   record->unequal_rootless == rootless,
                               static_cast<uint32_t>(part_from),
                               static_cast<uint32_t>(record->parts.size()),
                               static_cast<uint32_t>(lines_from),
                               static_cast<uint32_t>(lines_to)});
    }
  };
  while (i < to) {
    if (top && pending == i && take_unit(i, roots)) {
      pending = i;
      continue;
    }
    // A text without paired container lines or "$$" lines has no container: its lines are
    // one batch, not looked at one by one here.
    if (openings_.empty() && dollars_.empty()) break;
    size_t end = i;
    std::optional<size_t> node;
    const size_t begin = nodes.size();
    const size_t kept_before = kept_equivalent_;
    const ContainerOpening* opening = opening_at(i);
    const std::string_view l = lines_[i];
    if (opening || is_dollars_line(l)) node = container(i, to, end);
    if (!node) {
      if (top && opening && nodes.size() > begin) {
        // Refused, but the containers read inside it are kept for the walk that meets them.
        pinned_from_ = std::min(pinned_from_, begin);
        pinned_to_line_ = std::max(pinned_to_line_, opening->close);
      }
      ++i;
      continue;
    }
    const bool container_clean = kept_equivalent_ == kept_before;
    if (pending < i) {
      // The lines before it are read after it: its nodes are kept through their handing over.
      const size_t held = held_from_;
      if (top) held_from_ = begin;
      batch_unit(i, kept_at_pending == kept_before);
      held_from_ = held;
    }
    if (record)
      record->units.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(end + 1),
                               static_cast<uint32_t>(roots.size()),
                               static_cast<uint32_t>(roots.size() + 1), true, container_clean,
                               false, false, 0, 0, 0, 0});
    roots.push_back(*node);
    if (top) hand_over(roots, begin, i);
    i = end + 1;
    pending = i;
    kept_at_pending = kept_equivalent_;
  }
  if (pending < to) batch_unit(to, kept_at_pending == kept_equivalent_);
  return roots;
}

void VerifiedReader::batch(size_t from, size_t to, size_t base_depth, RootList& roots) {
  // Lines that all end in a carriage return would be read as CR LF text and lose it: keep them
  // as they stand. (Joined, every line feed of theirs would follow a CR.)
  bool all_after_cr = from + 1 < to;
  for (size_t k = from; all_after_cr && k + 1 < to; ++k)
    all_after_cr = !lines_[k].empty() && lines_[k].back() == '\r';
  if (all_after_cr) {
    std::string text = joined(from, to);
    size_t raw = push(kKindRaw, plain_run(text));
    nodes[raw].own = std::move(text);
    roots.push_back(raw);
    return;
  }
  // Otherwise their text is split back into these very lines: they are read as they stand,
  // a record at a time. A batch of every line keeps its records (the last comparison reads
  // them again); any other batch leaves each single line a view (no copy of its texts).
  const std::span<const std::string_view> batch_lines =
      std::span<const std::string_view>(lines_).subspan(from, to - from);
  const bool whole = from == 0 && to == lines_.size();
  const bool top = base_depth == 0 && sink_ != nullptr;
  // The normal reading's parts of this very batch, for a strict reading to take over; or where
  // a normal reading records them.
  NormalReading* record = top ? record_ : nullptr;
  const NormalReading::Unit* normal = nullptr;
  if (top && prior_ && prior_->cursor < prior_->units.size()) {
    NormalReading::Unit& u = prior_->units[prior_->cursor];
    if (!u.container && u.from == from && u.to == to) {
      normal = &u;
      u.taken = true;
    }
  }
  // Records kept in the list also when the short ways are off (the tests compare the two); a
  // strict reading that takes parts over reads only the others (its last comparison, if any,
  // reads the text again).
  const bool keep_records = !verified_shortcuts_on || (whole && !normal);
  MdParse parse;
  bool lossy_brackets = false;
  for (std::string_view l : batch_lines)
    if (may_define_link(l) && md_line_defines_link(l)) {
      lossy_brackets = true;
      break;
    }
  parse.has_link_refs = lossy_brackets;
  if (keep_records) parse.blocks.reserve(batch_lines.size());
  if (keep_records) {
    unrecorded_.clear();
    unrecorded_parts_.clear();
  }
  const MdLineFetcher fetch = [&batch_lines](size_t k) { return batch_lines[k]; };
  // The list of levels is kept from batch to batch (most open a few), not made for each, and so
  // is the record the grammar's steps read into, with its texts' room (a batch read inside
  // another, were there one, would have its own).
  std::vector<NestLevel> own_levels;
  std::optional<MdSourceBlock> own_scratch;
  std::vector<NestLevel>& stack = nest_levels_in_use_ ? own_levels : nest_levels_;
  MdSourceBlock& scratch = nest_levels_in_use_ ? own_scratch.emplace() : scratch_;
  struct InUse {
    bool& flag;
    const bool before;
    explicit InUse(bool& f) : flag(f), before(f) { flag = true; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() { flag = before; }
  } in_use(nest_levels_in_use_);
  stack.clear();
  // What the read-back of a line's rendering needs of the record before it.
  MdPrevRecord prev;
  bool prev_blank = true;
  // The grammar's own state before the record being converted (a line's record is read again
  // from it when a rendering must be compared with it).
  bool step_blank = true;
  MdPrevRecord step_prev;
  // The step's view of the line being converted, when the step left it as one; and whether
  // that line is the last of the records the whole reading left out.
  MdLineView view;
  bool step_unrecorded = false;

  // The last block placed at a level, if any.
  auto last_kid = [&](std::optional<size_t> level) -> std::optional<size_t> {
    if (level) {
      const std::vector<size_t>& kids = nodes[stack[*level].node].kids;
      if (kids.empty()) return std::nullopt;
      return kids.back();
    }
    if (roots.empty()) return std::nullopt;
    return roots.back();
  };
  auto depth_at = [&](std::optional<size_t> level) {
    return level ? stack[*level].depth + 1 : base_depth + 1;
  };

  // The lines of the record being converted: [rec_first, rec_last] of `lines_`, whose joined
  // text is its source.
  size_t rec_first = from, rec_last = from;
  auto source_is_own = [&](size_t node) {
    VNode& n = nodes[node];
    n.lines_from = rec_first;
    n.lines_to = rec_last;
  };

  auto place_raw = [&](std::string_view text) {
    if (stack.empty()) {
      size_t raw = push(kKindRaw, plain_run(text));
      source_is_own(raw);
      roots.push_back(raw);
      return;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t k = 0; k <= text.size(); ++k)
      if (k == text.size() || text[k] == '\n') {
        parts.emplace_back(text.substr(start, k - start));
        start = k + 1;
      }
    for (size_t e = stack.size(); e-- > 0;) {
      const std::string& prefix = stack[e].child_prefix;
      if (parts[0].empty()) break;
      bool fits = std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
        return p.empty() || p.starts_with(prefix);
      });
      if (!fits) continue;
      stack.resize(e + 1);
      std::vector<std::string> cut = raw_block_lines(parts, prefix.size());
      std::string kept = join(cut, 0, cut.size());
      size_t raw = push(kKindRaw, plain_run(kept));
      nodes[raw].own = join_lines(kept, prefix);
      nodes[stack[e].node].kids.push_back(raw);
      return;
    }
    stack.clear();
    size_t raw = push(kKindRaw, plain_run(text));
    source_is_own(raw);
    roots.push_back(raw);
  };

  // Places a node that was verified.
  auto accept = [&](size_t node, std::optional<size_t> level,
                    std::optional<std::string> child_prefix) {
    size_t depth = depth_at(level);
    stack.resize(level ? *level + 1 : 0);
    if (level)
      nodes[stack[*level].node].kids.push_back(node);
    else
      roots.push_back(node);
    // A block at the deepest level takes no children: deeper lines stay text beside it.
    if (child_prefix && depth < kBlockTreeMaxDepth)
      stack.push_back(NestLevel{std::move(*child_prefix), node, depth});
  };

  // `accept` of a node at the top of the batch that takes no children.
  auto accept_top = [&](size_t node) {
    stack.clear();
    roots.push_back(node);
  };

  // Keeps the node when its rendering gives the source back (or, in the normal mode, reads as
  // an equivalent block); otherwise its source becomes raw text.
  // A plain line whose indentation matches no level, written with it as text: its rendering
  // depends on the levels open before it.
  bool indent_joined = false;
  // A single line's parts, from its record or from its view.
  struct LineFacts {
    std::string_view quote, indent, content;
    MdLineKind kind;
    uint32_t level;
    std::optional<uint64_t> number;
    bool checked;
  };
  // The parts of the line being converted, while `convert_line` places it.
  const LineFacts* line_facts = nullptr;
  // The parse of its content, when its reading made one.
  const KnownRead* line_read = nullptr;
  // Whether the text line being placed was written as its source with U+FFFD for each of its
  // ill-formed bytes. The grammar and the parser read each such byte as U+FFFD, so both read as
  // the same line; its content's reading is not lossy (placing it asked that), which is what
  // comparing the two contents would give. The last comparison meets the pair again and takes
  // that answer.
  auto lossy_rendering_of_line = [&](std::string_view source, std::string_view rendering) {
    if (!verified_shortcuts_on || !line_facts || rendering.size() <= source.size()) return false;
    const std::string_view content = line_facts->content;
    if (content.size() > source.size()) return false;
    // Where the content lies in the source: a view into it, or a record's copy of it, found
    // after the line's markers and indentation.
    size_t head = static_cast<size_t>(content.data() - source.data());
    if (content.data() < source.data() || content.data() + content.size() > source.end()) {
      head = 0;
      const size_t last = std::min<size_t>(source.size() - content.size(), 256);
      while (head <= last && source.substr(head, content.size()) != content) ++head;
      if (head > last) return false;
    }
    // The bytes around the content (markers, indentation, trailing white space) are ASCII, the
    // same in both: the written content is then the content with U+FFFD for its ill-formed bytes.
    const size_t tail = source.size() - head - content.size();
    if (!is_ascii(source.substr(0, head)) || !is_ascii(source.substr(source.size() - tail)))
      return false;
    if (!utf8_lossy_bytewise_is(source, rendering)) return false;
    verdicts_.add(rendering.substr(head, rendering.size() - head - tail), content, lossy_brackets,
                  true);
    return true;
  };
  auto place = [&](const Rec& src, size_t node, std::optional<size_t> level, std::string&& rendering,
                   std::optional<std::string> child_prefix) {
    bool ok = rendering == src.source;
    if (!ok && !strict_) {
      if (lossy_rendering_of_line(src.source, rendering)) {
        ok = true;
      } else if (!src.block && verified_shortcuts_on && line_facts) {
        // A line left as a view, its rendering read as a view too: the two compared by their
        // parts, no record made of either (the whole reading makes the line's when it needs it).
        const MdLineView back =
            md_parse_line_view(rendering, prev_blank, prev.list, prev.indented, prev.raw);
        if (back.variant == MdLineView::Variant::Line) {
          const std::string_view content = std::string_view(rendering).substr(back.prefix_length);
          const LineFacts& f = *line_facts;
          ok = view_heads_match(rendering, back, f.kind, md_line_quote_depth(f.quote),
                                md_line_indent_level(f.indent), f.checked, f.number, f.level) &&
               (md_simple_inline_equivalent(content, f.content) ||
                contents_equivalent_with(content, f.content, lossy_brackets, line_read,
                                         verdicts()));
        }
      } else if (!src.block || std::holds_alternative<MdLine>(src.block->data)) {
        MdSourceBlock back = md_parse_line(rendering, prev_blank, prev);
        // A line left as a view is read again into the record the grammar gives for it.
        if (src.block) {
          ok = blocks_equivalent_with(back, *src.block, lossy_brackets, line_read, verdicts());
        } else {
          // A line of simple marked prose is compared with the parts it was read into.
          const MdLine* x = std::get_if<MdLine>(&back.data);
          if (verified_shortcuts_on && line_facts && x &&
              line_matches_facts(*x, line_facts->kind, md_line_quote_depth(line_facts->quote),
                                 md_line_indent_level(line_facts->indent), line_facts->checked,
                                 line_facts->number, line_facts->level) &&
              md_simple_inline_equivalent(x->content, line_facts->content)) {
            ok = true;
          } else {
            // The line's record from the step's view of it: what reading it again from the
            // step's state gives, without reading it again.
            MdSourceBlock line;
            md_line_record_from_view(line, src.source, view);
            ok = blocks_equivalent_with(back, line, lossy_brackets, line_read, verdicts());
            // A record made is kept where the whole reading would have to make it again.
            if (step_unrecorded) {
              parse.blocks.push_back(std::move(line));
              drop_last_unrecorded();
              step_unrecorded = false;
            }
          }
        }
      } else {
        MdParse back = md_parse_lines(rendering);
        ok = back.blocks.size() == 1 &&
             md_blocks_equivalent(back.blocks[0], *src.block, lossy_brackets);
      }
    }
    if (!ok) {
      place_raw(src.source);
      return;
    }
    if (rendering == src.source) {
      source_is_own(node);
    } else {
      nodes[node].own = std::move(rendering);
      ++kept_equivalent_;
      if (record && !level && !child_prefix && !indent_joined) {
        // (A line left as a view is its very line: no bytes compared.)
        const std::string_view own_line = lines_[rec_first];
        const bool one_line =
            rec_first == rec_last && !src.source.empty() && !is_space_tab(src.source[0]) &&
            src.source.size() == own_line.size() &&
            (src.source.data() == own_line.data() ||
             std::memcmp(src.source.data(), own_line.data(), own_line.size()) == 0);
        record->unequal.push_back({static_cast<uint32_t>(rec_first),
                                   one_line ? static_cast<uint32_t>(roots.size())
                                            : NormalReading::kNoRoot});
        record->unequal_rootless += !one_line;
      }
    }
    accept(node, level, std::move(child_prefix));
  };

  auto level_of = [&](std::string_view indent) -> std::optional<size_t> {
    for (size_t e = stack.size(); e-- > 0;)
      if (stack[e].child_prefix == indent) return e;
    return std::nullopt;
  };

  // `plain`: the node's text is this one unmarked run (the line's content read as itself),
  // which is written as it stands unless it holds a character the writer may escape.
  // Written into one text kept from line to line (most renderings are compared, found to be
  // their source, and done with); `place` moves it out only to keep it.
  auto render_line = [&](size_t node, std::string_view indent, bool numbered, int64_t number,
                         const std::string_view* plain = nullptr) -> std::string& {
    Node& n = nodes[node];
    std::string& out = line_rendering_;
    if (plain) {
      const bool checked = std::string_view(n.kind) == "todo" && n.attrs.contains("checked");
      if (std::optional<std::string> line =
              md_plain_text_line(n.kind, checked, *plain, indent, number)) {
        out = std::move(*line);
        return out;
      }
    }
    // The node lends its text and attributes to the block it is written from.
    BlockSpec spec;
    spec.type = n.kind;
    const bool has_text = block_has_text(n.kind);
    const bool had_text = n.text.has_value();
    if (has_text) spec.text = had_text ? std::move(n.text) : RichText{};
    spec.attrs = std::move(n.attrs);
    render_block_markdown_into(ctx_, spec, indent, numbered, number, out);
    n.attrs = std::move(spec.attrs);
    if (has_text && had_text) n.text = std::move(spec.text);
    return out;
  };

  // Whether the line being converted came back as more than one run as long as its content: only
  // then may it be marked prose with ill-formed bytes (its marks make runs, its U+FFFD are
  // longer than the bytes they stand for).
  bool runs_or_longer = false;
  // A text line whose content reads as itself (`plain`), or is marked prose the writer gives
  // back as it stands (`marked`, the content of another line), known without writing it: kept
  // as its source.
  auto place_plain = [&](const Rec& src, size_t node, std::optional<size_t> level,
                         std::string_view indent, int64_t number, const std::string_view* plain,
                         std::optional<std::string> child_prefix,
                         const std::string_view* marked) {
    Node& n = nodes[node];
    const bool checked = std::string_view(n.kind) == "todo" && n.attrs.contains("checked");
    if ((plain && verified_shortcuts_on &&
         md_plain_text_line_is(n.kind, checked, *plain, indent, number, src.source)) ||
        (marked && md_marked_text_line_is(n.kind, checked, *marked, indent, number, src.source))) {
      source_is_own(node);
      accept(node, level, std::move(child_prefix));
      return;
    }
    // Marked prose with ill-formed bytes, read as U+FFFD: when that fixed form is prose the
    // writer gives back as it stands, the writer's line is the source's with its content fixed,
    // known without writing it.
    // (Both tests are needed; the cheaper first: a short text is refused at its first byte
    // outside the check's, a long one of ASCII by the well-formedness scan.)
    const bool short_text = marked && marked->size() < 64;
    if (marked && runs_or_longer &&
        (short_text ? fixed_form_may_be_marked(*marked) && !is_well_formed_utf8(*marked)
                    : !is_well_formed_utf8(*marked) && fixed_form_may_be_marked(*marked)) &&
        src.source.ends_with(*marked)) {
      const std::string fixed = utf8_lossy_bytewise(*marked);
      std::string line(src.source.substr(0, src.source.size() - marked->size()));
      line += fixed;
      if (md_marked_text_line_is(n.kind, checked, fixed, indent, number, line)) {
        place(src, node, level, std::move(line), std::move(child_prefix));
        return;
      }
    }
    place(src, node, level,
          std::move(render_line(node, indent, std::string_view(n.kind) == "ol", number, plain)),
          std::move(child_prefix));
  };

  // A line whose content is prose alone (`kSimpleLineClass` prose: ASCII letters, digits,
  // spaces and punctuation that neither the parser nor the writer takes for anything) reads as
  // one unmarked run of it, which the writer writes as it stands: when the writer's line of the
  // block is the source, the block is placed as `convert_line` places it, with nothing read,
  // written or compared. False, with nothing done, for any other line.
  auto place_prose = [&](const LineFacts& b, const Rec& src) {
    const std::string_view content = b.content;
    if (content.empty() || lossy_brackets) return false;
    for (const char c : content)
      if ((kSimpleLineClass[static_cast<unsigned char>(c)] & 1) == 0) return false;
    const BlockKind* kind = &kKindP;
    std::optional<size_t> level;
    std::string_view indent;
    std::string prefix;  // a list item's, before its marker
    uint64_t number = 1;
    uint64_t expected = 1;
    size_t width = 0;  // a list item's marker
    if (!b.quote.empty()) {
      if (std::count(b.quote.begin(), b.quote.end(), '>') != 1 || b.kind != MdLineKind::Plain ||
          !b.indent.empty())
        return false;
      kind = &kKindQuote;
    } else {
      switch (b.kind) {
        case MdLineKind::Heading:
          if (b.level > 3 || !b.indent.empty()) return false;
          kind = &kKindHeadings[b.level - 1];
          break;
        case MdLineKind::Plain:
          if (!b.indent.empty()) {
            level = level_of(b.indent);
            if (!level) return false;
            indent = b.indent;
          }
          break;
        case MdLineKind::Bullet:
        case MdLineKind::Ordered:
        case MdLineKind::Task: {
          if (b.kind == MdLineKind::Task && b.number) return false;
          if (!b.indent.empty()) {
            level = level_of(b.indent);
            if (!level) return false;
            prefix = stack[*level].child_prefix;
          }
          indent = prefix;
          width = 2;
          kind = b.kind == MdLineKind::Bullet ? &kKindUl
                 : b.kind == MdLineKind::Ordered ? &kKindOl
                                                 : &kKindTodo;
          if (b.kind == MdLineKind::Ordered) {
            number = b.number.value_or(1);
            const std::optional<size_t> sib = last_kid(level);
            if (sib && std::string_view(nodes[*sib].kind) == "ol")
              expected = nodes[*sib].ol_number + 1;
            width = ol_marker_width(number);
          }
          break;
        }
      }
    }
    const bool checked = b.kind == MdLineKind::Task && b.checked;
    // (Prose bytes are all ASCII the writer never escapes: `md_plain_text_line_is` without
    // its look at the text's bytes.)
    if (!text_line_prefix_is(std::string_view(*kind), checked, content, indent,
                             static_cast<int64_t>(number), src.source))
      return false;
    const size_t n = push_text(*kind, content);
    if (checked) set_flag(nodes[n].attrs, BlockFlag::kChecked);
    if (b.kind == MdLineKind::Ordered && b.quote.empty()) {
      if (number != expected) nodes[n].attrs["start"] = static_cast<long long>(number);
      nodes[n].ol_number = number;
    }
    source_is_own(n);
    if (width == 0 && !level) {
      accept_top(n);
      return true;
    }
    std::optional<std::string> child_prefix;
    if (width != 0) child_prefix = prefix + std::string(width, ' ');
    accept(n, level, std::move(child_prefix));
    return true;
  };

  size_t roots_seen = roots.size(), step_begin = nodes.size();
  size_t next_part = normal ? normal->part_from : 0;
  size_t kept_at_part = kept_equivalent_;
  auto convert_line = [&](const LineFacts& b, const Rec& src) {
    struct Facts {
      const LineFacts*& at;
      const KnownRead*& read;
      ~Facts() {
        at = nullptr;
        read = nullptr;
      }
    } facts{line_facts, line_read};
    line_facts = &b;
    if (verified_plain_ways_on && verified_shortcuts_on && simple_lines_on && place_prose(b, src))
      return;
    // A line kept as its source whatever its content reads as (a deeper heading, a quote of
    // more than a plain line, a numbered task, an item at no level) is not read.
    if (verified_plain_ways_on) {
      const bool item = b.kind == MdLineKind::Bullet || b.kind == MdLineKind::Ordered ||
                        b.kind == MdLineKind::Task;
      const bool raw =
          !b.quote.empty()
              ? std::count(b.quote.begin(), b.quote.end(), '>') != 1 ||
                    b.kind != MdLineKind::Plain || !b.indent.empty()
          : b.kind == MdLineKind::Heading ? b.level > 3 || !b.indent.empty()
          : b.kind == MdLineKind::Task && b.number ? true
          : item && !b.indent.empty() && !level_of(b.indent);
      if (raw) {
        place_raw(src.source);
        return;
      }
    }
    // Without a styled form, which this reader never looks at (and without a parse for the
    // many lines of prose that read as themselves), unless the reading parses: then its parse
    // stands for the content's when the line's rendering is compared with it.
    bool lossy = false;
    std::optional<ParsedInline> parsed;
    bool plain_as_written = false;
    std::optional<RichText> read =
        verified_inline_text(b.content, lossy_brackets, &lossy,
                             verified_shortcuts_on ? &parsed : nullptr, &plain_as_written);
    if (!read || lossy) {
      place_raw(src.source);
      return;
    }
    // Not lossy: what the comparison's parse of the content would also say.
    const bool share = verified_shortcuts_on && !lossy_brackets;
    InlineReadKnown content_read{parsed ? &*parsed : nullptr, true, plain_as_written};
    // Prose that reads as itself came back as one run of the content, as long as it: only
    // such a reading is asked (the test reads every byte of an ill-formed line, whose reading
    // is longer).
    const bool one_run = read->empty() ? b.content.empty()
                                       : read->size() == 1 &&
                                             (*read)[0].text.size() == b.content.size();
    runs_or_longer = !one_run;
    const std::string_view* plain =
        one_run && inline_markdown_reads_as_itself(b.content) ? &b.content : nullptr;
    // A reading of one unmarked run of the content's characters (its bytes, or their fixed
    // form) is a parse of those characters, which nothing marked or linked (each of those takes
    // bytes of its own) and no web address may be linked in. (A short line's parse is not
    // kept: this is all the comparison needs of it when the written line only escapes its
    // unpaired marks. Prose that reads as itself is mostly kept as it stands, unwritten.)
    // (A line found to read plainly as written is told so already.)
    if (verified_shortcuts_on && !parsed && !plain && !plain_as_written && read->size() == 1) {
      const RichSegment& run = (*read)[0];
      const std::string_view chars = run.text.view();
      if (!run.is_embed() && run.marks.empty()) {
        if (chars == b.content) {
          content_read.parse_is_chars =
              is_well_formed_utf8(chars) && !holds_address_start(chars, 0);
          content_read.chars = b.content;
        } else if (chars.size() > b.content.size() && utf8_lossy_bytewise_is(b.content, chars) &&
                   !holds_address_start(chars, 0)) {
          // The run moves into the block: its characters are kept apart.
          decoded_content_.assign(chars);
          content_read.parse_is_chars = true;
          content_read.chars = decoded_content_;
        }
      }
    }
    const KnownRead known{b.content, lossy_brackets, content_read,
                          share ? &read_back_share_ : nullptr};
    if (verified_shortcuts_on) line_read = &known;
    // The writer's read-back of the line's text takes the content's parse for a written text
    // that decodes as the content does, and keeps its parse of any other for the comparison.
    struct Sharing {
      explicit Sharing(InlineReadBackShare* share) : before(inline_read_back_share(share)) {}
      Sharing(const Sharing&) = delete;
      Sharing& operator=(const Sharing&) = delete;
      ~Sharing() { inline_read_back_share(before); }
      InlineReadBackShare* before;
    };
    if (share) read_back_share_.set_source(b.content, parsed ? &*parsed : nullptr);
    // The segments were made of the parse: the writer may take the parse's text for them (the
    // moves below keep the segments where they are).
    if (share && parsed && !read->empty()) {
      // A text of one segment holds it in place, where it would move with the text: on the
      // heap it stays put.
      read->reserve(2);
      read_back_share_.source_segments = read->data();
      read_back_share_.source_segment_count = read->size();
    }
    const Sharing sharing(share ? &read_back_share_ : nullptr);
    RichText text = std::move(*read);
    const std::string_view* marked = !plain && verified_shortcuts_on ? &b.content : nullptr;
    if (!b.quote.empty()) {
      if (std::count(b.quote.begin(), b.quote.end(), '>') != 1 || b.kind != MdLineKind::Plain ||
          !b.indent.empty()) {
        place_raw(src.source);
        return;
      }
      size_t n = push(kKindQuote, std::move(text));
      place_plain(src, n, std::nullopt, "", 1, plain, std::nullopt, marked);
      return;
    }
    switch (b.kind) {
      case MdLineKind::Heading: {
        if (b.level > 3 || !b.indent.empty()) {
          place_raw(src.source);
          return;
        }
        size_t n = push(kKindHeadings[b.level - 1], std::move(text));
        place_plain(src, n, std::nullopt, "", 1, plain, std::nullopt, marked);
        return;
      }
      case MdLineKind::Plain: {
        if (b.indent.empty()) {
          size_t n = push(kKindP, std::move(text));
          place_plain(src, n, std::nullopt, "", 1, plain, std::nullopt, marked);
          return;
        }
        if (std::optional<size_t> level = level_of(b.indent)) {
          size_t n = push(kKindP, std::move(text));
          place_plain(src, n, level, b.indent, 1, plain, std::nullopt, marked);
          return;
        }
        size_t n = push(kKindP, rich_text_concat(plain_run(b.indent), text));
        indent_joined = true;
        place(src, n, std::nullopt, std::move(render_line(n, "", false, 1)), std::nullopt);
        indent_joined = false;
        return;
      }
      case MdLineKind::Bullet:
      case MdLineKind::Ordered:
      case MdLineKind::Task: {
        if (b.kind == MdLineKind::Task && b.number) {
          place_raw(src.source);
          return;
        }
        std::optional<size_t> level;
        if (!b.indent.empty()) {
          level = level_of(b.indent);
          if (!level) {
            place_raw(src.source);
            return;
          }
        }
        std::string prefix = level ? stack[*level].child_prefix : std::string();
        const BlockKind& kind = b.kind == MdLineKind::Bullet    ? kKindUl
                                : b.kind == MdLineKind::Ordered ? kKindOl
                                                                : kKindTodo;
        size_t n = push(kind, std::move(text));
        size_t width = 2;
        uint64_t number = 1;
        if (b.kind == MdLineKind::Task && b.checked) set_flag(nodes[n].attrs, BlockFlag::kChecked);
        if (b.kind == MdLineKind::Ordered) {
          number = b.number.value_or(1);
          const std::optional<size_t> sib = last_kid(level);
          uint64_t expected = 1;
          if (sib && std::string_view(nodes[*sib].kind) == "ol")
            expected = nodes[*sib].ol_number + 1;
          if (number != expected) nodes[n].attrs["start"] = static_cast<long long>(number);
          nodes[n].ol_number = number;
          width = ol_marker_width(number);
        }
        place_plain(src, n, level, prefix, static_cast<int64_t>(number), plain,
                    prefix + std::string(width, ' '), marked);
        return;
      }
    }
  };
  auto convert_record = [&](const MdSourceBlock& block) {
    const Rec src{block.source, &block};
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, MdLine>) {
            convert_line(
                LineFacts{b.quote, b.indent, b.content, b.kind, b.level, b.number, b.checked}, src);
          } else if constexpr (std::is_same_v<T, MdFence>) {
            if (!b.indent.empty() || !b.closing) {
              place_raw(src.source);
              return;
            }
            size_t n = push(kKindCode, plain_run(b.body));
            std::string lang(trim_md_white_space(b.info));
            if (!lang.empty()) nodes[n].attrs["lang"] = lang;
            place(src, n, std::nullopt, std::move(render_line(n, "", false, 1)), std::nullopt);
          } else if constexpr (std::is_same_v<T, MdTable>) {
            const size_t cells = b.header.size();
            for (const std::vector<std::string>& row : b.rows)
              if (row.size() > cells) {
                place_raw(src.source);
                return;
              }
            // The writer's delimiter row aligns nothing, and a table read back is equivalent
            // only with the same alignments: an aligned column keeps the table as its source.
            if (verified_shortcuts_on &&
                std::any_of(b.aligns.begin(), b.aligns.end(),
                            [](TableAlign a) { return a != TableAlign::None; })) {
              place_raw(src.source);
              return;
            }
            size_t table = push(kKindTable);
            set_flag(nodes[table].attrs, BlockFlag::kHeaderRow);
            nodes[table].cols.assign(cells, std::nullopt);
            if (verified_plain_ways_on && verified_shortcuts_on &&
                md_plain_table_is(b.header, b.rows, src.source)) {
              // The writer gives the table back as it stands, every cell read as itself: one
              // unmarked run of its text (none for an empty cell), what reading each cell
              // below gives, made without the reading.
              nodes[table].kids.reserve(1 + b.rows.size());
              auto plain_row = [&](const std::vector<std::string>& row) {
                const size_t r = push(kKindRow);
                std::vector<RichText>& out = nodes[r].cells;
                out.reserve(cells);
                for (size_t c = 0; c < cells; ++c)
                  out.push_back(plain_run(c < row.size() ? std::string_view(row[c])
                                                         : std::string_view()));
                nodes[table].kids.push_back(r);
              };
              plain_row(b.header);
              for (const std::vector<std::string>& row : b.rows) plain_row(row);
              source_is_own(table);
              accept(table, std::nullopt, std::nullopt);
              return;
            }
            auto add_row = [&](const std::vector<std::string>& row) {
              size_t r = push(kKindRow);
              for (size_t c = 0; c < cells; ++c) {
                RichText cell;
                std::string_view text =
                    c < row.size() ? std::string_view(row[c]) : std::string_view();
                size_t start = 0;
                while (true) {
                  size_t br = text.find("<br>", start);
                  std::optional<RichText> piece = exact_text(
                      text.substr(start, br == std::string_view::npos ? br : br - start));
                  if (!piece) return false;
                  if (verified_shortcuts_on && start == 0 && br == std::string_view::npos) {
                    // A cell of one piece: what joining it to the empty text gives, without
                    // the copy.
                    cell = rich_text_normalize(std::move(*piece));
                    break;
                  }
                  if (start > 0) cell = rich_text_concat(cell, {RichSegment::run("\n")});
                  cell = rich_text_concat(cell, *piece);
                  if (br == std::string_view::npos) break;
                  start = br + 4;
                }
                nodes[r].cells.push_back(std::move(cell));
              }
              nodes[table].kids.push_back(r);
              return true;
            };
            bool ok = add_row(b.header);
            for (size_t k = 0; ok && k < b.rows.size(); ++k) ok = add_row(b.rows[k]);
            if (!ok) {
              place_raw(src.source);
              return;
            }
            if (verified_shortcuts_on && md_plain_table_is(b.header, b.rows, src.source)) {
              source_is_own(table);
              accept(table, std::nullopt, std::nullopt);
              return;
            }
            // The table and its rows lend their parts to the blocks it is written from.
            std::vector<BlockSpec> spec(1);
            fill_spec(nodes[table], spec[0]);
            const std::vector<size_t>& rows = nodes[table].kids;
            spec[0].kids.resize(rows.size());
            for (size_t k = 0; k < rows.size(); ++k) fill_spec(nodes[rows[k]], spec[0].kids[k]);
            std::string rendering = render(spec);
            nodes[table].attrs = std::move(spec[0].attrs);
            nodes[table].cols = std::move(spec[0].cols);
            for (size_t k = 0; k < rows.size(); ++k)
              nodes[rows[k]].cells = std::move(spec[0].kids[k].cells);
            place(src, table, std::nullopt, std::move(rendering), std::nullopt);
          } else if constexpr (std::is_same_v<T, MdImage>) {
            size_t n = push(kKindImage, plain_run(b.alt));
            if (b.dest.starts_with("att:"))
              nodes[n].attrs["att"] = b.dest.substr(4);
            else
              nodes[n].attrs["url"] = b.dest;
            place(src, n, std::nullopt, std::move(render_line(n, "", false, 1)), std::nullopt);
          } else if constexpr (std::is_same_v<T, MdFile>) {
            size_t n = push(kKindFile, plain_run(b.label));
            nodes[n].attrs["att"] = b.attachment;
            place(src, n, std::nullopt, std::move(render_line(n, "", false, 1)), std::nullopt);
          } else if constexpr (std::is_same_v<T, MdRule>) {
            size_t n = push(kKindDivider);
            place(src, n, std::nullopt, "---", std::nullopt);
          } else {
            place_raw(src.source);
          }
        },
        block.data);
  };

  const size_t first_part = record ? record->parts.size() : 0;
  bool grammar_blank = true;
  size_t k = 0;
  for (size_t at = 0; at < batch_lines.size(); ++k) {
    if (top) {
      if (roots.size() != roots_seen) {
        roots_seen = roots.size();
        hand_over(roots, step_begin, from);
      }
      step_begin = nodes.size();
    }
    if (normal) {
      while (next_part < normal->part_to && prior_->parts[next_part].record_from < k) ++next_part;
      if (next_part < normal->part_to && prior_->parts[next_part].record_from == k &&
          prior_->parts[next_part].clean) {
        // Read alike: its trees as the normal reading left them, and its lines not read again.
        const NormalReading::Part& part = prior_->parts[next_part];
        const bool last = next_part + 1 == normal->part_to;
        const NormalReading::Part* after = last ? nullptr : &prior_->parts[next_part + 1];
        const size_t root_to = last ? normal->root_to : after->root_from;
        for (size_t r = part.root_from; r < root_to; ++r) {
          size_t node = push(prior_->blocks[r].type);
          nodes[node].reused = r;
          roots.push_back(node);
        }
        stack.clear();
        if (last) break;
        at = after->line_from - from;
        k = after->record_from - 1;
        grammar_blank = after->grammar_blank;
        prev = MdPrevRecord{after->prev_list, after->prev_indented, after->prev_raw};
        prev_blank = after->prev_blank;
        continue;
      }
    }
    step_blank = grammar_blank;
    step_prev = prev;
    const MdSourceBlock* block = nullptr;
    bool viewed = false;
    size_t next;
    if (keep_records && verified_shortcuts_on) {
      // A record the step leaves as its view is not kept: the reading reads it again only if
      // the last comparison needs it (most lines are blank or prose, most texts come back).
      // (A record the step reads whole into `scratch` is moved into the reading.)
      next = md_parse_step(batch_lines, fetch, at, grammar_blank, prev, scratch, view, viewed);
      step_unrecorded = viewed && leave_unrecorded(k, at, view);
      if (viewed && !step_unrecorded) {
        // (A text of more lines than the flag's bit keeps every record.)
        md_line_record_from_view(scratch = MdSourceBlock(), batch_lines[at], view);
        viewed = false;
      }
      if (!viewed) block = &parse.blocks.emplace_back(std::move(scratch));
    } else if (keep_records) {
      MdSourceBlock& rec = parse.blocks.emplace_back();
      next = md_parse_record(batch_lines, fetch, at, grammar_blank,
                             k > 0 ? &parse.blocks[k - 1] : nullptr, rec);
      block = &rec;
    } else {
      // The step reads each record into `scratch` whole (its variant and source).
      next = md_parse_step(batch_lines, fetch, at, grammar_blank, prev, scratch, view, viewed);
      if (!viewed) block = &scratch;
    }
    const std::string_view source = viewed ? batch_lines[at] : std::string_view(block->source);
    const MdLine* line = block ? std::get_if<MdLine>(&block->data) : nullptr;
    const bool is_line = viewed || line;
    const MdLineKind kind = viewed ? view.kind : line ? line->kind : MdLineKind::Plain;
    const bool numbered = viewed ? view.number.has_value() : line && line->number.has_value();
    rec_first = from + at;
    rec_last = from + next - 1;
    at = next;
    if (record) {
      const bool starts_part = k == 0 || (!source.empty() && !is_space_tab(source[0]) &&
                                          !(is_line && (kind == MdLineKind::Ordered || numbered)));
      if (starts_part) {
        if (k > 0) record->parts.back().clean = kept_equivalent_ == kept_at_part;
        NormalReading::Part& part = record->parts.emplace_back();
        part.record_from = static_cast<uint32_t>(k);
        part.root_from = static_cast<uint32_t>(roots.size());
        part.line_from = static_cast<uint32_t>(rec_first);
        part.clean = false;
        part.grammar_blank = step_blank;
        part.prev_blank = prev_blank;
        part.prev_list = step_prev.list;
        part.prev_indented = step_prev.indented;
        part.prev_raw = step_prev.raw;
        kept_at_part = kept_equivalent_;
      }
    }
    // What the next record's conversion needs of this one.
    MdPrevRecord this_record;
    if (viewed) {
      this_record.list =
          kind == MdLineKind::Bullet || kind == MdLineKind::Ordered || kind == MdLineKind::Task;
      this_record.indented = view.indent_length > 0;
    } else {
      this_record = md_prev_record(block);
    }
    // A line's step leaves the grammar's blank state as the line's own.
    const bool this_blank = is_line && grammar_blank;
    bool known_unequal = false;
    if (normal) {
      const std::vector<NormalReading::Unequal>& unequal = prior_->unequal;
      size_t& u = prior_->unequal_at;
      while (u < unequal.size() && unequal[u].line < rec_first) ++u;
      known_unequal = u < unequal.size() && unequal[u].line == rec_first;
    }
    if (known_unequal) {
      // Its rendering, the same as in the normal reading, is not its source.
      place_raw(source);
    } else if ((viewed || (line && verified_shortcuts_on)) && source.empty()) {
      // An empty line is an empty paragraph, which the writer gives back as that very line
      // (what `convert_line` finds after reading and matching it).
      const size_t n = push_text(kKindP, {});
      source_is_own(n);
      accept_top(n);
    } else if (is_line && verified_shortcuts_on && is_dollars_line(source)) {
      // A "$$" line that opens no equation here (none closes it, or the one it would open has
      // no TeX) is a paragraph of those two characters at the top of the batch, which the
      // writer gives back as that very line: what `convert_line` finds after reading and
      // writing it.
      const size_t n = push(kKindP, plain_run(source));
      source_is_own(n);
      accept(n, std::nullopt, std::nullopt);
    } else if (viewed) {
      const size_t q = view.quote_length;
      convert_line(LineFacts{source.substr(0, q), source.substr(q, view.indent_length),
                             source.substr(view.prefix_length), view.kind, view.level, view.number,
                             view.checked},
                   Rec{source, nullptr});
    } else {
      convert_record(*block);
    }
    prev = this_record;
    prev_blank = this_blank;
  }
  if (record && record->parts.size() > first_part)
    record->parts.back().clean = kept_equivalent_ == kept_at_part;
  // A batch of every line is the whole text's reading, which the last check needs again.
  if (whole && keep_records) whole_parse_ = std::move(parse);
  stack.clear();
}

bool fence_equivalent(const MdFence& a, const MdFence& b) {
  return a.indent == b.indent && trim_md_white_space(a.info) == trim_md_white_space(b.info) &&
         a.body == b.body && a.closing.has_value() == b.closing.has_value();
}

bool table_equivalent(const MdTable& a, const MdTable& b, bool lossy) {
  const size_t n = a.header.size();
  if (n != b.header.size() || a.rows.size() != b.rows.size()) return false;
  for (size_t c = 0; c < n; ++c) {
    if (!inline_markdown_equivalent(a.header[c], b.header[c], lossy)) return false;
    TableAlign x = c < a.aligns.size() ? a.aligns[c] : TableAlign::None;
    TableAlign y = c < b.aligns.size() ? b.aligns[c] : TableAlign::None;
    if (x != y) return false;
  }
  for (size_t r = 0; r < a.rows.size(); ++r) {
    std::vector<std::string> x = md_pad_cells(a.rows[r], n);
    std::vector<std::string> y = md_pad_cells(b.rows[r], b.header.size());
    if (x.size() != y.size()) return false;
    for (size_t c = 0; c < x.size(); ++c)
      if (!inline_markdown_equivalent(x[c], y[c], lossy)) return false;
  }
  return true;
}

// Whether two lines are alike but for their contents.
bool line_heads_equal(const MdLine& a, const MdLine& b) {
  return line_matches_facts(a, b.kind, md_line_quote_depth(b), md_line_indent_level(b), b.checked,
                            b.number, b.level);
}

bool line_equivalent(const MdLine& a, const MdLine& b, bool lossy) {
  return line_heads_equal(a, b) && inline_markdown_equivalent(a.content, b.content, lossy);
}

// Whether characters hold "http" or "www.", where the bare-address pass may lay a link.
bool chars_hold_address_start(const std::vector<char32_t>& c) {
  const size_t n = c.size();
  auto at = [&](size_t k) {
    return (c[k] == U'h' && c[k + 1] == U't' && c[k + 2] == U't' && c[k + 3] == U'p') ||
           (c[k] == U'w' && c[k + 1] == U'w' && c[k + 2] == U'w' && c[k + 3] == U'.');
  };
  size_t k = 0;
#if defined(__SSE2__)
  // Four characters at a time, past those that are neither "h" nor "w" (a pasted line of marks
  // holds none): each start looked at has its three characters after it.
  for (; k + 7 <= n; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data() + k));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32('h')),
                                       _mm_cmpeq_epi32(v, _mm_set1_epi32('w')))) == 0)
      continue;
    for (size_t j = k; j < k + 4; ++j)
      if (at(j)) return true;
  }
#endif
  for (; k + 4 <= n; ++k)
    if (at(k)) return true;
  return false;
}

// `line_equivalent`, with the parse of `b`'s content when known, and the comparisons made
// before (each answer is recorded).
bool line_equivalent_with(const MdLine& a, const MdLine& b, bool lossy, const KnownRead* known,
                          InlineVerdicts* verdicts) {
  return line_heads_equal(a, b) && contents_equivalent_with(a.content, b.content, lossy, known,
                                                            verdicts);
}

bool contents_equivalent_with(std::string_view a, std::string_view b, bool lossy,
                              const KnownRead* known, InlineVerdicts* verdicts) {
  if (a == b) return true;
  if (verdicts)
    if (std::optional<bool> v = verdicts->find(a, b, lossy)) return *v;
  bool equivalent;
  if (known && known->bracket_text_lossy == lossy && known->content == b) {
    InlineReadKnown read = known->read;
    // The content's parse holds no bare-address links, unlike the writer's.
    const bool address = read.parse && chars_hold_address_start(read.parse->text.chars);
    // The writer's parse of the written content, when it made one.
    const InlineReadBackShare* w = known->written;
    if (w && w->has_written && !lossy && w->written == a) {
      if (address) read.parse = nullptr;
      equivalent = inline_markdown_equivalent(a, w->written_parse, b, lossy, read);
    } else if (w && w->has_written_verdict && !lossy && read.parse && !address &&
               read.parse == w->source_parse && w->written == a)
      // The writer knew the written content's reading without parsing it.
      equivalent = w->written_verdict;
    else
      equivalent = inline_markdown_equivalent(a, b, lossy, read);
  } else {
    equivalent = inline_markdown_equivalent(a, b, lossy);
  }
  if (verdicts) verdicts->add(a, b, lossy, equivalent);
  return equivalent;
}

// `md_blocks_equivalent`, two lines compared as `line_equivalent_with` does.
bool blocks_equivalent_with(const MdSourceBlock& a, const MdSourceBlock& b, bool lossy,
                            const KnownRead* known, InlineVerdicts* verdicts) {
  const MdLine* x = std::get_if<MdLine>(&a.data);
  const MdLine* y = std::get_if<MdLine>(&b.data);
  if (x && y && (known || verdicts)) return line_equivalent_with(*x, *y, lossy, known, verdicts);
  return md_blocks_equivalent(a, b, lossy);
}


bool emoji_counts(char32_t c) {
  return (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2190 && c <= 0x21FF) ||
         (c >= 0x2600 && c <= 0x27BF) || (c >= 0x3030 && c <= 0x303D) || c == 0xA9 || c == 0xAE ||
         c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 || c == 0x3297 || c == 0x3299;
}

bool emoji_ignored(char32_t c) {
  return c == 0xFE0E || c == 0xFE0F || c == 0x200D || c == 0x20E3 ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

// Two readings with the same number of records, pairwise equivalent.
bool parses_equivalent(const MdParse& pa, const MdParse& pb) {
  if (pa.blocks.size() != pb.blocks.size()) return false;
  bool lossy = pa.has_link_refs || pb.has_link_refs;
  for (size_t k = 0; k < pa.blocks.size(); ++k)
    if (!md_blocks_equivalent(pa.blocks[k], pb.blocks[k], lossy)) return false;
  return true;
}

// Whether the grammar's step reads the line after `rec` as after a blank line.
bool blank_after(const MdSourceBlock& rec) {
  return !std::holds_alternative<MdFence>(rec.data) && !std::holds_alternative<MdTable>(rec.data) &&
         rec.source.find('\n') == std::string::npos && is_blank_text(rec.source);
}

// What the grammar's step reads of the record before the next one: the same for two records
// makes the step read the same lines alike.
bool same_step_state(bool blank_a, const MdPrevRecord& a, bool blank_b, const MdPrevRecord& b) {
  return blank_a == blank_b && a.list == b.list && a.indented == b.indented && a.raw == b.raw;
}

}  // namespace

namespace {

// Whether any line defines a link reference (what sets a reading's `has_link_refs`); of `b`,
// only the lines that differ from `a`'s at the same place need reading when the counts agree.
bool any_defines_link(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  for (std::string_view l : a)
    if (may_define_link(l) && md_line_defines_link(l)) return true;
  const bool aligned = a.size() == b.size();
  for (size_t k = 0; k < b.size(); ++k)
    if (may_define_link(b[k]) && (!aligned || a[k] != b[k]) && md_line_defines_link(b[k]))
      return true;
  return false;
}

// A record used again for the next step, which reads a single line into a record holding a
// line.
MdSourceBlock& ready(MdSourceBlock& slot) {
  if (!std::holds_alternative<MdLine>(slot.data)) slot.data.emplace<MdLine>();
  return slot;
}

// Whether the records of the lines `rl` are as many as those of the lines `tl` and pairwise
// equivalent: what comparing the two whole readings gives (`whole`, when given, is the reading
// of `tl`), stopping at the first pair that is not. A step of the grammar reads its record's
// lines and at most the one after; where those lines are the same in both and the step starts in
// the same state, both give the same record, which is read once and needs no comparing. Two
// records of each side are held at a time.
bool records_equivalent(std::span<const std::string_view> tl, const MdParse* whole,
                        std::span<const std::string_view> rl, bool links,
                        InlineVerdicts* verdicts = nullptr) {
  const size_t tn = tl.size(), rn = rl.size();
  const MdLineFetcher t_fetch = [&tl](size_t i) { return tl[i]; };
  const MdLineFetcher r_fetch = [&rl](size_t i) { return rl[i]; };
  MdSourceBlock t_slots[2], r_slots[2];
  size_t r_used = 0;
  bool t_blank = true, r_blank = true;
  const MdSourceBlock* t_prev = nullptr;
  // What the rendering's step reads of its record before (a single line is left as the step's
  // view of it, no record made).
  MdPrevRecord r_prev, t_state;
  MdLineView r_view;
  size_t t = 0, i = 0;
  for (size_t k = 0; t < tn; ++k) {
    if (i == rn) return false;
    const bool t_blank_before = t_blank;
    const MdSourceBlock* tb;
    size_t t_next;
    if (whole) {
      if (k == whole->blocks.size()) return false;
      tb = &whole->blocks[k];
      t_next = t + 1 + static_cast<size_t>(std::count(tb->source.begin(), tb->source.end(), '\n'));
      t_blank = blank_after(*tb);
    } else {
      MdSourceBlock& slot = ready(t_slots[k % 2]);
      t_next = md_parse_record(tl, t_fetch, t, t_blank, t_prev, slot);
      tb = &slot;
    }
    // The lines the text's step read: its record's, and the next one or the text's end.
    bool same = i == t && same_step_state(r_blank, r_prev, t_blank_before, t_state) &&
                (t_next < tn ? t_next < rn : rn == tn);
    for (size_t j = t; same && j <= std::min(t_next, tn - 1); ++j) same = tl[j] == rl[j];
    t_state = md_prev_record(tb);
    if (same) {
      r_prev = t_state;
      r_blank = t_blank;
      i = t_next;
    } else {
      MdSourceBlock& rb = ready(r_slots[r_used++ % 2]);
      bool viewed = false;
      const size_t line = i;
      i = md_parse_step(rl, r_fetch, i, r_blank, r_prev, rb, r_view, viewed);
      const MdLine* y = std::get_if<MdLine>(&tb->data);
      if (viewed && y && verdicts) {
        // A line against a line, the rendering's by the parts of its view (as
        // `blocks_equivalent_with` compares two lines with verdicts).
        const std::string_view l = rl[line];
        if (!view_heads_match(l, r_view, y->kind, md_line_quote_depth(*y), md_line_indent_level(*y),
                              y->checked, y->number, y->level) ||
            !contents_equivalent_with(l.substr(r_view.prefix_length), y->content, links, nullptr,
                                      verdicts))
          return false;
        r_prev = MdPrevRecord{r_view.kind == MdLineKind::Bullet ||
                                  r_view.kind == MdLineKind::Ordered ||
                                  r_view.kind == MdLineKind::Task,
                              r_view.indent_length != 0, false};
      } else {
        if (viewed) md_line_record_from_view(rb, rl[line], r_view);
        if (!blocks_equivalent_with(rb, *tb, links, nullptr, verdicts)) return false;
        r_prev = md_prev_record(&rb);
      }
    }
    t_prev = tb;
    t = t_next;
  }
  return i == rn && (!whole || t_prev == &whole->blocks.back());
}

// `markdown_equivalent(rendering, text)` given the text's lines (and its reading `whole`).
// The same, given the rendering's lines.
bool equivalent_to_line_views(std::span<const std::string_view> tl, const MdParse* whole,
                              std::span<const std::string_view> rl,
                              InlineVerdicts* verdicts = nullptr) {
  if (!whole) return records_equivalent(tl, nullptr, rl, any_defines_link(tl, rl), verdicts);
  bool links = whole->has_link_refs;
  const bool aligned = tl.size() == rl.size();
  for (size_t k = 0; !links && k < rl.size(); ++k)
    links = may_define_link(rl[k]) && (!aligned || tl[k] != rl[k]) && md_line_defines_link(rl[k]);
  return records_equivalent(tl, whole, rl, links, verdicts);
}

bool equivalent_to_lines(std::span<const std::string_view> tl, const MdParse* whole,
                         std::string_view rendering, InlineVerdicts* verdicts = nullptr) {
  bool crlf = false;
  const std::vector<std::string_view> rl = md_split_line_views(rendering, &crlf);
  return equivalent_to_line_views(tl, whole, rl, verdicts);
}

}  // namespace

bool markdown_equivalent_to_reading(std::string_view text, const MdParse& whole,
                                    std::string_view rendering) {
  bool crlf = false;
  return equivalent_to_lines(md_split_line_views(text, &crlf), &whole, rendering);
}

std::string caption_key(std::string_view text) {
  std::string s = lower_ascii(text);
  std::replace(s.begin(), s.end(), '_', ' ');
  return std::string(trim_md_white_space(s));
}

namespace {

// The ASCII bytes `caption_key` trims: white space, and "_" once it is a space.
bool caption_trimmed(char c) {
  return c == ' ' || c == '_' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F');
}

}  // namespace

bool caption_keys_equal(std::string_view a, std::string_view b) {
  if (!is_ascii(a) || !is_ascii(b)) return caption_key(a) == caption_key(b);
  auto trim = [](std::string_view s) {
    while (!s.empty() && caption_trimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && caption_trimmed(s.back())) s.remove_suffix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return false;
  auto key = [](char c) { return c == '_' ? ' ' : c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t k = 0; k < a.size(); ++k)
    if (key(a[k]) != key(b[k])) return false;
  return true;
}

namespace {

// One character of a would-be emoji word: 1 counts, 0 is ignored, -1 makes it no emoji word.
// Digits, "#" and "*" count beside a keycap.
int emoji_word_char(char32_t c, bool keycap) {
  if (emoji_ignored(c)) return 0;
  if (emoji_counts(c) || (keycap && ((c >= '0' && c <= '9') || c == '#' || c == '*'))) return 1;
  return -1;
}

}  // namespace

bool is_emoji_word(std::string_view word) {
  bool counted = false;
  // Well-formed words (every word of a text the readers made) are decoded where they stand.
  if (is_valid_utf8(word)) {
    const bool keycap = word.find("\u20E3") != std::string_view::npos;
    for (size_t pos = 0; pos < word.size();) {
      const int v = emoji_word_char(utf8_decode_at(word, pos), keycap);
      if (v < 0) return false;
      counted |= v > 0;
    }
    return counted;
  }
  std::vector<char32_t> chars = decode_chars(word);
  const bool keycap = std::find(chars.begin(), chars.end(), U'\u20E3') != chars.end();
  for (char32_t c : chars) {
    const int v = emoji_word_char(c, keycap);
    if (v < 0) return false;
    counted |= v > 0;
  }
  return counted;
}

std::optional<LeadingIcon> split_leading_icon(const RichText& text) {
  // A first segment that is a text run holding a space past its start holds the whole word
  // and the space after it: no plain text is made, and a text of that one run keeps the rest
  // of it.
  if (!text.empty() && !text[0].is_embed()) {
    const std::string_view first = text[0].text;
    const size_t space = first.find(' ');
    if (space != std::string_view::npos && space > 0) {
      const std::string_view word = first.substr(0, space);
      const uint64_t len = text_len_utf16(word);
      if (len > 16 || !is_emoji_word(word)) return std::nullopt;
      LeadingIcon out;
      out.icon = word;
      if (text.size() == 1) {
        if (space + 1 < first.size())
          out.rest.push_back(RichSegment::run(std::string(first.substr(space + 1)), text[0].marks));
      } else {
        out.rest = rich_text_slice(text, len + 1, rich_text_len_utf16(text));
      }
      return out;
    }
  }
  // Past here the word begins with the first run's text (it holds no space but perhaps at its
  // start, where the word then runs on): a run too long already for an icon rules it out
  // without copying a long text twice.
  if (!text.empty() && !text[0].is_embed() &&
      text_len_utf16(std::string_view(text[0].text).substr(0, 64)) > 16)
    return std::nullopt;
  std::string plain = plain_text(text);
  if (plain.empty()) return std::nullopt;
  size_t space = plain.find(' ');
  std::string word = (space == std::string::npos || space == 0) ? plain : plain.substr(0, space);
  uint64_t len = text_len_utf16(word);
  if (len > 16 || !is_emoji_word(word)) return std::nullopt;
  if (text.empty() || text[0].is_embed() || text[0].len_utf16() < len) return std::nullopt;
  LeadingIcon out;
  out.icon = word;
  if (word.size() < plain.size())
    out.rest = rich_text_slice(text, len + 1, rich_text_len_utf16(text));
  return out;
}

bool md_fence_opening(std::string_view line, size_t* run, std::string_view* rest) {
  if (line.empty() || (line[0] != '`' && line[0] != '~')) return false;
  size_t r = 0;
  while (r < line.size() && line[r] == line[0]) ++r;
  if (r < 3) return false;
  // The rest runs to the first line terminator, which may only end the line.
  size_t p = r;
  for (; p < line.size(); ++p) {
    const auto c = static_cast<unsigned char>(line[p]);
    if (c == '\n' || c == '\r') break;
    if (c == 0xC2 && p + 1 < line.size() && static_cast<unsigned char>(line[p + 1]) == 0x85) break;
    if (c == 0xE2 && p + 2 < line.size() && static_cast<unsigned char>(line[p + 1]) == 0x80 &&
        (static_cast<unsigned char>(line[p + 2]) == 0xA8 ||
         static_cast<unsigned char>(line[p + 2]) == 0xA9))
      break;
  }
  const std::string_view tail(line.data() + p, line.size() - p);
  if (!(tail.empty() || tail == "\r\n" || tail == "\n" || tail == "\r" || tail == "\xC2\x85" ||
        tail == "\xE2\x80\xA8" || tail == "\xE2\x80\xA9"))
    return false;
  *run = r;
  *rest = std::string_view(line.data() + r, p - r);
  return true;
}

namespace {

// Whether the inline writer writes `text`, as one unmarked run, as it stands: nothing it may
// write otherwise (escapes, or "&" and "<" when they could start a reference or a tag),
// well-formed UTF-8 without U+FFFC.
bool plain_run_writes_as_itself(std::string_view text) {
  static constexpr std::array<bool, 128> kMayEscape = [] {
    std::array<bool, 128> t{};
    for (unsigned char c : std::string_view("$&*[\\]~`<_")) t[c] = true;
    return t;
  }();
  bool ascii = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80)
      ascii = false;
    else if (kMayEscape[c])
      return false;
  }
  return ascii ||
         (is_well_formed_utf8(text) && text.find(kObjectReplacement) == std::string_view::npos);
}

// The classes of the bytes of a marked text: the plain bytes (none is escaped by the writer or
// opens anything for the reader), "!" (plain but before a "["), the delimiters taken, the first
// byte of U+FFFD (plain as that character, which reads as punctuation beside a delimiter), and
// the rest, which leave the text to the writer.
enum MarkedByte : uint8_t { kMarkedOther, kMarkedPlain, kMarkedBang, kMarkedStar, kMarkedTick,
                            kMarkedOpen, kMarkedEf };
constexpr std::array<uint8_t, 256> kMarkedClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kMarkedPlain;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = kMarkedPlain;
  for (unsigned char c : std::string_view(" ,.;:?'\"-/()")) t[c] = kMarkedPlain;
  t['!'] = kMarkedBang;
  t['*'] = kMarkedStar;
  t['`'] = kMarkedTick;
  t['['] = kMarkedOpen;
  t[0xEF] = kMarkedEf;
  return t;
}();

// The bytes of a link's address besides letters and digits.
constexpr std::array<bool, 256> kAddressByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("./-_?=#&%~+:@")) t[c] = true;
  return t;
}();

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text` is prose of the plain bytes above with bold ("**w**"), italic ("*w*"), code
// spans ("`c`") and links ("[label](http://…)") in it, each of plain bytes and each between
// unmarked characters (or the text's ends), and no bare address the reader would link: the
// inline writer gives the text's reading back as `text`. Emphasis begins and ends on a letter or
// digit (or on punctuation next to a space or the text's end), code and labels on no space; a
// link's address is "http://" or "https://" and letters, digits and "./-_?=#&%~+:@", or a
// relative one: a letter, digit, ".", "/" or "#", then those bytes but ":" (no scheme, so
// neither an attachment nor a page). A text may end on spaces, never begin on one; it may hold
// U+FFFD (what the reader reads an ill-formed byte as), never another character beyond ASCII.
// False for text without any of them (the unmarked run's own check decides those).
bool marked_run_writes_as_itself(std::string_view text) {
  const size_t n = text.size();
  if (n == 0 || text.front() == ' ') return false;
  const char* const t = text.data();
  // The last four characters the reader sees (delimiters and addresses left out), lower case:
  // "http" or "www." among them could begin a bare address, which the reader links.
  uint32_t seen = 0;
  // Plain bytes from `from` up to a byte that is not one ("(" and ")" too when `no_parens`);
  // its end, or `n + 1` when a character seen could begin an address or a "!" an image.
  auto plain_to = [&](size_t from, bool no_parens) {
    uint32_t w = seen;
    size_t e = from;
    for (; e < n; ++e) {
      const auto b = static_cast<unsigned char>(t[e]);
      const uint8_t c = kMarkedClass[b];
      if (c != kMarkedPlain) {
        if (c == kMarkedEf && e + 2 < n && t[e + 1] == '\xBF' && t[e + 2] == '\xBD') {
          // No letter of an address.
          w = (w << 8) | 0xBDu;
          e += 2;
          continue;
        }
        if (c != kMarkedBang) break;
        if (e + 1 < n && t[e + 1] == '[') return n + 1;
      }
      if (no_parens && (b == '(' || b == ')')) break;
      w = (w << 8) | (static_cast<unsigned>(b - 'A') < 26u ? b + 32u : uint32_t{b});
      if ((b == 'p' || b == '.') && (w == 0x68747470u || w == 0x7777772Eu)) return n + 1;
    }
    seen = w;
    return e;
  };
  bool marked = false;
  bool after_mark = false;  // the byte before `i` closes a mark
  for (size_t i = 0; i < n;) {
    switch (kMarkedClass[static_cast<unsigned char>(t[i])]) {
      case kMarkedEf:
        if (i + 2 >= n || t[i + 1] != '\xBF' || t[i + 2] != '\xBD') return false;
        [[fallthrough]];
      case kMarkedPlain:
      case kMarkedBang: {
        const size_t e = plain_to(i, false);
        if (e > n) return false;
        i = e;
        after_mark = false;
        continue;
      }
      case kMarkedStar:
      case kMarkedTick: {
        const char c = t[i];
        if (after_mark) return false;
        const size_t d = c == '*' && i + 1 < n && t[i + 1] == '*' ? 2 : 1;
        const size_t b = i + d;
        const size_t e = plain_to(b, false);
        if (e > n || e == b || e + d > n || t[e] != c || (d == 2 && t[e + 1] != c)) return false;
        if (e + d < n && t[e + d] == c) return false;
        // Emphasis may also begin on punctuation after a space (or the text's start) and end on
        // it before one (or the end): only then do its delimiters open and close alone.
        if (c == '*' ? (!ascii_alnum(t[b]) && i > 0 && t[i - 1] != ' ') ||
                           (!ascii_alnum(t[e - 1]) && e + d < n && t[e + d] != ' ') ||
                           t[b] == ' ' || t[e - 1] == ' '
                     : t[b] == ' ' || t[e - 1] == ' ')
          return false;
        i = e + d;
        marked = after_mark = true;
        continue;
      }
      case kMarkedOpen: {
        if (after_mark) return false;
        const size_t b = i + 1;
        const size_t e = plain_to(b, true);
        if (e > n || e == b || t[b] == ' ' || t[e - 1] == ' ' || e + 2 > n || t[e] != ']' ||
            t[e + 1] != '(')
          return false;
        const std::string_view target = text.substr(e + 2);
        size_t k = e + 2;
        bool relative = false;
        if (target.starts_with("https://")) {
          k += 8;
        } else if (target.starts_with("http://")) {
          k += 7;
        } else if (k < n && (ascii_alnum(t[k]) || t[k] == '.' || t[k] == '/' || t[k] == '#')) {
          relative = true;
        } else {
          return false;
        }
        const size_t host = k;
        while (k < n && (ascii_alnum(t[k]) || kAddressByte[static_cast<unsigned char>(t[k])])) {
          if (relative && t[k] == ':') return false;
          ++k;
        }
        if (k == host || k >= n || t[k] != ')') return false;
        i = k + 1;
        marked = after_mark = true;
        continue;
      }
      default:
        return false;
    }
  }
  return marked;
}

// Whether the fixed form of `text` (its ill-formed bytes as U+FFFD) may be one that
// `marked_run_writes_as_itself` takes: the first byte that check never takes (nor a link's
// address) lies beyond ASCII, and the text holds a mark. Refuses most other lines at once.
bool fixed_form_may_be_marked(std::string_view text) {
  static constexpr std::array<bool, 256> kTaken = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x80; ++c)
      t[c] = kMarkedClass[c] != kMarkedOther || c == ']' || kAddressByte[c];
    return t;
  }();
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t k = 0;
  while (k < n && kTaken[b[k]]) ++k;
  if (k == n || b[k] < 0x80) return false;
  return holds_any_byte(text, "*`[");
}

// Takes `part` off the front of `s` when it is there.
[[gnu::always_inline]] inline bool take_front(std::string_view& s, std::string_view part) {
  if (part.empty()) return true;
  if (s.size() < part.size() || std::memcmp(s.data(), part.data(), part.size()) != 0) return false;
  s.remove_prefix(part.size());
  return true;
}

// The first bytes of a text that a line start escape or a heading's closing hashes may need:
// such texts are left to the writer's line.
constexpr std::array<bool, 256> kWrittenStartLeft = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("0123456789#-+>=_")) t[c] = true;
  return t;
}();

// Whether `line` is the writer's line prefix of the kind followed by `text` (the text as the
// writer gives it, checked by the caller).
// (By hand, no search or comparison called: a text line's verdict is asked of most lines.)
bool text_line_prefix_is(std::string_view kind, bool checked, std::string_view text,
                         std::string_view indent, int64_t number, std::string_view line) {
  if (line.size() < text.size()) return false;
  const size_t head = line.size() - text.size();
  if (!text.empty() &&
      (kWrittenStartLeft[static_cast<unsigned char>(text.front())] ||
       (line.data() + head != text.data() &&
        std::memcmp(line.data() + head, text.data(), text.size()) != 0)))
    return false;
  std::string_view prefix = line.substr(0, head);
  // Every marker the writer puts before a text ends with a space, so it adds none between.
  const size_t n = kind.size();
  const char k0 = n > 0 ? kind[0] : '\0';
  if (n == 1 && k0 == 'p') {
    if (!take_front(prefix, indent)) return false;
  } else if (n == 2 && k0 == 'h' && kind[1] >= '1' && kind[1] <= '3') {
    if ((!text.empty() && std::memchr(text.data(), '#', text.size()) != nullptr) ||
        !take_front(prefix, indent))
      return false;
    const size_t hashes = static_cast<size_t>(kind[1] - '0');
    if (prefix.size() < hashes + 1) return false;
    for (size_t k = 0; k < hashes; ++k)
      if (prefix[k] != '#') return false;
    if (prefix[hashes] != ' ') return false;
    prefix.remove_prefix(hashes + 1);
  } else if (n == 2 && k0 == 'u' && kind[1] == 'l') {
    if (!take_front(prefix, indent) || !take_front(prefix, "- ")) return false;
  } else if (n == 2 && k0 == 'o' && kind[1] == 'l') {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    if (ec != std::errc() || !take_front(prefix, indent) ||
        !take_front(prefix, std::string_view(digits, static_cast<size_t>(end - digits))) ||
        !take_front(prefix, ". "))
      return false;
  } else if (kind == "todo") {
    if (!take_front(prefix, indent) || !take_front(prefix, checked ? "- [x] " : "- [ ] "))
      return false;
  } else if (kind == "quote") {
    if (!take_front(prefix, "> ") || !take_front(prefix, indent)) return false;
  } else {
    return false;
  }
  return prefix.empty();
}

}  // namespace

bool md_plain_text_line_is(std::string_view kind, bool checked, std::string_view text,
                           std::string_view indent, int64_t number, std::string_view line) {
  return text_line_prefix_is(kind, checked, text, indent, number, line) &&
         plain_run_writes_as_itself(text);
}

bool md_marked_text_line_is(std::string_view kind, bool checked, std::string_view text,
                            std::string_view indent, int64_t number, std::string_view line) {
  return text_line_prefix_is(kind, checked, text, indent, number, line) &&
         marked_run_writes_as_itself(text);
}

bool md_plain_table_is(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows, std::string_view source) {
  const size_t n = header.size();
  if (n == 0) return false;
  // Each row as "| a | b |", a missing or empty cell written as one space.
  auto row_is = [&](const std::vector<std::string>& cells) {
    if (!take_front(source, "| ")) return false;
    for (size_t c = 0; c < n; ++c) {
      if (c > 0 && !take_front(source, " | ")) return false;
      const std::string_view cell = c < cells.size() ? std::string_view(cells[c]) : "";
      if (cell.empty()) {
        if (!take_front(source, " ")) return false;
        continue;
      }
      // A cell the writer gives as it stands, read back as that one run: nothing escaped, no
      // line break.
      if (cell.find('|') != std::string_view::npos || cell.find("<br>") != std::string_view::npos ||
          !inline_markdown_reads_as_itself(cell) || !plain_run_writes_as_itself(cell) ||
          !take_front(source, cell))
        return false;
    }
    return take_front(source, " |");
  };
  if (!row_is(header) || !take_front(source, "\n|")) return false;
  for (size_t c = 0; c < n; ++c)
    if (!take_front(source, " --- |")) return false;
  for (const std::vector<std::string>& row : rows)
    if (row.size() > n || !take_front(source, "\n") || !row_is(row)) return false;
  return source.empty();
}

std::optional<std::string> md_plain_text_line(std::string_view kind, bool checked,
                                              std::string_view text, std::string_view indent,
                                              int64_t number) {
  if (!plain_run_writes_as_itself(text)) return std::nullopt;
  MdLine l;
  if (kind == "p") {
    l.prefix = indent;
  } else if (kind.size() == 2 && kind[0] == 'h' && kind[1] >= '1' && kind[1] <= '3') {
    l.kind = MdLineKind::Heading;
    l.prefix = indent;
    l.prefix.append(static_cast<size_t>(kind[1] - '0'), '#');
    l.prefix += ' ';
  } else if (kind == "ul") {
    l.kind = MdLineKind::Bullet;
    l.prefix = indent;
    l.prefix += "- ";
  } else if (kind == "ol") {
    l.kind = MdLineKind::Ordered;
    l.prefix = indent;
    l.prefix += std::to_string(number);
    l.prefix += ". ";
  } else if (kind == "todo") {
    l.kind = MdLineKind::Task;
    l.prefix = indent;
    l.prefix += checked ? "- [x] " : "- [ ] ";
  } else if (kind == "quote") {
    l.prefix = "> ";
    l.prefix += indent;
  } else {
    return std::nullopt;
  }
  return md_render_line(l, text);
}

std::vector<BlockSpec> markdown_to_blocks(std::string_view bytes,
                                          const MarkdownImportOptions& options,
                                          MarkdownReadWork* work) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Well-formed text is read where it stands; only other bytes are decoded into a copy.
  std::string decoded;
  std::string_view text = bytes;
  if (!is_ascii(bytes) && !is_well_formed_utf8(bytes)) {
    decoded = utf8_lossy_bytewise(bytes);
    text = decoded;
  }
  // Lines end at LF, CR LF or a lone CR; each is a view into the text.
  std::vector<LineRef> lines;
  // No more top-level blocks than lines that are not blank, and one empty paragraph for each
  // blank line after the first of a run between two of them.
  size_t most_roots = 0;
  {
    lines.reserve(md_line_count_bound(text));
    size_t blank_run = 0;
    bool seen = false;
    md_for_each_line(text, [&](std::string_view v) {
      lines.push_back(LineRef{v});
      if (blank_line(v)) {
        ++blank_run;
        return;
      }
      if (seen && blank_run > 1) most_roots += blank_run - 1;
      ++most_roots;
      seen = true;
      blank_run = 0;
    });
  }
  // The blocks go straight into their list, reserved for the most there can be: no second list
  // they are moved into at the end (fresh memory, the page faults of a second copy of the top
  // level). Room that stays untouched costs no memory; where most of it stays unused (code,
  // tables and containers of many lines), the blocks move into a list of their number. The
  // room is also held to a block for every 16 bytes of text (about 14 bytes of room a byte),
  // so a text of many lines and few blocks reserves little; one of more, shorter blocks grows
  // its list.
  std::vector<BlockSpec> blocks;
  blocks.reserve(std::min(most_roots, text.size() / 16 + 16));
  {
    // The lines and nodes are freed before the blocks are given back.
    Builder builder(options, std::move(lines), &blocks, most_roots);
    builder.build(0, builder.line_count(), 0);
    if (work) *work = builder.work;
  }
  if (blocks.size() < blocks.capacity() / 4) {
    std::vector<BlockSpec> exact;
    exact.reserve(blocks.size());
    std::move(blocks.begin(), blocks.end(), std::back_inserter(exact));
    return exact;
  }
  return blocks;
}

void markdown_readers_streaming_for_tests(bool on) { streaming_on = on; }

void verified_reader_shortcuts_for_tests(bool on) { verified_shortcuts_on = on; }
void verified_reader_plain_ways_for_tests(bool on) { verified_plain_ways_on = on; }
void verified_reader_whole_batches_for_tests(bool on) { retry_whole_batches_on = on; }

void markdown_reader_hand_down_for_tests(bool on) { hand_down_on = on; }

void markdown_reader_simple_lines_for_tests(bool on) { simple_lines_on = on; }
void md_address_blocks_for_tests(bool on) { address_blocks_on = on; }
bool md_holds_address_start_for_tests(std::string_view s, size_t http_allowed) {
  return holds_address_start(s, http_allowed);
}
void markdown_reader_direct_blocks_for_tests(bool on) { direct_blocks_on = on; }
void markdown_reader_repeated_attrs_for_tests(bool on) { repeated_attrs_on = on; }
void markdown_reader_marked_lines_for_tests(bool on) { marked_lines_on = on; }

std::vector<BlockSpec> markdown_to_blocks(std::string_view bytes,
                                          const MarkdownImportOptions& options) {
  return markdown_to_blocks(bytes, options, nullptr);
}

RichText markdown_inline_to_rich_text(std::string_view line, const ImportLinkResolver& resolver,
                                      bool inline_math) {
  std::optional<RichText> read = inline_markdown_segments(line, resolver, inline_math, true, false);
  if (read && !read->empty()) return std::move(*read);
  return rich_text_from_str(line);
}

std::optional<RichText> markdown_inline_exact(std::string_view line) {
  bool lossy = false;
  std::optional<RichText> read =
      inline_markdown_segments(line, no_link_resolver(), false, false, false, &lossy);
  if (lossy || !read || read->empty()) return std::nullopt;
  return read;
}

namespace {

// The strict reading's top level in order, from the trees it took from the normal reading and
// those it read (`fresh`): in the normal reading's list itself when no tree moves to a later
// place (the retry reads most texts into as many trees as before, or fewer), so the top level
// is not written into a second list.
std::vector<BlockSpec> gather_top_level(NormalReading& prior, std::vector<BlockSpec>& fresh) {
  const std::vector<uint64_t>& order = prior.order;
  std::vector<BlockSpec>& taken = prior.blocks;
  bool in_place = true;
  for (size_t o = 0; in_place && o < order.size(); ++o)
    in_place = (order[o] & NormalReading::kFresh) != 0 || order[o] >= o;
  if (in_place) {
    // A place is written only once its own tree, if taken, has moved (to it or before it).
    for (size_t o = 0; o < order.size(); ++o) {
      if (order[o] & NormalReading::kFresh) {
        BlockSpec& b = fresh[order[o] & ~NormalReading::kFresh];
        if (o < taken.size())
          taken[o] = std::move(b);
        else
          taken.push_back(std::move(b));
      } else if (order[o] != o) {
        taken[o] = std::move(taken[order[o]]);
      }
    }
    if (taken.size() > order.size())
      taken.erase(taken.begin() + static_cast<long>(order.size()), taken.end());
    return std::move(taken);
  }
  std::vector<BlockSpec> out;
  out.reserve(order.size());
  for (uint64_t o : order)
    out.push_back(
        std::move(o & NormalReading::kFresh ? fresh[o & ~NormalReading::kFresh] : taken[o]));
  return out;
}

ConvertedBlocks read_verified(std::string_view text, bool strict, NormalReading* record,
                              NormalReading* prior) {
  ConvertedBlocks out;
  out.strict = strict;
  // Each finished tree's nodes are done with: their texts and attributes move into the
  // blocks (each placed node sits in one place of the tree).
  // The top-level blocks go straight into their list, reserved for the most there can be:
  // every top-level tree holds a line at least. No second list they are moved into at the end
  // (the top level held twice, and a second copy's fresh pages); room never written costs no
  // memory, and a list mostly unused (long code, tables, containers) is moved into one of its
  // number below. After a normal reading it holds only the trees the strict one reads itself.
  std::vector<BlockSpec> sink;
  {
    VerifiedReader reader(text, strict, prior);
    if (!text.empty() && !prior) sink.reserve(reader.line_count());
    reader.record_units(record);
    reader.reuse_units(prior);
    Rendering rendering(text);
    if (!text.empty()) reader.read_all(rendering, sink);
    out.exact = rendering.exact();
    if (!out.exact && reader.verdicts()) reader.verdicts()->replay();
    // The rendering's lines, when they are the text's own (a CR LF text written with LFs),
    // read as the text's do: equivalent, no record read or compared.
    std::vector<std::string_view> rendering_lines;
    if (!out.exact && verified_shortcuts_on) {
      bool crlf = false;
      rendering_lines = md_split_line_views(rendering.view(), &crlf);
    }
    const auto same_lines = [&] {
      const std::span<const std::string_view> tl = reader.lines();
      return verified_plain_ways_on && std::equal(tl.begin(), tl.end(), rendering_lines.begin(),
                                         rendering_lines.end());
    };
    if (out.exact)
      out.equivalent = true;
    else if (verified_shortcuts_on && same_lines())
      out.equivalent = true;
    else if (const MdParse* whole = reader.whole_parse())
      out.equivalent = verified_shortcuts_on
                           ? equivalent_to_line_views(reader.lines(), whole, rendering_lines,
                                                      reader.verdicts())
                           : parses_equivalent(md_parse_lines(rendering.view()), *whole);
    else
      out.equivalent =
          verified_shortcuts_on
              ? equivalent_to_line_views(reader.lines(), nullptr, rendering_lines,
                                         reader.verdicts())
              : parses_equivalent(md_parse_lines(rendering.view()), md_parse_lines(text));
    // Without a retry the record is done with, before the blocks are gathered (the peak).
    if (record && out.equivalent) *record = NormalReading();
    if (record && !out.equivalent) {
      const size_t size = rendering.size();
      record->owned = rendering.release();
      record->rendering = record->owned.empty() ? text.substr(0, size)
                                                : std::string_view(record->owned);
      reader.hand_lines_to(*record);
    }
  }
  // The reader and its rendering are freed before the blocks are gathered, or read again.
  if (record && !out.equivalent) {
    record->blocks = std::move(sink);
    return out;
  }
  if (prior) {
    sink = gather_top_level(*prior, sink);
    // What the strict reading did not take is done with.
    *prior = NormalReading();
  }
  if (sink.size() < sink.capacity() / 4) {
    out.blocks.reserve(sink.size());
    std::move(sink.begin(), sink.end(), std::back_inserter(out.blocks));
    return out;
  }
  out.blocks = std::move(sink);
  return out;
}

}  // namespace

namespace {

// In a text whose every LF ends a CR LF, the CR LFs are its line ends, so a line may end in a
// lone CR ("a\r\r\n"). Blocks are rendered with LFs between them, and where every line but
// the last ends in that CR the rendering is again all CR LFs, read back without those CRs.
// No blocks but the text itself, kept whole as raw text, render back to it then.
ConvertedBlocks whole_text_raw(std::string_view text, ConvertedBlocks out) {
  if (out.equivalent) return out;
  out.blocks.clear();
  out.blocks.push_back(block_spec_with_text("raw", plain_run(text)));
  out.exact = true;
  out.equivalent = true;
  out.strict = true;
  return out;
}

}  // namespace

ConvertedBlocks markdown_blocks_from_text(std::string_view text, bool strict) {
  if (strict) return whole_text_raw(text, read_verified(text, true, nullptr, nullptr));
  // The strict reading takes over the units the normal one read alike (a test switch reads
  // every one again).
  NormalReading normal;
  ConvertedBlocks out = read_verified(text, false, &normal, nullptr);
  if (out.equivalent) return out;
  if (!verified_shortcuts_on) normal = NormalReading();
  return whole_text_raw(
      text, read_verified(text, true, nullptr, verified_shortcuts_on ? &normal : nullptr));
}

bool markdown_equivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  bool crlf = false;
  const std::vector<std::string_view> al = md_split_line_views(a, &crlf);
  const std::vector<std::string_view> bl = md_split_line_views(b, &crlf);
  return records_equivalent(bl, nullptr, al, any_defines_link(bl, al));
}

bool md_blocks_equivalent(const MdSourceBlock& a, const MdSourceBlock& b, bool bracket_text_lossy) {
  if (a.data.index() != b.data.index()) return false;
  if (const MdLine* x = std::get_if<MdLine>(&a.data))
    return line_equivalent(*x, std::get<MdLine>(b.data), bracket_text_lossy);
  if (const MdFence* x = std::get_if<MdFence>(&a.data))
    return fence_equivalent(*x, std::get<MdFence>(b.data));
  if (const MdTable* x = std::get_if<MdTable>(&a.data))
    return table_equivalent(*x, std::get<MdTable>(b.data), bracket_text_lossy);
  if (const MdImage* x = std::get_if<MdImage>(&a.data)) {
    const MdImage& y = std::get<MdImage>(b.data);
    return x->alt == y.alt && x->dest == y.dest;
  }
  if (const MdFile* x = std::get_if<MdFile>(&a.data)) {
    const MdFile& y = std::get<MdFile>(b.data);
    return x->label == y.label && x->attachment == y.attachment;
  }
  if (std::holds_alternative<MdRule>(a.data)) return true;
  return a.source == b.source;
}

std::vector<std::string> md_pad_cells(const std::vector<std::string>& cells, size_t count) {
  std::vector<std::string> out = cells;
  if (out.size() < count) out.resize(count);
  return out;
}

bool md_view_heads_match_for_tests(std::string_view line, const MdLineView& v, const MdLine& b) {
  return view_heads_match(line, v, b.kind, md_line_quote_depth(b), md_line_indent_level(b),
                          b.checked, b.number, b.level);
}

size_t md_line_quote_depth(const MdLine& line) { return md_line_quote_depth(line.quote); }

size_t md_line_indent_level(const MdLine& line) { return md_line_indent_level(line.indent); }

}  // namespace vell
