// The account's own work sent to the server: queued changes and finished deletions; and the
// lookup of a signing device's certificate.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/repo/team.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// Drains the outbox in repeated sweeps, removes deleted documents on the server and then locally,
// and finds the certificate behind a device id. A sweep reads queued rows, holds back documents
// that cannot be sealed now, and sends one request per space; the results decide which rows are
// acknowledged, refused or left queued for the next sweep. Sealing always takes the key version
// from the key cache, so a stale answer is met by pulling the document list before trying again.
// The repo lock is taken in short blocks and is never held across a co_await.
constexpr int64_t kSweepRows = 5000;
constexpr size_t kRequestRows = 500;
constexpr int kSweepsWithoutProgress = 3;

// Padded to 16 lower-case hex digits, since match_result compares this text with the actor in the
// server's answer: actor 255 becomes "00000000000000ff".
std::string actor_hex(ActorId actor) { return fmt::format("{:016x}", actor); }

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

// The sent row a result answers: the one at its position when it matches, else the first that
// does; none for a result that answers nothing sent.
const OutboxItem* match_result(const std::vector<OutboxItem>& sent, size_t pos,
                               const PushChangeResult& r) {
  // A change is identified by document, actor and counter together; the position is only a
  // shortcut for answers that come back in the order sent.
  auto same = [&](const OutboxItem& row) {
    return row.doc_id == r.doc && actor_hex(row.change.actor) == r.actor && row.change.ctr == r.ctr;
  };
  if (pos < sent.size() && same(sent[pos])) return &sent[pos];
  auto it = std::ranges::find_if(sent, same);
  return it == sent.end() ? nullptr : &*it;
}

}  // namespace

// Only KeyUnavailable is kept apart, because it says nothing against the data. The code field
// stays empty either way and the crypto message is passed on.
SyncError seal_error(const CryptoError& e) {
  if (e.kind == CryptoErrorKind::KeyUnavailable) {
    return SyncError{SyncError::Kind::KeyEpochStale, {}, e.message};
  }
  return SyncError{SyncError::Kind::Tampered, {}, e.message};
}

// Returns success when the outbox is empty, when nothing in the batch may be sent, or after three
// sweeps without progress. Rows still queued then are no error; they stay in the outbox for a
// later call. A transport or sealing error ends the call at once, but rows acknowledged before it
// stay acknowledged.
boost::asio::awaitable<SyncResult<void>> sync_push_changes(SyncHandle& h,
                                                           const DocIdSet& waiting_moves) {
  // Taken before anything is read and held for the whole call, so two pushes under this lock
  // cannot pick up and send the same rows.
  SemaphorePermit lock = co_await h.live.push_lock.acquire();
  std::map<std::string, SpaceRow, std::less<>> spaces;
  {
    auto repo = h.ctx->repo->lock();
    for (SpaceRow& row : syncstore_spaces(*repo)) spaces.emplace(row.id, std::move(row));
  }
  KeyCache& cache = h.ctx->keys->cache();
  // Outlives the sweeps, unlike skip and passed below, so the key rotation check is awaited at
  // most once per document in a call.
  DocIdSet reviewed;
  int idle_sweeps = 0;
  while (idle_sweeps < kSweepsWithoutProgress) {
    TextSet rejected;
    std::vector<OutboxItem> batch;
    {
      auto repo = h.ctx->repo->lock();
      // Read anew in each sweep, because a refusal stored by the previous sweep must hold back the
      // later rows of that document.
      rejected = syncstore_rejected_docs(*repo);
      batch = syncstore_outbox_batch(*repo, kSweepRows);
    }
    if (batch.empty()) break;
    DocIdSet skip(rejected.begin(), rejected.end());
    // A sweep looks at each document once: a batch holds many rows of few documents.
    DocIdSet passed;
    std::vector<OutboxItem> selected;
    for (OutboxItem& row : batch) {
      if (skip.contains(row.doc_id)) continue;
      // Rows of a document already let through skip the database lookup and the key checks. With
      // 400 rows of one document, only the first pays for them.
      if (passed.contains(row.doc_id)) {
        selected.push_back(std::move(row));
        continue;
      }
      std::optional<SyncDocRow> doc;
      {
        auto repo = h.ctx->repo->lock();
        doc = syncstore_doc_row(*repo, row.doc_id);
      }
      // Held back: documents without a row, without a key version yet, deleted, waiting for a
      // move, or with no key in the cache. Their rows stay queued, and adding the id to skip
      // spares the remaining rows the same lookup.
      if (!doc || doc->key_ver == 0 || doc->deleted || waiting_moves.contains(row.doc_id) ||
          !cache.doc_latest_version(row.doc_id)) {
        skip.insert(row.doc_id);
        continue;
      }
      if (reviewed.insert(row.doc_id).second) {
        // A space missing from the list read at the start means no rotation check, and the row is
        // still selected.
        if (auto space = spaces.find(row.space_id); space != spaces.end()) {
          auto usable = co_await rotate_doc_key(h, space->second, row.doc_id);
          if (!usable) co_return std::unexpected(std::move(usable.error()));
          if (!*usable) {
            skip.insert(row.doc_id);
            continue;
          }
        }
      }
      passed.insert(row.doc_id);
      selected.push_back(std::move(row));
    }
    if (selected.empty()) break;
    // The grouping below needs the rows of a space side by side. The sort must be stable so that
    // the changes of a document keep their outbox order.
    std::ranges::stable_sort(selected, {}, &OutboxItem::space_id);

    bool progress = false;
    for (auto group = selected.begin(); group != selected.end();) {
      auto group_end = std::find_if(group, selected.end(), [&](const OutboxItem& r) {
        return r.space_id != group->space_id;
      });
      // Copied before the loop below moves the rows away, this one included; the name is still
      // needed for the request and for the document list pull.
      const std::string space_id = group->space_id;
      std::vector<OutboxItem> sent;
      // At most 500 rows per space go out in a sweep; the rest are read again by the next one.
      // 1200 sendable rows of one space, all accepted, take three sweeps of 500, 500 and 200.
      for (auto it = group; it != group_end && sent.size() < kRequestRows; ++it) {
        sent.push_back(std::move(*it));
      }
      group = group_end;
      PushChangesBody body;
      // Kept in step with body.changes: a row dropped for want of a key is missing from both, so
      // result i still lines up with row i.
      std::vector<OutboxItem> sealed_rows;
      for (OutboxItem& row : sent) {
        auto version = cache.doc_latest_version(row.doc_id);
        if (!version) continue;  // gone since selection: held back like there
        auto dto = seal_change_dto(h.ctx->keys->signer(), h.ctx->keys->doc_lookup(), row.doc_id,
                                   row.change, *version);
        if (!dto) co_return std::unexpected(seal_error(dto.error()));
        body.changes.push_back(std::move(*dto));
        sealed_rows.push_back(std::move(row));
      }
      if (body.changes.empty()) continue;
      auto answer = co_await api_push_changes(h.ctx->transport, session_token(h), space_id, body);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      std::vector<int64_t> acked;
      bool stale = false;
      for (size_t i = 0; i < answer->results.size(); ++i) {
        const PushChangeResult& r = answer->results[i];
        const OutboxItem* row = match_result(sealed_rows, i, r);
        if (!row) continue;
        // A duplicate is already on the server, for instance when the answer to an earlier send
        // was lost, so the row is as finished as an accepted one.
        if (r.status == "ok" || r.status == "duplicate") {
          acked.push_back(row->id);
        } else if (r.status == "rejected" && r.code == "key_epoch_stale") {
          // The row is neither acknowledged nor refused. It stays queued and is sealed again in
          // the next sweep, after the document list has been pulled.
          stale = true;
        } else if (r.status == "rejected") {
          sync_log_info(fmt::format("change {}/{}:{} rejected: {} {}", r.doc, r.actor, r.ctr,
                                    debug_opt(r.code), debug_opt(r.message)));
          auto repo = h.ctx->repo->lock();
          std::optional<std::string_view> message;
          if (r.message) message = *r.message;
          // Storing the refusal puts the document among the rejected ones that the next sweep
          // skips. An answer without a code is stored as "bad_request".
          if (auto s =
                  syncstore_reject_outbox(*repo, row->id, r.code.value_or("bad_request"), message);
              !s) {
            co_return std::unexpected(SyncError::internal(s.error()));
          }
          progress = true;
        }
      }
      if (!acked.empty()) {
        auto repo = h.ctx->repo->lock();
        if (auto s = syncstore_ack_outbox(*repo, acked); !s) {
          co_return std::unexpected(SyncError::internal(s.error()));
        }
        progress = true;
      }
      if (stale) {
        auto pulled = co_await sync_pull_doc_list(h, space_id);
        if (!pulled) co_return std::unexpected(std::move(pulled.error()));
      }
    }
    // Counted over the whole call and not reset by a good sweep. This bounds the loop when the
    // server keeps answering stale: such a sweep acknowledges nothing, and the third one ends the
    // push.
    if (!progress) ++idle_sweeps;
  }
  co_return SyncResult<void>();
}

// Works through the spaces one document at a time. The first real failure ends the step, and the
// documents not reached keep their deleted rows for the next call.
boost::asio::awaitable<SyncResult<void>> push_deleted_docs(SyncHandle& h) {
  std::vector<SpaceRow> spaces;
  {
    auto repo = h.ctx->repo->lock();
    spaces = syncstore_spaces(*repo);
  }
  for (const SpaceRow& s : spaces) {
    std::vector<SyncDocRow> docs;
    {
      auto repo = h.ctx->repo->lock();
      docs = syncstore_doc_rows_of_space(*repo, s.id);
    }
    for (const SyncDocRow& d : docs) {
      if (!d.deleted) continue;
      // The server is asked only about documents that have a key version and are not in a guest
      // space; the others are just removed locally.
      if (d.key_ver >= 1 && s.role != "guest") {
        auto gone = co_await api_delete_doc(h.ctx->transport, session_token(h), s.id, d.id);
        // Not found counts as done: the document may have been deleted by an earlier call that
        // failed before its local row was removed.
        if (!gone &&
            !(gone.error().kind == SyncError::Kind::Api &&
              (gone.error().code == "not_found" || gone.error().code == "doc_not_found"))) {
          co_return std::unexpected(std::move(gone.error()));
        }
      }
      // Only after the server's answer. The local row is the sole reminder that a deletion is due,
      // so removing it first would lose the deletion if the request failed.
      auto repo = h.ctx->repo->lock();
      auto stmt = repo->conn.cached("DELETE FROM doc WHERE id = ?1");
      if (!stmt) co_return std::unexpected(SyncError::internal(stmt.error().text()));
      stmt->bind_text(1, d.id);
      if (auto step = stmt->step(); !step) {
        co_return std::unexpected(SyncError::internal(step.error().text()));
      }
    }
  }
  co_return SyncResult<void>();
}

// ---- signer keys ----------------------------------------------------------------------------

boost::asio::awaitable<SignerLookup> signer_keys(SyncHandle& h, std::string_view device_id,
                                                 PassContext& pass,
                                                 std::optional<std::string_view> space_id) {
  KeyRing& ring = *h.ctx->keys;
  // A failed lookup leaves the question open, which is not the same as a device nobody knows.
  bool failed = false;
  // Reads failed at the moment it is called, so a failure noted further down still turns a miss
  // into Undecided. A certificate that was found wins over any failure.
  auto answer = [&](std::optional<DeviceCertDto> cert) {
    if (cert) return SignerLookup{SignerLookup::State::Found, std::move(cert)};
    return SignerLookup{failed ? SignerLookup::State::Undecided : SignerLookup::State::Unknown,
                        std::nullopt};
  };
  if (auto found = ring.device_cert_cached(device_id)) co_return answer(found);
  const std::string own = ring.identity().user_id;
  if (!pass.own_keys_fetched) {
    // Set before the request and left set when it fails, so one pass asks for the own devices only
    // once.
    pass.own_keys_fetched = true;
    auto keys = co_await api_user_keys(h.ctx->transport, session_token(h), own);
    if (keys) {
      verified_signer_keys(h, own, keys->devices);
    } else {
      pass.own_keys_failed = true;
    }
    if (auto found = ring.device_cert_cached(device_id)) co_return answer(found);
  }
  // Carried over from the pass: when an earlier call's refresh failed, a miss in this call is
  // undecided as well, although it sent no such request itself.
  failed = pass.own_keys_failed;
  if (!space_id) co_return answer(std::nullopt);
  const std::string space(*space_id);
  // Only the call that newly inserts the space goes on to ask for its users; the others make do
  // with what the key ring holds by now.
  if (!h.team.members_loaded.lock()->insert(space).second) {
    co_return answer(ring.device_cert_cached(device_id));
  }
  DocIdSet handled;
  std::vector<std::string> candidates;
  auto members = co_await api_members(h.ctx->transport, session_token(h), space);
  if (members) {
    for (const MemberDto& m : members->members) {
      // A member listed without keys is still to be asked for them below.
      if (!m.keys) {
        candidates.push_back(m.user_id);
        continue;
      }
      // Their keys came with the member list, so the loop at the end need not fetch them again
      // even if another source names the same user.
      handled.insert(m.user_id);
      check_user_keys_tofu(h, m.user_id, *m.keys);
    }
  } else {
    failed = true;
    sync_log_info(fmt::format("members of {} not available: {}", space, members.error().message));
  }
  {
    // Members stored here, users who shared pages of the space with us, and those we share with.
    static constexpr const char* kUsersOfSpace[] = {
        "SELECT user_id FROM member WHERE space_id = ?1",
        "SELECT added_by FROM shared_doc WHERE space_id = ?1 AND added_by IS NOT NULL",
        "SELECT s.user_id FROM doc_share s JOIN doc d ON d.id = s.doc_id WHERE d.space_id = ?1"};
    auto repo = h.ctx->repo->lock();
    for (const char* sql : kUsersOfSpace) {
      auto stmt = repo->conn.cached(sql);
      if (!stmt) continue;
      stmt->bind_text(1, space);
      while (true) {
        auto step = stmt->step();
        if (!step || *step == Step::Done) break;
        if (auto id = stmt->column_text_strict(0)) candidates.emplace_back(*id);
      }
    }
  }
  {
    auto users = h.team.space_users.lock();
    if (auto it = users->find(space); it != users->end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
  }
  // The same user can come from several sources; unique only drops neighbours, hence the sort.
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::string& user : candidates) {
    // The own devices were dealt with above, and ids that check_path_id refuses are not used for a
    // request. A user whose keys cannot be fetched only sets failed, and the others are still
    // asked.
    if (handled.contains(user) || user == own || !check_path_id(user, false)) continue;
    if (!co_await fetch_user_keys(h, user)) failed = true;
  }
  co_return answer(ring.device_cert_cached(device_id));
}

}  // namespace vell
