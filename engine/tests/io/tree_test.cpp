/*
 * Checks what a file source lists, reads and refuses, whether it stands on a folder, a zip archive
 * or memory. The tests that need a disk build their fixtures in a TempDir with write() and
 * write_zip(), open a source on them and compare names, bytes, sizes, times and errors with exact
 * expectations. zip_bytes() turns an archive into a string that can become an entry of another
 * archive, which is how the nested imports are made. The random test draws everything from a seed
 * shown on failure, so a failing run can be repeated.
 */
#include "engine/io/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first because an ofstream creates only the file itself. An existing
// file is replaced, and binary mode keeps the bytes as given.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct ZipFile {
  std::string name;
  std::string bytes;
  bool symlink = false;
};

// An archive written by libzip; `keep` holds the buffers until the archive is closed.
void write_zip(const fs::path& path, const std::vector<ZipFile>& files) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // ASSERT_* returns from this helper only, which is why the helper is void; the calling test goes
  // on with the failure recorded.
  ASSERT_NE(za, nullptr);
  for (const ZipFile& f : files) {
    // The bytes are borrowed: the final 0 leaves freeing to the caller, and libzip reads them in
    // zip_close(), so `files` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, f.bytes.data(), f.bytes.size(), 0);
    // The name is not declared to be UTF-8. With ZIP_FL_ENC_UTF_8 libzip would reject a name
    // holding the byte 0xFF, which HostileNamesAreNotListed needs in its archive.
    zip_int64_t i = zip_file_add(za, f.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << f.name;
    if (f.symlink) {
      // The Unix mode sits in the upper 16 bits of the external attributes. 0120777 is the
      // symbolic link type 0120000 with permissions 0777, and the entry's bytes are then the
      // link's target.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       0120777u << 16);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Returns the finished archive as a string. The file is opened only after write_zip() returns,
// because libzip writes it out in zip_close(). Whatever was at `scratch` is replaced.
std::string zip_bytes(const std::vector<ZipFile>& files, const fs::path& scratch) {
  write_zip(scratch, files);
  std::ifstream in(scratch, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DirectorySource, WalkOrderAndLinks) {
  testing::TempDir dir;
  fs::path root = dir.path() / "notes";
  write(root / "b.md", "b");
  write(root / "a.md", "a");
  write(root / "a" / "x.md", "x");
  write(root / ".hidden" / "h.md", "h");
  write(dir.path() / "secret.txt", "outside");
  fs::create_symlink(root / "a.md", root / "link-in.md");
  fs::create_symlink(dir.path() / "secret.txt", root / "link-out.md");
  fs::create_symlink(root / "missing", root / "broken.md");
  auto src = open_directory_source(root);
  // Folder "a" comes before file "a.md", so a/x.md precedes a.md. Sorting whole paths by byte
  // would turn that round, since '.' is 0x2E and '/' is 0x2F.
  EXPECT_EQ(src->file_names(), (std::vector<std::string>{".hidden/h.md", "a/x.md", "a.md", "b.md",
                                                         "link-in.md"}));
  // The single warning belongs to link-out.md. The broken link appears neither in the names nor
  // among the warnings.
  ASSERT_EQ(src->warnings.size(), 1u);
  EXPECT_EQ(src->warnings[0], "link-out.md: symbolic link out of the folder, skipped");
  EXPECT_EQ(src->read_file("link-in.md", 100).value(), "a");
  EXPECT_FALSE(src->read_file("link-out.md", 100));
  EXPECT_FALSE(src->read_file("../secret.txt", 100));
  // The second argument is a byte limit: one byte against a limit of 0 is too large.
  EXPECT_EQ(src->read_file("b.md", 0).error(), kTooLarge);
  EXPECT_TRUE(src->modified_time("b.md").has_value());
}

// A file's time after it was read (taken from the read's own opening) equals the time a source
// that never read it gives: seeded folders of dated, undated, linked and oversized files read in
// random order, some twice, some not at all.
TEST(DirectorySource, TimesAfterReadsEqualFreshTimes) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    testing::TempDir dir;
    fs::path root = dir.path() / "notes";
    std::vector<std::string> names;
    for (size_t k = 0; k < 12; ++k) {
      std::string name = (k % 3 == 0 ? "sub/" : "") + std::string("n") + std::to_string(k) + ".md";
      // Sizes run from 0 to 299 bytes, so the limit of 100 used below refuses some files while
      // 1000 admits all of them.
      write(root / name, std::string(rng() % 300, 'x'));
      struct timespec times[2];
      // Some at the epoch or before it (no time), others at random seconds and nanoseconds.
      const int64_t sec =
          rng() % 4 == 0 ? 0 : 1'000'000'000 + static_cast<int64_t>(rng() % 100'000'000);
      times[0].tv_sec = times[1].tv_sec = sec;
      times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(rng() % 1'000'000'000);
      // The time is set after the write, since writing would move it to the present.
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, 0), 0);
      names.push_back(name);
    }
    // names[1] is n1.md: only every third name, starting with k = 0, goes into sub/.
    fs::create_symlink(root / names[1], root / "link.md");
    names.push_back("link.md");
    // This file is never created. Both sources must agree on it as well, also after a failed read.
    names.push_back("missing.md");
    auto fresh = open_directory_source(root);
    auto reading = open_directory_source(root);
    // Twenty draws from 14 names must repeat some, and can leave others unread.
    for (size_t k = 0; k < 20; ++k) {
      const std::string& name = names[rng() % names.size()];
      (void)reading->read_file(name, rng() % 2 == 0 ? 100 : 1000);
    }
    for (const std::string& name : names) {
      EXPECT_EQ(reading->modified_time(name), fresh->modified_time(name)) << name;
    }
  }
}

// Reading follows a link only while it stays inside the folder, whether the link is relative
// or absolute, names a file or a folder, or replaced a file after the folder was listed.
TEST(DirectorySource, ReadsStayInsideTheFolder) {
  testing::TempDir dir;
  fs::path root = dir.path() / "notes";
  write(root / "a.md", "a");
  write(root / "sub" / "s.md", "s");
  write(dir.path() / "outside" / "o.md", "outside");
  fs::create_symlink("a.md", root / "rel-in.md");
  fs::create_symlink(root / "a.md", root / "abs-in.md");
  fs::create_symlink("sub", root / "dir-in");
  // The target exists, so a refusal here comes from where it lies and not from a missing file.
  fs::create_symlink("../outside/o.md", root / "rel-out.md");
  fs::create_symlink(dir.path() / "outside" / "o.md", root / "abs-out.md");
  fs::create_symlink("../outside", root / "dir-out");
  write(root / "swapped.md", "mine");
  auto src = open_directory_source(root);
  (void)src->file_names();
  // The names were listed while this was an ordinary file. Swapping in a link afterwards shows
  // that the check is made again at reading time and does not rest on the listing.
  fs::remove(root / "swapped.md");
  fs::create_symlink("../outside/o.md", root / "swapped.md");
  struct Case {
    const char* name;
    const char* bytes;  // null: refused
  };
  // sub/../a.md is refused even though it would lead back to a.md inside the folder: a ".." step
  // is not accepted in a name.
  const Case kCases[] = {
      {"a.md", "a"},           {"sub/s.md", "s"},
      {"rel-in.md", "a"},      {"abs-in.md", "a"},
      {"dir-in/s.md", "s"},    {"rel-out.md", nullptr},
      {"abs-out.md", nullptr}, {"dir-out/o.md", nullptr},
      {"swapped.md", nullptr}, {"sub/../a.md", nullptr},
  };
  for (const Case& c : kCases) {
    auto read = src->read_file(c.name, 100);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(read) << c.name;
      // Size and time follow the same rule as the bytes, so a refused name reveals neither.
      EXPECT_FALSE(src->file_size(c.name)) << c.name;
      EXPECT_FALSE(src->modified_time(c.name)) << c.name;
    } else {
      // No fixture contains "?", so a refused read shows up as a plain mismatch.
      EXPECT_EQ(read.value_or("?"), c.bytes) << c.name;
      EXPECT_EQ(src->file_size(c.name), std::strlen(c.bytes)) << c.name;
      EXPECT_TRUE(src->modified_time(c.name)) << c.name;
    }
  }
}

TEST(ZipSource, HostileNamesAreNotListed) {
  testing::TempDir dir;
  fs::path z = dir.path() / "a.zip";
  write_zip(z, {{"../x.md", "up"},
                {"/abs.md", "abs"},
                {"notes/../y.md", "up"},
                {"a..b.md", "dots"},
                {"folder/", ""},
                {"__MACOSX/._a.md", "mac"},
                {"link.md", "/etc/passwd", true},
                {"bad\xff.md", "name"},
                {"ok.md", "fine"}});
  auto src = open_zip_archive(z);
  ASSERT_TRUE(src) << src.error();
  // The leading slash of /abs.md is dropped and the invalid byte becomes U+FFFD, while names
  // containing "..", even a..b.md, are left out along with the folder entry and the link. The rest
  // keeps archive order.
  EXPECT_EQ((*src)->file_names(),
            (std::vector<std::string>{"abs.md", "__MACOSX/._a.md", "bad\uFFFD.md", "ok.md"}));
  EXPECT_EQ((*src)->read_file("ok.md", 100).value(), "fine");
  // "fine" has four bytes, one over the limit.
  EXPECT_EQ((*src)->read_file("ok.md", 3).error(), kTooLarge);
  EXPECT_EQ((*src)->read_file("nope.md", 100).error(), "nope.md");
  // libzip writes no date of its own choosing here; a zero DOS date reads as no time.
  EXPECT_FALSE(open_zip_archive(dir.path() / "missing.zip"));
  write(dir.path() / "junk.zip", "not an archive");
  auto junk = open_zip_archive(dir.path() / "junk.zip");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("zip: ")) << junk.error();
}

TEST(ZipSource, TheZeroDosDateIsNoTime) {
  testing::TempDir dir;
  fs::path z = dir.path() / "dated.zip";
  std::string a = "a";
  int err = 0;
  zip_t* za = zip_open(z.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // Both entries borrow the one byte of `a`, which must live until zip_close().
  zip_int64_t i0 = zip_file_add(za, "zero.md", zip_source_buffer(za, a.data(), 1, 0), 0);
  zip_int64_t i1 = zip_file_add(za, "dated.md", zip_source_buffer(za, a.data(), 1, 0), 0);
  // 1980-01-01 00:00 and 2020-06-15 12:30.
  zip_file_set_dostime(za, static_cast<zip_uint64_t>(i0), 0, (1 << 5) | 1, 0);
  // A DOS time packs hour, minute and two-second units, a DOS date years since 1980, month and
  // day. Here the time is 24576 + 960 = 25536 and the date 20480 + 192 + 15 = 20687.
  zip_file_set_dostime(za, static_cast<zip_uint64_t>(i1), (12 << 11) | (30 << 5),
                       ((2020 - 1980) << 9) | (6 << 5) | 15, 0);
  ASSERT_EQ(zip_close(za), 0);
  auto src = open_zip_archive(z);
  ASSERT_TRUE(src);
  // 1980-01-01 at midnight, packed as date 33 and time 0, counts as having no time.
  EXPECT_EQ((*src)->modified_time("zero.md"), std::nullopt);
  EXPECT_TRUE((*src)->modified_time("dated.md").has_value());
}

TEST(ZipSource, ZerosPastTheLimitAreNeverBuffered) {
  testing::TempDir dir;
  fs::path z = dir.path() / "bomb.zip";
  write_zip(z, {{"zeros.md", std::string(8 << 20, '\0')}});
  auto src = open_zip_archive(z);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->file_size("zeros.md"), 8u << 20);
  // The unpacked size is 8 MiB and the limit 1 MiB, however small the entry is in the archive.
  EXPECT_EQ((*src)->read_file("zeros.md", 1 << 20).error(), kTooLarge);
  ZipLimits strict;
  // The 64 MiB limit below admits the file by size, so only the ratio can refuse it. Deflate
  // shrinks zeros by about a thousand to one, far beyond 100.
  strict.max_ratio = 100;
  auto strict_src = open_zip_archive(z, strict);
  ASSERT_TRUE(strict_src);
  EXPECT_NE((*strict_src)->read_file("zeros.md", 64 << 20).error().find("ratio"),
            std::string::npos);
}

// Matching ignores case and a leading folder. A number of 0 does not by itself mean "not a part":
// twenty nines overflow int64_t and give 0, yet the name is still a part name.
TEST(ZipSource, PartNumbers) {
  struct Case {
    std::string_view name;
    int64_t number;
    bool part;
  } cases[] = {
      {"Export-Part-1.zip", 1, true},    {"x/Export-PART-10.ZIP", 10, true},
      {"Export-Part-.zip", 0, false},    {"pages.zip", 0, false},
      {"Export-Part-99999999999999999999.zip", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zip_part_number(c.name), c.number) << c.name;
    EXPECT_EQ(is_zip_part_name(c.name), c.part) << c.name;
  }
}

TEST(ZipSource, PartArchivesCombineInPartOrder) {
  testing::TempDir dir;
  std::string p1 = zip_bytes({{"a.md", "from 1"}, {"one.md", "1"}}, dir.path() / "s1.zip");
  std::string p2 = zip_bytes({{"a.md", "from 2"}, {"two.md", "2"}}, dir.path() / "s2.zip");
  std::string p10 = zip_bytes({{"ten.md", "10"}}, dir.path() / "s10.zip");
  fs::path outer = dir.path() / "outer.zip";
  // The parts are stored as 2, 10, 1 and must be taken as 1, 2, 10; ordering them as text would
  // put 10 before 2.
  write_zip(outer, {{"Export-Part-2.zip", p2},
                    {"Export-Part-10.zip", p10},
                    {"Export-Part-1.zip", p1},
                    {"readme.md", "r"}});
  fs::path temp = dir.path() / "tmp" / "import-x";
  auto imported = import_zip_archive(outer, temp);
  ASSERT_TRUE(imported) << imported.error();
  // Parts come first and the outer archive's own page last. a.md is in parts 1 and 2 but is listed
  // once, with the bytes of the earlier part.
  EXPECT_EQ(imported->source->file_names(),
            (std::vector<std::string>{"a.md", "one.md", "two.md", "ten.md", "readme.md"}));
  EXPECT_EQ(imported->source->read_file("a.md", 100).value(), "from 1");
  EXPECT_EQ(imported->temp_files.size(), 3u);

  // Only archives: every one is a part, ordered by name.
  fs::path only = dir.path() / "only.zip";
  // Stored in reverse, so name order is what puts one.zip first. The __MACOSX entry does not count
  // as a page beside the archives.
  write_zip(only, {{"two.zip", p2}, {"one.zip", p1}, {"__MACOSX/x", "m"}});
  auto both = import_zip_archive(only, temp);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->source->read_file("a.md", 100).value(), "from 1");

  // An archive beside a page is an ordinary file.
  fs::path mixed = dir.path() / "mixed.zip";
  write_zip(mixed, {{"pages.zip", p1}, {"readme.md", "r"}});
  auto plain = import_zip_archive(mixed, temp);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->source->file_names(), (std::vector<std::string>{"pages.zip", "readme.md"}));
  EXPECT_TRUE(plain->temp_files.empty());
}

TEST(ZipSource, NestingStopsAtDepthThreeAndBudgetsBytes) {
  testing::TempDir dir;
  std::string level = zip_bytes({{"deep.md", "d"}}, dir.path() / "l0.zip");
  // Four wrappings put deep.md five archives down. Opening the top one unpacks three inner
  // archives, and the third of them lists the innermost as x-Part-1.zip, so deep.md is never seen.
  for (int i = 0; i < 4; ++i) {
    level = zip_bytes({{"x-Part-1.zip", level}}, dir.path() / ("l" + std::to_string(i + 1) + ".zip"));
  }
  fs::path top = dir.path() / "top.zip";
  write(top, level);
  auto deep = import_zip_archive(top, dir.path() / "tmp");
  ASSERT_TRUE(deep) << deep.error();
  // Parts are opened at depths 0, 1 and 2; the archive found at depth 3 stays a file.
  EXPECT_EQ(deep->source->file_names(), (std::vector<std::string>{"x-Part-1.zip"}));
  EXPECT_EQ(deep->temp_files.size(), 3u);

  ZipLimits tight;
  // The inner archive passes 100 bytes however well its text compresses: its headers and end
  // record take 30 + 46 + 22 bytes, and the four-byte name is stored twice, 106 in all.
  tight.max_nested_bytes = 100;
  std::string big = zip_bytes({{"a.md", std::string(4000, 'a')}}, dir.path() / "big-part.zip");
  fs::path outer = dir.path() / "budget.zip";
  write_zip(outer, {{"e-Part-1.zip", big}});
  fs::path temp = dir.path() / "tmp2";
  auto refused = import_zip_archive(outer, temp, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "e-Part-1.zip: archives inside the archive unpack to more than 100 bytes, the limit "
            "for this archive; nothing imported");
  EXPECT_TRUE(fs::is_empty(temp));  // what was written is gone again
}

// Adding a name again replaces its bytes without listing it twice. Reading an unknown name gives
// that name as the error.
TEST(MemorySource, LaterFileReplacesEarlier) {
  MemoryFileSet set;
  set.add("a.md", "1");
  set.add("b.png", "2");
  set.add("a.md", "3");
  EXPECT_EQ(set.file_names(), (std::vector<std::string>{"a.md", "b.png"}));
  EXPECT_EQ(set.read_file("a.md", 10).value(), "3");
  EXPECT_EQ(set.read_file("c", 10).error(), "c");
}

}  // namespace
}  // namespace vell
