/*
 * Checks the id layer against three kinds of reference: hand-written tables, small oracles built
 * in the test, and properties over seeded random input. Fixed seeds, printed in most failure
 * messages, make a failing random case repeatable. Key order is judged by encoding the same code
 * points as UTF-8 for compare_keys and as UTF-16 for the expected answer; the integer prefixes are
 * then held to compare_keys. Tests that replace the thread's random source share a fixture that
 * puts the system source back, since the replacement outlives the call that made it.
 */
#include "crdt/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/key_prefix.hpp"

namespace vell {
namespace {

// The largest counter an id can hold; one more overflows int64_t, so it probes the parser's upper
// limit and the merging of adjacent ranges.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
// Only the top bit is set. Read as a signed number this actor would be negative and sort before 5
// or 10, so it exposes a signed comparison of actors.
constexpr ActorId kHighActor = ActorId{1} << 63;

// Keys under test may hold NUL or invalid UTF-8, so failure messages print them as hex instead of
// raw bytes.
std::string hex_dump(std::string_view s) {
  std::string out;
  hex_append_bytes(s, out);
  return out;
}

// ---- Actors and element ids -----------------------------------------------------------------

TEST(ActorHexTest, WritesSixteenLowercaseDigits) {
  // Zero padding matters because actor_from_hex refuses text shorter than sixteen digits: 255
  // written as "ff" could not be read back.
  EXPECT_EQ(actor_to_hex(0), "0000000000000000");
  EXPECT_EQ(actor_to_hex(255), "00000000000000ff");
  EXPECT_EQ(actor_to_hex(0x0123456789abcdefull), "0123456789abcdef");
  EXPECT_EQ(actor_to_hex(std::numeric_limits<ActorId>::max()), "ffffffffffffffff");
}

// One text per actor: exactly sixteen digits, lowercase only. "+00000000000000f" and "
// 00000000000000f" are sixteen characters long, so a length check alone would let them through to
// a number parser that might skip a sign or a space.
TEST(ActorHexTest, FromHex) {
  struct Case {
    std::string_view text;
    std::optional<ActorId> want;
  };
  const Case cases[] = {
      {"00000000000000ff", 255},
      {"ffffffffffffffff", std::numeric_limits<ActorId>::max()},
      {"8000000000000000", kHighActor},
      {"0123456789abcdef", 0x0123456789abcdefull},
      {"ff", std::nullopt},
      {"00000000000000FF", std::nullopt},
      {"+00000000000000f", std::nullopt},
      {"-00000000000000f", std::nullopt},
      {"000000000000000ff", std::nullopt},
      {"000000000000000", std::nullopt},
      {"000000000000000g", std::nullopt},
      {" 00000000000000f", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(actor_from_hex(c.text), c.want) << c.text;
  }
}

// Two failures are kept apart: a value with no text form (boolean, null or a null pointer) gives
// "falta un texto", while text that is not an actor gives "actor".
TEST(ActorHexTest, JsonActor) {
  const JsonValue actor_text("00000000000000ff");
  const JsonValue upper("00000000000000FF");
  const JsonValue short_text("ff");
  // json_text gives a number its text, so sixteen decimal digits read as hex.
  const JsonValue sixteen_digits(uint64_t{1234567890123456});
  // Becomes the text "12", which is too short, so the error is "actor" and not the one for a
  // missing text.
  const JsonValue small_number(12);
  const JsonValue boolean(true);
  const JsonValue null_value(nullptr);
  struct Case {
    const JsonValue* value;
    std::expected<ActorId, std::string> want;
  };
  const Case cases[] = {
      {&actor_text, 255},
      {&sixteen_digits, 0x1234567890123456ull},
      {&upper, std::unexpected("actor")},
      {&short_text, std::unexpected("actor")},
      {&small_number, std::unexpected("actor")},
      {&boolean, std::unexpected("falta un texto")},
      {&null_value, std::unexpected("falta un texto")},
      {nullptr, std::unexpected("falta un texto")},
  };
  // The cases hold pointers, which say nothing when printed, so a failure is named by its index.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(json_actor(cases[i].value), cases[i].want) << "case " << i;
  }
}

TEST(ElementIdTest, Text) {
  struct Case {
    ElementId id;
    std::string_view want;
  };
  const Case cases[] = {
      {{0, 1}, "0000000000000000:1"},
      {{255, 12}, "00000000000000ff:12"},
      {{kHighActor, 10}, "8000000000000000:10"},
      {{std::numeric_limits<ActorId>::max(), kMaxI64}, "ffffffffffffffff:9223372036854775807"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(element_id_to_text(c.id), c.want);
    // Starting from text that is already there shows that element_id_append adds to the string and
    // does not replace it.
    std::string out = "x,";
    element_id_append(out, c.id);
    EXPECT_EQ(out, "x," + std::string(c.want));
  }
}

// Parsing is looser than writing: a single plus sign and leading zeros are taken, so "+7" and
// "007" both give counter 7 and different texts can name one id. The counter must still lie in 1
// to 2^63 - 1; 9223372036854775808 is one too many and is refused, not wrapped. Nothing may follow
// the digits, not even a space.
TEST(ElementIdTest, Parse) {
  struct Case {
    std::string_view text;
    std::optional<ElementId> want;
  };
  const Case cases[] = {
      {"00000000000000ff:1", ElementId{255, 1}},
      {"00000000000000ff:+7", ElementId{255, 7}},
      {"00000000000000ff:007", ElementId{255, 7}},
      {"00000000000000ff:9223372036854775807", ElementId{255, kMaxI64}},
      {"ffffffffffffffff:3", ElementId{std::numeric_limits<ActorId>::max(), 3}},
      {"00000000000000ff:9223372036854775808", std::nullopt},
      {"00000000000000ff:99999999999999999999999", std::nullopt},
      {"00000000000000FF:1", std::nullopt},
      {"ff:1", std::nullopt},
      {"000000000000000ff:1", std::nullopt},
      {"00000000000000ff:0", std::nullopt},
      {"00000000000000ff:-0", std::nullopt},
      {"00000000000000ff:-1", std::nullopt},
      {"00000000000000ff:-3", std::nullopt},
      {"00000000000000ff:", std::nullopt},
      {"00000000000000ff:+", std::nullopt},
      {"00000000000000ff:-", std::nullopt},
      {"00000000000000ff:++7", std::nullopt},
      {"00000000000000ff:+-7", std::nullopt},
      {"00000000000000ff:1:", std::nullopt},
      {"00000000000000ff:1:2", std::nullopt},
      {"00000000000000ff::1", std::nullopt},
      {"00000000000000ff:1 ", std::nullopt},
      {"00000000000000ff: 1", std::nullopt},
      {"00000000000000ff:1a", std::nullopt},
      {"00000000000000ff:0x1", std::nullopt},
      {"00000000000000ff", std::nullopt},
      {"", std::nullopt},
      {":1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_element_id(c.text), c.want) << c.text;
  }
}

TEST(ElementIdTest, TextRoundTrips) {
  const uint32_t seed = 0x1d5eed;
  std::mt19937_64 rng(seed);
  // The shift of 1 to 63 clears at least the top bit, so the cast to int64_t never gives a
  // negative number. Setting the low bit keeps the counter from being 0, which parse_element_id
  // refuses.
  for (int i = 0; i < 2000; ++i) {
    // Counters of every magnitude from 1 to 2^63 - 1.
    const ElementId id{rng(), static_cast<int64_t>((rng() >> (1 + rng() % 63)) | 1)};
    EXPECT_EQ(parse_element_id(element_id_to_text(id)), id)
        << "seed " << seed << " iteration " << i << " text " << element_id_to_text(id);
  }
}

// Each line fails under a different mistake: the first if actors compare as signed, the second if
// counters compare as unsigned, the third if the counter is weighed before the actor.
TEST(ElementIdTest, OrderIsActorUnsignedThenCounterSigned) {
  EXPECT_LT((ElementId{5, 100}), (ElementId{kHighActor, 1}));
  EXPECT_LT((ElementId{5, -1}), (ElementId{5, 1}));
  EXPECT_LT((ElementId{5, kMaxI64}), (ElementId{6, 1}));
}

// ---- Id ranges ------------------------------------------------------------------------------

TEST(IdRangeTest, MakeKeepsValidRanges) {
  EXPECT_EQ(IdRange::make(3, 1, 1), (IdRange{3, 1, 1}));
  EXPECT_EQ(IdRange::make(3, 2, kMaxI64), (IdRange{3, 2, kMaxI64}));
}

// A range needs 1 <= from <= to. The expected message is a regular expression, hence the escaped
// dots. EXPECT_DEATH runs the call in a child process, so the panic does not end the test run.
TEST(IdRangeDeathTest, MakePanicsOnBrokenRange) {
  EXPECT_DEATH(IdRange::make(1, 0, 0), "intervalo no válido: 0\\.\\.0");
  EXPECT_DEATH(IdRange::make(1, 5, 4), "intervalo no válido: 5\\.\\.4");
  EXPECT_DEATH(IdRange::make(1, -2, 3), "intervalo no válido: -2\\.\\.3");
}

// A bad counter is reported as a range of one id, so -3 shows as -3..-3. In the first list a valid
// id of the same actor stands beside the 0 and does not hide it.
TEST(IdRangeDeathTest, IdsToRangesPanicsOnCounterBelowOne) {
  const std::vector<ElementId> zero = {{1, 2}, {1, 0}};
  EXPECT_DEATH(ids_to_ranges(zero), "intervalo no válido: 0\\.\\.0");
  const std::vector<ElementId> negative = {{7, -3}};
  EXPECT_DEATH(ids_to_ranges(negative), "intervalo no válido: -3\\.\\.-3");
}

// Input may be unsorted and hold repeats. For example b2 a2 b1 a1 b4 a3 sorts to a1 a2 a3 b1 b2
// b4, which gives a 1..3, b 1..2 and b 4..4, because the missing b3 breaks the run.
TEST(IdRangeTest, IdsToRanges) {
  const ActorId a = 10, b = 20;
  struct Case {
    std::vector<ElementId> ids;
    std::vector<IdRange> want;
  };
  // The kMaxI64 case repeats the top counter: once a range ends there, working out its end plus
  // one to test the next id would overflow int64_t.
  const Case cases[] = {
      {{}, {}},
      {{{a, 3}, {a, 1}, {a, 2}, {a, 2}}, {{a, 1, 3}}},
      {{{a, 1}, {a, 3}}, {{a, 1, 1}, {a, 3, 3}}},
      {{{b, 1}, {a, 5}}, {{a, 5, 5}, {b, 1, 1}}},
      {{{kHighActor, 1}, {a, 2}, {kHighActor - 1, 4}},
       {{a, 2, 2}, {kHighActor - 1, 4, 4}, {kHighActor, 1, 1}}},
      {{{b, 2}, {a, 2}, {b, 1}, {a, 1}, {b, 4}, {a, 3}}, {{a, 1, 3}, {b, 1, 2}, {b, 4, 4}}},
      {{{a, kMaxI64}, {a, kMaxI64}, {a, kMaxI64 - 1}}, {{a, kMaxI64 - 1, kMaxI64}}},
      {{{a, 5}, {a, 5}, {a, 5}}, {{a, 5, 5}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ids_to_ranges(cases[i].ids), cases[i].want) << "case " << i;
  }
}

// The ranges cover exactly the ids, ascend by (actor, from), and never touch within an actor.
TEST(IdRangeTest, IdsToRangesProperty) {
  const uint32_t seed = 7001;
  std::mt19937_64 rng(seed);
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<ElementId> ids;
    std::set<ElementId> want;
    const size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) {
      // Six actors, three from 0 up and three from kHighActor up, with twelve counters each. So
      // few ids make repeats and neighbours common within at most 39 draws.
      ElementId id{(rng() % 2 ? kHighActor : 0) + rng() % 3, static_cast<int64_t>(1 + rng() % 12)};
      ids.push_back(id);
      want.insert(id);
    }
    const std::vector<IdRange> ranges = ids_to_ranges(ids);
    std::set<ElementId> got;
    for (size_t r = 0; r < ranges.size(); ++r) {
      // Expands the ranges back into single ids, so a lost id or an extra one shows up when the
      // sets are compared below.
      for (int64_t c = ranges[r].from; c <= ranges[r].to; ++c) got.insert({ranges[r].actor, c});
      if (r > 0) {
        const IdRange& prev = ranges[r - 1];
        // Strictly less after adding one: 1..3 followed by 5..6 passes, while 1..3 followed by
        // 4..6 fails because the two should have been joined into 1..6.
        const bool ascending = prev.actor < ranges[r].actor ||
                               (prev.actor == ranges[r].actor && prev.to + 1 < ranges[r].from);
        EXPECT_TRUE(ascending) << "seed " << seed << " iteration " << iter << " range " << r;
      }
    }
    EXPECT_EQ(got, want) << "seed " << seed << " iteration " << iter;
  }
}

// Deletions come as runs of consecutive counters in document order (typed text), pieces of
// several actors, repeated and overlapping ids: the ranges equal those of sorting every id.
TEST(IdRangeTest, IdsToRangesOfRunsEqualsSortingEachId) {
  // The plain way to get the answer: sort every id, then extend the last range or open a new one.
  // It takes its own copy of the ids, so the list handed to ids_to_ranges keeps its order.
  auto by_sorting = [](std::vector<ElementId> ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<IdRange> out;
    for (const ElementId& id : ids) {
      // Covers both a repeat (counter equal to the end) and the next counter (end plus one).
      // Counters here reach at most 60 + 29 = 89, so the addition cannot overflow.
      if (!out.empty() && out.back().actor == id.actor && id.counter <= out.back().to + 1) {
        out.back().to = std::max(out.back().to, id.counter);
        continue;
      }
      out.push_back(IdRange::make(id.actor, id.counter, id.counter));
    }
    return out;
  };
  const uint32_t seed = 7002;
  std::mt19937_64 rng(seed);
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<ElementId> ids;
    const size_t runs = 1 + rng() % 8;
    for (size_t r = 0; r < runs; ++r) {
      // A quarter of the runs belong to the two actors on either side of the sign bit, the rest to
      // actors 1 to 3, so runs of one actor often overlap.
      const ActorId actor = rng() % 4 == 0 ? kHighActor - rng() % 2 : 1 + rng() % 3;
      const int64_t from = 1 + static_cast<int64_t>(rng() % 60);
      const size_t len = 1 + rng() % 30;
      const bool down = rng() % 5 == 0;
      for (size_t k = 0; k < len; ++k) {
        // A descending run covers the same counters as an ascending one: from 10 with length 3
        // gives 12, 11, 10 instead of 10, 11, 12.
        const int64_t c =
            down ? from + static_cast<int64_t>(len - 1 - k) : from + static_cast<int64_t>(k);
        ids.push_back({actor, c});
      }
    }
    EXPECT_EQ(ids_to_ranges(ids), by_sorting(ids)) << "seed " << seed << " iteration " << iter;
  }
}

// ---- Version vectors ------------------------------------------------------------------------

TEST(VersionVectorTest, KeepsHighestCounterSeen) {
  // An actor without an entry reads as 0. Valid counters start at 1, so 0 cannot be mistaken for a
  // counter that was seen.
  VersionVector vv;
  EXPECT_EQ(vv.get(kHighActor), 0);
  vv.observe(kHighActor, 3);
  vv.observe(kHighActor, 9);  // beyond a gap still raises
  vv.observe(kHighActor, 5);
  vv.observe(2, 1);
  EXPECT_EQ(vv.get(kHighActor), 9);
  EXPECT_EQ(vv.get(2), 1);
  EXPECT_EQ(vv.get(3), 0);
  // Ordered by actor as unsigned numbers.
  ASSERT_EQ(vv.entries().size(), 2u);
  EXPECT_EQ(vv.entries().begin()->first, 2u);
}

// If a 0 were stored, get would answer the same but empty and == would not, and two vectors that
// have seen the same ids would compare as different.
TEST(VersionVectorTest, ObservingNothingAboveZeroAddsNoEntry) {
  VersionVector vv;
  vv.observe(4, 0);
  vv.observe(4, -5);
  EXPECT_TRUE(vv.empty());
  EXPECT_EQ(vv.get(4), 0);
  EXPECT_EQ(vv, VersionVector{});
}

// ---- Text order -----------------------------------------------------------------------------

// The oracle builds both encodings straight from code points, independently of the code under
// test (and of the text helpers, which may not be linked into every build of these tests).
std::string utf8(std::u32string_view cps) {
  // Expects no surrogates: one would come out as three bytes that are not valid UTF-8. The table
  // and random_text both keep clear of them.
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // For U+00E9 the top bits give 0xC0 | 0x03 = C3 and the low six give 0x80 | 0x29 = A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Code points from U+10000 up become units in D800 to DFFF, below the units E000 to FFFF. This is
// the one place where UTF-16 order and code point order part ways.
std::u16string utf16(std::u32string_view cps) {
  std::u16string out;
  for (char32_t cp : cps) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600 once 0x10000 is taken off; its upper ten bits, 0x3D, give D83D and
      // its lower ten, 0x200, give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

// compare_keys takes UTF-8 but must order as UTF-16 does. U+1F600 starts with byte F0 and U+FFFD
// with EF, so a plain byte comparison would put the emoji last, while its first unit D83D puts it
// first.
TEST(CompareKeysTest, Table) {
  using namespace std::literals;
  struct Case {
    std::u32string_view a, b;
    std::strong_ordering want;
  };
  const auto lt = std::strong_ordering::less;
  const auto eq = std::strong_ordering::equal;
  // The sv suffix keeps the length of a literal that holds NUL; without it the view would stop at
  // the first NUL and the case would compare other text.
  const Case cases[] = {
      {U"B", U"a", lt},
      {U"a", U"ab", lt},
      {U"z", U"é", lt},
      {U"\U0001F600", U"\uFFFD", lt},
      {U"\U0001F600", U"\uE000", lt},
      {U"\uD7FF", U"\U00010000", lt},
      {U"\u00FF", U"\u0100", lt},
      {U"\u07FF", U"\u0800", lt},
      {U"\uFFFF", U"\uFFFF\u0000"sv, lt},
      {U"\U0010FFFF", U"\uE000", lt},
      {U"\U00010000", U"\U0010FFFF", lt},
      {U"", U"\u0000"sv, lt},
      {U"", U"", eq},
      {U"abc", U"abc", eq},
      {U"títulos ☃ \U0001F600", U"títulos ☃ \U0001F600", eq},
      // Mismatches past the first 8 bytes and inside a multi-byte character.
      {U"0123456789abcdef\U0001F600x", U"0123456789abcdef\uE000", lt},
      {U"0123456789abcdef\U0001F600", U"0123456789abcdef\U0001F601", lt},
      {U"0123456\U0001F600", U"0123456\uFFFD", lt},
      {U"abcdefgh", U"abcdefghi", lt},
      {U"abcdefghZ", U"abcdefgha", lt},
  };
  for (const Case& c : cases) {
    const std::string a = utf8(c.a), b = utf8(c.b);
    EXPECT_EQ(compare_keys(a, b), c.want) << hex_dump(a) << " vs " << hex_dump(b);
    // Comparing 0 with an ordering turns it round: less becomes greater and equal stays equal.
    // Each row thus checks both directions.
    EXPECT_EQ(compare_keys(b, a), 0 <=> c.want) << hex_dump(b) << " vs " << hex_dump(a);
  }
}

std::u32string random_text(std::mt19937& rng) {
  // Code points that straddle every encoding length and the surrogate gap.
  static constexpr char32_t kEdges[] = {0x00,    0x7F,    0x80,    0x7FF,    0x800,  0xD7FE,
                                        0xD7FF,  0xE000,  0xE001,  0xFFFD,   0xFFFF, 0x10000,
                                        0x10001, 0x1F600, 0xFFFFF, 0x10FFFF, U'a',   U'B'};
  std::u32string out;
  const size_t len = rng() % 12;
  for (size_t i = 0; i < len; ++i) {
    switch (rng() % 6) {
      case 0:
        // Only the letters A to D, so two texts often agree for a few characters before they
        // differ.
        out.push_back(U'A' + rng() % 4);
        break;
      case 1:
        out.push_back(0x80 + rng() % (0x800 - 0x80));
        break;
      case 2: {
        // Draws from 0x800 to 0xF7FF, a span shortened by the 0x800 surrogates. Values from 0xD800
        // up then move by 0x800: 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF.
        char32_t cp = 0x800 + rng() % (0x10000 - 0x800 - 0x800);
        out.push_back(cp >= 0xD800 ? cp + 0x800 : cp);  // skip the surrogates
        break;
      }
      case 3:
        out.push_back(0x10000 + rng() % (0x110000 - 0x10000));
        break;
      default:
        // Taken for two of the six draws, so the boundary code points turn up more often than even
        // sampling would give.
        out.push_back(kEdges[rng() % std::size(kEdges)]);
        break;
    }
  }
  return out;
}

TEST(CompareKeysTest, MatchesUtf16OrderProperty) {
  const uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 20000; ++iter) {
    // A shared prefix of varying length makes the mismatch land at every offset.
    const std::u32string prefix = rng() % 2 ? random_text(rng) : std::u32string();
    const std::u32string a = prefix + random_text(rng);
    const std::u32string b = prefix + random_text(rng);
    // Compares char16_t units as unsigned numbers, which is the very order compare_keys has to
    // reproduce from the bytes.
    const std::strong_ordering want = utf16(a) <=> utf16(b);
    const std::string a8 = utf8(a), b8 = utf8(b);
    ASSERT_EQ(compare_keys(a8, b8), want) << "seed " << seed << " iteration " << iter << ": "
                                          << hex_dump(a8) << " vs " << hex_dump(b8);
  }
}

// Invalid UTF-8 must still give a consistent order, since callers hand the comparator to sorts.
TEST(CompareKeysTest, ArbitraryBytesGiveATotalOrder) {
  const uint32_t seed = 99;
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string s;
    const size_t len = rng() % 10;
    // Bytes E0 to FF span the point where the order departs from plain byte order. None is a
    // continuation byte, so no text but an empty one is valid UTF-8.
    for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(0xE0 + rng() % 0x20));
    texts.push_back(s);
  }
  std::sort(texts.begin(), texts.end(),
            [](const std::string& x, const std::string& y) { return compare_keys(x, y) < 0; });
  // Checks every pair and not just neighbours: if the comparison were not transitive, neighbours
  // could look sorted while two distant texts were out of order.
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i; j < texts.size(); ++j) {
      const auto ij = compare_keys(texts[i], texts[j]);
      EXPECT_TRUE(ij <= 0) << "seed " << seed << ": " << hex_dump(texts[i]) << " vs "
                           << hex_dump(texts[j]);
      // Only identical bytes may tie. Two different texts that compared equal would have no fixed
      // order between them after a sort.
      EXPECT_EQ(ij == 0, texts[i] == texts[j]);
    }
  }
}

// The integer prefixes the sorts compare first give compare_keys's answer on every pair: keys
// of code points across all encoding lengths, of arbitrary bytes (NUL and EE-FF among them),
// and keys equal over their first eight bytes.
TEST(CompareKeysTest, PrefixComparisonMatchesCompareKeys) {
  const uint32_t seed = 20261217;
  std::mt19937 rng(seed);
  // Mixes in NUL because a short key's prefix is filled with zeros: "a" and "a" followed by NUL
  // have the same prefix, and only the comparison of the full keys tells them apart.
  auto bytes = [&rng] {
    static constexpr unsigned char kBytes[] = {0x00, 0x01, 0x41, 0x7F, 0x80, 0xBF, 0xC3,
                                               0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xFF};
    std::string s;
    const size_t len = rng() % 12;
    for (size_t k = 0; k < len; ++k) {
      s.push_back(static_cast<char>(kBytes[rng() % std::size(kBytes)]));
    }
    return s;
  };
  for (int iter = 0; iter < 40000; ++iter) {
    std::string a, b;
    switch (iter % 3) {
      case 0:
        a = utf8(random_text(rng));
        b = utf8(random_text(rng));
        break;
      case 1:
        a = bytes();
        b = bytes();
        break;
      default: {
        // A shared start of eight bytes or more makes both prefixes equal, so the answer has to
        // come from the rest of the keys.
        const std::string shared = bytes();
        a = shared + bytes();
        b = shared + bytes();
        break;
      }
    }
    const auto want = compare_keys(a, b);
    ASSERT_EQ(compare_keys_with(key_order_prefix(a), a, key_order_prefix(b), b), want)
        << "seed " << seed << " iteration " << iter << ": " << hex_dump(a) << " vs " << hex_dump(b);
    // Equal prefixes must lead on to the full comparison and end in equal, for keys shorter than
    // eight bytes too.
    ASSERT_EQ(compare_keys_with(key_order_prefix(a), a, key_order_prefix(a), a),
              std::strong_ordering::equal);
  }
}

// The prefix of eight ASCII bytes is taken as one word; it must equal the prefix packed a byte at
// a time, for every length and wherever one byte of 0x80 or more (which ranks differently) sits.
TEST(CompareKeysTest, PrefixOfAsciiKeysMatchesPackedRanks) {
  // Ranks turn UTF-16 order into byte order: F0 to FF move down to EE to FD, and EE and EF move up
  // to FE and FF. So F0, which starts U+1F600, ranks EE, below the FF of EF, which starts U+FFFD.
  auto packed = [](std::string_view key) {
    uint64_t out = 0;
    for (size_t i = 0; i < std::min<size_t>(key.size(), 8); ++i) {
      uint8_t b = static_cast<uint8_t>(key[i]);
      uint8_t rank =
          b < 0xEE ? b : (b >= 0xF0 ? static_cast<uint8_t>(b - 2) : static_cast<uint8_t>(b + 0x10));
      // The first byte goes into the top eight bits, so comparing two integers compares the keys
      // from their first byte on. Places past the end of a short key stay zero.
      out |= uint64_t{rank} << (56 - 8 * i);
    }
    return out;
  };
  std::mt19937 rng(20261219);
  static constexpr unsigned char kHigh[] = {0x80, 0xC3, 0xED, 0xEE, 0xEF, 0xF0, 0xFF};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    // Lengths 0 to 13 fall below, at and above the eight bytes that the prefix holds.
    const size_t len = rng() % 14;
    for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(rng() % 0x80));
    // The high byte may land past the eighth position, where it must leave the prefix untouched.
    if (len > 0 && iter % 3 == 0) s[rng() % len] = static_cast<char>(kHigh[rng() % 7]);
    ASSERT_EQ(key_order_prefix(s), packed(s)) << "iteration " << iter << ": " << hex_dump(s);
  }
  // Here each rank is the byte itself: 'a' is 61 and '0' is 30. The two lines below show that
  // bytes after the eighth are dropped and that missing ones count as zero.
  EXPECT_EQ(key_order_prefix("a0123456"), 0x6130313233343536ull);
  EXPECT_EQ(key_order_prefix("a0123456zz"), 0x6130313233343536ull);
  EXPECT_EQ(key_order_prefix("a0"), 0x6130000000000000ull);
}

// ---- UUIDs ----------------------------------------------------------------------------------

constexpr std::string_view kDnsNamespace = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Hyphens are skipped wherever they stand, and what remains must be exactly 32 hex digits in
// either case. Several texts can therefore name one UUID.
TEST(UuidTest, Parse) {
  const UuidBytes dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  struct Case {
    std::string_view text;
    std::optional<UuidBytes> want;
  };
  const Case cases[] = {
      {kDnsNamespace, dns},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", dns},
      {"6ba7b8109dad11d180b400c04fd430c8", dns},
      {"-6ba7b810-9dad-11d1-80b4-00c04fd430c8--", dns},
      {"6-b-a7b8109dad11d180b400c04fd430c8", dns},
      {"6ba7b8109dad11d180b400c04fd430c", std::nullopt},    // 31 digits
      {"6ba7b8109dad11d180b400c04fd430c8a", std::nullopt},  // 33 digits
      {"6ba7b8109dad11d180b400c04fd430cg", std::nullopt},
      {"6ba7b8109dad11d180b400c04fd430 8", std::nullopt},
      {"6ba7b8109dad11d180b400c04fd430\xC3\xA9", std::nullopt},  // é: 32 bytes, not hex
      {"", std::nullopt},
      {"------", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_uuid(c.text), c.want) << c.text;
  }
  // Writing has a single form, lowercase with groups of 8, 4, 4, 4 and 12 digits, whichever
  // spelling was parsed.
  EXPECT_EQ(uuid_to_text(dns), kDnsNamespace);
}

// The namespace counts by its bytes, not its spelling, so the three forms of the DNS namespace
// derive the same UUID. Text that does not parse, such as an element id, gives the same result as
// naming UUID_FALLBACK_NAMESPACE outright.
TEST(UuidTest, DeriveV5) {
  struct Case {
    std::string_view ns, name, want;
  };
  const Case cases[] = {
      // RFC 4122 DNS namespace.
      {kDnsNamespace, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {"6ba7b8109dad11d180b400c04fd430c8", "www.example.com",
       "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "www.example.com",
       "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {UUID_FALLBACK_NAMESPACE, "comments", "84fe6fbf-5fc6-560d-b1b6-7c3d16c2727c"},
      // Not a UUID: the fallback namespace, never a failure.
      {"", "comments", "84fe6fbf-5fc6-560d-b1b6-7c3d16c2727c"},
      {"00000000000000ff:12", "comments", "84fe6fbf-5fc6-560d-b1b6-7c3d16c2727c"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "comments", "84fe6fbf-5fc6-560d-b1b6-7c3d16c2727c"},
      {"", "", "7d34373e-c24c-5707-a429-d14243a655b5"},
      // The name is bytes, NUL and non-UTF-8 included.
      {"", std::string_view("a\0b\xff", 4), "74235025-fa88-5eac-a970-6ca713b06ef7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_uuid_v5(c.ns, c.name), c.want) << c.ns << " / " << c.name;
  }
}

// Restores the system source after each test. The source belongs to the thread, so one left in
// place would feed its fixed bytes to later tests run on that thread.
class RandomSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { set_thread_random_source(nullptr); }

  // Fills each request with 00, 01, 02 and so on, starting again from 00 on every call, so
  // repeated draws give the same id.
  static void use_counting_source() {
    set_thread_random_source([](std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    });
  }
};

// The length is asserted first because the fixed positions read below, up to index 35, exist only
// in a text of 36 characters.
void expect_uuid_v4_shape(const std::string& u) {
  ASSERT_EQ(u.size(), 36u) << u;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are fixed at
  // 10, which leaves 8, 9, a or b.
  EXPECT_EQ(u[14], '4') << u;
  EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
}

TEST_F(RandomSourceTest, UuidV4Shape) {
  std::set<std::string> seen;
  std::set<char> variant_digits;
  for (int i = 0; i < 1000; ++i) {
    std::string u = new_uuid_v4();
    expect_uuid_v4_shape(u);
    // Read before the move on the next line, which may leave u empty.
    variant_digits.insert(u[19]);
    seen.insert(std::move(u));
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The two free bits beside the variant must stay random; with 1000 draws, missing one of the
  // four digits by chance is practically impossible.
  EXPECT_EQ(variant_digits.size(), 4u);
}

TEST_F(RandomSourceTest, UuidV4FromInjectedSource) {
  // All ones show which bits are cleared and all zeros which are set: byte 6 becomes 4f or 40, and
  // byte 8 becomes bf or 80. The other bytes pass through unchanged.
  set_thread_random_source([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });
  EXPECT_EQ(new_uuid_v4(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  set_thread_random_source([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0x00); });
  EXPECT_EQ(new_uuid_v4(), "00000000-0000-4000-8000-000000000000");
  // Byte 6 turns from 06 into 46 and byte 8 from 08 into 88; the rest keep their counting values.
  use_counting_source();
  EXPECT_EQ(new_uuid_v4(), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  // An empty source restores the system's.
  set_thread_random_source(nullptr);
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

TEST_F(RandomSourceTest, SourceIsPerThread) {
  use_counting_source();
  std::string other;
  // The new thread installs no source, so it draws from the system's. Joining before other is read
  // makes its write visible here.
  std::thread([&] { other = new_uuid_v4(); }).join();
  expect_uuid_v4_shape(other);
  EXPECT_NE(other, "00010203-0405-4607-8809-0a0b0c0d0e0f");
  // The calling thread still has its own source after the other thread has drawn.
  EXPECT_EQ(new_uuid_v4(), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST_F(RandomSourceTest, BlockIdShape) {
  // Every digit should show up at every position over many draws.
  std::vector<std::set<char>> digits(8);
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_block_id();
    ASSERT_EQ(id.size(), 8u) << id;
    for (size_t k = 0; k < 8; ++k) {
      ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      digits[k].insert(id[k]);
    }
  }
  // Sixteen values at each position means that both hex digits of every byte vary. The chance that
  // 2000 draws miss a given digit at a given position is (15/16)^2000, which is negligible.
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(digits[k].size(), 16u) << "position " << k;
}

TEST_F(RandomSourceTest, BlockIdTakesLowByteOfEachDraw) {
  use_counting_source();
  // Bytes 00 to 0f form four little-endian draws of four bytes, whose low bytes are 00, 04, 08 and
  // 0c; each gives two digits of the id.
  EXPECT_EQ(new_block_id(), "0004080c");
  set_thread_random_source([](std::span<uint8_t> out) {
    // Draws 0xa1b2c3d4, ... little-endian: only each draw's low byte counts.
    static constexpr uint8_t kDraws[] = {0xd4, 0xc3, 0xb2, 0xa1, 0x05, 0xff, 0xff, 0xff,
                                         0xff, 0x00, 0x00, 0x00, 0x7e, 0x01, 0x02, 0x03};
    // The copy below writes sixteen bytes whatever the span holds, so the size is checked first;
    // on a mismatch the assertion returns from the lambda before anything is written.
    ASSERT_EQ(out.size(), sizeof kDraws);
    std::copy(std::begin(kDraws), std::end(kDraws), out.begin());
  });
  EXPECT_EQ(new_block_id(), "d405ff7e");
}

// Both overloads, for byte spans and for text, add to the string and keep what it holds. A byte
// such as fe, negative where char is signed, must still give exactly two digits.
TEST(HexTest, AppendBytes) {
  std::string out = "x:";
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  hex_append_bytes(std::span<const uint8_t>(bytes), out);
  EXPECT_EQ(out, "x:000fa0ff5c");
  out.clear();
  // The explicit length 3 takes in the final NUL, which must come out as 00.
  hex_append_bytes(std::string_view("\x01\xfe\0", 3), out);
  EXPECT_EQ(out, "01fe00");
  // A default view has a null data pointer and length 0; it must add nothing.
  hex_append_bytes(std::string_view(), out);
  EXPECT_EQ(out, "01fe00");
}

}  // namespace
}  // namespace vell
