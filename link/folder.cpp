#include "link/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "crdt/json_pretty.hpp"
#include "crdt/json_pull.hpp"
#include "crdt/rich_text.hpp"
#include "link/fd.hpp"
#include "link/message.hpp"

namespace vell {

VELL_RECORD_TABLE(Manifest, kObjectOnly, req<&Manifest::v>("v"), req<&Manifest::app>("app"),
                  req<&Manifest::version>("version"), def<&Manifest::actions>("actions"),
                  opt<&Manifest::dbus>("dbus"), opt<&Manifest::pipe>("pipe"),
                  req<&Manifest::exe>("exe"), def<&Manifest::args>("args"),
                  opt<&Manifest::scheme>("scheme"));

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

// Owned by this user and not writable by group or others.
bool ours(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<Manifest, LinkError> read_manifest_at(int dir_fd, const std::string& name) {
  LinkFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_errno(errno));
  if (!ours(st)) {
    return std::unexpected(LinkError::of(LinkErrorKind::denied, "manifiesto ajeno"));
  }
  auto bytes = read_regular_bounded(fd.get(), st, kManifestMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  const size_t dot = name.rfind('.');
  return manifest_from_bytes(*bytes, dot == std::string::npos ? name : name.substr(0, dot));
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = path.string();
  if (text.starts_with('/')) out.emplace_back("/");
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    pos = end + 1;
  }
  return out;
}

// `same_file` with the first path already resolved (none when it does not resolve).
bool same_file_as(const std::optional<fs::path>& canonical_a, const fs::path& a,
                  const fs::path& b) {
  std::error_code ec;
  const fs::path cb = fs::canonical(b, ec);
  if (canonical_a && !ec) return components(*canonical_a) == components(cb);
  return components(a) == components(b);
}

}  // namespace

std::expected<std::string, LinkError> read_fd_bounded(int fd, uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_errno(errno));
  return read_regular_bounded(fd, st, limit);
}

std::expected<std::string, LinkError> read_regular_bounded(int fd, const struct stat& st,
                                                           uint64_t limit) {
  if (!S_ISREG(st.st_mode))
    return std::unexpected(LinkError::of(LinkErrorKind::io, "no es un fichero"));
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return std::unexpected(LinkError::too_big(static_cast<uint64_t>(st.st_size)));
  }
  // The size may grow between the look and the read: never more than one byte past the limit.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) break;
      out.resize(std::min<uint64_t>(limit + 1, out.size() * 2 + 1));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return std::unexpected(LinkError::too_big(got));
  out.resize(got);
  return out;
}

std::expected<std::string, LinkError> read_file_bounded(const fs::path& path, uint64_t limit) {
  LinkFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_errno(errno));
  return read_fd_bounded(fd.get(), limit);
}

std::optional<fs::path> link_data_dir() {
  // A relative folder would put every manifest and message under whatever the working folder
  // happens to be; it is ignored like a relative XDG_DATA_HOME.
  if (const char* dir = env("TESSARI_LINK_DIR"); dir && dir[0] == '/') return fs::path(dir);
  fs::path base;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = env("HOME")) {
    base = fs::path(home) / ".local/share";
  } else {
    return std::nullopt;
  }
  return base / "tessaridge";
}

std::string app_bus_name(const LinkApp& app) {
  std::string id(app.id);
  if (!id.empty() && id[0] >= 'a' && id[0] <= 'z') id[0] = static_cast<char>(id[0] - 32);
  return "com.tessaridge." + id + "1";
}

std::expected<Manifest, LinkError> register_manifest(std::string_view app, std::string_view version,
                                                     const std::vector<std::string>& actions) {
  const LinkApp* entry = find_app(app);
  if (!entry) return std::unexpected(LinkError::of(LinkErrorKind::unknown_app, std::string(app)));
  for (const std::string& action : actions) {
    if (!app_serves(*entry, action)) {
      return std::unexpected(LinkError::of(LinkErrorKind::not_served, action));
    }
  }
  Manifest m;
  const char* flatpak = env("FLATPAK_ID");
  if (flatpak && entry->flatpak_id && is_valid_utf8(flatpak)) {
    m.exe = "/usr/bin/flatpak";
    m.args = {"run", flatpak};
  } else if (const char* appimage = env("APPIMAGE")) {
    m.exe = utf8_lossy(appimage);
  } else {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(io_error(ec));
    m.exe = utf8_lossy(self.string());
  }
  m.app = std::string(entry->id);
  m.version = std::string(version);
  m.actions = actions;
  m.dbus = app_bus_name(*entry);
  if (entry->scheme) m.scheme = std::string(*entry->scheme);
  return m;
}

std::string manifest_to_json(const Manifest& m) {
  JsonObject o;
  o.push_back_unchecked("v", JsonValue(m.v));
  o.push_back_unchecked("app", JsonValue(m.app));
  o.push_back_unchecked("version", JsonValue(m.version));
  JsonArray actions(m.actions.begin(), m.actions.end());
  o.push_back_unchecked("actions", JsonValue(std::move(actions)));
  if (m.dbus) o.push_back_unchecked("dbus", JsonValue(*m.dbus));
  if (m.pipe) o.push_back_unchecked("pipe", JsonValue(*m.pipe));
  o.push_back_unchecked("exe", JsonValue(m.exe));
  if (!m.args.empty()) {
    JsonArray args(m.args.begin(), m.args.end());
    o.push_back_unchecked("args", JsonValue(std::move(args)));
  }
  if (m.scheme) o.push_back_unchecked("scheme", JsonValue(*m.scheme));
  return json_to_pretty(JsonValue(std::move(o)));
}

std::expected<fs::path, LinkError> save_manifest(const Manifest& manifest) {
  auto dir = link_data_dir();
  if (!dir) return std::unexpected(LinkError::of(LinkErrorKind::io, "sin carpeta de datos"));
  return write_manifest_file(manifest, *dir / "apps");
}

std::expected<fs::path, LinkError> write_manifest_file(const Manifest& manifest,
                                                       const fs::path& apps_dir) {
  // The app names the file: only an id of the table, never a path.
  if (!find_app(manifest.app)) {
    return std::unexpected(LinkError::of(LinkErrorKind::unknown_app, manifest.app));
  }
  std::error_code ec;
  fs::create_directories(apps_dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  const fs::path final_path = apps_dir / (manifest.app + ".json");
  const fs::path temp = apps_dir / ("." + manifest.app + ".json." + std::to_string(::getpid()));
  const std::string bytes = manifest_to_json(manifest);
  {
    LinkFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(io_error_errno(errno));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(io_error_errno(n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) return std::unexpected(io_error_errno(errno));
  }
  fs::rename(temp, final_path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return final_path;
}

std::expected<Manifest, LinkError> manifest_from_bytes(std::string_view bytes,
                                                       std::string_view stem) {
  if (bytes.size() > kManifestMaxBytes) return std::unexpected(LinkError::too_big(bytes.size()));
  auto value = json_from_slice(bytes);
  if (!value) return std::unexpected(LinkError::of(LinkErrorKind::bad_json, value.error().text()));
  auto member = [](const JsonRepeatedKey& r) {
    return r.depth == 0 && record_has_field(Manifest::record_desc(), r.key);
  };
  if (auto repeated = repeated_member(bytes, member)) return std::unexpected(std::move(*repeated));
  auto m = from_json_bytes<Manifest>(bytes);
  if (!m) return std::unexpected(LinkError::of(LinkErrorKind::bad_json, m.error().text()));
  if (m->v != 1) return std::unexpected(LinkError::unsupported_version(m->v));
  if (!find_app(m->app)) return std::unexpected(LinkError::of(LinkErrorKind::unknown_app, m->app));
  if (!is_valid_utf8(stem) || stem != m->app) {
    return std::unexpected(
        LinkError::of(LinkErrorKind::bad_json, "el nombre del fichero no es el de la app"));
  }
  return std::move(*m);
}

std::expected<Manifest, LinkError> read_manifest(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  LinkFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_errno(errno));
  return read_manifest_at(dir.get(), path.filename().string());
}

namespace {

// What a manifest file was when it was last read: a file of the same identity, size, change
// and modification times (a rewrite renames a new file over it, a chmod or chown changes its
// change time) holds the same manifest, so only files that changed are read and parsed again.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct ManifestCache {
  std::mutex mu;
  std::map<std::string, std::pair<FileStamp, Manifest>, std::less<>> by_path;
};

ManifestCache& manifest_cache() {
  static ManifestCache* cache = new ManifestCache();
  return *cache;
}

// A listed manifest with the identity of its program.
struct Listed {
  Manifest manifest;
  dev_t exe_dev = 0;
  ino_t exe_ino = 0;
};

std::optional<Manifest> cached_manifest_at(int dir_fd, const fs::path& apps,
                                           const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || !ours(st)) return std::nullopt;
  const std::string key = (apps / name).string();
  ManifestCache& cache = manifest_cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.by_path.find(key);
    if (it != cache.by_path.end() && it->second.first == stamp_of(st)) return it->second.second;
  }
  // Read at the descriptor opened now; its own status is the one remembered.
  LinkFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !ours(opened)) return std::nullopt;
  auto bytes = read_regular_bounded(fd.get(), opened, kManifestMaxBytes);
  if (!bytes) return std::nullopt;
  const size_t dot = name.rfind('.');
  auto manifest =
      manifest_from_bytes(*bytes, dot == std::string::npos ? name : name.substr(0, dot));
  if (!manifest) return std::nullopt;
  std::lock_guard lock(cache.mu);
  cache.by_path[key] = {stamp_of(opened), *manifest};
  return std::move(*manifest);
}

std::vector<Listed> list_manifests_with_programs() {
  std::vector<Listed> out;
  auto data = link_data_dir();
  if (!data) return out;
  const fs::path apps = *data / "apps";
  const int dir_fd = ::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return out;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return out;
  }
  struct stat st {};
  if (::fstat(dir_fd, &st) == 0 && ours(st)) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      const size_t dot = name.rfind('.');
      if (name == ".." || name.starts_with('.') || dot == std::string::npos ||
          name.substr(dot + 1) != "json") {
        continue;
      }
      std::optional<Manifest> manifest = cached_manifest_at(dir_fd, apps, name);
      if (!manifest) continue;
      // The program's status is asked afresh every time: it may have been removed.
      struct stat exe {};
      if (::stat(manifest->exe.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode)) continue;
      out.push_back(Listed{std::move(*manifest), exe.st_dev, exe.st_ino});
    }
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    return app_index(a.manifest.app).value_or(SIZE_MAX) <
           app_index(b.manifest.app).value_or(SIZE_MAX);
  });
  return out;
}

}  // namespace

std::vector<Manifest> list_manifests() {
  std::vector<Manifest> out;
  for (Listed& listed : list_manifests_with_programs()) out.push_back(std::move(listed.manifest));
  return out;
}

std::optional<Manifest> find_manifest(std::string_view app) {
  for (Manifest& m : list_manifests()) {
    if (m.app == app) return std::move(m);
  }
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ca = fs::canonical(a, ec);
  return same_file_as(ec ? std::nullopt : std::optional<fs::path>(ca), a, b);
}

LinkCaller identify_caller(LinkChannel channel, uint32_t pid,
                           const std::vector<Manifest>& manifests) {
  LinkCaller caller;
  caller.pid = pid;
  caller.channel = channel;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return caller;
  caller.exe_path = utf8_lossy(exe.string());
  const fs::path resolved = fs::canonical(exe, ec);
  const std::optional<fs::path> canonical_exe = ec ? std::nullopt : std::optional(resolved);
  for (const Manifest& m : manifests) {
    if (m.args.empty() && same_file_as(canonical_exe, exe, m.exe)) {
      caller.verified_app = m.app;
      break;
    }
  }
  return caller;
}

LinkCaller identify_caller_by_pid(LinkChannel channel, uint32_t pid) {
  // Only a manifest whose program is the caller's very file is compared by path: the others
  // cost one status each, not a resolution of every component of their paths.
  struct stat running {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) {
    return identify_caller(channel, pid, {});
  }
  std::vector<Manifest> candidates;
  for (Listed& listed : list_manifests_with_programs()) {
    if (listed.exe_dev == running.st_dev && listed.exe_ino == running.st_ino) {
      candidates.push_back(std::move(listed.manifest));
    }
  }
  return identify_caller(channel, pid, candidates);
}

}  // namespace vell
