/*
 * Appends a value tree to one string through two overloads that call each other, putting each
 * member or element on its own line one level deeper than its container.
 */
#include "crdt/json_pretty.hpp"

namespace vell {
namespace {

void newline(std::string& out, size_t level) {
  out += '\n';
  out.append(level * 2, ' ');
}

}  // namespace

// Writes no indentation before '{', since the caller has already placed it; `level` only positions
// what follows. At level 1 the members are indented four spaces and the closing brace two.
void json_write_pretty(std::string& out, const JsonObject& object, size_t level) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    newline(out, level + 1);
    json_write_str(out, key);
    out += ": ";
    json_write_pretty(out, value, level + 1);
  }
  newline(out, level);
  out += '}';
}

void json_write_pretty(std::string& out, const JsonValue& value, size_t level) {
  if (const JsonObject* object = value.as_object()) {
    json_write_pretty(out, *object, level);
    return;
  }
  const JsonArray* array = value.as_array();
  if (!array) {
    json_write(out, value);
    return;
  }
  if (array->empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const JsonValue& element : *array) {
    if (!first) out += ',';
    first = false;
    newline(out, level + 1);
    json_write_pretty(out, element, level + 1);
  }
  newline(out, level);
  out += ']';
}

std::string json_to_pretty(const JsonValue& value) {
  std::string out;
  json_write_pretty(out, value, 0);
  return out;
}

}  // namespace vell
