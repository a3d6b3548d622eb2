// A page's one reminder: the meta register ["m", "reminder"] of its document, {"at": ms} with
// an optional "done" flag, or null. Each commit of the page carries it into the page row and
// the page index, from which the reminder list and the notifications are served.
//
// The notification marks: what the desktop notifications already announced, kept in the
// account's `kv` table ("notif.rem." + page id, "notif.inbox") so that nothing is announced
// twice, across restarts too.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

struct Repo;

// {"at": at, "done": false}, which also clears a done flag; none writes null. Any time is
// taken, past ones included.
std::expected<void, std::string> repo_set_reminder(Repo& repo, std::string_view page_id,
                                                   std::optional<int64_t> at);
// Rewrites the current reminder with the flag ({"at", "done": true}, or {"at"} alone); a page
// without a reminder is left unchanged. "página {id}" for a page the index does not hold.
std::expected<void, std::string> repo_set_reminder_done(Repo& repo, std::string_view page_id,
                                                        bool done);

// ---- Notification marks ---------------------------------------------------------------------

inline constexpr std::string_view kReminderMarkPrefix = "notif.rem.";
inline constexpr std::string_view kInboxMarkKey = "notif.inbox";

// "+12", "-3", "7": a signed 64-bit decimal; none for anything else.
std::optional<int64_t> parse_mark_number(std::string_view text);
// Marks the page's reminder at `at` announced. False when it already was: the mark holds
// exactly that time (a reminder moved to another time is announced again).
bool reminder_mark_announce(Repo& repo, std::string_view page_id, int64_t at);
// The time of the newest inbox notice already counted; 0 without a readable mark.
int64_t inbox_mark_seen(Repo& repo);
void inbox_mark_set(Repo& repo, int64_t newest);

}  // namespace vell
