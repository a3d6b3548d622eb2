// The reference table of the Markdown conversions: for every input of the benchmarks' corpora,
// the CommonMark examples, the io fuzz targets' seeds and 30,000 seeded texts, one hash of what
// both block readers, the writer in both forms and the inline readers and bridge make of it.
// A change meant to keep every output byte is checked against the committed table
// (engine/tests/io/data/markdown_reference.tsv); `markdown_reference` regenerates it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vell::testing {

struct MarkdownReferenceInput {
  std::string name;
  std::string text;
  bool segments = false;  // a generated segment list for the writer, made from `seed_index`
  size_t seed_index = 0;
};

// One generated input in so many for the tests that go over the reference inputs: all of them in
// an optimised build, every twentieth in an unoptimised or sanitised one.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
inline constexpr size_t kMarkdownReferenceTestEvery = 20;
#else
inline constexpr size_t kMarkdownReferenceTestEvery = 1;
#endif

// Every reference input, in the table's order. `every` keeps one in so many of the generated
// texts (1: all), for builds too slow to run them all. Inputs whose file is missing (the shared
// traces beside the repository) are left out and named in `missing`.
std::vector<MarkdownReferenceInput> markdown_reference_inputs(size_t every,
                                                              std::vector<std::string>* missing);

// Everything the conversions make of one input, as text: what the hash is taken of, and what
// two builds' `--dump NAME` compare when their hashes differ.
std::string markdown_reference_dump(const MarkdownReferenceInput& input);
// The first 8 hex digits of the dump's SHA-256.
std::string markdown_reference_hash(const MarkdownReferenceInput& input);

std::string markdown_reference_table_path();
// The table's text for every input (`markdown_reference_inputs(1, ...)`): a named input a line,
// "name<TAB>hash"; generated ones sixteen a line, "seed20:32<TAB>h32 h33 ... h47".
std::string markdown_reference_table(const std::vector<MarkdownReferenceInput>& inputs);
// name → hash; an unreadable file gives an empty map.
std::map<std::string, std::string> read_markdown_reference(const std::string& path);

}  // namespace vell::testing
