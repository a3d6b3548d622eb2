// Bytes from outside (file contents, arguments, paths, addresses) made into text.
#pragma once

#include <string>
#include <string_view>

namespace vell {

// Replaces each invalid UTF-8 sequence by U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vell
