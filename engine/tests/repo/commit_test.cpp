// Committing documents: the stored state, the outbox rows and the projections of each kind.
#include <gtest/gtest.h>

#include "crdt/change.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

using Kind = RepoChange::Kind;

// Shared base for the commit tests. Edits go through repo_edit_doc, so a test sees the same path
// from editor to stored state, outbox and projection, while some tests below call the commit
// functions directly to control the changes, the stamp or the failure.
class CommitTest : public RepoTest {
 protected:
  // Runs fn on an editor for the document and commits what it did. The id may be one that has no
  // document yet, as with "s1" further down. A failure comes back as the bare message, without
  // telling which stage failed; tests that need that call repo_commit_doc_staged.
  std::expected<void, std::string> edit(std::string_view id, std::string_view kind,
                                        const std::function<void(PageEditor&)>& fn) {
    return repo_edit_doc(repo(), DocTarget{id, repo().personal_space, kind, true}, fn);
  }

  std::string user_doc() { return repo_user_doc_id(repo()); }
};

TEST_F(CommitTest, StoredStateRoundTrips) {
  std::string id = make_page("Título");
  ASSERT_TRUE(edit(id, "page", [](PageEditor& e) {
    editor_new_blocks(
        e, std::nullopt, std::nullopt,
        std::vector<BlockSpec>{block_spec_paragraph("uno"), block_spec_paragraph("dos")});
  }));
  std::vector<uint8_t> bytes = stored_state(id);
  // Raw DEFLATE of the snapshot's JSON.
  auto inflated = inflate_bounded(bytes, kMaxStateBytes);
  ASSERT_TRUE(inflated);
  std::string json(inflated->begin(), inflated->end());
  ASSERT_TRUE(snapshot_from_json_bytes(json));
  auto state = decode_doc_state(bytes);
  ASSERT_TRUE(state) << state.error();
  PageView view = doc_page_view(*state);
  EXPECT_EQ(plain_text(view.title), "Título");
  EXPECT_EQ(view.roots.size(), 2u);
  // Encoding the decoded state gives the very same bytes, so the encoding has to be deterministic:
  // a different key order or compression setting on the second pass would fail here.
  EXPECT_EQ(encode_doc_state(*state), bytes);
}

// One case for each layer of decoding: bytes that don't inflate, JSON cut off in the middle, JSON
// that is well formed but has a number where the registers belong, and text that inflates well but
// isn't UTF-8.
TEST_F(CommitTest, DecodeErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error_prefix;
  };
  std::string not_json = "{\"format\":1,";
  std::string bad_snapshot = R"({"format":1,"doc":"d","vv":{},"lamport":0,"registers":5})";
  const Case cases[] = {
      {{0xff, 0x00, 0x12}, "bad compressed data"},
      {deflate_bytes(bytes_of(not_json)), "instantánea ilegible: "},
      {deflate_bytes(bytes_of(bad_snapshot)), "instantánea ilegible: "},
      {deflate_bytes(bytes_of("\xff\xfe")), "invalid utf-8"},
  };
  for (const Case& c : cases) {
    auto state = decode_doc_state(c.bytes);
    ASSERT_FALSE(state);
    // rfind with position 0 is a starts-with test. The rest of the message is left open because it
    // carries the detail of the failure.
    EXPECT_EQ(state.error().rfind(c.error_prefix, 0), 0u) << state.error();
  }
}

TEST_F(CommitTest, StateColumnsAndOutboxRows) {
  std::string id = make_page("");
  take();
  // A fixed time lets the test compare both the row's created_at and the time inside the change
  // with an exact number.
  clock_.set(1'750'000'000'000);
  ASSERT_TRUE(edit(id, "page", [](PageEditor& e) {
    // The batch joins the three edits into a single change, hence one outbox row with three
    // operations and one run of counters.
    editor_batch(e, [&] {
      editor_set(e, crdt_path2("m", "icon"), JsonValue(icon_value({IconValue::Kind::Emoji, "x"})));
      editor_insert_text(e, TextTarget::title(), 0, "héllo");
      editor_set(e, crdt_path2("m", "full_width"), JsonValue(true));
    });
  }));
  auto row = db().prepare(
      "SELECT ctr, n, kv, data, sig, created_at, actor, space_id, attempts, rejected FROM outbox "
      "WHERE doc_id = ?1 ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(row && row->bind_text(1, id));
  ASSERT_EQ(*row->step(), Step::Row);
  // Actor and first counter are handed to the parser from outside the blob; here the counter comes
  // from the row's ctr column.
  auto change =
      change_from_json_bytes(row->column_blob_view(3), repo().actor, row->column_int64(0));
  ASSERT_TRUE(change) << change.error();
  EXPECT_EQ(change->ops.size(), 3u);
  // A text insertion takes one counter per character, not per byte: "héllo" is six bytes in UTF-8
  // but counts five. Each of the two set operations takes one.
  EXPECT_EQ(row->column_int64(1), 7) << "1 + five characters + 1";
  EXPECT_EQ(row->column_int64(2), 0);
  EXPECT_EQ(row->column_blob(4).size(), 0u);
  // The size check alone would also pass for NULL, so the column type is checked too: an unsigned
  // change stores an empty blob.
  EXPECT_EQ(row->column_type(4), SQLITE_BLOB);
  EXPECT_EQ(row->column_int64(5), 1'750'000'000'000);
  EXPECT_EQ(row->column_text(6), actor_to_hex(repo().actor));
  EXPECT_EQ(row->column_text(7), repo().personal_space);
  EXPECT_EQ(row->column_int64(8), 0);
  EXPECT_TRUE(row->column_is_null(9));
  EXPECT_EQ(change->time, 1'750'000'000'000);

  auto doc = db().prepare("SELECT vv, lamport, next_ctr FROM doc WHERE id = ?1");
  ASSERT_TRUE(doc && doc->bind_text(1, id));
  ASSERT_EQ(*doc->step(), Step::Row);
  auto state = decode_doc_state(stored_state(id));
  ASSERT_TRUE(state);
  // The doc row repeats values that also live inside the compressed state. They must match it,
  // with next_ctr one past the highest counter the state has seen from this actor.
  EXPECT_EQ(doc->column_text(0), json_to_vec(JsonValue(vv_to_json(state->vv))));
  EXPECT_EQ(doc->column_int64(1), state->max_lamport);
  EXPECT_EQ(doc->column_int64(2), state->vv.get(repo().actor) + 1);
  // A row covers the counters from ctr to ctr + n - 1, so ctr + n is the next free one. With ctr
  // 10 and n 7, the row ends at 16 and next_ctr must be 17.
  EXPECT_EQ(count("SELECT MAX(ctr + n) FROM outbox WHERE doc_id = '" + id + "'"),
            doc->column_int64(2))
      << "counters run on without a gap";
}

// An insertion of no characters still takes one counter. If n were 0, the row at 100 would give
// 100 + 0 as the next free counter, and two changes could share it.
TEST_F(CommitTest, EmptyTextInsertionCountsOne) {
  std::string id = make_page("T");
  auto checked = repo_checkout_doc(repo(), id);
  ASSERT_TRUE(checked && *checked);
  DocState state = std::move(**checked);
  DocChange change;
  change.actor = repo().actor;
  // A counter picked by hand, so that the query at the end finds this row by number.
  change.ctr = 100;
  change.lamport = 100;
  change.time = 5;
  change.ops.push_back(DocOp{OpIns{crdt_path1("title"), std::nullopt, Side::R, std::string(), {}}});
  std::vector<DocChange> changes{std::move(change)};
  ASSERT_TRUE(repo_commit_doc(repo(), id, state, changes, true, 5, repo().user_id));
  EXPECT_EQ(count("SELECT n FROM outbox WHERE ctr = 100"), 1);
}

TEST_F(CommitTest, CommitWithoutChangesRewritesStateAndProjectionOnly) {
  std::string id = make_page("Viejo");
  auto checked = repo_checkout_doc(repo(), id);
  ASSERT_TRUE(checked && *checked);
  DocState state = std::move(**checked);
  // The checkout above has to come first, as it takes the good state into memory. The row and the
  // stored state are then spoiled, so that whatever is right afterwards must have been written by
  // the commit.
  exec("UPDATE page SET title = 'borrado' WHERE id = '" + id + "'");
  exec("UPDATE doc SET state = NULL WHERE id = '" + id + "'");
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  take();
  ASSERT_TRUE(repo_commit_doc(repo(), id, state, {}, false, 0, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox);
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Viejo");
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE state IS NOT NULL AND id = '" + id + "'"), 1);
  auto changes = take();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), RepoChange::outbox()), 0);
  // The title in the table goes from "borrado" back to "Viejo", yet no tree notice follows; the
  // page notice stands alone.
  EXPECT_EQ(changes, (std::vector<RepoChange>{page_change(id)}));
}

// take() hands over the notices gathered since the last call and empties the list, so each
// comparison covers one commit. The order within the list is part of what is checked. A title
// change also announces the tree, while a change to the body alone doesn't.
TEST_F(CommitTest, NoticesOfPageCommits) {
  take();
  std::string id = make_page("Nueva");
  EXPECT_EQ(take(),
            (std::vector<RepoChange>{RepoChange::outbox(), RepoChange::tree(), page_change(id)}));
  // Offset 5 is the end of "Nueva".
  ASSERT_TRUE(
      edit(id, "page", [](PageEditor& e) { editor_insert_text(e, TextTarget::title(), 5, "!"); }));
  EXPECT_EQ(take(),
            (std::vector<RepoChange>{RepoChange::outbox(), RepoChange::tree(), page_change(id)}));
  ASSERT_TRUE(edit(id, "page", [](PageEditor& e) {
    editor_new_blocks(e, std::nullopt, std::nullopt,
                      std::vector<BlockSpec>{block_spec_paragraph("cuerpo")});
  }));
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::outbox(), page_change(id)}));
}

// One edit touches every source of the page's projection at once: icon, cover, tags, an attachment
// and a link block. The checks then go through the tables that are filled from them.
TEST_F(CommitTest, PageRowColumns) {
  std::string id = make_page("Hola");
  clock_.set(1'760'000'000'000);
  ASSERT_TRUE(edit(id, "page", [](PageEditor& e) {
    editor_set(e, crdt_path2("m", "icon"), JsonValue(icon_value({IconValue::Kind::Emoji, "🌵"})));
    CoverValue cover;
    cover.kind = CoverValue::Kind::Preset;
    cover.name = "sunset";
    editor_set(e, crdt_path2("m", "cover"), JsonValue(cover_value(cover)));
    editor_set(e, crdt_path2("tag", "t1"), JsonValue(true));
    editor_set(e, crdt_path2("tag", "t2"), JsonValue(true));
    DocAttachment att;
    att.name = "a.png";
    att.mime = "image/png";
    att.size = 10;
    att.sha256 = std::string(64, 'a');
    // The height is left unset on purpose, to see that it is stored as NULL beside a known width.
    att.w = 3;
    editor_set(e, crdt_path2("att", "at1"), JsonValue(attachment_json(att)));
    editor_new_blocks(e, std::nullopt, std::nullopt,
                      std::vector<BlockSpec>{block_spec_with_attr(block_spec_new("page_link"),
                                                                  "page", JsonValue("p2"))});
  }));
  EXPECT_EQ(text("SELECT icon FROM page WHERE id = ?1", id), R"({"emoji":"🌵"})");
  EXPECT_TRUE(text("SELECT cover FROM page WHERE id = ?1", id));
  EXPECT_EQ(text("SELECT updated_by FROM page WHERE id = ?1", id), repo().user_id);
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), 1'760'000'000'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_tag WHERE page_id = '" + id + "'"), 2);
  // The block id is generated, so the comparison stops after the 12 characters of "p2|page_link".
  EXPECT_EQ(text("SELECT dst || '|' || kind || '|' || block_id FROM page_link WHERE src = ?1", id)
                ->substr(0, 12),
            "p2|page_link");
  // The indexed text is lower-cased, and the link block adds nothing to it.
  EXPECT_EQ(text("SELECT content FROM page_fts WHERE page_id = ?1", id), "hola");
  // In SQLite, joining with NULL makes the whole result NULL, so without coalesce the missing
  // height would hide the other columns. Ten bytes of attachment make one chunk.
  EXPECT_EQ(text("SELECT name || '|' || mime || '|' || size || '|' || width || '|' || "
                 "coalesce(height, 'null') || '|' || chunks FROM attachment WHERE page_id = ?1",
                 id),
            "a.png|image/png|10|3|null|1");
  EXPECT_EQ(text("SELECT db_id FROM page WHERE id = ?1", id), std::nullopt);
}

// A page whose parent is a database stores that parent's id twice, as parent_id and as db_id; a
// page without such a parent has NULL in db_id.
TEST_F(CommitTest, PageUnderADatabaseGetsItsDbId) {
  std::string db_page = make_page("Base");
  std::string row = make_page("Fila", ParentRef{ParentKind::Db, db_page});
  EXPECT_EQ(
      text("SELECT parent_kind || '|' || parent_id || '|' || db_id FROM page WHERE id = ?1", row),
      "db|" + db_page + "|" + db_page);
}

TEST_F(CommitTest, UpdateStampWithoutTouch) {
  std::string id = make_page("P");
  const int64_t first = count("SELECT updated_at FROM page WHERE id = '" + id + "'");
  auto checked = repo_checkout_doc(repo(), id);
  ASSERT_TRUE(checked && *checked);
  // Moves the clock so that a kept stamp and a fresh one differ; without this step both halves of
  // the test would see the same time.
  clock_.advance(10'000);
  // Not touched: the index's stamp stays.
  ASSERT_TRUE(repo_commit_doc(repo(), id, **checked, {}, false, 0, std::nullopt));
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), first);
  EXPECT_EQ(text("SELECT updated_by FROM page WHERE id = ?1", id), repo().user_id);
  // Not in the index: now, without author.
  index_remove(repo().page_index, id);
  // The page's earlier stamp and author come from the in-memory index. With the entry gone, the
  // commit takes the clock's time rather than the 0 passed in, and the author becomes NULL.
  ASSERT_TRUE(repo_commit_doc(repo(), id, **checked, {}, false, 0, std::nullopt));
  EXPECT_EQ(count("SELECT updated_at FROM page WHERE id = '" + id + "'"), first + 10'000);
  EXPECT_EQ(text("SELECT updated_by FROM page WHERE id = ?1", id), std::nullopt);
}

// The tag table has to follow removals as well as additions. Tag "b" names "a" as its parent and
// must survive when "a" is removed, so the row count goes from 3 to 1.
TEST_F(CommitTest, SpaceTagsShrink) {
  const std::string space = repo().personal_space;
  auto tagdef = [](std::string name, std::optional<std::string> parent) {
    JsonObject o;
    json_map_insert(o, "name", JsonValue(std::move(name)));
    if (parent) json_map_insert(o, "parent", JsonValue(*parent));
    return JsonValue(std::move(o));
  };
  ASSERT_TRUE(edit(space, "space", [&](PageEditor& e) {
    editor_set(e, crdt_path2("tagdef", "a"), tagdef("A", std::nullopt));
    editor_set(e, crdt_path2("tagdef", "b"), tagdef("B", std::string("a")));
    editor_set(e, crdt_path2("tagdef", "c"), tagdef("C", std::nullopt));
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE space_id = '" + space + "'"), 3);
  EXPECT_EQ(text("SELECT parent_id FROM tag WHERE id = 'b'"), "a");
  take();
  ASSERT_TRUE(edit(space, "space", [&](PageEditor& e) {
    // Setting a path to no value removes the definition.
    editor_set(e, crdt_path2("tagdef", "a"), std::nullopt);
    editor_set(e, crdt_path2("tagdef", "c"), std::nullopt);
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE space_id = '" + space + "'"), 1);
  EXPECT_EQ(text("SELECT name FROM tag"), "B");
  // A space commit announces the tree but no single page.
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::outbox(), RepoChange::tree()}));
}

TEST_F(CommitTest, SpaceNameAndIcon) {
  ASSERT_TRUE(repo_set_space_meta(repo(), repo().personal_space, "Casa",
                                  IconValue{IconValue::Kind::Att, "i1"}));
  EXPECT_EQ(text("SELECT name FROM space WHERE id = ?1", repo().personal_space), "Casa");
  EXPECT_EQ(text("SELECT icon FROM space WHERE id = ?1", repo().personal_space), R"({"att":"i1"})");
  // The same name with no icon: the icon column must go back to NULL instead of keeping the old
  // value.
  ASSERT_TRUE(repo_set_space_meta(repo(), repo().personal_space, "Casa", std::nullopt));
  EXPECT_EQ(text("SELECT icon FROM space WHERE id = ?1", repo().personal_space), std::nullopt);
}

// The favourites are set out of order, and their "k" values decide the order. The table doesn't
// store those values but the position, padded to eight digits so that sorting as text gives the
// numeric order.
TEST_F(CommitTest, FavouritesAreNumberedInOrder) {
  auto fav = [](const char* k) {
    JsonObject o;
    json_map_insert(o, "k", JsonValue(k));
    return JsonValue(std::move(o));
  };
  ASSERT_TRUE(edit(user_doc(), "user", [&](PageEditor& e) {
    editor_set(e, crdt_path2("fav", "p3"), fav("a2"));
    editor_set(e, crdt_path2("fav", "p1"), fav("a0"));
    editor_set(e, crdt_path2("fav", "p4"), fav("a3"));
    editor_set(e, crdt_path2("fav", "p2"), fav("a1"));
  }));
  auto rows = [&] {
    std::string out;
    auto stmt = db().prepare("SELECT page_id, sort_key FROM favorite ORDER BY sort_key");
    while (*stmt->step() == Step::Row) {
      out += std::string(stmt->column_text(0)) + "=" + std::string(stmt->column_text(1)) + " ";
    }
    return out;
  };
  EXPECT_EQ(rows(), "p1=00000000 p2=00000001 p3=00000002 p4=00000003 ");
  take();
  ASSERT_TRUE(edit(user_doc(), "user",
                   [&](PageEditor& e) { editor_set(e, crdt_path2("fav", "p2"), std::nullopt); }));
  // Removing p2 closes the gap: p3 moves from 2 to 1 and p4 from 3 to 2. The list in memory must
  // show the same order as the table.
  EXPECT_EQ(rows(), "p1=00000000 p3=00000001 p4=00000002 ");
  EXPECT_EQ(repo().user_state->favourites, (std::vector<std::string>{"p1", "p3", "p4"}));
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::outbox(), RepoChange::tree()}));
}

// The document has kind "user" but an id derived from a fresh random one, so it isn't this user's.
// Kind alone must not be enough to fill the favourites table or the user state in memory.
TEST_F(CommitTest, AnotherUsersDocumentWritesNoFavourites) {
  JsonObject o;
  json_map_insert(o, "k", JsonValue("a0"));
  ASSERT_TRUE(edit(derive_uuid_v5(new_uuid_v4(), "user"), "user",
                   [&](PageEditor& e) { editor_set(e, crdt_path2("fav", "p1"), JsonValue(o)); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite"), 0);
  EXPECT_FALSE(repo().user_state);
}

// A kind without a projection still gets its doc row, state and outbox row, but touches no page
// and announces nothing beyond the outbox.
TEST_F(CommitTest, OtherKindsStoreStateAndOutboxOnly) {
  const int64_t pages = count("SELECT COUNT(*) FROM page");
  take();
  ASSERT_TRUE(edit("s1", "sticky",
                   [](PageEditor& e) { editor_set(e, crdt_path2("m", "title"), JsonValue("x")); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE doc_id = 's1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = 's1' AND state IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page"), pages);
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::outbox()}));
}

// The state exists in memory only, with no doc row to write it to. The commit fails before
// anything is kept, which stored = false reports to the caller.
TEST_F(CommitTest, DocumentWithoutRowWritesNothing) {
  DocState state = doc_new("ghost");
  auto done = repo_commit_doc_staged(repo(), "ghost", state, {}, false, 0, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "doc ghost sin fila");
  EXPECT_FALSE(done.error().stored);
}

TEST_F(CommitTest, FailedDocumentStageLeavesNothing) {
  std::string id = make_page("Antes");
  const auto before = stored_state(id);
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  // Makes the first stage fail partway, at the outbox insert. RAISE(ABORT) supplies the message
  // that the edit must hand back unchanged.
  exec("CREATE TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'lleno'); END");
  take();
  auto done =
      edit(id, "page", [](PageEditor& e) { editor_insert_text(e, TextTarget::title(), 0, "X"); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "lleno");
  // State and outbox row stand or fall together: if the state stayed without its change, the edit
  // would be kept locally with nothing queued for it.
  EXPECT_EQ(stored_state(id), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(repo().doc_cache.contains(id)) << "a failed commit drops the edited state";
  exec("DROP TRIGGER no_outbox");
  // With the cached copy dropped, this read starts from the stored state. A cache left in place
  // would show "XAntes".
  auto view = repo_read_page(repo(), id);
  ASSERT_TRUE(view);
  EXPECT_EQ(plain_text(view->title), "Antes");
}

// The commit has two stages: first the state with its outbox rows, then the projection. A failure
// in the second leaves the first in place and the projection as it was, in the tables and in the
// index alike.
TEST_F(CommitTest, FailedProjectionKeepsStateOutboxAndOldProjection) {
  std::string id = make_page("Antes");
  ASSERT_TRUE(edit(id, "page",
                   [](PageEditor& e) { editor_set(e, crdt_path2("tag", "t1"), JsonValue(true)); }));
  const PageMeta indexed = repo().page_index.by_id.at(id);
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  // Blocks the page row, so the first stage passes and the second fails.
  exec("CREATE TRIGGER no_page BEFORE INSERT ON page BEGIN SELECT RAISE(ABORT, 'roto'); END");
  take();
  auto checked = repo_checkout_doc(repo(), id);
  ASSERT_TRUE(checked && *checked);
  PageEditor editor = editor_new(std::move(**checked), repo().actor, false);
  // "Antes" is five characters long, so the whole title is replaced.
  editor_delete_text(editor, TextTarget::title(), 0, 5);
  editor_insert_text(editor, TextTarget::title(), 0, "Después");
  editor_set(editor, crdt_path2("tag", "t1"), std::nullopt);
  auto changes = editor_take_changes(editor);
  auto done = repo_commit_doc_staged(repo(), id, editor.doc, changes, true, 9, repo().user_id);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "roto");
  // Tells the caller that the change is already saved and queued, so the same changes must not be
  // committed again.
  EXPECT_TRUE(done.error().stored);

  auto stored = decode_doc_state(stored_state(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(plain_text(doc_page_view(*stored).title), "Después");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox + 1);
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Antes");
  // Full text and tags must still match the old title: the second stage is undone as a whole, even
  // if some of its tables could be written.
  EXPECT_EQ(text("SELECT content FROM page_fts WHERE page_id = ?1", id), "antes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_tag WHERE page_id = '" + id + "'"), 1);
  EXPECT_EQ(repo().page_index.by_id.at(id), indexed);
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::outbox()}));

  exec("DROP TRIGGER no_page");
  // Repeats the projection from the edited state with an empty list of changes, so no second
  // outbox row is queued.
  ASSERT_TRUE(repo_commit_doc(repo(), id, editor.doc, {}, true, 9, repo().user_id));
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "Después");
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_tag WHERE page_id = '" + id + "'"), 0);
}

// SQLite refuses a BEGIN inside an open transaction, so the commit's stages have to nest within
// the one the caller has started and leave its end to the caller.
TEST_F(CommitTest, StagesNestInsideTheCallersTransaction) {
  std::string id = make_page("A");
  exec("BEGIN");
  ASSERT_TRUE(
      edit(id, "page", [](PageEditor& e) { editor_insert_text(e, TextTarget::title(), 1, "B"); }));
  // False while a transaction is open: the edit succeeded without closing the caller's.
  EXPECT_FALSE(db().autocommit());
  exec("ROLLBACK");
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", id), "A");
  // The full-text row remembered from the rolled-back commit is gone; the next commit still
  // replaces the row that is there.
  repo().doc_cache.clear();
  // ROLLBACK undoes the tables but not the memory. The cached state still holds "AB", and the next
  // edit would build on it, so both the cache and its order of use are emptied.
  repo().lru.clear();
  ASSERT_TRUE(
      edit(id, "page", [](PageEditor& e) { editor_insert_text(e, TextTarget::title(), 1, "C"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_fts WHERE page_id = '" + id + "'"), 1);
  EXPECT_EQ(text("SELECT content FROM page_fts WHERE page_id = ?1", id), "ac");
}

// Neither repeated commits nor a leftover row may pile up in the full-text table, as each one
// would be a further hit for the same page.
TEST_F(CommitTest, EachCommitLeavesOneFullTextRowPerPage) {
  std::string a = make_page("Uno");
  std::string b = make_page("Dos");
  // A row from an earlier run of the program, unknown to this repository.
  exec("INSERT INTO page_fts(page_id, content) VALUES ('" + a + "', 'viejo')");
  reopen();
  // Three rounds over both pages, taking turns, so that a commit which replaced the wrong page's
  // row would show up in the counts or the contents below.
  for (int i = 0; i < 3; ++i) {
    for (const std::string& id : {a, b}) {
      ASSERT_TRUE(edit(id, "page",
                       [](PageEditor& e) { editor_insert_text(e, TextTarget::title(), 0, "x"); }));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_fts"), 2);
  EXPECT_EQ(text("SELECT content FROM page_fts WHERE page_id = ?1", a), "xxxuno");
  EXPECT_EQ(text("SELECT content FROM page_fts WHERE page_id = ?1", b), "xxxdos");
  // Deleting a page takes its full-text row along and leaves the other page's alone.
  ASSERT_TRUE(repo_delete_doc(repo(), a, false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_fts"), 1);
}

}  // namespace
}  // namespace vell::testing
