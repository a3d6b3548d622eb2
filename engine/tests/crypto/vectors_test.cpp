// The primitives added for keys and boxes, held to published vectors: X25519 (RFC 7748 and
// Wycheproof), AES-256-GCM (Wycheproof), HPKE (RFC 9180), Argon2id (RFC 9106), base32
// (RFC 4648).
#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/json.hpp"
#include "engine/crypto/boxes.hpp"
#include "engine/crypto/primitives.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

JsonValue load(const std::string& name) {
  std::ifstream in(std::string(VELL_CRYPTO_VECTORS_DIR) + "/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto value = json_from_slice(buffer.str());
  EXPECT_TRUE(value.has_value()) << name;
  return value ? std::move(*value) : JsonValue();
}

std::string str(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.get(key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

// ---- X25519 -----------------------------------------------------------------------------------

TEST(X25519, Rfc7748Section5_2Vectors) {
  const struct {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto shared = x25519_shared(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(shared) << c.scalar;
    EXPECT_EQ(hex(*shared), c.out);
  }
}

// k and u start as the base point 9; each round k, u := X25519(k, u), k.
std::string iterate(size_t rounds) {
  std::vector<uint8_t> k(32, 0), u(32, 0);
  k[0] = 9;
  u[0] = 9;
  for (size_t i = 0; i < rounds; ++i) {
    auto next = x25519_shared(k, u);
    if (!next) return "failed";
    u = k;
    k.assign(next->view().begin(), next->view().end());
  }
  return hex(k);
}

TEST(X25519, Rfc7748Section5_2IteratedOnceAndAThousandTimes) {
  EXPECT_EQ(iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  EXPECT_EQ(iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(SlowX25519, Rfc7748Section5_2IteratedAMillionTimes) {
  if (std::getenv("VELL_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set VELL_SLOW_TESTS=1";
  EXPECT_EQ(iterate(1000000), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

TEST(X25519, Rfc7748Section6_1DiffieHellman) {
  const auto alice_sk = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_sk = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pk = x25519_public_key(alice_sk);
  auto bob_pk = x25519_public_key(bob_sk);
  ASSERT_TRUE(alice_pk && bob_pk);
  EXPECT_EQ(hex(*alice_pk), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pk), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(*x25519_shared(alice_sk, *bob_pk)), shared);
  EXPECT_EQ(hex(*x25519_shared(bob_sk, *alice_pk)), shared);
  // With the own public key given, the same secret.
  EXPECT_EQ(hex(*x25519_shared(alice_sk, *alice_pk, *bob_pk)), shared);
  EXPECT_EQ(hex(*x25519_shared(bob_sk, *bob_pk, *alice_pk)), shared);
}

TEST(X25519, WycheproofAgreesAndRefusesLowOrderPoints) {
  const JsonValue file = load("x25519_test.json");
  const JsonArray* tests = file.get("tests") ? file.get("tests")->as_array() : nullptr;
  ASSERT_NE(tests, nullptr);
  size_t zero_refused = 0;
  for (const JsonValue& t : *tests) {
    const std::string id = std::to_string(t.get("tcId")->as_u64().value_or(0));
    const std::string expected = str(t, "shared");
    const auto secret = unhex(str(t, "private"));
    const auto own_public = x25519_public_key(secret);
    ASSERT_TRUE(own_public) << id;
    auto shared = x25519_shared(secret, unhex(str(t, "public")));
    auto shared_with_own = x25519_shared(secret, *own_public, unhex(str(t, "public")));
    if (expected == std::string(64, '0')) {
      // A small-order public key gives the all-zero secret: refused, never used as a key.
      ASSERT_FALSE(shared) << id;
      EXPECT_EQ(shared.error(), CryptoError::auth("bad X25519 key"));
      ASSERT_FALSE(shared_with_own) << id;
      EXPECT_EQ(shared_with_own.error(), CryptoError::auth("bad X25519 key"));
      ++zero_refused;
      continue;
    }
    // Valid and acceptable cases alike (twists, non-canonical u) give the published secret.
    ASSERT_TRUE(shared) << id;
    EXPECT_EQ(hex(*shared), expected) << id;
    ASSERT_TRUE(shared_with_own) << id;
    EXPECT_EQ(hex(*shared_with_own), expected) << id;
  }
  EXPECT_GT(zero_refused, 10u);
}

TEST(X25519, WrongSizesAreErrors) {
  EXPECT_EQ(x25519_public_key(std::vector<uint8_t>(31)).error(),
            CryptoError::invalid("bad X25519 secret key"));
  EXPECT_FALSE(x25519_shared(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(31, 9)));
  const std::vector<uint8_t> k32(32, 1), k31(31, 1);
  for (const auto& [secret, own, peer] :
       {std::tuple{k31, k32, k32}, std::tuple{k32, k31, k32}, std::tuple{k32, k32, k31}})
    EXPECT_EQ(x25519_shared(secret, own, peer).error(), CryptoError::auth("bad X25519 key"));
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

TEST(AesGcm, WycheproofAes256With96BitNoncesAnd128BitTags) {
  const JsonValue file = load("aes_gcm_test.json");
  const JsonArray* tests = file.get("tests") ? file.get("tests")->as_array() : nullptr;
  ASSERT_NE(tests, nullptr);
  ASSERT_GT(tests->size(), 20u);
  for (const JsonValue& t : *tests) {
    const std::string id = std::to_string(t.get("tcId")->as_u64().value_or(0));
    const auto key = unhex(str(t, "key"));
    const auto iv = unhex(str(t, "iv"));
    const auto aad = unhex(str(t, "aad"));
    const auto msg = unhex(str(t, "msg"));
    auto sealed = unhex(str(t, "ct"));
    const auto tag = unhex(str(t, "tag"));
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto opened = aes_gcm_open(key, iv, sealed, aad);
    if (str(t, "result") == "invalid") {
      EXPECT_FALSE(opened) << id;
      continue;
    }
    ASSERT_TRUE(opened) << id;
    EXPECT_EQ(*opened, msg) << id;
    EXPECT_EQ(aes_gcm_seal_detached(key, iv, msg, aad), sealed) << id;
  }
}

// ---- HPKE -------------------------------------------------------------------------------------

TEST(Hpke, Rfc9180KemAndKeySchedule) {
  const JsonValue v = load("hpke_rfc9180_a11.json");
  const auto receiver = hpke_derive_key_pair(unhex(str(v, "ikmR")));
  EXPECT_EQ(hex(receiver.secret), str(v, "skRm"));
  EXPECT_EQ(hex(receiver.public_key), str(v, "pkRm"));
  const auto ephemeral = hpke_derive_key_pair(unhex(str(v, "ikmE")));
  EXPECT_EQ(hex(ephemeral.secret), str(v, "skEm"));
  EXPECT_EQ(hex(ephemeral.public_key), str(v, "pkEm"));

  auto encap = hpke_encap(receiver.public_key, unhex(str(v, "ikmE")));
  ASSERT_TRUE(encap);
  EXPECT_EQ(hex(encap->enc), str(v, "enc"));
  EXPECT_EQ(hex(encap->shared_secret), str(v, "shared_secret"));

  const auto keys = hpke_key_schedule(0x0001, 16, encap->shared_secret, unhex(str(v, "info")));
  EXPECT_EQ(hex(keys.key), str(v, "key"));
  EXPECT_EQ(hex(keys.base_nonce), str(v, "base_nonce"));
}

TEST(Hpke, SealWithAGivenEphemeralIsTheScheduleAppliedOnce) {
  const JsonValue v = load("hpke_rfc9180_a11.json");
  const auto receiver = hpke_derive_key_pair(unhex(str(v, "ikmR")));
  const auto info = unhex(str(v, "info"));
  const auto ikm_e = unhex(str(v, "ikmE"));
  const std::string plaintext = "Beauty is truth, truth beauty";
  auto box = hpke_seal_with_ephemeral(receiver.public_key, info, bytes_of("Count-0"),
                                      bytes_of(plaintext), ikm_e);
  ASSERT_TRUE(box);
  ASSERT_EQ(box->size(), plaintext.size() + SEALED_BOX_OVERHEAD);
  EXPECT_EQ(hex(ByteView(*box).first(32)), str(v, "enc"));
  // The AEAD part is AES-256-GCM under the suite-0x0002 schedule of the same shared secret.
  const auto keys =
      hpke_key_schedule(0x0002, 32, hpke_encap(receiver.public_key, ikm_e)->shared_secret, info);
  EXPECT_EQ(
      aes_gcm_seal_detached(keys.key, keys.base_nonce, bytes_of(plaintext), bytes_of("Count-0")),
      std::vector<uint8_t>(box->begin() + 32, box->end()));
  auto opened = hpke_open(receiver.secret, *box, info, bytes_of("Count-0"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

// The published entry for this system's own suite, AES-256-GCM: the key pairs, the KEM, the
// schedule and the sequence-0 ciphertext, sealed here with the vector's ephemeral.
TEST(Hpke, Rfc9180VectorOfTheSealedBoxSuite) {
  const JsonValue v = load("hpke_rfc9180_x25519_aes256gcm.json");
  ASSERT_EQ(v.get("aead_id")->as_i64().value_or(-1), 2);
  const auto receiver = hpke_derive_key_pair(unhex(str(v, "ikmR")));
  EXPECT_EQ(hex(receiver.secret), str(v, "skRm"));
  EXPECT_EQ(hex(receiver.public_key), str(v, "pkRm"));
  const auto ephemeral = hpke_derive_key_pair(unhex(str(v, "ikmE")));
  EXPECT_EQ(hex(ephemeral.secret), str(v, "skEm"));
  EXPECT_EQ(hex(ephemeral.public_key), str(v, "pkEm"));
  const auto ikm_e = unhex(str(v, "ikmE"));
  const auto info = unhex(str(v, "info"));
  auto encap = hpke_encap(receiver.public_key, ikm_e);
  ASSERT_TRUE(encap);
  EXPECT_EQ(hex(encap->enc), str(v, "enc"));
  EXPECT_EQ(hex(encap->shared_secret), str(v, "shared_secret"));
  const auto keys = hpke_key_schedule(0x0002, 32, encap->shared_secret, info);
  EXPECT_EQ(hex(keys.key), str(v, "key"));
  EXPECT_EQ(hex(keys.base_nonce), str(v, "base_nonce"));
  EXPECT_EQ(str(v, "nonce"), str(v, "base_nonce"));  // sequence 0 uses the base nonce as is

  const auto aad = unhex(str(v, "aad"));
  const auto pt = unhex(str(v, "pt"));
  auto box = hpke_seal_with_ephemeral(receiver.public_key, info, aad, pt, ikm_e);
  ASSERT_TRUE(box);
  EXPECT_EQ(hex(*box), str(v, "enc") + str(v, "ct"));
  auto opened = hpke_open(receiver.secret, *box, info, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);
  auto opened_with_pair = hpke_open(receiver, *box, info, aad);
  ASSERT_TRUE(opened_with_pair);
  EXPECT_EQ(*opened_with_pair, pt);
}

TEST(Hpke, OpeningRefusesEveryDefect) {
  const auto pair = hpke_derive_key_pair(bytes_of("recipient"));
  const auto other = hpke_derive_key_pair(bytes_of("someone else"));
  auto box = hpke_seal(pair.public_key, bytes_of("info"), bytes_of("aad"), bytes_of("secret"));
  ASSERT_TRUE(box);
  const CryptoError no_open = CryptoError::auth("sealed box does not open");
  // The recipient given by its secret alone or by its whole key pair: the same answers.
  using Opener = std::function<CryptoResult<std::vector<uint8_t>>(const X25519KeyPair&, ByteView,
                                                                  ByteView, ByteView)>;
  const std::pair<const char*, Opener> openers[] = {
      {"secret", [](const X25519KeyPair& k, ByteView b, ByteView i,
                    ByteView a) { return hpke_open(k.secret, b, i, a); }},
      {"pair", [](const X25519KeyPair& k, ByteView b, ByteView i,
                  ByteView a) { return hpke_open(k, b, i, a); }},
  };
  for (const auto& [name, open] : openers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open(pair, *box, bytes_of("info"), bytes_of("aad")).value(),
              std::vector<uint8_t>({'s', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_EQ(open(other, *box, bytes_of("info"), bytes_of("aad")).error(), no_open);
    EXPECT_EQ(open(pair, *box, bytes_of("inf0"), bytes_of("aad")).error(), no_open);
    EXPECT_EQ(open(pair, *box, bytes_of("info"), bytes_of("aae")).error(), no_open);
    for (size_t i = 0; i < box->size(); ++i) {
      auto bad = *box;
      bad[i] ^= 0x01;
      EXPECT_EQ(open(pair, bad, bytes_of("info"), bytes_of("aad")).error(), no_open) << i;
    }
    // A small-order enc (the zero point) gives no shared secret: the same answer.
    auto zero_enc = *box;
    std::fill(zero_enc.begin(), zero_enc.begin() + 32, 0);
    EXPECT_EQ(open(pair, zero_enc, bytes_of("info"), bytes_of("aad")).error(), no_open);
    const std::vector<uint8_t> short_box(box->begin(), box->begin() + 47);
    EXPECT_EQ(open(pair, short_box, bytes_of("info"), bytes_of("aad")).error(),
              CryptoError::auth("sealed box too short"));
  }
  // The box is bound to the recipient's public key: the right secret with another public key
  // does not open it.
  X25519KeyPair mismatched{pair.secret, other.public_key};
  EXPECT_EQ(hpke_open(mismatched, *box, bytes_of("info"), bytes_of("aad")).error(), no_open);
}

TEST(Hpke, EmptyPlaintextAndFreshEphemerals) {
  const auto pair = hpke_derive_key_pair(bytes_of("recipient"));
  auto a = hpke_seal(pair.public_key, bytes_of("i"), bytes_of("a"), {});
  auto b = hpke_seal(pair.public_key, bytes_of("i"), bytes_of("a"), {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(hpke_open(pair.secret, *a, bytes_of("i"), bytes_of("a")).value().empty());
  EXPECT_EQ(hpke_seal(std::vector<uint8_t>(31, 1), {}, {}, {}).error(),
            CryptoError::auth("bad X25519 public key"));
  // A small-order recipient key cannot be sealed to.
  auto low = hpke_seal(std::vector<uint8_t>(32, 0), {}, {}, {});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message.rfind("HPKE seal: ", 0), 0u);
}

// ---- Argon2id ---------------------------------------------------------------------------------

TEST(Argon2, Rfc9106Section5_3Argon2id) {
  auto tag = argon2_derive_keyed(std::vector<uint8_t>(32, 0x01), std::vector<uint8_t>(16, 0x02),
                                 std::vector<uint8_t>(8, 0x03), std::vector<uint8_t>(12, 0x04), 3,
                                 32, 4, 32);
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2, ParameterChecksInOrderBeforeAnyWork) {
  const std::vector<uint8_t> salt(16, 7);
  const struct {
    uint32_t t, m, p;
    size_t len;
    const char* error;  // null: accepted
  } cases[] = {
      {1, 8, 1, 32, nullptr},
      {1, 15, 2, 32, "memory cost is too small"},
      {0, 4, 1, 32, "memory cost is too small"},
      {0, 8, 1, 32, "time cost is too small"},
      {1, 8, 0, 32, "not enough threads"},
      {1, 0xffffffffu, 1u << 24, 32, "too many threads"},
      {1, 8, 1, 3, "output is too short"},
      {1, 8, 1, size_t{1} << 32, "output is too long"},
  };
  for (const auto& c : cases) {
    auto out = argon2_derive(bytes_of("pw"), salt, c.t, c.m, c.p, c.len);
    if (c.error == nullptr) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->size(), c.len);
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error(), CryptoError::invalid(c.error));
    }
  }
  // A salt under 8 bytes fails inside the library, with its own text.
  auto short_salt = argon2_derive(bytes_of("pw"), bytes_of("short"), 1, 8, 1, 32);
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error().kind, CryptoErrorKind::Invalid);
  EXPECT_FALSE(short_salt.error().message.empty());
}

// ---- Base32 -----------------------------------------------------------------------------------

TEST(Base32, Rfc4648Section10) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "MY======"},
               {"fo", "MZXQ===="},
               {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(bytes_of(c.in), true), c.out);
    std::string unpadded(c.out);
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    EXPECT_EQ(base32_encode(bytes_of(c.in), false), unpadded);
    const std::vector<uint8_t> bytes(c.in, c.in + std::strlen(c.in));
    EXPECT_EQ(base32_decode(c.out), bytes) << c.out;
    EXPECT_EQ(base32_decode(unpadded), bytes) << unpadded;
  }
}

TEST(Base32, ReaderTakesOnlyTheCanonicalForm) {
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MY=====", "MY=======", "my======", "MZ======",
                          "MZXW6YTB========", "M1======", "MY==MY=="})
    EXPECT_FALSE(base32_decode(bad)) << bad;
}

}  // namespace
}  // namespace vell
