// A reader's refusal placed at a byte of the text it read: for checks made beside the reader
// (a member given twice, found by `json_repeated_keys`), in the reader's own form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crdt/json.hpp"

namespace vell {

// The error with the line and column of the byte at `offset` of `text`.
JsonError json_error_at(std::string message, std::string_view text, size_t offset);

}  // namespace vell
