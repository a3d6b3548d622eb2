// The sync and account commands as the page calls them, over a real workspace and the in-test
// sync server: argument refusals, the error record of each error kind, an account created,
// its devices listed, renamed and revoked, its phrase checked and changed, the server checked,
// and the phrase still answered when the engine does not start. No secret reaches the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop/commands/cmd_app.hpp"
#include "desktop/commands/cmd_sync.hpp"
#include "desktop/tests/commands/command_call_fixture.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/sync/account.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/testing/sync_server/sync_server.hpp"

namespace vell::testing {
namespace {

// Runs the sync and account commands against a test server and compares their JSON answers, the
// requests the server saw and the lines logged. The fixture registers the commands with hooks of
// its own, opens workspaces with a fixed local key, and stops the engine of its session at the
// end. Most flows begin with `created`, which signs the account in and gives its phrase; devices,
// pairing and leaving build on that. A derived fixture makes the engine fail to start and checks
// what survives.
std::optional<JsonValue> parse(const std::string& text) {
  auto v = json_from_slice(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

TEST(SyncErrorJson, EachKindGivesItsCodeAndMessageInOrder) {
  const struct {
    SyncError error;
    std::string json;
  } cases[] = {
      {SyncError::offline("no route"),
       R"({"code":"offline","message":"server unreachable: no route"})"},
      {SyncError::api("role_forbidden", "owners only"),
       R"({"code":"role_forbidden","message":"role_forbidden: owners only"})"},
      {SyncError{SyncError::Kind::Tampered, {}, "bad tag"},
       R"({"code":"tampered","message":"integrity: bad tag"})"},
      {SyncError{SyncError::Kind::KeyEpochStale, {}, "epoch 3"},
       R"({"code":"key_epoch_stale","message":"key unavailable: epoch 3"})"},
      {SyncError::internal("disk full"), R"({"code":"internal","message":"disk full"})"},
  };
  // Comparing the text fixes the key order and the message prefixes. An api error uses its own
  // code twice, as the code and in front of the message, while an internal error passes its
  // message on unchanged.
  for (const auto& c : cases) EXPECT_EQ(json_to_vec(sync_error_json(c.error)), c.json);
}

TEST(ServerCheckJson, AServerWithoutPublicAddressAnswersNull) {
  ServerInfoV2 info;
  info.name = "Casa";
  info.server_version = "2.1";
  info.registration = "closed";
  EXPECT_EQ(json_to_vec(server_check_json(info)),
            R"({"name":"Casa","version":"2.1","registration":"closed","publicUrl":null})");
  // The same record is used again with only the address set, so the change from null to a string
  // comes from this field alone.
  info.public_url = "https://sync.example";
  EXPECT_EQ(json_to_vec(server_check_json(info)),
            R"({"name":"Casa","version":"2.1","registration":"closed",)"
            R"("publicUrl":"https://sync.example"})");
}

class NetSyncCommands : public CommandCallFixture {
 protected:
  void register_commands(CommandRegistry& registry) override {
    SyncCommandHooks hooks;
    TransportOptions t;
    // Limits for a server that does not answer: two seconds to connect, ten for the whole request,
    // and a wait between retries that starts at 10 ms.
    t.connect_timeout = std::chrono::milliseconds(2000);
    t.total_timeout = std::chrono::milliseconds(10000);
    t.backoff_base = std::chrono::milliseconds(10);
    hooks.transport = t;
    if (engine_fails_) {
      AccountServices services = default_account_services();
      // Only the engine's start is replaced. The other services keep their defaults, so the
      // sign-in itself still works and the failure comes after it.
      services.new_account_sync =
          [](SharedRepo, std::shared_ptr<AccountCredentials>, std::shared_ptr<Transport>,
             bool) -> std::expected<std::shared_ptr<SyncHandle>, std::string> {
        return std::unexpected(std::string("las llaves no abren"));
      };
      hooks.services = std::move(services);
    }
    // Does nothing, so the tests leave the desktop's clipboard alone.
    hooks.clear_clipboard = [](const Sha256Digest&) {};
    register_sync_commands(registry, std::move(hooks));
    AppCommandHooks app;
    app.open_account = [this](const SharedAppState&,
                              const std::string& id) -> std::expected<void, std::string> {
      // Goes through the same `ctx_` that `SetUp` prepares, so an account opened by a command also
      // gets the test's repository opener and key.
      auto opened = open_account_session(ctx_, id);
      if (!opened) return std::unexpected(opened.error());
      return {};
    };
    register_app_commands(registry, std::move(app));
  }

  void SetUp() override {
    // The workspace of a real account: its key store is sealed with a local key.
    ctx_.services.open_account_repo =
        [this](const std::filesystem::path& folder,
               std::string_view name) -> std::expected<OpenedRepo, RepoOpenError> {
      LocalKey key{};
      // The key has to be the same at each opening, or a key store sealed in one could not be
      // opened in the next.
      key.fill(7);
      auto repo = repo_open(folder, key, name, wall_.fn());
      if (!repo) return std::unexpected(RepoOpenError{RepoOpenError::Kind::Other, repo.error()});
      return OpenedRepo(std::make_shared<Guarded<Repo>>(std::move(*repo)));
    };
    // Called last, so that whatever the base set-up opens already goes through the opener above.
    CommandCallFixture::SetUp();
  }
  void TearDown() override {
    // Covers only the engine of `session_`, and skips a test that never started one. A test that
    // signs in a second account has to stop that engine itself.
    if (auto engine = session_->sync_engine.copy()) stop_account_tasks(engine);
    CommandCallFixture::TearDown();
  }

  JsonObject args(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    JsonObject out;
    for (const auto& [k, v] : members) out.push_back_unchecked(k, v);
    return out;
  }
  CommandReply on_account(std::string_view command,
                          std::initializer_list<std::pair<std::string, JsonValue>> more = {}) {
    JsonObject a = args(more);
    JsonObject with;
    // The account goes first and the other arguments follow in the order given.
    with.push_back_unchecked("account", JsonValue(account_));
    for (auto& [k, v] : a) with.push_back_unchecked(k, v);
    return call(command, std::move(with));
  }
  // The phrase of a new account made by the command.
  std::string created(JsonValue name = JsonValue()) {
    // A fresh bootstrap text is taken from the server for each account. The name is null unless
    // the test gives one.
    CommandReply r = on_account(
        "create_account", {{"text", JsonValue(server_.issue_bootstrap_text())}, {"name", name}});
    EXPECT_TRUE(r.resolved) << r.json;
    auto v = parse(r.json);
    EXPECT_TRUE(v && v->get("phrase")) << r.json;
    // `ASSERT` macros cannot be used in a function that returns a value. A failure is recorded by
    // the checks above, and the caller gets an empty string.
    return v && v->get("phrase") ? *v->get("phrase")->as_string() : "";
  }
  void expect_not_logged(std::string_view secret) {
    for (const LogLine& line : logs_.lines()) {
      // Looks for the secret anywhere in the line. An empty secret would be found in every line,
      // so a phrase that was not obtained cannot pass unnoticed once something is logged.
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }

  // Read when the commands are registered; setting it later has no effect on them.
  bool engine_fails_ = false;
  // The folder comes from `dir_`, which belongs to the base and so is built before this member.
  SyncServer server_{SyncServerOptions{dir_.path() / "server", 0, false, "Casa"}};
};

TEST_F(NetSyncCommands, ArgumentAndFrameRefusals) {
  // The session is open but not signed in: `change_phrase` is refused as not configured, while
  // `capabilities` resolves to null. For an unknown account `devices` rejects with a record and
  // `capabilities` with a plain string. `create_account` then complains about the account, not
  // about its text `x`.
  const struct {
    std::string command;
    JsonObject args;
    bool resolved;
    std::string json;  // the whole answer, or its start when it ends with "…"
  } cases[] = {
      {"devices",
       {},
       false,
       R"("invalid args `account` for command `devices`: command devices missing required key account")"},
      {"check_phrase", args({{"account", JsonValue(account_)}, {"phrase", JsonValue(7)}}), false,
       R"("invalid args `phrase` for command `check_phrase`: …)"},
      {"change_phrase", args({{"account", JsonValue(account_)}}), false,
       R"({"code":"not_configured","message":"no account"})"},
      {"devices", args({{"account", JsonValue("nope")}}), false,
       R"({"code":"internal","message":"unknown account nope"})"},
      {"create_account", args({{"account", JsonValue("nope")}, {"text", JsonValue("x")}}), false,
       R"({"code":"internal","message":"unknown account nope"})"},
      {"capabilities", args({{"account", JsonValue(account_)}}), true, "null"},
      {"capabilities", args({{"account", JsonValue("nope")}}), false, R"("unknown account nope")"},
      {"qr_svg", args({{"text", JsonValue(std::string(2332, 'a'))}}), false, R"("data too long")"},
  };
  for (const auto& c : cases) {
    CommandReply r = call(c.command, c.args);
    EXPECT_EQ(r.resolved, c.resolved) << c.command << " " << r.json;
    if (c.json.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its length is taken from the string
      // itself before the rest is compared as a prefix.
      EXPECT_EQ(r.json.rfind(c.json.substr(0, c.json.size() - std::string("…").size()), 0), 0u)
          << r.json;
    } else {
      EXPECT_EQ(r.json, c.json) << c.command;
    }
  }
  // All of these answers, the resolved one included, were given without a request to the server.
  EXPECT_TRUE(server_.calls().empty());
}

TEST_F(NetSyncCommands, AnAccountIsCreatedAndItsDevicesAndPhraseManaged) {
  // Two spaces count as no name, so the device should be listed under the host's name.
  const std::string phrase = created(JsonValue("  "));
  ASSERT_EQ(phrase.size(), 39u);
  ASSERT_TRUE(session_->sync_engine.copy()) << "the engine runs after the sign-in";

  CommandReply devices = on_account("devices");
  ASSERT_TRUE(devices.resolved) << devices.json;
  auto list = parse(devices.json);
  ASSERT_TRUE(list && list->as_array() && list->as_array()->size() == 1) << devices.json;
  const JsonValue& me = (*list->as_array())[0];
  char host[256] = {};
  // The buffer starts zeroed and its last byte is held back, so the name ends in a zero even if it
  // was cut short.
  gethostname(host, sizeof host - 1);
  const std::string expected_name = std::string(host).empty() ? "Vell Note desktop" : host;
  EXPECT_EQ(*me.get("name")->as_string(), expected_name) << "a blank name is the host's";
  EXPECT_EQ(*me.get("platform")->as_string(), "linux");
  EXPECT_TRUE(me.get("lastSeenAt")->is_null());
  EXPECT_EQ(me.get("current")->as_bool(), std::optional<bool>(true));
  const std::string device = *me.get("id")->as_string();
  // Offset 2 is just after `[{`, which makes `id` the first key of the device.
  EXPECT_EQ(devices.json.find(R"("id":)"), 2u);

  EXPECT_EQ(on_account("rename_device", {{"name", JsonValue(" Mesa ")}}).json, "null");
  // The outer spaces of a name that is not blank are kept as typed.
  EXPECT_NE(on_account("devices").json.find(R"("name":" Mesa ")"), std::string::npos);

  EXPECT_EQ(on_account("check_phrase", {{"phrase", JsonValue(phrase)}}).json, "true");
  // Text that is no phrase at all gives false, not an error record.
  EXPECT_EQ(on_account("check_phrase", {{"phrase", JsonValue("not a phrase")}}).json, "false");
  CommandReply changed = on_account("change_phrase");
  ASSERT_TRUE(changed.resolved) << changed.json;
  // This command answers with the phrase as a bare string, while `create_account` puts it in an
  // object. From here on the old phrase no longer checks as true.
  const std::string next = *parse(changed.json)->as_string();
  EXPECT_EQ(on_account("check_phrase", {{"phrase", JsonValue(phrase)}}).json, "false");
  EXPECT_EQ(on_account("check_phrase", {{"phrase", JsonValue(next)}}).json, "true");

  CommandReply caps = on_account("capabilities");
  ASSERT_TRUE(caps.resolved) << caps.json;
  EXPECT_EQ(caps.json.find(R"({"publicUrl":)"), 0u) << caps.json;
  EXPECT_NE(caps.json.find(R"("teams":true)"), std::string::npos) << caps.json;

  CommandReply offer = on_account("pairing_payload");
  ASSERT_TRUE(offer.resolved) << offer.json;
  const std::string text = *parse(offer.json)->get("text")->as_string();
  CommandReply qr = call("qr_svg", args({{"text", JsonValue(text)}}));
  ASSERT_TRUE(qr.resolved);
  EXPECT_NE(qr.json.find("#16191F"), std::string::npos);

  // Cleared so that the count below covers only the revocations that follow.
  server_.clear_calls();
  EXPECT_EQ(on_account("revoke_device", {{"device", JsonValue("other")}}).json,
            R"({"code":"not_found","message":"not_found: no such device"})");
  // An id that would not stay one path segment never reaches the server.
  EXPECT_EQ(on_account("revoke_device", {{"device", JsonValue("no/such?device")}}).json,
            R"({"code":"internal","message":"refused identifier for {device} in a request path"})");
  // The unknown device `other` made the one request, and the id with a slash and a question mark
  // made none. Counted before this device is revoked, which adds another.
  EXPECT_EQ(server_.count("api_revoke_device"), 1u);
  // Left until last, since it revokes the device this session itself signs in with.
  EXPECT_EQ(on_account("revoke_device", {{"device", JsonValue(device)}}).json, "null");

  // The pairing text is treated as a secret too, along with both phrases.
  for (const std::string& secret : {phrase, next, text}) expect_not_logged(secret);
}

TEST_F(NetSyncCommands, CheckServerNormalisesTheAddressAndNeedsNoAccount) {
  TestServer plain(TestServer::Options{TestServer::Mode::Plain, nullptr, 0});
  plain.on_request([](const RecordedRequest& r) {
    // Any other path gets 404, so a slash left over from the typed address would make the check
    // fail.
    if (r.target != "/v2/info") return json_reply(404, R"({"code":"not_found"})");
    return json_reply(200, R"({"protocols":[2],"name":"Casa","serverVersion":"2.1"})");
  });
  std::string typed = "  HTTP://" + plain.base_url().substr(std::string("http://").size()) + "//";
  CommandReply r = call("check_server", args({{"url", JsonValue(typed)}}));
  ASSERT_TRUE(r.resolved) << r.json;
  // The server's answer had neither a registration nor a public address: the first becomes an
  // empty string, the second null.
  EXPECT_EQ(r.json, R"({"name":"Casa","version":"2.1","registration":"","publicUrl":null})");
  ASSERT_FALSE(plain.requests().empty());
  EXPECT_EQ(plain.requests().back().target, "/v2/info");

  TestServer old(TestServer::Options{TestServer::Mode::Plain, nullptr, 0});
  // A server that knows no `/v2/info` is reported as not speaking the protocol, and its 404 is not
  // passed on as such.
  old.on_request([](const RecordedRequest&) { return json_reply(404, "{}"); });
  CommandReply refused = call("check_server", args({{"url", JsonValue(old.base_url() + "/")}}));
  EXPECT_EQ(
      refused.json,
      R"({"code":"unsupported_protocol","message":"unsupported_protocol: server does not speak protocol 2"})");

  // No scheme: https:// in front, so a server without a trusted certificate is not reached.
  CommandReply bare = call("check_server", args({{"url", JsonValue("127.0.0.1:1//")}}));
  ASSERT_FALSE(bare.resolved);
  // Only the start is compared, because the text after it depends on how the connection failed.
  EXPECT_EQ(bare.json.rfind(R"({"code":"offline","message":"server unreachable: )", 0), 0u)
      << bare.json;
}

TEST_F(NetSyncCommands, PairFromASecondAccountsTextAndRefusalsBeforeAnyRequest) {
  created();
  CommandReply offer = on_account("pairing_payload");
  ASSERT_TRUE(offer.resolved) << offer.json;
  const std::string text = *parse(offer.json)->get("text")->as_string();

  std::string second = add_account();
  // The second account is open but not signed in, which is the state `pair` needs.
  ASSERT_TRUE(open(second));
  server_.clear_calls();
  JsonObject bootstrap =
      args({{"account", JsonValue(second)}, {"text", JsonValue(server_.issue_bootstrap_text())}});
  EXPECT_EQ(
      call("pair", bootstrap).json,
      R"({"code":"invalid_payload","message":"invalid_payload: this is a bootstrap code: create an account"})");
  // The kind of code is recognised from the text alone. Issuing the bootstrap text above does not
  // count as a call to the server.
  EXPECT_TRUE(server_.calls().empty());

  CommandReply paired = call("pair", args({{"account", JsonValue(second)},
                                           {"text", JsonValue(text)},
                                           {"name", JsonValue("Phone")}}));
  EXPECT_TRUE(paired.resolved) << paired.json;
  EXPECT_EQ(paired.json, "null");
  // `session_` is the first account's, so the second one has to be looked up in the application
  // state.
  auto session = find_open_session(*state_, second);
  ASSERT_TRUE(session && session->sync_engine.copy());
  // The same text again, but the refusal is about the account that now exists and not about a used
  // code.
  EXPECT_EQ(
      call("pair", args({{"account", JsonValue(second)}, {"text", JsonValue(text)}})).json,
      R"({"code":"already_configured","message":"already_configured: an account is already configured"})");
  // `TearDown` stops the first account's engine only.
  stop_account_tasks(session->sync_engine.copy());
  expect_not_logged(text);
}

TEST_F(NetSyncCommands, LeaveRevokesThisDeviceAndMovesTheFolderAside) {
  created();
  // Folder and device id are copied before the leave, as the checks afterwards need both.
  const std::filesystem::path folder = session_->folder;
  auto engine = session_->sync_engine.copy();
  ASSERT_TRUE(engine);
  const std::string device = account_snapshot(*engine->ctx).device_id;
  // Gives up the test's own reference, which would otherwise keep the engine object alive
  // throughout the leave.
  engine.reset();
  CommandReply left = on_account("leave", {{"revoke", JsonValue(true)}});
  EXPECT_EQ(left.json, "null");
  // Other requests may be in the list, so it is searched for one successful revocation of exactly
  // this device.
  bool revoked = false;
  for (const SyncCall& c : server_.calls()) {
    revoked = revoked || (c.endpoint == "api_revoke_device" && c.status == 204 &&
                          c.target == "/v2/devices/" + device);
  }
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(state_->store.dir / "removed"));
  // After leaving, the account is answered like an id that never existed.
  EXPECT_EQ(call("devices", args({{"account", JsonValue(account_)}})).json,
            R"({"code":"internal","message":"unknown account )" + account_ + R"("})");
}

class NetSyncCommandsWithoutEngine : public NetSyncCommands {
 protected:
  // The constructor runs before `SetUp`, so the flag is in place when the commands are registered.
  NetSyncCommandsWithoutEngine() { engine_fails_ = true; }
};

// The engine failing to start after the credentials were stored used to drop the recovery
// phrase, which exists nowhere else.
TEST_F(NetSyncCommandsWithoutEngine, ThePhraseIsAnsweredWhenTheEngineDoesNotStart) {
  // `created` also checks that the command resolved, so the failed start must not turn the answer
  // into a rejection.
  const std::string phrase = created();
  EXPECT_EQ(phrase.size(), 39u);
  EXPECT_FALSE(session_->sync_engine.copy());
  EXPECT_FALSE(logs_.containing("el motor de sincronización no arrancó").empty());
  expect_not_logged(phrase);
  auto repo = session_->repository->lock();
  auto stored = syncstore_load_account(*repo);
  // Two conditions: the read succeeded, and it found a stored account.
  ASSERT_TRUE(stored && *stored) << "signed in: the engine starts at the next opening";
}

}  // namespace
}  // namespace vell::testing
