// A repository on a real workspace.db in a fresh temporary folder, with a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/json.hpp"
#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {

struct TestClock {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'700'000'000'000);
  RepoClock fn() const {
    return [n = now] { return *n; };
  }
  void advance(int64_t ms) const { *now += ms; }
  void set(int64_t ms) const { *now = ms; }
};

// Every row `sql` answers, a line each, its columns joined by "|" and NULL written "~": stored
// tables compared as text.
inline std::string sql_rows_text(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().text();
  std::string out;
  while (stmt) {
    auto step = stmt->step();
    if (!step || *step != Step::Row) break;
    const int n = stmt->column_count();
    for (int c = 0; c < n; ++c) {
      out += stmt->column_is_null(c) ? "~" : std::string(stmt->column_text(c));
      out += c == n - 1 ? "\n" : "|";
    }
  }
  return out;
}

// The JSON value of `text`, failing the test when it does not parse.
inline JsonValue J(std::string_view text) {
  auto v = json_from_slice(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Drops the current repository (unwritten edits included) and opens the folder again.
  void reopen() {
    repo_.reset();
    auto opened = repo_open(dir_.path() / "acct", std::nullopt, "Personal", clock_.fn());
    ASSERT_TRUE(opened) << opened.error();
    repo_.emplace(std::move(*opened));
  }

  Repo& repo() { return *repo_; }
  Db& db() { return repo_->conn; }

  int64_t count(std::string_view sql) {
    auto stmt = db().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    if (!stmt) return -1;
    auto step = stmt->step();
    EXPECT_TRUE(step && *step == Step::Row);
    return stmt->column_int64(0);
  }
  template <class... Args>
  std::optional<std::string> text(std::string_view sql, const Args&... args) {
    auto stmt = db().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    if (!stmt || !stmt->bind_all(args...)) return std::nullopt;
    auto step = stmt->step();
    if (!step || *step != Step::Row) return std::nullopt;
    return stmt->column_opt_text(0);
  }
  // The stored state bytes of document `id`, and the title its page row holds.
  std::vector<uint8_t> stored_state(std::string_view id) {
    auto stmt = db().prepare("SELECT state FROM doc WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, id));
    auto step = stmt->step();
    EXPECT_TRUE(step && *step == Step::Row);
    auto bytes = stmt->column_blob(0);
    return {bytes.begin(), bytes.end()};
  }
  std::string stored_title(const std::string& id) {
    return text("SELECT title FROM page WHERE id = ?1", id).value_or("(none)");
  }
  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }

  // A page under the personal space root with the title.
  std::string make_page(std::string_view title, std::optional<ParentRef> parent = std::nullopt) {
    ParentRef where = parent ? *parent : ParentRef{ParentKind::Space, repo().personal_space};
    auto id = repo_create_page_doc(repo(), where, std::nullopt, std::nullopt,
                                   [&](PageEditor& editor, const NewPage& page) {
                                     edit_init_page_meta(editor, page, title, std::nullopt);
                                   });
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // One edit of page `id`'s document, committed.
  void edit(const std::string& id, const std::function<void(PageEditor&)>& f) {
    auto r = repo_edit_doc(repo(), DocTarget{id, "", "page"}, f);
    ASSERT_TRUE(r) << r.error();
  }

  std::vector<RepoChange> take() { return repo_take_changes(repo()); }

  TempDir dir_;
  TestClock clock_;
  std::optional<Repo> repo_;
};

inline RepoChange page_change(std::string_view id) { return RepoChange::page_of(std::string(id)); }

}  // namespace vell::testing
