// Pictures made by the tests with the formats' own libraries (libpng, libjpeg, giflib, libwebp,
// libexif), and their readers for what the avatar code writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vell::testing {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class PngColor { Grey, GreyAlpha, Rgb, RgbAlpha, Palette };

// `marked`: pixel (0, 0) is red and pixel (1, 0) green; `orientation`: an EXIF block with it.
struct PngOptions {
  PngColor color = PngColor::Rgb;
  int depth = 8;
  bool marked = false;
  std::optional<int> orientation;
};
struct WebpOptions {
  bool lossless = false;
  bool marked = false;
  std::optional<int> orientation;
};

std::vector<uint8_t> png_bytes(uint32_t w, uint32_t h, Rgba fill, PngOptions options = {});
// The signature, the header and the first row only (the rest of the file is missing).
std::vector<uint8_t> png_header_bytes(uint32_t w, uint32_t h, PngColor color, int depth);
std::vector<uint8_t> jpeg_bytes(uint32_t w, uint32_t h, Rgba fill,
                                std::optional<int> orientation = std::nullopt);
// A JPEG at quality 90 whose RGB rows `fill` writes, row index first.
using JpegRowFill = std::function<void(uint32_t y, uint8_t* rgb_row)>;
std::vector<uint8_t> jpeg_rows(uint32_t w, uint32_t h, const JpegRowFill& fill,
                               std::optional<int> orientation = std::nullopt);
// A photograph-like JPEG: smooth gradients, a fine pattern and a little noise (the same bytes
// every time).
std::vector<uint8_t> camera_jpeg_bytes(uint32_t w, uint32_t h,
                                       std::optional<int> orientation = std::nullopt);
std::vector<uint8_t> gif_bytes(uint32_t w, uint32_t h, Rgba fill);
std::vector<uint8_t> gif_header_bytes(uint32_t w, uint32_t h);
std::vector<uint8_t> webp_bytes(uint32_t w, uint32_t h, Rgba fill, WebpOptions options = {});
// bpp 8 (palette), 16 (5-5-5), 24, 32 (bit fields).
std::vector<uint8_t> bmp_bytes(uint32_t w, uint32_t h, Rgba fill, int bpp);
std::vector<uint8_t> bmp_header_bytes(uint32_t w, uint32_t h);
// An EXIF block ("Exif\0\0" and the TIFF part) with the orientation tag, or with another tag.
std::vector<uint8_t> exif_block(std::optional<int> orientation);

// Width and height of a WebP file that libwebp decodes whole; {0, 0} when it does not.
std::pair<int, int> webp_size(const std::vector<uint8_t>& bytes);
bool webp_has_alpha(const std::vector<uint8_t>& bytes);
// The RGBA pixels libwebp decodes, rows top to bottom; empty when it does not.
std::vector<uint8_t> webp_pixels(const std::vector<uint8_t>& bytes);
// The same for a JPEG file, through libjpeg.
std::pair<uint32_t, uint32_t> jpeg_size(const std::vector<uint8_t>& bytes);

}  // namespace vell::testing
