// The page session commands on a real repository: opening and closing with its count, the
// write and checkpoint of the last close, and the open-page answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/commands.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// Drives the page functions directly on a test repository, then reads back what they left: the
// count in `open_pages`, and rows in `checkpoint`, `outbox` and `kv`. The helpers give the tests
// one way to read each of these. Open raises the count and close lowers it, while get and edit
// load a closed page with count 1, so each sequence of calls has to be followed with that count in
// mind. The derived fixture at the end sends the same work through registered command bodies,
// looked up by name, and also tracks the step a body leaves for later.
class PageSessionTest : public testing::RepoTest {
 protected:
  // Answers 0 for a page with no entry at all, so tests that need the entry to be gone also check
  // `contains`.
  int32_t open_count(const std::string& id) {
    auto it = repo().open_pages.find(id);
    return it == repo().open_pages.end() ? 0 : it->second.open_count;
  }
  int64_t checkpoints(const std::string& id) {
    return count("SELECT COUNT(*) FROM checkpoint WHERE doc_id = '" + id + "'");
  }
  // Counts rows for the whole repository, not for one page. The tests therefore compare it with an
  // earlier reading and not with a fixed number.
  int64_t outbox() { return count("SELECT COUNT(*) FROM outbox"); }
  // An empty optional means that no visit was noted for the id.
  std::optional<std::string> visited(const std::string& id) {
    return text("SELECT value FROM kv WHERE key = ?1", "visited:" + id);
  }
  // One typed letter at the end of the title, the way the page sends it.
  void type_title(const std::string& id) {
    JsonValue ops = *json_from_slice(R"([{"op":"ins","r":{"t":"title"},"at":0,"text":"x"}])");
    auto r = page_edit_in_repo(repo(), id, *ops.as_array());
    // `ASSERT_TRUE` needs a void function and returns only from this helper. After a failed edit
    // the calling test is marked failed but goes on.
    ASSERT_TRUE(r) << r.error();
  }
  std::string keys(const JsonValue& v) {
    std::string out;
    // Keys are joined in the object's own order, for example `id,title`, so comparing the string
    // checks the order as well as the names.
    for (const auto& [k, x] : *v.as_object()) out += (out.empty() ? "" : ",") + k;
    return out;
  }
};

TEST_F(PageSessionTest, OpenAndCloseCountViews) {
  const std::string id = make_page("Uno");
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  EXPECT_EQ(open_count(id), 2);

  ASSERT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_EQ(open_count(id), 1);
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  // The last close removes the entry. `open_count` would give 0 for an entry left behind too, so
  // it could not show this.
  EXPECT_FALSE(repo().open_pages.contains(id));
  // Read after the last close, so that rows written by that close are not charged to the extra
  // close below, which must succeed and add nothing.
  const int64_t written = outbox();
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_FALSE(repo().open_pages.contains(id));
  EXPECT_EQ(outbox(), written);
}

TEST_F(PageSessionTest, GetOpensAClosedPageButNeverCountsOrNotesAVisit) {
  const std::string id = make_page("Uno");
  auto got = page_get_in_repo(repo(), id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->is_object());
  // Get found no entry and loaded the page with count 1. The second get finds it open and leaves
  // the count at 1.
  EXPECT_EQ(open_count(id), 1);
  ASSERT_TRUE(page_get_in_repo(repo(), id));
  EXPECT_EQ(open_count(id), 1);
  EXPECT_FALSE(visited(id));

  // An edit opens a closed page with count 1 too, and a get leaves an open count alone.
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  type_title(id);
  EXPECT_EQ(open_count(id), 1);
  // The edit left count 1, this open makes it 2, and the get that follows does not change it.
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  ASSERT_TRUE(page_get_in_repo(repo(), id));
  EXPECT_EQ(open_count(id), 2);
  // The visit is stored as the clock's value in decimal text. The test clock is not advanced here,
  // so the match can be exact.
  EXPECT_EQ(visited(id), std::to_string(*clock_.now));
}

TEST_F(PageSessionTest, UnknownPageIsRefusedWithoutAVisit) {
  // Both functions share one signature, so the list holds plain function pointers and the same
  // checks run for each.
  for (auto open : {page_open_in_repo, page_get_in_repo}) {
    auto r = open(repo(), "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "página nope");
  }
  EXPECT_FALSE(visited("nope"));
  // With no operations in the array, the refusal can only come from the missing page and not from
  // a bad operation.
  JsonValue ops = JsonValue::array();
  auto edited = page_edit_in_repo(repo(), "nope", *ops.as_array());
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "página nope");
}

TEST_F(PageSessionTest, CloseAndFlushOfAPageThatIsNotOpenWriteNothing) {
  const std::string id = make_page("Uno");
  const int64_t before = outbox();
  EXPECT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_TRUE(page_flush_in_repo(repo(), id));
  // Flush accepts even an id that does not exist, unlike open, get and edit, which refuse it with
  // an error.
  EXPECT_TRUE(page_flush_in_repo(repo(), "nope"));
  EXPECT_EQ(outbox(), before);
  EXPECT_FALSE(repo().open_pages.contains(id));
}

TEST_F(PageSessionTest, FlushWritesTheWaitingEdits) {
  const std::string id = make_page("Uno");
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  JsonValue ops = *json_from_slice(R"([{"op":"new","spec":{"t":"p","text":"cuerpo"}}])");
  ASSERT_TRUE(page_edit_in_repo(repo(), id, *ops.as_array()));
  // Read after the edit, so the one row added below belongs to the flush alone.
  const int64_t before = outbox();
  // `last_touch` is above zero while an edit waits to be written and goes back to 0 once the flush
  // has written it. The page itself stays open with its count unchanged.
  EXPECT_GT(repo().open_pages.at(id).last_touch, 0);
  ASSERT_TRUE(page_flush_in_repo(repo(), id));
  EXPECT_EQ(outbox(), before + 1);
  EXPECT_EQ(repo().open_pages.at(id).last_touch, 0);
  EXPECT_EQ(open_count(id), 1);
}

TEST_F(PageSessionTest, LastCloseOfAnEditedPageTakesACheckpointOncePerInterval) {
  const std::string id = make_page("Uno");
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  type_title(id);
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_EQ(checkpoints(id), 0) << "a view is still open";
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  // Later steps are compared with this number, so the test does not depend on how many rows the
  // first checkpoint leaves.
  const int64_t first = checkpoints(id);
  EXPECT_GT(first, 0);
  // Besides the checkpoint rows, the close leaves a mark in `kv` under `cpreq:` and the page id.
  EXPECT_EQ(text("SELECT value FROM kv WHERE key = ?1", "cpreq:" + id), "1");

  // Not edited: no checkpoint.
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_EQ(checkpoints(id), first);

  // Edited again inside the interval: none either.
  clock_.advance(kLocalCheckpointIntervalMs - 1);
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  type_title(id);
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_EQ(checkpoints(id), first);

  clock_.advance(1);
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  // The page is edited again in this session, because a close without an edit takes no checkpoint
  // however much time has passed.
  type_title(id);
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  EXPECT_EQ(checkpoints(id), first + 1);
}

TEST_F(PageSessionTest, OpenPageAnswerKeysAndValues) {
  const std::string id = make_page("Uno");
  auto opened = page_open_in_repo(repo(), id);
  ASSERT_TRUE(opened) << opened.error();
  // The whole key list is compared as one string, so adding, dropping or moving a key in the
  // answer changes this expectation.
  EXPECT_EQ(keys(*opened),
            "id,title,icon,cover,parent,fullWidth,smallText,locked,font,reminder,sourceUrl,"
            "created,isDb,isTemplate,origin,dock,trashedAt,tags,roots,blocks,atts,readOnly,role,"
            "spaceId,canUndo,canRedo,localAtts");
  EXPECT_EQ(json_to_vec(*opened->get("title")), R"([{"t":"Uno"}])");
  EXPECT_EQ(json_to_vec(*opened->get("readOnly")), "false");
  EXPECT_EQ(json_to_vec(*opened->get("role")), R"("owner")");
  // `make_page` was given no parent, and the page belongs to the personal space.
  EXPECT_EQ(*opened->get("spaceId")->as_string(), repo().personal_space);
  EXPECT_EQ(json_to_vec(*opened->get("canUndo")), "false");
  EXPECT_EQ(json_to_vec(*opened->get("canRedo")), "false");
  EXPECT_EQ(json_to_vec(*opened->get("localAtts")), "[]");

  type_title(id);
  JsonValue after = open_page_json(repo(), id);
  EXPECT_EQ(json_to_vec(*after.get("canUndo")), "true");
  EXPECT_EQ(json_to_vec(*after.get("canRedo")), "false");

  EXPECT_TRUE(open_page_json(repo(), "nope").is_null());
  ASSERT_TRUE(page_close_in_repo(repo(), id));
  // `open_page_json` does not load pages: one that exists but is closed gives null, just like an
  // unknown id.
  EXPECT_TRUE(open_page_json(repo(), id).is_null());
}

TEST_F(PageSessionTest, RoleAndSpaceOfTheIndexEntry) {
  ASSERT_TRUE(repo_create_space(repo(), "team1", "team", "reader", std::nullopt, std::nullopt));
  ASSERT_TRUE(repo_create_space(repo(), "team2", "team", "editor", std::nullopt, std::nullopt));
  struct Case {
    const char* space;
    const char* role;
    bool read_only;
  };
  // The role given to the space decides the flag: `reader` makes the page read-only, `editor` does
  // not.
  for (const Case& c : {Case{"team1", "reader", true}, Case{"team2", "editor", false}}) {
    SCOPED_TRACE(c.space);
    const std::string id = make_page("t", ParentRef{ParentKind::Space, c.space});
    auto opened = page_open_in_repo(repo(), id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened->get("role")->as_string(), c.role);
    EXPECT_EQ(*opened->get("spaceId")->as_string(), c.space);
    EXPECT_EQ(opened->get("readOnly")->as_bool(), c.read_only);
  }

  // An open page that the index does not hold.
  OpenPage loose_page;
  loose_page.editor = editor_new(doc_new("loose"), 1, false);
  // The page is put straight into the map, so it has an editor but no index entry. The role then
  // becomes an empty string while the space becomes null.
  repo().open_pages.emplace("loose", std::move(loose_page));
  JsonValue loose = open_page_json(repo(), "loose");
  EXPECT_EQ(json_to_vec(*loose.get("role")), R"("")");
  EXPECT_TRUE(loose.get("spaceId")->is_null());
}

TEST_F(PageSessionTest, LocalAttachmentsAreThoseWithAFile) {
  const std::string id = make_page("Uno");
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  const std::string present(64, 'a');
  const std::string missing(64, 'b');
  std::filesystem::create_directories(repo().attachments_dir);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // answer is built. Its content does not hash to its name, yet the attachment is listed: what
  // counts is that a file with that name exists.
  std::ofstream(repo().attachments_dir / present) << "x";
  PageEditor& editor = repo().open_pages.at(id).editor;
  auto att = [](const std::string& sha) {
    return *json_from_slice(R"({"name":"n","mime":"m","size":1,"sha256":")" + sha + R"("})");
  };
  // Keys in "atts" order, which is ascending order of id.
  editor_set(editor, crdt_path2("att", "z"), att(present));
  editor_set(editor, crdt_path2("att", "m"), att(missing));
  editor_set(editor, crdt_path2("att", "c"), att(present));
  JsonValue page = open_page_json(repo(), id);
  EXPECT_EQ(json_to_vec(*page.get("localAtts")), R"(["c","z"])");
}

// The open-page answer written as text is the value's text, byte for byte: every key the
// answer appends (read-only flag, role, space, undo and redo, local attachments), a page the
// index does not hold, a closed page and an unknown id.
std::string open_text(Repo& repo, const std::string& id) {
  std::string out = "x";  // appended to what is there
  open_page_text(out, repo, id);
  // Dropping the first character also proves that the text was appended. Had the function replaced
  // the string, `null` would come back as `ull`.
  return out.substr(1);
}

TEST_F(PageSessionTest, TheOpenPageTextIsTheValuesText) {
  ASSERT_TRUE(repo_create_space(repo(), "team1", "team", "reader", std::nullopt, std::nullopt));
  // Quotes and a non-ASCII letter make both ways of writing the answer go through their string
  // escaping.
  const std::string id = make_page("Uno \"dos\" \u00e9");
  const std::string reader = make_page("t", ParentRef{ParentKind::Space, "team1"});
  ASSERT_TRUE(page_open_in_repo(repo(), id));
  ASSERT_TRUE(page_open_in_repo(repo(), reader));
  // Compares the two forms in the page's present state, so it is called again after each change
  // that can alter the answer.
  auto same = [&](const std::string& which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(open_text(repo(), which), json_to_vec(open_page_json(repo(), which)));
  };
  same(id);
  same(reader);
  type_title(id);
  same(id);

  const std::string present(64, 'a');
  const std::string missing(64, 'b');
  std::filesystem::create_directories(repo().attachments_dir);
  std::ofstream(repo().attachments_dir / present) << "x";
  PageEditor& editor = repo().open_pages.at(id).editor;
  auto att = [](const std::string& sha) {
    return *json_from_slice(R"({"name":"n","mime":"m","size":1,"sha256":")" + sha + R"("})");
  };
  editor_set(editor, crdt_path2("att", "z"), att(present));
  same(id);
  // With only z the list has one entry. Adding a missing m and a present c makes the text writer
  // skip one and separate two.
  editor_set(editor, crdt_path2("att", "m"), att(missing));
  editor_set(editor, crdt_path2("att", "c"), att(present));
  same(id);
  editor_undo_redo(editor, true);
  same(id);

  OpenPage loose_page;
  loose_page.editor = editor_new(doc_new("loose"), 1, false);
  repo().open_pages.emplace("loose", std::move(loose_page));
  same("loose");
  same("nope");
  // The comparison in `same` would also pass if both forms were wrong in the same way, so the
  // literal is checked once.
  EXPECT_EQ(open_text(repo(), "nope"), "null");
  ASSERT_TRUE(page_close_in_repo(repo(), reader));
  same(reader);
}

// ---- By name, through the registered bodies -------------------------------------------------

class PageSessionCommandsTest : public PageSessionTest {
 protected:
  void SetUp() override {
    PageSessionTest::SetUp();
    register_page_session_commands(registry_);
    // Only the account id is filled in. The bodies get the repository from `call.repo_ptr`, which
    // `run` sets.
    session_ = std::make_shared<AccountSession>();
    session_->account_id = "acct";
  }

  // The answer as compact JSON or "error: " and the rejection; runs the unlocked step too.
  std::string run(std::string_view name, std::string_view args) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return "no such command";
    auto parsed = json_from_slice(args);
    if (!parsed) return "bad test JSON";
    auto decoded = CommandArgs::decode(*spec, std::move(*parsed));
    if (!decoded) return "error: " + decoded.error();
    AccountCall call;
    call.spec = spec;
    call.args = std::move(*decoded);
    call.session = session_;
    call.repo_ptr = &repo();
    CommandResult result = registry_.binding(*spec).account(call);
    // A body may leave a follow-up in `call.after`. It takes the body's result and returns the
    // final one, so it has to run before the answer is read.
    if (call.after) {
      ++unlocked_steps_;
      result = (*call.after)(std::move(result));
    }
    // A rejection is written as JSON, so its text appears in quotes, while a decoding error above
    // is added as plain text.
    if (!result) return "error: " + json_to_vec(result.error().value);
    return json_to_vec(*result);
  }

  CommandRegistry registry_;
  std::shared_ptr<AccountSession> session_;
  // Adds up over all the `run` calls of one test, so the expected values grow and are not reset
  // between commands.
  int unlocked_steps_ = 0;
};

TEST_F(PageSessionCommandsTest, BodiesAnswerAndWakeOnlyAfterOpenAndClose) {
  const std::string id = make_page("Uno");
  const std::string args = R"({"account":"acct","id":")" + id + R"("})";
  for (const char* name : {"page_get", "page_open", "page_close", "page_flush", "page_edit"}) {
    EXPECT_TRUE(registry_.bound(name)) << name;
  }
  // Seven characters are exactly `{"id":"`, enough to show that a page was answered.
  EXPECT_EQ(run("page_get", args).substr(0, 7), R"({"id":")");
  EXPECT_EQ(unlocked_steps_, 0);
  EXPECT_EQ(run("page_open", args).substr(0, 7), R"({"id":")");
  EXPECT_EQ(unlocked_steps_, 1);
  EXPECT_EQ(run("page_flush", args), "null");
  EXPECT_EQ(run("page_close", args), "null");
  EXPECT_EQ(unlocked_steps_, 2);
  EXPECT_EQ(run("page_open", R"({"account":"acct","id":"nope"})"), R"(error: "página nope")");
  // The refused open left no follow-up, so the number stays at 2.
  EXPECT_EQ(unlocked_steps_, 2);

  // The get and the open brought the count to 2 and one close left 1, so the edit finds the page
  // open. Position 3 is just after `Uno`, which gives `Uno!`.
  const std::string edit = R"({"account":"acct","id":")" + id +
                           R"(","ops":[{"op":"ins","r":{"t":"title"},"at":3,"text":"!"}]})";
  EXPECT_EQ(run("page_edit", edit),
            R"({"results":[null],"blocks":{},"canUndo":true,"canRedo":false,)"
            R"("title":[{"t":"Uno!"}]})");
  // This is refused while the arguments are decoded, before the command body is called.
  EXPECT_EQ(run("page_edit", R"({"account":"acct","id":")" + id + R"("})"),
            "error: invalid args `ops` for command `page_edit`: command page_edit missing required "
            "key ops");
}

}  // namespace
}  // namespace vell
