#include "desktop/threads/save_thread.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/fake_engine.hpp"
#include "engine/text/fold.hpp"

namespace vell::testing {
namespace {

class SaveThreadTest : public AppFixture {
 protected:
  // Moves the wall clock to the tick's time and runs tick `n` (tick n happens n * 100 ms after
  // the start).
  void tick_at(uint64_t n) {
    wall_.set(start_ + static_cast<int64_t>(n) * 100);
    save_tick(ctx_, n);
  }

  const int64_t start_ = wall_.get();
};

TEST_F(SaveThreadTest, PageIsWrittenAfterItsQuietTime) {
  struct Case {
    const char* name;
    bool engine;
    bool watched;
    uint64_t written_at_tick;
  };
  const Case cases[] = {
      // Checks on ticks 3, 6, 9: the first at least 700 ms after the edit.
      {"local account", false, false, 9},
      {"syncing, nobody watching", true, false, 9},
      // Checked on every tick: written 100 ms after the edit.
      {"watched live", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngines engines;
    engines.install(ctx_.services);
    ctx_.services.syncstore_load_account = default_account_services().syncstore_load_account;
    if (c.engine) engines.enroll(ctx_.services);
    state_->sessions.lock()->clear();
    auto session = open(add_account());
    Repo* repo = &*session->repository->lock();  // the test thread is the only user
    wall_.set(start_);
    std::string page = open_page(*repo);
    if (c.watched) {
      FakeEngine& engine = engines.of(session->sync_engine.copy());
      std::lock_guard lock(engine.mu);
      engine.watched.insert(page);
    }
    type(*repo, page);
    for (uint64_t n = 1; n <= 12; ++n) {
      tick_at(n);
      EXPECT_EQ(stored_title(*repo, page), n >= c.written_at_tick ? "x" : "") << "tick " << n;
      EXPECT_EQ(repo->quick_flush.contains(page), c.watched) << "tick " << n;
    }
  }
}

// The full-text row a typing save leaves for later is written once no page has edits waiting
// and the last such edit is 2,000 ms old.
TEST_F(SaveThreadTest, FullTextRowIsWrittenWhenTheAccountIsQuiet) {
  struct Case {
    const char* name;
    std::vector<uint64_t> typed_at_ticks;
    uint64_t written_at_tick;
  };
  const Case cases[] = {
      // Saved at tick 9, quiet from tick 20.
      {"one edit", {0}, 20},
      // The second edit is saved at tick 24 (checks every third tick, 700 ms quiet); its row
      // waits until 2,000 ms after it.
      {"a second edit after the first save", {0, 15}, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->sessions.lock()->clear();
    auto session = open(add_account());
    Repo* repo = &*session->repository->lock();  // the test thread is the only user
    wall_.set(start_);
    std::string page = open_page(*repo);
    auto content = [&] {
      auto stmt = repo->conn.prepare("SELECT content FROM page_fts WHERE page_id = ?1");
      EXPECT_TRUE(stmt && stmt->bind_all(page));
      auto step = stmt->step();
      return step && *step == Step::Row ? std::string(stmt->column_text(0)) : std::string("-");
    };
    const std::string before = content();
    uint64_t written = 0;
    for (uint64_t n = 0; n <= 60 && written == 0; ++n) {
      if (std::find(c.typed_at_ticks.begin(), c.typed_at_ticks.end(), n) !=
          c.typed_at_ticks.end()) {
        wall_.set(start_ + static_cast<int64_t>(n) * 100);
        type(*repo, page);
      }
      if (n > 0) tick_at(n);
      if (content() != before) written = n;
    }
    EXPECT_EQ(written, c.written_at_tick);
    EXPECT_EQ(content(), fold_words(std::string(c.typed_at_ticks.size(), 'x') + "\n"));
  }
}

TEST_F(SaveThreadTest, ContinuousEditingIsWrittenWithinFiveSeconds) {
  struct Case {
    bool watched;
    uint64_t written_at_tick;
  };
  // 5,000 ms after the first edit: tick 50, or the next check (tick 51) without a watcher.
  const Case cases[] = {{false, 51}, {true, 50}};
  for (const Case& c : cases) {
    FakeEngines engines;
    engines.install(ctx_.services);
    engines.enroll(ctx_.services);
    state_->sessions.lock()->clear();
    auto session = open(add_account());
    Repo* repo = &*session->repository->lock();
    wall_.set(start_);
    std::string page = open_page(*repo);
    if (c.watched) engines.of(session->sync_engine.copy()).watched.insert(page);
    type(*repo, page);
    uint64_t written = 0;
    for (uint64_t n = 1; n <= 60 && written == 0; ++n) {
      // An edit every 50 ms: one between the ticks, one at the tick.
      wall_.set(start_ + static_cast<int64_t>(n) * 100 - 50);
      type(*repo, page);
      wall_.set(start_ + static_cast<int64_t>(n) * 100);
      type(*repo, page);
      save_tick(ctx_, n);
      if (stored_title(*repo, page) != "") written = n;
    }
    EXPECT_EQ(written, c.written_at_tick) << "watched " << c.watched;
  }
}

TEST_F(SaveThreadTest, LiveSetIsKeptWhileNothingIsPending) {
  FakeEngines engines;
  engines.install(ctx_.services);
  engines.enroll(ctx_.services);
  auto session = open(add_account());
  Repo* repo = &*session->repository->lock();
  std::string page = open_page(*repo);
  engines.of(session->sync_engine.copy()).watched.insert(page);
  type(*repo, page);
  tick_at(1);
  ASSERT_EQ(stored_title(*repo, page), "x");
  // Nothing pending any more: the set stays as the last tick with edits left it.
  engines.of(session->sync_engine.copy()).watched.clear();
  tick_at(2);
  EXPECT_TRUE(repo->quick_flush.contains(page));
}

// Fails every write of a document's state while `failing` holds.
void fail_state_writes(Repo& repo, std::atomic<bool>* failing) {
  sqlite3_create_function(
      repo.conn.handle(), "vell_failing", 0, SQLITE_UTF8, failing,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        auto* flag = static_cast<std::atomic<bool>*>(sqlite3_user_data(ctx));
        sqlite3_result_int(ctx, flag->load() ? 1 : 0);
      },
      nullptr, nullptr);
  auto made = repo.conn.exec(
      "CREATE TEMP TRIGGER vell_fail BEFORE UPDATE OF state ON main.doc WHEN vell_failing() "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  ASSERT_TRUE(made) << made.error().text();
}

TEST_F(SaveThreadTest, WriteErrorIsLoggedAndOtherAccountsAreStillWritten) {
  std::atomic<bool> failing{true};
  auto broken = open(add_account());
  auto fine = open(add_account());
  Repo* broken_repo = &*broken->repository->lock();
  Repo* fine_repo = &*fine->repository->lock();
  std::string a = open_page(*broken_repo);
  std::string b = open_page(*fine_repo);
  fail_state_writes(*broken_repo, &failing);
  type(*broken_repo, a);
  type(*fine_repo, b);
  for (uint64_t n = 1; n <= 12; ++n) tick_at(n);
  EXPECT_EQ(stored_title(*fine_repo, b), "x");
  EXPECT_EQ(stored_title(*broken_repo, a), "");
  auto warned = logs_.containing("guardar páginas de " + broken->account_id + ": ");
  EXPECT_EQ(warned.size(), 2u) << "ticks 9 and 12 found it due";
  if (!warned.empty()) {
    EXPECT_NE(warned[0].find("disco lleno"), std::string::npos) << warned[0];
  }

  // The page stayed pending and is written once the disk is back.
  failing = false;
  tick_at(15);
  EXPECT_EQ(stored_title(*broken_repo, a), "x");
}

class SaveThreadLoopTest : public SaveThreadTest {
 protected:
  // Runs the thread's tick n: moves the clock 100 ms once the thread sleeps for the n-th time,
  // and returns once it sleeps again, the tick done.
  void run_tick(size_t n) {
    clock_->wait_for_sleep(n);
    clock_->advance(kSaveTick);
    clock_->wait_for_sleep(n + 1);
  }
  void stop(std::thread& thread) {
    state_->quitting = true;
    clock_->advance(kSaveTick);
    thread.join();
  }
};

TEST_F(SaveThreadLoopTest, TicksWithoutAccountsAndStopsAtQuitting) {
  std::thread thread([this] { save_thread(ctx_); });
  for (size_t n = 1; n <= 5; ++n) run_tick(n);
  stop(thread);
}

TEST_F(SaveThreadLoopTest, NoWriteAfterQuitting) {
  auto session = open(add_account());
  std::string page;
  {
    auto repo = session->repository->lock();
    page = open_page(*repo);
    type(*repo, page);
  }
  wall_.advance(10'000);
  std::thread thread([this] { save_thread(ctx_); });
  clock_->wait_for_sleep(1);
  stop(thread);
  auto repo = session->repository->lock();
  EXPECT_EQ(stored_title(*repo, page), "");
  EXPECT_GT(repo->open_pages.at(page).last_touch, 0) << "still pending";
}

TEST_F(SaveThreadLoopTest, ThreadChecksOnEveryThirdTick) {
  auto session = open(add_account());
  std::string page;
  {
    auto repo = session->repository->lock();
    page = open_page(*repo);
    type(*repo, page);
  }
  wall_.advance(1'000);  // due already: only the tick count decides
  std::thread thread([this] { save_thread(ctx_); });
  for (size_t n = 1; n <= 3; ++n) {
    run_tick(n);
    auto repo = session->repository->lock();
    EXPECT_EQ(stored_title(*repo, page), n < 3 ? "" : "x") << "tick " << n;
  }
  stop(thread);
}

}  // namespace
}  // namespace vell::testing
