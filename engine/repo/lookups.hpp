// Small lookups of one account's stored names: a page's title from the page index and the
// account's own user name. REQUIRES: the repository lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/repo/repo.hpp"

namespace vell {

// The page's title from the in-memory page index (loaded on first use); none for an unknown id.
std::optional<std::string> page_index_title(Repo& repo, std::string_view page_id);
// The stored "user_name", untrimmed; none when missing, unreadable or blank.
std::optional<std::string> stored_user_name(Repo& repo);

}  // namespace vell
