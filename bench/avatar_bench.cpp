// Profile photos from a camera-sized picture: a 4000 x 3000 JPEG framed (`avatar_preview`'s
// work: read, decode, scale to 1280 x 960, JPEG) and made the photo (`avatar_set`'s work
// before its two small file writes: read, decode, cut, two Lanczos3 scalings, two WebP
// encodings within budget).
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "engine/avatar/picture.hpp"

namespace {

// A photograph-like picture: smooth gradients with a little noise, at camera quality 90.
std::vector<uint8_t> camera_jpeg(uint32_t w, uint32_t h) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::mt19937 rng(3);
  std::vector<uint8_t> row(size_t{w} * 3);
  while (cinfo.next_scanline < h) {
    const uint32_t y = cinfo.next_scanline;
    for (uint32_t x = 0; x < w; ++x) {
      const int n = static_cast<int>(rng() % 9) - 4;
      row[x * 3] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + n, 0, 255));
      row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 255 / h) + n, 0, 255));
      row[x * 3 + 2] = static_cast<uint8_t>(std::clamp(128 + static_cast<int>((x ^ y) & 63) + n, 0, 255));
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

const std::filesystem::path& camera_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("vell-avatar-bench-" + std::to_string(::getpid()) + ".jpg");
    const std::vector<uint8_t> bytes = camera_jpeg(4000, 3000);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p;
  }();
  return path;
}

void BM_AvatarPreview4000x3000(benchmark::State& state) {
  const auto& path = camera_file();
  for (auto _ : state) {
    auto preview = vell::avatar_preview_image(path);
    if (!preview) state.SkipWithError(preview.error().c_str());
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_AvatarPreview4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AvatarSet4000x3000(benchmark::State& state) {
  const auto& path = camera_file();
  for (auto _ : state) {
    auto picture = vell::avatar_decode_checked(path);
    if (!picture) {
      state.SkipWithError(picture.error().c_str());
      break;
    }
    auto photo = vell::avatar_crop_encode(*picture, vell::Crop{0.1, 0.05, 0.6});
    if (!photo) state.SkipWithError(photo.error().c_str());
    benchmark::DoNotOptimize(photo);
  }
}
BENCHMARK(BM_AvatarSet4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AvatarDecode4000x3000(benchmark::State& state) {
  const auto& path = camera_file();
  for (auto _ : state) {
    auto picture = vell::avatar_decode_checked(path);
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_AvatarDecode4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(camera_file(), ec);
  return 0;
}
