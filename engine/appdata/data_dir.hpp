// Where the application keeps its data, and the test for an account database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/env.hpp"

namespace vell {

// The data folder: VELLNOTE_DATA_DIR as given when it is valid UTF-8 and not blank; else
// XDG_DATA_HOME/vellnote/v3 when XDG_DATA_HOME is valid UTF-8 and absolute; else
// HOME/.local/share/vellnote/v3 (an unset HOME gives /.local/share/vellnote/v3).
// Creates nothing.
std::filesystem::path data_dir_from(const EnvLookup& env);
std::filesystem::path data_dir();

// True when <folder>/workspace.db is a regular file (links followed); errors read as false.
bool workspace_db_exists(const std::filesystem::path& folder);

}  // namespace vell
