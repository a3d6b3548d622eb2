// The username rules: the typed text's normal form, and which normal forms may be claimed.
#include "engine/text/username.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

TEST(Username, NormalFormTrimsAtsAndAsciiCaseOnly) {
  struct Case {
    std::string typed;
    std::string normal;
  };
  const std::vector<Case> cases = {
      {"  @@Alice_01 ", "alice_01"},
      {"\t\u00a0\u3000BOB\u2028\n", "bob"},      // Unicode white space around it
      {"@ alice", " alice"},                     // white space after the "@" stays
      {"a@b", "a@b"},                            // only leading "@"s go
      {"ÄLICE", "Älice"},                        // non-ASCII letters keep their case
      {"\xef\xbc\xa1lice", "\xef\xbc\xa1lice"},  // a full-width A is not folded to "a"
      {"\xd0\xb0lice", "\xd0\xb0lice"},          // nor a Cyrillic a
      {"@@@", ""},
      {"", ""},
      {"\xff Alice ", "\xff alice "},  // not UTF-8: not trimmed, and never claimable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_username(c.typed), c.normal) << c.typed;
  }
}

TEST(Username, ClaimableNamesFollowTheRulesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const std::optional<std::string> ok;
  const std::string invalid = "username_invalid";
  const std::string reserved = "username_reserved";
  const std::vector<Case> cases = {
      {"alice_01", ok},
      {"a.b_c", ok},
      {"007", ok},
      {"abc", ok},
      {std::string(20, 'a'), ok},
      {"ab", invalid},
      {std::string(21, 'a'), invalid},
      {"", invalid},
      {"_alice", invalid},
      {"alice.", invalid},
      {".alice", invalid},
      {"alice_", invalid},
      {"a..b", invalid},
      {"a._.b", ok},
      {"ali ce", invalid},
      {"ali-ce", invalid},
      {"Alice", invalid},  // validation never lowers case
      {"Admin", invalid},  // invalid before reserved
      {"admin.", invalid},
      {"\xd0\xb0" "dmin", invalid},    // a Cyrillic a in front
      {"\xef\xbd\x81" "dmin", invalid},  // a full-width a in front
      {"alic\xc3\xa9", invalid},
      {std::string("ali\0ce", 6), invalid},
      {"admin", reserved},
      {"no.reply", reserved},
      {"no_reply", reserved},
      {"signup", reserved},
      {"administrator", reserved},
      {"admin2", ok},
      {"myvellnoteid", reserved},
      {"vellnote", reserved},
      {"tessari.fan", reserved},
      {"x_tessari", reserved},
      {"vell.note", ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_username(c.name), c.want) << c.name;
  }
}

TEST(Username, EveryReservedNameIsReservedAndItsNeighboursAreNot) {
  const std::vector<std::string> names = {
      "admin", "administrator", "root", "system", "sysadmin", "support", "help", "helpdesk",
      "info", "security", "abuse", "postmaster", "webmaster", "hostmaster", "noreply",
      "no_reply", "no.reply", "official", "staff", "team", "teams", "moderator", "mod", "owner",
      "billing", "sales", "contact", "privacy", "legal", "api", "www", "mail", "email", "ftp",
      "null", "undefined", "none", "nobody", "everyone", "here", "all", "you", "anonymous",
      "guest", "user", "users", "test", "server", "bot", "invite", "invites", "notes", "note",
      "status", "settings", "account", "login", "signup"};
  ASSERT_EQ(names.size(), 58u);
  for (const std::string& name : names) {
    EXPECT_EQ(validate_username(name), "username_reserved") << name;
    // The list is of whole names: a longer name that holds one is claimable.
    EXPECT_EQ(validate_username(name + "1"), std::nullopt) << name;
    // Typed in capitals, the normal form is the reserved name again.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(validate_username(normalize_username("@" + upper)), "username_reserved") << name;
  }
}

}  // namespace
}  // namespace vell
