#include "engine/io/lookups.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/io/bridge.hpp"
#include "engine/io/inline.hpp"
#include "engine/repo/index.hpp"
#include "engine/store/kv.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

std::string lower_trimmed(std::string_view text) {
  return lower_case_text(utf8_lossy_bytewise(trim_md_white_space(text)));
}

}  // namespace

std::optional<std::string> option_id_by_name(std::span<const SelectOptionName> options,
                                             std::string_view text) {
  std::string wanted = lower_trimmed(text);
  for (const SelectOptionName& option : options) {
    if (lower_trimmed(option.name) == wanted) return option.id;
  }
  return std::nullopt;
}

std::span<const std::string_view> date_display_formats() {
  static constexpr std::array<std::string_view, 11> kPatterns = {
      "MMMM d, yyyy",       "MMM d, yyyy",      "MMMM d yyyy",
      "MMM d yyyy",         "d MMMM yyyy",      "d MMM yyyy",
      "d MMMM, yyyy",       "EEEE, MMMM d, yyyy", "EEE, MMM d, yyyy",
      "d 'de' MMMM 'de' yyyy", "d. MMMM yyyy",
  };
  return kPatterns;
}

std::string md_table_cell_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out.push_back(c);
    }
  }
  return out.empty() ? " " : out;
}

std::vector<std::string> raw_block_lines(std::span<const std::string> lines, size_t prefix) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    out.push_back(line.empty() ? std::string() : line.substr(std::min(prefix, line.size())));
  }
  return out;
}

namespace {

// Whether characters hold the start of a web address, which the bare-address pass may link.
bool holds_address_start(const std::vector<char32_t>& c) {
  for (size_t k = 0; k + 4 <= c.size(); ++k)
    if ((c[k] == U'h' && c[k + 1] == U't' && c[k + 2] == U't' && c[k + 3] == U'p') ||
        (c[k] == U'w' && c[k + 1] == U'w' && c[k + 2] == U'w' && c[k + 3] == U'.'))
      return true;
  return false;
}

bool ascii_punct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// `parse_inline_markdown(text, ..., linked)` for a text that reads plainly as `reading` (not
// `No`), built from its characters without a parse; none where they may hold a web address and
// `linked` asks for the bare-address pass's links.
std::optional<ParsedInline> plain_parse(std::string_view text, InlinePlainReading reading,
                                        bool linked) {
  std::vector<char32_t> chars = decode_chars(
      reading == InlinePlainReading::Unescaped ? unescape_backslashes(text) : std::string(text));
  if (linked && holds_address_start(chars)) return std::nullopt;
  ParsedInline out;
  out.text = styled_text_alloc(std::move(chars), {});
  return out;
}

// Not a character: an ill-formed sequence.
constexpr char32_t kNoChar = 0xFFFFFFFF;

// The character at `k` of well-formed bytes, an escape (with `escapes`) read as the character it
// escapes; `k` moves past it.
char32_t read_char_at(const unsigned char* p, size_t n, size_t& k, bool escapes) {
  char32_t c = p[k];
  if (c == '\\' && escapes && k + 1 < n && ascii_punct(p[k + 1])) {
    k += 2;
    return p[k - 1];
  }
  if (c < 0x80) {
    ++k;
    return c;
  }
  const size_t len = utf8_sequence_length(p + k, n - k);
  if (len == 0) return kNoChar;
  c = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t j = 1; j < len; ++j) c = (c << 6) | (p[k + j] & 0x3F);
  k += len;
  return c;
}

// What `styled_text_eq_linking_addresses(parse of text, read)` gives for a text that reads
// plainly as `reading` (not `No`), and a parse `read` without links or embeds, not lossy (both
// without the bare-address pass): its characters walked with the text's, each escape read as
// its character, marks allowed on white space only. None where the characters may hold a web
// address and `read` has marks (code on white space may keep the pass from linking it there),
// or `read` has link or embed records.
std::optional<bool> plain_reading_matches(std::string_view text, InlinePlainReading reading,
                                          const ParsedInline& read) {
  const StyledText& t = read.text;
  if (t.links.any() || t.embeds.any() || t.marks.size() != t.chars.size()) return std::nullopt;
  const bool escapes = reading == InlinePlainReading::Unescaped;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size(), m = t.chars.size();
  size_t i = 0;
  for (size_t k = 0; k < n; ++i) {
    // Well-formed, as a text that reads plainly is.
    const char32_t c = read_char_at(p, n, k, escapes);
    if (c == kNoChar) return std::nullopt;
    if (i == m || t.chars[i] != c) return false;
    if (t.marks[i] != 0 && !is_md_white_space(c)) return false;
  }
  if (i != m) return false;
  // Unmarked, both sides are linked alike. The characters hold "http" where the text does ("h",
  // "t", "p" are never escaped), and "www." where it holds "www." or "www\.".
  if (std::all_of(t.marks.begin(), t.marks.end(), [](uint8_t x) { return x == 0; })) return true;
  if (text.find("http") != std::string_view::npos || text.find("www.") != std::string_view::npos ||
      (escapes && text.find("www\\.") != std::string_view::npos))
    return std::nullopt;
  return true;
}

// What `styled_text_eq_linking_addresses(parse of text, read)` gives for a well-formed text with
// the code-span reading `pieces` (dollars plain) and a parse `read` without links or embeds, not
// lossy (both without the bare-address pass): the pieces' characters walked with `read`'s, each
// escape read as its character, code marked in code pieces alone; marks may differ on white
// space only. None where `read` has link or embed records, or where marks differ on white space
// in characters that may hold a web address (code there may keep the pass from linking it).
std::optional<bool> code_span_reading_matches(std::string_view text,
                                              const std::vector<CodeSpanPiece>& pieces,
                                              const ParsedInline& read) {
  const StyledText& t = read.text;
  if (t.links.any() || t.embeds.any() || t.marks.size() != t.chars.size()) return std::nullopt;
  const size_t m = t.chars.size();
  size_t i = 0;
  bool marks_differ_on_white = false;
  for (const CodeSpanPiece& piece : pieces) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + piece.from);
    const uint8_t mark = piece.code ? kInlineCode : 0;
    for (size_t k = 0, n = piece.to - piece.from; k < n; ++i) {
      const char32_t c = read_char_at(p, n, k, piece.escaped);
      if (c == kNoChar) return std::nullopt;
      if (i == m || t.chars[i] != c) return false;
      if (t.marks[i] != mark) {
        if (!is_md_white_space(c)) return false;
        marks_differ_on_white = true;
      }
    }
  }
  if (i != m) return false;
  if (marks_differ_on_white && holds_address_start(t.chars)) return std::nullopt;
  return true;
}

bool equivalent(std::string_view a, const ParsedInline* a_read, std::string_view b,
                bool bracket_text_lossy, const InlineReadKnown& b_known) {
  const ParsedInline* b_read = b_known.parse;
  const bool b_not_lossy = b_known.not_lossy || (b_read && !b_read->lossy);
  if (a == b) return true;
  // Both parses known: what the short ways below find without them.
  if (a_read && b_read)
    return !a_read->lossy && !b_read->lossy && styled_text_eq(a_read->text, b_read->text, true);
  // A text that reads as the bytes of one that reads plainly as written reads plainly as those
  // characters (`inline_markdown_plain_readings_equal` finds the same without knowing `b`'s
  // reading): a written line of unclosed tags, its "<" escaped, against its source.
  if (b_known.plain_as_written && inline_markdown_unescapes_to(a, b)) return true;
  // `b` parses as its characters: a side that reads plainly (a written line, the unpaired marks
  // escaped) parses as its characters too, the same ones exactly when it unescapes to them. Its
  // raw HTML would make it lossy. (Without a web address in `b`, the same characters hold none.)
  if (b_known.parse_is_chars) {
    bool raw_html = false;
    // The parse takes out no equation: "$" is a character like another to it.
    const bool dollars = std::memchr(a.data(), '$', a.size()) != nullptr;
    const InlinePlainReading ra =
        inline_markdown_plain_reading(a, nullptr, &raw_html, nullptr, false, dollars);
    if (ra != InlinePlainReading::No)
      return !raw_html && (ra == InlinePlainReading::AsWritten
                               ? a == b_known.chars
                               : inline_markdown_unescapes_to(a, b_known.chars));
  }
  const bool a_formed = is_well_formed_utf8(a), b_formed = is_well_formed_utf8(b);
  // Texts that both read plainly (a written line of unclosed tags and its source, say) are
  // equivalent when their characters are: the same characters get the same web addresses. (A
  // text that reads plainly is well-formed: with an ill-formed side there is no answer here.)
  if (a_formed && b_formed) {
    if (std::optional<bool> equal =
            inline_markdown_plain_readings_equal(a, b, bracket_text_lossy))
      return *equal;
    // Texts whose only markup is code spans (a written line of them and its source), read on
    // their bytes; with the source's parse known, the written side's reading is compared with
    // that (a source of "`[" whose brackets the written line escapes has no such reading).
    if (!bracket_text_lossy) {
      if (b_read && !b_read->lossy) {
        std::vector<CodeSpanPiece> pieces;
        if (inline_markdown_code_span_reading(a, true, pieces))
          if (std::optional<bool> equal = code_span_reading_matches(a, pieces, *b_read))
            return *equal;
      } else if (std::optional<bool> equal = inline_markdown_code_span_readings_equal(a, b)) {
        return *equal;
      }
    }
  }
  // The parser reads decoded characters, so texts that differ only in ill-formed bytes (U+FFFD
  // written for them, say) parse alike: equivalent unless the reading is lossy. A well-formed
  // side is its own fixed form, which the other is compared with as it is decoded, piece by
  // piece.
  if (!a_formed || !b_formed) {
    std::string storage;
    std::string_view fixed;
    bool same;
    if (a_formed) {
      fixed = a;
      same = utf8_lossy_bytewise_is(b, a);
    } else if (b_formed) {
      fixed = b;
      same = utf8_lossy_bytewise_is(a, b);
    } else {
      storage = utf8_lossy_bytewise(a);
      fixed = storage;
      same = utf8_lossy_bytewise_is(b, fixed);
    }
    if (same) {
      // `b` parses as its fixed form does (the same characters), its flag included.
      return b_not_lossy || inline_markdown_reads_as_itself(fixed) ||
             !(b_read ? b_read->lossy : parse_inline_markdown(fixed, bracket_text_lossy, false).lossy);
    }
  }
  // A side that reads plainly (a written line of escaped brackets, say) is its characters; one
  // that met raw HTML is lossy, which nothing is equivalent to.
  bool raw_html = false;
  const InlinePlainReading ra = inline_markdown_plain_reading(a, nullptr, &raw_html);
  if (ra != InlinePlainReading::No && raw_html) return false;
  if (ra != InlinePlainReading::No && b_read && !b_read->lossy)
    if (std::optional<bool> same = plain_reading_matches(a, ra, *b_read)) return *same;
  // A known parse of `a` holds the bare-address pass's links (and then `b_read`, if any, holds
  // no address); `b_read` never does. Parsed here, both sides are read without the pass and
  // compared as they would be with it.
  const bool linked = a_read != nullptr;
  std::optional<ParsedInline> plain_a;
  if (ra != InlinePlainReading::No && !a_read) plain_a = plain_parse(a, ra, linked);
  std::optional<ParsedInline> parsed_a;
  if (!a_read)
    a_read = &parsed_a.emplace(plain_a ? std::move(*plain_a)
                                       : parse_inline_markdown(a, bracket_text_lossy, linked));
  const ParsedInline& pa = *a_read;
  if (pa.lossy) return false;
  const auto same = [linked](const StyledText& x, const StyledText& y) {
    return linked ? styled_text_eq(x, y, true) : styled_text_eq_linking_addresses(x, y);
  };
  if (b_read) return !b_read->lossy && same(pa.text, b_read->text);
  const ParsedInline pb = parse_inline_markdown(b, bracket_text_lossy, linked);
  if (pb.lossy) return false;
  return same(pa.text, pb.text);
}

}  // namespace

bool inline_markdown_equivalent(std::string_view a, std::string_view b, bool bracket_text_lossy) {
  return equivalent(a, nullptr, b, bracket_text_lossy, InlineReadKnown{});
}

bool inline_markdown_equivalent(std::string_view a, std::string_view b, bool bracket_text_lossy,
                                const InlineReadKnown& b_known) {
  return equivalent(a, nullptr, b, bracket_text_lossy, b_known);
}

bool inline_markdown_equivalent(std::string_view a, const ParsedInline& a_parse,
                                std::string_view b, bool bracket_text_lossy,
                                const InlineReadKnown& b_known) {
  return equivalent(a, &a_parse, b, bracket_text_lossy, b_known);
}

}  // namespace vell
