// The page's link commands (link_apps, link_unread, link_pending, link_accept, link_dismiss,
// link_send, link_launch, link_open_back, link_page_out, sticky_info, sticky_set_color, set_dock,
// dock_seen), the one way this application sends a message of its own (`send_to_app`), and the
// helpers the link handler shares with them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/state.hpp"
#include "engine/sticky/sticky.hpp"
#include "link/error.hpp"
#include "link/folder.hpp"
#include "link/payload.hpp"

namespace vell {

// "dockShare" is the boolean false.
bool dock_share_off(const AppState& state);
// "<account>/<root id>", the part after the slash empty without a root. REQUIRES: lock.
std::string sticky_ref(std::string_view account, Repo& repo);
// `io` "sin cuenta".
LinkError no_account_error();
// The page's Markdown in the transit folder's sub-folder `sub`: {"title","file":{"name","mime",
// "path","size"}}; the scratch copy in "link-out" is deleted once read.
std::expected<JsonValue, std::string> page_out_via_link(std::string_view sub,
                                                        const NoteExport& request);
// The installed sibling apps but this one, whose program exists, in the link's order.
JsonValue list_link_apps(const std::vector<Manifest>& manifests);
// Page id -> colour, in listing order.
JsonValue sticky_colors_map(const std::vector<StickyNote>& notes);
// "<data folder>/link-out".
std::filesystem::path link_out_dir(const AppState& state);

// Sends a message of this application to `app`, its attachments (files under "link-out" or
// picked in a dialog of this run) first copied into the transit folder: the reply's result, or
// the failure as text.
std::expected<JsonValue, std::string> send_to_app(std::string_view app, std::string_view action,
                                                  JsonValue payload);

void register_link_commands(CommandRegistry& registry);

}  // namespace vell
