// The commands of the page's start on a real data folder: app.json, account folders and
// repositories opened without a keyring.
#include "desktop/commands/cmd_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "desktop/shell/tray_guard.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/store/kv.hpp"

namespace vell {
namespace {

using testing::AppFixture;

// Binds the commands to a registry with hooks that the tests steer through plain members: env_,
// refuse_open_, revoke_error_ and credentials_ decide what the hooks answer, and the counters tell
// how often they were called. The hooks capture this, so the registry must not be used after the
// fixture is gone.
class AppCommandsTest : public AppFixture {
 protected:
  AppCommandsTest() {
    AppCommandHooks hooks;
    // Looked up at each call, so a test can change env_ between two commands. A missing entry
    // gives nullopt, which differs from a variable that is present with an empty text.
    hooks.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    hooks.open_account = [this](const SharedAppState&,
                                const std::string& id) -> std::expected<void, std::string> {
      // Refuses before anything is opened, so the command meets a failure with no session behind
      // it.
      if (refuse_open_) return std::unexpected(std::string("llave local: no responde"));
      auto session = open_account_session(ctx_, id);
      if (!session) return std::unexpected(session.error());
      return {};
    };
    // A copy of the fixture's services: those not replaced below keep their behaviour, and
    // ctx_.services itself is unchanged.
    AccountServices services = ctx_.services;
    services.stop_account_tasks = [this](const std::shared_ptr<SyncHandle>&) { ++stopped_; };
    services.wake = [this](SyncHandle&) { ++wakes_; };
    // Hands out the shared object itself, so a test that edits credentials_ in place sees the
    // change in the next answer without registering anything again.
    services.account_snapshot = [this](SyncHandle&) -> std::shared_ptr<const AccountCredentials> {
      return credentials_;
    };
    // A fixed status, so tests can recognise it unchanged inside the answers. Its own pending
    // member is separate from the count that sync_status adds outside it.
    services.sync_status_view = [](SyncHandle&) {
      return *json_from_slice(R"({"live":true,"state":"idle","errorCode":null,"error":null,)"
                              R"("lastSyncAt":5,"pending":0})");
    };
    services.revoke_device = [this](SyncHandle&) -> std::expected<void, std::string> {
      // Counted before the error is considered, so a failed request counts as well as a successful
      // one.
      ++revokes_;
      if (revoke_error_) return std::unexpected(*revoke_error_);
      return {};
    };
    hooks.services = std::move(services);
    hooks.os_root = os_root_.path();
    // The real commands go in before the fallbacks, which leave a command alone when it already
    // has a body. hooks is moved from here and must not be touched afterwards.
    register_app_commands(registry_, std::move(hooks));
    register_fallback_commands(registry_);
  }

  // The answer as compact JSON, or "error: " and the rejection (its text, or its JSON).
  std::string run(std::string_view name, std::string_view args = "{}") {
    // Follows a command's path by hand: find its spec, decode the arguments against it, then call
    // the plain or the account body. Failures at any step come back as text, so a test can compare
    // every outcome with one string.
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return "no such command";
    // Text that does not parse is passed on as a default JsonValue, leaving the refusal to the
    // decoder.
    auto json = json_from_slice(args);
    auto decoded = CommandArgs::decode(*spec, json ? *json : JsonValue());
    if (!decoded) return "error: " + decoded.error();
    const CommandRegistry::Binding& binding = registry_.binding(*spec);
    CommandResult result;
    if (binding.plain) {
      CommandCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      call.st = state_;
      result = binding.plain(call);
    } else if (binding.account) {
      // The account is read before the arguments are moved into the call; after the move decoded
      // no longer holds them.
      auto session = session_for_account(*state_, decoded->str("account"));
      if (!session) return "error: " + session.error();
      AccountCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      call.st = state_;
      call.session = *session;
      // The lock lives until the end of this branch, so repo_ptr stays valid while the body runs.
      // The body receives the repository already locked.
      auto repo = (*session)->repository->lock();
      call.repo_ptr = repo.get();
      result = binding.account(call);
    } else {
      return "no body";
    }
    if (!result) {
      // A rejection holding a string is shown without JSON quotes; any other value is shown as
      // compact JSON.
      const std::string* text = result.error().value.as_string();
      return "error: " + (text ? *text : json_to_vec(result.error().value));
    }
    return json_to_vec(*result);
  }

  // For commands expected to succeed: an "error: ..." answer is not JSON, so it fails the test
  // with its text. The null value returned then lets the helper itself finish.
  JsonValue run_json(std::string_view name, std::string_view args = "{}") {
    std::string text = run(name, args);
    auto value = json_from_slice(text);
    EXPECT_TRUE(value) << name << ": " << text;
    return value ? *value : JsonValue();
  }

  // Reads the file from disk, not the copy in memory, so a test can tell a change that was saved
  // from one that was only made in memory.
  std::string app_json() const {
    std::ifstream in(state_->store.dir / "app.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // app.json as written.
  AppFile stored() const {
    auto file = app_file_parse(app_json());
    EXPECT_TRUE(file) << app_json();
    return file ? *file : AppFile{};
  }

  // Gives the session a running engine that only these hooks look behind.
  void attach_engine(AccountSession& session) {
    // Only the address of token matters. The shared pointer is built with an empty owner, so it is
    // non-null, owns nothing and deletes nothing. No SyncHandle lives there, so the handle must
    // never be dereferenced; the hooks above leave their parameter unused.
    static int token = 0;
    *session.sync_engine.lock() =
        std::shared_ptr<SyncHandle>(std::shared_ptr<void>(), reinterpret_cast<SyncHandle*>(&token));
  }

  CommandRegistry registry_;
  std::map<std::string, std::string> env_;
  bool refuse_open_ = false;
  int stopped_ = 0;
  int wakes_ = 0;
  int revokes_ = 0;
  std::optional<std::string> revoke_error_;
  // Held as non-const here, while the hook returns it as a pointer to const: tests may edit it,
  // the commands may not.
  std::shared_ptr<AccountCredentials> credentials_ = std::make_shared<AccountCredentials>();
  testing::TempFolder os_root_;
};

// Joins the keys with commas in iteration order, so one string comparison covers names and order.
// A value that is not an object gives an empty string.
std::string keys_of(const JsonValue& value) {
  std::string out;
  if (const JsonObject* o = value.as_object()) {
    for (const auto& entry : *o) out += (out.empty() ? "" : ",") + entry.first;
  }
  return out;
}

TEST_F(AppCommandsTest, AppInfoDescribesTheApplicationAndItsAccounts) {
  const std::string open_id = add_account();
  const std::string locked_id = add_account();
  std::shared_ptr<AccountSession> session = open(open_id);
  {
    // The braces release the repository before the command runs; the name set here must appear in
    // its answer.
    auto repo = session->repository->lock();
    repo_set_user_name(*repo, "Ada");
  }
  // Marks the account as locked without opening it, which is all that keyLocked needs to report
  // it.
  state_->keyring_states.lock()->emplace(locked_id, "missing");
  set_setting("theme", JsonValue("dark"));

  JsonValue info = run_json("app_info");
  EXPECT_EQ(keys_of(info),
            "version,os,accounts,active,settings,keyring,keyLocked,dataDir,customTitlebar,"
            "startupMs,updateKind,debugEdits,trayHint");
  EXPECT_EQ(*info.get("os")->as_string(), "linux");
  EXPECT_EQ(*info.get("version")->as_string(), VELL_VERSION);
  EXPECT_EQ(*info.get("active")->as_string(), open_id);
  EXPECT_EQ(json_to_vec(*info.get("settings")), R"({"theme":"dark"})");
  EXPECT_EQ(json_to_vec(*info.get("keyLocked")),
            R"([{"id":")" + locked_id + R"(","kind":"missing"}])");
  EXPECT_EQ(*info.get("dataDir")->as_string(), state_->store.dir.string());
  EXPECT_EQ(info.get("customTitlebar")->as_bool(), false);
  // Both number forms are accepted: the elapsed time varies from run to run and only its being an
  // integer is checked.
  EXPECT_TRUE(info.get("startupMs")->is_i64() || info.get("startupMs")->as_u64());
  EXPECT_EQ(info.get("debugEdits")->as_bool(), false);

  const JsonArray& accounts = *info.get("accounts")->as_array();
  // The locked account is reported in keyLocked only: it has no open session to describe.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(keys_of(accounts[0]),
            "id,color,origin,name,userId,username,personalSpace,configured,server,deviceName,"
            "status");
  std::string user_id, personal_space;
  {
    // These two ids come from the opened repository, so the expected text is built around them
    // instead of being a fixed literal.
    auto repo = session->repository->lock();
    user_id = repo->user_id;
    personal_space = repo->personal_space;
  }
  EXPECT_EQ(json_to_vec(accounts[0]),
            R"({"id":")" + open_id + R"(","color":"#0E7C61","origin":"new","name":"Ada",)"
                R"("userId":")" + user_id + R"(","username":null,"personalSpace":")" +
                personal_space + R"(","configured":false,"server":null,"deviceName":null,)"
                R"("status":null})");
  // The same array as in app_info, byte for byte; the extra argument does not narrow the list.
  EXPECT_EQ(run("accounts_view", R"({"account":"ignored"})"), json_to_vec(*info.get("accounts")));
}

TEST_F(AppCommandsTest, TheEnvironmentAndTheTitleBarSettingShowInAppInfo) {
  struct Case {
    std::optional<std::string> debug;
    std::optional<std::string> titlebar;
    bool debug_edits;
    bool custom;
  } cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {"1", "integrated", true, true},
      {"", "system", true, false},
      {std::nullopt, "Integrated", false, false},
  };
  // Both rows that set the variable expect debug edits, whatever its text, while the title bar
  // needs the exact word: "integrated" gives true, "Integrated" gives false.
  for (const Case& c : cases) {
    // All rows share one fixture, so each clears both inputs first; otherwise the last row would
    // still see the variable set by the third.
    env_.erase("VELLNOTE_DEBUG_EDITS");
    if (c.debug) env_["VELLNOTE_DEBUG_EDITS"] = *c.debug;
    {
      // The settings are changed under the store's mutex, and the braces free it before
      // set_setting and the command are called.
      std::lock_guard lock(state_->store.mu);
      state_->store.file.settings.erase("titlebar");
    }
    if (c.titlebar) set_setting("titlebar", JsonValue(*c.titlebar));
    JsonValue info = run_json("app_info");
    EXPECT_EQ(info.get("debugEdits")->as_bool(), c.debug_edits) << c.debug.value_or("unset");
    EXPECT_EQ(info.get("customTitlebar")->as_bool(), c.custom) << c.titlebar.value_or("unset");
  }
}

TEST_F(AppCommandsTest, AccountAddCreatesOpensAndListsANewLocalAccount) {
  const std::string first = add_account();
  open(first);
  JsonValue id = run_json("account_add");
  ASSERT_TRUE(id.is_string()) << json_to_vec(id);
  const std::string added = *id.as_string();
  EXPECT_TRUE(is_uuid_text(added));
  EXPECT_NE(find_open_session(*state_, added), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(state_->store.dir / "accounts" / added));
  // The list is read back from app.json, so the new account must have been saved, after the
  // existing one, and not just opened.
  ASSERT_EQ(stored().accounts.size(), 2u);
  EXPECT_EQ(stored().accounts[1].id, added);
  // The active account stays the one the user had.
  EXPECT_EQ(app_file_snapshot(state_->store).active, first);
  JsonValue accounts = run_json("accounts_view");
  ASSERT_EQ(accounts.as_array()->size(), 2u);
  EXPECT_EQ(*(*accounts.as_array())[1].get("id")->as_string(), added);
  EXPECT_TRUE((*accounts.as_array())[1].get("personalSpace")->is_string());
}

// An account of app.json whose session is not open (its key locked, say) is not offered to
// the page, which would otherwise start on it instead of showing the keyring screen.
TEST_F(AppCommandsTest, OnlyOpenAccountsAreListed) {
  const std::string closed = add_account();
  const std::string opened = add_account();
  open(opened);
  JsonValue accounts = run_json("accounts_view");
  ASSERT_EQ(accounts.as_array()->size(), 1u) << json_to_vec(accounts);
  EXPECT_EQ(*(*accounts.as_array())[0].get("id")->as_string(), opened);
  JsonValue info = run_json("app_info");
  EXPECT_EQ(json_to_vec(*info.get("accounts")), json_to_vec(accounts));
  EXPECT_NE(closed, opened);
}

TEST_F(AppCommandsTest, AnAccountThatDoesNotOpenIsNotLeftInTheList) {
  const std::string first = add_account();
  refuse_open_ = true;
  EXPECT_EQ(run("account_add"), "error: llave local: no responde");
  // The failed account must be gone from the list again: a leftover entry would be an account with
  // no session.
  AppFile file = app_file_snapshot(state_->store);
  ASSERT_EQ(file.accounts.size(), 1u);
  EXPECT_EQ(file.accounts[0].id, first);
}

TEST_F(AppCommandsTest, SetActiveRemembersAListedAccountOnly) {
  const std::string a = add_account();
  const std::string b = add_account();
  EXPECT_EQ(run("set_active", R"({"account":")" + b + R"("})"), "null");
  // Checked in memory and then on disk, since the choice has to survive a restart.
  EXPECT_EQ(app_file_snapshot(state_->store).active, b);
  EXPECT_EQ(stored().active, b);
  struct Case {
    std::string args, answer;
  } cases[] = {
      {R"({"account":"nobody"})", "error: cuenta desconocida: nobody"},
      {R"({})",
       "error: invalid args `account` for command `set_active`: command set_active missing "
       "required key account"},
      {R"({"account":7})",
       "error: invalid args `account` for command `set_active`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("set_active", c.args), c.answer) << c.args;
  // None of the refused calls may have moved the active account.
  EXPECT_EQ(app_file_snapshot(state_->store).active, b);
  (void)a;
}

TEST_F(AppCommandsTest, SetSettingsAppliesThePatchAndAnswersTheWholeRecord) {
  // An unrelated key set beforehand shows that the patch is merged: window stays as it was. In the
  // second call null removes sidebarCollapsed, while theme changes from dark to light and keeps
  // its place, leaving window and theme.
  set_setting("window", JsonValue(JsonObject{}));
  EXPECT_EQ(run("set_settings", R"({"patch":{"theme":"dark","sidebarCollapsed":true}})"),
            R"({"window":{},"theme":"dark","sidebarCollapsed":true})");
  EXPECT_EQ(run("set_settings", R"({"patch":{"sidebarCollapsed":null,"theme":"light"}})"),
            R"({"window":{},"theme":"light"})");
  EXPECT_EQ(json_to_vec(JsonValue(stored().settings)), R"({"window":{},"theme":"light"})");
  EXPECT_EQ(run("set_settings", R"({"patch":[1]})"),
            "error: invalid args `patch` for command `set_settings`: invalid type: sequence, "
            "expected a map");
}

TEST_F(AppCommandsTest, CommandsOfMissingSubsystemsGiveTheirEmptyAnswers) {
  const std::string id = add_account();
  open(id);
  const std::string acct = R"({"account":")" + id + R"("})";
  struct Case {
    std::string_view command;
    std::string args;
    std::string answer;
  } cases[] = {
      {"avatars_view", "{}", "{}"},
      {"update_state", "{}", R"({"state":"idle"})"},
      {"inbox", acct, "[]"},
      // An account without a server has no engine to wake: nothing happens.
      {"sync_now", acct, "null"},
      {"inbox", R"({"account":"nobody"})", "error: unknown account nobody"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command, c.args), c.answer) << c.command;
}

// Neither command waits for a pass: one wakes the engine, the other reads its status and
// counts the queue; a local account has no engine and only its count.
TEST_F(AppCommandsTest, SyncNowWakesTheEngineAndSyncStatusReadsIt) {
  const std::string id = add_account();
  open(id);
  const std::string acct = R"({"account":")" + id + R"("})";
  std::string local = run("sync_status", acct);
  // Only the beginning is compared, because the number of queued changes in a new repository is
  // not fixed here.
  EXPECT_TRUE(local.starts_with(R"({"configured":false,"pending":)")) << local;
  EXPECT_EQ(run("sync_now", acct), "null");
  // Without an engine the command still succeeds, but the wake hook is not reached.
  EXPECT_EQ(wakes_, 0);
  attach_engine(*find_open_session(*state_, id));
  EXPECT_EQ(run("sync_now", acct), "null");
  EXPECT_EQ(wakes_, 1);
  std::string synced = run("sync_status", acct);
  EXPECT_TRUE(synced.starts_with(R"({"configured":true,"status":{"live":true,"state":"idle",)"))
      << synced;
  // Looks for a pending member right after a closing brace, which is the outer count. The one
  // inside the status follows lastSyncAt and would not match.
  EXPECT_NE(synced.find(R"(},"pending":)"), std::string::npos) << synced;
  EXPECT_EQ(run("sync_status", R"({"account":"nobody"})"), "error: unknown account nobody");
}

TEST_F(AppCommandsTest, AModuleThatHasTheCommandKeepsItsOwnBody) {
  // A separate registry, because the fixture's own already has the fallbacks. The body is added
  // first, and the answer "real" shows that the later registration did not replace it.
  CommandRegistry registry;
  registry.add("link_apps", [](CommandCall&) -> CommandResult { return JsonValue("real"); });
  register_fallback_commands(registry);
  CommandCall call;
  call.spec = find_command("link_apps");
  EXPECT_EQ(json_to_vec(*registry.binding(*call.spec).plain(call)), R"("real")");
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Adds nothing to the fixture; it gives the tests on accounts a suite name of their own.
class AppAccountsTest : public AppCommandsTest {};

TEST_F(AppAccountsTest, ViewsOfTwoOpenAccountsAndALockedThird) {
  const std::string a = add_account();
  const std::string b = add_account();
  const std::string locked = add_account();
  std::shared_ptr<AccountSession> sa = open(a);
  std::shared_ptr<AccountSession> sb = open(b);
  state_->keyring_states.lock()->emplace(locked, "unavailable");
  {
    auto repo = sb->repository->lock();
    // Stored under the key "h2.me" in the account's own repository; the username in the view, bea,
    // comes from this record.
    sync2_kv_set(repo->conn, "h2.me", R"({"username":"bea","nextChangeAt":null,"supported":true})");
  }
  // Only the second account gets an engine, so it alone is configured and takes its user id and
  // device name from credentials_. The first stays a local account with an empty name.
  attach_engine(*sb);
  credentials_->user_id = "u-remote";
  credentials_->device_name = "Portátil";
  credentials_->servers = {"https://first.example"};
  credentials_->endpoints = std::vector<ServerEndpoint>{
      {"https://pinned.example", std::string("ab12")}, {"https://open.example", std::string()}};

  JsonValue info = run_json("app_info");
  const JsonArray& accounts = *info.get("accounts")->as_array();
  // Two views for three accounts: the locked one has no session and shows up in keyLocked alone.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(*accounts[0].get("id")->as_string(), a);
  EXPECT_EQ(*accounts[0].get("name")->as_string(), "");
  EXPECT_EQ(*accounts[1].get("id")->as_string(), b);
  EXPECT_EQ(*accounts[1].get("userId")->as_string(), "u-remote");
  EXPECT_EQ(*accounts[1].get("username")->as_string(), "bea");
  EXPECT_EQ(accounts[1].get("configured")->as_bool(), true);
  // The second endpoint is chosen, although another comes first and servers also has an address.
  // The steps below take these sources away one at a time.
  EXPECT_EQ(*accounts[1].get("server")->as_string(), "https://open.example");
  EXPECT_EQ(*accounts[1].get("deviceName")->as_string(), "Portátil");
  EXPECT_EQ(json_to_vec(*accounts[1].get("status")),
            R"({"live":true,"state":"idle","errorCode":null,"error":null,"lastSyncAt":5,)"
            R"("pending":0})");
  EXPECT_EQ(json_to_vec(*info.get("keyLocked")),
            R"([{"id":")" + locked + R"(","kind":"unavailable"}])");

  // Only fingerprinted endpoints: the first server address.
  credentials_->endpoints = std::vector<ServerEndpoint>{{"https://pinned.example", "ab12"}};
  JsonValue view = run_json("accounts_view");
  EXPECT_EQ(*(*view.as_array())[1].get("server")->as_string(), "https://first.example");
  // With no usable endpoint and no server address left, the server is null even though the account
  // is still configured.
  credentials_->servers.clear();
  view = run_json("accounts_view");
  EXPECT_TRUE((*view.as_array())[1].get("server")->is_null());
}

TEST_F(AppAccountsTest, TheKeyringNamesWhereTheActiveKeyLives) {
  const std::string a = add_account();
  std::shared_ptr<AccountSession> session = open(a);
  struct Case {
    std::optional<std::string> setting;
    bool fallback;
    std::string keyring;
  } cases[] = {
      {std::nullopt, false, R"("Secret Service")"},
      {"OFF", false, "null"},
      {std::nullopt, true, R"("file")"},
      {"off", true, R"("file")"},
  };
  // The fallback outranks the variable: "off" alone gives null, but with a fallback in place the
  // answer is "file". Both spellings, OFF and off, are used.
  for (const Case& c : cases) {
    env_.erase("VELLNOTE_KEYRING");
    if (c.setting) env_["VELLNOTE_KEYRING"] = *c.setting;
    // The session is shared by all rows, so the fallback is cleared before each one and set again
    // only where the row asks for it.
    session->keyring_fallback.reset();
    if (c.fallback) session->keyring_fallback.emplace();
    EXPECT_EQ(json_to_vec(*run_json("app_info").get("keyring")), c.keyring)
        << c.setting.value_or("unset") << " " << c.fallback;
  }
}

TEST_F(AppAccountsTest, TrayHintFollowsTheOsReleaseFiles) {
  // Besides plain files, the rows cover quoted values, CRLF line ends and names found only in
  // ID_LIKE. In the manjaro row both files exist and etc wins, giving pacman and not dnf. An ID of
  // fedora with an ID_LIKE of SLES gives zypper, and the lower-case key id is not recognised.
  struct Case {
    const char* name;
    std::optional<std::string> etc, usr_lib;
    std::string hint;
  } cases[] = {
      {"fedora", "NAME=Fedora\nID=fedora\nVERSION_ID=40\n", std::nullopt,
       R"({"package":"libayatana-appindicator-gtk3","command":"sudo dnf install libayatana-appindicator-gtk3"})"},
      {"mint", "ID=linuxmint\r\nID_LIKE=\"ubuntu debian\"\r\n", std::nullopt,
       R"({"package":"libayatana-appindicator3-1","command":"sudo apt install libayatana-appindicator3-1"})"},
      {"tumbleweed", std::nullopt, "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n",
       R"({"package":"libayatana-appindicator3-1","command":"sudo zypper install libayatana-appindicator3-1"})"},
      {"manjaro", "ID_LIKE=arch\nID=manjaro\n", "ID=fedora\n",
       R"({"package":"libayatana-appindicator","command":"sudo pacman -S libayatana-appindicator"})"},
      {"suse before fedora", "ID=\"\"fedora\"\"\nID_LIKE=SLES\n", std::nullopt,
       R"({"package":"libayatana-appindicator3-1","command":"sudo zypper install libayatana-appindicator3-1"})"},
      {"none", std::nullopt, std::nullopt, R"({"package":"libayatana-appindicator","command":null})"},
      {"unknown", "ID=gentoo\nid=debian\n", std::nullopt,
       R"({"package":"libayatana-appindicator","command":null})"},
  };
  for (const Case& c : cases) {
    testing::TempFolder root;
    // The first element spells out std::pair so that the list's type can be deduced; the second
    // may then be a bare braced pair.
    for (auto [rel, text] : {std::pair{"etc/os-release", c.etc}, {"usr/lib/os-release", c.usr_lib}}) {
      // An unset text means the file does not exist at all, which is different from an empty file.
      if (!text) continue;
      std::filesystem::create_directories((root.path() / rel).parent_path());
      // The stream is a temporary that closes at the end of this statement, so the text is on disk
      // before the hint is read.
      std::ofstream(root.path() / rel) << *text;
    }
    EXPECT_EQ(json_to_vec(tray_hint_json(root.path())), c.hint) << c.name;
  }
  // In app_info only while the tray is missing.
  EXPECT_TRUE(run_json("app_info").get("trayHint")->is_null());
  tray_missing = true;
  // The fixture writes no os-release file under os_root_, so the hint is the one without a match:
  // a package name and a null command.
  EXPECT_EQ(json_to_vec(*run_json("app_info").get("trayHint")),
            R"({"package":"libayatana-appindicator","command":null})");
  // Put back by hand, since a flag left true would keep the hint in app_info.
  tray_missing = false;
}

TEST_F(AppAccountsTest, RemovingTheOnlyAccountMakesANewActiveOne) {
  const std::string only = add_account();
  open(only);
  EXPECT_EQ(run("account_remove", R"({"account":")" + only + R"(","revoke":true})"), "null");
  // revoke was true, but an account without an engine has nobody to ask, so the answer is a plain
  // null and not a failure.
  EXPECT_EQ(revokes_, 0) << "no engine, no request";
  AppFile file = stored();
  ASSERT_EQ(file.accounts.size(), 1u);
  // The list is not left empty: a different account replaces the removed one, becomes active and
  // has an open session, while the old folder is deleted.
  EXPECT_NE(file.accounts[0].id, only);
  EXPECT_EQ(file.active, file.accounts[0].id);
  EXPECT_EQ(find_open_session(*state_, only), nullptr);
  EXPECT_NE(find_open_session(*state_, file.accounts[0].id), nullptr);
  EXPECT_FALSE(std::filesystem::exists(state_->store.dir / "accounts" / only));
  EXPECT_EQ(run("account_remove", R"({"account":")" + only + R"(","revoke":false})"),
            "error: unknown account " + only);
}

TEST_F(AppAccountsTest, AFailedRevocationStillRemovesAndSaysSo) {
  const std::string a = add_account();
  const std::string b = add_account();
  attach_engine(*open(a));
  open(b);
  revoke_error_ = "Couldn't connect to server";
  // The failure is part of a successful answer, with no "error: " in front, because the removal
  // itself went through. The caller learns that the device may still be registered on the server.
  EXPECT_EQ(run("account_remove", R"({"account":")" + a + R"(","revoke":true})"),
            R"({"revoked":false,"error":"Couldn't connect to server"})");
  EXPECT_EQ(stopped_, 1);
  EXPECT_EQ(revokes_, 1);
  AppFile file = stored();
  ASSERT_EQ(file.accounts.size(), 1u);
  EXPECT_EQ(file.accounts[0].id, b);
  // The remaining account is the active one, so app.json does not point at an account that is
  // gone.
  EXPECT_EQ(file.active, b);
  EXPECT_EQ(logs_.containing("no revocó el dispositivo").size(), 1u);

  // Not asked to revoke: nothing is sent.
  attach_engine(*find_open_session(*state_, b));
  // This account has an engine, so the flag alone prevents the request. revoke_error_ is still
  // set: had a request been made, the answer would carry that error instead of null, and the
  // counter would have moved to 2.
  EXPECT_EQ(run("account_remove", R"({"account":")" + b + R"(","revoke":false})"), "null");
  EXPECT_EQ(revokes_, 1);
}

}  // namespace
}  // namespace vell
