#include "engine/crypto/primitives.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>

#include "crdt/panic.hpp"
#include "crdt/random_source.hpp"
#include "crdt/snapshot.hpp"

namespace vell {
namespace {

// OpenSSL and zlib count lengths in int / uInt; longer inputs go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr int kTagLen = static_cast<int>(AES_GCM_TAG_LEN);

// Some OpenSSL calls read a null pointer with length zero as "not given"; hand them a real one.
const uint8_t kNoBytes[1] = {0};
const uint8_t* data_or_empty(ByteView bytes) { return bytes.empty() ? kNoBytes : bytes.data(); }

// Algorithms are fetched once: an implicit fetch on every call takes the provider store's lock.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) VELL_PANIC("AES-GCM");
  return cipher;
}

const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) VELL_PANIC("SHA-256");
  return md;
}

const EVP_MD* sha512_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  if (md == nullptr) VELL_PANIC("SHA-512");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) VELL_PANIC("HMAC");
  return mac;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

template <class Step>
bool in_pieces(ByteView input, Step step) {
  while (!input.empty()) {
    const size_t n = std::min(input.size(), kMaxPiece);
    if (!step(input.first(n))) return false;
    input = input.subspan(n);
  }
  return true;
}

// Writes ciphertext then tag at `out`, which has room for both.
void gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad, uint8_t* out) {
  if (key.size() != AES_256_KEY_LEN) VELL_PANIC("AES-256 key");
  if (nonce.size() != AES_GCM_NONCE_LEN) VELL_PANIC("AES-GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1;
  ok = ok && in_pieces(aad, [&](ByteView piece) {
         return EVP_EncryptUpdate(ctx.get(), nullptr, &len, piece.data(),
                                  static_cast<int>(piece.size())) == 1;
       });
  uint8_t* at = out;
  ok = ok && in_pieces(plaintext, [&](ByteView piece) {
         if (EVP_EncryptUpdate(ctx.get(), at, &len, piece.data(), static_cast<int>(piece.size())) !=
             1)
           return false;
         at += len;
         return true;
       });
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), at, &len) == 1;
  at += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, at) == 1;
  if (!ok) VELL_PANIC("AES-GCM");
}

std::string_view kind_prefix(CryptoErrorKind kind) {
  switch (kind) {
    case CryptoErrorKind::Auth:
      return "authentication failed: ";
    case CryptoErrorKind::Signature:
      return "bad signature: ";
    case CryptoErrorKind::KeyUnavailable:
      return "key unavailable: ";
    case CryptoErrorKind::Invalid:
      return "invalid: ";
  }
  return "";
}

CryptoError bad_encoding() { return CryptoError::auth("bad encoding"); }

}  // namespace

std::string CryptoError::display() const {
  std::string out(kind_prefix(kind));
  out += message;
  return out;
}

// ---- Random -----------------------------------------------------------------------------------

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  random_fill(out);
  return out;
}

namespace {

// Nonces come from a page of the operating system's bytes rather than from one getrandom(2)
// call each, which costs more than sealing a small change. The page is wiped in a forked child
// (MADV_WIPEONFORK), where its count then reads zero, so a child never hands out its parent's
// bytes. Nonces are public: only their uniqueness matters. Where the kernel cannot wipe on
// fork, every nonce is drawn on its own.
class NoncePool {
 public:
  NoncePool() {
    void* page =
        mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (madvise(page, kPageSize, MADV_WIPEONFORK) != 0) {
      munmap(page, kPageSize);
      return;
    }
    page_ = static_cast<Page*>(page);
  }
  ~NoncePool() {
    if (page_ != nullptr) munmap(page_, kPageSize);
  }
  NoncePool(const NoncePool&) = delete;
  NoncePool& operator=(const NoncePool&) = delete;

  void take(std::span<uint8_t> out) {
    if (page_ == nullptr) {
      random_fill(out);
      return;
    }
    if (page_->left < out.size()) {
      random_fill(page_->bytes);
      page_->left = sizeof page_->bytes;
    }
    uint8_t* from = page_->bytes + (sizeof page_->bytes - page_->left);
    std::memcpy(out.data(), from, out.size());
    std::memset(from, 0, out.size());
    page_->left -= static_cast<uint32_t>(out.size());
  }

 private:
  static constexpr size_t kPageSize = 4096;
  struct Page {
    uint32_t left;  // bytes not yet handed out, at the end of `bytes`
    uint8_t bytes[kPageSize - sizeof(uint32_t)];
  };
  Page* page_ = nullptr;
};

}  // namespace

std::array<uint8_t, AES_GCM_NONCE_LEN> random_nonce() {
  std::array<uint8_t, AES_GCM_NONCE_LEN> out;
  // A test's replacement source gives its own bytes, in order, as before.
  if (thread_random_source_set()) {
    random_fill(out);
    return out;
  }
  thread_local NoncePool pool;
  pool.take(out);
  return out;
}

// ---- Hashes, MAC, key derivation --------------------------------------------------------------

namespace {

template <class Digest>
Digest digest_of(const EVP_MD* md, ByteView data) {
  Digest out;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  ok = ok && in_pieces(data, [&](ByteView piece) {
         return EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
       });
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1;
  if (!ok) VELL_PANIC("digest");
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest_of<Sha256Digest>(sha256_md(), data); }

Sha512Digest sha512(ByteView data) { return digest_of<Sha512Digest>(sha512_md(), data); }

void HmacSha256::Free::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

HmacSha256::HmacSha256(ByteView key) : ctx_(EVP_MAC_CTX_new(hmac_mac())) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key would mean "keep the previous key"; the empty key is a real HMAC key.
  if (!ctx_ || EVP_MAC_init(ctx_.get(), data_or_empty(key), key.size(), params) != 1)
    VELL_PANIC("HMAC");
}

void HmacSha256::update(ByteView data) {
  const bool ok = in_pieces(data, [&](ByteView piece) {
    return EVP_MAC_update(ctx_.get(), piece.data(), piece.size()) == 1;
  });
  if (!ok) VELL_PANIC("HMAC");
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out;
  size_t len = 0;
  if (EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    VELL_PANIC("HMAC");
  return out;
}

namespace {

// HMAC-SHA256 (RFC 2104) of the parts joined, on one digest context per thread. Key
// derivations are many small HMACs, and a fresh MAC or KDF context for each costs more than the
// hashing itself.
void hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts, uint8_t* out) {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) VELL_PANIC("SHA-256");
  constexpr size_t kBlock = 64;
  uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  uint8_t inner[32];
  unsigned int n = 0;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  bool ok = EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1;
  for (ByteView part : parts)
    ok = ok && (part.empty() || EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &n) == 1;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner, sizeof inner) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out, &n) == 1;
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) VELL_PANIC("HMAC");
}

}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out;
  hmac_sha256_parts(key, {data}, out.data());
  return out;
}

std::vector<uint8_t> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  if (length > HKDF_SHA256_MAX_LEN) VELL_PANIC("HKDF length");
  std::vector<uint8_t> out(length);
  if (length == 0) return out;
  // Extract: an empty salt is HashLen zero bytes.
  static constexpr uint8_t kZeroSalt[32] = {};
  uint8_t prk[32];
  hmac_sha256_parts(salt.empty() ? ByteView(kZeroSalt) : salt, {ikm}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  uint8_t t[32];
  size_t t_len = 0;
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    const uint8_t counter[1] = {i};
    hmac_sha256_parts(prk, {ByteView(t, t_len), info, ByteView(counter)}, t);
    t_len = sizeof t;
    const size_t n = std::min(length - done, sizeof t);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

std::vector<uint8_t> aes_gcm_seal(ByteView key, ByteView plaintext, ByteView aad, ByteView nonce) {
  std::vector<uint8_t> out(AES_GCM_NONCE_LEN + plaintext.size() + AES_GCM_TAG_LEN);
  gcm_encrypt(key, nonce, plaintext, aad, out.data() + AES_GCM_NONCE_LEN);
  std::memcpy(out.data(), nonce.data(), AES_GCM_NONCE_LEN);
  return out;
}

std::vector<uint8_t> aes_gcm_seal_detached(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView aad) {
  std::vector<uint8_t> out(plaintext.size() + AES_GCM_TAG_LEN);
  gcm_encrypt(key, nonce, plaintext, aad, out.data());
  return out;
}

CryptoResult<std::vector<uint8_t>> aes_gcm_open(ByteView key, ByteView nonce,
                                                ByteView ciphertext_and_tag, ByteView aad) {
  if (key.size() != AES_256_KEY_LEN || nonce.size() != AES_GCM_NONCE_LEN ||
      ciphertext_and_tag.size() < AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError::auth("bad AES-GCM input"));
  const ByteView ciphertext = ciphertext_and_tag.first(ciphertext_and_tag.size() - AES_GCM_TAG_LEN);
  const ByteView tag = ciphertext_and_tag.last(AES_GCM_TAG_LEN);
  std::vector<uint8_t> out(ciphertext.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                                 const_cast<uint8_t*>(tag.data())) == 1;
  ok = ok && in_pieces(aad, [&](ByteView piece) {
         return EVP_DecryptUpdate(ctx.get(), nullptr, &len, piece.data(),
                                  static_cast<int>(piece.size())) == 1;
       });
  uint8_t* at = out.data();
  ok = ok && in_pieces(ciphertext, [&](ByteView piece) {
         if (EVP_DecryptUpdate(ctx.get(), at, &len, piece.data(), static_cast<int>(piece.size())) !=
             1)
           return false;
         at += len;
         return true;
       });
  uint8_t final_block[AES_GCM_TAG_LEN];
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1;
  if (!ok) {
    // The plaintext of a forgery is never handed out, not even in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return std::unexpected(CryptoError::auth("authentication failed"));
  }
  return out;
}

std::string seal_to_text(ByteView key, ByteView plaintext, ByteView aad) {
  const auto nonce = random_nonce();
  return b64_encode(aes_gcm_seal(key, plaintext, aad, nonce));
}

CryptoResult<std::vector<uint8_t>> open_sealed_text(ByteView key, std::string_view text,
                                                    ByteView aad) {
  CryptoResult<std::vector<uint8_t>> raw = b64_decode(text);
  if (!raw) return raw;
  if (raw->size() < AES_GCM_NONCE_LEN + AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError::auth("sealed data too short"));
  const ByteView all(*raw);
  return aes_gcm_open(key, all.first(AES_GCM_NONCE_LEN), all.subspan(AES_GCM_NONCE_LEN), aad);
}

// ---- Ed25519 ----------------------------------------------------------------------------------

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature out;
  size_t len = out.size();
  MdCtx ctx(EVP_MD_CTX_new());
  // Pure Ed25519 takes the whole message in one call, with no digest of its own.
  bool ok = ctx && pkey_ &&
            EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(),
                                  nullptr) == 1;
  ok = ok &&
       EVP_DigestSign(ctx.get(), out.data(), &len, data_or_empty(message), message.size()) == 1;
  if (!ok || len != out.size()) VELL_PANIC("Ed25519");
  return out;
}

Ed25519SigningKey ed25519_key_new() {
  const auto seed = random_array<ED25519_SEED_LEN>();
  CryptoResult<Ed25519SigningKey> key = ed25519_from_seed(seed);
  if (!key) VELL_PANIC("Ed25519");
  return std::move(*key);
}

CryptoResult<Ed25519SigningKey> ed25519_from_seed(ByteView seed) {
  if (seed.size() != ED25519_SEED_LEN)
    return std::unexpected(CryptoError::invalid("Ed25519 seed must be 32 bytes"));
  Ed25519SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size());
  if (pkey == nullptr) VELL_PANIC("Ed25519");
  key.pkey_.reset(pkey, PkeyFree{});
  size_t len = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, key.public_key_.data(), &len) != 1 ||
      len != key.public_key_.size())
    VELL_PANIC("Ed25519");
  return key;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_LEN || signature.size() != ED25519_SIGNATURE_LEN)
    return false;
  // OpenSSL's check is the plain one: S must be below the group order, the key must decode to
  // a curve point, and [S]B - [k]A must encode to R byte for byte. It has no strict mode to
  // refuse small-order points, so the strict-then-plain order gives the same answer here.
  Pkey pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(),
                                           public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(),
                                          nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   data_or_empty(message), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool ed25519_verify_b64(std::string_view public_key_b64, ByteView message,
                        std::string_view signature_b64) {
  const CryptoResult<std::vector<uint8_t>> key = b64_decode(public_key_b64);
  if (!key) return false;
  const CryptoResult<std::vector<uint8_t>> signature = b64_decode(signature_b64);
  if (!signature) return false;
  return ed25519_verify(*key, message, *signature);
}

// ---- Base64 -----------------------------------------------------------------------------------

std::string b64_encode(ByteView bytes) { return base64_encode(bytes); }

CryptoResult<std::vector<uint8_t>> b64_decode(std::string_view text) {
  std::optional<std::vector<uint8_t>> bytes = base64_decode(text);
  if (!bytes) return std::unexpected(bad_encoding());
  return std::move(*bytes);
}

std::string b64url_encode(ByteView bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

CryptoResult<std::vector<uint8_t>> b64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over carries fewer than 8 bits: no byte ends there.
  if (text.size() % 4 == 1) return std::unexpected(bad_encoding());
  // Mapped onto the standard alphabet and padded, the strict standard reader does the rest,
  // including the check that spare trailing bits are zero.
  std::string standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::unexpected(bad_encoding());
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return b64_decode(standard);
}

// ---- Raw DEFLATE ------------------------------------------------------------------------------

namespace {

constexpr int kDeflateLevel = 6;
// Negative window bits: raw DEFLATE, no zlib or gzip wrapper.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
constexpr size_t kInflatePiece = 16384;
constexpr size_t kInflateInputPiece = 32768;

struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

CryptoError bad_compressed_data() { return CryptoError::auth("bad compressed data"); }

}  // namespace

namespace {

// One compressor per thread, reset for each call: a fresh one allocates and clears some 256 KiB
// of tables, which costs far more than compressing a small change.
struct ThreadDeflater {
  z_stream zs{};
  bool ready = false;
  ~ThreadDeflater() {
    if (ready) deflateEnd(&zs);
  }
  z_stream& get() {
    if (!ready) {
      if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemLevel,
                       Z_DEFAULT_STRATEGY) != Z_OK)
        VELL_PANIC("deflate");
      ready = true;
    } else if (deflateReset(&zs) != Z_OK) {
      VELL_PANIC("deflate");
    }
    return zs;
  }
};

}  // namespace

std::vector<uint8_t> deflate_bytes(ByteView bytes) {
  thread_local ThreadDeflater deflater;
  z_stream& zs = deflater.get();

  // Room grows as output comes, rather than half the input zeroed up front: most bodies
  // compress far below that.
  std::vector<uint8_t> out(std::min<size_t>(bytes.size() / 2 + 64, 65536));
  size_t produced = 0;
  ByteView rest = bytes;
  for (;;) {
    if (zs.avail_in == 0 && !rest.empty()) {
      const size_t n = std::min(rest.size(), kMaxPiece);
      zs.next_in = const_cast<Bytef*>(rest.data());
      zs.avail_in = static_cast<uInt>(n);
      rest = rest.subspan(n);
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    const size_t room = std::min(out.size() - produced, kMaxPiece);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) VELL_PANIC("deflate");
  }
  out.resize(produced);
  return out;
}

CryptoResult<void> inflate_bounded_into(ByteView compressed, size_t ceiling,
                                        std::vector<uint8_t>& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, kRawWindowBits) != Z_OK) return std::unexpected(bad_compressed_data());
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);

  // Never more room than the ceiling plus the one piece that may cross it.
  const size_t most = ceiling > std::numeric_limits<size_t>::max() - kInflatePiece
                          ? std::numeric_limits<size_t>::max()
                          : ceiling + kInflatePiece;
  const size_t triple = compressed.size() > most / 3 ? most : compressed.size() * 3;
  if (out.capacity() > most) out = std::vector<uint8_t>();
  out.reserve(std::min(most, std::max(triple, kInflatePiece)));
  size_t total = 0;
  ByteView rest = compressed;
  for (;;) {
    if (zs.avail_in == 0 && !rest.empty()) {
      const size_t n = std::min(rest.size(), kInflateInputPiece);
      zs.next_in = const_cast<Bytef*>(rest.data());
      zs.avail_in = static_cast<uInt>(n);
      rest = rest.subspan(n);
    }
    // Growth is ours, not the vector's, so capacity never passes `most`.
    if (total + kInflatePiece > out.capacity())
      out.reserve(std::min(most, std::max(out.capacity() * 2, total + kInflatePiece)));
    out.resize(total + kInflatePiece);
    zs.next_out = out.data() + total;
    zs.avail_out = static_cast<uInt>(kInflatePiece);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = kInflatePiece - zs.avail_out;
    total += got;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
      return std::unexpected(bad_compressed_data());
    if (total > ceiling) return std::unexpected(CryptoError::auth("inflated object too large"));
    if (rc == Z_STREAM_END) break;
    // Input used up before the end of the stream: a cut-off stream, not a short object.
    if (got == 0 && zs.avail_in == 0 && rest.empty()) return std::unexpected(bad_compressed_data());
  }
  out.resize(total);
  return {};
}

CryptoResult<std::vector<uint8_t>> inflate_bounded(ByteView compressed, size_t ceiling) {
  std::vector<uint8_t> out;
  if (CryptoResult<void> done = inflate_bounded_into(compressed, ceiling, out); !done)
    return std::unexpected(std::move(done.error()));
  return out;
}

// ---- Base32 ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32_encode(ByteView bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  if (pad)
    while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

std::optional<std::vector<uint8_t>> base32_decode(std::string_view text) {
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // Characters in the last group of eight: 0 (complete), 2, 4, 5 or 7; the others cannot end a
  // whole number of bytes.
  const size_t tail = body.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  if (padding != 0 && (tail == 0 || tail + padding != 8)) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(body.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : body) {
    const int value = base32_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---- Secrets ----------------------------------------------------------------------------------

void secure_wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// ---- Argon2id ---------------------------------------------------------------------------------

CryptoResult<SecretBytes> argon2_derive(ByteView password, ByteView salt, uint32_t iterations,
                                        uint32_t memory_kib, uint32_t parallelism, size_t out_len) {
  return argon2_derive_keyed(password, salt, {}, {}, iterations, memory_kib, parallelism, out_len);
}

CryptoResult<SecretBytes> argon2_derive_keyed(ByteView password, ByteView salt, ByteView secret,
                                              ByteView associated_data, uint32_t iterations,
                                              uint32_t memory_kib, uint32_t parallelism,
                                              size_t out_len) {
  // Checked here, in this order, so that nothing is allocated for parameters that fail.
  if (memory_kib < 8 || uint64_t{memory_kib} < uint64_t{8} * parallelism)
    return std::unexpected(CryptoError::invalid("memory cost is too small"));
  if (iterations == 0) return std::unexpected(CryptoError::invalid("time cost is too small"));
  if (parallelism == 0) return std::unexpected(CryptoError::invalid("not enough threads"));
  if (parallelism >= (uint32_t{1} << 24))
    return std::unexpected(CryptoError::invalid("too many threads"));
  if (out_len < 4) return std::unexpected(CryptoError::invalid("output is too short"));
  if (uint64_t{out_len} >= (uint64_t{1} << 32))
    return std::unexpected(CryptoError::invalid("output is too long"));
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
      secret.size() > ARGON2_MAX_SECRET || associated_data.size() > ARGON2_MAX_AD_LENGTH)
    return std::unexpected(CryptoError::invalid("input is too long"));

  std::vector<uint8_t> out(out_len);
  // libargon2 takes non-const pointers but only reads the inputs (no ARGON2_FLAG_CLEAR_*).
  std::vector<uint8_t> pwd(password.begin(), password.end());
  std::vector<uint8_t> salt_copy(salt.begin(), salt.end());
  std::vector<uint8_t> key(secret.begin(), secret.end());
  std::vector<uint8_t> ad(associated_data.begin(), associated_data.end());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out_len);
  ctx.pwd = pwd.empty() ? nullptr : pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt_copy.empty() ? nullptr : salt_copy.data();
  ctx.saltlen = static_cast<uint32_t>(salt_copy.size());
  ctx.secret = key.empty() ? nullptr : key.data();
  ctx.secretlen = static_cast<uint32_t>(key.size());
  ctx.ad = ad.empty() ? nullptr : ad.data();
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  secure_wipe(pwd);
  secure_wipe(key);
  if (rc != ARGON2_OK) {
    secure_wipe(out);
    return std::unexpected(CryptoError::invalid(argon2_error_message(rc)));
  }
  return SecretBytes(std::move(out));
}

// ---- X25519 -----------------------------------------------------------------------------------

CryptoResult<X25519PublicKey> x25519_public_key(ByteView secret) {
  if (secret.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError::invalid("bad X25519 secret key"));
  Pkey pkey(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret.data(), secret.size()));
  X25519PublicKey out{};
  size_t len = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != out.size())
    VELL_PANIC("X25519");
  return out;
}

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// An X25519 key pair loaded with both halves given, so the library takes the public key as is
// rather than computing it from the secret.
Pkey x25519_key_pair(ByteView secret, ByteView public_key) {
  thread_local PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(public_key.data()), public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return Pkey(pkey);
}

CryptoResult<SecretBytes> x25519_derive(Pkey own, ByteView peer_public) {
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(),
                                           peer_public.size()));
  if (!own || !peer) {
    ERR_clear_error();
    return std::unexpected(CryptoError::auth("bad X25519 key"));
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::vector<uint8_t> out(X25519_KEY_LEN);
  size_t len = out.size();
  // OpenSSL refuses the all-zero result of a small-order peer key inside the derive call.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
                  EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) {
    ERR_clear_error();
    secure_wipe(out);
    return std::unexpected(CryptoError::auth("bad X25519 key"));
  }
  // Refused here too, whatever the library version does.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return std::unexpected(CryptoError::auth("bad X25519 key"));
  return SecretBytes(std::move(out));
}

}  // namespace

CryptoResult<SecretBytes> x25519_shared(ByteView secret, ByteView peer_public) {
  if (secret.size() != X25519_KEY_LEN || peer_public.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError::auth("bad X25519 key"));
  return x25519_derive(Pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr,
                                                            secret.data(), secret.size())),
                       peer_public);
}

CryptoResult<SecretBytes> x25519_shared(ByteView secret, ByteView own_public,
                                        ByteView peer_public) {
  if (secret.size() != X25519_KEY_LEN || own_public.size() != X25519_KEY_LEN ||
      peer_public.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError::auth("bad X25519 key"));
  return x25519_derive(x25519_key_pair(secret, own_public), peer_public);
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, most of any text, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// ---- SHA-256 stream ---------------------------------------------------------------------------

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_, EVP_sha256(), nullptr) != 1) VELL_PANIC("digest");
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
void Sha256Stream::update(ByteView bytes) {
  if (!ctx_ || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) VELL_PANIC("digest");
}
std::string Sha256Stream::finish() {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1 || len != 32) VELL_PANIC("digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace vell
