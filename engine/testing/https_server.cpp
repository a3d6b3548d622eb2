#include "engine/testing/https_server.hpp"

#include <fcntl.h>
#include <strings.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/sync/transport_tls.hpp"

namespace vell::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// ---- certificates ---------------------------------------------------------------------------

struct Made {
  // Plain owning pointers without a destructor: whoever calls make_cert() frees both, as
  // test_certs() does once the PEM texts exist.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free()
  // releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so the server can load it without
  // a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Builds an extension from its textual form and appends it (-1). The context names issuer and
// subject because values such as "hash" are computed from the certificate, so its public key has
// to be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext() stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed. Validity in days from now.
Made make_cert(const char* cn, const char* san, const Made* issuer, long from_days, long to_days,
               bool ca, long serial) {
  // The order matters: the key goes in before the extensions that hash it, the subject before the
  // issuer name that may copy it, and the signature comes last because it covers everything else.
  Made m;
  m.key = EVP_EC_gen("P-256");
  m.cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(m.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), serial);
  // Offsets are in seconds from now: -1 day becomes -86400, so a certificate is already valid when
  // it is made, and a range of -3 to -1 ended yesterday.
  X509_gmtime_adj(X509_getm_notBefore(m.cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), to_days * 86400);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate refers to itself, so its own subject is copied as issuer
  // name and its own key signs below.
  X509* issuer_cert = issuer ? issuer->cert : m.cert;
  X509_set_issuer_name(m.cert, X509_get_subject_name(issuer_cert));
  if (ca) {
    add_ext(m.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(m.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(m.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(m.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  add_ext(m.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (san) add_ext(m.cert, issuer_cert, NID_subject_alt_name, san);
  X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256());
  return m;
}

TestCert to_test_cert(const Made& m) {
  return TestCert{pem_of(m.cert), pem_of(m.key), certificate_sha256_hex(m.cert)};
}

// ---- server ---------------------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view need not end in a null byte; strncasecmp()
  // then stays within both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Compresses n zero bytes without ever holding them all: one 64 KiB block is fed again and again.
// For n = 100000 the rounds take 65536 and then 34464 bytes, the second with Z_FINISH. For n = 0
// the single round finishes at once and gives a valid, empty gzip stream.
std::string gzip_zeros(size_t n) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string zeros(64 * 1024, '\0');
  char buf[16384];
  size_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    size_t take = std::min(left, zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(take);
    // A completely filled output buffer means deflate() may hold more, so it is called again until
    // it leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// A request body that is kept as text, or only counted: a benchmark sending thousands of
// 4 MiB chunks should not make the server hold (and grow) one string per chunk.
struct KeptBody {
  // `size` counts in both cases, so a test can check how much arrived even when `keep` is false
  // and `text` stays empty.
  struct value_type {
    std::string text;
    size_t size = 0;
    bool keep = true;
  };
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : body(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // The length is absent for a chunked body; the text then grows as the pieces arrive.
      if (body.keep && length) body.text.reserve(static_cast<size_t>(*length));
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      // Beast may pass several buffers at once. The return value tells it how many bytes were
      // consumed, which here is the whole input.
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (body.keep) body.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      body.size += n;
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }
    value_type& body;
  };
};

}  // namespace

struct TestServer::Impl : std::enable_shared_from_this<TestServer::Impl> {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  // Never expires by itself: the constructor sets it to the latest possible time, and close_all()
  // cancels it to wake the replies that stall.
  asio::steady_timer forever{ioc};
  std::thread thread;
  Mode mode = Mode::Tls;
  std::atomic<bool> stopped{false};

  // Guards the handlers, `info`, `log` and `ws_messages`, which test threads and the io thread
  // share. It is not recursive, so handlers are copied under it and called after it is released.
  mutable std::mutex mu;
  std::function<Reply(const RecordedRequest&)> handler;
  std::function<UpgradeReply(const RecordedRequest&)> upgrade;
  std::function<void(uint64_t, const std::string&)> ws_message;
  std::function<void(uint64_t)> ws_open_handler;
  std::function<void(uint64_t)> ws_close;
  std::string info;
  std::vector<RecordedRequest> log;
  std::vector<std::string> ws_messages;
  std::atomic<bool> keep_bodies{true};
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> ws_open{0};

  // Lets the public WebSocket calls notice that they run inside a handler, where posting a task
  // and waiting for it would block the only thread able to run it.
  std::atomic<std::thread::id> io_thread;

  // io thread only
  std::map<uint64_t, tcp::socket*> live;
  // Each sender refers to a stream living in the frame of its serve_ws() coroutine, so its entry
  // must be erased before that coroutine ends.
  std::map<uint64_t, std::function<void(std::string)>> ws_senders;
  std::map<uint64_t, tcp::socket*> ws_live;

  // The request is logged before the handler runs, so a client that has its answer also finds its
  // request in the log. The handler is called without the lock and may therefore use requests(),
  // set_info_body() or on_request() itself. With no handler set, GET /v2/info gives the info body
  // and everything else a 404.
  Reply answer(const RecordedRequest& req) {
    std::function<Reply(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      h = handler;
    }
    if (h) return h(req);
    if (req.method == "GET" && req.target == "/v2/info") return json_reply(200, info_copy());
    return json_reply(404, R"({"code":"not_found","message":"no such endpoint"})");
  }

  std::string info_copy() {
    std::lock_guard lock(mu);
    return info;
  }

  // as_tuple turns the cancellation into a returned error code instead of an exception, so the
  // coroutine simply resumes when the server closes.
  awaitable<void> stall() {
    auto [ec] = co_await forever.async_wait(asio::as_tuple(use_awaitable));
    (void)ec;
  }

  template <class Stream>
  awaitable<void> write_raw(Stream& stream, std::string bytes) {
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(use_awaitable));
    (void)ec;
    (void)n;
  }

  awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(ioc, d);
    auto [ec] = co_await t.async_wait(asio::as_tuple(use_awaitable));
    (void)ec;
  }

  // False when the server stopped while the answer waited.
  awaitable<bool> wait_gate(ReplyGate& gate) {
    // Counted as held before the first check, so a test using wait_held() sees the reply arrive.
    // The wait polls every millisecond because blocking on the gate's condition variable would
    // stop the io thread and every other connection with it.
    gate.enter();
    while (!gate.released() && !stopped.load()) co_await pause(std::chrono::milliseconds(1));
    gate.leave();
    co_return !stopped.load();
  }

  // Returns whether the connection may carry another request; false makes the caller end it. Delay
  // and gate come first, then `produce`, then the faults, so a reply can be computed at the moment
  // the gate opens.
  template <class Stream>
  awaitable<bool> send_reply(Stream& stream, Reply reply, bool keep_alive, bool head = false) {
    using F = Reply::Fault;
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    if (reply.gate && !co_await wait_gate(*reply.gate)) co_return false;
    // The produced reply replaces the whole one: its status, headers, body and fault count, while
    // a delay or gate set in it is no longer looked at.
    if (reply.produce) reply = reply.produce();
    if (reply.fault == F::Stall) {
      co_await stall();
      co_return false;
    }
    if (reply.fault == F::Close) co_return false;
    if (reply.fault == F::GzipBomb) {
      // Only the body and a header change; the reply is then sent along the normal path below,
      // with the compressed size as its Content-Length.
      reply.body = gzip_zeros(reply.inflated_size);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    // Announces the full length but sends only the first half: a body of 10 bytes gives
    // Content-Length: 10 and 5 bytes. The connection then ends at once, or for StallBody stays
    // open until the server stops. The header is written by hand because Beast would send a
    // complete message.
    if (reply.fault == F::CutBody || reply.fault == F::StallBody) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                         " X\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      head += "\r\n";
      head += reply.body.substr(0, reply.body.size() / 2);
      co_await write_raw(stream, std::move(head));
      if (reply.fault == F::StallBody) co_await stall();
      co_return false;
    }
    if (head) {
      // The answer to HEAD: the headers of the answer to GET, without its body.
      http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
      for (auto& [n, v] : reply.headers) res.set(n, v);
      res.content_length(reply.body.size());
      res.keep_alive(keep_alive);
      auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      (void)n;
      co_return !ec && keep_alive;
    }
    if (reply.shared_body) {
      http::response<http::span_body<const char>> res{static_cast<http::status>(reply.status), 11};
      for (auto& [n, v] : reply.headers) res.set(n, v);
      // The span only points into the shared body, so many replies can send one large buffer
      // without copying it. `reply` lives in this coroutine's frame and keeps the buffer alive
      // until the write is done.
      res.body() = http::span_body<const char>::value_type(reply.shared_body->data(),
                                                           reply.shared_body->size());
      res.keep_alive(keep_alive);
      // Sets Content-Length from the body, which the client needs to find the end of the answer on
      // a connection that stays open.
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      (void)n;
      co_return !ec && keep_alive;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (auto& [n, v] : reply.headers) res.set(n, v);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    (void)n;
    co_return !ec && keep_alive;
  }

  // Takes over the connection until it ends. The stream is moved into the WebSocket, so the socket
  // that `live` points to is no longer the one in use, which is why `ws_live` keeps its own
  // pointer.
  template <class Stream>
  awaitable<void> serve_ws(Stream&& stream, http::request<KeptBody> req, uint64_t id,
                           UpgradeReply up) {
    using K = UpgradeReply::Kind;
    if (up.kind == K::Stall) {
      co_await stall();
      co_return;
    }
    if (up.kind == K::Refuse) {
      http::response<http::string_body> res{static_cast<http::status>(up.status), 11};
      res.body() = up.body;
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      (void)ec;
      (void)n;
      co_return;
    }
    websocket::stream<std::decay_t<Stream>> ws(std::move(stream));
    // Known before the handshake's answer goes out: a client holding the answer may have the
    // socket dropped at once, before this coroutine runs again.
    tcp::socket* raw = &beast::get_lowest_layer(ws).socket();
    ws_live[id] = raw;
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
    if (aec) {
      ws_live.erase(id);
      co_return;
    }
    ws_open.fetch_add(1);
    if (up.kind == K::AcceptThenDrop) {
      boost::system::error_code ignore;
      // Closes below the WebSocket layer, so the client sees no close frame. The read further down
      // then fails, and the open handler, the close handler and the cleanup still run as for any
      // other connection.
      raw->close(ignore);
    }
    // A blocking write on the io thread; its error is dropped because a broken connection shows up
    // in the read loop anyway.
    ws_senders[id] = [&ws, this](std::string text) {
      // One write at a time is the test's business: it broadcasts between reads.
      ws.text(true);
      boost::system::error_code ec;
      ws.write(asio::buffer(text), ec);
    };
    {
      // Runs after the sender is registered, so the handler can already send to this connection.
      std::function<void(uint64_t)> opened;
      {
        std::lock_guard lock(mu);
        opened = ws_open_handler;
      }
      if (opened) opened(id);
    }
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) break;
      std::string text = beast::buffers_to_string(buf.data());
      std::function<void(uint64_t, const std::string&)> h;
      {
        std::lock_guard lock(mu);
        ws_messages.push_back(text);
        h = ws_message;
      }
      if (h) h(id, text);
    }
    // All entries go before the close handler runs, so inside it websocket_connections() no longer
    // lists this id and websocket_send() returns false.
    ws_senders.erase(id);
    ws_live.erase(id);
    ws_open.fetch_sub(1);
    std::function<void(uint64_t)> closed;
    {
      std::lock_guard lock(mu);
      closed = ws_close;
    }
    if (closed) closed(id);
  }

  template <class Stream>
  awaitable<void> serve_http(Stream& stream, uint64_t id) {
    // Beast reads no more than the buffer's free room (at least 512 bytes) at a time, and a
    // buffer that has only held headers stays that small: a 4 MiB body took about 4,000 reads
    // of the server's one thread. Room for Beast's largest read (64 KiB) makes it about 70.
    beast::flat_buffer buf;
    // The buffer is shared by all requests of the connection, since a read can already bring in
    // bytes of the next one.
    buf.reserve(64 * 1024);
    for (;;) {
      // A parser handles a single message, so each request gets a new one. Bodies above 64 MiB (64
      // << 20 bytes) make the read fail, which ends the connection.
      http::request_parser<KeptBody> parser;
      parser.body_limit(64u << 20);
      // Read before the wait for the request: on a kept-alive connection that is already waiting,
      // a change by record_bodies() takes effect one request later.
      parser.get().body().keep = keep_bodies.load();
      auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) co_return;
      auto req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // Taken from the counter, not from the text, which is empty when bodies are not kept.
      rec.body_size = req.body().size;
      rec.body = std::move(req.body().text);
      rec.connection = id;
      // An upgrade request is logged here and not by answer(), and goes to the upgrade handler
      // only. The connection does not return to HTTP afterwards, whatever the reply.
      if (websocket::is_upgrade(req)) {
        rec.websocket = true;
        std::function<UpgradeReply(const RecordedRequest&)> up;
        {
          std::lock_guard lock(mu);
          log.push_back(rec);
          up = upgrade;
        }
        UpgradeReply reply = up ? up(rec) : UpgradeReply{};
        co_await serve_ws(std::move(stream), std::move(req), id, std::move(reply));
        co_return;
      }
      Reply reply = answer(rec);
      bool again = co_await send_reply(stream, std::move(reply), req.keep_alive(),
                                       req.method() == http::verb::head);
      if (!again) co_return;
    }
  }

  awaitable<void> session(tcp::socket sock, uint64_t id) {
    live[id] = &sock;
    // Removes the entry on every way out of the coroutine, so close_all() never meets a pointer to
    // a socket that is gone.
    struct Forget {
      Impl* self;
      uint64_t id;
      ~Forget() { self->live.erase(id); }
    } forget{this, id};
    // Reads and discards whatever arrives without answering, so a client's TLS handshake hangs
    // until one side closes the socket.
    if (mode == Mode::TcpSilent) {
      char scratch[4096];
      for (;;) {
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
      }
    }
    if (mode == Mode::Plain) {
      beast::tcp_stream stream(std::move(sock));
      // The socket was moved into the stream, so the entry has to follow it; otherwise close_all()
      // would close the empty one left behind. The TLS branch does the same.
      live[id] = &stream.socket();
      co_await serve_http(stream, id);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *ssl);
    live[id] = &beast::get_lowest_layer(stream).socket();
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(use_awaitable));
    // A client that rejects the certificate ends here: its connection has been counted as
    // accepted, but no request is logged.
    if (ec) co_return;
    co_await serve_http(stream, id);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      // Closing the acceptor in close_all() fails the pending accept, which ends the loop.
      if (ec) co_return;
      // As a real server would: without this, the last short segment of an answer waits for
      // the client's delayed acknowledgement (tens of milliseconds on every large body).
      boost::system::error_code nodelay_ec;
      sock.set_option(tcp::no_delay(true), nodelay_ec);
      // Keeps programs started by the test from inheriting the connection and holding it open
      // after the server has closed it.
      fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      // Ids start at 1 and follow the order of acceptance. They are the same numbers that
      // RecordedRequest::connection and the WebSocket handlers carry.
      uint64_t id = accepted.fetch_add(1) + 1;
      asio::co_spawn(ioc, session(std::move(sock), id), asio::detached);
    }
  }

  // Must run on the io thread. Closing only queues the failed operations, so no coroutine erases
  // its entry from the maps while these loops walk them.
  void close_all() {
    boost::system::error_code ignore;
    acceptor.close(ignore);
    forever.cancel();
    for (auto& [id, s] : live) s->close(ignore);
    for (auto& [id, s] : ws_live) s->close(ignore);
  }
};

// Made once on first use and deliberately never deleted, so references to it stay valid until the
// process ends. `leaf` and `other_leaf` share name and issuer but differ in key and serial. The
// last three are self-signed: one valid, one that ended yesterday, and one for a name that does
// not match 127.0.0.1.
const TestCerts& test_certs() {
  static const TestCerts* certs = [] {
    auto* c = new TestCerts;
    Made ca = make_cert("Vell Test CA", nullptr, nullptr, -1, 3650, true, 1);
    Made leaf = make_cert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", &ca, -1, 365, false, 2);
    Made other = make_cert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", &ca, -1, 365, false, 3);
    Made self = make_cert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", nullptr, -1, 365, false, 4);
    Made expired = make_cert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", nullptr, -3, -1, false, 5);
    Made named = make_cert("other.invalid", "DNS:other.invalid", nullptr, -1, 365, false, 6);
    c->ca = to_test_cert(ca);
    c->leaf = to_test_cert(leaf);
    c->other_leaf = to_test_cert(other);
    c->self_signed = to_test_cert(self);
    c->expired = to_test_cert(expired);
    c->other_name = to_test_cert(named);
    for (Made* m : {&ca, &leaf, &other, &self, &expired, &named}) {
      X509_free(m->cert);
      EVP_PKEY_free(m->key);
    }
    return c;
  }();
  return *certs;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names compare without regard to case and the first match wins. A header with an empty value
  // gives an empty string, not nullopt.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

void ReplyGate::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}
bool ReplyGate::released() const {
  std::lock_guard lock(mu_);
  return released_;
}
size_t ReplyGate::held() const {
  std::lock_guard lock(mu_);
  return held_;
}
// Returns false when fewer than n replies are held at the end of the limit. The count covers
// replies waiting at the moment, so it falls again as they leave the gate.
bool ReplyGate::wait_held(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}
void ReplyGate::enter() {
  std::lock_guard lock(mu_);
  ++held_;
  cv_.notify_all();
}
void ReplyGate::leave() {
  std::lock_guard lock(mu_);
  --held_;
  cv_.notify_all();
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply html_reply(int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = "<html><head><title>" + std::to_string(status) +
           "</title></head><body><h1>Service Unavailable</h1></body></html>";
  return r;
}

Reply empty_reply(int status) {
  Reply r;
  r.status = status;
  return r;
}

std::string default_info_body() { return R"({"protocols":[2],"urls":[]})"; }

TestServer::TestServer() : TestServer(Options{}) {}

// Only for Mode::Tls, since `ssl` is empty otherwise, and not from a handler, as it waits for the
// io thread. The swap runs there because handshakes use the same context; waiting also keeps
// `cert` valid and makes sure later connections get the new certificate. Connections already set
// up keep theirs.
void TestServer::present_cert(const TestCert& cert) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(impl_->ioc, [im = impl_, &cert, done] {
    SSL_CTX* ctx = im->ssl->native_handle();
    // Without tickets and session cache a client cannot resume an earlier session, which would
    // skip the certificate exchange and hide the new one.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Certificate first: OpenSSL refuses a key that does not match the certificate already loaded,
    // while a new certificate replaces the old pair.
    im->ssl->use_certificate_chain(asio::buffer(cert.cert_pem));
    im->ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    done->set_value();
  });
  finished.wait();
}

TestServer::TestServer(Options options) : impl_(std::make_shared<Impl>()), mode_(options.mode) {
  auto& im = *impl_;
  im.mode = options.mode;
  im.info = default_info_body();
  im.forever.expires_at(asio::steady_timer::time_point::max());
  if (options.mode == Mode::Tls) {
    const TestCert& cert = options.cert ? *options.cert : test_certs().leaf;
    im.ssl.emplace(asio::ssl::context::tls_server);
    im.ssl->use_certificate_chain(asio::buffer(cert.cert_pem));
    im.ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Picks http/1.1 when the client offers it. For a client offering only h2 it returns NOACK,
    // and the handshake goes on with no protocol agreed.
    SSL_CTX_set_alpn_select_cb(
        im.ssl->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          // ALPN lists put a length byte before each name, here 8 for "http/1.1". The array is
          // static because `out` may point into it after the callback returns.
          static const unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, h1, sizeof h1, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  im.acceptor.open(ep.protocol());
  // A program the test starts afterwards (the app, a bus, a display) must not keep the port
  // open: a server stopped and started again on it would find it taken.
  fcntl(im.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Has to be set before bind(). It allows a restart on the same port while old connections of the
  // previous server are still in TIME_WAIT.
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  // With port 0 the system picks a free one, so the real number is read back after binding.
  port_ = im.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work. The socket is already listening, so clients can connect as soon as the constructor
  // returns.
  asio::co_spawn(im.ioc, im.accept_loop(), asio::detached);
  im.thread = std::thread([impl = impl_] { impl->ioc.run(); });
  im.io_thread = im.thread.get_id();
}

TestServer::~TestServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Only the first call does the work. The flag is set before the sockets close, so replies held at
// a gate give up as well. Not to be called from a handler: it waits for a task on the io thread.
// Close handlers can still run after it returns, until the destructor has joined the thread.
void TestServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  auto impl = impl_;
  std::promise<void> closed;
  asio::post(impl->ioc, [impl, &closed] {
    impl->close_all();
    closed.set_value();
  });
  closed.get_future().wait();
}

std::string TestServer::base_url() const {
  return std::string(mode_ == Mode::Plain ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}
std::string TestServer::localhost_url() const {
  return std::string(mode_ == Mode::Plain ? "http" : "https") +
         "://localhost:" + std::to_string(port_);
}

void TestServer::record_bodies(bool keep) { impl_->keep_bodies.store(keep); }

// An empty function brings back the built-in answers. A request whose handler was already copied
// still finishes with the old one.
void TestServer::on_request(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}
void TestServer::on_upgrade(std::function<UpgradeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade = std::move(handler);
}
void TestServer::set_info_body(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->info = std::move(body);
}
std::string TestServer::info_body() const {
  std::lock_guard lock(impl_->mu);
  return impl_->info;
}
Reply TestServer::info_reply() const { return json_reply(200, info_body()); }

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
size_t TestServer::count(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // Compares the whole target, so "/a" does not count a request for "/a?x=1".
  for (const auto& r : impl_->log) n += r.target == target;
  return n;
}
size_t TestServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}
void TestServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}
size_t TestServer::connections_accepted() const { return impl_->accepted.load(); }

size_t TestServer::open_websockets() const { return impl_->ws_open.load(); }
std::vector<std::string> TestServer::websocket_messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_messages;
}
// Returns once the text has been written to each open WebSocket. Not for use in a handler, because
// the wait would block the io thread that has to do the sending; websocket_send() works there.
void TestServer::websocket_broadcast(std::string text) {
  auto impl = impl_;
  std::promise<void> done;
  asio::post(impl->ioc, [impl, &done, text = std::move(text)] {
    for (auto& [id, send] : impl->ws_senders) send(text);
    done.set_value();
  });
  done.get_future().wait();
}
void TestServer::on_websocket_message(
    std::function<void(uint64_t connection, const std::string&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_message = std::move(handler);
}
void TestServer::on_websocket_open(std::function<void(uint64_t connection)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_open_handler = std::move(handler);
}
void TestServer::on_websocket_close(std::function<void(uint64_t connection)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_close = std::move(handler);
}
// Ids in ascending order, taken from the senders, so a connection appears only once its handshake
// is complete.
std::vector<uint64_t> TestServer::websocket_connections() const {
  auto impl = impl_;
  if (std::this_thread::get_id() == impl->io_thread) {
    std::vector<uint64_t> ids;
    for (auto& [id, send] : impl->ws_senders) ids.push_back(id);
    return ids;
  }
  std::promise<std::vector<uint64_t>> done;
  asio::post(impl->ioc, [impl, &done] {
    std::vector<uint64_t> ids;
    for (auto& [id, send] : impl->ws_senders) ids.push_back(id);
    done.set_value(std::move(ids));
  });
  return done.get_future().get();
}
// True means that the connection was open when the text was handed to it, not that the write
// succeeded. The posted task may refer to local variables because the call waits for its result.
bool TestServer::websocket_send(uint64_t connection, std::string text) {
  auto impl = impl_;
  auto send = [impl, connection](const std::string& t) {
    auto it = impl->ws_senders.find(connection);
    if (it == impl->ws_senders.end()) return false;
    it->second(t);
    return true;
  };
  if (std::this_thread::get_id() == impl->io_thread) return send(text);
  std::promise<bool> done;
  asio::post(impl->ioc, [&done, &send, &text] { done.set_value(send(text)); });
  return done.get_future().get();
}
// Closes the TCP socket without a close frame, as a lost network would. An unknown id does
// nothing. The entries and the close handler follow a little later, when the read in serve_ws()
// fails.
void TestServer::drop_websocket(uint64_t connection) {
  auto impl = impl_;
  auto drop = [impl, connection] {
    auto it = impl->ws_live.find(connection);
    boost::system::error_code ignore;
    if (it != impl->ws_live.end()) it->second->close(ignore);
  };
  if (std::this_thread::get_id() == impl->io_thread) return drop();
  std::promise<void> done;
  asio::post(impl->ioc, [&done, &drop] {
    drop();
    done.set_value();
  });
  done.get_future().wait();
}
void TestServer::drop_websockets() {
  auto impl = impl_;
  std::promise<void> done;
  asio::post(impl->ioc, [impl, &done] {
    boost::system::error_code ignore;
    for (auto& [id, s] : impl->ws_live) s->close(ignore);
    done.set_value();
  });
  done.get_future().wait();
}

// Lets the system choose a free port and gives it up again, so a connection to it is refused as
// long as no other program takes it in the meantime.
uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace vell::testing
