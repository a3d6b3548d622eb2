// The application commands of the page's start: the application information, the account list,
// adding an account, the active account and the settings; and the answers of the commands of
// subsystems this build does not have yet, as the page takes their empty result.
//
//   app_info       AppInfo {version, os, accounts, active, settings, keyring, keyLocked, dataDir,
//                  customTitlebar, startupMs, updateKind, debugEdits, trayHint}
//   accounts_view  [{id, name, userId, configured, status, server, color, personalSpace,
//                  deviceName}] of the open accounts, in the order of app.json; one that is
//                  not open (its key locked in the keyring) is left out
//   account_add    creates and opens a new local account; its id
//   set_active     {account}: remembers it as the active account; null
//   set_settings   {patch}: sets (null: removes) those settings; the whole settings record
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "crdt/json.hpp"
#include "desktop/commands/commands.hpp"
#include "engine/base/env.hpp"

namespace vell {

using AccountOpener =
    std::function<std::expected<void, std::string>(const SharedAppState&, const std::string& id)>;

struct AppCommandHooks {
  EnvLookup env;               // empty: the process environment
  AccountOpener open_account;  // empty: the account session with this build's services
};

JsonValue app_info_json(const AppState& st, const EnvLookup& env);
JsonValue accounts_view_json(const AppState& st);

// app_info, accounts_view, account_add, set_active, set_settings.
void register_app_commands(CommandRegistry& registry, AppCommandHooks hooks = {});

// For the commands the page calls at start whose subsystem is missing, the answer the page
// falls back on when they fail, given as a success so that nothing fails: avatars_view {},
// update_state {"state":"idle"}, link_apps [], link_unread null, link_pending [], sticky_info
// {"root":null,"colors":{}}, inbox []; sync_now is refused with {code, message}: "not_configured"
// and "no account" for an account without a server, else "sync_unavailable". Only names without
// a body get one, so register this after every module.
void register_fallback_commands(CommandRegistry& registry);

}  // namespace vell
