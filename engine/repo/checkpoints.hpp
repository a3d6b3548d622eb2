// The version history of a page as local storage keeps it: the rows of the `checkpoint` table,
// each a whole encoded state of one document. Taking, pruning and recording checkpoints belong
// to the sync bookkeeping (engine/repo/syncstore.hpp); this is their read side for the history
// commands.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc_state.hpp"

namespace vell {

struct Repo;

inline constexpr size_t kHistoryListed = 100;

// One checkpoint row as the history lists it.
struct CheckpointEntry {
  int64_t id = 0;
  int64_t at = 0;
  std::string kind;
  friend bool operator==(const CheckpointEntry&, const CheckpointEntry&) = default;
};

// The newest `kHistoryListed` checkpoints of the document, newest first. An error when the
// query fails or a row does not read ("checkpoint ilegible").
std::expected<std::vector<CheckpointEntry>, std::string> checkpoint_entries(
    Repo& repo, std::string_view doc_id);
// The document a checkpoint belongs to; none for no such row.
std::optional<std::string> checkpoint_doc(Repo& repo, int64_t checkpoint_id);
// The stored body of any checkpoint row by its id, whatever its kind or document: "Query
// returned no rows" without a row, "Invalid column type {type} at index: 0, name: body" for a
// body that is not a BLOB (NULL and text included); SQLite's errors pass through.
std::expected<std::vector<uint8_t>, std::string> query_checkpoint_body(Repo& repo,
                                                                       int64_t checkpoint_id);
// The decoded state of the checkpoint when it is one of `doc_id`'s. None for no such row, a
// checkpoint of another document, a body that is no BLOB or does not decode.
std::optional<DocState> checkpoint_state(Repo& repo, int64_t checkpoint_id,
                                         std::string_view doc_id);
// The stored body of the checkpoint when it is one of `doc_id`'s and a BLOB; none otherwise. The
// bytes checkpoint_state decodes.
std::optional<std::vector<uint8_t>> checkpoint_body_of(Repo& repo, int64_t checkpoint_id,
                                                       std::string_view doc_id);
// The page whose checkpoint may be shown to the account: `page_id`, or without one the page the
// checkpoint belongs to; none when there is no such page or the account may not read it.
std::optional<std::string> checkpoint_page_to_show(Repo& repo, int64_t checkpoint_id,
                                                   std::optional<std::string_view> page_id);
// The checkpoint as it may be shown to the account: one of `page_id`'s, or, without a page id,
// of the page it belongs to; and only when the account may read that page. None otherwise,
// so a version of a page the account cannot see is no version at all.
std::optional<DocState> checkpoint_state_to_show(Repo& repo, int64_t checkpoint_id,
                                                 std::optional<std::string_view> page_id);

}  // namespace vell
