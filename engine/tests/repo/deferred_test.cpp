// The document cache and the deferred writes of open pages.
#include <gtest/gtest.h>

#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// ---- Cache ----------------------------------------------------------------------------------

TEST_F(RepoTest, CacheKeepsTheNewest48) {
  // The cache map and the id list are emptied together, so the counts below start from zero and
  // both keep naming the same documents.
  repo().doc_cache.clear();
  repo().lru.clear();
  // Fifty check-ins against a limit of 48 push out two documents. Eviction takes the oldest first,
  // so d0 and d1 go and d2 ends up at the front of the list.
  for (int i = 0; i < 50; ++i) {
    std::string id = "d" + std::to_string(i);
    repo_checkin_doc(repo(), id, doc_new(id));
  }
  EXPECT_EQ(repo().lru.size(), 48u);
  EXPECT_EQ(repo().doc_cache.size(), 48u);
  EXPECT_FALSE(repo().doc_cache.contains("d0"));
  EXPECT_FALSE(repo().doc_cache.contains("d1"));
  EXPECT_EQ(repo().lru.front(), "d2");
  // Returning an id again makes it the newest, once.
  repo_checkin_doc(repo(), "d2", doc_new("d2"));
  EXPECT_EQ(repo().lru.back(), "d2");
  EXPECT_EQ(std::count(repo().lru.begin(), repo().lru.end(), "d2"), 1);
  // The order is now d3 to d49, then d2. One more id makes 49, so the front entry d3 is evicted,
  // while d2 survives because its second check-in moved it to the back.
  repo_checkin_doc(repo(), "d50", doc_new("d50"));
  EXPECT_FALSE(repo().doc_cache.contains("d3")) << "d3 was the oldest after d2 moved";
  EXPECT_TRUE(repo().doc_cache.contains("d2"));
  for (const std::string& id : repo().lru) EXPECT_TRUE(repo().doc_cache.contains(id));
}

// A checkout hands over the cached state and removes it from both the map and the list, so two
// callers never share one cached copy.
TEST_F(RepoTest, CheckoutTakesTheStateOutOfTheCache) {
  std::string id = make_page("P");
  ASSERT_TRUE(repo().doc_cache.contains(id));
  auto first = repo_checkout_doc(repo(), id);
  // The result has two levels: the outer one tells whether the call worked, the inner one whether
  // there is a document.
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(repo().doc_cache.contains(id));
  EXPECT_EQ(std::count(repo().lru.begin(), repo().lru.end(), id), 0);
  // From the database this time.
  auto second = repo_checkout_doc(repo(), id);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(plain_text(doc_page_view(**second).title), "P");
}

// A missing row and a deleted row both give a successful result without a document. A live row
// without a state gives an empty document that carries the requested id.
TEST_F(RepoTest, CheckoutOfMissingDeletedAndNullStates) {
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('empty', 's', 'page', 0)");
  exec("INSERT INTO doc(id, space_id, kind, key_ver, deleted) VALUES ('tomb', 's', 'page', 1, 1)");
  auto missing = repo_checkout_doc(repo(), "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto tomb = repo_checkout_doc(repo(), "tomb");
  ASSERT_TRUE(tomb);
  EXPECT_FALSE(*tomb);
  auto empty = repo_checkout_doc(repo(), "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->doc_id, "empty");
  EXPECT_TRUE((*empty)->registers.empty());
}

// A state that does not decode must never turn into an empty document that a commit writes.
TEST_F(RepoTest, UnreadableStateRefusesEditsAndKeepsTheBytes) {
  std::string id = make_page("Datos reales");
  exec("UPDATE doc SET state = X'DEADBEEF' WHERE id = '" + id + "'");
  // The UPDATE went around the cache, which may still hold the readable document. Without this the
  // checkout would not have to decode the damaged bytes.
  repo().doc_cache.clear();
  repo().lru.clear();
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");

  auto checked = repo_checkout_doc(repo(), id);
  ASSERT_FALSE(checked);
  // rfind with position 0 tests for a prefix, so the decoder's own detail after the colon is free
  // to change.
  EXPECT_EQ(checked.error().rfind("estado de " + id + " ilegible: ", 0), 0u) << checked.error();

  auto edited = repo_edit_doc(repo(), DocTarget{id, "", "page"}, [](PageEditor& e) {
    editor_set(e, crdt_path2("m", "sort"), JsonValue("b0"));
  });
  ASSERT_FALSE(edited);
  auto opened = repo_page_view(repo(), id);
  ASSERT_FALSE(opened);
  // A failed open must leave no entry behind, because a later flush of open pages could then write
  // over the stored bytes.
  EXPECT_FALSE(repo().open_pages.contains(id));
  EXPECT_FALSE(repo_read_page(repo(), id));

  // The bytes, the outbox and the projected title are all compared, since a partly refused edit
  // could have changed just one of them.
  EXPECT_EQ(text("SELECT hex(state) FROM doc WHERE id = ?1", id), "DEADBEEF");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox);
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Datos reales");
}

// A failing query must not look like a missing document: that case is a success with nothing
// inside, and a caller could take it as leave to create the document.
TEST_F(RepoTest, DatabaseErrorOnCheckoutIsAnError) {
  exec("ALTER TABLE doc RENAME TO doc_gone");
  auto checked = repo_checkout_doc(repo(), "x");
  EXPECT_FALSE(checked);
  exec("ALTER TABLE doc_gone RENAME TO doc");
}

// ---- Due rule -------------------------------------------------------------------------------

TEST(OpenPageDue, Table) {
  // Times are in milliseconds and a touch of 0 means none. With touches pending, a page is due
  // after 700 ms of quiet (100 when quick) or 5000 ms after the first touch. Without touches,
  // needs_write alone decides.
  struct Case {
    int64_t first, last;
    bool needs_write, quick;
    int64_t now;
    bool due;
  };
  // The rows sit in pairs on both sides of a limit and show that each limit is inclusive. In
  // {1000, 5901} at 6000 the page has been quiet for only 99 ms, yet 6000 - 1000 = 5000 makes it
  // due.
  const Case cases[] = {
      {0, 0, false, false, 10'000, false},      // nothing pending
      {0, 0, true, false, 10'000, true},        // a write asked for
      {1000, 1000, false, false, 1699, false},  // 699 ms quiet
      {1000, 1000, false, false, 1700, true},   // 700 ms quiet
      {1000, 1000, false, true, 1099, false},   // quick: 99 ms
      {1000, 1000, false, true, 1100, true},    // quick: 100 ms
      {1000, 5900, false, false, 5999, false},  // typing, 4999 since the first edit
      {1000, 5901, false, false, 6000, true},   // typing, 5000 since the first edit
      {1000, 5999, false, true, 6000, true},    // quick changes nothing about the 5 s rule
      {1000, 1000, true, false, 1001, false},   // touches decide while there are some
  };
  for (const Case& c : cases) {
    OpenPage page;
    page.first_touch = c.first;
    page.last_touch = c.last;
    page.needs_write = c.needs_write;
    EXPECT_EQ(open_page_due(page, c.quick, c.now), c.due)
        << c.first << " " << c.last << " " << c.now << " quick " << c.quick;
  }
}

// Typing changes the open editor and not the tables, so title_of shows what a flush has stored
// rather than what the editor holds.
class DeferredTest : public RepoTest {
 protected:
  // An open page with one typed character, touched now.
  void type(const std::string& id, std::string_view text = "x") {
    // at() throws for an id that is not open, so open_page has to come first.
    PageEditor& editor = repo().open_pages.at(id).editor;
    // The length comes from a refreshed view, so text is appended after characters that were typed
    // earlier and are not yet written.
    uint64_t len = rich_text_len_utf16(doc_refresh_view(editor.doc).title);
    editor_insert_text(editor, TextTarget::title(), len, text);
    // Inserting text does not start the clock for the deferred write. Without this touch,
    // repo_flush_due would have no pending time to measure.
    repo_touch_pending(repo(), id);
  }
  std::string open_page(std::string_view title) {
    std::string id = make_page(title);
    // repo_page_view loads the page into open_pages, where type() looks it up.
    EXPECT_TRUE(repo_page_view(repo(), id));
    return id;
  }
  // Creating a page already queues one row, so counts for a new page start at 1.
  int64_t outbox_of(const std::string& id) {
    return count("SELECT COUNT(*) FROM outbox WHERE doc_id = '" + id + "'");
  }
  std::optional<std::string> title_of(const std::string& id) {
    return text("SELECT title FROM page WHERE id = ?1", id);
  }
};

TEST_F(DeferredTest, TypingIsWrittenAfterTheQuietTimeAndAtLeastEveryFiveSeconds) {
  std::string id = open_page("");
  // (advance before the step, type?, flush, title stored afterwards)
  struct Step {
    int64_t advance;
    bool type;
    const char* stored;
  };
  // The second batch begins at t=1700. Its 600 ms gaps never reach 700 ms of quiet, so only the
  // five second limit can write it, at 1700 + 5000 = 6700. It holds eleven characters, which with
  // the first one makes twelve.
  const Step steps[] = {
      {0, true, ""},              // t=0 first edit
      {699, false, ""},           // quiet 699
      {1, false, "x"},            // quiet 700: written
      {1000, true, "x"},          // t=1700
      {600, true, "x"},           // t=2300
      {600, true, "x"},           // t=2900
      {600, true, "x"},           // t=3500
      {600, true, "x"},           // t=4100
      {600, true, "x"},           // t=4700
      {600, true, "x"},           // t=5300
      {600, true, "x"},           // t=5900
      {600, true, "x"},           // t=6500: 4800 since the first pending edit
      {199, true, "x"},           // t=6699: 4999
      {1, true, "xxxxxxxxxxxx"},  // t=6700: 5000 since 1700, written while typing
      {100, false, "xxxxxxxxxxxx"},
      {600, false, "xxxxxxxxxxxx"},  // nothing pending any more
  };
  int n = 0;
  for (const Step& s : steps) {
    // The order matters: time moves, then the character is typed, then the flush runs. A character
    // typed in the step that becomes due is therefore part of that write.
    clock_.advance(s.advance);
    if (s.type) type(id);
    ASSERT_TRUE(repo_flush_due(repo()));
    EXPECT_EQ(title_of(id), s.stored) << "step " << n;
    ++n;
  }
  EXPECT_EQ(outbox_of(id), 3) << "creation and two writes";
}

TEST_F(DeferredTest, QuickPagesUseTheShortQuietTime) {
  std::string slow = open_page("");
  std::string quick = open_page("");
  // The short quiet time is chosen per page id, so two pages touched at the same moment can fall
  // due at different times.
  repo().quick_flush.insert(quick);
  type(slow);
  type(quick);
  clock_.advance(100);
  ASSERT_TRUE(repo_flush_due(repo()));
  EXPECT_EQ(title_of(quick), "x");
  EXPECT_EQ(title_of(slow), "");
  // 100 + 600 brings the slow page to exactly 700 ms of quiet.
  clock_.advance(600);
  ASSERT_TRUE(repo_flush_due(repo()));
  EXPECT_EQ(title_of(slow), "x");
}

TEST_F(DeferredTest, FlushDocWritesAtOnceAndKeepsThePageOpen) {
  std::string id = open_page("A");
  // No time is passed to the flush below, so the update time comes from the clock, which stands
  // still between the typing and the write.
  clock_.set(1'720'000'000'000);
  type(id, "b");
  auto written = repo_flush_doc(repo(), id, std::nullopt);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 1u);
  // The touches go back to 0 and the finished changes are emptied, otherwise the page would stay
  // due and queue the same change again.
  const OpenPage& page = repo().open_pages.at(id);
  EXPECT_TRUE(page.written);
  EXPECT_EQ(page.first_touch, 0);
  EXPECT_EQ(page.last_touch, 0);
  EXPECT_TRUE(page.editor.finished_changes.empty());
  EXPECT_EQ(title_of(id), "Ab");
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 1'720'000'000'000);
  // Nothing left: an empty list and no write.
  const int64_t outbox = outbox_of(id);
  auto again = repo_flush_doc(repo(), id, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(outbox_of(id), outbox);
  // An id that is not open is no error: the call succeeds with an empty list, just like a page
  // with nothing pending.
  auto unknown = repo_flush_doc(repo(), "nope", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(DeferredTest, GivenTimeBecomesTheUpdateTime) {
  std::string id = open_page("A");
  type(id);
  // A time passed by the caller takes precedence over the clock.
  ASSERT_TRUE(repo_flush_doc(repo(), id, 12345));
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 12345);
}

TEST_F(DeferredTest, NeedsWriteWritesTheStampWithoutChanges) {
  std::string id = open_page("A");
  OpenPage& page = repo().open_pages.at(id);
  // There are no touches here, so needs_write makes the page due at once, without the clock
  // moving.
  page.needs_write = true;
  page.stamp = WriteStamp{true, 777, std::string("otro")};
  const int64_t outbox = outbox_of(id);
  ASSERT_TRUE(repo_flush_due(repo()));
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 777);
  EXPECT_EQ(text("SELECT updated_by FROM page WHERE id = ?1", id), "otro");
  // The stamp changes only the page row. The document itself did not change, so nothing is queued.
  EXPECT_EQ(outbox_of(id), outbox);
  EXPECT_FALSE(repo().open_pages.at(id).needs_write);
  EXPECT_FALSE(repo().open_pages.at(id).stamp.touched);
  EXPECT_FALSE(repo().open_pages.at(id).written);
}

TEST_F(DeferredTest, AppliedSequenceIsRecordedForTheSameSpaceOnly) {
  std::string id = open_page("A");
  OpenPage& page = repo().open_pages.at(id);
  page.needs_write = true;
  // The sequence is stored together with the space it belongs to. It is used up by the write, so a
  // later flush does not apply it again.
  page.applied = AppliedSeq{42, repo().personal_space};
  ASSERT_TRUE(repo_flush_doc(repo(), id, std::nullopt));
  EXPECT_EQ(count("SELECT applied_seq FROM doc WHERE id = '" + id + "'"), 42);
  EXPECT_FALSE(repo().open_pages.at(id).applied);
  // A lower sequence does not lower it; another space does not touch it.
  repo().open_pages.at(id).needs_write = true;
  repo().open_pages.at(id).applied = AppliedSeq{7, repo().personal_space};
  ASSERT_TRUE(repo_flush_doc(repo(), id, std::nullopt));
  repo().open_pages.at(id).needs_write = true;
  // 99 is higher than the stored 42, so only the different space can keep it out.
  repo().open_pages.at(id).applied = AppliedSeq{99, "other"};
  ASSERT_TRUE(repo_flush_doc(repo(), id, std::nullopt));
  EXPECT_EQ(count("SELECT applied_seq FROM doc WHERE id = '" + id + "'"), 42);
}

// A commit that fails keeps the typed changes for the next flush, and does not stop the others.
TEST_F(DeferredTest, FailedFlushKeepsItsChangesAndOtherPagesAreWritten) {
  std::string bad = open_page("");
  std::string good = open_page("");
  // The trigger blocks the document update of one page only, and its text comes back as the error
  // of the flush.
  exec("CREATE TRIGGER no_bad BEFORE UPDATE ON doc WHEN NEW.id = '" + bad +
       "' BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  type(bad, "a");
  type(good, "a");
  // Both pages reach 700 ms together, so a single flush meets the failure and the good page. It
  // reports the error and still writes the other one.
  clock_.advance(700);
  auto first = repo_flush_due(repo());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "disco lleno");
  EXPECT_EQ(title_of(good), "a");
  EXPECT_EQ(title_of(bad), "");
  const OpenPage& waiting = repo().open_pages.at(bad);
  EXPECT_EQ(waiting.editor.finished_changes.size(), 1u);
  EXPECT_FALSE(waiting.written);

  // More typing joins the kept change; the page stays due.
  type(bad, "b");
  type(good, "b");
  clock_.advance(700);
  EXPECT_FALSE(repo_flush_due(repo()));
  EXPECT_EQ(title_of(good), "ab");
  // The first change was already finished when the flush failed, so the new typing forms a second
  // one instead of being merged into it.
  EXPECT_EQ(repo().open_pages.at(bad).editor.finished_changes.size(), 2u);

  exec("DROP TRIGGER no_bad");
  // No new typing is needed: the page kept its pending state through both failures.
  clock_.advance(100);
  ASSERT_TRUE(repo_flush_due(repo()));
  EXPECT_EQ(title_of(bad), "ab");
  EXPECT_EQ(outbox_of(bad), 3) << "creation and the two kept changes, each once";
  EXPECT_TRUE(repo().open_pages.at(bad).editor.finished_changes.empty());
}

// The state and outbox rows were stored; only the projection is retried, without a new row.
TEST_F(DeferredTest, FailedProjectionIsRetriedWithoutRequeueingChanges) {
  std::string id = open_page("");
  // The trigger lets the document and outbox writes through and stops only the page row, so the
  // flush fails halfway.
  exec("CREATE TRIGGER no_page BEFORE INSERT ON page BEGIN SELECT RAISE(ABORT, 'roto'); END");
  clock_.set(1'730'000'000'000);
  type(id, "z");
  clock_.advance(700);
  EXPECT_FALSE(repo_flush_due(repo()));
  // One row is from the creation and one from the typed change, which was stored even though the
  // flush reports a failure.
  EXPECT_EQ(outbox_of(id), 2);
  // needs_write carries the retry, since the changes themselves are already stored and must not be
  // queued twice.
  EXPECT_TRUE(repo().open_pages.at(id).needs_write);
  EXPECT_TRUE(repo().open_pages.at(id).written);
  exec("DROP TRIGGER no_page");
  // The retry runs at 1'730'000'005'700, which lets the check below tell its time from that of the
  // edit.
  clock_.advance(5'000);
  ASSERT_TRUE(repo_flush_due(repo()));
  EXPECT_EQ(outbox_of(id), 2);
  EXPECT_EQ(title_of(id), "z");
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 1'730'000'000'000)
      << "the stamp of the typed change, not of the retry";
}

TEST_F(DeferredTest, FlushAllWritesEveryOpenPage) {
  std::string a = open_page("");
  std::string b = open_page("");
  type(a);
  type(b);
  // The clock has not moved since the typing, so neither page is due. This call writes them
  // regardless of the quiet time.
  ASSERT_TRUE(repo_flush_all(repo()));
  EXPECT_EQ(title_of(a), "x");
  EXPECT_EQ(title_of(b), "x");
}

TEST_F(DeferredTest, UnwrittenEditsAreLostWhenTheRepositoryIsDropped) {
  std::string id = open_page("A");
  type(id);
  // Reopening drops the open pages without flushing them, so only the title stored at creation
  // remains.
  reopen();
  EXPECT_EQ(title_of(id), "A");
}

TEST_F(DeferredTest, TouchOfAPageThatIsNotOpenIsIgnored) {
  repo_touch_pending(repo(), "nope");
  EXPECT_FALSE(repo().open_pages.contains("nope"));
  std::string id = open_page("A");
  // The first touch stays at 500 while the last one moves to 800. The five second limit is
  // measured from the first and the quiet time from the last.
  clock_.set(500);
  repo_touch_pending(repo(), id);
  clock_.set(800);
  repo_touch_pending(repo(), id);
  EXPECT_EQ(repo().open_pages.at(id).first_touch, 500);
  EXPECT_EQ(repo().open_pages.at(id).last_touch, 800);
}

}  // namespace
}  // namespace vell::testing
