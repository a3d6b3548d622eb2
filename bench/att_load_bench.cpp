// `page_get` through the application's command dispatcher while the attachment server is busy:
// first idle, then with 100 ranged requests for a 16 MiB attachment kept in flight (each one
// answered starts the next, as a video being scrubbed or many pictures loading would). Prints
// p50 and p95 of both and their ratio; the goal is a loaded p95 within 1.5 times the idle one.
//   att_load_bench [calls] [in flight]     (defaults 1000 and 100)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/sessions.hpp"
#include "desktop/shell/startup.hpp"
#include "engine/appdata/app_file.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Fail {
  [[noreturn]] explicit Fail(const std::string& what) {
    std::fprintf(stderr, "att_load_bench: %s\n", what.c_str());
    std::exit(1);
  }
};

// One `page_get` from invoke to its answer, in milliseconds.
double timed_page_get(CommandDispatcher& dispatcher, const std::string& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  IpcCall call;
  call.command = "page_get";
  call.body = body;
  IpcReply reply([&](bool success, std::string) {
    std::lock_guard lock(mu);
    done = true;
    ok = success;
    cv.notify_one();
  });
  const auto t0 = Clock::now();
  if (!dispatcher.invoke(call, reply)) Fail("page_get is not a command");
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!ok) Fail("page_get failed");
  return ms;
}

struct Percentiles {
  double p50;
  double p95;
};

Percentiles measure(CommandDispatcher& dispatcher, const std::string& body, size_t calls) {
  std::vector<double> ms;
  ms.reserve(calls);
  for (size_t i = 0; i < calls; ++i) ms.push_back(timed_page_get(dispatcher, body));
  std::sort(ms.begin(), ms.end());
  return {percentile(ms, 0.50), percentile(ms, 0.95)};
}

// Keeps `width` ranged requests in flight until stopped; counts the answers.
class RangeLoad {
 public:
  RangeLoad(AppContext ctx, AttRequest request) : ctx_(std::move(ctx)), request_(request) {}

  void start(size_t width) {
    for (size_t i = 0; i < width; ++i) next(i);
  }
  // Waits until every request still out has answered.
  void stop() {
    stopping_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_ == 0; });
  }
  size_t answered() const { return answered_; }
  size_t failed() const { return failed_; }

 private:
  void next(size_t i) {
    {
      std::lock_guard lock(mu_);
      ++out_;
    }
    AttRequest request = request_;
    // Spread over the file, each a full 4 MiB span.
    request.range = "bytes=" + std::to_string((i * 1'048'576) % (12 * 1'048'576)) + "-";
    spawn_serve_attachment(ctx_, std::move(request), AttResponder([this, i](AttAnswer answer) {
                             if (answer.status != 206) ++failed_;
                             ++answered_;
                             if (!stopping_) next(i + 1);
                             std::lock_guard lock(mu_);
                             --out_;
                             cv_.notify_all();
                           }));
  }

  AppContext ctx_;
  AttRequest request_;
  std::atomic<bool> stopping_ = false;
  std::atomic<size_t> answered_ = 0;
  std::atomic<size_t> failed_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t out_ = 0;
};

int run(size_t calls, size_t width) {
  BenchDir dir;
  auto store = app_file_from_json(dir.path());
  if (!store) Fail(store.error());
  auto runtime = build_sync_runtime();
  if (!runtime) Fail(runtime.error());
  auto [sender, receiver] = unbounded_channel<std::string>();
  auto state = std::make_shared<AppState>(*runtime, std::move(*store), Clock::now(), nullptr,
                                          std::move(sender));
  AppContext ctx;
  ctx.state = state;
  // The account's database without the desktop keyring: the bench measures serving, not
  // unlocking.
  ctx.services.open_account_repo =
      [](const std::filesystem::path& folder,
         std::string_view name) -> std::expected<SharedRepo, RepoOpenError> {
    auto repo = repo_open(folder, std::nullopt, name);
    if (!repo) return std::unexpected(RepoOpenError{RepoOpenError::Kind::Other, repo.error()});
    return std::make_shared<Guarded<Repo>>(std::move(*repo));
  };
  auto entry = app_add_account(state->store, "bench");
  if (!entry) Fail(entry.error());
  auto session = open_account_session(ctx, entry->id);
  if (!session) Fail(session.error());

  std::string page;
  std::string attachment;
  {
    auto repo = (*session)->repository->lock();
    page = create_paragraph_page(*repo, 200);
    std::vector<uint8_t> bytes(16 * 1'048'576);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    auto added = repo_add_attachment(*repo, page, "clip.mp4", "video/mp4", bytes_reader(bytes),
                                     std::nullopt, std::nullopt);
    if (!added) Fail(added.error());
    attachment = added->id;
    if (!repo_flush_all(*repo)) Fail("flush");
  }

  auto dispatcher = make_app_dispatcher(state);
  if (!dispatcher) Fail(dispatcher.error());
  const std::string body = R"({"account":")" + entry->id + R"(","id":")" + page + R"("})";
  // Warm: the page document, the file's pages in the page cache.
  measure(**dispatcher, body, 20);

  const Percentiles idle = measure(**dispatcher, body, calls);
  RangeLoad load(ctx, AttRequest{entry->id, page, attachment, std::nullopt});
  load.start(width);
  const Percentiles busy = measure(**dispatcher, body, calls);
  load.stop();

  std::printf("page_get idle                 p50 %7.3f ms  p95 %7.3f ms  (n=%zu)\n", idle.p50,
              idle.p95, calls);
  std::printf(
      "page_get, %3zu ranges in flight p50 %7.3f ms  p95 %7.3f ms  (%zu ranges of 4 MiB "
      "answered, %zu failed)\n",
      width, busy.p50, busy.p95, load.answered(), load.failed());
  std::printf("loaded p95 / idle p95         %.2f  (goal 1.5 or less)\n", busy.p95 / idle.p95);
  dispatcher->reset();
  (*runtime)->shutdown();
  return load.failed() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vell::bench

int main(int argc, char** argv) {
  const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t width = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  return vell::bench::run(calls, width);
}
