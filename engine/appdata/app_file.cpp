#include "engine/appdata/app_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <system_error>
#include <vector>

#include "crdt/ids.hpp"
#include "crdt/json_error_at.hpp"
#include "crdt/json_pretty.hpp"
#include "crdt/json_pull.hpp"
#include "engine/base/private_file.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// ---- Reading ----------------------------------------------------------------------------------

JsonError json_error(std::string message) { return JsonError{std::move(message), 0, 0}; }

std::string describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double:
      return (v.is_double() ? "floating point `" : "integer `") + json_number_text(v) + "`";
    case JsonKind::String: {
      std::string out = "string ";
      json_write_str(out, *v.as_string());
      return out;
    }
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

JsonError type_error(const JsonValue& v, std::string_view expected) {
  std::string message = "invalid type: " + describe(v) + ", expected ";
  message += expected;
  return json_error(std::move(message));
}

JsonError missing_field(std::string_view name) {
  std::string message = "missing field `";
  message += name;
  message += '`';
  return json_error(std::move(message));
}

// An optional text member: absent or null is none.
std::expected<std::optional<std::string>, JsonError> read_opt_text(const JsonValue& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (const std::string* s = v.as_string()) return std::optional<std::string>(*s);
  return std::unexpected(type_error(v, "a string"));
}

std::expected<int64_t, JsonError> read_created_at(const JsonValue& value) {
  std::optional<int64_t> ms = value.as_i64();
  if (ms) return *ms;
  if (value.kind() == JsonKind::UInt) {
    return std::unexpected(
        json_error("invalid value: integer `" + json_number_text(value) + "`, expected i64"));
  }
  return std::unexpected(type_error(value, "i64"));
}

// The short form an entry may also take: [id, createdAt, color, origin], the last two
// optional at the end.
std::expected<AccountEntry, JsonError> read_account_array(const JsonArray& items) {
  if (items.size() < 2) {
    return std::unexpected(json_error("invalid length " + std::to_string(items.size()) +
                                      ", expected struct AccountEntry with 4 elements"));
  }
  if (items.size() > 4) return std::unexpected(json_error("trailing characters"));
  AccountEntry entry;
  const std::string* id = items[0].as_string();
  if (!id) return std::unexpected(type_error(items[0], "a string"));
  entry.id = *id;
  auto ms = read_created_at(items[1]);
  if (!ms) return std::unexpected(std::move(ms.error()));
  entry.created_at = *ms;
  for (size_t i = 2; i < items.size(); ++i) {
    auto text = read_opt_text(items[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    (i == 2 ? entry.color : entry.origin) = std::move(*text);
  }
  return entry;
}

std::expected<AccountEntry, JsonError> read_account(const JsonValue& v) {
  if (const JsonArray* items = v.as_array()) return read_account_array(*items);
  const JsonObject* object = v.as_object();
  if (!object) return std::unexpected(type_error(v, "struct AccountEntry"));
  AccountEntry entry;
  bool has_id = false;
  bool has_created = false;
  for (const auto& [key, value] : *object) {
    if (key == "id") {
      const std::string* s = value.as_string();
      if (!s) return std::unexpected(type_error(value, "a string"));
      entry.id = *s;
      has_id = true;
    } else if (key == "createdAt") {
      auto ms = read_created_at(value);
      if (!ms) return std::unexpected(std::move(ms.error()));
      entry.created_at = *ms;
      has_created = true;
    } else if (key == "color" || key == "origin") {
      auto text = read_opt_text(value);
      if (!text) return std::unexpected(std::move(text.error()));
      (key == "color" ? entry.color : entry.origin) = std::move(*text);
    }
  }
  if (!has_id) return std::unexpected(missing_field("id"));
  if (!has_created) return std::unexpected(missing_field("createdAt"));
  return entry;
}

// The JSON reader keeps the last of repeated keys; a record member given twice must make the
// file unreadable instead. Only the members of AppFile and AccountEntry count; repeats of
// unknown members are the reader's business, and repeats inside a setting's value make that
// setting unset (app_file_parse).
constexpr std::string_view kRootFields[] = {"accounts", "active", "settings", "legacyDone"};
constexpr std::string_view kEntryFields[] = {"id", "createdAt", "color", "origin"};

bool is_record_member(const JsonRepeatedKey& repeat) {
  auto among = [&](const auto& fields) {
    return std::find(std::begin(fields), std::end(fields), repeat.key) != std::end(fields);
  };
  if (repeat.path.empty()) return among(kRootFields);
  return repeat.path.size() == 2 && repeat.path[0] == "accounts" && among(kEntryFields);
}

std::optional<JsonError> find_repeated_member(std::string_view text,
                                              const std::vector<JsonRepeatedKey>& repeats) {
  for (const JsonRepeatedKey& repeat : repeats) {
    if (!is_record_member(repeat)) continue;
    return json_error_at("duplicate field `" + repeat.key + "`", text, repeat.end);
  }
  return std::nullopt;
}

std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- The file's members, without what this version does not read ----------------------------
//
// Only the members of AppFile and AccountEntry are decoded into values; every other member is
// checked for syntax and passed over, so that bytes this version never reads (a later
// version's member holding text that is not UTF-8, say) cannot make the whole file unreadable.

// A position found in a value read on its own, as a position in the whole text.
JsonError shifted(JsonError e, std::string_view text, size_t start) {
  if (e.line == 0) return e;
  size_t lines = 0;
  size_t line_start = 0;
  for (size_t i = 0; i < start; ++i) {
    if (text[i] == '\n') {
      ++lines;
      line_start = i + 1;
    }
  }
  if (e.line == 1) e.column += start - line_start;
  e.line += lines;
  return e;
}

// The value at the reader's position, read whole.
bool value_at(JsonPull& p, JsonValue& out, std::optional<JsonError>& fault) {
  p.skip_ws();
  const size_t start = p.pos();
  if (!p.skip_value()) return false;
  auto value = json_from_slice(p.input().substr(start, p.pos() - start));
  if (!value) {
    // A read text that is not UTF-8 gets the record readers' wording.
    if (value.error().message == "invalid UTF-8") value.error().message = "invalid unicode code point";
    fault = shifted(std::move(value.error()), p.input(), start);
    return false;
  }
  out = std::move(*value);
  return true;
}

// At '{': the object's members named in `keep`, each read by `read`; the others skipped.
template <class Read>
bool kept_members(JsonPull& p, std::span<const std::string_view> keep, JsonObject& out,
                  Read&& read) {
  std::string scratch;
  bool empty = false;
  if (!p.open_container('}', empty)) return false;
  if (!empty) {
    for (bool more = true; more;) {
      if (p.peek() != '"') return p.fail_byte("key must be a string");
      std::string_view key;
      if (!p.read_key(key, scratch)) return false;
      const bool kept = std::find(keep.begin(), keep.end(), key) != keep.end();
      std::string name(key);
      const int c = p.peek_ws();
      if (c == -1) return p.fail_here("EOF while parsing an object");
      if (c != ':') return p.fail_byte("expected `:`");
      p.advance();
      if (kept) {
        JsonValue value;
        if (!read(name, value)) return false;
        out.insert(std::move(name), std::move(value));
      } else if (!p.skip_value()) {
        return false;
      }
      if (!p.next_in_container('}', more)) return false;
    }
  }
  p.close_container();
  return true;
}

bool accounts_at(JsonPull& p, JsonValue& out, std::optional<JsonError>& fault) {
  if (p.peek_ws() != '[') return value_at(p, out, fault);
  JsonArray items;
  bool empty = false;
  if (!p.open_container(']', empty)) return false;
  if (!empty) {
    for (bool more = true; more;) {
      JsonValue item;
      if (p.peek() == '{') {
        JsonObject entry;
        if (!kept_members(p, kEntryFields, entry,
                          [&](const std::string&, JsonValue& v) { return value_at(p, v, fault); })) {
          return false;
        }
        item = JsonValue(std::move(entry));
      } else if (!value_at(p, item, fault)) {
        return false;
      }
      items.push_back(std::move(item));
      if (!p.next_in_container(']', more)) return false;
    }
  }
  p.close_container();
  out = JsonValue(std::move(items));
  return true;
}

// The text as one value holding only the members that are read; anything but an object at the
// top is read whole, for the reader below to refuse.
std::expected<JsonValue, JsonError> read_members(std::string_view bytes) {
  JsonPull p(bytes);
  if (p.peek_ws() != '{') return json_from_slice(bytes);
  std::optional<JsonError> fault;
  JsonObject root;
  bool ok = kept_members(p, kRootFields, root, [&](const std::string& key, JsonValue& v) {
    return key == "accounts" ? accounts_at(p, v, fault) : value_at(p, v, fault);
  });
  if (ok && p.peek_ws() != -1) ok = p.fail_byte("trailing characters");
  if (!ok) return std::unexpected(fault ? std::move(*fault) : p.error());
  return JsonValue(std::move(root));
}

// ---- Writing ----------------------------------------------------------------------------------

void write_opt_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json_write_str(out, *text);
  } else {
    out += "null";
  }
}

// ---- Accounts ---------------------------------------------------------------------------------

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A signed decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::unexpected<std::string> fs_error(const std::error_code& ec) {
  return std::unexpected(os_error_text(ec.value()));
}

}  // namespace

std::string app_file_to_json(const AppFile& file) {
  std::string out;
  out.reserve(256 + file.accounts.size() * 160);
  out += "{\n  \"accounts\": ";
  if (file.accounts.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const AccountEntry& a : file.accounts) {
      out += first ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
      first = false;
      json_write_str(out, a.id);
      out += ",\n      \"createdAt\": ";
      out += std::to_string(a.created_at);
      out += ",\n      \"color\": ";
      write_opt_text(out, a.color);
      out += ",\n      \"origin\": ";
      write_opt_text(out, a.origin);
      out += "\n    }";
    }
    out += "\n  ]";
  }
  out += ",\n  \"active\": ";
  write_opt_text(out, file.active);
  out += ",\n  \"settings\": ";
  json_write_pretty(out, file.settings, 1);
  out += ",\n  \"legacyDone\": ";
  out += file.legacy_done ? "true" : "false";
  out += "\n}";
  return out;
}

bool app_file_identical(const AppFile& a, const AppFile& b) {
  return a.accounts == b.accounts && a.active == b.active && a.legacy_done == b.legacy_done &&
         json_identical(JsonValue(a.settings), JsonValue(b.settings));
}

std::expected<AppFile, JsonError> app_file_parse(std::string_view bytes) {
  auto parsed = read_members(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::vector<JsonRepeatedKey> repeats = json_repeated_keys(bytes);
  if (auto repeated = find_repeated_member(bytes, repeats)) {
    return std::unexpected(std::move(*repeated));
  }
  JsonObject* root = parsed->as_object();
  if (!root) return std::unexpected(type_error(*parsed, "struct AppFile"));

  AppFile file;
  for (auto& [key, value] : *root) {
    if (key == "accounts") {
      const JsonArray* list = value.as_array();
      if (!list) return std::unexpected(type_error(value, "a sequence"));
      file.accounts.reserve(list->size());
      for (const JsonValue& element : *list) {
        auto entry = read_account(element);
        if (!entry) return std::unexpected(std::move(entry.error()));
        file.accounts.push_back(std::move(*entry));
      }
    } else if (key == "active") {
      auto text = read_opt_text(value);
      if (!text) return std::unexpected(std::move(text.error()));
      file.active = std::move(*text);
    } else if (key == "settings") {
      JsonObject* settings = value.as_object();
      if (!settings) return std::unexpected(type_error(value, "a map"));
      file.settings = std::move(*settings);
      // A setting whose value named a key twice is not what was written (the reader kept one
      // of the two values): it reads as unset, and its owner falls back to its default.
      for (const JsonRepeatedKey& repeat : repeats) {
        if (repeat.path.size() >= 2 && repeat.path[0] == "settings") {
          (void)file.settings.erase(repeat.path[1]);
        }
      }
    } else if (key == "legacyDone") {
      std::optional<bool> done = value.as_bool();
      if (!done) return std::unexpected(type_error(value, "a boolean"));
      file.legacy_done = *done;
    }
  }
  return file;
}

std::expected<AppStore, std::string> app_file_from_json(const fs::path& dir, MsClock clock) {
  std::error_code ec;
  fs::create_directories(dir / "accounts", ec);
  if (ec) return fs_error(ec);
  (void)::chmod(dir.c_str(), 0700);

  AppStore store;
  store.dir = dir;
  store.clock = std::move(clock);
  const fs::path path = dir / "app.json";
  if (std::optional<std::string> bytes = read_whole(path)) {
    auto file = app_file_parse(*bytes);
    if (!file) return std::unexpected(path.native() + " ilegible: " + file.error().text());
    store.file = std::move(*file);
  }
  return store;
}

std::expected<void, std::string> app_file_save(const AppStore& store, const AppFile& file) {
  return write_file_private_via(store.dir / "app.json", store.dir / "app.json.tmp",
                                app_file_to_json(file));
}

AppFile app_file_snapshot(const AppStore& store) {
  std::lock_guard lock(store.mu);
  return store.file;
}

std::expected<AccountEntry, std::string> app_add_account(AppStore& store, std::string_view origin) {
  AccountEntry entry;
  entry.id = new_uuid_v4();
  std::error_code ec;
  fs::create_directories(store.dir / "accounts" / entry.id, ec);
  if (ec) return fs_error(ec);
  entry.created_at = store.clock();
  entry.origin = std::string(origin);

  std::lock_guard lock(store.mu);
  entry.color = std::string(kAccountPalette[store.file.accounts.size() % 8]);
  store.file.accounts.push_back(entry);
  if (!store.file.active) store.file.active = entry.id;
  if (auto saved = app_file_save(store, store.file); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return entry;
}

std::expected<void, std::string> app_remove_account(AppStore& store, std::string_view id) {
  // The id becomes a path; only a listed account id may.
  bool listed = false;
  if (is_uuid_text(id)) {
    std::lock_guard lock(store.mu);
    for (const AccountEntry& a : store.file.accounts) listed = listed || a.id == id;
  }
  if (!listed) return std::unexpected("cuenta desconocida: " + std::string(id));

  const std::string name(id);
  const fs::path source = store.dir / "accounts" / name;
  const fs::path removed = store.dir / "removed";
  std::error_code ec;
  fs::create_directories(removed, ec);
  if (ec) return fs_error(ec);
  if (fs::exists(fs::symlink_status(source, ec))) {
    fs::rename(source, removed / (name + "-" + std::to_string(store.clock())), ec);
    if (ec) return fs_error(ec);
  }

  std::lock_guard lock(store.mu);
  std::erase_if(store.file.accounts, [&](const AccountEntry& a) { return a.id == id; });
  if (store.file.active == id) {
    store.file.active = store.file.accounts.empty()
                            ? std::nullopt
                            : std::optional<std::string>(store.file.accounts.front().id);
  }
  return app_file_save(store, store.file);
}

void app_purge_removed_accounts(const AppStore& store) {
  std::error_code ec;
  fs::directory_iterator it(store.dir / "removed", ec);
  if (ec) return;
  const int64_t cutoff = store.clock() - kRemovedGraceMs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    size_t dash = name.rfind('-');
    std::string_view stamp = name;
    if (dash != std::string::npos) stamp.remove_prefix(dash + 1);
    std::optional<int64_t> at = parse_i64(stamp);
    if (!at || *at >= cutoff) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace vell
