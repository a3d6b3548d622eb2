// The attachment commands: adding a file or bytes to a page, opening an attachment in the
// desktop's application for it, and saving a copy where the user chose.
//
// Attachments come from other members as often as from the user, so an attachment's name never
// becomes a path of its own: the copy handed to another program lives in a private folder of a
// fresh name, and is written only where nothing was before.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/commands/commands.hpp"
#include "desktop/shell/sessions.hpp"

namespace vell {

class CommandRegistry;
struct AppHandle;

// The MIME type that a name's extension suggests (ASCII case ignored), or
// "application/octet-stream". The extension follows the last "." of the last path component
// when that dot is not the component's first character.
std::string_view mime_from_extension(std::string_view name);

// Width and height read from the first bytes of a PNG, GIF, WebP or JPEG, or none. (Named apart
// from engine/io's sniff_image_size, whose result differs: under one name the linker bound the
// ENEX import's calls to this one.)
std::optional<std::pair<uint32_t, uint32_t>> sniff_attachment_image_size(
    std::span<const uint8_t> bytes);
// The head of a file that `sniff_attachment_image_size` looks at when the content is a path.
inline constexpr size_t kSniffHeadBytes = 1 << 20;

// The largest content a `?bytes` call may carry.
inline constexpr uint64_t kMaxBytesPayload = 268'435'456;
inline constexpr std::string_view kBytesPayloadTooLarge = kBytesBodyTooLarge;

struct LocalAttachment {
  std::filesystem::path path;
  std::string name;
};

// The attachment's file on this device, downloaded through the account's running sync engine
// when it is not here yet: "no such attachment", "not downloaded", or the download's failure.
// Blocking; not on a worker of the state's runtime.
std::expected<LocalAttachment, std::string> make_attachment_local(const AppContext& ctx,
                                                                  std::string_view account,
                                                                  std::string_view page,
                                                                  std::string_view attachment);

// ---- Copies handed to other programs --------------------------------------------------------

// The folder that holds the copies of this user: "vellnote-open" in XDG_RUNTIME_DIR when that
// is the user's own private folder, else a fresh mkdtemp folder in the temporary folder. Made
// 0700 and checked to be ours and no link; the same folder for the whole run.
std::expected<std::filesystem::path, std::string> open_copies_root();
// Writes `source` as a fresh 0600 file named `file_name` inside a new subfolder of `root`
// (O_EXCL | O_NOFOLLOW: nothing that was there is followed or reused). The copy's path.
std::expected<std::filesystem::path, std::string> write_open_copy(
    const std::filesystem::path& root, const std::filesystem::path& source,
    std::string_view file_name);
// Removes the subfolders of `root` last changed more than a day before `now`.
void sweep_open_copies(const std::filesystem::path& root,
                       std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

inline constexpr std::string_view kPathNotPicked = "ruta no elegida";

// ---- Writing files the user chose -----------------------------------------------------------

inline constexpr std::string_view kDataFolderRefused = "no se puede guardar en la carpeta de datos";

// Writes the bytes of `fill` to `dest` through a temporary file beside it, renamed over the
// destination once complete, so a failure leaves the old content and a destination that is
// the source itself is never emptied first. Refuses a destination inside `data_dir`.
std::expected<void, std::string> replace_file_atomically(
    const std::filesystem::path& dest, const std::filesystem::path& data_dir,
    const std::function<std::expected<void, std::string>(int fd)>& fill);

// add_attachment, open_attachment, save_attachment_as.
void register_attachment_commands(CommandRegistry& registry);

}  // namespace vell
