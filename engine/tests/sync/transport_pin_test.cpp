// Pinning and the public roots, against the loopback server with certificates made at set-up.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/tests/sync/transport_fixture.hpp"

namespace vell::testing {
namespace {

TEST(Transport, PinNormalisation) {
  const std::string lower = "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01";
  EXPECT_EQ(normalize_pin("AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:"
                          "45:AB:01:CD:23:EF:45:AB:01"),
            lower);
  EXPECT_EQ(normalize_pin(" ab 01-xyz "), "ab01");
  EXPECT_EQ(normalize_pin("--"), "");
}

class NetPin : public TransportFixture {};

struct PinCase {
  const char* name;
  const TestCert* cert;
};

// The pinned certificate is accepted whatever its chain, name or dates.
TEST_F(NetPin, PinnedCertificateIsAcceptedExpiredSelfSignedOrForAnotherName) {
  const auto& c = test_certs();
  PinCase cases[] = {{"ca leaf", &c.leaf},
                     {"self-signed", &c.self_signed},
                     {"expired", &c.expired},
                     {"other name", &c.other_name}};
  for (const auto& k : cases) {
    TestServer server({TestServer::Mode::Tls, k.cert});
    // Written the way a user might paste it.
    std::string pin;
    for (size_t i = 0; i < k.cert->sha256.size(); i += 2) {
      if (i) pin += ':';
      pin += static_cast<char>(std::toupper(k.cert->sha256[i]));
      pin += static_cast<char>(std::toupper(k.cert->sha256[i + 1]));
    }
    auto t = pinned({server.base_url()}, pin);
    auto r = run(probe_servers(t));
    EXPECT_TRUE(r.has_value()) << k.name << ": " << (r ? "" : r.error().message);
    EXPECT_EQ(t->current_endpoint(), server.base_url()) << k.name;
  }
}

// Any other certificate is refused, also one from the CA the public clients trust; the
// message names the digest the server presented.
TEST_F(NetPin, AnyOtherCertificateIsAMismatchNamingItsDigest) {
  const auto& c = test_certs();
  for (const TestCert* presented : {&c.leaf, &c.self_signed, &c.expired}) {
    TestServer server({TestServer::Mode::Tls, presented});
    auto t = pinned({server.base_url()}, c.other_leaf.sha256);
    auto r = run(probe_servers(t));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SyncError::Kind::Api);
    EXPECT_EQ(r.error().code, "certificate_mismatch");
    EXPECT_TRUE(
        r.error().message.starts_with("server certificate does not match the pinned fingerprint ("))
        << r.error().message;
    EXPECT_NE(r.error().message.find("certificate_mismatch: " + presented->sha256),
              std::string::npos)
        << r.error().message;
    EXPECT_EQ(server.request_count(), 0u);  // nothing was sent over the refused handshake
  }
}

// A certSha256 without one hex digit pins nothing that exists: it fails closed rather than
// falling back to the public roots (which trust this server's CA here).
TEST_F(NetPin, PinWithoutHexDigitsFailsClosed) {
  TestServer server;  // the CA-issued leaf: the public clients would accept it
  // The first certSha256 present is the pin's source, even when a later one is a valid digest.
  auto t = transport_from_endpoints(
      {{server.base_url(), "--"}, {"https://127.0.0.1:1", test_certs().leaf.sha256}}, options());
  EXPECT_TRUE(t->pinned());
  EXPECT_EQ(t->pin(), "");
  auto r = run(probe_protocol(t, server.base_url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AttemptError::Kind::CertificateMismatch) << r.error().message;
  EXPECT_EQ(server.request_count(), 0u);
  // Stored again as given, so the next start is as closed.
  auto stored = transport_endpoints(*t);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].cert_sha256, std::optional<std::string>("--"));
}

TEST_F(NetPin, MismatchAndRefusalGiveOfflineWithTheRefusal) {
  TestServer server({TestServer::Mode::Tls, &test_certs().self_signed});
  std::string refused = "https://127.0.0.1:" + std::to_string(closed_port());
  auto t = pinned({server.base_url(), refused}, test_certs().leaf.sha256);
  auto r = run(probe_servers(t));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SyncError::Kind::Offline);
  EXPECT_EQ(r.error().message.find("certificate_mismatch"), std::string::npos) << r.error().message;
}

// Without a pin the server is verified the web way: the test CA is trusted (a test anchor, as
// a system store would hold it), a self-signed, expired or misnamed certificate is not.
TEST_F(NetPin, PublicClientsVerifyChainNameAndDates) {
  const auto& c = test_certs();
  {
    TestServer server;
    auto t = unpinned({server.base_url()});
    auto r = run(probe_servers(t));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
  {
    TestServer server;
    auto t = unpinned({server.localhost_url()});
    EXPECT_TRUE(run(probe_servers(t)).has_value());
  }
  for (const TestCert* bad : {&c.self_signed, &c.expired, &c.other_name}) {
    TestServer server({TestServer::Mode::Tls, bad});
    auto t = unpinned({server.base_url()});
    auto r = run(probe_servers(t));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SyncError::Kind::Offline) << r.error().message;
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// SSL_CERT_FILE adds a root for the public clients (each ctest test is its own process).
TEST_F(NetPin, SslCertFileIsTrusted) {
  tls_clear_test_anchors();
  TestServer server;
  {
    auto t = unpinned({server.base_url()});
    EXPECT_FALSE(run(probe_servers(t)).has_value());
  }
  std::string path = ::testing::TempDir() + "/vell-test-ca.pem";
  std::ofstream(path) << test_certs().ca.cert_pem;
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", path.c_str(), 1);
  auto t = unpinned({server.base_url()});
  auto r = run(probe_servers(t));
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
}

TEST_F(NetPin, BuiltInRootsComeFromTheDebianBundle) {
  // The build machine has the bundle (scripts/setup installs ca-certificates).
  EXPECT_NE(builtin_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace vell::testing
