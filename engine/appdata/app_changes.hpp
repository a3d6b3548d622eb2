// Changes of app.json that the page asks for: the active account and the settings. Each
// changes the record under the store's lock and writes it at once; a failed write is returned,
// and the change stays in memory for the next write that succeeds.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/appdata/app_file.hpp"

namespace vell {

// Remembers the active account. Fails with "cuenta desconocida: {id}" for an id that the file
// does not list, changing nothing.
std::expected<void, std::string> app_set_active(AppStore& store, std::string_view id);

// Sets every key of the patch, in its order, to its value; a null value removes the key.
// Keys already present keep their place. Gives the whole settings record after the change.
std::expected<AppSettings, std::string> app_patch_settings(AppStore& store,
                                                           const JsonObject& patch);

}  // namespace vell
