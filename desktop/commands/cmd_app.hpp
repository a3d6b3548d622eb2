// The application commands of the page's start: the application information, the account list,
// adding an account, the active account and the settings; and the answers of the commands of
// subsystems this build does not have yet, as the page takes their empty result.
//
//   app_info       AppInfo {version, os, accounts, active, settings, keyring, keyLocked, dataDir,
//                  customTitlebar, startupMs, updateKind, debugEdits, trayHint}
//   accounts_view  [{id, color, origin, name, userId, username, personalSpace, configured,
//                  server, deviceName, status}] of the open accounts, in the order of
//                  app.json; one that is not open (its key locked in the keyring) is left out
//   account_add    creates and opens a new local account; its id
//   account_remove {account, revoke}: closes it, revokes this device when asked, moves its
//                  folder away; a new local account when it was the last; null, or
//                  {"revoked": false, "error"} when the asked revocation failed
//   set_active     {account}: remembers it as the active account; null
//   set_settings   {patch}: sets (null: removes) those settings; the whole settings record
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/file_dialog.hpp"
#include "desktop/shell/sessions.hpp"
#include "engine/base/env.hpp"

namespace vell {

using AccountOpener =
    std::function<std::expected<void, std::string>(const SharedAppState&, const std::string& id)>;

struct AppCommandHooks {
  EnvLookup env;               // empty: the process environment
  AccountOpener open_account;  // empty: the account session with this build's services
  // What the views and the removal ask of a running sync engine; empty: this build's.
  std::optional<AccountServices> services;
  // Where /etc/os-release and /usr/lib/os-release are looked for (tests give a fixture).
  std::filesystem::path os_root = "/";
};

// {package, command} for the tray library of the distribution the os-release files under
// `root` name.
JsonValue tray_hint_json(const std::filesystem::path& root);

// `process_env_given`: `env` is the process's own, whose install kind is probed once and kept.
JsonValue app_info_json(const AppState& st, const EnvLookup& env,
                        const AccountServices& services = default_account_services(),
                        const std::filesystem::path& os_root = "/",
                        bool process_env_given = false);
JsonValue accounts_view_json(const AppState& st,
                             const AccountServices& services = default_account_services());

// app_info, accounts_view, account_add, account_remove, set_active, set_settings.
void register_app_commands(CommandRegistry& registry, AppCommandHooks hooks = {});

// The resident memory in bytes from the text of /proc/self/status; 0 when it cannot be told.
uint64_t memory_usage_bytes(std::string_view status);
// "invite", "pair", "bootstrap" or "recover" for a pasted code; none for anything else.
std::optional<std::string_view> classify_code(std::string_view text);
// The given name unless it is blank, else the host's node name, else "Vell Note desktop".
std::string device_name_or_default(std::optional<std::string_view> name);
// Only "https://", "http://" and "mailto:" links, to the opener; "unsupported link" else.
std::expected<void, std::string> open_link_impl(std::string_view url);
// memory_usage, inspect_code, open_link, open_data_folder.
void register_small_app_commands(CommandRegistry& registry);

// pick_paths: how the dialog is shown (tests give a fake) and where the user's folders are.
using PickerShow = std::function<void(const AppHandle& app, std::string_view window,
                                      const PickDialogRequest& request,
                                      std::function<void(std::vector<std::filesystem::path>)>)>;
struct PickerHooks {
  PickerShow show;                       // empty: GTK's native chooser on the main thread
  std::function<UserFolders()> folders;  // empty: HOME and user-dirs.dirs
};
void register_picker_commands(CommandRegistry& registry, PickerHooks hooks = {});
// The answer of pick_paths: texts (invalid UTF-8 replaced), each path remembered as picked.
JsonValue pick_paths_answer(const std::vector<std::filesystem::path>& paths);

// For the commands the page calls at start whose subsystem is missing, the answer the page
// falls back on when they fail, given as a success so that nothing fails: avatars_view {},
// update_state {"state":"idle"}, inbox []. Only names without a body get one, so register this after
// every module.
void register_fallback_commands(CommandRegistry& registry);

}  // namespace vell
