#include "engine/repo/placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crdt/fractional.hpp"
#include "crdt/views.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

const ParentRef kRoot{ParentKind::Space, "s"};

PageMeta child(std::string id, std::string sort) {
  PageMeta m;
  m.id = std::move(id);
  m.space_id = "s";
  m.parent_kind = ParentKind::Page;
  m.parent_id = "p";
  m.sort_key = std::move(sort);
  return m;
}

PageIndex index_of(std::vector<PageMeta> children) {
  PageIndex index;
  PageMeta parent;
  parent.id = "p";
  parent.space_id = "s";
  parent.parent_id = "s";
  index_upsert(index, parent);
  for (PageMeta& m : children) index_upsert(index, std::move(m));
  return index;
}

OrderKey between(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  auto k = key_between(a, b);
  EXPECT_TRUE(k) << k.error();
  return k.value_or("");
}

// ---- Placement ------------------------------------------------------------------------------

TEST(SortKeyTest, Append) {
  PageMeta trashed = child("t", "a5");
  trashed.trashed_at = 1;
  PageMeta tpl = child("u", "a6");
  tpl.is_template = true;
  struct Case {
    const char* name;
    std::vector<PageMeta> children;
    OrderKey expected;
  };
  const Case cases[] = {
      {"no children", {}, "a0"},
      {"only trashed pages and templates", {trashed, tpl}, "a0"},
      {"after a0", {child("a", "a0")}, between("a0", std::nullopt)},
      {"after the last live child",
       {child("a", "a1"), child("b", "a3"), trashed},
       between("a3", std::nullopt)},
      {"last key unusable", {child("a", "a1"), child("b", "~")}, "a0"},
      {"last key empty", {child("a", "")}, "a0"},
  };
  for (const Case& c : cases) {
    PageIndex index = index_of(c.children);
    EXPECT_EQ(sort_key_append(index, ParentRef{ParentKind::Page, "p"}), c.expected) << c.name;
  }
}

TEST(SortKeyTest, After) {
  using Opt = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::vector<PageMeta> children;
    Opt after;
    Opt exclude;
    OrderKey expected;
  };
  const std::vector<PageMeta> three = {child("a", "a1"), child("m", "a1V"), child("b", "a3")};
  const Case cases[] = {
      {"first, before a1",
       {child("a", "a1")},
       std::nullopt,
       std::nullopt,
       between(std::nullopt, "a1")},
      {"first without children", {}, std::nullopt, std::nullopt, "a0"},
      {"first before an unusable key", {child("a", "?")}, std::nullopt, std::nullopt, "a0"},
      {"after, no children", {}, "x", std::nullopt, "a0"},
      {"between two", three, "a", std::nullopt, between("a1", "a1V")},
      {"moving page right after its own left neighbour", three, "a", "m", between("a1", "a3")},
      {"equal neighbour keys",
       {child("a", "a1"), child("b", "a1")},
       "a",
       std::nullopt,
       between("a1", std::nullopt)},
      {"neighbours out of order",
       {child("a", "a1"), child("b", "a1")},
       "b",
       std::nullopt,
       between("a1", std::nullopt)},
      {"after the last", three, "b", std::nullopt, between("a3", std::nullopt)},
      {"after an unknown id: at the end", three, "zz", std::nullopt, between("a3", std::nullopt)},
      {"after the excluded page itself: at the end", three, "m", "m", between("a3", std::nullopt)},
      {"after a page with an unusable key",
       {child("a", "!"), child("b", "a3")},
       "a",
       std::nullopt,
       between(std::nullopt, "a3")},
  };
  for (const Case& c : cases) {
    PageIndex index = index_of(c.children);
    OrderKey key = sort_key_after(index, ParentRef{ParentKind::Page, "p"}, c.after, c.exclude);
    EXPECT_EQ(key, c.expected) << c.name;
  }
  // Placing first before a1 gives a smaller key.
  PageIndex index = index_of({child("a", "a1")});
  EXPECT_LT(sort_key_after(index, ParentRef{ParentKind::Page, "p"}, std::nullopt, std::nullopt),
            "a1");
}

TEST(SortKeyTest, TrashedAfterPageCountsAsUnknown) {
  PageMeta trashed = child("t", "a2");
  trashed.trashed_at = 1;
  PageIndex index = index_of({child("a", "a1"), trashed, child("b", "a3")});
  EXPECT_EQ(sort_key_after(index, ParentRef{ParentKind::Page, "p"}, "t", std::nullopt),
            between("a3", std::nullopt));
}

TEST(SortKeyTest, SpaceForParent) {
  PageIndex index = index_of({});
  EXPECT_EQ(space_for_parent(index, ParentRef{ParentKind::Space, "sp2"}, "me"), "sp2");
  EXPECT_EQ(space_for_parent(index, ParentRef{ParentKind::Page, "p"}, "me"), "s");
  EXPECT_EQ(space_for_parent(index, ParentRef{ParentKind::Db, "p"}, "me"), "s");
  index_remove(index, "p");
  EXPECT_EQ(space_for_parent(index, ParentRef{ParentKind::Page, "p"}, "me"), "me");
}

// ---- Edit callables -------------------------------------------------------------------------

PageEditor editor_with_title(const RichText& title) {
  PageEditor editor = editor_new(doc_new("pg"), 7, false);
  for (auto it = title.rbegin(); it != title.rend(); ++it) {
    editor_insert_text(editor, TextTarget::title(), 0, it->text);
    if (!it->marks.empty()) {
      for (const auto& [key, value] : it->marks) {
        editor_mark_range(editor, TextTarget::title(), 0, text_len_utf16(it->text), key, value);
      }
    }
  }
  editor_take_changes(editor);
  return editor;
}

TEST(EditSetTitleTest, Cases) {
  MarkAttrs bold;
  bold.emplace("b", JsonValue(true));
  struct Case {
    const char* name;
    RichText title;
    const char* new_title;
    bool changes;
  };
  const Case cases[] = {
      {"same text", rich_text_from_str("Hola"), "Hola", false},
      {"same text partly bold",
       {RichSegment::run("Ho", bold), RichSegment::run("la")},
       "Hola",
       true},
      {"new text", rich_text_from_str("Hola"), "Adiós", true},
      {"empty title cleared", rich_text_from_str("Hola"), "", true},
      {"empty on empty", {}, "", false},
      {"set on empty", {}, "Nuevo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageEditor editor = editor_with_title(c.title);
    edit_set_title(editor, c.new_title);
    auto changes = editor_take_changes(editor);
    EXPECT_EQ(!changes.empty(), c.changes);
    const RichText& title = doc_refresh_view(editor.doc).title;
    EXPECT_EQ(plain_text(title), c.new_title);
    EXPECT_LE(title.size(), 1u);
    if (c.changes && !title.empty()) {
      EXPECT_TRUE(title[0].marks.empty());
    }
  }
}

TEST(EditSetMetaTest, NoValueWritesNull) {
  PageEditor editor = editor_new(doc_new("pg"), 7, false);
  edit_set_meta(editor, "dock", JsonValue(true));
  EXPECT_TRUE(reg_get(editor.doc, crdt_path2("m", "dock")));
  edit_set_meta(editor, "dock", std::nullopt);
  EXPECT_EQ(reg_get(editor.doc, crdt_path2("m", "dock")), nullptr);
  auto changes = editor_take_changes(editor);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].ops.size(), 2u);
  const auto* set = std::get_if<OpSet>(&changes[0].ops[1].v);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->value.is_null());
}

// ---- Through the repository -----------------------------------------------------------------

class PagesMetaRepoTest : public testing::RepoTest {};

TEST_F(PagesMetaRepoTest, SameTitleWritesNothing) {
  std::string id = make_page("Hola");
  int64_t outbox = count("SELECT count(*) FROM outbox");
  ASSERT_TRUE(repo_set_title(repo(), id, "Hola"));
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), outbox);

  ASSERT_TRUE(repo_set_title(repo(), id, "Adiós"));
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), outbox + 1);
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Adiós");
  EXPECT_EQ(repo().page_index.by_id.at(id).title, "Adiós");
}

TEST_F(PagesMetaRepoTest, MetaEditsReachTheProjection) {
  std::string id = make_page("P");
  ASSERT_TRUE(repo_set_meta(repo(), id, "trashed", JsonValue(int64_t{1234})));
  EXPECT_EQ(repo().page_index.by_id.at(id).trashed_at, 1234);
  EXPECT_EQ(count("SELECT trashed_at FROM page WHERE id = '" + id + "'"), 1234);
  ASSERT_TRUE(repo_set_meta(repo(), id, "trashed", std::nullopt));
  EXPECT_EQ(repo().page_index.by_id.at(id).trashed_at, std::nullopt);

  ASSERT_TRUE(repo_set_meta(repo(), id, "dock", JsonValue(true)));
  ASSERT_TRUE(repo_set_meta(repo(), id, "dock", std::nullopt));
  auto view = repo_read_page(repo(), id);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->dock);
}

TEST_F(PagesMetaRepoTest, UnindexedPageIsRefusedBeforeAnyWrite) {
  // A document row the index does not hold as a page.
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('ghost', '" + repo().personal_space +
       "', 'page', 0)");
  int64_t outbox = count("SELECT count(*) FROM outbox");
  for (auto result : {repo_set_meta(repo(), "ghost", "dock", JsonValue(true)),
                      repo_set_title(repo(), "ghost", "x")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "página ghost");
  }
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), outbox);
  EXPECT_TRUE(text("SELECT state FROM doc WHERE id = 'ghost'") == std::nullopt);
}

TEST_F(PagesMetaRepoTest, PendingTypedEditsAreWrittenWithTheMetaEdit) {
  std::string id = make_page("Hola");
  ASSERT_TRUE(repo_page_view(repo(), id));
  PageEditor& editor = repo().open_pages.at(id).editor;
  editor_insert_text(editor, TextTarget::title(), 4, " mundo");
  repo_touch_pending(repo(), id);
  ASSERT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Hola");

  ASSERT_TRUE(repo_set_meta(repo(), id, "dock", JsonValue(true)));
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Hola mundo");
  EXPECT_EQ(repo().open_pages.at(id).first_touch, 0);
  auto view = repo_read_page(repo(), id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->dock);
}

TEST_F(PagesMetaRepoTest, PlacementOnTheRepository) {
  ParentRef root{ParentKind::Space, repo().personal_space};
  std::string a = make_page("A");
  OrderKey a_key = repo().page_index.by_id.at(a).sort_key;
  EXPECT_EQ(sort_key_append(repo(), root), between(a_key, std::nullopt));
  EXPECT_EQ(space_for_parent(repo(), ParentRef{ParentKind::Page, a}), repo().personal_space);
  EXPECT_EQ(space_for_parent(repo(), ParentRef{ParentKind::Page, "deleted"}),
            repo().personal_space);
  ASSERT_TRUE(repo_delete_doc(repo(), a, false));
  EXPECT_EQ(space_for_parent(repo(), ParentRef{ParentKind::Page, a}), repo().personal_space);
  EXPECT_EQ(sort_key_after(repo(), root, std::nullopt, std::nullopt), "a0");
}

// ---- Edit callables of moves and templates --------------------------------------------------

TEST(EditMovePageTest, WritesParentThenSortEvenWhenUnchanged) {
  PageEditor editor = editor_new(doc_new("pg"), 7, false);
  const ParentRef parent{ParentKind::Page, "padre"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    edit_move_page(editor, parent, "a5");
    auto changes = editor_take_changes(editor);
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].ops.size(), 2u);
    const auto* first = std::get_if<OpSet>(&changes[0].ops[0].v);
    const auto* second = std::get_if<OpSet>(&changes[0].ops[1].v);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path, crdt_path2("m", "parent"));
    EXPECT_EQ(json_to_vec(first->value), R"({"t":"page","id":"padre"})");
    EXPECT_EQ(second->path, crdt_path2("m", "sort"));
    EXPECT_EQ(json_to_vec(second->value), R"("a5")");
  }
  PageView& view = doc_refresh_view(editor.doc);
  EXPECT_EQ(view.parent, parent);
  EXPECT_EQ(view.sort, "a5");
}

TEST(EditSaveTemplateTest, EntriesKeepTheirKeyOrder) {
  PageEditor editor = editor_new(doc_new("space"), 7, false);
  auto key = key_between(std::nullopt, std::nullopt);
  ASSERT_TRUE(key);
  edit_save_template(editor, "t1", "Acta", *key, "p1");
  edit_save_template(editor, "t2", "Acta", *key, "p2");
  const JsonValue* t1 = reg_get(editor.doc, crdt_path2("tpl", "t1"));
  const JsonValue* t2 = reg_get(editor.doc, crdt_path2("tpl", "t2"));
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(json_to_vec(*t1), R"({"name":"Acta","k":"a0","page":"p1"})");
  EXPECT_EQ(json_to_vec(*t2), R"({"name":"Acta","k":"a0","page":"p2"})");
  auto changes = editor_take_changes(editor);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ops.size(), 2u);
}

}  // namespace
}  // namespace vell
