// Profile photos on disk: "avatars/{hash}.webp" and "avatars/{hash}-64.webp" in the data
// folder. The hash names the file, so it is taken only as 64 lower-case hex digits: anything
// else could name a path outside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The photo ready to store: the large (256 x 256) and small (64 x 64) WebP files and the
// SHA-256 of the large one in lower-case hex, which names both.
struct AvatarPictures {
  std::vector<uint8_t> large;
  std::vector<uint8_t> small;
  std::string hash;
};

// The SHA-256 of the bytes in lower-case hex: the name of a large picture.
std::string sha256_hex(std::span<const uint8_t> bytes);

bool avatar_hash_valid(std::string_view hash);
// None for a hash that is not 64 lower-case hex digits.
std::optional<std::filesystem::path> avatar_file_path(const std::filesystem::path& data_dir,
                                                      std::string_view hash, bool small);
// The picture's bytes only when it is a WebP file (longer than 12 bytes, "RIFF" then "WEBP"
// at bytes 8 to 11); none for a missing file, a read error or another format.
std::optional<std::vector<uint8_t>> read_avatar_file(const std::filesystem::path& data_dir,
                                                     std::string_view hash, bool small);

}  // namespace vell
