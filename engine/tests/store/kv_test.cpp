/*
 * Exercises a string key-value table inside a workspace database, from single reads and writes up
 * to prefix scans and the "sync2." family built on them. Every test opens a new database in its
 * own temporary folder, so no rows carry over. Raw SQL is used to plant values that the setter
 * cannot write, or to drop the table. Single reads and writes treat a database error as absence,
 * while a scan treats it as fatal.
 */
#include "engine/store/kv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/store/workspace_db.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::TempDir;

class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here keeps the test body from running, so no test works on an unopened
    // database.
    auto db = open_workspace_db((dir_.path() / "workspace.db").string());
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  // Counts in SQL and not through kv_get, so it can tell a deleted row from one that merely reads
  // as nothing.
  int64_t rows() {
    auto st = db_.prepare("SELECT COUNT(*) FROM kv");
    EXPECT_TRUE(st && st->step());
    return st->column_int64(0);
  }
  std::vector<std::string> scan_keys(std::string_view prefix) {
    std::vector<std::string> keys;
    for (auto& [k, v] : kv_scan_prefix(db_, prefix)) keys.push_back(k);
    return keys;
  }

  // Declared before db_ and therefore destroyed after it: the database closes before its folder is
  // removed.
  TempDir dir_;
  Db db_;
};

using Keys = std::vector<std::string>;

TEST_F(KvTest, SetGetDelete) {
  // Setting nullopt deletes the key. Doing so for a key that does not exist is allowed and leaves
  // no row.
  kv_set(db_, "absent", std::nullopt);
  EXPECT_EQ(kv_get(db_, "absent"), std::nullopt);
  EXPECT_EQ(rows(), 0);

  kv_set(db_, "k", "one");
  kv_set(db_, "k", "two");
  EXPECT_EQ(kv_get(db_, "k"), "two");
  EXPECT_EQ(rows(), 1);

  kv_set(db_, "empty", "");
  EXPECT_EQ(kv_get(db_, "empty"), "");

  kv_set(db_, "k", std::nullopt);
  EXPECT_EQ(kv_get(db_, "k"), std::nullopt);
  // Only "empty" is left, which shows that an empty string is a stored value and not a deletion.
  EXPECT_EQ(rows(), 1);
}

TEST_F(KvTest, ValuesThatAreNotTextReadAsNothing) {
  // 'blob' has the wrong type. 'bad' is typed as text, but its single byte 0xFF is not valid
  // UTF-8.
  ASSERT_TRUE(
      db_.exec("INSERT INTO kv(key, value) VALUES ('blob', x'00ff'), ('num', 5), "
               "('bad', CAST(x'ff' AS TEXT)), ('ok', 'v')"));
  EXPECT_EQ(kv_get(db_, "blob"), std::nullopt);
  EXPECT_EQ(kv_get(db_, "bad"), std::nullopt);
  // The column's text affinity stores the number as text.
  EXPECT_EQ(kv_get(db_, "num"), "5");
  // The scan skips unreadable values and carries on: "ok" is still returned although "bad" and
  // "blob" sort before it.
  EXPECT_EQ(scan_keys(""), (Keys{"num", "ok"}));
}

TEST_F(KvTest, DatabaseErrorsReadAsNothingAndWritesAreDropped) {
  ASSERT_TRUE(db_.exec("DROP TABLE kv"));
  EXPECT_EQ(kv_get(db_, "k"), std::nullopt);
  // Both writes return nothing to check. The test passes if neither of them stops the process.
  kv_set(db_, "k", "v");
  kv_set(db_, "k", std::nullopt);
  EXPECT_EQ(sync2_kv_get(db_, "k"), std::nullopt);
}

TEST_F(KvTest, ScanOfAMissingTableIsABrokenInvariant) {
  ASSERT_TRUE(db_.exec("DROP TABLE kv"));
  // The scan runs in a child process, which must die with "kv: scan" in its error output; the test
  // process itself goes on.
  EXPECT_DEATH(kv_scan_prefix(db_, "x"), "kv: scan");
}

// A scan covers keys from the prefix up to, but not including, the prefix followed by U+FFFF, in
// byte order. For "p" the bound is 70 EF BF BF: "p" plus U+FFFE falls below it, while "p" plus an
// emoji starts 70 F0 and is left out although it has the prefix. "pa" plus the same emoji is kept,
// because 61 already sorts below EF.
TEST_F(KvTest, ScanBounds) {
  const Keys stored = {
      "",
      "a",
      "sync2.tof",
      "sync2.tofu",
      "sync2.tofu.a",
      "sync2.tofuz",
      "sync2.tofv",
      "p",
      "p\xEF\xBF\xBE",  // U+FFFE: below the bound
      "p\xEF\xBF\xBF",  // U+FFFF: the bound itself
      "p\xEF\xBF\xBF"
      "a",                   // above the bound
      "p\xF0\x9F\x98\x80",   // U+1F600, four bytes: above the bound
      "p\xF4\x8F\xBF\xBF",   // U+10FFFF
      "pa\xF0\x9F\x98\x80",  // a four-byte character later in the key
      "q",
      "z\xEF\xBF\xBF",
      "z\xEF\xBF\xBF"
      "\xEF\xBF\xBF",
      "z\xEF\xBF\xBF\xF0\x9F\x98\x80",
      "z\xEF\xBF\xBF\xEF\xBF\xBE",
      "\xEF\xBF\xBE",      // U+FFFE first: inside the empty prefix's range
      "\xEF\xBF\xBF",      // U+FFFF first: outside
      "\xF0\x9F\x98\x80",  // a four-byte character first: outside
  };
  // Keys go in out of byte order, so the sorted results below come from the scan and not from
  // insertion.
  for (const std::string& k : stored) kv_set(db_, k, "v:" + k);

  struct Case {
    const char* name;
    std::string prefix;
    Keys expected;
  };
  const Case kCases[] = {
      {"family", "sync2.tofu", {"sync2.tofu", "sync2.tofu.a", "sync2.tofuz"}},
      {"exact key, no children", "sync2.tofv", {"sync2.tofv"}},
      {"characters up to U+FFFE", "p", {"p", "pa\xF0\x9F\x98\x80", "p\xEF\xBF\xBE"}},
      {"prefix ending in U+FFFF", "z\xEF\xBF\xBF", {"z\xEF\xBF\xBF", "z\xEF\xBF\xBF\xEF\xBF\xBE"}},
      {"prefix ending in a 0xFF byte", "p\xFF", {}},
      {"prefix of only 0xFF", "\xFF", {}},
      {"nothing matches", "m", {}},
      {"empty prefix: every key below U+FFFF",
       "",
       {"",
        "a",
        "p",
        "pa\xF0\x9F\x98\x80",
        "p\xEF\xBF\xBE",
        "p\xEF\xBF\xBF",
        "p\xEF\xBF\xBF"
        "a",
        "p\xF0\x9F\x98\x80",
        "p\xF4\x8F\xBF\xBF",
        "q",
        "sync2.tof",
        "sync2.tofu",
        "sync2.tofu.a",
        "sync2.tofuz",
        "sync2.tofv",
        "z\xEF\xBF\xBF",
        "z\xEF\xBF\xBF\xEF\xBF\xBE",
        "z\xEF\xBF\xBF\xEF\xBF\xBF",
        "z\xEF\xBF\xBF\xF0\x9F\x98\x80",
        "\xEF\xBF\xBE"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(scan_keys(c.prefix), c.expected) << c.name;
  }
  // The final dot narrows the family: "sync2.tofu" is shorter than the prefix and "sync2.tofuz"
  // has a "z" in the dot's place.
  auto pairs = kv_scan_prefix(db_, "sync2.tofu.");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, "v:sync2.tofu.a");
}

// The sync2 functions add "sync2." when storing and take it off again in scan results, so "cp1" is
// the row "sync2.cp1". The plain key "cp3" lies outside the family and must not show up, even in a
// scan with an empty prefix.
TEST_F(KvTest, Sync2Family) {
  sync2_kv_set(db_, "cp1", "1");
  sync2_kv_set(db_, "cp2", "2");
  sync2_kv_set(db_, "other", "3");
  kv_set(db_, "cp3", "not sync");
  EXPECT_EQ(kv_get(db_, "sync2.cp1"), "1");
  EXPECT_EQ(sync2_kv_get(db_, "cp2"), "2");
  EXPECT_EQ(sync2_kv_scan(db_, "cp"), (KvPairs{{"cp1", "1"}, {"cp2", "2"}}));
  EXPECT_EQ(sync2_kv_scan(db_, "").size(), 3u);
  sync2_kv_set(db_, "cp1", std::nullopt);
  EXPECT_EQ(sync2_kv_get(db_, "cp1"), std::nullopt);
  EXPECT_EQ(sync2_kv_scan(db_, "cp"), (KvPairs{{"cp2", "2"}}));
}

}  // namespace
}  // namespace vell
