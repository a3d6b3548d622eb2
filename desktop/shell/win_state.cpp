/*
 * Converts the window record between WinState and JSON, and words a refusal as an error string.
 * Text goes through win_state_from_text, which parses it, looks for repeated keys in the raw text
 * and then hands the value to win_state_from_json. That function accepts an object or an array,
 * and both shapes pass through read_field, which picks the typed reader by position. The first
 * refusal ends the read, so a caller gets a complete record or an error.
 */
#include "desktop/shell/win_state.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace vell {
namespace {

// The order matters: a name's position here is also its case in read_field, its slot in `seen` and
// its place in the array form.
constexpr std::string_view kFields[5] = {"x", "y", "w", "h", "maximized"};

// A refused value as the error names it: "floating point `800.0`", "string \"120\"".
std::string describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case JsonKind::UInt:
    case JsonKind::Int:
      return "integer `" + json_number_text(v) + "`";
    case JsonKind::Double:
      return "floating point `" + json_number_text(v) + "`";
    case JsonKind::String:
      return "string " + json_to_vec(v);
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<int32_t, std::string> read_i32(const JsonValue& v) {
  // The kind is tested before the value, so 800.0 is refused as a wrong type even though it is
  // whole.
  if (v.kind() != JsonKind::UInt && v.kind() != JsonKind::Int)
    return std::unexpected(invalid_type(v, "i32"));
  auto i = v.as_i64();
  // An integer with no int64 form is refused like one outside the range: 2147483647 passes,
  // 2147483648 does not.
  if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) {
    return std::unexpected("invalid value: integer `" + json_number_text(v) + "`, expected i32");
  }
  return static_cast<int32_t>(*i);
}

std::expected<uint32_t, std::string> read_u32(const JsonValue& v) {
  if (v.kind() != JsonKind::UInt && v.kind() != JsonKind::Int)
    return std::unexpected(invalid_type(v, "u32"));
  auto u = v.as_u64();
  if (!u || *u > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected("invalid value: integer `" + json_number_text(v) + "`, expected u32");
  }
  return static_cast<uint32_t>(*u);
}

std::expected<bool, std::string> read_bool(const JsonValue& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return *v.as_bool();
}

// Reads field `index` of the record from `v` into `out`.
std::expected<void, std::string> read_field(size_t index, const JsonValue& v, WinState& out) {
  switch (index) {
    case 0:
    case 1: {
      auto r = read_i32(v);
      if (!r) return std::unexpected(std::move(r.error()));
      (index == 0 ? out.x : out.y) = *r;
      return {};
    }
    case 2:
    case 3: {
      auto r = read_u32(v);
      if (!r) return std::unexpected(std::move(r.error()));
      (index == 2 ? out.w : out.h) = *r;
      return {};
    }
    // Takes index 4, the flag; both callers keep the index below 5.
    default: {
      auto r = read_bool(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out.maximized = *r;
      return {};
    }
  }
}

}  // namespace

JsonValue win_state_to_value(const WinState& s) {
  JsonObject o;
  o.reserve(5);
  o.push_back_unchecked("x", JsonValue(s.x));
  o.push_back_unchecked("y", JsonValue(s.y));
  o.push_back_unchecked("w", JsonValue(s.w));
  o.push_back_unchecked("h", JsonValue(s.h));
  o.push_back_unchecked("maximized", JsonValue(s.maximized));
  return JsonValue(std::move(o));
}

std::expected<WinState, std::string> win_state_from_json(const JsonValue& value) {
  WinState out;
  if (const JsonObject* o = value.as_object()) {
    bool seen[5] = {};
    for (const auto& [key, v] : *o) {
      size_t index = 0;
      while (index < 5 && key != kFields[index]) ++index;
      // An unknown key leaves the index at 5, one past the end of `seen`, so it must be skipped
      // before the next line.
      if (index == 5) continue;
      if (seen[index]) return std::unexpected("duplicate field `" + key + "`");
      seen[index] = true;
      if (auto r = read_field(index, v, out); !r) return std::unexpected(std::move(r.error()));
    }
    // Reports the first gap in field order: with only "x" and "h" present, the error names `y`.
    for (size_t i = 0; i < 5; ++i) {
      if (!seen[i]) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
    }
    return out;
  }
  if (const JsonArray* a = value.as_array()) {
    // Elements are read before the length is judged, so a wrong type in a short array is reported
    // ahead of the length. [1, 2] fails with "invalid length 2"; elements past the fifth are not
    // read.
    for (size_t i = 0; i < a->size() && i < 5; ++i) {
      if (auto r = read_field(i, (*a)[i], out); !r) return std::unexpected(std::move(r.error()));
    }
    if (a->size() != 5) {
      return std::unexpected("invalid length " + std::to_string(a->size()) +
                             ", expected struct WinState with 5 elements");
    }
    return out;
  }
  return std::unexpected(invalid_type(value, "struct WinState"));
}

std::expected<WinState, std::string> win_state_from_text(std::string_view text) {
  auto value = json_from_slice(text);
  if (!value) return std::unexpected(value.error().text());
  if (value->is_object()) {
    // Only the record's own fields count; unknown keys and nested values are skipped whole.
    for (const JsonRepeatedKey& repeat : json_repeated_keys(text)) {
      if (repeat.depth != 0) continue;
      for (std::string_view field : kFields) {
        if (repeat.key == field) return std::unexpected("duplicate field `" + repeat.key + "`");
      }
    }
  }
  return win_state_from_json(*value);
}

}  // namespace vell
