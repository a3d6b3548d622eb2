#include "engine/text/fold.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>

namespace vell {
namespace {

struct FoldCase {
  const char* input;
  const char* folded;
  const char* words;
};

const FoldCase kCases[] = {
    {"", "", ""},
    {"!?…", "!?...", ""},
    {"Straße", "strasse", "strasse"},
    {"Œuvre", "oeuvre", "oeuvre"},
    {"Łódź", "lodz", "lodz"},
    {"Ñandú", "nandu", "nandu"},
    {"N\xcc\x83"
     "andu\xcc\x81",
     "nandu", "nandu"},  // separate combining marks
    {"Café Ärger", "cafe arger", "cafe arger"},
    {"Room 101", "room 101", "room 101"},
    {"Hello, World!", "hello, world!", "hello world"},
    {"a--b  c", "a--b  c", "a b c"},
    {"ÆÐØÞĐŁŒ æðøþđłœ ı", "aedothdloe aedothdloe i", "aedothdloe aedothdloe i"},
    {"\xe1\xba\x9e", "ss", "ss"},                 // capital sharp s
    {"\xc4\xb0stanbul", "istanbul", "istanbul"},  // capital I with dot above
    {"\xef\xac\x81n", "fin", "fin"},              // ligature fi
    {"\xef\xbc\xa1\xef\xbc\xa2", "ab", "ab"},     // full-width letters
    {"x\xc2\xb2", "x2", "x2"},                    // superscript two
    {"日本", " 日  本 ", "日 本"},
    {"\xef\xbd\xb1", " \xe3\x82\xa2 ", "\xe3\x82\xa2"},  // halfwidth katakana
    // A Hangul syllable decomposes into its jamo, each set apart.
    {"\xed\x95\x9c", " \xe1\x84\x92  \xe1\x85\xa1  \xe1\x86\xab ",
     "\xe1\x84\x92 \xe1\x85\xa1 \xe1\x86\xab"},
    // Final and medial sigma.
    {"ΟΔΟΣ", "οδο\xcf\x82", "οδο\xcf\x82"},
    {"ΣΑ ΟΔΟΣ.", "\xcf\x83α οδο\xcf\x82.", "\xcf\x83α οδο\xcf\x82"},
    // A spacing mark (Devanagari vowel sign i) stays.
    {"\xe0\xa4\x95\xe0\xa4\xbf", "\xe0\xa4\x95\xe0\xa4\xbf", "\xe0\xa4\x95\xe0\xa4\xbf"},
    // Ill-formed UTF-8 folds like U+FFFD.
    {"a\xff"
     "b",
     "a\xef\xbf\xbd"
     "b",
     "a b"},
};

TEST(FoldTest, FoldsAndSplitsWords) {
  for (const FoldCase& c : kCases) {
    EXPECT_EQ(fold_for_search(c.input), c.folded) << c.input;
    EXPECT_EQ(fold_words(c.input), c.words) << c.input;
  }
}

// Stored page text is `fold_words` of the text; query terms are folded again on their side, so
// folding an already folded text must not change its words.
TEST(FoldTest, WordsOfFoldedTextAreStable) {
  for (const FoldCase& c : kCases) {
    EXPECT_EQ(fold_words(fold_for_search(c.input)), fold_words(c.input)) << c.input;
    EXPECT_EQ(fold_words(fold_words(c.input)), fold_words(c.input)) << c.input;
  }
}

TEST(LowerCaseTextTest, FullUnicodeLowerCase) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"Hola MUNDO", "hola mundo"},
      {"ÉCOLE", "école"},
      {"ΣΟΦΟΣ", "σοφο\xCF\x82"},
      {"İ", "i\xCC\x87"},
      {"Straße", "straße"},
      {"", ""},
      {"日本", "日本"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case_text(c.text), c.lower) << c.text;
}

// The process's locale never reaches it: under a Turkish default, ICU's own lower-casing turns
// I into dotless ı, and a file named "FOTO.GIF" would not be seen as a picture.
TEST(LowerCaseTextTest, TheDefaultLocaleDoesNotChangeIt) {
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(lower_case_text("GIF"), "gif");
  EXPECT_EQ(lower_case_text("ÇIĞ"), "çiğ");
  EXPECT_EQ(lower_case_text("İ"), "i\xCC\x87");
  icu::Locale::setDefault(before, status);
}

}  // namespace
}  // namespace vell
