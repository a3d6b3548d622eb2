/*
 * Checks container paths as values and as JSON. A path is a list of byte strings, and the
 * boundaries between them count in equality, hashing and output alike. The JSON reader turns
 * scalar items into text and gives no path for other input, while the writer emits compact arrays
 * of strings. The last test joins the two, so that a written path reads back as itself.
 */
#include "crdt/path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/json.hpp"

namespace vell {
namespace {

using Segments = std::vector<std::string>;

TEST(ContainerPathTest, SegmentsInOrder) {
  EXPECT_EQ(crdt_path1("title").segments(), Segments({"title"}));
  EXPECT_EQ(crdt_path2("m", "icon").segments(), Segments({"m", "icon"}));
  EXPECT_EQ(crdt_path3("b", "00000000000000ff:1", "t").segments(),
            Segments({"b", "00000000000000ff:1", "t"}));
  EXPECT_EQ(crdt_path4("a", "", "c", "d").segments(), Segments({"a", "", "c", "d"}));
  const ContainerPath p{"b", "x", "t"};
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "b");
  EXPECT_EQ(p[2], "t");
  EXPECT_TRUE(ContainerPath{}.empty());
}

TEST(ContainerPathDeathTest, IndexPastTheEndPanics) {
  // Index 2 is the first one past a path of two segments, and index 0 is already past an empty
  // path.
  const ContainerPath p = crdt_path2("m", "icon");
  EXPECT_DEATH((void)p[2], "segmento de ruta fuera de rango");
  EXPECT_DEATH((void)ContainerPath{}[0], "segmento de ruta fuera de rango");
}

TEST(ContainerPathTest, EqualityAndHash) {
  struct Case {
    ContainerPath a, b;
    bool equal;
  };
  // "ab","c" and "a","bc" both join to "abc", and an empty path differs from one holding an empty
  // segment, so comparing joined text would not be enough.
  const Case cases[] = {
      {crdt_path2("m", "icon"), ContainerPath{"m", "icon"}, true},
      {ContainerPath{}, ContainerPath{}, true},
      {crdt_path2("ab", "c"), crdt_path2("a", "bc"), false},
      {crdt_path1("abc"), crdt_path2("ab", "c"), false},
      {ContainerPath{}, crdt_path1(""), false},
      {crdt_path1(""), crdt_path2("", ""), false},
      {crdt_path2("a", "b"), crdt_path2("b", "a"), false},
      {crdt_path1("é"), crdt_path1("e\xCC\x81"), false},  // bytewise, no normalisation
      {crdt_path1(std::string_view("a\0", 2)), crdt_path1("a"), false},
  };
  // Unequal keys may share a hash in general; the check for unequal hashes is a demand on these
  // fixed pairs.
  const ContainerPathHash hash;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(path_eq(c.a, c.b), c.equal) << "case " << i;
    // Equal paths must hash alike; these unequal ones differ only in structure, which a hash
    // that concatenates or ignores segment boundaries would miss.
    EXPECT_EQ(hash(c.a) == hash(c.b), c.equal) << "case " << i;
  }
}

TEST(ContainerPathTest, ServesAsMapKey) {
  std::unordered_map<ContainerPath, int, ContainerPathHash> map;
  map[crdt_path1("title")] = 1;
  map[crdt_path3("b", "k", "t")] = 2;
  // Equal to the key above although built another way, so it overwrites 2 with 3 and the map keeps
  // two entries.
  map[ContainerPath{"b", "k", "t"}] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(crdt_path3("b", "k", "t")), 3);
}

TEST(PathFromJsonTest, Table) {
  struct Case {
    std::string_view json;
    std::optional<Segments> want;
  };
  // Integers and booleans become their JSON text, out to the largest unsigned and smallest signed
  // 64-bit values, which a double could not carry to the last digit. One null, array or object
  // rejects the whole path. An empty array is a valid path with no segments, unlike a value that
  // is not an array.
  const Case cases[] = {
      {R"(["b",7,true])", Segments{"b", "7", "true"}},
      {R"([false,-7,0])", Segments{"false", "-7", "0"}},
      {R"([18446744073709551615,-9223372036854775808])",
       Segments{"18446744073709551615", "-9223372036854775808"}},
      {R"(["x\"1","é",""])", Segments{"x\"1", "é", ""}},
      {"[]", Segments{}},
      {"[null]", std::nullopt},
      {R"(["b",null])", std::nullopt},
      {R"(["b",[]])", std::nullopt},
      {R"(["b",{}])", std::nullopt},
      {R"({"0":"b"})", std::nullopt},
      {R"("b")", std::nullopt},
      {"7", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = json_from_slice(c.json);
    // The text itself must parse, so that a missing path below comes from path_from_json and not
    // from the JSON reader.
    ASSERT_TRUE(value.has_value()) << c.json;
    const std::optional<ContainerPath> path = path_from_json(*value);
    ASSERT_EQ(path.has_value(), c.want.has_value()) << c.json;
    if (path) {
      EXPECT_EQ(path->segments(), *c.want) << c.json;
    }
  }
}

// A double's segment is a text that reads back as the same double.
TEST(PathFromJsonTest, DoublesReadBack) {
  // 0.1 + 0.2 needs 17 significant digits to read back exactly, and 5e-324 is the smallest
  // positive double.
  const double values[] = {0.5, 1.0, -2.5, 0.1 + 0.2, 1e-4, 1.5e300, 5e-324, 12345678.9};
  for (double d : values) {
    JsonArray items;
    items.emplace_back(d);
    const auto path = path_from_json(JsonValue(std::move(items)));
    ASSERT_TRUE(path.has_value()) << d;
    ASSERT_EQ(path->size(), 1u);
    const std::string& text = (*path)[0];
    char* end = nullptr;
    EXPECT_EQ(std::strtod(text.c_str(), &end), d) << text;
    // strtod stops at the first character it cannot use, so the end pointer shows that the whole
    // segment was read as a number.
    EXPECT_EQ(end, text.c_str() + text.size()) << text;
  }
}

TEST(PathTextTest, WritesCompactJsonArray) {
  struct Case {
    ContainerPath path;
    std::string_view want;
  };
  // Quotes, backslashes and control bytes are escaped, while "é" is written as its own bytes.
  const Case cases[] = {
      {crdt_path3("b", "x\"1", "t"), R"(["b","x\"1","t"])"},
      {ContainerPath{}, "[]"},
      {crdt_path1(""), R"([""])"},
      {crdt_path2("a\\b\n", "\x01é"), "[\"a\\\\b\\n\",\"\\u0001é\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.path), c.want);
  }
}

TEST(PathTextTest, RoundTripsThroughReader) {
  const ContainerPath paths[] = {
      ContainerPath{},
      crdt_path1("title"),
      crdt_path3("b", "00000000000000ff:12", "t"),
      crdt_path4("x\"1", "\t\x1f", "\xF0\x9F\x98\x80", ""),
  };
  for (const ContainerPath& p : paths) {
    const std::string text = path_text(p);
    auto value = json_from_slice(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(path_from_json(*value), p) << text;
    // The text writer and the JSON value writer must agree byte for byte, and the value must read
    // back without passing through text.
    EXPECT_EQ(json_to_vec(path_to_json(p)), text);
    EXPECT_EQ(path_from_json(path_to_json(p)), p) << text;
  }
}

}  // namespace
}  // namespace vell
