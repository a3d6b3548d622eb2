// The protocol probe, the server list it learns, and the request loop's walk over endpoints.
#include <atomic>

#include <gtest/gtest.h>

#include "engine/tests/sync/transport_fixture.hpp"

namespace vell::testing {
namespace {

// Collects what the transport's listener is told: the number of calls and the two lists of the
// latest one. The callback keeps a plain pointer to this object, so the object must stay in place
// for as long as the transport can still report.
struct Listened {
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> endpoints;
  std::vector<std::string> publics;
  void attach(Transport& t) {
    transport_set_listener(t, [this](std::vector<std::string> e, std::vector<std::string> p) {
      // Each report overwrites both lists, while calls keeps adding up. The tests read the fields
      // without the lock, after run() has returned.
      std::lock_guard lock(mu);
      ++calls;
      endpoints = std::move(e);
      publics = std::move(p);
    });
  }
};

// An https address on the loopback host with the port that closed_port() hands out, used as an
// endpoint the walk has to get past.
std::string refused_url() { return "https://127.0.0.1:" + std::to_string(closed_port()); }

// ---- transport construction -----------------------------------------------------------------

class NetTransport : public TransportFixture {};

TEST_F(NetTransport, UrlNormalisation) {
  auto t = transport_new({" https://u.test/ ", "https://u.test", "https://v.test//", "/"}, "", {},
                         options());
  EXPECT_EQ(t->endpoints(), (std::vector<std::string>{"https://u.test", "https://v.test"}));
}

// The transport holds one pin for all its pinned endpoints, and the stored form is rebuilt from
// that pin and the public list. The pin goes in as 64 times 'A' and comes back as 64 times 'a', so
// fingerprints are kept in lower case and later comparisons do not depend on how the pin was
// written.
TEST_F(NetTransport, EndpointsPinAndPublicList) {
  const std::string f(64, 'A');
  auto t = transport_from_endpoints({{"https://u.test", f}, {"https://v.test", std::nullopt}},
                                    options());
  EXPECT_EQ(t->pin(), std::string(64, 'a'));
  // Converting back gives each endpoint its own pin state again: u.test carries the shared pin,
  // v.test is public and carries none.
  auto stored = transport_endpoints(*t);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (ServerEndpoint{"https://u.test", std::string(64, 'a')}));
  EXPECT_EQ(stored[1], (ServerEndpoint{"https://v.test", std::nullopt}));

  // When no endpoint brings a pin, the transport is unpinned and both addresses count as public,
  // in the order given.
  auto none = transport_from_endpoints({{"https://u.test", std::nullopt}, {"https://v.test", ""}},
                                       options());
  EXPECT_FALSE(none->pinned());
  EXPECT_EQ(none->public_endpoints(),
            (std::vector<std::string>{"https://u.test", "https://v.test"}));
}

// The limits default to the protocol's values, and each client takes its own: the bulk ones
// the longer total limit and HTTP/1.1 alone.
TEST_F(NetTransport, ClientsTakeTheirLimitsFromTheOptions) {
  // A default-constructed object, not the fixture's options(), so that the literal values below
  // are the defaults of the struct itself.
  TransportOptions d;
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(4));
  EXPECT_EQ(d.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(d.bulk_total_timeout, std::chrono::seconds(120));
  EXPECT_EQ(d.events_deadline, std::chrono::seconds(10));
  EXPECT_EQ(d.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(d.backoff_base, std::chrono::seconds(1));
  EXPECT_EQ(d.max_attempts, 2u);

  // From here on the limits are compared with the fields of o and not with literals, so the checks
  // hold whatever values the fixture picks.
  auto o = options();
  auto t = transport_new({"https://u.test"}, std::string(64, 'a'), {}, o);
  for (HttpClient* c : {&t->pinned_client(), &t->public_client()}) {
    EXPECT_FALSE(c->options().http1_only);
    EXPECT_EQ(c->options().total_timeout, o.total_timeout);
    EXPECT_EQ(c->options().connect_timeout, o.connect_timeout);
  }
  // The bulk clients differ from the ordinary pair in the total limit and the HTTP version. The
  // connect limit is the same, because a long transfer is no reason to wait longer for a
  // connection.
  for (HttpClient* c : {&t->pinned_bulk_client(), &t->public_bulk_client()}) {
    EXPECT_TRUE(c->options().http1_only);
    EXPECT_EQ(c->options().total_timeout, o.bulk_total_timeout);
    EXPECT_EQ(c->options().connect_timeout, o.connect_timeout);
  }
  // Pinning follows the pinned/public split alone; being a bulk client does not change it.
  EXPECT_TRUE(t->pinned_client().tls().pinned());
  EXPECT_TRUE(t->pinned_bulk_client().tls().pinned());
  EXPECT_FALSE(t->public_client().tls().pinned());
  EXPECT_FALSE(t->public_bulk_client().tls().pinned());
}

// Reporting before a listener is set has to return normally and leave the endpoint list as it was.
TEST_F(NetTransport, ReportWithoutListenerChangesNothing) {
  auto t = transport_new({"https://u.test"}, "", {}, options());
  transport_report_servers(*t);
  EXPECT_EQ(t->endpoints(), std::vector<std::string>{"https://u.test"});
}

// ---- the probe ------------------------------------------------------------------------------

class NetProbe : public TransportFixture {};

// Calls probe_protocol directly, so a probe is sent for each case even after the one that
// succeeds; send_request would skip it once the endpoint is current. One server and one transport
// serve all cases, and only the handler changes.
TEST_F(NetProbe, ProtocolListsAnd404) {
  TestServer server;
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  struct Case {
    Reply reply;
    bool ok;
    std::string code;
  };
  // A 200 passes if the list contains 2, whatever else it lists. A 404 becomes
  // "unsupported_protocol" and its own code "not_found" is not used, while a 500 keeps the code
  // from its body. A 200 whose body is not JSON, or whose protocols field is a string instead of
  // an array, is "internal".
  const Case cases[] = {
      {json_reply(200, R"({"protocols":[1]})"), false, "unsupported_protocol"},
      {json_reply(200, R"({"protocols":[1,2,3]})"), true, ""},
      {json_reply(404, R"({"code":"not_found"})"), false, "unsupported_protocol"},
      {json_reply(500, R"({"code":"exploded"})"), false, "exploded"},
      {json_reply(200, R"({"protocols":"2"})"), false, "internal"},
      {json_reply(200, "nope"), false, "internal"},
  };
  for (const auto& c : cases) {
    server.on_request([&](const RecordedRequest&) { return c.reply; });
    auto r = run(probe_protocol(t, server.base_url()));
    EXPECT_EQ(r.has_value(), c.ok) << c.reply.body;
    if (!r) {
      // The server answered, so the error is of kind Sync and not ConnectFailed. The difference
      // matters to the walk: a failed connection lets it go on to the next endpoint, a refused
      // probe ends the request.
      ASSERT_EQ(r.error().kind, AttemptError::Kind::Sync);
      EXPECT_EQ(r.error().sync.code_text(), c.code) << r.error().sync.message;
      if (c.code == "unsupported_protocol") {
        EXPECT_EQ(r.error().sync.message, "server does not speak protocol 2");
      }
      if (c.code == "internal") {
        EXPECT_TRUE(r.error().sync.message.starts_with("bad /v2/info: ")) << r.error().sync.message;
      }
    }
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/v2/info");
    // The probe names the protocol version but carries no Authorization header, so no token goes
    // to an endpoint that has not yet passed.
    EXPECT_FALSE(reqs.back().header("Authorization").has_value());
    EXPECT_EQ(reqs.back().header("X-VellNote-Protocol"), "2");
  }
}

// Shows how a probe answer extends the endpoint list: learned URLs go behind the known ones, and
// however many are added, the listener hears of them in one call. An answer that adds nothing
// causes no call.
TEST_F(NetProbe, LearnsAdvertisedUrls) {
  TestServer server;
  const std::string base = server.base_url();
  struct Case {
    std::string info;
    std::vector<std::string> want_endpoints;  // after the base
    std::vector<std::string> want_public;
    int want_calls;
  };
  const Case cases[] = {
      {R"({"protocols":[2],"urls":[")" + base + R"(/"]})", {}, {}, 0},
      {R"({"protocols":[2],"urls":["https://n.test/","http://plain.test","HTTPS://caps.test"]})",
       {"https://n.test"},
       {},
       1},
      {R"({"protocols":[2],"urls":["https://n.test","https://n.test"]})",
       {"https://n.test", "https://n.test"},
       {},
       1},
      {R"({"protocols":[2],"urls":["https://n.test"],"publicUrl":"https://n.test"})",
       {"https://n.test"},
       {},
       1},
      {R"({"protocols":[2],"urls":[],"publicUrl":")" + base + R"("})", {}, {}, 0},
      {R"({"protocols":[2],"urls":[],"publicUrl":"  https://p.test/ "})",
       {"https://p.test"},
       {"https://p.test"},
       1},
      {R"({"protocols":[2],"urls":[],"publicUrl":null})", {}, {}, 0},
  };
  for (const auto& c : cases) {
    server.set_info_body(c.info);
    // A new transport for each case, since URLs learned in one case would already be known in the
    // next and hide the additions.
    auto t = pinned({base}, test_certs().leaf.sha256);
    Listened heard;
    heard.attach(*t);
    auto r = run(probe_protocol(t, base));
    ASSERT_TRUE(r.has_value()) << c.info << ": " << r.error().message;
    // The base stays in front: learning appends and does not reorder.
    std::vector<std::string> want{base};
    want.insert(want.end(), c.want_endpoints.begin(), c.want_endpoints.end());
    EXPECT_EQ(t->endpoints(), want) << c.info;
    EXPECT_EQ(t->public_endpoints(), c.want_public) << c.info;
    EXPECT_EQ(heard.calls, c.want_calls) << c.info;
    if (c.want_calls) {
      EXPECT_EQ(heard.endpoints, want);
    }
  }
}

// ---- the request loop -----------------------------------------------------------------------

class NetFailover : public TransportFixture {
 protected:
  // Answers the probe and `path` with {}; counts.
  static void serve_ok(TestServer& s) {
    // The probe gets the server's own info reply, and any other target gets 200 with "{}", so a
    // test can pick its paths freely and tell requests apart by count().
    s.on_request([&s](const RecordedRequest& r) {
      if (r.target == "/v2/info") return s.info_reply();
      return json_reply(200, "{}");
    });
  }
};

// A (current) refuses; B is probed, becomes current and first, the listener is called once,
// and the request succeeds in the first round without a pause. The same when not retryable.
TEST_F(NetFailover, RefusedCurrentMovesToTheNextWithoutPause) {
  for (bool retryable : {true, false}) {
    auto a = std::make_unique<TestServer>();
    TestServer b;
    serve_ok(*a);
    serve_ok(b);
    const std::string a_url = a->base_url();
    auto t = pinned({a_url, b.base_url()}, test_certs().leaf.sha256);
    // This first request makes A current, so the next one goes to A without a probe and meets the
    // refusal on the request itself.
    ASSERT_TRUE(run(send_request<std::string>(get_spec(t, "/v2/me"), read_text)).has_value());
    EXPECT_EQ(t->current_endpoint(), a_url);
    Listened heard;
    // Attached after the first request, so that the count covers the fail-over alone.
    heard.attach(*t);
    a->stop();
    pauses_ = 0;
    // A refused connection means the request cannot have reached A, which is why even a request
    // that is not retryable may be sent to B.
    auto r = run(send_request<std::string>(get_spec(t, "/v2/me", retryable), read_text));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(pauses_, 0);
    EXPECT_EQ(t->current_endpoint(), b.base_url());
    // A is moved behind B, not removed, so it remains available to later walks.
    EXPECT_EQ(t->endpoints(), (std::vector<std::string>{b.base_url(), a_url}));
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(b.count("/v2/info"), 1u);
    EXPECT_EQ(b.count("/v2/me"), 1u);
  }
}

// Not retryable, and A breaks off after the connection was made: "connection lost", B is never
// contacted, A saw the request once, and A is no longer current.
TEST_F(NetFailover, NotRetryableIsNeverSentTwiceOnceItMayHaveArrived) {
  TestServer a;
  TestServer b;
  serve_ok(b);
  // A passes its probe, takes the request and closes without an answer. The client cannot know
  // whether A acted on it, so sending it to B might carry it out twice.
  a.on_request([&a](const RecordedRequest& r) {
    if (r.target == "/v2/info") return a.info_reply();
    Reply close;
    close.fault = Reply::Fault::Close;
    return close;
  });
  auto t = pinned({a.base_url(), b.base_url()}, test_certs().leaf.sha256);
  RequestSpec spec = get_spec(t, "/v2/spaces/S/roster", false);
  spec.method = "POST";
  spec.body = JsonBytes{"{}"};
  auto r = run(send_request<std::string>(spec, read_text));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SyncError::Kind::Offline);
  EXPECT_TRUE(r.error().message.starts_with("connection lost: ")) << r.error().message;
  EXPECT_EQ(a.count("/v2/spaces/S/roster"), 1u);
  EXPECT_EQ(b.request_count(), 0u);
  EXPECT_EQ(t->current_endpoint(), std::nullopt);
  EXPECT_EQ(pauses_, 0);

  // Retryable, the same failure goes on to B.
  spec.retryable = true;
  auto again = run(send_request<std::string>(spec, read_text));
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(b.count("/v2/spaces/S/roster"), 1u);
}

// A body that breaks off: retryable moves on; not retryable is "connection lost".
TEST_F(NetFailover, BodyCutShort) {
  TestServer a;
  TestServer b;
  serve_ok(b);
  // The status line and headers of a 200 arrive and the body of 20002 bytes then breaks off, so a
  // good status is not yet a success for a caller that needs the body.
  a.on_request([&a](const RecordedRequest& r) {
    if (r.target == "/v2/info") return a.info_reply();
    Reply cut = json_reply(200, std::string(20000, ' ') + "{}");
    cut.fault = Reply::Fault::CutBody;
    return cut;
  });
  auto t = pinned({a.base_url(), b.base_url()}, test_certs().leaf.sha256);
  auto r = run(send_request<std::string>(get_spec(t, "/v2/docs"), read_text));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(b.count("/v2/docs"), 1u);

  // A second transport is needed because B is now current in the first one, which would not ask A
  // again.
  auto t2 = pinned({a.base_url(), b.base_url()}, test_certs().leaf.sha256);
  auto r2 = run(send_request<std::string>(get_spec(t2, "/v2/docs", false), read_text));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().message.starts_with("connection lost: ")) << r2.error().message;
  // Still 1, the count from the first half: the request that is not retryable did not go on to B.
  EXPECT_EQ(b.count("/v2/docs"), 1u);
}

// A 2xx with its headers is enough for a request without an answer, even if its body breaks.
TEST_F(NetFailover, NoContentSucceedsOnHeadersAlone) {
  TestServer a;
  a.on_request([&a](const RecordedRequest& r) {
    if (r.target == "/v2/info") return a.info_reply();
    Reply cut = json_reply(204, "");
    // Two kinds of answer come from one handler: "/v2/cut" gives a 200 whose body breaks off, and
    // the other paths give an empty 204.
    if (r.target == "/v2/cut") {
      cut = json_reply(200, std::string(10000, 'x'));
      cut.fault = Reply::Fault::CutBody;
    }
    return cut;
  });
  auto t = pinned({a.base_url()}, test_certs().leaf.sha256);
  // Not retryable, so a broken body would show as "connection lost" here if the body mattered to
  // send_request_no_content.
  RequestSpec spec = get_spec(t, "/v2/cut", false);
  spec.method = "DELETE";
  EXPECT_TRUE(run(send_request_no_content(spec)).has_value());
  spec.path = "/v2/empty";
  EXPECT_TRUE(run(send_request_no_content(spec)).has_value());
  // The same empty answer is no record.
  auto r = run(send_request<std::string>(
      get_spec(t, "/v2/empty"),
      [](std::string_view text) -> std::expected<std::string, std::string> {
        // The error text of the parse function reaches the caller behind the prefix "bad response
        // from <path>: ".
        if (text.empty()) return std::unexpected(std::string("EOF while parsing a value"));
        return std::string(text);
      }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            SyncError::internal("bad response from /v2/empty: EOF while parsing a value"));
  // One request came from the call without content and one from the call that parses. An answer
  // that fails to parse is therefore not asked for again, even though that request is retryable.
  EXPECT_EQ(a.count("/v2/empty"), 2u);
}

// The first round goes to the current endpoint and is refused, which clears it as current. After
// one pause the second round is refused as well, and the request ends Offline with no second
// pause.
TEST_F(NetFailover, SingleRefusingEndpointRetriesAfterOnePause) {
  auto e = std::make_unique<TestServer>();
  serve_ok(*e);
  const std::string url = e->base_url();
  auto t = pinned({url}, test_certs().leaf.sha256);
  ASSERT_TRUE(run(send_request<std::string>(get_spec(t, "/v2/me"), read_text)).has_value());
  e->stop();
  pauses_ = 0;
  auto r = run(send_request<std::string>(get_spec(t, "/v2/me"), read_text));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SyncError::Kind::Offline);
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(t->current_endpoint(), std::nullopt);
}

// Neither certificate is the pinned one. A mismatch moves the walk on like a failed connection and
// is tried again after the pause, and the error returned contains the fingerprint that B, the last
// endpoint, presented.
TEST_F(NetFailover, EveryEndpointMismatchedAfterBothRounds) {
  TestServer a({TestServer::Mode::Tls, &test_certs().self_signed});
  TestServer b({TestServer::Mode::Tls, &test_certs().expired});
  auto t = pinned({a.base_url(), b.base_url()}, test_certs().leaf.sha256);
  auto r = run(send_request<std::string>(get_spec(t, "/v2/me"), read_text));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "certificate_mismatch");
  EXPECT_NE(r.error().message.find(test_certs().expired.sha256), std::string::npos);
  EXPECT_EQ(pauses_, 1);
}

// An empty list still goes through the rounds: a retryable request pauses once before it gives up,
// one that is not retryable returns at once. Both end with the same error.
TEST_F(NetFailover, NoServerAddress) {
  auto t = pinned({}, test_certs().leaf.sha256);
  auto r = run(send_request<std::string>(get_spec(t, "/v2/me"), read_text));
  EXPECT_EQ(r.error(), SyncError::offline("no server address"));
  EXPECT_EQ(pauses_, 1);
  pauses_ = 0;
  r = run(send_request<std::string>(get_spec(t, "/v2/me", false), read_text));
  EXPECT_EQ(r.error(), SyncError::offline("no server address"));
  EXPECT_EQ(pauses_, 0);
}

// The refused address is passed over, but B answers its probe with a 404, and that ends the whole
// walk. C would have served the request and is not contacted.
TEST_F(NetFailover, ProbeRefusalEndsTheRequest) {
  TestServer b;
  TestServer c;
  serve_ok(c);
  b.on_request([](const RecordedRequest&) { return html_reply(404); });
  auto t = pinned({refused_url(), b.base_url(), c.base_url()}, test_certs().leaf.sha256);
  auto r = run(send_request<std::string>(get_spec(t, "/v2/me"), read_text));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unsupported_protocol");
  EXPECT_EQ(c.request_count(), 0u);
}

TEST_F(NetFailover, RepeatedEndpointIsTriedOncePerRound) {
  auto a = std::make_unique<TestServer>();
  const std::string url = a->base_url();
  a->stop();
  auto t = transport_new({url}, test_certs().leaf.sha256, {}, options());
  // Two equal entries can only come from learning; put them there through the probe rule.
  TestServer teacher;
  // Builds an answer that lists the same URL twice, which the probe keeps as two entries.
  teacher.set_info_body(R"({"protocols":[2],"urls":[")" + url + "/x\",\"" + url + "/x\"]}");
  auto t2 = pinned({teacher.base_url()}, test_certs().leaf.sha256);
  ASSERT_TRUE(run(probe_protocol(t2, teacher.base_url())).has_value());
  // The teacher plus the two equal entries make 3 endpoints, while candidates(), the list for a
  // round, holds each address once and so has 2.
  EXPECT_EQ(t2->endpoints().size(), 3u);
  EXPECT_EQ(t2->candidates().size(), 2u);
  (void)t;
}

// A URL the probe teaches during a round joins the walk only in the next round: here A passes
// its probe, teaches B and then breaks off the request; B is first asked in the second round.
TEST_F(NetFailover, LearnedUrlIsTriedFromTheNextRound) {
  TestServer a;
  TestServer b;
  // Written by B's handler and read by the test, hence atomic.
  std::atomic<size_t> a_tries_when_b_probed{0};
  b.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") {
      // Notes how often A had been asked at the moment B is probed. Were B probed in the first
      // round, this number would stay below A's final count.
      a_tries_when_b_probed = a.count("/v2/x");
      return b.info_reply();
    }
    return json_reply(200, "{}");
  });
  // The handler set next answers the probe through info_reply(), which returns this body, so each
  // probe of A advertises B.
  a.set_info_body(R"({"protocols":[2],"urls":[")" + b.base_url() + R"("]})");
  a.on_request([&a](const RecordedRequest& r) {
    if (r.target == "/v2/info") return a.info_reply();
    Reply close;
    close.fault = Reply::Fault::Close;
    return close;
  });
  auto t = pinned({a.base_url()}, test_certs().leaf.sha256);
  auto r = run(send_request<std::string>(get_spec(t, "/v2/x"), read_text));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(pauses_, 1);
  // A was probed in both rounds (a failure clears it as current), and every try of A came
  // before B's probe. (libcurl itself sends a retryable request again once when a reused
  // connection closes without an answer, so A counts its tries in pairs.)
  EXPECT_EQ(a.count("/v2/info"), 2u);
  EXPECT_GE(a.count("/v2/x"), 2u);
  // Equal counts mean that A got no further try once B was probed.
  EXPECT_EQ(a_tries_when_b_probed.load(), a.count("/v2/x"));
  EXPECT_EQ(b.count("/v2/info"), 1u);
  EXPECT_EQ(b.count("/v2/x"), 1u);
  EXPECT_EQ(t->current_endpoint(), b.base_url());
}

// An endpoint already first passes its probe: current, list unchanged, no listener call.
TEST_F(NetFailover, FirstEndpointPassingTheProbeDoesNotReport) {
  TestServer a;
  serve_ok(a);
  auto t = pinned({a.base_url()}, test_certs().leaf.sha256);
  Listened heard;
  heard.attach(*t);
  ASSERT_TRUE(run(send_request<std::string>(get_spec(t, "/v2/me"), read_text)).has_value());
  EXPECT_EQ(t->current_endpoint(), a.base_url());
  EXPECT_EQ(heard.calls, 0);
  // Steady state: no probe before the next request.
  ASSERT_TRUE(run(send_request<std::string>(get_spec(t, "/v2/me"), read_text)).has_value());
  // Two requests but one probe: a current endpoint is used without asking it again.
  EXPECT_EQ(a.count("/v2/info"), 1u);
  EXPECT_EQ(a.count("/v2/me"), 2u);
  // 299 is a success, 300 is not.
  a.on_request([&a](const RecordedRequest& r) {
    if (r.target == "/v2/299") return json_reply(299, "{}");
    if (r.target == "/v2/300") return json_reply(300, "{}");
    return a.info_reply();
  });
  EXPECT_TRUE(run(send_request<std::string>(get_spec(t, "/v2/299"), read_text)).has_value());
  // The body "{}" names no code, so the error falls back to "bad_request" with the status as its
  // message.
  EXPECT_EQ(run(send_request<std::string>(get_spec(t, "/v2/300"), read_text)).error(),
            SyncError::api("bad_request", "HTTP 300"));
}

// A stall after the connection is a network failure at the total time-out; a server that
// accepts TCP and never speaks TLS fails the connection at the connect time-out.
TEST_F(NetFailover, StallsEndAtTheTransportsTimeLimits) {
  TestServer silent({TestServer::Mode::TcpSilent, nullptr});
  TestServer stall;
  stall.on_request([&stall](const RecordedRequest& r) {
    if (r.target == "/v2/info") return stall.info_reply();
    Reply s;
    s.fault = Reply::Fault::Stall;
    return s;
  });
  auto o = options();
  // The connect limit is half the total one, so a server that stays silent in the handshake runs
  // into the 300 ms limit first and the failure counts as a connection that was never made.
  o.connect_timeout = std::chrono::milliseconds(300);
  o.total_timeout = std::chrono::milliseconds(600);
  auto t = transport_new({silent.base_url()}, test_certs().leaf.sha256, {}, o);
  auto r = run(probe_protocol(t, silent.base_url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AttemptError::Kind::ConnectFailed) << r.error().message;

  // Here the probe is answered and the request itself stalls. The connection exists by then, so
  // the 600 ms limit ends it as "connection lost", and with retryable off there is no second try.
  auto t2 = transport_new({stall.base_url()}, test_certs().leaf.sha256, {}, o);
  auto r2 = run(send_request<std::string>(get_spec(t2, "/v2/me", false), read_text));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().message.starts_with("connection lost: ")) << r2.error().message;
}

// A task cancelled while its request is in flight leaves the transport usable.
TEST_F(NetFailover, CancelledRequestLeavesTheTransportConsistent) {
  TestServer a;
  // Atomic because the test changes it while the server's handler reads it.
  std::atomic<bool> stall{true};
  a.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return a.info_reply();
    if (stall.load()) {
      Reply s;
      s.fault = Reply::Fault::Stall;
      return s;
    }
    return json_reply(200, "{}");
  });
  auto t = pinned({a.base_url()}, test_certs().leaf.sha256);
  // Spawned instead of run, so that this thread is free to cancel it. The loop below waits until
  // the server has seen the request, which makes sure the abort hits one in flight.
  auto handle = rt_->spawn(send_request<std::string>(get_spec(t, "/v2/me"), read_text));
  while (a.count("/v2/me") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  handle.abort();
  // An aborted task yields no value. Waiting for its end before going on keeps it from overlapping
  // with the next request.
  auto ended = handle.wait();
  EXPECT_FALSE(ended.has_value());
  stall = false;
  EXPECT_TRUE(run(send_request<std::string>(get_spec(t, "/v2/me"), read_text)).has_value());
  // No transfer is left counted as active, so the cancelled one was given up and not merely
  // abandoned in the client.
  EXPECT_EQ(t->pinned_client().active(), 0u);
}

}  // namespace
}  // namespace vell::testing
