/*
 * Turns a page view into the data the store indexes: a metadata row, folded search text, links,
 * tag ids, and a snippet. Small helpers draw search text and links out of rich text, and
 * `page_indexer` walks the title and then the flattened blocks, merging what each one gives in
 * display order. An optional `SearchFoldCache` carries two things between runs: folded text parts
 * matched by key, and per-block records that are reused while the view's tree is unchanged. The
 * cache is read and rewritten during a run, so one run at a time may use it. A run without a cache
 * takes the same steps and keeps nothing.
 */
#include "engine/repo/indexer.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "crdt/views.hpp"
#include "crdt/white_space.hpp"
#include "engine/text/fold.hpp"

namespace vell {
namespace {

// Null both when the attribute is absent and when its value is not a string. The pointer reaches
// into the block's own attributes, so it must not outlive them.
const std::string* attr_text(const ViewBlock& block, std::string_view key) {
  auto it = block.attrs.find(key);
  return it == block.attrs.end() ? nullptr : it->second.as_string();
}

bool starts_with_image(std::string_view mime) { return mime.starts_with("image/"); }

// Appends `text` to the snippet with every U+FFFC as a blank, stopping at the character
// limit; returns the characters appended.
size_t append_snippet(std::string& out, std::string_view text, size_t room) {
  // `room` and the result count decoded characters, not bytes; `utf8_decode_at` moves `pos` past
  // each one, so the cut never splits a multi-byte sequence.
  size_t chars = 0;
  size_t pos = 0;
  while (pos < text.size() && chars < room) {
    size_t start = pos;
    char32_t c = utf8_decode_at(text, pos);
    if (c == 0xFFFC) {
      out.push_back(' ');
    } else {
      out.append(text, start, pos - start);
    }
    ++chars;
  }
  return chars;
}

}  // namespace

// An embed gives a blank, and for an equation or date its source text and a second blank, so words
// on either side never run together: "a", an equation with tex "x", then "b" gives "a x b". Other
// embeds leave just the one blank.
void rich_text_search_text_append(const RichText& text, std::string& out) {
  for (const RichSegment& seg : text) {
    if (!seg.embed()) {
      out.append(seg.text);
      continue;
    }
    std::string_view kind = mention_kind(*seg.embed());
    const char* key = kind == "eq" ? "tex" : kind == "date" ? "start" : nullptr;
    out.push_back(' ');
    if (key != nullptr) {
      if (const JsonValue* v = seg.embed()->find(key); v != nullptr && v->as_string()) {
        out.append(*v->as_string());
      }
      out.push_back(' ');
    }
  }
}

std::string rich_text_search_text(const RichText& text) {
  std::string out;
  rich_text_search_text_append(text, out);
  return out;
}

// Keeps the first occurrence and its position. The scan is linear, so the cost of building a list
// grows with the square of its length.
void add_page_link(std::vector<PageLink>& links, PageLink link) {
  for (const PageLink& l : links) {
    if (l == link) return;
  }
  links.push_back(std::move(link));
}

// One segment can give two links, a page mention from its embed and a url from its "link" mark,
// since the two checks are independent. Null text gives nothing, which lets callers pass a block
// without text.
void rich_text_links(std::string_view block_id, const RichText* text,
                     std::vector<PageLink>& links) {
  if (text == nullptr) return;
  for (const RichSegment& seg : *text) {
    if (seg.embed() && mention_kind(*seg.embed()) == "page") {
      if (auto id = mention_id(*seg.embed())) {
        add_page_link(links, PageLink{std::string(block_id), std::string(*id), "mention"});
      }
    }
    auto mark = seg.marks.find("link");
    if (mark != seg.marks.end() && mark->second.as_string()) {
      add_page_link(links, PageLink{std::string(block_id), *mark->second.as_string(), "url"});
    }
  }
}

// Fixed-width, zero-padded fields make text order follow (lamport, actor, counter), as long as the
// two decimal fields are non-negative and fit in 16 digits. Lamport 12, actor 255, counter 3 gives
// "0000000000000012-00000000000000ff-0000000000000003". The page index compares these strings to
// choose where a parent cycle is cut.
std::string parent_stamp_text(const Stamp& stamp) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%016" PRId64 "-%016" PRIx64 "-%016" PRId64, stamp.lamport,
                stamp.actor, stamp.counter);
  return buf;
}

PageIndexData page_indexer(const PageView& view, std::optional<int64_t> legacy_updated,
                           std::string_view space_id, int64_t time,
                           std::optional<std::string> updated_by) {
  return page_indexer(view, legacy_updated, space_id, time, std::move(updated_by), nullptr);
}

// `cache` may be null. When given, it is updated to match this view before returning, and a cache
// last used for another page is emptied first.
PageIndexData page_indexer(const PageView& view, std::optional<int64_t> legacy_updated,
                           std::string_view space_id, int64_t time,
                           std::optional<std::string> updated_by, SearchFoldCache* cache) {
  PageIndexData data;
  PageMeta& m = data.meta;
  m.id = view.id;
  m.space_id = space_id;
  if (view.parent) {
    m.parent_kind = view.parent->kind;
    m.parent_id = view.parent->id;
  } else {
    m.parent_kind = ParentKind::Space;
    m.parent_id = space_id;
  }
  if (view.parent_stamp) m.parent_stamp = parent_stamp_text(*view.parent_stamp);
  m.sort_key = view.sort.value_or(std::string());
  m.title = plain_text(view.title);
  m.icon = view.icon;
  m.trashed_at = view.trashed;
  m.created_at = view.created ? view.created->at : time;
  if (view.created) m.created_by = view.created->by;
  // The legacy time counts only when no updater is given; with an updater the row takes `time`.
  m.updated_at = (!updated_by && legacy_updated) ? *legacy_updated : time;
  m.updated_by = std::move(updated_by);
  m.is_db = view.is_db;
  m.is_template = view.is_template;
  if (view.reminder) {
    m.reminder_at = view.reminder->at;
    m.reminder_done = view.reminder->done;
  }

  // The kept records and block pointers describe another page, so all of them go before anything
  // is compared.
  if (cache && cache->page_id != view.id) {
    cache->parts.clear();
    cache->flat.clear();
    cache->blocks.clear();
    cache->view_id = 0;
    cache->page_id = view.id;
  }
  // The same view object with the same tree as the last run: its block list and what each
  // block gave are kept.
  const bool same_tree = cache && view.blocks_rev != 0 && cache->view_id == view.identity.id &&
                         cache->blocks_rev == view.blocks_rev &&
                         cache->blocks.size() == cache->flat.size();
  // These are pointers into the view's blocks. Once kept in the cache they are followed again only
  // if `same_tree` holds, and a `blocks_rev` of 0 always forces a new flattening.
  std::vector<std::pair<const ViewBlock*, uint64_t>> own_blocks;
  if (!same_tree) {
    own_blocks.reserve(view.blocks.size());
    view_flatten_blocks(view, view.roots, 0, own_blocks);
  }
  const std::vector<std::pair<const ViewBlock*, uint64_t>>& blocks =
      same_tree ? cache->flat : own_blocks;
  std::vector<SearchFoldCache::Block> fresh_blocks;
  // Sized once, one slot per block, because the loop holds pointers into it.
  if (cache && !same_tree) fresh_blocks.resize(blocks.size());

  // The folded text of the whole page is the folded text of each part, joined by one blank
  // where both sides hold a word. While the parts come in the order of the last run, each is
  // met in place (one comparison of its key and one of its text); from the first part out of
  // order on, the parts are moved into a new list, found by key among those not yet taken.
  size_t at = 0;         // parts met so far
  bool in_place = true;  // every part so far sat where the last run left it
  std::vector<SearchFoldCache::Part> moved;
  TextHashMap<size_t> rest;  // key -> index into cache->parts, from `at` on, once out of order
  std::string folded;
  std::string search;
  std::string own;
  // Needs a cache, and `search` must already hold the part's text, since a new part is folded from
  // it. The reference lasts only until the next call, which may grow `moved`.
  auto take_part = [&](std::string_view key) -> SearchFoldCache::Part& {
    std::vector<SearchFoldCache::Part>& old = cache->parts;
    if (in_place) {
      if (at < old.size() && old[at].key == key) return old[at++];
      // With old keys t, a, b, c and new order t, b, a, c, t is met in place. At b the order
      // breaks: t moves to `moved`, and a, b, c are indexed at 1, 2, 3. Then b, a and c are each
      // taken from there without folding again.
      in_place = false;
      moved.reserve(std::max(old.size(), at + 1));
      for (size_t i = 0; i < at; ++i) moved.push_back(std::move(old[i]));
      rest.reserve(old.size() - at);
      for (size_t i = at; i < old.size(); ++i) rest.emplace(old[i].key, i);
    }
    ++at;
    SearchFoldCache::Part part;
    if (auto it = rest.find(key); it != rest.end()) {
      part = std::move(old[it->second]);
      // A taken part has been moved from, so its key must not be found twice.
      rest.erase(it);
    } else {
      part.key = std::string(key);
      part.folded = fold_words(search);
      // Storing the text now makes the comparison in `fold_part` succeed, so a new part is folded
      // once.
      part.text = search;
    }
    return moved.emplace_back(std::move(part));
  };
  // Consumes `search`: adds its folded form to the page text and leaves it empty for the next
  // part. A part that folds to nothing adds no blank either.
  auto fold_part = [&](std::string_view key) {
    const std::string* part_folded = &own;
    if (cache) {
      SearchFoldCache::Part& part = take_part(key);
      if (part.text != search) {
        part.folded = fold_words(search);
        // The swap hands the old text to `search`, which is cleared below, so no copy is made.
        part.text.swap(search);
      }
      part_folded = &part.folded;
    } else {
      own = fold_words(search);
    }
    if (!part_folded->empty()) {
      if (!folded.empty()) folded.push_back(' ');
      folded.append(*part_folded);
    }
    search.clear();
  };

  // The title is the first part and its links the first links, so both precede anything from the
  // blocks.
  search.append(m.title);
  search.push_back('\n');
  fold_part("");
  rich_text_links("title", &view.title, data.links);

  size_t snippet_chars = 0;
  std::vector<PageLink> block_links;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ViewBlock& b = *blocks[i].first;
    // The snippet is rebuilt on every run, even for unchanged blocks, because the cache does not
    // hold it.
    if (b.text && snippet_chars < kPageSnippetChars) {
      std::string plain = plain_text(*b.text);
      if (!is_blank(plain)) {
        if (!m.snippet.empty()) {
          m.snippet.push_back(' ');
          // The joining blank uses up one character of the limit. With one character left, it
          // fills the snippet and `append_snippet` gets a room of 0; the subtraction cannot wrap,
          // as the count was below the limit on entry.
          ++snippet_chars;
        }
        snippet_chars += append_snippet(m.snippet, plain, kPageSnippetChars - snippet_chars);
      }
    }
    // Stays null without a cache; otherwise it is this block's record, from the last run or a
    // fresh slot to be filled below.
    SearchFoldCache::Block* kept = nullptr;
    if (cache) kept = same_tree ? &cache->blocks[i] : &fresh_blocks[i];
    if (same_tree && kept->text_rev == b.text_rev && in_place && at < cache->parts.size() &&
        cache->parts[at].key == b.id) {
      // Unchanged since the last run: its folded part is the kept one, met in place.
      SearchFoldCache::Part& part = cache->parts[at++];
      if (!part.folded.empty()) {
        if (!folded.empty()) folded.push_back(' ');
        folded.append(part.folded);
      }
    } else {
      // Each piece ends in a line break so that the last word of one field does not join the first
      // word of the next.
      if (b.text) {
        rich_text_search_text_append(*b.text, search);
        search.push_back('\n');
      }
      for (const auto& [column, cell] : b.cells) {
        rich_text_search_text_append(cell, search);
        search.push_back('\n');
      }
      for (std::string_view key : {"tex", "transcript"}) {
        if (const std::string* s = attr_text(b, key)) {
          search.append(*s);
          search.push_back('\n');
        }
      }
      if (b.type == "bookmark") {
        for (std::string_view key : {"title", "url"}) {
          if (const std::string* s = attr_text(b, key)) {
            search.append(*s);
            search.push_back('\n');
          }
        }
      }
      // The scratch list is reused across blocks. The block's own target goes in before links
      // found in its text and cells.
      block_links.clear();
      if (b.type == "page_link" || b.type == "child_page") {
        if (const std::string* page = attr_text(b, "page")) {
          add_page_link(block_links, PageLink{b.id, *page, b.type});
        }
      } else if (b.type == "bookmark") {
        if (const std::string* url = attr_text(b, "url")) {
          add_page_link(block_links, PageLink{b.id, *url, "url"});
        }
      }
      // Must follow the last append to `search`, as it folds and clears it.
      fold_part(b.id);
      rich_text_links(b.id, b.text ? &*b.text : nullptr, block_links);
      for (const auto& [column, cell] : b.cells) rich_text_links(b.id, &cell, block_links);

      SearchFoldCache::Block info;
      info.text_rev = b.text_rev;
      if (b.type == "todo") {
        auto checked = b.attrs.find("checked");
        bool done = checked != b.attrs.end() && checked->second.as_bool().value_or(false);
        (done ? info.done_task : info.open_task) = true;
      } else if (b.type == "image") {
        info.image = true;
        // An image whose attachment the view does not know still marks the page as having an
        // image, but cannot be its thumbnail.
        if (const std::string* att = attr_text(b, "att"); att && view.attachments.contains(*att)) {
          info.thumb = *att;
        }
      }
      info.links = block_links;
      if (kept) {
        *kept = std::move(info);
      } else {
        // Without a cache the record is not needed again, so its contents are moved out, and
        // `continue` skips the merge below, which would dereference the null `kept`.
        for (PageLink& link : info.links) add_page_link(data.links, std::move(link));
        if (info.open_task) m.has_open_task = true;
        if (info.done_task) m.has_done_task = true;
        if (info.image) m.has_image = true;
        if (!m.thumb_att && info.thumb) m.thumb_att = std::move(info.thumb);
        continue;
      }
    }
    // Reused and newly stored records both arrive here. They are copied, not moved, because the
    // cache needs them intact for the next run.
    for (const PageLink& link : kept->links) add_page_link(data.links, link);
    if (kept->open_task) m.has_open_task = true;
    if (kept->done_task) m.has_done_task = true;
    if (kept->image) m.has_image = true;
    // The first block in display order with a usable image wins.
    if (!m.thumb_att && kept->thumb) m.thumb_att = kept->thumb;
  }

  // No block gave a thumbnail, so the first attachment with an image type serves, and it marks the
  // page as having an image even if no image block exists.
  if (!m.thumb_att) {
    for (const auto& [id, att] : view.attachments) {
      if (!starts_with_image(att.mime)) continue;
      m.has_image = true;
      if (!m.thumb_att) m.thumb_att = id;
      break;
    }
  }

  data.search_text = std::move(folded);
  // Parts no block names any more are dropped.
  if (cache) {
    if (in_place) {
      // In place, `at` never exceeds the old size, so this only cuts the tail: 5 old parts with 3
      // met leaves 3.
      cache->parts.resize(at);
    } else {
      // Old parts still listed in `rest` were not taken and vanish with the replaced list.
      cache->parts = std::move(moved);
    }
    // With the same tree the block list still holds and changed records were already overwritten
    // through `kept`. Otherwise the new list and records must be stored together, since they are
    // matched by position.
    if (!same_tree) {
      cache->flat = std::move(own_blocks);
      cache->blocks = std::move(fresh_blocks);
      cache->view_id = view.blocks_rev != 0 ? view.identity.id : 0;
      cache->blocks_rev = view.blocks_rev;
    }
  }
  data.tag_ids = view.tags;
  return data;
}

}  // namespace vell
