// The orderings an import and the Markdown writer hand to their sorts: children in the order
// their parent page names them, links of the outside service's exports by page id before
// paths, and the marks that open at one place, the longest first.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/json.hpp"
#include "engine/db/order.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/page_tree.hpp"

namespace vell {
namespace {

TreeImportContext counting_ids() {
  TreeImportContext ctx;
  auto n = std::make_shared<int>(0);
  ctx.new_id = [n] { return "id" + std::to_string(++*n); };
  ctx.zone = zone_by_name("Europe/Madrid");
  return ctx;
}

TEST(ImportOrder, ListedOrder) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {{"c", "a"}, {"a", "b", "c"}, {"c", "a", "b"}},
      // Unlisted ids keep their order, after every listed one.
      {{"b"}, {"z", "b", "y"}, {"b", "z", "y"}},
      // An id listed twice keeps its first place.
      {{"a", "b", "a"}, {"b", "a"}, {"a", "b"}},
      {{}, {"q", "p"}, {"q", "p"}},
      {{"x"}, {}, {}},
  };
  for (const Case& c : kCases) {
    const ListedOrder listed(c.listed);
    std::vector<std::string> ids = c.ids;
    stable_sort_any(ids, [&](const std::string& a, const std::string& b) {
      return cmp_by_listed_order(listed, a, b);
    });
    EXPECT_EQ(ids, c.want) << testing::PrintToString(c.listed);
  }
}

// The titles of a page's children, as the import orders them.
std::vector<std::string> child_titles(const std::string& parent_body) {
  MemoryFileSet set;
  set.add("P.md", parent_body);
  set.add("P/Alpha.md", "# Alpha\n");
  set.add("P/Beta.md", "# Beta\n");
  set.add("P/Gamma.md", "# Gamma\n");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  std::vector<std::string> out;
  if (tree.pages.size() != 1) return out;
  for (const PageSpec& p : tree.pages[0].children) out.push_back(p.title);
  return out;
}

TEST(ImportOrder, ChildrenInTheOrderTheirParentNamesThem) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      // Named children first, in the blocks' order; the others by title.
      {"[Gamma](P/Gamma.md)\n\n[Alpha](P/Alpha.md)\n", {"Gamma", "Alpha", "Beta"}},
      {"[Beta](P/Beta.md)\n", {"Beta", "Alpha", "Gamma"}},
      {"Nothing named.\n", {"Alpha", "Beta", "Gamma"}},
      // Named twice: the first place counts.
      {"[Gamma](P/Gamma.md)\n\n[Beta](P/Beta.md)\n\n[Gamma](P/Gamma.md)\n",
       {"Gamma", "Beta", "Alpha"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(child_titles(c.body), c.want) << c.body;
}

constexpr const char* kHome = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210";
constexpr const char* kAbsent = "99999999999999999999999999999999";

// The first link mark of the first block of the outside service's exported page "Home", with
// the page id of "Other" written "OTHER".
std::string first_link_of_home(const std::string& target) {
  MemoryFileSet set;
  set.add(std::string("Home ") + kHome + ".md", "# Home\n\nSee [there](" + target + ") now.\n");
  set.add(std::string("Other ") + kOther + ".md", "# Other\n");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  if (!tree.id_export) return "not an id export";
  std::string other_id;
  for (const PageSpec& p : tree.pages) {
    if (p.title == "Other" && p.id) other_id = *p.id;
  }
  for (const PageSpec& p : tree.pages) {
    if (p.title != "Home" || p.blocks.empty() || !p.blocks[0].text) continue;
    for (const RichSegment& seg : *p.blocks[0].text) {
      if (auto it = seg.marks.find("link"); it != seg.marks.end()) {
        std::string link(it->second.str_or(""));
        if (!other_id.empty() && link == "page:" + other_id) return "page:OTHER";
        return link;
      }
    }
  }
  return "";
}

TEST(ImportOrder, OutsideServiceLinksByPageIdThenByPath) {
  struct Case {
    std::string target;
    std::string want;
  };
  const std::string other_dashed = "fedcba98-7654-3210-fedc-ba9876543210";
  const Case kCases[] = {
      // An address of one of the export's pages names the page by its id.
      {std::string("https://www.notion.so/Other-") + kOther, "page:OTHER"},
      {"https://workspace.notion.site/" + other_dashed + "?pvs=4#frag", "page:OTHER"},
      // An address of a page outside the export stays a web address: no path is tried.
      {std::string("https://www.notion.so/Gone-") + kAbsent,
       std::string("https://www.notion.so/Gone-") + kAbsent},
      // Any other target is a path relative to the linking file.
      {std::string("Other%20") + kOther + ".md", "page:OTHER"},
      {"https://example.org/x", "https://example.org/x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(first_link_of_home(c.target), c.want) << c.target;
}

TEST(MarkOrder, TheLongestRunOpensFirst) {
  struct Case {
    std::vector<std::pair<uint8_t, uint32_t>> marks;
    std::vector<uint8_t> want;
  };
  const Case kCases[] = {
      {{{1, 3}, {2, 9}}, {2, 1}},
      {{{1, 9}, {2, 3}}, {1, 2}},
      // Equal runs keep their order.
      {{{4, 5}, {1, 5}, {2, 5}}, {4, 1, 2}},
      {{{4, 5}, {1, 7}, {2, 5}}, {1, 4, 2}},
      {{}, {}},
  };
  for (const Case& c : kCases) {
    auto marks = c.marks;
    order_opening_marks(marks);
    std::vector<uint8_t> got;
    for (const auto& [mark, end] : marks) got.push_back(mark);
    EXPECT_EQ(got, c.want);
  }
}

// The in-place order of the few marks of one place is the general sort's, ties included.
TEST(MarkOrder, FewMarksInPlaceMatchTheGeneralSort) {
  std::mt19937 rng(31);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::pair<uint8_t, uint32_t>> marks;
    // Ends from a small range, so that ties are common.
    const uint32_t span = 1 + rng() % 6;
    for (size_t k = rng() % 5; k-- > 0;) {
      marks.emplace_back(static_cast<uint8_t>(1u << (rng() % 8)), rng() % span);
    }
    std::vector<std::pair<uint8_t, uint32_t>> general = marks;
    order_opening_marks(general);
    std::vector<std::pair<uint8_t, uint32_t>> few = marks;
    order_few_opening_marks(few);
    ASSERT_EQ(few, general) << round;
  }
}

TEST(MarkOrder, TheMarkSetLongestEnclosesTheOthers) {
  struct Case {
    const char* segments;
    const char* markdown;
  };
  const Case kCases[] = {
      {R"([{"t":"a","m":{"bold":true,"strike":true}},{"t":"b","m":{"bold":true}}])", "**~~a~~b**"},
      {R"([{"t":"a","m":{"bold":true,"strike":true}},{"t":"b","m":{"strike":true}}])",
       "~~**a**b~~"},
  };
  MarkdownLinkResolver names;
  for (const Case& c : kCases) {
    auto v = json_from_slice(c.segments);
    ASSERT_TRUE(v && v->as_array()) << c.segments;
    EXPECT_EQ(rich_text_to_markdown(rich_text_from_segments_json(*v->as_array()), names, false),
              c.markdown)
        << c.segments;
  }
}

}  // namespace
}  // namespace vell
