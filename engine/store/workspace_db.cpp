#include "engine/store/workspace_db.hpp"

#include <string>

namespace vell {
namespace {

// The schema of version 4, which the previous major version's files already have. The batch
// is frozen: later changes are migrations applied after it.
constexpr const char* kSchemaV4 =
    R"sql(-- Schema version 4, the same as the Vell Note 0.8.x data. Do not edit: migrations live outside this batch.
CREATE TABLE doc_share (
  doc_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL,
  added_by TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY(doc_id, user_id)
);
CREATE TABLE shared_doc (
  doc_id TEXT PRIMARY KEY NOT NULL,
  space_id TEXT NOT NULL,
  role TEXT NOT NULL,
  added_by TEXT,
  added_at INTEGER
);
CREATE TABLE team_invite (
  id TEXT PRIMARY KEY NOT NULL,
  space_id TEXT NOT NULL,
  page_id TEXT,
  role TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  max_uses INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER,
  label TEXT
);
CREATE TABLE account (
  id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT NOT NULL,
  servers TEXT NOT NULL,
  cert TEXT NOT NULL,
  device_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  state TEXT NOT NULL
);
CREATE TABLE key_store (
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  ver INTEGER NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY(kind, ref, ver)
);
CREATE TABLE space (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL,
  role TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  pulled_seq INTEGER NOT NULL DEFAULT 0,
  roster_n INTEGER NOT NULL DEFAULT 0,
  docs_seq INTEGER NOT NULL DEFAULT 0,
  name TEXT,
  icon TEXT
);
CREATE TABLE doc (
  id TEXT PRIMARY KEY NOT NULL,
  space_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  key_ver INTEGER NOT NULL,
  state BLOB,
  vv TEXT NOT NULL DEFAULT '{}',
  lamport INTEGER NOT NULL DEFAULT 0,
  next_ctr INTEGER NOT NULL DEFAULT 1,
  applied_seq INTEGER NOT NULL DEFAULT 0,
  snap_seq INTEGER NOT NULL DEFAULT 0,
  since_snap INTEGER NOT NULL DEFAULT 0,
  last_checkpoint_at INTEGER,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  space_id TEXT NOT NULL,
  doc_id TEXT NOT NULL,
  ctr INTEGER NOT NULL,
  n INTEGER NOT NULL,
  kv INTEGER NOT NULL,
  data BLOB NOT NULL,
  sig BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  rejected TEXT
);
CREATE TABLE page (
  id TEXT PRIMARY KEY NOT NULL,
  space_id TEXT NOT NULL,
  parent_kind TEXT NOT NULL,
  parent_id TEXT NOT NULL,
  parent_stamp TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  title TEXT NOT NULL,
  icon TEXT,
  cover TEXT,
  trashed_at INTEGER,
  created_at INTEGER NOT NULL,
  created_by TEXT,
  updated_at INTEGER NOT NULL,
  updated_by TEXT,
  is_db INTEGER NOT NULL DEFAULT 0,
  db_id TEXT,
  is_template INTEGER NOT NULL DEFAULT 0,
  reminder_at INTEGER,
  reminder_done INTEGER NOT NULL DEFAULT 0,
  snippet TEXT NOT NULL DEFAULT '',
  has_open_task INTEGER NOT NULL DEFAULT 0,
  has_done_task INTEGER NOT NULL DEFAULT 0,
  has_image INTEGER NOT NULL DEFAULT 0,
  thumb_att TEXT
);
CREATE TABLE page_link (
  src TEXT NOT NULL,
  block_id TEXT NOT NULL,
  dst TEXT NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY(src, block_id, dst, kind)
);
CREATE TABLE page_tag (
  page_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY(page_id, tag_id)
);
CREATE TABLE tag (
  id TEXT PRIMARY KEY NOT NULL,
  space_id TEXT NOT NULL,
  name TEXT NOT NULL,
  parent_id TEXT
);
CREATE TABLE favorite (
  page_id TEXT PRIMARY KEY NOT NULL,
  sort_key TEXT NOT NULL
);
CREATE TABLE attachment (
  id TEXT NOT NULL,
  page_id TEXT NOT NULL,
  blob_id TEXT,
  blob_key TEXT,
  chunks INTEGER,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  store TEXT, -- where the blob lives: NULL = the sync server, 'drive' = Google Drive (drive_id)
  drive_id TEXT,
  PRIMARY KEY(page_id, id)
);
CREATE TABLE checkpoint (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  server_id INTEGER,
  covers_seq INTEGER,
  at INTEGER NOT NULL,
  authors TEXT,
  body BLOB
);
CREATE TABLE member (
  space_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL,
  name TEXT,
  color TEXT,
  sign_pub TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0, -- unused: key trust lives in the kv entries sync2.tofu*
  joined_at INTEGER NOT NULL DEFAULT 0,
  added_by TEXT,
  invite_id TEXT,
  PRIMARY KEY(space_id, user_id)
);
CREATE TABLE db_value (
  db_id TEXT NOT NULL,
  row_id TEXT NOT NULL,
  prop_id TEXT NOT NULL,
  ord INTEGER NOT NULL DEFAULT 0,
  text_v TEXT,
  num_v REAL,
  date_v INTEGER,
  date_end INTEGER,
  sort_v TEXT,
  PRIMARY KEY(row_id, prop_id, ord)
);
CREATE TABLE db_prop (
  db_id TEXT NOT NULL,
  prop_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  cfg TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY(db_id, prop_id)
);
CREATE TABLE legacy_base (
  page_id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL,
  markdown TEXT NOT NULL
);
CREATE TABLE kv (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE INDEX doc_share_user ON doc_share(user_id);
CREATE INDEX team_invite_space ON team_invite(space_id);
CREATE INDEX page_tree ON page(space_id, parent_id, sort_key);
CREATE INDEX page_updated ON page(updated_at);
CREATE INDEX page_link_dst ON page_link(dst);
CREATE INDEX db_value_q ON db_value(db_id, prop_id, num_v, date_v, text_v);
CREATE INDEX db_value_item ON db_value(prop_id, text_v);
CREATE INDEX page_db ON page(db_id, sort_key);
CREATE VIRTUAL TABLE page_fts USING fts4(page_id, content, tokenize=simple, notindexed=page_id);
)sql";

// Version 4 -> 5.
constexpr const char* kMigrationV5 = "ALTER TABLE outbox ADD COLUMN actor TEXT;";
constexpr const char* kStampV5 = "PRAGMA user_version = 5";

// The pages of one tag without a scan of every page's tags: the primary key leads with the
// page. An index adds no row, column or meaning, so it does not raise the schema version (a
// build that knows version 5 keeps opening the file and SQLite keeps the index up to date for
// it); version-5 files made before it gain it on their next open.
constexpr const char* kIndexPageTagTag =
    "CREATE INDEX IF NOT EXISTS page_tag_tag ON page_tag(tag_id, page_id)";

// Runs the steps inside one deferred transaction; on any failure the transaction is rolled
// back, so the file keeps its schema and version.
DbResult<void> in_transaction(Db& db, std::initializer_list<const char*> steps) {
  if (DbResult<void> r = db.exec("BEGIN"); !r) return r;
  for (const char* sql : steps) {
    if (DbResult<void> r = db.exec(sql); !r) {
      (void)db.exec("ROLLBACK");
      return r;
    }
  }
  if (DbResult<void> r = db.exec("COMMIT"); !r) {
    (void)db.exec("ROLLBACK");
    return r;
  }
  return {};
}

DbResult<int64_t> read_user_version(Db& db) {
  DbResult<Stmt> stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  DbResult<Step> step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step != Step::Row) return 0;
  return stmt->column_int64(0);
}

}  // namespace

DbResult<Db> open_workspace_db(const std::string& path) {
  std::string context = "abrir " + path;
  DbResult<Db> opened = Db::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) {
    opened.error().context = std::move(context);
    return opened;
  }
  Db& db = *opened;

  // A file system without WAL support keeps the current journal mode.
  if (DbResult<Stmt> wal = db.prepare("PRAGMA journal_mode = WAL")) (void)wal->run();
  for (const char* pragma :
       {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = OFF", "PRAGMA temp_store = MEMORY"}) {
    if (DbResult<void> r = db.exec(pragma); !r) return std::unexpected(std::move(r.error()));
  }
  if (DbResult<void> r = db.set_busy_timeout(10000); !r) {
    return std::unexpected(std::move(r.error()));
  }

  DbResult<int64_t> version = read_user_version(db);
  if (!version) return std::unexpected(std::move(version.error()));

  DbResult<void> prepared;
  if (*version == 0) {
    prepared = in_transaction(db, {kSchemaV4, kMigrationV5, kStampV5});
  } else if (*version == 4) {
    prepared = in_transaction(db, {kMigrationV5, kStampV5});
  } else if (*version == kWorkspaceSchemaVersion) {
    // Already current.
  } else {
    // Neither a schema this program knows nor one it can migrate: stamping it would hide
    // missing tables, and a newer file may hold data this version would damage.
    std::string message = *version > kWorkspaceSchemaVersion
                              ? "versión de esquema más nueva que esta aplicación: "
                              : "versión de esquema desconocida: ";
    message += std::to_string(*version);
    return std::unexpected(DbError{SQLITE_ERROR, std::move(message), std::move(context)});
  }
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Only speed depends on it: a file where it cannot be made (a damaged schema, a full disk)
  // still opens, and the next open tries again.
  (void)db.exec(kIndexPageTagTag);
  return opened;
}

}  // namespace vell
