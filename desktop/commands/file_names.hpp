// Safe file names for a downloaded update package and for the copy of an attachment handed to
// another program, and the check of the two halves of a typed e-mail address.
//
// Both cleaners map the text one character (Unicode scalar value) at a time: a character stays
// or becomes one "_", so the result has as many characters as the input; nothing is trimmed.
// A text that is not valid UTF-8 is mapped byte by byte, every byte above 0x7F becoming "_".
#pragma once

#include <string>
#include <string_view>

namespace vell {

// Keeps ASCII letters and digits, "-", "." and "_"; every other character becomes "_".
std::string sanitize_download_name(std::string_view name);

// Replaces / \ : * ? " < > |, U+0000..U+001F, U+007F and U+0080..U+009F by "_"; every other
// character stays, letters outside ASCII included.
std::string sanitize_open_name(std::string_view name);

// The local part is 1 to 64 bytes; the domain holds a "." and neither begins nor ends with one.
bool email_part_ok(std::string_view local, std::string_view domain);

}  // namespace vell
