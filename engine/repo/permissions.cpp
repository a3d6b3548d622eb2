/*
 * Answers permission questions in two layers. The upper functions are pure rules on role and
 * permission texts, with the space roles ranked through role_level. The lower ones start from a
 * page or a space, get the account's role there from repo_space_role, and for a guest also read
 * the page's row in shared_doc. Page questions go through the page index to learn the space; a
 * page missing there passes the write check but fails the read check.
 */
#include "engine/repo/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "engine/repo/repo.hpp"

namespace vell {

namespace {

constexpr std::string_view kGuestRole = "guest";

bool role_only_reads(std::string_view role) { return role == "reader" || role == "commenter"; }

// The page's space when the index holds the page.
std::optional<std::string> indexed_space(Repo& repo, std::string_view page_id) {
  // Filled first, so that a page not found is one the index does not hold rather than one not
  // loaded yet.
  repo_ensure_page_index(repo);
  auto it = repo.page_index.by_id.find(page_id);
  if (it == repo.page_index.by_id.end()) return std::nullopt;
  return it->second.space_id;
}

// The role of the share that names the page; none without a readable row.
std::optional<std::string> share_role(Repo& repo, std::string_view page_id) {
  auto stmt = repo.conn.prepare("SELECT role FROM shared_doc WHERE doc_id = ?1");
  if (!stmt || !stmt->bind_text(1, page_id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  auto role = stmt->column_text_strict(0);
  if (!role) return std::nullopt;
  return std::string(*role);
}

// Smaller is stronger: "owner" is 0 and "reader" is 4. "guest" is not in the table and has no
// level.
std::optional<int> role_level(std::string_view role) {
  static constexpr std::string_view kRoles[] = {"owner", "admin", "editor", "commenter", "reader"};
  for (int i = 0; i < 5; ++i) {
    if (kRoles[i] == role) return i;
  }
  return std::nullopt;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> set) {
  return std::ranges::find(set, text) != set.end();
}

}  // namespace

bool role_at_least(std::string_view role, std::string_view needed) {
  auto have = role_level(role), need = role_level(needed);
  // Both texts need a level. "admin" (1) reaches "editor" (2) since 1 <= 2, while "guest" fails
  // even against "reader".
  return have && need && *have <= *need;
}

bool space_role_permits(std::string_view role, std::string_view permission) {
  if (permission == "own") return role == "owner";
  if (permission == "manage") return role_at_least(role, "admin");
  if (one_of(permission, {"write", "create_doc", "delete_doc"})) return role_at_least(role, "editor");
  if (permission == "comment") return role_at_least(role, "commenter");
  if (permission == "read") return role_at_least(role, "reader");
  return false;
}

bool share_role_permits(std::string_view share_role, std::string_view permission) {
  if (permission == "write") return share_role == "edit";
  if (permission == "comment") return one_of(share_role, {"edit", "comment"});
  if (permission == "read") return one_of(share_role, {"edit", "comment", "read"});
  return false;
}

bool admin_may_assign_role(std::string_view acting, std::string_view given) {
  return role_at_least(acting, "admin") && one_of(given, {"admin", "editor", "commenter", "reader"});
}

bool may_grant_role(std::string_view acting, std::string_view given, bool share_role) {
  // Here `share_role` is the flag, hiding the lookup function of the same name.
  if (!share_role) return admin_may_assign_role(acting, given);
  return role_at_least(acting, "admin") && one_of(given, {"edit", "comment", "read"});
}

bool admin_may_act_on(std::string_view acting, std::string_view target) {
  // An admin may act on another admin; the owner is out of reach even for an owner.
  return role_at_least(acting, "admin") && target != "owner";
}

bool roster_entry_allowed(std::string_view type, std::optional<std::string_view> author_role,
                          bool self) {
  if (!author_role) return false;
  if (one_of(type, {"add", "role", "rotate"})) return role_at_least(*author_role, "admin");
  // Any member but the owner may remove itself, a reader for instance; removing another takes at
  // least admin.
  if (type == "remove") return self ? *author_role != "owner" : role_at_least(*author_role, "admin");
  if (type == "profile") return self;
  return false;
}

bool invite_limits_ok(uint64_t ttl_ms, uint64_t max_uses) {
  // Both ends are included: 2592000000 ms is 30 × 86400000, and a zero lifetime or zero uses is
  // refused.
  return ttl_ms >= 1 && ttl_ms <= 2592000000ULL && max_uses >= 1 && max_uses <= 100;
}

bool space_role_may_edit(std::string_view role) {
  return !role_only_reads(role) && role != kGuestRole;
}

bool repo_guest_read_only(Repo& repo, std::string_view page_id, std::string_view role) {
  if (role != kGuestRole) return false;
  // An absent role compares unequal to "edit", so a missing share and a failed lookup both mean
  // read only.
  return share_role(repo, page_id) != "edit";
}

std::expected<void, std::string> require_page_writable(Repo& repo, std::string_view page_id) {
  const std::optional<std::string> space = indexed_space(repo, page_id);
  if (!space) return {};
  const std::string role = repo_space_role(repo, *space);
  if (role_only_reads(role) || repo_guest_read_only(repo, page_id, role)) {
    return std::unexpected(std::string(kReadOnlyRefusal));
  }
  return {};
}

std::expected<void, std::string> require_space_writable(Repo& repo, std::string_view space_id) {
  if (!space_role_may_edit(repo_space_role(repo, space_id))) {
    return std::unexpected(std::string(kReadOnlyRefusal));
  }
  return {};
}

std::expected<void, std::string> require_parent_writable(Repo& repo, const ParentRef& parent) {
  if (parent.kind == ParentKind::Space) return require_space_writable(repo, parent.id);
  return require_page_writable(repo, parent.id);
}

bool page_readable(Repo& repo, std::string_view page_id) {
  const std::optional<std::string> space = indexed_space(repo, page_id);
  if (!space) return false;
  // Every role but guest reads the whole space without a share query. For a guest the share's mere
  // presence counts, so "read" serves as well as "edit".
  if (repo_space_role(repo, *space) != kGuestRole) return true;
  return share_role(repo, page_id).has_value();
}

}  // namespace vell
