/*
 * Two sides agree on a 128-bit key by Diffie-Hellman over a fixed 1024-bit prime, then pass
 * secrets under it with AES-128-CBC. A key pair is generated first and its public bytes go to the
 * peer; the peer's public bytes then go into the derivation, whose result keys both encryption and
 * decryption. Bad data from the peer comes back as an error text, while a failed library step in
 * key generation, derivation or encryption panics.
 */
#include "engine/store/secret_session.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crdt/panic.hpp"

namespace vell {
namespace {

constexpr size_t kPrimeBytes = 128;
// Also the AES block size, so the code uses it for padding room and for the length check on
// ciphertext.
constexpr size_t kIvLen = 16;

// Zeroes the number before freeing it, since private values and shared secrets are held this way.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Bn prime() {
  Bn p(BN_get_rfc2409_prime_1024(nullptr));
  if (!p) VELL_PANIC("secret session prime");
  return p;
}

// Big-endian with no leading zeros, so a public key can come out shorter than 128 bytes.
std::vector<uint8_t> to_bytes(const BIGNUM* bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

}  // namespace

void SecretSessionDh::Free::operator()(bignum_st* bn) const { BN_clear_free(bn); }

SecretSessionDh SecretSessionDh::generate() {
  Bn p = prime();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn generator(BN_new());
  Bn secret(BN_secure_new());
  Bn pub(BN_new());
  if (!ctx || !generator || !secret || !pub || !BN_set_word(generator.get(), 2)) {
    VELL_PANIC("secret session key pair");
  }
  // A private value in [2, p - 2].
  Bn range(BN_dup(p.get()));
  // The random draw excludes its upper bound: with p - 3 it yields 0 to p - 4, and adding 2 moves
  // that to 2 to p - 2.
  if (!range || !BN_sub_word(range.get(), 3)) VELL_PANIC("secret session key pair");
  if (!BN_priv_rand_range(secret.get(), range.get()) || !BN_add_word(secret.get(), 2) ||
      !BN_mod_exp(pub.get(), generator.get(), secret.get(), p.get(), ctx.get())) {
    VELL_PANIC("secret session key pair");
  }
  SecretSessionDh out;
  out.public_key_ = to_bytes(pub.get());
  // The two owners have different deleter types, so the pointer is released from one and handed to
  // the other.
  out.private_.reset(secret.release());
  return out;
}

std::expected<SecretSessionKey, std::string> SecretSessionDh::derive_key(
    ByteView peer_public) const {
  Bn p = prime();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn peer(BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
  Bn upper(BN_dup(p.get()));
  Bn shared(BN_secure_new());
  if (!ctx || !peer || !upper || !shared || !BN_sub_word(upper.get(), 1)) {
    VELL_PANIC("secret session key");
  }
  // 0, 1 and p - 1 would give a secret anyone can compute.
  if (peer_public.size() > kPrimeBytes || BN_cmp(peer.get(), BN_value_one()) <= 0 ||
      BN_cmp(peer.get(), upper.get()) >= 0) {
    // An empty key reads as 0 and ends here too; a short one passes, as leading zeros may have
    // been dropped.
    return std::unexpected(std::string("bad session public key"));
  }
  if (!BN_mod_exp(shared.get(), peer.get(), private_.get(), p.get(), ctx.get())) {
    VELL_PANIC("secret session key");
  }
  // Padded to the full prime length: a 127-byte shared value gets one leading zero byte. Without
  // it the hash input, and so the key, would depend on how many leading zeros were dropped.
  std::array<uint8_t, kPrimeBytes> ikm{};
  if (BN_bn2binpad(shared.get(), ikm.data(), static_cast<int>(ikm.size())) < 0) {
    VELL_PANIC("secret session key");
  }
  std::vector<uint8_t> okm = hkdf_sha256(ikm, {}, {}, 16);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  SecretSessionKey key;
  std::copy(okm.begin(), okm.end(), key.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return key;
}

SecretSessionSealed secret_session_encrypt(const SecretSessionKey& key, ByteView plaintext) {
  SecretSessionSealed out;
  out.iv = random_bytes(kIvLen);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes: 20 bytes of plaintext become 32, and 32 become 48, which fills the
  // buffer exactly.
  out.ciphertext.resize(plaintext.size() + kIvLen);
  int n = 0;
  int tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), out.iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &n, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + n, &tail) != 1) {
    VELL_PANIC("secret session encrypt");
  }
  out.ciphertext.resize(static_cast<size_t>(n + tail));
  return out;
}

std::expected<std::vector<uint8_t>, std::string> secret_session_decrypt(const SecretSessionKey& key,
                                                                        ByteView iv,
                                                                        ByteView ciphertext) {
  if (iv.size() != kIvLen) return std::unexpected(std::string("bad secret parameters"));
  // Padding makes even an empty secret one whole block, so valid ciphertext is never empty.
  if (ciphertext.empty() || ciphertext.size() % kIvLen != 0) {
    return std::unexpected(std::string("bad secret"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) VELL_PANIC("secret session decrypt");
  std::vector<uint8_t> out(ciphertext.size());
  int n = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    // Blocks decrypted before the failure may already hold plaintext, so the buffer is wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(std::string("bad secret"));
  }
  // Drops the padding: 32 bytes of ciphertext holding a 20-byte secret give n = 16 and tail = 4.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace vell
