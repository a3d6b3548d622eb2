// Inline Markdown conversion speed: reading (parse, and the rich-text bridge) and writing, on a
// real Markdown post (seph-blog1's final text, repeated to 8 MB), on a generated 8 MB corpus of
// every inline construct, and on pathological pasted lines, each against ordinary text of its
// size and against itself doubled. Prints MB/s and the heap peak of each step.
//
//   markdown_bench [--mb N]
//   markdown_bench --only NAME --kb N [--reps R]   (one pasted line of that kind, or
//                                        "ordinary", once or the median of R runs: for a profiler)
//   markdown_bench --lines [--reps R]   (the pasted lines alone at 0.5, 1 and 2 MB, each the
//                                        median of R runs, default 5)
//   markdown_bench --corpus seph-blog1|generated --kb N   (one corpus read, then written once,
//                                        for a profiler: toggle on `vell::rich_text_to_markdown*`;
//                                        with --save FILE, the corpus written to FILE instead)
//
// Whether a change kept every output byte is `markdown_reference`'s to say (its table, and its
// `--dump-files` for any file).
#define VELL_BENCH_HEAP_HOOKS
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/trace.hpp"
#include "crdt/block_json.hpp"
#include "engine/base/heap.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/inline.hpp"
#include "engine/testing/markdown_corpus.hpp"

namespace {

using namespace vell;
using namespace vell::bench;
using namespace vell::testing;

void run_corpus(const char* name, const std::string& text) {
  std::vector<std::string> paras = markdown_paragraphs(text);
  std::vector<RichText> read(paras.size());
  report_step(name, "parse_inline_markdown", text.size(), measure_step([&] {
           for (const std::string& p : paras) (void)parse_inline_markdown(p, false);
         }));
  report_step(name, "inline_markdown_to_segments", text.size(), measure_step([&] {
           for (size_t i = 0; i < paras.size(); ++i) {
             read[i] = *inline_markdown_to_segments(paras[i], no_link_resolver(), true, true,
                                                    false)
                            .segments;
           }
         }));
  size_t written_bytes = 0;
  StepFigures w = measure_step([&] {
    for (const RichText& r : read) {
      written_bytes += rich_text_to_markdown(r, internal_link_resolver(), true).size();
    }
  });
  report_step(name, "rich_text_to_markdown", written_bytes, w);
}

using Case = PastedLine;

double time_one(const std::string& text) {
  StepFigures f = measure_step([&] {
    InlineImport r = inline_markdown_to_segments(text, no_link_resolver(), true, true, false);
    (void)rich_text_to_markdown(*r.segments, internal_link_resolver(), true);
  });
  return f.seconds;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The median of `reps` runs; `faults` gets the page faults of one run, on average.
double median_time(const std::string& text, size_t reps, double* faults) {
  std::vector<double> t;
  const long before = minor_faults();
  for (size_t k = 0; k < reps; ++k) t.push_back(time_one(text));
  *faults = static_cast<double>(minor_faults() - before) / static_cast<double>(reps);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Each pasted line at 0.5, 1 and 2 MB: seconds, the ratio to ordinary words of the same size,
// and the ratio to the line of half the size.
void run_lines(const std::vector<Case>& cases, size_t reps) {
  const size_t sizes[] = {size_t{1} << 19, size_t{1} << 20, size_t{2} << 20};
  std::vector<Case> all = {{"ordinary", "plain words, more words "}};
  all.insert(all.end(), cases.begin(), cases.end());
  (void)time_one(all[0].unit);
  std::vector<double> base;
  std::printf("%-18s %8s %8s %8s %6s %6s %6s %5s %5s %7s %7s %7s\n", "pasted line", "0.5MB s",
              "1MB s", "2MB s", "xo .5", "xo 1", "xo 2", "1/.5", "2/1", "pf .5", "pf 1", "pf 2");
  for (const Case& c : all) {
    double t[3];
    double pf[3];
    for (size_t k = 0; k < 3; ++k)
      t[k] = median_time(repeat_to(c.unit, sizes[k]) + c.tail, reps, &pf[k]);
    if (base.empty()) base.assign(t, t + 3);
    std::printf("%-18s %8.4f %8.4f %8.4f %6.2f %6.2f %6.2f %5.2f %5.2f %7.0f %7.0f %7.0f\n",
                c.name.c_str(), t[0], t[1], t[2], t[0] / base[0], t[1] / base[1], t[2] / base[2],
                t[1] / t[0], t[2] / t[1], pf[0], pf[1], pf[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator's limits the application sets at start.
  set_heap_trimming();
  size_t reps = 5;
  bool reps_given = false;
  bool lines = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = true;
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps_given = true;
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
      reps = std::max<size_t>(1, static_cast<size_t>(std::atoi(argv[i + 1])));
  }
  size_t mb = 8;
  const char* only = nullptr;
  size_t kb = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--kb") == 0) kb = static_cast<size_t>(std::atoi(argv[i + 1]));
  }
  const char* corpus = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--corpus") == 0) corpus = argv[i + 1];
  if (corpus != nullptr) {
    std::string text;
    if (std::strcmp(corpus, "generated") == 0) {
      text = markdown_inline_corpus(kb << 10);
    } else {
      auto trace = load_trace(corpus);
      if (!trace) {
        std::fprintf(stderr, "FAIL: %s\n", trace.error().c_str());
        return 1;
      }
      text = repeat_to(trace->end_content + "\n\n", kb << 10);
    }
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--save") == 0) {
        // The corpus as a file, for `--dump` to read.
        std::ofstream(argv[i + 1], std::ios::binary) << text;
        return 0;
      }
    }
    std::vector<RichText> read;
    for (const std::string& p : markdown_paragraphs(text)) {
      read.push_back(
          *inline_markdown_to_segments(p, no_link_resolver(), true, true, false).segments);
    }
    size_t written = 0;
    for (const RichText& r : read)
      written += rich_text_to_markdown(r, internal_link_resolver(), true).size();
    std::printf("%zu bytes read, %zu written\n", text.size(), written);
    return 0;
  }
  if (only == nullptr) print_machine();
  std::vector<Case> cases = inline_pasted_lines();
  if (lines) {
    run_lines(cases, reps);
    return 0;
  }
  if (only != nullptr) {
    std::string unit = "plain words, more words ";
    std::string tail;
    for (const Case& c : cases) {
      if (c.name == only) unit = c.unit, tail = c.tail;
    }
    (void)time_one(unit);  // patterns compiled, tables loaded
    const std::string text = repeat_to(unit, kb << 10) + tail;
    std::vector<double> t;
    for (size_t k = 0; k < (reps_given ? reps : 1); ++k) t.push_back(time_one(text));
    std::sort(t.begin(), t.end());
    std::printf("%s %zu KB: %.4f s\n", only, kb, t[t.size() / 2]);
    return 0;
  }
  auto blog = load_trace("seph-blog1");
  if (!blog) {
    std::fprintf(stderr, "FAIL: %s\n", blog.error().c_str());
    return 1;
  }
  run_corpus("seph-blog1", repeat_to(blog->end_content + "\n\n", mb << 20));
  run_corpus("generated", markdown_inline_corpus(mb << 20));

  // One pasted line of each kind, against a line of ordinary words of the same size, and
  // against itself doubled.
  const size_t size = 1 << 20;
  std::string ordinary = repeat_to("plain words, more words ", size);
  double base = time_one(ordinary);
  std::printf("\n%-22s %10s %10s %10s\n", "pasted line (1 MB)", "seconds", "x ordinary",
              "x2 input");
  std::printf("%-22s %10.4f %10.2f %10.2f\n", "ordinary", base, 1.0,
              time_one(ordinary + ordinary) / base);
  for (const Case& c : cases) {
    std::string text = repeat_to(c.unit, size) + c.tail;
    double t = time_one(text);
    double doubled = time_one(repeat_to(c.unit, 2 * size) + c.tail);
    std::printf("%-22s %10.4f %10.2f %10.2f\n", c.name.c_str(), t, t / base, doubled / t);
  }
  return 0;
}
