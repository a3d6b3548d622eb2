/*
 * Serves the link object on D-Bus from a dedicated thread with its own main context, and
 * broadcasts change signals. A call enters at on_method, takes a detour through on_pid when the
 * sender's process id is not yet known, and goes through run_job to the supplied runner, where the
 * message is handled and answered. LinkServer::start blocks until the bus name is held or setup
 * has failed. The destructor stops the loop and joins the thread before releasing what the
 * callbacks use.
 */
#include "link/transport/server.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace vell {

namespace {

// GDBus checks incoming arguments against this description, which is why on_method can take the
// first one as a string without testing its type.
constexpr const char* kIntrospection =
    "<node>"
    "<interface name='com.tessaridge.Link1'>"
    "<method name='Handle'><arg name='json' type='s' direction='in'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='Changed'><arg name='topic' type='s'/></signal>"
    "</interface>"
    "</node>";

// Connections that carry a registered link object, for `emit_link_changed`.
std::mutex registry_mutex;
// Access it with registry_mutex held. The pointers carry no reference; a server removes its own
// before releasing the connection.
std::set<GDBusConnection*>& registry() {
  static std::set<GDBusConnection*> connections;
  return connections;
}

void answer(GDBusMethodInvocation* invocation, const std::string& text) {
  // This call takes over the invocation, so the pointer must not be used again afterwards.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
}

// One call in flight: answered exactly once, by the job or, should the job never run or
// throw, by whoever drops the last reference.
struct Call {
  GDBusMethodInvocation* invocation;
  std::string text;
  // Empty when the sender has no bus name or the daemon gave no process id.
  std::optional<uint32_t> pid;
  bool answered = false;
  ~Call() {
    if (!answered) {
      answer(invocation, reply_to_json(error_reply(
                             "", LinkError::of(LinkErrorKind::transport, "trabajo cancelado"))));
    }
  }
};

}  // namespace

// D-Bus callbacks receive this as a raw pointer, so it has to stay alive while the loop can
// dispatch them.
struct LinkServer::State {
  // Borrowed from the caller of start; it must outlive the server and the jobs, which copy the
  // pointer.
  const LinkApp* app = nullptr;
  std::shared_ptr<LinkHandler> handler;
  LinkJobRunner runner;
  guint registration = 0;
  // Atomic because the server's thread increments it while pid_queries() may be called from
  // another.
  std::atomic<uint64_t> pid_queries{0};
  // The process id the bus daemon gave for each unique name that called. A unique name is
  // never given twice on one bus and its process id is the one taken when it connected, so a
  // name's answer never changes: asking again only cost a round trip per call. Touched on the
  // server's thread only.
  std::unordered_map<std::string, uint32_t> pids;
};

namespace {
// Bounds the memo. On reaching 4096 names it is emptied whole before the next is stored, which
// costs one new query per sender still active.
constexpr size_t kPidMemoMax = 4096;
}  // namespace

uint64_t LinkServer::pid_queries() const { return state_->pid_queries.load(); }

namespace {

void run_job(LinkServer::State* state, std::shared_ptr<Call> call) {
  const LinkApp* app = state->app;
  std::shared_ptr<LinkHandler> handler = state->handler;
  // The job captures the call, the app and a shared handler but not `state`, so a job that runs
  // late does not reach into a destroyed server.
  state->runner([call, app, handler] {
    std::string text;
    try {
      // Identification happens inside the job, so its cost does not hold up the server's thread
      // when the runner works elsewhere.
      const LinkCaller caller =
          call->pid ? identify_caller_by_pid(LinkChannel::dbus_call, *call->pid) : LinkCaller{};
      text = reply_to_json(handle_incoming_message(*app, call->text, caller, *handler));
    } catch (const std::exception& e) {
      text = reply_to_json(error_reply("", LinkError::of(LinkErrorKind::transport, e.what())));
    }
    // Set before answering, so that the destructor of Call does not send a second reply on an
    // invocation already given away.
    call->answered = true;
    answer(call->invocation, text);
  });
}

// Carries one call across the asynchronous query; on_pid deletes it. The sender is copied because
// its pointer is not guaranteed beyond on_method.
struct PendingPid {
  LinkServer::State* state;
  std::shared_ptr<Call> call;
  std::string sender;
};

void on_pid(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingPid*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  // A failed query does not stop the call: it proceeds without a process id, and since nothing is
  // stored, the next call from that sender asks again.
  if (reply) {
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    pending->call->pid = pid;
    g_variant_unref(reply);
    auto& pids = pending->state->pids;
    if (pids.size() >= kPidMemoMax) pids.clear();
    pids[pending->sender] = pid;
  }
  run_job(pending->state, std::move(pending->call));
  delete pending;
}

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
  auto* state = static_cast<LinkServer::State*>(data);
  if (g_strcmp0(method, "Handle") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "método desconocido");
    return;
  }
  gsize length = 0;
  GVariant* child = g_variant_get_child_value(parameters, 0);
  const gchar* text = g_variant_get_string(child, &length);
  // Checked before the text is copied; exactly kMessageMaxBytes still passes. The text is not
  // parsed, so the reply carries an empty id.
  if (length > kMessageMaxBytes) {
    g_variant_unref(child);
    answer(invocation, reply_to_json(error_reply("", LinkError::too_big(length))));
    return;
  }
  auto call = std::make_shared<Call>();
  call->invocation = invocation;
  // Copied because the job may run after this callback has returned and child has been released.
  call->text.assign(text, length);
  g_variant_unref(child);
  // No sender means no bus name to ask about, as on a direct peer connection.
  if (!sender) {
    run_job(state, std::move(call));
    return;
  }
  if (auto known = state->pids.find(sender); known != state->pids.end()) {
    call->pid = known->second;
    run_job(state, std::move(call));
    return;
  }
  // Asked asynchronously, so the loop keeps serving others meanwhile. Two quick calls from a new
  // sender can both ask; they store the same value.
  state->pid_queries.fetch_add(1);
  g_dbus_connection_call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_pid, new PendingPid{state, std::move(call), sender});
}

// The interface declares no properties, hence the null getter and setter.
const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {nullptr}};

}  // namespace

LinkError link_error_from_dbus(const char* message) {
  return LinkError::of(LinkErrorKind::transport, message ? message : "");
}

std::expected<std::unique_ptr<LinkServer>, LinkError> LinkServer::start(
    const LinkApp& app, std::shared_ptr<LinkHandler> handler, LinkJobRunner runner,
    std::optional<std::string> bus_address) {
  std::unique_ptr<LinkServer> server(new LinkServer());
  server->state_ = std::make_unique<State>();
  server->state_->app = &app;
  server->state_->handler = std::move(handler);
  server->state_->runner = std::move(runner);
  // A context of its own keeps the callbacks on the server's thread, apart from any main loop the
  // application runs.
  server->context_ = g_main_context_new();
  server->loop_ = g_main_loop_new(server->context_, FALSE);

  // Captured by reference below, which works because start waits on the future before it returns.
  std::promise<std::optional<LinkError>> ready;
  auto started = ready.get_future();
  // The object lives on the heap, so this pointer stays valid when the unique_ptr is moved to the
  // caller.
  LinkServer* self = server.get();
  server->thread_ = std::thread([self, &ready, address = std::move(bus_address)] {
    // Must come before the registration, since GDBus delivers method calls to the context that is
    // the thread's default at that moment.
    g_main_context_push_thread_default(self->context_);
    GError* error = nullptr;
    std::string where;
    if (address) {
      where = *address;
    } else {
      gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (session) {
        where = session;
        g_free(session);
      }
    }
    if (!error) {
      self->connection_ = g_dbus_connection_new_for_address_sync(
          where.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (self->connection_) {
      // With this on, losing the bus would terminate the whole process.
      g_dbus_connection_set_exit_on_close(self->connection_, FALSE);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      self->state_->registration = g_dbus_connection_register_object(
          self->connection_, kLinkObjectPath.data(), node->interfaces[0], &kVtable,
          self->state_.get(), nullptr, &error);
      // The registration holds its own reference to the interface, so the parsed node can go.
      g_dbus_node_info_unref(node);
    }
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object there.
    if (!error) {
      const std::string name = app_bus_name(*self->state_->app);
      // Not queued: a second instance learns at once that the name is taken.
      GVariant* owned = g_dbus_connection_call_sync(
          self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (owned) {
        guint32 result = 0;
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
        // By the D-Bus specification 1 is "primary owner" and 4 "already owner", so both mean the
        // name is held here. Other results become an error.
        if (result != 1 && result != 4) {
          g_set_error(&error, G_IO_ERROR, G_IO_ERROR_EXISTS, "el nombre %s ya tiene dueño",
                      name.c_str());
        }
      }
    }
    if (error) {
      ready.set_value(link_error_from_dbus(error->message));
      g_error_free(error);
    } else {
      {
        // Entered before `ready` is set, so emit_link_changed accepts the connection as soon as
        // start returns.
        std::lock_guard lock(registry_mutex);
        registry().insert(self->connection_);
      }
      ready.set_value(std::nullopt);
      g_main_loop_run(self->loop_);
    }
    g_main_context_pop_thread_default(self->context_);
  });
  if (auto failed = started.get()) {
    // The thread ends by itself after a failure; returning then destroys `server`, whose
    // destructor releases whatever had been set up.
    server->thread_.join();
    return std::unexpected(*failed);
  }
  return server;
}

LinkServer::~LinkServer() {
  // Taken out first, so that signals requested from now on are refused.
  if (connection_) {
    std::lock_guard lock(registry_mutex);
    registry().erase(connection_);
  }
  if (loop_) {
    // The quit is dispatched from inside the loop. Called directly, it could come before
    // g_main_loop_run and be lost, and the join below would then hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // From here no callback runs on that thread, so the connection and the state can be taken apart.
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    if (state_->registration)
      g_dbus_connection_unregister_object(connection_, state_->registration);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

std::expected<void, LinkError> emit_link_changed(GDBusConnection* connection,
                                                 std::string_view topic) {
  {
    std::lock_guard lock(registry_mutex);
    // Looked up by address alone, so an unknown pointer is refused without being dereferenced.
    if (!registry().contains(connection)) {
      return std::unexpected(
          link_error_from_dbus("no hay objeto del contrato en /com/tessaridge/Link1"));
    }
  }
  GError* error = nullptr;
  const std::string text(topic);
  // The null destination makes it a broadcast to every subscriber on the bus.
  if (!g_dbus_connection_emit_signal(connection, nullptr, kLinkObjectPath.data(),
                                     kLinkInterface.data(), "Changed",
                                     g_variant_new("(s)", text.c_str()), &error)) {
    LinkError failed = link_error_from_dbus(error->message);
    g_error_free(error);
    return std::unexpected(failed);
  }
  return {};
}

}  // namespace vell
