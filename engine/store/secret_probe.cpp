#include "engine/store/secret_probe.hpp"

#include <gio/gio.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "engine/base/unbounded.hpp"
#include "engine/base/clock.hpp"
#include "engine/store/secret_session.hpp"

namespace vell {
namespace {

constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr std::string_view kTimedOut = "tiempo agotado";
constexpr std::string_view kPromptTimedOut = "tiempo agotado esperando a que se abra el llavero";

std::string take_message(GError* error) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : "error";
  if (error != nullptr) g_error_free(error);
  return out;
}

int timeout_ms(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Runs on a thread of its own with its own main context, so nothing of it is dispatched on
// the application's default context.
class ThreadContext {
 public:
  ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~ThreadContext() {
    // Subscriptions of the connection and proxies let go of their data from this context.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

void name_this_thread() {
  // Linux keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), "vell-secret-pro");
}

struct ObjectUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
using Cancellable = std::unique_ptr<GCancellable, ObjectUnref>;

// The probe's threads, each with the cancellable of its calls. A caller that gives up cancels
// its thread; at exit every thread is cancelled and joined before OpenSSL's exit handler runs.
// A thread ending after that handler would leave its OpenSSL state (the random generator drawn
// for the session's key pair, the error queue) freed by no one, as that state is freed at the
// thread's exit through a hook the handler removes; one still running would use a library
// already torn down. Joining, not a signal from the thread, is what says its exit is over.
class ProbeThreads {
 public:
  static ProbeThreads& get() {
    // OpenSSL registers its exit handler when first initialised; initialising it before ours is
    // registered makes ours run first. Never destroyed, so threads that end while the statics
    // go still find it.
    static ProbeThreads* const threads = [] {
      OPENSSL_init_crypto(0, nullptr);
      auto* made = new ProbeThreads;
      std::atexit([] { get().join_all(true); });
      return made;
    }();
    return *threads;
  }

  // Runs `work(cancel)` on a thread of its own, with its own main context; the thread's
  // cancellable, or "tiempo agotado" once the process is exiting, or the error of the start.
  template <class Work>
  std::expected<Cancellable, std::string> start(Work work) {
    std::list<Entry> finished;
    Cancellable cancel;
    {
      std::lock_guard lock(mu_);
      if (exiting_) return std::unexpected(std::string(kTimedOut));
      // Threads that are done have only their own exit left: joined below, out of the lock.
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), threads_, it);
        it = next;
      }
      Entry& entry = threads_.emplace_back();
      entry.cancel = g_cancellable_new();
      try {
        entry.thread = std::thread([this, &entry, work = std::move(work)]() mutable {
          name_this_thread();
          {
            ThreadContext context;
            work(entry.cancel);
          }
          std::lock_guard done(mu_);
          entry.done = true;
        });
      } catch (const std::exception& e) {
        g_object_unref(entry.cancel);
        threads_.pop_back();
        return std::unexpected(std::string(e.what()));
      }
      cancel.reset(G_CANCELLABLE(g_object_ref(entry.cancel)));
    }
    join(finished);
    return cancel;
  }

  // Joins every thread started so far, cancelling each first when `cancel`; with `cancel`, no
  // thread starts any more.
  void join_all(bool cancel) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (cancel) exiting_ = true;
      all.splice(all.end(), threads_);
    }
    // Outside the lock: cancelling runs the handlers of the cancellable here, and a thread
    // takes the lock to say it is done.
    if (cancel) {
      for (Entry& entry : all) g_cancellable_cancel(entry.cancel);
    }
    join(all);
  }

 private:
  struct Entry {
    std::thread thread;
    GCancellable* cancel = nullptr;  // a reference
    bool done = false;               // only its exit left
  };

  ProbeThreads() = default;
  static void join(std::list<Entry>& entries) {
    for (Entry& entry : entries) {
      entry.thread.join();
      g_object_unref(entry.cancel);
    }
  }

  std::mutex mu_;
  std::list<Entry> threads_;
  bool exiting_ = false;
};

template <class Work>
std::expected<Cancellable, std::string> start_probe_thread(Work work) {
  return ProbeThreads::get().start(std::move(work));
}

Variant call_bus(const SessionBus& bus, const char* method, GVariant* args, const char* reply) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(
      bus.conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, bus.timeout_ms(), bus.cancellable(),
      &error);
  if (error != nullptr) g_error_free(error);
  return Variant(out);
}

std::expected<std::vector<std::string>, std::string> detect_providers(
    std::chrono::nanoseconds call_timeout, GCancellable* cancel) {
  auto bus = session_bus_connect(call_timeout, cancel);
  if (!bus) return std::unexpected(std::move(bus.error()));
  std::optional<std::string> kde = dbus_name_owner(*bus, kKdeSecretService);
  if (kde) {
    std::optional<std::string> fallback = dbus_name_owner(*bus, kDefaultSecretService);
    // The default Secret Service already is that daemon.
    if (fallback && *fallback == *kde) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(kKdeSecretService)};
  }
  if (dbus_name_activatable(*bus, kKdeSecretService)) {
    return std::vector<std::string>{std::string(kKdeSecretService)};
  }
  return std::vector<std::string>{};
}

bool names_missing_service(std::string_view message) {
  return message.find("ServiceUnknown") != std::string_view::npos ||
         message.find("NameHasNoOwner") != std::string_view::npos ||
         message.find("ServiceNotFound") != std::string_view::npos;
}

// What the "Completed" listener shares with the search thread.
struct PromptWatch {
  GDBusConnection* conn = nullptr;
  GMainContext* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> released{false};
  std::mutex mu;
  std::optional<UnboundedSender<bool>> sender;  // taken by the first "Completed"
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer user_data) {
  auto& watch = **static_cast<std::shared_ptr<PromptWatch>*>(user_data);
  gboolean dismissed = TRUE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    if (result != nullptr) g_variant_unref(result);
  }
  std::optional<UnboundedSender<bool>> sender;
  {
    std::lock_guard lock(watch.mu);
    if (watch.sender) {
      sender.emplace(std::move(*watch.sender));
      watch.sender.reset();
    }
  }
  if (sender) sender->send(dismissed != FALSE);
}

void release_prompt_watch(gpointer user_data) {
  auto* held = static_cast<std::shared_ptr<PromptWatch>*>(user_data);
  (*held)->released = true;
  delete held;
}

// Listens for the prompt's first "Completed" on a second thread, subscribed before the
// prompt is shown so the answer cannot be missed.
void listen_for_completion(std::shared_ptr<PromptWatch> watch, std::string sender,
                           std::string prompt_path, std::promise<void>* subscribed) {
  name_this_thread();
  g_main_context_push_thread_default(watch->ctx);
  guint id = g_dbus_connection_signal_subscribe(
      watch->conn, sender.c_str(), kPromptIface, "Completed", prompt_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, new std::shared_ptr<PromptWatch>(watch),
      release_prompt_watch);
  subscribed->set_value();
  while (!watch->stop.load()) g_main_context_iteration(watch->ctx, TRUE);
  g_dbus_connection_signal_unsubscribe(watch->conn, id);
  // The subscription lets go of its data from this context.
  while (!watch->released.load()) g_main_context_iteration(watch->ctx, TRUE);
  g_main_context_pop_thread_default(watch->ctx);
}

// One method call of the conversation; the reply, or the library's text of the error.
std::expected<Variant, std::string> call(const SessionBus& bus, const std::string& destination,
                                         const std::string& path, const char* iface,
                                         const char* method, GVariant* args,
                                         const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.conn(), destination.c_str(), path.c_str(), iface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, bus.timeout_ms(),
      bus.cancellable(), &error);
  if (reply == nullptr) return std::unexpected(take_message(error));
  return Variant(reply);
}

struct OpenedSession {
  Variant reply;      // (vo)
  std::string owner;  // the unique name that answered
};

// OpenSession on the provider's well-known name (which starts an activatable daemon); the
// rest of the conversation goes to the daemon that answered, so a provider replaced halfway
// never receives another one's session.
std::expected<OpenedSession, std::string> open_session(const SessionBus& bus,
                                                       const std::string& name, GVariant* args) {
  GDBusMessage* message = g_dbus_message_new_method_call(
      name.c_str(), std::string(kSecretServicePath).c_str(), kServiceIface, "OpenSession");
  g_dbus_message_set_body(message, args);
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      bus.conn(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, bus.timeout_ms(), nullptr,
      bus.cancellable(), &error);
  g_object_unref(message);
  if (reply == nullptr) return std::unexpected(take_message(error));
  if (g_dbus_message_to_gerror(reply, &error)) {
    g_object_unref(reply);
    return std::unexpected(take_message(error));
  }
  GVariant* body = g_dbus_message_get_body(reply);
  const gchar* sender = g_dbus_message_get_sender(reply);
  std::expected<OpenedSession, std::string> out;
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(vo)"))) {
    out = std::unexpected(std::string("respuesta inesperada"));
  } else {
    out = OpenedSession{Variant(g_variant_ref(body)), sender != nullptr ? sender : name};
  }
  g_object_unref(reply);
  return out;
}

// Ends the wait for the prompt's answer (as if the deadline had come) when the search is
// cancelled: the channel closes.
void on_search_cancelled(GCancellable*, gpointer user_data) {
  auto& watch = *static_cast<PromptWatch*>(user_data);
  std::optional<UnboundedSender<bool>> dropped;
  std::lock_guard lock(watch.mu);
  dropped = std::move(watch.sender);
  watch.sender.reset();
}

// Takes the prompt off the user's screen. Once the search is cancelled its calls fail before
// they are sent, so the request then goes out without waiting for an answer (a second Dismiss
// of a prompt does no harm).
void dismiss_prompt(const SessionBus& bus, const std::string& owner,
                    const std::string& prompt_path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.conn(), owner.c_str(), prompt_path.c_str(), kPromptIface, "Dismiss", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, bus.timeout_ms(), bus.cancellable(), &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error == nullptr) return;
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  if (!cancelled) return;
  g_dbus_connection_call(bus.conn(), owner.c_str(), prompt_path.c_str(), kPromptIface, "Dismiss",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus.conn(), nullptr, nullptr);
}

// Step 7 of the search: the user is asked to open the keyring, until the deadline.
std::expected<void, std::string> await_prompt(const SessionBus& bus, const std::string& owner,
                                              const std::string& prompt_path, Clock& clock,
                                              Clock::time_point deadline) {
  auto [tx, rx] = unbounded_channel<bool>();
  auto watch = std::make_shared<PromptWatch>();
  watch->conn = bus.conn();
  watch->ctx = g_main_context_new();
  watch->sender.emplace(std::move(tx));
  std::promise<void> subscribed;
  std::thread listener;
  try {
    listener = std::thread(listen_for_completion, watch, owner, prompt_path, &subscribed);
  } catch (const std::exception& e) {
    g_main_context_unref(watch->ctx);
    return std::unexpected(std::string(e.what()));
  }
  subscribed.get_future().wait();
  // Connected after the listener has started: a search cancelled before has no sender left.
  const gulong on_cancel =
      bus.cancellable() == nullptr
          ? 0
          : g_cancellable_connect(bus.cancellable(), G_CALLBACK(on_search_cancelled), watch.get(),
                                  nullptr);
  auto stop_listener = [&] {
    g_cancellable_disconnect(bus.cancellable(), on_cancel);
    watch->stop = true;
    g_main_context_wakeup(watch->ctx);
    listener.join();
    g_main_context_unref(watch->ctx);
  };

  auto shown =
      call(bus, owner, prompt_path, kPromptIface, "Prompt", g_variant_new("(s)", ""), nullptr);
  if (!shown) {
    stop_listener();
    return std::unexpected(std::move(shown.error()));
  }
  std::expected<bool, RecvError> dismissed = rx.blocking_recv_until(clock, deadline);
  if (!dismissed) {
    dismiss_prompt(bus, owner, prompt_path);
    stop_listener();
    return std::unexpected(std::string(kPromptTimedOut));
  }
  stop_listener();
  if (*dismissed) return std::unexpected(std::string("cancelado"));
  return {};
}

SecretProbeOutcome read_item(const SessionBus& bus, const std::string& owner,
                             const SecretAttributes& attributes, const std::string& session_path,
                             const SecretSessionKey& key, Clock& clock,
                             Clock::time_point deadline) {
  const std::string service(kSecretServicePath);
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [attr, value] : attributes) {
    g_variant_builder_add(&dict, "{ss}", attr.c_str(), value.c_str());
  }
  auto found = call(bus, owner, service, kServiceIface, "SearchItems",
                    g_variant_new("(a{ss})", &dict), "(aoao)");
  if (!found) return SecretProbeOutcome::failed("SearchItems: " + found.error());
  Variant unlocked(g_variant_get_child_value(found->get(), 0));
  Variant locked(g_variant_get_child_value(found->get(), 1));

  std::string item;
  if (g_variant_n_children(unlocked.get()) > 0) {
    const gchar* path = nullptr;
    g_variant_get_child(unlocked.get(), 0, "&o", &path);
    item = path;
  } else if (g_variant_n_children(locked.get()) > 0) {
    const gchar* path = nullptr;
    g_variant_get_child(locked.get(), 0, "&o", &path);
    item = path;
    const gchar* items[] = {item.c_str()};
    auto opened = call(bus, owner, service, kServiceIface, "Unlock",
                       g_variant_new("(@ao)", g_variant_new_objv(items, 1)), "(aoo)");
    if (!opened) return SecretProbeOutcome::failed("Unlock: " + opened.error());
    const gchar* prompt_path = nullptr;
    g_variant_get_child(opened->get(), 1, "&o", &prompt_path);
    if (std::string_view(prompt_path) != "/") {
      if (auto asked = await_prompt(bus, owner, prompt_path, clock, deadline); !asked) {
        return SecretProbeOutcome::failed("llavero cerrado: " + asked.error());
      }
    }
  } else {
    return SecretProbeOutcome::not_found();
  }

  auto secret = call(bus, owner, item, kItemIface, "GetSecret",
                     g_variant_new("(o)", session_path.c_str()), "((oayays))");
  if (!secret) return SecretProbeOutcome::failed("GetSecret: " + secret.error());
  Variant inner(g_variant_get_child_value(secret->get(), 0));
  Variant params(g_variant_get_child_value(inner.get(), 1));
  Variant value(g_variant_get_child_value(inner.get(), 2));
  gsize n_params = 0;
  gsize n_value = 0;
  const auto* params_data =
      static_cast<const uint8_t*>(g_variant_get_fixed_array(params.get(), &n_params, 1));
  const auto* value_data =
      static_cast<const uint8_t*>(g_variant_get_fixed_array(value.get(), &n_value, 1));
  auto plain =
      secret_session_decrypt(key, ByteView(params_data, n_params), ByteView(value_data, n_value));
  if (!plain) return SecretProbeOutcome::failed("GetSecret: " + plain.error());
  return SecretProbeOutcome::found(std::move(*plain));
}

SecretProbeOutcome search_provider(const std::string& name, const SecretAttributes& attributes,
                                   std::chrono::nanoseconds limit, Clock& clock,
                                   std::chrono::nanoseconds max_call_timeout,
                                   GCancellable* cancel) {
  const Clock::time_point deadline = clock.now() + limit;
  auto bus = session_bus_connect(std::min(limit, max_call_timeout), cancel);
  if (!bus) return SecretProbeOutcome::failed(std::move(bus.error()));
  if (!dbus_name_owner(*bus, name) && !dbus_name_activatable(*bus, name)) {
    return SecretProbeOutcome::absent();
  }

  // Only the encrypted session: the local key must never cross the bus in the clear.
  SecretSessionDh dh = SecretSessionDh::generate();
  const std::vector<uint8_t>& ours = dh.public_key();
  GVariant* input = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ours.data(), ours.size(), 1);
  auto opened = open_session(
      *bus, name, g_variant_new("(sv)", std::string(kSecretSessionAlgorithm).c_str(), input));
  if (!opened) {
    if (names_missing_service(opened.error())) return SecretProbeOutcome::absent();
    return SecretProbeOutcome::failed("OpenSession: " + opened.error());
  }
  Variant output_box(g_variant_get_child_value(opened->reply.get(), 0));
  Variant output(g_variant_get_variant(output_box.get()));
  const gchar* session = nullptr;
  g_variant_get_child(opened->reply.get(), 1, "&o", &session);
  const std::string session_path = session;

  SecretProbeOutcome outcome;
  if (!g_variant_is_of_type(output.get(), G_VARIANT_TYPE_BYTESTRING)) {
    outcome = SecretProbeOutcome::failed("OpenSession: respuesta inesperada");
  } else {
    gsize n = 0;
    const auto* peer = static_cast<const uint8_t*>(g_variant_get_fixed_array(output.get(), &n, 1));
    auto key = dh.derive_key(ByteView(peer, n));
    if (!key) {
      outcome = SecretProbeOutcome::failed("OpenSession: " + key.error());
    } else {
      outcome = read_item(*bus, opened->owner, attributes, session_path, *key, clock, deadline);
    }
  }
  (void)call(*bus, opened->owner, session_path, kSessionIface, "Close", nullptr, nullptr);
  return outcome;
}

std::shared_ptr<Clock> clock_of(const SecretProbeOptions& options) {
  return options.clock ? options.clock : steady_clock_source();
}

}  // namespace

SessionBus::SessionBus(GDBusConnection* conn, int timeout_ms, GCancellable* cancel)
    : conn_(conn),
      cancel_(cancel != nullptr ? G_CANCELLABLE(g_object_ref(cancel)) : nullptr),
      timeout_ms_(timeout_ms) {}

SessionBus& SessionBus::operator=(SessionBus&& other) noexcept {
  if (this != &other) {
    SessionBus dropped(std::move(*this));
    conn_ = std::exchange(other.conn_, nullptr);
    cancel_ = std::exchange(other.cancel_, nullptr);
    timeout_ms_ = other.timeout_ms_;
  }
  return *this;
}

SessionBus::~SessionBus() {
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (cancel_ != nullptr) g_object_unref(cancel_);
}

std::expected<SessionBus, std::string> session_bus_connect(std::chrono::nanoseconds timeout,
                                                           GCancellable* cancel) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
  if (address == nullptr) return std::unexpected("bus de sesión: " + take_message(error));
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  g_free(address);
  if (conn == nullptr) return std::unexpected("bus de sesión: " + take_message(error));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return SessionBus(conn, timeout_ms(timeout), cancel);
}

std::optional<std::string> dbus_name_owner(const SessionBus& bus, std::string_view name) {
  const std::string text(name);
  if (!g_dbus_is_name(text.c_str())) return std::nullopt;
  Variant reply = call_bus(bus, "GetNameOwner", g_variant_new("(s)", text.c_str()), "(s)");
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return std::string(owner);
}

bool dbus_name_activatable(const SessionBus& bus, std::string_view name) {
  Variant reply = call_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  Variant names(g_variant_get_child_value(reply.get(), 0));
  const gsize n = g_variant_n_children(names.get());
  for (gsize i = 0; i < n; ++i) {
    const gchar* listed = nullptr;
    g_variant_get_child(names.get(), i, "&s", &listed);
    if (name == listed) return true;
  }
  return false;
}

std::vector<std::string> probe_secret_providers(const SecretProbeOptions& options) {
  const EnvLookup& env = options.env ? options.env : EnvLookup(process_env);
  if (std::optional<std::string> probe = env("VELL_SECRET_PROBE"); probe && *probe == "off") {
    return {};
  }
  std::shared_ptr<Clock> clock = clock_of(options);
  using Detected = std::expected<std::vector<std::string>, std::string>;
  auto [tx, rx] = unbounded_channel<Detected>();
  auto started = start_probe_thread(
      [tx = std::move(tx), timeout = options.detect_call_timeout](GCancellable* cancel) mutable {
        tx.send(detect_providers(timeout, cancel));
      });
  if (!started) return {};
  std::expected<Detected, RecvError> got =
      rx.blocking_recv_until(*clock, clock->now() + options.detect_wait);
  // Nobody waits for the detection any more: its calls end now, not at their own timeout.
  if (!got) g_cancellable_cancel(started->get());
  if (!got || !*got) return {};
  return std::move(**got);
}

SecretProbeOutcome probe_secret_provider(std::string_view bus_name,
                                         const SecretAttributes& attributes,
                                         std::chrono::nanoseconds limit,
                                         const SecretProbeOptions& options) {
  std::shared_ptr<Clock> clock = clock_of(options);
  auto [tx, rx] = unbounded_channel<SecretProbeOutcome>();
  auto started = start_probe_thread(
      [tx = std::move(tx), name = std::string(bus_name), attributes, limit, clock,
       max_call = options.max_call_timeout](GCancellable* cancel) mutable {
        tx.send(search_provider(name, attributes, limit, *clock, max_call, cancel));
      });
  if (!started) return SecretProbeOutcome::failed(std::move(started.error()));
  std::expected<SecretProbeOutcome, RecvError> got =
      rx.blocking_recv_until(*clock, clock->now() + limit + options.provider_grace);
  if (!got) {
    // Nobody waits for the search any more: its calls (and an unanswered prompt) end now, not
    // at their own timeout.
    g_cancellable_cancel(started->get());
    return SecretProbeOutcome::failed(std::string(kTimedOut));
  }
  return std::move(*got);
}

void wait_for_secret_probe_threads() { ProbeThreads::get().join_all(false); }

}  // namespace vell
