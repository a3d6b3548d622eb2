// The update feed comes from the network: anyone on the path, or a mirror, chooses its bytes.
// The first byte picks what the rest is:
//   0  a whole envelope, checked as the updater checks a fetched body;
//   1  a payload that the target signs itself (so the reader past the signature is reached),
//      then a 0 byte and the envelope's `urls` text, outside the signature;
//   2  one `downloads` entry, read as its object form.
// Whatever is taken must keep the envelope's rules: nothing over its limit, only allowed
// download addresses, a signed size and a digest for every download; every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/update/feed.hpp"

namespace {

using namespace vell;

constexpr std::string_view kFeed = "https://updates.example/note/updates/v3/stable.json";

const Ed25519SigningKey& signer() {
  static const Ed25519SigningKey* key = [] {
    std::vector<uint8_t> seed(32, 7);
    return new Ed25519SigningKey(*ed25519_from_seed(seed));
  }();
  return *key;
}

const UpdateKeyTable& keys() {
  static const UpdateKeyTable* table =
      new UpdateKeyTable{{"n1", b64_encode(signer().public_key())}};
  return *table;
}

void check(std::string_view body) {
  auto release = verify_update_envelope(body, kFeed, keys());
  if (!release) {
    if (release.error().empty()) std::abort();
    if (body.size() > kUpdateFeedMaxBytes && release.error() != "canal demasiado grande") {
      std::abort();
    }
    return;
  }
  if (body.size() > kUpdateFeedMaxBytes) std::abort();
  for (const auto& [kind, url] : release->urls) {
    if (!is_allowed_update_url(url)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check(rest);
      break;
    case 1: {
      const size_t cut = rest.find('\0');
      const std::string_view payload = rest.substr(0, cut);
      const std::string_view urls =
          cut == std::string_view::npos ? std::string_view("{}") : rest.substr(cut + 1);
      std::vector<uint8_t> message;
      for (char c : std::string_view("VELLNOTE-UPDATE1\n")) message.push_back(uint8_t(c));
      message.insert(message.end(), payload.begin(), payload.end());
      const std::string body = "{\"format\":1,\"key\":\"n1\",\"payload\":\"" +
                               b64_encode(bytes_of(payload)) + "\",\"signature\":\"" +
                               b64_encode(signer().sign(message)) +
                               "\",\"urls\":" + std::string(urls) + "}";
      check(body);
      break;
    }
    case 2: {
      auto value = json_from_slice(rest);
      if (!value || !value->as_object()) return 0;
      std::vector<std::string> repeated;
      for (const JsonRepeatedKey& r : json_repeated_keys(rest)) {
        if (r.depth == 0) repeated.push_back(r.key);
      }
      auto entry = read_update_download(*value->as_object(), repeated);
      if (!entry) {
        if (entry.error().empty()) std::abort();
        return 0;
      }
      const JsonValue* sha = value->get("sha256");
      if (sha == nullptr || sha->as_string() == nullptr || *sha->as_string() != entry->sha256) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
