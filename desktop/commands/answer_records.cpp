#include "desktop/commands/answer_records.hpp"

#include <type_traits>

namespace vell {

namespace {

JsonValue opt_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

JsonValue opt_text(std::optional<std::string>&& text) {
  return text ? JsonValue(std::move(*text)) : JsonValue();
}

JsonValue opt_int(const std::optional<int64_t>& n) {
  return n ? JsonValue(static_cast<long long>(*n)) : JsonValue();
}

JsonValue int_value(int64_t n) { return JsonValue(static_cast<long long>(n)); }

// Every record here is written in one go with keys that are known to be new.
void put(JsonObject& o, std::string_view key, JsonValue value) {
  o.push_back_unchecked(std::string(key), std::move(value));
}

}  // namespace

JsonObject page_meta_to_json(PageSummary&& p) {
  JsonObject o;
  // Room for the two members the tree's lists add (`hasChildren`, `childCount`).
  o.reserve(20);
  put(o, "id", JsonValue(std::move(p.id)));
  put(o, "spaceId", JsonValue(std::move(p.space_id)));
  put(o, "parentKind", JsonValue(std::move(p.parent_kind)));
  put(o, "parentId", JsonValue(std::move(p.parent_id)));
  put(o, "title", JsonValue(std::move(p.title)));
  put(o, "icon", opt_text(std::move(p.icon)));
  put(o, "iconAtt", opt_text(std::move(p.icon_att)));
  put(o, "sortKey", JsonValue(std::move(p.sort_key)));
  put(o, "createdAt", int_value(p.created_at));
  put(o, "updatedAt", int_value(p.updated_at));
  put(o, "updatedBy", opt_text(std::move(p.updated_by)));
  put(o, "trashedAt", opt_int(p.trashed_at));
  put(o, "isDb", JsonValue(p.is_db));
  put(o, "snippet", JsonValue(std::move(p.snippet)));
  put(o, "reminderAt", opt_int(p.reminder_at));
  put(o, "reminderDone", JsonValue(p.reminder_done));
  put(o, "hasOpenTask", JsonValue(p.has_open_task));
  put(o, "thumbAtt", opt_text(std::move(p.thumb_att)));
  return o;
}

JsonObject page_meta_to_json(const PageSummary& p) { return page_meta_to_json(PageSummary(p)); }

JsonValue page_metas_to_json(std::span<const PageSummary> pages) {
  JsonArray out;
  out.reserve(pages.size());
  for (const PageSummary& p : pages) out.emplace_back(page_meta_to_json(p));
  return JsonValue(std::move(out));
}

JsonObject search_hit_to_json(const SearchHit& hit) {
  JsonObject o;
  o.reserve(3);
  put(o, "page", JsonValue(page_meta_to_json(hit.page)));
  put(o, "snippet", JsonValue(hit.snippet));
  JsonArray path;
  path.reserve(hit.path.size());
  for (const std::string& title : hit.path) path.emplace_back(title);
  put(o, "path", JsonValue(std::move(path)));
  return o;
}

JsonObject server_info_to_json(const ServerInfoView& info) {
  JsonObject o;
  o.reserve(5);
  put(o, "publicUrl", opt_text(info.public_url));
  put(o, "registration", JsonValue(info.registration));
  put(o, "teams", JsonValue(info.teams));
  put(o, "usernames", JsonValue(info.usernames));
  put(o, "serverVersion", JsonValue(info.server_version));
  return o;
}

JsonObject device_to_json(const DeviceView& d) {
  JsonObject o;
  o.reserve(6);
  put(o, "id", JsonValue(d.id));
  put(o, "name", JsonValue(d.name));
  put(o, "platform", JsonValue(d.platform));
  put(o, "createdAt", int_value(d.created_at));
  put(o, "lastSeenAt", opt_int(d.last_seen_at));
  put(o, "current", JsonValue(d.current));
  return o;
}

JsonValue locked_accounts_json(const std::map<std::string, std::string>& states) {
  JsonArray out;
  out.reserve(states.size());
  for (const auto& [id, kind] : states) {
    JsonObject o;
    put(o, "id", JsonValue(id));
    put(o, "kind", JsonValue(kind));
    out.emplace_back(std::move(o));
  }
  return JsonValue(std::move(out));
}

}  // namespace vell
