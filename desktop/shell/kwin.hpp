// Raising the main window under KDE: a small script run inside KWin through its scripting
// service on the session bus finds the application's window and activates it. Blocking; run
// on a thread of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/appdata/data_dir.hpp"

namespace vell {

// The JavaScript string literal of a text: '"' and '\' escaped with a backslash, U+2028,
// U+2029 and every character below U+0020 as \u and four lower-case hex digits.
std::string js_quote(std::string_view text);

// The application identifier and, inside a Flatpak, `FLATPAK_ID`: lower-cased, quoted and
// joined with ", ".
std::string kwin_id_list(std::string_view app_id, const EnvLookup& env);
std::string kwin_script_text(uint32_t pid, std::string_view title, std::string_view id_list);
// "vell-front-<pid>-<n>".
std::string kwin_script_name(uint32_t pid, uint32_t n);
// XDG_RUNTIME_DIR, or XDG_RUNTIME_DIR/app/FLATPAK_ID; error "sin XDG_RUNTIME_DIR".
std::expected<std::filesystem::path, std::string> kwin_script_folder(const EnvLookup& env);

// Writes the script, has KWin load, run and unload it, removes the file. Errors carry their
// causes after ": ". `bus_address` empty: the session bus.
std::expected<void, std::string> kwin_activate(std::string_view title, std::string_view app_id,
                                               const EnvLookup& env = process_env,
                                               std::string_view bus_address = {});

}  // namespace vell
