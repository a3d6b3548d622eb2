// Crash safety with real processes: a writer commits a stream of typed edits and is killed with
// SIGKILL at random moments. After every kill the database must be sound, hold every change
// whose commit had returned, and show no projection written halfway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/fold.hpp"

namespace vell::testing {
namespace {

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
    EXPECT_EQ(text("SELECT snippet FROM page WHERE id = ?1", page), *title);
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

  const uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(1'000, 150'000);
  std::set<Reported> reported;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      run_writer(dir, page, block, fds[1]);
    }
    close(fds[1]);
    // Waits for the writer's first whole commit; one that failed has exited and is reported below.
    char ready;
    ASSERT_GE(read(fds[0], &ready, 1), 0);
    usleep(static_cast<useconds_t>(delay_us(rng)));
    kill(pid, SIGKILL);
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "seed " << seed << " round " << round
                                     << ": writer ended by itself with " << WEXITSTATUS(status);
    for (size_t i = 0; i + 16 <= bytes.size(); i += 16) {
      Reported r;
      std::memcpy(&r.actor, bytes.data() + i, 8);
      std::memcpy(&r.ctr, bytes.data() + i + 8, 8);
      reported.insert(r);
    }
    reopen();
    check(page, reported, seed, round);
    if (HasFatalFailure()) return;
    repo_.reset();
  }
  EXPECT_GT(reported.size(), 20u) << "the writer hardly ran; the kills tested little";
}

}  // namespace
}  // namespace vell::testing
