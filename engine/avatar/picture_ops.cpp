// What is done to a decoded profile photo: turning, cutting, scaling, and the WebP and JPEG
// encodings.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numbers>

#include <jpeglib.h>
#include <webp/encode.h>

#include "crdt/snapshot.hpp"
#include "engine/avatar/picture.hpp"
#include "engine/crypto/primitives.hpp"

namespace vell {

namespace {

// ---- Resampling -----------------------------------------------------------------------------

double sinc(double x) {
  // The limit at zero, where the formula would divide 0 by 0.
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

// Cut to zero from 3 on, so the matching radius is 3. It has negative lobes, so weighted sums may
// leave 0..255, which `to_byte` handles.
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }
// Falls linearly from 1 to 0 at distance 1, so the matching radius is 1 and no weight is negative.
double triangle(double x) { return std::max(0.0, 1.0 - std::abs(x)); }

// For each output position, the first input position and the normalised weights from it.
struct Taps {
  // The weights of all outputs lie in one array: output `i` uses `count[i]` of them from
  // `offset[i]` on, for consecutive inputs starting at `first[i]`.
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<size_t> offset;
  std::vector<float> weights;
};

// The taps over the input span [start, start + span) (in input pixels, possibly fractional),
// reading only the pixels that span touches, up to `limit`.
Taps make_taps(double start, double span, uint32_t limit, uint32_t dst, double (*kernel)(double),
               double radius) {
  Taps taps;
  taps.first.resize(dst);
  taps.count.resize(dst);
  taps.offset.resize(dst);
  // Reckoned from the first pixel touched, so that a whole-pixel span computes exactly as a
  // picture of its own would.
  const auto lo =
      static_cast<uint32_t>(std::clamp(std::floor(start), 0.0, static_cast<double>(limit - 1)));
  // Cuts the span at the picture's edge, so no tap refers to a pixel beyond `limit`.
  const double end = std::min<double>(limit, start + span);
  // The number of pixels touched, at least one. The slack keeps an end such as 100.0000000001,
  // left by rounding, from adding another pixel.
  const auto src = std::max<uint32_t>(lo + 1, static_cast<uint32_t>(std::ceil(end - 1e-9))) - lo;
  const double shift = start - lo;
  const double scale = span / dst;
  // When shrinking, the kernel is widened so that every input contributes; when enlarging it keeps
  // its own width. From 1000 to 500 pixels the scale is 2, and a radius of 3 reaches 6 inputs to
  // each side.
  const double filter_scale = std::max(scale, 1.0);
  const double support = radius * filter_scale;
  std::vector<double> w;
  for (uint32_t i = 0; i < dst; ++i) {
    // Positions are reckoned at pixel centres: at scale 2 output 0 is centred on 1.0, the border
    // between inputs 0 and 1, whose centres are 0.5 and 1.5.
    const double center = shift + (i + 0.5) * scale;
    // The range is cut to the pixels of the span, so an output near the border has fewer taps.
    const auto left = static_cast<int64_t>(std::max(0.0, std::floor(center - support)));
    const auto right = static_cast<int64_t>(std::min<double>(src, std::ceil(center + support)));
    w.clear();
    double sum = 0;
    for (int64_t j = left; j < right; ++j) {
      const double v = kernel((static_cast<double>(j) + 0.5 - center) / filter_scale);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0.0) {
      // A position between inputs that no weight reaches: its nearest input.
      const auto nearest = static_cast<int64_t>(std::clamp<double>(std::floor(center), 0, src - 1));
      taps.first[i] = lo + static_cast<uint32_t>(nearest);
      w.assign(1, 1.0);
      sum = 1.0;
    } else {
      taps.first[i] = lo + static_cast<uint32_t>(left);
    }
    taps.count[i] = static_cast<uint32_t>(w.size());
    taps.offset[i] = taps.weights.size();
    // Dividing by the sum makes the weights add up to 1, so an even area keeps its value, also
    // near the border where taps were cut off.
    for (double v : w) taps.weights.push_back(static_cast<float>(v / sum));
  }
  return taps;
}

uint8_t to_byte(float v) {
  // Written as a negation so that NaN also gives 0; converting it to an integer would be
  // undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  // Adding a half rounds to nearest: 99.6 becomes 100.1 and is cut to 100. Values just under 255
  // stay in range.
  return static_cast<uint8_t>(v + 0.5f);
}

// A rectangle of a picture in its pixels, possibly fractional.
struct Window {
  double x = 0, y = 0, w = 0, h = 0;
};

// Scales the window of the picture to `dw` x `dh`.
AvatarPicture resample(const AvatarPicture& picture, Window window, uint32_t dw, uint32_t dh,
                       double (*kernel)(double), double radius) {
  const uint8_t* src = picture.rgba.get();
  const size_t stride = size_t{picture.width} * 4;
  // One set of taps per axis is enough because the filter is separable: each row is scaled on its
  // own, and the scaled rows are then mixed.
  const Taps across = make_taps(window.x, window.w, picture.width, dw, kernel, radius);
  const Taps down = make_taps(window.y, window.h, picture.height, dh, kernel, radius);
  // Rows across first, then columns down. The rows scaled across are kept only while an output
  // row still needs them, in a ring as deep as the widest column filter: no intermediate of
  // the whole picture (tens of megabytes for a camera picture) is ever made.
  uint32_t depth = 1;
  // The depth equals the largest number of rows that one output row mixes, so those consecutive
  // rows fall into different slots.
  for (uint32_t c : down.count) depth = std::max(depth, c);
  std::vector<float> ring(size_t{depth} * dw * 4);
  // The input row each slot holds, with -1 for none.
  std::vector<int64_t> held(depth, -1);
  auto across_row = [&](uint32_t y) -> const float* {
    float* out = ring.data() + size_t{y % depth} * dw * 4;
    // Neighbouring output rows share most of their input rows when the filter is wide; a row still
    // in its slot is not computed again.
    if (held[y % depth] == y) return out;
    held[y % depth] = y;
    const uint8_t* row = src + size_t{y} * stride;
    for (uint32_t x = 0; x < dw; ++x) {
      const float* w = across.weights.data() + across.offset[x];
      const uint8_t* p = row + size_t{across.first[x]} * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
        r += w[k] * p[0], g += w[k] * p[1], b += w[k] * p[2], a += w[k] * p[3];
      }
      out[x * 4 + 0] = r, out[x * 4 + 1] = g, out[x * 4 + 2] = b, out[x * 4 + 3] = a;
    }
    return out;
  };
  AvatarPicture scaled = AvatarPicture::blank(dw, dh);
  std::vector<float> acc(size_t{dw} * 4);
  for (uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[y];
    for (uint32_t k = 0; k < down.count[y]; ++k) {
      // The pointer leads into the ring and is used up before the next call, which may overwrite a
      // slot.
      const float* row = across_row(down.first[y] + k);
      const float wk = w[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
    }
    uint8_t* out = scaled.rgba.get() + size_t{y} * dw * 4;
    // Rounding happens only here. The sums between the two passes stay in floats, so overshoot
    // from the first pass is not clipped too early.
    for (size_t i = 0; i < acc.size(); ++i) out[i] = to_byte(acc[i]);
  }
  return scaled;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegOut {
  // Must stay the first member, as `jpeg_out_fail` casts the pointer to it back to the whole
  // struct.
  jpeg_error_mgr err{};
  jmp_buf jump;
  std::string message;
  // The output buffer that libjpeg allocates. It is kept here so that `encode_jpeg_rgb` can free
  // it after a jump as well.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
};

// Stores libjpeg's message in the context before jumping, since `text` is gone afterwards. It must
// not return to libjpeg.
[[noreturn]] void jpeg_out_fail(j_common_ptr cinfo) {
  auto* ctx = reinterpret_cast<JpegOut*>(cinfo->err);
  char text[JMSG_LENGTH_MAX] = {};
  cinfo->err->format_message(cinfo, text);
  ctx->message = text;
  std::longjmp(ctx->jump, 1);
}

bool jpeg_encode_core(JpegOut* ctx, jpeg_compress_struct* cinfo, const AvatarPicture* picture,
                      int quality) {
  // Must be armed before the first libjpeg call. The locals below are plain values, so a jump
  // skips no destructor.
  if (setjmp(ctx->jump) != 0) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &ctx->mem, &ctx->size);
  cinfo->image_width = picture->width;
  cinfo->image_height = picture->height;
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  // The defaults depend on `in_color_space`, which must therefore be set before, and they reset
  // the quality tables, so `jpeg_set_quality` comes after.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  const size_t stride = size_t{picture->width} * 4;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = picture->rgba.get() + size_t{cinfo->next_scanline} * stride;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  // Flushes the rest of the data; only then do `mem` and `size` describe the whole file.
  jpeg_finish_compress(cinfo);
  return true;
}

// Tried in this order by `encode_webp_within`, which stops at the first result within the budget,
// so the order must stay descending.
constexpr int kWebpQualities[] = {86, 78, 68, 56, 44, 32};

struct WebpAttempt {
  std::vector<uint8_t> bytes;
  bool ok = false;
};

// Makes one lossy encoding. An empty `rgb` means that the raster has transparency and goes in as
// RGBA. On any failure the result has `ok` false and no bytes.
WebpAttempt webp_encode_once(const AvatarPicture& raster, const std::vector<uint8_t>& rgb,
                             int quality) {
  WebpAttempt out;
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality))) return out;
  config.lossless = 0;
  config.alpha_compression = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return out;
  pic.width = static_cast<int>(raster.width);
  pic.height = static_cast<int>(raster.height);
  const int imported =
      rgb.empty()
          ? WebPPictureImportRGBA(&pic, raster.rgba.get(), static_cast<int>(raster.width * 4))
          : WebPPictureImportRGB(&pic, rgb.data(), static_cast<int>(raster.width * 3));
  if (!imported) {
    WebPPictureFree(&pic);
    return out;
  }
  // The writer collects the output in memory of its own, which is copied out before it is cleared
  // below. Clearing and freeing run whether or not the encoding worked.
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (WebPEncode(&config, &pic)) {
    out.bytes.assign(writer.mem, writer.mem + writer.size);
    out.ok = true;
  }
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return out;
}

}  // namespace

// Goes over the output and fetches each pixel from its source position, so every output pixel is
// written once. Orientation 1 and values outside 1..8 return the picture unchanged, without a copy
// of its pixels.
AvatarPicture apply_orientation(AvatarPicture picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  const uint32_t w = picture.width, h = picture.height;
  const bool swap = orientation >= 5;
  // From 5 on, rows become columns, so a 4 x 3 picture gives a 3 x 4 one.
  AvatarPicture out = AvatarPicture::blank(swap ? h : w, swap ? w : h);
  const auto* src = reinterpret_cast<const uint8_t*>(picture.rgba.get());
  uint8_t* dst = out.rgba.get();
  for (uint32_t dy = 0; dy < out.height; ++dy) {
    for (uint32_t dx = 0; dx < out.width; ++dx) {
      uint32_t sx = dx, sy = dy;
      switch (orientation) {
        case 2:
          sx = w - 1 - dx;
          break;
        case 3:
          sx = w - 1 - dx, sy = h - 1 - dy;
          break;
        case 4:
          sy = h - 1 - dy;
          break;
        case 5:
          sx = dy, sy = dx;
          break;
        case 6:
          // A quarter turn clockwise: in a 4 x 3 picture the output's top left pixel comes from
          // (0, 2), the bottom left of the source. Case 8 is the turn the other way and takes it
          // from (3, 0), the top right.
          sx = dy, sy = h - 1 - dx;
          break;
        case 7:
          sx = w - 1 - dy, sy = h - 1 - dx;
          break;
        case 8:
          sx = w - 1 - dy, sy = dx;
          break;
        default:
          break;
      }
      std::memcpy(dst + (size_t{dy} * out.width + dx) * 4, src + (size_t{sy} * w + sx) * 4, 4);
    }
  }
  return out;
}

// Turns a crop given in fractions into whole pixels. Without a crop, or with one that is not
// finite or has no positive size, the result is the largest centred square.
CropSquare avatar_crop_square(uint32_t width, uint32_t height, const std::optional<Crop>& crop) {
  const double W = width, H = height, S = std::min(W, H);
  double left = (W - S) / 2, top = (H - S) / 2, side = S;
  if (crop && std::isfinite(crop->x) && std::isfinite(crop->y) && std::isfinite(crop->size) &&
      crop->size > 0) {
    // All three values are fractions of the width, the vertical position too: at 1000 x 600, x
    // 0.5, y 0.1 and size 0.3 give left 500, top 100 and side 300.
    left = crop->x * W, top = crop->y * W, side = crop->size * W;
  }
  // The upper bound is applied last and so wins over the minimum of 8: a picture 5 pixels wide
  // gives a side of 5. As the side never exceeds the shorter edge, the upper bounds for `left` and
  // `top` are not negative.
  side = std::min(std::max(side, 8.0), S);
  left = std::min(std::max(left, 0.0), W - side);
  top = std::min(std::max(top, 0.0), H - side);
  CropSquare square;
  // Each value is rounded alone, so the square may end one pixel outside: at a width of 101, left
  // 50.5 and side 50.5 become 51 and 51, which ends at 102. Users of the square must cut it, as
  // `cut_picture` and `crop_encode` do.
  square.left = static_cast<uint32_t>(std::round(left));
  square.top = static_cast<uint32_t>(std::round(top));
  square.side = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(side)));
  return square;
}

// Copies the part of the square that lies in the picture, so the result may be smaller than asked
// for and not square. The picture must not be empty, or the subtractions of 1 would wrap.
AvatarPicture cut_picture(const AvatarPicture& picture, CropSquare square) {
  const uint32_t left = std::min(square.left, picture.width - 1);
  const uint32_t top = std::min(square.top, picture.height - 1);
  const uint32_t w = std::min(square.side, picture.width - left);
  const uint32_t h = std::min(square.side, picture.height - top);
  AvatarPicture out = AvatarPicture::blank(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(out.rgba.get() + size_t{y} * w * 4,
                picture.rgba.get() + (size_t{top + y} * picture.width + left) * 4, size_t{w} * 4);
  }
  return out;
}

AvatarPicture resize_lanczos3(const AvatarPicture& picture, uint32_t width, uint32_t height) {
  const Window whole{0, 0, static_cast<double>(picture.width), static_cast<double>(picture.height)};
  // The radius has to match the kernel: a smaller one would cut weights off, a larger one would
  // only add zeros.
  return resample(picture, whole, width, height, lanczos3, 3.0);
}

AvatarPicture resize_triangle(const AvatarPicture& picture, uint32_t width, uint32_t height) {
  const Window whole{0, 0, static_cast<double>(picture.width), static_cast<double>(picture.height)};
  return resample(picture, whole, width, height, triangle, 1.0);
}

// Tries falling qualities and returns the first encoding that fits the budget. A failed attempt
// counts like one that is too large, so both end in the same error.
std::expected<std::vector<uint8_t>, std::string> encode_webp_within(const AvatarPicture& raster,
                                                                    size_t budget) {
  const std::span<const uint8_t> px = raster.pixels();
  bool opaque = true;
  // A single pixel that is not fully opaque is enough to keep the alpha channel.
  for (size_t i = 3; i < px.size(); i += 4) {
    if (px[i] != 255) {
      opaque = false;
      break;
    }
  }
  std::vector<uint8_t> rgb;
  // The RGB copy is made once and shared by all attempts. It stays empty for a transparent
  // picture, which is how `webp_encode_once` knows which import to use.
  if (opaque) {
    rgb.resize(size_t{raster.width} * raster.height * 3);
    for (size_t i = 0, j = 0; i < px.size(); i += 4, j += 3) {
      rgb[j] = px[i], rgb[j + 1] = px[i + 1], rgb[j + 2] = px[i + 2];
    }
  }
  for (int quality : kWebpQualities) {
    WebpAttempt attempt = webp_encode_once(raster, rgb, quality);
    if (attempt.ok && attempt.bytes.size() <= budget) return std::move(attempt.bytes);
  }
  return std::unexpected(std::string(kAvatarTooBig));
}

namespace {

// Where a decoded picture's pixels lie in the full picture (see `DecodedPicture`).
struct Placement {
  // A full-picture position `x` lies at `(x - offset_x) * scale` among the decoded pixels; the
  // same holds for `y`.
  uint32_t full_width = 0;
  uint32_t full_height = 0;
  double scale = 1;
  double offset_x = 0;
  double offset_y = 0;
};

Placement placement_of(const DecodedPicture& decoded) {
  return {decoded.full_width, decoded.full_height, decoded.scale, decoded.offset_x,
          decoded.offset_y};
}
// A whole picture is its own full picture, so the scale stays 1 and the offsets 0.
Placement placement_of(const AvatarPicture& whole) { return {whole.width, whole.height}; }

std::expected<AvatarPictures, std::string> crop_encode(const AvatarPicture& picture,
                                                       const Placement& at,
                                                       const std::optional<Crop>& crop) {
  // The crop is reckoned on the full size, so the same square is chosen at whatever scale the
  // picture was decoded.
  const uint32_t fw = at.full_width, fh = at.full_height;
  const CropSquare square = avatar_crop_square(fw, fh, crop);
  // A cut that rounding pushed a pixel past the edge is shortened there, then stretched.
  const uint32_t left = std::min(square.left, fw - 1);
  const uint32_t top = std::min(square.top, fh - 1);
  const uint32_t w = std::min(square.side, fw - left);
  const uint32_t h = std::min(square.side, fh - top);
  const double s = at.scale;
  // The square in decoded pixels, which may be fractional: at half scale with an offset of -1,
  // left 100 and width 400 become (100 + 1) * 0.5 = 50.5 and 200.
  const Window window{(left - at.offset_x) * s, (top - at.offset_y) * s, w * s, h * s};
  const AvatarPicture large =
      resample(picture, window, kAvatarLargeSide, kAvatarLargeSide, lanczos3, 3.0);
  // Made from the source again, not from `large`, so it is filtered only once.
  const AvatarPicture small =
      resample(picture, window, kAvatarSmallSide, kAvatarSmallSide, lanczos3, 3.0);
  auto large_webp = encode_webp_within(large, kAvatarLargeBudget);
  if (!large_webp) return std::unexpected(std::move(large_webp.error()));
  auto small_webp = encode_webp_within(small, kAvatarSmallBudget);
  if (!small_webp) return std::unexpected(std::move(small_webp.error()));
  AvatarPictures out;
  // The hash covers the encoded large picture only, and must be taken before the bytes are moved
  // out on the next line.
  out.hash = sha256_hex(*large_webp);
  out.large = std::move(*large_webp);
  out.small = std::move(*small_webp);
  return out;
}

std::expected<AvatarPreview, std::string> preview_of(const AvatarPicture& picture,
                                                     const Placement& at) {
  const AvatarPicture* shown = &picture;
  AvatarPicture scaled;
  const auto [w, h] = avatar_preview_size(at.full_width, at.full_height);
  // A picture that already fits is encoded as it is. `preview_wish` gives 1 in that case, so
  // `avatar_preview_image` has it decoded at full size.
  if (w != at.full_width || h != at.full_height) {
    const double s = at.scale;
    // The whole full picture in decoded pixels. With an odd size at a reduced scale it ends inside
    // the last decoded pixel, so the surplus of that block is not stretched into the preview.
    const Window whole{-at.offset_x * s, -at.offset_y * s, at.full_width * s, at.full_height * s};
    scaled = resample(picture, whole, w, h, triangle, 1.0);
    shown = &scaled;
  }
  auto jpeg = encode_jpeg_rgb(*shown, kAvatarPreviewQuality);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  AvatarPreview preview;
  preview.url = "data:image/jpeg;base64," + base64_encode(*jpeg);
  // Taken from the picture actually encoded, so the numbers match the JPEG in `url`.
  preview.width = shown->width;
  preview.height = shown->height;
  return preview;
}

}  // namespace

std::expected<AvatarPictures, std::string> avatar_crop_encode(const AvatarPicture& picture,
                                                              const std::optional<Crop>& crop) {
  return crop_encode(picture, placement_of(picture), crop);
}

// For a picture that may have been decoded smaller; the crop still refers to the upright full
// picture.
std::expected<AvatarPictures, std::string> avatar_crop_encode(const DecodedPicture& decoded,
                                                              const std::optional<Crop>& crop) {
  return crop_encode(decoded.picture, placement_of(decoded), crop);
}

namespace {

// The square's side in full pixels, for the decode of `avatar_pictures_from_file`.
double square_wish(uint32_t full_width, uint32_t full_height, const void* arg) {
  // The type must match what `avatar_pictures_from_file` passes as `arg`, because the void pointer
  // hides it from the compiler.
  const auto* crop = static_cast<const std::optional<Crop>*>(arg);
  const CropSquare square = avatar_crop_square(full_width, full_height, *crop);
  // Twice the large side: the inverse DCT's block averaging then stays well above the detail
  // the Lanczos filter keeps.
  return 2.0 * kAvatarLargeSide / std::max<uint32_t>(1, square.side);
}

// Gives the larger of the two ratios, so the decoded picture has at least as many pixels as the
// preview on both axes. They differ a little because each side is rounded by itself.
double preview_wish(uint32_t full_width, uint32_t full_height, const void*) {
  const auto [w, h] = avatar_preview_size(full_width, full_height);
  return std::max(static_cast<double>(w) / full_width, static_cast<double>(h) / full_height);
}

}  // namespace

std::expected<AvatarPictures, std::string> avatar_pictures_from_file(
    const std::filesystem::path& path, const std::optional<Crop>& crop) {
  auto bytes = avatar_read_checked(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // `crop` is passed by address and used only during this call. The same crop is applied again
  // below, so the scale was chosen for the very square that is cut.
  auto decoded = avatar_decode_reduced(*bytes, square_wish, &crop);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return avatar_crop_encode(*decoded, crop);
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg_rgb(const AvatarPicture& picture,
                                                                 int quality) {
  JpegOut ctx;
  // Zeroed, so that destroying it is harmless even if its creation fails.
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&ctx.err);
  ctx.err.error_exit = jpeg_out_fail;
  const bool ok = jpeg_encode_core(&ctx, &cinfo, &picture, quality);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out;
  // Copied only after a complete run; after a failure the buffer may hold part of a file.
  if (ok && ctx.mem != nullptr) out.assign(ctx.mem, ctx.mem + ctx.size);
  // `jpeg_destroy_compress` does not release the buffer of `jpeg_mem_dest`, which comes from
  // malloc. Freeing null is allowed, so a failure before its allocation needs no special case.
  std::free(ctx.mem);
  if (!ok)
    return std::unexpected(ctx.message.empty() ? std::string("jpeg encoding failed") : ctx.message);
  return out;
}

std::pair<uint32_t, uint32_t> avatar_preview_size(uint32_t full_width, uint32_t full_height) {
  if (std::max(full_width, full_height) <= kAvatarPreviewSide) return {full_width, full_height};
  // The smaller ratio makes both sides fit while keeping the proportions. Small pictures have
  // returned above, so this never enlarges.
  const double r = std::min(static_cast<double>(kAvatarPreviewSide) / full_width,
                            static_cast<double>(kAvatarPreviewSide) / full_height);
  // A very narrow picture could round to nothing: 3 pixels at a ratio of 0.1 give 0.3, which
  // rounds to 0 and is raised to 1.
  return {std::max<uint32_t>(1, static_cast<uint32_t>(std::round(full_width * r))),
          std::max<uint32_t>(1, static_cast<uint32_t>(std::round(full_height * r)))};
}

std::expected<AvatarPreview, std::string> avatar_preview_of(const DecodedPicture& decoded) {
  return preview_of(decoded.picture, placement_of(decoded));
}

std::expected<AvatarPreview, std::string> avatar_preview_of(const AvatarPicture& picture) {
  return preview_of(picture, placement_of(picture));
}

std::expected<AvatarPreview, std::string> avatar_preview_image(const std::filesystem::path& path) {
  auto bytes = avatar_read_checked(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // `preview_wish` needs no argument. A JPEG decoded at a reduced scale for it is then brought to
  // the exact preview size by `preview_of`.
  auto decoded = avatar_decode_reduced(*bytes, preview_wish, nullptr);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return avatar_preview_of(*decoded);
}

}  // namespace vell
