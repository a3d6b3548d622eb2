/*
 * Holds the document model's JSON in memory and turns it into text and back. Objects keep their
 * entries in insertion order in one vector; past a threshold a hash table of positions speeds up
 * key lookup without affecting that order. The reader is a recursive descent over a byte range:
 * its parse functions share one cursor, build containers on shared stacks and unwind with false at
 * the first failure, whose line and column are worked out afterwards. The writer walks a value
 * recursively and keeps unsigned, signed and floating numbers distinguishable, so the reader gets
 * the same kinds back. The string scans of both directions and the repeated-key search rest on the
 * same byte tables and eight-byte word tests.
 */
#include "crdt/json.hpp"
#include "crdt/json_error_at.hpp"
#include "crdt/json_pull.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>

#include "crdt/panic.hpp"

namespace vell {
namespace {

// Up to 16 entries are searched linearly; the 17th builds the index. The parser uses the same
// limit to decide when to move entries out of its stack.
constexpr size_t kIndexThreshold = 16;

// Copying through memcpy permits unaligned addresses. The caller must have checked that eight
// bytes are readable at `p`.
uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Multiplying kOnes by a byte repeats it in all eight positions: kOnes * '"' is
// 0x2222222222222222. kHigh picks the top bit of each byte.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
// The word-at-a-time scans rely on the first byte in memory being the lowest in the word.
constexpr bool kWordScan = std::endian::native == std::endian::little;

// High bit set in every byte of `v` that is zero; the lowest flagged byte is exact.
uint64_t zero_bytes(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// Bytes a JSON string literal cannot hold raw: '"', '\\' and controls below 0x20.
uint64_t escape_bytes(uint64_t v) {
  // XOR turns a matching byte into zero. The last term flags bytes below 0x20, with `~v` dropping
  // those of 0x80 and above. A borrow can wrongly flag a byte above a real match, but not below
  // it, so callers may use just the lowest flag.
  return zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) |
         ((v - kOnes * 0x20) & ~v & kHigh);
}

// As escape_bytes, plus every non-ASCII byte (the reader validates UTF-8 there).
uint64_t string_stop_bytes(uint64_t v) { return escape_bytes(v) | (v & kHigh); }

// Filled at compile time, with one slot per byte value. Index it through unsigned char, since a
// plain char may be negative for bytes of 0x80 and above.
struct ByteTables {
  bool needs_escape[256] = {};
  bool string_stop[256] = {};
  // Writer: the letter after the reverse solidus ('u' for \u00xx).
  char escape_letter[256] = {};
  // Reader: the byte a one-letter escape stands for, 0 when the letter is not one.
  char unescaped[256] = {};
  constexpr ByteTables() {
    for (int c = 0; c < 256; ++c) {
      needs_escape[c] = c < 0x20 || c == '"' || c == '\\';
      string_stop[c] = needs_escape[c] || c >= 0x80;
      // This is the default for control characters; the pairs below then overwrite those with a
      // short form. So 0x0A ends up with 'n' while 0x01 keeps 'u'.
      if (c < 0x20) escape_letter[c] = 'u';
    }
    const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\b', 'b'},
                             {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'}, {'\t', 't'}};
    for (const auto& [byte, letter] : pairs) {
      // The reader accepts an escaped slash, but the writer leaves a slash as it is, so it gets no
      // escape letter.
      if (byte != '/') escape_letter[static_cast<unsigned char>(byte)] = letter;
      unescaped[static_cast<unsigned char>(letter)] = byte;
    }
  }
};
constexpr ByteTables kTables;

// Objects come from other devices; a per-process seed keeps anyone from choosing keys that all
// land in one probe run of the index. Key order never depends on it.
uint64_t hash_seed() {
  // The seed is computed once and then stays fixed for the process. A table built earlier, or
  // copied from another object, would be useless if it changed.
  static const uint64_t seed = [] {
    static const char anchor = 0;
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return (reinterpret_cast<uintptr_t>(&anchor) ^ static_cast<uint64_t>(ticks)) *
           0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

// Mixes the key eight bytes at a time. The result depends on the process seed and on the machine's
// byte order, so it must not be stored or sent anywhere.
uint64_t key_hash(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = hash_seed() ^ n;
  while (n >= 8) {
    h = (h ^ load8(p)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last one to seven bytes are padded with zeros. The length is already part of `h`, so a
    // key and the same key followed by a NUL byte still start from different states.
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 29);
}

template <typename Int>
void append_int(std::string& out, Int v) {
  // 24 bytes hold the longest 64-bit integer, 20 characters with or without a sign, so to_chars
  // has room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Keys of one object mostly differ in their first byte; checking it first skips a memcmp call.
bool same_key(std::string_view a, std::string_view b) {
  // The emptiness test must come before `a[0]`; equal sizes then guarantee that `b` has a first
  // byte too.
  return a.size() == b.size() &&
         (a.empty() ||
          (a[0] == b[0] && std::memcmp(a.data() + 1, b.data() + 1, a.size() - 1) == 0));
}

// An empty text passes, so callers have to rule it out themselves.
bool is_digit_only(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// ---- JsonObject -----------------------------------------------------------------------------

JsonObject::JsonObject() = default;
// The index stores positions, not pointers, so a plain copy of the table fits the copied entries
// without rehashing.
JsonObject::JsonObject(const JsonObject& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<std::vector<uint32_t>>(*other.index_) : nullptr) {}
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    // Entries and index must be replaced together; a table left over from the old entries would
    // point at wrong or absent positions.
    entries_ = other.entries_;
    index_ = other.index_ ? std::make_unique<std::vector<uint32_t>>(*other.index_) : nullptr;
  }
  return *this;
}
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

// Gives the position of `key` in insertion order. The table size is a power of two, so the mask
// replaces a modulo, and slots hold position + 1 so that 0 can mean empty.
std::optional<size_t> JsonObject::find_index(std::string_view key) const {
  if (index_) {
    const std::vector<uint32_t>& table = *index_;
    size_t mask = table.size() - 1;
    // Linear probing ends at the key or at the first empty slot. The table is kept at most half
    // full, so an empty slot exists and the loop terminates.
    for (size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
      uint32_t pos = table[slot];
      if (pos == 0) return std::nullopt;
      if (same_key(entries_[pos - 1].first, key)) return pos - 1;
    }
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (same_key(entries_[i].first, key)) return i;
  }
  return std::nullopt;
}

// The pointer leads into the entry vector, so adding or erasing entries can invalidate it.
const JsonValue* JsonObject::find(std::string_view key) const {
  auto i = find_index(key);
  return i ? &entries_[*i].second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  auto i = find_index(key);
  return i ? &entries_[*i].second : nullptr;
}

// A known key keeps its position and its stored key; just the value is swapped and the old one
// handed back. A new key goes to the end. The returned position is valid in both cases.
std::pair<size_t, std::optional<JsonValue>> JsonObject::insert(std::string key, JsonValue value) {
  if (auto i = find_index(key)) {
    std::optional<JsonValue> old(std::exchange(entries_[*i].second, std::move(value)));
    return {*i, std::move(old)};
  }
  push_back_unchecked(std::move(key), std::move(value));
  return {entries_.size() - 1, std::nullopt};
}

// Keeps the order of the remaining entries, which costs a shift and, above the threshold, a full
// index rebuild. Going from 17 entries to 16 drops the index and returns to linear search.
std::optional<JsonValue> JsonObject::erase(std::string_view key) {
  auto i = find_index(key);
  if (!i) return std::nullopt;
  // The value must be moved out before the entry is erased, because erasing overwrites or destroys
  // it.
  std::optional<JsonValue> old(std::move(entries_[*i].second));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  // Every later position shifted down by one.
  if (entries_.size() > kIndexThreshold)
    rebuild_index();
  else
    index_.reset();
  return old;
}

void JsonObject::push_back_unchecked(std::string key, JsonValue value) {
  push_back_unchecked(Entry(std::move(key), std::move(value)));
}

// Does not look for an existing entry: the caller must know the key is new. With a duplicate, find
// would keep returning one of the two and the object would be written with both.
void JsonObject::push_back_unchecked(Entry&& entry) {
  // The index holds positions + 1 in 32 bits.
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() - 1) VELL_PANIC("JSON");
  entries_.push_back(std::move(entry));
  if (index_)
    index_add(entries_.size() - 1);
  else if (entries_.size() > kIndexThreshold)
    rebuild_index();
}

JsonObject JsonObject::of_texts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  // Keys are not compared with one another, so the list must hold distinct ones. Text is
  // constructed directly inside the value, and the index is built once at the end instead of
  // growing with each entry.
  JsonObject o;
  o.entries_.reserve(entries.size());
  for (const auto& [key, text] : entries)
    o.entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::in_place_type<std::string>, text));
  if (o.entries_.size() > kIndexThreshold) o.rebuild_index();
  return o;
}

void JsonObject::append_texts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  // As in of_texts, the new keys must differ from one another and from those already present.
  // Entries bypass index_add here, which is why the index has to be rebuilt below.
  entries_.reserve(entries_.size() + entries.size());
  for (const auto& [key, text] : entries)
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::in_place_type<std::string>, text));
  if (entries_.size() > kIndexThreshold) rebuild_index();
}

// Sizes the table to the next power of two at or above twice the entry count: 17 entries ask for
// 34 and get 64 slots, 33 ask for 66 and get 128. Previous slots are cleared, so it also serves
// after positions have shifted.
void JsonObject::rebuild_index() {
  // Load factor at most one half keeps probe runs short.
  size_t cap = std::bit_ceil(std::max<size_t>(entries_.size() * 2, 32));
  if (!index_) index_ = std::make_unique<std::vector<uint32_t>>();
  std::vector<uint32_t>& table = *index_;
  table.assign(cap, 0);
  size_t mask = cap - 1;
  for (size_t pos = 0; pos < entries_.size(); ++pos) {
    size_t slot = key_hash(entries_[pos].first) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = static_cast<uint32_t>(pos + 1);
  }
}

// The entry at `pos` must already be in `entries_`, since its key is read there and it counts
// towards the load. With 64 slots the 33rd entry makes 66 > 64, and the rebuild then places the
// new entry as well.
void JsonObject::index_add(size_t pos) {
  std::vector<uint32_t>& table = *index_;
  if (entries_.size() * 2 > table.size()) {
    rebuild_index();
    return;
  }
  size_t mask = table.size() - 1;
  size_t slot = key_hash(entries_[pos].first) & mask;
  while (table[slot] != 0) slot = (slot + 1) & mask;
  table[slot] = static_cast<uint32_t>(pos + 1);
}

// ---- JsonValue ------------------------------------------------------------------------------

JsonValue::JsonValue(double d) {
  // A NaN or an infinity is not stored, as JSON has no notation for it; `v_` keeps its default
  // state instead.
  if (std::isfinite(d)) v_ = d;
}

// An unsigned value converts if it fits: 9223372036854775807 does, 9223372036854775808 gives none.
// Doubles give none even when whole, so 3.0 is not taken for 3.
std::optional<int64_t> JsonValue::as_i64() const {
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(*u);
    return std::nullopt;
  }
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;
}

// Signed values are not converted. The reader stores non-negative integers that fit as unsigned,
// so the signed ones it produces are negative.
std::optional<uint64_t> JsonValue::as_u64() const {
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Accepts the three number kinds. Integers beyond 2^53 in magnitude may be rounded to the nearest
// double.
std::optional<double> JsonValue::as_f64() const {
  switch (kind()) {
    case JsonKind::UInt:
      return static_cast<double>(raw_uint());
    case JsonKind::Int:
      return static_cast<double>(raw_int());
    case JsonKind::Double:
      return raw_double();
    default:
      return std::nullopt;
  }
}

// A value that is not an object gives null just like a missing key, so the result can be tested
// once.
const JsonValue* JsonValue::get(std::string_view key) const {
  const JsonObject* o = as_object();
  return o ? o->find(key) : nullptr;
}

JsonValue* JsonValue::get(std::string_view key) {
  JsonObject* o = as_object();
  return o ? o->find(key) : nullptr;
}

const JsonValue* JsonValue::at(size_t i) const {
  const JsonArray* a = as_array();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

// ---- Equality -------------------------------------------------------------------------------

namespace {

// Compares without converting between kinds, so integer 1 and double 1.0 differ. With kOrdered,
// entry order and the exact bits of doubles count too; without it, objects match in whatever order
// their entries stand. Recurses as deep as the values nest.
template <bool kOrdered>
bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return *a.as_bool() == *b.as_bool();
    case JsonKind::UInt:
      return a.raw_uint() == b.raw_uint();
    case JsonKind::Int:
      return a.raw_int() == b.raw_int();
    case JsonKind::Double:
      if constexpr (kOrdered) {
        // Comparing bits tells 0.0 from -0.0, which `==` treats as equal. The two are written
        // differently, so identical values must not mix them.
        return std::bit_cast<uint64_t>(a.raw_double()) == std::bit_cast<uint64_t>(b.raw_double());
      } else {
        return a.raw_double() == b.raw_double();
      }
    case JsonKind::String:
      return *a.as_string() == *b.as_string();
    case JsonKind::Array: {
      const JsonArray& x = *a.as_array();
      const JsonArray& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_equal<kOrdered>(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      const JsonObject& x = *a.as_object();
      const JsonObject& y = *b.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        const auto& [key, value] = x.entry(i);
        if constexpr (kOrdered) {
          const auto& [other_key, other_value] = y.entry(i);
          if (key != other_key || !json_equal<kOrdered>(value, other_value)) return false;
        } else {
          // Looking up in one direction is enough: the sizes are equal and keys within an object
          // are distinct, so if each key of `x` is found in `y`, none is left over.
          const JsonValue* other = y.find(key);
          if (!other || !json_equal<kOrdered>(value, *other)) return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool json_value_eq(const JsonValue& a, const JsonValue& b) { return json_equal<false>(a, b); }
bool json_identical(const JsonValue& a, const JsonValue& b) { return json_equal<true>(a, b); }

// ---- Writer ---------------------------------------------------------------------------------

void json_write_str(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  // `run` marks the start of the bytes not yet copied. Plain stretches go out in one append, and
  // an append happens just at an escape or at the end.
  const char* run = p;
  out.push_back('"');
  for (;;) {
    if constexpr (kWordScan) {
      while (end - p >= 8) {
        if (uint64_t m = escape_bytes(load8(p))) {
          // The lowest flag is the top bit of the matching byte, so dividing its position by 8
          // gives the byte offset: a match in the third byte sets bit 23, and 23 / 8 is 2.
          p += std::countr_zero(m) / 8;
          goto special;
        }
        p += 8;
      }
    }
    while (p < end && !kTables.needs_escape[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
  special:
    out.append(run, static_cast<size_t>(p - run));
    {
      unsigned char c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', kTables.escape_letter[c], '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, esc[1] == 'u' ? 6 : 2);
    }
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

// Writes without bounds checks and returns the position after the closing quotation mark; no
// terminator is added. The caller must provide room for the worst case, six bytes per input byte
// plus two quotation marks. The output must match json_write_str.
char* json_write_str_to(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  *out++ = '"';
  // Mostly one typed character: copied by the byte loop without a call.
  for (;;) {
    const char* run = p;
    if constexpr (kWordScan) {
      while (end - p >= 8) {
        if (uint64_t m = escape_bytes(load8(p))) {
          p += std::countr_zero(m) / 8;
          goto special;
        }
        p += 8;
      }
    }
    while (p < end && !kTables.needs_escape[static_cast<unsigned char>(*p)]) ++p;
  special:
    if (p - run <= 8) {
      while (run < p) *out++ = *run++;
    } else {
      std::memcpy(out, run, static_cast<size_t>(p - run));
      out += p - run;
    }
    // The test comes after the copy above, so the last plain stretch is written before the loop
    // ends.
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    out[0] = '\\';
    out[1] = kTables.escape_letter[c];
    if (out[1] == 'u') {
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      out += 6;
    } else {
      out += 2;
    }
  }
  *out++ = '"';
  return out;
}

// Writes plain decimals for magnitudes from 0.001 up to but not including 1e7 and an exponent form
// outside that: 12.5 stays "12.5", 1e7 becomes "1.0E7", 0.00015 becomes "1.5E-4". Finite results
// contain a point, which makes the reader give back a double and not an integer.
void number_append(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Zero lies below 0.001 and would otherwise take the exponent form. signbit is needed because
  // -0.0 < 0 is false.
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Whole numbers in the plain range (widths, counts) are common; their digits are the
  // integer's.
  if (std::fabs(x) < 1e7 && x == static_cast<double>(static_cast<int32_t>(x))) {
    // The magnitude test comes first in the condition, so the casts to int32_t cannot go out of
    // range. Zero has been dealt with above, where its sign is still visible.
    append_int(out, static_cast<int32_t>(x));
    out += ".0";
    return;
  }

  // Shortest round-trip digits, taken from the scientific form "d.ddde±x".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  if (r.ec != std::errc{}) VELL_PANIC("JSON");
  const char* p = sci;
  const char* const end = r.ptr;
  bool negative = *p == '-';
  if (negative) ++p;
  // The shortest form of a double that reads back exactly has at most 17 significant digits, so 20
  // suffice.
  char digits[20];
  size_t n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int e = 0;
  // Skips the 'e' and, if present, the '+', which from_chars does not accept; a '-' is left for it
  // to read.
  std::from_chars(p + 1 + (p[1] == '+'), end, e);

  char buf[48];
  char* o = buf;
  if (negative) *o++ = '-';
  double mag = std::fabs(x);
  if (mag >= 0.001 && mag < 1e7) {
    if (e < 0) {
      *o++ = '0';
      *o++ = '.';
      // For 0.0015 the digits are "15" and e is -3, so two zeros follow the point before the
      // digits.
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    } else if (static_cast<size_t>(e) + 1 >= n) {
      std::memcpy(o, digits, n);
      o += n;
      for (size_t i = n; i < static_cast<size_t>(e) + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      // The point falls inside the digits: 12.5 has digits "125" and e = 1, so two digits go
      // before it and one after.
      size_t whole = static_cast<size_t>(e) + 1;
      std::memcpy(o, digits, whole);
      o += whole;
      *o++ = '.';
      std::memcpy(o, digits + whole, n - whole);
      o += n - whole;
    }
  } else {
    *o++ = digits[0];
    *o++ = '.';
    // A single digit still gets a fraction, so 1e7 gives "1.0E7" and not "1.E7".
    if (n == 1) {
      *o++ = '0';
    } else {
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'E';
    o = std::to_chars(o, buf + sizeof buf, e).ptr;
  }
  out.append(buf, static_cast<size_t>(o - buf));
}

std::string number_to_text(double x) {
  std::string out;
  number_append(out, x);
  return out;
}

// Appends compact text without whitespace, with object members in entry order, so values equal
// under json_identical give the same bytes. Recurses once per nesting level.
void json_write(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null:
      out += "null";
      return;
    case JsonKind::Bool:
      out += *value.as_bool() ? "true" : "false";
      return;
    case JsonKind::UInt:
      append_int(out, value.raw_uint());
      return;
    case JsonKind::Int:
      append_int(out, value.raw_int());
      return;
    case JsonKind::Double:
      // The constructor keeps non-finite doubles out, so this never writes NaN or Infinity.
      number_append(out, value.raw_double());
      return;
    case JsonKind::String:
      json_write_str(out, *value.as_string());
      return;
    case JsonKind::Array: {
      const JsonArray& a = *value.as_array();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        json_write(out, a[i]);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::Object: {
      const JsonObject& o = *value.as_object();
      out.push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out.push_back(',');
        const auto& [key, v] = o.entry(i);
        json_write_str(out, key);
        out.push_back(':');
        json_write(out, v);
      }
      out.push_back('}');
      return;
    }
  }
  VELL_PANIC("JSON");
}

std::string json_to_vec(const JsonValue& value) {
  std::string out;
  json_write(out, value);
  return out;
}

// ---- Reader ---------------------------------------------------------------------------------

std::string JsonError::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace {

// A stack whose elements never move while it grows, so a slot can be parsed into while
// nested containers push above it. Chunk k holds 16 << k slots, so small texts stay cheap.
// Slots are reused and may hold moved-from values.
template <typename T>
class SlotStack {
 public:
  // The slot may still hold an earlier value, so whoever receives it has to assign or clear it
  // before relying on its content. The reference stays good while further slots are pushed.
  T& push() {
    if (size_ == capacity_) {
      size_t n = kFirst << chunk_count_;
      chunks_[chunk_count_++] = std::make_unique<T[]>(n);
      capacity_ += n;
    }
    return (*this)[size_++];
  }
  T& operator[](size_t i) {
    // Chunk k starts at index (2^k - 1) * 16. Index 50 gives 50 / 16 + 1 = 4, whose bit width 3
    // means chunk 2; that chunk starts at 48, so the slot is 2.
    size_t k = static_cast<size_t>(std::bit_width(i / kFirst + 1)) - 1;
    return chunks_[k][i - ((size_t{1} << k) - 1) * kFirst];
  }
  size_t size() const { return size_; }
  // Lowers the count without destroying anything, so strings and chunks already allocated are
  // reused by the next push.
  void truncate(size_t n) { size_ = n; }

 private:
  static constexpr size_t kFirst = 16;
  std::array<std::unique_ptr<T[]>, 48> chunks_;
  size_t chunk_count_ = 0;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Keeps views into the caller's bytes, which must outlive it. `p_` is the single cursor: after a
// failure it stays at the offending place, and error() derives the position from it. Functions
// that look at `*p_` first expect the caller to have ruled out the end.
class Parser {
 public:
  explicit Parser(std::string_view bytes)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // One value at `pos` inside `depth` containers; on success `pos` moves past it.
  std::optional<JsonValue> run_at(size_t& pos, size_t depth) {
    // A read that failed may have left entries on the stacks.
    values_.truncate(0);
    entries_.truncate(0);
    p_ = begin_ + pos;
    // parse_value reads `*p_` without a check. No whitespace is skipped here either, so `pos` must
    // be at the first byte of the value.
    if (p_ >= end_) return std::nullopt;
    JsonValue value;
    // On failure `pos` keeps its old value, so the caller can still use that position.
    if (!parse_value(value, depth)) return std::nullopt;
    pos = static_cast<size_t>(p_ - begin_);
    return value;
  }

  std::expected<JsonValue, JsonError> run() {
    JsonValue value;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!parse_value(value, 0)) return error();
    skip_ws();
    if (p_ != end_) return fail("trailing characters");
    return value;
  }

 private:
  // Records the first failure at the current position; parse functions then unwind with false.
  bool set_error(const char* message) {
    message_ = message;
    return false;
  }
  std::unexpected<JsonError> fail(const char* message) {
    set_error(message);
    return error();
  }
  std::unexpected<JsonError> error() const {
    JsonError e;
    e.message = message_;
    e.line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
      if (*q == '\n') {
        ++e.line;
        line_start = q + 1;
      }
    }
    e.column = static_cast<size_t>(p_ - line_start) + 1;
    return std::unexpected(std::move(e));
  }

  void skip_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  // Needs `p_ < end_`. `depth` counts the containers around this value, and just arrays and
  // objects raise it for their contents. Whatever follows the value is left to the caller to
  // judge.
  bool parse_value(JsonValue& out, size_t depth) {
    switch (*p_) {
      case '"':
        // `out` becomes an empty string first, and the text is then parsed straight into it. That
        // also discards whatever a reused stack slot held.
        out = JsonValue(std::string());
        return parse_string(*out.as_string());
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case 't':
        return parse_literal("true", out, JsonValue(true));
      case 'f':
        return parse_literal("false", out, JsonValue(false));
      case 'n':
        return parse_literal("null", out, JsonValue());
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(out);
      default:
        return set_error("expected value");
    }
  }

  // A text that stops midway, like "tru", reports the end of input, while "trux" reports an
  // invalid literal. `out` is set after the whole word has matched.
  bool parse_literal(std::string_view word, JsonValue& out, JsonValue value) {
    for (char c : word) {
      if (p_ == end_) return set_error("EOF while parsing a value");
      if (*p_ != c) return set_error("invalid literal");
      ++p_;
    }
    out = std::move(value);
    return true;
  }

  // Elements and entries of the containers being read are parsed in place on shared stacks
  // and moved once into an array or object allocated at its final size.
  bool parse_array(JsonValue& out, size_t depth) {
    if (depth > kJsonMaxDepth) return set_error("recursion limit exceeded");
    ++p_;
    // Elements of this array occupy the stack from `mark` upwards. A nested array uses the slots
    // above and cuts the stack back to its own mark before it returns, so they do not mix.
    const size_t mark = values_.size();
    skip_ws();
    if (p_ == end_) return set_error("EOF while parsing a list");
    if (*p_ != ']') {
      for (;;) {
        // The slot reference is held through the nested parse, which may push more values. That
        // works because SlotStack does not move its elements.
        if (!parse_value(values_.push(), depth)) return false;
        skip_ws();
        if (p_ == end_) return set_error("EOF while parsing a list");
        if (*p_ == ']') break;
        if (*p_ != ',') return set_error("expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return set_error("EOF while parsing a list");
        if (*p_ == ']') return set_error("trailing comma");
      }
    }
    ++p_;
    JsonArray items;
    items.reserve(values_.size() - mark);
    // The values are moved out before the stack is cut back; the slots left behind are reused by
    // later pushes.
    for (size_t i = mark; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.truncate(mark);
    out = JsonValue(std::move(items));
    return true;
  }

  // Works in two modes: the first entries collect on the shared stack and are compared linearly,
  // and once there are 17 distinct keys they move to `object`, where lookup uses the index. In
  // both modes a repeated key keeps its first position and takes the last value, so
  // {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
  bool parse_object(JsonValue& out, size_t depth) {
    if (depth > kJsonMaxDepth) return set_error("recursion limit exceeded");
    ++p_;
    const size_t mark = entries_.size();
    // Past the index threshold the entries move into the object itself, whose index then
    // finds repeated keys.
    JsonObject object;
    bool direct = false;
    std::string direct_key;
    skip_ws();
    if (p_ == end_) return set_error("EOF while parsing an object");
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return set_error("key must be a string");
        JsonObject::Entry* entry = direct ? nullptr : &entries_.push();
        std::string& key = direct ? direct_key : entry->first;
        // A reused slot may hold an old key, and parse_string appends to its target once it meets
        // an escape, so the text must be empty beforehand.
        key.clear();
        if (!parse_string(key)) return false;
        skip_ws();
        if (p_ == end_) return set_error("EOF while parsing an object");
        if (*p_ != ':') return set_error("expected `:`");
        ++p_;
        skip_ws();
        if (p_ == end_) return set_error("EOF while parsing a value");
        // A repeated key takes the new value in place, as json_map_insert does.
        JsonValue* slot = nullptr;
        if (direct) {
          if (auto i = object.find_index(key)) slot = &object.entry(*i).second;
        } else {
          // The last slot holds the key just read, so the comparison stops one short of it;
          // otherwise the key would match itself.
          for (size_t i = mark; i + 1 < entries_.size(); ++i) {
            if (same_key(entries_[i].first, key)) {
              slot = &entries_[i].second;
              // Gives back the slot taken for the repeated key. `slot` refers to an earlier entry,
              // which stays in place.
              entries_.truncate(entries_.size() - 1);
              break;
            }
          }
          if (!slot) slot = &entry->second;
        }
        if (slot) {
          if (!parse_value(*slot, depth)) return false;
        } else {
          // Reached only in direct mode with a new key. The entry is added once its value is
          // complete, and find_index has just shown the key to be absent, as push_back_unchecked
          // requires.
          JsonValue value;
          if (!parse_value(value, depth)) return false;
          object.push_back_unchecked(std::move(direct_key), std::move(value));
        }
        // Only distinct keys are counted here, because repeats have already given their slot back.
        if (!direct && entries_.size() - mark > kIndexThreshold) {
          move_entries(object, mark);
          direct = true;
        }
        skip_ws();
        if (p_ == end_) return set_error("EOF while parsing an object");
        if (*p_ == '}') break;
        if (*p_ != ',') return set_error("expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) return set_error("EOF while parsing an object");
        if (*p_ == '}') return set_error("trailing comma");
      }
    }
    ++p_;
    if (!direct) move_entries(object, mark);
    out = JsonValue(std::move(object));
    return true;
  }

  // The keys are known to be distinct by now, so the unchecked insert applies. Cutting back to
  // `mark` leaves the entries of enclosing objects untouched.
  void move_entries(JsonObject& object, size_t mark) {
    object.reserve(entries_.size() - mark);
    for (size_t i = mark; i < entries_.size(); ++i)
      object.push_back_unchecked(std::move(entries_[i]));
    entries_.truncate(mark);
  }

  // At the opening quotation mark; leaves p_ after the closing one.
  bool parse_string(std::string& out) {
    // `run` is the start of the raw bytes not yet copied. `out` must be empty on entry, because
    // the first escape appends to it.
    const char* run = ++p_;
    bool copied = false;
    for (;;) {
      if constexpr (kWordScan) {
        while (end_ - p_ >= 8) {
          if (uint64_t m = string_stop_bytes(load8(p_))) {
            p_ += std::countr_zero(m) / 8;
            goto stop;
          }
          p_ += 8;
        }
      }
      while (p_ < end_ && !kTables.string_stop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return set_error("EOF while parsing a string");
    stop:
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // After an escape the rest is appended to what is already there; a string without escapes
        // is copied in a single assign.
        if (copied)
          out.append(run, static_cast<size_t>(p_ - run));
        else
          out.assign(run, static_cast<size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        // A valid sequence stays part of the run and is copied later with its neighbours.
        if (!skip_utf8()) return false;
        continue;
      }
      if (c != '\\')
        return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      out.append(run, static_cast<size_t>(p_ - run));
      copied = true;
      if (!parse_escape(out)) return false;
      run = p_;
    }
  }

  // At a byte >= 0x80: checks one well-formed UTF-8 sequence and steps over it.
  bool skip_utf8() {
    // Positions past the end read as 0, which fails the range tests below, so a sequence cut off
    // by the end of input is rejected without reading beyond it.
    auto byte = [&](ptrdiff_t i) -> unsigned {
      return end_ - p_ > i ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    auto cont = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    unsigned c0 = byte(0);
    size_t len;
    bool ok;
    // 0xC0 and 0xC1 could start only overlong forms. They fall through to the failing branch, as
    // do stray continuation bytes and bytes from 0xF5 up.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      len = 2;
      ok = cont(byte(1), 0x80, 0xBF);
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      len = 3;
      // After 0xE0 a second byte below 0xA0 would encode a character that fits in two bytes; the
      // 0x90 limit after 0xF0 excludes overlong forms in the same way.
      unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
      unsigned hi = c0 == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
      ok = cont(byte(1), lo, hi) && cont(byte(2), 0x80, 0xBF);
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      len = 4;
      unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
      unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      ok = cont(byte(1), lo, hi) && cont(byte(2), 0x80, 0xBF) && cont(byte(3), 0x80, 0xBF);
    } else {
      len = 1;
      ok = false;
    }
    if (!ok) return set_error("invalid UTF-8");
    p_ += len;
    return true;
  }

  // Reads exactly four digits of either case, most significant first: "00e9" gives 0xE9. On a bad
  // digit `p_` stays on it, so the error points there.
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return set_error("EOF while parsing a string");
      char c = *p_;
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        return set_error("invalid escape");
      out = out << 4 | d;
      ++p_;
    }
    return true;
  }

  // At the reverse solidus; appends the escaped character and leaves p_ after the escape.
  bool parse_escape(std::string& out) {
    ++p_;
    if (p_ == end_) return set_error("EOF while parsing a string");
    char c = *p_++;
    if (c != 'u') {
      char byte = kTables.unescaped[static_cast<unsigned char>(c)];
      if (byte == 0) {
        // Steps back so that the reported position is the letter after the reverse solidus and not
        // the byte following it.
        --p_;
        return set_error("invalid escape");
      }
      out.push_back(byte);
      return true;
    }
    uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return set_error("lone surrogate in hex escape");
      p_ += 2;
      uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return set_error("lone surrogate in hex escape");
      // Joins the ten payload bits of each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    char buf[4];
    size_t n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | cp >> 6);
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | cp >> 12);
      buf[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | cp >> 18);
      buf[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    out.append(buf, n);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand while gathering an integer and a rough size, then picks the
  // kind: unsigned if non-negative, signed if negative, double for a fraction, an exponent or an
  // integer that does not fit. So 18446744073709551616, one past the unsigned range, is read as a
  // double.
  bool parse_number(JsonValue& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return set_error("invalid number");

    uint64_t mantissa = 0;
    bool overflow = false;
    // Decimal exponent of the leading digit, to tell an overflow from an underflow.
    int64_t magnitude = 0;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return set_error("invalid number");
    } else {
      const char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) {
        unsigned d = static_cast<unsigned>(*p_ - '0');
        // The flag is kept once set. After an overflow the wrapped mantissa is no longer used, and
        // the value is read again from the text.
        overflow |= __builtin_mul_overflow(mantissa, 10u, &mantissa);
        overflow |= __builtin_add_overflow(mantissa, d, &mantissa);
        ++p_;
      }
      magnitude = p_ - digits;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return set_error("invalid number");
      // With a whole part of 0, zeros after the point lower the size: 0.001 gives -2, whereas 123
      // gives 3. Both follow the form 0.ddd times a power of ten.
      if (magnitude == 0) {
        while (p_ < end_ && *p_ == '0') {
          --magnitude;
          ++p_;
        }
      }
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return set_error("invalid number");
      int64_t exp = 0;
      while (p_ < end_ && is_digit(*p_)) {
        // Stops accumulating at a million, so a long run of exponent digits cannot overflow `exp`.
        // Such a value is already far outside the range of a double, and the remaining digits are
        // still consumed.
        if (exp < 1'000'000) exp = exp * 10 + (*p_ - '0');
        ++p_;
      }
      magnitude += exp_negative ? -exp : exp;
    }

    if (integer && !overflow) {
      // "-0" is stored as unsigned 0. "-0.0" has a fraction, goes through the double path and
      // keeps its sign.
      if (!negative || mantissa == 0) {
        out = JsonValue(mantissa);
        return true;
      }
      // The negative range reaches one further than the positive one, hence the + 1. Subtracting
      // from 0 in unsigned arithmetic wraps to the right bit pattern, even for
      // -9223372036854775808, whose magnitude has no positive int64_t.
      if (mantissa <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        out = JsonValue(static_cast<long long>(0 - mantissa));
        return true;
      }
    }
    double d;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to tell from zero rounds to zero; too large cannot be held at all.
      if (magnitude > 0) {
        // "1e400" has size 401 and fails here, while "1e-400" has size -399 and becomes 0.0. The
        // cursor returns to the start so the error names the number's first byte.
        p_ = start;
        return set_error("number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != p_) {
      p_ = start;
      return set_error("invalid number");
    }
    out = JsonValue(d);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // Points to a string literal and is not owned; set_error must not be given temporary text.
  const char* message_ = "";
  // Array elements and object entries have separate stacks, both shared by all nesting levels.
  // Their chunks live as long as the parser, so repeated run_at calls reuse the memory.
  SlotStack<JsonValue> values_;
  SlotStack<JsonObject::Entry> entries_;
};

}  // namespace

std::expected<JsonValue, JsonError> json_from_slice(std::string_view bytes) {
  return Parser(bytes).run();
}

// Keeps one parser alive between read_at calls, and with it the stack memory already allocated.
struct JsonValueReader::Impl {
  Parser parser;
};

// The bytes are viewed, not copied, so they must stay valid as long as the reader is used.
JsonValueReader::JsonValueReader(std::string_view bytes)
    : impl_(std::make_unique<Impl>(Impl{Parser(bytes)})) {}

JsonValueReader::~JsonValueReader() = default;

std::optional<JsonValue> JsonValueReader::read_at(size_t& pos, size_t depth) {
  return impl_->parser.run_at(pos, depth);
}

JsonError json_error_at(std::string message, std::string_view text, size_t offset) {
  JsonError e{std::move(message), 1, 1};
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start + 1;
  return e;
}

// Reports repeats that the parser silently resolves to the last value. It tracks brackets, commas
// and strings in one pass with its own stack, so nesting does not use the call stack, and it does
// not check that the text is valid JSON.
std::vector<JsonRepeatedKey> json_repeated_keys(std::string_view text) {
  struct Frame {
    bool object;
    bool expect_key;
    std::string key;   // of the member being read, in an object
    size_t index = 0;  // of the element being read, in an array
    std::set<std::string, std::less<>> keys;
  };
  std::vector<JsonRepeatedKey> out;
  std::vector<Frame> open;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      open.push_back(Frame{c == '{', c == '{', {}, 0, {}});
      ++i;
    } else if (c == '}' || c == ']') {
      // A closing bracket without an opener is ignored, so malformed text cannot pop an empty
      // stack.
      if (!open.empty()) open.pop_back();
      ++i;
    } else if (c == ',') {
      if (!open.empty()) {
        if (open.back().object) {
          open.back().expect_key = true;
        } else {
          ++open.back().index;
        }
      }
      ++i;
    } else if (c == '"') {
      const size_t start = i++;
      bool escaped = false;
      // Long strings (notes, payloads) pass eight bytes at a time.
      while (i < text.size()) {
        i = static_cast<size_t>(json_scan_string_run(text.data() + i, text.data() + text.size()) -
                                text.data());
        if (i >= text.size() || text[i] == '"') break;
        if (text[i] == '\\') {
          escaped = true;
          i = std::min(i + 2, text.size());
        } else {
          ++i;  // a byte of 0x80 and above, or below 0x20
        }
      }
      i = std::min(i + 1, text.size());
      // Strings in value places are never keys.
      if (open.empty() || !open.back().object || !open.back().expect_key) continue;
      Frame& top = open.back();
      // The next string in this object is the member's value; a comma makes it expect a key again.
      top.expect_key = false;
      std::string_view token = text.substr(start, i - start);
      std::string key;
      if (escaped) {
        auto decoded = json_from_slice(token);
        if (decoded && decoded->as_string() != nullptr) key = *decoded->as_string();
      } else if (token.size() >= 2) {
        key = token.substr(1, token.size() - 2);
      }
      top.key = key;
      // The first occurrence is recorded, and each later one is reported, so a key present three
      // times gives two results.
      if (!top.keys.insert(key).second) {
        std::vector<std::string> path;
        path.reserve(open.size() - 1);
        // Lists the way from the outermost container down to the one around this object. In
        // {"a":[0,{"b":1,"b":2}]} the path of the repeated "b" is "a", "1", and its depth is 2.
        for (size_t f = 0; f + 1 < open.size(); ++f) {
          path.push_back(open[f].object ? open[f].key : std::to_string(open[f].index));
        }
        // `start` and `i` delimit the token in the text, quotation marks included, with `i` one
        // past its end.
        out.push_back(JsonRepeatedKey{std::move(key), open.size() - 1, start, i, std::move(path)});
      }
    } else {
      ++i;
    }
  }
  return out;
}

// ---- Shared string scanner ------------------------------------------------------------------

const char* json_scan_string_run(const char* p, const char* end) {
  // Returns the first byte that needs attention, or `end` if there is none: a quotation mark, a
  // reverse solidus, a control character or a non-ASCII byte. The caller decides what to do with
  // it.
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      if (uint64_t m = string_stop_bytes(load8(p))) return p + std::countr_zero(m) / 8;
      p += 8;
    }
  }
  while (p < end && !kTables.string_stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Returns the length of the well-formed sequence at `p`, or 0 if there is none; ASCII bytes also
// give 0. The ranges are the same as in Parser::skip_utf8 and must change together with them.
size_t json_utf8_sequence(const char* p, const char* end) {
  auto byte = [&](ptrdiff_t i) -> unsigned {
    return end - p > i ? static_cast<unsigned char>(p[i]) : 0u;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned c0 = byte(0);
  if (c0 >= 0xC2 && c0 <= 0xDF) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// ---- Lenient readers ------------------------------------------------------------------------

std::string json_number_text(const JsonValue& number) {
  std::string out;
  switch (number.kind()) {
    case JsonKind::UInt:
      append_int(out, number.raw_uint());
      break;
    case JsonKind::Int:
      append_int(out, number.raw_int());
      break;
    case JsonKind::Double:
      number_append(out, number.raw_double());
      break;
    default:
      // Kinds other than numbers yield an empty text, so callers test the kind first.
      break;
  }
  return out;
}

// Names a value for an error message. Scalars are shown with their content, strings quoted and
// escaped; arrays and objects just by kind, so the text does not grow with their contents.
std::string json_unexpected_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return value.bool_or(false) ? "boolean `true`" : "boolean `false`";
    case JsonKind::UInt:
    case JsonKind::Int:
      return "integer `" + json_number_text(value) + "`";
    case JsonKind::Double:
      // Written as the record reader writes it, so that a refusal reads the same whether the
      // value came as text or as a value.
      return "floating point `" + json_float_text(value.raw_double()) + "`";
    case JsonKind::String: {
      std::string out = "string ";
      json_write_str(out, *value.as_string());
      return out;
    }
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  VELL_PANIC("unknown JSON kind");
}

// Strings come back without quotation marks, so null and the string "null" give the same text.
// Arrays and objects give none.
std::optional<std::string> json_scalar_to_string(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return *value.as_bool() ? "true" : "false";
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double:
      return json_number_text(value);
    case JsonKind::String:
      return *value.as_string();
    default:
      return std::nullopt;
  }
}

// Accepts a null pointer, so the result of a lookup can be passed in directly. Booleans and null
// are refused, unlike in json_scalar_to_string.
std::expected<std::string, std::string> json_text(const JsonValue* value) {
  if (value) {
    if (value->is_number()) return json_number_text(*value);
    if (const std::string* s = value->as_string()) return *s;
  }
  return std::unexpected<std::string>("falta un texto");
}

// Takes an integer or its decimal text and tells two failures apart: "número" for a number or
// string that is no int64_t, "falta un número" for a missing value or another kind. 3.0 fails as a
// double, and " 5" fails for its space.
std::expected<int64_t, std::string> json_i64(const JsonValue* value) {
  if (value) {
    if (value->is_number()) {
      if (auto i = value->as_i64()) return *i;
      return std::unexpected<std::string>("número");
    }
    if (const std::string* s = value->as_string()) {
      std::string_view text = *s;
      // from_chars takes a "-" itself but no "+", and neither may be followed by another sign.
      std::string_view digits = text;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      if (!digits.empty() && is_digit_only(digits)) {
        // Skips a leading '+' but keeps a '-', so "+5" is read from the '5' and "-5" from its
        // sign.
        const char* first = text[0] == '+' ? text.data() + 1 : text.data();
        int64_t out;
        auto r = std::from_chars(first, text.data() + text.size(), out);
        // Digits alone do not guarantee a fit: "9223372036854775808" is out of range and falls to
        // the error below.
        if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) return out;
      }
      return std::unexpected<std::string>("número");
    }
  }
  return std::unexpected<std::string>("falta un número");
}

}  // namespace vell
