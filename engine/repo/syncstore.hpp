// The repository's side of the sync engine's bookkeeping: the space and document rows, the
// outbox queue, local and server checkpoints, remote changes and server snapshots, the
// attachment rows that wait for upload or download, and the blob location recorded in a page's
// attachment record. Sequence numbers and cursors belong to the sync engine; they are stored
// and returned unchanged.
//
// None of these operations opens a savepoint of its own except `syncstore_ack_outbox` (all or
// nothing) and the commits they call; an error leaves the statements already run in place
// unless the caller's savepoint rolls them back.
//
// REQUIRES: the caller holds the account's repository lock for every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/snapshot.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

// ---- Spaces and document rows ---------------------------------------------------------------

// One row of `space`; `name` and `icon` belong to the space document's commit.
struct SpaceRow {
  std::string id;
  std::string kind;
  std::string role;
  int64_t epoch = 0;
  int64_t pulled_seq = 0;
  int64_t docs_seq = 0;
  int64_t roster_n = 0;
  friend bool operator==(const SpaceRow&, const SpaceRow&) = default;
};

SpaceRow space_row_new(std::string id, std::string kind, std::string role, int64_t epoch);

// Every readable row, in SQLite's order; rows that do not convert are left out.
std::vector<SpaceRow> syncstore_spaces(Repo& repo);
// Reads the whole table each time.
std::optional<SpaceRow> syncstore_space(Repo& repo, std::string_view id);
// Stores every field, inserting the row when missing; an existing row keeps name and icon.
std::expected<void, std::string> syncstore_save_space(Repo& repo, const SpaceRow& row);

// The sync view of one `doc` row. `applied_seq` includes the applied mark of an open page of
// the same space; `checkpoint_requested` is whether the entry "cpreq:" + id exists.
struct SyncDocRow {
  std::string id;
  std::string space_id;
  std::string kind;
  int64_t key_ver = 0;
  int64_t applied_seq = 0;
  int64_t since_snap = 0;
  bool has_state = false;
  bool checkpoint_requested = false;
  bool deleted = false;
  friend bool operator==(const SyncDocRow&, const SyncDocRow&) = default;
};

// None for a missing row and for any error.
std::optional<SyncDocRow> syncstore_doc_row(Repo& repo, std::string_view id);
// Unreadable rows are left out; the order is SQLite's.
std::vector<SyncDocRow> syncstore_doc_rows_of_space(Repo& repo, std::string_view space_id);
// Inserts a missing row, or raises `key_ver`; never changes an existing row's space or kind.
std::expected<void, std::string> syncstore_ensure_doc_row(Repo& repo, std::string_view space_id,
                                                          std::string_view doc_id,
                                                          std::string_view kind, int64_t key_ver);
// Sets `key_ver`, lower values included; a missing row is no error.
std::expected<void, std::string> syncstore_set_key_ver(Repo& repo, std::string_view doc_id,
                                                       int64_t key_ver);
// Records that the server's changes up to `seq` are in the state; only ever raises. For an
// open page whose state waits to be written it only raises the page's applied mark, which the
// page's next write stores.
std::expected<void, std::string> syncstore_note_applied(Repo& repo, std::string_view doc_id,
                                                        int64_t seq);
// Deletes every document of the space (no tombstones), then its tags, row and members, and
// posts the tree and team notices. The first failing document stops it; the rest stay.
std::expected<void, std::string> syncstore_drop_space(Repo& repo, std::string_view space_id);

// ---- Outbox queue ---------------------------------------------------------------------------

// One pending local change as the sync engine sends it.
struct OutboxItem {
  std::string space_id;
  std::string doc_id;
  DocChange change;  // stamped with the row's actor and first counter
  int64_t id = 0;
};

// One outbox row as the batch reads it; the views point into the current result row.
struct OutboxRow {
  int64_t id = 0;
  std::string_view space_id;
  std::string_view doc_id;
  int64_t ctr = 0;
  std::span<const uint8_t> data;
  std::optional<std::string_view> actor;  // none: written before the actor column existed
};

// Rows whose `rejected` is NULL; 0 on any error.
int64_t syncstore_pending_count(Repo& repo);
// Documents with at least one refused row: they send nothing further.
TextSet syncstore_rejected_docs(Repo& repo);

// The refusal text of the oldest refused row; none without one or on any error.
std::optional<std::string> syncstore_first_rejection(Repo& repo);

// The change of one row: the row's actor when it has one (a text that is not a stored actor
// is an error, never replaced by a guess); a row without actor takes the legacy actor, else
// the workspace's own. Errors are the refusal reason of the row.
std::expected<OutboxItem, std::string> decode_outbox_row(const OutboxRow& row,
                                                         std::optional<ActorId> legacy_actor,
                                                         ActorId own_actor);

// Up to `limit` pending changes, oldest first. Documents with a refused row are left out
// before the limit applies, so refused rows never fill a batch. A row that cannot be read
// is refused on the spot ("ilegible: {reason}"), which holds back the rest of its document,
// and the batch is filled up from later rows; so while changes can be sent, a batch is never
// empty. A limit of 0 gives nothing, a negative one everything.
std::vector<OutboxItem> syncstore_outbox_batch(Repo& repo, int64_t limit);
// Deletes the accepted rows and counts them in `since_snap` of their documents, all or
// nothing. Ids that no longer exist are passed over.
std::expected<void, std::string> syncstore_ack_outbox(Repo& repo, std::span<const int64_t> ids);
// "code: message" when the message holds more than white space (stored untrimmed), else the
// code alone.
std::string outbox_refusal_text(std::string_view code, std::optional<std::string_view> message);
std::expected<void, std::string> syncstore_reject_outbox(Repo& repo, int64_t id,
                                                         std::string_view code,
                                                         std::optional<std::string_view> message);

// ---- Checkpoints, remote changes and snapshots ----------------------------------------------

// At most one regular local checkpoint per document in this time.
inline constexpr int64_t kLocalCheckpointIntervalMs = 600000;
inline constexpr int64_t kLocalCheckpointsKept = 50;

// One change pulled from the server, decrypted and verified.
struct RemoteChange {
  std::optional<int64_t> at;  // the server's time
  DocChange change;
  std::string author;  // user id
  int64_t seq = 0;     // 0 when the server gave none
};

// The page closed in one view: at the last close its pending edits are written, a local
// checkpoint is taken when it was edited (at most one per interval; the first one also keeps
// the state from before the edits) and its state goes back to the cache.
std::expected<void, std::string> repo_page_close(Repo& repo, std::string_view id);
// Stores a local checkpoint of the stored state bytes, asks for a server checkpoint and keeps
// the newest 50 local ones.
std::expected<void, std::string> syncstore_write_local_checkpoint(Repo& repo, std::string_view id,
                                                                  std::span<const uint8_t> body,
                                                                  int64_t at);
// The snapshot to upload for `kind` "checkpoint" or "compact"; for "checkpoint" it continues
// from the greatest sequence a recorded server checkpoint covers and names the user as its
// author. None for a missing, deleted or unreadable document.
std::optional<DocSnapshot> syncstore_checkpoint_basis(Repo& repo, std::string_view id,
                                                      std::string_view kind);
// After the server stored an upload of `kind`; other kinds are ignored.
std::expected<void, std::string> syncstore_record_checkpoint(Repo& repo, std::string_view id,
                                                             std::string_view kind, int64_t seq);
// Merges the changes into the document as they are, in the order given. An open page takes
// them in memory: its typed edits become their own local change first, and state and applied
// mark are written with the page. A closed document is committed at once. "doc {id}
// desconocido" without a row; a deleted document drops them.
std::expected<void, std::string> syncstore_merge_remote(Repo& repo, std::string_view id,
                                                        std::span<const RemoteChange> changes);

// What one `syncstore_apply_remote` did with the changes it was given.
struct RemoteApplied {
  int64_t merged = 0;      // new to the document, merged now (held ones released included)
  int64_t known = 0;       // already in the document: dropped
  int64_t held = 0;        // of the given ones, kept back for a missing predecessor
  int64_t still_held = 0;  // the document's held changes after the call
  friend bool operator==(const RemoteApplied&, const RemoteApplied&) = default;
};

// Merges the changes in each actor's counter order, whatever order they come in. The document
// keeps each actor's highest counter, and a change beyond a gap would raise it past its missing
// predecessors, which would then be skipped as known: so a change whose first counter lies
// beyond the document's counter for its actor plus one is held, stored under "sync2.held.",
// the document id, the actor and the counter, until its predecessor is merged. Changes the
// document holds already are dropped, so each counts once in `since_snap`. All or nothing, in
// one savepoint. Errors as `syncstore_merge_remote`.
std::expected<RemoteApplied, std::string> syncstore_apply_remote(
    Repo& repo, std::string_view id, std::span<const RemoteChange> changes);
// Changes sorted against a version vector: those that continue each actor's counters (in an
// order that keeps every actor's ascending), those beyond a gap, and those already covered.
struct ReadyChanges {
  std::vector<RemoteChange> ready;
  std::vector<RemoteChange> waiting;
  std::vector<RemoteChange> known;
};
ReadyChanges split_ready_changes(const VersionVector& vv, std::vector<RemoteChange> changes);
// The changes held for the document, in actor and counter order; unreadable entries are left out.
std::vector<RemoteChange> syncstore_held_changes(Repo& repo, std::string_view id);
// Rebuilds a document that holds changes from a snapshot that covers their gap: the snapshot,
// then `later` (the server's changes above it) with the held ones, then the document's queued
// outbox rows. Kept only when nothing stays held and the result covers everything the document
// holds now; gives whether it was kept. An open page is left as it is.
std::expected<bool, std::string> syncstore_rebuild_from_snapshot(Repo& repo, std::string_view id,
                                                                 DocSnapshot snapshot,
                                                                 int64_t covers_seq,
                                                                 std::vector<RemoteChange> later);
// The documents of the space that hold changes, ascending.
std::vector<std::string> syncstore_docs_holding(Repo& repo, std::string_view space_id);
// Forgets every held change of the document.
void syncstore_drop_held(Repo& repo, std::string_view id);
// "sync2.held.{id}.": the key prefix of the document's held changes.
std::string held_key_prefix(std::string_view id);
// Installs the snapshot as the first state of a document that has none, is not deleted and is
// not open; otherwise nothing changes. "doc {id} desconocido" without a row.
std::expected<void, std::string> syncstore_apply_snapshot(Repo& repo, std::string_view id,
                                                          DocSnapshot snapshot, int64_t seq);

// ---- Attachments ----------------------------------------------------------------------------

struct AttachmentRow {
  std::string space_id;  // of the page
  std::string page_id;
  std::string id;
  std::string sha256;  // also the content file's name
  int64_t size = 0;
  std::optional<std::string> blob_id;  // none until uploaded
  std::optional<std::string> blob_key;
  int64_t chunks = 1;
  std::optional<std::string> store;  // none: the sync server; "drive": Google Drive
  std::optional<std::string> drive_id;
  friend bool operator==(const AttachmentRow&, const AttachmentRow&) = default;
};

// The attachment rows selected by `clause` (one of this program's constant texts, never
// outside input), each with its page's space; a page neither indexed nor with a doc row
// leaves its attachments out.
std::vector<AttachmentRow> syncstore_attachments(Repo& repo, std::string_view clause);
// Not uploaded, and the content file is a regular file here.
std::vector<AttachmentRow> syncstore_pending_uploads(Repo& repo);
// Uploaded, and no regular content file here: the downloads to make.
std::vector<AttachmentRow> syncstore_uploaded_attachments(Repo& repo);
// Uploaded or not.
std::optional<AttachmentRow> syncstore_find_attachment(Repo& repo, std::string_view page_id,
                                                       std::string_view attachment_id);

// Writes where the attachment's blob lives into its record in the page document, committed at
// once as a local change. A missing page or record, and a record that already says the same,
// write nothing. The drive file id is kept only with the store "drive".
std::expected<void, std::string> repo_set_attachment_blob(
    Repo& repo, std::string_view page_id, std::string_view attachment_id, std::string_view blob_id,
    std::string_view blob_key, int64_t chunks, std::optional<std::string_view> store,
    std::optional<std::string_view> drive_file_id);

}  // namespace vell
