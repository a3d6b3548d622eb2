/*
 * Delivers one message over D-Bus and, when nobody owns the target's bus name, starts the target
 * with a message file instead. send_link_message does the local checks and picks the fallback from
 * the Outcome that exchange returns. Within exchange, a Deadline thread cancels whichever blocking
 * GLib call is running when time is up, and a single GError decides whether the later steps run.
 * The connection is private to the call and closed before returning.
 */
#include "link/transport/client.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "link/folder.hpp"
#include "link/tables.hpp"
#include "link/transit.hpp"
#include "link/transport/server.hpp"

namespace vell {

namespace {

// These two bus errors say that no process owns the name and none was started for it, so the
// message was not delivered and launching is an option.
constexpr std::string_view kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr std::string_view kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

// Cancels the exchange when the budget runs out.
class Deadline {
 public:
  // The thread starts in the body, after every member is constructed, since the lambda uses the
  // mutex, the condition variable and the flags through `this`.
  explicit Deadline(std::chrono::milliseconds budget) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, budget] {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wakeups and a destructor that ran before the wait began. A
      // false result means the budget passed with done_ still unset.
      if (!cv_.wait_for(lock, budget, [this] { return done_; })) {
        // Set before the cancel, so that code which sees its call cancelled also finds expired()
        // true.
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // The flag is set under the lock so the watcher cannot miss it, and the join precedes the unref
  // because the watcher may still be using the cancellable.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// Starts out as a transport failure, so a path that sets nothing still yields an error. For
// not_running the reply keeps this default and the caller ignores it.
struct Outcome {
  enum Kind { answered, not_running, failed } kind = failed;
  std::expected<Reply, LinkError> reply = std::unexpected(LinkError::of(LinkErrorKind::transport));
};

LinkError no_answer() { return LinkError::of(LinkErrorKind::transport, "sin respuesta"); }

Outcome exchange(const LinkApp& app, const Message& message, const LinkSendOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Deadline deadline(options.budget);
  Outcome out;
  GError* error = nullptr;
  std::string address;
  if (options.bus_address) {
    address = *options.bus_address;
  } else if (gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION,
                                                              deadline.cancellable(), &error)) {
    address = session;
    g_free(session);
  }
  GDBusConnection* connection = nullptr;
  // A null error means that all went well so far; once it is set, connecting and calling are
  // skipped and the branch below reports it.
  if (!error) {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), &error);
  }
  GVariant* answer = nullptr;
  if (connection) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The call gets what connecting left over: 300 ms spent of 8000 leaves 7700. The floor of 1
    // keeps the value from going negative, where -1 would ask GLib for its default timeout.
    const int left = static_cast<int>(std::max<int64_t>(1, (options.budget - spent).count()));
    const std::string body = message_to_json(message);
    answer = g_dbus_connection_call_sync(
        connection, app_bus_name(app).c_str(), kLinkObjectPath.data(), kLinkInterface.data(),
        "Handle", g_variant_new("(s)", body.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, left,
        deadline.cancellable(), &error);
  }
  if (answer) {
    // No reply type was requested from GLib, so the shape is checked here before a string is taken
    // out.
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(s)"))) {
      gsize length = 0;
      GVariant* child = g_variant_get_child_value(answer, 0);
      const gchar* text = g_variant_get_string(child, &length);
      out.kind = Outcome::answered;
      // The text belongs to child, so it is parsed before child is released.
      out.reply = parse_reply_text(std::string_view(text, length));
      g_variant_unref(child);
    } else {
      out.reply = std::unexpected(link_error_from_dbus("la respuesta no es un texto"));
    }
    g_variant_unref(answer);
  } else if (error) {
    // Null for errors raised locally, such as a failed connection; these then match neither bus
    // name.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string_view name = remote ? remote : "";
    if (name == kServiceUnknown || name == kNameHasNoOwner) {
      out.kind = Outcome::not_running;
    } else if (deadline.expired() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      out.reply = std::unexpected(no_answer());
    } else {
      out.reply = std::unexpected(link_error_from_dbus(error->message));
    }
    g_free(remote);
    g_error_free(error);
  }
  if (connection) {
    // Closed without the deadline's cancellable, which may already be cancelled and would make the
    // close fail at once.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  return out;
}

}  // namespace

std::expected<Reply, LinkError> send_link_message(std::string_view target, const Message& message,
                                                  const LinkSendOptions& options) {
  if (auto checked = check_served_action(message, target); !checked) {
    return std::unexpected(checked.error());
  }
  const LinkApp* app = find_app(target);
  if (!app) return std::unexpected(LinkError::of(LinkErrorKind::unknown_app, std::string(target)));
  auto manifest = find_manifest(target);
  if (!manifest) {
    return std::unexpected(LinkError::of(LinkErrorKind::not_installed, std::string(target)));
  }
  Outcome outcome = exchange(*app, message, options);
  // Answers and failures both end here. After a timeout the target may already have acted on the
  // message, so launching it then could deliver the message twice.
  if (outcome.kind != Outcome::not_running) return std::move(outcome.reply);
  const LinkAction* action = find_action(message.action);
  // A launch brings no answer back, so for a read it would be pointless and is reported as an
  // error.
  if (action && action->kind == LinkActionKind::read) {
    return std::unexpected(LinkError::of(LinkErrorKind::transport, "no está en marcha"));
  }
  if (auto launched = launch_with_link(*manifest, message); !launched) {
    return std::unexpected(launched.error());
  }
  // The reply is made up locally: "launched" tells the caller that the program was started, not
  // that it handled the message.
  JsonObject result;
  result.push_back_unchecked("launched", JsonValue(true));
  return reply_ok(message, JsonValue(std::move(result)));
}

}  // namespace vell
