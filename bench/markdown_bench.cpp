// Inline Markdown conversion speed: reading (parse, and the rich-text bridge) and writing, on a
// real Markdown post (seph-blog1's final text, repeated to 8 MB), on a generated 8 MB corpus of
// every inline construct, and on pathological pasted lines, each against ordinary text of its
// size and against itself doubled. Prints MB/s and the heap peak of each step.
//
//   markdown_bench [--mb N]
//   markdown_bench --only NAME --kb N   (one pasted line of that kind, or "ordinary", once: for
//                                        a profiler)
#define VELL_BENCH_HEAP_HOOKS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/trace.hpp"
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

struct Case {
  std::string name;
  std::string unit;
};

std::vector<Case> pathological_cases() {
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
  };
}

double time_one(const std::string& text) {
  StepFigures f = measure_step([&] {
    InlineImport r = inline_markdown_to_segments(text, no_link_resolver(), true, true, false);
    (void)rich_text_to_markdown(*r.segments, internal_link_resolver(), true);
  });
  return f.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 8;
  const char* only = nullptr;
  size_t kb = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--kb") == 0) kb = static_cast<size_t>(std::atoi(argv[i + 1]));
  }
  if (only == nullptr) print_machine();
  std::vector<Case> cases = pathological_cases();
  if (only != nullptr) {
    std::string unit = "plain words, more words ";
    for (const Case& c : cases) {
      if (c.name == only) unit = c.unit;
    }
    (void)time_one(unit);  // patterns compiled, tables loaded
    std::printf("%s %zu KB: %.4f s\n", only, kb, time_one(repeat_to(unit, kb << 10)));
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
    std::string text = repeat_to(c.unit, size);
    double t = time_one(text);
    double doubled = time_one(repeat_to(c.unit, 2 * size));
    std::printf("%-22s %10.4f %10.2f %10.2f\n", c.name.c_str(), t, t / base, doubled / t);
  }
  return 0;
}
