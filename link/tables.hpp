// The two constant tables the link knows its world from: the seventeen sibling apps of the
// product family and the fifteen link actions. Every lookup is an exact, case-sensitive
// comparison of the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vell {

struct LinkApp {
  std::string_view id;  // the short id: messages, replies, manifests and bus names
  std::string_view name;
  std::string_view color;
  std::string_view icon;
  std::span<const std::string_view> actions;  // served, in this order
  std::optional<std::string_view> app_id;     // reverse-DNS id, accepted as a message's `from`
  std::optional<std::string_view> desktop_file;
  std::optional<std::string_view> flatpak_id;
  std::optional<std::string_view> scheme;
};

// What an action does to its target; only `read` changes how a send treats an absent target.
enum class LinkActionKind : uint8_t { read = 0, write = 1, deliver = 2 };

struct LinkAction {
  std::string_view name;
  std::string_view app;  // the app it addresses, "*" for any; no check reads it
  LinkActionKind kind;
};

std::span<const LinkApp> link_apps();
std::span<const LinkAction> link_actions();

// By short id only.
const LinkApp* find_app(std::string_view id);
// By short id or reverse-DNS app id, first match in table order.
const LinkApp* find_app_by_any_id(std::string_view id);
const LinkAction* find_action(std::string_view name);
// The entry's position (0 to 16): the order sibling apps are listed in.
std::optional<size_t> app_index(std::string_view id);
// Whether the app's entry lists the action.
bool app_serves(const LinkApp& app, std::string_view action);

}  // namespace vell
