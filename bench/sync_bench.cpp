// The sync pass against the sync server program on loopback, so that the figures are the
// client's own: a pass with nothing new over 50 spaces and 10,000 documents beside the same
// requests sent bare on the kept connection, and 20,000 queued changes pushed beside sealing
// them alone, with the resident memory around the push. A main of its own: it prints the
// figures and the goals beside them.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/proc_stat.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/transport_request.hpp"
#include "engine/testing/sync_harness.hpp"

// Handed to posix_spawn so that the server starts with this process's environment.
extern char** environ;

using namespace vell;
using namespace vell::testing;
using Wall = std::chrono::steady_clock;

namespace {

double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A running total, so callers read it before and after a step and subtract. An unreadable stat
// counts as 0.
double own_cpu_ms() {
  auto s = bench::read_proc_stat("/proc/self/stat", getpid());
  return s ? s->cpu_ms : 0;
}

// Takes its own copy, so sorting leaves the caller's list in order. The list must not be empty;
// seven rounds give index 3, the true middle, while an even count gives the upper of the two
// middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Skips the six characters of the label; atol then passes over the blanks and stops at the unit,
// so "VmRSS:  5120 kB" gives 5120. Without such a line the answer is 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// `vell_sync_test_server --control` as a child process: its URL and pin, and its request log.
class ServerProcess {
 public:
  // Returns only once the server has announced both its URL and its pin, so the harness can
  // connect straight away.
  explicit ServerProcess(const std::filesystem::path& state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own input, it would
    // never see that input end, and the destructor's waitpid would hang.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string dir = state.string();
    std::vector<char*> argv{
        const_cast<char*>(VELL_SYNC_SERVER),      const_cast<char*>("--state"),   dir.data(),
        const_cast<char*>("--open-registration"), const_cast<char*>("--control"), nullptr};
    if (posix_spawn(&pid_, VELL_SYNC_SERVER, &fa, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    // With the child's output end still open here, a server that died early would leave read_line
    // blocked instead of at end of file.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // The two lines may come in either order. If the server exits first, read_line gives empty
    // strings and the check below aborts.
    for (int i = 0; i < 2; ++i) {
      std::string line = read_line();
      if (line.starts_with("url ")) url_ = line.substr(4);
      if (line.starts_with("pin ")) pin_ = line.substr(4);
    }
    if (url_.empty() || pin_.empty()) std::abort();
  }
  ~ServerProcess() {
    fclose(to_);  // its input ends: it stops
    int status = 0;
    // Reaps the child before its output pipe is closed, so anything it writes while stopping still
    // has a reader.
    waitpid(pid_, &status, 0);
    fclose(from_);
  }
  const std::string& url() const { return url_; }
  const std::string& pin() const { return pin_; }
  // The processor time the server has used so far.
  double cpu_ms() const {
    auto s = bench::read_proc_stat("/proc/" + std::to_string(pid_) + "/stat", pid_);
    return s ? s->cpu_ms : 0;
  }

  // Just enough of a logged request to send it again.
  struct Call {
    std::string method;
    std::string target;
  };
  // The requests served since the last call.
  std::vector<Call> calls() {
    std::fputs("calls\n", to_);
    // Without the flush the command would sit in the stdio buffer while read_line waits for an
    // answer to it.
    std::fflush(to_);
    std::vector<Call> out;
    for (std::string line = read_line(); line != "end"; line = read_line()) {
      // Drops a five-character prefix and the last field. In "call GET /v2/me 200", a is 8 and b
      // is 15, which gives "GET" and "/v2/me".
      size_t a = line.find(' ', 5);
      size_t b = line.rfind(' ');
      out.push_back({line.substr(5, a - 5), line.substr(a + 1, b - a - 1)});
    }
    return out;
  }

 private:
  // The newline is dropped, so a blank line and end of file both come back as an empty string.
  std::string read_line() {
    std::string line;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) {
      line.push_back(static_cast<char>(c));
    }
    return line;
  }

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string url_;
  std::string pin_;
};

// The reader for the bare requests: it copies the body and never fails, so no decoding is added to
// their time.
std::expected<std::string, std::string> text(std::string_view t) { return std::string(t); }

// Each round times a pass, then replays the requests the server logged for it, so both figures
// cover the same traffic.
void nothing_new_pass(ServerProcess& server, SyncHarness& h, const bench::BenchDir& dir) {
  constexpr int kSpaces = 50;  // the personal space and 49 team spaces
  constexpr int kDocsPerSpace = 200;
  HarnessAccount a = h.create_account();
  std::vector<HarnessSpace> spaces{a.personal};
  for (int i = 1; i < kSpaces; ++i) spaces.push_back(h.create_space(a.device));
  for (const HarnessSpace& s : spaces) h.create_docs(a.device, s, kDocsPerSpace);
  auto engine = h.open_engine(a, dir.path() / "pass");
  for (const HarnessSpace& s : spaces) engine->ctx->keys->store_space_key(s.current());

  auto start = Wall::now();
  // This pass does the first listing and stays out of the medians.
  if (auto r = h.run(sync_pass(*engine)); !r) std::abort();
  std::printf("first pass (%d spaces, %d documents listed): %.0f ms\n", kSpaces,
              kSpaces * kDocsPerSpace, ms(Wall::now() - start));
  // Empties the log, so the first round sees only its own requests.
  server.calls();

  std::vector<double> pass_ms, bare_ms, client_ms, server_ms;
  std::vector<ServerProcess::Call> sent;
  for (int round = 0; round < 7; ++round) {
    const double client0 = own_cpu_ms(), server0 = server.cpu_ms();
    start = Wall::now();
    if (auto r = h.run(sync_pass(*engine)); !r) std::abort();
    pass_ms.push_back(ms(Wall::now() - start));
    client_ms.push_back(own_cpu_ms() - client0);
    // Read before the log is fetched, so that work is not charged to the pass.
    server_ms.push_back(server.cpu_ms() - server0);
    sent = server.calls();
    // The same requests, each sent and its answer read as text, on the same kept connection.
    start = Wall::now();
    for (const auto& c : sent) {
      RequestSpec spec;
      spec.transport = h.transport();
      spec.method = c.method;
      spec.path = c.target;
      spec.token = a.device.token;
      if (!h.run(send_request<std::string>(spec, text))) std::abort();
    }
    bare_ms.push_back(ms(Wall::now() - start));
    // Throws away the replayed requests; left in the log, they would be counted as part of the
    // next round's pass.
    server.calls();
  }
  // Requests for /v2/me are not per space, so they are taken out first: 101 requests with one of
  // them give 100 / 50 = 2.00. The count is the last round's.
  size_t me = std::count_if(sent.begin(), sent.end(),
                            [](const ServerProcess::Call& c) { return c.target == "/v2/me"; });
  const double pass = median(pass_ms), bare = median(bare_ms);
  std::printf(
      "pass with nothing new: %zu requests, %.2f per space besides /me (goal <= 3); p50 %.1f ms, "
      "the same requests bare %.1f ms: %.2fx (goal <= 1.5x)\n",
      sent.size(), static_cast<double>(sent.size() - me) / kSpaces, pass, bare, pass / bare);
  std::printf("  processor time of a pass: client %.0f ms, server %.0f ms (p50)\n",
              median(client_ms), median(server_ms));
}

void push(ServerProcess& server, SyncHarness& h, const bench::BenchDir& dir) {
  constexpr int kChanges = 20000;
  HarnessAccount a = h.create_account();
  auto engine = h.open_engine(a, dir.path() / "push");
  const std::string doc = h.queue_changes(a, *engine, kChanges);
  std::vector<OutboxItem> rows;
  {
    auto repo = engine->ctx->repo->lock();
    rows = syncstore_outbox_batch(*repo, kChanges);
  }
  // Both rates divide by kChanges, so the batch has to hold every queued change.
  if (rows.size() != kChanges) std::abort();
  {
    // What each sweep of the push reads before it sends its 500 rows.
    auto repo = engine->ctx->repo->lock();
    // Started once the lock is held, so waiting for it is not measured.
    auto read = Wall::now();
    auto batch = syncstore_outbox_batch(*repo, 5000);
    std::printf("one outbox batch of %zu rows read: %.1f ms\n", batch.size(),
                ms(Wall::now() - read));
  }

  auto start = Wall::now();
  // The sealed results are dropped; the loop only sets the rate that the whole push is compared
  // with.
  for (const OutboxItem& row : rows) {
    auto dto = seal_change_dto(engine->ctx->keys->signer(), engine->ctx->keys->doc_lookup(),
                               row.doc_id, row.change, 1);
    if (!dto) std::abort();
  }
  // Milliseconds to seconds: 20,000 changes in 500 ms are 40,000 per second.
  const double seal_rate = kChanges / (ms(Wall::now() - start) / 1000);
  rows.clear();
  // clear alone keeps the capacity. The rows' memory has to go back to the system before the first
  // reading, or the push could reuse it and hide its own growth.
  rows.shrink_to_fit();
  malloc_trim(0);

  const long before = rss_kib();
  const double client0 = own_cpu_ms(), server0 = server.cpu_ms();
  start = Wall::now();
  if (auto r = h.run(sync_push_changes(*engine, {})); !r) std::abort();
  const double push_rate = kChanges / (ms(Wall::now() - start) / 1000);
  const double client_cpu = own_cpu_ms() - client0, server_cpu = server.cpu_ms() - server0;
  // Trimmed again so that freed buffers don't pass for growth; the second figure is what is still
  // held, not the peak.
  malloc_trim(0);
  const long after = rss_kib();
  int64_t left = 0;
  {
    auto repo = engine->ctx->repo->lock();
    left = syncstore_pending_count(*repo);
  }
  // An empty outbox shows that the push rate covers all the changes.
  if (left != 0) std::abort();
  std::printf(
      "push of %d changes: %.0f changes/s sealed, sent and acknowledged (goal >= 10000), "
      "seal_change_dto alone %.0f/s: %.2f of it (goal >= 0.5); RSS %ld -> %ld KiB\n",
      kChanges, push_rate, seal_rate, push_rate / seal_rate, before, after);
  std::printf("  processor time of the push: client %.0f ms, server %.0f ms\n", client_cpu,
              server_cpu);
}

}  // namespace

// "pass" or "push": that part alone (for a profiler).
int main(int argc, char** argv) {
  // With no argument, or any other word, both parts run.
  const std::string_view only = argc > 1 ? argv[1] : "";
  bench::BenchDir dir;
  // Locals are destroyed in reverse: the harness goes first, then the server stops, and the folder
  // holding its state goes last.
  ServerProcess server(dir.path() / "server");
  SyncHarness h(server.url(), server.pin());
  if (only != "push") nothing_new_pass(server, h, dir);
  if (only != "pass") push(server, h, dir);
  return 0;
}
