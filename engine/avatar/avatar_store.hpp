// The account's own profile photo on disk and its state: the picture files in the account
// folder's "avatars" (each named by the SHA-256 of the large picture, 64 lower-case hex
// digits), written whole under a ".part" name and renamed, never replaced once there; and the
// key-value entry "avatar.mine" that says which photo is current and whether it still has to be
// published to the spaces.
//
// REQUIRES: the caller holds the repository's lock for each call.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/proto/records.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

// A new photo as picture processing hands it over: the 256 x 256 and 64 x 64 WebP files and
// the hash of the large one.
struct AvatarPhotoFiles {
  std::span<const uint8_t> large;
  std::span<const uint8_t> small;
  std::string_view hash;
};

// Errors: "not webp" (fewer than 13 bytes, or no "RIFF" ... "WEBP" header), "avatar hash
// mismatch" (a large picture whose SHA-256 is not the hash), "bad avatar hash" (a hash that
// is not 64 lower-case hex digits, so it could not name a file in the folder), or the file
// system's text. A regular file already under that name is kept as it is.
std::expected<void, std::string> write_avatar_file(const Repo& repo, std::string_view hash,
                                                   bool small, std::span<const uint8_t> bytes);

// The stored state; a missing or unreadable entry, or one without `at`, is no photo at 0.
MyAvatar my_avatar_state(Repo& repo);

// Writes the state and queues a Team notice (queued even when the write fails, so the page
// looks again); the write's failure is answered rather than dropped, so a command never
// reports a photo as set that was not recorded.
std::expected<void, std::string> store_my_avatar(Repo& repo, const MyAvatar& state);

// With files: both pictures written (large first), then the state {hash, now, pending}. With
// none: the state {none, now, pending}. The first error is answered; the state is then as it
// was (a large file already written stays).
std::expected<void, std::string> save_my_avatar(Repo& repo,
                                                const std::optional<AvatarPhotoFiles>& photo);

}  // namespace vell
