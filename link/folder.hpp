// The link data folder shared by all sibling apps, the manifests each app publishes in its
// "apps" folder, and the identification of the process that sent an incoming message.
//
// Everything here is outside input from other programs of this user: files are opened without
// following a final symbolic link and without blocking, only regular files are read, and never
// more than their limit plus one byte. A manifest names the program `launch_with_link` starts, so
// one (or an "apps" folder) owned by another user or writable by others is not listed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/record.hpp"
#include "link/error.hpp"
#include "link/tables.hpp"

namespace vell {

inline constexpr uint64_t kManifestMaxBytes = 65'536;

struct Manifest {
  uint32_t v = 1;
  std::string app;
  std::string version;
  std::vector<std::string> actions;
  std::optional<std::string> dbus;
  std::optional<std::string> pipe;
  std::string exe;
  std::vector<std::string> args;
  std::optional<std::string> scheme;
  VELL_RECORD(Manifest);
};

enum class LinkChannel : uint8_t { dbus_call, link_file };

struct LinkCaller {
  std::optional<std::string> exe_path;
  // Present only when the sender's executable is a listed manifest's: the sender is verified.
  std::optional<std::string> verified_app;
  std::optional<uint32_t> pid;
  LinkChannel channel = LinkChannel::dbus_call;
};

// `TESSARI_LINK_DIR` when it is an absolute path, else "tessaridge" under an absolute
// `XDG_DATA_HOME` or under "$HOME/.local/share"; none without any of them.
std::optional<std::filesystem::path> link_data_dir();
// "com.tessaridge.{Id}1".
std::string app_bus_name(const LinkApp& app);

std::expected<Manifest, LinkError> register_manifest(std::string_view app, std::string_view version,
                                                     const std::vector<std::string>& actions);
std::expected<std::filesystem::path, LinkError> save_manifest(const Manifest& manifest);
std::expected<std::filesystem::path, LinkError> write_manifest_file(
    const Manifest& manifest, const std::filesystem::path& apps_dir);
// The file's text: indented JSON, keys in table order, no line break at the end.
std::string manifest_to_json(const Manifest& manifest);

std::expected<Manifest, LinkError> read_manifest(const std::filesystem::path& path);
// The checks of a manifest file's bytes, `stem` being its name without the last extension.
std::expected<Manifest, LinkError> manifest_from_bytes(std::string_view bytes,
                                                       std::string_view stem);
// Valid installed manifests in table order; never an error.
std::vector<Manifest> list_manifests();
std::optional<Manifest> find_manifest(std::string_view app);

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// By the kernel's word only: the executable "/proc/{pid}/exe" names, against the manifests
// without arguments. What the process says of itself (its environment) is never asked.
LinkCaller identify_caller(LinkChannel channel, uint32_t pid,
                           const std::vector<Manifest>& manifests);
LinkCaller identify_caller_by_pid(LinkChannel channel, uint32_t pid);

// ---- Bounded reading of outside files, shared with the transit folder ----------------------

// The whole regular file behind `fd`, refused with `too_big` (its size) past `limit` bytes;
// at most limit + 1 bytes are ever read.
std::expected<std::string, LinkError> read_fd_bounded(int fd, uint64_t limit);
// The same with the descriptor's status already taken.
std::expected<std::string, LinkError> read_regular_bounded(int fd, const struct stat& st,
                                                           uint64_t limit);
// Opened O_NOFOLLOW|O_NONBLOCK (a FIFO never blocks), then as above.
std::expected<std::string, LinkError> read_file_bounded(const std::filesystem::path& path,
                                                        uint64_t limit);

}  // namespace vell
