/*
 * Checks how cached_me() reads the JSON that sync2_kv_set() stores under "h2.me". A missing or
 * unreadable value gives no result, while an object without fields counts as read, with no
 * username.
 */
#include "engine/sync/cached_me.hpp"

#include <gtest/gtest.h>

#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

class CachedMeTest : public testing::RepoTest {};

TEST_F(CachedMeTest, ReadsTheStoredStateOrNone) {
  EXPECT_FALSE(cached_me(repo()));
  // Each value replaces the one before. The array row is read by position, with the username
  // first; null is accepted for username but not for supported.
  struct Case {
    const char* stored;
    bool read;
    std::optional<std::string> username;
  } cases[] = {
      {R"({"username":"ana","nextChangeAt":5,"supported":true})", true, "ana"},
      {R"({"username":null,"nextChangeAt":null,"supported":true})", true, std::nullopt},
      {"{}", true, std::nullopt},
      {R"(["bea"])", true, "bea"},
      {R"({"supported":null})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const Case& c : cases) {
    sync2_kv_set(db(), "h2.me", c.stored);
    std::optional<Mine> me = cached_me(repo());
    ASSERT_EQ(me.has_value(), c.read) << c.stored;
    if (me) {
      EXPECT_EQ(me->username, c.username) << c.stored;
    }
  }
  // Only the prefixed key is the cache.
  sync2_kv_set(db(), "h2.me", std::nullopt);
  kv_set(db(), "h2.me", R"({"username":"ana"})");
  EXPECT_FALSE(cached_me(repo()));
}

}  // namespace
}  // namespace vell
