// The embedded front end as the application scheme serves it: one request of the largest
// script (decompressed anew, as every request is) and its decompression alone, then one request
// of the entry document's module script, the main bundle (target 10 ms or less). Before the
// benchmarks it prints what the entry document makes the web view load before the page runs
// (its module script, module preloads and stylesheet), compressed as stored; target 150 KB or
// less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <regex>
#include <string>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/schemes.hpp"

namespace vell {
namespace {

const Asset& largest_script() {
  static const Asset* largest = [] {
    const Asset* best = nullptr;
    for (const Asset& asset : asset_table()) {
      if (asset.path.ends_with(".js") && (best == nullptr || asset.size > best->size)) {
        best = &asset;
      }
    }
    return best;
  }();
  return *largest;
}

void BM_ServeLargestScript(benchmark::State& state) {
  const Asset& script = largest_script();
  for (auto _ : state) {
    AppAnswer answer = app_answer("GET", script.path);
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetLabel(std::string(script.path) + ", " + std::to_string(script.size) + " bytes, " +
                 std::to_string(script.brotli.size()) + " compressed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size));
}
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMillisecond);

void BM_DecompressLargestScript(benchmark::State& state) {
  const Asset& script = largest_script();
  for (auto _ : state) {
    auto bytes = asset_bytes(script);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size));
}
BENCHMARK(BM_DecompressLargestScript)->Unit(benchmark::kMillisecond);

// The entry document's module script, the main bundle the page starts from: since the screens
// behind the first page load as chunks of their own, it is no longer the largest script.
const Asset* entry_script() {
  static const Asset* entry = []() -> const Asset* {
    const Asset* index = find_asset("/index.html");
    if (index == nullptr) return nullptr;
    const std::string html = asset_bytes(*index).value_or("");
    std::smatch found;
    const std::regex module(R"re(<script\b[^>]*\bsrc="([^"]+)")re");
    if (!std::regex_search(html, found, module)) return nullptr;
    return find_asset(std::string(found[1]));
  }();
  return entry;
}

void BM_ServeEntryScript(benchmark::State& state) {
  const Asset* script = entry_script();
  if (script == nullptr) {
    state.SkipWithError("no module script in /index.html");
    return;
  }
  for (auto _ : state) {
    AppAnswer answer = app_answer("GET", script->path);
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetLabel(std::string(script->path) + ", " + std::to_string(script->size) + " bytes, " +
                 std::to_string(script->brotli.size()) + " compressed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script->size));
}
BENCHMARK(BM_ServeEntryScript)->Unit(benchmark::kMillisecond);

// Sums the stored sizes of the assets that the entry document's <script src> and <link href>
// (module preloads, the stylesheet) name, and of the document itself.
bool print_first_load() {
  const Asset* index = find_asset("/index.html");
  if (index == nullptr) return false;
  const std::string html = asset_bytes(*index).value_or("");
  size_t total = index->brotli.size();
  std::printf("first load, compressed as stored:\n  %-44s %8zu\n", "/index.html",
              index->brotli.size());
  const std::regex reference(R"re(<(?:script|link)\b[^>]*\b(?:src|href)="([^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    const Asset* asset = find_asset(path);
    if (asset == nullptr) {
      std::printf("  %-44s missing\n", path.c_str());
      continue;
    }
    std::printf("  %-44s %8zu\n", path.c_str(), asset->brotli.size());
    total += asset->brotli.size();
  }
  std::printf("  %-44s %8zu bytes (%.1f KB; target 150 KB)\n\n", "total", total, total / 1000.0);
  return true;
}

}  // namespace
}  // namespace vell

int main(int argc, char** argv) {
  if (!vell::print_first_load()) {
    std::fprintf(stderr, "no /index.html in the asset table\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
