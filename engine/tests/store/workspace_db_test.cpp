/*
 * Pins down what open_workspace_db does with a file in each state it may find: missing, current,
 * one version behind, of an unknown version, partly made or not a database. A test typically
 * prepares the file, closes it, opens it through that function and compares schema, version and
 * data. A raw connection serves on both sides, to set up states that the open sequence would
 * change and to look at the result without changing it. The expected schema is spelled out in
 * kTables and kTableOrder, so a change of schema has to be made here as well.
 */
#include "engine/store/workspace_db.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::TempDir;

// Returns the first column of the first row. -999 marks a statement that did not compile; the
// EXPECT has failed the test by then, but a function with a return value cannot use ASSERT to stop
// it.
int64_t query_int(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -999;
  auto step = st->step();
  EXPECT_TRUE(step && *step == Step::Row) << sql;
  return st->column_int64(0);
}

std::string query_text(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st && st->step()) << sql;
  // Copied into a string because the column's text belongs to the statement, which ends with this
  // function.
  return st ? std::string(st->column_text(0)) : std::string();
}

// Column name -> "TYPE|notnull|default|pk" from PRAGMA table_info, in column order.
std::vector<std::string> columns_of(Db& db, const std::string& table) {
  // An entry reads like "uses INTEGER NN D=0": name, type, NN for NOT NULL, the default after D=,
  // and PK with its position. Parts that do not apply are left out, so a column without a type, as
  // in page_fts, ends in a space.
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(st && st->bind(1, table));
  while (true) {
    auto step = st->step();
    // An error ends the loop just as Done does; the list is then too short and the caller's
    // comparison fails.
    if (!step || *step == Step::Done) break;
    std::string col(st->column_text(0));
    col += ' ';
    col += st->column_text(1);
    if (st->column_int64(2)) col += " NN";
    if (!st->column_is_null(3)) {
      col += " D=";
      col += st->column_text(3);
    }
    // pk is the 1-based place in the primary key and 0 for other columns. It need not follow the
    // column order: attachment lists id first as PK2 and page_id second as PK1.
    if (st->column_int64(4)) col += " PK" + std::to_string(st->column_int64(4));
    out.push_back(std::move(col));
  }
  return out;
}

// Sorting by rowid gives the order of creation in a newly built file. The filters drop SQLite's
// own objects, such as sqlite_sequence and automatic indexes, and the helper tables that fts4
// makes. page_fts itself stays, since the pattern asks for at least one more character.
std::vector<std::string> names_of(Db& db, const char* type) {
  std::vector<std::string> out;
  auto st = db.prepare(
      "SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'page_fts_%' ORDER BY rowid");
  EXPECT_TRUE(st && st->bind(1, type));
  while (true) {
    auto step = st->step();
    if (!step || *step == Step::Done) break;
    out.emplace_back(st->column_text(0));
  }
  return out;
}

using V = std::vector<std::string>;

// The expected schema, column by column.
const std::map<std::string, V> kTables = {
    {"doc_share",
     {"doc_id TEXT NN PK1", "user_id TEXT NN PK2", "role TEXT NN", "added_by TEXT NN",
      "added_at INTEGER NN"}},
    {"shared_doc",
     {"doc_id TEXT NN PK1", "space_id TEXT NN", "role TEXT NN", "added_by TEXT",
      "added_at INTEGER"}},
    {"team_invite",
     {"id TEXT NN PK1", "space_id TEXT NN", "page_id TEXT", "role TEXT NN", "created_by TEXT NN",
      "created_at INTEGER NN", "expires_at INTEGER NN", "max_uses INTEGER NN",
      "uses INTEGER NN D=0", "revoked_at INTEGER", "label TEXT"}},
    {"account",
     {"id TEXT NN PK1", "user_id TEXT NN", "servers TEXT NN", "cert TEXT NN", "device_id TEXT NN",
      "actor TEXT NN", "state TEXT NN"}},
    {"key_store", {"kind TEXT NN PK1", "ref TEXT NN PK2", "ver INTEGER NN PK3", "sealed BLOB NN"}},
    {"space",
     {"id TEXT NN PK1", "kind TEXT NN", "role TEXT NN", "epoch INTEGER NN",
      "pulled_seq INTEGER NN D=0", "roster_n INTEGER NN D=0", "docs_seq INTEGER NN D=0",
      "name TEXT", "icon TEXT"}},
    {"doc",
     {"id TEXT NN PK1", "space_id TEXT NN", "kind TEXT NN", "key_ver INTEGER NN", "state BLOB",
      "vv TEXT NN D='{}'", "lamport INTEGER NN D=0", "next_ctr INTEGER NN D=1",
      "applied_seq INTEGER NN D=0", "snap_seq INTEGER NN D=0", "since_snap INTEGER NN D=0",
      "last_checkpoint_at INTEGER", "deleted INTEGER NN D=0"}},
    {"outbox",
     {"id INTEGER PK1", "space_id TEXT NN", "doc_id TEXT NN", "ctr INTEGER NN", "n INTEGER NN",
      "kv INTEGER NN", "data BLOB NN", "sig BLOB NN", "created_at INTEGER NN",
      "attempts INTEGER NN D=0", "rejected TEXT", "actor TEXT"}},
    {"page",
     {"id TEXT NN PK1",
      "space_id TEXT NN",
      "parent_kind TEXT NN",
      "parent_id TEXT NN",
      "parent_stamp TEXT NN",
      "sort_key TEXT NN",
      "title TEXT NN",
      "icon TEXT",
      "cover TEXT",
      "trashed_at INTEGER",
      "created_at INTEGER NN",
      "created_by TEXT",
      "updated_at INTEGER NN",
      "updated_by TEXT",
      "is_db INTEGER NN D=0",
      "db_id TEXT",
      "is_template INTEGER NN D=0",
      "reminder_at INTEGER",
      "reminder_done INTEGER NN D=0",
      "snippet TEXT NN D=''",
      "has_open_task INTEGER NN D=0",
      "has_done_task INTEGER NN D=0",
      "has_image INTEGER NN D=0",
      "thumb_att TEXT"}},
    {"page_link",
     {"src TEXT NN PK1", "block_id TEXT NN PK2", "dst TEXT NN PK3", "kind TEXT NN PK4"}},
    {"page_tag", {"page_id TEXT NN PK1", "tag_id TEXT NN PK2"}},
    {"tag", {"id TEXT NN PK1", "space_id TEXT NN", "name TEXT NN", "parent_id TEXT"}},
    {"favorite", {"page_id TEXT NN PK1", "sort_key TEXT NN"}},
    {"attachment",
     {"id TEXT NN PK2", "page_id TEXT NN PK1", "blob_id TEXT", "blob_key TEXT", "chunks INTEGER",
      "name TEXT NN", "mime TEXT NN", "size INTEGER NN", "sha256 TEXT NN", "width INTEGER",
      "height INTEGER", "store TEXT", "drive_id TEXT"}},
    {"checkpoint",
     {"id INTEGER PK1", "doc_id TEXT NN", "kind TEXT NN", "server_id INTEGER", "covers_seq INTEGER",
      "at INTEGER NN", "authors TEXT", "body BLOB"}},
    {"member",
     {"space_id TEXT NN PK1", "user_id TEXT NN PK2", "role TEXT NN", "name TEXT", "color TEXT",
      "sign_pub TEXT NN", "verified INTEGER NN D=0", "joined_at INTEGER NN D=0", "added_by TEXT",
      "invite_id TEXT"}},
    {"db_value",
     {"db_id TEXT NN", "row_id TEXT NN PK1", "prop_id TEXT NN PK2", "ord INTEGER NN D=0 PK3",
      "text_v TEXT", "num_v REAL", "date_v INTEGER", "date_end INTEGER", "sort_v TEXT"}},
    {"db_prop",
     {"db_id TEXT NN PK1", "prop_id TEXT NN PK2", "name TEXT NN", "type TEXT NN",
      "sort_key TEXT NN", "cfg TEXT NN D='{}'"}},
    {"legacy_base", {"page_id TEXT NN PK1", "title TEXT NN", "markdown TEXT NN"}},
    {"kv", {"key TEXT NN PK1", "value TEXT NN"}},
    {"page_fts", {"page_id ", "content "}},
};

// Kept apart from kTables because a std::map sorts by name and loses the order of creation. A new
// table has to be entered in both.
const V kTableOrder = {
    "doc_share",  "shared_doc", "team_invite", "account",  "key_store",   "space",    "doc",
    "outbox",     "page",       "page_link",   "page_tag", "tag",         "favorite", "attachment",
    "checkpoint", "member",     "db_value",    "db_prop",  "legacy_base", "kv",       "page_fts"};

class WorkspaceDbTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "workspace.db").string(); }
  Db open_ok() {
    auto db = open_workspace_db(path());
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : Db();
  }
  // A raw connection that runs no part of the open sequence.
  Db raw() {
    auto db = Db::open(path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db);
    return db ? std::move(*db) : Db();
  }
  // A file as the previous major version left it: the version-4 schema, no actor column.
  void make_v4_file() {
    // Built by taking back the one column that version 5 adds, so no second copy of the schema is
    // needed. The connection closes on return, before the test opens the file again.
    Db db = open_ok();
    ASSERT_TRUE(db.exec("ALTER TABLE outbox DROP COLUMN actor; PRAGMA user_version = 4"));
  }

  TempDir dir_;
};

TEST_F(WorkspaceDbTest, NewFileGetsTheWholeSchema) {
  ASSERT_FALSE(std::filesystem::exists(path()));
  Db db = open_ok();
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 5);
  // The lists are compared in order, so a missing, additional or moved table fails the test.
  EXPECT_EQ(names_of(db, "table"), kTableOrder);
  for (const auto& [table, columns] : kTables) {
    EXPECT_EQ(columns_of(db, table), columns) << table;
  }
  EXPECT_EQ(names_of(db, "index"),
            (V{"doc_share_user", "team_invite_space", "page_tree", "page_updated", "page_link_dst",
               "db_value_q", "db_value_item", "page_db", "page_tag_tag"}));
  // The order of columns decides which queries an index can serve. With tag_id first it finds the
  // pages of a tag, and with page_id included it answers without reading the table.
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM pragma_index_info('page_tag_tag')"),
            "tag_id,page_id");
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM pragma_index_info('db_value_q')"),
            "db_id,prop_id,num_v,date_v,text_v");
  EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM pragma_index_info('page_db')"),
            "db_id,sort_key");
  // The stored SQL is compared because the column list of a virtual table shows neither its
  // tokenizer nor its options.
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_schema WHERE name = 'page_fts'"),
            "CREATE VIRTUAL TABLE page_fts USING fts4(page_id, content, tokenize=simple, "
            "notindexed=page_id)");
  // AUTOINCREMENT keeps its counters in sqlite_sequence.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'sqlite_sequence'"), 1);
  // The journal mode is stored in the file. The settings after it belong to the connection, so
  // they have to be made at every open and are read here on the connection that the open returned.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(db, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(query_int(db, "PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(query_int(db, "PRAGMA busy_timeout"), 10000);
  // The full-text table stores the page id without indexing it.
  ASSERT_TRUE(db.run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", "p1", "hola mundo"));
  EXPECT_EQ(query_text(db, "SELECT page_id FROM page_fts WHERE page_fts MATCH 'mundo'"), "p1");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM page_fts WHERE page_fts MATCH 'p1'"), 0);
}

TEST_F(WorkspaceDbTest, VersionFourGainsOnlyTheActorColumn) {
  make_v4_file();
  {
    Db db = raw();
    // This row is written before the upgrade and must come through unchanged, with NULL as its
    // actor: the actor stored in kv is not filled in for old rows.
    ASSERT_TRUE(
        db.exec("INSERT INTO outbox(space_id, doc_id, ctr, n, kv, data, sig, created_at) "
                "VALUES ('s', 'd', 1, 1, 0, x'00', x'', 7);"
                "INSERT INTO kv(key, value) VALUES ('actor', '00000000000000ff')"));
    // outbox has 12 columns in version 5, so 11 shows that the file really lacks actor before the
    // open.
    EXPECT_EQ(columns_of(db, "outbox").size(), 11u);
  }
  Db db = open_ok();
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 5);
  // ADD COLUMN appends at the end, which is where a new file has actor too, so both ways lead to
  // the same table.
  EXPECT_EQ(columns_of(db, "outbox"), kTables.at("outbox"));
  EXPECT_EQ(names_of(db, "table"), kTableOrder);
  EXPECT_EQ(query_text(db,
                       "SELECT doc_id || ':' || created_at || ':' || ifnull(actor, 'null') "
                       "FROM outbox"),
            "d:7:null");
  EXPECT_EQ(query_text(db, "SELECT value FROM kv WHERE key = 'actor'"), "00000000000000ff");
}

TEST_F(WorkspaceDbTest, CurrentFileIsOpenedWithoutSchemaStatements) {
  {
    Db db = open_ok();
    // A change the open sequence would not notice unless it ran schema statements.
    ASSERT_TRUE(db.exec("DROP TABLE legacy_base"));
  }
  int64_t schema_before;
  {
    Db db = raw();
    // SQLite raises schema_version at every schema change, so an equal value later proves that
    // none ran. It is read over a raw connection, which cannot raise it by opening.
    schema_before = query_int(db, "PRAGMA schema_version");
  }
  for (int round = 0; round < 2; ++round) {
    Db db = open_ok();
    EXPECT_EQ(query_int(db, "PRAGMA schema_version"), schema_before);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 5);
    // The table stays missing: for a file at version 5 the open goes by the number and does not
    // rebuild tables.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'legacy_base'"), 0);
  }
}

// Files of version 5 made before the tag index existed gain it once and stay at version 5; the
// pages of a tag are then read from it, not from a scan of every page's tags.
TEST_F(WorkspaceDbTest, VersionFiveFileGainsTheTagIndexOnce) {
  {
    Db db = open_ok();
    ASSERT_TRUE(
        db.exec("DROP INDEX page_tag_tag;"
                "INSERT INTO page_tag(page_id, tag_id) VALUES ('p1', 't1'), ('p2', 't1')"));
  }
  {
    Db db = open_ok();
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 5);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'page_tag_tag'"), 1);
    EXPECT_EQ(query_text(db, "SELECT group_concat(page_id, ',') FROM page_tag WHERE tag_id = 't1'"),
              "p1,p2");
    // Column 3 of the plan, counted from 0, is the readable description. The search text "INDEX
    // page_tag_tag" fits both USING INDEX and USING COVERING INDEX.
    auto plan = db.prepare("EXPLAIN QUERY PLAN SELECT page_id FROM page_tag WHERE tag_id = 't1'");
    ASSERT_TRUE(plan);
    std::string detail;
    while (*plan->step() == Step::Row) detail += std::string(plan->column_text(3)) + ";";
    EXPECT_NE(detail.find("INDEX page_tag_tag"), std::string::npos) << detail;
  }
  int64_t schema_before;
  {
    Db db = raw();
    schema_before = query_int(db, "PRAGMA schema_version");
  }
  Db db = open_ok();
  // The index was added by the open before this one. An equal schema_version shows that this open
  // found it and did not create it again.
  EXPECT_EQ(query_int(db, "PRAGMA schema_version"), schema_before);
}

// The index serves speed only: a version-5 file whose page_tag cannot take it still opens.
TEST_F(WorkspaceDbTest, FileThatCannotTakeTheTagIndexStillOpens) {
  {
    Db db = open_ok();
    // Without its table the index cannot be created, while the version still says 5.
    ASSERT_TRUE(db.exec("DROP INDEX page_tag_tag; DROP TABLE page_tag"));
  }
  auto db = open_workspace_db(path());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'page_tag_tag'"), 0);
  // The failed attempt must not leave a transaction open on the connection that the caller gets.
  EXPECT_TRUE(db->autocommit());
}

TEST_F(WorkspaceDbTest, OpeningTwiceChangesNothing) {
  {
    Db db = open_ok();
    ASSERT_TRUE(db.run("INSERT INTO kv(key, value) VALUES (?1, ?2)", "k", "v"));
  }
  int64_t schema_before;
  {
    Db db = raw();
    schema_before = query_int(db, "PRAGMA schema_version");
  }
  Db db = open_ok();
  // Opening a current file must leave both the schema and the stored row alone.
  EXPECT_EQ(query_int(db, "PRAGMA schema_version"), schema_before);
  EXPECT_EQ(query_text(db, "SELECT value FROM kv WHERE key = 'k'"), "v");
}

TEST_F(WorkspaceDbTest, VersionFourWithActorAlreadyFailsAndStays) {
  {
    Db db = open_ok();
    // Only the number goes back to 4 and the column stays, so adding actor again collides.
    ASSERT_TRUE(db.exec("PRAGMA user_version = 4"));
  }
  auto db = open_workspace_db(path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "duplicate column name: actor");
  // SQLite's message is passed on without the path here, unlike a refused version, whose context
  // names the file.
  EXPECT_TRUE(db.error().context.empty());
  Db check = raw();
  // Still 4, so the number is not raised when the column could not be added.
  EXPECT_EQ(query_int(check, "PRAGMA user_version"), 4);
}

TEST_F(WorkspaceDbTest, UnknownVersionsAreRefusedAndLeftAsTheyAre) {
  struct Case {
    int64_t version;
    const char* message;
  };
  // user_version is a signed 32-bit number, and both of its ends are covered. Negative numbers and
  // 1 to 3 count as unknown, those above 5 as newer. 0, 4 and 5 are left out because they are
  // opened: as a new file, by upgrade and as current.
  const Case kCases[] = {
      {1, "versión de esquema desconocida: 1"},
      {2, "versión de esquema desconocida: 2"},
      {3, "versión de esquema desconocida: 3"},
      {-1, "versión de esquema desconocida: -1"},
      {-2147483648LL, "versión de esquema desconocida: -2147483648"},
      {6, "versión de esquema más nueva que esta aplicación: 6"},
      {2147483647LL, "versión de esquema más nueva que esta aplicación: 2147483647"},
  };
  for (const Case& c : kCases) {
    // Without this, the CREATE TABLE below would collide with the file of the case before.
    std::filesystem::remove(path());
    {
      // An old file with only some of the tables.
      Db db = raw();
      ASSERT_TRUE(
          db.exec("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                  "PRAGMA user_version = " +
                  std::to_string(c.version)));
    }
    auto db = open_workspace_db(path());
    ASSERT_FALSE(db) << c.version;
    EXPECT_EQ(db.error().message, c.message);
    EXPECT_EQ(db.error().short_text(), "abrir " + path());
    Db check = raw();
    EXPECT_EQ(query_int(check, "PRAGMA user_version"), c.version);
    // kv alone shows that the refusal came before any table was created.
    EXPECT_EQ(names_of(check, "table"), V{"kv"});
  }
}

TEST_F(WorkspaceDbTest, FailedSchemaBatchLeavesTheFileAsItWas) {
  {
    // Version 0 but not empty: the batch's CREATE TABLE kv collides.
    Db db = raw();
    // user_version starts at 0, the same as in a new file, so the open runs the whole schema
    // batch.
    ASSERT_TRUE(db.exec("CREATE TABLE kv(x)"));
  }
  auto db = open_workspace_db(path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "table kv already exists");
  Db check = raw();
  EXPECT_EQ(query_int(check, "PRAGMA user_version"), 0);
  // Going by kTableOrder, 19 tables come before kv in the batch. That none of them is left shows
  // that the batch was undone as a whole.
  EXPECT_EQ(names_of(check, "table"), V{"kv"});
  EXPECT_TRUE(check.autocommit());
}

TEST_F(WorkspaceDbTest, OpenFailuresNameThePath) {
  std::string missing = (dir_.path() / "no" / "workspace.db").string();
  auto db = open_workspace_db(missing);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().short_text(), "abrir " + missing);
  EXPECT_EQ(db.error().text(), "abrir " + missing + ": unable to open database file");

  // The text is longer than the 100-byte header of a database file, so it is rejected for its
  // content and not for its length. The stream is a temporary, which writes and closes the file at
  // the end of the statement.
  std::ofstream(path()) << "this is not a database, only some text that is long enough......"
                           "................................................................";
  auto garbage = open_workspace_db(path());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, SQLITE_NOTADB);
  // SQLite does not read a file when opening it, so this error comes from a later statement and
  // carries no path, unlike the failed open above.
  EXPECT_EQ(garbage.error().text(), "file is not a database");
}

TEST_F(WorkspaceDbTest, OpensWhenWalCannotBeEnabled) {
  {
    Db db = open_ok();
    // The mode is stored in the file, so the next open finds it out of WAL and has to switch it
    // back.
    ASSERT_TRUE(db.exec("PRAGMA journal_mode = DELETE"));
  }
  // Another connection's write lock makes the switch to WAL fail; the open goes on.
  Db holder = raw();
  // In this journal mode IMMEDIATE still lets other connections read. The open can therefore check
  // the version, and a current file needs no write after that.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  Db db = open_ok();
  ASSERT_TRUE(db.is_open());
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 5);
  ASSERT_TRUE(holder.exec("COMMIT"));
}

TEST_F(WorkspaceDbTest, UriFileNamesAreAccepted) {
  std::string uri = "file:" + path() + "?cache=private";
  auto db = open_workspace_db(uri);
  ASSERT_TRUE(db) << db.error().text();
  // If the name were not taken as a URI, the open could still succeed, with a file literally named
  // "file:..." or an error about its directory. Only the file at path() shows that it was parsed.
  EXPECT_TRUE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace vell
