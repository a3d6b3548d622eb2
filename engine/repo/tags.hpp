// Tags: a tree of named labels per space. A tag is defined by the register ["tagdef", id] of
// its space document ({"name"} plus "parent" under another tag, null once deleted); a page
// carries it by ["tag", id] = true in its own document. The `tag` and `page_tag` tables are
// projections that the commits of those documents rebuild; nothing here writes them directly.
//
// Names are free text (no trimming, no uniqueness) and parent ids are not checked.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/repo/listings.hpp"

namespace vell {

struct Repo;

// A new tag in its parent's space, or in the personal space when no tag row carries the parent
// (the parent id is written all the same). Returns the new id.
std::expected<std::string, std::string> repo_create_tag(Repo& repo, std::string_view name,
                                                        std::optional<std::string_view> parent);
// Writes the definition again with the new name and its parent. An unknown id changes nothing.
std::expected<void, std::string> repo_rename_tag(Repo& repo, std::string_view id,
                                                 std::string_view name);
// Nulls the definition and moves its direct children of the same space up one level, in one
// change of the space document; then removes the tag from each page that carries it, one
// commit per page. A page that cannot be edited keeps the tag and does not stop the others.
// An unknown id changes nothing.
std::expected<void, std::string> repo_delete_tag(Repo& repo, std::string_view id);
// Makes the page's tag set exactly `tags` (duplicates folded), writing only the differences;
// ids are stored as given. "página {id}" for a page the index does not hold.
std::expected<void, std::string> repo_set_page_tags(Repo& repo, std::string_view page_id,
                                                    std::span<const std::string> tags);

// Pages whose `page_tag` rows carry the tag, in table order; unreadable rows skipped.
// The first variant reports a query error, the second ends the list early on one.
std::expected<std::vector<std::string>, std::string> tag_page_ids_for_delete(Repo& repo,
                                                                             std::string_view id);
std::vector<std::string> tag_page_ids(Repo& repo, std::string_view id);

}  // namespace vell
