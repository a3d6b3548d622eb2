#include "engine/sync/keys_profile.hpp"

#include <fmt/format.h>

namespace vell {

namespace {

std::string profile_aad(const SpaceKeys& keys, std::string_view user_id) {
  return fmt::format("vellnote/v2/profile|{}|{}|{}", keys.space_id, user_id, keys.epoch);
}

}  // namespace

std::string seal_member_profile(const SpaceKeys& keys, std::string_view user_id,
                                const MemberProfile& profile) {
  const std::string json = record_to_json(profile);
  return seal_to_text(keys.meta_key, bytes_of(json), bytes_of(profile_aad(keys, user_id)));
}

CryptoResult<MemberProfile> open_member_profile(const SpaceKeys& keys, std::string_view user_id,
                                                std::string_view sealed_text) {
  CryptoResult<std::vector<uint8_t>> plain =
      open_sealed_text(keys.meta_key, sealed_text, bytes_of(profile_aad(keys, user_id)));
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto profile = from_json_bytes<MemberProfile>(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!profile) return std::unexpected(CryptoError::auth(profile.error().text()));
  return std::move(*profile);
}

}  // namespace vell
