#include "desktop/shell/link_pending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "crdt/white_space.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/link.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/repo/linked_page.hpp"
#include "link/transit.hpp"

namespace vell {

namespace {

struct PendingList {
  std::mutex mu;
  std::vector<JsonValue> notes;
};

PendingList& pending() {
  static PendingList* list = new PendingList();
  return *list;
}

bool same_id(const JsonValue& note, std::string_view id) {
  const JsonValue* value = note.get("id");
  const std::string* text = value ? value->as_string() : nullptr;
  return text && *text == id;
}

uint64_t copies_of(const JsonValue& note) {
  uint64_t bytes = 0;
  const JsonValue* list = note.get("attachments");
  if (!list || !list->as_array()) return 0;
  for (const JsonValue& file : *list->as_array()) {
    if (const JsonValue* size = file.get("size"); size && size->kind() == JsonKind::UInt) {
      bytes += size->raw_uint();
    }
  }
  return bytes;
}

bool folder_name_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::string text_member(const JsonValue& object, std::string_view key, std::string_view fallback) {
  const JsonValue* value = object.get(key);
  const std::string* text = value ? value->as_string() : nullptr;
  return std::string(text ? std::string_view(*text) : fallback);
}

// Puts a note back where it was taken from, unless one of its id came meanwhile.
void put_back(JsonValue note, size_t place) {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  const std::string id = text_member(note, "id", "");
  for (const JsonValue& other : list.notes) {
    if (same_id(other, id)) return;
  }
  place = std::min(place, list.notes.size());
  list.notes.insert(list.notes.begin() + static_cast<std::ptrdiff_t>(place), std::move(note));
}

std::optional<std::pair<JsonValue, size_t>> take_with_place(std::string_view id) {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  for (size_t i = 0; i < list.notes.size(); ++i) {
    if (same_id(list.notes[i], id)) {
      JsonValue note = std::move(list.notes[i]);
      list.notes.erase(list.notes.begin() + static_cast<std::ptrdiff_t>(i));
      return std::make_pair(std::move(note), i);
    }
  }
  return std::nullopt;
}

JsonObject origin_of(const JsonValue& note) {
  JsonObject origin;
  const JsonValue* app = note.get("fromApp");
  json_map_insert(origin, "app", app ? *app : JsonValue());
  const JsonValue* source = note.get("source");
  const JsonValue* kind = source ? source->get("kind") : nullptr;
  json_map_insert(origin, "kind", kind ? *kind : JsonValue());
  for (std::string_view key : {"label", "date", "link"}) {
    const JsonValue* value = source ? source->get(key) : nullptr;
    if (value && !value->is_null()) json_map_insert(origin, std::string(key), *value);
  }
  return origin;
}

}  // namespace

JsonArray pending_notes_copy() {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  JsonArray out;
  for (const JsonValue& note : list.notes) out.push_back(note);
  return out;
}

void append_pending_note(JsonValue note) {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  for (const JsonValue& other : list.notes) {
    if (const JsonValue* id = note.get("id");
        id && other.get("id") && json_value_eq(*other.get("id"), *id)) {
      return;
    }
  }
  list.notes.push_back(std::move(note));
}

std::optional<JsonValue> take_pending_note(std::string_view id) {
  auto taken = take_with_place(id);
  if (!taken) return std::nullopt;
  return std::move(taken->first);
}

size_t pending_notes_count() {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  return list.notes.size();
}

uint64_t pending_copies_bytes() {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  uint64_t bytes = 0;
  for (const JsonValue& note : list.notes) bytes += copies_of(note);
  return bytes;
}

void clear_pending_notes_for_tests() {
  PendingList& list = pending();
  std::lock_guard lock(list.mu);
  list.notes.clear();
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " no es una carpeta propia");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> write_private_file(
    const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("nombre no válido"));
  }
  const std::filesystem::path target = dir / std::string(name);
  const std::filesystem::path part = dir / (".part-" + new_uuid_v4());
  if (auto written = write_new_file(part, bytes); !written) {
    return std::unexpected(link_error_display(written.error()));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const std::string text = std::strerror(errno);
    ::unlink(part.c_str());
    return std::unexpected(text);
  }
  return target;
}

std::filesystem::path link_in_dir(const AppState& state) { return state.store.dir / "link-in"; }

void remove_link_in_folder(std::string_view id) {
  std::optional<LinkContext> ctx = link_context();
  if (!ctx || !folder_name_ok(id)) return;
  std::error_code ec;
  std::filesystem::remove_all(link_in_dir(*ctx->state) / std::string(id), ec);
}

std::expected<std::string, std::string> accept_pending_note(const AppState& state,
                                                            std::string_view account,
                                                            std::string_view id,
                                                            const JsonValue& parent,
                                                            std::string_view title) {
  auto taken = take_with_place(id);
  if (!taken) return std::unexpected(std::string("message gone"));
  auto& [note, place] = *taken;
  // Until the page exists every refusal leaves the note waiting where it was.
  std::optional<ParentRef> parent_ref = parent_ref_from_json(&parent);
  if (!parent_ref) {
    put_back(std::move(note), place);
    return std::unexpected(std::string("bad parent"));
  }
  auto session = session_for_account(state, account);
  if (!session) {
    put_back(std::move(note), place);
    return std::unexpected(std::move(session.error()));
  }

  const std::string trimmed(trim_white_space(title));
  LinkedNote page;
  page.title = trimmed;
  std::vector<BlockSpec> body =
      markdown_to_blocks(text_member(note, "body", ""), MarkdownImportOptions{});
  if (text_member(note, "kind", "") == "checklist") {
    page.blocks.push_back(block_spec_with_attr(
        block_spec_with_text("todo", rich_text_from_str(trimmed)), "checked", JsonValue(false)));
  }
  for (BlockSpec& block : body) page.blocks.push_back(std::move(block));
  if (const JsonValue* files = note.get("attachments"); files && files->as_array()) {
    for (const JsonValue& file : *files->as_array()) {
      const JsonValue* path = file.get("path");
      if (!path || !path->as_string()) continue;
      page.files.push_back(LinkedNoteFile{std::filesystem::path(*path->as_string()),
                                          text_member(file, "name", "file"),
                                          text_member(file, "mime", "application/octet-stream")});
    }
  }
  page.origin = origin_of(note);

  std::expected<std::string, LinkedNoteError> made;
  {
    auto repo = (*session)->repository->lock();
    made = repo_create_linked_note(*repo, *parent_ref, page);
  }
  if (!made) {
    if (!made.error().page_made) put_back(std::move(note), place);
    return std::unexpected(std::move(made.error().text));
  }
  remove_link_in_folder(id);
  return std::move(*made);
}

void dismiss_pending_note(std::string_view id) {
  (void)take_pending_note(id);
  remove_link_in_folder(id);
}

}  // namespace vell
