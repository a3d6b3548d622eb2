// An account's sync handle on a real workspace (temporary folder, its local key in a keyring
// held in memory), on a runtime whose timers run on a manual clock, and a scripted pass that
// the test holds and releases.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/base/runtime.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/engine.hpp"
#include "engine/testing/memory_keyring.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {

inline std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// The credentials of user "alice" on device "phone", with keys from fixed bytes.
inline AccountCredentials alice_credentials() {
  UserKeys alice = *user_keys_derive(bytes32(0xa1), "alice");
  Ed25519SigningKey device = *ed25519_from_seed(bytes32(0x10));
  AccountCredentials c;
  c.user_id = "alice";
  c.device_id = "phone";
  c.token = "tok-1";
  c.ars = b64url_encode(bytes32(0xa1));
  c.device_seed = b64url_encode(bytes32(0x10));
  c.device_cert = device_cert_to_dto(
      *sign_device_cert(alice, "phone", device.public_key(), "Phone", "linux", 5));
  return c;
}

// A pass the test scripts: each call takes the next result (success once the script is empty)
// and, while `hold` is set, waits for the test to release it.
struct ScriptedPass {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SyncResult<void>> script;
  int calls = 0;
  int running = 0;
  int most_running = 0;
  bool hold = false;
  int released = 0;
  std::vector<Clock::time_point> started;

  SyncPassFn fn(std::shared_ptr<Clock> clock) {
    return [this, clock](SyncHandle&) -> boost::asio::awaitable<SyncResult<void>> {
      SyncResult<void> r;
      int ticket = 0;
      {
        std::lock_guard lock(mu);
        ticket = ++calls;
        started.push_back(clock->now());
        ++running;
        most_running = std::max(most_running, running);
        if (!script.empty()) {
          r = std::move(script.front());
          script.pop_front();
        }
      }
      cv.notify_all();
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (!hold || released >= ticket) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      {
        std::lock_guard lock(mu);
        --running;
      }
      cv.notify_all();
      co_return r;
    };
  }
  void wait_calls(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; }))
        << "pass " << n << " never started";
  }
  void release_one() {
    std::lock_guard lock(mu);
    ++released;
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class SyncEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    RuntimeOptions o;
    o.thread_name = "sync-test";
    o.workers = 3;
    o.clock = clock_;
    auto rt = Runtime::build(o);
    ASSERT_TRUE(rt.has_value());
    rt_ = *rt;
  }
  void TearDown() override { rt_->shutdown(); }

  SharedRepository open_repo(const std::string& name = "acct") {
    auto opened = open_account_repo_with(dir_.path() / name, "Personal", keyring_);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? opened->repo : nullptr;
  }

  std::shared_ptr<SyncHandle> handle(SharedRepository repo, bool realtime = false) {
    auto ctx = std::make_shared<SyncContext>();
    ctx->repo = std::move(repo);
    auto ring = KeyRing::open(ctx->repo, alice_credentials());
    EXPECT_TRUE(ring) << ring.error();
    ctx->keys = *ring;
    ctx->account = std::make_shared<Guarded<AccountCredentials>>(alice_credentials());
    ctx->clock = clock_;
    ctx->wall = [this] { return wall_ms_.load(); };
    auto h = sync_handle_new(std::move(ctx), realtime);
    h->slots = &slots_;
    return h;
  }

  // Polls (never waits for a timer) until `done` holds.
  template <class F>
  static void until(F done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(done()) << "the engine never got there";
  }

  // An outbox row of `doc`; rejected with `rejected` when given.
  static void add_outbox_row(SharedRepository& repo, const std::string& doc,
                             std::optional<std::string> rejected = std::nullopt) {
    auto r = repo->lock();
    auto stmt = r->conn.prepare(
        "INSERT INTO outbox (space_id, doc_id, ctr, n, kv, data, sig, created_at, rejected) "
        "VALUES ('s1', ?1, 1, 1, 1, x'00', x'00', 0, ?2)");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, doc);
    if (rejected)
      stmt->bind_text(2, *rejected);
    else
      stmt->bind_null(2);
    ASSERT_TRUE(stmt->step());
  }

  TempDir dir_;
  MemoryKeyring keyring_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Runtime> rt_;
  Semaphore slots_{2};
  std::atomic<int64_t> wall_ms_{1'700'000'000'000};
};

}  // namespace vell::testing
