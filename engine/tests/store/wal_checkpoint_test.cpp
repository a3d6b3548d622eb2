/*
 * Checks that WalCheckpointer takes over from SQLite the copying of the write-ahead log into the
 * database file, and that no commit is lost by it. The tests watch the files from outside, by the
 * size of the log and the bytes of the database, and count rows through a connection. With both
 * limits at kNever the log just grows, which shows what commits do by themselves; small limits
 * show the log being kept short.
 */
#include "engine/store/wal_checkpoint.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "engine/store/workspace_db.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::TempDir;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// A page of the log: the frame header and a 4 KiB page.
constexpr uint64_t kFrameBytes = 24 + 4096;

class WalCheckpointTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "workspace.db"; }
  std::filesystem::path log() const { return dir_.path() / "workspace.db-wal"; }
  // A missing log counts as 0 bytes, since SQLite deletes it when the last connection closes.
  uint64_t log_bytes() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(log(), ec);
    return ec ? 0 : n;
  }
  // Reads the file past SQLite, so commits that are only in the log do not show.
  std::string file_bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Db open() {
    auto db = open_workspace_db(file().string());
    EXPECT_TRUE(db) << (db ? "" : db.error().text());
    return db ? std::move(*db) : Db();
  }
  // One commit of about three pages.
  static void write(Db& db, int i) {
    // The value is 8000 characters long, too much for one 4 KiB page.
    ASSERT_TRUE(db.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, hex(randomblob(4000)))",
                       "k" + std::to_string(i)));
  }
  static int64_t count(Db& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM kv WHERE key LIKE 'k%'");
    EXPECT_TRUE(stmt && stmt->step());
    return stmt ? stmt->column_int64(0) : -1;
  }

  TempDir dir_;
};

TEST_F(WalCheckpointTest, CommitsNeverCopyTheLogBack) {
  Db db = open();
  auto checkpointer = WalCheckpointer::start(db, {kNever, kNever});
  ASSERT_TRUE(checkpointer);
  auto mode = db.prepare("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(mode && mode->step());
  EXPECT_EQ(mode->column_int64(0), 0);
  mode = Stmt();
  // Empties the log, so what it holds later comes from the loop alone.
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string before = file_bytes();

  // Well past SQLite's own threshold of 1000 pages, which would have copied the log back.
  for (int i = 0; i < 600; ++i) write(db, i);
  EXPECT_GT(log_bytes(), 1000 * kFrameBytes);
  EXPECT_EQ(file_bytes(), before) << "a commit wrote into the database file";
  EXPECT_EQ(checkpointer->stats().passes, 0u);
  EXPECT_EQ(count(db), 600);
}

TEST_F(WalCheckpointTest, TheLogStaysBoundedUnderAStreamOfWrites) {
  Db db = open();
  constexpr int64_t kLimit = 400;
  auto checkpointer = WalCheckpointer::start(db, {100, kLimit});
  ASSERT_TRUE(checkpointer);
  // The peak is kept because a final size would miss an earlier overrun. The bound is 32 + 416 *
  // 4120 = 1713952 bytes, while 3000 commits of about three pages write some 9000 frames.
  uint64_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    write(db, i);
    largest = std::max(largest, log_bytes());
  }
  // The commit past the limit waits; one more commit's pages may stand beyond it.
  EXPECT_LE(largest, 32 + (kLimit + 16) * kFrameBytes);
  EXPECT_GT(checkpointer->stats().passes, 0u);
  EXPECT_EQ(count(db), 3000);
  checkpointer.reset();
  db.close();
  Db again = open();
  EXPECT_EQ(count(again), 3000);
}

TEST_F(WalCheckpointTest, ClosingLeavesNoLog) {
  Db db = open();
  // Another connection keeps the file open, so SQLite's own close would leave the log in place.
  Db other = open();
  auto checkpointer = WalCheckpointer::start(db, {kNever, kNever});
  ASSERT_TRUE(checkpointer);
  for (int i = 0; i < 400; ++i) write(db, i);
  ASSERT_GT(log_bytes(), 400 * kFrameBytes);
  // Destroying the checkpointer must empty the log even though two connections are still open.
  checkpointer.reset();
  EXPECT_EQ(log_bytes(), 0u);
  EXPECT_EQ(count(other), 400);
  // Without a checkpointer the connection is back to SQLite's automatic checkpoint.
  auto mode = db.prepare("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(mode && mode->step());
  EXPECT_EQ(mode->column_int64(0), 1000);
}

TEST_F(WalCheckpointTest, AKilledWriterWithAnUnconsumedLogLosesNoCommit) {
  { Db made = open(); }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves only by _exit, so it runs neither gtest's teardown nor the destructor of
  // dir_, which the parent still needs. The exit code names the step that failed.
  if (pid == 0) {
    close(fds[0]);
    auto db = open_workspace_db(file().string());
    if (!db) _exit(2);
    auto checkpointer = WalCheckpointer::start(*db, {kNever, kNever});
    if (!checkpointer) _exit(3);
    for (int i = 0; i < 500; ++i) {
      if (!db->run("INSERT INTO kv(key, value) VALUES (?1, hex(randomblob(4000)))",
                   "k" + std::to_string(i))) {
        _exit(4);
      }
    }
    if (::write(fds[1], "R", 1) != 1) _exit(5);
    for (;;) pause();
  }
  // With its own write end open, the parent would block in read for good if the child died early.
  close(fds[1]);
  char ready = 0;
  const bool wrote = read(fds[0], &ready, 1) == 1;
  close(fds[0]);
  // Killed with every commit still only in the log.
  const uint64_t unconsumed = log_bytes();
  kill(pid, SIGKILL);
  int status = 0;
  // Once the child is reaped its file locks are gone, so the open below does not compete with it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(wrote) << "the writer ended with " << WEXITSTATUS(status);
  EXPECT_GT(unconsumed, 1000 * kFrameBytes);

  Db db = open();
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  check = Stmt();
  EXPECT_EQ(count(db), 500);
}

TEST_F(WalCheckpointTest, NoCheckpointerWithoutALogFile) {
  auto memory = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(memory);
  EXPECT_FALSE(WalCheckpointer::start(*memory));
  // A plain new file uses a rollback journal, so it has no log either.
  auto rollback = Db::open(file().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(rollback);
  EXPECT_FALSE(WalCheckpointer::start(*rollback));
}

}  // namespace
}  // namespace vell
