// Writes or checks the reference table of the Markdown conversions, or prints what they make of
// one input:
//   markdown_reference --write [FILE]   (default: the committed table in the source tree)
//   markdown_reference --check [FILE]   (names every input whose hash differs; exit 1 if any)
//   markdown_reference --dump NAME      (the full text the hash is taken of)
//   markdown_reference --dump-files OUT FILE...   (the same for each file, one after another)
// Two builds' `--dump` of one input, compared with diff, show what a change altered.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/testing/markdown_reference.hpp"

using namespace vell::testing;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: markdown_reference --write [FILE] | --check [FILE] | --dump NAME\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "--dump-files" && argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    for (int i = 3; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      MarkdownReferenceInput input{argv[i],
                                   {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
      out << "== " << argv[i] << '\n' << markdown_reference_dump(input);
    }
    return out ? 0 : 1;
  }
  const std::string path = argc > 2 ? argv[2] : markdown_reference_table_path();
  std::vector<std::string> missing;
  const auto inputs = markdown_reference_inputs(1, &missing);
  for (const std::string& m : missing) std::fprintf(stderr, "missing: %s\n", m.c_str());
  if (mode == "--dump") {
    for (const auto& input : inputs)
      if (input.name == path) {
        const std::string dump = markdown_reference_dump(input);
        std::fwrite(dump.data(), 1, dump.size(), stdout);
        return 0;
      }
    std::fprintf(stderr, "no input named %s\n", path.c_str());
    return 1;
  }
  if (mode == "--write") {
    if (!missing.empty()) return 1;
    std::ofstream out(path, std::ios::binary);
    out << markdown_reference_table(inputs);
    std::printf("%zu inputs written to %s\n", inputs.size(), path.c_str());
    return out ? 0 : 1;
  }
  if (mode == "--check") {
    const auto table = read_markdown_reference(path);
    size_t wrong = 0;
    for (const auto& input : inputs) {
      auto it = table.find(input.name);
      const std::string hash = markdown_reference_hash(input);
      if (it == table.end() || it->second != hash) {
        ++wrong;
        std::printf("%s: %s, recorded %s\n", input.name.c_str(), hash.c_str(),
                    it == table.end() ? "nothing" : it->second.c_str());
      }
    }
    std::printf("%zu of %zu inputs differ\n", wrong, inputs.size());
    return wrong ? 1 : 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
