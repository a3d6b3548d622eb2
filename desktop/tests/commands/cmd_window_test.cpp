/*
 * Checks what a close request does to the main window, how a changed account is announced, and the
 * text of a start error. The close handler acts only through the callbacks in WindowCloseOps, so
 * the tests pass lambdas that record the calls and need no real window. The account tests send
 * through a channel whose reader may already be gone.
 */
#include "desktop/commands/cmd_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/app_fixture.hpp"

namespace vell {
namespace {

struct CloseCase {
  // No value and a stored false are separate cases: the first reads a key that is not there.
  std::optional<JsonValue> setting;  // closeToTray; none: absent
  bool tray;
  WindowCloseOutcome outcome;
  std::vector<std::string> steps;
};

class WindowCloseTest : public testing::AppFixture {};

TEST_F(WindowCloseTest, ClosingHidesToTheTrayOnlyWithTheSettingAndATray) {
  // Hiding needs the setting to be the boolean true and a tray to exist. The string "true" does
  // not count and the application exits.
  const CloseCase cases[] = {
      {std::nullopt, true, WindowCloseOutcome::Exited, {"exit"}},
      {JsonValue(false), true, WindowCloseOutcome::Exited, {"exit"}},
      {JsonValue(true), false, WindowCloseOutcome::Exited, {"exit"}},
      {JsonValue("true"), true, WindowCloseOutcome::Exited, {"exit"}},
      {JsonValue(true), true, WindowCloseOutcome::HiddenToTray, {"save main", "hide"}},
  };
  for (const CloseCase& c : cases) {
    {
      // The cases share one state, so the last setting is erased first. The inner braces release
      // the lock before set_setting runs.
      std::lock_guard lock(state_->store.mu);
      state_->store.file.settings.erase(kCloseToTraySetting);
    }
    if (c.setting) set_setting(std::string(kCloseToTraySetting), *c.setting);
    std::vector<std::string> steps;
    WindowCloseOps ops;
    ops.close_to_tray = [&] { return close_to_tray_setting(*state_); };
    ops.tray_exists = [&] { return c.tray; };
    ops.save_main_window = [&] { steps.push_back("save main"); };
    ops.hide_window = [&] { steps.push_back("hide"); };
    ops.exit_app = [&] { steps.push_back("exit"); };
    auto outcome = on_window_close_requested(WindowEventKind::CloseRequested, ops);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    // Compares the order too: the window is saved before it is hidden.
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(WindowCloseOpsTest, OtherWindowEventsDoNothing) {
  int called = 0;
  WindowCloseOps ops;
  // Counts the call and then answers true, so a handler that wrongly went on would also reach the
  // hide step and raise the count.
  ops.close_to_tray = [&] { return ++called, true; };
  ops.tray_exists = [&] { return ++called, true; };
  ops.save_main_window = [&] { ++called; };
  ops.hide_window = [&] { ++called; };
  ops.exit_app = [&] { ++called; };
  EXPECT_EQ(on_window_close_requested(WindowEventKind::Other, ops), std::nullopt);
  EXPECT_EQ(called, 0);
}

TEST(AccountChangeTest, TheCallbackSendsTheAccountIdAndSurvivesAGoneReader) {
  auto [sender, receiver] = unbounded_channel<std::string>();
  std::function<void()> notify = notify_account_changed(sender, "acc-1");
  notify();
  notify();
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "acc-1");
  { auto dropped = std::move(receiver); }
  notify();  // nobody listens any more: nothing to report, nothing breaks
}

TEST(AccountChangeTest, ARepositoryChangeWithoutAReaderDoesNotFailTheChange) {
  testing::TempFolder dir;
  auto repo = repo_open(dir.path(), std::nullopt, "Personal");
  ASSERT_TRUE(repo) << repo.error();
  {
    auto [sender, receiver] = unbounded_channel<std::string>();
    // The listener keeps the sender, while the receiver is destroyed at the end of this block, so
    // the page below is created with nobody reading.
    repo->listener = notify_account_changed(std::move(sender), "acc");
  }
  const std::string page = testing::open_page(*repo, "t");
  ASSERT_FALSE(page.empty());
  // The change must still be recorded in the repository although its notice reached no one.
  EXPECT_FALSE(repo->changes.empty());
}

TEST(SyncStartErrorTest, TheErrorCarriesOnlyTheFailuresText) {
  ErrorChain error = error_from_display("servidor sin certificado");
  EXPECT_EQ(error.short_text(), "servidor sin certificado");
  // One entry means that the text was not wrapped in a further message.
  EXPECT_EQ(error.chain().size(), 1u);
}

}  // namespace
}  // namespace vell
