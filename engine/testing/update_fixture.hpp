// What the updater's tests share: a runtime, the in-test HTTPS server trusted through the test
// anchor, a feed signed by a key the test makes, and the package the feed describes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/runtime.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/sync/transport_tls.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/testing/temp_files.hpp"
#include "engine/update/updater.hpp"

namespace vell::testing {

inline std::string sha256_hex_of(std::string_view data, bool upper = false) {
  const Sha256Digest d = sha256(bytes_of(data));
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Signs feeds as the maker would, with a key of its own.
struct FeedSigner {
  Ed25519SigningKey key = ed25519_key_new();
  UpdateKeyTable keys() const { return {{"n1", b64_encode(key.public_key())}}; }
  std::string envelope(std::string_view payload, std::string_view urls) const {
    std::vector<uint8_t> message;
    for (char c : std::string_view("VELLNOTE-UPDATE1\n")) message.push_back(static_cast<uint8_t>(c));
    for (char c : payload) message.push_back(static_cast<uint8_t>(c));
    return "{\"format\":1,\"key\":\"n1\",\"payload\":\"" + b64_encode(bytes_of(payload)) +
           "\",\"signature\":\"" + b64_encode(key.sign(message)) + "\",\"urls\":" +
           std::string(urls) + "}";
  }
};

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOptions o;
    o.thread_name = "update-test";
    o.workers = 2;
    auto rt = Runtime::build(o);
    ASSERT_TRUE(rt.has_value());
    rt_ = *rt;
    tls_clear_test_anchors();
    tls_add_test_anchor(test_certs().ca.cert_pem);
  }
  void TearDown() override {
    rt_->shutdown();
    tls_clear_test_anchors();
  }

  // A payload offering `package` for "appimage" and "deb" as version `version`.
  static std::string payload(std::string_view version, std::string_view package,
                             bool upper_digest = true) {
    const std::string d = "{\"sha256\":\"" + sha256_hex_of(package, upper_digest) +
                          "\",\"size\":" + std::to_string(package.size()) + "}";
    return std::string(R"({"format":1,"app":"com.tessaridge.note","version":")") +
           std::string(version) +
           R"(","notes":{"en":"Better","es-ES":"Mejor"},"page":"https://example.invalid/r",)" +
           R"("downloads":{"appimage":)" + d + R"(,"deb":)" + d + "}}";
  }

  std::shared_ptr<Updater> updater(const std::string& feed_url,
                                   std::optional<std::string> kind = "appimage") {
    UpdaterDeps deps;
    deps.keys = signer_.keys();
    deps.wall_clock = [] { return int64_t{1'700'000'000'000}; };
    deps.feed_timeout = std::chrono::milliseconds(10'000);
    deps.package_timeout = std::chrono::milliseconds(20'000);
    deps.clock = clock_;
    auto env = [feed_url](std::string_view name) -> std::optional<std::string> {
      if (name == "VELLNOTE_UPDATE_FEED") return feed_url;
      return std::nullopt;
    };
    return new_updater(dir_.path(), "1.0.12", std::move(kind), [this] { ++notified_; }, env,
                       std::move(deps));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = rt_->block_on(std::move(task));
    if (!r) {
      ADD_FAILURE() << "task ended without a value";
      std::abort();
    }
    return std::move(*r);
  }

  std::vector<std::string> update_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "updates", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<Clock> clock_;  // empty: the steady clock
  TempDir dir_;
  FeedSigner signer_;
  std::atomic<int> notified_{0};
};

}  // namespace vell::testing
