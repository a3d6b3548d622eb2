#include "engine/avatar/avatar_ref.hpp"

#include <cstring>
#include <map>

#include "engine/avatar/files.hpp"
#include "engine/avatar/my_avatar.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/store/kv.hpp"
#include "engine/text/decimal.hpp"

namespace vell {

namespace {

bool small_webp(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 13 && bytes.size() <= kAvatarRefMaxSmall &&
         std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

}  // namespace

std::string avatar_att_ref(const AvatarRef& ref) {
  std::string text = "av1;h=" + ref.h + ";s=" + b64_encode(ref.s);
  if (ref.blob) {
    text += ";b=" + ref.blob->b + ";k=" + ref.blob->k + ";n=" + std::to_string(ref.blob->n);
  }
  return text;
}

std::optional<AvatarRef> parse_avatar_ref(std::string_view text) {
  const size_t first = text.find(';');
  if (first == std::string_view::npos || text.substr(0, first) != "av1") return std::nullopt;
  std::map<std::string_view, std::string_view> values;
  size_t start = first + 1;
  for (;;) {
    const size_t semi = text.find(';', start);
    const std::string_view piece =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    values[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  AvatarRef ref;
  std::optional<std::string_view> h = value("h");
  if (!h) return std::nullopt;
  ref.h = std::string(*h);
  for (char& c : ref.h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!avatar_hash_valid(ref.h)) return std::nullopt;
  std::optional<std::string_view> s = value("s");
  if (!s) return std::nullopt;
  CryptoResult<std::vector<uint8_t>> small = b64_decode(*s);
  if (!small || !small_webp(*small)) return std::nullopt;
  ref.s = std::move(*small);
  std::optional<std::string_view> b = value("b");
  std::optional<std::string_view> k = value("k");
  std::optional<std::string_view> n = value("n");
  if (b && k && n) {
    std::optional<uint64_t> size = unsigned_decimal(*n);
    if (!size) return std::nullopt;
    if (*size >= 1 && *size <= static_cast<uint64_t>(kAvatarRefMaxLarge) && !b->empty() &&
        b->size() <= 99) {
      ref.blob = AvatarBlobRef{std::string(*b), std::string(*k), static_cast<int64_t>(*size)};
    }
  }
  return ref;
}

std::optional<AvatarRef> avatar_ref_of(Repo& repo, std::string_view space_id,
                                       std::string_view user_id) {
  std::string key = std::string(kAvatarRefPrefix);
  key.append(space_id).append(":").append(user_id);
  std::optional<std::string> text = kv_get(repo.conn, key);
  if (!text) return std::nullopt;
  return parse_avatar_ref(*text);
}

std::optional<AvatarRef> my_avatar_with_file(Repo& repo, std::optional<AvatarBlobRef> blob) {
  const MyAvatar mine = my_avatar_state(repo);
  if (!mine.h) return std::nullopt;
  std::optional<std::vector<uint8_t>> small = read_avatar_file(repo.dir, *mine.h, true);
  if (!small) return std::nullopt;
  return AvatarRef{*mine.h, std::move(*small), std::move(blob)};
}

}  // namespace vell
