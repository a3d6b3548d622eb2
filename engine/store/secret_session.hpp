// The encrypted transfer of the freedesktop Secret Service ("dh-ietf1024-sha256-aes128-cbc-pkcs7"):
// each side draws a Diffie-Hellman key pair in the 1024-bit MODP group of RFC 2409 (generator
// 2) and sends its public value with OpenSession; the shared secret, padded to the prime's 128
// bytes, goes through HKDF-SHA256 (no salt, no info) to a 16-byte AES key; every secret then
// travels as AES-128-CBC with PKCS#7 padding, its 16-byte IV as the secret's parameters.
//
// Used by the keyring probe as a client, and by the test service as the other side.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/primitives.hpp"

struct bignum_st;

namespace vell {

inline constexpr std::string_view kSecretSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

using SecretSessionKey = std::array<uint8_t, 16>;

// One side's key pair.
class SecretSessionDh {
 public:
  static SecretSessionDh generate();

  // Big-endian, without leading zero bytes.
  const std::vector<uint8_t>& public_key() const { return public_key_; }
  // Refuses a peer value outside (1, p - 1).
  std::expected<SecretSessionKey, std::string> derive_key(ByteView peer_public) const;

 private:
  struct Free {
    void operator()(bignum_st* bn) const;
  };
  SecretSessionDh() = default;
  std::unique_ptr<bignum_st, Free> private_;
  std::vector<uint8_t> public_key_;
};

struct SecretSessionSealed {
  std::vector<uint8_t> iv;
  std::vector<uint8_t> ciphertext;
};

// A fresh random IV per call.
SecretSessionSealed secret_session_encrypt(const SecretSessionKey& key, ByteView plaintext);
// "bad secret parameters" for an IV that is not 16 bytes; "bad secret" for a ciphertext that
// does not decrypt or whose padding is wrong.
std::expected<std::vector<uint8_t>, std::string> secret_session_decrypt(const SecretSessionKey& key,
                                                                        ByteView iv,
                                                                        ByteView ciphertext);

}  // namespace vell
