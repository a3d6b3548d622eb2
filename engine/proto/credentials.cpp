#include "engine/proto/credentials.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>

namespace vell {
namespace {

std::unexpected<JsonError> fail(std::string message) {
  return std::unexpected(JsonError{std::move(message), 0, 0});
}

std::unexpected<JsonError> invalid_type(const JsonValue& value, std::string_view expected) {
  std::string message = "invalid type: " + json_unexpected_text(value) + ", expected ";
  message += expected;
  return fail(std::move(message));
}

std::expected<std::string, JsonError> read_text(const JsonValue& value) {
  if (const std::string* text = value.as_string()) return *text;
  return invalid_type(value, "a string");
}

std::expected<int64_t, JsonError> read_i64(const JsonValue& value) {
  if (std::optional<int64_t> n = value.as_i64()) return *n;
  if (value.kind() == JsonKind::UInt) {
    return fail("invalid value: integer `" + json_number_text(value) + "`, expected i64");
  }
  return invalid_type(value, "i64");
}

template <class T, class ReadItem>
std::expected<std::vector<T>, JsonError> read_list(const JsonValue& value, ReadItem read_item) {
  const JsonArray* items = value.as_array();
  if (items == nullptr) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(items->size());
  for (const JsonValue& item : *items) {
    auto read = read_item(item);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// One member of a record: its key, whether it may be absent (or null), and what reads it.
struct Member {
  std::string_view key;
  bool optional;
  std::function<std::expected<void, JsonError>(const JsonValue&)> read;
};

// Reads a record in its object form (members in any order, unknown keys skipped, missing
// required ones named in declaration order) or its array form (members in declaration order;
// the optional ones at the end may be left off).
std::expected<void, JsonError> read_record(const JsonValue& value, std::string_view record,
                                           std::span<Member> members) {
  if (const JsonObject* object = value.as_object()) {
    std::vector<bool> seen(members.size(), false);
    for (const auto& [key, member_value] : *object) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].key != key) continue;
        seen[i] = true;
        if (!(members[i].optional && member_value.is_null())) {
          if (auto read = members[i].read(member_value); !read) return read;
        }
        break;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (!seen[i] && !members[i].optional) {
        return fail("missing field `" + std::string(members[i].key) + "`");
      }
    }
    return {};
  }
  if (const JsonArray* items = value.as_array()) {
    if (items->size() > members.size()) return fail("trailing characters");
    for (size_t i = 0; i < members.size(); ++i) {
      if (i >= items->size()) {
        if (members[i].optional) continue;
        std::string message = "invalid length " + std::to_string(items->size()) +
                              ", expected struct " + std::string(record) + " with " +
                              std::to_string(members.size()) +
                              (members.size() == 1 ? " element" : " elements");
        return fail(std::move(message));
      }
      const JsonValue& item = (*items)[i];
      if (members[i].optional && item.is_null()) continue;
      if (auto read = members[i].read(item); !read) return read;
    }
    return {};
  }
  return invalid_type(value, "struct " + std::string(record));
}

template <class T>
auto into(T& slot) {
  return [&slot](const JsonValue& value) -> std::expected<void, JsonError> {
    std::expected<T, JsonError> read;
    if constexpr (std::is_same_v<T, int64_t>) {
      read = read_i64(value);
    } else {
      read = read_text(value);
    }
    if (!read) return std::unexpected(std::move(read.error()));
    slot = std::move(*read);
    return {};
  };
}

template <class T>
auto into_optional_text(std::optional<T>& slot) {
  return [&slot](const JsonValue& value) -> std::expected<void, JsonError> {
    auto read = read_text(value);
    if (!read) return std::unexpected(std::move(read.error()));
    slot = std::move(*read);
    return {};
  };
}

std::expected<DeviceCertDto, JsonError> read_device_cert(const JsonValue& value) {
  DeviceCertDto cert;
  std::array<Member, 7> members = {{
      {"u", false, into(cert.u)},
      {"d", false, into(cert.d)},
      {"sp", false, into(cert.sp)},
      {"n", false, into(cert.n)},
      {"p", false, into(cert.p)},
      {"t", false, into(cert.t)},
      {"sig", false, into(cert.sig)},
  }};
  if (auto read = read_record(value, "DeviceCertDto", members); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return cert;
}

std::expected<ServerEndpoint, JsonError> read_endpoint(const JsonValue& value) {
  ServerEndpoint endpoint;
  std::array<Member, 2> members = {{
      {"url", false, into(endpoint.url)},
      {"certSha256", true, into_optional_text(endpoint.cert_sha256)},
  }};
  if (auto read = read_record(value, "ServerEndpoint", members); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return endpoint;
}

std::expected<AccountCredentials, JsonError> read_credentials(const JsonValue& value) {
  AccountCredentials out;
  auto servers = [&out](const JsonValue& v) -> std::expected<void, JsonError> {
    auto read = read_list<std::string>(v, read_text);
    if (!read) return std::unexpected(std::move(read.error()));
    out.servers = std::move(*read);
    return {};
  };
  auto device_cert = [&out](const JsonValue& v) -> std::expected<void, JsonError> {
    auto read = read_device_cert(v);
    if (!read) return std::unexpected(std::move(read.error()));
    out.device_cert = std::move(*read);
    return {};
  };
  auto endpoints = [&out](const JsonValue& v) -> std::expected<void, JsonError> {
    auto read = read_list<ServerEndpoint>(v, read_endpoint);
    if (!read) return std::unexpected(std::move(read.error()));
    out.endpoints = std::move(*read);
    return {};
  };
  std::array<Member, 13> members = {{
      {"userId", false, into(out.user_id)},
      {"deviceId", false, into(out.device_id)},
      {"deviceName", false, into(out.device_name)},
      {"platform", false, into(out.platform)},
      {"servers", false, servers},
      {"certSha256", false, into(out.cert_sha256)},
      {"token", false, into(out.token)},
      {"ars", false, into(out.ars)},
      {"deviceSeed", false, into(out.device_seed)},
      {"deviceCert", false, device_cert},
      {"personalSpaceId", false, into(out.personal_space_id)},
      {"legacyVaultId", true, into_optional_text(out.legacy_vault_id)},
      {"endpoints", true, endpoints},
  }};
  if (auto read = read_record(value, "AccountCredentials", members); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  json_write_str(out, key);
  out += ':';
}

void write_text_member(std::string& out, std::string_view key, std::string_view text,
                       bool first = false) {
  write_key(out, key, first);
  json_write_str(out, text);
}

}  // namespace

void device_cert_write(std::string& out, const DeviceCertDto& cert) {
  out += '{';
  write_text_member(out, "u", cert.u, true);
  write_text_member(out, "d", cert.d);
  write_text_member(out, "sp", cert.sp);
  write_text_member(out, "n", cert.n);
  write_text_member(out, "p", cert.p);
  write_key(out, "t");
  out += std::to_string(cert.t);
  write_text_member(out, "sig", cert.sig);
  out += '}';
}

std::string device_cert_to_json(const DeviceCertDto& cert) {
  std::string out;
  device_cert_write(out, cert);
  return out;
}

std::expected<DeviceCertDto, JsonError> device_cert_from_json_bytes(std::string_view bytes) {
  auto value = json_from_slice(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_device_cert(*value);
}

std::string account_credentials_to_json(const AccountCredentials& c) {
  std::string out;
  out.reserve(512 + c.token.size());
  out += '{';
  write_text_member(out, "userId", c.user_id, true);
  write_text_member(out, "deviceId", c.device_id);
  write_text_member(out, "deviceName", c.device_name);
  write_text_member(out, "platform", c.platform);
  write_key(out, "servers");
  out += '[';
  for (size_t i = 0; i < c.servers.size(); ++i) {
    if (i > 0) out += ',';
    json_write_str(out, c.servers[i]);
  }
  out += ']';
  write_text_member(out, "certSha256", c.cert_sha256);
  write_text_member(out, "token", c.token);
  write_text_member(out, "ars", c.ars);
  write_text_member(out, "deviceSeed", c.device_seed);
  write_key(out, "deviceCert");
  device_cert_write(out, c.device_cert);
  write_text_member(out, "personalSpaceId", c.personal_space_id);
  write_key(out, "legacyVaultId");
  if (c.legacy_vault_id) {
    json_write_str(out, *c.legacy_vault_id);
  } else {
    out += "null";
  }
  write_key(out, "endpoints");
  if (c.endpoints) {
    out += '[';
    for (size_t i = 0; i < c.endpoints->size(); ++i) {
      const ServerEndpoint& endpoint = (*c.endpoints)[i];
      if (i > 0) out += ',';
      out += '{';
      write_text_member(out, "url", endpoint.url, true);
      if (endpoint.cert_sha256) write_text_member(out, "certSha256", *endpoint.cert_sha256);
      out += '}';
    }
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::expected<AccountCredentials, JsonError> account_credentials_from_json_bytes(
    std::string_view bytes) {
  auto value = json_from_slice(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_credentials(*value);
}

}  // namespace vell
