// Documents, changes, snapshots and blobs.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "engine/testing/sync_server/server_state.hpp"

namespace vell::testing {
namespace {

// Serves the documents, changes, snapshots and blobs of a space, and can spoil its answers on
// request so that tests see how a client copes. Each space has two rising counters: save_doc lists
// a document again under a new doc_seq whenever its listing changes, and store_change numbers each
// change by change_seq. Clients catch up by sending the last number they saw to docs_since or
// changes_since. Handlers pass member_check before they read or write a space, then narrow by role
// or share where that matters. Faults are applied after the normal work, so the stored data stays
// correct while the answer does not.
constexpr int64_t kMaxPage = 1000;

// Any other role, "guest" included, may not write. push_changes gets round that for a guest with
// an "edit" share by passing "editor" instead.
bool may_write(std::string_view role) {
  return role == "owner" || role == "admin" || role == "editor";
}

// Counts one use of a fault of `space`; the fault, or None once used up.
template <class F>
F take_fault(std::map<std::string, std::pair<F, int>, std::less<>>& faults,
             std::string_view space) {
  auto it = faults.find(space);
  if (it == faults.end()) return F::None;
  // Copied out before the erase below, which would leave the iterator dangling.
  F f = it->second.first;
  // A count of 2 spoils two answers and the entry is erased with the second. A count of zero or
  // less is never decremented, so such a fault stays for good.
  if (it->second.second > 0 && --it->second.second == 0) faults.erase(it);
  return f;
}

}  // namespace

// Stores the listing under the space's next doc_seq and writes that number back into info. The
// replaced row leaves one listing per document: with A at 1 and B at 2, saving A moves it to 3,
// and a client that had read up to 2 gets A again. Every change to a listing must go through here,
// or clients would not hear of it.
void SyncServer::State::save_doc(std::string_view space, DocInfo& info) {
  // Raised before it is read, so the number read next belongs to this save.
  exec("UPDATE spaces SET doc_seq = doc_seq + 1 WHERE id = ?1", space);
  info.seq = integer("SELECT doc_seq FROM spaces WHERE id = ?1", space).value_or(0);
  exec("INSERT OR REPLACE INTO docs(space, id, info, seq) VALUES(?1, ?2, ?3, ?4)", space, info.id,
       record_to_json(info), info.seq);
}

int64_t SyncServer::State::store_change(std::string_view space, ChangeDto change) {
  // Document, actor and counter identify a change. One stored already keeps its number, and the
  // counter does not move.
  if (auto seq = integer(
          "SELECT seq FROM changes WHERE space = ?1 AND doc = ?2 AND actor = ?3 AND ctr = ?4",
          space, change.doc, change.actor, change.ctr)) {
    return *seq;
  }
  exec("UPDATE spaces SET change_seq = change_seq + 1 WHERE id = ?1", space);
  int64_t seq = integer("SELECT change_seq FROM spaces WHERE id = ?1", space).value_or(0);
  change.seq = seq;
  // The server sets seq, roster_seq and at, over whatever the sender put there. A negative roster
  // head is recorded as 0.
  change.roster_seq = std::max<int64_t>(head_n(space), 0);
  change.at = now();
  exec("INSERT INTO changes(space, seq, doc, actor, ctr, change) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
       space, seq, change.doc, change.actor, change.ctr, record_to_json(change));
  return seq;
}

std::vector<std::string> SyncServer::State::shared_docs(std::string_view space,
                                                        std::string_view user) {
  std::vector<std::string> out;
  each(
      "SELECT doc FROM shares WHERE space = ?1 AND user_id = ?2 ORDER BY doc",
      [&](Stmt& st) { out.emplace_back(st.column_text(0)); }, space, user);
  return out;
}

// Fits a listing to its reader. A guest gets its own role and the keys sealed to it, and not the
// names of other guests; a member gets the list of shares, left unset when there are none.
DocInfo SyncServer::State::doc_for(std::string_view space, DocInfo info, std::string_view user,
                                   std::string_view role) {
  if (role == "guest") {
    each(
        "SELECT share, keys FROM shares WHERE space = ?1 AND doc = ?2 AND user_id = ?3",
        [&](Stmt& st) {
          auto share = from_json_text<DocShareDto>(st.column_text(0));
          auto keys = from_json_text<std::vector<ShareKeyDto>>(st.column_text(1));
          if (share) info.share_role = share->role;
          if (keys) info.share_keys = std::move(*keys);
        },
        space, info.id, user);
    return info;
  }
  std::vector<DocShareDto> shares;
  each(
      "SELECT share FROM shares WHERE space = ?1 AND doc = ?2 ORDER BY user_id",
      [&](Stmt& st) {
        if (auto share = from_json_text<DocShareDto>(st.column_text(0))) {
          shares.push_back(std::move(*share));
        }
      },
      space, info.id);
  if (!shares.empty()) info.shares = std::move(shares);
  return info;
}

Reply SyncServer::State::docs_since(Call& c) {
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role, true)) return *refused;
  DocsResponse out;
  auto shared = shared_docs(id, c.user);
  for (auto& info : records<DocInfo>(
           "SELECT info FROM docs WHERE space = ?1 AND seq > ?2 ORDER BY seq", id, c.number("n"))) {
    if (role == "guest" && std::find(shared.begin(), shared.end(), info.id) == shared.end()) {
      continue;
    }
    out.docs.push_back(doc_for(id, std::move(info), c.user, role));
  }
  // This is the space's counter even when documents were skipped for a guest, so the guest moves
  // past them. That works because grant_shares saves the document again, which gives it a number
  // the guest has not yet read.
  out.latest_seq = integer("SELECT doc_seq FROM spaces WHERE id = ?1", id).value_or(0);
  return record_reply(out);
}

Reply SyncServer::State::create_docs(Call& c) {
  auto body = body_of<CreateDocsBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role)) return *refused;
  if (!may_write(role)) return error_reply(403, "forbidden", "may not create documents");
  CreateDocsResponse out;
  for (const auto& d : body->docs) {
    if (!check_path_id(d.id, true)) return error_reply(400, "bad_request", "bad document id");
    // A known id is reported, not refused, so a repeated request succeeds. An id that appears
    // twice in one body lands in created and then in existing.
    if (integer("SELECT 1 FROM docs WHERE space = ?1 AND id = ?2", id, d.id)) {
      out.existing.push_back(d.id);
      continue;
    }
    DocInfo info;
    info.id = d.id;
    info.kind = d.kind;
    // The first key record sets the current version, which later uploads count on from.
    info.key_version = d.key_record.v;
    info.wrapped_keys = {d.key_record};
    info.created_by = c.user;
    save_doc(id, info);
    out.created.push_back(d.id);
  }
  out.latest_seq = integer("SELECT doc_seq FROM spaces WHERE id = ?1", id).value_or(0);
  return record_reply(out);
}

Reply SyncServer::State::upload_doc_key(Call& c) {
  auto body = body_of<KeyRecord>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  const auto& doc = c.param("doc");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  auto info = doc_info(id, doc);
  if (!info) return error_reply(404, "not_found", "no such document");
  // The same record again is a repeated upload and is answered 204 without a new listing. Another
  // record under a version already held means a different key came first, and the sender has to
  // fetch that one.
  for (const auto& k : info->wrapped_keys) {
    if (k.v == body->v) {
      if (record_to_json(k) == record_to_json(*body)) return empty_reply(204);
      return error_reply(409, "key_epoch_stale", "that key version exists");
    }
  }
  // Versions rise by one: at version 3 the next must be 4, and 5 is refused, so no version is
  // missing between the listed keys.
  if (body->v != info->key_version + 1) {
    return error_reply(400, "bad_request",
                       "the next key version is " + std::to_string(info->key_version + 1));
  }
  info->key_version = body->v;
  info->wrapped_keys.push_back(*body);
  // The new listing brings the key to the other devices. From here on push_one refuses changes
  // sealed under the older version.
  save_doc(id, *info);
  return empty_reply(204);
}

Reply SyncServer::State::delete_doc(Call& c) {
  const auto& id = c.param("space");
  const auto& doc = c.param("doc");
  std::string role;
  if (auto refused = member_check(c, id, &role)) return *refused;
  if (!may_write(role)) return error_reply(403, "forbidden", "may not delete documents");
  auto info = doc_info(id, doc);
  if (!info) return error_reply(404, "not_found", "no such document");
  // The row stays, marked as deleted, so docs_since can tell clients about it. A second delete is
  // answered 204 and does not list the document again.
  if (!info->deleted) {
    info->deleted = true;
    save_doc(id, *info);
  }
  return empty_reply(204);
}

Reply SyncServer::State::move_doc(Call& c) {
  auto body = body_of<MoveDocBody>(c);
  if (!body) return body.error();
  const auto& from = c.param("space");
  const auto& doc = c.param("doc");
  std::string role;
  if (auto refused = member_check(c, from, &role)) return *refused;
  std::string to_role;
  // The caller needs a writing role in both spaces, since the move adds a document to one and
  // deletes it from the other.
  if (auto refused = member_check(c, body->to_space, &to_role)) return *refused;
  if (!may_write(role) || !may_write(to_role)) {
    return error_reply(403, "forbidden", "may not move documents");
  }
  auto info = doc_info(from, doc);
  if (!info || info->deleted) return error_reply(404, "not_found", "no such document");
  DocInfo moved = *info;
  // The source's wrapped keys are dropped because they are wrapped under that space's keys. The
  // body brings the replacements: older versions, if any, then the current one last.
  moved.wrapped_keys = body->previous.value_or(std::vector<KeyRecord>{});
  moved.wrapped_keys.push_back(body->key_record);
  moved.key_version = body->key_record.v;
  // moved was copied before the deletion mark is set, so the target gets a live document and the
  // source a deleted one. save_doc gives each a number from its own space, and the reply carries
  // the target's. The change and snapshot rows are not touched here.
  save_doc(body->to_space, moved);
  info->deleted = true;
  save_doc(from, *info);
  return record_reply(moved);
}

Reply SyncServer::State::put_blob_refs(Call& c) {
  auto body = body_of<BlobRefsBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  for (const auto& r : body->refs) {
    // The list sent for a document replaces its earlier one; the two are not merged.
    exec("INSERT OR REPLACE INTO blob_refs(space, doc, blobs) VALUES(?1, ?2, ?3)", id, r.doc,
         record_to_json(r.blobs));
  }
  return empty_reply(204);
}

Reply SyncServer::State::grant_shares(Call& c) {
  auto body = body_of<GrantsBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role)) return *refused;
  if (!may_write(role)) return error_reply(403, "forbidden", "may not share");
  for (const auto& g : body->grants) {
    auto info = doc_info(id, g.doc_id);
    if (!info) return error_reply(404, "not_found", "no such document");
    if (!integer("SELECT 1 FROM users WHERE id = ?1", g.user_id)) {
      return error_reply(404, "not_found", "no such user");
    }
    DocShareDto share;
    share.doc_id = g.doc_id;
    share.user_id = g.user_id;
    share.role = g.role;
    share.added_by = c.user;
    share.added_at = now();
    share.proof = g.proof;
    std::vector<ShareKeyDto> keys;
    for (const auto& [version, wrapped] : g.envelopes) {
      ShareKeyDto k;
      // The envelopes are keyed by the version as decimal text, hence the conversion to a number.
      k.v = std::strtoll(version.c_str(), nullptr, 10);
      k.wrapped = wrapped;
      keys.push_back(std::move(k));
    }
    // Sorted as numbers, because in text order "10" would come before "2".
    std::sort(keys.begin(), keys.end(),
              [](const ShareKeyDto& a, const ShareKeyDto& b) { return a.v < b.v; });
    // Granting again to the same user replaces the row, which is how a share's role or keys are
    // changed.
    exec(
        "INSERT OR REPLACE INTO shares(space, doc, user_id, share, keys) "
        "VALUES(?1, ?2, ?3, ?4, ?5)",
        id, g.doc_id, g.user_id, record_to_json(share), record_to_json(keys));
    // Listed again, so members and the new guest both see the share.
    save_doc(id, *info);
  }
  return empty_reply(204);
}

Reply SyncServer::State::unshare_doc(Call& c) {
  const auto& id = c.param("space");
  const auto& doc = c.param("doc");
  std::string role;
  if (auto refused = member_check(c, id, &role)) return *refused;
  if (!may_write(role)) return error_reply(403, "forbidden", "may not unshare");
  if (!integer("SELECT 1 FROM shares WHERE space = ?1 AND doc = ?2 AND user_id = ?3", id, doc,
               c.param("user"))) {
    return error_reply(404, "not_found", "no such share");
  }
  exec("DELETE FROM shares WHERE space = ?1 AND doc = ?2 AND user_id = ?3", id, doc,
       c.param("user"));
  // Listed again so members see the share gone. The guest does not get this listing, as
  // shared_docs no longer names the document for it.
  auto info = doc_info(id, doc);
  if (info) {
    save_doc(id, *info);
  }
  return empty_reply(204);
}

Reply SyncServer::State::changes_since(Call& c) {
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role, true)) return *refused;
  int64_t since = c.number("n");
  // A missing limit gives 500, 0 gives 1 and 5000 gives 1000. The lower bound also guarantees that
  // a page with has_more set is not empty, which the back() call below relies on.
  int64_t limit = std::clamp<int64_t>(c.number("m", 500), 1, kMaxPage);
  // A guest reads the changes of the documents shared with it alone.
  std::optional<std::set<std::string>> only;
  if (role == "guest") {
    auto shared = shared_docs(id, c.user);
    only.emplace(shared.begin(), shared.end());
  }
  ChangesResponseV2 out;
  int64_t latest = integer("SELECT change_seq FROM spaces WHERE id = ?1", id).value_or(0);
  out.latest_seq = latest;
  each(
      "SELECT doc, change FROM changes WHERE space = ?1 AND seq > ?2 ORDER BY seq",
      [&](Stmt& st) {
        // The callback has no way to end the query, so the rows after a full page are passed over
        // here.
        if (out.has_more) return;
        if (only && !only->contains(std::string(st.column_text(0)))) return;
        // Tested on the row after the last that fits, so has_more is set when another readable
        // change exists and not merely when the page is full. A limit of 2 over changes 5, 6 and 7
        // returns 5 and 6 with has_more; over 5 and 6 alone it does not set it. Changes hidden
        // from a guest were skipped before and do not count.
        if (static_cast<int64_t>(out.changes.size()) == limit) {
          out.has_more = true;
          return;
        }
        auto change = from_json_text<ChangeDto>(st.column_text(1));
        // Skipping the row would leave a gap in the history that a test could not tell from a
        // client error.
        if (!change) VELL_PANIC("sync server: stored change does not read");
        out.changes.push_back(std::move(*change));
      },
      id, since);
  // On a cut page the client must go on from the last change it got, 6 in the case above. Taking
  // the space's counter instead would lose change 7.
  if (out.has_more) out.latest_seq = *out.changes.back().seq;
  // Applied once latest_seq is settled, so a reversed or doubled page still carries the correct
  // position to continue from.
  switch (take_fault(page_faults, id)) {
    case PageFault::None:
      break;
    case PageFault::Reverse:
      std::reverse(out.changes.begin(), out.changes.end());
      break;
    case PageFault::Repeat: {
      auto twice = out.changes;
      out.changes.clear();
      for (auto& ch : twice) {
        out.changes.push_back(ch);
        out.changes.push_back(ch);
      }
      break;
    }
    // Sends the client back to where it started while promising more, so one that trusts has_more
    // alone would ask for ever.
    case PageFault::NoProgress:
      out.latest_seq = since;
      out.has_more = true;
      break;
    case PageFault::CompactAfter:
      // The page is already built, so this answer still holds changes that the next read will not
      // find. The empty document name means every document with a compact snapshot.
      compact(id, {});
      break;
  }
  return record_reply(out);
}

std::optional<DocInfo> SyncServer::State::doc_info(std::string_view space, std::string_view doc) {
  return record<DocInfo>("SELECT info FROM docs WHERE space = ?1 AND id = ?2", space, doc);
}

// Decides on one change, and the order of the tests matters. A change stored already is a
// "duplicate" with its first number even if the document has since been deleted, its key rotated
// or the sender's role lowered, so a client that lost the answer can clear its queue. The rest
// goes from the right to write, through the state of the document, to the change itself. With the
// document at key version 2, a change under 1 is "key_epoch_stale", one under 3 is "bad_request"
// and one under 2 is stored.
PushChangeResult SyncServer::State::push_one(std::string_view space, std::string_view role,
                                             std::string_view device, const ChangeDto& ch,
                                             const std::optional<DocInfo>& info) {
  PushChangeResult r;
  r.doc = ch.doc;
  r.actor = ch.actor;
  r.ctr = ch.ctr;
  auto reject = [&](std::string code, std::string message) {
    r.status = "rejected";
    r.code = std::move(code);
    r.message = std::move(message);
  };
  if (auto seq = integer(
          "SELECT seq FROM changes WHERE space = ?1 AND doc = ?2 AND actor = ?3 AND ctr = ?4",
          space, ch.doc, ch.actor, ch.ctr)) {
    r.status = "duplicate";
    r.seq = *seq;
  } else if (!may_write(role)) {
    reject("forbidden", "may not write in this space");
  } else if (!info) {
    reject("not_found", "no such document");
  } else if (info->deleted) {
    reject("doc_deleted", "the document was deleted");
  } else if (ch.device != device) {
    reject("bad_request", "signed by another device");
  } else if (ch.kv < info->key_version) {
    reject("key_epoch_stale", "the document's key version is " + std::to_string(info->key_version));
  } else if (ch.kv > info->key_version) {
    reject("bad_request", "unknown key version " + std::to_string(ch.kv));
  } else {
    r.status = "ok";
    r.seq = store_change(space, ch);
    announce_change(space, device, *r.seq);
  }
  return r;
}

Reply SyncServer::State::push_changes(Call& c) {
  auto body = body_of<PushChangesBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role, true)) return *refused;
  PushChangesResponse out;
  // Holds for the whole batch because nothing in the loop alters a listing. A missing document is
  // remembered as well, as an empty optional.
  std::map<std::string, std::optional<DocInfo>, std::less<>> infos;
  for (const auto& ch : body->changes) {
    // A guest writes where its share says "edit".
    std::string writer = role;
    if (role == "guest") {
      auto share = record<DocShareDto>(
          "SELECT share FROM shares WHERE space = ?1 AND doc = ?2 AND user_id = ?3", id, ch.doc,
          c.user);
      // Turns the share into a role that may_write understands. Without a share, or with one of
      // another role, the writer stays "guest" and push_one rejects the change.
      writer = share && share->role == "edit" ? "editor" : "guest";
    }
    // A batch holds many changes of few documents: each listing is read once.
    auto known = infos.find(ch.doc);
    if (known == infos.end()) known = infos.emplace(ch.doc, doc_info(id, ch.doc)).first;
    // Each change gets its own result, in the order sent, and a rejected one does not stop those
    // after it.
    out.results.push_back(push_one(id, writer, c.device, ch, known->second));
  }
  out.latest_seq = integer("SELECT change_seq FROM spaces WHERE id = ?1", id).value_or(0);
  // The changes are stored by now; a fault alters just the list of results. A client therefore has
  // to match results by document, actor and counter, not by position.
  switch (take_fault(push_faults, id)) {
    case PushFault::None:
      break;
    case PushFault::Reverse:
      std::reverse(out.results.begin(), out.results.end());
      break;
    case PushFault::Extra: {
      PushChangeResult extra;
      extra.doc = "no-such-doc";
      extra.actor = "00000000000000ff";
      extra.ctr = 1;
      extra.status = "ok";
      extra.seq = out.latest_seq;
      out.results.push_back(std::move(extra));
      break;
    }
  }
  return record_reply(out);
}

Reply SyncServer::State::space_snapshots(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr, true)) return *refused;
  SnapshotsResponse out;
  for (const auto& doc : c.list("ids")) {
    // The highest id is the newest snapshot of the wanted kind. A document without one is left out
    // of the answer, which may thus be shorter than the list of ids.
    if (auto s = record<SnapshotDto>(
            "SELECT snap FROM snapshots WHERE space = ?1 AND doc = ?2 AND kind = ?3 "
            "ORDER BY id DESC LIMIT 1",
            id, doc, c.param("k"))) {
      out.snapshots.push_back(std::move(*s));
    }
  }
  // Added to each answer for this space whatever ids were asked for, and not used up by being
  // sent.
  if (auto extra = unasked_snapshots.find(id); extra != unasked_snapshots.end()) {
    for (const SnapshotDto& s : extra->second) out.snapshots.push_back(s);
  }
  return record_reply(out);
}

// Drops the changes that a document's newest compact snapshot covers and returns how many went. If
// it covers up to 40, change 40 is deleted and 41 stays; without such a snapshot nothing is
// deleted. An empty document name takes in every document of the space that has one.
size_t SyncServer::State::compact(std::string_view space, std::string_view doc) {
  std::vector<std::string> docs;
  if (doc.empty()) {
    each(
        "SELECT DISTINCT doc FROM snapshots WHERE space = ?1 AND kind = 'compact'",
        [&](Stmt& st) { docs.emplace_back(st.column_text(0)); }, space);
  } else {
    docs.emplace_back(doc);
  }
  size_t dropped = 0;
  for (const std::string& d : docs) {
    auto snap = record<SnapshotDto>(
        "SELECT snap FROM snapshots WHERE space = ?1 AND doc = ?2 AND kind = 'compact' "
        "ORDER BY id DESC LIMIT 1",
        space, d);
    if (!snap) continue;
    // Counted before the delete, while the rows are still there.
    dropped += static_cast<size_t>(
        integer("SELECT COUNT(*) FROM changes WHERE space = ?1 AND doc = ?2 AND seq <= ?3", space,
                d, snap->covers_seq)
            .value_or(0));
    // change_seq is left alone, so later changes go on from the old numbers and clients' positions
    // stay valid.
    exec("DELETE FROM changes WHERE space = ?1 AND doc = ?2 AND seq <= ?3", space, d,
         snap->covers_seq);
  }
  return dropped;
}

size_t SyncServer::compact(std::string_view space, std::string_view doc) {
  std::lock_guard lock(state_->mu);
  return state_->compact(space, doc);
}

bool SyncServer::damage_blob_chunk(std::string_view space, std::string_view blob, int64_t chunk,
                                   bool cut) {
  std::lock_guard lock(state_->mu);
  std::optional<std::string> data;
  state_->each(
      "SELECT data FROM blobs WHERE space = ?1 AND blob = ?2 AND chunk = ?3",
      [&](Stmt& st) { data = std::string(st.column_blob_view(0)); }, space, blob, chunk);
  // False means there was nothing to damage: no such chunk, or an empty one.
  if (!data || data->empty()) return false;
  // Cutting keeps at most the first 20 bytes. Otherwise one bit of the middle byte is flipped,
  // byte 50 of 100, so the length stays right and the content alone is wrong.
  if (cut) {
    data->resize(std::min<size_t>(data->size(), 20));
  } else {
    (*data)[data->size() / 2] ^= 0x01;
  }
  // Passed as a span of bytes, as in upload_blob_chunk, so it is bound as binary data and not as
  // text.
  state_->exec("UPDATE blobs SET data = ?4 WHERE space = ?1 AND blob = ?2 AND chunk = ?3", space,
               blob, chunk,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()),
                                        data->size()));
  return true;
}

void SyncServer::add_unasked_snapshot(std::string_view space, SnapshotDto snapshot) {
  std::lock_guard lock(state_->mu);
  state_->unasked_snapshots[std::string(space)].push_back(std::move(snapshot));
}

Reply SyncServer::State::doc_snapshots(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr, true)) return *refused;
  auto kinds = c.list("kinds");
  SnapshotsResponse out;
  // Returns the whole history of one document, oldest first, where space_snapshots gives the
  // newest of a kind. An empty list of kinds means no filter.
  for (auto& s :
       records<SnapshotDto>("SELECT snap FROM snapshots WHERE space = ?1 AND doc = ?2 ORDER BY id",
                            id, c.param("doc"))) {
    if (kinds.empty() || std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end()) {
      out.snapshots.push_back(std::move(s));
    }
  }
  return record_reply(out);
}

Reply SyncServer::State::put_doc_snapshot(Call& c) {
  auto body = body_of<SnapshotDto>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role)) return *refused;
  if (!may_write(role)) return error_reply(403, "forbidden", "may not write in this space");
  // The document is named in the path and in the body; they must agree, since the row is filed
  // under the body's.
  if (body->doc != c.param("doc")) return error_reply(400, "bad_request", "another document");
  if (!integer("SELECT 1 FROM docs WHERE space = ?1 AND id = ?2", id, body->doc)) {
    return error_reply(404, "not_found", "no such document");
  }
  // The stored JSON contains its own row id, which is not known before the insert. So an empty row
  // goes in first, and the text follows once the id and time are set. No other insert may come
  // between this one and last_insert_rowid.
  exec("INSERT INTO snapshots(space, doc, kind, snap) VALUES(?1, ?2, ?3, '')", id, body->doc,
       body->kind);
  body->id = db.last_insert_rowid();
  body->at = now();
  exec("UPDATE snapshots SET snap = ?2 WHERE id = ?1", *body->id, record_to_json(*body));
  return record_reply(*body);
}

Reply SyncServer::State::blob_chunk_exists(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr, true)) return *refused;
  // A missing chunk number reads as -1 here as in the upload and the download, so the three treat
  // such a request alike.
  if (integer("SELECT 1 FROM blobs WHERE space = ?1 AND blob = ?2 AND chunk = ?3", id,
              c.param("blob"), c.number("chunk", -1))) {
    return empty_reply(200);
  }
  return empty_reply(404);
}

Reply SyncServer::State::upload_blob_chunk(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  // A chunk is stored once: its bytes come from the content, so a second upload is the same.
  if (integer("SELECT 1 FROM blobs WHERE space = ?1 AND blob = ?2 AND chunk = ?3", id,
              c.param("blob"), c.number("chunk", -1))) {
    return error_reply(409, "blob_exists", "that chunk is stored");
  }
  // The request body is the chunk itself, not JSON, and is stored byte for byte.
  exec("INSERT OR REPLACE INTO blobs(space, blob, chunk, data) VALUES(?1, ?2, ?3, ?4)", id,
       c.param("blob"), c.number("chunk", -1),
       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.req.body.data()),
                                c.req.body.size()));
  return empty_reply(204);
}

Reply SyncServer::State::download_blob(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr, true)) return *refused;
  // The optional tells a missing chunk, answered 404, from an empty one, answered 200 with an
  // empty body.
  std::optional<std::string> data;
  each(
      "SELECT data FROM blobs WHERE space = ?1 AND blob = ?2 AND chunk = ?3",
      [&](Stmt& st) { data = std::string(st.column_blob_view(0)); }, id, c.param("blob"),
      c.number("chunk", -1));
  if (!data) return error_reply(404, "not_found", "no such chunk");
  // Built by hand because the body is raw bytes, while record_reply serializes a record.
  Reply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = std::move(*data);
  return r;
}

}  // namespace vell::testing
