/*
 * Turns a parent kind into its text and back, and the icon column's JSON text into an optional
 * icon.
 */
#include "engine/repo/page_meta.hpp"

#include "crdt/json.hpp"
#include "crdt/views.hpp"

namespace vell {

std::string_view parent_kind_text(ParentKind kind) {
  switch (kind) {
    case ParentKind::Page:
      return "page";
    case ParentKind::Db:
      return "db";
    // Space leaves the switch to share the final return, which also serves a value outside the
    // enum.
    case ParentKind::Space:
      break;
  }
  return "space";
}

ParentKind parent_kind_from_text(std::string_view text) {
  if (text == "db") return ParentKind::Db;
  if (text == "page") return ParentKind::Page;
  return ParentKind::Space;
}

std::optional<IconValue> icon_from_column(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto value = json_from_slice(*text);
  if (!value) return std::nullopt;
  return icon_from_json(&*value);
}

}  // namespace vell
