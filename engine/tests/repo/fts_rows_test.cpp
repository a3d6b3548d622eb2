// The full-text rows that typing saves leave for later: every reader sees the rows an immediate
// write would have stored, whatever happened in between.
#include "engine/repo/fts_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crdt/views.hpp"
#include "engine/repo/checkpoints.hpp"
#include "engine/repo/move.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/search.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/repo/trash.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/legacy.hpp"

namespace vell::testing {
namespace {

using Ids = std::vector<std::string>;

// The using declarations make the fixture's members public, because the case table's lambdas are
// plain functions that work on the test object from outside the class.
class FtsRowsTest : public RepoTest {
 public:
  using RepoTest::count;
  using RepoTest::exec;
  using RepoTest::reopen;
  using RepoTest::repo;
  using RepoTest::text;

  // Types `text` at the end of the page's title through its open editor, as the page does.
  void type(const std::string& id, std::string_view text) {
    // Opens the page if needed, so that the at() below finds it in open_pages.
    ASSERT_TRUE(repo_page_view(repo(), id));
    PageEditor& editor = repo().open_pages.at(id).editor;
    // Editor offsets count UTF-16 units, so the end of the title has to be measured in the same
    // unit. The view is refreshed first, since the title may have changed since it was last built.
    const uint64_t len = rich_text_len_utf16(doc_refresh_view(editor.doc).title);
    editor_insert_text(editor, TextTarget::title(), len, text);
    repo_touch_pending(repo(), id);
    // Touching and then flushing is the path of a typing save: the state is stored at once, and
    // the full-text row is left for later with a mark in kv.
    auto written = repo_flush_doc(repo(), id, std::nullopt);
    ASSERT_TRUE(written) << written.error();
  }

  // What a commit that writes the row at once stores for the page: the indexer's text of the
  // stored state.
  std::string expected_text(const std::string& id) {
    // The state is read with plain SQL, past the repository's caches, so the expected text depends
    // on nothing but what is stored.
    auto stmt = db().prepare("SELECT state, space_id FROM doc WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, id));
    auto step = stmt->step();
    EXPECT_TRUE(step && *step == Step::Row);
    auto state = decode_doc_state(stmt->column_blob(0));
    EXPECT_TRUE(state);
    // EXPECT does not leave the function, so the undecodable case has to return by itself before
    // the state is used.
    if (!state) return {};
    const PageView view = doc_page_view(*state);
    return page_indexer(view, doc_legacy_updated(*state), stmt->column_text(1), 0, std::nullopt)
        .search_text;
  }

  // The mark is a kv row, so it takes part in transactions and outlasts a reopening, unlike the
  // pending set in memory.
  bool marked(const std::string& id) {
    return count("SELECT COUNT(*) FROM kv WHERE key = '" + fts_mark_key(id) + "'") == 1;
  }

  // The row has to exist exactly once before its content is compared, since a duplicate would
  // otherwise go unnoticed.
  bool row_is_current(const std::string& id) {
    return count("SELECT COUNT(*) FROM page_fts WHERE page_id = '" + id + "'") == 1 &&
           text("SELECT content FROM page_fts WHERE page_id = ?1", id) == expected_text(id);
  }

  Ids page_rows() {
    auto stmt = db().prepare("SELECT id FROM page ORDER BY id");
    EXPECT_TRUE(stmt);
    Ids pages;
    while (stmt) {
      auto step = stmt->step();
      if (!step || *step != Step::Row) break;
      pages.emplace_back(stmt->column_text(0));
    }
    return pages;
  }

  // The table as an immediate write leaves it: one current row per page row, nothing else.
  void expect_table_current() {
    const Ids pages = page_rows();
    // The equal counts rule out rows left behind by deleted pages; the loop then rules out
    // missing, doubled and stale ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_fts"), static_cast<int64_t>(pages.size()));
    for (const std::string& id : pages) EXPECT_TRUE(row_is_current(id)) << id;
  }

  Ids search(std::string_view query) {
    Ids ids;
    for (const SearchHit& hit : repo_search(repo(), query, 50)) ids.push_back(hit.page.id);
    // Hits are ordered by id so that a comparison does not depend on their ranking.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// One situation between the typing save and the first reader. Whatever act does, the table has to
// end up as if the row had been written at once.
struct Case {
  const char* name;
  // After " zorro" was typed into page a's title (its row left for later).
  std::function<void(FtsRowsTest&, const std::string& a, const std::string& b)> act;
  // Whether the table must be current before any reader ran (a close, a reopen).
  bool current_without_reader;
  const char* query;  // empty: no search
  char finds;         // 'a', 'b' or 0: the page the search finds
};
// Gives a failing case its name in the output; gtest would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FtsRowsCaseTest : public FtsRowsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FtsRowsCaseTest, ReadersSeeWhatAnImmediateWriteStores) {
  const Case& c = GetParam();
  const std::string a = make_page("Alfa");
  const std::string b = make_page("Beta");
  type(a, " zorro");
  // Both preconditions matter: the mark is there and the row is really stale. Without them each
  // case would pass without testing the deferred write.
  ASSERT_TRUE(marked(a));
  ASSERT_FALSE(row_is_current(a)) << "the row was written at once: the case tests nothing";

  c.act(*this, a, b);
  // A fatal failure inside act returns from the lambda alone, so the test has to stop here by
  // itself.
  if (HasFatalFailure()) return;
  // Checked before any search, because a search would bring the table up to date and hide a row
  // that a close or a reopening had missed.
  if (c.current_without_reader) {
    expect_table_current();
    EXPECT_FALSE(marked(a));
  }
  if (*c.query) {
    Ids expected;
    // With finds at 0 the expected list stays empty: the search must not find the page.
    if (c.finds) expected.push_back(c.finds == 'a' ? a : b);
    EXPECT_EQ(search(c.query), expected);
  } else {
    // Without a search nothing has read the table yet, so the rows left for later are written
    // explicitly.
    ASSERT_TRUE(repo_write_fts_rows(repo()));
  }
  expect_table_current();
  // Marks in kv and the pending set in memory must be emptied together; a leftover in either would
  // mean a row is still thought stale.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'ftsstale:%'"), 0);
  EXPECT_TRUE(repo().fts_pending.empty());
}

const Case kCases[] = {
    {"SearchRightAfterTyping", [](FtsRowsTest&, const std::string&, const std::string&) {}, false,
     "zorro", 'a'},
    {"TheOldWordIsGone", [](FtsRowsTest&, const std::string&, const std::string&) {}, false,
     "alfa zorro", 'a'},
    {"SavesCoalesce",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       // Two saves follow the first before any reader runs. The title ends in "gatos", and a row
       // written from the earlier save would hold just "gato".
       t.type(a, " gato");
       t.type(a, "s");
     },
     false, "gatos", 'a'},
    {"AnotherPageTyped",
     [](FtsRowsTest& t, const std::string&, const std::string& b) { t.type(b, " lince"); }, false,
     "lince", 'b'},
    {"Deleted",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       // Deleting has to take away the full-text row and the mark along with the page, otherwise a
       // later write would look for a page that is gone.
       ASSERT_TRUE(repo_delete_doc(t.repo(), a, false));
     },
     true, "zorro", 0},
    {"DeletedToATombstone",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       ASSERT_TRUE(repo_delete_doc(t.repo(), a, true));
     },
     true, "zorro", 0},
    {"Trashed",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       // The page row survives in the trash, so its full-text row still has to be current; it is
       // the search that leaves the page out.
       ASSERT_TRUE(repo_trash_page(t.repo(), a));
     },
     false, "zorro", 0},
    {"TrashedAndRestored",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       ASSERT_TRUE(repo_trash_page(t.repo(), a));
       ASSERT_TRUE(repo_restore_page(t.repo(), a));
     },
     false, "zorro", 'a'},
    {"MovedUnderAnotherPage",
     [](FtsRowsTest& t, const std::string& a, const std::string& b) {
       ASSERT_TRUE(repo_move_page(t.repo(), a, ParentRef{ParentKind::Page, b}, std::nullopt));
     },
     false, "zorro", 'a'},
    {"Closed",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       ASSERT_TRUE(repo_page_close(t.repo(), a));
     },
     true, "zorro", 'a'},
    {"EveryPageFlushed",
     [](FtsRowsTest& t, const std::string&, const std::string&) {
       ASSERT_TRUE(repo_flush_all(t.repo()));
     },
     true, "zorro", 'a'},
    {"EditedByTheBackEnd",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       // The edit comes through repo_edit_doc while the page is open and its row is still stale.
       // The title becomes "Osa Alfa zorro", and the search has to see both new words.
       ASSERT_TRUE(repo_edit_doc(t.repo(), DocTarget{a, "", "page"}, [](PageEditor& e) {
         editor_insert_text(e, TextTarget::title(), 0, "Osa ");
       }));
     },
     false, "osa zorro", 'a'},
    {"ReopenedWithoutWriting",
     [](FtsRowsTest& t, const std::string&, const std::string&) { t.reopen(); }, true, "zorro",
     'a'},
    {"ReopenedWithAStaleRowAndATrailingPageRow",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       // As a kill between the state's savepoint and the projection's leaves it.
       t.exec("UPDATE page SET title = 'Alfa', snippet = 'Alfa' WHERE id = '" + a + "'");
       // The row differs from both the old and the new title, so the reopening can only pass by
       // rebuilding it from the stored state.
       t.exec("UPDATE page_fts SET content = 'viejo' WHERE page_id = '" + a + "'");
       t.reopen();
       EXPECT_EQ(t.text("SELECT title FROM page WHERE id = ?1", a), "Alfa zorro");
     },
     true, "zorro", 'a'},
    {"DeletionRolledBack",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       t.exec("BEGIN");
       // The deletion runs inside the test's own transaction. The rollback brings the page and its
       // mark back, so anything forgotten in memory during the deletion must still lead to the row
       // being written afterwards.
       ASSERT_TRUE(repo_delete_doc(t.repo(), a, false));
       t.exec("ROLLBACK");
       EXPECT_TRUE(t.marked(a));
     },
     false, "", 0},
    {"SearchInsideATransactionRolledBack",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       t.exec("BEGIN");
       // The search writes the row inside the open transaction and sees the new word. The rollback
       // undoes the row and restores the mark, so memory must not go on treating the row as
       // written; the search after act checks that.
       EXPECT_EQ(t.search("zorro"), Ids{a});
       EXPECT_TRUE(t.row_is_current(a));
       t.exec("ROLLBACK");
       EXPECT_TRUE(t.marked(a));
       EXPECT_FALSE(t.row_is_current(a));
     },
     false, "zorro", 'a'},
    {"SearchInsideATransactionCommitted",
     [](FtsRowsTest& t, const std::string& a, const std::string&) {
       // Here the commit keeps the row that the search wrote, so the table is current with no
       // further reader.
       t.exec("BEGIN");
       EXPECT_EQ(t.search("zorro"), Ids{a});
       t.exec("COMMIT");
     },
     true, "zorro", 'a'},
};

INSTANTIATE_TEST_SUITE_P(Cases, FtsRowsCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The text becomes part of the test's name, so the names in the table
                           // have to be unique and free of spaces.
                           return std::string(info.param.name);
                         });

// Seeded runs of typing into three pages, searches, closes, deletions, transactions rolled back
// and reopenings without writing: after every search the table holds what immediate writes
// would have left, and the search finds what that table gives.
TEST_F(FtsRowsTest, SeededRunsMatchImmediateWrites) {
  const char* words[] = {" ala", " bote", " cima", " duna", " eco"};
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Raw values of the generator are used with a modulo, so a seed gives the same run with every
    // standard library.
    std::mt19937 rng(seed);
    Ids pages = {make_page("Uno"), make_page("Dos"), make_page("Tres")};
    int deferred = 0;
    for (int step = 0; step < 60; ++step) {
      // A reference into the list, so that a deletion can put the replacement page in the same
      // slot and three live pages remain.
      std::string& id = pages[rng() % pages.size()];
      const char* word = words[rng() % 5];
      switch (rng() % 10) {
        case 0:
          ASSERT_TRUE(repo_page_close(repo(), id));
          break;
        case 1:
          reopen();
          break;
        case 2:
          ASSERT_TRUE(repo_delete_doc(repo(), id, false));
          id = make_page("Nueva");
          break;
        case 3: {
          // The typing save and its mark are rolled back with the transaction. The open editor and
          // the caches still hold the typed word, so they are thrown away before the next step.
          exec("BEGIN");
          type(id, word);
          exec("ROLLBACK");
          // What memory holds of the page is newer than storage now.
          repo().open_pages.erase(id);
          repo().doc_cache.clear();
          repo().lru.clear();
          break;
        }
        case 4:
        case 5: {
          // Skips the leading space of the word.
          std::string query(word + 1);
          Ids found = search(query);
          expect_table_current();
          // The same statement over the table that is now current.
          Ids expected;
          for (const std::string& p : page_rows()) {
            // A plain find is enough for comparison: the words are lowercase ASCII and each is
            // typed with a space before it, so none of them can arise across two others.
            if (expected_text(p).find(query) != std::string::npos) expected.push_back(p);
          }
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(found, expected) << query;
          break;
        }
        default:
          type(id, word);
          // Counts the saves that really left a stale row behind, and the check after the loop
          // demands more than five. A run in which each row was written at once would prove
          // nothing.
          deferred += marked(id) && !row_is_current(id);
          break;
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(deferred, 5);
    // Also covers the rows still waiting when the run ends without a search.
    ASSERT_TRUE(repo_flush_all(repo()));
    expect_table_current();
  }
}

}  // namespace
}  // namespace vell::testing
