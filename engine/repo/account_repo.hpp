// Opening an account's repository: its folder, its local key from the desktop keyring (or
// the key file beside the database), then the repository itself.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/guarded.hpp"
#include "engine/repo/repo.hpp"
#include "engine/store/keyring.hpp"

namespace vell {

struct AccountRepo {
  std::shared_ptr<Guarded<Repo>> repo;
  std::optional<KeyringFallback> keyring_fallback;
};

struct AccountRepoError {
  std::optional<LocalKeyError> local_key;  // the local key failed this way
  std::string context;                     // "llave local" for every failure of the key
  std::string message;

  // "llave local: {cause}", or the message alone without a context.
  std::string text() const;
  const std::string& short_text() const { return context.empty() ? message : context; }
};

// Creates the folder, finds or makes its LK with the Secret Service and opens the repository
// (a new personal space gets `personal_name`).
std::expected<AccountRepo, AccountRepoError> open_account_repo(const std::filesystem::path& folder,
                                                               std::string_view personal_name);
std::expected<AccountRepo, AccountRepoError> open_account_repo_with(
    const std::filesystem::path& folder, std::string_view personal_name, KeyringBackend& backend,
    const StoreLog& log = store_log_to_logger(), RepoClock clock = {});

}  // namespace vell
