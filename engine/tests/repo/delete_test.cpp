// Deleting documents with tombstones, projections, files and memory.
#include <gtest/gtest.h>

#include <fstream>

#include "crdt/views.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

class DeleteTest : public RepoTest {
 protected:
  // The attachment is set through a normal edit, so the document and its projected row agree, and
  // the file is then written beside it. The hash serves only as the file name here and is not
  // computed from the contents.
  void attach(const std::string& page, const std::string& att, const std::string& hash) {
    ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{page, "", "page"}, [&](PageEditor& e) {
      DocAttachment a;
      a.name = att;
      a.mime = "application/pdf";
      a.size = 1;
      a.sha256 = hash;
      editor_set(e, crdt_path2("att", att), JsonValue(attachment_json(a)));
    }));
    std::ofstream(repo().attachments_dir / hash) << "x";
  }
  bool file(const std::string& hash) {
    return std::filesystem::exists(repo().attachments_dir / hash);
  }
};

TEST_F(DeleteTest, TombstoneOnlyForDocumentsSyncKnows) {
  // The row stays only when a tombstone is asked for and key_ver is not 0. In the other three
  // combinations it is removed altogether.
  struct Case {
    int64_t key_ver;
    bool tombstone;
    bool row_stays;
  };
  const Case cases[] = {{0, true, false}, {1, true, true}, {1, false, false}, {0, false, false}};
  for (const Case& c : cases) {
    std::string id = make_page("P");
    exec("UPDATE doc SET key_ver = " + std::to_string(c.key_ver) + " WHERE id = '" + id + "'");
    ASSERT_TRUE(repo_delete_doc(repo(), id, c.tombstone));
    EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + id + "'"), c.row_stays ? 1 : 0);
    if (c.row_stays) {
      // The tombstone drops the state but keeps the kind and the key_ver of the document.
      EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + id +
                      "' AND deleted = 1 AND state IS NULL AND kind = 'page' AND key_ver = 1"),
                1);
      // The tombstone gives an error of its own, different from the one for a row that is gone,
      // and refuses the edit even with the last target field set to true.
      auto edit = repo_edit_doc(repo(), DocTarget{id, "", "page", true}, [](PageEditor& e) {
        editor_set(e, crdt_path1("x"), JsonValue(1));
      });
      ASSERT_FALSE(edit);
      EXPECT_EQ(edit.error(), "doc " + id + " borrado");
    } else {
      auto edit = repo_edit_doc(repo(), DocTarget{id, "", "page", false}, [](PageEditor& e) {
        editor_set(e, crdt_path1("x"), JsonValue(1));
      });
      ASSERT_FALSE(edit);
      EXPECT_EQ(edit.error(), "no existe el doc " + id);
    }
    // For a checkout both outcomes look the same: a success without a document.
    auto checked = repo_checkout_doc(repo(), id);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(*checked);
  }
}

TEST_F(DeleteTest, RemovesProjectionsOutboxCheckpointsAndKv) {
  std::string target = make_page("Destino");
  std::string id = make_page("P");
  // The tag and the link give the page rows in the projection tables, so the zero counts after the
  // deletion prove something.
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{id, "", "page"}, [&](PageEditor& e) {
    editor_set(e, crdt_path2("tag", "t"), JsonValue(true));
    editor_new_blocks(e, std::nullopt, std::nullopt,
                      std::vector<BlockSpec>{block_spec_with_attr(block_spec_new("page_link"),
                                                                  "page", JsonValue(target))});
  }));
  // This link points the other way: its row belongs to the linking page and must survive.
  std::string linker = make_page("L");
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{linker, "", "page"}, [&](PageEditor& e) {
    editor_new_blocks(e, std::nullopt, std::nullopt,
                      std::vector<BlockSpec>{block_spec_with_attr(block_spec_new("page_link"),
                                                                  "page", JsonValue(id))});
  }));
  // These rows are written directly, since the edits above do not produce them.
  exec("INSERT INTO checkpoint(doc_id, kind, at) VALUES ('" + id + "', 'k', 1)");
  exec("INSERT INTO favorite(page_id, sort_key) VALUES ('" + id + "', '00000000')");
  exec("INSERT INTO db_value(db_id, row_id, prop_id) VALUES ('d', '" + id + "', 'p')");
  kv_set(db(), "visited:" + id, "1");
  kv_set(db(), "cpreq:" + id, "1");
  kv_set(db(), "visited:" + target, "1");
  // Opening the page and marking it as quick puts it in memory too, which the deletion has to
  // clear along with the tables.
  ASSERT_TRUE(repo_page_view(repo(), id));
  repo().quick_flush.insert(id);
  // This discards the changes noted during the setup, so the last check sees only those of the
  // deletion.
  take();

  ASSERT_TRUE(repo_delete_doc(repo(), id, false));
  // Each entry is a table and its key column, completed with the id below to form one count query.
  for (const char* table :
       {"outbox WHERE doc_id", "page WHERE id", "page_fts WHERE page_id", "page_link WHERE src",
        "page_tag WHERE page_id", "attachment WHERE page_id", "checkpoint WHERE doc_id",
        "db_value WHERE row_id"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " = '" + id + "'"), 0) << table;
  }
  EXPECT_FALSE(kv_get(db(), "visited:" + id));
  EXPECT_FALSE(kv_get(db(), "cpreq:" + id));
  // The key of another page has the same prefix, so this shows that keys are removed by their full
  // name.
  EXPECT_TRUE(kv_get(db(), "visited:" + target));
  // Rows of others that name it stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_link WHERE dst = '" + id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite WHERE page_id = '" + id + "'"), 1);
  EXPECT_FALSE(repo().open_pages.contains(id));
  EXPECT_FALSE(repo().doc_cache.contains(id));
  EXPECT_EQ(std::count(repo().lru.begin(), repo().lru.end(), id), 0);
  EXPECT_FALSE(repo().page_index.by_id.contains(id));
  // However many tables were emptied, a single tree change is noted.
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::tree()}));
}

TEST_F(DeleteTest, OpenPageIsClosedWithoutWritingItsEdits) {
  std::string id = make_page("P");
  // With this key_ver and a tombstone the document row remains, so a late write of the open page
  // would still find a row to fill.
  exec("UPDATE doc SET key_ver = 1 WHERE id = '" + id + "'");
  ASSERT_TRUE(repo_page_view(repo(), id));
  editor_insert_text(repo().open_pages.at(id).editor, TextTarget::title(), 1, "x");
  repo_touch_pending(repo(), id);
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  ASSERT_TRUE(repo_delete_doc(repo(), id, true));
  // The flush must find nothing of the deleted page, or its typed text would bring the document
  // back.
  ASSERT_TRUE(repo_flush_all(repo()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox - 1) << "its own row went, none came";
  EXPECT_FALSE(repo().open_pages.contains(id));
}

TEST_F(DeleteTest, SharedAttachmentFilesStay) {
  const std::string shared(64, 'a');
  const std::string own(64, 'b');
  std::string keep = make_page("Keep");
  std::string gone = make_page("Gone");
  // Both pages name the same file. It may go only when no attachment row of another page uses its
  // hash, while the file named by the deleted page alone goes with it.
  attach(keep, "k1", shared);
  attach(gone, "g1", shared);
  attach(gone, "g2", own);
  ASSERT_TRUE(repo_delete_doc(repo(), gone, false));
  EXPECT_TRUE(file(shared));
  EXPECT_FALSE(file(own));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment"), 1);
}

TEST_F(DeleteTest, HashThatIsNotAContentNameNeverBecomesAPath) {
  std::string gone = make_page("Gone");
  std::ofstream(dir_.path() / "acct" / "precious") << "x";
  // The row is inserted with SQL to get a hash that no content would have. Joined to the
  // attachments directory, it would lead out of it.
  exec("INSERT INTO attachment(id, page_id, name, mime, size, sha256) VALUES ('a', '" + gone +
       "', 'n', 'm', 1, '../precious')");
  // The odd name does not fail the deletion; the file is just left alone.
  ASSERT_TRUE(repo_delete_doc(repo(), gone, false));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "acct" / "precious"));
}

TEST_F(DeleteTest, IdWithoutRowStillClearsKvAndNotes) {
  kv_set(db(), "visited:ghost", "1");
  kv_set(db(), "cpreq:ghost", "1");
  take();
  // There is no document to delete, but the call still succeeds, clears the keys kept under this
  // id and notes a tree change.
  ASSERT_TRUE(repo_delete_doc(repo(), "ghost", true));
  EXPECT_FALSE(kv_get(db(), "visited:ghost"));
  EXPECT_FALSE(kv_get(db(), "cpreq:ghost"));
  EXPECT_EQ(take(), (std::vector<RepoChange>{RepoChange::tree()}));
}

TEST_F(DeleteTest, FailingStatementRollsBackAndLeavesCachesAlone) {
  std::string id = make_page("P");
  ASSERT_TRUE(repo_page_view(repo(), id));
  // Without a tombstone the document row is really deleted, which fires this trigger and fails the
  // deletion inside its transaction.
  exec("CREATE TRIGGER keep_doc BEFORE DELETE ON doc BEGIN SELECT RAISE(ABORT, 'no'); END");
  take();
  auto done = repo_delete_doc(repo(), id, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no");
  // The page and outbox rows are still there because all the statements are undone together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page WHERE id = '" + id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE doc_id = '" + id + "'"), 1);
  // The open page and the index must stay as well. Clearing them before the commit would leave
  // memory without a page that the database still has.
  EXPECT_TRUE(repo().open_pages.contains(id));
  EXPECT_TRUE(repo().page_index.by_id.contains(id));
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace vell::testing
