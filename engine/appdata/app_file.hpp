// The application file `app.json` (accounts, the active account, settings) and `AppStore`,
// which holds it in memory behind one mutex and writes it back whole on every change.
//
// Data folder layout: app.json; accounts/<id>/ per account; removed/<id>-<ms>/ for removed
// accounts, deleted thirty days after <ms>.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "engine/appdata/data_dir.hpp"
#include "engine/base/wall_clock.hpp"

namespace vell {

struct AccountEntry {
  std::string id;  // lowercase hyphenated UUID; also the account folder's name
  int64_t created_at = 0;
  std::optional<std::string> color;   // "#" and six hex digits
  std::optional<std::string> origin;  // "new" or "legacy-0.8"

  bool operator==(const AccountEntry&) const = default;
};

// The user's settings: keys belong to the parts that use them; kept in their order.
using AppSettings = JsonObject;

struct AppFile {
  std::vector<AccountEntry> accounts;
  std::optional<std::string> active;
  AppSettings settings;
  bool legacy_done = false;
};

// Removed accounts are kept this long before they are deleted.
inline constexpr int64_t kRemovedGraceMs = 2'592'000'000;
// Colour of a new account, by the number of accounts already listed, modulo 8.
inline constexpr std::string_view kAccountPalette[8] = {"#0E7C61", "#1164CC", "#6B57E0", "#C93A6B",
                                                        "#D9622B", "#A86A00", "#16804F", "#5F6670"};

struct AppStore {
  std::filesystem::path dir;  // the data folder
  // Guards `file`; held by every read and change of it, the write of app.json included.
  mutable std::mutex mu;
  AppFile file;
  MsClock clock = now_ms;

  AppStore() = default;
  // REQUIRES: nobody else uses `other` (its mutex is not moved).
  AppStore(AppStore&& other) noexcept
      : dir(std::move(other.dir)), file(std::move(other.file)), clock(std::move(other.clock)) {}
};

// The text of app.json: indented JSON, members in the order of the records, "active",
// "color" and "origin" written as null when empty.
std::string app_file_to_json(const AppFile& file);
// Reads app.json's text. Unknown members are ignored and missing ones take their defaults;
// a known member given twice, a value of the wrong type, an account without "id" or
// "createdAt", or trailing text fail. A setting whose value gives a key twice is left out, as
// if unset (the window geometry, for one, is then no saved geometry).
std::expected<AppFile, JsonError> app_file_parse(std::string_view bytes);
// Whether the two files hold the same records, settings compared value for value in order.
bool app_file_identical(const AppFile& a, const AppFile& b);

// Opens the store of a data folder: creates <dir>/accounts, makes <dir> private (0700, a
// failure is ignored), and reads app.json. A file that cannot be read at all gives the
// default file; one that cannot be parsed fails with "{path} ilegible: {cause}" and is
// left as it is. Nothing is written.
std::expected<AppStore, std::string> app_file_from_json(const std::filesystem::path& dir,
                                                        MsClock clock = now_ms);
// Writes `file` to app.json atomically (owner-only, flushed). REQUIRES: the caller holds
// store.mu and `file` is store.file or a copy of it about to replace it.
std::expected<void, std::string> app_file_save(const AppStore& store, const AppFile& file);
// A copy taken under the mutex.
AppFile app_file_snapshot(const AppStore& store);

// Creates a new account folder and entry (the active one when none is) and saves. When the
// save fails the entry stays in memory and the error is returned.
std::expected<AccountEntry, std::string> app_add_account(AppStore& store, std::string_view origin);
// Moves the account's folder to removed/<id>-<now> (when it exists), drops the entry, makes
// the first remaining account active when it was, and saves. Fails with
// "cuenta desconocida: {id}" unless the id is a UUID listed in the file; no path is built
// from any other text.
std::expected<void, std::string> app_remove_account(AppStore& store, std::string_view id);
// Deletes the folders under removed/ whose name ends in "-" and a time more than thirty days
// before now. Never fails; other names are left alone.
void app_purge_removed_accounts(const AppStore& store);

// 36 characters: hex digits in groups of 8, 4, 4, 4 and 12 joined by "-".
bool is_uuid_text(std::string_view text);

}  // namespace vell
