// Creating, renaming and deleting tags, and the tag sets of pages.
#include "engine/repo/tags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/views.hpp"
#include "engine/repo/listings.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

// The helpers read a tag from two sides: its definition, a "tagdef" register in a space document,
// and the rows of the tag and page_tag tables. Tests check both, so a change that reaches one side
// but not the other fails.
class TagsTest : public PageOpsTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed create
  // is recorded and yields an empty id, and the test goes on.
  std::string create(std::string_view name, std::optional<std::string_view> parent = {}) {
    auto id = repo_create_tag(repo(), name, parent);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Gives the register as JSON text. A deleted definition reads "null" and one that was never
  // written reads "absent"; the tests rely on that difference.
  std::string def(std::string_view space, std::string_view tag) {
    return reg(space, crdt_path2("tagdef", tag));
  }
  std::string personal_def(std::string_view tag) { return def(repo().personal_space, tag); }
  // Writes tag definitions straight into a space document.
  void define(std::string_view space, std::vector<std::pair<std::string, std::string>> defs) {
    std::vector<std::pair<ContainerPath, std::optional<JsonValue>>> regs;
    for (auto& [id, value] : defs) regs.emplace_back(crdt_path2("tagdef", id), json(value));
    set_registers(DocTarget{space, space, "space", true}, std::move(regs));
  }
  // Reads the tags from the page itself rather than from page_tag. A page that cannot be read
  // gives the same empty list as a page without tags.
  std::vector<std::string> page_tags(std::string_view page) {
    std::vector<std::string> out;
    auto view = repo_read_page(repo(), page);
    if (view) out.assign(view->tags.begin(), view->tags.end());
    return out;
  }
  // Reads the index side. Rows come sorted by tag id, so expected lists must be in ascending order
  // too.
  std::vector<std::string> tag_rows_of(std::string_view page) {
    std::vector<std::string> out;
    auto stmt = db().prepare("SELECT tag_id FROM page_tag WHERE page_id = ?1 ORDER BY tag_id");
    // SQLite numbers parameters from 1 but result columns from 0.
    EXPECT_TRUE(stmt && stmt->bind_text(1, page));
    while (stmt && *stmt->step() == Step::Row) out.emplace_back(stmt->column_text(0));
    return out;
  }
  // Returns void because ASSERT_TRUE leaves the function on failure. It leaves only this helper:
  // the calling test carries on.
  void set_tags(std::string_view page, std::vector<std::string> tags) {
    auto done = repo_set_page_tags(repo(), page, tags);
    ASSERT_TRUE(done) << done.error();
  }
};

TEST_F(TagsTest, CreatePicksTheParentsSpaceAndKeepsTheNameAsGiven) {
  ASSERT_TRUE(repo_create_space(repo(), "team", "team", "owner", "Equipo", std::nullopt));
  define("team", {{"tp", R"({"name":"Equipo"})"}});
  // Precondition of the "parent in another space" case: the tag table must already place "tp" in
  // "team" before a child is created under it.
  ASSERT_EQ(text("SELECT space_id FROM tag WHERE id = 'tp'"), "team");

  // The value is compared as exact text, so key order counts, and a top-level tag must have no
  // "parent" key at all rather than a null one.
  struct Case {
    const char* name;
    const char* tag_name;
    std::optional<std::string_view> parent;
    std::string space;
    std::string value;
  };
  const std::string personal = repo().personal_space;
  const Case cases[] = {
      {"top level", "Casa", std::nullopt, personal, R"({"name":"Casa"})"},
      {"parent nobody carries: personal space, parent kept", "Hijo", "nadie", personal,
       R"({"name":"Hijo","parent":"nadie"})"},
      {"parent in another space", "Sub", "tp", "team", R"({"name":"Sub","parent":"tp"})"},
      {"name untrimmed", "  a  b ", std::nullopt, personal, R"({"name":"  a  b "})"},
      {"empty name", "", std::nullopt, personal, R"({"name":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create(c.tag_name, c.parent);
    EXPECT_EQ(def(c.space, id), c.value);
    EXPECT_EQ(text("SELECT space_id FROM tag WHERE id = ?1", id), c.space);
    EXPECT_EQ(text("SELECT name FROM tag WHERE id = ?1", id), c.tag_name);
    // A top-level tag has NULL here. The unknown parent "nadie" is stored as given, although no
    // tag row has that id.
    EXPECT_EQ(text("SELECT parent_id FROM tag WHERE id = ?1", id),
              c.parent ? std::optional<std::string>(*c.parent) : std::nullopt);
    EXPECT_TRUE(parse_uuid(id)) << id;
  }
}

// Tags are told apart by id alone: neither the name nor the pair of name and parent has to be
// unique.
TEST_F(TagsTest, SameNameUnderOneParentGivesTwoTags) {
  std::string parent = create("P");
  std::string a = create("Igual", parent);
  std::string b = create("Igual", parent);
  EXPECT_NE(a, b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE name = 'Igual' AND parent_id = '" + parent + "'"),
            2);
}

TEST_F(TagsTest, RenameRewritesTheDefinitionWithItsParentOnly) {
  // "c" has a parent and a color, "t" only a color. A rename builds the definition anew from name
  // and parent, so both colors are expected to go.
  define(repo().personal_space, {{"p", R"({"name":"P"})"},
                                 {"c", R"({"name":"C","parent":"p","color":"red"})"},
                                 {"t", R"({"name":"T","color":"blue"})"}});
  ASSERT_TRUE(repo_rename_tag(repo(), "c", "Nuevo"));
  EXPECT_EQ(personal_def("c"), R"({"name":"Nuevo","parent":"p"})");
  ASSERT_TRUE(repo_rename_tag(repo(), "t", "T"));  // same name: written all the same
  // The name is the same as before, so the lost color is what shows that the register was written
  // again.
  EXPECT_EQ(personal_def("t"), R"({"name":"T"})");
  EXPECT_EQ(repo_tag_path(repo(), "c"), "P/Nuevo");

  int64_t before = outbox();
  // Renaming an unknown id counts as success but commits nothing. The register must read "absent",
  // not "null", which shows that no definition was created on the way.
  EXPECT_TRUE(repo_rename_tag(repo(), "nadie", "X"));
  EXPECT_EQ(outbox(), before);
  EXPECT_EQ(personal_def("nadie"), "absent");
}

TEST_F(TagsTest, DeleteMovesDirectChildrenUpOneLevel) {
  const std::string me = repo().personal_space;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> defs;
    // "null" is the deleted tag's register after the call. A moved child keeps only name and
    // parent, as after a rename, so "a" loses its color; "g" hangs from "a", not from "t", and is
    // not rewritten.
    std::vector<std::pair<std::string, std::string>> expected;  // tag id, definition after
  };
  const Case cases[] = {
      {"children of a nested tag go under its parent; grandchildren stay",
       {{"p", R"({"name":"P"})"},
        {"t", R"({"name":"T","parent":"p"})"},
        {"a", R"({"name":"A","parent":"t","color":"red"})"},
        {"b", R"({"name":"B","parent":"t"})"},
        {"g", R"({"name":"G","parent":"a"})"}},
       {{"t", "null"},
        {"p", R"({"name":"P"})"},
        {"a", R"({"name":"A","parent":"p"})"},
        {"b", R"({"name":"B","parent":"p"})"},
        {"g", R"({"name":"G","parent":"a"})"}}},
      {"children of a top-level tag become top-level",
       {{"t", R"({"name":"T"})"}, {"a", R"({"name":"A","parent":"t"})"}},
       {{"t", "null"}, {"a", R"({"name":"A"})"}}},
      {"a cycle of two: the child does not become its own parent",
       {{"t", R"({"name":"T","parent":"a"})"}, {"a", R"({"name":"A","parent":"t"})"}},
       {{"t", "null"}, {"a", R"({"name":"A"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one repository, so each id that any case uses is cleared first. Otherwise
    // "p", "b" and "g" of the first case would still be there in the second. A case with a new id
    // must add it to this list.
    std::vector<std::pair<ContainerPath, std::optional<JsonValue>>> clear;
    for (const char* id : {"p", "t", "a", "b", "g"}) {
      clear.emplace_back(crdt_path2("tagdef", id), std::nullopt);
    }
    set_registers(DocTarget{me, me, "space", true}, std::move(clear));
    define(me, c.defs);
    // Taken after the two setup writes, so that the difference counts the deletion alone.
    int64_t before = outbox();
    // In the first case this touches three registers, "t", "a" and "b", which must still travel as
    // a single change.
    ASSERT_TRUE(repo_delete_tag(repo(), "t"));
    EXPECT_EQ(outbox(), before + 1);  // one change of the space document
    for (const auto& [id, value] : c.expected) EXPECT_EQ(personal_def(id), value) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE id = 't'"), 0);
    // Guards the cycle case: "t" has parent "a" and "a" has parent "t", so handing t's parent to
    // "a" would make it a -> a. It becomes top-level instead.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE parent_id = id"), 0);
  }
}

// Moving children up is limited to the space document that holds the deleted tag. The child in
// "team" keeps a parent id that no longer names a tag, and the single commit shows that the team
// document was not written.
TEST_F(TagsTest, DeleteLeavesChildrenOfOtherSpacesAlone) {
  ASSERT_TRUE(repo_create_space(repo(), "team", "team", "owner", "Equipo", std::nullopt));
  define(repo().personal_space, {{"t", R"({"name":"T"})"}});
  define("team", {{"x", R"({"name":"X","parent":"t"})"}});
  int64_t before = outbox();
  ASSERT_TRUE(repo_delete_tag(repo(), "t"));
  EXPECT_EQ(outbox(), before + 1);
  EXPECT_EQ(def("team", "x"), R"({"name":"X","parent":"t"})");
  // A parent that cannot be found is left out of the path, which then starts at the tag itself.
  EXPECT_EQ(repo_tag_path(repo(), "x"), "X");
}

TEST_F(TagsTest, DeleteRemovesTheTagFromEachPageAndSkipsPagesThatFail) {
  std::string tag = create("T");
  std::string keep = create("K");
  std::string a = make_page("A");
  std::string b = make_page("B");
  std::string gone = make_page("Sin fila");
  for (const std::string& page : {a, b, gone}) set_tags(page, {tag, keep});
  // Removes the document row but leaves the page_tag rows, so the page is still found under the
  // tag while its tags can no longer be written.
  exec("DELETE FROM doc WHERE id = '" + gone + "'");
  // Drops the notices queued by the setup, so that the later take() returns only those of the
  // deletion.
  take();

  // Must succeed even though one of the three pages cannot be updated.
  ASSERT_TRUE(repo_delete_tag(repo(), tag));
  for (const std::string& page : {a, b}) {
    EXPECT_EQ(page_tags(page), std::vector<std::string>{keep}) << page;
    EXPECT_EQ(tag_rows_of(page), std::vector<std::string>{keep}) << page;
    EXPECT_EQ(reg(page, crdt_path2("tag", tag)), "null");
  }
  std::vector<std::string> both{tag, keep};
  // The ids are generated, so which one sorts first is not known beforehand; tag_rows_of returns
  // them in id order.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(tag_rows_of(gone), both);
  // One space commit and one commit per cleared page.
  auto changes = take();
  for (const std::string& page : {a, b}) {
    EXPECT_NE(std::find(changes.begin(), changes.end(), page_change(page)), changes.end());
  }
  EXPECT_EQ(std::find(changes.begin(), changes.end(), page_change(gone)), changes.end());
}

// An unknown id is a success without a commit, as with renaming, and the existing tag stays.
TEST_F(TagsTest, DeleteOfAnUnknownIdChangesNothing) {
  std::string tag = create("T");
  int64_t before = outbox();
  ASSERT_TRUE(repo_delete_tag(repo(), "nadie"));
  EXPECT_EQ(outbox(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 1);
}

TEST_F(TagsTest, SetPageTagsWritesOnlyTheDifference) {
  std::string page = make_page("P");
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::vector<std::string> expected;
    size_t ops;  // 0: nothing committed
  };
  // The cases run in order on one page, and each starts from the set the one before it left, so
  // they cannot be reordered freely. Going from {b} to {a, c, d} takes 4 operations: b off, then
  // a, c and d on. Going from {a, c, d} to {no-such-tag} takes 4 as well: three off and one on.
  const Case cases[] = {
      {"a tag named twice writes one register", {"b", "b"}, {"b"}, 1},
      {"the current set writes nothing", {"b"}, {"b"}, 0},
      {"one removed, three added", {"c", "a", "c", "d"}, {"a", "c", "d"}, 4},
      {"order of the list does not matter", {"d", "c", "a"}, {"a", "c", "d"}, 0},
      {"ids that name no tag are stored", {"no-such-tag"}, {"no-such-tag"}, 4},
      {"an empty list clears every tag", {}, {}, 1},
      {"an empty list on no tags writes nothing", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = outbox();
    set_tags(page, c.tags);
    EXPECT_EQ(outbox(), before + (c.ops > 0 ? 1 : 0));
    // The operation count is checked only where this step commits, since otherwise there is no new
    // commit to measure.
    if (c.ops > 0) {
      EXPECT_EQ(last_ops(), c.ops);
    }
    EXPECT_EQ(page_tags(page), c.expected);
    EXPECT_EQ(tag_rows_of(page), c.expected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 0);  // no definition was made
}

TEST_F(TagsTest, SetPageTagsRefusesAPageTheIndexDoesNotHold) {
  // The two halves fail at different points. An id that was never created is refused as an unknown
  // page, while a page that was created but has lost its doc row gets the error about the
  // document.
  auto done = repo_set_page_tags(repo(), "fantasma", std::vector<std::string>{"t"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "página fantasma");

  std::string page = make_page("P");
  exec("DELETE FROM doc WHERE id = '" + page + "'");
  done = repo_set_page_tags(repo(), page, std::vector<std::string>{"t"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no existe el doc " + page);
}

TEST_F(TagsTest, SetPageTagsGoesThroughTheOpenEditor) {
  std::string page = make_page("P");
  // The page has to be open before its tags are set: open_pages.at below throws for a page that is
  // not there.
  ASSERT_TRUE(repo_page_view(repo(), page));
  set_tags(page, {"x"});
  EXPECT_EQ(tag_rows_of(page), std::vector<std::string>{"x"});
  // Reads the document held by the open editor, not the stored rows, so a write that went past the
  // editor would be noticed here.
  EXPECT_EQ(doc_refresh_view(repo().open_pages.at(page).editor.doc).tags.count("x"), 1u);
}

TEST_F(TagsTest, PageIdReadersSkipUnreadableRows) {
  // SQLite keeps the blob X'ff' as a blob, so its row matches tag "t" but holds no readable page
  // id. Both readers must drop it and still return the row that follows.
  exec(
      "INSERT INTO page_tag(page_id, tag_id) VALUES ('p1', 't'), (X'ff', 't'), ('p2', 't'), "
      "('p3', 'u')");
  auto for_delete = tag_page_ids_for_delete(repo(), "t");
  ASSERT_TRUE(for_delete);
  std::vector<std::string> expected{"p1", "p2"};
  std::vector<std::string> got = *for_delete;
  // Sorted because neither reader is expected to return the ids in a particular order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  got = tag_page_ids(repo(), "t");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(tag_page_ids(repo(), "none").empty());
}

}  // namespace
}  // namespace vell::testing
