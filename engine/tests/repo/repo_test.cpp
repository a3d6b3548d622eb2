// The repository record, its notices, its opening and its read side.
#include <gtest/gtest.h>

#include <fstream>

#include "crdt/views.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

using Kind = RepoChange::Kind;

// ---- Notices --------------------------------------------------------------------------------

TEST_F(RepoTest, NoticesAreDeduplicatedAndEachCallsTheListener) {
  struct Case {
    std::vector<RepoChange> in;
    std::vector<RepoChange> queued;
  };
  const Case cases[] = {
      {{RepoChange::tree(), page_change("a"), RepoChange::tree()},
       {RepoChange::tree(), page_change("a")}},
      {{page_change("a"), page_change("b")}, {page_change("a"), page_change("b")}},
      {{page_change("a"), page_change("a")}, {page_change("a")}},
      {{page_change("a"), page_change("remote:a")}, {page_change("a"), page_change("remote:a")}},
      {{RepoChange::outbox(), RepoChange::team(), RepoChange::outbox()},
       {RepoChange::outbox(), RepoChange::team()}},
  };
  for (const Case& c : cases) {
    take();
    int calls = 0;
    repo().listener = [&] { ++calls; };
    for (const RepoChange& change : c.in) repo_note_change(repo(), change);
    EXPECT_EQ(calls, static_cast<int>(c.in.size()));
    EXPECT_EQ(take(), c.queued);
    EXPECT_TRUE(repo().changes.empty());
  }
  repo().listener = nullptr;
}

TEST_F(RepoTest, TakenNoticesMayBeQueuedAgain) {
  take();
  repo_note_change(repo(), RepoChange::tree());
  EXPECT_EQ(take().size(), 1u);
  repo_note_change(repo(), RepoChange::tree());
  EXPECT_EQ(take().size(), 1u);
}

// ---- Rows -----------------------------------------------------------------------------------

TEST_F(RepoTest, SpaceRoleFailsClosedExceptForThePersonalSpace) {
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('t1', 'team', 'editor', 0)");
  EXPECT_EQ(repo_space_role(repo(), "t1"), "editor");
  EXPECT_EQ(repo_space_role(repo(), repo().personal_space), "owner");
  // No row: only the personal space may default to owner.
  EXPECT_EQ(repo_space_role(repo(), "nope"), "reader");
  exec("DELETE FROM space WHERE id = '" + repo().personal_space + "'");
  EXPECT_EQ(repo_space_role(repo(), repo().personal_space), "owner");
  // An unreadable table reads the same way.
  exec("ALTER TABLE space RENAME TO space_gone");
  EXPECT_EQ(repo_space_role(repo(), "t1"), "reader");
  EXPECT_EQ(repo_space_role(repo(), repo().personal_space), "owner");
  exec("ALTER TABLE space_gone RENAME TO space");
}

TEST_F(RepoTest, DocRowReadsTheSyncColumns) {
  exec(
      "INSERT INTO doc(id, space_id, kind, key_ver, deleted, applied_seq) "
      "VALUES ('d', 's', 'page', 3, 1, 9)");
  auto row = repo_doc_row(repo(), "d");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->space_id, "s");
  EXPECT_EQ(row->kind, "page");
  EXPECT_EQ(row->key_ver, 3);
  EXPECT_EQ(row->deleted, 1);
  EXPECT_EQ(row->applied_seq, 9);
  EXPECT_FALSE(repo_doc_row(repo(), "none"));
}

// ---- Opening --------------------------------------------------------------------------------

TEST_F(RepoTest, FirstOpeningCreatesIdentitiesAndThePersonalSpace) {
  Repo& r = repo();
  EXPECT_EQ(kv_get(db(), "actor"), actor_to_hex(r.actor));
  EXPECT_EQ(kv_get(db(), "user_id"), r.user_id);
  EXPECT_EQ(kv_get(db(), "personal_space"), r.personal_space);
  EXPECT_EQ(count("SELECT COUNT(*) FROM space"), 1);
  EXPECT_EQ(
      text("SELECT kind || '|' || role || '|' || epoch FROM space WHERE id = ?1", r.personal_space),
      "personal|owner|0");
  EXPECT_EQ(text("SELECT name FROM space WHERE id = ?1", r.personal_space), "Personal");
  EXPECT_EQ(text("SELECT kind || '|' || space_id FROM doc WHERE id = ?1", r.personal_space),
            "space|" + r.personal_space);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(text("SELECT doc_id FROM outbox"), r.personal_space);
  EXPECT_TRUE(std::filesystem::is_directory(r.attachments_dir));
  EXPECT_TRUE(std::filesystem::is_directory(r.tmp_dir));
  EXPECT_EQ(r.attachments_dir, dir_.path() / "acct" / "attachments");
}

TEST_F(RepoTest, SecondOpeningKeepsEverything) {
  const ActorId actor = repo().actor;
  const std::string user = repo().user_id;
  const std::string space = repo().personal_space;
  const int64_t kv_rows = count("SELECT COUNT(*) FROM kv");
  reopen();
  EXPECT_EQ(repo().actor, actor);
  EXPECT_EQ(repo().user_id, user);
  EXPECT_EQ(repo().personal_space, space);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv"), kv_rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM space"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(RepoTest, StoredActorThatDoesNotReadIsReplaced) {
  struct Case {
    const char* stored;
    std::optional<ActorId> kept;
  };
  const Case cases[] = {
      {"00000000000000ab", 0xab},          {"+ABCDEF", 0xabcdef}, {"FfFfFfFfFfFfFfFf", ~0ull},
      {"not hex", std::nullopt},           {"", std::nullopt},    {"+", std::nullopt},
      {"1ffffffffffffffff", std::nullopt}, {"-1", std::nullopt},
  };
  for (const Case& c : cases) {
    kv_set(db(), "actor", std::string_view(c.stored));
    reopen();
    if (c.kept) {
      EXPECT_EQ(repo().actor, *c.kept) << c.stored;
      EXPECT_EQ(kv_get(db(), "actor"), std::string(c.stored)) << "a readable actor stays as stored";
    } else {
      EXPECT_EQ(kv_get(db(), "actor"), actor_to_hex(repo().actor)) << c.stored;
    }
  }
}

TEST_F(RepoTest, CreateSpaceOfAnExistingSpaceWithoutNameChangesNothing) {
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  ASSERT_TRUE(repo_create_space(repo(), repo().personal_space, "team", "reader", std::nullopt,
                                std::nullopt));
  EXPECT_EQ(text("SELECT kind || '|' || role FROM space WHERE id = ?1", repo().personal_space),
            "personal|owner");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox);
}

TEST_F(RepoTest, CreateSpaceWritesNameAndIconThroughItsDocument) {
  ASSERT_TRUE(repo_create_space(repo(), "t1", "team", "editor", std::string("Equipo"),
                                IconValue{IconValue::Kind::Emoji, "🚀"}));
  EXPECT_EQ(text("SELECT name FROM space WHERE id = 't1'"), "Equipo");
  EXPECT_EQ(text("SELECT icon FROM space WHERE id = 't1'"), R"({"emoji":"🚀"})");
  EXPECT_EQ(text("SELECT kind FROM doc WHERE id = 't1'"), "space");
  exec("UPDATE doc SET deleted = 1, state = NULL WHERE id = 't1'");
  repo().doc_cache.clear();
  repo().lru.clear();
  auto refused =
      repo_create_space(repo(), "t1", "team", "editor", std::string("Otro"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "doc t1 borrado");
}

// ---- Opening pages --------------------------------------------------------------------------

TEST_F(RepoTest, OpeningTwiceKeepsTheFirstDecision) {
  std::string id = make_page("Hola");
  auto first = repo_page_view(repo(), id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // A lock set later does not change an opening that is already there.
  repo().open_pages.at(id).read_only = true;
  auto second = repo_page_view(repo(), id);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_EQ(repo().open_pages.at(id).open_count, 2);
  EXPECT_FALSE(repo().doc_cache.contains(id)) << "the state lives in the open entry";
}

TEST_F(RepoTest, ReadOnlyDecision) {
  struct Case {
    const char* name;
    const char* space_role;  // nullptr: the page's space has no row
    bool locked;
    std::optional<const char*> shared;  // the shared_doc role
    bool read_only;
  };
  const Case cases[] = {
      {"owner", "owner", false, std::nullopt, false},
      {"locked owner", "owner", true, std::nullopt, true},
      {"admin", "admin", false, std::nullopt, false},
      {"editor", "editor", false, std::nullopt, false},
      {"reader", "reader", false, std::nullopt, true},
      {"commenter", "commenter", false, std::nullopt, true},
      {"guest edit", "guest", false, "edit", false},
      {"guest comment", "guest", false, "comment", true},
      {"guest read", "guest", false, "read", true},
      {"guest other", "guest", false, "EDIT", true},
      {"guest no row", "guest", false, std::nullopt, true},
      {"team space without row", nullptr, false, std::nullopt, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string space = "space-" + std::to_string(n++);
    if (c.space_role) {
      exec("INSERT INTO space(id, kind, role, epoch) VALUES ('" + space + "', 'team', '" +
           c.space_role + "', 0)");
    }
    std::string id = make_page("P", ParentRef{ParentKind::Space, space});
    ASSERT_EQ(repo().page_index.by_id.at(id).space_id, space);
    if (c.locked) {
      ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{id, space, "page"}, [](PageEditor& e) {
        editor_set(e, crdt_path2("m", "locked"), JsonValue(true));
      }));
    }
    if (c.shared) {
      exec("INSERT INTO shared_doc(doc_id, space_id, role) VALUES ('" + id + "', '" + space +
           "', '" + *c.shared + "')");
    }
    auto ro = repo_page_view(repo(), id);
    ASSERT_TRUE(ro) << c.name;
    EXPECT_EQ(*ro, c.read_only) << c.name;
    EXPECT_EQ(repo().open_pages.at(id).editor.read_only, c.read_only) << c.name;
  }
}

TEST_F(RepoTest, PageOfThePersonalSpaceWithoutRowIsEditable) {
  std::string id = make_page("P");
  exec("DELETE FROM space");
  auto ro = repo_page_view(repo(), id);
  ASSERT_TRUE(ro);
  EXPECT_FALSE(*ro);
}

TEST_F(RepoTest, GuestSharedDocQueryThatFailsIsReadOnly) {
  exec("ALTER TABLE shared_doc RENAME TO shared_gone");
  EXPECT_TRUE(repo_guest_read_only(repo(), "p", "guest"));
  EXPECT_FALSE(repo_guest_read_only(repo(), "p", "editor"));
}

TEST_F(RepoTest, BaseStateOnlyWithoutCheckpoints) {
  std::string with = make_page("A");
  std::string without = make_page("B");
  exec("INSERT INTO checkpoint(doc_id, kind, at) VALUES ('" + with + "', 'other', 1)");
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('fresh', 's', 'page', 0)");
  // A page row for a document never written: the index holds it, its state is NULL.
  exec(
      "INSERT INTO page(id, space_id, parent_kind, parent_id, parent_stamp, sort_key, title, "
      "created_at, updated_at) VALUES ('fresh', '" +
      repo().personal_space + "', 'space', '" + repo().personal_space + "', '', 'a0', '', 0, 0)");
  reopen();
  ASSERT_TRUE(repo_page_view(repo(), with));
  ASSERT_TRUE(repo_page_view(repo(), without));
  ASSERT_TRUE(repo_page_view(repo(), "fresh"));
  EXPECT_FALSE(repo().open_pages.at(with).base_state);
  ASSERT_TRUE(repo().open_pages.at(without).base_state);
  auto stored = db().prepare("SELECT state FROM doc WHERE id = ?1");
  ASSERT_TRUE(stored && stored->bind_text(1, without));
  ASSERT_EQ(*stored->step(), Step::Row);
  auto bytes = stored->column_blob(0);
  EXPECT_EQ(*repo().open_pages.at(without).base_state,
            std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_FALSE(repo().open_pages.at("fresh").base_state);
}

TEST_F(RepoTest, OpeningRefusals) {
  auto missing = repo_page_view(repo(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "página nope");
  std::string id = make_page("T");
  exec("UPDATE doc SET deleted = 1, state = NULL WHERE id = '" + id + "'");
  repo().doc_cache.clear();
  repo().lru.clear();
  auto tomb = repo_page_view(repo(), id);
  ASSERT_FALSE(tomb);
  EXPECT_EQ(tomb.error(), "página " + id);
}

TEST_F(RepoTest, OpeningSetsTheEntry) {
  std::string id = make_page("T");
  clock_.set(1'800'000'000'000);
  ASSERT_TRUE(repo_page_view(repo(), id));
  const OpenPage& page = repo().open_pages.at(id);
  EXPECT_EQ(page.opened_at, 1'800'000'000'000);
  EXPECT_EQ(page.first_touch, 0);
  EXPECT_EQ(page.last_touch, 0);
  EXPECT_FALSE(page.written);
  EXPECT_FALSE(page.needs_write);
  EXPECT_FALSE(page.applied);
  EXPECT_EQ(page.editor.actor, repo().actor);
}

// ---- Reading --------------------------------------------------------------------------------

TEST_F(RepoTest, ReadPageOfAnOpenPageShowsUnwrittenEdits) {
  std::string id = make_page("Hola");
  ASSERT_TRUE(repo_page_view(repo(), id));
  PageEditor& editor = repo().open_pages.at(id).editor;
  editor_insert_text(editor, TextTarget::title(), 4, " mundo");
  auto view = repo_read_page(repo(), id);
  ASSERT_TRUE(view);
  EXPECT_EQ(plain_text(view->title), "Hola mundo");
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Hola");
}

TEST_F(RepoTest, ReadPageOfOtherKindsOnlyWhenOpen) {
  std::string page = make_page("P");
  EXPECT_TRUE(repo_read_page(repo(), page));
  EXPECT_FALSE(repo_read_page(repo(), repo().personal_space)) << "space document";
  std::string user = repo_user_doc_id(repo());
  ASSERT_TRUE(
      repo_edit_doc(repo(), DocTarget{user, repo().personal_space, "user", true},
                    [](PageEditor& e) { editor_set(e, crdt_path2("pref", "x"), JsonValue(1)); }));
  EXPECT_FALSE(repo_read_page(repo(), user)) << "user document";
  EXPECT_FALSE(repo_read_page(repo(), "missing"));
  // An open entry is read whatever its row says.
  OpenPage open;
  open.editor = editor_new(doc_new(user), repo().actor, false);
  repo().open_pages.emplace(user, std::move(open));
  EXPECT_TRUE(repo_read_page(repo(), user));
}

TEST_F(RepoTest, ReadPageReturnsTheStateToTheCache) {
  std::string id = make_page("P");
  repo().doc_cache.clear();
  repo().lru.clear();
  ASSERT_TRUE(repo_read_page(repo(), id));
  EXPECT_TRUE(repo().doc_cache.contains(id));
  EXPECT_EQ(repo().lru.back(), id);
}

TEST_F(RepoTest, UserStateIsReadOnceAndReplacedByCommits) {
  UserDoc empty = repo_user_state(repo());
  EXPECT_TRUE(empty.favourites.empty());
  ASSERT_TRUE(repo().user_state);
  std::string user = repo_user_doc_id(repo());
  JsonObject fav;
  json_map_insert(fav, "k", JsonValue("a0"));
  ASSERT_TRUE(repo_edit_doc(
      repo(), DocTarget{user, repo().personal_space, "user", true},
      [&](PageEditor& e) { editor_set(e, crdt_path2("fav", "p1"), JsonValue(fav)); }));
  EXPECT_EQ(repo_user_state(repo()).favourites, std::vector<std::string>{"p1"});
  // Read from the database when nothing is cached.
  reopen();
  EXPECT_FALSE(repo().user_state);
  EXPECT_EQ(repo_user_state(repo()).favourites, std::vector<std::string>{"p1"});
}

TEST_F(RepoTest, UnreadableUserDocumentIsNotCachedAsEmpty) {
  std::string user = repo_user_doc_id(repo());
  exec("INSERT INTO doc(id, space_id, kind, key_ver, state) VALUES ('" + user +
       "', 's', 'user', 0, X'00FF00')");
  EXPECT_TRUE(repo_user_state(repo()).favourites.empty());
  EXPECT_FALSE(repo().user_state);
}

TEST_F(RepoTest, AttachmentFileNames) {
  const std::string hash(64, 'a');
  std::filesystem::create_directories(repo().attachments_dir);
  std::ofstream(repo().attachments_dir / hash) << "x";
  const std::string folder = std::string(63, 'b') + "c";
  std::filesystem::create_directories(repo().attachments_dir / folder);
  std::ofstream(dir_.path() / "secret") << "s";
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {hash, true},
      {std::string(64, 'd'), false},  // no such file
      {folder, false},                // a folder
      {std::string(64, 'A'), false},  // upper case
      {std::string(63, 'a'), false},  // too short
      {"../../secret", false},        // a path
      {"../" + std::string(61, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto path = repo_attachment_file(repo(), c.name);
    EXPECT_EQ(path.has_value(), c.found) << c.name;
    if (path) {
      EXPECT_EQ(*path, repo().attachments_dir / c.name);
    }
  }
}

// A content file replaced by a link (to anything outside the folder) is no local copy.
TEST_F(RepoTest, AttachmentFileThroughSymlinkIsRefused) {
  const std::string hash(64, 'e');
  std::ofstream(dir_.path() / "target") << "x";
  std::filesystem::create_symlink(dir_.path() / "target", repo().attachments_dir / hash);
  EXPECT_FALSE(repo_attachment_file(repo(), hash));
}

}  // namespace
}  // namespace vell::testing
