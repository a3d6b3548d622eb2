#include "engine/repo/projection.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "engine/repo/repo.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

// An IANA name as the zone table spells them; anything else could walk out of the table.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.size() > 255) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

bool zone_table_holds(std::string_view name) {
  std::filesystem::path path = std::filesystem::path("/usr/share/zoneinfo") / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::string_view(magic, 4) == "TZif";
}

}  // namespace

std::string local_time_zone_name() {
  const char* tz = std::getenv("TZ");
  if (!tz) return "UTC";
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (!plausible_zone_name(name) || !zone_table_holds(name)) return "UTC";
  return std::string(name);
}

DbCache db_cache_new() {
  DbCache cache;
  cache.time_zone = local_time_zone_name();
  return cache;
}

std::string db_projection_version(const DbCache& cache) {
  return std::to_string(kDbProjectionFormat) + "|" + cache.time_zone;
}

void ensure_db_projection(Repo& repo) {
  if (repo.db_cache.projection_checked) return;
  repo_ensure_page_index(repo);
  repo.db_cache.projection_checked = true;
  // A stored version that differs asks for a rebuild from every database document; until
  // databases are projected there is nothing to rebuild, and the version is not claimed.
  (void)kv_get(repo.conn, "db_projection");

  repo.db_cache.projected_dbs.clear();
  auto stmt = repo.conn.prepare("SELECT DISTINCT db_id FROM db_prop");
  if (!stmt) return;
  while (true) {
    auto step = stmt->step();
    if (!step || *step == Step::Done) break;
    if (auto id = stmt->column_text_strict(0)) repo.db_cache.projected_dbs.emplace(*id);
  }
}

void write_db_projection(Repo& repo, std::string_view doc_id, DocState& /*state*/,
                         const PageView& /*view*/) {
  auto indexed = repo.page_index.by_id.find(doc_id);
  if (indexed == repo.page_index.by_id.end()) return;
  const PageMeta& meta = indexed->second;
  DbCache& cache = repo.db_cache;

  // Database schemas are not projected yet; a page that stopped being one loses its rows.
  if (!meta.is_db) {
    if (auto it = cache.projected_dbs.find(doc_id); it != cache.projected_dbs.end()) {
      cache.projected_dbs.erase(it);
      (void)repo.conn.run("DELETE FROM db_prop WHERE db_id = ?1", doc_id);
    }
  }

  const bool trashed = meta.trashed_at.has_value();
  if (auto it = cache.trashed_pages.find(doc_id); trashed != (it != cache.trashed_pages.end())) {
    if (trashed) {
      cache.trashed_pages.emplace(doc_id);
    } else {
      cache.trashed_pages.erase(it);
    }
    cache.rows_generation += 1;
  }

  // Rows of databases are not projected yet; a page outside every database keeps no rows.
  if (meta.parent_kind != ParentKind::Db) {
    if (repo.conn.run("DELETE FROM db_value WHERE row_id = ?1", doc_id) &&
        repo.conn.changes() > 0) {
      cache.rows_generation += 1;
    }
  }
}

void drop_db_projection_of_doc(Repo& repo, std::string_view doc_id) {
  (void)repo.conn.run("DELETE FROM db_value WHERE row_id = ?1", doc_id);
  (void)repo.conn.run("DELETE FROM db_prop WHERE db_id = ?1", doc_id);
  if (auto it = repo.db_cache.projected_dbs.find(doc_id); it != repo.db_cache.projected_dbs.end()) {
    repo.db_cache.projected_dbs.erase(it);
  }
  repo.db_cache.rows_generation += 1;
}

}  // namespace vell
