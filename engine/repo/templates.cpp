/*
 * Saves pages as templates, lists them and deletes them. Saving copies the page into a new
 * template page and then registers that page's id in the space document. Listing goes the other
 * way: it walks the space documents, keeps the entries whose page is in the page index and sorts
 * them by name. Deletion works from that listing, so it reaches only what the listing shows.
 */
#include "engine/repo/templates.hpp"

#include <algorithm>
#include <utility>

#include "crdt/fractional.hpp"
#include "crdt/ids.hpp"
#include "crdt/path.hpp"
#include "engine/repo/listings.hpp"
#include "engine/text/fold.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/trash.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

// A space's document is stored under the space's own id, hence the same value twice.
DocTarget space_doc(std::string_view space_id) {
  return DocTarget{space_id, space_id, "space", /*create=*/true};
}

// The entries of one space document whose page the index holds, in template id order.
void collect_entries(Repo& repo, const std::string& space_id, const DocState& doc,
                     std::vector<templates::TemplateEntry>& out) {
  // `out` may already hold other spaces' entries. Sorting from here on leaves them in place, which
  // keeps the spaces in order for equal names.
  const size_t first = out.size();
  RegisterCursor cursor(doc);
  while (std::optional<TemplateEntry> reg = next_template_entry(cursor)) {
    const JsonValue* page = reg->value.is_object() ? reg->value.get("page") : nullptr;
    const std::string* page_id = page ? page->as_string() : nullptr;
    if (!page_id) continue;
    auto indexed = repo.page_index.by_id.find(*page_id);
    if (indexed == repo.page_index.by_id.end()) continue;
    templates::TemplateEntry entry;
    // Only the id is moved out; `page_id` and the name still point into `reg->value`.
    entry.id = std::move(reg->id);
    entry.space_id = space_id;
    if (const JsonValue* name = reg->value.get("name"); name && name->as_string()) {
      entry.name = *name->as_string();
    }
    entry.page_id = *page_id;
    const std::optional<IconValue>& icon = indexed->second.icon;
    if (icon && icon->kind == IconValue::Kind::Emoji) entry.icon = icon->text;
    out.push_back(std::move(entry));
  }
  // The register map has no order of its own; ids make equal names list the same every time.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const templates::TemplateEntry& a, const templates::TemplateEntry& b) {
              return a.id < b.id;
            });
}

}  // namespace

std::expected<std::string, std::string> repo_save_as_template(Repo& repo, std::string_view page_id,
                                                              std::string_view name) {
  std::optional<PageSpec> tree = repo_page_tree(repo, page_id, false);
  if (!tree) return std::unexpected("página " + std::string(page_id));
  // The personal space is the fallback for a page that was read but has no index entry.
  std::string space = repo.personal_space;
  if (auto it = repo.page_index.by_id.find(page_id); it != repo.page_index.by_id.end()) {
    space = it->second.space_id;
  }

  // Fields are carried over one by one, so a field added to `PageSpec` stays out of templates
  // until it is named here.
  PageSpec spec;
  spec.title = std::move(tree->title);
  spec.icon = std::move(tree->icon);
  spec.cover = std::move(tree->cover);
  spec.source_url = std::move(tree->source_url);
  spec.blocks = std::move(tree->blocks);
  spec.attachments = std::move(tree->attachments);
  spec.tags = std::move(tree->tags);
  tree.reset();
  // The page has to exist first, because the register stores its id.
  auto template_page = repo_create_page_tree(repo, ParentRef{ParentKind::Space, space}, spec, true);
  if (!template_page) return template_page;

  std::string template_id = new_uuid_v4();
  // With no neighbours given, the key does not depend on the templates already there. The listing
  // sorts by name and never looks at it.
  auto key = key_between(std::nullopt, std::nullopt);
  const std::string order_key = key ? std::string(*key) : std::string(kTemplateOrderKey);
  auto done = repo_edit_doc(repo, space_doc(space), [&](PageEditor& editor) {
    edit_save_template(editor, template_id, name, order_key, *template_page);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return template_id;
}

std::vector<templates::TemplateEntry> repo_templates(Repo& repo) {
  repo_ensure_page_index(repo);
  std::vector<templates::TemplateEntry> out;
  for (const SpaceListEntry& space : repo_spaces(repo)) {
    // An open space document is read in place from its editor. Others are checked out and must be
    // checked in again after reading; one that cannot be had is skipped without ending the
    // listing.
    if (auto open = repo.open_pages.find(space.id); open != repo.open_pages.end()) {
      collect_entries(repo, space.id, open->second.editor.doc, out);
      continue;
    }
    auto checked_out = repo_checkout_doc(repo, space.id);
    if (!checked_out || !*checked_out) continue;
    collect_entries(repo, space.id, **checked_out, out);
    repo_checkin_doc(repo, space.id, std::move(**checked_out));
  }

  // Each name is lowered once and paired with its position. "beta", "Alpha", "alpha" become (beta,
  // 0), (alpha, 1), (alpha, 2), and the stable sort gives positions 1, 2, 0.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(lower_case_text(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<templates::TemplateEntry> sorted;
  sorted.reserve(out.size());
  for (const auto& [_, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::expected<void, std::string> repo_delete_template(Repo& repo, std::string_view template_id) {
  for (const templates::TemplateEntry& entry : repo_templates(repo)) {
    if (entry.id != template_id) continue;
    // The entry goes before the page. The listing needs the page in the index, so an entry left
    // behind after its page could not be found by a later call.
    auto cleared = repo_edit_doc(repo, space_doc(entry.space_id), [&](PageEditor& editor) {
      editor_set(editor, crdt_path2("tpl", entry.id), std::nullopt);
    });
    if (!cleared) return cleared;
    if (auto deleted = repo_delete_forever(repo, entry.page_id); !deleted) return deleted;
  }
  return {};
}

}  // namespace vell
