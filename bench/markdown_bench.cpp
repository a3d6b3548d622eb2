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
//   markdown_bench --dump OUT [--random N] FILE...
//
// The last form writes, for each line of each file and for N generated texts and N generated
// segment lists (fixed seeds), what both inline readers give under every flag set and the
// Markdown written back in both dollar modes, to compare two builds' output byte for byte after
// a change meant to keep it.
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

namespace {

using namespace vell;
using namespace vell::bench;

std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

std::string generated_corpus(size_t bytes) {
  const char* pieces[] = {
      "plain words and more words ", "**bold** ", "*italic* ", "_under_score_ ", "~~gone~~ ",
      "<u>line</u> ", "`code ` span` ", "``a`b`` ", "[link](http://a.b/c \"t\") ",
      "[spaced](<a b>) ", "![img](x.png) ", "[doc](att:f1) ", "<http://auto.link> ",
      "<me@x.org> ", "www.bare.example/path. ", "a\\*b\\_c ", "&amp; & ", "$x^2$ and $5 ",
      "@[Page](page:abc) ", "@[u](user:42) ", "@[d](date:2024-05-01) ", "[^1] [a][b] ",
      "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ", "***both*** ",
      "*a **b** c* ", "[a [b](c) d](e) ", "<br> ",
  };
  std::mt19937 rng(7);
  std::string out;
  std::string para;
  while (out.size() < bytes) {
    para += pieces[rng() % std::size(pieces)];
    if (para.size() > 400) {
      out += para;
      out += "\n\n";
      para.clear();
    }
  }
  return out;
}

void run_corpus(const char* name, const std::string& text) {
  std::vector<std::string> paras = paragraphs(text);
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

// Random mixes of the inline constructs, pathological runs among them.
std::string random_inline(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "a", "bc", " ", "  ", "\n", "*", "**", "*a", "_", "__", "~", "~~", "`", "``", "[", "]", "(",
      ")", "<u>", "</u>", "<s>", "<em>", "</strong>", "<", ">", "&amp;", "&", "\\", "\\*", "!",
      "$", "$x$", "$`a`$", "[l](u)", "[l](<a b> \"t\")", "<https://e.org>", "<me@x.org>",
      "www.a.bc", "http://q.r/s", "![i](p.png)", "[f](att:f1)", "[p](page:p1)", "@", "@[u](user:7)",
      "@[d](date:2024-05-01)", "<br>", "\t", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xef\xbf\xbc",
      "\xff", "\xc3", ".", ",", "'", "\"", ":", "-", "\u00a0", "1", "velleq:x0", "[^1]", "[a][b]",
  };
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<size_t> len(1, 40);
  std::string s;
  for (size_t k = len(rng); k-- > 0;) s += kPieces[piece(rng)];
  return s;
}

// Random segment lists: texts of every kind, marks of every value kind, links, embeds.
RichText random_segments(std::mt19937& rng) {
  static const char* const kTexts[] = {
      "a", "bc d", " ", "  x ", "*", "_", "[", "]", "`", "``", "$", "\\", "<", "&amp;", "!",
      "http://a.b", "www.c.de", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xef\xbf\xbc", "\xff", "\xc3",
      "1", ".", "~", "\n", "plain words here",
  };
  static const char* const kKeys[] = {"bold", "italic", "strike", "underline", "code", "color"};
  static const char* const kLinks[] = {"http://a.b", "page:p1", "att:f1", "x y", "a$b", "(c)"};
  std::uniform_int_distribution<size_t> count(1, 12);
  RichText out;
  for (size_t k = count(rng); k-- > 0;) {
    RichSegment seg;
    const unsigned kind = rng() % 12;
    if (kind == 0) {
      JsonObject e;
      e.insert("m", JsonValue(rng() % 2 ? "eq" : "att"));
      e.insert("tex", JsonValue("x^2"));
      e.insert("id", JsonValue("f1"));
      if (rng() % 2) e.insert("link", JsonValue(true));
      seg.set_embed(std::move(e));
    } else {
      seg.text = kTexts[rng() % std::size(kTexts)];
    }
    for (const char* key : kKeys) {
      switch (rng() % 8) {
        case 0: seg.marks.insert_or_assign(key, JsonValue(true)); break;
        case 1: seg.marks.insert_or_assign(key, JsonValue(false)); break;
        case 2: seg.marks.insert_or_assign(key, JsonValue("false")); break;
        case 3: seg.marks.insert_or_assign(key, JsonValue(int64_t{1})); break;
        default: break;
      }
    }
    if (rng() % 4 == 0) seg.marks.insert_or_assign("link", JsonValue(kLinks[rng() % std::size(kLinks)]));
    out.push_back(std::move(seg));
  }
  return out;
}

void dump_segments(std::string& out, const std::optional<RichText>& r) {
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

int dump(int argc, char** argv) {
  const char* out_path = nullptr;
  size_t random = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      out_path = argv[++i];
    } else if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
      random = static_cast<size_t>(std::atol(argv[++i]));
    } else {
      std::ifstream in(argv[i], std::ios::binary);
      std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      inputs.push_back(file);
      for (const std::string& p : paragraphs(file)) inputs.push_back(p);
    }
  }
  std::mt19937 rng(21);
  for (size_t k = 0; k < random; ++k) inputs.push_back(random_inline(rng));
  std::string out;
  for (size_t k = 0; k < inputs.size(); ++k) {
    out += "== input " + std::to_string(k) + "\n";
    for (unsigned flags = 0; flags < 8; ++flags) {
      const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
      InlineImport r = inline_markdown_to_segments(inputs[k], no_link_resolver(), math, lenient,
                                                   bracket);
      out += std::to_string(flags) + " lossy " + std::to_string(r.lossy) + " chars " +
             std::to_string(r.parsed.size()) + "\n";
      dump_segments(out, r.segments);
      bool lossy = false;
      std::optional<RichText> s =
          inline_markdown_segments(inputs[k], no_link_resolver(), math, lenient, bracket, &lossy);
      out += "segments lossy " + std::to_string(lossy) + "\n";
      dump_segments(out, s);
    }
    for (bool bracket : {false, true}) {
      ParsedInline p = parse_inline_markdown(inputs[k], bracket);
      out += p.lossy ? "L" : "-";
      out += styled_text_to_markdown(p.text, bracket) + "\n";
      out += write_inline_markdown(p.text, '_', !bracket) + "\n";
    }
  }
  std::mt19937 seg_rng(22);
  for (size_t k = 0; k < random; ++k) {
    out += "== segments " + std::to_string(k) + "\n";
    dump_segments(out, random_segments(seg_rng));
  }
  std::ofstream(out_path, std::ios::binary) << out;
  std::printf("%zu inputs, %zu bytes written to %s\n", inputs.size(), out.size(), out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator's limits the application sets at start.
  set_heap_trimming();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--dump") == 0) return dump(argc, argv);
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
      text = generated_corpus(kb << 10);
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
    for (const std::string& p : paragraphs(text)) {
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
  run_corpus("generated", generated_corpus(mb << 20));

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
