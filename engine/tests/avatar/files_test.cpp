/*
 * Checks where a picture file is looked for and when its content is accepted. The hash must be 64
 * lower-case hex digits before a path is made of it, and the bytes read must then look like WebP
 * whatever the file is called.
 */
#include "engine/sync/avatar_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

const std::string kHash(64, 'a');

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AvatarFiles, OnlyAHexHashNamesAFile) {
  EXPECT_EQ(avatar_file_path("/data", kHash, false), std::filesystem::path("/data/avatars/" + kHash + ".webp"));
  EXPECT_EQ(avatar_file_path("/data", kHash, true), std::filesystem::path("/data/avatars/" + kHash + "-64.webp"));
  // The path row is 22 + 42 = 64 characters long, so its characters refuse it and not its length.
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(65, 'a'),
                          "../../../../etc/passwd" + std::string(42, 'a'), std::string()})
    EXPECT_FALSE(avatar_file_path("/data", bad, false)) << bad;
}

TEST(AvatarFiles, ReadsOnlyWebp) {
  testing::TempDir dir;
  EXPECT_FALSE(read_avatar_file(dir.path(), kHash, false));
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "x";
  write(dir.path() / "avatars" / (kHash + ".webp"), webp);
  EXPECT_EQ(read_avatar_file(dir.path(), kHash, false)->size(), webp.size());
  // Just the 12 bytes up to the second mark: too short to count as a picture.
  write(dir.path() / "avatars" / (kHash + "-64.webp"), std::string("RIFF\x10\0\0\0WEBP", 12));
  EXPECT_FALSE(read_avatar_file(dir.path(), kHash, true));
  write(dir.path() / "avatars" / (kHash + ".webp"), "\x89PNG\r\n\x1a\n0000000000");
  EXPECT_FALSE(read_avatar_file(dir.path(), kHash, false));
}

}  // namespace
}  // namespace vell
