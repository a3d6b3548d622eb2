// The record reading rules on small records of every member kind: error texts with their
// positions, the integer rule, nesting, repeated and unknown keys, both forms.
#include "crdt/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crdt/tests/small_stack.hpp"

namespace vell {
namespace {

struct Probe {
  std::string name;
  int64_t n = 0;
  bool flag = false;
  std::vector<int64_t> list;
  std::map<std::string, int64_t> map;
  std::optional<std::string> note;
  std::optional<int64_t> at;
  VELL_RECORD(Probe);
};
VELL_RECORD_TABLE(Probe, kArray, req<&Probe::name>("name"), def<&Probe::n>("n"),
                  def<&Probe::flag>("flag"), def<&Probe::list>("list"), def<&Probe::map>("map"),
                  opt<&Probe::note>("note"), opt<&Probe::at>("at"))

struct Four {
  std::string a;
  int64_t b = 0;
  bool c = false;
  std::string d;
  VELL_RECORD(Four);
};
VELL_RECORD_TABLE(Four, kArray, req<&Four::a>("a"), req<&Four::b>("b"), req<&Four::c>("c"),
                  req<&Four::d>("d"))

struct One {
  int64_t v = 0;
  VELL_RECORD(One);
};
VELL_RECORD_TABLE(One, kArray, req<&One::v>("v"))

struct ObjectOnly {
  std::optional<std::string> x;
  VELL_RECORD(ObjectOnly);
};
VELL_RECORD_TABLE(ObjectOnly, kObjectOnly, opt<&ObjectOnly::x>("x"))

struct Nulls {
  std::optional<std::string> a;
  bool b = true;
  VELL_RECORD(Nulls);
};
VELL_RECORD_TABLE(Nulls, kArray | kWriteNull, opt<&Nulls::a>("a"), def<&Nulls::b>("b"))

// Each level of `[[[...]]]` is a record (array form) or the list inside it.
struct Nest {
  std::vector<Nest> kids;
  VELL_RECORD(Nest);
};
VELL_RECORD_TABLE(Nest, kArray, def<&Nest::kids>("kids"))

template <class T>
std::string error_text(std::string_view input) {
  auto read = from_json_bytes<T>(input);
  if (read) return "(read)";
  return read.error().text();
}

struct ErrorCase {
  std::string input;
  std::string text;
};

TEST(RecordReader, JsonLayerErrorsWithPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"name\":\"x\"}", "expected value at line 1 column 1"},
      {"{\"name\":\"x\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"name\":\"x\",", "EOF while parsing a value at line 1 column 12"},
      {"{\"list\":[1,2", "EOF while parsing a list at line 1 column 12"},
      {"{\"list\":[1,", "EOF while parsing a value at line 1 column 11"},
      {"{\"name\":\"x", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\" \"x\"}", "expected `:` at line 1 column 9"},
      {"{\"list\":[1 2]}", "expected `,` or `]` at line 1 column 12"},
      {"{\"name\":\"x\" \"n\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{\"flag\":ture}", "expected ident at line 1 column 10"},
      {"{\"note\":nul}", "expected ident at line 1 column 12"},
      {"{\"name\":\"x\",\"n\":+1}", "expected value at line 1 column 17"},
      {"{\"name\":\"a\\qb\"}", "invalid escape at line 1 column 12"},
      {"{\"name\":\"\\u12G4\"}", "invalid escape at line 1 column 14"},
      {"{\"name\":\"x\",\"n\":01}", "invalid number at line 1 column 18"},
      {"{\"name\":\"x\",\"n\":1.}", "invalid number at line 1 column 19"},
      {"{\"name\":\"x\",\"n\":-}", "invalid number at line 1 column 18"},
      {"{\"name\":\"x\",\"n\":1e400}", "number out of range at line 1 column 16"},
      {"{\"name\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"name\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"name\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 16"},
      {"{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
      {"{\"list\":[1,]}", "trailing comma at line 1 column 12"},
      {"{\"name\":\"x\"} {}", "trailing characters at line 1 column 14"},
      {"{\"name\":\"x\"}x", "trailing characters at line 1 column 13"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_text<Probe>(c.input), c.text) << c.input;
  EXPECT_EQ(error_text<Probe>("{\"name\":\"x\"} \n \n"), "(read)");
}

TEST(RecordReader, RecordLayerErrors) {
  const ErrorCase cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\n\"n\": 1\n}", "missing field `name` at line 3 column 1"},
      {"{\"name\":\"x\",\"name\" :\"x\"}", "duplicate field `name` at line 1 column 19"},
      {"{\"note\":null,\"name\":\"x\",\"note\":\"y\"}",
       "duplicate field `note` at line 1 column 30"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":\"x\",\"n\":null}", "invalid type: null, expected i64 at line 1 column 20"},
      {"{\"name\":\"x\",\"flag\":null}",
       "invalid type: null, expected a boolean at line 1 column 23"},
      {"{\"name\":\"x\",\"list\":null}",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {"{\"name\":\"x\",\"map\":null}", "invalid type: null, expected a map at line 1 column 22"},
      {"{\"name\":\"x\",\"map\":[]}", "invalid type: sequence, expected a map at line 1 column 18"},
      {"{\"name\":\"x\",\"list\":{}}",
       "invalid type: map, expected a sequence at line 1 column 19"},
      {"{\"name\":7}", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {"{\"name\":\"x\",\"n\":\"1\"}",
       "invalid type: string \"1\", expected i64 at line 1 column 19"},
      {"{\"name\":\"x\",\"flag\":1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
      {"-2", "invalid type: integer `-2`, expected struct Probe at line 1 column 2"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct Probe at line 1 column 6"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_text<Probe>(c.input), c.text) << c.input;
  EXPECT_EQ(error_text<ObjectOnly>("[]"),
            "invalid type: sequence, expected struct ObjectOnly at line 1 column 0");
}

TEST(RecordReader, IntegerRule) {
  struct Case {
    std::string number;
    std::optional<int64_t> value;
    std::string message;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"-1", -1, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-0", std::nullopt, "invalid type: floating point `-0.0`, expected i64"},
      {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected i64"},
      {"1e3", std::nullopt, "invalid type: floating point `1000.0`, expected i64"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {"01", std::nullopt, "invalid number"},
      {"+1", std::nullopt, "expected value"},
      {"\"1\"", std::nullopt, "invalid type: string \"1\", expected i64"},
      {"9223372036854775808", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", std::nullopt,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"18446744073709551616", std::nullopt,
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {"-9223372036854775809", std::nullopt,
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"1e400", std::nullopt, "number out of range"},
      {"-1e400", std::nullopt, "number out of range"},
      {"1e-400", std::nullopt, "invalid type: floating point `0.0`, expected i64"},
      {"1e21", std::nullopt, "invalid type: floating point `1e21`, expected i64"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected i64"},
      {"[]", std::nullopt, "invalid type: sequence, expected i64"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<One>("{\"v\":" + c.number + "}");
    if (c.value) {
      ASSERT_TRUE(read) << c.number << ": " << read.error().text();
      EXPECT_EQ(read->v, *c.value);
      auto array = from_json_text<One>("[" + c.number + "]");
      ASSERT_TRUE(array) << c.number;
      EXPECT_EQ(record_to_json(*read), "{\"v\":" + c.number + "}");
    } else {
      ASSERT_FALSE(read) << c.number;
      EXPECT_EQ(read.error().message, c.message) << c.number;
    }
  }
}

TEST(RecordReader, PresenceDefaultsAndNull) {
  auto empty = from_json_text<Probe>("{\"name\":\"\"}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Probe{});

  auto nulls = from_json_text<Probe>("{\"name\":\"x\",\"note\":null,\"at\" : null}");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->note);
  EXPECT_FALSE(nulls->at);

  auto full = from_json_text<Probe>(
      R"({"at":-5,"note":"n","map":{"b":1,"a":2,"b":3},"list":[3,1],"flag":true,"n":4,"name":"x"})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->map, (std::map<std::string, int64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(full->list, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(
      record_to_json(*full),
      R"({"name":"x","n":4,"flag":true,"list":[3,1],"map":{"a":2,"b":3},"note":"n","at":-5})");
  EXPECT_EQ(record_to_json(*empty), R"({"name":"","n":0,"flag":false,"list":[],"map":{}})");

  Nulls none;
  EXPECT_EQ(record_to_json(none), R"({"a":null,"b":true})");
  auto back = from_json_text<Nulls>("{}");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->b);
  EXPECT_EQ(error_text<Nulls>("{\"b\":null}"),
            "invalid type: null, expected a boolean at line 1 column 9");
}

TEST(RecordReader, KeysMatchExactlyAndUnknownOnesAreSkipped) {
  // Case differs: unknown, so the required member is missing.
  EXPECT_EQ(error_text<Probe>("{\"Name\":\"x\"}"), "missing field `name` at line 1 column 12");
  // Escapes that decode to the key are the key.
  auto escaped = from_json_text<Probe>("{\"na\\u006De\":\"x\"}");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->name, "x");
  // A repeated unknown key is skipped each time; its value may be anything well-formed.
  auto skipped = from_json_bytes<Probe>(
      "{\"z\":{\"a\":[1,-2.5e3,true,null,\"\\uDC00\xFF\"]},\"z\":1,\"name\":\"\xC3\xA9\"}");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->name, "\xC3\xA9");
  const ErrorCase malformed[] = {
      {"{\"z\":[1,],\"name\":\"x\"}", "expected value at line 1 column 9"},
      {"{\"z\":{\"a\":1,},\"name\":\"x\"}", "key must be a string at line 1 column 13"},
      {"{\"z\":\"a\nb\",\"name\":\"x\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"z\":nulL}", "expected ident at line 1 column 9"},
      {"{\"z\":1.e5}", "invalid number at line 1 column 8"},
      {"{\"z\":\"\\x\"}", "invalid escape at line 1 column 8"},
      {"{\"z\":[", "EOF while parsing a list at line 1 column 6"},
      {"{\"z\":[1", "EOF while parsing a list at line 1 column 7"},
      {"{\"z\":{\"a\"", "EOF while parsing an object at line 1 column 9"},
  };
  for (const ErrorCase& c : malformed) EXPECT_EQ(error_text<Probe>(c.input), c.text) << c.input;
}

TEST(RecordReader, ArrayForm) {
  auto four = from_json_text<Four>("[\"a\",1,true,\"d\"]");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->d, "d");
  const ErrorCase cases[] = {
      {"[\"a\",1,true]",
       "invalid length 3, expected struct Four with 4 elements at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Four with 4 elements at line 1 column 2"},
      {"[\"a\",1,true,\"d\",5]", "trailing characters at line 1 column 17"},
      {"[\"a\",1,true,\"d\",]", "trailing comma at line 1 column 17"},
      {"[\"a\" 1]", "expected `,` or `]` at line 1 column 6"},
      {"[\"a\",1", "EOF while parsing a list at line 1 column 6"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_text<Four>(c.input), c.text) << c.input;
  EXPECT_EQ(error_text<One>("[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");

  auto partial = from_json_text<Probe>("[\"x\",2]");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->n, 2);
  EXPECT_FALSE(partial->flag);
  auto with_null = from_json_text<Probe>("[\"x\",2,false,[],{},null,7]");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->note);
  EXPECT_EQ(with_null->at, 7);
  EXPECT_EQ(error_text<Probe>("[\"x\",null]"),
            "invalid type: null, expected i64 at line 1 column 9");
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RecordReader, NestingLimit) {
  EXPECT_TRUE(from_json_text<Nest>(nested(127)));
  EXPECT_EQ(error_text<Nest>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped values use no levels.
  auto deep = from_json_text<Probe>("{\"z\":" + nested(1000) + ",\"name\":\"x\"}");
  ASSERT_TRUE(deep) << deep.error().text();
  // The same value under a list member counts every level.
  EXPECT_EQ(error_text<Nest>("{\"kids\":" + nested(1000) + "}"),
            "recursion limit exceeded at line 1 column 135");
}

TEST(RecordReader, SkipsAMillionLevelsOnASmallStack) {
  std::string input = "{\"z\":" + nested(1'000'000) + ",\"name\":\"x\"}";
  bool read = false;
  test::on_small_stack([&] { read = from_json_text<Probe>(input).has_value(); });
  EXPECT_TRUE(read);
}

TEST(RecordWriter, EscapesAndIntegers) {
  Probe p;
  p.name = std::string("\x01\x0B\x1F\x7F/\xC3\xA9\"\\\b\f\n\r\t") + std::string(1, '\0');
  p.n = INT64_MIN;
  EXPECT_EQ(record_to_json(p),
            "{\"name\":\"\\u0001\\u000b\\u001f\x7F/\xC3\xA9\\\"\\\\\\b\\f\\n\\r\\t\\u0000\","
            "\"n\":-9223372036854775808,\"flag\":false,\"list\":[],\"map\":{}}");
  auto back = from_json_bytes<Probe>(record_to_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace vell
