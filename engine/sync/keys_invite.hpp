// The share forms of one stored invitation, read from the account: its credentials, the
// address it chose for web links, and the code saved for the invitation. Each of the three is
// read under its own lock, released before the next is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/guarded.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/proto/invite_share.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/team.hpp"

namespace vell {

struct InviteShareContext {
  Guarded<AccountCredentials>* credentials = nullptr;
  // Absent by default: no setting chooses one yet.
  Guarded<std::optional<std::string>>* link_address = nullptr;
  Guarded<Repo>* repo = nullptr;
};

InviteLinkView invite_link_view(const TeamInviteRow& row);

// The code saved under "sync2.h2.code.{id}"; none when absent or unreadable.
std::optional<Code> load_invite_code(Guarded<Repo>& repo, std::string_view invite_id);

// Never fails. `now_ms` is the wall clock in milliseconds (a clock before 1970 counts as 0).
InviteShare build_invite_share(const InviteShareContext& context, const TeamInviteRow& invite,
                               ByteView secret, int64_t now_ms);

}  // namespace vell
