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

#include <string>
#include <string_view>

#include "crdt/doc_state.hpp"
#include "crdt/page_view.hpp"
#include "engine/repo/db_cache.hpp"

namespace vell {

struct Repo;

// Once per run: loads the page index, compares the stored projection version and reloads the
// set of projected databases. No result.
void ensure_db_projection(Repo& repo);
// After a page document was saved and its row is in the page index.
void write_db_projection(Repo& repo, std::string_view doc_id, DocState& state,
                         const PageView& view);
// Removes every projection row of a deleted document and forgets it in the caches.
void drop_db_projection_of_doc(Repo& repo, std::string_view doc_id);

}  // namespace vell
