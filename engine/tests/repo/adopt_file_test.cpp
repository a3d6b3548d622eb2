// Moving finished temporary files into the attachments folder under their content names.
#include "engine/repo/adopt_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

namespace fs = std::filesystem;

const std::string kName = std::string(62, '0') + "ab";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

class AdoptFileTest : public RepoTest {
 protected:
  fs::path temp(std::string_view name, std::string_view content) {
    fs::path path = repo().tmp_dir / std::string(name);
    write_text(path, content);
    return path;
  }
  std::vector<std::string> attachment_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo().attachments_dir)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(AdoptFileTest, OnlyContentNamesAreAccepted) {
  const std::string names[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "A",
      std::string(63, 'a') + "g",
      "../" + std::string(61, 'a'),
      std::string(30, 'a') + "/" + std::string(33, 'a'),
      "/tmp/" + std::string(59, 'a'),
      std::string(63, 'a') + '\0',
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::path source = temp("att-x.tmp", "datos");
    auto adopted = repo_adopt_attachment_file(repo(), source, name);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error(), "nombre de contenido no válido: " + name);
    EXPECT_EQ(read_text(source), "datos");
    EXPECT_TRUE(attachment_names().empty());
  }
}

TEST_F(AdoptFileTest, SecondFileOfTheSameContentIsDropped) {
  fs::path first = temp("att-1.tmp", "uno");
  fs::path second = temp("att-2.tmp", "uno");
  auto a = repo_adopt_attachment_file(repo(), first, kName);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, repo().attachments_dir / kName);
  auto b = repo_adopt_attachment_file(repo(), second, kName);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, *a);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(attachment_names(), std::vector<std::string>{kName});
  EXPECT_EQ(read_text(*a), "uno");
}

TEST_F(AdoptFileTest, RecreatesAMissingAttachmentsFolder) {
  fs::remove_all(repo().attachments_dir);
  fs::path source = temp("att-1.tmp", "contenido");
  auto adopted = repo_adopt_attachment_file(repo(), source, kName);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(read_text(*adopted), "contenido");
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(AdoptFileTest, ADirectoryAtTheNameFailsAndKeepsTheSource) {
  fs::create_directories(repo().attachments_dir / kName);
  fs::path source = temp("att-1.tmp", "contenido");
  auto adopted = repo_adopt_attachment_file(repo(), source, kName);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(read_text(source), "contenido");
  // Neither the directory nor a leftover copy.
  EXPECT_EQ(attachment_names(), std::vector<std::string>{kName});
  EXPECT_TRUE(fs::is_directory(repo().attachments_dir / kName));
}

TEST_F(AdoptFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
  fs::path outside = dir_.path() / "fuera.txt";
  write_text(outside, "ajeno");
  fs::create_symlink(outside, repo().attachments_dir / kName);
  fs::path source = temp("att-1.tmp", "propio");
  auto adopted = repo_adopt_attachment_file(repo(), source, kName);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_FALSE(fs::is_symlink(*adopted));
  EXPECT_EQ(read_text(*adopted), "propio");
  EXPECT_EQ(read_text(outside), "ajeno");
}

TEST_F(AdoptFileTest, AcrossFileSystemsTheFileIsCopiedWhole) {
  // /dev/shm is a memory file system on Linux; without one on another device there is nothing
  // to cross.
  const fs::path shm = "/dev/shm";
  struct stat a, b;
  if (::stat(shm.c_str(), &a) != 0 || ::stat(repo().attachments_dir.c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  std::string pattern = (shm / "vell-adopt-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path other = pattern;
  std::string content(200'000, 'x');
  fs::path source = other / "att-1.tmp";
  write_text(source, content);
  auto adopted = repo_adopt_attachment_file(repo(), source, kName);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(read_text(*adopted), content);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(attachment_names(), std::vector<std::string>{kName});
  fs::remove_all(other);
}

}  // namespace
}  // namespace vell::testing
