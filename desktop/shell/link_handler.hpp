// The application's answers to the link messages other apps send it (the handler that every
// message, over D-Bus or in a "--link" file, reaches once the link library has read, checked
// and served it): app.open, note.create, note.pinned, note.search, note.export and the dock's
// sticky notes. Thread-safe; keeps no state of its own between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/state.hpp"
#include "engine/sticky/sticky.hpp"
#include "link/error.hpp"
#include "link/message.hpp"
#include "link/transit.hpp"

namespace vell {

Reply handle_link_message(Message message, LinkCaller caller);
// The handler object the link service and "--link" files use.
std::shared_ptr<LinkHandler> note_link_handler();

// The code, ": " and the text.
std::string link_error_with_code(const LinkError& error);
// The title of a new sticky-notes root for a `language` setting (absent or "system": `LANG`).
std::string sticky_root_title(std::optional<std::string> language,
                              std::optional<std::string> lang_env);
// {"id","text","color","rev","updated"} per note.
JsonValue sticky_to_json(const std::vector<StickyNote>& notes);
// At most `limit` (1 to 50) {"title","excerpt","link"} over every open account, none trashed.
JsonArray search_open_accounts(const AppState& state, std::string_view query, uint32_t limit);
// The first `max` characters of UTF-8 text.
std::string first_chars(std::string_view text, size_t max);

}  // namespace vell
