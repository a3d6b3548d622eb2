// The profile-photo commands: `avatar_preview` shows a picked picture while the user frames it,
// `avatar_set` makes the framed square the account's photo, `avatar_remove` takes it away, and
// `avatars_view` gives the page every photo the open accounts know. The picture work is
// engine/avatar's; these bodies choose the account, hold its repository only while it is read
// or written, wake its sync task and shape the answers.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "crdt/json.hpp"
#include "engine/avatar/picture.hpp"

namespace vell {

class CommandRegistry;
struct AppState;

// The page's square from its JSON object {x, y, size} (numbers): an error text in the IPC
// layer's words for a member that is missing or not a number.
std::expected<Crop, std::string> crop_from_json(const JsonObject& crop);
// {"url", "w", "h"}.
JsonValue avatar_preview_json(const AvatarPreview& preview);
// The photos of every open account by user id, the first account's entry kept for a user two
// accounts know.
JsonValue avatars_view_json(const AppState& st);

// avatars_view, avatar_preview, avatar_set, avatar_remove.
void register_avatar_commands(CommandRegistry& registry);

}  // namespace vell
