// The rows of the team tables (`member`, `team_invite`, `doc_share`, `shared_doc`) as plain
// records, and the markers of documents that moved between spaces. Readers take the columns
// by position: every query that yields one of these records selects the matching column list
// below, in that order. A row that does not read (a missing column, NULL where a value is
// required, another storage class, text that is not UTF-8) is dropped by `collect_rows`.
//
// Then the reads of one account's team records that the commands answer with: a space's row,
// its members, the shares of pages and the signing keys pinned for other users. They REQUIRE
// the account's repository lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/page_view.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

struct Repo;

inline constexpr std::string_view kMemberColumns =
    "space_id, user_id, role, name, color, sign_pub, joined_at, added_by, invite_id";
inline constexpr std::string_view kTeamInviteColumns =
    "id, space_id, page_id, role, created_by, created_at, expires_at, max_uses, uses, revoked_at, "
    "label";
inline constexpr std::string_view kDocShareColumns = "doc_id, user_id, role, added_by, added_at";
inline constexpr std::string_view kSharedDocColumns = "doc_id, space_id, role, added_by, added_at";

// A member of a space. The table's `verified` column is not read.
struct MemberRow {
  std::string space_id;
  std::string user_id;
  std::string role;  // SpaceRole
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::string sign_pub;
  int64_t joined_at = 0;
  std::optional<std::string> added_by;
  std::optional<std::string> invite_id;
  friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

// An invitation created in this workspace; with `page_id` it invites to that page only.
struct TeamInviteRow {
  std::string id;
  std::string space_id;
  std::optional<std::string> page_id;
  std::string role;
  std::string created_by;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  int64_t max_uses = 0;
  int64_t uses = 0;
  std::optional<int64_t> revoked_at;
  std::optional<std::string> label;
  friend bool operator==(const TeamInviteRow&, const TeamInviteRow&) = default;
};

// A grant of one document to one user, kept by the granting side.
struct DocShareRow {
  std::string doc_id;
  std::string user_id;
  std::string role;  // ShareRole
  std::string added_by;
  int64_t added_at = 0;
  friend bool operator==(const DocShareRow&, const DocShareRow&) = default;
};

// A document that others shared with this user.
struct SharedDocRow {
  std::string doc_id;
  std::string space_id;
  std::string role;  // ShareRole
  std::optional<std::string> added_by;
  std::optional<int64_t> added_at;
  friend bool operator==(const SharedDocRow&, const SharedDocRow&) = default;
};

// A document that moved to another space: the entries "moved:" + id and "movedfrom:" + id.
struct MovedDocEntry {
  std::string doc_id;
  std::string moved_from;
  std::string moved;
  friend bool operator==(const MovedDocEntry&, const MovedDocEntry&) = default;
};

// The current row of a statement; an error names the unreadable record.
std::expected<MemberRow, std::string> read_member_row(const Stmt& row);
std::expected<TeamInviteRow, std::string> read_team_invite_row(const Stmt& row);
std::expected<DocShareRow, std::string> read_doc_share_row(const Stmt& row);
std::expected<SharedDocRow, std::string> read_shared_doc_row(const Stmt& row);

// Every row of a bound statement, in SQLite's order, through `read`; unreadable rows are
// dropped and a failing step ends the list.
template <class Read>
auto collect_rows(Stmt& stmt, Read&& read) {
  using Record = typename std::invoke_result_t<Read&, const Stmt&>::value_type;
  std::vector<Record> out;
  while (true) {
    DbResult<Step> step = stmt.step();
    if (!step || *step == Step::Done) break;
    if (auto record = read(std::as_const(stmt))) out.push_back(std::move(*record));
  }
  return out;
}

// For one pair of a scan of "moved:": the record, or none when the key lacks the prefix or no
// "movedfrom:" entry can be read for the document.
std::optional<MovedDocEntry> moved_doc_entry(Db& db, const std::pair<std::string, std::string>& kv);

// ---- One account's team records ------------------------------------------------------------

// Name and icon as the space table holds them; a missing row, an unreadable column or icon
// give none for that part.
struct SpaceNameIcon {
  std::optional<std::string> name;
  std::optional<IconValue> icon;
};
SpaceNameIcon space_name_icon(Repo& repo, std::string_view space_id);
// Whether the space table has a row for the space; false when the lookup fails.
bool space_row_exists(Repo& repo, std::string_view space_id);
// The readable member rows of the space.
size_t space_member_count(Repo& repo, std::string_view space_id);

using PageShares = std::pair<std::string, std::vector<DocShareRow>>;

// One pair per id, in input order, with the stored shares of that document in the order the
// table gives them. Unreadable rows are dropped; an error when the statement cannot be had.
std::expected<std::vector<PageShares>, std::string> page_share_rows(
    std::span<const std::string> page_ids, Repo& repo);

// The member rows of a space, and of a user in every space; unreadable rows are left out and
// a failing read gives what was read.
std::vector<MemberRow> space_members(Repo& repo, std::string_view space_id);
std::vector<MemberRow> user_memberships(Repo& repo, std::string_view user_id);

// The writers below replace a set of rows inside "SAVEPOINT w": an error after it rolls back to
// it (rows as before, no notice) and is returned; on success the notice Team is queued.
DbResult<void> replace_space_members(Repo& repo, std::string_view space_id,
                                     std::span<const MemberRow> rows);
// The shares of one document, each stored under `doc_id` whatever its record names.
DbResult<void> replace_doc_shares(Repo& repo, std::string_view doc_id,
                                  std::span<const DocShareRow> rows);

// Under "sync2.", followed by a user id: the signing key this account pinned for that user
// on first use. A changed key waiting for acceptance lives under "tofu!" and does not count.
inline constexpr std::string_view kTofuPinPrefix = "tofu.";
// The pinned key of the user, or none when there is none or the read fails.
std::optional<std::string> pinned_sign_key(Repo& repo, std::string_view user_id);

}  // namespace vell
