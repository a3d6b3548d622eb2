/*
 * Gives typed reads of the settings and accounts held in the store. The text and boolean readers
 * get a copied value from one helper and check its JSON type after the lock is released, so the
 * mutex is never held while a value is converted.
 */
#include "desktop/shell/settings.hpp"

#include <mutex>

namespace vell {
namespace {

// A copy of one setting's value, taken under the lock.
std::optional<JsonValue> setting_value(const AppStore& store, std::string_view key) {
  std::lock_guard lock(store.mu);
  const JsonValue* v = store.file.settings.find(key);
  if (!v) return std::nullopt;
  // The copy is finished before the guard unlocks, which matters because `v` points into the
  // settings and a writer may change them afterwards.
  return *v;
}

}  // namespace

AppSettings app_settings_snapshot(const AppStore& store) {
  std::lock_guard lock(store.mu);
  return store.file.settings;
}
AppSettings app_settings_snapshot(const AppState& state) {
  return app_settings_snapshot(state.store);
}

std::optional<std::string> setting_text(const AppStore& store, std::string_view key) {
  auto v = setting_value(store, key);
  if (!v || !v->is_string()) return std::nullopt;
  // Moves the string out of the local copy; the store keeps its own.
  return std::move(*v->as_string());
}
std::optional<std::string> setting_text(const AppState& state, std::string_view key) {
  return setting_text(state.store, key);
}

bool setting_bool(const AppStore& store, std::string_view key, bool fallback) {
  auto v = setting_value(store, key);
  if (!v) return fallback;
  return v->bool_or(fallback);
}
bool setting_bool(const AppState& state, std::string_view key, bool fallback) {
  return setting_bool(state.store, key, fallback);
}

std::vector<AccountEntry> app_accounts(const AppStore& store) {
  std::lock_guard lock(store.mu);
  return store.file.accounts;
}
std::vector<AccountEntry> app_accounts(const AppState& state) { return app_accounts(state.store); }

}  // namespace vell
