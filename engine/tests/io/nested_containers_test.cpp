// The general reader's walks for a container's closing line inside the walk of the container
// around it take that walk's depths: the same blocks as every level walking its lines (the
// reading the hand-down switch turns back to), and nested containers walked once in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/json.hpp"
#include "engine/io/to_blocks.hpp"

namespace vell {
namespace {

std::string blocks_json(const std::vector<BlockSpec>& blocks) {
  std::string out;
  json_write(out, JsonValue(blocks_to_json(blocks)));
  return out;
}

// A container of `kind` ("details" or "aside") nested `depth` deep, with lines around and
// inside it drawn from `rng`: summaries (cut out, some leaving a link definition or text
// behind), closing tags sharing a line, text after the opening tag, unclosed ones, blank
// lines, quotes, fences and indentation.
void nest(std::mt19937& rng, size_t depth, std::string& out) {
  static const char* const kLines[] = {"x\n",
                                       "\n",
                                       "\n\n",
                                       "text <b>b</b>\n",
                                       "> quoted\n",
                                       "> <details>\n",
                                       "```\n",
                                       "$$\n",
                                       "[a]: /x\n",
                                       "see [a]\n",
                                       "    code\n",
                                       "- item\n",
                                       "</details>\n",
                                       "</aside>\n",
                                       "<details>\n",
                                       "<aside>\n",
                                       "<details>x</details>\n",
                                       "ummary\n",
                                       "\r\n",
                                       "\t",
                                       "<summary>s</summary>\n",
                                       "</details></details>\n",
                                       "</aside></details>\n",
                                       "<details><details>\n",
                                       "<aside><summary>s</summary>\n",
                                       "<details><summary>t</summary>\n",
                                       "\xC5\xBF",
                                       "<img src=x>\n",
                                       "\xF0\x9F\x92\xA1 ",
                                       "> ",
                                       "    ",
                                       "</DETAILS >\n",
                                       "[a] [a][b] [^a] *[a]*\n"};
  const bool aside = rng() % 4 == 0;
  const std::string open = aside ? "<aside>" : "<details>";
  const std::string close = aside ? "</aside>" : "</details>";
  out.append(rng() % 6 == 0 ? rng() % 5 : 0, ' ');
  out += open;
  switch (rng() % 6) {
    case 0:
      out += "<summary>t</summary>\n";
      break;
    case 1:
      out += "\n<summary>t</summary>[a]: /y\n";
      break;
    case 2:
      out += " after the tag\n";
      break;
    case 3:
      out += "\n<summary>t</summary> rest\n";
      break;
    default:
      out += "\n<summary>t</summary>\n\n";
      break;
  }
  for (size_t k = rng() % 3; k > 0; --k) out += kLines[rng() % std::size(kLines)];
  // Mostly one kid a level, a few levels of two or three, up to about 40 KB in all.
  if (depth > 0 && out.size() < 40000) {
    for (size_t kids = 1 + (rng() % 8 == 0 ? rng() % 3 : 0); kids > 0 && out.size() < 40000; --kids)
      nest(rng, depth - 1 - (rng() % 8 == 0 ? std::min<size_t>(depth - 1, rng() % 3) : 0), out);
  }
  for (size_t k = rng() % 3; k > 0; --k) out += kLines[rng() % std::size(kLines)];
  switch (rng() % 8) {
    case 0:
      return;  // left open
    case 1:
      out += close;
      return;  // the next line's tags follow on this line
    case 2:
      out += "tail " + close + "\n";
      return;
    default:
      out += "\n" + close + "\n";
      return;
  }
}

TEST(NestedContainers, WalksInsideAWalkReadAsEveryLevelWalking) {
  std::mt19937 rng(4096);
  size_t deep = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (size_t top = 1 + rng() % 3; top > 0; --top) {
      nest(rng, rng() % (round % 50 == 0 ? 90 : 12), text);
      if (rng() % 2 == 0) text += "between\n\n";
    }
    // Half the texts get pieces of lines put in at places drawn anywhere: tags cut apart,
    // closing tags in text, lines joined.
    if (rng() % 2 == 0) {
      static const char* const kBits[] = {"<details>", "</details>", "<aside>",  "</aside>",
                                          "<summary>", "</summary>", "\n",       "\n\n",
                                          "x",         " ",          "> ",       "\xC5\xBF",
                                          "<DETAILS",  "ummary",     "[a]: /z\n"};
      for (size_t k = rng() % 12; k > 0; --k) {
        const size_t at = rng() % (text.size() + 1);
        text.insert(at, kBits[rng() % std::size(kBits)]);
      }
    }
    markdown_reader_hand_down_for_tests(false);
    const std::vector<BlockSpec> want = markdown_to_blocks(text, {});
    markdown_reader_hand_down_for_tests(true);
    MarkdownReadWork work;
    const std::vector<BlockSpec> got = markdown_to_blocks(text, {}, &work);
    ASSERT_EQ(blocks_json(got), blocks_json(want)) << "round " << round << ": " << text;
    deep += text.size() > 2000;
  }
  EXPECT_GT(deep, 40u);
}

// 2,000 and 4,000 containers nested with their summaries (the bound keeps 64 levels, the rest
// is the innermost level's raw text): each line walked a few times in all, not once a level.
TEST(NestedContainers, NestedContainersAreWalkedOnce) {
  for (const char* open : {"<details>\n<summary>t</summary>\n\n", "<aside>\n\n"}) {
    const bool details = open[1] == 'd';
    for (size_t n : {2000u, 4000u}) {
      std::string text;
      for (size_t k = 0; k < n; ++k) text += open;
      text += "x\n";
      for (size_t k = 0; k < n; ++k) text += details ? "\n</details>\n" : "\n</aside>\n";
      const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      MarkdownReadWork work;
      const std::vector<BlockSpec> got = markdown_to_blocks(text, {}, &work);
      EXPECT_LE(work.lines_walked, 3 * lines) << open << n;
      markdown_reader_hand_down_for_tests(false);
      MarkdownReadWork every_level;
      const std::vector<BlockSpec> want = markdown_to_blocks(text, {}, &every_level);
      markdown_reader_hand_down_for_tests(true);
      EXPECT_GT(every_level.lines_walked, 30 * lines) << open << n;
      EXPECT_EQ(blocks_json(got), blocks_json(want)) << open << n;
    }
  }
}

}  // namespace
}  // namespace vell
