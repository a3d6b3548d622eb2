#include "desktop/threads/keyring_wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/threads/threads.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/testing/fake_secret_service.hpp"

namespace vell::testing {
namespace {

constexpr std::string_view kGiveUp =
    "llavero: sin respuesta tras 2 minutos; se espera a «Reintentar»";

// Accounts whose keyring answers only when `answers()` says so; counts the attempts and
// records the thread they came from.
class KeyringWaitTest : public AppFixture {
 protected:
  void SetUp() override {
    auto open_repo = ctx_.services.open_account_repo;
    ctx_.services.open_account_repo =
        [this, open_repo](const std::filesystem::path& folder,
                          std::string_view name) -> std::expected<OpenedRepo, RepoOpenError> {
      std::expected<void, std::string> answer = answers_();
      {
        std::lock_guard lock(mu_);
        ++attempts_;
        threads_.push_back(current_thread_name());
      }
      cv_.notify_all();
      if (!answer) {
        return std::unexpected(
            RepoOpenError{RepoOpenError::Kind::KeyringUnavailable, "llavero: " + answer.error()});
      }
      return open_repo(folder, name);
    };
    id_ = add_account();
    EXPECT_FALSE(open_account_session(ctx_, id_));
    attempts_ = 0;
    threads_.clear();
    ASSERT_EQ(state_->keyring_states.copy().at(id_), "unavailable");
  }

  void wait_attempts(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kHangGuard, [&] { return attempts_ >= n; }));
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  // One wake-up of the wait: moves the clock 5 s once the thread sleeps for the n-th time,
  // then waits for its n-th retry.
  void next_retry(int n) {
    clock_->wait_for_sleep(n);
    clock_->advance(kKeyringRetryEvery);
    wait_attempts(n);
  }

  // The wait as `spawn_keyring_watch` starts it, on a thread the test joins.
  std::thread start_wait() {
    state_->keyring_wait_until.replace(clock_->now() + kKeyringWaitSpan);
    auto thread = spawn_named_thread(kKeyringThreadName, [this] { keyring_wait_thread(ctx_); });
    EXPECT_TRUE(thread);
    return std::move(*thread);
  }

  std::function<std::expected<void, std::string>()> answers_ = [] {
    return std::expected<void, std::string>(std::unexpected(std::string("cerrado")));
  };
  std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  int attempts_ = 0;
  std::vector<std::string> threads_;
};

// The accounts open through the desktop keyring as the application does (the local key in the
// Secret Service, the probe switched off), against a fake Secret Service on the private bus
// that goes away and comes back when the test says.
class DbusKeyringWaitTest : public AppFixture {
 protected:
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "no session bus";
    const char* probe = std::getenv("VELL_SECRET_PROBE");
    if (probe != nullptr) saved_probe_ = probe;
    setenv("VELL_SECRET_PROBE", "off", 1);
    auto real = default_account_services().open_account_repo;
    ctx_.services.open_account_repo =
        [this, real](const std::filesystem::path& folder,
                     std::string_view name) -> std::expected<OpenedRepo, RepoOpenError> {
      auto opened = real(folder, name);
      {
        std::lock_guard lock(mu_);
        ++attempts_;
      }
      cv_.notify_all();
      return opened;
    };
  }
  void TearDown() override {
    if (saved_probe_) {
      setenv("VELL_SECRET_PROBE", saved_probe_->c_str(), 1);
    } else {
      unsetenv("VELL_SECRET_PROBE");
    }
  }

  // An account whose local key lives in the keyring, closed again; the keyring's item.
  FakeItem account_in_keyring() {
    FakeSecretService keyring;
    EXPECT_TRUE(keyring.ready());
    id_ = add_account();
    auto session = open_account_session(ctx_, id_);
    EXPECT_TRUE(session) << session.error();
    const auto folder = dir_.path() / "accounts" / id_;
    EXPECT_TRUE(std::filesystem::exists(folder / "lk.ref"));
    EXPECT_FALSE(std::filesystem::exists(folder / "lk.key"));
    state_->sessions.lock()->clear();
    std::vector<FakeItem> items = keyring.items();
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? FakeItem{} : items[0];
  }

  void wait_attempts(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kHangGuard, [&] { return attempts_ >= n; }));
  }
  void next_retry(int n) {
    clock_->wait_for_sleep(n);
    clock_->advance(kKeyringRetryEvery);
    wait_attempts(n);
  }

  std::optional<std::string> saved_probe_;
  std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  int attempts_ = 0;
};

TEST_F(DbusKeyringWaitTest, KeyringStatesComeFromTheLocalKeyError) {
  FakeItem item = account_in_keyring();
  // No keyring on the bus: the key may come back.
  auto gone = open_account_session(ctx_, id_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("llave local: ")) << gone.error();
  EXPECT_EQ(state_->keyring_states.copy().at(id_), "unavailable");
  EXPECT_FALSE(find_open_session(*state_, id_));
  {
    // A keyring without the account's item: the key is lost for this database.
    FakeSecretService empty;
    ASSERT_TRUE(empty.ready());
    auto missing = open_account_session(ctx_, id_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "llave local: la llave local ya no está en el llavero del sistema");
    EXPECT_EQ(state_->keyring_states.copy().at(id_), "missing");
  }
  FakeSecretService back;
  ASSERT_TRUE(back.ready());
  back.add_item(item);
  EXPECT_TRUE(open_account_session(ctx_, id_));
  EXPECT_TRUE(state_->keyring_states.copy().empty());
}

TEST_F(DbusKeyringWaitTest, KeyringAppearingAfterThirtySecondsOpensTheAccount) {
  FakeItem item = account_in_keyring();
  ASSERT_FALSE(open_account_session(ctx_, id_));
  ASSERT_EQ(state_->keyring_states.copy().at(id_), "unavailable");
  attempts_ = 0;

  EXPECT_TRUE(spawn_keyring_watch_thread(ctx_));
  for (int i = 1; i <= 5; ++i) next_retry(i);
  EXPECT_FALSE(find_open_session(*state_, id_));
  FakeSecretService keyring;
  ASSERT_TRUE(keyring.ready());
  keyring.add_item(item);
  next_retry(6);
  ASSERT_TRUE(events_.wait_for("keyring", 1));

  EXPECT_TRUE(find_open_session(*state_, id_));
  EXPECT_TRUE(state_->keyring_states.copy().empty());
  EXPECT_EQ(logs_.containing("el llavero ya responde, abierta").size(), 1u);
  EXPECT_TRUE(logs_.containing(std::string(kGiveUp)).empty());
  auto keyring_events = events_.named("keyring");
  ASSERT_EQ(keyring_events.size(), 1u);
  EXPECT_EQ(json_text_of(keyring_events[0].payload), "{\"open\":1,\"left\":0}");
  // The wait ends by itself once nothing is locked; it then clears its deadline.
  const auto limit = std::chrono::steady_clock::now() + kHangGuard;
  while (state_->keyring_wait_until.copy() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(state_->keyring_wait_until.copy());
  EXPECT_EQ(attempts_, 6);
}

TEST_F(KeyringWaitTest, NeverAnsweringGivesUpOnceAfterTwoMinutes) {
  std::thread wait = start_wait();
  for (int i = 1; i <= 24; ++i) next_retry(i);
  wait.join();
  EXPECT_EQ(attempts(), 24) << "one retry every 5 s up to 120 s";
  EXPECT_EQ(logs_.containing(std::string(kGiveUp)).size(), 1u);
  EXPECT_FALSE(state_->keyring_wait_until.copy());
  EXPECT_EQ(state_->keyring_states.copy().size(), 1u);

  // The page's retry asks again: a new wait with a new deadline.
  const auto now = clock_->now();
  EXPECT_TRUE(spawn_keyring_watch_thread(ctx_));
  EXPECT_EQ(state_->keyring_wait_until.copy(), now + kKeyringWaitSpan);
  next_retry(25);
  EXPECT_EQ(threads_.back(), "vellnote-llaver");
  state_->quitting = true;
  clock_->wait_for_sleep(26);
  clock_->advance(kKeyringRetryEvery);
}

TEST_F(KeyringWaitTest, SecondRequestSixtySecondsInExtendsTheRunningWait) {
  std::thread wait = start_wait();
  for (int i = 1; i <= 12; ++i) next_retry(i);
  clock_->wait_for_sleep(13);
  EXPECT_FALSE(spawn_keyring_watch_thread(ctx_)) << "no second thread";
  for (int i = 13; i <= 36; ++i) next_retry(i);
  wait.join();
  EXPECT_EQ(attempts(), 36) << "the wait lasts until 120 s after the second request";
  EXPECT_EQ(logs_.containing(std::string(kGiveUp)).size(), 1u);
}

TEST_F(KeyringWaitTest, QuittingEndsTheWaitAtItsNextWakeUp) {
  std::thread wait = start_wait();
  next_retry(1);
  clock_->wait_for_sleep(2);
  state_->quitting = true;
  clock_->advance(kKeyringRetryEvery);
  wait.join();
  EXPECT_EQ(attempts(), 1);
  EXPECT_FALSE(state_->keyring_wait_until.copy());
  EXPECT_TRUE(logs_.containing(std::string(kGiveUp)).empty());
}

}  // namespace
}  // namespace vell::testing
