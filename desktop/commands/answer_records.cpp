#include "desktop/commands/answer_records.hpp"

#include <charconv>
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

namespace {

// Each member as `put` writes it above: the key, then the value. The keys come quoted, with
// their colon, as one piece of text.
void text_key(std::string& out, std::string_view key) { out += key; }

void text_str(std::string& out, std::string_view key, std::string_view text) {
  text_key(out, key);
  json_write_str(out, text);
  out += ',';
}

void text_int(std::string& out, std::string_view key, int64_t n) {
  text_key(out, key);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
  out += ',';
}

void text_opt_int(std::string& out, std::string_view key, const std::optional<int64_t>& n) {
  if (n) {
    text_int(out, key, *n);
    return;
  }
  text_key(out, key);
  out += "null,";
}

void text_bool(std::string& out, std::string_view key, bool b) {
  text_key(out, key);
  out += b ? "true," : "false,";
}

// The fields of one page record, wherever they are kept.
struct MetaFields {
  std::string_view id;
  std::string_view space_id;
  std::string_view parent_kind;
  std::string_view parent_id;
  std::string_view title;
  const std::string* icon;
  const std::string* icon_att;
  std::string_view sort_key;
  int64_t created_at;
  int64_t updated_at;
  const std::string* updated_by;
  std::optional<int64_t> trashed_at;
  bool is_db;
  std::string_view snippet;
  std::optional<int64_t> reminder_at;
  bool reminder_done;
  bool has_open_task;
  const std::string* thumb_att;
};

const std::string* opt_ptr(const std::optional<std::string>& text) {
  return text ? &*text : nullptr;
}

void text_ptr_str(std::string& out, std::string_view key, const std::string* text) {
  if (text != nullptr) {
    text_str(out, key, *text);
    return;
  }
  text_key(out, key);
  out += "null,";
}

void meta_text_open(std::string& out, const MetaFields& p) {
  out += '{';
  text_str(out, "\"id\":", p.id);
  text_str(out, "\"spaceId\":", p.space_id);
  text_str(out, "\"parentKind\":", p.parent_kind);
  text_str(out, "\"parentId\":", p.parent_id);
  text_str(out, "\"title\":", p.title);
  text_ptr_str(out, "\"icon\":", p.icon);
  text_ptr_str(out, "\"iconAtt\":", p.icon_att);
  text_str(out, "\"sortKey\":", p.sort_key);
  text_int(out, "\"createdAt\":", p.created_at);
  text_int(out, "\"updatedAt\":", p.updated_at);
  text_ptr_str(out, "\"updatedBy\":", p.updated_by);
  text_opt_int(out, "\"trashedAt\":", p.trashed_at);
  text_bool(out, "\"isDb\":", p.is_db);
  text_str(out, "\"snippet\":", p.snippet);
  text_opt_int(out, "\"reminderAt\":", p.reminder_at);
  text_bool(out, "\"reminderDone\":", p.reminder_done);
  text_bool(out, "\"hasOpenTask\":", p.has_open_task);
  text_ptr_str(out, "\"thumbAtt\":", p.thumb_att);
  // The last member's comma goes: the record is open for more, or closed by the caller.
  out.pop_back();
}

}  // namespace

void page_meta_text_open(std::string& out, const PageSummary& p) {
  meta_text_open(out, MetaFields{p.id, p.space_id, p.parent_kind, p.parent_id, p.title,
                                 opt_ptr(p.icon), opt_ptr(p.icon_att), p.sort_key, p.created_at,
                                 p.updated_at, opt_ptr(p.updated_by), p.trashed_at, p.is_db,
                                 p.snippet, p.reminder_at, p.reminder_done, p.has_open_task,
                                 opt_ptr(p.thumb_att)});
}

void page_meta_text_open(std::string& out, const PageSummaryRef& page) {
  const PageMeta& m = *page.meta;
  const std::string* icon = nullptr;
  const std::string* icon_att = nullptr;
  if (m.icon) (m.icon->kind == IconValue::Kind::Emoji ? icon : icon_att) = &m.icon->text;
  meta_text_open(out, MetaFields{m.id, m.space_id, parent_kind_text(page.parent_kind),
                                 page.parent_id, m.title, icon, icon_att, m.sort_key, m.created_at,
                                 m.updated_at, opt_ptr(m.updated_by), m.trashed_at, m.is_db,
                                 page.snippet, m.reminder_at, m.reminder_done, m.has_open_task,
                                 opt_ptr(m.thumb_att)});
}

std::string page_metas_text(std::span<const PageSummary> pages) {
  std::string out;
  out.reserve(64 + pages.size() * 512);
  out += '[';
  for (const PageSummary& p : pages) {
    page_meta_text_open(out, p);
    out += "},";
  }
  if (out.back() == ',') out.pop_back();
  out += ']';
  return out;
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
