// The sync transport against the loopback test server: a request on a kept connection, the
// fail-over after a refused connection, 4 MiB chunks up and down, and what a Transport holds.
// A main of its own: it prints percentiles and rates, and the goals beside them.
#define VELL_BENCH_HEAP_HOOKS
#include "bench/trace.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/sync/transport.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_request.hpp"
#include "engine/sync/transport_tls.hpp"
#include "engine/testing/https_server.hpp"

using namespace vell;
using namespace vell::testing;
using Wall = std::chrono::steady_clock;

namespace {

template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) std::abort();
  return std::move(*r);
}

double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::expected<std::string, std::string> text(std::string_view t) { return std::string(t); }

}  // namespace

int main(int argc, char** argv) {
  // "chunks": only the chunk runs, longer (for a profiler).
  const bool chunks_only = argc > 1 && std::string_view(argv[1]) == "chunks";
  auto rt = *Runtime::build(RuntimeOptions{});
  TransportOptions o;
  o.executor = rt->executor();
  const std::string chunk((size_t{4} << 20) + 28, 'c');
  const auto shared_chunk = std::make_shared<const std::string>(chunk);
  TestServer server;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    if (r.target.starts_with("/v2/spaces/S/blobs/")) {
      Reply c;
      if (r.method == "GET") {
        c.headers.emplace_back("Content-Type", "application/octet-stream");
        c.shared_body = shared_chunk;
      } else {
        c.status = 204;
      }
      return c;
    }
    return json_reply(200, R"({"userId":"u"})");
  });
  auto t = transport_new({server.base_url()}, test_certs().leaf.sha256, {}, o);
  RequestSpec me;
  me.transport = t;
  me.path = "/v2/me";
  me.token = "token";
  run(*rt, send_request<std::string>(me, text));  // probe and connect

  std::vector<double> lat;
  for (int i = 0; i < (chunks_only ? 1 : 3000); ++i) {
    auto start = Wall::now();
    run(*rt, send_request<std::string>(me, text));
    lat.push_back(ms(Wall::now() - start));
  }
  std::sort(lat.begin(), lat.end());
  std::printf("kept connection: p50 %.3f ms, p99 %.3f ms (goal 0.5 / 2)\n", lat[lat.size() / 2],
              lat[lat.size() * 99 / 100]);

  // Fail-over: the current endpoint refuses, the next is probed and used.
  std::vector<double> over;
  for (int i = 0; i < (chunks_only ? 1 : 50); ++i) {
    auto dead = std::make_unique<TestServer>();
    const std::string dead_url = dead->base_url();
    auto f = transport_new({dead_url, server.base_url()}, test_certs().leaf.sha256, {}, o);
    RequestSpec s = me;
    s.transport = f;
    run(*rt, send_request<std::string>(s, text));
    dead->stop();
    auto start = Wall::now();
    auto r = run(*rt, send_request<std::string>(s, text));
    over.push_back(ms(Wall::now() - start));
    if (!r) std::abort();
  }
  std::sort(over.begin(), over.end());
  std::printf("fail-over after a refused connection: p50 %.2f ms, max %.2f ms (goal 20)\n",
              over[over.size() / 2], over.back());

  // 4 MiB chunks through the blob operations: up on the bulk client, down on the general one.
  // Each upload gets a freshly made chunk, as a sealed one would be; making it is not timed.
  // Memory: the heap's peak above its level before the run (every operator new of the process,
  // the loopback server's included: it only counts the bodies it is sent), and the resident
  // set's peak above its level before the run (libcurl's and OpenSSL's own buffers too). The
  // caller's chunk being sent, or the chunk just received, is one of the "two chunks".
  server.record_bodies(false);
  const int n = chunks_only ? 400 : 40;
  const double chunk_mib = vell::bench::mib(static_cast<int64_t>(chunk.size()));
  auto chunks_run = [&](const char* what, auto one) {
    one();  // a connection of its own client, made before the run
    malloc_trim(0);
    const bool rss_ok = vell::bench::rss_reset_peak();
    const int64_t rss_base = vell::bench::proc_status_kb("VmRSS");
    vell::bench::heap_counting(true);
    vell::bench::heap_reset_peak();
    const int64_t heap_base = vell::bench::heap_live();
    Wall::duration took{};
    for (int i = 0; i < n; ++i) took += one();
    const int64_t heap_peak = vell::bench::heap_peak() - heap_base;
    vell::bench::heap_counting(false);
    const int64_t rss_peak = (vell::bench::proc_status_kb("VmHWM") - rss_base) * 1024;
    const double s = std::chrono::duration<double>(took).count();
    std::printf(
        "4 MiB chunks %s: %.0f MB/s (goal 500); heap peak %.2f chunks, resident peak %.2f "
        "chunks%s (goal 2)\n",
        what, static_cast<double>(chunk.size()) * n / 1e6 / s,
        vell::bench::mib(heap_peak) / chunk_mib, vell::bench::mib(rss_peak) / chunk_mib,
        rss_ok ? "" : " (upper bound)");
  };
  chunks_run("up", [&] {
    std::string sealed = chunk;
    auto start = Wall::now();
    auto r = run(*rt, api_upload_blob_chunk(t, "token", "S", "b", 0, std::move(sealed)));
    if (!r) std::abort();
    return Wall::now() - start;
  });
  chunks_run("down", [&] {
    auto start = Wall::now();
    auto r = run(*rt, api_download_blob(t, "token", "S", "b", 0));
    if (!r || r->size() != chunk.size()) std::abort();
    return Wall::now() - start;
  });

  // What one Transport holds before any connection (the shared root store excluded).
  auto warm = transport_new({"https://warm.test"}, "", {}, o);
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  std::vector<TransportPtr> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(
        transport_new({"https://a.test", "https://b.test"}, test_certs().leaf.sha256, {}, o));
  }
  size_t after = mallinfo2().uordblks;
  std::printf("a Transport: %.1f KiB without connections (goal 1024)\n",
              static_cast<double>(after - before) / 20 / 1024);
  many.clear();
  server.stop();
  rt->shutdown();
  return 0;
}
