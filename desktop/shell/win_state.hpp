// The main window's saved geometry, the setting "window" of app.json:
// {"x":120,"y":80,"w":1280,"h":840,"maximized":false}.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crdt/json.hpp"

namespace vell {

inline constexpr std::string_view kWindowSettingKey = "window";

struct WinState {
  int32_t x = 0;   // left edge of the outer frame, logical pixels
  int32_t y = 0;   // top edge of the outer frame, logical pixels
  uint32_t w = 0;  // width of the content area, logical pixels
  uint32_t h = 0;  // height of the content area, logical pixels
  // When true, x, y, w and h keep the last geometry the window had while not maximized.
  bool maximized = false;

  bool operator==(const WinState&) const = default;
};

// The object form, keys in the order x, y, w, h, maximized.
JsonValue win_state_to_value(const WinState& state);

// Reads an object (keys in any order, unknown keys skipped, all five required, none twice) or
// an array of exactly five elements in field order. x and y must be integers in the signed
// 32-bit range, w and h integers in 0..4294967295, maximized a boolean: a whole double, a
// string or a number for the flag is refused. The error text is for logs; callers treat an
// error as no saved geometry.
//
// A value from json_from_slice no longer shows a field its text gave twice (the reader keeps
// the last): records that arrive as text are read with win_state_from_text.
std::expected<WinState, std::string> win_state_from_json(const JsonValue& value);
// The record from JSON text, as win_state_from_json reads it; a field the object gives twice
// is refused too ("duplicate field `x`"), and text that is no JSON gives the reader's error.
std::expected<WinState, std::string> win_state_from_text(std::string_view text);

}  // namespace vell
