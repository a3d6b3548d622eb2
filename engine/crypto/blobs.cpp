#include "engine/crypto/blobs.hpp"

#include "engine/base/fmt.hpp"

namespace vell {
namespace {

std::string chunk_aad(std::string_view blob_id, uint64_t index, uint64_t count) {
  return fmt::format("vellnote/v2/blob|{}|{}|{}", blob_id, index, count);
}

}  // namespace

std::expected<BlobKeyAndId, std::error_code> blob_key_and_id(const SpaceKeys& keys,
                                                             const BlobReader& read) {
  HmacSha256 key_mac(keys.blob_key);
  HmacSha256 id_mac(keys.blob_id_key);
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    std::expected<size_t, std::error_code> n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const ByteView piece = ByteView(buffer).first(std::min(*n, buffer.size()));
    key_mac.update(piece);
    id_mac.update(piece);
  }
  secure_wipe(buffer);
  Sha256Digest key = key_mac.finish();
  BlobKeyAndId out{SecretBytes(ByteView(key)), b64url_encode(id_mac.finish())};
  secure_wipe(key);
  return out;
}

BlobKeyAndId blob_key_and_id_of(const SpaceKeys& keys, ByteView content) {
  size_t at = 0;
  auto result =
      blob_key_and_id(keys, [&](std::span<uint8_t> out) -> std::expected<size_t, std::error_code> {
        const size_t n = std::min(out.size(), content.size() - at);
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
      });
  return std::move(*result);
}

uint64_t blob_chunk_count(uint64_t size) {
  return size == 0 ? 1 : (size + kBlobChunkSize - 1) / kBlobChunkSize;
}

std::vector<uint8_t> seal_space_blob(ByteView key, std::string_view blob_id, uint64_t index,
                                     uint64_t count, ByteView plaintext) {
  const auto nonce = random_nonce();
  return aes_gcm_seal(key, plaintext, bytes_of(chunk_aad(blob_id, index, count)), nonce);
}

CryptoResult<std::vector<uint8_t>> open_space_blob(ByteView key, std::string_view blob_id,
                                                   uint64_t index, uint64_t count,
                                                   ByteView sealed) {
  if (sealed.size() < AES_GCM_NONCE_LEN + AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError::auth("sealed data too short"));
  return aes_gcm_open(key, sealed.first(AES_GCM_NONCE_LEN), sealed.subspan(AES_GCM_NONCE_LEN),
                      bytes_of(chunk_aad(blob_id, index, count)));
}

}  // namespace vell
