// The HTTPS client of one account: its pinned server fingerprint, four prepared HTTP clients,
// the ordered list of server base URLs, the endpoint that last passed the protocol probe, and
// the listener told when the list changes. Every request to the sync server goes through it:
// one attempt (`send_attempt`) picks a client and a base URL, the request loop
// (`run_with_failover`) walks the list with retries, and the probe learns the URLs a server
// advertises.
//
// Pinned and public clients share nothing (pool, TLS session cache, trust). The server-list
// lock and the listener lock are short, never held together nor across a network wait.
#pragma once

#include "crdt/json_pull.hpp"  // utf8_lossy

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/base/clock.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/sync/transport_http.hpp"

namespace vell {

// ---- errors ---------------------------------------------------------------------------------

struct SyncError {
  enum class Kind { Offline, Api, Tampered, KeyEpochStale, Internal };
  Kind kind = Kind::Internal;
  std::string code;  // Api only
  std::string message;

  static SyncError offline(std::string message) { return {Kind::Offline, {}, std::move(message)}; }
  static SyncError api(std::string code, std::string message) {
    return {Kind::Api, std::move(code), std::move(message)};
  }
  static SyncError internal(std::string message) {
    return {Kind::Internal, {}, std::move(message)};
  }
  // The code the page sees: "offline", the Api code, "tampered", "key_epoch_stale", "internal".
  std::string code_text() const;
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

// The error of one attempt: a SyncError, or a transport failure only the request loop sees.
struct AttemptError {
  enum class Kind { Sync, ConnectFailed, NetworkFailed, CertificateMismatch };
  Kind kind = Kind::Sync;
  std::string message;  // transport kinds
  SyncError sync;       // Kind::Sync

  static AttemptError of(SyncError e) { return {Kind::Sync, {}, std::move(e)}; }
  static AttemptError connect(std::string m) { return {Kind::ConnectFailed, std::move(m), {}}; }
  static AttemptError network(std::string m) { return {Kind::NetworkFailed, std::move(m), {}}; }
  static AttemptError mismatch(std::string m) {
    return {Kind::CertificateMismatch, std::move(m), {}};
  }
};

template <class T>
using SyncResult = std::expected<T, SyncError>;
template <class T>
using AttemptResult = std::expected<T, AttemptError>;

// ---- the transport --------------------------------------------------------------------------

// Limits and clocks. The defaults are the protocol's; tests make them short.
struct TransportOptions {
  boost::asio::any_io_executor executor;  // where the HTTP clients run; required
  std::shared_ptr<Clock> clock;           // the back-off waits; the steady clock when null
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds bulk_total_timeout{120000};
  std::chrono::milliseconds events_deadline{10000};
  std::chrono::seconds idle_timeout{60};
  Clock::duration backoff_base = std::chrono::seconds(1);
  uint32_t max_attempts = 2;
};

using ServerListListener =
    std::function<void(std::vector<std::string> endpoints, std::vector<std::string> public_endpoints)>;

class Transport {
 public:
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The normalised pin; empty when there is none or when nothing of it was a hex digit.
  const std::string& pin() const { return pin_; }
  // False only when no pin was given: then every client verifies by the public roots. A pin
  // given without a single hex digit stays pinned and matches no certificate.
  bool pinned() const { return pinned_; }
  // The pin as it was given (what the TLS configurations are built from).
  const std::string& pin_text() const { return pin_text_; }

  std::vector<std::string> endpoints() const;
  std::vector<std::string> public_endpoints() const;
  std::optional<std::string> current_endpoint() const;
  bool is_public_endpoint(std::string_view base) const;

  HttpClient& pinned_client() { return *pinned_client_; }
  HttpClient& pinned_bulk_client() { return *pinned_bulk_client_; }
  HttpClient& public_client() { return *public_client_; }
  HttpClient& public_bulk_client() { return *public_bulk_client_; }

  const TransportOptions& options() const { return options_; }
  Clock& clock() const { return *clock_; }
  Clock::duration backoff_base() const { return options_.backoff_base; }
  uint32_t max_attempts() const { return options_.max_attempts; }

  // ---- the request loop's and the probe's access to the server list ----
  std::vector<std::string> candidates() const;
  // Sets the current endpoint and moves it to the front; true when the list changed.
  bool promote(const std::string& base);
  void clear_current_if(const std::string& base);
  // Appends learned URLs under the lock; true when anything was appended.
  bool learn(const std::vector<std::string>& urls, const std::optional<std::string>& public_url);
  ServerListListener* listener_for_test();

 private:
  friend std::shared_ptr<Transport> transport_new(std::vector<std::string> urls,
                                                  std::string_view pin,
                                                  std::vector<std::string> public_urls,
                                                  TransportOptions options);
  friend void transport_set_listener(Transport& t, ServerListListener listener);
  friend void transport_report_servers(Transport& t);
  friend std::vector<ServerEndpoint> transport_endpoints(const Transport& t);
  Transport() = default;

  std::string pin_;
  std::string pin_text_;  // as given, for a pin that normalised to nothing
  bool pinned_ = false;
  TransportOptions options_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<HttpClient> pinned_client_;
  std::unique_ptr<HttpClient> pinned_bulk_client_;
  std::unique_ptr<HttpClient> public_client_;
  std::unique_ptr<HttpClient> public_bulk_client_;

  mutable std::mutex list_mu_;
  std::vector<std::string> endpoints_;
  std::vector<std::string> public_endpoints_;
  std::optional<std::string> current_;

  std::mutex listener_mu_;
  std::optional<ServerListListener> listener_;
};

using TransportPtr = std::shared_ptr<Transport>;

// Normalises the pin (lower case, hex digits only) and the URLs (trimmed, trailing "/" removed,
// empty ones and repeats skipped), and builds the four clients.
TransportPtr transport_new(std::vector<std::string> urls, std::string_view pin,
                           std::vector<std::string> public_urls, TransportOptions options);
// The pin is the `certSha256` of the first endpoint that has a non-empty one; endpoints
// without one are public.
TransportPtr transport_from_endpoints(const std::vector<ServerEndpoint>& endpoints,
                                      TransportOptions options);
// One HTTP client: TLS by `build_tls_config` (ALPN h2 and http/1.1, or http/1.1 alone), the
// connect time-out, idle connections closed after a while, the total time-out, the user agent.
std::unique_ptr<HttpClient> build_http_client(const TransportOptions& options,
                                              std::optional<std::string_view> pin,
                                              bool http1_only,
                                              std::chrono::milliseconds total_timeout);
void transport_set_listener(Transport& t, ServerListListener listener);
// Calls the listener with copies of the two lists; nothing without a listener.
void transport_report_servers(Transport& t);
// The list as accounts store it: `certSha256` absent for a public endpoint, else the pin.
std::vector<ServerEndpoint> transport_endpoints(const Transport& t);

// ---- one attempt ----------------------------------------------------------------------------

struct JsonBytes {
  JsonBytes() = default;
  explicit JsonBytes(std::string b) : data(std::make_shared<const std::string>(std::move(b))) {}
  std::shared_ptr<const std::string> data;
};
// Raw bytes are shared, not copied, by every attempt of the request: a 4 MiB chunk is held
// once however often it is sent.
struct RawBytes {
  RawBytes() = default;
  explicit RawBytes(std::string b) : data(std::make_shared<const std::string>(std::move(b))) {}
  std::shared_ptr<const std::string> data;
  size_t size() const { return data ? data->size() : 0; }
};
using RequestBody = std::variant<std::monostate, JsonBytes, RawBytes>;

inline constexpr size_t kJsonAnswerCap = size_t{384} << 20;
inline constexpr size_t kErrorBodyCap = size_t{64} << 10;
inline constexpr size_t kBlobChunkCap = (size_t{4} << 20) + 28 + (size_t{64} << 10);
inline constexpr size_t kBulkThreshold = 262144;

struct RequestSpec {
  RequestBody body;
  std::string method = "GET";
  TransportPtr transport;
  std::string path;  // path and query, from "/v2/"
  HttpHeaders headers;
  std::optional<std::string> token;
  bool retryable = true;
  size_t answer_cap = kJsonAnswerCap;  // the most a success answer may hold after decoding
};

// Sends one request to one base URL and yields the answer as soon as its status and headers
// are in (any status), or the attempt's failure.
boost::asio::awaitable<AttemptResult<HttpExchange>> send_attempt(const RequestSpec& spec,
                                                                 const std::string& base_url);
AttemptError classify_send_error(const HttpSendError& error);
// Reads the body of an answer that is not a success and makes its SyncError. Never fails.
boost::asio::awaitable<SyncError> parse_error_body(HttpExchange& answer);
// The same over a body already read (none: unreadable).
SyncError parse_error_body_bytes(long status, std::optional<std::string_view> body);

std::string percent_encode_segment(std::string_view text);
// Whether an identifier may stand in a path or query unencoded.
bool check_path_id(std::string_view id, bool in_list);


// ---- the request loop -----------------------------------------------------------------------

using EndpointOp = std::function<boost::asio::awaitable<AttemptResult<void>>(const std::string&)>;

// The walk over the endpoints with the probe, fail-over and rounds; the operation keeps what
// it got. Yields success or the one SyncError the walk ends with.
boost::asio::awaitable<SyncResult<void>> run_with_failover_void(TransportPtr transport,
                                                                bool retryable, EndpointOp op);

template <class T, class Op>
boost::asio::awaitable<SyncResult<T>> run_with_failover(TransportPtr transport, bool retryable,
                                                        Op op) {
  std::optional<T> out;
  EndpointOp erased = [&out, &op](const std::string& base)
      -> boost::asio::awaitable<AttemptResult<void>> {
    AttemptResult<T> r = co_await op(base);
    if (!r) co_return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    co_return AttemptResult<void>();
  };
  SyncResult<void> r = co_await run_with_failover_void(transport, retryable, erased);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(*out);
}

}  // namespace vell
