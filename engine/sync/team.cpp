/*
 * Turns the server's word on members and their keys into locally verified state. `verify_roster`
 * fetches missing keys, replays the chain, compares it with the stored pin, then updates the pin,
 * the in-memory caches and the member rows in that order, and changes go out as team events.
 * `check_user_keys_tofu` holds published keys against the pinned one before devices and names are
 * taken over. Permission checks and the choice of a recipient's key build on these two paths. Repo
 * locks are taken in short scopes and not held across a network wait.
 */
#include "engine/sync/team.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "crdt/white_space.hpp"
#include "engine/crypto/account.hpp"
#include "engine/crypto/directory.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/team.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/avatar_ref.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/keys_pin.hpp"
#include "engine/sync/keys_profile.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/keys_username.hpp"
#include "engine/text/username.hpp"
#include "engine/sync/team_grants.hpp"
#include "engine/sync/team_rotation.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// One pin per space. Its value is the number and hash of the last verified entry, joined by a
// colon.
std::string pin_key(std::string_view space_id) {
  return std::string(kRosterPinPrefix) + std::string(space_id);
}

// Whether the chain holds the pinned entry unchanged at its place; the number read (-1 when
// unreadable) for the refusal.
std::pair<bool, int64_t> continues_pin(std::string_view pin,
                                       std::span<const RosterEntryDto> entries) {
  const size_t colon = pin.find(':');
  // Without a colon `substr` yields the whole text, which may still parse as a number; the `npos`
  // test below refuses it all the same.
  const int64_t n = parse_last_sync(pin.substr(0, colon)).value_or(-1);
  // A chain shorter than the pin fails here: a pin at entry 7 needs at least 8 entries, so a list
  // with its newest entries cut off is noticed.
  if (colon == std::string_view::npos || n < 0 || n >= static_cast<int64_t>(entries.size()))
    return {false, n};
  const RosterEntryDto& e = entries[static_cast<size_t>(n)];
  // With a pin at 7 and 10 entries, entry 7 is compared, and 8 and 9 count as new.
  return {e.n == n && roster_entry_hash(e) == pin.substr(colon + 1), n};
}

// The users a chain names, first sight first: authors, targets and inviters.
std::vector<std::string> users_named(std::span<const RosterEntryDto> entries) {
  std::vector<std::string> out;
  auto note = [&](const std::string& u) {
    if (std::ranges::find(out, u) == out.end()) out.push_back(u);
  };
  for (const RosterEntryDto& e : entries) {
    note(e.by);
    note(e.target);
    if (e.invite) note(e.invite->by);
  }
  return out;
}

RosterKeyLookup roster_key_lookup(const IdentityContext& me) {
  // The lambda holds `me` by reference and must not outlive it. My own key comes from the
  // identity, not from the repo, so a stored pin cannot stand in for it.
  return [&me](std::string_view user) -> std::vector<std::string> {
    if (user == me.user_id) return {me.own_signing_key};
    return tofu_all_keys(*me.repository, user);
  };
}

}  // namespace

bool roster_pinned(Repo& repo, std::string_view space_id) {
  return sync2_kv_get(repo.conn, pin_key(space_id)).has_value();
}

// Sends the event and hands back the error, so a caller can refuse in one statement.
// `doc_write_allowed` relies on the Tampered kind to tell a bad roster from one it could not get.
SyncError report_roster_invalid(SyncHandle& h, std::string_view space_id, std::string_view why) {
  h.ctx->team_events.send(
      TeamEvent{"rosterInvalid", {{"space", std::string(space_id)}, {"why", std::string(why)}}});
  return SyncError{SyncError::Kind::Tampered, {},
                   fmt::format("roster of space {} does not verify: {}", space_id, why)};
}

// Nothing of the roster is stored until the replay, the pin and my own membership have all passed,
// so a refused chain leaves pin, caches and member rows as they were. Keys fetched on the way may
// have been pinned by then.
boost::asio::awaitable<SyncResult<VerifiedRoster>> verify_roster(
    SyncHandle& h, std::string space_id, std::vector<RosterEntryDto> entries) {
  const IdentityContext& me = h.ctx->keys->identity();
  for (const std::string& user : users_named(entries)) {
    // A user with a pinned key costs no request, and an id that `check_path_id` refuses is not put
    // into one.
    if (tofu_pinned_key(me, user) || !check_path_id(user, false)) continue;
    // A user whose keys cannot be had stays unknown; the replay says so if it needs the key.
    (void)co_await fetch_checked_user_keys(h, user);
  }
  auto verified = validate_roster_chain(space_id, entries, roster_key_lookup(me));
  if (!verified) co_return std::unexpected(report_roster_invalid(h, space_id, verified.error()));

  std::optional<std::string> pin;
  {
    // The lock ends with this block, because `report_roster_invalid` and the later steps run
    // without it.
    auto repo = h.ctx->repo->lock();
    pin = sync2_kv_get(repo->conn, pin_key(space_id));
  }
  // With no pin stored, as for the first roster of a space, the chain stands on the replay alone.
  if (pin) {
    auto [continues, n] = continues_pin(*pin, entries);
    if (!continues) {
      co_return std::unexpected(report_roster_invalid(
          h, space_id,
          fmt::format("the roster does not continue the one verified before (entry {})", n)));
    }
  }
  // A chain can be sound and still leave me out, for example after a removal. It is refused before
  // the pin moves forward.
  if (!verified->members.contains(me.user_id)) {
    co_return std::unexpected(
        report_roster_invalid(h, space_id, "I am not a member according to the verified roster"));
  }
  // `continues_pin` parses this form. The replay has refused an empty list, so `back()` has an
  // entry to return.
  const std::string head = fmt::format("{}:{}", entries.back().n, roster_entry_hash(entries.back()));
  {
    auto repo = h.ctx->repo->lock();
    // A missing pin compares unequal to `head` and is written; an unchanged one costs no write.
    if (sync2_kv_get(repo->conn, pin_key(space_id)) != head)
      sync2_kv_set(repo->conn, pin_key(space_id), head);
  }
  // The roster is shared as const, so a reader can go on using its pointer after a newer roster
  // has taken the place in the map.
  h.team.rosters.lock()->insert_or_assign(space_id,
                                          std::make_shared<const VerifiedRoster>(*verified));
  {
    std::vector<std::string> users;
    for (const auto& [user, member] : verified->members) users.push_back(user);
    h.team.space_users.lock()->insert_or_assign(space_id, std::move(users));
  }
  if (auto stored = store_roster_members(h, space_id, *verified); !stored)
    co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*verified);
}

// Looks in memory only and returns a copy made under the lock. None means that no verified roster
// is cached, which says nothing about the space itself.
std::optional<VerifiedRoster> cached_roster(SyncHandle& h, std::string_view space_id) {
  auto rosters = h.team.rosters.lock();
  auto it = rosters->find(space_id);
  if (it == rosters->end()) return std::nullopt;
  return *it->second;
}

boost::asio::awaitable<SyncResult<std::shared_ptr<const VerifiedRoster>>> fetch_shared_roster(
    SyncHandle& h, std::string space_id) {
  {
    auto rosters = h.team.rosters.lock();
    // A cached roster is returned however old it is; `load_verified_roster` is the way to ask the
    // server again. The lock is released before the request below.
    if (auto it = rosters->find(space_id); it != rosters->end()) co_return it->second;
  }
  auto roster = co_await api_roster(h.ctx->transport, session_token(h), space_id, 0);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  auto verified = co_await verify_roster(h, std::move(space_id), std::move(roster->entries));
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  co_return std::make_shared<const VerifiedRoster>(std::move(*verified));
}

boost::asio::awaitable<SyncResult<VerifiedRoster>> fetch_roster(SyncHandle& h,
                                                                std::string space_id) {
  auto shared = co_await fetch_shared_roster(h, std::move(space_id));
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  // Copies the roster out of the shared pointer, so the caller may change its own value without
  // touching the cache.
  co_return **shared;
}

boost::asio::awaitable<SyncResult<std::pair<VerifiedRoster, RosterEntryDto>>>
load_verified_roster(SyncHandle& h, std::string space_id) {
  // Skips the cache, so that a new entry is built on the chain as the server holds it now.
  auto roster = co_await api_roster(h.ctx->transport, session_token(h), space_id, 0);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  // Checked before `back()`, which is undefined on an empty vector.
  if (roster->entries.empty()) {
    co_return std::unexpected(report_roster_invalid(h, space_id, "empty roster"));
  }
  // Copied before the entries are moved away. `append_roster_entry` needs this entry to chain the
  // next one.
  RosterEntryDto head = roster->entries.back();
  auto verified = co_await verify_roster(h, std::move(space_id), std::move(roster->entries));
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  co_return std::pair{std::move(*verified), std::move(head)};
}

// Works in three stages: the rows are prepared without the repo lock, swapped in under it, and the
// events are sent once it is released.
SyncResult<void> store_roster_members(SyncHandle& h, std::string_view space_id,
                                      const VerifiedRoster& roster) {
  const IdentityContext& me = h.ctx->keys->identity();
  KeyCache& cache = h.ctx->keys->cache();
  std::vector<MemberRow> rows;
  rows.reserve(roster.members.size());
  std::vector<std::pair<std::string, std::optional<std::string>>> avatars;
  for (const auto& [user, m] : roster.members) {
    MemberRow row;
    row.space_id = std::string(space_id);
    row.user_id = user;
    row.role = m.role;
    // A member whose key was never pinned still gets a row, with an empty key. This is normal for
    // someone who was added but has signed nothing in the chain.
    row.sign_pub = tofu_pinned_key(me, user).value_or("");
    row.joined_at = m.joined_at;
    row.added_by = m.added_by;
    row.invite_id = m.invitation;
    if (m.profile) {
      // The keys are those of the profile's own epoch, which may be older than the roster's. If
      // they are missing or the profile does not open, name and color stay unset and the member is
      // listed anyway.
      if (auto keys = cache.get(space_id, m.profile_epoch)) {
        if (auto profile = open_member_profile(*keys, user, *m.profile)) {
          row.name = profile->name;
          row.color = profile->color;
          avatars.emplace_back(user, profile->avatar_att);
        }
      }
    }
    // Gives each member one avatar entry. If the profile opened, the last entry is already this
    // user's; otherwise one without an avatar is added.
    if (avatars.empty() || avatars.back().first != user) avatars.emplace_back(user, std::nullopt);
    rows.push_back(std::move(row));
  }
  std::map<std::string, std::string, std::less<>> before;
  {
    auto repo = h.ctx->repo->lock();
    // The old roles have to be read before the replacement overwrites them, as the events below
    // come from the difference.
    for (MemberRow& r : space_members(*repo, space_id)) before.emplace(r.user_id, r.role);
    if (auto replaced = replace_space_members(*repo, space_id, rows); !replaced)
      return std::unexpected(SyncError::internal(replaced.error().short_text()));
    update_avatar_refs(*repo, space_id, avatars);
    // The space's own role is the verified roster's, not the server's word.
    if (auto space = syncstore_space(*repo, space_id)) {
      auto own = roster.members.find(me.user_id);
      if (own != roster.members.end() && space->role != own->second.role) {
        space->role = own->second.role;
        if (auto saved = syncstore_save_space(*repo, *space); !saved)
          return std::unexpected(SyncError::internal(saved.error()));
        // Reached only when the role really changed, so an ordinary sync does not announce a tree
        // change.
        repo_note_change(*repo, RepoChange::tree());
      }
    }
  }
  // With no rows stored before, the whole team would look new: the first sync of 20 members would
  // send 20 `memberJoined` events.
  if (before.empty()) return {};
  // Without a cached epoch the roster's own is used, and so no rotation is announced. With 3
  // cached and the roster at 5, one `keysRotated` event carries 5.
  const uint64_t known = cache.latest_epoch(space_id).value_or(roster.epoch);
  using Kind = RosterMemberChange::Kind;
  const std::string space(space_id);
  for (const RosterMemberChange& c : roster_members_walk(before, known, roster)) {
    switch (c.kind) {
      case Kind::Joined:
        h.ctx->team_events.send(TeamEvent{"memberJoined", {{"space", space}, {"user", c.user}}});
        break;
      case Kind::RoleChanged:
        h.ctx->team_events.send(
            TeamEvent{"roleChanged", {{"space", space}, {"user", c.user}, {"role", c.role}}});
        break;
      case Kind::Left:
        h.ctx->team_events.send(TeamEvent{"memberLeft", {{"space", space}, {"user", c.user}}});
        break;
      case Kind::Rotated:
        h.ctx->team_events.send(
            TeamEvent{"keysRotated", {{"space", space}, {"epoch", std::to_string(c.epoch)}}});
        break;
    }
  }
  return {};
}

// The code serves as the message too, so callers can match on either.
SyncError code_error(std::string_view code) {
  return SyncError::api(std::string(code), std::string(code));
}

SyncResult<std::string> require_permission(SyncHandle& h, const VerifiedRoster& roster,
                                           std::string_view permission) {
  // A missing role and a role that is too weak give different codes, `not_member` and
  // `role_forbidden`. On success the role goes back to the caller, which spares a second lookup.
  auto role = verified_roster_get(roster, h.ctx->keys->identity().user_id);
  if (!role) return std::unexpected(code_error("not_member"));
  if (!space_role_permits(*role, permission)) return std::unexpected(code_error("role_forbidden"));
  return *role;
}

// Judges an author by role first and by a grant for the page last. Undecided is kept for a roster
// that could not be had, so that a failed request is not taken for a refusal; a roster that does
// not verify does refuse.
boost::asio::awaitable<WriteVerdict> doc_write_allowed(SyncHandle& h, std::string space_id,
                                                       std::string doc_id, std::string kind,
                                                       std::string user_id,
                                                       std::optional<int64_t> at) {
  // My own writes pass without a roster and without a request.
  if (user_id == h.ctx->keys->identity().user_id) co_return WriteVerdict::Allowed;
  auto shared = co_await fetch_shared_roster(h, space_id);
  if (!shared) {
    co_return shared.error().kind == SyncError::Kind::Tampered ? WriteVerdict::Refused
                                                                : WriteVerdict::Undecided;
  }
  // The plain pointer stays valid across the wait below because `shared` lives in the coroutine
  // frame and keeps the roster alive.
  const VerifiedRoster* roster = shared->get();
  const std::string_view permission = kind == "comments" ? "comment" : "write";
  std::vector<std::string> roles;
  // Take a user who was editor from entry 4 and reader from 9. With `at` = 6 only editor counts;
  // without `at` both roles count, and one that permits the write is enough.
  if (at) {
    if (auto role = roster_role_at(*roster, user_id, *at)) roles.push_back(std::move(*role));
  } else {
    roles = roster_sorted_roles_of(*roster, user_id);
  }
  for (const std::string& role : roles) {
    if (space_role_permits(role, permission)) co_return WriteVerdict::Allowed;
  }
  // Asked after the roles, which are settled from memory, because this step may have to wait.
  if (co_await granted(h, space_id, doc_id, user_id, std::string(permission), *roster))
    co_return WriteVerdict::Allowed;
  co_return WriteVerdict::Refused;
}

bool check_user_keys_tofu(SyncHandle& h, std::string_view user_id,
                          const UserKeysResponse& keys) {
  const IdentityContext& me = h.ctx->keys->identity();
  // The self signature has to cover the id together with both keys before they are compared with
  // anything stored.
  PublishedUserKeys published{std::string(user_id), keys.sign_pub, keys.box_pub, keys.self_sig};
  if (!verify_user_keys(published)) {
    sync_log_info(fmt::format("keys of {} do not verify: ignored", user_id));
    return false;
  }
  if (user_id == me.user_id) {
    // My own key is known from the identity, so a different answer is refused without touching the
    // pins.
    if (keys.sign_pub != me.own_signing_key) return false;
    verified_signer_keys(h, user_id, keys.devices);
    return true;
  }
  // Read before `tofu_observe_key`, which may record the new key as pending. Afterwards it could
  // not be told whether this key had been announced before.
  const std::optional<std::string> pending = tofu_pending_key(*h.ctx->repo, user_id);
  switch (tofu_observe_key(*h.ctx->repo, user_id, keys.sign_pub)) {
    case TofuOutcome::PinnedNow:
    case TofuOutcome::Matches:
      // Devices and the username are taken over only in this branch, once the signing key is the
      // pinned one.
      verified_signer_keys(h, user_id, keys.devices);
      cache_verified_username(*h.ctx->repo, user_id, keys);
      return true;
    case TofuOutcome::Changed:
      // Announced once per distinct new key; the page is told to look again each time.
      if (pending != keys.sign_pub) {
        h.ctx->team_events.send(TeamEvent{"identityChanged", {{"user", std::string(user_id)}}});
      }
      repo_note_change(*h.ctx->repo->lock(), RepoChange::team());
      return false;
    case TofuOutcome::Untrusted:
      return false;
  }
  // Reached only for an outcome outside the listed cases, and counts as a refusal.
  return false;
}

// None covers both an unanswered request and keys that were refused. A caller that has to tell
// them apart can look for a pending key, as `recipient_box_key` does.
boost::asio::awaitable<std::optional<UserKeysResponse>> fetch_checked_user_keys(
    SyncHandle& h, std::string user_id) {
  auto keys = co_await api_user_keys(h.ctx->transport, session_token(h), user_id);
  if (!keys) {
    sync_log_info(fmt::format("keys of {} not available: {}", user_id, keys.error().message));
    co_return std::nullopt;
  }
  if (!check_user_keys_tofu(h, user_id, *keys)) co_return std::nullopt;
  co_return std::move(*keys);
}

boost::asio::awaitable<bool> fetch_user_keys(SyncHandle& h, std::string user_id) {
  auto keys = co_await api_user_keys(h.ctx->transport, session_token(h), user_id);
  if (!keys) {
    sync_log_info(fmt::format("keys of {} not available: {}", user_id, keys.error().message));
    co_return false;
  }
  // The verdict is dropped: true means that the server answered, not that the keys were accepted.
  // What the check leaves in pins, caches and events is the point of the call.
  check_user_keys_tofu(h, user_id, *keys);
  co_return true;
}

// Finds the key to encrypt to. A pending change of identity blocks it both before and after the
// fetch, so nothing is sealed to a user whose new key has not been confirmed. When the fetch gives
// nothing, a stored box key can serve.
boost::asio::awaitable<SyncResult<X25519PublicKey>> recipient_box_key(SyncHandle& h,
                                                                     std::string user_id) {
  const UserKeys& own = h.ctx->keys->user_keys();
  if (user_id == own.user_id) co_return own.box.public_key;
  auto changed = [&] {
    return SyncError{SyncError::Kind::Tampered, {},
                     fmt::format("the identity of {} changed: verify it first", user_id)};
  };
  auto unavailable = [&] {
    return SyncError::api("not_found", fmt::format("keys of {} not available", user_id));
  };
  if (tofu_pending_key(*h.ctx->repo, user_id)) co_return std::unexpected(changed());
  std::optional<std::string> text;
  if (auto keys = co_await fetch_checked_user_keys(h, user_id)) {
    text = keys->box_pub;
  } else {
    // The fetch may just have found the key changed.
    if (tofu_pending_key(*h.ctx->repo, user_id)) co_return std::unexpected(changed());
    auto repo = h.ctx->repo->lock();
    text = sync2_kv_get(repo->conn, "h2.box." + user_id);
    // The stored box key counts only beside a pinned signing key; alone it would be tied to no
    // known identity.
    if (!text || !pinned_sign_key(*repo, user_id)) co_return std::unexpected(unavailable());
  }
  auto box = b64_decode(trim_white_space(*text));
  if (!box) co_return std::unexpected(SyncError{SyncError::Kind::Tampered, {}, "bad encoding"});
  // `out` has a fixed size, so a longer key would make the copy run past its end and a shorter one
  // would leave zeros in it.
  if (box->size() != X25519PublicKey{}.size()) co_return std::unexpected(unavailable());
  X25519PublicKey out{};
  std::copy(box->begin(), box->end(), out.begin());
  co_return out;
}

std::optional<std::string> team_safety_number(SyncHandle& h, std::string_view user_id) {
  const IdentityContext& me = h.ctx->keys->identity();
  if (user_id == me.user_id) return std::nullopt;
  // The number is built from the pinned key, not from a fresh answer of the server, so two people
  // compare what this device really relies on. There is none for myself, for a user without a pin,
  // or when the pin does not decode.
  std::optional<std::string> pinned = tofu_pinned_key(me, user_id);
  if (!pinned) return std::nullopt;
  auto key = b64_decode(trim_white_space(*pinned));
  if (!key) return std::nullopt;
  auto own = h.ctx->keys->user_keys().signing_key.public_key();
  return pair_digest(me.user_id, ByteView(own.data(), own.size()), user_id, *key);
}

void repo_set_user_verified(SyncHandle& h, std::string_view user_id, bool verified) {
  tofu_set_verified(*h.ctx->repo, user_id, verified);
  // The mark is written before the notice, so a page that reloads on it reads the new state.
  repo_note_change(*h.ctx->repo->lock(), RepoChange::team());
}

std::optional<std::string> person_info(SyncHandle& h, std::string_view user_id) {
  auto repo = h.ctx->repo->lock();
  // A verified username wins over the names members give in their profiles. Among those, the first
  // that is not blank is returned, untrimmed.
  if (auto name = cached_username(*repo, user_id)) return "@" + *name;
  for (const MemberRow& m : user_memberships(*repo, user_id)) {
    if (m.name && !trim_white_space(*m.name).empty()) return m.name;
  }
  return std::nullopt;
}

// Builds and signs an entry but neither sends it nor changes local state. Space, number and link
// hash come from `head`, so an outdated head gives an entry that does not fit the end of the
// chain.
RosterEntryDto append_roster_entry(SyncHandle& h, const RosterEntryDto& head, std::string type,
                                   std::string target, std::optional<std::string> role,
                                   int64_t epoch, std::optional<std::string> profile) {
  RosterEntryFields f;
  f.type = std::move(type);
  f.target = std::move(target);
  f.role = std::move(role);
  // A clock set before 1970 would give a negative time; it is raised to 0.
  f.t = std::max<int64_t>(0, sync_now_ms(*h.ctx));
  f.epoch = epoch;
  f.profile = std::move(profile);
  return build_signed_roster_entry(h.ctx->keys->user_keys(), head.n, head.space,
                                   roster_entry_hash(head), std::move(f));
}

std::optional<std::string> cached_username(Repo& repo, std::string_view user_id) {
  auto name = sync2_kv_get(repo.conn, std::string(kCachedUsernamePrefix) + std::string(user_id));
  // `validate_username` answers with a value when the name breaks a rule, so a stored name that
  // does not pass counts as absent.
  if (!name || validate_username(*name)) return std::nullopt;
  return name;
}

void cache_verified_username(Guarded<Repo>& repo, std::string_view user_id,
                             const UserKeysResponse& keys) {
  // Stays empty when there is no claim or the claim does not verify, and the empty value is what
  // goes to the store in place of an older name.
  std::optional<std::string> name;
  if (keys.username && verify_username_claim(*keys.username, user_id, keys.sign_pub))
    name = keys.username->name;
  const std::string key = std::string(kCachedUsernamePrefix) + std::string(user_id);
  auto r = repo.lock();
  if (sync2_kv_get(r->conn, key) != name) sync2_kv_set(r->conn, key, name);
}

// A bare host gets the https scheme in front. A typed http or https scheme is kept in the spelling
// it came in, as only the comparison ignores case.
std::string normalize_server_url(std::string_view typed) {
  std::string_view url = trim_white_space(typed);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() &&
           std::ranges::equal(url.substr(0, scheme.size()), scheme, [](char a, char b) {
             // `tolower` is undefined for negative values, hence the cast. Only the typed side is
             // lowered, so the scheme has to be passed in lower case.
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (!url.empty() && (starts("https://") || starts("http://"))) return std::string(url);
  return "https://" + std::string(url);
}

// True also stands for having nothing to do: a space that is not a team's, a guest's view, no
// cached space keys, or no known version of the page's key.
boost::asio::awaitable<SyncResult<bool>> rotate_doc_key(SyncHandle& h, const SpaceRow& space,
                                                        std::string_view doc_id) {
  if (space.kind != "team" || space.role == "guest") co_return true;
  std::optional<SpaceKeys> keys = h.ctx->keys->cache().latest(space.id);
  if (!keys) co_return true;
  std::optional<uint64_t> v = h.ctx->keys->cache().doc_latest_version(doc_id);
  if (!v) co_return true;
  // With the space at epoch 4, a page value of 4 or more stops here, while 3 goes on to a new key.
  if (read_dke_value(h, doc_id) >= static_cast<int64_t>(keys->epoch)) co_return true;
  // The new key takes the number after the latest cached one, so version 2 is followed by 3.
  auto rotated = co_await rewrap_doc_key(h, space.id, std::string(doc_id), *v + 1, std::nullopt);
  if (!rotated) co_return std::unexpected(std::move(rotated.error()));
  if (*rotated) sync_log_info(fmt::format("doc {} rotated to v{} (epoch {})", doc_id, *v + 1, keys->epoch));
  co_return *rotated;
}

}  // namespace vell
