// Full-text search over an account's pages: candidates from the full-text table `page_fts` and
// the tag, attachment and link tables, filtered on the in-memory page index, ranked (pages whose
// title holds every word first, then the newest) and turned into hits with an excerpt around
// the first match and the titles of the page's ancestors.
//
// Nothing here reports an error: unreadable rows are skipped and a failing statement shortens
// its result. A fixed statement on a table the schema always holds that does not prepare is a
// broken invariant.
//
// REQUIRES: the caller holds the account's repository lock for every call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/repo/index.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/search_query.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

struct SearchHit {
  PageSummary page;
  std::string snippet;            // at most `kSearchSnippetChars` characters
  std::vector<std::string> path;  // ancestor titles from the top down
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// A page to turn into a hit, with its ancestor ids from the top down.
struct SearchCandidate {
  std::string page_id;
  std::vector<std::string> path;
};

// Excerpt length, and how many characters of it come before the match.
inline constexpr size_t kSearchSnippetChars = 160;
inline constexpr size_t kSearchSnippetLead = 40;

inline constexpr std::string_view kSearchFtsSql =
    "SELECT page_id FROM page_fts WHERE page_fts MATCH ?1";

// ---- Building blocks ------------------------------------------------------------------------

// Column 0 of every row as a text, in row order, duplicates kept; a stepping error ends the list.
std::vector<std::string> search_fts_ids(Stmt& stmt);

// The pages of "SELECT DISTINCT page_id FROM attachment WHERE {condition}". REQUIRES: a fixed
// condition without parameters (anything else panics).
TextSet attachment_pages_where(Db& conn, std::string_view condition);

// Title, a line feed and the text, line feeds shown as blanks: the 160 characters starting 40
// before the first occurrence of `first_term` in the folded form, or from the start when it
// does not occur (or is empty). The position is counted on the folded text and applied to the
// unfolded one.
std::string search_excerpt(std::string_view title, std::string_view text,
                           std::string_view first_term);

// One hit per candidate that the index holds, in candidate order; `terms` are folded and only
// the first positions the excerpt. The excerpt's text is the page row's whole stored snippet,
// or the index's shortened one when the row has none.
std::vector<SearchHit> search_build_hits(Db& conn, PageIndex& index,
                                         std::span<const std::string> terms,
                                         std::span<const SearchCandidate> candidates);

// ---- Search ---------------------------------------------------------------------------------

// The pages whose full-text row matches `fts_prefix_query(term)`; none when that query is empty
// or the statement does not prepare. A query that fails while it runs keeps the rows read.
std::optional<TextSet> fts_match_page_ids(Repo& repo, std::string_view term);

// Whether the folded tag path names the term as one or several whole, consecutive names.
bool tag_path_matches(std::string_view term, std::string_view folded_path);
bool tag_term_matches(std::string_view term, std::span<const std::string> folded_paths);

// At most `limit` hits in ranked order. Dates are read in `zone`; the time is the repository's
// clock.
std::vector<SearchHit> repo_search(Repo& repo, std::string_view text, size_t limit,
                                   const date::time_zone* zone);
// The same in the process's local zone.
std::vector<SearchHit> repo_search(Repo& repo, std::string_view text, size_t limit);

}  // namespace vell
