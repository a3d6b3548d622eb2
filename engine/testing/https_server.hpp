// An HTTPS and WSS server on 127.0.0.1 for the transport's tests and benchmarks, on Boost.Beast,
// with certificates made at set-up through the OpenSSL API (none is committed).
//
// Each server listens on an ephemeral port of 127.0.0.1 and runs on its own thread. It records
// every request (method, target, headers, body, and the number of the connection it came on),
// answers through a handler the test sets, and injects the faults a sync client must survive:
// stalls, bodies cut short, oversized and compression-bomb bodies, connections closed without
// an answer, TCP accepted without TLS, refused, stalled and dropped websocket upgrades.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string sha256;  // 64 lower-case hex digits of the certificate's DER
};

// Made once per process. Leaves are EC P-256.
struct TestCerts {
  TestCert ca;           // the test CA, self-signed
  TestCert leaf;         // issued by `ca` for IP 127.0.0.1 and DNS localhost, valid now
  TestCert other_leaf;   // issued by `ca` for 127.0.0.1 too: a second valid certificate
  TestCert self_signed;  // self-signed for 127.0.0.1, valid now
  TestCert expired;      // self-signed for 127.0.0.1, expired yesterday
  TestCert other_name;   // self-signed for DNS other.invalid only
};
const TestCerts& test_certs();

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;         // empty when the server keeps no bodies
  size_t body_size = 0;     // the body's length, kept always
  uint64_t connection = 0;  // connections are numbered from 1 in the order they were accepted
  bool websocket = false;   // an upgrade request to a websocket
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Holds the answers that carry it until the test releases them: the request has reached the
// server, its answer waits. Shared between the test's thread and the server's.
class ReplyGate {
 public:
  // Lets every held answer go, and every later one that carries this gate.
  void release();
  bool released() const;
  // Answers waiting at the gate now.
  size_t held() const;
  // Waits until `n` answers wait at the gate (or `limit` passed); whether they do.
  bool wait_held(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The server's side.
  void enter();
  void leave();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  size_t held_ = 0;
};

struct Reply {
  enum class Fault {
    None,
    Stall,      // answer nothing until the server stops
    CutBody,    // announce the body's length, send half of it and close
    Close,      // close the connection without an answer
    GzipBomb,   // a gzip body that inflates to `inflated_size` zero bytes
    StallBody,  // send the headers and half the body, then nothing
  };
  int status = 200;
  Headers headers;
  std::string body;
  // Served in place of `body` without a copy: the same large answer for many requests.
  std::shared_ptr<const std::string> shared_body;
  Fault fault = Fault::None;
  size_t inflated_size = 0;
  // Sent only once the gate is released (or the server stops, which closes the connection).
  std::shared_ptr<ReplyGate> gate;
  // Sent after this long, without holding up other connections.
  std::chrono::milliseconds delay{0};
  // When set, the answer is made by this once the delay and the gate are passed (on the
  // server's thread): a request held before it is served rather than after.
  std::function<Reply()> produce;
};
Reply json_reply(int status, std::string body);
// An HTML page as a proxy or a web server would answer.
Reply html_reply(int status);
Reply empty_reply(int status);

struct UpgradeReply {
  enum class Kind { Accept, Refuse, Stall, AcceptThenDrop };
  Kind kind = Kind::Accept;
  int status = 401;  // for Refuse
  std::string body;  // for Refuse
};

class TestServer {
 public:
  enum class Mode {
    Tls,        // HTTPS and WSS
    Plain,      // HTTP and WS
    TcpSilent,  // accepts TCP connections, reads, never answers (no TLS either)
  };
  struct Options {
    Mode mode = Mode::Tls;
    const TestCert* cert = nullptr;  // `test_certs().leaf` when null
    // 0: an ephemeral port. A server restarted on the port of the one before it is found at
    // the address the client already holds.
    uint16_t port = 0;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" (or http:// for the plain mode).
  std::string base_url() const;
  // The same with "localhost" as the host.
  std::string localhost_url() const;

  // The answer to every request but a websocket upgrade. The default answers GET /v2/info with
  // `info_body()` and everything else with 404. Runs on the server's thread.
  void on_request(std::function<Reply(const RecordedRequest&)> handler);
  // The answer to a websocket upgrade at any path. Default: accept.
  void on_upgrade(std::function<UpgradeReply(const RecordedRequest&)> handler);
  // The /v2/info answer of the default handler, and of `info_reply()`.
  void set_info_body(std::string body);
  std::string info_body() const;
  Reply info_reply() const;

  // Bodies of requests are kept in the log unless this is set to false (a benchmark sending
  // thousands of large chunks keeps only their lengths).
  void record_bodies(bool keep);

  std::vector<RecordedRequest> requests() const;
  // Requests whose target is exactly `target`.
  size_t count(std::string_view target) const;
  size_t request_count() const;
  void clear_requests();
  size_t connections_accepted() const;

  // Websockets open now; messages the server received on them, in order.
  size_t open_websockets() const;
  std::vector<std::string> websocket_messages() const;
  // Sends a text message on every open websocket.
  void websocket_broadcast(std::string text);
  // Each text message that arrives on a websocket, with the number of its connection (that of
  // its upgrade request); runs on the server's thread, after the message joined the log.
  void on_websocket_message(std::function<void(uint64_t connection, const std::string&)> handler);
  // Told when a websocket of a connection opened, before its first message is read; runs on the
  // server's thread, so a message it sends is the first the client receives.
  void on_websocket_open(std::function<void(uint64_t connection)> handler);
  // Told when a websocket of a connection closes; runs on the server's thread.
  void on_websocket_close(std::function<void(uint64_t connection)> handler);
  // Connections with a websocket open now, in order.
  std::vector<uint64_t> websocket_connections() const;
  // Sends a text message on that connection's websocket; false when it has none open. From a
  // handler on the server's thread it is queued, not sent at once.
  bool websocket_send(uint64_t connection, std::string text);
  // Closes every open websocket's TCP connection without a close frame.
  void drop_websockets();
  // The same for one connection; from a handler on the server's thread it closes at once.
  void drop_websocket(uint64_t connection);

  // Connections accepted from now on present `cert` (those open keep theirs). Sessions are no
  // longer resumed, so every new handshake shows the certificate.
  void present_cert(const TestCert& cert);

  // Closes the listener and every connection: the port refuses from then on. Idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  Mode mode_;
};

// A port of 127.0.0.1 that was just free and has nothing listening on it.
uint16_t closed_port();

// The default /v2/info body: a server of protocol 2 with no other addresses.
std::string default_info_body();

}  // namespace vell::testing
