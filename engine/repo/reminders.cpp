/*
 * Edits a page's reminder through the repository's document edits and keeps the notification marks
 * as decimal text in the `kv` table. The two halves meet only in the reminder's time: changing a
 * reminder leaves its mark alone, and the next announce call compares the two.
 */
#include "engine/repo/reminders.hpp"

#include <limits>

#include "crdt/editor.hpp"
#include "crdt/views.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"

namespace vell {

std::expected<void, std::string> repo_set_reminder(Repo& repo, std::string_view page_id,
                                                   std::optional<int64_t> at) {
  if (!at) return repo_set_meta(repo, page_id, "reminder", std::nullopt);
  JsonObject reminder;
  json_map_insert(reminder, "at", JsonValue(*at));
  json_map_insert(reminder, "done", JsonValue(false));
  return repo_set_meta(repo, page_id, "reminder", JsonValue(std::move(reminder)));
}

std::expected<void, std::string> repo_set_reminder_done(Repo& repo, std::string_view page_id,
                                                        bool done) {
  // Loaded first, since the lookup below would miss existing pages in an unloaded index.
  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  DocTarget target{page_id, {}, "page", /*create=*/false};
  return repo_edit_doc(repo, target, [&](PageEditor& editor) {
    // Read inside the edit, so the time written back is the one the document holds now.
    std::optional<ReminderValue> current = doc_refresh_view(editor.doc).reminder;
    if (!current) return;
    editor_set(editor, crdt_path2("m", "reminder"),
               JsonValue(reminder_json(ReminderValue{current->at, done})));
  });
}

std::optional<int64_t> parse_mark_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum too.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, so nothing overflows. With `value` at -922337203685477580, digit 8
    // passes and gives exactly the minimum, while digit 9 has the bound -922337203685477579 and is
    // refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "-9223372036854775808" parses, the same digits
    // unsigned do not.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

bool reminder_mark_announce(Repo& repo, std::string_view page_id, int64_t at) {
  std::string key(kReminderMarkPrefix);
  key += page_id;
  std::string text = std::to_string(at);
  // A missing mark equals no text, so a first reminder counts as new.
  if (kv_get(repo.conn, key) == text) return false;
  kv_set(repo.conn, key, text);
  return true;
}

int64_t inbox_mark_seen(Repo& repo) {
  std::optional<std::string> mark = kv_get(repo.conn, kInboxMarkKey);
  return mark ? parse_mark_number(*mark).value_or(0) : 0;
}

// Overwrites without comparing, so a smaller `newest` moves the mark back.
void inbox_mark_set(Repo& repo, int64_t newest) {
  kv_set(repo.conn, kInboxMarkKey, std::to_string(newest));
}

}  // namespace vell
