// The key ring on a real workspace (temporary folder, SQLite key store, its local key in a
// keyring held in memory, or in a Secret Service on the session bus): opening, learned keys
// surviving a reopen, the chain walk with its checks against planted and forged epochs, the
// device certificates, and the pins.
#include "engine/sync/keys.hpp"

#include <gtest/gtest.h>

#include "engine/repo/account_repo.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/fake_secret_service.hpp"
#include "engine/testing/memory_keyring.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

// Runs KeyRing and the tofu_* functions against a repository in a temporary folder. The fixture
// keeps the folder, the keyring backend and the open repository; ring() builds a new KeyRing over
// that repository, and the tests feed it hand-built responses, records and certificates. reopen()
// opens the same folder again, so what a later ring finds must come from storage and the local
// key. Keys mostly come from a repeated fill byte: the same byte gives the same key, another byte
// a conflicting one. SetUp() must succeed first, since repo_ is null until reopen() has filled it.
std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

class KeyRingTest : public ::testing::Test {
 protected:
  // Declared before repo_: members are destroyed in reverse order, so the fixture lets go of the
  // repository before the folder object goes.
  testing::TempDir dir_;
  UserKeys alice_ = *user_keys_derive(bytes32(0xa1), "alice");
  Ed25519SigningKey device_ = *ed25519_from_seed(bytes32(0x10));
  testing::MemoryKeyring memory_keyring_;
  // reopen() goes through this pointer, so a derived fixture changes the backend by setting it
  // before its first reopen().
  KeyringBackend* keyring_ = &memory_keyring_;
  SharedRepository repo_;

  void SetUp() override { reopen(); }

  std::filesystem::path folder() const { return dir_.path() / "acct"; }

  // The account folder opened as the application opens it: its local key from the keyring.
  void reopen() {
    // Drops the fixture's reference first, so the old repository is not held here while the folder
    // is opened again. If the open fails, repo_ stays null.
    repo_.reset();
    auto opened = open_account_repo_with(folder(), "Personal", *keyring_);
    ASSERT_TRUE(opened) << opened.error().text();
    // The streamed text is evaluated only when the assertion fails, so keyring_fallback is
    // dereferenced only when it holds a value.
    ASSERT_FALSE(opened->keyring_fallback) << opened->keyring_fallback->warning();
    repo_ = std::move(opened->repo);
  }

  // Built anew on each call, so a test can spoil one field and start over. The bytes 0xa1 and 0x10
  // repeat the seeds of alice_ and device_ and must change together with them: KeyRing::open
  // refuses a device seed that does not fit the certificate.
  AccountCredentials credentials() const {
    AccountCredentials c;
    c.user_id = "alice";
    c.device_id = "phone";
    c.ars = b64url_encode(bytes32(0xa1));
    c.device_seed = b64url_encode(bytes32(0x10));
    c.device_cert = device_cert_to_dto(
        *sign_device_cert(alice_, "phone", device_.public_key(), "Phone", "linux", 5));
    return c;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed open is
  // recorded and gives null. Each call makes a separate ring over the same repository.
  std::shared_ptr<KeyRing> ring() {
    auto opened = KeyRing::open(repo_, credentials());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }

  // The space is "s1" throughout. One epoch with two fills, such as epoch 2 with 0x52 and 0x62,
  // gives two keys that contradict each other.
  static SpaceKeys space(uint64_t epoch, uint8_t fill) {
    return *space_keys_derive("s1", epoch, bytes32(fill));
  }
  Envelope envelope(const SpaceKeys& keys) const {
    return *seal_space_key_envelope(keys, "alice", alice_.box.public_key);
  }
};

TEST_F(KeyRingTest, OpeningChecksTheStoredSecrets) {
  AccountCredentials c = credentials();
  c.device_seed = b64url_encode(bytes32(0x11));
  auto refused = KeyRing::open(repo_, c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("device seed does not match its certificate"), std::string::npos);
  // The secret itself never appears in the error.
  EXPECT_EQ(refused.error().find(c.device_seed), std::string::npos);
  // Restores the good seed, so the mismatch above cannot be the error reported for the ARS.
  c = credentials();
  // 31 bytes encode properly but make only 248 bits, so the length check answers; "**" below
  // already fails at decoding.
  c.ars = b64url_encode(std::vector<uint8_t>(31, 1));
  EXPECT_NE(KeyRing::open(repo_, c).error().find("ARS must be 256 bits"), std::string::npos);
  c.ars = "**";
  EXPECT_NE(KeyRing::open(repo_, c).error().find("bad encoding"), std::string::npos);
}

// Learned on one opening, read back on the next through the local key the keyring gave back.
void expect_learned_keys_survive_a_reopen(auto ring, auto reopen) {
  {
    // This ring ends with the block, before the reopen, so the second ring cannot answer from its
    // memory.
    auto r = ring();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->install_doc_key("doc-a", 2, bytes32(0xd2)));
    r->store_space_key(*space_keys_derive("s1", 0, bytes32(0x50)));
  }
  reopen();
  auto r = ring();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->cache().doc_get("doc-a", 2));
  EXPECT_EQ(r->cache().doc_get("doc-a", 2)->dk, SecretBytes(bytes32(0xd2)));
  EXPECT_EQ(r->cache().latest_epoch("s1"), 0u);
  EXPECT_EQ(r->doc_lookup()("doc-a", 2)->change_key,
            doc_keys_derive("doc-a", 2, bytes32(0xd2))->change_key);
}

TEST_F(KeyRingTest, LearnedKeysSurviveAReopen) {
  expect_learned_keys_survive_a_reopen([&] { return ring(); }, [&] { reopen(); });
  // The local key lives in the keyring only, never beside the database.
  ASSERT_EQ(memory_keyring_.items.size(), 1u);
  // rfind from position 0 can match only at the start, so a result of 0 means the name has this
  // prefix.
  EXPECT_EQ(memory_keyring_.items.begin()->first.rfind("lk/", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "lk.key"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "lk.ref"));
}

// The same on the desktop's own keyring client, against a Secret Service on the session bus.
class DbusKeyRingTest : public KeyRingTest {
 protected:
  // Created in SetUp() after the bus check, so it is never constructed where there is no session
  // bus.
  std::unique_ptr<testing::FakeSecretService> service_;
  SecretServiceBackend secret_service_;

  // Does not call the base SetUp(), which would open the folder with the memory keyring and leave
  // the local key there. The service must be ready and keyring_ redirected before reopen().
  // GTEST_SKIP returns from here and the test body does not run.
  void SetUp() override {
    if (!testing::have_session_bus()) GTEST_SKIP() << "no session bus";
    service_ = std::make_unique<testing::FakeSecretService>();
    ASSERT_TRUE(service_->ready());
    keyring_ = &secret_service_;
    reopen();
  }
};

TEST_F(DbusKeyRingTest, LearnedKeysSurviveAReopenWithTheLocalKeyInTheSecretService) {
  expect_learned_keys_survive_a_reopen([&] { return ring(); }, [&] { reopen(); });
  const std::vector<testing::FakeItem> items = service_->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label.rfind("Vell Note: lk/", 0), 0u);
  EXPECT_EQ(items[0].attributes.at("application"), "com.tessaridge.note");
  EXPECT_FALSE(std::filesystem::exists(folder() / "lk.key"));

  // Without its local key the workspace does not open, and nothing is made in its place.
  repo_.reset();
  const std::optional<std::string> item_id = read_lk_ref(folder());
  ASSERT_TRUE(item_id);
  // value_or(false) turns a failed call into a failed assertion too, so the refusal below is
  // tested only once the item is really deleted.
  ASSERT_TRUE(secret_service_delete(lk_item_key(*item_id)).value_or(false));
  auto refused = open_account_repo_with(folder(), "Personal", secret_service_);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().local_key);
  EXPECT_EQ(refused.error().local_key->kind, LocalKeyError::Kind::Missing);
  EXPECT_TRUE(service_->items().empty());
  EXPECT_FALSE(std::filesystem::exists(folder() / "lk.key"));
}

TEST_F(KeyRingTest, ChainWalkLearnsOlderEpochsOnce) {
  auto r = ring();
  const SpaceKeys e[] = {space(0, 0x50), space(1, 0x51), space(2, 0x52), space(3, 0x53)};
  RingSpaceKeys response;
  response.epoch = 3;
  response.envelopes.push_back(envelope(e[3]));
  // Only epoch 3 comes in an envelope. The links lead down from it: 3 opens 2, 2 opens 1, 1 opens
  // 0. The learned epochs are still returned in ascending order.
  for (int i = 3; i >= 1; --i) response.chain.push_back(wrap_chain_link(e[i], e[i - 1]));
  auto learned = r->space_keys_for("s1", response);
  ASSERT_TRUE(learned) << learned.error().message;
  EXPECT_EQ(*learned, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(r->cache().get("s1", 0)->sk, e[0].sk);
  // All four epochs are held by now, so the same response succeeds with an empty list.
  auto again = r->space_keys_for("s1", response);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  reopen();
  EXPECT_EQ(ring()->cache().epochs("s1"), (std::vector<uint64_t>{0, 1, 2, 3}));
}

// Epoch 0 is held from the start, and each response offers a later epoch that has to prove its
// link to it. The refusals must leave the ring as it was, or the true link at the end would be
// tested against a changed state.
TEST_F(KeyRingTest, ANewEpochMustChainToAHeldOne) {
  auto r = ring();
  const SpaceKeys e0 = space(0, 0x50), e1 = space(1, 0x51);
  r->store_space_key(e0);
  // The server plants epoch 1 with a link that opens to a key of its own for epoch 0.
  const SpaceKeys planted0 = space(0, 0x66);
  RingSpaceKeys forged;
  forged.epoch = 1;
  forged.envelopes.push_back(envelope(e1));
  // The envelope and the link both open under e1. The refusal comes from the key inside the link,
  // fill 0x66, which differs from the held epoch 0 key, fill 0x50.
  forged.chain.push_back(wrap_chain_link(e1, planted0));
  auto refused = r->space_keys_for("s1", forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::auth("space s1: epoch 1 does not chain to epoch 0"));
  EXPECT_FALSE(r->cache().get("s1", 1));
  // Without any link the planted epoch is not kept either.
  forged.chain.clear();
  EXPECT_EQ(r->space_keys_for("s1", forged).error(),
            CryptoError::auth("space s1: no chain link for epoch 1"));
  const SpaceKeys e5 = space(5, 0x55);
  RingSpaceKeys far;
  far.epoch = 5;
  far.envelopes.push_back(envelope(e5));
  // With a gap between 0 and 5 the error names the held epoch that was not reached, whereas the
  // directly following epoch 1 above is reported as lacking its link.
  EXPECT_EQ(r->space_keys_for("s1", far).error(),
            CryptoError::auth("space s1: epoch 5 does not chain to epoch 0"));
  EXPECT_EQ(r->cache().epochs("s1"), std::vector<uint64_t>{0});
  // The true link is accepted.
  RingSpaceKeys good;
  good.epoch = 1;
  good.envelopes.push_back(envelope(e1));
  good.chain.push_back(wrap_chain_link(e1, e0));
  EXPECT_EQ(r->space_keys_for("s1", good).value(), std::vector<uint64_t>{1});
}

TEST_F(KeyRingTest, TwoEnvelopesThatDisagreeAreRefused) {
  auto r = ring();
  const SpaceKeys e2 = space(2, 0x52), e3 = space(3, 0x53), other2 = space(2, 0x62);
  RingSpaceKeys response;
  response.epoch = 3;
  response.envelopes = {envelope(e2), envelope(e3)};
  // The envelope gives epoch 2 the fill 0x52, the link from epoch 3 gives it 0x62. Nothing was
  // held before, so the conflict lies within the response itself.
  response.chain.push_back(wrap_chain_link(e3, other2));
  EXPECT_EQ(r->space_keys_for("s1", response).error(),
            CryptoError::auth("space s1: epoch 3 does not chain to epoch 2"));
  // The response is refused as a whole: not even epoch 2, whose envelope opened, is kept.
  EXPECT_TRUE(r->cache().epochs("s1").empty());
}

TEST_F(KeyRingTest, HugeAndNegativeEpochsFromTheWire) {
  auto r = ring();
  const SpaceKeys e0 = space(0, 0x50);
  RingSpaceKeys huge;
  huge.epoch = INT64_MAX;
  huge.envelopes.push_back(envelope(e0));
  // The walk is bounded by the links present, not by the number the server names.
  EXPECT_EQ(r->space_keys_for("s1", huge).value(), std::vector<uint64_t>{0});
  RingSpaceKeys negative;
  // Epochs are signed on the wire but uint64_t in the keys; converted unchecked, -1 would become
  // 18446744073709551615.
  negative.epoch = -1;
  EXPECT_EQ(r->space_keys_for("s1", negative).error().kind, CryptoErrorKind::Invalid);
  // A valid epoch again, so the error can only come from the link's -4.
  negative.epoch = 1;
  negative.chain.push_back(ChainLink{-4, "x"});
  EXPECT_EQ(r->space_keys_for("s1", negative).error().kind, CryptoErrorKind::Invalid);
}

TEST_F(KeyRingTest, DocumentKeys) {
  auto r = ring();
  EXPECT_EQ(r->new_doc_key("s1", "doc-n").error(),
            CryptoError::key_unavailable("no key for space s1"));
  EXPECT_TRUE(r->cache().doc_get("doc-n", 1));  // installed before the space was looked at
  const SpaceKeys e0 = space(0, 0x50), e1 = space(1, 0x51);
  r->store_space_key(e0);
  auto record = r->new_doc_key("s1", "doc-n");
  ASSERT_TRUE(record);
  // The record must carry the very key the cache holds, or what this device writes could not be
  // read by those who unwrap the record.
  EXPECT_EQ(unwrap_doc_key_record(e0, "doc-n", *record).value(),
            r->cache().doc_get("doc-n", 1)->dk);

  const std::vector<WrappedDocKey> records = {wrap_doc_key(e0, "doc-b", 1, bytes32(1)),
                                              wrap_doc_key(e1, "doc-b", 2, bytes32(2))};
  // Only e0 was stored, so version 1 is learned, while version 2, wrapped under epoch 1, is left
  // out without failing the call.
  EXPECT_EQ(r->doc_keys_for("s1", "doc-b", records, false).value(), std::vector<uint64_t>{1});
  EXPECT_TRUE(r->doc_keys_for("s1", "doc-b", records, true).value().empty());
  std::vector<WrappedDocKey> tampered = {records[0]};
  // The record was wrapped as version 1. Relabelled as 3 it no longer opens, so a key cannot be
  // passed off as another version.
  tampered[0].v = 3;
  EXPECT_FALSE(r->doc_keys_for("s1", "doc-b", tampered, false));
  tampered[0].v = -1;
  EXPECT_EQ(r->doc_keys_for("s1", "doc-b", tampered, false).error().kind, CryptoErrorKind::Invalid);
}

TEST_F(KeyRingTest, DeviceCertificates) {
  auto r = ring();
  // The ring's own certificate is known from the credentials, without a remember_device_cert call.
  EXPECT_EQ(r->device_cert_cached("phone")->d, "phone");
  EXPECT_FALSE(r->device_cert_cached("laptop"));
  {
    auto repo = repo_->lock();
    // Written past the ring, straight into storage. Text that does not parse counts as no
    // certificate. The lock ends with the block, before the ring reads the same repository.
    sync2_kv_set(repo->conn, "cert.broken", "{not json");
  }
  EXPECT_FALSE(r->device_cert_cached("broken"));
  const Ed25519SigningKey laptop = *ed25519_from_seed(bytes32(0x20));
  const DeviceCertDto cert =
      device_cert_to_dto(*sign_device_cert(alice_, "laptop", laptop.public_key(), "L", "linux", 9));
  r->remember_device_cert(cert);
  EXPECT_EQ(r->device_cert_cached("laptop"), cert);
  // A fresh ring reads it from storage; forgetting removes it there too.
  auto fresh = ring();
  EXPECT_EQ(fresh->device_cert_cached("laptop"), cert);
  fresh->forget_device_cert("laptop");
  EXPECT_FALSE(fresh->device_cert_cached("laptop"));
  // A third ring has no memory of the certificate, so this shows that the stored copy is gone as
  // well.
  EXPECT_FALSE(ring()->device_cert_cached("laptop"));
}

TEST_F(KeyRingTest, PinningOnFirstUse) {
  auto r = ring();
  const std::string own = b64_encode(alice_.signing_key.public_key());
  EXPECT_TRUE(r->tofu_pin_user_key("alice", own));
  EXPECT_FALSE(r->tofu_pin_user_key("alice", b64_encode(bytes32(3))));
  const std::string a = b64_encode(user_keys_derive(bytes32(1), "bob")->signing_key.public_key());
  const std::string b = b64_encode(user_keys_derive(bytes32(2), "bob")->signing_key.public_key());
  Guarded<Repo>& repo = *repo_;
  EXPECT_EQ(tofu_observe_key(repo, "bob", a), TofuOutcome::PinnedNow);
  EXPECT_EQ(tofu_observe_key(repo, "bob", a), TofuOutcome::Matches);
  EXPECT_FALSE(tofu_pending_key(repo, "bob"));
  EXPECT_TRUE(r->tofu_pin_user_key("bob", a));
  // A differing key never replaces the pin by itself: b is refused and kept as pending, and bob's
  // trust becomes Changed.
  EXPECT_FALSE(r->tofu_pin_user_key("bob", b));
  EXPECT_EQ(tofu_pending_key(repo, "bob"), b);
  EXPECT_EQ(tofu_trust(repo, "bob"), Trust::Changed);
  // Seeing the pinned key again takes the trust back from Changed to Trusted.
  EXPECT_EQ(tofu_observe_key(repo, "bob", a), TofuOutcome::Matches);
  EXPECT_EQ(tofu_trust(repo, "bob"), Trust::Trusted);
  tofu_set_verified(repo, "bob", true);
  EXPECT_EQ(tofu_trust(repo, "bob"), Trust::Verified);
  EXPECT_EQ(tofu_observe_key(repo, "bob", b), TofuOutcome::Changed);
  EXPECT_EQ(tofu_accept_pending_key(repo, "bob"), b);
  // Verified applied to key a. Accepting b moves a to the archive and starts again at Trusted.
  EXPECT_EQ(tofu_trust(repo, "bob"), Trust::Trusted);
  EXPECT_EQ(tofu_archived_keys(repo, "bob"), std::vector<std::string>{a});
  // The current key comes first, the archived one after it.
  EXPECT_EQ(tofu_all_keys(repo, "bob"), (std::vector<std::string>{b, a}));
  EXPECT_FALSE(tofu_accept_pending_key(repo, "bob"));
  // The pinned-key lookup of the openers.
  EXPECT_EQ(r->pinned_lookup()("bob"), b);
  EXPECT_EQ(r->pinned_lookup()("alice"), own);
  EXPECT_FALSE(r->pinned_lookup()("carol"));
}

TEST_F(KeyRingTest, SmallOrderKeysAndFailedReadsNeverPin) {
  Guarded<Repo>& repo = *repo_;
  std::vector<uint8_t> identity(32, 0);
  // The bytes 1, 0, 0, ... encode y = 1 in little-endian order, the identity point of the curve,
  // which has order 1. No pin may be made from it.
  identity[0] = 1;
  EXPECT_EQ(tofu_observe_key(repo, "eve", b64_encode(identity)), TofuOutcome::Untrusted);
  EXPECT_FALSE(tofu_pinned_key_kv(repo, "eve"));
  const std::string real = b64_encode(bytes32(7));
  EXPECT_EQ(tofu_observe_key(repo, "dan", real), TofuOutcome::PinnedNow);
  {
    auto r = repo.lock();
    // Renaming the table makes reads fail but keeps the rows. A failed read must not pass for "no
    // pin yet", or the next key offered would be pinned as a first use.
    ASSERT_TRUE(r->conn.exec("ALTER TABLE kv RENAME TO kv_gone"));
  }
  // The pin cannot be read: the server's key is not taken, nothing is written.
  EXPECT_EQ(tofu_observe_key(repo, "dan", b64_encode(bytes32(8))), TofuOutcome::Untrusted);
  {
    auto r = repo.lock();
    ASSERT_TRUE(r->conn.exec("ALTER TABLE kv_gone RENAME TO kv"));
  }
  // With the table back, the first pin is unchanged, and the key offered in between is not pending
  // either.
  EXPECT_EQ(tofu_pinned_key_kv(repo, "dan"), real);
  EXPECT_FALSE(tofu_pending_key(repo, "dan"));
}

}  // namespace
}  // namespace vell
