// Who may write what in an account's repository: the one place that answers, from the space
// roles and the page shares, whether the account may edit a page, a space, or add pages under
// a parent, and whether it may read a page at all. Every command family and the page opener ask
// here; none derives a rule of its own.
//
// Roles: "owner", "admin" and "editor" write; "reader" and "commenter" only read; a "guest"
// sees only the pages shared with it (`shared_doc`) and writes only those shared for editing.
// A lookup that fails never grants a right.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/page_view.hpp"

namespace vell {

struct Repo;

// ---- the rules ----------------------------------------------------------------------------
// Pure and exact: roles, share roles and permission names are compared byte for byte, and a
// text outside the tables grants nothing.

// "owner" > "admin" > "editor" > "commenter" > "reader"; any other text ("guest" too) reaches
// nothing.
bool role_at_least(std::string_view role, std::string_view needed);
// Space role × "own", "manage", "write", "create_doc", "delete_doc", "comment", "read".
bool space_role_permits(std::string_view role, std::string_view permission);
// Page-share role ("edit", "comment", "read") × "write", "comment", "read".
bool share_role_permits(std::string_view share_role, std::string_view permission);
// At least admin, handing out "admin", "editor", "commenter" or "reader" (never "owner").
bool admin_may_assign_role(std::string_view acting, std::string_view given);
// With `share_role`: at least admin, granting "edit", "comment" or "read"; else
// `admin_may_assign_role`.
bool may_grant_role(std::string_view acting, std::string_view given, bool share_role);
// At least admin, and the target is not the owner.
bool admin_may_act_on(std::string_view acting, std::string_view target);
// Whether a member with `author_role` (none: not a member) may write a roster entry of `type`
// about itself (`self`) or another.
bool roster_entry_allowed(std::string_view type, std::optional<std::string_view> author_role,
                          bool self);
// A new invitation's limits: 1 ms to 30 days, 1 to 100 uses.
bool invite_limits_ok(uint64_t ttl_ms, uint64_t max_uses);

// The refusal of every write to a page or space the account may only read.
inline constexpr std::string_view kReadOnlyRefusal = "read_only";

// The space roles that allow writing the space itself: every role but "reader", "commenter"
// and "guest".
bool space_role_may_edit(std::string_view role);
// For `role` "guest": whether the page reaches the guest through anything but an edit share
// (no share, another share, or a share that cannot be read). False for every other role.
bool repo_guest_read_only(Repo& repo, std::string_view page_id, std::string_view role);

// "read_only" when the account may not edit the page: its space's role is "reader" or
// "commenter", or it is a guest without an edit share of the page. A page the index does not
// hold passes (the caller refuses it with its own text). A locked page stays its owner's to
// unlock, so the lock is not looked at here.
std::expected<void, std::string> require_page_writable(Repo& repo, std::string_view page_id);
// "read_only" unless the account's role in the space lets it edit the space itself.
std::expected<void, std::string> require_space_writable(Repo& repo, std::string_view space_id);
// A new or moved page under `parent`: the parent page's rule, or the space's for a space root.
std::expected<void, std::string> require_parent_writable(Repo& repo, const ParentRef& parent);

// Whether the account may read the page: the page index holds it and, when the account is a
// guest of its space, a share names it.
bool page_readable(Repo& repo, std::string_view page_id);

}  // namespace vell
