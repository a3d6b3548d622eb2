// Space, document and invitation keys and the sealed forms that carry them: each opener is
// held to values moved to another context and to tampered bytes.
#include "engine/crypto/team.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crdt/json.hpp"
#include "engine/crypto/account.hpp"
#include "engine/crypto/blobs.hpp"

namespace vell {
namespace {

std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

SpaceKeys space(std::string_view id, uint64_t epoch, uint8_t fill) {
  return *space_keys_derive(id, epoch, bytes32(fill));
}

// Flips one character of a base64 text to another letter of the alphabet.
std::string tamper_text(std::string text, size_t at) {
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

TEST(SpaceKeys, SubkeysDependOnTheKeyAloneAndDifferByLabel) {
  const SpaceKeys a = space("s1", 0, 7);
  const SpaceKeys b = space("other", 9, 7);
  EXPECT_EQ(a.wrap_key, b.wrap_key);
  EXPECT_EQ(a.blob_id_key, b.blob_id_key);
  const std::vector<const SecretBytes*> keys = {&a.wrap_key, &a.meta_key, &a.chain_key, &a.blob_key,
                                                &a.blob_id_key};
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(*keys[i], *keys[j]);
  EXPECT_EQ(a.wrap_key,
            SecretBytes(hkdf_sha256(bytes32(7), {}, bytes_of("vellnote/v2/space/wrap"), 32)));
  EXPECT_EQ(SecretBytes(hkdf_sha256(bytes32(7), {}, bytes_of("vellnote/v2/space/meta"), 32)),
            a.meta_key);
  EXPECT_EQ(space_keys_derive("s", 0, std::vector<uint8_t>(31)).error(),
            CryptoError::invalid("SK must be 256 bits"));
}

TEST(ChainLink, OpensOnlyAtItsOwnPlace) {
  const SpaceKeys e4 = space("s1", 4, 4);
  const SpaceKeys e5 = space("s1", 5, 5);
  const ChainLink link = wrap_chain_link(e5, e4);
  EXPECT_EQ(link.epoch, 5);
  auto opened = open_chain_link(e5, link);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 4u);
  EXPECT_EQ(opened->sk, e4.sk);
  EXPECT_EQ(opened->space_id, "s1");

  // Another epoch is refused before anything is decoded.
  ChainLink moved = link;
  moved.epoch = 4;
  moved.wrapped_prev = "not base64";
  EXPECT_EQ(open_chain_link(e5, moved).error(), CryptoError::invalid("link of another epoch"));
  moved.epoch = -1;
  EXPECT_EQ(open_chain_link(e5, moved).error(), CryptoError::invalid("link of another epoch"));
  // Same SK under another space id: the associated data differs.
  const SpaceKeys elsewhere = space("s2", 5, 5);
  EXPECT_EQ(open_chain_link(elsewhere, link).error(), CryptoError::auth("authentication failed"));
  ChainLink bad = link;
  bad.wrapped_prev = tamper_text(link.wrapped_prev, 20);
  EXPECT_EQ(open_chain_link(e5, bad).error(), CryptoError::auth("authentication failed"));
  bad.wrapped_prev = link.wrapped_prev.substr(0, 36);
  EXPECT_FALSE(open_chain_link(e5, bad));
  // A link sealing something other than a key.
  bad.wrapped_prev =
      seal_to_text(e5.chain_key, bytes_of("short"), bytes_of("vellnote/v2/chain|s1|5"));
  EXPECT_EQ(open_chain_link(e5, bad).error(), CryptoError::auth("bad chained key size"));
}

TEST(Envelope, BoundToSpaceEpochAndTheOwnUser) {
  const UserKeys alice = *user_keys_derive(bytes32(0xa1), "alice");
  const UserKeys bob = *user_keys_derive(bytes32(0xb0), "bob");
  const SpaceKeys keys = space("s1", 3, 3);
  auto envelope = seal_space_key_envelope(keys, "alice", alice.box.public_key);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->epoch, 3);
  // Opened with the own box secret alone or with the whole box key pair: the same answers.
  using Opener = std::function<CryptoResult<SpaceKeys>(std::string_view, const UserKeys&,
                                                       std::string_view, const Envelope&)>;
  const std::pair<const char*, Opener> openers[] = {
      {"secret",
       [](std::string_view user, const UserKeys& k, std::string_view sp, const Envelope& e) {
         return open_space_key_envelope(user, k.box.secret, sp, e);
       }},
      {"pair", [](std::string_view user, const UserKeys& k, std::string_view sp,
                  const Envelope& e) { return open_space_key_envelope(user, k.box, sp, e); }},
  };
  for (const auto& [name, open] : openers) {
    SCOPED_TRACE(name);
    auto opened = open("alice", alice, "s1", *envelope);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sk, keys.sk);
    EXPECT_EQ(opened->epoch, 3u);

    // The user id field is not consulted: the associated data names the own user.
    Envelope renamed = *envelope;
    renamed.user_id = "mallory";
    EXPECT_TRUE(open("alice", alice, "s1", renamed));

    const CryptoError no_open = CryptoError::auth("sealed box does not open");
    Envelope later = *envelope;
    later.epoch = 4;
    EXPECT_EQ(open("alice", alice, "s1", later).error(), no_open);
    EXPECT_EQ(open("alice", alice, "s2", *envelope).error(), no_open);
    EXPECT_EQ(open("bob", alice, "s1", *envelope).error(), no_open);
    EXPECT_EQ(open("alice", bob, "s1", *envelope).error(), no_open);
    Envelope bad = *envelope;
    bad.wrapped = tamper_text(envelope->wrapped, 50);
    EXPECT_EQ(open("alice", alice, "s1", bad).error(), no_open);
    bad.wrapped = "@@@";
    EXPECT_EQ(open("alice", alice, "s1", bad).error(), CryptoError::auth("bad encoding"));
    later.epoch = -3;
    EXPECT_EQ(open("alice", alice, "s1", later).error().kind, CryptoErrorKind::Invalid);
  }
}

TEST(WrappedDocKey, BoundToDocumentVersionSpaceAndEpoch) {
  const SpaceKeys keys = space("s1", 2, 2);
  const auto dk = bytes32(0xd0);
  const WrappedDocKey record = wrap_doc_key(keys, "doc-a", 7, dk);
  EXPECT_EQ(record.v, 7);
  EXPECT_EQ(record.epoch, 2);
  EXPECT_EQ(unwrap_doc_key_record(keys, "doc-a", record).value(), SecretBytes(ByteView(dk)));

  WrappedDocKey older = record;
  older.epoch = 1;
  EXPECT_EQ(unwrap_doc_key_record(keys, "doc-a", older).error(),
            CryptoError::invalid("record is from epoch 1"));
  EXPECT_EQ(unwrap_doc_key_record(keys, "doc-b", record).error(),
            CryptoError::auth("authentication failed"));
  WrappedDocKey other_version = record;
  other_version.v = 8;
  EXPECT_EQ(unwrap_doc_key_record(keys, "doc-a", other_version).error(),
            CryptoError::auth("authentication failed"));
  EXPECT_EQ(unwrap_doc_key_record(space("s9", 2, 2), "doc-a", record).error(),
            CryptoError::auth("authentication failed"));
  WrappedDocKey cut = record;
  cut.wrapped = record.wrapped.substr(0, 36);  // 27 bytes
  EXPECT_EQ(unwrap_doc_key_record(keys, "doc-a", cut).error(),
            CryptoError::auth("sealed data too short"));
}

TEST(DocKeyShare, OpensOnlyForTheUserDocumentAndVersion) {
  const UserKeys bob = *user_keys_derive(bytes32(0xb0), "bob");
  const auto dk = bytes32(0xd1);
  auto text = seal_doc_key_share("doc-a", 3, dk, "bob", bob.box.public_key);
  ASSERT_TRUE(text);
  auto keys = open_doc_key_share("bob", bob.box.secret, "doc-a", 3, *text);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->dk, SecretBytes(ByteView(dk)));
  EXPECT_EQ(keys->change_key, doc_keys_derive("x", 1, dk)->change_key);
  EXPECT_FALSE(open_doc_key_share("bob", bob.box.secret, "doc-a", 4, *text));
  EXPECT_FALSE(open_doc_key_share("bob", bob.box.secret, "doc-b", 3, *text));
  EXPECT_FALSE(open_doc_key_share("carol", bob.box.secret, "doc-a", 3, *text));
  EXPECT_EQ(open_doc_key_share("bob", bob.box, "doc-a", 3, *text)->dk, SecretBytes(ByteView(dk)));
  EXPECT_FALSE(open_doc_key_share("bob", bob.box, "doc-a", 4, *text));
  EXPECT_FALSE(open_doc_key_share("carol", bob.box, "doc-a", 3, *text));
  const UserKeys carol = *user_keys_derive(bytes32(0xc0), "carol");
  EXPECT_FALSE(open_doc_key_share("bob", carol.box, "doc-a", 3, *text));
  EXPECT_EQ(doc_keys_derive("d", 1, std::vector<uint8_t>(33)).error(),
            CryptoError::invalid("DK must be 256 bits"));
}

TEST(Presence, RoundTripAndUtf8) {
  const DocKeys keys = *doc_keys_derive("doc-a", 2, bytes32(5));
  const std::string sealed = seal_presence(keys, "cursor ✓");
  EXPECT_EQ(open_presence(keys, sealed).value(), "cursor ✓");
  EXPECT_FALSE(open_presence(*doc_keys_derive("doc-a", 3, bytes32(5)), sealed));
  const std::string bad = seal_to_text(keys.presence_key, std::vector<uint8_t>{0xff, 0xfe},
                                       bytes_of("vellnote/v2/presence|doc-a|2"));
  EXPECT_EQ(open_presence(keys, bad).error(), CryptoError::auth("utf8"));
}

TEST(SpaceMeta, EpochThenSealedText) {
  const SpaceKeys keys = space("s1", 6, 6);
  const std::string plain = space_meta_plaintext("Equipo", std::nullopt);
  EXPECT_EQ(plain, R"({"name":"Equipo","icon":null})");
  const std::string meta = seal_space_meta(keys, bytes_of(plain));
  ASSERT_EQ(meta.substr(0, 2), "6:");
  auto opened =
      open_sealed_text(keys.meta_key, meta.substr(2), bytes_of("vellnote/v2/space-meta|s1|6"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
}

TEST(LegacyBlobKeys, FromTheVaultKey) {
  auto keys = legacy_blob_keys(bytes32(1));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->blob_key,
            SecretBytes(hkdf_sha256(bytes32(1), {}, bytes_of("vellnote/v1/blobs"), 32)));
  const std::vector<uint8_t> short_key(31, 1);
  EXPECT_EQ(legacy_blob_keys(short_key).error(), CryptoError::invalid("vault key"));
}

TEST(InviteKeys, FromSecretAndItsText) {
  const auto secret = bytes32(0x11);
  auto keys = invite_keys_derive(secret);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->auth_key,
            SecretBytes(hkdf_sha256(secret, {}, bytes_of("vellnote/v2/invite/auth"), 32)));
  const std::string text = b64url_encode(secret);
  auto again = invite_keys_from_b64(text + "=");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signing_key.public_key(), keys->signing_key.public_key());
  EXPECT_EQ(invite_keys_from_b64("a+b/").error(), CryptoError::auth("bad encoding"));
  EXPECT_EQ(invite_keys_derive(std::vector<uint8_t>(16)).error(),
            CryptoError::invalid("invite secret must be 256 bits"));
  EXPECT_NE(invite_keys_new().secret, invite_keys_new().secret);
}

TEST(InviteCode, Normalisation) {
  const struct {
    const char* typed;
    std::optional<std::string> code;
  } cases[] = {
      {"ABCD-EFGH", "ABCDEFGH"},
      {" abcd efgh\t", "ABCDEFGH"},
      {"abcd\xe2\x80\x93"
       "efgh",
       "ABCDEFGH"},  // en dash
      {"ab\xc2\xa0"
       "cd\xe3\x80\x80"
       "efgh",
       "ABCDEFGH"},  // no-break and ideographic space
      {"ABCDEFG", std::nullopt},
      {"ABCDEFGHJ", std::nullopt},
      {"ABCDEFGI", std::nullopt},  // I is not in the alphabet
      {"ABCD0FGH", std::nullopt},
      {"ABCD_EFGH", std::nullopt},
      {"ABCDEFG\xc3\xa9", std::nullopt},
      {"ABCD\xff"
       "EFGH",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invite_code(c.typed), c.code) << c.typed;
}

TEST(InviteCode, PackageOpensOnlyWithItsCode) {
  auto code = invite_code_keys_with("abcd-efgh", 1, 8);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "ABCDEFGH");
  EXPECT_EQ(code->code_id.size(), 43u);
  EXPECT_FALSE(invite_code_keys_with("abc", 1, 8));
  const InviteKeys keys = invite_keys_new();
  const std::string sealed = seal_invite_code_package(*code, "inv-1", keys);
  auto opened = open_invite_code_package(*code, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->invite_id, "inv-1");
  EXPECT_EQ(opened->keys.secret, keys.secret);
  auto other = invite_code_keys_with("ABCD-EFGJ", 1, 8);
  EXPECT_EQ(open_invite_code_package(*other, sealed).error(),
            CryptoError::auth("authentication failed"));

  auto seal_json = [&](std::string_view json) {
    return seal_to_text(code->wrap_key, bytes_of(json),
                        bytes_of("vellnote/v2/invite-code|" + code->code_id));
  };
  EXPECT_EQ(open_invite_code_package(*code, seal_json(R"({"i":5,"k":"x"})")).error(),
            CryptoError::auth("code"));
  EXPECT_EQ(open_invite_code_package(*code, seal_json("[1]")).error(), CryptoError::auth("code"));
  const std::string k = b64url_encode(keys.secret);
  EXPECT_TRUE(open_invite_code_package(*code, seal_json(R"({"i":"a","k":")" + k + R"(","x":1})")));
  auto broken = open_invite_code_package(*code, seal_json("{"));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("line"), std::string::npos);
}

TEST(InviteCode, ACodeThatDoesNotNormaliseCostsNoArgon2Work) {
  // The production cost (3 passes over 64 MiB) is reached only for a code of the alphabet.
  EXPECT_FALSE(invite_code_keys("abc"));
  EXPECT_FALSE(invite_code_keys("ABCDEFGI"));
}

TEST(InviteServerList, TrimsAndDropsRepeats) {
  EXPECT_EQ(
      invite_server_list("https://a.example/", {"https://a.example", "https://b.example//", ""}),
      (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(invite_server_list("/", {}), std::vector<std::string>{});
}

// ---- Blobs ------------------------------------------------------------------------------------

TEST(Blob, KeyAndIdFollowTheContentAndTheSpace) {
  const SpaceKeys keys = space("s1", 0, 1);
  const BlobKeyAndId empty = blob_key_and_id_of(keys, {});
  EXPECT_EQ(empty.key, SecretBytes(ByteView(hmac_sha256(keys.blob_key, {}))));
  EXPECT_EQ(empty.id.size(), 43u);
  std::vector<uint8_t> content(200000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  const BlobKeyAndId a = blob_key_and_id_of(keys, content);
  EXPECT_EQ(a.id, blob_key_and_id_of(keys, content).id);
  EXPECT_EQ(a.key, SecretBytes(ByteView(hmac_sha256(keys.blob_key, content))));
  EXPECT_EQ(a.id, b64url_encode(hmac_sha256(keys.blob_id_key, content)));
  content[199999] ^= 1;
  EXPECT_NE(a.id, blob_key_and_id_of(keys, content).id);
  EXPECT_NE(a.key, blob_key_and_id_of(keys, content).key);
  EXPECT_NE(blob_key_and_id_of(space("s1", 1, 2), content).id,
            blob_key_and_id_of(keys, content).id);
  // A reader error ends it with that error.
  auto failed =
      blob_key_and_id(keys, [](std::span<uint8_t>) -> std::expected<size_t, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::io_error));
}

TEST(Blob, ChunksOpenOnlyAtTheirPlace) {
  const auto key = bytes32(9);
  const auto chunk = seal_space_blob(key, "blob-id", 0, 3, bytes_of("first"));
  EXPECT_EQ(open_space_blob(key, "blob-id", 0, 3, chunk).value(),
            std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
  const CryptoError failed = CryptoError::auth("authentication failed");
  EXPECT_EQ(open_space_blob(key, "blob-id", 1, 3, chunk).error(), failed);
  EXPECT_EQ(open_space_blob(key, "blob-id", 0, 2, chunk).error(), failed);
  EXPECT_EQ(open_space_blob(key, "blob-ie", 0, 3, chunk).error(), failed);
  EXPECT_EQ(open_space_blob(bytes32(8), "blob-id", 0, 3, chunk).error(), failed);
  auto bad = chunk;
  bad[14] ^= 1;
  EXPECT_EQ(open_space_blob(key, "blob-id", 0, 3, bad).error(), failed);
  const auto empty = seal_space_blob(key, "b", 0, 1, {});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(open_space_blob(key, "b", 0, 1, empty).value().empty());
  EXPECT_EQ(open_space_blob(key, "b", 0, 1, ByteView(empty).first(27)).error(),
            CryptoError::auth("sealed data too short"));
  EXPECT_EQ(blob_chunk_count(0), 1u);
  EXPECT_EQ(blob_chunk_count(4194304), 1u);
  EXPECT_EQ(blob_chunk_count(4194305), 2u);
  EXPECT_EQ(blob_chunk_count(9 * 1048576), 3u);
}

}  // namespace
}  // namespace vell
