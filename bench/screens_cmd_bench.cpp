// The back-end side of the page screens, without the window:
//   VersionPreview/fresh:0  `version_preview` of a version of a 2,000-block page (every tenth
//                   block a heading, as `screens_ui_bench` makes it) with its JSON text, as the
//                   command answers it (after the first call, the text kept for that body)
//   VersionPreview/fresh:1  the same decoded afresh on every call (a version not seen before);
//                   p50 and p99
// Meant for callgrind as much as for wall time:
//   valgrind --tool=callgrind rel/bench/screens_cmd_bench --benchmark_filter=VersionPreview
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "crdt/block_spec.hpp"
#include "crdt/editor_blocks.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "engine/repo/checkpoints.hpp"
#include "engine/repo/repo.hpp"

namespace vell::bench {
namespace {

void BM_VersionPreview(benchmark::State& state) {
  const bool fresh = state.range(0) == 1;
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  const std::string id = create_page_of_blocks(repo, "Larga", 2000, [](size_t i) {
    BlockSpec b = block_spec_paragraph("línea " + std::to_string(i));
    if (i % 10 == 0) b.type = "h2";
    return b;
  });
  // A version is kept when an edited page is closed.
  auto view = page_open_in_repo(repo, id);
  if (!view) std::abort();
  const JsonValue* roots = view->get("roots");
  if (roots == nullptr || roots->as_array() == nullptr || roots->as_array()->empty()) std::abort();
  const JsonArray ops = insert_text_ops(*roots->as_array()->front().as_string(), 0, "x");
  if (!page_edit_in_repo(repo, id, ops) || !page_close_in_repo(repo, id)) std::abort();
  auto entries = checkpoint_entries(repo, id);
  if (!entries || entries->empty()) std::abort();
  const int64_t local = entries->front().id;

  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = timed_call(state, ms, [&] {
      return fresh ? version_preview_text_fresh(repo, id, local)
                   : version_preview_text(repo, id, local);
    });
    if (!text) std::abort();
    bytes = text->size();
  }
  percentile_counters(state, ms);
  state.counters["json_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_VersionPreview)
    ->ArgName("fresh")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace vell::bench

BENCHMARK_MAIN();
