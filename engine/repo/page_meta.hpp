// One row of the page projection as the in-memory page index keeps it: the page's place in the
// tree (space, parent, sibling key), what lists show of it, and the flags that search filters.
// Written by the commit of a page document, read back by the index load.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/page_view.hpp"

namespace vell {

struct PageMeta {
  std::string id;
  std::string space_id;
  ParentKind parent_kind = ParentKind::Space;
  std::string parent_id;
  // Compared only as a text with `compare_keys`.
  std::string parent_stamp;
  std::string sort_key;
  std::string title;
  std::optional<IconValue> icon;
  std::optional<int64_t> trashed_at;
  int64_t created_at = 0;
  std::optional<std::string> created_by;
  int64_t updated_at = 0;
  std::optional<std::string> updated_by;
  bool is_db = false;
  bool is_template = false;
  std::optional<int64_t> reminder_at;
  bool reminder_done = false;
  std::string snippet;
  bool has_open_task = false;
  bool has_done_task = false;
  bool has_image = false;
  std::optional<std::string> thumb_att;

  friend bool operator==(const PageMeta&, const PageMeta&) = default;
};

// "space", "page" or "db".
std::string_view parent_kind_text(ParentKind kind);
// "db" gives Db, "page" gives Page, every other text (the empty one included) Space.
ParentKind parent_kind_from_text(std::string_view text);

// The stored icon column: NULL, text that is not JSON, and JSON of neither icon form give none.
std::optional<IconValue> icon_from_column(std::optional<std::string_view> text);

struct ParentRefHash {
  size_t operator()(const ParentRef& p) const noexcept {
    return std::hash<std::string_view>{}(p.id) * 3 + static_cast<size_t>(p.kind);
  }
};

}  // namespace vell
