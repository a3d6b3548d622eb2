// A keyring held in memory, for the decisions of the local-key code that do not depend on a
// Secret Service: it answers from a map, or fails, or gives back other text than was stored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/keyring.hpp"

namespace vell::testing {

class MemoryKeyring final : public KeyringBackend {
 public:
  std::map<std::string, std::string> items;
  bool enabled = true;
  std::optional<std::string> get_error;
  std::optional<std::string> set_error;
  std::optional<std::string> readback;  // what `get` answers instead of the stored text
  bool forget_on_set = false;           // `set` succeeds but keeps nothing
  std::vector<std::string> deleted;

  std::optional<std::string> name() override {
    if (!enabled) return std::nullopt;
    return std::string(kSecretServiceBackendName);
  }
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override {
    if (get_error) return std::unexpected(*get_error);
    if (readback) return readback;
    auto it = items.find(std::string(key));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set(std::string_view key, std::string_view secret) override {
    if (set_error) return std::unexpected(*set_error);
    if (!forget_on_set) items[std::string(key)] = std::string(secret);
    return {};
  }
  std::expected<bool, std::string> delete_item(std::string_view key) override {
    deleted.emplace_back(key);
    return items.erase(std::string(key)) > 0;
  }
};

}  // namespace vell::testing
