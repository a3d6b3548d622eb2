// The readers of the settings and the account list of app.json. Each call copies what it
// gives under the store's lock, for the copy only; nothing is cached, so a setting changed by
// a command counts from the next read. Writing belongs to the settings and account commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/state.hpp"
#include "engine/appdata/app_file.hpp"

namespace vell {

AppSettings app_settings_snapshot(const AppStore& store);
AppSettings app_settings_snapshot(const AppState& state);

// The value when the key holds a JSON string; none for any other value (no conversion).
std::optional<std::string> setting_text(const AppStore& store, std::string_view key);
std::optional<std::string> setting_text(const AppState& state, std::string_view key);

// The value when the key holds a JSON boolean; `fallback` for any other value or none.
bool setting_bool(const AppStore& store, std::string_view key, bool fallback);
bool setting_bool(const AppState& state, std::string_view key, bool fallback);

// The accounts of the file in its order, open or not.
std::vector<AccountEntry> app_accounts(const AppStore& store);
std::vector<AccountEntry> app_accounts(const AppState& state);

}  // namespace vell
