// Line ends and the verified reader's promise: what it returns renders back to a text
// equivalent to its input, and byte for byte whenever it says exact. A text whose every LF
// ends a CR LF reads CR LF as its line end, so a lone CR just before one ends its line; where
// every line but the last ends so, the rendering (LFs between blocks) is all CR LFs again.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/io/blocks.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/tests/io/block_show.hpp"

namespace vell {
namespace {

using test::kSanitized;
using test::plain_rendering;
using test::show;

std::string visible(const std::string& s) {
  std::string out;
  for (char c : s)
    out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The promise, in both modes; returns the normal mode's result.
ConvertedBlocks check_promise(const std::string& text) {
  ConvertedBlocks normal;
  for (bool strict : {false, true}) {
    ConvertedBlocks r = markdown_blocks_from_text(text, strict);
    const std::string back = plain_rendering(r.blocks);
    EXPECT_EQ(r.exact, back == text) << visible(text) << " strict " << strict;
    EXPECT_TRUE(r.equivalent) << visible(text) << " strict " << strict << ": " << visible(back);
    EXPECT_TRUE(markdown_equivalent(back, text)) << visible(text) << ": " << visible(back);
    if (strict) {
      EXPECT_TRUE(r.strict) << visible(text);
    } else {
      normal = std::move(r);
    }
  }
  return normal;
}

TEST(VerifiedReaderLineEnds, LoneCrBeforeCrLf) {
  const struct {
    const char* text;
    const char* blocks;  // of the normal mode
    bool exact;
  } cases[] = {
      // Every line but the last ends in a lone CR: only the text kept whole renders back.
      {"\r\r\n", "raw:\r\r\n", true},
      {"a\r\r\n", "raw:a\r\r\n", true},
      {"\r\r\nx", "raw:\r\r\nx", true},
      {"\r\r\n\r\r\n", "raw:\r\r\n\r\r\n", true},
      {"a\r\r\nb\r\r\nc\r\r\n", "raw:a\r\r\nb\r\r\nc\r\r\n", true},
      {"\r\r\r\n", "raw:\r\r\r\n", true},
      {"- a\r\r\n  - b\r\r\n", "raw:- a\r\r\n  - b\r\r\n", true},
      {"# h\r\r\n", "raw:# h\r\r\n", true},
      {"> q\r\r\n", "raw:> q\r\r\n", true},
      // One line ends without it: the rendering is not all CR LFs, and the lines stay blocks.
      {"\r\r\na\r\n", "p:\r p:a p", false},
      {"a\r\n\r\r\nb", "p:a p:\r p:b", false},
      {"a\r\nb\r\r\n", "p:a p:b\r p", false},
      {"a\r\r\nb\r\n", "p:a\r p:b p", false},
      {"a\r\r\n\r\n", "p:a\r p p", false},
      {"a\r\n- b", "p:a ul:b", false},
      // An LF of its own: no CR LF is a line end, every CR stays in its line.
      {"\r\r\n\n", "p:\r\r p p", true},
      {"a\r\nb\n", "p:a\r p:b p", true},
      {"\n\r\r\n", "p p:\r\r p", true},
      {"a\r\r\n- b\n", "p:a\r\r ul:b p", true},
      // No LF at all.
      {"\r", "p:\r", true},
      {"\r\r", "p:\r\r", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    ConvertedBlocks r = check_promise(text);
    EXPECT_EQ(show(r.blocks), c.blocks) << visible(text);
    EXPECT_EQ(r.exact, c.exact) << visible(text);
  }
}

// Random texts of line ends, CRs and a few markers, half of them with every LF in a CR LF.
TEST(VerifiedReaderLineEnds, SeededTextsKeepThePromise) {
  const char kBytes[] = {'\r', '\n', 'a', ' ', '#', '>', '-'};
  std::mt19937 rng(20261220);
  const int rounds = kSanitized ? 4000 : 40000;
  int kept_whole = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    for (size_t k = rng() % 24; k-- > 0;) text += kBytes[rng() % std::size(kBytes)];
    if (round % 2 == 0) {
      std::string crlf;
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\n' && (k == 0 || text[k - 1] != '\r')) crlf += '\r';
        crlf += text[k];
      }
      text = std::move(crlf);
    }
    ConvertedBlocks r = check_promise(text);
    if (r.blocks.size() == 1 && r.blocks[0].type == "raw" && md_split_lines(text).second)
      ++kept_whole;
    if (testing::Test::HasFailure()) break;
  }
  // The family is reached.
  EXPECT_GT(kept_whole, rounds / 400);
}

}  // namespace
}  // namespace vell
