// The inbox step of the pass: the queued notices for other users sealed to each recipient and
// posted, then, when due, the poll of the user's own inbox. Its failures never end the pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/crypto/boxes.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

// Full key "sync2.inbox.out.{name}": [recipient id, InboxPayload].
inline constexpr std::string_view kInboxQueuePrefix = "inbox.out.";

// The recipient's box key when its published keys verify and its signing key is the one
// pinned for it (the own key for the own user); none otherwise, logged.
boost::asio::awaitable<std::optional<X25519PublicKey>> user_box_pub(SyncHandle& handle,
                                                                    std::string user_id);
boost::asio::awaitable<SyncResult<void>> flush_inbox_queue(SyncHandle& handle);
boost::asio::awaitable<void> sync_inbox(SyncHandle& handle);

}  // namespace vell
