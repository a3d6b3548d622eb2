// The document steps of the pass: a space's keys, the snapshots that bootstrap a space never
// pulled, the change pull in each actor's counter order, live changes, document creation and
// checkpoint upload. Every change and snapshot that reaches storage has been verified against
// its signer's certificate and judged by the pulled space's writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/proto/records.hpp"
#include "engine/sync/engine_pass.hpp"

namespace vell {

// Changes per page, and snapshots per request. A page or a chunk whose answer is over the
// transport's cap is asked again at half the size, down to one.
inline constexpr int64_t kChangePage = 500;
inline constexpr size_t kSnapshotChunk = 200;
inline constexpr size_t kCreateBatch = 1000;

// `GET /v2/spaces/{space}/keys` into the key ring; "tampered" (with a `rosterInvalid` event)
// when the material does not verify.
boost::asio::awaitable<SyncResult<void>> sync_fetch_space_keys(SyncHandle& handle,
                                                               std::string_view space_id);

// The newest compact snapshots of the space's keyed documents without state, 200 at a time;
// then the change cursor at the lowest sequence every keyed document covers.
boost::asio::awaitable<SyncResult<void>> sync_pull_snapshots(SyncHandle& handle,
                                                             std::string_view space_id,
                                                             PassContext& pass);

// The space's changes since its cursor, page by page, merged per document in each actor's
// counter order; the cursor moves after each whole page.
boost::asio::awaitable<SyncResult<void>> sync_pull_changes(SyncHandle& handle,
                                                           std::string_view space_id,
                                                           PassContext& pass);

enum class LiveApplyResult { Applied = 0, Gap = 1, LeftToPass = 2 };

// One change from the live connection, applied at once when it safely continues what the
// document holds and everything needed to check it is at hand; the rest is left to the pass.
// A change held for a missing predecessor wakes the pass.
boost::asio::awaitable<LiveApplyResult> live_apply_change(SyncHandle& handle,
                                                          std::string_view space_id,
                                                          const ChangeDto& change,
                                                          std::optional<int64_t> prev);

// Registers the space's documents the server does not know yet, 1000 at a time.
boost::asio::awaitable<SyncResult<void>> sync_create_docs(SyncHandle& handle,
                                                          const SpaceRow& space,
                                                          PassContext& pass);

// Uploads a compact snapshot of every document with 200 or more changes since its last one, and
// a checkpoint of every document that asked for one.
boost::asio::awaitable<SyncResult<void>> sync_upload_checkpoint(SyncHandle& handle,
                                                                PassContext& pass);

// Documents with queued or refused outbox rows (the oldest 5000 queued rows only).
DocIdSet docs_with_unsent_changes(Repo& repo);

}  // namespace vell
