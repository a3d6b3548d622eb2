// A text drawn as a QR code in SVG, for the pairing text and invitation links the page shows:
// level M (L when M would need a symbol wider than version 16's 81 modules), a quiet zone of 4
// modules, dark "#16191F" on "#FFFFFF", about 264 pixels wide with modules of at least 2.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vell {

// The SVG document, or the encoder's refusal ("data too long" for more than level M holds).
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace vell
