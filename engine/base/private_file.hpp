// Atomic, owner-only file replacement: the bytes go to a fresh temporary file beside the
// target (created exclusively, never through a symbolic link, mode 0600), are flushed to the
// disk, and the temporary file is renamed over the target; then the folder is flushed so the
// rename survives a crash. A reader sees the old content or the new one, never a mix.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vell {

// The operating system's text for an errno value: "{strerror} (os error {n})".
std::string os_error_text(int err);

// Writes all `len` bytes to `fd`, resuming after interruptions and short writes. Errors are
// the operating system's.
std::expected<void, std::string> write_all(int fd, const uint8_t* data, size_t len);

// Replaces `path` with `bytes` through the temporary file ".{file name}.tmp" in the same
// folder ("f" stands for a missing or non-UTF-8 file name). The folder is created with its
// parents when missing. A temporary file left by an earlier failure is replaced, not reused.
// Errors are the operating system's; after a failure the temporary file may remain.
std::expected<void, std::string> write_file_private(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The same through the given temporary path, which must lie in the target's folder.
std::expected<void, std::string> write_file_private_via(const std::filesystem::path& path,
                                                        const std::filesystem::path& tmp,
                                                        std::string_view bytes);

// Fills a fresh descriptor; an error stops the replacement.
using FileFiller = std::function<std::expected<void, std::string>(int fd)>;

// The general form: `tmp` (in the target's folder; a leftover or a link there is removed, never
// followed) is created 0600, filled, given `mode`, flushed and renamed over `path`. The folder
// must exist.
std::expected<void, std::string> replace_file_via(const std::filesystem::path& path,
                                                  const std::filesystem::path& tmp,
                                                  const FileFiller& fill, mode_t mode = 0600);

// Opens `path` for reading only when it is itself a regular file: a symbolic link (even one to
// a regular file), a folder, a FIFO or a device is refused with the system's error. The
// descriptor is the caller's to close.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

// Copies the regular file `source` (opened as `open_regular_file` does) to `out`.
std::expected<void, std::string> copy_regular_file_to_fd(const std::filesystem::path& source,
                                                         int out);

}  // namespace vell
