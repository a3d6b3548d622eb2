// The repository's hot paths on a real workspace.db in a temporary folder:
//   Commit/blocks:N/others:M  one typed character written through repo_flush_doc into a page of
//                             N paragraphs (up to 20,000), in a workspace with M further pages;
//                             p50 and p99
//   CommitParts/blocks:N      the parts of such a commit on their own, one after the other on
//                             one thread: the state's JSON text, its deflate, the page
//                             indexer, and the full-text row (delete and insert in one
//                             transaction), p50 of each
//   FtsLater/blocks:N/search:S  the full-text row that typing saves leave for later, written
//                             after one save (as at a quiet moment or a page close), or with
//                             S=1 the first search after that save, which writes it first;
//                             p50 and p99 of the timed call only
//   IndexLoad                 repo_ensure_page_index over 50,000 page rows, with its heap
//   FlushDueIdle              repo_flush_due with 100 open pages and none due
#define VELL_BENCH_HEAP_HOOKS
#include "bench/trace.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/indexer.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/search.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Page rows written straight into the table, as many as a large account holds.
void insert_page_rows(Repo& repo, size_t n, bool with_fts) {
  if (!repo.conn.exec("BEGIN")) std::abort();
  const std::string space = repo.personal_space;
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(new_uuid_v4());
    // A tree: a tenth of the pages at the root, the others under an earlier page.
    bool root = i % 10 == 0;
    const std::string& parent = root ? space : ids[(i * 2654435761u) % (i == 0 ? 1 : i)];
    std::string title = lorem(i, 24);
    std::string snippet = lorem(i + 3, 400);
    auto r = repo.conn.run(
        "INSERT INTO page(id, space_id, parent_kind, parent_id, parent_stamp, sort_key, title, "
        "icon, created_at, created_by, updated_at, updated_by, snippet, has_open_task) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        ids.back(), space, root ? "space" : "page", parent,
        "0000000000000001-00000000000000aa-" + std::to_string(1000000 + i), "a" + std::to_string(i),
        title, i % 5 == 0 ? std::optional<std::string_view>(R"({"emoji":"📄"})") : std::nullopt,
        int64_t{1700000000000} + static_cast<int64_t>(i), repo.user_id,
        int64_t{1700000000000} + static_cast<int64_t>(i), repo.user_id, snippet,
        int64_t(i % 3 == 0));
    if (!r) std::abort();
    if (with_fts) {
      auto f = repo.conn.run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", ids.back(),
                             title + " " + snippet);
      if (!f) std::abort();
    }
  }
  if (!repo.conn.exec("COMMIT")) std::abort();
}

void BM_Commit(benchmark::State& state) {
  const size_t blocks = static_cast<size_t>(state.range(0));
  const size_t others = static_cast<size_t>(state.range(1));
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  if (others > 0) insert_page_rows(repo, others, true);
  const std::string id = create_paragraph_page(repo, blocks);
  if (!repo_page_view(repo, id)) std::abort();
  OpenPage& page = repo.open_pages.at(id);
  const std::vector<std::string> roots = doc_refresh_view(page.editor.doc).roots;

  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string& block = roots[(i * 37) % roots.size()];
    editor_insert_text(page.editor, TextTarget::block(block), 0, "x");
    repo_touch_pending(repo, id);
    auto written = repo_flush_doc(repo, id, std::nullopt);
    if (!written || written->size() != 1) std::abort();
    auto end = Clock::now();
    double t = std::chrono::duration<double, std::milli>(end - start).count();
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
    ++i;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["state_kB"] = static_cast<double>(encode_doc_state(page.editor.doc).size()) / 1024;
  // What the commits stored: pieces deflated on their own compress a little less.
  auto stored = repo.conn.cached("SELECT length(state) FROM doc WHERE id = ?1");
  if (!stored || !stored->bind_all(id) || !stored->step()) std::abort();
  state.counters["stored_kB"] = static_cast<double>(stored->column_int64(0)) / 1024;
}
BENCHMARK(BM_Commit)
    ->ArgNames({"blocks", "others"})
    ->Args({250, 0})
    ->Args({500, 0})
    ->Args({1000, 0})
    ->Args({2000, 0})
    ->Args({1000, 50000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
// A page as large as a long imported document; fewer rounds, since each one used to take about
// half a second.
BENCHMARK(BM_Commit)
    ->ArgNames({"blocks", "others"})
    ->Args({20000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_FtsLater(benchmark::State& state) {
  const size_t blocks = static_cast<size_t>(state.range(0));
  const bool search = state.range(1) != 0;
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  const std::string id = create_paragraph_page(repo, blocks);
  if (!repo_page_view(repo, id)) std::abort();
  OpenPage& page = repo.open_pages.at(id);
  const std::vector<std::string> roots = doc_refresh_view(page.editor.doc).roots;

  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& block = roots[(i * 37) % roots.size()];
    editor_insert_text(page.editor, TextTarget::block(block), 0, "x");
    repo_touch_pending(repo, id);
    if (!repo_flush_doc(repo, id, std::nullopt)) std::abort();
    if (repo.fts_pending.size() != 1) std::abort();
    auto start = Clock::now();
    if (search) {
      benchmark::DoNotOptimize(repo_search(repo, "xparagraph", 20));
    } else if (!repo_write_fts_rows(repo)) {
      std::abort();
    }
    double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!repo.fts_pending.empty()) std::abort();
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
    ++i;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_FtsLater)
    ->ArgNames({"blocks", "search"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_CommitParts(benchmark::State& state) {
  const size_t blocks = static_cast<size_t>(state.range(0));
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  const std::string id = create_paragraph_page(repo, blocks);
  if (!repo_page_view(repo, id)) std::abort();
  OpenPage& page = repo.open_pages.at(id);
  const std::vector<std::string> roots = doc_refresh_view(page.editor.doc).roots;
  SearchFoldCache fold;

  std::vector<double> json_ms, deflate_ms, indexer_ms, fts_ms;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  size_t i = 0;
  size_t json_bytes = 0;
  for (auto _ : state) {
    const std::string& block = roots[(i * 37) % roots.size()];
    editor_insert_text(page.editor, TextTarget::block(block), 0, "x");
    (void)editor_take_changes(page.editor);
    auto start = Clock::now();
    std::string json = doc_snapshot_json(page.editor.doc);
    json_ms.push_back(since(start));
    json_bytes = json.size();
    start = Clock::now();
    benchmark::DoNotOptimize(deflate_bytes(bytes_of(json)));
    deflate_ms.push_back(since(start));
    const PageView& view = doc_refresh_view(page.editor.doc);
    start = Clock::now();
    PageIndexData data = page_indexer(view, std::nullopt, repo.personal_space, 1, std::nullopt,
                                      &fold);
    indexer_ms.push_back(since(start));
    start = Clock::now();
    if (!repo.conn.exec("BEGIN")) std::abort();
    if (!repo.conn.run("DELETE FROM page_fts WHERE page_id = ?1", id)) std::abort();
    if (!repo.conn.run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", id,
                       data.search_text)) {
      std::abort();
    }
    if (!repo.conn.exec("COMMIT")) std::abort();
    fts_ms.push_back(since(start));
    state.SetIterationTime((json_ms.back() + deflate_ms.back() + indexer_ms.back() +
                            fts_ms.back()) / 1000.0);
    ++i;
  }
  for (auto* v : {&json_ms, &deflate_ms, &indexer_ms, &fts_ms}) std::sort(v->begin(), v->end());
  state.counters["json_ms"] = percentile(json_ms, 0.50);
  state.counters["deflate_ms"] = percentile(deflate_ms, 0.50);
  state.counters["indexer_ms"] = percentile(indexer_ms, 0.50);
  state.counters["fts_ms"] = percentile(fts_ms, 0.50);
  state.counters["json_kB"] = static_cast<double>(json_bytes) / 1024;
}
BENCHMARK(BM_CommitParts)
    ->ArgName("blocks")
    ->Arg(1000)
    ->Arg(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_IndexLoad(benchmark::State& state) {
  const size_t pages = static_cast<size_t>(state.range(0));
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  insert_page_rows(repo, pages, false);
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    index_clear(repo.page_index);
    repo.index_loaded = false;
    heap_counting(true);
    const int64_t before = heap_live();
    state.ResumeTiming();
    repo_ensure_page_index(repo);
    benchmark::DoNotOptimize(repo.page_index.by_id.size());
    state.PauseTiming();
    bytes = heap_live() - before;
    heap_counting(false);
    state.ResumeTiming();
  }
  if (repo.page_index.by_id.size() != pages + 0) std::abort();
  state.counters["index_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["bytes_per_page"] = static_cast<double>(bytes) / static_cast<double>(pages);
  // A first tree query builds the derived structures on top.
  auto start = Clock::now();
  benchmark::DoNotOptimize(
      index_children(repo.page_index, {ParentKind::Space, repo.personal_space}));
  state.counters["first_children_ms"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
BENCHMARK(BM_IndexLoad)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FlushDueIdle(benchmark::State& state) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  for (int i = 0; i < 100; ++i) {
    auto id =
        repo_create_page_doc(repo, ParentRef{ParentKind::Space, repo.personal_space}, std::nullopt,
                             std::nullopt, [&](PageEditor& editor, const NewPage& page) {
                               edit_init_page_meta(editor, page, "p", std::nullopt);
                             });
    if (!id || !repo_page_view(repo, *id)) std::abort();
  }
  for (auto _ : state) {
    auto done = repo_flush_due(repo);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_FlushDueIdle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vell::bench

BENCHMARK_MAIN();
