/*
 * Opens and drives the websocket that carries live sync events. connect_events picks a server
 * address, turns it into a websocket URL, and races the whole opening against a deadline. On
 * success it hands out a writer and a reader that share one connection, whose stream operations go
 * through one strand. Socket failures come back as error values, not exceptions. When an opening
 * fails or times out, the address stops being the current endpoint, so the next call probes again
 * before using it.
 */
#include "engine/sync/transport_events.hpp"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/base/runtime.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_request.hpp"

namespace vell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace detail {

// Hides which stream type is underneath, so EventWriter and EventReader work the same over plain
// TCP and over TLS.
struct EventConnection {
  virtual ~EventConnection() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> read() = 0;
  virtual asio::awaitable<std::expected<void, std::string>> write(std::string text) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> ping() = 0;
  virtual asio::awaitable<void> close() = 0;
};

// A live change carries at most 40,960 bytes of data; a message far above that is no event,
// and reading it whole would let a server fill our memory.
inline constexpr size_t kEventMessageMax = 1u << 20;

namespace {

// Every operation on the stream starts on its strand: the reader's and the writer's tasks may
// run on different threads.
template <class Next>
struct WsConnection final : EventConnection {
  using Strand = asio::strand<asio::any_io_executor>;
  WsConnection(Strand s, websocket::stream<Next> w, std::shared_ptr<const TlsConfig> t,
               std::shared_ptr<asio::ssl::context> c, std::unique_ptr<PinRecord> p)
      : strand(std::move(s)), ws(std::move(w)), tls(std::move(t)), ssl(std::move(c)),
        pin(std::move(p)) {
    // Beast fails a read whose message goes over this limit, so do_read returns an error instead
    // of growing its buffer further.
    ws.read_message_max(kEventMessageMax);
  }
  Strand strand;
  websocket::stream<Next> ws;
  std::shared_ptr<const TlsConfig> tls;
  std::shared_ptr<asio::ssl::context> ssl;
  // Null on a plain connection, as is ssl. Under TLS this is the record whose raw pointer was
  // given to new_context, so it is kept along with the context.
  std::unique_ptr<PinRecord> pin;

  asio::awaitable<std::expected<std::string, std::string>> do_read() {
    beast::flat_buffer buf;
    // as_tuple delivers the error code as a value. Without it a dropped connection would throw out
    // of the coroutine.
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return beast::buffers_to_string(buf.data());
  }
  // The text is taken by value because asio::buffer only points at it: the copy in the coroutine
  // frame has to live until the write completes.
  asio::awaitable<std::expected<void, std::string>> do_write(std::string text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<std::expected<void, std::string>> do_ping() {
    auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<void> do_close() {
    // The result is dropped, since a failed close handshake leaves the caller nothing further to
    // do with the socket.
    auto [ec] = co_await ws.async_close(websocket::close_code::normal,
                                        asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  // Spawning on the strand makes each step of do_read run there. A read waiting for data is
  // suspended and does not hold the strand, so a write or ping can go ahead meanwhile.
  asio::awaitable<std::expected<std::string, std::string>> read() override {
    co_return co_await asio::co_spawn(strand, do_read(), asio::use_awaitable);
  }
  // Beast allows one outstanding write at a time beside a read. Nothing here queues, so a caller
  // must await one write before starting the next.
  asio::awaitable<std::expected<void, std::string>> write(std::string text) override {
    co_return co_await asio::co_spawn(strand, do_write(std::move(text)), asio::use_awaitable);
  }
  asio::awaitable<std::expected<void, std::string>> ping() override {
    co_return co_await asio::co_spawn(strand, do_ping(), asio::use_awaitable);
  }
  asio::awaitable<void> close() override {
    co_await asio::co_spawn(strand, do_close(), asio::use_awaitable);
  }
};

bool istarts(std::string_view s, std::string_view p) {
  // The length test comes first because a string_view need not end in a null, and strncasecmp
  // could otherwise run past a short one.
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

std::optional<ParsedUrl> parse_ws_url(const std::string& url) {
  ParsedUrl p;
  std::string_view rest;
  if (istarts(url, "wss://")) {
    p.tls = true;
    rest = std::string_view(url).substr(6);
  } else if (istarts(url, "ws://")) {
    rest = std::string_view(url).substr(5);
  } else {
    return std::nullopt;
  }
  size_t slash = rest.find('/');
  // With no slash, the position is npos and the whole rest becomes the authority; the target then
  // falls back to "/".
  std::string_view authority = rest.substr(0, slash);
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // An IPv6 literal has colons of its own, so its brackets mark where the host ends. For
  // "[::1]:8080" the closing bracket is at 4, which gives host "::1" and port "8080".
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') p.port = std::string(after.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  if (p.host.empty()) return std::nullopt;
  // Covers both a missing port and a bare trailing colon, as in "example.com:".
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  return p;
}

bool loopback_host(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0 || host == "::1") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

void set_headers(websocket::request_type& req, const std::string& token) {
  req.set("X-VellNote-Protocol", "2");
  req.set(beast::http::field::authorization, "Bearer " + token);
}

// Resolves, connects, negotiates TLS and upgrades. The error is the client's text.
asio::awaitable<std::expected<std::shared_ptr<EventConnection>, std::string>> open_socket(
    ParsedUrl url, std::shared_ptr<const TlsConfig> tls, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  std::string host_header = url.host + ":" + url.port;
  if (!url.tls) {
    websocket::stream<beast::tcp_stream> ws(strand);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(
        results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return std::unexpected(cec.message());
    // The decorator edits the upgrade request as Beast builds it, so it has to be set before
    // async_handshake. It captures its own copy of the token.
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { set_headers(req, token); }));
    auto [hec] = co_await ws.async_handshake(host_header, url.target,
                                             asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(hec.message());
    co_return std::make_shared<WsConnection<beast::tcp_stream>>(strand, std::move(ws), tls, nullptr,
                                                                nullptr);
  }
  // Held on the heap so that the address given to new_context stays the same when ownership moves
  // into the connection.
  auto pin = std::make_unique<PinRecord>();
  auto ctx = std::make_shared<asio::ssl::context>(tls->new_context(pin.get()));
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, *ctx);
  SSL* ssl = ws.next_layer().native_handle();
  boost::system::error_code ip_ec;
  asio::ip::make_address(url.host, ip_ec);
  // ip_ec is set when the host is not an IP literal. Server name indication carries DNS names
  // only, so it is left out for addresses.
  if (ip_ec) SSL_set_tlsext_host_name(ssl, url.host.c_str());
  // Without a pin, the certificate has to match the host name. With one, no name check is set, and
  // a mismatch is reported through the pin record.
  if (!tls->pinned()) SSL_set1_host(ssl, url.host.c_str());
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(
      results, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return std::unexpected(cec.message());
  auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (tec) {
    std::string m = tec.message();
    // The TLS error text alone is generic, so the detail left in the pin record is added to it.
    if (!pin->mismatch.empty()) m += " / " + pin->mismatch;
    co_return std::unexpected(std::move(m));
  }
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { set_headers(req, token); }));
  auto [hec] = co_await ws.async_handshake(host_header, url.target,
                                           asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(hec.message());
  co_return std::make_shared<WsConnection<beast::ssl_stream<beast::tcp_stream>>>(
      strand, std::move(ws), tls, ctx, std::move(pin));
}

// The walk of a retryable request, up to the first endpoint that is current or passes its probe.
asio::awaitable<SyncResult<std::string>> choose_endpoint(TransportPtr transport) {
  Transport& t = *transport;
  std::optional<std::string> network_message;
  std::optional<std::string> cert_message;
  for (uint32_t n = 0; n < t.max_attempts(); ++n) {
    // The wait grows linearly and the first round has none: with a base of 100 ms, three rounds
    // wait 0, 100 and 200 ms.
    if (n > 0) co_await sleep_for(t.clock(), t.backoff_base() * n);
    for (const std::string& candidate : t.candidates()) {
      // The current endpoint is taken without a probe, which is why connect_events clears it after
      // a failure.
      if (t.current_endpoint() == candidate) co_return candidate;
      auto probed = co_await probe_protocol(transport, candidate);
      if (probed) {
        if (t.promote(candidate)) transport_report_servers(t);
        co_return candidate;
      }
      AttemptError& e = probed.error();
      switch (e.kind) {
        case AttemptError::Kind::CertificateMismatch:
          // The latest mismatch replaces earlier ones, whereas for network errors the first
          // message is kept.
          cert_message = e.message;
          break;
        case AttemptError::Kind::ConnectFailed:
        case AttemptError::Kind::NetworkFailed:
          if (!network_message) network_message = e.message;
          break;
        case AttemptError::Kind::Sync:
          // This kind of error ends the walk at once; the other kinds move on to the next
          // candidate.
          co_return std::unexpected(std::move(e.sync));
      }
    }
  }
  // A mismatch is reported only if no candidate had a network failure. If one address mismatches
  // and another cannot be reached, the caller sees the offline error.
  if (cert_message && !network_message) {
    co_return std::unexpected(SyncError::api(
        "certificate_mismatch",
        "server certificate does not match the pinned fingerprint (" + *cert_message + ")"));
  }
  if (network_message) co_return std::unexpected(SyncError::offline(*network_message));
  // Reached when nothing was tried: no candidates, or no attempts allowed.
  co_return std::unexpected(SyncError::offline("no server address"));
}

}  // namespace
}  // namespace detail

asio::awaitable<std::expected<void, std::string>> EventWriter::send(std::string text) {
  co_return co_await c_->write(std::move(text));
}
asio::awaitable<std::expected<void, std::string>> EventWriter::ping() {
  co_return co_await c_->ping();
}
asio::awaitable<void> EventWriter::close() { co_await c_->close(); }
asio::awaitable<std::expected<std::string, std::string>> EventReader::next() {
  co_return co_await c_->read();
}

std::string events_url(const std::string& base_url) {
  std::string out = base_url;
  // The scheme compares without regard to case: a stored "HTTPS://" address is the same.
  if (detail::istarts(out, "https://")) {
    out = "wss://" + out.substr(8);
  } else if (detail::istarts(out, "http://")) {
    out = "ws://" + out.substr(7);
  }
  return out + "/v2/events";
}

asio::awaitable<SyncResult<EventSocket>> connect_events(TransportPtr transport, std::string token) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before any network work, because the token goes verbatim into the Authorization
  // header.
  if (!http_header_value_ok(token)) {
    co_return std::unexpected(SyncError::internal("invalid header value: Authorization"));
  }
  auto chosen = co_await detail::choose_endpoint(transport);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const std::string base = *chosen;
  auto url = detail::parse_ws_url(events_url(base));
  if (!url) co_return std::unexpected(SyncError::internal("invalid URL: " + events_url(base)));
  std::optional<std::string_view> pin;
  // The pin applies only to endpoints that are not public; for a public one, pin stays empty.
  if (transport->pinned() && !transport->is_public_endpoint(base)) pin = transport->pin_text();
  auto tls = build_tls_config(pin, {"http/1.1"});

  std::expected<std::shared_ptr<detail::EventConnection>, std::string> opened;
  if (!url->tls && !detail::loopback_host(url->host)) {
    // Never in clear beyond this machine: the token travels in the upgrade.
    opened = std::unexpected("refused to connect to " + base +
                             ": plain ws is only allowed to this machine (loopback), use https");
  } else {
    auto ex = co_await asio::this_coro::executor;
    // One deadline covers resolving, connecting, TLS and the upgrade together. Choosing the
    // endpoint came earlier and is not counted.
    asio::steady_timer deadline(ex, transport->options().events_deadline);
    // The first side to finish cancels the other. open_socket returns its errors as values, so a
    // failed opening also ends the race, at index 0, without waiting for the timer.
    auto raced = co_await (detail::open_socket(*url, tls, token) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      transport->clear_current_if(base);
      co_return std::unexpected(SyncError::offline("events connection timed out"));
    }
    opened = std::move(std::get<0>(raced));
  }
  if (opened) {
    auto conn = *opened;
    // Both halves are built from the same connection, so what one writes and the other reads
    // travels over a single socket.
    co_return EventSocket{EventWriter(conn), EventReader(conn)};
  }
  transport->clear_current_if(base);
  // The socket alone does not say why it was refused: a revoked device or a dead token shows
  // in the account's own record.
  auto checked = co_await api_me(transport, token);
  // An error from the account request takes precedence over the socket's own. If that request
  // succeeds, the socket's text is reported as offline, for example "events connection failed:
  // could not resolve to any address".
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::unexpected(SyncError::offline("events connection failed: " + opened.error()));
}

}  // namespace vell
