/*
 * Pins down the functions that make text keys sorting strictly between two neighbours, where a
 * missing neighbour means an open end. As the tables show, a key is a head letter, a run of digits
 * whose length the head fixes, and an optional fraction that may not end in 0. Plain byte
 * comparison of such keys gives their order. Table tests fix exact keys and error texts for single
 * keys, batches and the integer and fraction helpers beneath them. Seeded random tests then feed
 * generated keys back in as neighbours and check validity and order rather than exact text.
 */
#include "crdt/fractional.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vell {
namespace {

using Opt = std::optional<std::string_view>;

// Head A followed by 26 zeros, the lower end of the integer range. It is an integer part but is
// rejected as a whole key, so the tests either add a fraction to it or expect an error.
const std::string kSmallest(SMALLEST_INTEGER);
// Head z with 26 digits, all at their maximum. It has no successor, so keys after it can grow only
// by a fraction.
const std::string kLargest = "z" + std::string(26, 'z');

// A key made by key_between must be valid and strictly inside its neighbours.
void ExpectBetween(const OrderKey& k, Opt a, Opt b, const std::string& context) {
  // These are EXPECT checks, so one call can report a bad format and a wrong order together, and
  // the calling test carries on.
  EXPECT_TRUE(validate_order_key(k).has_value()) << context << " made invalid key " << k;
  if (a) {
    // The comparison is by bytes and strict, so a key equal to its neighbour fails too. The
    // alphabet's order 0-9, A-Z, a-z agrees with byte order.
    EXPECT_LT(*a, std::string_view(k)) << context;
  }
  if (b) {
    EXPECT_LT(std::string_view(k), *b) << context;
  }
}

struct BetweenCase {
  // These are views that own no text, so whatever string they point to must outlive the case.
  Opt a, b;
  std::string expected;  // the key, or the error text
  bool ok;
};

TEST(FractionalTest, KeyBetweenTable) {
  // The composed neighbours need names because the table stores views. A temporary such as
  // kSmallest + "1" written inside the table would be gone before the loop reads it.
  const std::string before_smallest = kSmallest + "1";
  const std::string smallest_with_v = kSmallest + "V";
  const std::string smallest_then_0v = kSmallest + "0V";
  const std::string largest_with_v = kLargest + "V";
  // With an open end the integer part steps by one: after "az" comes "b00". Between "a0" and "a2"
  // the successor "a1" fits, but between "a0" and "a1" it would equal b, so a fraction is added.
  // Digits count from 0 to 61 and a midpoint rounds up: between "a0" and "a0V", 0 and 31 give
  // 15.5, hence 16, which is G.
  const BetweenCase cases[] = {
      {std::nullopt, std::nullopt, "a0", true},
      {"a0", std::nullopt, "a1", true},
      {std::nullopt, "a0", "Zz", true},
      {"Zz", std::nullopt, "a0", true},
      {std::nullopt, "Zz", "Zy", true},
      {"az", std::nullopt, "b00", true},
      {"a0", "a1", "a0V", true},
      {"a0", "a2", "a1", true},
      {"a1", "a2", "a1V", true},
      {"a0", "a0V", "a0G", true},
      {"az", "b00", "azV", true},
      {"a0", "a0", "a0 >= a0", false},
      {"a1", "a0", "a1 >= a0", false},
      // Only b with a fraction: its integer part alone.
      {std::nullopt, "a0V", "a0", true},
      // Smallest integer part: the fraction is extended instead.
      {std::nullopt, before_smallest, smallest_then_0v, true},
      {std::nullopt, smallest_then_0v, kSmallest + "0G", true},
      // Largest integer part has no successor: a fraction is added.
      {kLargest, std::nullopt, largest_with_v, true},
      {largest_with_v, std::nullopt, kLargest + "l", true},
      {kLargest, largest_with_v, kLargest + "G", true},
      // Integer parts differ but the successor of a's is b itself.
      {"Zz", "a0", "ZzV", true},
      {"a0z", "a1", "a0zV", true},
      // Invalid neighbours are reported, a first.
      {"a00", "a1", "clave no válida: a00", false},
      {"a0", "b0", "parte entera no válida: b0", false},
      {"0a", "x", "cabeza no válida: 0", false},
      {std::nullopt, kSmallest, "clave no válida: " + kSmallest, false},
  };
  for (const auto& c : cases) {
    const std::string ctx = "key_between(" + std::string(c.a.value_or("-")) + ", " +
                            std::string(c.b.value_or("-")) + ")";
    auto k = key_between(c.a, c.b);
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only if
      // there is no value.
      ASSERT_TRUE(k.has_value()) << ctx << ": " << k.error();
      EXPECT_EQ(*k, c.expected) << ctx;
      // Also tests the table itself, since a wrongly written expected key that happened to match
      // would still have to lie between its neighbours.
      ExpectBetween(*k, c.a, c.b, ctx);
    } else {
      ASSERT_FALSE(k.has_value()) << ctx << " gave " << *k;
      EXPECT_EQ(k.error(), c.expected) << ctx;
    }
  }
}

// The predecessor of "A00…01" is the smallest integer, which is not a valid key by itself; the
// result carries a fraction instead so that it can still be preceded.
TEST(FractionalTest, KeyBeforeSuccessorOfSmallestStaysValid) {
  const std::string b = "A" + std::string(25, '0') + "1";
  ASSERT_TRUE(validate_order_key(b).has_value());
  auto k = key_between(std::nullopt, b);
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_EQ(*k, kSmallest + "V");
  ExpectBetween(*k, std::nullopt, b, "before A0…01");
  // Feeds the result back in as the upper neighbour, to prove that there is still room below it.
  auto before = key_between(std::nullopt, *k);
  ASSERT_TRUE(before.has_value()) << before.error();
  ExpectBetween(*before, std::nullopt, *k, "before A0…0V");
  // A batch open at the start has to pass the same bottom end several times, so each key must land
  // above the one before it and below b.
  auto n = keys_between_n(std::nullopt, b, 4);
  ASSERT_TRUE(n.has_value()) << n.error();
  for (size_t i = 0; i < n->size(); ++i) {
    ExpectBetween((*n)[i], i == 0 ? Opt() : Opt((*n)[i - 1]), b, "keys_between_n before A0…01");
  }
}

TEST(FractionalTest, KeysBetweenNTable) {
  struct Case {
    Opt a, b;
    size_t n;
    std::vector<std::string> expected;
  };
  // Open-ended batches step the integer part, and those before b are still listed in ascending
  // order. Between two neighbours the keys come from repeated halving: for five keys, V (31) is
  // the middle, G (16) and l (47) halve the two sides, then 8 and d (39) fill the remaining gaps.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3, {"a0", "a1", "a2"}},
      {"a0", std::nullopt, 3, {"a1", "a2", "a3"}},
      {std::nullopt, "a0", 3, {"Zx", "Zy", "Zz"}},
      {"a0", "a1", 5, {"a08", "a0G", "a0V", "a0d", "a0l"}},
      {"a0", "a1", 0, {}},
      {"a0", "a1", 1, {"a0V"}},
      {std::nullopt, std::nullopt, 1, {"a0"}},
      // Crosses the "Zz" -> "a0" and "az" -> "b00" seams.
      {"Zy", std::nullopt, 3, {"Zz", "a0", "a1"}},
      {std::nullopt, "a1", 3, {"Zy", "Zz", "a0"}},
      {"ay", std::nullopt, 2, {"az", "b00"}},
  };
  for (const auto& c : cases) {
    const std::string ctx = "keys_between_n(" + std::string(c.a.value_or("-")) + ", " +
                            std::string(c.b.value_or("-")) + ", " + std::to_string(c.n) + ")";
    auto r = keys_between_n(c.a, c.b, c.n);
    ASSERT_TRUE(r.has_value()) << ctx << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << ctx;
  }
}

TEST(FractionalTest, KeysBetweenNEdgeCases) {
  // n = 0 validates nothing.
  auto none = keys_between_n("a00", "garbage!", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // n = 1 is key_between, errors included.
  const std::pair<Opt, Opt> pairs[] = {
      {"a0", "a1"}, {std::nullopt, "a0"}, {"a1", "a0"}, {"a00", std::nullopt}};
  for (const auto& [a, b] : pairs) {
    auto one = keys_between_n(a, b, 1);
    // The single-key call serves as the reference, so the pairs need no expected values of their
    // own. The last two pairs cover the error side.
    auto k = key_between(a, b);
    ASSERT_EQ(one.has_value(), k.has_value());
    if (k) {
      EXPECT_EQ(*one, std::vector<std::string>{*k});
    } else {
      EXPECT_EQ(one.error(), k.error());
    }
  }

  // Failures drop every key and report the first error.
  const struct {
    Opt a, b;
    std::string error;
  } errors[] = {
      {"a1", "a0", "a1 >= a0"},
      {"a0", "a0", "a0 >= a0"},
      {std::nullopt, kSmallest, "clave no válida: " + kSmallest},
      {"a00", std::nullopt, "clave no válida: a00"},
      {"a0", "b", "parte entera no válida: b"},
  };
  for (const auto& e : errors) {
    // Asks for four keys, because n = 0 skips validation and n = 1 is already compared with
    // key_between above.
    auto r = keys_between_n(e.a, e.b, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), e.error);
  }

  // A larger batch between two neighbours ascends strictly and stays inside them.
  auto many = keys_between_n("a0", "a0V", 100);
  ASSERT_TRUE(many.has_value()) << many.error();
  ASSERT_EQ(many->size(), 100u);
  for (size_t i = 0; i < many->size(); ++i) {
    // Each key is checked against both its predecessor and its successor, with the outer
    // neighbours standing in at the two ends.
    ExpectBetween((*many)[i], i == 0 ? Opt("a0") : Opt((*many)[i - 1]),
                  i + 1 == many->size() ? Opt("a0V") : Opt((*many)[i + 1]),
                  "keys_between_n(a0, a0V, 100)[" + std::to_string(i) + "]");
  }
}

TEST(FractionalTest, IncrementDecrementTable) {
  // A digit past z wraps to 0 and carries, so "b0z" becomes "b10". When the carry runs out of
  // digits the head changes, and the length with it: "az" grows to "b00" while "Yzz" shrinks to
  // "Z0". An absent result marks an end of the range.
  const struct {
    std::string in;
    std::optional<std::string> inc, dec;
  } cases[] = {
      {"a0", "a1", "Zz"},
      {"az", "b00", "ay"},
      {"Zz", "a0", "Zy"},
      {"Yzz", "Z0", "Yzy"},
      {"b0z", "b10", "b0y"},
      {"a1", "a2", "a0"},
      {"b00", "b01", "az"},
      {"Y00", "Y01", "Xzzz"},
      {"Z0", "Z1", "Yzz"},
      {kLargest, std::nullopt, "z" + std::string(25, 'z') + "y"},
      {kSmallest, "A" + std::string(25, '0') + "1", std::nullopt},
      // The largest integer under head "A" is followed by the smallest under "B".
      {"A" + std::string(26, 'z'), "B" + std::string(25, '0'), "A" + std::string(25, 'z') + "y"},
      {"y" + std::string(25, 'z'), "z" + std::string(26, '0'), "y" + std::string(24, 'z') + "y"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(increment_integer(c.in), c.inc) << "increment_integer(" << c.in << ")";
    EXPECT_EQ(decrement_integer(c.in), c.dec) << "decrement_integer(" << c.in << ")";
    // The two are inverse wherever both exist.
    if (c.inc) {
      // An absent optional never equals a string, so a missing inverse fails here as well.
      EXPECT_EQ(decrement_integer(*c.inc), c.in) << c.in;
    }
    if (c.dec) {
      EXPECT_EQ(increment_integer(*c.dec), c.in) << c.in;
    }
  }
}

TEST(FractionalTest, MidpointTable) {
  // These are bare fractions without a head, and an absent b stands for the upper end, digit value
  // 62. For "49" and "5" the first digits are adjacent, so 4 is kept and 9 is halved with 62: 35.5
  // rounds up to 36, which is a. For "1" and "21", b's first digit alone already lies between
  // them.
  const struct {
    std::string a;
    std::optional<std::string> b;
    std::string expected;
    bool ok;
  } cases[] = {
      {"49", "5", "4a", true},          {"", "1", "0V", true},
      {"", std::nullopt, "V", true},    {"", "V", "G", true},
      {"V", std::nullopt, "l", true},   {"z", std::nullopt, "zV", true},
      {"1", "2", "1V", true},           {"1", "3", "2", true},
      {"1", "21", "2", true},           {"001", "002", "001V", true},
      {"", "001", "000V", true},        {"0z", "1", "0zV", true},
      {"5", "5", "5 >= 5", false},      {"6", "5", "6 >= 5", false},
      {"", "", " >= ", false},          {"10", "2", "cero final", false},
      {"1", "20", "cero final", false},
  };
  for (const auto& c : cases) {
    auto m = order_key_midpoint(c.a, c.b);
    const std::string ctx = "midpoint(" + c.a + ", " + c.b.value_or("-") + ")";
    if (!c.ok) {
      ASSERT_FALSE(m.has_value()) << ctx << " gave " << *m;
      EXPECT_EQ(m.error(), c.expected) << ctx;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << ctx << ": " << m.error();
    EXPECT_EQ(*m, c.expected) << ctx;
    EXPECT_LT(c.a, *m) << ctx;
    if (c.b) {
      EXPECT_LT(*m, *c.b) << ctx;
    }
    // A trailing 0 would leave no room: nothing sorts between "V" and "V0", so no key could later
    // be inserted there.
    EXPECT_NE(m->back(), '0') << ctx;
  }
}

TEST(FractionalTest, ValidationTable) {
  // The head decides how many digits must follow, so "b0" fails for being one digit short, while
  // "a01" is integer part "a0" with fraction "1". The entry with an embedded NUL passes its length
  // explicitly, as the literal would otherwise be cut at that byte.
  const struct {
    std::string key;
    std::string error;  // empty: valid
  } cases[] = {
      {"", "clave no válida: "},
      {"a0", ""},
      {"a01", ""},
      {"Zz", ""},
      {"a0V", ""},
      {kSmallest + "1", ""},
      {kLargest, ""},
      {kLargest + "V", ""},
      {"a00", "clave no válida: a00"},
      {"Zz0", "clave no válida: Zz0"},
      {"a0V0", "clave no válida: a0V0"},
      {"a", "parte entera no válida: a"},
      {"b0", "parte entera no válida: b0"},
      {"A", "parte entera no válida: A"},
      {"0a", "cabeza no válida: 0"},
      {"9", "cabeza no válida: 9"},
      // The alphabet check comes before the head check.
      {"-a0", "clave no válida: -a0"},
      {" a0", "clave no válida:  a0"},
      {"a0-", "clave no válida: a0-"},
      {"a0\xC3\xA9", "clave no válida: a0\xC3\xA9"},
      {"\xFF", "clave no válida: \xFF"},
      {std::string("a0\0", 3), "clave no válida: " + std::string("a0\0", 3)},
      {kSmallest, "clave no válida: " + kSmallest},
  };
  for (const auto& c : cases) {
    auto v = validate_order_key(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.key << ": " << v.error();
    } else {
      ASSERT_FALSE(v.has_value()) << c.key;
      EXPECT_EQ(v.error(), c.error) << c.key;
    }
  }
}

TEST(FractionalTest, IntegerPartTable) {
  // The cut depends on the head alone: Y takes three characters, so "Yzzz" gives "Yzz", and "c00"
  // fails because c needs four. A bad head is reported as a single byte, even when it starts a
  // multi-byte character.
  const struct {
    std::string key, expected;
    bool ok;
  } cases[] = {
      {"a0", "a0", true},
      {"a0V", "a0", true},
      {"b00x", "b00", true},
      {"Zz", "Zz", true},
      {"Yzzz", "Yzz", true},
      {kSmallest + "1", kSmallest, true},
      {kLargest + "V", kLargest, true},
      {"", "clave vacía", false},
      {"0a", "cabeza no válida: 0", false},
      {"\xC3\xA9", "cabeza no válida: \xC3", false},
      {"c00", "parte entera no válida: c00", false},
  };
  for (const auto& c : cases) {
    auto ip = order_key_integer_part(c.key);
    if (c.ok) {
      ASSERT_TRUE(ip.has_value()) << c.key << ": " << ip.error();
      EXPECT_EQ(*ip, c.expected) << c.key;
    } else {
      ASSERT_FALSE(ip.has_value()) << c.key;
      EXPECT_EQ(ip.error(), c.expected) << c.key;
    }
  }
}

// Long fractions are handled without deep recursion.
TEST(FractionalTest, LongFraction) {
  // With each digit already at z there is nothing to halve until the fraction ends, so the whole
  // run is kept and V is appended. One call frame per digit could exhaust the stack at this
  // length.
  const std::string a = "a0" + std::string(200000, 'z');
  auto k = key_between(a, "a1");
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_EQ(*k, a + "V");
  // The opposite extreme: the digits missing from "a0" count as 0 and match b's zeros all the way
  // to the final 1.
  const std::string b = "a0" + std::string(200000, '0') + "1";
  auto before = key_between("a0", b);
  ASSERT_TRUE(before.has_value()) << before.error();
  ExpectBetween(*before, "a0", b, "before a long fraction");
}

TEST(FractionalTest, RandomInsertsStayOrdered) {
  const uint32_t seed = 20240611;
  // The standard fixes the output of mt19937, and plain % is used instead of a library
  // distribution, whose results may differ between implementations. A reported seed and step can
  // therefore be reproduced.
  std::mt19937 rng(seed);
  std::set<std::string> sorted;
  // Holds the same keys as the set, in insertion order, so that a random one can be picked by
  // index. The set supplies its sorted neighbour.
  std::vector<std::string> all;
  all.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    Opt a, b;
    const uint32_t where = rng() % 10;
    if (sorted.empty()) {
      // Both ends open.
    } else if (where == 0) {
      b = *sorted.begin();
    } else if (where == 1) {
      a = *sorted.rbegin();
    } else {
      const std::string& pick = all[rng() % all.size()];
      auto it = sorted.find(pick);
      // The views point into set nodes, which stay in place when other keys are inserted.
      a = *it;
      if (++it != sorted.end()) b = *it;
    }
    auto k = key_between(a, b);
    ASSERT_TRUE(k.has_value()) << "seed " << seed << " step " << i << ": " << k.error();
    ASSERT_TRUE(validate_order_key(*k).has_value())
        << "seed " << seed << " step " << i << " invalid " << *k;
    // *a is streamed only on failure, which requires a to be set, so an open end is never
    // dereferenced.
    ASSERT_TRUE(!a || *a < std::string_view(*k))
        << "seed " << seed << " step " << i << ": " << *a << " !< " << *k;
    ASSERT_TRUE(!b || std::string_view(*k) < *b)
        << "seed " << seed << " step " << i << ": " << *k << " !< " << *b;
    // Inserts a copy first, because the next statement moves the key away. A false second means
    // that the key already existed.
    ASSERT_TRUE(sorted.insert(*k).second) << "seed " << seed << " step " << i << " dup " << *k;
    all.push_back(std::move(*k));
  }
}

TEST(FractionalTest, RandomBatchesStayOrdered) {
  const uint32_t seed = 77;
  std::mt19937 rng(seed);
  // Starts with one key so that the modulo below never divides by zero.
  std::set<std::string> sorted = {"a0"};
  for (int i = 0; i < 300; ++i) {
    auto it = sorted.begin();
    std::advance(it, rng() % sorted.size());
    Opt a = *it, b;
    // One round in four fills the gap before the picked key, and the others fill the gap after it.
    // The iterator is advanced only in the second branch, so std::prev still starts from the
    // picked key.
    if (rng() % 4 == 0) {
      b = a;
      a = it == sorted.begin() ? Opt() : Opt(*std::prev(it));
    } else if (++it != sorted.end()) {
      b = *it;
    }
    const size_t n = rng() % 9;
    auto r = keys_between_n(a, b, n);
    ASSERT_TRUE(r.has_value()) << "seed " << seed << " step " << i << ": " << r.error();
    ASSERT_EQ(r->size(), n) << "seed " << seed << " step " << i;
    // Starting from a lets an empty batch pass through the same checks, which then compare a with
    // b directly.
    Opt prev = a;
    for (const auto& k : *r) {
      ASSERT_TRUE(validate_order_key(k).has_value()) << "seed " << seed << " invalid " << k;
      ASSERT_TRUE(!prev || *prev < std::string_view(k)) << "seed " << seed << " step " << i;
      prev = k;
    }
    if (b && prev) {
      ASSERT_LT(*prev, *b) << "seed " << seed << " step " << i;
    }
    // Must come after the last use of prev, which views a string in this batch that is moved out
    // here.
    for (auto& k : *r) sorted.insert(std::move(k));
  }
}

// Arbitrary bytes never crash; whatever succeeds is valid and inside its neighbours.
TEST(FractionalTest, ArbitraryInputsAreSafe) {
  const uint32_t seed = 4242;
  std::mt19937 rng(seed);
  // Valid fragments are mixed with random bytes because purely random text would seldom form a
  // key, leaving the success path nearly untested.
  const std::string pieces[] = {"a0",   "Zz",       "z", "A",       "0",     "V",
                                "\xFF", "\xC3\xA9", "-", kSmallest, kLargest};
  auto random_text = [&] {
    std::string s;
    const int parts = static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) {
      if (rng() % 2) {
        s += pieces[rng() % std::size(pieces)];
      } else {
        s.push_back(static_cast<char>(rng() % 256));
      }
    }
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    // Named strings keep the text alive for the views taken from them on the next line.
    const std::string sa = random_text(), sb = random_text();
    const Opt a = rng() % 3 ? Opt(sa) : Opt(), b = rng() % 3 ? Opt(sb) : Opt();
    auto k = key_between(a, b);
    // Either outcome is accepted here, and only a returned key has to meet the ordering rules.
    if (k) {
      ExpectBetween(*k, a, b, "seed " + std::to_string(seed) + " step " + std::to_string(i));
    }
    auto n = keys_between_n(a, b, 3);
    // A batch must succeed exactly when a single key does, so no pair of neighbours may be
    // accepted by one function and refused by the other.
    EXPECT_EQ(n.has_value(), k.has_value()) << "seed " << seed << " step " << i;
    (void)validate_order_key(sa);
    (void)order_key_integer_part(sa);
    (void)increment_integer(sa);
    (void)decrement_integer(sa);
    (void)order_key_midpoint(sa, b);
  }
}

}  // namespace
}  // namespace vell
