#include "engine/avatar/my_avatar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "crdt/snapshot.hpp"
#include "engine/avatar/avatar_ref.hpp"
#include "engine/avatar/files.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

bool is_webp(std::span<const uint8_t> bytes) {
  return bytes.size() >= 13 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

std::string os_error() { return std::error_code(errno, std::generic_category()).message(); }

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = os_error();
      ::close(fd);
      return std::unexpected(std::move(text));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error());
  return {};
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
  auto written = repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", kMyAvatarKey, json);
  repo_note_change(repo, RepoChange::team());
  if (!written) return std::unexpected(written.error().short_text());
  return {};
}

std::expected<void, std::string> write_avatar_file(Repo& repo, std::string_view hash, bool small,
                                                   std::span<const uint8_t> bytes) {
  if (!is_webp(bytes)) return std::unexpected(std::string("not webp"));
  if (!small && sha256_hex(bytes) != hash) return std::unexpected(std::string("avatar hash mismatch"));
  // Hashes come from other members too: only 64 hex digits name a file.
  std::optional<std::filesystem::path> path = avatar_file_path(repo.dir, hash, small);
  if (!path) return std::unexpected(std::string("avatar hash mismatch"));
  std::error_code ec;
  if (std::filesystem::is_regular_file(*path, ec)) return {};
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::path part = *path;
  part.replace_extension("part");
  if (auto written = write_file(part, bytes); !written) return written;
  std::filesystem::rename(part, *path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> save_my_avatar(Repo& repo, const std::optional<AvatarPictures>& pictures) {
  MyAvatar state;
  if (pictures) {
    if (auto w = write_avatar_file(repo, pictures->hash, false, pictures->large); !w) return w;
    if (auto w = write_avatar_file(repo, pictures->hash, true, pictures->small); !w) return w;
    state.h = pictures->hash;
  }
  state.at = std::max<int64_t>(0, repo_now_ms(repo));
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
  // Other users' hashes by user id, from their references in every space ("{space}:{user}").
  std::map<std::string, std::vector<std::string>> hashes;
  for (auto& [key, value] : kv_scan_prefix(repo.conn, kAvatarRefPrefix)) {
    const std::string_view rest = std::string_view(key).substr(kAvatarRefPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string user(rest.substr(colon + 1));
    if (user == repo.user_id) continue;
    if (std::optional<AvatarRef> ref = parse_avatar_ref(value)) {
      hashes[user].push_back(std::move(ref->h));
    }
  }
  const MyAvatar mine = my_avatar_state(repo);
  if (mine.h) {
    if (auto entry = avatar_view_entry(repo, *mine.h)) out.emplace(repo.user_id, std::move(*entry));
  }
  for (auto& [user, list] : hashes) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::stable_partition(list.begin(), list.end(), [&](const std::string& h) {
      std::optional<std::filesystem::path> large = avatar_file_path(repo.dir, h, false);
      std::error_code ec;
      return large && std::filesystem::is_regular_file(*large, ec);
    });
    for (const std::string& h : list) {
      if (auto entry = avatar_view_entry(repo, h)) {
        out.emplace(user, std::move(*entry));
        break;
      }
    }
  }
  return out;
}

}  // namespace vell
