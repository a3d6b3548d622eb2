/*
 * Gives a document a fresh key, wraps it for the space and the valid grantees, and renews the
 * grants. rewrap_doc_key drives this: wrap, upload, then store proofs and key locally; a refused
 * upload leads through a read-back and a clean-up of shares to a second attempt. The order matters
 * because grants are judged against the newest cached key version: installing the new key before
 * the wrapping would void the very grants to be carried over. resign_doc_grants works apart from
 * this and signs through share_doc_with_user.
 */
#include "engine/sync/team_rotation.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/crypto/team.hpp"
#include "engine/repo/team.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/team_grants.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

bool retry_code(const SyncError& e) {
  return e.kind == SyncError::Kind::Api && (e.code == "bad_request" || e.code == "key_epoch_stale");
}

void set_key_version(SyncHandle& h, std::string_view doc_id, int64_t version, int64_t epoch) {
  note_doc_key_entry(h, doc_id, version, epoch);
  auto repo = h.ctx->repo->lock();
  (void)repo->conn.run("UPDATE doc SET key_ver = ?1 WHERE id = ?2", version, doc_id);
}

// The server's word on the document read back: its key records installed, its shares stored.
boost::asio::awaitable<SyncResult<void>> read_back(SyncHandle& h, const std::string& space_id,
                                                   const std::string& doc_id) {
  auto list = co_await api_docs_since(h.ctx->transport, session_token(h), space_id, 0);
  if (!list) co_return std::unexpected(std::move(list.error()));
  auto it = std::ranges::find(list->docs, doc_id, &DocInfo::id);
  // A document missing from the list is no error: nothing is stored, and rewrap_doc_key then
  // judges by the version in the cache.
  if (it == list->docs.end()) co_return SyncResult<void>();
  auto keys = h.ctx->keys->doc_keys_for(space_id, doc_id, wrapped_doc_keys(it->wrapped_keys), false);
  if (!keys)
    co_return std::unexpected(SyncError{SyncError::Kind::Tampered, {}, keys.error().message});
  // An absent share list counts as empty and clears the stored rows; with a share_role present the
  // rows are left alone.
  if (!it->share_role) {
    if (auto stored = store_doc_shares(h, doc_id, it->shares.value_or(std::vector<DocShareDto>{}));
        !stored)
      co_return std::unexpected(std::move(stored.error()));
  }
  if (!it->wrapped_keys.empty()) {
    // max_element needs a non-empty range, hence the check above. Order does not matter: of
    // versions 2, 5 and 3, the record for 5 gives version and epoch.
    const KeyRecord& newest = *std::ranges::max_element(it->wrapped_keys, {}, &KeyRecord::v);
    set_key_version(h, doc_id, newest.v, newest.epoch);
  }
  co_return SyncResult<void>();
}

// Shares no valid grant backs are removed on the server and here.
boost::asio::awaitable<SyncResult<void>> drop_unbacked_shares(
    SyncHandle& h, const std::string& space_id, const std::string& doc_id,
    const std::optional<std::string>& left_out) {
  std::set<std::string> backed;
  for (const DocShareDto& g : co_await doc_grants(h, space_id, doc_id)) backed.insert(g.user_id);
  std::vector<DocShareDto> kept;
  for (DocShareDto& s : stored_doc_shares(h, doc_id)) {
    // The row of left_out stays even when no valid grant backs it. An unset left_out equals no
    // user id, so it keeps nothing.
    if (backed.contains(s.user_id) || s.user_id == left_out) {
      kept.push_back(std::move(s));
      continue;
    }
    sync_log_info(
        fmt::format("doc {}: removing the share of {} (no valid signed grant)", doc_id, s.user_id));
    auto gone = co_await api_unshare_doc(h.ctx->transport, session_token(h), space_id, doc_id,
                                         s.user_id);
    // A share already gone counts as removed. After a failure midway the local rows are still
    // there, and the next run meets not_found for those removed before and goes on.
    if (!gone && !(gone.error().kind == SyncError::Kind::Api && gone.error().code == "not_found"))
      co_return std::unexpected(std::move(gone.error()));
  }
  co_return store_doc_shares(h, doc_id, kept);
}

}  // namespace

boost::asio::awaitable<GrantWrap> wrap_doc_key_for_grants(SyncHandle& h, std::string space_id,
                                                          std::string doc_id, uint64_t version,
                                                          SecretBytes dk,
                                                          std::optional<std::string> left_out,
                                                          bool sign_again) {
  GrantWrap out;
  const UserKeys& own = h.ctx->keys->user_keys();
  for (DocShareDto& g : co_await doc_grants(h, space_id, doc_id)) {
    if (g.user_id == left_out) continue;
    auto box = co_await recipient_box_key(h, g.user_id);
    // Without a box key the grantee gets neither share nor proof, and is missing from resigned
    // too.
    if (!box) continue;
    auto sealed =
        seal_doc_key_share(doc_id, version, dk, g.user_id, ByteView(box->data(), box->size()));
    if (sealed) {
      // The maps are made with their first entry, so a document without grantees yields unset
      // fields, not empty maps.
      if (!out.shares) out.shares.emplace();
      out.shares->emplace(g.user_id, std::move(*sealed));
    }
    if (!sign_again) continue;
    ShareProof proof =
        sign_share_proof(own, doc_id, g.user_id, g.role, static_cast<int64_t>(version));
    if (!out.grants) out.grants.emplace();
    out.grants->emplace(g.user_id, proof);
    g.proof = std::move(proof);
    out.resigned.push_back(std::move(g));
  }
  co_return out;
}

boost::asio::awaitable<SyncResult<bool>> rewrap_doc_key(SyncHandle& h, std::string space_id,
                                                        std::string doc_id, uint64_t version,
                                                        std::optional<std::string> left_out) {
  std::optional<SpaceKeys> space = h.ctx->keys->cache().latest(space_id);
  if (!space) co_return false;
  // Drawn once, outside the loop, so a second attempt uploads the same key.
  const SecretBytes dk(random_bytes(32));
  for (int attempts = 0;;) {
    GrantWrap wrap =
        co_await wrap_doc_key_for_grants(h, space_id, doc_id, version, dk, left_out, true);
    WrappedDocKey w = wrap_doc_key(*space, doc_id, version, dk);
    KeyRecord record{static_cast<int64_t>(version), static_cast<int64_t>(w.epoch), w.wrapped,
                     std::move(wrap.shares), std::move(wrap.grants)};
    auto sent =
        co_await api_upload_doc_key(h.ctx->transport, session_token(h), space_id, doc_id, record);
    if (sent) {
      // Local state changes after the server has accepted the version. resigned is still whole
      // here, because just shares and grants were moved out of wrap.
      if (auto refreshed = refresh_share_proofs(h, doc_id, wrap.resigned); !refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
      if (auto installed = h.ctx->keys->install_doc_key(doc_id, version, dk); !installed)
        co_return std::unexpected(SyncError::internal(installed.error().message));
      set_key_version(h, doc_id, static_cast<int64_t>(version), static_cast<int64_t>(w.epoch));
      co_return true;
    }
    if (!retry_code(sent.error())) co_return std::unexpected(std::move(sent.error()));
    if (auto back = co_await read_back(h, space_id, doc_id); !back)
      co_return std::unexpected(std::move(back.error()));
    // The read-back may have brought this version or a later one. With 4 asked for, a cached 4 or
    // 5 is success and the dk made here is dropped; a cached 3 goes on.
    if (h.ctx->keys->cache().doc_latest_version(doc_id).value_or(0) >= version) co_return true;
    bool signs_grants = false;
    {
      auto repo = h.ctx->repo->lock();
      signs_grants = sync2_kv_get(repo->conn, kShareSignedKey).has_value();
    }
    // The first refusal makes the counter 1 and goes on to the clean-up, the second makes it 2 and
    // returns false. Without the "sharesigned" mark the clean-up would take unsigned shares for
    // unbacked ones, so the first refusal is final.
    if (++attempts >= 2 || !signs_grants) co_return false;
    if (auto dropped = co_await drop_unbacked_shares(h, space_id, doc_id, left_out); !dropped)
      co_return std::unexpected(std::move(dropped.error()));
  }
}

boost::asio::awaitable<void> resign_doc_grants(SyncHandle& h, std::string space_id,
                                               std::vector<DocShareDto> grants) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const DocShareDto& g : grants) {
    // One call can sign many documents for one grantee and role. Grants (d1, u, r1), (d2, u, r1)
    // and (d1, u, r2) become two calls: d1 and d2 with r1, then d1 with r2. A document listed
    // twice is signed once.
    auto& docs = groups[{g.user_id, g.role}];
    if (std::ranges::find(docs, g.doc_id) == docs.end()) docs.push_back(g.doc_id);
  }
  for (auto& [who, docs] : groups) {
    auto shared = co_await share_doc_with_user(h, space_id, docs, who.first, who.second);
    // A failed group is logged and the next one still gets its turn.
    if (!shared) {
      sync_log_info(fmt::format("could not re-sign the grants of {}: {}", who.first,
                                shared.error().message));
    }
  }
}

}  // namespace vell
