// Indented JSON text for files a person may open (app.json and the like): two spaces per
// level, one member or element per line, ": " between key and value, empty arrays and objects
// as [] and {}, no newline at the end. Scalars are written as the compact writer writes them.
#pragma once

#include <string>

#include "crdt/json.hpp"

namespace vell {

// Appends the value; `level` is the indentation depth of the line the value starts on.
void json_write_pretty(std::string& out, const JsonValue& value, size_t level = 0);
void json_write_pretty(std::string& out, const JsonObject& object, size_t level = 0);
std::string json_to_pretty(const JsonValue& value);

}  // namespace vell
