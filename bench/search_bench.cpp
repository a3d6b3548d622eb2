// Full-text search (repo_search) on generated workspaces of 1,000, 10,000 and 100,000 pages in a
// real workspace.db. Pages are written with the rows a commit writes (page row, full-text row
// folded with fold_words, tag rows), straight into the tables, then loaded into the page index.
// Titles and bodies are drawn from a Zipf-distributed vocabulary, so common words match many
// pages and rare ones few; a tenth of the pages sit at the root, the rest under earlier pages;
// pages carry 0 to 3 of 60 tags (ten trees of six), the first trees far more often.
//
//   TwoTermsAndTag/pages:N   "plan meeting tag:work": two common words and the largest tag
//   TagOnly/pages:N          "tag:work", no word: a quarter of the workspace is a candidate
//   TagOnlyMidTag/pages:N    "tag:school": about a twentieth of the workspace
//   TagOnlyRareTag/pages:N   "tag:garden/someday": about one page in a thousand
//   OneRareTerm/pages:N      "brûlée": one rare word
//   *_WithoutTagIndex        the tag queries after DROP INDEX page_tag_tag, as files had them
//                            before the index: what it buys; run last
//
// No ANALYZE: the application never runs it, so the plans are those a user's file gets.
// Each reports p50 and p95 in milliseconds and the candidate counts (pages matching each part
// of the query), so the time can be read against the candidates rather than the workspace.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "crdt/ids.hpp"
#include "engine/text/fold.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/search.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Common words of notes first (the head of the distribution), then made-up words for the long
// tail a real vocabulary has.
std::vector<std::string> vocabulary() {
  static constexpr const char* kCommon[] = {
      "the",       "and",       "to",        "of",       "a",          "in",          "for",
      "is",        "on",        "that",      "with",     "we",         "this",        "it",
      "be",        "as",        "at",        "need",     "from",       "by",          "project",
      "team",      "plan",      "meeting",   "notes",    "review",     "next",        "week",
      "update",    "draft",     "client",    "budget",   "idea",       "call",        "email",
      "report",    "design",    "list",      "todo",     "follow",     "up",          "release",
      "bug",       "feature",   "customer",  "sales",    "travel",     "book",        "recipe",
      "garden",    "house",     "school",    "health",   "doctor",     "appointment", "invoice",
      "contract",  "meeting",   "agenda",    "minutes",  "goals",      "quarter",     "roadmap",
      "launch",    "research",  "interview", "hiring",   "onboarding", "feedback",    "summary",
      "question",  "answer",    "decision",  "risk",     "issue",      "status",      "weekly",
      "monthly",   "daily",     "journal",   "reading",  "movie",      "music",       "gift",
      "birthday",  "holiday",   "flight",    "hotel",    "train",      "museum",      "dinner",
      "lunch",     "coffee",    "shopping",  "grocery",  "milk",       "bread",       "cheese",
      "apples",    "exercise",  "running",   "yoga",     "sleep",      "finance",     "taxes",
      "bank",      "insurance", "car",       "repair",   "paint",      "kitchen",     "office",
      "server",    "database",  "backup",    "deploy",   "testing",    "metrics",     "dashboard",
      "marketing", "campaign",  "website",   "article",  "chapter",    "lecture",     "exam",
      "homework",  "physics",   "history",   "language", "spanish",    "french",      "german",
      "café",      "señor",     "niño",      "über",     "straße",     "crème",       "brûlée",
  };
  std::vector<std::string> words(std::begin(kCommon), std::end(kCommon));
  static constexpr const char* kSyllables[] = {"ka",  "lo", "mi", "ren", "sto", "va",  "qui",
                                               "dor", "el", "an", "tu",  "ber", "sil", "mon",
                                               "pra", "ne", "zo", "lin", "gar", "fe"};
  std::mt19937_64 rng(7);
  while (words.size() < 6000) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    words.push_back(std::move(w));
  }
  return words;
}

class WordSampler {
 public:
  explicit WordSampler(const std::vector<std::string>& words) : words_(words) {
    double sum = 0;
    cumulative_.reserve(words.size());
    for (size_t r = 0; r < words.size(); ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.05);
      cumulative_.push_back(sum);
    }
  }
  const std::string& operator()(std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng));
    return words_[static_cast<size_t>(it - cumulative_.begin())];
  }

 private:
  const std::vector<std::string>& words_;
  std::vector<double> cumulative_;
};

std::string sentence(const WordSampler& sample, std::mt19937_64& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out += sample(rng);
  }
  return out;
}

struct Workspace {
  BenchDir dir;
  std::optional<Repo> repo;
  size_t pages = 0;
};

constexpr std::string_view kInsertPage =
    "INSERT INTO page(id, space_id, parent_kind, parent_id, parent_stamp, sort_key, title, icon, "
    "cover, trashed_at, created_at, created_by, updated_at, updated_by, is_db, db_id, "
    "is_template, reminder_at, reminder_done, snippet, has_open_task, has_done_task, has_image, "
    "thumb_att) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL, ?8, ?9, ?10, ?11, ?12, 0, NULL, "
    "?13, NULL, 0, ?14, ?15, ?16, 0, NULL)";

// Ten tag trees of six: "work" with "work/projects", ... so tag terms match subtrees.
void insert_tags(Repo& repo) {
  static constexpr const char* kRoots[] = {"Work",  "Home",  "Travel", "Reading", "Health",
                                           "Money", "Ideas", "School", "Family",  "Garden"};
  static constexpr const char* kKids[] = {"Projects", "Archive", "Later", "Inbox", "Someday"};
  for (size_t r = 0; r < std::size(kRoots); ++r) {
    std::string root = "tag-";
    root += std::to_string(r);
    if (!repo.conn.run("INSERT INTO tag(id, space_id, name, parent_id) VALUES (?1, ?2, ?3, NULL)",
                       root, repo.personal_space, kRoots[r])) {
      std::abort();
    }
    for (size_t k = 0; k < std::size(kKids); ++k) {
      std::string kid = root;
      kid += '-';
      kid += std::to_string(k);
      if (!repo.conn.run("INSERT INTO tag(id, space_id, name, parent_id) VALUES (?1, ?2, ?3, ?4)",
                         kid, repo.personal_space, kKids[k], root)) {
        std::abort();
      }
    }
  }
}

void fill(Repo& repo, size_t n) {
  static const std::vector<std::string> words = vocabulary();
  static const WordSampler sample(words);
  std::mt19937_64 rng(42 + n);
  if (!repo.conn.exec("BEGIN")) std::abort();
  insert_tags(repo);
  const std::string space = repo.personal_space;
  std::vector<std::string> ids;
  ids.reserve(n);
  const int64_t t0 = 1'640'000'000'000;  // three years of pages before the newest
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(new_uuid_v4());
    const bool root = i % 10 == 0 || i < 10;
    const std::string& parent = root ? space : ids[rng() % i];
    std::string title = sentence(sample, rng, 2 + rng() % 5);
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    // A few paragraphs of 10 to 60 words.
    std::vector<std::string> paragraphs(1 + rng() % 6);
    for (std::string& p : paragraphs) p = sentence(sample, rng, 10 + rng() % 50);
    std::string snippet;
    std::string search = title + "\n";
    for (const std::string& p : paragraphs) {
      if (!snippet.empty()) snippet.push_back(' ');
      snippet += p;
      search += p + "\n";
    }
    if (snippet.size() > 2000) snippet.resize(2000);  // ASCII-heavy: close enough to 2000 chars
    const int64_t created = t0 + static_cast<int64_t>(rng() % (1000ull * 86400 * 1000));
    const int64_t updated = created + static_cast<int64_t>(rng() % (90ull * 86400 * 1000));
    const bool trashed = rng() % 50 == 0;
    const bool is_template = rng() % 200 == 0;
    // Appended rather than concatenated: GCC 12 warns falsely on `"x" + std::to_string(n)`.
    std::string stamp = "0000000000000001-00000000000000aa-";
    stamp += std::to_string(1000000 + i);
    std::string sort_key = "a";
    sort_key += std::to_string(i);
    auto r =
        repo.conn.run(kInsertPage, ids.back(), space, root ? "space" : "page", parent, stamp,
                      sort_key, title, trashed ? std::optional<int64_t>(updated) : std::nullopt,
                      created, repo.user_id, updated, repo.user_id, int64_t{is_template}, snippet,
                      int64_t(rng() % 7 == 0), int64_t(rng() % 9 == 0));
    if (!r) std::abort();
    if (!repo.conn.run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", ids.back(),
                       fold_words(search))) {
      std::abort();
    }
    // 0 to 3 tags, the low tag numbers most often.
    const size_t tag_count = rng() % 4;
    for (size_t t = 0; t < tag_count; ++t) {
      const size_t root_tag = std::min<size_t>(rng() % 10, rng() % 10);
      std::string tag = "tag-";
      tag += std::to_string(root_tag);
      if (rng() % 2) {
        tag += '-';
        tag += std::to_string(rng() % 5);
      }
      if (!repo.conn.run("INSERT OR IGNORE INTO page_tag(page_id, tag_id) VALUES (?1, ?2)",
                         ids.back(), tag)) {
        std::abort();
      }
    }
  }
  if (!repo.conn.exec("COMMIT")) std::abort();
}

// Generated once per size and kept for every benchmark of that size.
Workspace& workspace(size_t pages) {
  static std::map<size_t, std::unique_ptr<Workspace>> cache;
  auto& slot = cache[pages];
  if (slot) return *slot;
  auto ws = std::make_unique<Workspace>();
  ws->repo.emplace(open_bench_repo(ws->dir));
  auto start = Clock::now();
  fill(*ws->repo, pages);
  repo_ensure_page_index(*ws->repo);
  std::fprintf(stderr, "generated %zu pages in %.1f s\n", pages,
               std::chrono::duration<double>(Clock::now() - start).count());
  ws->pages = pages;
  slot = std::move(ws);
  return *slot;
}

// The variants without the schema's tag index run after all the others.
void drop_tag_index(Repo& repo) {
  if (!repo.conn.exec("DROP INDEX IF EXISTS page_tag_tag")) std::abort();
}

size_t fts_count(Repo& repo, std::string_view term) {
  auto ids = fts_match_page_ids(repo, term);
  return ids ? ids->size() : 0;
}

size_t tag_page_count(Repo& repo, std::string_view root) {
  auto stmt = repo.conn.prepare(
      "SELECT COUNT(DISTINCT page_id) FROM page_tag WHERE tag_id = ?1 OR tag_id LIKE ?1 || '-%'");
  if (!stmt || !stmt->bind_text(1, root) || !stmt->step()) std::abort();
  return static_cast<size_t>(stmt->column_int64(0));
}

void run_query(benchmark::State& state, std::string_view query, bool tag_index) {
  Repo& repo = *workspace(static_cast<size_t>(state.range(0))).repo;
  if (!tag_index) drop_tag_index(repo);
  const date::time_zone* zone = search_local_zone();
  std::vector<double> ms;
  size_t hits = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = repo_search(repo, query, 50, zone);
    auto end = Clock::now();
    hits = result.size();
    benchmark::DoNotOptimize(result);
    double t = std::chrono::duration<double, std::milli>(end - start).count();
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_TwoTermsAndTag(benchmark::State& state) {
  run_query(state, "plan meeting tag:work", true);
  Repo& repo = *workspace(static_cast<size_t>(state.range(0))).repo;
  state.counters["plan*"] = static_cast<double>(fts_count(repo, "plan"));
  state.counters["meeting*"] = static_cast<double>(fts_count(repo, "meeting"));
  state.counters["tag_pages"] = static_cast<double>(tag_page_count(repo, "tag-0"));
}

void BM_TagOnly(benchmark::State& state) {
  run_query(state, "tag:work", true);
  state.counters["tag_pages"] = static_cast<double>(
      tag_page_count(*workspace(static_cast<size_t>(state.range(0))).repo, "tag-0"));
}

void BM_TagOnlyRareTag(benchmark::State& state) {
  run_query(state, "tag:garden/someday", true);
  state.counters["tag_pages"] = static_cast<double>(
      tag_page_count(*workspace(static_cast<size_t>(state.range(0))).repo, "tag-9-4"));
}

void BM_TagOnlyMidTag(benchmark::State& state) {
  run_query(state, "tag:school", true);
  state.counters["tag_pages"] = static_cast<double>(
      tag_page_count(*workspace(static_cast<size_t>(state.range(0))).repo, "tag-7"));
}

void BM_OneRareTerm(benchmark::State& state) {
  run_query(state, "brûlée", true);
  state.counters["brulee*"] = static_cast<double>(
      fts_count(*workspace(static_cast<size_t>(state.range(0))).repo, "brulee"));
}

void BM_TwoTermsAndTag_WithoutTagIndex(benchmark::State& state) {
  run_query(state, "plan meeting tag:work", false);
}

void BM_TagOnly_WithoutTagIndex(benchmark::State& state) { run_query(state, "tag:work", false); }

void BM_TagOnlyMidTag_WithoutTagIndex(benchmark::State& state) {
  run_query(state, "tag:school", false);
}

void BM_TagOnlyRareTag_WithoutTagIndex(benchmark::State& state) {
  run_query(state, "tag:garden/someday", false);
}

#define VELL_SEARCH_BENCH(fn)         \
  BENCHMARK(fn)                       \
      ->ArgName("pages")              \
      ->Arg(1000)                     \
      ->Arg(10000)                    \
      ->Arg(100000)                   \
      ->UseManualTime()               \
      ->Unit(benchmark::kMillisecond) \
      ->Iterations(60)

VELL_SEARCH_BENCH(BM_TwoTermsAndTag);
VELL_SEARCH_BENCH(BM_TagOnly);
VELL_SEARCH_BENCH(BM_TagOnlyMidTag);
VELL_SEARCH_BENCH(BM_TagOnlyRareTag);
VELL_SEARCH_BENCH(BM_OneRareTerm);
VELL_SEARCH_BENCH(BM_TwoTermsAndTag_WithoutTagIndex);
VELL_SEARCH_BENCH(BM_TagOnly_WithoutTagIndex);
VELL_SEARCH_BENCH(BM_TagOnlyMidTag_WithoutTagIndex);
VELL_SEARCH_BENCH(BM_TagOnlyRareTag_WithoutTagIndex);

}  // namespace
}  // namespace vell::bench

BENCHMARK_MAIN();
