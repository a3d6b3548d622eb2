// The pass: the me record, the trusted devices, the shared documents, the space list, the
// per-space pulls, then the account's own work.
#include "engine/sync/engine_pass.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/base/log.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/lookups.hpp"
#include "engine/repo/move.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/team.hpp"
#include "engine/repo/trash.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/directory.hpp"
#include "engine/sync/engine_later.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// Failures of the local database travel as Internal errors. Neither is_code nor ends_everything
// matches them, so one raised while a space is pulled fails that space alone, while one raised in
// the steps for the whole account ends the pass.
SyncError storage(std::string text) { return SyncError::internal(std::move(text)); }

// Only an Api error is matched by its code. An error of another kind gives false whatever its code
// field holds.
bool is_code(const SyncError& e, std::initializer_list<std::string_view> codes) {
  return e.kind == SyncError::Kind::Api &&
         std::ranges::find(codes, std::string_view(e.code)) != codes.end();
}

// Errors after which no other space can do better in this pass.
bool ends_everything(const SyncError& e) {
  // An unreachable server or a refused session would meet the next space as well. An Api error
  // such as "space_not_found" gives false, and the pass goes on with the other spaces.
  return e.kind == SyncError::Kind::Offline || is_code(e, {"device_revoked", "unauthorized"});
}

// An id the server sent that may not stand in a request path is dropped where it enters.
bool usable_id(std::string_view id, std::string_view what) {
  if (check_path_id(id, false)) return true;
  // The {:?} format quotes and escapes the id, so control characters in it cannot break the log
  // line.
  log_warn("sync", "{} {:?} refused: not a usable id", what, id);
  return false;
}

}  // namespace

// ---- trusted devices ------------------------------------------------------------------------

size_t verified_signer_keys(SyncHandle& h, std::string_view user_id,
                            const std::vector<DeviceCertDto>& certs) {
  KeyRing& ring = *h.ctx->keys;
  std::optional<std::string> pinned = tofu_pinned_key(ring.identity(), user_id);
  // Without a pinned key for the user there is nothing to check a certificate against, so none is
  // stored and the count is 0.
  if (!pinned) return 0;
  size_t stored = 0;
  for (const DeviceCertDto& cert : certs) {
    if (cert.u != user_id) continue;
    if (!verify_device_cert(device_cert_from_dto(cert), *pinned, cert.d, user_id)) continue;
    // A certificate equal to the cached one is not stored or counted again. Of three certificates,
    // one naming another user, one already cached and one new and valid, the result is 1.
    if (auto known = ring.device_cert_cached(cert.d); known && *known == cert) continue;
    ring.remember_device_cert(cert);
    ++stored;
  }
  return stored;
}

// Forgets the certificates of revoked devices, then hands the others to verified_signer_keys under
// the user's own id. The result counts newly stored certificates only; forgotten ones do not show
// in it.
size_t trust_own_devices(SyncHandle& h, const MeResponse& me) {
  KeyRing& ring = *h.ctx->keys;
  std::vector<DeviceCertDto> certs;
  for (const DeviceInfoV2& device : me.devices) {
    // A revoked device signs nothing that may be trusted any more.
    if (device.revoked_at) {
      ring.forget_device_cert(device.id);
      continue;
    }
    if (device.cert) certs.push_back(*device.cert);
  }
  return verified_signer_keys(h, ring.identity().user_id, certs);
}

// ---- work the server's word would erase -----------------------------------------------------

std::expected<std::optional<std::string>, std::string> keep_unsent_work(Repo& repo,
                                                                        std::string_view doc_id) {
  // Gives the id of the copy that was kept, or none when nothing was unsent or the document is not
  // a page. The caller removes the original only after this has succeeded.
  bool unsent = false;
  {
    // One row is enough to decide. The query has no condition on a row's state, so a rejected row
    // counts as unsent work too, unlike in the status's pending count.
    auto stmt = repo.conn.cached("SELECT 1 FROM outbox WHERE doc_id = ?1 LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_text(1, doc_id);
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error().text());
    unsent = *step == Step::Row;
  }
  // An open page can hold edits that have no outbox row yet, so its in-memory marks are asked as
  // well as the table.
  if (auto it = repo.open_pages.find(doc_id); it != repo.open_pages.end()) {
    unsent = unsent || it->second.first_touch != 0 || it->second.needs_write;
  }
  if (!unsent) return std::nullopt;
  // The index must be built before the lookup below; an unbuilt one could miss the page, and its
  // unsent work would then be given up.
  repo_ensure_page_index(repo);
  // Only a page can be kept where the user finds it.
  if (!repo.page_index.by_id.contains(doc_id)) return std::nullopt;
  auto copy = repo_duplicate_page(repo, doc_id, false);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The copy goes to the personal space because the original's space may be the one being dropped.
  // It has to leave that space before drop_space_keeping_work reaches its last step.
  ParentRef personal{ParentKind::Space, repo.personal_space};
  if (auto moved = repo_move_page(repo, *copy, personal, std::nullopt); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  // The copy was never on the server: there is no move to tell it of.
  kv_set(repo.conn, "moved:" + *copy, std::nullopt);
  kv_set(repo.conn, "movedfrom:" + *copy, std::nullopt);
  if (auto trashed = repo_trash_page(repo, *copy); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }
  log_info("sync", "doc {}: unsent work kept as {} in the trash", doc_id, *copy);
  return *copy;
}

namespace {

// Removes the document locally, first keeping what the server never saw.
std::expected<void, std::string> drop_doc_keeping_work(Repo& repo, std::string_view doc_id) {
  // Keeping comes before deleting: if the copy cannot be made, the error returns here and the
  // document stays where it is.
  if (auto kept = keep_unsent_work(repo, doc_id); !kept) return std::unexpected(kept.error());
  return repo_delete_doc(repo, doc_id, false);
}

// Every document of the space is looked at before the space is dropped. One that cannot be kept
// stops the loop, and the space stays for a later pass.
std::expected<void, std::string> drop_space_keeping_work(Repo& repo, std::string_view space_id) {
  for (const SyncDocRow& doc : syncstore_doc_rows_of_space(repo, space_id)) {
    if (auto kept = keep_unsent_work(repo, doc.id); !kept) return std::unexpected(kept.error());
  }
  return syncstore_drop_space(repo, space_id);
}

// A statement that cannot be prepared gives an empty list, not an error.
std::vector<SharedDocRow> read_shared_docs(Repo& repo) {
  auto stmt = repo.conn.cached(fmt::format("SELECT {} FROM shared_doc", kSharedDocColumns));
  if (!stmt) return {};
  return collect_rows(*stmt, read_shared_doc_row);
}

std::expected<void, std::string> replace_shared_docs(Repo& repo,
                                                     const std::vector<SharedDocRow>& rows) {
  // The delete and all inserts share one savepoint, committed only after the last row, so the
  // table is meant to change from the old list to the new one as a whole.
  auto sp = Savepoint::begin(repo.conn, "shared_docs");
  if (!sp) return std::unexpected(sp.error().text());
  if (auto r = repo.conn.exec("DELETE FROM shared_doc"); !r)
    return std::unexpected(r.error().text());
  auto stmt = repo.conn.cached(
      "INSERT OR REPLACE INTO shared_doc (doc_id, space_id, role, added_by, added_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(stmt.error().text());
  for (const SharedDocRow& row : rows) {
    // The same statement serves every row, and SQLite needs a reset after a step before new values
    // can be bound.
    stmt->reset();
    stmt->bind_text(1, row.doc_id);
    stmt->bind_text(2, row.space_id);
    stmt->bind_text(3, row.role);
    // SQLite keeps bindings across a reset, so an absent value must be bound as null. Otherwise
    // the row would take over added_by or added_at from the row before it.
    if (row.added_by)
      stmt->bind_text(4, *row.added_by);
    else
      stmt->bind_null(4);
    if (row.added_at)
      stmt->bind_int64(5, *row.added_at);
    else
      stmt->bind_null(5);
    if (auto s = stmt->step(); !s) return std::unexpected(s.error().text());
  }
  if (auto c = sp->commit(); !c) return std::unexpected(c.error().text());
  return {};
}

}  // namespace

// ---- documents shared with the user ---------------------------------------------------------

SyncResult<std::vector<SpaceRow>> store_shared_docs(SyncHandle& h, const MeResponse& me) {
  DocIdSet member_spaces;
  for (const SpaceMembership& m : me.spaces) member_spaces.insert(m.id);
  std::vector<SharedDocRow> fresh;
  for (const SharedDoc& s : me.shared) {
    // Documents of a space the user belongs to arrive with that space, so only shares from other
    // spaces are kept as guest shares.
    if (member_spaces.contains(s.space_id)) continue;
    if (!usable_id(s.doc_id, "shared doc") || !usable_id(s.space_id, "shared space")) continue;
    fresh.push_back({s.doc_id, s.space_id, s.role, s.added_by, s.added_at});
  }
  auto repo = h.ctx->repo->lock();
  // The old list must be read before replace_shared_docs overwrites it. The unshared documents and
  // the change notice at the end both come from comparing the two.
  std::vector<SharedDocRow> old = read_shared_docs(*repo);
  if (auto r = replace_shared_docs(*repo, fresh); !r) return std::unexpected(storage(r.error()));
  std::map<std::string, SpaceRow, std::less<>> local;
  for (SpaceRow& row : syncstore_spaces(*repo)) local.emplace(row.id, std::move(row));
  DocIdSet fresh_spaces, fresh_docs;
  for (const SharedDocRow& r : fresh) {
    fresh_spaces.insert(r.space_id);
    fresh_docs.insert(r.doc_id);
  }
  std::vector<SpaceRow> guests;
  for (const std::string& id : fresh_spaces) {
    // A space already stored is returned with its own row, which holds its sync positions. Only an
    // unknown one gets a new guest row, at epoch 0.
    if (auto it = local.find(id); it != local.end()) {
      guests.push_back(it->second);
      continue;
    }
    SpaceRow row = space_row_new(id, "team", "guest", 0);
    if (auto r = syncstore_save_space(*repo, row); !r) return std::unexpected(storage(r.error()));
    guests.push_back(std::move(row));
  }
  for (const SharedDocRow& r : old) {
    if (fresh_docs.contains(r.doc_id)) continue;
    auto doc = syncstore_doc_row(*repo, r.doc_id);
    auto space = local.find(r.space_id);
    // The local document is deleted only if it is still filed under the space that shared it and
    // that space is stored as a guest space. The event below is sent in either case.
    if (doc && doc->space_id == r.space_id && space != local.end() &&
        space->second.role == "guest") {
      if (auto d = drop_doc_keeping_work(*repo, r.doc_id); !d) {
        return std::unexpected(storage(d.error()));
      }
    }
    h.ctx->team_events.send(TeamEvent{"pageUnshared", {{"space", r.space_id}, {"doc", r.doc_id}}});
  }
  for (const auto& [id, row] : local) {
    // A guest space goes once no shared document is left in it. If the user has become a member,
    // the row stays, and refresh_spaces then writes the new role into it.
    if (row.role != "guest" || fresh_spaces.contains(id) || member_spaces.contains(id)) continue;
    if (auto d = drop_space_keeping_work(*repo, id); !d) return std::unexpected(storage(d.error()));
  }
  // Sorts and removes duplicates so that the server's order does not matter: the lists A, B and B,
  // A, A compare equal, and no change is noted.
  auto as_set = [](std::vector<SharedDocRow> v) {
    std::ranges::sort(v, {}, [](const SharedDocRow& r) {
      return std::tie(r.doc_id, r.space_id, r.role, r.added_by, r.added_at);
    });
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  if (as_set(old) != as_set(fresh)) repo_note_change(*repo, RepoChange::team());
  return guests;
}

// Announces the shared documents that were not in the table when the pass began. It runs near the
// end of the pass because the titles come from the page index, which the pulls have to fill first.
void refresh_shared_docs(SyncHandle& h, const DocIdSet& previous) {
  std::vector<SharedDocRow> rows;
  {
    auto repo = h.ctx->repo->lock();
    rows = read_shared_docs(*repo);
  }
  for (const SharedDocRow& r : rows) {
    if (previous.contains(r.doc_id)) continue;
    std::optional<std::string> title;
    {
      // The lock is taken anew for each title and released before the event is sent, so it is held
      // only around the single read.
      auto repo = h.ctx->repo->lock();
      title = page_index_title(*repo, r.doc_id);
    }
    if (!title) continue;
    h.ctx->team_events.send(TeamEvent{"pageSharedWithMe",
                                      {{"space", r.space_id},
                                       {"doc", r.doc_id},
                                       {"title", *title},
                                       {"by", r.added_by.value_or("")}}});
  }
}

// ---- the space list -------------------------------------------------------------------------

namespace {

// Creates the personal space on the server in one request that carries the first roster entry and
// the space keys, sealed to the user's own box key. Keys that cannot be sealed end in a Tampered
// error before anything is sent.
boost::asio::awaitable<SyncResult<void>> publish_personal_space(SyncHandle& h,
                                                                const std::string& space_id,
                                                                const SpaceKeys& keys) {
  const UserKeys& user = h.ctx->keys->user_keys();
  RosterEntryDto genesis =
      build_genesis_roster_entry(user, space_id, sync_now_ms(*h.ctx), 0, std::nullopt);
  auto envelope = seal_space_key_envelope(
      keys, user.user_id, ByteView(user.box.public_key.data(), user.box.public_key.size()));
  if (!envelope)
    co_return std::unexpected(SyncError{SyncError::Kind::Tampered, {}, envelope.error().message});
  CreateSpaceBody body;
  body.id = space_id;
  body.kind = "personal";
  body.roster_genesis = std::move(genesis);
  body.envelope = EnvelopeDto{envelope->epoch, envelope->wrapped, envelope->user_id};
  auto created = co_await api_create_space(h.ctx->transport, session_token(h), body);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return SyncResult<void>();
}

}  // namespace

boost::asio::awaitable<SyncResult<std::vector<SpaceRow>>> refresh_spaces(
    SyncHandle& h, MeResponse me, const std::vector<SpaceRow>& guests) {
  std::string personal;
  {
    auto repo = h.ctx->repo->lock();
    personal = repo->personal_space;
  }
  std::erase_if(me.spaces, [](const SpaceMembership& m) { return !usable_id(m.id, "space"); });
  const bool listed =
      std::ranges::any_of(me.spaces, [&](const auto& m) { return m.id == personal; });
  if (!listed) {
    // The space is created only while its epoch 0 key is in the local cache. Without that key
    // nothing is sent, and the pass goes on without the personal space in the server's list.
    if (auto keys = h.ctx->keys->cache().get(personal, 0)) {
      auto published = co_await publish_personal_space(h, personal, *keys);
      if (!published) co_return std::unexpected(std::move(published.error()));
      sync_log_info(fmt::format("personal space {} created", personal));
      // The record is asked for again so that the new space is listed with the role, epoch and
      // state the server gave it. It is a new answer, so its ids are filtered again too.
      auto again = co_await api_me(h.ctx->transport, session_token(h));
      if (!again) co_return std::unexpected(std::move(again.error()));
      me = std::move(*again);
      std::erase_if(me.spaces, [](const SpaceMembership& m) { return !usable_id(m.id, "space"); });
    }
  }

  DocIdSet known;
  for (const SpaceMembership& m : me.spaces) known.insert(m.id);
  for (const SpaceRow& g : guests) known.insert(g.id);

  // A team space missing from the me record may be the server's slip: it goes only once the
  // space itself says the user is not in it.
  std::vector<SpaceRow> stored;
  {
    auto repo = h.ctx->repo->lock();
    // The rows are copied out because the roster requests below must not run under the repository
    // lock.
    stored = syncstore_spaces(*repo);
  }
  DocIdSet confirmed_gone;
  for (const SpaceRow& r : stored) {
    // The personal space is never taken for gone, even if the server does not list it.
    if (known.contains(r.id) || r.id == personal) continue;
    if (r.kind == "team" && r.role != "guest") {
      auto roster = co_await api_roster(h.ctx->transport, session_token(h), r.id, 0);
      // Only a plain "not_member" or "space_not_found" confirms the loss. A roster that arrives,
      // or any other error, such as the server being offline, keeps the space.
      if (roster || !is_code(roster.error(), {"not_member", "space_not_found"})) continue;
    }
    confirmed_gone.insert(r.id);
  }

  std::vector<SpaceRow> list;
  std::vector<TeamEvent> events;
  {
    auto repo = h.ctx->repo->lock();
    std::map<std::string, SpaceRow, std::less<>> map;
    // The rows are read again because other work may have changed them while the requests ran.
    for (SpaceRow& row : syncstore_spaces(*repo)) map.emplace(row.id, std::move(row));
    for (const SpaceMembership& m : me.spaces) {
      auto it = map.find(m.id);
      // Starting from the stored row keeps its own positions, such as roster_n, docs_seq and
      // pulled_seq. Only kind, role and epoch follow the server, and an unchanged row is not
      // written.
      SpaceRow row = it != map.end() ? it->second : space_row_new(m.id, m.kind, m.role, m.epoch);
      row.kind = m.kind;
      row.role = m.role;
      row.epoch = m.epoch;
      if (it == map.end() || !(it->second == row)) {
        if (auto s = syncstore_save_space(*repo, row); !s)
          co_return std::unexpected(storage(s.error()));
      }
      // A membership in another state is stored but left out of the list, so this pass does not
      // pull it.
      if (m.state == "active") list.push_back(std::move(row));
    }
    for (const auto& [id, r] : map) {
      if (!confirmed_gone.contains(id)) continue;
      sync_log_info(fmt::format("space {} is gone: removing it locally", id));
      // The name has to be read before the space is dropped, as the event sent afterwards shows
      // it.
      SpaceNameIcon name = space_name_icon(*repo, id);
      if (auto d = drop_space_keeping_work(*repo, id); !d)
        co_return std::unexpected(storage(d.error()));
      if (r.kind == "team" && r.role != "guest") {
        events.push_back(
            TeamEvent{"removedFromSpace", {{"space", id}, {"name", name.name.value_or("")}}});
      }
    }
    for (const SpaceRow& g : guests) {
      if (std::ranges::any_of(list, [&](const SpaceRow& r) { return r.id == g.id; })) continue;
      auto stored_row = syncstore_space(*repo, g.id);
      list.push_back(stored_row ? *stored_row : g);
    }
  }
  for (TeamEvent& e : events) h.ctx->team_events.send(std::move(e));
  // The personal space ranks 0, member spaces 1 and guest spaces 2. The stable sort keeps the
  // earlier order within each rank.
  auto rank = [](const SpaceRow& r) {
    return r.kind == "personal" ? 0 : r.role == "guest" ? 2 : 1;
  };
  std::ranges::stable_sort(list, {}, rank);
  co_return list;
}

// ---- one space ------------------------------------------------------------------------------

boost::asio::awaitable<SyncResult<void>> sync_space_roster(SyncHandle& h, const SpaceRow& space) {
  std::optional<SpaceRow> row;
  size_t members = 0;
  {
    auto repo = h.ctx->repo->lock();
    row = syncstore_space(*repo, space.id);
    if (row) members = space_member_count(*repo, space.id);
  }
  if (!row) co_return SyncResult<void>();
  // A stored position without any local members means the roster's result is missing here, so the
  // chain is loaded from its start instead of from roster_n.
  const bool whole = members == 0 && row->roster_n > 0;
  auto roster =
      co_await api_roster(h.ctx->transport, session_token(h), space.id, whole ? 0 : row->roster_n);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  if (roster->entries.empty()) co_return SyncResult<void>();
  // A partial answer only shows that something is new; verify_roster is then given the chain from
  // entry 0. With roster_n at 3, new entries lead to a second request from 0. If the first request
  // already began at 0, it is not repeated.
  if (row->roster_n != 0 && !whole) {
    roster = co_await api_roster(h.ctx->transport, session_token(h), space.id, 0);
    if (!roster) co_return std::unexpected(std::move(roster.error()));
  }
  auto epoch = verify_roster(h, space.id, *roster);
  if (!epoch) co_return std::unexpected(std::move(epoch.error()));
  const int64_t held =
      static_cast<int64_t>(h.ctx->keys->cache().latest_epoch(space.id).value_or(0));
  // The verified roster can name a newer epoch than the keys held: with key epoch 1 and roster
  // epoch 2 the keys are fetched. Holding no key counts as epoch 0.
  if (held < *epoch) {
    auto fetched = co_await sync_fetch_space_keys(h, space.id);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  auto repo = h.ctx->repo->lock();
  // The row is read again after the requests so that only roster_n changes, and a space removed
  // meanwhile is not brought back. A latest entry of 3 stores 4, where the next request starts.
  if (auto again = syncstore_space(*repo, space.id)) {
    again->roster_n = roster->latest + 1;
    if (auto s = syncstore_save_space(*repo, *again); !s)
      co_return std::unexpected(storage(s.error()));
  }
  co_return SyncResult<void>();
}

namespace {

boost::asio::awaitable<SyncResult<void>> sync_space_pull(SyncHandle& h, const SpaceRow& space,
                                                         PassContext& pass) {
  // Guests skip both the key fetch and the roster. For members the roster comes before the pulls,
  // because the check of pulled changes relies on it.
  if (space.role != "guest") {
    KeyCache& cache = h.ctx->keys->cache();
    if (!cache.get(space.id, static_cast<uint64_t>(space.epoch))) {
      auto fetched = co_await sync_fetch_space_keys(h, space.id);
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    }
    // If there is still no key at all, the space fails with KeyEpochStale. That does not end the
    // pass, so the other spaces are still pulled.
    if (!cache.latest(space.id)) {
      co_return std::unexpected(SyncError{
          SyncError::Kind::KeyEpochStale, {}, fmt::format("no key for space {}", space.id)});
    }
    auto roster = co_await sync_space_roster(h, space);
    if (!roster) co_return std::unexpected(std::move(roster.error()));
  }
  auto list = co_await sync_pull_doc_list(h, space.id);
  if (!list) co_return std::unexpected(std::move(list.error()));
  bool snapshots = false;
  {
    auto repo = h.ctx->repo->lock();
    auto row = syncstore_space(*repo, space.id);
    // Snapshots are pulled only for a space whose changes were never pulled and which has no
    // "repull." mark. Otherwise the changes alone bring it up to date.
    snapshots =
        row && row->pulled_seq == 0 && !sync2_kv_get(repo->conn, "repull." + space.id).has_value();
  }
  if (snapshots) {
    auto pulled = co_await sync_pull_snapshots(h, space.id, pass);
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  }
  co_return co_await sync_pull_changes(h, space.id, pass);
}

}  // namespace

// ---- the document list ----------------------------------------------------------------------

boost::asio::awaitable<SyncResult<void>> sync_pull_doc_list(SyncHandle& h,
                                                            std::string_view space_id) {
  std::optional<SpaceRow> row;
  {
    auto repo = h.ctx->repo->lock();
    row = syncstore_space(*repo, space_id);
  }
  if (!row) co_return SyncResult<void>();
  auto list = co_await api_docs_since(h.ctx->transport, session_token(h), space_id, row->docs_seq);
  if (!list) co_return std::unexpected(std::move(list.error()));
  DocIdSet moved;
  {
    auto repo = h.ctx->repo->lock();
    for (const auto& kv : kv_scan_prefix(repo->conn, "moved:")) {
      if (auto entry = moved_doc_entry(repo->conn, kv)) moved.insert(entry->doc_id);
    }
  }
  for (const DocInfo& doc : list->docs) {
    if (!usable_id(doc.id, "doc")) continue;
    if (doc.deleted) {
      auto repo = h.ctx->repo->lock();
      auto local = syncstore_doc_row(*repo, doc.id);
      // A deletion counts only for the space that reports it. A document now filed under another
      // space stays.
      if (!local || local->space_id != space_id) continue;
      if (auto d = drop_doc_keeping_work(*repo, doc.id); !d)
        co_return std::unexpected(storage(d.error()));
      continue;
    }
    {
      auto repo = h.ctx->repo->lock();
      auto local = syncstore_doc_row(*repo, doc.id);
      if (local && local->space_id != space_id && !moved.contains(doc.id)) {
        // Moved here by another device: a move waits until moves between spaces are built.
        continue;
      }
      if (auto e = syncstore_ensure_doc_row(*repo, space_id, doc.id, doc.kind, doc.key_version);
          !e) {
        co_return std::unexpected(storage(e.error()));
      }
    }
    if (row->role == "guest") continue;
    auto keys =
        h.ctx->keys->doc_keys_for(space_id, doc.id, wrapped_doc_keys(doc.wrapped_keys), false);
    // Keys that do not open are logged and do not fail the list. The document keeps its row, and
    // the remaining documents are still handled.
    if (!keys)
      sync_log_info(fmt::format("keys of {} do not open: {}", doc.id, keys.error().message));
  }
  // The position moves only after the whole list is stored. If docs_seq is 40, the answer reaches
  // 45 and a document fails in between, the next pass asks from 40 again.
  if (list->latest_seq != row->docs_seq) {
    auto repo = h.ctx->repo->lock();
    if (auto again = syncstore_space(*repo, space_id)) {
      again->docs_seq = list->latest_seq;
      if (auto s = syncstore_save_space(*repo, *again); !s)
        co_return std::unexpected(storage(s.error()));
    }
  }
  co_return SyncResult<void>();
}

// ---- the pass -------------------------------------------------------------------------------

boost::asio::awaitable<SyncResult<void>> sync_pass(SyncHandle& h) {
  PassContext pass;
  auto me = co_await api_me(h.ctx->transport, session_token(h));
  if (!me) co_return std::unexpected(std::move(me.error()));
  // This comes before any pull, so that changes signed by the user's other devices can be checked
  // against their certificates.
  trust_own_devices(h, *me);
  h.team.members_loaded.lock()->clear();
  DocIdSet previous;
  {
    auto repo = h.ctx->repo->lock();
    // Taken before store_shared_docs replaces the table; refresh_shared_docs needs the earlier ids
    // at the end to tell which shares are new.
    for (const SharedDocRow& r : read_shared_docs(*repo)) previous.insert(r.doc_id);
  }
  auto guests = store_shared_docs(h, *me);
  if (!guests) co_return std::unexpected(std::move(guests.error()));
  auto spaces = co_await refresh_spaces(h, std::move(*me), *guests);
  if (!spaces) co_return std::unexpected(std::move(spaces.error()));
  auto waiting = co_await sync_moved_documents(h);
  if (!waiting) co_return std::unexpected(std::move(waiting.error()));

  // A space that fails ends its own steps only; the pass ends with the first such error.
  std::optional<SyncError> first;
  DocIdSet failed;
  // Marks the space as failed so that the later steps for each space skip it, and keeps only the
  // first error as the result of the pass.
  auto fail_space = [&](const SpaceRow& s, SyncError e) {
    sync_log_info(fmt::format("space {}: {}", s.id, e.message));
    failed.insert(s.id);
    if (!first) first = std::move(e);
  };
  for (const SpaceRow& s : *spaces) {
    auto pulled = co_await sync_space_pull(h, s, pass);
    if (pulled) continue;
    SyncError e = std::move(pulled.error());
    if (e.kind == SyncError::Kind::Offline) {
      // A request of this space that never came back while the server still answers is this
      // space's stuck pull, not the server gone: the other spaces go on.
      auto alive = co_await api_me(h.ctx->transport, session_token(h));
      if (!alive) {
        // If the probe was answered with a refusal, such as "unauthorized", that error says more
        // than the lost request and is returned in its place.
        if (alive.error().kind != SyncError::Kind::Offline) e = std::move(alive.error());
        co_return std::unexpected(std::move(e));
      }
    } else if (ends_everything(e)) {
      co_return std::unexpected(std::move(e));
    }
    fail_space(s, std::move(e));
  }
  for (const SpaceRow& s : *spaces) {
    if (failed.contains(s.id)) continue;
    std::optional<SpaceRow> stored;
    {
      auto repo = h.ctx->repo->lock();
      // The pull has moved the stored positions on since the list was made, so the current row is
      // used; the listed one serves only if the row is gone.
      stored = syncstore_space(*repo, s.id);
    }
    auto created = co_await sync_create_docs(h, stored ? *stored : s, pass);
    // Unlike a failed pull, a failed creation ends the whole pass, before anything is pushed.
    if (!created) co_return std::unexpected(std::move(created.error()));
  }
  if (auto up = co_await upload_pending_attachments(h); !up)
    co_return std::unexpected(std::move(up.error()));
  for (const SpaceRow& s : *spaces) {
    // Blob references are sent only for spaces where the user is at least an editor. A failure
    // here is logged and does not change the outcome of the pass.
    if (failed.contains(s.id) || !role_at_least(s.role, "editor")) continue;
    if (auto refs = co_await sync_blob_refs(h, s); !refs) {
      sync_log_info(fmt::format("blob refs of {}: {}", s.id, refs.error().message));
    }
  }
  // The failed spaces' documents wait with the moves: their keys or chain are in doubt.
  DocIdSet held = std::move(*waiting);
  // With spaces A, B and C where B fails to pull, the changes of A and C are still pushed while
  // every document of B is held back.
  if (!failed.empty()) {
    auto repo = h.ctx->repo->lock();
    for (const std::string& id : failed) {
      for (const SyncDocRow& d : syncstore_doc_rows_of_space(*repo, id)) held.insert(d.id);
    }
  }
  if (auto pushed = co_await sync_push_changes(h, held); !pushed)
    co_return std::unexpected(std::move(pushed.error()));
  if (auto cp = co_await sync_upload_checkpoint(h, pass); !cp)
    co_return std::unexpected(std::move(cp.error()));
  if (auto del = co_await push_deleted_docs(h); !del)
    co_return std::unexpected(std::move(del.error()));
  co_await download_missing_attachments(h);
  for (const SpaceRow& s : *spaces) {
    if (failed.contains(s.id)) continue;
    if (auto inv = co_await sync_space_invites(h, s); !inv) {
      sync_log_info(fmt::format("invites of {}: {}", s.id, inv.error().message));
    }
  }
  refresh_shared_docs(h, previous);
  co_await sync_avatar_step(h);
  co_await sync_inbox(h);
  if (auto dir = co_await sync_directory(h); !dir) {
    sync_log_info(fmt::format("directory: {}", dir.error().message));
  }
  reset_session_pending(h);
  {
    auto repo = h.ctx->repo->lock();
    (void)reconcile_all_twins(*repo);
  }
  // The first space error is returned only now, after the other spaces have had all their steps.
  // The run therefore counts as failed even though most of its work may be done.
  if (first) co_return std::unexpected(std::move(*first));
  co_return SyncResult<void>();
}

}  // namespace vell
