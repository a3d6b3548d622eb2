// Support for the benchmarks on generated workspaces: a temporary folder that goes away with
// the benchmark, the repository opened in it, filler text, a page of many paragraphs, and the
// percentiles of the measured times.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::bench {

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vell-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Repo open_bench_repo(const BenchDir& dir) {
  auto repo = repo_open(dir.path() / "acct", std::nullopt, "Personal");
  if (!repo) std::abort();
  return std::move(*repo);
}

// At least `len` bytes of Spanish note words, varied by `i`.
inline std::string lorem(size_t i, size_t len) {
  static constexpr std::string_view words[] = {"nota",  "página", "bloque", "texto", "lista",
                                               "tarea", "idea",   "viaje",  "libro", "plan"};
  std::string out;
  while (out.size() < len) {
    out += words[(i * 7 + out.size()) % std::size(words)];
    out += ' ';
  }
  return out;
}

// A page under the personal space root of `blocks` paragraphs of 60 bytes; its id.
inline std::string create_paragraph_page(Repo& repo, size_t blocks) {
  auto id =
      repo_create_page_doc(repo, ParentRef{ParentKind::Space, repo.personal_space}, std::nullopt,
                           std::nullopt, [&](PageEditor& editor, const NewPage& page) {
                             edit_init_page_meta(editor, page, "Página grande", std::nullopt);
                             std::vector<BlockSpec> specs;
                             specs.reserve(blocks);
                             for (size_t i = 0; i < blocks; ++i) {
                               specs.push_back(block_spec_paragraph(lorem(i, 60)));
                             }
                             editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
                           });
  if (!id) std::abort();
  return std::move(*id);
}

// The time at fraction `p` of the sorted times.
inline double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// Base64 of `bytes` in lines of 76 characters, each ending in a line break, as ENEX exports
// carry their resources.
inline std::string base64_lines(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 + 8);
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    const size_t left = bytes.size() - i;
    if (left > 1) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) v |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[v & 63] : '=');
    if ((column += 4) == 76) {
      out.push_back('\n');
      column = 0;
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace vell::bench
