// Support for the benchmarks on generated workspaces: a temporary folder that goes away with
// the benchmark, the repository opened in it, filler text, a page of many paragraphs, the
// percentiles of the measured times, a manually timed call and a one-insert edit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "crdt/json.hpp"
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

// A page titled `title` under the personal space root of `blocks` blocks, block i being
// `make(i)`; its id.
template <class Make>
std::string create_page_of_blocks(Repo& repo, std::string_view title, size_t blocks, Make&& make) {
  auto id =
      repo_create_page_doc(repo, ParentRef{ParentKind::Space, repo.personal_space}, std::nullopt,
                           std::nullopt, [&](PageEditor& editor, const NewPage& page) {
                             edit_init_page_meta(editor, page, title, std::nullopt);
                             std::vector<BlockSpec> specs;
                             specs.reserve(blocks);
                             for (size_t i = 0; i < blocks; ++i) specs.push_back(make(i));
                             editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
                           });
  if (!id) std::abort();
  return std::move(*id);
}

// A page under the personal space root of `blocks` paragraphs of 60 bytes; its id.
inline std::string create_paragraph_page(Repo& repo, size_t blocks) {
  return create_page_of_blocks(repo, "Página grande", blocks,
                               [](size_t i) { return block_spec_paragraph(lorem(i, 60)); });
}

// The time at fraction `p` of the sorted times.
inline double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// The p50 and p99 of `ms` (sorted here) as the benchmark's counters.
template <class State>
void percentile_counters(State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

// Runs `call` as one manually timed iteration of `state`: its milliseconds go to `ms` and
// become the iteration's time; `call`'s result is returned.
template <class State, class Call>
auto timed_call(State& state, std::vector<double>& ms, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  const double t =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ms.push_back(t);
  state.SetIterationTime(t / 1000.0);
  return result;
}

// The `page_edit` operations of one insert of `text` at `at` in block `block`, as the page
// sends them.
inline JsonArray insert_text_ops(const std::string& block, int64_t at, std::string_view text) {
  JsonObject r;
  r.insert("b", JsonValue(block));
  JsonObject op;
  op.insert("op", JsonValue("ins"));
  op.insert("r", JsonValue(std::move(r)));
  op.insert("at", JsonValue(at));
  op.insert("text", JsonValue(std::string(text)));
  JsonArray ops;
  ops.emplace_back(std::move(op));
  return ops;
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

// A pasted line: its name, the unit repeated, and what follows the repetition (e.g. the one ">"
// after a line of "<", which makes each "<" a tag that may close).
struct PastedLine {
  std::string name;
  std::string unit;
  std::string tail = {};
};

// The pasted lines of inline constructs both Markdown benches time, inline and through the
// block readers.
inline std::vector<PastedLine> inline_pasted_lines() {
  std::string ladder;
  for (int k = 1; ladder.size() < 4096; ++k) ladder += std::string(k % 64, '`') + "a";
  return {
      {"open brackets", "["},
      {"emphasis *a", "*a"},
      {"backtick ladder", ladder},
      {"nested links", "[a"},
      {"unclosed tags", "<a "},
      {"unclosed titles", "[a](b \""},
      {"open destinations", "[](x"},
      {"dollars", "$a \\"},
      {"invalid utf-8", "\xff\xfe\xc3"},
      {"a <details  >", "a <details ", ">"},
      {"<a  >", "<a", ">"},
      {"x <y:z  >", "x <y:z ", ">"},
      {"<b>x</b> ", "<b>x</b> ", ""},
      {"a <br> ", "a <br> ", ""},
      {"<span>", "<span>", ""},
  };
}

// A benchmark of the link runs on a private bus of its own, so that no desktop service answers
// in its place: unless this process already is the one restarted so, it starts itself again
// under dbus-run-session (and returns only when that fails).
inline void run_on_private_bus(int argc, char** argv) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus && std::getenv("VELL_LINK_BENCH_BUS")) return;
  std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.push_back(self.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::setenv("VELL_LINK_BENCH_BUS", "1", 1);
  ::execvp("dbus-run-session", args.data());
  std::exit(1);
}

}  // namespace vell::bench
