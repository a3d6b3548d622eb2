// The pairing offer against a loopback server: a fresh code per call under the account's
// token, a text that the other device reads back to this account's servers, pin, user and
// root secret, and an expiry that never outlives the cap or a dead code.
#include "engine/sync/pairing_offer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/tests/sync/transport_fixture.hpp"

namespace vell {
namespace {

using namespace vell::testing;

// A fixed time in milliseconds, handed to every offer as its clock, so expiries can be compared
// exactly.
constexpr int64_t kNow = 1'700'000'000'000;

class PairingOfferTest : public TransportFixture {
 protected:
  // Builds credentials that differ between tests only in their servers. The fingerprint is written
  // in capitals with colons on purpose, since the offer must carry it as "abcdef". It is also not
  // the certificate hash the transport is pinned to, so the value read back can only come from
  // here.
  std::shared_ptr<const AccountCredentials> account(std::vector<std::string> servers) {
    AccountCredentials c;
    c.user_id = "u-1";
    c.device_id = "d-1";
    c.servers = std::move(servers);
    c.cert_sha256 = "AB:CD:EF";
    c.token = "tok-1";
    c.ars = b64url_encode(ars_);
    return std::make_shared<const AccountCredentials>(std::move(c));
  }

  // Makes the server hand out numbered codes with the given expiry. The handler keeps references
  // to the server and to the fixture, so both must outlive the requests; any path other than the
  // two it knows gets a 404.
  void answer_codes(TestServer& server, int64_t expires_at) {
    server.on_request([&server, expires_at, this](const RecordedRequest& r) {
      if (r.target == "/v2/info") return server.info_reply();
      if (r.method == "POST" && r.target == "/v2/devices/enroll-codes") {
        // Counting up and reading happen in one step, so the first code is CODE-1 and the counter
        // equals the number of codes given out.
        const int n = ++codes_;
        return json_reply(200, R"({"code":"CODE-)" + std::to_string(n) + R"(","expiresAt":)" +
                                   std::to_string(expires_at) + "}");
      }
      return json_reply(404, R"({"code":"not_found"})");
    });
  }

  // A root secret is 32 bytes long; a test below shows that 31 are refused.
  std::vector<uint8_t> ars_ = std::vector<uint8_t>(32, 0x7e);
  std::atomic<int> codes_{0};
};

TEST_F(PairingOfferTest, TheTextCarriesTheAccountAndAFreshCode) {
  TestServer server;
  answer_codes(server, kNow + 300000);
  const std::string url = server.base_url();
  // The slash at the end of the first server must be gone in the offer, and the order of the
  // servers that remain is kept.
  auto creds = account({url + "/", "http://evil.example", "https://b.example"});
  auto transport = pinned({url}, test_certs().leaf.sha256);
  auto offer = run(pairing_offer(transport, creds, [] { return kNow; }));
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->expires_at, kNow + 300000);
  std::optional<PairingPayload> read = pairing_open(offer->text);
  ASSERT_TRUE(read);
  // A plain http server elsewhere would carry the secret in clear: it is left out.
  EXPECT_EQ(read->servers, (std::vector<std::string>{url, "https://b.example"}));
  EXPECT_EQ(read->fingerprint, "abcdef");
  EXPECT_EQ(read->code, "CODE-1");
  EXPECT_EQ(read->user_id, "u-1");
  ASSERT_TRUE(read->secret);
  EXPECT_EQ(*read->secret, SecretBytes(ars_));
  EXPECT_EQ(read->version, 2);
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is looked at, because a request for the server's info may come before the one
  // for the code.
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok-1");

  // Every call asks for a code of its own.
  auto second = run(pairing_offer(transport, creds, [] { return kNow; }));
  ASSERT_TRUE(second);
  EXPECT_EQ(pairing_open(second->text)->code, "CODE-2");
}

TEST_F(PairingOfferTest, TheOfferLivesNoLongerThanTheCapOrTheCode) {
  struct Case {
    int64_t server_expiry;
    std::optional<int64_t> expires_at;  // none: refused
  };
  // The expiry is the smaller of the code's own and now plus the cap. One millisecond past the cap
  // is cut back to it, and INT64_MAX shows that a huge value is cut without overflowing. A code
  // that ends exactly now is already dead, while one with a single millisecond left is still
  // offered.
  const std::vector<Case> cases = {
      {kNow + 1, kNow + 1},
      {kNow + 300000, kNow + 300000},
      {kNow + kPairingOfferLifeMs, kNow + kPairingOfferLifeMs},
      {kNow + kPairingOfferLifeMs + 1, kNow + kPairingOfferLifeMs},
      {INT64_MAX, kNow + kPairingOfferLifeMs},
      {kNow, std::nullopt},
      {kNow - 60000, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    TestServer server;
    answer_codes(server, c.server_expiry);
    auto offer = run(pairing_offer(pinned({server.base_url()}, test_certs().leaf.sha256),
                                   account({server.base_url()}), [] { return kNow; }));
    if (!c.expires_at) {
      ASSERT_FALSE(offer) << c.server_expiry;
      EXPECT_EQ(offer.error().kind, SyncError::Kind::Internal);
      EXPECT_EQ(offer.error().message, "enrolment code already expired");
      continue;
    }
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ(offer->expires_at, *c.expires_at) << c.server_expiry;
  }
}

TEST_F(PairingOfferTest, RefusalsAndDamagedAccountsGiveNoText) {
  {
    TestServer server;
    server.on_request([&server](const RecordedRequest& r) {
      if (r.target == "/v2/info") return server.info_reply();
      return json_reply(403, R"({"code":"forbidden","message":"no more devices"})");
    });
    auto offer = run(pairing_offer(pinned({server.base_url()}, test_certs().leaf.sha256),
                                   account({server.base_url()}), [] { return kNow; }));
    ASSERT_FALSE(offer);
    // The server's own refusal code reaches the caller, unlike the damaged accounts below, which
    // fail with one fixed message.
    EXPECT_EQ(offer.error().code, "forbidden");
  }
  struct Case {
    const char* what;
    std::function<void(AccountCredentials&)> edit;
  };
  const std::vector<Case> cases = {
      {"short root secret",
       [](AccountCredentials& c) { c.ars = b64url_encode(std::vector<uint8_t>(31, 1)); }},
      {"root secret not base64", [](AccountCredentials& c) { c.ars = "***"; }},
      {"only plain http servers",
       [](AccountCredentials& c) { c.servers = {"http://example.org"}; }},
  };
  for (const Case& c : cases) {
    TestServer server;
    // The server would give a good code here, so only the damaged account can make the call fail.
    answer_codes(server, kNow + 300000);
    // The credentials come back const and shared, so the case edits a copy.
    AccountCredentials creds = *account({server.base_url()});
    c.edit(creds);
    auto offer =
        run(pairing_offer(pinned({server.base_url()}, test_certs().leaf.sha256),
                          std::make_shared<const AccountCredentials>(creds), [] { return kNow; }));
    ASSERT_FALSE(offer) << c.what;
    EXPECT_EQ(offer.error().message, "cannot pair this account") << c.what;
    // The account is checked before a code is asked for, so a call that cannot succeed uses up no
    // code.
    EXPECT_EQ(codes_.load(), 0) << c.what;
    // The error never carries the secret.
    EXPECT_EQ(offer.error().message.find(creds.ars), std::string::npos) << c.what;
  }
}

// The language leaves a moved-from string with unspecified content, so being empty is a promise of
// the offer type itself. It is checked for move construction and for move assignment, and the
// expiry travels with the text.
TEST(PairingOfferMemory, AMovedOrDroppedOfferLeavesNoText) {
  PairingOffer a("vellnote:pair:secret", 5);
  PairingOffer b(std::move(a));
  EXPECT_TRUE(a.text.empty());  // NOLINT: the moved-from offer is read on purpose
  EXPECT_EQ(b.text, "vellnote:pair:secret");
  PairingOffer c;
  c = std::move(b);
  EXPECT_TRUE(b.text.empty());  // NOLINT
  EXPECT_EQ(c.expires_at, 5);
}

}  // namespace
}  // namespace vell
