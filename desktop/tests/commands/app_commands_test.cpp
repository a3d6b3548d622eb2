// The commands of the page's start on a real data folder: app.json, account folders and
// repositories opened without a keyring.
#include "desktop/commands/cmd_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "desktop/tests/app_fixture.hpp"
#include "engine/repo/favourites.hpp"

namespace vell {
namespace {

using testing::AppFixture;

class AppCommandsTest : public AppFixture {
 protected:
  AppCommandsTest() {
    AppCommandHooks hooks;
    hooks.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    hooks.open_account = [this](const SharedAppState&,
                                const std::string& id) -> std::expected<void, std::string> {
      if (refuse_open_) return std::unexpected(std::string("llave local: no responde"));
      auto session = open_account_session(ctx_, id);
      if (!session) return std::unexpected(session.error());
      return {};
    };
    register_app_commands(registry_, std::move(hooks));
    register_fallback_commands(registry_);
  }

  // The answer as compact JSON, or "error: " and the rejection (its text, or its JSON).
  std::string run(std::string_view name, std::string_view args = "{}") {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return "no such command";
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
      auto session = session_for_account(*state_, decoded->str("account"));
      if (!session) return "error: " + session.error();
      AccountCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      call.st = state_;
      call.session = *session;
      auto repo = (*session)->repository->lock();
      call.repo_ptr = repo.get();
      result = binding.account(call);
    } else {
      return "no body";
    }
    if (!result) {
      const std::string* text = result.error().value.as_string();
      return "error: " + (text ? *text : json_to_vec(result.error().value));
    }
    return json_to_vec(*result);
  }

  JsonValue run_json(std::string_view name, std::string_view args = "{}") {
    std::string text = run(name, args);
    auto value = json_from_slice(text);
    EXPECT_TRUE(value) << name << ": " << text;
    return value ? *value : JsonValue();
  }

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

  CommandRegistry registry_;
  std::map<std::string, std::string> env_;
  bool refuse_open_ = false;
};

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
    auto repo = session->repository->lock();
    repo_set_user_name(*repo, "Ada");
  }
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
  EXPECT_TRUE(info.get("startupMs")->is_i64() || info.get("startupMs")->as_u64());
  EXPECT_EQ(info.get("debugEdits")->as_bool(), false);

  const JsonArray& accounts = *info.get("accounts")->as_array();
  // The locked account is reported in keyLocked only: it has no open session to describe.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(keys_of(accounts[0]),
            "id,name,userId,configured,status,server,color,personalSpace,deviceName");
  std::string user_id, personal_space;
  {
    auto repo = session->repository->lock();
    user_id = repo->user_id;
    personal_space = repo->personal_space;
  }
  EXPECT_EQ(json_to_vec(accounts[0]),
            R"({"id":")" + open_id + R"(","name":"Ada","userId":")" + user_id +
                R"(","configured":false,"status":null,"server":null,"color":"#0E7C61",)"
                R"("personalSpace":")" +
                personal_space + R"(","deviceName":null})");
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
  for (const Case& c : cases) {
    env_.erase("VELLNOTE_DEBUG_EDITS");
    if (c.debug) env_["VELLNOTE_DEBUG_EDITS"] = *c.debug;
    {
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
  AppFile file = app_file_snapshot(state_->store);
  ASSERT_EQ(file.accounts.size(), 1u);
  EXPECT_EQ(file.accounts[0].id, first);
}

TEST_F(AppCommandsTest, SetActiveRemembersAListedAccountOnly) {
  const std::string a = add_account();
  const std::string b = add_account();
  EXPECT_EQ(run("set_active", R"({"account":")" + b + R"("})"), "null");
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
  EXPECT_EQ(app_file_snapshot(state_->store).active, b);
  (void)a;
}

TEST_F(AppCommandsTest, SetSettingsAppliesThePatchAndAnswersTheWholeRecord) {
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
      {"link_apps", "{}", "[]"},
      {"link_unread", "{}", "null"},
      {"link_pending", "{}", "[]"},
      {"sticky_info", acct, R"({"root":null,"colors":{}})"},
      {"inbox", acct, "[]"},
      {"sync_now", acct, R"(error: {"code":"not_configured","message":"no account"})"},
      {"inbox", R"({"account":"nobody"})", "error: unknown account nobody"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command, c.args), c.answer) << c.command;
}

TEST_F(AppCommandsTest, AModuleThatHasTheCommandKeepsItsOwnBody) {
  CommandRegistry registry;
  registry.add("link_apps", [](CommandCall&) -> CommandResult { return JsonValue("real"); });
  register_fallback_commands(registry);
  CommandCall call;
  call.spec = find_command("link_apps");
  EXPECT_EQ(json_to_vec(*registry.binding(*call.spec).plain(call)), R"("real")");
}

}  // namespace
}  // namespace vell
