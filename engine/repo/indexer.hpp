// The page indexer: everything the workspace database and the page index keep about one page,
// derived from its materialised view. A pure function: it reads no database and writes
// nothing; the commit of a page document stores its result (the page row, the full-text row,
// the link and tag rows, the index entry).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/fugue.hpp"
#include "crdt/page_view.hpp"
#include "crdt/rich_text.hpp"
#include "engine/repo/page_meta.hpp"

namespace vell {

// Snippet length in characters (Unicode scalar values).
inline constexpr size_t kPageSnippetChars = 2000;

struct PageLink {
  std::string block_id;  // "title" for a link in the page title
  std::string dst;       // a page id or a URL
  std::string kind;      // "mention", "url", "page_link" or "child_page"
  friend bool operator==(const PageLink&, const PageLink&) = default;
};

struct PageIndexData {
  PageMeta meta;
  // The content of the page's full-text row: already folded with `fold_words`, so that it
  // matches query terms folded with the same functions.
  std::string search_text;
  std::vector<PageLink> links;  // no two equal, in the order found
  std::set<std::string, std::less<>> tag_ids;
};

// Text runs unchanged; an "eq" embed as " tex "; a "date" embed as " start "; every other
// embed as one blank. A missing or non-text "tex"/"start" leaves only the two blanks.
std::string rich_text_search_text(const RichText& text);
// Appends to `out` instead of returning.
void rich_text_search_text_append(const RichText& text, std::string& out);

// Appends, segment by segment: a "mention" link for a page embed with a text "id", and a
// "url" link for a segment whose marks hold a text "link" (both for one segment when both
// apply). No text adds nothing.
void rich_text_links(std::string_view block_id, const RichText* text, std::vector<PageLink>& links);
// Appends unless an equal link is already listed.
void add_page_link(std::vector<PageLink>& links, PageLink link);

// Lamport, actor (lowercase hex) and counter, each zero-padded to at least 16, joined by "-".
std::string parent_stamp_text(const Stamp& stamp);

// `time` is the update time the caller chose; `updated_at` takes `legacy_updated` instead when
// there is no author and a legacy time exists.
PageIndexData page_indexer(const PageView& view, std::optional<int64_t> legacy_updated,
                           std::string_view space_id, int64_t time,
                           std::optional<std::string> updated_by);

// The folded search text of each part of one page (the title, then each block), kept between
// runs of the indexer on that page: a part whose text is unchanged is not folded again.
// Folding part by part gives the text folding the whole would: every part ends in a line break,
// which no fold joins across. The parts are kept in the order of the last run, so that a run
// over a page whose block order did not change walks them beside the blocks; a lookup by key
// is made only from the first place where the order differs.
struct SearchFoldCache {
  struct Part {
    std::string key;  // "" for the title, otherwise the block id
    std::string text;
    std::string folded;
  };
  std::string page_id;
  std::vector<Part> parts;

  // What each block of the last run's view gave besides its text, kept while that same view
  // object keeps the same tree (`PageView::identity`, `blocks_rev`): a block whose `text_rev`
  // is unchanged gives the same again, so a keystroke looks at the one block it changed.
  struct Block {
    uint64_t text_rev = 0;
    std::vector<PageLink> links;  // in the order found, before the page's own duplicates test
    bool open_task = false;
    bool done_task = false;
    bool image = false;
    std::optional<std::string> thumb;  // an image block's attachment the page lists
  };
  uint64_t view_id = 0;
  uint64_t blocks_rev = 0;
  std::vector<std::pair<const ViewBlock*, uint64_t>> flat;  // the blocks in reading order
  std::vector<Block> blocks;                                // one for each of `flat`
};

// As above; `cache` keeps the folded parts for the next run on the same page.
PageIndexData page_indexer(const PageView& view, std::optional<int64_t> legacy_updated,
                           std::string_view space_id, int64_t time,
                           std::optional<std::string> updated_by, SearchFoldCache* cache);

}  // namespace vell
