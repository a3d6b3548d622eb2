// The materialised page: page-level fields, title and block tree, as the page renders it; and
// the plain records read from page, space and user documents. Derived data: nothing here is
// stored or sent, except the small value records that writers turn into register values.
//
// The block tree is flat (a map from id to block, children as id lists), so copying and
// destroying a view never recurses, however deep a page nests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/fugue.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// Lets the view's hash maps be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextHashMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace vell

// libstdc++ keeps no hash code in the nodes of a table whose hash it takes for cheap, so every
// lookup hashes again the key of each node it passes to tell where its bucket ends, and every
// rehash hashes every key. Hashing a text is not cheap: the nodes keep their codes. (Which
// bucket a key goes to, and so the order of a walk over a table, stays the same.)
#if defined(__GLIBCXX__)
template <>
struct std::__is_fast_hash<vell::TextHash> : std::false_type {};
#endif

namespace vell {

// Attribute key -> value, ordered bytewise by key.
using BlockAttrs = std::map<std::string, JsonValue, std::less<>>;

// ---- Value records of page registers --------------------------------------------------------

enum class ParentKind : uint8_t { Space, Page, Db };

struct ParentRef {
  ParentKind kind = ParentKind::Page;
  std::string id;
  friend bool operator==(const ParentRef&, const ParentRef&) = default;
};

struct IconValue {
  enum class Kind : uint8_t { Emoji, Att };
  Kind kind = Kind::Emoji;
  std::string text;  // the emoji, or the attachment id
  friend bool operator==(const IconValue&, const IconValue&) = default;
};

struct CoverValue {
  enum class Kind : uint8_t { Att, Preset };
  Kind kind = Kind::Att;
  std::string id;    // att: the attachment id
  double y = 0.5;    // att: vertical position of the image
  std::string name;  // preset
  friend bool operator==(const CoverValue&, const CoverValue&) = default;
};

struct ReminderValue {
  int64_t at = 0;
  bool done = false;
  friend bool operator==(const ReminderValue&, const ReminderValue&) = default;
};

struct AuthorStamp {
  int64_t at = 0;
  std::optional<std::string> by;  // a user id
  friend bool operator==(const AuthorStamp&, const AuthorStamp&) = default;
};

// A page brought over from the previous major version's data; read only.
struct LegacyMeta {
  std::string vault;
  bool notebook = false;
  bool stack = false;
  std::optional<int64_t> updated;
  std::optional<std::string> device;
  friend bool operator==(const LegacyMeta&, const LegacyMeta&) = default;
};

struct DocAttachment {
  std::string name;
  std::string mime;
  int64_t size = 0;
  std::string sha256;
  std::optional<std::string> blob;
  int64_t chunks = 1;
  std::optional<std::string> key;
  std::optional<int64_t> w;
  std::optional<int64_t> h;
  int64_t created = 0;
  std::optional<std::string> store;
  std::optional<std::string> drive_file_id;  // "driveFileId"
  friend bool operator==(const DocAttachment&, const DocAttachment&) = default;
};

// ---- Value records of block registers -------------------------------------------------------

struct BlockPos {
  std::optional<std::string> parent;  // none: top level
  std::string key;                    // OrderKey among the siblings
  friend bool operator==(const BlockPos&, const BlockPos&) = default;
};

// ---- The page view --------------------------------------------------------------------------

struct ViewTableColumn {
  std::optional<int64_t> width;
  std::string id;
  std::string key;
  friend bool operator==(const ViewTableColumn&, const ViewTableColumn&) = default;
};

// One visible block. Deleted blocks are absent; the parent is found through PageView::parents.
struct ViewBlock {
  std::string id;
  std::string type;
  std::string color = "default";
  std::vector<std::string> children;  // visible children in sibling order
  std::string key;                    // empty without a readable position
  std::vector<ViewTableColumn> columns;
  std::optional<RichText> text;
  BlockAttrs attrs;
  std::map<std::string, RichText, std::less<>> cells;  // by column id
  // Set from `view_next_rev` when the text is rendered again after the block tree was built;
  // 0 until then. With the view's `blocks_rev` it names what the block holds.
  uint64_t text_rev = 0;
};

// The page-level fields of a PageView.
struct ViewMeta {
  std::string id;
  std::optional<ParentRef> parent;
  // Present whenever the ["m","parent"] register exists, also when it holds null.
  std::optional<Stamp> parent_stamp;
  std::optional<std::string> sort;
  std::optional<IconValue> icon;
  std::optional<CoverValue> cover;
  std::optional<int64_t> trashed;
  bool full_width = false;
  bool small_text = false;
  bool locked = false;
  std::string font = "default";
  std::optional<ReminderValue> reminder;
  std::optional<std::string> source_url;
  std::optional<AuthorStamp> created;
  std::optional<LegacyMeta> legacy;
  bool is_db = false;
  bool is_template = false;  // "template"
  std::optional<JsonObject> origin;
  bool dock = false;
  std::optional<JsonObject> sticky;
  bool sticky_root = false;
  std::set<std::string, std::less<>> tags;
  std::map<std::string, DocAttachment, std::less<>> attachments;
  std::map<std::string, JsonValue, std::less<>> props;
  RichText title;
};

// After a build: every id in `roots` or in a `children` list is a key of `blocks`, every key of
// `blocks` occurs exactly once among them, and `parents` maps c -> p exactly when c is a child
// of p. Top-level blocks have no entry in `parents`.
// A number never given before in this process (never 0).
uint64_t view_next_rev();

// A number that names one view object: a copy, a move or an assignment gives the target a new
// one, so that pointers into a view's blocks kept under its number are never taken for
// pointers into another view.
struct ViewIdentity {
  uint64_t id = view_next_rev();
  ViewIdentity() = default;
  ViewIdentity(const ViewIdentity&) : id(view_next_rev()) {}
  ViewIdentity& operator=(const ViewIdentity&) {
    id = view_next_rev();
    return *this;
  }
};

struct PageView : ViewMeta {
  std::vector<std::string> roots;
  TextHashMap<ViewBlock> blocks;
  TextHashMap<std::string> parents;
  // Set from `view_next_rev` whenever the block tree (and the page-level fields) are built; 0
  // for a view filled by hand. Two views with the same non-zero `blocks_rev`, and blocks of the
  // same `text_rev`, hold the same tree and blocks: a reader may keep what it derived from
  // them. Whoever changes a built view other than through the refresh sets it to 0.
  uint64_t blocks_rev = 0;
  ViewIdentity identity;
};

// ---- Space and user documents ---------------------------------------------------------------

struct TagDef {
  std::string id;
  std::string name;
  std::optional<std::string> parent;  // id of the parent tag
  std::optional<std::string> color;
  friend bool operator==(const TagDef&, const TagDef&) = default;
};

struct SpaceDoc {
  std::string id;
  std::optional<std::string> name;
  std::optional<IconValue> icon;
  std::optional<int64_t> trash_days;
  std::map<std::string, TagDef, std::less<>> tags;
};

struct SavedSearch {
  std::string id;
  std::string name;
  std::string query;
  std::string k;
  friend bool operator==(const SavedSearch&, const SavedSearch&) = default;
};

struct UserDoc {
  std::string id;
  std::vector<std::string> favourites;  // page ids in favourite order
  std::vector<SavedSearch> searches;
  std::map<std::string, JsonValue, std::less<>> prefs;
};

}  // namespace vell
