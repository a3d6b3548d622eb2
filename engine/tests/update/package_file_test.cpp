/*
 * Checks the local name a package gets from its URL and how PackageFile stores the download. Bytes
 * go through write() into a ".part" file, and finish() gives it the final name only if length and
 * SHA-256 match what create() was told. The tests use real files in a temporary folder and judge
 * by what is left there once the object is gone.
 */
#include "engine/update/package_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/crypto/primitives.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Writes the high half of each byte first and keeps leading zeros, so 0x0a becomes "0A" and a
// digest is 64 characters long.
std::string hex(const Sha256Digest& d) {
  std::string out;
  static const char* kHex = "0123456789ABCDEF";  // the feed may give either case
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The query is cut off and the last path segment kept. Replacement works byte by byte, so the
// two-byte é turns into two underscores. An empty segment, "." and ".." cannot name a file and
// become "update", while "..." can.
TEST(PackageName, FromTheUrl) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://u.example/note/vellnote_1.2.0_amd64.deb?sig=12&a=b", "vellnote_1.2.0_amd64.deb"},
      {"https://u.example/a b\xc3\xa9.AppImage", "a_b__.AppImage"},
      {"https://u.example/", "update"},
      {"https://u.example/..", "update"},
      {"https://u.example/.?x", "update"},
      {"https://u.example/...", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(package_file_name(c.url), c.name) << c.url;
}

// Pieces of TLS-record size, one larger than the file's write run, and a last short one.
TEST(PackageFileTest, ALargePackageInPiecesOfAnySizeIsStoredWhole) {
  testing::TempDir dir;
  std::vector<uint8_t> bytes((size_t{5} << 19) + 7);  // 2.5 MiB and 7 bytes
  // The first term repeats every 256 bytes; the second shifts it every 4099, so a block stored
  // twice or in the wrong place would show up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 4099);
  auto file = PackageFile::create(dir.path(), "p.AppImage", bytes.size(), hex(sha256(bytes)));
  ASSERT_TRUE(file) << file.error();
  // The single byte knocks later writes off the 16 KiB grid. The eighth write is cut to the 966662
  // bytes that remain.
  const size_t pieces[] = {16384, 16384, 1536 * 1024, 16384, 1};
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
    ASSERT_TRUE(file->write(std::span(bytes).subspan(at, n)));
    at += n;
  }
  auto kept = file->finish();
  ASSERT_TRUE(kept) << kept.error();
  std::ifstream in(*kept, std::ios::binary);
  const std::string stored(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(stored, std::string(bytes.begin(), bytes.end()));
}

TEST(PackageFileTest, OnlyTheExactSignedPackageStays) {
  testing::TempDir dir;
  const std::string package = "the package bytes";
  const std::vector<uint8_t> bytes(package.begin(), package.end());
  const std::string digest = hex(sha256(bytes));
  std::vector<uint8_t> tampered = bytes;
  // Flips one bit, keeping the length, so only the digest can tell.
  tampered[3] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;
    bool finish;
    std::string error;
  } cases[] = {
      {"exact", {{bytes.begin(), bytes.begin() + 5}, {bytes.begin() + 5, bytes.end()}}, true, ""},
      {"one short",
       {{bytes.begin(), bytes.end() - 1}},
       true,
       "el paquete no coincide con lo firmado"},
      {"tampered", {tampered}, true, "el paquete no coincide con lo firmado"},
      {"one long", {bytes, {'x'}}, false, "el paquete es más grande de lo firmado"},
      {"cut off", {{bytes.begin(), bytes.begin() + 4}}, false, ""},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty folder, so the listing below shows its own leftovers only.
    fs::remove_all(dir.path() / "updates");
    fs::create_directories(dir.path() / "updates");
    std::string error;
    std::optional<fs::path> kept;
    {
      auto file = PackageFile::create(dir.path() / "updates", "p.deb", bytes.size(), digest);
      ASSERT_TRUE(file) << file.error();
      struct stat st {};
      // create() already makes the file, readable and writable by its owner alone. The mask
      // removes the file type bits that st_mode also carries.
      ASSERT_EQ(stat((dir.path() / "updates" / "p.deb.part").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      for (const auto& chunk : c.chunks) {
        // "one long" is refused here, before any finish(): the first chunk fills the 17 declared
        // bytes and "x" would be the 18th.
        if (auto wrote = file->write(chunk); !wrote) {
          error = wrote.error();
          break;
        }
      }
      if (error.empty() && c.finish) {
        auto done = file->finish();
        if (done) {
          kept = *done;
        } else {
          error = done.error();
        }
      }
    }  // a download that broke off drops its file here
    EXPECT_EQ(error, c.error) << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() / "updates")) {
      left.push_back(e.path().filename().string());
    }
    if (std::string_view(c.name) == "exact") {
      ASSERT_TRUE(kept);
      EXPECT_EQ(left, std::vector<std::string>{"p.deb"});
      std::ifstream in(*kept, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
    } else {
      // left.front() is evaluated only when the check fails, so an empty list is never read.
      EXPECT_TRUE(left.empty()) << c.name << ": " << left.front();
    }
  }
}

TEST(PackageFileTest, NeverWritesThroughALink) {
  testing::TempDir dir;
  fs::create_symlink(dir.path() / "victim", dir.path() / "p.deb.part");
  std::ofstream(dir.path() / "victim") << "keep";
  // Size and digest play no part, as nothing is written or finished. Had the link been followed
  // and its target truncated, "keep" would be lost.
  auto file = PackageFile::create(dir.path(), "p.deb", 1, std::string(64, '0'));
  ASSERT_TRUE(file) << file.error();  // the stale link is removed, not followed
  std::ifstream in(dir.path() / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
}  // namespace vell
