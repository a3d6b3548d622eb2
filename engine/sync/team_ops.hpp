// Finding a user by username over a server that may lie: the keys must sign themselves, the
// name must be claimed by that very account, and its identity key passes the pin. The name is
// pinned to the user it led to first, so a name later leading elsewhere is shown, not followed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

struct UserLookupView {
  std::string username;
  UserDisplayInfo person;
  std::optional<std::string> previous_user_id;
  bool known = false;
  bool already_member = false;
};

// "username_invalid"; "tampered" "keys do not verify" or "the username is not claimed by that
// account"; the server's error for a name nobody holds.
boost::asio::awaitable<SyncResult<UserLookupView>> lookup_user(SyncHandle& handle,
                                                              std::string typed,
                                                              std::optional<std::string> space_id);

// The cached keys of the documents, as an invitation carries them.
std::vector<InviteDocKey> invite_doc_keys(SyncHandle& handle,
                                          const std::vector<std::string>& doc_ids);

}  // namespace vell
