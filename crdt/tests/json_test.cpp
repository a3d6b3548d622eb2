#include "crdt/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vell {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string numbered(std::string_view prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

JsonValue parse_ok(std::string_view text) {
  auto v = json_from_slice(text);
  EXPECT_TRUE(v.has_value()) << "input: " << text << "\nerror: " << v.error().text();
  return v ? std::move(*v) : JsonValue();
}

// ---- number_to_text -------------------------------------------------------------------------

TEST(NumberToTextTest, Table) {
  struct Case {
    double x;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.001, "0.001"},
      {0.00123, "0.00123"},
      {0.0001, "1.0E-4"},
      {-0.000999, "-9.99E-4"},
      {123.456, "123.456"},
      {1234567.0, "1234567.0"},
      {9999999.0, "9999999.0"},
      {9999999.5, "9999999.5"},
      {10000000.0, "1.0E7"},
      {12345678.9, "1.23456789E7"},
      {9007199254740992.0, "9.007199254740992E15"},
      {1.5e300, "1.5E300"},
      {std::numeric_limits<double>::denorm_min(), "5.0E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.0, "-1.0"},
      {-2.5, "-2.5"},
      {1e6, "1000000.0"},
      {-9999999.0, "-9999999.0"},
      {-1e7, "-1.0E7"},
      {1e21, "1.0E21"},
      {120000000.0, "1.2E8"},
      {0.0009999999999999998, "9.999999999999998E-4"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_to_text(c.x), c.text) << "x = " << c.x;
  }
}

TEST(NumberToTextTest, AppendsToExistingText) {
  std::string out = "x=";
  number_append(out, 0.25);
  EXPECT_EQ(out, "x=0.25");
}

// Significant digits of a decimal text: without sign, point, exponent, leading or trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string d;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') d += c;
  }
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}

// The text reads back as the same double, through from_chars and through the JSON reader, with
// the digits of the shortest round-trip form.
TEST(NumberToTextTest, ReadsBackPropertyFixedSeed) {
  const uint64_t seed = 20240601;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    if (i % 4 == 1) x = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 70));
    if (i % 4 == 2) x = static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64));
    std::string text = number_to_text(x);
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(r.ec == std::errc{} && r.ptr == text.data() + text.size())
        << "seed " << seed << " i " << i << " text " << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x))
        << "seed " << seed << " i " << i << " text " << text;
    char shortest[64];
    auto sr = std::to_chars(shortest, shortest + sizeof shortest, x, std::chars_format::scientific);
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(shortest, sr.ptr)))
        << "seed " << seed << " i " << i << " text " << text;
    // The same double read by the JSON reader.
    auto parsed = json_from_slice(text);
    ASSERT_TRUE(parsed && parsed->is_double()) << "seed " << seed << " text " << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(parsed->raw_double()), std::bit_cast<uint64_t>(x)) << text;
  }
}

// ---- Values ---------------------------------------------------------------------------------

TEST(JsonValueTest, ConstructorsKeepNumberKinds) {
  struct Case {
    JsonValue value;
    JsonKind kind;
  } cases[] = {
      {JsonValue(), JsonKind::Null},
      {JsonValue(nullptr), JsonKind::Null},
      {JsonValue(false), JsonKind::Bool},
      {JsonValue(0), JsonKind::UInt},
      {JsonValue(5), JsonKind::UInt},
      {JsonValue(-5), JsonKind::Int},
      {JsonValue(5L), JsonKind::UInt},
      {JsonValue(-5L), JsonKind::Int},
      {JsonValue(int64_t{-1}), JsonKind::Int},
      {JsonValue(uint64_t{7}), JsonKind::UInt},
      {JsonValue(7u), JsonKind::UInt},
      {JsonValue(1.0), JsonKind::Double},
      {JsonValue(-0.0), JsonKind::Double},
      {JsonValue(std::nan("")), JsonKind::Null},
      {JsonValue(std::numeric_limits<double>::infinity()), JsonKind::Null},
      {JsonValue(-std::numeric_limits<double>::infinity()), JsonKind::Null},
      {JsonValue("s"), JsonKind::String},
      {JsonValue(std::string_view("s")), JsonKind::String},
      {JsonValue::array(), JsonKind::Array},
      {JsonValue::object(), JsonKind::Object},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].value.kind(), cases[i].kind) << "case " << i;
  }
}

// Objects of text entries built in one call against the same entries appended one by one: the
// same entries in the same order, the same text, and every key found (also past the 16 keys
// where an index is kept). Keys and texts of every length about the strings' inline room.
template <size_t... I>
JsonObject of_texts_at(const std::vector<std::pair<std::string, std::string>>& e,
                       std::index_sequence<I...>) {
  return JsonObject::of_texts({std::pair<std::string_view, std::string_view>(e[I].first,
                                                                             e[I].second)...});
}

template <size_t N>
void check_of_texts(std::mt19937_64& rng) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto random_text = [&](char base) {
    std::string t(rng() % 40, base);
    for (char& c : t) c = static_cast<char>(base + rng() % 26);
    // Now and then bytes a JSON text escapes, or beyond ASCII.
    if (!t.empty() && rng() % 4 == 0) t[rng() % t.size()] = "\"\\\n\x01\xc3"[rng() % 5];
    return t;
  };
  while (entries.size() < N) {
    std::string key = random_text('a');
    bool repeated = false;
    for (const auto& e : entries) repeated = repeated || e.first == key;
    if (!repeated) entries.emplace_back(std::move(key), random_text('A'));
  }
  const JsonObject built = of_texts_at(entries, std::make_index_sequence<N>());
  JsonObject pushed;
  for (const auto& [key, text] : entries) pushed.push_back_unchecked(key, JsonValue(text));
  ASSERT_EQ(built.size(), N);
  EXPECT_TRUE(json_identical(JsonValue(built), JsonValue(pushed)));
  EXPECT_EQ(json_to_vec(JsonValue(built)), json_to_vec(JsonValue(pushed)));
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(built.find_index(entries[i].first), std::optional<size_t>(i));
    ASSERT_NE(built.find(entries[i].first), nullptr);
    EXPECT_EQ(built.find(entries[i].first)->str_or("-"), entries[i].second);
  }
  EXPECT_EQ(built.find("no such key, longer than any"), nullptr);
  // A later key still goes through the index (or the list) as it would.
  JsonObject grown = built;
  grown.insert("zz-last", JsonValue(1));
  if (N > 0) grown.insert(entries[0].first, JsonValue(2));
  EXPECT_EQ(grown.size(), N + 1);
  EXPECT_EQ(grown.find("zz-last")->as_u64(), std::optional<uint64_t>(1));
  // The same entries appended after others (none, a few, or past the index's threshold).
  const size_t before = rng() % 20;
  JsonObject appended, pushed_after;
  for (size_t i = 0; i < before; ++i) {
    const std::string key = std::to_string(i) + "-0";  // no random key starts with a digit
    appended.push_back_unchecked(key, JsonValue(i));
    pushed_after.push_back_unchecked(key, JsonValue(i));
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    appended.append_texts({std::pair<std::string_view, std::string_view>(entries[I].first,
                                                                         entries[I].second)...});
  }(std::make_index_sequence<N>());
  for (const auto& [key, text] : entries) pushed_after.push_back_unchecked(key, JsonValue(text));
  EXPECT_TRUE(json_identical(JsonValue(appended), JsonValue(pushed_after)));
  for (size_t i = 0; i < before + N; ++i) {
    const std::string& key = pushed_after.entry(i).first;
    EXPECT_EQ(appended.find_index(key), std::optional<size_t>(i)) << key;
  }
  appended.insert("zz-last", JsonValue(3));
  EXPECT_EQ(appended.find_index("zz-last"), std::optional<size_t>(before + N));
}

TEST(JsonObjectTest, OfTextsMatchesEntriesAppendedOneByOneFixedSeed) {
  std::mt19937_64 rng(4004);
  for (int round = 0; round < 300; ++round) {
    check_of_texts<0>(rng);
    check_of_texts<1>(rng);
    check_of_texts<2>(rng);
    check_of_texts<3>(rng);
    check_of_texts<16>(rng);
    check_of_texts<17>(rng);
    check_of_texts<24>(rng);
  }
}

TEST(JsonValueTest, TextBuiltInPlaceMatchesTheTextMoved) {
  for (std::string_view t : {""sv, "a"sv, "fifteen bytes.."sv, "sixteen bytes..."sv,
                             "a text long enough for the heap, with \" and \xc3\xa9"sv}) {
    const JsonValue in_place(std::in_place_type<std::string>, t);
    EXPECT_TRUE(in_place.is_string());
    EXPECT_TRUE(json_identical(in_place, JsonValue(std::string(t))));
    EXPECT_EQ(in_place.str_or("-"), t);
  }
}

TEST(JsonValueTest, IntegerAccessors) {
  constexpr uint64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(JsonValue(kMaxI64).as_i64(), static_cast<int64_t>(kMaxI64));
  EXPECT_FALSE(JsonValue(kMaxI64 + 1).as_i64());
  EXPECT_FALSE(JsonValue(kMaxI64 + 1).is_i64());
  EXPECT_EQ(JsonValue(kMaxI64 + 1).as_u64(), kMaxI64 + 1);
  EXPECT_EQ(JsonValue(std::numeric_limits<int64_t>::min()).as_i64(),
            std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(JsonValue(-1).as_u64());
  EXPECT_FALSE(JsonValue(1.0).as_i64());
  EXPECT_FALSE(JsonValue(1.0).is_i64());
  EXPECT_EQ(JsonValue(-3).as_f64(), -3.0);
  EXPECT_FALSE(JsonValue("1").as_f64());
}

TEST(JsonValueTest, MemberAndElementAccess) {
  JsonValue v = parse_ok(R"({"a":[10,"x"],"b":true})");
  ASSERT_NE(v.get("a"), nullptr);
  EXPECT_EQ(v.get("a")->at(1)->str_or(""), "x");
  EXPECT_EQ(v.get("a")->at(2), nullptr);
  EXPECT_EQ(v.get("c"), nullptr);
  EXPECT_TRUE(v.get("b")->bool_or(false));
  EXPECT_EQ(v.get("a")->get("a"), nullptr);
  EXPECT_EQ(v.at(0), nullptr);
  EXPECT_EQ(v.get("a")->str_or("fallback"), "fallback");
}

// ---- Equality -------------------------------------------------------------------------------

TEST(JsonEqualityTest, Table) {
  struct Case {
    std::string_view a, b;
    bool eq, identical;
  } cases[] = {
      {"null", "null", true, true},
      {"null", "false", false, false},
      {"true", "true", true, true},
      {"true", "false", false, false},
      {"1", "1", true, true},
      {"1", "1.0", false, false},
      {"1.0", "1.0", true, true},
      {"1", "\"1\"", false, false},
      {"-1", "-1", true, true},
      {"-1", "18446744073709551615", false, false},
      {"0", "-0", true, true},
      {"0.0", "-0.0", true, false},
      {"0", "0.0", false, false},
      {"1.5", "1.5", true, true},
      {"1.5", "1.25", false, false},
      {"\"a\"", "\"a\"", true, true},
      {"\"a\"", "\"b\"", false, false},
      {"\"a\"", "\"a\\u0000\"", false, false},
      {"[]", "{}", false, false},
      {"[1,2]", "[1,2]", true, true},
      {"[1,2]", "[2,1]", false, false},
      {"[1,2]", "[1,2,3]", false, false},
      {"[1,[2,{}]]", "[1,[2,{}]]", true, true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true, false},
      {R"({"a":1})", R"({"a":1,"b":2})", false, false},
      {R"({"a":1,"b":2})", R"({"a":1})", false, false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false, false},
      {R"({"a":1})", R"({"a":1.0})", false, false},
      {R"({"a":{"x":1,"y":[2]}})", R"({"a":{"y":[2],"x":1}})", true, false},
      {R"([{"x":1,"y":2}])", R"([{"y":2,"x":1}])", true, false},
  };
  for (const Case& c : cases) {
    JsonValue a = parse_ok(c.a), b = parse_ok(c.b);
    EXPECT_EQ(json_value_eq(a, b), c.eq) << c.a << " vs " << c.b;
    EXPECT_EQ(json_value_eq(b, a), c.eq) << c.b << " vs " << c.a;
    EXPECT_EQ(json_identical(a, b), c.identical) << c.a << " vs " << c.b;
    EXPECT_EQ(json_identical(b, a), c.identical) << c.b << " vs " << c.a;
  }
}

TEST(JsonEqualityTest, LargeObjectsIgnoreKeyOrder) {
  JsonObject forward, backward;
  for (int i = 0; i < 100; ++i) forward.insert(numbered("k", i), JsonValue(i));
  for (int i = 99; i >= 0; --i) backward.insert(numbered("k", i), JsonValue(i));
  JsonValue a(forward), b(backward);
  EXPECT_TRUE(json_value_eq(a, b));
  EXPECT_FALSE(json_identical(a, b));
  backward.insert("k42", JsonValue(42.0));
  EXPECT_FALSE(json_value_eq(a, JsonValue(backward)));
}

// ---- JsonObject -----------------------------------------------------------------------------

// Every key is found at its position, and nothing else is found.
void expect_consistent(const JsonObject& o, std::string_view where) {
  for (size_t i = 0; i < o.size(); ++i) {
    const std::string& key = o.entry(i).first;
    ASSERT_EQ(o.find_index(key), i) << where << ": key " << key;
    ASSERT_EQ(o.find(key), &o.entry(i).second) << where;
  }
  EXPECT_FALSE(o.find_index("missing"));
  EXPECT_FALSE(o.contains(""));
}

TEST(JsonObjectTest, SmallObjectInsertReplaceErase) {
  JsonObject o;
  EXPECT_TRUE(o.empty());
  auto [i0, old0] = json_map_insert(o, "b", JsonValue(1));
  auto [i1, old1] = json_map_insert(o, "a", JsonValue(2));
  EXPECT_EQ(i0, 0u);
  EXPECT_EQ(i1, 1u);
  EXPECT_FALSE(old0);
  EXPECT_FALSE(old1);
  auto [i2, old2] = json_map_insert(o, "b", JsonValue("x"));
  EXPECT_EQ(i2, 0u);
  ASSERT_TRUE(old2);
  EXPECT_TRUE(json_identical(*old2, JsonValue(1)));
  EXPECT_EQ(json_to_vec(JsonValue(o)), R"({"b":"x","a":2})");
  auto gone = o.erase("b");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->str_or(""), "x");
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(json_to_vec(JsonValue(o)), R"({"a":2})");
}

TEST(JsonObjectTest, KeysWithSharedPrefixesAndNulBytes) {
  JsonObject o;
  std::vector<std::string> keys = {"",
                                   "a",
                                   "a\0"s,
                                   "a\0b"s,
                                   "a\0c"s,
                                   "abcdefgh",
                                   "abcdefghi",
                                   "abcdefghj",
                                   "abcdefgX",
                                   "é",
                                   "00000000000000ff:12"};
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < keys.size(); ++i)
      o.insert(keys[i] + std::string(static_cast<size_t>(round), 'z'), JsonValue(i));
  }
  ASSERT_EQ(o.size(), keys.size() * 3);  // past the index threshold
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const JsonValue* v = o.find(keys[i] + std::string(static_cast<size_t>(round), 'z'));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->as_u64(), i);
    }
  }
  EXPECT_FALSE(o.contains("a\0d"s));
  EXPECT_FALSE(o.contains("abcdefgY"));
}

TEST(JsonObjectTest, ThousandKeysThroughTheIndex) {
  const int n = 1000;
  JsonObject o;
  for (int i = 0; i < n; ++i) {
    auto [pos, old] = o.insert(numbered("key", i), JsonValue(i));
    ASSERT_EQ(pos, static_cast<size_t>(i));
    ASSERT_FALSE(old);
  }
  ASSERT_EQ(o.size(), static_cast<size_t>(n));
  expect_consistent(o, "after inserts");

  // Replace in place: position and stored key kept, old value returned.
  auto [pos, old] = o.insert("key500", JsonValue("new"));
  EXPECT_EQ(pos, 500u);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->as_u64(), 500u);
  EXPECT_EQ(o.size(), static_cast<size_t>(n));
  EXPECT_EQ(o.entry(500).first, "key500");
  EXPECT_EQ(o.find("key500")->str_or(""), "new");

  // Erase shifts later positions; the index follows.
  EXPECT_EQ(o.erase("key0")->as_u64(), 0u);
  EXPECT_EQ(o.find_index("key1"), 0u);
  EXPECT_EQ(o.find_index("key999"), static_cast<size_t>(n - 2));
  expect_consistent(o, "after erasing the first key");
  for (int i = 2; i < n; i += 2) ASSERT_TRUE(o.erase(numbered("key", i)));
  EXPECT_EQ(o.size(), static_cast<size_t>(n / 2));
  expect_consistent(o, "after erasing even keys");
  for (int i = 0; i < n; i += 2) EXPECT_FALSE(o.contains(numbered("key", i)));

  // Copy: independent, both searchable.
  JsonObject copy = o;
  copy.insert("extra", JsonValue(1));
  copy.insert("key1", JsonValue(-1));
  EXPECT_FALSE(o.contains("extra"));
  EXPECT_EQ(o.find("key1")->as_u64(), 1u);
  EXPECT_EQ(copy.find("key1")->as_i64(), -1);
  expect_consistent(o, "original after copy");
  expect_consistent(copy, "copy");

  JsonObject assigned;
  assigned.insert("old", JsonValue(0));
  assigned = copy;
  EXPECT_FALSE(assigned.contains("old"));
  expect_consistent(assigned, "copy-assigned");

  // Move: the index moves with the entries; the source stays usable.
  JsonObject moved = std::move(copy);
  EXPECT_EQ(moved.size(), static_cast<size_t>(n / 2 + 1));
  expect_consistent(moved, "moved");
  copy = JsonObject();
  copy.insert("again", JsonValue(1));
  EXPECT_EQ(copy.find_index("again"), 0u);
  JsonObject move_assigned;
  move_assigned = std::move(moved);
  expect_consistent(move_assigned, "move-assigned");
  EXPECT_TRUE(move_assigned.contains("extra"));

  // Shrink below the index threshold and grow past it again.
  std::vector<std::string> keys;
  for (const auto& e : o) keys.push_back(e.first);
  for (size_t i = 0; i + 5 < keys.size(); ++i) ASSERT_TRUE(o.erase(keys[i]));
  EXPECT_EQ(o.size(), 5u);
  expect_consistent(o, "shrunk");
  for (int i = 0; i < 40; ++i) o.insert(numbered("grow", i), JsonValue(i));
  expect_consistent(o, "grown again");
  EXPECT_EQ(o.entry(0).first, keys[keys.size() - 5]);
}

TEST(JsonObjectTest, ValueHoldingLargeObjectCopiesAndMoves) {
  JsonObject big;
  for (int i = 0; i < 64; ++i) big.insert(numbered("k", i), JsonValue(i));
  JsonValue v(big);
  JsonValue copy = v;
  JsonArray arr;
  for (int i = 0; i < 10; ++i) arr.push_back(v);  // reallocation moves the objects
  for (const JsonValue& e : arr) {
    ASSERT_TRUE(e.get("k63"));
    EXPECT_EQ(e.get("k63")->as_u64(), 63u);
  }
  EXPECT_TRUE(json_identical(copy, arr.back()));
}

// ---- Writer ---------------------------------------------------------------------------------

TEST(JsonWriterTest, ObjectWithEscapesAndNumbers) {
  JsonObject o;
  JsonArray b = {JsonValue(1), JsonValue(-2), JsonValue(0.5)};
  json_map_insert(o, "b", JsonValue(std::move(b)));
  json_map_insert(o, "a", JsonValue("x\"y\x01\xC3\xA9"));
  json_map_insert(o, "d", JsonValue(100.0));
  json_map_insert(o, "i", JsonValue(100));
  EXPECT_EQ(json_to_vec(JsonValue(std::move(o))),
            "{\"b\":[1,-2,0.5],\"a\":\"x\\\"y\\u0001\xC3\xA9\",\"d\":100.0,\"i\":100}");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0"s, R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"0123456789abcdef\"0123456789", R"("0123456789abcdef\"0123456789")"},
      {"01234567\n", R"("01234567\n")"},
      {"\xE2\x80\xA8 line separator stays raw", "\"\xE2\x80\xA8 line separator stays raw\""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix";
    json_write_str(out, c.in);
    EXPECT_EQ(out, "prefix" + c.out);
  }
}

std::string reference_escape(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The word-at-a-time scan must find every byte to escape, at every offset.
TEST(JsonWriterTest, EscapesMatchByteByByteReferenceFixedSeed) {
  const uint32_t seed = 7;
  std::mt19937 rng(seed);
  const char alphabet[] = {'a', 'b', '"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff'};
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng() % 40, 'x');
    for (char& c : s) {
      c = rng() % 4 == 0 ? alphabet[rng() % std::size(alphabet)] : static_cast<char>(rng() % 256);
    }
    std::string out;
    json_write_str(out, s);
    ASSERT_EQ(out, reference_escape(s)) << "seed " << seed << " i " << i;
  }
}

// ---- Reader: accepted texts -----------------------------------------------------------------

TEST(JsonReaderTest, WhitespaceAroundOneValue) {
  EXPECT_TRUE(json_from_slice("  {}\n"));
  EXPECT_TRUE(json_from_slice("\t\r\n [ ] \r\n"));
  EXPECT_FALSE(json_from_slice("{}a"));
  EXPECT_FALSE(json_from_slice("{}{}"));
  EXPECT_FALSE(json_from_slice("{} {}"));
}

// Canonical texts: reading and writing gives the same bytes.
TEST(JsonReaderTest, CanonicalTextsRoundTripByteForByte) {
  const std::string_view cases[] = {
      "null",
      "true",
      "false",
      "0",
      "1",
      "-1",
      "1.0",
      "0.0",
      "-0.0",
      "18446744073709551615",
      "-9223372036854775808",
      "1.0E-4",
      "1.5E300",
      "-2.2250738585072014E-308",
      "0.30000000000000004",
      "9.007199254740992E15",
      "5.0E-324",
      "1234567.0",
      R"("")",
      "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0000\\u001f\x7f \xC3\xA9 \xF0\x9F\x98\x80\"",
      "[]",
      "{}",
      R"([1,1.0,-1,"1",null,true,false])",
      R"({"b":1,"a":2,"":{}})",
      R"([[[]],{"x":[{}]},[{"y":[]}]])",
      R"({"p":["b","00000000000000ff:12","t"],"v":{"k":null,"n":-0.5},"l":123})",
      R"({"z":0,"y":1,"x":2,"w":3,"v":4,"u":5,"t":6,"s":7,"r":8,"q":9,"p":10,"o":11,"n":12,"m":13,"l":14,"k":15,"j":16,"i":17,"h":18})",
  };
  for (std::string_view text : cases) {
    JsonValue v = parse_ok(text);
    EXPECT_EQ(json_to_vec(v), text);
  }
}

TEST(JsonReaderTest, NonCanonicalTextsWriteCanonically) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" {} \n", "{}"},
      {"[ 1 ,\t2 ]", "[1,2]"},
      {"{ \"a\" : 1 }", R"({"a":1})"},
      {"1E2", "100.0"},
      {"1e+2", "100.0"},
      {"1e-4", "1.0E-4"},
      {"-0", "0"},
      {"0.10", "0.1"},
      {"1.000", "1.0"},
      {"0.000001e3", "0.001"},
      {"18446744073709551616", "1.8446744073709552E19"},
      {"-9223372036854775809", "-9.223372036854776E18"},
      {"123456789012345678901234567890", "1.2345678901234568E29"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1.7976931348623157e308", "1.7976931348623157E308"},
      {R"("\u0041\/")", R"("A/")"},
      {R"("\u00e9\u00E9")", "\"\xC3\xA9\xC3\xA9\""},
      {R"("\u20ac")", "\"\xE2\x82\xAC\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""},
      {R"("\u007f")", "\"\x7f\""},
      {R"("\u001F")", R"("\u001f")"},
      {R"("\u0008\u000c")", R"("\b\f")"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"a":[]})", R"({"a":[]})"},
      {R"({"a":{"x":1},"b":[1,2],"a":{"y":[3,{"z":"s"}]}})",
       R"({"a":{"y":[3,{"z":"s"}]},"b":[1,2]})"},
      {R"([{"a":1,"a":{"b":2,"b":[{"c":3,"c":4}]}},{"a":5}])",
       R"([{"a":{"b":[{"c":4}]}},{"a":5}])"},
  };
  for (const Case& c : cases) {
    auto v = json_from_slice(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(json_to_vec(*v), c.out) << "input " << c.in;
  }
}

TEST(JsonReaderTest, NumberKinds) {
  struct Case {
    std::string_view text;
    JsonKind kind;
  } cases[] = {
      {"0", JsonKind::UInt},
      {"-0", JsonKind::UInt},
      {"42", JsonKind::UInt},
      {"9223372036854775808", JsonKind::UInt},
      {"18446744073709551615", JsonKind::UInt},
      {"18446744073709551616", JsonKind::Double},
      {"99999999999999999999", JsonKind::Double},
      {"-1", JsonKind::Int},
      {"-9223372036854775808", JsonKind::Int},
      {"-9223372036854775809", JsonKind::Double},
      {"1.0", JsonKind::Double},
      {"1e0", JsonKind::Double},
      {"1E2", JsonKind::Double},
      {"-0.0", JsonKind::Double},
      {"0e5", JsonKind::Double},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(parse_ok("-9223372036854775808").raw_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_ok("18446744073709551615").raw_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::signbit(parse_ok("-0.0").raw_double()));
}

TEST(JsonReaderTest, DuplicateKeysReplaceInPlaceInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += numbered("\"k", i) + numbered("\":", i) + ",";
  text += "\"k3\":\"again\",\"k39\":true}";
  JsonValue v = parse_ok(text);
  const JsonObject& o = *v.as_object();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(o.find_index("k3"), 3u);
  EXPECT_EQ(o.find("k3")->str_or(""), "again");
  EXPECT_EQ(o.find_index("k39"), 39u);
  EXPECT_TRUE(o.find("k39")->bool_or(false));
}

TEST(JsonReaderTest, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_from_slice(nested(kJsonMaxDepth)));
  auto err = json_from_slice(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "recursion limit exceeded");
  EXPECT_EQ(err.error().line, 1u);
  EXPECT_EQ(err.error().column, kJsonMaxDepth + 1);

  // Objects and arrays count alike.
  std::string mixed;
  for (size_t i = 0; i < kJsonMaxDepth / 2; ++i) mixed += "{\"a\":[";
  std::string closed = mixed + "0";
  for (size_t i = 0; i < kJsonMaxDepth / 2; ++i) closed += "]}";
  EXPECT_TRUE(json_from_slice(closed));
  auto deeper = json_from_slice(mixed + "[0]");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message, "recursion limit exceeded");
  EXPECT_EQ(deeper.error().column, mixed.size() + 1);

  // One bracket per line: the failure is on line 129.
  std::string lines;
  for (size_t i = 0; i <= kJsonMaxDepth; ++i) lines += "[\n";
  auto on_lines = json_from_slice(lines);
  ASSERT_FALSE(on_lines);
  EXPECT_EQ(on_lines.error().line, kJsonMaxDepth + 1);
  EXPECT_EQ(on_lines.error().column, 1u);

  // Far deeper input stops at the limit instead of exhausting the stack.
  EXPECT_FALSE(json_from_slice(std::string(1'000'000, '[')));
}

// ---- Reader: refused texts ------------------------------------------------------------------

TEST(JsonReaderTest, MalformedInputs) {
  struct Case {
    std::string in;
    std::string_view message;
    size_t line, column;
  } cases[] = {
      {"", "EOF while parsing a value", 1, 1},
      {"   ", "EOF while parsing a value", 1, 4},
      {"{}a", "trailing characters", 1, 3},
      {"{} x", "trailing characters", 1, 4},
      {"{}{}", "trailing characters", 1, 3},
      {"1 2", "trailing characters", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"[,1]", "expected value", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1.", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "invalid number", 1, 3},
      {"1e+", "invalid number", 1, 4},
      {"[1e400]", "number out of range", 1, 2},
      {"-1e400", "number out of range", 1, 1},
      {"1.8e308", "number out of range", 1, 1},
      {".5", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"-Infinity", "invalid number", 1, 2},
      {"'a'", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"\v{}", "expected value", 1, 1},
      {"\0"s, "expected value", 1, 1},
      {"tru", "EOF while parsing a value", 1, 4},
      {"trux", "invalid literal", 1, 4},
      {"nul", "EOF while parsing a value", 1, 4},
      {"False", "expected value", 1, 1},
      {"[", "EOF while parsing a list", 1, 2},
      {"[1", "EOF while parsing a list", 1, 3},
      {"[1,", "EOF while parsing a list", 1, 4},
      {"{", "EOF while parsing an object", 1, 2},
      {R"({"a")", "EOF while parsing an object", 1, 5},
      {R"({"a":)", "EOF while parsing a value", 1, 6},
      {R"({"a":1)", "EOF while parsing an object", 1, 7},
      {R"("abc)", "EOF while parsing a string", 1, 5},
      {R"("abc\)", "EOF while parsing a string", 1, 6},
      {R"("\u12)", "EOF while parsing a string", 1, 6},
      {R"("a\x")", "invalid escape", 1, 4},
      {R"("\U0041")", "invalid escape", 1, 3},
      {R"("\u12G4")", "invalid escape", 1, 6},
      {R"("\ud800")", "lone surrogate in hex escape", 1, 8},
      {R"("\udc00")", "lone surrogate in hex escape", 1, 8},
      {R"("\ude00\ud83d")", "lone surrogate in hex escape", 1, 8},
      {R"("\ud800\u0041")", "lone surrogate in hex escape", 1, 14},
      {R"("\ud800\ud800")", "lone surrogate in hex escape", 1, 14},
      {R"("\ud800x")", "lone surrogate in hex escape", 1, 8},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"\"\0\""s, "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"\"\xC3\"", "invalid UTF-8", 1, 2},
      {"\"\xC3", "invalid UTF-8", 1, 2},
      {"\"\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xC0\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xC1\xBF\"", "invalid UTF-8", 1, 2},
      {"\"\xE0\x9F\xBF\"", "invalid UTF-8", 1, 2},
      {"\"\xED\xA0\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xF0\x8F\xBF\xBF\"", "invalid UTF-8", 1, 2},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xF5\x80\x80\x80\"", "invalid UTF-8", 1, 2},
      {"\"\xFF\"", "invalid UTF-8", 1, 2},
      {"\"0123456789abc\xE2\x82\"", "invalid UTF-8", 1, 15},
      {"\"ok \xC3\xA9 then \xC3\x28\"", "invalid UTF-8", 1, 13},
      {"\xC3\xA9", "expected value", 1, 1},
      // Line counting: only line feeds start a line; the column restarts after each.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"[\n1,\n2,\n]", "trailing comma", 4, 1},
      {"\r\n{}\r\nx", "trailing characters", 3, 1},
      {"\r{}x", "trailing characters", 1, 4},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"[\n\"\xC3\xA9\",\n01]", "invalid number", 3, 2},
      {"{\n\n", "EOF while parsing an object", 3, 1},
  };
  for (const Case& c : cases) {
    auto v = json_from_slice(c.in);
    ASSERT_FALSE(v) << "accepted: " << c.in;
    EXPECT_EQ(v.error().message, c.message) << "input: " << c.in;
    EXPECT_EQ(v.error().line, c.line) << "input: " << c.in;
    EXPECT_EQ(v.error().column, c.column) << "input: " << c.in;
  }
}

TEST(JsonErrorTest, Text) {
  EXPECT_EQ((JsonError{"expected value", 2, 5}).text(), "expected value at line 2 column 5");
  EXPECT_EQ((JsonError{"expected value", 0, 0}).text(), "expected value");
  EXPECT_EQ(json_from_slice("{}x").error().text(), "trailing characters at line 1 column 3");
}

// Well-formed UTF-8 of every length is taken as it stands, also at the end of a long span.
TEST(JsonReaderTest, ValidUtf8Accepted) {
  const std::string_view cases[] = {"\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",
                                    "\xEC\xBF\xBF",     "\xED\x9F\xBF",     "\xEE\x80\x80",
                                    "\xEF\xBF\xBF",     "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF",
                                    "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBC",     "\xC3\xA9t\xC3\xA9"};
  for (std::string_view s : cases) {
    for (std::string_view pad : {"", "0123456789abcdef"}) {
      std::string want(pad);
      want += s;
      std::string text = "\"";
      text += want;
      text += '"';
      EXPECT_EQ(parse_ok(text).str_or(""), want);
    }
  }
}

// ---- Round trips of generated values --------------------------------------------------------

class ValueGen {
 public:
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  JsonValue value(int depth) {
    switch (rng_() % (depth > 4 ? 6 : 8)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(rng_() % 2 == 0);
      case 2:
        return JsonValue(static_cast<uint64_t>(rng_() >> (rng_() % 64)));
      case 3:
        return JsonValue(
            static_cast<long long>(-1 - static_cast<int64_t>(rng_() >> (1 + rng_() % 63))));
      case 4: {
        double d = rng_() % 2 ? std::bit_cast<double>(rng_())
                              : static_cast<double>(rng_() % 100000) / 64.0;
        return JsonValue(d);  // non-finite patterns become null
      }
      case 5:
        return JsonValue(text());
      case 6: {
        JsonArray a;
        for (size_t n = rng_() % 6; n > 0; --n) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        for (size_t n = rng_() % (rng_() % 8 == 0 ? 40 : 6); n > 0; --n)
          o.insert(text(), value(depth + 1));
        return JsonValue(std::move(o));
      }
    }
  }

  // Valid UTF-8 with controls, quotes, escapes and characters of every length.
  std::string text() {
    static const std::string_view pieces[] = {"a",
                                              "Z",
                                              "0",
                                              " ",
                                              "\"",
                                              "\\",
                                              "/",
                                              "\n",
                                              "\t",
                                              "\x01",
                                              "\x1f",
                                              "\x7f",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              "\xEF\xBF\xBC",
                                              "00000000000000ff:12",
                                              "\0"sv};
    std::string s;
    for (size_t n = rng_() % 12; n > 0; --n) {
      s.append(pieces[rng_() % std::size(pieces)]);
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Writes the value as JSON text with random whitespace, and with some object keys written twice:
// first with a decoy value at the key's own position, then again with the real value after all
// other entries. Reading it must give the value back.
class DecoyWriter {
 public:
  explicit DecoyWriter(uint64_t seed) : rng_(seed), gen_(seed + 1) {}

  void write(std::string& out, const JsonValue& v) {
    ws(out);
    if (const JsonArray* a = v.as_array()) {
      out += '[';
      for (size_t i = 0; i < a->size(); ++i) {
        if (i > 0) out += ',';
        write(out, (*a)[i]);
      }
      ws(out);
      out += ']';
    } else if (const JsonObject* o = v.as_object()) {
      out += '{';
      std::vector<size_t> repeated;
      bool first = true;
      auto entry = [&](const std::string& key, const JsonValue& value) {
        if (!first) out += ',';
        first = false;
        ws(out);
        json_write_str(out, key);
        ws(out);
        out += ':';
        write(out, value);
      };
      for (size_t i = 0; i < o->size(); ++i) {
        if (rng_() % 4 == 0) {
          repeated.push_back(i);
          entry(o->entry(i).first, gen_.value(3));
        } else {
          entry(o->entry(i).first, o->entry(i).second);
        }
      }
      for (size_t i : repeated) entry(o->entry(i).first, o->entry(i).second);
      ws(out);
      out += '}';
    } else {
      json_write(out, v);
    }
    ws(out);
  }

 private:
  void ws(std::string& out) {
    static const char kWs[] = {' ', '\t', '\n', '\r'};
    if (rng_() % 3 == 0) out += kWs[rng_() % 4];
  }

  std::mt19937_64 rng_;
  ValueGen gen_;
};

TEST(JsonRoundTripTest, RepeatedKeysAndWhitespaceFixedSeed) {
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    ValueGen gen(seed);
    JsonValue v = gen.value(0);
    std::string text;
    DecoyWriter(seed).write(text, v);
    auto back = json_from_slice(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().text() << "\n" << text;
    ASSERT_TRUE(json_identical(v, *back)) << "seed " << seed << "\n" << text;
  }
}

struct RepeatWant {
  std::string key;
  size_t depth;
  size_t offset;
};
struct RepeatCase {
  const char* text;
  std::vector<RepeatWant> want;
};

TEST(JsonRepeatedKeysTest, FindsEveryRepeatWithItsDepthAndPlace) {
  const RepeatCase cases[] = {
      {R"(1)", {}},
      {R"({})", {}},
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {{"a", 0, 7}}},
      {R"({"a":1,"b":2,"a":3,"a":4})", {{"a", 0, 13}, {"a", 0, 19}}},
      // Objects side by side, and strings in value places, are not repeats.
      {R"([{"x":1},{"x":2}])", {}},
      {R"({"k":"a","a":1,"l":["k","k"]})", {}},
      {R"("{\"a\":1,\"a\":2}")", {}},
      // Keys compare unescaped.
      {R"({"\u0061":1,"a":2})", {{"a", 0, 12}}},
      {R"({"a\"":1,"a\"":2})", {{"a\"", 0, 9}}},
      // Nested objects, in document order.
      {R"({"a":{"b":1,"b":2},"a":3})", {{"b", 1, 12}, {"a", 0, 19}}},
      {R"({"a":[1,{"c":0,"c":1}],"b":{}})", {{"c", 2, 15}}},
      {" { \"a\" : 1 ,\n \"a\" : 2 } ", {{"a", 0, 14}}},
      // Strings longer than a word: an escaped quotation mark or backslash past the first
      // eight bytes, and bytes above 0x7F.
      {R"({"a key longer than eight \"a\":1, bytes":1,"a":2})", {}},
      {R"({"v":"12345678\\","a":1,"a":2})", {{"a", 0, 24}}},
      {R"({"ñandú ñandú ñandú":1,"ñandú ñandú ñandú":2})", {{"ñandú ñandú ñandú", 0, 29}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(json_from_slice(c.text).has_value());
    std::vector<JsonRepeatedKey> got = json_repeated_keys(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key);
      EXPECT_EQ(got[i].depth, c.want[i].depth);
      EXPECT_EQ(got[i].offset, c.want[i].offset);
    }
  }
}

// The end and the path say which record a repeat belongs to, for readers of records nested in
// a larger file.
TEST(JsonRepeatedKeysTest, GivesTheEndOfTheRepeatAndThePathToItsObject) {
  struct PathCase {
    const char* text;
    size_t end;
    std::vector<std::string> path;
  };
  const PathCase cases[] = {
      {R"({"a":1,"a":2})", 10, {}},
      {R"({"a\"":1,"a\"":2})", 14, {}},
      {R"({"a":{"b":1,"b":2},"a":3})", 15, {"a"}},
      {R"({"a":[1,{"c":0,"c":1}],"b":{}})", 18, {"a", "1"}},
      {R"([{"x":1},{"x":2,"x":3}])", 19, {"1"}},
      {R"({"s":{"w":{"x":1,"y":2,"x":3}}})", 26, {"s", "w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(json_from_slice(c.text).has_value());
    std::vector<JsonRepeatedKey> got = json_repeated_keys(c.text);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].end, c.end);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].path.size(), got[0].depth);
  }
}

TEST(JsonRepeatedKeysTest, TheWritersTextRepeatsNothingFixedSeed) {
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    std::string text = json_to_vec(ValueGen(seed).value(0));
    EXPECT_TRUE(json_repeated_keys(text).empty()) << "seed " << seed << "\n" << text;
  }
}

TEST(JsonRoundTripTest, GeneratedValuesFixedSeed) {
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    ValueGen gen(seed);
    JsonValue v = gen.value(0);
    std::string text = json_to_vec(v);
    auto back = json_from_slice(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().text() << "\n" << text;
    ASSERT_TRUE(json_identical(v, *back)) << "seed " << seed << "\n" << text;
    ASSERT_TRUE(json_value_eq(v, *back)) << "seed " << seed;
    ASSERT_EQ(json_to_vec(*back), text) << "seed " << seed;
  }
}

// ---- Lenient readers ------------------------------------------------------------------------

TEST(JsonLenientTest, I64) {
  struct Case {
    std::optional<JsonValue> value;  // none = absent
    std::variant<int64_t, std::string_view> want;
  } cases[] = {
      {JsonValue(42), int64_t{42}},
      {JsonValue(-7), int64_t{-7}},
      {JsonValue("42"), int64_t{42}},
      {JsonValue("+42"), int64_t{42}},
      {JsonValue("-42"), int64_t{-42}},
      {JsonValue("007"), int64_t{7}},
      {JsonValue("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {JsonValue("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {JsonValue(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min()},
      {JsonValue(uint64_t{9223372036854775807u}), std::numeric_limits<int64_t>::max()},
      {JsonValue(" 42"), "número"},
      {JsonValue("42 "), "número"},
      {JsonValue(""), "número"},
      {JsonValue("+"), "número"},
      {JsonValue("-"), "número"},
      {JsonValue("+-4"), "número"},
      {JsonValue("-+4"), "número"},
      {JsonValue("++4"), "número"},
      {JsonValue("4.0"), "número"},
      {JsonValue("1e3"), "número"},
      {JsonValue("0x10"), "número"},
      {JsonValue("9223372036854775808"), "número"},
      {JsonValue("-9223372036854775809"), "número"},
      {JsonValue(42.0), "número"},
      {JsonValue(uint64_t{18446744073709551615u}), "número"},
      {JsonValue(uint64_t{9223372036854775808u}), "número"},
      {JsonValue(true), "falta un número"},
      {JsonValue(), "falta un número"},
      {JsonValue::array(), "falta un número"},
      {JsonValue::object(), "falta un número"},
      {std::nullopt, "falta un número"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto got = json_i64(c.value ? &*c.value : nullptr);
    if (const int64_t* want = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(got) << "case " << i << ": " << got.error();
      EXPECT_EQ(*got, *want) << "case " << i;
    } else {
      ASSERT_FALSE(got) << "case " << i << " gave " << *got;
      EXPECT_EQ(got.error(), std::get<std::string_view>(c.want)) << "case " << i;
    }
  }
}

TEST(JsonLenientTest, TextAndScalarToString) {
  struct Case {
    std::optional<JsonValue> value;
    std::optional<std::string> text;    // none = "falta un texto"
    std::optional<std::string> scalar;  // json_scalar_to_string
  } cases[] = {
      {JsonValue("abc"), "abc", "abc"},
      {JsonValue(""), "", ""},
      {JsonValue(12), "12", "12"},
      {JsonValue(-12), "-12", "-12"},
      {JsonValue(uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
      {JsonValue(12.0), "12.0", "12.0"},
      {JsonValue(0.0001), "1.0E-4", "1.0E-4"},
      {JsonValue(true), std::nullopt, "true"},
      {JsonValue(false), std::nullopt, "false"},
      {JsonValue(), std::nullopt, "null"},
      {JsonValue::array(), std::nullopt, std::nullopt},
      {JsonValue::object(), std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto text = json_text(&*c.value);
    if (c.text) {
      ASSERT_TRUE(text) << "case " << i;
      EXPECT_EQ(*text, *c.text) << "case " << i;
    } else {
      ASSERT_FALSE(text) << "case " << i;
      EXPECT_EQ(text.error(), "falta un texto") << "case " << i;
    }
    EXPECT_EQ(json_scalar_to_string(*c.value), c.scalar) << "case " << i;
  }
  auto absent = json_text(nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "falta un texto");
}

TEST(JsonLenientTest, NumberTextOfDoubleReadsBack) {
  for (double x : {0.1, -1.5e-10, 123456789.123, 1e300, 5e-324}) {
    std::string text = json_number_text(JsonValue(x));
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, x) << text;
  }
  EXPECT_EQ(json_number_text(JsonValue(-9)), "-9");
  EXPECT_EQ(json_number_text(JsonValue(9)), "9");
}

}  // namespace
}  // namespace vell
