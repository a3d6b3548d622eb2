// The pairing command over a real workspace and a loopback server: the offer as the page reads
// it, the refusals of the engine-bound frame, and the clipboard cleared when the offer's life
// ends (on a clock the test moves), with the secret never in the log.
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/commands/cmd_sync.hpp"
#include "desktop/tests/commands/command_call_fixture.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/sync/pairing_offer.hpp"
#include "engine/testing/https_server.hpp"

namespace vell::testing {
namespace {

// Runs the pairing command through the registry against a loopback server and checks its reply,
// its refusals and the timed clearing of the clipboard. The fixture hands the command an account,
// a transport and two time sources: a wall clock fixed at this value, from which the tests reckon
// expiries, and a manual clock that only the test moves. A test sets the server's answer, puts an
// engine in the session and then calls the command. Clears arrive as digests in a list guarded by
// a mutex, which the test polls.
constexpr int64_t kNow = 1'700'000'000'000;

class SyncCommandsTest : public CommandCallFixture {
 protected:
  void register_commands(CommandRegistry& registry) override {
    SyncCommandHooks hooks;
    AccountServices services;
    // Both service hooks read the fixture's members when called, not when registered, so SetUp may
    // fill creds_ and transport_ after the base class has set up.
    services.account_snapshot = [this](SyncHandle&) { return creds_; };
    services.transport = [this](SyncHandle&) { return transport_; };
    hooks.services = std::move(services);
    hooks.now_ms = [] { return kNow; };
    hooks.clock = clipboard_clock_;
    hooks.clear_clipboard = [this](const Sha256Digest& digest) {
      // The test polls this list while a clear may arrive from another thread, hence the lock here
      // and in cleared().
      std::lock_guard lock(mu_);
      cleared_.push_back(digest);
    };
    register_sync_commands(registry, std::move(hooks));
  }

  void SetUp() override {
    CommandCallFixture::SetUp();
    AccountCredentials c;
    c.user_id = "u-1";
    c.servers = {server_.base_url()};
    c.cert_sha256 = test_certs().leaf.sha256;
    c.token = "tok-1";
    // These 32 bytes come back as the secret that pairing_open reads, and the encoded form is what
    // the log check searches for.
    c.ars = b64url_encode(std::vector<uint8_t>(32, 0x42));
    creds_ = std::make_shared<const AccountCredentials>(std::move(c));
    TransportOptions o;
    o.executor = runtime_->executor();
    transport_ = transport_new({server_.base_url()}, test_certs().leaf.sha256, {}, o);
  }

  void answer(int64_t expires_at) {
    server_.on_request([this, expires_at](const RecordedRequest& r) {
      // Any target but /v2/info gets the pairing reply, so the tests do not depend on the pairing
      // route's path.
      if (r.target == "/v2/info") return server_.info_reply();
      return json_reply(200, R"({"code":"C-9","expiresAt":)" + std::to_string(expires_at) + "}");
    });
  }

  // The engine slot holds a running engine; only the hooks above look behind it.
  void engine_runs() {
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing, so dropping it deletes nothing. It must not be dereferenced: it points at an int,
    // and both service hooks ignore the handle they get.
    session_->sync_engine.replace(std::shared_ptr<SyncHandle>(
        std::shared_ptr<void>(), reinterpret_cast<SyncHandle*>(&engine_token_)));
  }

  JsonObject account_args(const std::string& id) {
    JsonObject args;
    args.push_back_unchecked("account", JsonValue(id));
    return args;
  }

  std::vector<Sha256Digest> cleared() {
    std::lock_guard lock(mu_);
    return cleared_;
  }

  TestServer server_;
  std::shared_ptr<const AccountCredentials> creds_;
  TransportPtr transport_;
  std::shared_ptr<ManualClock> clipboard_clock_ = std::make_shared<ManualClock>();
  int engine_token_ = 0;
  std::mutex mu_;
  std::vector<Sha256Digest> cleared_;
};

// Gives an empty string for bad JSON, a missing field or a value that is not a string, so a
// malformed reply fails an expectation instead of crashing the test.
std::string text_of(const std::string& json) {
  auto v = json_from_slice(json);
  if (!v || !v->as_object() || !v->as_object()->find("text")) return "";
  const std::string* text = v->as_object()->find("text")->as_string();
  return text ? *text : "";
}

TEST_F(SyncCommandsTest, PairingAnswersTheOfferAndTheClipboardIsClearedWhenItsLifeEnds) {
  struct Case {
    int64_t server_expiry;
    int64_t expires_at;
  };
  // The server's expiry, or the cap when the server allows longer.
  for (const Case& c :
       {Case{kNow + 300000, kNow + 300000}, Case{kNow + 3'600'000, kNow + kPairingOfferLifeMs}}) {
    // The second case asks for 3,600,000 ms and must come back cut to kPairingOfferLifeMs; the
    // first asks for 300,000 ms and keeps it.
    answer(c.server_expiry);
    engine_runs();
    CommandReply a = call("pairing_payload", account_args(account_));
    ASSERT_TRUE(a.resolved) << a.json;
    const std::string text = text_of(a.json);
    // Comparing the whole reply also fixes the order of the fields and rules out extra ones. The
    // text is spliced in raw, so it must need no JSON escaping.
    EXPECT_EQ(a.json,
              R"({"text":")" + text + R"(","expiresAt":)" + std::to_string(c.expires_at) + "}");
    std::optional<PairingPayload> read = pairing_open(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, "C-9");
    EXPECT_EQ(read->user_id, "u-1");
    EXPECT_EQ(*read->secret, SecretBytes(std::vector<uint8_t>(32, 0x42)));

    // Nothing is cleared before the offer's life ends; then the clipboard is asked to drop
    // exactly this text.
    const size_t before = cleared().size();
    // The clock may move only once the command's timer waits on it; otherwise the wait could begin
    // after the advance and never end.
    clipboard_clock_->wait_for_waiting(1);
    // For the first case this moves 299,999 ms and the next advance the last one, which puts the
    // end of the offer's life on an exact millisecond.
    clipboard_clock_->advance(std::chrono::milliseconds(c.expires_at - kNow - 1));
    EXPECT_EQ(cleared().size(), before);
    clipboard_clock_->advance(std::chrono::milliseconds(1));
    // This limit is in real time: the clear happens on another thread, and a clear that never
    // comes must fail the test, not hang it.
    auto limit = std::chrono::steady_clock::now() + kHangGuard;
    while (cleared().size() == before && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    ASSERT_EQ(cleared().size(), before + 1);
    EXPECT_EQ(cleared().back(), sha256(bytes_of(text)));

    for (const LogLine& line : logs_.lines()) {
      // The first 14 characters are left out of the search, so a log line may show them but
      // nothing that holds the rest.
      EXPECT_EQ(line.message.find(text.substr(14)), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find(creds_->ars), std::string::npos) << line.message;
    }
  }
}

TEST_F(SyncCommandsTest, PairingIsRefusedWithoutAnEngineOrAnAccountOrByTheServer) {
  server_.on_request([this](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server_.info_reply();
    return json_reply(403, R"({"code":"forbidden","message":"no more devices"})");
  });
  CommandReply none = call("pairing_payload", account_args(account_));
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.json, R"({"code":"not_configured","message":"no account"})");
  CommandReply unknown = call("pairing_payload", account_args("nobody"));
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.json, R"({"code":"internal","message":"unknown account nobody"})");
  // Both refusals above come before any network traffic.
  EXPECT_TRUE(server_.requests().empty());

  engine_runs();
  CommandReply refused = call("pairing_payload", account_args(account_));
  EXPECT_FALSE(refused.resolved);
  // The server's code is kept, and the message becomes the code, a colon and the server's own
  // text.
  EXPECT_EQ(refused.json, R"({"code":"forbidden","message":"forbidden: no more devices"})");
  EXPECT_TRUE(cleared().empty());
  // A refused pairing leaves no timer behind, since no text was handed out that would need
  // clearing.
  EXPECT_EQ(clipboard_clock_->waiting(), 0u);
}

}  // namespace
}  // namespace vell::testing
