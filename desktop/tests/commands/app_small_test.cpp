// The small application commands whose whole rule is their input.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <mutex>

#include "desktop/commands/cmd_app.hpp"
#include "desktop/shell/opener.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/proto/invite_share.hpp"
#include "engine/proto/paths.hpp"

namespace vell {
namespace {

// Each row gives a whole status text and the bytes expected. The first line that starts with
// VmRSS: decides alone: its number of kB is multiplied by 1024, so 123456 kB gives 126418944, and
// the later 1 kB line is ignored. A plus sign and a carriage return are tolerated, but a number
// that is missing, malformed or too large gives 0.
TEST(AppSmall, MemoryUsageReadsTheFirstVmRssLine) {
  struct Case {
    std::string status;
    uint64_t bytes;
  } cases[] = {
      {"Name:\tvellnote\nVmPeak:\t 9 kB\nVmRSS:\t   123456 kB\nVmRSS: 1 kB\n", 126418944},
      {"VmRSS:\t+2 kB\r\n", 2048},
      {"VmRSS:\t+ kB\n", 0},
      {"VmRSS:\t12a kB\nVmRSS: 1 kB\n", 0},  // no later line is looked at
      {"VmRSS:\n", 0},
      {"VmRSS:\t99999999999999999999 kB\n", 0},
      {"VmRSS:\t18014398509481984 kB\n", 0},  // times 1024 overflows
      {"vmrss:\t5 kB\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_usage_bytes(c.status), c.bytes) << c.status;
}

TEST(AppSmall, PastedCodesAreToldApart) {
  PairingPayload pair;
  pair.servers = {"https://sync.example"};
  pair.code = "ABCD-1234";
  pair.user_id = "u1";
  pair.secret = SecretBytes(std::vector<uint8_t>(32, 7));
  // The three pairing kinds differ only in which optional members are present: user_id with secret
  // is a pair, neither is a bootstrap, and user_id alone is a recover. Each variant is a copy of
  // the full payload with members reset.
  PairingPayload bootstrap = pair;
  bootstrap.user_id.reset();
  bootstrap.secret.reset();
  PairingPayload recover = pair;
  recover.secret.reset();
  InviteLinkPayload invite;
  invite.s = "https://sync.example";
  invite.i = "inv-1";
  // Thirty-two bytes are 256 bits, which unpadded base64url writes in 43 characters. That is why
  // the first row below can use 43 letters as its secret.
  invite.k = b64url_encode(std::vector<uint8_t>(32, 9));
  InviteLinkPayload plain_http = invite;
  plain_http.s = "http://sync.example";
  // The older pairing payload: a vault id and no version member.
  const std::string v1_json = R"({"s":"https://a","c":"1","uid":"u","v":"vault","k":")" +
                              b64url_encode(std::vector<uint8_t>(32, 7)) + R"("})";
  // Wrapped by hand with the same prefix and encoding as a pairing code, so the row shows that the
  // prefix alone does not earn a kind.
  const std::string v1 = std::string(kPairPrefix) + b64url_encode(bytes_of(v1_json));
  struct Case {
    std::string text;
    std::optional<std::string_view> kind;
  } cases[] = {
      {format_invite_url("https://sync.example", "abcdefgh", std::string(43, 'A')), "invite"},
      {invite_text(invite), "invite"},
      // Links the invitation reader refuses: a secret that is no 32 bytes, a server in clear.
      {format_invite_url("https://sync.example", "abcdefgh", "short"), std::nullopt},
      {invite_text(plain_http), std::nullopt},
      {v1, std::nullopt},
      {pairing_build(pair), "pair"},
      {pairing_build(bootstrap), "bootstrap"},
      {pairing_build(recover), "recover"},
      {"", std::nullopt},
      {"AB12CD34", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_code(c.text), c.kind) << c.text;
}

TEST(AppSmall, DeviceNameIsTheGivenOneOrTheHosts) {
  struct utsname host {};
  ASSERT_EQ(uname(&host), 0);
  // The expected name is worked out from the machine that runs the test, with the same fixed text
  // when the host has no name.
  const std::string node = host.nodename[0] != '\0' ? host.nodename : "Vell Note desktop";
  EXPECT_EQ(device_name_or_default(std::nullopt), node);
  // A name made only of white space counts as not given, and the ideographic space U+3000 is white
  // space here too. A name with other characters keeps its outer spaces, as the next case shows.
  EXPECT_EQ(device_name_or_default(" \t\u3000"), node);
  EXPECT_EQ(device_name_or_default("  Portátil "), "  Portátil ");
}

class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard lock(mu);
    // Recorded before fail is looked at, so a call that is refused still shows up in the list.
    opened.push_back(uri);
    if (fail) return std::unexpected(std::string("No application is registered"));
    return {};
  }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return open_uri(path.string());
  }
  std::mutex mu;
  std::vector<std::string> opened;
  bool fail = false;
};

TEST(AppSmall, OnlyWebAndMailLinksReachTheOpener) {
  auto opener = std::make_shared<RecordingOpener>();
  set_app_opener(opener);
  struct Case {
    const char* url;
    std::optional<std::string> error;
  } cases[] = {
      {"https://example.org", std::nullopt},
      {"http://", std::nullopt},
      {"mailto:a@example.org", std::nullopt},
      {"HTTPS://example.org", "unsupported link"},
      {"file:///etc/passwd", "unsupported link"},
      {"javascript:alert(1)", "unsupported link"},
      {" https://example.org", "unsupported link"},
  };
  for (const Case& c : cases) {
    auto opened = open_link_impl(c.url);
    // Success is mapped to nullopt, so one comparison covers both the accepted links and the error
    // text of the refused ones.
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.error) << c.url;
  }
  // The refused links must never have reached the opener, and the accepted ones arrive unchanged
  // and in order.
  EXPECT_EQ(opener->opened,
            (std::vector<std::string>{"https://example.org", "http://", "mailto:a@example.org"}));
  // From here the opener itself refuses, and its own error text has to come back to the caller
  // unaltered.
  opener->fail = true;
  auto refused = open_link_impl("https://example.org");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No application is registered");
  // The opener is set for the whole process, so it is taken out again before another test runs.
  set_app_opener(nullptr);
}

}  // namespace
}  // namespace vell
