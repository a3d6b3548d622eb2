// What the updater's tests share: the transport tests' runtime and test anchor (the in-test
// HTTPS server is trusted as a system store would be), a feed signed by a key the test makes,
// and updaters on a temporary data folder that fetch the feed the test names.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/temp_files.hpp"
#include "engine/testing/update_feeds.hpp"
#include "engine/tests/sync/transport_fixture.hpp"
#include "engine/update/updater.hpp"

namespace vell::testing {

class UpdaterFixture : public TransportFixture {
 protected:
  static std::string payload(std::string_view version, std::string_view package,
                             bool upper_digest = true) {
    return feed_payload(version, package, upper_digest);
  }

  std::shared_ptr<Updater> updater(const std::string& feed_url,
                                   std::optional<std::string> kind = "appimage") {
    UpdaterDeps deps;
    deps.keys = signer_.keys();
    deps.wall_clock = [] { return int64_t{1'700'000'000'000}; };
    deps.feed_timeout = std::chrono::milliseconds(10'000);
    deps.package_timeout = std::chrono::milliseconds(20'000);
    deps.clock = progress_clock_;
    auto env = [feed_url](std::string_view name) -> std::optional<std::string> {
      if (name == "VELLNOTE_UPDATE_FEED") return feed_url;
      return std::nullopt;
    };
    return new_updater(
        dir_.path(), "1.0.12", std::move(kind), [this] { ++notified_; }, env, std::move(deps));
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

  std::shared_ptr<Clock> progress_clock_;  // empty: the steady clock
  TempDir dir_;
  FeedSigner signer_;
  std::atomic<int> notified_{0};
};

}  // namespace vell::testing
