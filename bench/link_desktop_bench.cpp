// The application's link service with 200 sticky notes on a private session bus: note.sticky.put
// and note.sticky.list from a caller verified as the dock (this program, named by the dock's
// manifest), beside the same run's note.pinned round trip (the bus floor); accepting an incoming
// note with 20 attachments of 1 MiB beside copying those files; and `sticky_set_text` at
// 2,000 × 2,000 lines, with its extra memory. Without DBUS_SESSION_BUS_ADDRESS it starts itself
// again under dbus-run-session.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "bench/bench_support.hpp"
#include "desktop/shell/link.hpp"
#include "desktop/shell/link_handler.hpp"
#include "desktop/shell/link_pending.hpp"
#include "desktop/shell/sessions.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/sticky/sticky.hpp"
#include "engine/sticky/sticky_text.hpp"
#include "link/folder.hpp"
#include "link/transit.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

// The calls below come from this process, so the dock's manifest has to name this very program for
// them to be verified as the dock's.
const fs::path kSelf = fs::read_symlink("/proc/self/exe");

// Ends the program, so callers may use a result right after checking it. The length is passed to
// the format because a string_view need not end in NUL.
[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "link_desktop_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// A data folder with one open account as the sticky account, the link folder with this
// program as the dock's manifest, and the service on the bus.
struct World {
  bench::BenchDir data;
  bench::BenchDir link;
  SharedAppState state;
  std::shared_ptr<AccountSession> session;
  AppContext ctx;

  World() {
    ::setenv("TESSARI_LINK_DIR", link.path().c_str(), 1);
    // Written before the service starts, so the dock is known from the first call on.
    Manifest dock;
    dock.app = "dock";
    dock.version = "1";
    dock.exe = kSelf.string();
    if (!write_manifest_file(dock, link.path() / "apps")) fail("manifest");
    auto store = app_file_from_json(data.path());
    if (!store) fail(store.error());
    RuntimeOptions options;
    options.thread_name = "bench-link";
    options.workers = 2;
    auto runtime = Runtime::build(std::move(options));
    if (!runtime) fail(runtime.error());
    auto [sender, receiver] = unbounded_channel<std::string>();
    state = std::make_shared<AppState>(
        *runtime, std::move(*store), std::chrono::steady_clock::now(), nullptr, std::move(sender));
    ctx.state = state;
    // Opens the repository behind a lock, as the session and the link service share it. Whatever
    // goes wrong is reported as Kind::Other with the original error text.
    ctx.services.open_account_repo =
        [](const fs::path& folder,
           std::string_view name) -> std::expected<SharedRepo, RepoOpenError> {
      auto repo = repo_open(folder, std::nullopt, name);
      if (!repo) return std::unexpected(RepoOpenError{RepoOpenError::Kind::Other, repo.error()});
      return std::make_shared<Guarded<Repo>>(std::move(*repo));
    };
    auto entry = app_add_account(state->store, "bench");
    if (!entry) fail(entry.error());
    // The account has to be in the store first, since the session is opened by the id that adding
    // it gave out.
    auto opened = open_account_session(ctx, entry->id);
    if (!opened) fail(opened.error());
    session = *opened;
    (void)set_sticky_account(state->store, entry->id);
    // The context is set before the service starts, so a message that arrives at once finds the
    // application state.
    set_link_context(AppHandle(), state);
    start_link_service(state->runtime);
    // The start reports nothing here, so whether the service is up has to be asked separately.
    if (!link_service_running()) fail("no service");
  }
};

// Built on first use and shared by all benchmarks here. It is never deleted, so its runtime and
// service stay up until the process ends.
World& world() {
  static World* w = new World();
  return *w;
}

// Sends one message to the service over the bus and returns the text of its reply. No answer
// within ten seconds, or an error, ends the program.
std::string handle(GDBusConnection* c, const std::string& text) {
  GVariant* answer = g_dbus_connection_call_sync(c, "com.tessaridge.Note1", "/com/tessaridge/Link1",
                                                 "com.tessaridge.Link1", "Handle",
                                                 g_variant_new("(s)", text.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (!answer) fail("Handle");
  const gchar* out = nullptr;
  // The & borrows the string from answer instead of copying it, so reply has to be made before
  // answer is released.
  g_variant_get(answer, "(&s)", &out);
  std::string reply = out;
  g_variant_unref(answer);
  return reply;
}

// Puts the parts together without escaping, so from and action must hold no quotes or backslashes
// and payload must already be JSON. With "dock", "note.pinned" and "{}" the text ends in
// "action":"note.pinned","payload":{}}.
std::string message(std::string_view from, std::string_view action, const std::string& payload) {
  return R"({"v":1,"id":"bench-0001","from":")" + std::string(from) + R"(","action":")" +
         std::string(action) + R"(","payload":)" + payload + "}";
}

void fill_notes() {
  // Several benchmarks call this, and the library may run a benchmark function more than once; the
  // flag keeps the notes from being put again.
  static bool done = false;
  if (done) return;
  done = true;
  // Held for the whole loop and released on return, before the caller sends a message that needs
  // the repository.
  auto repo = world().session->repository->lock();
  for (int i = 0; i < 200; ++i) {
    // Starting at 1000 keeps every id at four digits: i = 0 gives bench-note-1000 and i = 199
    // gives bench-note-1199.
    auto put = sticky_put(*repo, "Sticky notes", "bench-note-" + std::to_string(1000 + i),
                          "Note " + std::to_string(i) + "\n- [ ] one\n- two\nthree", std::nullopt,
                          std::nullopt);
    if (!put) fail(put.error());
  }
}

void BM_PinnedRoundTrip(benchmark::State& state) {
  // Called for its effect: the service has to be up before the first message is sent.
  world();
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string text = message("dock", "note.pinned", "{}");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(handle(c, text));
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  bench::percentile_counters(state, ms);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
}
BENCHMARK(BM_PinnedRoundTrip)->UseRealTime()->Iterations(300);

void BM_StickyList200(benchmark::State& state) {
  fill_notes();
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string text = message("dock", "note.sticky.list", "{}");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply = handle(c, text);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    // Checked after the sample is taken, so the search is not in the percentiles. It matches exact
    // text and relies on the reply having no space after the colon.
    if (reply.find(R"("ok":true)") == std::string::npos) fail(reply);
  }
  bench::percentile_counters(state, ms);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
}
BENCHMARK(BM_StickyList200)->UseRealTime()->Iterations(100);

void BM_StickyPut200(benchmark::State& state) {
  fill_notes();
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  uint64_t rev = 0;
  {
    // The lock is limited to this block. Held into the loop, it would block the service, whose put
    // needs the same repository.
    auto repo = world().session->repository->lock();
    rev = sticky_find(*repo, *find_sticky_root(*repo), "bench-note-1100")->rev;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // n makes the text differ in each pass, so every put is a real change. base_rev has to be the
    // revision from the last reply, or the put counts as a conflict and ends the run. The \n in
    // this raw literal stays an escape for the JSON reader to decode.
    const std::string text =
        message("dock", "note.sticky.put",
                R"({"id":"bench-note-1100","text":"Note 100\n- [ ] one\n- two\nthree )" +
                    std::to_string(n++) + R"(","base_rev":)" + std::to_string(rev) + "}");
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply = handle(c, text);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    auto parsed = json_from_slice(reply);
    const JsonValue* r = parsed ? parsed->get("result") : nullptr;
    // A conflict value that is not a boolean is taken as a conflict.
    if (!r || !r->get("rev") || r->get("conflict")->bool_or(true)) fail(reply);
    rev = r->get("rev")->raw_uint();
  }
  bench::percentile_counters(state, ms);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
}
BENCHMARK(BM_StickyPut200)->UseRealTime()->Iterations(100);

// Twenty files of 1 MiB in the transit folder, sent as one note and accepted; beside copying
// the same files.
void BM_Accept20x1MiB(benchmark::State& state) {
  World& w = world();
  std::vector<fs::path> files;
  std::string bytes(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    // A different first byte, 'a' to 't', gives each file its own content, so equal data cannot be
    // stored once for all twenty.
    bytes[0] = static_cast<char>('a' + i);
    auto put = put_file_in_transit("bench", "f" + std::to_string(i) + ".bin", bytes);
    if (!put) fail("transit");
    files.push_back(*put);
  }
  std::string payload = R"({"title":"Bench","body_md":"text","attachments":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    // A comma goes before every entry but the first. The path is inserted unescaped, so it must
    // contain no quotes or backslashes.
    payload += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) +
               R"(.bin","mime":"application/octet-stream","path":")" + files[i].string() + R"("})";
  }
  payload += "]}";
  // The lock lives only until the end of this statement, so it is free again when the note is
  // accepted.
  std::string personal = w.session->repository->lock()->personal_space;
  const JsonValue parent = json_from_slice(R"({"t":"space","id":")" + personal + R"("})").value();
  std::vector<double> accept_ms;
  std::vector<double> copy_ms;
  int n = 0;
  // The loop's own time also covers handling, copying and clean-up, so accept and copy are told
  // apart only by the counters. Every pass uses the same twenty files, which works only while
  // accepting leaves them in transit.
  for (auto _ : state) {
    Message m = new_message("mail", "note.create", json_from_slice(payload).value());
    // Accepting finds the pending note by this id, so each pass needs one of its own.
    m.id = "bench-accept-" + std::to_string(n++);
    // Calls the handler directly instead of over the bus, with an empty caller, and outside the
    // measured span.
    Reply reply = handle_link_message(m, LinkCaller{});
    if (!reply.ok) fail(reply.error->msg);
    const auto t0 = std::chrono::steady_clock::now();
    auto made = accept_pending_note(*w.state, w.session->account_id, m.id, parent, "Bench");
    accept_ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    if (!made) fail(made.error());
    const fs::path copies = w.data.path() / "copies";
    fs::create_directories(copies);
    // The span includes the sync after the loop, so the copies are timed down to the disk. sync
    // covers the whole system, so other pending writes count as well.
    const auto t1 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
      fs::copy_file(files[i], copies / files[i].filename(), fs::copy_options::overwrite_existing);
    }
    ::sync();
    copy_ms.push_back(Ms(std::chrono::steady_clock::now() - t1).count());
    fs::remove_all(copies);
  }
  bench::percentile_counters(state, accept_ms);
  // copy_ms does not go through percentile_counters, so it is sorted here before its median is
  // taken.
  std::sort(copy_ms.begin(), copy_ms.end());
  state.counters["copy_p50_ms"] = bench::percentile(copy_ms, 0.50);
}
BENCHMARK(BM_Accept20x1MiB)->UseRealTime()->Iterations(10);

// A note page of 2,000 lines rewritten with 2,000 lines of which every tenth changed.
void BM_SetText2000(benchmark::State& state) {
  World& w = world();
  std::string page;
  std::string old_text = "Big";
  std::string new_text = "Big";
  for (int i = 0; i < 2000; ++i) {
    old_text += "\nline " + std::to_string(i);
    new_text += "\nline " + std::to_string(i) + (i % 10 == 0 ? " changed" : "");
  }
  std::vector<double> ms;
  size_t peak_extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto repo = w.session->repository->lock();
      // Each pass rewrites a fresh note: the number of samples so far gives bench-big-1000, then
      // bench-big-1001. These notes stay in the account, which is a reason to keep this benchmark
      // after those with 200 notes.
      auto put = sticky_put(*repo, "Sticky notes", "bench-big-" + std::to_string(ms.size() + 1000),
                            old_text, std::nullopt, std::nullopt);
      if (!put) fail(put.error());
      page = put->page_id;
    }
    state.ResumeTiming();
    // The lock from the setup block has been released by now; taking it again is in the loop's
    // time but not in the samples.
    auto repo = w.session->repository->lock();
    // Read before and after the call, so the difference is memory still held when it returns, not
    // the peak while it runs.
    const struct mallinfo2 before = mallinfo2();
    const auto t0 = std::chrono::steady_clock::now();
    auto set = sticky_set_text(*repo, page, new_text);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    const struct mallinfo2 after = mallinfo2();
    if (!set) fail(set.error());
    // The counts are unsigned, so the subtraction would wrap to a huge number if less memory were
    // in use afterwards.
    if (after.uordblks > before.uordblks)
      peak_extra = std::max(peak_extra, after.uordblks - before.uordblks);
  }
  bench::percentile_counters(state, ms);
  // The line table alone: (W + 1) × (Y + 1) cells of four bytes.
  state.counters["table_MiB"] = 2001.0 * 2001.0 * 4 / (1 << 20);
  // The largest growth of any pass, as measured. table_MiB is plain arithmetic, about 15.3, and
  // stands beside it for comparison.
  state.counters["kept_MiB"] = static_cast<double>(peak_extra) / (1 << 20);
}
BENCHMARK(BM_SetText2000)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vell

int main(int argc, char** argv) {
  // Runs first because a restart needs the complete argv, from which Initialize removes the
  // benchmark flags, and because the bus address has to be set before World starts the service.
  vell::bench::run_on_private_bus(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Also skips static destructors, which would otherwise run while the runtime's threads are still
  // alive.
  std::_Exit(0);  // the service's connection is never torn down
}
