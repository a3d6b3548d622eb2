/*
 * Seals the user's profile for a space and publishes photo changes as signed roster entries.
 * Publishing verifies the fetched roster, opens the user's present profile from it, swaps the
 * photo reference, seals the result again and appends it after the head. It then fetches and
 * verifies once more before the space's stored row is updated. The repository lock is taken in
 * short scopes without a co_await, so it is not held during a request.
 */
#include "engine/avatar/profile.hpp"

#include <algorithm>
#include <utility>

#include "crdt/white_space.hpp"
#include "engine/sync/my_avatar.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/keys_profile.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// Counts the first try too: a conflict on attempt 0 or 1 goes round again, one on attempt 2 is
// returned to the caller.
inline constexpr int kPublishAttempts = 3;

}  // namespace

MemberProfile member_profile_from_roster(const ProfileAccount& account, std::string_view space_id,
                                         const VerifiedRoster& roster) {
  auto member = roster.members.find(account.user->user_id);
  if (member == roster.members.end() || !member->second.profile) return {};
  // The key is that of the epoch the profile was sealed in, which can be older than the roster's:
  // a profile sealed at epoch 3 needs the epoch 3 key even when the roster is at 5.
  std::optional<SpaceKeys> keys = account.keys->get(space_id, member->second.profile_epoch);
  if (!keys) return {};
  CryptoResult<MemberProfile> opened =
      open_member_profile(*keys, account.user->user_id, *member->second.profile);
  if (!opened) return {};
  return std::move(*opened);
}

std::optional<std::string> sealed_member_profile(const ProfileAccount& account,
                                                 const SpaceKeys& keys,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& color) {
  const std::string& user_id = account.user->user_id;
  std::optional<std::string> given;
  if (name && !is_blank(*name)) given = *name;
  std::optional<AvatarRef> ref;
  {
    auto repo = account.repository->lock();
    const MyAvatar mine = my_avatar_state(*repo);
    std::optional<AvatarRef> stored = avatar_ref_of(*repo, keys.space_id, user_id);
    // The hashes must match, since a stored reference may still name an earlier photo. Without a
    // current hash the stored reference is passed over as well.
    if (stored && mine.h && stored->h == *mine.h) {
      ref = std::move(stored);
    } else {
      ref = my_avatar_with_file(*repo, std::nullopt);
    }
  }
  // A colour alone makes no profile: a blank name, no photo and a set colour still give nullopt.
  if (!given && !ref) return std::nullopt;
  MemberProfile profile;
  profile.name = given.value_or("");
  profile.color = color;
  if (ref) profile.avatar_att = avatar_att_ref(*ref);
  return seal_member_profile(keys, user_id, profile);
}

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<SyncResult<bool>> publish_profile_entry(ProfileAccount account,
                                                               std::string space_id,
                                                               std::optional<AvatarRef> ref) {
  // Never an entry after a head nobody checked.
  if (!account.verify_roster) {
    co_return std::unexpected(SyncError::internal("no roster verification"));
  }
  // The reference stays valid across suspensions because account is a by-value parameter, kept in
  // the coroutine frame.
  const std::string& user_id = account.user->user_id;
  // Put in the same form as the profile's own field so the two compare directly; nullopt stands
  // for no photo, so a removal is compared the same way.
  const std::optional<std::string> wanted =
      ref ? std::optional<std::string>(avatar_att_ref(*ref)) : std::nullopt;
  for (int attempt = 0;; ++attempt) {
    SyncResult<RosterResponse> fetched =
        co_await api_roster(account.transport, account.token(), space_id, 0);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // Must come before back(), which is undefined on an empty vector.
    if (fetched->entries.empty()) {
      co_return std::unexpected(
          SyncError{SyncError::Kind::Tampered, {}, "roster of space " + space_id + " is empty"});
    }
    // Copied, because the next statement moves the entries into the verifier while the head is
    // still needed to link the new entry.
    const RosterEntryDto head = fetched->entries.back();
    SyncResult<VerifiedRoster> roster =
        co_await account.verify_roster(space_id, std::move(fetched->entries));
    if (!roster) co_return std::unexpected(std::move(roster.error()));
    if (!roster->members.contains(user_id)) co_return false;
    MemberProfile profile = member_profile_from_roster(account, space_id, *roster);
    // Also ends a retry early: if the entry that caused the conflict already names this photo,
    // nothing more is appended.
    if (profile.avatar_att == wanted) co_return false;
    // Sealing takes the key of the roster's current epoch, not the old profile's, and the entry's
    // epoch field below records the same number.
    std::optional<SpaceKeys> keys = account.keys->get(space_id, roster->epoch);
    if (!keys) {
      co_return std::unexpected(
          SyncError{SyncError::Kind::KeyEpochStale,
                    {},
                    "no key for epoch " + std::to_string(roster->epoch) + " of " + space_id});
    }
    profile.avatar_att = wanted;
    int64_t now = 0;
    {
      auto repo = account.repository->lock();
      // A clock before the Unix epoch gives 0, never a negative time.
      now = std::max<int64_t>(0, repo_now_ms(*repo));
    }
    RosterEntryFields fields;
    fields.type = "profile";
    fields.target = user_id;
    fields.t = now;
    fields.epoch = static_cast<int64_t>(roster->epoch);
    fields.profile = seal_member_profile(*keys, user_id, profile);
    const RosterEntryDto entry = build_signed_roster_entry(
        *account.user, head.n, head.space, roster_entry_hash(head), std::move(fields));
    SyncResult<RosterResponse> appended =
        co_await api_append_roster(account.transport, account.token(), space_id, entry);
    if (!appended) {
      // A conflict restarts from the fetch, because the entry carries the old head's number and
      // hash and has to be rebuilt on the new head.
      if (appended.error().kind == SyncError::Kind::Api &&
          appended.error().code == "roster_conflict" && attempt + 1 < kPublishAttempts) {
        continue;
      }
      co_return std::unexpected(std::move(appended.error()));
    }
    SyncResult<RosterResponse> again =
        co_await api_roster(account.transport, account.token(), space_id, 0);
    if (!again) co_return std::unexpected(std::move(again.error()));
    const int64_t latest = again->latest;
    SyncResult<VerifiedRoster> verified =
        co_await account.verify_roster(space_id, std::move(again->entries));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    {
      auto repo = account.repository->lock();
      if (std::optional<SpaceRow> row = syncstore_space(*repo, space_id)) {
        // Entries are numbered from 0, so a latest of 6 means 7 entries.
        row->roster_n = latest + 1;
        if (auto saved = syncstore_save_space(*repo, *row); !saved) {
          // The entry is already appended by now, so an error from here on does not mean that the
          // photo was not published.
          co_return std::unexpected(SyncError::internal(saved.error()));
        }
      }
    }
    co_return true;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vell
