// Who may edit and read pages and spaces, by the account's role and the page's share.
#include "engine/repo/permissions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/repo/repo.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

class PermissionsTest : public RepoTest {
 protected:
  // A page at the root of a new team space where the account has `role`, shared with the
  // account as `share` when one is given.
  std::string page_as(std::string_view space, std::string_view role,
                      std::optional<std::string_view> share) {
    // The space must be new on each call, as the role is given when it is created. The page is
    // made even for roles that may not edit, so that their rights on it can be asked.
    EXPECT_TRUE(repo_create_space(repo(), space, "team", role, std::string("T"), std::nullopt));
    std::string page = make_page("t", ParentRef{ParentKind::Space, std::string(space)});
    if (share) {
      // The row is inserted directly. Without a share there is no row, which is how a guest ends
      // up with no rights at all.
      auto r = db().run("INSERT INTO shared_doc(doc_id, space_id, role) VALUES (?1, ?2, ?3)", page,
                        space, *share);
      EXPECT_TRUE(r) << r.error().text();
    }
    return page;
  }
};

// The space role decides first, and a share adds rights to a guest alone. A reader with an "edit"
// share still can't write, whereas a guest with the same share may write the page but not the
// space.
TEST_F(PermissionsTest, EachRoleAndShareGivesItsRights) {
  struct Case {
    std::string_view role;
    std::optional<std::string_view> share;
    bool page_writable;
    bool space_writable;
    bool readable;
  } cases[] = {
      {"owner", std::nullopt, true, true, true},
      {"admin", std::nullopt, true, true, true},
      {"editor", std::nullopt, true, true, true},
      // An editor's page stays editable whatever share names it.
      {"editor", "view", true, true, true},
      {"reader", std::nullopt, false, false, true},
      {"commenter", std::nullopt, false, false, true},
      {"reader", "edit", false, false, true},
      {"guest", std::nullopt, false, false, false},
      {"guest", "view", false, false, true},
      {"guest", "comment", false, false, true},
      {"guest", "edit", true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + std::string(c.share.value_or("-")));
    // Numbered so that every case gets its own space and its role is not mixed with an earlier
    // one.
    const std::string space = "space-" + std::to_string(n++);
    const std::string page = page_as(space, c.role, c.share);

    auto page_check = require_page_writable(repo(), page);
    EXPECT_EQ(page_check.has_value(), c.page_writable);
    if (!page_check) {
      EXPECT_EQ(page_check.error(), kReadOnlyRefusal);
    }
    auto space_check = require_space_writable(repo(), space);
    EXPECT_EQ(space_check.has_value(), c.space_writable);
    if (!space_check) {
      EXPECT_EQ(space_check.error(), kReadOnlyRefusal);
    }
    // The plain rule on the role's name must agree with the check that looks the role up in the
    // repository.
    EXPECT_EQ(space_role_may_edit(c.role), c.space_writable);

    // Under a page the page's rule holds, at a space root the space's.
    EXPECT_EQ(require_parent_writable(repo(), ParentRef{ParentKind::Page, page}).has_value(),
              c.page_writable);
    EXPECT_EQ(require_parent_writable(repo(), ParentRef{ParentKind::Db, page}).has_value(),
              c.page_writable);
    EXPECT_EQ(require_parent_writable(repo(), ParentRef{ParentKind::Space, space}).has_value(),
              c.space_writable);

    EXPECT_EQ(page_readable(repo(), page), c.readable);
    // Answers for guests alone: a reader gives false here although the page is not writable. A
    // guest without a share compares as different from "edit" and so counts as read-only.
    EXPECT_EQ(repo_guest_read_only(repo(), page, c.role),
              c.role == "guest" && c.share != std::optional<std::string_view>("edit"));
  }
}

// The page opener marks a page read-only by the same rule the commands refuse by.
TEST_F(PermissionsTest, APageOpensReadOnlyExactlyWhenItMayNotBeEdited) {
  struct Case {
    std::string_view role;
    std::optional<std::string_view> share;
  } cases[] = {{"owner", std::nullopt}, {"reader", std::nullopt}, {"commenter", std::nullopt},
               {"guest", "view"},       {"guest", "edit"},        {"editor", std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string page = page_as("open-" + std::to_string(n++), c.role, c.share);
    // Two layers: the result says whether the page could be opened, and the value inside is its
    // read-only flag.
    auto read_only = repo_page_view(repo(), page);
    ASSERT_TRUE(read_only) << read_only.error();
    // Compared with the other check rather than with a table, so the test holds the two together
    // even if the rights of a role change.
    EXPECT_EQ(*read_only, !require_page_writable(repo(), page).has_value()) << c.role;
  }
}

TEST_F(PermissionsTest, UnknownPagesAndSpacesAndFailedLookups) {
  // The personal space is the account's even without its row; any other space without one is
  // a reader's.
  EXPECT_TRUE(require_space_writable(repo(), repo().personal_space));
  EXPECT_FALSE(require_space_writable(repo(), "no-such-space"));
  // A page the index does not hold is left to the caller's own refusal, and is nobody's to read.
  EXPECT_TRUE(require_page_writable(repo(), "no-such-page"));
  EXPECT_FALSE(page_readable(repo(), "no-such-page"));

  const std::string mine = make_page("mine");
  EXPECT_TRUE(require_page_writable(repo(), mine));
  EXPECT_TRUE(page_readable(repo(), mine));

  // A share table that cannot be read grants a guest nothing.
  const std::string shared = page_as("s-guest", "guest", "edit");
  // Asserted first, because the refusals below prove something only if the share did grant editing
  // before.
  ASSERT_TRUE(require_page_writable(repo(), shared));
  // Renaming keeps the row but makes queries on the old name fail, which tests a failed lookup and
  // not a missing share.
  exec("ALTER TABLE shared_doc RENAME TO shared_gone");
  EXPECT_FALSE(require_page_writable(repo(), shared));
  EXPECT_FALSE(page_readable(repo(), shared));
  // The account's own page does not depend on the share table, so it stays readable.
  EXPECT_TRUE(page_readable(repo(), mine));
}

}  // namespace
}  // namespace vell::testing

namespace vell {
namespace {

// A guest gets nothing from the space, not even "read"; what a guest may do comes from a share.
// Names are matched with their case, so "Owner" has no rights, and the unknown permission "fly" is
// refused even to the owner.
TEST(PermissionRules, SpaceRolesAgainstEveryPermission) {
  // Columns: owner, admin, editor, commenter, reader, guest, "Owner".
  const char* roles[] = {"owner", "admin", "editor", "commenter", "reader", "guest", "Owner"};
  struct Row {
    std::string_view permission;
    const char* want;  // one letter per role: y or n
  };
  const Row rows[] = {{"own", "ynnnnnn"},        {"manage", "yynnnnn"},
                      {"write", "yyynnnn"},      {"create_doc", "yyynnnn"},
                      {"delete_doc", "yyynnnn"}, {"comment", "yyyynnn"},
                      {"read", "yyyyynn"},       {"fly", "nnnnnnn"}};
  for (const Row& r : rows) {
    // The index picks both the role and its letter, so a new role needs a letter in each row and a
    // higher bound here.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(space_role_permits(roles[i], r.permission), r.want[i] == 'y')
          << roles[i] << " " << r.permission;
    }
  }
}

// A share covers the content of a page and not its existence: "delete_doc" is refused even to
// "edit". "editor" is a space role and grants nothing as a share.
TEST(PermissionRules, ShareRolesAgainstEveryPermission) {
  const char* roles[] = {"edit", "comment", "read", "editor"};
  struct Row {
    std::string_view permission;
    const char* want;
  };
  const Row rows[] = {{"write", "ynnn"}, {"comment", "yynn"}, {"read", "yyyn"},
                      {"delete_doc", "nnnn"}};
  for (const Row& r : rows) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(share_role_permits(roles[i], r.permission), r.want[i] == 'y')
          << roles[i] << " " << r.permission;
    }
  }
}

// Space roles and share roles are separate sets, chosen by the flag: an admin may give "edit" as a
// share but not as a space role, and "editor" the other way round is refused. Ownership can't be
// given, even by an owner.
TEST(PermissionRules, WhoMayHandOutWhichRole) {
  struct Case {
    std::string_view acting, given;
    bool share, want;
  };
  const Case cases[] = {
      {"owner", "owner", false, false},  {"owner", "admin", false, true},
      {"admin", "admin", false, true},   {"admin", "reader", false, true},
      {"editor", "reader", false, false}, {"owner", "guest", false, false},
      {"admin", "edit", true, true},     {"admin", "editor", true, false},
      {"editor", "read", true, false},   {"owner", "comment", true, true},
      {"admin", "edit", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_grant_role(c.acting, c.given, c.share), c.want)
        << c.acting << " " << c.given << " " << c.share;
    // admin_may_assign_role has no share flag, so it is compared for space roles only.
    if (!c.share) {
      EXPECT_EQ(admin_may_assign_role(c.acting, c.given), c.want);
    }
  }
  EXPECT_TRUE(admin_may_act_on("admin", "editor"));
  EXPECT_FALSE(admin_may_act_on("admin", "owner"));
  EXPECT_FALSE(admin_may_act_on("editor", "reader"));
}

// The author is given by role, and none means that no role is known, which is refused. Removing
// someone else takes an owner or admin; a reader may remove themselves, an owner may not. A
// profile is written by its own member, so even an owner can't write another's.
TEST(PermissionRules, WhoMayWriteWhichRosterEntry) {
  struct Case {
    std::string_view type;
    std::optional<std::string_view> author;
    bool self, want;
  };
  const Case cases[] = {
      {"add", "admin", false, true},     {"add", "editor", false, false},
      {"role", "owner", false, true},    {"rotate", "admin", true, true},
      {"rotate", "reader", true, false}, {"remove", "owner", true, false},
      {"remove", "reader", true, true},  {"remove", "reader", false, false},
      {"remove", "admin", false, true},  {"profile", "owner", false, false},
      {"profile", "reader", true, true}, {"genesis", "owner", true, false},
      {"add", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roster_entry_allowed(c.type, c.author, c.self), c.want)
        << c.type << " " << c.author.value_or("-") << " " << c.self;
  }
}

// Both limits include their ends: the first argument runs from 1 to 2592000000, the second from 1
// to 100. Zero is refused for either, and one bad value is enough to fail the pair.
TEST(PermissionRules, InvitationLimits) {
  EXPECT_TRUE(invite_limits_ok(2592000000ULL, 100));
  EXPECT_TRUE(invite_limits_ok(1, 1));
  EXPECT_FALSE(invite_limits_ok(0, 1));
  EXPECT_FALSE(invite_limits_ok(2592000001ULL, 1));
  EXPECT_FALSE(invite_limits_ok(1000, 0));
  EXPECT_FALSE(invite_limits_ok(1000, 101));
}

}  // namespace
}  // namespace vell
