// The protocol probe and the two request forms built on the request loop.
//
// `probe_protocol` asks one endpoint whether it speaks protocol 2 (GET /v2/info) and learns
// the URLs it advertises; `probe_servers` runs it over the whole list. `send_request` decodes a
// success answer into a record; `send_request_no_content` takes any 2xx, headers alone, as done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/proto/records.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

boost::asio::awaitable<AttemptResult<ServerInfoV2>> probe_protocol(TransportPtr transport,
                                                                const std::string& base_url);
boost::asio::awaitable<SyncResult<ServerInfoV2>> probe_servers(TransportPtr transport);

// One JSON attempt up to the decoded text of a success answer: the error body's SyncError for
// another status, NetworkFailed when the body breaks off, Internal when it is over the cap.
boost::asio::awaitable<AttemptResult<std::string>> json_attempt(const RequestSpec& spec,
                                                                const std::string& base_url);
// The same with the answer's bytes as they came.
boost::asio::awaitable<AttemptResult<std::string>> raw_attempt(const RequestSpec& spec,
                                                               const std::string& base_url);
// One no-content attempt: any 2xx is success, its body never read.
boost::asio::awaitable<AttemptResult<void>> no_content_attempt(const RequestSpec& spec,
                                                               const std::string& base_url);

namespace detail {
template <class E>
std::string reader_error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return e.text();
  }
}
}  // namespace detail

// Internal when a header of the request could not be sent (a control character in a value);
// checked before anything is sent.
std::optional<SyncError> check_request_headers(const RequestSpec& spec);

// `reader(text)` yields std::expected<R, E> where E is a text or has text().
template <class R, class Reader>
boost::asio::awaitable<SyncResult<R>> send_request(RequestSpec spec, Reader reader) {
  if (auto bad = check_request_headers(spec)) co_return std::unexpected(std::move(*bad));
  TransportPtr transport = spec.transport;
  bool retryable = spec.retryable;
  // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
  auto attempt =
      [&spec, &reader](const std::string& base) -> boost::asio::awaitable<AttemptResult<R>> {
        AttemptResult<std::string> text = co_await json_attempt(spec, base);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto record = reader(std::string_view(*text));
        if (!record) {
          co_return std::unexpected(AttemptError::of(SyncError::internal(
              "bad response from " + spec.path + ": " + detail::reader_error_text(record.error()))));
        }
        co_return R(std::move(*record));
      };
  SyncResult<R> result = co_await run_with_failover<R>(transport, retryable, attempt);
  co_return result;
}

boost::asio::awaitable<SyncResult<void>> send_request_no_content(RequestSpec spec);

}  // namespace vell
