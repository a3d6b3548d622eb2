/*
 * Opens, locks, retries and forwards account sessions through a table of replaceable functions,
 * ctx_.services, with a fake sync engine in most of the syncing cases. A test adds an account,
 * swaps the functions it needs, opens the account and then reads the shared state: the open
 * sessions, the keyring states kept by account id, the recorded events and the log lines.
 * Replacements have to be in ctx_.services before the call under test, because the opening reads
 * them from there. The account id ties these records together. One fixture near the end uses the
 * application's own services instead, so that keys and credentials go through real files.
 */
#include "desktop/shell/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/fake_engine.hpp"
#include "desktop/threads/keyring_wait.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/store/keyring.hpp"
#include "engine/sync/keys.hpp"

namespace vell::testing {
namespace {

// googletest builds a new fixture object for each test, so sessions and replaced services held in
// its members end with the test.
class SessionsTest : public AppFixture {};

TEST_F(SessionsTest, LocalAccountOpensWithoutEngineAndSignalsChanges) {
  std::string id = add_account();
  auto session = open(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account_id, id);
  EXPECT_EQ(session->folder, dir_.path() / "accounts" / id);
  // Nothing is enrolled for this account, so the session exists with an empty engine handle. Code
  // that takes the handle from a session has to expect that.
  EXPECT_FALSE(session->sync_engine.copy());
  // This compares pointers: the lookup must give back the registered session itself, not a second
  // one for the same folder.
  EXPECT_EQ(find_open_session(*state_, id), session);
  EXPECT_TRUE(std::filesystem::is_regular_file(session->folder / "workspace.db"));

  // The listener sends the id for every notice, an already listed one too.
  {
    // The lock is held over both notices and ends with the block, before the channel is read.
    auto repo = session->repository->lock();
    repo_note_change(*repo, RepoChange::tree());
    repo_note_change(*repo, RepoChange::tree());
  }
  // try_recv does not wait, so the ids must already be in the channel when repo_note_change
  // returns. Two notices give two ids and the third read finds nothing; value_or turns a missing
  // id into a failed comparison.
  EXPECT_EQ(changes_->try_recv().value_or(""), id);
  EXPECT_EQ(changes_->try_recv().value_or(""), id);
  EXPECT_FALSE(changes_->try_recv());
  EXPECT_TRUE(events_.all().empty()) << "a local account sends no sync event";
}

TEST_F(SessionsTest, ConcurrentOpeningsOfOneAccountOpenItOnce) {
  std::string id = add_account();
  std::atomic<int> repo_opens{0};
  // The wrapper below needs this copy of the function. Calling through ctx_.services instead would
  // reach the wrapper again and never end.
  auto open_repo = ctx_.services.open_account_repo;
  ctx_.services.open_account_repo = [&](const std::filesystem::path& folder,
                                        std::string_view name) {
    ++repo_opens;
    return open_repo(folder, name);
  };
  constexpr int kThreads = 8;
  // Without the barrier the first thread could finish its opening before the last one starts, and
  // the race under test would not happen.
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<AccountSession>> got(kThreads);
  std::vector<bool> already(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto opened = open_account_session_once(ctx_, id);
      // Inside a lambda ASSERT_TRUE leaves only the lambda, so a failed thread keeps its slot in
      // got null and the test goes on to the joins.
      ASSERT_TRUE(opened) << opened.error();
      got[i] = opened->session;
      already[i] = opened->already_open;
    });
  }
  for (auto& t : threads) t.join();
  // Eight calls, one repository opening: the callers that come second have to end up with the
  // session of the first, not open the same folder again.
  EXPECT_EQ(repo_opens.load(), 1);
  EXPECT_EQ(std::count(already.begin(), already.end(), false), 1);
  for (const auto& session : got) EXPECT_EQ(session, got[0]);
  EXPECT_EQ(state_->sessions.lock()->size(), 1u);
}

TEST_F(SessionsTest, KeyFallbackToTheAccountFolderStaysWithTheSession) {
  std::string id = add_account();
  // The wrapper does a real opening and changes only the fallback reported with it, so the test
  // can follow this value into the session without a keyring that fails.
  const KeyringFallback fallback{KeyringFallback::Reason::KeyringFailed, "sin respuesta"};
  auto open_repo = ctx_.services.open_account_repo;
  ctx_.services.open_account_repo =
      [&](const std::filesystem::path& folder,
          std::string_view name) -> std::expected<OpenedRepo, RepoOpenError> {
    auto opened = open_repo(folder, name);
    // An error passes through as it came; opened->repo may be read only after this check.
    if (!opened) return opened;
    return OpenedRepo(opened->repo, fallback);
  };
  auto session = open(id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->keyring_fallback);
  EXPECT_EQ(*session->keyring_fallback, fallback);
}

TEST_F(SessionsTest, KeyringFailuresLockTheAccount) {
  struct Case {
    RepoOpenError::Kind kind;
    // The text expected in keyring_states after the failure, or nullopt when the failure must
    // leave no entry because the keyring is not its cause.
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {RepoOpenError::Kind::KeyringMissing, "missing"},
      {RepoOpenError::Kind::KeyringUnavailable, "unavailable"},
      {RepoOpenError::Kind::Other, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string id = add_account();
    // The state is shared by the three cases, so what the case before left is removed first.
    state_->keyring_states.lock()->clear();
    // The old value shows that a failure overwrites the entry. An implementation that used emplace
    // would leave "stale" here, since emplace keeps an existing key.
    if (c.state) state_->keyring_states.lock()->emplace(id, "stale");
    ctx_.services.open_account_repo =
        [&](const std::filesystem::path&,
            std::string_view) -> std::expected<OpenedRepo, RepoOpenError> {
      return std::unexpected(RepoOpenError{c.kind, "llavero: cerrado: sin sesión"});
    };
    auto opened = open_account_session(ctx_, id);
    ASSERT_FALSE(opened);
    // The message reaches the caller unchanged; the kind decides only what goes into
    // keyring_states.
    EXPECT_EQ(opened.error(), "llavero: cerrado: sin sesión");
    EXPECT_FALSE(find_open_session(*state_, id));
    auto states = state_->keyring_states.copy();
    if (c.state) {
      EXPECT_EQ(states.at(id), *c.state);
    } else {
      EXPECT_FALSE(states.contains(id));
    }
  }
}

// Fails at two later stages of an opening, first while the credentials are loaded and then while
// the engine is built, and checks that neither leaves a half-open session registered.
TEST_F(SessionsTest, FailuresAfterTheRepositoryLeaveTheAccountClosed) {
  std::string id = add_account();
  FakeEngines engines;
  engines.install(ctx_.services);
  ctx_.services.syncstore_load_account =
      [](Repo&) -> std::expected<std::shared_ptr<AccountCredentials>, std::string> {
    return std::unexpected(std::string("almacén de claves ilegible"));
  };
  auto opened = open_account_session(ctx_, id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "almacén de claves ilegible");
  EXPECT_FALSE(find_open_session(*state_, id));

  // Enrolling puts a working loader in place of the failing one, so the second attempt gets past
  // the credentials and stops at the engine.
  engines.enroll(ctx_.services);
  engines.refuse_build = true;
  // The same id is used again: had the first failure left a session behind, this call would return
  // it and not reach the engine.
  opened = open_account_session(ctx_, id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "servidor sin certificado");
  EXPECT_FALSE(find_open_session(*state_, id));
  // Neither failure concerns the keyring, so the account is not listed as locked and
  // retry_locked_accounts has nothing to do for it.
  EXPECT_TRUE(state_->keyring_states.copy().empty());
}

TEST_F(SessionsTest, SyncingAccountStartsItsEngineOnceWithTheRealtimeSetting) {
  struct Case {
    std::optional<JsonValue> setting;
    bool realtime;
  };
  // Only the JSON boolean false turns realtime off. The text "false" is not a boolean, so it
  // counts like a missing setting and the default, true, applies.
  const Case cases[] = {
      {std::nullopt, true},
      {JsonValue("false"), true},
      {JsonValue(false), false},
      {JsonValue(true), true},
  };
  for (const Case& c : cases) {
    // A new set for each case, so the started count below belongs to this case's account alone.
    FakeEngines engines;
    engines.install(ctx_.services);
    engines.enroll(ctx_.services);
    {
      // The store lives through the whole loop. Erasing the setting lets the case without one
      // stand anywhere in the table; otherwise it would read the value of the case before it.
      std::lock_guard lock(state_->store.mu);
      state_->store.file.settings.erase("realtime");
    }
    // This comes before the opening because the engine receives its realtime value while the
    // session is being opened.
    if (c.setting) set_setting("realtime", *c.setting);
    std::string id = add_account();
    auto session = open(id);
    ASSERT_TRUE(session);
    auto handle = session->sync_engine.copy();
    ASSERT_TRUE(handle);
    FakeEngine& engine = engines.of(handle);
    EXPECT_EQ(engine.realtime, c.realtime);
    EXPECT_EQ(engine.started.load(), 1);
    // Engine and session share one repository object, so both work under the same lock.
    EXPECT_EQ(engine.repo, session->repository);
    EXPECT_TRUE(events_.named("sync").empty()) << "forwarders start with the page";
  }
}

TEST_F(SessionsTest, ForwardersSendTheCurrentStatusAtOnceThenEachChange) {
  FakeEngines engines;
  engines.install(ctx_.services);
  engines.enroll(ctx_.services);
  std::string id = add_account();
  auto session = open(id);
  ASSERT_TRUE(session);
  auto handle = session->sync_engine.copy();
  FakeEngine& engine = engines.of(handle);

  spawn_account_forwarders(ctx_, id, handle);
  // The forwarders run on their own, so the test waits for the count before it indexes the events.
  // No status has been sent yet: this first event is the state at the time of subscribing.
  ASSERT_TRUE(events_.wait_for("sync", 1));
  auto sync = events_.named("sync");
  EXPECT_EQ(json_text_of(sync[0].payload),
            "{\"account\":\"" + id + "\",\"status\":{\"state\":\"idle\"}}");

  // An empty status is forwarded as it is, inside the same wrapper with the account id.
  engine.status.send(JsonValue(JsonObject{}));
  ASSERT_TRUE(events_.wait_for("sync", 2));
  EXPECT_EQ(json_text_of(events_.named("sync")[1].payload),
            "{\"account\":\"" + id + "\",\"status\":{}}");

  JsonObject joined;
  joined.insert("t", JsonValue("memberJoined"));
  // send returns the number of receivers. One means the team forwarder is subscribed; with zero
  // the event would be lost and the wait below could only time out.
  ASSERT_EQ(engine.team.send(JsonValue(joined)), 1u);
  ASSERT_TRUE(events_.wait_for("team", 1));
  EXPECT_EQ(json_text_of(events_.named("team")[0].payload),
            "{\"account\":\"" + id + "\",\"event\":{\"t\":\"memberJoined\"}}");
}

TEST_F(SessionsTest, LaggingTeamReceiverEndsItsForwarder) {
  FakeEngines engines;
  engines.install(ctx_.services);
  engines.enroll(ctx_.services);
  std::string id = add_account();
  auto session = open(id);
  auto handle = session->sync_engine.copy();
  FakeEngine& engine = engines.of(handle);

  // The receiver is made here, before its task runs: what is sent now is already its to read,
  // and more than the channel keeps makes it fall behind.
  std::mutex gate;
  // The task posted next blocks on this mutex and holds up the runtime, so the forwarders spawned
  // after it do not read while the test fills the channel.
  gate.lock();
  state_->runtime->post([&] { std::lock_guard hold(gate); });
  spawn_account_forwarders(ctx_, id, handle);
  JsonObject event;
  event.insert("t", JsonValue("keysRotated"));
  // One more than the capacity is the smallest number of sends that loses an event. With exactly
  // kTeamCapacity the receiver could still read them all and would forward them.
  for (size_t i = 0; i < FakeEngine::kTeamCapacity + 1; ++i) engine.team.send(JsonValue(event));
  gate.unlock();

  // The status forwarder works apart from the team one and still delivers its first event.
  ASSERT_TRUE(events_.wait_for("sync", 1));
  // The forwarder is gone: no receiver is left on the channel.
  engines.wait_team_receivers(engine, 0);
  EXPECT_EQ(engine.team.send(JsonValue(event)), 0u);
  // The events still kept in the channel are not forwarded either: falling behind ends the
  // forwarder before it sends one.
  EXPECT_TRUE(events_.named("team").empty());
}

TEST_F(SessionsTest, RetryOpensTheAccountOnceTheKeyringAnswers) {
  std::string id = add_account();
  std::string other = add_account();
  // The replaced service reads this flag at each call, so the keyring can start to answer later
  // without another replacement.
  std::atomic<bool> keyring_open{false};
  auto open_repo = ctx_.services.open_account_repo;
  ctx_.services.open_account_repo =
      [&](const std::filesystem::path& folder,
          std::string_view name) -> std::expected<OpenedRepo, RepoOpenError> {
    if (!keyring_open) {
      return std::unexpected(
          RepoOpenError{RepoOpenError::Kind::KeyringUnavailable, "llavero: no responde"});
    }
    return open_repo(folder, name);
  };
  FakeEngines engines;
  engines.install(ctx_.services);
  engines.enroll(ctx_.services);
  EXPECT_FALSE(open_account_session(ctx_, id));
  EXPECT_FALSE(open_account_session(ctx_, other));
  // These two entries are what the retry works from: an account that is not listed here would not
  // be tried again.
  ASSERT_EQ(state_->keyring_states.copy().size(), 2u);

  // Nothing opens: no event, both still locked.
  EXPECT_EQ(retry_locked_accounts(ctx_), 2u);
  EXPECT_TRUE(events_.named("keyring").empty());
  // Each failed retry writes a line, one for each of the two accounts.
  EXPECT_EQ(logs_.containing("sigue sin llave (llavero: no responde)").size(), 2u);

  // The other account is removed meanwhile: its entry goes without a line.
  ASSERT_TRUE(app_remove_account(state_->store, other));
  keyring_open = true;
  // The result is the number of accounts still locked. One opened and the removed one was dropped
  // from the list; had its entry stayed, the count would remain at 1.
  EXPECT_EQ(retry_locked_accounts(ctx_), 0u);
  EXPECT_TRUE(state_->keyring_states.copy().empty());
  auto session = find_open_session(*state_, id);
  ASSERT_TRUE(session);
  EXPECT_FALSE(find_open_session(*state_, other));
  EXPECT_EQ(logs_.containing("cuenta " + id + ": el llavero ya responde, abierta").size(), 1u);
  EXPECT_TRUE(logs_.containing("cuenta " + other).size() == 1u) << "only the first failure";
  auto keyring = events_.named("keyring");
  ASSERT_EQ(keyring.size(), 1u);
  // The removed account counts neither as opened nor as left, hence 1 and 0 rather than 2 and 0.
  EXPECT_EQ(json_text_of(keyring[0].payload), "{\"open\":1,\"left\":0}");
  // Its forwarders run: the page hears of its status.
  EXPECT_TRUE(events_.wait_for("sync", 1));
}

TEST_F(SessionsTest, RetryThatFindsTheAccountOpenDoesNothing) {
  std::string id = add_account();
  auto session = open(id);
  std::atomic<int> repo_opens{0};
  // Put in after the account is open. It counts and fails, so zero calls show that the retry looks
  // for an open session before it touches a repository.
  ctx_.services.open_account_repo =
      [&](const std::filesystem::path&,
          std::string_view) -> std::expected<OpenedRepo, RepoOpenError> {
    ++repo_opens;
    return std::unexpected(RepoOpenError{RepoOpenError::Kind::Other, "no"});
  };
  // A stale entry, as a retry racing with a command that opened the account would see it.
  state_->keyring_states.lock()->emplace(id, "unavailable");
  EXPECT_EQ(retry_locked_accounts(ctx_), 0u);
  EXPECT_EQ(repo_opens.load(), 0);
  EXPECT_EQ(find_open_session(*state_, id), session);
  // The page is not told, since nothing changed for it, but the stale entry still goes.
  EXPECT_TRUE(events_.named("keyring").empty());
  EXPECT_TRUE(logs_.lines().empty());
  EXPECT_TRUE(state_->keyring_states.copy().empty());
}

TEST_F(SessionsTest, KeyringWatchStartsOneThreadAndMovesTheDeadline) {
  // Nothing locked: nothing waits.
  EXPECT_FALSE(spawn_keyring_watch_thread(ctx_));
  EXPECT_FALSE(state_->keyring_wait_until.copy());

  std::string id = add_account();
  ctx_.services.open_account_repo =
      [](const std::filesystem::path&,
         std::string_view) -> std::expected<OpenedRepo, RepoOpenError> {
    return std::unexpected(RepoOpenError{RepoOpenError::Kind::KeyringUnavailable, "cerrado"});
  };
  EXPECT_FALSE(open_account_session(ctx_, id));
  // The test moves the clock itself, so deadlines can be compared exactly.
  const auto t0 = clock_->now();
  EXPECT_TRUE(spawn_keyring_watch_thread(ctx_));
  EXPECT_EQ(state_->keyring_wait_until.copy(), t0 + std::chrono::seconds(120));
  // The thread has to be asleep before the clock moves. If the clock advanced earlier, the thread
  // would count its sleep from the later time and might not wake.
  clock_->wait_for_sleep(1);
  clock_->advance(std::chrono::seconds(60));
  clock_->wait_for_sleep(2);  // woke, retried, sleeps again
  // False means that no second thread was started. The call only moves the deadline: 60 seconds
  // have passed and 120 are added from now, which gives t0 plus 180.
  EXPECT_FALSE(spawn_keyring_watch_thread(ctx_));
  EXPECT_EQ(state_->keyring_wait_until.copy(), t0 + std::chrono::seconds(180));

  // Let the running wait end, as at exit.
  state_->quitting = true;
  // The flag is set before the clock moves, so the thread finds it when it wakes. In the other
  // order it could wake, see no reason to stop and sleep again.
  clock_->advance(std::chrono::seconds(10));
}

// Maps an error of the account repository to the kind that decides the locked state. A local key
// error gives one of the two keyring kinds, and an error without one gives Other. The message is
// the second field, a colon and the third; an empty second field adds no colon, as the schema case
// shows.
TEST(RepoOpenErrorTest, LocalKeyKindsDecideTheLockedState) {
  struct Case {
    AccountRepoError error;
    RepoOpenError::Kind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {{LocalKeyError{LocalKeyError::Kind::Missing, ""}, "llave local",
        "la llave local ya no está en el llavero del sistema"},
       RepoOpenError::Kind::KeyringMissing,
       "llave local: la llave local ya no está en el llavero del sistema"},
      {{LocalKeyError{LocalKeyError::Kind::Unavailable, "Secret Service locked: x"}, "llave local",
        "la llave local está en el llavero del sistema y no responde (x)"},
       RepoOpenError::Kind::KeyringUnavailable,
       "llave local: la llave local está en el llavero del sistema y no responde (x)"},
      {{LocalKeyError{LocalKeyError::Kind::UnreadableRef, ""}, "llave local", "lk.ref ilegible"},
       RepoOpenError::Kind::KeyringMissing,
       "llave local: lk.ref ilegible"},
      // A key file that cannot be written is storage's trouble, not the keyring's.
      {{std::nullopt, "llave local", "Permission denied"},
       RepoOpenError::Kind::Other,
       "llave local: Permission denied"},
      {{std::nullopt, "", "versión de esquema desconocida: 9"},
       RepoOpenError::Kind::Other,
       "versión de esquema desconocida: 9"},
  };
  for (const Case& c : cases) {
    RepoOpenError got = repo_open_error(c.error);
    EXPECT_EQ(got.kind, c.kind) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

// The services of the application itself, with the keyring switched off: the local key goes
// to lk.key, so the key store (and the credentials in it) can be used without a bus.
class SessionsRealStorageTest : public AppFixture {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("VELLNOTE_KEYRING");
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (keyring != nullptr) saved_ = keyring;
    setenv("VELLNOTE_KEYRING", "off", 1);
    ctx_.services = default_account_services();
  }
  void TearDown() override {
    // A variable that was set but empty goes back as empty, and one that was not set is removed
    // again, so later tests see the environment they started with.
    if (saved_) {
      setenv("VELLNOTE_KEYRING", saved_->c_str(), 1);
    } else {
      unsetenv("VELLNOTE_KEYRING");
    }
  }
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(SessionsRealStorageTest, AnEnrolledAccountOpensWithItsSyncEngine) {
  std::string id = add_account();
  // This first opening creates the folder and its key while there are no credentials yet; they are
  // saved through its repository further down.
  auto first = open(id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::exists(first->folder / "lk.key"));
  // An Ed25519 seed is 32 bytes long. With fixed input of the right length the results below are
  // dereferenced without a check.
  const std::vector<uint8_t> ars(32, 0xa1), seed(32, 0x10);
  UserKeys user = *user_keys_derive(ars, "u1");
  Ed25519SigningKey device = *ed25519_from_seed(seed);
  AccountCredentials credentials;
  credentials.user_id = "u1";
  credentials.device_id = "d1";
  credentials.token = "secreto";
  credentials.ars = b64url_encode(ars);
  credentials.device_seed = b64url_encode(seed);
  // The certificate must agree with the credentials: it names the same device id and holds the
  // public key of the same seed, signed with the user's keys.
  credentials.device_cert =
      device_cert_to_dto(*sign_device_cert(user, "d1", device.public_key(), "D1", "linux", 1));
  {
    auto repo = first->repository->lock();
    ASSERT_TRUE(syncstore_save_account(*repo, credentials));
  }
  // Both owners of the session have to let go. While it stayed registered, the next call would
  // return it, without an engine, instead of reading the saved credentials.
  state_->sessions.lock()->clear();
  first.reset();

  auto again = open_account_session(ctx_, id);
  ASSERT_TRUE(again) << again.error();
  std::shared_ptr<SyncHandle> engine = (*again)->sync_engine.copy();
  ASSERT_TRUE(engine);
  // The user id went through the key store and back, which shows that the engine was built from
  // the stored credentials.
  EXPECT_EQ(ctx_.services.account_snapshot(*engine)->user_id, "u1");
  // Its tasks have started: the state may already be "syncing".
  EXPECT_EQ(json_to_vec(ctx_.services.sync_status_view(*engine)).substr(0, 10), R"({"state":")");
  EXPECT_TRUE(logs_.containing("sin motor de sincronización").empty());
  // The token saved above must not appear in the log.
  EXPECT_TRUE(logs_.containing("secreto").empty());
  // This engine runs real tasks, so they are stopped before the fixture and its folder go away.
  ctx_.services.stop_account_tasks(engine);
}

}  // namespace
}  // namespace vell::testing
