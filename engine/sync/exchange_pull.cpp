// What other devices wrote, brought in: space keys, bootstrap snapshots, the change pull and
// live changes. Everything merged passes `syncstore_apply_remote`, which keeps each actor's
// counter order.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "crdt/snapshot.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/exchange.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// Brings remote writes into the local store by three routes: compact snapshots for documents that
// have no state yet, a paged pull of the changes after a space's cursor, and single changes handed
// over live. On each route a record is opened against its signer's certificate, and in a team
// space its writer's right to the document is checked, before the store merges it. The routes
// share two marks: a document's applied_seq filters out repeats, and a space's pulled_seq says
// where the next pull starts. The pull and the live route serialise their merges with apply_lock,
// taken before the repository lock, and no repository lock is held across a co_await. The snapshot
// step must end with a cursor no further than its least advanced document, or the change pull
// would miss changes.
SyncError storage(std::string text) { return SyncError::internal(std::move(text)); }


// An answer over the transport's cap: asking for less may fit.
bool over_cap(const SyncError& e) {
  // The test reads the message text, so the wording here has to stay the same as what the
  // transport writes; if they drift apart, oversized answers end the pass instead of being asked
  // for in smaller parts.
  return e.kind == SyncError::Kind::Internal &&
         e.message.find(": answer larger than ") != std::string::npos;
}

// Reads a fresh copy under a short lock, so a caller can keep the row across a co_await, but its
// applied_seq may be out of date by then.
std::optional<SyncDocRow> doc_row(SyncHandle& h, std::string_view id) {
  auto repo = h.ctx->repo->lock();
  return syncstore_doc_row(*repo, id);
}

bool has_doc_key(SyncHandle& h, std::string_view doc, int64_t kv) {
  // The sign is tested before the cast: a version of -1 would otherwise be looked up as
  // 18446744073709551615.
  return kv >= 0 && h.ctx->keys->cache().doc_get(doc, static_cast<uint64_t>(kv)).has_value();
}

// Writers of a team space are checked; a personal or guest space has none to check.
bool writer_check(const SpaceRow& row) { return row.kind == "team" && row.role != "guest"; }

// The cursor moves only forward, and only on a row that still exists.
SyncResult<void> store_pulled_seq(SyncHandle& h, std::string_view space_id, int64_t seq) {
  auto repo = h.ctx->repo->lock();
  auto row = syncstore_space(*repo, space_id);
  // A space whose row has gone is a success with nothing stored, so a space removed during a pull
  // does not turn into an error.
  if (!row) return {};
  row->pulled_seq = seq;
  if (auto s = syncstore_save_space(*repo, *row); !s) return std::unexpected(storage(s.error()));
  return {};
}

}  // namespace

// ---- space keys -----------------------------------------------------------------------------

boost::asio::awaitable<SyncResult<void>> sync_fetch_space_keys(SyncHandle& h,
                                                               std::string_view space_id) {
  auto keys = co_await api_space_keys(h.ctx->transport, session_token(h), space_id);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // The fetched keys count only once the ring has accepted them. A refusal is reported twice: as a
  // team event for listeners, and as a Tampered error that stops the caller.
  auto opened = h.ctx->keys->space_keys_for(space_id, ring_space_keys(*keys));
  if (opened) co_return SyncResult<void>();
  h.ctx->team_events.send(
      TeamEvent{"rosterInvalid", {{"space", std::string(space_id)}, {"why", opened.error().message}}});
  co_return std::unexpected(
      SyncError{SyncError::Kind::Tampered, {},
                fmt::format("space keys of {} do not verify: {}", space_id, opened.error().message)});
}

// ---- snapshots ------------------------------------------------------------------------------

namespace {

// Opens and judges one snapshot; the document's new state, or none when it is skipped.
boost::asio::awaitable<std::optional<DocSnapshot>> open_pulled_snapshot(
    SyncHandle& h, const SpaceRow& space, const SnapshotDto& dto, PassContext& pass) {
  SignerLookup signer = co_await signer_keys(h, dto.device, pass, space.id);
  // An undecided lookup is skipped here like an unknown signer, whereas open_pulled_change turns
  // it into an error. Skipping a snapshot loses nothing for good, because the document still has
  // no state and holds the cursor back.
  if (signer.state != SignerLookup::State::Found || !signer.cert) {
    ++pass.ignored;
    co_return std::nullopt;
  }
  KeyRing& ring = *h.ctx->keys;
  auto opened = open_snapshot_dto(ring.pinned_lookup(), ring.doc_lookup(), dto, *signer.cert);
  if (!opened) {
    sync_log_info(fmt::format("snapshot of {} in {} does not open ({}): rebuilding from changes",
                              dto.doc, space.id, opened.error().message));
    ++pass.ignored;
    co_return std::nullopt;
  }
  if (writer_check(space)) {
    // The right to write is judged for the user named in the device's certificate, not for the
    // device. With no cached certificate there is no user to judge, so the snapshot is refused.
    std::optional<DeviceCertDto> cert = ring.device_cert_cached(dto.device);
    if (!cert || !doc_write_allowed(h, space.id, cert->u)) {
      sync_log_info(fmt::format("snapshot of {} by {}, who could not write there: ignored",
                                dto.doc, cert ? fmt::format("Some({:?})", cert->u) : "None"));
      ++pass.ignored;
      co_return std::nullopt;
    }
  }
  co_return std::move(*opened);
}

}  // namespace

// Gives documents without state a starting point, then sets the space's cursor to the lowest
// sequence that its keyed documents have reached. It has to run before sync_pull_changes reads
// that cursor.
boost::asio::awaitable<SyncResult<void>> sync_pull_snapshots(SyncHandle& h,
                                                             std::string_view space_id,
                                                             PassContext& pass) {
  std::vector<std::string> wanted;
  std::map<std::string, std::string, std::less<>> kinds;
  std::optional<SpaceRow> space;
  {
    auto repo = h.ctx->repo->lock();
    for (const SyncDocRow& row : syncstore_doc_rows_of_space(*repo, space_id)) {
      // Documents that already have state are left to the change pull, and a key version of 0 or
      // less keeps a document out both here and in the minimum taken at the end.
      if (row.has_state || row.key_ver <= 0) continue;
      wanted.push_back(row.id);
      kinds.emplace(row.id, row.kind);
    }
    space = syncstore_space(*repo, space_id);
  }
  if (!space) co_return SyncResult<void>();

  // Shrinks when an answer is too large and stays small for the rest of the call. If 10 ids are
  // too many, the same position is tried again with 5, then 2, then 1.
  size_t chunk = kSnapshotChunk;
  for (size_t at = 0; at < wanted.size();) {
    const size_t n = std::min(chunk, wanted.size() - at);
    // A view into `wanted`, which must not be changed while the request is awaited.
    std::span<const std::string> ids(wanted.data() + at, n);
    auto answer = co_await api_space_snapshots(h.ctx->transport, session_token(h), space_id, ids,
                                               "compact");
    if (!answer) {
      if (over_cap(answer.error())) {
        if (n > 1) {
          chunk = std::max<size_t>(1, n / 2);
          continue;
        }
        // One snapshot over the cap: its document is rebuilt from its changes.
        sync_log_info(fmt::format("snapshot of {} in {} is too large: rebuilding from changes",
                                  ids.front(), space_id));
        // Only the position moves on. The skipped document keeps no state, so it counts as 0 below
        // and the cursor is not stored past its changes.
        at += 1;
        continue;
      }
      co_return std::unexpected(std::move(answer.error()));
    }
    for (const SnapshotDto& dto : answer->snapshots) {
      // Only what was asked for, of a document of this space: anything else is judged by no
      // roster that applies to it.
      auto kind = kinds.find(dto.doc);
      if (kind == kinds.end() || std::ranges::find(ids, dto.doc) == ids.end()) {
        sync_log_info(fmt::format("snapshot of {} in {} was not asked for: ignored", dto.doc,
                                  space_id));
        ++pass.ignored;
        continue;
      }
      // Read again because the row may have moved to another space or vanished while the request
      // was awaited.
      auto row = doc_row(h, dto.doc);
      if (!row || row->space_id != space_id) {
        sync_log_info(
            fmt::format("snapshot of {} is not of space {}: ignored", dto.doc, space_id));
        ++pass.ignored;
        continue;
      }
      auto opened = co_await open_pulled_snapshot(h, *space, dto, pass);
      if (!opened) continue;
      auto repo = h.ctx->repo->lock();
      if (auto r = syncstore_apply_snapshot(*repo, dto.doc, std::move(*opened), dto.covers_seq);
          !r) {
        co_return std::unexpected(storage(r.error()));
      }
      ++pass.snapshots;
    }
    // Advances by what was asked for, not by what came back: a document the server has no snapshot
    // of is passed over instead of being requested forever.
    at += n;
  }

  // A document registered while the snapshots were fetched has no state and counts as 0, so the
  // cursor cannot pass its first changes: the list is pulled again before the minimum is taken.
  if (auto list = co_await sync_pull_doc_list(h, space_id); !list) {
    co_return std::unexpected(std::move(list.error()));
  }
  std::optional<int64_t> lowest;
  {
    auto repo = h.ctx->repo->lock();
    for (const SyncDocRow& row : syncstore_doc_rows_of_space(*repo, space_id)) {
      if (row.key_ver <= 0) continue;
      // With documents at 40 and 25 the cursor becomes 25, and the one at 40 later drops its
      // repeats by its own applied_seq. A third without state makes the minimum 0, and then the
      // stored cursor is left as it is.
      const int64_t covered = row.has_state ? row.applied_seq : 0;
      lowest = lowest ? std::min(*lowest, covered) : covered;
    }
  }
  if (lowest && *lowest > 0) {
    if (auto s = store_pulled_seq(h, space_id, *lowest); !s) co_return s;
  }
  co_return SyncResult<void>();
}

// ---- the change pull ------------------------------------------------------------------------

namespace {

// One document's accepted changes from a single page, in the order the server sent them, so that
// they are merged in one store call.
struct DocGroup {
  std::string doc;
  std::vector<RemoteChange> changes;
};

// Merges one document's accepted changes under `apply_lock`; with `all` (a re-pull) even those
// at or below its applied sequence.
boost::asio::awaitable<SyncResult<RemoteApplied>> apply_group(SyncHandle& h, DocGroup& group,
                                                              bool all) {
  // The permit comes first because waiting for it suspends the coroutine, which must not happen
  // with the repository locked.
  SemaphorePermit permit = co_await h.live.apply_lock.acquire();
  auto repo = h.ctx->repo->lock();
  auto row = syncstore_doc_row(*repo, group.doc);
  // Read again under the permit, since a live change may have been merged after the page was
  // checked. If the page was judged at 10 and live delivery has since applied 11, the pulled 11 is
  // dropped here.
  const int64_t applied = row ? row->applied_seq : 0;
  std::vector<RemoteChange> taken;
  for (RemoteChange& c : group.changes) {
    if (all || c.seq > applied) taken.push_back(std::move(c));
  }
  if (taken.empty()) co_return RemoteApplied{};
  auto r = syncstore_apply_remote(*repo, group.doc, taken);
  if (!r) co_return std::unexpected(storage(r.error()));
  co_return *r;
}

// Opens and judges one pulled change: the change to merge, none when it is skipped (logged
// and counted), or the error that ends the page with its cursor unmoved.
boost::asio::awaitable<SyncResult<std::optional<RemoteChange>>> open_pulled_change(
    SyncHandle& h, const SpaceRow& space, const ChangeDto& dto, PassContext& pass) {
  using Out = std::optional<RemoteChange>;
  SignerLookup signer = co_await signer_keys(h, dto.device, pass, space.id);
  if (signer.state == SignerLookup::State::Undecided) {
    // Skipping it would lose it for good: the page waits for a pass that can decide.
    co_return std::unexpected(
        SyncError::internal(fmt::format("signer {} of change {}/{}:{} could not be looked up",
                                        dto.device, dto.doc, dto.actor, dto.ctr)));
  }
  if (!signer.cert) {
    sync_log_info(fmt::format("change {}/{}:{} signed by unknown device {}: ignored", dto.doc,
                              dto.actor, dto.ctr, dto.device));
    ++pass.ignored;
    co_return Out();
  }
  KeyRing& ring = *h.ctx->keys;
  auto opened = open_change_dto(ring.pinned_lookup(), ring.doc_lookup(), dto, *signer.cert);
  if (!opened) {
    // A missing key says nothing against the change, so it ends the page instead of being skipped.
    // The cursor stays put and the change is served again once the key is there.
    if (opened.error().kind == CryptoErrorKind::KeyUnavailable) {
      co_return std::unexpected(
          SyncError{SyncError::Kind::KeyEpochStale, {}, opened.error().message});
    }
    sync_log_info(fmt::format("change {}/{}:{} does not verify ({}): ignored", dto.doc,
                              dto.actor, dto.ctr, opened.error().message));
    ++pass.ignored;
    co_return Out();
  }
  if (writer_check(space) && !doc_write_allowed(h, space.id, signer.cert->u)) {
    sync_log_info(fmt::format("change {}/{}:{} by {}, who could not write there: ignored",
                              dto.doc, dto.actor, dto.ctr, signer.cert->u));
    ++pass.ignored;
    co_return Out();
  }
  co_return RemoteChange{dto.at, std::move(*opened), signer.cert->u, dto.seq.value_or(0)};
}

// A document still holding changes once the pull reached the head waits for predecessors the
// server no longer serves (compacted away, say). Its newest compact snapshot, when it covers
// the gap, rebuilds it with the server's later changes, the held ones and its unsent rows.
boost::asio::awaitable<SyncResult<void>> rebuild_held_doc(SyncHandle& h, const SpaceRow& space,
                                                          const std::string& doc,
                                                          PassContext& pass) {
  auto waiting = [&] {
    sync_log_info(fmt::format("doc {} holds changes whose predecessors have not arrived", doc));
  };
  // The snapshot is asked for even though the document has state; sync_pull_snapshots would have
  // passed it over for that reason.
  std::vector<std::string> ids{doc};
  auto answer =
      co_await api_space_snapshots(h.ctx->transport, session_token(h), space.id, ids, "compact");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const SnapshotDto* newest = nullptr;
  for (const SnapshotDto& dto : answer->snapshots) {
    if (dto.doc == doc) newest = &dto;
  }
  // Without a usable snapshot the document is left untouched and the call still succeeds, so one
  // waiting document does not fail the whole space.
  if (!newest) {
    waiting();
    co_return SyncResult<void>();
  }
  auto snapshot = co_await open_pulled_snapshot(h, space, *newest, pass);
  if (!snapshot) {
    waiting();
    co_return SyncResult<void>();
  }
  std::vector<RemoteChange> later;
  // Starts at the sequence the snapshot covers. The server answers for the whole space, so other
  // documents' changes are filtered out, and the rest pass the same checks as in the normal pull.
  int64_t since = newest->covers_seq;
  while (true) {
    auto page =
        co_await api_changes_since(h.ctx->transport, session_token(h), space.id, since, kChangePage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const ChangeDto& dto : page->changes) {
      if (dto.doc != doc) continue;
      auto opened = co_await open_pulled_change(h, space, dto, pass);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      if (*opened) later.push_back(std::move(**opened));
    }
    // The second test ends the loop when the server claims more but does not advance: at 120 with
    // latest_seq 120, the same page would be requested without end.
    if (!page->has_more || page->latest_seq <= since) break;
    since = page->latest_seq;
  }
  // Taken only after all pages are in, so live changes are not blocked during the network
  // requests.
  SemaphorePermit permit = co_await h.live.apply_lock.acquire();
  auto repo = h.ctx->repo->lock();
  auto kept = syncstore_rebuild_from_snapshot(*repo, doc, std::move(*snapshot),
                                              newest->covers_seq, std::move(later));
  if (!kept) co_return std::unexpected(storage(kept.error()));
  // False means the store did not rebuild the document from this snapshot, so it goes on waiting.
  if (*kept) {
    sync_log_info(fmt::format("doc {} rebuilt from its snapshot over a gap", doc));
  } else {
    waiting();
  }
  co_return SyncResult<void>();
}

}  // namespace

// Pulls page by page from the stored cursor, merges each page and only then moves the cursor, and
// at the end tries to rebuild documents that still hold changes. An error leaves finished pages in
// place, and the next call resumes after them.
boost::asio::awaitable<SyncResult<void>> sync_pull_changes(SyncHandle& h,
                                                           std::string_view space_id,
                                                           PassContext& pass) {
  std::optional<SpaceRow> space;
  bool repull = false;
  {
    auto repo = h.ctx->repo->lock();
    space = syncstore_space(*repo, space_id);
    // Only the presence of the entry matters, not its value. While it is set, changes at or below
    // a document's applied_seq are merged again instead of being filtered out.
    repull = sync2_kv_get(repo->conn, "repull." + std::string(space_id)).has_value();
  }
  if (!space) co_return SyncResult<void>();
  const bool guest = space->role == "guest";
  int64_t since = space->pulled_seq;
  bool list_pulled = false;
  // Caches lookups for this call, including those that found no row. The applied_seq in it can
  // grow stale over several pages, so it serves as a first filter and apply_group decides.
  std::map<std::string, std::optional<SyncDocRow>, std::less<>> rows;
  int64_t limit = kChangePage;

  while (true) {
    auto page =
        co_await api_changes_since(h.ctx->transport, session_token(h), space_id, since, limit);
    if (!page) {
      // Retries the same cursor with half the limit: 100 becomes 50, 25, 12 and so on down to 1.
      // The lower limit stays for later pages, and a single change that is still too large ends
      // the pull with the error.
      if (over_cap(page.error()) && limit > 1) {
        limit = std::max<int64_t>(1, limit / 2);
        continue;
      }
      co_return std::unexpected(std::move(page.error()));
    }
    std::vector<DocGroup> groups;
    for (const ChangeDto& dto : page->changes) {
      auto cached = rows.find(dto.doc);
      if (cached == rows.end()) cached = rows.emplace(dto.doc, doc_row(h, dto.doc)).first;
      // An unknown document or a missing key may only mean that the local list is old. The list is
      // refreshed at most once per call, so many such changes do not each cost a request.
      if ((!cached->second || !has_doc_key(h, dto.doc, dto.kv)) && !list_pulled) {
        if (auto list = co_await sync_pull_doc_list(h, space_id); !list) {
          co_return std::unexpected(std::move(list.error()));
        }
        list_pulled = true;
        // Drops the stale rows, the remembered misses among them. This also invalidates `cached`,
        // which is why the row is looked up again straight after.
        rows.clear();
        cached = rows.emplace(dto.doc, doc_row(h, dto.doc)).first;
      }
      const std::optional<SyncDocRow>& row = cached->second;
      if (!row) {
        sync_log_info(fmt::format("change for unknown doc {}: skipped", dto.doc));
        continue;
      }
      // This space's roster judges only this space's documents.
      if (row->space_id != space_id) {
        sync_log_info(fmt::format("change for doc {} of another space in {}: skipped", dto.doc,
                                  space_id));
        ++pass.ignored;
        continue;
      }
      if (!repull && dto.seq && *dto.seq <= row->applied_seq) continue;
      // A guest without the key skips the change. Passing it on could end the page with
      // KeyEpochStale each time, and the cursor would never get past it.
      if (guest && !has_doc_key(h, dto.doc, dto.kv)) {
        ++pass.ignored;
        continue;
      }
      auto opened = co_await open_pulled_change(h, *space, dto, pass);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      if (!*opened) continue;
      auto group = std::ranges::find(groups, dto.doc, &DocGroup::doc);
      if (group == groups.end()) {
        groups.push_back(DocGroup{dto.doc, {}});
        // push_back may move the vector's elements, so the iterator is taken anew.
        group = std::prev(groups.end());
      }
      group->changes.push_back(std::move(**opened));
      ++pass.applied;
    }
    for (DocGroup& group : groups) {
      auto applied = co_await apply_group(h, group, repull);
      if (!applied) co_return std::unexpected(std::move(applied.error()));
    }
    // Must follow the merges. If one of them fails, the cursor still points before this page, and
    // the next pull fetches it again, with applied_seq filtering out what had already been merged.
    if (auto s = store_pulled_seq(h, space_id, page->latest_seq); !s) co_return s;
    if (!page->has_more || page->latest_seq <= since) break;
    since = page->latest_seq;
  }
  // Cleared only after the last page, so a re-pull cut short by an error keeps its mark for the
  // next call.
  if (repull) {
    auto repo = h.ctx->repo->lock();
    sync2_kv_set(repo->conn, "repull." + std::string(space_id), std::nullopt);
  }

  std::vector<std::string> holding;
  {
    auto repo = h.ctx->repo->lock();
    // The names are copied out under the lock, because each rebuild awaits the network and takes
    // the lock itself.
    holding = syncstore_docs_holding(*repo, space_id);
  }
  for (const std::string& doc : holding) {
    auto rebuilt = co_await rebuild_held_doc(h, *space, doc, pass);
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
  }
  co_return SyncResult<void>();
}

// ---- live changes ---------------------------------------------------------------------------

boost::asio::awaitable<LiveApplyResult> live_apply_change(SyncHandle& h, std::string_view space_id,
                                                          const ChangeDto& dto,
                                                          std::optional<int64_t> prev) {
  // Without its own sequence and the preceding one, neither a repeat nor a gap can be recognised,
  // so the change is left to the pass.
  if (!dto.seq || !prev) co_return LiveApplyResult::LeftToPass;
  // Held to the end, so the applied_seq checked below is still the current one when the change is
  // merged.
  SemaphorePermit permit = co_await h.live.apply_lock.acquire();
  std::optional<SyncDocRow> row;
  std::optional<SpaceRow> space;
  {
    auto repo = h.ctx->repo->lock();
    row = syncstore_doc_row(*repo, dto.doc);
    space = syncstore_space(*repo, space_id);
  }
  if (!row || row->space_id != space_id || row->deleted) co_return LiveApplyResult::LeftToPass;
  // A repeat answers Applied, since the document already has it and the caller has nothing left to
  // fetch.
  if (*dto.seq <= row->applied_seq) co_return LiveApplyResult::Applied;
  if (!space) co_return LiveApplyResult::LeftToPass;
  // Either mark can show that nothing is missing before this change. With applied_seq 12 and
  // pulled_seq 20, a `prev` of 20 goes through although the document itself stands at 12, while 23
  // is a Gap.
  if (*prev > std::max(row->applied_seq, space->pulled_seq)) co_return LiveApplyResult::Gap;
  if (!has_doc_key(h, dto.doc, dto.kv)) co_return LiveApplyResult::LeftToPass;
  KeyRing& ring = *h.ctx->keys;
  // Only the cache is asked, so no lookup is awaited while apply_lock is held. An unknown device
  // is left to the pass, which can look it up.
  std::optional<DeviceCertDto> cert = ring.device_cert_cached(dto.device);
  if (!cert) co_return LiveApplyResult::LeftToPass;
  auto opened = open_change_dto(ring.pinned_lookup(), ring.doc_lookup(), dto, *cert);
  if (!opened) {
    sync_log_info(fmt::format("live change {}/{}:{} does not verify ({}): left to the pass",
                              dto.doc, dto.actor, dto.ctr, opened.error().message));
    co_return LiveApplyResult::LeftToPass;
  }
  if (writer_check(*space) && !doc_write_allowed(h, space_id, cert->u)) {
    co_return LiveApplyResult::LeftToPass;
  }
  RemoteChange change{dto.at, std::move(*opened), cert->u, *dto.seq};
  std::expected<RemoteApplied, std::string> applied;
  {
    auto repo = h.ctx->repo->lock();
    applied = syncstore_apply_remote(*repo, dto.doc, std::span(&change, 1));
  }
  // A store failure is not reported as an error here; the pass gets the change through its own
  // pull.
  if (!applied) co_return LiveApplyResult::LeftToPass;
  // Held for a predecessor the live side has not seen: the pass fetches it.
  if (applied->held > 0) h.sync_wake.notify_one();
  // This covers a held change too; the wake-up above asks for the pass that can bring its
  // predecessor.
  co_return LiveApplyResult::Applied;
}

}  // namespace vell
