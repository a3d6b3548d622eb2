#include "engine/sync/avatar_file.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "engine/crypto/primitives.hpp"

namespace vell {

bool avatar_hash_valid(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::filesystem::path> avatar_file_path(const std::filesystem::path& data_dir,
                                                      std::string_view hash, bool small) {
  if (!avatar_hash_valid(hash)) return std::nullopt;
  std::string name(hash);
  name += small ? "-64.webp" : ".webp";
  return data_dir / "avatars" / name;
}

std::optional<std::vector<uint8_t>> read_avatar_file(const std::filesystem::path& data_dir,
                                                     std::string_view hash, bool small) {
  std::optional<std::filesystem::path> path = avatar_file_path(data_dir, hash, small);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() <= 12) return std::nullopt;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), 12);
  if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WEBP") return std::nullopt;
  return bytes;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace vell
