// The row readers of the page lists and the listings built on them.
#include "engine/repo/listings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crdt/editor.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/reminders.hpp"
#include "engine/repo/tags.hpp"
#include "engine/store/kv.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {
namespace {

// ---- Row readers on a table of loose column types -------------------------------------------

class RowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    // No column types: every storage class can be stored.
    ASSERT_TRUE(db_.exec("CREATE TABLE t(a, b, c, d, e, bad DEFAULT 0)"));
  }
  // Takes whole tuples for a to e. The column bad is left out and so stays 0, which keeps the rows
  // readable until a test changes it.
  void rows(const std::string& values) {
    ASSERT_TRUE(db_.exec("INSERT INTO t(a, b, c, d, e) VALUES " + values));
  }
  // The statement fails with an integer overflow when it reaches a row whose `bad` holds the
  // smallest integer.
  Stmt select(std::string_view columns) {
    // The abs(bad) column comes last, so the readers find their own columns at the usual
    // positions. Ordering by rowid returns the rows as inserted, which the expected lists rely on.
    std::string sql = "SELECT " + std::string(columns) + ", abs(bad) FROM t ORDER BY rowid";
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    return std::move(*stmt);
  }
  Db db_;
};

// Two kinds of bad data are told apart. A missing id, a name that is a number or a missing role
// drops the row, and reading goes on with the next one. An icon that is broken JSON, not an object
// or without a text emoji only loses the emoji.
TEST_F(RowReaderTest, SpaceRows) {
  rows(
      "('s1', 'personal', NULL, NULL, 'owner'),"
      "('s2', 'team', 'Equipo', '{\"emoji\":\"🌱\"}', 'editor'),"
      "('s3', 'team', 'Adjunto', '{\"att\":\"a1\"}', 'reader'),"
      "('s4', 'team', 'Roto', 'no es json', 'owner'),"
      "('s5', 'team', 'Número', '{\"emoji\":3}', 'owner'),"
      "('s6', 'team', 'Lista', '[\"emoji\"]', 'owner'),"
      "(NULL, 'team', 'Sin id', NULL, 'owner'),"
      "('s8', 'team', 42, NULL, 'owner'),"
      "('s9', 'team', 'Sin rol', NULL, NULL),"
      "('s10', 'team', 'Último', '{\"emoji\":\"x\",\"att\":\"y\"}', 'owner')");
  Stmt stmt = select("a, b, c, d, e");
  std::vector<SpaceListRow> got;
  while (auto row = read_space_list_row(stmt)) got.push_back(std::move(*row));
  // The select gives name, icon, role, while the struct holds name, role, emoji. The NULL name of
  // s1 is read as empty text and does not drop the row.
  const std::vector<SpaceListRow> expected = {
      {"s1", "personal", "", "owner", std::nullopt},
      {"s2", "team", "Equipo", "editor", "🌱"},
      {"s3", "team", "Adjunto", "reader", std::nullopt},
      {"s4", "team", "Roto", "owner", std::nullopt},
      {"s5", "team", "Número", "owner", std::nullopt},
      {"s6", "team", "Lista", "owner", std::nullopt},
      {"s10", "team", "Último", "owner", "x"},
  };
  EXPECT_EQ(got, expected);
}

// One set of rows serves three readers, each given its own choice of columns, so a value that
// spoils a row for one reader may not matter to another.
TEST_F(RowReaderTest, TagAndPageTagAndBacklinkRows) {
  rows(
      "('t1', 's', 'Uno', NULL, NULL),"
      "('t2', 's', 'Dos', 't1', NULL),"
      "('t3', NULL, 'Sin espacio', NULL, NULL),"
      "('t4', 's', 'Padre número', 9, NULL),"
      "('t5', 's', X'00ff', NULL, NULL),"
      "('t6', 's', 'Seis', 't2', NULL)");
  {
    Stmt stmt = select("a, b, c, d");
    std::vector<TagRow> got;
    while (auto row = read_tag_row(stmt)) got.push_back(std::move(*row));
    // t3 falls out for its NULL space, t4 because its parent is a number, and t5 because its name
    // is a blob. A NULL parent is fine and stays empty, as in t1.
    const std::vector<TagRow> expected = {
        {"t1", "s", "Uno", std::nullopt}, {"t2", "s", "Dos", "t1"}, {"t6", "s", "Seis", "t2"}};
    EXPECT_EQ(got, expected);
  }
  {
    Stmt stmt = select("a, c");
    std::vector<PageTagRow> got;
    while (auto row = read_page_tag_row(stmt)) got.push_back(std::move(*row));
    // t3 and t4 count here, since neither the space nor the parent is selected: 6 rows less t5
    // makes 5.
    EXPECT_EQ(got.size(), 5u);  // only the blob name fails
  }
  {
    Stmt stmt = select("a, b, d");
    std::vector<BacklinkRow> got;
    while (auto row = read_backlink_row(stmt)) got.push_back(std::move(*row));
    // Here the third column must be text. It is NULL in t1, t3 and t5 and a number in t4, which
    // leaves t2 and t6.
    const std::vector<BacklinkRow> expected = {{"t2", "s", "t1"}, {"t6", "s", "t2"}};
    EXPECT_EQ(got, expected);
  }
}

TEST_F(RowReaderTest, AStepErrorEndsTheRowsWithThoseReadBefore) {
  rows(
      "('t1', 's', 'Uno', NULL, NULL), ('t2', 's', 'Dos', NULL, NULL), "
      "('t3', 's', 'Tres', NULL, NULL)");
  // The smallest 64-bit integer has no positive counterpart, so abs() raises an error on this row
  // only, after t1 has been delivered.
  ASSERT_TRUE(db_.exec("UPDATE t SET bad = -9223372036854775807 - 1 WHERE a = 't2'"));
  Stmt stmt = select("a, b, c, d");
  auto first = read_tag_row(stmt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "t1");
  // The error looks just like the end of the rows: the reader returns nothing, and a loop over it
  // stops without reaching t3.
  EXPECT_FALSE(read_tag_row(stmt));
}

// The column must parse as a JSON object whose "emoji" is a string. A bare JSON string, a null, a
// number, cut-off text, empty text and a NULL column all give no emoji and no error.
TEST(SpaceIconTest, OnlyATextEmojiCounts) {
  struct Case {
    std::optional<std::string_view> column;
    std::optional<std::string> emoji;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},      {"{\"emoji\":\"😀\"}", "😀"},
      {"{\"att\":\"x\"}", std::nullopt}, {"{\"emoji\":null}", std::nullopt},
      {"{\"emoji\":3}", std::nullopt},   {"\"😀\"", std::nullopt},
      {"{\"emoji\":", std::nullopt},     {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(space_icon_emoji(c.column), c.emoji) << c.column.value_or("NULL");
  }
}

// One optional sign, then digits up to the end, within the 64-bit range. Leading zeros pass, so
// "007" is 7. Both limits are accepted and one step beyond either is refused, not clamped. Spaces,
// a second sign, a fraction or an exponent refuse the whole value.
TEST(VisitRowsTest, OnlySignedDecimalIntegersCount) {
  struct Case {
    const char* value;
    std::optional<int64_t> at;
  };
  const Case cases[] = {
      {"1700", 1700},
      {"+5", 5},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
  };
  KvPairs rows;
  // Built from the same cases, so the row reader must skip exactly the values that the parser
  // refuses and keep the others in their given order.
  std::vector<VisitEntry> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(parse_visit_time(c.value), c.at) << '"' << c.value << '"';
    std::string id = "p" + std::to_string(i);
    // The key prefix has to be cut off again: "visited:p0" with "1700" becomes the entry p0 at
    // 1700.
    rows.emplace_back("visited:" + id, c.value);
    if (c.at) expected.push_back(VisitEntry{id, *c.at});
  }
  EXPECT_EQ(read_visit_rows(std::move(rows)), expected);
}

// The index drops done reminders, templates and pages without a time, but does not look at the
// trash. That is left to the listing, which hides trashed pages itself.
TEST(ReminderEntriesTest, OpenRemindersOfNonTemplatesTrashedIncluded) {
  PageIndex index;
  auto page = [&](std::string id, std::optional<int64_t> at, bool done, bool tpl, bool trashed) {
    PageMeta m;
    m.id = std::move(id);
    m.space_id = "s";
    m.parent_id = "s";
    m.reminder_at = at;
    m.reminder_done = done;
    m.is_template = tpl;
    if (trashed) m.trashed_at = 1;
    index_upsert(index, std::move(m));
  };
  page("open", 50, false, false, false);
  page("done", 50, true, false, false);
  page("template", 50, false, true, false);
  page("trashed", 70, false, false, true);
  page("none", std::nullopt, false, false, false);
  std::vector<ReminderEntry> got = index_pages_with_reminder(index);
  // Sorted by id here so that the check does not depend on the order in which the index hands out
  // its entries.
  std::sort(got.begin(), got.end(),
            [](const ReminderEntry& a, const ReminderEntry& b) { return a.page_id < b.page_id; });
  EXPECT_EQ(got, (std::vector<ReminderEntry>{{"open", 50}, {"trashed", 70}}));
}

// The index's kept set of open reminders against a walk of every row, sorted as the reminder
// list sorts: seeded runs of upserts (reminders set, moved, done, templated, trashed), removals
// and clears, the set read at random moments so that it is both built afresh and kept.
TEST(OpenRemindersTest, KeptSetEqualsTheSortedWalkOfEveryRow) {
  // 20 stands twice so that equal times come up often and the order by id gets tested. The
  // negative time must sort before the others, and the empty one means no reminder.
  const std::optional<int64_t> times[] = {std::nullopt, 10, 20, 20, 30, -5};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The draws come straight from the generator, whose sequence the standard fixes, so a seed
    // named in a failure replays the same run anywhere.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    PageIndex index;
    for (int step = 0; step < 150; ++step) {
      // Of 100 draws, 70 upsert, 22 remove, 3 clear and the last 5 change nothing, so the set may
      // also be read again with no change in between.
      const uint32_t op = pick(100);
      // With just 12 ids, upserts often replace a page already held, and removals hit both held
      // and absent ones.
      const std::string id = "p" + std::to_string(pick(12));
      if (op < 70) {
        PageMeta m;
        m.id = id;
        m.space_id = "s";
        // The parent may be an id the index does not hold at that moment, or even the page itself.
        // The set has to stay right whatever shape the tree takes.
        m.parent_id = pick(3) == 0 ? "p" + std::to_string(pick(12)) : "s";
        if (m.parent_id != "s") m.parent_kind = ParentKind::Page;
        m.sort_key = std::string(1, static_cast<char>('a' + pick(5)));
        m.reminder_at = times[pick(6)];
        m.reminder_done = pick(4) == 0;
        m.is_template = pick(6) == 0;
        if (pick(5) == 0) m.trashed_at = 1;
        index_upsert(index, std::move(m));
      } else if (op < 92) {
        index_remove(index, id);
      } else if (op < 95) {
        index_clear(index);
      }
      // About one step in three reads the set. Several changes can therefore pile up between two
      // reads, and the set must reflect them all.
      if (pick(3) != 0) continue;  // the set is read now and then, else only kept
      std::vector<ReminderEntry> walk = index_pages_with_reminder(index);
      std::sort(walk.begin(), walk.end(), [](const ReminderEntry& a, const ReminderEntry& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.page_id < b.page_id;
      });
      std::vector<ReminderEntry> kept;
      // The kept set holds pairs of time and id, already in order. They are turned around into
      // entries but not sorted, so the comparison checks the order too.
      for (const auto& [at, pid] : index_open_reminders(index)) kept.push_back({pid, at});
      ASSERT_EQ(kept, walk) << "step " << step;
    }
  }
}

// The path alone decides: exactly two segments, the first of them "tpl". The value is passed on
// unjudged, so t3 comes out although it is not an object, and callers must check the shape
// themselves.
TEST(TemplateEntryTest, OnlyLiveTwoSegmentTplRegisters) {
  PageEditor editor = editor_new(doc_new("space"), 3, false);
  editor_set(editor, crdt_path2("tpl", "t1"), json(R"({"name":"A","k":"a0","page":"p1"})"));
  editor_set(editor, crdt_path2("tpl", "t2"), json(R"({"name":"B","k":"a0","page":"p2"})"));
  // Setting a register to nothing deletes it. The cursor must pass over t2 even though it held a
  // value before.
  editor_set(editor, crdt_path2("tpl", "t2"), std::nullopt);
  editor_set(editor, crdt_path2("tpl", "t3"), JsonValue("no es objeto"));
  editor_set(editor, crdt_path1("tpl"), json(R"({"name":"C"})"));
  editor_set(editor, crdt_path3("tpl", "t4", "x"), json(R"({"name":"D"})"));
  editor_set(editor, crdt_path2("s", "name"), JsonValue("Espacio"));
  editor_set(editor, crdt_path2("tagdef", "t5"), json(R"({"name":"E"})"));

  RegisterCursor cursor(editor.doc);
  std::vector<std::pair<std::string, std::string>> got;
  while (auto entry = next_template_entry(cursor)) {
    got.emplace_back(entry->id, json_to_vec(entry->value));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"t1", R"({"name":"A","k":"a0","page":"p1"})"}, {"t3", R"("no es objeto")"}}));
  // A cursor that has run out keeps returning nothing, so asking once more is harmless.
  EXPECT_FALSE(next_template_entry(cursor));

  DocState empty = doc_new("vacío");
  RegisterCursor none(empty);
  EXPECT_FALSE(next_template_entry(none));
}


// ---- Listings on a repository ---------------------------------------------------------------

class ListingsTest : public PageOpsTest {
 protected:
  void tags(std::string_view page, std::vector<std::string> ids) {
    auto done = repo_set_page_tags(repo(), page, ids);
    ASSERT_TRUE(done) << done.error();
  }
  void make_template(std::string_view page) { set_meta(page, "template", JsonValue(true)); }
  // Writes the link row directly, without any page content behind it, so tests can use sources
  // that do not exist and choose block ids and kinds freely.
  void link(std::string_view src, std::string_view block, std::string_view dst,
            std::string_view kind) {
    exec("INSERT INTO page_link(src, block_id, dst, kind) VALUES ('" + std::string(src) + "', '" +
         std::string(block) + "', '" + std::string(dst) + "', '" + std::string(kind) + "')");
  }
  // Goes around repo_create_tag in order to store what the tests need: fixed ids, parents that do
  // not exist, and cycles.
  void tag_row(std::string_view id, std::string_view name, std::optional<std::string_view> parent) {
    exec("INSERT INTO tag(id, space_id, name, parent_id) VALUES ('" + std::string(id) +
         "', 's', '" + std::string(name) + "', " +
         (parent ? "'" + std::string(*parent) + "'" : std::string("NULL")) + ")");
  }
  // The pointer leads into the vector passed in and is good only while that vector lives
  // unchanged. It is null when the tag is not listed.
  const TagSummary* summary(const std::vector<TagSummary>& all, std::string_view id) {
    auto it = std::find_if(all.begin(), all.end(), [&](const TagSummary& s) { return s.id == id; });
    return it == all.end() ? nullptr : &*it;
  }
};

// Counts and page lists must follow the same rule: a page in the trash, by its own mark or through
// a parent, does not count, while a template does. A tag left with no pages is still listed, with
// 0.
TEST_F(ListingsTest, TagCountsAndPagesLeaveOutTrashedPages) {
  auto only_trashed = repo_create_tag(repo(), "Solo papelera", std::nullopt);
  auto shared = repo_create_tag(repo(), "Compartida", std::nullopt);
  auto unused = repo_create_tag(repo(), "Sin uso", std::nullopt);
  ASSERT_TRUE(only_trashed && shared && unused);

  std::string trashed = make_page("Papelera");
  std::string parent = make_page("Padre");
  std::string child = make_page("Hija", under(parent));  // in the trash through its parent
  clock_.advance(10);
  std::string live = make_page("Viva");
  clock_.advance(10);
  std::string tpl = make_page("Plantilla");
  make_template(tpl);
  tags(trashed, {*only_trashed, *shared});
  tags(child, {*only_trashed, *shared});
  tags(live, {*shared});
  // The template was made 10 after the live page and is now tagged 10 after it as well, so it is
  // the newer of the two whether or not tagging counts as an update.
  clock_.advance(10);
  tags(tpl, {*shared});
  mark_trashed(trashed, 1);
  mark_trashed(parent, 2);
  // A row of a page the index does not hold adds nothing.
  exec("INSERT INTO page_tag(page_id, tag_id) VALUES ('fantasma', '" + *shared + "')");

  std::vector<TagSummary> all = repo_tags(repo());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(summary(all, *only_trashed)->count, 0u);
  // The tag sits on four pages. One is trashed, one lies under a trashed parent, and the row for
  // the unknown page adds nothing, which leaves 2.
  EXPECT_EQ(summary(all, *shared)->count, 2u);  // live and the template
  EXPECT_EQ(summary(all, *unused)->count, 0u);

  EXPECT_TRUE(repo_pages_with_tag(repo(), *only_trashed).empty());
  // Newest update first; the template is listed.
  EXPECT_EQ(ids_of(repo_pages_with_tag(repo(), *shared)), (std::vector<std::string>{tpl, live}));
  EXPECT_TRUE(repo_pages_with_tag(repo(), "nadie").empty());
}

// Sorting goes by the whole path, not by the name: "ALPHA/cría" is compared as "alpha/cría" and so
// follows both alphas and comes before "beta".
TEST_F(ListingsTest, TagsSortByLowerCasePathWithColours) {
  tag_row("z", "Zeta", std::nullopt);
  tag_row("e", "Ébano", std::nullopt);
  tag_row("b", "beta", std::nullopt);
  tag_row("a1", "alpha", std::nullopt);
  tag_row("a2", "ALPHA", std::nullopt);
  tag_row("c", "cría", "a2");
  ASSERT_TRUE(repo_set_user_pref(repo(), "desk.tagColor.z", JsonValue("#ff0000")));
  // A colour preference that is not text is treated as no colour, and the tag is still listed.
  ASSERT_TRUE(repo_set_user_pref(repo(), "desk.tagColor.b", JsonValue(3)));

  std::vector<TagSummary> all = repo_tags(repo());
  std::vector<std::string> paths;
  for (const TagSummary& s : all) paths.push_back(s.path);
  // Equal lower-case paths keep the table order; "é" sorts after every ASCII letter.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"alpha", "ALPHA", "ALPHA/cría", "beta", "Zeta", "Ébano"}));
  EXPECT_EQ(summary(all, "z")->color, "#ff0000");
  EXPECT_EQ(summary(all, "b")->color, std::nullopt);
  EXPECT_EQ(summary(all, "c")->parent_id, "a2");
  EXPECT_EQ(summary(all, "c")->space_id, "s");
}

// A path is built by climbing from the tag to its parents, and is written root first. The climb
// ends at a tag without a parent, at a parent that does not exist, or after kTagPathNames names,
// which is what stops it on a cycle.
TEST_F(ListingsTest, TagPaths) {
  tag_row("root", "Raíz", std::nullopt);
  tag_row("mid", "Medio", "root");
  tag_row("leaf", "Hoja", "mid");
  tag_row("orphan", "Huérfana", "nadie");
  tag_row("x", "X", "y");
  tag_row("y", "Y", "x");
  tag_row("self", "Yo", "self");
  struct Case {
    const char* id;
    std::string path;
  };
  auto repeat = [](std::string_view first, std::string_view second) {
    // 50 names alternating, ending with the tag itself.
    std::vector<std::string_view> names;
    // For x this collects X, Y, X, Y and so on up to the limit. With 50 names the last collected
    // is Y, so the reversed path starts with Y and ends with X, the tag asked for.
    for (size_t i = 0; i < kTagPathNames; ++i) names.push_back(i % 2 == 0 ? first : second);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!out.empty()) out += '/';
      out += *it;
    }
    return out;
  };
  const Case cases[] = {
      {"leaf", "Raíz/Medio/Hoja"}, {"root", "Raíz"},
      {"orphan", "Huérfana"},      {"nadie", ""},
      {"x", repeat("X", "Y")},     {"self", repeat("Yo", "Yo")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repo_tag_path(repo(), c.id), c.path) << c.id;
  }
  for (const char* id : {"x", "self"}) {
    std::string path = repo_tag_path(repo(), id);
    // Names are one more than the slashes between them: 49 slashes for 50 names. This checks the
    // limit on its own, without the helper that built the expected text.
    EXPECT_EQ(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1, kTagPathNames);
  }
  // The plain list does not follow parents, so the orphan and the tags in cycles are in it like
  // the others.
  EXPECT_EQ(repo_tag_list(repo()).size(), 7u);
}

// Nine link rows go in and four come out. Dropped are the "url" kind, the link of the page to
// itself, the source under a trashed parent, the unknown source, and the link to another target. A
// template counts as a source.
TEST_F(ListingsTest, Backlinks) {
  std::string target = make_page("Destino");
  std::string beta = make_page("beta");
  std::string alpha = make_page("Alpha");
  std::string parent = make_page("Padre");
  std::string hidden = make_page("Oculta", under(parent));
  mark_trashed(parent, 1);
  std::string tpl = make_page("Plantilla");
  make_template(tpl);
  // Empties the table after the pages are made, so that it holds just the rows written below.
  exec("DELETE FROM page_link");
  link(beta, "b1", target, "mention");
  link(alpha, "title", target, "mention");
  link(alpha, "b7", target, "page_link");
  link(alpha, "b8", target, "url");
  link(target, "b2", target, "mention");  // to itself
  link(hidden, "b3", target, "mention");  // under a trashed parent
  link("fantasma", "b4", target, "mention");
  link(tpl, "b5", target, "child_page");
  link(beta, "b6", alpha, "mention");  // another target

  std::vector<Backlink> got = repo_backlinks(repo(), target);
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const Backlink& b : got) rows.emplace_back(b.page.id, b.block_id, b.kind);
  // By lower-case title ("alpha" < "beta" < "plantilla"); one entry per linking block.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::get<0>(rows[0]), alpha);
  EXPECT_EQ(std::get<0>(rows[1]), alpha);
  // Both rows come from the same page, so the title and the page id tie. The order of the two
  // blocks is not part of the rule, and they are sorted before comparing.
  std::vector<std::string> alpha_blocks{std::get<1>(rows[0]), std::get<1>(rows[1])};
  std::sort(alpha_blocks.begin(), alpha_blocks.end());
  EXPECT_EQ(alpha_blocks, (std::vector<std::string>{"b7", "title"}));
  EXPECT_EQ(rows[2], std::make_tuple(beta, std::string("b1"), std::string("mention")));
  EXPECT_EQ(rows[3], std::make_tuple(tpl, std::string("b5"), std::string("child_page")));
  EXPECT_EQ(got[2].page.title, "beta");
  EXPECT_TRUE(repo_backlinks(repo(), "nadie").empty());
}

// The titles differ only in case and so tie. Ids are given out when the pages are made, so the
// test sorts them to learn which page must come first.
TEST_F(ListingsTest, BacklinksWithEqualTitlesGoByPageId) {
  std::string target = make_page("Destino");
  std::string a = make_page("Igual");
  std::string b = make_page("IGUAL");
  exec("DELETE FROM page_link");
  link(a, "x", target, "mention");
  link(b, "x", target, "mention");
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  for (const Backlink& l : repo_backlinks(repo(), target)) got.push_back(l.page.id);
  EXPECT_EQ(got, expected);
}

// Guest spaces are left out and the others keep their table order behind the personal one. Unlike
// in the row reader, a space without a name shows up with no name instead of empty text, as t3
// does.
TEST_F(ListingsTest, SpacesPersonalFirstWithoutGuests) {
  exec(
      "INSERT INTO space(id, kind, role, epoch, name, icon) VALUES "
      "('t1', 'team', 'editor', 0, 'Equipo', '{\"emoji\":3}'),"
      "('t2', 'team', 'guest', 0, 'Invitado', NULL),"
      "('t3', 'team', 'owner', 0, NULL, '{\"emoji\":\"🚀\"}'),"
      "('t4', 'team', 'reader', 0, 'Adjunto', '{\"att\":\"a\"}')");
  // Put the personal space last in table order.
  exec("UPDATE space SET rowid = 1000 WHERE kind = 'personal'");
  std::vector<SpaceListEntry> got = repo_spaces(repo());
  const std::vector<SpaceListEntry> expected = {
      {repo().personal_space, "personal", "Personal", std::nullopt, "owner"},
      {"t1", "team", "Equipo", std::nullopt, "editor"},
      {"t3", "team", std::nullopt, "🚀", "owner"},
      {"t4", "team", "Adjunto", std::nullopt, "reader"},
  };
  EXPECT_EQ(got, expected);
}

// The limit counts the pages shown, not the visits looked at. The four newest visits, 900 to 600,
// belong to a template, a page under a trashed parent, an unknown page and a trashed one, yet a
// limit of 1 still has to reach b at 300.
TEST_F(ListingsTest, RecentsNewestFirstWithinTheLimit) {
  std::string a = make_page("A");
  std::string b = make_page("B");
  std::string c = make_page("C");
  std::string tpl = make_page("Plantilla");
  make_template(tpl);
  std::string parent = make_page("Padre");
  std::string hidden = make_page("Oculta", under(parent));
  mark_trashed(parent, 1);
  const std::pair<std::string, std::string> visits[] = {
      {a, "100"},
      {b, "+300"},
      {c, "200"},
      {tpl, "900"},
      {hidden, "800"},
      {"fantasma", "700"},
      {parent, "600"},
      {"roto1", "12a"},
      {"roto2", "-"},
      {"roto3", ""},
      {"roto4", "99999999999999999999"},
  };
  for (const auto& [id, at] : visits) kv_set(db(), "visited:" + id, at);

  struct Case {
    size_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {}},
      {1, {b}},
      {2, {b, c}},
      {10, {b, c, a}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(repo_recents(repo(), c.limit)), c.expected) << c.limit;
  }
  // Skipped entries stay in the table.
  EXPECT_EQ(kv_scan_prefix(db(), "visited:").size(), std::size(visits));
}

// Between the newest page and the two old ones lie three pages at 2000 that must not show: a
// trashed parent, its child and a template. A limit of 2 has to look past all three to fill its
// second place.
TEST_F(ListingsTest, RecentlyUpdatedNewestFirstThenById) {
  clock_.set(1000);
  std::string old1 = make_page("Vieja 1");
  std::string old2 = make_page("Vieja 2");
  clock_.set(2000);
  std::string parent = make_page("Padre");
  std::string hidden = make_page("Oculta", under(parent));
  std::string tpl = make_page("Plantilla");
  make_template(tpl);
  mark_trashed(parent, 1);
  clock_.set(3000);
  std::string fresh = make_page("Nueva");

  // The two old pages share one time, so the id decides. Which id is smaller is not known
  // beforehand.
  std::vector<std::string> same{old1, old2};
  std::sort(same.begin(), same.end());
  struct Case {
    size_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {}},
      {1, {fresh}},
      {2, {fresh, same[0]}},
      {10, {fresh, same[0], same[1]}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(repo_recently_updated(repo(), c.limit)), c.expected) << c.limit;
  }
}

// The newest pages as one full sort of every page would give them: the listing sorts only the
// head of the order, window by window, and must agree for every limit, with ties in the times,
// templates and pages in the trash (by their own mark or an ancestor's) anywhere in the order.
std::vector<std::string> recently_updated_by_full_sort(Repo& repo, size_t limit) {
  std::vector<const PageMeta*> pages;
  for (const auto& [id, meta] : repo.page_index.by_id) {
    if (!meta.is_template) pages.push_back(&meta);
  }
  std::sort(pages.begin(), pages.end(), [](const PageMeta* a, const PageMeta* b) {
    // The id breaks ties in time, which makes the order total. Without that, the two results could
    // differ on equal times and both be right.
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->id < b->id;
  });
  std::vector<std::string> out;
  for (const PageMeta* meta : pages) {
    if (out.size() == limit) break;
    // Asks for the trash state through the ancestors as well. A page skipped here does not use up
    // the limit.
    if (!index_in_trash(repo.page_index, meta->id)) out.push_back(meta->id);
  }
  return out;
}

TEST_F(ListingsTest, RecentlyUpdatedAgreesWithAFullSortOnRandomTrees) {
  struct Round {
    uint32_t seed;
    int pages;
    int trash_percent;  // of the pages marked or unmarked in the round
    int64_t times;      // clock values drawn from [0, times): small ranges make ties
  };
  // Round 8 draws from a single clock value, so its times all tie at 1000. Round 6 only takes
  // marks off, while round 5 marks 95 of 100.
  const Round rounds[] = {
      {1, 30, 10, 5}, {2, 30, 60, 3}, {3, 40, 90, 50}, {4, 20, 30, 1000}, {5, 30, 95, 2},
      {6, 25, 0, 4},  {7, 40, 75, 8}, {8, 30, 50, 1},
  };
  // Kept across the rounds, as is the repository: pages add up from 30 in the first round to 245
  // in the last, and later rounds start with the marks the earlier ones left.
  std::vector<std::string> ids;
  for (const Round& round : rounds) {
    std::mt19937 rng(round.seed);
    // The upper bound is exclusive and n must be at least 1. How the distribution maps its draws
    // is left to the standard library, so a seed gives the same tree only with the same library.
    auto below = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    for (int i = 0; i < round.pages; ++i) {
      clock_.set(1000 + below(round.times));
      std::optional<ParentRef> parent;
      // Two pages in three go under an earlier one, which may itself be in the trash. As the new
      // id is added only afterwards, a page cannot become its own ancestor.
      if (!ids.empty() && below(3) != 0) parent = under(ids[below(static_cast<int64_t>(ids.size()))]);
      ids.push_back(make_page("P" + std::to_string(ids.size()), parent));
      if (below(10) == 0) make_template(ids.back());
    }
    // Marks go on and come off anywhere, the newest pages included.
    for (int i = 0; i < round.pages; ++i) {
      clock_.set(1000 + below(round.times));
      // Ids are drawn with repeats from all rounds so far, so a page may be marked and unmarked
      // again within one round.
      const std::string& id = ids[below(static_cast<int64_t>(ids.size()))];
      if (below(100) < round.trash_percent) {
        mark_trashed(id, 1 + below(100));
      } else {
        set_meta(id, "trashed", std::nullopt);
      }
    }
    const size_t n = ids.size();
    // Besides small limits, the list takes in values around the number of pages and the largest
    // size there is, where any sum made with the limit would wrap around.
    for (size_t limit : {size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{17}, size_t{40}, n - 1,
                         n, n + 3, SIZE_MAX}) {
      EXPECT_EQ(ids_of(repo_recently_updated(repo(), limit)),
                recently_updated_by_full_sort(repo(), limit))
          << "seed " << round.seed << ", limit " << limit;
    }
  }
}

// The listing shows open reminders of live pages that are not templates. Of the seven set here,
// the done one, the template and the two in the trash drop out, though three of those four are
// earlier than the first one shown and the fourth is too.
TEST_F(ListingsTest, RemindersEarliestFirstThenById) {
  auto with_reminder = [&](std::string_view title, int64_t at) {
    std::string id = make_page(title);
    EXPECT_TRUE(repo_set_reminder(repo(), id, at));
    return id;
  };
  std::string late = with_reminder("Tarde", 900);
  std::string early1 = with_reminder("Pronto 1", 100);
  std::string early2 = with_reminder("Pronto 2", 100);
  std::string done = with_reminder("Hecha", 50);
  ASSERT_TRUE(repo_set_reminder_done(repo(), done, true));
  std::string tpl = with_reminder("Plantilla", 60);
  make_template(tpl);
  std::string trashed = with_reminder("Papelera", 70);
  mark_trashed(trashed, 1);
  std::string parent = make_page("Padre");
  std::string hidden = make_page("Oculta", under(parent));
  ASSERT_TRUE(repo_set_reminder(repo(), hidden, 80));
  mark_trashed(parent, 1);

  std::vector<std::string> same{early1, early2};
  std::sort(same.begin(), same.end());
  EXPECT_EQ(ids_of(repo_reminders(repo())), (std::vector<std::string>{same[0], same[1], late}));
  // The trashed pages still hold open reminders in the index.
  std::vector<std::string> open;
  for (const ReminderEntry& e : index_pages_with_reminder(repo().page_index)) {
    open.push_back(e.page_id);
  }
  // The five are the late one, the two early ones, the trashed page and the child of the trashed
  // parent. Done and template are already gone at this level.
  EXPECT_EQ(open.size(), 5u);
  EXPECT_NE(std::find(open.begin(), open.end(), trashed), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), hidden), open.end());
}

// A move takes two rows: "moved:" holds the value that ends up last in the entry, "movedfrom:" the
// one in the middle. An entry needs both, so d2 gives none.
TEST_F(ListingsTest, MovedDocumentEntries) {
  kv_set(db(), "moved:d1", "s2");
  kv_set(db(), "movedfrom:d1", "s1");
  kv_set(db(), "moved:d2", "s3");  // no partner
  kv_set(db(), "moved:d3", "s4");
  kv_set(db(), "movedfrom:d3", "s5");
  EXPECT_EQ(moved_doc_entries(db()),
            (std::vector<MovedDocEntry>{{"d1", "s1", "s2"}, {"d3", "s5", "s4"}}));

  // Rows handed in by hand: "movedfrom:" rows and rows without a partner are passed over.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"movedfrom:d1", "s1"}, {"moved:d2", "s3"}, {"moved:d1", "s2"}, {"otro", "x"}};
  std::span<const std::pair<std::string, std::string>> rows(pairs);
  // The call moves the span past what it has looked at. It skips "movedfrom:d1" and the unpaired
  // "moved:d2", takes "moved:d1" and leaves one row for the next call.
  auto first = next_moved_doc_entry(rows, db());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (MovedDocEntry{"d1", "s1", "s2"}));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_FALSE(next_moved_doc_entry(rows, db()));
  // Finding nothing still uses up the rows, so a loop that calls until there is no entry always
  // comes to an end.
  EXPECT_TRUE(rows.empty());
}

TEST_F(ListingsTest, FavouritesAndListingsAgreeOnTheTrashRule) {
  // A page whose own mark is empty but whose grandparent is trashed is hidden everywhere.
  std::string g = make_page("Abuela");
  std::string p = make_page("Madre", under(g));
  std::string page = make_page("Nieta", under(p));
  std::string target = make_page("Destino");
  tags(page, {"t"});
  ASSERT_TRUE(repo_set_reminder(repo(), page, 5));
  ASSERT_TRUE(repo_set_favorite(repo(), page, true));
  repo_note_visited(repo(), page);
  link(page, "b", target, "mention");
  // Marked last, so the tag, reminder, favourite, visit and link are all set while the page is
  // still live, and only the trash rule can hide it.
  mark_trashed(g, 1);
  EXPECT_FALSE(repo().page_index.by_id.at(page).trashed_at);

  EXPECT_TRUE(repo_recents(repo(), 10).empty());
  // The grandparent, the parent and the page are all hidden, which leaves the link target as the
  // one page to show.
  EXPECT_EQ(ids_of(repo_recently_updated(repo(), 10)), std::vector<std::string>{target});
  EXPECT_TRUE(repo_reminders(repo()).empty());
  EXPECT_TRUE(repo_backlinks(repo(), target).empty());
  EXPECT_TRUE(repo_pages_with_tag(repo(), "t").empty());
  EXPECT_TRUE(repo_favorites(repo()).empty());
}

}  // namespace
}  // namespace vell::testing
