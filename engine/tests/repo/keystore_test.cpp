/*
 * Checks that values sealed into the key_store table open again only under the same local key and
 * the same row label, and that saves and loads handle missing, damaged or refused rows. The
 * SealBlob tests work on byte vectors alone, without a database. The KeyStoreTest tests go through
 * the syncstore functions against the fixture's database, using direct SQL to plant odd rows or to
 * make an insert fail. Both groups rest on one rule: a row's kind, ref and ver form the label that
 * is authenticated with its value, so a value can't be moved to another row.
 */
#include "engine/repo/keystore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// Builds a key with the same byte throughout, so different fill values give different keys, as 3
// and 4 do in the wrong-key case below.
LocalKey key_of(uint8_t fill) {
  LocalKey key;
  key.fill(fill);
  return key;
}

ByteView text_bytes(std::string_view text) { return bytes_of(text); }

// Leaves legacy_vault_id and endpoints unset, which lets the round-trip test see how absent
// members are written. The accented device name takes non-ASCII text through the JSON as well.
AccountCredentials sample_credentials() {
  AccountCredentials c;
  c.user_id = "u-1";
  c.device_id = "d-1";
  c.device_name = "Portátil";
  c.platform = "linux";
  c.servers = {"https://sync.example"};
  c.cert_sha256 = "ab12";
  c.token = "tok-secret";
  c.ars = "QUJD";
  c.device_seed = "c2VlZA";
  c.device_cert = {"u-1", "d-1", "cHVi", "Portátil", "linux", 1700000000000, "c2ln"};
  c.personal_space_id = "s-1";
  return c;
}

TEST(SealBlob, FreshNonceEveryTime) {
  const LocalKey key = key_of(1);
  auto a = seal_blob(key, text_bytes("la misma"), "doc|A|1");
  auto b = seal_blob(key, text_bytes("la misma"), "doc|A|1");
  EXPECT_NE(a, b);
  // "la misma" is 8 bytes and GCM doesn't pad, so the sealed size is the fixed overhead plus 8.
  EXPECT_EQ(a.size(), kSealedMinLen + 8);
  for (const auto& sealed : {a, b}) {
    auto opened = open_sealed_blob(key, sealed, "doc|A|1");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "la misma");
  }
}

TEST(SealBlob, EmptyPlaintextIsTheShortestValue) {
  const LocalKey key = key_of(2);
  auto sealed = seal_blob(key, {}, "invite|i|0");
  // With no plaintext what remains is the overhead: a 12-byte nonce and a 16-byte tag, 28 in all.
  ASSERT_EQ(sealed.size(), 28u);
  auto opened = open_sealed_blob(key, sealed, "invite|i|0");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());

  // At 27 bytes the value can't hold both nonce and tag, so it is rejected by length before any
  // decryption is tried.
  sealed.pop_back();
  auto short_one = open_sealed_blob(key, sealed, "invite|i|0");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "sealed data too short");
  EXPECT_EQ(open_sealed_blob(key, {}, "invite|i|0").error(), "sealed data too short");
}

TEST(SealBlob, OnlyItsOwnRowAndKeyOpenIt) {
  const LocalKey key = key_of(3);
  const auto sealed = seal_blob(key, text_bytes("clave"), key_store_label_arg("doc", "A", 1));
  // Each case changes one input, either one part of the label or the key, and keeps the rest equal
  // to what the value was sealed with.
  struct Case {
    const char* name;
    LocalKey key;
    std::string label_arg;
  };
  const Case cases[] = {
      {"another version", key, key_store_label_arg("doc", "A", 2)},
      {"another ref", key, key_store_label_arg("doc", "B", 1)},
      {"another kind", key, key_store_label_arg("space", "A", 1)},
      {"another local key", key_of(4), key_store_label_arg("doc", "A", 1)},
  };
  for (const Case& c : cases) {
    auto opened = open_sealed_blob(c.key, sealed, c.label_arg);
    ASSERT_FALSE(opened) << c.name;
    // A wrong label and a wrong key give the same error, because both show up as a tag mismatch.
    EXPECT_EQ(opened.error(), "authentication failed") << c.name;
  }
}

TEST(SealBlob, LabelNamesTheRow) {
  EXPECT_EQ(key_store_label_arg("account", "me", 0), "account|me|0");
  EXPECT_EQ(key_store_seal_label(key_store_label_arg("invite", "x", 0)),
            "vellnote/v2/local|invite|x|0");
  // The associated data is exactly the label: a value sealed by hand with it opens.
  const LocalKey key = key_of(5);
  const std::string label = "vellnote/v2/local|space|s|7";
  const std::array<uint8_t, 12> nonce{};
  // The sealed bytes have to carry the nonce, since open_sealed_blob isn't given one. It receives
  // the short label and adds the "vellnote/v2/local|" prefix itself, so a change to that prefix
  // would make stored values unreadable.
  auto sealed = aes_gcm_seal(key, text_bytes("k"), text_bytes(label), nonce);
  EXPECT_TRUE(open_sealed_blob(key, sealed, "space|s|7"));
}

class KeyStoreTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    repo().local_key = key_of(9);
  }
  // Reads the raw sealed column, bypassing the load functions. A missing row gives an empty
  // vector, which open_sealed_blob then reports as too short.
  std::vector<uint8_t> sealed_of(std::string_view kind, std::string_view ref, int64_t ver) {
    auto stmt =
        db().prepare("SELECT sealed FROM key_store WHERE kind = ?1 AND ref = ?2 AND ver = ?3");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(kind, ref, ver));
    auto step = stmt->step();
    if (!step || *step != Step::Row) return {};
    auto blob = stmt->column_blob(0);
    // The bytes are copied out because SQLite's blob memory doesn't outlive the statement, which
    // ends with this function.
    return {blob.begin(), blob.end()};
  }
};

TEST_F(KeyStoreTest, CredentialsRoundTripWithNullsForAbsentMembers) {
  const AccountCredentials credentials = sample_credentials();
  ASSERT_TRUE(syncstore_save_account(repo(), credentials));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM key_store WHERE kind = 'account' AND ref = 'me' AND ver = 0"), 1);
  auto plain = open_sealed_blob(*repo().local_key, sealed_of("account", "me", 0), "account|me|0");
  ASSERT_TRUE(plain);
  const std::string json(plain->begin(), plain->end());
  // Unset members are written as explicit nulls rather than left out, and their order at the end
  // of the object is fixed.
  EXPECT_TRUE(json.ends_with(R"("personalSpaceId":"s-1","legacyVaultId":null,"endpoints":null})"))
      << json;

  auto loaded = syncstore_load_account(repo());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, credentials);
}

TEST_F(KeyStoreTest, SavingReplacesEveryAccountRow) {
  // This row has a different ref and ver from the one a save writes, account/me/0. Replacing by
  // primary key alone would leave it behind and the count would be 2.
  exec("INSERT INTO key_store(kind, ref, ver, sealed) VALUES ('account', 'old', 3, x'00')");
  AccountCredentials credentials = sample_credentials();
  credentials.endpoints = std::vector<ServerEndpoint>{{"https://a", std::nullopt}};
  ASSERT_TRUE(syncstore_save_account(repo(), credentials));
  EXPECT_EQ(count("SELECT COUNT(*) FROM key_store WHERE kind = 'account'"), 1);
  auto loaded = syncstore_load_account(repo());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->endpoints, credentials.endpoints);
}

TEST_F(KeyStoreTest, FailedInsertKeepsTheStoredCredentials) {
  const AccountCredentials first = sample_credentials();
  ASSERT_TRUE(syncstore_save_account(repo(), first));
  // RAISE(ABORT) undoes just the failing insert, not earlier statements. The old account row
  // therefore survives only if the save rolls back its own removal of it.
  exec(
      "CREATE TEMP TRIGGER refuse_account BEFORE INSERT ON key_store WHEN NEW.kind = 'account' "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  AccountCredentials second = first;
  second.token = "tok-new";
  auto saved = syncstore_save_account(repo(), second);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("disco lleno"), std::string::npos) << saved.error();
  EXPECT_TRUE(db().autocommit()) << "the savepoint is closed";

  auto loaded = syncstore_load_account(repo());
  ASSERT_TRUE(loaded && *loaded) << "the token, root secret and seed survive";
  EXPECT_EQ(**loaded, first);
}

TEST_F(KeyStoreTest, WithoutTheLocalKey) {
  ASSERT_TRUE(syncstore_save_account(repo(), sample_credentials()));
  repo().local_key.reset();
  // A row exists here, so the load needs the key to open it. With the table empty, further down,
  // the same call succeeds with no value.
  EXPECT_EQ(syncstore_load_account(repo()).error(), "sin llave local");
  EXPECT_EQ(syncstore_save_account(repo(), sample_credentials()).error(), "sin llave local");
  EXPECT_EQ(syncstore_store_key(repo(), {{"doc", "d", 1, {1}}}).error(), "sin llave local");
  EXPECT_EQ(syncstore_load_content_keys(repo()).error(), "sin llave local");
  // The one row is the account saved before the key was reset; the refused save neither removed
  // nor changed the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM key_store"), 1) << "nothing written without the key";

  exec("DELETE FROM key_store");
  auto none = syncstore_load_account(repo());
  ASSERT_TRUE(none) << "no account row is no error, even without the key";
  EXPECT_FALSE(*none);
}

TEST_F(KeyStoreTest, CredentialsRowThatDoesNotOpen) {
  ASSERT_TRUE(syncstore_save_account(repo(), sample_credentials()));
  // The load still finds the row at version 1 but builds the label account|me|1 from it, while the
  // value was sealed as account|me|0.
  exec("UPDATE key_store SET ver = 1 WHERE kind = 'account'");
  EXPECT_EQ(syncstore_load_account(repo()).error(), "credenciales: authentication failed");

  exec("UPDATE key_store SET sealed = x'0102' WHERE kind = 'account'");
  EXPECT_EQ(syncstore_load_account(repo()).error(), "credenciales: sealed data too short");

  // Sealed for version 1 to match the row as it now stands, so decryption succeeds and the failure
  // comes from parsing. That error arrives without the "credenciales: " prefix.
  const std::vector<uint8_t> not_json =
      seal_blob(*repo().local_key, text_bytes("{}"), "account|me|1");
  auto stmt = db().prepare("UPDATE key_store SET sealed = ?1 WHERE kind = 'account'");
  ASSERT_TRUE(stmt && stmt->bind_all(not_json) && stmt->run());
  auto loaded = syncstore_load_account(repo());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("missing field `userId`")) << loaded.error();
}

TEST_F(KeyStoreTest, StoreKeysIsAllOrNothing) {
  // An empty list counts as success, writes nothing and leaves no transaction open.
  ASSERT_TRUE(syncstore_store_key(repo(), {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM key_store"), 0);
  EXPECT_TRUE(db().autocommit());

  ASSERT_TRUE(syncstore_store_key(repo(), {{"space", "s", 0, {1}}, {"doc", "d", 1, {2}}}));
  ASSERT_TRUE(syncstore_store_key(repo(), {{"doc", "d", 1, {3}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM key_store"), 2) << "the same row is replaced";

  exec(
      "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON key_store WHEN NEW.ref = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The entry for "e" is acceptable by itself and comes before the refused one, so its absence
  // afterwards shows the rollback covers the list.
  auto stored = syncstore_store_key(repo(), {{"doc", "e", 1, {4}}, {"doc", "bad", 1, {5}}});
  ASSERT_FALSE(stored);
  EXPECT_TRUE(db().autocommit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM key_store WHERE ref = 'e'"), 0) << "none of the list stays";

  auto keys = syncstore_load_content_keys(repo());
  ASSERT_TRUE(keys);
  std::vector<KeyStoreEntry> expected = {{"space", "s", 0, {1}}, {"doc", "d", 1, {3}}};
  // Sorts by kind in descending order to put "space" before "doc", as in expected. Comparing kind
  // is enough because there is one entry of each.
  std::sort(keys->begin(), keys->end(), [](auto& a, auto& b) { return a.kind > b.kind; });
  EXPECT_EQ(*keys, expected);
}

TEST_F(KeyStoreTest, ContentKeysSkipOddRowsAndWarnOfRowsThatDoNotOpen) {
  // The invite and account rows are valid but are not content keys: the load leaves them out of
  // its result and gives no warning about them.
  ASSERT_TRUE(syncstore_store_key(
      repo(), {{"doc", "A", 1, {1}}, {"invite", "i", 0, {2}}, {"space", "S", 4, {3}}}));
  ASSERT_TRUE(syncstore_save_account(repo(), sample_credentials()));
  // A value moved to another version, and rows whose columns have the wrong types.
  exec(
      "INSERT INTO key_store(kind, ref, ver, sealed) SELECT 'doc', 'A', 2, sealed FROM key_store "
      "WHERE kind = 'doc' AND ver = 1");
  // 'x' can't be converted to an integer, so SQLite keeps it as text in ver. The next row likewise
  // has text where a blob belongs. Both are skipped silently.
  exec("INSERT INTO key_store(kind, ref, ver, sealed) VALUES ('doc', 'T', 'x', x'00')");
  exec("INSERT INTO key_store(kind, ref, ver, sealed) VALUES ('doc', 'U', 1, 'text')");

  std::vector<std::string> warnings;
  auto keys = syncstore_load_content_keys(repo(), [&](LogLevel level, std::string_view text) {
    EXPECT_EQ(level, LogLevel::Warn);
    warnings.emplace_back(text);
  });
  ASSERT_TRUE(keys) << keys.error();
  std::sort(keys->begin(), keys->end(), [](auto& a, auto& b) { return a.kind < b.kind; });
  std::vector<KeyStoreEntry> expected = {{"doc", "A", 1, {1}}, {"space", "S", 4, {3}}};
  EXPECT_EQ(*keys, expected);
  // Just the copied row warns: its value was sealed as doc|A|1 but is opened as doc|A|2. One
  // unreadable row doesn't fail the load, and the other keys are still returned.
  EXPECT_EQ(warnings, std::vector<std::string>{"llave doc/A/2 no abre: authentication failed"});
}

}  // namespace
}  // namespace vell
