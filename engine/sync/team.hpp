// Team trust over a server that is trusted with nothing: rosters replayed from genesis and held
// to the head verified before on this device, other users' keys pinned on first sight (a
// changed key announced and refused until accepted), members stored from the verified roster
// with the differences announced, and the write check of a pulled change against the roster.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"
#include "engine/sync/roster_chain.hpp"

namespace vell {

// Under "sync2.": "{n}:{hash}" of the last roster entry verified for the space.
inline constexpr std::string_view kRosterPinPrefix = "rosterpin.";

// Whether a roster of the space was verified on this device. REQUIRES the repository lock.
bool roster_pinned(Repo& repo, std::string_view space_id);

// "rosterInvalid" {space, why} on the team channel; Tampered "roster of space {} does not
// verify: {}".
SyncError report_roster_invalid(SyncHandle& handle, std::string_view space_id,
                                std::string_view why);

// The whole chain (from entry 0): keys fetched for users not pinned yet, the chain replayed,
// then it must contain the entry pinned before unchanged at its place, and the own user must
// be a member. Then the pin moves to the head, the roster is cached and the members stored.
// A refusal changes none of these.
boost::asio::awaitable<SyncResult<VerifiedRoster>> verify_roster(
    SyncHandle& handle, std::string space_id, std::vector<RosterEntryDto> entries);
// The cached roster of the space, else the chain fetched and verified.
boost::asio::awaitable<SyncResult<VerifiedRoster>> fetch_roster(SyncHandle& handle,
                                                                std::string space_id);
// The same without the copy, for the checks that read it often.
boost::asio::awaitable<SyncResult<std::shared_ptr<const VerifiedRoster>>> fetch_shared_roster(
    SyncHandle& handle, std::string space_id);
// Always fetched and verified; with a copy of the chain's head, for appending to it.
boost::asio::awaitable<SyncResult<std::pair<VerifiedRoster, RosterEntryDto>>>
load_verified_roster(SyncHandle& handle, std::string space_id);
std::optional<VerifiedRoster> cached_roster(SyncHandle& handle, std::string_view space_id);

// The member rows of the verified roster replace the stored ones; once members were stored
// before, "memberJoined", "roleChanged", "memberLeft" and "keysRotated" follow. The space
// row's own role becomes the roster's.
SyncResult<void> store_roster_members(SyncHandle& handle, std::string_view space_id,
                                      const VerifiedRoster& roster);

// The server kind with `code` as code and message.
SyncError code_error(std::string_view code);
// The own role when the roster has the own user and it carries `permission`; else
// "not_member" or "role_forbidden".
SyncResult<std::string> require_permission(SyncHandle& handle, const VerifiedRoster& roster,
                                           std::string_view permission);

// Whether a change by `user_id` may be applied to the document: the own user always; else a
// space role of the verified roster that carries "write" ("comment" for a comments document):
// the role held at roster entry `at` when the change names one, else any role ever held.
// Undecided when no roster could be had: the change waits, it is not refused for good; a
// roster that does not verify refuses.
enum class WriteVerdict { Allowed, Refused, Undecided };
boost::asio::awaitable<WriteVerdict> doc_write_allowed(SyncHandle& handle, std::string space_id,
                                                       std::string doc_id, std::string kind,
                                                       std::string user_id,
                                                       std::optional<int64_t> at);

// The one gate of other users' published keys: the self signature must verify; the own user's
// must carry the own key; another user's signing key is pinned on first sight and must match
// the pin after it. A different key is kept pending and announced once ("identityChanged");
// its keys are not used. Accepted keys have their device certificates kept.
bool check_user_keys_tofu(SyncHandle& handle, std::string_view user_id,
                          const UserKeysResponse& keys);
// `GET /v2/users/{user}/keys` through the gate; none when the request fails (logged "keys of
// {} not available: {}") or the gate refuses.
boost::asio::awaitable<std::optional<UserKeysResponse>> fetch_checked_user_keys(
    SyncHandle& handle, std::string user_id);
// Whether the request went through (a refused key set still counts as answered).
boost::asio::awaitable<bool> fetch_user_keys(SyncHandle& handle, std::string user_id);
// The box key of a user to seal to: the own one, else from keys that pass the gate. A pinned
// user whose key changed: "the identity of {} changed: verify it first".
boost::asio::awaitable<SyncResult<X25519PublicKey>> recipient_box_key(SyncHandle& handle,
                                                                     std::string user_id);

// ---- safety numbers and people -------------------------------------------------------------

// The 60 digits both users of a pair compute from their ids and keys; none for the own user
// or a user without a pin.
std::optional<std::string> team_safety_number(SyncHandle& handle, std::string_view user_id);
// Sets (a copy of the pin) or clears the user's verified mark, then queues the notice Team.
void repo_set_user_verified(SyncHandle& handle, std::string_view user_id, bool verified);
// "@" and the cached username, else the first membership name that is not blank.
std::optional<std::string> person_info(SyncHandle& handle, std::string_view user_id);
// The next entry after `head`, signed by the own user, now.
RosterEntryDto append_roster_entry(SyncHandle& handle, const RosterEntryDto& head,
                                   std::string type, std::string target,
                                   std::optional<std::string> role, int64_t epoch,
                                   std::optional<std::string> profile);

// ---- usernames and server addresses --------------------------------------------------------

// Under "sync2.": a user's username whose claim verified under the user's key.
inline constexpr std::string_view kCachedUsernamePrefix = "h2.uname.";
// The cached username while it still validates. REQUIRES the repository lock.
std::optional<std::string> cached_username(Repo& repo, std::string_view user_id);
// The claim's name when it verifies for the user under the keys' signing key, else none; the
// entry is written or deleted only when that changes it. Takes the repository lock.
void cache_verified_username(Guarded<Repo>& repo, std::string_view user_id,
                             const UserKeysResponse& keys);
// Trimmed, trailing "/" stripped, "https://" put in front unless it starts with "http://" or
// "https://" in any case.
std::string normalize_server_url(std::string_view typed);

// Whether the document's key may be used as it is; outside team spaces always.
boost::asio::awaitable<SyncResult<bool>> rotate_doc_key(SyncHandle& handle, const SpaceRow& space,
                                                        std::string_view doc_id);

}  // namespace vell
