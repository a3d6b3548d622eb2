// Block-level Markdown speed: `markdown_to_blocks`, `markdown_blocks_from_text` and
// `render_blocks_markdown` (file and plain form) on a real post (seph-blog1's final text,
// repeated to 8 MB), on a generated 8 MB corpus of every block construct, and on hostile
// nesting, each against itself doubled. Prints MB/s and the heap peak of each step.
//
//   markdown_blocks_bench [--mb N] [--kinds | --reader] [--merge-first]
//   markdown_blocks_bench --read seph-blog1|constructs|plain-constructs|quote-line|deep-quotes|
//                                kind:K|line:L|nest:SHAPE|tree:SHAPE [--from-markdown] --kb N
//                         [--step read|verified|file|plain|file-verified|plain-verified|
//                                verified-file|verified-plain|census]
//                         (`file-verified` and `plain-verified` write the verified reader's
//                         tree of a `line:`, `verified-file` and `verified-plain` of any input;
//                         `tree:` takes `file` or `plain`)
//   markdown_blocks_bench --lines [--reps R] [--only NAME,...] [--kb N] [--writer | --readers]
//                         (pasted lines of container tags and others, at N, 2N and 4N KiB
//                         (default 512), through both readers, then the writer in both forms
//                         on each reader's tree, each the median of R runs, default 3; against
//                         a line of ordinary words (xo) and, per byte, a real post of the same
//                         size (xp, seph-blog1 repeated), readers and writers alike)
//   markdown_blocks_bench --trees [--reps R] [--only SHAPE,...] [--kb N]   (the writer in both
//                         forms on built trees of about N, 2N and 4N KiB written, default 256:
//                         nesting 64 and 80 deep of every container kind, long lists, tables of
//                         many rows or 500 columns, marked segments, mentions, equations, links,
//                         code with backtick runs; against paragraphs of ordinary words)
//   markdown_blocks_bench --hostile [--reps R] [--only NAME,...]   (the bad input at
//                         its size and doubled, both readers and both written forms of each
//                         reader's result, against ordinary text (a line of words, prose
//                         lines, and per byte the real post); depth and text-kept checks)
//   markdown_blocks_bench --read hostile:NAME [--x2] [--step ...]   (one of them, once; `--read
//                         prose --kb N`: the ordinary prose they are set against)
//   markdown_blocks_bench --sweep [--kb N] [--reps R] [--part K/P] [--triples T] [--ids A,B]
//                         (units of significant bytes in many shapes, against ordinary text:
//                         see bench/markdown_sweep.hpp; `--read 'sweep:SHAPE:UNIT'` reads one)
//
// `--read` runs one step once on N KiB of one input, for instruction counts and for doublings
// timed in fresh processes: `markdown_to_blocks` (the default), `markdown_blocks_from_text`, or
// the writer in either form on what the first read (`census` prints what both readers' results
// are made of instead):
//   valgrind --tool=callgrind --toggle-collect='vell::markdown_to_blocks(*MarkdownReadWork*)'
//     ... --read ...   (the two-argument entry only forwards: toggled on it, nothing is counted)
//   valgrind --tool=callgrind --toggle-collect='vell::render_blocks_markdown*' ... --step file
//
// `--merge-first` times, before the writer's steps, one 4 KiB allocation on its own row: glibc
// merges there the small blocks the verified reader's result left in its fast bins when freed,
// which the writer's first allocation of 1 KiB or more (its output) pays for otherwise. The
// merged blocks are still sorted into bins by the next step's first small allocations.
//
// `--reader` times `markdown_to_blocks` alone on the two corpora and their doubles; `--kinds`
// times the general reader on each kind of block of the constructs corpus alone
// (`kind:K` reads one of them, e.g. `kind:table`; `line:L` one of the `--lines` lines, e.g.
// `'line:<details '`).
//
// Whether a change kept every output byte is `markdown_reference`'s to say (its table, and its
// `--dump-files` for any file).
#define VELL_BENCH_HEAP_HOOKS
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/markdown_sweep.hpp"
#include "bench/trace.hpp"
#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "engine/base/heap.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/testing/markdown_corpus.hpp"

namespace {

using namespace vell;
using namespace vell::bench;
using namespace vell::testing;


long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The processor time used so far, user and system: on a loaded machine it moves much less
// with the load than the wall time does.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// `--reader`: the timed runs of `markdown_to_blocks` alone, for old and new builds in turns.
bool reader_only = false;
// `--merge-first`: the heap's merge of freed small blocks timed on its own row.
bool merge_first = false;

void run(const char* name, const std::string& text, bool verified) {
  // Each row starts from a heap with no free pages left by the rows before it: otherwise a
  // row smaller than an earlier one reuses pages it faulted in, and its doubled row, larger
  // than all before, pays for its own, which the doubling rate then counts twice over.
  malloc_trim(0);
  // What the result itself holds, beside the step's peak: the rest of the peak is the reader's.
  int64_t held = 0;
  long faults = 0;
  double cpu = 0;
  std::vector<BlockSpec> blocks;
  report_step(name, "markdown_to_blocks", text.size(), measure_step([&] {
                const int64_t before = heap_live();
                const long faults_before = minor_faults();
                const double cpu_before = cpu_seconds();
                blocks = markdown_to_blocks(text, {});
                cpu = cpu_seconds() - cpu_before;
                faults = minor_faults() - faults_before;
                held = heap_live() - before;
              }));
  // The heap figure counts a list's room as it is reserved; the page faults count the memory
  // the step touched first (about 2 us each on the shared machine).
  std::printf("%-24s %-28s result %.1f MiB, %ld page faults (%.1f MiB), %.1f MB/s of CPU time\n",
              name, "", mib(held), faults, static_cast<double>(faults) * 4096 / (1 << 20),
              static_cast<double>(text.size()) / 1e6 / cpu);
  if (reader_only) return;
  if (verified) {
    ConvertedBlocks v;
    report_step(name, "markdown_blocks_from_text", text.size(), measure_step([&] {
                  const int64_t before = heap_live();
                  const long faults_before = minor_faults();
                  v = markdown_blocks_from_text(text, false);
                  faults = minor_faults() - faults_before;
                  held = heap_live() - before;
                }));
    std::printf(
        "%-24s %-28s exact %d  equivalent %d  strict %d  result %.1f MiB, %ld page faults (%.1f "
        "MiB)\n",
        name, "", v.exact, v.equivalent, v.strict, mib(held), faults,
        static_cast<double>(faults) * 4096 / (1 << 20));
  }
  std::string md;
  if (merge_first) {
    void* volatile block = nullptr;
    StepFigures merge = measure_step([&] { block = std::malloc(4096); });
    std::free(block);
    report_step(name, "heap merge (4 KiB malloc)", text.size(), merge);
  }
  StepFigures file =
      measure_step([&] { md = render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false); });
  report_step(name, "render_blocks_markdown(file)", md.size(), file);
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  StepFigures pl = measure_step([&] { md = render_blocks_markdown(plain, blocks, "", true); });
  report_step(name, "render_blocks_markdown(plain)", md.size(), pl);
}

// `markdown_to_blocks` on each piece of the constructs corpus repeated to `mb` MB (and the
// whole corpus), best of three: each kind's rate and what its result holds a byte read.
int kinds(size_t mb) {
  auto one = [&](const char* name, const std::string& unit) {
    const std::string text = repeat_to(unit, mb << 20);
    StepFigures best{1e9, 0};
    int64_t held = 0;
    for (int round = 0; round < 3; ++round) {
      std::vector<BlockSpec> blocks;
      StepFigures f = measure_step([&] {
        const int64_t before = heap_live();
        blocks = markdown_to_blocks(text, {});
        held = heap_live() - before;
      });
      if (f.seconds < best.seconds) best = f;
    }
    report_step(name, "markdown_to_blocks", text.size(), best);
    std::printf("%-24s %-28s result %.1f bytes a byte\n", name, "",
                static_cast<double>(held) / static_cast<double>(text.size()));
  };
  for (const auto& piece : markdown_construct_pieces()) one(piece.kind, piece.text);
  one("constructs", markdown_block_constructs());
  return 0;
}

// `--lines`: one pasted line of each kind at 0.5, 1 and 2 MB (or N, 2N, 4N KiB) through
// `markdown_to_blocks` and `markdown_blocks_from_text`: the median seconds of `reps` runs, the
// ratio to a line of ordinary words of the same size (xo), to the line of half the size, and to
// a real post of the same size (xp).
std::string pasted_line(const PastedLine& c, size_t bytes) {
  return repeat_to(c.unit, bytes) + c.tail;
}

double median_seconds(const std::string& text, bool verified, size_t reps) {
  std::vector<double> t;
  for (size_t k = 0; k < reps; ++k) {
    t.push_back(measure_step([&] {
                  if (verified)
                    (void)markdown_blocks_from_text(text, false);
                  else
                    (void)markdown_to_blocks(text, {});
                }).seconds);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// 4 KiB of seeded bytes of every value (a binary file pasted or imported as text): ill-formed
// sequences of every kind, with line ends and marks among them.
std::string ill_formed_unit() {
  std::mt19937 rng(10);
  std::string unit(4096, '\0');
  for (char& c : unit) c = static_cast<char>(rng() & 0xFF);
  return unit;
}

const std::vector<PastedLine>& pasted_line_cases() {
  static const std::vector<PastedLine> cases = [] {
    std::vector<PastedLine> lines = {
        {"ordinary", "plain words, more words "},
        {"<details ", "<details "},
        {"<aside ", "<aside "},
        {"<details é", "<details \xc3\xa9 "},
        {"<details>", "<details>"},
        {"<details></details>", "<details>a</details>"},
        {"<details>ſ", "<details>\xc5\xbf"},
        {"<details>é", "<details>\xc3\xa9"},
        {"<aside>ſ", "<aside>\xc5\xbf"},
        {"<details ><", "<details ><"},
        {"a <details ", "a <details "},
        {"<div ", "<div "},
        {"<!-- ", "<!-- "},
        {"| a ", "| a "},
        // Other ill-formed shapes than the inline list's: stray continuation bytes, sequences
        // cut short, surrogates, overlong forms, and ill-formed bytes among words and marks.
        {"continuation bytes", "\x80\xbf"},
        {"cut sequences", "\xe2\x82\xf0\x9f\x98"},
        {"surrogates", "\xed\xa0\x80"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf"},
        {"ill-formed in words", "word \xff more \xe2\x82 "},
        {"ill-formed in marks", "*\xff* [\xfe](x) `\xc3` "},
        {"the same marks", "*a* [b](x) `c` "},
        {"ill-formed bytes", ill_formed_unit()},
    };
    for (PastedLine& line : inline_pasted_lines()) lines.push_back(std::move(line));
    for (PastedLine& line : sweep::finding_lines()) lines.push_back(std::move(line));
    // Neighbours of the backtick ladder and of dollars: one run of backticks the size of the
    // line, code spans of one letter, a run of dollars, escaped dollars after a backslash,
    // lines of "$$" and display equations.
    for (PastedLine line : std::initializer_list<PastedLine>{{"one backtick run", "`", "a"},
                                                             {"`a", "`a"},
                                                             {"dollar run", "$", "a"},
                                                             {"\\$", "\\$"},
                                                             {"$$ lines", "$$\n"},
                                                             {"$$ equations", "$$\nx\n$$\n"}})
      lines.push_back(std::move(line));
    return lines;
  }();
  return cases;
}

// `--only`'s list (names separated by commas) holds `name`, or there is no list.
bool named_in(const char* only, const std::string& name) {
  if (only == nullptr) return true;
  // (Appended, not concatenated: GCC 12 warns of a false overlap in "," + string.)
  std::string list = ",", item = ",";
  list.append(only).append(",");
  item.append(name).append(",");
  return list.find(item) != std::string::npos;
}

int pasted_lines(size_t reps, const char* only, size_t kb) {
  const std::vector<PastedLine>& cases = pasted_line_cases();
  const size_t sizes[] = {kb << 10, kb << 11, kb << 12};
  (void)markdown_to_blocks(cases[0].unit, {});
  (void)markdown_blocks_from_text(cases[0].unit, false);
  // Besides the line of ordinary words (the readers' best case: no byte of it means anything),
  // a real post of the same size (seph-blog1, repeated): ordinary text as people write it.
  std::string post;
  if (auto blog = load_trace("seph-blog1")) post = blog->end_content + "\n\n";
  for (bool verified : {false, true}) {
    std::printf("%s\n", verified ? "markdown_blocks_from_text" : "markdown_to_blocks");
    std::printf("%-20s %7zuK %7zuK %7zuK %6s %6s %6s %5s %5s %6s %6s %6s\n", "pasted line (s)", kb,
                kb * 2, kb * 4, "xo 1", "xo 2", "xo 4", "2/1", "4/2", "xp 1", "xp 2", "xp 4");
    double base[3] = {0, 0, 0};
    // Per byte of each size: the post repeats whole, so its texts are longer than the lines.
    double real[3] = {0, 0, 0};
    if (!post.empty())
      for (size_t k = 0; k < 3; ++k) {
        const std::string text = repeat_to(post, sizes[k]);
        real[k] = median_seconds(text, verified, reps) * static_cast<double>(sizes[k]) /
                  static_cast<double>(text.size());
      }
    for (const PastedLine& c : cases) {
      // `--only` names the lines to time, separated by commas; ordinary words always run.
      if (&c != &cases[0] && !named_in(only, c.name)) continue;
      double t[3];
      for (size_t k = 0; k < 3; ++k) t[k] = median_seconds(pasted_line(c, sizes[k]), verified, reps);
      if (&c == &cases[0]) std::copy(t, t + 3, base);
      std::printf("%-20s %8.4f %8.4f %8.4f %6.2f %6.2f %6.2f %5.2f %5.2f %6.2f %6.2f %6.2f\n",
                  c.name.c_str(), t[0], t[1], t[2], t[0] / base[0], t[1] / base[1],
                  t[2] / base[2], t[1] / t[0], t[2] / t[1], t[0] / real[0], t[1] / real[1],
                  t[2] / real[2]);
      std::fflush(stdout);
    }
  }
  return 0;
}

// The writer on what the readers give for each pasted line, and on trees a user can build or
// import (`--lines` after the readers' tables, `--lines --writer` alone, `--trees`).

// The tree a pasted line reads as: the general reader's, or the verified reader's.
std::vector<BlockSpec> line_tree(const std::string& text, bool verified) {
  return verified ? markdown_blocks_from_text(text, false).blocks : markdown_to_blocks(text, {});
}

std::string write_tree(const std::vector<BlockSpec>& blocks, bool plain) {
  if (!plain) return render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false);
  MarkdownWriteContext ctx{&internal_link_resolver(), false};
  return render_blocks_markdown(ctx, blocks, "", true);
}

double median_write_seconds(const std::vector<BlockSpec>& blocks, bool plain, size_t reps) {
  std::vector<double> t;
  for (size_t k = 0; k < reps; ++k)
    t.push_back(measure_step([&] { (void)write_tree(blocks, plain); }).seconds);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void print_writer_header(const char* title, size_t kb, bool with_post = false) {
  std::printf("%s\n", title);
  std::printf("%-20s %7zuK %7zuK %7zuK %6s %6s %6s %5s %5s", "(ms)", kb, kb * 2, kb * 4, "xo 1",
              "xo 2", "xo 4", "2/1", "4/2");
  if (with_post) std::printf(" %6s %6s %6s", "xp 1", "xp 2", "xp 4");
  std::printf("\n");
}

// `post`, when given, is the real post's tree of each size written the same way (xp).
void print_writer_row(const std::string& name, const double t[3], const double base[3],
                      const double* post = nullptr) {
  std::printf("%-20s %8.3f %8.3f %8.3f %6.2f %6.2f %6.2f %5.2f %5.2f", name.c_str(), t[0] * 1e3,
              t[1] * 1e3, t[2] * 1e3, t[0] / base[0], t[1] / base[1], t[2] / base[2], t[1] / t[0],
              t[2] / t[1]);
  if (post != nullptr)
    std::printf(" %6.2f %6.2f %6.2f", t[0] / post[0], t[1] / post[1], t[2] / post[2]);
  std::printf("\n");
  std::fflush(stdout);
}

// Both forms of the writer on each pasted line's trees at N, 2N and 4N KiB of the line: the
// median of `reps` writes, × the line of ordinary words' tree written the same way (xo) and ×
// the real post's tree of the same size (xp). Each tree is read once for both forms.
int writer_lines(size_t reps, const char* only, size_t kb) {
  const std::vector<PastedLine>& cases = pasted_line_cases();
  const size_t sizes[] = {kb << 10, kb << 11, kb << 12};
  std::string post;
  if (auto blog = load_trace("seph-blog1")) post = blog->end_content + "\n\n";
  for (bool verified : {false, true}) {
    // Per byte read, as the readers' xp.
    std::array<double, 6> real{};
    if (!post.empty())
      for (size_t k = 0; k < 3; ++k) {
        const std::string text = repeat_to(post, sizes[k]);
        const double scale = static_cast<double>(sizes[k]) / static_cast<double>(text.size());
        const std::vector<BlockSpec> tree = line_tree(text, verified);
        real[k] = median_write_seconds(tree, false, reps) * scale;
        real[3 + k] = median_write_seconds(tree, true, reps) * scale;
      }
    std::vector<std::pair<std::string, std::array<double, 6>>> rows;
    for (const PastedLine& c : cases) {
      if (&c != &cases[0] && !named_in(only, c.name)) continue;
      std::array<double, 6> t{};
      for (size_t k = 0; k < 3; ++k) {
        const std::vector<BlockSpec> tree = line_tree(pasted_line(c, sizes[k]), verified);
        t[k] = median_write_seconds(tree, false, reps);
        t[3 + k] = median_write_seconds(tree, true, reps);
      }
      rows.emplace_back(c.name, t);
    }
    for (bool plain : {false, true}) {
      char title[96];
      std::snprintf(title, sizeof title, "render_blocks_markdown(%s) of %s", plain ? "plain" : "file",
                    verified ? "markdown_blocks_from_text" : "markdown_to_blocks");
      print_writer_header(title, kb, !post.empty());
      const double* base = rows[0].second.data() + (plain ? 3 : 0);
      for (const auto& [name, t] : rows)
        print_writer_row(name, t.data() + (plain ? 3 : 0), base,
                         post.empty() ? nullptr : real.data() + (plain ? 3 : 0));
    }
  }
  return 0;
}

RichSegment marked(std::string_view text, std::initializer_list<const char*> keys) {
  MarkAttrs attrs;
  for (const char* k : keys) attrs.emplace(k, JsonValue(true));
  return RichSegment::run(text, std::move(attrs));
}

// One unit of a writer tree (a chain, an item, a row, a few segments), `k` its number.
// Shapes: "ordinary" (paragraphs of ordinary words), "nest:KIND" (chains 64 levels deep of
// quote, ul, ol, todo, toggle, callout, heading toggles "h2", columns, "p" with children, or
// "mixed" kinds), "deep:KIND" (the same 80 deep, written from the bounded copy), "list" (list
// items), "table-rows" (rows of a 3-column table), "table-cols" (rows of a 500-column table),
// "marks" (a paragraph of segments alternating marks), "mentions", "equations", "links" (with
// spaces and parentheses in targets), "code" (a code block whose lines hold backtick runs).
constexpr const char* kWriterTrees[] = {
    "nest:quote", "nest:ul",   "nest:ol",   "nest:todo",  "nest:toggle", "nest:callout",
    "nest:h2",    "nest:columns", "nest:p", "nest:mixed", "deep:quote",  "deep:toggle",
    "deep:mixed", "list",      "table-rows", "table-cols", "marks",      "marks-plain",
    "mentions",   "equations", "links",     "code",
};

BlockSpec chain(std::string_view kind, size_t levels) {
  static const char* const kMixed[] = {"quote", "ul", "toggle", "ol", "callout", "todo", "h2",
                                       "columns", "p"};
  BlockSpec inner = block_spec_with_text("p", rich_text_from_str(std::string(200, 'w')));
  // A columns block and its column are two levels: such a chain stops a level short of an odd
  // bound.
  for (size_t depth = 1, k = 0; depth < levels; ++k) {
    const std::string_view kd =
        kind == "mixed" ? std::string_view(kMixed[k % std::size(kMixed)]) : kind;
    BlockSpec b;
    if (kd == "columns") {
      if (depth + 2 > levels) break;
      BlockSpec column = block_spec_new("column");
      column.kids.push_back(std::move(inner));
      b = block_spec_new("columns");
      b.kids.push_back(std::move(column));
      depth += 2;
    } else {
      b = block_spec_with_text(std::string(kd), rich_text_from_str("level text"));
      if (kd == "h2") b.attrs.emplace("toggle", JsonValue(true));
      b.kids.push_back(std::move(inner));
      ++depth;
    }
    inner = std::move(b);
  }
  return inner;
}

void add_tree_unit(std::string_view shape, size_t k, std::vector<BlockSpec>& out) {
  const std::string n = std::to_string(k);
  if (shape == "ordinary") {
    out.push_back(block_spec_with_text("p", rich_text_from_str(repeat_to("plain words, more words ", 480))));
  } else if (shape.substr(0, 5) == "nest:" || shape.substr(0, 5) == "deep:") {
    out.push_back(chain(shape.substr(5), shape[0] == 'n' ? kBlockTreeMaxDepth : 80));
  } else if (shape == "list") {
    out.push_back(block_spec_with_text("ul", rich_text_from_str("item " + n)));
  } else if (shape == "table-rows" || shape == "table-cols") {
    const size_t cols = shape == "table-rows" ? 3 : 500;
    if (out.empty()) {
      out.push_back(block_spec_new("table"));
      out.back().cols.assign(cols, std::nullopt);
    }
    BlockSpec row = block_spec_new("row");
    std::vector<RichText> cells;
    for (size_t c = 0; c < cols; ++c) cells.push_back(rich_text_from_str("c" + n));
    row.cells = std::move(cells);
    out.back().kids.push_back(std::move(row));
  } else {
    if (out.empty()) out.push_back(block_spec_with_text("p", RichText{}));
    RichText& t = *out.back().text;
    if (shape == "marks") {
      static const std::initializer_list<const char*> kSets[] = {
          {"bold"}, {"italic"}, {"bold", "italic"}, {"strike"}, {"code"}, {"underline"},
          {"italic", "strike"}};
      t.push_back(marked("ab", kSets[k % std::size(kSets)]));
    } else if (shape == "marks-plain") {
      t.push_back(marked("ab", {k % 2 ? "bold" : "italic"}));
      t.push_back(RichSegment::run("c d"));
    } else if (shape == "mentions") {
      t.push_back(RichSegment::make_embed(page_mention_json("page " + n), {}));
      t.push_back(RichSegment::run(" and "));
    } else if (shape == "equations") {
      t.push_back(RichSegment::make_embed(equation_mention_json("x (y) + " + n), {}));
      t.push_back(RichSegment::run(" and "));
    } else if (shape == "links") {
      t.push_back(RichSegment::run(
          "a link", MarkAttrs{{"link", JsonValue("https://e.org/a b(c) " + n)}}));
      t.push_back(RichSegment::run(" and "));
    } else if (shape == "code") {
      if (out.back().type != "code") out.back() = block_spec_new("code");
      if (!out.back().text) out.back().text = RichText{};
      std::string lines;
      for (size_t r = 1; r <= 8; ++r) {
        lines.append((k * 8 + r) % 70, '`');
        lines += r % 2 ? "\n" : " x`` y\n";
      }
      RichText& code = *out.back().text;
      if (code.empty())
        code.push_back(RichSegment::run(lines));
      else
        code.front() = RichSegment::run(std::string(code.front().text.view()) + lines);
    }
  }
}

// A tree of `shape` whose file form is about `bytes` long (its units counted from a small one).
std::vector<BlockSpec> writer_tree(std::string_view shape, size_t bytes) {
  std::vector<BlockSpec> probe;
  for (size_t k = 0; k < 16; ++k) add_tree_unit(shape, k, probe);
  const size_t per_16 = std::max<size_t>(1, write_tree(probe, false).size());
  const size_t units = std::max<size_t>(1, bytes * 16 / per_16);
  std::vector<BlockSpec> out;
  for (size_t k = 0; k < units; ++k) add_tree_unit(shape, k, out);
  return out;
}

// `--trees`: both forms of the writer on each tree at about N, 2N and 4N KiB written, × a
// paragraph of ordinary words of the same written size (the ratio of times a byte written).
int writer_trees(size_t reps, const char* only, size_t kb) {
  const size_t sizes[] = {kb << 10, kb << 11, kb << 12};
  for (bool plain : {false, true}) {
    char title[64];
    std::snprintf(title, sizeof title, "render_blocks_markdown(%s), trees", plain ? "plain" : "file");
    print_writer_header(title, kb);
    double base[3] = {0, 0, 0};
    std::vector<std::string> shapes = {"ordinary"};
    for (const char* s : kWriterTrees)
      if (named_in(only, s)) shapes.emplace_back(s);
    for (const std::string& shape : shapes) {
      double t[3];
      for (size_t k = 0; k < 3; ++k) {
        const std::vector<BlockSpec> tree = writer_tree(shape, sizes[k]);
        // Per byte written: the shapes come out near, not at, the size asked for.
        const double written = static_cast<double>(write_tree(tree, plain).size());
        t[k] = median_write_seconds(tree, plain, reps) * static_cast<double>(sizes[k]) / written;
      }
      if (shape == "ordinary") std::copy(t, t + 3, base);
      print_writer_row(shape, t, base);
    }
  }
  return 0;
}

// `--read line:L --step file-verified|plain-verified` and `--read tree:SHAPE --step
// file|plain`: one write, for instruction counts (`--toggle-collect='vell::render_blocks_markdown*'`).
int write_once(const std::vector<BlockSpec>& blocks, bool plain) {
  std::string md;
  const auto start = std::chrono::steady_clock::now();
  md = write_tree(blocks, plain);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("render_blocks_markdown: %.4f s, %zu blocks at the top, %zu bytes written\n", wall,
              blocks.size(), md.size());
  return 0;
}


// `--census`: what a result tree is made of, by the heap's usable sizes: the block records and
// their lists' spare room, the kinds' texts, the segment lists, the segment texts held on the
// heap, the mark sets (shared ones counted once), attribute maps, table parts. A mark set's and
// an attribute map's allocation starts 16 bytes before its first entry (its count and sizes).
struct Census {
  size_t blocks = 0, block_lists = 0, block_slots = 0, type_heap = 0, texts = 0,
         text_lists = 0, segments = 0, segment_slots = 0, segment_heap = 0, segment_heap_bytes = 0,
         mark_sets = 0, mark_bytes = 0, attr_maps = 0, attr_entries = 0, attr_bytes = 0,
         attr_sets = 0, colors = 0, cols = 0, cells = 0, cell_segments = 0, kids_lists = 0;
  std::set<const void*> marks_seen, attrs_seen;
  std::map<std::pair<size_t, size_t>, size_t> list_shapes;
};

size_t usable(const void* p) { return p ? malloc_usable_size(const_cast<void*>(p)) : 0; }

size_t json_bytes(const JsonValue& v) {
  if (const std::string* s = v.as_string()) return s->capacity() > 15 ? usable(s->data()) : 0;
  return 0;
}

void census_text(Census& c, const RichText& t) {
  // A text of one segment holds it in place: no list of its own.
  if (t.on_heap()) {
    ++c.text_lists;
    c.segment_slots += t.capacity();
  }
  c.segments += t.size();
  for (const RichSegment& s : t) {
    if (!s.is_embed() && s.text.size() > SegmentText::kInlineMax) {
      ++c.segment_heap;
      c.segment_heap_bytes += usable(s.text.data());
    }
    if (!s.marks.empty() && c.marks_seen.insert(s.marks.begin()).second) {
      ++c.mark_sets;
      c.mark_bytes += usable(reinterpret_cast<const char*>(s.marks.begin()) - 16);
    }
  }
}

void census_blocks(Census& c, const std::vector<BlockSpec>& list) {
  if (list.capacity() > 0) {
    ++c.block_lists;
    c.block_slots += list.capacity();
    ++c.list_shapes[{list.size(), list.capacity()}];
  }
  for (const BlockSpec& b : list) {
    ++c.blocks;
    if (b.type.size() > 15) ++c.type_heap;
    if (b.text) {
      ++c.texts;
      census_text(c, *b.text);
    }
    if (!b.attrs.empty()) {
      ++c.attr_maps;
      c.attr_entries += b.attrs.size();
      // A set shared by several blocks (a permanent one, or a copy) is counted once.
      if (c.attrs_seen.insert(b.attrs.begin()).second) {
        ++c.attr_sets;
        c.attr_bytes += usable(reinterpret_cast<const char*>(b.attrs.begin()) - 16);
        for (const auto& [k, v] : b.attrs)
          c.attr_bytes += json_bytes(v) + (k.capacity() > 15 ? usable(k.data()) : 0);
      }
    }
    if (!b.color.is_default()) ++c.colors;
    c.cols += b.cols.size();
    c.cells += b.cells.size();
    for (const RichText& cell : b.cells.get()) {
      c.cell_segments += cell.size();
      census_text(c, cell);
    }
    if (!b.kids.empty()) ++c.kids_lists;
    census_blocks(c, b.kids);
  }
}

void print_census(const char* name, const std::vector<BlockSpec>& blocks, size_t bytes) {
  Census c;
  census_blocks(c, blocks);
  const double kb = static_cast<double>(bytes) / 1024;
  auto per = [&](double v) { return v / kb; };
  std::printf("%s: %zu bytes read, %zu blocks (%.1f a KiB)\n", name, bytes, c.blocks, per(c.blocks));
  std::printf("  block records: %zu lists, %zu slots for %zu blocks: %.1f KiB a KiB read\n",
              c.block_lists, c.block_slots, c.blocks, per(c.block_slots * sizeof(BlockSpec)) / 1024);
  std::printf("  kinds on the heap %zu; texts %zu in %zu lists, %zu segments in %zu slots "
              "(%.1f KiB a KiB)\n",
              c.type_heap, c.texts, c.text_lists, c.segments, c.segment_slots,
              per(c.segment_slots * sizeof(RichSegment)) / 1024);
  std::printf("  segment texts on the heap %zu (%.1f KiB a KiB); mark sets %zu (%.2f KiB a KiB)\n",
              c.segment_heap, per(c.segment_heap_bytes) / 1024, c.mark_sets,
              per(c.mark_bytes) / 1024);
  std::printf("  attribute maps %zu, %zu entries, %zu sets (%.1f KiB a KiB); colours %zu; "
              "cols %zu; cells %zu of %zu segments; kids lists %zu\n",
              c.attr_maps, c.attr_entries, c.attr_sets, per(c.attr_bytes) / 1024, c.colors,
              c.cols, c.cells,
              c.cell_segments, c.kids_lists);
  for (const auto& [shape, n] : c.list_shapes)
    std::printf("    %zu lists of %zu in %zu\n", n, shape.first, shape.second);
}

// Chains of 64 levels, repeated until their texts hold `bytes`: "toggles" (a toggle in each
// toggle), "callouts", "list-toggles" and "list-callouts" (a list item holding a toggle or a
// callout, holding a list item...), "lists" (list items alone), or "flat" (the same texts as
// paragraphs side by side). Each level has a short text; each chain ends in a longer paragraph.
std::vector<BlockSpec> nested_tree(std::string_view shape, size_t bytes) {
  const std::string level_text = "level text";
  const std::string leaf_text(200, 'w');
  std::vector<BlockSpec> out;
  size_t have = 0;
  while (have < bytes) {
    if (shape == "flat") {
      for (int k = 0; k < 63; ++k)
        out.push_back(block_spec_with_text("p", rich_text_from_str(level_text)));
      out.push_back(block_spec_with_text("p", rich_text_from_str(leaf_text)));
    } else {
      BlockSpec leaf = block_spec_with_text("p", rich_text_from_str(leaf_text));
      for (int k = 62; k >= 0; --k) {
        std::string kind;
        if (shape == "toggles")
          kind = "toggle";
        else if (shape == "callouts")
          kind = "callout";
        else if (shape == "lists")
          kind = "ul";
        else if (shape == "list-toggles")
          kind = k % 2 ? "toggle" : "ul";
        else if (shape == "list-callouts")
          kind = k % 2 ? "callout" : "ul";
        else
          return {};
        BlockSpec b = block_spec_with_text(kind, rich_text_from_str(level_text));
        b.kids.push_back(std::move(leaf));
        leaf = std::move(b);
      }
      out.push_back(std::move(leaf));
    }
    have += 63 * level_text.size() + leaf_text.size();
  }
  return out;
}

// `--hostile`: the list of bad input at its own sizes and doubled, through both readers
// and the writer in both forms on each reader's result, against ordinary text of the same size
// (the ordinary words as one line, and as paragraphs of prose lines). Each row also checks the
// promises: no tree deeper than `kBlockTreeMaxDepth`, and no text lost (the file form written
// of the result holds every character of the input, white space and backslashes aside).
struct HostileInput {
  const char* name;
  std::string (*make)(size_t scale);  // scale 1: the size, 2: doubled
};

std::string ordinary_line(size_t bytes) { return repeat_to("plain words, more words ", bytes); }

std::string ordinary_prose(size_t bytes) {
  const std::string line = "plain words, more words, and a few more plain words in a line\n";
  return repeat_to(line + line + line + line + "\n", bytes);
}

// Lines each one column deeper than the one before: `n` lines cost n²/2 bytes of indentation
// (100,000 lines would be 5 GB), so they are sized by bytes, 1 MB and its double.
std::string staircase(size_t bytes, bool tabs, const char* body) {
  std::string s;
  for (size_t col = 0; s.size() < bytes; ++col) {
    if (tabs) {
      s.append(col / 4, '\t');
      s.append(col % 4, ' ');
    } else {
      s.append(col, ' ');
    }
    s += body;
    s += '\n';
  }
  return s;
}

std::string nested_details_n(size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += "<details>\n<summary>t</summary>\n\n";
  s += "x\n";
  for (size_t k = 0; k < n; ++k) s += "\n</details>\n";
  return s;
}

std::string backtick_ladder(size_t bytes) {
  std::string ladder;
  for (int k = 1; ladder.size() < 4096; ++k) ladder += std::string(k % 64, '`') + "a";
  return repeat_to(ladder, bytes);
}

const std::vector<HostileInput>& hostile_inputs() {
  static const std::vector<HostileInput> inputs = {
      {"1 MB of >", [](size_t s) { return std::string(s << 20, '>'); }},
      {"200,000 [", [](size_t s) { return std::string(s * 200000, '['); }},
      {"500,000 *a", [](size_t s) { return repeat_to("*a", s * 1000000); }},
      {"backtick ladder 1 MB", [](size_t s) { return backtick_ladder(s << 20); }},
      {"100,000 nested details", [](size_t s) { return nested_details_n(s * 100000); }},
      {"deeper lines, spaces", [](size_t s) { return staircase(s << 20, false, "x"); }},
      {"deeper lines, tabs", [](size_t s) { return staircase(s << 20, true, "x"); }},
      {"deeper items, spaces", [](size_t s) { return staircase(s << 20, false, "- x"); }},
      {"deeper items, tabs", [](size_t s) { return staircase(s << 20, true, "- x"); }},
      {"deeper quotes, spaces", [](size_t s) { return staircase(s << 20, false, "> x"); }},
      {"deeper quotes, tabs", [](size_t s) { return staircase(s << 20, true, "> x"); }},
      {"10 MB invalid utf-8", [](size_t s) { return repeat_to("\xff\xfe\xc3", s * 10000000); }},
  };
  return inputs;
}

size_t tree_depth(const std::vector<BlockSpec>& top) {
  size_t deepest = 0;
  std::vector<std::pair<const std::vector<BlockSpec>*, size_t>> todo{{&top, 1}};
  while (!todo.empty()) {
    auto [list, depth] = todo.back();
    todo.pop_back();
    for (const BlockSpec& b : *list) {
      deepest = std::max(deepest, depth);
      if (!b.kids.empty()) todo.push_back({&b.kids, depth + 1});
    }
  }
  return deepest;
}

// Every character's count, white space and backslashes aside; ill-formed UTF-8 counts one
// U+FFFD a maximal ill-formed part, as the readers replace it.
std::map<uint32_t, size_t> char_counts(std::string_view s) {
  std::vector<size_t> ascii(128, 0);
  std::map<uint32_t, size_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++ascii[b];
      ++i;
      continue;
    }
    size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    uint32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && b == 0xE0) lo = 0xA0;
      if (k == 1 && b == 0xED) hi = 0x9F;
      if (k == 1 && b == 0xF0) lo = 0x90;
      if (k == 1 && b == 0xF4) hi = 0x8F;
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (len == 0 || k < len) {
      ++out[0xFFFD];
      i += std::max<size_t>(k, 1);
    } else {
      ++out[cp];
      i += len;
    }
  }
  for (uint32_t c = 0; c < 128; ++c)
    if (ascii[c] && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\\') out[c] = ascii[c];
  return out;
}

// "kept", or the first character the written text holds fewer of than the input.
std::string text_kept(const std::map<uint32_t, size_t>& input, const std::vector<BlockSpec>& blocks) {
  const std::map<uint32_t, size_t> got =
      char_counts(render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false));
  for (const auto& [c, n] : input) {
    auto it = got.find(c);
    const size_t have = it == got.end() ? 0 : it->second;
    if (have < n) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "LOST U+%04X %zu of %zu", c, n - have, n);
      return buf;
    }
  }
  return "kept";
}

// The six steps of one input: seconds (the median of the runs), and for the readers the checks.
struct HostileRun {
  double s[6] = {0, 0, 0, 0, 0, 0};
  size_t depth[2] = {0, 0};
  std::string kept[2];
  bool equivalent = false;
};

const char* const kHostileSteps[6] = {"markdown_to_blocks",         "markdown_blocks_from_text",
                                      "write file (general)",       "write plain (general)",
                                      "write file (verified)",      "write plain (verified)"};

HostileRun hostile_run(const std::string& text, size_t reps, bool check) {
  HostileRun r;
  std::vector<double> t[6];
  std::vector<BlockSpec> general;
  ConvertedBlocks verified;
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  // At least `reps` runs and 40 ms of them, so a step of a tenth of a millisecond is timed
  // over many runs.
  const auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < reps || std::chrono::steady_clock::now() - start <
                                     std::chrono::milliseconds(40 * reps);
       ++k) {
    t[0].push_back(measure_step([&] { general = markdown_to_blocks(text, {}); }).seconds);
    t[1].push_back(measure_step([&] { verified = markdown_blocks_from_text(text, false); }).seconds);
    std::string md;
    const std::vector<BlockSpec>* trees[2] = {&general, &verified.blocks};
    for (size_t w = 0; w < 2; ++w) {
      t[2 + 2 * w].push_back(measure_step([&] {
                               md = render_blocks_markdown(MarkdownWriteContext{}, *trees[w], "",
                                                           false);
                             }).seconds);
      t[3 + 2 * w].push_back(
          measure_step([&] { md = render_blocks_markdown(plain, *trees[w], "", true); }).seconds);
    }
  }
  for (size_t k = 0; k < 6; ++k) {
    std::sort(t[k].begin(), t[k].end());
    r.s[k] = t[k][t[k].size() / 2];
  }
  if (check) {
    const std::map<uint32_t, size_t> counts = char_counts(text);
    r.depth[0] = tree_depth(general);
    r.depth[1] = tree_depth(verified.blocks);
    r.kept[0] = text_kept(counts, general);
    r.kept[1] = text_kept(counts, verified.blocks);
    r.equivalent = verified.equivalent;
  }
  return r;
}

int hostile(size_t reps, const char* only) {
  // By size: the line of words, prose lines, and the real post (seph-blog1 repeated).
  std::map<size_t, std::array<HostileRun, 3>> ordinary;
  std::string post;
  if (auto blog = load_trace("seph-blog1")) post = blog->end_content + "\n\n";
  auto base = [&](size_t bytes) -> const std::array<HostileRun, 3>& {
    auto it = ordinary.find(bytes);
    if (it == ordinary.end()) {
      std::array<HostileRun, 3> runs = {hostile_run(ordinary_line(bytes), reps, false),
                                        hostile_run(ordinary_prose(bytes), reps, false), {}};
      // Per byte: the post repeats whole, so its text is longer than `bytes`.
      if (!post.empty()) {
        const std::string text = repeat_to(post, bytes);
        runs[2] = hostile_run(text, reps, false);
        for (double& sec : runs[2].s)
          sec *= static_cast<double>(bytes) / static_cast<double>(text.size());
      }
      it = ordinary.emplace(bytes, std::move(runs)).first;
    }
    return it->second;
  };
  (void)hostile_run(ordinary_prose(1 << 16), 1, false);
  std::printf("%-24s %-26s %9s %9s %6s %6s %6s %6s %5s %6s %6s\n", "input (bytes; x2)", "step",
              "s", "s x2", "xline", "xl x2", "xprose", "xp x2", "x2/1", "xpost", "xpo x2");
  for (const HostileInput& in : hostile_inputs()) {
    if (only != nullptr) {
      std::string list = ",", name = ",";
      list.append(only).append(",");
      name.append(in.name).append(",");
      if (list.find(name) == std::string::npos) continue;
    }
    const std::string one = in.make(1), two = in.make(2);
    const HostileRun a = hostile_run(one, reps, true), b = hostile_run(two, reps, true);
    const auto& b1 = base(one.size());
    const auto& b2 = base(two.size());
    char label[64];
    std::snprintf(label, sizeof label, "%s (%zu)", in.name, one.size());
    for (size_t k = 0; k < 6; ++k) {
      const double xl = a.s[k] / b1[0].s[k], xl2 = b.s[k] / b2[0].s[k];
      const double xp = a.s[k] / b1[1].s[k], xp2 = b.s[k] / b2[1].s[k];
      const double xr = a.s[k] / b1[2].s[k], xr2 = b.s[k] / b2[2].s[k];
      const double dbl = b.s[k] / a.s[k];
      const bool over = xl > 5 || xl2 > 5 || xp > 5 || xp2 > 5 || dbl > 2.2;
      const bool over_post = xr > 5 || xr2 > 5;
      std::printf("%-24s %-26s %9.4f %9.4f %6.2f %6.2f %6.2f %6.2f %5.2f %6.2f %6.2f%s%s\n",
                  k == 0 ? label : "", kHostileSteps[k], a.s[k], b.s[k], xl, xl2, xp, xp2, dbl, xr,
                  xr2, over ? "  OVER" : "", over_post ? "  POST>5" : "");
    }
    for (size_t r = 0; r < 2; ++r)
      std::printf("%-24s %-26s depth %zu / %zu, text %s / %s%s%s\n", "", kHostileSteps[r],
                  a.depth[r], b.depth[r], a.kept[r].c_str(), b.kept[r].c_str(),
                  std::max(a.depth[r], b.depth[r]) > kBlockTreeMaxDepth ? "  TOO DEEP" : "",
                  r == 1 ? (a.equivalent && b.equivalent ? ", equivalent" : ", NOT equivalent")
                         : "");
    std::fflush(stdout);
  }
  return 0;
}

// A mode's `--reps R` (at least 1), `--kb N` and `--only NAME,...`, with its defaults.
struct ModeArgs {
  size_t reps;
  size_t kb;
  const char* only;
};
ModeArgs mode_args(int argc, char** argv, size_t reps, size_t kb) {
  ModeArgs a{reps, kb, nullptr};
  for (int j = 1; j + 1 < argc; ++j) {
    if (std::strcmp(argv[j], "--reps") == 0)
      a.reps = std::max<size_t>(1, static_cast<size_t>(std::atoi(argv[j + 1])));
    if (std::strcmp(argv[j], "--only") == 0) a.only = argv[j + 1];
    if (std::strcmp(argv[j], "--kb") == 0) a.kb = static_cast<size_t>(std::atoi(argv[j + 1]));
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator's limits the application sets at start.
  vell::set_heap_trimming();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sweep") == 0) return sweep::main(argc, argv);
  const char* read_only = nullptr;
  std::string step = "read";
  size_t kb = 256;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--read") == 0) read_only = argv[i + 1];
    if (std::strcmp(argv[i], "--kb") == 0) kb = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--step") == 0) step = argv[i + 1];
  }
  if (read_only && std::strncmp(read_only, "tree:", 5) == 0) {
    const std::string_view shape = read_only + 5;
    if (shape != "ordinary" && std::find(std::begin(kWriterTrees), std::end(kWriterTrees),
                                         shape) == std::end(kWriterTrees)) {
      std::fprintf(stderr, "FAIL: no tree %s\n", read_only + 5);
      return 1;
    }
    return write_once(writer_tree(shape, kb << 10), step == "plain");
  }
  if (read_only && std::strncmp(read_only, "nest:", 5) == 0) {
    // A nested tree built as blocks, or (`--from-markdown`) read from the file form written of it.
    std::vector<BlockSpec> blocks = nested_tree(read_only + 5, kb << 10);
    if (blocks.empty()) {
      std::fprintf(stderr, "FAIL: no nested shape %s\n", read_only + 5);
      return 1;
    }
    bool from_md = false;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--from-markdown") == 0) from_md = true;
    if (from_md)
      blocks =
          markdown_to_blocks(render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false), {});
    std::printf("%zu blocks at the top\n", blocks.size());
    MarkdownWriteContext plain{&internal_link_resolver(), false};
    if (step == "file" || step == "plain") {
      std::string md = step == "file"
                           ? render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false)
                           : render_blocks_markdown(plain, blocks, "", true);
      std::printf("%zu bytes written\n", md.size());
    }
    return 0;
  }
  if (read_only) {
    std::string text;
    if (std::strcmp(read_only, "constructs") == 0) {
      text = repeat_to(markdown_block_constructs(), kb << 10);
    } else if (std::strncmp(read_only, "kind:", 5) == 0) {
      for (const auto& piece : markdown_construct_pieces())
        if (std::strcmp(piece.kind, read_only + 5) == 0) text = repeat_to(piece.text, kb << 10);
      if (text.empty()) {
        std::fprintf(stderr, "FAIL: no construct kind %s\n", read_only + 5);
        return 1;
      }
    } else if (std::strncmp(read_only, "line:", 5) == 0) {
      for (const PastedLine& c : pasted_line_cases())
        if (c.name == read_only + 5) text = pasted_line(c, kb << 10);
      if (text.empty()) {
        std::fprintf(stderr, "FAIL: no pasted line %s\n", read_only + 5);
        return 1;
      }
    } else if (std::strncmp(read_only, "sweep:", 6) == 0) {
      text = sweep::case_text(read_only + 6, kb << 10);
      if (text.empty()) {
        std::fprintf(stderr, "FAIL: no sweep case %s\n", read_only + 6);
        return 1;
      }
    } else if (std::strcmp(read_only, "prose") == 0) {
      text = ordinary_prose(kb << 10);  // `--hostile`'s paragraphs of ordinary prose lines
    } else if (std::strncmp(read_only, "hostile:", 8) == 0) {
      // One of `--hostile`'s inputs at the size, or doubled (`--x2`); `--kb` is unused.
      size_t scale = 1;
      for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--x2") == 0) scale = 2;
      for (const HostileInput& in : hostile_inputs())
        if (std::strcmp(in.name, read_only + 8) == 0) text = in.make(scale);
      if (text.empty()) {
        std::fprintf(stderr, "FAIL: no hostile input %s\n", read_only + 8);
        return 1;
      }
    } else if (std::strcmp(read_only, "plain-constructs") == 0) {
      text = repeat_to(markdown_plain_constructs(), kb << 10);
    } else if (std::strcmp(read_only, "quote-line") == 0) {
      text.assign(kb << 10, '>');
    } else if (std::strcmp(read_only, "deep-quotes") == 0) {
      std::string line(80, '>');
      line += " quoted\n";
      text = repeat_to(line, kb << 10);
    } else {
      auto trace = load_trace(read_only);
      if (!trace) {
        std::fprintf(stderr, "FAIL: %s\n", trace.error().c_str());
        return 1;
      }
      text = repeat_to(trace->end_content + "\n\n", kb << 10);
    }
    if (step == "census") {
      print_census("markdown_to_blocks", markdown_to_blocks(text, {}), text.size());
      print_census("markdown_blocks_from_text", markdown_blocks_from_text(text, false).blocks,
                   text.size());
      return 0;
    }
    // Each step's own time, processor time and first touches of memory: run in a fresh
    // process, at N and 2N KiB, a doubling starts from the same heap both times (in the full
    // run each row inherits what the rows before it left mapped).
    const auto timed = [](const char* what, auto&& step_fn) {
      const long faults_before = minor_faults();
      const double cpu_before = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      step_fn();
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s: %.4f s, %.4f s of CPU time, %ld page faults\n", what, wall,
                  cpu_seconds() - cpu_before, minor_faults() - faults_before);
    };
    if (step == "file-verified" || step == "plain-verified")
      return write_once(line_tree(text, true), step == "plain-verified");
    if (step == "verified" || step == "verified-file" || step == "verified-plain") {
      ConvertedBlocks v;
      timed("markdown_blocks_from_text", [&] { v = markdown_blocks_from_text(text, false); });
      std::printf("%zu bytes, %zu blocks, exact %d\n", text.size(), v.blocks.size(), v.exact);
      if (step != "verified") {
        MarkdownWriteContext plain{&internal_link_resolver(), false};
        std::string md;
        timed("render_blocks_markdown", [&] {
          md = step == "verified-file"
                   ? render_blocks_markdown(MarkdownWriteContext{}, v.blocks, "", false)
                   : render_blocks_markdown(plain, v.blocks, "", true);
        });
        std::printf("%zu bytes written\n", md.size());
      }
      return 0;
    }
    std::vector<BlockSpec> blocks;
    timed("markdown_to_blocks", [&] { blocks = markdown_to_blocks(text, {}); });
    std::printf("%zu bytes, %zu blocks\n", text.size(), blocks.size());
    if (step == "file" || step == "plain") {
      MarkdownWriteContext plain{&internal_link_resolver(), false};
      std::string md;
      timed("render_blocks_markdown", [&] {
        md = step == "file" ? render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false)
                            : render_blocks_markdown(plain, blocks, "", true);
      });
      std::printf("%zu bytes written\n", md.size());
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hostile") != 0) continue;
    const ModeArgs a = mode_args(argc, argv, 1, 0);
    print_machine();
    return hostile(a.reps, a.only);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") != 0) continue;
    const auto [reps, kb, only] = mode_args(argc, argv, 3, 512);
    print_machine();
    // `--writer`: the writer's tables alone; `--readers`: the readers' alone.
    bool writer_only = false, readers_only = false;
    for (int j = 1; j < argc; ++j) {
      if (std::strcmp(argv[j], "--writer") == 0) writer_only = true;
      if (std::strcmp(argv[j], "--readers") == 0) readers_only = true;
    }
    if (!writer_only) pasted_lines(reps, only, kb);
    return readers_only ? 0 : writer_lines(reps, only, kb);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trees") != 0) continue;
    const ModeArgs a = mode_args(argc, argv, 3, 256);
    print_machine();
    return writer_trees(a.reps, a.only, a.kb);
  }
  size_t mb = 8;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mb") == 0) mb = static_cast<size_t>(std::atoi(argv[i + 1]));
  print_machine();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kinds") == 0) return kinds(mb);
    if (std::strcmp(argv[i], "--reader") == 0) reader_only = true;
    if (std::strcmp(argv[i], "--merge-first") == 0) merge_first = true;
  }
  auto blog = load_trace("seph-blog1");
  if (!blog) {
    std::fprintf(stderr, "FAIL: %s\n", blog.error().c_str());
    return 1;
  }
  std::string post = repeat_to(blog->end_content + "\n\n", mb << 20);
  run("seph-blog1", post, true);
  run("seph-blog1 x2", post + post, true);
  std::string c = repeat_to(markdown_block_constructs(), mb << 20);
  run("constructs", c, true);
  run("constructs x2", c + c, true);
  if (reader_only) return 0;
  std::string p = repeat_to(markdown_plain_constructs(), mb << 20);
  run("plain constructs", p, true);
  run("plain constructs x2", p + p, true);

  std::string quotes(mb << 20, '>');
  run("one line of >", quotes, true);
  // Each hostile input at half size and at full size: doubling it at most doubles the time.
  auto open_details = [](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += "<details>\n";
    return s;
  };
  auto nested_details = [](size_t bytes) {
    std::string s;
    size_t n = 0;
    while (s.size() < bytes) {
      s += "<details>\n<summary>t</summary>\n\n";
      ++n;
    }
    s += "</details>";
    for (size_t k = 1; k < n; ++k) s += "\n\n</details>";
    return s;
  };
  auto deep_quotes = [](size_t bytes) {
    std::string line = std::string(80, '>') + " quoted\n";
    return repeat_to(line, bytes);
  };
  run("open <details>", open_details(mb << 18), true);
  run("open <details> x2", open_details(mb << 19), true);
  run("nested <details>", nested_details(mb << 17), true);
  run("nested <details> x2", nested_details(mb << 18), true);
  run("80-deep quote lines", deep_quotes(mb << 19), true);
  run("80-deep quote lines x2", deep_quotes(mb << 20), true);
  return 0;
}
