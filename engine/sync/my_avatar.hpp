// The user's own profile photo on this device: its two picture files in the account's folder
// "avatars" (named by the photo's hash, never replaced once written) and the state the sync
// pass publishes, the key-value entry "avatar.mine". Also the data of the page's avatars view.
//
// REQUIRES: the caller holds the account's repository lock for every call.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/sync/avatar_file.hpp"
#include "engine/proto/records.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

inline constexpr std::string_view kMyAvatarKey = "avatar.mine";
inline constexpr std::string_view kAvatarRefPrefix = "avatar.ref:";

// The stored state; a missing or unreadable entry is no photo, at 0, not pending.
MyAvatar my_avatar_state(Repo& repo);
// Writes the state and queues a team change notice (in any case, so the page looks again).
// The write's failure is answered: a caller must not report a photo change that was not kept.
std::expected<void, std::string> store_my_avatar(Repo& repo, const MyAvatar& state);
// Writes one picture file: "not webp" for bytes that are not a WebP file of 13 bytes or more,
// "avatar hash mismatch" for a large picture whose SHA-256 is not its name. An existing file
// stays as it is; a new one is written beside its name as ".part" and renamed onto it.
std::expected<void, std::string> write_avatar_file(Repo& repo, std::string_view hash, bool small,
                                                   std::span<const uint8_t> bytes);
// Writes the large then the small file, then stores the state with the new hash, now and
// pending; without pictures the state says no photo. The first failure is answered, and the
// state then stays as it was.
std::expected<void, std::string> save_my_avatar(Repo& repo, const std::optional<AvatarPictures>& pictures);

// One photo as the page shows it: its hash and data URLs of the small file and, when stored,
// the large one.
struct AvatarViewEntry {
  std::string h;
  std::string small;
  std::optional<std::string> large;
};
// None when the small file of the hash is missing or not WebP.
std::optional<AvatarViewEntry> avatar_view_entry(Repo& repo, std::string_view hash);
// By user id: the user's own photo (from "avatar.mine" only) and, for every other user with a
// stored avatar reference, the photo of the first hash whose small file is here (hashes whose
// large file is here first, then in byte order). Never fails.
std::map<std::string, AvatarViewEntry> avatars_view_data(Repo& repo);

}  // namespace vell
