// The per-repository database caches that storage creates with the repository: the zone its
// dates are read in, and what the database projection has seen this run.
#pragma once

#include <cstdint>
#include <string>

#include "engine/repo/index.hpp"

namespace vell {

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

}  // namespace vell
