// The notification thread ("vellnote-avisos"): every 30 seconds it looks at every open
// account and shows a desktop notification for each reminder that has come due and one per
// account whose inbox holds unread notices newer than those already taken into account. What
// was announced is remembered in each account's notification marks (engine/repo/reminders.hpp),
// so nothing is announced twice, across restarts too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/sessions.hpp"
#include "engine/appdata/data_dir.hpp"
#include "engine/repo/index.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vell {

inline constexpr auto kNotifyCheckEvery = std::chrono::seconds(30);
// Reminders older than this when first seen stay silent.
inline constexpr int64_t kReminderMaxAgeMs = 604'800'000;
inline constexpr std::string_view kProductName = "Vell Note";

struct QueuedNotification {
  std::string title;
  std::string body;
  friend bool operator==(const QueuedNotification&, const QueuedNotification&) = default;
};

// The desktop's notification service: a title and a body, no actions.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual std::expected<void, std::string> show(const QueuedNotification& note) = 0;
};

// org.freedesktop.Notifications over GDBus. Connects on first use, to the session bus or to
// the bus at `address`, and again after the connection was lost. Thread-safe.
class DbusNotifications final : public NotificationService {
 public:
  explicit DbusNotifications(std::optional<std::string> address = std::nullopt);
  ~DbusNotifications() override;
  DbusNotifications(const DbusNotifications&) = delete;
  DbusNotifications& operator=(const DbusNotifications&) = delete;

  std::expected<void, std::string> show(const QueuedNotification& note) override;

 private:
  std::expected<GDBusConnection*, std::string> connection();

  std::optional<std::string> address_;
  std::mutex mu_;
  GDBusConnection* conn_ = nullptr;
};

struct NotificationTexts {
  std::string_view reminder_title;
  std::string_view inbox_text;
  friend bool operator==(const NotificationTexts&, const NotificationTexts&) = default;
};

// The texts of a language text such as "es_ES.UTF-8", "pt-BR" or "zh_TW".
NotificationTexts pick_notification_texts(std::string_view language);
// The setting "language" unless it is missing, empty or "system"; then LANG when it is valid
// UTF-8; else "en".
std::string notification_language(const std::optional<std::string>& setting, const EnvLookup& env);

// The parts of a stored inbox notice that count here.
struct InboxNotice {
  int64_t at = 0;  // ms since the epoch
  bool read = false;
};

// Where the check reads an account's reminders and inbox. REQUIRES: repository lock.
struct NotifySources {
  // Pages with an open reminder (not done, no templates, none in the trash), earliest first.
  std::function<std::vector<PageSummary>(Repo&)> reminders;
  // The stored inbox notices.
  std::function<std::vector<InboxNotice>(Repo&)> inbox_items;
};

// The repository's reminder list; no inbox notices (they arrive with sync).
NotifySources default_notify_sources();

// The notifications of one account at `now` (ms since the epoch); stores the marks.
// REQUIRES: repository lock.
void notify_check_account(Repo& repo, const NotifySources& sources, int64_t now,
                          const NotificationTexts& texts, std::vector<QueuedNotification>& out);
// One check over every open account, in the order of `sessions`.
std::vector<QueuedNotification> notify_check(const AppContext& ctx, const NotifySources& sources,
                                             int64_t now, const NotificationTexts& texts);

struct NotifyThreadDeps {
  std::shared_ptr<NotificationService> service;
  NotifySources sources = default_notify_sources();
  MsClock wall_clock = now_ms;
  EnvLookup env = process_env;
};

// The thread body: a check every 30 s; returns when a check finds `quitting` set.
void notify_thread(const AppContext& ctx, const NotifyThreadDeps& deps);

// Starts the thread "vellnote-avisos", detached; the system's error when it cannot.
std::expected<void, std::string> spawn_notify_thread(const AppContext& ctx, NotifyThreadDeps deps);

}  // namespace vell
