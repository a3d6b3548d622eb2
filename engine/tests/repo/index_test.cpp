/*
 * Checks the in-memory page index, which keeps one row per page and derives from the rows each
 * page's listed parent and the ordered child lists. These derived structures are built by the
 * first query that needs them; later upserts and removals either keep them up to date or drop
 * them. Rows are therefore loaded at once and also one by one, and both must answer alike. A page
 * whose stored parent cannot hold it is listed at its space's root. Seeded runs compare the index
 * with a rebuild, an independent parent walk and filtered child lists.
 */
#include "engine/repo/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/repo/repo.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

// Stands in the namespace of ParentRef and not in the unnamed one below, because gtest finds the
// function by argument-dependent lookup.
void PrintTo(const ParentRef& p, std::ostream* os) {
  *os << parent_kind_text(p.kind) << ":" << p.id;
}

namespace {

using Ids = std::vector<std::string>;

// A space root is written as kind Space with the id of the space itself.
const ParentRef kRootS{ParentKind::Space, "s"};

// The defaults give a page at the root of space "s". Parent and space are separate arguments and
// are not matched to each other, so a row at the root of "t" has to name "t" twice.
PageMeta page(std::string id, ParentKind kind = ParentKind::Space, std::string parent = "s",
              std::string sort = "a0", std::string stamp = "", std::string space = "s") {
  PageMeta m;
  m.id = std::move(id);
  m.space_id = std::move(space);
  m.parent_kind = kind;
  m.parent_id = std::move(parent);
  m.sort_key = std::move(sort);
  m.parent_stamp = std::move(stamp);
  m.title = "T " + m.id;
  return m;
}

// The named parent need not exist, which lets a case set up missing parents and cycles.
PageMeta under(std::string id, std::string parent, std::string sort = "a0",
               std::string stamp = "") {
  return page(std::move(id), ParentKind::Page, std::move(parent), std::move(sort),
              std::move(stamp));
}

ParentRef page_ref(std::string id) { return ParentRef{ParentKind::Page, std::move(id)}; }

// Loads rows as the table load does: stored only, derived structures built on first query.
PageIndex loaded(const std::vector<PageMeta>& rows) {
  // No query runs between the upserts, so no derived structure exists while rows come in and none
  // has to be maintained.
  PageIndex index;
  for (const PageMeta& m : rows) index_upsert(index, m);
  return index;
}

// Upserts rows one by one into an index whose derived structures are present throughout.
PageIndex incremental(const std::vector<PageMeta>& rows) {
  PageIndex index;
  // Querying both kinds of list on the empty index builds the derived structures before the first
  // row arrives.
  index_children(index, kRootS);
  index_all_children(index, kRootS);
  for (const PageMeta& m : rows) {
    index_upsert(index, m);
    // An upsert may drop the structures instead of updating them. Querying after each row brings
    // them back, so that the next upsert meets them again.
    index_children(index, kRootS);
    index_all_children(index, kRootS);
  }
  return index;
}

// ---- Listed parents -------------------------------------------------------------------------

TEST(PageIndexTest, MutualParentsCutAtGreatestStampWhateverTheOrder) {
  struct Case {
    const char* stamp_a;
    const char* stamp_b;
    const char* root;   // listed at the space root
    const char* child;  // listed under the root page
  };
  // A cycle is cut at the member with the greatest stamp, which is then listed at the space root.
  // With "0002" on a and "0001" on b, a goes to the root and b stays under it; with equal stamps
  // the greater id decides, so b goes to the root.
  const Case cases[] = {
      {"0002", "0001", "a", "b"},
      {"0001", "0002", "b", "a"},
      {"0005", "0005", "b", "a"},  // equal stamps: the greater id
  };
  for (const Case& c : cases) {
    std::vector<PageMeta> rows = {under("a", "b", "a0", c.stamp_a),
                                  under("b", "a", "a0", c.stamp_b)};
    for (int order = 0; order < 2; ++order) {
      // Both row orders are tried in both loading modes, because the place of the cut must depend
      // on the rows alone and not on which page came first.
      for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(std::string(c.stamp_a) + "/" + c.stamp_b + " order " + std::to_string(order) +
                     " mode " + std::to_string(mode));
        PageIndex index = mode == 0 ? loaded(rows) : incremental(rows);
        EXPECT_EQ(index_children(index, kRootS), Ids{c.root});
        EXPECT_EQ(index_children(index, page_ref(c.root)), Ids{c.child});
        EXPECT_EQ(index_parent_of(index, c.child), page_ref(c.root));
      }
      // Turns the two rows around for the second pass.
      std::reverse(rows.begin(), rows.end());
    }
  }
}

TEST(PageIndexTest, MissingParentListsAtRootUntilItArrives) {
  PageIndex index = loaded({under("c", "x")});
  EXPECT_EQ(index_children(index, kRootS), Ids{"c"});
  // The index remembers the id that was named but not found. That is how it can tell that a later
  // row for "x" changes the parent of another page.
  EXPECT_TRUE(index.missing_parents.contains("x"));

  index_upsert(index, page("x"));
  // The arrival of "x" moves c as well, so the derived structures are dropped as a whole and the
  // next query rebuilds them.
  EXPECT_FALSE(index.parent_of);
  EXPECT_FALSE(index.live_children);
  EXPECT_EQ(index_children(index, kRootS), Ids{"x"});
  EXPECT_EQ(index_children(index, page_ref("x")), Ids{"c"});
}

TEST(PageIndexTest, ParentsThatCannotHoldThePageListItAtItsOwnRoot) {
  struct Case {
    const char* name;
    PageMeta row;
  };
  // In each of these rows the named parent is unusable, and the page falls back to the root of its
  // own space. An unknown kind text reads as Space, so the id "o" beside it is ignored.
  const Case cases[] = {
      {"parent in another space", under("c", "o")},
      {"own id", under("c", "c")},
      {"space kind, other id", page("c", ParentKind::Space, "elsewhere")},
      {"kind from an empty text", page("c", parent_kind_from_text(""), "o")},
      {"kind from an unknown text", page("c", parent_kind_from_text("PAGE"), "o")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageIndex index = loaded({page("o", ParentKind::Space, "t", "a0", "", "t"), c.row});
    EXPECT_EQ(index_parent_of(index, "c"), kRootS);
    EXPECT_EQ(index_children(index, kRootS), Ids{"c"});
    // None of these parents counts as missing. In the first case "o" exists but lives in space
    // "t", so there is nothing to wait for.
    EXPECT_TRUE(index.missing_parents.empty());
  }
}

TEST(PageIndexTest, ParentKindTexts) {
  EXPECT_EQ(parent_kind_from_text("db"), ParentKind::Db);
  EXPECT_EQ(parent_kind_from_text("page"), ParentKind::Page);
  EXPECT_EQ(parent_kind_from_text("space"), ParentKind::Space);
  // Each kind survives the way to text and back, so a stored row gives the same kind when it is
  // loaded again.
  for (ParentKind k : {ParentKind::Space, ParentKind::Page, ParentKind::Db}) {
    EXPECT_EQ(parent_kind_from_text(parent_kind_text(k)), k);
  }
}

// ---- Child lists ----------------------------------------------------------------------------

TEST(PageIndexTest, ChildOrderBySortKeyThenIdEqualsOneByOneInsertion) {
  // "B" < "a" < "b" in UTF-16 order; equal keys fall back to the id.
  std::vector<PageMeta> rows = {
      page("p3", ParentKind::Space, "s", "a1"), page("p1", ParentKind::Space, "s", "a1"),
      page("z", ParentKind::Space, "s", "B"), page("p2", ParentKind::Space, "s", "a1"),
      page("q", ParentKind::Space, "s", "a0V")};
  // "B" comes first because upper case sorts below lower case, then "a0V" before "a1"; the three
  // pages sharing "a1" follow by id.
  const Ids expected = {"z", "q", "p1", "p2", "p3"};
  PageIndex at_once = loaded(rows);
  EXPECT_EQ(index_children(at_once, kRootS), expected);
  PageIndex one_by_one = incremental(rows);
  EXPECT_EQ(index_children(one_by_one, kRootS), expected);
  EXPECT_EQ(index_all_children(one_by_one, kRootS), expected);
}

// The live lists leave out trashed pages and templates, while the full lists keep them in their
// sorted place. The count follows the live list, so p has one child here and not three.
TEST(PageIndexTest, TrashedAndTemplatesAreListedOnlyAmongAllChildren) {
  PageMeta trashed = under("b", "p", "a2");
  trashed.trashed_at = 5;
  PageMeta tpl = under("c", "p", "a3");
  tpl.is_template = true;
  PageIndex index = incremental({page("p"), under("a", "p", "a1"), trashed, tpl});
  EXPECT_EQ(index_children(index, page_ref("p")), (Ids{"a"}));
  EXPECT_EQ(index_child_count(index, page_ref("p")), 1u);
  EXPECT_EQ(index_all_children(index, page_ref("p")), (Ids{"a", "b", "c"}));

  // Taking the page out of the trash has to put it back into the live list at its sorted place,
  // after a, and must leave the full list as it was.
  trashed.trashed_at.reset();
  index_upsert(index, trashed);
  ASSERT_TRUE(index.live_children);  // kept up to date, not rebuilt
  EXPECT_EQ(index_children(index, page_ref("p")), (Ids{"a", "b"}));
  EXPECT_EQ(index_all_children(index, page_ref("p")), (Ids{"a", "b", "c"}));
}

TEST(PageIndexTest, TitleChangeLeavesListsAndSortKeyChangeMovesThePage) {
  PageIndex index =
      incremental({page("a", ParentKind::Space, "s", "a1"), page("b", ParentKind::Space, "s", "a2"),
                   page("c", ParentKind::Space, "s", "a3")});
  // A copy, since the upsert below works on the list held by the index.
  const ChildLists live_before = *index.live_children;
  PageMeta renamed = page("b", ParentKind::Space, "s", "a2");
  renamed.title = "new";
  renamed.snippet = "body";
  index_upsert(index, renamed);
  // Title and snippet take no part in parents or order, so all three derived structures have to
  // survive the upsert, with the lists unchanged.
  ASSERT_TRUE(index.live_children && index.all_children && index.parent_of);
  EXPECT_EQ(*index.live_children, live_before);

  // The key goes from "a1" to "a4", which is past "a3", so the page moves from first to last in
  // both lists.
  index_upsert(index, page("a", ParentKind::Space, "s", "a4"));
  ASSERT_TRUE(index.live_children);
  EXPECT_EQ(index_children(index, kRootS), (Ids{"b", "c", "a"}));
  EXPECT_EQ(index_all_children(index, kRootS), (Ids{"b", "c", "a"}));
}

TEST(PageIndexTest, RemovingAPageWithChildrenListsThemAtTheRoot) {
  PageIndex index = incremental({page("p"), under("a", "p", "a1"), under("b", "p", "a2")});
  // The children keep their stored parent "p", but with its row gone they are listed at the root.
  // The removed page itself has no parent any more, not even the root.
  index_remove(index, "p");
  EXPECT_EQ(index_children(index, kRootS), (Ids{"a", "b"}));
  EXPECT_EQ(index_parent_of(index, "p"), std::nullopt);
}

// Updates that the row-by-row rules alone would get wrong: each must answer as a rebuild.
TEST(PageIndexTest, UpdatesThatReopenACutCycleOrARemovedParent) {
  // One step of a case: an upsert of the given row, or a removal of the id when no row is given.
  struct Op {
    std::optional<PageMeta> upsert;  // none: remove `id`
    std::string id;
  };
  struct Case {
    const char* name;
    std::vector<PageMeta> rows;
    std::vector<Op> ops;
    Ids root;
    ParentRef listed_parent;
    Ids children;
  };
  // In the first case a is cut to the root because its stamp 2 beats 1. Once b moves to the root
  // the cycle is gone, and a has to return under b although its own row did not change. In the
  // second, b rises to stamp 3 and the cut passes from a to b.
  const Case cases[] = {
      {"a member of a cut cycle moves to the root: the cut page goes back under it",
       {under("a", "b", "a0", "2"), under("b", "a", "a0", "1")},
       {{page("b", ParentKind::Space, "s", "a0", "3"), ""}},
       {"b"},
       page_ref("b"),
       {"a"}},
      {"a member of a cut cycle gets the greatest stamp: the cut moves to it",
       {under("a", "b", "a0", "2"), under("b", "a", "a0", "1")},
       {{under("b", "a", "a0", "3"), ""}},
       {"b"},
       page_ref("b"),
       {"a"}},
      {"a parent in another space is deleted and comes back in the child's space",
       {page("o", ParentKind::Space, "t", "a0", "", "t"), under("c", "o")},
       {{std::nullopt, "o"}, {page("o"), ""}},
       {"o"},
       page_ref("o"),
       {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageIndex index = incremental(c.rows);
    for (const Op& op : c.ops) {
      if (op.upsert) {
        index_upsert(index, *op.upsert);
      } else {
        index_remove(index, op.id);
      }
      // Queried after each step so that the following step again has derived structures to
      // maintain; otherwise a late rebuild could hide a wrong update.
      index_children(index, kRootS);
      index_all_children(index, kRootS);
    }
    EXPECT_EQ(index_children(index, kRootS), c.root);
    EXPECT_EQ(index_children(index, c.listed_parent), c.children);
  }
}

// ---- Queries --------------------------------------------------------------------------------

TEST(PageIndexTest, TrashReachesTheSubtree) {
  // The trash mark is set on p alone. Its child and grandchild carry none and are in the trash
  // through their ancestors.
  PageMeta p = page("p");
  p.trashed_at = 1;
  PageIndex index = loaded({p, under("c", "p"), under("g", "c"), page("q")});
  EXPECT_TRUE(index_in_trash(index, "p"));
  EXPECT_TRUE(index_in_trash(index, "c"));
  EXPECT_FALSE(index.by_id.at("g").trashed_at);
  EXPECT_TRUE(index_in_trash(index, "g"));
  EXPECT_FALSE(index_in_trash(index, "q"));
  EXPECT_FALSE(index_in_trash(index, "unknown"));
  // Unknown ids and pages in the trash are left out: g goes because of p, two levels up, and q
  // alone remains.
  auto entries = index_entries_for_ids(index, {"g", "unknown", "q", "p"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "q");
}

TEST(PageIndexTest, PathsAndAncestors) {
  PageIndex index = loaded({page("r"), under("a", "r"), under("b", "a")});
  EXPECT_EQ(index_path_of(index, "r"), Ids{});
  // The path runs from the root downwards and leaves out the page itself, so a page at the root
  // has an empty path, just as an unknown id has.
  EXPECT_EQ(index_path_of(index, "b"), (Ids{"r", "a"}));
  EXPECT_EQ(index_path_of(index, "unknown"), Ids{});
  // A page counts as its own ancestor. The ids are compared first, so this holds even for an id
  // that has no row.
  EXPECT_TRUE(index_is_ancestor(index, "b", "b"));
  EXPECT_TRUE(index_is_ancestor(index, "unknown", "unknown"));
  EXPECT_TRUE(index_is_ancestor(index, "b", "r"));
  EXPECT_FALSE(index_is_ancestor(index, "r", "b"));
}

// n10001 has 10001 ancestors, n0 to n10000. The path keeps the nearest 10000, so n0 at the far end
// falls away and the path begins at n1.
TEST(PageIndexTest, PathStopsAfterTenThousandAncestors) {
  std::vector<PageMeta> rows = {page("n0")};
  for (int i = 1; i <= 10001; ++i) {
    rows.push_back(under("n" + std::to_string(i), "n" + std::to_string(i - 1)));
  }
  PageIndex index = loaded(rows);
  Ids path = index_path_of(index, "n10001");
  ASSERT_EQ(path.size(), 10000u);
  EXPECT_EQ(path.front(), "n1");
  EXPECT_EQ(path.back(), "n10000");
  // The walk downwards has no such bound: it gives all 10002 pages, n0 included.
  EXPECT_EQ(index_descendants(index, "n0").size(), 10002u);
}

TEST(PageIndexTest, DescendantsListDatabaseRowsBeforeSubPages) {
  PageMeta db = page("d");
  db.is_db = true;
  PageMeta row1 = page("r1", ParentKind::Db, "d", "a1");
  PageMeta row2 = page("r2", ParentKind::Db, "d", "a2");
  PageMeta trashed = under("sub2", "d", "a2");
  trashed.trashed_at = 3;
  // Loaded in mixed order, so that the result can come from nothing but the sort keys and the
  // kinds.
  PageIndex index = loaded({trashed, row2, under("sub1", "d", "a1"), row1, under("x", "r1"), db});
  // The walk starts with the page itself and goes depth first. The database rows r1 and r2 come
  // before the sub-pages, x follows r1 directly as its child, and the trashed sub2 is included.
  EXPECT_EQ(index_descendants(index, "d"), (Ids{"d", "r1", "x", "r2", "sub1", "sub2"}));
  EXPECT_EQ(index_descendants(index, "unknown"), Ids{});
  EXPECT_EQ(index_children(index, ParentRef{ParentKind::Db, "d"}), (Ids{"r1", "r2"}));
}

TEST(PageIndexTest, SnippetLimits) {
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    std::string snippet;
    uint64_t kept_chars;
  };
  // One ASCII character and 300 characters of two bytes each make 301 characters in 601 bytes. The
  // limit counts characters, so the last one is dropped and 599 bytes remain.
  std::string s601 = "x";
  for (int i = 0; i < 300; ++i) s601 += two_byte;  // 601 bytes
  std::string s600;
  for (int i = 0; i < 300; ++i) s600 += two_byte;  // 600 bytes, 300 characters
  std::string ascii600(600, 'a');
  std::string ascii301(301, 'a');
  std::string ascii300(300, 'a');
  // At most 300 characters, however few bytes they take.
  const Case cases[] = {{s601, 300},     {s600, 300},     {ascii600, 300},
                        {ascii301, 300}, {ascii300, 300}, {"short", 5}};
  for (const Case& c : cases) {
    PageMeta m = page("p");
    m.snippet = c.snippet;
    PageIndex index = loaded({m});
    const std::string& kept = index.by_id.at("p").snippet;
    EXPECT_EQ(text_len_scalars(kept), c.kept_chars);
    // What is kept has to be an unchanged beginning of the text, with nothing added where it was
    // cut.
    EXPECT_TRUE(c.snippet.starts_with(kept));
    auto summary = index_page_summary(index, "p");
    ASSERT_TRUE(summary);
    // The summary has its own, shorter limit of 160 characters, applied to the snippet already
    // kept. "short" stays at 5 under both limits.
    EXPECT_EQ(text_len_scalars(summary->snippet), std::min<uint64_t>(160, c.kept_chars));
    EXPECT_TRUE(kept.starts_with(summary->snippet));
  }
}

// The row names the parent "missing", which does not exist. The summary has to give the listed
// parent, the root of space "s", not the stored one.
TEST(PageIndexTest, SummaryCopiesTheRowAndItsListedParent) {
  PageMeta m = under("c", "missing", "a5");
  m.icon = IconValue{IconValue::Kind::Att, "att1"};
  m.updated_at = 9;
  m.updated_by = "u";
  m.reminder_at = 7;
  m.has_open_task = true;
  m.thumb_att = "t";
  m.is_db = true;
  PageIndex index = loaded({m});
  auto s = index_page_summary(index, "c");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parent_kind, "space");
  EXPECT_EQ(s->parent_id, "s");
  // An icon that is an attachment is given in icon_att, and the plain icon field stays empty.
  EXPECT_EQ(s->icon, std::nullopt);
  EXPECT_EQ(s->icon_att, "att1");
  EXPECT_EQ(s->sort_key, "a5");
  EXPECT_EQ(s->updated_by, "u");
  EXPECT_EQ(s->reminder_at, 7);
  EXPECT_TRUE(s->has_open_task);
  EXPECT_TRUE(s->is_db);
  EXPECT_EQ(s->thumb_att, "t");
  EXPECT_EQ(index_page_summary(index, "unknown"), std::nullopt);
}

// ---- Rows of the page table -----------------------------------------------------------------

TEST(PageIndexTest, LoadStatementRowsAndUnreadableRows) {
  // Four rows are written to a table in memory. Rows a and b must load; c has a NULL snippet, and
  // d has the text 'x' in created_at, which SQLite keeps as text even in an integer column.
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE TABLE page(id TEXT, space_id TEXT, parent_kind TEXT, parent_id TEXT, "
      "parent_stamp TEXT, sort_key TEXT, title TEXT, icon TEXT, cover TEXT, trashed_at INTEGER, "
      "created_at INTEGER, created_by TEXT, updated_at INTEGER, updated_by TEXT, is_db INTEGER, "
      "is_template INTEGER, db_id TEXT, reminder_at INTEGER, reminder_done INTEGER, "
      "snippet TEXT, has_open_task INTEGER, has_done_task INTEGER, has_image INTEGER, "
      "thumb_att TEXT);"
      "INSERT INTO page VALUES('a','s','db','p','st','a0','A','{\"emoji\":\"x\"}',NULL,5,1,"
      "'u1',2,NULL,1,0,NULL,9,1,'body',1,0,1,'th');"
      "INSERT INTO page VALUES('b','s','','p','','','B','not json',NULL,NULL,1,NULL,2,NULL,0,"
      "0,NULL,NULL,0,'',0,0,0,NULL);"
      // A NULL title and a text in an integer column: both unreadable.
      "INSERT INTO page VALUES('c','s','page','p','','','',NULL,NULL,NULL,1,NULL,2,NULL,0,0,"
      "NULL,NULL,0,NULL,0,0,0,NULL);"
      "INSERT INTO page VALUES('d','s','page','p','','','D',NULL,NULL,NULL,'x',NULL,2,NULL,0,0,"
      "NULL,NULL,0,'',0,0,0,NULL);"));
  std::string long_snippet;
  // 400 characters of two bytes each. The row must come back with 300, which shows that the limit
  // already applies when a row is read.
  for (int i = 0; i < 400; ++i) long_snippet += "\xc3\xa9";
  ASSERT_TRUE(db->run("UPDATE page SET snippet = ?1 WHERE id = 'b'", long_snippet));

  auto stmt = db->prepare(kPageIndexLoadSql);
  ASSERT_TRUE(stmt);
  std::vector<PageMeta> rows;
  int unreadable = 0;
  while (true) {
    auto step = stmt->step();
    // A step that fails ends the test, whereas a row that cannot be read is just counted and the
    // load goes on with the next one.
    ASSERT_TRUE(step);
    if (*step == Step::Done) break;
    if (auto m = page_meta_from_row(*stmt)) {
      rows.push_back(std::move(*m));
    } else {
      ++unreadable;
    }
  }
  EXPECT_EQ(unreadable, 2);
  ASSERT_EQ(rows.size(), 2u);
  // Sorted here so that the test does not depend on the order in which the statement gives its
  // rows.
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.id < y.id; });

  // The whole struct is compared. Fields that are not set below keep their defaults, which is what
  // the NULL columns of the row have to give.
  PageMeta a;
  a.id = "a";
  a.space_id = "s";
  a.parent_kind = ParentKind::Db;
  a.parent_id = "p";
  a.parent_stamp = "st";
  a.sort_key = "a0";
  a.title = "A";
  a.icon = IconValue{IconValue::Kind::Emoji, "x"};
  a.trashed_at = 5;
  a.created_at = 1;
  a.created_by = "u1";
  a.updated_at = 2;
  a.is_db = true;
  a.reminder_at = 9;
  a.reminder_done = true;
  a.snippet = "body";
  a.has_open_task = true;
  a.has_image = true;
  a.thumb_att = "th";
  EXPECT_EQ(rows[0], a);
  EXPECT_EQ(rows[1].parent_kind, ParentKind::Space);
  // The icon text "not json" costs the row just its icon; the rest of the row is still loaded.
  EXPECT_EQ(rows[1].icon, std::nullopt);
  EXPECT_EQ(text_len_scalars(rows[1].snippet), 300u);
}

// ---- Incremental maintenance equals a rebuild -----------------------------------------------

class IndexModel {
 public:
  // The seed fixes the whole run, so a failure can be repeated from the seed and step shown in the
  // trace.
  explicit IndexModel(uint32_t seed) : rng_(seed) {}

  void run(int steps) {
    // Stops at the first failure, since an index that has once gone wrong would make each later
    // comparison fail as well.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      mutate();
      // The queries between mutations differ, so the next mutation finds different structures
      // present: all of them after a comparison, the parent map alone, child lists, or whatever
      // the last step left.
      switch (pick(4)) {
        case 0:
          compare();
          break;
        case 1:
          index_parent_of(index_, id());
          break;  // only parent_of present
        case 2:
          index_children(index_, random_parent());
          break;
        default:
          break;
      }
    }
    // The last mutations may have been followed by no comparison, so one is made at the end.
    if (!::testing::Test::HasFailure()) compare();
  }

 private:
  // Gives a number from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // With just ten ids, targets and parents meet often, which makes cycles, replaced rows and
  // returning parents common.
  std::string id() { return "p" + std::to_string(pick(kPages)); }
  std::string space() { return pick(5) == 0 ? "t" : "s"; }
  ParentRef random_parent() {
    switch (pick(4)) {
      case 0:
        return ParentRef{ParentKind::Space, space()};
      case 1:
        return ParentRef{ParentKind::Db, id()};
      default:
        return ParentRef{ParentKind::Page, id()};
    }
  }

  PageMeta random_row(std::string page_id) {
    PageMeta m;
    m.id = std::move(page_id);
    m.space_id = space();
    static const ParentKind kinds[] = {ParentKind::Space, ParentKind::Page, ParentKind::Page,
                                       ParentKind::Page, ParentKind::Db};
    // Page stands three times among the five kinds, so most rows hang under another page and
    // chains and cycles can form.
    m.parent_kind = kinds[pick(5)];
    // Sometimes a page that never exists, or the page itself.
    m.parent_id = pick(8) == 0 ? "gone" + std::to_string(pick(2)) : id();
    // Four possible stamps for ten pages make ties likely, and then the id has to decide where a
    // cycle is cut. The four sort keys do the same for the order of children.
    m.parent_stamp = std::to_string(pick(4));
    m.sort_key = std::string("a") + static_cast<char>('0' + pick(4));
    // The value may be 0. A page is trashed when a time is present, whatever that time is.
    if (pick(6) == 0) m.trashed_at = pick(3);
    m.is_template = pick(8) == 0;
    m.title = "t" + std::to_string(pick(3));
    return m;
  }

  void mutate() {
    std::string target = id();
    auto it = index_.by_id.find(target);
    // An absent page is inserted. A present one is removed or wholly replaced one time in ten;
    // otherwise the code below changes a single aspect of it, so that the upsert sees a narrow
    // difference.
    if (it == index_.by_id.end() || pick(10) == 0) {
      if (it != index_.by_id.end() && pick(2) == 0) {
        index_remove(index_, target);
      } else {
        index_upsert(index_, random_row(target));
      }
      return;
    }
    // Works on a copy, because the upsert has to find the old row still in the index to see what
    // changed.
    PageMeta m = it->second;
    switch (pick(7)) {
      case 0:
        m.title += "x";
        break;
      case 1:
        m.sort_key = std::string("a") + static_cast<char>('0' + pick(4));
        break;
      case 2:
        // Toggles the mark, so a page goes in and out of the trash over a run.
        m.trashed_at = m.trashed_at ? std::nullopt : std::optional<int64_t>(pick(3));
        break;
      case 3:
        m.is_template = !m.is_template;
        break;
      case 4:
        // Moving a page to the other space can cut it off from its parent and its children, since
        // a parent in another space does not hold a page.
        m.space_id = m.space_id == "s" ? "t" : "s";
        break;
      case 5:
        m.parent_stamp = std::to_string(pick(4));
        break;
      default:
        m.parent_kind = pick(4) == 0 ? ParentKind::Db : ParentKind::Page;
        // The new parent may be a page that never exists or the page itself, so one change can
        // open a cycle, close one or send the page to the root.
        m.parent_id = pick(6) == 0 ? "gone0" : id();
        m.parent_stamp = std::to_string(pick(4));
        break;
    }
    index_upsert(index_, std::move(m));
  }

  void compare() {
    PageIndex fresh;
    // The rebuild starts from the very rows the index holds now, so any difference lies in the
    // derived structures.
    for (const auto& [key, meta] : index_.by_id) index_upsert(fresh, meta);
    std::vector<ParentRef> parents = {{ParentKind::Space, "s"}, {ParentKind::Space, "t"}};
    for (uint32_t i = 0; i < kPages; ++i) {
      std::string p = "p" + std::to_string(i);
      parents.push_back({ParentKind::Page, p});
      parents.push_back({ParentKind::Db, p});
      ASSERT_EQ(index_parent_of(index_, p), index_parent_of(fresh, p)) << p;
      ASSERT_EQ(index_path_of(index_, p), index_path_of(fresh, p)) << p;
      ASSERT_EQ(index_in_trash(index_, p), index_in_trash(fresh, p)) << p;
    }
    // The ids that have no row are asked for too: a list left over under a missing parent would
    // show up here.
    for (const char* gone : {"gone0", "gone1"}) parents.push_back({ParentKind::Page, gone});
    for (const ParentRef& p : parents) {
      ASSERT_EQ(index_children(index_, p), index_children(fresh, p)) << p.id;
      ASSERT_EQ(index_all_children(index_, p), index_all_children(fresh, p)) << p.id;
    }
    // Every page is listed exactly once.
    size_t listed = 0;
    // The queries above have built all_children, so it can be read directly. A page lost from the
    // lists or left in two of them changes the sum.
    for (const auto& [parent, ids] : *index_.all_children) listed += ids.size();
    ASSERT_EQ(listed, index_.by_id.size());
  }

  static constexpr uint32_t kPages = 10;
  std::mt19937 rng_;
  PageIndex index_;
};

// The parents as a walk over the pages in id order finds them, the first walk into a cycle
// cutting it at its member of the greatest (stamp, id): what the index's walk in its own map
// order must give.
std::map<std::string, ParentRef> parents_by_id_order_walk(const std::vector<PageMeta>& rows) {
  std::map<std::string, const PageMeta*> by_id;
  for (const PageMeta& m : rows) by_id[m.id] = &m;
  auto root = [](const PageMeta& m) { return ParentRef{ParentKind::Space, m.space_id}; };
  std::map<std::string, ParentRef> parent;
  for (const auto& [id, m] : by_id) {
    auto p = by_id.find(m->parent_id);
    // The same conditions that send a page to its space root in the index, written out separately:
    // kind Space, no such parent, a parent in another space, or the page itself.
    const bool rooted = m->parent_kind == ParentKind::Space || p == by_id.end() ||
                        p->second->space_id != m->space_id || m->parent_id == id;
    parent.emplace(id, rooted ? root(*m) : ParentRef{m->parent_kind, m->parent_id});
  }
  std::map<std::string, int> state;  // absent: unseen; -1: done; else 1 + place on the walk
  for (const auto& [start, unused] : by_id) {
    std::vector<std::string> walk;
    std::string cur = start;
    std::optional<size_t> cycle_from;
    while (true) {
      if (auto s = state.find(cur); s != state.end()) {
        // A state of -1 belongs to an earlier walk whose cycle is already cut, so this walk just
        // ends there. Any other state means the page is on this walk: for p1, p2, p3 and back to
        // p2 the state of p2 is 2, so the cycle begins at place 1 and p1 stays outside it.
        if (s->second != -1) cycle_from = static_cast<size_t>(s->second - 1);
        break;
      }
      state[cur] = static_cast<int>(walk.size()) + 1;
      walk.push_back(cur);
      const ParentRef& up = parent.at(cur);
      if (up.kind == ParentKind::Space) break;
      cur = up.id;
    }
    if (cycle_from) {
      const PageMeta* chosen = nullptr;
      for (size_t k = *cycle_from; k < walk.size(); ++k) {
        const PageMeta* m = by_id.at(walk[k]);
        // Stamps are compared as text first, then the ids, so the choice does not depend on where
        // the walk entered the cycle.
        if (chosen == nullptr || std::make_pair(m->parent_stamp, m->id) >
                                     std::make_pair(chosen->parent_stamp, chosen->id)) {
          chosen = m;
        }
      }
      // Only the chosen page changes its parent; the other members stay in the chain that now
      // hangs below it.
      parent.at(chosen->id) = root(*chosen);
    }
    // Marked as done after the cut, so that later walks running into these pages do not take them
    // for a new cycle.
    for (const std::string& w : walk) state[w] = -1;
  }
  return parent;
}

// Seeded forests full of cycles (random parents among few pages), loaded in several orders:
// every order gives the parents of the id-order walk.
TEST(PageIndexTest, ParentsWhateverTheLoadOrderEqualAnIdOrderWalk) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t n) {
      return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
    };
    const uint32_t pages = 2 + pick(40);
    std::vector<PageMeta> rows;
    for (uint32_t i = 0; i < pages; ++i) {
      PageMeta m =
          page("p" + std::to_string(i), pick(6) == 0 ? ParentKind::Space : ParentKind::Page,
               pick(10) == 0 ? "gone" : "p" + std::to_string(pick(pages)), "a0",
               std::to_string(pick(3)), pick(8) == 0 ? "t" : "s");
      if (m.parent_kind == ParentKind::Page && pick(5) == 0) m.parent_kind = ParentKind::Db;
      // A row of kind Space gets the id of its own space in place of the random parent drawn
      // above.
      if (m.parent_kind == ParentKind::Space) m.parent_id = m.space_id;
      rows.push_back(std::move(m));
    }
    const std::map<std::string, ParentRef> want = parents_by_id_order_walk(rows);
    for (int order = 0; order < 4; ++order) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " order " + std::to_string(order));
      // Another order of insertion can change the order in which the index visits its pages, and
      // with it the page at which a cycle is entered first.
      std::shuffle(rows.begin(), rows.end(), rng);
      PageIndex index = loaded(rows);
      const auto& got = index_ensure_parents(index);
      // With equal sizes, finding each expected page also shows that the index holds no others.
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [id, p] : want) ASSERT_EQ(got.at(id), p) << id;
    }
  }
}

// Seeded forests with cycles, missing parents, other spaces, templates, trashed pages and tied
// sort keys: the children a filter keeps, read from an index without its child lists, equal the
// whole list filtered, and equal the same read once the lists are built.
TEST(PageIndexTest, KeptChildrenEqualTheWholeListFiltered) {
  // The filter takes its argument through a void pointer and captures nothing. It compares the
  // stored parent, which differs from the listed one for pages that fell back to a root.
  auto keep = [](const PageMeta& m, const void* want) {
    const auto& w = *static_cast<const std::pair<ParentKind, std::string>*>(want);
    return !m.is_template && !m.trashed_at && m.parent_kind == w.first && m.parent_id == w.second;
  };
  // Has no condition on the parent, so it also keeps the pages that are listed at a root although
  // they name another parent.
  auto live = [](const PageMeta& m, const void*) { return !m.is_template && !m.trashed_at; };
  auto ids = [](const std::vector<const PageMeta*>& metas) {
    Ids out;
    for (const PageMeta* m : metas) out.push_back(m->id);
    return out;
  };
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t n) {
      return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
    };
    // Between 2 and 61 pages, whose parents are mostly drawn from the first six, so that single
    // parents have many children with tied keys.
    const uint32_t pages = 2 + pick(60);
    std::vector<PageMeta> rows;
    for (uint32_t i = 0; i < pages; ++i) {
      const uint32_t kind = pick(8);
      PageMeta m = page("p" + std::to_string(i),
                        kind == 0 ? ParentKind::Space : kind < 4 ? ParentKind::Db : ParentKind::Page,
                        pick(12) == 0 ? "gone" : "p" + std::to_string(pick(std::min(pages, 6u))),
                        "a" + std::to_string(pick(3)), std::to_string(pick(3)),
                        pick(10) == 0 ? "t" : "s");
      if (m.parent_kind == ParentKind::Space) m.parent_id = m.space_id;
      m.is_template = pick(6) == 0;
      if (pick(5) == 0) m.trashed_at = 1;
      rows.push_back(std::move(m));
    }
    std::vector<ParentRef> parents = {kRootS, {ParentKind::Space, "t"}, page_ref("gone")};
    for (uint32_t i = 0; i < std::min(pages, 6u); ++i) {
      parents.push_back(page_ref("p" + std::to_string(i)));
      parents.push_back({ParentKind::Db, "p" + std::to_string(i)});
    }
    PageIndex whole = loaded(rows);
    for (const ParentRef& parent : parents) {
      SCOPED_TRACE(parent.id);
      const std::pair<ParentKind, std::string> want{parent.kind, parent.id};
      Ids filtered, live_filtered;
      // The reference: the complete list, already in order, passed through the same two filters.
      for (const std::string& id : index_all_children(whole, parent)) {
        const PageMeta& m = whole.by_id.at(id);
        if (keep(m, &want)) filtered.push_back(id);
        if (live(m, nullptr)) live_filtered.push_back(id);
      }
      PageIndex bare = loaded(rows);
      ASSERT_EQ(ids(index_children_kept(bare, parent, keep, &want)), filtered);
      // The read must work without building the full child lists as a side effect.
      ASSERT_FALSE(bare.all_children.has_value());
      ASSERT_EQ(ids(index_children_kept(bare, parent, live, nullptr)), live_filtered);
      // The same question to an index whose lists are already built, which may be answered another
      // way but must agree.
      ASSERT_EQ(ids(index_children_kept(whole, parent, keep, &want)), filtered);
    }
  }
}

// Seeded forests of chains of every length (some past the short walk's bound), cycles among
// them, missing parents, other spaces, trashed pages and pages naming a database: the trash
// state and the kept children read from an index without its parent map (walking the chain)
// equal those read through the built map.
TEST(PageIndexTest, ShortChainReadingsEqualTheParentMaps) {
  auto keep = [](const PageMeta& m, const void*) { return !m.is_template; };
  auto ids = [](const std::vector<const PageMeta*>& metas) {
    Ids out;
    for (const PageMeta* m : metas) out.push_back(m->id);
    return out;
  };
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t n) {
      return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
    };
    // Every fourth seed makes chains of a hundred pages and more.
    const bool long_chains = seed % 4 == 0;
    const uint32_t pages = 2 + pick(long_chains ? 200 : 40);
    std::vector<PageMeta> rows;
    for (uint32_t i = 0; i < pages; ++i) {
      // Mostly the previous page (chains), else any page (cycles), a root or a missing one.
      const uint32_t how = pick(100);
      // Out of a hundred, 98 pages name the page before them when chains should be long, and 60
      // otherwise. With 60, the draws 60 to 79 name any page, and those from 80 on give a missing
      // parent when even and the space when odd.
      const uint32_t chained = long_chains ? 98 : 60;
      std::string parent = how < chained && i > 0     ? "p" + std::to_string(i - 1)
                           : how < chained + (100 - chained) / 2 ? "p" + std::to_string(pick(pages))
                           : how % 2 == 0               ? "gone"
                                                        : "s";
      const uint32_t kind = pick(6);
      PageMeta m = page("p" + std::to_string(i),
                        parent == "s" ? ParentKind::Space
                                      : kind == 0 ? ParentKind::Db : ParentKind::Page,
                        parent, "a" + std::to_string(pick(3)), std::to_string(pick(3)),
                        pick(12) == 0 ? "t" : "s");
      if (m.parent_kind == ParentKind::Space) m.parent_id = m.space_id;
      m.is_db = pick(4) == 0;
      m.is_template = pick(8) == 0;
      // Larger forests trash one page in sixty instead of one in six. Otherwise nearly each long
      // chain would hold a trashed page, and pages outside the trash would hardly be tested.
      if (pick(pages < 50 ? 6 : 60) == 0) m.trashed_at = 1;
      rows.push_back(std::move(m));
    }
    PageIndex whole = loaded(rows);
    // Builds the parent map up front, so that the readings from this index go through it.
    index_ensure_parents(whole);
    for (uint32_t i = 0; i < pages; ++i) {
      const std::string id = "p" + std::to_string(i);
      SCOPED_TRACE(id);
      // A fresh index for each reading: one that falls back builds the map.
      PageIndex bare = loaded(rows);
      ASSERT_EQ(index_in_trash(bare, id), index_in_trash(whole, id));
      // The reading before may have built the parent map, so the next one starts from a new index.
      bare = loaded(rows);
      ASSERT_EQ(ids(index_children_kept(bare, page_ref(id), keep, nullptr)),
                ids(index_children_kept(whole, page_ref(id), keep, nullptr)));
      bare = loaded(rows);
      ASSERT_EQ(ids(index_children_kept(bare, {ParentKind::Db, id}, keep, nullptr)),
                ids(index_children_kept(whole, {ParentKind::Db, id}, keep, nullptr)));
    }
    PageIndex bare = loaded(rows);
    // Pages may name "gone" as their parent, but it has no row. They are listed at their space
    // root, so it has no children and is not in the trash itself.
    ASSERT_TRUE(ids(index_children_kept(bare, page_ref("gone"), keep, nullptr)).empty());
    ASSERT_FALSE(index_in_trash(bare, "gone"));
  }
}

// Sort keys sharing their first eight bytes or not, longer and shorter than eight, upper and
// lower case, zero bytes and bytes past ASCII, tied keys: the kept children come in the order
// of the whole child list.
TEST(PageIndexTest, KeptChildrenSortAsTheWholeListForAnyKeys) {
  // The zero byte needs an explicit length, or the string would end before it. The last but one
  // pieces matter for the order: as UTF-8 bytes f0 sorts after ee, while in UTF-16 the surrogate
  // d83d sorts before e000, so a plain byte comparison would give another order.
  const std::string kPieces[] = {"a", "A", "Zz", "a0", "a0a0a0a0", "a0a0a0a0b", std::string("\0", 1),
                                 "\xc3\xa9", "\xf0\x9f\x98\x80", "\xee\x80\x80", "~"};
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<PageMeta> rows = {page("d")};
    const uint32_t n = 1 + rng() % 80;
    for (uint32_t i = 0; i < n; ++i) {
      std::string key;
      // One to four pieces are joined, so keys come out shorter and longer than eight bytes, often
      // with the same beginning.
      for (uint32_t k = 0, parts = 1 + rng() % 4; k < parts; ++k) key += kPieces[rng() % 11];
      // The running number keeps the ids unique, while the random part before it keeps their order
      // apart from the order of insertion.
      rows.push_back(page("p" + std::to_string(rng() % 1000) + "_" + std::to_string(i),
                          rng() % 2 ? ParentKind::Db : ParentKind::Page, "d", key));
    }
    auto all = [](const PageMeta&, const void*) { return true; };
    // Rows and sub-pages share the parent "d", so each kind must give its own children and none of
    // the other's.
    for (ParentKind kind : {ParentKind::Db, ParentKind::Page}) {
      PageIndex whole = loaded(rows);
      Ids want;
      for (const std::string& id : index_all_children(whole, {kind, "d"})) want.push_back(id);
      PageIndex bare = loaded(rows);
      Ids got;
      for (const PageMeta* m : index_children_kept(bare, {kind, "d"}, all, nullptr))
        got.push_back(m->id);
      ASSERT_EQ(got, want);
    }
  }
}

// Each seed runs 300 mutations on an index of its own and compares it with a rebuild along the
// way.
TEST(PageIndexTest, IncrementalUpdatesMatchARebuild) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    IndexModel(seed).run(300);
    // Later seeds would add output without telling more, so the first failing one ends the loop.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vell
