/*
 * Tests the desktop notifications at three levels: the pure helpers that pick texts, language and
 * stored marks; single checks run on the test thread; and the whole thread against a fake desktop
 * service on the session bus. The single checks read reminders from real account databases, while
 * inbox notices come from a map held by the fixture. What has been announced is kept as marks in
 * each account's key-value table, so the tests look at both the returned queue and the marks. Two
 * clocks are involved: the wall clock decides what is due, and the step clock decides when the
 * thread wakes.
 */
#include "desktop/threads/notify_thread.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/fake_bus.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/reminders.hpp"
#include "engine/store/kv.hpp"

namespace vell::testing {
namespace {

// One day in milliseconds, the unit of the wall clock and of reminder times.
constexpr int64_t kDay = 86'400'000;

TEST(NotificationTexts, PickedByTheLanguageCode) {
  struct Case {
    const char* language;
    const char* title;
    const char* inbox;
  };
  // Both "_" and "-" separate the parts, and an encoding suffix is ignored. The language must
  // match exactly, so "deu" and "DE" fall back to English. For Chinese, TW, HK or Hant selects the
  // traditional inbox text and anything else the simplified one; the title is the same in both.
  const Case cases[] = {
      {"es_ES.UTF-8", "Recordatorio", "Tienes avisos nuevos en la Bandeja"},
      {"pt-BR", "Lembrete", "Tem novas notificações na caixa de entrada"},
      {"de", "Erinnerung", "Du hast neue Benachrichtigungen im Posteingang"},
      {"no_NO", "Påminnelse", "Du har nye varsler i innboksen"},
      {"nb", "Påminnelse", "Du har nye varsler i innboksen"},
      {"in_ID", "Pengingat", "Ada notifikasi baru di Kotak Masuk"},
      {"zh_CN", "提醒", "收件箱中有新通知"},
      {"zh", "提醒", "收件箱中有新通知"},
      {"zh_TW.UTF-8", "提醒", "收件匣中有新通知"},
      {"zh-HK", "提醒", "收件匣中有新通知"},
      {"zh_Hant_TW", "提醒", "收件匣中有新通知"},
      {"en_US", "Reminder", "You have new notifications in your Inbox"},
      {"C.UTF-8", "Reminder", "You have new notifications in your Inbox"},
      {"deu", "Reminder", "You have new notifications in your Inbox"},
      {"DE", "Reminder", "You have new notifications in your Inbox"},
      {"", "Reminder", "You have new notifications in your Inbox"},
  };
  for (const Case& c : cases) {
    NotificationTexts texts = pick_notification_texts(c.language);
    EXPECT_EQ(texts.reminder_title, c.title) << c.language;
    EXPECT_EQ(texts.inbox_text, c.inbox) << c.language;
  }
}

TEST(NotificationTexts, LanguageFromTheSettingThenLang) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> lang;
    const char* language;
  };
  // An absent, empty or "system" setting defers to LANG, which comes back whole, encoding suffix
  // included. English is the last resort.
  const Case cases[] = {
      {"de", "es_ES.UTF-8", "de"},
      {"system", "zh_TW.UTF-8", "zh_TW.UTF-8"},
      {"", "fr_FR", "fr_FR"},
      {std::nullopt, "ja_JP", "ja_JP"},
      {std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::string("es_\xff"), "en"},  // not valid text
  };
  for (const Case& c : cases) {
    // Answers for LANG alone, so the result cannot depend on the environment of the machine
    // running the test.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "LANG") return c.lang;
      return std::nullopt;
    };
    EXPECT_EQ(notification_language(c.setting, env), c.language);
  }
}

TEST(NotificationMarks, SignedDecimalOrNothing) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // The whole text must be one number that fits in int64_t: both limits parse, one above the
  // maximum gives nothing, and so do spaces, fractions or a second sign.
  const Case cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-3", -3},
      {"1700000000000", 1'700'000'000'000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mark_number(c.text), c.value) << c.text;
}

class NotifyTest : public AppFixture {
 protected:
  NotifyTest() {
    // Only the inbox source is replaced. Its key is the name of the repository's folder, which is
    // the account id. The lambda holds the fixture's address, so copies of sources_ must not be
    // used after the fixture is gone.
    sources_.inbox_items = [this](Repo& repo) {
      auto it = inbox_.find(repo.dir.filename().string());
      return it == inbox_.end() ? std::vector<InboxNotice>{} : it->second;
    };
  }

  // Without a time the page gets no reminder at all. The repository lock is held until return.
  std::string page_with_reminder(AccountSession& session, std::string_view title,
                                 std::optional<int64_t> at, bool done = false) {
    auto repo = session.repository->lock();
    std::string page = open_page(*repo, title);
    if (at) {
      JsonObject reminder;
      reminder.insert("at", JsonValue(*at));
      reminder.insert("done", JsonValue(done));
      auto set = repo_set_meta(*repo, page, "reminder", JsonValue(std::move(reminder)));
      EXPECT_TRUE(set) << set.error();
    }
    return page;
  }
  // One check with Spanish texts, without the thread or the bus; it returns what would be shown,
  // in order.
  std::vector<QueuedNotification> check() {
    return notify_check(ctx_, sources_, wall_.get(), pick_notification_texts("es"));
  }
  std::optional<std::string> mark(AccountSession& session, const std::string& key) {
    auto repo = session.repository->lock();
    return kv_get(repo->conn, key);
  }

  NotifySources sources_ = default_notify_sources();
  std::map<std::string, std::vector<InboxNotice>> inbox_;  // by account id
};

TEST_F(NotifyTest, RemindersAreAnnouncedOnceWithinSevenDays) {
  auto session = open(add_account());
  const int64_t now = wall_.get();
  std::string six_days = page_with_reminder(*session, "Seis días", now - 6 * kDay);
  std::string eight_days = page_with_reminder(*session, "Ocho días", now - 8 * kDay);
  std::string soon = page_with_reminder(*session, "Pronto", now + 60'000);
  std::string untitled = page_with_reminder(*session, "", now - 1);
  std::string done = page_with_reminder(*session, "Hecho", now - 1, true);
  // The extreme past: for a positive now, now - INT64_MIN does not fit in int64_t, yet the
  // reminder must simply count as too old.
  std::string wild = page_with_reminder(*session, "Lejano", INT64_MIN);

  // The earlier reminder comes first, and an empty title is shown as the application's name.
  EXPECT_EQ(check(), (std::vector<QueuedNotification>{{"Recordatorio", "Seis días"},
                                                      {"Recordatorio", "Vell Note"}}));
  // The mark holds the reminder's own time, not the time of the announcement, which is how a moved
  // reminder can be told from one already announced.
  EXPECT_EQ(mark(*session, "notif.rem." + six_days), std::to_string(now - 6 * kDay));
  EXPECT_FALSE(mark(*session, "notif.rem." + eight_days));
  EXPECT_FALSE(mark(*session, "notif.rem." + soon));
  EXPECT_FALSE(mark(*session, "notif.rem." + done));
  EXPECT_FALSE(mark(*session, "notif.rem." + wild));

  EXPECT_TRUE(check().empty()) << "announced already";
  // The future one comes due: announced at the first check after its time.
  wall_.advance(60'000);
  // The reminder's time now equals the wall clock exactly, so the limit is inclusive.
  EXPECT_EQ(check(), (std::vector<QueuedNotification>{{"Recordatorio", "Pronto"}}));

  // Moved to a later time: announced again once that time has come.
  {
    auto repo = session->repository->lock();
    JsonObject later;
    later.insert("at", JsonValue(wall_.get() + 30'000));
    later.insert("done", JsonValue(false));
    ASSERT_TRUE(repo_set_meta(*repo, six_days, "reminder", JsonValue(std::move(later))));
  }
  EXPECT_TRUE(check().empty());
  wall_.advance(30'000);
  EXPECT_EQ(check(), (std::vector<QueuedNotification>{{"Recordatorio", "Seis días"}}));
}

TEST_F(NotifyTest, TwoAccountsInTheOrderOfTheCheckEachEarliestFirst) {
  auto first = open(add_account());
  auto second = open(add_account());
  const int64_t now = wall_.get();
  page_with_reminder(*first, "A tarde", now - 1'000);
  page_with_reminder(*first, "A temprano", now - 5'000);
  page_with_reminder(*second, "B", now - 3'000);
  std::vector<QueuedNotification> expected;
  // The expected list follows the snapshot's order, so the test does not assume that accounts come
  // in order of creation. Times are not merged across accounts: B, at 3 s ago, never lands between
  // A's reminders at 5 s and 1 s ago.
  for (const auto& session : sessions_snapshot(*state_)) {
    if (session == first) {
      expected.push_back({"Recordatorio", "A temprano"});
      expected.push_back({"Recordatorio", "A tarde"});
    } else {
      expected.push_back({"Recordatorio", "B"});
    }
  }
  EXPECT_EQ(check(), expected);
}

TEST_F(NotifyTest, InboxNotifiesOncePerAccountForNewUnreadNotices) {
  auto session = open(add_account());
  const std::string id = session->account_id;
  const QueuedNotification inbox{"Vell Note", "Tienes avisos nuevos en la Bandeja"};

  // No mark yet: the newest time is stored, nothing shown.
  inbox_[id] = {{1'000, false}, {2'000, false}};
  // Without this first step, a newly added account would announce its old notices.
  EXPECT_TRUE(check().empty());
  EXPECT_EQ(mark(*session, "notif.inbox"), "2000");

  // Newer unread notices: one notification however many.
  inbox_[id].push_back({3'000, false});
  inbox_[id].push_back({4'000, false});
  EXPECT_EQ(check(), (std::vector<QueuedNotification>{inbox}));
  EXPECT_EQ(mark(*session, "notif.inbox"), "4000");
  EXPECT_TRUE(check().empty());

  // New but already read: the mark moves, nothing shown.
  inbox_[id].push_back({5'000, true});
  EXPECT_TRUE(check().empty());
  EXPECT_EQ(mark(*session, "notif.inbox"), "5000");

  // An unreadable mark counts as none.
  {
    // The inner scope releases the repository lock before the next check.
    auto repo = session->repository->lock();
    kv_set(repo->conn, "notif.inbox", "mucho");
  }
  inbox_[id].push_back({6'000, false});
  // The notice at 6,000 is unread and new, but with no usable mark it only sets the starting point
  // again.
  EXPECT_TRUE(check().empty());
  EXPECT_EQ(mark(*session, "notif.inbox"), "6000");
}

// Adds nothing to the fixture; it gives the tests that need a session bus a suite name of their
// own.
class DbusNotifyTest : public NotifyTest {};

TEST_F(DbusNotifyTest, NotificationsReachTheDesktopServiceEvery30Seconds) {
  VELL_REQUIRE_SESSION_BUS();
  FakeNotifications desktop;
  ASSERT_TRUE(desktop.owned());
  auto session = open(add_account());
  inbox_[session->account_id] = {{1'000, false}};
  {
    auto repo = session->repository->lock();
    // A mark below the notice's 1,000 makes it count as new at the first check; with no mark it
    // would only be recorded.
    kv_set(repo->conn, "notif.inbox", "500");
  }
  page_with_reminder(*session, "Llamar a Marta", wall_.get() - 1'000);
  set_setting("language", JsonValue("de"));

  NotifyThreadDeps deps;
  deps.service = std::make_shared<DbusNotifications>();
  deps.sources = sources_;
  deps.wall_clock = wall_.fn();
  // With an empty environment, the German texts can only come from the setting.
  deps.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The thread uses deps by reference, so deps must live until the join.
  std::thread thread([&] { notify_thread(ctx_, deps); });

  // The clock may move only once the thread is asleep; moved earlier, the thread would start its
  // 30 s from the later time and not wake.
  clock_->wait_for_sleep(1);
  EXPECT_TRUE(desktop.shown().empty()) << "the first check comes after 30 s";
  clock_->advance(kNotifyCheckEvery);
  // The second sleep begins after the first check is finished, so both notifications have been
  // sent by now.
  clock_->wait_for_sleep(2);
  auto shown = desktop.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Erinnerung");
  EXPECT_EQ(shown[0].body, "Llamar a Marta");
  EXPECT_EQ(shown[1].summary, "Vell Note");
  EXPECT_EQ(shown[1].body, "Du hast neue Benachrichtigungen im Posteingang");
  for (const auto& note : shown) {
    EXPECT_EQ(note.app_name, "Vell Note");
    EXPECT_TRUE(note.actions.empty());
  }

  // A refusing service: the notification is dropped and the thread goes on.
  desktop.set_refuse(true);
  // Due at once, since the step clock does not move the wall clock.
  page_with_reminder(*session, "Otra", wall_.get());
  clock_->advance(kNotifyCheckEvery);
  clock_->wait_for_sleep(3);
  desktop.set_refuse(false);
  EXPECT_EQ(desktop.shown().size(), 2u);

  // Set before the clock moves, so the woken thread sees it. In the other order it could go back
  // to sleep and the join would never return.
  state_->quitting = true;
  clock_->advance(kNotifyCheckEvery);
  thread.join();
  // The refused reminder is not sent later, although the service accepts again.
  EXPECT_EQ(desktop.shown().size(), 2u);
}

// No fake service is created here, so the call must come back as an error value; this needs a bus
// where nobody else offers notifications.
TEST(DbusNotificationsClient, NoServiceIsAnError) {
  VELL_REQUIRE_SESSION_BUS();
  DbusNotifications client;
  auto shown = client.show({"t", "b"});
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace vell::testing
