// The primitives under every key, box, sealed record and signature of the end-to-end
// cryptography: AES-256-GCM, HKDF-SHA256, SHA-256/512, HMAC-SHA256, Ed25519, the two base64
// forms, the sealed-text form, and raw DEFLATE with a bounded inflater.
//
// Everything is a pure function of its arguments except the random source, which is the
// calling thread's (crdt/ids.hpp: set_thread_random_source replaces it in tests). All of it may
// run on any thread at once. Decoding, opening and inflating fail with a CryptoError and leave
// their input alone; wrong key or nonce sizes on the sealing side are broken invariants,
// because callers derive those themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/ids.hpp"

struct evp_mac_ctx_st;
struct evp_pkey_st;
struct evp_md_ctx_st;

namespace vell {

using ByteView = std::span<const uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline constexpr size_t AES_256_KEY_LEN = 32;
inline constexpr size_t AES_GCM_NONCE_LEN = 12;
inline constexpr size_t AES_GCM_TAG_LEN = 16;
inline constexpr size_t ED25519_SEED_LEN = 32;
inline constexpr size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr size_t ED25519_SIGNATURE_LEN = 64;
// 255 blocks of SHA-256 output.
inline constexpr size_t HKDF_SHA256_MAX_LEN = 8160;

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;
using Ed25519PublicKey = std::array<uint8_t, ED25519_PUBLIC_KEY_LEN>;
using Ed25519Signature = std::array<uint8_t, ED25519_SIGNATURE_LEN>;

// ---- Errors -----------------------------------------------------------------------------------

// Callers decide by the kind; the message is for logs and for the user.
enum class CryptoErrorKind {
  Auth,            // does not decode, open, inflate or parse
  Signature,       // a signature or device certificate that does not verify
  KeyUnavailable,  // the key of a document or space version is not held
  Invalid,         // key material of the wrong size, parameters out of range, wrong epoch or kind
};

struct CryptoError {
  CryptoErrorKind kind;
  std::string message;

  static CryptoError auth(std::string message) {
    return {CryptoErrorKind::Auth, std::move(message)};
  }
  static CryptoError signature(std::string message) {
    return {CryptoErrorKind::Signature, std::move(message)};
  }
  static CryptoError key_unavailable(std::string message) {
    return {CryptoErrorKind::KeyUnavailable, std::move(message)};
  }
  static CryptoError invalid(std::string message) {
    return {CryptoErrorKind::Invalid, std::move(message)};
  }

  // The message behind the kind's prefix: "authentication failed: {}", "bad signature: {}",
  // "key unavailable: {}", "invalid: {}".
  std::string display() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// ---- Random -----------------------------------------------------------------------------------

std::vector<uint8_t> random_bytes(size_t n);

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out;
  random_fill(out);
  return out;
}

// ---- Hashes, MAC, key derivation --------------------------------------------------------------

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HMAC-SHA256 over data fed in pieces, for content read through a buffer.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256(HmacSha256&&) noexcept = default;
  HmacSha256& operator=(HmacSha256&&) noexcept = default;

  void update(ByteView data);
  // REQUIRES: called once; the object takes no more data afterwards.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_mac_ctx_st, Free> ctx_;
};

// RFC 5869. An empty salt is the absent salt (32 zero bytes). A length over
// HKDF_SHA256_MAX_LEN is a broken invariant.
std::vector<uint8_t> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// SHA-256 of pieces fed one after another, for contents too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(ByteView bytes);
  // Lowercase hexadecimal.
  std::string finish();

 private:
  evp_md_ctx_st* ctx_;
};

// ---- AES-256-GCM ------------------------------------------------------------------------------

// A fresh 96-bit nonce from the thread's random source. The operating system's bytes are
// drawn a page at a time; a forked child never hands out its parent's (see the definition).
std::array<uint8_t, AES_GCM_NONCE_LEN> random_nonce();

// nonce || ciphertext || tag. The nonce must be fresh from random_nonce or random_bytes.
std::vector<uint8_t> aes_gcm_seal(ByteView key, ByteView plaintext, ByteView aad, ByteView nonce);
// ciphertext || tag, for values that keep their nonce in a field of their own.
std::vector<uint8_t> aes_gcm_seal_detached(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView aad);
// Opens ciphertext || tag: Auth "bad AES-GCM input" for wrong sizes, Auth "authentication
// failed" when the tag does not verify.
CryptoResult<std::vector<uint8_t>> aes_gcm_open(ByteView key, ByteView nonce,
                                                ByteView ciphertext_and_tag, ByteView aad);

// The sealed text: standard base64 of nonce || ciphertext || tag under a fresh random nonce.
std::string seal_to_text(ByteView key, ByteView plaintext, ByteView aad);
// Auth "bad encoding", then Auth "sealed data too short" under 28 bytes, then aes_gcm_open.
CryptoResult<std::vector<uint8_t>> open_sealed_text(ByteView key, std::string_view text,
                                                    ByteView aad);

// ---- Ed25519 ----------------------------------------------------------------------------------

// Pure Ed25519 (RFC 8032) key: the 32-byte seed and the public key derived from it. Copies
// share one immutable library key, so signing from several threads at once is fine.
class Ed25519SigningKey {
 public:
  const std::array<uint8_t, ED25519_SEED_LEN>& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(ByteView message) const;

 private:
  friend CryptoResult<Ed25519SigningKey> ed25519_from_seed(ByteView seed);
  Ed25519SigningKey() = default;

  std::array<uint8_t, ED25519_SEED_LEN> seed_{};
  Ed25519PublicKey public_key_{};
  std::shared_ptr<evp_pkey_st> pkey_;
};

Ed25519SigningKey ed25519_key_new();
// Invalid "Ed25519 seed must be 32 bytes".
CryptoResult<Ed25519SigningKey> ed25519_from_seed(ByteView seed);
// The plain RFC 8032 check (cofactorless, canonical S); small-order keys and R are not refused.
// Never an error: wrong sizes and keys that are not curve points answer false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);
// Key and signature in standard base64; either failing to decode answers false.
bool ed25519_verify_b64(std::string_view public_key_b64, ByteView message,
                        std::string_view signature_b64);

// ---- Base64 (RFC 4648) ------------------------------------------------------------------------

// Standard alphabet, padded; the reader takes only the canonical form. Auth "bad encoding".
std::string b64_encode(ByteView bytes);
CryptoResult<std::vector<uint8_t>> b64_decode(std::string_view text);
// URL-safe alphabet, unpadded; the reader drops trailing "=" first. Auth "bad encoding".
std::string b64url_encode(ByteView bytes);
CryptoResult<std::vector<uint8_t>> b64url_decode(std::string_view text);

// ---- Base32 (RFC 4648 section 6) ------------------------------------------------------------

// Alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"; with or without "=" padding.
std::string base32_encode(ByteView bytes, bool pad);
// Reads the canonical form only, with its padding complete or left out entirely: letters of the
// alphabet (upper case), a length that a whole number of bytes gives, the spare trailing bits
// zero. Anything else answers none.
std::optional<std::vector<uint8_t>> base32_decode(std::string_view text);

// ---- Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) ------------------------------------------

// Compression level 6.
std::vector<uint8_t> deflate_bytes(ByteView bytes);
// Refuses, with Auth "inflated object too large", as soon as the output passes `ceiling` bytes,
// so it never holds more than the ceiling plus one 16 KiB piece. Corrupt or truncated input is
// Auth "bad compressed data"; bytes after the end of the stream are ignored.
CryptoResult<std::vector<uint8_t>> inflate_bounded(ByteView compressed, size_t ceiling);
// The same into `out`, whose room is reused (openers keep one buffer per thread, so a large
// body does not map, fault in and zero fresh pages on every call); `out` is cleared first.
CryptoResult<void> inflate_bounded_into(ByteView compressed, size_t ceiling,
                                        std::vector<uint8_t>& out);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool utf8_valid(std::string_view text);

// ---- Secrets ----------------------------------------------------------------------------------

// Overwrites the bytes in a way the compiler keeps.
void secure_wipe(std::span<uint8_t> bytes);

// A secret byte string (a key, a seed, a root secret) whose bytes are cleared when it is
// dropped or overwritten. Copies are explicit copies of the secret, cleared in their turn.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::vector<uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  ByteView view() const { return bytes_; }
  operator ByteView() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void clear() {
    secure_wipe(bytes_);
    bytes_.clear();
  }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// ---- Argon2id (RFC 9106, version 0x13) --------------------------------------------------------

// Parameters are checked before any memory is taken, in this order, each an Invalid error:
// "memory cost is too small" (below 8 KiB or 8 KiB per lane), "time cost is too small",
// "not enough threads", "too many threads" (2^24 lanes or more), "output is too short" (under
// 4), "output is too long" (2^32 or more). A failure while hashing (a salt under 8 bytes) is
// Invalid with libargon2's own text. Takes memory_kib KiB and noticeable time: callers run it
// on the blocking pool.
CryptoResult<SecretBytes> argon2_derive(ByteView password, ByteView salt, uint32_t iterations,
                                        uint32_t memory_kib, uint32_t parallelism, size_t out_len);
// The same call with the two optional inputs of the function, which this system leaves empty;
// the published vectors use them.
CryptoResult<SecretBytes> argon2_derive_keyed(ByteView password, ByteView salt, ByteView secret,
                                              ByteView associated_data, uint32_t iterations,
                                              uint32_t memory_kib, uint32_t parallelism,
                                              size_t out_len);

// ---- X25519 (RFC 7748) ------------------------------------------------------------------------

inline constexpr size_t X25519_KEY_LEN = 32;
using X25519PublicKey = std::array<uint8_t, X25519_KEY_LEN>;

// The public key of a 32-byte secret (clamped when used, as X25519 does). Invalid
// "bad X25519 secret key" for another size.
CryptoResult<X25519PublicKey> x25519_public_key(ByteView secret);
// The shared secret. Auth "bad X25519 key" for wrong sizes and for a peer key of small order
// (its all-zero result is refused, RFC 7748 section 6.1).
CryptoResult<SecretBytes> x25519_shared(ByteView secret, ByteView peer_public);
// The same for a secret whose public key the caller holds: the library would otherwise compute
// it when the secret is loaded, a scalar multiplication as dear as the exchange itself. The
// result depends on the secret alone; a public key that is not the secret's is not detected.
CryptoResult<SecretBytes> x25519_shared(ByteView secret, ByteView own_public, ByteView peer_public);

}  // namespace vell
