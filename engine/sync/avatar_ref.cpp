#include "engine/sync/avatar_ref.hpp"

#include <cstring>
#include <map>

#include "engine/sync/avatar_file.hpp"
#include "engine/sync/my_avatar.hpp"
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

void update_avatar_refs(
    Repo& repo, std::string_view space_id,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& members) {
  const std::string prefix = std::string(kAvatarRefPrefix) + std::string(space_id) + ":";
  std::map<std::string, std::string> stored;
  for (auto& [key, value] : kv_scan_prefix(repo.conn, prefix)) stored.emplace(key, value);
  std::map<std::string, std::string> wanted;
  for (const auto& [user, text] : members) {
    if (!text) continue;
    std::optional<AvatarRef> ref = parse_avatar_ref(*text);
    if (!ref) continue;
    (void)write_avatar_file(repo, ref->h, true, ref->s);
    wanted.insert_or_assign(prefix + user, *text);
  }
  if (wanted == stored) return;
  for (const auto& [key, value] : stored) {
    if (!wanted.contains(key)) (void)repo.conn.run("DELETE FROM kv WHERE key = ?1", key);
  }
  for (const auto& [key, value] : wanted) {
    auto it = stored.find(key);
    if (it == stored.end() || it->second != value)
      (void)repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", key, value);
  }
  repo_note_change(repo, RepoChange::team());
}

std::optional<size_t> next_avatar_to_fetch(Repo& repo, const std::vector<AvatarRefEntry>& entries,
                                           size_t from, std::string_view own_user,
                                           std::set<std::string, std::less<>>& taken) {
  for (size_t i = from; i < entries.size(); ++i) {
    const AvatarRefEntry& e = entries[i];
    if (e.user == own_user || !e.ref.blob) continue;
    if (read_avatar_file(repo.dir, e.ref.h, false)) continue;
    if (!taken.insert(e.ref.h).second) continue;
    return i;
  }
  return std::nullopt;
}

}  // namespace vell
