// Page templates. A template is an entry ["tpl", template id] = {"name", "k", "page"} in a
// space document, naming a template page: an ordinary page at the root of that space whose
// meta "template" is true (left out of live child lists, recents and reminders).
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

struct Repo;

// The listing's record; the raw register record of a space document carries the same name
// (listings.hpp), hence the namespace.
namespace templates {

struct TemplateEntry {
  std::string id;
  std::string space_id;
  std::string name;  // empty when the register holds no text "name"
  std::string page_id;
  std::optional<std::string> icon;  // the page's emoji icon; an attachment icon gives none
  friend bool operator==(const TemplateEntry&, const TemplateEntry&) = default;
};

}  // namespace templates

// Every order key a template is saved with.
inline constexpr std::string_view kTemplateOrderKey = "a0";

// Copies the page (title, icon, cover, source, blocks, attachments, tags; no children,
// reminder or trash mark, a new id) as a template page at the root of its space and registers
// it under `name`, which leaves the title alone. Returns the new template id. "página {id}"
// when the page cannot be read; a failing register edit leaves the template page, unlisted.
std::expected<std::string, std::string> repo_save_as_template(Repo& repo, std::string_view page_id,
                                                              std::string_view name);

// The templates of every listed space (guest spaces left out) whose page the index holds, by
// name in lower-case order; equal names keep the spaces' order, then the template ids' order.
std::vector<templates::TemplateEntry> repo_templates(Repo& repo);

// Clears every listed entry with the id and deletes its page for good with its subtree. An id
// that is not listed changes nothing; the first error ends it.
std::expected<void, std::string> repo_delete_template(Repo& repo, std::string_view template_id);

}  // namespace vell
