#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crdt/editor_blocks.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "desktop/tests/page_cmds_fixture.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"

namespace vell::testing {
namespace {

class HistoryTest : public PageCmdTest {
 protected:
  // A page with the title and one paragraph per text.
  std::string page_with(std::string_view title, std::vector<std::string_view> texts) {
    std::string id = make_page(title);
    auto done = repo_edit_doc(repo(), DocTarget(id), [&](PageEditor& editor) {
      std::vector<BlockSpec> specs;
      for (std::string_view t : texts) specs.push_back(block_spec_paragraph(t));
      editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
    });
    EXPECT_TRUE(done) << done.error();
    return id;
  }

  // A checkpoint row of the page's stored state; returns its id.
  int64_t checkpoint(const std::string& id, int64_t at) {
    auto stmt = db().prepare("SELECT state FROM doc WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, id));
    auto step = stmt->step();
    EXPECT_TRUE(step && *step == Step::Row);
    std::vector<uint8_t> body(stmt->column_blob(0).begin(), stmt->column_blob(0).end());
    auto r = db().run(
        "INSERT INTO checkpoint(doc_id, kind, server_id, covers_seq, at, authors, body) "
        "VALUES (?1, 'local', NULL, NULL, ?2, '[]', ?3)",
        id, at, body);
    EXPECT_TRUE(r) << r.error().text();
    return db().last_insert_rowid();
  }

  void retitle(const std::string& id, std::string_view title) {
    auto r = repo_set_title(repo(), id, title);
    ASSERT_TRUE(r) << r.error();
  }

  PageView view(const std::string& id) {
    auto v = repo_read_page(repo(), id);
    EXPECT_TRUE(v);
    return v ? std::move(*v) : PageView{};
  }

  std::vector<std::string> root_texts(const std::string& id) {
    PageView v = view(id);
    std::vector<std::string> out;
    for (const std::string& root : v.roots) {
      const ViewBlock& b = v.blocks.at(root);
      out.push_back(b.text ? plain_text(*b.text) : "");
    }
    return out;
  }

  uint64_t title_elements(const std::string& id) {
    auto checked = repo_checkout_doc(repo(), id);
    EXPECT_TRUE(checked && *checked);
    uint64_t n = 0;
    if (auto it = (**checked).sequences.find(ContainerPath{"title"});
        it != (**checked).sequences.end()) {
      n = it->second.total_len;
    }
    repo_checkin_doc(repo(), id, std::move(**checked));
    return n;
  }

  std::string restore(const std::string& id, int64_t local) {
    return answer("restore_version",
                  acct("\"id\":\"" + id + "\",\"local\":" + std::to_string(local)));
  }
};

TEST_F(HistoryTest, ListsTheNewestHundredCheckpointsNewestFirst) {
  std::string id = page_with("p", {"a"});
  std::string other = page_with("q", {"b"});
  for (int i = 0; i < 120; ++i) checkpoint(id, 1000 + i);
  checkpoint(other, 5000);

  auto listed = run("history", acct("\"id\":\"" + id + "\""));
  ASSERT_TRUE(listed) << listed.error();
  const JsonArray& entries = *listed->as_array();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(key_list(entries[0]), "local,at,kind,device");
  EXPECT_EQ(entries[0].get("at")->as_i64(), 1119);
  EXPECT_EQ(entries[99].get("at")->as_i64(), 1020);
  EXPECT_EQ(*entries[0].get("kind")->as_string(), "local");
  EXPECT_EQ(*entries[0].get("device")->as_string(), "this");
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_GT(*entries[i - 1].get("at")->as_i64(), *entries[i].get("at")->as_i64());
  }
}

// The checkpoints that closing an edited page leaves are the ones listed and restored.
TEST_F(HistoryTest, CheckpointsOfClosedPagesAreListedAndRestored) {
  std::string id = page_with("before", {"a"});
  ASSERT_TRUE(repo_page_view(repo(), id));
  clock_.advance(1000);
  editor_insert_text(repo().open_pages.at(id).editor, TextTarget::title(), 6, " after");
  repo_touch_pending(repo(), id);
  ASSERT_TRUE(repo_page_close(repo(), id));

  auto listed = run("history", acct("\"id\":\"" + id + "\""));
  ASSERT_TRUE(listed) << listed.error();
  const JsonArray& entries = *listed->as_array();
  ASSERT_EQ(entries.size(), 2u);
  const int64_t oldest = *entries[1].get("local")->as_i64();
  EXPECT_EQ(plain_text(view(id).title), "before after");
  EXPECT_EQ(restore(id, oldest), "null");
  EXPECT_EQ(plain_text(view(id).title), "before");
  EXPECT_EQ(root_texts(id), std::vector<std::string>{"a"});
}

TEST_F(HistoryTest, PagesWithoutCheckpointsAnswerAnEmptyList) {
  std::string id = page_with("p", {"a"});
  for (std::string page : {id, std::string("no-such-page")}) {
    EXPECT_EQ(answer("history", acct("\"id\":\"" + page + "\"")), "[]") << page;
  }
  EXPECT_EQ(answer("history", "{\"account\":\"other\",\"id\":\"x\"}"),
            "error: unknown account other");
}

TEST(HistorySort, NewestFirstStableWithMissingTimesLast) {
  JsonArray entries;
  auto entry = [](std::string_view tag, JsonValue at) {
    JsonObject o;
    o.push_back_unchecked("tag", JsonValue(tag));
    o.push_back_unchecked("at", std::move(at));
    return JsonValue(std::move(o));
  };
  entries.push_back(entry("null", JsonValue()));
  entries.push_back(entry("local-5", JsonValue(5)));
  entries.push_back(entry("text", JsonValue("9")));
  entries.push_back(entry("server-5", JsonValue(5)));
  entries.push_back(entry("ten", JsonValue(10)));
  entries.push_back(entry("whole-double", JsonValue(7.0)));
  history_sort(entries);
  std::vector<std::string> order;
  for (const JsonValue& e : entries) order.push_back(*e.get("tag")->as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"ten", "local-5", "server-5", "null", "text",
                                             "whole-double"}));
}

TEST_F(HistoryTest, PreviewShowsTheCheckpointAsAPageView) {
  std::string id = page_with("old title", {"a"});
  int64_t cp = checkpoint(id, 10);
  retitle(id, "new title");

  auto shown = run("version_preview", acct("\"local\":" + std::to_string(cp)));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(key_list(*shown),
            "id,title,icon,cover,parent,fullWidth,smallText,locked,font,reminder,sourceUrl,"
            "created,isDb,isTemplate,origin,dock,trashedAt,tags,roots,blocks,atts");
  EXPECT_EQ(json_to_vec(*shown->get("title")), "[{\"t\":\"old title\"}]");
  EXPECT_EQ(*shown->get("id")->as_string(), id);
}

TEST_F(HistoryTest, UnknownCheckpointsAreNotFound) {
  std::string id = page_with("p", {"a"});
  std::string other = page_with("q", {"b"});
  int64_t mine = checkpoint(id, 10);
  int64_t theirs = checkpoint(other, 10);
  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"version_preview", acct("\"local\":" + std::to_string(mine + theirs + 1))},
      {"version_preview", acct("\"local\":-1")},
      {"restore_version", acct("\"id\":\"" + id + "\",\"local\":-1")},
      {"restore_version", acct("\"id\":\"" + id + "\",\"local\":999")},
      // A checkpoint of another page is no version of this one.
      {"restore_version", acct("\"id\":\"" + id + "\",\"local\":" + std::to_string(theirs))},
      {"version_preview", acct("\"id\":\"" + id + "\",\"local\":" + std::to_string(theirs))},
  };
  const int64_t before = outbox();
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.command, c.args), "error: version not found") << c.command << c.args;
  }
  EXPECT_EQ(outbox(), before);
  EXPECT_EQ(root_texts(id), std::vector<std::string>{"a"});

  EXPECT_FALSE(version_preview_impl(repo(), id, theirs));
  EXPECT_TRUE(version_preview_impl(repo(), id, mine));
}

// Without a page id the page is the checkpoint's own; with or without one, a checkpoint of a
// page the account may not read is no version it can see.
TEST_F(HistoryTest, PreviewShowsOnlyVersionsOfPagesTheAccountMayRead) {
  std::string mine = page_with("mine", {"a"});
  std::string unshared = team_page("s-guest", "owner", "unshared");
  std::string shared = team_page("s-guest", "owner", "shared");
  ASSERT_TRUE(db().run("UPDATE space SET role = 'guest' WHERE id = 's-guest'"));
  ASSERT_TRUE(db().run("INSERT INTO shared_doc(doc_id, space_id, role) VALUES (?1, ?2, 'view')",
                       shared, "s-guest"));
  const int64_t of_mine = checkpoint(mine, 10);
  const int64_t of_unshared = checkpoint(unshared, 10);
  const int64_t of_shared = checkpoint(shared, 10);
  const int64_t of_gone = checkpoint(mine, 11);
  ASSERT_TRUE(db().run("UPDATE checkpoint SET doc_id = 'gone' WHERE id = ?1", of_gone));

  auto preview = [&](int64_t cp, std::optional<std::string> page) {
    std::string args = "\"local\":" + std::to_string(cp);
    if (page) args += ",\"id\":\"" + *page + "\"";
    auto shown = run("version_preview", acct(args));
    if (!shown) return "error: " + shown.error();
    return json_to_vec(*shown->get("title"));
  };
  struct Case {
    int64_t checkpoint;
    std::optional<std::string> page;
    std::string want;
  };
  const std::vector<Case> cases = {
      {of_mine, std::nullopt, R"([{"t":"mine"}])"},
      {of_shared, std::nullopt, R"([{"t":"shared"}])"},
      {of_shared, shared, R"([{"t":"shared"}])"},
      {of_unshared, std::nullopt, "error: version not found"},
      {of_unshared, unshared, "error: version not found"},
      {of_gone, std::nullopt, "error: version not found"},
      {of_gone, std::string("gone"), "error: version not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview(c.checkpoint, c.page), c.want) << c.checkpoint << " " << c.page.value_or("-");
  }
}

TEST_F(HistoryTest, RestoreBringsTitleAndBlocksBackAsNewEdits) {
  std::string id = page_with("old", {"a", "b"});
  const std::vector<std::string> old_roots = view(id).roots;
  int64_t cp = checkpoint(id, 10);
  retitle(id, "new");
  auto added = repo_edit_doc(repo(), DocTarget(id), [&](PageEditor& editor) {
    editor_delete_blocks(editor, std::vector<std::string>{old_roots[0]});
    std::vector<BlockSpec> c{block_spec_paragraph("c")};
    editor_new_blocks(editor, std::nullopt, std::nullopt, c);
  });
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(root_texts(id), (std::vector<std::string>{"c", "b"}));
  const int64_t before = outbox();

  EXPECT_EQ(restore(id, cp), "null");
  PageView after = view(id);
  EXPECT_EQ(plain_text(after.title), "old");
  EXPECT_EQ(root_texts(id), (std::vector<std::string>{"a", "b"}));
  for (const std::string& root : after.roots) {
    EXPECT_EQ(std::find(old_roots.begin(), old_roots.end(), root), old_roots.end());
  }
  EXPECT_GT(outbox(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint"), 1);

  // The same version can be restored again: every block is replaced once more.
  EXPECT_EQ(restore(id, cp), "null");
  EXPECT_EQ(root_texts(id), (std::vector<std::string>{"a", "b"}));
  for (const std::string& root : view(id).roots) {
    EXPECT_EQ(std::find(after.roots.begin(), after.roots.end(), root), after.roots.end());
  }
}

TEST_F(HistoryTest, AnEqualTitleIsLeftAlone) {
  std::string id = page_with("same", {"a"});
  int64_t cp = checkpoint(id, 10);
  const uint64_t elements = title_elements(id);
  EXPECT_EQ(restore(id, cp), "null");
  EXPECT_EQ(title_elements(id), elements);
  EXPECT_EQ(plain_text(view(id).title), "same");
}

TEST_F(HistoryTest, RestoringIntoAnEmptyPageOnlyAddsBlocks) {
  std::string id = page_with("p", {"a"});
  int64_t cp = checkpoint(id, 10);
  auto cleared = repo_edit_doc(repo(), DocTarget(id), [&](PageEditor& editor) {
    editor_delete_blocks(editor, doc_refresh_view(editor.doc).roots);
  });
  ASSERT_TRUE(cleared) << cleared.error();
  ASSERT_TRUE(view(id).roots.empty());
  EXPECT_EQ(restore(id, cp), "null");
  EXPECT_EQ(root_texts(id), std::vector<std::string>{"a"});
}

TEST_F(HistoryTest, OneUndoRevertsARestoreOfAnOpenPage) {
  std::string id = page_with("old", {"a"});
  int64_t cp = checkpoint(id, 10);
  retitle(id, "new");
  const std::vector<std::string> roots = view(id).roots;
  ASSERT_TRUE(repo_page_view(repo(), id));

  EXPECT_EQ(restore(id, cp), "null");
  PageEditor& editor = repo().open_pages.at(id).editor;
  EXPECT_EQ(plain_text(doc_refresh_view(editor.doc).title), "old");
  EXPECT_NE(doc_refresh_view(editor.doc).roots, roots);
  // Written at once, not left waiting for the page's next save.
  EXPECT_EQ(repo().open_pages.at(id).first_touch, 0);

  editor_undo_redo(editor, true);
  EXPECT_EQ(plain_text(doc_refresh_view(editor.doc).title), "new");
  EXPECT_EQ(doc_refresh_view(editor.doc).roots, roots);
}

TEST_F(HistoryTest, ReadOnlyPagesAreNotRestored) {
  for (std::string_view role : {"reader", "commenter"}) {
    std::string space = "space-" + std::string(role);
    std::string id = team_page(space, "owner");
    int64_t cp = checkpoint(id, 10);
    ASSERT_TRUE(db().run("UPDATE space SET role = ?1 WHERE id = ?2", role, space));
    const int64_t before = outbox();
    EXPECT_EQ(restore(id, cp), "error: read_only") << role;
    EXPECT_EQ(outbox(), before);
  }
}

TEST_F(HistoryTest, RestoreOfAPageTheIndexDoesNotHold) {
  std::string id = page_with("p", {"a"});
  int64_t cp = checkpoint(id, 10);
  ASSERT_TRUE(db().run("UPDATE checkpoint SET doc_id = 'gone' WHERE id = ?1", cp));
  EXPECT_EQ(restore("gone", cp), "error: página gone");
}

// Three pages of three checkpoints each, of random blocks and titles; checkpoint 1 has a body
// that is no BLOB, checkpoint 4 one that does not decode, and the last id names no checkpoint.
struct RandomVersions {
  std::vector<std::string> pages;
  std::vector<int64_t> checkpoints;
};

class PreviewTest : public HistoryTest {
 protected:
  RandomVersions random_versions(std::mt19937& rng) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    static constexpr const char* kTypes[] = {"p", "h1", "h2", "ul", "todo", "divider", "quote"};
    RandomVersions out;
    for (int p = 0; p < 3; ++p) {
      std::string id = make_page("página " + std::to_string(rng() % 1000) + "-" + std::to_string(p));
      out.pages.push_back(id);
      for (int round = 0; round < 3; ++round) {
        auto done = repo_edit_doc(repo(), DocTarget(id), [&](PageEditor& editor) {
          std::vector<BlockSpec> specs;
          for (size_t b = pick(12); b-- > 0;) {
            std::string type = kTypes[pick(std::size(kTypes))];
            BlockSpec spec = type == "divider"
                                 ? block_spec_new(type)
                                 : block_spec_with_text(type, rich_text_from_str("línea «" +
                                       std::to_string(rng() % 1000) + "» & <x>"));
            if (type == "todo") spec = block_spec_with_attr(std::move(spec), "checked", JsonValue(pick(2) == 0));
            specs.push_back(std::move(spec));
          }
          editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
        });
        EXPECT_TRUE(done) << done.error();
        if (pick(2) == 0) retitle(id, "título " + std::to_string(rng() % 100));
        out.checkpoints.push_back(checkpoint(id, 10 + round));
      }
    }
    EXPECT_TRUE(db().run("UPDATE checkpoint SET body = 'x' WHERE id = ?1", out.checkpoints[1]));
    EXPECT_TRUE(
        db().run("UPDATE checkpoint SET body = X'00010203' WHERE id = ?1", out.checkpoints[4]));
    out.checkpoints.push_back(out.checkpoints.back() + 100);
    return out;
  }

  // What `version_preview_text` answers equals a fresh decode and the value's JSON text.
  void expect_fresh(std::optional<std::string_view> page, int64_t cp) {
    auto kept = version_preview_text(repo(), page, cp);
    auto fresh = version_preview_text_fresh(repo(), page, cp);
    ASSERT_EQ(kept.has_value(), fresh.has_value()) << cp;
    if (kept) {
      ASSERT_EQ(*kept, *fresh) << cp;
      auto value = version_preview_impl(repo(), page, cp);
      ASSERT_TRUE(value);
      ASSERT_EQ(*kept, json_to_vec(*value)) << cp;
    } else {
      ASSERT_EQ(kept.error(), fresh.error()) << cp;
    }
  }
};

// The preview text kept per stored body answers what decoding that body afresh answers, for
// versions chosen again and again in any order, across pages, with and without the page id,
// for checkpoints of other pages and for bodies that do not decode.
TEST_F(PreviewTest, KeptPreviewsAnswerAsAFreshDecode) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const RandomVersions made = random_versions(rng);
    for (int q = 0; q < 120; ++q) {
      const int64_t cp = made.checkpoints[pick(made.checkpoints.size())];
      std::optional<std::string_view> page;
      if (size_t how = pick(3); how > 0) page = made.pages[pick(made.pages.size())];
      expect_fresh(page, cp);
    }
  }
}

// Previews made ready ahead (decoded at once, on another thread, later than asked, or never)
// answer what a fresh decode answers, whichever page the preparing call named.
TEST_F(PreviewTest, PreparedPreviewsAnswerAsAFreshDecode) {
  enum class Runner { Now, Thread, Later, Never };
  for (Runner runner : {Runner::Now, Runner::Thread, Runner::Later, Runner::Never}) {
    for (uint32_t seed : {5u, 6u, 7u}) {
      SCOPED_TRACE(static_cast<int>(runner) * 100 + static_cast<int>(seed));
      std::mt19937 rng(seed + 10 * static_cast<uint32_t>(runner));
      auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
      const RandomVersions made = random_versions(rng);
      std::vector<std::function<void()>> later;
      std::vector<std::thread> threads;
      auto run = [&](std::function<void()> job) {
        switch (runner) {
          case Runner::Now:
            job();
            break;
          case Runner::Thread:
            threads.emplace_back(std::move(job));
            break;
          case Runner::Later:
            later.push_back(std::move(job));
            break;
          case Runner::Never:
            break;
        }
      };
      for (int q = 0; q < 60; ++q) {
        const int64_t cp = made.checkpoints[pick(made.checkpoints.size())];
        const std::string& page = made.pages[pick(made.pages.size())];
        version_preview_prepare(repo(), page, cp, run);
        // Jobs left over from earlier rounds run now and then, after their previews.
        if (!later.empty() && pick(3) == 0) {
          later[pick(later.size())]();
        }
        std::optional<std::string_view> asked;
        if (pick(4) > 0) asked = page;
        expect_fresh(asked, cp);
      }
      for (std::function<void()>& job : later) job();
      for (std::thread& t : threads) t.join();
    }
  }
}

TEST(HistoryFirstLocal, TheFirstEntryWithALocalId) {
  auto entries = [](std::string_view json) { return json_from_slice(json).value(); };
  EXPECT_EQ(history_first_local(entries("[]")), std::nullopt);
  EXPECT_EQ(history_first_local(entries("{}")), std::nullopt);
  EXPECT_EQ(history_first_local(entries(R"([{"at":5},{"at":4,"local":null}])")), std::nullopt);
  EXPECT_EQ(history_first_local(entries(R"([{"at":5},{"at":4,"local":7},{"local":3}])")), 7);
  EXPECT_EQ(history_first_local(entries(R"([{"local":12,"at":1}])")), 12);
}

}  // namespace
}  // namespace vell::testing
