// Speed and memory of the wire records on the largest answers the sync pass reads and writes: a
// page of 500 changes with 2 KiB of sealed data each (about 1.4 MB), read as a
// `ChangesResponseV2`, and the same changes written as a `PushChangesBody`. Allocations are
// counted by replacing the global allocator in this program.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "engine/proto/records.hpp"

// The replaced operators pair malloc with free throughout; GCC cannot see that across calls.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};
// Bytes held right now and the most held at once, as the allocator sizes the blocks: the memory
// a read costs is the peak over what was held before it, not the sum of its allocations (a
// growing list frees its old storage as it goes).
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_live(int64_t delta) {
  int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  note_live(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) {
    note_live(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace vell {
namespace {

std::string base64_like(std::mt19937_64& rng, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  s.back() = '=';
  return s;
}

PushChangesBody make_changes() {
  std::mt19937_64 rng(7);
  PushChangesBody body;
  for (int i = 0; i < 500; ++i) {
    ChangeDto c;
    c.doc = "0b6f2a4e-1c3d-4e5f-8a9b-" + std::to_string(100000000000 + i % 40);
    c.actor = "00000000000000ff";
    c.ctr = 1000 + i * 7;
    c.n = 3;
    c.kv = 2;
    c.device = "5d1e8f3a-2b4c-4d6e-9f0a-1b2c3d4e5f60";
    c.data = base64_like(rng, 2048);
    c.sig = base64_like(rng, 88);
    c.seq = 90000 + i;
    c.roster_seq = 12;
    c.at = 1765800000000 + i;
    body.changes.push_back(std::move(c));
  }
  return body;
}

std::string page_text() {
  PushChangesBody body = make_changes();
  std::string changes = json_body(body);
  // {"changes":[...]} -> {"changes":[...],"latestSeq":90499,"hasMore":true}
  changes.pop_back();
  return changes + ",\"latestSeq\":90499,\"hasMore\":true}";
}

void BM_ReadChangesPage(benchmark::State& state) {
  const std::string text = page_text();
  uint64_t allocs = 0, bytes = 0;
  int64_t peak_extra = 0;
  int64_t held = 0;
  for (auto _ : state) {
    uint64_t a0 = g_allocs.load(), b0 = g_bytes.load();
    const int64_t live0 = g_live.load();
    g_peak.store(live0);
    auto page = from_json_text<ChangesResponseV2>(text);
    allocs = g_allocs.load() - a0;
    bytes = g_bytes.load() - b0;
    peak_extra = g_peak.load() - live0;
    held = g_live.load() - live0;
    if (!page || page->changes.size() != 500) state.SkipWithError("page does not read");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["alloc_bytes"] = static_cast<double>(bytes);
  state.counters["peak_extra_bytes"] = static_cast<double>(peak_extra);
  // What the read record itself holds once read; the peak's excess over it is the reading's.
  state.counters["record_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_ReadChangesPage)->Unit(benchmark::kMicrosecond);

void BM_WritePushBody(benchmark::State& state) {
  const PushChangesBody body = make_changes();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = json_body(body);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["output_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WritePushBody)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vell

BENCHMARK_MAIN();
