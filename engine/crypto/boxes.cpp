#include "engine/crypto/boxes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "crdt/panic.hpp"

namespace vell {
namespace {

constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint16_t kAeadAes256Gcm = 0x0002;
constexpr std::string_view kVersionLabel = "HPKE-v1";

void append(std::vector<uint8_t>& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm).
SecretBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  std::vector<uint8_t> input;
  input.reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  append(input, bytes_of(kVersionLabel));
  append(input, suite);
  append(input, bytes_of(label));
  append(input, ikm);
  // An empty salt is HMAC's zero key, as RFC 5869 asks.
  const Sha256Digest prk = hmac_sha256(salt, input);
  secure_wipe(input);
  return SecretBytes(ByteView(prk));
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label
// || info, L); every length asked for here fits in one block.
SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                           size_t length) {
  if (length > 32) VELL_PANIC("HPKE length");
  std::vector<uint8_t> input;
  input.push_back(static_cast<uint8_t>(length >> 8));
  input.push_back(static_cast<uint8_t>(length & 0xff));
  append(input, bytes_of(kVersionLabel));
  append(input, suite);
  append(input, bytes_of(label));
  append(input, info);
  input.push_back(0x01);
  Sha256Digest block = hmac_sha256(prk, input);
  SecretBytes out(ByteView(block).first(length));
  secure_wipe(block);
  return out;
}

// ExtractAndExpand of the KEM over dh and enc || pkR.
SecretBytes kem_shared_secret(ByteView dh, ByteView enc, ByteView recipient_public) {
  const SecretBytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  std::vector<uint8_t> context(enc.begin(), enc.end());
  append(context, recipient_public);
  return labeled_expand(kKemSuite, prk, "shared_secret", context, 32);
}

// The ephemeral key's input comes straight from the operating system: a box must stay
// unlinkable to every other, whatever random source the thread was given.
void os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      VELL_PANIC("getrandom");
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

X25519KeyPair hpke_derive_key_pair(ByteView ikm) {
  const SecretBytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  X25519KeyPair pair;
  pair.secret = labeled_expand(kKemSuite, prk, "sk", {}, X25519_KEY_LEN);
  CryptoResult<X25519PublicKey> pub = x25519_public_key(pair.secret);
  if (!pub) VELL_PANIC("X25519");
  pair.public_key = *pub;
  return pair;
}

std::optional<HpkeEncap> hpke_encap(ByteView recipient_public, ByteView ephemeral_ikm) {
  const X25519KeyPair ephemeral = hpke_derive_key_pair(ephemeral_ikm);
  CryptoResult<SecretBytes> dh =
      x25519_shared(ephemeral.secret, ephemeral.public_key, recipient_public);
  if (!dh) return std::nullopt;
  HpkeEncap out;
  out.enc = ephemeral.public_key;
  out.shared_secret = kem_shared_secret(*dh, out.enc, recipient_public);
  return out;
}

HpkeContextKeys hpke_key_schedule(uint16_t aead_id, size_t key_len, ByteView shared_secret,
                                  ByteView info) {
  const uint8_t suite[] = {'H',
                           'P',
                           'K',
                           'E',
                           0x00,
                           0x20,
                           0x00,
                           0x01,
                           static_cast<uint8_t>(aead_id >> 8),
                           static_cast<uint8_t>(aead_id & 0xff)};
  const SecretBytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  const SecretBytes info_hash = labeled_extract(suite, {}, "info_hash", info);
  std::vector<uint8_t> context{0x00};
  append(context, psk_id_hash);
  append(context, info_hash);
  const SecretBytes secret = labeled_extract(suite, shared_secret, "secret", {});
  HpkeContextKeys keys;
  keys.key = labeled_expand(suite, secret, "key", context, key_len);
  const SecretBytes nonce = labeled_expand(suite, secret, "base_nonce", context, AES_GCM_NONCE_LEN);
  std::copy(nonce.view().begin(), nonce.view().end(), keys.base_nonce.begin());
  return keys;
}

CryptoResult<std::vector<uint8_t>> hpke_seal_with_ephemeral(ByteView recipient_public,
                                                            ByteView info, ByteView aad,
                                                            ByteView plaintext,
                                                            ByteView ephemeral_ikm) {
  if (recipient_public.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError::auth("bad X25519 public key"));
  std::optional<HpkeEncap> encap = hpke_encap(recipient_public, ephemeral_ikm);
  if (!encap)
    return std::unexpected(CryptoError::auth("HPKE seal: recipient key gives no shared secret"));
  const HpkeContextKeys keys =
      hpke_key_schedule(kAeadAes256Gcm, AES_256_KEY_LEN, encap->shared_secret, info);
  std::vector<uint8_t> out(encap->enc.begin(), encap->enc.end());
  // Sequence number 0: the nonce is the base nonce itself.
  const std::vector<uint8_t> sealed =
      aes_gcm_seal_detached(keys.key, keys.base_nonce, plaintext, aad);
  append(out, sealed);
  return out;
}

CryptoResult<std::vector<uint8_t>> hpke_seal(ByteView recipient_public, ByteView info, ByteView aad,
                                             ByteView plaintext) {
  if (recipient_public.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError::auth("bad X25519 public key"));
  std::array<uint8_t, 32> ikm{};
  os_random(ikm);
  auto out = hpke_seal_with_ephemeral(recipient_public, info, aad, plaintext, ikm);
  secure_wipe(ikm);
  return out;
}

namespace {

CryptoResult<std::vector<uint8_t>> open_box(ByteView recipient_secret, ByteView recipient_public,
                                            ByteView box, ByteView info, ByteView aad) {
  if (box.size() < SEALED_BOX_OVERHEAD)
    return std::unexpected(CryptoError::auth("sealed box too short"));
  const CryptoError no_open = CryptoError::auth("sealed box does not open");
  const ByteView enc = box.first(X25519_KEY_LEN);
  CryptoResult<SecretBytes> dh = x25519_shared(recipient_secret, recipient_public, enc);
  if (!dh) return std::unexpected(no_open);
  const SecretBytes shared = kem_shared_secret(*dh, enc, recipient_public);
  const HpkeContextKeys keys = hpke_key_schedule(kAeadAes256Gcm, AES_256_KEY_LEN, shared, info);
  CryptoResult<std::vector<uint8_t>> plain =
      aes_gcm_open(keys.key, keys.base_nonce, box.subspan(X25519_KEY_LEN), aad);
  if (!plain) return std::unexpected(no_open);
  return plain;
}

}  // namespace

CryptoResult<std::vector<uint8_t>> hpke_open(ByteView recipient_secret, ByteView box, ByteView info,
                                             ByteView aad) {
  if (box.size() < SEALED_BOX_OVERHEAD)
    return std::unexpected(CryptoError::auth("sealed box too short"));
  CryptoResult<X25519PublicKey> own_public = x25519_public_key(recipient_secret);
  if (!own_public) return std::unexpected(CryptoError::auth("sealed box does not open"));
  return open_box(recipient_secret, *own_public, box, info, aad);
}

CryptoResult<std::vector<uint8_t>> hpke_open(const X25519KeyPair& recipient, ByteView box,
                                             ByteView info, ByteView aad) {
  return open_box(recipient.secret, recipient.public_key, box, info, aad);
}

}  // namespace vell
