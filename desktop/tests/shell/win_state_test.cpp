#include "desktop/shell/win_state.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

struct ReadCase {
  const char* json;
  std::optional<WinState> want;  // none: an error
};

TEST(WinStateTest, ReadsOnlyStrictRecords) {
  const ReadCase cases[] = {
      {R"({"x":-1920,"y":0,"w":1280,"h":840,"maximized":true})",
       WinState{-1920, 0, 1280, 840, true}},
      {R"({"x":10,"y":10,"w":800,"h":600})", std::nullopt},
      {R"({"x":10,"y":10,"w":800,"h":600,"maximized":false,"extra":[1,2]})",
       WinState{10, 10, 800, 600, false}},
      {R"({"maximized":false,"h":600,"w":800,"y":10,"x":10})", WinState{10, 10, 800, 600, false}},
      {R"({"x":10,"y":10,"w":-5,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":10,"y":10,"w":800.0,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":10,"y":10,"w":1.28e3,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":"120","y":10,"w":800,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":2147483648,"y":0,"w":800,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":-2147483648,"y":2147483647,"w":0,"h":0,"maximized":false})",
       WinState{INT32_MIN, INT32_MAX, 0, 0, false}},
      {R"({"x":0,"y":-2147483649,"w":800,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":0,"y":0,"w":4294967295,"h":600,"maximized":false})",
       WinState{0, 0, 4294967295u, 600, false}},
      {R"({"x":0,"y":0,"w":4294967296,"h":600,"maximized":false})", std::nullopt},
      {R"({"x":0,"y":0,"w":800,"h":600,"maximized":0})", std::nullopt},
      {R"({"x":0,"y":0,"w":800,"h":600,"maximized":null})", std::nullopt},
      {R"([10,10,800,600,false])", WinState{10, 10, 800, 600, false}},
      {R"([10,10,800,600])", std::nullopt},
      {R"([10,10,800,600,false,1])", std::nullopt},
      {R"([10,10,800.5,600,false])", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"7", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json_from_slice(c.json);
    ASSERT_TRUE(value.has_value());
    auto got = win_state_from_json(*value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
    // Read from the text itself, the record comes out the same.
    auto from_text = win_state_from_text(c.json);
    EXPECT_EQ(from_text.has_value(), got.has_value());
    if (got && from_text) {
      EXPECT_EQ(*from_text, *got);
    }
  }
}

TEST(WinStateTest, AFieldTheTextGivesTwiceIsAnError) {
  struct Case {
    const char* json;
    std::expected<WinState, std::string> want;
  };
  const Case cases[] = {
      {R"({"x":10,"x":20,"y":0,"w":800,"h":600,"maximized":false})",
       std::unexpected("duplicate field `x`")},
      {R"({"x":10,"y":0,"w":800,"h":600,"maximized":false,"maximized":true})",
       std::unexpected("duplicate field `maximized`")},
      {R"({"x":10,"y":0,"w":800,"h":600,"\u0068":1,"maximized":false})",
       std::unexpected("duplicate field `h`")},
      // Keys the record does not know are skipped whole, repeated or holding repeats.
      {R"({"x":10,"y":0,"w":800,"h":600,"maximized":false,"extra":1,"extra":2})",
       WinState{10, 0, 800, 600, false}},
      {R"({"x":10,"y":0,"w":800,"h":600,"maximized":false,"extra":{"x":1,"x":2}})",
       WinState{10, 0, 800, 600, false}},
      {R"([10,10,800,600,false])", WinState{10, 10, 800, 600, false}},
      {R"({"x":10,)", std::unexpected("EOF while parsing an object at line 1 column 9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(win_state_from_text(c.json), c.want);
  }
  // The parsed value keeps only the last "x": nothing but the text shows the repeat.
  auto folded = json_from_slice(cases[0].json);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(win_state_from_json(*folded), (WinState{20, 0, 800, 600, false}));
}

TEST(WinStateTest, ErrorsNameTheFirstFailingField) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"x":10,"y":10,"w":800,"h":600})", "missing field `maximized`"},
      {R"({"maximized":true})", "missing field `x`"},
      {R"([10,10,800,600])", "invalid length 4, expected struct WinState with 5 elements"},
      {R"({"x":1,"y":1,"w":-5,"h":1,"maximized":true})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"x":1,"y":1,"w":800.0,"h":1,"maximized":true})",
       "invalid type: floating point `800.0`, expected u32"},
  };
  for (const auto& c : cases) {
    auto got = win_state_from_json(*json_from_slice(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(WinStateTest, AKeyGivenTwiceIsAnError) {
  // The JSON reader folds repeated keys, so the repeat is built by hand.
  JsonObject o;
  o.push_back_unchecked("x", JsonValue(10));
  o.push_back_unchecked("x", JsonValue(20));
  o.push_back_unchecked("y", JsonValue(0));
  o.push_back_unchecked("w", JsonValue(800));
  o.push_back_unchecked("h", JsonValue(600));
  o.push_back_unchecked("maximized", JsonValue(false));
  auto got = win_state_from_json(JsonValue(std::move(o)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "duplicate field `x`");
}

TEST(WinStateTest, WritesTheFiveKeysInOrderAndReadsBackTheSameRecord) {
  EXPECT_EQ(json_to_vec(win_state_to_value({120, 80, 1280, 840, false})),
            R"({"x":120,"y":80,"w":1280,"h":840,"maximized":false})");
  const WinState records[] = {
      {0, 0, 0, 0, false},
      {-1920, -5, 1280, 840, true},
      {INT32_MIN, INT32_MAX, UINT32_MAX, 0, true},
  };
  for (const auto& r : records) {
    JsonValue v = win_state_to_value(r);
    auto reparsed = json_from_slice(json_to_vec(v));
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(win_state_from_json(*reparsed), r);
  }
}

}  // namespace
}  // namespace vell
