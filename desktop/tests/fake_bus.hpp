// Peers on the private session bus of `dbus-run-session`: a connection of its own served by a
// thread with its own main context, and the desktop services the application talks to, as
// the freedesktop documents describe them. Tests using them are named Dbus* and skip
// without DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vell::testing {

// Gives tests a second party on the session bus, inside the test's own process. A peer holds a
// private connection and a thread running a GLib main loop; objects are registered on that thread,
// so their calls are answered there while the test's thread may block in the code under test. The
// notification service is built on such a peer: its handler records what it gets under a mutex,
// and the test reads copies. Objects are put in place before the well-known name is taken, so a
// client that finds the name finds them too.
inline bool have_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as no bus.
  return address != nullptr && *address != '\0';
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The do-while makes it one statement, also under an if without braces.
#define VELL_REQUIRE_SESSION_BUS()                                              \
  do {                                                                          \
    if (!::vell::testing::have_session_bus()) GTEST_SKIP() << "no session bus"; \
  } while (0)

// A connection to the session bus whose incoming calls are served on a thread of its own.
class BusPeer {
 public:
  BusPeer() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The promise lives on this stack frame and the thread holds a reference to it, so the
    // constructor must not return before the wait at its end.
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers an object's calls to the context that was the thread's default when the
      // object was registered. Without this push they would go to the global default context,
      // which this thread does not run.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address != nullptr) {
        // g_bus_get_sync would return the connection shared by the whole process, and then the
        // peer and the code under test would be the same party on the bus. The message-bus flag
        // makes GDBus say Hello to the daemon and get a unique name.
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
      // Covers a missing address and a failed connection alike: the test is marked as failed and
      // conn_ stays null, which the destructor allows for.
      if (error != nullptr) {
        ADD_FAILURE() << "bus peer: " << error->message;
        g_error_free(error);
      }
      // Signalled after a failure too, or the constructor would wait forever. It also makes the
      // write to conn_ visible to the constructing thread.
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    started.wait();
  }
  ~BusPeer() {
    // Objects are unregistered on the thread that serves them, so no handler is halfway through a
    // call at that moment. This needs the loop still running, so it comes before the quit.
    if (conn_ != nullptr)
      run([this] {
        for (guint id : objects_) g_dbus_connection_unregister_object(conn_, id);
        objects_.clear();
      });
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_quit(loop_);
    // The thread uses the loop and the context until it ends, so both are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* conn() const { return conn_; }

  // Runs `fn` on the peer's thread and waits for it.
  void run(std::function<void()> fn) {
    // The job can live on the caller's stack because run() does not return before the job is done.
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    } job{std::move(fn), {}};
    auto done = job.done.get_future();
    // From another thread this queues the job for the loop. From the peer's own thread, which owns
    // the context while the loop runs, GLib calls it directly, so a nested run() does not
    // deadlock.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->fn();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
  }

  // Takes the well-known name at once; false when another connection holds it.
  bool own_name(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A call that failed and a name that was not granted look the same to the caller; only a
    // result of 1 counts as owning the name.
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
  }
  void release_name(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The outcome is ignored: giving up a name that is not held is no error here.
    if (reply != nullptr) g_variant_unref(reply);
  }

  using MethodFn = std::function<GVariant*(const std::string& method, GVariant* params,
                                           GDBusMethodInvocation* invocation)>;

  // Serves `interface_xml` at `path`. The handler returns the reply's parameters, or
  // nullptr after it answered the invocation itself (an error, say).
  void serve(const std::string& path, const std::string& interface_xml, MethodFn fn) {
    // Registering on the peer's thread is what makes the handler run there. The lambda may capture
    // by reference, since run() waits for it.
    run([&] {
      GError* error = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml.c_str(), &error);
      if (node == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return;
      }
      // The handler moves to the heap because it must outlive this call; the registration owns it
      // and deletes it through the destroy callback given below.
      auto* handler = new MethodFn(std::move(fn));
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            GVariant* out = (*static_cast<MethodFn*>(data))(method, params, invocation);
            // Returning a value uses up the invocation. A null result means the handler has
            // already done so, and a second answer would be an error.
            if (out != nullptr) g_dbus_method_invocation_return_value(invocation, out);
          },
          nullptr,
          nullptr,
          {}};
      guint id = g_dbus_connection_register_object(
          conn_, path.c_str(), node->interfaces[0], &vtable, handler,
          [](gpointer data) { delete static_cast<MethodFn*>(data); }, &error);
      // The registration keeps its own reference to the interface description, so the node can go.
      g_dbus_node_info_unref(node);
      if (id == 0) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return;
      }
      objects_.push_back(id);
    });
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  // Touched only inside run(), that is on the peer's thread, and so needs no lock.
  std::vector<guint> objects_;
  std::thread thread_;
};

// org.freedesktop.Notifications (freedesktop Desktop Notifications, version 1.2): records every
// Notify call; answers with an error while `refuse` is set.
class FakeNotifications {
 public:
  struct Shown {
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  FakeNotifications() {
    peer_.serve("/org/freedesktop/Notifications", kXml,
                [this](const std::string& method, GVariant* params,
                       GDBusMethodInvocation* invocation) -> GVariant* {
                  if (method == "GetCapabilities") {
                    const gchar* caps[] = {"body", nullptr};
                    return g_variant_new("(^as)", caps);
                  }
                  if (method == "GetServerInformation") {
                    return g_variant_new("(ssss)", "fake", "vell", "1", "1.2");
                  }
                  if (method == "CloseNotification") return g_variant_new("()");
                  // The XML declares four methods and three are handled above, so what arrives
                  // here is Notify.
                  std::lock_guard lock(mu_);
                  // A refused call returns before it is recorded, so shown() holds only the
                  // accepted ones.
                  if (refuse_) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.DBus.Error.Failed", "refused");
                    return nullptr;
                  }
                  Shown shown;
                  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                  guint32 replaces = 0;
                  gint32 timeout = 0;
                  GVariantIter* actions = nullptr;
                  GVariant* hints = nullptr;
                  // Strings taken with & point into params and are copied into shown below. The
                  // iterator and the hints are the handler's own and have to be freed.
                  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary,
                                &body, &actions, &hints, &timeout);
                  shown.app_name = app;
                  shown.summary = summary;
                  shown.body = body;
                  const gchar* action = nullptr;
                  while (g_variant_iter_next(actions, "&s", &action)) {
                    shown.actions.emplace_back(action);
                  }
                  g_variant_iter_free(actions);
                  g_variant_unref(hints);
                  shown_.push_back(std::move(shown));
                  // The id is the number of notifications so far: 1 for the first, 2 for the
                  // second, never 0. The id to replace is read but not followed, so a replacement
                  // is recorded as one more entry.
                  return g_variant_new("(u)", static_cast<guint32>(shown_.size()));
                });
    // Taken last, once the object answers. A test should look at owned() first, as another service
    // may already hold the name.
    owned_ = peer_.own_name("org.freedesktop.Notifications");
  }

  bool owned() const { return owned_; }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void set_refuse(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "</interface></node>";

  BusPeer peer_;
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  bool refuse_ = false;
  bool owned_ = false;
};

}  // namespace vell::testing
