#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace vell {

const Asset* find_asset(std::string_view path) {
  std::span<const Asset> table = asset_table();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> asset_bytes(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  // The size is known, so one call decodes into the final buffer; a stream that wants more
  // room than that, or stops short, is not the asset that was built.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
      reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

namespace {

// The icon is drawn when the program is compiled: a jade rounded square with a white "V",
// each pixel the average of 4 x 4 samples.
struct Point {
  double x, y;
};

constexpr bool in_rounded_square(Point p) {
  constexpr double lo = 1.0, hi = 31.0, r = 7.0;
  if (p.x < lo || p.x > hi || p.y < lo || p.y > hi) return false;
  const double cx = std::clamp(p.x, lo + r, hi - r);
  const double cy = std::clamp(p.y, lo + r, hi - r);
  const double dx = p.x - cx, dy = p.y - cy;
  return dx * dx + dy * dy <= r * r;
}

constexpr double distance2_to_segment(Point p, Point a, Point b) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  double t = ((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy);
  t = std::clamp(t, 0.0, 1.0);
  const double dx = p.x - (a.x + t * vx), dy = p.y - (a.y + t * vy);
  return dx * dx + dy * dy;
}

constexpr bool in_letter(Point p) {
  constexpr Point left{9.5, 9.0}, bottom{16.0, 23.5}, right{22.5, 9.0};
  constexpr double half_width = 2.1;
  return distance2_to_segment(p, left, bottom) <= half_width * half_width ||
         distance2_to_segment(p, bottom, right) <= half_width * half_width;
}

constexpr std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4> draw_icon() {
  constexpr int kSamples = 4;
  constexpr std::array<uint8_t, 3> jade = {0x0E, 0x7C, 0x61};
  std::array<uint8_t, kWindowIconSide * kWindowIconSide * 4> pixels{};
  for (int y = 0; y < kWindowIconSide; ++y) {
    for (int x = 0; x < kWindowIconSide; ++x) {
      int covered = 0, white = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          if (!in_rounded_square(p)) continue;
          ++covered;
          if (in_letter(p)) ++white;
        }
      }
      uint8_t* px = &pixels[static_cast<size_t>((y * kWindowIconSide + x) * 4)];
      if (covered == 0) continue;
      for (int c = 0; c < 3; ++c) {
        // Straight alpha: the colour of the covered part alone.
        px[c] = static_cast<uint8_t>((jade[c] * (covered - white) + 255 * white + covered / 2) /
                                     covered);
      }
      px[3] =
          static_cast<uint8_t>((255 * covered + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return pixels;
}

constexpr auto kWindowIcon = draw_icon();

}  // namespace

std::span<const uint8_t> default_window_icon() { return kWindowIcon; }

}  // namespace vell
