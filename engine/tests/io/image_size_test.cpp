/*
 * Feeds short hand-built image headers to `sniff_image_size` and compares the result, width before
 * height, with the expected pair, or with `nullopt` for cut, empty or foreign input.
 */
#include "engine/io/image_size.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

using namespace std::literals;

std::optional<std::pair<int64_t, int64_t>> size_of(std::string_view bytes) {
  return sniff_image_size({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(ImageSize, HeadersOfEachFormat) {
  using Size = std::optional<std::pair<int64_t, int64_t>>;
  // The `s` suffix keeps the zero bytes inside the literals. Width is at byte 16 and height at
  // byte 20, big-endian: 0x012c is 300, 0xc8 is 200, so 23 bytes cut the height short.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\0\xc8"s;
  const std::string jpeg_head = "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s;
  // The height comes first in this segment: 01 e0 is 480, then 02 80 is 640.
  const std::string sof = "\xff\xc0\0\x11\x08\x01\xe0\x02\x80\x03\x01\x22\0"s;  // 640 x 480
  struct Case {
    std::string name;
    std::string bytes;
    Size want;
  } cases[] = {
      {"png", png, Size({300, 200})},
      {"png short", png.substr(0, 23), std::nullopt},
      {"gif", "GIF89a\x0a\0\x05\0"s, Size({10, 5})},
      {"jpeg", jpeg_head + sof + std::string(8, '\0'), Size({640, 480})},
      // The start of frame lies where the scan no longer looks.
      {"jpeg cut", jpeg_head + sof.substr(0, 9), std::nullopt},
      {"jpeg sof4 is not a frame", jpeg_head + "\xff\xc4\0\x04\0\0"s + sof + std::string(8, '\0'),
       Size({640, 480})},
      {"webp vp8", "RIFF\0\0\0\0WEBPVP8 "s + std::string(10, '\0') + "\x10\xc0\x20\x00"s + "\0\0"s,
       Size({16, 32})},
      {"webp vp8x", "RIFF\0\0\0\0WEBPVP8X"s + std::string(8, '\0') + "\x09\0\0\x04\0\0"s + "\0\0\0"s,
       Size({10, 5})},
      {"bmp", "BM"s + std::string(16, '\0') + "\x04\0\0\0"s + "\xfd\xff\xff\xff"s + "\0\0"s,
       Size({4, 3})},
      {"bmp width 0", "BM"s + std::string(16, '\0') + "\0\0\0\0\x03\0\0\0\0\0"s, std::nullopt},
      {"too short", "\x89PN"s, std::nullopt},
      {"text", "hello world, not a picture"s, std::nullopt},
  };
  // A failure prints the case name, since the bytes themselves would be unreadable.
  for (const Case& c : cases) EXPECT_EQ(size_of(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace vell
