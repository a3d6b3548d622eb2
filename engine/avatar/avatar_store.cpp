#include "engine/avatar/avatar_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/avatar/files.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

constexpr std::string_view kMyAvatarKey = "avatar.mine";

bool webp_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 13) return false;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), 12);
  return head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP";
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Created or truncated, every byte written, then closed; the first failure's text.
std::expected<void, std::string> write_whole(const std::filesystem::path& path,
                                             std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(system_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(system_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_avatar_file(const Repo& repo, std::string_view hash,
                                                   bool small, std::span<const uint8_t> bytes) {
  if (!webp_bytes(bytes)) return std::unexpected(std::string("not webp"));
  if (!small && hex_lower(sha256(bytes)) != hash)
    return std::unexpected(std::string("avatar hash mismatch"));
  std::optional<std::filesystem::path> path = avatar_file_path(repo.dir, hash, small);
  if (!path) return std::unexpected(std::string("bad avatar hash"));
  std::error_code ec;
  if (std::filesystem::is_regular_file(*path, ec)) return {};
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::path part = *path;
  part.replace_extension(".part");
  if (auto written = write_whole(part, bytes); !written) return written;
  std::filesystem::rename(part, *path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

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
  DbResult<void> written =
      repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", kMyAvatarKey, json);
  repo_note_change(repo, RepoChange::team());
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> save_my_avatar(Repo& repo,
                                                const std::optional<AvatarPhotoFiles>& photo) {
  MyAvatar state;
  if (photo) {
    if (auto large = write_avatar_file(repo, photo->hash, false, photo->large); !large) return large;
    if (auto small = write_avatar_file(repo, photo->hash, true, photo->small); !small) return small;
    state.h = std::string(photo->hash);
  }
  state.at = now_ms();
  state.pending = true;
  return store_my_avatar(repo, state);
}

}  // namespace vell
