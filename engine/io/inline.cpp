#include "engine/io/inline.hpp"

#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define VELL_INLINE_SHUFFLE 1
#endif
#endif
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <cwchar>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"
#include "engine/base/heap.hpp"
#include "engine/db/order.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

constexpr char32_t kObject = 0xFFFC;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The first `c` in s[from, n), else n: the C library's wide search, which reads many
// characters a step (a wide character is a char32_t here).
static_assert(sizeof(wchar_t) == sizeof(char32_t));
inline size_t find_char(const char32_t* s, size_t from, size_t n, char32_t c) {
  if (from >= n) return n;
  const wchar_t* p = std::wmemchr(reinterpret_cast<const wchar_t*>(s + from),
                                  static_cast<wchar_t>(c), n - from);
  return p == nullptr ? n : static_cast<size_t>(reinterpret_cast<const char32_t*>(p) - s);
}

// White space as `is_md_white_space` reads it, ASCII answered without the call: the delimiter,
// trimming and writing loops ask once per character.
inline bool md_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  // U+FFFD, every ill-formed byte's character, without the call.
  return c != 0xFFFD && is_md_white_space(c);
}

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// `is_md_punctuation`, ASCII answered without the call.
inline bool md_punct(char32_t c) {
  return c < 0x80 ? is_ascii_punct(c) : c == 0xFFFD || is_md_punctuation(c);
}

// White space (1) and punctuation (2), as the flanking rules ask, ASCII from a table.
constexpr uint8_t kFlankWhite = 1;
constexpr uint8_t kFlankPunct = 2;
constexpr std::array<uint8_t, 128> kAsciiFlankClass = [] {
  std::array<uint8_t, 128> t{};
  for (char32_t c = 0; c < 128; ++c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) t[c] |= kFlankWhite;
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
        (c >= 0x7B && c <= 0x7E))
      t[c] |= kFlankPunct;
  }
  return t;
}();
inline uint8_t flank_class(char32_t c) {
  if (c < 0x80) [[likely]] return kAsciiFlankClass[c];
  // U+FFFD, which every ill-formed byte reads as, is a symbol (So) and not white space: a line
  // of ill-formed bytes and delimiters asks at every delimiter.
  if (c == 0xFFFD) return kFlankPunct;
  return static_cast<uint8_t>((is_md_white_space(c) ? kFlankWhite : 0) |
                              (is_md_punctuation(c) ? kFlankPunct : 0));
}

// ---- Patterns ----------------------------------------------------------------------------------

struct InlinePatterns {
  RE2 uri{R"(^<([a-zA-Z][a-zA-Z0-9+.-]{1,31}:[^<>\t\n\x0B\x0C\r ]*)>)"};
  RE2 email{
      R"(^<([a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*)>)"};
  RE2 char_ref{char_reference_pattern()};

  InlinePatterns() {
    for (const RE2* re : {&uri, &email, &char_ref}) {
      if (!re->ok()) VELL_PANIC("patrón en línea inválido");
    }
  }
};

const InlinePatterns& patterns() {
  static const InlinePatterns instance;
  return instance;
}

std::string encode(const char32_t* chars, size_t n) { return encode_chars(chars, n); }

std::string encode(const std::vector<char32_t>& chars, size_t a, size_t b) {
  return encode(chars.data() + a, b - a);
}

// The first group of an anchored match of `re` on `subject`, and the match's length in bytes.
bool match_prefix(const RE2& re, std::string_view subject, std::string_view* group,
                  size_t* length) {
  re2::StringPiece pieces[2];
  if (!re.Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(),
                RE2::ANCHOR_START, pieces, group ? 2 : 1)) {
    return false;
  }
  if (group) *group = std::string_view(pieces[1].data(), pieces[1].size());
  if (length) *length = pieces[0].size();
  return true;
}

// The character-reference pattern `char_ref` matched by hand on `s[0, n)`: "&", then a letter
// and 1 to 31 letters or digits, or "#" and 1 to 7 digits, or "#x" and 1 to 6 hex digits, then
// ";". Each run stops at the first character outside its class, which is where ";" must stand.
// On characters or on bytes: a byte past ASCII is in no class, as its character would be.
template <typename Char>
bool char_ref_prefix(const Char* s, size_t n) {
  auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  auto alpha = [](char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' && c < 0x80; };
  auto hex = [&](char32_t c) { return digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f' && c < 0x80); };
  auto run_then_semicolon = [&](size_t from, size_t min, size_t max, auto in_class) {
    size_t k = from;
    while (k < n && k - from <= max && in_class(s[k])) ++k;
    const size_t len = k - from;
    return len >= min && len <= max && k < n && s[k] == ';';
  };
  if (n < 3 || s[0] != '&') return false;
  if (alpha(s[1])) return run_then_semicolon(2, 1, 31, [&](char32_t c) { return alpha(c) || digit(c); });
  if (s[1] != '#') return false;
  if (run_then_semicolon(2, 1, 7, digit)) return true;
  return n > 2 && (s[2] == 'x' || s[2] == 'X') && run_then_semicolon(3, 1, 6, hex);
}

bool char_ref_at(const std::vector<char32_t>& chars, size_t pos, size_t limit, size_t end) {
  size_t stop = std::min(end, pos + limit);
  return char_ref_prefix(chars.data() + pos, stop - pos);
}

// The HTML tags read as marks. Underline has no other form; the others stand in where their
// delimiters cannot be read back, such as "~~" closing after "**" right before a letter.
struct MarkTag {
  std::u32string_view tag;
  uint8_t mark;
  bool open;
};

constexpr MarkTag kMarkTags[] = {
    {U"<u>", kInlineUnderline, true}, {U"</u>", kInlineUnderline, false},
    {U"<s>", kInlineStrike, true},    {U"</s>", kInlineStrike, false},
    {U"<strong>", kInlineBold, true}, {U"</strong>", kInlineBold, false},
    {U"<em>", kInlineItalic, true},   {U"</em>", kInlineItalic, false},
};

// Only these exact lower-case forms count.
const MarkTag* mark_tag_at(const std::vector<char32_t>& s, size_t i, size_t end) {
  if (end - i < 3 || s[i] != '<') return nullptr;
  // Every tag's second character: most "<" begin none.
  const char32_t second = s[i + 1];
  if (second != 'u' && second != 's' && second != 'e' && second != '/') return nullptr;
  for (const MarkTag& t : kMarkTags) {
    if (end - i >= t.tag.size() &&
        std::equal(t.tag.begin(), t.tag.end(), s.begin() + static_cast<ptrdiff_t>(i))) {
      return &t;
    }
  }
  return nullptr;
}

size_t bit(uint8_t mark) { return static_cast<size_t>(std::countr_zero(mark)); }

// Off only in tests, to hold the texts-only path (and its taking of the source) to the general
// one.
bool texts_shortcut_on = true;
// Off in tests only: the writer proves every rendering by reading it back.
bool writer_shortcuts_on = true;
int bracket_memo_mode = 0;
// Off in tests only: every link destination is found through the tables.
bool destination_shortcut_on = true;
// Off in tests only: every ">" is found through the table.
bool angle_search_on = true;
// Off in tests only: runs of one delimiter are paired by `resolve_run` after their item is
// added, and each "[" after an unclosed one is searched for on its own.
bool single_runs_shortcut_on = true;
// Off in tests only: every "]" is found by the bracket search and every "[" with no "]" after
// it is searched for one.
bool label_bracket_shortcut_on = true;
// Off in tests only: every character is looked at alone for a mark on white space.
bool marks_white_space_blocks_on = true;
// Off in tests only: every link label is scanned and flattened as a text of its own.
bool plain_labels_on = true;
// Off in tests only: every written link's record is allocated on its own.
bool link_record_chunks_on = true;

// The set bits of a word, in a few instructions: the build targets processors without a
// population count instruction, where std::popcount is a library call, and the bracket memo
// counts at every lookup.
constexpr unsigned bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}
static_assert(bit_count(0) == 0 && bit_count(~uint64_t{0}) == 64 && bit_count(0x8001) == 2);

// ---- Tables built once per parse --------------------------------------------------------------


// What the link, code-span and bracket rules look up instead of rescanning: backtick runs by
// length, the next ">", the next blank or control character, parenthesis depths and the
// closing bracket of every "[" once found.
class ScanTables {
 public:
  explicit ScanTables(const std::vector<char32_t>& chars) : s_(chars), n_(chars.size()) {}

  const BacktickRuns& runs() {
    if (!runs_) runs_.emplace(s_);
    return *runs_;
  }

  // Searched until the searches have read twice the text, then from a table: a pasted line of
  // unclosed tags asks at every "<" and is answered by one search (no ">" from there on), where
  // the table was two lists of the text's length.
  size_t next_gt(size_t from) {
    if (from >= n_) return n_;
    if (from >= gt_from_ && from <= gt_at_) return gt_at_;  // no ">" in [gt_from_, gt_at_)
    if (!angles_built_ && angle_search_on && gt_read_ <= 2 * n_) {
      const size_t at = find_char(s_.data(), from, n_, U'>');
      gt_read_ += at - from + 1;
      gt_from_ = from;
      gt_at_ = at;
      return at;
    }
    build_angles();
    return next_gt_[from];
  }
  // The first ")" at or after `from`, or `from` itself once the searches have read twice the
  // text (then it only says one may follow). A destination with no ")" after it ends no link:
  // a pasted line of open destinations or unclosed titles asks after every "](" and is
  // answered by one search, without the link tables.
  size_t next_close_paren_bound(size_t from) {
    if (from >= n_) return n_;
    if (from >= rp_from_ && from <= rp_at_) return rp_at_;  // no ")" in [rp_from_, rp_at_)
    if (rp_read_ > 2 * n_) return from;
    const size_t at = find_char(s_.data(), from, n_, U')');
    rp_read_ += at - from + 1;
    rp_from_ = from;
    rp_at_ = at;
    return at;
  }
  // The same for "]": a "[" with none after it within its range has no closing bracket, and
  // a pasted line of unclosed brackets is answered by one search, without the bracket memo.
  size_t next_close_bracket_bound(size_t from) {
    if (from >= n_) return n_;
    if (from >= rb_from_ && from <= rb_at_) return rb_at_;  // no "]" in [rb_from_, rb_at_)
    if (rb_read_ > 2 * n_) return from;
    const size_t at = find_char(s_.data(), from, n_, U']');
    rb_read_ += at - from + 1;
    rb_from_ = from;
    rb_at_ = at;
    return at;
  }
  // Where the brackets that the last search for "]" knows to have none after them within
  // `end` begin (kNone when it knows of none).
  size_t unclosed_from(size_t end) const {
    return rb_at_ >= end && rb_from_ <= rb_at_ && label_bracket_shortcut_on ? rb_from_ - 1 : kNone;
  }
  size_t next_lt_or_lf(size_t from) {
    build_angles();
    return from >= n_ ? n_ : next_lt_lf_[from];
  }
  // The link tables below start at the first "[" (`base_`): a link destination or title is
  // only ever looked for after one. They are sorted lists of the positions they name, searched,
  // rather than an entry a character: a pasted line of unclosed links made them most of the
  // memory a reading touched.
  size_t next_terminator(size_t from) {
    build_links();
    return from >= n_ ? n_ : terms_.first_at_or_after(from, n_);
  }
  // First unescaped ")" at or after `from` with the parenthesis depth of `from`.
  size_t close_paren_at_depth(size_t from) {
    build_links();
    std::pair<int64_t, size_t> key{depth_at(from), from};
    auto it = std::lower_bound(close_parens_.begin(), close_parens_.end(), key);
    if (it == close_parens_.end() || it->first != key.first) return kNone;
    return it->second;
  }
  int64_t paren_depth(size_t pos) {
    build_links();
    return depth_at(pos);
  }
  // First `quote` at or after `from` that no backslash run before it escapes.
  size_t next_unescaped(char32_t quote, size_t from) {
    build_links();
    // The third kind, ")" closing a "(" title, is any unescaped ")".
    const PositionList& at = quote == '"' ? quotes_[0] : quote == '\'' ? quotes_[1] : closes_;
    return from >= n_ ? n_ : at.first_at_or_after(from, n_);
  }

  // Memo of `find_closing_bracket`: one entry per "[" (numbered in text order, so a text of few
  // brackets keeps few entries) and range end, 32 bits each (a text of 2^32 - 1 characters or
  // more is not remembered, only searched again). For a bracket search: the memo made ready, so
  // that the search's open brackets can stand in a stack threaded through their entries; false
  // when the memo is off.
  bool memo_ready() {
    if (n_ >= kNoEntry) return false;
    if (!memo_built_) build_memo();
    return true;
  }
  // REQUIRES memo_ready() to have answered true and `open` to be a "[".
  bool memo(size_t open, size_t end, size_t* result) const {
    const size_t k = slot(open);
    if (memo_end_[k] != end) return false;
    const uint32_t r = memo_result_[k];
    *result = r == kNoEntry ? kNone : r;
    return true;
  }
  // Whether the "[" at `open` is remembered to have no "]" before `end`; false when the memo
  // is off or knows nothing of it. Needs no memo_ready() first.
  bool known_unclosed(size_t open, size_t end) const {
    // No "]" after it, by the last search for one.
    if (open + 1 >= rb_from_ && open + 1 <= rb_at_ && rb_at_ >= end && label_bracket_shortcut_on)
      return true;
    if (!any_unclosed_) return false;
    const size_t k = slot(open);
    return memo_end_[k] == end && memo_result_[k] == kNoEntry;
  }
  // The memo's entries by pointer, for the bracket search's loop (which makes calls, after
  // which the compiler would load every member again). Valid while the memo is not rebuilt.
  // REQUIRES: memo_ready() answered true.
  struct MemoView {
    uint32_t* ends;
    uint32_t* results;
    const uint64_t* bits;  // null when every character has an entry
    const uint32_t* rank;
    size_t slot(size_t pos) const {
      if (bits == nullptr) return pos;
      const size_t w = pos >> 6;
      const uint64_t before = bits[w] & ((uint64_t{1} << (pos & 63)) - 1);
      return rank[w] + static_cast<size_t>(bit_count(before));
    }
  };
  MemoView memo_view() {
    return {memo_end_.data(), memo_result_.data(),
            dense_memo_ ? nullptr : bracket_bits_.data(), bracket_rank_.data()};
  }
  // For a search that remembered a "[" to have no "]" through the view.
  void note_unclosed() { any_unclosed_ = true; }

 private:
  void build_angles() {
    if (angles_built_) return;
    angles_built_ = true;
    next_gt_.assign(n_ + 1, static_cast<uint32_t>(n_));
    next_lt_lf_.assign(n_ + 1, static_cast<uint32_t>(n_));
    for (size_t i = n_; i-- > 0;) {
      char32_t c = s_[i];
      next_gt_[i] = c == '>' ? static_cast<uint32_t>(i) : next_gt_[i + 1];
      next_lt_lf_[i] = (c == '<' || c == '\n') ? static_cast<uint32_t>(i) : next_lt_lf_[i + 1];
    }
  }

  // Indices are relative to `base_`. What a table holds for a position after the first "["
  // does not depend on the characters before it: "[" is no backslash, so neither a backslash
  // run nor an escape pair reaches across it, and depths are only compared with each other.
  void build_links() {
    if (links_built_) return;
    links_built_ = true;
    base_ = find_char(s_.data(), 0, n_, U'[');
    int64_t d = 0;
    bool escaped = false;  // an odd backslash run stands before the character
    for (size_t p = base_; p < n_; ++p) {
      const char32_t c = s_[p];
      const auto at = static_cast<uint32_t>(p);
      if (c == ' ' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) terms_.push_back(at);
      // Parentheses and quotes are ASCII punctuation: a backslash before one escapes it.
      if (!escaped) {
        switch (c) {
          case '(':
            opens_.push_back(at);
            ++d;
            break;
          case ')':
            closes_.push_back(at);
            close_parens_.emplace_back(d, p);
            --d;
            break;
          case '"':
            quotes_[0].push_back(at);
            break;
          case '\'':
            quotes_[1].push_back(at);
            break;
          default:
            break;
        }
      }
      escaped = c == '\\' && !escaped;
    }
    if (close_parens_.size() > 1) std::sort(close_parens_.begin(), close_parens_.end());
  }

  // The parenthesis depth before `pos`: unescaped "(" less unescaped ")" from `base_` on.
  int64_t depth_at(size_t pos) const {
    return static_cast<int64_t>(opens_.rank(pos)) - static_cast<int64_t>(closes_.rank(pos));
  }

  const std::vector<char32_t>& s_;
  size_t n_;

  std::optional<BacktickRuns> runs_;

  bool angles_built_ = false;
  InlineBuffer<uint32_t, 128> next_gt_, next_lt_lf_;
  // The last search for ">" (from `gt_from_`, found at `gt_at_`, n_ for none) and the characters
  // the searches have read.
  size_t gt_from_ = 1, gt_at_ = 0, gt_read_ = 0;
  // The same for ")".
  size_t rp_from_ = 1, rp_at_ = 0, rp_read_ = 0;
  // The same for "]".
  size_t rb_from_ = 1, rb_at_ = 0, rb_read_ = 0;
  bool links_built_ = false;
  size_t base_ = 0;
  // Positions from `base_` on, in order: blanks and controls that end a destination, the
  // unescaped parentheses, and the unescaped quotes '"' and "'".
  PositionList terms_;
  PositionList opens_;
  PositionList closes_;
  std::array<PositionList, 2> quotes_;
  InlineBuffer<std::pair<int64_t, size_t>, 4> close_parens_;

  // The memo entry of the "[" at `pos`. In a short text, or where brackets are many (a quarter of
  // the characters or more), every character has one, so the search pays no numbering; otherwise
  // the brackets are numbered in text order: a bit per character marks them, and a count per 64
  // characters says how many come before.
  size_t slot(size_t pos) const {
    if (dense_memo_) return pos;
    const size_t w = pos >> 6;
    const uint64_t before = bracket_bits_[w] & ((uint64_t{1} << (pos & 63)) - 1);
    return bracket_rank_[w] + static_cast<size_t>(bit_count(before));
  }
  void build_memo() {
    memo_built_ = true;
    // A text under 64 Ki characters keeps at most half a MiB of entries: not worth a count.
    constexpr size_t kCountedFrom = size_t{1} << 16;
    size_t count = 0;
    const bool counted = bracket_memo_mode == 0 ? n_ >= kCountedFrom : bracket_memo_mode == 2;
    if (counted) {
      // The bits and counts built at once, and the count of all brackets from them: a text
      // that turns out dense enough for an entry a character drops them.
      const size_t words = (n_ + 63) / 64;
      bracket_bits_.resize(words);
      bracket_rank_.resize(words);
      const char32_t* const s = s_.data();
      const __m128i open = _mm_set1_epi32(static_cast<int>(U'['));
      uint32_t before = 0;
      for (size_t w = 0; w < words; ++w) {
        const size_t lo = w * 64, hi = std::min(n_, lo + 64);
        uint64_t bits = 0;
        size_t p = lo;
        if (hi - lo == 64) {
          // Four characters a step, their bits from the comparison's signs.
          for (unsigned q = 0; q < 64; q += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + lo + q));
            const auto four = static_cast<unsigned>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, open))));
            bits |= uint64_t{four} << q;
          }
          p = hi;
        }
        for (; p < hi; ++p) bits |= uint64_t{s[p] == U'['} << (p - lo);
        bracket_bits_[w] = bits;
        bracket_rank_[w] = before;
        before += static_cast<uint32_t>(bit_count(bits));
      }
      count = before;
    }
    dense_memo_ = bracket_memo_mode == 0 ? !counted || count * 4 >= n_ : bracket_memo_mode == 1;
    if (dense_memo_) {
      bracket_bits_ = {};
      bracket_rank_ = {};
    }
    memo_end_.assign(dense_memo_ ? n_ : count, kNoEntry);
    // A result is read only where its range end is remembered, and written with it (or, on the
    // search's stack, before it is read): not filled.
    memo_result_.resize_for_overwrite(dense_memo_ ? n_ : count);
  }

  // Per "[": the range end of the remembered search and its answer (kNoEntry for none).
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  bool memo_built_ = false;
  bool dense_memo_ = false;
  // Whether any "[" is remembered to have no "]": until one is, no lookup can say so (a line of
  // links that all close asks at every "[").
  bool any_unclosed_ = false;
  std::vector<uint64_t> bracket_bits_;
  std::vector<uint32_t> bracket_rank_;
  InlineBuffer<uint32_t, 128> memo_end_;
  InlineBuffer<uint32_t, 128> memo_result_;
};

// ---- Scanner -----------------------------------------------------------------------------------

// 8 bytes, held in its item: a pasted line of "*a" holds a run for every two characters. Only
// the length's residue mod 3 is ever asked for. A run of 255 delimiters or more (whose counts
// could pass a byte) keeps its counts in its scan's `wide_runs` instead.
struct DelimiterRun {
  // How often the run opens and closes each of Bold, Italic and Strike (indexed by bit): only
  // the counts matter when flattening, so a run holds no list of its own.
  std::array<uint8_t, 3> opens;
  std::array<uint8_t, 3> closes;
  uint8_t remaining;  // not wide
  // The character (an index into kDelimiterChars, 2 bits), the length mod 3 (2 bits), then
  // one bit each: can open, can close, wide. A byte of flags rather than bit-fields, so that a
  // run is built and copied as one word.
  uint8_t flags;

  static constexpr uint8_t kCanOpen = 1 << 4;
  static constexpr uint8_t kCanClose = 1 << 5;
  static constexpr uint8_t kWide = 1 << 6;
  unsigned ch_code() const { return flags & 3u; }
  unsigned length_mod3() const { return (flags >> 2) & 3u; }
  bool can_open() const { return flags & kCanOpen; }
  bool can_close() const { return flags & kCanClose; }
  bool wide() const { return flags & kWide; }
  char32_t ch() const;
};
static_assert(sizeof(DelimiterRun) == 8);

constexpr char32_t kDelimiterChars[3] = {U'*', U'_', U'~'};

// The can-open and can-close bits of a run, by its character's index and the flank classes of
// the characters before and after it: [code * 16 + before * 4 + after].
constexpr std::array<uint8_t, 48> kRunOpenClose = [] {
  std::array<uint8_t, 48> t{};
  for (unsigned code = 0; code < 3; ++code) {
    for (uint8_t prev_class = 0; prev_class < 4; ++prev_class) {
      for (uint8_t next_class = 0; next_class < 4; ++next_class) {
        const bool next_white = next_class & kFlankWhite;
        const bool prev_white = prev_class & kFlankWhite;
        const bool next_punct = next_class & kFlankPunct;
        const bool prev_punct = prev_class & kFlankPunct;
        const bool left = !next_white && (!next_punct || prev_white || prev_punct);
        const bool right = !prev_white && (!prev_punct || next_white || next_punct);
        bool can_open = left;
        bool can_close = right;
        if (code == 1) {  // "_"
          can_open = left && (!right || prev_punct);
          can_close = right && (!left || next_punct);
        }
        t[code * 16 + prev_class * 4 + next_class] = static_cast<uint8_t>(
            (can_open ? DelimiterRun::kCanOpen : 0) | (can_close ? DelimiterRun::kCanClose : 0));
      }
    }
  }
  return t;
}();
char32_t DelimiterRun::ch() const { return kDelimiterChars[ch_code()]; }
constexpr size_t kWideRunLength = 255;

// A run of 255 delimiters or more: its remaining characters and counts.
struct WideRun {
  size_t remaining = 0;
  std::array<size_t, 3> opens{};
  std::array<size_t, 3> closes{};
};

enum class ItemKind : uint8_t { Text, Delimiter, Code, Embed, Link, MarkToggle };

// Small by design: a pasted line can hold a million items. Texts are ranges of the source,
// delimiter runs held in the item itself, links and embeds in side lists. The index is 48 bits
// in two pieces, so an item is 12 bytes.
struct InlineItem {
  InlineItem(size_t index, uint32_t length, ItemKind kind, bool open)
      : index_high(static_cast<uint16_t>(index >> 32)), kind(kind), open(open) {
    body.range = {static_cast<uint32_t>(index), length};
  }
  explicit InlineItem(const DelimiterRun& run)
      : body{.run = run}, index_high(0), kind(ItemKind::Delimiter), open(false) {}
  // A run given as the word of its bytes (see `push_single_run`): built in a register, a run
  // copied through a DelimiterRun went by the stack.
  static InlineItem delimiter_word(uint64_t word) {
    InlineItem item(0, 0, ItemKind::Delimiter, false);
    item.body.words[0] = static_cast<uint32_t>(word);
    item.body.words[1] = static_cast<uint32_t>(word >> 32);
    return item;
  }
  // Text/Code: source offset; Embed: embed; Link: link; MarkToggle: the mark bit
  size_t index() const { return body.range.low | static_cast<size_t>(index_high) << 32; }
  // Text/Code: characters (a longer text is split: see `push_pool_items`)
  uint32_t length() const { return body.range.length; }
  DelimiterRun& run() { return body.run; }
  const DelimiterRun& run() const { return body.run; }

  union Body {
    struct Range {
      uint32_t low;
      uint32_t length;
    } range;
    DelimiterRun run;  // Delimiter
    uint32_t words[2];  // the run's bytes in two words, to write it (a 64-bit member would
                        // align the item to 8 and make it 16 bytes)
  } body;
  uint16_t index_high;
  ItemKind kind;
  bool open;  // MarkToggle
};
static_assert(sizeof(InlineItem) == 12);

// A growing list of trivially copyable values whose append is inlined into the scan's loop (a
// standard vector's is not, in a function of the scan's size: a call per item of a pasted line
// of emphasis). Memory comes from `operator new`, like a vector's.
template <typename T>
class PodList {
 public:
  PodList() = default;
  PodList(PodList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodList& operator=(PodList&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PodList(const PodList&) = delete;
  PodList& operator=(const PodList&) = delete;
  ~PodList() { release(); }

  template <typename... Args>
  __attribute__((always_inline)) void emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] grow();
    new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
  }
  __attribute__((always_inline)) void push_back(const T& item) { emplace_back(item); }
  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  // Only to shrink.
  void resize(size_t n) { size_ = n; }
  // REQUIRES: n <= capacity(), and every entry below n written (through data()).
  void set_size(size_t n) { size_ = n; }

 private:
  __attribute__((noinline)) void grow() { reallocate(std::max<size_t>(16, 2 * capacity_)); }
  void reallocate(size_t n) {
    auto* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    release();
    data_ = fresh;
    capacity_ = n;
  }
  void release() {
    if (data_ != nullptr) ::operator delete(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
using ItemList = PodList<InlineItem>;
static_assert(std::is_trivially_copyable_v<InlineItem>);

// Text or Code items for `length` source characters from `from`, in pieces that fit an item's
// length: neighbouring items of one kind flatten as one.
inline __attribute__((always_inline)) void push_pool_items(ItemList& items,
                                                            ItemKind kind, size_t from,
                                                            size_t length) {
  constexpr size_t kMax = UINT32_MAX;
  while (length > kMax) [[unlikely]] {
    items.push_back(InlineItem{from, static_cast<uint32_t>(kMax), kind, false});
    from += kMax;
    length -= kMax;
  }
  items.emplace_back(from, static_cast<uint32_t>(length), kind, false);
}

struct LinkItem {
  // The label's styled text; null for a label of ordinary characters alone (most are), which
  // is not scanned: it is the source's characters [plain_from, plain_from + plain_length),
  // unmarked. Held apart, a line of links keeps a small list, cheap to grow and to drop.
  std::unique_ptr<StyledText> text;
  InlineLinkRef link;
  size_t plain_from = 0;
  size_t plain_length = 0;

  size_t size() const { return text ? text->size() : plain_length; }
  bool has_embeds() const { return text && text->embeds.any(); }
};

struct LinkSyntax {
  size_t label_start = 0;  // == text_start
  size_t label_end = 0;    // == text_end
  // The target, unless it is the source's characters [plain_from, plain_to) as they stand (no
  // escape in them): then it is encoded where it is kept, not built here and moved there.
  std::string target;
  size_t plain_from = 0;
  size_t plain_to = 0;
  bool plain_target = false;
  std::optional<std::string> title;
  size_t end = 0;
};

// The characters the bracket search stops at: the brackets, and the two it passes over whole.
inline bool is_bracket_stop(char32_t c) { return c == '[' || c == ']' || c == '\\' || c == '`'; }

class Scanner {
 public:
  Scanner(const std::vector<char32_t>& chars, bool bracket_text_lossy)
      : s_(chars), n_(chars.size()), bracket_text_lossy_(bracket_text_lossy), tables_(chars) {}

  struct ScanResult {
    ItemList items;
    std::vector<InlineEmbedRef> embeds;
    std::vector<LinkItem> links;
    // Item index -> the counts of a run of kWideRunLength delimiters or more.
    std::unordered_map<size_t, WideRun> wide_runs;
    // Kept as items are added, for flattening without a pass of its own: the characters of the
    // Text and Code items, whether those items name the source from its start in order, and
    // the delimiter characters not (yet) used by a match.
    size_t text_chars = 0;
    bool texts_in_order = true;
    size_t delimiters_left = 0;
    size_t mark_toggles = 0;

    __attribute__((always_inline)) void add_texts(ItemKind kind, size_t from, size_t length) {
      texts_in_order = texts_in_order && from == text_chars;
      text_chars += length;
      push_pool_items(items, kind, from, length);
    }

    __attribute__((always_inline)) size_t remaining(size_t item) const {
      const DelimiterRun& r = items[item].run();
      if (!r.wide()) [[likely]] return r.remaining;
      return wide_runs.at(item).remaining;
    }
    void use(size_t item, size_t count) {
      delimiters_left -= count;
      DelimiterRun& r = items[item].run();
      if (!r.wide()) [[likely]] {
        r.remaining = static_cast<uint8_t>(r.remaining - count);
      } else {
        wide_runs.at(item).remaining -= count;
      }
    }
    void count(size_t item, bool open, size_t b) {
      DelimiterRun& r = items[item].run();
      if (!r.wide()) [[likely]] {
        ++(open ? r.opens[b] : r.closes[b]);
      } else {
        WideRun& w = wide_runs.at(item);
        ++(open ? w.opens[b] : w.closes[b]);
      }
    }
    int opens(size_t item, size_t b) const { return counted(item, true, b); }
    int closes(size_t item, size_t b) const { return counted(item, false, b); }

   private:
    int counted(size_t item, bool open, size_t b) const {
      const DelimiterRun& r = items[item].run();
      if (!r.wide()) [[likely]] return open ? r.opens[b] : r.closes[b];
      const WideRun& w = wide_runs.at(item);
      return static_cast<int>(open ? w.opens[b] : w.closes[b]);
    }
  };

  // Room to take for the outermost scan's items.
  struct Room {
    size_t items = 0;
  };
  void take_room(Room room) { room_ = room; }
  // The target prefix of the bridge's equation placeholders (empty when it read none): a
  // placeholder inside link text is an equation, kept as an embed where other links are
  // flattened.
  void take_equation_prefix(std::string_view prefix) { equation_prefix_ = prefix; }

  ScanResult scan(size_t start, size_t end, size_t depth, bool& lossy);
  // With `source` (the characters scanned, owned by the caller), may take them as its own
  // when the scan's texts are all of them, leaving `source` and the scanner's view empty.
  StyledText flatten(ScanResult& scan, std::vector<char32_t>* source);
  static void lay_out_texts(const ScanResult& scan, const char32_t* src, bool take_source,
                            char32_t* chars, uint8_t* marks, std::array<int, 5>& counters,
                            StyledRefs<InlineLink>& links, size_t& at, size_t& linked_to);

 private:
  size_t skip_token(size_t y, size_t end);
  size_t find_closing_bracket(size_t open, size_t end);
  size_t find_closing_bracket_listed(size_t open, size_t end);
  // The same, a "]" that is the first bracket, backslash or backtick after `open` answered
  // without the memo (most labels): the search would return it at once.
  size_t closing_bracket(size_t open, size_t end) {
    const char32_t* const s = s_.data();
    size_t y = open + 1;
    while (y < end && !is_bracket_stop(s[y])) ++y;
    if (y < end && s[y] == ']' && label_bracket_shortcut_on) return y;
    return find_closing_bracket(open, end);
  }
  bool parse_inline_link(size_t open, size_t end, LinkSyntax& link) {
    return parse_inline_link(open, end, find_closing_bracket(open, end), link);
  }
  // The same with the "]" closing `open` found already (kNone when none does).
  bool parse_inline_link(size_t open, size_t end, size_t close, LinkSyntax& link);
  // The link's target, moved or encoded into `into` (empty).
  __attribute__((always_inline)) void take_target(LinkSyntax& link, std::string& into) const {
    if (!link.plain_target) {
      into = std::move(link.target);
      return;
    }
    const size_t n = link.plain_to - link.plain_from;
    const char32_t* c = s_.data() + link.plain_from;
    if (n == 1 && c[0] < 0x80) {
      into.push_back(static_cast<char>(c[0]));
      return;
    }
    // A short ASCII target (an address, an equation's placeholder) copied as its bytes.
    if (n <= 32 && std::all_of(c, c + n, [](char32_t ch) { return ch < 0x80; })) {
      into.resize(n);
      for (size_t k = 0; k < n; ++k) into[k] = static_cast<char>(c[k]);
      return;
    }
    into = encode(c, n);
  }
  // Whether the link's target begins with "att:" (an attachment's embed).
  bool target_is_attachment(const LinkSyntax& link) const {
    if (!link.plain_target) return link.target.starts_with("att:");
    const char32_t* c = s_.data() + link.plain_from;
    return link.plain_to - link.plain_from >= 4 && c[0] == 'a' && c[1] == 't' && c[2] == 't' &&
           c[3] == ':';
  }
  size_t simple_destination_end(size_t p, size_t end) const;
  size_t unclosed_run_end(size_t from, size_t end, bool& lossy);
  size_t unclosed_text_end(size_t from, size_t end, bool& lossy);
  bool raw_html_by_hand(size_t pos, size_t end);
  size_t autolink_stop(size_t pos, size_t end, bool* marked) const;
  // Pairs delimiter runs as the scan adds them (see `resolve_run`).
  struct Openers {
    PodList<size_t> stack;  // indices of the delimiter items that may still open, in order
    // Class -> first stack item index worth trying. The classes: "*" and "_" each by whether
    // the closer can open and its length mod 3 (six each), "~" by its count, 1 or 2 (a longer
    // "~" run is text).
    std::array<size_t, 14> bottom{};
  };
  __attribute__((always_inline)) static void resolve_run(ScanResult& scan, Openers& openers,
                                                         size_t c);
  __attribute__((always_inline)) static void push_single_run(ScanResult& scan, Openers& openers,
                                                             uint8_t flags);
  // Where `single_runs` stopped, and the pending text then.
  struct Stop {
    size_t at;
    size_t pending_from;
    size_t pending_to;
    bool lossy;  // a footnote start or character reference met among the text taken
  };
  Stop single_runs(ScanResult& scan, Openers& openers, size_t i, size_t end, size_t pending_from,
                   size_t pending_to) const;

  char32_t before(size_t pos) const { return pos == 0 ? U' ' : s_[pos - 1]; }
  char32_t after(size_t pos) const { return pos >= n_ ? U' ' : s_[pos]; }

  // A written link's record, taken from a chunk of records allocated together (1, 4, 16, ...
  // up to 256): a pasted line of links would otherwise allocate and free one per link. Each
  // record shares its chunk's count, so a chunk lives while any of its records does.
  bool is_equation_placeholder(std::string_view target) const {
    if (equation_prefix_.empty() || !target.starts_with(equation_prefix_)) return false;
    const std::string_view digits = target.substr(equation_prefix_.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
  }
  // The end of the pre-pass's placeholder "[x](" + prefix + digits + ")" at `k`, or kNone.
  size_t placeholder_end(size_t k, size_t end) const {
    const size_t p = equation_prefix_.size();
    if (p == 0 || end - k < p + 6 || s_[k] != '[' || s_[k + 1] != 'x' || s_[k + 2] != ']' ||
        s_[k + 3] != '(')
      return kNone;
    for (size_t j = 0; j < p; ++j)
      if (s_[k + 4 + j] != static_cast<unsigned char>(equation_prefix_[j])) return kNone;
    size_t d = k + 4 + p;
    const size_t digits = d;
    while (d < end && s_[d] >= '0' && s_[d] <= '9') ++d;
    if (d == digits || d >= end || s_[d] != ')') return kNone;
    return d + 1;
  }
  // Link text with each equation placeholder's characters made one embed of its target: the
  // link that holds them would otherwise take the placeholder's place, and the equation with it.
  StyledText equations_as_embeds(StyledText label) const {
    StyledText out;
    for (size_t k = 0; k < label.size();) {
      const InlineLink* record = label.links[k].get();
      if (record == nullptr || !is_equation_placeholder(record->target)) {
        styled_text_push(out, label.chars[k], label.marks[k], label.links[k], label.embeds[k]);
        ++k;
        continue;
      }
      const size_t e = label.links.run_end(k);
      auto embed = std::make_shared<InlineEmbed>();
      embed->label = encode(label.chars, k, e);
      embed->markdown.reserve(embed->label.size() + record->target.size() + 4);
      embed->markdown.append("[").append(embed->label).append("](");
      embed->markdown.append(record->target).append(")");
      embed->target = record->target;
      styled_text_push(out, kObject, label.marks[k], nullptr, std::move(embed));
      k = e;
    }
    return out;
  }

  std::shared_ptr<InlineLink> new_link_record() {
    if (!link_record_chunks_on) return std::make_shared<InlineLink>();
    if (link_chunk_used_ == link_chunk_size_) {
      link_chunk_size_ = link_chunk_size_ == 0 ? 1 : std::min<size_t>(link_chunk_size_ * 4, 256);
      link_chunk_ = std::make_shared<InlineLink[]>(link_chunk_size_);
      link_chunk_used_ = 0;
    }
    return std::shared_ptr<InlineLink>(link_chunk_, &link_chunk_[link_chunk_used_++]);
  }

  const std::vector<char32_t>& s_;
  size_t n_;
  bool bracket_text_lossy_;
  std::string_view equation_prefix_;
  ScanTables tables_;
  std::optional<Room> room_;
  std::shared_ptr<InlineLink[]> link_chunk_;
  size_t link_chunk_size_ = 0;
  size_t link_chunk_used_ = 0;
};

// One spare item list for the whole process, kept between reads of long texts. A pasted line of
// emphasis needs an item or two per character (12 MB for 1 MB of "*a"); taken fresh on every
// read, that memory is handed back when the read's heap top is trimmed and faulted in again by
// the next one, which on this machine costs more than the scan itself. The list is kept only
// up to the heap's own trim limit, and only one, whichever thread read last.
constexpr size_t kSpareItemsMaxBytes = kHeapTrimThreshold;
std::atomic<ItemList*> spare_items{nullptr};

ItemList take_spare_items() {
  ItemList out;
  if (ItemList* spare = spare_items.exchange(nullptr, std::memory_order_acquire)) {
    out = std::move(*spare);
    delete spare;
  }
  out.clear();
  return out;
}

void give_back_items(ItemList&& items) {
  if (items.capacity() * sizeof(InlineItem) > kSpareItemsMaxBytes) return;
  items.clear();
  auto* spare = new ItemList(std::move(items));
  delete spare_items.exchange(spare, std::memory_order_acq_rel);
}

// Room for the delimiter runs of a long text at once, and for their items and the texts
// between them: a pasted line of emphasis holds a run and an item or two per character, and
// growing by doubling would copy them and touch twice the memory. Other items (links, code
// spans, embeds, tags) are not counted: their characters ("[", "<", ...) more often stay text,
// and room taken for nothing would keep warm memory from later use. A delimiter character is
// counted in the UTF-8, where it stands for itself; the count is only a size to reserve. The
// loop is written so that the compiler runs it on whole vectors of bytes: one sum per
// character (a chain of comparisons would become a bit test, which it cannot), byte lanes
// over blocks short enough not to overflow them.
Scanner::Room room_for(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  size_t counted = 0;  // delimiters, "[" and backticks
  for (size_t at = 0; at < text.size();) {
    const size_t length = std::min<size_t>(text.size() - at, 240);
    const unsigned char* p = b + at;
    uint8_t d = 0;
    for (size_t k = 0; k < length; ++k) {
      const unsigned char c = p[k];
      d += c == '*';
      d += c == '_';
      d += c == '~';
      d += c == '[';
      d += c == '`';
    }
    counted += d;
    at += length;
  }
  // Each delimiter, link and code span is an item and may end a text: a line of "*a* [b](x)
  // `c` " counted by its delimiters alone grew the list once, a copy of all of it.
  return {2 * counted + 1};
}


// Where the bracket search goes after the character at y: escapes and code spans are passed
// over whole. kNone ends the search (a backtick run that reaches the range end). Out of line:
// the search calls it only at a backslash or backtick, and inlined there it cost other code of
// this file its inlining (the writer's escapes took a call each).
[[gnu::noinline]] size_t Scanner::skip_token(size_t y, size_t end) {
  char32_t c = s_[y];
  if (c == '\\') return std::min(y + 2, end);
  if (c == '`') {
    size_t run_end = std::min(tables_.runs().run_end(y), end);
    if (run_end >= end) return kNone;
    size_t length = run_end - y;
    size_t close = tables_.runs().next_exact(length, run_end, end);
    return close == kNone ? run_end : close + length;
  }
  return y + 1;
}

// The "]" that closes the "[" at `open` within [open, end), or kNone. Nested brackets are
// answered once each (memo), so a text of many "[" costs one walk, not one per "[".
size_t Scanner::find_closing_bracket(size_t open, size_t end) {
  // No "]" after it within the range: nothing to search.
  if (label_bracket_shortcut_on && tables_.next_close_bracket_bound(open + 1) >= end) return kNone;
  size_t known;
  if (s_[open] != U'[' || !tables_.memo_ready()) return find_closing_bracket_listed(open, end);
  if (tables_.memo(open, end, &known)) return known;
  // The open brackets waiting for their "]" stand in a stack threaded through their memo
  // entries, each holding the one below it until its answer is remembered: a pasted line of
  // "[" stacks every one, and needs no list beside the memo. The text and the entries by
  // pointer (see `MemoView`).
  const ScanTables::MemoView memo = tables_.memo_view();
  const char32_t* const s = s_.data();
  const auto end32 = static_cast<uint32_t>(end);
  constexpr uint32_t kBottom = UINT32_MAX;
  constexpr uint32_t kNoResult = UINT32_MAX;  // as the memo writes kNone
  uint32_t top = static_cast<uint32_t>(open);
  memo.results[memo.slot(open)] = kBottom;
  size_t y = open + 1;
  auto give_up = [&] {
    for (uint32_t x = top; x != kBottom;) {
      const size_t k = memo.slot(x);
      const uint32_t next = memo.results[k];
      memo.ends[k] = end32;
      memo.results[k] = kNoResult;
      x = next;
    }
    tables_.note_unclosed();
    return kNone;
  };
  while (true) {
    if (y >= end) return give_up();
    const char32_t c = s[y];
    if (c == ']') {
      const size_t k = memo.slot(top);
      top = memo.results[k];
      memo.ends[k] = end32;
      memo.results[k] = static_cast<uint32_t>(y);
      if (top == kBottom) return y;
      y = y + 1;
      continue;
    }
    if (c == '[') {
      const size_t k = memo.slot(y);
      if (memo.ends[k] == end32) {
        const uint32_t inner = memo.results[k];
        if (inner == kNoResult) return give_up();
        y = size_t{inner} + 1;
      } else {
        memo.results[k] = top;
        top = static_cast<uint32_t>(y);
        y = y + 1;
      }
      continue;
    }
    if (c != '\\' && c != '`') {
      // Nothing else is passed over whole: the characters up to the next bracket, backslash or
      // backtick in one loop.
      ++y;
      while (y < end && !is_bracket_stop(s[y])) ++y;
      continue;
    }
    y = skip_token(y, end);
    if (y == kNone) return give_up();
  }
}

// The same with the stack in a list, for a text too long for the memo (which then remembers
// nothing).
size_t Scanner::find_closing_bracket_listed(size_t open, size_t end) {
  std::vector<size_t> stack{open};
  size_t y = open + 1;
  while (true) {
    if (y >= end) return kNone;
    char32_t c = s_[y];
    if (c == ']') {
      stack.pop_back();
      if (stack.empty()) return y;
      y = y + 1;
      continue;
    }
    if (c == '[') {
      stack.push_back(y);
      y = y + 1;
      continue;
    }
    y = skip_token(y, end);
    if (y == kNone) return kNone;
  }
}

// The ")" that ends a destination starting at `p` when every character before it within
// [p, end) is plain (no "(", "\\", blank, control, "[" or "]"), else kNone. Stopping at
// brackets keeps the searches of all links apart (each runs from after its own "](", and the
// next such place lies past a "]"), so together they read each character at most once.
size_t Scanner::simple_destination_end(size_t p, size_t end) const {
  const char32_t* s = s_.data();
  for (size_t q = p; q < end; ++q) {
    const char32_t c = s[q];
    if (c == ')') return q;
    if (c <= 0x20 || c == '(' || c == '\\' || c == '[' || c == ']' || (c >= 0x7F && c <= 0x9F))
      return kNone;
  }
  return kNone;
}

bool Scanner::parse_inline_link(size_t open, size_t end, size_t close, LinkSyntax& link) {
  if (close == kNone || close + 1 >= end || s_[close + 1] != '(') return false;
  size_t p = close + 2;
  while (p < end && s_[p] == ' ') ++p;
  size_t target_from = kNone, target_to = kNone;
  if (p < end && s_[p] == '<') {
    size_t gt = tables_.next_gt(p + 1);
    if (gt >= end || gt + 1 >= end) return false;
    if (tables_.next_lt_or_lf(p + 1) < gt) return false;
    link.target = unescape_backslashes(encode(s_, p + 1, gt));
    p = gt + 1;
  } else if (size_t q = destination_shortcut_on ? simple_destination_end(p, end) : kNone;
             q != kNone) {
    // No parenthesis, backslash, blank or control before the first ")": the tables would
    // answer that ")" (unescaped, at the depth of `p`, before any terminator), and nothing
    // in the target to unescape.
    link.plain_from = p;
    link.plain_to = q;
    link.plain_target = true;
    link.label_start = open + 1;
    link.label_end = close;
    link.end = q + 1;
    return true;
  } else {
    // Every link ends at a ")" at or after `p`.
    if (destination_shortcut_on && tables_.next_close_paren_bound(p) >= end) return false;
    size_t stop = std::min(tables_.next_terminator(p), end);
    size_t paren = tables_.close_paren_at_depth(p);
    size_t dest_end = stop;
    if (paren != kNone && paren < stop) {
      dest_end = paren;
    } else if (tables_.paren_depth(stop) != tables_.paren_depth(p)) {
      return false;
    }
    target_from = p;
    target_to = dest_end;
    p = dest_end;
  }
  // The target and title are built once the ")" is found: a line of unclosed titles reaches
  // every one's end and has no link.
  size_t title_from = kNone, title_to = kNone;
  size_t spaces = p;
  while (spaces < end && s_[spaces] == ' ') ++spaces;
  if (spaces > p && spaces < end &&
      (s_[spaces] == '"' || s_[spaces] == '\'' || s_[spaces] == '(')) {
    char32_t closer = s_[spaces] == '(' ? U')' : s_[spaces];
    size_t t = tables_.next_unescaped(closer, spaces + 1);
    if (t >= end) return false;
    title_from = spaces + 1;
    title_to = t;
    p = t + 1;
    while (p < end && s_[p] == ' ') ++p;
  } else {
    p = spaces;
  }
  if (p >= end || s_[p] != ')') return false;
  if (target_from != kNone) link.target = unescape_backslashes(encode(s_, target_from, target_to));
  if (title_from != kNone) link.title = unescape_backslashes(encode(s_, title_from, title_to));
  link.label_start = open + 1;
  link.label_end = close;
  link.end = p + 1;
  return true;
}

// The raw-HTML pattern read by hand: "<!--", "<?", "<!" and a capital, "<![CDATA[", or "<",
// an optional "/", a name, then ">" or "/>" right away, or white space and a ">" later in the
// range. A pasted line of tags otherwise runs the pattern at every "<".
bool Scanner::raw_html_by_hand(size_t pos, size_t end) {
  auto at = [&](size_t k, char c) { return k < end && s_[k] == static_cast<char32_t>(c); };
  auto letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t k = pos + 1;
  if (at(k, '?')) return true;
  if (at(k, '!')) {
    if (k + 1 < end && s_[k + 1] >= 'A' && s_[k + 1] <= 'Z') return true;
    if (at(k + 1, '-') && at(k + 2, '-')) return true;
    static constexpr char kCdata[] = "[CDATA[";
    for (size_t j = 0; j < 7; ++j)
      if (!at(k + 1 + j, kCdata[j])) return false;
    return true;
  }
  if (at(k, '/')) ++k;
  if (k >= end || !letter(s_[k])) return false;
  ++k;
  while (k < end && (letter(s_[k]) || (s_[k] >= '0' && s_[k] <= '9') || s_[k] == '-')) ++k;
  if (at(k, '>') || (at(k, '/') && at(k + 1, '>'))) return true;
  if (k < end && (s_[k] == '\t' || s_[k] == '\n' || s_[k] == 0x0B || s_[k] == 0x0C ||
                  s_[k] == '\r' || s_[k] == ' '))
    return tables_.next_gt(k) < end;
  return false;
}

// Where the autolink subject of the "<" at `pos` may stop: the first "<", ">" or white space
// after it (no autolink holds one but its closing ">"), or `end`. `*marked` tells whether a
// ":" or "@" comes before it: a scheme's colon or an address's "@", one of which each holds.
size_t Scanner::autolink_stop(size_t pos, size_t end, bool* marked) const {
  size_t k = pos + 1;
  bool seen = false;
  while (k < end) {
    const char32_t c = s_[k];
    if (c == '<' || c == '>' || c == ' ' || (c >= '\t' && c <= '\r')) break;
    seen |= c == ':' || c == '@';
    ++k;
  }
  *marked = seen;
  return k;
}

// The characters that the scan handles by a rule of their own; the cases of its switch.
constexpr bool is_scan_special(char32_t c) {
  switch (c) {
    case kObject:
    case '\\':
    case '&':
    case '`':
    case '*':
    case '_':
    case '~':
    case '!':
    case '[':
    case '<':
      return true;
    default:
      return false;
  }
}
// The same for ASCII, from a table: the text loop asks once a character.
constexpr std::array<bool, 128> kAsciiScanSpecial = [] {
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c) t[c] = is_scan_special(c);
  return t;
}();

// The lists of the outermost scan of a short text, kept by each thread between its reads: a
// line of prose would otherwise take and free both for a handful of entries. Kept only while
// small.
constexpr size_t kShortListMaxEntries = 1024;
ItemList& short_items_spare() {
  thread_local ItemList spare;
  return spare;
}
// The same for the scans of link labels one level down, which run one after another.
ItemList& label_items_spare() {
  thread_local ItemList spare;
  return spare;
}
PodList<size_t>& short_openers_spare() {
  thread_local PodList<size_t> spare;
  return spare;
}
template <typename T>
void keep_short_list(PodList<T>& spare, PodList<T>&& list) {
  if (list.capacity() > kShortListMaxEntries) return;
  list.clear();
  spare = std::move(list);
}

// Whether the scan handles `c` by a rule of its own, ASCII from the table.
inline bool scan_special(char32_t c) { return c < 0x80 ? kAsciiScanSpecial[c] : c == kObject; }

// Where the ordinary characters from `j` on end: the next special one, or `end`. Out of line, so
// that its loop keeps its values in registers whatever the scan around it holds (inline, it
// took a quarter more instructions a character).
[[gnu::noinline]] size_t ordinary_run_end(const char32_t* src, size_t j, size_t end) {
  while (j < end && !scan_special(src[j])) ++j;
  return j;
}

// Where the brackets from `from` on that the memo knows to have no "]" before `end` end: a
// search that finds no "]" remembers every "[" it passed, so after an unclosed "[" these are
// text like it, taken in one loop (a pasted line of "[" is nothing else) rather than one
// search each. Sets `lossy` for a footnote start, as the scan would.
size_t Scanner::unclosed_run_end(size_t from, size_t end, bool& lossy) {
  size_t j = from;
  if (!single_runs_shortcut_on) return j;
  while (j < end && s_[j] == '[' && tables_.known_unclosed(j, end)) {
    if (j + 1 < end && s_[j + 1] == '^') lossy = true;
    ++j;
  }
  return j;
}

// The same where ordinary characters follow an unclosed "[": they and the brackets known
// unclosed among them are text up to the next character of a rule of its own (a pasted line of
// "[a" is nothing else).
[[gnu::noinline]] size_t Scanner::unclosed_text_end(size_t from, size_t end, bool& lossy) {
  size_t j = from;
  if (!single_runs_shortcut_on) return j;
  const char32_t* s = s_.data();
  while (j < end) {
    const char32_t c = s[j];
    if (c == '[') {
      if (!tables_.known_unclosed(j, end)) break;
      if (j + 1 < end && s[j + 1] == '^') lossy = true;
    } else if (scan_special(c)) {
      break;
    }
    ++j;
  }
  return j;
}

Scanner::ScanResult Scanner::scan(size_t start, size_t end, size_t depth, bool& lossy) {
  ScanResult out;
  if (depth == 0 && room_) {
    out.items = take_spare_items();
    out.items.reserve(room_->items);
  } else if (depth == 0) {
    out.items = std::move(short_items_spare());
    out.items.clear();
  } else if (depth == 1) {
    out.items = std::move(label_items_spare());
    out.items.clear();
  }
  // The pending text, a range of the source: every text character is one of the source's, in
  // its place (an escape's character stands where it is, its backslash dropped), so texts are
  // named by range and none is copied while scanning.
  size_t pending_from = start;
  size_t pending_to = start;
  auto flush = [&]() __attribute__((always_inline)) {
    if (pending_to == pending_from) return;
    out.add_texts(ItemKind::Text, pending_from, pending_to - pending_from);
    pending_from = pending_to;
  };
  // The source characters [from, to) as text.
  auto take = [&](size_t from, size_t to) __attribute__((always_inline)) {
    if (from != pending_to) {
      flush();
      pending_from = from;
    }
    pending_to = to;
  };
  auto push = [&](InlineItem item) __attribute__((always_inline)) {
    flush();
    out.items.push_back(item);
  };
  auto push_embed = [&](InlineEmbedRef embed) {
    out.embeds.push_back(std::move(embed));
    push(InlineItem{out.embeds.size() - 1, 0, ItemKind::Embed, false});
  };
  auto push_link = [&](std::unique_ptr<StyledText> text, InlineLinkRef link) {
    out.links.push_back(LinkItem{std::move(text), std::move(link)});
    push(InlineItem{out.links.size() - 1, 0, ItemKind::Link, false});
  };

  Openers openers;
  if (depth == 0) {
    openers.stack = std::move(short_openers_spare());
    openers.stack.clear();
  }
  // The characters, for the loop's own reads: through the member, each read is three
  // dependent loads, since the stores of items might, for all the compiler knows, move them.
  const char32_t* const src = s_.data();
  const size_t n = n_;
  size_t i = start;
  while (i < end) {
    char32_t c = src[i];
    switch (c) {
      case kObject:
        lossy = true;
        take(i, i + 1);
        ++i;
        continue;
      case '\\':
        if (i + 1 < end && is_ascii_punct(s_[i + 1])) {
          take(i + 1, i + 2);
          i += 2;
        } else {
          if (i + 1 >= end) lossy = true;
          take(i, i + 1);
          ++i;
        }
        continue;
      case '&':
        if (char_ref_at(s_, i, 48, end)) lossy = true;
        take(i, i + 1);
        ++i;
        continue;
      case '`': {
        size_t run_end = std::min(tables_.runs().run_end(i), end);
        size_t r = run_end - i;
        size_t close = run_end >= end ? kNone : tables_.runs().next_exact(r, run_end, end);
        if (close == kNone) {
          take(i, run_end);
          i = run_end;
          continue;
        }
        size_t a = run_end;
        size_t b = close;
        if (b - a > 1 && s_[a] == ' ' && s_[b - 1] == ' ') {
          bool all_white = std::all_of(s_.begin() + static_cast<ptrdiff_t>(a),
                                       s_.begin() + static_cast<ptrdiff_t>(b),
                                       [](char32_t ch) { return md_space(ch); });
          if (!all_white) {
            ++a;
            --b;
          }
        }
        flush();
        out.add_texts(ItemKind::Code, a, b - a);
        i = close + r;
        continue;
      }
      case '*':
      case '_':
      case '~': {
        size_t j = i;
        while (j < end && src[j] == c) ++j;
        size_t length = j - i;
        if (c == '~' && length >= 3) {
          take(i, j);
          i = j;
          continue;
        }
        const unsigned code = c == '*' ? 0 : c == '_' ? 1 : 2;
        // Unlikely to the compiler only: a hint for laying out the scan's other cases.
        if (length == 1 && single_runs_shortcut_on) [[unlikely]] {
          // The pending range passed and returned by value: its address taken, it would live
          // on the stack for the whole scan. Tried before the run's flanking is worked out,
          // which the loop does again.
          const Stop stop = single_runs(out, openers, i, end, pending_from, pending_to);
          if (stop.at != i) {
            i = stop.at;
            pending_from = stop.pending_from;
            pending_to = stop.pending_to;
            if (stop.lossy) lossy = true;
            continue;
          }
        }
        const uint8_t prev_class = flank_class(i == 0 ? U' ' : src[i - 1]);
        const uint8_t next_class = flank_class(j >= n ? U' ' : src[j]);
        const uint8_t open_close = kRunOpenClose[code * 16 + prev_class * 4 + next_class];
        if (length == 1 && single_runs_shortcut_on) [[unlikely]] {
          // No room in a list: this one the way below, which grows it.
          flush();
          push_single_run(out, openers, static_cast<uint8_t>(code | 1u << 2 | open_close));
          // The ordinary characters after it taken here, as the loop's text case would: a
          // pasted line of "*a" is a run and a letter, again and again.
          size_t k = j;
          while (k < end && src[k] < 0x80 && !kAsciiScanSpecial[src[k]]) ++k;
          if (k != j) take(j, k);
          i = k;
          continue;
        }
        const bool wide = length >= kWideRunLength;
        const uint8_t flags = static_cast<uint8_t>(code | (length % 3) << 2 | open_close |
                                                   (wide ? DelimiterRun::kWide : 0));
        // Built as one word: byte stores into a run on the stack, read back whole to copy it
        // into its item, stalled the store forwarding at every delimiter.
        const DelimiterRun run = std::bit_cast<DelimiterRun>(std::array<uint8_t, 8>{
            0, 0, 0, 0, 0, 0, wide ? uint8_t{0} : static_cast<uint8_t>(length), flags});
        flush();
        out.items.emplace_back(run);
        const size_t at = out.items.size() - 1;
        if (wide) out.wide_runs[at].remaining = length;
        out.delimiters_left += length;
        resolve_run(out, openers, at);
        i = j;
        continue;
      }
      case '!':
        if (i + 1 < end && s_[i + 1] == '[') {
          if (LinkSyntax link; parse_inline_link(i + 1, end, link)) {
            auto embed = std::make_shared<InlineEmbed>();
            embed->markdown = encode(s_, i, link.end);
            embed->label = unescape_backslashes(encode(s_, link.label_start, link.label_end));
            take_target(link, embed->target);
            embed->is_image = true;
            push_embed(std::move(embed));
            i = link.end;
            continue;
          }
        }
        take(i, i + 1);
        ++i;
        continue;
      case '[': {
        LinkSyntax link;
        // Searched once for both uses: a line of unclosed brackets asks for each one's "]".
        const size_t close = closing_bracket(i, end);
        const bool linked = close != kNone && parse_inline_link(i, end, close, link);
        if (linked) {
          if (target_is_attachment(link)) {
            auto embed = std::make_shared<InlineEmbed>();
            embed->markdown = encode(s_, i, link.end);
            embed->label = unescape_backslashes(encode(s_, link.label_start, link.label_end));
            take_target(link, embed->target);
            embed->is_image = false;
            push_embed(std::move(embed));
          } else {
            // A label with no character the scan treats specially would scan to one text of
            // itself, unmarked and not lossy: named by its range, not scanned nor copied.
            const bool plain_label =
                plain_labels_on && depth + 1 < kInlineLinkMaxDepth &&
                std::none_of(src + link.label_start, src + link.label_end,
                             [](char32_t ch) { return scan_special(ch); });
            std::unique_ptr<StyledText> label;
            if (plain_label) {
              // Laid out from its range once the record is pushed.
            } else if (depth + 1 < kInlineLinkMaxDepth) {
              bool inner_lossy = false;
              ScanResult inner = scan(link.label_start, link.label_end, depth + 1, inner_lossy);
              size_t placeholders = 0;
              bool has_link = false;
              for (const LinkItem& inner_link : inner.links) {
                if (is_equation_placeholder(inner_link.link->target)) {
                  ++placeholders;
                } else {
                  has_link = true;
                }
              }
              if (inner_lossy || has_link) lossy = true;
              label = std::make_unique<StyledText>(flatten(inner, nullptr));
              if (placeholders != 0) *label = equations_as_embeds(std::move(*label));
              if (depth == 0) keep_short_list(label_items_spare(), std::move(inner.items));
            } else {
              // Too deep to be read as a link inside link text: its characters as written.
              lossy = true;
              label = std::make_unique<StyledText>();
              for (size_t k = link.label_start; k < link.label_end; ++k) {
                // An equation's placeholder stays the equation, not its link's source.
                if (const size_t e = placeholder_end(k, link.label_end); e != kNone) {
                  auto embed = std::make_shared<InlineEmbed>();
                  embed->label = "x";
                  embed->markdown = encode(s_, k, e);
                  embed->target = encode(s_, k + 4, e - 1);
                  styled_text_push(*label, kObject, 0, nullptr, std::move(embed));
                  k = e - 1;
                  continue;
                }
                styled_text_push(*label, s_[k], 0, nullptr, nullptr);
              }
            }
            std::shared_ptr<InlineLink> record = new_link_record();
            take_target(link, record->target);
            if (link.title) record->title = std::move(link.title);
            record->kind = InlineLinkKind::Written;
            // Built in its place in the list: a pasted line of links makes one per few
            // characters.
            // The list grows fourfold, up to a link for every four characters left: a pasted
            // line of links would otherwise move every item a dozen times.
            if (out.links.size() == out.links.capacity())
              out.links.reserve(std::min(std::max<size_t>(4, 4 * out.links.capacity()),
                                         out.links.size() + (end - i) / 4 + 1));
            LinkItem& item = out.links.emplace_back();
            item.text = std::move(label);
            item.link = std::move(record);
            if (plain_label) {
              item.plain_from = link.label_start;
              item.plain_length = link.label_end - link.label_start;
            }
            push(InlineItem{out.links.size() - 1, 0, ItemKind::Link, false});
          }
          i = link.end;
          continue;
        }
        if (close != kNone && close + 1 < n_ && s_[close + 1] == '[') lossy = true;
        if (close != kNone && bracket_text_lossy_) lossy = true;
        size_t j = i + 1;
        if (j < end) {
          const char32_t next = src[j];
          if (next == '^') lossy = true;
          // The brackets that follow and are remembered unclosed too, and the text among
          // them: see `unclosed_run_end`.
          if (close == kNone) {
            j = next == '[' ? unclosed_run_end(j, end, lossy) : unclosed_text_end(j, end, lossy);
          }
        }
        take(i, j);
        i = j;
        continue;
      }
      case '<': {
        if (const MarkTag* tag = mark_tag_at(s_, i, end)) {
          push(InlineItem{tag->mark, 0, ItemKind::MarkToggle, tag->open});
          ++out.mark_toggles;
          i += tag->tag.size();
          continue;
        }
        // Both autolinks end at the first ">" and neither crosses a "<" or white space, so
        // the subject is cut at the first of those: a line of "<" with one ">" at its end
        // would otherwise hand the pattern the rest of the line at every "<".
        bool marked = true;
        size_t gt = autolink_stop(i, end, &marked);
        if (marked && gt < end && s_[gt] == '>') {
          std::string subject = encode(s_, i, gt + 1);
          std::string_view group;
          size_t length = 0;
          bool uri = match_prefix(patterns().uri, subject, &group, &length);
          bool email = !uri && match_prefix(patterns().email, subject, &group, &length);
          if (uri || email) {
            auto record = std::make_shared<InlineLink>();
            record->target = email ? "mailto:" + std::string(group) : std::string(group);
            record->kind = InlineLinkKind::Autolink;
            auto label = std::make_unique<StyledText>();
            std::vector<char32_t> address = decode_chars(group);
            for (char32_t ch : address) styled_text_push(*label, ch, 0, nullptr, nullptr);
            push_link(std::move(label), std::move(record));
            i += address.size() + 2;
            continue;
          }
        }
        if (raw_html_by_hand(i, end)) lossy = true;
        take(i, i + 1);
        ++i;
        continue;
      }
      default: {
        // Ordinary characters go to the buffer as one run, up to the next special one.
        size_t j = i + 1;
        // One or two characters (a letter between delimiters, a tag's name and a space) need
        // no call.
        if (j < end && !scan_special(src[j]) && ++j < end && !scan_special(src[j]))
          j = ordinary_run_end(src, j + 1, end);
        // One character (a letter between delimiters) is pushed; a longer run copied at once.
        take(i, j);
        i = j;
        continue;
      }
    }
  }
  flush();
  if (depth == 0) keep_short_list(short_openers_spare(), std::move(openers.stack));
  std::array<int, 8> balance{};
  for (size_t k = 0; out.mark_toggles != 0 && k < out.items.size(); ++k) {
    const InlineItem& item = out.items[k];
    if (item.kind != ItemKind::MarkToggle) continue;
    int& b = balance[bit(static_cast<uint8_t>(item.index()))];
    b += item.open ? 1 : -1;
    if (b < 0) lossy = true;
  }
  for (int b : balance)
    if (b != 0) lossy = true;
  return out;
}

// Pairs closers with openers, each delimiter run as the scan adds it: a closer is matched only
// against the runs before it, as earlier closers left them, so pairing in the scan's order is
// the same as a pass over the finished list. Every delimiter between a matched
// pair drops out, so the candidate openers form a stack, cut above the opener at each match
// (the runs in between are met again neither as openers nor as closers, so nothing marks
// them); a search that finds nothing leaves a bottom for its class (character, whether the
// closer can open, its length mod 3 or its "~" count) below which no later closer of that class
// can succeed, since candidates only lose eligibility.
inline void Scanner::resolve_run(ScanResult& scan, Openers& openers, size_t c) {
  ItemList& items = scan.items;
  PodList<size_t>& stack = openers.stack;
  const DelimiterRun& closer = items[c].run();
  if (closer.can_close()) {
    while (true) {
      const size_t closer_left = scan.remaining(c);
      if (closer_left == 0) break;
      const size_t key = closer.ch_code() == 2 ? 12 + (closer_left - 1)
                                             : (closer.ch_code() == 1 ? 6 : 0) +
                                                   (closer.can_open() ? 3 : 0) + closer.length_mod3();
      const size_t floor = openers.bottom[key];
      size_t found = kNone;
      size_t found_at = 0;
      for (size_t k = stack.size(); k-- > 0;) {
        size_t o = stack[k];
        if (o < floor) break;
        const DelimiterRun& opener = items[o].run();
        if (!opener.can_open() || opener.ch_code() != closer.ch_code()) continue;
        const size_t opener_left = scan.remaining(o);
        if (opener_left == 0) continue;
        if (closer.ch_code() == 2) {
          if (opener_left != closer_left) continue;
        } else if (closer.can_open() || opener.can_close()) {
          const unsigned a = opener.length_mod3();
          const unsigned b = closer.length_mod3();
          if ((a + b) % 3 == 0 && !(a == 0 && b == 0)) continue;
        }
        found = o;
        found_at = k;
        break;
      }
      if (found == kNone) {
        openers.bottom[key] = c;
        break;
      }
      size_t count;
      uint8_t mark;
      if (closer.ch_code() == 2) {
        count = closer_left;
        mark = kInlineStrike;
      } else if (scan.remaining(found) >= 2 && closer_left >= 2) {
        count = 2;
        mark = kInlineBold;
      } else {
        count = 1;
        mark = kInlineItalic;
      }
      scan.use(found, count);
      scan.use(c, count);
      scan.count(found, true, bit(mark));
      scan.count(c, false, bit(mark));
      stack.resize(found_at + 1);
      if (scan.remaining(found) == 0) stack.pop_back();
    }
  }
  if (closer.can_open() && scan.remaining(c) > 0) stack.push_back(c);
}

// How `single_runs` takes each ASCII character after a run: 0 text (no rule of its own), a
// delimiter (kRunStopDelimiter plus its code), "[" (text where it begins nothing), or any other
// character of a rule of its own, which ends the stretch.
constexpr uint8_t kRunStopDelimiter = 1;
constexpr uint8_t kRunStopBracket = 6;
constexpr uint8_t kRunStopOther = 7;
constexpr std::array<uint8_t, 128> kRunTextStop = [] {
  std::array<uint8_t, 128> t{};
  for (char32_t c = 0; c < 128; ++c) {
    if (!is_scan_special(c)) continue;
    t[c] = c == '*'   ? kRunStopDelimiter
           : c == '_' ? kRunStopDelimiter + 1
           : c == '~' ? kRunStopDelimiter + 2
           : c == '[' ? kRunStopBracket
                      : kRunStopOther;
  }
  return t;
}();
static_assert(kAsciiFlankClass['*'] == kFlankPunct && kAsciiFlankClass['_'] == kFlankPunct &&
              kAsciiFlankClass['~'] == kFlankPunct);

// The opener a run of one delimiter (`code`: "*", "_" or "~") closes: the nearest on
// `stack[..k)` above `floor` that can open, of its character, with characters left, under the
// rule of three. `k` is left at its place in the stack; kNone when there is none.
[[gnu::always_inline]] inline size_t single_run_opener(const Scanner::ScanResult& scan,
                                                       InlineItem* items,
                                                       const size_t* stack, size_t& k,
                                                       size_t floor, unsigned code,
                                                       bool can_open) {
  while (k-- > 0) {
    const size_t o = stack[k];
    if (o < floor) break;
    const DelimiterRun& opener = items[o].run();
    if (!opener.can_open() || opener.ch_code() != code) continue;
    const size_t opener_left = scan.remaining(o);
    if (opener_left == 0) continue;
    if (code == 2) {
      if (opener_left != 1) continue;
    } else if (can_open || opener.can_close()) {
      // The rule of three with a closer of length 1: refused when the opener's length is
      // 2 mod 3 (never both multiples of 3).
      if (opener.length_mod3() == 2) continue;
    }
    return o;
  }
  return kNone;
}

// The characters left of a wide opener, and its use by one character of Bold/Italic/Strike
// `b` (returning whether none is left): out of the pairing loop, which meets them rarely.
[[gnu::noinline, gnu::cold]] size_t wide_remaining(const Scanner::ScanResult& scan, size_t o) {
  return scan.remaining(o);
}
[[gnu::noinline, gnu::cold]] bool use_wide_opener(Scanner::ScanResult& scan, size_t o, size_t b) {
  WideRun& w = scan.wide_runs.at(o);
  --w.remaining;
  ++w.opens[b];
  return w.remaining == 0;
}

// `resolve_run` for a run of one delimiter, paired before its item is added (a pasted line of
// "*a" is nothing else): one character closes at most one opener, by one character, so the
// search runs once and the run is stored with its final counts. The same pairing, the same
// bottoms and the same stack.
inline void Scanner::push_single_run(ScanResult& scan, Openers& openers, uint8_t flags) {
  ItemList& items = scan.items;
  const size_t at = items.size();
  const unsigned code = flags & 3u;
  const bool can_open = flags & DelimiterRun::kCanOpen;
  // The run as one word, in the layout of DelimiterRun (opens, closes, remaining, flags):
  // built in a register rather than in bytes on the stack.
  uint64_t word = uint64_t{flags} << 56 | uint64_t{1} << 48;
  if (flags & DelimiterRun::kCanClose) {
    PodList<size_t>& stack = openers.stack;
    // The class of a closer with one character left and a length of 1 mod 3.
    // By code and can open; static: a local table was stored on the stack at every run.
    static constexpr std::array<uint8_t, 6> kKeys = {1, 4, 7, 10, 12, 12};
    const size_t key = kKeys[code * 2 + can_open];
    size_t k = stack.size();
    // The bottom is read only when there is an opener to try: half the runs of a pasted line
    // of "*a" meet an empty stack.
    const size_t floor = k != 0 ? openers.bottom[key] : 0;
    const size_t found = single_run_opener(scan, items.data(), stack.data(), k, floor, code, can_open);
    if (found == kNone) {
      openers.bottom[key] = at;
    } else {
      // One character each: Strike for "~", Italic for "*" and "_" (Bold needs two).
      const size_t b = code == 2 ? bit(kInlineStrike) : bit(kInlineItalic);
      bool used_up;
      DelimiterRun& opener = items[found].run();
      if (!opener.wide()) [[likely]] {
        --scan.delimiters_left;
        --opener.remaining;
        ++opener.opens[b];
        used_up = opener.remaining == 0;
      } else {
        scan.use(found, 1);
        scan.count(found, true, b);
        used_up = scan.remaining(found) == 0;
      }
      word = (word & ~(uint64_t{0xFF} << 48)) | uint64_t{1} << (8 * (3 + b));
      stack.resize(k + 1);
      if (used_up) stack.pop_back();
    }
  }
  static_assert(std::endian::native == std::endian::little);
  items.emplace_back(std::bit_cast<DelimiterRun>(word));
  const bool unmatched = (word >> 48 & 0xFF) != 0;
  scan.delimiters_left += unmatched;
  if (can_open && unmatched) openers.stack.push_back(at);
}

// A stretch of single delimiters and the ordinary characters between them (a pasted line of
// "*a" is nothing else), read by loops of their own: what the scan's `flush`, then
// `push_single_run`, then its taking of the characters after would do. A "[" that the bracket
// memo knows to have no "]" within `end` is text here, as the scan's own case takes it (a pasted
// line of "[*" is nothing else). Two passes, each with few values to keep in registers: the
// first lays out the runs (one character left, not yet paired) and the texts between them as
// items, the second pairs the runs in order, as `push_single_run` would have as each was added.
// Stops where anything else begins, or where the item list would have to grow, and leaves that
// to the scan; returns where it stopped (`i` itself when it took nothing) and the pending text.
// REQUIRES: s_[i] a delimiter character whose run within `end` is one long.
Scanner::Stop Scanner::single_runs(ScanResult& scan, Openers& openers, size_t i, size_t end,
                                   size_t pending_from, size_t pending_to) const {
  const char32_t* const src = s_.data();
  const size_t n = n_;
  InlineItem* const items = scan.items.data();
  // Each step adds at most two items (the run and the text after it): the last size at which
  // a step fits. The first also adds the pending text.
  const size_t capacity = scan.items.capacity();
  const size_t first_step = pending_to != pending_from ? 3 : 2;
  if (capacity < first_step || scan.items.size() > capacity - first_step ||
      pending_to - pending_from > UINT32_MAX)
    return {i, pending_from, pending_to, false};
  // The pending text, as `flush`: the texts met below are added as they are met, with no
  // pending text between steps.
  if (pending_to != pending_from) {
    scan.add_texts(ItemKind::Text, pending_from, pending_to - pending_from);
    pending_from = pending_to;
  }
  const size_t first = scan.items.size();
  InlineItem* out = items + first;
  InlineItem* const out_limit = items + (capacity - 2);
  const size_t from = i;
  bool lossy = false;
  size_t texts = 0;  // text items added
  // Every "[" from here on has no "]" after it within `end` (see `known_unclosed`).
  const size_t unclosed_from = tables_.unclosed_from(end);
  // The run's character (as its index in kDelimiterChars) and the class of the one before it,
  // carried from the last step.
  unsigned code = src[i] == '*' ? 0 : src[i] == '_' ? 1 : 2;
  uint8_t prev_class = flank_class(i == 0 ? U' ' : src[i - 1]);
  while (true) {
    const size_t j = i + 1;
    const char32_t after = j >= n ? U' ' : src[j];
    // A run longer than one is the scan's (the first is one long by the caller's promise).
    if (j < end && after == kDelimiterChars[code]) break;
    const uint8_t flags = static_cast<uint8_t>(
        code | 1u << 2 | kRunOpenClose[code * 16 + prev_class * 4 + flank_class(after)]);
    // In the layout of DelimiterRun (opens, closes, remaining, flags): one character left.
    new (out++) InlineItem(InlineItem::delimiter_word(uint64_t{flags} << 56 | uint64_t{1} << 48));
    // The ordinary characters after it, as `take`: beyond ASCII too, so that a line of runs
    // between letters like "é" or ill-formed bytes (read as U+FFFD) stays in this loop; and the
    // brackets known unclosed among them, as the scan's own case takes them. Each character classed by one look (see kRunTextStop); where the
    // loop stops at a delimiter, its code is the class's.
    size_t k = j;
    unsigned stop = kRunStopOther;
    while (k < end) {
      const char32_t d = src[k];
      const uint8_t cls = d < 0x80 ? kRunTextStop[d] : d == kObject ? kRunStopOther : 0;
      if (cls == 0) [[likely]] {
        ++k;
        continue;
      }
      if (cls <= kRunStopDelimiter + 2) {
        stop = cls;
        break;
      }
      if (cls != kRunStopBracket || (k < unclosed_from && !tables_.known_unclosed(k, end))) break;
      lossy |= k + 1 < end && src[k + 1] == '^';
      ++k;
    }
    i = k;
    if (k != j) {
      if (k - j > UINT32_MAX) [[unlikely]] {
        pending_from = j;
        pending_to = k;
        break;
      }
      new (out++) InlineItem{j, static_cast<uint32_t>(k - j), ItemKind::Text, false};
      ++texts;
      prev_class = flank_class(src[k - 1]);
    } else {
      // Right after the run: its character, punctuation.
      prev_class = kFlankPunct;
    }
    if (stop == kRunStopOther || out > out_limit) break;
    code = stop - kRunStopDelimiter;
  }
  const size_t last = static_cast<size_t>(out - items);
  scan.items.set_size(last);
  // Texts in order name the source from its start with nothing between them: with a run among
  // them they never will.
  scan.texts_in_order = false;

  // The pairing, as `push_single_run`. Each run pushes at most one opener: room for all of
  // them taken first (growing as the list would), so that the loop never asks.
  const size_t runs = last - first - texts;
  if (openers.stack.size() + runs > openers.stack.capacity()) [[unlikely]]
    openers.stack.reserve(std::max({size_t{16}, 2 * openers.stack.capacity(),
                                    openers.stack.size() + runs}));
  size_t* const stack = openers.stack.data();
  size_t depth = openers.stack.size();
  size_t* const bottom = openers.bottom.data();
  size_t matches = 0;
  static constexpr std::array<uint8_t, 6> kKeys = {1, 4, 7, 10, 12, 12};  // as push_single_run
  for (size_t at = first; at < last; ++at) {
    InlineItem& item = items[at];
    if (item.kind != ItemKind::Delimiter) continue;
    DelimiterRun& run = item.run();
    const uint8_t flags = run.flags;
    const unsigned code = flags & 3u;
    const bool can_open = flags & DelimiterRun::kCanOpen;
    if (flags & DelimiterRun::kCanClose) {
      const size_t key = kKeys[code * 2 + can_open];
      size_t k = depth;
      const size_t floor = k != 0 ? bottom[key] : 0;
      // As `single_run_opener`, the openers' flags tested together and the counts of a wide
      // one read aside.
      size_t found = kNone;
      while (k-- > 0) {
        const size_t o = stack[k];
        if (o < floor) break;
        const DelimiterRun& opener = items[o].run();
        const uint8_t of = opener.flags;
        if ((of & (DelimiterRun::kCanOpen | 3u)) != (DelimiterRun::kCanOpen | code)) continue;
        const size_t opener_left =
            (of & DelimiterRun::kWide) ? wide_remaining(scan, o) : opener.remaining;
        if (opener_left == 0) continue;
        if (code == 2) {
          if (opener_left != 1) continue;
        } else if (can_open || (of & DelimiterRun::kCanClose)) {
          // The rule of three with a closer of length 1: refused when the opener's length is
          // 2 mod 3 (never both multiples of 3).
          if (opener.length_mod3() == 2) continue;
        }
        found = o;
        break;
      }
      if (found == kNone) {
        bottom[key] = at;
      } else {
        // One character each: Strike for "~", Italic for "*" and "_" (Bold needs two).
        const size_t b = code == 2 ? bit(kInlineStrike) : bit(kInlineItalic);
        DelimiterRun& opener = items[found].run();
        bool used_up;
        if (!opener.wide()) [[likely]] {
          --opener.remaining;
          ++opener.opens[b];
          used_up = opener.remaining == 0;
        } else {
          used_up = use_wide_opener(scan, found, b);
        }
        run.remaining = 0;
        run.closes[b] = 1;
        ++matches;
        depth = used_up ? k : k + 1;
        continue;
      }
    }
    if (can_open) stack[depth++] = at;
  }
  openers.stack.set_size(depth);
  // Each run left one character as text, less the two of each pair.
  scan.delimiters_left += runs - 2 * matches;
  // Every character taken is a run's or a text's, but for a text left pending.
  scan.text_chars += i - from - runs - (pending_to - pending_from);
  return {i, pending_from, pending_to, lossy};
}

// `lay_out_texts` for a scan with no links and no tags (a pasted line of runs and letters):
// texts, code and runs alone. Returns the characters laid out. The inner loop takes the runs
// and the one-character texts and makes no call, so that its values stay in registers (with
// the copies of longer texts in it, they were kept on the stack across the calls).
// With `kRunsLeft`, the characters of runs left unpaired are laid out too (a pasted line of
// "_~", whose crossing pairs leave every other run as text), marked as the general way marks
// them: by what the run closes, not by what it opens.
template <bool kRunsLeft>
[[gnu::noinline]] size_t lay_out_plain_texts(const InlineItem* items, size_t count,
                                             const char32_t* src, bool take_source,
                                             char32_t* chars, uint8_t* marks) {
  size_t at = 0;
  int bold = 0, italic = 0, strike = 0;
  uint8_t now = 0;
  const InlineItem* item = items;
  const InlineItem* const last = items + count;
  while (item != last) {
    for (; item != last; ++item) {
      if (item->kind == ItemKind::Delimiter) {
        const DelimiterRun& run = item->run();
        if constexpr (kRunsLeft) {
          if (run.remaining != 0) {
            const uint64_t word = uint64_t{item->body.words[0]} | uint64_t{item->body.words[1]} << 32;
            if ((word & 0xFFFF'FFFF'FFFFu) == 0) {
              // Neither opening nor closing anything (a single run left as text, most of them):
              // its characters take the marks of the place, which it leaves as they are.
              const char32_t ch = run.ch();
              for (size_t k = run.remaining; k > 0; --k) {
                chars[at] = ch;
                marks[at++] = now;
              }
              continue;
            }
            bold -= run.closes[0];
            italic -= run.closes[1];
            strike -= run.closes[2];
            const uint8_t m =
                static_cast<uint8_t>((bold > 0) | (italic > 0) << 1 | (strike > 0) << 2);
            const char32_t ch = run.ch();
            for (size_t k = run.remaining; k > 0; --k) {
              chars[at] = ch;
              marks[at++] = m;
            }
            bold += run.opens[0];
            italic += run.opens[1];
            strike += run.opens[2];
            now = static_cast<uint8_t>((bold > 0) | (italic > 0) << 1 | (strike > 0) << 2);
            continue;
          }
        }
        bold += run.opens[0] - run.closes[0];
        italic += run.opens[1] - run.closes[1];
        strike += run.opens[2] - run.closes[2];
        now = static_cast<uint8_t>((bold > 0) | (italic > 0) << 1 | (strike > 0) << 2);
        continue;
      }
      if (item->length() != 1) break;
      // Text or Code: no other kind is laid out here.
      if (!take_source) chars[at] = src[item->index()];
      marks[at++] = static_cast<uint8_t>(now | (item->kind == ItemKind::Code ? kInlineCode : 0));
    }
    if (item == last) break;
    const uint8_t m = static_cast<uint8_t>(now | (item->kind == ItemKind::Code ? kInlineCode : 0));
    const uint32_t length = item->length();
    if (!take_source) std::memcpy(chars + at, src + item->index(), length * sizeof(char32_t));
    if (m != 0) std::memset(marks + at, m, length);
    at += length;
    ++item;
  }
  return at;
}

// `flatten`'s texts-only way: the characters and marks of every item laid out from `at` on,
// link labels with their records. A function of its own so that its few counters stay in
// registers (in `flatten` they were kept on the stack, and each item waited on the last one's
// stores).
[[gnu::noinline]] void Scanner::lay_out_texts(const ScanResult& scan, const char32_t* src,
                                              bool take_source, char32_t* chars, uint8_t* marks,
                                              std::array<int, 5>& counters_io,
                                              StyledRefs<InlineLink>& links, size_t& at_out,
                                              size_t& linked_to_out) {
  // Locals, written back at the end: the stores of marks (bytes, which may alias anything)
  // would otherwise reload them at every item.
  size_t at = at_out;
  size_t linked_to = linked_to_out;
  std::array<int, 5> counters = counters_io;
  // The marks of the current place, recomputed only where a counter changes. The counters
  // of Bold, Italic and Strike, which delimiters move, are kept in locals: the stores of
  // marks (bytes, which may alias anything) would otherwise reload them, and the source, at
  // every item.
  uint8_t now = 0;
  int bold = 0, italic = 0, strike = 0;
  const InlineItem* items = scan.items.data();
  const size_t count = scan.items.size();
  for (size_t x = 0; x < count; ++x) {
    const InlineItem& item = items[x];
    switch (item.kind) {
      case ItemKind::Text:
      case ItemKind::Code: {
        const uint8_t m =
            static_cast<uint8_t>(now | (item.kind == ItemKind::Code ? kInlineCode : 0));
        const uint32_t length = item.length();
        const size_t from = item.index();
        if (length == 1) {
          if (!take_source) chars[at] = src[from];
          marks[at] = m;
        } else {
          if (!take_source) std::memcpy(chars + at, src + from, length * sizeof(char32_t));
          if (m != 0) std::memset(marks + at, m, length);
        }
        at += length;
        break;
      }
      case ItemKind::Delimiter: {
        const DelimiterRun& run = item.run();
        if (!run.wide()) [[likely]] {
          bold += run.opens[0] - run.closes[0];
          italic += run.opens[1] - run.closes[1];
          strike += run.opens[2] - run.closes[2];
        } else {
          bold += scan.opens(x, 0) - scan.closes(x, 0);
          italic += scan.opens(x, 1) - scan.closes(x, 1);
          strike += scan.opens(x, 2) - scan.closes(x, 2);
        }
        // Only Bold, Italic and Strike move here.
        now =
            static_cast<uint8_t>((now & ~7u) | (bold + counters[0] > 0) |
                                 (italic + counters[1] > 0) << 1 | (strike + counters[2] > 0) << 2);
        break;
      }
      case ItemKind::MarkToggle:
        counters[bit(static_cast<uint8_t>(item.index()))] += item.open ? 1 : -1;
        now = static_cast<uint8_t>((bold + counters[0] > 0) | (italic + counters[1] > 0) << 1 |
                                   (strike + counters[2] > 0) << 2 | (counters[3] > 0) << 3 |
                                   (counters[4] > 0) << 4);
        break;
      case ItemKind::Link: {
        const LinkItem& link = scan.links[item.index()];
        const size_t length = link.size();
        if (length == 0) break;
        if (!link.text) {
          std::memcpy(chars + at, src + link.plain_from, length * sizeof(char32_t));
          if (now != 0) std::memset(marks + at, now, length);
        } else {
          const StyledText& t = *link.text;
          std::memcpy(chars + at, t.chars.data(), length * sizeof(char32_t));
          const uint8_t* label_marks = t.marks.data();
          for (size_t k = 0; k < length; ++k)
            marks[at + k] = static_cast<uint8_t>(label_marks[k] | now);
        }
        // The texts since the last label hold none: laid out in one step, as their
        // characters one by one would be.
        links.append(at - linked_to, nullptr);
        links.append(length, link.link);
        at += length;
        linked_to = at;
        break;
      }
      case ItemKind::Embed:
        break;
    }
  }
  at_out = at;
  linked_to_out = linked_to;
  counters_io = counters;
}

StyledText Scanner::flatten(ScanResult& scan, std::vector<char32_t>* source) {
  StyledText out;
  std::array<int, 5> counters{};
  auto current = [&] {
    uint8_t m = 0;
    for (size_t b = 0; b < 5; ++b) m |= static_cast<uint8_t>((counters[b] > 0) << b);
    return m;
  };
  // The characters of the texts, and whether they are the whole source in order.
  const size_t text_chars = scan.text_chars;
  const bool whole_source = source != nullptr && scan.texts_in_order && text_chars == n_;
  const size_t left_as_text = scan.delimiters_left;  // delimiter characters
  // Without embeds or delimiter characters left as text, the characters are the texts' and
  // the link labels' alone: copied range by range, or, when they are the whole source (most
  // lines of prose), the source itself taken; the marks are laid out item by item. A label
  // holding an embed goes the general way.
  size_t label_chars = 0;
  bool labels_plain = true;
  for (const LinkItem& link : scan.links) {
    label_chars += link.size();
    labels_plain = labels_plain && !link.has_embeds();
  }
  const bool texts_only = scan.embeds.empty() && labels_plain && left_as_text == 0;
  if (texts_only && texts_shortcut_on) {
    const bool with_links = !scan.links.empty();
    const bool take_source = whole_source && !with_links;
    const size_t total = text_chars + label_chars;
    // The marks laid out in place over a zeroed list: unmarked items cost nothing, a marked
    // letter one store; the characters, when copied, likewise (a letter a store).
    if (!take_source) out.chars.resize(total);
    char32_t* chars = out.chars.data();
    out.marks.resize(total);
    uint8_t* marks = out.marks.data();
    // With links, each character's record is laid out in order, as the general way does.
    if (with_links) out.links.reserve(total, scan.links.size());
    size_t at = 0;
    size_t linked_to = 0;  // characters whose record (none for texts) is laid out
    if (!with_links && scan.mark_toggles == 0 && scan.wide_runs.empty()) {
      at = lay_out_plain_texts<false>(scan.items.data(), scan.items.size(), s_.data(),
                                      take_source, chars, marks);
    } else {
      lay_out_texts(scan, s_.data(), take_source, chars, marks, counters, out.links, at,
                    linked_to);
    }
    if (take_source) out.chars = std::move(*source);
    if (with_links) {
      out.links.append(at - linked_to, nullptr);
    } else {
      out.links.resize(out.chars.size());
    }
    out.embeds.resize(out.chars.size());
    return out;
  }
  size_t total = text_chars + scan.embeds.size();
  total += left_as_text;
  for (const LinkItem& link : scan.links) total += link.size();
  out.chars.reserve(total);
  out.marks.reserve(total);
  out.links.reserve(total);
  out.embeds.reserve(total);
  // Plain characters in bulk: no link, no embed.
  auto append_plain = [&](size_t from, size_t length, uint8_t m) {
    if (length == 1) {
      // A letter between delimiters: four pushes into reserved lists, no range inserts.
      out.chars.push_back(s_[from]);
      out.marks.push_back(m);
      out.links.emplace_back();
      out.embeds.emplace_back();
      return;
    }
    out.chars.insert(out.chars.end(), s_.begin() + static_cast<ptrdiff_t>(from),
                     s_.begin() + static_cast<ptrdiff_t>(from + length));
    out.marks.insert(out.marks.end(), length, m);
    out.links.resize(out.links.size() + length);
    out.embeds.resize(out.embeds.size() + length);
  };
  for (size_t x = 0; x < scan.items.size(); ++x) {
    const InlineItem& item = scan.items[x];
    switch (item.kind) {
      case ItemKind::Text:
        append_plain(item.index(), item.length(), current());
        break;
      case ItemKind::Delimiter: {
        const DelimiterRun& run = item.run();
        if (!run.wide()) [[likely]] {
          for (size_t b = 0; b < 3; ++b) counters[b] -= run.closes[b];
        } else {
          for (size_t b = 0; b < 3; ++b) counters[b] -= scan.closes(x, b);
        }
        uint8_t m = current();
        const char32_t ch = run.ch();
        for (size_t k = scan.remaining(x); k > 0; --k) {
          out.chars.push_back(ch);
          out.marks.push_back(m);
          out.links.emplace_back();
          out.embeds.emplace_back();
        }
        if (!run.wide()) [[likely]] {
          for (size_t b = 0; b < 3; ++b) counters[b] += run.opens[b];
        } else {
          for (size_t b = 0; b < 3; ++b) counters[b] += scan.opens(x, b);
        }
        break;
      }
      case ItemKind::Code:
        append_plain(item.index(), item.length(), current() | kInlineCode);
        break;
      case ItemKind::Embed:
        styled_text_push(out, kObject, current() & 0x0F, nullptr, scan.embeds[item.index()]);
        break;
      case ItemKind::Link: {
        uint8_t m = current();
        const LinkItem& link = scan.links[item.index()];
        const size_t length = link.size();
        if (length == 0) break;
        if (!link.text) {
          out.chars.insert(out.chars.end(), s_.begin() + static_cast<ptrdiff_t>(link.plain_from),
                           s_.begin() + static_cast<ptrdiff_t>(link.plain_from + length));
          out.marks.insert(out.marks.end(), length, m);
          out.links.append(length, link.link);
          out.embeds.resize(out.embeds.size() + length);
          break;
        }
        const StyledText& t = *link.text;
        // The label in bulk: its characters and marks copied, the link's record laid over all
        // of them in one slot (as a push per character would share one).
        const size_t at = out.chars.size();
        out.chars.insert(out.chars.end(), t.chars.begin(), t.chars.end());
        out.marks.insert(out.marks.end(), t.marks.begin(), t.marks.end());
        if (m != 0) {
          uint8_t* marks = out.marks.data() + at;
          for (size_t k = 0; k < length; ++k) marks[k] = static_cast<uint8_t>(marks[k] | m);
        }
        out.links.append(length, link.link);
        if (t.embeds.any()) {
          for (size_t k = 0; k < length; ++k) out.embeds.push_back(t.embeds[k]);
        } else {
          out.embeds.resize(out.embeds.size() + length);
        }
        break;
      }
      case ItemKind::MarkToggle:
        counters[bit(static_cast<uint8_t>(item.index()))] += item.open ? 1 : -1;
        break;
    }
  }
  return out;
}

bool bare_url_may_follow(char32_t c) {
  return md_space(c) || c == '(' || c == '*' || c == '_' || c == '~';
}

bool bare_url_trailing(char32_t c) {
  switch (c) {
    case '?':
    case '!':
    case '.':
    case ',':
    case ':':
    case '*':
    case '_':
    case '~':
    case '\'':
    case '"':
    case ';':
      return true;
    default:
      return false;
  }
}

// Whether the characters hold "http" or "www.", in one pass that stops only at "h" and "w".
bool holds_address_start(const std::vector<char32_t>& chars) {
  const char32_t* c = chars.data();
  const size_t n = chars.size();
  for (size_t k = 0; k + 4 <= n; ++k) {
    if (c[k] == U'h') {
      if (c[k + 1] == U't' && c[k + 2] == U't' && c[k + 3] == U'p') return true;
    } else if (c[k] == U'w') {
      if (c[k + 1] == U'w' && c[k + 2] == U'w' && c[k + 3] == U'.') return true;
    }
  }
  return false;
}

// The leftmost match at or after `from` of the bare-address pattern,
// (?:https?://|www\.)[^\t\n\x0B\x0C\r <]+, read by hand over the characters (asking RE2
// cost more than the rest of a short line's parse): [start, end), or {n, n} for none. A
// surrogate or a value past U+10FFFF is written as U+FFFD for the pattern, which it takes too.
std::pair<size_t, size_t> next_bare_url(const char32_t* c, size_t from, size_t n) {
  const auto ends_address = [](char32_t x) {
    return x == ' ' || x == '<' || (x >= '\t' && x <= '\r');
  };
  for (size_t k = from; k + 4 < n; ++k) {
    size_t body = 0;
    if (c[k] == U'h') {
      if (c[k + 1] != U't' || c[k + 2] != U't' || c[k + 3] != U'p') continue;
      size_t p = k + 4;
      if (c[p] == U's') ++p;
      if (p + 3 < n && c[p] == U':' && c[p + 1] == U'/' && c[p + 2] == U'/') body = p + 3;
    } else if (c[k] == U'w') {
      if (c[k + 1] == U'w' && c[k + 2] == U'w' && c[k + 3] == U'.') body = k + 4;
    }
    if (body == 0 || ends_address(c[body])) continue;
    size_t e = body + 1;
    while (e < n && !ends_address(c[e])) ++e;
    return {k, e};
  }
  return {n, n};
}

// One match of the bare-address pattern over characters [s, e): trimmed, and linked unless it
// is too short or meets a link, code or an embed.
void link_bare_url(StyledText& text, size_t s, size_t e) {
  if (s > 0 && !bare_url_may_follow(text.chars[s - 1])) return;
  while (e > s && bare_url_trailing(text.chars[e - 1])) --e;
  size_t opens = 0;
  size_t closes = 0;
  for (size_t k = s; k < e; ++k) {
    if (text.chars[k] == '(') ++opens;
    if (text.chars[k] == ')') ++closes;
  }
  while (e > s && text.chars[e - 1] == ')' && closes > opens) {
    --e;
    --closes;
  }
  if (e - s < 5) return;
  for (size_t k = s; k < e; ++k)
    if (text.links[k] || (text.marks[k] & kInlineCode) || text.chars[k] == kObject) return;
  auto record = std::make_shared<InlineLink>();
  record->target = encode(text.chars, s, e);
  if (record->target.starts_with("www.")) record->target.insert(0, "http://");
  record->kind = InlineLinkKind::BareUrl;
  for (size_t k = s; k < e; ++k) text.links.set(k, record);
}

void link_bare_urls(StyledText& text) {
  if (!holds_address_start(text.chars)) return;
  const size_t n = text.size();
  for (size_t from = 0; from < n;) {
    const auto [s, e] = next_bare_url(text.chars.data(), from, n);
    if (s == n) break;
    from = e;
    link_bare_url(text, s, e);
  }
}

int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

bool is_letter(char32_t c) {
  if (c > 0xFFFF) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  int8_t cat = category(c);
  return cat == U_LOWERCASE_LETTER || cat == U_MODIFIER_LETTER || cat == U_OTHER_LETTER ||
         cat == U_TITLECASE_LETTER || cat == U_UPPERCASE_LETTER;
}

bool is_letter_or_digit(char32_t c) {
  if (c > 0xFFFF) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || is_letter(c);
  return is_letter(c) || category(c) == U_DECIMAL_DIGIT_NUMBER;
}


// The backticks of `s[from, n)`, sixteen characters a step (the count walked a character at a
// time took a tenth of a long line's reading).
inline size_t count_backticks(const char32_t* s, size_t from, size_t n) {
  size_t j = from;
  size_t count = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(U'`'));
  // Each lane counts down by one per backtick (a match is all ones): four lanes of 32 bits,
  // emptied before they could wrap.
  while (n - j >= 16) {
    __m128i lanes = _mm_setzero_si128();
    const size_t steps = std::min<size_t>((n - j) / 16, size_t{1} << 28);
    for (size_t k = 0; k < steps; ++k, j += 16) {
      const auto* p = reinterpret_cast<const __m128i*>(s + j);
      const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(p), want);
      const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), want);
      const __m128i c = _mm_cmpeq_epi32(_mm_loadu_si128(p + 2), want);
      const __m128i d = _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), want);
      lanes = _mm_add_epi32(lanes, _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d)));
    }
    alignas(16) uint32_t part[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), _mm_sub_epi32(_mm_setzero_si128(), lanes));
    count += size_t{part[0]} + part[1] + part[2] + part[3];
  }
#endif
  for (; j < n; ++j) count += s[j] == U'`';
  return count;
}

}  // namespace

BacktickRuns::BacktickRuns(const std::vector<char32_t>& chars) {
  size_t n = chars.size();
  const char32_t* s = chars.data();
  size_t i = find_char(s, 0, n, U'`');
  if (i >= n) return;
  // Past the few runs the buffers hold in place, room for as many runs as backticks (a line
  // of code spans grew both lists by doubling, copying them a dozen times).
  {
    const size_t backticks = count_backticks(s, i, n);
    starts_.reserve(backticks);
    lengths_.reserve(backticks);
  }
  auto add = [&](size_t start, size_t length) {
    starts_.push_back(start);
    lengths_.push_back(length);
    longest_ = std::max(longest_, length);
  };
  size_t j = i;
  bool open = false;  // a run begun before `j` and not yet ended
  size_t open_from = 0;
#if defined(__SSE2__)
  // Sixteen characters a step as a mask of their backticks, each run's ends found by bit
  // tests (a line dense with code spans has a run every few characters, and a search for
  // each cost more than the looking); after two blocks without one, the library's search.
  const __m128i want = _mm_set1_epi32(static_cast<int>(U'`'));
  unsigned empty_blocks = 0;
  while (n - j >= 16) {
    const auto* p = reinterpret_cast<const __m128i*>(s + j);
    const __m128i ab = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(p), want),
                                       _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), want));
    const __m128i cd = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(p + 2), want),
                                       _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), want));
    const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(ab, cd)));
    if (m == 0 && !open) {
      if (++empty_blocks == 2) {
        empty_blocks = 0;
        j = find_char(s, j + 16, n, U'`');
        continue;
      }
      j += 16;
      continue;
    }
    empty_blocks = 0;
    uint32_t rest = m;
    if (open) {
      const uint32_t other = ~m & 0xFFFFu;
      if (other == 0) {
        j += 16;
        continue;
      }
      const auto e = static_cast<unsigned>(std::countr_zero(other));
      add(open_from, j + e - open_from);
      open = false;
      rest &= 0xFFFFu << e;
    }
    while (rest != 0) {
      const auto b = static_cast<unsigned>(std::countr_zero(rest));
      const uint32_t other = ~m & (0xFFFFu << b) & 0xFFFFu;
      if (other == 0) {
        open = true;
        open_from = j + b;
        break;
      }
      const auto e = static_cast<unsigned>(std::countr_zero(other));
      add(j + b, e - b);
      rest &= 0xFFFFu << e;
    }
    j += 16;
  }
#endif
  for (; j < n; ++j) {
    if (s[j] == U'`') {
      if (!open) {
        open = true;
        open_from = j;
      }
    } else if (open) {
      add(open_from, j - open_from);
      open = false;
    }
  }
  if (open) add(open_from, n - open_from);
}

BacktickRuns::BacktickRuns(std::string_view bytes) {
  const char* s = bytes.data();
  const size_t n = bytes.size();
  const void* first = std::memchr(s, '`', n);
  if (first == nullptr) return;
  size_t i = static_cast<size_t>(static_cast<const char*>(first) - s);
  const auto backticks = static_cast<size_t>(std::count(s + i, s + n, '`'));
  starts_.reserve(backticks);
  lengths_.reserve(backticks);
  while (i < n) {
    size_t j = i + 1;
    while (j < n && s[j] == '`') ++j;
    starts_.push_back(i);
    lengths_.push_back(j - i);
    longest_ = std::max(longest_, j - i);
    const void* next = j < n ? std::memchr(s + j, '`', n - j) : nullptr;
    i = next == nullptr ? n : static_cast<size_t>(static_cast<const char*>(next) - s);
  }
}

// The runs by length, built when a search first needs them: the scan mostly finds a closer
// among the next few runs (a pasted line of code spans, the very next), and never asks.
void BacktickRuns::sort_by_length() const {
  sorted_ = true;
  const size_t runs = starts_.size();
  const size_t longest = longest_;
  by_length_.assign(runs, {0, 0});
  if (runs > 1 && longest <= 2 * runs + 64) {
    // By length, starts in order within a length: counted, then placed (a pasted line of code
    // spans is thousands of runs of a few dozen lengths, which a comparison sort took long on).
    std::vector<size_t> at(longest + 2, 0);
    for (size_t k = 0; k < runs; ++k) ++at[lengths_[k] + 1];
    for (size_t len = 1; len < at.size(); ++len) at[len] += at[len - 1];
    for (size_t k = 0; k < runs; ++k) by_length_[at[lengths_[k]]++] = {lengths_[k], starts_[k]};
  } else {
    for (size_t k = 0; k < runs; ++k) by_length_[k] = {lengths_[k], starts_[k]};
    if (runs > 1) std::sort(by_length_.begin(), by_length_.end());
  }
}

// The tree of maxima, built when `next_at_least` is first asked (only the equation pre-pass
// asks).
void BacktickRuns::build_tree() const {
  tree_built_ = true;
  const size_t runs = starts_.size();
  while (leaves_ < runs) leaves_ *= 2;
  tree_.assign(2 * leaves_, 0);
  for (size_t i = 0; i < runs; ++i) tree_[leaves_ + i] = lengths_[i];
  for (size_t i = leaves_; i-- > 1;) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
}

size_t BacktickRuns::run_end_searched(size_t pos) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
  const auto k = static_cast<size_t>(it - starts_.begin()) - 1;
  cursor_ = k;
  return starts_[k] + lengths_[k];
}

namespace {

// Outside code spans, for `inline_markdown_code_span_reading`: 0 plain, 1 meaningful, 2 "&"
// (a character reference when a letter or "#" follows), 3 "$", 4 the first byte of U+FFFC,
// 5 "\\".
constexpr std::array<uint8_t, 256> kCodeTextClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t[0x7F] = 1;
  for (unsigned char c : std::string_view("*_~[<")) t[c] = 1;
  t['&'] = 2;
  t['$'] = 3;
  t[0xEF] = 4;
  t['\\'] = 5;
  return t;
}();

}  // namespace

bool inline_markdown_code_span_reading(std::string_view text, bool dollars_plain,
                                       std::vector<CodeSpanPiece>& pieces) {
  pieces.clear();
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Without a backtick this is the plain reading, which its own readers ask for: a pasted line
  // of brackets or of ill-formed bytes is answered by one search.
  const void* tick = n == 0 ? nullptr : std::memchr(b, '`', n);
  if (tick == nullptr) return false;
  // Markup before the first backtick, outside any code span, ends the reading before the runs
  // are gathered (a pasted line of "~`" and its written form start with a "~").
  for (size_t i = 0, first = static_cast<size_t>(static_cast<const unsigned char*>(tick) - b);
       i < first; ++i) {
    const uint8_t k = kCodeTextClass[b[i]];
    if (k == 1) return false;
    if (k == 5 && i + 1 < n && is_ascii_punct(b[i + 1])) ++i;
  }
  // So does markup after the last backtick, which no code span reaches (a pasted line of "`*"
  // or "`["); its first byte follows a backtick, so no escape runs into it.
  {
    const auto* last = static_cast<const unsigned char*>(memrchr(b, '`', n));
    for (size_t i = static_cast<size_t>(last - b) + 1; i < n; ++i) {
      const uint8_t k = kCodeTextClass[b[i]];
      if (k == 1) return false;
      if (k == 5) {
        if (i + 1 == n) return false;
        if (is_ascii_punct(b[i + 1])) ++i;
      }
    }
  }
  // Whether the bytes [x, y) outside the code spans read as text; `escapes` is set when a
  // backslash escape stands among them, and `*takes_y` when the last one takes the byte at y
  // (a backtick, which is then text).
  bool escapes = false;
  auto plain = [&](size_t x, size_t y, bool* takes_y) {
    *takes_y = false;
    for (size_t i = x; i < y; ++i) {
      switch (kCodeTextClass[b[i]]) {
        case 0:
          continue;
        case 2: {
          const unsigned char after = i + 1 < n ? b[i + 1] : ' ';
          if (after == '#' || static_cast<unsigned>((after | 0x20) - 'a') < 26u) return false;
          continue;
        }
        case 3:
          if (dollars_plain) continue;
          return false;
        case 4:
          if (i + 2 < n && b[i + 1] == 0xBF && b[i + 2] == 0xBC) return false;
          continue;
        case 5:
          // A final backslash is lossy; before ASCII punctuation it is an escape, before
          // anything else a character.
          if (i + 1 == n) return false;
          if (!is_ascii_punct(b[i + 1])) continue;
          escapes = true;
          if (i + 1 == y) {
            *takes_y = true;
            return true;
          }
          ++i;
          continue;
        default:
          return false;
      }
    }
    return true;
  };
  // The maximal runs in order. The scan meets a run at its start, or one byte in when an
  // escape took its first backtick; it closes at the next maximal run of its length (inside a
  // code span nothing is escaped), looked up among the runs sorted by length.
  std::vector<size_t> starts, lengths;
  size_t longest = 0;
  // Found 64 bytes at a time from the block's mask of backticks, a run's start and end each
  // from the lowest set bit (a line of code spans is mostly backticks).
  constexpr size_t kOpen = std::numeric_limits<size_t>::max();
  size_t run_from = kOpen;  // the start of a run not ended yet
  auto end_run = [&](size_t at) {
    starts.push_back(run_from);
    lengths.push_back(at - run_from);
    longest = std::max(longest, at - run_from);
    run_from = kOpen;
  };
  // Gathered a stretch at a time: most texts that are not such a reading stop near their
  // start (a pasted line of "`~" at its second code span), so the runs of the first few
  // kilobytes are found, and those of the rest only when the walk needs them. `q`: where the
  // gathering stopped, always outside a run.
  size_t q = 0;
  auto gather = [&](size_t limit) {
#if defined(__SSE2__)
    for (; q + 64 <= n && q < limit; q += 64) {
      uint64_t ticks = 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + q + 16 * k));
        ticks |= static_cast<uint64_t>(static_cast<uint32_t>(
                     _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('`')))))
                 << (16 * k);
      }
      if (ticks == 0 && run_from == kOpen) continue;
      for (unsigned pos = 0; pos < 64;) {
        if (run_from == kOpen) {
          const uint64_t rest = ticks >> pos;
          if (rest == 0) break;
          pos += static_cast<unsigned>(std::countr_zero(rest));
          run_from = q + pos;
        }
        // Past the block's end the shifted bits read as backticks: the run goes on.
        const uint64_t rest = ~ticks >> pos;
        if (rest == 0) break;
        pos += static_cast<unsigned>(std::countr_zero(rest));
        end_run(q + pos);
      }
    }
#endif
    // A run that reaches the limit is gathered whole.
    for (; q < n && (q < limit || run_from != kOpen); ++q) {
      if (b[q] == '`') {
        if (run_from == kOpen) run_from = q;
      } else if (run_from != kOpen) {
        end_run(q);
      }
    }
    if (q == n && run_from != kOpen) end_run(n);
  };
  gather(4096);
  constexpr size_t kNoNext = std::numeric_limits<size_t>::max();
  // The next run of a run's own length among those gathered, found for all from the back
  // through the last run of each length (a table by length where the lengths are few); found
  // again once the rest is gathered.
  std::vector<size_t> next_same;
  // (length, index) in order, for the rest of a run after an escaped backtick: sorted the
  // first time one asks.
  std::vector<std::pair<size_t, size_t>> by_length;
  auto index_runs = [&] {
    const size_t runs = starts.size();
    next_same.assign(runs, kNoNext);
    by_length.clear();
    if (longest <= 4 * runs + 4096) {
      std::vector<size_t> last(longest + 1, kNoNext);
      for (size_t k = runs; k-- > 0;) {
        next_same[k] = last[lengths[k]];
        last[lengths[k]] = k;
      }
    } else {
      std::unordered_map<size_t, size_t> last;
      for (size_t k = runs; k-- > 0;) {
        auto [it, fresh] = last.try_emplace(lengths[k], k);
        if (!fresh) {
          next_same[k] = it->second;
          it->second = k;
        }
      }
    }
  };
  index_runs();
  // The rest of the text's runs, when the walk needs one past those gathered.
  auto gather_rest = [&] {
    if (q == n) return false;
    gather(n);
    index_runs();
    return true;
  };
  pieces.reserve(2 * starts.size() + 1);
  auto next_of_length = [&](size_t length, size_t k) {
    if (length == lengths[k]) return next_same[k];
    const size_t runs = starts.size();
    if (by_length.empty()) {
      by_length.reserve(runs);
      for (size_t r = 0; r < runs; ++r) by_length.emplace_back(lengths[r], r);
      std::sort(by_length.begin(), by_length.end());
    }
    const auto it = std::lower_bound(by_length.begin(), by_length.end(),
                                     std::make_pair(length, k + 1));
    return it != by_length.end() && it->first == length ? it->second : kNoNext;
  };
  // `text_from`: where the text piece being gathered began; `checked`: up to where its bytes
  // were read.
  size_t text_from = 0, checked = 0;
  auto end_text = [&](size_t at) {
    if (at > text_from) pieces.push_back({text_from, at, false, escapes});
    escapes = false;
  };
  for (size_t k = 0;;) {
    if (k == starts.size() && (!gather_rest() || k == starts.size())) break;
    bool taken = false;
    if (!plain(checked, starts[k], &taken)) return false;
    // The opening run: the maximal one, or the rest of it after an escaped backtick.
    const size_t open = starts[k] + (taken ? 1 : 0);
    const size_t length = starts[k] + lengths[k] - open;
    size_t close = length == 0 ? kNoNext : next_of_length(length, k);
    if (close == kNoNext && length != 0 && gather_rest()) close = next_of_length(length, k);
    if (close == kNoNext) {
      // No run of its length follows: the run is text.
      checked = starts[k] + lengths[k];
      ++k;
      continue;
    }
    end_text(open);
    size_t a = starts[k] + lengths[k];
    size_t e = starts[close];
    if (e - a > 1 && b[a] == ' ' && b[e - 1] == ' ') {
      bool all_white = true;
      for (size_t pos = a; pos < e && all_white;) all_white = md_space(utf8_decode_at(text, pos));
      if (!all_white) ++a, --e;
    }
    pieces.push_back({a, e, true, false});
    text_from = checked = starts[close] + lengths[close];
    k = close + 1;
  }
  bool taken = false;
  if (!plain(checked, n, &taken)) return false;
  // Last: most texts that are not such a reading stop at a byte outside a code span first.
  if (!is_well_formed_utf8(text)) return false;
  end_text(n);
  return true;
}

namespace {

// For `inline_markdown_unpaired_reading`: 0 plain, 1 not read here (a character reference
// may begin at "&"), then "`", "*", "_", "~", "[", "]", the first byte of U+FFFC, "\\" and "$".
constexpr std::array<uint8_t, 256> kUnpairedClass = [] {
  std::array<uint8_t, 256> t{};
  t['<'] = 1;
  t['$'] = 10;
  t['&'] = 1;
  t['\\'] = 9;
  t['`'] = 2;
  t['*'] = 3;
  t['_'] = 4;
  t['~'] = 5;
  t['['] = 6;
  t[']'] = 7;
  t[0xEF] = 8;
  return t;
}();

bool unpaired_reading_on = true;
// The first byte from `i` on that `kUnpairedClass` does not class plain, or `n`. Out of line:
// its constants, set up where it is called, cost a short text more than its bytes.
[[gnu::noinline]] size_t unpaired_stop(const unsigned char* b, size_t i, size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(eq('`'), eq('*')), _mm_or_si128(eq('_'), eq('~'))),
        _mm_or_si128(
            _mm_or_si128(_mm_or_si128(eq('['), eq(']')), _mm_or_si128(eq('\\'), eq('&'))),
            _mm_or_si128(_mm_or_si128(eq('<'), eq('$')), eq('\xEF'))));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(any));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  while (i < n && kUnpairedClass[b[i]] == 0) ++i;
  return i;
}
// Longer texts spread the scan's set-up over their characters, and most prose pairs its marks
// somewhere: looked for here, they would pay a pass for nothing.
constexpr size_t kUnpairedMax = 256;

}  // namespace

bool inline_markdown_unpaired_reading(std::string_view text, bool* lossy, bool* dollars,
                                      bool dollars_plain) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n > kUnpairedMax || !unpaired_reading_on) return false;
  // A code span closes at the next run of its opener's length, emphasis and strike-through
  // pair two runs of one character, a link needs a "]": with every backtick run of a length
  // of its own, one run of each delimiter character and no "[" with a "]" nothing pairs,
  // and the scan takes every character as text. All of it in two words: a text that pairs
  // its marks is told so in a few steps.
  enum : unsigned { kOpen = 8, kClose = 16, kLossy = 32 };  // below: a run of "*", "_", "~"
  unsigned seen = 0;
  uint64_t tick_lengths = 0;  // bit L: a backtick run of L seen
  for (size_t i = 0; i < n;) {
    // Ordinary bytes sixteen at a time: a paragraph of prose that turns out to pair its marks
    // is passed over to its second run or its link without a look at each byte.
    if (n - i >= 16 && kUnpairedClass[b[i]] == 0) {
      i = unpaired_stop(b, i, n);
      if (i >= n) break;
    }
    const unsigned char c = b[i];
    const uint8_t k = kUnpairedClass[c];
    switch (k) {
      case 0:
        ++i;
        continue;
      case 2: {
        size_t j = i + 1;
        while (j < n && b[j] == '`') ++j;
        if (j - i >= 64) return false;
        const uint64_t bit = uint64_t{1} << (j - i);
        if (tick_lengths & bit) return false;
        tick_lengths |= bit;
        i = j;
        continue;
      }
      case 3:
      case 4:
      case 5: {
        size_t j = i + 1;
        while (j < n && b[j] == c) ++j;
        // (Three "~" or more are text.)
        if (k != 5 || j - i < 3) {
          const unsigned bit = 1u << (k - 3);
          if (seen & bit) return false;
          seen |= bit;
        }
        i = j;
        continue;
      }
      case 6:
        // Text, lossy before "^" (a footnote's start), as the scan reads a "[" that closes
        // nothing.
        if (seen & kClose) return false;
        seen |= kOpen | (i + 1 < n && b[i + 1] == '^' ? kLossy : 0u);
        ++i;
        continue;
      case 7:
        if (seen & kOpen) return false;
        seen |= kClose;
        ++i;
        continue;
      case 8:
        if (i + 2 < n && b[i + 1] == 0xBF && b[i + 2] == 0xBC) return false;
        ++i;
        continue;
      case 9:
        // Before anything but ASCII punctuation a character; last, a lossy one. An escape
        // drops its backslash: read by the parse.
        if (i + 1 == n) {
          seen |= kLossy;
        } else if (is_ascii_punct(b[i + 1])) {
          return false;
        }
        ++i;
        continue;
      case 10:
        // A character to the scan; to a reader that takes equations, one only where they pair
        // into none, which the caller asks. Without inline equations, a character like another.
        if (!dollars_plain) {
          if (dollars == nullptr) return false;
          *dollars = true;
        }
        ++i;
        continue;
      default:
        return false;
    }
  }
  *lossy = (seen & kLossy) != 0;
  return true;
}

std::optional<bool> inline_markdown_code_span_readings_equal(std::string_view a,
                                                             std::string_view b) {
  std::vector<CodeSpanPiece> pa, pb;
  if (!inline_markdown_code_span_reading(a, true, pa) ||
      !inline_markdown_code_span_reading(b, true, pb))
    return std::nullopt;
  // The characters of each piece (both texts are well-formed), its escapes undone, one after
  // another; each carries the code mark of its piece.
  std::vector<std::string> held;
  held.reserve(pa.size() + pb.size());
  auto piece_texts = [&](std::string_view t, const std::vector<CodeSpanPiece>& ps) {
    std::vector<std::pair<std::string_view, bool>> out;
    out.reserve(ps.size());
    for (const CodeSpanPiece& p : ps) {
      std::string_view v = t.substr(p.from, p.to - p.from);
      if (p.escaped) v = held.emplace_back(unescape_backslashes(v));
      out.emplace_back(v, p.code);
    }
    return out;
  };
  const auto xa = piece_texts(a, pa);
  const auto xb = piece_texts(b, pb);
  bool marks_differ_on_white = false;
  size_t ka = 0, kb = 0, oa = 0, ob = 0;
  while (ka < xa.size() && kb < xb.size()) {
    const auto& [x, x_code] = xa[ka];
    const auto& [y, y_code] = xb[kb];
    const size_t len = std::min(x.size() - oa, y.size() - ob);
    const std::string_view sx = x.substr(oa, len);
    if (sx != y.substr(ob, len)) return false;
    if (x_code != y_code) {
      // Pieces end at character starts, so the stretch is whole characters.
      for (size_t pos = 0; pos < sx.size();) {
        if (!md_space(utf8_decode_at(sx, pos))) return false;
      }
      marks_differ_on_white = true;
    }
    oa += len;
    ob += len;
    if (oa == x.size()) ++ka, oa = 0;
    if (ob == y.size()) ++kb, ob = 0;
  }
  // Characters left on one side only (pieces are never empty).
  if (ka < xa.size() || kb < xb.size()) return false;
  if (marks_differ_on_white) return std::nullopt;
  return true;
}

size_t BacktickRuns::next_exact(size_t length, size_t from, size_t end) const {
  // The scan asks just after `run_end` found the run before `from`: the closer is mostly one
  // of the next few runs in text order (a line of code spans, the very next), looked at before
  // the search among all runs by length. The first of them at or after `from` of the length is
  // the one the search would find.
  const size_t m = starts_.size();
  if (size_t k = cursor_; k < m && starts_[k] < from) {
    for (const size_t last = std::min(m, k + 5); ++k < last;) {
      if (starts_[k] < from || lengths_[k] != length) continue;
      if (starts_[k] + length > end) return kNoRun;
      // The scan asks `run_end` next of a run after this closer.
      cursor_ = k;
      return starts_[k];
    }
  }
  if (!sorted_) sort_by_length();
  auto it = std::lower_bound(by_length_.begin(), by_length_.end(), std::make_pair(length, from));
  if (it == by_length_.end() || it->first != length || it->second + length > end) return kNoRun;
  return it->second;
}

size_t BacktickRuns::next_at_least(size_t length, size_t from) const {
  size_t m = starts_.size();
  size_t i =
      static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), from) - starts_.begin());
  if (i >= m) return kNoRun;
  if (!tree_built_) build_tree();
  size_t node = leaves_ + i;
  if (tree_[node] >= length) return starts_[i];
  // Up until a right sibling holds a long enough run, then down to its leftmost such leaf.
  while (node > 1) {
    if ((node & 1) == 0 && tree_[node + 1] >= length) {
      node = node + 1;
      while (node < leaves_) node = tree_[2 * node] >= length ? 2 * node : 2 * node + 1;
      size_t index = node - leaves_;
      return index < m ? starts_[index] : kNoRun;
    }
    node /= 2;
  }
  return kNoRun;
}

bool is_md_punctuation(char32_t c) {
  if (c < 0x80) return is_ascii_punct(c);
  if (c > 0xFFFF) return false;
  // U+FFFD, which every ill-formed byte reads as, is a symbol (So): answered without the
  // property lookup, which a line of ill-formed bytes and delimiters asks at every delimiter.
  if (c == 0xFFFD) return true;
  switch (category(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_MATH_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string unescape_backslashes(std::string_view text) {
  size_t at = text.find('\\');
  if (at == std::string_view::npos) return std::string(text);
  const char* p = text.data();
  const size_t n = text.size();
  // Sixteen bytes are stored at a time and the write moves on past those before the next
  // backslash (a pasted line can hold one every few bytes): room for one block more.
  std::string out(n + 16, '\0');
  std::memcpy(out.data(), p, at);
  char* w = out.data() + at;
  size_t i = at;
  auto one = [&] {
    if (p[i] == '\\' && i + 1 < n && is_ascii_punct(static_cast<unsigned char>(p[i + 1]))) {
      *w++ = p[i + 1];
      i += 2;
    } else {
      *w++ = p[i++];
    }
  };
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const auto slashes =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (slashes == 0) {
      w += 16;
      i += 16;
      continue;
    }
    const auto k = static_cast<size_t>(std::countr_zero(slashes));
    w += k;
    i += k;
    one();
  }
#endif
  while (i < n) one();
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

namespace {

// Per byte, for `inline_markdown_plain_reading`: 0 plain, 1 meaningful, 2 "&", 3 a byte beyond
// ASCII, 4 "<", 5 "\\".
constexpr std::array<uint8_t, 256> kPlainByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t[0x7F] = 1;
  // "$" begins equations, the rest delimiters, code spans, links and embeds.
  for (unsigned char c : std::string_view("`*_~[$")) t[c] = 1;
  t['&'] = 2;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 3;
  t['<'] = 4;
  t['\\'] = 5;
  return t;
}();

// The positions among the 16 bytes at `p` of bytes whose class is not plain, one bit each:
// controls but `passed` (a line feed, or a space, which is no stop), DEL, the nine ASCII bytes
// and, of the bytes beyond ASCII, the first of each U+FFFC (the two bytes after the block are
// read); `high` tells whether any byte is beyond ASCII. (Without SSE2 every byte beyond ASCII
// is a stop, and `high` is 0.)
inline uint32_t plain_reading_stops(const unsigned char* p, char passed, uint32_t& high) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i controls = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  __m128i hit = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(passed)), controls),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  for (char c : {'`', '*', '_', '~', '[', '$', '&', '<', '\\'})
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  high = static_cast<uint32_t>(_mm_movemask_epi8(v));
  if (high != 0) {
    const auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))) &
                                _mm_cmpeq_epi8(at(1), _mm_set1_epi8(static_cast<char>(0xBF))) &
                                _mm_cmpeq_epi8(at(2), _mm_set1_epi8(static_cast<char>(0xBC))));
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  high = 0;
  uint32_t bits = 0;
  for (int j = 0; j < 16; ++j)
    bits |= uint32_t{kPlainByteClass[p[j]] != 0 && p[j] != static_cast<unsigned char>(passed)} << j;
  return bits;
#endif
}

// The "<" among the first 15 of the 16 bytes at `p` that neither "!" nor "?" follows, one bit
// each (the last byte's follower is not among them).
inline uint32_t lt_before_nothing(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto lt = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('<'))));
  const auto marks = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('!')), _mm_cmpeq_epi8(v, _mm_set1_epi8('?')))));
  return lt & ~(marks >> 1) & 0x7FFF;
#else
  uint32_t bits = 0;
  for (int j = 0; j < 15; ++j)
    bits |= uint32_t{p[j] == '<' && p[j + 1] != '!' && p[j + 1] != '?'} << j;
  return bits;
#endif
}

}  // namespace

namespace {

// For `lt_begins_raw_html_only`, per byte: 1 a letter, 2 a tag name's byte (letters, digits,
// "-"), 4 where an autolink's subject stops ("<", ">", white space), 8 ":" or "@", 16 a byte
// after "<" that may begin a mark tag or a line-break tag ("u", "s", "e", "b", "B", "/").
constexpr std::array<uint8_t, 256> kAngleByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = 1 | 2;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  t['-'] = 2;
  for (unsigned char c : std::string_view("<> \t\n\v\f\r")) t[c] = 4;
  t[':'] = t['@'] = 8;
  for (unsigned char c : std::string_view("usebB/")) t[c] |= 16;
  return t;
}();

// For `inline_markdown_plain_reading` with `raw_html`: whether the "<" at `at` of `b`,
// with a ">" somewhere after it and neither "!" nor "?" right after it, begins nothing but raw
// HTML: no mark tag, no autolink (cut where the parser cuts its subject: without a ":" or "@"
// before the first "<", ">" or white space, or with no ">" there, none), no line-break tag in
// any case unless `breaks_read` (then "<br" names a tag like any other). `*raw` tells whether
// it begins raw HTML, as the parser's reading by hand tells. The ">" after `at` ends every
// loop here (it is neither a name's byte nor passed by the subject), so none looks for the
// text's end: a pasted line of tags costs a few instructions a byte of each.
[[gnu::always_inline]] inline bool lt_begins_raw_html_only(const unsigned char* b, size_t at,
                                                           bool breaks_read, bool* raw,
                                                           bool* mark_tags = nullptr) {
  // With `mark_tags`, a mark tag is let through and told there.
  const auto mark_tag = [&]() {
    if (mark_tags == nullptr) return false;
    *mark_tags = true;
    *raw = false;
    return true;
  };
  const unsigned char second = b[at + 1];
  size_t k = at + 1;
  if (kAngleByte[second] & 16) {
    // After "</" the ">" is further on still. Each byte compared here is in the text: one
    // that is no ">" has the ">" after it.
    k += second == '/';
    // The mark tags: "<u>", "<s>", "<strong>", "<em>", each also after "</".
    const unsigned char* p = b + k;
    switch (p[0]) {
      case 'u':
        if (p[1] == '>') return mark_tag();
        break;
      case 's':
        if (p[1] == '>' || (p[1] == 't' && p[2] == 'r' && p[3] == 'o' && p[4] == 'n' &&
                            p[5] == 'g' && p[6] == '>'))
          return mark_tag();
        break;
      case 'e':
        if (p[1] == 'm' && p[2] == '>') return mark_tag();
        break;
      default:
        break;
    }
    if (!breaks_read && (second | 0x20) == 'b' && (b[at + 2] | 0x20) == 'r') return false;
  }
  // A name: letters, digits and "-" after a letter (none of them can stop an autolink).
  const bool named = (kAngleByte[b[k]] & 1) != 0;
  if (named)
    for (++k; kAngleByte[b[k]] & 2; ++k) {
    }
  const size_t after_name = k;
  // The autolink subject from the "<" to its first "<", ">" or white space.
  uint8_t seen = 0;
  for (; !(kAngleByte[b[k]] & 4); ++k) seen |= kAngleByte[b[k]];
  if ((seen & 8) && b[k] == '>') return false;
  // After white space, the ">" after `at` is past the name; after a "/" that is no ">", so
  // is it.
  const unsigned char c = b[after_name];
  *raw = named && (c == '>' || c == ' ' || (c >= '\t' && c <= '\r') ||
                   (c == '/' && b[after_name + 1] == '>'));
  return true;
}

// For `inline_markdown_plain_reading`: from where on in `b[0, n)` a "[" can begin neither a link
// nor a reference, and one past the last "]" (0 for none). A link needs its closing "]" right
// before a "(" with a ")" after that, a reference its closing "]" right before a "[": a "[" after
// the last "]" that stands so begins neither, whichever "]" closes it. Found once, from the end.
struct BracketBounds {
  size_t from = 0;
  size_t closed_end = 0;
};

[[gnu::noinline]] BracketBounds plain_bracket_bounds(const unsigned char* b, size_t n) {
  BracketBounds out;
  if (const void* last = memrchr(b, ']', n))
    out.closed_end = static_cast<size_t>(static_cast<const unsigned char*>(last) - b) + 1;
  if (out.closed_end == 0) return out;
  const void* paren = memrchr(b, ')', n);
  // 0 for none: no "](" stands before it.
  const size_t last_paren =
      paren == nullptr ? 0 : static_cast<size_t>(static_cast<const unsigned char*>(paren) - b);
  const auto begins = [&](size_t at) {
    const unsigned char next = b[at + 1];
    return next == '[' || (next == '(' && at + 1 < last_paren);
  };
  // The "]" at positions below `m` (each has a byte after it), sixteen at a time from the end.
  size_t m = out.closed_end < n ? out.closed_end : n - 1;
#if defined(__SSE2__)
  const __m128i with_paren = _mm_set1_epi8(last_paren == 0 ? 0 : '(');
  for (; m >= 16; m -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m - 16));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m - 15));
    const __m128i next = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('[')),
                                      _mm_cmpeq_epi8(w, with_paren));
    auto bits = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(']')), next)));
    for (; bits != 0; bits &= ~(0x80000000u >> std::countl_zero(bits))) {
      const size_t at = m - 16 + static_cast<size_t>(31 - std::countl_zero(bits));
      if (begins(at)) {
        out.from = at;
        return out;
      }
    }
  }
#endif
  while (m-- > 0) {
    if (b[m] == ']' && begins(m)) {
      out.from = m;
      return out;
    }
  }
  return out;
}

}  // namespace

namespace {

// `inline_markdown_plain_reading`, compiled apart for each `dollars_plain`: the usual reading
// keeps its loop as it was.
template <bool dollars_plain>
InlinePlainReading plain_reading(std::string_view text, std::string* unescaped, bool* raw_html,
                                 bool* bracket_text, bool breaks_read, bool* mark_tags) {
  if (raw_html) *raw_html = false;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Every tag, autolink and line-break tag a "<" could begin ends at a ">" after it; the other
  // raw HTML ("<!--", "<?", "<!X", "<![CDATA[") needs no ">". A "<" before `gt_end` (one past
  // the last ">", 0 for none) may begin one: found once, so a pasted line of "<" costs one pass.
  const void* last_gt = n == 0 ? nullptr : memrchr(b, '>', n);
  const size_t gt_end =
      last_gt == nullptr ? 0 : static_cast<size_t>(static_cast<const unsigned char*>(last_gt) - b) + 1;
  bool ascii = true;
  bool escapes = false;
  if (bracket_text) *bracket_text = false;
  // Found at the first "[" read.
  std::optional<BracketBounds> brackets;
  // The first byte not yet read: an escaped byte is passed over.
  size_t next = 0;
  // The byte at `at`, not plain, read: false when the text may mean more.
  auto read = [&](size_t at) __attribute__((always_inline)) {
    next = at + 1;
    const unsigned char c = b[at];
    const unsigned char after = at + 1 < n ? b[at + 1] : ' ';
    if (c == '<') {
      if (after == '!' || after == '?') return false;
      if (at >= gt_end) return true;
      bool raw = false;
      if (!raw_html || !lt_begins_raw_html_only(b, at, breaks_read, &raw, mark_tags)) return false;
      *raw_html |= raw;
      return true;
    }
    if (c == '[') {
      // "[^" makes a reading lossy whether or not a "]" closes it.
      if (after == '^') return false;
      if (!brackets) brackets = plain_bracket_bounds(b, n);
      if (at < brackets->from) return false;
      if (at + 1 < brackets->closed_end) {
        if (!bracket_text) return false;
        *bracket_text = true;
      }
      return true;
    }
    switch (kPlainByteClass[c]) {
      case 2:
        // A character reference begins "&" and a letter or "#": that "&" is left to the parse.
        return !(after == '#' || static_cast<unsigned>((after | 0x20) - 'a') < 26u);
      case 3:
        // U+FFFC, EF BF BC, is the one character beyond ASCII that means something.
        if (c == 0xEF && after == 0xBF && at + 2 < n && b[at + 2] == 0xBC) return false;
        ascii = false;
        return true;
      case 5:
        // A final backslash is lossy; before ASCII punctuation it is dropped and the character
        // taken as it stands; before anything else it stays, and the next byte is read as usual.
        if (at + 1 == n) return false;
        if (!is_ascii_punct(after)) return true;
        // The equation and line-break rewrites run before the escapes are read.
        if ((after == '$' && !dollars_plain) || (after == '<' && at + 1 < gt_end)) return false;
        escapes = true;
        next = at + 2;
        return true;
      default:
        // The parser reads a line feed as any character (only a link's destination minds it,
        // and "[" is no plain byte).
        return (breaks_read && c == '\n') || (dollars_plain && c == '$');
    }
  };
#if defined(__SSE2__)
  // Whether every "[" of the sixteen bytes at `i` (at the bits of `open`) begins nothing, as
  // `read` tells one at a time: a pasted line of them is passed a block at a time. (An escaped
  // "[" is taken as one too; it is passed over either way.)
  auto brackets_begin_nothing = [&](size_t i, uint32_t open) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const auto carets =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('^'))));
    if ((carets >> 1 & open) != 0) return false;
    if ((open >> 15 & 1) != 0 && i + 16 < n && b[i + 16] == '^') return false;
    if (!brackets) brackets = plain_bracket_bounds(b, n);
    const size_t first = i + static_cast<size_t>(std::countr_zero(open));
    if (first < brackets->from) return false;
    if (first + 1 < brackets->closed_end) {
      if (!bracket_text) return false;
      *bracket_text = true;
    }
    return true;
  };
#endif
  // Sixteen bytes at a time, then byte by byte. Line feeds are passed over a block at a time
  // when they are plain: a line of line-break tags rewritten holds one every few bytes.
  const char passed = breaks_read ? '\n' : ' ';
  size_t i = 0;
  for (; i + 18 <= n; i += 16) {
    uint32_t high = 0;
    uint32_t stops = plain_reading_stops(b + i, passed, high);
    if (high != 0) ascii = false;
    // Past the last ">", a "<" that neither "!" nor "?" follows means nothing: a pasted line of
    // unclosed tags is passed over a block at a time.
    if (i >= gt_end) stops &= ~lt_before_nothing(b + i);
    if (stops == 0) continue;
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // A line of dollars is every byte a stop otherwise.
    if (dollars_plain)
      stops &= ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('$'))));
    const auto open =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('['))));
    if (open != 0 && brackets_begin_nothing(i, open)) stops &= ~open;
#endif
    for (; stops != 0; stops &= stops - 1) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(stops));
      if (at >= next && !read(at)) return InlinePlainReading::No;
    }
    if (high != 0) ascii = false;
  }
  for (i = std::max(i, next); i < n; i = std::max(i + 1, next)) {
    if (kPlainByteClass[b[i]] != 0 && !read(i)) return InlinePlainReading::No;
  }
  if (!ascii && !is_well_formed_utf8(text)) return InlinePlainReading::No;
  if (!escapes) return InlinePlainReading::AsWritten;
  if (unescaped) *unescaped = unescape_backslashes(text);
  return InlinePlainReading::Unescaped;
}

}  // namespace

InlinePlainReading inline_markdown_plain_reading(std::string_view text, std::string* unescaped,
                                                 bool* raw_html, bool* bracket_text,
                                                 bool breaks_read, bool dollars_plain,
                                                 bool* mark_tags) {
  if (mark_tags) *mark_tags = false;
  return dollars_plain
             ? plain_reading<true>(text, unescaped, raw_html, bracket_text, breaks_read, mark_tags)
             : plain_reading<false>(text, unescaped, raw_html, bracket_text, breaks_read, mark_tags);
}

namespace {

// ASCII punctuation, by byte.
constexpr std::array<bool, 256> kAsciiPunct = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  return t;
}();

#if defined(__SSE2__)
// Whether the sixteen bytes at `p` are eight escapes (a backslash and ASCII punctuation) of the
// eight bytes at `q`.
inline bool eight_escapes_read_as(const char* p, const char* q) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i slashes = _mm_cmpeq_epi16(_mm_and_si128(x, _mm_set1_epi16(0xFF)),
                                          _mm_set1_epi16('\\'));
  if (_mm_movemask_epi8(slashes) != 0xFFFF) return false;
  // The escaped bytes, packed into the low eight.
  const __m128i c = _mm_packus_epi16(_mm_srli_epi16(x, 8), _mm_setzero_si128());
  const __m128i want = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
  const auto between = [&](char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  // ASCII punctuation: printable, neither letter nor digit.
  const __m128i alnum = _mm_or_si128(_mm_or_si128(between('0', '9'), between('A', 'Z')),
                                     between('a', 'z'));
  const __m128i punct = _mm_andnot_si128(alnum, between('!', '~'));
  const __m128i ok = _mm_and_si128(punct, _mm_cmpeq_epi8(c, want));
  return (_mm_movemask_epi8(ok) & 0xFF) == 0xFF;
}
#endif

#if defined(VELL_INLINE_SHUFFLE)
// `reading_is_bytes` from `t[i]` and `ref[j]` on, sixteen bytes of `t` at a time whose
// backslashes stand apart, their escapes taken out by one shuffle of `ref`'s bytes (a written
// line of escaped "<" holds one every few bytes). Stops before two backslashes side by side,
// or with fewer than sixteen bytes left on either side; false when the readings differ.
[[gnu::target("ssse3,popcnt")]] bool unescaped_blocks_match(const char* p, size_t n,
                                                            const char* q, size_t m, size_t& at_t,
                                                            size_t& at_ref) {
  const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  size_t i = at_t, j = at_ref;
  bool same_so_far = true;
  while (i + 16 <= n && j + 16 <= m) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
    const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const auto slashes = static_cast<uint32_t>(_mm_movemask_epi8(slash));
    if (slashes == 0) {
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xFFFF) {
        same_so_far = false;
        break;
      }
      i += 16;
      j += 16;
      continue;
    }
    if (slashes & (slashes >> 1)) break;
    // A backslash last of the sixteen is left for the next block, where the byte after it is.
    const size_t len = (slashes >> 15) ? 15 : 16;
    const uint32_t whole = (1u << len) - 1;
    // ASCII punctuation: printable, neither a digit nor a letter (bytes beyond ASCII are
    // negative here, below every range).
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x20)),
                                            _mm_cmplt_epi8(x, _mm_set1_epi8(0x7F)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i punct = _mm_andnot_si128(_mm_or_si128(digit, letter), printable);
    // The escapes: backslashes before punctuation (any other is a byte like the rest).
    const __m128i escape = _mm_and_si128(slash, _mm_srli_si128(punct, 1));
    const auto escapes = static_cast<uint32_t>(_mm_movemask_epi8(escape));
    // Each byte is `ref`'s that many bytes back as escapes come before it.
    __m128i before = _mm_and_si128(escape, _mm_set1_epi8(1));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 1));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 2));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 4));
    before = _mm_add_epi8(before, _mm_slli_si128(before, 8));
    const __m128i placed = _mm_shuffle_epi8(y, _mm_sub_epi8(iota, before));
    const auto same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, placed)));
    if (((same | escapes) & whole) != whole) {
      same_so_far = false;
      break;
    }
    i += len;
    j += len - static_cast<size_t>(std::popcount(escapes));
  }
  at_t = i;
  at_ref = j;
  return same_so_far;
}
#endif

// Whether `t`, its backslash escapes undone, is the bytes of `ref`: sixteen bytes at a time up
// to each backslash of `t`, which is read with the byte after it.
bool reading_is_bytes(std::string_view t, std::string_view ref) {
  const char* p = t.data();
  const char* q = ref.data();
  const size_t n = t.size(), m = ref.size();
  size_t i = 0, j = 0;
#if defined(VELL_INLINE_SHUFFLE)
  static const bool shuffle = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
#endif
  while (i < n) {
#if defined(VELL_INLINE_SHUFFLE)
    if (shuffle && !unescaped_blocks_match(p, n, q, m, i, j)) return false;
    if (i >= n) break;
#endif
#if defined(__SSE2__)
    if (i + 16 <= n && j + 16 <= m) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
      const auto same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
      const auto slashes =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
      const uint32_t stops = (~same | slashes) & 0xFFFF;
      if (stops == 0) {
        i += 16;
        j += 16;
        continue;
      }
      // Eight escapes at once where the block is a backslash every other byte: a line of one
      // bracket written back.
      if (slashes == 0x5555 && eight_escapes_read_as(p + i, q + j)) {
        i += 16;
        j += 8;
        continue;
      }
      const auto k = static_cast<size_t>(std::countr_zero(stops));
      // A byte that differs and is no backslash: the readings differ.
      if (!(slashes >> k & 1)) return false;
      i += k;
      j += k;
      // Where escapes are many (a line of brackets written back), sixteen characters are
      // read at a time, each with no branch, and compared at once.
      if ((slashes & (slashes - 1)) != 0) {
        bool taken = false;
        while (i + 33 <= n && j + 16 <= m) {
          alignas(16) char read[16];
          for (char& c : read) {
            const char here = p[i], after = p[i + 1];
            const bool escape = here == '\\' && kAsciiPunct[static_cast<unsigned char>(after)];
            c = escape ? after : here;
            i += 1 + static_cast<size_t>(escape);
          }
          const __m128i x16 = _mm_load_si128(reinterpret_cast<const __m128i*>(read));
          const __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
          if (_mm_movemask_epi8(_mm_cmpeq_epi8(x16, y16)) != 0xFFFF) return false;
          j += 16;
          taken = true;
          // Back to the blocks once a block of the text holds no backslash (or fewer than
          // sixteen bytes are left, which the loop below reads one at a time).
          if (i + 16 > n || _mm_movemask_epi8(_mm_cmpeq_epi8(
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                _mm_set1_epi8('\\'))) == 0)
            break;
        }
        if (taken) continue;
      }
    } else
#endif
        if (p[i] != '\\') {
      if (j >= m || p[i] != q[j]) return false;
      ++i;
      ++j;
      continue;
    }
    // At a backslash: an escape reads as the character after it, another backslash as itself.
    char c = '\\';
    if (i + 1 < n && is_ascii_punct(static_cast<unsigned char>(p[i + 1]))) {
      c = p[i + 1];
      i += 2;
    } else {
      ++i;
    }
    if (j >= m || q[j] != c) return false;
    ++j;
  }
  return j == m;
}

}  // namespace

bool inline_markdown_unescapes_to(std::string_view a, std::string_view b) {
  return reading_is_bytes(a, b);
}

std::optional<bool> inline_markdown_plain_readings_equal(std::string_view a, std::string_view b,
                                                         bool bracket_text_lossy) {
  // A "<" before a ">" may be let through when it begins nothing; one that begins raw HTML
  // makes the reading lossy, which no equivalence holds. So may a "[" that a "]" follows, lossy
  // only with `bracket_text_lossy`.
  auto reading = [bracket_text_lossy](std::string_view t) {
    bool raw_html = false;
    bool bracket_text = false;
    const InlinePlainReading r = inline_markdown_plain_reading(
        t, nullptr, &raw_html, bracket_text_lossy ? nullptr : &bracket_text);
    return raw_html ? InlinePlainReading::No : r;
  };
  // The shorter first: escapes only lengthen a text, so it is the likelier to read as written.
  if (b.size() < a.size()) std::swap(a, b);
  const InlinePlainReading ra = reading(a);
  if (ra == InlinePlainReading::No) return std::nullopt;
  if (ra == InlinePlainReading::AsWritten) {
    // A text that reads as the bytes of one that reads plainly as written reads plainly too:
    // its bytes are those, and backslashes before punctuation, which only take meaning away (a
    // "<" or "&" of its own is one of theirs with what follows it, a ">" one of theirs; an
    // autolink or tag it began would hold no backslash but in an address, where taking them
    // out leaves one that this "<" of theirs would begin; a "[" of its own is one of theirs,
    // and so are the "]", "(", ")" and "^" after it, so it begins no more than theirs).
    if (reading_is_bytes(b, a)) return true;
    if (reading(b) == InlinePlainReading::No) return std::nullopt;
    return false;
  }
  const InlinePlainReading rb = reading(b);
  if (rb == InlinePlainReading::No) return std::nullopt;
  if (rb == InlinePlainReading::AsWritten) return reading_is_bytes(a, b);
  // Both readings walked together: the runs between backslashes compared whole, each escape
  // read as its character.
  struct Reading {
    std::string_view t;
    size_t at = 0;
    size_t slash = 0;  // the next backslash at or after `at`, or the end
    void find() {
      const size_t k = t.find('\\', at);
      slash = k == std::string_view::npos ? t.size() : k;
    }
    // The character at `at` (a backslash here), its escape undone.
    char take() {
      const char c = t[at];
      if (at + 1 < t.size() && is_ascii_punct(static_cast<unsigned char>(t[at + 1]))) {
        at += 2;
        find();
        return t[at - 1];
      }
      ++at;
      find();
      return c;
    }
  };
  Reading x{a}, y{b};
  x.find();
  y.find();
  while (true) {
    const size_t run = std::min(x.slash - x.at, y.slash - y.at);
    if (std::memcmp(a.data() + x.at, b.data() + y.at, run) != 0) return false;
    x.at += run;
    y.at += run;
    if (x.at == a.size() || y.at == b.size()) return x.at == a.size() && y.at == b.size();
    // One of them stands at a backslash: read a character from each.
    const char cx = x.at == x.slash ? x.take() : a[x.at++];
    const char cy = y.at == y.slash ? y.take() : b[y.at++];
    if (cx != cy) return false;
  }
}

bool chars_equal_text(const char32_t* chars, size_t n, std::string_view text) {
  if (n > text.size()) return false;  // every character is at least one byte
  for (size_t i = 0; i < n; ++i) {
    if (chars[i] >= 0x80) {
      // The rest compared a character's bytes at a time, with no text encoded.
      size_t at = i;
      for (size_t k = i; k < n; ++k) {
        char bytes[4];
        const size_t len = encode_char_into(chars[k], bytes);
        if (text.size() - at < len || std::memcmp(bytes, text.data() + at, len) != 0) return false;
        at += len;
      }
      return at == text.size();
    }
    if (static_cast<unsigned char>(text[i]) != chars[i]) return false;
  }
  return n == text.size();
}

std::string encode_chars(const char32_t* chars, size_t n) {
  // One ASCII character, the text of a segment between alternating marks.
  if (n == 1 && chars[0] < 0x80) return std::string(1, static_cast<char>(chars[0]));
  // One other (U+FFFD for an ill-formed byte between marks): no count, no NULs first.
  if (n == 1 && chars[0] == 0xFFFD) return std::string("\xEF\xBF\xBD", 3);
  if (n == 1) {
    char bytes[4];
    return std::string(bytes, encode_char_into(chars[0], bytes));
  }
  // All ASCII, most texts: one test over the whole run and one narrowing copy, both through
  // local pointers so that they run on whole vectors.
  char32_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= chars[i];
  if (any < 0x80) {
    std::string out(n, '\0');
    char* to = out.data();
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<char>(chars[i]);
    return out;
  }
  std::string out(encoded_size(chars, n), '\0');
  encode_chars_into(chars, n, out.data());
  return out;
}

// A character past U+10FFFF or a surrogate is written as U+FFFD, as `utf8_append` writes it.
size_t encoded_size(const char32_t* chars, size_t n) {
  size_t size = n;
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = chars[i];
    if (c < 0x80) continue;
    if (c < 0x800) {
      size += 1;
    } else if (c < 0x10000 || c > 0x10FFFF) {
      size += 2;
    } else {
      size += 3;
    }
  }
  return size;
}

void encode_chars_into(const char32_t* chars, size_t n, char* out) {
  auto put = [&out](uint32_t b) { *out++ = static_cast<char>(b); };
  for (size_t i = 0; i < n; ++i) {
    char32_t c = chars[i];
    if (c < 0x80) {
      put(c);
      continue;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x800) {
      put(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
    }
    put(0x80 | (c & 0x3F));
  }
}

namespace {

// Off in tests only: every text is read by the scanner.
bool code_strike_reading_on = true;

// The characters `read_code_spans_and_strikes` reads, by class: 0 text, 1 markup it does not
// read, 2 the backtick, 3 "~", 4 "\\".
constexpr std::array<uint8_t, 128> kCodeStrikeClass = [] {
  std::array<uint8_t, 128> t{};
  for (unsigned char c : std::string_view("&*_[<")) t[c] = 1;
  t['`'] = 2;
  t['~'] = 3;
  t['\\'] = 4;
  return t;
}();

// The reading of a text whose only markup is code spans, "~" runs and backslash escapes (a
// pasted line of "~`" is nothing else): the scan's rules for those three alone, its pairing of
// "~" runs (a stack of openers, a bottom per count) and the flattening of the pieces, without
// the scanner's tables and items. False, with `out` untouched, for a text holding anything
// else the scan reads as more than text ("!" only opens before "[", which is not read here).
// Over the characters, or over the bytes of an ASCII text (no decoding, sixteen a step).
// Out of line: inlined, it cost the parse of every other text a larger frame.
template <class Char>
[[gnu::noinline]] bool read_code_spans_and_strikes(const Char* const s, const size_t n,
                                                   ParsedInline& out) {
  static_assert(std::is_same_v<Char, char32_t> || std::is_same_v<Char, unsigned char>);
  // Pieces keep a length of 29 bits.
  if (n >= (size_t{1} << 29)) return false;
  auto klass = [](char32_t c) { return c < 0x80 ? kCodeStrikeClass[c] : 0; };
  // The maximal backtick runs in order, found while anything else the scan treats as more
  // than text (even escaped or in a code span) gives up.
  constexpr uint32_t kNoNext = UINT32_MAX;
  struct Run {
    uint32_t start;
    uint32_t length;
  };
  InlineBuffer<Run, 16> runs;
  size_t longest = 0;
  constexpr size_t kOpenRun = std::numeric_limits<size_t>::max();
  size_t run_from = kOpenRun;  // the start of a run not ended yet
  auto end_run = [&](size_t at) __attribute__((always_inline)) {
    runs.push_back({static_cast<uint32_t>(run_from), static_cast<uint32_t>(at - run_from)});
    longest = std::max(longest, at - run_from);
    run_from = kOpenRun;
  };
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Char) == 1) {
    // Sixteen bytes a step: the markup given up on, the backticks as a mask, a run's start
    // and end each from the lowest set bit.
    const __m128i amp = _mm_set1_epi8('&'), star = _mm_set1_epi8('*');
    const __m128i low = _mm_set1_epi8('_'), open = _mm_set1_epi8('[');
    const __m128i lt = _mm_set1_epi8('<'), tick = _mm_set1_epi8('`');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const auto ticks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tick)));
      if (ticks == 0xFFFFu) {
        if (run_from == kOpenRun) run_from = i;
        continue;
      }
      const __m128i bad = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, star)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, low), _mm_cmpeq_epi8(v, open))),
          _mm_cmpeq_epi8(v, lt));
      if (_mm_movemask_epi8(bad) != 0) return false;
      if (ticks == 0 && run_from == kOpenRun) continue;
      for (unsigned pos = 0; pos < 16;) {
        if (run_from == kOpenRun) {
          const unsigned rest = ticks >> pos;
          if (rest == 0) break;
          pos += static_cast<unsigned>(std::countr_zero(rest));
          run_from = i + pos;
        }
        // Past the block's end the run goes on.
        const unsigned rest = (~ticks & 0xFFFFu) >> pos;
        if (rest == 0) break;
        pos += static_cast<unsigned>(std::countr_zero(rest));
        end_run(i + pos);
      }
    }
  } else {
    // Four characters a step (a pasted line of "~`" is a run every other character).
    const __m128i amp = _mm_set1_epi32('&'), star = _mm_set1_epi32('*');
    const __m128i low = _mm_set1_epi32('_'), open = _mm_set1_epi32('[');
    const __m128i lt = _mm_set1_epi32('<'), object = _mm_set1_epi32(static_cast<int>(kObject));
    const __m128i tick = _mm_set1_epi32('`');
    for (; i + 4 <= n; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const auto ticks =
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, tick))));
      if (ticks == 0xFu) {
        // Four backticks (a long run, a ladder): nothing else to look at.
        if (run_from == kOpenRun) run_from = i;
        continue;
      }
      const __m128i bad = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, amp), _mm_cmpeq_epi32(v, star)),
                       _mm_or_si128(_mm_cmpeq_epi32(v, low), _mm_cmpeq_epi32(v, open))),
          _mm_or_si128(_mm_cmpeq_epi32(v, lt), _mm_cmpeq_epi32(v, object)));
      if (_mm_movemask_epi8(bad) != 0) return false;
      if (ticks == 0 && run_from == kOpenRun) continue;
      for (unsigned b = 0; b < 4; ++b) {
        if (ticks >> b & 1u) {
          if (run_from == kOpenRun) run_from = i + b;
        } else if (run_from != kOpenRun) {
          end_run(i + b);
        }
      }
    }
  }
#endif
  for (; i < n; ++i) {
    const char32_t c = s[i];
    const uint8_t k = c < 0x80 ? kCodeStrikeClass[c] : c == kObject ? 1 : 0;
    if (k == 1) return false;
    if (k == 2) {
      if (run_from == kOpenRun) run_from = i;
      continue;
    }
    if (run_from != kOpenRun) end_run(i);
  }
  if (run_from != kOpenRun) end_run(n);
  const size_t run_count = runs.size();
  InlineBuffer<uint32_t, 16> next_same;
  next_same.assign(run_count, kNoNext);
  if (longest <= 4 * run_count + 4096) {
    InlineBuffer<uint32_t, 64> last;
    last.assign(longest + 1, kNoNext);
    for (size_t k = run_count; k-- > 0;) {
      next_same[k] = last[runs[k].length];
      last[runs[k].length] = static_cast<uint32_t>(k);
    }
  } else {
    std::unordered_map<uint32_t, uint32_t> last;
    for (size_t k = run_count; k-- > 0;) {
      auto [it, fresh] = last.try_emplace(runs[k].length, static_cast<uint32_t>(k));
      if (!fresh) {
        next_same[k] = it->second;
        it->second = static_cast<uint32_t>(k);
      }
    }
  }
  // (length, index), for the rest of a run after an escaped backtick: sorted when first asked.
  std::vector<std::pair<uint32_t, uint32_t>> by_length;
  auto next_of_length = [&](size_t length, size_t k) -> uint32_t {
    if (length == runs[k].length) return next_same[k];
    if (by_length.empty()) {
      by_length.reserve(run_count);
      for (size_t r = 0; r < run_count; ++r)
        by_length.emplace_back(runs[r].length, static_cast<uint32_t>(r));
      std::sort(by_length.begin(), by_length.end());
    }
    const auto it = std::lower_bound(
        by_length.begin(), by_length.end(),
        std::make_pair(static_cast<uint32_t>(length), static_cast<uint32_t>(k + 1)));
    return it != by_length.end() && it->first == length ? it->second : kNoNext;
  };

  // The pieces in order: texts and code spans as ranges of the characters, "~" runs that may
  // open (text until a closer pairs them) and paired "~" runs, which add no character. The
  // kind is in the low three bits of `length`.
  enum : uint32_t { kText, kCode, kOpen, kClose };
  struct Piece {
    uint32_t from;
    uint32_t length;
  };
  auto piece = [](size_t from, size_t length, uint32_t kind) {
    return Piece{static_cast<uint32_t>(from), static_cast<uint32_t>(length << 3 | kind)};
  };
  // Written through a pointer (a pasted line adds a piece a character or two), into room for
  // two a backtick run to start with, grown before a step of the walk could pass it (a step
  // adds two at most, the end one more).
  Piece local[32];
  std::unique_ptr<Piece[]> held;
  Piece* pieces = local;
  size_t capacity = std::size(local);
  size_t count = 0;
  auto make_room = [&]() __attribute__((noinline)) {
    const size_t more = std::max(2 * capacity, 2 * run_count + 16);
    auto fresh = std::make_unique_for_overwrite<Piece[]>(more);
    std::memcpy(fresh.get(), pieces, count * sizeof(Piece));
    held = std::move(fresh);
    pieces = held.get();
    capacity = more;
  };
  if (2 * run_count + 16 > capacity) make_room();
  // "~" runs that may still open, unpaired: the first `depth` entries.
  InlineBuffer<uint32_t, 16> openers;
  size_t depth = 0;
  std::array<size_t, 2> bottom{};  // by count, the first piece worth trying
  size_t pending_from = 0, pending_to = 0;
  size_t total = 0;  // characters of the result
  auto flush = [&]() __attribute__((always_inline)) {
    if (pending_to != pending_from) {
      pieces[count++] = piece(pending_from, pending_to - pending_from, kText);
      total += pending_to - pending_from;
    }
  };
  bool lossy = false;
  size_t run = 0;  // the first backtick run not ended before the place
  for (size_t i = 0; i < n;) {
    if (count + 3 > capacity) make_room();
    const uint8_t k = klass(s[i]);
    if (k == 0 || k == 4) {
      // Ordinary characters, or one taken by a backslash, go to the pending text.
      size_t from = i, to;
      if (k == 0) {
        to = i + 1;
        while (to < n && klass(s[to]) == 0) ++to;
      } else if (i + 1 < n && is_ascii_punct(s[i + 1])) {
        from = i + 1;
        to = i + 2;
      } else {
        lossy = lossy || i + 1 >= n;
        to = i + 1;
      }
      if (from != pending_to) {
        flush();
        pending_from = from;
      }
      pending_to = i = to;
      continue;
    }
    if (k == 2) {
      while (runs[run].start + runs[run].length <= i) ++run;
      const size_t run_end = runs[run].start + runs[run].length;
      const uint32_t close = run_end >= n ? kNoNext : next_of_length(run_end - i, run);
      if (close == kNoNext) {
        // Text.
        if (i != pending_to) {
          flush();
          pending_from = i;
        }
        pending_to = i = run_end;
        continue;
      }
      flush();
      size_t a = run_end;
      size_t b = runs[close].start;
      if (b - a > 1 && s[a] == ' ' && s[b - 1] == ' ') {
        bool all_white = true;
        for (size_t p = a; p < b && all_white; ++p) all_white = md_space(s[p]);
        if (!all_white) ++a, --b;
      }
      pieces[count++] = piece(a, b - a, kCode);
      total += b - a;
      pending_from = pending_to = i = runs[close].start + runs[close].length;
      run = close + 1;
      continue;
    }
    // A "~" run.
    size_t j = i + 1;
    while (j < n && s[j] == U'~') ++j;
    const size_t length = j - i;
    uint8_t open_close = 0;
    if (length < 3) {
      const uint8_t prev_class = flank_class(i == 0 ? U' ' : s[i - 1]);
      const uint8_t next_class = flank_class(j >= n ? U' ' : s[j]);
      open_close = kRunOpenClose[2 * 16 + prev_class * 4 + next_class];
    }
    if (open_close & DelimiterRun::kCanClose) {
      // The nearest unpaired opener of as many characters above the bottom of this count;
      // openers between the two drop out.
      size_t x = depth;
      bool found = false;
      while (x-- > 0) {
        const uint32_t o = openers[x];
        if (o < bottom[length - 1]) break;
        if ((pieces[o].length >> 3) == length) {
          found = true;
          break;
        }
      }
      if (found) {
        flush();
        pieces[openers[x]] = piece(pieces[openers[x]].from, 0, kOpen);
        total -= length;
        pieces[count++] = piece(i, 0, kClose);
        depth = x;
        pending_from = pending_to = i = j;
        continue;
      }
      bottom[length - 1] = count + (pending_to != pending_from);
    }
    if (open_close & DelimiterRun::kCanOpen) {
      flush();
      const auto at = static_cast<uint32_t>(count);
      pieces[count++] = piece(i, length, kText);
      total += length;
      if (depth == openers.size()) openers.push_back(at);
      openers[depth++] = at;
      pending_from = pending_to = i = j;
      continue;
    }
    // Neither: text.
    if (i != pending_to) {
      flush();
      pending_from = i;
    }
    pending_to = i = j;
  }
  flush();

  // Flattened: the strike counter moves at paired runs.
  StyledText& t = out.text;
  t.chars.resize(total);
  t.marks.assign(total, 0);
  char32_t* to = t.chars.data();
  uint8_t* marks = t.marks.data();
  int strike = 0;
  size_t at = 0;
  for (size_t x = 0; x < count; ++x) {
    const Piece& p = pieces[x];
    const uint32_t kind = p.length & 7;
    const size_t length = p.length >> 3;
    if (kind >= kOpen) {
      strike += kind == kOpen ? 1 : -1;
      continue;
    }
    const uint8_t m = static_cast<uint8_t>((strike > 0 ? kInlineStrike : 0) |
                                           (kind == kCode ? kInlineCode : 0));
    // Pieces of a character or two between marks are the usual ones in such a line.
    if (length <= 2) {
      to[at] = s[p.from];
      marks[at] = m;
      if (length == 2) {
        to[at + 1] = s[p.from + 1];
        marks[at + 1] = m;
      }
    } else {
      if constexpr (sizeof(Char) == sizeof(char32_t)) {
        std::memcpy(to + at, s + p.from, length * sizeof(char32_t));
      } else {
        for (size_t k = 0; k < length; ++k) to[at + k] = s[p.from + k];
      }
      if (m != 0) std::memset(marks + at, m, length);
    }
    at += length;
  }
  t.links.resize(total);
  t.embeds.resize(total);
  out.lossy = lossy;
  return true;
}

}  // namespace

void inline_code_strike_reading_shortcut_for_tests(bool on) { code_strike_reading_on = on; }
void inline_unpaired_reading_shortcut_for_tests(bool on) { unpaired_reading_on = on; }


ParsedInline parse_inline_markdown(std::string_view text, bool bracket_text_lossy) {
  return parse_inline_markdown(text, bracket_text_lossy, true);
}

namespace {

ParsedInline parse_inline(std::string_view text, bool bracket_text_lossy,
                          bool link_bare_addresses, bool unpaired_asked,
                          std::string_view equation_prefix = {}) {
  ParsedInline out;
  std::vector<char32_t> chars;
  bool decoded = false;
  // Texts of code spans, among strike-through or not, are read without the scanner (an ASCII
  // one on its bytes); only with the scanner's own short ways on, since a test that turns one
  // off asks for the general path.
  if (code_strike_reading_on && texts_shortcut_on && single_runs_shortcut_on && !text.empty() &&
      std::memchr(text.data(), '`', text.size()) != nullptr) {
    bool read;
    if (is_ascii(text)) {
      read = read_code_spans_and_strikes(reinterpret_cast<const unsigned char*>(text.data()),
                                         text.size(), out);
    } else {
      chars = decode_chars(text);
      decoded = true;
      read = read_code_spans_and_strikes(chars.data(), chars.size(), out);
    }
    if (read) {
      if (link_bare_addresses) link_bare_urls(out.text);
      return out;
    }
  }
  // Short texts whose marks cannot pair (a pasted line of "`*" or "_#") are their own
  // characters, laid out as the scan's texts would be, without its set-up.
  if (!unpaired_asked && texts_shortcut_on && single_runs_shortcut_on &&
      inline_markdown_unpaired_reading(text, &out.lossy)) {
    if (!decoded) chars = decode_chars(text);
    const size_t n = chars.size();
    out.text.chars = std::move(chars);
    out.text.marks.resize(n);
    out.text.links.resize(n);
    out.text.embeds.resize(n);
    if (link_bare_addresses) link_bare_urls(out.text);
    return out;
  }
  if (!decoded) chars = decode_chars(text);
  Scanner scanner(chars, bracket_text_lossy);
  scanner.take_equation_prefix(equation_prefix);
  const bool long_text = text.size() >= 4096;
  if (long_text) scanner.take_room(room_for(text));
  Scanner::ScanResult items = scanner.scan(0, chars.size(), 0, out.lossy);
  out.text = scanner.flatten(items, &chars);
  if (long_text) {
    give_back_items(std::move(items.items));
  } else {
    keep_short_list(short_items_spare(), std::move(items.items));
  }
  if (link_bare_addresses) link_bare_urls(out.text);
  return out;
}

}  // namespace

ParsedInline parse_inline_markdown(std::string_view text, bool bracket_text_lossy,
                                   bool link_bare_addresses) {
  return parse_inline(text, bracket_text_lossy, link_bare_addresses, false);
}

ParsedInline parse_inline_markdown_unpaired_asked(std::string_view text, bool bracket_text_lossy,
                                                  bool link_bare_addresses) {
  return parse_inline(text, bracket_text_lossy, link_bare_addresses, true);
}

ParsedInline parse_inline_markdown_with_equations(std::string_view text, bool bracket_text_lossy,
                                                  bool link_bare_addresses,
                                                  std::string_view equation_prefix) {
  return parse_inline(text, bracket_text_lossy, link_bare_addresses, false, equation_prefix);
}

StyledText styled_text_alloc(std::vector<char32_t> chars, std::vector<uint8_t> marks) {
  StyledText out;
  size_t n = chars.size();
  out.chars = std::move(chars);
  out.marks = std::move(marks);
  out.marks.resize(n, 0);
  out.links.resize(n);
  out.embeds.resize(n);
  return out;
}

void styled_text_push(StyledText& text, char32_t c, uint8_t marks, InlineLinkRef link,
                      InlineEmbedRef embed) {
  text.chars.push_back(c);
  text.marks.push_back(marks);
  text.links.push_back(std::move(link));
  text.embeds.push_back(std::move(embed));
}

namespace {
bool same_embed(const InlineEmbed& a, const InlineEmbed& b);
}  // namespace

bool styled_text_eq(const StyledText& a, const StyledText& b, bool ignore_marks_on_white_space) {
  const size_t n = a.size();
  if (a.chars != b.chars) return false;
  // Marks: equal arrays need no walk; otherwise only the white space may differ.
  if (n > 0 && std::memcmp(a.marks.data(), b.marks.data(), n) != 0) {
    if (!ignore_marks_on_white_space) return false;
    for (size_t i = 0; i < n; ++i) {
      if (a.marks[i] != b.marks[i] && !md_space(a.chars[i])) return false;
    }
  }
  // Links run by run of `a`: over each run `b` holds one record of the same value (or none
  // over none), and a linked run of `b` starts where the run of `a` starts.
  for (size_t s = 0; s < n;) {
    const InlineLink* la = a.links[s].get();
    const InlineLink* lb = b.links[s].get();
    size_t e = s + 1;
    while (e < n && a.links[e].get() == la) ++e;
    if ((la == nullptr) != (lb == nullptr)) return false;
    if (la) {
      if (la->target != lb->target || la->title != lb->title || la->kind != lb->kind) {
        return false;
      }
      if (s > 0 && b.links[s - 1].get() == lb) return false;
    }
    for (size_t i = s + 1; i < e; ++i) {
      if (b.links[i].get() != lb) return false;
    }
    s = e;
  }
  for (size_t i = 0; i < n; ++i) {
    const InlineEmbed* ea = a.embeds[i].get();
    const InlineEmbed* eb = b.embeds[i].get();
    if (ea == eb) continue;
    if (!ea || !eb || !same_embed(*ea, *eb)) return false;
  }
  return true;
}

// The pass links the same spans of equal characters alike, unless code covers a character of
// one span on one side only: the pass reads the links, code and embeds of the span, and of
// those texts equal but for the marks on white space (which an address may hold: U+00A0, say)
// differ only in the marks there. Without such a difference (or an address) the answer is the
// parses' own; with one, the pass is run on copies.
bool styled_text_eq_linking_addresses(const StyledText& a, const StyledText& b) {
  if (!styled_text_eq(a, b, true)) return false;
  const size_t n = a.size();
  if (n == 0 || std::memcmp(a.marks.data(), b.marks.data(), n) == 0 ||
      !holds_address_start(a.chars))
    return true;
  StyledText x = a, y = b;
  link_bare_urls(x);
  link_bare_urls(y);
  return styled_text_eq(x, y, true);
}

const char* char_reference_pattern() {
  return R"(^&(?:[a-zA-Z][a-zA-Z0-9]{1,31}|#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6});)";
}

bool starts_char_reference(std::u32string_view text) {
  return char_ref_prefix(text.data(), std::min<size_t>(text.size(), 40));
}

bool starts_char_reference_utf8(std::string_view text) {
  return char_ref_prefix(reinterpret_cast<const unsigned char*>(text.data()),
                         std::min<size_t>(text.size(), 40));
}

// ---- Rendering ---------------------------------------------------------------------------------

void order_opening_marks(std::vector<std::pair<uint8_t, uint32_t>>& marks) {
  stable_sort_any(marks, [](const auto& x, const auto& y) { return x.second > y.second; });
}

void order_few_opening_marks(std::span<std::pair<uint8_t, uint32_t>> marks) {
  // A stable insertion: an item moves only past items whose run ends strictly sooner.
  for (size_t i = 1; i < marks.size(); ++i) {
    const std::pair<uint8_t, uint32_t> item = marks[i];
    size_t at = i;
    while (at > 0 && marks[at - 1].second < item.second) {
      marks[at] = marks[at - 1];
      --at;
    }
    marks[at] = item;
  }
}

namespace {

constexpr std::array<uint8_t, 4> kOpenOrder = {kInlineUnderline, kInlineStrike, kInlineBold,
                                               kInlineItalic};

void append_tag(std::string& out, uint8_t mark, bool open) {
  for (const MarkTag& t : kMarkTags) {
    if (t.mark == mark && t.open == open) {
      for (char32_t c : t.tag) out.push_back(static_cast<char>(c));
      return;
    }
  }
}

// `tags`: the marks written as their HTML tags rather than as delimiters.
void open_delimiter(std::string& out, uint8_t mark, char italic, uint8_t tags) {
  if (mark & (tags | kInlineUnderline)) {
    append_tag(out, mark, true);
  } else if (mark == kInlineStrike) {
    out += "~~";
  } else if (mark == kInlineBold) {
    out += "**";
  } else {
    out.push_back(italic);
  }
}

void close_delimiter(std::string& out, uint8_t mark, char italic, uint8_t tags) {
  if (mark & (tags | kInlineUnderline)) {
    append_tag(out, mark, false);
  } else {
    open_delimiter(out, mark, italic, tags);
  }
}

bool email_address_char(char32_t c) {
  return c < 0x80 && c != '<' && c != '>' && c > 0x20 && c != '"' && c != '(' && c != ')' &&
         c != ',' && c != ':' && c != ';' && c != '[' && c != '\\' && c != ']';
}

// The e-mail pattern matched by hand on the characters between "<" and ">" (defined with the
// autolink checks below).
template <typename Char>
bool mail_autolink_whole(const Char* s, size_t n);

// Whether an e-mail autolink starts at the "<" at `pos`. The subject ends at the first
// character that no address can hold, so a run of "<" costs one pass.
bool email_autolink_at(const std::vector<char32_t>& chars, size_t pos) {
  size_t j = pos + 1;
  while (j < chars.size() && email_address_char(chars[j])) ++j;
  if (j >= chars.size() || chars[j] != '>') return false;
  // No character between is a ">", so the pattern's match, anchored at the "<", can only end
  // at this one: the whole of the characters between must be the address.
  return mail_autolink_whole(chars.data() + pos + 1, j - pos - 1);
}

// ASCII characters that `escape_inline_text` may write otherwise than as themselves.
constexpr std::array<bool, 128> kMayEscape = [] {
  std::array<bool, 128> t{};
  for (unsigned char c : std::string_view("$&*[\\]~`<_")) t[c] = true;
  return t;
}();

// `escape_inline_text` of [start, end) written from `from` on: what it looks at around a
// character (a "_" at the range's start) is the whole range's.
void escape_inline_text_from(const std::vector<char32_t>& chars, size_t start, size_t from,
                             size_t end, std::string& out, bool escape, bool escape_dollars) {
  for (size_t i = from; i < end; ++i) {
    // A run of ASCII written as it stands, in one append.
    size_t j = i;
    while (j < end && chars[j] < 0x80 && (!escape || !kMayEscape[chars[j]])) ++j;
    if (j > i && j - i <= 16) {
      // A short run (a cell's or a marked word's few bytes) through a buffer: one append, no
      // room cleared first.
      char buf[16];
      const char32_t* from = chars.data() + i;
      for (size_t k = 0; k < j - i; ++k) buf[k] = static_cast<char>(from[k]);
      out.append(buf, j - i);
      i = j;
      if (i == end) break;
    } else if (j > i) {
      const size_t at = out.size();
      out.resize(at + (j - i));
      // Through local pointers: a char store could alias the lists' own pointers.
      const char32_t* from = chars.data() + i;
      char* to = out.data() + at;
      for (size_t k = 0; k < j - i; ++k) to[k] = static_cast<char>(from[k]);
      i = j;
      if (i == end) break;
    }
    char32_t c = chars[i];
    if (c == 0xFFFD) {
      // An ill-formed byte's character: its bytes without the encoder.
      out.append("\xEF\xBF\xBD", 3);
      continue;
    }
    if (!escape) {
      append_code_point(out, c);
      continue;
    }
    switch (c) {
      case '$':
        out += escape_dollars ? "\\$" : "$";
        break;
      case '&': {
        size_t stop = std::min(chars.size(), i + 40);
        if (starts_char_reference(std::u32string_view(chars.data() + i, stop - i))) {
          out += "\\&";
        } else {
          out.push_back('&');
        }
        break;
      }
      case '*':
      case '[':
      case '\\':
      case ']':
      case '~':
      case '`':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      case '<': {
        char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
        bool tag_like =
            i + 1 < chars.size() && (is_letter(next) || next == '!' || next == '/' || next == '?');
        // "<1@x.org>" would read back as an e-mail autolink, losing its brackets.
        out += tag_like || email_autolink_at(chars, i) ? "\\<" : "<";
        break;
      }
      case '_': {
        bool inside = i > start && i + 1 < end && is_letter_or_digit(chars[i - 1]) &&
                      is_letter_or_digit(chars[i + 1]);
        out += inside ? "_" : "\\_";
        break;
      }
      case kObject:
        break;
      default:
        append_code_point(out, c);
    }
  }
}

void escape_inline_text(const std::vector<char32_t>& chars, size_t start, size_t end,
                        std::string& out, bool escape, bool escape_dollars) {
  escape_inline_text_from(chars, start, start, end, out, escape, escape_dollars);
}

// With `escape_dollars`, every "$" is written "\$" (the reader's unescaping gives it back), so
// that the equation reader never pairs dollars of two link targets around the text between.
std::string destination_markdown(std::string_view target, bool escape_dollars) {
  if (target.empty()) return "<>";
  size_t opens = std::count(target.begin(), target.end(), '(');
  size_t closes = std::count(target.begin(), target.end(), ')');
  // Written through a pointer into room for the longest form (three bytes a byte), then cut.
  if (target.find_first_of(" <>") != std::string_view::npos || opens != closes) {
    std::string out(3 * target.size() + 2, '\0');
    char* w = out.data();
    *w++ = '<';
    for (size_t i = 0; i < target.size(); ++i) {
      const char c = target[i];
      if (c == '>') {
        w = std::copy_n("%3E", 3, w);
      } else if (c == '<') {
        w = std::copy_n("%3C", 3, w);
      } else if (escape_dollars && c == '$') {
        w = std::copy_n("\\$", 2, w);
      } else {
        // A backslash before a dollar is doubled, or it would take the dollar's escape.
        if (escape_dollars && c == '\\' && i + 1 < target.size() && target[i + 1] == '$') {
          *w++ = '\\';
        }
        *w++ = c;
      }
    }
    *w++ = '>';
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
  }
  std::string out(2 * target.size(), '\0');
  char* w = out.data();
  for (char c : target) {
    if (c == '\\' || (escape_dollars && c == '$')) *w++ = '\\';
    *w++ = c;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

// An embed's source as written among other text. Its source is kept, except that a backtick in
// it, unpaired there, would pair with the escaped backticks or the code span written after it
// and turn the embed into text: its backticks are then escaped, when the source so written
// still reads as the same embed alone (a code span in the label may hide its "]").
const std::string& embed_markdown_written(const InlineEmbed& embed, std::string& storage) {
  const std::string& md = embed.markdown;
  if (md.find('`') == std::string::npos) return md;
  storage.clear();
  storage.reserve(md.size() + 8);
  size_t backslashes = 0;
  for (char c : md) {
    if (c == '`' && backslashes % 2 == 0) storage.push_back('\\');
    storage.push_back(c);
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  if (storage == md) return md;
  const StyledText alone = parse_inline_markdown(storage, false, false).text;
  const bool same = alone.size() == 1 && alone.chars[0] == kObject && alone.embeds[0] &&
                    !alone.links[0] && alone.marks[0] == 0 &&
                    alone.embeds[0]->label == embed.label &&
                    alone.embeds[0]->target == embed.target &&
                    alone.embeds[0]->is_image == embed.is_image;
  return same ? storage : md;
}

void append_embed_markdown(const InlineEmbed& embed, std::string& out) {
  std::string storage;
  out += embed_markdown_written(embed, storage);
}

// Two embeds are the same when their sources are, or when they are written the same (one
// read from the other's written form, its backticks escaped).
bool same_embed(const InlineEmbed& a, const InlineEmbed& b) {
  if (a.markdown == b.markdown) return true;
  if (a.label != b.label || a.target != b.target || a.is_image != b.is_image) return false;
  std::string sa, sb;
  return embed_markdown_written(a, sa) == embed_markdown_written(b, sb);
}

// ASCII characters `escape_inline_text` writes after a backslash whatever their neighbours.
constexpr std::array<bool, 128> kAlwaysEscaped = [] {
  std::array<bool, 128> t{};
  for (unsigned char c : std::string_view("*[\\]~`")) t[c] = true;
  return t;
}();

// The UTF-8 of a character as `utf8_append` writes it (a surrogate or a value past U+10FFFF as
// U+FFFD) into `out`, its length returned.
inline size_t utf8_bytes(char32_t cp, char out[4]) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// `code_span_markdown` of a short run of code through `pen` (its `put`), false (nothing
// written) for a longer one, which the writer builds in the output itself.
template <class Pen>
bool code_span_put(const char32_t* content, size_t n, Pen& pen) {
  if (n > 64) return false;
  size_t longest = 0;
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    run = content[i] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  bool pad = false;
  if (n > 0) {
    pad = content[0] == '`' || content[n - 1] == '`' ||
          (n >= 2 && content[0] == ' ' && content[n - 1] == ' ' &&
           !std::all_of(content, content + n, [](char32_t c) { return md_space(c); }));
  }
  for (size_t k = 0; k <= longest; ++k) pen.put('`');
  if (pad) pen.put(' ');
  for (size_t i = 0; i < n; ++i) {
    if (content[i] < 0x80) {
      pen.put(static_cast<char>(content[i]));
    } else {
      pen.put_code_point(content[i]);
    }
  }
  if (pad) pen.put(' ');
  for (size_t k = 0; k <= longest; ++k) pen.put('`');
  return true;
}

// Delimiters and single characters go to a small buffer, appended to `dest` when full and
// before anything else is written there: an append of a byte or two costs more than the
// bytes, and such a line writes a few bytes a character.
struct RunPen {
  // A constructor, so that the buffer is not cleared as an aggregate's would be.
  explicit RunPen(std::string& to) : dest(to) {}
  std::string& dest;
  size_t n = 0;
  char buf[256];
  [[gnu::always_inline]] void put(char c) {
    if (n == sizeof buf) [[unlikely]] flush();
    buf[n++] = c;
  }
  // The UTF-8 of a character as `utf8_append` writes it, the room checked once.
  void put_code_point(char32_t c) {
    if (n + 4 > sizeof buf) flush();
    n += utf8_bytes(c, buf + n);
  }
  void flush() {
    dest.append(buf, n);
    n = 0;
  }
  std::string& str() {
    if (n != 0) flush();
    return dest;
  }
  // A mark's tag ("<u>", "</strong>", ...), as `append_tag` writes it.
  void put_tag(uint8_t mark, bool open) {
    std::string_view t;
    switch (mark) {
      case kInlineUnderline:
        t = open ? std::string_view("<u>") : std::string_view("</u>");
        break;
      case kInlineStrike:
        t = open ? std::string_view("<s>") : std::string_view("</s>");
        break;
      case kInlineBold:
        t = open ? std::string_view("<strong>") : std::string_view("</strong>");
        break;
      case kInlineItalic:
        t = open ? std::string_view("<em>") : std::string_view("</em>");
        break;
      default:
        return;
    }
    if (n + t.size() > sizeof buf) flush();
    std::memcpy(buf + n, t.data(), t.size());
    n += t.size();
  }
};

void render_styled_run_into(const StyledText& text, const std::vector<uint8_t>& m, size_t a,
                            size_t end, RunPen& pen, char italic, bool escape, bool escape_dollars,
                            uint8_t tags);

// `escape_inline_text` through the run's buffer: ASCII that is written as it stands and U+FFFD
// (an ill-formed byte's) go there; from the first character the escaper decides on, the
// escaper writes the rest of the range.
// Whether the escaper writes the "<" at `i` as "\<": before what could open a tag, or an
// e-mail address (none begins where the next character can hold none).
inline bool lt_written_escaped(const std::vector<char32_t>& chars, size_t i) {
  const size_t next_at = i + 1;
  if (next_at >= chars.size()) return false;
  const char32_t next = chars[next_at];
  const bool tag_like = next < 0x80 ? ((next | 0x20) >= 'a' && (next | 0x20) <= 'z') ||
                                          next == '!' || next == '/' || next == '?'
                                    : is_letter(next);
  return tag_like ||
         ((next == '>' || email_address_char(next)) && email_autolink_at(chars, i));
}

// Whether the "&" at `i` begins a character reference, as the escaper asks (out of line: the
// run writers' loops stay as small as they were).
[[gnu::noinline]] bool amp_begins_reference_at(const std::vector<char32_t>& chars, size_t i) {
  return char_ref_prefix(chars.data() + i, std::min<size_t>(chars.size() - i, 40));
}
// Only a letter or "#" after it can make it one (a line of "&" between marks is neither).
inline bool amp_begins_reference(const std::vector<char32_t>& chars, size_t i) {
  if (i + 1 >= chars.size()) return false;
  const char32_t next = chars[i + 1];
  if (next != '#' && !((next | 0x20) >= 'a' && (next | 0x20) <= 'z')) return false;
  return amp_begins_reference_at(chars, i);
}

void escape_inline_text_into(const std::vector<char32_t>& chars, size_t start, size_t end,
                             RunPen& pen, bool escape, bool escape_dollars) {
  const char32_t* const c = chars.data();
  for (size_t i = start; i < end; ++i) {
    const char32_t ch = c[i];
    if (ch < 0x80 && !(escape && kMayEscape[ch])) {
      pen.put(static_cast<char>(ch));
    } else if (ch == 0xFFFD) {
      pen.put('\xEF');
      pen.put('\xBF');
      pen.put('\xBD');
    } else if (ch < 0x80 && kAlwaysEscaped[ch]) {
      pen.put('\\');
      pen.put(static_cast<char>(ch));
    } else if (ch == '$') {
      if (escape_dollars) pen.put('\\');
      pen.put('$');
    } else if (ch == '<') {
      if (lt_written_escaped(chars, i)) pen.put('\\');
      pen.put('<');
    } else if (ch == '&') {
      if (amp_begins_reference(chars, i)) pen.put('\\');
      pen.put('&');
    } else if (ch == '_' && (i == start || i + 1 >= end || (c[i - 1] < 0x80 && c[i + 1] < 0x80))) {
      // Written as it stands only between two letters or digits of the range (ASCII ones
      // here; past ASCII the escaper asks).
      const auto alnum = [](char32_t x) {
        return (x >= '0' && x <= '9') || ((x | 0x20) >= 'a' && (x | 0x20) <= 'z');
      };
      if (!(i > start && i + 1 < end && alnum(c[i - 1]) && alnum(c[i + 1]))) pen.put('\\');
      pen.put('_');
    } else {
      escape_inline_text_from(chars, start, i, end, pen.str(), escape, escape_dollars);
      return;
    }
  }
}

// Appends the Markdown of [a, end) of a text with no link there (or a link's label) through
// `pen`, which is not flushed at the end. The cases of a pasted line of alternating marks (a
// sub-run a character, one mark opened at a time, a character that is itself or always
// escaped) are taken without their calls: such a line is a sub-run every character or two.
void render_styled_run_into(const StyledText& text, const std::vector<uint8_t>& m, size_t a,
                            size_t end, RunPen& pen, char italic, bool escape, bool escape_dollars,
                            uint8_t tags) {
  // White space as `md_space` reads it, U+FFFD (every ill-formed byte) answered without the
  // call.
  auto white = [](char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return c != 0xFFFD && is_md_white_space(c);
  };
  const std::vector<char32_t>& chars = text.chars;
  const char32_t* const c32 = chars.data();
  const uint8_t* const mk = m.data();
  // Slots rather than records: an embed is a U+FFFC whose slot is not 0.
  const uint32_t* const embed_slots = text.embeds.slots();
  auto embed_at = [&](size_t i) { return c32[i] == kObject && embed_slots && embed_slots[i]; };
  // Delimiters as tags: underline always, the others when `tags` says so.
  const uint8_t tag_marks = static_cast<uint8_t>(tags | kInlineUnderline);
  auto put_delimiter = [&](uint8_t mark) {
    if (mark == kInlineStrike) {
      pen.put('~');
      pen.put('~');
    } else if (mark == kInlineBold) {
      pen.put('*');
      pen.put('*');
    } else {
      pen.put(italic);
    }
  };
  auto open_mark = [&](uint8_t mark) {
    if (mark & tag_marks) {
      pen.put_tag(mark, true);
    } else {
      put_delimiter(mark);
    }
  };
  auto close_mark = [&](uint8_t mark) {
    if (mark & tag_marks) {
      pen.put_tag(mark, false);
    } else {
      put_delimiter(mark);
    }
  };
  std::array<size_t, 4> run_from{};
  std::array<size_t, 4> run_end{};
  auto reach = [&](size_t o, size_t p) -> uint32_t {
    if (run_from[o] <= p && p < run_end[o]) return static_cast<uint32_t>(run_end[o]);
    size_t i = p;
    while (i < end && (mk[i] & kOpenOrder[o])) ++i;
    run_from[o] = p;
    run_end[o] = i;
    return static_cast<uint32_t>(i);
  };
  std::array<uint8_t, 4> stack{};
  size_t depth = 0;
  uint8_t open_bits = 0;
  std::string pending;
  size_t p = a;
  while (p < end) {
    const bool is_embed = embed_at(p);
    const uint8_t here = mk[p];
    size_t k = p + 1;
    if (!is_embed) {
      while (k < end && mk[k] == here && !embed_at(k)) ++k;
    }
    const uint8_t flags = here & static_cast<uint8_t>(~kInlineCode);
    const bool code = (here & kInlineCode) != 0 && !is_embed;
    if ((open_bits & flags) != open_bits) {
      for (size_t s = 0; s < depth; ++s) {
        if (!(flags & stack[s])) {
          while (depth > s) {
            close_mark(stack[depth - 1]);
            open_bits &= static_cast<uint8_t>(~stack[--depth]);
          }
          break;
        }
      }
    }
    if (!pending.empty()) {
      pen.str() += pending;
      pending.clear();
    }
    const uint8_t to_open_bits = flags & static_cast<uint8_t>(~open_bits);
    // The marks to open, in the fixed order, then the one that reaches further first. One
    // mark needs no order, so no reach.
    std::array<std::pair<uint8_t, uint32_t>, 4> opening;
    size_t opening_count = 0;
    if (to_open_bits != 0) {
      if ((to_open_bits & (to_open_bits - 1)) == 0) {
        opening[opening_count++] = {to_open_bits, 0};
      } else {
        for (size_t o = 0; o < 4; ++o) {
          const uint8_t mark = kOpenOrder[o];
          if (to_open_bits & mark) opening[opening_count++] = {mark, reach(o, p)};
        }
        order_few_opening_marks(
            std::span<std::pair<uint8_t, uint32_t>>(opening.data(), opening_count));
      }
    }
    size_t body = p;
    if (!code && !is_embed) {
      while (body < k && white(c32[body])) ++body;
      if (body > p) {
        // White space of ASCII (a space between marked words) is written as it stands.
        bool ascii = true;
        for (size_t q = p; q < body && ascii; ++q) ascii = c32[q] < 0x80;
        if (ascii) {
          for (size_t q = p; q < body; ++q) pen.put(static_cast<char>(c32[q]));
        } else {
          escape_inline_text(chars, p, body, pen.str(), escape, escape_dollars);
        }
      }
    }
    for (size_t o = 0; o < opening_count; ++o) {
      const uint8_t mark = opening[o].first;
      open_mark(mark);
      stack[depth++] = mark;
      open_bits |= mark;
    }
    if (is_embed) {
      std::string& out = pen.str();
      const std::string& md = text.embeds[p]->markdown;
      // A "!" written just before would turn an attachment link into an image.
      if (md.starts_with("[") && out.ends_with("!")) {
        size_t backslashes = 0;
        while (backslashes + 1 < out.size() && out[out.size() - 2 - backslashes] == '\\') {
          ++backslashes;
        }
        if (backslashes % 2 == 0) out.insert(out.end() - 1, '\\');
      }
      append_embed_markdown(*text.embeds[p], out);
    } else if (code) {
      if (!code_span_put(c32 + p, k - p, pen)) {
        code_span_markdown_append(std::u32string_view(c32 + p, k - p), pen.str());
      }
    } else {
      size_t tail = k;
      if (depth > 0) {
        while (tail > body && white(c32[tail - 1])) --tail;
      }
      if (tail == body + 1 && c32[body] < 0x80) {
        // One character (a letter or a bracket between alternating marks): as it stands, or
        // after a backslash where the escaper always puts one.
        const char ch = static_cast<char>(c32[body]);
        if (!(escape && kMayEscape[c32[body]])) {
          pen.put(ch);
        } else if (kAlwaysEscaped[c32[body]]) {
          pen.put('\\');
          pen.put(ch);
        } else if (ch == '<') {
          if (lt_written_escaped(chars, body)) pen.put('\\');
          pen.put('<');
        } else if (ch == '_') {
          // Alone in its sub-run it has no letter on both sides within it: always escaped.
          pen.put('\\');
          pen.put('_');
        } else if (ch == '$') {
          if (escape_dollars) pen.put('\\');
          pen.put('$');
        } else if (ch == '&') {
          // As the escaper: escaped where a reference begins, its forty characters looked at
          // past the run (a pasted line of marked "&" is nothing else).
          if (amp_begins_reference(chars, body)) pen.put('\\');
          pen.put('&');
        } else {
          escape_inline_text(chars, body, tail, pen.str(), escape, escape_dollars);
        }
      } else if (tail == body + 1) {
        // One character past ASCII (U+FFFD between marks where ill-formed bytes were): written
        // as the escaper writes it, U+FFFC as nothing when escaping.
        if (!escape || c32[body] != kObject) pen.put_code_point(c32[body]);
      } else if (tail > body) {
        escape_inline_text_into(chars, body, tail, pen, escape, escape_dollars);
      }
      for (size_t t = tail; t < k; ++t) append_code_point(pending, c32[t]);
    }
    p = k;
  }
  while (depth > 0) close_mark(stack[--depth]);
  for (const char c : pending) pen.put(c);
}

// Clears Bold, Italic and Strike on the punctuation at the edges of their runs.
std::vector<uint8_t> clear_edge_punctuation(const StyledText& text) {
  std::vector<uint8_t> marks = text.marks;
  size_t n = text.size();
  for (uint8_t mark : {kInlineBold, kInlineItalic, kInlineStrike}) {
    for (size_t a = 0; a < n;) {
      if (!(marks[a] & mark)) {
        ++a;
        continue;
      }
      size_t e = a;
      while (e < n && (marks[e] & mark)) ++e;
      if (e - a >= 2) {
        size_t f = a;
        while (f < e - 1 && is_md_punctuation(text.chars[f])) {
          marks[f] &= static_cast<uint8_t>(~mark);
          ++f;
        }
        if (!is_md_punctuation(text.chars[f])) {
          size_t b = e - 1;
          while (b > f && is_md_punctuation(text.chars[b])) {
            marks[b] &= static_cast<uint8_t>(~mark);
            --b;
          }
        }
      }
      a = e;
    }
  }
  return marks;
}

}  // namespace

void code_span_markdown_append(std::u32string_view content, std::string& out) {
  // Most contents are ASCII without a backtick: one backtick each side, the characters as
  // they are between, written in place (a pasted line of code spans writes one a character
  // or two).
  if (!content.empty()) {
    char32_t any = 0;
    bool tick = false;
    for (char32_t c : content) {
      any |= c;
      tick = tick || c == '`';
    }
    if (any < 0x80 && !tick) {
      const size_t m = content.size();
      const bool pad = m >= 2 && content.front() == ' ' && content.back() == ' ' &&
                       !std::all_of(content.begin(), content.end(),
                                    [](char32_t c) { return md_space(c); });
      const size_t length = m + (pad ? 4 : 2);
      // Short ones gathered on the stack and appended at once (a resize of the text fills it
      // first, and costs a call more).
      char small[64];
      std::string long_one;
      char* to = small;
      if (length > sizeof small) {
        long_one.assign(length, ' ');
        to = long_one.data();
      }
      to[0] = '`';
      to[length - 1] = '`';
      if (pad) to[1] = to[length - 2] = ' ';
      for (size_t k = 0; k < m; ++k) to[k + (pad ? 2 : 1)] = static_cast<char>(content[k]);
      out.append(to, length);
      return;
    }
  }
  size_t longest = 0;
  for (size_t i = 0; i < content.size();) {
    if (content[i] != '`') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < content.size() && content[j] == '`') ++j;
    longest = std::max(longest, j - i);
    i = j;
  }
  bool pad = false;
  if (!content.empty()) {
    pad = content.front() == '`' || content.back() == '`' ||
          (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
           !std::all_of(content.begin(), content.end(), [](char32_t c) { return md_space(c); }));
  }
  // Written in place: a pasted line of code spans has one every few characters.
  const size_t bytes = encoded_size(content.data(), content.size());
  const size_t at = out.size();
  out.resize(at + 2 * (longest + 1) + bytes + (pad ? 2 : 0));
  char* w = out.data() + at;
  for (size_t k = 0; k <= longest; ++k) *w++ = '`';
  if (pad) *w++ = ' ';
  encode_chars_into(content.data(), content.size(), w);
  w += bytes;
  if (pad) *w++ = ' ';
  for (size_t k = 0; k <= longest; ++k) *w++ = '`';
}

std::string code_span_markdown(std::u32string_view content) {
  std::string out;
  code_span_markdown_append(content, out);
  return out;
}

namespace {

// Whether `marks_off_white_space` would change anything: a run of some mark begins or ends on
// white space. One look at each character is cheaper than walking the runs of each mark (a
// pasted line of alternating emphasis is all runs, a paragraph a few marks over many words).
// Sixteen characters are looked at together: only a marked one that is neither printable ASCII
// nor U+FFFD (an ill-formed byte's) can be white space, and most blocks hold none.
bool marks_touch_white_space(const std::vector<char32_t>& chars,
                             const std::vector<uint8_t>& marks) {
  constexpr uint8_t kTrimmed = kInlineBold | kInlineItalic | kInlineStrike | kInlineUnderline;
  const size_t n = chars.size();
  const char32_t* c = chars.data();
  const uint8_t* m = marks.data();
  auto touches = [&](size_t i) {
    const uint8_t here = m[i] & kTrimmed;
    if (here == 0 || c[i] - 0x21 < 0x5F || c[i] == 0xFFFD || !md_space(c[i])) return false;
    const uint8_t before = i > 0 ? m[i - 1] : 0;
    const uint8_t after = i + 1 < n ? m[i + 1] : 0;
    return (here & ~(before & after)) != 0;
  };
  size_t i = 0;
#if defined(__SSE2__)
  if (marks_white_space_blocks_on) {
    const __m128i trimmed = _mm_set1_epi8(static_cast<char>(kTrimmed));
    const __m128i zero = _mm_setzero_si128();
    const __m128i below = _mm_set1_epi32(0x21);
    const __m128i top = _mm_set1_epi32(0x80);
    const __m128i fffd = _mm_set1_epi32(0xFFFD);
    // Lanes of printable ASCII or U+FFFD (characters are at most 0x10FFFF: signed compares).
    auto inert = [&](const char32_t* p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i ascii = _mm_andnot_si128(_mm_cmplt_epi32(v, below), _mm_cmplt_epi32(v, top));
      return _mm_or_si128(ascii, _mm_cmpeq_epi32(v, fffd));
    };
    for (; i + 16 <= n; i += 16) {
      const __m128i mk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
      const unsigned marked =
          ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(mk, trimmed), zero))) &
          0xFFFFu;
      if (marked == 0) continue;
      const __m128i lo = _mm_packs_epi32(inert(c + i), inert(c + i + 4));
      const __m128i hi = _mm_packs_epi32(inert(c + i + 8), inert(c + i + 12));
      unsigned left = marked & ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
      while (left != 0) {
        const size_t k = i + static_cast<size_t>(std::countr_zero(left));
        left &= left - 1;
        if (touches(k)) return true;
      }
    }
  }
#endif
  for (; i < n; ++i)
    if (touches(i)) return true;
  return false;
}

}  // namespace

bool marks_may_touch_white_space(const std::vector<char32_t>& chars,
                                 const std::vector<uint8_t>& marks) {
  uint8_t present = 0;
  for (uint8_t m : marks) present |= m;
  if (!(present & (kInlineBold | kInlineItalic | kInlineStrike | kInlineUnderline))) return false;
  return marks_touch_white_space(chars, marks);
}

std::vector<uint8_t> marks_off_white_space(const std::vector<char32_t>& chars,
                                           const std::vector<uint8_t>& marks) {
  std::vector<uint8_t> out = marks;
  size_t n = chars.size();
  uint8_t present = 0;
  for (uint8_t m : marks) present |= m;
  if (!(present & (kInlineBold | kInlineItalic | kInlineStrike | kInlineUnderline))) return out;
  if (!marks_touch_white_space(chars, marks)) return out;
  for (uint8_t mark : {kInlineBold, kInlineItalic, kInlineStrike, kInlineUnderline}) {
    if (!(present & mark)) continue;
    for (size_t a = 0; a < n;) {
      if (!(out[a] & mark)) {
        ++a;
        continue;
      }
      size_t e = a;
      while (e < n && (out[e] & mark)) ++e;
      size_t f = a;
      while (f < e && md_space(chars[f])) out[f++] &= static_cast<uint8_t>(~mark);
      size_t b = e;
      while (b > f && md_space(chars[b - 1])) out[--b] &= static_cast<uint8_t>(~mark);
      a = e;
    }
  }
  return out;
}

StyledText styled_text_trim_marks(const StyledText& text) {
  bool any = std::any_of(text.marks.begin(), text.marks.end(), [](uint8_t m) { return m != 0; });
  if (!any) return text;
  return styled_text_with_marks(text, marks_off_white_space(text.chars, text.marks));
}

StyledText styled_text_with_marks(const StyledText& text, std::vector<uint8_t> marks) {
  StyledText out = text;
  out.marks = std::move(marks);
  out.marks.resize(out.chars.size(), 0);
  return out;
}

StyledText styled_text_slice(const StyledText& text, size_t start, size_t end) {
  StyledText out;
  auto a = static_cast<ptrdiff_t>(start);
  auto b = static_cast<ptrdiff_t>(end);
  out.chars.assign(text.chars.begin() + a, text.chars.begin() + b);
  out.marks.assign(text.marks.begin() + a, text.marks.begin() + b);
  out.links.assign_slice(text.links, start, end);
  out.embeds.assign_slice(text.embeds, start, end);
  return out;
}

namespace {

// Whether a link target holds none of the bytes the destination's form looks at, and so is
// written as it stands.
bool target_writes_as_is(const std::string& target) {
  bool as_is = !target.empty();
  for (size_t k = 0; k < target.size() && as_is; ++k) {
    const char c = target[k];
    as_is = c != ' ' && c != '<' && c != '>' && c != '(' && c != ')' && c != '\\' && c != '$';
  }
  return as_is;
}

// A link's title after its destination: quoted, its backslashes, quotes and (where asked)
// dollars escaped.
void append_link_title(std::string& to, std::string_view title, bool escape_dollars) {
  to += " \"";
  for (char c : title) {
    if (c == '\\') {
      to += "\\\\";
    } else if (c == '"') {
      to += "\\\"";
    } else if (escape_dollars && c == '$') {
      to += "\\$";
    } else {
      to.push_back(c);
    }
  }
  to.push_back('"');
}

// An autolink's "<address>" inside the marks its first character carries.
void append_autolink(std::string& to, uint8_t flags, const std::string& address, char italic,
                     uint8_t tags) {
  std::vector<uint8_t> opened;
  for (uint8_t mark : kOpenOrder) {
    if (flags & mark) {
      open_delimiter(to, mark, italic, tags);
      opened.push_back(mark);
    }
  }
  to += "<" + address + ">";
  for (size_t k = opened.size(); k-- > 0;) close_delimiter(to, opened[k], italic, tags);
}

void write_inline_markdown_marked_append(const StyledText& text, const std::vector<uint8_t>& m,
                                         char italic, bool escape_dollars, uint8_t tags,
                                         std::string& out) {
  if (text.empty()) return;
  // One buffer for the whole text: a line of links writes a few bytes around each label.
  RunPen pen(out);
  size_t n = text.size();
  for (size_t a = 0; a < n;) {
    const InlineLink* link = text.links[a].get();
    const size_t e = text.links.run_end(a);
    if (!link) {
      render_styled_run_into(text, m, a, e, pen, italic, true, escape_dollars, tags);
      a = e;
      continue;
    }
    // The label as text only where it is compared or written as it stands.
    const std::string s =
        link->kind == InlineLinkKind::Written ? std::string() : encode(text.chars, a, e);
    if (link->kind == InlineLinkKind::Autolink &&
        (s == link->target || "mailto:" + s == link->target)) {
      append_autolink(pen.str(), m[a], s, italic, tags);
    } else if (link->kind == InlineLinkKind::BareUrl && !s.empty() &&
               (s == link->target || "http://" + s == link->target)) {
      render_styled_run_into(text, m, a, e, pen, italic, false, escape_dollars, tags);
    } else {
      pen.put('[');
      render_styled_run_into(text, m, a, e, pen, italic, true, escape_dollars, tags);
      pen.put(']');
      pen.put('(');
      // A target of none of the bytes the destination's form looks at is written as it stands.
      const std::string& target = link->target;
      const bool as_is = target_writes_as_is(target);
      if (as_is && target.size() <= 64) {
        for (const char c : target) pen.put(c);
      } else if (as_is) {
        pen.str() += target;
      } else {
        pen.str() += destination_markdown(target, escape_dollars);
      }
      if (link->title) append_link_title(pen.str(), *link->title, escape_dollars);
      pen.put(')');
    }
    a = e;
  }
  pen.flush();
}

std::string write_inline_markdown_marked(const StyledText& text, const std::vector<uint8_t>& m,
                                         char italic, bool escape_dollars, uint8_t tags) {
  std::string out;
  write_inline_markdown_marked_append(text, m, italic, escape_dollars, tags, out);
  return out;
}

// The same written after what `out` holds: an embed looks back at the "!" written before it,
// which must be this text's own, so a text with embeds is written apart first.
void write_inline_markdown_after(const StyledText& text, const std::vector<uint8_t>& m, char italic,
                                 bool escape_dollars, std::string& out) {
  if (out.empty() || !text.embeds.any()) {
    write_inline_markdown_marked_append(text, m, italic, escape_dollars, 0, out);
  } else {
    out += write_inline_markdown_marked(text, m, italic, escape_dollars, 0);
  }
}

}  // namespace

std::string write_inline_markdown(const StyledText& text, char italic, bool escape_dollars,
                                  uint8_t tags) {
  if (text.empty()) return {};
  return write_inline_markdown_marked(text, marks_off_white_space(text.chars, text.marks), italic,
                                      escape_dollars, tags);
}

std::string write_inline_markdown(const StyledText& text, char italic, bool escape_dollars) {
  return write_inline_markdown(text, italic, escape_dollars, 0);
}

void append_unmarked_markdown(const std::vector<char32_t>& chars, bool escape_dollars,
                              std::string& out) {
  escape_inline_text(chars, 0, chars.size(), out, true, escape_dollars);
}

namespace {

// The character before byte `pos` of well-formed UTF-8.
char32_t code_point_before(std::string_view text, size_t pos) {
  size_t at = pos - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return utf8_decode_at(text, at);
}

char32_t code_point_at(std::string_view text, size_t pos) { return utf8_decode_at(text, pos); }

}  // namespace

namespace {

// What the unmarked writer does with a byte: copies it (0), writes a backslash before it (1),
// reads the sequence it begins (2), writes "$" (3), or looks at its neighbours ("&", "<", "_").
constexpr std::array<uint8_t, 256> kUnmarkedByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0x80; c < 256; ++c) t[c] = 2;
  for (unsigned char c : std::string_view("*[\\]~`")) t[c] = 1;
  t['$'] = 3;
  for (unsigned char c : std::string_view("&<_")) t[c] = 4;
  return t;
}();

// ASCII bytes after a "<" that make it read as a tag's start: letters, "!", "/" and "?".
constexpr std::array<bool, 256> kOpensTagAfterAngle = [] {
  std::array<bool, 256> t{};
  for (size_t c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  t['!'] = t['/'] = t['?'] = true;
  return t;
}();

// ASCII bytes after an "&" that may make it a reference's start: letters and "#".
constexpr std::array<bool, 256> kStartsReferenceAfterAmp = [] {
  std::array<bool, 256> t{};
  for (size_t c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  t['#'] = true;
  return t;
}();

// Bytes after "&#" that may make it a reference's start: digits, "x" and "X".
constexpr std::array<bool, 256> kStartsNumericReference = [] {
  std::array<bool, 256> t{};
  for (size_t c = '0'; c <= '9'; ++c) t[c] = true;
  t['x'] = t['X'] = true;
  return t;
}();

// The input is written a window at a time into room for two bytes a byte (the most any escape
// writes), each byte one table test and at most two stores: a pasted line of escapes, or of
// characters beyond ASCII, costs a small multiple of plain words, not a call a character.
constexpr size_t kUnmarkedWindow = 16 << 10;

// The length of the well-formed sequence at `i` (its first byte not ASCII) other than U+FFFC,
// or 0. A three-byte sequence, the most common past ASCII, is tested on its own first.
inline size_t unmarked_sequence_length(const unsigned char* bytes, size_t i, size_t n) {
  const unsigned char b0 = bytes[i];
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && n - i >= 3 && (bytes[i + 1] & 0xC0) == 0x80 &&
      (bytes[i + 2] & 0xC0) == 0x80)
    return b0 == 0xEF && bytes[i + 1] == 0xBF && bytes[i + 2] == 0xBC ? 0 : 3;
  const size_t len = utf8_sequence_length(bytes + i, n - i);
  if (len == 3 && b0 == 0xEF && bytes[i + 1] == 0xBF && bytes[i + 2] == 0xBC) return 0;
  return len;
}

// The escape of the "&", "<" or "_" at `i` written at `w`; null when the character after an
// "_" or a "<", which the test reads, is not well-formed (nor is the text then).
[[gnu::noinline]] char* write_unmarked_neighbour_escape(std::string_view text, size_t i, char* w) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool broken = false;
  // The character after an "_" or a "<" is decoded only once it is known well-formed.
  auto next_is = [&](auto&& test) {
    if (i + 1 >= n) return false;
    if (bytes[i + 1] < 0x80) return test(static_cast<char32_t>(bytes[i + 1]));
    if (unmarked_sequence_length(bytes, i + 1, n) == 0) {
      broken = true;
      return false;
    }
    return test(code_point_at(text, i + 1));
  };
  bool escape = false;
  switch (bytes[i]) {
    case '&':
      // A reference is ASCII through its ";", so its bytes are its characters: tested where
      // they lie, as a copy of forty at every "&" cost a line of them most of its time.
      escape = char_ref_prefix(bytes + i, std::min<size_t>(n - i, 40));
      break;
    case '<': {
      // An ASCII byte is its character: a pasted line of tags asks at every "<".
      escape = next_is([](char32_t c) {
        return c < 0x80 ? static_cast<unsigned>((c | 0x20) - 'a') < 26u || c == '!' || c == '/' ||
                              c == '?'
                        : is_letter(c);
      });
      if (!escape && !broken) {
        size_t k = i + 1;
        while (k < n && email_address_char(bytes[k])) ++k;
        escape = k < n && text[k] == '>' && mail_autolink_whole(bytes + i + 1, k - i - 1);
      }
      break;
    }
    default: {  // "_"
      // An ASCII byte before is its character, read without the decoder.
      auto ascii_word = [](unsigned char c) {
        return (c >= '0' && c <= '9') || static_cast<unsigned>((c | 0x20) - 'a') < 26u;
      };
      const bool after_word =
          i > 0 && (bytes[i - 1] < 0x80 ? ascii_word(bytes[i - 1])
                                        : is_letter_or_digit(code_point_before(text, i)));
      escape = !(after_word && next_is([](char32_t c) { return is_letter_or_digit(c); }));
    }
  }
  if (broken) return nullptr;
  if (escape) *w++ = '\\';
  *w++ = static_cast<char>(bytes[i]);
  return w;
}

// Writes bytes [at, stop) of `text` at `w` (a sequence begun before `stop` ends where it ends);
// returns the end written, or null at a sequence that is not well-formed or is U+FFFC. `at` is
// left where writing stopped. Each byte is taken by its class, so that a run of escapes or of
// characters beyond ASCII goes round a small loop of its own.
[[gnu::always_inline]] inline char* write_unmarked_window(std::string_view text, size_t& at,
                                                        size_t stop, bool escape_dollars,
                                                        char* w) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = at;
  const auto amp_is_plain = [&](size_t k) {
    return k + 2 >= n || !kStartsReferenceAfterAmp[bytes[k + 1]] ||
           (bytes[k + 1] == '#' && !kStartsNumericReference[bytes[k + 2]]);
  };
  while (i < stop) {
    const unsigned char b = bytes[i];
    switch (kUnmarkedByteClass[b]) {
      case 0: {
        // Bytes that stand for themselves: a short run byte by byte; past sixteen bytes, four
        // a step while all four are plain, and copied at once.
        *w++ = static_cast<char>(b);
        ++i;
        const size_t quick = std::min(stop, i + 16);
        while (i < quick && kUnmarkedByteClass[bytes[i]] == 0) *w++ = static_cast<char>(bytes[i++]);
        if (i < quick || i == stop) continue;
        const unsigned char* p = bytes + i;
        const unsigned char* const end = bytes + stop;
        while (end - p >= 4 && (kUnmarkedByteClass[p[0]] | kUnmarkedByteClass[p[1]] |
                                kUnmarkedByteClass[p[2]] | kUnmarkedByteClass[p[3]]) == 0)
          p += 4;
        while (p < end && kUnmarkedByteClass[*p] == 0) ++p;
        const size_t j = static_cast<size_t>(p - bytes);
        std::memcpy(w, bytes + i, j - i);
        w += j - i;
        i = j;
        continue;
      }
      case 1: {
        // * [ \ ] ~ `: a short run pair by pair; past four, the rest's end found first and
        // each then written after a backslash (a pasted line of "[" is nothing else).
        const size_t quick = std::min(stop, i + 4);
        do {
          w[0] = '\\';
          w[1] = static_cast<char>(bytes[i]);
          w += 2;
          ++i;
        } while (i < quick && kUnmarkedByteClass[bytes[i]] == 1);
        if (i < quick || i == stop || kUnmarkedByteClass[bytes[i]] != 1) continue;
        size_t j = i + 1;
        while (j < stop && kUnmarkedByteClass[bytes[j]] == 1) ++j;
        for (size_t k = i; k < j; ++k, w += 2) {
          w[0] = '\\';
          w[1] = static_cast<char>(bytes[k]);
        }
        i = j;
        continue;
      }
      case 2: {
        // Two- and three-byte characters (no surrogate, overlong form or U+FFFC) checked in a
        // loop of their own and copied together; anything else by the general test.
        size_t j = i;
        while (j < stop) {
          const unsigned char c = bytes[j];
          if (c >= 0xC2 && c <= 0xDF) {
            if (n - j < 2 || (bytes[j + 1] & 0xC0) != 0x80) break;
            j += 2;
            continue;
          }
          if (c < 0xE1 || c > 0xEF || c == 0xED) break;
          // Three-byte sequences led by E1 to EF but ED: two at a time, read as one word while
          // eight bytes are left (leads and tails by one mask, U+FFFC by a comparison each).
          if constexpr (std::endian::native == std::endian::little) {
            const size_t from = j;
            while (stop - j >= 6 && n - j >= 8) {
              uint64_t v;
              std::memcpy(&v, bytes + j, 8);
              if ((v & 0xC0C0F0C0C0F0) != 0x8080E08080E0) break;
              const uint64_t a = v & 0xFFFFFF, b = (v >> 24) & 0xFFFFFF;
              if ((a & 0xFF) == 0xE0 || (a & 0xFF) == 0xED || (b & 0xFF) == 0xE0 ||
                  (b & 0xFF) == 0xED || a == 0xBCBFEF || b == 0xBCBFEF)
                break;
              j += 6;
            }
            if (j > from) continue;
          }
          if (n - j < 3) break;
          const unsigned char c1 = bytes[j + 1];
          const unsigned char c2 = bytes[j + 2];
          if ((((c1 & 0xC0) ^ 0x80) | ((c2 & 0xC0) ^ 0x80)) != 0) break;
          if (c == 0xEF && c1 == 0xBF && c2 == 0xBC) break;
          j += 3;
        }
        if (j - i < 16) {
          for (size_t k = i; k < j; ++k) *w++ = static_cast<char>(bytes[k]);
        } else {
          std::memcpy(w, bytes + i, j - i);
          w += j - i;
        }
        i = j;
        if (i >= stop || kUnmarkedByteClass[bytes[i]] != 2) continue;
        const size_t len = unmarked_sequence_length(bytes, i, n);
        if (len == 0) return nullptr;
        for (size_t k = 0; k < len; ++k) w[k] = static_cast<char>(bytes[i + k]);
        w += len;
        i += len;
        continue;
      }
      case 3:
        if (escape_dollars) *w++ = '\\';
        *w++ = '$';
        break;
      default:
        // A "<" before an ASCII letter, "!", "/" or "?" opens what reads as a tag: a pasted
        // line of tags asks at every "<". The rest looks further.
        if (b == '<' && i + 1 < n && kOpensTagAfterAngle[bytes[i + 1]]) {
          w[0] = '\\';
          w[1] = '<';
          w += 2;
          break;
        }
        // An "&" begins a reference only before a letter, or "#" and a digit or "x". One that
        // does not is copied with the plain bytes and other such "&" after it, a few dozen
        // bytes at most (longer runs are the plain case's): a line of "&", "&-" or "&#&#"
        // asks at every other byte.
        if (b == '&' && amp_is_plain(i)) {
          const size_t quick = std::min(stop, i + 48);
          do {
            *w++ = static_cast<char>(bytes[i++]);
          } while (i < quick && (kUnmarkedByteClass[bytes[i]] == 0 ||
                                 (bytes[i] == '&' && amp_is_plain(i))));
          continue;
        }
        w = write_unmarked_neighbour_escape(text, i, w);
        if (w == nullptr) return nullptr;
    }
    ++i;
  }
  at = i;
  return w;
}

}  // namespace

bool append_unmarked_markdown_utf8(std::string_view text, bool escape_dollars, std::string& out) {
  // Only well-formed text without U+FFFC: its characters are then its bytes as they stand. The
  // sequences are checked on the way; at the first that fails, what was written is taken back.
  const size_t n = text.size();
  // A short text of plain bytes alone (a list item, a cell) appended as it is, without the
  // window's setup.
  if (n <= 32) {
    uint8_t classes = 0;
    for (size_t k = 0; k < n; ++k) classes |= kUnmarkedByteClass[static_cast<unsigned char>(text[k])];
    if (classes == 0) {
      out.append(text);
      return true;
    }
    // Plain bytes and characters past ASCII alone (a word between two equations): appended
    // whole once every sequence is known well-formed and no U+FFFC.
    if (classes == 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      size_t k = 0;
      while (k < n) {
        if (bytes[k] < 0x80) {
          ++k;
          continue;
        }
        const size_t len = unmarked_sequence_length(bytes, k, n);
        if (len == 0) break;
        k += len;
      }
      if (k == n) {
        out.append(text);
        return true;
      }
    }
  }
  const size_t base = out.size();
  bool ok = true;
  for (size_t i = 0; i < n && ok;) {
    const size_t stop = std::min(n, i + kUnmarkedWindow);
    const size_t at = out.size();
    // A sequence begun before `stop` may end up to three bytes past it.
    out.resize_and_overwrite(at + 2 * (stop - i) + 3, [&](char* buf, size_t) {
      char* end = write_unmarked_window(text, i, stop, escape_dollars, buf + at);
      ok = end != nullptr;
      return ok ? static_cast<size_t>(end - buf) : at;
    });
  }
  if (!ok) out.resize(base);
  return ok;
}

// Link destinations written as they stand (no angle form, no escape) and read back unchanged.
constexpr std::array<bool, 128> kInertTargetByte = [] {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view(":/._?=#%+-~&,;")) t[c] = true;
  return t;
}();

bool is_inert_target(std::string_view t) {
  if (t.empty()) return false;
  for (const char c : t)
    if (static_cast<unsigned char>(c) >= 0x80 || !kInertTargetByte[static_cast<unsigned char>(c)])
      return false;
  return true;
}

namespace {

constexpr bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `is_inert_char` of a character beyond ASCII, inline where the callers took ASCII by a table.
constexpr bool inert_beyond_ascii(char32_t c) {
  return c != 0xFFFC && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Characters that nothing in the inline grammar reads outside a link destination: letters,
// digits, the space, a few ASCII punctuation marks (no delimiter, bracket, escape, "<", "&",
// "$", "@", backtick; "!" only where no link follows) and every scalar value beyond ASCII but
// U+FFFC (which the writer drops).
constexpr bool is_inert_char(char32_t c) {
  if (is_ascii_alnum(c) || c == ' ') return true;
  if (c >= 0x80) return inert_beyond_ascii(c);
  switch (c) {
    case ',':
    case '.':
    case ';':
    case ':':
    case '?':
    case '\'':
    case '"':
    case '-':
    case '/':
    case '(':
    case ')':
    case '!':
      return true;
    default:
      return false;
  }
}

// Plain characters the escaper writes as a backslash and themselves, or as themselves where
// nothing can read them otherwise ("_" inside a word, "&" and "$" that the read-back takes as
// they stand): each reads back as itself and opens nothing.
constexpr bool is_escaped_plain_char(char32_t c) {
  switch (c) {
    case '*':
    case '[':
    case '\\':
    case ']':
    case '~':
    case '`':
    case '_':
    case '&':
    case '$':
      return true;
    default:
      return false;
  }
}

// A target written as it stands, or in angle brackets for its inner spaces, that reads back
// unchanged.
bool is_plain_target(std::string_view t) {
  if (t.find(' ') == std::string_view::npos) return is_inert_target(t);
  if (t.front() == ' ' || t.back() == ' ') return false;
  for (char c : t)
    if (c != ' ' && !is_inert_target(std::string_view(&c, 1))) return false;
  return true;
}

// The reader's two autolink patterns, tried on "<" + s + ">", by hand (one look at each
// character instead of a regular expression per autolink).
enum class UriMatch : uint8_t { None, Whole, Short };
UriMatch uri_autolink_match(const char32_t* s, size_t n) {
  auto scheme_char = [](char32_t c) {
    return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-';
  };
  if (n == 0 || !(is_ascii_alnum(s[0]) && !(s[0] >= '0' && s[0] <= '9'))) return UriMatch::None;
  size_t j = 1;
  while (j < n && j < 33 && scheme_char(s[j])) ++j;
  if (j < 2 || j > 32 || j >= n || s[j] != ':') return UriMatch::None;
  size_t k = j + 1;
  while (k < n && s[k] != '<' && s[k] != '>' && s[k] != ' ' && !(s[k] >= 0x09 && s[k] <= 0x0D))
    ++k;
  if (k == n) return UriMatch::Whole;
  return s[k] == '>' ? UriMatch::Short : UriMatch::None;
}

template <typename Char>
bool mail_autolink_whole(const Char* s, size_t n) {
  auto local_char = [](char32_t c) {
    return is_ascii_alnum(c) ||
           (c < 0x80 && std::string_view(".!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) !=
                            std::string_view::npos);
  };
  size_t at = 0;
  while (at < n && local_char(s[at])) ++at;
  if (at == 0 || at >= n || s[at] != '@') return false;
  // Labels of 1 to 63 letters, digits and "-", beginning and ending on a letter or digit.
  size_t k = at + 1;
  while (true) {
    const size_t label = k;
    while (k < n && (is_ascii_alnum(s[k]) || s[k] == '-')) ++k;
    if (k == label || k - label > 63 || !is_ascii_alnum(s[label]) || !is_ascii_alnum(s[k - 1]))
      return false;
    if (k == n) return true;
    if (s[k] != '.') return false;
    ++k;
  }
}

// Whether the autolink over [a, e) is written as "<" + its text + ">" and read back as the same
// record: the writer's condition for the angle form, and the reader's patterns, tried in its
// order, matching the whole of it.
bool autolink_reads_back(const StyledText& text, size_t a, size_t e, const InlineLink& link) {
  const char32_t* chars = text.chars.data() + a;
  const std::string_view t = link.target;
  const bool uri_form = chars_equal_text(chars, e - a, t);
  const bool mail_form =
      !uri_form && t.starts_with("mailto:") && chars_equal_text(chars, e - a, t.substr(7));
  if (!uri_form && !mail_form) return false;
  const UriMatch uri = uri_autolink_match(chars, e - a);
  if (uri != UriMatch::None) return uri_form && uri == UriMatch::Whole;
  return mail_form && mail_autolink_whole(chars, e - a);
}

// What the short way takes of an ASCII character outside code, as bits.
enum : uint8_t {
  kPlainTaken = 1,  // inert, or escaped as itself
  kPlainInert = 2,  // written as it stands
  kPlainWord = 4,   // neither white space nor punctuation
  kPlainTakenWide = 8,  // taken by the wider terms: the above, line feeds and "^"
  // Taken by the wider terms too: bytes the inline grammar reads as nothing ("|", "#", "+",
  // "=", "%", braces, "@", ">", the tab) and "<" where it begins nothing once written.
  kPlainTakenInert = 16,
};
constexpr std::array<uint8_t, 128> kPlainClass = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const auto ch = static_cast<char32_t>(c);
    if (is_inert_char(ch)) t[c] |= kPlainTaken | kPlainInert;
    if (is_escaped_plain_char(ch)) t[c] |= kPlainTaken;
    if (is_ascii_alnum(ch)) t[c] |= kPlainWord;
    if ((t[c] & kPlainTaken) || c == '\n' || c == '^') t[c] |= kPlainTakenWide;
  }
  for (unsigned char c : std::string_view("|#+=%{}@><\t")) t[c] |= kPlainTakenInert;
  return t;
}();

// The narrower check, kept as it stands for texts that link to an attachment: such a link is
// written in brackets and reads back as an embed, not as the link, so only the read-back
// decides them, and the short way took them on these terms alone.
// `m`: the text's marks off white space.
bool writes_plainly_inert_marked(const StyledText& text, const std::vector<uint8_t>& m) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (!is_inert_char(text.chars[i]) || text.embeds[i]) return false;
    const uint8_t mark = text.marks[i];
    if (mark != 0 && mark != kInlineBold && mark != kInlineItalic && mark != kInlineCode)
      return false;
    if (text.links[i] && mark != 0) return false;
    // "!" right before a link's "[" would make it an image.
    if (text.chars[i] == '!' && i + 1 < n && text.links[i + 1] &&
        text.links[i + 1] != text.links[i])
      return false;
  }
  for (size_t a = 0; a < n;) {
    const InlineLink* link = text.links[a].get();
    size_t e = a + 1;
    while (e < n && text.links[e].get() == link) ++e;
    if (link &&
        (link->kind != InlineLinkKind::Written || link->title || !is_inert_target(link->target)))
      return false;
    // The bare-address pass links only what starts with these in characters without a link
    // (a match reaching into a link is passed over); such text is left to the general path.
    if (!link) {
      for (size_t k = a; k + 4 <= e; ++k) {
        const char32_t* c = text.chars.data() + k;
        if ((c[0] == 'h' && c[1] == 't' && c[2] == 't' && c[3] == 'p') ||
            (c[0] == 'w' && c[1] == 'w' && c[2] == 'w' && c[3] == '.'))
          return false;
      }
    }
    a = e;
  }
  // Each emphasis run, its white ends taken off, begins and ends with a character that is
  // neither white space nor punctuation and stands between unmarked characters outside links
  // (or the text's ends): its delimiters then open and close exactly where it does, and
  // nothing else can pair with them.
  auto word_char = [](char32_t c) { return !md_space(c) && !md_punct(c); };
  for (size_t a = 0; a < n;) {
    size_t e = a + 1;
    while (e < n && m[e] == m[a]) ++e;
    if (m[a] == kInlineBold || m[a] == kInlineItalic) {
      if (!word_char(text.chars[a]) || !word_char(text.chars[e - 1])) return false;
      if (a > 0 && (m[a - 1] != 0 || text.links[a - 1])) return false;
      if (e < n && (m[e] != 0 || text.links[e])) return false;
    }
    a = e;
  }
  return true;
}

// What the short way takes beyond its first terms. The first terms stay as they were for
// `styled_text_writes_plainly`; the writer takes all of these.
enum : uint8_t {
  kWideMarks = 1,   // underline runs, bold italic, bold and italic nested in one run
  kWideChars = 2,   // line feeds and "^" as plain characters, line feeds in code
  kWideEmbeds = 4,  // embeds without marks or links whose Markdown reads back alone
  kWideBare = 8,    // addresses the read-back links bare (the bridge reads them as text)
  kWideFlank = 16,  // emphasis whose delimiters may both open and close (punctuation at edges)
  kWideInert = 32,  // the bytes of kPlainTakenInert
  kWideAll = kWideMarks | kWideChars | kWideEmbeds | kWideBare | kWideFlank | kWideInert,
};

// Whether the "<" at `i` (outside code and links) begins nothing once written: no mark tag, no
// autolink. The escaper writes "\<" before a letter, "!", "/" or "?" and before an e-mail
// address; a bare "<" is followed in the output by the next character or by what the writer
// puts between (delimiters, backslashes, tags and code fences, none of them a letter, ":" or
// "@"), so an autolink would need a ":" or "@" among the characters before the next "<", ">",
// white space or control character. Those, and embeds or links there, are left to the
// read-back.
bool lt_begins_nothing(const StyledText& text, size_t i) {
  const char32_t* const chars = text.chars.data();
  const size_t n = text.size();
  if (i + 1 < n) {
    const char32_t next = chars[i + 1];
    if (next < 0x80) {
      if (((next | 0x20) >= 'a' && (next | 0x20) <= 'z') || next == '!' || next == '/' ||
          next == '?')
        return true;
    } else if (is_letter(next)) {
      return true;
    }
  }
  const uint32_t* const embed_slots = text.embeds.slots();
  const uint32_t* const link_slots = text.links.slots();
  for (size_t j = i + 1; j < n; ++j) {
    const char32_t c = chars[j];
    if (c == '<' || c == '>' || c == ' ' || (c >= '\t' && c <= '\r')) break;
    if ((embed_slots && embed_slots[j]) || (link_slots && link_slots[j])) return false;
    if (c == ':' || c == '@') return email_autolink_at(text.chars, i);
  }
  return true;
}

// An embed's Markdown read alone gives back that one embed: its brackets, destination and
// title close inside it, so that read anywhere the scan reaches its first character, it gives
// the same. The last few proven are kept (a text's embeds are mostly the same few).
bool embed_reads_back_alone(const std::string& md) {
  thread_local std::array<std::string, 4> proven;
  thread_local size_t next = 0;
  for (const std::string& p : proven)
    if (!p.empty() && p == md) return true;
  if (md.empty() || (md[0] != '[' && md[0] != '!')) return false;
  ParsedInline alone = parse_inline_markdown(md, false);
  const StyledText& t = alone.text;
  if (t.size() != 1 || t.chars[0] != kObject || !t.embeds[0] || t.links[0] || t.marks[0] != 0 ||
      t.embeds[0]->markdown != md)
    return false;
  proven[next] = md;
  next = (next + 1) % proven.size();
  return true;
}

// The class the reader's flanking rules give the character written for position i (outside
// the text: white space). Escapes put a backslash, punctuation too, before punctuation, and an
// embed begins with "[" or "!" and ends with ")".
enum class Flank : uint8_t { White, Punct, Word };
[[gnu::always_inline]] inline Flank flank_class(const StyledText& text, size_t i) {
  if (i >= text.size()) return Flank::White;
  const char32_t c = text.chars[i];
  if (c >= 0x80) {
    if (c == kObject && text.embeds[i]) return Flank::Punct;
    // U+FFFD, which every ill-formed byte reads as, is a symbol: punctuation, not white space.
    if (c == 0xFFFD) return Flank::Punct;
  }
  const uint8_t k = flank_class(c);
  if (k & kFlankWhite) return Flank::White;
  return (k & kFlankPunct) ? Flank::Punct : Flank::Word;
}

// A run of "*" that only closes: right-flanking and not left-flanking.
bool closes_only(Flank before, Flank after) {
  return (before == Flank::Word && after != Flank::Word) ||
         (before == Flank::Punct && after == Flank::White);
}
// A run of "*" that only opens: left-flanking and not right-flanking.
bool opens_only(Flank before, Flank after) {
  return (after == Flank::Word && before != Flank::Word) ||
         (after == Flank::Punct && before == Flank::White);
}

// A mark set the short way writes as one emphasis run: bold, italic or strike alone, or (the
// wider terms) bold and italic together.
constexpr bool emphasis_run_mark(uint8_t mark, uint8_t wide) {
  return mark == kInlineBold || mark == kInlineItalic || mark == kInlineStrike ||
         ((wide & kWideMarks) && mark == (kInlineBold | kInlineItalic));
}

constexpr bool bold_or_italic(uint8_t mark) {
  return mark != 0 && (mark & ~(kInlineBold | kInlineItalic)) == 0;
}

// Bold and italic nested in one run [a, r) of characters that each hold one or both (its
// neighbours unmarked, outside links): the writer's delimiters, followed as it writes them,
// each form a run of "*" of their own that only opens or only closes, so that resolution pairs
// them as they were written. Closers meet the nearest opener with delimiters left, which holds
// the innermost open mark; a closing run takes its marks off the top of that stack and every
// count a run can hold (one, two or three) pairs back to the same extents. A run that could
// both open and close is refused.
bool nested_emphasis_reads_back(const StyledText& text, const std::vector<uint8_t>& m, size_t a,
                                size_t r) {
  const char32_t* chars = text.chars.data();
  std::array<uint8_t, 2> stack{};
  size_t depth = 0;
  for (size_t p = a; p < r;) {
    const uint8_t flags = m[p];
    size_t k = p + 1;
    while (k < r && m[k] == flags) ++k;
    // Closing, as the writer does: the lowest mark not wanted here and every mark above it.
    size_t closed = 0;
    for (size_t s = 0; s < depth; ++s) {
      if (!(flags & stack[s])) {
        closed = depth - s;
        depth = s;
        break;
      }
    }
    uint8_t on_stack = 0;
    for (size_t s = 0; s < depth; ++s) on_stack |= stack[s];
    // Opening, the mark that reaches further first, bold before italic on a tie.
    std::array<std::pair<uint8_t, size_t>, 2> opening{};
    size_t count = 0;
    for (uint8_t mark : {kInlineBold, kInlineItalic}) {
      if ((flags & mark) && !(on_stack & mark)) {
        size_t q = p;
        while (q < r && (m[q] & mark)) ++q;
        opening[count++] = {mark, q};
      }
    }
    if (count == 2 && opening[1].second > opening[0].second) std::swap(opening[0], opening[1]);
    const bool lead_white = md_space(chars[p]);
    if (closed > 0) {
      // Written right after the last character before p (a mark's run ends on no white space).
      const Flank before = flank_class(text, p - 1);
      if (before == Flank::White) return false;
      // Openers right after would join the run, unless white space stands between.
      if (count > 0 && !lead_white) return false;
      if (!closes_only(before, count > 0 ? Flank::White : flank_class(text, p))) return false;
    }
    if (count > 0) {
      // Written after the sub-run's leading white space, or the pending white space before it.
      const Flank before = p > a && (lead_white || md_space(chars[p - 1]))
                               ? Flank::White
                               : flank_class(text, p == 0 ? text.size() : p - 1);
      size_t body = p;
      while (body < k && md_space(chars[body])) ++body;
      if (body == k) return false;
      if (!opens_only(before, flank_class(text, body))) return false;
      for (size_t o = 0; o < count; ++o) stack[depth++] = opening[o].first;
    }
    p = k;
  }
  // The closers at the end, after the run's last character (no white space).
  return closes_only(flank_class(text, r - 1), flank_class(text, r));
}

// `m`: the text's marks off white space. `wide`: the kWide* terms taken besides the first
// (a constant, so that each set of terms compiles to a loop of its own).
template <uint8_t wide>
bool writes_plainly_marked(const StyledText& text, const std::vector<uint8_t>& m) {
  const size_t n = text.size();
  const char32_t* const chars = text.chars.data();
  const uint8_t* const marks = text.marks.data();
  // Slots rather than records: most characters of a marked text hold neither.
  const uint32_t* const embed_slots = text.embeds.slots();
  const uint32_t* const link_slots = text.links.slots();
  if (embed_slots && !(wide & kWideEmbeds)) {
    for (size_t i = 0; i < n; ++i)
      if (embed_slots[i]) return false;
  }
  const bool any_links = link_slots != nullptr;
  uint8_t present = 0;
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = chars[i];
    const uint8_t mark = marks[i];
    const uint32_t link = any_links ? link_slots[i] : 0;
    // The bare-address pass links only what starts with these in characters without a link
    // (a match reaching into a link is passed over); such text is left to the general path,
    // unless the read-back may link it (the writer's test takes such links off again).
    if (!(wide & kWideBare) && (c == 'h' || c == 'w') && i + 4 <= n) {
      const char32_t* q = chars + i;
      const bool starts = c == 'h' ? q[1] == 't' && q[2] == 't' && q[3] == 'p'
                                   : q[1] == 'w' && q[2] == 'w' && q[3] == '.';
      if (starts && (!any_links || (!link_slots[i] && !link_slots[i + 1] && !link_slots[i + 2] &&
                                    !link_slots[i + 3])))
        return false;
    }
    if (embed_slots && embed_slots[i]) {
      // Unmarked and outside links, its Markdown written as it stands ("!" before it escaped).
      if (mark != 0 || link != 0 ||
          !embed_reads_back_alone(text.embeds.record(embed_slots[i])->markdown))
        return false;
      continue;
    }
    // Code under one emphasis (a pasted line of "~`"): the code span between the delimiters.
    const bool emphasized_code =
        (mark & kInlineCode) && (wide & kWideFlank) && emphasis_run_mark(mark & ~kInlineCode, wide);
    if (mark == kInlineCode || emphasized_code) {
      // A code span gives back its characters whatever they are: its fence is longer than any
      // backtick run inside, and its padding is taken off again (both ends read white space
      // alike). U+FFFC, carriage returns and, in the first terms, line feeds are left to the
      // general path.
      if ((c == '\n' && !(wide & kWideChars)) || c == '\r' || c == kObject || link != 0)
        return false;
      present |= mark & ~kInlineCode;
      continue;
    }
    if (link != 0) {
      // An autolink's characters are checked whole against the reader's patterns below.
      if (mark != 0) return false;
      if (text.links.record(link)->kind == InlineLinkKind::Autolink) continue;
    }
    if (c < 0x80) {
      const uint8_t cls = kPlainClass[c];
      if (!(cls & ((wide & kWideChars) ? kPlainTakenWide : kPlainTaken))) {
        if (!(wide & kWideInert) || !(cls & kPlainTakenInert)) return false;
        if (c == '<' && (link != 0 || !lt_begins_nothing(text, i))) return false;
      }
    } else if (!inert_beyond_ascii(c)) {
      return false;
    }
    if (mark != 0 && mark != kInlineBold && mark != kInlineItalic && mark != kInlineStrike &&
        !((wide & kWideMarks) &&
          (mark == kInlineUnderline || mark == (kInlineBold | kInlineItalic))))
      return false;
    present |= mark;
    // "!" right before a link's "[" would make it an image.
    if (any_links && c == '!' && i + 1 < n && link_slots[i + 1] &&
        text.links[i + 1] != text.links[i])
      return false;
  }
  if (any_links) {
    for (size_t a = 0; a < n;) {
      const InlineLink* link = text.links.record(link_slots[a]);
      const size_t e = text.links.run_end(a);
      if (link && link->kind == InlineLinkKind::Autolink) {
        if (!autolink_reads_back(text, a, e, *link)) return false;
        a = e;
        continue;
      }
      if (link && (link->kind != InlineLinkKind::Written || link->title ||
                   !is_plain_target(link->target)))
        return false;
      if (link && link->target.starts_with("att:"))
        return !embed_slots && writes_plainly_inert_marked(text, m);
      a = e;
    }
  }
  if (present == 0) return true;
  // Each emphasis run, its white ends taken off, stands between unmarked characters outside
  // links (or the text's ends), and its delimiters can only open where it begins and only
  // close where it ends: its first character is neither white space nor punctuation, or is
  // punctuation written as itself after white space (or the text's start); the same for its
  // last character before white space (or the end). Then nothing else can pair with them.
  // Underline tags pair by count alone: a run of them needs nothing of its neighbours.
  auto word_char = [](char32_t c) {
    return c < 0x80 ? (kPlainClass[c] & kPlainWord) != 0 : !md_space(c) && !md_punct(c);
  };
  auto inert = [](char32_t c) {
    return c < 0x80 ? (kPlainClass[c] & kPlainInert) != 0 : inert_beyond_ascii(c);
  };
  // A neighbour of an emphasis run: unmarked, outside links, or (wider terms) code alone.
  auto beside = [&](size_t i) __attribute__((always_inline)) {
    if (any_links && link_slots[i]) return false;
    return m[i] == 0 || ((wide & kWideFlank) && m[i] == kInlineCode);
  };
  // The class of the first or last character written for position i: a code span's fence.
  auto written_class = [&](size_t i) __attribute__((always_inline)) {
    return i < n && (m[i] & kInlineCode) ? Flank::Punct : flank_class(text, i);
  };
  for (size_t a = 0; a < n;) {
    const uint8_t mark = m[a];
    size_t e = a + 1;
    while (e < n && m[e] == mark) ++e;
    const bool code_run =
        (wide & kWideFlank) && (mark & kInlineCode) && emphasis_run_mark(mark & ~kInlineCode, wide);
    if (mark == kInlineBold || mark == kInlineItalic || mark == kInlineStrike ||
        mark == (kInlineBold | kInlineItalic) || code_run) {
      if (a > 0 && !beside(a - 1)) return false;
      size_t r = e;
      if (bold_or_italic(mark) && (wide & kWideMarks)) {
        while (r < n && bold_or_italic(m[r])) ++r;
      }
      if (r < n && !beside(r)) return false;
      if (r > e) {
        // Bold and italic nested, between unmarked characters: every run of delimiters only
        // opens or only closes.
        if ((a > 0 && m[a - 1] != 0) || (r < n && m[r] != 0)) return false;
        if (!nested_emphasis_reads_back(text, m, a, r)) return false;
        a = r;
        continue;
      }
      if (wide & kWideFlank) {
        // The opener need only open and the closer only close, either may do both: every
        // delimiter of the text is one of these pairs, each run's opener right before its
        // closer among them with the same length, so resolution pairs each closer with its
        // own opener (every one before is used up, and the sum of two equal lengths passes
        // the rule of three) and no other. The written neighbours read as the characters'
        // classes: an escape is punctuation before punctuation, an embed "[" or "!" to ")".
        const Flank before = a == 0 ? Flank::White : written_class(a - 1);
        const Flank first = written_class(a);
        const Flank last = e - 1 == a ? first : written_class(e - 1);
        const Flank after = written_class(e);
        const bool left = first != Flank::White && (first != Flank::Punct || before != Flank::Word);
        const bool right = last != Flank::White && (last != Flank::Punct || after != Flank::Word);
        if (!left || !right) return false;
        a = e;
        continue;
      }
      const char32_t first = chars[a];
      const char32_t last = chars[e - 1];
      if (!word_char(first) && !(inert(first) && (a == 0 || md_space(chars[a - 1]))))
        return false;
      if (!word_char(last) && !(inert(last) && (e == n || md_space(chars[e])))) return false;
    }
    a = e;
  }
  return true;
}

}  // namespace

bool styled_text_writes_plainly(const StyledText& text) {
  return writes_plainly_marked<0>(text, marks_off_white_space(text.chars, text.marks));
}

bool styled_text_writes_plainly_wide(const StyledText& text) {
  return writes_plainly_marked<kWideAll>(text, marks_off_white_space(text.chars, text.marks));
}

bool code_span_markdown_utf8_append(std::string_view content, std::string& out) {
  // A carriage return and U+FFFC are the styled writer's to handle (the styled text holds the
  // latter as a space); a sequence past ASCII is copied as it stands, as encoding its decoded
  // character gives it back.
  const auto* b = reinterpret_cast<const unsigned char*>(content.data());
  const size_t n = content.size();
  size_t longest = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    if (c == '`') {
      size_t j = i + 1;
      while (j < n && b[j] == '`') ++j;
      longest = std::max(longest, j - i);
      i = j;
      continue;
    }
    if (c == '\r' || (c == 0xEF && i + 2 < n && b[i + 1] == 0xBF && b[i + 2] == 0xBC))
      return false;
    ++i;
  }
  bool pad = false;
  if (n > 0) {
    pad = b[0] == '`' || b[n - 1] == '`';
    if (!pad && n >= 2 && b[0] == ' ' && b[n - 1] == ' ') {
      const std::vector<char32_t> chars = decode_chars(content);
      pad = !std::all_of(chars.begin(), chars.end(), [](char32_t c) { return md_space(c); });
    }
  }
  out.reserve(out.size() + n + 2 * longest + 6);
  out.append(longest + 1, '`');
  if (pad) out.push_back(' ');
  out.append(content);
  if (pad) out.push_back(' ');
  out.append(longest + 1, '`');
  return true;
}

bool text_beside_code_markdown_append(std::string_view text, bool escape_dollars,
                                      std::string& out) {
  const size_t at = out.size();
  out.resize(at + 2 * text.size());
  char* w = out.data() + at;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // ASCII the plain check takes, none of it read by the escaper with its neighbours ("&",
    // "<" and "_" look around them).
    if (c >= 0x80 || !(kPlainClass[c] & kPlainTakenWide) || c == '&' || c == '<' || c == '_') {
      out.resize(at);
      return false;
    }
    if (kMayEscape[c] && (c != '$' || escape_dollars)) *w++ = '\\';
    *w++ = static_cast<char>(c);
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

namespace {

// The read-back with the links the bare-address pass laid over characters that `text` leaves
// unlinked taken off again. The rich-text bridge reads such links as plain text, so they are
// no difference for the writer: a text holding an unlinked address is written with its marks
// and links, not down to its characters. No Markdown form of such a text avoids them (the pass
// reads characters, which no escape changes).
void drop_added_bare_links(StyledText& back, const StyledText& text) {
  if (back.size() != text.size() || !back.links.any()) return;
  const size_t n = back.size();
  for (size_t s = 0; s < n;) {
    const InlineLink* link = back.links[s].get();
    const size_t e = back.links.run_end(s);
    if (link && link->kind == InlineLinkKind::BareUrl) {
      bool unlinked = true;
      for (size_t k = s; k < e && unlinked; ++k) unlinked = !text.links[k];
      if (unlinked)
        for (size_t k = s; k < e; ++k) back.links.set(k, nullptr);
    }
    s = e;
  }
}

}  // namespace

namespace {

thread_local InlineReadBackShare* read_back_share = nullptr;

// Whether the parse of `md` (brackets not lossy) is surely not lossy: each thing that makes it
// so (an object character, a character reference, raw HTML, a footnote's or reference's "[", a
// label holding a link, a backslash at the end) needs one of these unescaped. A backslash
// before any ASCII byte is passed with it: where it is no escape (in code, say) what follows
// is not read as markup either. An "&" counts only where a reference's form follows it (the
// scan asks the same of its characters, which are these bytes wherever the form is ASCII).
bool surely_reads_not_lossy(std::string_view md) {
  if (!is_well_formed_utf8_without_object(md)) return false;
  static constexpr std::array<bool, 256> kStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\\', '[', '<', '&'}) t[c] = true;
    return t;
  }();
  const auto* s = reinterpret_cast<const unsigned char*>(md.data());
  const size_t n = md.size();
  for (size_t i = 0; i < n; ++i) {
    if (!kStop[s[i]]) continue;
    if (s[i] == '&') {
      // A reference's form goes on with a letter or "#" (most "&" of a pasted line do not).
      const unsigned char after = i + 1 < n ? s[i + 1] : 0;
      if ((after == '#' || static_cast<unsigned>((after | 0x20) - 'a') < 26u) &&
          char_ref_prefix(s + i, n - i))
        return false;
      continue;
    }
    if (s[i] != '\\' || i + 1 == n) return false;
    if (s[i + 1] < 0x80) ++i;
  }
  return true;
}

// The writer's short way wrote `md` for `text`, which it reads back as: with a share and a
// source parse, what the comparison of `md` with the source would find, kept without parsing
// `md`. The parse of `md` holds `text`'s characters; where they hold no web address it adds no
// link, so it compares with the source as `text` does (the read-back's equality is one of
// sameness). Not for the source itself, nor beside an ill-formed source: the comparison finds
// those by their bytes, for less; nor for a short text, whose comparison's own short ways
// (a plain reading, say) cost about what the answer would.
constexpr size_t kWrittenVerdictFrom = 512;
void share_written_verdict(std::string_view md, const StyledText& text) {
  InlineReadBackShare* share = read_back_share;
  if (!share || !share->source_parse || md.size() < kWrittenVerdictFrom || md == share->source ||
      !is_well_formed_utf8(share->source) || !surely_reads_not_lossy(md))
    return;
  share->written.assign(md);
  share->has_written = false;
  share->has_written_verdict = true;
  share->written_verdict =
      !share->source_parse->lossy && styled_text_eq(text, share->source_parse->text, true);
}

// `styled_text_reads_back` given the parse `back` of the written text, left as it is.
bool parse_reads_back_as(const StyledText& back, const StyledText& text) {
  if (back.size() != text.size() || !back.links.any()) return styled_text_eq(back, text, true);
  StyledText unlinked = back;
  drop_added_bare_links(unlinked, text);
  return styled_text_eq(unlinked, text, true);
}

}  // namespace

InlineReadBackShare* inline_read_back_share(InlineReadBackShare* share) {
  return std::exchange(read_back_share, share);
}

const InlineReadBackShare* inline_read_back_share_current() { return read_back_share; }

bool styled_text_reads_back(const std::string& md, const StyledText& text) {
  if (InlineReadBackShare* share = read_back_share) {
    // The parser reads decoded characters: a text that decodes to the written one parses as
    // it does (and the bare-address pass links nothing in characters without an address). A
    // well-formed source decodes to itself, an ill-formed one to a longer text.
    if (share->source_parse) {
      bool same = md == share->source;
      if (!same && md.size() > share->source.size()) {
        if (share->source_ill_formed < 0) {
          share->source_ill_formed = !is_well_formed_utf8(share->source);
          if (share->source_ill_formed) share->fixed_source = utf8_lossy_bytewise(share->source);
        }
        same = share->source_ill_formed == 1 && md == share->fixed_source;
      }
      if (same && share->source_address < 0)
        share->source_address = holds_address_start(share->source_parse->text.chars);
      if (same && share->source_address == 0)
        return parse_reads_back_as(share->source_parse->text, text);
    }
    // Parsed before anything is kept: the text and its parse always go together.
    ParsedInline back = parse_inline_markdown(md, false);
    share->written.assign(md);
    share->written_parse = std::move(back);
    share->has_written = true;
    share->has_written_verdict = false;
    return parse_reads_back_as(share->written_parse.text, text);
  }
  StyledText back = std::move(parse_inline_markdown(md, false).text);
  drop_added_bare_links(back, text);
  return styled_text_eq(back, text, true);
}

std::string styled_text_to_markdown(const StyledText& text, bool escape_dollars) {
  std::string out;
  styled_text_to_markdown_append(text, escape_dollars, out);
  return out;
}

void styled_text_to_markdown_append(const StyledText& text, bool escape_dollars, std::string& out) {
  if (text.empty()) return;
  // The marks off white space, worked out once for the check and the first two attempts (the
  // text's own marks, not copied, when no run of a mark begins or ends on white space).
  std::vector<uint8_t> trimmed;
  const bool trim = marks_touch_white_space(text.chars, text.marks);
  if (trim) trimmed = marks_off_white_space(text.chars, text.marks);
  const std::vector<uint8_t>& m = trim ? trimmed : text.marks;
  // Text of inert characters, plain emphasis, code, simple links and embeds reads back as
  // written by the first attempt: no read-back needed (seeded tests hold the claim to the
  // parse).
  if (writer_shortcuts_on && writes_plainly_marked<kWideAll>(text, m)) {
    const size_t from = out.size();
    write_inline_markdown_after(text, m, '*', escape_dollars, out);
    if (read_back_share) share_written_verdict(std::string_view(out).substr(from), text);
    return;
  }
  auto reads_back = [&](const std::string& md, const StyledText& expected) {
    return styled_text_reads_back(md, expected);
  };
  for (char italic : {'*', '_'}) {
    std::string md = write_inline_markdown_marked(text, m, italic, escape_dollars, 0);
    if (reads_back(md, text)) {
      out += md;
      return;
    }
  }
  StyledText t2 = styled_text_with_marks(text, clear_edge_punctuation(text));
  {
    std::string md = write_inline_markdown(t2, '*', escape_dollars);
    if (reads_back(md, t2)) {
      out += md;
      return;
    }
  }
  // Delimiters of two kinds that close together right before a letter or digit (or open right
  // after one) do not read back: "~~**a**~~b". Tags have no such rule; strike goes first, as
  // "~~" is the delimiter most often caught between others.
  for (uint8_t tags : {static_cast<uint8_t>(kInlineStrike),
                       static_cast<uint8_t>(kInlineStrike | kInlineBold | kInlineItalic)}) {
    std::string md = write_inline_markdown(text, '*', escape_dollars, tags);
    if (reads_back(md, text)) {
      out += md;
      return;
    }
  }
  for (uint8_t mark : {kInlineStrike, kInlineUnderline, kInlineItalic, kInlineBold, kInlineCode}) {
    for (uint8_t& m : t2.marks) m &= static_cast<uint8_t>(~mark);
    std::string md = write_inline_markdown(t2, '*', escape_dollars);
    if (parse_inline_markdown(md, false).text.chars == text.chars) {
      out += md;
      return;
    }
  }
  StyledText plain = styled_text_alloc(text.chars, {});
  plain.embeds = text.embeds;
  out += write_inline_markdown(plain, '*', escape_dollars);
}

// ---- Small helpers -----------------------------------------------------------------------------

std::optional<std::string> percent_decode_form(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy_bytewise(bytes);
}

std::string percent_decode_keep_plus(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped.push_back(c);
    }
  }
  std::optional<std::string> decoded = percent_decode_form(escaped);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::optional<YmdDate> parse_ymd_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t a, size_t b) {
    int v = 0;
    for (size_t i = a; i < b; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = num(0, 4);
  int month = num(5, 7);
  int day = num(8, 10);
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return std::nullopt;
  return YmdDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::vector<std::string_view> split_lines_any(std::string_view text) {
  // Line ends are found with memchr, one search per kind of end: a document is mostly long
  // lines, and lone CRs are rare.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto next = [end](const char* from, char c) {
    const void* hit = from < end ? std::memchr(from, c, static_cast<size_t>(end - from)) : nullptr;
    return hit ? static_cast<const char*>(hit) : end;
  };
  size_t line_feeds = 0;
  for (const char* q = next(begin, '\n'); q != end; q = next(q + 1, '\n')) ++line_feeds;
  std::vector<std::string_view> lines;
  lines.reserve(line_feeds + 1);
  const char* start = begin;
  const char* cr = next(begin, '\r');
  const char* lf = next(begin, '\n');
  while (true) {
    const char* k = std::min(cr, lf);
    if (k == end) break;
    lines.emplace_back(start, static_cast<size_t>(k - start));
    if (*k == '\r' && k + 1 < end && k[1] == '\n') ++k;
    start = k + 1;
    if (cr < start) cr = next(start, '\r');
    if (lf < start) lf = next(start, '\n');
  }
  lines.emplace_back(start, static_cast<size_t>(end - start));
  return lines;
}

void inline_texts_shortcut_for_tests(bool on) { texts_shortcut_on = on; }
void inline_plain_labels_for_tests(bool on) { plain_labels_on = on; }
void inline_link_record_chunks_for_tests(bool on) { link_record_chunks_on = on; }
void inline_bracket_memo_for_tests(int mode) { bracket_memo_mode = mode; }
void inline_destination_shortcut_for_tests(bool on) { destination_shortcut_on = on; }
void inline_angle_search_for_tests(bool on) { angle_search_on = on; }
void inline_single_runs_shortcut_for_tests(bool on) { single_runs_shortcut_on = on; }
void inline_label_bracket_shortcut_for_tests(bool on) { label_bracket_shortcut_on = on; }
void inline_marks_white_space_blocks_for_tests(bool on) { marks_white_space_blocks_on = on; }

void inline_writer_shortcuts_for_tests(bool on) { writer_shortcuts_on = on; }

}  // namespace vell
