#include "engine/crypto/primitives.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/ids.hpp"

namespace vell {
namespace {

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(ByteView bytes) {
  std::string out;
  hex_append_bytes(bytes, out);
  return out;
}

std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

std::vector<uint8_t> counting(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

std::vector<uint8_t> concat(ByteView a, ByteView b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

void PrintTo(const CryptoError& error, std::ostream* out) { *out << error.display(); }

namespace {

// Replaces this thread's random source for one test.
class FixedRandom {
 public:
  explicit FixedRandom(uint8_t first) {
    set_thread_random_source([next = first](std::span<uint8_t> out) mutable {
      for (uint8_t& b : out) b = next++;
    });
  }
  ~FixedRandom() { set_thread_random_source({}); }
};

// ---- Errors -----------------------------------------------------------------------------------

TEST(CryptoError, DisplayPutsTheKindsPrefixBeforeTheMessage) {
  const struct {
    CryptoError error;
    const char* display;
  } cases[] = {
      {CryptoError::auth("bad encoding"), "authentication failed: bad encoding"},
      {CryptoError::signature("bad change signature"), "bad signature: bad change signature"},
      {CryptoError::key_unavailable("doc v3"), "key unavailable: doc v3"},
      {CryptoError::invalid("Ed25519 seed must be 32 bytes"),
       "invalid: Ed25519 seed must be 32 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// ---- Random -----------------------------------------------------------------------------------

TEST(RandomBytes, GivesTheCountAskedForFromTheThreadsSource) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(32).size(), 32u);
  FixedRandom fixed(7);
  EXPECT_EQ(random_bytes(3), (std::vector<uint8_t>{7, 8, 9}));
}

std::vector<uint8_t> nonce_bytes() {
  const auto nonce = random_nonce();
  return {nonce.begin(), nonce.end()};
}

TEST(RandomNonce, ComesFromTheThreadsSourceWhenOneIsSet) {
  FixedRandom fixed(20);
  EXPECT_EQ(nonce_bytes(), counting(20, 12));
  EXPECT_EQ(nonce_bytes(), counting(32, 12));
}

// The system's bytes are drawn a page at a time; a forked child must not hand out the bytes
// its parent would hand out next (both would then seal under the same nonce).
TEST(RandomNonce, AForkedChildNeverRepeatsItsParentsNonces) {
  (void)random_nonce();  // the pool holds bytes now
  constexpr size_t kDraws = 4;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    uint8_t out[kDraws * AES_GCM_NONCE_LEN];
    for (size_t i = 0; i < kDraws; ++i)
      std::memcpy(out + i * AES_GCM_NONCE_LEN, random_nonce().data(), AES_GCM_NONCE_LEN);
    const bool written = write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::set<std::vector<uint8_t>> parent;
  for (size_t i = 0; i < kDraws; ++i) parent.insert(nonce_bytes());
  std::vector<uint8_t> child(kDraws * AES_GCM_NONCE_LEN);
  size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  for (size_t i = 0; i < kDraws; ++i) {
    const std::vector<uint8_t> nonce(
        child.begin() + static_cast<ptrdiff_t>(i * AES_GCM_NONCE_LEN),
        child.begin() + static_cast<ptrdiff_t>((i + 1) * AES_GCM_NONCE_LEN));
    EXPECT_FALSE(parent.contains(nonce)) << i;
  }
}

// ---- Hashes -----------------------------------------------------------------------------------

TEST(Sha, PublishedDigests) {
  EXPECT_EQ(hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(bytes_of(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha512(bytes_of("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex(sha512(bytes_of(""))),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* mac;
};

std::vector<HmacCase> rfc4231_cases() {
  const std::string_view long_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  return {
      {"1", repeat(0x0b, 20), unhex("4869205468657265"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", unhex("4a656665"),
       std::vector<uint8_t>(bytes_of("what do ya want for nothing?").begin(),
                            bytes_of("what do ya want for nothing?").end()),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(0x01, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeat(0xaa, 131),
       std::vector<uint8_t>(
           bytes_of("Test Using Larger Than Block-Size Key - Hash Key First").begin(),
           bytes_of("Test Using Larger Than Block-Size Key - Hash Key First").end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       std::vector<uint8_t>(bytes_of(long_data).begin(), bytes_of(long_data).end()),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(HmacSha256, Rfc4231OneShotAndInPieces) {
  for (const HmacCase& c : rfc4231_cases()) {
    SCOPED_TRACE(std::string("RFC 4231 case ") + c.name);
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
    // Pieces of 1, 7 and 64 bytes give the one-shot result.
    for (size_t step : {size_t{1}, size_t{7}, size_t{64}}) {
      HmacSha256 mac(c.key);
      for (size_t at = 0; at < c.data.size(); at += step)
        mac.update(ByteView(c.data).subspan(at, std::min(step, c.data.size() - at)));
      EXPECT_EQ(hex(mac.finish()), c.mac) << "step " << step;
    }
  }
}

TEST(HmacSha256, EmptyKeyIsTheZeroBlockKey) {
  EXPECT_EQ(hmac_sha256({}, bytes_of("m")), hmac_sha256(repeat(0, 32), bytes_of("m")));
}

// ---- HKDF -------------------------------------------------------------------------------------

TEST(HkdfSha256, Rfc5869Cases1To3) {
  const struct {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* okm;
  } cases[] = {
      {"1", repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("RFC 5869 case ") + c.name);
    EXPECT_EQ(hex(hkdf_sha256(c.ikm, c.salt, c.info, c.length)), c.okm);
  }
}

TEST(HkdfSha256, EmptySaltIsThirtyTwoZeroBytes) {
  const auto ikm = repeat(0x42, 32);
  EXPECT_EQ(hkdf_sha256(ikm, {}, bytes_of("vellnote/v2/space/wrap"), 32),
            hkdf_sha256(ikm, repeat(0, 32), bytes_of("vellnote/v2/space/wrap"), 32));
}

TEST(HkdfSha256, EmptyInputKeyMaterialFollowsTheDefinition) {
  // PRK = HMAC(zero salt, ""), T(1) = HMAC(PRK, info || 0x01).
  const Sha256Digest prk = hmac_sha256(repeat(0, 32), {});
  const Sha256Digest t1 = hmac_sha256(prk, concat(bytes_of("label"), std::vector<uint8_t>{1}));
  EXPECT_EQ(hkdf_sha256({}, {}, bytes_of("label"), 32), std::vector<uint8_t>(t1.begin(), t1.end()));
}

TEST(HkdfSha256, LengthLimits) {
  EXPECT_TRUE(hkdf_sha256(repeat(1, 32), {}, bytes_of("x"), 0).empty());
  const std::vector<uint8_t> longest = hkdf_sha256(repeat(1, 32), {}, bytes_of("x"), 8160);
  ASSERT_EQ(longest.size(), 8160u);
  // Every length is a prefix of the longest output.
  const std::vector<uint8_t> short_one = hkdf_sha256(repeat(1, 32), {}, bytes_of("x"), 32);
  EXPECT_TRUE(std::equal(short_one.begin(), short_one.end(), longest.begin()));
  EXPECT_DEATH(hkdf_sha256(repeat(1, 32), {}, bytes_of("x"), 8161), "HKDF length");
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

struct GcmCase {
  const char* name;
  std::vector<uint8_t> key, nonce, plaintext, aad, ciphertext, tag;
};

// The 256-bit cases of McGrew and Viega's GCM paper, test cases 13 to 16.
std::vector<GcmCase> gcm_cases() {
  const auto key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = unhex("cafebabefacedbaddecaf888");
  const auto plaintext = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const auto ciphertext = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  return {
      {"13", repeat(0, 32), repeat(0, 12), {}, {}, {}, unhex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"14",
       repeat(0, 32),
       repeat(0, 12),
       repeat(0, 16),
       {},
       unhex("cea7403d4d606b6e074ec5d3baf39d18"),
       unhex("d0d1c8a799996bf0265b98b5d48ab919")},
      {"15", key, nonce, plaintext, {}, ciphertext, unhex("b094dac5d93471bdec1a502270e3cc6c")},
      {"16", key, nonce, std::vector<uint8_t>(plaintext.begin(), plaintext.begin() + 60), aad,
       std::vector<uint8_t>(ciphertext.begin(), ciphertext.begin() + 60),
       unhex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
}

TEST(AesGcm, GcmPaperVectors) {
  for (const GcmCase& c : gcm_cases()) {
    SCOPED_TRACE(std::string("GCM test case ") + c.name);
    const auto body = concat(c.ciphertext, c.tag);
    EXPECT_EQ(aes_gcm_seal(c.key, c.plaintext, c.aad, c.nonce), concat(c.nonce, body));
    EXPECT_EQ(aes_gcm_seal_detached(c.key, c.nonce, c.plaintext, c.aad), body);
    const auto opened = aes_gcm_open(c.key, c.nonce, body, c.aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(AesGcm, ExactlyATagOpensToEmptyPlaintext) {
  // Test case 13 is the empty plaintext: its 16 bytes are the tag alone.
  const auto opened =
      aes_gcm_open(repeat(0, 32), repeat(0, 12), unhex("530f8afbc74536b9a963b4f1c4cb738b"), {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(AesGcm, AnyChangedByteFailsToOpen) {
  const auto key = repeat(7, 32);
  const auto nonce = repeat(9, 12);
  const auto aad = bytes_of("vellnote/v2/chain|space-1|4");
  const auto sealed =
      aes_gcm_seal_detached(key, nonce, bytes_of("attack at dawn, bring snacks"), aad);
  ASSERT_TRUE(aes_gcm_open(key, nonce, sealed, aad).has_value());
  const CryptoError failed = CryptoError::auth("authentication failed");
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(aes_gcm_open(key, nonce, bad, aad).error(), failed) << "byte " << i;
  }
  const std::vector<uint8_t> aad_bytes(aad.begin(), aad.end());
  for (size_t i = 0; i < aad_bytes.size(); ++i) {
    auto bad = aad_bytes;
    bad[i] ^= 0x20;
    EXPECT_EQ(aes_gcm_open(key, nonce, sealed, bad).error(), failed) << "AAD byte " << i;
  }
  EXPECT_EQ(aes_gcm_open(key, nonce, sealed, {}).error(), failed);
  auto other_nonce = nonce;
  other_nonce[11] ^= 1;
  EXPECT_EQ(aes_gcm_open(key, other_nonce, sealed, aad).error(), failed);
  auto other_key = key;
  other_key[0] ^= 1;
  EXPECT_EQ(aes_gcm_open(other_key, nonce, sealed, aad).error(), failed);
}

TEST(AesGcm, WrongSizesOnOpeningAreBadInput) {
  const CryptoError bad = CryptoError::auth("bad AES-GCM input");
  const struct {
    size_t key, nonce, input;
  } cases[] = {{32, 12, 15}, {32, 12, 0}, {31, 12, 16}, {33, 12, 16}, {32, 11, 16}, {32, 16, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(aes_gcm_open(repeat(0, c.key), repeat(0, c.nonce), repeat(0, c.input), {}).error(),
              bad)
        << c.key << " " << c.nonce << " " << c.input;
  }
}

TEST(AesGcm, WrongSizesOnSealingAreBrokenInvariants) {
  EXPECT_DEATH(aes_gcm_seal(repeat(0, 31), bytes_of("x"), {}, repeat(0, 12)), "AES-256 key");
  EXPECT_DEATH(aes_gcm_seal(repeat(0, 32), bytes_of("x"), {}, repeat(0, 11)), "AES-GCM");
  EXPECT_DEATH(aes_gcm_seal_detached(repeat(0, 16), repeat(0, 12), bytes_of("x"), {}),
               "AES-256 key");
  EXPECT_DEATH(aes_gcm_seal_detached(repeat(0, 32), repeat(0, 13), bytes_of("x"), {}), "AES-GCM");
}

// ---- Sealed text ------------------------------------------------------------------------------

TEST(SealedText, RoundTripUnderTheNamedAssociatedData) {
  const auto key = repeat(3, 32);
  const std::string text = seal_to_text(key, bytes_of("secret"), bytes_of("vellnote/v2/x|a"));
  const auto raw = b64_decode(text);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 12u + 6u + 16u);
  const auto opened = open_sealed_text(key, text, bytes_of("vellnote/v2/x|a"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::vector<uint8_t>(bytes_of("secret").begin(), bytes_of("secret").end()));
  EXPECT_EQ(open_sealed_text(key, text, bytes_of("vellnote/v2/x|b")).error(),
            CryptoError::auth("authentication failed"));
}

TEST(SealedText, NonceComesFromTheThreadsRandomSource) {
  const auto key = repeat(3, 32);
  std::string text;
  {
    FixedRandom fixed(100);
    text = seal_to_text(key, bytes_of("p"), {});
  }
  EXPECT_EQ(b64_decode(text)->size(), 12u + 1u + 16u);
  EXPECT_EQ(*b64_decode(text), aes_gcm_seal(key, bytes_of("p"), {}, counting(100, 12)));
}

TEST(SealedText, NoncesDoNotRepeatWithTheSystemSource) {
  const auto key = repeat(3, 32);
  std::set<std::vector<uint8_t>> nonces;
  constexpr int kSeals = 20000;
  for (int i = 0; i < kSeals; ++i) {
    const auto raw = b64_decode(seal_to_text(key, {}, {}));
    nonces.emplace(raw->begin(), raw->begin() + 12);
  }
  EXPECT_EQ(nonces.size(), static_cast<size_t>(kSeals));
}

TEST(SealedText, OpeningStepsInOrder) {
  const auto key = repeat(0, 32);
  const auto tag_of_empty = unhex("530f8afbc74536b9a963b4f1c4cb738b");
  const std::string exactly_28 = b64_encode(concat(repeat(0, 12), tag_of_empty));
  const auto opened = open_sealed_text(key, exactly_28, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {b64_encode(repeat(0, 27)), "sealed data too short"},
      {"", "sealed data too short"},
      {exactly_28.substr(0, exactly_28.size() - 1), "bad encoding"},
      {"not base64!", "bad encoding"},
      {b64_encode(concat(repeat(0, 12), repeat(0, 16))), "authentication failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open_sealed_text(key, c.text, {}).error(), CryptoError::auth(c.error)) << c.text;
}

// ---- Ed25519 ----------------------------------------------------------------------------------

struct Ed25519Case {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Ed25519Case kRfc8032[] = {
    {"1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Ed25519Case& c : kRfc8032) {
    SCOPED_TRACE(std::string("RFC 8032 test ") + c.name);
    const auto key = ed25519_from_seed(unhex(c.seed));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->seed()), c.seed);
    EXPECT_EQ(hex(key->public_key()), c.public_key);
    const auto message = unhex(c.message);
    EXPECT_EQ(hex(key->sign(message)), c.signature);
    EXPECT_TRUE(ed25519_verify(unhex(c.public_key), message, unhex(c.signature)));
    EXPECT_TRUE(ed25519_verify_b64(b64_encode(unhex(c.public_key)), message,
                                   b64_encode(unhex(c.signature))));
  }
}

TEST(Ed25519, CopiesOfOneKeySignFromSeveralThreads) {
  const Ed25519Case& c = kRfc8032[2];
  const Ed25519SigningKey key = *ed25519_from_seed(unhex(c.seed));
  const auto message = unhex(c.message);
  std::vector<std::string> signatures(4);
  std::vector<std::thread> threads;
  for (std::string& out : signatures)
    threads.emplace_back([copy = key, &message, &out] {
      for (int i = 0; i < 50; ++i) out = hex(copy.sign(message));
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& s : signatures) EXPECT_EQ(s, c.signature);
}

TEST(Ed25519, SeedMustBe32Bytes) {
  for (size_t n : {0, 31, 33, 64})
    EXPECT_EQ(ed25519_from_seed(repeat(1, n)).error(),
              CryptoError::invalid("Ed25519 seed must be 32 bytes"))
        << n;
}

TEST(Ed25519, NewKeyIsTheKeyOfARandomSeed) {
  Ed25519SigningKey key = [] {
    FixedRandom fixed(40);
    return ed25519_key_new();
  }();
  EXPECT_EQ(key.seed(), ed25519_from_seed(counting(40, 32))->seed());
  EXPECT_EQ(key.public_key(), ed25519_from_seed(counting(40, 32))->public_key());
  EXPECT_NE(ed25519_key_new().seed(), ed25519_key_new().seed());
}

TEST(Ed25519, VerifyAnswersFalseForEveryDefect) {
  const Ed25519Case& c = kRfc8032[1];
  const auto public_key = unhex(c.public_key);
  const auto message = unhex(c.message);
  const auto signature = unhex(c.signature);
  ASSERT_TRUE(ed25519_verify(public_key, message, signature));

  EXPECT_FALSE(ed25519_verify(ByteView(public_key).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify(concat(public_key, repeat(0, 1)), message, signature));
  EXPECT_FALSE(ed25519_verify(public_key, message, ByteView(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(public_key, message, concat(signature, repeat(0, 1))));
  EXPECT_FALSE(ed25519_verify(public_key, bytes_of("s"), signature));
  EXPECT_FALSE(ed25519_verify(unhex(kRfc8032[0].public_key), message, signature));
  for (size_t i = 0; i < signature.size(); i += 7) {
    auto bad = signature;
    bad[i] ^= 0x04;
    EXPECT_FALSE(ed25519_verify(public_key, message, bad)) << "byte " << i;
  }
  // y = 2 has no x on the curve.
  auto not_a_point = repeat(0, 32);
  not_a_point[0] = 2;
  EXPECT_FALSE(ed25519_verify(not_a_point, message, signature));

  EXPECT_FALSE(ed25519_verify_b64("not base64", message, b64_encode(signature)));
  EXPECT_FALSE(ed25519_verify_b64(b64_encode(public_key), message, "AAAA"));
  EXPECT_FALSE(ed25519_verify_b64(b64url_encode(public_key), message, b64_encode(signature)));
}

TEST(Ed25519, ScalarMustBeCanonical) {
  // Test 1's signature with S + L in place of S: the same point equation, refused all the same.
  EXPECT_FALSE(ed25519_verify(
      unhex(kRfc8032[0].public_key), {},
      unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb"
            "3013fbf29380d25bf5f0595bbe24655141438e7a101b")));
}

TEST(Ed25519, SmallOrderKeyPassesWhenThePlainCheckDoes) {
  // Identity as public key and as R, S = 0: [0]B - [k]O = O for every message. A strict check
  // refuses it; the plain check, which decides, accepts it.
  auto identity = repeat(0, 32);
  identity[0] = 1;
  const auto signature = concat(identity, repeat(0, 32));
  EXPECT_TRUE(ed25519_verify(identity, bytes_of("any message"), signature));
  EXPECT_TRUE(ed25519_verify(identity, {}, signature));
}

// ---- Base64 -----------------------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(bytes_of(c.bytes).begin(), bytes_of(c.bytes).end());
    EXPECT_EQ(b64_encode(bytes), c.standard);
    EXPECT_EQ(b64url_encode(bytes), c.url);
    EXPECT_EQ(b64_decode(c.standard), bytes);
    EXPECT_EQ(b64url_decode(c.url), bytes);
  }
}

TEST(Base64, AlphabetsDifferInTheirLastTwoLetters) {
  const auto bytes = unhex("fbff3e");
  EXPECT_EQ(b64_encode(bytes), "+/8+");
  EXPECT_EQ(b64url_encode(bytes), "-_8-");
  EXPECT_EQ(b64_decode("+/8+"), bytes);
  EXPECT_EQ(b64url_decode("-_8-"), bytes);
}

TEST(Base64, StandardReaderTakesOnlyTheCanonicalForm) {
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zm8", "Zh==", "Zm9=", "Zm-v", "Zm_v", "Zm9v\n",
                           " Zm9v", "Zg==Zg==", "=Zg=", "Z===", "Zm9vY", "Zm9v*"}) {
    EXPECT_EQ(b64_decode(text).error(), CryptoError::auth("bad encoding")) << text;
  }
}

TEST(Base64, UrlReaderDropsTrailingPaddingFirst) {
  const std::vector<uint8_t> f = {'f'};
  for (const char* text : {"Zg", "Zg=", "Zg==", "Zg====="})
    EXPECT_EQ(b64url_decode(text), f) << text;
  EXPECT_EQ(b64url_decode("Zm8="), b64url_decode("Zm8"));
  for (const char* text :
       {"Z", "Zh", "Zm9", "Zm+v", "Zm/v", "Z=g", "Zg=a", "Zm9v\n", "Zm9vY", "Zm 9v"}) {
    EXPECT_EQ(b64url_decode(text).error(), CryptoError::auth("bad encoding")) << text;
  }
  // Padding alone strips to the empty text.
  EXPECT_EQ(b64url_decode("=").value(), std::vector<uint8_t>{});
  EXPECT_EQ(b64url_decode("==").value(), std::vector<uint8_t>{});
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(1234);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(b64_decode(b64_encode(bytes)), bytes) << n;
    EXPECT_EQ(b64url_decode(b64url_encode(bytes)), bytes) << n;
  }
}

// ---- Raw DEFLATE ------------------------------------------------------------------------------

// zlib's own wrapped form at level 6, for comparison: 2 header bytes, the raw stream, Adler-32.
std::vector<uint8_t> zlib_wrapped(ByteView bytes) {
  uLongf size = compressBound(bytes.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, bytes.data(), bytes.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

// A raw stream of `mebibytes` MiB of zeros, built without compressing them all: after the
// first, every sync-flushed MiB leaves the inflater in the same state (byte-aligned, a window of
// zeros), so the second MiB's bytes can stand for each further one.
std::vector<uint8_t> zeros_bomb(size_t mebibytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::vector<uint8_t> zeros(1 << 20);
  std::vector<uint8_t> buffer(1 << 20);
  auto piece = [&](ByteView input, int flush) {
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    deflate(&zs, flush);
    EXPECT_EQ(zs.avail_in, 0u);
    return std::vector<uint8_t>(buffer.data(), buffer.data() + (buffer.size() - zs.avail_out));
  };
  std::vector<uint8_t> out = piece(zeros, Z_SYNC_FLUSH);
  const std::vector<uint8_t> next = piece(zeros, Z_SYNC_FLUSH);
  for (size_t i = 1; i < mebibytes; ++i) out.insert(out.end(), next.begin(), next.end());
  const std::vector<uint8_t> end = piece({}, Z_FINISH);
  out.insert(out.end(), end.begin(), end.end());
  deflateEnd(&zs);
  return out;
}

std::vector<uint8_t> sample(std::mt19937_64& rng, size_t n, int kind) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:  // incompressible
        out[i] = static_cast<uint8_t>(rng());
        break;
      case 1:  // text-like
        out[i] = static_cast<uint8_t>("{\"id\":\"abc\",\"v\":[1,2]} "[rng() % 24]);
        break;
      default:  // long runs
        out[i] = i > 0 && rng() % 64 != 0 ? out[i - 1] : static_cast<uint8_t>(rng());
        break;
    }
  }
  return out;
}

TEST(Deflate, IsZlibsLevel6StreamWithoutTheWrapper) {
  EXPECT_EQ(deflate_bytes({}), (std::vector<uint8_t>{0x03, 0x00}));
  std::mt19937_64 rng(99);
  for (size_t n : {size_t{1}, size_t{1000}, size_t{200000}}) {
    const auto bytes = sample(rng, n, 1);
    const auto wrapped = zlib_wrapped(bytes);
    EXPECT_EQ(deflate_bytes(bytes), std::vector<uint8_t>(wrapped.begin() + 2, wrapped.end() - 4))
        << n;
  }
}

TEST(Deflate, RoundTripsThroughTheBoundedInflater) {
  const uint64_t seed = 20240601;
  std::mt19937_64 rng(seed);
  const size_t sizes[] = {0, 1, 2, 100, 16383, 16384, 16385, 32768, 100000, 1 << 20};
  for (int round = 0; round < 3; ++round) {
    for (size_t n : sizes) {
      for (int kind = 0; kind < 3; ++kind) {
        const auto bytes = sample(rng, n, kind);
        const auto compressed = deflate_bytes(bytes);
        const auto back = inflate_bounded(compressed, n);
        ASSERT_TRUE(back.has_value()) << "seed " << seed << " round " << round << " size " << n
                                      << " kind " << kind << ": " << back.error().message;
        ASSERT_EQ(*back, bytes) << "seed " << seed << " round " << round << " size " << n
                                << " kind " << kind;
      }
    }
  }
}

TEST(InflateBounded, CeilingEqualToTheSizeIsAccepted) {
  std::mt19937_64 rng(5);
  const CryptoError too_large = CryptoError::auth("inflated object too large");
  for (size_t n : {size_t{1}, size_t{16384}, size_t{16385}, size_t{50000}}) {
    const auto compressed = deflate_bytes(sample(rng, n, 2));
    EXPECT_TRUE(inflate_bounded(compressed, n).has_value()) << n;
    EXPECT_EQ(inflate_bounded(compressed, n - 1).error(), too_large) << n;
  }
  EXPECT_TRUE(inflate_bounded(deflate_bytes({}), 0).has_value());
  EXPECT_EQ(inflate_bounded(deflate_bytes(bytes_of("x")), 0).error(), too_large);
}

TEST(InflateBounded, StopsABombAtTheCeiling) {
  const auto small = inflate_bounded(zeros_bomb(5), 5 << 20);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, std::vector<uint8_t>(5 << 20));
  // 1 GiB of zeros in about a megabyte, against the ceiling of a sealed change.
  const auto bomb = zeros_bomb(1024);
  ASSERT_LT(bomb.size(), size_t{2} << 20);
  EXPECT_EQ(inflate_bounded(bomb, 33554432).error(),
            CryptoError::auth("inflated object too large"));
}

TEST(InflateBounded, CorruptOrCutInputIsBadCompressedData) {
  const CryptoError bad = CryptoError::auth("bad compressed data");
  std::mt19937_64 rng(77);
  const auto compressed = deflate_bytes(sample(rng, 100000, 1));
  const std::vector<uint8_t> cases[] = {
      {},                              // no stream at all
      {0xff, 0xff, 0xff},              // reserved block type
      {0x01, 0x05, 0x00, 0x00, 0x00},  // stored block whose length check fails
      std::vector<uint8_t>(compressed.begin(), compressed.begin() + compressed.size() / 2),
      std::vector<uint8_t>(compressed.begin(), compressed.end() - 1),
      zlib_wrapped(bytes_of("wrapped streams are not raw")),
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(inflate_bounded(cases[i], 1 << 20).error(), bad) << "case " << i;
}

TEST(InflateBounded, BytesAfterTheStreamAreIgnored) {
  const auto stream = deflate_bytes(bytes_of("hello"));
  const auto back = inflate_bounded(concat(stream, bytes_of("trailing")), 100);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<uint8_t>(bytes_of("hello").begin(), bytes_of("hello").end()));
}

}  // namespace
}  // namespace vell
