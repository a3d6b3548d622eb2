// The hooks by which storage keeps the database projection (`db_prop`, `db_value`) in step with
// the documents, and the per-repository database caches that storage creates. The projection
// is derived data and best effort: nothing here fails a save.
//
// What is built so far: the caches' creation with the repository's time zone, the once-per-run
// projection check (the set of projected databases is reloaded; no rebuild yet), and for pages
// that are neither databases nor database rows the clean-up that keeps the tables right when a
// page stops being one. Projecting a database's schema and a row's values is not built yet:
// those documents are left untouched.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crdt/doc_state.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/index.hpp"

namespace vell {

struct Repo;

// The projection format; the kv entry "db_projection" holds "{format}|{time zone}".
inline constexpr int kDbProjectionFormat = 1;

struct DbCache {
  // IANA name of the repository's time zone, fixed at creation.
  std::string time_zone = "UTC";
  // Set by the first `ensure_db_projection` of this run.
  bool projection_checked = false;
  bool derived_audit = true;
  // Databases that have `db_prop` rows.
  TextSet projected_dbs;
  // Pages that the projection last saw in the trash.
  TextSet trashed_pages;
  // Advanced whenever the set of rows of some database may have changed.
  uint64_t rows_generation = 0;
};

// The zone named by the environment's TZ when the zone table holds it, else "UTC".
std::string local_time_zone_name();
// Empty caches, the local time zone, the projection not yet checked.
DbCache db_cache_new();

// "1|" followed by the cache's zone name.
std::string db_projection_version(const DbCache& cache);

// Once per run: loads the page index, compares the stored projection version and reloads the
// set of projected databases. No result.
void ensure_db_projection(Repo& repo);
// After a page document was saved and its row is in the page index.
void write_db_projection(Repo& repo, std::string_view doc_id, DocState& state,
                         const PageView& view);
// Removes every projection row of a deleted document and forgets it in the caches.
void drop_db_projection_of_doc(Repo& repo, std::string_view doc_id);

}  // namespace vell

// API complete
