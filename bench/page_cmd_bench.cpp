// The page commands' back-end work on a real workspace.db, on a page of 5,000 paragraphs:
//   PageEditInsert  `page_edit` of one insert: the batch, the stamp and the answer with the
//                   touched block, as compact JSON text; p50 and p99. The write-behind runs
//                   untimed every 50 edits, as the quiet time would.
//   PageOpen/cache  `page_open` with its JSON text, the document in the repository's cache
//   PageOpen/disk   the same, the document read and decoded from the database
//   PageEditSplit   `page_edit` of one split on a page of 2,000 paragraphs, answered with the
//                   whole page, as a value written out (text:0) or written as text (text:1)
//   Children        `children` of a notebook of 10,000 pages with its JSON text; p50 and p99
//   Reminders/0     the open reminders of 20,100 pages, 20 of them with one, the way the list
//                   was read before: every row walked, the matches sorted (the reference)
//   Reminders/1     the same list from the index's kept set (`repo_reminders`)
// Every open is followed by an untimed `page_close`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "crdt/block_spec.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/repo/reminders.hpp"
#include "engine/repo/repo.hpp"

namespace vell::bench {
namespace {

constexpr size_t kBlocks = 5000;

struct BigPage {
  BenchDir dir;
  Repo repo;
  std::string id;

  BigPage() : repo(open_bench_repo(dir)), id(create_paragraph_page(repo, kBlocks)) {}
};

void BM_PageEditInsert(benchmark::State& state) {
  BigPage page;
  if (!page_open_in_repo(page.repo, page.id)) std::abort();
  const std::vector<std::string> roots =
      doc_refresh_view(page.repo.open_pages.at(page.id).editor.doc).roots;

  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const JsonArray ops = insert_text_ops(roots[(i * 37) % roots.size()], 3, "x");
    std::string text = timed_call(state, ms, [&] {
      auto answer = page_edit_in_repo(page.repo, page.id, ops);
      if (!answer) std::abort();
      return json_to_vec(*answer);
    });
    benchmark::DoNotOptimize(text);
    if (++i % 50 == 0 && !page_flush_in_repo(page.repo, page.id)) std::abort();
  }
  percentile_counters(state, ms);
}
BENCHMARK(BM_PageEditInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// A split in the middle of a 2,000-paragraph page: the answer is the whole page. `text` 0
// builds the answer's value and writes it out, 1 writes the text from the view.
void BM_PageEditSplit(benchmark::State& state) {
  const bool as_text = state.range(0) == 1;
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  const std::string id = create_paragraph_page(repo, 2000);
  if (!page_open_in_repo(repo, id)) std::abort();
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<std::string>& roots =
        doc_refresh_view(repo.open_pages.at(id).editor.doc).roots;
    JsonObject op;
    op.insert("op", JsonValue("split"));
    op.insert("b", JsonValue(roots[roots.size() / 2]));
    op.insert("at", JsonValue(0));
    JsonArray ops;
    ops.emplace_back(std::move(op));
    std::string text = timed_call(state, ms, [&] {
      auto applied = page_edit_apply(repo, id, ops);
      if (!applied || !applied->full_page) std::abort();
      return as_text ? page_edit_answer_text(repo, id, std::move(*applied))
                     : json_to_vec(page_edit_answer(repo, id, std::move(*applied)));
    });
    benchmark::DoNotOptimize(text);
    bytes = text.size();
  }
  percentile_counters(state, ms);
  state.counters["json_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_PageEditSplit)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_PageOpen(benchmark::State& state) {
  const bool from_disk = state.range(0) == 1;
  BigPage page;
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    if (from_disk) {
      page.repo.doc_cache.clear();
      page.repo.lru.clear();
    }
    std::string text = timed_call(state, ms, [&] {
      auto answer = page_open_in_repo(page.repo, page.id);
      if (!answer) std::abort();
      return json_to_vec(*answer);
    });
    bytes = text.size();
    if (!page_close_in_repo(page.repo, page.id)) std::abort();
  }
  percentile_counters(state, ms);
  state.counters["json_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_PageOpen)
    ->ArgName("disk")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_Children(benchmark::State& state) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  std::vector<PageSpec> notebook(1);
  notebook[0].title = "Cuaderno";
  for (size_t i = 0; i < 10000; ++i) {
    PageSpec child;
    child.title = "Página " + std::to_string(i + 1);
    notebook[0].children.push_back(std::move(child));
  }
  auto made = repo_create_pages(repo, ParentRef{ParentKind::Space, repo.personal_space}, notebook);
  if (!made) std::abort();
  const ParentRef parent{ParentKind::Page, made->front()};
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = timed_call(state, ms, [&] { return children_impl(repo, parent); });
    bytes = text.size();
  }
  percentile_counters(state, ms);
  state.counters["json_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_Children)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Reminders(benchmark::State& state) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  std::vector<PageSpec> notebooks(100);
  for (size_t n = 0; n < notebooks.size(); ++n) {
    notebooks[n].title = "Cuaderno " + std::to_string(n + 1);
    for (size_t i = 0; i < 200; ++i) {
      PageSpec child;
      child.title = "Página " + std::to_string(i + 1);
      notebooks[n].children.push_back(std::move(child));
    }
  }
  auto made = repo_create_pages(repo, ParentRef{ParentKind::Space, repo.personal_space}, notebooks);
  if (!made) std::abort();
  for (size_t i = 0; i < 20; ++i) {
    const std::string& id = (*made)[(i * 997) % made->size()];
    if (!repo_set_reminder(repo, id, 1'800'000'000'000 + static_cast<int64_t>(i % 7) * 60'000)) {
      std::abort();
    }
  }
  const bool kept = state.range(0) == 1;
  std::vector<double> ms;
  size_t count = 0;
  for (auto _ : state) {
    if (kept) {
      count = timed_call(state, ms, [&] { return repo_reminders(repo); }).size();
      continue;
    }
    count = timed_call(state, ms, [&] {
              repo_ensure_page_index(repo);
              std::vector<ReminderEntry> entries = index_pages_with_reminder(repo.page_index);
              std::sort(entries.begin(), entries.end(),
                        [](const ReminderEntry& a, const ReminderEntry& b) {
                          if (a.at != b.at) return a.at < b.at;
                          return a.page_id < b.page_id;
                        });
              std::vector<PageSummary> out;
              for (const ReminderEntry& entry : entries) {
                if (index_in_trash(repo.page_index, entry.page_id)) continue;
                if (auto s = index_page_summary(repo.page_index, entry.page_id)) {
                  out.push_back(std::move(*s));
                }
              }
              return out;
            }).size();
  }
  percentile_counters(state, ms);
  state.counters["items"] = static_cast<double>(count);
}
BENCHMARK(BM_Reminders)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
}  // namespace vell::bench

BENCHMARK_MAIN();
