// Moving pages between parents and spaces: refusals, placement, re-homing with its markers, and
// that a failed move leaves nothing half moved.
#include "engine/repo/move.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/repo/trash.hpp"
#include "engine/store/kv.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

// A second space besides the personal one, created by SetUp. The outbox queries in the subtree
// test repeat this name as the literal 'team-space', so both have to change together.
constexpr std::string_view kTeam = "team-space";
// A third space, so that a page can move on from one foreign space to another.
constexpr std::string_view kOther = "other-space";

// Wraps the move call and reads its result from the places that have to agree: the page index in
// memory (meta, children), the tables doc and page (doc_space, row_space) and the marker keys in
// kv. A test that looked at one of them alone could miss a move that left the others behind.
class MoveTest : public PageOpsTest {
 public:
  using RepoTest::make_page;

 protected:
  // The base set-up comes first because the spaces are created through repo(). A failed ASSERT
  // here is fatal, and gtest then skips the test body, so no test runs without its spaces.
  void SetUp() override {
    PageOpsTest::SetUp();
    for (std::string_view space : {kTeam, kOther}) {
      auto made = repo_create_space(repo(), space, "team", "owner", std::string(space), {});
      ASSERT_TRUE(made) << made.error();
    }
  }
  // Without `after` the page goes first among its new siblings; with it, right behind the named
  // one. The result is handed back unchecked so that refusal tests can read the error text.
  std::expected<void, std::string> move(std::string_view id, const ParentRef& parent,
                                        std::optional<std::string_view> after = std::nullopt) {
    return repo_move_page(repo(), id, parent, after);
  }
  static ParentRef space(std::string_view id) {
    return ParentRef{ParentKind::Space, std::string(id)};
  }
  // Ids in sibling order, as a copy that stays valid while pages are moved or deleted. Trashed
  // pages are left out, which is why the subtree test finds one child under x and not two.
  std::vector<std::string> children(const ParentRef& parent) {
    return index_children(repo().page_index, parent);
  }
  // Has the index ensured before the lookup. An unknown id records a failure and yields a shared
  // empty PageMeta, so the caller's comparison goes on instead of reading past the end. The result
  // can refer into the index itself: copy a value that has to outlast a later move.
  const PageMeta& meta(std::string_view id) {
    repo_ensure_page_index(repo());
    auto it = repo().page_index.by_id.find(id);
    if (it == repo().page_index.by_id.end()) ADD_FAILURE() << "not indexed: " << id;
    static const PageMeta none;
    return it == repo().page_index.by_id.end() ? none : it->second;
  }
  // The doc table has rows for comments documents as well as for pages, so this works for both,
  // while row_space below is asked about pages alone.
  std::optional<std::string> doc_space(std::string_view id) {
    return text("SELECT space_id FROM doc WHERE id = ?1", id);
  }
  std::optional<std::string> row_space(std::string_view id) {
    return text("SELECT space_id FROM page WHERE id = ?1", id);
  }
  // Counts both kinds of marker, so a re-homed document adds two. Two patterns are needed because
  // the colon in 'moved:%' keeps it from matching the 'movedfrom:' keys.
  int64_t markers() {
    return count("SELECT COUNT(*) FROM kv WHERE key LIKE 'moved:%' OR key LIKE 'movedfrom:%'");
  }
  std::optional<std::string> marker(std::string_view prefix, std::string_view id) {
    return kv_get(db(), std::string(prefix) + std::string(id));
  }
  // Brings the comments document of a page into being by writing one register to it. It is
  // addressed in the personal space, so call this while the page still lives there.
  std::string add_comments(std::string_view page) {
    std::string id = comments_doc_id(page);
    set_registers(DocTarget{id, repo().personal_space, "comments", true},
                  {{crdt_path2("c", "1"), JsonValue("hola")}});
    return id;
  }
  // Looks through whatever take() hands over. Tests call take() just before the move, so that
  // changes from building the pages are not mistaken for notices of the move.
  bool has_team_notice() {
    for (const RepoChange& c : take()) {
      if (c.kind == RepoChange::Kind::Team) return true;
    }
    return false;
  }
};

// The chain a, b, c gives a cycle at three depths: the page itself, its child and its grandchild.
// The counts are compared once after the loop, which covers all the cases, since a single one that
// wrote something would shift them.
TEST_F(MoveTest, RefusalsWriteNothing) {
  std::string a = make_page("A");
  std::string b = make_page("B", under(a));
  std::string c = make_page("C", under(b));
  struct Case {
    const char* name;
    std::string page;
    ParentRef parent;
    std::string error;
  };
  // The Db row shows that the ancestry check covers that kind of parent as well. The last three
  // tell the two lookups apart: a missing page to move is reported as "página" with its id, a
  // missing parent as "no existe" with the parent's id.
  const Case cases[] = {
      {"under itself", a, under(a), "ciclo"},
      {"under its child", a, under(b), "ciclo"},
      {"under a deeper descendant", a, under(c), "ciclo"},
      {"as a database row of its descendant", a, ParentRef{ParentKind::Db, c}, "ciclo"},
      {"unknown page", "nadie", root(), "página nadie"},
      {"unknown parent page", a, under("ninguna"), "no existe ninguna"},
      {"unknown parent database", a, ParentRef{ParentKind::Db, "ninguna"}, "no existe ninguna"},
  };
  // Read after the pages are made, because making a page queues a change of its own.
  const int64_t outbox_before = outbox();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto moved = move(k.page, k.parent);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), k.error);
  }
  EXPECT_EQ(outbox(), outbox_before);
  EXPECT_EQ(markers(), 0);
  EXPECT_EQ(meta(a).parent_kind, ParentKind::Space);
}

// Every case empties the root, builds its siblings in creation order and moves one page within the
// personal space, which is why no marker may exist at the end.
TEST_F(MoveTest, PlacementAmongTheNewSiblings) {
  struct Case {
    const char* name;
    // Builds the siblings; returns (page to move, after).
    std::function<std::pair<std::string, std::optional<std::string>>(MoveTest&)> setup;
    std::vector<std::string> order;  // titles of the root afterwards
  };
  const Case cases[] = {
      {"after a sibling",
       [](MoveTest& t) {
         std::string x = t.make_page("X");
         std::string a = t.make_page("A");
         t.make_page("B");
         return std::pair{x, std::optional<std::string>(a)};
       },
       {"A", "X", "B"}},
      {"first without after",
       [](MoveTest& t) {
         // X is created last, so it starts at the end and can reach the front only through the
         // move.
         t.make_page("A");
         t.make_page("B");
         std::string x = t.make_page("X");
         return std::pair{x, std::optional<std::string>()};
       },
       {"X", "A", "B"}},
      {"after itself goes last",
       [](MoveTest& t) {
         // Naming the page as its own neighbour is neither refused nor taken as "stay here": X, A,
         // B becomes A, B, X, as with an unknown neighbour.
         std::string x = t.make_page("X");
         t.make_page("A");
         t.make_page("B");
         return std::pair{x, std::optional<std::string>(x)};
       },
       {"A", "B", "X"}},
      {"after an unknown page goes last",
       [](MoveTest& t) {
         // Unlike an unknown parent, an `after` that matches no sibling is no error; the page just
         // goes last.
         std::string x = t.make_page("X");
         t.make_page("A");
         return std::pair{x, std::optional<std::string>("nadie")};
       },
       {"A", "X"}},
      {"after its own left neighbour keeps its place",
       [](MoveTest& t) {
         // X already stands right behind A, so the order is the same before and after. What the
         // case adds is the check below that the move still queues one change with two operations.
         std::string a = t.make_page("A");
         std::string x = t.make_page("X");
         t.make_page("B");
         return std::pair{x, std::optional<std::string>(a)};
       },
       {"A", "X", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the siblings of the case before, which would otherwise show up among the titles. The
    // loop runs over a copy of the list, so deleting pages inside it is fine.
    for (const std::string& id : children(root())) ASSERT_TRUE(repo_delete_forever(repo(), id));
    auto [x, after] = c.setup(*this);
    // Read after the set-up, which queues changes too; the move itself has to add exactly one.
    const int64_t before = outbox();
    auto moved = after ? move(x, root(), *after) : move(x, root());
    ASSERT_TRUE(moved) << moved.error();
    std::vector<std::string> titles;
    for (const std::string& id : children(root())) titles.push_back(meta(id).title);
    EXPECT_EQ(titles, c.order);
    EXPECT_EQ(outbox(), before + 1);
    // Both registers are written even when the place does not change.
    EXPECT_EQ(last_ops(), 2u);
  }
  EXPECT_EQ(markers(), 0);
}

// x gets a comments document to show that a move inside one space leaves no markers for it either,
// and sends no team notice.
TEST_F(MoveTest, WithinOneSpaceOnlyParentAndKeyChange) {
  std::string a = make_page("A");
  std::string b = make_page("B");
  std::string x = make_page("X", under(a));
  add_comments(x);
  take();
  ASSERT_TRUE(move(x, under(b)));
  EXPECT_EQ(children(under(b)), std::vector<std::string>{x});
  EXPECT_TRUE(children(under(a)).empty());
  ASSERT_TRUE(move(x, root()));
  EXPECT_EQ(children(root()).front(), x);  // no sibling named: first
  EXPECT_EQ(markers(), 0);
  EXPECT_FALSE(has_team_notice());
}

// The subtree is x, a live child, a trashed child and the comments document of x. Four documents
// with two markers each make the 8 expected below.
TEST_F(MoveTest, IntoAnotherSpaceRehomesTheSubtreeAndItsComments) {
  std::string x = make_page("X");
  std::string c1 = make_page("Hijo 1", under(x));
  std::string c2 = make_page("Hijo 2", under(x));
  mark_trashed(c2, 5);  // trashed pages move too
  std::string comments = add_comments(x);
  const std::string moved_docs =
      "doc_id IN ('" + x + "', '" + c1 + "', '" + c2 + "', '" + comments + "')";
  // Counted over the four ids before the move. The move carries these rows to the target space and
  // adds one for x's new parent, so the target has to end with queued + 1 and the other spaces
  // with none.
  const int64_t queued = count("SELECT COUNT(*) FROM outbox WHERE " + moved_docs);
  take();

  ASSERT_TRUE(move(x, space(kTeam)));
  // The space of a page is kept in the document row, the page row and the index, and all three
  // have to follow. The trashed child is held to the same values as the live one.
  for (const std::string& id : {x, c1, c2}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(doc_space(id), kTeam);
    EXPECT_EQ(row_space(id), kTeam);
    EXPECT_EQ(meta(id).space_id, kTeam);
    EXPECT_EQ(marker(kMovedFromPrefix, id), repo().personal_space);
    EXPECT_EQ(marker(kMovedPrefix, id), kTeam);
  }
  // The comments document is re-homed with markers of its own, like a page, but is checked in the
  // doc table alone.
  EXPECT_EQ(doc_space(comments), kTeam);
  EXPECT_EQ(marker(kMovedFromPrefix, comments), repo().personal_space);
  EXPECT_EQ(marker(kMovedPrefix, comments), kTeam);
  EXPECT_EQ(markers(), 8);
  // The queued changes go with their documents; the move's own change is queued in the target.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE space_id = 'team-space' AND " + moved_docs),
            queued + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE space_id != 'team-space' AND " + moved_docs),
            0);
  // Only x gets a new parent. The children change space but still hang on x, so they do not appear
  // at the top of the target space.
  EXPECT_EQ(children(space(kTeam)), std::vector<std::string>{x});
  EXPECT_EQ(children(under(x)), std::vector<std::string>{c1});
  EXPECT_TRUE(has_team_notice());
}

// The page goes from personal to team, to other, back to personal and to team again. The "from"
// marker keeps the first origin throughout, while the "moved" marker follows the latest target.
// Back home both name the personal space; the markers are not cleared there.
TEST_F(MoveTest, BackAndForthKeepsTheFirstOrigin) {
  std::string x = make_page("X");
  ASSERT_TRUE(move(x, space(kTeam)));
  ASSERT_TRUE(move(x, space(kOther)));
  ASSERT_TRUE(move(x, root()));
  EXPECT_EQ(marker(kMovedFromPrefix, x), repo().personal_space);
  EXPECT_EQ(marker(kMovedPrefix, x), repo().personal_space);
  ASSERT_TRUE(move(x, space(kTeam)));
  EXPECT_EQ(marker(kMovedFromPrefix, x), repo().personal_space);
  EXPECT_EQ(marker(kMovedPrefix, x), kTeam);
}

// A trashed page and a template are valid parents. An unknown space is accepted too and stored as
// given, in contrast to an unknown page or database, which is refused.
TEST_F(MoveTest, UnusualParentsAreAccepted) {
  std::string x = make_page("X");
  std::string trashed = make_page("Tirada");
  mark_trashed(trashed, 9);
  std::string tpl = make_page("Plantilla");
  set_meta(tpl, "template", JsonValue(true));
  ASSERT_TRUE(move(x, under(trashed)));
  EXPECT_EQ(meta(x).parent_id, trashed);
  ASSERT_TRUE(move(x, under(tpl)));
  EXPECT_EQ(meta(x).parent_id, tpl);
  ASSERT_TRUE(move(x, space("no-such-space")));
  EXPECT_EQ(meta(x).space_id, "no-such-space");
  EXPECT_EQ(doc_space(x), "no-such-space");
}

// A statement that fails in the middle of the move, as a full disk or a broken database would.
TEST_F(MoveTest, AFailedMoveLeavesNothingHalfMoved) {
  struct Case {
    const char* name;
    const char* trigger;  // {} is replaced by the failing document's id
    bool open_page;
  };
  // The triggers break the move at different depths: the page row of the second child, the
  // document row of the comments, and the queueing of x's own change. The last two cases share a
  // trigger and differ in whether x is open, because an open page also has an editor in memory
  // that must not keep the new parent.
  const Case cases[] = {
      {"re-homing the last child fails",
       "CREATE TRIGGER fail BEFORE UPDATE OF space_id ON page WHEN NEW.id = '{}' "
       "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END",
       false},
      {"re-homing the comments document fails",
       "CREATE TRIGGER fail BEFORE UPDATE OF space_id ON doc WHEN NEW.id = '{comments}' "
       "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END",
       false},
      {"the page's own change cannot be queued",
       "CREATE TRIGGER fail BEFORE INSERT ON outbox WHEN NEW.doc_id = '{page}' "
       "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END",
       false},
      {"the open page's change cannot be queued",
       "CREATE TRIGGER fail BEFORE INSERT ON outbox WHEN NEW.doc_id = '{page}' "
       "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string x = make_page("X");
    std::string c1 = make_page("Hijo 1", under(x));
    std::string c2 = make_page("Hijo 2", under(x));
    // The comments hang on a child this time, so re-homing them is a step below the moved page
    // itself.
    std::string comments = add_comments(c1);
    if (c.open_page) {
      ASSERT_TRUE(repo_page_view(repo(), x));
    }
    std::string sql = c.trigger;
    // Replaces the first occurrence of a token and does nothing when the trigger lacks it, so all
    // three can be tried on every trigger. The order is free, as "{}" is not part of the other
    // two.
    auto put = [&](std::string_view token, std::string_view id) {
      if (auto at = sql.find(token); at != std::string::npos) sql.replace(at, token.size(), id);
    };
    put("{comments}", comments);
    put("{page}", x);
    put("{}", c2);
    exec(sql);
    const int64_t outbox_before = outbox();
    // A copy, because meta can return a reference into the index, and comparing that with itself
    // after the move would prove nothing.
    const std::string key_before = meta(x).sort_key;
    take();

    auto moved = move(x, space(kTeam));
    ASSERT_FALSE(moved);
    // The text raised by the trigger has to reach the caller, possibly with more text around it.
    EXPECT_NE(moved.error().find("disco lleno"), std::string::npos) << moved.error();
    // Rows and index are both checked: rolling back the database alone would leave the index
    // showing the team space.
    for (const std::string& id : {x, c1, c2}) {
      EXPECT_EQ(doc_space(id), repo().personal_space);
      EXPECT_EQ(row_space(id), repo().personal_space);
      EXPECT_EQ(meta(id).space_id, repo().personal_space);
    }
    EXPECT_EQ(doc_space(comments), repo().personal_space);
    EXPECT_EQ(markers(), 0);
    EXPECT_EQ(outbox(), outbox_before);
    EXPECT_FALSE(has_team_notice());
    EXPECT_EQ(meta(x).parent_id, repo().personal_space);
    EXPECT_EQ(meta(x).sort_key, key_before);
    // The parent is read from the page document's register as well, since the index could be put
    // right while the document kept the new parent.
    EXPECT_EQ(reg(x, crdt_path2("m", "parent")),
              "{\"t\":\"space\",\"id\":\"" + repo().personal_space + "\"}");

    // Nothing of the failed move is written later either, and the move itself works again.
    exec("DROP TRIGGER fail");
    // With the trigger gone, an edit left pending in the open page would now be written without an
    // error and the outbox would grow.
    ASSERT_TRUE(repo_flush_all(repo()));
    EXPECT_EQ(outbox(), outbox_before);
    // Reopening checks the old place again without relying on the state held in memory until now.
    reopen();
    EXPECT_EQ(meta(x).space_id, repo().personal_space);
    EXPECT_EQ(meta(x).parent_id, repo().personal_space);
    ASSERT_TRUE(move(x, space(kTeam)));
    EXPECT_EQ(doc_space(comments), kTeam);
    EXPECT_EQ(meta(c2).space_id, kTeam);
    ASSERT_TRUE(repo_delete_forever(repo(), x));
    // The successful move above left markers, and the next case expects none. The pattern has no
    // colon, so it matches both kinds.
    exec("DELETE FROM kv WHERE key LIKE 'moved%'");
  }
}

}  // namespace
}  // namespace vell::testing
