/*
 * Stores the user's own photo, as files plus one key-value entry, and builds the avatar data that
 * the page shows. save_my_avatar writes both pictures through write_avatar_file and only then
 * stores the state, so a stored hash follows successful writes. avatars_view_data reads that state
 * for the user and the stored references for everyone else, whose small pictures come from the
 * reference and large ones from disk.
 */
#include "engine/sync/my_avatar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "crdt/snapshot.hpp"
#include "engine/sync/avatar_ref.hpp"
#include "engine/sync/avatar_file.hpp"
#include "engine/base/private_file.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

bool is_webp(std::span<const uint8_t> bytes) {
  // The length test comes first and keeps both comparisons inside the buffer. Bytes 4 to 7 hold
  // the RIFF size, which is not checked.
  return bytes.size() >= 13 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}


std::string webp_data_url(std::span<const uint8_t> bytes) {
  return "data:image/webp;base64," + base64_encode(bytes);
}

}  // namespace

MyAvatar my_avatar_state(Repo& repo) {
  std::optional<std::string> text = kv_get(repo.conn, kMyAvatarKey);
  if (!text) return {};
  auto state = from_json_text<MyAvatar>(*text);
  if (!state) return {};
  return std::move(*state);
}

std::expected<void, std::string> store_my_avatar(Repo& repo, const MyAvatar& state) {
  std::string json;
  my_avatar_to_json(state, json);
  // The whole state is one row, so hash, time and pending flag change together.
  auto written = repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", kMyAvatarKey, json);
  repo_note_change(repo, RepoChange::team());
  if (!written) return std::unexpected(written.error().short_text());
  return {};
}

std::expected<void, std::string> write_avatar_file(Repo& repo, std::string_view hash, bool small,
                                                   std::span<const uint8_t> bytes) {
  if (!is_webp(bytes)) return std::unexpected(std::string("not webp"));
  // A small picture is filed under the hash of the large one, so its own bytes cannot be checked
  // against the name.
  if (!small && sha256_hex(bytes) != hash) return std::unexpected(std::string("avatar hash mismatch"));
  // Hashes come from other members too: only 64 hex digits name a file.
  std::optional<std::filesystem::path> path = avatar_file_path(repo.dir, hash, small);
  if (!path) return std::unexpected(std::string("avatar hash mismatch"));
  std::error_code ec;
  // Present files are kept without comparing contents. An error in this test counts as absent, and
  // the steps below then report what fails.
  if (std::filesystem::is_regular_file(*path, ec)) return {};
  // Only this user reads the pictures of the people it works with.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Set on every new write, so a folder that already existed with wider permissions is narrowed
  // too.
  std::filesystem::permissions(path->parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::path part = *path;
  // The temporary name stays in the same folder, so the rename onto the final name does not cross
  // file systems.
  part.replace_extension("part");
  return write_file_private_via(
      *path, part,
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> save_my_avatar(Repo& repo, const std::optional<AvatarPictures>& pictures) {
  MyAvatar state;
  if (pictures) {
    // The large picture goes first because it is the one that proves the hash; a mismatch stops
    // before the small file is written.
    if (auto w = write_avatar_file(repo, pictures->hash, false, pictures->large); !w) return w;
    if (auto w = write_avatar_file(repo, pictures->hash, true, pictures->small); !w) return w;
    state.h = pictures->hash;
  }
  // A clock set before 1970 gives a negative time, which is stored as 0.
  state.at = std::max<int64_t>(0, repo_now_ms(repo));
  // Removing the photo is pending as well: h is then empty, and that change also has to be
  // published.
  state.pending = true;
  return store_my_avatar(repo, state);
}

std::optional<AvatarViewEntry> avatar_view_entry(Repo& repo, std::string_view hash) {
  std::optional<std::vector<uint8_t>> small = read_avatar_file(repo.dir, hash, true);
  if (!small) return std::nullopt;
  AvatarViewEntry entry;
  entry.h = std::string(hash);
  entry.small = webp_data_url(*small);
  if (std::optional<std::vector<uint8_t>> large = read_avatar_file(repo.dir, hash, false)) {
    entry.large = webp_data_url(*large);
  }
  return entry;
}

std::map<std::string, AvatarViewEntry> avatars_view_data(Repo& repo) {
  std::map<std::string, AvatarViewEntry> out;
  // Other users' references by user id, from every space ("{space}:{user}"). A member's small
  // picture is the one its own reference carries: a file under a hash may have come from
  // another member naming that hash.
  std::map<std::string, std::vector<AvatarRef>> refs;
  for (auto& [key, value] : kv_scan_prefix(repo.conn, kAvatarRefPrefix)) {
    const std::string_view rest = std::string_view(key).substr(kAvatarRefPrefix.size());
    // For the key "avatar.ref:s1:u7" the rest is "s1:u7" and the user is "u7". Splitting at the
    // first colon lets a user id contain colons, but not a space id.
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string user(rest.substr(colon + 1));
    if (user == repo.user_id) continue;
    // A user enters the map only with a parsed reference, so no list in refs is empty.
    if (std::optional<AvatarRef> ref = parse_avatar_ref(value)) refs[user].push_back(std::move(*ref));
  }
  const MyAvatar mine = my_avatar_state(repo);
  if (mine.h) {
    if (auto entry = avatar_view_entry(repo, *mine.h)) out.emplace(repo.user_id, std::move(*entry));
  }
  auto large_here = [&](const std::string& h) {
    std::optional<std::filesystem::path> large = avatar_file_path(repo.dir, h, false);
    std::error_code ec;
    // A failed lookup counts as not here; it only lowers the hash in the order below.
    return large && std::filesystem::is_regular_file(*large, ec);
  };
  for (auto& [user, list] : refs) {
    std::stable_sort(list.begin(), list.end(),
                     [](const AvatarRef& x, const AvatarRef& y) { return x.h < y.h; });
    // std::unique drops only neighbours, so it relies on the sort above. Of equal hashes from
    // several spaces, the first one scanned stays.
    list.erase(std::unique(list.begin(), list.end(),
                           [](const AvatarRef& x, const AvatarRef& y) { return x.h == y.h; }),
               list.end());
    // Keeps the hash order within both groups: with a, b and c, and large files for b and c, the
    // order becomes b, c, a and b is shown.
    std::stable_partition(list.begin(), list.end(),
                          [&](const AvatarRef& r) { return large_here(r.h); });
    const AvatarRef& shown = list.front();
    AvatarViewEntry entry;
    entry.h = shown.h;
    entry.small = webp_data_url(shown.s);
    // If no large file can be read, the entry still goes out with its small picture alone.
    if (std::optional<std::vector<uint8_t>> large = read_avatar_file(repo.dir, shown.h, false)) {
      entry.large = webp_data_url(*large);
    }
    out.emplace(user, std::move(entry));
  }
  return out;
}

}  // namespace vell
