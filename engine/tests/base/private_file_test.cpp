#include "engine/base/private_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A permissive umask must not widen the file.
class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateFileTest, CreatesFolderAndOwnerOnlyFile) {
  fs::path target = dir_.path() / "a" / "b" / "lk.key";
  std::string bytes("\x00\x01key\xFF", 6);
  ASSERT_TRUE(write_file_private(target, bytes));
  EXPECT_EQ(slurp(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "a" / "b" / ".lk.key.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a" / "b"));
}

TEST_F(PrivateFileTest, ReplacesExistingContent) {
  fs::path target = dir_.path() / "f.json";
  std::ofstream(target) << "a much longer earlier content";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_private(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_private(target, ""));
  EXPECT_EQ(slurp(target), "");
}

TEST_F(PrivateFileTest, LeftoverTemporaryFileIsReplaced) {
  fs::path target = dir_.path() / "k";
  fs::path tmp = dir_.path() / ".k.tmp";
  std::ofstream(tmp) << "left over from an earlier failure, longer than the new bytes";
  ::chmod(tmp.c_str(), 0666);
  ASSERT_TRUE(write_file_private(target, "fresh"));
  EXPECT_EQ(slurp(target), "fresh");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(PrivateFileTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  fs::path victim = dir_.path() / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir_.path() / ".k.tmp");
  fs::path target = dir_.path() / "k";
  ASSERT_TRUE(write_file_private(target, "secret"));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(PrivateFileTest, FailedRenameLeavesTheTemporaryFile) {
  // A non-empty folder in the target's place cannot be renamed over.
  fs::path target = dir_.path() / "t";
  fs::create_directories(target / "inside");
  auto r = write_file_private(target, "bytes");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  fs::path tmp = dir_.path() / ".t.tmp";
  EXPECT_EQ(slurp(tmp), "bytes");
  EXPECT_EQ(mode_of(tmp), 0600u);
}

TEST_F(PrivateFileTest, ExplicitTemporaryName) {
  fs::path target = dir_.path() / "app.json";
  fs::path tmp = dir_.path() / "app.json.tmp";
  ASSERT_TRUE(write_file_private_via(target, tmp, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(PrivateFileTest, FolderThatCannotBeCreated) {
  std::ofstream(dir_.path() / "file") << "x";
  auto r = write_file_private(dir_.path() / "file" / "sub" / "k", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(OsErrorTextTest, Form) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vell
