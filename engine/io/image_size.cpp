/*
 * Reads an image's pixel width and height from its header bytes, for PNG, GIF, JPEG, WebP and BMP.
 * The signature picks the format, and each branch checks the length before it reads, because the
 * integer readers check no bounds themselves. Sizes found pass through sized, which turns zero or
 * anything above the signed 32-bit range into no result.
 */
#include "engine/io/image_size.hpp"

#include <cstring>

namespace vell {

namespace {

uint32_t be16(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}
uint32_t le16(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8);
}
uint32_t le24(std::span<const uint8_t> b, size_t at) {
  return le16(b, at) | (uint32_t{b[at + 2]} << 16);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}
bool at_is(std::span<const uint8_t> b, size_t at, const char* text) {
  size_t n = std::strlen(text);
  return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
}

std::optional<std::pair<int64_t, int64_t>> sized(uint32_t w, uint32_t h) {
  // Read as signed 32-bit numbers: a size must be above zero.
  int32_t sw = static_cast<int32_t>(w);
  int32_t sh = static_cast<int32_t>(h);
  if (sw <= 0 || sh <= 0) return std::nullopt;
  return std::pair<int64_t, int64_t>{sw, sh};
}

std::optional<std::pair<int64_t, int64_t>> jpeg_size(std::span<const uint8_t> b) {
  size_t pos = 2;
  // The frame branch reads up to pos + 8, which this bound covers.
  while (pos + 9 < b.size()) {
    if (b[pos] != 0xFF) {
      ++pos;
      continue;
    }
    uint8_t marker = b[pos + 1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
    } else if (marker == 0xFF) {
      pos += 1;
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      // A frame header stores height before width, hence the swapped offsets.
      return sized(be16(b, pos + 7), be16(b, pos + 5));
    } else {
      // The stored length counts its own two bytes but not the marker's: a length of 16 moves 18
      // bytes on. Even a length of 0 advances, so the loop ends.
      pos += 2 + be16(b, pos + 2);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> sniff_image_size(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  if (b[0] == 0x89 && at_is(b, 1, "PNG")) {
    if (b.size() < 24) return std::nullopt;
    return sized(be32(b, 16), be32(b, 20));
  }
  if (at_is(b, 0, "GIF")) {
    if (b.size() < 10) return std::nullopt;
    return sized(le16(b, 6), le16(b, 8));
  }
  if (b[0] == 0xFF && b[1] == 0xD8) return jpeg_size(b);
  if (at_is(b, 0, "RIFF") && at_is(b, 8, "WEBP")) {
    if (b.size() < 30) return std::nullopt;
    if (at_is(b, 12, "VP8 ")) return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
    if (at_is(b, 12, "VP8L")) {
      uint32_t v = le32(b, 21);
      // Both sizes are stored less one in 14 bits each, so a stored 99 means 100 pixels.
      return sized((v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1);
    }
    if (at_is(b, 12, "VP8X")) return sized(1 + le24(b, 24), 1 + le24(b, 27));
    return std::nullopt;
  }
  if (b[0] == 'B' && b[1] == 'M') {
    if (b.size() < 26) return std::nullopt;
    int32_t h = static_cast<int32_t>(le32(b, 22));
    // A negative height marks rows stored top-down. Negating in unsigned arithmetic avoids
    // overflow for the lowest value, which stays 0x80000000 and is then refused by sized.
    uint32_t abs_h = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
    return sized(le32(b, 18), abs_h);
  }
  return std::nullopt;
}

}  // namespace vell
