// Reading the team tables' rows, the markers of moved documents and one account's team records.
#include "engine/repo/team.hpp"

#include "engine/repo/page_meta.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/row_read.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

// The row readers take all their columns first and ask here once, so the single `ok` flag answers
// for the whole record and a half-read one never gets out.
template <class Record>
std::expected<Record, std::string> checked(const ColumnReader& r, Record record,
                                           std::string_view what) {
  if (!r.ok) return std::unexpected("fila de " + std::string(what) + " ilegible");
  return record;
}

constexpr std::string_view kMovedPrefix = "moved:";

}  // namespace

// The numbers are positions in `kMemberColumns`. `replace_space_members` writes in the same order,
// so a new column has to enter the constant, this reader and that insert together.
std::expected<MemberRow, std::string> read_member_row(const Stmt& row) {
  ColumnReader r{row};
  MemberRow m;
  m.space_id = r.text(0);
  m.user_id = r.text(1);
  m.role = r.text(2);
  m.name = r.opt_text(3);
  m.color = r.opt_text(4);
  m.sign_pub = r.text(5);
  m.joined_at = r.integer(6);
  m.added_by = r.opt_text(7);
  m.invite_id = r.opt_text(8);
  return checked(r, std::move(m), "member");
}

std::expected<TeamInviteRow, std::string> read_team_invite_row(const Stmt& row) {
  ColumnReader r{row};
  TeamInviteRow t;
  t.id = r.text(0);
  t.space_id = r.text(1);
  t.page_id = r.opt_text(2);
  t.role = r.text(3);
  t.created_by = r.text(4);
  t.created_at = r.integer(5);
  t.expires_at = r.integer(6);
  t.max_uses = r.integer(7);
  t.uses = r.integer(8);
  t.revoked_at = r.opt_integer(9);
  t.label = r.opt_text(10);
  return checked(r, std::move(t), "team_invite");
}

std::expected<DocShareRow, std::string> read_doc_share_row(const Stmt& row) {
  ColumnReader r{row};
  DocShareRow d;
  d.doc_id = r.text(0);
  d.user_id = r.text(1);
  d.role = r.text(2);
  d.added_by = r.text(3);
  d.added_at = r.integer(4);
  return checked(r, std::move(d), "doc_share");
}

std::expected<SharedDocRow, std::string> read_shared_doc_row(const Stmt& row) {
  ColumnReader r{row};
  SharedDocRow s;
  s.doc_id = r.text(0);
  s.space_id = r.text(1);
  s.role = r.text(2);
  s.added_by = r.opt_text(3);
  s.added_at = r.opt_integer(4);
  return checked(r, std::move(s), "shared_doc");
}

// Puts the two halves of a move back together. The pair "moved:d1" = "B", with "movedfrom:d1" =
// "A" in the store, gives {d1, A, B}: the target comes from the scanned pair, the origin from a
// second lookup.
std::optional<MovedDocEntry> moved_doc_entry(Db& db,
                                             const std::pair<std::string, std::string>& kv) {
  const auto& [key, value] = kv;
  // A "movedfrom:" key fails this test too, since it has an "f" where the prefix has its colon.
  if (!key.starts_with(kMovedPrefix)) return std::nullopt;
  std::string doc_id = key.substr(kMovedPrefix.size());
  std::optional<std::string> from = kv_get(db, "movedfrom:" + doc_id);
  if (!from) return std::nullopt;
  return MovedDocEntry{std::move(doc_id), std::move(*from), value};
}

SpaceNameIcon space_name_icon(Repo& repo, std::string_view space_id) {
  SpaceNameIcon out;
  auto stmt = repo.conn.cached("SELECT name, icon FROM space WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, space_id)) return out;
  DbResult<Step> step = stmt->step();
  if (step && *step == Step::Row) {
    // The two columns are read apart, so an unreadable name does not cost the icon. Both are taken
    // before the reset, because SQLite's column text does not outlive it.
    if (auto name = stmt->column_text_strict(0)) out.name = std::string(*name);
    out.icon = icon_from_column(stmt->column_text_strict(1));
  }
  // Stepping stopped at the first row, and SQLite keeps such a statement's read open until it is
  // reset.
  stmt->reset();
  return out;
}

bool space_row_exists(Repo& repo, std::string_view space_id) {
  auto stmt = repo.conn.cached("SELECT 1 FROM space WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, space_id)) return false;
  DbResult<Step> step = stmt->step();
  const bool found = step && *step == Step::Row;
  stmt->reset();
  return found;
}

// Reads the rows instead of asking SQL for a count, so that it agrees with the length of
// `space_members`: of three rows, one with a NULL `sign_pub`, it gives 2. A statement that cannot
// be prepared or bound gives 0.
size_t space_member_count(Repo& repo, std::string_view space_id) {
  static const std::string sql =
      "SELECT " + std::string(kMemberColumns) + " FROM member WHERE space_id = ?1";
  auto stmt = repo.conn.cached(sql);
  if (!stmt || !stmt->bind_text(1, space_id)) return 0;
  return collect_rows(*stmt, read_member_row).size();
}

// A page without shares still gets its pair, with an empty list, and an id given twice gets two. A
// prepare or bind error discards the pairs gathered so far, while a failing step only shortens
// that page's list.
std::expected<std::vector<PageShares>, std::string> page_share_rows(
    std::span<const std::string> page_ids, Repo& repo) {
  static const std::string sql =
      "SELECT " + std::string(kDocShareColumns) + " FROM doc_share WHERE doc_id = ?1";
  std::vector<PageShares> out;
  out.reserve(page_ids.size());
  for (const std::string& id : page_ids) {
    auto stmt = repo.conn.cached(sql);
    if (!stmt) return std::unexpected(stmt.error().short_text());
    if (auto bound = stmt->bind_text(1, id); !bound) {
      return std::unexpected(bound.error().short_text());
    }
    out.emplace_back(id, collect_rows(*stmt, read_doc_share_row));
  }
  return out;
}

// Looks up "tofu.u1" for user u1; the "sync2." part of the name is not added here.
std::optional<std::string> pinned_sign_key(Repo& repo, std::string_view user_id) {
  std::string key(kTofuPinPrefix);
  key += user_id;
  return sync2_kv_get(repo.conn, key);
}

namespace {

// `sql` must select `kMemberColumns` and take one parameter. A failed prepare or bind returns an
// empty list, which callers cannot tell from having no members.
std::vector<MemberRow> members_where(Repo& repo, const std::string& sql, std::string_view key) {
  auto stmt = repo.conn.cached(sql);
  if (!stmt || !stmt->bind_text(1, key)) return {};
  return collect_rows(*stmt, read_member_row);
}

// `body` between "SAVEPOINT w" and "RELEASE w"; any error rolls back to the savepoint.
template <class Body>
DbResult<void> in_savepoint_w(Repo& repo, Body&& body) {
  if (auto begun = repo.conn.exec("SAVEPOINT w"); !begun) return begun;
  DbResult<void> done = body();
  // ROLLBACK TO undoes the body's writes but leaves the savepoint itself on SQLite's stack. The
  // RELEASE after it takes it off; without that, a transaction begun by the savepoint would stay
  // open.
  if (!done) {
    // The first error is the one to report; a failed rollback adds nothing to it.
    (void)repo.conn.exec("ROLLBACK TO w");
    (void)repo.conn.exec("RELEASE w");
    return done;
  }
  if (auto released = repo.conn.exec("RELEASE w"); !released) return released;
  // Comes last, so that neither a failed body nor a failed release announces a change.
  repo_note_change(repo, RepoChange::team());
  return {};
}

}  // namespace

std::vector<MemberRow> space_members(Repo& repo, std::string_view space_id) {
  static const std::string sql =
      "SELECT " + std::string(kMemberColumns) + " FROM member WHERE space_id = ?1";
  return members_where(repo, sql, space_id);
}

std::vector<MemberRow> user_memberships(Repo& repo, std::string_view user_id) {
  static const std::string sql =
      "SELECT " + std::string(kMemberColumns) + " FROM member WHERE user_id = ?1";
  return members_where(repo, sql, user_id);
}

// The delete goes by `space_id` but each row is stored under its own `space_id`, so the two must
// agree for this to replace one space's members. An empty `rows` leaves the space without members.
DbResult<void> replace_space_members(Repo& repo, std::string_view space_id,
                                     std::span<const MemberRow> rows) {
  // `verified` is not in the column list, so rows written again get that column's default,
  // whatever they held before.
  static const std::string insert = "INSERT OR REPLACE INTO member(" +
                                    std::string(kMemberColumns) +
                                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  return in_savepoint_w(repo, [&]() -> DbResult<void> {
    if (auto d = repo.conn.run("DELETE FROM member WHERE space_id = ?1", space_id); !d) return d;
    for (const MemberRow& r : rows) {
      if (auto i = repo.conn.run(insert, r.space_id, r.user_id, r.role, r.name, r.color,
                                 r.sign_pub, r.joined_at, r.added_by, r.invite_id);
          !i)
        return i;
    }
    return {};
  });
}

// Existing shares of the document go first, so a user absent from `rows` loses the grant and an
// empty `rows` removes them all. The insert binds the argument `doc_id`, not the record's, which
// keeps the delete and the inserts on the same document.
DbResult<void> replace_doc_shares(Repo& repo, std::string_view doc_id,
                                  std::span<const DocShareRow> rows) {
  return in_savepoint_w(repo, [&]() -> DbResult<void> {
    if (auto d = repo.conn.run("DELETE FROM doc_share WHERE doc_id = ?1", doc_id); !d) return d;
    for (const DocShareRow& r : rows) {
      if (auto i = repo.conn.run(
              "INSERT OR REPLACE INTO doc_share(doc_id, user_id, role, added_by, added_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5)",
              doc_id, r.user_id, r.role, r.added_by, r.added_at);
          !i)
        return i;
    }
    return {};
  });
}

}  // namespace vell
