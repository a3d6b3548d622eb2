/*
 * Resolves a typed username to an account and gathers the document keys an invitation hands over.
 * A lookup first checks the server's answer by itself, the self-signed keys and then the account's
 * claim to the name, and writes to the kv store after that. The view it returns sets the user
 * found against the one the name was pinned to before. Gathering keys reads the key cache and
 * sends nothing.
 */
#include "engine/sync/team_ops.hpp"

#include <algorithm>

#include "engine/crypto/account.hpp"
#include "engine/repo/team.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/keys_username.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/text/username.hpp"

namespace vell {

boost::asio::awaitable<SyncResult<UserLookupView>> lookup_user(SyncHandle& h, std::string typed,
                                                              std::optional<std::string> space_id) {
  const std::string name = normalize_username(typed);
  // Other verdicts of validate_username do not stop a lookup; this one does, before a request is
  // sent.
  if (validate_username(name) == std::optional<std::string>("username_invalid"))
    co_return std::unexpected(code_error("username_invalid"));
  auto found = co_await api_lookup_username(h.ctx->transport, session_token(h), name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const UserKeysResponse& keys = found->keys;
  const std::string& user = found->user_id;
  auto tampered = [](std::string why) {
    return std::unexpected(SyncError{SyncError::Kind::Tampered, {}, std::move(why)});
  };
  if (!verify_user_keys({user, keys.sign_pub, keys.box_pub, keys.self_sig}))
    co_return tampered("keys do not verify");
  if (!keys.username || keys.username->name != name ||
      !verify_username_claim(*keys.username, user, keys.sign_pub))
    co_return tampered("the username is not claimed by that account");
  UserLookupView view;
  view.username = name;
  // The own account returns here, before a pin or contact entry is written for it, and counts as a
  // member even when no space was given.
  if (user == h.ctx->keys->identity().user_id) {
    view.person = user_display_name(h, user);
    view.known = true;
    view.already_member = true;
    co_return view;
  }
  const bool trusted = check_user_keys_tofu(h, user, keys);
  std::optional<std::string> pinned_user;
  {
    auto repo = h.ctx->repo->lock();
    if (trusted) sync2_kv_set(repo->conn, "h2.box." + user, keys.box_pub);
    // Read before the write, so a first lookup leaves pinned_user empty. If the name was pinned to
    // u1 and now leads to u2, the pin stays u1 and the view reports u1 as previous_user_id.
    pinned_user = sync2_kv_get(repo->conn, "h2.pin@" + name);
    if (!pinned_user) sync2_kv_set(repo->conn, "h2.pin@" + name, user);
    sync2_kv_set(repo->conn, "h2.contact." + user, "1");
    repo_note_change(*repo, RepoChange::team());
    view.known = !user_memberships(*repo, user).empty();
    if (!view.known) {
      auto stmt = repo->conn.cached("SELECT 1 FROM shared_doc WHERE added_by = ?1 LIMIT 1");
      if (stmt && stmt->bind_text(1, user)) {
        auto step = stmt->step();
        view.known = step && *step == Step::Row;
        stmt->reset();
      }
    }
    if (space_id) {
      auto members = space_members(*repo, *space_id);
      view.already_member =
          std::ranges::any_of(members, [&](const MemberRow& m) { return m.user_id == user; });
    }
  }
  view.person = user_display_name(h, user);
  if (pinned_user && *pinned_user != user) view.previous_user_id = pinned_user;
  co_return view;
}

std::vector<InviteDocKey> invite_doc_keys(SyncHandle& h, const std::vector<std::string>& doc_ids) {
  std::vector<InviteDocKey> out;
  for (const std::string& doc : doc_ids) {
    // Takes each cached version: a document with versions 1 and 2 gives two entries, one without
    // keys gives none. Base64 hides nothing, so the result is as secret as the keys.
    for (const DocKeys& k : h.ctx->keys->cache().doc_versions(doc)) {
      out.push_back({doc, static_cast<int64_t>(k.version), b64_encode(k.dk)});
    }
  }
  return out;
}

}  // namespace vell
