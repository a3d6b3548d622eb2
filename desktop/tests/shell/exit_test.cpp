/*
 * Runs exit_app against accounts opened by the fixture: an edit is typed into a page and left
 * pending, the exit runs, and the stored title shows whether it was flushed. The callbacks of
 * ExitShell count saves and quits and keep the status, so the tests read the effects from
 * counters. Failures are injected inside SQLite by a trigger that asks a counter shared with the
 * test. The last test checks unwritten_pages on a repository opened without the fixture.
 */
#include "desktop/shell/exit.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/fake_engine.hpp"

namespace vell::testing {
namespace {

// Fails the next `count` writes of a document state.
void fail_state_writes(Repo& repo, std::atomic<int>* count) {
  // SQLite keeps the bare pointer to the counter and gets no destructor for it, so the atomic has
  // to outlive the state writes of this connection.
  sqlite3_create_function(
      repo.conn.handle(), "vell_fail_next", 0, SQLITE_UTF8, count,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        auto* left = static_cast<std::atomic<int>*>(sqlite3_user_data(ctx));
        bool fail = left->load() > 0;
        // Each refused write uses up one failure: with the counter at 1 the first update aborts
        // and the second goes through.
        if (fail) --*left;
        sqlite3_result_int(ctx, fail ? 1 : 0);
      },
      nullptr, nullptr);
  // A TEMP trigger belongs to this connection and leaves the schema of the database file as it
  // was. The text given to RAISE is the error the log test looks for.
  auto made = repo.conn.exec(
      "CREATE TEMP TRIGGER vell_fail BEFORE UPDATE OF state ON main.doc WHEN vell_fail_next() "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  ASSERT_TRUE(made) << made.error().text();
}

class ExitTest : public AppFixture {
 protected:
  // Both callbacks capture the fixture, so the ExitShell must not outlive it.
  ExitShell counting_shell() {
    return ExitShell{[this] { ++saved_; },
                     [this](int status) {
                       ++quits_;
                       status_ = status;
                     }};
  }
  // An account with one page typed into and not written yet.
  std::pair<std::shared_ptr<AccountSession>, std::string> account_with_edit() {
    auto session = open(add_account());
    auto repo = session->repository->lock();
    std::string page = open_page(*repo);
    type(*repo, page);
    return {session, page};
  }
  // Takes the repository's lock itself, so callers release theirs first.
  std::optional<std::string> title(AccountSession& session, const std::string& page) {
    auto repo = session.repository->lock();
    return stored_title(*repo, page);
  }

  std::atomic<int> saved_{0};
  std::atomic<int> quits_{0};
  std::atomic<int> status_{-1};
};

TEST_F(ExitTest, RacingExitsSaveFlushStopAndQuitOnce) {
  FakeEngines engines;
  engines.install(ctx_.services);
  engines.enroll(ctx_.services);
  auto [synced, synced_page] = account_with_edit();
  // Put back between the two openings: the first account loads with the fake enrolment, the second
  // with the default loader.
  ctx_.services.syncstore_load_account = default_account_services().syncstore_load_account;
  auto [local, local_page] = account_with_edit();

  // Lets both threads go at the same moment, so that the two calls of exit_app really compete.
  std::barrier start(2);
  std::atomic<int> performed{0};
  ExitShell shell = counting_shell();
  auto quit = [&] {
    start.arrive_and_wait();
    if (exit_app(ctx_, shell)) ++performed;
  };
  std::thread tray(quit);
  std::thread command(quit);
  tray.join();
  command.join();

  EXPECT_EQ(performed.load(), 1);
  EXPECT_TRUE(state_->quitting.load());
  EXPECT_EQ(saved_.load(), 1);
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_EQ(status_.load(), 0);
  EXPECT_EQ(title(*synced, synced_page), "x");
  EXPECT_EQ(title(*local, local_page), "x");
  // Stopped once; the local account has no engine to stop.
  EXPECT_EQ(engines.of(synced->sync_engine.copy()).stopped.load(), 1);

  // A later exit writes nothing: an edit made after the exit stays pending.
  {
    auto repo = local->repository->lock();
    type(*repo, local_page, "y");
  }
  EXPECT_FALSE(exit_app(ctx_, shell));
  EXPECT_EQ(title(*local, local_page), "x");
  EXPECT_EQ(saved_.load(), 1);
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(ExitTest, FailedFlushIsRetriedOnceThenLoggedWithItsPages) {
  struct Case {
    int failures;  // writes of the page's state that fail
    bool written;
    bool warned;
  };
  const Case cases[] = {
      {0, true, false},
      {1, true, false},  // the retry writes it
      {2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // One exit marks the state as quitting, and a second would return false. Each row therefore
    // resets the flag and drops the sessions of the row before.
    state_->quitting = false;
    state_->sessions.lock()->clear();
    auto [broken, broken_page] = account_with_edit();
    auto [fine, fine_page] = account_with_edit();
    std::atomic<int> failures{c.failures};
    {
      auto repo = broken->repository->lock();
      fail_state_writes(*repo, &failures);
    }
    // The recorded log grows from row to row, so the difference is compared; it would also show a
    // warning about the healthy account.
    const size_t warned_before = logs_.containing("guardar al salir (").size();

    ASSERT_TRUE(exit_app(ctx_, counting_shell()));
    EXPECT_EQ(title(*broken, broken_page), c.written ? "x" : "");
    EXPECT_EQ(title(*fine, fine_page), "x");
    EXPECT_EQ(status_.load(), 0);
    auto warned = logs_.containing("guardar al salir (" + broken->account_id + "): ");
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    EXPECT_EQ(logs_.containing("guardar al salir (").size() - warned_before, warned.size());
    if (c.warned) {
      EXPECT_NE(warned[0].find("disco lleno"), std::string::npos) << warned[0];
      EXPECT_NE(warned[0].find("páginas sin guardar: " + broken_page), std::string::npos)
          << warned[0];
    }
  }
}

TEST(UnwrittenPages, AreThePagesWithEditsNotYetWritten) {
  TempFolder dir;
  auto opened = repo_open(dir.path() / "acct", std::nullopt, "Personal");
  ASSERT_TRUE(opened) << opened.error();
  Repo& repo = *opened;
  std::string clean = open_page(repo, "a");
  std::string typed = open_page(repo, "b");
  std::string asked = open_page(repo, "c");
  type(repo, typed);
  repo.open_pages.at(asked).needs_write = true;
  std::vector<std::string> expected = {typed, asked};
  // The answer comes sorted by page id, and ids are not known beforehand. One page is pending
  // through an edit, the other through needs_write alone.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(unwritten_pages(repo), expected);
  (void)clean;
}

}  // namespace
}  // namespace vell::testing
