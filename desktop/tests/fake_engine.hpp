// A stand-in for the sync engine of an enrolled account, as the accounts subsystem describes
// its handle: a status channel starting at {"state":"idle"}, a team-event broadcast, its tasks
// (counted, not run) and the documents its live session watches. The handles given out are
// opaque: only these hooks look behind them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop/shell/sessions.hpp"

namespace vell::testing {

struct FakeEngine {
  static constexpr size_t kTeamCapacity = 4;

  static JsonValue idle() {
    JsonObject status;
    status.insert("state", JsonValue("idle"));
    return JsonValue(std::move(status));
  }

  SharedRepo repo;
  bool realtime = false;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  LatestSender<JsonValue> status{idle()};
  BroadcastSender<JsonValue> team{kTeamCapacity};
  std::mutex mu;
  std::set<std::string, std::less<>> watched;
};

class FakeEngines {
 public:
  bool refuse_build = false;

  // The engine hooks; accounts stay local until `enroll`.
  void install(AccountServices& services) {
    services.new_account_sync =
        [this](SharedRepo repo, std::shared_ptr<AccountCredentials>, std::shared_ptr<Transport>,
               bool realtime) -> std::expected<std::shared_ptr<SyncHandle>, std::string> {
      if (refuse_build) return std::unexpected(std::string("servidor sin certificado"));
      auto engine = std::make_shared<FakeEngine>();
      engine->repo = std::move(repo);
      engine->realtime = realtime;
      std::shared_ptr<SyncHandle> handle(engine, reinterpret_cast<SyncHandle*>(engine.get()));
      std::lock_guard lock(mu_);
      engines_[handle.get()] = engine;
      return handle;
    };
    services.start_account_tasks = [this](const std::shared_ptr<SyncHandle>& handle, Runtime&) {
      ++of(handle).started;
    };
    services.stop_account_tasks = [this](const std::shared_ptr<SyncHandle>& handle) {
      ++of(handle).stopped;
    };
    services.live_is_watched = [this](SyncHandle& handle, std::string_view doc) {
      FakeEngine& engine = of(&handle);
      std::lock_guard lock(engine.mu);
      return engine.watched.contains(doc);
    };
    services.status_feed = [this](SyncHandle& handle) {
      return make_status_feed(of(&handle).status.subscribe(), [](const JsonValue& v) { return v; });
    };
    services.team_feed = [this](SyncHandle& handle) {
      return make_team_feed(of(&handle).team.subscribe(), [](const JsonValue& v) { return v; });
    };
  }

  // Every account opened from now on has credentials.
  static void enroll(AccountServices& services) {
    services.syncstore_load_account =
        [](Repo&) -> std::expected<std::shared_ptr<AccountCredentials>, std::string> {
      static int token = 0;
      return std::shared_ptr<AccountCredentials>(std::shared_ptr<void>(),
                                                 reinterpret_cast<AccountCredentials*>(&token));
    };
  }

  FakeEngine& of(const std::shared_ptr<SyncHandle>& handle) { return of(handle.get()); }
  FakeEngine& of(SyncHandle* handle) {
    std::lock_guard lock(mu_);
    return *engines_.at(handle);
  }

  // Blocks until the team channel has `n` receivers (a forwarder gone drops its receiver).
  static void wait_team_receivers(FakeEngine& engine, size_t n) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine.team.receiver_count() != n) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "receivers stay";
      std::this_thread::yield();
    }
  }

 private:
  std::mutex mu_;
  std::map<SyncHandle*, std::shared_ptr<FakeEngine>> engines_;
};

}  // namespace vell::testing
