// Spaces, rosters, keys and members.
#include <string>

#include "engine/proto/canonical.hpp"
#include "engine/testing/sync_server/server_state.hpp"

namespace vell::testing {
namespace {

// Keeps spaces, rosters, key envelopes and members in the database and answers the requests on
// them. The roster is a hash chain that grows through `append_entry`, which also carries each
// entry's effect over to the `members` table; `role_of` and `member_check` read that table, not
// the roster. This constant is the `prev` of a chain's first entry: `create_space` demands it and
// `head_hash` returns it for an empty roster, so the two must agree. `set_roster` bypasses the
// chain checks and leaves the members alone.
const std::string kGenesisPrev(64, '0');

}  // namespace

std::optional<SpaceInfo> SyncServer::State::space(std::string_view id) {
  return record<SpaceInfo>("SELECT info FROM spaces WHERE id = ?1", id);
}

std::optional<std::string> SyncServer::State::role_of(std::string_view space,
                                                      std::string_view user) {
  return text("SELECT role FROM members WHERE space = ?1 AND user_id = ?2", space, user);
}

// Existence is checked before membership, so an unknown space gives 404 and a known one 403 to
// outsiders. Once this returns no error the space's row exists, which is why callers dereference
// `space(id)` without a test. `role` may be null when the caller needs only the check.
std::optional<Reply> SyncServer::State::member_check(Call& call, std::string_view id,
                                                     std::string* role, bool guests) {
  if (!integer("SELECT 1 FROM spaces WHERE id = ?1", id)) {
    return error_reply(404, "space_not_found", "no such space");
  }
  auto r = role_of(id, call.user);
  // Shares are consulted only when there is no member role, so a member who also holds shares
  // keeps the member role.
  if (!r && guests &&
      integer("SELECT 1 FROM shares WHERE space = ?1 AND user_id = ?2", id, call.user)) {
    r = "guest";
  }
  if (!r) return error_reply(403, "not_member", "not a member of this space");
  if (role) *role = *r;
  return std::nullopt;
}

Reply SyncServer::State::space_invites(Call& c) {
  if (auto refused = member_check(c, c.param("space"), nullptr)) return *refused;
  return record_reply(InviteListResponse{});
}

Reply SyncServer::State::space_requests(Call& c) {
  if (auto refused = member_check(c, c.param("space"), nullptr)) return *refused;
  return record_reply(JoinRequestsResponse{});
}

Reply SyncServer::State::my_requests(Call&) { return record_reply(MyJoinRequestsResponse{}); }

int64_t SyncServer::State::head_n(std::string_view space) {
  // `MAX` over no rows would still yield one row holding NULL; the `HAVING` removes it, so an
  // empty roster gives -1 and the first entry that fits is n = 0.
  return integer("SELECT MAX(n) FROM roster WHERE space = ?1 HAVING COUNT(*) > 0", space)
      .value_or(-1);
}

std::string SyncServer::State::head_hash(std::string_view space) {
  return text("SELECT hash FROM roster WHERE space = ?1 ORDER BY n DESC LIMIT 1", space)
      .value_or(kGenesisPrev);
}

std::optional<Reply> SyncServer::State::append_entry(std::string_view space,
                                                     const RosterEntryDto& entry) {
  int64_t head = head_n(space);
  // The entry must name this space, take the next number and carry the current head's hash. With
  // the head at 4, an entry numbered 7 is answered "the roster's head is 4, not 6".
  if (entry.space != space || entry.n != head + 1 || entry.prev != head_hash(space)) {
    return error_reply(
        409, "roster_conflict",
        "the roster's head is " + std::to_string(head) + ", not " + std::to_string(entry.n - 1));
  }
  exec("INSERT INTO roster(space, n, entry, hash) VALUES(?1, ?2, ?3, ?4)", space, entry.n,
       record_to_json(entry), roster_entry_hash(entry));
  // Entries of other types are stored in the roster without touching the members. On conflict only
  // the role changes, so `added_at` keeps its first value and the member its place in the
  // `members` listing. An entry without a role counts as "editor".
  if (entry.type == "genesis" || entry.type == "add" || entry.type == "role") {
    exec(
        "INSERT INTO members(space, user_id, role, added_at) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(space, user_id) DO UPDATE SET role = excluded.role",
        space, entry.target, entry.role.value_or("editor"), now());
  } else if (entry.type == "remove") {
    exec("DELETE FROM members WHERE space = ?1 AND user_id = ?2", space, entry.target);
  }
  return std::nullopt;
}

Reply SyncServer::State::create_space(Call& c) {
  auto body = body_of<CreateSpaceBody>(c);
  if (!body) return body.error();
  if (!check_path_id(body->id, true)) return error_reply(400, "bad_request", "bad space id");
  if (auto existing = space(body->id)) {
    // The same creation again, its first answer lost: the same answer.
    if (existing->owner_id == c.user) {
      // The stored info holds no role, so it is looked up for the answer.
      existing->role = role_of(body->id, c.user);
      return record_reply(*existing);
    }
    return error_reply(409, "conflict", "space exists");
  }
  const auto& g = body->roster_genesis;
  // Checked before anything is written: the genesis must be entry 0 of this very space, made by
  // the caller and naming the caller as its target.
  if (g.type != "genesis" || g.n != 0 || g.prev != kGenesisPrev || g.by != c.user ||
      g.target != c.user || g.space != body->id) {
    return error_reply(400, "bad_request", "bad genesis entry");
  }
  SpaceInfo info;
  info.id = body->id;
  info.kind = body->kind;
  info.owner_id = c.user;
  info.epoch = body->envelope.epoch;
  info.meta_enc = body->meta_enc;
  info.created_at = now();
  exec("INSERT INTO spaces(id, info) VALUES(?1, ?2)", info.id, record_to_json(info));
  // Adds the creator to `members` as well as starting the chain; without that the creator would
  // fail `member_check` on the new space.
  if (auto refused = append_entry(info.id, g)) return *refused;
  exec("INSERT OR REPLACE INTO envelopes(space, epoch, user_id, wrapped) VALUES(?1, ?2, ?3, ?4)",
       info.id, body->envelope.epoch, body->envelope.user_id.value_or(c.user),
       body->envelope.wrapped);
  // Set after the info was stored, so the role goes into this answer and not into the shared row.
  info.role = "owner";
  return record_reply(info);
}

Reply SyncServer::State::set_space_meta(Call& c) {
  auto body = body_of<SpaceMetaBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  auto info = space(id);
  info->meta_enc = body->meta_enc;
  exec("UPDATE spaces SET info = ?2 WHERE id = ?1", id, record_to_json(*info));
  return empty_reply(204);
}

Reply SyncServer::State::delete_space(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  if (space(id)->owner_id != c.user) return error_reply(403, "forbidden", "not the owner");
  // Table names cannot be bound as parameters, so they are joined in from this fixed list.
  // `spaces` is keyed by `id`, the others by `space`. A new table with rows per space has to be
  // added here, or its rows outlive the space.
  for (const char* table : {"spaces", "members", "roster", "envelopes", "chain", "docs", "changes",
                            "snapshots", "blobs", "blob_refs", "shares"}) {
    exec(std::string("DELETE FROM ") + table +
             (std::string_view(table) == "spaces" ? " WHERE id = ?1" : " WHERE space = ?1"),
         id);
  }
  return empty_reply(204);
}

Reply SyncServer::State::roster(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  RosterResponse out;
  each(
      "SELECT entry, hash FROM roster WHERE space = ?1 AND n >= ?2 ORDER BY n",
      [&](Stmt& st) {
        auto e = from_json_text<RosterEntryDto>(st.column_text(0));
        if (!e) VELL_PANIC("sync server: stored roster entry does not read");
        out.entries.push_back(std::move(*e));
        out.hashes.emplace_back(st.column_text(1));
      },
      id, c.number("n"));
  // The head of the whole roster, whatever `n` the listing started from, even when no entries are
  // returned.
  out.latest = head_n(id);
  return record_reply(out);
}

Reply SyncServer::State::append_roster(Call& c) {
  auto entry = body_of<RosterEntryDto>(c);
  if (!entry) return entry.error();
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  if (entry->by != c.user) return error_reply(403, "forbidden", "entry signed for another user");
  // The same entry again, its first answer lost: the same answer.
  auto stored = text("SELECT hash FROM roster WHERE space = ?1 AND n = ?2", id, entry->n);
  // An entry stored under the same number with a different hash falls through to `append_entry`,
  // which refuses it with 409 because its number is not the next one.
  if (!stored || *stored != roster_entry_hash(*entry)) {
    if (auto refused = append_entry(id, *entry)) return *refused;
  }
  // The answer is the roster from this entry on. Sending entry 3 again while the head is 5 returns
  // entries 3, 4 and 5.
  c.params["n"] = std::to_string(entry->n);
  return roster(c);
}

Reply SyncServer::State::space_keys(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  SpaceKeysResponse out;
  out.epoch = space(id)->epoch;
  // Only the caller's own envelopes are returned, while the chain links below are the same for
  // every member.
  each(
      "SELECT epoch, wrapped FROM envelopes WHERE space = ?1 AND user_id = ?2 ORDER BY epoch",
      [&](Stmt& st) {
        EnvelopeDto e;
        e.epoch = st.column_int64(0);
        e.wrapped = std::string(st.column_text(1));
        e.user_id = c.user;
        out.envelopes.push_back(std::move(e));
      },
      id, c.user);
  each(
      "SELECT epoch, wrapped_prev FROM chain WHERE space = ?1 ORDER BY epoch",
      [&](Stmt& st) {
        ChainLinkDto l;
        l.epoch = st.column_int64(0);
        l.wrapped_prev = std::string(st.column_text(1));
        out.chain.push_back(std::move(l));
      },
      id);
  return record_reply(out);
}

Reply SyncServer::State::rotate_space_keys(Call& c) {
  auto body = body_of<RotateKeysBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("space");
  std::string role;
  if (auto refused = member_check(c, id, &role)) return *refused;
  if (role != "owner" && role != "admin") return error_reply(403, "forbidden", "may not rotate");
  auto info = space(id);
  // A rotation must move exactly one epoch on: at epoch 3 only 4 is accepted. Of two clients
  // rotating from the same epoch, the second gets "key_epoch_stale".
  if (body->epoch != info->epoch + 1) {
    return error_reply(409, "key_epoch_stale",
                       "the space is at epoch " + std::to_string(info->epoch));
  }
  // The entries are appended in the order given, and each must fit on the head left by the one
  // before. They also change the member list as they go.
  for (const auto& e : body->roster_entries) {
    if (auto refused = append_entry(id, e)) return *refused;
  }
  for (const auto& [user, wrapped] : body->envelopes) {
    exec("INSERT OR REPLACE INTO envelopes(space, epoch, user_id, wrapped) VALUES(?1, ?2, ?3, ?4)",
         id, body->epoch, user, wrapped);
  }
  exec("INSERT OR REPLACE INTO chain(space, epoch, wrapped_prev) VALUES(?1, ?2, ?3)", id,
       body->epoch, body->chain);
  // The stored epoch moves last, after the envelopes and the chain link are in place, and
  // `space_keys` then reads it back for the answer.
  info->epoch = body->epoch;
  exec("UPDATE spaces SET info = ?2 WHERE id = ?1", id, record_to_json(*info));
  return space_keys(c);
}

Reply SyncServer::State::members(Call& c) {
  const auto& id = c.param("space");
  if (auto refused = member_check(c, id, nullptr)) return *refused;
  MembersResponse out;
  each(
      "SELECT user_id, role, added_at FROM members WHERE space = ?1 ORDER BY added_at, user_id",
      [&](Stmt& st) {
        MemberDto m;
        m.user_id = std::string(st.column_text(0));
        m.role = std::string(st.column_text(1));
        m.added_at = st.column_int64(2);
        out.members.push_back(std::move(m));
      },
      id);
  // For spaces in `keyless_members` the list is sent with `keys` left unset.
  if (!keyless_members.contains(id)) {
    for (auto& m : out.members) m.keys = user_keys_of(m.user_id);
  }
  return record_reply(out);
}

std::vector<RosterEntryDto> SyncServer::roster_entries(std::string_view space) const {
  std::lock_guard lock(state_->mu);
  return state_->records<RosterEntryDto>("SELECT entry FROM roster WHERE space = ?1 ORDER BY n",
                                         space);
}

// Replaces the stored roster with the entries as given: order, `prev` links and space are not
// checked, so a chain that `append_entry` would refuse can be served. Hashes are computed from the
// entries. The `members` table is untouched, so roles stay as they were.
void SyncServer::set_roster(std::string_view space, const std::vector<RosterEntryDto>& entries) {
  std::lock_guard lock(state_->mu);
  state_->exec("DELETE FROM roster WHERE space = ?1", space);
  for (const RosterEntryDto& e : entries) {
    state_->exec("INSERT INTO roster(space, n, entry, hash) VALUES(?1, ?2, ?3, ?4)", space, e.n,
                 record_to_json(e), roster_entry_hash(e));
  }
}

void SyncServer::swap_user_keys(std::string_view user, const UserKeysDto& keys) {
  std::lock_guard lock(state_->mu);
  // An unknown user matches no row, and nothing changes.
  state_->exec("UPDATE users SET keys = ?2 WHERE id = ?1", user, record_to_json(keys));
}

}  // namespace vell::testing
