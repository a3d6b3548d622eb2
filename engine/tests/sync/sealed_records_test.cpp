// Sealed changes, snapshots and space keys in the records the server sends: sealed, written as
// JSON, read back and opened, and refused with the opener's own error when any signed member
// of the received JSON was changed; the server's own members change nothing.
#include "engine/sync/sealed_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/testing/sealed_world.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::bytes32;

template <class R>
std::string json_of(const R& record) {
  return json_body(record);
}

// Both documents have keys at versions 1 and 2, so a record moved to the other document fails
// on its signature, not on a missing key.
struct World : testing::SealedWorld {
  // Runs after the base class has filled `dks`, so this adds to its entries. Keys are looked up by
  // document and version, hence the pair as the index.
  World() { dks[{"doc-b", 2}] = bytes32(0xd6); }
  DeviceCertDto phone_cert = device_cert_to_dto(phone.cert);
  DeviceCertDto laptop_cert = device_cert_to_dto(laptop.cert);
};

// Builds the change anew on each call. The round-trip check below relies on two calls giving
// changes that serialize to the same bytes.
DocChange sample_change() { return testing::sample_sealed_change(); }

TEST(SealedRecords, AChangeTravelsAsJsonAndOpensAsSent) {
  World w;
  auto sealed = seal_change_dto(w.phone, w.keys(), "doc-a", sample_change(), 2);
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Sealing must leave the server's three members unset; one true operand is enough to fail this
  // line.
  EXPECT_FALSE(sealed->seq || sealed->roster_seq || sealed->at);
  const std::string sent = json_of(*sealed);
  // The opening quote is part of the search, so "roster_seq" would not match. An unset member has
  // to be left out of the JSON altogether, not written as null.
  EXPECT_EQ(sent.find("\"seq\""), std::string::npos);

  // The server adds its members; they are not signed and do not matter.
  ChangeDto received = *from_json_text<ChangeDto>(sent);
  received.seq = 812;
  received.roster_seq = 4;
  received.at = 1700000000000;
  // A second trip through JSON, so that the members just filled in are also written and parsed
  // before the record is opened.
  received = *from_json_text<ChangeDto>(json_of(received));
  auto opened = open_change_dto(w.pinned(), w.keys(), received, w.phone_cert);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(change_to_json_bytes(*opened), change_to_json_bytes(sample_change()));
  // Replayed as is, it opens to the same change again.
  auto replayed = open_change_dto(w.pinned(), w.keys(), received, w.phone_cert);
  // Opening a record must not use it up: the same record with the same pins and keys is accepted a
  // second time, as it would be when the server sends it again.
  ASSERT_TRUE(replayed);
  EXPECT_EQ(change_to_json_bytes(*replayed), change_to_json_bytes(*opened));
}

TEST(SealedRecords, EverySignedMemberOfAReceivedChangeCounts) {
  World w;
  const ChangeDto good = *seal_change_dto(w.phone, w.keys(), "doc-a", sample_change(), 2);
  using Edit = std::function<void(ChangeDto&)>;
  // One edit to a sound record and the exact error the opener must give for it. An edit that fails
  // for a different reason than intended therefore fails the test too.
  struct Case {
    const char* what;
    Edit edit;
    CryptoError want;
  };
  const CryptoError bad_sig = CryptoError::signature("bad change signature");
  const std::vector<Case> cases = {
      {"another document", [](ChangeDto& c) { c.doc = "doc-b"; }, bad_sig},
      {"another actor", [](ChangeDto& c) { c.actor = "00ab00cd00ef0013"; }, bad_sig},
      {"the next counter", [](ChangeDto& c) { c.ctr += 1; }, bad_sig},
      {"n + 1", [](ChangeDto& c) { c.n += 1; }, bad_sig},
      {"another key version", [](ChangeDto& c) { c.kv = 1; }, bad_sig},
      {"an upper-case actor", [](ChangeDto& c) { c.actor = "00AB00CD00EF0012"; }, bad_sig},
      {"one byte of data",
       [](ChangeDto& c) {
         auto raw = *b64_decode(c.data);
         // Flips one bit of the sixteenth byte, so the sealed data must be at least 16 bytes long.
         // The bytes are encoded again afterwards, which keeps the base64 valid: the refusal has
         // to come from the signature and not from decoding.
         raw[15] ^= 0x40;
         c.data = b64_encode(raw);
       },
       bad_sig},
      {"data that is not base64", [](ChangeDto& c) { c.data = "!!" + c.data; },
       CryptoError::auth("bad encoding")},
      {"another signature", [](ChangeDto& c) { c.sig = b64_encode(std::vector<uint8_t>(64, 1)); },
       bad_sig},
      {"another device", [](ChangeDto& c) { c.device = "laptop"; },
       CryptoError::signature("certificate is for device phone, not laptop")},
      {"a negative counter", [](ChangeDto& c) { c.ctr = -40; },
       CryptoError::invalid("negative counter or version")},
      {"a negative version", [](ChangeDto& c) { c.kv = -2; },
       CryptoError::invalid("negative counter or version")},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so edits do not add up and `good` is still intact for
    // the certificate checks after the loop.
    ChangeDto edited = good;
    c.edit(edited);
    auto received = from_json_text<ChangeDto>(json_of(edited));
    // Parsing has to succeed even for a negative counter or data that is not base64. Refusing
    // those is the opener's work, and a parse failure here would hide which check caught them.
    ASSERT_TRUE(received) << c.what;
    auto opened = open_change_dto(w.pinned(), w.keys(), *received, w.phone_cert);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.want) << c.what << ": " << opened.error().message;
  }
  // Another device's certificate for the record, and one whose user has no pin.
  EXPECT_EQ(open_change_dto(w.pinned(), w.keys(), good, w.laptop_cert).error(),
            CryptoError::signature("certificate is for device laptop, not phone"));
  // The record is untouched here and only the certificate's user differs. The expected error names
  // the user and not a bad certificate, so a missing pin is reported ahead of the certificate's
  // own signature.
  DeviceCertDto strangers = w.phone_cert;
  strangers.u = "mallory";
  EXPECT_EQ(open_change_dto(w.pinned(), w.keys(), good, strangers).error(),
            CryptoError::signature("unknown user mallory"));
  DeviceCertDto renamed = w.phone_cert;
  // The device name is under the certificate's signature: with the user still pinned and the
  // device id still matching, a changed name alone makes the certificate bad.
  renamed.n = "Phone 2";
  EXPECT_EQ(open_change_dto(w.pinned(), w.keys(), good, renamed).error(),
            CryptoError::signature("bad device certificate"));
}

TEST(SealedRecords, SnapshotsTravelAsJsonAndEverySignedMemberCounts) {
  World w;
  DocSnapshot snapshot;
  snapshot.doc = "doc-a";
  // Sealed as kind "full", covering up to 77, under key version 1. The edits below move away from
  // these values, for example to a cover of 78 or to version 2.
  auto sealed = seal_snapshot_dto(w.phone, w.keys(), "doc-a", snapshot, "full", 77, 1);
  ASSERT_TRUE(sealed) << sealed.error().message;
  SnapshotDto received = *from_json_text<SnapshotDto>(json_of(*sealed));
  // Like a change's `seq` and `at`, these two are filled in by the server and stand outside the
  // signature, so the record must still open.
  received.id = 5;
  received.at = 9;
  auto opened = open_snapshot_dto(w.pinned(), w.keys(), received, w.phone_cert);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->doc, "doc-a");

  const CryptoError bad_sig = CryptoError::signature("bad snapshot signature");
  struct Case {
    const char* what;
    std::function<void(SnapshotDto&)> edit;
    CryptoError want;
  };
  // The last two cases expect errors other than the signature's: a negative cover and the kind
  // "legacy" are turned away for what they are, although the edit also breaks the signature.
  const std::vector<Case> cases = {
      {"another document", [](SnapshotDto& s) { s.doc = "doc-b"; }, bad_sig},
      {"another kind", [](SnapshotDto& s) { s.kind = "compact"; }, bad_sig},
      {"more covered", [](SnapshotDto& s) { s.covers_seq += 1; }, bad_sig},
      {"another version", [](SnapshotDto& s) { s.kv = 2; }, bad_sig},
      {"one byte of data",
       [](SnapshotDto& s) {
         auto raw = *b64_decode(s.data);
         raw.back() ^= 1;
         s.data = b64_encode(raw);
       },
       bad_sig},
      {"a negative cover", [](SnapshotDto& s) { s.covers_seq = -1; },
       CryptoError::invalid("negative counter or version")},
      {"made legacy", [](SnapshotDto& s) { s.kind = "legacy"; },
       CryptoError::auth("legacy snapshot is not a CRDT state")},
  };
  for (const Case& c : cases) {
    SnapshotDto edited = *sealed;
    c.edit(edited);
    auto back = from_json_text<SnapshotDto>(json_of(edited));
    ASSERT_TRUE(back) << c.what;
    auto r = open_snapshot_dto(w.pinned(), w.keys(), *back, w.phone_cert);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().message;
  }
  // The reverse of the "legacy" case: the unedited "full" record is sound, yet the legacy opener
  // refuses it by its kind. Neither opener accepts the other's snapshots.
  EXPECT_EQ(open_legacy_snapshot_dto(w.pinned(), w.keys(), *sealed, w.phone_cert).error(),
            CryptoError::auth("not a legacy snapshot"));
}

// A key ring for alice's phone on a real repository in a temporary folder. The tests build server
// responses with the helpers, pass them through JSON into the ring, and then look at its cache to
// see what was kept.
class SpaceKeyRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalKey local{};
    local.fill(0x42);
    auto opened = repo_open(dir_.path() / "acct", local, "Personal");
    ASSERT_TRUE(opened) << opened.error();
    repo_ = std::make_shared<Guarded<Repo>>(std::move(*opened));
    AccountCredentials c;
    c.user_id = "alice";
    c.device_id = "phone";
    // Must be the same bytes that `alice_` is derived from, and the seed below the same that the
    // certificate's public key comes from; otherwise the credentials would not belong together.
    c.ars = b64url_encode(bytes32(0xa1));
    c.device_seed = b64url_encode(bytes32(0x10));
    c.device_cert = device_cert_to_dto(*sign_device_cert(
        alice_, "phone", ed25519_from_seed(bytes32(0x10))->public_key(), "Phone", "linux", 5));
    auto ring = KeyRing::open(repo_, c);
    ASSERT_TRUE(ring) << ring.error();
    ring_ = *ring;
  }
  // The same epoch and fill give the same keys again, while another fill at the same epoch gives a
  // rival key. The forged chain below is built that way.
  static SpaceKeys space(uint64_t epoch, uint8_t fill) {
    return *space_keys_derive("s1", epoch, bytes32(fill));
  }
  EnvelopeDto envelope(const SpaceKeys& keys) const {
    Envelope e = *seal_space_key_envelope(keys, "alice", alice_.box.public_key);
    return EnvelopeDto{e.epoch, e.wrapped, e.user_id};
  }
  // Wraps the older epoch's key under the newer one, so whoever holds the newer key can walk back
  // to the older. The arguments are not interchangeable.
  static ChainLinkDto link(const SpaceKeys& newer, const SpaceKeys& older) {
    ChainLink l = wrap_chain_link(newer, older);
    return ChainLinkDto{l.epoch, l.wrapped_prev};
  }
  // The response as the server's JSON would bring it.
  CryptoResult<std::vector<uint64_t>> learn(const SpaceKeysResponse& response) {
    auto read = from_json_text<SpaceKeysResponse>(json_body(response));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_TRUE(read);
    return ring_->space_keys_for("s1", ring_space_keys(*read));
  }

  // Declared first and so destroyed last: the folder outlives the repository and the ring that
  // work in it.
  testing::TempDir dir_;
  UserKeys alice_ = *user_keys_derive(bytes32(0xa1), "alice");
  SharedRepository repo_;
  std::shared_ptr<KeyRing> ring_;
};

TEST_F(SpaceKeyRecords, ResponsesFromTheWireChainOrAreRefused) {
  const SpaceKeys e1 = space(1, 1), e2 = space(2, 2), e3 = space(3, 3);
  ASSERT_TRUE(learn(SpaceKeysResponse{1, {envelope(e1)}, {}}));
  // Epoch 3 with the links down to the held epoch 1: learned, with epoch 2 on the way.
  auto learned = learn(SpaceKeysResponse{3, {envelope(e3)}, {link(e3, e2), link(e2, e1)}});
  ASSERT_TRUE(learned) << learned.error().message;
  // Only epochs that are new to the ring are reported, in ascending order. Epoch 1 was already
  // held and is missing from the list.
  EXPECT_EQ(*learned, (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(ring_->cache().get("s1", 2));

  // A server's own epoch 4 whose link opens to a key that is not the held epoch 3.
  const SpaceKeys planted = space(4, 4);
  // Has epoch number 3 but other key bytes than `e3`. The link opens properly under `planted`, so
  // only comparing its content with the held epoch 3 can expose it.
  const SpaceKeys fake3 = space(3, 0x33);
  auto forged = learn(SpaceKeysResponse{4, {envelope(planted)}, {link(planted, fake3)}});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "space s1: epoch 4 does not chain to epoch 3");
  EXPECT_FALSE(ring_->cache().get("s1", 4));

  // A link whose sealed text was altered on the way.
  ChainLinkDto damaged = link(planted, e3);
  // The replacement always differs from what was there: an 'A' becomes 'B', anything else becomes
  // 'A'. The length stays the same, and the text must have more than ten characters.
  damaged.wrapped_prev[10] = damaged.wrapped_prev[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(learn(SpaceKeysResponse{4, {envelope(planted)}, {damaged}}));
  EXPECT_FALSE(ring_->cache().get("s1", 4));

  // An envelope sealed to someone else's box key does not open.
  EnvelopeDto other = envelope(planted);
  // Epoch and user still say what alice expects, and the link to `e3` is genuine, so the sealed
  // text is the only thing wrong with the response.
  Envelope for_bob = *seal_space_key_envelope(
      planted, "alice", user_keys_derive(bytes32(0xb0), "bob")->box.public_key);
  other.wrapped = for_bob.wrapped;
  EXPECT_FALSE(learn(SpaceKeysResponse{4, {other}, {link(planted, e3)}}));

  // Negative numbers in the JSON.
  auto negative = learn(SpaceKeysResponse{-1, {}, {}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind, CryptoErrorKind::Invalid);
  EnvelopeDto below = envelope(planted);
  // The response's own epoch is a valid 4 here, so the check has to reach each envelope too.
  // Epochs are unsigned in the ring, and a negative one must be refused instead of wrapping round
  // to a huge number.
  below.epoch = -4;
  EXPECT_EQ(learn(SpaceKeysResponse{4, {below}, {}}).error().kind, CryptoErrorKind::Invalid);
  // After all the refused responses the newest epoch is still the genuine 3: a refusal leaves
  // nothing behind in the cache.
  EXPECT_EQ(ring_->cache().latest_epoch("s1"), 3u);
}

TEST_F(SpaceKeyRecords, DocumentKeyRecordsFromTheWire) {
  const SpaceKeys e1 = space(1, 1);
  ASSERT_TRUE(learn(SpaceKeysResponse{1, {envelope(e1)}, {}}));
  const WrappedDocKey w = wrap_doc_key(e1, "doc-a", 1, bytes32(0xd1));
  const KeyRecord good{w.v, w.epoch, w.wrapped, std::nullopt, std::nullopt};
  auto read = [](const KeyRecord& r) {
    return wrapped_doc_keys({*from_json_text<KeyRecord>(json_body(r))});
  };
  // Moved to another document, or to another version, it does not open.
  EXPECT_FALSE(ring_->doc_keys_for("s1", "doc-b", read(good), false));
  KeyRecord moved = good;
  // The wrapped bytes still belong to version 1; only the label changes. The wrapping is bound to
  // document and version, so the key cannot pass for version 2.
  moved.v = 2;
  EXPECT_FALSE(ring_->doc_keys_for("s1", "doc-a", read(moved), false));
  KeyRecord negative = good;
  negative.v = -1;
  EXPECT_EQ(ring_->doc_keys_for("s1", "doc-a", read(negative), false).error().kind,
            CryptoErrorKind::Invalid);
  // Has to stand before the good record is learned, since it shows that none of the refused
  // attempts cached a key for version 1.
  EXPECT_FALSE(ring_->cache().doc_get("doc-a", 1));
  auto learned = ring_->doc_keys_for("s1", "doc-a", read(good), false);
  ASSERT_TRUE(learned) << learned.error().message;
  // The braces make a list holding the single version 1, not a vector of one zero. The same record
  // that failed for "doc-b" opens for its own document.
  EXPECT_EQ(*learned, std::vector<uint64_t>{1});
}

}  // namespace
}  // namespace vell
