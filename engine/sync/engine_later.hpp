// Steps of the pass whose work belongs to later parts of the engine: the key fetch, snapshot
// and change pulls, document creation, checkpoints, attachment blobs, moves, invitations,
// avatars, the inbox and the directory. Each is called where the pass needs it and does nothing
// yet, so the order of the pass is fixed here once.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/sync/engine_pass.hpp"
#include "engine/sync/exchange.hpp"
#include "engine/sync/exchange_blobs.hpp"

namespace vell {

// Gives the documents whose move still waits.
inline boost::asio::awaitable<SyncResult<DocIdSet>> sync_moved_documents(SyncHandle&) {
  co_return DocIdSet();
}
inline boost::asio::awaitable<SyncResult<void>> sync_space_invites(SyncHandle&, const SpaceRow&) {
  co_return SyncResult<void>();
}
inline boost::asio::awaitable<void> sync_avatar_step(SyncHandle&) { co_return; }
// The poll of the user's own inbox and its stored notices.
inline boost::asio::awaitable<SyncResult<void>> poll_inbox(SyncHandle&) {
  co_return SyncResult<void>();
}
inline boost::asio::awaitable<SyncResult<void>> sync_directory(SyncHandle&) {
  co_return SyncResult<void>();
}

}  // namespace vell
