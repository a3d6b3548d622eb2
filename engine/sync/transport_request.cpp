#include "engine/sync/transport_request.hpp"

#include "crdt/json.hpp"
#include "engine/base/runtime.hpp"

namespace vell {

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string too_large(const std::string& path, size_t cap) {
  return "bad response from " + path + ": answer larger than " + std::to_string(cap) + " bytes";
}

}  // namespace

boost::asio::awaitable<AttemptResult<ServerInfoV2>> probe_protocol(TransportPtr transport,
                                                                const std::string& base_url) {
  RequestSpec spec;
  spec.method = "GET";
  spec.transport = transport;
  spec.path = "/v2/info";
  auto sent = co_await send_attempt(spec, base_url);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  HttpExchange& answer = *sent;
  const SyncError unsupported =
      SyncError::api("unsupported_protocol", "server does not speak protocol 2");
  if (answer.status() == 404) co_return std::unexpected(AttemptError::of(unsupported));
  if (!is_success(answer.status())) {
    co_return std::unexpected(AttemptError::of(co_await parse_error_body(answer)));
  }
  auto body = co_await answer.read_body();
  if (!body) {
    if (body.error().kind == HttpBodyError::Kind::TooLarge) {
      co_return std::unexpected(AttemptError::of(SyncError::internal(too_large("/v2/info", body.error().cap))));
    }
    co_return std::unexpected(AttemptError::network(body.error().message));
  }
  auto info = from_json_text<ServerInfoV2>(utf8_lossy(*body));
  if (!info) {
    co_return std::unexpected(
        AttemptError::of(SyncError::internal("bad /v2/info: " + info.error().text())));
  }
  if (std::find(info->protocols.begin(), info->protocols.end(), 2) == info->protocols.end()) {
    co_return std::unexpected(AttemptError::of(unsupported));
  }
  if (transport->learn(info->urls, info->public_url)) transport_report_servers(*transport);
  co_return std::move(*info);
}

boost::asio::awaitable<SyncResult<ServerInfoV2>> probe_servers(TransportPtr transport) {
  // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
  auto attempt = [transport](const std::string& base) { return probe_protocol(transport, base); };
  TransportPtr t = transport;
  auto result = co_await run_with_failover<ServerInfoV2>(t, true, attempt);
  co_return result;
}

boost::asio::awaitable<SyncResult<void>> run_with_failover_void(TransportPtr transport,
                                                                bool retryable, EndpointOp op) {
  Transport& t = *transport;
  const uint32_t rounds = retryable ? t.max_attempts() : 1;
  std::optional<std::string> network_message;
  std::optional<std::string> cert_message;
  auto note_network = [&](const std::string& m) {
    if (!network_message) network_message = m;
  };
  for (uint32_t n = 0; n < rounds; ++n) {
    if (n > 0) co_await sleep_for(t.clock(), t.backoff_base() * n);
    for (const std::string& candidate : t.candidates()) {
      if (t.current_endpoint() != candidate) {
        auto probed = co_await probe_protocol(transport, candidate);
        if (!probed) {
          AttemptError& e = probed.error();
          switch (e.kind) {
            case AttemptError::Kind::ConnectFailed:
            case AttemptError::Kind::NetworkFailed:
              note_network(e.message);
              continue;
            case AttemptError::Kind::CertificateMismatch:
              cert_message = e.message;
              continue;
            case AttemptError::Kind::Sync:
              co_return std::unexpected(std::move(e.sync));
          }
        }
        if (t.promote(candidate)) transport_report_servers(t);
      }
      auto result = co_await op(candidate);
      if (result) co_return SyncResult<void>();
      AttemptError& e = result.error();
      switch (e.kind) {
        case AttemptError::Kind::ConnectFailed:
          t.clear_current_if(candidate);
          note_network(e.message);
          continue;
        case AttemptError::Kind::NetworkFailed:
          t.clear_current_if(candidate);
          if (!retryable) co_return std::unexpected(SyncError::offline("connection lost: " + e.message));
          note_network(e.message);
          continue;
        case AttemptError::Kind::CertificateMismatch:
          t.clear_current_if(candidate);
          cert_message = e.message;
          continue;
        case AttemptError::Kind::Sync:
          co_return std::unexpected(std::move(e.sync));
      }
    }
  }
  if (cert_message && !network_message) {
    co_return std::unexpected(SyncError::api(
        "certificate_mismatch",
        "server certificate does not match the pinned fingerprint (" + *cert_message + ")"));
  }
  if (network_message) co_return std::unexpected(SyncError::offline(*network_message));
  co_return std::unexpected(SyncError::offline("no server address"));
}

boost::asio::awaitable<AttemptResult<std::string>> json_attempt(const RequestSpec& spec,
                                                                const std::string& base_url) {
  AttemptResult<std::string> body = co_await raw_attempt(spec, base_url);
  if (!body) co_return body;
  co_return utf8_lossy(*body);
}

boost::asio::awaitable<AttemptResult<std::string>> raw_attempt(const RequestSpec& spec,
                                                               const std::string& base_url) {
  auto sent = co_await send_attempt(spec, base_url);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  HttpExchange& answer = *sent;
  if (!is_success(answer.status())) {
    co_return std::unexpected(AttemptError::of(co_await parse_error_body(answer)));
  }
  auto body = co_await answer.read_body();
  if (!body) {
    if (body.error().kind == HttpBodyError::Kind::TooLarge) {
      co_return std::unexpected(AttemptError::of(SyncError::internal(too_large(spec.path, body.error().cap))));
    }
    co_return std::unexpected(AttemptError::network(body.error().message));
  }
  co_return std::move(*body);
}

boost::asio::awaitable<AttemptResult<void>> no_content_attempt(const RequestSpec& spec,
                                                               const std::string& base_url) {
  auto sent = co_await send_attempt(spec, base_url);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (is_success(sent->status())) co_return AttemptResult<void>();
  co_return std::unexpected(AttemptError::of(co_await parse_error_body(*sent)));
}

std::optional<SyncError> check_request_headers(const RequestSpec& spec) {
  if (spec.token && !http_header_value_ok(*spec.token)) {
    return SyncError::internal("invalid header value: Authorization");
  }
  for (const auto& [name, value] : spec.headers) {
    if (name.empty() || !http_header_value_ok(name) || !http_header_value_ok(value)) {
      return SyncError::internal("invalid header value: " + utf8_lossy(name));
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<SyncResult<void>> send_request_no_content(RequestSpec spec) {
  spec.headers.clear();  // this form sends no extra headers
  if (auto bad = check_request_headers(spec)) co_return std::unexpected(std::move(*bad));
  TransportPtr transport = spec.transport;
  bool retryable = spec.retryable;
  EndpointOp attempt = [&spec](const std::string& base) { return no_content_attempt(spec, base); };
  auto result = co_await run_with_failover_void(transport, retryable, attempt);
  co_return result;
}

}  // namespace vell
