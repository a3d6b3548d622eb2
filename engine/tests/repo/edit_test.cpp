// The generic document edit and the operations built on it.
#include <gtest/gtest.h>

#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// Cases take the outbox row count before a call and compare it afterwards: an unchanged count
// means that nothing was committed, one more row means a single commit. Contents are then checked
// through stored(), which goes past the in-memory copy, or through the projected columns of the
// page, doc and space tables.
class EditTest : public RepoTest {
 protected:
  // Removes the id from both doc_cache and lru before the checkout, so that the state is read back
  // from the database and not from the memory of the edit under test. The two containers name the
  // same documents and have to be purged together. A failed checkout and a missing document both
  // come back as nullopt.
  std::optional<DocState> stored(std::string_view id) {
    repo().doc_cache.erase(std::string(id));
    std::erase(repo().lru, id);
    auto checked = repo_checkout_doc(repo(), id);
    if (!checked || !*checked) return std::nullopt;
    return std::move(**checked);
  }
  int64_t outbox() { return count("SELECT COUNT(*) FROM outbox"); }
};

// The value the callback returns comes out through repo_edit_doc even when the editor recorded no
// operation; in that case no outbox row and no event may appear.
TEST_F(EditTest, EditWithoutOperationsWritesNothing) {
  std::string id = make_page("P");
  const int64_t rows = outbox();
  // The result is dropped on purpose: this drains what make_page left behind, so that the take()
  // further down shows just what the edit emitted.
  take();
  auto value = repo_edit_doc(repo(), DocTarget{id, "", "page"}, [](PageEditor&) { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(outbox(), rows);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(repo().doc_cache.contains(id));
  // The checkout itself still counts as a use, and the most recently used document stands at the
  // back of lru.
  EXPECT_EQ(repo().lru.back(), id);
}

TEST_F(EditTest, EditOfAnOpenPageWritesItsPendingEditsInOneCommit) {
  std::string id = make_page("A");
  ASSERT_TRUE(repo_page_view(repo(), id));
  PageEditor& editor = repo().open_pages.at(id).editor;
  // Offset 1 is just after the "A", so the title becomes "Ab". The change so far lives in the open
  // editor alone; repo_touch_pending marks it as waiting for a commit.
  editor_insert_text(editor, TextTarget::title(), 1, "b");
  repo_touch_pending(repo(), id);
  const int64_t rows = outbox();
  // The callback runs on the editor of the open page, which already holds the title change. The
  // commit therefore carries both edits, and the page row shows "Ab" together with "b5".
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{id, "", "page"}, [](PageEditor& e) {
    editor_set(e, crdt_path2("m", "sort"), JsonValue("b5"));
  }));
  EXPECT_EQ(outbox(), rows + 1) << "one change for both edits";
  EXPECT_EQ(text("SELECT title || '|' || sort_key FROM page WHERE id = ?1", id), "Ab|b5");
  ASSERT_TRUE(repo().open_pages.contains(id));
  // Zero means that nothing is pending any more. If the commit left the earlier touch in place,
  // the page would be taken for unsaved.
  EXPECT_EQ(repo().open_pages.at(id).last_touch, 0);
  // While a page is open its state is held in open_pages. A second copy in doc_cache could fall
  // behind the editor and be read in its place.
  EXPECT_FALSE(repo().doc_cache.contains(id));
  // The edit joined the page's undo history.
  EXPECT_FALSE(repo().open_pages.at(id).editor.undo_stack.empty());
}

TEST_F(EditTest, BackEndEditsReachAReadOnlyOpenPage) {
  std::string id = make_page("A");
  // The lock is written while the page is closed, because read_only is decided when the page is
  // opened.
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{id, "", "page"}, [](PageEditor& e) {
    editor_set(e, crdt_path2("m", "locked"), JsonValue(true));
  }));
  auto ro = repo_page_view(repo(), id);
  ASSERT_TRUE(ro && *ro);
  // repo_edit_doc has to get through although the open editor is read-only; otherwise a locked
  // page that is open could not be unlocked.
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{id, "", "page"}, [](PageEditor& e) {
    editor_set(e, crdt_path2("m", "locked"), JsonValue(false));
  }));
  EXPECT_TRUE(repo().open_pages.at(id).editor.read_only) << "the opening's decision stays";
  // The stored state is unlocked while the open editor remains read-only: the two differ until the
  // page is opened again.
  auto state = stored(id);
  ASSERT_TRUE(state);
  EXPECT_FALSE(doc_page_view(*state).locked);
}

// updated_at comes from the time of the operations, not from the time of the commit. The clock
// moves on by 60'000 after the operation is made, and the row still shows 1'710'000'000'000.
TEST_F(EditTest, TimeStampIsTheNewestChangeTime) {
  std::string id = make_page("A");
  clock_.set(1'710'000'000'000);
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{id, "", "page"}, [&](PageEditor& e) {
    editor_set(e, crdt_path2("m", "sort"), JsonValue("c0"));
    clock_.advance(60'000);
  }));
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 1'710'000'000'000);
  // The fifth field of DocTarget replaces the clock for this edit. The value 99 is far older than
  // the stored time and is written all the same, so updated_at may go backwards.
  ASSERT_TRUE(repo_edit_doc(
      repo(), DocTarget{id, "", "page", false, int64_t{99}},
      [&](PageEditor& e) { editor_set(e, crdt_path2("m", "sort"), JsonValue("c1")); }));
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 99);
}

TEST_F(EditTest, Refusals) {
  // The row is inserted directly as a deleted document, so no page index entry or state stands
  // behind it.
  exec("INSERT INTO doc(id, space_id, kind, key_ver, deleted) VALUES ('tomb', 's', 'page', 1, 1)");
  auto set = [](PageEditor& e) { editor_set(e, crdt_path2("m", "x"), JsonValue(1)); };
  // The fourth field says whether a missing document may be created. With false the edit is
  // refused, and the last check of this case makes sure that the refused edit left no doc row.
  auto missing = repo_edit_doc(repo(), DocTarget{"none", "s", "page", false}, set);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no existe el doc none");
  // Permission to create does not bring a deleted document back: the tombstone is found first and
  // the edit is refused even with true.
  auto tomb = repo_edit_doc(repo(), DocTarget{"tomb", "s", "page", true}, set);
  ASSERT_FALSE(tomb);
  EXPECT_EQ(tomb.error(), "doc tomb borrado");
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = 'none'"), 0);
}

TEST_F(EditTest, CreatedRowRemainsWithoutStateWhenTheCommitFails) {
  // The trigger aborts each insert into outbox, so the commit fails after the doc row has already
  // been created.
  exec("CREATE TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto done =
      repo_edit_doc(repo(), DocTarget{"n1", repo().personal_space, "page", true},
                    [](PageEditor& e) { editor_set(e, crdt_path2("m", "x"), JsonValue(1)); });
  ASSERT_FALSE(done);
  // The row stays behind with a NULL state. Later readers have to accept that, and the checkout
  // below gives an empty document, not an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = 'n1' AND state IS NULL"), 1);
  // A cached copy would show the register that was never stored.
  EXPECT_FALSE(repo().doc_cache.contains("n1"));
  auto state = stored("n1");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->registers.empty());
}

// An id can be taken in two ways: by a page that is in the index, and by a bare doc row that the
// index knows nothing about. Both are refused before anything reaches the outbox.
TEST_F(EditTest, CreatePageRefusesAnExistingId) {
  std::string indexed = make_page("A");
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('rowonly', 's', 'page', 0)");
  auto init = [](PageEditor&, const NewPage&) {};
  for (const std::string& id : {indexed, std::string("rowonly")}) {
    const int64_t rows = outbox();
    auto created = repo_create_page_doc(repo(), ParentRef{ParentKind::Space, repo().personal_space},
                                        id, std::nullopt, init);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "ya existe " + id);
    EXPECT_EQ(outbox(), rows);
  }
}

TEST_F(EditTest, NewPagesGoAfterTheLastLiveChildOfTheirParent) {
  std::string a = make_page("A");
  std::string b = make_page("B");
  std::string child = make_page("C", ParentRef{ParentKind::Page, a});
  // The references are taken after the last make_page, so by_id does not grow while they are held.
  const PageMeta& ma = repo().page_index.by_id.at(a);
  const PageMeta& mb = repo().page_index.by_id.at(b);
  const PageMeta& mc = repo().page_index.by_id.at(child);
  EXPECT_LT(ma.sort_key, mb.sort_key);
  EXPECT_EQ(mc.parent_kind, ParentKind::Page);
  EXPECT_EQ(mc.parent_id, a);
  // The ParentRef names just the parent page; the new page gets its space from that parent.
  EXPECT_EQ(mc.space_id, repo().personal_space);
  EXPECT_EQ(mc.created_by, repo().user_id);
  EXPECT_EQ(mc.created_at, *clock_.now);
}

TEST_F(EditTest, StickyNotes) {
  const ParentRef root{ParentKind::Space, repo().personal_space};
  // The root is a page of its own, and its returned id is used as the parent of the notes created
  // next.
  auto sticky_root = repo_create_sticky_root(
      repo(),
      StickyPlace{root, "Notas", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt});
  ASSERT_TRUE(sticky_root) << sticky_root.error();
  const ParentRef under{ParentKind::Page, *sticky_root};
  auto first = repo_create_sticky_note(
      repo(), StickyPlace{under, "", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      "s1", "yellow");
  ASSERT_TRUE(first);
  auto second = repo_create_sticky_note(
      repo(),
      StickyPlace{under, "Dos", IconValue{IconValue::Kind::Emoji, "📌"}, std::nullopt,
                  std::string("fixed-id"), false, std::nullopt},
      "s2", "blue");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "fixed-id");
  // In StickyPlace the sixth field asks for the end of the list. The second note passes false and
  // names no sibling, so it gets a key below that of the first note although it was created later.
  EXPECT_LT(repo().page_index.by_id.at(*second).sort_key,
            repo().page_index.by_id.at(*first).sort_key)
      << "not at the end and no sibling: first";

  auto root_state = stored(*sticky_root);
  ASSERT_TRUE(root_state);
  EXPECT_TRUE(doc_page_view(*root_state).sticky_root);
  auto note = stored(*first);
  ASSERT_TRUE(note);
  PageView view = doc_page_view(*note);
  // A note made without an icon has no icon register to read, in contrast to a space, where a
  // missing icon is written as null.
  EXPECT_FALSE(reg_get(*note, crdt_path2("m", "icon")));
  EXPECT_EQ(plain_text(view.title), "");
  EXPECT_FALSE(view.sticky_root);
  ASSERT_TRUE(view.sticky);
  // The comparison is on serialized text, so the order of the keys, id before color, is checked
  // too.
  EXPECT_EQ(json_to_vec(JsonValue(*view.sticky)), R"({"id":"s1","color":"yellow"})");
  EXPECT_EQ(json_to_vec(*reg_get(*note, crdt_path2("m", "created"))),
            R"({"at":)" + std::to_string(*clock_.now) + R"(,"by":")" + repo().user_id + R"("})");
  auto with_icon = stored(*second);
  ASSERT_TRUE(with_icon);
  EXPECT_TRUE(doc_page_view(*with_icon).icon);

  // Edit: new title, one block removed, blocks added after another.
  ASSERT_TRUE(repo_edit_sticky_note(
      repo(), *second, false, "", {},
      std::vector<StickyAddition>{
          {std::nullopt, {block_spec_paragraph("uno"), block_spec_paragraph("dos")}}}));
  auto added = stored(*second);
  ASSERT_TRUE(added);
  PageView before = doc_page_view(*added);
  ASSERT_EQ(before.roots.size(), 2u);
  // The engine gives the blocks their ids, so they are read back from storage before the next edit
  // can name them.
  const std::string first_block = before.roots[0];
  const std::string second_block = before.roots[1];
  // One call sets the title, removes "uno" and adds "tres" after "dos". The roots go from uno, dos
  // to dos, tres, so the count stays at two and the order has to be checked as well. The flag
  // before the title says whether to set it; the call above passed false and an empty title.
  ASSERT_TRUE(repo_edit_sticky_note(
      repo(), *second, true, "Nuevo", std::vector<std::string>{first_block},
      std::vector<StickyAddition>{{second_block, {block_spec_paragraph("tres")}}}));
  auto edited = stored(*second);
  ASSERT_TRUE(edited);
  PageView after = doc_page_view(*edited);
  EXPECT_EQ(plain_text(after.title), "Nuevo");
  ASSERT_EQ(after.roots.size(), 2u);
  EXPECT_EQ(after.roots[0], second_block);
  EXPECT_EQ(plain_text(*after.blocks.at(after.roots[1]).text), "tres");

  auto unknown = repo_edit_sticky_note(repo(), "nope", true, "x", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "página nope");
}

TEST_F(EditTest, SpaceMetaCreatesTheDocumentAndWritesNullIcon) {
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('t1', 'team', 'owner', 0)");
  // No document exists for the space yet, just its row. The call creates one under the id of the
  // space itself, with kind "space".
  ASSERT_TRUE(repo_set_space_meta(repo(), "t1", "Equipo", std::nullopt));
  EXPECT_EQ(text("SELECT kind || '|' || space_id FROM doc WHERE id = 't1'"), "space|t1");
  auto state = stored("t1");
  ASSERT_TRUE(state);
  // The register map is searched directly, because the point is to tell a register that holds null
  // from a register that is absent.
  auto icon = state->registers.find(crdt_path2("s", "icon"));
  ASSERT_NE(icon, state->registers.end());
  EXPECT_TRUE(icon->second.value.is_null());
  EXPECT_EQ(text("SELECT name FROM space WHERE id = 't1'"), "Equipo");
}

TEST_F(EditTest, SpaceRegistersInOrder) {
  // The name occurs twice. The registers are applied in list order within one call, so the later
  // "Dos" has to win over "Uno".
  std::vector<std::pair<ContainerPath, JsonValue>> regs = {
      {crdt_path2("s", "name"), JsonValue("Uno")},
      {crdt_path2("s", "name"), JsonValue("Dos")},
      {crdt_path2("s", "trash_days"), JsonValue(30)},
  };
  ASSERT_TRUE(repo_set_space_registers(repo(), "t2", regs));
  auto state = stored("t2");
  ASSERT_TRUE(state);
  EXPECT_EQ(read_space_doc(*state).name, "Dos");
  EXPECT_EQ(read_space_doc(*state).trash_days, 30);
}

}  // namespace
}  // namespace vell::testing
