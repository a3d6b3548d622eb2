// What this device wrote, sent as documents and snapshots: new documents registered with
// their first key, and compact snapshots and checkpoints sealed and signed here.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/store/kv.hpp"
#include "engine/sync/exchange.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

SyncError storage(std::string text) { return SyncError::internal(std::move(text)); }

// Only a key that is not at hand becomes KeyEpochStale. Every other crypto failure, a failed
// derivation included, is reported as Tampered.
SyncError key_error(const CryptoError& e) {
  if (e.kind == CryptoErrorKind::KeyUnavailable) {
    return SyncError{SyncError::Kind::KeyEpochStale, {}, e.message};
  }
  return SyncError{SyncError::Kind::Tampered, {}, e.message};
}

// Writes the whole list under one repository lock, so the caller must not hold that lock. It stops
// at the first failed write, and the rows before it are not undone here.
SyncResult<void> set_key_ver(SyncHandle& h, const std::vector<std::pair<std::string, int64_t>>& v) {
  auto repo = h.ctx->repo->lock();
  for (const auto& [id, ver] : v) {
    if (auto r = syncstore_set_key_ver(*repo, id, ver); !r) {
      return std::unexpected(storage(r.error()));
    }
  }
  return {};
}

}  // namespace

// ---- document creation ----------------------------------------------------------------------

boost::asio::awaitable<SyncResult<void>> sync_create_docs(SyncHandle& h, const SpaceRow& space,
                                                          PassContext& pass) {
  // A role below commenter registers nothing, and that counts as success. A commenter gets
  // through, but only for documents of kind "comments".
  if (!role_at_least(space.role, "commenter")) co_return SyncResult<void>();
  const bool commenter_only = !role_at_least(space.role, "editor");
  std::vector<SyncDocRow> candidates;
  {
    // The rows are copied out and the lock is released before any key is made: new_doc_key takes
    // the repository lock itself when it stores a fresh key, and no lock may be held across the
    // co_await calls below.
    auto repo = h.ctx->repo->lock();
    for (SyncDocRow& row : syncstore_doc_rows_of_space(*repo, space.id)) {
      // A key_ver of 0 marks a document not yet registered. It stays 0 when a batch fails, which
      // makes the document a candidate again on the next pass.
      if (row.key_ver != 0 || row.deleted) continue;
      if (commenter_only && row.kind != "comments") continue;
      candidates.push_back(std::move(row));
    }
  }
  KeyRing& ring = *h.ctx->keys;
  // If kCreateBatch were 100, 250 candidates would go out as 100, 100 and 50. An error ends the
  // whole call, but batches already answered keep their recorded versions.
  for (size_t at = 0; at < candidates.size(); at += kCreateBatch) {
    const size_t n = std::min(kCreateBatch, candidates.size() - at);
    CreateDocsBody body;
    int64_t epoch = 0;
    for (size_t i = at; i < at + n; ++i) {
      // The version-1 key kept from an earlier try is used again, so a retried batch matches.
      auto key = ring.new_doc_key(space.id, candidates[i].id);
      if (!key) co_return std::unexpected(key_error(key.error()));
      if (body.docs.empty()) epoch = key->epoch;
      NewDocEntry entry;
      entry.id = candidates[i].id;
      entry.kind = candidates[i].kind;
      entry.key_record.v = key->v;
      entry.key_record.epoch = key->epoch;
      entry.key_record.wrapped = key->wrapped;
      body.docs.push_back(std::move(entry));
    }
    auto answer = co_await api_create_docs(h.ctx->transport, session_token(h), space.id, body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<std::pair<std::string, int64_t>> created;
    for (const std::string& id : answer->created) created.emplace_back(id, 1);
    // A created document holds exactly the key sent with it, so its version is 1.
    if (auto s = set_key_ver(h, created); !s) co_return s;
    {
      auto repo = h.ctx->repo->lock();
      for (const std::string& id : answer->created) {
        // The value is key version and space epoch: with a batch whose first key was wrapped under
        // epoch 3, the entry reads "1:3".
        sync2_kv_set(repo->conn, "dke." + id, fmt::format("1:{}", epoch));
      }
    }
    pass.registered += static_cast<int64_t>(answer->created.size());
    if (answer->existing.empty()) continue;

    // Known to the server already (created by another try or device): its keys are taken over.
    auto list = co_await api_docs_since(h.ctx->transport, session_token(h), space.id, 0);
    if (!list) co_return std::unexpected(std::move(list.error()));
    std::map<std::string, const DocInfo*, std::less<>> by_id;
    // The map points into list->docs, so the list must stay alive and unchanged while by_id is in
    // use.
    for (const DocInfo& info : list->docs) by_id.emplace(info.id, &info);
    for (const std::string& id : answer->existing) {
      auto it = by_id.find(id);
      // A document the listing does not name keeps key_ver 0 and is tried again on a later pass.
      if (it == by_id.end()) continue;
      // The key made here for the attempt was never registered: the server's replaces it.
      auto keys = ring.doc_keys_for(space.id, id, wrapped_doc_keys(it->second->wrapped_keys), true);
      if (!keys) co_return std::unexpected(key_error(keys.error()));
      // The version is recorded only after the ring has taken the server's keys. If unwrapping
      // fails, key_ver stays 0 and the takeover is repeated.
      if (auto s = set_key_ver(h, {{id, it->second->key_version}}); !s) co_return s;
    }
  }
  co_return SyncResult<void>();
}

// ---- checkpoint upload ----------------------------------------------------------------------

DocIdSet docs_with_unsent_changes(Repo& repo) {
  // Documents with a rejected change count beside those in the outbox, so sync_upload_checkpoint
  // makes no snapshot of either.
  DocIdSet out;
  for (const OutboxItem& item : syncstore_outbox_batch(repo, 5000)) out.insert(item.doc_id);
  for (const std::string& id : syncstore_rejected_docs(repo)) out.insert(id);
  return out;
}

// Goes through every space where this account is at least an editor and uploads up to two
// snapshots for a document, "compact" first and then "checkpoint". The first crypto, transport or
// storage error ends the pass; snapshots uploaded before it stay recorded and counted.
boost::asio::awaitable<SyncResult<void>> sync_upload_checkpoint(SyncHandle& h, PassContext& pass) {
  std::vector<SpaceRow> spaces;
  {
    auto repo = h.ctx->repo->lock();
    spaces = syncstore_spaces(*repo);
  }
  KeyRing& ring = *h.ctx->keys;
  const int64_t threshold = static_cast<int64_t>(h.compaction_threshold);
  for (const SpaceRow& space : spaces) {
    if (!role_at_least(space.role, "editor")) continue;
    std::vector<SyncDocRow> docs;
    {
      auto repo = h.ctx->repo->lock();
      docs = syncstore_doc_rows_of_space(*repo, space.id);
    }
    for (const SyncDocRow& doc : docs) {
      // Asks the repository afresh on each call, because doc is a copy made before the uploads and
      // may be out of date by the time its turn comes.
      auto unsent = [&] {
        auto repo = h.ctx->repo->lock();
        // A document that holds changes for a missing predecessor is not whole: its snapshot
        // would tell others that the gap is settled.
        return docs_with_unsent_changes(*repo).contains(doc.id) ||
               !syncstore_held_changes(*repo, doc.id).empty();
      };
      if (doc.key_ver == 0 || !doc.has_state || doc.deleted || unsent()) continue;
      std::vector<std::string_view> kinds;
      // The bound is inclusive: with a threshold of 200, a document at 199 waits and one at 200 is
      // compacted.
      if (doc.since_snap >= threshold) kinds.push_back("compact");
      if (doc.checkpoint_requested) kinds.push_back("checkpoint");
      for (std::string_view kind : kinds) {
        // The newest version in the ring's cache seals the snapshot, not the row's key_ver.
        // Without a held key the document is passed over and does not fail the pass.
        std::optional<uint64_t> version = ring.cache().doc_latest_version(doc.id);
        if (!version) continue;
        std::optional<DocSnapshot> basis;
        {
          auto repo = h.ctx->repo->lock();
          basis = syncstore_checkpoint_basis(*repo, doc.id, kind);
        }
        // The basis is read first and unsent() asked again afterwards, so a change still waiting
        // in the outbox when the state was read is caught before anything is sealed.
        if (!basis) continue;
        // Written to since: the remaining kinds wait for the next pass too.
        if (unsent()) break;
        int64_t covers = 0;
        {
          auto repo = h.ctx->repo->lock();
          // Read again here because the space row was copied at the start of the pass. If the row
          // is gone, covers stays 0.
          if (auto row = syncstore_space(*repo, space.id)) covers = row->pulled_seq;
        }
        auto sealed =
            seal_snapshot_dto(ring.signer(), ring.doc_lookup(), doc.id, *basis, kind, covers, *version);
        if (!sealed) co_return std::unexpected(key_error(sealed.error()));
        auto put = co_await api_put_doc_snapshot(h.ctx->transport, session_token(h), space.id,
                                                 doc.id, *sealed);
        if (!put) co_return std::unexpected(std::move(put.error()));
        // Recorded only once the server has taken the snapshot, so a failed upload remains due.
        // The lock is released at the end of this round, before unsent() takes it again for the
        // next kind.
        auto repo = h.ctx->repo->lock();
        if (auto r = syncstore_record_checkpoint(*repo, doc.id, kind, covers); !r) {
          co_return std::unexpected(storage(r.error()));
        }
        ++pass.uploaded;
      }
    }
  }
  co_return SyncResult<void>();
}

}  // namespace vell
