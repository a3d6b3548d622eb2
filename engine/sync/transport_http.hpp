// One prepared HTTP client: a libcurl multi handle with its own connection pool and TLS
// session cache, driven by Asio through libcurl's socket and timer callbacks. Every libcurl call
// runs on the client's strand; requests are awaitables of any task.
//
// A request completes as soon as its status and headers are in; the body keeps arriving into a
// bounded buffer and `read_body` waits for its end. Bodies are counted after content decoding
// and the transfer stops at the cap, so a server cannot make the client hold more than the cap
// whatever it sends (a compression bomb included). A request whose task is cancelled is taken
// out of the multi handle on the strand; the client stays usable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/sync/transport_tls.hpp"

namespace vell {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  bool http1_only = false;
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{30000};  // from connecting until the body is read
  std::chrono::seconds idle_timeout{60};
  std::string user_agent = "VellNote-desktop/1.0.12";  // empty: no User-Agent header
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE, HEAD
  std::string url;
  HttpHeaders headers;  // sent in order after libcurl's own
  std::optional<std::string> body;
  // In place of `body`: bytes shared with the caller (a chunk sent again on another attempt
  // is not copied).
  std::shared_ptr<const std::string> shared_body;
  size_t answer_cap = size_t{384} << 20;  // body of a 2xx answer, after decoding
  size_t error_cap = size_t{64} << 10;    // body of any other answer
  // On a new connection only: libcurl sends a request again by itself when a reused
  // connection turns out dead, which a request that must not arrive twice cannot allow.
  bool fresh_connection = false;
  // A 2xx body longer than `answer_cap` is cut there instead of refused: the transfer stops
  // and `read_body` gives the first `answer_cap` bytes (a page read only for its head).
  bool keep_at_cap = false;
  // In place of the buffer: each piece of a 2xx body is handed here as it arrives (on the
  // client's strand, in order), and `answer_cap` does not apply. Returning false stops the
  // transfer; `read_body` then gives Kind::Stopped. A package is streamed to its file so.
  std::function<bool(std::string_view)> body_sink;
};

// A send that ended without an answer.
struct HttpSendError {
  int code = 0;          // the CURLcode
  std::string own;       // libcurl's text of the code
  std::string message;   // own text, then each cause, joined by " / "
  std::string mismatch;  // the pin check's refusal, when it refused
  bool connected = false;  // the connection, TLS included, had been made
};

struct HttpBodyError {
  enum class Kind { Network, TooLarge, Stopped };  // Stopped: the body sink said so
  Kind kind = Kind::Network;
  std::string message;  // libcurl's own text for Network
  size_t cap = 0;       // for TooLarge
};

namespace detail {
struct HttpExchangeState;
struct HttpClientCore;
}  // namespace detail

// An answer whose status and headers arrived; its body may still be on the way.
class HttpExchange {
 public:
  HttpExchange() = default;
  explicit HttpExchange(std::shared_ptr<detail::HttpExchangeState> state);
  HttpExchange(HttpExchange&&) noexcept = default;
  HttpExchange& operator=(HttpExchange&&) noexcept = default;
  // An answer dropped unread has the rest of its body discarded (still within the cap), so
  // its connection can go back to the pool.
  ~HttpExchange();

  long status() const;
  const HttpHeaders& headers() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // "1.1" or "2".
  std::string http_version() const;
  // Waits for the whole body (empty when a body sink took it). REQUIRES: called at most once.
  boost::asio::awaitable<std::expected<std::string, HttpBodyError>> read_body();

 private:
  std::shared_ptr<detail::HttpExchangeState> state_;
};

class HttpClient {
 public:
  // Panics "http client" when libcurl cannot give a multi handle.
  HttpClient(boost::asio::any_io_executor executor, std::shared_ptr<const TlsConfig> tls,
             HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<std::expected<HttpExchange, HttpSendError>> send(HttpRequest request);

  const HttpClientOptions& options() const;
  const TlsConfig& tls() const;
  // Requests in flight (added and not yet finished).
  size_t active() const;

 private:
  std::shared_ptr<detail::HttpClientCore> core_;
};

// True for a header value that may be sent: no control character other than tab.
bool http_header_value_ok(std::string_view value);

}  // namespace vell
