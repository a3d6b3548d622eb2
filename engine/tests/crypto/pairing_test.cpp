// The pairing payload: written, read back, and refused for every defect (plain http to a
// host that is not this machine among them).
#include "engine/crypto/pairing.hpp"

#include <gtest/gtest.h>

#include "crdt/json.hpp"

namespace vell {
namespace {

std::string payload_of(std::string_view json) {
  return std::string(kPairPrefix) + b64url_encode(bytes_of(json));
}

const std::string kSecret = b64url_encode(std::vector<uint8_t>(32, 7));

TEST(Pairing, WrittenAndReadBack) {
  PairingPayload p;
  p.servers = {" https://sync.example/ "};
  p.fingerprint = "AB:CD:0F";
  p.code = "123456";
  p.user_id = "u-1";
  p.secret = SecretBytes(std::vector<uint8_t>(32, 7));
  const std::string text = pairing_build(p);
  ASSERT_TRUE(text.starts_with("vellnote:pair:"));
  const std::vector<uint8_t> inner = b64url_decode(text.substr(14)).value();
  auto json = json_from_slice(std::string(inner.begin(), inner.end()));
  ASSERT_TRUE(json);
  EXPECT_EQ(json_to_vec(*json), R"({"s":"https://sync.example","f":"abcd0f","c":"123456","uid":"u-1","k":")" + kSecret + R"(","p":2})");
  // Split over lines, surrounded by spaces, prefix in capitals: the same payload.
  std::string messy = "  VELLNOTE:PAIR:" + text.substr(14, 10) + "\n" + text.substr(24) + " \t";
  for (const std::string& t : {text, messy}) {
    auto read = pairing_open(t);
    ASSERT_TRUE(read) << t;
    EXPECT_EQ(read->servers, std::vector<std::string>{"https://sync.example"});
    EXPECT_EQ(read->fingerprint, "abcd0f");
    EXPECT_EQ(read->code, "123456");
    EXPECT_EQ(read->user_id, "u-1");
    EXPECT_EQ(read->secret, p.secret);
    EXPECT_EQ(read->version, 2);
  }
}

TEST(Pairing, ReaderRulesAndRefusals) {
  const struct {
    std::string json;
    bool ok;
    size_t servers;
  } cases[] = {
      {R"({"s":"https://a/","u":["https://a","","https://b"],"c":"1","p":2})", true, 2},
      {R"({"s":"https://a","u":["ftp://b"],"c":"1","p":2})", false, 0},
      {R"({"s":"http://sync.example","c":"1","p":2})", false, 0},  // plain http off this machine
      {R"({"s":"http://localhost:8080","c":"1","p":2})", true, 1},
      {R"({"s":"http://127.0.0.1:9","c":"1","p":2})", true, 1},
      {R"({"s":"http://[::1]:9/x","c":"1","p":2})", true, 1},
      {R"({"s":"http://127.0.0.1.evil.example","c":"1","p":2})", false, 0},
      {R"({"s":"https://a","c":" ","p":2})", false, 0},
      {R"({"s":"https://a","c":"1","p":2,"k":")" + kSecret + R"("})", true, 1},   // k without uid: refused by the enrolment
      {R"({"s":"https://a","c":"1","p":2,"uid":"u","k":"AAAA"})", false, 0},     // not 32 bytes
      {R"({"s":"https://a","c":"1","p":2})", true, 1},                            // no secret
      {R"({"s":"https://a","c":"1","uid":"u","k":")" + kSecret + R"("})", false, 0},  // v1 needs v
      {R"({"s":"https://a","c":"1","v":"vault","k":")" + kSecret + R"("})", true, 1},
      {R"({"s":"https://a","c":"1","p":3})", false, 0},
      {R"(["s"])", false, 0},
  };
  for (const auto& c : cases) {
    auto read = pairing_open(payload_of(c.json));
    EXPECT_EQ(read.has_value(), c.ok) << c.json;
    if (read && c.ok) {
      EXPECT_EQ(read->servers.size(), c.servers) << c.json;
    }
  }
  auto v1 = pairing_open(payload_of(R"({"s":"https://a","c":"1","uid":"u","v":"vault","k":")" + kSecret + R"("})"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1);
  EXPECT_FALSE(v1->user_id);
  EXPECT_EQ(v1->vault_id, "vault");
  EXPECT_FALSE(pairing_open("vellnote:invite:abc"));
  EXPECT_FALSE(pairing_open("vellnote:pair:%%%"));
}

}  // namespace
}  // namespace vell
