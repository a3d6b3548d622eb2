#include "desktop/commands/identity_pin.hpp"

#include <gtest/gtest.h>

#include "desktop/tests/app_fixture.hpp"
#include "engine/store/kv.hpp"

namespace vell::testing {
namespace {

TEST(IdentityPin, OwnKeyPinnedKeyOrNothing) {
  TempFolder dir;
  auto opened = repo_open(dir.path() / "acct", std::nullopt, "Personal");
  ASSERT_TRUE(opened) << opened.error();
  IdentityContext identity{"yo",
                           "b3duLWtleQ==", std::make_shared<Guarded<Repo>>(std::move(*opened))};
  {
    auto repo = identity.repository->lock();
    kv_set(repo->conn, "sync2.tofu.yo", "b3RyYQ==");
    kv_set(repo->conn, "sync2.tofu.ana", "YW5h");
    kv_set(repo->conn, "sync2.tofu!ana", "bnVldmE=");  // a changed key not yet accepted
    kv_set(repo->conn, "sync2.tofu!luis", "bHVpcw==");
  }
  struct Case {
    const char* user;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"yo", "b3duLWtleQ=="},                           // never from storage
      {"ana", "YW5h"},         {"luis", std::nullopt},  // only a pending key
      {"nadie", std::nullopt}, {"", std::nullopt},
      {"YO", std::nullopt},  // ids compare as bytes
  };
  for (const Case& c : cases) EXPECT_EQ(tofu_pinned_key(identity, c.user), c.key) << c.user;
  // The lock is free again after each lookup.
  EXPECT_TRUE(identity.repository->try_lock());
}

}  // namespace
}  // namespace vell::testing
