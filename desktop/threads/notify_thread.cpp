/*
 * Looks for due reminders and new inbox notices in the open accounts and shows them as desktop
 * notifications over D-Bus. A detached thread sleeps, picks the texts for the language, collects
 * notifications under one repository lock at a time, and sends them once the locks are released.
 * The inbox mark moves while collecting, before anything is shown, so a notice the desktop refuses
 * is not announced again.
 */
#include "desktop/threads/notify_thread.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "crdt/rich_text.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/threads/threads.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/reminders.hpp"

namespace vell {

// ---- Texts ------------------------------------------------------------------------------------

namespace {

struct LanguageRow {
  std::string_view code;
  NotificationTexts texts;
};

// Keyed by two-letter code. English has no row and falls to `kOtherLanguages`, and the pairs
// `nb`/`no` and `id`/`in` carry equal texts.
constexpr LanguageRow kLanguages[] = {
    {"es", {"Recordatorio", "Tienes avisos nuevos en la Bandeja"}},
    {"fr", {"Rappel", "Vous avez de nouvelles notifications dans la boîte de réception"}},
    {"de", {"Erinnerung", "Du hast neue Benachrichtigungen im Posteingang"}},
    {"it", {"Promemoria", "Hai nuove notifiche nella posta in arrivo"}},
    {"pt", {"Lembrete", "Tem novas notificações na caixa de entrada"}},
    {"da", {"Påmindelse", "Du har nye notifikationer i indbakken"}},
    {"nb", {"Påminnelse", "Du har nye varsler i innboksen"}},
    {"no", {"Påminnelse", "Du har nye varsler i innboksen"}},
    {"sv", {"Påminnelse", "Du har nya aviseringar i inkorgen"}},
    {"pl", {"Przypomnienie", "Masz nowe powiadomienia w skrzynce"}},
    {"ro", {"Memento", "Ai notificări noi în Inbox"}},
    {"ru", {"Напоминание", "Во входящих есть новые уведомления"}},
    {"tr", {"Hatırlatıcı", "Gelen kutunda yeni bildirimler var"}},
    {"hi", {"रिमाइंडर", "इनबॉक्स में नई सूचनाएँ हैं"}},
    {"ja", {"リマインダー", "受信箱に新しいお知らせがあります"}},
    {"ko", {"미리 알림", "받은 편지함에 새 알림이 있습니다"}},
    {"vi", {"Lời nhắc", "Bạn có thông báo mới trong Hộp thư"}},
    {"id", {"Pengingat", "Ada notifikasi baru di Kotak Masuk"}},
    {"in", {"Pengingat", "Ada notifikasi baru di Kotak Masuk"}},
    {"zh", {"提醒", "收件箱中有新通知"}},
};
constexpr NotificationTexts kTraditionalChinese = {"提醒", "收件匣中有新通知"};
constexpr NotificationTexts kOtherLanguages = {"Reminder",
                                               "You have new notifications in your Inbox"};

}  // namespace

NotificationTexts pick_notification_texts(std::string_view language) {
  // Must come before the table, whose single `zh` row holds the simplified text: `zh_TW.UTF-8`
  // ends here, `zh_CN` goes on to the row.
  if (language.starts_with("zh") && (language.find("TW") != std::string_view::npos ||
                                     language.find("HK") != std::string_view::npos)) {
    return kTraditionalChinese;
  }
  // `es_ES.UTF-8` gives `es` and `pt-BR` gives `pt`; without a separator the whole text is the
  // code. The match is exact, so `C`, `ES` or a three-letter code gets English.
  std::string_view code = language.substr(0, language.find_first_of("_-"));
  if (code.size() != 2) return kOtherLanguages;
  for (const LanguageRow& row : kLanguages) {
    if (row.code == code) return row.texts;
  }
  return kOtherLanguages;
}

std::string notification_language(const std::optional<std::string>& setting, const EnvLookup& env) {
  // An empty setting and `system` both mean the environment decides. There, a missing lookup, an
  // unset LANG or one that is not valid UTF-8 leads to `en`.
  if (setting && !setting->empty() && *setting != "system") return *setting;
  std::optional<std::string> lang = env ? env("LANG") : std::nullopt;
  if (lang && is_valid_utf8(*lang)) return *lang;
  return "en";
}

// ---- The check ----------------------------------------------------------------------------

NotifySources default_notify_sources() {
  NotifySources sources;
  sources.reminders = repo_reminders;
  // With these sources only reminders can be announced, as no inbox notice ever comes.
  sources.inbox_items = [](Repo&) { return std::vector<InboxNotice>{}; };
  return sources;
}

namespace {

// now - t within [0, 7 days], without overflowing on a wild reminder time.
bool reminder_in_window(int64_t now, int64_t t) {
  // The order test makes the difference non-negative, and unsigned arithmetic holds its full
  // range: with now = 5 and t = INT64_MIN the age is 2^63 + 5, too big for int64_t.
  if (now < t) return false;
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(t);
  return age <= static_cast<uint64_t>(kReminderMaxAgeMs);
}

}  // namespace

void notify_check_account(Repo& repo, const NotifySources& sources, int64_t now,
                          const NotificationTexts& texts, std::vector<QueuedNotification>& out) {
  if (sources.reminders) {
    for (const PageSummary& page : sources.reminders(repo)) {
      // Tested before the mark is touched, so a reminder that is still ahead or too old is not
      // marked as announced.
      if (!page.reminder_at || !reminder_in_window(now, *page.reminder_at)) continue;
      if (!reminder_mark_announce(repo, page.id, *page.reminder_at)) continue;
      out.push_back({std::string(texts.reminder_title),
                     page.title.empty() ? std::string(kProductName) : page.title});
    }
  }

  if (sources.inbox_items) {
    std::vector<InboxNotice> notices = sources.inbox_items(repo);
    // The old mark is needed for the whole count, so it is read before it moves. With a mark of
    // 100 and notices at 90, 120 (read) and 130, `fresh` is 1, `newest` is 130, and one
    // notification is queued.
    const int64_t seen = inbox_mark_seen(repo);
    int64_t newest = 0;
    size_t fresh = 0;
    for (const InboxNotice& notice : notices) {
      // Read notices count here too, so the mark also passes those that need no announcement.
      newest = std::max(newest, notice.at);
      if (notice.at > seen && !notice.read) ++fresh;
    }
    if (newest > seen) {
      // Moves even when nothing is queued. With no mark yet, a notice at 130 only sets it; one at
      // 140 in a later round is announced.
      inbox_mark_set(repo, newest);
      // Without a mark the notices were there before this device counted them.
      if (fresh > 0 && seen > 0) {
        // One message stands for all the fresh notices, however many there are.
        out.push_back({std::string(kProductName), std::string(texts.inbox_text)});
      }
    }
  }
}

std::vector<QueuedNotification> notify_check(const AppContext& ctx, const NotifySources& sources,
                                             int64_t now, const NotificationTexts& texts) {
  std::vector<QueuedNotification> out;
  // The shared pointer keeps a session alive during its check. Each repository lock is dropped
  // before the next is taken.
  for (const std::shared_ptr<AccountSession>& session : sessions_snapshot(*ctx.state)) {
    auto repo = session->repository->lock();
    notify_check_account(*repo, sources, now, texts, out);
  }
  return out;
}

void notify_thread(const AppContext& ctx, const NotifyThreadDeps& deps) {
  for (;;) {
    // Sleeping first puts the first check one interval after the start; a request to quit is
    // noticed when a sleep ends.
    thread_sleep_for(*ctx.clock, kNotifyCheckEvery);
    if (ctx.state->quitting.load()) return;
    // The language is a temporary that is gone after this statement; the texts come from the
    // constant tables and do not refer to it.
    NotificationTexts texts = pick_notification_texts(
        notification_language(setting_text(*ctx.state, "language"), deps.env));
    // A time before the epoch, or no clock at all, counts as 0.
    const int64_t now = deps.wall_clock ? std::max<int64_t>(deps.wall_clock(), 0) : 0;
    // Runs even without a service, so the marks move although nothing is shown.
    std::vector<QueuedNotification> queued = notify_check(ctx, deps.sources, now, texts);
    // Shown after every repository lock is released; a refusal is not worth a message.
    if (!deps.service) continue;
    for (const QueuedNotification& note : queued) (void)deps.service->show(note);
  }
}

// ---- Desktop notifications over D-Bus -------------------------------------------------------

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr int kNotifyTimeoutMs = 10'000;
constexpr const char* kAppName = "Vell Note";
constexpr const char* kAppId = "com.tessaridge.note";

// Takes over the error: its message is copied before it is freed, and the caller must not use it
// again.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "error de D-Bus";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

DbusNotifications::DbusNotifications(std::optional<std::string> address)
    : address_(std::move(address)) {}

DbusNotifications::~DbusNotifications() {
  // Only the reference is given back. The session connection from g_bus_get_sync() is shared
  // within the process, so closing it would cut off its other users.
  if (conn_ != nullptr) g_object_unref(conn_);
}

// Called with `mu_` held. The pointer returned is borrowed: the object keeps the reference, and a
// later call may replace the connection.
std::expected<GDBusConnection*, std::string> DbusNotifications::connection() {
  // A connection the bus has closed is dropped and opened anew, so notifications work again after
  // the bus restarts.
  if (conn_ != nullptr && !g_dbus_connection_is_closed(conn_)) return conn_;
  if (conn_ != nullptr) {
    g_object_unref(conn_);
    conn_ = nullptr;
  }
  GError* error = nullptr;
  // A given address gets a connection of its own. The message bus flag makes GIO send the initial
  // Hello, without which a bus accepts no other call.
  if (address_) {
    conn_ = g_dbus_connection_new_for_address_sync(
        address_->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else {
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  }
  if (conn_ == nullptr) return std::unexpected(take_error(error));
  return conn_;
}

std::expected<void, std::string> DbusNotifications::show(const QueuedNotification& note) {
  // Held through the whole call, so another show() can wait for as long as the timeout, 10
  // seconds.
  std::lock_guard lock(mu_);
  auto conn = connection();
  if (!conn) return std::unexpected(std::move(conn.error()));

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
  // A GVariant string must be valid UTF-8; a broken title must not cost the notification.
  gchar* title = g_utf8_make_valid(note.title.c_str(), static_cast<gssize>(note.title.size()));
  gchar* body = g_utf8_make_valid(note.body.c_str(), static_cast<gssize>(note.body.size()));
  // The 0 asks for a new notification rather than replacing one, and -1 leaves the display time to
  // the server. g_variant_new() copies both strings and uses up the builders, so the strings can
  // be freed at once and the builders need no clearing.
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", kAppName, 0u, kAppId, title, body, &actions, &hints, -1);
  g_free(title);
  g_free(body);

  GError* error = nullptr;
  // The call takes over the floating `params`, so they are not released here even on failure. A
  // null reply means that `error` is set; otherwise the returned id is not needed.
  GVariant* reply = g_dbus_connection_call_sync(
      *conn, kNotifyName, kNotifyPath, kNotifyName, "Notify", params, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error);
  if (reply == nullptr) return std::unexpected(take_error(error));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> spawn_notify_thread(const AppContext& ctx, NotifyThreadDeps deps) {
  // The closure owns its copies of `ctx` and `deps`, since the detached thread can outlive the
  // caller's frame.
  return spawn_detached_thread(kNotifyThreadName,
                               [ctx, deps = std::move(deps)] { notify_thread(ctx, deps); });
}

}  // namespace vell
