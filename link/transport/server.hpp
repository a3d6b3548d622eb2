// The object every serving sibling app exports on the session bus: interface
// "com.tessaridge.Link1" at "/com/tessaridge/Link1", method `Handle` (a message's JSON text in,
// the reply's out) and signal `Changed` (a topic).
//
// The server runs its connection on a thread of its own with its own GMainContext. A call is
// answered there when it is over size; otherwise the caller's process id is asked of the bus
// daemon (asynchronously) and the blocking part (identification against the manifests and the
// handler) is handed to the job runner the owner supplies, which answers the call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "link/error.hpp"
#include "link/tables.hpp"
#include "link/transit.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vell {

inline constexpr std::string_view kLinkObjectPath = "/com/tessaridge/Link1";
inline constexpr std::string_view kLinkInterface = "com.tessaridge.Link1";

// Runs one job on a blocking thread. A job dropped without running still answers its call.
using LinkJobRunner = std::function<void(std::function<void()>)>;

class LinkServer {
 public:
  // Connects to `bus_address` (the session bus when none), registers the object and owns
  // `app_bus_name` of the app; fails when any of that fails.
  static std::expected<std::unique_ptr<LinkServer>, LinkError> start(
      const LinkApp& app, std::shared_ptr<LinkHandler> handler, LinkJobRunner runner,
      std::optional<std::string> bus_address = std::nullopt);
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // How many times the bus daemon was asked for a caller's process id.
  uint64_t pid_queries() const;

  struct State;

 private:
  LinkServer() = default;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::unique_ptr<State> state_;
};

// Sends `Changed` with the topic from the link object of this connection, to no one in
// particular; `transport` when no link object is registered on it.
std::expected<void, LinkError> emit_link_changed(GDBusConnection* connection,
                                                 std::string_view topic);

// `transport` carrying the library's description.
LinkError link_error_from_dbus(const char* message);

}  // namespace vell
