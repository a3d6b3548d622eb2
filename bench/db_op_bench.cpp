// Database operations on a generated workspace: setValue and addRow in a database of 10,000
// rows (percentiles of back-end time), a text to multi_select retype of all of them, the query
// JSON of 1,000 rows, and the reading of one request.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "desktop/commands/db_json.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_query.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The thread's CPU time in milliseconds: set beside the wall time it tells a tail spent
// computing from one spent waiting (for the disk, or for a CPU on a loaded machine).
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

JsonValue J(const std::string& s) { return *json_from_slice(s); }

std::string must_id(Repo& repo, const std::string& json) {
  auto r = db_op_dispatch(repo, J(json));
  if (!r || !r->is_string()) {
    std::fprintf(stderr, "%s: %s\n", json.c_str(), r ? "no id" : r.error().c_str());
    std::abort();
  }
  return *r->as_string();
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-40s p50 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", what, percentile(times, 0.5),
              percentile(times, 0.99), times.size());
}

// Wall and CPU percentiles of one operation, and how much of the slowest 1 % was CPU time.
struct Timed {
  std::vector<double> wall;
  std::vector<double> cpu;
  template <class F>
  auto run(F&& f) {
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    auto r = f();
    wall.push_back(ms_since(t0));
    cpu.push_back(cpu_ms() - c0);
    return r;
  }
  void report(const char* what) const {
    vell::bench::report(what, wall);
    std::vector<double> c = cpu;
    std::sort(c.begin(), c.end());
    std::vector<size_t> order(wall.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wall[a] > wall[b]; });
    double tail_wall = 0;
    double tail_cpu = 0;
    for (size_t i = 0; i < std::max<size_t>(1, order.size() / 100); ++i) {
      tail_wall += wall[order[i]];
      tail_cpu += cpu[order[i]];
    }
    std::printf("%-40s p50 %8.3f ms  p99 %8.3f ms  (slowest 1 %%: %.0f %% CPU)\n", "  cpu time",
                percentile(c, 0.5), percentile(c, 0.99), 100.0 * tail_cpu / tail_wall);
  }
};

}  // namespace
}  // namespace vell::bench

int main(int argc, char** argv) {
  using namespace vell;
  using namespace vell::bench;
  const size_t rows = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 10000;
  BenchDir dir;
  Repo repo = open_bench_repo(dir);
  const std::string db = must_id(
      repo, R"({"op":"create","parent":{"t":"space","id":")" + repo.personal_space + R"("}})");
  const std::string num =
      must_id(repo, R"({"op":"addProp","db":")" + db + R"(","name":"N","type":"number"})");
  const std::string tags = must_id(repo, R"({"op":"addProp","db":")" + db + R"(","name":"T"})");

  std::vector<std::string> ids;
  Timed add_times;
  for (size_t i = 0; i < rows; ++i) {
    const std::string req = R"({"op":"addRow","db":")" + db + R"(","title":"row )" +
                            std::to_string(i) + R"(","values":{")" + tags +
                            R"(":{"text":"red, green, t)" + std::to_string(i % 50) + R"("}}})";
    ids.push_back(add_times.run([&] { return must_id(repo, req); }));
  }
  add_times.report("addRow (with one text value)");

  Timed set_times;
  for (size_t i = 0; i < 2000; ++i) {
    const std::string& row = ids[(i * 7919) % ids.size()];
    const std::string req = R"({"op":"setValue","row":")" + row + R"(","prop":")" + num +
                            R"(","value":{"number":)" + std::to_string(i) + "}}";
    auto r = set_times.run([&] { return db_op_dispatch(repo, J(req)); });
    if (!r) std::abort();
  }
  set_times.report("setValue number");
  // Edits that waited for the log to be copied back (the bound on its length).
  if (repo.wal_checkpointer) {
    const WalCheckpointStats wal = repo.wal_checkpointer->stats();
    std::printf("%-40s %8llu passes, %llu edits waited\n", "WAL checkpoints",
                static_cast<unsigned long long>(wal.passes),
                static_cast<unsigned long long>(wal.waits));
  }

  DbQuery q;
  q.db = db;
  q.limit = 1000;
  std::vector<double> json_times;
  for (int i = 0; i < 20; ++i) {
    auto result = db_run_query(repo, q);
    if (!result) std::abort();
    auto t0 = Clock::now();
    JsonValue out = query_result_to_json(*result);
    std::string bytes = json_to_vec(out);
    json_times.push_back(ms_since(t0));
  }
  report("db_query JSON of 1,000 rows", json_times);

  const JsonValue request = J(R"({"op":"setValue","row":"r","prop":"p","value":{"text":"x"}})");
  std::vector<double> read_times;
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    auto op = read_db_op(request);
    read_times.push_back(ms_since(t0));
    if (!op) std::abort();
  }
  report("read_db_op", read_times);

  if (std::getenv("VELL_BENCH_SKIP_RETYPE")) return 0;
  auto t0 = Clock::now();
  auto retyped = db_change_type(repo, db, tags, "multi_select", {});
  const double retype_ms = ms_since(t0);
  if (!retyped) std::abort();
  std::printf("%-40s %8.1f ms  (%zu rows)\n", "changeType text -> multi_select", retype_ms, rows);
  return 0;
}
