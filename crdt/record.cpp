/*
 * Reads JSON into plain structs and writes them back, driven by a table of members, so the same
 * loops serve every record type. read_record picks the object or array reader by the first byte;
 * these call the table's function pointers, which lead back here for nested records, lists and
 * maps. Position and error live in the JsonPull, so a false return must be passed up at once.
 * Members are filled in as they are read, and a failed read can leave the record half filled.
 */
#include "crdt/record.hpp"

#include <charconv>

namespace vell {
namespace {

std::string struct_name(const RecordDesc& desc) {
  std::string out = "struct ";
  out += desc.name;
  return out;
}

// `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string key_list(const RecordDesc& desc) {
  std::string out;
  const size_t n = desc.fields.size();
  if (n > 2) out = "one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += n == 2 ? " or " : ", ";
    out += '`';
    out += desc.fields[i].key;
    out += '`';
  }
  return out;
}

// Sets index only on a match; the caller uses it as the member's bit in its seen mask.
const FieldDesc* find_field(const RecordDesc& desc, std::string_view key, size_t& index) {
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    const std::string_view k = desc.fields[i].key;
    if (k.size() == key.size() && k == key) {
      index = i;
      return &desc.fields[i];
    }
  }
  return nullptr;
}

bool read_object_form(JsonPull& p, const RecordDesc& desc, void* record) {
  // One bit per member in table order, which limits a table read in object form to 64 members.
  // Unknown keys have no bit, so their repeats are skipped like the first.
  uint64_t seen = 0;
  std::string scratch;
  bool empty = false;
  if (!p.open_container('}', empty)) return false;
  if (!empty) {
    for (bool more = true; more;) {
      if (p.peek() != '"') return p.fail_byte("key must be a string");
      std::string_view key;
      if (!p.read_key(key, scratch)) return false;
      size_t index = 0;
      const FieldDesc* field = find_field(desc, key, index);
      if (!field && desc.strict) {
        std::string message = "unknown field `";
        message += key;
        message += "`, expected ";
        message += key_list(desc);
        return p.fail_here(std::move(message));
      }
      p.skip_ws();
      if (field) {
        // Refused before the value is read, so a repeat cannot smuggle a second value in.
        if (seen >> index & 1) {
          std::string message = "duplicate field `";
          message += key;
          message += '`';
          return p.fail_here(std::move(message));
        }
        seen |= uint64_t{1} << index;
      }
      const int c = p.peek();
      if (c == -1) return p.fail_here("EOF while parsing an object");
      if (c != ':') return p.fail_byte("expected `:`");
      p.advance();
      if (field ? !field->read(p, record) : !p.skip_value()) return false;
      if (!p.next_in_container('}', more)) return false;
    }
  }
  p.close_container();
  // Runs after the closing brace because keys come in any order. The first missing required member
  // is the one reported; other absent members are left untouched.
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    if (!(seen >> i & 1) && desc.fields[i].presence == Presence::Required) {
      std::string message = "missing field `";
      message += desc.fields[i].key;
      message += '`';
      return p.fail_here(std::move(message));
    }
  }
  return true;
}

bool read_array_form(JsonPull& p, const RecordDesc& desc, void* record) {
  const size_t n = desc.fields.size();
  size_t i = 0;
  bool empty = false;
  if (!p.open_container(']', empty)) return false;
  if (!empty) {
    for (bool more = true; more;) {
      // A lenient table stops at the first extra element. A strict one skips the extras to count
      // them: four elements for two members end as "invalid length 4".
      if (i == n && !desc.strict) return p.fail_byte("trailing characters");
      if (i < n ? !desc.fields[i].read(p, record) : !p.skip_value()) return false;
      ++i;
      if (!p.next_in_container(']', more)) return false;
    }
  }
  p.close_container();
  if (i > n) {
    return p.fail_here("invalid length " + std::to_string(i) +
                       ", expected fewer elements in array");
  }
  // Only a required member makes a short array fail, and j is its position, not the array's
  // length: with one element given, an optional second and a required third member, the error says
  // "invalid length 2".
  for (size_t j = i; j < n; ++j) {
    if (desc.fields[j].presence == Presence::Required) {
      std::string message = "invalid length " + std::to_string(j) + ", expected " +
                            struct_name(desc) + " with " + std::to_string(n) +
                            (n == 1 ? " element" : " elements");
      return p.fail_here(std::move(message));
    }
  }
  return true;
}

}  // namespace

bool Codec<JsonValue>::read(JsonPull& p, JsonValue& out) {
  if (p.peek_ws() == -1) return p.fail_here("EOF while parsing a value");
  const size_t start = p.pos();
  // The first pass only finds where the value ends; the slice it covers is then parsed into a
  // tree.
  if (!p.skip_value()) return false;
  auto value = json_from_slice(p.input().substr(start, p.pos() - start));
  // Only the nesting limit can refuse what the syntax check let through.
  if (!value) return p.fail_here("recursion limit exceeded");
  out = std::move(*value);
  return true;
}

void write_i64(std::string& out, int64_t v) {
  // The longest int64_t text, the minimum with its sign, takes 20 characters, so to_chars always
  // has room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The record must be of the type desc was made for, since the table's functions cast the pointer
// back unchecked. An array for a table without array form gets the type error.
bool read_record(JsonPull& p, const RecordDesc& desc, void* record) {
  int c = p.peek_ws();
  if (c == -1) return p.fail_here("EOF while parsing a value");
  if (c == '{') return read_object_form(p, desc, record);
  if (c == '[' && desc.array_form) return read_array_form(p, desc, record);
  return p.fail_invalid_type(struct_name(desc));
}

void write_record(std::string& out, const RecordDesc& desc, const void* record) {
  out.push_back('{');
  bool first = true;
  for (const FieldDesc& field : desc.fields) {
    // has_value is null for members that are not optional, which are always written. A skipped
    // member leaves first alone, so with a absent and b = 2 the text is {"b":2} without a stray
    // comma, or {"a":null,"b":2} under write_null.
    const bool absent = field.has_value && !field.has_value(record);
    if (absent && !desc.write_null) continue;
    if (!first) out.push_back(',');
    first = false;
    // Member keys are plain ASCII names: nothing in them needs an escape.
    out.push_back('"');
    out += field.key;
    out += "\":";
    if (absent)
      out += "null";
    else
      field.write(out, record);
  }
  out.push_back('}');
}

bool read_list_items(JsonPull& p, bool (*item)(JsonPull&, void*), void* list) {
  if (p.peek_ws() != '[') return p.fail_invalid_type("a sequence");
  bool empty = false;
  if (!p.open_container(']', empty)) return false;
  if (!empty) {
    for (bool more = true; more;) {
      if (!item(p, list) || !p.next_in_container(']', more)) return false;
    }
  }
  p.close_container();
  return true;
}

// Repeated keys are not checked here: entry sees each one and decides. It is called just past the
// colon and must consume exactly one value, as the loop next expects a comma or the closing brace.
bool read_map_entries(JsonPull& p, bool (*entry)(JsonPull&, std::string&&, void*), void* map) {
  if (p.peek_ws() != '{') return p.fail_invalid_type("a map");
  bool empty = false;
  if (!p.open_container('}', empty)) return false;
  if (!empty) {
    for (bool more = true; more;) {
      if (p.peek() != '"') return p.fail_byte("key must be a string");
      std::string key;
      if (!p.read_string(key)) return false;
      const int c = p.peek_ws();
      if (c == -1) return p.fail_here("EOF while parsing an object");
      if (c != ':') return p.fail_byte("expected `:`");
      p.advance();
      if (!entry(p, std::move(key), map) || !p.next_in_container('}', more)) return false;
    }
  }
  p.close_container();
  return true;
}

}  // namespace vell
