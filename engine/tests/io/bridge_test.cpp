#include "engine/io/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "engine/io/export.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

JsonValue parse(std::string_view text) {
  auto v = json_from_slice(text);
  if (!v) ADD_FAILURE() << "bad test JSON: " << text;
  return v ? std::move(*v) : JsonValue();
}

RichText segments(std::string_view json) {
  JsonValue v = parse(json);
  return rich_text_from_segments_json(v.as_array() ? *v.as_array() : JsonArray{});
}

std::string segments_json(const RichText& text) {
  return json_to_vec(JsonValue(rich_text_segments_to_json(text)));
}

JsonObject object(std::string_view json) {
  JsonValue v = parse(json);
  return v.as_object() ? *v.as_object() : JsonObject{};
}

// A text segment of `text` under the marks of the JSON object `marks`.
RichSegment marked_run(std::string text, const char* marks) {
  JsonValue m = parse(marks);
  MarkAttrs attrs;
  for (const auto& [key, value] : *m.as_object()) attrs.insert_or_assign(key, value);
  return RichSegment::run(std::move(text), std::move(attrs));
}

class Names : public MarkdownLinkResolver {
 public:
  std::optional<std::string> page_title(std::string_view id) const override {
    if (id == "blank") return "   ";
    if (id == "p1") return "Plan *A*";
    if (id == "usd") return "US$ plan";
    return std::nullopt;
  }
  std::optional<std::string> user_name(std::string_view id) const override {
    if (id == "42") return "Ana";
    if (id == "43") return "Bea $";
    return std::nullopt;
  }
};

// Runs of unmarked segments, written from their UTF-8, against the character writer over the
// segments decoded one by one: with sequences cut between segments, bad bytes and U+FFFC.
TEST(BridgeWrite, UnmarkedRunsMatchTheCharacterWriter) {
  const char* const kPieces[] = {"a", "_", "b_", "<", "x", "&amp;", "*", "$", " ", "\xC3",
                                 "\xA9", "\xC3\xA9", "\xE2\x80", "\xA8", "\xEF\xBF\xBC", "\xFF",
                                 "\xF0\x9F\x98\x80", "<a@b.co>", "\\"};
  std::mt19937 rng(23);
  for (int k = 0; k < 20000; ++k) {
    RichText segs;
    std::vector<char32_t> chars;
    for (size_t n = 1 + rng() % 4; n-- > 0;) {
      std::string t;
      for (size_t m = 1 + rng() % 4; m-- > 0;) t += kPieces[rng() % std::size(kPieces)];
      for (char32_t c : decode_chars(t)) chars.push_back(c == 0xFFFC ? U' ' : c);
      segs.push_back(RichSegment::run(t));
    }
    if (rich_text_len_utf16(segs) == 0) continue;  // written as nothing, whatever it holds
    for (bool dollars : {false, true}) {
      std::string want;
      append_unmarked_markdown(chars, dollars, want);
      EXPECT_EQ(rich_text_to_markdown(segs, internal_link_resolver(), dollars), want);
    }
  }
}

// Segments of one character past ASCII are filled into the styled text in place, and each mark
// set's marks and link are looked up once while the segments around it share it: the styled
// text against the segments decoded one by one, over one- to five-byte texts well-formed and
// not (cut, overlong, surrogate, U+FFFC), mark sets shared and built anew, with and without a
// link, and a text of many segments alternating two sets.
TEST(BridgeWrite, ShortSegmentsFillAsDecoded) {
  const char* const kTexts[] = {"a",
                                "\xC3\xA9",
                                "\xE6\x97\xA5",
                                "\xF0\x9F\x98\x80",
                                "\xEF\xBF\xBC",
                                "\xEF\xBF\xBD",
                                "\xFF",
                                "\xC3",
                                "\xE2\x82",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\u00e9a",
                                "a\xC3\xA9",
                                "\xC3\xA9\xC3\xA9",
                                "",
                                "\xE2\x82\xAC\xFF",
                                "\xFF |",
                                "| \xC1" "a\xF5",
                                "\xF8\x80",
                                "\xEF\xBF\xBD |",
                                "a\xEF\xBF\xBD\xBF",
                                "|\xEF\xBF",
                                "ab"};
  auto attrs_of = [](unsigned k) {
    MarkAttrs a;
    if (k & 1) a.emplace("bold", JsonValue(true));
    if (k & 2) a.emplace("italic", JsonValue(true));
    if (k & 4) a.emplace("code", JsonValue(true));
    if (k & 8) a.emplace("link", JsonValue(std::string(k & 16 ? "https://a.b" : "page:p1")));
    if (k & 16) a.emplace("strike", JsonValue(false));
    return a;
  };
  const MarkAttrs shared[2] = {attrs_of(2), attrs_of(9)};
  std::mt19937 rng(41);
  for (int round = 0; round < 20000; ++round) {
    RichText segs;
    std::vector<char32_t> chars;
    std::vector<uint8_t> marks;
    std::vector<std::string> links;
    const size_t n = 1 + rng() % (round % 50 == 0 ? 400 : 12);
    for (size_t k = 0; k < n; ++k) {
      const std::string text = kTexts[rng() % std::size(kTexts)];
      const unsigned set = rng() % 32;
      MarkAttrs attrs = rng() % 2 ? shared[k % 2] : attrs_of(set);
      const uint8_t bits = (attrs.find("bold") != attrs.end() ? kInlineBold : 0) |
                           (attrs.find("italic") != attrs.end() ? kInlineItalic : 0) |
                           (attrs.find("code") != attrs.end() ? kInlineCode : 0);
      const auto link = attrs.find("link");
      std::string target = link == attrs.end() ? "" : *link->second.as_string();
      if (target.starts_with("page:")) target = internal_link_resolver().page_target("p1");
      for (char32_t c : decode_chars(text)) {
        chars.push_back(c == 0xFFFC ? U' ' : c);
        marks.push_back(bits);
        links.push_back(target);
      }
      segs.push_back(RichSegment::run(text, std::move(attrs)));
    }
    const StyledText t = segments_to_styled_text(segs, internal_link_resolver(), false);
    ASSERT_EQ(t.chars, chars);
    ASSERT_EQ(t.marks, marks);
    ASSERT_EQ(t.links.size(), chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
      const InlineLink* link = t.links[i].get();
      ASSERT_EQ(link ? link->target : "", links[i]) << i;
      ASSERT_FALSE(t.embeds[i]);
    }
  }
}

// Links of the same target again after characters between share one record in the styled
// text: what is written matches a record a link, over seeded segment lists of links to a few
// targets (plain, with spaces, an address that is its own text, pages and attachments through
// the resolver), marked and not, with empty segments and embeds between, both dollar forms.
TEST(BridgeWrite, LinksSharingARecordWriteAsLinksApart) {
  const char* const kTexts[] = {"a", "", " ", "x y", "[", "\u00e9", "http://a.b", "*", "$"};
  const char* const kTargets[] = {"x", "x y", "http://a.b", "page:p1", "att:f1", "$q"};
  std::mt19937 rng(67);
  for (int round = 0; round < 20000; ++round) {
    RichText segs;
    for (size_t n = 1 + rng() % 14; n-- > 0;) {
      const unsigned kind = rng() % 10;
      if (kind == 0) {
        segs.push_back(RichSegment::make_embed(object(R"({"m":"eq","tex":"x"})")));
        continue;
      }
      MarkAttrs attrs;
      if (kind < 6)
        attrs.emplace(
            "link",
            JsonValue(std::string(kTargets[rng() % 3 == 0 ? rng() % std::size(kTargets) : 0])));
      if (rng() % 4 == 0) attrs.emplace(rng() % 2 ? "bold" : "code", true);
      segs.push_back(RichSegment::run(kTexts[rng() % std::size(kTexts)], std::move(attrs)));
    }
    for (bool dollars : {false, true}) {
      const std::string shared = rich_text_to_markdown(segs, internal_link_resolver(), dollars);
      link_record_reuse_for_tests(false);
      const std::string apart = rich_text_to_markdown(segs, internal_link_resolver(), dollars);
      link_record_reuse_for_tests(true);
      ASSERT_EQ(shared, apart) << segments_json(segs);
    }
  }
}

// Segments made of a shared parse with no link, embed or mark the segments take off white space
// fill back as that parse's text, so the writer that takes the parse for them writes what
// filling them gives:
// seeded pasted lines of marks, escapes, code, ill-formed bytes and letters beyond ASCII, both
// dollar forms, with the share and without.
TEST(BridgeWrite, SegmentsOfASharedParseWriteAsFilledBack) {
  const char* const kPieces[] = {"_",  "&",  "~",  "*", "`", "a", " ", "\\*", "\xff", "\xc3\xa9",
                                 "**", "~~", "$",  "#", "[", "]", "<", "\t",  "&#",   "\xf0\x9f\x98\x80",
                                 "[a](b)", "http://a.b", "<x@y.z>", "_ a_"};
  std::mt19937 rng(2035);
  size_t taken = 0, white_inside_marks = 0, linked = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string s;
    for (size_t k = 1 + rng() % 4; k-- > 0;) s += kPieces[rng() % std::size(kPieces)];
    const std::string unit = s;
    for (const size_t size = rng() % 4 == 0 ? 3000 : 200; s.size() < size;) s += unit;
    const ParsedInline parsed = parse_inline_markdown(s, false, false);
    if (parsed.lossy) continue;
    const StyledText& t = parsed.text;
    std::optional<RichText> segs =
        styled_text_to_segments(t, no_link_resolver(), InlineFormulas{}, true);
    if (!segs || segs->empty()) continue;
    // Where the writer takes the parse: its segments fill back as it.
    if (!t.links.any() && !t.embeds.any() && !marks_may_touch_white_space(t.chars, t.marks)) {
      ++taken;
      const StyledText back = segments_to_styled_text(*segs, internal_link_resolver(), false);
      ASSERT_EQ(back.chars, t.chars) << s;
      ASSERT_EQ(back.marks, t.marks) << s;
      bool marked_white = false;
      for (size_t k = 0; k < t.size() && !marked_white; ++k)
        marked_white = (t.marks[k] & ~kInlineCode) != 0 && is_md_white_space(t.chars[k]);
      white_inside_marks += marked_white;
    }
    linked += t.links.any();
    for (bool dollars : {false, true}) {
      const std::string apart = rich_text_to_markdown(*segs, internal_link_resolver(), dollars);
      InlineReadBackShare share;
      share.set_source(s, &parsed);
      share.source_segments = segs->data();
      share.source_segment_count = segs->size();
      InlineReadBackShare* before = inline_read_back_share(&share);
      const std::string shared = rich_text_to_markdown(*segs, internal_link_resolver(), dollars);
      inline_read_back_share(before);
      ASSERT_EQ(shared, apart) << s;
    }
  }
  EXPECT_GT(taken, 2000u);
  EXPECT_GT(white_inside_marks, 50u);
  EXPECT_GT(linked, 1000u);
}

// The writer knows a copy of one of the permanent mark sets by its address, and reads any
// other set by its keys: seeded texts of segments under every combination of marks, each set
// either the permanent one or the same marks built key by key (now and then with a false mark,
// a key no mark has, or a link), write alike.
TEST(BridgeWrite, PermanentMarkSetsWriteAsSetsBuiltByKeys) {
  const char* const kTexts[] = {"a", "bc", " ", "x y", "<", "|", "*", "_", "[", "\u00e9", "1", "\t"};
  const char* const kKeys[] = {"bold", "code", "italic", "strike", "underline"};
  const uint8_t kBits[] = {kInlineBold, kInlineCode, kInlineItalic, kInlineStrike,
                           kInlineUnderline};
  std::mt19937 rng(621);
  for (int round = 0; round < 20000; ++round) {
    RichText permanent;
    RichText by_keys;
    for (size_t n = 1 + rng() % 8; n-- > 0;) {
      const uint8_t bits = static_cast<uint8_t>(rng() % 32);
      const std::string text = kTexts[rng() % std::size(kTexts)];
      MarkAttrs attrs;
      for (size_t k = 0; k < std::size(kKeys); ++k)
        if (bits & kBits[k]) attrs.emplace(kKeys[k], JsonValue(true));
      MarkAttrs same = attrs;
      const unsigned extra = rng() % 8;
      if (extra == 0) attrs.emplace(kKeys[rng() % std::size(kKeys)], JsonValue(false));
      if (extra == 1) attrs.emplace("color", JsonValue(std::string("red")));
      if (extra == 2) attrs.emplace("link", JsonValue(std::string("x")));
      permanent.push_back(
          RichSegment::run(text, extra <= 2 ? std::move(attrs) : marks_to_attrs(bits)));
      by_keys.push_back(RichSegment::run(text, extra <= 2 ? permanent.back().marks : same));
    }
    for (bool dollars : {false, true}) {
      ASSERT_EQ(rich_text_to_markdown(permanent, internal_link_resolver(), dollars),
                rich_text_to_markdown(by_keys, internal_link_resolver(), dollars))
          << segments_json(permanent);
    }
  }
}

// Labels escaped over their UTF-8 read as the styled writer writes their characters: random
// texts of every character the escaper treats, line feeds, U+FFFC, ill-formed and cut sequences.
TEST(BridgeWrite, EscapedLabelsMatchTheStyledWriter) {
  const char* const kPieces[] = {"a", "bc", " ", "\n", "*", "_", "a_b", "[", "]", "\\", "~", "`",
                                 "&amp;", "&", "$", "<", "<a", "<1@x.org>", "!", "#", "é",
                                 "\xef\xbf\xbc", "\xff", "\xc3", "\xe6\x97", "😀", "\t", "http://a"};
  std::mt19937 rng(53);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = rng() % 10; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    std::vector<char32_t> chars = decode_chars(text);
    for (char32_t& c : chars)
      if (c == 0xFFFC || c == '\n') c = ' ';
    for (bool dollars : {false, true}) {
      ASSERT_EQ(escape_markdown_text(text, dollars),
                styled_text_to_markdown(styled_text_alloc(chars, {}), dollars))
          << text;
    }
  }
}

TEST(BridgeWrite, RichTextToMarkdown) {
  struct Case {
    const char* segments;
    const char* markdown;
  };
  const Case kCases[] = {
      {R"([{"t":""}])", ""},
      {R"([{"t":"a","m":{"bold":null}}])", "**a**"},
      {R"([{"t":"a","m":{"bold":false}}])", "a"},
      {R"([{"t":"a","m":{"bold":"false"}}])", "a"},
      {R"([{"t":"a","m":{"bold":1}}])", "**a**"},
      {R"([{"t":"a","m":{"color":"red"}}])", "a"},
      {R"([{"t":"a","m":{"link":"u"}},{"t":"b","m":{"bold":true,"link":"u"}}])", "[a**b**](u)"},
      {R"([{"t":"a","m":{"link":"u"}},{"t":"b","m":{"link":"v"}}])", "[a](u)[b](v)"},
      {R"([{"t":"http://a.b","m":{"link":"http://a.b"}}])", "<http://a.b>"},
      {R"([{"t":"http://a.b","m":{"link":"http://a.b","code":true}}])",
       "[`http://a.b`](http://a.b)"},
      {R"([{"t":"me@x.org","m":{"link":"mailto:me@x.org"}}])", "<me@x.org>"},
      {R"([{"t":"me x","m":{"link":"mailto:me x"}}])", "[me x](<mailto:me x>)"},
      {R"([{"t":"a\uFFFCb"}])", "a b"},
      {R"([{"t":"x","m":{"link":"page:p1"}}])", "[x](page:p1)"},
      {R"([{"t":"x","m":{"link":true}}])", "[x](true)"},
      {R"([{"e":{"m":"user","id":"7"}}])", "@[user](user:7)"},
      {R"([{"e":{"m":"user","id":"42"}}])", "@[Ana](user:42)"},
      {R"([{"e":{"m":"page","id":"blank"}}])", "@[Untitled](page:blank)"},
      {R"([{"e":{"m":"page","id":"p1"}}])", "@[Plan \\*A\\*](page:p1)"},
      {R"([{"e":{"m":"page"}}])", ""},
      {R"([{"e":{"m":"eq","tex":"a$b"}}])", "$a\\$b$"},
      {R"([{"t":"wow!"},{"e":{"m":"page","id":"p1"}}])", "wow!@[Plan \\*A\\*](page:p1)"},
      {R"([{"t":"a!"},{"e":{"m":"att","id":"f","link":true}}])", "a\\![file](att:f)"},
      {R"([{"t":"a\\!"},{"e":{"m":"att","id":"f","link":true}}])", "a\\\\\\![file](att:f)"},
      {R"([{"e":{"m":"att","id":"f"}}])", "![](att:f)"},
      {R"([{"e":{"m":"att","id":"f","alt":"x y"}}])", "![x y](att:f)"},
      {R"([{"e":{"m":"att","id":"f","link":"true"}}])", "[file](att:f)"},
      {R"([{"e":{"m":"zzz","id":"f"}},{"t":"a"}])", "a"},
      {R"([{"e":{"m":"date","start":"2024-05-01","time":"09:30","end":"2024-05-03"}}])",
       "@[2024-05-01 09:30 \xe2\x86\x92 2024-05-03](date:2024-05-01T09:30/2024-05-03)"},
  };
  Names names;
  for (const Case& c : kCases) {
    EXPECT_EQ(rich_text_to_markdown(segments(c.segments), names, false), c.markdown) << c.segments;
  }
}

struct DollarCase {
  const char* segments;
  const char* file_markdown;   // with dollars escaped, read back with equations on
  const char* plain_markdown;  // without
};

// Both forms as written, and the file form read back as the input (without the embeds that have
// no Markdown form).
void expect_dollars_read_back(std::span<const DollarCase> cases) {
  Names names;
  for (const DollarCase& c : cases) {
    RichText text = segments(c.segments);
    std::string md = rich_text_to_markdown(text, names, true);
    EXPECT_EQ(md, c.file_markdown) << c.segments;
    EXPECT_EQ(rich_text_to_markdown(text, names, false), c.plain_markdown) << c.segments;
    InlineImport back = inline_markdown_to_segments(md, no_link_resolver(), true, true, false);
    ASSERT_TRUE(back.segments) << md;
    EXPECT_FALSE(back.lossy) << md;
    RichText kept;
    for (const RichSegment& seg : text) {
      if (!seg.is_embed() || render_inline_embed_md(*seg.embed(), names)) kept.push_back(seg);
    }
    EXPECT_EQ(segments_json(*back.segments), segments_json(rich_text_normalize(kept))) << md;
  }
}

// An equation next to a digit or a dollar sign is written so that the reader of equations takes
// it back whole; every other neighbour, and the form for readers without equations, stays as it
// was.
// Text without marks, links or embeds skips the styled form's read-back: what it writes is
// exactly what the full path writes, escapes and all.
TEST(BridgeWrite, UnmarkedTextIsWrittenAsTheFullPathWritesIt) {
  const char* const kPieces[] = {"a",
                                 "b c",
                                 " ",
                                 "  ",
                                 "\t",
                                 "\n",
                                 "*",
                                 "_",
                                 "a_b",
                                 "~",
                                 "`",
                                 "[",
                                 "]",
                                 "\\",
                                 "$",
                                 "&",
                                 "&amp;",
                                 "&#1;",
                                 "<",
                                 "<a",
                                 "</",
                                 "<1@x.org>",
                                 "<!",
                                 "www.a.bc",
                                 "http://e.org",
                                 "!",
                                 "#",
                                 "1.",
                                 "- ",
                                 "> ",
                                 "\xc3\xa9",
                                 "\xef\xbf\xbc",
                                 "\xff",
                                 "\xf0\x9f\x98\x80",
                                 "\xe3\x80\x80"};
  const char* const kMarks[] = {"{}", R"({"bold":false})", R"({"color":"red"})",
                                R"({"code":false,"italic":"false"})"};
  std::mt19937 rng(22);
  for (int round = 0; round < 4000; ++round) {
    RichText text;
    for (size_t s = 1 + rng() % 3; s-- > 0;) {
      std::string t;
      for (size_t k = rng() % 6; k-- > 0;) t += kPieces[rng() % std::size(kPieces)];
      JsonValue marks = parse(kMarks[rng() % std::size(kMarks)]);
      MarkAttrs attrs;
      for (const auto& [key, value] : *marks.as_object()) attrs.insert_or_assign(key, value);
      text.push_back(RichSegment::run(std::move(t), std::move(attrs)));
    }
    for (bool dollars : {false, true}) {
      std::string full;
      if (rich_text_len_utf16(text) > 0) {
        full = styled_text_to_markdown(
            segments_to_styled_text(text, internal_link_resolver(), dollars), dollars);
      }
      EXPECT_EQ(rich_text_to_markdown(text, internal_link_resolver(), dollars), full)
          << segments_json(text) << " " << dollars;
    }
  }
}

// The mark sets written as JSON objects, for the writer's seeded tests to share.
template <size_t N>
std::vector<MarkAttrs> mark_pool(const char* const (&marks)[N]) {
  std::vector<MarkAttrs> pool;
  for (const char* m : marks) {
    JsonValue v = parse(m);
    MarkAttrs attrs;
    for (const auto& [key, value] : *v.as_object()) attrs.insert_or_assign(key, value);
    pool.push_back(std::move(attrs));
  }
  return pool;
}

// The short way reads a mark set once for the segments that share it: texts whose segments
// share a few sets (alternating, repeating, with links and other marks among them) are written
// exactly as the same texts with every set built anew.
TEST(BridgeWrite, PlainEmphasisOfSharedMarkSetsMatchesFreshSets) {
  const char* const kPieces[] = {"a", "bc", " ", ",", "Z9", "http", "*", "\xc3\xa9"};
  const char* const kMarks[] = {"{}",
                                R"({"bold":true})",
                                R"({"italic":true})",
                                R"({"bold":true,"italic":true})",
                                R"({"italic":false})",
                                R"({"code":true})",
                                R"({"link":"http://a.b"})"};
  const std::vector<MarkAttrs> pool = mark_pool(kMarks);
  std::mt19937 rng(47);
  size_t taken = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    RichText shared;
    RichText fresh;
    // Two or three sets per text, most of them the short way's own.
    const size_t sets[3] = {rng() % 4, rng() % 4, rng() % 60 == 0 ? 4 + rng() % 3 : rng() % 4};
    for (size_t s = 1 + rng() % 12; s-- > 0;) {
      std::string t;
      for (size_t k = 1 + rng() % 2; k-- > 0;) t += kPieces[rng() % (round % 4 == 0 ? 8 : 5)];
      const MarkAttrs& marks = pool[sets[rng() % 3]];
      shared.push_back(RichSegment::run(t, marks));
      fresh.push_back(RichSegment::run(t, MarkAttrs(marks.begin(), marks.end())));
    }
    std::string got = "x";
    std::string want = "x";
    const bool took = plain_emphasis_markdown(shared, got);
    ASSERT_EQ(took, plain_emphasis_markdown(fresh, want)) << segments_json(fresh);
    ASSERT_EQ(got, want) << segments_json(fresh);
    taken += took;
  }
  EXPECT_GT(taken, rounds / 10);
  EXPECT_LT(taken, rounds * 9 / 10);
}

// The one pass takes and writes exactly what the two passes do: seeded lists of shared and
// fresh mark sets over pieces that end runs on punctuation, put spaces under marks and outside,
// split a bare address across segments, leave texts empty, and hold embeds, links and other
// marks; long lists of alternating one-letter segments (a pasted line of emphasis) too.
TEST(BridgeWrite, PlainEmphasisOnePassMatchesTheTwoPasses) {
  const char* const kPieces[] = {"a", "bc", "Z9", "", ",", ".", "(", "!", "h", "ttp",
                                 "ww", "w.", " ", "  ", "a b", "*", "\xc3\xa9", "-", "9"};
  const char* const kMarks[] = {"{}",
                                R"({"bold":true})",
                                R"({"italic":true})",
                                R"({"bold":true,"italic":true})",
                                R"({"italic":false})",
                                R"({"strike":true})",
                                R"({"link":"http://a.b"})"};
  const std::vector<MarkAttrs> pool = mark_pool(kMarks);
  std::mt19937 rng(59);
  size_t taken = 0;
  const int rounds = 30000;
  for (int round = 0; round < rounds; ++round) {
    RichText text;
    const bool pasted = round % 50 == 0;
    const size_t count = pasted ? 1 + rng() % 5000 : 1 + rng() % 10;
    // Mostly the short way's own sets and pieces, so that its own checks decide.
    const size_t pieces = round % 3 == 0 ? std::size(kPieces) : 12;
    for (size_t s = 0; s < count; ++s) {
      if (!pasted && rng() % 60 == 0) {
        text.push_back(RichSegment::make_embed(object(R"({"m":"eq","tex":"x"})")));
        continue;
      }
      std::string t;
      size_t set = 0;
      if (pasted) {
        t = rng() % 400 == 0 ? kPieces[rng() % std::size(kPieces)] : "a";
        // Italic letters between plain ones, now and then a bold one.
        if (s % 2 == 1) set = rng() % 30 == 0 ? 1 : 2;
      } else {
        for (size_t k = rng() % 3; k-- > 0;) t += kPieces[rng() % pieces];
        set = rng() % 10 == 0 ? rng() % std::size(kMarks) : rng() % 3;
      }
      text.push_back(rng() % 2 ? RichSegment::run(t, pool[set])
                               : RichSegment::run(t, MarkAttrs(pool[set].begin(), pool[set].end())));
    }
    std::string want = "x";
    plain_emphasis_one_pass_for_tests(false);
    const bool two = plain_emphasis_markdown(text, want);
    plain_emphasis_one_pass_for_tests(true);
    // On the terms the two passes share (the one pass's wider ones are held to the styled
    // writer in PlainEmphasisWiderTermsWriteAsTheStyledWriter).
    plain_emphasis_one_pass_wide_for_tests(false);
    std::string got = "x";
    const bool one = plain_emphasis_markdown(text, got);
    plain_emphasis_one_pass_wide_for_tests(true);
    ASSERT_EQ(one, two) << segments_json(text);
    ASSERT_EQ(got, want) << segments_json(text);
    taken += one;
  }
  EXPECT_GT(taken, rounds / 10);
  EXPECT_LT(taken, rounds * 9 / 10);
}

// The one pass looks for a bare address in short texts as it reads them and searches what it
// wrote when a text is long: seeded lists of short and long texts (a few bytes to a hundred)
// with "http" and "www." whole, split across texts of either length and across runs of
// emphasis, and near misses, take and write what the two passes do.
TEST(BridgeWrite, PlainEmphasisAddressesInLongAndShortTextsMatchTheTwoPasses) {
  const char* const kPieces[] = {"a", "bc", " ", "h", "t", "tp", "ttp", "http", "w", "ww",
                                 "w.", "www.", ".", "p", "Z9", ",", "-"};
  const char* const kMarks[] = {"{}", R"({"bold":true})", R"({"italic":true})",
                                R"({"strike":true})"};
  const std::vector<MarkAttrs> pool = mark_pool(kMarks);
  std::mt19937 rng(2424);
  size_t taken = 0;
  size_t refused = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    RichText text;
    for (size_t s = 1 + rng() % 6; s-- > 0;) {
      std::string t;
      // Short texts, and texts past the length read byte by byte.
      const size_t target = rng() % 2 ? 1 + rng() % 8 : 20 + rng() % 80;
      while (t.size() < target) t += rng() % 6 == 0 ? kPieces[rng() % std::size(kPieces)] : "a";
      const size_t set = rng() % 3 == 0 ? rng() % std::size(kMarks) : 0;
      text.push_back(RichSegment::run(t, pool[set]));
    }
    std::string want = "x";
    plain_emphasis_one_pass_for_tests(false);
    const bool two = plain_emphasis_markdown(text, want);
    plain_emphasis_one_pass_for_tests(true);
    plain_emphasis_one_pass_wide_for_tests(false);
    std::string got = "x";
    const bool one = plain_emphasis_markdown(text, got);
    plain_emphasis_one_pass_wide_for_tests(true);
    ASSERT_EQ(one, two) << segments_json(text);
    ASSERT_EQ(got, want) << segments_json(text);
    taken += one;
    refused += !one;
  }
  EXPECT_GT(taken, rounds / 10);
  EXPECT_GT(refused, rounds / 10);
}

// The general form of a link destination as it was written a byte at a time: as given when
// it holds no line feed, space or angle bracket and its parentheses balance (backslashes and,
// when asked, dollars escaped), else between angle brackets.
std::string destination_general_form(std::string_view target, bool escape_dollars) {
  const auto opens = std::count(target.begin(), target.end(), '(');
  const auto closes = std::count(target.begin(), target.end(), ')');
  std::string out;
  if (target.find_first_of("\n <>") == std::string_view::npos && opens == closes) {
    for (char c : target) {
      if (c == '\\' || (escape_dollars && c == '$')) out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  out.push_back('<');
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '>') {
      out += "%3E";
    } else if (c == '<') {
      out += "%3C";
    } else if (c == '\n') {
      out += "%0A";
    } else if (escape_dollars && c == '$') {
      out += "\\$";
    } else {
      if (escape_dollars && c == '\\' && i + 1 < target.size() && target[i + 1] == '$')
        out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('>');
  return out;
}

// The destination and equation forms as they were written a byte at a time, to hold the
// run-at-a-time writers to them.
std::string destination_a_byte_at_a_time(std::string_view target, bool escape_dollars) {
  bool plain = true;
  for (char c : target)
    if (c == '\\' || c == '(' || c == ')' || c == '\n' || c == ' ' || c == '<' || c == '>' ||
        (escape_dollars && c == '$'))
      plain = false;
  if (plain) return std::string(target);
  return destination_general_form(target, escape_dollars);
}

TEST(BridgeWrite, DestinationsAndEquationsWrittenInRunsMatchTheByteWriter) {
  const char* const kPieces[] = {"a", "bc", "(", ")", "\\", "$", " ", "\n", "<", ">", "%",
                                 "\\$", "$$", "\xc3\xa9", "\xff", "x/y", "1", "\t", "`"};
  std::mt19937 rng(53);
  for (int round = 0; round < 40000; ++round) {
    std::string t;
    for (size_t k = rng() % 9; k-- > 0;) t += kPieces[rng() % std::size(kPieces)];
    for (bool dollars : {false, true}) {
      ASSERT_EQ(escape_link_destination(t, dollars), destination_a_byte_at_a_time(t, dollars))
          << t << " dollars " << dollars;
    }
    // The equation's dollar form: each "$" of the TeX after a backslash, in both forms (the
    // code form where the dollar form would not read back).
    JsonObject eq;
    eq.insert("m", JsonValue("eq"));
    eq.insert("tex", JsonValue(t));
    std::string byte_form = "$";
    for (char c : t) {
      if (c == '$') byte_form.push_back('\\');
      byte_form.push_back(c);
    }
    byte_form.push_back('$');
    ASSERT_EQ(render_inline_embed_md(eq, internal_link_resolver(), false), byte_form) << t;
    const std::optional<std::string> plain = render_inline_embed_md(eq, internal_link_resolver(), true);
    ASSERT_TRUE(plain.has_value());
    // Where the dollar form would not read back the code form stands instead ("$`" and a
    // fence); a TeX of its own starting "`" always takes the code form.
    if (!plain->starts_with("$`")) {
      ASSERT_EQ(*plain, byte_form) << t;
    }
  }
}

// An embed's kind and TeX are found in one walk of a small object, searched in a large one:
// with the entries in any order, among other keys, past eight of them, and with a kind or TeX
// that is no text, every embed writes as the same embed with its entries in the usual order
// and no other keys (or is not written when the usual one is not).
TEST(BridgeWrite, EmbedsWriteTheSameWhateverTheirEntriesOrder) {
  const char* const kTexts[] = {"x^2", "a$b", "", "\\$", "a b", " a", "`c`", "\xc3\xa9"};
  const char* const kKinds[] = {"eq", "page", "user", "date", "att", "e", "eqq", ""};
  const char* const kOthers[] = {"id", "alt", "link", "x", "mm", "te", "texx", "start", "a", "b",
                                 "c", "d"};
  std::mt19937 rng(4006);
  for (int round = 0; round < 20000; ++round) {
    const std::string kind = kKinds[rng() % std::size(kKinds)];
    const std::string tex = kTexts[rng() % std::size(kTexts)];
    std::vector<std::pair<std::string, JsonValue>> entries;
    // Now and then a kind or TeX that is no text, or none at all.
    const int odd = static_cast<int>(rng() % 8);
    if (odd != 0) entries.emplace_back("m", odd == 1 ? JsonValue(1) : JsonValue(kind));
    if (odd != 2) entries.emplace_back("tex", odd == 3 ? JsonValue(true) : JsonValue(tex));
    for (size_t k = rng() % 12; k-- > 0;) {
      const std::string key = kOthers[rng() % std::size(kOthers)];
      bool taken = false;
      for (const auto& e : entries) taken = taken || e.first == key;
      if (!taken) entries.emplace_back(key, JsonValue("p1"));
    }
    std::shuffle(entries.begin(), entries.end(), rng);
    JsonObject embed;
    for (auto& [key, value] : entries) embed.insert(key, value);
    // The usual object of the same kind and TeX, in the order the system writes them.
    JsonObject usual;
    if (const JsonValue* m = embed.find("m")) usual.insert("m", *m);
    if (const JsonValue* t = embed.find("tex")) usual.insert("tex", *t);
    for (const auto& [key, value] : embed)
      if (key != "m" && key != "tex") usual.insert(key, value);
    EXPECT_EQ(mention_kind(embed), mention_kind(usual));
    // A copy: the two arms' common type is a string, and a view of it would outlive it.
    const std::string searched =
        embed.find("m") && embed.find("m")->as_string() ? *embed.find("m")->as_string() : "";
    EXPECT_EQ(mention_kind(embed), searched);
    for (bool dollars : {false, true}) {
      EXPECT_EQ(render_inline_embed_md(embed, internal_link_resolver(), dollars),
                render_inline_embed_md(usual, internal_link_resolver(), dollars))
          << json_to_vec(JsonValue(embed)) << " dollars " << dollars;
      if (odd > 3) {
        if (kind == "eq") {
          EXPECT_EQ(render_inline_embed_md(embed, internal_link_resolver(), dollars),
                    render_inline_embed_md(equation_mention_json(tex), internal_link_resolver(),
                                           dollars));
        }
      } else if (kind == "eq" && odd != 1) {
        EXPECT_FALSE(render_inline_embed_md(embed, internal_link_resolver(), dollars));
      }
    }
  }
}

// Which equations are written in the code form (the dollar form would not read back), against
// the rule asked of every decoded character: the ends are read on their bytes while ASCII, also
// around characters beyond ASCII and ill-formed bytes.
TEST(BridgeWrite, EquationFormsMatchTheRuleOnDecodedEnds) {
  const char* const kPieces[] = {"a", "$", "\\", " ", "\t", "\x1c", "\x0b", "`", "\xc3\xa9",
                                 "\xe2\x80\x83", "\xc2\xa0", "\xff", "\xc3", "\xe2\x80", "x^2",
                                 "\xef\xbf\xbd", "\n"};
  auto reads_back = [](std::string_view tex) {
    if (tex.empty() || tex.front() == '`') return false;
    const std::vector<char32_t> chars = decode_chars(tex);
    if (is_md_white_space(chars.front()) || is_md_white_space(chars.back())) return false;
    size_t backslashes = 0;
    for (char c : tex) {
      if (c == '$' && backslashes % 2 == 1) return false;
      backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return backslashes % 2 == 0;
  };
  std::mt19937 rng(4007);
  for (int round = 0; round < 30000; ++round) {
    std::string tex;
    for (size_t k = rng() % 7; k-- > 0;) tex += kPieces[rng() % std::size(kPieces)];
    const std::optional<std::string> md =
        render_inline_embed_md(equation_mention_json(tex), internal_link_resolver(), true);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->starts_with("$`"), !reads_back(tex)) << tex;
  }
}

// Text and code spans alone, written from the segments' bytes, give what the styled writer
// gives, in both dollar forms: backtick runs inside code of every length and at its ends,
// padding spaces, white space past ASCII, carriage returns, U+FFFC, sequences cut between
// segments, ill-formed bytes, bytes the text's half refuses, empty segments between runs, and
// near misses (other marks, code set false, links, embeds) that the short way must leave.
TEST(BridgeWrite, CodeAndTextFromBytesMatchTheStyledWriter) {
  const char* const kPieces[] = {
      "a",  "bc", " ",  "  ", "`",  "``", "```", "\n", "\t", "\r", "$",  "\\", "*", "[", "]",
      "~",  "!",  "#",  "^",  "&",  "<",  "_",   "x_y", "\xc3\xa9", "\xc3", "\xa9",
      "\xef\xbf\xbc", "\xc2\xa0", "\xff", "http://a.b", "www.c", "1.", "-", "|", ">", "(", ")"};
  const char* const kMarks[] = {"{}",
                                R"({"code":true})",
                                "{}",
                                R"({"code":true})",
                                R"({"code":1,"color":"red"})",
                                R"({"code":false})",
                                R"({"bold":true})",
                                R"({"code":true,"italic":true})",
                                R"({"link":"http://a.b"})"};
  std::mt19937 rng(47);
  for (int round = 0; round < 30000; ++round) {
    RichText text;
    // Mostly the short way's own pieces and marks, so that its own checks decide.
    const size_t pieces = round % 4 == 0 ? std::size(kPieces) : 19;
    for (size_t s = 1 + rng() % 7; s-- > 0;) {
      if (rng() % 60 == 0) {
        text.push_back(RichSegment::make_embed(object(R"({"m":"eq","tex":"x"})")));
        continue;
      }
      std::string t;
      for (size_t k = rng() % 5; k-- > 0;) {
        if (rng() % 3 == 0) {
          t.append(1 + rng() % 9, '`');
        } else {
          t += kPieces[rng() % pieces];
        }
      }
      const size_t marks = rng() % 10 == 0 ? std::size(kMarks) : 5;
      text.push_back(marked_run(std::move(t), kMarks[rng() % marks]));
    }
    for (bool dollars : {false, true}) {
      code_and_text_short_way_for_tests(false);
      const std::string want = rich_text_to_markdown(text, internal_link_resolver(), dollars);
      code_and_text_short_way_for_tests(true);
      const std::string got = rich_text_to_markdown(text, internal_link_resolver(), dollars);
      ASSERT_EQ(got, want) << segments_json(text) << " dollars " << dollars;
    }
  }
}

// Links and code spans among plain text and emphasis, written a part at a time from the
// segments' bytes, give what the styled writer gives, in both dollar forms: emphasis beside
// links and code, "!" before a link, labels equal to their target (autolinks), targets of
// pages, attachments, spaces and other bytes, links of several segments and neighbouring links
// of one target, code of backticks and spaces, addresses, and near misses (underline, code
// under emphasis, embeds, empty segments, links that are not text) the short way must leave.
TEST(BridgeWrite, LinkedTextFromBytesMatchesTheStyledWriter) {
  const char* const kPieces[] = {
      "a", "bc", " ", "x y", ",", ".", "!", "(", ")", "'", "\"", "-", "/", ":", "?", "9",
      "http://e.org", "e.org", "www.", "mailto:", "`", "``", "*", "_", "[", "]", "&", "&amp;",
      "$", "\\", "~", "<", "#", "|", "\n", "\t", "\xc3\xa9", "\xff", "\xef\xbf\xbc"};
  const char* const kMarks[] = {"{}",
                                "{}",
                                R"({"bold":true})",
                                R"({"italic":true})",
                                R"({"code":true})",
                                R"({"link":"https://e.org/x"})",
                                R"({"link":"https://e.org/y"})",
                                R"({"strike":true})",
                                R"({"link":"a"})",
                                R"({"link":"mailto:a"})",
                                R"({"link":"http://e.org"})",
                                R"({"link":"x&y=1;z"})",
                                R"({"link":"page:p1"})",
                                R"({"link":"att:a1"})",
                                R"({"link":"a b"})",
                                R"({"link":"a$b"})",
                                R"({"link":"a)b"})",
                                R"({"link":""})",
                                R"({"link":true})",
                                R"({"link":"https://e.org/x","bold":true})",
                                R"({"bold":true,"italic":true})",
                                R"({"underline":true})",
                                R"({"code":true,"bold":true})",
                                R"({"code":false})"};
  std::mt19937 rng(4104);
  for (int round = 0; round < 40000; ++round) {
    RichText text;
    // Mostly the short way's own pieces and marks, so that its own checks decide.
    const size_t pieces = round % 4 == 0 ? std::size(kPieces) : 20;
    const size_t marks = round % 3 == 0 ? std::size(kMarks) : 8;
    for (size_t s = 1 + rng() % 8; s-- > 0;) {
      if (rng() % 80 == 0) {
        text.push_back(RichSegment::make_embed(object(R"({"m":"eq","tex":"x"})")));
        continue;
      }
      std::string t;
      for (size_t k = (rng() % 25 == 0 ? 0 : 1 + rng() % 4); k-- > 0;)
        t += kPieces[rng() % pieces];
      text.push_back(marked_run(std::move(t), kMarks[rng() % marks]));
    }
    for (bool dollars : {false, true}) {
      linked_text_short_way_for_tests(false);
      const std::string want = rich_text_to_markdown(text, internal_link_resolver(), dollars);
      linked_text_short_way_for_tests(true);
      const std::string got = rich_text_to_markdown(text, internal_link_resolver(), dollars);
      ASSERT_EQ(got, want) << segments_json(text) << " dollars " << dollars;
    }
  }
}

// The short way for plain words under Bold or Italic writes what the styled writer writes (its
// first attempt, checked by the read-back rule) whenever it takes a text, and takes a good share
// of the texts built for it; near misses (other marks, mark values, links, embeds, white space
// at run ends, punctuation at run edges, neighbouring runs, characters it must not take) are
// mixed in so that the refusals are exercised.
TEST(BridgeWrite, PlainEmphasisIsWrittenAsTheStyledWriterWritesIt) {
  const char* const kPieces[] = {"a",   "bc", "Z9", " ",   "  ",  ",",    ".",  ";", ":", "?",
                                 "'",   "\"", "-",  "/",   "(",   ")",    "!",  "h", "ttp", "www",
                                 "w.",  "*",  "_",  "\t", "$",   "\xc3\xa9", "[", "<", "&", "`",
                                 "http://a", "www.b"};
  const char* const kMarks[] = {"{}",
                                "{}",
                                R"({"bold":true})",
                                R"({"italic":true})",
                                R"({"bold":true})",
                                R"({"italic":true})",
                                R"({"italic":1})",
                                R"({"bold":"yes","color":"red"})",
                                R"({"bold":true,"italic":true})",
                                R"({"code":true})",
                                R"({"strike":true})",
                                R"({"italic":false,"underline":"false"})",
                                R"({"link":"http://a.b"})"};
  std::mt19937 rng(31);
  size_t taken = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    RichText text;
    // Mostly plain pieces, so that the short way's own checks decide.
    const size_t pieces = round % 3 == 0 ? std::size(kPieces) : 17;
    for (size_t s = 1 + rng() % 6; s-- > 0;) {
      if (rng() % 40 == 0) {
        text.push_back(RichSegment::make_embed(object(R"({"m":"eq","tex":"x"})")));
        continue;
      }
      std::string t;
      for (size_t k = rng() % 4; k-- > 0;) t += kPieces[rng() % pieces];
      // The first six mark sets are the short way's own; the rest now and then.
      const size_t marks = rng() % 8 == 0 ? std::size(kMarks) : 6;
      text.push_back(marked_run(std::move(t), kMarks[rng() % marks]));
    }
    std::string got = "x";
    const bool took = plain_emphasis_markdown(text, got);
    if (!took) {
      EXPECT_EQ(got, "x") << segments_json(text);
      continue;
    }
    ++taken;
    for (bool dollars : {false, true}) {
      const StyledText styled = segments_to_styled_text(text, internal_link_resolver(), dollars);
      const std::string full = styled.empty() ? "" : styled_text_to_markdown(styled, dollars);
      ASSERT_EQ(got, "x" + full) << segments_json(text) << " " << dollars;
      // Written in the document's way too, wherever marks are present.
      bool marked = false;
      for (const RichSegment& seg : text) marked = marked || !seg.marks.empty();
      if (marked) {
        EXPECT_EQ(rich_text_to_markdown(text, internal_link_resolver(), dollars), full)
            << segments_json(text);
      }
    }
  }
  EXPECT_GT(taken, static_cast<size_t>(rounds / 10));
  EXPECT_LT(taken, static_cast<size_t>(rounds * 4 / 5));
}

// The one pass's wider terms (strike, "&" where no reference begins, punctuation at a run's
// edges) write what the styled writer writes: seeded texts dense with "&" before letters, "#",
// digits and "x" across segment ends and empty segments, punctuation and spaces at the edges
// of runs of every emphasis; with the terms off, fewer are taken.
TEST(BridgeWrite, PlainEmphasisWiderTermsWriteAsTheStyledWriter) {
  const char* const kPieces[] = {"a", "&", "&", "&#", "#", "1", "x", "X", ",", ".", "(", ")",
                                 "!", " ", "-", "'", "&a", "&#1;", "&#x", "Z", "", ";",
                                 "&#x4;", "amp;"};
  const char* const kMarks[] = {"{}", "{}", R"({"bold":true})", R"({"italic":true})",
                                R"({"strike":true})", R"({"strike":true,"code":true})"};
  std::mt19937 rng(67);
  size_t taken = 0;
  size_t taken_narrow = 0;
  const int rounds = 30000;
  for (int round = 0; round < rounds; ++round) {
    RichText text;
    for (size_t s = 1 + rng() % 7; s-- > 0;) {
      std::string t;
      for (size_t k = rng() % 3; k-- > 0;) t += kPieces[rng() % std::size(kPieces)];
      text.push_back(marked_run(std::move(t), kMarks[rng() % (rng() % 10 == 0 ? std::size(kMarks) : 5)]));
    }
    plain_emphasis_one_pass_wide_for_tests(false);
    std::string narrow;
    taken_narrow += plain_emphasis_markdown(text, narrow);
    plain_emphasis_one_pass_wide_for_tests(true);
    std::string got = "x";
    if (!plain_emphasis_markdown(text, got)) {
      EXPECT_EQ(got, "x") << segments_json(text);
      continue;
    }
    ++taken;
    for (bool dollars : {false, true}) {
      const StyledText styled = segments_to_styled_text(text, internal_link_resolver(), dollars);
      const std::string full = styled.empty() ? "" : styled_text_to_markdown(styled, dollars);
      ASSERT_EQ(got, "x" + full) << segments_json(text) << " " << dollars;
    }
  }
  EXPECT_GT(taken, taken_narrow + rounds / 50) << taken << " " << taken_narrow;
}

// The styled text of segments holds each segment's text as `decode_chars` reads it (U+FFFC as a
// space), the marks each attribute sets by its own lookup, and the segment's link target, over
// ASCII and other texts, marks of every value kind and attributes that are not marks.
TEST(BridgeWrite, StyledTextOfSegmentsMatchesEachSegmentDecoded) {
  const char* const kPieces[] = {"a",
                                 "b c",
                                 "*",
                                 "_",
                                 "$",
                                 "\xC3\xA9",
                                 "\xC3",
                                 "\xA9",
                                 "\xE2\x80",
                                 "\xFF",
                                 "\xEF\xBF\xBC",
                                 "\xF0\x9F\x98\x80",
                                 "http://a.b",
                                 "a@b.co",
                                 ""};
  const char* const kMarks[] = {"{}",
                                R"({"bold":true})",
                                R"({"italic":true})",
                                R"({"bold":true,"italic":true,"strike":true})",
                                R"({"underline":1,"code":null})",
                                R"({"italic":"false","bold":"yes"})",
                                R"({"code":false,"strike":[1]})",
                                R"({"color":"red","bold":true})",
                                R"({"link":"http://a.b"})",
                                R"({"link":"http://a.b","italic":true})",
                                R"({"link":"mailto:a@b.co","code":true})",
                                R"({"link":"x y","underline":true,"zz":true})"};
  const std::pair<uint8_t, const char*> kKeys[] = {{kInlineBold, "bold"},
                                                   {kInlineItalic, "italic"},
                                                   {kInlineStrike, "strike"},
                                                   {kInlineUnderline, "underline"},
                                                   {kInlineCode, "code"}};
  std::mt19937 rng(29);
  for (int round = 0; round < 5000; ++round) {
    RichText text;
    std::vector<char32_t> chars;
    std::vector<uint8_t> marks;
    std::vector<std::optional<std::string>> targets;
    std::vector<size_t> segment_of;
    for (size_t s = 1 + rng() % 6; s-- > 0;) {
      std::string t;
      for (size_t k = rng() % 4; k-- > 0;) t += kPieces[rng() % std::size(kPieces)];
      JsonValue m = parse(kMarks[rng() % std::size(kMarks)]);
      MarkAttrs attrs;
      for (const auto& [key, value] : *m.as_object()) attrs.insert_or_assign(key, value);
      uint8_t bits = 0;
      for (const auto& [bit, key] : kKeys) {
        auto it = attrs.find(key);
        if (it != attrs.end() && mark_is_set(it->second)) bits |= bit;
      }
      std::optional<std::string> target = mark_link_target(attrs);
      for (char32_t c : decode_chars(t)) {
        chars.push_back(c == U'\uFFFC' ? U' ' : c);
        marks.push_back(bits);
        targets.push_back(target);
        segment_of.push_back(text.size());
      }
      text.push_back(RichSegment::run(std::move(t), std::move(attrs)));
    }
    StyledText got = segments_to_styled_text(text, internal_link_resolver(), round % 2 == 0);
    const std::string shown = segments_json(text);
    ASSERT_EQ(got.chars, chars) << shown;
    ASSERT_EQ(got.marks, marks) << shown;
    ASSERT_EQ(got.links.size(), chars.size()) << shown;
    ASSERT_EQ(got.embeds.size(), chars.size()) << shown;
    for (size_t k = 0; k < chars.size(); ++k) {
      EXPECT_FALSE(got.embeds[k]) << shown;
      ASSERT_EQ(got.links[k] != nullptr, targets[k].has_value()) << shown << " at " << k;
      if (got.links[k]) {
        EXPECT_EQ(got.links[k]->target, *targets[k]) << shown;
      }
      // The characters of one segment share one record.
      if (k > 0 && targets[k] && segment_of[k - 1] == segment_of[k]) {
        EXPECT_EQ(got.links[k].get(), got.links[k - 1].get()) << shown << " at " << k;
      }
    }
  }
}

TEST(BridgeWrite, EquationsReadBackNextToDigitsAndDollars) {
  const DollarCase kCases[] = {
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":"1"}])", "$x$<u></u>1", "$x$1"},
      {R"([{"t":"a "},{"e":{"m":"eq","tex":"x^2"}},{"t":"2 b"}])", "a $x^2$<u></u>2 b",
       "a $x^2$2 b"},
      // Any decimal digit up to U+FFFF stops the closing dollar; one above it does not.
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":"\u0663"}])", "$x$<u></u>\xd9\xa3", "$x$\xd9\xa3"},
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":"\ud835\udfd9"}])", "$x$\xf0\x9d\x9f\x99",
       "$x$\xf0\x9d\x9f\x99"},
      {R"([{"e":{"m":"eq","tex":"a"}},{"e":{"m":"eq","tex":"b"}}])", "$a$<u></u>$b$", "$a$$b$"},
      {R"([{"t":"US$"},{"e":{"m":"eq","tex":"x"}}])", "US\\$<u></u>$x$", "US$$x$"},
      // A dropped embed between the equation and the digit changes nothing.
      {R"([{"e":{"m":"eq","tex":"x"}},{"e":{"m":"eq"}},{"t":"2"}])", "$x$<u></u>2", "$x$2"},
      // Neighbours that need no gap.
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":"$5"}])", "$x$\\$5", "$x$$5"},
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":" 1"}])", "$x$ 1", "$x$ 1"},
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":"a1"}])", "$x$a1", "$x$a1"},
      {R"([{"e":{"m":"eq","tex":"x"}},{"t":"1","m":{"bold":true}}])", "$x$**1**", "$x$**1**"},
      {R"([{"t":"1"},{"e":{"m":"eq","tex":"x"}},{"t":"."}])", "1$x$.", "1$x$."},
      // After a "!", the bracketed link the reader makes of an equation would be an image.
      {R"([{"t":"wow!"},{"e":{"m":"eq","tex":"x"}}])", "wow\\!$x$", "wow!$x$"},
      {R"([{"t":"wow\\!"},{"e":{"m":"eq","tex":"x"}}])", "wow\\\\\\!$x$", "wow\\\\!$x$"},
      {R"([{"e":{"m":"eq","tex":"x"}},{"e":{"m":"user","id":"42"}},{"t":"1"}])",
       "$x$@[Ana](user:42)1", "$x$@[Ana](user:42)1"},
  };
  expect_dollars_read_back(kCases);
}

// TeX that "$" … "$" cannot carry (empty, white space inside a dollar, an odd backslash run
// before a dollar or at the end, a leading backtick) is written as a code span between the
// dollars; a link of the text's own to a placeholder target stays a link.
TEST(BridgeWrite, EveryTexAndPlaceholderLikeLinksReadBack) {
  const DollarCase kCases[] = {
      {R"([{"t":"a "},{"e":{"m":"eq","tex":""}},{"t":" b"}])", "a $`  `$ b", "a $$ b"},
      {R"([{"e":{"m":"eq","tex":" x"}}])", "$` x`$", "$ x$"},
      {R"([{"e":{"m":"eq","tex":"x "}},{"t":"1"}])", "$`x `$<u></u>1", "$x $1"},
      {R"([{"e":{"m":"eq","tex":" x "}}])", "$`  x  `$", "$ x $"},
      {R"([{"e":{"m":"eq","tex":" "}}])", "$`   `$", "$ $"},
      {R"([{"e":{"m":"eq","tex":"\u3000x"}}])", "$`\xe3\x80\x80x`$", "$\xe3\x80\x80x$"},
      {R"([{"e":{"m":"eq","tex":"a\\"}}])", "$`a\\`$", "$a\\$"},
      {R"([{"e":{"m":"eq","tex":"\\$5"}}])", "$`\\$5`$", "$\\\\$5$"},
      {R"([{"e":{"m":"eq","tex":"`x`"}}])", "$`` `x` ``$", "$`x`$"},
      {R"([{"e":{"m":"eq","tex":"a``b$"}}])", "$a``b\\$$", "$a``b\\$$"},
      // An even run stays in the dollar form.
      {R"([{"e":{"m":"eq","tex":"a \\\\ b\\\\"}}])", "$a \\\\ b\\\\$", "$a \\\\ b\\\\$"},
      {R"([{"t":"US$"},{"e":{"m":"eq","tex":""}}])", "US\\$<u></u>$`  `$", "US$$$"},
      {R"([{"t":"a","m":{"link":"velleq:0"}},{"t":" "},{"e":{"m":"eq","tex":"x"}}])",
       "[a](velleq:0) $x$", "[a](velleq:0) $x$"},
      {R"([{"t":"a","m":{"link":"velleq:x1"}},{"t":" "},{"e":{"m":"eq","tex":"x"}},{"t":" "},{"e":{"m":"eq","tex":"y"}}])",
       "[a](velleq:x1) $x$ $y$", "[a](velleq:x1) $x$ $y$"},
      {R"([{"t":"a","m":{"link":"velleq:+0"}},{"t":" "},{"e":{"m":"eq","tex":"x"}}])",
       "[a](velleq:+0) $x$", "[a](velleq:+0) $x$"},
      {R"([{"t":"velleq:0","m":{"link":"velleq:0"}},{"t":" "},{"e":{"m":"eq","tex":"x"}}])",
       "<velleq:0> $x$", "<velleq:0> $x$"},
  };
  expect_dollars_read_back(kCases);
}

// Dollars in links, mentions and attachments are escaped in the file form: else two of them
// would read as one equation over the text between.
TEST(BridgeWrite, DollarsInLinksAndMentionsReadBack) {
  const DollarCase kCases[] = {
      {R"([{"t":"a","m":{"link":"https://e.org/$1"}},{"t":" and "},{"t":"d","m":{"link":"https://e.org/x$y"}}])",
       R"([a](https://e.org/\$1) and [d](https://e.org/x\$y))",
       "[a](https://e.org/$1) and [d](https://e.org/x$y)"},
      // Autolinks cannot escape: the file form writes them in brackets.
      {R"([{"t":"https://e.org/$a","m":{"link":"https://e.org/$a"}},{"t":" b$ "},{"t":"https://e.org/x$y","m":{"link":"https://e.org/x$y"}}])",
       R"([https://e.org/\$a](https://e.org/\$a) b\$ [https://e.org/x\$y](https://e.org/x\$y))",
       "<https://e.org/$a> b$ <https://e.org/x$y>"},
      {R"([{"t":"x","m":{"link":"a b$c"}},{"t":" and "},{"t":"y","m":{"link":"d\\$"}}])",
       R"([x](<a b\$c>) and [y](d\\\$))", R"([x](<a b$c>) and [y](d\\$))"},
      {R"([{"t":"x","m":{"link":"a b\\$"}},{"t":" $"}])", R"([x](<a b\\\$>) \$)",
       R"([x](<a b\$>) $)"},
      {R"([{"t":"https://e.org/","m":{"link":"https://e.org/"}}])", "<https://e.org/>",
       "<https://e.org/>"},
      {R"([{"e":{"m":"page","id":"usd"}},{"t":" and "},{"e":{"m":"user","id":"43"}}])",
       R"(@[US\$ plan](page:usd) and @[Bea \$](user:43))",
       "@[US$ plan](page:usd) and @[Bea $](user:43)"},
      {R"([{"e":{"m":"att","id":"f","alt":"a$b"}},{"e":{"m":"att","id":"g","alt":"c$d"}}])",
       R"(![a\$b](att:f)![c\$d](att:g))", "![a$b](att:f)![c$d](att:g)"},
      {R"([{"e":{"m":"att","id":"x$1","alt":"p"}},{"t":" $"}])", R"(![p](att:x\$1) \$)",
       "![p](att:x$1) $"},
  };
  expect_dollars_read_back(kCases);
}

TEST(BridgeRead, InlineMarkdownToSegments) {
  struct Case {
    const char* markdown;
    const char* segments;  // JSON, or "none"
    bool inline_math = true;
    bool lenient = true;
  };
  const Case kCases[] = {
      {"a $x^2$ b", R"([{"t":"a "},{"e":{"m":"eq","tex":"x^2"}},{"t":" b"}])"},
      {"$5 and $10", R"([{"t":"$5 and $10"}])"},
      {"$a$1", R"([{"t":"$a$1"}])"},
      {"$ x$", R"([{"t":"$ x$"}])"},
      {"$x $", R"([{"t":"$x $"}])"},
      {"$a\\$b$", R"([{"e":{"m":"eq","tex":"a$b"}}])"},
      {"`$a$`", R"([{"t":"$a$","m":{"code":true}}])"},
      {"[x](velleq:3)", R"([{"t":"x","m":{"link":"velleq:3"}}])"},
      {"[a](velleq\\:0) $x$",
       R"([{"t":"a","m":{"link":"velleq:0"}},{"t":" "},{"e":{"m":"eq","tex":"x"}}])"},
      // The code-span form, as GitLab writes it; it closes as the dollar form does.
      {"$`a$b`$ $` x `$", R"([{"e":{"m":"eq","tex":"a$b"}},{"t":" "},{"e":{"m":"eq","tex":"x"}}])"},
      {"$`a`$1", R"([{"t":"$"},{"t":"a","m":{"code":true}},{"t":"$1"}])"},
      {"$`a`b$", R"([{"e":{"m":"eq","tex":"`a`b"}}])"},
      {"$x$", R"([{"t":"$x$"}])", false},
      {"@[T](page:abc)", R"([{"e":{"m":"page","id":"abc"}}])"},
      {"[T](page:abc)", R"([{"t":"T","m":{"link":"page:abc"}}])"},
      {"`@`[T](page:abc)", R"([{"t":"@","m":{"code":true}},{"t":"T","m":{"link":"page:abc"}}])"},
      {"[u](user:42)", R"([{"e":{"m":"user","id":"42"}}])"},
      {"@[u](user:42)", R"([{"e":{"m":"user","id":"42"}}])"},
      {"[u](user:)", R"([{"t":"u","m":{"link":"user:"}}])"},
      {"[Report](att:f1)", R"([{"e":{"m":"att","id":"f1","alt":"Report","link":true}}])"},
      {"![](att:f1)", R"([{"e":{"m":"att","id":"f1"}}])"},
      {"![x](http://a/b.png)", "none", false, false},
      {"![x](http://a/b.png)", R"([{"t":"x","m":{"link":"http://a/b.png"}}])", false, true},
      {"see www.a.b", R"([{"t":"see www.a.b"}])"},
      {"a<BR/>b<br >c", R"([{"t":"a\nb\nc"}])"},
      {"a<BR/>b", R"([{"t":"a<BR/>b"}])", false, false},
      {"&eacute;&amp;", R"([{"t":"é&"}])"},
      {"`&amp;`", R"([{"t":"&amp;","m":{"code":true}}])"},
      {"@[d](date:2024-05-01?tz=UTC)",
       R"([{"e":{"m":"date","start":"2024-05-01","end":null,"time":null,"tz":"UTC","remind":null}}])"},
      {"[d](date:nope)", R"([{"t":"d","m":{"link":"date:nope"}}])"},
      // An equation in link text keeps its TeX, under the link; a link in link text does not.
      {"[a $b$ c](u)",
       R"([{"t":"a ","m":{"link":"u"}},{"e":{"m":"eq","tex":"b"},"m":{"link":"u"}},{"t":" c","m":{"link":"u"}}])"},
      {"[$b$](u)", R"([{"e":{"m":"eq","tex":"b"},"m":{"link":"u"}}])"},
      {"[**$b$** [c](d) $e$](u)",
       R"([{"e":{"m":"eq","tex":"b"},"m":{"bold":true,"link":"u"}},{"t":" c ","m":{"link":"u"}},{"e":{"m":"eq","tex":"e"},"m":{"link":"u"}}])"},
      {"[a [b $c$](d)](u)",
       R"([{"t":"a b ","m":{"link":"u"}},{"e":{"m":"eq","tex":"c"},"m":{"link":"u"}}])"},
      {"[@[p](page:q) $b$](u)",
       R"([{"t":"@p ","m":{"link":"u"}},{"e":{"m":"eq","tex":"b"},"m":{"link":"u"}}])"},
      {"[[x](velleq:0) $b$](u)",
       R"([{"t":"x ","m":{"link":"u"}},{"e":{"m":"eq","tex":"b"},"m":{"link":"u"}}])"},
      {"[a $b$ c](u)", R"([{"t":"a $b$ c","m":{"link":"u"}}])", false},
  };
  for (const Case& c : kCases) {
    InlineImport r = inline_markdown_to_segments(c.markdown, no_link_resolver(), c.inline_math,
                                                 c.lenient, false);
    std::string got = r.segments ? segments_json(*r.segments) : "none";
    EXPECT_EQ(got, c.segments) << c.markdown;
    if (!r.segments) {
      EXPECT_TRUE(r.lossy);
    }
  }
}

// However deep the link text an equation sits in, past the bound on nested links too, it comes
// back as its TeX, never as the pre-pass's placeholder.
TEST(BridgeRead, EquationsInNestedLinkTextKeepTheirTex) {
  for (size_t depth : {1, 2, 63, 64, 65, 70}) {
    std::string md = std::string(depth, '[') + "a $b$ c";
    for (size_t k = 0; k < depth; ++k) md += "](u)";
    InlineImport r = inline_markdown_to_segments(md, no_link_resolver(), true, true, false);
    ASSERT_TRUE(r.segments) << depth;
    size_t equations = 0;
    for (const RichSegment& seg : *r.segments) {
      if (seg.is_embed()) {
        EXPECT_EQ(json_to_vec(JsonValue(*seg.embed())), R"({"m":"eq","tex":"b"})") << depth;
        ++equations;
      } else {
        EXPECT_EQ(seg.text.find("velleq"), std::string::npos) << depth;
      }
    }
    EXPECT_EQ(equations, 1u) << depth;
  }
}

// The reader's shortcut for text that holds no Markdown: wherever it says so, the full reading
// (every flag) gives the text itself; each character that has a meaning turns it off.
TEST(BridgeRead, TextThatReadsAsItself) {
  const char* const kNot[] = {
      "a\\b", "`a`",    "*a*",           "_a_",   "~~a~~",        "[a](b)",
      "<b>",  "a<br>b", "$x$",           "&amp;", "&#1;",         "a\nb",
      "a\tb", "a\x7f",  "a\xef\xbf\xbc", "a\xff", "\xed\xa0\x80", "\xc0\xaf",
  };
  for (const char* text : kNot) EXPECT_FALSE(inline_markdown_reads_as_itself(text)) << text;
  const char* const kItself[] = {"",
                                 "plain words",
                                 "a & b",
                                 "!a] (b) @c:d>",
                                 "www.e.org and "
                                 "https://e.org",
                                 "\xef\xbf\xbd \xf0\x9f\x92\xa1 caf\xc3\xa9"};
  for (const char* text : kItself) EXPECT_TRUE(inline_markdown_reads_as_itself(text)) << text;

  const char* const kPieces[] = {"a",
                                 " ",
                                 "  ",
                                 "!",
                                 "]",
                                 "(",
                                 ")",
                                 "@",
                                 ":",
                                 ">",
                                 "#",
                                 "-",
                                 "1.",
                                 "&",
                                 "& ",
                                 "&;",
                                 "http://e.org",
                                 "www.",
                                 "'",
                                 "\"",
                                 "\xc3\xa9",
                                 "\xef\xbf\xbd",
                                 "\xe3\x80\x80",
                                 "*",
                                 "_",
                                 "[",
                                 "$"};
  std::mt19937 rng(20);
  size_t itself = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t pieces = rng() % 8;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    if (!inline_markdown_reads_as_itself(text)) continue;
    ++itself;
    RichText expected;
    if (!text.empty()) expected.push_back(RichSegment::run(text));
    for (int flags = 0; flags < 8; ++flags) {
      InlineImport r =
          inline_markdown_to_segments(text, no_link_resolver(), flags & 1, flags & 2, flags & 4);
      ASSERT_TRUE(r.segments) << text;
      EXPECT_EQ(segments_json(*r.segments), segments_json(expected)) << text << " " << flags;
      EXPECT_FALSE(r.lossy) << text << " " << flags;
    }
  }
  EXPECT_GT(itself, 2000u);
}

// The plain-text test passes plain bytes in groups; it must answer as a byte-at-a-time reading
// of the same rule wherever a meaningful byte falls against the groups' edges.
TEST(BridgeRead, ReadsAsItselfMatchesAByteLoop) {
  auto bytewise = [](std::string_view t) {
    bool ascii = true;
    for (size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c < 0x20 || c == 0x7F ||
          std::string_view("\\`*_~[<$").find(t[i]) != std::string_view::npos)
        return false;
      if (c == '&') {
        const char next = i + 1 < t.size() ? t[i + 1] : ' ';
        if (next == '#' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))
          return false;
      } else if (c >= 0x80) {
        if (t.substr(i, 3) == "\xEF\xBF\xBC") return false;
        ascii = false;
      }
    }
    return ascii || is_well_formed_utf8(t);
  };
  const char* const kPieces[] = {"a",
                                 "bc",
                                 "def",
                                 " ",
                                 "&",
                                 "&x",
                                 "&#",
                                 "& ",
                                 "\\",
                                 "`",
                                 "*",
                                 "_",
                                 "~",
                                 "[",
                                 "<",
                                 "$",
                                 "\t",
                                 "\n",
                                 "\x7f",
                                 "\xc3\xa9",
                                 "\xef\xbf",
                                 "\xef\xbf\xbc",
                                 "\xef\xbf\xbd",
                                 "\xff",
                                 "\xc3",
                                 "\xe2\x80\xa8"};
  std::mt19937 rng(21);
  size_t yes = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    // Mostly plain runs of every length, then one or two other pieces.
    const size_t pieces = rng() % 6;
    for (size_t k = 0; k < pieces; ++k) {
      text.append(rng() % 11, 'p');
      if (rng() % 3 != 0) text += kPieces[rng() % std::size(kPieces)];
    }
    const bool expected = bytewise(text);
    yes += expected;
    EXPECT_EQ(inline_markdown_reads_as_itself(text), expected) << text;
  }
  EXPECT_GT(yes, 5000u);
  // Runs of "&", which the reading passes over in one step, of every length across its
  // 16-byte blocks, and what may follow them.
  const char* const kAfter[] = {"", "p", "x", "#", " ", "\xc3\xa9", "\xff", "*", "&#", "Z"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = rng() % 4; k-- > 0;) {
      text.append(rng() % 20, 'p');
      text.append(rng() % 40, '&');
      text += kAfter[rng() % std::size(kAfter)];
    }
    EXPECT_EQ(inline_markdown_reads_as_itself(text), bytewise(text)) << text;
  }
}

// The general reader's shortcut for text whose only markup is raw HTML tags: wherever it says
// so, the lenient reading (either equation and bracket flag) gives the text as one plain run;
// mark tags, line-break tags, autolinks and every other character of meaning turn it off.
TEST(BridgeRead, TextThatReadsLenientlyAsItself) {
  const char* const kNot[] = {
      "<u>a</u>",
      "a</u>",
      "<s>",
      "x</s>",
      "<em>",
      "</em>",
      "<strong>",
      "</strong>",
      "<br>",
      "a<BR/>b",
      "<bR >",
      "<ab:cd>",
      "<x@y.z>",
      "<http://e.org>",
      "<b>*a*</b>",
      "<b>&amp;</b>",
      "<i>a\b</i>",
      "<i>`a`</i>",
      "<i>[a](b)</i>",
      "<i>$x$</i>",
      "<i>\xef\xbf\xbc</i>",
      "<i>\xff</i>",
      "<i>a\tb</i>",
      "<a*b:c>",
      "<a_b@c.d>",
      "_a_",
      "__a__ b",
  };
  for (const char* text : kNot)
    EXPECT_FALSE(inline_markdown_reads_leniently_as_itself(text)) << text;
  const char* const kItself[] = {
      "",
      "plain words",
      "<details>a</details>",
      "a <details ",
      "<b>bold?</b>",
      "<U>a</U>",
      "<S>",
      "<EM>",
      "<Strong>",
      "<a href=\"x\">y</a>",
      "< a",
      "a <",
      "<",
      "</",
      "<>",
      "<!-- c -->",
      "<span>\xc3\xa9</span>",
      "<a.b>",
      "a & <b>",
      "<ul><li>",
      "<summary>s</summary>",
      "snake_case",
      "<a class=\"my_link\">",
      "a__b_9",
  };
  for (const char* text : kItself)
    EXPECT_TRUE(inline_markdown_reads_leniently_as_itself(text)) << text;

  const char* const kPieces[] = {
      "a",
      "bc",
      " ",
      "<",
      "</",
      ">",
      "<details>",
      "</details>",
      "<b>",
      "</b>",
      "<B>",
      "<u>",
      "</u>",
      "<U>",
      "<s>",
      "</s>",
      "<S>",
      "<em>",
      "</em>",
      "<Em>",
      "<strong>",
      "</strong>",
      "<STRONG>",
      "<br>",
      "<BR/>",
      "<br >",
      "</br>",
      "<bra>",
      "<a:b>",
      "<ab:cd>",
      "<http://e.org>",
      "<x@y.z>",
      "<a.b@c>",
      "<a_b@c>",
      "<a*b>",
      "<a&b>",
      "<a$b>",
      "<a b=c>",
      "<!-- x -->",
      "<?x?>",
      "<!X>",
      "&",
      "&amp;",
      "& ",
      "*",
      "_",
      "`",
      "~",
      "\\",
      "[a](b)",
      "[",
      "$x$",
      ":",
      "@",
      "/",
      "=",
      "\xc3\xa9",
      "\xef\xbf\xbc",
      "\xff",
      "\t",
      "www.e.org",
      "http://a.b",
      "_",
      "__",
      "a_b",
      "a__b",
      "x_",
      "_y",
      "1_2",
      "\xc3\xa9_a",
      "a_\xc3\xa9",
      "(_a",
  };
  std::mt19937 rng(22);
  size_t itself = 0;
  size_t tagged = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 10;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    if (!inline_markdown_reads_leniently_as_itself(text)) continue;
    ++itself;
    tagged += text.find('<') != std::string::npos;
    RichText expected;
    if (!text.empty()) expected.push_back(RichSegment::run(text));
    for (int flags = 0; flags < 4; ++flags) {
      std::optional<RichText> segments =
          inline_markdown_segments(text, no_link_resolver(), flags & 1, true, flags & 2);
      ASSERT_TRUE(segments) << text;
      EXPECT_EQ(segments_json(*segments), segments_json(expected)) << text << " " << flags;
      InlineImport full =
          inline_markdown_to_segments(text, no_link_resolver(), flags & 1, true, flags & 2);
      ASSERT_TRUE(full.segments) << text;
      EXPECT_EQ(segments_json(*full.segments), segments_json(expected)) << text << " " << flags;
    }
  }
  EXPECT_GT(tagged, 2000u);
  EXPECT_GT(itself, tagged);
}

// The plain-text tests' rules read a byte at a time: whether `t` reads as itself (leniently or
// not), for the seeded comparisons with the tests, which read sixteen bytes at a time.
bool reads_as_itself_bytewise(std::string_view t, bool lenient) {
  auto well_formed = [](std::string_view u) {
    std::string back;
    for (char32_t c : decode_chars(u)) utf8_append(back, c);
    return back == u;
  };
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto autolink_byte = [&](char c) {
    return word(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
  };
  const bool autolinks = t.find(':') != std::string_view::npos || t.find('@') != std::string_view::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (lenient && c == '_') {
      size_t j = i;
      while (j < t.size() && t[j] == '_') ++j;
      if (i > 0 && word(t[i - 1]) && j < t.size() && word(t[j])) {
        i = j - 1;
        continue;
      }
      return false;
    }
    if (lenient && c == '<') {
      const std::string_view r = t.substr(i + 1);
      if (r.size() >= 2 && (r[0] | 0x20) == 'b' && (r[1] | 0x20) == 'r') return false;
      const std::string_view q = r.starts_with('/') ? r.substr(1) : r;
      for (std::string_view tag : {"u>", "s>", "strong>", "em>"})
        if (q.starts_with(tag)) return false;
      if (autolinks) {
        size_t j = i + 1;
        while (j < t.size() && autolink_byte(t[j])) ++j;
        if (j < t.size() && (t[j] == ':' || t[j] == '@')) return false;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F ||
        std::string_view("\\`*_~[<$").find(t[i]) != std::string_view::npos)
      return false;
    if (c == '&') {
      const char next = i + 1 < t.size() ? t[i + 1] : ' ';
      if (next == '#' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))
        return false;
    }
    if (t.substr(i, 3) == "\xEF\xBF\xBC") return false;
  }
  return well_formed(t);
}

// Both plain-text tests class sixteen bytes at a time, pass over two-byte characters and
// over "<" that cannot open a mark or line-break tag in a text without autolinks, and check
// well-formedness on the way: a byte-at-a-time reading of the same rules, over long seeded
// texts dense with tags, characters of every length, ill-formed and cut sequences and U+FFFC,
// each after padding of every length up to two blocks (so each piece meets each block edge).
TEST(BridgeRead, PlainTextTestsMatchAByteLoopOverLongTexts) {
  const char* const kPieces[] = {
      "<details>", "<aside>", "</details>", "<details ><", "<b>", "<br>", "</u>", "<u>", "<s>",
      "<em>", "<strong>", "<e", "<", "a", "words and more", "snake_case", "_a", ":", "@",
      "<a:b>", "&", "&x", "\xc5\xbf", "\xc3\xa9", "\xc2\x80", "\xdf\xbf", "\xe2\x80\xa8",
      "\xef\xbf\xbd", "\xef\xbf\xbc", "\xf0\x9f\x98\x80", "\xc0\xaf", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\x80", "\xc5", "\xe2\x80", "\xff", "\t", "*", "[", "$"};
  std::mt19937 rng(2032);
  size_t strict_yes = 0, lenient_yes = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text(rng() % 33, 'p');
    // Most texts of a few kinds of piece, so that a good share reads as itself.
    const size_t kinds = 1 + rng() % 3;
    size_t kind[3];
    for (size_t k = 0; k < kinds; ++k) kind[k] = rng() % std::size(kPieces);
    const bool mostly_two_byte = rng() % 2 == 0;
    for (size_t n = rng() % 40; n-- > 0;) {
      if (mostly_two_byte && rng() % 2 == 0)
        text += rng() % 2 ? "\xc5\xbf" : "<details>";
      else
        text += kPieces[kind[rng() % kinds]];
    }
    const bool strict = reads_as_itself_bytewise(text, false);
    const bool lenient = reads_as_itself_bytewise(text, true);
    strict_yes += strict;
    lenient_yes += lenient;
    ASSERT_EQ(inline_markdown_reads_as_itself(text), strict) << testing::PrintToString(text);
    ASSERT_EQ(inline_markdown_reads_leniently_as_itself(text), lenient)
        << testing::PrintToString(text);
  }
  EXPECT_GT(strict_yes, 300u);
  EXPECT_GT(lenient_yes, 1000u);
}

// The same over runs of three-byte characters (most East Asian text, and U+FFFD where
// ill-formed bytes were replaced) at every offset to the blocks, and over texts whose first
// ill-formed byte comes early, after which only ASCII and U+FFFC are looked at: both tests, and
// the test of the text decoded, against the byte loop; and the reading without a styled form
// of each ill-formed text (read as itself once decoded, without reading it again) gives the
// full reading's segments and flag.
TEST(BridgeRead, PlainTextTestsMatchAByteLoopOverThreeByteAndIllFormedRuns) {
  const char* const kPieces[] = {
      "\xef\xbf\xbd", "\xe4\xb8\xad", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbc",
      "\xed\xa0\x80", "\xe0\x9f\xbf", "\xff\xfe\xc3", "\x80", "\xe2\x82", "\xc3\xa9",
      "\xf0\x9f\x98\x80", "\xef", "a", " ", "*", "&", "&x", "<", "<b>", "_", "snake_case"};
  // An ill-formed byte, then a character that ends in the next block, then a mark at every
  // place after it (past the last block too).
  for (const char* mid : {"\xe4\xb8\xad", "\xc3\xa9", "\xf0\x9f\x98\x80"}) {
    for (size_t k = 0; k < 36; ++k) {
      for (size_t m = 0; m < 40; ++m) {
        const std::string text = "\xff" + std::string(k, 'p') + mid + std::string(m, 'p') + "*";
        ASSERT_FALSE(inline_markdown_reads_as_itself_decoded(text)) << testing::PrintToString(text);
        ASSERT_FALSE(inline_markdown_reads_leniently_as_itself(text)) << testing::PrintToString(text);
      }
    }
  }
  std::mt19937 rng(2047);
  size_t strict_yes = 0, decoded_yes = 0, ill = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 19, 'p');
    for (size_t runs = 1 + rng() % 3; runs-- > 0;) {
      // Mostly the first eight pieces, in runs long enough to fill blocks.
      const char* piece = kPieces[rng() % 2 ? rng() % 8 : rng() % std::size(kPieces)];
      for (size_t n = 1 + rng() % 30; n-- > 0;) text += piece;
      if (rng() % 3 == 0) text += kPieces[rng() % std::size(kPieces)];
    }
    std::string decoded;
    for (char32_t c : decode_chars(text)) utf8_append(decoded, c);
    const bool strict = reads_as_itself_bytewise(text, false);
    const bool in_decoded = reads_as_itself_bytewise(decoded, false);
    strict_yes += strict;
    decoded_yes += in_decoded;
    ASSERT_EQ(inline_markdown_reads_as_itself(text), strict) << testing::PrintToString(text);
    ASSERT_EQ(inline_markdown_reads_leniently_as_itself(text), reads_as_itself_bytewise(text, true))
        << testing::PrintToString(text);
    ASSERT_EQ(inline_markdown_reads_as_itself_decoded(text), in_decoded)
        << testing::PrintToString(text);
    if (decoded == text) continue;
    ++ill;
    const unsigned flags = rng() % 8;
    bool lossy = false;
    const std::optional<RichText> fast = inline_markdown_segments(
        text, no_link_resolver(), flags & 1, flags & 2, flags & 4, &lossy);
    const InlineImport full =
        inline_markdown_to_segments(text, no_link_resolver(), flags & 1, flags & 2, flags & 4);
    ASSERT_EQ(fast.has_value(), full.segments.has_value()) << testing::PrintToString(text);
    if (fast) {
      ASSERT_EQ(segments_json(*fast), segments_json(*full.segments))
          << testing::PrintToString(text) << " " << flags;
    }
    ASSERT_EQ(lossy, full.lossy) << testing::PrintToString(text) << " " << flags;
  }
  EXPECT_GT(strict_yes, 100u);
  EXPECT_GT(decoded_yes, 500u);
  EXPECT_GT(ill, 1000u);
}

// The reading that keeps no styled form gives the same segments, bare web addresses and all.
TEST(BridgeRead, SegmentsAloneAreTheSegmentsOfTheFullReading) {
  const char* const kPieces[] = {"a",
                                 " ",
                                 "http://e.org/x",
                                 "www.a.bc",
                                 "(",
                                 ")",
                                 "*",
                                 "_",
                                 "`",
                                 "[l](u)",
                                 "[",
                                 "]",
                                 "<https://e.org>",
                                 "&amp;",
                                 "$x$",
                                 "![i](http://p.png)",
                                 "@",
                                 "[p](page:p1)",
                                 "\xc3\xa9",
                                 "<br>",
                                 "\\",
                                 "\xff",
                                 "\xc3",
                                 "b c"};
  std::mt19937 rng(21);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 10;
    for (size_t k = 0; k < pieces; ++k) text += kPieces[rng() % std::size(kPieces)];
    for (int flags = 0; flags < 8; ++flags) {
      InlineImport full =
          inline_markdown_to_segments(text, no_link_resolver(), flags & 1, flags & 2, flags & 4);
      bool lossy = !full.lossy;
      std::optional<RichText> alone = inline_markdown_segments(text, no_link_resolver(), flags & 1,
                                                               flags & 2, flags & 4, &lossy);
      ASSERT_EQ(alone.has_value(), full.segments.has_value()) << text;
      EXPECT_EQ(lossy, full.lossy) << text;
      if (alone) {
        EXPECT_EQ(segments_json(*alone), segments_json(*full.segments)) << text;
      }
    }
  }
}

// Text whose only meaningful bytes are "&" is read as written, its references decoded where
// the reading is lenient and lossy: the same segments and flag as the full reading, over
// references, near misses (no ";", too long, out of range), and other marks that send the
// text to the parse after an "&".
TEST(BridgeRead, SegmentsAloneOfReferencesAreThoseOfTheFullReading) {
  const char* const kPieces[] = {"&amp;", "&amp", "&", "&&", "&#", "&#38;", "&#x26;", "&#x;",
                                 "&#0;", "&#99999999;", "&eacute;", "&Eacute", "&bogus;", "&shy;",
                                 "&ampx;", "&lt;", "&gt", "&-", "&1;", "a", "b c", " ", ";",
                                 "\xc3\xa9", "\xff", "*", "<", "<br>", "$x$", "\\", "\n",
                                 "_", "&" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"};
  std::mt19937 rng(2026);
  std::vector<std::string> texts = {"&amp;", "&amp;&amp;", "a&amp;", "&amp;\xff&amp;",
                                    "&\xff&amp;", "x&amp;y*"};
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 10; k-- > 0;) {
      // Mostly references and text; now and then something else.
      const size_t pick = rng() % std::size(kPieces);
      if (pick >= std::size(kPieces) - 8 && rng() % 3 != 0) continue;
      text += kPieces[pick];
    }
    texts.push_back(std::move(text));
  }
  size_t plain = 0;
  for (const std::string& text : texts) {
    plain += inline_markdown_reads_as_itself(text) ? 0 : text.find_first_of("*<$\\_\n") ==
                                                                 std::string::npos;
    for (int flags = 0; flags < 8; ++flags) {
      InlineImport full =
          inline_markdown_to_segments(text, no_link_resolver(), flags & 1, flags & 2, flags & 4);
      bool lossy = !full.lossy;
      std::optional<RichText> alone = inline_markdown_segments(text, no_link_resolver(), flags & 1,
                                                               flags & 2, flags & 4, &lossy);
      ASSERT_EQ(alone.has_value(), full.segments.has_value()) << text;
      ASSERT_EQ(lossy, full.lossy) << text;
      if (alone) {
        ASSERT_EQ(segments_json(*alone), segments_json(*full.segments)) << text;
      }
    }
  }
  EXPECT_GT(plain, 1000u);
}

// Long pasted lines (past the size from which the scan takes its room at once) read into
// segments that are already as `rich_text_normalize` leaves them, whether or not the reader
// skipped that pass, and their segments write as the styled writer writes them; long lists of
// plain emphasis, which the writer's short way takes with its room growing, too.
TEST(BridgeRead, LongLinesReadNormalizedAndWriteAsTheStyledWriter) {
  const char* const kPieces[] = {"*a", "a", "**b**", "_c_", " ", "*", "**", "_", "~", "~~",
                                 "`", "x", "[l](u)", "[", "]", "@", "@[u](user:7)",
                                 "[p](page:p1)", "![i](p.png)", "[f](att:f1)", "$x$", "\\*",
                                 "http://e.org", "<u>", "</u>", "&amp;", "\xc3\xa9", "\xff"};
  std::vector<std::string> texts;
  // Every piece and every pair of pieces over and over, as a pasted line is.
  for (const char* a : kPieces) {
    for (const char* b : kPieces) {
      std::string text;
      while (text.size() < 4096) text += std::string(a) + b;
      texts.push_back(std::move(text));
    }
  }
  // A few pieces in random order, with others now and then.
  std::mt19937 rng(41);
  for (int round = 0; round < 60; ++round) {
    std::vector<size_t> mix;
    for (size_t k = 1 + rng() % 4; k-- > 0;) mix.push_back(rng() % std::size(kPieces));
    std::string text;
    while (text.size() < 4096 + rng() % 8192) {
      text += rng() % 10 == 0 ? kPieces[rng() % std::size(kPieces)]
                              : kPieces[mix[rng() % mix.size()]];
    }
    texts.push_back(std::move(text));
  }
  const size_t pairs = texts.size() - 60;
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    // Two flag sets for the pairs, every set for the random mixes.
    static const int kPairFlags[] = {0, 3};
    static const int kAllFlags[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::span<const int> sets =
        t < pairs ? std::span<const int>(kPairFlags) : std::span<const int>(kAllFlags);
    for (int flags : sets) {
      InlineImport r =
          inline_markdown_to_segments(text, no_link_resolver(), flags & 1, flags & 2, flags & 4);
      if (!r.segments) continue;
      const RichText& segs = *r.segments;
      EXPECT_TRUE(rich_text_eq(rich_text_normalize(segs), segs)) << text;
      bool embeds = false;
      for (const RichSegment& seg : segs) embeds = embeds || seg.is_embed();
      // The writer for one flag set of each text.
      if (embeds || segs.empty() || flags != 3) continue;
      for (bool dollars : {false, true}) {
        EXPECT_EQ(rich_text_to_markdown(segs, internal_link_resolver(), dollars),
                  styled_text_to_markdown(
                      segments_to_styled_text(segs, internal_link_resolver(), dollars), dollars))
            << text;
      }
    }
  }
  // Marked words between unmarked ones, which the short way takes; every fourth list has a
  // marked word that ends on punctuation somewhere, which it must refuse.
  const char* const kWords[] = {"a", "bc", "Z9", "x y", " ", ",", "a-b"};
  size_t taken = 0;
  for (int round = 0; round < 200; ++round) {
    RichText text;
    const size_t count = 1 + rng() % 3000;
    const size_t odd_one = round % 4 == 0 ? rng() % count : count;
    for (size_t s = 0; s < count; ++s) {
      std::string t;
      MarkAttrs attrs;
      if (s % 2 == 1) {
        for (size_t k = 1 + rng() % 3; k-- > 0;) t += kWords[rng() % 4];
        if (s == odd_one) t += ",";
        attrs.insert_or_assign(rng() % 2 ? "bold" : "italic", true);
      } else {
        for (size_t k = 1 + rng() % 3; k-- > 0;) t += kWords[rng() % std::size(kWords)];
      }
      text.push_back(RichSegment::run(std::move(t), std::move(attrs)));
    }
    std::string got = "x";
    if (!plain_emphasis_markdown(text, got)) {
      EXPECT_EQ(got, "x");
      continue;
    }
    ++taken;
    const StyledText styled = segments_to_styled_text(text, internal_link_resolver(), false);
    ASSERT_EQ(got, "x" + styled_text_to_markdown(styled, false)) << segments_json(text);
  }
  EXPECT_GT(taken, 100u);
  EXPECT_LT(taken, 190u);
}

// A resolver that names pages ("p…"), attachments (".png" and images) and one rewritten
// address ("http://e…"), as an import's does.
class PagesAndAttachmentsResolver : public ImportLinkResolver {
 public:
  std::optional<LinkTargetClass> resolve_link(std::string_view target,
                                              bool is_image) const override {
    if (target.starts_with("p")) return PageTarget{std::string(target)};
    if (target.find("png") != std::string_view::npos || is_image)
      return AttachmentTarget{"a1", std::string("n.png"), is_image};
    if (target.starts_with("http://e")) return UrlTarget{"https://other/"};
    return std::nullopt;
  }
};

// The same with a resolver that names pages and attachments (as an import's does): what it is
// asked, and so what it answers, does not depend on the reading kept.
TEST(BridgeRead, SegmentsAloneMatchTheFullReadingWithAResolver) {
  const PagesAndAttachmentsResolver resolver{};
  const char* const kPieces[] = {"a", " ", "http://e.org/x", "www.a.bc", "[l](u)", "[q](p2)",
                                 "![i](x.png)", "[f](f.png)", "<http://e.org>", "*", "_",
                                 "`", "@", "[p](page:p1)", "$x$", "&amp;", "<br>", "\xc3\xa9"};
  std::mt19937 rng(22);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 8; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    for (int flags = 0; flags < 8; ++flags) {
      InlineImport full =
          inline_markdown_to_segments(text, resolver, flags & 1, flags & 2, flags & 4);
      bool lossy = !full.lossy;
      std::optional<RichText> alone =
          inline_markdown_segments(text, resolver, flags & 1, flags & 2, flags & 4, &lossy);
      ASSERT_EQ(alone.has_value(), full.segments.has_value()) << text;
      EXPECT_EQ(lossy, full.lossy) << text;
      if (alone) {
        EXPECT_EQ(segments_json(*alone), segments_json(*full.segments)) << text;
      }
    }
  }
}

TEST(DateTokens, WriteAndRead) {
  EXPECT_EQ(write_date_token(object(R"({"m":"date","start":"2024-05-01"})")), "date:2024-05-01");
  EXPECT_EQ(
      write_date_token(object(
          R"({"m":"date","start":"2024-05-01","time":"09:30","end":"2024-05-03","tz":"Europe/Madrid","remind":-15})")),
      "date:2024-05-01T09:30/2024-05-03?tz=Europe%2FMadrid&remind=-15");
  EXPECT_EQ(write_date_token(object(R"({"m":"date","start":"2024-05-01","remind":1.5})")),
            "date:2024-05-01");
  struct Case {
    const char* token;
    const char* mention;  // JSON or "none"
  };
  const Case kCases[] = {
      {"date:2024-05-01T9:30", "none"},
      {"date:2024-05-01 ", "none"},
      {"date:24-05-01", "none"},
      {"date:2024-05-01?",
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":null,"remind":null})"},
      {"date:2024-05-01?remind=x&tz=UTC",
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":"UTC","remind":null})"},
      {"date:2024-05-01?tz=A&tz=B",
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":"B","remind":null})"},
      {"date:2024-05-01?tz=Etc%2FGMT%2B5",
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":"Etc/GMT+5","remind":null})"},
      {"date:2024-05-01?tz=Am%2",
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":null,"remind":null})"},
      {"date:2024-05-01T09:30/2024-05-03?remind=-9223372036854775808",
       R"({"m":"date","start":"2024-05-01","end":"2024-05-03","time":"09:30","tz":null,"remind":-9223372036854775808})"},
      {"date:2024-05-01?remind=9223372036854775808",
       R"({"m":"date","start":"2024-05-01","end":null,"time":null,"tz":null,"remind":null})"},
  };
  for (const Case& c : kCases) {
    std::optional<JsonObject> m = parse_date_token(c.token);
    std::string got = m ? json_to_vec(JsonValue(*m)) : "none";
    EXPECT_EQ(got, c.mention) << c.token;
  }
  JsonObject full = object(
      R"({"m":"date","start":"2024-05-01","end":"2024-05-03","time":"09:30","tz":"a b/c+é","remind":7})");
  std::optional<JsonObject> back = parse_date_token(write_date_token(full));
  ASSERT_TRUE(back);
  EXPECT_TRUE(json_value_eq(JsonValue(*back), JsonValue(full)));
}

TEST(BridgeHelpers, EscapesEntitiesAndTranscripts) {
  EXPECT_EQ(escape_markdown_text("a\xef\xbf\xbc"
                                 "b\nc*"),
            "a b c\\*");
  EXPECT_EQ(escape_link_destination("a b"), "<a b>");
  EXPECT_EQ(escape_link_destination("a\nb<>"), "<a%0Ab%3C%3E>");
  EXPECT_EQ(escape_link_destination("a\\b(c)"), "a\\\\b(c)");
  EXPECT_EQ(percent_encode_form("Europe/Madrid"), "Europe%2FMadrid");
  EXPECT_EQ(percent_encode_form("a b"), "a+b");
  EXPECT_EQ(percent_encode_form("a~b\xc3\xa9"), "a%7Eb%C3%A9");
  EXPECT_EQ(decode_entities("&eacute;&Ccedil;&scaron; &#233;&#x1F600;&#0;&bogus; &shy;x &amp"),
            "\xc3\xa9\xc3\x87\xc5\xa1 \xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd&bogus; x &");
  EXPECT_EQ(decode_entities("&#99999999999;"), "&#99999999999;");
  std::vector<std::string_view> lines = {"hola *a*  ", ""};
  EXPECT_EQ(transcript_quote_lines(lines, "  "),
            (std::vector<std::string>{"  > hola \\*a\\*", "  > "}));
}

// The same resolver over a detached page being exported: the first of two records with one id
// names the attachment.
TEST(PageLinkResolver, DetachedPageNamesTheFirstRecord) {
  PageSpec page;
  for (const char* name : {"first.png", "second.png"}) {
    PageSpecAttachment a;
    a.id = "a1";
    a.name = name;
    page.attachments.push_back(std::move(a));
  }
  PageTitleLookup none = no_page_titles();
  PageLinkResolver resolver(page, none, {{"a1", "p/first.png"}});
  EXPECT_EQ(resolver.attachment_name("a1"), "first.png");
  EXPECT_EQ(resolver.attachment_name("a9"), std::nullopt);
  EXPECT_EQ(resolver.attachment_target("a1"), "p/first.png");
  EXPECT_EQ(resolver.attachment_target("a9"), "att:a9");
  EXPECT_EQ(resolver.page_target("x"), "page:x");
  EXPECT_EQ(resolver.page_title("x"), std::nullopt);
}

TEST(PageLinkResolver, TitlesTargetsAndNames) {
  PageView page;
  page.attachments["a1"].name = "report.pdf";
  PageTitleLookup titles = page_title_map_lookup({{"p1", "One"}});
  PageLinkResolver resolver(page, titles, {{"a2", "files/b.png"}});
  EXPECT_EQ(resolver.page_title("p1"), "One");
  EXPECT_EQ(resolver.page_title("p2"), std::nullopt);
  EXPECT_EQ(resolver.user_name("u"), std::nullopt);
  EXPECT_EQ(resolver.page_target("p2"), "page:p2");
  EXPECT_EQ(resolver.attachment_target("a2"), "files/b.png");
  EXPECT_EQ(resolver.attachment_target("a1"), "att:a1");
  EXPECT_EQ(resolver.attachment_name("a1"), "report.pdf");
  EXPECT_EQ(resolver.attachment_name("a2"), std::nullopt);
  // A page the export does not write: its target and the writer's fallback label.
  EXPECT_EQ(rich_text_to_markdown(segments(R"([{"e":{"m":"page","id":"p2"}}])"), resolver, true),
            "@[Untitled](page:p2)");
  PageTitleLookup none = no_page_titles();
  EXPECT_EQ(page_markdown_link_resolver(page, none).page_title("p1"), std::nullopt);
}

TEST(OneLineReaders, LenientAndExact) {
  EXPECT_EQ(segments_json(markdown_inline_to_rich_text("a **b**", no_link_resolver(), false)),
            R"([{"t":"a "},{"t":"b","m":{"bold":true}}])");
  EXPECT_EQ(segments_json(markdown_inline_to_rich_text("", no_link_resolver(), false)), "[]");
  EXPECT_EQ(segments_json(
                markdown_inline_to_rich_text("![x](http://a/b.png)", no_link_resolver(), false)),
            R"([{"t":"x","m":{"link":"http://a/b.png"}}])");
  EXPECT_EQ(markdown_inline_exact("&amp;"), std::nullopt);
  EXPECT_EQ(markdown_inline_exact("![x](http://a/b.png)"), std::nullopt);
  EXPECT_EQ(markdown_inline_exact(""), std::nullopt);
  std::optional<RichText> exact = markdown_inline_exact("a <u>b</u>");
  ASSERT_TRUE(exact);
  EXPECT_EQ(segments_json(*exact), R"([{"t":"a "},{"t":"b","m":{"underline":true}}])");
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// A text that holds an unlinked web address keeps its marks and links: the reader links the
// address bare, which the bridge reads as plain text, so the first rendering reads back. The
// address is written as it stands (no escape keeps the reader's pass from it, nor is one
// needed), and read back every character, mark and link are there, the address unlinked.
TEST(BridgeWrite, BareAddressesKeepTheMarksAndLinksAroundThem) {
  struct Case {
    const char* segments;
    const char* markdown;
  };
  const Case kCases[] = {
      {R"([{"t":"gone","m":{"strike":true}},{"t":" and www.bare.example/path."}])",
       "~~gone~~ and www.bare.example/path."},
      {R"([{"t":"see "},{"t":"http://a.b/c","m":{"italic":true}},{"t":" now"}])",
       "see *http://a.b/c* now"},
      {R"([{"t":"a","m":{"bold":true}},{"t":" www.a.b_c*d [x]"}])",
       "**a** www.a.b_c\\*d \\[x\\]"},
      {R"([{"t":"go","m":{"link":"u"}},{"t":" to www.x.org, "},{"t":"now","m":{"underline":true}}])",
       "[go](u) to www.x.org, <u>now</u>"},
      {R"([{"t":"x","m":{"code":true}},{"t":" http://q.r/s "},{"t":"y","m":{"bold":true,"italic":true}}])",
       "`x` http://q.r/s ***y***"},
      {R"j([{"t":"(www.a.bc)","m":{"bold":true}},{"t":" b"}])j", "**(www.a.bc)** b"},
  };
  for (const Case& c : kCases) {
    const RichText in = segments(c.segments);
    for (bool dollars : {false, true}) {
      const std::string md = rich_text_to_markdown(in, internal_link_resolver(), dollars);
      EXPECT_EQ(md, c.markdown) << c.segments;
      InlineImport back = inline_markdown_to_segments(md, no_link_resolver(), dollars, !dollars,
                                                      false);
      ASSERT_TRUE(back.segments) << md;
      EXPECT_EQ(segments_json(*back.segments), segments_json(rich_text_normalize(in))) << md;
    }
  }
}

// Seeded: marked and linked texts with bare addresses in and around them read back with every
// character, mark and link.
TEST(BridgeWrite, TextsWithBareAddressesReadBackWhole) {
  const char* const kTexts[] = {"a", "bc d", " ", "www.a.bc", "http://q.r/s", "https://e.org/x",
                                "(", ")", ".", ",", "x_y", "*", "[", "!", "\n", "é"};
  const char* const kMarks[] = {"bold", "italic", "strike", "underline", "code"};
  std::mt19937 rng(61);
  size_t kept = 0;
  for (int round = 0; round < 6000; ++round) {
    RichText in;
    for (size_t k = 1 + rng() % 7; k-- > 0;) {
      RichSegment seg;
      seg.text = kTexts[rng() % std::size(kTexts)];
      if (rng() % 3 == 0) seg.marks.insert_or_assign(kMarks[rng() % std::size(kMarks)], JsonValue(true));
      if (rng() % 6 == 0) seg.marks.insert_or_assign("link", JsonValue("u"));
      in.push_back(std::move(seg));
    }
    in = rich_text_normalize(in);
    const std::string md = rich_text_to_markdown(in, internal_link_resolver(), false);
    InlineImport back = inline_markdown_to_segments(md, no_link_resolver(), false, false, false);
    ASSERT_TRUE(back.segments) << md;
    // Marks on white space at run edges are the one thing a read-back may move.
    StyledText a = styled_text_trim_marks(segments_to_styled_text(in, internal_link_resolver()));
    StyledText b =
        styled_text_trim_marks(segments_to_styled_text(*back.segments, internal_link_resolver()));
    if (styled_text_eq(a, b, true)) ++kept;
  }
  // Texts whose marks the writer had to give up (edge punctuation, delimiters that meet) are
  // few; none of them for a bare address.
  EXPECT_GT(kept, 5400u);
}

// A written link to an attachment cannot read back as a link (the reader makes every bracketed
// link to "att:" the attachment, linked); it is written as that attachment, its characters the
// label, inside the marks they all share, and read back as it.
TEST(BridgeWrite, LinksToAttachmentsAreWrittenAsTheAttachment) {
  struct Case {
    const char* segments;
    const char* markdown;
    const char* read_back;
  };
  const Case kCases[] = {
      {R"([{"t":"Report","m":{"link":"att:f1"}}])", "[Report](att:f1)",
       R"([{"e":{"m":"att","id":"f1","alt":"Report","link":true}}])"},
      {R"([{"t":"Report","m":{"link":"att:f1","bold":true}}])", "**[Report](att:f1)**",
       R"([{"e":{"m":"att","id":"f1","alt":"Report","link":true},"m":{"bold":true}}])"},
      {R"([{"t":"Re","m":{"link":"att:f1","bold":true}},{"t":"port","m":{"link":"att:f1"}}])",
       "[Report](att:f1)", R"([{"e":{"m":"att","id":"f1","alt":"Report","link":true}}])"},
      {R"([{"t":"a*b_c","m":{"link":"att:f1","code":true}}])", "[a\\*b_c](att:f1)",
       R"([{"e":{"m":"att","id":"f1","alt":"a*b_c","link":true}}])"},
      {R"([{"t":"see "},{"t":"x y","m":{"link":"att:a b"}},{"t":"!"}])", "see [x y](<att:a b>)!",
       R"([{"t":"see "},{"e":{"m":"att","id":"a b","alt":"x y","link":true}},{"t":"!"}])"},
      {R"([{"t":"wow!"},{"t":"file","m":{"link":"att:f1"}}])", "wow\\![file](att:f1)",
       R"([{"t":"wow!"},{"e":{"m":"att","id":"f1","alt":"file","link":true}}])"},
      {R"([{"t":"gone","m":{"strike":true}},{"t":" "},{"t":"doc","m":{"link":"att:f1"}}])",
       "~~gone~~ [doc](att:f1)",
       R"([{"t":"gone","m":{"strike":true}},{"t":" "},{"e":{"m":"att","id":"f1","alt":"doc","link":true}}])"},
  };
  for (const Case& c : kCases) {
    const std::string md = rich_text_to_markdown(segments(c.segments), internal_link_resolver(), false);
    EXPECT_EQ(md, c.markdown) << c.segments;
    InlineImport back = inline_markdown_to_segments(md, no_link_resolver(), false, false, false);
    ASSERT_TRUE(back.segments) << md;
    EXPECT_EQ(segments_json(*back.segments), segments_json(segments(c.read_back))) << md;
  }
  // Through a resolver that maps attachments elsewhere the link stays a link.
  struct Files : MarkdownLinkResolver {
    std::string attachment_target(std::string_view id) const override {
      return "files/" + std::string(id);
    }
  } files;
  EXPECT_EQ(rich_text_to_markdown(segments(R"([{"t":"Report","m":{"link":"att:f1"}}])"), files,
                                  false),
            "[Report](files/f1)");
}

// A destination's Markdown is what the general form gives (angle brackets for spaces, line
// feeds, brackets and unbalanced parentheses; backslashes and, when asked, dollars escaped),
// whether or not the target holds any of those bytes.
TEST(BridgeWrite, LinkDestinationsMatchTheGeneralForm) {
  const std::string_view alphabet = "ab:/.%$\\() <>\n";
  std::mt19937 rng(2212);
  size_t as_given = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string target(rng() % 9, ' ');
    // Mostly the plain bytes, so that many targets hold none of the others.
    for (char& c : target) c = alphabet[rng() % 3 == 0 ? rng() % alphabet.size() : rng() % 5];
    for (bool escape_dollars : {false, true}) {
      const std::string expected = destination_general_form(target, escape_dollars);
      as_given += expected == target;
      ASSERT_EQ(escape_link_destination(target, escape_dollars), expected)
          << "target " << target << " dollars " << escape_dollars;
    }
  }
  EXPECT_GT(as_given, 10000u);
}

// Styled text without links or embeds (random characters, U+FFFD alone and in runs, white
// space among them, U+FFFC without an embed, marks of every combination, repeated and
// changing) gives the same segments by the plain-runs loop as by the general walk.
TEST(BridgeRead, PlainRunsMatchTheGeneralWalk) {
  const char32_t kChars[] = {U'a', U'b', U' ', U'\t', U'\n', U'*', U'\u00e9', U'\U0001F600',
                             U'\uFFFC', U'\u3000', U'@', U'&', U'\uFFFD'};
  const uint8_t kMarks[] = {0, kInlineBold, kInlineItalic, kInlineStrike, kInlineUnderline,
                            kInlineCode, kInlineBold | kInlineItalic, 0x1F};
  std::mt19937 rng(61);
  for (int round = 0; round < 20000; ++round) {
    const size_t n = rng() % 40;
    std::vector<char32_t> chars;
    std::vector<uint8_t> marks;
    uint8_t m = 0;
    for (size_t k = 0; k < n; ++k) {
      chars.push_back(kChars[rng() % std::size(kChars)]);
      if (rng() % 3 == 0) m = kMarks[rng() % std::size(kMarks)];
      marks.push_back(m);
    }
    StyledText text = styled_text_alloc(chars, std::vector<uint8_t>(n, 0));
    text.marks = marks;
    for (bool strict : {false, true}) {
      segments_plain_runs_shortcut_for_tests(false);
      const std::optional<RichText> general =
          styled_text_to_segments(text, no_link_resolver(), InlineFormulas{}, strict);
      segments_plain_runs_shortcut_for_tests(true);
      const std::optional<RichText> plain =
          styled_text_to_segments(text, no_link_resolver(), InlineFormulas{}, strict);
      ASSERT_TRUE(general && plain);
      ASSERT_EQ(segments_json(*plain), segments_json(*general)) << round;
    }
  }
}

// Ill-formed bytes among marks (and U+FFFD and other characters alone between them; U+FFFC,
// which a segment's text writes as a space, is left out):
// each segment's text holds its characters as the encoder writes them (a character alone beyond
// ASCII, U+FFFD above all, is set on the stack), linked and code texts included; the text
// written back from the segments (each short text beyond ASCII decoded into the writer's lists)
// reads back to the same characters.
TEST(BridgeRead, IllFormedBytesAmongMarksKeepTheirCharactersBothWays) {
  const char* const kMarks[] = {"*", "**", "_", "~", "`", "[", "](x)", "](y \"t\")", " ", "a",
                                "word", "\\", "<u>", "</u>", "!["};
  const char* const kOthers[] = {"\xff", "\xfe", "\xc3", "\x80", "\xe2\x82", "\xed\xa0\x80",
                                 "\xef\xbf\xbd", "\xc3\xa9", "\xe4\xb8\xad",
                                 "\xf0\x9f\x98\x80", "\xc2\xa0"};
  std::mt19937 rng(2090);
  size_t marked = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    for (size_t n = 1 + rng() % 30; n-- > 0;)
      text += rng() % 3 == 0 ? kOthers[rng() % std::size(kOthers)]
                             : kMarks[rng() % std::size(kMarks)];
    const ParsedInline parsed = parse_inline_markdown(text, false);
    const StyledText& t = parsed.text;
    std::string want;
    for (size_t k = 0; k < t.size(); ++k)
      if (!(t.chars[k] == 0xFFFC && t.embeds[k])) utf8_append(want, t.chars[k]);
    const std::optional<RichText> segs =
        styled_text_to_segments(t, no_link_resolver(), InlineFormulas{}, false);
    ASSERT_TRUE(segs) << testing::PrintToString(text);
    std::string got;
    for (const RichSegment& seg : *segs) {
      if (seg.is_embed()) continue;
      got += seg.text.view();
      marked += !seg.marks.empty();
    }
    // A linked text of an embed's label stands where its U+FFFC was; only texts of no embed are
    // compared whole.
    if (!t.embeds.any()) {
      ASSERT_EQ(got, want) << testing::PrintToString(text);
    }
    for (bool dollars : {false, true}) {
      const std::string md = rich_text_to_markdown(*segs, internal_link_resolver(), dollars);
      bool lossy = true;
      const std::optional<RichText> back =
          inline_markdown_segments(md, no_link_resolver(), false, true, false, &lossy);
      ASSERT_TRUE(back) << testing::PrintToString(md);
      std::string again;
      for (const RichSegment& seg : *back)
        if (!seg.is_embed()) again += seg.text.view();
      ASSERT_EQ(again, got) << testing::PrintToString(text) << " " << testing::PrintToString(md);
    }
  }
  EXPECT_GT(marked, 6000u);
}

// Pieces of texts that read plainly or nearly so: "<" before names, spaces, "!" and "?", ">"
// before and after it, escapes of every kind, the line-break tag, references and equations.
const char* const kAnglePieces[] = {
    "a",  "bc", " ",     "<",    "<d",    "<details ", "</u", "<u>",  "</u>", "<em>", ">",
    "\\<", "\\>", "\\",  "\\\\", "\\*",   "\\[",       "\\$", "\\a",  "\\\xc3\xa9", "<!", "<!--",
    "<?", "<!A", "<br",  "<br>", "<BR/>", "\\<br>",    "&",   "&amp;", "& ",  "&#",   "\xc3\xa9",
    "\xf0\x9f\x98\x80", "\xef\xbf\xbc", "*", "_", "~", "`", "[", "]", "$", "!", "(", ")",
    "www.a.bc", "<a@b.c", "a@b.c>", "<ab:c", "\n", "\t", "\xff", "<\\!", "&\\#"};

std::string angle_text(std::mt19937& rng) {
  std::string text;
  const size_t pieces = rng() % 12;
  for (size_t k = 0; k < pieces; ++k) {
    // Mostly the pieces that keep a text plain, so that many do.
    const size_t p = rng() % 4 == 0 ? rng() % std::size(kAnglePieces) : rng() % 14;
    text += kAnglePieces[p];
  }
  return text;
}


// Every parse of `text` (bare addresses and bracket text both ways) reads `expected`, unmarked
// (bare addresses the only links), lossy exactly as said.
void expect_parse_is_unmarked(const std::string& text, const std::vector<char32_t>& expected,
                              bool lossy) {
  for (bool bare : {false, true}) {
    for (bool brackets : {false, true}) {
      ParsedInline parsed = parse_inline_markdown(text, brackets, bare);
      ASSERT_EQ(parsed.lossy, lossy) << text;
      ASSERT_EQ(parsed.text.chars, expected) << text;
      for (size_t k = 0; k < parsed.text.size(); ++k) {
        ASSERT_EQ(parsed.text.marks[k], 0) << text;
        ASSERT_EQ(parsed.text.embeds[k], nullptr) << text;
        if (parsed.text.links[k]) {
          ASSERT_EQ(parsed.text.links[k]->kind, InlineLinkKind::BareUrl) << text;
        }
      }
    }
  }
}

// The bridge's segments of `text` are its full reading's, with the same lossy flag, for every
// flag.
void expect_segments_are_the_parse(const std::string& text) {
  for (int flags = 0; flags < 8; ++flags) {
    bool lossy = false;
    const std::optional<RichText> fast = inline_markdown_segments(
        text, no_link_resolver(), flags & 1, flags & 2, flags & 4, &lossy);
    const InlineImport full =
        inline_markdown_to_segments(text, no_link_resolver(), flags & 1, flags & 2, flags & 4);
    ASSERT_EQ(fast.has_value(), full.segments.has_value()) << text;
    if (fast) {
      ASSERT_EQ(segments_json(*fast), segments_json(*full.segments)) << text << " " << flags;
    }
    ASSERT_EQ(lossy, full.lossy) << text << " " << flags;
  }
}

// Wherever the plain reading answers, the parser agrees: the characters it names, unmarked, with
// no embed, no lossy flag and no link but web addresses; and the bridge's reading without a
// styled form (which takes that short way) gives the segments of the reading with one (which
// always parses), for every text and every flag.
TEST(BridgeRead, PlainReadingsOfAnglesAndEscapesMatchTheParse) {
  std::mt19937 rng(2002);
  size_t plain = 0, unescaped = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = angle_text(rng);
    if (round % 50 == 0) {
      // A long line, as pasted: the pieces repeated.
      const std::string unit = text + " ";
      while (text.size() < 3000) text += unit;
    }
    std::string reading;
    const InlinePlainReading r = inline_markdown_plain_reading(text, &reading);
    if (r == InlinePlainReading::AsWritten) reading = text;
    if (r != InlinePlainReading::No) {
      ++plain;
      unescaped += r == InlinePlainReading::Unescaped;
      const std::vector<char32_t> expected = decode_chars(reading);
      ASSERT_NO_FATAL_FAILURE(expect_parse_is_unmarked(text, expected, false));
    }
    ASSERT_NO_FATAL_FAILURE(expect_segments_are_the_parse(text));
  }
  EXPECT_GT(plain, 6000u);
  EXPECT_GT(unescaped, 1500u);
}

// Where no inline equation is read, "$" is a character to the unpaired reading, as to the parse:
// seeded texts of dollars, equations and unpaired marks among "&", escapes, tags and ill-formed
// bytes. A reading with dollars plain answers wherever the one without does, and where it
// answers the parse (its short ways off) reads the characters unmarked with its lossy flag; the
// bridge's segments are those of the full parse for every flag (equations read or not).
TEST(BridgeRead, UnpairedReadingsWithPlainDollarsMatchTheParse) {
  const char* const kPieces[] = {"$", "$", "$$", "$x$", "$ x $", "`", "``", "*", "_", "~", "[",
                                 "]", "&", "&#", "a", " ", "1", "\\", "\\$", "\xc3\xa9", "\xff",
                                 "\n", "<", "&amp;"};
  std::mt19937 rng(2074);
  size_t dollars_past = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 8; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    bool lossy = false, plain_lossy = false;
    const bool unpaired = inline_markdown_unpaired_reading(text, &lossy);
    const bool with_dollars = inline_markdown_unpaired_reading(text, &plain_lossy, nullptr, true);
    if (unpaired) {
      ASSERT_TRUE(with_dollars) << text;
      ASSERT_EQ(lossy, plain_lossy) << text;
    }
    if (with_dollars) {
      dollars_past += !unpaired;
      inline_unpaired_reading_shortcut_for_tests(false);
      inline_code_strike_reading_shortcut_for_tests(false);
      const ParsedInline general = parse_inline_markdown(text, false, false);
      inline_code_strike_reading_shortcut_for_tests(true);
      inline_unpaired_reading_shortcut_for_tests(true);
      ASSERT_EQ(plain_lossy, general.lossy) << text;
      ASSERT_TRUE(general.text.chars == decode_chars(text)) << text;
      for (uint8_t m : general.text.marks) ASSERT_EQ(m, 0) << text;
    }
    for (int flags = 0; flags < 8; ++flags) {
      const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
      bool fast_lossy = false;
      const std::optional<RichText> fast = inline_markdown_segments(
          text, no_link_resolver(), math, lenient, bracket, &fast_lossy);
      inline_unpaired_reading_shortcut_for_tests(false);
      const InlineImport full =
          inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
      inline_unpaired_reading_shortcut_for_tests(true);
      ASSERT_EQ(fast.has_value(), full.segments.has_value()) << text << " " << flags;
      if (fast) {
        ASSERT_EQ(segments_json(*fast), segments_json(*full.segments)) << text << " " << flags;
      }
      ASSERT_EQ(fast_lossy, full.lossy) << text << " " << flags;
    }
  }
  // (Fewer since an "&" is left to the parse.)
  EXPECT_GT(dollars_past, 3500u);
}

// Lines of tags with a ">" after them: wherever the plain reading lets raw HTML through, the
// parser reads the same characters, unmarked, lossy exactly when the reading says; and the
// bridge's short reading gives the segments and flag of its parsing one, for every flag.
TEST(BridgeRead, PlainReadingsOfRawHtmlMatchTheParse) {
  const char* const kPieces[] = {"a",          " ",
                                 "b c",        "<a",
                                 "<a ",        "<a>",
                                 "</a>",       "<a/>",
                                 "</a/>",      "<a/",
                                 "<a\t",       "<a\n",
                                 "<1a>",       "</ >",
                                 "<details ",  "<span>",
                                 "<b>x</b>",   "<y:z ",
                                 "<y:z>",      "<a@b.c>",
                                 "<a@b ",      ":",
                                 "@",          "<u>",
                                 "</u>",       "<s>",
                                 "<em>",       "</strong>",
                                 "<e>",        "</s",
                                 "<br>",       "<BR/>",
                                 "<bR",        "<b r>",
                                 ">",          " >",
                                 "/>",         "\\>",
                                 "\\<",        "\\\\",
                                 "\\*",        "\\<br>",
                                 "\\<Br/",     "&",
                                 "& ",         "&amp;",
                                 "&#1;",       "\xc3\xa9",
                                 "<\xc3\xa9>", "<a\xc3\xa9 >",
                                 "www.a.bc",   "<!",
                                 "<?",         "\xff",
                                 "<-a>",       "<a-1 b=\"c\">"};
  std::mt19937 rng(2009);
  size_t raw = 0, plain_only = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 12; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    if (round % 40 == 0) {
      // A pasted line of the same, with one ">" at its end.
      const std::string unit = text + " ";
      while (text.size() < 3000) text += unit;
      text += ">";
    }
    std::string reading;
    bool raw_html = false;
    const InlinePlainReading r = inline_markdown_plain_reading(text, &reading, &raw_html);
    if (r == InlinePlainReading::AsWritten) reading = text;
    if (r != InlinePlainReading::No) {
      (raw_html ? raw : plain_only) += 1;
      const std::vector<char32_t> expected = decode_chars(reading);
      ASSERT_NO_FATAL_FAILURE(expect_parse_is_unmarked(text, expected, raw_html));
    }
    ASSERT_NO_FATAL_FAILURE(expect_segments_are_the_parse(text));
  }
  EXPECT_GT(raw, 2000u);
  EXPECT_GT(plain_only, 1000u);
}

// Texts of brackets: unclosed ones, pasted lines of "[", "[a", "[](x" and "[a](b \"", "[^",
// brackets closed before "[" or "(", links that close, escapes. Wherever the plain reading lets
// brackets through, every parse reads its characters unmarked: never lossy when no "]" follows
// a "[" (the strict reading), and otherwise not lossy without `bracket_text_lossy`; the strict
// reading is the other one refused for bracket text; and the bridge's short reading gives the
// segments and flag of its parsing one, for every flag.
TEST(BridgeRead, PlainReadingsOfBracketsMatchTheParse) {
  const char* const kPieces[] = {"a",       " ",      "b c",    "[",      "]",     "(",
                                 ")",       "[a",     "[](x",   "[a](b \"", "[^",    "^",
                                 "][",      "](",     "]()",    "[a](b)", "[a]",   "![",
                                 "!",       "\\[",    "\\]",    "\\(",    "\\)",   "\\^",
                                 "\"",      "'",      "(x",     "<",      ">",     "<a ",
                                 "&",       "*",      "`",      "\\",     "\\*",   "\xc3\xa9",
                                 "www.a.bc", "[att:", "](att:1)", "@[",    "](<x>)", "]\n("};
  std::mt19937 rng(2030);
  size_t strict = 0, bracket_text = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 10; k-- > 0;) {
      // Mostly the bracket pieces.
      const size_t p = rng() % 3 == 0 ? rng() % std::size(kPieces) : rng() % 12;
      text += kPieces[p];
    }
    if (round % 40 == 0) {
      // A pasted line of the same, sometimes with one piece at its end.
      const std::string unit = text;
      while (text.size() < 3000) text += unit;
      if (rng() % 2 == 0) text += kPieces[rng() % std::size(kPieces)];
    }
    std::string strict_reading, reading;
    bool raw_html = false, closed = false;
    const InlinePlainReading s = inline_markdown_plain_reading(text, &strict_reading, &raw_html);
    const InlinePlainReading r = inline_markdown_plain_reading(text, &reading, &raw_html, &closed);
    // The flag may be set for an escaped "[" too: only a reading it is not set for is sure to
    // be the strict one.
    if (s != InlinePlainReading::No || !closed) {
      ASSERT_EQ(r, s) << text;
    }
    ASSERT_TRUE(s == InlinePlainReading::No || r == s) << text;
    if (r == InlinePlainReading::AsWritten) reading = text;
    if (r != InlinePlainReading::No && !raw_html) {
      (s == InlinePlainReading::No ? bracket_text : strict) += 1;
      const std::vector<char32_t> expected = decode_chars(reading);
      for (bool bare : {false, true}) {
        for (bool brackets : {false, true}) {
          ParsedInline parsed = parse_inline_markdown(text, brackets, bare);
          if (!brackets || s != InlinePlainReading::No) {
            ASSERT_FALSE(parsed.lossy) << text;
          }
          ASSERT_EQ(parsed.text.chars, expected) << text;
          for (size_t k = 0; k < parsed.text.size(); ++k) {
            ASSERT_EQ(parsed.text.marks[k], 0) << text;
            ASSERT_EQ(parsed.text.embeds[k], nullptr) << text;
            if (parsed.text.links[k]) {
              ASSERT_EQ(parsed.text.links[k]->kind, InlineLinkKind::BareUrl) << text;
            }
          }
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_segments_are_the_parse(text));
  }
  EXPECT_GT(strict, 1500u);
  EXPECT_GT(bracket_text, 1500u);
}

// The escapes undone a run at a time, as a byte loop undoes them.
TEST(BridgeRead, UnescapingMatchesAByteLoop) {
  auto bytewise = [](std::string_view t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      const auto next = i + 1 < t.size() ? static_cast<unsigned char>(t[i + 1]) : 0;
      if (t[i] == '\\' && next != 0 && std::ispunct(next)) {
        out.push_back(static_cast<char>(next));
        ++i;
      } else {
        out.push_back(t[i]);
      }
    }
    return out;
  };
  const char* const kPieces[] = {"a", "\\", "\\\\", "\\*", "\\a", " ", "<", "\xc3\xa9", "\\\xc3"};
  std::mt19937 rng(2003);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Some long enough for the sixteen-byte blocks, backslashes across their edges.
    const size_t pieces = round % 10 == 0 ? rng() % 120 : rng() % 14;
    for (size_t k = pieces; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    ASSERT_EQ(unescape_backslashes(text), bytewise(text)) << text;
  }
}

// The search for an unescaped "$" (64 bytes at a time, escapes found from the backslash runs'
// starts) against a byte loop, on runs of backslashes of every length across the blocks' edges.
TEST(BridgeRead, UnescapedDollarSearchMatchesAByteLoop) {
  auto bytewise = [](std::string_view t, size_t from) {
    bool escaped = false;
    for (size_t q = from; q < t.size(); ++q) {
      if (escaped) {
        escaped = false;
        continue;
      }
      if (t[q] == '$') return q;
      escaped = t[q] == '\\';
    }
    return t.size();
  };
  const char* const kPieces[] = {"a", "$", "\\", "\\\\", "\\$", "\\\\\\", " ", "\xc3\xa9"};
  std::mt19937 rng(2004);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t pieces = rng() % 200;
    // Mostly backslashes and letters, a "$" now and then, so that answers fall anywhere.
    for (size_t k = pieces; k-- > 0;) {
      const size_t pick = rng() % 16;
      text += pick < std::size(kPieces) ? kPieces[pick] : (pick % 2 ? "\\" : "b");
    }
    for (size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      if (from > 0 && text[from - 1] == '\\') continue;
      ASSERT_EQ(inline_math_unescaped_dollar_for_tests(text, from), bytewise(text, from))
          << text << " from " << from;
    }
  }
}

// Where the check says no equation can be read, the pre-pass gives the text back with no
// formula; and in well-formed text without backticks (which it looks into) it says so exactly.
TEST(BridgeRead, EquationCheckMatchesThePrepass) {
  const char* const kPieces[] = {"$",  "$$", "\\", "\\$", "a",        " ",        "1",
                                 "x$", "$x", "\xc3\xa9", "\xd9\xa3" /* an Arabic-Indic digit */,
                                 "\xc2\xa0" /* no-break space */, "\t", "`", "\xff", "\\\\"};
  std::mt19937 rng(2005);
  size_t none = 0, some = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const size_t pieces = round % 20 == 0 ? 40 + rng() % 200 : rng() % 12;
    for (size_t k = pieces; k-- > 0;) {
      const size_t pick = rng() % std::size(kPieces);
      // Backticks and ill-formed bytes now and then only: the check does not look into them.
      if ((pick == 13 || pick == 14) && rng() % 8 != 0) continue;
      text += kPieces[pick];
    }
    InlineFormulas formulas;
    const std::string out = inline_math_prepass(text, formulas);
    const bool may = inline_math_may_rewrite(text);
    if (!may) {
      ASSERT_EQ(out, text) << text;
      ASSERT_TRUE(formulas.tex.empty()) << text;
    }
    if (text.find('`') == std::string::npos && is_well_formed_utf8(text)) {
      ASSERT_EQ(may, !formulas.tex.empty()) << text;
      ++(may ? some : none);
    }
  }
  EXPECT_GT(none, 3000u);
  EXPECT_GT(some, 3000u);
}

// The check looks past code spans: in texts of backtick runs among dollars, escapes and the
// "$`" code "`$" form, wherever it says no equation can be read the pre-pass gives the text
// back with no formula, and it says so for many of them.
TEST(BridgeRead, EquationCheckPastBackticksMatchesThePrepass) {
  const char* const kPieces[] = {"$", "`", "``", "$`", "`$", "\\", "\\$", "\\`", "a", " ",
                                 "1", "9", "0", "\t", "$$", "x", "\xc2\xa0", "\xc3\xa9"};
  std::mt19937 rng(2053);
  size_t none = 0, some = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const size_t pieces = round % 20 == 0 ? 40 + rng() % 100 : 1 + rng() % 10;
    for (size_t k = pieces; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    if (text.find('`') == std::string::npos) continue;
    InlineFormulas formulas;
    const std::string out = inline_math_prepass(text, formulas);
    if (!inline_math_may_rewrite(text)) {
      ASSERT_EQ(out, text) << text;
      ASSERT_TRUE(formulas.tex.empty()) << text;
      ++none;
    } else {
      some += !formulas.tex.empty();
    }
  }
  EXPECT_GT(none, 5000u);
  EXPECT_GT(some, 3000u);
}

// `text` read with a short way on and off (`set_shortcut`), each time against `full`, the parse
// of the same text with the same resolver and flags; `*taken` counts the short way's agreeing
// readings that `counts` accepts.
void expect_short_way_reads_as_parse(const std::string& text, const ImportLinkResolver& resolver,
                                     bool math, bool lenient, bool bracket, int flags,
                                     const InlineImport& full, void (*set_shortcut)(bool),
                                     const std::function<bool(const RichText&)>& counts,
                                     size_t* taken) {
  for (bool shortcut : {true, false}) {
    set_shortcut(shortcut);
    bool lossy = !full.lossy;
    std::optional<RichText> alone =
        inline_markdown_segments(text, resolver, math, lenient, bracket, &lossy);
    set_shortcut(true);
    ASSERT_EQ(alone.has_value(), full.segments.has_value()) << text << " flags " << flags;
    EXPECT_EQ(lossy, full.lossy) << text << " flags " << flags;
    if (alone) {
      ASSERT_EQ(segments_json(*alone), segments_json(*full.segments))
          << text << " flags " << flags;
      if (shortcut && counts(*alone)) ++*taken;
    }
  }
}

// Texts whose marks cannot pair, read as their characters without the parse, against it:
// short mixes of backtick runs, lone and paired delimiter runs, brackets with and without
// their closer, footnote starts, backslashes, ill-formed bytes, tabs, line ends and now and
// then what the reading leaves to the parse ("<br>", "$x$", references), in every mode of the
// reading.
TEST(BridgeRead, UnpairedReadingsMatchTheParse) {
  const char* const kPieces[] = {
      "`",  "``", "*",  "**", "_",  "~",  "~~", "~~~", "[",  "[^", "!",  "]",     "a",
      " ",  "#",  ":",  "1",  ">",  "\xff", "\xc3\xa9", "\n", "\t", "www.a.bc", "\r",
      "\\", "&amp;", "<br>", "$x$", "\xef\xbf\xbc", "<"};
  constexpr size_t kRare = 25;
  std::mt19937 rng(3108);
  size_t taken = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % (rng() % 8 == 0 ? 30 : 5);
    for (size_t k = 0; k < count; ++k) {
      size_t pick = rng() % std::size(kPieces);
      if (pick >= kRare && rng() % 8 != 0) pick = rng() % kRare;
      text += kPieces[pick];
    }
    bool lossy = false;
    taken += inline_markdown_unpaired_reading(text, &lossy);
    for (int flags = 0; flags < 8; ++flags) {
      const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
      // The parse itself takes the short way too: asked with it off.
      inline_unpaired_reading_shortcut_for_tests(false);
      InlineImport full =
          inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
      inline_unpaired_reading_shortcut_for_tests(true);
      size_t unused = 0;
      ASSERT_NO_FATAL_FAILURE(expect_short_way_reads_as_parse(
          text, no_link_resolver(), math, lenient, bracket, flags, full,
          inline_unpaired_reading_shortcut_for_tests, [](const RichText&) { return false; },
          &unused));
    }
  }
  EXPECT_GT(taken, 1500u);
}

// The comparison of two code-span readings on their bytes against the parses compared (what
// `inline_markdown_equivalent` does without it): a text against its segments written back,
// against itself with one piece changed, and against another text.
TEST(BridgeRead, CodeSpanComparisonsMatchTheParses) {
  const char* const kPieces[] = {"`",   "``",  "```", "a",  " ",   "  ",   "\xc3\xa9", "\xe3\x80\x80",
                                 "\\`", "\\",  "\\\\", "$",  "\\$", "!",    "www.a.bc", "*",
                                 "&amp;", "<",   "\t",  "b"};
  auto random_text = [&](std::mt19937& rng) {
    std::string text;
    if (rng() % 30 == 0)
      for (size_t k = 1; text.size() < 2000; ++k) text += std::string(k % 30, '`') + "a";
    for (size_t k = 1 + rng() % 12; k-- > 0;) {
      const size_t pick = rng() % std::size(kPieces);
      if (pick >= 15 && rng() % 4 != 0) continue;
      text += kPieces[pick];
    }
    return text;
  };
  std::mt19937 rng(2008);
  size_t answered = 0, equal = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string a = random_text(rng);
    std::string b;
    switch (rng() % 5) {
      case 0:
      case 1: {
        std::optional<RichText> segs =
            inline_markdown_segments(a, no_link_resolver(), false, false, false, nullptr);
        b = segs ? rich_text_to_markdown(*segs, internal_link_resolver(), false) : a;
        break;
      }
      case 4: {
        // The same characters without their code marks, or with code over all of them.
        std::optional<RichText> segs =
            inline_markdown_segments(a, no_link_resolver(), false, false, false, nullptr);
        if (segs)
          for (const RichSegment& seg : *segs) b += seg.text.view();
        if (rng() % 2 == 0 && b.find('`') == std::string::npos) b = "`" + b + "`";
        break;
      }
      case 2:
        b = a;
        if (!b.empty()) b.insert(rng() % b.size(), kPieces[rng() % std::size(kPieces)]);
        break;
      default:
        b = random_text(rng);
    }
    const std::optional<bool> fast = inline_markdown_code_span_readings_equal(a, b);
    if (!fast) continue;
    ++answered;
    equal += *fast;
    const ParsedInline pa = parse_inline_markdown(a, false);
    const ParsedInline pb = parse_inline_markdown(b, false);
    ASSERT_FALSE(pa.lossy) << a;
    ASSERT_FALSE(pb.lossy) << b;
    ASSERT_EQ(*fast, styled_text_eq(pa.text, pb.text, true)) << a << " | " << b;
  }
  EXPECT_GT(answered, 5000u);
  EXPECT_GT(equal, 2000u);
}

// Dollars, escapes and final backslashes: the readings with the equation check (the short
// reading taking "$" as a character where no equation can be read, and a final backslash as a
// lossy one) give the segments and flag of the full reading with the pre-pass always run.
TEST(BridgeRead, DollarReadingsMatchThePrepassAlwaysRun) {
  const char* const kPieces[] = {"$",  "$$", "\\", "\\$", "a",    " ",     "1",   "$a \\",
                                 "$x$", "\\*", "<",  "<b>", "&amp;", "&",   "\xc3\xa9",
                                 "*",  "`",   "[",  "]",   "\\\\", "<br>", "\xff", "\xc2\xa0"};
  std::mt19937 rng(2006);
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t pieces = round % 50 == 0 ? 100 + rng() % 300 : 1 + rng() % 12;
    for (size_t k = pieces; k-- > 0;) {
      const size_t pick = rng() % std::size(kPieces);
      // Mostly dollars, escapes and plain text, the rest now and then.
      if (pick >= 9 && rng() % 4 != 0) continue;
      text += kPieces[pick];
    }
    if (rng() % 3 == 0) text += "\\";
    for (int flags = 0; flags < 8; ++flags) {
      const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
      inline_math_may_rewrite_shortcut_for_tests(false);
      InlineImport full = inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
      bool full_lossy = !full.lossy;
      std::optional<RichText> old_alone =
          inline_markdown_segments(text, no_link_resolver(), math, lenient, bracket, &full_lossy);
      inline_math_may_rewrite_shortcut_for_tests(true);
      bool lossy = !full.lossy;
      std::optional<RichText> alone =
          inline_markdown_segments(text, no_link_resolver(), math, lenient, bracket, &lossy);
      InlineImport now = inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
      ASSERT_EQ(alone.has_value(), full.segments.has_value()) << text << " flags " << flags;
      ASSERT_EQ(now.segments.has_value(), full.segments.has_value()) << text;
      EXPECT_EQ(lossy, full.lossy) << text << " flags " << flags;
      EXPECT_EQ(now.lossy, full.lossy) << text << " flags " << flags;
      EXPECT_EQ(full_lossy, full.lossy) << text << " flags " << flags;
      if (alone) {
        EXPECT_EQ(segments_json(*alone), segments_json(*full.segments)) << text << " flags " << flags;
        EXPECT_EQ(segments_json(*now.segments), segments_json(*full.segments)) << text;
        EXPECT_EQ(segments_json(*old_alone), segments_json(*full.segments)) << text;
      }
    }
  }
}

// Short texts of dollars that pair into no equation beside the marks the unpaired and tag-text
// readings take (single delimiter runs, lone backtick runs, footnote starts, mark and block
// tags, "@", ill-formed bytes), with the near misses that do make equations ("$`" code "`$",
// "$x$", escapes): read with the equation check, their segments and flag are those of the
// reading with the pre-pass always run, for every flag.
TEST(BridgeRead, DollarsBesideUnpairedMarksAndTagsMatchThePrepassAlwaysRun) {
  const char* const kPieces[] = {"$",   "$",    "a",  " ",      "<u>",  "</u>", "<details>",
                                 "`",   "``",   "@",  "[",      "[^",   "]",    "~",
                                 "_",   "*",    "!",  "\\$",  "$$",   "1",    "$`",
                                 "`$",  "x$",   "$x", "\xff",  "<br>", "&amp;", "&",
                                 "\t", "\xc3\xa9", "\\", ">", "\xc2\xa0", "<em>", "&#",
                                 "&#1;", "|"};
  std::mt19937 rng(2052);
  size_t unpaired = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string text;
    const size_t pieces = 1 + rng() % 7;
    for (size_t k = pieces; k-- > 0;) text += kPieces[rng() % std::size(kPieces)];
    bool l = false;
    bool dollars = false;
    if (inline_markdown_unpaired_reading(text, &l, &dollars) && dollars &&
        !inline_math_may_rewrite(text))
      ++unpaired;
    for (int flags = 0; flags < 8; ++flags) {
      const bool math = flags & 1, lenient = flags & 2, bracket = flags & 4;
      inline_math_may_rewrite_shortcut_for_tests(false);
      const InlineImport full =
          inline_markdown_to_segments(text, no_link_resolver(), math, lenient, bracket);
      inline_math_may_rewrite_shortcut_for_tests(true);
      bool lossy = !full.lossy;
      const std::optional<RichText> alone =
          inline_markdown_segments(text, no_link_resolver(), math, lenient, bracket, &lossy);
      ASSERT_EQ(alone.has_value(), full.segments.has_value()) << text << " flags " << flags;
      EXPECT_EQ(lossy, full.lossy) << text << " flags " << flags;
      if (alone) {
        EXPECT_EQ(segments_json(*alone), segments_json(*full.segments))
            << text << " flags " << flags;
      }
    }
  }
  // The unpaired reading was taken often with dollars in the text.
  EXPECT_GT(unpaired, 1000u);
}

// A "!" right before an inline equation is a character: the equation's placeholder must not
// read as an image, which kept the text "x" and lost the "!" and the TeX. Each text reads as it
// does with that "!" escaped, by both readings, and holds the "!" and an embed.
TEST(BridgeRead, BangBeforeAnEquationStaysACharacter) {
  const std::pair<const char*, const char*> kCases[] = {
      {"!$a$", "\\!$a$"},
      {"a!$x^2$ b", "a\\!$x^2$ b"},
      {"!!$a$", "!\\!$a$"},
      {"\\\\!$a$", "\\\\\\!$a$"},
      {"!$a$!$b$", "\\!$a$\\!$b$"},
      {"x !$`a`$ y", "x \\!$`a`$ y"},
      {"*b* !$a$", "*b* \\!$a$"},
  };
  for (const auto& [text, escaped] : kCases) {
    for (bool lenient : {false, true}) {
      {
        InlineImport got =
            inline_markdown_to_segments(text, no_link_resolver(), true, lenient, false);
        InlineImport want =
            inline_markdown_to_segments(escaped, no_link_resolver(), true, lenient, false);
        ASSERT_TRUE(got.segments.has_value()) << text;
        ASSERT_TRUE(want.segments.has_value()) << escaped;
        EXPECT_FALSE(got.lossy) << text << " lenient " << lenient;
        EXPECT_EQ(segments_json(*got.segments), segments_json(*want.segments))
            << text << " lenient " << lenient;
        std::string chars;
        size_t embeds = 0;
        for (const RichSegment& seg : *got.segments) {
          if (seg.is_embed())
            ++embeds;
          else
            chars.append(seg.text.data(), seg.text.size());
        }
        EXPECT_NE(chars.find('!'), std::string::npos) << text;
        EXPECT_GE(embeds, 1u) << text;
        // The placeholder's text is no character of the reading.
        if (std::string_view(text).find('x') == std::string_view::npos) {
          EXPECT_EQ(chars.find('x'), std::string::npos) << text;
        }
      }
    }
  }
}

// Text whose only markup is line-break tags (in any case, with white space and a slash), among
// raw tags, autolinks, escapes, references and the rest: the bridge's reading without a styled
// form, which reads such text plainly once its tags are line feeds, gives the segments and flag
// of the parsing one for every flag; and wherever the rewritten text reads plainly with its
// line feeds, or the text itself with its line-break tags as raw HTML (the strict reading),
// every parse of it reads those characters, unmarked.
TEST(BridgeRead, LineBreakTextReadsAsTheParse) {
  const char* const kPieces[] = {
      "a",        " ",      "a ",        "<br>",     "<br/>",  "<br />", "<BR>",
      "<bR\t/>",  "<br\n>", "<br",       "<br//>",   "<br x>", "<b>",    "<brr>",
      "a<br>b",   "\\<br>", "\\",        "\\\\",     "\\*",    "\\<",    "\\>",
      "<",        ">",      "<a ",       "<a>",      "</a>",   "<y:z ",  "<y:z>",
      "<a@b.c>",  "<u>",    "</strong>", "<em>",     "&",      "&amp;",  "& ",
      "\xc3\xa9", "\xff",   "\n",        "\t",       "*",      "_",      "`",
      "[",        "$",      "www.a.bc",  "http://x", "<!",     "<?",     "\xef\xbf\xbc"};
  std::mt19937 rng(2031);
  size_t short_way = 0, strict_raw = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    for (size_t k = 1 + rng() % 12; k-- > 0;) {
      // Mostly the pieces of a plain line of line-break tags, so that many read plainly.
      const size_t p = rng() % 3 == 0 ? rng() % std::size(kPieces) : rng() % 12;
      text += kPieces[p];
    }
    if (round % 40 == 0) {
      // A pasted line of the same, sometimes with a ">" at its end.
      const std::string unit = text + " ";
      while (text.size() < 3000) text += unit;
      if (round % 80 == 0) text += ">";
    }
    const std::string lines = br_tags_to_line_feeds_for_tests(text);
    std::string reading;
    bool raw_html = false;
    const InlinePlainReading r =
        inline_markdown_plain_reading(lines, &reading, &raw_html, nullptr, true);
    if (r == InlinePlainReading::AsWritten) reading = lines;
    if (r != InlinePlainReading::No) {
      short_way += lines != text && inline_markdown_plain_reading(text, nullptr, &raw_html) ==
                                        InlinePlainReading::No;
      raw_html = false;
      inline_markdown_plain_reading(lines, nullptr, &raw_html, nullptr, true);
      ASSERT_NO_FATAL_FAILURE(expect_parse_is_unmarked(lines, decode_chars(reading), raw_html));
    }
    // The text as the strict reading takes it, its line-break tags raw HTML.
    raw_html = false;
    const InlinePlainReading strict =
        inline_markdown_plain_reading(text, &reading, &raw_html, nullptr, true);
    if (strict == InlinePlainReading::AsWritten) reading = text;
    if (strict != InlinePlainReading::No) {
      strict_raw += raw_html;
      ASSERT_NO_FATAL_FAILURE(expect_parse_is_unmarked(text, decode_chars(reading), raw_html));
    }
    ASSERT_NO_FATAL_FAILURE(expect_segments_are_the_parse(text));
  }
  EXPECT_GT(short_way, 5000u);
  EXPECT_GT(strict_raw, 5000u);
}

// The mark tags and line-break tags beside raw tags of the same first letters, the autolink
// subject's stops, names cut short: what the plain reading lets through, the parser reads as
// those characters, lossy exactly when a raw tag was let through.
TEST(BridgeRead, PlainReadingsOfTagsLikeMarkTagsMatchTheParse) {
  const char* const kCases[] = {
      "<u>",          "<u >",      "<ux>",      "</u>",    "</u >",     "<s>",       "<sx>",
      "</s>",         "<strong>",  "<strong >", "<stron>", "<strongs>", "</strong>", "<str>",
      "<st>",         "<em>",      "<em >",     "<emx>",   "<e>",       "</em>",     "</e>",
      "<br>",         "<b>",       "<bx>",      "<Br >",   "<b r>",     "</br>",     "</b>",
      "<a:b>",        "<a:b >",    "<a b:c>",   "<a@b>",   "<a/b:c>",   "<-a:b>",    "</a:b>",
      "<a/>",         "<a/ >",     "<a/",       "<a-1>",   "<1a>",      "</>",       "<>",
      "< a>",         "<a\t>",     "<a\n>",     "<a\v>",   "<a\r>",     "<:>",       "<@>",
      "<a:\xc3\xa9>", "<\xc3\xa9>"};
  std::mt19937 rng(2032);
  size_t raw = 0, plain_only = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = "x ";
    for (size_t k = 1 + rng() % 5; k-- > 0;) {
      text += kCases[rng() % std::size(kCases)];
      if (rng() % 2) text += " ";
    }
    if (rng() % 3 == 0) text += ">";
    std::string reading;
    bool raw_html = false;
    const InlinePlainReading r = inline_markdown_plain_reading(text, &reading, &raw_html);
    if (r == InlinePlainReading::AsWritten) reading = text;
    if (r != InlinePlainReading::No) {
      (raw_html ? raw : plain_only) += 1;
      ASSERT_NO_FATAL_FAILURE(expect_parse_is_unmarked(text, decode_chars(reading), raw_html));
    }
  }
  EXPECT_GT(raw, 3000u);
  EXPECT_GT(plain_only, 500u);
}

}  // namespace
}  // namespace vell
