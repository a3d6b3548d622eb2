// Media work of the file commands: a ten-minute WebM voice note rewritten as Ogg Opus, and a
// 4 MiB attachment range read and answered as the att scheme does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "desktop/shell/schemes.hpp"
#include "engine/audio/prepare_audio.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A MediaRecorder-like WebM: unknown-size Segment and Cluster, one Opus track, `packets`
// SimpleBlocks of 20 ms (the size of a 32 kbit/s voice packet).
Bytes long_webm(size_t packets) {
  Bytes b = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x82, 0x81, 'w'};
  for (uint8_t v : {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
    b.push_back(v);
  const Bytes tracks = {0x16, 0x54, 0xAE, 0x6B, 0x8D, 0xAE, 0x8B, 0xD7, 0x81,
                        0x01, 0x86, 0x86, 'A',  '_',  'O',  'P',  'U',  'S'};
  b.insert(b.end(), tracks.begin(), tracks.end());
  for (uint8_t v : {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
    b.push_back(v);
  for (size_t i = 0; i < packets; ++i) {
    // SimpleBlock: size 4 + 80, track 1, timecode, flags, an 80-byte CELT packet.
    for (uint8_t v : {0xA3, 0x40, 0x54, 0x81, 0x00, 0x00, 0x80, 0xFC}) b.push_back(v);
    for (int k = 0; k < 79; ++k) b.push_back(static_cast<uint8_t>(i + k));
  }
  return b;
}

void BM_WebmToOgg10Minutes(benchmark::State& state) {
  const Bytes webm = long_webm(30'000);
  for (auto _ : state) {
    auto prepared = vell::prepare_audio(webm, "audio/webm;codecs=opus", 1);
    if (!prepared || prepared->duration_ms != (uint64_t{30'000} * 960 - 312) * 1000 / 48000) {
      state.SkipWithError("wrong stream");
      break;
    }
    benchmark::DoNotOptimize(prepared->bytes.data());
  }
}
BENCHMARK(BM_WebmToOgg10Minutes)->Unit(benchmark::kMillisecond);

void BM_AttRange4MiB(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vell-media-bench-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    state.SkipWithError("mkstemp");
    return;
  }
  ::close(fd);
  {
    std::ofstream out(pattern, std::ios::binary);
    std::string chunk(1 << 20, 'm');
    for (int i = 0; i < 16; ++i) out << chunk;
  }
  // Warm: the file's pages are in the page cache after the first read, as for an attachment
  // being played. Each iteration is a request's range to its finished answer.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto body = vell::read_attachment_range(pattern, "bytes=4194304-");
    if (!body || body->bytes.size() != 4'194'304) {
      state.SkipWithError("read");
      break;
    }
    vell::AttAnswer answer = vell::att_body_answer(std::move(*body), "video/mp4");
    benchmark::DoNotOptimize(answer.body.data());
    const double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = vell::bench::percentile(ms, 0.50);
    state.counters["p95_ms"] = vell::bench::percentile(ms, 0.95);
  }
  std::filesystem::remove(pattern);
}
BENCHMARK(BM_AttRange4MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
