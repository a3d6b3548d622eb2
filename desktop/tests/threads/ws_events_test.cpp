/*
 * Tests the way from a repository's change notices to the `ws` event: folding the notices of an
 * account, gathering account ids over a time window, and the thread that does both and asks for
 * sticky announcements. Account ids travel through a channel that ends once its senders are gone,
 * so a test has to drop its sessions before it joins the thread. Where a window is involved, the
 * count of sleeps on the stepped clock tells how many ids the gathering side has taken.
 */
#include "desktop/threads/ws_events.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/tests/app_fixture.hpp"

namespace vell::testing {
namespace {

using std::chrono::milliseconds;

TEST(WsFold, FoldsKindsAndKeepsPageIdsOnceInFirstOrder) {
  // Seven notices give four page entries: the second `p1` is dropped, and the prefixed ids stay
  // whole. `tree` stays false because no notice here names it.
  const RepoChange notices[] = {
      RepoChange::page_of("p1"),     RepoChange::outbox(), RepoChange::page_of("remote:p2"),
      RepoChange::page_of("p1"),     RepoChange::team(),   RepoChange::page_of("peers:d"),
      RepoChange::page_of("att:ab"),
  };
  WorkspaceChanges folded = fold_repo_changes("acc", notices);
  EXPECT_EQ(json_text_of(workspace_changes_json(folded)),
            R"({"account":"acc","tree":false,"team":true,"outbox":true,)"
            R"("pages":["p1","remote:p2","peers:d","att:ab"]})");
  const RepoChange outbox_only[] = {RepoChange::outbox()};
  EXPECT_EQ(json_text_of(workspace_changes_json(fold_repo_changes("acc", outbox_only))),
            R"({"account":"acc","tree":false,"team":false,"outbox":true,"pages":[]})");
}

// The gathering on its own thread, against the channel and a clock the test moves.
class WsGatherTest : public ::testing::Test {
 protected:
  std::future<std::optional<std::vector<std::string>>> gather() {
    // Receiver and clock belong to the fixture, so one gathering has to end before the next
    // begins.
    return std::async(std::launch::async, [this] { return gather_account_ids(rx_, clock_); });
  }
  void send(const char* id) { ASSERT_TRUE(tx_->send(id)); }

  // Must stay the first member: `tx_` and `rx_` are initialised from it, in the order of
  // declaration.
  std::pair<AccountChangeSender, AccountChangeReceiver> channel_ = unbounded_channel<std::string>();
  // Optional, so that a test can destroy the sender and thereby close the channel.
  std::optional<AccountChangeSender> tx_{std::move(channel_.first)};
  AccountChangeReceiver& rx_ = channel_.second;
  StepClock clock_;
};

TEST_F(WsGatherTest, WindowOf120MsFromTheFirstIdGathersEachIdOnce) {
  // Each id taken starts another wait, so the sleep count follows the thread: 1 after the first
  // `a`, 3 after the second `a` and `b`, 4 after `c`.
  auto first = gather();
  send("a");
  clock_.wait_for_sleep(1);  // the window is open
  clock_.advance(milliseconds(50));
  send("a");
  send("b");
  clock_.wait_for_sleep(3);  // both taken, waiting again
  clock_.advance(milliseconds(69));
  send("c");  // at 119 ms: still inside
  clock_.wait_for_sleep(4);
  // The window runs from the first id: 50 + 69 + 1 = 120 ms. If each id restarted it, `c` would
  // have kept it open and get() would block.
  clock_.advance(milliseconds(1));
  auto ids = first.get();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c"}));

  // 200 ms after the first: the next cycle.
  auto second = gather();
  clock_.advance(milliseconds(80));
  send("a");
  // The count runs on from the first cycle, so 5 is the first wait of this one. Its `a` is
  // reported again, since repeats are dropped within a window and not across windows.
  clock_.wait_for_sleep(5);
  clock_.advance(milliseconds(120));
  ids = second.get();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a"}));
}

TEST_F(WsGatherTest, EndsWhenEverySenderIsGone) {
  send("a");
  // The id already queued is still delivered, and the closed channel ends the window without any
  // step of the clock. The next call finds nothing queued and returns an empty optional, which is
  // the sign to stop.
  tx_.reset();
  auto ids = gather().get();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(gather().get());
}

class WsEventsTest : public AppFixture {
 protected:
  // An open account whose notices of its creation are taken already.
  std::shared_ptr<AccountSession> open_quiet() {
    auto session = open(add_account());
    repo_take_changes(*session->repository->lock());
    return session;
  }
  void note(AccountSession& session, RepoChange change) {
    auto repo = session.repository->lock();
    repo_note_change(*repo, std::move(change));
  }
  std::thread start(StickyServices sticky = {}) {
    // The services are stored before the thread starts, because it is handed the fixture's copy.
    // The receiver is moved out of `changes_`, so a test can start the thread only once.
    sticky_ = std::move(sticky);
    return std::thread([this, rx = std::move(*changes_)]() mutable {
      live_events_thread(std::move(rx), ctx_, sticky_);
    });
  }
  // Ends the thread: the senders go with the sessions' repositories and with the one in
  // `account_changes`. REQUIRES: the test holds no session.
  void stop(std::thread& thread) {
    state_->sessions.lock()->clear();
    { AccountChangeSender gone = std::move(*state_->account_changes.lock()); }
    thread.join();
  }

  StickyServices sticky_;
};

TEST_F(WsEventsTest, NoticesCloseTogetherMakeOneEventAndLaterOnesTheNext) {
  auto session = open_quiet();
  const std::string id = session->account_id;
  std::thread thread = start();
  note(*session, RepoChange::page_of("p1"));
  clock_->wait_for_sleep(1);
  clock_->advance(milliseconds(50));
  note(*session, RepoChange::page_of("p1"));
  note(*session, RepoChange::page_of("p2"));
  // One wait for the first notice and one more for each of these two; the repeated `p1` also sends
  // its account id and is dropped only when the notices are folded.
  clock_->wait_for_sleep(3);
  clock_->advance(milliseconds(70));
  ASSERT_TRUE(events_.wait_for("ws", 1));
  EXPECT_EQ(json_text_of(events_.named("ws")[0].payload),
            R"({"account":")" + id +
                R"(","tree":false,"team":false,"outbox":false,"pages":["p1","p2"]})");

  clock_->advance(milliseconds(80));
  note(*session, RepoChange::tree());
  clock_->wait_for_sleep(4);
  clock_->advance(milliseconds(120));
  ASSERT_TRUE(events_.wait_for("ws", 2));
  // The pages of the first event do not come back: sending them took them out of the repository.
  EXPECT_EQ(json_text_of(events_.named("ws")[1].payload),
            R"({"account":")" + id + R"(","tree":true,"team":false,"outbox":false,"pages":[]})");
  // This session holds a repository and with it a sender; kept alive, it would leave the join in
  // stop() waiting forever.
  session.reset();
  stop(thread);
  EXPECT_EQ(events_.named("ws").size(), 2u);
}

TEST_F(WsEventsTest, AccountWithoutNoticesOrClosedSendsNothing) {
  auto session = open_quiet();
  const std::string id = session->account_id;
  // Emptied already, as by an earlier cycle; and an id that names no open account.
  note(*session, RepoChange::outbox());
  {
    auto repo = session->repository->lock();
    repo_take_changes(*repo);
  }
  const std::string ids[] = {id, "ausente"};
  emit_workspace_changes(ctx_, {}, ids);
  EXPECT_TRUE(events_.all().empty());
}

boost::asio::awaitable<void> announce() { co_return; }

class WsStickyTest : public WsEventsTest {
 protected:
  StickyServices sticky() {
    StickyServices s;
    // Reads the member at each call, so a test can change the root or the link state between
    // cycles.
    s.find_sticky_root = [this](Repo&) { return root_; };
    s.page_is_or_under = [](Repo&, std::string_view root, std::string_view page) {
      return page == root || page == std::string(root) + "/child";
    };
    s.link_service_running = [this] { return link_running_; };
    s.sticky_change_counter = &counter_;
    s.announce_sticky_change = [](uint64_t) { return announce(); };
    return s;
  }
  // The count of announcement requests after one `ws` cycle of these notices.
  uint64_t requests_for(const std::string& account, std::vector<RepoChange> notices) {
    auto session = find_open_session(*state_, account);
    for (RepoChange& n : notices) note(*session, std::move(n));
    const uint64_t before = counter_.load();
    const std::string ids[] = {account};
    // Called directly, without the thread and its window, so the difference belongs to this one
    // cycle.
    emit_workspace_changes(ctx_, sticky(), ids);
    return counter_.load() - before;
  }

  std::optional<std::string> root_ = "root";
  bool link_running_ = true;
  std::atomic<uint64_t> counter_{0};
};

TEST_F(WsStickyTest, StickyChangesAskForOneAnnouncement) {
  std::string id = open_quiet()->account_id;
  std::string other = open_quiet()->account_id;
  set_setting("stickyAccount", JsonValue(id));
  struct Case {
    const char* name;
    std::vector<RepoChange> notices;
    uint64_t requests;
  };
  // A tree change names no page and so counts by itself. `remote:root/child` can match only once
  // its prefix is removed, while `peers:root` and `att:root` contain the root's id and still must
  // not ask.
  const Case cases[] = {
      {"tree change without page ids", {RepoChange::tree()}, 1},
      {"the root", {RepoChange::page_of("root")}, 1},
      {"a child, pulled", {RepoChange::page_of("remote:root/child")}, 1},
      {"an unrelated page", {RepoChange::page_of("elsewhere")}, 0},
      {"presence on the root", {RepoChange::page_of("peers:root")}, 0},
      {"an attachment", {RepoChange::page_of("att:root")}, 0},
      {"outbox and team", {RepoChange::outbox(), RepoChange::team()}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(requests_for(id, c.notices), c.requests) << c.name;
  EXPECT_EQ(requests_for(other, {RepoChange::tree()}), 0u) << "not the sticky account";

  link_running_ = false;
  EXPECT_EQ(requests_for(id, {RepoChange::tree()}), 0u) << "link service down";
  link_running_ = true;
  root_.reset();
  EXPECT_EQ(requests_for(id, {RepoChange::tree()}), 0u) << "no sticky root";
  root_ = "root";
  set_setting("dockStickies", JsonValue(false));
  EXPECT_EQ(requests_for(id, {RepoChange::tree()}), 0u) << "dock stickies off";
  // Seven cases, the other account and three switched-off conditions make 11: what holds back an
  // announcement does not hold back the event.
  EXPECT_EQ(events_.named("ws").size(), 11u) << "the page hears of every change";
}

}  // namespace
}  // namespace vell::testing
