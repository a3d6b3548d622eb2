// The live event socket of one account: a websocket at "/v2/events" of the current server,
// over the same TLS configuration and pinning as the HTTP requests, chosen by the request
// loop's walk. It comes back as two halves over one connection, so the live loop's reader and
// writer work independently (each half may be used from its own task).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/sync/transport.hpp"

namespace vell {

namespace detail {
struct EventConnection;
}

class EventWriter {
 public:
  EventWriter() = default;
  explicit EventWriter(std::shared_ptr<detail::EventConnection> c) : c_(std::move(c)) {}
  // Sends one text message; the error is the websocket's text.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string text);
  // Sends a Ping frame with an empty payload (the keep-alive).
  boost::asio::awaitable<std::expected<void, std::string>> ping();
  // Sends a close frame; the reader then ends.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<detail::EventConnection> c_;
};

class EventReader {
 public:
  EventReader() = default;
  explicit EventReader(std::shared_ptr<detail::EventConnection> c) : c_(std::move(c)) {}
  // The next message as text; the error is the websocket's text (a dropped connection too, and
  // a message above 1 MiB, which ends the connection).
  boost::asio::awaitable<std::expected<std::string, std::string>> next();

 private:
  std::shared_ptr<detail::EventConnection> c_;
};

struct EventSocket {
  EventWriter writer;
  EventReader reader;
};

// The socket URL of a base URL: https → wss, http → ws (the scheme in any case), then
// "/v2/events".
std::string events_url(const std::string& base_url);

boost::asio::awaitable<SyncResult<EventSocket>> connect_events(TransportPtr transport,
                                                               std::string token);

}  // namespace vell
