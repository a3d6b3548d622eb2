// Typed server addresses and the usernames of other users cached from verified claims.
#include <gtest/gtest.h>

#include "engine/store/kv.hpp"
#include "engine/sync/keys_username.hpp"
#include "engine/sync/team.hpp"
#include "engine/repo/repo.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

TEST(ServerAddress, TypedAddressesTakeTheirNormalForm) {
  struct Case {
    std::string_view typed, want;
  };
  const Case cases[] = {{"notes.example.org/", "https://notes.example.org"},
                        {"  notes.example.org//  ", "https://notes.example.org"},
                        {"HTTP://Notes.Example.org/", "HTTP://Notes.Example.org"},
                        {"https://a.b:8443/x/", "https://a.b:8443/x"},
                        {"///", "https://"},
                        {"", "https://"},
                        {"httpx://a", "https://httpx://a"}};
  for (const Case& c : cases) EXPECT_EQ(normalize_server_url(c.typed), c.want) << c.typed;
}

TEST(CachedUsername, OnlyAVerifiedValidClaimIsCachedAndRead) {
  TempDir dir;
  auto opened = repo_open(dir.path() / "acct", std::nullopt, "Personal", [] { return int64_t{1}; });
  ASSERT_TRUE(opened) << opened.error();
  auto shared = std::make_shared<Guarded<Repo>>(std::move(*opened));
  UserKeys bob = *user_keys_derive(std::vector<uint8_t>(32, 0xb0), "bob");
  // Both key sets are derived for the user id "bob" and differ only in their seed, so eve's claim
  // below can fail on nothing but the key it is checked against, which stays bob's sign_pub.
  UserKeys eve = *user_keys_derive(std::vector<uint8_t>(32, 0xe0), "bob");
  UserKeysResponse keys;
  keys.sign_pub = b64_encode(bob.signing_key.public_key());
  auto cached = [&] { return cached_username(*shared->lock(), "bob"); };

  keys.username = sign_username_claim(bob, "bob_01", 5);
  cache_verified_username(*shared, "bob", keys);
  EXPECT_EQ(cached(), "bob_01");
  keys.username = sign_username_claim(eve, "bob_02", 6);  // not under bob's key
  cache_verified_username(*shared, "bob", keys);
  EXPECT_EQ(cached(), std::nullopt) << "an unverified claim clears the name";
  {
    // The block gives the lock back before cached() takes it again.
    auto r = shared->lock();
    // Written straight to the store, past the check made when caching, so only the check made on
    // reading can reject it.
    sync2_kv_set(r->conn, "h2.uname.bob", "Bob");
  }
  EXPECT_EQ(cached(), std::nullopt) << "a stored name that no longer validates";
}

}  // namespace
}  // namespace vell::testing
