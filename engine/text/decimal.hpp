// Unsigned decimal numbers as outside texts write them: an optional "+", then digits only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// The value of an optional "+" and one or more decimal digits, or nothing when another character
// is there or the value does not fit in 64 bits.
inline std::optional<uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vell
