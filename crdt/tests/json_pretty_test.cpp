#include "crdt/json_pretty.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

TEST(JsonPrettyTest, Forms) {
  struct Case {
    const char* input;
    const char* pretty;
  };
  const Case kCases[] = {
      {"null", "null"},
      {"true", "true"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"\"a\\n\\u0001\\\"\"", "\"a\\n\\u0001\\\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1]", "[\n  1\n]"},
      {"[[],{}]", "[\n  [],\n  {}\n]"},
      {"{\"a\":1,\"b\":[true,{\"c\":null}],\"d\":{}}",
       "{\n"
       "  \"a\": 1,\n"
       "  \"b\": [\n"
       "    true,\n"
       "    {\n"
       "      \"c\": null\n"
       "    }\n"
       "  ],\n"
       "  \"d\": {}\n"
       "}"},
      {"[[[1]]]", "[\n  [\n    [\n      1\n    ]\n  ]\n]"},
      {"{\"z\":1,\"a\":2}", "{\n  \"z\": 1,\n  \"a\": 2\n}"},  // insertion order kept
  };
  for (const Case& c : kCases) {
    auto v = json_from_slice(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(json_to_pretty(*v), c.pretty) << c.input;
    // The pretty text reads back as the same value.
    auto back = json_from_slice(json_to_pretty(*v));
    ASSERT_TRUE(back);
    EXPECT_TRUE(json_identical(*back, *v)) << c.input;
  }
}

TEST(JsonPrettyTest, StartsAtTheGivenLevel) {
  auto v = json_from_slice("{\"a\":[1]}");
  ASSERT_TRUE(v);
  std::string out = "x";
  json_write_pretty(out, *v, 2);
  EXPECT_EQ(out, "x{\n      \"a\": [\n        1\n      ]\n    }");
}

}  // namespace
}  // namespace vell
