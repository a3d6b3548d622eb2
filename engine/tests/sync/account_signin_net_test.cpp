// Accounts against the in-test sync server: a local workspace becomes an account from a
// bootstrap code, a second device joins by the pairing text, a lost one comes back from the
// recovery phrase; the phrase is checked and changed, devices listed, renamed and revoked.
// No secret reaches the log.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "engine/base/log.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/keyring.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/account_devices.hpp"
#include "engine/sync/account_signin.hpp"
#include "engine/sync/pairing_offer.hpp"
#include "engine/sync/transport_request.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

// Every line the engine logs, at every level.
class CaptureSink final : public LogSink {
 public:
  // Records can arrive from runtime threads while the test thread reads, so both sides take the
  // lock.
  void write(const LogRecord& record) override {
    std::lock_guard lock(mu_);
    text_ += format_log_line(record, false);
  }
  // Returns a copy made under the lock: a caller searches a snapshot, and lines logged later are
  // not in it.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Builds a rule that makes the server answer matching requests with a fixed status and body.
// Callers pass times as 1 when just the first matching request should be hit, so that later ones
// reach the real handler.
FaultRule answer_with(std::string method, std::string path, int status, std::string body = "",
                      int times = -1) {
  FaultRule rule;
  rule.method = std::move(method);
  rule.path = std::move(path);
  rule.kind = FaultRule::Kind::Status;
  rule.times = times;
  rule.status = status;
  rule.body = std::move(body);
  return rule;
}

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test its own directory, server, runtime harness and captured log. Tests play several
// devices by opening several repositories against the one server; create and pair block until the
// sign-in ends, and engine turns its result into a handle for the account and device calls.
class NetAccount : public ::testing::Test {
 protected:
  NetAccount() : server_(SyncServerOptions{dir_.path() / "server", 0, false, "test"}) {
    // The logger takes ownership of the sink, so its raw pointer is kept before the move; log_ is
    // usable only while that logger lives. The members are already built at this point, so
    // whatever they log while starting goes to the previous logger.
    auto sink = std::make_unique<CaptureSink>();
    log_ = sink.get();
    old_logger_ =
        swap_logger_for_test(std::make_shared<Logger>(*LogFilter::parse("trace"), std::move(sink)));
  }
  // Runs before the members are destroyed, so their shutdown no longer writes to the captured log.
  ~NetAccount() override { swap_logger_for_test(old_logger_); }

  // A local account's repository, as a first start leaves it.
  SharedRepository local_repo(const std::string& name) {
    SecretServiceOptions off;
    // Stands in for the process environment: the keyring is off and every other variable looks
    // unset, so the result does not depend on the desktop the test runs on.
    off.env = [](std::string_view key) -> std::optional<std::string> {
      if (key == "VELLNOTE_KEYRING") return "off";
      return std::nullopt;
    };
    SecretServiceBackend backend(off);
    // The name picks the directory, so each simulated device needs a name of its own within a
    // test.
    auto opened = open_account_repo_with(dir_.path() / name, "Personal", backend);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    return opened->repo;
  }
  // Short limits keep failure cases quick: 2 s to connect, 10 s in total, and retries that start
  // from a 10 ms backoff. The environment shares ownership of the harness runtime.
  SignInEnv env(SharedRepository repo) {
    TransportOptions t;
    t.connect_timeout = std::chrono::milliseconds(2000);
    t.total_timeout = std::chrono::milliseconds(10000);
    t.backoff_base = std::chrono::milliseconds(10);
    return SignInEnv{std::move(repo), h_.runtime().shared_from_this(), t, now_ms};
  }
  SyncResult<SignedIn> create(SharedRepository repo, std::string text, std::string name = "A") {
    return h_.run(create_account(env(std::move(repo)), std::move(text), std::move(name), "linux"));
  }
  // The phrase matters for a recovery text only; nullopt means that none was given, which is the
  // normal case for a pairing text.
  SyncResult<SignedIn> pair(SharedRepository repo, std::string text,
                            std::optional<std::string> phrase = std::nullopt,
                            std::string name = "B") {
    return h_.run(
        enroll_device(env(std::move(repo)), std::move(text), std::move(phrase), name, "linux"));
  }
  // The engine of a signed-in device, without its tasks.
  std::shared_ptr<SyncHandle> engine(SharedRepository repo, const SignedIn& in) {
    // The credentials are copied into a new shared object, so a later rename through the engine
    // leaves the SignedIn value as it was at sign-in.
    auto h = new_account_sync(std::move(repo), std::make_shared<AccountCredentials>(in.credentials),
                              in.transport, false);
    EXPECT_TRUE(h) << h.error();
    (*h)->ctx->clock = steady_clock_source();
    return *h;
  }
  // Makes the text that a signed-in device shows to a new one. The offer gets a snapshot of the
  // credentials, not the engine's live object.
  std::string pairing_text(SyncHandle& a) {
    auto offer = h_.run(pairing_offer(
        a.ctx->transport, std::make_shared<AccountCredentials>(account_snapshot(*a.ctx)), now_ms));
    EXPECT_TRUE(offer) << offer.error().message;
    return offer->text;
  }
  // An empty result means that no account is stored, while a failed load fails the test. It takes
  // the repository lock itself, so call it without holding a guard on the same repository.
  std::optional<AccountCredentials> stored(const SharedRepository& repo) {
    auto guard = repo->lock();
    auto loaded = syncstore_load_account(*guard);
    EXPECT_TRUE(loaded) << loaded.error();
    return *loaded;
  }
  // A's account, made by the engine, with its repository and engine.
  struct Made {
    SharedRepository repo;
    SignedIn signed_in;
    std::shared_ptr<SyncHandle> engine;
  };
  // The engine comes last because it needs the credentials and the transport that signing in
  // returns.
  Made made_account() {
    Made m{local_repo("a"), {}, nullptr};
    auto r = create(m.repo, server_.issue_bootstrap_text());
    EXPECT_TRUE(r) << r.error().code << ": " << r.error().message;
    m.signed_in = std::move(*r);
    m.engine = engine(m.repo, m.signed_in);
    return m;
  }
  void expect_no_secret_logged(const SignedIn& in) {
    const std::string logged = log_->text();
    for (const std::string& secret :
         {in.credentials.ars, in.credentials.device_seed, in.credentials.token, in.phrase}) {
      // Searching for an empty string matches at position 0, so an empty field, such as the phrase
      // of a sign-in that yields none, would look like a leak.
      if (!secret.empty()) {
        EXPECT_EQ(logged.find(secret), std::string::npos);
      }
    }
  }
  size_t calls_to(std::string_view endpoint) { return server_.count(endpoint); }

  // The order of these members matters: the server keeps its data under dir_ and the harness is
  // built on the server, so each is constructed after what it needs and destroyed before it.
  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
  CaptureSink* log_ = nullptr;
  std::shared_ptr<Logger> old_logger_;
};

TEST_F(NetAccount, ABootstrapCodeMakesTheLocalWorkspaceAnAccount) {
  SharedRepository repo = local_repo("a");
  // Read before signing in, so the later comparison shows that the id was carried over and not
  // replaced by a new one.
  const std::string local_space = repo->lock()->personal_space;
  auto r = create(repo, server_.issue_bootstrap_text());
  ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;

  // Eight groups of four base32 digits and seven dashes: 32 + 7 = 39 characters.
  EXPECT_TRUE(std::regex_match(r->phrase, std::regex("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$")));
  const AccountCredentials& c = r->credentials;
  ASSERT_EQ(c.device_id.size(), 36u);
  // In a UUID's text form the version digit follows 8 + 1 + 4 + 1 = 14 characters, so index 14
  // holds 4 for a random UUID.
  EXPECT_EQ(c.device_id[14], '4');
  EXPECT_EQ(c.personal_space_id, local_space) << "the local personal space becomes the account's";
  EXPECT_EQ(c.servers, std::vector<std::string>{server_.url()});
  EXPECT_EQ(c.cert_sha256, server_.pin());
  EXPECT_EQ(c.platform, "linux");
  EXPECT_FALSE(c.legacy_vault_id);

  // The returned credentials could be right while the saved ones are not, so the repository is
  // read back separately.
  auto kept = stored(repo);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user_id, c.user_id);
  EXPECT_EQ(kept->token, c.token);
  {
    auto guard = repo->lock();
    EXPECT_EQ(guard->user_id, c.user_id);
    auto keys = syncstore_load_content_keys(*guard);
    ASSERT_TRUE(keys);
    // Exactly one key: the personal space's first version, under the id the space had before the
    // account existed.
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].kind, "space");
    EXPECT_EQ((*keys)[0].ref, local_space);
    EXPECT_EQ((*keys)[0].ver, 0);
    auto row = syncstore_space(*guard, local_space);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, "personal");
    EXPECT_EQ(row->role, "owner");
  }
  std::vector<std::string> order;
  // Other requests may come in between; only the relative order of these two is held, the account
  // first and then its space.
  for (const SyncCall& call : server_.calls()) {
    if (call.endpoint == "api_create_account" || call.endpoint == "api_create_space") {
      order.push_back(call.endpoint);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"api_create_account", "api_create_space"}));
  // Without a blob on the server the phrase just handed out could not restore the account.
  EXPECT_TRUE(server_.recovery_blob(c.user_id));
  expect_no_secret_logged(*r);
}

TEST_F(NetAccount, ARefusedPersonalSpaceIsOneInfoLineAndThePhraseStillComes) {
  // The fault hits one request only. By the time the space is asked for, the account exists on the
  // server, so failing the whole sign-in would cost the user the phrase.
  server_.add_fault(answer_with("POST", "/v2/spaces", 500, "", 1));
  SharedRepository repo = local_repo("a");
  auto r = create(repo, server_.issue_bootstrap_text());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->phrase.empty());
  EXPECT_TRUE(stored(repo));
  const std::string logged = log_->text();
  // The line is matched in two halves because the error text between the parentheses is not fixed
  // here. The exact count of one also catches a repeated message.
  EXPECT_EQ(occurrences(logged, "personal space not created yet ("), 1u) << logged;
  EXPECT_EQ(occurrences(logged, "); the next sync retries"), 1u);
  EXPECT_NE(logged.find(" INFO "), std::string::npos);
}

TEST_F(NetAccount, CreationRefusalsStoreNothing) {
  SharedRepository other = local_repo("other");
  auto first = create(other, server_.issue_bootstrap_text());
  ASSERT_TRUE(first);
  std::string pairing = pairing_text(*engine(other, *first));
  // Built by hand like a bootstrap code, with server, pin and code, but naming a user. That one
  // extra field must be enough for a refusal.
  PairingPayload foreign;
  foreign.servers = {server_.url()};
  foreign.fingerprint = server_.pin();
  foreign.code = "CODE";
  foreign.user_id = first->credentials.user_id;

  // The first row brings a fresh, valid code to a repository that already has an account, so its
  // refusal can come only from the stored credentials. The other rows use empty accounts, so
  // theirs comes from the text.
  const struct {
    std::string text;
    bool stored_first;
    std::string code;
    bool no_request;
  } cases[] = {
      {server_.issue_bootstrap_text(), true, "already_configured", true},
      {"vellnote:pair:not-a-payload", false, "invalid_payload", true},
      {pairing, false, "invalid_payload", true},
      {pairing_build(foreign), false, "invalid_payload", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SharedRepository repo = c.stored_first ? other : local_repo("r" + std::to_string(n++));
    // The call list is emptied for each row; otherwise the requests of the first sign-in would
    // hide whether this attempt sent any.
    server_.clear_calls();
    auto r = create(repo, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    if (c.code == "invalid_payload") {
      EXPECT_EQ(r.error().message, "not a Vell Note bootstrap code");
    }
    if (c.no_request) {
      EXPECT_TRUE(server_.calls().empty()) << c.text;
    }
    if (!c.stored_first) {
      EXPECT_FALSE(stored(repo));
    }
  }
}

TEST_F(NetAccount, AServerWithoutProtocol2IsRefusedBeforeAnyAccountRequest) {
  // The offered versions 1 and 3 lie on both sides of 2, so a check of the lowest and highest
  // alone would let this server through.
  server_.add_fault(answer_with("GET", "/v2/info", 200,
                                R"({"protocols":[1,3],"name":"old","serverVersion":"0.1"})"));
  SharedRepository repo = local_repo("a");
  auto r = create(repo, server_.issue_bootstrap_text());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unsupported_protocol");
  EXPECT_EQ(calls_to("api_create_account"), 0u);
  EXPECT_FALSE(stored(repo));
}

TEST_F(NetAccount, AnUnpinnedLeafIsACertificateMismatch) {
  // This server presents a different certificate, while the payload below joins its address to the
  // pin of the fixture's server. The connection itself can be made, so the pin is what decides.
  SyncServerOptions o{dir_.path() / "other-server", 0, true, "other"};
  o.cert = &test_certs().other_leaf;
  SyncServer other(o);
  PairingPayload p;
  p.servers = {other.url()};
  p.fingerprint = server_.pin();
  p.code = "CODE";
  SharedRepository repo = local_repo("a");
  auto r = create(repo, pairing_build(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "certificate_mismatch");
  // The refusal must come before the account request, so the code is not handed to a server with
  // the wrong certificate.
  EXPECT_EQ(other.count("api_create_account"), 0u);
  EXPECT_FALSE(stored(repo));
}

// Two sign-ins of one local account used to both pass the credentials check: two server
// accounts, the second overwriting the first and its phrase.
TEST_F(NetAccount, ASecondSignInWhileTheFirstRunsIsAlreadyConfigured) {
  SharedRepository repo = local_repo("a");
  // Holding the info request stops the first sign-in at a point where it has begun but no account
  // exists yet, neither stored nor on the server.
  auto gate = server_.hold("GET", "/v2/info");
  auto first =
      h_.runtime().spawn(create_account(env(repo), server_.issue_bootstrap_text(), "A", "linux"));
  // Without this wait the second attempt could start before the first and win, which would turn
  // the expected results around.
  ASSERT_TRUE(gate->wait_held(1));
  auto second = create(repo, server_.issue_bootstrap_text());
  // The unknown user and the malformed phrase would each be refused on their own. Getting
  // already_configured shows that the running sign-in is noticed first, and that creating and
  // pairing exclude each other.
  auto paired = pair(repo, server_.issue_recovery_text("u"), "AAAA");
  // The first sign-in cannot end while its request is held, so the release must come before the
  // wait.
  gate->release();
  auto done = first.wait();
  // Two layers can fail: the outer value says whether the task finished, the inner one whether the
  // sign-in succeeded.
  ASSERT_TRUE(done && *done) << (done && !*done ? done->error().message : "task failed");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "already_configured");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().code, "already_configured");
  EXPECT_EQ(calls_to("api_create_account"), 1u);
  EXPECT_EQ(stored(repo)->user_id, (*done)->credentials.user_id);
}

TEST_F(NetAccount, PairRefusesInOrderAndAsksTheServerNothing) {
  Made a = made_account();
  const std::string user = a.signed_in.credentials.user_id;
  // Wraps raw JSON in the pairing prefix and base64url, so a row can leave out or add any member
  // it likes.
  auto payload_text = [&](std::string_view json) {
    return std::string(kPairPrefix) +
           b64url_encode(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  };
  // The members that the hand-made rows share, without braces, so that each row can append its
  // own.
  const std::string s = "\"s\":\"" + server_.url() + "\",\"c\":\"C\"";
  // A key of the full 32 bytes, so the row that uses it is refused for the missing account and not
  // for the key.
  const std::string key = b64url_encode(random_bytes(32));
  const std::string recovery = server_.issue_recovery_text(user);
  // The rows follow the order of the checks. The first has both a stored account and an unreadable
  // text, and the stored account wins. A phrase of blanks counts as missing, and one of 8 digits
  // where 32 are needed is refused by its form, before any recovery data is fetched.
  const struct {
    bool stored_first;
    std::string text;
    std::optional<std::string> phrase;
    std::string code;
    std::string message;
  } cases[] = {
      {true, "not even a code", std::nullopt, "already_configured",
       "an account is already configured"},
      {false, "vellnote:pair:%%%", std::nullopt, "invalid_payload", "not a Vell Note pairing code"},
      {false, payload_text("{" + s + ",\"v\":\"vault\"}"), std::nullopt, "invalid_payload",
       "code of Vell Note 0.1: update the vault first"},
      {false, server_.issue_bootstrap_text(), std::nullopt, "invalid_payload",
       "this is a bootstrap code: create an account"},
      {false, payload_text("{" + s + ",\"p\":2,\"k\":\"" + key + "\"}"), std::nullopt,
       "invalid_payload", "no account in the code"},
      {false, recovery, std::nullopt, "recovery_phrase_required", "recovery phrase required"},
      {false, recovery, " \t ", "recovery_phrase_required", "recovery phrase required"},
      {false, recovery, "ABCD-EFGH", "wrong_recovery_phrase", "malformed recovery phrase"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SharedRepository repo = c.stored_first ? a.repo : local_repo("p" + std::to_string(n++));
    server_.clear_calls();
    auto r = pair(repo, c.text, c.phrase);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(server_.calls().empty()) << c.message;
  }
}

TEST_F(NetAccount, ASecondDeviceJoinsByThePairingText) {
  Made a = made_account();
  SharedRepository b_repo = local_repo("b");
  // The blanks and the newline around the text stand for a careless paste and must be ignored. A
  // phrase is passed as well, to show that it plays no part here.
  auto b = pair(b_repo, "  " + pairing_text(*a.engine) + "\n", "ignored phrase", "Phone");
  ASSERT_TRUE(b) << b.error().code << ": " << b.error().message;
  const AccountCredentials& c = b->credentials;
  EXPECT_EQ(c.user_id, a.signed_in.credentials.user_id);
  EXPECT_EQ(c.personal_space_id, a.signed_in.credentials.personal_space_id);
  // Both devices hold the same account secret, but each has a device id of its own; that is what
  // lets one be revoked without the other.
  EXPECT_EQ(c.ars, a.signed_in.credentials.ars);
  EXPECT_NE(c.device_id, a.signed_in.credentials.device_id);
  EXPECT_EQ(c.device_name, "Phone");
  EXPECT_EQ(calls_to("api_recovery_fetch"), 0u) << "a pairing text needs no phrase";
  EXPECT_EQ(stored(b_repo)->device_id, c.device_id);
  {
    // Pairing replaces the ids of the local workspace with the account's, in the open repository
    // and not just in the stored credentials.
    auto guard = b_repo->lock();
    EXPECT_EQ(guard->user_id, c.user_id);
    EXPECT_EQ(guard->personal_space, c.personal_space_id);
  }
  expect_no_secret_logged(*b);

  auto devices = h_.run(account_list_devices(*a.engine));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_TRUE((*devices)[0].current);
  EXPECT_EQ((*devices)[1].id, c.device_id);
  EXPECT_FALSE((*devices)[1].current);
  EXPECT_EQ((*devices)[1].platform, "linux");

  // The first device revokes the second, then asks for the list again, so the change is seen as
  // the server reports it.
  ASSERT_TRUE(h_.run(account_revoke_device(*a.engine, c.device_id)));
  devices = h_.run(account_list_devices(*a.engine));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u) << "a revoked device is left out";
}

TEST_F(NetAccount, ALostDeviceIsReplacedFromTheRecoveryPhrase) {
  Made a = made_account();
  const std::string user = a.signed_in.credentials.user_id;
  // 19 bytes give a phrase of the same shape as a real one, so it passes the check of its form and
  // fails only when it is tried on the blob.
  const std::string wrong = code_base32_format(random_bytes(19));  // well formed, not the one

  SharedRepository d_repo = local_repo("d");
  auto refused = pair(d_repo, server_.issue_recovery_text(user), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "wrong_recovery_phrase");
  EXPECT_EQ(refused.error().message, "recovery phrase does not open this account");
  EXPECT_EQ(calls_to("api_enroll_device"), 0u);
  EXPECT_FALSE(stored(d_repo));

  // The same repository is used again after the refusal: a failed attempt must leave it free for
  // the next. Each attempt gets a recovery text of its own.
  auto d = pair(d_repo, server_.issue_recovery_text(user), a.signed_in.phrase, "Desk");
  ASSERT_TRUE(d) << d.error().code << ": " << d.error().message;
  EXPECT_EQ(d->credentials.user_id, user);
  EXPECT_EQ(d->credentials.ars, a.signed_in.credentials.ars);
  EXPECT_EQ(d->credentials.personal_space_id, a.signed_in.credentials.personal_space_id);
  EXPECT_EQ(stored(d_repo)->device_id, d->credentials.device_id);
  const std::string logged = log_->text();
  EXPECT_EQ(logged.find(a.signed_in.phrase), std::string::npos);
}

TEST_F(NetAccount, AnotherAccountsSecretInTheBlobIsNotThisAccounts) {
  Made a = made_account();
  const std::string user = a.signed_in.credentials.user_id;
  const std::string phrase = code_base32_format(random_bytes(19));
  // The blob is made for this user and opens with this phrase, but it holds a random secret. The
  // refusal therefore has to come after the opening, from the check that the secret belongs to the
  // account.
  auto foreign = recovery_blob_create_with(random_bytes(32), phrase, user, 8192, 1);
  ASSERT_TRUE(foreign);
  server_.set_recovery_blob(user, recovery_blob_dto(*foreign));
  SharedRepository d_repo = local_repo("d");
  auto r = pair(d_repo, server_.issue_recovery_text(user), phrase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "wrong_recovery_phrase");
  EXPECT_EQ(r.error().message, "recovery key is not this account's");
  EXPECT_EQ(calls_to("api_enroll_device"), 0u);
}

TEST_F(NetAccount, AKeyOfAnotherAccountIsTheWrongVaultKey) {
  Made a = made_account();
  auto payload = pairing_open(pairing_text(*a.engine));
  ASSERT_TRUE(payload);
  // Only the secret is swapped; server, pin, code and user stay those of a genuine offer, so
  // nothing else can cause the refusal.
  payload->secret = SecretBytes(random_bytes(32));
  SharedRepository b_repo = local_repo("b");
  auto r = pair(b_repo, pairing_build(*payload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "wrong_vault_key");
  EXPECT_EQ(r.error().message, "the pairing key does not belong to this account");
  EXPECT_EQ(calls_to("api_revoke_device"), 0u);
  EXPECT_FALSE(stored(b_repo));
}

TEST_F(NetAccount, AFailingMeTakesTheNewDeviceBack) {
  Made a = made_account();
  // The rule has no limit of one, so a retry of the request does not get past it.
  server_.add_fault(answer_with("GET", "/v2/me", 500));
  SharedRepository b_repo = local_repo("b");
  auto r = pair(b_repo, pairing_text(*a.engine));
  // Cleared before the device list is asked for, so the first device's own requests are not hit by
  // the fault.
  server_.clear_faults();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_text(), "internal");
  // The new device was already registered when the request failed. One revoke and a list with only
  // the first device show that the registration was undone.
  EXPECT_EQ(calls_to("api_revoke_device"), 1u);
  auto devices = h_.run(account_list_devices(*a.engine));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u);
  EXPECT_FALSE(stored(b_repo));
}

// A failed store used to leave the new device registered on the server, and a failed
// adoption a signed-in account whose pages never joined its personal space.
TEST_F(NetAccount, AFailedStoreLeavesNothingAndTakesTheDeviceBack) {
  Made a = made_account();
  SharedRepository b_repo = local_repo("b");
  const std::string local_user = b_repo->lock()->user_id;
  const std::string local_space = b_repo->lock()->personal_space;
  std::optional<LocalKey> key = b_repo->lock()->local_key;
  // Taking the local key away makes the store step fail after the server has accepted the device.
  // The copy above allows it to be put back later.
  b_repo->lock()->local_key.reset();
  auto r = pair(b_repo, pairing_text(*a.engine));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_text(), "internal");
  EXPECT_EQ(r.error().message, "sin llave local");
  EXPECT_EQ(calls_to("api_revoke_device"), 1u);
  // This guard is held to the end of the test, so the account is loaded through it directly and
  // not with stored(), which takes the lock itself.
  auto guard = b_repo->lock();
  EXPECT_EQ(guard->user_id, local_user);
  EXPECT_EQ(guard->personal_space, local_space);
  // Put back before the load, so that an empty result means nothing was saved and not that the key
  // was missing.
  guard->local_key = key;
  auto loaded = syncstore_load_account(*guard);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

// The key, the credentials, the adoption and the space row were separate writes: a failure
// after the first left a signed-in account half stored (for a failed adoption, one whose pages
// never joined its personal space).
TEST_F(NetAccount, AFailedStoreOfANewAccountTakesItAllBack) {
  SharedRepository repo = local_repo("a");
  std::string space;
  {
    // The block ends the guard before create runs, since the sign-in needs the repository too.
    auto guard = repo->lock();
    space = guard->personal_space;
    // Makes any insert into or update of the space table abort, whichever way the row is written.
    // A temporary trigger belongs to this connection alone and leaves the database file unchanged.
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(guard->conn.run(std::string("CREATE TEMP TRIGGER refuse_") + when + " BEFORE " +
                                  when + " ON space BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
  }
  auto r = create(repo, server_.issue_bootstrap_text());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_text(), "internal");
  EXPECT_FALSE(stored(repo));
  auto guard = repo->lock();
  // The space id in the open repository must match what is stored, so it has to be the old one
  // again after the failure.
  EXPECT_EQ(guard->personal_space, space);
  auto keys = syncstore_load_content_keys(*guard);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty()) << "the personal space key went with the rest";
}

TEST_F(NetAccount, ThePhraseCheckAnswersYesNoOrTheTransportsError) {
  Made a = made_account();
  std::string one_group = a.signed_in.phrase;
  // Changes the first group for certain: AAAA normally, BBBB if the group was AAAA already. The
  // result keeps its length and dashes, so just its content is wrong.
  one_group.replace(0, 4, one_group.substr(0, 4) == "AAAA" ? "BBBB" : "AAAA");
  const struct {
    std::string phrase;
    bool expected;
  } cases[] = {{a.signed_in.phrase, true},
               {one_group, false},
               {"", false},
               {code_base32_format(random_bytes(19)), false}};
  for (const auto& c : cases) {
    auto r = h_.run(check_recovery_phrase(*a.engine, h_.runtime(), c.phrase));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.phrase;
  }
  // No blob on the server is a plain no: there is nothing the phrase could open. The rule serves
  // one request only.
  server_.add_fault(
      answer_with("GET", "/v2/me/recovery", 404, R"({"code":"not_found","message":"none"})", 1));
  auto none = h_.run(check_recovery_phrase(*a.engine, h_.runtime(), a.signed_in.phrase));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Kept for last, since nothing can be asked afterwards. A server that cannot be reached must
  // give an error, because a no would tell the user that a good phrase is wrong.
  server_.stop();
  auto offline = h_.run(check_recovery_phrase(*a.engine, h_.runtime(), a.signed_in.phrase));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, SyncError::Kind::Offline);
}

TEST_F(NetAccount, OnlyTheLastChangedPhraseOpensTheBlob) {
  Made a = made_account();
  auto first = h_.run(account_change_phrase(*a.engine, h_.runtime()));
  auto second = h_.run(account_change_phrase(*a.engine, h_.runtime()));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(second->size(), 39u);
  // The middle phrase matters most: it was valid for a while, so a change that added a blob
  // instead of replacing it would still accept it.
  for (const auto& [phrase, opens] :
       {std::pair{a.signed_in.phrase, false}, std::pair{*first, false}, std::pair{*second, true}}) {
    auto r = h_.run(check_recovery_phrase(*a.engine, h_.runtime(), phrase));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, opens) << phrase;
  }
  EXPECT_EQ(log_->text().find(*second), std::string::npos);
}

// A server's blob may ask for up to 1 GiB and 20 passes per check: four checks at once used to
// derive four times at once.
TEST_F(NetAccount, DearDerivationsRunOneAtATime) {
  Made a = made_account();
  const std::string user = a.signed_in.credentials.user_id;
  const std::string phrase = code_base32_format(random_bytes(19));
  auto dear = recovery_blob_create_with(SecretBytes(random_bytes(32)), phrase, user, 65600, 1);
  ASSERT_TRUE(dear);
  // Replaces the account's blob with one whose derivation is costly enough to need the permit,
  // which the rest of the test relies on.
  server_.set_recovery_blob(user, recovery_blob_dto(*dear));
  // A runtime of its own with four blocking threads: the pool has room for all four checks at
  // once, so only the permit can hold them back, and its thread count shows no other work.
  RuntimeOptions o;
  o.thread_name = "checks";
  o.max_blocking = 4;
  auto rt = Runtime::build(o);
  ASSERT_TRUE(rt);
  // While the process's one permit is taken, no dear derivation may start.
  std::optional<SemaphorePermit> held = dear_recovery_derivations().try_acquire();
  ASSERT_TRUE(held);
  server_.clear_calls();
  std::vector<JoinHandle<SyncResult<bool>>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back((*rt)->spawn(check_recovery_phrase(*a.engine, **rt, phrase)));
  }
  // Waits up to 1000 × 5 ms = 5 s until all four checks have asked for the blob. Before that, an
  // idle pool would prove nothing.
  for (int i = 0; i < 1000 && calls_to("api_get_recovery") < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(calls_to("api_get_recovery"), 4u);
  // That something does not start can only be watched for a while: 50 looks, 10 ms apart, cover
  // half a second.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ((*rt)->blocking_threads(), 0u) << "a derivation started without the permit";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The checks must be waiting for the permit, not have given up with an answer or an error.
  for (auto& c : checks) EXPECT_FALSE(c.is_finished());
  // From here the checks can take the permit in turn; waiting for them any earlier would block for
  // good.
  held.reset();
  for (auto& c : checks) {
    auto r = c.wait();
    ASSERT_TRUE(r && *r);
    // The phrase opens the blob, but the secret inside is random, so the answer is no and not an
    // error.
    EXPECT_FALSE(**r) << "another secret";
  }
  (*rt)->shutdown();
}

// A rename used to wait for the repository while it held the credentials: every reader of the
// account's identity (each request's token) stalled behind the page's longest command.
TEST_F(NetAccount, ARenameWaitingForTheRepositoryLeavesTheCredentialsFree) {
  Made a = made_account();
  // An optional, so that the guard can be dropped in the middle of the test and not only at its
  // end.
  std::optional<Guarded<Repo>::Guard> busy;
  busy.emplace(a.repo->lock());
  auto renamed = h_.runtime().spawn(account_rename_device(*a.engine, "Office"));
  // Once the server has seen the rename, what is left for it is the local save, which needs the
  // repository held here. The loop allows up to 1000 × 10 ms = 10 s.
  for (int i = 0; i < 1000 && calls_to("api_rename_device") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(calls_to("api_rename_device"), 1u);
  // Read on another thread, so that a stall shows as a timeout and does not hang the test.
  auto token = std::async(std::launch::async, [&] { return session_token(*a.engine); });
  // An EXPECT lets the test go on and free the repository even when the token is late. Returning
  // here would first destroy the future, which waits for its thread while the repository is still
  // held.
  EXPECT_EQ(token.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  busy.reset();
  auto done = renamed.wait();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(stored(a.repo)->device_name, "Office");
}

// A rename whose save failed used to be dropped without a word.
TEST_F(NetAccount, ARenameIsKeptAndAFailedSaveIsReported) {
  Made a = made_account();
  // An empty name is accepted and kept as it is. The name inside the device certificate must
  // change along with the stored one.
  ASSERT_TRUE(h_.run(account_rename_device(*a.engine, "")));
  EXPECT_EQ(stored(a.repo)->device_name, "");
  EXPECT_EQ(stored(a.repo)->device_cert.n, "");
  ASSERT_TRUE(h_.run(account_rename_device(*a.engine, "Office")));
  EXPECT_EQ(stored(a.repo)->device_name, "Office");
  auto devices = h_.run(account_list_devices(*a.engine));
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)[0].name, "Office");

  // The local key is missing only during this rename, so the server accepts the name and just the
  // save fails. It is put back before the checks.
  std::optional<LocalKey> key = a.repo->lock()->local_key;
  a.repo->lock()->local_key.reset();
  auto failed = h_.run(account_rename_device(*a.engine, "Home"));
  a.repo->lock()->local_key = key;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code_text(), "internal");
  EXPECT_EQ(account_snapshot(*a.engine->ctx).device_name, "Home") << "the server took the name";

  // Here the server itself refuses, so the name in memory must stay at the last one it accepted.
  // That is the opposite of the failed save, where the new name is kept.
  server_.add_fault(
      answer_with("PATCH", "/v2/devices/*", 403, R"({"code":"forbidden","message":"no"})"));
  auto refused = h_.run(account_rename_device(*a.engine, "Garage"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_EQ(account_snapshot(*a.engine->ctx).device_name, "Home");
}

}  // namespace
}  // namespace vell::testing
