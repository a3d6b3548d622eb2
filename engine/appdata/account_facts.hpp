// What the page shows of an open account, read from its repository: who the user is here, the
// personal space, and whether the account is connected to a sync server (and which).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/repo/repo.hpp"

namespace vell {

struct AccountFacts {
  std::string user_id;
  std::string personal_space;
  std::optional<std::string> name;         // the local entry "user_name"; none when unset or empty
  bool configured = false;                 // the key store holds this device's credentials
  std::optional<std::string> server;       // the first server address of the credentials
  std::optional<std::string> device_name;  // this device's name in the account
};

// REQUIRES: the account's repository lock. Credentials that do not open count as none.
AccountFacts account_facts(Repo& repo);

// The name of the key store of the local keys: "file" when the keyring is switched off or the
// key fell back to the account folder, else the desktop keyring's.
std::string key_store_name(bool key_in_file);

}  // namespace vell
