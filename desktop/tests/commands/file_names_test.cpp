#include "desktop/commands/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crdt/rich_text.hpp"

namespace vell {
namespace {

struct NameCase {
  std::string_view in;
  std::string_view out;
};

TEST(FileNamesTest, DownloadNamesKeepAsciiLettersDigitsDashDotAndUnderscore) {
  const NameCase cases[] = {
      {"paquete 1.0 (x86_64).deb", "paquete_1.0__x86_64_.deb"},
      {"Café-2.tar.gz", "Caf_-2.tar.gz"},
      {"", ""},
      {"../etc/passwd", ".._etc_passwd"},
      {"a\tb\nc\x7f", "a_b_c_"},
      {" .deb. ", "_.deb._"},
      {"漢字🌿.AppImage", "___.AppImage"},
      {"A-Z_a-z.0-9", "A-Z_a-z.0-9"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(sanitize_download_name(c.in), c.out) << c.in;
}

TEST(FileNamesTest, OpenNamesReplaceOnlyTheForbiddenAndControlCharacters) {
  const NameCase cases[] = {
      {"a/b:c?.pdf", "a_b_c_.pdf"},
      {"x|y<z>.txt", "x_y_z_.txt"},
      {"tab\there.txt", "tab_here.txt"},
      {"Café.txt", "Café.txt"},
      {"\\*\"", "___"},
      {std::string_view("nul\0.txt", 8), "nul_.txt"},
      {"del\x7f.txt", "del_.txt"},
      {"c1\xc2\x85.txt", "c1_.txt"},             // U+0085
      {"nbsp\xc2\xa0.txt", "nbsp\xc2\xa0.txt"},  // U+00A0 stays
      {"  .hidden.  ", "  .hidden.  "},
      {"漢字🌿.md", "漢字🌿.md"},
      {"", ""},
  };
  for (const NameCase& c : cases) EXPECT_EQ(sanitize_open_name(c.in), c.out) << c.in;
}

TEST(FileNamesTest, CleanersKeepTheNumberOfCharacters) {
  for (std::string_view name : {"paquete 1.0 (x86_64).deb", "Ünïcödé/名前:🌿?.txt", "\x01\x02"}) {
    EXPECT_EQ(text_len_scalars(sanitize_download_name(name)), text_len_scalars(name)) << name;
    EXPECT_EQ(text_len_scalars(sanitize_open_name(name)), text_len_scalars(name)) << name;
  }
}

TEST(FileNamesTest, TextThatIsNotUtf8NeverComesOutAsInvalidUtf8) {
  const std::string broken = "a\xff\xc3/b";
  EXPECT_EQ(sanitize_open_name(broken), "a___b");
  EXPECT_EQ(sanitize_download_name(broken), "a___b");
  EXPECT_TRUE(is_valid_utf8(sanitize_open_name(broken)));
}

TEST(FileNamesTest, EmailPartsNeedALocalPartOf1To64BytesAndADottedDomain) {
  struct Case {
    std::string local, domain;
    bool ok;
  } cases[] = {
      {"a", "b.c", true},
      {"", "b.c", false},
      {std::string(64, 'x'), "b.c", true},
      {std::string(65, 'x'), "b.c", false},
      {std::string(32, '\xc3'), "b.c", true},  // bytes, not characters, are counted
      {"a", "localhost", false},
      {"a", ".com", false},
      {"a", "com.", false},
      {"a", "a..b", true},
      {"a", ".", false},
      {"a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(email_part_ok(c.local, c.domain), c.ok) << c.local.size() << "@" << c.domain;
  }
}

}  // namespace
}  // namespace vell
