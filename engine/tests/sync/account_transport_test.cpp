// An account's transport from its stored credentials, and the listener that writes the server
// list back: the credentials change at once, the key store later, in order, on the blocking
// pool and never inside the listener.
#include <gtest/gtest.h>

#include <thread>

#include "engine/repo/keystore.hpp"
#include "engine/sync/account_transport.hpp"
#include "engine/testing/temp_files.hpp"
#include "engine/tests/sync/transport_fixture.hpp"

namespace vell::testing {
namespace {

const std::string kPin(64, 'a');
const std::string kPin2(64, 'b');

class AccountTransport : public TransportFixture {};

TEST_F(AccountTransport, BuiltFromEndpointsWhenPresentElseFromServers) {
  struct Case {
    std::vector<std::string> servers;
    std::string cert;
    std::optional<std::vector<ServerEndpoint>> endpoints;
    std::vector<std::string> want_endpoints;
    std::string want_pin;
    std::vector<std::string> want_public;
  };
  const std::vector<Case> cases = {
      // No endpoints: the servers with the account's fingerprint, none public.
      {{"https://a.test/", "https://b.test"}, "AA:" + kPin.substr(2), std::nullopt,
       {"https://a.test", "https://b.test"}, kPin, {}},
      // An empty list counts as none.
      {{"https://a.test"}, kPin, std::vector<ServerEndpoint>{}, {"https://a.test"}, kPin, {}},
      // Endpoints win over the servers; the first fingerprint is the pin, the others public.
      {{"https://old.test"}, kPin,
       std::vector<ServerEndpoint>{{"https://pub.test", std::nullopt},
                                   {"https://a.test", kPin2},
                                   {"https://c.test", kPin}},
       {"https://pub.test", "https://a.test", "https://c.test"}, kPin2, {"https://pub.test"}},
  };
  for (const Case& c : cases) {
    AccountCredentials creds;
    creds.servers = c.servers;
    creds.cert_sha256 = c.cert;
    creds.endpoints = c.endpoints;
    auto t = account_transport(creds, options());
    EXPECT_EQ(t->endpoints(), c.want_endpoints);
    EXPECT_EQ(t->pin(), c.want_pin);
    EXPECT_EQ(t->public_endpoints(), c.want_public);
    EXPECT_EQ(t->current_endpoint(), std::nullopt);
  }
}

TEST(Transport, ServerListIntoCredentials) {
  struct Case {
    std::string cert;
    bool had_endpoints;
    std::vector<std::string> publics;
    std::optional<std::vector<ServerEndpoint>> want;
  };
  const std::vector<std::string> list{"https://b.test", "https://a.test", "https://p.test"};
  const std::vector<Case> cases = {
      {kPin, false, {}, std::nullopt},
      {kPin, true, {},
       std::vector<ServerEndpoint>{{list[0], kPin}, {list[1], kPin}, {list[2], kPin}}},
      {kPin, false, {"https://p.test"},
       std::vector<ServerEndpoint>{{list[0], kPin}, {list[1], kPin}, {list[2], std::nullopt}}},
      {"", true, {},
       std::vector<ServerEndpoint>{{list[0], std::nullopt}, {list[1], std::nullopt},
                                   {list[2], std::nullopt}}},
  };
  for (const Case& c : cases) {
    AccountCredentials creds;
    creds.servers = {"https://a.test"};
    creds.cert_sha256 = c.cert;
    if (c.had_endpoints) creds.endpoints = std::vector<ServerEndpoint>{{"https://a.test", c.cert}};
    apply_server_list(creds, list, c.publics);
    EXPECT_EQ(creds.servers, list);
    ASSERT_EQ(creds.endpoints.has_value(), c.want.has_value());
    if (!c.want) continue;
    ASSERT_EQ(creds.endpoints->size(), c.want->size());
    for (size_t i = 0; i < c.want->size(); ++i) {
      EXPECT_EQ((*creds.endpoints)[i].url, (*c.want)[i].url);
      EXPECT_EQ((*creds.endpoints)[i].cert_sha256, (*c.want)[i].cert_sha256) << i;
    }
  }
}

class AccountServerList : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    auto opened = repo_open(dir_.path() / "acct", std::nullopt, "Personal", [] { return int64_t{1}; });
    ASSERT_TRUE(opened) << opened.error();
    LocalKey key;
    key.fill(7);
    opened->local_key = key;
    repo_ = std::make_shared<Guarded<Repo>>(std::move(*opened));
    AccountCredentials creds;
    creds.user_id = "u";
    creds.servers = {"https://a.test"};
    creds.cert_sha256 = kPin;
    credentials_ = std::make_shared<Guarded<AccountCredentials>>(creds);
  }
  void TearDown() override {
    rt_->shutdown();  // the blocking pool ends before the repository goes
    repo_.reset();
    TransportFixture::TearDown();
  }

  std::optional<AccountCredentials> stored() {
    auto guard = repo_->lock();
    auto loaded = syncstore_load_account(*guard);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  // Waits for the blocking pool to have written `servers` (bounded, so a fault fails instead
  // of hanging).
  bool stored_servers_become(const std::vector<std::string>& servers) {
    for (int i = 0; i < 20000; ++i) {
      auto s = stored();
      if (s && s->servers == servers) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  TempDir dir_;
  std::shared_ptr<Guarded<Repo>> repo_;
  std::shared_ptr<Guarded<AccountCredentials>> credentials_;
};

// The listener runs on an executor thread while the repository is locked elsewhere: it must
// return at once (a write inside it would wait for the lock, and the task would never end),
// with the credentials in memory already changed; the write follows on the blocking pool.
TEST_F(AccountServerList, ListenerNeverWaitsForTheRepository) {
  auto t = account_transport(*credentials_->lock(), options());
  transport_set_listener(*t, store_server_list(credentials_, repo_, rt_));
  {
    auto held = repo_->lock();
    auto report = [t]() -> boost::asio::awaitable<void> {
      t->learn({"https://b.test"}, std::nullopt);
      transport_report_servers(*t);
      co_return;
    };
    run(report());
    EXPECT_EQ(credentials_->lock()->servers,
              (std::vector<std::string>{"https://a.test", "https://b.test"}));
  }
  EXPECT_TRUE(stored_servers_become({"https://a.test", "https://b.test"}));
  EXPECT_EQ(stored()->user_id, "u");
}

// Reports in a row: whatever the pool has written last is the newest list, never an older one
// over a newer.
TEST_F(AccountServerList, WritesFollowTheOrderOfTheReports) {
  auto t = account_transport(*credentials_->lock(), options());
  transport_set_listener(*t, store_server_list(credentials_, repo_, rt_));
  std::vector<std::string> want{"https://a.test"};
  for (int i = 0; i < 50; ++i) {
    std::string url = "https://n" + std::to_string(i) + ".test";
    want.push_back(url);
    auto report = [t, url]() -> boost::asio::awaitable<void> {
      t->learn({url}, std::nullopt);
      transport_report_servers(*t);
      co_return;
    };
    run(report());
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(stored_servers_become(want));
  // Nothing older lands after the newest.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stored()->servers, want);
  EXPECT_EQ(credentials_->lock()->servers, want);
}

// A failed write (no local key) is dropped: the listener and later writes go on.
TEST_F(AccountServerList, FailedWriteIsDropped) {
  repo_->lock()->local_key.reset();
  auto t = account_transport(*credentials_->lock(), options());
  transport_set_listener(*t, store_server_list(credentials_, repo_, rt_));
  t->learn({"https://b.test"}, std::nullopt);
  transport_report_servers(*t);
  LocalKey key;
  key.fill(7);
  repo_->lock()->local_key = key;
  t->learn({"https://c.test"}, std::nullopt);
  transport_report_servers(*t);
  EXPECT_TRUE(stored_servers_become({"https://a.test", "https://b.test", "https://c.test"}));
}

}  // namespace
}  // namespace vell::testing
