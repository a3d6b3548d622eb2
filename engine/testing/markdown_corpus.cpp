/*
 * Supplies Markdown test texts in three ways: fixed corpora, an inline corpus with its own fixed
 * seed, and random mixes drawn from a generator the caller passes in. The random functions glue
 * together entries picked from local tables, so a seed gives the same run of texts only while the
 * tables, their order and the order of draws stay as they are. Each random call moves the caller's
 * generator on, so a text depends on the calls made before it. The reference table hashes these
 * outputs, and an edit that changes a text here also changes its recorded hash.
 */
#include "engine/testing/markdown_corpus.hpp"

#include <iterator>

#include "crdt/json.hpp"

namespace vell::testing {

namespace {

// The constructs corpus, piece by piece: each piece one kind of block (and the blank line after
// it), so `--kinds` can time each kind's share.
const MarkdownConstructPiece kConstructPieces[] = {
    {"heading", "# Heading with *emphasis*\n\n"},
    {"paragraph", "A paragraph with **bold**, `code` and [a link](https://e.org/x).\n"},
    {"lists", "- item one\n  - nested item\n    1. numbered\n- [x] done task\n\n"},
    {"quote", "> quoted line\n> - quoted item\n\n"},
    {"table", "| a | b |\n| --- | :-: |\n| 1 | 2 |\n\n"},
    {"fence", "```js\nlet x = 1;\n```\n\n"},
    {"equation", "$$\nx^2\n$$\n\n"},
    {"details", "<details>\n<summary>More</summary>\n\nhidden\n\n</details>\n\n"},
    {"aside", "<aside>\n\U0001F4A1 Note\n</aside>\n\n"},
    {"indented code", "    indented code\n\n"},
    {"rule", "---\n\n"},
    {"image", "![cat](att:a1)\n\n"},
};

// The plain form the verified reader reads faithfully, every construct of it.
const char* const kPlainConstructs =
    "# Heading with _emphasis_\nA paragraph with **bold**, `code` and [a link](https://e.org/x).\n"
    "- item one\n  - nested item\n    1. numbered\n- [x] done task\n> quoted line\n"
    "| a | b |\n| --- | --- |\n| 1 | 2 |\n```js\nlet x = 1;\n```\n$$\nx^2\n$$\n"
    "<details>\n<summary>More</summary>\n\nhidden\n\n</details>\n<aside>\n💡 Note\n\n</aside>\n"
    "---\n![cat](att:a1)\n#### kept as raw\n";

}  // namespace

std::span<const MarkdownConstructPiece> markdown_construct_pieces() { return kConstructPieces; }

// The pieces are joined on the first call and the string is kept for the life of the program, so
// callers may hold on to the reference.
const std::string& markdown_block_constructs() {
  static const std::string text = [] {
    std::string s;
    for (const MarkdownConstructPiece& piece : kConstructPieces) s += piece.text;
    return s;
  }();
  return text;
}

const char* markdown_plain_constructs() { return kPlainConstructs; }

// Cuts at each "\n\n" from the left. Four newlines in a row make an empty piece, which is dropped,
// but three leave one newline at the head of the next piece: "a\n\n\nb" gives "a" and "\nb".
std::vector<std::string> markdown_paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    // Steps over both newlines. After the last piece this lies two past the end of the text, which
    // also ends the loop.
    start = end + 2;
  }
  return out;
}

// The generator is local and seeded anew on each call, so equal sizes give equal texts, and a
// larger size gives a text that begins with the smaller one.
std::string markdown_inline_corpus(size_t bytes) {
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
  // Only finished paragraphs count towards the size. The result therefore runs past `bytes` by
  // less than one paragraph and its blank line, and it is empty when `bytes` is 0.
  while (out.size() < bytes) {
    para += pieces[rng() % std::size(pieces)];
    // A paragraph closes with the first piece that takes it over 400 bytes, so no piece is ever
    // cut in two.
    if (para.size() > 400) {
      out += para;
      out += "\n\n";
      para.clear();
    }
  }
  return out;
}

// Random mixes of block and inline constructs, marks next to plain text and punctuation,
// links, code, entities, brackets and characters beyond ASCII.
std::string random_markdown_blocks(std::mt19937& rng) {
  // Many entries are halves of a construct, such as "**", "[" or "<details>\n", so that a text can
  // hold unclosed, crossed and badly nested marks as well as whole ones.
  static const char* const kPieces[] = {
      "a",
      "bc",
      " ",
      "  ",
      "\n",
      "\n\n",
      "*",
      "**",
      "_",
      "__",
      "~",
      "~~",
      "`",
      "``",
      "[",
      "]",
      "(",
      ")",
      "<u>",
      "</u>",
      "<",
      ">",
      "&amp;",
      "&",
      "\\",
      "!",
      "#",
      "# ",
      "- ",
      "1. ",
      "> ",
      "| a | b |\n| --- | --- |\n",
      "```\n",
      "$",
      "$x$",
      "[l](u)",
      "[l](<a b>)",
      "<https://e.org>",
      "www.a.bc",
      "![i](p.png)",
      "[f](att:f1)",
      "[p](page:p1)",
      "@",
      "<br>",
      "<details>\n",
      "<summary>s</summary>\n",
      "</details>\n",
      "<aside>\n",
      "</aside>\n",
      "    ",
      "\t",
      "é",
      "😀",
      "\r\n",
      ".",
      ",",
      "'",
      "\"",
      ":",
      "-",
      "+",
      "=",
      "|",
      "---\n",
      "$$\n",
      "\u00a0",
      "1",
  };
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<size_t> len(1, 60);
  // The length is drawn first and then one index for each piece. Swapping the two would change
  // every text a seed gives.
  std::string s;
  for (size_t k = len(rng); k-- > 0;) s += kPieces[piece(rng)];
  return s;
}

// Random mixes of the inline constructs, pathological runs among them.
std::string random_markdown_inline(std::mt19937& rng) {
  // The single bytes \xff and \xc3 are not valid UTF-8. No entry starts with a continuation byte,
  // so a lone \xc3 stays cut short whatever piece follows it.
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
RichText random_rich_segments(std::mt19937& rng) {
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
    // About one segment in twelve is an embed and the rest carry text. Both kinds go on to the
    // mark draws below.
    const unsigned kind = rng() % 12;
    if (kind == 0) {
      // Both "tex" and "id" are filled in whichever value "m" gets, so each embed also carries a
      // member that belongs to the other kind.
      JsonObject e;
      e.insert("m", JsonValue(rng() % 2 ? "eq" : "att"));
      e.insert("tex", JsonValue("x^2"));
      e.insert("id", JsonValue("f1"));
      if (rng() % 2) e.insert("link", JsonValue(true));
      seg.set_embed(std::move(e));
    } else {
      seg.text = kTexts[rng() % std::size(kTexts)];
    }
    // Each key gets its own draw: four of the eight outcomes set a value and the other four leave
    // the mark out. The values true, false, the string "false" and the number 1 let a reader of
    // marks meet more than plain booleans.
    for (const char* key : kKeys) {
      switch (rng() % 8) {
        case 0: seg.marks.insert_or_assign(key, JsonValue(true)); break;
        case 1: seg.marks.insert_or_assign(key, JsonValue(false)); break;
        case 2: seg.marks.insert_or_assign(key, JsonValue("false")); break;
        case 3: seg.marks.insert_or_assign(key, JsonValue(int64_t{1})); break;
        default: break;
      }
    }
    // The second draw happens only when the first one gives a link. The number of draws thus
    // differs from segment to segment, and a list can be reached only by making the ones before
    // it.
    if (rng() % 4 == 0) seg.marks.insert_or_assign("link", JsonValue(kLinks[rng() % std::size(kLinks)]));
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace vell::testing
