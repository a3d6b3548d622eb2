#include "engine/sync/team.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/proto/canonical.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

SyncResult<int64_t> verify_roster(SyncHandle& handle, std::string_view space_id,
                                  const RosterResponse& roster) {
  const IdentityContext& me = handle.ctx->keys->identity();
  auto bad = [&](std::string why) {
    return std::unexpected(
        SyncError{SyncError::Kind::Tampered, {}, fmt::format("roster of {}: {}", space_id, why)});
  };
  std::string prev(kGenesisPrev);
  int64_t epoch = 0;
  std::vector<std::string> members;
  for (size_t i = 0; i < roster.entries.size(); ++i) {
    const RosterEntryDto& e = roster.entries[i];
    if (e.space != space_id) return bad("entry of another space");
    if (e.n != static_cast<int64_t>(i)) return bad(fmt::format("entry {} out of order", e.n));
    if (e.prev != prev) return bad(fmt::format("entry {} breaks the chain", e.n));
    if (i == 0 && (e.type != "genesis" || e.target != e.by)) return bad("no genesis");
    if (e.by != me.user_id || !verify_roster_entry(e, me.own_signing_key)) {
      return bad(fmt::format("entry {} not signed by the owner", e.n));
    }
    if (e.type == "genesis" || e.type == "add") {
      if (std::ranges::find(members, e.target) == members.end()) members.push_back(e.target);
    } else if (e.type == "remove") {
      std::erase(members, e.target);
    }
    epoch = std::max(epoch, e.epoch);
    prev = roster_entry_hash(e);
  }
  if (std::ranges::find(members, me.user_id) == members.end()) return bad("not a member");
  handle.team.space_users.lock()->insert_or_assign(std::string(space_id), std::move(members));
  return epoch;
}

bool doc_write_allowed(SyncHandle& handle, std::string_view, std::string_view user_id) {
  return user_id == handle.ctx->keys->identity().user_id;
}

bool check_user_keys_tofu(SyncHandle& handle, std::string_view user_id,
                          const UserKeysResponse& keys) {
  const IdentityContext& me = handle.ctx->keys->identity();
  if (user_id != me.user_id || keys.sign_pub != me.own_signing_key) {
    sync_log_info(fmt::format("keys of {} do not verify: ignored", user_id));
    return false;
  }
  verified_signer_keys(handle, user_id, keys.devices);
  return true;
}

boost::asio::awaitable<bool> fetch_user_keys(SyncHandle& handle, std::string user_id) {
  auto keys = co_await api_user_keys(handle.ctx->transport, session_token(handle), user_id);
  if (!keys) {
    sync_log_info(fmt::format("keys of {} not available: {}", user_id, keys.error().message));
    co_return false;
  }
  check_user_keys_tofu(handle, user_id, *keys);
  co_return true;
}

boost::asio::awaitable<SyncResult<bool>> rotate_doc_key(SyncHandle&, const SpaceRow&,
                                                        std::string_view) {
  co_return true;
}

}  // namespace vell
