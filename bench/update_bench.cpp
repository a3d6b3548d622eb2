// The updater against the loopback test server: a 256 MiB package downloaded over HTTPS,
// streamed to its file with its size and SHA-256 checked (rate and resident-memory growth),
// and the check of a signed envelope of 256 KiB. A main of its own: it prints the figures and
// the goals beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include "engine/base/runtime.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/sync/transport_tls.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/testing/update_feeds.hpp"
#include "engine/update/updater.hpp"

using namespace vell;
using namespace vell::testing;
using Wall = std::chrono::steady_clock;

namespace {

int64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

long thread_minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

}  // namespace

// "download" or "verify" runs that part alone (for a profiler); nothing runs both.
int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  auto rt = *Runtime::build(RuntimeOptions{});
  tls_add_test_anchor(test_certs().ca.cert_pem);
  const FeedSigner signer;
  const UpdateKeyTable keys = signer.keys();

  // The verify part alone makes no large package, so a profile shows only the check.
  const size_t kPackage = only == "verify" ? size_t{4096} : size_t{256} << 20;
  auto package = std::make_shared<std::string>(kPackage, '\0');
  for (size_t i = 0; i < kPackage; i += 4096) (*package)[i] = static_cast<char>(i / 4096);
  std::shared_ptr<const std::string> body = package;
  const std::string payload =
      R"({"format":1,"app":"com.tessaridge.note","version":"9.0","downloads":{"appimage":{"sha256":")" +
      sha256_hex_of(*package) + R"(","size":)" + std::to_string(kPackage) + "}}}";
  const std::string feed = signer.envelope(payload, R"({"appimage":"/files/Vell.AppImage"})");

  TestServer server;
  server.record_bodies(false);
  server.on_request([&](const RecordedRequest& r) {
    Reply reply;
    if (r.target == "/stable.json") {
      reply.body = feed;
    } else {
      reply.shared_body = body;
    }
    return reply;
  });

  char dir_template[] = "/tmp/vell-update-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  UpdaterDeps deps;
  deps.keys = keys;
  const std::string feed_url = server.base_url() + "/stable.json";
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "VELLNOTE_UPDATE_FEED") return feed_url;
    return std::nullopt;
  };
  auto updater = new_updater(dir, "1.0.12", "appimage", {}, env, deps);

  if (only != "verify") {
    double best_rate = 0;
    int64_t worst_growth = 0;
    for (int round = 0; round < 3; ++round) {
      (void)rt->block_on(check_update_feed(updater, "en"));
      const int64_t before = rss_kib();
      std::atomic<bool> done{false};
      std::atomic<int64_t> peak{before};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max<int64_t>(peak, rss_kib());
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const auto start = Wall::now();
      auto got = rt->block_on(download_update(updater));
      const double seconds = std::chrono::duration<double>(Wall::now() - start).count();
      done = true;
      sampler.join();
      if (!got || !*got) {
        std::fprintf(stderr, "download failed: %s\n", got ? got->error().c_str() : "task");
        return 1;
      }
      best_rate = std::max(best_rate, kPackage / seconds / 1e6);
      worst_growth = std::max(worst_growth, peak.load() - before);
      std::filesystem::remove(**got);
    }
    std::printf("256 MiB package over loopback HTTPS: %.0f MB/s best of 3 (goal >= 300)\n",
                best_rate);
    std::printf("resident memory growth during a download: %.1f MiB worst of 3 (goal <= 8)\n",
                worst_growth / 1024.0);
  }

  if (only != "download") {
    // The envelope check of a feed at its limit: notes padding the payload to 256 KiB.
    std::string notes(190'000, 'n');
    const std::string big_payload =
        R"({"format":1,"app":"com.tessaridge.note","version":"9.0","notes":{"en":")" + notes +
        R"("},"downloads":{"appimage":{"sha256":"00","size":1}}})";
    std::string big = signer.envelope(big_payload, R"({"appimage":"Vell.AppImage"})");
    std::printf("envelope: %zu bytes\n", big.size());
    // Wall time is what the machine's load leaves; thread CPU time and the minor page faults
    // say what the check itself costs.
    std::vector<double> us, cpu_us, faults;
    const char* rounds_text = std::getenv("VELL_VERIFY_ROUNDS");  // fewer under a profiler
    const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 300;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Wall::now();
      const double cpu_start = thread_cpu_us();
      const long faults_start = thread_minor_faults();
      auto r = verify_update_envelope(big, feed_url, keys);
      cpu_us.push_back(thread_cpu_us() - cpu_start);
      faults.push_back(static_cast<double>(thread_minor_faults() - faults_start));
      us.push_back(std::chrono::duration<double, std::micro>(Wall::now() - start).count());
      if (!r) {
        std::fprintf(stderr, "verify failed: %s\n", r.error().c_str());
        return 1;
      }
    }
    for (auto* v : {&us, &cpu_us, &faults}) std::sort(v->begin(), v->end());
    std::printf(
        "verify_update_envelope of 256 KiB: p50 %.0f us, p99 %.0f us (goal <= 1000); "
        "CPU p50 %.0f us; minor faults p50 %.0f\n",
        us[us.size() / 2], us[us.size() * 99 / 100], cpu_us[cpu_us.size() / 2],
        faults[faults.size() / 2]);
  }
  std::filesystem::remove_all(dir);
  server.stop();
  rt->shutdown();
  return 0;
}
