// The account records kept on the device: `AccountCredentials`, this device's credentials in
// one account, sealed into the account's key store, with its `ServerEndpoint` list and the
// device certificate (`DeviceCertDto`) it carries.
//
// Written as compact JSON with every member in declaration order (`legacyVaultId` and
// `endpoints` as null when absent). Read from the opened bytes by the record rules of
// engine/proto/record: the object form with the keys in any order, unknown keys skipped, a
// repeated key refused, or the array form of the members in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/record.hpp"

namespace vell {

// A user's signed statement that a device belongs to the user and signs with `sp`.
struct DeviceCertDto {
  std::string u;    // user id
  std::string d;    // device id
  std::string sp;   // the device's Ed25519 public key, base64
  std::string n;    // device name
  std::string p;    // platform
  int64_t t = 0;    // issued, ms since 1970
  std::string sig;  // the user's signature, base64

  VELL_RECORD(DeviceCertDto);
};

struct ServerEndpoint {
  std::string url;
  std::optional<std::string> cert_sha256;  // hex fingerprint of the server's certificate

  VELL_RECORD(ServerEndpoint);
};

// `token`, `ars` and `device_seed` are secrets: they never go into a log or an error text.
struct AccountCredentials {
  std::string user_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::vector<std::string> servers;
  std::string cert_sha256;
  std::string token;
  std::string ars;          // 32 bytes, unpadded base64url
  std::string device_seed;  // unpadded base64url
  DeviceCertDto device_cert;
  std::string personal_space_id;
  std::optional<std::string> legacy_vault_id;
  std::optional<std::vector<ServerEndpoint>> endpoints;

  VELL_RECORD(AccountCredentials);
};

void device_cert_write(std::string& out, const DeviceCertDto& cert);
std::string device_cert_to_json(const DeviceCertDto& cert);
std::expected<DeviceCertDto, JsonError> device_cert_from_json_bytes(std::string_view bytes);

std::string account_credentials_to_json(const AccountCredentials& credentials);
// Errors carry the reader's message and position: "missing field `ars`", "invalid type: null,
// expected a string", "invalid length 10, expected struct AccountCredentials with 13 elements",
// "duplicate field `token`", a JSON syntax error or "invalid unicode code point".
std::expected<AccountCredentials, JsonError> account_credentials_from_json_bytes(
    std::string_view bytes);

}  // namespace vell
