// Tables: a generated CSV of 100,000 rows by 20 columns of mixed types (text, numbers with
// grouping and currencies, dates and date-times, checkboxes, selects, tags, URLs, e-mails,
// phone numbers) guessed, imported as a database into a fresh workspace (one commit per row)
// and exported back as CSV. Prints the three times, the time per row and the peak resident
// memory. Rows and columns scale with the first argument (rows); a second argument of
// "--no-export" stops after the import, "--guess-only" after the guess; "--save=DIR" keeps the
// imported workspace in DIR (and runs the export), "--export-from=DIR" only exports the
// database of a workspace kept that way (for profiling the export on its own; a third argument
// names a file for the exported bytes).
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "engine/db/keys.hpp"
#include "engine/io/csv.hpp"
#include "engine/io/database.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The process's CPU time (user and system), which a loaded machine disturbs less than wall time.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The process's resident memory now and its peak (VmRSS, VmHWM) in MiB.
std::pair<double, double> resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("VmHWM:")) hwm = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, hwm};
}

// Starts a new peak from the memory in use now (what the import freed handed back first).
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string make_csv(size_t rows) {
  static const char* kStatus[] = {"Open", "Closed", "Waiting", "Done"};
  static const char* kTags[] = {"red", "green", "blue", "amber", "teal"};
  std::string out =
      "Name,Amount,Price,Due,Stamp,Done,Status,Tags,Site,Mail,Phone,Notes,Count,Share,Code,"
      "Owner,Level,Start,Flag,Memo\n";
  out.reserve(rows * 260);
  for (size_t i = 0; i < rows; ++i) {
    const unsigned d = static_cast<unsigned>(i % 28) + 1;
    const unsigned m = static_cast<unsigned>(i % 12) + 1;
    char line[512];
    std::snprintf(
        line, sizeof line,
        "Row %zu,\"%zu,%03zu.%02zu\",\xE2\x82\xAC %zu.%02zu,2024-%02u-%02u,2024-%02u-%02u "
        "%02zu:%02zu,"
        "%s,%s,\"%s, %s\",https://example.org/%zu,user%zu@example.org,+34 600 %03zu %03zu,"
        "note number %zu of the table,%zu,%zu%%,X%zu,Owner %zu,%s,%02u/%02u/2023,%s,memo %zu\n",
        i, i % 1000 + 1, i % 1000, i % 100, i % 500, i % 100, m, d, m, d, i % 24, i % 60,
        i % 2 ? "yes" : "no", kStatus[i % 4], kTags[i % 5], kTags[(i + 2) % 5], i, i, i % 1000,
        (i * 7) % 1000, i, i * 3, i % 100, i, i % 30, kStatus[(i + 1) % 4], d, m, i % 3 ? "x" : "",
        i);
    out += line;
  }
  return out;
}

// Exports the database a "--save" run kept in `dir` (into `out` when given, for comparing the
// bytes of two builds).
int export_from(const std::filesystem::path& dir, const char* out) {
  std::string db;
  std::ifstream(dir / "db_id") >> db;
  auto repo = repo_open(dir / "acct", std::nullopt, "Personal");
  if (!repo || db.empty()) {
    std::fprintf(stderr, "no saved workspace in %s\n", dir.c_str());
    return 1;
  }
  reset_peak();
  const double before_export = resident_mib().first;
  auto t = Clock::now();
  const double c = cpu_ms();
  auto bytes = export_db_csv_run(*repo, db, std::nullopt);
  const double export_ms = ms_since(t);
  const double export_cpu = cpu_ms() - c;
  if (!bytes) {
    std::fprintf(stderr, "export: %s\n", bytes.error().c_str());
    return 1;
  }
  std::printf("export  %10.1f ms  (%.1f MiB written; CPU %.1f ms)\n", export_ms,
              static_cast<double>(bytes->size()) / (1024.0 * 1024.0), export_cpu);
  std::printf("peak resident memory during the export %.1f MiB (%.1f MiB resident before it)\n",
              resident_mib().second, before_export);
  if (out != nullptr) std::ofstream(out, std::ios::binary) << *bytes;
  return 0;
}

}  // namespace
}  // namespace vell::bench

int main(int argc, char** argv) {
  using namespace vell;
  using namespace vell::bench;
  const std::string_view mode = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  if (mode.starts_with("--export-from=")) {
    return export_from(std::string(mode.substr(14)), argc > 3 ? argv[3] : nullptr);
  }
  const size_t rows = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 100000;
  const std::string csv = make_csv(rows);
  const TimeZone* zone = zone_by_name("Europe/Madrid");

  // Guess: records and the 19 property columns (freed before the import, which reads its own).
  auto t0 = Clock::now();
  const double c0 = cpu_ms();
  size_t guessed = 0;
  {
    const CsvFields fields = csv_split_fields(csv);
    ColumnGuessContext ctx;
    ctx.new_option_id = [] { return short_id(); };
    ctx.delimiter = fields.delimiter;
    ctx.time_zone = zone;
    std::vector<std::string_view> cells(fields.size() - 1);
    for (size_t c = 1; c < fields.width(0); ++c) {
      for (size_t r = 1; r < fields.size(); ++r) cells[r - 1] = fields.field(r, c);
      ColumnGuess g = guess_column(c, fields.field(0, c), cells, ctx);
      guessed += g.type != "text";
    }
  }
  const double guess_ms = ms_since(t0);
  std::printf("tables: %zu rows x 20 columns (%zu typed of 19), %.1f MiB of CSV\n", rows, guessed,
              static_cast<double>(csv.size()) / (1024.0 * 1024.0));
  std::printf("guess   %10.1f ms  (CPU %.1f ms)\n", guess_ms, cpu_ms() - c0);
  std::fflush(stdout);
  if (mode == "--guess-only") return 0;

  BenchDir dir;
  std::filesystem::path kept;
  if (mode.starts_with("--save=")) kept = std::string(mode.substr(7));
  auto opened = repo_open((kept.empty() ? dir.path() : kept) / "acct", std::nullopt, "Personal");
  if (!opened) {
    std::fprintf(stderr, "workspace: %s\n", opened.error().c_str());
    return 1;
  }
  Repo repo = std::move(*opened);
  TableImportOptions options;
  options.zone = zone;
  // Ids from counters when TABLES_BENCH_FIXED_IDS is set, so that the workspaces two builds
  // import (--save) can be compared row by row.
  if (std::getenv("TABLES_BENCH_FIXED_IDS") != nullptr) {
    options.new_page_id = [n = size_t{0}]() mutable {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n++);
      return std::string(id);
    };
    options.new_prop_id = [n = size_t{0}]() mutable {
      char id[16];
      std::snprintf(id, sizeof id, "p%05zu", n++);
      return std::string(id);
    };
  }
  auto t1 = Clock::now();
  const double c1 = cpu_ms();
  auto made = import_csv_file(repo, ParentRef{ParentKind::Space, repo.personal_space}, "Bench", csv,
                              options);
  const double import_ms = ms_since(t1);
  const double import_cpu = cpu_ms() - c1;
  const double import_peak = peak_rss_mib();
  if (!made) {
    std::fprintf(stderr, "import: %s\n", made.error().c_str());
    return 1;
  }
  if (!kept.empty()) std::ofstream(kept / "db_id") << *made << "\n";
  if (mode == "--no-export") {
    std::printf("import  %10.1f ms  (%.3f ms per row; CPU %.1f ms), peak %.1f MiB\n", import_ms,
                import_ms / static_cast<double>(rows), import_cpu, import_peak);
    return 0;
  }
  reset_peak();
  const double before_export = resident_mib().first;
  auto t2 = Clock::now();
  const double c2 = cpu_ms();
  auto bytes = export_db_csv_run(repo, *made, std::nullopt);
  const double export_ms = ms_since(t2);
  const double export_cpu = cpu_ms() - c2;
  const double export_peak = resident_mib().second;
  if (!bytes) {
    std::fprintf(stderr, "export: %s\n", bytes.error().c_str());
    return 1;
  }
  std::printf("import  %10.1f ms  (%.3f ms per row, commits included; CPU %.1f ms)\n", import_ms,
              import_ms / static_cast<double>(rows), import_cpu);
  std::printf("export  %10.1f ms  (%.1f MiB written; CPU %.1f ms)\n", export_ms,
              static_cast<double>(bytes->size()) / (1024.0 * 1024.0), export_cpu);
  std::printf(
      "peak resident memory %.1f MiB after the import; during the export %.1f MiB "
      "(%.1f MiB resident before it)\n",
      import_peak, export_peak, before_export);
  return 0;
}
