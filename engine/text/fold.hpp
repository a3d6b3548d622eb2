// Text folding for matching: every text that search, filters or sorting compare is folded on
// both sides by these functions, so that letter case, accents and a few letters spelt
// differently across languages do not matter, and CJK characters become words of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vell {

// NFKD, nonspacing marks dropped, full lower-casing (final sigma included), ß æ ð ø þ đ ı ł œ
// spelt out in ASCII, and every kana, Hangul jamo and CJK ideograph set between blanks.
// Total: invalid UTF-8 is folded as if each bad byte were U+FFFD.
std::string fold_for_search(std::string_view text);

// The alphanumeric words of `fold_for_search(text)`, joined by single blanks; every other
// character only separates words. The full-text table holds this form of each page, so a term
// matched against it must go through `fold_words` too: the table's tokenizer takes every
// non-ASCII character, punctuation included, as part of a word, and a term that kept one ("l’")
// would never match. Idempotent, and unchanged by a prior `fold_for_search`.
std::string fold_words(std::string_view text);

// The maximal runs of alphanumeric characters (ASCII letters and digits, Unicode Alphabetic,
// and the number categories Nd, Nl, No), in order; every other character separates words.
// Invalid UTF-8 bytes separate words too.
std::vector<std::string> search_words(std::string_view text);

// The full Unicode lower-case form (final sigma included) of what users see, the same on every
// machine: the root locale, never the process's (a Turkish one would make "GIF" "gıf").
// Invalid UTF-8 bytes become U+FFFD. Texts ordered by it are compared as bytes.
std::string lower_case_text(std::string_view text);

// Only A-Z lowered: for names whose case rules are ASCII's (extensions, tags, ids).
std::string lower_ascii(std::string_view text);

}  // namespace vell
