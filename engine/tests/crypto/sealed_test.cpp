// Sealed changes and snapshots: each opening step refuses in its order with its own error, and
// a change moved to another document, actor, counter or version does not open.
#include "engine/crypto/sealed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "crdt/ids.hpp"
#include "engine/testing/sealed_world.hpp"

namespace vell {
namespace {

using testing::bytes32;
using World = testing::SealedWorld;
DocChange sample_change() { return testing::sample_sealed_change(); }

TEST(SealedChange, RoundTripAndReplay) {
  World w;
  const DocChange change = sample_change();
  auto sealed = seal_change(w.phone, w.keys(), "doc-a", change, 2);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->actor, "00ab00cd00ef0012");
  EXPECT_EQ(sealed->n, 5);  // one set, four characters
  EXPECT_EQ(sealed->kv, 2);
  EXPECT_EQ(sealed->device, "phone");
  auto opened = open_change(w.pinned(), w.keys(), *sealed, w.phone.cert);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(change_to_json_bytes(*opened), change_to_json_bytes(change));
  EXPECT_EQ(opened->actor, change.actor);
  EXPECT_EQ(opened->ctr, 40);
  // The same record again opens to the same change: replay is the document's to ignore.
  auto again = open_change(w.pinned(), w.keys(), *sealed, w.phone.cert);
  ASSERT_TRUE(again);
  EXPECT_EQ(change_to_json_bytes(*again), change_to_json_bytes(change));
  EXPECT_EQ(seal_change(w.phone, w.keys(), "doc-z", change, 1).error(),
            CryptoError::key_unavailable("no key for doc doc-z v1"));
}

TEST(SealedChange, OpeningStepsInOrder) {
  World w;
  const SealedChange good = *seal_change(w.phone, w.keys(), "doc-a", sample_change(), 2);
  auto open = [&](const SealedChange& c, const DeviceCert& cert) {
    return open_change(w.pinned(), w.keys(), c, cert);
  };
  // 1. Another device's certificate, before the data is looked at.
  SealedChange c = good;
  c.data = "***";
  EXPECT_EQ(open(c, w.laptop.cert).error(),
            CryptoError::signature("certificate is for device laptop, not phone"));
  // 2. A certificate of a user with no pin.
  DeviceCert bobs = *sign_device_cert(w.bob, "phone", w.phone_key.public_key(), "x", "linux", 1);
  EXPECT_EQ(open(good, bobs).error(), CryptoError::signature("unknown user bob"));
  // A certificate signed by another key than the pinned one.
  DeviceCert forged = bobs;
  forged.u = "alice";
  EXPECT_EQ(open(good, forged).error(), CryptoError::signature("bad device certificate"));
  // 3. Data that does not decode.
  EXPECT_EQ(open(c, w.phone.cert).error(), CryptoError::auth("bad encoding"));
  // 4. One byte of data, or a header field, changed: the signature fails first.
  auto raw = *b64_decode(good.data);
  raw[20] ^= 1;
  c = good;
  c.data = b64_encode(raw);
  EXPECT_EQ(open(c, w.phone.cert).error(), CryptoError::signature("bad change signature"));
  for (auto change_field : std::vector<std::function<void(SealedChange&)>>{
           [](SealedChange& x) { x.n += 1; }, [](SealedChange& x) { x.doc = "doc-b"; },
           [](SealedChange& x) { x.actor = "00ab00cd00ef0013"; },
           [](SealedChange& x) { x.ctr += 1; }, [](SealedChange& x) { x.kv = 1; }}) {
    c = good;
    change_field(c);
    EXPECT_EQ(open(c, w.phone.cert).error(), CryptoError::signature("bad change signature"));
  }
  // Negative numbers from the wire are refused before anything else.
  c = good;
  c.ctr = -1;
  EXPECT_EQ(open(c, w.phone.cert).error().kind, CryptoErrorKind::Invalid);
}

// Seals a body of our choosing with a correct header and signature, to reach the later steps.
SealedChange seal_raw(const World& w, const SealedChange& fields, ByteView body,
                      bool compress = true) {
  SealedChange c = fields;
  const std::string header = change_header(c);
  const DocKeys keys = *w.keys()(c.doc, static_cast<uint64_t>(c.kv));
  const std::vector<uint8_t> compressed =
      compress ? deflate_bytes(body) : std::vector<uint8_t>(body.begin(), body.end());
  const auto sealed = aes_gcm_seal(keys.change_key, compressed,
                                   bytes_of("vellnote/v2/change|" + header), random_bytes(12));
  c.data = b64_encode(sealed);
  c.sig = b64_encode(w.phone.key.sign(bytes_of(sig_message(header, sealed))));
  return c;
}

TEST(SealedChange, LaterStepsWithAValidSignature) {
  World w;
  const SealedChange good = *seal_change(w.phone, w.keys(), "doc-a", sample_change(), 2);
  const std::string body = change_to_json_bytes(sample_change());
  auto open = [&](const SealedChange& c) {
    return open_change(w.pinned(), w.keys(), c, w.phone.cert);
  };

  // 5. An unknown key version.
  SealedChange fields = good;
  fields.kv = 9;
  w.dks[{"doc-a", 9}] = bytes32(0x99);
  SealedChange c = seal_raw(w, fields, bytes_of(body));
  w.dks.erase({"doc-a", 9});
  EXPECT_EQ(open(c).error(), CryptoError::key_unavailable("no key for doc doc-a v9"));
  // 6. Too short to hold nonce and tag.
  c = good;
  const std::vector<uint8_t> tiny(27, 1);
  c.data = b64_encode(tiny);
  c.sig = b64_encode(w.phone.key.sign(bytes_of(sig_message(change_header(c), tiny))));
  EXPECT_EQ(open(c).error(), CryptoError::auth("sealed data too short"));
  // 8. Not a DEFLATE stream.
  EXPECT_EQ(open(seal_raw(w, good, bytes_of("not deflate"), false)).error(),
            CryptoError::auth("bad compressed data"));
  // 9. Not UTF-8.
  EXPECT_EQ(open(seal_raw(w, good, std::vector<uint8_t>{0xff, 0xfe})).error(),
            CryptoError::auth("bad change body"));
  // 10. An upper-case actor, or one of 15 digits: signed and sealed, still refused.
  fields = good;
  fields.actor = "00AB00CD00EF0012";
  EXPECT_EQ(open(seal_raw(w, fields, bytes_of(body))).error(), CryptoError::auth("bad actor"));
  fields.actor = "0ab00cd00ef0012";
  EXPECT_EQ(open(seal_raw(w, fields, bytes_of(body))).error(), CryptoError::auth("bad actor"));
  // 11. A body that is not a change.
  auto bad_body = open(seal_raw(w, good, bytes_of("{\"x\":1}")));
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().message.rfind("bad change body: ", 0), 0u);
  // 12. A body with another count of counters than the header's n.
  fields = good;
  fields.n = 4;
  EXPECT_EQ(open(seal_raw(w, fields, bytes_of(body))).error(),
            CryptoError::auth("change uses 5 counters, header says 4"));
}

TEST(SealedChange, InflationCeilingIsExact) {
  World w;
  // A body padded with white space inside the JSON to exactly the ceiling, then one more byte.
  const std::string body = change_to_json_bytes(sample_change());
  for (size_t extra : {size_t{0}, size_t{1}}) {
    std::string padded = body;
    padded.insert(1, kChangeInflateCeiling - body.size() + extra, ' ');
    auto result = open_change(
        w.pinned(), w.keys(),
        seal_raw(w, *seal_change(w.phone, w.keys(), "doc-a", sample_change(), 2), bytes_of(padded)),
        w.phone.cert);
    if (extra == 0) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      EXPECT_EQ(result.error(), CryptoError::auth("inflated object too large"));
    }
  }
}

TEST(DeviceCert, SignVerifyAndTheStoredSeed) {
  World w;
  const std::string alice_pub = b64_encode(w.alice.signing_key.public_key());
  EXPECT_TRUE(verify_device_cert(w.laptop.cert, alice_pub, "laptop", "alice"));
  EXPECT_NE(device_cert_text(w.laptop.cert).find(R"("n":"Laptop \"L\"")"), std::string::npos);
  EXPECT_FALSE(verify_device_cert(w.laptop.cert, alice_pub, "phone", std::nullopt));
  EXPECT_FALSE(verify_device_cert(w.laptop.cert, alice_pub, std::nullopt, "bob"));
  DeviceCert renamed = w.laptop.cert;
  renamed.n = "Other";
  EXPECT_FALSE(verify_device_cert(renamed, alice_pub, std::nullopt, std::nullopt));
  EXPECT_TRUE(check_device_seed(bytes32(0x20), w.laptop.cert));
  EXPECT_EQ(check_device_seed(bytes32(0x21), w.laptop.cert).error(),
            CryptoError::invalid("device seed does not match its certificate"));
  EXPECT_EQ(check_device_seed(std::vector<uint8_t>(31), w.laptop.cert).error(),
            CryptoError::invalid("Ed25519 seed must be 32 bytes"));
  std::vector<uint8_t> identity(32, 0);
  identity[0] = 1;
  EXPECT_EQ(sign_device_cert(w.alice, "d", identity, "n", "p", 0).error().kind,
            CryptoErrorKind::Invalid);
}

TEST(SealedSnapshot, RoundTripAndItsChecks) {
  World w;
  DocSnapshot snap;
  snap.doc = "doc-a";
  snap.lamport = 3;
  auto sealed = seal_snapshot(w.phone, w.keys(), "doc-a", snap, "checkpoint", 17, 1);
  ASSERT_TRUE(sealed) << sealed.error().message;
  auto opened = open_snapshot(w.pinned(), w.keys(), *sealed, w.phone.cert);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(snapshot_to_json_bytes(*opened), snapshot_to_json_bytes(snap));

  EXPECT_EQ(seal_snapshot(w.phone, w.keys(), "doc-a", snap, "legacy", 17, 1).error(),
            CryptoError::invalid("bad snapshot"));
  EXPECT_EQ(seal_snapshot(w.phone, w.keys(), "doc-b", snap, "checkpoint", 17, 1).error(),
            CryptoError::invalid("bad snapshot"));
  SealedSnapshot s = *sealed;
  s.covers_seq = 18;
  EXPECT_EQ(open_snapshot(w.pinned(), w.keys(), s, w.phone.cert).error(),
            CryptoError::signature("bad snapshot signature"));
  s = *sealed;
  s.kind = "legacy";
  s.data = "***";
  EXPECT_EQ(open_snapshot(w.pinned(), w.keys(), s, w.phone.cert).error(),
            CryptoError::auth("legacy snapshot is not a CRDT state"));
  EXPECT_EQ(open_legacy_snapshot(w.pinned(), w.keys(), *sealed, w.phone.cert).error(),
            CryptoError::auth("not a legacy snapshot"));
  // A snapshot of another document sealed under this document's header.
  DocSnapshot other = snap;
  other.doc = "doc-b";
  SealedSnapshot moved = *sealed;
  const std::string header = snapshot_header(moved);
  const DocKeys keys = *w.keys()("doc-a", 1);
  const auto bytes =
      aes_gcm_seal(keys.change_key, deflate_bytes(bytes_of(snapshot_to_json_bytes(other))),
                   bytes_of("vellnote/v2/snap|" + header), random_bytes(12));
  moved.data = b64_encode(bytes);
  moved.sig = b64_encode(w.phone.key.sign(bytes_of(sig_message(header, bytes))));
  EXPECT_EQ(open_snapshot(w.pinned(), w.keys(), moved, w.phone.cert).error(),
            CryptoError::auth("snapshot of another doc"));
}

}  // namespace
}  // namespace vell
