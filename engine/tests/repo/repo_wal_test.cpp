// The repository's connection leaves the copying of its log to its checkpointer, and closing
// the repository leaves no log behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/repo/repo.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

using RepoWalTest = RepoTest;

TEST_F(RepoWalTest, CommitsLeaveTheLogToTheCheckpointerAndClosingRemovesIt) {
  ASSERT_TRUE(repo().wal_checkpointer);
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), 0);
  const int64_t pages = count("SELECT COUNT(*) FROM page");
  for (int i = 0; i < 40; ++i) make_page("página " + std::to_string(i));
  const std::filesystem::path log = dir_.path() / "acct" / "workspace.db-wal";
  ASSERT_TRUE(std::filesystem::exists(log));
  repo_.reset();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::exists(log, ec) ? std::filesystem::file_size(log) : 0u, 0u);
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM page"), pages + 40);
}

}  // namespace
}  // namespace vell::testing
