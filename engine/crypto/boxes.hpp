// Sealed boxes: a short secret encrypted to one user's X25519 key, as HPKE (RFC 9180) in base
// mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM, one message per box.
// A box is enc (32 bytes, the sender's ephemeral public key) || ciphertext || tag (16), so it
// is 48 bytes longer than its plaintext. There is no sender authentication inside: callers
// sign around the box or bind it to its context through the info and associated data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/crypto/primitives.hpp"

namespace vell {

inline constexpr size_t SEALED_BOX_OVERHEAD = 32 + AES_GCM_TAG_LEN;

// HPKE DeriveKeyPair of the KEM: the secret is LabeledExpand(LabeledExtract("", "dkp_prk",
// ikm), "sk", "", 32), kept as produced (X25519 clamps it when used).
struct X25519KeyPair {
  SecretBytes secret;
  X25519PublicKey public_key{};
};
X25519KeyPair hpke_derive_key_pair(ByteView ikm);

// Auth "bad X25519 public key" for a key that is not 32 bytes (the random source is not
// touched then); Auth "HPKE seal: {}" when the setup fails (a small-order recipient key).
CryptoResult<std::vector<uint8_t>> hpke_seal(ByteView recipient_public, ByteView info, ByteView aad,
                                             ByteView plaintext);
// The same with the ephemeral key's 32 input bytes given, for the published vectors.
CryptoResult<std::vector<uint8_t>> hpke_seal_with_ephemeral(ByteView recipient_public,
                                                            ByteView info, ByteView aad,
                                                            ByteView plaintext,
                                                            ByteView ephemeral_ikm);
// Auth "sealed box too short" under 48 bytes; Auth "sealed box does not open" for a bad enc
// and for a ciphertext that does not open under info and aad alike.
CryptoResult<std::vector<uint8_t>> hpke_open(ByteView recipient_secret, ByteView box, ByteView info,
                                             ByteView aad);
// The same with the recipient's whole key pair, whose public key need not be computed again:
// one X25519 multiplication instead of two.
CryptoResult<std::vector<uint8_t>> hpke_open(const X25519KeyPair& recipient, ByteView box,
                                             ByteView info, ByteView aad);

// The steps under the seal, for tests against the published schedule: the KEM's Encap with
// the ephemeral key of `ephemeral_ikm` (none for a small-order recipient key), and the
// base-mode key schedule of the suite with that AEAD id and key length.
struct HpkeEncap {
  X25519PublicKey enc{};
  SecretBytes shared_secret;
};
std::optional<HpkeEncap> hpke_encap(ByteView recipient_public, ByteView ephemeral_ikm);
struct HpkeContextKeys {
  SecretBytes key;
  std::array<uint8_t, AES_GCM_NONCE_LEN> base_nonce{};
};
HpkeContextKeys hpke_key_schedule(uint16_t aead_id, size_t key_len, ByteView shared_secret,
                                  ByteView info);

}  // namespace vell
