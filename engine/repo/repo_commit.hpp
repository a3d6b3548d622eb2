// Writing documents: the document cache, the deferred writes of open pages and the commit.
//
// Every document write goes through `repo_commit_doc`: the state with its outbox rows in one
// savepoint, then the projections of its kind (page row, full-text entry, links, tags,
// attachments, favourites, space names) in a second one. A stored state that cannot be read is
// an error, never an empty document, so a later commit cannot write over it.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/doc_state.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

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
// Flushes every open page, then writes the full-text rows left for later (an orderly close),
// with the same rule for failures.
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
// Writes the projection of a stored page document again from `state`, as a commit without
// changes and without a new stamp would (the full-text row at once).
std::expected<void, CommitError> repo_project_stored_page(Repo& repo, std::string_view doc_id,
                                                          DocState& state);
std::expected<void, std::string> repo_commit_doc(Repo& repo, std::string_view doc_id,
                                                 DocState& state,
                                                 std::span<const DocChange> changes, bool touched,
                                                 int64_t at, std::optional<std::string> by);

}  // namespace vell
