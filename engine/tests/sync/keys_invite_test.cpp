// The share forms of a stored invitation read from a real workspace: the saved code comes from
// the key-value table, an unreadable entry gives no code and no error, and the text form read
// back gives the invitation's id, secret and servers.
#include "engine/sync/keys_invite.hpp"

#include <gtest/gtest.h>

#include "engine/store/kv.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

class InviteShareTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::optional<Guarded<Repo>> repo_;
  Guarded<AccountCredentials> credentials_;
  Guarded<std::optional<std::string>> link_;
  TeamInviteRow row_{"inv-0001", "sp", "page-1", "edit", "alice", 1, 5000, 2, 0, std::nullopt, "for Bob"};
  std::vector<uint8_t> secret_ = std::vector<uint8_t>(32, 0x3c);

  void SetUp() override {
    LocalKey local{};
    local.fill(0x42);
    auto opened = repo_open(dir_.path() / "acct", local, "Personal");
    ASSERT_TRUE(opened) << opened.error();
    repo_.emplace(std::move(*opened));
    AccountCredentials c;
    c.servers = {"https://a.example"};
    c.endpoints = std::vector<ServerEndpoint>{{"https://pinned.example", "ab"}, {"https://a.example", std::nullopt}};
    c.cert_sha256 = "ab";
    c.token = "secret-token";
    credentials_.replace(std::move(c));
  }

  void store_code(std::string_view value) {
    auto repo = repo_->lock();
    sync2_kv_set(repo->conn, "h2.code.inv-0001", value);
  }

  InviteShare share(int64_t now) {
    return build_invite_share({&credentials_, &link_, &*repo_}, row_, secret_, now);
  }
};

TEST_F(InviteShareTest, FormsReadBackAndCodeFromTheStore) {
  store_code(R"({"code":"ABCDEFGH","expiresAt":3000,"server":"https://a.example"})");
  const InviteShare s = share(2999);
  EXPECT_EQ(s.invite, invite_link_view(row_));
  EXPECT_EQ(s.invite.label, std::optional<std::string>("for Bob"));
  ASSERT_TRUE(s.code);
  EXPECT_EQ(s.code->code, "ABCD-EFGH");
  EXPECT_FALSE(share(3000).code);

  auto parsed = parse_invite_text(s.app_text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->invite_id, "inv-0001");
  EXPECT_EQ(parsed->servers, (std::vector<std::string>{"https://a.example", "https://pinned.example"}));
  EXPECT_EQ(parsed->fingerprint, std::optional<std::string>("ab"));
  ASSERT_TRUE(s.web_text);
  auto from_link = parse_invite_text(*s.web_text);
  ASSERT_TRUE(from_link);
  EXPECT_EQ(from_link->secret, parsed->secret);
  EXPECT_EQ(*b64url_decode(parsed->secret), secret_);
  // The link address, once the account holds one, is the web link's base.
  link_.replace("https://web.example");
  EXPECT_TRUE(share(0).web_text->starts_with("https://web.example/i/inv-0001#"));
}

TEST_F(InviteShareTest, UnreadableOrMissingCodeGivesNoCode) {
  EXPECT_FALSE(load_invite_code(*repo_, "inv-0001"));
  for (const char* stored : {"not json", "[]", R"({"code":"ABCDEFGH"})", "null"}) {
    store_code(stored);
    EXPECT_FALSE(load_invite_code(*repo_, "inv-0001")) << stored;
    EXPECT_FALSE(share(0).code) << stored;
  }
}

}  // namespace
}  // namespace vell
