#include "engine/testing/update_feeds.hpp"

#include <fstream>
#include <vector>

#ifndef VELL_UPDATE_TEST_KEY_DIR
#define VELL_UPDATE_TEST_KEY_DIR ""
#endif

namespace vell::testing {
namespace {

std::string first_line(const char* name) {
  std::ifstream in(std::string(VELL_UPDATE_TEST_KEY_DIR) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string sha256_hex_of(std::string_view data, bool upper) {
  const Sha256Digest d = sha256(bytes_of(data));
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

UpdateKeyTable FeedSigner::keys() const { return {{"n1", b64_encode(key.public_key())}}; }

std::string FeedSigner::envelope(std::string_view payload, std::string_view urls) const {
  std::vector<uint8_t> message;
  for (char c : std::string_view("VELLNOTE-UPDATE1\n")) message.push_back(static_cast<uint8_t>(c));
  for (char c : payload) message.push_back(static_cast<uint8_t>(c));
  return "{\"format\":1,\"key\":\"n1\",\"payload\":\"" + b64_encode(bytes_of(payload)) +
         "\",\"signature\":\"" + b64_encode(key.sign(message)) +
         "\",\"urls\":" + std::string(urls) + "}";
}

std::optional<FeedSigner> test_key_signer() {
  auto seed = b64_decode(first_line("update_n1.seed"));
  if (!seed) return std::nullopt;
  auto key = ed25519_from_seed(*seed);
  if (!key) return std::nullopt;
  return FeedSigner{std::move(*key)};
}

std::string test_key_public() { return first_line("update_n1.pub"); }

std::string feed_payload(std::string_view version, std::string_view package, bool upper_digest) {
  const std::string d = "{\"sha256\":\"" + sha256_hex_of(package, upper_digest) +
                        "\",\"size\":" + std::to_string(package.size()) + "}";
  return std::string(R"({"format":1,"app":"com.tessaridge.note","version":")") +
         std::string(version) +
         R"(","notes":{"en":"Better","es-ES":"Mejor"},"page":"https://example.invalid/r",)" +
         R"("downloads":{"appimage":)" + d + R"(,"deb":)" + d + "}}";
}

}  // namespace vell::testing
