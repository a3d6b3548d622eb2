/*
 * Keeps the list of server addresses and carries out single HTTP attempts against one of them.
 * candidates() gives the order to try, send_attempt() picks one of four clients (pinned or public,
 * normal or bulk) and sends, and promote() or clear_current_if() can record the outcome. Failures
 * before an answer pass through classify_send_error, while parse_error_body turns an error answer
 * into a SyncError. list_mu_ guards both address lists and the current address, listener_mu_ the
 * listener; transport_new sets the pin and the clients before it hands the object out.
 */
#include "engine/sync/transport.hpp"

#include <strings.h>

#include <algorithm>

#include <curl/curl.h>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"

namespace vell {
namespace {

// Whitespace goes before slashes, so a trailing "/ " leaves neither. Text that is not UTF-8 gets
// ASCII trimming instead of trim_white_space. Blank input comes out empty.
std::string trim_url(std::string_view url) {
  std::string_view t;
  if (is_valid_utf8(url)) {
    t = trim_white_space(url);
  } else {
    t = url;
    while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r')))
      t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r')))
      t.remove_suffix(1);
  }
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  // The size test comes first because a string_view need not end in a NUL, and strncasecmp could
  // read past it.
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The host of an http(s) URL, without brackets, port or user part.
std::string url_host(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  // The authority is cut off first, so an '@' or ':' in the path or query is not taken for part of
  // it.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part: "a@b:80" gives the host "b", not "a".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    // An IPv6 host holds colons itself, so the brackets bound it: in "[::1]:80" the closing one is
    // at 4, which leaves the 3 characters "::1".
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Decides by spelling alone and resolves no name, so another name that leads to this machine is
// not loopback here.
bool is_loopback_host(std::string_view host) {
  if (strcasecmp(std::string(host).c_str(), "localhost") == 0) return true;
  if (host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  int value = -1;
  int first = -1;
  // value is -1 while a part has no digit yet, which refuses "127..1" and a trailing dot. The
  // limit is tested after each digit, so a long run of digits cannot overflow it.
  for (char c : host) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 255) return false;
    } else if (c == '.') {
      if (value < 0) return false;
      if (parts == 0) first = value;
      ++parts;
      value = -1;
    } else {
      return false;
    }
  }
  return parts == 3 && value >= 0 && first == 127;
}

}  // namespace

std::string SyncError::code_text() const {
  switch (kind) {
    case Kind::Offline:
      return "offline";
    case Kind::Api:
      return code;
    case Kind::Tampered:
      return "tampered";
    case Kind::KeyEpochStale:
      return "key_epoch_stale";
    case Kind::Internal:
      return "internal";
  }
  return "internal";
}

// ---- the transport --------------------------------------------------------------------------

std::vector<std::string> Transport::endpoints() const {
  // A copy made under the lock, so the caller can walk it while learn() or promote() changes the
  // list.
  std::lock_guard lock(list_mu_);
  return endpoints_;
}
std::vector<std::string> Transport::public_endpoints() const {
  std::lock_guard lock(list_mu_);
  return public_endpoints_;
}
std::optional<std::string> Transport::current_endpoint() const {
  std::lock_guard lock(list_mu_);
  return current_;
}
bool Transport::is_public_endpoint(std::string_view base) const {
  std::lock_guard lock(list_mu_);
  // An exact comparison: base must be in the trimmed form the list holds.
  return std::find(public_endpoints_.begin(), public_endpoints_.end(), base) !=
         public_endpoints_.end();
}

std::vector<std::string> Transport::candidates() const {
  std::lock_guard lock(list_mu_);
  std::vector<std::string> out;
  // The current address comes first and is not repeated: with current b and the list a, b, c the
  // order is b, a, c.
  if (current_) out.push_back(*current_);
  for (const auto& e : endpoints_) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

// Makes base current and first in the list, adding it when unknown. False means it already stood
// first; current_ is set either way.
bool Transport::promote(const std::string& base) {
  std::lock_guard lock(list_mu_);
  current_ = base;
  if (!endpoints_.empty() && endpoints_.front() == base) return false;
  std::erase(endpoints_, base);
  endpoints_.insert(endpoints_.begin(), base);
  return true;
}

void Transport::clear_current_if(const std::string& base) {
  std::lock_guard lock(list_mu_);
  // The comparison keeps a late failure of one address from clearing another promoted meanwhile.
  if (current_ && *current_ == base) current_.reset();
}

bool Transport::learn(const std::vector<std::string>& urls,
                      const std::optional<std::string>& public_url) {
  std::lock_guard lock(list_mu_);
  std::vector<std::string> kept;
  for (const auto& raw : urls) {
    std::string_view u = raw;
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    // Learned addresses must be https, while transport_new also takes plain http ones, which
    // send_attempt then limits to loopback.
    if (u.empty() || !u.starts_with("https://")) continue;
    if (std::find(endpoints_.begin(), endpoints_.end(), u) != endpoints_.end()) continue;
    kept.emplace_back(u);
  }
  std::optional<std::string> pub;
  if (public_url) {
    std::string p = trim_url(*public_url);
    // An address already listed, or just taken from urls, does not become public here: that would
    // swap its pinned check for the public roots.
    if (!p.empty() && p.starts_with("https://") &&
        std::find(endpoints_.begin(), endpoints_.end(), p) == endpoints_.end() &&
        std::find(kept.begin(), kept.end(), p) == kept.end()) {
      public_endpoints_.push_back(p);
      pub = std::move(p);
    }
  }
  bool changed = !kept.empty() || pub.has_value();
  for (auto& k : kept) endpoints_.push_back(std::move(k));
  // The public address goes to the end, so candidates() puts it behind the others until it is
  // promoted.
  if (pub) endpoints_.push_back(std::move(*pub));
  return changed;
}

std::unique_ptr<HttpClient> build_http_client(const TransportOptions& options,
                                              std::optional<std::string_view> pin,
                                              bool http1_only,
                                              std::chrono::milliseconds total_timeout) {
  // The ALPN list has to agree with http1_only: a server offered h2 could choose it on a client
  // meant for HTTP/1.1.
  std::vector<std::string> alpn =
      http1_only ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2", "http/1.1"};
  HttpClientOptions o;
  o.http1_only = http1_only;
  o.connect_timeout = options.connect_timeout;
  o.total_timeout = total_timeout;
  o.idle_timeout = options.idle_timeout;
  return std::make_unique<HttpClient>(options.executor, build_tls_config(pin, std::move(alpn)), o);
}

TransportPtr transport_new(std::vector<std::string> urls, std::string_view pin,
                           std::vector<std::string> public_urls, TransportOptions options) {
  TransportPtr t(new Transport());
  t->pin_ = normalize_pin(pin);
  t->pin_text_ = std::string(pin);
  // A pin given without one hex digit fails closed: it stays a pin that matches nothing, so
  // a damaged fingerprint never hands the account to the public roots.
  t->pinned_ = !pin.empty();
  t->clock_ = options.clock ? options.clock : steady_clock_source();
  for (const auto& u : urls) {
    std::string n = trim_url(u);
    if (n.empty()) continue;
    if (std::find(t->endpoints_.begin(), t->endpoints_.end(), n) != t->endpoints_.end()) continue;
    t->endpoints_.push_back(std::move(n));
  }
  for (const auto& u : public_urls) t->public_endpoints_.push_back(trim_url(u));
  std::optional<std::string_view> p;
  if (t->pinned_) p = t->pin_text_;
  t->pinned_client_ = build_http_client(options, p, false, options.total_timeout);
  t->pinned_bulk_client_ = build_http_client(options, p, true, options.bulk_total_timeout);
  t->public_client_ = build_http_client(options, std::nullopt, false, options.total_timeout);
  t->public_bulk_client_ =
      build_http_client(options, std::nullopt, true, options.bulk_total_timeout);
  // Moved last, because the four clients above are built from options.
  t->options_ = std::move(options);
  return t;
}

TransportPtr transport_from_endpoints(const std::vector<ServerEndpoint>& endpoints,
                                      TransportOptions options) {
  std::string pin;
  std::vector<std::string> urls;
  std::vector<std::string> public_urls;
  bool found = false;
  for (const auto& e : endpoints) {
    // One pin serves the whole transport, the first fingerprint found. With endpoints carrying
    // none, A and B, the pin is A, the first address is public and the third is checked against A
    // as well. Without a fingerprint the pin stays empty and each address is public.
    bool has = e.cert_sha256 && !e.cert_sha256->empty();
    if (has && !found) {
      pin = *e.cert_sha256;
      found = true;
    }
    urls.push_back(e.url);
    if (!has) public_urls.push_back(e.url);
  }
  return transport_new(std::move(urls), pin, std::move(public_urls), std::move(options));
}

void transport_set_listener(Transport& t, ServerListListener listener) {
  // Declared before the lock, so the old listener is destroyed after listener_mu_ is released and
  // its destructor does not run under it.
  std::optional<ServerListListener> old;
  std::lock_guard lock(t.listener_mu_);
  old = std::move(t.listener_);
  t.listener_ = std::move(listener);
}

void transport_report_servers(Transport& t) {
  std::vector<std::string> endpoints;
  std::vector<std::string> publics;
  {
    // Copied under list_mu_, which is released before the call, so the listener can use the list
    // accessors. listener_mu_ is held through the call, so another thread cannot replace a
    // listener while it runs.
    std::lock_guard lock(t.list_mu_);
    endpoints = t.endpoints_;
    publics = t.public_endpoints_;
  }
  std::lock_guard lock(t.listener_mu_);
  if (t.listener_) (*t.listener_)(std::move(endpoints), std::move(publics));
}

std::vector<ServerEndpoint> transport_endpoints(const Transport& t) {
  std::lock_guard lock(t.list_mu_);
  std::vector<ServerEndpoint> out;
  for (const auto& e : t.endpoints_) {
    ServerEndpoint se{e, std::nullopt};
    bool is_public = std::find(t.public_endpoints_.begin(), t.public_endpoints_.end(), e) !=
                     t.public_endpoints_.end();
    // A pin that normalizes to nothing is handed back as its raw text. transport_from_endpoints
    // then finds a fingerprint again, and the address does not turn public.
    if (!is_public && t.pinned_) se.cert_sha256 = t.pin_.empty() ? t.pin_text_ : t.pin_;
    out.push_back(std::move(se));
  }
  return out;
}

// ---- one attempt ----------------------------------------------------------------------------

AttemptError classify_send_error(const HttpSendError& error) {
  // Tested before the curl code, since a certificate mismatch could otherwise pass for one of the
  // plain connect errors below.
  if (!error.mismatch.empty() || error.message.find("certificate_mismatch") != std::string::npos) {
    return AttemptError::mismatch(error.message);
  }
  switch (static_cast<CURLcode>(error.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return AttemptError::connect(error.message);
    // These codes can come at different stages. Once connected, part of the request may have
    // reached the server, so the failure no longer proves that nothing was sent.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // Before the connection (TLS included) was made, these are failures to connect.
      if (!error.connected) return AttemptError::connect(error.message);
      return AttemptError::network(error.message);
    default:
      return AttemptError::network(error.message);
  }
}

// Both parameters are references and an awaitable does not run before it is awaited, so the caller
// must keep them alive until it finishes.
boost::asio::awaitable<AttemptResult<HttpExchange>> send_attempt(const RequestSpec& spec,
                                                                 const std::string& base_url) {
  Transport& t = *spec.transport;
  std::string url = base_url + spec.path;
  // Nothing that carries a token or an answer goes in clear beyond this machine.
  if (istarts_with(url, "http://")) {
    std::string host = url_host(url);
    if (!is_loopback_host(host)) {
      co_return std::unexpected(AttemptError::connect(
          "refused to connect to " + base_url +
          ": plain http is only allowed to this machine (loopback), use https"));
    }
  }
  if (spec.token && !http_header_value_ok(*spec.token)) {
    co_return std::unexpected(
        AttemptError::of(SyncError::internal("invalid header value: Authorization")));
  }
  for (const auto& [name, value] : spec.headers) {
    if (!http_header_value_ok(value) || !http_header_value_ok(name) || name.empty()) {
      co_return std::unexpected(AttemptError::of(SyncError::internal("invalid header value: " + name)));
    }
  }
  const RawBytes* raw = std::get_if<RawBytes>(&spec.body);
  // A large raw PUT takes a bulk client, which speaks HTTP/1.1 and has its own total timeout.
  bool bulk = raw && spec.method == "PUT" && raw->size() >= kBulkThreshold;
  // Without a pin each address counts as public; with one, just those in the public list do.
  bool is_public = !t.pinned() || t.is_public_endpoint(base_url);
  HttpClient& client = is_public ? (bulk ? t.public_bulk_client() : t.public_client())
                                 : (bulk ? t.pinned_bulk_client() : t.pinned_client());
  HttpRequest req;
  req.method = spec.method;
  req.url = std::move(url);
  req.answer_cap = spec.answer_cap;
  req.error_cap = kErrorBodyCap;
  // A reused connection may already be closed at the other end, and that failure would leave open
  // whether the request arrived. One that must not be repeated therefore gets a new connection.
  req.fresh_connection = !spec.retryable;
  req.headers.emplace_back("X-VellNote-Protocol", "2");
  if (spec.token) req.headers.emplace_back("Authorization", "Bearer " + *spec.token);
  for (const auto& h : spec.headers) req.headers.push_back(h);
  if (const auto* json = std::get_if<JsonBytes>(&spec.body)) {
    req.headers.emplace_back("Content-Type", "application/json");
    if (json->data) {
      req.shared_body = json->data;
    } else {
      req.body = std::string();
    }
  } else if (raw) {
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    if (raw->data) {
      req.shared_body = raw->data;
    } else {
      req.body = std::string();
    }
  }
  auto sent = co_await client.send(std::move(req));
  if (!sent) co_return std::unexpected(classify_send_error(sent.error()));
  co_return std::move(*sent);
}


SyncError parse_error_body_bytes(long status, std::optional<std::string_view> body) {
  // A code in the body outranks the status: a 503 with a code is an Api error, one without is
  // Offline. A body that is not a JSON object with a string code falls through to the status.
  if (body && !body->empty()) {
    auto parsed = json_from_slice(utf8_lossy(*body));
    if (parsed && parsed->is_object()) {
      const JsonValue* code = parsed->get("code");
      if (code && code->is_string()) {
        std::string raw = *code->as_string();
        std::string lower = raw;
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        const JsonValue* message = parsed->get("message");
        // Without a message the text is the code as it was spelled: "Not_Found" gives the code
        // "not_found" and the text "Not_Found".
        std::string text = raw;
        if (message && message->is_string() && !message->as_string()->empty()) {
          text = *message->as_string();
        }
        return SyncError::api(std::move(lower), std::move(text));
      }
    }
  }
  switch (status) {
    case 401:
      return SyncError::api("unauthorized", "unauthorized");
    case 404:
      return SyncError::api("not_found", "not_found");
    case 413:
      return SyncError::api("too_large", "too_large");
    case 429:
      return SyncError::api("rate_limited", "rate_limited");
    case 502:
    case 503:
    case 504:
      return SyncError::offline("server unavailable (HTTP " + std::to_string(status) + ")");
    default:
      break;
  }
  // Takes the remaining statuses below 500, redirects included: 302 and 409 become bad_request,
  // 500 becomes internal.
  if (status <= 499) return SyncError::api("bad_request", "HTTP " + std::to_string(status));
  return SyncError::api("internal", "HTTP " + std::to_string(status));
}

boost::asio::awaitable<SyncError> parse_error_body(HttpExchange& answer) {
  auto body = co_await answer.read_body();
  // A body that cannot be read still gives an error, from the status alone.
  if (!body) co_return parse_error_body_bytes(answer.status(), std::nullopt);
  co_return parse_error_body_bytes(answer.status(), *body);
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte is unsigned because a negative char would index before kHex. Punctuation is escaped
  // too, even where a URL would allow it: "a-b" becomes "a%2Db".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Refuses ids that would change the path they stand in: dot segments, separators, and '%', which
// could be decoded into one. With in_list, ',' and '&' are refused as well, since they could split
// the list. Bytes from 128 up pass.
bool check_path_id(std::string_view id, bool in_list) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c < 32 || c == 127) return false;
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
    if (in_list && (c == ',' || c == '&')) return false;
  }
  return true;
}

}  // namespace vell
