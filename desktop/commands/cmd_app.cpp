#include "desktop/commands/cmd_app.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "desktop/commands/answer_records.hpp"
#include "desktop/shell/platform.hpp"
#include "desktop/shell/sessions.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "engine/appdata/account_facts.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/base/log.hpp"

namespace vell {
namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::commands::cmd_app";
constexpr std::string_view kNewAccountOrigin = "new";

JsonValue opt_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

JsonObject account_view(const AccountEntry& entry, AccountSession& session) {
  std::optional<AccountFacts> facts;
  {
    auto repo = session.repository->lock();
    facts = account_facts(*repo);
  }
  JsonObject view;
  view.push_back_unchecked("id", JsonValue(entry.id));
  view.push_back_unchecked("name", facts ? opt_text(facts->name) : JsonValue());
  view.push_back_unchecked("userId", facts ? JsonValue(facts->user_id) : JsonValue());
  view.push_back_unchecked("configured", JsonValue(facts && facts->configured));
  // No sync engine in this build publishes a status.
  view.push_back_unchecked("status", JsonValue());
  view.push_back_unchecked("server", facts ? opt_text(facts->server) : JsonValue());
  view.push_back_unchecked("color", opt_text(entry.color));
  view.push_back_unchecked("personalSpace", facts ? JsonValue(facts->personal_space) : JsonValue());
  view.push_back_unchecked("deviceName", facts ? opt_text(facts->device_name) : JsonValue());
  return view;
}

JsonValue tray_hint(const std::optional<std::string>& install) {
  if (!tray_missing.load()) return JsonValue();
  JsonObject hint;
  if (install == "deb") {
    hint.push_back_unchecked("package", JsonValue("libayatana-appindicator3-1"));
    hint.push_back_unchecked("command", JsonValue("sudo apt install libayatana-appindicator3-1"));
  } else if (install == "rpm") {
    hint.push_back_unchecked("package", JsonValue("libayatana-appindicator-gtk3"));
    hint.push_back_unchecked("command", JsonValue("sudo dnf install libayatana-appindicator-gtk3"));
  } else {
    hint.push_back_unchecked("package", JsonValue("libayatana-appindicator3"));
    hint.push_back_unchecked("command", JsonValue());
  }
  return JsonValue(std::move(hint));
}

bool is_integrated_titlebar(const AppSettings& settings) {
  const JsonValue* v = settings.find("titlebar");
  return v != nullptr && v->as_string() != nullptr && *v->as_string() == "integrated";
}

std::expected<void, std::string> open_with_this_build(const SharedAppState& st,
                                                      const std::string& id) {
  auto opened = open_account_session(app_context(st, AppHandle()), id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

}  // namespace

JsonValue accounts_view_json(const AppState& st) {
  JsonArray out;
  // Only open accounts: one whose session could not open (its key locked in the keyring, say)
  // is reported by app_info's keyLocked, and the page must not start on it.
  for (const AccountEntry& entry : app_accounts(st)) {
    if (std::shared_ptr<AccountSession> session = find_open_session(st, entry.id)) {
      out.emplace_back(account_view(entry, *session));
    }
  }
  return JsonValue(std::move(out));
}

JsonValue app_info_json(const AppState& st, const EnvLookup& env) {
  const AppFile file = app_file_snapshot(st.store);
  bool key_in_file = false;
  if (file.active) {
    if (auto session = find_open_session(st, *file.active)) {
      key_in_file = session->keyring_fallback.has_value();
    }
  }
  const std::map<std::string, std::string> locked = *st.keyring_states.lock();
  const auto elapsed = std::chrono::steady_clock::now() - st.started;
  const int64_t startup_ms =
      elapsed.count() < 0 ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::optional<std::string> install = install_kind(env);

  JsonObject info;
  info.push_back_unchecked("version", JsonValue(VELL_VERSION));
  info.push_back_unchecked("os", JsonValue(st.platform));
  info.push_back_unchecked("accounts", accounts_view_json(st));
  info.push_back_unchecked("active", opt_text(file.active));
  info.push_back_unchecked("settings", JsonValue(file.settings));
  info.push_back_unchecked("keyring", JsonValue(key_store_name(key_in_file)));
  info.push_back_unchecked("keyLocked", locked_accounts_json(locked));
  info.push_back_unchecked("dataDir", JsonValue(st.store.dir.string()));
  info.push_back_unchecked("customTitlebar", JsonValue(is_integrated_titlebar(file.settings)));
  info.push_back_unchecked("startupMs", JsonValue(startup_ms));
  info.push_back_unchecked("updateKind", opt_text(install));
  info.push_back_unchecked("debugEdits", JsonValue(env("VELLNOTE_DEBUG_EDITS").has_value()));
  info.push_back_unchecked("trayHint", tray_hint(install));
  return JsonValue(std::move(info));
}

void register_app_commands(CommandRegistry& registry, AppCommandHooks hooks) {
  EnvLookup env = hooks.env ? std::move(hooks.env) : EnvLookup(process_env);
  auto open =
      hooks.open_account ? std::move(hooks.open_account) : AccountOpener(open_with_this_build);

  registry.add("app_info",
               [env](CommandCall& call) -> CommandResult { return app_info_json(*call.st, env); });
  registry.add("accounts_view",
               [](CommandCall& call) -> CommandResult { return accounts_view_json(*call.st); });
  registry.add("account_add", [open](CommandCall& call) -> CommandResult {
    AppStore& store = call.st->store;
    auto entry = app_add_account(store, kNewAccountOrigin);
    if (!entry) return command_fail(std::move(entry.error()));
    if (auto opened = open(call.st, entry->id); !opened) {
      // An account that cannot be opened would sit in the list unusable.
      log_error(kLogTarget, "cuenta nueva {}: {}", entry->id, opened.error());
      if (auto removed = app_remove_account(store, entry->id); !removed) {
        log_warn(kLogTarget, "cuenta nueva {}: {}", entry->id, removed.error());
      }
      return command_fail(std::move(opened.error()));
    }
    log_info(kLogTarget, "cuenta nueva {}", entry->id);
    return JsonValue(entry->id);
  });
  registry.add("set_active", [](CommandCall& call) -> CommandResult {
    if (auto set = app_set_active(call.st->store, call.args.str("account")); !set) {
      return command_fail(std::move(set.error()));
    }
    return JsonValue();
  });
  registry.add("set_settings", [](CommandCall& call) -> CommandResult {
    auto settings = app_patch_settings(call.st->store, call.args.object("patch"));
    if (!settings) return command_fail(std::move(settings.error()));
    return JsonValue(std::move(*settings));
  });
}

void register_app_commands_of_this_build(CommandRegistry& registry) {
  register_app_commands(registry, {});
}

void register_fallback_commands(CommandRegistry& registry) {
  auto fallback = [&registry](std::string_view name, JsonValue answer) {
    if (registry.bound(name)) return;
    registry.add(name,
                 [answer = std::move(answer)](CommandCall&) -> CommandResult { return answer; });
  };
  auto account_fallback = [&registry](std::string_view name, AccountBody body) {
    if (!registry.bound(name)) registry.add_account(name, std::move(body));
  };

  // Without a profile-photo store nobody has a photo.
  fallback("avatars_view", JsonValue(JsonObject{}));
  // Without the updater nothing is being checked or offered.
  fallback("update_state", JsonValue(update_state_to_json(UpdateIdle{})));
  // Without the link service no sibling app is known and no note waits.
  fallback("link_apps", JsonValue(JsonArray{}));
  fallback("link_unread", JsonValue());
  fallback("link_pending", JsonValue(JsonArray{}));
  // Account-scoped ones still answer "unknown account" for an account that is not open.
  account_fallback("sticky_info", [](AccountCall&) -> CommandResult {
    JsonObject info;
    info.push_back_unchecked("root", JsonValue());
    info.push_back_unchecked("colors", JsonValue(JsonObject{}));
    return JsonValue(std::move(info));
  });
  account_fallback("inbox", [](AccountCall&) -> CommandResult { return JsonValue(JsonArray{}); });
  account_fallback("sync_now", [](AccountCall& call) -> CommandResult {
    const bool configured = account_facts(call.repo()).configured;
    JsonObject rejection;
    rejection.push_back_unchecked("code",
                                  JsonValue(configured ? "sync_unavailable" : "not_configured"));
    rejection.push_back_unchecked("message", JsonValue(configured ? command_not_built(*call.spec)
                                                                  : std::string("no account")));
    return std::unexpected(CommandError(JsonValue(std::move(rejection))));
  });
}

}  // namespace vell
