// The page commands run by name on a real repository: the arguments are decoded by the command
// table as the dispatcher decodes them, the command's own check of them runs before the
// account is looked up, as in the dispatcher, then the registered body runs. The account "acct" is
// the only open one; commands that look their account up themselves find it in a real
// `AppState`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "crdt/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/page_cmds.hpp"
#include "desktop/shell/state.hpp"
#include "engine/appdata/app_file.hpp"
#include "engine/repo/repo.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {

inline constexpr std::string_view kAccount = "acct";

inline const CommandRegistry& page_registry() {
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    register_page_list_commands(r);
    return r;
  }();
  return registry;
}

class PageCmdTest : public PageOpsTest {
 protected:
  void SetUp() override {
    PageOpsTest::SetUp();
    std::filesystem::create_directories(dir_.path() / "data");
    auto store = app_file_from_json(dir_.path() / "data");
    ASSERT_TRUE(store) << store.error();
    auto [sender, receiver] = unbounded_channel<std::string>();
    state_ = std::make_shared<AppState>(
        nullptr, std::move(*store), std::chrono::steady_clock::now(), nullptr, std::move(sender));
  }

  // The command's answer, or its rejection text.
  std::expected<JsonValue, std::string> run(std::string_view name, std::string_view args) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected("no such command");
    auto decoded = CommandArgs::decode(*spec, json(args));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const CommandRegistry::Binding& binding = page_registry().binding(*spec);
    CommandResult result;
    if (binding.account) {
      if (binding.check) {
        if (std::optional<std::string> refused = binding.check(*decoded)) {
          return std::unexpected(std::move(*refused));
        }
      }
      const std::string account(decoded->str("account"));
      if (account != kAccount) return std::unexpected(unknown_account_text(account));
      AccountCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      call.repo_ptr = &repo();
      result = binding.account(call);
      // A body that wrote its answer as text is read back as the page would read it.
      if (result && call.written) {
        auto read = json_from_slice(*call.written);
        if (!read) return std::unexpected("unreadable answer: " + read.error().text());
        result = std::move(*read);
      }
    } else if (binding.plain) {
      // The body takes the repository lock itself: lend it the repository for the call.
      auto session = std::make_shared<AccountSession>();
      session->account_id = kAccount;
      session->repository = std::make_shared<Guarded<Repo>>(std::move(*repo_));
      state_->sessions.lock()->emplace(session->account_id, session);
      CommandCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      call.st = state_;
      result = binding.plain(call);
      state_->sessions.lock()->clear();
      repo_.emplace(std::move(*session->repository->lock()));
    } else {
      return std::unexpected("no body");
    }
    if (!result) {
      const std::string* text = result.error().value.as_string();
      return std::unexpected(text ? *text : json_to_vec(result.error().value));
    }
    return std::move(*result);
  }

  // The answer as compact JSON, or "error: " and the rejection text.
  std::string answer(std::string_view name, std::string_view args) {
    auto result = run(name, args);
    return result ? json_to_vec(*result) : "error: " + result.error();
  }

  std::string acct(std::string_view rest = "") {
    return "{\"account\":\"acct\"" + std::string(rest.empty() ? "" : ",") + std::string(rest) + "}";
  }

  // A team space with the role and a page at its root.
  std::string team_page(std::string_view space_id, std::string_view role,
                        std::string_view title = "t") {
    auto made = repo_create_space(repo(), space_id, "team", role, std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error();
    return make_page(title, ParentRef{ParentKind::Space, std::string(space_id)});
  }

  std::string key_list(const JsonValue& object) {
    std::string out;
    if (const JsonObject* o = object.as_object()) {
      for (const auto& entry : *o) out += (out.empty() ? "" : ",") + entry.first;
    }
    return out;
  }

  SharedAppState state_;
};

}  // namespace vell::testing
