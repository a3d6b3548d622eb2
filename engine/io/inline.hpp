// Inline Markdown over a per-character styled form: the parser (emphasis, code spans, escapes,
// links, autolinks, image and attachment embeds, strike-through, the mark tags <u>, <s>,
// <strong> and <em>, bare web addresses) and the renderer that writes a styled text back so
// that it reads the same.
//
// The parser never fails; `lossy` reports what the styled form cannot carry (character
// references, raw HTML, reference links, footnotes, a trailing backslash, links in link text,
// unbalanced mark tags, U+FFFC in text). Every step is linear in the text (up to a
// logarithm): openers are searched with a bottom per delimiter class, closing brackets,
// parentheses and backtick runs come from tables built once per parse, and link labels nest at
// most `kInlineLinkMaxDepth` levels (a deeper label is kept as its plain characters).
//
// Link and embed records are shared between the characters that carry them; a styled text
// and everything derived from it stay on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"

namespace vell {

enum InlineMark : uint8_t {
  kInlineBold = 1,
  kInlineItalic = 2,
  kInlineStrike = 4,
  kInlineUnderline = 8,
  kInlineCode = 16,
};

enum class InlineLinkKind : uint8_t { Written = 0, Autolink = 1, BareUrl = 2 };

struct InlineLink {
  std::string target;  // escapes removed
  std::optional<std::string> title;
  InlineLinkKind kind = InlineLinkKind::Written;
};

struct InlineEmbed {
  std::string markdown;  // the exact source, written back unchanged
  std::string label;     // escapes removed
  std::string target;    // escapes removed
  bool is_image = false;
};

using InlineLinkRef = std::shared_ptr<const InlineLink>;
using InlineEmbedRef = std::shared_ptr<const InlineEmbed>;

// A record (or none) per character, as a vector of shared pointers would hold them, in 4 bytes
// a character, and none at all while no character holds a record: most texts have no link and
// no embed, and two shared pointers a character were most of the memory a reading touched.
// Each character holds an index into a table of the records met (0 for none); neighbours with
// the same record share a table entry.
template <class T>
class StyledRefs {
 public:
  using Ref = std::shared_ptr<const T>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // False when no character holds a record (true may still mean none after `set`s to null).
  bool any() const { return !index_.empty(); }
  const Ref& operator[](size_t k) const { return index_.empty() ? kNone : table_[index_[k]]; }
  // Each character's slot (0 for none, every other slot names a record), or null while no
  // character holds one; `record` gives a slot's record. Neighbours with the same record may
  // hold different slots (after `set`), so extents compare records.
  const uint32_t* slots() const { return index_.empty() ? nullptr : index_.data(); }
  const T* record(uint32_t slot) const { return table_[slot].get(); }
  // How many slots name a record (each may be null after `set`s to null).
  size_t records() const { return table_.empty() ? 0 : table_.size() - 1; }
  // The end of the run of characters from `a` that hold `a`'s record (or none). REQUIRES:
  // a < size().
  size_t run_end(size_t a) const {
    if (index_.empty()) return size_;
    const uint32_t* ix = index_.data();
    const uint32_t slot = ix[a];
    const T* rec = table_[slot].get();
    size_t e = a + 1;
    while (e < size_ && (ix[e] == slot || table_[ix[e]].get() == rec)) ++e;
    return e;
  }

  // No characters, the room kept.
  void clear() {
    index_.clear();
    table_.clear();
    size_ = 0;
    room_ = 0;
    records_room_ = 0;
  }
  // Room for `n` characters, taken when the first record comes, and for `records` records
  // (a pasted line of links holds one per few characters).
  void reserve(size_t n, size_t records = 0) {
    room_ = n;
    records_room_ = records;
    if (!index_.empty()) {
      index_.reserve(n);
      table_.reserve(records + 1);
    }
  }
  void push_back(Ref r) {
    if (r) {
      const uint32_t slot = slot_of(std::move(r));
      index_.push_back(slot);
    } else if (!index_.empty()) {
      index_.push_back(0);
    }
    ++size_;
  }
  void emplace_back() {
    if (!index_.empty()) index_.push_back(0);
    ++size_;
  }
  // Characters up to `n`, new ones holding none.
  void resize(size_t n) {
    if (!index_.empty()) index_.resize(n, 0);
    size_ = n;
  }
  // `count` characters holding `r`.
  void append(size_t count, const Ref& r) {
    if (r || !index_.empty()) {
      const uint32_t slot = r ? slot_of(r) : 0;
      // A few characters (a letter between marks, a short label: most of a line of links)
      // pushed one by one, which costs less than the range insert's call.
      if (count <= 8) {
        for (size_t k = 0; k < count; ++k) index_.push_back(slot);
      } else {
        index_.insert(index_.end(), count, slot);
      }
    }
    size_ += count;
  }
  // REQUIRES: k < size().
  void set(size_t k, Ref r) {
    if (!r && index_.empty()) return;
    const uint32_t slot = r ? slot_of(std::move(r)) : 0;
    index_[k] = slot;
  }
  // The characters [a, b) holding `r`, one slot for them all. REQUIRES: a <= b <= size().
  void set_run(size_t a, size_t b, const Ref& r) {
    if (a == b || (!r && index_.empty())) return;
    const uint32_t slot = r ? slot_of(r) : 0;
    std::fill(index_.begin() + static_cast<ptrdiff_t>(a), index_.begin() + static_cast<ptrdiff_t>(b),
              slot);
  }
  // The characters [a, b) of `from`. REQUIRES: a <= b <= from.size().
  void assign_slice(const StyledRefs& from, size_t a, size_t b) {
    index_.clear();
    table_.clear();
    size_ = 0;
    for (size_t k = a; k < b; ++k) push_back(from[k]);
  }

 private:
  // The slot of a record: the last one's when it is the same record, else a new one. Makes
  // `index_` hold every character so far.
  // The record is copied only when it takes a new slot (a run's segments mostly share one).
  template <class R>
  uint32_t slot_of(R&& r) {
    if (index_.empty()) {
      table_.clear();
      // Room for "none" and a few records at once: a line's one link would otherwise grow
      // the table twice.
      table_.reserve(std::max<size_t>(4, records_room_ + 1));
      table_.emplace_back();
      index_.reserve(std::max(room_, size_ + 1));
      index_.assign(size_, 0);
    }
    if (table_.back() != r) table_.push_back(std::forward<R>(r));
    return static_cast<uint32_t>(table_.size() - 1);
  }

  static inline const Ref kNone{};
  std::vector<uint32_t> index_;  // empty while no character holds a record
  std::vector<Ref> table_;       // [0] is none
  size_t size_ = 0;
  size_t room_ = 0;
  size_t records_room_ = 0;
};

// Four lists of one length. The extent of a link is the run of neighbouring characters that
// hold the same record (identity, not value). A character with an embed is U+FFFC.
struct StyledText {
  std::vector<char32_t> chars;
  std::vector<uint8_t> marks;
  StyledRefs<InlineLink> links;
  StyledRefs<InlineEmbed> embeds;

  size_t size() const { return chars.size(); }
  bool empty() const { return chars.empty(); }
};

struct ParsedInline {
  StyledText text;
  bool lossy = false;
};

// Levels of link labels scanned as links; a label nested deeper keeps its characters as plain
// text (the result is lossy anyway: a link inside link text cannot be carried).
inline constexpr size_t kInlineLinkMaxDepth = 64;

bool is_md_punctuation(char32_t c);

// Tests only: off, the parser builds the styled form by its general path even where it could
// lay out the texts and link labels alone (no embeds or delimiters left as text), taking the decoded
// source itself when they are all of it, to compare both ways.
void inline_texts_shortcut_for_tests(bool on);
// Tests only: off, every link label is scanned and flattened on its own (none named by its
// range of the source when it holds only ordinary characters), to compare both ways.
void inline_plain_labels_for_tests(bool on);
// Tests only: off, every written link's record is allocated on its own (none from a chunk of
// records allocated together), to compare both ways.
void inline_link_record_chunks_for_tests(bool on);
// Tests only: off, `styled_text_to_markdown` reads back every attempt it makes (no short way
// for texts that surely read back, none past attempts that surely fail), to compare both ways.
void inline_writer_shortcuts_for_tests(bool on);
// Tests only: how the bracket search's memo gives its entries: 0 by the text's share of "[",
// 1 one per character, 2 one per "[" (numbered), to compare both ways.
void inline_bracket_memo_for_tests(int mode);
// Tests only: off, every link destination is found through the parser's tables (none by the
// short look for a plain destination closed by ")"), to compare both ways.
void inline_destination_shortcut_for_tests(bool on);
// Tests only: off, every ">" the parser looks for is found through its table (none by a search
// from the place asked), to compare both ways.
void inline_angle_search_for_tests(bool on);
// Tests only: off, every run of one delimiter is paired by the general resolution after its
// item is added, and every "[" is searched for its "]" on its own, to compare both ways.
void inline_single_runs_shortcut_for_tests(bool on);
// Tests only: off, a "]" right after a label's ordinary characters is found by the bracket
// search and its memo too, and a "[" with no "]" after it is searched for one, to compare
// both ways.
void inline_label_bracket_shortcut_for_tests(bool on);
// Tests only: off, the test for a mark on white space looks at each character alone (no
// blocks of sixteen passed over where none is marked or none can be white space).
void inline_marks_white_space_blocks_for_tests(bool on);
// Tests only: off, every text is read by the scanner (none whose only markup is code spans,
// "~" runs and backslash escapes by the reading of those alone), to compare both ways.
void inline_code_strike_reading_shortcut_for_tests(bool on);
// Tests only: off, `inline_markdown_unpaired_reading` answers false, so that every text is read
// by the scanner (none whose marks cannot pair is read on its bytes), to compare both ways.
void inline_unpaired_reading_shortcut_for_tests(bool on);

ParsedInline parse_inline_markdown(std::string_view text, bool bracket_text_lossy);
// The same; without `link_bare_addresses` web addresses in the text stay unlinked.
ParsedInline parse_inline_markdown(std::string_view text, bool bracket_text_lossy,
                                   bool link_bare_addresses);
// The same, for a caller that has had false from `inline_markdown_unpaired_reading(text)`:
// not asked again.
ParsedInline parse_inline_markdown_unpaired_asked(std::string_view text, bool bracket_text_lossy,
                                                  bool link_bare_addresses);
// The same, for text from the inline-equation pre-pass: a link whose target is
// `equation_prefix` and digits (a placeholder) inside link text becomes an embed with that
// target, not flattened into the text of the link around it.
ParsedInline parse_inline_markdown_with_equations(std::string_view text, bool bracket_text_lossy,
                                                  bool link_bare_addresses,
                                                  std::string_view equation_prefix);

// No links, no embeds. REQUIRES: chars.size() == marks.size().
StyledText styled_text_alloc(std::vector<char32_t> chars, std::vector<uint8_t> marks);
void styled_text_push(StyledText& text, char32_t c, uint8_t marks, InlineLinkRef link,
                      InlineEmbedRef embed);
bool styled_text_eq(const StyledText& a, const StyledText& b, bool ignore_marks_on_white_space);
// `styled_text_eq(a, b, true)` of the parses with the bare-address pass that `a` and `b`, parses
// without it (`parse_inline_markdown(..., false)`), stand for.
bool styled_text_eq_linking_addresses(const StyledText& a, const StyledText& b);

// Backslash before ASCII punctuation dropped; every other backslash kept.
std::string unescape_backslashes(std::string_view text);

// Whether `parse_inline_markdown` and the bridge's readings, whatever their flags, read `text`
// as unmarked characters with no embed, no lossy flag and no link but those the bare-address
// pass lays over web addresses, found without parsing: `AsWritten` when those characters are
// the text itself, `Unescaped` when they are the text with its backslash escapes undone (then
// in `*unescaped`, when given), `No` when the text holds a character that may mean more (or is
// not well-formed UTF-8). A "<" means nothing when neither "!" nor "?" follows it and no ">"
// comes after it: a pasted line of unclosed tags reads plainly; an "&" means nothing unless it
// begins a character reference. With `raw_html`, a "<" that
// begins only raw HTML (no mark tag, autolink or line-break tag) is let through too, and
// `*raw_html` tells whether one did: the lossy flag of such a reading. A "[" means nothing when
// no "^" follows it and no "]" comes after it (a pasted line of unclosed brackets reads
// plainly); with `bracket_text`, a "[" that a "]" follows is let through too when it can begin
// no link (no "](" after it with a ")" after that) and no reference (no "][" after it), and
// `*bracket_text` tells whether one was: such a reading may be lossy with `bracket_text_lossy`
// (and is not without it). With `breaks_read`, for a reading whose line-break tags are
// rewritten already (the lenient one's) or never (the strict one's), "<br" is a tag like any
// other and a line feed a character. With `dollars_plain` the reading is the one with inline
// equations off (or of a text where no "$" opens one): "$" is a character like any other, and
// so is an escaped "$". With `mark_tags` (and `raw_html`), a mark tag ("<u>", "</s>", "<em>",
// ...) is let through as well, and `*mark_tags` tells whether one was: the reading's characters
// are then the text's, the tags aside.
enum class InlinePlainReading : uint8_t { No, AsWritten, Unescaped };
InlinePlainReading inline_markdown_plain_reading(std::string_view text, std::string* unescaped,
                                                 bool* raw_html = nullptr,
                                                 bool* bracket_text = nullptr,
                                                 bool breaks_read = false,
                                                 bool dollars_plain = false,
                                                 bool* mark_tags = nullptr);
// The reading of a text whose only markup is code spans, found on its bytes without a parse:
// its pieces in order, each a byte range and whether it is a code span's content (one space
// off each end where the parser takes it off). False when the text is not well-formed UTF-8,
// or when a byte outside the code spans may mean more than itself: anything but what
// `inline_markdown_plain_reading` reads as written without "<" ("$" only with
// `dollars_plain`), backslash escapes and backticks; or when it holds no backtick. Such a
// reading has no lossy flag.
struct CodeSpanPiece {
  size_t from;
  size_t to;
  bool code;
  // A text piece with backslash escapes, its characters the bytes with them undone.
  bool escaped;
};
bool inline_markdown_code_span_reading(std::string_view text, bool dollars_plain,
                                       std::vector<CodeSpanPiece>& pieces);
// Whether the parse reads `text`, a short one (256 bytes at most), as its own characters
// (ill-formed bytes as U+FFFD), unmarked, with no link or embed, seen on its bytes: no two
// backtick runs of one length (each shorter than 64), at most one run each of "*", "_" and "~"
// (runs of three "~" or more aside), no "[" with a "]", no backslash escape, no character
// reference, and no "<", "$" or U+FFFC. `*lossy` is then the parse's lossy flag (a "[" before
// "^", a final backslash). False says nothing. Web addresses are left to the caller. Given
// `dollars`, "$" is read as the character it is to the scan, and `*dollars` set when the text
// holds one: the reading stands for a reader of equations only where they pair into none. With
// `dollars_plain` (no inline equation is read) "$" is a character, and `dollars` is not set.
bool inline_markdown_unpaired_reading(std::string_view text, bool* lossy,
                                      bool* dollars = nullptr, bool dollars_plain = false);
// When `a` and `b` both have a code-span reading (dollars plain), whether their parses
// (`parse_inline_markdown`, no bracket flag) compare equal under `styled_text_eq` ignoring
// marks on white space; none when either has none, or when they differ only in the code mark
// of white space (which a web address could hold).
std::optional<bool> inline_markdown_code_span_readings_equal(std::string_view a,
                                                             std::string_view b);
// When `a` and `b` both read plainly, not lossy with `bracket_text_lossy`, whether they read as
// the same characters; otherwise none.
std::optional<bool> inline_markdown_plain_readings_equal(std::string_view a, std::string_view b,
                                                         bool bracket_text_lossy = true);
// Whether `a`, its backslash escapes undone (a backslash before anything but ASCII punctuation
// kept), is the bytes of `b`. When `b` reads plainly as written with no raw HTML, `a` then
// reads plainly too, as the same characters.
bool inline_markdown_unescapes_to(std::string_view a, std::string_view b);

// utf8_append with the common case, ASCII, inline.
inline void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    utf8_append(out, c);
  }
}

// The UTF-8 of `n` characters; a run of ASCII is copied without a check per character.
std::string encode_chars(const char32_t* chars, size_t n);
// The number of bytes `encode_chars(chars, n)` gives, and the same bytes written from `out` on
// (which has room for them).
size_t encoded_size(const char32_t* chars, size_t n);
void encode_chars_into(const char32_t* chars, size_t n, char* out);
// One character's bytes at `w` (four at most) as `encode_chars_into` writes them (a surrogate
// or a value past U+10FFFF as U+FFFD); how many.
inline size_t encode_char_into(char32_t c, char* w) {
  if (c < 0x80) {
    w[0] = static_cast<char>(c);
    return 1;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x800) {
    w[0] = static_cast<char>(0xC0 | (c >> 6));
    w[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (c >> 12));
    w[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  w[0] = static_cast<char>(0xF0 | (c >> 18));
  w[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  w[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  w[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}
// Whether `encode_chars(chars, n)` would equal `text`, without building it when the characters
// are ASCII (a link's label against its target, most often not equal from the first).
bool chars_equal_text(const char32_t* chars, size_t n, std::string_view text);

// ---- Rendering ------------------------------------------------------------------------------

// Markdown that reads back as `text` (marks on white space aside), falling back to other
// delimiters, then mark tags where two delimiters meet before a letter, then fewer marks,
// then plain characters. `escape_dollars` writes "$" as "\$".
std::string styled_text_to_markdown(const StyledText& text, bool escape_dollars);
// The same appended to `out` (what `out` holds is not looked at).
void styled_text_to_markdown_append(const StyledText& text, bool escape_dollars, std::string& out);
// Whether the first rendering (italic "*") of `text` surely reads back as `text`, so that
// `styled_text_to_markdown` returns it without the read-back: ASCII letters, digits, spaces,
// a few inert punctuation marks and characters beyond ASCII (not U+FFFC); Bold, Italic or Code
// alone on each character, emphasis runs ending on neither white space nor punctuation between
// unmarked characters; written links without marks or titles to simple targets; no embeds,
// nothing a bare address could start with.
bool styled_text_writes_plainly(const StyledText& text);
// The writer's own, wider check: besides the above, underline runs, bold italic, bold and
// italic nested in one run where every run of delimiters written only opens or only closes,
// line feeds and "^", embeds without marks or links whose Markdown reads back alone, and
// addresses the read-back links bare (which `styled_text_reads_back` takes off again).
bool styled_text_writes_plainly_wide(const StyledText& text);
// The writer's test of one rendering: `md` reads back as `text`, marks on white space aside,
// once the links the bare-address pass laid over characters `text` leaves unlinked are taken
// off (the rich-text bridge reads those as plain text).
bool styled_text_reads_back(const std::string& md, const StyledText& text);
// What a caller that compares the written text with a source of its own shares with the
// thread's read-backs while the writer writes that source's text (`inline_read_back_share`):
// the source's parse, taken instead of parsing a written text that decodes to the same
// characters, and the last text the read-back parsed itself with its parse, which spares the
// caller's comparison a second parse of it.
struct InlineReadBackShare {
  // The source of the next text written and `parse_inline_markdown(source, false, false)`, or
  // none; nothing written yet. REQUIRES: `parse` is that parse.
  void set_source(std::string_view text, const ParsedInline* parse) {
    source = text;
    source_parse = parse;
    source_address = source_ill_formed = -1;
    has_written = has_written_verdict = false;
    source_segments = nullptr;
    source_segment_count = 0;
  }
  std::string_view source;
  const ParsedInline* source_parse = nullptr;
  // Worked out by the read-back once for a source: whether its characters hold the start of a
  // web address, and whether it is ill-formed (then `fixed_source` is its fixed form); -1 not
  // yet.
  int8_t source_address = -1;
  int8_t source_ill_formed = -1;
  std::string fixed_source;
  // Set by the read-back: `written_parse` is `parse_inline_markdown(written, false)`.
  bool has_written = false;
  std::string written;
  ParsedInline written_parse;
  // Set instead by the writer's short way, which knows without parsing how `written` reads
  // back: its parse is not lossy, and compares with the source's parse
  // (`styled_text_eq(parse, *source_parse, true)`) as `written_verdict` says, wherever the
  // source's characters hold no web address.
  bool has_written_verdict = false;
  bool written_verdict = false;
  // Set by a caller that made the segments it writes of `source_parse` (`styled_text_to_segments`,
  // strict, no resolver), which is not lossy (no U+FFFC): their first element and count. Where
  // the parse has no link or embed and no mark the segments take off white space, filling them
  // gives its text back, which the writer then takes for them.
  const void* source_segments = nullptr;
  size_t source_segment_count = 0;
};
// Makes `share` the thread's (nullptr: none); returns the one it replaces.
InlineReadBackShare* inline_read_back_share(InlineReadBackShare* share);
// The thread's share, or none.
const InlineReadBackShare* inline_read_back_share_current();
// One rendering with the given italic delimiter ('*' or '_'), without the read-back test.
std::string write_inline_markdown(const StyledText& text, char italic, bool escape_dollars);
// What `styled_text_to_markdown` writes for characters without marks, links or embeds (none
// of U+FFFC), appended to `out`: their escapes alone. Such a text needs no read-back test, as
// every fallback would write the same.
void append_unmarked_markdown(const std::vector<char32_t>& chars, bool escape_dollars,
                              std::string& out);
// The same over UTF-8 without decoding it; false (nothing appended) for text that is not
// well-formed or holds U+FFFC, which the above must write.
bool append_unmarked_markdown_utf8(std::string_view text, bool escape_dollars, std::string& out);
std::string code_span_markdown(std::u32string_view content);
// The same appended to `out`.
void code_span_markdown_append(std::u32string_view content, std::string& out);
// Texts of plain text and code spans alone, from their UTF-8 (well-formed, each segment's on
// its own): a run of code written as `code_span_markdown` writes its decoded characters, false
// (nothing appended) for a carriage return or U+FFFC in it; the text between as the styled
// writer's first attempt writes it, false (nothing appended) for anything that needs its
// neighbours or the general path (past ASCII, "&", "<", "_", what the plain check refuses).
bool code_span_markdown_utf8_append(std::string_view content, std::string& out);
bool text_beside_code_markdown_append(std::string_view text, bool escape_dollars,
                                      std::string& out);
// The marks that open at one place, each with the place where its run ends: the longest run
// first (equal runs keep their order), so the mark that stays set longest encloses the others.
void order_opening_marks(std::vector<std::pair<uint8_t, uint32_t>>& marks);
// The same order for the few marks of one place, in place and without allocating.
void order_few_opening_marks(std::span<std::pair<uint8_t, uint32_t>> marks);
std::vector<uint8_t> marks_off_white_space(const std::vector<char32_t>& chars,
                                           const std::vector<uint8_t>& marks);
// False when `marks_off_white_space` surely returns the marks as they are (no mark it trims
// stands on white space), so that a caller may read them without the copy.
bool marks_may_touch_white_space(const std::vector<char32_t>& chars,
                                 const std::vector<uint8_t>& marks);
StyledText styled_text_trim_marks(const StyledText& text);
StyledText styled_text_with_marks(const StyledText& text, std::vector<uint8_t> marks);
// REQUIRES: start <= end <= text.size().
StyledText styled_text_slice(const StyledText& text, size_t start, size_t end);

// A list of trivially destructible values that holds its first `N` in place: the parser's
// tables for a line of prose hold a few entries each, and a heap block per table (taken and
// freed on every line) cost more than filling them.
template <class T, size_t N>
class InlineBuffer {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  InlineBuffer() = default;
  InlineBuffer(const InlineBuffer& other) { copy_from(other); }
  InlineBuffer& operator=(const InlineBuffer& other) {
    if (this != &other) {
      size_ = 0;
      copy_from(other);
    }
    return *this;
  }
  ~InlineBuffer() {
    if (data_ != local()) ::operator delete(data_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t k) { return data_[k]; }
  const T& operator[](size_t k) const { return data_[k]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    new (data_ + size_) T(value);
    ++size_;
  }
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
  }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void assign(size_t n, const T& value) {
    size_ = 0;
    reserve(n);
    std::uninitialized_fill_n(data_, n, value);
    size_ = n;
  }
  // `n` entries left as they are: for a caller that writes each entry before it reads it.
  void resize_for_overwrite(size_t n) {
    size_ = 0;
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }

 private:
  T* local() { return reinterpret_cast<T*>(local_); }
  void copy_from(const InlineBuffer& other) {
    reserve(other.size_);
    std::uninitialized_copy_n(other.data_, other.size_, data_);
    size_ = other.size_;
  }
  void grow(size_t need) {
    const size_t room = std::max(need, 2 * capacity_);
    T* fresh = static_cast<T*>(::operator new(room * sizeof(T)));
    std::uninitialized_copy_n(data_, size_, fresh);
    if (data_ != local()) ::operator delete(data_);
    data_ = fresh;
    capacity_ = room;
  }

  alignas(T) unsigned char local_[N * sizeof(T)];
  T* data_ = local();
  size_t size_ = 0;
  size_t capacity_ = N;
};

// Backtick runs of a text indexed by length, so that a code-span search answers in logarithmic
// time instead of rescanning the text.
inline constexpr size_t kNoRun = static_cast<size_t>(-1);
class BacktickRuns {
 public:
  explicit BacktickRuns(const std::vector<char32_t>& chars);
  // The runs of a text's bytes, at byte positions (a backtick is one byte of UTF-8).
  explicit BacktickRuns(std::string_view bytes);
  // End of the maximal run that holds `pos` (a backtick).
  size_t run_end(size_t pos) const {
    // The scan asks in text order: the run asked last, or the one after it, mostly holds it.
    size_t k = cursor_;
    if (k < starts_.size() && starts_[k] <= pos) {
      if (pos < starts_[k] + lengths_[k]) return starts_[k] + lengths_[k];
      if (++k < starts_.size() && starts_[k] <= pos && pos < starts_[k] + lengths_[k]) {
        cursor_ = k;
        return starts_[k] + lengths_[k];
      }
    }
    return run_end_searched(pos);
  }
  // Start of the first maximal run at or after `from` of exactly `length` characters that ends
  // at or before `end`; kNoRun when none.
  size_t next_exact(size_t length, size_t from, size_t end) const;
  // Start of the first maximal run at or after `from` of at least `length` characters.
  size_t next_at_least(size_t length, size_t from) const;
  // The same, named as the equation pre-pass reads it.
  size_t next_run_at_least(size_t length, size_t from) const { return next_at_least(length, from); }

 private:
  size_t run_end_searched(size_t pos) const;
  void sort_by_length() const;
  void build_tree() const;

  // The runs in text order: where each starts and how long it is (no table a character: a
  // pasted line of code spans set and read one for every character of every parse).
  InlineBuffer<size_t, 8> starts_;
  InlineBuffer<size_t, 8> lengths_;
  mutable size_t cursor_ = 0;
  size_t longest_ = 0;
  // Built on first use.
  mutable bool sorted_ = false;
  mutable InlineBuffer<std::pair<size_t, size_t>, 8> by_length_;  // (length, start), sorted
  mutable bool tree_built_ = false;
  mutable size_t leaves_ = 1;
  mutable InlineBuffer<size_t, 16> tree_;  // maxima of run lengths over runs in text order
};

// Positions in increasing order, asked how many lie before a place. The scan asks in text
// order almost always, so the answer is looked for from the last one, a few steps on before
// a binary search, and by a binary search before it when the place lies behind.
class PositionList {
 public:
  void push_back(uint32_t pos) { at_.push_back(pos); }
  // How many positions are below `pos`.
  size_t rank(size_t pos) const {
    // Past the last (the text's end, where a destination runs to it): the cursor stays.
    if (at_.empty() || at_.back() < pos) return at_.size();
    size_t c = std::min(cursor_, at_.size());
    if (c > 0 && at_[c - 1] >= pos) {
      const auto below = at_.begin() + static_cast<ptrdiff_t>(c);
      c = static_cast<size_t>(std::lower_bound(at_.begin(), below, pos) - at_.begin());
    } else {
      for (int steps = 0; c < at_.size() && at_[c] < pos; ++c) {
        if (++steps == 8) {
          c = static_cast<size_t>(
              std::lower_bound(at_.begin() + static_cast<ptrdiff_t>(c), at_.end(), pos) -
              at_.begin());
          break;
        }
      }
    }
    cursor_ = c;
    return c;
  }
  // The first position at or after `pos`, else `none`.
  size_t first_at_or_after(size_t pos, size_t none) const {
    const size_t c = rank(pos);
    return c < at_.size() ? at_[c] : none;
  }

 private:
  InlineBuffer<uint32_t, 8> at_;
  mutable size_t cursor_ = 0;
};

// Markdown and HTML both read "&name;" and "&#N;" as characters.
bool starts_char_reference(std::u32string_view text);
// The same on UTF-8 text where it lies: a byte past ASCII is in no part of a reference.
bool starts_char_reference_utf8(std::string_view text);
// The pattern of a character reference's start that `starts_char_reference` matches by hand.
const char* char_reference_pattern();

// ---- Small helpers of the importers and exporters ---------------------------------------------

// "+" and "%XX" (either case) decoded, other bytes copied; none when a "%" is not followed by
// two hex digits. The bytes are read as UTF-8, each bad sequence becoming U+FFFD.
std::optional<std::string> percent_decode_form(std::string_view text);
// Percent-decoding of a link target in which a literal "+" stays "+"; the input unchanged when
// it does not decode.
std::string percent_decode_keep_plus(std::string_view text);

struct YmdDate {
  int year;
  unsigned month;
  unsigned day;
  friend bool operator==(const YmdDate&, const YmdDate&) = default;
};
// Exactly "YYYY-MM-DD" naming a day of the proleptic Gregorian calendar.
std::optional<YmdDate> parse_ymd_date(std::string_view text);

// Lines split at CR LF, CR or LF; a final empty line is kept ("a\n" gives "a" and "").
std::vector<std::string_view> split_lines_any(std::string_view text);
// Whether a link destination is written as it stands (no angle form, no escape) and read back
// unchanged: ASCII letters, digits and ":/._?=#%+-~&,;" only, and not empty.
bool is_inert_target(std::string_view t);

}  // namespace vell
