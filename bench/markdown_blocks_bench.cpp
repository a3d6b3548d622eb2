// Block-level Markdown speed: `markdown_to_blocks`, `markdown_blocks_from_text` and
// `render_blocks_markdown` (file and plain form) on a real post (seph-blog1's final text,
// repeated to 8 MB), on a generated 8 MB corpus of every block construct, and on hostile
// nesting, each against itself doubled. Prints MB/s and the heap peak of each step.
//
//   markdown_blocks_bench [--mb N]
#define VELL_BENCH_HEAP_HOOKS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/trace.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/to_blocks.hpp"

namespace {

using namespace vell;
using namespace vell::bench;

const char* const kConstructs =
    "# Heading with *emphasis*\n\nA paragraph with **bold**, `code` and [a "
    "link](https://e.org/x).\n"
    "- item one\n  - nested item\n    1. numbered\n- [x] done task\n\n> quoted line\n> - quoted "
    "item\n\n"
    "| a | b |\n| --- | :-: |\n| 1 | 2 |\n\n```js\nlet x = 1;\n```\n\n$$\nx^2\n$$\n\n"
    "<details>\n<summary>More</summary>\n\nhidden\n\n</details>\n\n<aside>\n💡 Note\n</aside>\n\n"
    "    indented code\n\n---\n\n![cat](att:a1)\n\n";

// The plain form the verified reader reads faithfully, every construct of it.
const char* const kPlainConstructs =
    "# Heading with _emphasis_\nA paragraph with **bold**, `code` and [a link](https://e.org/x).\n"
    "- item one\n  - nested item\n    1. numbered\n- [x] done task\n> quoted line\n"
    "| a | b |\n| --- | --- |\n| 1 | 2 |\n```js\nlet x = 1;\n```\n$$\nx^2\n$$\n"
    "<details>\n<summary>More</summary>\n\nhidden\n\n</details>\n<aside>\n💡 Note\n\n</aside>\n"
    "---\n![cat](att:a1)\n#### kept as raw\n";

void run(const char* name, const std::string& text, bool verified) {
  std::vector<BlockSpec> blocks;
  report_step(name, "markdown_to_blocks", text.size(),
              measure_step([&] { blocks = markdown_to_blocks(text, {}); }));
  if (verified) {
    ConvertedBlocks v;
    report_step(name, "markdown_blocks_from_text", text.size(),
                measure_step([&] { v = markdown_blocks_from_text(text, false); }));
    std::printf("%-24s %-28s exact %d  equivalent %d  strict %d\n", name, "", v.exact, v.equivalent,
                v.strict);
  }
  std::string md;
  StepFigures file =
      measure_step([&] { md = render_blocks_markdown(MarkdownWriteContext{}, blocks, "", false); });
  report_step(name, "render_blocks_markdown(file)", md.size(), file);
  MarkdownWriteContext plain{&internal_link_resolver(), false};
  StepFigures pl = measure_step([&] { md = render_blocks_markdown(plain, blocks, "", true); });
  report_step(name, "render_blocks_markdown(plain)", md.size(), pl);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 8;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mb") == 0) mb = static_cast<size_t>(std::atoi(argv[i + 1]));
  print_machine();
  auto blog = load_trace("seph-blog1");
  if (!blog) {
    std::fprintf(stderr, "FAIL: %s\n", blog.error().c_str());
    return 1;
  }
  std::string post = repeat_to(blog->end_content + "\n\n", mb << 20);
  run("seph-blog1", post, true);
  run("seph-blog1 x2", post + post, true);
  std::string c = repeat_to(kConstructs, mb << 20);
  run("constructs", c, true);
  run("constructs x2", c + c, true);
  std::string p = repeat_to(kPlainConstructs, mb << 20);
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
