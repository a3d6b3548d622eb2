// Texts of tabs among plain text and near marks: the reading without a styled form gives the
// segments and flags of the full reading.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "crdt/block_json.hpp"
#include "crdt/json.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/export.hpp"

namespace vell {
namespace {

// Readings are compared as JSON text, so a mismatch prints both forms in the failure message.
std::string segments_json(const RichText& text) {
  std::string out;
  json_write(out, JsonValue(rich_text_segments_to_json(text)));
  return out;
}

// Every reading of `text` by flags (inline math, lenient, brackets lossy): the one without a
// styled form gives the segments and flag of the full one.
void expect_readings_agree(const std::string& text) {
  // The three low bits of the counter are the three switches, so 0 to 7 covers each combination
  // once: 5 is binary 101, which reads with math and bracket on and lenient off.
  for (int flags = 0; flags < 8; ++flags) {
    const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
    const InlineImport full =
        inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
    // Starts as the opposite of the expected flag, so a reading that returns without writing it
    // fails the comparison below instead of passing by luck.
    bool lossy = !full.lossy;
    const std::optional<RichText> read =
        inline_markdown_segments(text, no_link_resolver(), math, lenient, bracket, &lossy);
    // Whether there is a result at all must agree first: the dereference of the full reading's
    // segments below relies on it. A failed ASSERT leaves only this helper, so the callers go on
    // to their next text.
    ASSERT_EQ(read.has_value(), full.segments.has_value()) << text << " flags " << flags;
    // Checked even when both readings give no segments.
    ASSERT_EQ(lossy, full.lossy) << text << " flags " << flags;
    if (read) {
      ASSERT_EQ(segments_json(*read), segments_json(*full.segments)) << text << " flags " << flags;
    }
  }
}

TEST(TabReading, TabsAmongPlainTextAndNearMarks) {
  // Tabs sit before, after and inside each construct, and next to broken UTF-8: "\xc3\t\xa9" is a
  // two-byte character cut apart by a tab.
  const char* const kTexts[] = {
      "\t",       "\t\t",     "a\t",        "\ta",         "a\tb\tc",     "a \t b",
      "\t \t",    "a\t\xff",  "\xff\t",     "\xc3\xa9\tb", "\xc3\t\xa9",  "a\t*b*",
      "*a*\tb",   "a\t_b",    "a_\tb",      "a\t[b](c)",   "[a](b\tc)",   "a\t<u>b</u>",
      "<a\tb>",   "a\t&amp;", "&amp;\ta",   "a\t$x$",      "$a\t$",       "a\t`b`",
      "`a\tb`",   "a\t\\",    "a\t\\*",     "www.a\tb",    "a\thttp://b", "a\t\xef\xbf\xbc",
      "a\t<br>b", "a\t<b>",   "x\t~y~",     "a\t\x0b",     "a\t\r",       "a\t\n",
      "a\t\x7f",  "a\t!",     "a\t![i](p)", "1\t2\t3\t4",  "a\t&",        "a\t&#",
  };
  for (const char* text : kTexts) expect_readings_agree(text);
}

TEST(TabReading, SeededTextsReadAlike) {
  // The order matters: the first nine entries, indexes 0 to 8, are the tabs and plain pieces, and
  // the 9s in the loop below mark that border. The tab stands three times so that it is a third of
  // the picks among those nine.
  const char* const kPieces[] = {"\t",
                                 "\t",
                                 "\t",
                                 "a",
                                 "bc",
                                 " ",
                                 "1",
                                 "\xc3\xa9",
                                 "\xf0\x9f\x98\x80",
                                 "\xff",
                                 "\xc3",
                                 "*",
                                 "_",
                                 "~",
                                 "`",
                                 "[",
                                 "]",
                                 "(",
                                 ")",
                                 "<",
                                 ">",
                                 "<u>",
                                 "&",
                                 "&amp;",
                                 "$",
                                 "\\",
                                 "!",
                                 "\r",
                                 "\n",
                                 "www.",
                                 "\xef\xbf\xbc",
                                 "<br>",
                                 ":",
                                 "@"};
  // The fixed seed lets a failing round be repeated.
  std::mt19937 rng(29);
  size_t tabs_only = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % (rng() % 8 == 0 ? 200 : 10);
    // Most texts of tabs and plain pieces alone (the ones the short way takes), some of all.
    const size_t choices = rng() % 2 == 0 ? 9 : std::size(kPieces);
    bool special = false;
    for (size_t k = 0; k < pieces; ++k) {
      const size_t pick = rng() % choices;
      // One pick from index 9 on marks the whole text.
      special = special || pick >= 9;
      text += kPieces[pick];
    }
    // A text of plain pieces without a tab is not counted.
    tabs_only += !special && text.find('\t') != std::string::npos;
    expect_readings_agree(text);
  }
  // Guards against a generator that hardly makes such texts. About 3,000 rounds draw from the
  // first nine pieces, and roughly one in six of those gets no tab, which leaves near 2,500.
  EXPECT_GT(tabs_only, 2000u);
}

}  // namespace
}  // namespace vell
