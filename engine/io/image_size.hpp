// The pixel size of a picture read from its first bytes (PNG, GIF, JPEG, WebP, BMP), for the
// attachments of imported pages; none for anything else or a size that is not above zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace vell {

std::optional<std::pair<int64_t, int64_t>> sniff_image_size(std::span<const uint8_t> bytes);

}  // namespace vell
