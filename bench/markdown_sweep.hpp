// `markdown_blocks_bench --sweep`: a hunt for pasted text that costs far more than ordinary
// text of its size, or grows faster than its size. Each unit (one to three tokens of the bytes
// and words Markdown reads as more than text) is laid out in one shape (the unit repeated to
// one line, or one unit a line with a line end, a list or quote marker, a growing indent, a
// table row, a fence, "$$", a heading or an HTML block start around it) and read by both
// readers, then written back in both forms from the general reader's tree. Each step's
// processor time per byte is set against the same shape around letters of the unit's length
// (for the one-line shape, the line of ordinary words), at N and 2N KiB.
//
//   markdown_blocks_bench --sweep [--kb N] [--reps R] [--part K/P] [--triples T] [--ids A,B]
//
// prints one row per case: its id, shape and unit (C escapes), the four ratios at N KiB and the
// four doublings (2N over N), then the four steps against a real post of the same size
// (seph-blog1 repeated: ordinary text as people write it) at N and at 2N KiB, and the steps
// over 5x that post at either size ("post>5: r v f p", or "-"); `--read 'sweep:SHAPE:UNIT'`
// (same escapes) reads one case for callgrind. `--part K/P` runs every P-th case from the
// K-th, so P processes share a sweep.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/trace.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/to_blocks.hpp"

namespace vell::bench::sweep {

// The pasted lines the sweep found over 5x the line of ordinary words and left to the code
// that owns them, for `--lines` to track (instructions at 256 KiB against that line; see
// bench/README.md, "A sweep of units and shapes"). The findings of many short lines are not
// here: `--lines` sets them against one line of words, which any text of many lines is far
// over; `--read 'sweep:SHAPE:UNIT'` reads them.
inline std::vector<PastedLine> finding_lines() {
  return {
      {"dollar pairs a$", "a$"},       // general 213x
      {"entities &amp;", "&amp;"},     // general 36x
      {"ampersands &", "&"},           // verified 89x, writing 256x
      {"bracket star [*", "[*"},       // verified 92x
      {"tilde backtick ~`", "~`"},     // verified 102x
      {"invalid star xff*", "\xff*"},  // verified 122x
      {"bang dollar !$", "!$"},        // general 128x, writing 103x
      {"footnote starts [^", "[^"},    // general 60x (a search for "]" from each "[")
  };
}

// The tokens units are made of: every byte the block and inline grammars treat specially, a
// letter, a digit, characters of two, four and (ill-formed) one byte, and the words that
// start an entity, a tag, a container, an autolink, a mention, an equation link or a footnote.
inline const std::vector<std::string>& tokens() {
  static const std::vector<std::string> t = {
      "*",
      "_",
      "~",
      "`",
      "$",
      "\\",
      "[",
      "]",
      "(",
      ")",
      "!",
      "<",
      ">",
      "&",
      "#",
      "|",
      "-",
      "+",
      "=",
      ":",
      "@",
      "\"",
      "'",
      " ",
      "\t",
      "a",
      "1",
      "\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "\xff",
      "&amp;",
      "&#",
      "<br>",
      "<u>",
      "</u>",
      "<details>",
      "</details>",
      "<aside>",
      "http://",
      "www.",
      "@[",
      "](",
      "velleq:",
      "[^",
  };
  return t;
}

// A shape lays units out as text: `line` joins them into one line; the others give each unit
// a line of its own.
struct Shape {
  const char* name;
  const char* before;
  const char* after;
};

inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"line", "", ""},        {"nl", "", "\n"},
      {"blank", "", "\n\n"},   {"crlf", "", "\r\n"},
      {"list", "- ", "\n"},    {"olist", "1. ", "\n"},
      {"quote", "> ", "\n"},   {"indent", "", "\n"},
      {"table", "| ", " |\n"}, {"fence", "```\n", "\n"},
      {"math", "$$\n", "\n"},  {"heading", "# ", "\n"},
      {"html", "<div>", "\n"}, {"details", "<details>\n", "\n"},
  };
  return s;
}

inline const Shape* find_shape(std::string_view name) {
  for (const Shape& s : shapes())
    if (name == s.name) return &s;
  return nullptr;
}

// `indent` starts each line one column deeper than the last. The count of units is even, so
// that the text of 2N bytes has the delimiters of N paired alike (an odd run of "*" or "`"
// leaves one open, which some readings pay much more for: a finding of its own).
inline std::string lay_out(const Shape& shape, const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  const bool indent = std::strcmp(shape.name, "indent") == 0;
  for (size_t depth = 0; out.size() < bytes || depth % 2 != 0; ++depth) {
    if (indent) out.append(depth, ' ');
    out.append(shape.before).append(unit).append(shape.after);
  }
  return out;
}

// What the ratios are measured against: letters of the unit's length in the same shape, and
// for one line the line of ordinary words.
inline std::string ordinary_unit(const Shape& shape, size_t length) {
  if (std::strcmp(shape.name, "line") == 0) return "plain words, more words ";
  static const char kLetters[] = "plainwordsmorewords";
  std::string u;
  for (size_t k = 0; k < length; ++k) u.push_back(kLetters[k % (sizeof kLetters - 1)]);
  return u;
}

inline std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else if (c == ' ')
      out += "\\s";  // rows are split at spaces
    else if (c < 0x20 || c >= 0x80) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

inline std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    if (c == 'n')
      out.push_back('\n');
    else if (c == 'r')
      out.push_back('\r');
    else if (c == 't')
      out.push_back('\t');
    else if (c == 's')
      out.push_back(' ');
    else if (c == 'x' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      out.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// `sweep:SHAPE:UNIT` as `--read` takes it: the text of that case at `bytes`, or empty.
inline std::string case_text(std::string_view spec, size_t bytes) {
  const size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return {};
  const Shape* shape = find_shape(spec.substr(0, colon));
  if (shape == nullptr) return {};
  const std::string unit = unescaped(spec.substr(colon + 1));
  if (unit.empty()) return {};
  return lay_out(*shape, unit, bytes);
}

// Every unit of one and two tokens, and `triples` of three drawn with a fixed seed.
inline std::vector<std::string> units(size_t triples) {
  const std::vector<std::string>& t = tokens();
  std::vector<std::string> u;
  for (const std::string& a : t) u.push_back(a);
  for (const std::string& a : t)
    for (const std::string& b : t) u.push_back(a + b);
  std::mt19937 rng(20);
  std::uniform_int_distribution<size_t> pick(0, t.size() - 1);
  for (size_t k = 0; k < triples; ++k) u.push_back(t[pick(rng)] + t[pick(rng)] + t[pick(rng)]);
  return u;
}

inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The least processor time of `reps` runs of each step (the least is the run the other
// helpers' load disturbed least): general read, verified read, file and plain writes.
struct StepTimes {
  double t[4] = {0, 0, 0, 0};
};

inline StepTimes time_steps(const std::string& text, size_t reps) {
  StepTimes best;
  for (double& x : best.t) x = 1e30;
  const MarkdownWriteContext file{};
  const MarkdownWriteContext plain{&internal_link_resolver(), false};
  for (size_t r = 0; r < reps; ++r) {
    double s = thread_seconds();
    std::vector<BlockSpec> blocks = markdown_to_blocks(text, {});
    best.t[0] = std::min(best.t[0], thread_seconds() - s);
    {
      s = thread_seconds();
      ConvertedBlocks v = markdown_blocks_from_text(text, false);
      best.t[1] = std::min(best.t[1], thread_seconds() - s);
    }
    s = thread_seconds();
    std::string md = render_blocks_markdown(file, blocks, "", false);
    best.t[2] = std::min(best.t[2], thread_seconds() - s);
    md.clear();
    md.shrink_to_fit();
    s = thread_seconds();
    md = render_blocks_markdown(plain, blocks, "", true);
    best.t[3] = std::min(best.t[3], thread_seconds() - s);
  }
  return best;
}

inline bool listed(const char* list, size_t id) {
  if (list == nullptr) return true;
  const std::string all = std::string(",") + list + ",";
  return all.find("," + std::to_string(id) + ",") != std::string::npos;
}

inline int run(size_t kb, size_t reps, size_t part, size_t parts, size_t triples, const char* ids) {
  const std::vector<std::string> us = units(triples);
  const size_t sizes[2] = {kb << 10, kb << 11};
  // The ordinary texts' times, per shape and unit length, measured when first needed.
  std::map<std::pair<std::string, size_t>, StepTimes> base[2];
  // The real post at both sizes: the goal's ordinary text, the same for every case.
  // The post (56,771 bytes) repeats whole, so its texts are longer than the cases': the
  // ratios are per byte.
  StepTimes post[2];
  size_t post_bytes[2] = {1, 1};
  if (auto blog = load_trace("seph-blog1")) {
    const std::string unit = blog->end_content + "\n\n";
    for (size_t k = 0; k < 2; ++k) {
      const std::string text = repeat_to(unit, sizes[k]);
      post[k] = time_steps(text, reps);
      post_bytes[k] = text.size();
    }
  } else {
    std::fprintf(stderr, "FAIL: %s\n", blog.error().c_str());
    return 1;
  }
  std::printf(
      "# id shape unit bytes | x ordinary: read verified file plain | doubling: read "
      "verified file plain | ns/B read verified | x post N: read verified file plain | x post "
      "2N: read verified file plain | steps over 5x the post\n");
  size_t id = 0;
  for (const Shape& shape : shapes()) {
    for (const std::string& unit : us) {
      const size_t this_id = id++;
      if (this_id % parts != part || !listed(ids, this_id)) continue;
      StepTimes t[2];
      double ratio[4] = {0, 0, 0, 0}, dbl[4] = {0, 0, 0, 0}, scale[2] = {1, 1};
      for (size_t k = 0; k < 2; ++k) {
        const auto key = std::make_pair(std::string(shape.name), unit.size());
        auto it = base[k].find(key);
        if (it == base[k].end())
          it = base[k]
                   .emplace(key,
                            time_steps(lay_out(shape, ordinary_unit(shape, unit.size()), sizes[k]),
                                       reps))
                   .first;
        const std::string text = lay_out(shape, unit, sizes[k]);
        t[k] = time_steps(text, reps);
        scale[k] = static_cast<double>(post_bytes[k]) / static_cast<double>(text.size());
        if (k == 0)
          for (size_t s = 0; s < 4; ++s) ratio[s] = t[0].t[s] / std::max(it->second.t[s], 1e-7);
      }
      for (size_t s = 0; s < 4; ++s) dbl[s] = t[1].t[s] / std::max(t[0].t[s], 1e-7);
      double xp[2][4];
      std::string over;
      for (size_t s = 0; s < 4; ++s) {
        for (size_t k = 0; k < 2; ++k)
          xp[k][s] = t[k].t[s] * scale[k] / std::max(post[k].t[s], 1e-7);
        if (xp[0][s] <= 5 && xp[1][s] <= 5) continue;
        if (over.empty()) over = "post>5:";
        over += ' ';
        over += "rvfp"[s];
      }
      std::printf(
          "%zu %s %s %zu | %.2f %.2f %.2f %.2f | %.2f %.2f %.2f %.2f | %.1f %.1f | %.2f %.2f "
          "%.2f %.2f | %.2f %.2f %.2f %.2f | %s\n",
          this_id, shape.name, escaped(unit).c_str(), sizes[0], ratio[0], ratio[1], ratio[2],
          ratio[3], dbl[0], dbl[1], dbl[2], dbl[3], t[0].t[0] * 1e9 / static_cast<double>(sizes[0]),
          t[0].t[1] * 1e9 / static_cast<double>(sizes[0]), xp[0][0], xp[0][1], xp[0][2], xp[0][3],
          xp[1][0], xp[1][1], xp[1][2], xp[1][3], over.empty() ? "-" : over.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

// The `--sweep` command line.
inline int main(int argc, char** argv) {
  size_t kb = 64, reps = 3, part = 0, parts = 1, triples = 0;
  const char* ids = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--kb") kb = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--triples") triples = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (a == "--ids") ids = argv[i + 1];
    if (a == "--part" && std::sscanf(argv[i + 1], "%zu/%zu", &part, &parts) != 2) parts = 1;
  }
  if (parts == 0 || part >= parts) {
    std::fprintf(stderr, "FAIL: --part K/P needs K < P\n");
    return 1;
  }
  return run(kb, reps, part, parts, triples, ids);
}

}  // namespace vell::bench::sweep
