// The live event socket: URL, headers, pinning, the deadline, the credential check, fail-over.
#include <gtest/gtest.h>

#include "engine/proto/records.hpp"
#include "engine/sync/transport_events.hpp"
#include "engine/tests/sync/transport_fixture.hpp"

namespace vell::testing {
namespace {

TEST(Transport, EventsUrl) {
  EXPECT_EQ(events_url("https://h.test"), "wss://h.test/v2/events");
  EXPECT_EQ(events_url("http://h.test:8080"), "ws://h.test:8080/v2/events");
  // The scheme compares without regard to case.
  EXPECT_EQ(events_url("HTTPS://h.test"), "wss://h.test/v2/events");
  EXPECT_EQ(events_url("Http://h.test"), "ws://h.test/v2/events");
  EXPECT_EQ(events_url("https://h.test/base"), "wss://h.test/base/v2/events");
}

class NetEvents : public TransportFixture {
 protected:
  static void serve_me(TestServer& s, int me_status = 200) {
    s.on_request([&s, me_status](const RecordedRequest& r) {
      if (r.target == "/v2/info") return s.info_reply();
      if (r.target == "/v2/me") {
        if (me_status == 200) return json_reply(200, record_to_json(MeResponse{}));
        return json_reply(me_status, R"({"code":"unauthorized","message":"bad token"})");
      }
      return json_reply(404, "{}");
    });
  }
};

TEST_F(NetEvents, OpensWithHeadersAndCarriesMessagesBothWays) {
  for (auto mode : {TestServer::Mode::Tls, TestServer::Mode::Plain}) {
    TestServer server({mode, nullptr});
    serve_me(server);
    auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
    auto s = run(connect_events(t, ""));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    auto reqs = server.requests();
    const RecordedRequest& up = reqs.back();
    EXPECT_TRUE(up.websocket);
    EXPECT_EQ(up.target, "/v2/events");
    EXPECT_EQ(up.header("X-VellNote-Protocol"), "2");
    // "Bearer " with nothing after the blank; the parser drops the trailing blank.
    EXPECT_EQ(up.header("Authorization"), "Bearer");
    EXPECT_EQ(server.count("/v2/me"), 0u);
    auto sent = run(s->writer.send("hello"));
    EXPECT_TRUE(sent.has_value());
    while (server.websocket_messages().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(server.websocket_messages(), std::vector<std::string>{"hello"});
    server.websocket_broadcast("event");
    auto got = run(s->reader.next());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "event");
  }
}

TEST_F(NetEvents, PinMismatchOnTheSocketIsAConnectionFailure) {
  TestServer server;
  serve_me(server);
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  ASSERT_TRUE(run(probe_servers(t)).has_value());
  // The same address now presents another certificate.
  TestServer other({TestServer::Mode::Tls, &test_certs().self_signed});
  auto t2 = pinned({other.base_url()}, test_certs().leaf.sha256);
  auto r = run(connect_events(t2, "tok"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "certificate_mismatch");
}

// The endpoint is current, so the socket goes there without a probe and meets a certificate
// other than the pin in its own handshake: no upgrade is sent, the endpoint is no longer
// current, and the kept HTTP connection still answers GET /v2/me.
TEST_F(NetEvents, SocketHandshakeRefusesACertificateOtherThanThePin) {
  TestServer server;
  serve_me(server);
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  ASSERT_TRUE(run(probe_servers(t)).has_value());
  ASSERT_EQ(t->current_endpoint(), server.base_url());
  server.present_cert(test_certs().self_signed);
  server.clear_requests();
  auto r = run(connect_events(t, "tok"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SyncError::Kind::Offline);
  EXPECT_TRUE(r.error().message.starts_with("events connection failed: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("certificate_mismatch: " + test_certs().self_signed.sha256),
            std::string::npos)
      << r.error().message;
  for (const auto& req : server.requests()) EXPECT_FALSE(req.websocket);
  EXPECT_EQ(server.count("/v2/me"), 1u);
}

TEST_F(NetEvents, RefusedUpgradeIsCheckedWithGetMe) {
  struct Case {
    int me_status;
    SyncError::Kind kind;
    std::string code;
  };
  for (const Case& c : {Case{401, SyncError::Kind::Api, "unauthorized"},
                        Case{200, SyncError::Kind::Offline, "offline"}}) {
    TestServer server;
    serve_me(server, c.me_status);
    server.on_upgrade([](const RecordedRequest&) {
      return UpgradeReply{UpgradeReply::Kind::Refuse, 401, R"({"code":"unauthorized"})"};
    });
    auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
    auto r = run(connect_events(t, "tok"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().code_text(), c.code);
    if (c.me_status == 200) {
      EXPECT_TRUE(r.error().message.starts_with("events connection failed: ")) << r.error().message;
    }
    EXPECT_EQ(server.count("/v2/me"), 1u);
  }
}

TEST_F(NetEvents, StalledUpgradeTimesOutWithoutGetMe) {
  TestServer server;
  serve_me(server);
  server.on_upgrade([](const RecordedRequest&) {
    return UpgradeReply{UpgradeReply::Kind::Stall, 0, ""};
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  auto r = run(connect_events(t, "tok"));
  EXPECT_EQ(r.error(), SyncError::offline("events connection timed out"));
  EXPECT_EQ(server.count("/v2/me"), 0u);
  EXPECT_EQ(t->current_endpoint(), std::nullopt);  // the next request probes again
}

TEST_F(NetEvents, ProbeRefusalEndsWithoutASocket) {
  TestServer server;
  server.on_request([](const RecordedRequest&) { return html_reply(404); });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  auto r = run(connect_events(t, "tok"));
  EXPECT_EQ(r.error().code, "unsupported_protocol");
  for (const auto& req : server.requests()) EXPECT_FALSE(req.websocket);
}

// The socket chooses its endpoint with a request's walk: a first endpoint that refuses its
// probe is passed over within the first pass, and the second becomes current and first.
TEST_F(NetEvents, WalkPassesOverARefusedEndpoint) {
  TestServer b;
  serve_me(b);
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port());
  auto t = pinned({refused, b.base_url()}, test_certs().leaf.sha256);
  int reports = 0;
  transport_set_listener(
      *t, [&reports](std::vector<std::string>, std::vector<std::string>) { ++reports; });
  auto s = run(connect_events(t, "tok"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(pauses_, 0);
  EXPECT_EQ(t->current_endpoint(), b.base_url());
  EXPECT_EQ(t->endpoints(), (std::vector<std::string>{b.base_url(), refused}));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(b.count("/v2/info"), 1u);
  EXPECT_EQ(b.count("/v2/events"), 1u);
  EXPECT_EQ(b.count("/v2/me"), 0u);
}

// What ends the walk before any socket: no address (after the pause of a retryable walk), and
// a token that cannot be a header value (refused before anything is sent).
TEST_F(NetEvents, NothingToConnectTo) {
  auto none = pinned({}, test_certs().leaf.sha256);
  EXPECT_EQ(run(connect_events(none, "tok")).error(), SyncError::offline("no server address"));
  EXPECT_EQ(pauses_, 1);

  TestServer server;
  serve_me(server);
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  for (std::string bad : {std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto r = run(connect_events(t, bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SyncError::Kind::Internal) << r.error().message;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// After the server drops the socket, the next connection goes to the current endpoint without
// a probe; with A stopped, it fails over to B, which becomes current and first.
TEST_F(NetEvents, ReconnectAndFailOver) {
  auto a = std::make_unique<TestServer>();
  TestServer b;
  serve_me(*a);
  serve_me(b);
  const std::string a_url = a->base_url();
  auto t = pinned({a_url, b.base_url()}, test_certs().leaf.sha256);
  auto s = run(connect_events(t, "tok"));
  ASSERT_TRUE(s.has_value());
  a->drop_websockets();
  EXPECT_FALSE(run(s->reader.next()).has_value());
  auto s2 = run(connect_events(t, "tok"));
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(a->count("/v2/info"), 1u);
  a->stop();
  // A was current, so the socket goes there and fails; GET /v2/me then walks on to B.
  auto failed = run(connect_events(t, "tok"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("events connection failed: "));
  EXPECT_EQ(b.count("/v2/me"), 1u);
  auto s3 = run(connect_events(t, "tok"));
  ASSERT_TRUE(s3.has_value()) << s3.error().message;
  EXPECT_EQ(t->current_endpoint(), b.base_url());
  EXPECT_EQ(t->endpoints().front(), b.base_url());
  EXPECT_EQ(b.count("/v2/events"), 1u);
}

}  // namespace
}  // namespace vell::testing
