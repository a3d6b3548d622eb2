/*
 * Turns imported bytes into UTF-8 text, cuts such text into CSV records, and writes records back
 * out as CSV. Decoding goes by byte-order mark first and by the validity of the bytes as UTF-8
 * second, so the marks must be tested before anything else. Of the two record readers, one scans
 * into a single shared buffer and has a copying layer on top, while the other builds each field as
 * its own string under looser quote rules. Nothing is kept between calls; the naming of columns
 * works through a set of taken names that the caller owns and passes in again for each batch.
 */
#include "engine/io/csv.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

#include "crdt/rich_text.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

// Walks the text one sequence at a time: the lead byte gives the length, the bytes after it are
// folded into a code point, and the code point is then checked against the range its length
// allows. Empty text is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms, so leaving them out here is why two-byte
    // sequences need no range check below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text makes the whole text invalid; the test also keeps
    // the reads of the loop below in range.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the last code point. E0 80 80 folds to 0,
    // below 0x800; ED A0 80 folds to 0xD800; F4 90 80 80 folds to 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string utf16_units_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const size_t units = bytes.size() / 2;
  // Both bytes go through unsigned char first: a plain char of 0x80 or more may be negative, and
  // its sign bits would spill into the high byte.
  auto unit = [&](size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        char16_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600. The low unit is consumed by the extra step below.
          utf8_append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      utf8_append(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8_append(out, 0xFFFD);
    } else {
      utf8_append(out, u);
    }
  }
  return out;
}

std::string windows1252_to_utf8(std::string_view bytes) {
  // Indexed by the byte minus 0x80. Bytes outside 0x80..0x9F equal their code point and bypass the
  // table.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c >= 0x80 && c <= 0x9F) {
      utf8_append(out, kHigh[c - 0x80]);
    } else {
      utf8_append(out, c);
    }
  }
  return out;
}

// The marks come first because FE and FF never occur in valid UTF-8: without their own branches,
// UTF-16 text would end up read as Windows-1252. Bytes with a UTF-8 mark stay UTF-8 even when some
// are malformed; only unmarked bytes can fall through to Windows-1252.
std::string decode_text_bytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    return utf8_lossy_bytewise(bytes.substr(3));
  }
  if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF"))
    return utf16_units_to_utf8(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE"))
    return utf16_units_to_utf8(bytes.substr(2), false);
  if (valid_utf8(bytes)) return std::string(bytes);
  return windows1252_to_utf8(bytes);
}

std::string decode_page_text(std::string_view bytes, bool& replaced) {
  // Reset at once, so that a value left by an earlier call cannot survive the early returns.
  replaced = false;
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    return decode_text_bytes(bytes);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (valid_utf8(bytes)) return std::string(bytes);
  replaced = true;
  return utf8_lossy_bytewise(bytes);
}

// Mirrors the tests of decode_text_bytes without decoding; a mark handled in one has to be handled
// in the other, or the answer no longer fits the text produced.
bool decodes_as_windows1252(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFE\xFF") ||
      bytes.starts_with("\xFF\xFE")) {
    return false;
  }
  return !valid_utf8(bytes);
}

// The units stay raw: surrogates are neither paired nor replaced, unlike in utf16_units_to_utf8.
std::vector<uint16_t> utf16le_units(std::string_view bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The first byte is the low one: 34 12 becomes 0x1234.
    out[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

std::vector<uint16_t> utf16be_units(std::string_view bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Here the first byte is the high one: 12 34 becomes 0x1234.
    out[i] = static_cast<uint16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                   static_cast<unsigned char>(bytes[2 * i + 1]));
  }
  return out;
}

// ---- Text helpers ---------------------------------------------------------------------------

std::string_view strip_text(std::string_view text) {
  // Cells are stripped many times over by the guess: look at the ends only. ASCII bytes are
  // always characters of their own, so the ends need no decoding of what lies between.
  auto ascii_space = [](unsigned char b) {
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
  };
  size_t begin = 0;
  while (begin < text.size()) {
    const auto b = static_cast<unsigned char>(text[begin]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      ++begin;
      continue;
    }
    // Decoding moves its position past the character, so it works on a copy; `begin` follows only
    // once the character is known to be white space.
    size_t next = begin;
    if (!is_md_white_space(utf8_decode_at(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  // Stopping at `begin` lets text made of white space alone come out as an empty view.
  while (end > begin) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b >= 0x80) {
      // A character of several bytes at the end: the reading from the start decides.
      return trim_md_white_space(text.substr(begin, end - begin));
    }
    if (!ascii_space(b)) break;
    --end;
  }
  // The result points into the caller's text and is valid only as long as that text is.
  return text.substr(begin, end - begin);
}

// ---- Records --------------------------------------------------------------------------------

namespace {

// Has to run before the scan: in csv_split_fields a quote behind the mark would no longer stand at
// the field's start and would be read as plain text.
std::string_view drop_feff(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Works from the end and stops at the first record with any content, so empty records in the
// middle stay. A record without fields counts as empty.
void drop_trailing_empty(CsvRecords& records) {
  while (!records.empty()) {
    bool all_empty = true;
    for (const std::string& f : records.back()) {
      if (!f.empty()) {
        all_empty = false;
        break;
      }
    }
    if (!all_empty) break;
    records.pop_back();
  }
}

}  // namespace

char detect_csv_delimiter(std::string_view text) {
  // Lines (quoted line breaks belong to their line), empty ones passed over, at most 20.
  std::vector<std::string_view> lines;
  {
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size() && lines.size() < 20; ++i) {
      char c = text[i];
      if (c == '"') {
        // A doubled quote flips the state twice and so leaves it as it was.
        quoted = !quoted;
      } else if (!quoted && (c == '\n' || c == '\r')) {
        // The test also passes over the empty gap between the CR and LF of one line break.
        if (i > start) lines.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    // The scan reached the end of the text: what follows the last line break is a line too.
    if (lines.size() < 20 && start < text.size()) lines.push_back(text.substr(start));
  }
  if (lines.empty()) return ',';
  static constexpr char kCandidates[] = {',', ';', '\t', '|'};
  auto count = [](std::string_view line, char d) {
    size_t n = 0;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == d) {
        ++n;
      }
    }
    return n;
  };
  char best = ',';
  size_t best_consistency = 0;
  size_t best_count = 0;
  for (char d : kCandidates) {
    // The first line sets the measure: a candidate missing from it is out, and the others score
    // one point for each line with the same count.
    size_t first = count(lines[0], d);
    if (first == 0) continue;
    size_t consistency = 0;
    for (std::string_view line : lines) consistency += count(line, d) == first ? 1 : 0;
    // Consistency outranks count, and a full tie keeps the earlier candidate. For the lines
    // "a;b,c" and "d;e" the comma scores 1 and the semicolon 2, so the semicolon wins.
    if (consistency > best_consistency || (consistency == best_consistency && first > best_count)) {
      best = d;
      best_consistency = consistency;
      best_count = first;
    }
  }
  return best;
}

CsvSplit csv_split_records(std::string_view text, std::optional<char> delimiter) {
  // The one-buffer reading, each field copied out into its record.
  const CsvFields fields = csv_split_fields(text, delimiter);
  CsvSplit out;
  out.delimiter = fields.delimiter;
  out.records.reserve(fields.size());
  for (size_t r = 0; r < fields.size(); ++r) {
    CsvRecord& record = out.records.emplace_back();
    const size_t width = fields.width(r);
    record.reserve(width);
    // field() only gives a view into the buffer of `fields`, which ends with this call, so each
    // field is copied into a string of its own.
    for (size_t c = 0; c < width; ++c) record.emplace_back(fields.field(r, c));
  }
  return out;
}

// One pass with a small set of states; `ends` and `starts` are offsets, not text. For "a,b\nc" the
// buffer is "abc", `ends` is 1, 2, 3 and `starts` is 0, 2, 3.
CsvFields csv_split_fields(std::string_view text, std::optional<char> delimiter) {
  // Every field is written into one buffer: the field being read is always the buffer's tail,
  // so an unquoted one is its slice appended at its end and a quoted one grows there character
  // by character.
  text = drop_feff(text);
  CsvFields out;
  out.delimiter = delimiter ? *delimiter : detect_csv_delimiter(text);
  const char delim = out.delimiter;
  // Marks the bytes that end an unquoted field, for the fast skip further down. The quote is left
  // out because past a field's start it is an ordinary character.
  bool ends_field[256] = {};
  ends_field[static_cast<unsigned char>(delim)] = true;
  ends_field[static_cast<unsigned char>('\n')] = true;
  ends_field[static_cast<unsigned char>('\r')] = true;
  std::string& bytes = out.bytes;
  std::vector<size_t>& ends = out.ends;
  std::vector<size_t>& starts = out.starts;
  // Every byte of a field comes from a byte of its own in the text: the buffer never grows.
  bytes.reserve(text.size());
  bool in_buffer = false;  // the field's bytes so far are at the buffer's tail
  // Where the current field begins in the text; it is used only while the field's bytes are not
  // yet in the buffer.
  size_t slice_at = 0;
  bool quoted = false;
  bool at_start = true;
  bool after_close = false;
  const size_t n = text.size();
  // An estimate for reserving only: breaks inside quotes are counted too, and CR is counted just
  // when there is no LF at all.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines == 0) lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
  starts.reserve(lines + 2);
  starts.push_back(0);
  auto to_buffer = [&](size_t i) {
    if (in_buffer) return;
    bytes.append(text.data() + slice_at, i - slice_at);
    in_buffer = true;
  };
  // `i` is the index of the separator, or the text's length at the end. The states are reset for
  // the field that starts right after it.
  auto end_field = [&](size_t i) {
    if (!in_buffer) bytes.append(text.data() + slice_at, i - slice_at);
    ends.push_back(bytes.size());
    in_buffer = false;
    slice_at = i + 1;
    at_start = true;
    after_close = false;
  };
  auto end_record = [&] {
    // The first record's width times the lines, to grow the offsets once (no more than the
    // text's bytes and one: each field but the last ends at a byte of its own).
    if (starts.size() == 1) ends.reserve(std::min(ends.size() * (lines + 1), n + 1));
    starts.push_back(ends.size());
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes CR and CR LF both become a single LF; delimiters and LF are copied like any
      // other character.
      if (c == '\r') {
        bytes.push_back('\n');
        if (i + 1 < n && text[i + 1] == '\n') ++i;
      } else if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          bytes.push_back('"');
          ++i;
        } else {
          quoted = false;
          after_close = true;
        }
      } else {
        size_t j = i + 1;
        while (j < n && text[j] != '"' && text[j] != '\r') ++j;
        bytes.append(text.data() + i, j - i);
        // One short of the stop, since the loop's own step moves on to the quote or CR found.
        i = j - 1;
      }
      continue;
    }
    if (c == delim) {
      end_field(i);
    } else if (c == '\n' || c == '\r') {
      end_field(i);
      end_record();
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
        ++i;
        // end_field set the next field's start to the LF; it moves past it, or the LF would become
        // part of that field.
        slice_at = i + 1;
      }
    } else if (c == '"' && at_start) {
      to_buffer(i);
      quoted = true;
      at_start = false;
    } else {
      if (at_start && (c == ' ' || c == '\t')) {
        // Looks past the blanks for an opening quote. When there is none, nothing has moved and
        // the blanks belong to the field.
        size_t j = i;
        while (j < n && (text[j] == ' ' || (text[j] == '\t' && delim != '\t'))) ++j;
        if (j < n && text[j] == '"') {
          // The field starts at `i`, so no bytes are copied here and the blanks before the quote
          // are dropped.
          to_buffer(i);
          i = j;
          quoted = true;
          at_start = false;
          continue;
        }
      }
      // Other characters after a closing quote join the field: "ab" in quotes followed by c reads
      // as abc.
      if (after_close && (c == ' ' || c == '\t')) continue;
      at_start = false;
      if (in_buffer) {
        bytes.push_back(c);
      } else {
        while (i + 1 < n && !ends_field[static_cast<unsigned char>(text[i + 1])]) ++i;
      }
    }
  }
  // Ends a last record that has no line break. The comparison of `ends` with `starts` covers text
  // ending in a delimiter: "a," owes a second, empty field. An unclosed quote is ended by the end
  // of the text. After a final line break none of these holds, so no extra record appears.
  if (in_buffer || slice_at < n || ends.size() > starts.back() || quoted || after_close) {
    end_field(n);
    starts.push_back(ends.size());
  }
  // Trailing records whose fields are all empty dropped.
  while (starts.size() > 1) {
    // The last record is empty when the buffer's end equals the offset where that record's first
    // field begins.
    const size_t first = starts[starts.size() - 2];
    const size_t begin = first == 0 ? 0 : ends[first - 1];
    if (ends.back() != begin) break;
    starts.pop_back();
    ends.resize(first);
  }
  bytes.resize(ends.empty() ? 0 : ends.back());
  return out;
}

// Looser than csv_split_fields: a quote opens a quoted stretch anywhere in a field and blanks
// around quotes are kept, so ab"c,d"e reads as the one field abc,de.
CsvRecords csv_parse_records(std::string_view text, std::optional<char> delimiter) {
  text = drop_feff(text);
  char delim = ',';
  if (delimiter) {
    delim = *delimiter;
  } else {
    size_t commas = 0, semis = 0, tabs = 0;
    bool quoted = false;
    for (char c : text) {
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted) {
        if (c == '\r' || c == '\n') break;
        commas += c == ',';
        semis += c == ';';
        tabs += c == '\t';
      }
    }
    // Tabs must beat both others, semicolons only the commas; any other outcome keeps the comma.
    if (tabs > commas && tabs > semis) {
      delim = '\t';
    } else if (semis > commas) {
      delim = ';';
    }
  }
  CsvRecords records;
  CsvRecord record;
  std::string field;
  bool quoted = false;
  bool outside_read = false;  // a character of this record read outside quotes
  const size_t n = text.size();
  auto push_field = [&] {
    std::string clean;
    clean.reserve(field.size());
    for (size_t k = 0; k < field.size(); ++k) {
      // A CR can only be here from inside quotes, as elsewhere it ends the record. Only the CR of
      // a CR LF is dropped; a lone one stays.
      if (field[k] == '\r' && k + 1 < field.size() && field[k + 1] == '\n') continue;
      clean.push_back(field[k]);
    }
    record.push_back(std::move(clean));
    field.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == delim) {
      outside_read = true;
      push_field();
    } else if (c == '\n' || c == '\r') {
      push_field();
      records.push_back(std::move(record));
      // A moved-from vector has no promised content, so it is cleared before the next record is
      // gathered.
      record.clear();
      outside_read = false;
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
    } else {
      outside_read = true;
      field.push_back(c);
    }
  }
  // The flag keeps the empty last field of a text such as "a,", where `field` alone would look
  // finished.
  if (!field.empty() || outside_read) {
    push_field();
    records.push_back(std::move(record));
  }
  drop_trailing_empty(records);
  return records;
}

// `first` is the table column of the first header, so a later batch numbers on from there. The
// headers "A", "a", "A" become "A", "a (2)" and "A (3)": letter case is kept, but does not make a
// name new.
std::vector<std::string> table_column_names(const std::vector<std::string>& headers, size_t first,
                                            std::unordered_set<std::string>& used) {
  std::vector<std::string> out;
  out.reserve(headers.size());
  // The next number to try per base name (lower-cased): every smaller one is taken already,
  // and `used` only grows, so a header of n equal names costs n tries, not n squared.
  std::unordered_map<std::string, uint64_t> next;
  for (size_t i = 0; i < headers.size(); ++i) {
    const size_t c = first + i;
    std::string_view t = strip_text(headers[i]);
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    std::string base(t);
    if (base.empty()) base = c == 0 ? "Name" : "Column " + std::to_string(c + 1);
    std::string candidate = base;
    std::string lower = lower_case_text(candidate);
    if (used.contains(lower)) {
      // An existing counter is left as it is; the reference lets the steps below advance the
      // stored one.
      uint64_t& k = next.try_emplace(lower, 2).first->second;
      for (;; ++k) {
        candidate = base + " (" + std::to_string(k) + ")";
        std::string low = lower_case_text(candidate);
        if (!used.contains(low)) {
          lower = std::move(low);
          break;
        }
      }
      ++k;
    }
    // The suffixed form is recorded too, so a later header that is literally "a (2)" gets a suffix
    // of its own.
    used.insert(std::move(lower));
    out.push_back(std::move(candidate));
  }
  return out;
}

std::string too_many_columns(size_t width) {
  return fmt::format("{} columns, more than the {} a table may have", width, kMaxTableColumns);
}

// ---- Writing --------------------------------------------------------------------------------

void append_csv_field(std::string& out, std::string_view field, char delimiter) {
  // The return also guarantees the decoding of the first and last character below at least one
  // byte to read.
  if (field.empty()) return;
  bool quote = false;
  for (const char c : field) {
    if (c == delimiter || c == '\n' || c == '\r' || c == '"') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    size_t pos = 0;
    char32_t first = utf8_decode_at(field, pos);
    char32_t last = first;
    size_t back = field.size();
    while (back > 0 && (static_cast<unsigned char>(field[back - 1]) & 0xC0) == 0x80) --back;
    // The loop stops just after the lead byte, and this steps onto it: for the bytes 61 C3 A9
    // `back` goes from 3 to 2 and then to 1.
    if (back > 0) --back;
    size_t p2 = back;
    last = utf8_decode_at(field, p2);
    quote = is_md_white_space(first) || is_md_white_space(last);
  }
  if (!quote) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string csv_quote_field(std::string_view field, char delimiter) {
  std::string out;
  append_csv_field(out, field, delimiter);
  return out;
}

// A record without fields still writes its line end.
void append_csv_record(std::string& out, const CsvRecord& record, char delimiter) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out.push_back(delimiter);
    append_csv_field(out, record[i], delimiter);
  }
  out += "\r\n";
}

std::string write_csv_text(const CsvRecords& table, char delimiter, bool bom) {
  std::string out;
  if (bom) out = "\xEF\xBB\xBF";
  for (const CsvRecord& record : table) append_csv_record(out, record, delimiter);
  return out;
}

// Looks at the first byte only, so "-5" becomes "'-5"; numbers meant to stay numbers must not pass
// through here.
std::string csv_neutralize_formula(std::string text) {
  if (!text.empty()) {
    char c = text[0];
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') {
      text.insert(text.begin(), '\'');
    }
  }
  return text;
}

}  // namespace vell
