#include "desktop/commands/cmd_app.hpp"
#include "desktop/commands/cmd_update.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "desktop/commands/answer_records.hpp"
#include "desktop/shell/platform.hpp"
#include "desktop/shell/sessions.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "engine/appdata/account_facts.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/sync/cached_me.hpp"
#include "engine/base/log.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/syncstore.hpp"

namespace vell {
namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::commands::cmd_app";
constexpr std::string_view kNewAccountOrigin = "new";

JsonValue opt_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

// The first endpoint without a pinned certificate, else the first server address.
std::optional<std::string> shown_server(const AccountCredentials& c) {
  if (c.endpoints) {
    for (const ServerEndpoint& e : *c.endpoints) {
      if (!e.cert_sha256 || e.cert_sha256->empty()) return e.url;
    }
  }
  if (!c.servers.empty()) return c.servers.front();
  return std::nullopt;
}

JsonObject account_view(const AccountEntry& entry, AccountSession& session,
                        const AccountServices& services) {
  std::shared_ptr<SyncHandle> engine = session.sync_engine.copy();
  std::optional<std::string> username;
  std::string name, user_id, personal_space;
  {
    auto repo = session.repository->lock();
    if (std::optional<Mine> me = cached_me(*repo)) username = me->username;
    name = repo_user_name(*repo);
    user_id = repo->user_id;
    personal_space = repo->personal_space;
  }
  std::shared_ptr<const AccountCredentials> credentials;
  JsonValue status;
  if (engine) {
    if (services.account_snapshot) credentials = services.account_snapshot(*engine);
    if (services.sync_status_view) status = services.sync_status_view(*engine);
    if (credentials) user_id = credentials->user_id;
  }
  JsonObject view;
  view.push_back_unchecked("id", JsonValue(entry.id));
  view.push_back_unchecked("color", opt_text(entry.color));
  view.push_back_unchecked("origin", opt_text(entry.origin));
  view.push_back_unchecked("name", JsonValue(std::move(name)));
  view.push_back_unchecked("userId", JsonValue(std::move(user_id)));
  view.push_back_unchecked("username", opt_text(username));
  view.push_back_unchecked("personalSpace", JsonValue(std::move(personal_space)));
  view.push_back_unchecked("configured", JsonValue(engine != nullptr));
  view.push_back_unchecked("server",
                           credentials ? opt_text(shown_server(*credentials)) : JsonValue());
  view.push_back_unchecked("deviceName",
                           credentials ? JsonValue(credentials->device_name) : JsonValue());
  view.push_back_unchecked("status", std::move(status));
  return view;
}

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (word.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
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

JsonValue tray_hint_json(const std::filesystem::path& root) {
  std::optional<std::string> text = read_text_file(root / "etc/os-release");
  if (!text) text = read_text_file(root / "usr/lib/os-release");
  std::string collected;
  std::istringstream lines(text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 3) continue;
    std::string_view value;
    if (line.starts_with("ID=")) {
      value = std::string_view(line).substr(3);
    } else if (line.starts_with("ID_LIKE=")) {
      value = std::string_view(line).substr(8);
    } else {
      continue;
    }
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    collected += ' ';
    for (char c : value) {
      collected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  std::vector<std::string> words;
  std::istringstream split(collected);
  for (std::string w; split >> w;) words.push_back(std::move(w));
  struct Row {
    std::initializer_list<std::string_view> prefixes;
    std::string_view package;
    std::optional<std::string_view> command;
  };
  static const Row kRows[] = {
      {{"opensuse", "suse", "sles"}, "libayatana-appindicator3-1",
       "sudo zypper install libayatana-appindicator3-1"},
      {{"fedora", "rhel", "centos"}, "libayatana-appindicator-gtk3",
       "sudo dnf install libayatana-appindicator-gtk3"},
      {{"debian", "ubuntu"}, "libayatana-appindicator3-1",
       "sudo apt install libayatana-appindicator3-1"},
      {{"arch"}, "libayatana-appindicator", "sudo pacman -S libayatana-appindicator"},
  };
  std::string_view package = "libayatana-appindicator";
  std::optional<std::string_view> command;
  for (const Row& row : kRows) {
    const bool match = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return starts_with_any(w, row.prefixes);
    });
    if (match) {
      package = row.package;
      command = row.command;
      break;
    }
  }
  JsonObject hint;
  hint.push_back_unchecked("package", JsonValue(package));
  hint.push_back_unchecked("command", command ? JsonValue(*command) : JsonValue());
  return JsonValue(std::move(hint));
}

JsonValue accounts_view_json(const AppState& st, const AccountServices& services) {
  JsonArray out;
  // Only open accounts: one whose session could not open (its key locked in the keyring, say)
  // is reported by app_info's keyLocked, and the page must not start on it.
  for (const AccountEntry& entry : app_accounts(st)) {
    if (std::shared_ptr<AccountSession> session = find_open_session(st, entry.id)) {
      out.emplace_back(account_view(entry, *session, services));
    }
  }
  return JsonValue(std::move(out));
}

JsonValue app_info_json(const AppState& st, const EnvLookup& env, const AccountServices& services,
                        const std::filesystem::path& os_root, bool process_env_given) {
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
  const std::optional<std::string> install =
      process_env_given ? process_install_kind() : install_kind(env);

  JsonObject info;
  info.push_back_unchecked("version", JsonValue(VELL_VERSION));
  info.push_back_unchecked("os", JsonValue(st.platform));
  info.push_back_unchecked("accounts", accounts_view_json(st, services));
  info.push_back_unchecked("active", opt_text(file.active));
  info.push_back_unchecked("settings", JsonValue(file.settings));
  // The active account's key in its folder is what the user must hear about, whatever the
  // keyring could do for the others.
  JsonValue keyring;
  if (key_in_file) {
    keyring = JsonValue("file");
  } else if (keystore_keyring_enabled(env)) {
    keyring = JsonValue(keystore_keyring_name());
  }
  info.push_back_unchecked("keyring", std::move(keyring));
  info.push_back_unchecked("keyLocked", locked_accounts_json(locked));
  info.push_back_unchecked("dataDir", JsonValue(st.store.dir.string()));
  info.push_back_unchecked("customTitlebar", JsonValue(is_integrated_titlebar(file.settings)));
  info.push_back_unchecked("startupMs", JsonValue(startup_ms));
  info.push_back_unchecked("updateKind", opt_text(install));
  info.push_back_unchecked("debugEdits", JsonValue(env("VELLNOTE_DEBUG_EDITS").has_value()));
  info.push_back_unchecked("trayHint",
                           tray_missing.load() ? tray_hint_json(os_root) : JsonValue());
  return JsonValue(std::move(info));
}

std::expected<JsonValue, std::string> account_remove_impl(const SharedAppState& st,
                                                         const AccountServices& services,
                                                         const AccountOpener& open,
                                                         std::string_view account, bool revoke) {
  auto found = session_for_account(*st, account);
  if (!found) return std::unexpected(std::move(found.error()));
  std::shared_ptr<AccountSession> session = std::move(*found);
  JsonValue answer;
  if (std::shared_ptr<SyncHandle> engine = session->sync_engine.copy()) {
    if (services.stop_account_tasks) services.stop_account_tasks(engine);
    if (revoke && services.revoke_device) {
      // No lock is held here: the request may wait for an unreachable server.
      if (auto revoked = services.revoke_device(*engine); !revoked) {
        // The account goes anyway, but the user asked for this device to be cut off and must
        // know that the server still accepts it.
        log_warn(kLogTarget, "cuenta {}: el servidor no revocó el dispositivo: {}", account,
                 revoked.error());
        JsonObject out;
        out.push_back_unchecked("revoked", JsonValue(false));
        out.push_back_unchecked("error", JsonValue(revoked.error()));
        answer = JsonValue(std::move(out));
      }
    }
  }
  {
    auto repo = session->repository->lock();
    if (auto flushed = repo_flush_all(*repo); !flushed) {
      log_warn(kLogTarget, "cuenta {}: {}", account, flushed.error());
    }
  }
  st->sessions.lock()->erase(std::string(account));
  if (auto removed = app_remove_account(st->store, account); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (app_file_snapshot(st->store).accounts.empty()) {
    auto entry = app_add_account(st->store, kNewAccountOrigin);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto opened = open(st, entry->id); !opened) return std::unexpected(opened.error());
    log_info(kLogTarget, "cuenta nueva {}", entry->id);
  }
  return answer;
}

void register_app_commands(CommandRegistry& registry, AppCommandHooks hooks) {
  // Without an environment of its own the registry reads the process's, whose install kind is
  // probed once.
  const bool process_env_given = !hooks.env;
  EnvLookup env = hooks.env ? std::move(hooks.env) : EnvLookup(process_env);
  auto open =
      hooks.open_account ? std::move(hooks.open_account) : AccountOpener(open_with_this_build);
  auto services = std::make_shared<const AccountServices>(
      hooks.services ? std::move(*hooks.services) : default_account_services());
  std::filesystem::path os_root = hooks.os_root;

  registry.add("app_info", [env, services, os_root,
                            process_env_given](CommandCall& call) -> CommandResult {
    return app_info_json(*call.st, env, *services, os_root, process_env_given);
  });
  registry.add("accounts_view", [services](CommandCall& call) -> CommandResult {
    return accounts_view_json(*call.st, *services);
  });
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
  // `leave` is the sync family's name of the same removal.
  for (std::string_view name : {"account_remove", "leave"}) {
    registry.add(name, [services, open](CommandCall& call) -> CommandResult {
      auto removed = account_remove_impl(call.st, *services, open, call.args.str("account"),
                                         call.args.boolean("revoke"));
      if (!removed) return command_fail(std::move(removed.error()));
      return std::move(*removed);
    });
  }
  registry.add("set_active", [](CommandCall& call) -> CommandResult {
    if (auto set = app_set_active(call.st->store, call.args.str("account")); !set) {
      return command_fail(std::move(set.error()));
    }
    return JsonValue();
  });
  registry.add("set_settings", [](CommandCall& call) -> CommandResult {
    auto file = app_merge_settings(call.st->store, call.args.object("patch"));
    if (!file) return command_fail(std::move(file.error()));
    return JsonValue(std::move(file->settings));
  });
  // Neither waits for a pass: one wakes the engine (wakes given during a pass collapse into one
  // more pass), the other reads its status and counts the queue now.
  registry.add_account("sync_now", [services](AccountCall& call) -> CommandResult {
    std::shared_ptr<SyncHandle> engine = call.session->sync_engine.copy();
    if (engine && services->wake) services->wake(*engine);
    return JsonValue();
  });
  registry.add_account("sync_status", [services](AccountCall& call) -> CommandResult {
    std::shared_ptr<SyncHandle> engine = call.session->sync_engine.copy();
    JsonObject answer;
    answer.push_back_unchecked("configured", JsonValue(engine != nullptr));
    if (engine) {
      answer.push_back_unchecked(
          "status", services->sync_status_view ? services->sync_status_view(*engine) : JsonValue());
    }
    answer.push_back_unchecked(
        "pending", JsonValue(static_cast<long long>(syncstore_pending_count(call.repo()))));
    return JsonValue(std::move(answer));
  });
}

void register_app_commands_of_this_build(CommandRegistry& registry) {
  register_app_commands(registry, {});
  register_small_app_commands(registry);
  register_picker_commands(registry);
  register_update_commands(registry);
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
  // Account-scoped ones still answer "unknown account" for an account that is not open.
  account_fallback("inbox", [](AccountCall&) -> CommandResult { return JsonValue(JsonArray{}); });
}

}  // namespace vell
