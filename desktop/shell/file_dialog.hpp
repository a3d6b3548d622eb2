// The native file dialogs: which back end GTK uses (decided once, before GTK starts), the
// request the page sends, the folder a dialog starts in and the dialog itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/app_handle.hpp"

namespace vell {

// ---- Back end ---------------------------------------------------------------------------------

// The version of the desktop portal's FileChooser interface, or none (no bus, no portal, an
// error or a value that is not a u32). `bus_address` empty: the session bus.
std::optional<uint32_t> probe_file_chooser_portal(const std::string& bus_address = {});

struct FileDialogEnv {
  std::function<std::optional<std::string>(std::string_view)> get;  // empty: getenv
  std::function<void(std::string_view, std::string_view)> set;       // empty: setenv
  std::function<std::optional<uint32_t>()> probe;  // empty: probe_file_chooser_portal
  std::chrono::milliseconds wait{1500};            // how long the probe may delay start-up
};

// Sets GTK_USE_PORTAL from VELL_FILE_DIALOG, an inherited value or the probe; answers the note
// start-up logs ("portal v3", "gtk (sin portal)", "gtk (el portal no contesta)" …). Runs on the
// main thread before GTK is initialised.
std::string choose_file_dialog(const FileDialogEnv& env = {});

// ---- The request -----------------------------------------------------------------------------

struct PickReq {
  std::string kind;
  std::string purpose;
  std::string title;
  std::optional<std::string> filter_name;
  std::optional<std::vector<std::string>> extensions;
  bool multiple = false;
  std::optional<std::string> name;
};

// An object (unknown keys ignored) or an array of 3 to 7 values in the order kind, purpose,
// title, filterName, extensions, multiple, name. The error is the reader's reason.
std::expected<PickReq, std::string> pick_req_from_json(const JsonValue& value);

enum class PickAction { Open, Folder, Save };

struct PickFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.png", "*.PNG", ...
};

struct PickDialogRequest {
  std::string title;
  std::filesystem::path start_folder;
  std::optional<std::string> suggested_name;
  std::optional<PickFilter> filter;
  bool multiple = false;
  PickAction action = PickAction::Open;
};

PickDialogRequest pick_dialog_request(const PickReq& req, std::filesystem::path start_folder);

// ---- Folders ---------------------------------------------------------------------------------

struct UserFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> documents, pictures, downloads;  // user-dirs.dirs
};
// From HOME and the user-dirs.dirs file of XDG_CONFIG_HOME (or ~/.config).
UserFolders user_folders(
    const std::function<std::optional<std::string>(std::string_view)>& getenv = {});

std::filesystem::path pick_start_folder(std::string_view purpose,
                                        const std::filesystem::path& data_dir,
                                        const UserFolders& folders);
// Stores the parent of the first picked path in pickers.json; a path without one is ignored.
void remember_attach_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// ---- The dialog ------------------------------------------------------------------------------

// Shows the chooser modal over the window `window_label` of `app` (no parent when it is gone)
// and calls `reply` once with the chosen paths, or none when cancelled. Main thread.
void show_file_chooser(const AppHandle& app, std::string_view window_label,
                       const PickDialogRequest& request,
                       std::function<void(std::vector<std::filesystem::path>)> reply);

}  // namespace vell
