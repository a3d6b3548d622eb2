#include "engine/io/to_blocks.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "engine/tests/io/block_show.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

using test::depth;
using test::show;

std::string read(std::string_view text) { return show(markdown_to_blocks(text, {})); }

size_t count_chars(const std::vector<BlockSpec>& blocks) {
  size_t n = 0;
  std::vector<const BlockSpec*> stack;
  for (const BlockSpec& b : blocks) stack.push_back(&b);
  while (!stack.empty()) {
    const BlockSpec* b = stack.back();
    stack.pop_back();
    if (b->text) n += plain_text(*b->text).size();
    for (const BlockSpec& k : b->kids) stack.push_back(&k);
  }
  return n;
}

TEST(MarkdownToBlocks, LinesBlankLinesAndEndings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb", "p:a p:b"},
      {"a\n\nb", "p:a p:b"},
      {"a\n\n\n\nb", "p:a p p p:b"},
      {"\n\na\n\n", "p:a"},
      {"", ""},
      {"\xEF\xBB\xBFx", "p:x"},
      {"a\r\nb\rc", "p:a p:b p:c"},
      {"para\n  child", "p:para[p:child]"},
      {"para\n\n    code", "p:para code:code"},
      {"- a\n  - b\n- c", "ul:a[ul:b] ul:c"},
      {"3. a\n4. b\n5. c", "ol:a{start=3} ol:b ol:c"},
      {"1. a\n2. b", "ol:a ol:b"},
      {"- [ ] t\n- [x] d", "todo:t todo:d{checked}"},
      {"# one\n#### four", "h1:one h3:four"},
      {"Title\n---", "h2:Title"},
      {"Title\n===", "h1:Title"},
      {"Title\n\n---", "p:Title divider"},
      {"```js x\ncode\n```\nafter", "code:code{lang=js} p:after"},
      {"``` a`b", "p:``` a`b"},
      {"~~~\nunclosed", "code:unclosed"},
      {"$$ x^2 $$", "equation{tex=x^2}"},
      {"$$\na\nb\n$$", "equation{tex=a\nb}"},
      {"$$ open", "p:$$ open"},
      {"> q\n> - item", "quote:q[ul:item]"},
      {"> - item", "quote[ul:item]"},
      {"<div>\nx\n\ny", "raw:<div>\nx p:y"},
      {"[r]: /x", "raw:[r]: /x"},
      {"a|b\n-|-\n1|2", "table{header_row}[row|a|b row|1|2]"},
      {"| a |\n---", "h2:| a |"},
      {"| a | b |\n|---|---|\n| 1 |", "table{header_row}[row|a|b row|1|]"},
      {"[x](page:abc)", "page_link{page=abc}"},
      {"<https://e.org>", "bookmark{url=https://e.org}"},
      {"[site](https://e.org)", "p:site"},
      {"---", "divider"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

// Display equations: the TeX of one line, of a lone inner line (kept as a view of the line),
// and of parts joined with line feeds and trimmed of them at both ends; the opening and closing
// lines' rests; indentation taken off the inner lines.
TEST(MarkdownToBlocks, DisplayEquationTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"$$\nx\n$$", "equation{tex=x}"},
      {"$$x$$", "equation{tex=x}"},
      {"$$ $$", "equation{tex=}"},
      {"$$\n$$", "equation{tex=}"},
      {"$$\n\n$$", "equation{tex=}"},
      {"$$\n\nq\n\n$$", "equation{tex=q}"},
      {"$$\n\n\na\n$$", "equation{tex=a}"},
      {"$$\na\n\nb\n$$", "equation{tex=a\n\nb}"},
      {"$$ a\n$$", "equation{tex= a}"},
      {"$$ a\nb $$", "equation{tex= a\nb }"},
      {"$$\nb $$", "equation{tex=b }"},
      {"$$\n\\$\n$$", "equation{tex=\\$}"},
      {"$$\nx\n$$\n$$\ny\n$$", "equation{tex=x} equation{tex=y}"},
      {"  $$\n    z\n  $$", "equation{tex=  z}"},
      {"$$$$", "p:$$$$"},
      {"$$ a $$ b", "p:$$ a $$ b"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

TEST(MarkdownToBlocks, Containers) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<details>\n<summary><h2>Head</h2></summary>\nbody\n</details>\nafter",
       "h2:Head{toggle}[p:body] p:after"},
      {"<details><summary>## Sub</summary>\nx\n</details>", "h2:Sub{toggle}[p:x]"},
      {"<details>\n<summary>a <b>bold</b></summary>\n</details>", "toggle:a bold"},
      {"<details><summary>s</summary>x</details>", "toggle:s[p:x]"},
      {"<details>\n<summary>o</summary>\n<details>\n<summary>i</summary>\ny\n</details>\n</"
       "details>",
       "toggle:o[toggle:i[p:y]]"},
      {"<aside>\n<img src=\"x\">\n💡 Note this\n- more\n</aside>",
       "callout:Note this{icon={\"emoji\":\"💡\"}}[ul:more]"},
      {"<aside>\n- only\n</aside>", "callout[ul:only]"},
      {"<details>\nnever closed\nstill inside", "toggle[p:never closed p:still inside]"},
      // A summary over two lines leaves what stood around it as one line.
      {"<details>\n<summary>a\nb</summary>\nx\n</details>", "toggle:a b[p:x]"},
      {"<details>\nbefore\n<summary>s\n</summary>after\nx\n</details>",
       "toggle:s[p:before p:after p:x]"},
      {"<details>\nsee the summary\n<summary>s</summary>\n</details>",
       "toggle:s[p:see the summary]"},
      {"<aside>\n\n<img src=x>\nText\n</aside>", "callout:Text"},
      {"  <details>\n  <summary>in</summary>\n  - item\n  </details>", "toggle:in[ul:item]"},
      {"> <details>\n> <summary>q</summary>\n> body\n> </details>", "quote[toggle:q[p:body]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
  auto bold = markdown_to_blocks("<details>\n<summary>a <b>bold</b></summary>\n</details>", {});
  ASSERT_EQ(bold.size(), 1u);
  ASSERT_EQ(bold[0].text->size(), 2u);
  EXPECT_TRUE((*bold[0].text)[1].marks.contains("bold"));
}

// Blocks whose one attribute is a flag (done tasks, toggles, a header row) share that set:
// a change to one block's attributes leaves the others' as they were read.
TEST(MarkdownToBlocks, FlagAttributesStayEachBlocksOwn) {
  const std::string text =
      "- [x] a\n- [x] b\n\n<details>\n<summary>s</summary>\n\nx\n\n</details>\n\n"
      "<details>\n<summary>t</summary>\n\ny\n\n</details>\n\n| a |\n| - |\n| 1 |\n\n"
      "| b |\n| - |\n| 2 |\n";
  std::vector<BlockSpec> blocks = markdown_to_blocks(text, {});
  const std::string before = show(blocks);
  std::vector<BlockSpec> again = markdown_to_blocks(text, {});
  size_t flagged = 0;
  for (BlockSpec& b : blocks) {
    if (b.attrs.empty()) continue;
    ++flagged;
    const std::string key = b.attrs.begin()->first;
    b.attrs["x"] = static_cast<long long>(1);
    b.attrs.erase(key);
  }
  EXPECT_EQ(flagged, 4u);
  EXPECT_EQ(show(again), before);
  std::vector<BlockSpec> third = markdown_to_blocks(text, {});
  EXPECT_EQ(show(third), before);
}

TEST(MarkdownToBlocks, ImagesAndAttachments) {
  struct Resolver : ImportLinkResolver {
    std::optional<LinkTargetClass> resolve_link(std::string_view target, bool) const override {
      if (target == "files/My_Photo.png") return AttachmentTarget{"a1", "my photo", true};
      if (target == "files/doc.pdf") return AttachmentTarget{"a2", "doc.pdf", false};
      return std::nullopt;
    }
  } resolver;
  MarkdownImportOptions opt;
  opt.link_resolver = &resolver;
  EXPECT_EQ(show(markdown_to_blocks("![MY PHOTO](files/My_Photo.png)", opt)), "image{att=a1}");
  EXPECT_EQ(show(markdown_to_blocks("![A sunset](files/My_Photo.png)", opt)),
            "image:A sunset{att=a1}");
  EXPECT_EQ(show(markdown_to_blocks("![Report](files/doc.pdf)", opt)), "file:Report{att=a2}");
  EXPECT_EQ(show(markdown_to_blocks("![](files/doc.pdf)", opt)), "file:doc.pdf{att=a2}");
  EXPECT_EQ(show(markdown_to_blocks("![cat](https://e.org/c.png)", opt)),
            "image:cat{url=https://e.org/c.png}");
  EXPECT_EQ(read("![x](att:9)"), "image:x{att=9}");
  EXPECT_EQ(read("[doc](att:7)"), "file:doc{att=7}");
  opt.child_pages = [](std::string_view id) { return id == "kid"; };
  EXPECT_EQ(show(markdown_to_blocks("[K](page:kid)", opt)), "child_page{page=kid}");
}

TEST(MarkdownToBlocks, EmojiWords) {
  EXPECT_TRUE(is_emoji_word("💡"));
  EXPECT_TRUE(is_emoji_word("👍🏽"));
  EXPECT_TRUE(is_emoji_word("1\xEF\xB8\x8F\xE2\x83\xA3"));  // keycap one
  EXPECT_FALSE(is_emoji_word("1"));
  EXPECT_FALSE(is_emoji_word("\xEF\xB8\x8F"));
  EXPECT_FALSE(is_emoji_word("a💡"));
  EXPECT_EQ(caption_key("  My_Photo "), "my photo");
}

// Hostile nesting: no crash, no tree deeper than the bound, no text lost.
TEST(MarkdownToBlocks, BadInputIsBoundedAndKept) {
  std::string quotes(1 << 20, '>');
  quotes += "x";
  auto q = markdown_to_blocks(quotes, {});
  EXPECT_LE(depth(q), kBlockTreeMaxDepth);
  EXPECT_NE(show(q).find(">>>x"), std::string::npos);

  std::string details;
  for (int k = 0; k < 20000; ++k) details += "<details>\n";
  details += "deep text";
  auto d = markdown_to_blocks(details, {});
  EXPECT_LE(depth(d), kBlockTreeMaxDepth);
  EXPECT_NE(show(d).find("deep text"), std::string::npos);

  std::string deeper;
  for (int k = 0; k < 3000; ++k) deeper += std::string(static_cast<size_t>(k), ' ') + "- item\n";
  auto l = markdown_to_blocks(deeper, {});
  EXPECT_LE(depth(l), kBlockTreeMaxDepth);
  EXPECT_EQ(count_chars(l), 3000u * 4);

  std::string dollars;
  for (int k = 0; k < 50000; ++k) dollars += "$$ a\n";
  EXPECT_EQ(markdown_to_blocks(dollars, {}).size(), 50000u);

  // One pasted line of opening tags that never close: no crash, the nesting bounded, the line
  // kept. (With a ">" at its very end the line is one opening tag: nothing to keep but the
  // bound.)
  for (const char* unit : {"<details ", "<aside ", "<DETAILS\t", "<details \xC3\xA9 "}) {
    for (bool closed : {false, true}) {
      std::string line;
      while (line.size() < (size_t{1} << 17)) line += unit;
      line += closed ? "end mark>" : "end mark";
      auto t = markdown_to_blocks(line, {});
      EXPECT_LE(depth(t), kBlockTreeMaxDepth) << unit;
      ConvertedBlocks v = markdown_blocks_from_text(line, false);
      EXPECT_LE(depth(v.blocks), kBlockTreeMaxDepth) << unit;
      if (closed) continue;
      EXPECT_NE(show(t).find("end mark"), std::string::npos) << unit;
      EXPECT_NE(show(v.blocks).find("end mark"), std::string::npos) << unit;
    }
  }

  // A pasted line of footnote starts that never close is text, read in one pass (a search for
  // "]" from every "[" once made half a megabyte of them take seconds).
  std::string footnotes;
  for (int k = 0; k < (1 << 18); ++k) footnotes += "[^";
  for (bool verified : {false, true}) {
    std::vector<BlockSpec> t = verified ? markdown_blocks_from_text(footnotes, false).blocks
                                        : markdown_to_blocks(footnotes, {});
    ASSERT_EQ(t.size(), 1u) << verified;
    EXPECT_EQ(count_chars(t), footnotes.size()) << verified;
  }

  std::string invalid(1 << 16, '\xFF');
  auto inv = markdown_to_blocks(invalid, {});
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(count_chars(inv), (1u << 16) * 3);
}

// 10 MB of bytes that are no UTF-8 through both readers: one paragraph of U+FFFD, one for each
// byte; the verified reader's rendering is equivalent to the bytes. Seconds of work, so it stays
// out of the sanitizer run.
TEST(SlowMarkdownReaders, TenMegabytesOfInvalidUtf8AreKept) {
  const std::string invalid(10u << 20, '\xFF');
  auto general = markdown_to_blocks(invalid, {});
  ASSERT_EQ(general.size(), 1u);
  EXPECT_EQ(count_chars(general), invalid.size() * 3);
  general.clear();
  ConvertedBlocks verified = markdown_blocks_from_text(invalid, false);
  ASSERT_EQ(verified.blocks.size(), 1u);
  ASSERT_TRUE(verified.blocks[0].text);
  EXPECT_TRUE(plain_text(*verified.blocks[0].text) == utf8_lossy_bytewise(invalid));
  EXPECT_TRUE(verified.equivalent);
  EXPECT_FALSE(verified.strict);
}

// Each line's container tags are searched once, however deep it sits, and lines are joined again
// only to keep them as one text: the work at 2n lines is at most twice that at n. The reader
// used to copy and search every line again at each of the 64 levels (seconds and gigabytes for
// a few megabytes of open tags).
TEST(MarkdownToBlocks, NestedContainersCostOnePass) {
  auto open_details = [](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += "<details>\n";
    return s + "deep text";
  };
  auto nested = [](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += "<details>\n<summary>t</summary>\n\n";
    s += "</details>";
    for (size_t k = 1; k < n; ++k) s += "\n\n</details>";
    return s;
  };
  auto asides = [](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += "<aside>\n\n<img src=x>\n";
    return s;
  };
  for (auto make : {+open_details, +nested, +asides}) {
    for (size_t n : {4000u, 8000u}) {
      std::string text = make(n);
      MarkdownReadWork work;
      auto blocks = markdown_to_blocks(text, {}, &work);
      EXPECT_LE(depth(blocks), kBlockTreeMaxDepth);
      size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      EXPECT_LE(work.lines_searched, lines) << text.substr(0, 40);
      EXPECT_LE(work.bytes_joined, text.size()) << text.substr(0, 40);
    }
  }
  MarkdownReadWork work;
  markdown_to_blocks(open_details(20000), {}, &work);
  EXPECT_GT(work.bytes_joined, 0u);  // the levels past the bound kept as one raw text
}

// The opening fence by hand against its pattern, on seeded well-formed lines of fence
// characters, line terminators, white space and characters beyond ASCII.
TEST(MarkdownToBlocks, FenceOpeningMatchesItsPattern) {
  const char* const kPieces[] = {"`",
                                 "``",
                                 "```",
                                 "~",
                                 "~~~",
                                 " ",
                                 "\t",
                                 "js",
                                 "\r",
                                 "\n",
                                 "\r\n",
                                 "\xC2\x85",
                                 "\xE2\x80\xA8",
                                 "\xE2\x80\xA9",
                                 "é",
                                 "😀",
                                 "\xC2\xA0",
                                 "x`y",
                                 "~`"};
  RE2 re(
      "^(`{3,}|~{3,})([^\\n\\r\\x{85}\\x{2028}\\x{2029}]*)"
      "(?:\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}])?\\z");
  ASSERT_TRUE(re.ok());
  std::mt19937 rng(34);
  size_t fences = 0;
  for (int round = 0; round < 80000; ++round) {
    std::string line;
    for (size_t k = rng() % 7; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    re2::StringPiece m[3];
    const bool want = re.Match(line, 0, line.size(), RE2::ANCHOR_START, m, 3);
    size_t run = 0;
    std::string_view rest;
    ASSERT_EQ(md_fence_opening(line, &run, &rest), want) << line;
    if (!want) continue;
    ++fences;
    EXPECT_EQ(run, m[1].size()) << line;
    EXPECT_EQ(rest, std::string_view(m[2].data(), m[2].size())) << line;
  }
  EXPECT_GT(fences, 3000u);
}

// Setext underlines by hand: a paragraph line over each candidate becomes a heading exactly
// when the pattern matches the underline.
TEST(MarkdownToBlocks, SetextUnderlinesMatchTheirPatterns) {
  const char* const kPieces[] = {"=", "==", "-", "--", " ", "\t", "\v", "\f", "\r", "x", "é"};
  RE2 h1(R"(^=+[\t\n\x0B\x0C\r ]*\z)");
  RE2 h2(R"(^-+[\t\n\x0B\x0C\r ]*\z)");
  std::mt19937 rng(35);
  for (int round = 0; round < 4000; ++round) {
    std::string under;
    for (size_t k = 1 + rng() % 5; k-- > 0;) under += kPieces[rng() % std::size(kPieces)];
    if (under.find('\r') != std::string::npos) continue;  // a CR ends the line
    std::string_view trimmed = under;
    while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t')) trimmed.remove_prefix(1);
    const bool heading = RE2::PartialMatch(trimmed, h1) || RE2::PartialMatch(trimmed, h2);
    std::vector<BlockSpec> blocks = markdown_to_blocks("Title\n" + under, {});
    ASSERT_FALSE(blocks.empty()) << under;
    if (heading) {
      EXPECT_EQ(blocks[0].type, trimmed[0] == '=' ? "h1" : "h2") << under;
      EXPECT_EQ(blocks.size(), 1u) << under;
    } else {
      EXPECT_EQ(blocks[0].type, "p") << under;
    }
  }
}

// Both readers hand each finished top-level tree over and free its nodes as they go; the
// blocks must be those of holding every node to the end. Texts of thousands of blocks (many
// chunks of nodes freed), of every construct, with refused containers holding kept ones (met
// again by the top level later), kept containers after prose (read before it), lists running
// on across containers, and the strict re-reading.
TEST(MarkdownReaders, HandingOverGivesTheWholeReadingsBlocks) {
  const char* const pieces[] = {
      "# Heading _x_\n",
      "para line\n",
      "\n",
      "\n\n",
      "- item\n",
      "  - nested\n",
      "    1. num\n",
      "1. one\n",
      "2. two\n",
      "7. seven\n",
      "- [x] done\n",
      "- [ ] todo\n",
      "> quote\n",
      "> - quoted item\n",
      "| a | b |\n| --- | --- |\n| 1 | 2 |\n",
      "```js\nlet x;\n```\n",
      "$$\nx^2\n$$\n",
      "$$\n",
      "<details>\n<summary>More</summary>\n\nhidden\n\n</details>\n",
      "<details>\n<summary>## H</summary>\n\n- a\n  - b\n\n</details>\n",
      "<aside>\n💡 Note\n\n</aside>\n",
      "<aside>\nNote\n\ntext\n\n</aside>\n",
      "<details>\n<summary>x</summary>\nno blank\n</details>\n",
      "<details>\nbad\n<aside>\nin\n\nkid\n\n</aside>\n</details>\n",
      "<details>\n<summary>Out</summary>\n\n<aside>\n💡 In\n\n</aside>\n\n</details>\n",
      "<details>\n<summary>Bad</summary>\n\n<details>\n<summary>In</summary>\n\nk\n\n</details>\n"
      "#### raw\n\n</details>\n",
      "<details>\n",
      "</details>\n",
      "<aside>\n",
      "</aside>\n",
      "<summary>S</summary>\n",
      "---\n",
      "![cat](att:a1)\n",
      "[f](att:f1)\n",
      "#### raw\n",
      "    indented code\n",
      "text\r\n",
      "\xff bad\n",
      "[ref]: https://e.org\n",
      "Setext\n===\n",
      "<div>\nhtml\n</div>\n",
      "  para indented\n",
      "* star **bold** and *em*\n",
  };
  std::mt19937 rng(47);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  auto json = [](const std::vector<BlockSpec>& blocks) {
    std::string out;
    json_write(out, JsonValue(blocks_to_json(blocks)));
    return out;
  };
  for (int round = 0; round < 24; ++round) {
    std::string text;
    // A few rounds of only the kept plain forms, so the verified reader keeps its trees.
    const size_t limit = round % 3 == 0 ? 21 : std::size(pieces);
    std::uniform_int_distribution<size_t> pick(0, limit - 1);
    const size_t count = 500 + static_cast<size_t>(round) * 150;
    for (size_t k = 0; k < count; ++k) text += pieces[round % 3 == 0 ? pick(rng) : piece(rng)];
    if (round % 4 == 1) text.pop_back();
    markdown_readers_streaming_for_tests(false);
    const std::string whole = json(markdown_to_blocks(text, {}));
    const ConvertedBlocks vw = markdown_blocks_from_text(text, false);
    markdown_readers_streaming_for_tests(true);
    EXPECT_EQ(json(markdown_to_blocks(text, {})), whole) << "round " << round;
    const ConvertedBlocks vs = markdown_blocks_from_text(text, false);
    EXPECT_EQ(json(vs.blocks), json(vw.blocks)) << "round " << round;
    EXPECT_EQ(vs.exact, vw.exact) << "round " << round;
    EXPECT_EQ(vs.equivalent, vw.equivalent) << "round " << round;
    EXPECT_EQ(vs.strict, vw.strict) << "round " << round;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The split as the rule states it: the plain text's first word (the whole text when it has no
// space or starts with one), inside a first segment that is a text run, and the rest sliced
// after the word and its space.
std::optional<LeadingIcon> split_leading_icon_by_rule(const RichText& text) {
  std::string plain = plain_text(text);
  if (plain.empty()) return std::nullopt;
  size_t space = plain.find(' ');
  std::string word = (space == std::string::npos || space == 0) ? plain : plain.substr(0, space);
  uint64_t len = text_len_utf16(word);
  if (len > 16 || !is_emoji_word(word)) return std::nullopt;
  if (text.empty() || text[0].is_embed() || text[0].len_utf16() < len) return std::nullopt;
  LeadingIcon out;
  out.icon = word;
  if (word.size() < plain.size())
    out.rest = rich_text_slice(text, len + 1, rich_text_len_utf16(text));
  return out;
}

// Texts of emoji words, spaces, letters, marks and embeds in one to four segments: the split
// read from the first run alone is the rule's split.
TEST(MarkdownToBlocks, LeadingIconsFromTheFirstRunAreTheRulesSplit) {
  const char* const kPieces[] = {
      "💡", " ", "  ", "Note",         "👍🏽", "1\xEF\xB8\x8F\xE2\x83\xA3", "\xE2\x80\x8D",
      "a", "é", "😀😀", "\xEF\xB8\x8F", "#"};
  std::mt19937 rng(58);
  size_t icons = 0, rests = 0;
  for (int round = 0; round < 30000; ++round) {
    RichText text;
    const size_t segments = 1 + rng() % 4;
    for (size_t s = 0; s < segments; ++s) {
      if (rng() % 8 == 0) {
        JsonObject embed;
        json_map_insert(embed, "m", JsonValue(std::string("att")));
        text.push_back(RichSegment::make_embed(std::move(embed)));
        continue;
      }
      std::string t;
      for (size_t k = 1 + rng() % 4; k-- > 0;) t += kPieces[rng() % std::size(kPieces)];
      MarkAttrs marks;
      if (rng() % 3 == 0) marks["bold"] = JsonValue(true);
      text.push_back(RichSegment::run(t, marks));
    }
    const std::optional<LeadingIcon> got = split_leading_icon(text);
    const std::optional<LeadingIcon> want = split_leading_icon_by_rule(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << plain_text(text);
    if (!got) continue;
    ++icons;
    rests += !want->rest.empty();
    EXPECT_EQ(got->icon, want->icon) << plain_text(text);
    EXPECT_TRUE(rich_text_eq(got->rest, want->rest)) << plain_text(text);
  }
  EXPECT_GT(icons, 2000u);
  EXPECT_GT(rests, 1000u);
}

// A first run whose first 64 bytes are already more than an icon's 16 units rules an icon
// out early: long runs around that bound (continuation bytes, which count no unit, among
// them) against the rule.
TEST(MarkdownToBlocks, LeadingIconsOfLongFirstRunsAreTheRulesSplit) {
  const char* const kPieces[] = {"💡", " ", "a", "é", "😀😀", "\xEF\xB8\x8F", "\x80\x80\x80",
                                 "\xbf", "\xE2\x80\x8D", "Note"};
  std::mt19937 rng(59);
  size_t icons = 0, long_runs = 0;
  for (int round = 0; round < 20000; ++round) {
    RichText text;
    for (size_t s = 1 + rng() % 2; s-- > 0;) {
      std::string t;
      // Mostly no space, so the first word is the whole first run.
      const bool spaced = rng() % 4 == 0;
      for (size_t k = 1 + rng() % 30; k-- > 0;) {
        const char* piece = kPieces[rng() % std::size(kPieces)];
        if (!spaced && piece[0] == ' ') continue;
        t += piece;
      }
      text.push_back(RichSegment::run(t));
    }
    long_runs += text[0].text.size() > 64;
    const std::optional<LeadingIcon> got = split_leading_icon(text);
    const std::optional<LeadingIcon> want = split_leading_icon_by_rule(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << plain_text(text);
    if (!got) continue;
    ++icons;
    EXPECT_EQ(got->icon, want->icon) << plain_text(text);
    // The rest is the rule's slice on well-formed text, all the readers give (a run cut by
    // bytes and one sliced by units part on ill-formed bytes).
    if (is_well_formed_utf8(plain_text(text))) {
      EXPECT_TRUE(rich_text_eq(got->rest, want->rest)) << plain_text(text);
    }
  }
  EXPECT_GT(icons, 200u);
  EXPECT_GT(long_runs, 5000u);
}

// Words decoded in place are judged as their characters one by one: keycaps, joiners,
// variation selectors, skin tones, letters, and ill-formed bytes (which take the other way).
TEST(MarkdownToBlocks, EmojiWordsMatchTheCharacterWalk) {
  auto by_chars = [](std::string_view word) {
    std::vector<char32_t> chars = decode_chars(word);
    bool keycap = std::find(chars.begin(), chars.end(), U'\u20E3') != chars.end();
    bool counted = false;
    for (char32_t c : chars) {
      bool ignored = c == 0xFE0E || c == 0xFE0F || c == 0x200D || c == 0x20E3 ||
                     (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
      if (ignored) continue;
      bool counts = (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2B00 && c <= 0x2BFF) ||
                    (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2190 && c <= 0x21FF) ||
                    (c >= 0x2600 && c <= 0x27BF) || (c >= 0x3030 && c <= 0x303D) || c == 0xA9 ||
                    c == 0xAE || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 ||
                    c == 0x3297 || c == 0x3299;
      if (counts || (keycap && ((c >= '0' && c <= '9') || c == '#' || c == '*'))) {
        counted = true;
        continue;
      }
      return false;
    }
    return counted;
  };
  const char* const kPieces[] = {"💡",
                                 "1",
                                 "#",
                                 "*",
                                 "\xE2\x83\xA3",
                                 "\xEF\xB8\x8F",
                                 "\xE2\x80\x8D",
                                 "🏽",
                                 "a",
                                 "©",
                                 "\xF3\xA0\x80\xA0",
                                 "\xE2\x8C\x9A",
                                 "\xff",
                                 "\xE2\x83"};
  std::mt19937 rng(59);
  size_t yes = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string word;
    for (size_t k = 1 + rng() % 4; k-- > 0;) word += kPieces[rng() % std::size(kPieces)];
    const bool want = by_chars(word);
    yes += want;
    EXPECT_EQ(is_emoji_word(word), want) << word;
  }
  EXPECT_GT(yes, 3000u);
}

// The top level's list is reserved for the most blocks the lines allow; a text of few blocks
// over many lines (code, a table, a container) does not keep that room.
TEST(MarkdownToBlocks, TheBlockListKeepsNoRoomFarBeyondItsBlocks) {
  std::string fence = "```\n";
  for (int k = 0; k < 20000; ++k) fence += "code line\n";
  fence += "```\n";
  std::string table = "| a | b |\n| --- | --- |\n";
  for (int k = 0; k < 20000; ++k) table += "| 1 | 2 |\n";
  std::string prose;
  for (int k = 0; k < 20000; ++k) prose += "line\n\n";
  // Blank lines before the first block and after the last make no blocks.
  const std::string blanks(200000, '\n');
  std::string short_lines;
  for (int k = 0; k < 20000; ++k) short_lines += "a\n";
  for (const std::string& text :
       {fence, table, fence + prose, prose, blanks, blanks + "x" + blanks, short_lines}) {
    const std::vector<BlockSpec> blocks = markdown_to_blocks(text, {});
    EXPECT_LE(blocks.capacity(), 4 * blocks.size() + 4) << blocks.size();
  }
  EXPECT_EQ(markdown_to_blocks(prose, {}).size(), 20000u);
  EXPECT_EQ(markdown_to_blocks(short_lines, {}).size(), 20000u);
  EXPECT_EQ(markdown_to_blocks(blanks + "x" + blanks, {}).size(), 1u);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

std::string blocks_json(const std::vector<BlockSpec>& blocks) {
  std::string out;
  json_write(out, JsonValue(blocks_to_json(blocks)));
  return out;
}

// A seeded text of `pieces`: every hundredth round `long_count` of them (a long paste), else up
// to 60; every third round on one line.
template <size_t N>
std::string seeded_pieces_text(std::mt19937& rng, const char* const (&pieces)[N], int round,
                               size_t long_count) {
  std::string text;
  const size_t count = round % 100 == 0 ? long_count : 1 + rng() % 60;
  for (size_t k = 0; k < count; ++k) text += pieces[rng() % N];
  if (round % 3 == 0) std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Seeded texts of container and summary tags among letters beyond ASCII ("ſ" inside tag names
// too), invalid bytes, quote markers, indentation and line ends, some of them one long line:
// the hand-written searches and what the levels hand down give the blocks of the reading that
// searches lines beyond ASCII with the patterns and every level's line again.
TEST(MarkdownToBlocks, HandedDownSearchesGiveThePatternsBlocks) {
  const char* const kPieces[] = {
      "<details", "<DETAILS", "<details ", "<details>", "</details>", "</DETAILS >", "<aside",
      "<aside ", "<aside>", "</aside>", "</aside\t>", "<summary>", "</summary>", "<summary ",
      "<\xC5\xBFummary>", "</\xC5\xBFummary>", "<detail\xC5\xBF>", "<a\xC5\xBFide>",
      "</a\xC5\xBFide>", "<detail\xC5\xBF ", "</detail\xC5\xBF>", "\xC3\xA9", "\xC5\xBF",
      "\xE2\x84\xAA", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xFF", "\xC5", "\xED\xA0\x80",
      "\xC0\xAF", ">", "<", "/", " ", "\t", "x", "text ", "\n", "\n\n", "    ", "> ",
      "<img src=x>", "# h", "<b>", "</strong>", "\r\n", "\xC2\xA0", "\xF0\x9F\x92\xA1 ", "ummary",
      "<details>ummary"};
  std::mt19937 rng(2028);
  size_t nested = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = seeded_pieces_text(rng, kPieces, round, 3000);
    markdown_reader_hand_down_for_tests(false);
    const std::vector<BlockSpec> want = markdown_to_blocks(text, {});
    markdown_reader_hand_down_for_tests(true);
    const std::vector<BlockSpec> got = markdown_to_blocks(text, {});
    ASSERT_EQ(blocks_json(got), blocks_json(want)) << "round " << round << ": " << text;
    nested += depth(got) >= 3;
  }
  EXPECT_GT(nested, 300u);
}

// Seeded texts of code blocks, callouts, attachments and equations, repeated and nested: the
// blocks that share the last set of the same language, icon, attachment or TeX are those of
// the reading that makes a set for each; a change to one block's attributes leaves every
// other block's as read.
TEST(MarkdownToBlocks, RepeatedAttributesShareAndStayEachBlocksOwn) {
  const char* const kPieces[] = {
      "```js\nlet x;\n```\n", "```py\n```\n", "```js extra\nc\n```\n",
      "~~~averyveryverylonglanguagename\nc\n~~~\n", "```\nplain\n```\n",
      "<aside>\n\xF0\x9F\x92\xA1 Note\n</aside>\n", "<aside>\n\xF0\x9F\x94\xA5 hot\n</aside>\n",
      "<aside>\n\xF0\x9F\x92\xA1\n</aside>\n", "![cat](att:a1)\n", "![](att:a2)\n", "[doc](att:a1)\n",
      "![x](att:averyveryverylongattachmentid)\n", "![cat](att:a1) tail\n", "$$\nx^2\n$$\n",
      "$$\ny\n$$\n", "$$\n$$\n", "$$\nan equation longer than fifteen\n$$\n", "- ", "  ", "> ",
      "- [x] ", "\n", "text\n", "<details>\n<summary>s</summary>\n\n", "</details>\n"};
  std::mt19937 rng(2031);
  size_t shared = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = seeded_pieces_text(rng, kPieces, round, 2000);
    markdown_reader_repeated_attrs_for_tests(false);
    const std::vector<BlockSpec> want = markdown_to_blocks(text, {});
    markdown_reader_repeated_attrs_for_tests(true);
    std::vector<BlockSpec> got = markdown_to_blocks(text, {});
    ASSERT_EQ(blocks_json(got), blocks_json(want)) << "round " << round << ": " << text;
    // Every block with attributes given a value of its own, then each read back.
    std::vector<BlockSpec*> with;
    std::vector<BlockSpec*> stack;
    for (BlockSpec& b : got) stack.push_back(&b);
    std::vector<const void*> sets;
    while (!stack.empty()) {
      BlockSpec* b = stack.back();
      stack.pop_back();
      if (!b->attrs.empty()) {
        with.push_back(b);
        sets.push_back(b->attrs.begin());
      }
      for (BlockSpec& k : b->kids) stack.push_back(&k);
    }
    std::sort(sets.begin(), sets.end());
    shared += sets.size() - static_cast<size_t>(std::unique(sets.begin(), sets.end()) - sets.begin());
    for (size_t k = 0; k < with.size(); ++k) {
      const std::string key = with[k]->attrs.begin()->first;
      with[k]->attrs[key] = "v" + std::to_string(k);
    }
    for (size_t k = 0; k < with.size(); ++k) {
      const std::string key = with[k]->attrs.begin()->first;
      const std::string* v = with[k]->attrs.at(key).as_string();
      ASSERT_TRUE(v != nullptr && *v == "v" + std::to_string(k)) << "round " << round << ": " << text;
    }
    ASSERT_EQ(blocks_json(markdown_to_blocks(text, {})), blocks_json(want)) << "round " << round;
  }
  EXPECT_GT(shared, 3000u);
}

// Long seeded texts of blocks that the reader builds in nodes (items with children, quotes,
// tables, containers, code and equations nested in items), so that chunks of nodes are given
// back and made afresh many times over: the blocks of the reading that keeps all its nodes.
TEST(MarkdownToBlocks, GivenBackNodeChunksReadAsFresh) {
  const char* const kPieces[] = {
      "- a\n  - b\n", "1. n\n   - m\n", "> q\n> - r\n", "| a | b |\n| - | - |\n| 1 | 2 |\n",
      "<details>\n<summary>s</summary>\n\nx\n\n</details>\n", "<aside>\n\xF0\x9F\x92\xA1 n\n</aside>\n",
      "- ```js\n  c\n  ```\n", "- $$\n  x\n  $$\n", "- [x] t\n  child\n", "p\n", "\n", "\n\n\n",
      "  indented\n", "- ![c](att:a1)\n", "Setext\n---\n"};
  std::mt19937 rng(2032);
  for (int round = 0; round < 12; ++round) {
    std::string text;
    const size_t count = 1000 + rng() % 3000;
    for (size_t k = 0; k < count; ++k) text += kPieces[rng() % std::size(kPieces)];
    markdown_readers_streaming_for_tests(false);
    const std::vector<BlockSpec> want = markdown_to_blocks(text, {});
    markdown_readers_streaming_for_tests(true);
    ASSERT_EQ(blocks_json(markdown_to_blocks(text, {})), blocks_json(want)) << "round " << round;
  }
}

// Seeded texts of many lines of containers (opened at the margin or indented, closed or not),
// summaries, link definitions at every indentation, quotes, fences and blank lines: what the
// levels of a container take from the level around it (no definition, no summary, lines left
// as they are) gives the blocks of each level reading its lines again.
TEST(MarkdownToBlocks, LevelsTakeTheirLinesFromTheLevelAround) {
  const char* const kPieces[] = {
      "<details>\n", "<details>", "</details>\n", "<aside>\n", "<aside>", "</aside>\n",
      "<summary>s</summary>\n", "<summary>", "</summary>\n", "ummary\n", "[a]: /x\n",
      " [b]: /y\n", "   [c]: /z\n", "    [d]: /w\n", "[e]\n", "[e]: \n", "see [a]\n", "x\n",
      "text ", "\n", "\n\n", " ", "  ", "    ", "\t", "> ", ">", "```\n", "$$\n", "- ",
      "1. ", "<img src=x>\n", "\xF0\x9F\x92\xA1 ", "<details>x</details>\n",
      "<details><summary>t</summary>\n", "\xC5\xBF", "\r\n"};
  // A container closed on its opening line, inside one whose scan met a closing tag: the
  // closed one's scan goes over no line, so it finds nothing for the levels inside.
  const std::string kClosedOnItsLine = "<details><details>x</details>\n\t<details>\n</details>\n";
  markdown_reader_hand_down_for_tests(false);
  const std::vector<BlockSpec> closed_want = markdown_to_blocks(kClosedOnItsLine, {});
  markdown_reader_hand_down_for_tests(true);
  EXPECT_EQ(blocks_json(markdown_to_blocks(kClosedOnItsLine, {})), blocks_json(closed_want));
  std::mt19937 rng(2044);
  size_t nested = 0, defined = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t pieces = round % 100 == 0 ? 2000 : 1 + rng() % 80;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    // Some texts with each line one column deeper than the last.
    if (round % 4 == 0) {
      std::string deeper;
      size_t column = 0;
      for (char c : text) {
        deeper += c;
        if (c == '\n') deeper.append(++column % 40, ' ');
      }
      text = std::move(deeper);
    }
    markdown_reader_hand_down_for_tests(false);
    const std::vector<BlockSpec> want = markdown_to_blocks(text, {});
    markdown_reader_hand_down_for_tests(true);
    const std::vector<BlockSpec> got = markdown_to_blocks(text, {});
    ASSERT_EQ(blocks_json(got), blocks_json(want)) << "round " << round << ": " << text;
    nested += depth(got) >= 3;
    defined += text.find("]: /") != std::string::npos;
  }
  EXPECT_GT(nested, 300u);
  EXPECT_GT(defined, 1500u);
}

// Many lines of unclosed containers, one a line or each one column deeper: each level takes
// from the level around it that its lines hold no summary, and that they hold no definition
// when it did not cut them, so such text is scanned a few times in all, not once a level.
TEST(MarkdownToBlocks, UnclosedContainerLinesAreSearchedOnce) {
  const char* const kLines[] = {"<details>\n\n", "<aside>\n\n", "```\n<details>\n",
                                "<details>\n", "<aside>\nx\n"};
  for (const char* unit : kLines) {
    for (bool deeper : {false, true}) {
      std::string text;
      for (size_t column = 0; text.size() < 60000; ++column) {
        if (deeper) text.append(column, ' ');
        text += unit;
      }
      MarkdownReadWork work;
      const std::vector<BlockSpec> got = markdown_to_blocks(text, {}, &work);
      const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      EXPECT_LE(work.bytes_searched, 4 * text.size()) << unit << " " << deeper;
      // (A level that cuts its lines' indentation may make a definition of one: it looks
      // again, at the first four bytes of each line.)
      if (!deeper) {
        EXPECT_LE(work.lines_scanned, 3 * lines) << unit;
      }
      markdown_reader_hand_down_for_tests(false);
      MarkdownReadWork every_level;
      const std::vector<BlockSpec> want = markdown_to_blocks(text, {}, &every_level);
      // Read again at each level, the lines are gone over once a level.
      EXPECT_GT(every_level.lines_scanned, 16 * lines) << unit << " " << deeper;
      markdown_reader_hand_down_for_tests(true);
      EXPECT_EQ(blocks_json(got), blocks_json(want)) << unit << " " << deeper;
      EXPECT_LE(depth(got), kBlockTreeMaxDepth) << unit;
    }
  }
}

// One pasted line of tags that nests to the bound (or of a container and its text): read a
// few times in all, not once for each of the 64 levels, at n and 2n bytes; the blocks are the
// patterns' reading, every byte kept.
TEST(MarkdownToBlocks, PastedContainerLinesAreSearchedOnce) {
  const char* const kUnits[] = {"<details ",       "<aside ",         "<details \xC3\xA9 ",
                                "<details>",       "<aside>",         "<detail\xC5\xBF ",
                                "<a\xC5\xBFide>",  "<details>\xC3\xA9", "<DETAILS\t",
                                "<details><summary ", "<aside><aside \xE2\x84\xAA",
                                "<aside \xC5\xBF>", "<details \xC5\xBF", "<details>ummary ",
                                "<aside>ummary"};
  size_t deep = 0;
  // Each line also with "ummary" at its end: a summary may start anywhere before it.
  for (size_t u = 0; u < 2 * std::size(kUnits); ++u) {
    const char* unit = kUnits[u % std::size(kUnits)];
    for (size_t size : {size_t{40000}, size_t{80000}}) {
      std::string text;
      while (text.size() < size) text += unit;
      if (u >= std::size(kUnits)) text += "ummary";
      MarkdownReadWork work;
      const std::vector<BlockSpec> got = markdown_to_blocks(text, {}, &work);
      EXPECT_LE(work.bytes_searched, 4 * text.size()) << unit << " " << size;
      EXPECT_LE(work.bytes_joined, text.size()) << unit;
      EXPECT_LE(depth(got), kBlockTreeMaxDepth) << unit;
      markdown_reader_hand_down_for_tests(false);
      MarkdownReadWork every_level;
      const std::vector<BlockSpec> want = markdown_to_blocks(text, {}, &every_level);
      markdown_reader_hand_down_for_tests(true);
      EXPECT_EQ(blocks_json(got), blocks_json(want)) << unit;
      // The count is of bytes read: reading the line again at each level shows in it.
      if (depth(want) >= kBlockTreeMaxDepth / 2) {
        ++deep;
        EXPECT_GT(every_level.bytes_searched, 16 * text.size()) << unit;
      }
      EXPECT_GE(count_chars(got) + 64 * 20, text.size()) << unit;
    }
  }
  EXPECT_GE(deep, 28u);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// A resolver that takes some addresses as pages, attachments or other addresses, as a page's
// own resolver may.
struct SomeLinksResolver : ImportLinkResolver {
  std::optional<LinkTargetClass> resolve_link(std::string_view target, bool) const override {
    if (target == "https://e.org/page") return PageTarget{"p1"};
    if (target == "https://e.org/file") return AttachmentTarget{"a1", "f", false};
    if (target == "http://e.org/moved") return UrlTarget{"https://e.org/new"};
    return std::nullopt;
  }
};

std::string segments_json(const RichText& text) {
  std::string out;
  json_write(out, JsonValue(rich_text_segments_to_json(text)));
  return out;
}

// Lines of prose, emphasis, code spans and links, with near misses of each: whatever the hand
// reading of a marked line takes is the parser's reading, with either resolver and with inline
// math on or off.
TEST(MarkdownToBlocks, SimpleMarkedLinesReadAsTheParserReadsThem) {
  // What the hand reading takes, and near misses of each construct.
  const char* const kPieces[] = {
      "word", "Word", "x", "9", " ", " ", " ", ",", ".", ";", ":", "?", "'", "\"", "-", "/", "(",
      ")", "!", "*a*", "**b c**", "*a b*", "**bold**", "*it*", "`code`", "`a b`", "`*x*`",
      "`[a](b)`", "`_x_`", "`#=+~^|{}%@`", "[a link](https://e.org/x)",
      "[b](http://e.org/a-b_c?d=1#e)", "[c](https://e.org/page)", "[e](http://e.org/moved)",
      "*-a*", "*a-*", "**a.**", "*(a)*", "(*a*)", "*a*b", "a*b*", "**a**b", "a**b**",
      "[x y](https://e.org/~a+b@c:d)", "_a_", "__b c__", "_a b_", "(_a_)", "_a_b", "a_b_",
      "*a*_b_", "_a_*b*", "__a__**b**", "_a_ _b_", "_-a_", "_a-_", "__a_", "_a__", "'_a_'",
  };
  const char* const kNearMisses[] = {
      "  ", "*", "**", "***", "`", "``", "[", "]", "](", "](https://e.org/x)", "_", "__", "\\",
      "&", "&amp;", "<", "<br>", "$", "$x$", "#", "=", "+", "~", "~~", "^", "|", "{", "}", "%",
      "@", "\t", "\xC3\xA9", "\xEF\xBF\xBC", "http", "HTTP", "www.", "https://e.org", "` a`",
      "`a `", "[d](https://e.org/file)", "[f](ftp://e.org)", "[g](https://e.org/x \"t\")",
      "[h](https://)", "[ i](https://e.org)", "[j ](https://e.org)", "[](https://e.org)",
      "![k](https://e.org/k.png)", "[l](page:p)", "[m](att:m)", "[n](https://e.org/(x))",
      "[o](https://e.org/&amp;)", "[p](<https://e.org>)", "[q](https://e.org/%20)",
      "[r](https://e.org/www.x)", "[s](https://e.org/http)", "*a**", "**a*", "`a``", "``a`",
      "*a `b` c*", "**[a](https://e.org)**", "[*a*](https://e.org)", "[`a`](https://e.org)",
      "user:x", "date:2024-01-01", "[u](user:x)", "a@b.org", "* a*", "*a *", "\n", "\r",
      "~a~", "~~a b~~", "a~b", "&x;", "@a",
      "#", "=", "+", "^", "|", "{", "}", "%", ">", "a+b", "10%", "x=y", "->", "{x}", "*a+b*",
      "[a|b](https://e.org/x)", "==a==", "++a++", "%%a%%", "^a^",
  };
  std::mt19937 rng(5150);
  const SomeLinksResolver some;
  const ImportLinkResolver* const resolvers[] = {&no_link_resolver(), &some};
  size_t taken = 0, linked = 0, rounds = 200000;
  for (size_t round = 0; round < rounds; ++round) {
    std::string line;
    const size_t pieces = 1 + rng() % 12;
    for (size_t k = 0; k < pieces; ++k)
      line += rng() % 10 == 0 ? kNearMisses[rng() % std::size(kNearMisses)]
                              : kPieces[rng() % std::size(kPieces)];
    const ImportLinkResolver& resolver = *resolvers[round % 2];
    const std::optional<RichText> got = md_simple_marked_segments(line, resolver);
    if (!got) continue;
    ++taken;
    linked += line.find("](") != std::string::npos;
    for (bool math : {false, true}) {
      const std::optional<RichText> want =
          inline_markdown_segments(line, resolver, math, true, false);
      ASSERT_TRUE(want.has_value()) << line;
      ASSERT_EQ(segments_json(*got), segments_json(*want)) << "round " << round << ": " << line;
    }
  }
  // Enough lines of each kind are taken for the comparison to mean something.
  EXPECT_GT(taken, rounds / 8);
  EXPECT_GT(linked, taken / 5);
}

// Long lines (past the hand reading's array of pieces, and past its long-line way's bound) of
// emphasis runs, prose, code spans and links, pasted runs of one unit among them ("*a" above
// all), with at most one near miss anywhere, early or late: what the hand reading takes is the
// parser's reading, the strict one too when no resolver takes a link.
TEST(MarkdownToBlocks, LongMarkedLinesReadAsTheParserReadsThem) {
  // Joined by the separators below, each piece is taken; the last two hold a code span and a
  // link.
  const char* const kPieces[] = {"*a*",
                                 "a",
                                 "b",
                                 "word",
                                 "9",
                                 "*b c*",
                                 "**b**",
                                 "**bold words**",
                                 "_a_",
                                 "__b__",
                                 "(_c_)",
                                 "*x*a",
                                 "a*b*",
                                 "*a*b*c*",
                                 "(*a*)",
                                 "x!",
                                 "*a*'s",
                                 "`code`",
                                 "[a link](https://e.org/x)"};
  const size_t kRunPieces = std::size(kPieces) - 2;
  const char* const kSeparators[] = {" ", ", ", "; ", " - ", ". ", " (a) "};
  const char* const kUnits[] = {"*a", "*ab", "*a ",  "_a ",    "*a* ", "**a**b", "*a*b", "a*b*",
                                "*1", "**a", "_a_ ", "__a__ ", "*a*_", "*a*b*c", "*ab*c"};
  const char* const kNearMisses[] = {
      "*",     "**",   "***",   "_",    "a_b_",     "*a*_b_", "_a_*b*",
      "*a **", "*-a*", " ",     " *a*", "*a *",     "http",   "WWW.",
      "[",     "`",    "~",     "#",    "\xC3\xA9", "*a**",   "_a__",
      "__a_",  "\\",   "&amp;", "<br>", "$x$",      "**a.**", "[c](https://e.org/page)"};
  std::mt19937 rng(2026);
  const SomeLinksResolver some;
  const ImportLinkResolver* const resolvers[] = {&no_link_resolver(), &some};
  size_t taken = 0, long_way = 0, pasted = 0;
  const size_t rounds = test::kSanitized ? 400 : 4000;
  for (size_t round = 0; round < rounds; ++round) {
    // Around 512 bytes, and far past.
    const size_t size = round % 5 == 0 ? 480 + rng() % 64 : 512 + rng() % 8000;
    std::string line;
    if (round % 3 == 0) {
      const std::string unit = kUnits[rng() % std::size(kUnits)];
      while (line.size() < size) line += unit;
      if (rng() % 2 == 0) line += kPieces[rng() % std::size(kPieces)];
    } else {
      line = "x";
      while (line.size() < size) {
        line += kSeparators[rng() % std::size(kSeparators)];
        line += kPieces[rng() % (round % 3 == 1 ? kRunPieces : std::size(kPieces))];
      }
    }
    if (rng() % 3 == 0) {
      const size_t at = rng() % 4 == 0 ? line.size() - rng() % 8 : rng() % line.size();
      line = line.substr(0, at) + kNearMisses[rng() % std::size(kNearMisses)] + line.substr(at);
    }
    const ImportLinkResolver& resolver = *resolvers[round % 2];
    const std::optional<RichText> got = md_simple_marked_segments(line, resolver);
    if (!got) continue;
    ++taken;
    const bool plain_runs = line.size() >= 512 && line.find_first_of("`[") == std::string::npos;
    long_way += plain_runs;
    pasted += round % 3 == 0 && got->size() > 100;
    const std::optional<RichText> want =
        inline_markdown_segments(line, resolver, false, true, false);
    ASSERT_TRUE(want.has_value()) << line;
    ASSERT_EQ(segments_json(*got), segments_json(*want)) << "round " << round << ": " << line;
    if (&resolver == &no_link_resolver() && plain_runs) {
      bool lossy = true;
      const std::optional<RichText> strict =
          inline_markdown_segments(line, no_link_resolver(), false, false, false, &lossy);
      ASSERT_TRUE(strict.has_value()) << line;
      ASSERT_FALSE(lossy) << line;
      ASSERT_EQ(segments_json(*got), segments_json(*strict)) << "round " << round << ": " << line;
    }
  }
  // Enough lines of each kind are taken for the comparison to mean something.

  EXPECT_GT(taken, rounds / 6);
  EXPECT_GT(long_way, taken / 4);
  EXPECT_GT(pasted, rounds / 30);
}

// Lines the hand reading takes and refuses, as a table.
// The bare address test sixteen places at a time against a place at a time: seeded lines of
// the words' letters in both cases, dots and other bytes, of every length around the steps,
// with the words at every place of a step and across two, and each count of "http" allowed.
TEST(MarkdownToBlocks, AddressTestByBlocksAsByPlaces) {
  const char* const kPieces[] = {"http", "HTTP", "hTtP", "www.", "WwW.", "www", "htt", "h",
                                 "t",    "p",    "w",    ".",    " ",    "x",   "\xC8", "\xE8",
                                 "hhttp", "wwww.", "P",  "ttp"};
  std::mt19937 rng(20);
  size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const size_t want = rng() % 60;
    while (line.size() < want) {
      line += rng() % 3 == 0 ? kPieces[rng() % std::size(kPieces)] : std::string(1, static_cast<char>('a' + rng() % 4));
    }
    const size_t allowed = rng() % 4;
    for (size_t cut = 0; cut < 3 && cut <= line.size(); ++cut) {
      const std::string_view s = std::string_view(line).substr(cut);
      const bool by_blocks = md_holds_address_start_for_tests(s, allowed);
      md_address_blocks_for_tests(false);
      const bool by_places = md_holds_address_start_for_tests(s, allowed);
      md_address_blocks_for_tests(true);
      ASSERT_EQ(by_blocks, by_places) << testing::PrintToString(std::string(s)) << " " << allowed;
      found += by_blocks;
    }
  }
  EXPECT_GT(found, 1000u);
}

TEST(MarkdownToBlocks, SimpleMarkedLinesTakenAndRefused) {
  struct Case {
    const char* line;
    bool taken;
  };
  const Case kCases[] = {
      {"A paragraph with **bold**, `code` and [a link](https://e.org/x).", true},
      {"Heading with *emphasis*", true},
      {"plain words only", true},
      {" plain words, (only) ", true},
      {"plain http://e.org www.e.org", true},
      {"", false},
      {" *a*", false},
      {"*a* ", false},
      {"*a**", false},
      {"***a***", false},
      {"*a**b*", false},
      {"**a***b*", false},
      {"*a *", false},
      {"* a*", false},
      {"`a``", false},
      {"` a `", false},
      {"![a](https://e.org)", false},
      {"[a](page:x)", false},
      {"[a](https://e.org) and http://e.org", false},
      {"see www.e.org *now*", false},
      {"[a](https://e.org)[b](https://e.org)", false},
      {"[a](https://e.org) [b](https://e.org)", true},
      {"a_b *c*", false},
      {"_a_ and __b c__", true},
      {"(_a_), '_b_'", true},
      {"a_b_", false},
      {"_a_b", false},
      {"*a*_b_", false},
      {"**a**__b__", false},
      {"_a_*b*", false},
      {"_a_`b` **c**__d__", false},
      {"_a_`b` **c**", true},
      {"_ a_", false},
      {"\xC3\xA9 *a*", false},
      {"*a* &amp;", false},
      {"*a* <br>", false},
      {"*a* $x$", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(md_simple_marked_segments(c.line, no_link_resolver()).has_value(), c.taken)
        << c.line;
  }
}

// Whole texts of marked lines under every line kind read the same with the hand reading off.
TEST(MarkdownToBlocks, SimpleMarkedLinesGiveTheParsedBlocks) {
  const char* const kStarts[] = {"", "# ", "## ", "- ", "1. ", "3) ", "- [ ] ", "- [x] ", "> ",
                                 "  ", "    ", "| ", "<details>\n<summary>", "<aside>\n\xF0\x9F\x92\xA1 "};
  const char* const kLines[] = {
      "A **b**, `c` and [d](https://e.org/x).", "*e* f", "**g**", "[h](https://e.org/h)",
      "`i`", "j *k* [l](http://e.org/moved)", "[m](https://e.org/page)", "*n**", "o",
      "[p](https://e.org/file)", "q | *r*", "s </summary>", "[t]: https://e.org/t",
  };
  std::mt19937 rng(2020);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t lines = 1 + rng() % 8;
    for (size_t k = 0; k < lines; ++k) {
      text += kStarts[rng() % std::size(kStarts)];
      text += kLines[rng() % std::size(kLines)];
      text += rng() % 4 == 0 ? "\n\n" : "\n";
    }
    const SomeLinksResolver some;
    MarkdownImportOptions opt;
    if (round % 2) opt.link_resolver = &some;
    opt.bookmarks = round % 3 == 0;
    markdown_reader_simple_lines_for_tests(false);
    const std::vector<BlockSpec> want = markdown_to_blocks(text, opt);
    markdown_reader_simple_lines_for_tests(true);
    const std::vector<BlockSpec> got = markdown_to_blocks(text, opt);
    ASSERT_EQ(blocks_json(got), blocks_json(want)) << "round " << round << ": " << text;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The comparison without keys gives the keys' comparison, on texts of cases, underscores,
// white space of both kinds and characters beyond ASCII at both ends and inside.
TEST(MarkdownToBlocks, CaptionKeysCompareAsTheKeys) {
  const char* const kPieces[] = {"a", "A", "b", "B", "_", " ", "\t", "\x1C", "\x0B", ".", "png",
                                 "PNG", "-", "\xC2\xA0", "\xE3\x80\x80", "\xC3\xA9", "\xC3\x89",
                                 "\xC5\xBF", "z", "Z", "__", "  ", "1", "@", "[", "`"};
  std::mt19937 rng(9090);
  size_t equal = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string a, b;
    for (size_t k = rng() % 8; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
    if (rng() % 2) {
      // A near copy: cases flipped, "_" for " ", white space added at the ends.
      b = a;
      for (char& c : b) {
        if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (rng() % 3 == 0 && c == ' ') c = '_';
      }
      if (rng() % 2) b = kPieces[rng() % std::size(kPieces)] + b;
      if (rng() % 2) b += kPieces[rng() % std::size(kPieces)];
    } else {
      for (size_t k = rng() % 8; k-- > 0;) b += kPieces[rng() % std::size(kPieces)];
    }
    const bool want = caption_key(a) == caption_key(b);
    ASSERT_EQ(caption_keys_equal(a, b), want) << "\"" << a << "\" \"" << b << "\"";
    equal += want;
  }
  EXPECT_GT(equal, 20000u);
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// A line beginning with an ASCII letter, whatever follows, is classified as a plain line of no
// prefix: the general reader's short way for such lines relies on it.
TEST(MarkdownToBlocks, LinesFromALetterArePlainLines) {
  const char* const kPieces[] = {"a", "Z", " ", "\t", "#", "-", "*", "_", "+", "1.", "2)", ">",
                                 "[", "![x](y)", "[x](att:y)", "[ ]", "[x]", "---", "***", "|",
                                 "<", "`", "\xC3\xA9", "$$", "    ", "   >"};
  std::mt19937 rng(4242);
  for (int round = 0; round < 100000; ++round) {
    std::string line(1, static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 26));
    for (size_t k = rng() % 8; k-- > 0;) line += kPieces[rng() % std::size(kPieces)];
    const MdLineView v = md_parse_line_view(line);
    ASSERT_EQ(v.variant, MdLineView::Variant::Line) << line;
    ASSERT_EQ(v.kind, MdLineKind::Plain) << line;
    ASSERT_EQ(v.prefix_length, 0u) << line;
    ASSERT_EQ(v.quote_length, 0u) << line;
    ASSERT_EQ(v.indent_length, 0u) << line;
    ASSERT_FALSE(v.number.has_value()) << line;
  }
}

// Equations without TeX, and "$$" lines whose white space at the end is ASCII, beyond ASCII,
// ill-formed or absent (the closing line's end trimmed by hand or read whole).
TEST(MarkdownToBlocks, EquationsOfNoTexAndClosingLineEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"$$\n$$", "equation{tex=}"},
      {"$$ $$", "equation{tex=}"},
      {"$$\n\n$$", "equation{tex=}"},
      {"  $$\n  $$", "equation{tex=}"},
      {"$$\t\n$$\xC2\xA0", "equation{tex=}"},
      {"$$\nx\n$$ ", "equation{tex=x}"},
      {"$$\nx\n$$\xE3\x80\x80", "equation{tex=x}"},
      {"$$\nx\n$$\xFF", "p:$$ p:x p:$$\xEF\xBF\xBD"},
      {"$$\nx\n$$a", "p:$$ p:x p:$$a"},
      {"$$\n$$\n$$", "equation{tex=} p:$$"},
      {"$$x$$\t", "equation{tex=x}"},
      {"$$ x $$\xC2\xA0", "equation{tex=x}"},
      {"$$\n$$\n$$\n$$", "equation{tex=} equation{tex=}"},
      {"$$\n\xE3\x80\x80\n$$", "equation{tex=\xE3\x80\x80}"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

// The equations of no TeX share their attributes: a change to one block, or to a copy, leaves
// the others and the next reading as they were.
TEST(MarkdownToBlocks, EquationsOfNoTexChangeApart) {
  std::vector<BlockSpec> blocks = markdown_to_blocks("$$\n$$\n$$\n$$\n$$ $$", {});
  ASSERT_EQ(blocks.size(), 3u);
  BlockSpec copy = blocks[2];
  blocks[0].attrs["tex"] = JsonValue(std::string("x"));
  copy.attrs.erase("tex");
  copy.attrs["n"] = JsonValue(int64_t{1});
  EXPECT_EQ(show(blocks), "equation{tex=x} equation{tex=} equation{tex=}");
  EXPECT_EQ(show({copy}), "equation{n=1}");
  EXPECT_EQ(read("$$\n$$\n$$ $$"), "equation{tex=} equation{tex=}");
  blocks.clear();
  EXPECT_EQ(read("$$\n$$"), "equation{tex=}");
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Texts of many short lines, of every line start that opens a construct beside letters that
// open none (and near misses: a letter line before an underline, a table delimiter, a fence),
// read the same with the hand reading and the letter lines' short way off, and the top level
// handed over as it goes or at the end (its list grown by the lines' rate or exactly): runs
// of short blocks with a long code block or run of blank lines in them change the rate.
// Lines that define links or nearly do, at every indentation, in quotes, items and containers,
// beside footnote starts and bracketed text: the same blocks whether each "[" line is asked
// again or the level's scan for definitions answers for it.
TEST(MarkdownToBlocks, DefinitionLinesGiveTheLongWaysBlocks) {
  const char* const kLines[] = {
      "[ab]: https://e.org", " [ab]: /x", "   [ab]: /x", "    [ab]: /x", "\t[ab]: /x",
      "  \t[ab]: /y", "[ab]:", "[ab]", "[ab] x", "[^ab]: x", "[^", "[^]_", "[ab][ab]",
      "> [ab]: /x", ">[ab]: /x", "- [ab]: /x", "1. [ab]: /x", "<details>", "</details>",
      "<aside>", "</aside>", "ab", "", "[a]: <b>", "[ab](https://e.org/x)", "```", "# [ab]: /x",
      "[ab]: /x \"t\"", "[ab]:\r",
  };
  std::mt19937 rng(4406);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t lines = 1 + rng() % 40;
    for (size_t k = 0; k < lines; ++k) {
      text += kLines[rng() % std::size(kLines)];
      text += '\n';
    }
    markdown_reader_simple_lines_for_tests(false);
    const std::string want = blocks_json(markdown_to_blocks(text, {}));
    markdown_reader_simple_lines_for_tests(true);
    const std::string got = blocks_json(markdown_to_blocks(text, {}));
    ASSERT_EQ(got, want) << "round " << round << ": " << text;
  }
}

TEST(MarkdownToBlocks, ShortLinesGiveTheLongWaysBlocks) {
  const char* const kLines[] = {
      "ab", "a", "Zq", "abcdefgh", "ab ", "a b", "a | b", "| --- |", "|---|---|", "===", "---",
      "- ab", "1. ab", "# ab", "> ab", ">ab", "$$", "$$ x $$", "```", "~~~", "<div>", "</div>",
      "<details>", "</details>", "[ab]: https://e.org", "[ab](https://e.org/x)", "  ab", "    ab",
      "\tab", "a*b*", "*ab*", "a\\", "ab\r", "", "", "***", "a <b>", "&amp;", "a `b`", "==",
  };
  std::mt19937 rng(3003);
  auto json = [](const std::vector<BlockSpec>& blocks) { return blocks_json(blocks); };
  for (int round = 0; round < 2500; ++round) {
    std::string text;
    const size_t lines = 1 + rng() % 300;
    for (size_t k = 0; k < lines; ++k) {
      const uint32_t r = rng();
      if (r % 97 == 0) {
        // A stretch that makes few blocks of many lines.
        text += r % 2 ? "```\n" : "";
        for (size_t j = 0; j < 40 + r % 60; ++j) text += r % 2 ? "ab\n" : "\n";
        text += r % 2 ? "```\n" : "";
        continue;
      }
      text += kLines[r % std::size(kLines)];
      text += (r >> 8) % 9 == 0 ? "\r\n" : "\n";
    }
    if (round % 5 == 1 && !text.empty()) text.pop_back();
    markdown_reader_simple_lines_for_tests(false);
    markdown_readers_streaming_for_tests(false);
    const std::string want = json(markdown_to_blocks(text, {}));
    markdown_readers_streaming_for_tests(true);
    const std::string streamed = json(markdown_to_blocks(text, {}));
    markdown_reader_simple_lines_for_tests(true);
    const std::string got = json(markdown_to_blocks(text, {}));
    ASSERT_EQ(streamed, want) << "round " << round << ": " << text;
    ASSERT_EQ(got, want) << "round " << round << ": " << text;
  }
}

// Top-level lines whose blocks are made straight in the result, beside every line that can
// change the block before it (an underline, an indented line, a numbered item asking whether
// an ordered item comes before it) or make a block of its own from a node (images, files,
// page links, bookmarks, rules, raw lines, tables, quotes, containers): the same blocks with
// and without the short way, with either resolver and both settings of the embeds' options.
TEST(MarkdownToBlocks, DirectBlocksGiveTheNodesBlocks) {
  const char* const kLines[] = {
      "ab", "a", "Zq", "ab cd, ef.", "ab ", "a b", "a | b", "| --- |", "|---|---|", "a|b", "-|-",
      "===", "---", "= =", "-", "--", "- ab", "-ab", "* ab", "+ ab", "1. ab", "2. ab", "3) ab",
      "10. ab", "1. ", "- [ ] ab", "- [x] ab", "# ab", "## ab", "#### ab", "####### ab", "#ab",
      "> ab", ">ab", "> 2. ab", ">", "> ", ">>", "$$", "$$ x $$", "```", "~~~", "<div>",
      "</div>", "<details>", "</details>", "<aside>", "</aside>", "[ab]: https://e.org",
      "[ab](https://e.org/x)",
      "[ab](https://e.org/page)", "[ab](https://e.org/file)", "[x](page:abc)", "[K](page:kid)",
      "<https://e.org>", "[https://e.org](https://e.org)", "![a](https://e.org/a.png)",
      "![a](att:9)", "[doc](att:7)", "  ab", "   ab", "    ab", "\tab", " - ab", "  2. ab",
      "a*b*", "*ab*", "a\\", "ab\r", "", "", "", "   ", "***", "___", "a <b>", "&amp;",
      "a `b`", "==", "ab:cd", "www.e.org", "a_b", "\xC3\xA9" "a", "a\xff", "=a", "-a b",
      "- ab cd", "- ab ", "-  ab", "- 1", "1. ab cd", "1. ab ", "1.  ab", "1) ab", "11. ab",
      "# ab cd", "# ab ", "# ab #", "#  ab", "### ab", "#### ab cd", "- *ab*", "# a|b", "1. a:b",
  };
  std::mt19937 rng(7041);
  const SomeLinksResolver some;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t lines = 1 + rng() % 120;
    for (size_t k = 0; k < lines; ++k) {
      const uint32_t r = rng();
      text += kLines[r % std::size(kLines)];
      text += (r >> 8) % 11 == 0 ? "\r\n" : (r >> 8) % 13 == 0 ? "\r" : "\n";
    }
    if (round % 4 == 1 && !text.empty()) text.pop_back();
    MarkdownImportOptions opt;
    if (round % 2 == 1) opt.link_resolver = &some;
    if (round % 3 == 1) opt.bookmarks = false;
    if (round % 5 == 2) opt.child_pages = [](std::string_view id) { return id == "kid"; };
    markdown_reader_direct_blocks_for_tests(false);
    const std::string want = blocks_json(markdown_to_blocks(text, opt));
    markdown_reader_direct_blocks_for_tests(true);
    const std::string got = blocks_json(markdown_to_blocks(text, opt));
    ASSERT_EQ(got, want) << "round " << round << ": " << text;
  }
}

// Blocks of several lines or of a rarer leaf made straight in the result (fences, equations,
// tables, containers, rules, images and files) beside the lines that can still reach them: an
// underline right after them, an indented line, a quote, a numbered item after an ordered one,
// blank runs; rules of every form, embeds of every target. The same blocks as made in a node.
TEST(MarkdownToBlocks, ConstructBlocksMadeStraightGiveTheNodesBlocks) {
  const char* const kPieces[] = {
      "```js\nlet x = 1;\n```", "```\n```", " ```\n  ab\n ```", "  ```\n ab\n```", "- ab\n  ```\n  cd\n  ```",
      "  ~~~\n\tab\n  ~~~", "~~~ py x\na\n\nb\n~~~", "```\nab", "````\n```\n````",
      "$$\nx^2\n$$", "$$ x $$", "$$$$$", "$$\n$$", "$$ a\nb $$", "$$\nab", "| a | b |\n| --- | :-: |\n| 1 | 2 |",
      "| a |\n|---|", "a | b\n--- | ---\nc | d", "| a | b |\n| --- |", "|a|\n|-|\n|*b*|\n|c",
      "<details>\n<summary>More</summary>\n\nhidden\n\n</details>", "<details>\nab", "<details>ab</details>",
      "<aside>\n\U0001F4A1 Note\n</aside>", "<aside>\n<img src=\"a\">\nab\n</aside>", "<aside>ab", "</aside>",
      "---", "***", "___", "- - -", "* * *", "_ _ _", "-- -", "---\t", "--- ", "----------", "--", "**",
      "---x", "***a", "-_-", "*\t*\t*", "![cat](att:a1)", "![a](https://e.org/a.png)", "![a](att:9)",
      "![a.png](att:9)", "![](att:9)", "[doc](att:7)", "![x](page:abc)", "![a](b c)", "![a](x.png)",
      "ab", "a b", "- ab", "1. ab", "2. ab", "# ab", "> ab", ">", "  ab", "    ab", "\tab", "===",
      "-", "= =", "", "", "", "   ", "<div>", "[ab]: https://e.org", "a *b*",
  };
  std::mt19937 rng(8213);
  const SomeLinksResolver some;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 60;
    for (size_t k = 0; k < pieces; ++k) {
      const uint32_t r = rng();
      std::string piece = kPieces[r % std::size(kPieces)];
      const char* const eol = (r >> 8) % 11 == 0 ? "\r\n" : (r >> 8) % 13 == 0 ? "\r" : "\n";
      if (std::strcmp(eol, "\n") != 0) {
        std::string with;
        for (const char c : piece) {
          if (c == '\n')
            with += eol;
          else
            with += c;
        }
        piece = std::move(with);
      }
      if ((r >> 16) % 7 == 0) text.append("  ");
      text += piece;
      text += eol;
    }
    if (round % 4 == 1 && !text.empty()) text.pop_back();
    MarkdownImportOptions opt;
    if (round % 2 == 1) opt.link_resolver = &some;
    if (round % 3 == 1) opt.bookmarks = false;
    markdown_reader_direct_blocks_for_tests(false);
    const std::string want = blocks_json(markdown_to_blocks(text, opt));
    markdown_reader_direct_blocks_for_tests(true);
    const std::string got = blocks_json(markdown_to_blocks(text, opt));
    ASSERT_EQ(got, want) << "round " << round << ": " << text;
    // A fence's body of one line taken as it stands, against the body joined.
    markdown_reader_simple_lines_for_tests(false);
    const std::string joined = blocks_json(markdown_to_blocks(text, opt));
    markdown_reader_simple_lines_for_tests(true);
    ASSERT_EQ(got, joined) << "round " << round << ": " << text;
  }
}

// Lines beginning past ASCII, blank or not: every lead byte (alone, well-formed, cut short),
// the white space characters past ASCII alone and before text, at the top level and inside
// containers, quotes and fences. The same blocks as asking every such line's characters.
TEST(MarkdownToBlocks, LinesPastAsciiAreBlankAsTheirCharacters) {
  std::vector<std::string> starts = {
      "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xC2\x85", "\xEF\xBB\xBF", "\xF0\x9F\x92\xA1",
      "\xC3\xA9", "\xE0\xA4\x85", "\xF4\x8F\xBF\xBF", "\xED\xA0\x80",
      // Overlong forms of white space, which the reading decodes as the white space they spell.
      "\xC0\xA0", "\xC0\x89", "\xE0\x80\xA0", "\xE0\x82\xA0", "\xE0\x82\x85",
      "\xF0\x80\x80\xA0", "\xF0\x82\x80\x80", "\xF0\x83\x80\x80", "\xF0\x90\x80\x80",
  };
  for (int b = 0x80; b <= 0xFF; ++b) {
    starts.emplace_back(1, static_cast<char>(b));
    starts.push_back(std::string(1, static_cast<char>(b)) + "\x80\x80\x80");
  }
  const char* const kLines[] = {"ab", "", " ", "<aside>", "</aside>", "<details>", "</details>",
                                "- ab", "> ", "```", "$$", "---", "    ab", "| a |", "|---|"};
  const char* const kAfter[] = {"",     " ",      "ab", " ab", "\t", "\xC2\xA0",
                                "\x0B", "\x0C" "ab", "\t\r"};
  std::mt19937 rng(9107);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t lines = 1 + rng() % 30;
    for (size_t k = 0; k < lines; ++k) {
      const uint32_t r = rng();
      if (r % 3 == 0) {
        text += kLines[(r >> 4) % std::size(kLines)];
      } else {
        if ((r >> 12) % 4 == 0) text += (r >> 14) % 2 ? "> " : "  ";
        text += starts[(r >> 4) % starts.size()];
        text += kAfter[(r >> 16) % std::size(kAfter)];
      }
      text += '\n';
    }
    markdown_reader_simple_lines_for_tests(false);
    const std::string want = blocks_json(markdown_to_blocks(text, {}));
    markdown_reader_simple_lines_for_tests(true);
    const std::string got = blocks_json(markdown_to_blocks(text, {}));
    ASSERT_EQ(got, want) << "round " << round << ": " << text;
  }
}

// 4,000 seeded texts of up to 100 lines, a line from `favoured` two times in three and from
// `others` otherwise, with mixed line ends: the same blocks with the short way `way` on as
// off, with either resolver (and, when `vary_bookmarks`, both settings of the bookmarks).
void expect_favoured_lines_read_as_the_long_way(uint32_t seed,
                                                std::span<const char* const> favoured,
                                                std::span<const char* const> others,
                                                bool vary_bookmarks, void (*way)(bool)) {
  std::mt19937 rng(seed);
  const SomeLinksResolver some;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t lines = 1 + rng() % 100;
    for (size_t k = 0; k < lines; ++k) {
      const uint32_t r = rng();
      text += (r >> 20) % 3 != 0 ? favoured[r % favoured.size()] : others[r % others.size()];
      text += (r >> 8) % 11 == 0 ? "\r\n" : (r >> 8) % 13 == 0 ? "\r" : "\n";
    }
    if (round % 4 == 1 && !text.empty()) text.pop_back();
    MarkdownImportOptions opt;
    if (round % 2 == 1) opt.link_resolver = &some;
    if (vary_bookmarks && round % 3 == 1) opt.bookmarks = false;
    way(false);
    const std::string want = blocks_json(markdown_to_blocks(text, opt));
    way(true);
    const std::string got = blocks_json(markdown_to_blocks(text, opt));
    ASSERT_EQ(got, want) << "round " << round << ": " << text;
  }
}

// Lines of "|" and words made paragraphs straight in the result, beside the lines that make
// them a table's header or rows (delimiter rows of every form, cells of marks, escapes,
// addresses and entities) and the lines that could change the block before them: the same
// blocks as made in a node.
TEST(MarkdownToBlocks, PipeWordLinesGiveTheNodesBlocks) {
  const char* const kPipeLines[] = {"| ab |", "| pl |", "|ab|", "| a | b |", "| ab, cd |", "|a",
                                    "|"};
  const char* const kLines[] = {
      "| ab | ", "| --- |", "|---|---|", "| :-: |", "--- | ---", "|-|", "| - |", "| *a* |",
      "| a\\| |", "| a.b |", "| www.e.org |", "| https://e.org |", "| &amp; |", "| `a` |",
      "| [a](b) |", "| a_b |", "| a-b |", "| a: |", "| \xC3\xA9 |", "| a\xff |", "|\t|", "| a |\r",
      "ab", "a | b", "a|b", "===", "---", "-", "", "", "  ab", "    ab", "  | ab |", "- ab",
      "1. ab", "# ab", "> ab", "> | ab |", "$$", "```", "<div>", "[ab]: https://e.org",
  };
  expect_favoured_lines_read_as_the_long_way(6120, kPipeLines, kLines, false,
                                             markdown_reader_direct_blocks_for_tests);
}

// Lines of "- ", "- [ ] ", "- [x] ", "1. " and one to three "#" before a letter, of prose or
// of marked text, at the top level, indented, in quotes and in containers, made the marker's
// block at once, beside the lines that can still reach them or make them something else
// (indented lines and items, underlines after a blank line, delimiter rows after a "|" in them,
// numbered items after ordered ones, quotes, containers): the same blocks as the construct
// tests and the line's record give.
TEST(MarkdownToBlocks, MarkedLinesGiveTheLeafsBlocks) {
  const char* const kMarked[] = {
      "# ab *cd*", "## a `b`", "### ab [x](https://e.org)", "- ab *cd*", "- a_b_", "1. ab **c**",
      "- ab ", "# ab ", "1. a b ", "- ab", "1. ab", "# ab", "- a|b", "# a | b", "1. a|b|",
      "- ab\\", "# ab #", "- a &amp; b", "- a <b>", "# a $x$", "- a www.e.org", "- a\xff",
      "- [ab](page:abc)", "# a ~b~", "1. a\r", "> - ab *cd*", "> # ab", "> 1. ab", ">- ab",
      "> ## a `b`", "> - a|b", "> > - ab", "  - ab *c*", "    1. ab", "  # ab", "\t- ab",
      "   - ab", "      - a `b`", "  1. a|b", "    ## ab", "- [x] ab", "- [ ] a *b*", "- [X] ab",
      "  - [x] ab", "> - [ ] ab", "- [x]  ab", "- [x]ab", "- [y] ab", "- [x] ", "- [ ]",
      "- [x] a|b", "- [ ] 1. ab", "- [x] - ab",
  };
  const char* const kLines[] = {
      "| --- |", "|---|---|", "--- | ---", "  - ab", "    1. ab", "  ab", "    ab", "\tab", "===",
      "---", "-", "", "", "   ", "2. ab", "3) ab", "1. ", "- ", "#", "#### ab", "- [ ] ab",
      "- [x] ab", "> ab", "> - ab", "ab", "a *b*", "$$", "```", "<details>", "</details>",
      "<aside>", "</aside>", "[ab]: https://e.org", "- - -", "* ab", "+ ab", "#ab", "-ab",
      "1.ab", "11. ab", "![a](att:9)",
  };
  expect_favoured_lines_read_as_the_long_way(7316, kMarked, kLines, true,
                                             markdown_reader_marked_lines_for_tests);
}

}  // namespace
}  // namespace vell
