/*
 * Gathers what the share forms of an invitation need from the account, passes it to
 * invite_share_forms as one set of inputs, and wipes the copied account secrets afterwards.
 */
#include "engine/sync/keys_invite.hpp"

#include "engine/store/kv.hpp"

namespace vell {

// The fields are filled by position, so their order here must follow the declaration of
// InviteLinkView.
InviteLinkView invite_link_view(const TeamInviteRow& row) {
  return InviteLinkView{row.id,         row.space_id,   row.page_id,  row.role,
                        row.created_by, row.created_at, row.expires_at, row.max_uses,
                        row.uses,       row.revoked_at, row.label};
}

std::optional<Code> load_invite_code(Guarded<Repo>& repo, std::string_view invite_id) {
  std::optional<std::string> stored;
  {
    auto locked = repo.lock();
    stored = sync2_kv_get(locked->conn, std::string(kInviteCodeEntry) + std::string(invite_id));
  }
  if (!stored) return std::nullopt;
  return read_invite_code(*stored);
}

InviteShare build_invite_share(const InviteShareContext& context, const TeamInviteRow& invite,
                               ByteView secret, int64_t now_ms) {
  // credentials and repo must be set in the context; only link_address may be null, which leaves
  // the address empty.
  AccountCredentials credentials = context.credentials->copy();
  std::optional<std::string> link_address;
  if (context.link_address) link_address = context.link_address->copy();
  std::optional<Code> code = load_invite_code(*context.repo, invite.id);
  InviteShareInputs inputs;
  inputs.credentials = &credentials;
  inputs.link_address = std::move(link_address);
  inputs.invite = invite_link_view(invite);
  inputs.secret = secret;
  inputs.code = std::move(code);
  inputs.now_ms = now_ms < 0 ? 0 : now_ms;
  // inputs holds a pointer to the local credentials, so the wipe must wait until this call has
  // returned.
  InviteShare share = invite_share_forms(inputs);
  // The copy held the account's secrets too: leave none of them behind.
  for (std::string* secret_text : {&credentials.token, &credentials.ars, &credentials.device_seed})
    secure_wipe({reinterpret_cast<uint8_t*>(secret_text->data()), secret_text->size()});
  return share;
}

}  // namespace vell
