#include "engine/io/lookups.hpp"

#include <array>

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

std::optional<std::string> page_index_title(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  auto it = repo.page_index.by_id.find(page_id);
  if (it == repo.page_index.by_id.end()) return std::nullopt;
  return it->second.title;
}

std::optional<std::string> stored_user_name(Repo& repo) {
  std::optional<std::string> name = kv_get(repo.conn, "user_name");
  if (!name || is_blank_text(*name)) return std::nullopt;
  return name;
}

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

bool inline_markdown_equivalent(std::string_view a, std::string_view b, bool bracket_text_lossy) {
  if (a == b) return true;
  // Texts that both read plainly (a written line of unclosed tags and its source, say) are
  // equivalent when their characters are: the same characters get the same web addresses. (A
  // text that reads plainly is well-formed, so the test below would not have taken it.)
  if (std::optional<bool> equal = inline_markdown_plain_readings_equal(a, b, bracket_text_lossy))
    return *equal;
  // Texts whose only markup is code spans (a written line of them and its source), read on
  // their bytes.
  if (!bracket_text_lossy)
    if (std::optional<bool> equal = inline_markdown_code_span_readings_equal(a, b)) return *equal;
  // The parser reads decoded characters, so texts that differ only in ill-formed bytes (U+FFFD
  // written for them, say) parse alike: equivalent unless the reading is lossy. Decoding never
  // shortens a text and lengthens every ill-formed one, so of a well-formed text and a longer
  // one only the longer could be ill-formed, and it would not decode to the shorter: only an
  // ill-formed shorter text needs decoding.
  {
    const std::string_view s = b.size() < a.size() ? b : a;
    const std::string_view l = b.size() < a.size() ? a : b;
    if (!is_well_formed_utf8(s)) {
      // Decoded only where it must be: compared with the other text piece by piece.
      std::string fs;
      bool same = utf8_lossy_bytewise_is(s, l);
      if (!same && !is_well_formed_utf8(l)) {
        fs = utf8_lossy_bytewise(s);
        same = fs == utf8_lossy_bytewise(l);
      }
      if (same) {
        if (inline_markdown_reads_as_itself_decoded(s)) return true;
        if (fs.empty()) fs = utf8_lossy_bytewise(s);
        return !parse_inline_markdown(fs, bracket_text_lossy, false).lossy;
      }
    }
  }
  ParsedInline pa = parse_inline_markdown(a, bracket_text_lossy);
  if (pa.lossy) return false;
  ParsedInline pb = parse_inline_markdown(b, bracket_text_lossy);
  if (pb.lossy) return false;
  return styled_text_eq(pa.text, pb.text, true);
}

}  // namespace vell
