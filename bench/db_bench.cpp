// Databases on a real workspace.db, generated with 12 properties (relation, rollup and formula
// among them):
//   Query/warm/rows:N    db_run_query with a filter, a sort and a group after one row was
//                        edited; p50 and p95
//   Query/cold/rows:N    the same query right after the repository was opened (wall and CPU;
//                        first_ms, first_cpu_ms: the first turn, on a heap no repository
//                        used before;
//                        cold_main_cpu_ms: the calling thread's CPU alone)
//   ReadSchema           read_db_schema of 100 properties x 30 options and 30 views
//   Rollup/0, /1, /2     a rollup over 10,000 related rows: cold, after one of them changed, and
//                        cold with the related database's stored rows loaded whole first (the
//                        loading timed with it); main_cpu_ms: the calling thread's CPU alone
//   WriteProjection      write_db_projection of one row
//
// Making 100,000 rows through the editor takes minutes: with VELL_DB_BENCH_KEEP naming a
// folder, the generated workspaces are kept there and reused by later runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "crdt/database.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/views.hpp"
#include "engine/base/heap.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Minor page faults of the process so far: memory handed back to the system between two
// queries is faulted in again by the second.
int64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// CPU time of the process so far: on a shared machine the wall time also counts other work.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time of the calling thread alone: what a query costs on its own thread while readings on
// other threads overlap it (on an idle machine, the least its wall time can be).
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

JsonValue J(std::string_view text) {
  auto v = json_from_slice(text);
  if (!v) std::abort();
  return std::move(*v);
}

void edit(Repo& repo, const std::string& id, const std::function<void(PageEditor&)>& f) {
  if (!repo_edit_doc(repo, DocTarget{id, "", "page"}, f)) std::abort();
}

// A database of 12 properties whose relation points at `target` (itself when empty).
std::string make_db(Repo& repo, const std::string& target) {
  auto id = repo_create_page_doc(repo, ParentRef{ParentKind::Space, repo.personal_space},
                                 std::nullopt, std::nullopt,
                                 [&](PageEditor& e, const NewPage& page) {
                                   edit_init_page_meta(e, page, "Tareas", std::nullopt);
                                 });
  if (!id) std::abort();
  const std::string db = *id;
  const std::string rel_db = target.empty() ? db : target;
  edit(repo, db, [&](PageEditor& e) {
    editor_set(e, crdt_path2("m", "db"), J(R"({"inline":false})"));
    editor_set(e, crdt_path2("schema", "title"), J(R"({"name":"Name","type":"title","k":"a0"})"));
    const std::string props[] = {
        R"("n":{"name":"N","type":"number","k":"a1"})",
        R"("s":{"name":"Estado","type":"select","k":"a2"})",
        R"("m":{"name":"Etiquetas","type":"multi_select","k":"a3"})",
        R"("d":{"name":"Fecha","type":"date","k":"a4"})",
        R"("c":{"name":"Hecho","type":"checkbox","k":"a5"})",
        R"("t":{"name":"Nota","type":"text","k":"a6"})",
        R"("u":{"name":"Web","type":"url","k":"a7"})",
        R"("r":{"name":"Rel","type":"relation","k":"a8","cfg":{"db":")" + rel_db + R"("}})",
        R"("ru":{"name":"Suma","type":"rollup","k":"a9","cfg":{"rel":"r","prop":"n","fn":"sum"}})",
        R"("f":{"name":"F","type":"formula","k":"b0","cfg":{"expr":"prop(\"N\") * 2"}})",
        R"("ct":{"name":"Creado","type":"created_time","k":"b1"})",
    };
    for (const std::string& p : props) {
      JsonValue o = J("{" + p + "}");
      const auto& [pid, rec] = o.as_object()->entry(0);
      editor_set(e, crdt_path2("schema", pid), rec);
    }
    for (int i = 0; i < 5; ++i) {
      std::string oid = "o" + std::to_string(i);
      editor_set(e, crdt_path4("schema", "s", "opt", oid),
                 J(R"({"name":"Op)" + std::to_string(i) + R"(","k":"a)" + std::to_string(i) + "\"}"));
    }
    editor_set(e, crdt_path3("view", "v1", "name"), JsonValue("Tabla"));
    editor_set(e, crdt_path3("view", "v1", "k"), JsonValue("a0"));
    editor_set(e, crdt_path3("view", "v1", "filter"), J(R"({"prop":"n","op":"ge","v":10})"));
    editor_set(e, crdt_path3("view", "v1", "sort"), J(R"([{"prop":"d","dir":"desc"}])"));
    editor_set(e, crdt_path3("view", "v1", "group"), J(R"({"prop":"s"})"));
  });
  return db;
}

std::vector<std::string> make_rows(Repo& repo, const std::string& db, size_t n,
                                   const std::vector<std::string>& related) {
  std::vector<std::string> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto id = repo_create_page_doc(repo, ParentRef{ParentKind::Db, db}, std::nullopt, std::nullopt,
                                   [&](PageEditor& e, const NewPage& page) {
                                     edit_init_page_meta(e, page, lorem(i, 12), std::nullopt);
                                     editor_set(e, crdt_path2("prop", "n"),
                                                JsonValue(static_cast<int>(i % 100)));
                                     editor_set(e, crdt_path2("prop", "s"),
                                                JsonValue("o" + std::to_string(i % 5)));
                                     editor_set(e, crdt_path2("prop", "d"),
                                                J(R"({"start":"2024-0)" + std::to_string(1 + i % 9) +
                                                  "-1" + std::to_string(i % 10) + "\"}"));
                                     editor_set(e, crdt_path2("prop", "c"), JsonValue(i % 2 == 0));
                                     if (!related.empty()) {
                                       editor_set(e, crdt_path3("prop", "r", related[i % related.size()]),
                                                  JsonValue(true));
                                     }
                                   });
    if (!id) std::abort();
    rows.push_back(std::move(*id));
  }
  return rows;
}

// A repository holding one generated database of `n` rows, made in a temporary folder, or kept
// in (and read back from) VELL_DB_BENCH_KEEP's folder.
struct Workspace {
  std::unique_ptr<BenchDir> temp;
  std::filesystem::path dir;
  std::string db;
};

Repo open_repo_at(const std::filesystem::path& dir) {
  auto repo = repo_open(dir / "acct", std::nullopt, "Personal");
  if (!repo) std::abort();
  return std::move(*repo);
}

Workspace workspace_of(size_t n) {
  Workspace w;
  const char* keep = std::getenv("VELL_DB_BENCH_KEEP");
  if (keep == nullptr || *keep == '\0') {
    w.temp = std::make_unique<BenchDir>();
    w.dir = w.temp->path();
  } else {
    w.dir = std::filesystem::path(keep) / ("rows-" + std::to_string(n));
    std::ifstream in(w.dir / "db_id");
    if (std::getline(in, w.db) && !w.db.empty()) return w;
    std::filesystem::remove_all(w.dir);
    std::filesystem::create_directories(w.dir);
  }
  {
    Repo repo = open_repo_at(w.dir);
    w.db = make_db(repo, "");
    make_rows(repo, w.db, n, {});
    ensure_db_projection(repo);
  }
  if (!w.temp) std::ofstream(w.dir / "db_id") << w.db << '\n';
  return w;
}

DbQuery view_query(const std::string& db) {
  DbQuery q;
  q.db = db;
  q.limit = 100;
  return q;
}

void BM_QueryWarm(benchmark::State& state) {
  Workspace w = workspace_of(static_cast<size_t>(state.range(0)));
  Repo repo = open_repo_at(w.dir);
  const std::string& db = w.db;
  ensure_db_projection(repo);
  const std::vector<std::string> rows = db_rows_of(repo, db);
  DbQuery q = view_query(db);
  if (!db_run_query(repo, q)) std::abort();
  std::vector<double> ms;
  int64_t faults = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    edit(repo, rows[static_cast<size_t>(i++) % rows.size()],
         [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(i % 100)); });
    state.ResumeTiming();
    const int64_t f0 = minor_faults();
    auto t0 = Clock::now();
    auto r = db_run_query(repo, q);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    faults += minor_faults() - f0;
    benchmark::DoNotOptimize(r);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(ms.size());
}
BENCHMARK(BM_QueryWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_QueryCold(benchmark::State& state) {
  Workspace w = workspace_of(static_cast<size_t>(state.range(0)));
  // The first turn runs on a heap that held no repository before (as an application's first
  // opening does); later turns on one the previous turn's repository left freed.
  bool first = true;
  for (auto _ : state) {
    Repo repo = open_repo_at(w.dir);
    auto t0 = Clock::now();
    const double c0 = cpu_ms();
    const double m0 = thread_cpu_ms();
    auto r = db_run_query(repo, view_query(w.db));
    const double cpu = cpu_ms() - c0;
    state.counters["cold_cpu_ms"] = cpu;
    state.counters["cold_main_cpu_ms"] = thread_cpu_ms() - m0;
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (first) {
      state.counters["first_cpu_ms"] = cpu;
      state.counters["first_ms"] = wall;
    }
    first = false;
    state.counters["cold_ms"] = wall;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_QueryCold)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSchema(benchmark::State& state) {
  DocState doc = doc_new("db");
  auto put = [&](ContainerPath path, JsonValue v) {
    LwwRegister r;
    r.value = std::move(v);
    doc.registers.insert_or_assign(std::move(path), std::move(r));
  };
  put(crdt_path2("m", "db"), J(R"({"inline":false})"));
  for (int p = 0; p < 100; ++p) {
    std::string pid = "p" + std::to_string(p);
    put(crdt_path2("schema", pid),
        J(R"({"name":"Propiedad","type":"select","k":"a)" + std::to_string(p) + "\"}"));
    for (int o = 0; o < 30; ++o) {
      put(crdt_path4("schema", pid, "opt", "o" + std::to_string(o)),
          J(R"({"name":"Opción","color":"red","k":"a)" + std::to_string(o) + "\"}"));
    }
  }
  for (int v = 0; v < 30; ++v) {
    std::string vid = "v" + std::to_string(v);
    put(crdt_path3("view", vid, "name"), JsonValue("Vista"));
    put(crdt_path3("view", vid, "k"), JsonValue("a" + std::to_string(v)));
    put(crdt_path3("view", vid, "filter"), J(R"({"and":[{"prop":"p1","op":"is","v":"o1"}]})"));
    put(crdt_path3("view", vid, "sort"), J(R"([{"prop":"p2","dir":"asc"}])"));
  }
  // The cache replaces the schema it holds with the one read, so the previous one lives until
  // the next is read; freeing it before would hand the heap's top back to the system at every
  // turn and time the page faults of growing it again.
  std::optional<DbSchema> held;
  for (auto _ : state) {
    std::optional<DbSchema> next = read_db_schema(doc);
    benchmark::DoNotOptimize(next);
    held = std::move(next);
  }
}
BENCHMARK(BM_ReadSchema)->Unit(benchmark::kMillisecond);

void BM_Rollup(benchmark::State& state) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  std::string target = make_db(repo, "");
  std::vector<std::string> related = make_rows(repo, target, 10000, {});
  std::string db = make_db(repo, target);
  std::vector<std::string> one = make_rows(repo, db, 1, {});
  edit(repo, one[0], [&](PageEditor& e) {
    for (const std::string& r : related) editor_set(e, crdt_path3("prop", "r", r), JsonValue(true));
  });
  const bool warm = state.range(0) == 1;
  const bool load_whole = state.range(0) == 2;
  int i = 0;
  double main_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (warm) {
      (void)compute_row(repo, db, one[0]);
      edit(repo, related[static_cast<size_t>(i++) % related.size()],
           [&](PageEditor& e) { editor_set(e, crdt_path2("prop", "n"), JsonValue(i)); });
    } else {
      drop_computed_everywhere(repo.db_cache);
      repo.db_cache.entries.clear();
    }
    state.ResumeTiming();
    const double m0 = thread_cpu_ms();
    if (load_whole) (void)load_db_values(repo, target);
    benchmark::DoNotOptimize(compute_row(repo, db, one[0]));
    main_cpu += thread_cpu_ms() - m0;
  }
  state.counters["main_cpu_ms"] = main_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Rollup)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WriteProjection(benchmark::State& state) {
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  std::string db = make_db(repo, "");
  std::vector<std::string> rows = make_rows(repo, db, 200, {});
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& id = rows[i++ % rows.size()];
    auto doc = repo_checkout_doc(repo, id);
    if (!doc || !*doc) std::abort();
    PageView view = doc_page_view(**doc);
    state.ResumeTiming();
    write_db_projection(repo, id, **doc, view);
    state.PauseTiming();
    repo_checkin_doc(repo, id, std::move(**doc));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteProjection)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vell::bench

// The allocator's limits the application sets at start.
int main(int argc, char** argv) {
  vell::set_heap_trimming();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
