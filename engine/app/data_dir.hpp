// Where the application keeps its data, and the small helpers of the storage layer that do
// not belong to one file: the wall clock in milliseconds, new account ids and the test for
// an account database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Reads one environment variable as raw bytes; none when unset. Tests pass a map instead of
// the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The data folder: VELLNOTE_DATA_DIR as given when it is valid UTF-8 and not blank; else
// XDG_DATA_HOME/vellnote/v3 when XDG_DATA_HOME is valid UTF-8 and absolute; else
// HOME/.local/share/vellnote/v3 (an unset HOME gives /.local/share/vellnote/v3).
// Creates nothing.
std::filesystem::path data_dir_from(const EnvLookup& env);
std::filesystem::path data_dir();

// True when the text is empty or only Unicode white space. REQUIRES: valid UTF-8.
bool is_blank(std::string_view text);

// Milliseconds since 1970 on the wall clock; 0 when the clock reads earlier.
int64_t now_ms();
// A clock that tests can replace.
using MsClock = std::function<int64_t()>;

// A random version-4 UUID, lowercase and hyphenated (the id of a new account).
std::string new_uuid_v4_string();

// True when <folder>/workspace.db is a regular file (links followed); errors read as false.
bool workspace_db_exists(const std::filesystem::path& folder);

}  // namespace vell
