// Closing pages with their local checkpoints, server checkpoints and compactions, remote
// change batches and server snapshots, on open and on closed pages; reading checkpoints back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/base/fmt.hpp"
#include "engine/repo/checkpoints.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// The actor of the second device. It has to differ from the repo's own, and it shows up in the kv
// table as sixteen hex digits, as in actoru:000000000000beef.
constexpr ActorId kRemoteActor = 0xbeef;

// The helpers drive a page as an editor window would: open() loads it, type() changes the editor
// in memory, and close() lets the repo write it and decide about checkpoints. The page must be
// open before type(), since the lookup with at() throws otherwise.
class CheckpointTest : public RepoTest {
 protected:
  void open(const std::string& id) { ASSERT_TRUE(repo_page_view(repo(), id)); }
  void type(const std::string& id, std::string_view text) {
    PageEditor& editor = repo().open_pages.at(id).editor;
    // The insert position is the title's length in UTF-16 units, so the text lands at the end. The
    // view is refreshed first, because earlier typing may have changed the title.
    uint64_t len = rich_text_len_utf16(doc_refresh_view(editor.doc).title);
    editor_insert_text(editor, TextTarget::title(), len, text);
    // The edit goes straight to the editor, so the repo has to be told that this page has changes
    // waiting.
    repo_touch_pending(repo(), id);
  }
  void close(const std::string& id) {
    auto closed = repo_page_close(repo(), id);
    ASSERT_TRUE(closed) << closed.error();
  }
  int64_t checkpoints(const std::string& id) {
    return count("SELECT COUNT(*) FROM checkpoint WHERE doc_id = '" + id + "'");
  }
  std::optional<int64_t> last_checkpoint(const std::string& id) {
    auto v = text("SELECT last_checkpoint_at FROM doc WHERE id = ?1", id);
    // A null column means that no checkpoint was ever taken, which is kept apart from a checkpoint
    // at time 0.
    if (!v) return std::nullopt;
    return std::stoll(*v);
  }
  // A second device's editor over a copy of the document as it is stored now.
  PageEditor remote_editor(const std::string& id) {
    auto state = decode_doc_state(stored_state(id));
    EXPECT_TRUE(state);
    // The editor works on its own decoded copy, so what the second device types stays out of the
    // repo until its changes are applied.
    PageEditor editor = editor_new(std::move(*state), kRemoteActor, false);
    // A fixed clock gives the remote changes a known time, which some tests then overwrite.
    editor.clock = [] { return int64_t{5000}; };
    return editor;
  }
  // Turns the editor's waiting changes into server changes, numbered upwards from seq and all by
  // one author. Taking them empties the editor, so a second call returns just what was edited in
  // between; that is how a test gets one batch with two authors.
  static std::vector<RemoteChange> remote(PageEditor& editor, std::string author, int64_t seq) {
    std::vector<RemoteChange> out;
    for (DocChange& change : editor_take_changes(editor)) {
      out.push_back(RemoteChange{std::nullopt, std::move(change), author, seq++});
    }
    return out;
  }
  // The texts inserted by each local change of the document, oldest first.
  std::vector<std::pair<std::string, int64_t>> outbox_texts(const std::string& id,
                                                            int64_t after_id) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const OutboxItem& item : syncstore_outbox_batch(repo(), -1)) {
      // The id limit leaves out what was queued earlier, such as the change that created the page.
      if (item.doc_id != id || item.id <= after_id) continue;
      std::string inserted;
      for (const DocOp& op : item.change.ops) {
        // The inserted texts of one change are joined, so each entry stands for one change. Typing
        // that was split in two shows up as two entries, with the lamport value of each.
        if (auto* ins = std::get_if<OpIns>(&op.v); ins && ins->text) inserted += *ins->text;
      }
      out.emplace_back(inserted, item.change.lamport);
    }
    return out;
  }
  // An empty outbox gives 0 instead of null, so the result can still be used as a lower limit.
  int64_t last_outbox_id() { return count("SELECT COALESCE(MAX(id), 0) FROM outbox"); }
  // A column name cannot be bound as a parameter in SQL, so it is joined into the statement.
  int64_t doc_int(const std::string& col, const std::string& id) {
    return count("SELECT " + col + " FROM doc WHERE id = '" + id + "'");
  }
};

// ---- Closing --------------------------------------------------------------------------------

TEST_F(CheckpointTest, ClosingAPageOpenedTwiceOnlyCountsDown) {
  // The page is opened twice and the count goes from 2 to 1 to 0. Writing, checkpoints and removal
  // from open_pages wait for the last close.
  std::string id = make_page("T");
  open(id);
  open(id);
  type(id, "x");
  close(id);
  ASSERT_TRUE(repo().open_pages.contains(id));
  EXPECT_EQ(repo().open_pages.at(id).open_count, 1);
  EXPECT_EQ(stored_title(id), "T") << "nothing written yet";
  EXPECT_EQ(checkpoints(id), 0);
  close(id);
  EXPECT_FALSE(repo().open_pages.contains(id));
  EXPECT_EQ(stored_title(id), "Tx");
  // The first checkpoint of a page comes as a pair: the state before the edit and the state at
  // closing.
  EXPECT_EQ(checkpoints(id), 2);
  // The closed document passes into the cache, so that opening it again need not decode the stored
  // state.
  EXPECT_TRUE(repo().doc_cache.contains(id));
  EXPECT_TRUE(repo_page_close(repo(), id)) << "a page that is not open";
}

TEST_F(CheckpointTest, PageNeverEditedTakesNoCheckpoint) {
  std::string id = make_page("T");
  open(id);
  close(id);
  EXPECT_EQ(checkpoints(id), 0);
  EXPECT_FALSE(last_checkpoint(id));
  // The cpreq mark is set together with a local checkpoint, so a page that took none must not have
  // it.
  EXPECT_FALSE(kv_get(db(), "cpreq:" + id));
  EXPECT_FALSE(repo().open_pages.contains(id));
  EXPECT_TRUE(repo().doc_cache.contains(id));
}

TEST_F(CheckpointTest, FirstCloseKeepsTheBaseAndTheCurrentState) {
  std::string id = make_page("T");
  // These bytes are taken before any edit and are the expected body of the first of the two
  // checkpoints.
  const std::vector<uint8_t> before = stored_state(id);
  const int64_t opened = *clock_.now;
  open(id);
  // Moves the clock between opening and typing, so that the two checkpoints get different times:
  // the base bears the opening time, the current state the closing time, 1234 later.
  clock_.advance(1234);
  type(id, "x");
  close(id);
  const int64_t closed = *clock_.now;

  auto stmt = db().prepare(
      "SELECT kind, server_id, covers_seq, at, authors, body FROM checkpoint WHERE "
      "doc_id = ?1 ORDER BY id");
  ASSERT_TRUE(stmt && stmt->bind_text(1, id));
  const std::vector<uint8_t> after = stored_state(id);
  // Listed in insertion order, base first. The pointers refer to the two vectors above, which
  // outlive the loop.
  const std::pair<int64_t, const std::vector<uint8_t>*> want[] = {{opened, &before},
                                                                  {closed, &after}};
  for (const auto& [at, body] : want) {
    ASSERT_EQ(*stmt->step(), Step::Row);
    EXPECT_EQ(stmt->column_text(0), "local");
    EXPECT_TRUE(stmt->column_is_null(1));
    EXPECT_TRUE(stmt->column_is_null(2));
    EXPECT_EQ(stmt->column_int64(3), at);
    EXPECT_EQ(stmt->column_text(4), "[\"" + repo().user_id + "\"]");
    auto bytes = stmt->column_blob(5);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), *body);
  }
  // The table must end here: two rows and no more.
  EXPECT_EQ(*stmt->step(), Step::Done);
  // Guards the comparison above: if both states were equal, swapped bodies would go unnoticed.
  EXPECT_NE(before, after);
  // The document remembers the closing time, not that of the base, so the ten minutes start to
  // count from the close.
  EXPECT_EQ(last_checkpoint(id), closed);
  EXPECT_EQ(kv_get(db(), "cpreq:" + id), "1");
}

TEST_F(CheckpointTest, AtMostOneRegularCheckpointPerTenMinutes) {
  std::string id = make_page("T");
  open(id);
  type(id, "x");
  close(id);
  ASSERT_EQ(checkpoints(id), 2);
  const int64_t first = *clock_.now;
  // Each step is one opening and closing of the page, and total is the number of checkpoints after
  // it, not the number it adds.
  struct Step {
    int64_t at;  // since the first checkpoint
    bool edit;
    int64_t total;
  };
  // Ten minutes are 600000 ms. The edits at 1 and 599999 come too early, and at 600000 an opening
  // without an edit takes nothing, even though those earlier edits have no checkpoint. The edited
  // close at 600000 takes the third, which moves the next limit to 1200000. The one taken there
  // moves it to 1800000, so the close at 1800001 takes the fifth.
  const Step steps[] = {
      {1, true, 2},            // just after
      {599999, true, 2},       // one millisecond short
      {600000, false, 2},      // due, but nothing was edited
      {600000, true, 3},       // due: the interval counts from the last checkpoint
      {1199999, true, 3},      // 599999 after it
      {1200000, true, 4},      //
      {1200000 + 1, true, 4},  //
      {1800000 + 1, true, 5},  //
  };
  for (const Step& s : steps) {
    // The time is set from the first checkpoint and not advanced step by step, so two steps can
    // share the same moment, as the two at 600000 do.
    clock_.set(first + s.at);
    open(id);
    if (s.edit) type(id, "y");
    close(id);
    EXPECT_EQ(checkpoints(id), s.total) << s.at;
  }
  EXPECT_EQ(last_checkpoint(id), first + 1800000 + 1);

  // A last checkpoint ahead of the clock holds the next one back.
  exec("UPDATE doc SET last_checkpoint_at = " + std::to_string(*clock_.now + 5000) +
       " WHERE id = '" + id + "'");
  // The last checkpoint was put 5000 ahead and the clock moves 4000, so it still lies 1000 in the
  // future. The elapsed time is negative and must count as too short, not wrap round to a huge
  // value.
  clock_.advance(4000);
  open(id);
  type(id, "z");
  close(id);
  EXPECT_EQ(checkpoints(id), 5);
}

TEST_F(CheckpointTest, TheNewestFiftyLocalCheckpointsAreKept) {
  std::string id = make_page("T");
  // This row is the oldest of all but of another kind. It must survive, because the limit of fifty
  // applies to local checkpoints alone.
  exec("INSERT INTO checkpoint(doc_id, kind, at) VALUES ('" + id + "', 'checkpoint', 1)");
  const uint8_t body[] = {1, 2, 3};
  // Out of order: age is `at`, not the insertion order.
  for (int i = 0; i < 51; ++i) {
    // 37 and 51 have no common factor, so the times 10000 to 10050 each occur once, in mixed
    // order: 10000, 10037, 10023 and so on. That makes 51 rows, one over the limit, and the one
    // dropped is 10000, which leaves 10001 as the smallest.
    const int64_t at = 10000 + (i * 37) % 51;
    ASSERT_TRUE(syncstore_write_local_checkpoint(repo(), id, body, at));
    // The column takes the time of the latest call even if it is smaller than the one before, as
    // when 10023 follows 10037.
    EXPECT_EQ(last_checkpoint(id), at);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint WHERE doc_id = '" + id + "' AND kind = 'local'"),
            50);
  EXPECT_EQ(count("SELECT MIN(at) FROM checkpoint WHERE kind = 'local'"), 10001);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint WHERE kind = 'checkpoint'"), 1);
  EXPECT_EQ(kv_get(db(), "cpreq:" + id), "1");
}

// ---- Server checkpoints and compactions -----------------------------------------------------

TEST_F(CheckpointTest, RecordedServerCheckpointIsWhereTheNextOneContinues) {
  std::string id = make_page("T");
  // The mark is set by hand, without a checkpoint row, to see that recording a server checkpoint
  // clears it even when there is no row to write the number to.
  kv_set(db(), "cpreq:" + id, "1");
  ASSERT_TRUE(syncstore_record_checkpoint(repo(), id, "checkpoint", 5));
  EXPECT_FALSE(kv_get(db(), "cpreq:" + id)) << "removed without any local checkpoint";
  auto basis = syncstore_checkpoint_basis(repo(), id, "checkpoint");
  ASSERT_TRUE(basis);
  // No local row could store the 5, so there is no earlier checkpoint to continue from.
  EXPECT_FALSE(basis->from_seq);
  EXPECT_EQ(basis->authors, std::vector<std::string>{repo().user_id});

  const uint8_t body[] = {9};
  struct Step {
    int64_t checkpoint_at;  // a new local checkpoint first
    int64_t recorded;
    int64_t from_seq;
  };
  // Each round writes a local checkpoint and records a server number on it, the newest row. The
  // next one continues from the highest number recorded, not the latest: after 7 and 9, recording
  // 4 stores 4 on its row but from_seq stays 9.
  const Step steps[] = {{10, 7, 7}, {20, 9, 9}, {30, 4, 9}};
  for (const Step& s : steps) {
    ASSERT_TRUE(syncstore_write_local_checkpoint(repo(), id, body, s.checkpoint_at));
    ASSERT_TRUE(syncstore_record_checkpoint(repo(), id, "checkpoint", s.recorded));
    EXPECT_EQ(text("SELECT covers_seq FROM checkpoint WHERE doc_id = ?1 ORDER BY at DESC", id),
              std::to_string(s.recorded));
    EXPECT_EQ(syncstore_checkpoint_basis(repo(), id, "checkpoint")->from_seq, s.from_seq);
  }
  EXPECT_FALSE(kv_get(db(), "cpreq:" + id));

  // A compaction replaces the whole history, so its basis has neither a start number nor authors,
  // just the full state.
  auto compact = syncstore_checkpoint_basis(repo(), id, "compact");
  ASSERT_TRUE(compact);
  EXPECT_FALSE(compact->from_seq);
  EXPECT_FALSE(compact->authors);
  auto state = doc_from_snapshot(*compact);
  ASSERT_TRUE(state);
  EXPECT_EQ(plain_text(doc_page_view(*state).title), "T");
}

TEST_F(CheckpointTest, CompactionResetsTheCount) {
  std::string id = make_page("T");
  // Starts from values that differ from the expected ones, so that both the reset and the new
  // snapshot number can be seen.
  exec("UPDATE doc SET since_snap = 8, snap_seq = 1 WHERE id = '" + id + "'");
  // A kind that is not a compaction must leave the count of changes since the last snapshot alone.
  ASSERT_TRUE(syncstore_record_checkpoint(repo(), id, "otra", 99));
  EXPECT_EQ(doc_int("since_snap", id), 8);
  ASSERT_TRUE(syncstore_record_checkpoint(repo(), id, "compact", 12));
  EXPECT_EQ(doc_int("snap_seq", id), 12);
  EXPECT_EQ(doc_int("since_snap", id), 0);
}

TEST_F(CheckpointTest, BasisOfOpenMissingAndDeletedDocuments) {
  std::string id = make_page("T");
  open(id);
  // The text is typed but not written, so the stored title is still "T". The basis can show
  // "Tecleado" only by reading the open editor.
  type(id, "ecleado");
  auto basis = syncstore_checkpoint_basis(repo(), id, "compact");
  ASSERT_TRUE(basis);
  auto state = doc_from_snapshot(*basis);
  ASSERT_TRUE(state);
  EXPECT_EQ(plain_text(doc_page_view(*state).title), "Tecleado") << "the editor's state";

  // A document without a row and one that was deleted both give no basis, so callers must check
  // the result before using it.
  EXPECT_FALSE(syncstore_checkpoint_basis(repo(), "ninguno", "checkpoint"));
  std::string gone = make_page("G");
  exec("UPDATE doc SET key_ver = 1 WHERE id = '" + gone + "'");
  ASSERT_TRUE(repo_delete_doc(repo(), gone, /*tombstone=*/true));
  EXPECT_FALSE(syncstore_checkpoint_basis(repo(), gone, "checkpoint"));
}

// ---- Remote changes -------------------------------------------------------------------------

TEST_F(CheckpointTest, RemoteChangesForNothingUnknownOrDeleted) {
  // An empty batch succeeds even for an unknown document, while the same id with changes is an
  // error further down.
  EXPECT_TRUE(syncstore_apply_remote(repo(), "ninguno", {}));
  std::string id = make_page("T");
  // The second device's copy has to be made before the page is deleted, since it is decoded from
  // the stored state.
  PageEditor other = remote_editor(id);
  editor_insert_text(other, TextTarget::title(), 0, "R");
  std::vector<RemoteChange> changes = remote(other, "ana", 3);

  auto unknown = syncstore_apply_remote(repo(), "ninguno", changes);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "doc ninguno desconocido");

  exec("UPDATE doc SET key_ver = 1 WHERE id = '" + id + "'");
  ASSERT_TRUE(repo_delete_doc(repo(), id, /*tombstone=*/true));
  // Late changes for a deleted document are accepted and dropped. The counters stay at 0, the
  // state stays null, so the page does not come back, and no author is noted for the actor.
  ASSERT_TRUE(syncstore_apply_remote(repo(), id, changes));
  EXPECT_EQ(doc_int("applied_seq", id), 0);
  EXPECT_EQ(doc_int("since_snap", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + id + "' AND state IS NULL"), 1);
  EXPECT_TRUE(kv_scan_prefix(db(), "actoru:").empty());
}

// Applies one batch with two changes by the same actor but different authors, and checks what ends
// up in the page row, the doc row and the kv table.
TEST_F(CheckpointTest, RemoteBatchOnAClosedPage) {
  struct Case {
    int64_t time1, time2;
    std::optional<int64_t> at1;
    int64_t batch_time;
  };
  // The time of a change is its server time if it has one, otherwise its own, and the page takes
  // the latest of the batch. The first case gives max(100, 90) = 100, the second max(50, 90) = 90,
  // as 50 replaces 100, and the third max(500, 20) = 500.
  const Case cases[] = {{100, 90, std::nullopt, 100}, {100, 90, 50, 90}, {10, 20, 500, 500}};
  for (const Case& c : cases) {
    std::string id = make_page("T");
    // The mark of 4 is above the batch's numbers 3 and 2, so it must not go down. The count of 1
    // grows by the two changes to 3.
    exec("UPDATE doc SET applied_seq = 4, since_snap = 1 WHERE id = '" + id + "'");
    PageEditor second = remote_editor(id);
    editor_insert_text(second, TextTarget::title(), 1, "1");
    std::vector<RemoteChange> changes = remote(second, "ana", 3);
    editor_set(second, crdt_path2("m", "icon"),
               JsonValue(icon_value({IconValue::Kind::Emoji, "🌵"})));
    // The title change has already been taken from the editor, so this call returns the icon
    // change alone.
    for (RemoteChange& rc : remote(second, "bea", 2)) changes.push_back(std::move(rc));
    ASSERT_EQ(changes.size(), 2u);
    changes[0].change.time = c.time1;
    changes[0].at = c.at1;
    changes[1].change.time = c.time2;
    const int64_t outbox = last_outbox_id();

    ASSERT_TRUE(syncstore_apply_remote(repo(), id, changes));
    EXPECT_EQ(stored_title(id), "T1");
    EXPECT_EQ(text("SELECT updated_at FROM page WHERE id = ?1", id), std::to_string(c.batch_time));
    // The author is that of the last change in the batch, whatever its time or number: in the
    // first case ana's change is later, 100 against 90, and has the higher number, and bea is
    // still stored.
    EXPECT_EQ(text("SELECT updated_by FROM page WHERE id = ?1", id), "bea");
    EXPECT_EQ(doc_int("applied_seq", id), 4) << "MAX of 4 and the batch's 3";
    EXPECT_EQ(doc_int("since_snap", id), 3);
    EXPECT_EQ(last_outbox_id(), outbox) << "remote changes are not queued";
    // Both changes come from the same actor, and the author of the last one is what remains noted
    // for it.
    EXPECT_EQ(kv_get(db(), "actoru:000000000000beef"), "bea");
    EXPECT_TRUE(repo().doc_cache.contains(id));
  }
}

TEST_F(CheckpointTest, RemoteBatchRaisesTheAppliedSequence) {
  std::string id = make_page("T");
  PageEditor other = remote_editor(id);
  editor_insert_text(other, TextTarget::title(), 0, "R");
  // One change with number 41, applied to a page whose counters are untouched, raises the mark
  // from 0 to 41 and the count from 0 to 1.
  ASSERT_TRUE(syncstore_apply_remote(repo(), id, remote(other, "ana", 41)));
  EXPECT_EQ(doc_int("applied_seq", id), 41);
  EXPECT_EQ(doc_int("since_snap", id), 1);
  EXPECT_EQ(stored_title(id), "RT");
}

// Text typed before a remote change arrives stays its own local change, ordered before the
// remote one; what is typed afterwards follows the remote change.
TEST_F(CheckpointTest, RemoteBatchOnAnOpenPageWithTypedText) {
  std::string id = make_page("T");
  // The remote change is made on a copy of "T", before anything is typed here, so the two devices
  // edit without knowing of each other.
  PageEditor other = remote_editor(id);
  editor_insert_text(other, TextTarget::title(), 0, "R");
  std::vector<RemoteChange> changes = remote(other, "ana", 8);
  const int64_t remote_lamport = changes[0].change.lamport;
  const std::vector<uint8_t> stored = stored_state(id);
  const int64_t outbox = last_outbox_id();

  open(id);
  type(id, "abc");
  // Drops the notices caused by opening and typing, so that the check below sees just the one for
  // the remote batch.
  take();
  ASSERT_TRUE(syncstore_apply_remote(repo(), id, changes));
  OpenPage& page = repo().open_pages.at(id);
  EXPECT_TRUE(page.needs_write);
  // While the page is open, the new mark waits in memory together with the page's content. Writing
  // it earlier would claim that change 8 is stored when the stored state does not hold it yet.
  ASSERT_TRUE(page.applied);
  EXPECT_EQ(page.applied->seq, 8);
  EXPECT_EQ(page.applied->space_id, repo().personal_space);
  EXPECT_TRUE(page.stamp.touched);
  EXPECT_EQ(page.stamp.by, "ana");
  EXPECT_EQ(plain_text(doc_refresh_view(page.editor.doc).title), "RTabc");
  EXPECT_EQ(take(), std::vector<RepoChange>{page_change("remote:" + id)});
  EXPECT_EQ(stored_state(id), stored) << "written with the page, not now";
  EXPECT_EQ(doc_int("applied_seq", id), 0);
  // The doc row as read through the store already includes the waiting mark, though the column
  // itself still says 0. Code that needs the current mark must use this call and not the column.
  EXPECT_EQ(syncstore_doc_row(repo(), id)->applied_seq, 8);
  // This count, unlike the mark, is written at once.
  EXPECT_EQ(doc_int("since_snap", id), 1);

  type(id, "d");
  // The flush writes the content and the mark together, so both appear in the doc row from here
  // on.
  ASSERT_TRUE(repo_flush_doc(repo(), id, std::nullopt));
  EXPECT_EQ(stored_title(id), "RTabcd");
  EXPECT_EQ(doc_int("applied_seq", id), 8);
  auto local = outbox_texts(id, outbox);
  // "abc" and "d" must not be merged into one change "abcd": the arrival of the remote batch
  // closes the first, and the lamport values below show that the remote change lies between them.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].first, "abc");
  EXPECT_EQ(local[1].first, "d");
  EXPECT_LE(local[0].second, remote_lamport) << "typed before the remote change arrived";
  EXPECT_GT(local[1].second, remote_lamport) << "typed after it";
}

TEST_F(CheckpointTest, OpenPageKeepsAHigherAppliedMark) {
  std::string id = make_page("T");
  PageEditor other = remote_editor(id);
  editor_insert_text(other, TextTarget::title(), 0, "R");
  open(id);
  // Sets a waiting mark above the number that is about to arrive. The remote change 5 is still
  // applied to the text, but the mark stays at max(20, 5) = 20, and closing the page writes it.
  repo().open_pages.at(id).applied = AppliedSeq{20, repo().personal_space};
  ASSERT_TRUE(syncstore_apply_remote(repo(), id, remote(other, "ana", 5)));
  EXPECT_EQ(repo().open_pages.at(id).applied->seq, 20);
  close(id);
  EXPECT_EQ(doc_int("applied_seq", id), 20);
  EXPECT_EQ(stored_title(id), "RT");
}

// ---- Server snapshots -----------------------------------------------------------------------

class SnapshotTest : public CheckpointTest {
 protected:
  // The snapshot of a page titled `title`, for the document `id`.
  DocSnapshot snapshot_for(const std::string& id, std::string_view title) {
    // Builds a real snapshot through a temporary page: its stored state is decoded, converted and
    // given the wanted document id. The page is then deleted without a tombstone, so it does not
    // get in the way of the test.
    std::string source = make_page(title);
    auto state = decode_doc_state(stored_state(source));
    EXPECT_TRUE(state);
    DocSnapshot snapshot = doc_to_snapshot(*state);
    snapshot.doc = id;
    EXPECT_TRUE(repo_delete_doc(repo(), source, false));
    return snapshot;
  }
};

TEST_F(SnapshotTest, InstallsTheFirstStateOfADocumentLearnedFromTheServer) {
  // Makes a row without a state, which is how a document looks when its id is known but its
  // content has not arrived.
  ASSERT_TRUE(syncstore_ensure_doc_row(repo(), repo().personal_space, "nuevo", "page", 1));
  exec("UPDATE doc SET since_snap = 6 WHERE id = 'nuevo'");
  // The number 40 becomes both the applied mark and the snapshot's number, and the count of
  // changes since the snapshot drops from 6 to 0.
  ASSERT_TRUE(syncstore_apply_snapshot(repo(), "nuevo", snapshot_for("nuevo", "Del servidor"), 40));
  EXPECT_EQ(stored_title("nuevo"), "Del servidor");
  EXPECT_TRUE(repo().page_index.by_id.contains("nuevo"));
  EXPECT_EQ(doc_int("applied_seq", "nuevo"), 40);
  EXPECT_EQ(doc_int("snap_seq", "nuevo"), 40);
  EXPECT_EQ(doc_int("since_snap", "nuevo"), 0);
  EXPECT_TRUE(repo().doc_cache.contains("nuevo"));
  // Content that came from the server must not be queued to be sent back to it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE doc_id = 'nuevo'"), 0);
}

TEST_F(SnapshotTest, LeavesDocumentsWithAStateDeletedOrOpen) {
  auto unknown = syncstore_apply_snapshot(repo(), "ninguno", DocSnapshot{}, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "doc ninguno desconocido");

  std::string with_state = make_page("Local");
  std::string deleted = "borrado";
  exec(
      "INSERT INTO doc(id, space_id, kind, key_ver, deleted) VALUES ('borrado', 's', 'page', 1, "
      "1)");
  std::string open_doc = "abierto";
  // This row has no state and is not deleted, so being open is the one reason left for refusing
  // the snapshot.
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('abierto', 's', 'page', 1)");
  // The page is put into open_pages by hand, because there is no stored state that it could be
  // opened from.
  OpenPage page;
  page.editor = editor_new(doc_new(open_doc), repo().actor, false);
  repo().open_pages.emplace(open_doc, std::move(page));
  for (const std::string& id : {with_state, deleted, open_doc}) {
    // Three different values, so that a write to any of the columns, or a mix-up between them,
    // would be noticed.
    exec("UPDATE doc SET applied_seq = 1, snap_seq = 2, since_snap = 3 WHERE id = '" + id + "'");
    const std::optional<std::string> before = text("SELECT hex(state) FROM doc WHERE id = ?1", id);
    // Leaving the document as it is counts as success, so a caller cannot tell from the result
    // whether the snapshot was installed.
    ASSERT_TRUE(syncstore_apply_snapshot(repo(), id, snapshot_for(id, "Servidor"), 50)) << id;
    EXPECT_EQ(doc_int("applied_seq", id), 1) << id;
    EXPECT_EQ(doc_int("snap_seq", id), 2) << id;
    EXPECT_EQ(doc_int("since_snap", id), 3) << id;
    EXPECT_EQ(text("SELECT hex(state) FROM doc WHERE id = ?1", id), before) << id;
  }
  EXPECT_EQ(stored_title(with_state), "Local");
}

TEST_F(SnapshotTest, UnsoundSnapshotIsRefused) {
  ASSERT_TRUE(syncstore_ensure_doc_row(repo(), repo().personal_space, "nuevo", "page", 1));
  DocSnapshot snapshot = snapshot_for("nuevo", "Texto");
  // The content stays but the version vector that should account for it is emptied, so the
  // snapshot contradicts itself.
  snapshot.vv = VersionVector{};
  auto applied = syncstore_apply_snapshot(repo(), "nuevo", std::move(snapshot), 3);
  ASSERT_FALSE(applied);
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves the detail after it open.
  EXPECT_EQ(applied.error().rfind("instantánea ilegible: ", 0), 0u) << applied.error();
  // The refused snapshot leaves the row as it was, without a state and with its mark at 0, so a
  // sound one can still be installed later.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = 'nuevo' AND state IS NULL"), 1);
  EXPECT_EQ(doc_int("applied_seq", "nuevo"), 0);
}

// ---- Reading ---------------------------------------------------------------------------------

class CheckpointReadTest : public CheckpointTest {
 protected:
  // Inserts directly into the table with the page's present state as the body. This goes round the
  // limit of fifty, which a test with more than a hundred rows needs, and allows other kinds and
  // times. The returned row id is the checkpoint's id.
  int64_t checkpoint_row(const std::string& id, int64_t at, std::string_view kind = "local") {
    auto r = db().run(
        "INSERT INTO checkpoint(doc_id, kind, at, authors, body) VALUES (?1, ?2, ?3, '[]', ?4)", id,
        kind, at, stored_state(id));
    EXPECT_TRUE(r) << r.error().text();
    return db().last_insert_rowid();
  }
  // Turns a missing state into "(none)", so that the tables below can expect either a title or
  // nothing with one comparison.
  std::string title_of(std::optional<DocState> state) {
    return state ? plain_text(doc_page_view(*state).title) : "(none)";
  }
};

TEST_F(CheckpointReadTest, EntriesAreTheNewestHundredOfTheDocumentNewestFirst) {
  std::string id = make_page("T");
  std::string other = make_page("O");
  // 2 and 105 have no common factor, so the times 1000 to 1104 each occur once, out of order. The
  // hundred newest run from 1104 down to 1005. The kinds alternate, which shows that the list does
  // not choose by kind.
  for (int i = 0; i < 105; ++i) checkpoint_row(id, 1000 + (i * 2) % 105, i % 2 ? "local" : "x");
  // This is the newest row of all but belongs to another document, so it would come first if the
  // list were not limited to the one asked for.
  checkpoint_row(other, 9999);
  auto entries = checkpoint_entries(repo(), id);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), kHistoryListed);
  EXPECT_EQ(entries->front().at, 1104);
  EXPECT_EQ(entries->back().at, 1005);
  for (size_t i = 1; i < entries->size(); ++i) EXPECT_GT((*entries)[i - 1].at, (*entries)[i].at);
  EXPECT_EQ(checkpoint_doc(repo(), entries->front().id), id);

  auto none = checkpoint_entries(repo(), "no-such-doc");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // SQLite keeps text that is not a number as text even in an integer column. One such row makes
  // the whole list fail, although the document's other checkpoint is readable.
  exec("INSERT INTO checkpoint(doc_id, kind, at) VALUES ('" + other + "', 'local', 'ayer')");
  auto unreadable = checkpoint_entries(repo(), other);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "checkpoint ilegible");
}

TEST_F(CheckpointReadTest, AStateIsFoundByItsIdAndItsDocument) {
  std::string id = make_page("Antes");
  std::string other = make_page("Otra");
  const int64_t mine = checkpoint_row(id, 10);
  const int64_t theirs = checkpoint_row(other, 10);
  // Two kinds of bad body: here text where a blob is expected, and below a blob that does not
  // decode as a state.
  exec("INSERT INTO checkpoint(doc_id, kind, at, body) VALUES ('" + id + "', 'local', 11, 'x')");
  const int64_t text_body = db().last_insert_rowid();
  exec("INSERT INTO checkpoint(doc_id, kind, at, body) VALUES ('" + id + "', 'local', 12, X'00')");
  const int64_t broken = db().last_insert_rowid();
  // A state needs an existing id, the right document and a readable body; if one of these fails,
  // the answer is none and not an error. The third case has a valid id but the wrong document. In
  // the last, the sum lies past the ids handed out here: with ids 1 and 2 it is 12.
  struct Case {
    int64_t checkpoint;
    std::string doc;
    std::string title;
  } cases[] = {
      {mine, id, "Antes"},
      {theirs, other, "Otra"},
      {theirs, id, "(none)"},
      {text_body, id, "(none)"},
      {broken, id, "(none)"},
      {-1, id, "(none)"},
      {mine + theirs + 9, id, "(none)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_of(checkpoint_state(repo(), c.checkpoint, c.doc)), c.title)
        << c.checkpoint << " " << c.doc;
  }
  EXPECT_EQ(checkpoint_doc(repo(), -1), std::nullopt);
}

TEST_F(CheckpointReadTest, ABodyIsLookedUpByItsIdAlone) {
  std::string id = make_page("Antes");
  const int64_t state = checkpoint_row(id, 10);
  // The body is passed as an SQL literal and joined into the statement, so a row can hold a blob,
  // a null, a text or a number.
  auto row = [&](std::string_view kind, std::string_view body) {
    exec("INSERT INTO checkpoint(doc_id, kind, at, body) VALUES ('" + id + "', '" +
         std::string(kind) + "', 11, " + std::string(body) + ")");
    return db().last_insert_rowid();
  };
  // The rows are inserted while the table is being filled. The body comes back as it is, whatever
  // the kind and without decoding, and an empty blob is a valid answer. A body of another type and
  // a missing id are errors with different messages.
  struct Case {
    int64_t id;
    std::string answer;
  } cases[] = {
      {row("checkpoint", "X'0102'"), "0102"},
      {row("local", "X''"), ""},
      {row("local", "NULL"), "error: Invalid column type Null at index: 0, name: body"},
      {row("local", "'x'"), "error: Invalid column type Text at index: 0, name: body"},
      {row("local", "7"), "error: Invalid column type Integer at index: 0, name: body"},
      {-1, "error: Query returned no rows"},
  };
  auto hex = [](const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  for (const Case& c : cases) {
    auto body = query_checkpoint_body(repo(), c.id);
    EXPECT_EQ(body ? hex(*body) : "error: " + body.error(), c.answer) << c.id;
  }
  auto whole = query_checkpoint_body(repo(), state);
  ASSERT_TRUE(whole) << whole.error();
  // The bytes are returned raw, so it is up to the caller to decode them, as is done here.
  EXPECT_TRUE(decode_doc_state(*whole));
}

// A version is shown only as one of a page the account may read; without a page id, the page
// is the checkpoint's own.
TEST_F(CheckpointReadTest, AStateIsShownOnlyForAPageTheAccountMayRead) {
  std::string mine = make_page("Mía");
  // The account is a guest in this space, and of its two pages just one gets a shared_doc row.
  // Being a guest alone does not make a page readable; that row does.
  ASSERT_TRUE(repo_create_space(repo(), "s-guest", "team", "guest", std::nullopt, std::nullopt));
  std::string unshared = make_page("Ajena", ParentRef{ParentKind::Space, "s-guest"});
  std::string shared = make_page("Compartida", ParentRef{ParentKind::Space, "s-guest"});
  exec("INSERT INTO shared_doc(doc_id, space_id, role) VALUES ('" + shared +
       "', 's-guest', 'view')");
  const int64_t of_mine = checkpoint_row(mine, 10);
  const int64_t of_unshared = checkpoint_row(unshared, 10);
  const int64_t of_shared = checkpoint_row(shared, 10);
  // Copies a readable body to a document id that has no doc row, so the missing page is the only
  // thing that can hide this version.
  exec(
      "INSERT INTO checkpoint(doc_id, kind, at, body) SELECT 'gone', 'local', 10, body FROM "
      "checkpoint WHERE id = " +
      std::to_string(of_mine));
  const int64_t of_gone = db().last_insert_rowid();
  struct Case {
    int64_t checkpoint;
    std::optional<std::string> page;
    std::string title;
  } cases[] = {
      {of_mine, std::nullopt, "Mía"},
      {of_mine, mine, "Mía"},
      {of_mine, shared, "(none)"},
      {of_shared, std::nullopt, "Compartida"},
      {of_shared, shared, "Compartida"},
      {of_unshared, std::nullopt, "(none)"},
      {of_unshared, unshared, "(none)"},
      {of_gone, std::nullopt, "(none)"},
      {of_gone, std::string("gone"), "(none)"},
      {-1, std::nullopt, "(none)"},
  };
  for (const Case& c : cases) {
    // The view points into the string held by the case, which outlives the call. Without a page in
    // the case it stays empty, and the checkpoint's own page is used.
    std::optional<std::string_view> page;
    if (c.page) page = *c.page;
    EXPECT_EQ(title_of(checkpoint_state_to_show(repo(), c.checkpoint, page)), c.title)
        << c.checkpoint << " " << c.page.value_or("-");
  }
}

}  // namespace
}  // namespace vell::testing
