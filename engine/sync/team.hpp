// What the pass needs of team spaces, in the form a personal space needs it: a roster chain
// the user alone signed, writes allowed for the own user only, the own user's keys checked
// against the pin. Team trust widens each of these to the members of a team space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

// Checks the whole chain (numbers from 0, each `prev` the hash of the entry before, every
// entry signed by the own user, who must be a member at its end) and keeps the members for
// `signer_keys`. Gives the highest epoch the chain reaches; Tampered with the reason.
SyncResult<int64_t> verify_roster(SyncHandle& handle, std::string_view space_id,
                                  const RosterResponse& roster);

// Whether a change by `user_id` may be applied in the space: the own user only.
bool doc_write_allowed(SyncHandle& handle, std::string_view space_id, std::string_view user_id);

// The own user's published keys: the signing key must be the one the account holds, then the
// device certificates are kept. False (logged "keys of {} do not verify: ignored") otherwise.
bool check_user_keys_tofu(SyncHandle& handle, std::string_view user_id,
                          const UserKeysResponse& keys);
// `GET /v2/users/{user}/keys`, then the check; a failure logs "keys of {} not available: {}"
// and gives false.
boost::asio::awaitable<bool> fetch_user_keys(SyncHandle& handle, std::string user_id);

// Whether the document's key may be used as it is; outside team spaces always.
boost::asio::awaitable<SyncResult<bool>> rotate_doc_key(SyncHandle& handle, const SpaceRow& space,
                                                        std::string_view doc_id);

}  // namespace vell
