// The read-only lists of an account: pages with a tag, tags with their counts and paths,
// backlinks, spaces, recently visited and updated pages, open reminders; and the row readers
// that turn the rows of their statements, the "visited:" and "moved:" entries and a space
// document's template registers into small records.
//
// Listings never fail: rows that cannot be read are skipped, a statement that stops with an
// error ends its list with the rows read so far, and a statement that cannot be prepared (the
// schema is ours) is a broken invariant. Pages in the trash (marked themselves or under a
// marked ancestor) and pages the index does not hold are left out of every page list. Sorts
// are stable.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/json.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/team.hpp"
#include "engine/store/kv.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

struct Repo;

// ---- Row records ----------------------------------------------------------------------------

inline constexpr std::string_view kSpaceListSql =
    "SELECT id, kind, name, icon, role FROM space WHERE role != 'guest'";
inline constexpr std::string_view kPageTagSql = "SELECT page_id, tag_id FROM page_tag";
inline constexpr std::string_view kTagListSql = "SELECT id, space_id, name, parent_id FROM tag";
inline constexpr std::string_view kBacklinkSql =
    "SELECT src, block_id, kind FROM page_link WHERE dst = ?1";

inline constexpr std::string_view kVisitedPrefix = "visited:";

struct SpaceListRow {
  std::string id;
  std::string kind;
  std::string name;  // empty for a NULL name
  std::string role;
  std::optional<std::string> icon;  // the emoji of an emoji icon
  friend bool operator==(const SpaceListRow&, const SpaceListRow&) = default;
};

struct PageTagRow {
  std::string page_id;
  std::string tag_id;
  friend bool operator==(const PageTagRow&, const PageTagRow&) = default;
};

struct TagRow {
  std::string id;
  std::string space_id;
  std::string name;
  std::optional<std::string> parent_id;
  friend bool operator==(const TagRow&, const TagRow&) = default;
};

struct BacklinkRow {
  std::string src;
  std::string block_id;  // "title" for a link in the title
  std::string kind;
  friend bool operator==(const BacklinkRow&, const BacklinkRow&) = default;
};

struct ReminderEntry {
  std::string page_id;
  int64_t at = 0;
  friend bool operator==(const ReminderEntry&, const ReminderEntry&) = default;
};

struct VisitEntry {
  std::string page_id;
  int64_t at = 0;
  friend bool operator==(const VisitEntry&, const VisitEntry&) = default;
};

struct TemplateEntry {
  std::string id;
  JsonValue value;  // whatever the register holds; saved templates write {"name", "k", "page"}
};

// ---- Row readers ----------------------------------------------------------------------------
// Each call steps its statement until one row reads, and gives none at the end. A stepping
// error resets the statement and ends the rows; a row with a NULL where a text is required or
// a value of another storage class is skipped.

std::optional<SpaceListRow> read_space_list_row(Stmt& stmt);
std::optional<PageTagRow> read_page_tag_row(Stmt& stmt);
std::optional<TagRow> read_tag_row(Stmt& stmt);
std::optional<BacklinkRow> read_backlink_row(Stmt& stmt);

// The emoji of a stored space icon: none for no column, text that is no JSON, and JSON without
// a text "emoji".
std::optional<std::string> space_icon_emoji(std::optional<std::string_view> column);

// Every page with an open reminder that is not a template, trashed pages included, in the
// map's order.
std::vector<ReminderEntry> index_pages_with_reminder(const PageIndex& index);

// An optional sign and one or more decimal digits, nothing else, within 64 bits.
std::optional<int64_t> parse_visit_time(std::string_view text);
// Rows of a "visited:" scan; a value that is no such integer drops its row.
std::vector<VisitEntry> read_visit_rows(KvPairs rows);

// Consumes rows from the front until `moved_doc_entry` gives a record for one; "movedfrom:"
// rows are skipped.
std::optional<MovedDocEntry> next_moved_doc_entry(
    std::span<const std::pair<std::string, std::string>>& rows, Db& db);
// All records of a "moved:" scan, in key order.
std::vector<MovedDocEntry> moved_doc_entries(Db& db);

// A walk over a document's registers, in the register map's (unspecified) order.
struct RegisterCursor {
  using Map = decltype(DocState::registers);
  explicit RegisterCursor(const DocState& doc)
      : it(doc.registers.begin()), end(doc.registers.end()) {}
  Map::const_iterator it;
  Map::const_iterator end;
};

// The next register ["tpl", id] that does not hold null.
std::optional<TemplateEntry> next_template_entry(RegisterCursor& cursor);

// ---- Listings -------------------------------------------------------------------------------

struct TagSummary {
  std::string id;
  std::string space_id;
  std::string name;
  std::optional<std::string> parent_id;
  std::string path;  // names from the root down, joined by "/"
  std::optional<std::string> color;
  uint64_t count = 0;  // pages carrying the tag, trashed ones not counted
  friend bool operator==(const TagSummary&, const TagSummary&) = default;
};

struct Backlink {
  PageSummary page;      // the linking page
  std::string block_id;  // "title" for a link in its title
  std::string kind;
  friend bool operator==(const Backlink&, const Backlink&) = default;
};

struct SpaceListEntry {
  std::string id;
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> icon;
  std::string role;
  friend bool operator==(const SpaceListEntry&, const SpaceListEntry&) = default;
};

// The preference that holds a tag's colour: this prefix and the tag id.
inline constexpr std::string_view kTagColorPref = "desk.tagColor.";
// Names collected for a tag path: the tag and 49 ancestors, which also ends a parent cycle.
inline constexpr size_t kTagPathNames = 50;

// Newest update first; templates included.
std::vector<PageSummary> repo_pages_with_tag(Repo& repo, std::string_view tag_id);
// By path in lower-case order.
std::vector<TagSummary> repo_tags(Repo& repo);
// The rows of `tag` in table order.
std::vector<TagRow> repo_tag_list(Repo& repo);
// Root first, joined by "/"; empty for an id that names no tag.
std::string repo_tag_path(Repo& repo, std::string_view tag_id);
// The same over an already loaded tag list.
std::string tag_path_in(std::span<const TagRow> tags, std::string_view tag_id);
// One entry per linking row, "url" links and the page's links to itself left out; by the
// linking page's title in lower-case order, then its id.
std::vector<Backlink> repo_backlinks(Repo& repo, std::string_view page_id);
// Guest spaces left out; personal spaces first, the table order kept otherwise.
std::vector<SpaceListEntry> repo_spaces(Repo& repo);
// The latest opened pages, newest first; templates left out.
std::vector<PageSummary> repo_recents(Repo& repo, size_t limit);
// Newest update first, then by id; templates left out.
std::vector<PageSummary> repo_recently_updated(Repo& repo, size_t limit);
// Open reminders of non-template pages, earliest first, then by id.
std::vector<PageSummary> repo_reminders(Repo& repo);

}  // namespace vell
