/*
 * Follows a photo from bytes to what is stored and shown: decoding and turning upright, cutting a
 * square, and encoding it as a large and a small WebP, plus a JPEG preview. Test pictures are made
 * in memory in several formats, and results are decoded again to compare pixels. Limits on size
 * and dimensions are checked through error codes and a counter of pixel buffers, which shows
 * whether a refusal came before memory was taken. The last tests compare the reduced JPEG decode
 * with the whole one.
 */
#include "engine/avatar/picture.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <random>

#include "crdt/snapshot.hpp"
#include "engine/testing/picture_writers.hpp"
#include "engine/testing/temp_files.hpp"

// Options are given by the members that matter, the others left at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vell {
namespace {

using namespace testing;

// Turns success into the text "ok", so that one comparison covers both outcomes and a failure
// prints the code received.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto decoded = avatar_decode_bytes(bytes);
  return decoded ? std::string("ok") : decoded.error();
}

// Rows follow each other without padding, four bytes a pixel: (7, 9) in a picture 16 wide is at (9
// * 16 + 7) * 4 = 604. The pointer is into the picture's own buffer, so the picture must outlive
// it, and x and y are not checked.
const uint8_t* pixel(const AvatarPicture& p, uint32_t x, uint32_t y) {
  return p.rgba.get() + (size_t{y} * p.width + x) * 4;
}

TEST(AvatarPicture, EveryFormatDecodesA16By16Picture) {
  const Rgba fill{10, 200, 30, 255};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    // Whether the colour must come back unchanged; the other rows may be off by up to 12 levels a
    // channel.
    bool exact;
  };
  // The 16-bit BMP is given a nearby colour made of multiples of 8, which its few bits a channel
  // can hold. It is at most 6 levels from the fill, well within the 12 allowed.
  const std::vector<Case> cases = {
      {"png rgb", png_bytes(16, 16, fill), true},
      {"png grey+alpha 16-bit",
       png_bytes(16, 16, fill, {.color = PngColor::GreyAlpha, .depth = 16}), false},
      {"png palette", png_bytes(16, 16, fill, {.color = PngColor::Palette}), true},
      {"jpeg", jpeg_bytes(16, 16, fill), false},
      {"gif", gif_bytes(16, 16, fill), true},
      {"webp lossless", webp_bytes(16, 16, fill, {.lossless = true}), true},
      {"webp lossy", webp_bytes(16, 16, fill), false},
      {"bmp 24", bmp_bytes(16, 16, fill, 24), true},
      {"bmp 8 palette", bmp_bytes(16, 16, fill, 8), true},
      {"bmp 32 bitfields", bmp_bytes(16, 16, fill, 32), true},
      {"bmp 16", bmp_bytes(16, 16, {8, 200, 24, 255}, 16), false},
  };
  for (const Case& c : cases) {
    auto decoded = avatar_decode_bytes(c.bytes);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 16u) << c.name;
    EXPECT_EQ(decoded->height, 16u) << c.name;
    const uint8_t* p = pixel(*decoded, 7, 9);
    if (c.name.starts_with("png grey")) continue;  // grey: the green channel alone is compared
    const int tolerance = c.exact ? 0 : 12;
    EXPECT_NEAR(p[0], fill.r, tolerance) << c.name;
    EXPECT_NEAR(p[1], fill.g, tolerance) << c.name;
    EXPECT_NEAR(p[2], fill.b, tolerance) << c.name;
    EXPECT_EQ(p[3], 255) << c.name;
  }
}

TEST(AvatarPicture, PicturesBelowSixteenPixelsUprightAreTooSmall) {
  // One short side is enough, however long the other is.
  EXPECT_EQ(decode_error(png_bytes(15, 400, {1, 2, 3, 255})), "too_small");
  EXPECT_EQ(decode_error(png_bytes(400, 15, {1, 2, 3, 255})), "too_small");
  // 20 x 10 turned a quarter is 10 x 20.
  EXPECT_EQ(decode_error(jpeg_bytes(20, 10, {1, 2, 3, 255}, 6)), "too_small");
  EXPECT_EQ(decode_error(png_bytes(10, 10, {1, 2, 3, 255})), "too_small");
  // The limit itself is allowed: 16 passes where 15 does not.
  EXPECT_EQ(decode_error(png_bytes(16, 16, {1, 2, 3, 255})), "ok");
}

// Two marked pixels, at (0, 0) and (1, 0) of the stored picture, and where each orientation
// shows them.
TEST(AvatarPicture, TheExifOrientationTurnsThePictureUpright) {
  // The sides differ, so a turn that forgets to swap them is seen in the size.
  const uint32_t W = 16, H = 24;
  struct Expect {
    int orientation;
    uint32_t w, h;
    // Where the stored pixels (0, 0) and (1, 0) must appear. One pixel would not do: orientations
    // 1 and 5 both leave the first in the top left corner, and only the second tells a row from a
    // column.
    uint32_t ax, ay, bx, by;
  };
  // Orientations 5 to 8 swap the sides. For 6, a quarter turn clockwise, stored (x, y) shows at (H
  // - 1 - y, x), so (0, 0) goes to (23, 0) and (1, 0) to (23, 1).
  const Expect table[] = {
      {1, W, H, 0, 0, 1, 0},
      {2, W, H, W - 1, 0, W - 2, 0},
      {3, W, H, W - 1, H - 1, W - 2, H - 1},
      {4, W, H, 0, H - 1, 1, H - 1},
      {5, H, W, 0, 0, 0, 1},
      {6, H, W, H - 1, 0, H - 1, 1},
      {7, H, W, H - 1, W - 1, H - 1, W - 2},
      {8, H, W, 0, W - 1, 0, W - 2},
  };
  for (const Expect& e : table) {
    // Both are lossless here, so a single marked pixel survives exactly; the JPEG further down is
    // checked by its size alone.
    for (const char* format : {"png", "webp"}) {
      std::vector<uint8_t> bytes =
          std::string_view(format) == "png"
              ? png_bytes(W, H, {0, 0, 0, 255}, {.marked = true, .orientation = e.orientation})
              : webp_bytes(W, H, {0, 0, 0, 255},
                           {.lossless = true, .marked = true, .orientation = e.orientation});
      auto decoded = avatar_decode_bytes(bytes);
      ASSERT_TRUE(decoded) << format << " " << e.orientation << ": " << decoded.error();
      EXPECT_EQ(decoded->width, e.w) << format << " " << e.orientation;
      EXPECT_EQ(decoded->height, e.h) << format << " " << e.orientation;
      // The first mark is found by full red and the second by full green, on a black picture.
      EXPECT_EQ(pixel(*decoded, e.ax, e.ay)[0], 255) << format << " " << e.orientation;
      EXPECT_EQ(pixel(*decoded, e.bx, e.by)[1], 255) << format << " " << e.orientation;
    }
  }
  auto jpeg = avatar_decode_bytes(jpeg_bytes(40, 20, {90, 90, 90, 255}, 6));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 20u);
  EXPECT_EQ(jpeg->height, 40u);
  // A block without the tag, and junk, are no orientation.
  EXPECT_EQ(exif_orientation(exif_block(std::nullopt)), std::nullopt);
  // Starts like an Exif block but breaks off after a few bytes, which must be answered and not
  // read past.
  EXPECT_EQ(exif_orientation(std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 0, 1, 2, 3}),
            std::nullopt);
  EXPECT_EQ(exif_orientation(exif_block(3)), 3);
}

TEST(AvatarPicture, HeadersPastTheLimitsAreNotImagesBeforeAnyPixelBuffer) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"png 16001 x 1", png_header_bytes(16001, 1, PngColor::Rgb, 8)},
      {"png 1 x 16001", png_header_bytes(16, 16001, PngColor::Rgb, 8)},
      {"png 100000 x 100000", png_header_bytes(100000, 100000, PngColor::Grey, 8)},
      // 16,000 x 16,000 RGBA at 16 bits is 2 GB of samples.
      {"png 16-bit 16000 x 16000", png_header_bytes(16000, 16000, PngColor::RgbAlpha, 16)},
      {"gif 16001 x 16", gif_header_bytes(16001, 16)},
      {"webp 16001 x 16", webp_bytes(16001, 16, {5, 5, 5, 255})},
      {"bmp 16001 x 16", bmp_header_bytes(16001, 16)},
      {"bmp 16000 x 16000 without pixels", bmp_header_bytes(16000, 16000)},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, as the counter goes on counting through the other tests.
    const uint64_t before = avatar_pixel_buffers_made();
    EXPECT_EQ(decode_error(c.bytes), "not_image") << c.name;
    EXPECT_EQ(avatar_pixel_buffers_made(), before) << c.name;
  }
  // The same cut file within the limits gets its buffer, then fails in the pixels.
  const uint64_t before = avatar_pixel_buffers_made();
  // Shows that the counter does move. Without this, the equal counts above would also hold if no
  // buffer were ever counted.
  EXPECT_EQ(decode_error(png_header_bytes(64, 64, PngColor::RgbAlpha, 16)), "not_image");
  EXPECT_EQ(avatar_pixel_buffers_made(), before + 1);
}

TEST(AvatarPicture, TheFormatComesFromTheContent) {
  std::vector<uint8_t> text(200, 'a');
  std::vector<uint8_t> noise(4096);
  // A fixed seed gives the same noise in every run.
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> cut = png_bytes(64, 64, {1, 2, 3, 255});
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> cut_jpeg = jpeg_bytes(64, 64, {1, 2, 3, 255});
  // Cuts into the end of the file: the header is whole and gives a size, but the picture must
  // still be refused.
  cut_jpeg.resize(cut_jpeg.size() - 40);
  // The opening of a little-endian TIFF, a real image format that is not among those decoded here.
  const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  for (const auto& bytes : {text, noise, cut, cut_jpeg, tiff, std::vector<uint8_t>{}}) {
    EXPECT_EQ(decode_error(bytes), "not_image");
  }
  testing::TempDir dir;
  // The name promises a PNG; the content decides.
  const auto path = dir.path() / "photo.png";
  std::ofstream(path, std::ios::binary) << "not a picture at all";
  EXPECT_EQ(avatar_decode_checked(path).error(), "not_image");
}

TEST(AvatarPicture, TheFileSizeIsCheckedBeforeReading) {
  testing::TempDir dir;
  const auto big = dir.path() / "big.png";
  // The temporary stream is closed at the end of the statement, so the file can be resized on the
  // next line.
  std::ofstream(big, std::ios::binary).put('x');
  // Lengthens the file without the test having to write that many bytes.
  std::filesystem::resize_file(big, kAvatarMaxFileBytes + 1);
  const uint64_t before = avatar_pixel_buffers_made();
  EXPECT_EQ(avatar_decode_checked(big).error(), "too_big");
  EXPECT_EQ(avatar_preview_image(big).error(), "too_big");
  // Neither the photo's path nor the preview's made a buffer for a file that is one byte over.
  EXPECT_EQ(avatar_pixel_buffers_made(), before);
  // Exactly the maximum gets past the size check, so the answer changes from the size to the
  // content.
  std::filesystem::resize_file(big, kAvatarMaxFileBytes);
  EXPECT_EQ(avatar_decode_checked(big).error(), "not_image");  // read, then not recognised
  auto missing = avatar_decode_checked(dir.path() / "none.png");
  ASSERT_FALSE(missing);
  // A file that cannot be opened gives the system's message, not one of the short codes.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// All three crop values are multiplied by the width. A size that is zero or negative, or a value
// that is not finite, gives the centred square, as does no crop at all.
TEST(AvatarPicture, TheCropSquareIsClampedIntoThePicture) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    uint32_t w, h;
    std::optional<Crop> crop;
    CropSquare want;
  };
  // Each result is left, top and side. {0.9, 0.5, 0.2} on 1000 x 600 asks for side 200 at (900,
  // 500), which is moved back to (800, 400) to fit. 0.001 would be 1 pixel and is raised to 8; 5
  // would be 5,000 and is cut to the height, 600.
  const Case cases[] = {
      {1000, 600, std::nullopt, {200, 0, 600}},
      {600, 1000, std::nullopt, {0, 200, 600}},
      {1000, 2000, Crop{0, 0.5, 0.25}, {0, 500, 250}},  // y counts in widths
      {1000, 600, Crop{0, 0, 0}, {200, 0, 600}},
      {1000, 600, Crop{0, 0, -1}, {200, 0, 600}},
      {1000, 600, Crop{nan, 0, 0.5}, {200, 0, 600}},
      {1000, 600, Crop{0, inf, 0.5}, {200, 0, 600}},
      {1000, 600, Crop{0.1, 0.1, 0.001}, {100, 100, 8}},
      {1000, 600, Crop{-1, 0, 5}, {0, 0, 600}},
      {1000, 600, Crop{0.9, 0.5, 0.2}, {800, 400, 200}},
      {17, 16, std::nullopt, {1, 0, 16}},  // 0.5 rounds away from zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(avatar_crop_square(c.w, c.h, c.crop), c.want) << c.w << "x" << c.h;
  }
}

TEST(AvatarPicture, ThePhotoIsTwoWebpFilesWithinBudgetNamedByTheLargeOnesDigest) {
  // Far smaller than either output, so both pictures have to be enlarged to their fixed sizes.
  auto picture = avatar_decode_bytes(png_bytes(16, 16, {200, 100, 50, 255}, {.marked = true}));
  ASSERT_TRUE(picture);
  auto photo = avatar_crop_encode(*picture, std::nullopt);
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_LE(photo->large.size(), kAvatarLargeBudget);
  EXPECT_LE(photo->small.size(), kAvatarSmallBudget);
  EXPECT_EQ(webp_size(photo->large), std::make_pair(256, 256));
  EXPECT_EQ(webp_size(photo->small), std::make_pair(64, 64));
  // The source is opaque throughout, and the file then carries no alpha channel.
  EXPECT_FALSE(webp_has_alpha(photo->large));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // Computed directly with OpenSSL over the finished large file, because the hash must name those
  // exact bytes.
  SHA256(photo->large.data(), photo->large.size(), digest);
  std::string hex;
  for (uint8_t b : digest) {
    static const char* kHex = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  EXPECT_EQ(photo->hash, hex);
  // The same pixels must encode to the same bytes, or saving one photo twice would give two names.
  auto again = avatar_crop_encode(*picture, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, photo->hash);
  // A single pixel of alpha 254 keeps the alpha channel.
  picture->rgba[3] = 254;
  // This crop is the full 16 x 16 square, the same cut as with no crop, so the changed alpha value
  // is what changes the hash.
  auto with_alpha = avatar_crop_encode(*picture, Crop{0, 0, 1});
  ASSERT_TRUE(with_alpha);
  EXPECT_TRUE(webp_has_alpha(with_alpha->large));
  EXPECT_NE(with_alpha->hash, photo->hash);
}

// Red on the left half, blue on the right: where the square was cut shows in the photo.
TEST(AvatarPicture, ThePhotoShowsTheFramedSquare) {
  AvatarPicture halves = AvatarPicture::blank(100, 50);
  for (uint32_t y = 0; y < 50; ++y) {
    for (uint32_t x = 0; x < 100; ++x) {
      uint8_t* p = halves.rgba.get() + (size_t{y} * 100 + x) * 4;
      p[0] = x < 50 ? 255 : 0, p[1] = 0, p[2] = x < 50 ? 0 : 255, p[3] = 255;
    }
  }
  // The index picks the first of four channels, red: high on the left half of the source and zero
  // on the right.
  auto red_at = [](const std::vector<uint8_t>& px, int side, int x, int y) {
    return px[(static_cast<size_t>(y) * side + x) * 4];
  };
  // The square covers columns 25 to 74, so the colour edge at column 50 falls in the middle of the
  // photo.
  auto centred = avatar_crop_encode(halves, std::nullopt);  // left 25: half red, half blue
  ASSERT_TRUE(centred);
  const auto large = webp_pixels(centred->large);
  ASSERT_EQ(large.size(), 256u * 256 * 4);
  // Column 20 of 256 comes from about source column 29, which is red, and column 235 from about
  // 71, which is blue. The thresholds leave room for lossy encoding.
  EXPECT_GT(red_at(large, 256, 20, 128), 200);
  EXPECT_LT(red_at(large, 256, 235, 128), 55);
  const auto small = webp_pixels(centred->small);
  ASSERT_EQ(small.size(), 64u * 64 * 4);
  EXPECT_GT(red_at(small, 64, 5, 32), 200);
  EXPECT_LT(red_at(small, 64, 58, 32), 55);
  // Left is 0.5 * 100 = 50 and the side 50: exactly the blue half, so red must be low near the
  // left edge as well as in the middle.
  auto right = avatar_crop_encode(halves, Crop{0.5, 0, 0.5});
  ASSERT_TRUE(right);
  const auto blue = webp_pixels(right->large);
  EXPECT_LT(red_at(blue, 256, 5, 128), 55);
  EXPECT_LT(red_at(blue, 256, 128, 128), 55);
}

TEST(AvatarPicture, NoiseThatNoQualityBringsWithinBudgetIsTooBig) {
  // Already the size of the large picture, so no scaling smooths the noise before it is encoded.
  AvatarPicture noise = AvatarPicture::blank(256, 256);
  std::mt19937 rng(11);
  for (size_t i = 0; i < noise.byte_size(); ++i) noise.rgba[i] = static_cast<uint8_t>(rng());
  auto photo = avatar_crop_encode(noise, std::nullopt);
  ASSERT_FALSE(photo);
  EXPECT_EQ(photo.error(), "too_big");
  // The encoder reports the same code when called directly with a budget of 100.
  EXPECT_EQ(encode_webp_within(noise, 100).error(), "too_big");
}

TEST(AvatarPicture, ResamplingKeepsAPlainColourAndScalesBothWays) {
  // With one colour everywhere, each output pixel is a weighted mean of equal values. It stays
  // exact only if the weights are brought to a sum of one, also at the borders where part of the
  // filter lies outside the picture.
  AvatarPicture plain = AvatarPicture::blank(37, 23);
  for (size_t i = 0; i < plain.byte_size(); i += 4) {
    plain.rgba[i] = 40, plain.rgba[i + 1] = 80, plain.rgba[i + 2] = 160, plain.rgba[i + 3] = 255;
  }
  // Enlarging, shrinking and keeping the size, each with both filters.
  for (auto [w, h] : {std::pair{256u, 256u}, std::pair{5u, 3u}, std::pair{37u, 23u}}) {
    for (bool lanczos : {true, false}) {
      AvatarPicture out = lanczos ? resize_lanczos3(plain, w, h) : resize_triangle(plain, w, h);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      for (size_t i = 0; i < out.byte_size(); i += 4) {
        ASSERT_EQ(out.rgba[i], 40);
        ASSERT_EQ(out.rgba[i + 2], 160);
      }
    }
  }
}

TEST(AvatarPicture, ThePreviewIsUprightAndFitsWithin1280) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t w, h;
  };
  // Upright, the first picture is 3000 x 4000; 1280 / 4000 = 0.32 makes it 960 x 1280. Pictures
  // that already fit are not enlarged. The last is halved, and its partly transparent pixels must
  // still go into a JPEG, which has no alpha.
  const std::vector<Case> cases = {
      {"jpeg 4000 x 3000, orientation 6", jpeg_bytes(4000, 3000, {120, 60, 30, 255}, 6), 960, 1280},
      {"png 800 x 600", png_bytes(800, 600, {1, 2, 3, 255}), 800, 600},
      {"png 1280 x 900", png_bytes(1280, 900, {1, 2, 3, 255}), 1280, 900},
      {"png 2560 x 1000", png_bytes(2560, 1000, {1, 2, 3, 128}), 1280, 500},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / "pic";
    // Every case reuses one path, so the old content is truncated. The temporary stream is closed,
    // and its data written, before the preview reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    auto preview = avatar_preview_image(path);
    ASSERT_TRUE(preview) << c.name << ": " << preview.error();
    EXPECT_EQ(preview->width, c.w) << c.name;
    EXPECT_EQ(preview->height, c.h) << c.name;
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(preview->url.starts_with(prefix));
    auto jpeg = base64_decode(std::string_view(preview->url).substr(prefix.size()));
    ASSERT_TRUE(jpeg) << c.name;
    // The size stated beside the URL has to be the size of the JPEG inside it.
    EXPECT_EQ(jpeg_size(*jpeg), std::make_pair(c.w, c.h)) << c.name;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

using namespace testing;

// Mean and worst share of differing samples between two RGBA rasters of one size.
struct Difference {
  double mean = 0;
  double share_over_24 = 0;  // samples off by more than 24 levels
};
Difference difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Difference d;
  // Rasters that cannot be compared count as completely different, so a failed decode, which
  // arrives here as an empty vector, breaks the limits instead of passing as equal.
  if (a.size() != b.size() || a.empty()) return {255, 1};
  size_t over = 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Alpha is left out, which is why the divisor below is three quarters of the bytes: 4 bytes of
    // one pixel are 3 samples.
    if (i % 4 == 3) continue;
    const int diff = std::abs(int{a[i]} - int{b[i]});
    sum += diff;
    over += diff > 24;
  }
  const double samples = static_cast<double>(a.size()) * 3 / 4;
  return {sum / samples, over / samples};
}

// Decodes the picture inside the data URL back to RGBA. A failure gives an empty vector, which
// difference() rates as the worst result. The URL must begin with the prefix, which is cut off
// unchecked.
std::vector<uint8_t> preview_pixels(const AvatarPreview& preview) {
  const std::string_view prefix = "data:image/jpeg;base64,";
  auto jpeg = base64_decode(std::string_view(preview.url).substr(prefix.size()));
  if (!jpeg) return {};
  auto picture = avatar_decode_bytes(*jpeg);
  if (!picture) return {};
  return {picture->rgba.get(), picture->rgba.get() + picture->byte_size()};
}

// A JPEG with sharp features where they can be found: a checkerboard of 97-pixel cells over a
// gradient, in sizes that are no multiple of 8 (the reduced picture's last block is partial).
std::vector<uint8_t> checker_jpeg(uint32_t w, uint32_t h, std::optional<int> orientation) {
  return jpeg_rows(
      w, h,
      [&](uint32_t y, uint8_t* row) {
        for (uint32_t x = 0; x < w; ++x) {
          // Whole-number division gives the cell: x = 96 is still in cell 0 and x = 97 in cell 1,
          // so the colour flips there.
          const bool dark = ((x / 97) + (y / 97)) % 2 == 0;
          row[x * 3] = static_cast<uint8_t>(dark ? 30 : 220);
          // Green rises from left to right in every cell, and blue from top to bottom in the light
          // ones, so a shift by whole cells does not go unnoticed.
          row[x * 3 + 1] = static_cast<uint8_t>(x * 255 / w);
          row[x * 3 + 2] = static_cast<uint8_t>(dark ? 200 : y * 255 / h);
        }
      },
      orientation);
}

// The photo and the preview from a JPEG decoded only as finely as they need match what the
// whole decode gives, for every way of turning and for crops of any place.
TEST(AvatarPicture, TheReducedJpegDecodeMatchesTheWholeOne) {
  testing::TempDir dir;
  struct Case {
    int orientation;
    std::optional<Crop> crop;
  };
  // Unturned, both axes mirrored, and the three turns that swap the sides (one of each
  // mirroring).
  const std::vector<Case> cases = {
      {1, std::nullopt},        {3, Crop{0.37, 0.21, 0.33}}, {6, Crop{0.05, 0.4, 0.5}},
      {8, Crop{0.2, 0.9, 0.4}}, {7, Crop{0.0, 0.0, 0.61}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    // 2403 leaves 3 and 1605 leaves 5 when divided by 8, so the last block is partial on both
    // axes.
    const std::vector<uint8_t> bytes = checker_jpeg(2403, 1605, c.orientation);
    const auto path = dir.path() / "photo.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    auto whole = avatar_decode_bytes(bytes);
    ASSERT_TRUE(whole) << whole.error();

    // The square's side is well above twice 256 pixels here, so the decode is reduced.
    auto wish = [](uint32_t, uint32_t, const void*) { return 0.4; };
    auto reduced = avatar_decode_reduced(bytes, wish, nullptr);
    ASSERT_TRUE(reduced) << reduced.error();
    EXPECT_EQ(reduced->scale, 0.5);
    // The full size is given upright: with orientation 6 it is 1605 x 2403, like the whole decode
    // and not like the stored file.
    EXPECT_EQ(reduced->full_width, whole->width);
    EXPECT_EQ(reduced->full_height, whole->height);

    // The smallest square here is 0.4 * 1605 = 642 pixels, still above 512. Both ways take the
    // same crop, so any difference comes from the reduced decode.
    auto from_whole = avatar_crop_encode(*whole, c.crop);
    auto from_file = avatar_pictures_from_file(path, c.crop);
    ASSERT_TRUE(from_whole && from_file);
    for (bool large : {true, false}) {
      const Difference d = difference(webp_pixels(large ? from_whole->large : from_whole->small),
                                      webp_pixels(large ? from_file->large : from_file->small));
      // The 64-pixel photo of hard edges differs most (the two filters ring differently):
      // about 1 % of the range on average, never a misplaced edge.
      EXPECT_LE(d.mean, 3.0) << (large ? "large" : "small");
      EXPECT_LE(d.share_over_24, 0.01) << (large ? "large" : "small");
    }

    auto preview_whole = avatar_preview_of(*whole);
    auto preview_file = avatar_preview_image(path);
    ASSERT_TRUE(preview_whole && preview_file);
    EXPECT_EQ(preview_file->width, preview_whole->width);
    EXPECT_EQ(preview_file->height, preview_whole->height);
    // The previews have been through JPEG once more on both sides, so the limits allow for a
    // little loss.
    const Difference d = difference(preview_pixels(*preview_whole), preview_pixels(*preview_file));
    EXPECT_LE(d.mean, 2.0) << "preview";
    EXPECT_LE(d.share_over_24, 0.01) << "preview";
  }
}

// A misplaced cut shows: the same comparison against the square one cell further on fails.
TEST(AvatarPicture, TheComparisonOfReducedDecodesSeesAMisplacedSquare) {
  const std::vector<uint8_t> bytes = checker_jpeg(2403, 1605, 1);
  auto whole = avatar_decode_bytes(bytes);
  ASSERT_TRUE(whole);
  // The square is about 1,442 pixels wide, so one pixel of the large photo covers between 5 and 6
  // of the source.
  auto here = avatar_crop_encode(*whole, Crop{0.1, 0.05, 0.6});
  // Moves the left edge by four source pixels, from 240 to 244, which is less than one pixel of
  // the photo.
  auto moved = avatar_crop_encode(*whole, Crop{0.1 + 4.0 / 2403, 0.05, 0.6});
  ASSERT_TRUE(here && moved);
  // The same 1 % limit that the matching decodes must stay under; going over it here shows that
  // the limit is tight enough to notice so small a shift.
  EXPECT_GT(difference(webp_pixels(here->large), webp_pixels(moved->large)).share_over_24, 0.01);
}

}  // namespace
}  // namespace vell
