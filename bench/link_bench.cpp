// The inter-app link on a private session bus: `Handle` of note.pinned from a verified caller
// (17 manifests, then 100) beside a bare GDBus echo call on the same bus, and
// `send_link_message` to a running fake sibling, its fresh connection included, beside a bare
// connect-and-echo. Run under its own bus: without DBUS_SESSION_BUS_ADDRESS it starts itself
// again under dbus-run-session.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "bench/bench_support.hpp"
#include "link/folder.hpp"
#include "link/transport/client.hpp"
#include "link/transport/server.hpp"

// Handed to posix_spawn below, so the fake sibling inherits the link folder set with setenv and
// the address of the private bus.
extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;

// The real path of this program, resolved before main runs. It serves as mail's program in the
// manifests and as the starting point for finding the fake sibling.
const fs::path kSelf = fs::read_symlink("/proc/self/exe");

// Answers every message with an empty list, so the handler itself adds next to nothing to the
// measured round trip.
class Pinned : public LinkHandler {
 public:
  Reply handle(const Message& message, const LinkCaller&) override {
    JsonObject result;
    result.push_back_unchecked("pinned", JsonValue(JsonArray{}));
    return reply_ok(message, JsonValue(std::move(result)));
  }
};

// The link folder with this program as mail's manifest, the other apps' programs, and junk
// manifests up to `count` files.
void fill_apps(const fs::path& root, size_t count) {
  // Starts from an empty folder, so that leftover manifests cannot push the number of files above
  // count.
  fs::remove_all(root / "apps");
  for (const LinkApp& app : link_apps()) {
    Manifest m;
    m.app = std::string(app.id);
    m.version = "1";
    // The benchmark calls from its own process, so mail has to name this program for the caller to
    // be identified as mail. The other apps name a different program and cannot match it.
    m.exe = app.id == "mail" ? kSelf.string() : "/bin/sh";
    (void)write_manifest_file(m, root / "apps");
  }
  // Counting starts at the number of known apps, so the total comes to count; a count at or below
  // that number adds nothing. Index 20 writes x20.json for app "x20". An ofstream creates no
  // directories, so the apps folder has to exist by now.
  for (size_t i = link_apps().size(); i < count; ++i) {
    std::ofstream(root / "apps" / ("x" + std::to_string(i) + ".json"))
        << R"({"v":1,"app":"x)" << i << R"(","version":"1","exe":"/bin/sh"})";
  }
}

// Runs the server's job at once on the calling thread, so no queue or extra thread switch is added
// to the time.
void run_inline(std::function<void()> job) { job(); }

// An echo object on a connection served by a thread of its own.
class EchoService {
 public:
  EchoService() {
    // Started in the constructor's body, when the fields declared after thread_ already have their
    // initial values; the thread fills them in and the constructor waits for it.
    thread_ = std::thread([this] {
      context_ = g_main_context_new();
      // Has to come before the object is registered: GDBus delivers method calls in the context
      // that is the thread default at registration, and this is the one that loop_ runs.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      // A connection of its own rather than the shared one from g_bus_get_sync, so the echo is a
      // separate peer and each call passes through the bus daemon.
      connection_ = g_dbus_connection_new_for_address_sync(
          std::getenv("DBUS_SESSION_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='bench.Echo'><method name='Echo'>"
          "<arg type='s' direction='in'/><arg type='s' "
          "direction='out'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
            // Echo takes and returns one string, so the argument tuple already has the type of the
            // answer.
            g_dbus_method_invocation_return_value(invocation, g_variant_ref(parameters));
          },
          nullptr,
          nullptr,
          {nullptr}};
      g_dbus_connection_register_object(connection_, "/bench", node->interfaces[0], &vtable,
                                        nullptr, nullptr, nullptr);
      // The name is requested after the object is registered, so a caller that finds the name also
      // finds the object.
      g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName",
                                  g_variant_new("(su)", "bench.Echo", 4u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // Set before the loop runs. A call that arrives in between waits in the context until the
      // loop picks it up.
      ready_.set_value();
      g_main_loop_run(loop_);
    });
    ready_.get_future().wait();
  }
  ~EchoService() {
    // The quit runs as a source inside the loop. Called directly from this thread, it could come
    // before g_main_loop_run has begun and be lost, and join would then wait forever.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the context, loop and connection until it ends, so they are released only
    // after the join.
    thread_.join();
    // Gives the name back for the next echo service.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  std::promise<void> ready_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// Blocks for up to ten seconds. Returns a variant that the caller must unref, or null on failure;
// the error itself is dropped.
GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
               const char* method, const std::string& text) {
  return g_dbus_connection_call_sync(c, dest, path, iface, method,
                                     g_variant_new("(s)", text.c_str()), nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
}

// Names mail as the sender, matching the manifest that points at this program. The echo benchmarks
// send the same text, so the message size is equal on both sides of the comparison.
const std::string kPinned = R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.pinned"})";

void BM_HandleVerified(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TESSARI_LINK_DIR", dir.path().c_str(), 1);
  fill_apps(dir.path(), static_cast<size_t>(state.range(0)));
  // The link folder is set and filled before the server starts. dir is declared earlier than
  // server and so outlives it.
  auto server = LinkServer::start(*find_app("note"), std::make_shared<Pinned>(), run_inline);
  if (!server) std::abort();
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    GVariant* answer = call(c, "com.tessaridge.Note1", "/com/tessaridge/Link1",
                            "com.tessaridge.Link1", "Handle", kPinned);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) std::abort();
    g_variant_unref(answer);
  }
  // The per-call samples give the percentiles, which a mean over the loop would hide. The fixed
  // iteration count sets how many samples there are.
  bench::percentile_counters(state, ms);
}
BENCHMARK(BM_HandleVerified)->Arg(17)->Arg(100)->UseRealTime()->Iterations(2000);

// The blocking part of one verified call on its own: the manifests listed and the caller
// identified (this process, mail's program).
void BM_IdentifyCaller(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TESSARI_LINK_DIR", dir.path().c_str(), 1);
  fill_apps(dir.path(), static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    LinkCaller caller = identify_caller_by_pid(LinkChannel::dbus_call, ::getpid());
    // Stops the run if the caller is not recognised, so a failed identification is never reported
    // as a fast one.
    if (caller.verified_app != "mail") std::abort();
  }
}
BENCHMARK(BM_IdentifyCaller)->Arg(17)->Arg(100);

void BM_BareEcho(benchmark::State& state) {
  EchoService echo;
  // The same kind of shared connection as in BM_HandleVerified, so the difference between the two
  // is the server's own work.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    GVariant* answer = call(c, "bench.Echo", "/bench", "bench.Echo", "Echo", kPinned);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) std::abort();
    g_variant_unref(answer);
  }
  bench::percentile_counters(state, ms);
}
BENCHMARK(BM_BareEcho)->UseRealTime()->Iterations(2000);

void BM_SendToRunningSibling(benchmark::State& state) {
  bench::BenchDir dir;
  ::setenv("TESSARI_LINK_DIR", dir.path().c_str(), 1);
  // Two levels up from this program and into link: for build/bench/link_bench that is
  // build/link/fake_sibling.
  const fs::path fake = kSelf.parent_path().parent_path() / "link" / "fake_sibling";
  Manifest m;
  m.app = "mail";
  m.version = "1";
  m.exe = fake.string();
  (void)write_manifest_file(m, dir.path() / "apps");
  const std::string record = (dir.path() / "record").string();
  std::vector<std::string> args = {fake.string(), "serve", "mail", "ok", record};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn has
  // returned. The list has to end with a null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, fake.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  while (!fs::exists(record + ".ready")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> ms;
  for (auto _ : state) {
    // A new message for each pass, built before the clock starts.
    const Message message = new_message("note", "mail.compose", JsonValue::object());
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = send_link_message("mail", message);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!reply || !reply->ok) std::abort();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  bench::percentile_counters(state, ms);
}
BENCHMARK(BM_SendToRunningSibling)->UseRealTime()->Iterations(300);

void BM_BareConnectAndEcho(benchmark::State& state) {
  EchoService echo;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Opens a new connection in every pass, where g_bus_get_sync would return the shared one.
    // Connecting, the call and closing all fall inside the measured span.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GVariant* answer = call(c, "bench.Echo", "/bench", "bench.Echo", "Echo", kPinned);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) std::abort();
    g_variant_unref(answer);
  }
  bench::percentile_counters(state, ms);
}
BENCHMARK(BM_BareConnectAndEcho)->UseRealTime()->Iterations(300);

}  // namespace
}  // namespace vell

int main(int argc, char** argv) {
  // Comes before Initialize, which removes the benchmark flags it recognises from argv; a restart
  // under a private bus still needs them.
  vell::bench::run_on_private_bus(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
