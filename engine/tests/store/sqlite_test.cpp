/*
 * Exercises the Db, Stmt and Savepoint wrappers against a real SQLite file and pins down what
 * callers may rely on: value conversions, error codes and texts, statement reuse, moves and nested
 * transactions. The fixture opens a new database in a temporary directory for each test and
 * creates the table t, so a test starts without rows and can pick its own keys. Effects are mostly
 * checked by a separate query. The locking tests open a second connection to the same file,
 * because SQLite's locks work between connections.
 */
#include "engine/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::TempDir;

// NOMUTEX drops SQLite's lock on the connection, so only one thread at a time may use it. The
// threaded test below keeps to this: it leaves db_ to the writer thread until the join.
constexpr int kRwCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class SqliteTest : public ::testing::Test {
 protected:
  // When an ASSERT fails here, gtest skips the test body, so the tests may use db_ without
  // checking that it opened. Column v has no declared type and hence no conversion: SQLite keeps a
  // value in the type it was bound with.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto db = Db::open(file(), kRwCreate);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v)"));
  }
  std::string file() const { return (dir_.path() / "t.db").string(); }
  // Uses EXPECT because gtest's ASSERT needs a function that returns void. A failed prepare gives
  // -1, which no row count can equal.
  int64_t count() {
    auto st = db_.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st && st->step() && st->column_count() == 1);
    return st ? st->column_int64(0) : -1;
  }

  // Declared before db_ and so destroyed after it: the connection is closed before the directory
  // object goes.
  TempDir dir_;
  Db db_;
};

TEST_F(SqliteTest, BindsAndReadsEveryKind) {
  const uint8_t bytes[] = {0, 1, 0xFF};
  // The explicit length keeps the NUL and the b; from the literal alone the string would end after
  // the a.
  const std::string nul_text("a\0b", 3);
  auto ins = db_.prepare("INSERT INTO t(k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  // The reset is needed between rounds, as SQLite refuses to bind to a statement that has been
  // stepped and not reset. An ASSERT that fails in here leaves only the lambda, not the test.
  auto insert = [&](int64_t k, auto&& v) {
    ASSERT_TRUE(ins->bind(1, k));
    ASSERT_TRUE(ins->bind(2, v));
    ASSERT_TRUE(ins->run());
    ins->reset();
  };
  insert(1, kDbNull);
  insert(2, int64_t{-5});
  insert(3, 2.5);
  insert(4, std::string_view("héllo"));
  insert(5, std::span<const uint8_t>(bytes));
  insert(6, std::string_view(""));
  // A default span has a null data pointer, which sqlite3_bind_blob stores as NULL. Row 7 must be
  // an empty blob instead, unlike the empty optional in row 8.
  insert(7, std::span<const uint8_t>());
  insert(8, std::optional<std::string>());
  insert(9, std::optional<int64_t>(7));
  insert(10, nul_text);
  insert(11, "\xFF\xFE");  // not UTF-8
  insert(12, true);

  struct Expect {
    int64_t k;
    int type;
  };
  const Expect kExpect[] = {{1, SQLITE_NULL},  {2, SQLITE_INTEGER}, {3, SQLITE_FLOAT},
                            {4, SQLITE_TEXT},  {5, SQLITE_BLOB},    {6, SQLITE_TEXT},
                            {7, SQLITE_BLOB},  {8, SQLITE_NULL},    {9, SQLITE_INTEGER},
                            {10, SQLITE_TEXT}, {11, SQLITE_TEXT},   {12, SQLITE_INTEGER}};
  auto sel = db_.prepare("SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(sel);
  for (const Expect& e : kExpect) {
    auto step = sel->step();
    ASSERT_TRUE(step && *step == Step::Row);
    EXPECT_EQ(sel->column_int64(0), e.k);
    EXPECT_EQ(sel->column_type(1), e.type) << e.k;
  }
  // One step past the twelve expected rows must report Done, so no extra row was stored.
  auto done = sel->step();
  ASSERT_TRUE(done && *done == Step::Done);

  // Hands back the whole statement because text and blob columns point into its memory. In the
  // one-line checks the temporary lives until the comparison is over.
  auto one = [&](int64_t k) {
    auto st = db_.prepare("SELECT v FROM t WHERE k = ?1");
    EXPECT_TRUE(st && st->bind(1, k) && st->step());
    return st;
  };
  EXPECT_TRUE(one(1)->column_is_null(0));
  EXPECT_EQ(one(1)->column_opt_text(0), std::nullopt);
  EXPECT_EQ(one(1)->column_text(0), "");
  EXPECT_EQ(one(2)->column_int64(0), -5);
  EXPECT_EQ(one(2)->column_int64_strict(0), -5);
  EXPECT_EQ(one(2)->column_text_strict(0), std::nullopt);
  EXPECT_EQ(one(3)->column_double(0), 2.5);
  EXPECT_EQ(one(3)->column_opt_double(0), 2.5);
  // The strict readers give nullopt when the stored type differs, where the plain ones convert:
  // 2.5 is not cut to 2.
  EXPECT_EQ(one(3)->column_int64_strict(0), std::nullopt);
  EXPECT_EQ(one(4)->column_text_strict(0), "héllo");
  {
    // Held in a variable since the blob is read over several statements and must not outlive its
    // statement.
    auto st = one(5);
    auto blob = st->column_blob(0);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.end()),
              std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
    EXPECT_EQ(st->column_text_strict(0), std::nullopt);
  }
  EXPECT_EQ(one(6)->column_text_strict(0), "");
  EXPECT_EQ(one(7)->column_blob(0).size(), 0u);
  EXPECT_EQ(one(9)->column_opt_int64(0), 7);
  EXPECT_EQ(one(10)->column_text(0), nul_text);
  EXPECT_EQ(one(11)->column_text(0), "\xFF\xFE");
  EXPECT_EQ(one(11)->column_text_strict(0), std::nullopt);
  EXPECT_EQ(one(12)->column_int64(0), 1);
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodeAndText) {
  ASSERT_TRUE(db_.run("INSERT INTO t(k, v) VALUES (?1, ?2)", 1, "a"));
  auto dup = db_.run("INSERT INTO t(k, v) VALUES (?1, ?2)", 1, "b");
  ASSERT_FALSE(dup);
  // This is the extended code. Plain SQLITE_CONSTRAINT would not tell a duplicate key from another
  // broken constraint.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");
  EXPECT_EQ(db_.last_error_code(), SQLITE_CONSTRAINT_PRIMARYKEY);

  struct BadSql {
    const char* sql;
    int code;
    const char* message;
  };
  // SQLite reports the first two itself. The last two need a check of their own: SQLite would
  // compile just the first of two statements, and for a lone comment it returns success with no
  // statement.
  const BadSql kBad[] = {
      {"SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", SQLITE_ERROR, "no such table: missing"},
      {"SELECT 1; SELECT 2", SQLITE_MISUSE, "más de una sentencia"},
      {"  -- nothing", SQLITE_MISUSE, "sentencia vacía"},
  };
  for (const BadSql& b : kBad) {
    for (bool cached : {false, true}) {
      auto st = cached ? db_.cached(b.sql) : db_.prepare(b.sql);
      ASSERT_FALSE(st) << b.sql;
      EXPECT_EQ(st.error().code, b.code) << b.sql;
      EXPECT_EQ(st.error().message, b.message) << b.sql;
    }
  }
  // A trailing separator is not a second statement.
  EXPECT_TRUE(db_.prepare("SELECT 1;\n"));

  // The batch has no transaction around it, so key 2 stays although the next statement fails, and
  // key 3 is not reached. With key 1 from above that makes two rows.
  auto exec = db_.exec(
      "INSERT INTO t(k) VALUES (2); INSERT INTO nope VALUES (1); "
      "INSERT INTO t(k) VALUES (3)");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message, "no such table: nope");
  EXPECT_EQ(count(), 2);  // the batch stopped at the failure

  auto bind = db_.prepare("SELECT ?1");
  ASSERT_TRUE(bind);
  auto range = bind->bind(2, 1);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().code, SQLITE_RANGE);

  DbError e{SQLITE_ERROR, "cause", "abrir x"};
  EXPECT_EQ(e.text(), "abrir x: cause");
  EXPECT_EQ(e.short_text(), "abrir x");
  e.context.clear();
  EXPECT_EQ(e.text(), "cause");
  EXPECT_EQ(e.short_text(), "cause");
}

TEST_F(SqliteTest, OpenFailureIsReported) {
  auto db = Db::open((dir_.path() / "no" / "such" / "x.db").string(), kRwCreate);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().message, "unable to open database file");
}

TEST_F(SqliteTest, ChangesAndRowid) {
  ASSERT_TRUE(db_.run("INSERT INTO t(v) VALUES (?1)", "a"));
  EXPECT_EQ(db_.last_insert_rowid(), 1);
  ASSERT_TRUE(db_.run("INSERT INTO t(v) VALUES (?1)", "b"));
  EXPECT_EQ(db_.last_insert_rowid(), 2);
  ASSERT_TRUE(db_.run("UPDATE t SET v = ?1", "c"));
  EXPECT_EQ(db_.changes(), 2);
  // No row has key 9, so changes() must go from 2 to 0 and not keep the count of the UPDATE.
  ASSERT_TRUE(db_.run("DELETE FROM t WHERE k = ?1", 9));
  EXPECT_EQ(db_.changes(), 0);
}

TEST_F(SqliteTest, CachedStatementsAreReusedWithBindingsCleared) {
  const char* sql = "SELECT ?1";
  sqlite3_stmt* first = nullptr;
  {
    auto st = db_.cached(sql);
    ASSERT_TRUE(st && st->bind(1, 42) && st->step());
    EXPECT_EQ(st->column_int64(0), 42);
    first = st->handle();
    // A second copy while the first is out is a different statement.
    auto other = db_.cached(sql);
    ASSERT_TRUE(other);
    EXPECT_NE(other->handle(), first);
  }
  // other was destroyed before st, so the handle in first was the last one given back, and the
  // same SQL text must now yield it.
  auto again = db_.cached(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), first);
  auto step = again->step();
  ASSERT_TRUE(step && *step == Step::Row);
  EXPECT_TRUE(again->column_is_null(0));  // the old binding is gone

  // Dropped mid-iteration, a statement still comes back ready to run from the start.
  ASSERT_TRUE(db_.exec("INSERT INTO t(k) VALUES (1), (2), (3)"));
  // Each round stops after one of three rows. Without a reset in between, the second round would
  // go on at key 2.
  for (int round = 0; round < 3; ++round) {
    auto st = db_.cached("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st && st->step());
    EXPECT_EQ(st->column_int64(0), 1);
  }
}

TEST_F(SqliteTest, StatementOutlivesClosedConnection) {
  ASSERT_TRUE(db_.exec("INSERT INTO t(k, v) VALUES (1, 'x')"));
  auto cached = db_.cached("SELECT v FROM t");
  auto fresh = db_.prepare("SELECT k FROM t");
  ASSERT_TRUE(cached && fresh);
  // Plain sqlite3_close refuses while statements are unfinalized. Here the Db counts as closed at
  // once, and both statements can still be run.
  db_.close();
  EXPECT_FALSE(db_.is_open());
  db_.close();
  auto step = cached->step();
  ASSERT_TRUE(step && *step == Step::Row);
  EXPECT_EQ(cached->column_text(0), "x");
  ASSERT_TRUE(fresh->step());
  EXPECT_EQ(fresh->column_int64(0), 1);
  EXPECT_FALSE(db_.exec("SELECT 1"));
  EXPECT_FALSE(db_.cached("SELECT 1"));
}

TEST_F(SqliteTest, MovedStatementKeepsItsState) {
  auto st = db_.prepare("SELECT ?1");
  ASSERT_TRUE(st && st->bind(1, "v"));
  // This empties the Stmt inside st, not the result around it, so st->valid() may still be called.
  Stmt moved = std::move(*st);
  EXPECT_FALSE(st->valid());
  EXPECT_FALSE(st->step());
  ASSERT_TRUE(moved.step());
  EXPECT_EQ(moved.column_text(0), "v");
}

TEST_F(SqliteTest, BusyTimeoutZeroFailsAtOnceOnALockedFile) {
  ASSERT_TRUE(db_.exec("PRAGMA journal_mode = WAL"));
  auto other = Db::open(file(), kRwCreate);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_busy_timeout(0));
  // IMMEDIATE takes the write lock before anything is written, so the other connection's INSERT
  // runs into it.
  ASSERT_TRUE(db_.exec("BEGIN IMMEDIATE"));
  auto write = other->run("INSERT INTO t(k) VALUES (?1)", 1);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, SQLITE_BUSY);
  ASSERT_TRUE(db_.exec("COMMIT"));
  EXPECT_TRUE(other->run("INSERT INTO t(k) VALUES (?1)", 1));
}

// ---- Savepoints -------------------------------------------------------------------------------

DbResult<void> insert_then_fail(Db& db, int64_t k) {
  // An early return destroys sp while it is active, which undoes the first insert; the error still
  // reaches the caller.
  auto sp = Savepoint::begin(db);
  if (!sp) return std::unexpected(sp.error());
  if (auto r = db.run("INSERT INTO t(k) VALUES (?1)", k); !r) return r;
  if (auto r = db.run("INSERT INTO t(k) VALUES (?1)", k); !r) return r;  // duplicate: fails
  return sp->commit();
}

TEST_F(SqliteTest, SavepointRollsBackOnEarlyReturn) {
  auto r = insert_then_fail(db_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(count(), 0);
  // ROLLBACK TO alone would keep the savepoint, and with it the transaction, open. Autocommit
  // being back shows that the guard ended both.
  EXPECT_TRUE(db_.autocommit());
}

TEST_F(SqliteTest, SavepointCommitAndExplicitRollback) {
  {
    auto sp = Savepoint::begin(db_);
    ASSERT_TRUE(sp);
    EXPECT_FALSE(db_.autocommit());
    ASSERT_TRUE(db_.run("INSERT INTO t(k) VALUES (1)"));
    ASSERT_TRUE(sp->commit());
    EXPECT_FALSE(sp->active());
  }
  EXPECT_EQ(count(), 1);
  auto sp = Savepoint::begin(db_, "other_name");
  ASSERT_TRUE(sp);
  ASSERT_TRUE(db_.run("INSERT INTO t(k) VALUES (2)"));
  ASSERT_TRUE(sp->rollback());
  EXPECT_FALSE(sp->active());
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(db_.autocommit());
}

TEST_F(SqliteTest, NestedSavepoints) {
  struct Case {
    const char* name;
    bool inner_commit;
    bool outer_commit;
    int64_t rows;
  };
  // The outer block inserts key 1 and the inner one key 2. A committed inner savepoint is still
  // part of the outer one, so an outer rollback leaves 0 rows whatever the inner did.
  const Case kCases[] = {
      {"both commit", true, true, 2},
      {"inner rolled back", false, true, 1},
      {"outer rolled back", true, false, 0},
      {"both rolled back", false, false, 0},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(db_.exec("DELETE FROM t"));
    {
      auto outer = Savepoint::begin(db_);
      ASSERT_TRUE(outer);
      ASSERT_TRUE(db_.run("INSERT INTO t(k) VALUES (1)"));
      {
        // The same name nests: RELEASE and ROLLBACK TO act on the innermost.
        auto inner = Savepoint::begin(db_);
        ASSERT_TRUE(inner);
        ASSERT_TRUE(db_.run("INSERT INTO t(k) VALUES (2)"));
        if (c.inner_commit) {
          ASSERT_TRUE(inner->commit());
        }
      }
      EXPECT_FALSE(db_.autocommit()) << c.name;
      if (c.outer_commit) {
        ASSERT_TRUE(outer->commit());
      }
    }
    EXPECT_EQ(count(), c.rows) << c.name;
    EXPECT_TRUE(db_.autocommit()) << c.name;
  }
}

TEST_F(SqliteTest, FailedCommitLeavesTheGuardToRollBack) {
  // A deferred foreign key is checked when the outermost savepoint is released.
  ASSERT_TRUE(
      db_.exec("PRAGMA foreign_keys = ON;"
               "CREATE TABLE child(p INTEGER REFERENCES t(k) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto sp = Savepoint::begin(db_);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(db_.run("INSERT INTO t(k) VALUES (1)"));
    ASSERT_TRUE(db_.run("INSERT INTO child(p) VALUES (99)"));
    auto commit = sp->commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
    // The transaction is still open after the failed release. If the guard gave up its active
    // state here, nothing would end it at the closing brace.
    EXPECT_TRUE(sp->active());
    EXPECT_FALSE(db_.autocommit());
  }
  EXPECT_TRUE(db_.autocommit());
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, MovedSavepointRollsBackOnce) {
  {
    auto sp = Savepoint::begin(db_);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(db_.run("INSERT INTO t(k) VALUES (1)"));
    // Both objects die at the end of the block, but only the one that holds the savepoint may roll
    // it back.
    Savepoint moved = std::move(*sp);
    EXPECT_FALSE(sp->active());
    EXPECT_TRUE(moved.active());
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(db_.autocommit());
}

// Another connection holding the write lock for a moment (the log checkpointer does, when it
// reads a header that a commit is writing) must make a transaction wait, not fail: a guard that
// read before its first write used to get SQLITE_BUSY at that write without waiting.
TEST_F(SqliteTest, AnOuterGuardWaitsForTheWriteLockOfAnotherConnection) {
  ASSERT_TRUE(db_.exec("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(db_.set_busy_timeout(10000));
  auto other = Db::open(file(), kRwCreate);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));

  std::atomic<bool> started{false};
  DbResult<void> result;
  std::thread writer([&] {
    // Set before begin, which may block until the lock is free. Set after it, the main thread
    // would keep spinning and not commit.
    started = true;
    auto sp = Savepoint::begin(db_);
    if (!sp) {
      result = std::unexpected(sp.error());
      return;
    }
    auto read = db_.prepare("SELECT COUNT(*) FROM t");
    if (!read || !read->step()) {
      result = std::unexpected(DbError{SQLITE_ERROR, "read failed", {}});
      return;
    }
    read->reset();
    if (auto r = db_.run("INSERT INTO t(k) VALUES (?1)", 1); !r) {
      result = r;
      return;
    }
    result = sp->commit();
  });
  while (!started) std::this_thread::yield();
  // Long enough for the guard to reach its write while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(other->exec("COMMIT"));
  writer.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(db_.autocommit());
}

TEST_F(SqliteTest, SavepointNameMustBeAnIdentifier) {
  // SQLite cannot bind an identifier, so the name has to be part of the SQL text. EXPECT_DEATH
  // runs the call in a child process, which leaves this one running.
  EXPECT_DEATH((void)Savepoint::begin(db_, "w; DROP TABLE t"), "savepoint name");
}

}  // namespace
}  // namespace vell
