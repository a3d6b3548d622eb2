// Moving a page to a new parent and place. A move into another space re-homes the whole
// subtree and each page's comments document: their document, outbox and page rows take the
// target space, and "movedfrom:" (the first origin, kept) and "moved:" (the latest target)
// markers tell the sync pass what moved. The re-homing and the page's own edit run in one
// savepoint: a failure leaves no document re-homed, no marker and the page where it was.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/page_view.hpp"

namespace vell {

struct Repo;

inline constexpr std::string_view kMovedPrefix = "moved:";
inline constexpr std::string_view kMovedFromPrefix = "movedfrom:";

// Puts the page under `parent`, right after `after` among its live children (first without
// `after`, last when `after` is no remaining live child or is the page itself). Errors:
// "página {id}" for a page the index does not hold, "no existe {parent}" for a page or
// database parent it does not hold, "ciclo" for a parent that is the page or lies below it,
// and the document edit's ("no existe el doc {id}", "doc {id} borrado", database errors).
// A space parent is not checked.
std::expected<void, std::string> repo_move_page(Repo& repo, std::string_view page_id,
                                                const ParentRef& parent,
                                                std::optional<std::string_view> after);

}  // namespace vell
