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

#include "engine/base/runtime.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/sync/transport_tls.hpp"
#include "engine/testing/https_server.hpp"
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

std::string hex(const Sha256Digest& d) {
  std::string out;
  for (uint8_t b : d) {
    static const char* k = "0123456789abcdef";
    out += k[b >> 4];
    out += k[b & 15];
  }
  return out;
}

std::string envelope(const Ed25519SigningKey& key, std::string_view payload, std::string_view urls) {
  std::vector<uint8_t> message;
  for (char c : std::string_view("VELLNOTE-UPDATE1\n")) message.push_back(static_cast<uint8_t>(c));
  for (char c : payload) message.push_back(static_cast<uint8_t>(c));
  return "{\"format\":1,\"key\":\"n1\",\"payload\":\"" + b64_encode(bytes_of(payload)) +
         "\",\"signature\":\"" + b64_encode(key.sign(message)) + "\",\"urls\":" +
         std::string(urls) + "}";
}

}  // namespace

int main() {
  auto rt = *Runtime::build(RuntimeOptions{});
  tls_add_test_anchor(test_certs().ca.cert_pem);
  const Ed25519SigningKey key = ed25519_key_new();
  const UpdateKeyTable keys = {{"n1", b64_encode(key.public_key())}};

  constexpr size_t kPackage = size_t{256} << 20;
  auto package = std::make_shared<std::string>(kPackage, '\0');
  for (size_t i = 0; i < kPackage; i += 4096) (*package)[i] = static_cast<char>(i / 4096);
  std::shared_ptr<const std::string> body = package;
  const std::string payload =
      R"({"format":1,"app":"com.tessaridge.note","version":"9.0","downloads":{"appimage":{"sha256":")" +
      hex(sha256(bytes_of(*package))) + R"(","size":)" + std::to_string(kPackage) + "}}}";
  const std::string feed = envelope(key, payload, R"({"appimage":"/files/Vell.AppImage"})");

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

  // The envelope check of a feed at its limit: notes padding the payload to 256 KiB.
  std::string notes(190'000, 'n');
  const std::string big_payload =
      R"({"format":1,"app":"com.tessaridge.note","version":"9.0","notes":{"en":")" + notes +
      R"("},"downloads":{"appimage":{"sha256":"00","size":1}}})";
  std::string big = envelope(key, big_payload, R"({"appimage":"Vell.AppImage"})");
  std::printf("envelope: %zu bytes\n", big.size());
  std::vector<double> us;
  for (int i = 0; i < 300; ++i) {
    const auto start = Wall::now();
    auto r = verify_update_envelope(big, feed_url, keys);
    us.push_back(std::chrono::duration<double, std::micro>(Wall::now() - start).count());
    if (!r) {
      std::fprintf(stderr, "verify failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::sort(us.begin(), us.end());
  std::printf("verify_update_envelope of 256 KiB: p50 %.0f us, p99 %.0f us (goal <= 1000)\n",
              us[us.size() / 2], us[us.size() * 99 / 100]);
  std::filesystem::remove_all(dir);
  server.stop();
  rt->shutdown();
  return 0;
}
