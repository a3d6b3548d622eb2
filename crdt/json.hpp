// The one JSON value type of the whole system, its reader and its writer.
//
// Objects keep their keys in insertion order (the key order of every writer is part of its
// format). Numbers keep their kind: a non-negative integer is always unsigned, a negative
// integer is signed, anything with a fraction or exponent is a double. So 1 and 1.0 are
// different values; `json_value_eq` is the document model's equality, never operator==.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vell {

class JsonValue;
class JsonObject;
using JsonArray = std::vector<JsonValue>;

enum class JsonKind : uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

// Insertion-ordered map from text to JSON value. Small objects are searched linearly; past 16
// keys a hash index of entry positions is kept so that lookups and `json_map_insert` stay O(1)
// for the large maps that snapshots hold. The index is maintained by the mutating members
// only, so const lookups are safe from several threads at once.
// REQUIRES: keys are never changed through `entry()` or an iterator (values may be).
class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  JsonObject();
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  // Defined after JsonValue: the vector's members need the complete element type.
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Entry& entry(size_t i) const;
  Entry& entry(size_t i);

  // Index of the key, or none.
  std::optional<size_t> find_index(std::string_view key) const;
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find_index(key).has_value(); }

  // Appends a new key after the last entry, or replaces the value of an existing one in
  // place (it keeps its position and its stored key). Returns the entry's index and the
  // value it replaced.
  std::pair<size_t, std::optional<JsonValue>> insert(std::string key, JsonValue value);

  // Removes the key, keeping the order of the others. Returns the removed value.
  std::optional<JsonValue> erase(std::string_view key);

  // Appends without looking for an existing key. REQUIRES: the key is not present.
  void push_back_unchecked(std::string key, JsonValue value);
  void push_back_unchecked(Entry&& entry);

  // An object of text values, in this order, each key and text built where its entry lies (no
  // string made and moved twice; a pasted line of equations makes a mention every few bytes).
  // REQUIRES: the keys are distinct.
  static JsonObject of_texts(
      std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  // The same entries appended to this object, so that one held on the heap is filled where it
  // lies (no object moved and left behind). REQUIRES: the keys are distinct and none present.
  void append_texts(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

 private:
  void rebuild_index();
  void index_add(size_t pos);

  std::vector<Entry> entries_;
  // Open-addressed table of entry positions + 1 (0 = empty slot), a power of two in size;
  // only present past 16 keys.
  std::unique_ptr<std::vector<uint32_t>> index_;
};

class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : JsonValue(static_cast<long long>(i)) {}
  JsonValue(long i) : JsonValue(static_cast<long long>(i)) {}
  JsonValue(long long i) { set_signed(static_cast<int64_t>(i)); }
  JsonValue(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  JsonValue(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  JsonValue(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  // A non-finite double cannot be a JSON value; it becomes null.
  JsonValue(double d);
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  // A text built in place.
  JsonValue(std::in_place_type_t<std::string>, std::string_view s)
      : v_(std::in_place_type<std::string>, s) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  static JsonValue array() { return JsonValue(JsonArray{}); }
  static JsonValue object() { return JsonValue(JsonObject{}); }

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == JsonKind::UInt || k == JsonKind::Int || k == JsonKind::Double;
  }
  bool is_double() const { return kind() == JsonKind::Double; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }
  // An integer within the signed 64-bit range (a double never counts, even when whole).
  bool is_i64() const { return as_i64().has_value(); }

  std::optional<bool> as_bool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
  }
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // Any number, converted to double.
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  JsonArray* as_array() { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&v_); }

  // Lenient reads: the value when it is of that kind, else the fallback.
  bool bool_or(bool fallback) const { return as_bool().value_or(fallback); }
  std::string_view str_or(std::string_view fallback) const {
    const std::string* s = as_string();
    return s ? std::string_view(*s) : fallback;
  }

  // Object member, or nullptr when this is not an object or has no such key.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);
  // Array element, or nullptr when this is not an array or the index is out of range.
  const JsonValue* at(size_t i) const;

  // Raw access for writers and equality; prefer the typed accessors.
  uint64_t raw_uint() const { return std::get<uint64_t>(v_); }
  int64_t raw_int() const { return std::get<int64_t>(v_); }
  double raw_double() const { return std::get<double>(v_); }

 private:
  void set_signed(int64_t i) {
    if (i >= 0)
      v_ = static_cast<uint64_t>(i);
    else
      v_ = i;
  }

  // Order of alternatives matches JsonKind.
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>
      v_;
};

inline size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
inline void JsonObject::reserve(size_t n) { entries_.reserve(n); }
inline JsonObject::iterator JsonObject::begin() { return entries_.begin(); }
inline JsonObject::iterator JsonObject::end() { return entries_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const { return entries_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return entries_.end(); }
inline const JsonObject::Entry& JsonObject::entry(size_t i) const { return entries_[i]; }
inline JsonObject::Entry& JsonObject::entry(size_t i) { return entries_[i]; }

// Replaces in place or appends; returns the entry's index and the replaced value.
inline std::pair<size_t, std::optional<JsonValue>> json_map_insert(JsonObject& map, std::string key,
                                                                   JsonValue value) {
  return map.insert(std::move(key), std::move(value));
}

// Numbers equal only when of the same kind and value (1 != 1.0); objects regardless of key
// order; arrays element by element.
bool json_value_eq(const JsonValue& a, const JsonValue& b);
// Like json_value_eq, but objects must also list their keys in the same order and doubles must
// match bit for bit (0.0 and -0.0 differ): the equality of two values that write the same bytes.
bool json_identical(const JsonValue& a, const JsonValue& b);

// ---- Writer ---------------------------------------------------------------------------------

// Compact JSON text (no whitespace), strings escaped as `json_write_str` does.
std::string json_to_vec(const JsonValue& value);
// Appends the compact text of the value to the buffer.
void json_write(std::string& out, const JsonValue& value);
// Appends the text as a JSON string literal: \" \\ \b \f \n \r \t, other controls as \u00xx,
// everything else (U+007F and non-ASCII included) as its UTF-8 bytes.
void json_write_str(std::string& out, std::string_view text);
// The same literal written at `out`; returns its end. REQUIRES: room for 2 + 6 * text.size()
// bytes at `out`.
char* json_write_str_to(char* out, std::string_view text);

// The text form of a double: shortest round-trip digits; plain notation for
// 0.001 <= |x| < 1e7 ("100.0", "0.5"), else scientific ("1.0E-4", "1.5E300").
std::string number_to_text(double x);
void number_append(std::string& out, double x);

// ---- Reader ---------------------------------------------------------------------------------

struct JsonError {
  std::string message;
  size_t line = 0;    // from 1; 0 when unknown
  size_t column = 0;  // from 1, counting bytes of the line
  // "{message} at line {line} column {column}", or the message alone without a line.
  std::string text() const;
};

inline constexpr size_t kJsonMaxDepth = 128;

// Reads exactly one RFC 8259 value, whitespace allowed around it. Nesting deeper than 128
// fails. Strings must be valid UTF-8 (escaped lone surrogates are refused too). Integers
// without fraction or exponent that fit are held as integers, other numbers as doubles; one
// too large for a double fails, one too small reads as zero. A repeated key replaces the
// earlier value in place. The error's position is where the reader stopped.
std::expected<JsonValue, JsonError> json_from_slice(std::string_view bytes);
// Values of one text read one at a time, as json_from_slice reads them, with one working
// memory for all of them.
class JsonValueReader {
 public:
  explicit JsonValueReader(std::string_view bytes);
  ~JsonValueReader();
  JsonValueReader(const JsonValueReader&) = delete;
  JsonValueReader& operator=(const JsonValueReader&) = delete;

  // The value starting right at `pos` (no whitespace first), nested in `depth` enclosing
  // containers that count toward the nesting limit; on success `pos` is just past it. None on
  // any fault, without a message: a caller that needs it reads the text with json_from_slice.
  std::optional<JsonValue> read_at(size_t& pos, size_t depth);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A key that an object of a JSON text gives twice. json_from_slice keeps one entry for it (the
// later value in the earlier place), so a reader of a record that refuses a repeated field
// asks the text.
struct JsonRepeatedKey {
  std::string key;    // unescaped
  size_t depth = 0;   // containers around the object that repeats it: 0 for the top level
  size_t offset = 0;  // of the repeat's opening quotation mark
  size_t end = 0;     // just past the repeat's closing quotation mark
  // Where the object that repeats it sits: for each container around it, outermost first, the
  // member's key or the element's index in decimal. `depth` entries.
  std::vector<std::string> path;
};
// Every repeated key of every object in the text, in document order.
// REQUIRES: `text` is one value that json_from_slice reads; the scan trusts its syntax.
std::vector<JsonRepeatedKey> json_repeated_keys(std::string_view text);

// ---- The string scanner, shared with the record reader (crdt/json_pull) ----------------------

// The first byte in [p, end) that a string literal cannot hold as it is or that begins a
// non-ASCII sequence: '"', '\\', a byte below 0x20 or one of 0x80 and above; `end` if none.
const char* json_scan_string_run(const char* p, const char* end);
// The length of the well-formed UTF-8 sequence at `p` (a byte of 0x80 or above), or 0 when it
// is not one (overlong forms, surrogates and code points above U+10FFFF are not).
size_t json_utf8_sequence(const char* p, const char* end);

// ---- Lenient readers of the document formats ------------------------------------------------

// An integer's decimal digits, or a double's shortest round-trip text (`number_to_text`);
// empty for a value that is not a number.
std::string json_number_text(const JsonValue& number);
// How a reader's refusal names a value that did not fit: "null", "boolean `true`",
// "integer `-1`", "floating point `2.5`", "string \"x\"" (escaped as `json_write_str` does),
// "sequence", "map".
std::string json_unexpected_text(const JsonValue& value);
// null -> "null", booleans, numbers as text, strings as themselves; arrays/objects -> none.
std::optional<std::string> json_scalar_to_string(const JsonValue& value);
// Absent, null, boolean, array or object fail with "falta un texto"; numbers give their text.
std::expected<std::string, std::string> json_text(const JsonValue* value);
// "falta un número" for absent/non-numbers, "número" for doubles, out-of-range integers and
// strings that are not a signed decimal integer.
std::expected<int64_t, std::string> json_i64(const JsonValue* value);

}  // namespace vell
