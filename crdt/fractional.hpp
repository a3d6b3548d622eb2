// Base-62 fractional order keys: a short text that places an item among its siblings, compared
// as a byte string, with a new key always possible between any two neighbours.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

using OrderKey = std::string;

inline constexpr std::string_view ORDER_DIGITS =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// "A" followed by 26 "0": never a key on its own.
inline constexpr std::string_view SMALLEST_INTEGER = "A00000000000000000000000000";

std::expected<void, std::string> validate_order_key(std::string_view key);
// A key strictly between a and b (an absent neighbour leaves that end open).
std::expected<OrderKey, std::string> key_between(std::optional<std::string_view> a,
                                                 std::optional<std::string_view> b);
// n keys in ascending order, all strictly between a and b.
std::expected<std::vector<OrderKey>, std::string> keys_between_n(std::optional<std::string_view> a,
                                                                 std::optional<std::string_view> b,
                                                                 size_t n);

// Steps of the above, exposed for their tests.
std::expected<std::string, std::string> order_key_integer_part(std::string_view key);
std::optional<std::string> increment_integer(std::string_view x);
std::optional<std::string> decrement_integer(std::string_view x);
std::expected<std::string, std::string> order_key_midpoint(std::string_view a,
                                                           std::optional<std::string_view> b);

}  // namespace vell
