// Pages made for notes that sibling apps hand over.
#include "engine/repo/linked_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/views.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {
namespace {

// Adds two helpers to the page fixture: one creates a linked page, the other reads back sibling
// order from the index, so tests can compare plain titles.
class LinkedPageTest : public PageOpsTest {
 protected:
  // The optional arguments come in a different order than in repo_create_linked_page, which takes
  // icon, after, id. A refusal fails the test without stopping it and gives an empty id.
  std::string create(const ParentRef& parent, std::string_view title,
                     std::optional<std::string_view> after = std::nullopt,
                     std::optional<std::string_view> id = std::nullopt,
                     std::optional<IconValue> icon = std::nullopt) {
    auto made = repo_create_linked_page(repo(), parent, title, icon, after, id);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : std::string();
  }
  std::vector<std::string> titles(const ParentRef& parent) {
    std::vector<std::string> out;
    // The order is the one index_children returns. Ids are looked up without a check, so a child
    // must have its row in by_id.
    for (const std::string& id : index_children(repo().page_index, parent)) {
      out.push_back(repo().page_index.by_id.find(id)->second.title);
    }
    return out;
  }
};

TEST_F(LinkedPageTest, WritesPlaceCreationIconAndTitleOnly) {
  clock_.set(1'650'000'000'000);
  std::string page = create(root(), "Correo de Ana", std::nullopt, std::nullopt,
                            IconValue{IconValue::Kind::Emoji, "✉"});
  auto view = repo_read_page(repo(), page);
  ASSERT_TRUE(view);
  EXPECT_EQ(plain_text(view->title), "Correo de Ana");
  EXPECT_EQ(view->parent, root());
  EXPECT_EQ(view->created, (AuthorStamp{1'650'000'000'000, repo().user_id}));
  EXPECT_EQ(reg(page, crdt_path2("m", "icon")), "{\"emoji\":\"✉\"}");
  // The count catches a stray extra write that the reads around it would not show.
  EXPECT_EQ(last_ops(), 5u);  // parent, sort, created, icon, title
  EXPECT_TRUE(view->attachments.empty());
  EXPECT_TRUE(view->tags.empty());
  EXPECT_TRUE(view->roots.empty());
  EXPECT_FALSE(view->is_template);
}

TEST_F(LinkedPageTest, AnEmptyTitleStillGivesAPlacedPage) {
  std::string page = create(root(), "");
  auto view = repo_read_page(repo(), page);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->title.empty());
  // Two fewer than with icon and title: an empty title writes no op at all, rather than an op
  // holding empty text.
  EXPECT_EQ(last_ops(), 3u);  // parent, sort, created
  EXPECT_EQ(reg(page, crdt_path2("m", "icon")), "absent");
  EXPECT_EQ(reg(page, crdt_path2("m", "sort")), "\"a0\"");
}

TEST_F(LinkedPageTest, TakenIdsAreRefusedBeforeAnyWrite) {
  std::string page = create(root(), "Primera", std::nullopt, "fijo");
  EXPECT_EQ(page, "fijo");
  // Taken after the first page is made, so its own writes are part of the baseline and both
  // refusals must leave the number as it is.
  const int64_t before = outbox();
  auto again = repo_create_linked_page(repo(), root(), "Segunda", std::nullopt, std::nullopt,
                                       std::string_view("fijo"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "ya existe fijo");
  // A doc row without a page is taken as well.
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('solo-fila', 'x', 'comments', 0)");
  auto row = repo_create_linked_page(repo(), root(), "Tercera", std::nullopt, std::nullopt,
                                     std::string_view("solo-fila"));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "ya existe solo-fila");
  EXPECT_EQ(outbox(), before);
}

TEST_F(LinkedPageTest, PlacedAfterTheGivenSiblingOrLast) {
  std::string a = make_page("A");
  make_page("B");
  std::string gone = make_page("Tirada");
  mark_trashed(gone, 3);
  // With no sibling given the page goes last, giving A, B, Última. The next one names A and lands
  // between A and B. The trashed page does not show among the titles.
  create(root(), "Última");
  create(root(), "Tras A", a);
  EXPECT_EQ(titles(root()), (std::vector<std::string>{"A", "Tras A", "B", "Última"}));

  std::string parent = make_page("Padre");
  std::string kid = create(under(parent), "Hija");
  // The parent given is a page, not a space, yet the new page still ends up with the space id of
  // the personal space.
  EXPECT_EQ(repo().page_index.by_id.find(kid)->second.space_id, repo().personal_space);
  EXPECT_EQ(titles(under(parent)), std::vector<std::string>{"Hija"});
}

}  // namespace
}  // namespace vell::testing
