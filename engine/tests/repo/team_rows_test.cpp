// Row records of the team tables, the markers of moved documents, and an account's team
// records read from its repository.
#include "engine/repo/team.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

class TeamRowsTest : public RepoTest {
 protected:
  // Runs a query and hands its rows to one of the record readers. A row that the reader cannot
  // turn into a record is left out of the result instead of failing the query, so the size of the
  // result is the number of readable rows.
  template <class Read>
  auto rows(const std::string& sql, Read read) {
    auto stmt = db().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    return collect_rows(*stmt, read);
  }
};

TEST_F(TeamRowsTest, Members) {
  exec(
      "INSERT INTO member(space_id, user_id, role, name, color, sign_pub, joined_at, added_by, "
      "invite_id, verified) VALUES ('s', 'u1', 'owner', 'Ana', '#f00', 'k1', 5, 'u0', 'i1', 1)");
  exec("INSERT INTO member(space_id, user_id, role, sign_pub) VALUES ('s', 'u2', 'editor', 'k2')");
  // SQLite turns text into an integer only if it looks like a number. 'ayer' therefore stays text
  // in joined_at, and the row of u3 is dropped.
  exec(
      "INSERT INTO member(space_id, user_id, role, sign_pub, joined_at) VALUES ('s', 'u3', "
      "'reader', 'k3', 'ayer')");
  // The cast gives a value of type text whose single byte 0xFF is not valid UTF-8. The type alone
  // is not enough for the reader, so u4 is dropped too.
  exec(
      "INSERT INTO member(space_id, user_id, role, sign_pub) VALUES ('s', 'u4', 'reader', "
      "CAST(X'FF' AS TEXT))");
  exec("INSERT INTO member(space_id, user_id, role, sign_pub) VALUES ('s', 'u5', 'reader', 7)");
  // The reader takes columns by position, so the query has to use kMemberColumns, in its order.
  std::vector<MemberRow> got = rows(
      "SELECT " + std::string(kMemberColumns) + " FROM member ORDER BY user_id", read_member_row);
  // Three of the five rows read. A missing joining time becomes 0, while a missing name, color,
  // added_by or invite_id stays empty. The verified column is set for u1 but has no field in the
  // record.
  const std::vector<MemberRow> want = {
      {"s", "u1", "owner", "Ana", "#f00", "k1", 5, "u0", "i1"},
      {"s", "u2", "editor", std::nullopt, std::nullopt, "k2", 0, std::nullopt, std::nullopt},
      // An integer in a TEXT column is stored as text: that row reads.
      {"s", "u5", "reader", std::nullopt, std::nullopt, "7", 0, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

// Rows that no table constraint lets in, as a join or a view could still produce them.
TEST_F(TeamRowsTest, UnreadableRowsAreDropped) {
  struct Case {
    const char* what;
    std::string sql;
    size_t want;
  };
  // Selecting literals gets past the constraints and type conversions of the tables. The text '1'
  // thus stays text and is refused as a time, and 1.5 is refused because it is no integer. Where
  // two rows are joined by UNION ALL, one is good, which shows that a bad row does not take its
  // neighbour with it.
  const Case cases[] = {
      {"member without sign_pub",
       "SELECT 's', 'u', 'owner', NULL, NULL, NULL, 0, NULL, NULL UNION ALL "
       "SELECT 's', 'v', 'owner', NULL, NULL, 'k', 0, NULL, NULL",
       1},
      {"member with too few columns", "SELECT 's', 'u', 'owner', NULL, NULL, 'k', 0, NULL", 0},
      {"doc_share without added_by",
       "SELECT 'd', 'u', 'edit', NULL, 1 UNION ALL SELECT 'd', 'v', 'edit', 'w', 1", 1},
      {"doc_share with a text time", "SELECT 'd', 'u', 'edit', 'w', '1'", 0},
      {"team_invite with a blob role", "SELECT 'i', 's', NULL, X'00', 'u', 1, 2, 3, 0, NULL, NULL",
       0},
      {"shared_doc with a real time", "SELECT 'd', 's', 'view', NULL, 1.5", 0},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    std::string what = c.what;
    // The start of the case name picks the reader. A new case must begin with one of these four
    // prefixes, or no reader runs and n stays 0.
    if (what.starts_with("member")) n = rows(c.sql, read_member_row).size();
    if (what.starts_with("doc_share")) n = rows(c.sql, read_doc_share_row).size();
    if (what.starts_with("team_invite")) n = rows(c.sql, read_team_invite_row).size();
    if (what.starts_with("shared_doc")) n = rows(c.sql, read_shared_doc_row).size();
    EXPECT_EQ(n, c.want) << c.what;
  }
}

TEST_F(TeamRowsTest, Invitations) {
  exec(
      "INSERT INTO team_invite(id, space_id, page_id, role, created_by, created_at, expires_at, "
      "max_uses, uses, revoked_at, label) VALUES ('i1', 's', 'p1', 'editor', 'u', 10, 20, 3, 1, "
      "15, 'equipo')");
  // Leaves out all that may be missing: uses then reads as 0, and page_id, revoked_at and label
  // read as empty.
  exec(
      "INSERT INTO team_invite(id, space_id, role, created_by, created_at, expires_at, max_uses) "
      "VALUES ('i2', 's', 'reader', 'u', 11, 21, 1)");
  std::vector<TeamInviteRow> got =
      rows("SELECT " + std::string(kTeamInviteColumns) + " FROM team_invite ORDER BY id",
           read_team_invite_row);
  const std::vector<TeamInviteRow> want = {
      {"i1", "s", "p1", "editor", "u", 10, 20, 3, 1, 15, "equipo"},
      {"i2", "s", std::nullopt, "reader", "u", 11, 21, 1, 0, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(got[0].page_id) << "an invitation to one page";
  EXPECT_FALSE(got[1].page_id) << "an invitation to the whole space";
}

TEST_F(TeamRowsTest, SharesBothWays) {
  exec(
      "INSERT INTO doc_share(doc_id, user_id, role, added_by, added_at) VALUES ('d', 'u', "
      "'edit', 'yo', 7)");
  // Unlike a doc_share row, which is dropped without added_by, a shared_doc row is still read when
  // both added_by and added_at are missing.
  exec("INSERT INTO shared_doc(doc_id, space_id, role) VALUES ('d1', 's', 'view')");
  exec(
      "INSERT INTO shared_doc(doc_id, space_id, role, added_by, added_at) VALUES ('d2', 's', "
      "'edit', 'ana', 9)");
  // The extra parentheses around the expected vector are needed: the preprocessor does not treat
  // braces as grouping, so the commas inside would split the macro's arguments.
  EXPECT_EQ(rows("SELECT " + std::string(kDocShareColumns) + " FROM doc_share", read_doc_share_row),
            (std::vector<DocShareRow>{{"d", "u", "edit", "yo", 7}}));
  EXPECT_EQ(rows("SELECT " + std::string(kSharedDocColumns) + " FROM shared_doc ORDER BY doc_id",
                 read_shared_doc_row),
            (std::vector<SharedDocRow>{{"d1", "s", "view", std::nullopt, std::nullopt},
                                       {"d2", "s", "edit", "ana", 9}}));
}

TEST_F(TeamRowsTest, MovedDocumentsNeedBothEntries) {
  // Only d1 has both entries: "moved:" holds the destination s2 and "movedfrom:" the origin s1,
  // which gives the record {d1, s1, s2}. d2 has no origin and d3 no destination.
  kv_set(db(), "moved:d1", "s2");
  kv_set(db(), "movedfrom:d1", "s1");
  kv_set(db(), "moved:d2", "s3");
  kv_set(db(), "movedfrom:d3", "s1");
  std::vector<MovedDocEntry> got;
  // The colon belongs to the prefix: it keeps the "movedfrom:" keys out of the scan, so d3 is
  // never looked at.
  for (const auto& pair : kv_scan_prefix(db(), "moved:")) {
    if (auto entry = moved_doc_entry(db(), pair)) got.push_back(std::move(*entry));
  }
  EXPECT_EQ(got, (std::vector<MovedDocEntry>{{"d1", "s1", "s2"}}));
  // An incomplete pair is skipped by the reader, not cleaned up.
  EXPECT_EQ(kv_get(db(), "moved:d2"), "s3") << "the entry stays";
  // d1 has both entries, but a pair whose key does not begin with "moved:" yields nothing.
  EXPECT_FALSE(moved_doc_entry(db(), {"otra:d1", "s2"}));
}

// ---- One account's team records ------------------------------------------------------------

TEST_F(TeamRowsTest, SpaceRowNameIconAndMembers) {
  exec(
      "INSERT INTO space(id, kind, role, epoch, name, icon) VALUES "
      "('full', 'team', 'owner', 0, 'Ventas', '{\"emoji\":\"🙂\"}'), "
      "('bare', 'team', 'reader', 0, NULL, NULL), "
      "('odd', 'team', 'reader', 0, 7, 'not json')");
  // The third member of "full" does not read: its joining time is no integer.
  exec(
      "INSERT INTO member(space_id, user_id, role, sign_pub, joined_at) VALUES "
      "('full', 'u1', 'owner', 'k1', 1), ('full', 'u2', 'editor', 'k2', 2), "
      "('full', 'u3', 'reader', 'k3', 'ayer'), ('bare', 'u1', 'owner', 'k1', 1)");
  // The cases keep "no such space" apart from "a space with nothing filled in": "bare" and "none"
  // both give no name and no icon, and only exists and the member count differ.
  struct Case {
    std::string space;
    bool exists;
    std::optional<std::string> name;
    std::optional<std::string> emoji;
    size_t members;
  } cases[] = {
      {"full", true, "Ventas", "🙂", 2},
      {"bare", true, std::nullopt, std::nullopt, 1},
      // An integer in a TEXT column reads as text; an icon that is no JSON is none.
      {"odd", true, "7", std::nullopt, 0},
      {"none", false, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.space);
    EXPECT_EQ(space_row_exists(repo(), c.space), c.exists);
    SpaceNameIcon got = space_name_icon(repo(), c.space);
    EXPECT_EQ(got.name, c.name);
    // Reduces the icon to its text, so that a missing icon and an emoji can be compared in one
    // check.
    EXPECT_EQ(got.icon ? std::optional<std::string>(got.icon->text) : std::nullopt, c.emoji);
    // Counts readable members, not rows: "full" has three rows, but u3 has a text joining time, so
    // the result is 2.
    EXPECT_EQ(space_member_count(repo(), c.space), c.members);
  }
}

TEST_F(TeamRowsTest, PageSharesOnePairPerIdInInputOrder) {
  exec(
      "INSERT INTO doc_share(doc_id, user_id, role, added_by, added_at) VALUES "
      "('p1', 'u1', 'edit', 'me', 5), ('p2', 'u2', 'view', 'me', 6)");
  // An id without shares and a repeated id are both included on purpose. The result has one pair
  // for each input position, four here, so a caller can match the two lists by index; "nobody"
  // gets an empty list instead of being left out.
  const std::vector<std::string> ids = {"p2", "nobody", "p1", "p2"};
  auto got = page_share_rows(ids, repo());
  ASSERT_TRUE(got) << got.error();
  const std::vector<PageShares> want = {
      {"p2", {{"p2", "u2", "view", "me", 6}}},
      {"nobody", {}},
      {"p1", {{"p1", "u1", "edit", "me", 5}}},
      {"p2", {{"p2", "u2", "view", "me", 6}}},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(TeamRowsTest, OnlyAnAcceptedPinIsTheUsersKey) {
  // Just the character before the user id tells the two kinds of key apart: '.' marks an accepted
  // key and '!' a pending one. With both present for "ana", the accepted value is returned as it
  // was stored.
  kv_set(db(), "sync2.tofu.ana", "YW5h");
  kv_set(db(), "sync2.tofu!ana", "bnVldmE=");
  kv_set(db(), "sync2.tofu!luis", "bHVpcw==");
  kv_set(db(), "tofu.bea", "YmVh");
  struct Case {
    const char* user;
    std::optional<std::string> key;
  } cases[] = {
      {"ana", "YW5h"},         // the pending key does not count
      {"luis", std::nullopt},  // only a pending key
      {"bea", std::nullopt},   // outside the sync engine's keys
      {"ANA", std::nullopt},   // ids compare as bytes
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pinned_sign_key(repo(), c.user), c.key) << c.user;
}

// A failure after "SAVEPOINT w" leaves the rows as they were and queues no notice.
TEST_F(TeamRowsTest, ReplacingMembersIsWholeOrNothing) {
  // Builds a member of space "s" with the same key throughout, so the rows differ only in user and
  // role.
  auto row = [](std::string user, std::string role) {
    return MemberRow{"s", std::move(user), std::move(role), std::nullopt, std::nullopt, "k",
                     0,   std::nullopt,    std::nullopt};
  };
  const std::vector<MemberRow> first = {row("u1", "owner"), row("u2", "editor")};
  // Empties the queue first, so the next check sees exactly what the replacement queues: one team
  // notice for the whole set, not one per row.
  repo_take_changes(repo());
  ASSERT_TRUE(replace_space_members(repo(), "s", first));
  ASSERT_EQ(repo_take_changes(repo()), std::vector<RepoChange>{RepoChange::team()});
  EXPECT_EQ(space_members(repo(), "s"), first);

  // Makes the insertion fail halfway. RAISE(ABORT) undoes only the statement that fired the
  // trigger, so what the replacement had already written goes away only if the savepoint is rolled
  // back.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON member WHEN NEW.user_id = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // "u3" comes before "boom" so that one new row is already in when the failure comes. If the
  // replacement were not undone as a whole, "u3" would show up in the next check.
  auto r = replace_space_members(repo(), "s", std::vector<MemberRow>{row("u3", "reader"),
                                                                     row("boom", "reader")});
  ASSERT_FALSE(r);
  EXPECT_EQ(space_members(repo(), "s"), first);
  EXPECT_TRUE(repo_take_changes(repo()).empty());
  // The same state seen from the user's side: u2 was not in the refused list, yet keeps the
  // membership.
  EXPECT_EQ(user_memberships(repo(), "u2"), std::vector<MemberRow>{first[1]});

  // Shares are stored under the document given, whatever their records name.
  ASSERT_TRUE(replace_doc_shares(repo(), "d1",
                                 std::vector<DocShareRow>{{"other", "u9", "read", "u1", 4}}));
  auto shares = page_share_rows(std::vector<std::string>{"d1"}, repo());
  ASSERT_TRUE(shares);
  // The input record named "other" and comes back under "d1". One id was asked for, so front() is
  // its pair.
  EXPECT_EQ(shares->front().second, (std::vector<DocShareRow>{{"d1", "u9", "read", "u1", 4}}));
}

}  // namespace
}  // namespace vell::testing
