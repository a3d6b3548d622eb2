/*
 * Builds the list of reference inputs, turns each into a text dump of what the conversions make of
 * it, and shortens that dump to a hash. The table writer puts the hashes in a file and the reader
 * turns the file back into a map from name to hash. Names tie the two together: a generated input
 * is called by its seed and index, and the table writes only the first index of each row. The
 * writer and the reader must therefore agree on the row layout, and the inputs must keep their
 * order.
 */
#include "engine/testing/markdown_reference.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

// Names the shared folder the trace loader reads.
#include "vell_test_paths.hpp"

#include "bench/trace.hpp"
#include "crdt/block_json.hpp"
#include "crdt/json.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/testing/markdown_corpus.hpp"

namespace vell::testing {

namespace {

constexpr size_t kBlockTexts = 20000;   // seed 20
constexpr size_t kInlineTexts = 10000;  // seed 21
constexpr size_t kSegmentLists = 2000;  // seed 22
// The io fuzz targets whose seeds are read as Markdown too.
const char* const kFuzzCorpora[] = {"markdown", "html", "enex", "csv"};

// Binary mode keeps "\r\n" as it stands, so the hash covers the file's exact bytes. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing result is written as "none", which keeps it apart from an empty segment list. A
// present one is dumped as JSON and then as Markdown under both values of `dollars`.
void dump_rich(std::string& out, const std::optional<RichText>& r) {
  if (!r) {
    out += "none\n";
    return;
  }
  json_write(out, JsonValue(rich_text_segments_to_json(*r)));
  out += "\n";
  for (bool dollars : {false, true}) {
    out += rich_text_to_markdown(*r, internal_link_resolver(), dollars);
    out += "\n";
  }
}

// Both block readers and the writer in both forms.
void dump_blocks(std::string& out, const std::string& text) {
  static const MarkdownWriteContext plain{&internal_link_resolver(), false};
  std::vector<BlockSpec> blocks = markdown_to_blocks(text, {});
  json_write(out, JsonValue(blocks_to_json(blocks)));
  // The "--" labels keep the sections apart, so that a difference between two dumps can be traced
  // to the reader or writer form behind it.
  out += "\n-- file\n" + render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false);
  out += "\n-- plain\n" + render_blocks_markdown(plain, blocks, "", true);
  ConvertedBlocks v = markdown_blocks_from_text(text, false);
  out += "\n-- verified " + std::to_string(v.exact) + std::to_string(v.equivalent) +
         std::to_string(v.strict) + "\n";
  json_write(out, JsonValue(blocks_to_json(v.blocks)));
  out += "\n";
}

// The inline readers under every flag set, the bridge, and the text written back.
void dump_inline(std::string& out, const std::string& text) {
  // The three low bits run through all eight settings: 5 is binary 101, so math and bracket are on
  // and lenient is off.
  for (unsigned flags = 0; flags < 8; ++flags) {
    const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
    InlineImport r = inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
    out += std::to_string(flags) + " lossy " + std::to_string(r.lossy) + " chars " +
           std::to_string(r.parsed.size()) + "\n";
    dump_rich(out, r.segments);
    bool lossy = false;
    // The same text and flags go through the second entry point, and its own lossy result is
    // dumped beside the first one's.
    std::optional<RichText> s =
        inline_markdown_segments(text, no_link_resolver(), math, lenient, bracket, &lossy);
    out += "segments lossy " + std::to_string(lossy) + "\n";
    dump_rich(out, s);
  }
  // Each parse is written back by two writers. The first gets `bracket` and the second its
  // opposite, so both meet both values over the two rounds.
  for (bool bracket : {false, true}) {
    ParsedInline p = parse_inline_markdown(text, bracket);
    out += p.lossy ? "L" : "-";
    out += styled_text_to_markdown(p.text, bracket) + "\n";
    out += write_inline_markdown(p.text, '_', !bracket) + "\n";
  }
}

// Lists are made in sequence and kept, because each one starts where the generator stopped after
// the one before. Asking for index 5 first makes 0 to 5, and a later call for 3 returns the kept
// list. The statics have no lock, so calls must not overlap between threads.
RichText nth_segments(size_t index) {
  static std::vector<RichText> made;
  static std::mt19937 rng(22);
  while (made.size() <= index) made.push_back(random_rich_segments(rng));
  return made[index];
}

}  // namespace

std::vector<MarkdownReferenceInput> markdown_reference_inputs(size_t every,
                                                              std::vector<std::string>* missing) {
  // A step of 0 would divide by zero in the `%` tests and never end the last loop, so it counts as
  // 1.
  if (every == 0) every = 1;
  std::vector<MarkdownReferenceInput> out;
  out.push_back({"constructs", markdown_block_constructs()});
  out.push_back({"plain-constructs", markdown_plain_constructs()});
  out.push_back({"inline-corpus", markdown_inline_corpus(64 << 10)});
  if (auto blog = bench::load_trace("seph-blog1")) {
    out.push_back({"seph-blog1", blog->end_content});
  } else if (missing) {
    missing->push_back("seph-blog1: " + blog.error());
  }
  const std::string source = VELL_SOURCE_DIR;
  // If the examples do not parse, as with an empty read, this group is left out and the list goes
  // on.
  if (auto examples = json_from_slice(
          read_file(source + "/engine/tests/io/data/commonmark/inline_examples.json"))) {
    if (const JsonArray* list = examples->as_array()) {
      for (const JsonValue& e : *list) {
        const JsonValue* n = e.get("n");
        const JsonValue* md = e.get("markdown");
        if (n && md && md->is_string())
          out.push_back({"commonmark:" + json_to_vec(*n), *md->as_string()});
      }
    }
  }
  for (const char* corpus : kFuzzCorpora) {
    const std::filesystem::path dir = source + "/fuzz/corpus/" + corpus;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error code form, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory order is not specified, so sorting is what gives these inputs a stable place in
    // the table.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      out.push_back({std::string("fuzz/") + corpus + "/" + f.filename().string(), read_file(f)});
  }
  std::mt19937 blocks_rng(20);
  for (size_t k = 0; k < kBlockTexts; ++k) {
    // The text is made even when it is not kept, so the generator moves on as in a full run.
    // "seed20:40" is then the same text whether `every` is 1 or 20.
    std::string text = random_markdown_blocks(blocks_rng);
    if (k % every == 0) out.push_back({"seed20:" + std::to_string(k), std::move(text)});
  }
  std::mt19937 inline_rng(21);
  for (size_t k = 0; k < kInlineTexts; ++k) {
    std::string text = random_markdown_inline(inline_rng);
    if (k % every == 0) out.push_back({"seed21:" + std::to_string(k), std::move(text)});
  }
  // Indexes can be skipped here because `nth_segments` makes the lists in between itself. The
  // input carries only the index and no text.
  for (size_t k = 0; k < kSegmentLists; k += every)
    out.push_back({"seed22:" + std::to_string(k), "", true, k});
  return out;
}

std::string markdown_reference_dump(const MarkdownReferenceInput& input) {
  std::string out;
  if (input.segments) {
    dump_rich(out, nth_segments(input.seed_index));
    return out;
  }
  dump_blocks(out, input.text);
  dump_inline(out, input.text);
  const std::vector<std::string> paras = markdown_paragraphs(input.text);
  // A lone paragraph is not dumped again, since the inline readers have just had the whole text.
  if (paras.size() > 1) {
    for (const std::string& p : paras) {
      out += "== paragraph\n";
      dump_inline(out, p);
    }
  }
  return out;
}

std::string markdown_reference_hash(const MarkdownReferenceInput& input) {
  const std::string dump = markdown_reference_dump(input);
  const Sha256Digest d = sha256(bytes_of(dump));
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  // Takes four bytes of the digest, high half first, so 0x3f becomes "3f". The table reader relies
  // on the eight characters this gives.
  for (size_t k = 0; k < 4; ++k) {
    hex += kHex[d[k] >> 4];
    hex += kHex[d[k] & 15];
  }
  return hex;
}

std::string markdown_reference_table_path() {
  return std::string(VELL_SOURCE_DIR) + "/engine/tests/io/data/markdown_reference.tsv";
}

namespace {

// Only the writer uses this. The reader follows a row to its end, whatever its length.
constexpr size_t kHashesPerRow = 16;

// "seed20:37" → ("seed20", 37); anything else → ("", 0).
std::pair<std::string, size_t> seeded_name(const std::string& name) {
  // `rfind` with position 0 matches at the start of the name only. A fixed input must not be named
  // "seed" with a colon after it, or it would be taken for a generated one.
  if (name.rfind("seed", 0) != 0) return {"", 0};
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return {"", 0};
  return {name.substr(0, colon), std::stoul(name.substr(colon + 1))};
}

}  // namespace

// Generated inputs must come in unbroken index order, because a row names only its first index and
// the reader counts up from there. With inputs taken at `every` 20, the second hash would be read
// back as index 1 instead of 20.
std::string markdown_reference_table(const std::vector<MarkdownReferenceInput>& inputs) {
  std::string out =
      "# One hash per input of what the Markdown readers, the writer and the inline bridge make\n"
      "# of it. Written by bench/markdown_reference --write; checked by the test\n"
      "# MarkdownReference.EveryInputGivesItsRecordedHash.\n";
  std::string row_prefix;
  size_t in_row = 0;
  for (const MarkdownReferenceInput& input : inputs) {
    const auto [prefix, index] = seeded_name(input.name);
    const std::string hash = markdown_reference_hash(input);
    if (prefix.empty()) {
      // A named input takes a line of its own, so a row still open is ended first.
      if (in_row) out += '\n';
      in_row = 0;
      out += input.name + '\t' + hash + '\n';
      continue;
    }
    // A row ends when it is full or when the seed changes. The 20,000 texts of seed 20 fill 1,250
    // rows, and seed 21 then starts a new one.
    if (in_row == kHashesPerRow || prefix != row_prefix) {
      if (in_row) out += '\n';
      in_row = 0;
    }
    if (in_row == 0) {
      out += input.name + '\t';
      row_prefix = prefix;
    } else {
      out += ' ';
    }
    out += hash;
    ++in_row;
  }
  if (in_row) out += '\n';
  return out;
}

std::map<std::string, std::string> read_markdown_reference(const std::string& path) {
  std::map<std::string, std::string> table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = line.substr(0, tab);
    const auto [prefix, first] = seeded_name(name);
    if (prefix.empty()) {
      table.emplace(name, line.substr(tab + 1));
      continue;
    }
    size_t index = first;
    // Each hash takes eight characters and one space, hence the step of 9. In a row starting
    // "seed20:32", the hash 18 characters after the tab belongs to "seed20:34". `emplace` keeps
    // the first entry if a name comes twice.
    for (size_t at = tab + 1; at < line.size(); at += 9)
      table.emplace(prefix + ":" + std::to_string(index++), line.substr(at, 8));
  }
  return table;
}

}  // namespace vell::testing
