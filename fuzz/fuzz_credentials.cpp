// The account credentials come out of the account's key store, which another version of the
// program may have sealed. Whatever the reader takes must write back to compact JSON that
// reads as the same record, in both the object and the array form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "engine/proto/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vell;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto cert = device_cert_from_json_bytes(bytes)) {
    const std::string text = device_cert_to_json(*cert);
    auto again = device_cert_from_json_bytes(text);
    if (!again || !(*again == *cert) || device_cert_to_json(*again) != text) std::abort();
  } else if (cert.error().message.empty()) {
    std::abort();
  }

  auto creds = account_credentials_from_json_bytes(bytes);
  if (!creds) {
    if (creds.error().message.empty()) std::abort();
    return 0;
  }
  const std::string text = account_credentials_to_json(*creds);
  auto again = account_credentials_from_json_bytes(text);
  if (!again || !(*again == *creds) || account_credentials_to_json(*again) != text) std::abort();

  // The same members as an array, in declaration order, read as the same record.
  auto object = json_from_slice(text);
  if (!object || !object->as_object()) std::abort();
  JsonArray members;
  for (const auto& [key, value] : *object->as_object()) members.push_back(value);
  auto from_array = account_credentials_from_json_bytes(json_to_vec(JsonValue(std::move(members))));
  if (!from_array || !(*from_array == *creds)) std::abort();
  return 0;
}
