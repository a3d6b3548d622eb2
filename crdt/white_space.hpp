// Unicode White_Space, the one definition of blank text that names, messages and queries use.
#pragma once

#include <string_view>

namespace vell {

// True for the 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t c);
// True when the text is empty or only white space. REQUIRES: valid UTF-8.
bool is_blank(std::string_view text);
// The text without white space at either end. REQUIRES: valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace vell
