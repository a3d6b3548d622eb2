#include "engine/text/fold.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace {

// Kana, Hangul jamo and compatibility jamo, CJK ideographs (with extension A and the
// compatibility block), halfwidth katakana: scripts written without blanks between words.
bool is_set_apart(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9D);
}

std::string_view spelt_out(char32_t c) {
  switch (c) {
    case 0x00DF:
      return "ss";
    case 0x00E6:
      return "ae";
    case 0x00F0:
      return "d";
    case 0x00F8:
      return "o";
    case 0x00FE:
      return "th";
    case 0x0111:
      return "d";
    case 0x0131:
      return "i";
    case 0x0142:
      return "l";
    case 0x0153:
      return "oe";
    default:
      return {};
  }
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

const icu::Normalizer2& nfkd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || n == nullptr) VELL_PANIC("ICU: sin tabla NFKD");
    return n;
  }();
  return *instance;
}

}  // namespace

std::string fold_for_search(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }

  // fromUTF8 turns every ill-formed sequence into U+FFFD, so any input folds.
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = nfkd().normalize(source, status);
  if (U_FAILURE(status)) VELL_PANIC("ICU: NFKD");

  icu::UnicodeString unmarked;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) unmarked.append(c);
  }
  // The root locale applies the context rules of full case mapping (final sigma) and no
  // language-specific ones.
  unmarked.toLower(icu::Locale::getRoot());

  std::string out;
  out.reserve(static_cast<size_t>(unmarked.length()) + 16);
  for (int32_t i = 0; i < unmarked.length();) {
    UChar32 c = unmarked.char32At(i);
    i += U16_LENGTH(c);
    char32_t cp = static_cast<char32_t>(c);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (std::string_view s = spelt_out(cp); !s.empty()) {
      out.append(s);
    } else if (is_set_apart(cp)) {
      out.push_back(' ');
      utf8_append(out, cp);
      out.push_back(' ');
    } else {
      utf8_append(out, cp);
    }
  }
  return out;
}

std::vector<std::string> search_words(std::string_view text) {
  std::vector<std::string> words;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = utf8_decode_at(text, pos);
    if (is_word_char(c)) {
      if (!in_word) words.emplace_back();
      words.back().append(text, start, pos - start);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return words;
}

std::string fold_words(std::string_view text) {
  std::vector<std::string> words = search_words(fold_for_search(text));
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string lower_case_text(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace vell
