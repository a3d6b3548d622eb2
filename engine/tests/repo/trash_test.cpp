// The trash list, restoring, deleting subtrees for good and emptying the trash.
#include "engine/repo/trash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crdt/fractional.hpp"
#include "crdt/views.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

// Builds small page trees in the fixture's repository, marks pages at chosen times, runs one trash
// operation and compares the outcome in two places: the tables, read through SQL, and the page
// index held by the repository. Marking directly with a given time lets a test fix the order of
// the list without moving the clock. The case tables hold set-up functions that receive the
// fixture, so a few inherited helpers are made public for them. Within one test the cases share a
// repository, so pages of earlier cases remain and the expectations are relative to the state just
// before the operation.
class TrashTest : public PageOpsTest {
 public:
  // For the set-up functions of the case tables.
  using PageOpsTest::mark_trashed;
  using RepoTest::make_page;
  using RepoTest::repo;

 protected:
  std::vector<std::string> trash() { return ids_of(repo_trash(repo())); }
  // Matches by id alone, so a row kept as a tombstone still counts as one.
  int64_t rows(std::string_view id) {
    return count("SELECT COUNT(*) FROM doc WHERE id = '" + std::string(id) + "'");
  }
  bool indexed(std::string_view id) { return repo().page_index.by_id.contains(id); }
  // The id must be indexed, since the iterator is dereferenced directly. The result refers to the
  // entry inside the index; copy it if the values are needed after a change.
  const PageMeta& meta(std::string_view id) { return repo().page_index.by_id.find(id)->second; }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, so the
  // calling test goes on.
  void restore(std::string_view id) {
    auto done = repo_restore_page(repo(), id);
    ASSERT_TRUE(done) << done.error();
  }
  // A comments document beside the page.
  std::string add_comments(std::string_view page) {
    std::string id = comments_doc_id(page);
    set_registers(DocTarget{id, repo().personal_space, "comments", true},
                  {{crdt_path2("c", "1"), JsonValue("hola")}});
    return id;
  }
  OrderKey root_append_key() { return sort_key_append(repo(), root()); }
};

TEST_F(TrashTest, ListShowsTopmostMarkedPagesNewestFirst) {
  std::string a = make_page("A");
  std::string b = make_page("B", under(a));
  std::string c = make_page("C");
  std::string d = make_page("D");
  std::string e = make_page("E");
  make_page("Viva");
  mark_trashed(a, 100);
  mark_trashed(b, 300);  // listed through A
  mark_trashed(c, 200);
  mark_trashed(d, 100);
  mark_trashed(e, 100);
  std::vector<std::string> listed = trash();
  // Five pages are marked but four are listed: B has the newest time, 300, and would come first if
  // it did not hang from A.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], c);
  // Equal times keep the index's iteration order.
  std::vector<std::string> same;
  // The filter on 100 leaves A, D and E. Their expected order is read from the map itself, because
  // creation order says nothing about it.
  for (const auto& [id, m] : repo().page_index.by_id) {
    if (m.trashed_at == 100) same.push_back(id);
  }
  EXPECT_EQ(std::vector<std::string>(listed.begin() + 1, listed.end()), same);
}

TEST_F(TrashTest, TrashPageUsesTheRepositoryClock) {
  std::string a = make_page("A");
  clock_.set(1'234'567);
  ASSERT_TRUE(repo_trash_page(repo(), a));
  EXPECT_EQ(meta(a).trashed_at, 1'234'567);
  EXPECT_EQ(trash(), std::vector<std::string>{a});
}

TEST_F(TrashTest, RestoreKeepsOrMovesThePage) {
  struct Case {
    const char* name;
    // Builds the tree and returns the page to restore.
    std::function<std::string(TrashTest&)> setup;
    bool moves;
  };
  const Case cases[] = {
      {"live parent: only the mark is cleared",
       [](TrashTest& t) {
         std::string p = t.make_page("Padre");
         std::string x = t.make_page("X", under(p));
         t.mark_trashed(x, 10);
         return x;
       },
       false},
      {"at the root: never moves",
       [](TrashTest& t) {
         std::string x = t.make_page("X");
         // A later sibling makes an unwanted move visible: X appended to the root again would get
         // a different sort key.
         t.make_page("Después");
         t.mark_trashed(x, 10);
         return x;
       },
       false},
      {"parent deleted for good",
       [](TrashTest& t) {
         std::string p = t.make_page("Padre");
         std::string x = t.make_page("X", under(p));
         t.mark_trashed(x, 10);
         // X stays in the index after this, with a parent id that leads nowhere.
         EXPECT_TRUE(repo_delete_doc(t.repo(), p, true));
         return x;
       },
       true},
      {"parent in the trash",
       [](TrashTest& t) {
         std::string p = t.make_page("Padre");
         std::string x = t.make_page("X", under(p));
         t.mark_trashed(x, 10);
         // Clearing the mark of X alone would not bring it back, as the parent above it is still
         // in the trash.
         t.mark_trashed(p, 20);
         return x;
       },
       true},
      {"grandparent in the trash",
       [](TrashTest& t) {
         std::string g = t.make_page("Abuelo");
         std::string p = t.make_page("Padre", under(g));
         std::string x = t.make_page("X", under(p));
         t.mark_trashed(x, 10);
         // The direct parent carries no mark here, so the check has to climb further than one
         // level.
         t.mark_trashed(g, 20);
         return x;
       },
       true},
      {"unmarked page under a trashed parent moves too",
       [](TrashTest& t) {
         std::string p = t.make_page("Padre");
         std::string x = t.make_page("X", under(p));
         // X has no mark of its own; it is in the trash only through its parent.
         t.mark_trashed(p, 20);
         return x;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string x = c.setup(*this);
    // A copy, because restoring rewrites the entry that a reference would point to.
    const PageMeta before = meta(x);
    // Taken before restoring: afterwards a moved X is itself the last child, and the next free key
    // would lie behind it.
    const OrderKey end_key = root_append_key();
    restore(x);
    const PageMeta& after = meta(x);
    EXPECT_EQ(after.trashed_at, std::nullopt);
    EXPECT_EQ(reg(x, crdt_path2("m", "trashed")), "null");
    EXPECT_FALSE(index_in_trash(repo().page_index, x));
    // A page whose chain of parents is broken or trashed goes to the end of the root, taking
    // exactly the key computed above.
    if (c.moves) {
      EXPECT_EQ(after.parent_kind, ParentKind::Space);
      EXPECT_EQ(after.parent_id, repo().personal_space);
      EXPECT_EQ(after.sort_key, end_key);
      EXPECT_EQ(repo_read_page(repo(), x)->parent, root());
      EXPECT_EQ(index_children(repo().page_index, root()).back(), x);
    } else {
      EXPECT_EQ(after.parent_kind, before.parent_kind);
      EXPECT_EQ(after.parent_id, before.parent_id);
      EXPECT_EQ(after.sort_key, before.sort_key);
      // One operation is the cleared mark; writing the parent or the sort key again would raise
      // the number.
      EXPECT_EQ(last_ops(), 1u);
    }
  }
}

TEST_F(TrashTest, RestoreOfAnUnknownPageFails) {
  auto done = repo_restore_page(repo(), "fantasma");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "página fantasma");
}

TEST_F(TrashTest, DeleteForeverRemovesTheWholeSubtreeWithComments) {
  std::string a = make_page("A");
  std::string table = make_page("Tabla", under(a));
  // The row hangs from the table through a Db parent instead of a Page parent, so collecting the
  // subtree must follow both kinds.
  std::string row = make_page("Fila", ParentRef{ParentKind::Db, table});
  std::string sub = make_page("Sub", under(a));
  std::string subsub = make_page("SubSub", under(sub));
  std::string tpl = make_page("Plantilla", under(sub));
  set_meta(tpl, "template", JsonValue(true));
  // A page already marked on its own inside the subtree must go with the rest.
  mark_trashed(subsub, 3);
  std::string other = make_page("Otra");
  // The order matters below: entries 0 and 1 belong to deleted pages, entry 2 to the page that
  // stays.
  std::vector<std::string> comments{add_comments(a), add_comments(row), add_comments(other)};
  // A document that sync knows stays as a tombstone.
  exec("UPDATE doc SET key_ver = 2 WHERE id = '" + sub + "'");

  ASSERT_TRUE(repo_delete_forever(repo(), a));
  // The page sub is left out of this list because its row is expected to remain.
  for (const std::string& id : {a, table, row, subsub, tpl, comments[0], comments[1]}) {
    EXPECT_EQ(rows(id), 0) << id;
    EXPECT_FALSE(indexed(id)) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM page WHERE id = '" + id + "'"), 0);
  }
  // The tombstone keeps its row with the deleted flag set and the content removed, while the index
  // forgets the page like the others.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM doc WHERE id = '" + sub + "' AND deleted = 1 AND state IS NULL"),
      1);
  EXPECT_FALSE(indexed(sub));
  EXPECT_TRUE(indexed(other));
  EXPECT_EQ(rows(comments[2]), 1);
}

TEST_F(TrashTest, DeleteForeverStopsAtTheFirstFailureKeepingWhatWasDeleted) {
  std::string a = make_page("A");
  std::string b = make_page("B", under(a));
  std::string c = make_page("C", under(a));
  // The trigger makes SQLite refuse to delete the row of B and no other, and its message has to
  // reach the caller.
  exec("CREATE TRIGGER keep_b BEFORE DELETE ON doc WHEN old.id = '" + b +
       "' BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");
  mark_trashed(a, 1);

  // The first round deletes through the page itself, the second by emptying the trash; both must
  // stop in the same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string error;
    if (round == 0) {
      auto done = repo_delete_forever(repo(), a);
      ASSERT_FALSE(done);
      error = done.error();
    } else {
      auto done = repo_empty_trash(repo());
      ASSERT_FALSE(done);
      error = done.error();
    }
    EXPECT_NE(error.find("bloqueado"), std::string::npos) << error;
    // The page goes first, so it is gone; the failing row and the rows after it stay.
    EXPECT_EQ(rows(a), 0);
    EXPECT_EQ(rows(b), 1);
    EXPECT_EQ(rows(c), 1);
    EXPECT_TRUE(indexed(b));
    EXPECT_TRUE(indexed(c));
    // A is gone together with its mark, so B needs one of its own or the second round would find
    // nothing to delete.
    if (round == 0) mark_trashed(b, 2);
  }
}

TEST_F(TrashTest, DeleteForeverOfAnUnknownIdChangesNothing) {
  make_page("A");
  int64_t docs = count("SELECT COUNT(*) FROM doc");
  // Drops the changes left by make_page, so that the empty result below speaks only of the
  // deletion.
  take();
  // An unknown id counts as success here, whereas restoring one is an error.
  ASSERT_TRUE(repo_delete_forever(repo(), "fantasma"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc"), docs);
  EXPECT_TRUE(take().empty());
}

TEST_F(TrashTest, EmptyTrashCountsMarkedPagesAndDeletesEachSubtreeOnce) {
  struct Case {
    const char* name;
    std::function<void(TrashTest&)> setup;
    // Counts marked pages, not deleted ones: with A and B marked and C unmarked under B, 2 is
    // returned while 3 documents go.
    uint64_t returned;
    int64_t deleted;  // page documents gone
  };
  const Case cases[] = {
      {"empty trash", [](TrashTest&) {}, 0, 0},
      {"A marked, B marked under it, C unmarked under B",
       [](TrashTest& t) {
         std::string a = t.make_page("A");
         std::string b = t.make_page("B", under(a));
         t.make_page("C", under(b));
         t.mark_trashed(b, 1);
         // B is marked and also lies under A, so it could be reached twice; it must be counted as
         // marked and deleted once.
         t.mark_trashed(a, 2);
       },
       2, 3},
      {"two separate pages",
       [](TrashTest& t) {
         t.mark_trashed(t.make_page("X"), 1);
         t.mark_trashed(t.make_page("Y"), 1);
       },
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_page("Viva");
    c.setup(*this);
    // Read after the set-up, so the difference is due to emptying alone. The live page added in
    // every round must survive it.
    int64_t before = count("SELECT COUNT(*) FROM doc WHERE kind = 'page'");
    auto emptied = repo_empty_trash(repo());
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(*emptied, c.returned);
    EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE kind = 'page'"), before - c.deleted);
    EXPECT_TRUE(trash().empty());
  }
}

}  // namespace
}  // namespace vell::testing
