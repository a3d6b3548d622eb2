// The workspace database of one account (`workspace.db`): its schema, the pragmas and the
// migration of older files, applied by one open call.
#pragma once

#include <cstdint>
#include <string>

#include "engine/store/sqlite.hpp"

namespace vell {

// The schema version (`PRAGMA user_version`) of a prepared file.
inline constexpr int64_t kWorkspaceSchemaVersion = 5;

// Opens (creating when missing) and prepares the database at `path`: WAL, synchronous
// NORMAL, no foreign keys, temp store in memory, a 10 s busy timeout, then the schema of a
// new file or the migration of a version-4 file, each inside one transaction, and last the
// index `page_tag_tag` on page_tag(tag_id, page_id) when the file lacks it (the schema version
// stays 5).
// Errors: "abrir {path}" (context) with SQLite's cause when the file cannot be opened;
// "versión de esquema desconocida: {n}" for a file at a version below 4 other than 0 (its
// tables are not known, so it is not migrated) and "versión de esquema más nueva que esta
// aplicación: {n}" for one above 5; both leave the file as it is. Otherwise SQLite's error,
// with the file unchanged.
DbResult<Db> open_workspace_db(const std::string& path);

}  // namespace vell
