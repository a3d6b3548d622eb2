// Avatar references: the text "av1;h=...;s=...[;b=...;k=...;n=...]" inside a member's sealed
// profile that names the member's photo by its hash, carries the small picture and, when the
// large one was uploaded, the blob that holds it. Every member's reference in every space is
// kept under "avatar.ref:{space}:{user}", exactly as received.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/repo/repo.hpp"

namespace vell {

struct AvatarBlobRef {
  std::string b;  // blob id
  std::string k;  // blob key, standard base64 (44 characters)
  int64_t n = 0;  // size of the large picture
  friend bool operator==(const AvatarBlobRef&, const AvatarBlobRef&) = default;
};

struct AvatarRef {
  std::string h;           // 64 lower-case hex digits
  std::vector<uint8_t> s;  // the small WebP picture, 13 to 6,144 bytes
  std::optional<AvatarBlobRef> blob;
  friend bool operator==(const AvatarRef&, const AvatarRef&) = default;
};

inline constexpr size_t kAvatarRefMaxSmall = 6144;
inline constexpr int64_t kAvatarRefMaxLarge = 262144;

// Keys in the order h, s, b, k, n; `s` in padded standard base64.
std::string avatar_att_ref(const AvatarRef& ref);
// None for anything but "av1" pieces of key=value, a hash of 64 hex digits (any case; kept
// lower-cased), a small WebP within its bounds and, when b, k and n are all there, a decimal n.
// A blob part out of bounds (n not 1 to 262,144, b not 1 to 99 bytes) is dropped, the rest kept.
std::optional<AvatarRef> parse_avatar_ref(std::string_view text);

// REQUIRES: the repository lock, for both.
// The user's stored reference in that space; none when missing or not a reference.
std::optional<AvatarRef> avatar_ref_of(Repo& repo, std::string_view space_id,
                                       std::string_view user_id);
// The user's own photo as a reference, with the blob part given; none without a photo or
// without its small file.
std::optional<AvatarRef> my_avatar_with_file(Repo& repo, std::optional<AvatarBlobRef> blob);

// The space's stored references become those of the members given (user id, reference text as
// received; a text that does not read gives no entry), each member's small picture kept under
// its hash. Nothing is written and no notice queued when nothing changed; errors are not
// reported.
void update_avatar_refs(
    Repo& repo, std::string_view space_id,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& members);

// One stored reference: the space it came from, its member and the reference.
struct AvatarRefEntry {
  std::string space;
  std::string user;
  AvatarRef ref;
};
// The next reference after `from` (an index into `entries`) whose large picture should be
// fetched: not the own user's, with a blob part, not stored yet, its hash not taken before
// (it is taken now). None at the end.
std::optional<size_t> next_avatar_to_fetch(Repo& repo, const std::vector<AvatarRefEntry>& entries,
                                           size_t from, std::string_view own_user,
                                           std::set<std::string, std::less<>>& taken);

}  // namespace vell
