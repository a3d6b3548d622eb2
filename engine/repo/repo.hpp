// The repository of one account (`Repo`): the open workspace database and everything kept in
// memory between commands: the identities, the document cache, the pages open in an editor with
// their edits waiting to be written, the page index, the database caches and the change notices
// that tell the user interface what to redraw.
//
// Writing documents is in engine/repo/repo_commit.hpp, the generic edits in
// engine/repo/repo_edit.hpp.
//
// REQUIRES: the caller holds the account's repository lock for every call, and nothing reaches
// the connection re-entrantly (edit callables touch only their editor).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "crdt/path.hpp"
#include "crdt/snapshot.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/repo/db_cache.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/indexer.hpp"
#include "engine/repo/page_meta.hpp"
#include "engine/repo/state_chunks.hpp"
#include "engine/store/local_key.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/store/wal_checkpoint.hpp"

namespace vell {

// ---- Change notices -------------------------------------------------------------------------

struct RepoChange {
  enum class Kind : uint8_t { Tree, Page, Outbox, Team };
  Kind kind = Kind::Tree;
  // Page only: a page id, or "remote:" followed by one.
  std::string page;

  static RepoChange tree() { return {Kind::Tree, {}}; }
  static RepoChange page_of(std::string id) { return {Kind::Page, std::move(id)}; }
  static RepoChange outbox() { return {Kind::Outbox, {}}; }
  static RepoChange team() { return {Kind::Team, {}}; }
  friend bool operator==(const RepoChange&, const RepoChange&) = default;
};

// ---- Records --------------------------------------------------------------------------------

// The update stamp of a write that carries no local change.
struct WriteStamp {
  bool touched = false;
  int64_t at = 0;
  std::optional<std::string> by;
};

// A server sequence up to which remote changes were merged into an open editor.
struct AppliedSeq {
  int64_t seq = 0;
  std::string space_id;
};

// One page open in an editor, with its edits not yet written.
struct OpenPage {
  PageEditor editor;
  bool read_only = false;
  int64_t opened_at = 0;
  // The stored state as it was before this opening, kept only without a checkpoint row.
  std::optional<std::vector<uint8_t>> base_state;
  int32_t open_count = 1;
  int64_t first_touch = 0;  // 0: no edit since the last write
  int64_t last_touch = 0;
  WriteStamp stamp;
  std::optional<AppliedSeq> applied;
  bool written = false;
  bool needs_write = false;
};

// The sync-relevant columns of one `doc` row.
struct DocRow {
  std::string space_id;
  std::string kind;
  int64_t key_ver = 0;
  int64_t deleted = 0;
  int64_t applied_seq = 0;
};

// Milliseconds since 1970, 0 before it.
using RepoClock = MsClock;

inline constexpr size_t kDocCacheCapacity = 48;
inline constexpr int64_t kQuietMs = 700;
inline constexpr int64_t kQuickQuietMs = 100;
// Continuous editing is written once the first pending edit is older than this.
inline constexpr int64_t kMaxPendingMs = 4999;
// Output limit of a stored state's decompression.
inline constexpr size_t kMaxStateBytes = 268435456;

// A page's full-text row still to be written.
struct PendingFtsRow {
  std::string content;
  // The page had no row when it was marked and none was written since: nothing to delete.
  bool no_row = false;
  // A mark left by an earlier run: the text is not known, the page is projected again.
  bool unknown = false;
};

struct Repo {
  std::filesystem::path dir;
  std::filesystem::path attachments_dir;
  std::filesystem::path tmp_dir;
  std::string user_id;
  std::string personal_space;
  ActorId actor = 0;
  Db conn;
  // Copies the log of `conn` back into the file outside its commits; declared after `conn`,
  // so it stops before the connection closes.
  std::unique_ptr<WalCheckpointer> wal_checkpointer;
  // Committed states between operations; `lru` orders them, oldest first.
  TextHashMap<DocState> doc_cache;
  std::deque<std::string> lru;
  TextHashMap<OpenPage> open_pages;
  // Documents written after the short quiet time.
  TextSet quick_flush;
  std::vector<RepoChange> changes;
  // What `changes` holds, for the duplicate test (an import notes one page per row).
  TextSet changed_pages;
  uint8_t changed_kinds = 0;
  // Called after every notice, on the caller's thread with the lock held: it must not lock.
  std::function<void()> listener;
  std::optional<UserDoc> user_state;
  PageIndex page_index;
  bool index_loaded = false;
  DbCache db_cache;
  std::optional<LocalKey> local_key;
  // The full-text row (docid) this repository last wrote for a page: replacing it by docid
  // spares a scan of the whole table, since page_id is not indexed there.
  TextHashMap<int64_t> fts_docids;
  // Pages whose full-text row a typing save left behind their page row, with the text it is to
  // hold (engine/repo/fts_rows.hpp); `fts_defer` is set while such a save commits.
  TextHashMap<PendingFtsRow> fts_pending;
  // The last touch (repository clock) of an edit whose save left its row for later.
  int64_t fts_touched_at = 0;
  bool fts_defer = false;
  // The folded search text of the page committed last, part by part: typing into one block
  // folds that block again, not the whole page.
  SearchFoldCache search_fold;
  // The compressed pieces of the states committed last: a large state deflates again only
  // the pieces an edit changed.
  StateChunkCache state_chunks;
  // The parts of the state text being committed (room kept between commits; the views are
  // good only during a commit).
  SnapshotParts state_parts;
  // The time of touches, due checks, outbox rows and editors' changes; empty: the wall clock.
  RepoClock clock;
};

int64_t repo_now_ms(const Repo& repo);

// None for a missing row and for any database error.
std::optional<DocRow> repo_doc_row(Repo& repo, std::string_view id);
// The `role` of the space row. Without a readable row only the personal space counts as
// "owner"; any other space reads as "reader", so its pages open read-only.
std::string repo_space_role(Repo& repo, std::string_view space_id);

// Queues the notice unless an equal one is queued, then calls the listener.
void repo_note_change(Repo& repo, RepoChange change);
// The whole list of queued notices, leaving it empty.
std::vector<RepoChange> repo_take_changes(Repo& repo);

// ---- Page index -----------------------------------------------------------------------------

// One row of `kPageIndexLoadSql`; an error for a column of the wrong type or a NULL where a
// value is required.
std::expected<PageMeta, std::string> page_meta_from_row(const Stmt& row);
// Fills the index from the page table on first use; unreadable rows are skipped. A large table
// is read in parts, each but the first on a connection of its own, while nothing else is written
// through this one (`set_db_values_prefetch(false)` turns that off); the index is the same.
void repo_ensure_page_index(Repo& repo);
// For tests: the least span of rowids read in parts (16384 unless set).
void set_page_index_apart_from(int64_t rows);

// ---- Opening --------------------------------------------------------------------------------

// Creates the account folder, opens its workspace.db and builds the repository. The personal
// space gets `personal_name` when it is first created. An empty clock is the wall clock.
std::expected<Repo, std::string> repo_open(const std::filesystem::path& dir,
                                           std::optional<LocalKey> local_key,
                                           std::string_view personal_name, RepoClock clock = {});
// Reads or creates the identities (kv actor, user_id, personal_space) and the personal space.
std::expected<Repo, std::string> repo_new(Db conn, const std::filesystem::path& dir,
                                          std::optional<LocalKey> local_key,
                                          std::string_view personal_name, RepoClock clock = {});
// A stored actor: hexadecimal digits of either case, an optional leading "+", 64 bits.
std::optional<ActorId> parse_stored_actor(std::string_view text);
// Inserts the space row when missing and, with a name or an icon, writes them into the space
// document. "doc {id} borrado" when that document is a tombstone.
std::expected<void, std::string> repo_create_space(Repo& repo, std::string_view id,
                                                   std::string_view kind, std::string_view role,
                                                   std::optional<std::string> name,
                                                   std::optional<IconValue> icon);

// ---- Reading --------------------------------------------------------------------------------

// Opens the page in an editor (or counts one more opening) and returns its read-only flag.
// "página {id}" when the index does not hold it or it has no state.
std::expected<bool, std::string> repo_page_view(Repo& repo, std::string_view id);
// An owned view of a page, from its open editor or the cache; none for a missing, deleted or
// unreadable document, or one that is not a page and not open.
std::optional<PageView> repo_read_page(Repo& repo, std::string_view id);
// The id of the account's own user document.
std::string repo_user_doc_id(const Repo& repo);
// The user's favourites, preferences and saved searches, read once and then kept.
UserDoc repo_user_state(Repo& repo);
// Exactly 64 lowercase hexadecimal digits: the only names attachment files have.
bool is_content_name(std::string_view name);
// The attachment file's path when the name is a content name and a regular file has it.
std::optional<std::filesystem::path> repo_attachment_file(const Repo& repo, std::string_view name);

}  // namespace vell
