/*
 * Keeps the per-document shares that let non-members of a space reach a document, and decides
 * whether such a share holds. A share lives in two places: a row with user and role, and a stored
 * list in the sync2 key-value table with its signed proof; reading joins the two by user and role,
 * storing updates both under one repository lock. Checking runs a joined share against a verified
 * roster, the newest cached document key and the signers' keys. Sharing goes the other way: seal
 * the keys, sign, send to the server, then store locally.
 */
#include "engine/sync/team_grants.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "crdt/record.hpp"
#include "engine/base/log.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/team.hpp"
#include "engine/repo/trash.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

std::string grants_key(std::string_view doc_id) {
  return std::string(kGrantsPrefix) + std::string(doc_id);
}

// A signed decimal; 0 for anything else.
int64_t decimal_or_zero(std::string_view text) { return parse_last_sync(text).value_or(0); }

// A failed query and a document without shares both come back as an empty list, so callers can't
// tell them apart.
std::vector<DocShareRow> share_rows(Repo& repo, std::string_view doc_id) {
  std::string id(doc_id);
  auto rows = page_share_rows(std::span<const std::string>(&id, 1), repo);
  if (!rows || rows->empty()) return {};
  return std::move(rows->front().second);
}

// Rows hold no proof, so it starts unset here; stored_doc_shares fills it in from the signed list.
DocShareDto dto_of(const DocShareRow& r) {
  return DocShareDto{r.doc_id, r.user_id, r.role, r.added_by, r.added_at, std::nullopt};
}

bool share_role(std::string_view role) {
  return role == "edit" || role == "comment" || role == "read";
}

// The signing key of a user: the own, else the pinned one, else the keys fetched through the
// gate (pinned on first sight).
boost::asio::awaitable<std::optional<std::string>> sign_pub_of(SyncHandle& h, std::string user) {
  if (auto pinned = tofu_pinned_key(h.ctx->keys->identity(), user)) co_return pinned;
  auto keys = co_await fetch_checked_user_keys(h, std::move(user));
  if (!keys) co_return std::nullopt;
  co_return keys->sign_pub;
}

// Whether the document is the invited page, a page below it, or one of their comments.
bool invitation_covers(SyncHandle& h, std::string_view page, std::string_view doc) {
  auto repo = h.ctx->repo->lock();
  repo_ensure_page_index(*repo);
  for (const std::string& p : index_descendants(repo->page_index, page)) {
    if (p == doc || comments_doc_id(p) == doc) return true;
  }
  return false;
}

}  // namespace

// The rows decide who has a share and with which role; the signed list only adds proofs. A proof
// for a user without a row is dropped.
std::vector<DocShareDto> stored_doc_shares(SyncHandle& h, std::string_view doc_id) {
  std::optional<std::string> text;
  {
    auto repo = h.ctx->repo->lock();
    text = sync2_kv_get(repo->conn, grants_key(doc_id));
  }
  std::map<std::string, DocShareDto, std::less<>> signed_by_user;
  for (DocShareDto& d : read_stored_list<DocShareDto>(text).items) {
    signed_by_user.insert_or_assign(d.user_id, std::move(d));
  }
  std::vector<DocShareRow> rows;
  {
    auto repo = h.ctx->repo->lock();
    rows = share_rows(*repo, doc_id);
  }
  std::vector<DocShareDto> out;
  for (const DocShareRow& r : rows) {
    DocShareDto share = dto_of(r);
    auto it = signed_by_user.find(r.user_id);
    // A proof counts only for the role it was stored with: if the row says "read" and the list
    // says "edit", the share is returned without a proof and verify_share_grant then rejects it.
    if (it != signed_by_user.end() && it->second.role == r.role) share.proof = it->second.proof;
    out.push_back(std::move(share));
  }
  return out;
}

// Rows are replaced first, and a failure there returns before the proofs are touched. Shares
// without a proof go into the rows alone.
SyncResult<void> store_doc_shares(SyncHandle& h, std::string_view doc_id,
                                  const std::vector<DocShareDto>& shares) {
  const int64_t now = sync_now_ms(*h.ctx);
  auto repo = h.ctx->repo->lock();
  std::set<std::string> stored, given;
  for (const DocShareRow& r : share_rows(*repo, doc_id)) stored.insert(record_to_json(dto_of(r)));
  for (const DocShareDto& s : shares) given.insert(record_to_json(s));
  if (stored != given) {
    std::vector<DocShareRow> rows;
    for (const DocShareDto& s : shares)
      rows.push_back({std::string(doc_id), s.user_id, s.role, s.added_by, s.added_at});
    if (auto replaced = replace_doc_shares(*repo, doc_id, rows); !replaced)
      return std::unexpected(SyncError::internal(replaced.error().short_text()));
  }
  std::vector<DocShareDto> proven;
  for (const DocShareDto& s : shares)
    if (s.proof) proven.push_back(s);
  std::optional<std::string> text;
  if (!proven.empty()) text = write_stored_list(proven);
  const std::string key = grants_key(doc_id);
  std::optional<std::string> before = sync2_kv_get(repo->conn, key);
  // A list that may not be rewritten is copied under a key ending in the current time before this
  // store can overwrite it.
  if (before && !read_stored_list<DocShareDto>(before).may_rewrite()) {
    // Proofs this build cannot read may still be someone's only copy: set them aside.
    const std::string aside = fmt::format("{}.bad-{}", key, now);
    sync2_kv_set(repo->conn, aside, *before);
    log_event(LogLevel::Warn, "sync",
              fmt::format("grants of {} do not read: kept as {}", doc_id, aside));
    before.reset();
  }
  if (before != text) sync2_kv_set(repo->conn, key, text);
  // The mark is set once, with the first proof stored for any document, and this function doesn't
  // clear it when proofs go away.
  if (!proven.empty() && !sync2_kv_get(repo->conn, kShareSignedKey))
    sync2_kv_set(repo->conn, kShareSignedKey, "1");
  return {};
}

// Updates proofs only, leaving stored users and roles alone. A stored user missing from the given
// shares keeps the old proof, one given without a proof loses it, and a given user with no stored
// row is ignored.
SyncResult<void> refresh_share_proofs(SyncHandle& h, std::string_view doc_id,
                                      const std::vector<DocShareDto>& shares) {
  if (shares.empty()) return {};
  std::vector<DocShareDto> stored = stored_doc_shares(h, doc_id);
  for (DocShareDto& s : stored) {
    auto given = std::ranges::find(shares, s.user_id, &DocShareDto::user_id);
    if (given != shares.end()) s.proof = given->proof;
  }
  return store_doc_shares(h, doc_id, stored);
}

// Stores "version:epoch" for the document and refuses to go back to an older version. With "5:2"
// stored, version 4 is ignored, while version 5 with epoch 3 gives "5:3".
void note_doc_key_entry(SyncHandle& h, std::string_view doc_id, int64_t version, int64_t epoch) {
  const std::string key = std::string(kDocKeyEntryPrefix) + std::string(doc_id);
  std::optional<std::string> stored;
  {
    auto repo = h.ctx->repo->lock();
    stored = sync2_kv_get(repo->conn, key);
  }
  if (stored) {
    const std::string_view text = *stored;
    if (decimal_or_zero(text.substr(0, text.find(':'))) > version) return;
  } else if (epoch == 0) {
    // Epoch 0 needs no entry, since read_dke_value returns 0 when none is stored.
    return;
  }
  const std::string next = fmt::format("{}:{}", version, epoch);
  if (stored == next) return;
  auto repo = h.ctx->repo->lock();
  sync2_kv_set(repo->conn, key, next);
}

// Returns the epoch half of the entry, so "5:3" gives 3. An absent entry, one without a colon or
// one with an unreadable number gives 0.
int64_t read_dke_value(SyncHandle& h, std::string_view doc_id) {
  std::optional<std::string> stored;
  {
    auto repo = h.ctx->repo->lock();
    stored = sync2_kv_get(repo->conn, std::string(kDocKeyEntryPrefix) + std::string(doc_id));
  }
  if (!stored) return 0;
  const size_t colon = stored->find(':');
  if (colon == std::string::npos) return 0;
  return decimal_or_zero(std::string_view(*stored).substr(colon + 1));
}

// The grant is taken by value because `proof` points into it across suspensions; the roster is a
// reference, so the caller must keep it alive until this finishes.
boost::asio::awaitable<bool> verify_share_grant(SyncHandle& h, std::string space_id,
                                                DocShareDto grant, const VerifiedRoster& roster) {
  if (!grant.proof || !share_role(grant.role)) co_return false;
  // A member's access comes from the roster role, so a share for a member doesn't count.
  if (roster.members.contains(grant.user_id)) co_return false;
  const ShareProof& proof = *grant.proof;
  const std::optional<uint64_t> newest = h.ctx->keys->cache().doc_latest_version(grant.doc_id);
  // The proof must name the newest cached key version: one signed for version 3 stops holding once
  // version 4 is cached. The negative test comes before the cast, which would turn -1 into a huge
  // number.
  if (!newest || proof.v < 0 || *newest != static_cast<uint64_t>(proof.v)) co_return false;
  const std::optional<std::string> signer = co_await sign_pub_of(h, proof.by);
  if (!signer || !verify_share_proof(grant, proof, *signer)) co_return false;
  // A grant signed by its own receiver holds only as an accepted invitation. It must match this
  // space and role, its inviter must be in the roster with the right to grant that role, and both
  // the inviter's record and the receiver's acceptance must verify.
  if (proof.by == grant.user_id) {
    if (!proof.invite || !proof.invite_sig || !proof.invite->doc) co_return false;
    const InviteRecordDto& inv = *proof.invite;
    if (inv.space != space_id || inv.role != grant.role) co_return false;
    auto inviter = verified_roster_get(roster, inv.by);
    if (!inviter || !may_grant_role(*inviter, inv.role, true)) co_return false;
    const std::optional<std::string> inviter_key = co_await sign_pub_of(h, inv.by);
    if (!inviter_key || !verify_invite_record(inv, *inviter_key)) co_return false;
    if (!verify_invite_accept(inv, grant.user_id, *signer, *proof.invite_sig)) co_return false;
    co_return invitation_covers(h, *inv.doc, grant.doc_id);
  }
  // A member's grant is its own word: it carries no invitation.
  if (proof.invite || proof.invite_sig) co_return false;
  if (proof.by == h.ctx->keys->identity().user_id) co_return true;
  // Another signer is judged by the role in the roster passed in, so a grant by someone since
  // lowered below editor or removed no longer holds.
  auto role = verified_roster_get(roster, proof.by);
  co_return role && role_at_least(*role, "editor");
}

// Without stored shares no roster is requested. A roster that can't be had gives an empty list,
// the same as having no valid grants.
boost::asio::awaitable<std::vector<DocShareDto>> doc_grants(SyncHandle& h, std::string space_id,
                                                            std::string doc_id) {
  std::vector<DocShareDto> out;
  std::vector<DocShareDto> stored = stored_doc_shares(h, doc_id);
  if (stored.empty()) co_return out;
  auto roster = co_await fetch_shared_roster(h, space_id);
  if (!roster) co_return out;
  for (DocShareDto& s : stored) {
    if (co_await verify_share_grant(h, space_id, s, **roster)) out.push_back(std::move(s));
  }
  co_return out;
}

boost::asio::awaitable<bool> granted(SyncHandle& h, std::string space_id, std::string doc_id,
                                     std::string user_id, std::string permission,
                                     const VerifiedRoster& roster) {
  for (const DocShareDto& s : stored_doc_shares(h, doc_id)) {
    // User and role are compared first because verification may have to fetch keys. A share that
    // fails verification doesn't end the search.
    if (s.user_id != user_id || !share_role_permits(s.role, permission)) continue;
    if (co_await verify_share_grant(h, space_id, s, roster)) co_return true;
  }
  co_return false;
}

// Nothing is sent until the keys of all documents are sealed, so a sealing failure leaves server
// and local shares unchanged.
boost::asio::awaitable<SyncResult<void>> share_doc_with_user(SyncHandle& h, std::string space_id,
                                                             std::vector<std::string> doc_ids,
                                                             std::string grantee,
                                                             std::string role) {
  auto box = co_await recipient_box_key(h, grantee);
  if (!box) co_return std::unexpected(std::move(box.error()));
  const UserKeys& own = h.ctx->keys->user_keys();
  GrantsBody body;
  for (const std::string& doc : doc_ids) {
    std::vector<DocKeys> versions = h.ctx->keys->cache().doc_versions(doc);
    // A document without cached keys is skipped silently; if that leaves no grants, the call
    // succeeds without a request.
    if (versions.empty()) continue;
    GrantEntry entry;
    entry.doc_id = doc;
    entry.user_id = grantee;
    entry.role = role;
    // The proof is tied to the last version in the list, which has to be the newest one for
    // verify_share_grant to accept it.
    entry.proof = sign_share_proof(own, doc, grantee, role,
                                   static_cast<int64_t>(versions.back().version));
    // Every cached version is sealed to the receiver, not just the newest, with the decimal
    // version number as the envelope's name.
    for (const DocKeys& k : versions) {
      auto sealed = seal_doc_key_share(doc, k.version, k.dk, grantee,
                                       ByteView(box->data(), box->size()));
      if (!sealed)
        co_return std::unexpected(SyncError{SyncError::Kind::Tampered, {}, sealed.error().message});
      entry.envelopes.emplace(std::to_string(k.version), std::move(*sealed));
    }
    body.grants.push_back(std::move(entry));
  }
  if (body.grants.empty()) co_return SyncResult<void>();
  auto sent = co_await api_grant_shares(h.ctx->transport, session_token(h), space_id, body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const int64_t now = std::max<int64_t>(0, sync_now_ms(*h.ctx));
  for (const GrantEntry& g : body.grants) {
    // Shares are read again after the request, so changes stored while it was pending are kept.
    std::vector<DocShareDto> shares = stored_doc_shares(h, g.doc_id);
    DocShareDto next{g.doc_id, grantee, role, own.user_id, now, g.proof};
    auto earlier = std::ranges::find(shares, grantee, &DocShareDto::user_id);
    // Sharing again with the same user replaces the role and proof but keeps who first added them
    // and when, leaving one share per user.
    if (earlier != shares.end()) {
      next.added_by = earlier->added_by;
      next.added_at = earlier->added_at;
      shares.erase(earlier);
    }
    shares.push_back(std::move(next));
    // The server holds the grant now: a grant this device failed to keep must be said.
    if (auto stored = store_doc_shares(h, g.doc_id, shares); !stored)
      co_return std::unexpected(std::move(stored.error()));
  }
  co_return SyncResult<void>();
}

}  // namespace vell
