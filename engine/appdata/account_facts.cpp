#include "engine/appdata/account_facts.hpp"

#include "engine/repo/keystore.hpp"
#include "engine/store/keyring.hpp"
#include "engine/store/kv.hpp"

namespace vell {

AccountFacts account_facts(Repo& repo) {
  AccountFacts facts;
  facts.user_id = repo.user_id;
  facts.personal_space = repo.personal_space;
  if (auto name = kv_get(repo.conn, "user_name"); name && !name->empty()) facts.name = *name;
  auto credentials = syncstore_load_account(repo);
  if (credentials && *credentials) {
    const AccountCredentials& c = **credentials;
    facts.configured = true;
    if (!c.servers.empty()) facts.server = c.servers.front();
    if (!c.device_name.empty()) facts.device_name = c.device_name;
  }
  return facts;
}

std::string key_store_name(bool key_in_file) {
  if (key_in_file || !keyring_enabled()) return "file";
  return std::string(kSecretServiceBackendName);
}

}  // namespace vell
