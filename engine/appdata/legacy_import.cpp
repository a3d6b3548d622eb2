#include "engine/appdata/legacy_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/base/private_file.hpp"
#include "engine/repo/search_query.hpp"
#include "engine/store/keyring.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// desk-ui.properties key -> app.json settings key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSettingKeys = {{
    {"theme", "theme"},
    {"accent", "accent"},
    {"titlebar", "titlebar"},
    {"page.font", "pageFont"},
    {"text.scale", "textScale"},
    {"updates.auto", "autoUpdates"},
    {"sync.realtime", "realtime"},
    {"page.fullWidth", "fullWidth"},
    {"sync.downloadAll", "downloadAll"},
    {"sidebar.collapsed", "sidebarCollapsed"},
}};

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::unexpected<std::string> os_fail(int err) { return std::unexpected(os_error_text(err)); }

// The whole file, following links; the operating system's error otherwise.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// An optional "+" or "-", then decimal digits only, within 64 bits.
std::optional<int64_t> decimal_i64(std::string_view text) {
  std::string_view number = text;
  if (number.starts_with('+')) number.remove_prefix(1);
  const std::string_view digits = text.starts_with('-') ? number.substr(1) : number;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return n;
}

JsonValue setting_value(std::string_view text) {
  if (text == "true") return JsonValue(true);
  if (text == "false") return JsonValue(false);
  if (std::optional<int64_t> n = decimal_i64(text)) return JsonValue(static_cast<long long>(*n));
  return JsonValue(std::string(text));
}

// Copies into the new folder the file that carries the local key: true for lk.ref, false for
// lk.key, none when the old folder has neither.
std::expected<std::optional<bool>, std::string> bring_local_key(const fs::path& old_folder,
                                                                const fs::path& new_folder) {
  if (read_lk_ref(old_folder)) {
    auto text = read_file(old_folder / "lk.ref");
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = write_file_private(new_folder / "lk.ref", *text); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return true;
  }
  std::error_code ec;
  if (fs::is_regular_file(old_folder / "lk.key", ec)) {
    auto bytes = read_file(old_folder / "lk.key");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto written = write_file_private(new_folder / "lk.key", *bytes); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return false;
  }
  return std::nullopt;
}

// Links (or copies) every regular file of the old attachments folder; folders are skipped.
std::expected<int64_t, std::string> bring_attachments(const fs::path& old_folder,
                                                      const fs::path& new_folder) {
  const fs::path target_dir = new_folder / "attachments";
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return os_fail(ec.value());
  int64_t count = 0;
  fs::directory_iterator it(old_folder / "attachments", ec);
  if (ec) return count;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& source = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(source, type_ec)) continue;
    const fs::path target = target_dir / source.filename();
    // A link to a symbolic link could dangle in the new folder: link the file it names.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      std::error_code copy_ec;
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) return os_fail(copy_ec.value());
    }
    ++count;
  }
  return count;
}

fs::path sidecar(const fs::path& db, std::string_view suffix) {
  fs::path out = db;
  out += suffix;
  return out;
}

// Copies the old database into `target` through a read-only connection, closed on return.
std::expected<void, std::string> copy_database(const fs::path& old_db, const fs::path& target) {
  // A plain file name, never a URI: a "?" or "#" in a folder name must stay part of the path.
  // An absolute path cannot start with "file:", so SQLite takes it literally.
  std::error_code ec;
  fs::path source_path = fs::absolute(old_db, ec);
  if (ec) source_path = old_db;
  DbResult<Db> source = Db::open(source_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!source) return std::unexpected("abrir la base de la 0.8.x: " + source.error().text());
  if (auto r = source->set_busy_timeout(10000); !r) return std::unexpected(r.error().text());
  // The target's bytes as they are, so the copy lands where the account will open it.
  fs::path target_path = fs::absolute(target, ec);
  if (ec) target_path = target;
  if (auto r = source->run("VACUUM INTO ?1", target_path.native()); !r) {
    return std::unexpected("copiar la base de la 0.8.x: " + r.error().text());
  }
  return {};
}

// Moves the 0.8.x actor aside and reads the counts; the connection is closed on return.
std::expected<void, std::string> adjust_copy(const fs::path& db_path, LegacyImport& out) {
  DbResult<Db> opened =
      Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::unexpected(opened.error().text());
  Db& db = *opened;

  std::optional<std::string> actor;
  if (DbResult<Stmt> stmt = db.prepare("SELECT value FROM kv WHERE key = 'actor'")) {
    DbResult<Step> step = stmt->step();
    if (step && *step == Step::Row) {
      if (std::optional<std::string_view> text = stmt->column_text_strict(0)) actor = *text;
    }
  }
  if (actor) {
    if (auto r =
            db.run("INSERT OR REPLACE INTO kv(key, value) VALUES ('legacy_actor', ?1)", *actor);
        !r) {
      return std::unexpected(r.error().text());
    }
    if (auto r = db.run("DELETE FROM kv WHERE key = 'actor'"); !r) {
      return std::unexpected(r.error().text());
    }
  }

  auto count = [&db](const char* sql) -> std::optional<int64_t> {
    DbResult<Stmt> stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    DbResult<Step> step = stmt->step();
    if (!step || *step != Step::Row) return std::nullopt;
    return stmt->column_int64(0);
  };
  out.pages = count("SELECT COUNT(*) FROM page WHERE trashed_at IS NULL").value_or(0);
  out.account = count("SELECT COUNT(*) FROM key_store WHERE kind = 'account'").value_or(0) > 0;
  return {};
}

}  // namespace

fs::path legacy_home_dir_from(const EnvLookup& env) {
  if (std::optional<std::string> home = env_text(env, "VELLNOTE_LEGACY_HOME"))
    return fs::path(*home);
  if (std::optional<std::string> xdg = env_text(env, "XDG_DATA_HOME"); xdg && !is_blank(*xdg)) {
    return fs::path(*xdg) / "vellnote";
  }
  // Joined as text so that an empty HOME still gives an absolute path.
  return fs::path(env_text(env, "HOME").value_or(std::string()) + "/.local/share") / "vellnote";
}

fs::path legacy_home_dir() { return legacy_home_dir_from(process_env); }

JsonObject legacy_settings_from_properties(std::string_view text) {
  JsonObject settings;
  if (!is_valid_utf8(text)) return settings;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, eq));
    std::string_view value = trim_white_space(line.substr(eq + 1));
    for (const auto& [file_key, settings_key] : kSettingKeys) {
      if (file_key == key) {
        settings.insert(std::string(settings_key), setting_value(value));
        break;
      }
    }
  }
  return settings;
}

std::expected<LegacyImport, std::string> import_legacy_workspace(const fs::path& old_folder,
                                                                 const fs::path& new_folder) {
  if (!workspace_db_exists(old_folder)) {
    return std::unexpected("no hay datos de la 0.8.x en " + old_folder.string());
  }
  std::error_code ec;
  fs::create_directories(new_folder, ec);
  if (ec) return os_fail(ec.value());
  const fs::path new_db = new_folder / "workspace.db";
  if (path_present(new_db))
    return std::unexpected(std::string("la carpeta de destino ya tiene datos"));

  const fs::path old_db = old_folder / "workspace.db";
  const bool had_wal = path_present(sidecar(old_db, "-wal"));
  const bool had_shm = path_present(sidecar(old_db, "-shm"));
  auto copied = copy_database(old_db, new_db);
  // A read-only connection cannot remove the WAL files it made for a WAL-mode database; the old
  // folder keeps what it had, nothing more.
  std::error_code ignored;
  if (!had_wal && fs::file_size(sidecar(old_db, "-wal"), ignored) == 0) {
    fs::remove(sidecar(old_db, "-wal"), ignored);
  }
  if (!had_shm && !path_present(sidecar(old_db, "-wal")))
    fs::remove(sidecar(old_db, "-shm"), ignored);
  if (!copied) return std::unexpected(std::move(copied.error()));

  LegacyImport out;
  auto keyring = bring_local_key(old_folder, new_folder);
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  if (!*keyring) {
    std::error_code ignored;
    fs::remove(new_db, ignored);
    return std::unexpected(std::string("la 0.8.x no tiene llave local (ni lk.ref ni lk.key)"));
  }
  out.keyring = **keyring;

  auto attachments = bring_attachments(old_folder, new_folder);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  out.attachments = *attachments;

  if (auto adjusted = adjust_copy(new_db, out); !adjusted) {
    return std::unexpected(std::move(adjusted.error()));
  }

  if (auto properties = read_file(old_folder / "desk-ui.properties")) {
    out.settings = legacy_settings_from_properties(*properties);
  }
  return out;
}

}  // namespace vell
