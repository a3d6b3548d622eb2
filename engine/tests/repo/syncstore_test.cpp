// Space and document rows of the sync bookkeeping, attachment rows for uploads and downloads,
// and blob locations written into page attachment records.
#include "engine/repo/syncstore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "crdt/views.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

// Checks the sync bookkeeping against a test repository: rows are seeded with raw SQL or made as
// real pages, a syncstore function is called, and its result is compared with the returned struct
// and with the stored columns. The two views can differ on purpose, because an open page may hold
// its applied mark in memory until it is flushed. The attachment fixtures further down inherit
// these helpers and add file, record and outbox checks.
class SyncStoreTest : public RepoTest {
 protected:
  // Inserts a bare document row: no stored state and no page entry, unlike make_page. The ids are
  // pasted into the SQL text, so they must not contain quotes.
  void doc_row(const std::string& id, const std::string& space, int64_t key_ver = 0,
               int64_t applied = 0) {
    exec("INSERT INTO doc(id, space_id, kind, key_ver, applied_seq) VALUES ('" + id + "', '" +
         space + "', 'page', " + std::to_string(key_ver) + ", " + std::to_string(applied) + ")");
  }
  // Reads the stored column directly, past syncstore_doc_row, so a mark still held in memory by an
  // open page does not show here.
  int64_t column(const std::string& col, const std::string& id) {
    return count("SELECT " + col + " FROM doc WHERE id = '" + id + "'");
  }
};

// ---- Spaces ---------------------------------------------------------------------------------

TEST_F(SyncStoreTest, SpaceLookupReadsTheTableEveryTime) {
  // The miss comes first on purpose: if it were remembered, the lookup after the raw INSERT would
  // still find nothing.
  EXPECT_FALSE(syncstore_space(repo(), "nadie"));
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('nadie', 'team', 'reader', 2)");
  auto found = syncstore_space(repo(), "nadie");
  ASSERT_TRUE(found);
  // The INSERT names no counters, so the three last fields must read as 0.
  EXPECT_EQ(*found, (SpaceRow{"nadie", "team", "reader", 2, 0, 0, 0}));
  auto personal = syncstore_space(repo(), repo().personal_space);
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->kind, "personal");
  EXPECT_EQ(personal->role, "owner");
}

TEST_F(SyncStoreTest, UnconvertibleSpaceRowsAreLeftOut) {
  // The text 'x' in epoch cannot be read as a number. That row alone is dropped; the list still
  // returns the others instead of failing.
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('malo', 'team', 'owner', 'x')");
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('bueno', 'team', 'owner', 1)");
  std::vector<std::string> ids;
  for (const SpaceRow& row : syncstore_spaces(repo())) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  // The repository already has its personal space, so it belongs in the expected list. Both sides
  // are sorted because the test relies on no row order.
  std::vector<std::string> want{"bueno", repo().personal_space};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(SyncStoreTest, SaveSpaceStoresEveryFieldAndKeepsNameAndIcon) {
  const std::string personal = repo().personal_space;
  struct Case {
    std::string id;
    bool existed;
  };
  // One id takes the insert path and the other overwrites a row that already exists; both must end
  // with the same stored fields.
  const Case cases[] = {{"nuevo", false}, {personal, true}};
  for (const Case& c : cases) {
    SpaceRow row = space_row_new(c.id, "team", "editor", 4);
    EXPECT_EQ(row.pulled_seq + row.docs_seq + row.roster_n, 0);
    // Three different values, so that two counters swapped between columns would fail the
    // comparison.
    row.pulled_seq = 11;
    row.docs_seq = 12;
    row.roster_n = 13;
    ASSERT_TRUE(syncstore_save_space(repo(), row));
    EXPECT_EQ(syncstore_space(repo(), c.id), row) << c.id;
    // SpaceRow carries no name, so a save must leave the column alone: "Personal" survives the
    // overwrite, while the new row's name stays NULL. The comparison above has already shown that
    // the row exists.
    EXPECT_EQ(text("SELECT name FROM space WHERE id = ?1", c.id),
              c.existed ? std::optional<std::string>("Personal") : std::nullopt);
  }
}

// ---- Document rows --------------------------------------------------------------------------

TEST_F(SyncStoreTest, EnsureDocRowNeverLowersAndNeverMoves) {
  struct Case {
    std::optional<int64_t> stored;
    int64_t given;
    int64_t want;
  };
  // The key version ends as the larger of stored and given: stored 5 with given 4 stays 5, given 9
  // becomes 9, and with no row the given 3 is stored.
  const Case cases[] = {{std::nullopt, 3, 3}, {5, 4, 5}, {5, 5, 5}, {5, 9, 9}};
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "d" + std::to_string(n++);
    if (c.stored) doc_row(id, "s1", *c.stored);
    // Space "s2" and kind "db" differ from the seeded "s1" and "page", so an existing row that got
    // overwritten would show up below.
    ASSERT_TRUE(syncstore_ensure_doc_row(repo(), "s2", id, "db", c.given));
    auto row = syncstore_doc_row(repo(), id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->key_ver, c.want) << id;
    EXPECT_EQ(row->space_id, c.stored ? "s1" : "s2") << id;
    EXPECT_EQ(row->kind, c.stored ? "page" : "db") << id;
    EXPECT_FALSE(row->has_state);
  }
}

// Unlike syncstore_ensure_doc_row, this setter overwrites without comparing: 7 becomes 2. An
// unknown document counts as success, not as an error.
TEST_F(SyncStoreTest, SetKeyVerMayLower) {
  doc_row("d", "s", 7);
  ASSERT_TRUE(syncstore_set_key_ver(repo(), "d", 2));
  EXPECT_EQ(column("key_ver", "d"), 2);
  EXPECT_TRUE(syncstore_set_key_ver(repo(), "ninguno", 2));
}

TEST_F(SyncStoreTest, NoteAppliedOnlyRaises) {
  // For an unknown document the call succeeds and must not create a row as a side effect.
  ASSERT_TRUE(syncstore_note_applied(repo(), "ninguno", 5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = 'ninguno'"), 0);
  doc_row("d", "s", 0, 10);
  // Pairs of given seq and expected column, applied in turn to one row that starts at 10: 4 and 10
  // change nothing, 12 raises it, and 11 then leaves it at 12.
  const std::pair<int64_t, int64_t> steps[] = {{4, 10}, {10, 10}, {12, 12}, {11, 12}};
  for (auto [seq, want] : steps) {
    ASSERT_TRUE(syncstore_note_applied(repo(), "d", seq));
    EXPECT_EQ(column("applied_seq", "d"), want) << seq;
  }
}

TEST_F(SyncStoreTest, OpenPageWaitingToBeWrittenKeepsTheMark) {
  std::string id = make_page("P");
  exec("UPDATE doc SET applied_seq = 3 WHERE id = '" + id + "'");
  ASSERT_TRUE(repo_page_view(repo(), id));
  // Set by hand to put the open page in the unsaved state without typing. This is what sends the
  // mark to memory instead of to the column.
  repo().open_pages.at(id).needs_write = true;

  // 7 then 5: the mark in memory follows the same raise-only rule as the column, so 7 stays.
  ASSERT_TRUE(syncstore_note_applied(repo(), id, 7));
  ASSERT_TRUE(syncstore_note_applied(repo(), id, 5));
  const auto& mark = repo().open_pages.at(id).applied;
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->seq, 7);
  EXPECT_EQ(mark->space_id, repo().personal_space);
  // The row lookup puts the mark over the stored value, so callers see 7 while the column still
  // says 3.
  EXPECT_EQ(syncstore_doc_row(repo(), id)->applied_seq, 7);
  EXPECT_EQ(column("applied_seq", id), 3);

  // The flush moves the mark into the column and clears it. The entry is looked up again
  // afterwards rather than read through the reference taken before the flush.
  ASSERT_TRUE(repo_flush_doc(repo(), id, std::nullopt));
  EXPECT_EQ(column("applied_seq", id), 7);
  EXPECT_FALSE(repo().open_pages.at(id).applied);
}

// A mark names the space whose numbering it belongs to. Once the row says 'otro', the 9 recorded
// for the personal space is ignored and the column's 0 is returned, in the single lookup and in
// the list alike.
TEST_F(SyncStoreTest, MarkOfAnotherSpaceDoesNotCount) {
  std::string id = make_page("P");
  ASSERT_TRUE(repo_page_view(repo(), id));
  repo().open_pages.at(id).applied = AppliedSeq{9, repo().personal_space};
  EXPECT_EQ(syncstore_doc_row(repo(), id)->applied_seq, 9);
  exec("UPDATE doc SET space_id = 'otro' WHERE id = '" + id + "'");
  EXPECT_EQ(syncstore_doc_row(repo(), id)->applied_seq, 0);
  auto rows = syncstore_doc_rows_of_space(repo(), "otro");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].applied_seq, 0);
}

TEST_F(SyncStoreTest, CheckpointRequestedWhileTheEntryExists) {
  doc_row("d", "s");
  // Presence decides, not content: "0" and the empty text count as a request just as "1" does. The
  // last nullopt removes an existing entry, the first one an entry that was never there.
  const std::optional<std::string> values[] = {std::nullopt, "1", "0", "", std::nullopt};
  for (const auto& value : values) {
    kv_set(db(), "cpreq:d", value);
    EXPECT_EQ(syncstore_doc_row(repo(), "d")->checkpoint_requested, value.has_value())
        << value.value_or("(none)");
    EXPECT_EQ(syncstore_doc_rows_of_space(repo(), "s").at(0).checkpoint_requested,
              value.has_value());
  }
}

TEST_F(SyncStoreTest, RowsOfASpace) {
  doc_row("a", "s", 1);
  doc_row("b", "s", 2);
  doc_row("c", "t", 3);
  // A key_ver of 'v' cannot be read as a number, so this row is missing from the list and the
  // single lookup reports it like an unknown id.
  exec("INSERT INTO doc(id, space_id, kind, key_ver, deleted) VALUES ('x', 's', 'page', 'v', 0)");
  // Deleted documents stay in the list with their flag set; a caller that wants live ones has to
  // check it.
  exec("INSERT INTO doc(id, space_id, kind, key_ver, deleted) VALUES ('z', 's', 'page', 1, 1)");
  std::vector<SyncDocRow> rows = syncstore_doc_rows_of_space(repo(), "s");
  std::sort(rows.begin(), rows.end(), [](auto& l, auto& r) { return l.id < r.id; });
  // Rows a, b and z: c is in another space and x is unreadable.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (SyncDocRow{"a", "s", "page", 1, 0, 0, false, false, false}));
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[2], (SyncDocRow{"z", "s", "page", 1, 0, 0, false, false, true}));
  EXPECT_FALSE(syncstore_doc_row(repo(), "x"));
  EXPECT_FALSE(syncstore_doc_row(repo(), "nadie"));

  std::string page = make_page("Con estado");
  auto row = syncstore_doc_row(repo(), page);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->has_state);
  EXPECT_EQ(row->space_id, repo().personal_space);
}

TEST_F(SyncStoreTest, DropSpaceWithoutDocuments) {
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('eq', 'team', 'owner', 1)");
  exec("INSERT INTO tag(id, space_id, name) VALUES ('t1', 'eq', 'rojo')");
  exec("INSERT INTO tag(id, space_id, name) VALUES ('t2', 'otro', 'azul')");
  exec("INSERT INTO member(space_id, user_id, role, sign_pub) VALUES ('eq', 'u', 'owner', 'k')");
  // Empties the recorded changes, so the last check sees just those of the drop.
  take();
  ASSERT_TRUE(syncstore_drop_space(repo(), "eq"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM space WHERE id = 'eq'"), 0);
  // The count covers the whole table, which works because the one member row seeded here belongs
  // to the dropped space. For tags, the row of 'otro' must remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM member"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 1);
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::tree(), RepoChange::team()}));
}

TEST_F(SyncStoreTest, DropSpaceDeletesItsDocumentsOnly) {
  exec("INSERT INTO space(id, kind, role, epoch) VALUES ('eq', 'team', 'owner', 1)");
  ParentRef team_root{ParentKind::Space, "eq"};
  std::string gone = make_page("Equipo", team_root);
  std::string stays = make_page("Mío");
  // With a key version set, this tests the harder case: the row must be gone from the table, not
  // merely flagged as deleted.
  exec("UPDATE doc SET key_ver = 2 WHERE id = '" + gone + "'");  // a tombstone would be kept
  ASSERT_TRUE(syncstore_drop_space(repo(), "eq"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + gone + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page WHERE id = '" + gone + "'"), 0);
  // The page index in memory has to follow the tables, or the dropped page would still be found
  // there.
  EXPECT_FALSE(repo().page_index.by_id.contains(gone));
  EXPECT_TRUE(repo().page_index.by_id.contains(stays));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + stays + "'"), 1);
}

// ---- Attachment rows ------------------------------------------------------------------------

class AttachmentRowsTest : public SyncStoreTest {
 protected:
  // A digest of the right shape, 64 hex digits, and different for each case so that no two cases
  // share a file.
  static std::string sha(char digit) { return std::string(64, digit); }
  // `blob` and `chunks` are pasted as SQL literals: pass NULL bare and text with its own quotes,
  // as in "'b3'". The size 3 matches the "abc" written to the files.
  void row(const std::string& page, const std::string& id, const std::string& hash,
           const char* blob, const char* chunks) {
    exec(
        "INSERT INTO attachment(id, page_id, blob_id, blob_key, chunks, name, mime, size, "
        "sha256) VALUES ('" +
        id + "', '" + page + "', " + blob + ", NULL, " + chunks + ", 'n', 'm', 3, '" + hash + "')");
  }
};

TEST_F(AttachmentRowsTest, UploadsAndDownloadsFollowTheLocalFiles) {
  std::string indexed = make_page("P");
  // This document has a row but no page entry, so its attachment can get a space from the doc
  // table alone. "huerfano" has neither and is therefore never listed.
  doc_row("solo-doc", "espacio-doc");
  enum class File { Present, Absent, Directory };
  struct Case {
    std::string page;
    char digit;
    const char* blob;
    const char* chunks;
    File file;
    std::optional<std::string> space;  // none: never listed
    bool upload;
    bool download;
    int64_t want_chunks;
  };
  const std::string personal = repo().personal_space;
  // An upload needs no blob id and a regular file; a download needs a blob id and no regular file.
  // A directory under the digest's name counts as no file, so a5 is fetched and a6 is not sent.
  // NULL chunks read as 1.
  const Case cases[] = {
      {indexed, '1', "NULL", "NULL", File::Present, personal, true, false, 1},
      {indexed, '2', "NULL", "4", File::Absent, personal, false, false, 4},
      {indexed, '3', "'b3'", "2", File::Present, personal, false, false, 2},
      {indexed, '4', "'b4'", "NULL", File::Absent, personal, false, true, 1},
      {indexed, '5', "'b5'", "1", File::Directory, personal, false, true, 1},
      {indexed, '6', "NULL", "1", File::Directory, personal, false, false, 1},
      {"solo-doc", '7', "NULL", "NULL", File::Present, "espacio-doc", true, false, 1},
      {"huerfano", '8', "NULL", "NULL", File::Present, std::nullopt, false, false, 1},
      {"huerfano", '9', "'b9'", "NULL", File::Absent, std::nullopt, false, false, 1},
  };
  // Digests that are not content names never name a file, so they are neither sent nor fetched.
  row(indexed, "raro1", "../../x", "'b'", "NULL");
  row(indexed, "raro2", "ABC", "NULL", "NULL");
  // The file really exists, so the malformed digest is the one thing that keeps raro2 out of the
  // uploads.
  std::ofstream(repo().attachments_dir / "ABC") << "abc";
  for (const Case& c : cases) {
    row(c.page, std::string("a") + c.digit, sha(c.digit), c.blob, c.chunks);
    if (c.file == File::Present) std::ofstream(repo().attachments_dir / sha(c.digit)) << "abc";
    if (c.file == File::Directory) {
      std::filesystem::create_directories(repo().attachments_dir / sha(c.digit));
    }
  }
  auto ids_of = [](const std::vector<AttachmentRow>& rows) {
    std::set<std::string> ids;
    for (const AttachmentRow& r : rows) ids.insert(r.id);
    return ids;
  };
  const std::set<std::string> uploads = ids_of(syncstore_pending_uploads(repo()));
  const std::set<std::string> downloads = ids_of(syncstore_uploaded_attachments(repo()));
  const std::vector<AttachmentRow> all = syncstore_attachments(repo(), "");
  for (const Case& c : cases) {
    const std::string id = std::string("a") + c.digit;
    EXPECT_EQ(uploads.contains(id), c.upload) << id;
    EXPECT_EQ(downloads.contains(id), c.download) << id;
    auto found = syncstore_find_attachment(repo(), c.page, id);
    EXPECT_EQ(found.has_value(), c.space.has_value()) << id;
    // Orphans end here: there is no row whose fields could be compared.
    if (!found) continue;
    EXPECT_EQ(found->space_id, *c.space) << id;
    EXPECT_EQ(found->chunks, c.want_chunks) << id;
    EXPECT_EQ(found->sha256, sha(c.digit));
    EXPECT_EQ(found->size, 3);
    EXPECT_EQ(found->blob_id.has_value(), std::string_view(c.blob) != "NULL") << id;
  }
  // Seven cases with a space plus raro1 and raro2. The digest rule narrows uploads and downloads,
  // not the full list.
  EXPECT_EQ(all.size(), 9u);
  EXPECT_FALSE(uploads.contains("raro2"));
  EXPECT_FALSE(downloads.contains("raro1"));
  // The lookup matches page and id together: a7 exists, but under solo-doc.
  EXPECT_FALSE(syncstore_find_attachment(repo(), indexed, "a7"));
}

TEST_F(AttachmentRowsTest, UnreadableRowsAreSkipped) {
  std::string page = make_page("P");
  row(page, "bien", sha('1'), "NULL", "NULL");
  // NULL chunks have a default, text does not: 'x' makes the row unreadable, and the good row must
  // still be returned.
  row(page, "mal", sha('2'), "NULL", "'x'");
  std::vector<AttachmentRow> rows = syncstore_attachments(repo(), "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "bien");
}

// ---- Blob locations -------------------------------------------------------------------------

class AttachmentBlobTest : public SyncStoreTest {
 protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    page_ = make_page("Adjuntos");
  }
  // Writes the record through an ordinary document edit, so the register and the attachment table
  // row both come from a real commit. No blob, key or chunks are set. A failed ASSERT here leaves
  // this helper, not the calling test.
  void attach(const std::string& id, std::optional<std::string> store = std::nullopt,
              std::optional<std::string> drive = std::nullopt) {
    DocAttachment a;
    a.name = "informe.pdf";
    a.mime = "application/pdf";
    a.size = 10;
    a.sha256 = std::string(64, 'c');
    a.created = 42;
    a.store = std::move(store);
    a.drive_file_id = std::move(drive);
    ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{page_, "", "page"}, [&](PageEditor& e) {
      editor_set(e, crdt_path2("att", id), JsonValue(attachment_json(a)));
    }));
  }
  // The register as stored, read from a fresh load of the document.
  JsonValue record(const std::string& id) {
    // Cache and lru list are emptied together so that they stay in step and the checkout has to
    // load from storage.
    repo().doc_cache.clear();
    repo().lru.clear();
    auto state = repo_checkout_doc(repo(), page_);
    // Two levels: the call succeeded, and it returned a document.
    EXPECT_TRUE(state && *state);
    const JsonValue* value = reg_get(**state, crdt_path2("att", id));
    EXPECT_TRUE(value);
    return value ? *value : JsonValue();
  }
  // Outbox rows of this page; the tests use the difference before and after a call to count
  // commits.
  int64_t outbox() { return count("SELECT COUNT(*) FROM outbox WHERE doc_id = '" + page_ + "'"); }
  std::string page_;
};

TEST_F(AttachmentBlobTest, SecondCallWithTheSameLocationWritesNothing) {
  attach("a1");
  const int64_t before = outbox();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(repo_set_attachment_blob(repo(), page_, "a1", "blob-1", "a2V5", 3, std::nullopt,
                                         std::nullopt));
    // Expected to be the same in both rounds: the first call commits once, the second finds equal
    // values and adds nothing.
    EXPECT_EQ(outbox(), before + 1) << "call " << i;
  }
  JsonValue r = record("a1");
  // Compares the exact text, so the order of the keys is checked too: blob, chunks and key go
  // between sha256 and created.
  EXPECT_EQ(json_to_vec(r),
            R"({"name":"informe.pdf","mime":"application/pdf","size":10,"sha256":")" +
                std::string(64, 'c') +
                R"(","blob":"blob-1","chunks":3,"key":"a2V5","created":42})");
  // The table row must follow the record in the same call, since uploads and downloads are listed
  // from it.
  EXPECT_EQ(text("SELECT blob_id FROM attachment WHERE page_id = ?1 AND id = 'a1'", page_),
            "blob-1");
  auto row = syncstore_find_attachment(repo(), page_, "a1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->chunks, 3);
  EXPECT_EQ(row->blob_key, "a2V5");
}

TEST_F(AttachmentBlobTest, FieldsWritten) {
  struct Case {
    std::optional<std::string> old_store, old_drive;
    int64_t chunks;
    std::optional<std::string> store, drive;
    // Keys of the record after the call, besides name, mime, size, sha256, blob, key, created.
    std::optional<std::string> want_chunks, want_store, want_drive;
  };
  // The new location replaces the old one as a whole. One chunk is left unwritten, five are stored
  // as 5. No store given removes the old store and drive id; an id is kept just with store
  // "drive", so "otro" with f9 loses it, and a missing id does not fall back to f1.
  const Case cases[] = {
      {"drive", "f1", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt, "5", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 1, "drive", "f9", std::nullopt, "drive", "f9"},
      {std::nullopt, std::nullopt, 1, "otro", "f9", std::nullopt, "otro", std::nullopt},
      {"drive", "f1", 2, "drive", std::nullopt, "2", "drive", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    attach(id, c.old_store, c.old_drive);
    // The views point into the strings of the case, which outlive the call.
    std::optional<std::string_view> store, drive;
    if (c.store) store = *c.store;
    if (c.drive) drive = *c.drive;
    ASSERT_TRUE(repo_set_attachment_blob(repo(), page_, id, "b", "k", c.chunks, store, drive));
    JsonValue r = record(id);
    // Strings are returned bare and other values as JSON text, so the number 5 compares equal to
    // "5" and an absent key to nullopt.
    auto field = [&](std::string_view key) -> std::optional<std::string> {
      const JsonValue* v = r.get(key);
      if (!v) return std::nullopt;
      return v->is_string() ? *v->as_string() : json_to_vec(*v);
    };
    EXPECT_EQ(field("chunks"), c.want_chunks) << id;
    EXPECT_EQ(field("store"), c.want_store) << id;
    EXPECT_EQ(field("driveFileId"), c.want_drive) << id;
    EXPECT_EQ(field("blob"), "b");
    EXPECT_EQ(field("key"), "k");
    // Fields that do not describe the location must come through the rewrite unchanged.
    EXPECT_EQ(field("name"), "informe.pdf");
    EXPECT_EQ(field("created"), "42");
  }
}

TEST_F(AttachmentBlobTest, MissingPageOrRecordWritesNothing) {
  attach("a1");
  // Counts the whole outbox rather than this page's rows, because the second call names another
  // page.
  const int64_t before = count("SELECT COUNT(*) FROM outbox");
  EXPECT_TRUE(
      repo_set_attachment_blob(repo(), page_, "nada", "b", "k", 1, std::nullopt, std::nullopt));
  EXPECT_TRUE(repo_set_attachment_blob(repo(), "sin-pagina", "a1", "b", "k", 1, std::nullopt,
                                       std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), before);
  EXPECT_FALSE(record("a1").get("blob"));
}

TEST_F(AttachmentBlobTest, OpenPageIsWrittenAtOnce) {
  attach("a1");
  ASSERT_TRUE(repo_page_view(repo(), page_));
  PageEditor& editor = repo().open_pages.at(page_).editor;
  // Typed straight into the open editor, so the text is in memory and not yet committed when the
  // outbox is counted below.
  editor_insert_text(editor, TextTarget::title(), 0, "Mis ");
  repo_touch_pending(repo(), page_);
  const int64_t before = outbox();
  ASSERT_TRUE(
      repo_set_attachment_blob(repo(), page_, "a1", "b", "k", 1, std::nullopt, std::nullopt));
  EXPECT_EQ(outbox(), before + 1) << "the typed text and the record in one commit";
  EXPECT_EQ(text("SELECT blob_id FROM attachment WHERE page_id = ?1", page_), "b");
  // No flush is called in this test, so the title in the table shows that setting the blob wrote
  // the pending text as well.
  EXPECT_EQ(text("SELECT title FROM page WHERE id = ?1", page_), "Mis Adjuntos");
}

}  // namespace
}  // namespace vell::testing
