// Profile-photo pictures: reading a picked file (PNG, JPEG, GIF, WebP, BMP) under fixed limits,
// turning it upright as its EXIF orientation says, cutting the chosen square, scaling it and
// encoding the two WebP sizes within their byte budgets, and the JPEG preview of the framing
// screen.
//
// The page matches the short failure words ("not_image", "too_small", "too_big") and shows its
// own messages; every other failure (a file that cannot be read) keeps its own text. A picture
// past the decoder limits is "not_image", never "too_big": the limits are read from the header,
// before any pixel buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sync/avatar_file.hpp"

namespace vell {

inline constexpr std::string_view kAvatarNotImage = "not_image";
inline constexpr std::string_view kAvatarTooSmall = "too_small";
inline constexpr std::string_view kAvatarTooBig = "too_big";

inline constexpr uint64_t kAvatarMaxFileBytes = 41943040;     // 40 MiB
inline constexpr uint32_t kAvatarMaxSide = 16000;             // pixels, width and height
inline constexpr uint64_t kAvatarMaxPixelBytes = 1073741824;  // decoded picture, 1 GiB
inline constexpr uint32_t kAvatarMinSide = 16;                // upright picture
inline constexpr uint32_t kAvatarLargeSide = 256;
inline constexpr uint32_t kAvatarSmallSide = 64;
inline constexpr size_t kAvatarLargeBudget = 65536;
inline constexpr size_t kAvatarSmallBudget = 6144;
inline constexpr uint32_t kAvatarPreviewSide = 1280;
inline constexpr int kAvatarPreviewQuality = 88;

// A raster of 8-bit RGBA pixels, rows top to bottom without padding. Move-only: pictures can
// be large, and a copy is never wanted by accident.
struct AvatarPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<uint8_t[]> rgba;

  size_t byte_size() const { return size_t{width} * height * 4; }
  std::span<const uint8_t> pixels() const { return {rgba.get(), byte_size()}; }
  // A picture of that size whose bytes are not yet written.
  static AvatarPicture blank(uint32_t width, uint32_t height);
};

// The square the user framed, in fractions of the upright picture's width (all three).
struct Crop {
  double x = 0;
  double y = 0;
  double size = 0;
};

// The square cut out of the picture, in whole pixels.
struct CropSquare {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t side = 0;
  friend bool operator==(const CropSquare&, const CropSquare&) = default;
};

struct AvatarPreview {
  std::string url;  // "data:image/jpeg;base64,..."
  uint32_t width = 0;
  uint32_t height = 0;
};

// A picture decoded upright, possibly at a reduced scale. `full_width` and `full_height` are the
// upright picture's own size, in which crops and preview sizes are reckoned; a pixel position
// p of the full picture is at (p - offset) * scale in `picture`.
struct DecodedPicture {
  AvatarPicture picture;
  uint32_t full_width = 0;
  uint32_t full_height = 0;
  double scale = 1;
  double offset_x = 0;
  double offset_y = 0;
};

// The smallest scale (decoded pixels per full pixel, at most 1) the caller can use, given the
// upright full size. A JPEG is then decoded at the smallest of a half, a quarter and an eighth
// that is not below it (its inverse DCT averages each block down); other formats decode whole.
using AvatarDecodeWish = double (*)(uint32_t full_width, uint32_t full_height, const void* arg);

// Reads the file (refused unread above 40 MiB).
std::expected<std::vector<uint8_t>, std::string> avatar_read_checked(
    const std::filesystem::path& path);
// Reads the file (refused unread above 40 MiB) and decodes it.
std::expected<AvatarPicture, std::string> avatar_decode_checked(const std::filesystem::path& path);
// Detects the format from the first bytes, decodes under the limits, turns the picture upright
// and checks the minimum size.
std::expected<AvatarPicture, std::string> avatar_decode_bytes(std::span<const uint8_t> bytes);
// The same at the scale the wish allows (whole without a wish). The limits and the minimum
// size are checked on the full size.
std::expected<DecodedPicture, std::string> avatar_decode_reduced(std::span<const uint8_t> bytes,
                                                                 AvatarDecodeWish wish,
                                                                 const void* arg);

// The EXIF orientation (1 to 8) recorded in an EXIF block, with or without its "Exif\0\0"
// header; none when there is none or it cannot be read.
std::optional<int> exif_orientation(std::span<const uint8_t> exif);
// The picture as the orientation says to show it (1 or an unknown value: unchanged).
AvatarPicture apply_orientation(AvatarPicture picture, int orientation);

// The square of `avatar_crop_encode`: the crop when its members are finite and its size is
// above 0, else the centred square of the shorter side; clamped into the picture and rounded.
CropSquare avatar_crop_square(uint32_t width, uint32_t height, const std::optional<Crop>& crop);

// Separable resampling to exactly the given size, up or down.
AvatarPicture resize_lanczos3(const AvatarPicture& picture, uint32_t width, uint32_t height);
AvatarPicture resize_triangle(const AvatarPicture& picture, uint32_t width, uint32_t height);
// The part of the picture inside the rectangle (shortened at the picture's edges).
AvatarPicture cut_picture(const AvatarPicture& picture, CropSquare square);

// Lossy WebP within the budget: RGB when every pixel is opaque, else RGBA; the first of the
// qualities 86, 78, 68, 56, 44, 32 whose output fits, else "too_big".
std::expected<std::vector<uint8_t>, std::string> encode_webp_within(const AvatarPicture& raster,
                                                                    size_t budget);
std::expected<AvatarPictures, std::string> avatar_crop_encode(const AvatarPicture& picture,
                                                              const std::optional<Crop>& crop);
// The same on a picture decoded at a reduced scale: the square is reckoned on the full size
// and cut from the reduced picture at its exact, fractional place.
std::expected<AvatarPictures, std::string> avatar_crop_encode(const DecodedPicture& decoded,
                                                              const std::optional<Crop>& crop);
// `avatar_set`'s picture work: the file read, decoded only as finely as the square needs (twice
// the large side), cut and encoded.
std::expected<AvatarPictures, std::string> avatar_pictures_from_file(
    const std::filesystem::path& path, const std::optional<Crop>& crop);

// Baseline JPEG of the RGB channels (alpha dropped, no background fill).
std::expected<std::vector<uint8_t>, std::string> encode_jpeg_rgb(const AvatarPicture& picture,
                                                                 int quality);
// The picture of the file, upright, fitted within 1280 x 1280 when larger, as a JPEG data URL.
std::expected<AvatarPreview, std::string> avatar_preview_image(const std::filesystem::path& path);
std::expected<AvatarPreview, std::string> avatar_preview_of(const AvatarPicture& picture);
std::expected<AvatarPreview, std::string> avatar_preview_of(const DecodedPicture& decoded);
// The preview's size for an upright full size: fitted within 1280 x 1280 when larger.
std::pair<uint32_t, uint32_t> avatar_preview_size(uint32_t full_width, uint32_t full_height);


// How many pixel buffers this process has made: tests check that a refused header made none.
uint64_t avatar_pixel_buffers_made();

}  // namespace vell
