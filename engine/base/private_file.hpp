// Atomic, owner-only file replacement: the bytes go to a fresh temporary file beside the
// target (created exclusively, never through a symbolic link, mode 0600), are flushed to the
// disk, and the temporary file is renamed over the target; then the folder is flushed so the
// rename survives a crash. A reader sees the old content or the new one, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

}  // namespace vell
