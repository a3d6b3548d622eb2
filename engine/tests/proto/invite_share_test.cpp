// The share forms of an invitation: which address each form uses for the kinds of accounts
// (plain servers, pinned endpoints, both), when a saved code shows, and the exact texts.
#include "engine/proto/invite_share.hpp"

#include <gtest/gtest.h>

#include "crdt/json.hpp"
#include "crdt/snapshot.hpp"

namespace vell {
namespace {

const std::vector<uint8_t> kSecret(32, 0xfb);  // base64url "-_v7..." exercises both alphabets

InviteLinkView view() {
  InviteLinkView v;
  v.id = "inv-0001";
  v.space_id = "sp";
  v.role = "editor";
  v.created_by = "alice";
  v.created_at = 5;
  v.expires_at = 99;
  v.max_uses = 3;
  return v;
}

// The payload JSON inside an app text.
JsonValue payload_of(const std::string& app_text) {
  constexpr std::string_view kPrefix = "vellnote:invite:";
  EXPECT_TRUE(app_text.starts_with(kPrefix));
  std::string b64 = app_text.substr(kPrefix.size());
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64.push_back('=');
  auto bytes = base64_decode(b64);
  EXPECT_TRUE(bytes);
  auto value = json_from_slice(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  EXPECT_TRUE(value);
  return *value;
}

InviteShare share_for(const AccountCredentials& credentials, std::optional<Code> code = std::nullopt,
                      int64_t now = 1000, std::optional<std::string> link = std::nullopt) {
  InviteShareInputs in;
  in.credentials = &credentials;
  in.link_address = std::move(link);
  in.invite = view();
  in.secret = kSecret;
  in.code = std::move(code);
  in.now_ms = now;
  return invite_share_forms(in);
}

TEST(InviteShare, AddressesChosenByKindOfAccount) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::optional<std::vector<ServerEndpoint>> endpoints;
    std::string cert;
    std::optional<std::string> link;
    std::string want_s;
    std::optional<std::vector<std::string>> want_u;
    std::optional<std::string> want_web_base;
  };
  const std::vector<Case> cases = {
      {"servers only, no fingerprint", {"https://a.example", "https://b.example"}, std::nullopt, "",
       std::nullopt, "https://a.example", std::nullopt, "https://a.example"},
      {"servers only, fingerprint", {"https://a.example"}, std::nullopt, "ab:cd", std::nullopt,
       "https://a.example", std::nullopt, "https://a.example"},
      {"every endpoint pinned", {"https://a.example"},
       std::vector<ServerEndpoint>{{"https://p1.example", "aa"}, {"https://p2.example", "bb"}}, "aa",
       std::nullopt, "https://p1.example",
       std::vector<std::string>{"https://p1.example", "https://p2.example"}, std::nullopt},
      {"pinned then public", {"https://a.example"},
       std::vector<ServerEndpoint>{{"https://p1.example", "aa"}, {"https://pub.example", ""}}, "",
       std::nullopt, "https://pub.example", std::vector<std::string>{"https://p1.example"},
       "https://pub.example"},
      {"link address first", {"https://a.example"}, std::nullopt, "", "https://web.example/",
       "https://web.example/", std::nullopt, "https://web.example"},
      {"no address at all", {}, std::nullopt, "", std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    AccountCredentials cred;
    cred.servers = c.servers;
    cred.endpoints = c.endpoints;
    cred.cert_sha256 = c.cert;
    const InviteShare share = share_for(cred, std::nullopt, 1000, c.link);
    const JsonValue p = payload_of(share.app_text);
    EXPECT_EQ(*p.get("s")->as_string(), c.want_s) << c.name;
    if (c.want_u) {
      ASSERT_TRUE(p.get("u")) << c.name;
      std::vector<std::string> u;
      for (const JsonValue& item : *p.get("u")->as_array()) u.push_back(*item.as_string());
      EXPECT_EQ(u, *c.want_u) << c.name;
    } else {
      EXPECT_FALSE(p.get("u")) << c.name;
    }
    EXPECT_EQ(p.get("f") != nullptr, !c.cert.empty()) << c.name;
    if (c.want_web_base) {
      ASSERT_TRUE(share.web_text) << c.name;
      EXPECT_TRUE(share.web_text->starts_with(*c.want_web_base + "/i/inv-0001#")) << *share.web_text;
    } else {
      EXPECT_FALSE(share.web_text) << c.name;
    }
    EXPECT_EQ(share.invite.id, "inv-0001");
    EXPECT_FALSE(share.code);
  }
}

TEST(InviteShare, ExactTextsAndOneSecretText) {
  AccountCredentials cred;
  cred.servers = {"https://a.example"};
  cred.cert_sha256 = "ab12";
  const InviteShare share = share_for(cred);
  const std::string k = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";
  EXPECT_EQ(payload_of(share.app_text).get("k")->as_string()->size(), 43u);
  const std::string json = R"({"s":"https://a.example","f":"ab12","i":"inv-0001","k":")" + k + R"(","p":2})";
  EXPECT_EQ(json_to_vec(payload_of(share.app_text)), json);
  EXPECT_EQ(share.app_text.find('='), std::string::npos);
  EXPECT_EQ(share.web_text, "https://a.example/i/inv-0001#" + k);
}

TEST(InviteShare, SavedCodeShowsOnlyBeforeItExpires) {
  AccountCredentials cred;
  cred.servers = {"https://a.example"};
  const Code code{"ABCDEFGH", 1000, "https://a.example"};
  EXPECT_FALSE(share_for(cred, code, 1000).code);
  const InviteShare later = share_for(cred, code, 999);
  ASSERT_TRUE(later.code);
  EXPECT_EQ(later.code->code, "ABCD-EFGH");
  EXPECT_EQ(later.code->invite_id, "inv-0001");
  EXPECT_EQ(later.code->expires_at, 1000);
  EXPECT_EQ(later.code->server, "https://a.example");
  EXPECT_EQ(invite_code_display("ABC"), "ABC");
}

TEST(InviteShare, StoredCodeEntryReadsOrIsNone) {
  EXPECT_EQ(read_invite_code(R"({"code":"ABCDEFGH","expiresAt":7,"server":"s"})"),
            (Code{"ABCDEFGH", 7, "s"}));
  EXPECT_FALSE(read_invite_code("not json"));
  EXPECT_FALSE(read_invite_code(R"({"code":"ABCDEFGH"})"));
  EXPECT_FALSE(read_invite_code("[]"));
}

TEST(InviteShare, PageViewWritesEveryKey) {
  AccountCredentials cred;
  InviteShare share = share_for(cred);
  share.app_text = "T";
  EXPECT_EQ(invite_share_to_json(share),
            R"({"invite":{"id":"inv-0001","spaceId":"sp","pageId":null,"role":"editor","createdBy":"alice","createdAt":5,"expiresAt":99,"maxUses":3,"uses":0,"revokedAt":null,"label":null},"appText":"T","webText":null,"code":null})");
  share.code = InviteCodeView{"ABCD-EFGH", "inv-0001", 9, "s"};
  EXPECT_TRUE(invite_share_to_json(share).ends_with(
      R"("code":{"code":"ABCD-EFGH","inviteId":"inv-0001","expiresAt":9,"server":"s"}})"));
}

}  // namespace
}  // namespace vell
