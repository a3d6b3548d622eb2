// Setting, clearing and marking a page's reminder, down to the page row and the index; and the
// marks of what the notifications announced.
#include "engine/repo/reminders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/store/kv.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {
namespace {

class RemindersTest : public PageOpsTest {
 public:
  std::string reminder(std::string_view page) { return reg(page, crdt_path2("m", "reminder")); }
  std::optional<std::string> row_at(std::string_view page) {
    return text("SELECT reminder_at FROM page WHERE id = ?1", page);
  }
  int64_t row_done(std::string_view page) {
    return count("SELECT reminder_done FROM page WHERE id = '" + std::string(page) + "'");
  }
  const PageMeta& meta(std::string_view page) { return repo().page_index.by_id.find(page)->second; }
  void set(std::string_view page, std::optional<int64_t> at) {
    auto done = repo_set_reminder(repo(), page, at);
    ASSERT_TRUE(done) << done.error();
  }
  void done(std::string_view page, bool flag) {
    auto r = repo_set_reminder_done(repo(), page, flag);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(RemindersTest, SetMarkAndClearReachTheRowAndTheIndex) {
  std::string page = make_page("P");
  struct Step {
    const char* name;
    std::function<void(RemindersTest&, std::string_view)> run;
    std::string reg;
    std::optional<int64_t> at;
    bool done;
  };
  const Step steps[] = {
      {"set", [](RemindersTest& t, std::string_view p) { t.set(p, 5000); },
       R"({"at":5000,"done":false})", 5000, false},
      {"mark done", [](RemindersTest& t, std::string_view p) { t.done(p, true); },
       R"({"at":5000,"done":true})", 5000, true},
      {"a new time clears the done flag",
       [](RemindersTest& t, std::string_view p) { t.set(p, 7000); }, R"({"at":7000,"done":false})",
       7000, false},
      {"mark not done: no done key", [](RemindersTest& t, std::string_view p) { t.done(p, false); },
       R"({"at":7000})", 7000, false},
      {"a time before 1970", [](RemindersTest& t, std::string_view p) { t.set(p, -25); },
       R"({"at":-25,"done":false})", -25, false},
      {"clear", [](RemindersTest& t, std::string_view p) { t.set(p, std::nullopt); }, "null",
       std::nullopt, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.run(*this, page);
    EXPECT_EQ(reminder(page), s.reg);
    EXPECT_EQ(row_at(page),
              s.at ? std::optional<std::string>(std::to_string(*s.at)) : std::nullopt);
    EXPECT_EQ(row_done(page), s.done ? 1 : 0);
    EXPECT_EQ(meta(page).reminder_at, s.at);
    EXPECT_EQ(meta(page).reminder_done, s.done);
  }
}

TEST_F(RemindersTest, MarkingAPageWithoutReminderWritesNothing) {
  std::string page = make_page("P");
  for (bool flag : {true, false}) {
    int64_t before = outbox();
    done(page, flag);
    EXPECT_EQ(outbox(), before);
    EXPECT_EQ(reminder(page), "absent");
  }
  set(page, 10);
  set(page, std::nullopt);
  int64_t before = outbox();
  done(page, true);
  EXPECT_EQ(outbox(), before);
  EXPECT_EQ(reminder(page), "null");
}

TEST_F(RemindersTest, AFractionalTimeFromAnotherDeviceIsNoReminder) {
  std::string page = make_page("P");
  set_meta(page, "reminder", json(R"({"at":1.5,"done":false})"));
  auto view = repo_read_page(repo(), page);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->reminder);
  EXPECT_EQ(row_at(page), std::nullopt);
  EXPECT_EQ(meta(page).reminder_at, std::nullopt);
  // Marking finds no reminder to rewrite.
  int64_t before = outbox();
  done(page, true);
  EXPECT_EQ(outbox(), before);
}

TEST_F(RemindersTest, UnknownAndRowlessPagesAreRefused) {
  std::string rowless = make_page("P");
  exec("DELETE FROM doc WHERE id = '" + rowless + "'");
  struct Case {
    std::string page;
    std::string error;
  };
  const Case cases[] = {{"fantasma", "página fantasma"}, {rowless, "no existe el doc " + rowless}};
  for (const Case& c : cases) {
    auto set = repo_set_reminder(repo(), c.page, 1);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error);
    auto mark = repo_set_reminder_done(repo(), c.page, true);
    ASSERT_FALSE(mark);
    EXPECT_EQ(mark.error(), c.error);
  }
}

// ---- Notification marks ---------------------------------------------------------------------

TEST_F(RemindersTest, AReminderIsAnnouncedOncePerTime) {
  struct Step {
    std::string page;
    int64_t at;
    bool announced;
  } steps[] = {
      {"p1", 5000, true},
      {"p1", 5000, false},
      {"p2", 5000, true},
      // Moved to another time, then back: each is a reminder of its own.
      {"p1", 6000, true},
      {"p1", 5000, true},
      {"p1", -7, true},
      {"p1", -7, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(reminder_mark_announce(repo(), s.page, s.at), s.announced) << s.page << " " << s.at;
    EXPECT_EQ(kv_get(db(), "notif.rem." + s.page), std::to_string(s.at));
  }
}

TEST_F(RemindersTest, TheInboxMarkReadsBackOrCountsAsNothingSeen) {
  EXPECT_EQ(inbox_mark_seen(repo()), 0);
  inbox_mark_set(repo(), 4000);
  EXPECT_EQ(kv_get(db(), "notif.inbox"), "4000");
  EXPECT_EQ(inbox_mark_seen(repo()), 4000);
  struct Case {
    const char* stored;
    int64_t seen;
  } cases[] = {{"+12", 12}, {"-3", -3}, {"mucho", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    kv_set(db(), "notif.inbox", c.stored);
    EXPECT_EQ(inbox_mark_seen(repo()), c.seen) << c.stored;
  }
}

}  // namespace
}  // namespace vell::testing
