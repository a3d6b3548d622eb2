// Profile photos from a camera-sized picture: a 4000 x 3000 JPEG framed (`avatar_preview`'s
// work: read, decode, scale to 1280 x 960, JPEG) and made the photo (`avatar_set`'s work
// before its two small file writes: read, decode, cut, two Lanczos3 scalings, two WebP
// encodings within budget). The decode of both reads the JPEG only as finely as the result
// needs; the whole decode is measured beside them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/avatar/picture.hpp"
#include "engine/testing/picture_writers.hpp"

namespace {

const std::filesystem::path& camera_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("vell-avatar-bench-" + std::to_string(::getpid()) + ".jpg");
    const std::vector<uint8_t> bytes = vell::testing::camera_jpeg_bytes(4000, 3000);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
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
    auto photo = vell::avatar_pictures_from_file(path, vell::Crop{0.1, 0.05, 0.6});
    if (!photo) state.SkipWithError(photo.error().c_str());
    benchmark::DoNotOptimize(photo);
  }
}
BENCHMARK(BM_AvatarSet4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same two through a whole decode, as before the reduced one: the comparison under the
// same load.
void BM_AvatarPreviewWholeDecode4000x3000(benchmark::State& state) {
  const auto& path = camera_file();
  for (auto _ : state) {
    auto picture = vell::avatar_decode_checked(path);
    if (!picture) {
      state.SkipWithError(picture.error().c_str());
      break;
    }
    auto preview = vell::avatar_preview_of(*picture);
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_AvatarPreviewWholeDecode4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AvatarSetWholeDecode4000x3000(benchmark::State& state) {
  const auto& path = camera_file();
  for (auto _ : state) {
    auto picture = vell::avatar_decode_checked(path);
    if (!picture) {
      state.SkipWithError(picture.error().c_str());
      break;
    }
    auto photo = vell::avatar_crop_encode(*picture, vell::Crop{0.1, 0.05, 0.6});
    benchmark::DoNotOptimize(photo);
  }
}
BENCHMARK(BM_AvatarSetWholeDecode4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AvatarDecodeWhole4000x3000(benchmark::State& state) {
  const auto& path = camera_file();
  for (auto _ : state) {
    auto picture = vell::avatar_decode_checked(path);
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_AvatarDecodeWhole4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(camera_file(), ec);
  return 0;
}
