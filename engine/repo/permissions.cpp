#include "engine/repo/permissions.hpp"

#include <optional>

#include "engine/repo/repo.hpp"

namespace vell {

namespace {

constexpr std::string_view kGuestRole = "guest";

bool role_only_reads(std::string_view role) { return role == "reader" || role == "commenter"; }

// The page's space when the index holds the page.
std::optional<std::string> indexed_space(Repo& repo, std::string_view page_id) {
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

}  // namespace

bool space_role_may_edit(std::string_view role) {
  return !role_only_reads(role) && role != kGuestRole;
}

bool repo_guest_read_only(Repo& repo, std::string_view page_id, std::string_view role) {
  if (role != kGuestRole) return false;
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
  if (repo_space_role(repo, *space) != kGuestRole) return true;
  return share_role(repo, page_id).has_value();
}

}  // namespace vell
