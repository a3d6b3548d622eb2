// Exports of the Notion service: page and table files named with the page's title and its
// 32-hex-digit id, links to pages by their addresses on the service's hosts, and relation cells
// of CSV tables written as "Title (target), Title (target)". Pure functions; none fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"

namespace vell {

// True when at least half of the ".md" and ".csv" names (at least one) end in an id.
bool tree_is_id_export(const std::vector<std::string>& names);
// The 32-hex id that ends the text, if any.
std::optional<std::string> export_name_id(std::string_view text);
// "Title id" or "Title-id" split into the trimmed title and the id; the whole text otherwise.
std::pair<std::string, std::optional<std::string>> split_export_name(std::string_view text);
// The page id that a link to one of the service's page hosts names (the last 32-hex run of
// its path, dashed UUIDs read without dashes).
std::optional<std::string> external_page_link_id(std::string_view link);
// A cell as rich text: in an id export, a cell made only of "Label (target)" items gives each
// label linked ("page:{id}") to the page the resolver finds for its target; else plain text.
RichText relation_cell_rich_text(bool id_export, std::string_view text,
                                 const std::function<std::optional<std::string>(std::string_view)>& resolve);

}  // namespace vell
