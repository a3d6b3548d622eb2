// The back-end side of the page screens, without the window:
//   VersionPreview/fresh:0  `version_preview` of a version of a 2,000-block page (every tenth
//                   block a heading, as `screens_ui_bench` makes it) with its JSON text, as the
//                   command answers it (after the first call, the text kept for that body)
//   VersionPreview/fresh:1  the same decoded afresh on every call (a version not seen before);
//                   p50 and p99
//   Search          `search` of "velero" with limit 60 and its JSON text, on 100 notebooks of 100
//                   pages whose one paragraph holds the word in every 166th page, as
//                   `screens_ui_bench` makes them (61 pages hold it, none in its title)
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
#include "engine/repo/page_tree.hpp"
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

void BM_Search(benchmark::State& state) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  for (int first = 0; first < 100; first += 10) {
    std::vector<PageSpec> notebooks(10);
    for (int k = 0; k < 10; ++k) {
      notebooks[k].title = "Cuaderno " + std::to_string(first + k);
      for (int i = 0; i < 100; ++i) {
        const int n = (first + k) * 100 + i;
        PageSpec page;
        page.title = "Página " + std::to_string(n);
        std::string text = "texto de la nota " + std::to_string(n);
        if (n % 166 == 0) text += " velero";
        page.blocks.push_back(block_spec_paragraph(text));
        notebooks[k].children.push_back(std::move(page));
      }
    }
    if (!repo_create_pages(repo, ParentRef{ParentKind::Space, repo.personal_space}, notebooks)) {
      std::abort();
    }
  }
  std::vector<double> ms;
  size_t bytes = 0;
  size_t hits = 0;
  for (auto _ : state) {
    std::string text = timed_call(state, ms, [&] {
      JsonValue answer = search_impl(repo, "velero", 60);
      hits = answer.as_array() != nullptr ? answer.as_array()->size() : 0;
      return json_to_vec(answer);
    });
    bytes = text.size();
  }
  percentile_counters(state, ms);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["json_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_Search)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace vell::bench

BENCHMARK_MAIN();
