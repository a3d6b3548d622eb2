// Crash safety with real processes: a writer commits a stream of typed edits and is killed with
// SIGKILL at random moments. After every kill the database must be sound, hold every change
// whose commit had returned, and show no projection written halfway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <type_traits>

#include "crdt/views.hpp"
#include "engine/base/env.hpp"
#include "engine/db/filter.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/indexer.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/fold.hpp"

namespace vell::testing {
namespace {

// Seed and rounds of a kill series: the test's own, or VELL_CRASH_SEED and VELL_CRASH_ROUNDS
// for a longer soak by hand (bench/README.md). A value that does not read as a whole positive
// number is refused, not quietly replaced by the default.
struct CrashPlan {
  uint32_t seed;
  int rounds;
};

std::expected<CrashPlan, std::string> crash_plan(uint32_t seed, int rounds,
                                                 const EnvLookup& env = process_env) {
  CrashPlan plan{seed, rounds};
  auto read = [&](std::string_view name, auto& into) -> std::optional<std::string> {
    std::optional<std::string> text = env(name);
    if (!text) return std::nullopt;
    using T = std::remove_reference_t<decltype(into)>;
    T value{};
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || text->empty() ||
        (std::is_signed_v<T> && value <= 0)) {
      return std::string(name) + " is not a whole number: \"" + *text + "\"";
    }
    into = value;
    return std::nullopt;
  };
  if (auto bad = read("VELL_CRASH_SEED", plan.seed)) return std::unexpected(*bad);
  if (auto bad = read("VELL_CRASH_ROUNDS", plan.rounds)) return std::unexpected(*bad);
  return plan;
}

TEST(CrashPlan, TheTestsOwnUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    std::optional<std::string> seed, rounds;
    std::optional<CrashPlan> want;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, CrashPlan{7, 24}},
      {"99", std::nullopt, CrashPlan{99, 24}},
      {std::nullopt, "1000", CrashPlan{7, 1000}},
      {"4294967295", "3", CrashPlan{4294967295u, 3}},
      {"4294967296", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {std::nullopt, "0", std::nullopt},
      {std::nullopt, "10 rounds", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "VELL_CRASH_SEED"     ? c.seed
             : name == "VELL_CRASH_ROUNDS" ? c.rounds
                                           : std::nullopt;
    };
    auto plan = crash_plan(7, 24, env);
    const std::string what = c.seed.value_or("-") + " " + c.rounds.value_or("-");
    ASSERT_EQ(plan.has_value(), c.want.has_value()) << what;
    if (!plan) continue;
    EXPECT_EQ(plan->seed, c.want->seed) << what;
    EXPECT_EQ(plan->rounds, c.want->rounds) << what;
  }
}

struct Reported {
  uint64_t actor;
  int64_t ctr;
  friend auto operator<=>(const Reported&, const Reported&) = default;
};

// Each commit appends one letter to the title and the same letter to the one block, and carries
// the tag "odd" exactly when the title's length is odd: every projected table then follows from
// the page row alone.
[[noreturn]] void run_writer(const std::filesystem::path& dir, const std::string& page,
                             const std::string& block, int out) {
  auto opened = repo_open(dir, std::nullopt, "Personal");
  if (!opened) _exit(2);
  Repo repo = std::move(*opened);
  if (!repo_page_view(repo, page)) _exit(3);
  bool announced = false;
  while (true) {
    PageEditor& editor = repo.open_pages.at(page).editor;
    editor_batch(editor, [&] {
      PageView& view = doc_refresh_view(editor.doc);
      uint64_t len = rich_text_len_utf16(view.title);
      uint64_t body = rich_text_len_utf16(*view.blocks.at(block).text);
      std::string letter(1, static_cast<char>('a' + len % 26));
      editor_insert_text(editor, TextTarget::title(), len, letter);
      editor_insert_text(editor, TextTarget::block(block), body, letter);
      std::optional<JsonValue> tag;
      if ((len + 1) % 2 == 1) tag = JsonValue(true);
      editor_set(editor, crdt_path2("tag", "odd"), tag);
    });
    repo_touch_pending(repo, page);
    auto written = repo_flush_doc(repo, page, std::nullopt);
    if (!written) _exit(4);
    // The kill timer starts once one commit went through whole, so a slow start or a slow
    // commit (a sanitizer build, a loaded machine) still leaves the kills commits to cut: the
    // projection then trails the state by at most the one commit a kill cut off.
    if (!announced) {
      if (write(out, "R", 1) != 1) _exit(5);
      announced = true;
    }
    for (const DocChange& change : *written) {
      unsigned char record[16];
      std::memcpy(record, &change.actor, 8);
      std::memcpy(record + 8, &change.ctr, 8);
      if (write(out, record, sizeof record) != static_cast<ssize_t>(sizeof record)) _exit(5);
    }
  }
}

// Runs `writer` in a child process with the write end of a pipe. The writer sends one byte
// once its first commit went through whole, then whatever the parent is to check; it never
// returns. The child is killed with SIGKILL `delay_us` after that first byte. The answer is
// everything it sent after the first byte, or why the run went wrong.
std::expected<std::string, std::string> run_and_kill(const std::function<void(int)>& writer,
                                                     int delay_us) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("pipe");
  pid_t pid = fork();
  if (pid < 0) return std::unexpected("fork");
  if (pid == 0) {
    close(fds[0]);
    writer(fds[1]);
    _exit(6);
  }
  close(fds[1]);
  // Waits for the writer's first whole commit; one that failed has exited and is reported below.
  char ready;
  const bool started = read(fds[0], &ready, 1) == 1;
  if (started) usleep(static_cast<useconds_t>(delay_us));
  kill(pid, SIGKILL);
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::unexpected("waitpid");
  if (!WIFSIGNALED(status)) {
    return std::unexpected("writer ended by itself with " + std::to_string(WEXITSTATUS(status)));
  }
  return bytes;
}

// One step of the database writer, by its number: rows, values, properties and, every eighth
// step, the retype of every row's "T" between text and multi_select.
enum class DbStep : uint8_t { AddRow, SetValue, AddProp, ChangeType };
DbStep db_step_of(int64_t i) {
  switch (i % 8) {
    case 0:
    case 3:
      return DbStep::AddRow;
    case 5:
      return DbStep::AddProp;
    case 7:
      return DbStep::ChangeType;
    default:
      return DbStep::SetValue;
  }
}

JsonValue request(const std::string& text) { return *json_from_slice(text); }

// Runs `db_op`s from step `first` on, reporting each that answered as one line
// "<step> <id or row> ": a row made, a number set (the step is the value), a property added, a
// retype done.
[[noreturn]] void run_db_writer(const std::filesystem::path& dir, const std::string& db,
                                const std::string& t_prop, const std::string& n_prop, int64_t first,
                                int out) {
  auto opened = repo_open(dir, std::nullopt, "Personal");
  if (!opened) _exit(2);
  Repo repo = std::move(*opened);
  ensure_db_projection(repo);
  std::vector<std::string> rows = db_rows_of(repo, db);
  if (rows.empty()) _exit(3);
  bool announced = false;
  for (int64_t i = first;; ++i) {
    auto schema = load_db_schema(repo, db);
    if (!schema) _exit(3);
    std::string t_type;
    std::string t_value = R"({"text":"red, green"})";
    for (const PropDef& p : schema->props) {
      if (p.id != t_prop) continue;
      t_type = p.type;
      if (p.type == "multi_select") {
        t_value = R"({"multi":[)";
        for (size_t k = 0; k < p.options.size(); ++k) {
          t_value += (k ? ",\"" : "\"") + p.options[k].id + "\"";
        }
        t_value += "]}";
      }
    }
    std::string line = std::to_string(i) + " ";
    std::expected<JsonValue, std::string> done;
    switch (db_step_of(i)) {
      case DbStep::AddRow:
        done = db_op_dispatch(
            repo, request(R"({"op":"addRow","db":")" + db + R"(","title":"w)" + std::to_string(i) +
                          R"(","values":{")" + t_prop + R"(":)" + t_value + "}}"));
        if (done && done->is_string()) rows.push_back(*done->as_string());
        break;
      case DbStep::SetValue: {
        const std::string& row = rows[static_cast<size_t>(i) % rows.size()];
        done = db_op_dispatch(
            repo, request(R"({"op":"setValue","row":")" + row + R"(","prop":")" + n_prop +
                          R"(","value":{"number":)" + std::to_string(i) + "}}"));
        line += row;
        break;
      }
      case DbStep::AddProp:
        done = db_op_dispatch(repo, request(R"({"op":"addProp","db":")" + db + R"(","name":"P)" +
                                            std::to_string(i) + R"(","type":"number"})"));
        break;
      case DbStep::ChangeType: {
        const std::string to = t_type == "text" ? "multi_select" : "text";
        done = db_op_dispatch(repo, request(R"({"op":"changeType","db":")" + db + R"(","prop":")" +
                                            t_prop + R"(","type":")" + to + R"("})"));
        line += to;
        break;
      }
    }
    if (!done) _exit(4);
    if (done->is_string()) line += *done->as_string();
    line += "\n";
    if (!announced) {
      if (write(out, "R", 1) != 1) _exit(5);
      announced = true;
    }
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
}

class CrashTest : public RepoTest {
 protected:
  void check(const std::string& page, const std::set<Reported>& reported, uint32_t seed,
             int round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    for (const Reported& r : reported) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE doc_id = '" + page + "' AND actor = '" +
                      actor_to_hex(r.actor) + "' AND ctr = " + std::to_string(r.ctr)),
                1)
          << "change " << r.ctr << " returned but is not in the outbox";
    }
    auto checked = repo_checkout_doc(repo(), page);
    ASSERT_TRUE(checked && *checked) << (checked ? "" : checked.error());
    DocState state = std::move(**checked);
    if (!reported.empty()) {
      EXPECT_GE(state.vv.get(reported.rbegin()->actor), reported.rbegin()->ctr);
    }
    const std::string stored = plain_text(doc_page_view(state).title);

    auto title = text("SELECT title FROM page WHERE id = ?1", page);
    ASSERT_TRUE(title);
    // The projection may trail the state by the one commit whose second stage was cut off.
    EXPECT_EQ(stored.rfind(*title, 0), 0u);
    EXPECT_LE(stored.size() - title->size(), 1u) << stored << " vs " << *title;
    // The one block holds the title's text; the stored snippet is its first kPageSnippetChars
    // characters, which a writer on a fast machine passes within the rounds.
    EXPECT_EQ(text("SELECT snippet FROM page WHERE id = ?1", page),
              title->substr(0, scalar_to_byte_offset(*title, kPageSnippetChars)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_fts WHERE page_id = '" + page + "'"), 1);
    EXPECT_EQ(text("SELECT content FROM page_fts WHERE page_id = ?1", page),
              fold_words(*title + "\n" + *title + "\n"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_tag WHERE page_id = '" + page + "'"),
              static_cast<int64_t>(title->size() % 2));
  }
};

TEST_F(CrashTest, KilledWriterLosesNothingThatReturned) {
  const std::string page = make_page("");
  std::string block;
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{page, "", "page"}, [&](PageEditor& e) {
    block = editor_new_blocks(e, std::nullopt, std::nullopt,
                              std::vector<BlockSpec>{block_spec_paragraph("")})
                .front();
  }));
  const std::filesystem::path dir = repo().dir;
  repo_.reset();  // no connection may cross the fork

  auto plan = crash_plan(20240611, 24);
  ASSERT_TRUE(plan) << plan.error();
  const uint32_t seed = plan->seed;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(1'000, 150'000);
  std::set<Reported> reported;
  const int rounds = plan->rounds;
  for (int round = 0; round < rounds; ++round) {
    auto bytes = run_and_kill([&](int out) { run_writer(dir, page, block, out); }, delay_us(rng));
    ASSERT_TRUE(bytes) << "seed " << seed << " round " << round << ": " << bytes.error();
    for (size_t i = 0; i + 16 <= bytes->size(); i += 16) {
      Reported r;
      std::memcpy(&r.actor, bytes->data() + i, 8);
      std::memcpy(&r.ctr, bytes->data() + i + 8, 8);
      reported.insert(r);
    }
    reopen();
    check(page, reported, seed, round);
    if (HasFatalFailure()) return;
    repo_.reset();
  }
  EXPECT_GT(reported.size(), 20u) << "the writer hardly ran; the kills tested little";
}

// The words of a value's text in byte order, whatever separates them: the same for the text
// "red, green" and for the options red and green.
std::string words_of(std::string text) {
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream in(text);
  std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
  std::sort(words.begin(), words.end());
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The database projection tables as text, to set beside what a rebuild writes.
std::string projection_text(Repo& repo) {
  return sql_rows_text(repo.conn,
                       "SELECT db_id, row_id, prop_id, ord, text_v, num_v, date_v, date_end, "
                       "sort_v FROM db_value WHERE db_id != '~stamp' ORDER BY db_id, row_id, "
                       "prop_id, ord") +
         sql_rows_text(repo.conn,
                       "SELECT db_id, prop_id, name, type, sort_key, cfg FROM db_prop ORDER BY "
                       "db_id, prop_id");
}

TEST_F(CrashTest, KilledDatabaseWriterLeavesEveryOperationWholeOrAbsent) {
  auto made = [&](const std::string& json) {
    auto r = db_op_dispatch(repo(), request(json));
    EXPECT_TRUE(r && r->is_string()) << json;
    return r && r->is_string() ? *r->as_string() : std::string();
  };
  const std::string db =
      made(R"({"op":"create","parent":{"t":"space","id":")" + repo().personal_space + R"("}})");
  const std::string t_prop = made(R"({"op":"addProp","db":")" + db + R"(","name":"T"})");
  const std::string n_prop =
      made(R"({"op":"addProp","db":")" + db + R"(","name":"N","type":"number"})");
  for (int i = 0; i < 80; ++i) {
    made(R"({"op":"addRow","db":")" + db + R"(","values":{")" + t_prop +
         R"(":{"text":"red, green"}}})");
  }
  ASSERT_FALSE(HasFailure());
  const std::filesystem::path dir = repo().dir;
  repo_.reset();  // no connection may cross the fork

  auto plan = crash_plan(20261217, 10);
  ASSERT_TRUE(plan) << plan.error();
  const uint32_t seed = plan->seed;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(1'000, 150'000);
  std::set<std::string> rows_made;
  std::set<std::string> props_made;
  std::map<std::string, int64_t> least_value;  // the greatest value reported per row
  std::string type = "text";
  int64_t next = 0;
  int retypes = 0;
  int answered = 0;
  const int rounds = plan->rounds;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    auto bytes = run_and_kill([&](int out) { run_db_writer(dir, db, t_prop, n_prop, next, out); },
                              delay_us(rng));
    ASSERT_TRUE(bytes) << bytes.error();
    std::istringstream lines(*bytes);
    std::string line;
    int64_t last = next - 1;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      int64_t i = 0;
      std::string arg;
      words >> i >> arg;
      last = i;
      ++answered;
      switch (db_step_of(i)) {
        case DbStep::AddRow:
          rows_made.insert(arg);
          break;
        case DbStep::SetValue:
          least_value[arg] = i;
          break;
        case DbStep::AddProp:
          props_made.insert(arg);
          break;
        case DbStep::ChangeType:
          type = arg;
          ++retypes;
          break;
      }
    }
    // The step after the last one reported may have committed before the kill; the next
    // writer starts beyond it, so that values only grow.
    next = last + 2;

    reopen();
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    ensure_db_projection(repo());
    auto schema = load_db_schema(repo(), db);
    ASSERT_TRUE(schema);
    const PropDef* t = nullptr;
    const PropDef* n = nullptr;
    std::set<std::string> props;
    for (const PropDef& p : schema->props) {
      props.insert(p.id);
      if (p.id == t_prop) t = &p;
      if (p.id == n_prop) n = &p;
    }
    ASSERT_TRUE(t && n);
    for (const std::string& p : props_made) EXPECT_TRUE(props.contains(p)) << "property " << p;
    if (db_step_of(last + 1) == DbStep::ChangeType && t->type != type) {
      type = t->type;  // the retype after the last report went through whole
    }
    EXPECT_EQ(t->type, type);
    const std::vector<std::string> live = db_rows_of(repo(), db);
    const std::set<std::string> rows(live.begin(), live.end());
    for (const std::string& r : rows_made) EXPECT_TRUE(rows.contains(r)) << "row " << r;
    // Every row shows the same "T": a retype cut halfway would leave rows of the other type.
    std::set<std::string> shown;
    for (const std::string& r : live) {
      auto row = db_row_computed(repo(), r);
      ASSERT_TRUE(row) << r;
      shown.insert(words_of(cell_plain_text(computed_row_value(*row, t_prop), t)));
      if (auto want = least_value.find(r); want != least_value.end()) {
        const std::string number = cell_plain_text(computed_row_value(*row, n_prop), n);
        EXPECT_GE(number.empty() ? -1.0 : std::stod(number), static_cast<double>(want->second))
            << "row " << r;
      }
    }
    EXPECT_EQ(shown, std::set<std::string>{"green red"}) << t->type;
    const std::string projected = projection_text(repo());
    kv_set(repo().conn, "db_projection", std::nullopt);
    reopen();
    ensure_db_projection(repo());
    EXPECT_EQ(projected, projection_text(repo()));
    if (HasFatalFailure()) return;
    repo_.reset();
  }
  // How far the writers got depends on the machine's load; the kills test little when they
  // hardly ran.
  EXPECT_GT(answered, rounds) << retypes << " retypes";
}

// A process that dies after a new row's first commit and before its value's leaves no row: the
// row and the values it was made with are one write.
TEST_F(CrashTest, DeathBeforeANewRowsValuesLeavesNoRow) {
  auto made = [&](const std::string& json) {
    auto r = db_op_dispatch(repo(), request(json));
    EXPECT_TRUE(r && r->is_string()) << json;
    return r && r->is_string() ? *r->as_string() : std::string();
  };
  const std::string db =
      made(R"({"op":"create","parent":{"t":"space","id":")" + repo().personal_space + R"("}})");
  const std::string t_prop = made(R"({"op":"addProp","db":")" + db + R"(","name":"T"})");
  const std::filesystem::path dir = repo().dir;
  repo_.reset();  // no connection may cross the fork

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = repo_open(dir, std::nullopt, "Personal");
    if (!opened) _exit(2);
    Repo repo = std::move(*opened);
    // Dies on the second write of a document's state: the new row's first value.
    auto die = [](sqlite3_context*, int, sqlite3_value**) { _exit(9); };
    if (sqlite3_create_function_v2(repo.conn.handle(), "die_now", 0, SQLITE_UTF8, nullptr, die,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
      _exit(3);
    }
    if (!repo.conn.run("CREATE TEMP TRIGGER die_at_value BEFORE UPDATE ON doc WHEN "
                       "OLD.state IS NOT NULL BEGIN SELECT die_now(); END")) {
      _exit(4);
    }
    (void)db_op_dispatch(repo, request(R"({"op":"addRow","db":")" + db + R"(","values":{")" +
                                       t_prop + R"(":{"text":"red"}}})"));
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9) << "the writer did not die at the value";

  reopen();
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  ensure_db_projection(repo());
  EXPECT_EQ(db_rows_of(repo(), db), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id != '" + db +
                  "' AND kind = 'page' AND "
                  "id IN (SELECT id FROM page WHERE parent_id = '" +
                  db + "')"),
            0);
}

}  // namespace
}  // namespace vell::testing
