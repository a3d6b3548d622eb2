// The repository of one account (`Repo`): the open workspace database and everything kept in
// memory between commands: the identities, the document cache, the pages open in an editor with
// their edits waiting to be written, the page index, the database caches and the change notices
// that tell the user interface what to redraw.
//
// Every document write goes through `repo_commit_doc`: the state with its outbox rows in one
// savepoint, then the projections of its kind (page row, full-text entry, links, tags,
// attachments, favourites, space names) in a second one. A stored state that cannot be read is
// an error, never an empty document, so a later commit cannot write over it.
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
#include "engine/db/projection.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/page_meta.hpp"
#include "engine/store/sqlite.hpp"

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

using LocalKey = std::array<uint8_t, 32>;
// Milliseconds since 1970, 0 before it.
using RepoClock = std::function<int64_t()>;
int64_t wall_clock_ms();

inline constexpr size_t kDocCacheCapacity = 48;
inline constexpr int64_t kQuietMs = 700;
inline constexpr int64_t kQuickQuietMs = 100;
// Continuous editing is written once the first pending edit is older than this.
inline constexpr int64_t kMaxPendingMs = 4999;
// Output limit of a stored state's decompression.
inline constexpr size_t kMaxStateBytes = 268435456;

struct Repo {
  std::filesystem::path dir;
  std::filesystem::path attachments_dir;
  std::filesystem::path tmp_dir;
  std::string user_id;
  std::string personal_space;
  ActorId actor = 0;
  Db conn;
  // Committed states between operations; `lru` orders them, oldest first.
  TextHashMap<DocState> doc_cache;
  std::deque<std::string> lru;
  TextHashMap<OpenPage> open_pages;
  // Documents written after the short quiet time.
  TextSet quick_flush;
  std::vector<RepoChange> changes;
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
// Fills the index from the page table on first use; unreadable rows are skipped.
void repo_ensure_page_index(Repo& repo);

// ---- Document cache and deferred writes -----------------------------------------------------

// Takes the document out of the cache, or loads it. None: no row, or a tombstone. An error: the
// row could not be read or its state does not decode (the stored bytes stay untouched).
std::expected<std::optional<DocState>, std::string> repo_checkout_doc(Repo& repo,
                                                                      std::string_view id);
// Back into the cache as the most recently used; the oldest beyond 48 are dropped unwritten.
void repo_checkin_doc(Repo& repo, std::string_view id, DocState state);

// Marks an edit of an open page now.
void repo_touch_pending(Repo& repo, std::string_view id);
// Whether an open page's pending edits are due at `now`.
bool open_page_due(const OpenPage& page, bool quick, int64_t now);
// Writes the open page's pending edits now (`at`, when given, is the update time). Returns the
// changes written. When the commit fails before storing them, they go back to the editor and
// the page stays due, so the next flush tries again.
std::expected<std::vector<DocChange>, std::string> repo_flush_doc(Repo& repo, std::string_view id,
                                                                  std::optional<int64_t> at);
// Flushes every due page; a failing page does not keep the others from being written. The
// first error is returned after all were tried.
std::expected<void, std::string> repo_flush_due(Repo& repo);
// Flushes every open page, with the same rule for failures.
std::expected<void, std::string> repo_flush_all(Repo& repo);

// ---- Commit ---------------------------------------------------------------------------------

// The stored form: the snapshot's JSON, raw DEFLATE at level 6.
std::vector<uint8_t> encode_doc_state(DocState& state);
std::expected<DocState, std::string> decode_doc_state(std::span<const uint8_t> bytes);

struct CommitError {
  std::string message;
  // The state and outbox rows were stored; only the projection failed.
  bool stored = false;
};

// Stores the state and one outbox row per change, then the projection of the document's kind,
// and queues the notices. `touched` makes (at, by) the page's update stamp.
std::expected<void, CommitError> repo_commit_doc_staged(Repo& repo, std::string_view doc_id,
                                                        DocState& state,
                                                        std::span<const DocChange> changes,
                                                        bool touched, int64_t at,
                                                        std::optional<std::string> by);
std::expected<void, std::string> repo_commit_doc(Repo& repo, std::string_view doc_id,
                                                 DocState& state,
                                                 std::span<const DocChange> changes, bool touched,
                                                 int64_t at, std::optional<std::string> by);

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
bool repo_guest_read_only(Repo& repo, std::string_view page_id, std::string_view role);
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

// ---- Editing --------------------------------------------------------------------------------

// Where a generic edit goes: the document, and the row to create when it is missing.
struct DocTarget {
  DocTarget(std::string_view id = {}, std::string_view space_id = {}, std::string_view kind = {},
            bool create = false, std::optional<int64_t> at = std::nullopt)
      : id(id), space_id(space_id), kind(kind), create(create), at(at) {}

  std::string_view id;
  std::string_view space_id;
  std::string_view kind;
  bool create = false;
  // The commit's update time; none takes the newest change time.
  std::optional<int64_t> at;
};

// A borrowed callable `void(PageEditor&)`; it must outlive the call it is passed to.
class EditFnRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, EditFnRef>)
      EditFnRef(F&& fn)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&fn))),
        call_([](void* obj, PageEditor& editor) {
          (*static_cast<std::remove_reference_t<F>*>(obj))(editor);
        }) {}
  void operator()(PageEditor& editor) const { call_(obj_, editor); }

 private:
  void* obj_;
  void (*call_)(void*, PageEditor&);
};

// Runs the edit on the document's editor and commits its changes at once: through the open
// page's editor (flushing its earlier pending edits in the same commit) or through a fresh one
// over the cached state. The open page's read-only flag does not stop an edit of the back end.
// Errors: "no existe el doc {id}", "doc {id} borrado", the row insertion's, the commit's.
std::expected<void, std::string> repo_edit_doc_ref(Repo& repo, const DocTarget& target,
                                                   EditFnRef edit);

// The same, returning the callable's own value.
template <class F>
auto repo_edit_doc(Repo& repo, const DocTarget& target, F&& edit)
    -> std::expected<std::invoke_result_t<F&, PageEditor&>, std::string> {
  using R = std::invoke_result_t<F&, PageEditor&>;
  if constexpr (std::is_void_v<R>) {
    return repo_edit_doc_ref(repo, target, [&](PageEditor& editor) { edit(editor); });
  } else {
    std::optional<R> out;
    auto done =
        repo_edit_doc_ref(repo, target, [&](PageEditor& editor) { out.emplace(edit(editor)); });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }
}

// What a page-creating callable is given besides the editor.
struct NewPage {
  std::string id;
  ParentRef parent;
  std::string sort_key;
  int64_t created_at = 0;
  std::string user_id;
};

using PageInitFn = std::function<void(PageEditor&, const NewPage&)>;

// Creates a page document under the parent, after its last live child, and lets `init` write
// its meta, title and content. "ya existe {id}" when the id is indexed or has a row.
std::expected<std::string, std::string> repo_create_page_doc(Repo& repo, const ParentRef& parent,
                                                             std::optional<std::string> page_id,
                                                             std::optional<int64_t> at,
                                                             const PageInitFn& init);

// The first writes of every new page: parent, sort key, creation stamp, the icon when given and
// the title when not empty.
void edit_init_page_meta(PageEditor& editor, const NewPage& page, std::string_view title,
                         const std::optional<IconValue>& icon);

struct StickyPlace {
  ParentRef parent;
  std::string title;
  std::optional<IconValue> icon;
  std::optional<std::string> after;  // sibling page id
  std::optional<std::string> page_id;
  bool at_end = false;
  std::optional<int64_t> at;
};

std::expected<std::string, std::string> repo_create_sticky_root(Repo& repo,
                                                                const StickyPlace& place);
std::expected<std::string, std::string> repo_create_sticky_note(Repo& repo,
                                                                const StickyPlace& place,
                                                                std::string_view sticky_id,
                                                                std::string_view color);

struct StickyAddition {
  std::optional<std::string> after;  // block id
  std::vector<BlockSpec> blocks;
};

// Replaces the title when asked, deletes the listed blocks and adds blocks, as one undo step.
std::expected<void, std::string> repo_edit_sticky_note(Repo& repo, std::string_view page_id,
                                                       bool replace_title, std::string_view title,
                                                       std::span<const std::string> delete_blocks,
                                                       std::span<const StickyAddition> additions);

// ["s","name"] and ["s","icon"] (null without an icon) of the space document.
std::expected<void, std::string> repo_set_space_meta(Repo& repo, std::string_view space_id,
                                                     std::string_view name,
                                                     std::optional<IconValue> icon);
std::expected<void, std::string> repo_set_space_registers(
    Repo& repo, std::string_view space_id,
    std::span<const std::pair<ContainerPath, JsonValue>> registers);

// ---- Deleting -------------------------------------------------------------------------------

// Removes the document, its projections, open page, cached state and index entry. With
// `tombstone` a row that sync knows (key_ver above 0) stays, marked deleted, without state.
std::expected<void, std::string> repo_delete_doc(Repo& repo, std::string_view id, bool tombstone);

}  // namespace vell

// API complete
