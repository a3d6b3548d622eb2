#include "engine/io/lookups.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/io/inline.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

class LookupsTest : public testing::RepoTest {};

TEST_F(LookupsTest, PageTitleFromTheIndex) {
  std::string id = make_page("Plan");
  EXPECT_EQ(page_index_title(repo(), id), "Plan");
  EXPECT_EQ(page_index_title(repo(), "no-such-page"), std::nullopt);
}

TEST_F(LookupsTest, StoredUserName) {
  EXPECT_EQ(stored_user_name(repo()), std::nullopt);
  kv_set(db(), "user_name", "   ");
  EXPECT_EQ(stored_user_name(repo()), std::nullopt);
  kv_set(db(), "user_name", " Ana ");
  EXPECT_EQ(stored_user_name(repo()), " Ana ");
}

TEST(Lookups, OptionByNameAndDatePatterns) {
  std::vector<SelectOptionName> options = {{"1", "Done"}, {"2", "done"}, {"3", "\xc3\x89t\xc3\xa9"}};
  EXPECT_EQ(option_id_by_name(options, "DONE "), "1");
  EXPECT_EQ(option_id_by_name(options, "\xc3\xa9T\xc3\x89\xc2\xa0"), "3");  // NBSP trimmed
  EXPECT_EQ(option_id_by_name(options, "nope"), std::nullopt);
  EXPECT_EQ(option_id_by_name({}, "done"), std::nullopt);
  ASSERT_EQ(date_display_formats().size(), 11u);
  EXPECT_EQ(date_display_formats().front(), "MMMM d, yyyy");
  EXPECT_EQ(date_display_formats().back(), "d. MMMM yyyy");
}

TEST(Lookups, TableCellsLinesAndEquivalence) {
  EXPECT_EQ(md_table_cell_text(""), " ");
  EXPECT_EQ(md_table_cell_text("a\nb"), "a<br>b");
  std::vector<std::string> lines = {"  a", "", "  b"};
  EXPECT_EQ(raw_block_lines(lines, 2), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(inline_markdown_equivalent("*a*", "_a_", false));
  EXPECT_TRUE(inline_markdown_equivalent("**a** b", "__a__ b", false));
  EXPECT_FALSE(inline_markdown_equivalent("*a*", "a", false));
  EXPECT_FALSE(inline_markdown_equivalent("&amp;", "\\&amp;", false));  // a lossy side
  EXPECT_TRUE(inline_markdown_equivalent("&amp;", "&amp;", false));
  EXPECT_FALSE(inline_markdown_equivalent("[a]", "\\[a\\]", true));
  EXPECT_TRUE(inline_markdown_equivalent("[a]", "\\[a\\]", false));
}

// Texts that differ only in ill-formed bytes and the U+FFFD read for them are compared without
// parsing: the answer is the parse's.
TEST(Lookups, IllFormedBytesCompareAsTheirReplacements) {
  const char* const kPieces[] = {"a",   " ",    "*",    "**",           "_",
                                 "[",   "]",    "(u)",  "&amp;",        "`",
                                 "<b>", "\xff", "\xc3", "\xef\xbf\xbd", "\xe2\x82"};
  std::mt19937 rng(23);
  for (int round = 0; round < 3000; ++round) {
    std::string a;
    for (size_t k = 1 + rng() % 8; k-- > 0;) a += kPieces[rng() % std::size(kPieces)];
    const std::string b = rng() % 4 == 0 ? a + "x" : utf8_lossy_bytewise(a);
    for (bool brackets : {false, true}) {
      ParsedInline pa = parse_inline_markdown(a, brackets);
      ParsedInline pb = parse_inline_markdown(b, brackets);
      const bool full =
          a == b || (!pa.lossy && !pb.lossy && styled_text_eq(pa.text, pb.text, true));
      EXPECT_EQ(inline_markdown_equivalent(a, b, brackets), full) << a;
      EXPECT_EQ(inline_markdown_equivalent(b, a, brackets), full) << a;
    }
  }
}

}  // namespace
}  // namespace vell
