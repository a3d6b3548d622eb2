// Accounts and devices through real `vellnote` processes, each on its own data folder and
// session bus, against the in-test sync server hosted here: a new account from a bootstrap code,
// devices paired from the pairing text and from its QR code read back by a real scanner, a
// device revoked, one recovered from the phrase, and leaving with the server gone. Every call
// goes through the shell's bridge as the page makes it.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), dbus-daemon, WebKitWebDriver,
// rsvg-convert, zbarimg and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <regex>

#include "engine/testing/qr_scan.hpp"
#include "tests/e2e/sync_fixture.hpp"

namespace vell {
namespace {

using testing::SyncServer;
using testing::SyncServerOptions;

class AccountE2e : public e2e::SyncFixture {
 protected:
  // Whether Home shows the phone card ("shown" or "gone"), once it is `want` (Home drawn afresh
  // first, as a user coming back to it sees it); the last answer.
  std::string wait_phone_card(std::string_view want) {
    EXPECT_TRUE(app_.click(R"([data-testid="nav-trash"])"));
    EXPECT_TRUE(app_.click(R"([data-testid="nav-home"])"));
    return app_.wait_for(
        "(() => { const c = document.querySelector('[data-testid=\"home-phone\"]') ? 'shown'"
        " : 'gone'; return c === '" + std::string(want) + "' ? c : null; })()",
        std::chrono::seconds(30));
  }

  // Waits for the account's sync status to carry the error `code`; the last status seen.
  static JsonValue wait_error(e2e::DrivenApp& app, const std::string& account,
                              std::string_view code) {
    JsonValue status;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      JsonValue answer = invoke(app, "sync_status", R"({"account":")" + account + R"("})");
      const JsonValue* s = answer.get("status");
      if (s == nullptr) continue;
      status = *s;
      if (e2e::field(status, "errorCode") == "\"" + std::string(code) + "\"") break;
    }
    return status;
  }

  // A peer's new install paired into the account with `text` (and the phrase, for a
  // recovery-kind code); the peer's account id, empty when it did not pair.
  std::string pair_peer(e2e::Peer& peer, const std::string& text, const std::string& phrase = "") {
    const std::string account = active_account(peer.app);
    JsonObject args;
    args.push_back_unchecked("account", JsonValue(account));
    args.push_back_unchecked("text", JsonValue(text));
    args.push_back_unchecked("name", JsonValue(peer.name));
    if (!phrase.empty()) args.push_back_unchecked("phrase", JsonValue(phrase));
    JsonValue answer = invoke(peer.app, "pair", json_to_vec(JsonValue(std::move(args))));
    EXPECT_EQ(json_to_vec(answer), "null") << peer.name;
    if (json_to_vec(answer) != "null") return {};
    EXPECT_TRUE(reload_accounts(peer.app));
    return account;
  }

  // An enrolled device's engine runs. Its passes stop at the personal space's key, which the
  // engine does not fetch yet, so its pill is not awaited here.
  static void expect_engine_runs(e2e::DrivenApp& app, const std::string& account) {
    JsonValue answer = invoke(app, "sync_status", account_arg(account));
    EXPECT_EQ(e2e::field(answer, "configured"), "true") << json_to_vec(answer);
  }

  static std::string account_arg(const std::string& account) {
    return R"({"account":")" + account + R"("})";
  }
};

TEST_F(AccountE2e, AnAccountPairsRevokesRecoversAndLeaves) {
  SyncServer server(SyncServerOptions{root_ / "server", 0, true, "test"});
  LAUNCH_OWN();
  const std::string a = active_account(app_);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(wait_phone_card("gone"), R"("gone")") << "a local workspace has no phone card";
  snap("account-home-local.png");

  // A: the new account from a bootstrap code; the phrase is answered once.
  JsonObject create;
  create.push_back_unchecked("account", JsonValue(a));
  create.push_back_unchecked("text", JsonValue(server.issue_bootstrap_text()));
  create.push_back_unchecked("name", JsonValue("Portátil"));
  JsonValue created = invoke(app_, "create_account", json_to_vec(JsonValue(std::move(create))));
  const std::string phrase(created.get("phrase") ? created.get("phrase")->str_or("") : "");
  ASSERT_TRUE(std::regex_match(phrase, std::regex("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$")))
      << json_to_vec(created);
  ASSERT_TRUE(reload_accounts(app_));
  EXPECT_EQ(wait_pill(app_, "ok"), R"("ok")");
  EXPECT_EQ(wait_phone_card("shown"), R"("shown")") << "one device: Home offers to add a phone";
  snap("account-home-phone.png");
  JsonValue view = app_.execute("return window.vellApp.acctView();");
  const std::string user(view.get("userId") ? view.get("userId")->str_or("") : "");
  ASSERT_FALSE(user.empty()) << json_to_vec(view);

  // B: paired from A's pairing text; A's phone card goes.
  JsonValue offer = invoke(app_, "pairing_payload", account_arg(a));
  const std::string text(offer.get("text") ? offer.get("text")->str_or("") : "");
  ASSERT_FALSE(text.empty()) << json_to_vec(offer);
  e2e::Peer& b = launch_peer("B");
  if (HasFatalFailure()) return;
  const std::string b_account = pair_peer(b, text);
  ASSERT_FALSE(b_account.empty());
  expect_engine_runs(b.app, b_account);
  EXPECT_EQ(wait_phone_card("gone"), R"("gone")") << "a second device: no phone card";
  // The card is also away while Home's device list is on its way: read the list once more
  // after Home asked for it, then look again.
  JsonValue listed = invoke(app_, "devices", account_arg(a));
  ASSERT_NE(listed.as_array(), nullptr) << json_to_vec(listed);
  EXPECT_EQ(listed.as_array()->size(), 2u) << json_to_vec(listed);
  EXPECT_EQ(json_to_vec(app_.execute(
                "return document.querySelector('[data-testid=\"home-phone\"]') ? 'shown' : 'gone';")),
            R"("gone")");
  snap("account-home-paired.png");

  // C: paired from A's QR code as a scanner reads it off the drawing.
  JsonValue second = invoke(app_, "pairing_payload", account_arg(a));
  JsonObject qr_args;
  qr_args.push_back_unchecked("text", second.get("text") ? *second.get("text") : JsonValue());
  JsonValue svg = invoke(app_, "qr_svg", json_to_vec(JsonValue(std::move(qr_args))));
  ASSERT_NE(svg.as_string(), nullptr) << json_to_vec(svg);
  std::optional<std::string> scanned = testing::scanned_qr(std::string(svg.str_or("")), root_);
  ASSERT_TRUE(scanned.has_value()) << "zbarimg read no code";
  EXPECT_EQ(*scanned, second.get("text")->str_or(""));
  e2e::Peer& c = launch_peer("C");
  if (HasFatalFailure()) return;
  const std::string c_account = pair_peer(c, *scanned);
  ASSERT_FALSE(c_account.empty());
  expect_engine_runs(c.app, c_account);

  // A lists its three devices and revokes C; C's engine is told at its next pass.
  JsonValue devices = invoke(app_, "devices", account_arg(a));
  ASSERT_NE(devices.as_array(), nullptr) << json_to_vec(devices);
  std::map<std::string, std::string> ids;  // name → id
  std::string current;
  for (const JsonValue& d : *devices.as_array()) {
    ids[std::string(d.get("name")->str_or(""))] = std::string(d.get("id")->str_or(""));
    if (e2e::field(d, "current") == "true") current = d.get("name")->str_or("");
  }
  EXPECT_EQ(ids.size(), 3u) << json_to_vec(devices);
  EXPECT_EQ(current, "Portátil");
  ASSERT_TRUE(ids.contains("C")) << json_to_vec(devices);
  JsonObject revoke;
  revoke.push_back_unchecked("account", JsonValue(a));
  revoke.push_back_unchecked("device", JsonValue(ids["C"]));
  EXPECT_EQ(json_to_vec(invoke(app_, "revoke_device", json_to_vec(JsonValue(std::move(revoke))))),
            "null");
  EXPECT_EQ(json_to_vec(invoke(c.app, "sync_now", account_arg(c_account))), "null");
  JsonValue c_status = wait_error(c.app, c_account, "device_revoked");
  EXPECT_EQ(e2e::field(c_status, "state"), R"("error")") << json_to_vec(c_status);
  EXPECT_EQ(e2e::field(c_status, "errorCode"), R"("device_revoked")") << json_to_vec(c_status);
  JsonValue after = invoke(app_, "devices", account_arg(a));
  ASSERT_NE(after.as_array(), nullptr) << json_to_vec(after);
  EXPECT_EQ(after.as_array()->size(), 2u) << "a revoked device is left out: " << json_to_vec(after);

  // D: recovered from a recovery-kind code and A's phrase.
  e2e::Peer& d = launch_peer("D");
  if (HasFatalFailure()) return;
  const std::string d_account = pair_peer(d, server.issue_recovery_text(user), phrase);
  ASSERT_FALSE(d_account.empty());
  expect_engine_runs(d.app, d_account);
  JsonValue d_view = d.app.execute("return window.vellApp.acctView();");
  EXPECT_EQ(e2e::field(d_view, "userId"), "\"" + user + "\"") << json_to_vec(d_view);
  JsonValue d_devices = invoke(d.app, "devices", account_arg(d_account));
  ASSERT_NE(d_devices.as_array(), nullptr) << json_to_vec(d_devices);
  EXPECT_EQ(d_devices.as_array()->size(), 3u) << json_to_vec(d_devices);

  // B leaves with the server gone: the answer is null and its folder moves aside.
  server.stop();
  JsonObject leave;
  leave.push_back_unchecked("account", JsonValue(b_account));
  leave.push_back_unchecked("revoke", JsonValue(true));
  // The user asked for this device to be cut off: the answer says the server was not told.
  JsonValue left = invoke(b.app, "leave", json_to_vec(JsonValue(std::move(leave))));
  EXPECT_EQ(e2e::field(left, "revoked"), "false") << json_to_vec(left);
  EXPECT_FALSE(std::filesystem::exists(b.dir / "accounts" / b_account));
  bool moved = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(b.dir / "removed", ec)) {
    moved = moved || entry.path().filename().string().starts_with(b_account + "-");
  }
  EXPECT_TRUE(moved) << "B's folder is not under removed/";
  EXPECT_TRUE(ui_errors().empty());
}

}  // namespace
}  // namespace vell
