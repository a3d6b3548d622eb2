// Username claims: what is signed verifies for its user only, and a claim whose name is not
// normal or not claimable, or whose fields were changed, is refused.
#include "engine/sync/keys_username.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/proto/canonical.hpp"

namespace vell {
namespace {

std::string pub(const UserKeys& keys) { return b64_encode(keys.signing_key.public_key()); }

TEST(UsernameClaim, SignsTheNormalFormAndVerifiesForItsUserOnly) {
  UserKeys alice = *user_keys_derive(std::vector<uint8_t>(32, 0xa1), "alice-id");
  UserKeys bob = *user_keys_derive(std::vector<uint8_t>(32, 0xb0), "bob-id");
  UsernameClaimDto claim = sign_username_claim(alice, " @Alice_01 ", 1700000000000);
  EXPECT_EQ(claim.name, "alice_01");
  EXPECT_EQ(claim.user_id, "alice-id");
  EXPECT_EQ(claim.t, 1700000000000);
  EXPECT_TRUE(ed25519_verify_b64(
      pub(alice), bytes_of("vellnote/v2/username|alice_01|alice-id|1700000000000"), claim.sig));
  EXPECT_TRUE(verify_username_claim(claim, "alice-id", pub(alice)));

  EXPECT_FALSE(verify_username_claim(claim, "bob-id", pub(alice)));
  EXPECT_FALSE(verify_username_claim(claim, "alice-id", pub(bob)));
  EXPECT_FALSE(verify_username_claim(claim, "alice-id", "not base64"));

  using Edit = std::function<void(UsernameClaimDto&)>;
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"name", [](UsernameClaimDto& c) { c.name = "alice_02"; }},
      {"user", [](UsernameClaimDto& c) { c.user_id = "bob-id"; }},
      {"time", [](UsernameClaimDto& c) { c.t += 1; }},
      {"sig", [](UsernameClaimDto& c) { c.sig[3] = c.sig[3] == 'A' ? 'B' : 'A'; }},
  };
  for (const auto& [what, edit] : edits) {
    UsernameClaimDto changed = claim;
    edit(changed);
    EXPECT_FALSE(verify_username_claim(changed, "alice-id", pub(alice))) << what;
  }
}

TEST(UsernameClaim, RefusesNamesThatAreNotNormalOrNotClaimable) {
  UserKeys alice = *user_keys_derive(std::vector<uint8_t>(32, 0xa1), "alice-id");
  // Claims signed over the name as it stands, so only the name rules can refuse them.
  auto signed_as = [&](std::string name) {
    UsernameClaimDto c;
    c.name = name;
    c.user_id = alice.user_id;
    c.t = 5;
    c.sig = b64_encode(sign_bytes(alice, username_claim_message(name, alice.user_id, 5)));
    return c;
  };
  EXPECT_TRUE(verify_username_claim(signed_as("alice"), "alice-id", pub(alice)));
  for (const char* name : {"Alice", "@alice", " alice", "admin", "myvellnote", "ab", "a..b"}) {
    EXPECT_FALSE(verify_username_claim(signed_as(name), "alice-id", pub(alice))) << name;
  }
}

}  // namespace
}  // namespace vell
