#include "desktop/shell/link.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/link_handler.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/threads/threads.hpp"
#include "engine/base/log.hpp"
#include "engine/base/runtime.hpp"
#include "engine/sticky/sticky.hpp"
#include "link/folder.hpp"
#include "link/transit.hpp"
#include "link/transport/client.hpp"
#include "link/transport/server.hpp"

namespace vell {

namespace {

struct Cell {
  std::mutex mu;
  bool set = false;
  std::weak_ptr<AppShell> shell;
  SharedAppState state;
};

Cell& link_cell() {
  static Cell* c = new Cell();
  return *c;
}

// The server lives until the process ends; its connection is what `link_connection` gives.
std::atomic<GDBusConnection*> g_connection{nullptr};
std::mutex g_server_mu;
std::unique_ptr<LinkServer>* g_server = nullptr;

void emit_changed(std::string_view topic) {
  GDBusConnection* connection = g_connection.load();
  if (connection == nullptr) return;
  (void)emit_link_changed(connection, topic);
}

}  // namespace

void set_link_context(const AppHandle& app, SharedAppState state) {
  Cell& c = link_cell();
  std::lock_guard lock(c.mu);
  if (c.set) return;
  c.set = true;
  c.shell = app.shell;
  c.state = std::move(state);
}

std::optional<LinkContext> link_context() {
  Cell& c = link_cell();
  std::lock_guard lock(c.mu);
  if (!c.set || !c.state) return std::nullopt;
  return LinkContext{AppHandle(c.shell.lock()), c.state};
}

void forget_link_context_for_tests() {
  Cell& c = link_cell();
  std::lock_guard lock(c.mu);
  c.set = false;
  c.shell.reset();
  c.state.reset();
  g_connection.store(nullptr);
}

GDBusConnection* link_connection() { return g_connection.load(); }

bool link_service_running() { return link_connection() != nullptr; }

void start_link_service(std::shared_ptr<Runtime> runtime, std::optional<std::string> bus_address) {
  const LinkApp* app = find_app("note");
  if (app == nullptr) {
    log_info(kLinkLogTarget, "link: sin servidor ({})", "unknown_app");
    return;
  }
  std::weak_ptr<Runtime> weak = runtime;
  LinkJobRunner runner = [weak](std::function<void()> job) {
    if (std::shared_ptr<Runtime> rt = weak.lock()) {
      rt->spawn_blocking(std::move(job));
    } else {
      job();
    }
  };
  auto server =
      LinkServer::start(*app, note_link_handler(), std::move(runner), std::move(bus_address));
  if (!server) {
    log_info(kLinkLogTarget, "link: sin servidor ({})", link_error_code(server.error()));
    return;
  }
  std::lock_guard lock(g_server_mu);
  if (g_connection.load() != nullptr) return;  // the first service stays; this one is dropped
  log_info(kLinkLogTarget, "link: servidor del contrato listo");
  g_connection.store((*server)->connection());
  // Never freed: incoming calls may be served until the process ends.
  g_server = new std::unique_ptr<LinkServer>(std::move(*server));
}

void link_startup(const AppHandle& app, SharedAppState state) {
  set_link_context(app, state);
  std::vector<std::string> actions(kLinkActions.begin(), kLinkActions.end());
  auto manifest = register_manifest(kLinkAppId, kLinkAppVersion, actions);
  if (manifest) {
    if (auto saved = save_manifest(*manifest)) {
      log_info(kLinkLogTarget, "link: manifiesto {}", saved->string());
    } else {
      log_warn(kLinkLogTarget, "link: sin manifiesto ({})", link_error_code(saved.error()));
    }
  } else {
    log_warn(kLinkLogTarget, "link: sin manifiesto ({})", link_error_code(manifest.error()));
  }
  clean_transit_dir(std::chrono::seconds(kLinkTransitMaxAgeSeconds));
  if (state && state->runtime) {
    std::shared_ptr<Runtime> runtime = state->runtime;
    runtime->spawn_blocking([runtime] { start_link_service(runtime); });
  }
}

void serve_link_file(const AppHandle&, std::string_view path) {
  auto message = read_link_file(std::filesystem::path(std::string(path)));
  if (!message) {
    log_warn(kLinkLogTarget, "link: --link rechazado ({})", link_error_code(message.error()));
    return;
  }
  LinkCaller caller;
  caller.channel = LinkChannel::link_file;
  Reply reply =
      handle_incoming_message(kLinkApp, message_to_json(*message), caller, *note_link_handler());
  log_info(kLinkLogTarget, "link: --link {} → ok={}", message->action, reply.ok);
}

void notify_pinned_changed() { emit_changed("note.pinned"); }

std::atomic<uint64_t>& sticky_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

boost::asio::awaitable<void> notify_sticky_changed(uint64_t generation) {
  Runtime* runtime = Runtime::current();
  if (runtime != nullptr) {
    co_await sleep_for(runtime->clock(), kStickySignalQuiet);
  }
  if (sticky_generation().load() == generation) emit_changed("note.sticky");
}

StickyServices link_sticky_services() {
  StickyServices services;
  services.find_sticky_root = [](Repo& repo) { return find_sticky_root(repo); };
  services.page_is_or_under = [](Repo& repo, std::string_view root, std::string_view page) {
    return page_is_or_under(repo, root, page);
  };
  services.link_service_running = [] { return link_service_running() && link_context(); };
  services.sticky_change_counter = &sticky_generation();
  services.announce_sticky_change = [](uint64_t value) { return notify_sticky_changed(value); };
  return services;
}

std::expected<LinkCallOutcome, std::string> run_link_call(std::string app, Message message) {
  std::expected<LinkCallOutcome, std::string> result =
      std::unexpected(std::string("link: hilo caído"));
  std::thread thread([&] {
    try {
      result = link_request_thread<LinkCallOutcome>(
          build_link_runtime, [&]() -> boost::asio::awaitable<LinkCallOutcome> {
            co_return send_link_message(app, message);
          });
    } catch (...) {
      result = std::unexpected(std::string("link: hilo caído"));
    }
  });
  thread.join();
  return result;
}

}  // namespace vell
