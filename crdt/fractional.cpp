/*
 * Makes text keys that sort by byte order, with room for another key between two neighbours. A key
 * is an integer part, whose first letter fixes its length, followed by an optional fraction that
 * must not end in "0". key_between validates its bounds, then tries a whole integer and falls back
 * to a midpoint of the fractions, so keys stay short while there is room. keys_between_n repeats
 * it for several keys. Failures come back as error values carrying a message, and no state is kept
 * between calls.
 */
#include "crdt/fractional.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace vell {

namespace {

// Inverse of ORDER_DIGITS, worked out at compile time: 0 to 61 for a digit and -1 for any other
// byte.
constexpr std::array<int8_t, 256> kDigitValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < ORDER_DIGITS.size(); ++i) {
    t[static_cast<unsigned char>(ORDER_DIGITS[i])] = static_cast<int8_t>(i);
  }
  return t;
}();

// Also serves as the upper bound when there is none: one past the highest digit, 61.
constexpr int kBase = 62;

// -1 outside the alphabet.
int digit_index(char c) { return kDigitValue[static_cast<unsigned char>(c)]; }

// The steps below are only meant for validated keys, but they are reachable from outside;
// clamping keeps every table access in range whatever the bytes.
int digit_value(char c) {
  int v = digit_index(c);
  return v < 0 ? 0 : v;
}

std::unexpected<std::string> fail(std::string_view prefix, std::string_view arg) {
  std::string m;
  m.reserve(prefix.size() + arg.size());
  m.append(prefix).append(arg);
  return std::unexpected(std::move(m));
}

std::unexpected<std::string> fail_not_below(std::string_view a, std::string_view b) {
  std::string m;
  m.reserve(a.size() + b.size() + 4);
  m.append(a).append(" >= ").append(b);
  return std::unexpected(std::move(m));
}

// The head gives the length: 'a' means 2 characters in all, 'b' 3, up to 27 for 'z'; downwards 'Z'
// means 2, 'Y' 3, down to 27 for 'A'. So "a5V" has integer part "a5". The view returned points
// into key.
std::expected<std::string_view, std::string> integer_part(std::string_view key) {
  if (key.empty()) return std::unexpected(std::string("clave vacía"));
  const char head = key[0];
  size_t n;
  if (head >= 'a' && head <= 'z') {
    n = static_cast<size_t>(head - 'a') + 2;
  } else if (head >= 'A' && head <= 'Z') {
    n = static_cast<size_t>('Z' - head) + 2;
  } else {
    return fail("cabeza no válida: ", key.substr(0, 1));
  }
  if (n > key.size()) return fail("parte entera no válida: ", key);
  return key.substr(0, n);
}

// Appends to `out` a digit string strictly between a and b (b absent: open above).
// Iterative, so an arbitrarily long fraction cannot exhaust the stack.
std::expected<void, std::string> midpoint_into(std::string& out, std::string_view a,
                                               std::optional<std::string_view> b) {
  if (b && a >= *b) return fail_not_below(a, *b);
  // Nothing sorts between "x" and "x0", so a fraction ending in zero would leave a gap that cannot
  // be filled.
  if ((!a.empty() && a.back() == '0') || (b && !b->empty() && b->back() == '0')) {
    return std::unexpected(std::string("cero final"));
  }
  // The checks above hold for every remaining pair of the walk, so they are not repeated.
  for (;;) {
    if (b) {
      // Copies the shared prefix, reading a as if padded with zeros. With a empty and b "01", the
      // "0" is copied, then "0" again at the narrow gap, then "V" from the open range: "00V".
      size_t n = 0;
      while (n < b->size() && (n < a.size() ? a[n] : '0') == (*b)[n]) ++n;
      if (n > 0) {
        out.append(b->substr(0, n));
        a = n < a.size() ? a.substr(n) : std::string_view{};
        b = b->substr(n);
        continue;
      }
    }
    const int da = a.empty() ? 0 : digit_value(a[0]);
    const int db = (b && !b->empty()) ? digit_value((*b)[0]) : kBase;
    // A gap of two or more digits has room for one in between. The sum is rounded up: 0 and 62
    // give 31, "V"; 1 and 3 give 2.
    if (db - da > 1) {
      out.push_back(ORDER_DIGITS[static_cast<size_t>((da + db + 1) / 2)]);
      return {};
    }
    // The first digits are neighbours. The first digit of b alone is above a and, being a shorter
    // prefix, below b: "1" and "25" give "2".
    if (b && b->size() > 1) {
      out.push_back((*b)[0]);
      return {};
    }
    // Keeping the digit of a already puts the result below b, so only the rest of a still matters:
    // "19" and "2" give "1a".
    out.push_back(ORDER_DIGITS[static_cast<size_t>(da)]);
    a = a.empty() ? a : a.substr(1);
    b.reset();
  }
}

// The midpoint is taken on the fractions alone; the integer part is put in front unchanged.
std::expected<OrderKey, std::string> with_midpoint(std::string_view prefix, std::string_view a,
                                                   std::optional<std::string_view> b) {
  OrderKey out;
  out.reserve(prefix.size() + a.size() + 2);
  out.append(prefix);
  if (auto r = midpoint_into(out, a, b); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Finds the middle key, then fills each side, so keys grow with the depth of the halving rather
// than with n. For n = 5 that is two keys, the middle one, and two more.
std::expected<void, std::string> keys_between_into(std::optional<std::string_view> a,
                                                   std::optional<std::string_view> b, size_t n,
                                                   std::vector<OrderKey>& out) {
  if (n == 0) return {};
  auto c = key_between(a, b);
  if (!c) return std::unexpected(std::move(c.error()));
  if (n == 1) {
    out.push_back(std::move(*c));
    return {};
  }
  const size_t m = n / 2;
  if (auto r = keys_between_into(a, *c, m, out); !r) return r;
  // Copied, not moved, because c is still the lower bound of the right half.
  out.push_back(*c);
  return keys_between_into(*c, b, n - m - 1, out);
}

}  // namespace

std::expected<void, std::string> validate_order_key(std::string_view key) {
  if (key.empty()) return fail("clave no válida: ", key);
  for (char c : key) {
    if (digit_index(c) < 0) return fail("clave no válida: ", key);
  }
  if (key == SMALLEST_INTEGER) return fail("clave no válida: ", key);
  auto ip = integer_part(key);
  if (!ip) return std::unexpected(std::move(ip.error()));
  // Only a zero in the fraction is refused: "a0" is valid, "a00" is not.
  if (key.size() > ip->size() && key.back() == '0') return fail("clave no válida: ", key);
  return {};
}

std::expected<std::string, std::string> order_key_integer_part(std::string_view key) {
  auto ip = integer_part(key);
  if (!ip) return std::unexpected(std::move(ip.error()));
  return std::string(*ip);
}

// Adds one with carry from the last digit, leaving the head to the code after the loop. "a9" gives
// "aA", "az" gives "b00", "Zz" gives "a0" and "Yzz" gives "Z0". None when even the longest integer
// overflows.
std::optional<std::string> increment_integer(std::string_view x) {
  if (x.empty()) return std::nullopt;
  std::string out(x);
  bool carry = true;
  for (size_t i = out.size(); carry && i > 1;) {
    --i;
    const int v = digit_value(out[i]);
    if (v < kBase - 1) {
      out[i] = ORDER_DIGITS[static_cast<size_t>(v + 1)];
      carry = false;
    } else {
      out[i] = '0';
    }
  }
  if (!carry) return out;
  const unsigned char head = static_cast<unsigned char>(out[0]);
  if (head == 'Z') return std::string("a0");
  if (head == 'z') return std::nullopt;
  const unsigned char next = static_cast<unsigned char>(head + 1);
  out[0] = static_cast<char>(next);
  // Above 'a' a higher head means one more digit; among the capitals it means one fewer.
  if (next > 'a') {
    out.push_back('0');
  } else if (out.size() > 1) {
    out.pop_back();
  }
  return out;
}

// Mirror of increment_integer: "b00" gives "az", "a0" gives "Zz" and "Z0" gives "Yzz". None below
// the smallest integer.
std::optional<std::string> decrement_integer(std::string_view x) {
  if (x.empty()) return std::nullopt;
  std::string out(x);
  bool borrow = true;
  for (size_t i = out.size(); borrow && i > 1;) {
    --i;
    const int v = digit_value(out[i]);
    if (v > 0) {
      out[i] = ORDER_DIGITS[static_cast<size_t>(v - 1)];
      borrow = false;
    } else {
      out[i] = 'z';
    }
  }
  if (!borrow) return out;
  const unsigned char head = static_cast<unsigned char>(out[0]);
  if (head == 'A') return std::nullopt;
  if (head == 'a') return std::string("Zz");
  const unsigned char prev = static_cast<unsigned char>(head - 1);
  out[0] = static_cast<char>(prev);
  if (prev < 'Z') {
    out.push_back('z');
  } else if (out.size() > 1) {
    out.pop_back();
  }
  return out;
}

std::expected<std::string, std::string> order_key_midpoint(std::string_view a,
                                                           std::optional<std::string_view> b) {
  return with_midpoint({}, a, b);
}

std::expected<OrderKey, std::string> key_between(std::optional<std::string_view> a,
                                                 std::optional<std::string_view> b) {
  if (a) {
    if (auto v = validate_order_key(*a); !v) return std::unexpected(std::move(v.error()));
  }
  if (b) {
    if (auto v = validate_order_key(*b); !v) return std::unexpected(std::move(v.error()));
  }
  // Equal keys fail too, since nothing lies strictly between them.
  if (a && b && *a >= *b) return fail_not_below(*a, *b);
  if (!a && !b) return OrderKey("a0");

  if (!a) {
    auto ib = integer_part(*b);
    if (!ib) return std::unexpected(std::move(ib.error()));
    const std::string_view fb = b->substr(ib->size());
    // No integer lies below this one, so the room has to come from the fraction.
    if (*ib == SMALLEST_INTEGER) return with_midpoint(*ib, {}, fb);
    // The integer part without its fraction is already smaller: "a5V" gives "a5".
    if (*ib < *b) return OrderKey(*ib);
    auto d = decrement_integer(*ib);
    if (!d) return fail("no se puede decrementar ", *b);
    // The predecessor of "A00…01" is the smallest integer, which cannot stand alone as a key;
    // give it a fraction so the result stays a valid key that can still be preceded.
    if (*d == SMALLEST_INTEGER) return with_midpoint(*d, {}, std::nullopt);
    return std::move(*d);
  }

  auto ia = integer_part(*a);
  if (!ia) return std::unexpected(std::move(ia.error()));
  const std::string_view fa = a->substr(ia->size());
  if (!b) {
    // With no upper bound the next integer will do: "a5V" gives "a6". Only at the largest integer
    // does the fraction grow.
    if (auto i = increment_integer(*ia)) return std::move(*i);
    return with_midpoint(*ia, fa, std::nullopt);
  }

  auto ib = integer_part(*b);
  if (!ib) return std::unexpected(std::move(ib.error()));
  if (*ia == *ib) return with_midpoint(*ia, fa, b->substr(ib->size()));
  auto i = increment_integer(*ia);
  if (!i) return fail("no se puede incrementar ", *a);
  // "a1" and "a3" give "a2". Between "a1" and "a2" no integer fits, so the fraction of a is
  // extended: "a1V".
  if (std::string_view(*i) < *b) return std::move(*i);
  return with_midpoint(*ia, fa, std::nullopt);
}

std::expected<std::vector<OrderKey>, std::string> keys_between_n(std::optional<std::string_view> a,
                                                                 std::optional<std::string_view> b,
                                                                 size_t n) {
  std::vector<OrderKey> out;
  // Zero keys succeed before the bounds are looked at, so invalid ones go unreported here.
  if (n == 0) return out;
  if (n == 1) {
    auto k = key_between(a, b);
    if (!k) return std::unexpected(std::move(k.error()));
    out.push_back(std::move(*k));
    return out;
  }
  out.reserve(n);
  if (!b) {
    auto c = key_between(a, std::nullopt);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
    // Each key is the lower bound of the next, so without bounds n = 3 gives "a0", "a1", "a2".
    for (size_t i = 1; i < n; ++i) {
      auto next = key_between(out.back(), std::nullopt);
      if (!next) return std::unexpected(std::move(next.error()));
      out.push_back(std::move(*next));
    }
    return out;
  }
  if (!a) {
    auto c = key_between(std::nullopt, b);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
    for (size_t i = 1; i < n; ++i) {
      auto next = key_between(std::nullopt, out.back());
      if (!next) return std::unexpected(std::move(next.error()));
      out.push_back(std::move(*next));
    }
    // The keys were made downwards from b, so they are turned round to ascend.
    std::reverse(out.begin(), out.end());
    return out;
  }
  if (auto r = keys_between_into(a, b, n, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace vell
