#include "engine/appdata/app_changes.hpp"

#include <algorithm>
#include <mutex>

namespace vell {

std::expected<void, std::string> app_set_active(AppStore& store, std::string_view id) {
  std::lock_guard lock(store.mu);
  const bool listed = std::any_of(store.file.accounts.begin(), store.file.accounts.end(),
                                  [&](const AccountEntry& a) { return a.id == id; });
  if (!listed) return std::unexpected("cuenta desconocida: " + std::string(id));
  if (store.file.active == id) return {};
  store.file.active = std::string(id);
  return app_file_save(store, store.file);
}

std::expected<AppSettings, std::string> app_patch_settings(AppStore& store,
                                                           const JsonObject& patch) {
  std::lock_guard lock(store.mu);
  AppSettings& settings = store.file.settings;
  for (size_t i = 0; i < patch.size(); ++i) {
    const auto& [key, value] = patch.entry(i);
    if (value.is_null()) {
      settings.erase(key);
    } else {
      settings.insert(std::string(key), value);
    }
  }
  if (auto saved = app_file_save(store, store.file); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return settings;
}

}  // namespace vell
