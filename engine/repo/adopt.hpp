// Moving a local workspace into a sync account: the registers of the local user document join
// the account's user document, the documents of the local personal space move into the
// account's personal space, and the repository takes the account's identities.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/repo/repo.hpp"

namespace vell {

using RegisterEntries = std::vector<std::pair<ContainerPath, JsonValue>>;

// The registers of a local space document that move into the account's personal space: the
// ones holding a value at ["s", field], ["tpl", template id] or ["tagdef", tag id], in path
// order.
RegisterEntries workspace_entry_registers(const DocState& state);

// Afterwards the repository's `user_id` and `personal_space` are the given ones, a `space` row
// of the personal space exists and the user document of `user_id` has a `doc` row. The moves
// of rows between the spaces are all or nothing; the document writes around them each commit
// on their own, so a failure keeps what was written before it. When the local space holds no
// page with a state, its page documents (tombstones) are deleted instead of moved, and its
// space fields are not carried. A second call with the same arguments changes nothing more.
// A user or space document the adoption carries from and then deletes must decode: one whose
// stored state does not stops the adoption with that error before anything changes.
std::expected<void, std::string> repo_adopt_into_account(Repo& repo,
                                                         std::string_view personal_space_id,
                                                         std::string_view user_id);

}  // namespace vell
