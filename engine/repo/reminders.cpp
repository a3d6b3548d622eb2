#include "engine/repo/reminders.hpp"

#include "crdt/editor.hpp"
#include "crdt/views.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"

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
  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  DocTarget target{page_id, {}, "page", /*create=*/false};
  return repo_edit_doc(repo, target, [&](PageEditor& editor) {
    std::optional<ReminderValue> current = doc_refresh_view(editor.doc).reminder;
    if (!current) return;
    editor_set(editor, crdt_path2("m", "reminder"),
               JsonValue(reminder_json(ReminderValue{current->at, done})));
  });
}

}  // namespace vell
