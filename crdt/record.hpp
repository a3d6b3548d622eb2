// Records read from and written for outside peers, described by tables of members.
//
// A record is a plain struct whose members start at their defaults, with a table that names
// each member's key, presence and how it is written:
//
//   struct ShareKeyDto {
//     int64_t v = 0;
//     std::string wrapped;
//     VELL_RECORD(ShareKeyDto);
//   };
//   // in the .cpp:
//   VELL_RECORD_TABLE(ShareKeyDto, kArray, req<&ShareKeyDto::v>("v"),
//                     req<&ShareKeyDto::wrapped>("wrapped"));
//
// The table gives the record its reader (object form with keys in any order, unknown keys
// skipped, a repeated key refused before its value is read, missing members settled in
// declaration order at the closing brace; and, where accepted, the array form of the members in
// order) and its writer (compact, declaration order, an optional member without value left out
// or, for records that say so, written as null). Reading goes straight from the bytes into the
// record through `JsonPull`; no value tree is built. A strict table (`kStrict`, for outside
// peers that must name only what the record declares) refuses an unknown key with the list of
// its keys and an array form longer than its members with "fewer elements in array".
//
// Member types: std::string, int64_t, uint32_t, uint64_t, bool, JsonValue (any value, kept as
// it stands), std::vector<T>, std::map<std::string, T> (keys in byte order, a repeated key keeps
// the later value), another record, and std::optional of these for optional members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/json_pull.hpp"

namespace vell {

enum class Presence : uint8_t {
  Required,  // absent: "missing field `{key}`"
  Default,   // absent: the member keeps its initial value; null is refused as its type refuses it
  Optional,  // absent or null: no value
};

struct FieldDesc {
  std::string_view key;
  Presence presence;
  // Reads the member's value at the reader's position (whitespace allowed first).
  bool (*read)(JsonPull&, void* record);
  // Appends the member's value; for an optional member only called when it has one.
  void (*write)(std::string&, const void* record);
  // Optional members: whether the member has a value. Null for the others.
  bool (*has_value)(const void* record);
};

struct RecordDesc {
  std::string_view name;  // as it appears in "struct {name}"
  std::span<const FieldDesc> fields;
  bool array_form = false;
  bool write_null = false;  // optional members without value are written as null
  bool strict = false;      // unknown keys and overlong arrays refused
};

// Record form flags for VELL_RECORD_TABLE.
inline constexpr unsigned kObjectOnly = 0;
inline constexpr unsigned kArray = 1;      // the array form is accepted
inline constexpr unsigned kWriteNull = 2;  // optional members without value written as null
inline constexpr unsigned kStrict = 4;     // unknown keys and overlong arrays refused

template <class T>
concept Record = requires {
  { T::record_desc() } -> std::same_as<const RecordDesc&>;
};

// ---- Values by type -------------------------------------------------------------------------

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(JsonPull& p, std::string& out) { return p.read_text(out); }
  static void write(std::string& out, const std::string& v) { json_write_str(out, v); }
};

void write_i64(std::string& out, int64_t v);

template <>
struct Codec<int64_t> {
  static bool read(JsonPull& p, int64_t& out) { return p.read_i64(out); }
  static void write(std::string& out, int64_t v) { write_i64(out, v); }
};

template <>
struct Codec<uint64_t> {
  static bool read(JsonPull& p, uint64_t& out) { return p.read_u64(out); }
  static void write(std::string& out, uint64_t v) { json_write(out, JsonValue(v)); }
};

template <>
struct Codec<uint32_t> {
  static bool read(JsonPull& p, uint32_t& out) { return p.read_u32(out); }
  static void write(std::string& out, uint32_t v) { json_write(out, JsonValue(v)); }
};

// Any value, read as `json_from_slice` reads it.
template <>
struct Codec<JsonValue> {
  static bool read(JsonPull& p, JsonValue& out);
  static void write(std::string& out, const JsonValue& v) { json_write(out, v); }
};

template <>
struct Codec<bool> {
  static bool read(JsonPull& p, bool& out) { return p.read_bool(out); }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// The generic record reader and writer behind every table.
bool read_record(JsonPull& p, const RecordDesc& desc, void* record);
void write_record(std::string& out, const RecordDesc& desc, const void* record);

template <Record R>
struct Codec<R> {
  static bool read(JsonPull& p, R& out) { return read_record(p, R::record_desc(), &out); }
  static void write(std::string& out, const R& v) { write_record(out, R::record_desc(), &v); }
};

// At '[' (after whitespace): opens the list level; calls `item` for each element.
bool read_list_items(JsonPull& p, bool (*item)(JsonPull&, void*), void* list);
// At '{': opens the map level; calls `entry` with each decoded key.
bool read_map_entries(JsonPull& p, bool (*entry)(JsonPull&, std::string&&, void*), void* map);

template <class T>
struct Codec<std::vector<T>> {
  static bool read(JsonPull& p, std::vector<T>& out) {
    out.clear();
    return read_list_items(
        p,
        [](JsonPull& q, void* list) {
          auto& items = *static_cast<std::vector<T>*>(list);
          items.emplace_back();
          return Codec<T>::read(q, items.back());
        },
        &out);
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(JsonPull& p, std::map<std::string, T>& out) {
    out.clear();
    return read_map_entries(
        p,
        [](JsonPull& q, std::string&& key, void* map) {
          T value{};
          if (!Codec<T>::read(q, value)) return false;
          (*static_cast<std::map<std::string, T>*>(map))[std::move(key)] = std::move(value);
          return true;
        },
        &out);
  }
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      json_write_str(out, key);
      out.push_back(':');
      Codec<T>::write(out, value);
    }
    out.push_back('}');
  }
};

// ---- Table entries --------------------------------------------------------------------------

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <auto M>
constexpr FieldDesc field(std::string_view key, Presence presence) {
  using R = typename MemberOf<decltype(M)>::record;
  using T = typename MemberOf<decltype(M)>::type;
  if constexpr (IsOptional<T>::value) {
    using V = typename IsOptional<T>::inner;
    return FieldDesc{key, Presence::Optional,
                     [](JsonPull& p, void* r) {
                       auto& slot = static_cast<R*>(r)->*M;
                       if (p.take_null()) {
                         slot.reset();
                         return true;
                       }
                       if (p.failed()) return false;
                       slot.emplace();
                       return Codec<V>::read(p, *slot);
                     },
                     [](std::string& out, const void* r) {
                       Codec<V>::write(out, *(static_cast<const R*>(r)->*M));
                     },
                     [](const void* r) { return (static_cast<const R*>(r)->*M).has_value(); }};
  } else {
    return FieldDesc{
        key, presence,
        [](JsonPull& p, void* r) { return Codec<T>::read(p, static_cast<R*>(r)->*M); },
        [](std::string& out, const void* r) { Codec<T>::write(out, static_cast<const R*>(r)->*M); },
        nullptr};
  }
}

template <auto M>
constexpr FieldDesc req(std::string_view key) {
  return field<M>(key, Presence::Required);
}
// Keeps the member's initial value when absent.
template <auto M>
constexpr FieldDesc def(std::string_view key) {
  return field<M>(key, Presence::Default);
}
// The member is a std::optional.
template <auto M>
constexpr FieldDesc opt(std::string_view key) {
  return field<M>(key, Presence::Optional);
}

// In the struct: the table accessor and member-wise equality.
#define VELL_RECORD(Type)                         \
  static const ::vell::RecordDesc& record_desc(); \
  friend bool operator==(const Type&, const Type&) = default

// In a struct holding a JsonValue, which has no equality of its own (`json_value_eq` and
// `json_identical` are the two the formats name): the table accessor only.
#define VELL_RECORD_TABLE_ONLY(Type) static const ::vell::RecordDesc& record_desc()

// In one .cpp, inside namespace vell.
#define VELL_RECORD_TABLE(Type, flags, ...)                                                    \
  const ::vell::RecordDesc& Type::record_desc() {                                              \
    static constexpr ::vell::FieldDesc kFields[] = {__VA_ARGS__};                              \
    static constexpr ::vell::RecordDesc kDesc{#Type, kFields, ((flags) & ::vell::kArray) != 0, \
                                              ((flags) & ::vell::kWriteNull) != 0,             \
                                              ((flags) & ::vell::kStrict) != 0};               \
    return kDesc;                                                                              \
  }

// ---- Whole texts ----------------------------------------------------------------------------

// Reads one complete value of type T from `input`: only whitespace may follow it.
template <class T>
std::expected<T, JsonError> read_whole(std::string_view input) {
  JsonPull p(input);
  T out{};
  bool ok;
  if (p.peek_ws() == -1) {
    ok = p.fail_here("EOF while parsing a value");
  } else {
    ok = Codec<T>::read(p, out);
  }
  if (ok && p.peek_ws() != -1) ok = p.fail_byte("trailing characters");
  if (!ok) return std::unexpected(p.error());
  return out;
}

// A record read from a server answer, a live frame or a stored key-value text.
template <class T>
std::expected<T, JsonError> from_json_text(std::string_view text) {
  return read_whole<T>(text);
}
// A record read from opened sealed data or the application's own files: strings read must be
// valid UTF-8 ("invalid unicode code point"); skipped values are not checked for it.
template <class T>
std::expected<T, JsonError> from_json_bytes(std::string_view bytes) {
  return read_whole<T>(bytes);
}

template <class T>
void json_write_value(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

// The compact text of a record, list or map.
template <class T>
std::string record_to_json(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// The bytes of a request body: the body record's compact text, written into a buffer that
// starts with room for 128 bytes. Writing cannot fail.
template <Record R>
std::string json_body(const R& body) {
  std::string out;
  out.reserve(128);
  Codec<R>::write(out, body);
  return out;
}

// A list the device keeps as one JSON text. A text that does not read is kept apart from an
// absent one, so that a flow which rewrites the list can leave an unreadable value as it is
// instead of replacing the stored items with its new ones only.
template <class T>
struct StoredList {
  enum Status { Absent, Read, Unreadable };
  Status status = Absent;
  std::vector<T> items;  // empty unless Read
  JsonError error;       // when Unreadable

  // The items to show: none for an absent or unreadable list.
  const std::vector<T>& readable() const { return items; }
  bool may_rewrite() const { return status != Unreadable; }
};

template <class T>
StoredList<T> read_stored_list(const std::optional<std::string>& stored) {
  StoredList<T> out;
  if (!stored) return out;
  auto read = from_json_text<std::vector<T>>(*stored);
  if (!read) {
    out.status = StoredList<T>::Unreadable;
    out.error = std::move(read.error());
    return out;
  }
  out.status = StoredList<T>::Read;
  out.items = std::move(*read);
  return out;
}

// The stored text of a list: one JSON array of the items' written forms, no whitespace.
template <class T>
std::string write_stored_list(const std::vector<T>& items) {
  return record_to_json(items);
}

}  // namespace vell
