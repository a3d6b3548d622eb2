/*
 * Moves page trees between detached PageSpec values and the repository. Writing goes page by page:
 * attachments and tags are settled first, then one document is created and filled by
 * edit_init_page_copy, and its id becomes the parent of its children. Reading goes the other way,
 * from a page view, the tag rows and the local files to a spec, with the page index naming the
 * sub-pages. Duplicates and templates read a tree, strip what must not be repeated, write it, and
 * move the new top page when it belongs somewhere other than last.
 */
#include "engine/repo/page_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "crdt/editor_blocks.hpp"
#include "crdt/ids.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/move.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/tags.hpp"
#include "engine/repo/templates.hpp"

namespace vell {
namespace {

// Only A to Z fold; every other byte compares exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  // The loop below indexes both texts with one counter and relies on equal lengths.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Read again for every name, so a tag created for an earlier name serves a later one.
std::expected<std::vector<std::string>, std::string> resolve_tags(
    Repo& repo, std::span<const std::string> names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    std::vector<TagRow> rows = repo_tag_list(repo);
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const TagRow& row) { return ascii_iequal(row.name, name); });
    // The first matching row wins. For the names "Work" and "work" with no such tag yet, the first
    // creates it and the second finds it, so the result holds one id twice.
    if (found != rows.end()) {
      ids.push_back(std::move(found->id));
      continue;
    }
    auto created = repo_create_tag(repo, name, std::nullopt);
    if (!created) return std::unexpected(std::move(created.error()));
    ids.push_back(std::move(*created));
  }
  return ids;
}

// Filled by position, so this list must follow the member order of StoredAttachment.
StoredAttachment from_remote(const DocAttachment& record) {
  return StoredAttachment{record.sha256, record.size,  record.blob,         record.key,
                          record.chunks, record.store, record.drive_file_id};
}

using StoredMap = std::map<std::string, StoredAttachment, std::less<>>;

std::expected<StoredMap, std::string> store_attachments(
    Repo& repo, std::span<const PageSpecAttachment> attachments) {
  StoredMap stored;
  for (const PageSpecAttachment& att : attachments) {
    // A record wins over `data`: nothing is written to the local store, and the new page points at
    // the same blob with the same key.
    if (att.remote) {
      stored.insert_or_assign(att.id, from_remote(*att.remote));
      continue;
    }
    auto file = repo_store_attachment_file(repo, std::span<const uint8_t>(att.data));
    if (!file) return std::unexpected(std::move(file.error()));
    StoredAttachment entry;
    entry.sha256 = std::move(file->content_name);
    entry.size = file->size;
    stored.insert_or_assign(att.id, std::move(entry));
  }
  return stored;
}

// One page of a tree, without its children.
std::expected<std::string, std::string> create_one(Repo& repo, const ParentRef& parent,
                                                   const PageSpec& spec, bool template_page) {
  // Files and tags come before the document, because its first change already names them by
  // content name and tag id. If either step fails no page is created, though files and tags made
  // so far remain.
  auto stored = store_attachments(repo, spec.attachments);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto tag_ids = resolve_tags(repo, spec.tags);
  if (!tag_ids) return std::unexpected(std::move(tag_ids.error()));

  PageCopyInit init;
  init.template_page = template_page;
  // `init` only borrows the spec, the tag ids and the stored map, so all three must outlive the
  // creation call, whose callback reads them.
  init.spec = &spec;
  init.tag_ids = *tag_ids;
  init.stored = &*stored;
  init.attachments_at = repo_now_ms(repo);
  return repo_create_page_doc(
      repo, parent, spec.id, spec.updated,
      [&](PageEditor& editor, const NewPage& page) { edit_init_page_copy(editor, page, init); });
}

std::optional<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
  // A symbolic link as the last path component makes the open fail. The caller treats that like
  // any unreadable file and sends the attachment out as a `remote` record.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte beyond the known size finds the end without growing the buffer.
  struct stat st;
  size_t room = kAttachmentChunk;
  // A 10-byte file gets an 11-byte buffer: the first read takes 10, the next asks for 1 more and
  // gets 0, the end. The extra byte also keeps the buffer from being empty, where doubling a size
  // of 0 would never make room.
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) room = static_cast<size_t>(st.st_size) + 1;
  std::vector<uint8_t> out(room);
  size_t used = 0;
  for (;;) {
    // Reached when the file holds more than fstat told or its size was unknown. A read with no
    // room left would return 0 and pass for the end of the file.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

// The page itself as a spec; `kids` gets its live sub-pages when asked.
std::optional<PageSpec> read_one(Repo& repo, std::string_view page_id, bool with_children,
                                 std::span<const TagRow> tags, std::vector<std::string>& kids,
                                 AttachmentBytes bytes) {
  std::optional<PageView> view = repo_read_page(repo, page_id);
  if (!view) return std::nullopt;
  // Cleared even when children are not asked for, so an empty `kids` tells the caller there is
  // nothing to descend into.
  kids.clear();
  if (with_children) {
    const auto& live =
        index_children(repo.page_index, ParentRef{ParentKind::Page, std::string(page_id)});
    kids.assign(live.begin(), live.end());
  }

  PageSpec spec;
  spec.id = std::string(page_id);
  spec.title = plain_text(view->title);
  // The view is taken apart from here on: icon, cover and source are moved out, while its tags,
  // attachments and blocks are still read below.
  spec.icon = std::move(view->icon);
  spec.cover = std::move(view->cover);
  spec.source_url = std::move(view->source_url);
  if (view->created) spec.created = view->created->at;
  if (view->reminder) {
    spec.reminder = view->reminder->at;
    spec.reminder_done = view->reminder->done;
  }
  // A spec carries tag names, which resolve_tags turns back into ids; an id without a row has no
  // name to carry and is dropped.
  for (const std::string& id : view->tags) {
    auto row = std::find_if(tags.begin(), tags.end(), [&](const TagRow& t) { return t.id == id; });
    if (row != tags.end()) spec.tags.push_back(row->name);
  }
  spec.attachments = collect_page_attachments_files(view->attachments, repo, bytes);
  spec.blocks = view_children_to_specs(*view, view->roots);
  return spec;
}

// Page fields live under "m"; tags and attachments have containers of their own, "tag" and "att".
ContainerPath meta_path(std::string_view key) { return crdt_path2("m", key); }

}  // namespace

// ---- Creating -------------------------------------------------------------------------------

void edit_init_page_copy(PageEditor& editor, const NewPage& page, const PageCopyInit& init) {
  const PageSpec& spec = *init.spec;
  edit_init_page_meta(editor, page, spec.title, spec.icon);
  if (init.template_page) editor_set(editor, meta_path("template"), JsonValue(true));
  if (spec.cover) editor_set(editor, meta_path("cover"), JsonValue(cover_value(*spec.cover)));
  // Replaces the stamp set by edit_init_page_meta, so it must come after that call. Only the time
  // comes from the spec; the author is the user creating this page, also for a duplicate.
  if (spec.created) {
    editor_set(editor, meta_path("created"),
               JsonValue(author_stamp_json(AuthorStamp{*spec.created, page.user_id})));
  }
  if (spec.source_url) editor_set(editor, meta_path("source_url"), JsonValue(*spec.source_url));
  if (spec.reminder) {
    // "done" is written also when false, unlike a reminder set later.
    JsonObject reminder;
    json_map_insert(reminder, "at", JsonValue(*spec.reminder));
    json_map_insert(reminder, "done", JsonValue(spec.reminder_done));
    editor_set(editor, meta_path("reminder"), JsonValue(std::move(reminder)));
  }
  if (spec.trashed) editor_set(editor, meta_path("trashed"), JsonValue(*spec.trashed));
  // Each tag is a key of its own with the value true, so a repeated id just writes the same key
  // again.
  for (const std::string& tag : init.tag_ids) {
    editor_set(editor, crdt_path2("tag", tag), JsonValue(true));
  }
  for (const PageSpecAttachment& att : spec.attachments) {
    auto stored = init.stored->find(att.id);
    if (stored == init.stored->end()) continue;
    // Content name, size and blob location come from the stored entry; name, type and dimensions
    // come from the spec. For a repeated id the last record written stays, and it matches the last
    // stored entry.
    const StoredAttachment& s = stored->second;
    DocAttachment record;
    record.name = att.name;
    record.mime = att.mime;
    record.size = s.size;
    record.sha256 = s.sha256;
    record.blob = s.blob;
    record.chunks = s.chunks;
    record.key = s.key;
    record.w = att.w;
    record.h = att.h;
    record.created = init.attachments_at;
    record.store = s.store;
    record.drive_file_id = s.drive_file_id;
    editor_set(editor, crdt_path2("att", att.id), JsonValue(attachment_json(record)));
  }
  // The blocks follow the attachment records they may name. With both position arguments absent
  // they land at the top level.
  if (!spec.blocks.empty()) editor_new_blocks(editor, std::nullopt, std::nullopt, spec.blocks);
}

std::expected<std::string, std::string> repo_create_page_tree(Repo& repo, const ParentRef& parent,
                                                              const PageSpec& spec,
                                                              bool template_page) {
  auto top = create_one(repo, parent, spec, template_page);
  if (!top) return top;

  // Depth first, parent before children, siblings in order; a stack keeps deep imports off the
  // call stack.
  struct Work {
    std::string parent;
    // Points into the caller's spec, which must stay alive and unchanged for the whole walk.
    const PageSpec* spec;
  };
  std::vector<Work> stack;
  // Pushed in reverse because the last one in comes out first. With children A (holding A1) and B
  // the stack yields A, A1, B. Each page is placed after its parent's last live child, so creating
  // A before B is what puts A before B in the tree.
  for (auto it = spec.children.rbegin(); it != spec.children.rend(); ++it) {
    stack.push_back(Work{*top, &*it});
  }
  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    auto id =
        create_one(repo, ParentRef{ParentKind::Page, std::move(work.parent)}, *work.spec, false);
    // The error takes the place of the top id, so the caller is not told which pages already
    // exist.
    if (!id) return id;
    for (auto it = work.spec->children.rbegin(); it != work.spec->children.rend(); ++it) {
      stack.push_back(Work{*id, &*it});
    }
  }
  return top;
}

std::expected<std::vector<std::string>, std::string> repo_create_pages(
    Repo& repo, const ParentRef& parent, std::span<const PageSpec> specs) {
  std::vector<std::string> ids;
  ids.reserve(specs.size());
  for (const PageSpec& spec : specs) {
    auto id = repo_create_page_tree(repo, parent, spec, false);
    // The ids gathered so far are dropped with the error, while their pages stay in the
    // repository.
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// ---- Reading --------------------------------------------------------------------------------

std::vector<PageSpecAttachment> collect_page_attachments_files(
    const std::map<std::string, DocAttachment, std::less<>>& attachments, const Repo& repo,
    AttachmentBytes bytes) {
  std::vector<PageSpecAttachment> out;
  out.reserve(attachments.size());
  for (const auto& [id, a] : attachments) {
    PageSpecAttachment att;
    att.id = id;
    att.name = a.name;
    att.mime = a.mime;
    att.w = a.w;
    att.h = a.h;
    std::optional<std::vector<uint8_t>> data;
    if (auto path = repo_attachment_file(repo, a.sha256)) {
      // The path is handed on without opening the file, so a read failure is left to whoever
      // streams it.
      if (bytes == AttachmentBytes::FileOnly) {
        att.file = std::move(*path);
        out.push_back(std::move(att));
        continue;
      }
      data = read_whole_file(*path);
    }
    // Tests whether the read worked, not whether there are bytes: an empty local file gives empty
    // `data` and no `remote`.
    if (data) {
      att.data = std::move(*data);
    } else {
      // Bytes that are not here: a copy must name them, not an empty file.
      att.remote = a;
    }
    out.push_back(std::move(att));
  }
  return out;
}

std::optional<PageSpec> repo_page_tree(Repo& repo, std::string_view page_id, bool with_children,
                                       AttachmentBytes bytes) {
  // read_one takes the sub-pages straight from the index, so the index must be filled before the
  // first call.
  repo_ensure_page_index(repo);
  // Nothing changes the tag rows while the tree is read.
  const std::vector<TagRow> tags = repo_tag_list(repo);
  std::vector<std::string> kids;
  std::optional<PageSpec> root = read_one(repo, page_id, with_children, tags, kids, bytes);
  if (!root) return root;

  // Each spec's children vector is reserved whole before any child is added, so the pointers
  // kept on the stack stay valid.
  struct Work {
    PageSpec* spec;
    std::vector<std::string> kids;
  };
  std::vector<Work> stack;
  // Without `with_children`, or for a page with no live sub-pages, the stack stays empty and the
  // loop is skipped.
  if (!kids.empty()) stack.push_back(Work{&*root, std::move(kids)});
  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    work.spec->children.reserve(work.kids.size());
    for (const std::string& kid : work.kids) {
      std::vector<std::string> grandkids;
      std::optional<PageSpec> child = read_one(repo, kid, true, tags, grandkids, bytes);
      // The unreadable child's own sub-pages go with it, since they are never looked up.
      if (!child) continue;
      // Moved into its final place first: the pointer pushed below must name the vector's element,
      // as `child` ends with this iteration.
      work.spec->children.push_back(std::move(*child));
      if (!grandkids.empty())
        stack.push_back(Work{&work.spec->children.back(), std::move(grandkids)});
    }
  }
  return root;
}

// ---- Duplicates and templates ---------------------------------------------------------------

PageSpec spec_for_copy(const PageSpec& spec) {
  // The whole tree is copied, then cleaned in place. The loop adds and removes no children, so the
  // pointers on the stack hold.
  PageSpec copy = spec;
  std::vector<PageSpec*> stack{&copy};
  while (!stack.empty()) {
    PageSpec* s = stack.back();
    stack.pop_back();
    // A kept id would be refused as already taken when the copy is created.
    s->id.reset();
    s->trashed.reset();
    for (PageSpec& child : s->children) stack.push_back(&child);
  }
  return copy;
}

void blocks_rename_attachments(BlockSpec& block,
                               const std::map<std::string, std::string, std::less<>>& renamed) {
  std::vector<BlockSpec*> stack{&block};
  while (!stack.empty()) {
    BlockSpec* b = stack.back();
    stack.pop_back();
    // A block whose "att" is missing or not a text is left alone, but its kids are still visited.
    if (auto att = b->attrs.find("att"); att != b->attrs.end()) {
      if (const std::string* old = att->second.as_string()) {
        if (auto to = renamed.find(*old); to != renamed.end())
          b->attrs.insert_or_assign("att", JsonValue(to->second));
      }
    }
    for (auto it = b->kids.rbegin(); it != b->kids.rend(); ++it) stack.push_back(&*it);
  }
}

void spec_renew_attachment_ids(PageSpec& spec) {
  std::vector<PageSpec*> stack{&spec};
  std::map<std::string, std::string, std::less<>> renamed;
  while (!stack.empty()) {
    PageSpec* s = stack.back();
    stack.pop_back();
    // Attachment ids count only within their page. With entries left from the page before, a block
    // naming an id this page lacks could be pointed at another page's attachment.
    renamed.clear();
    for (PageSpecAttachment& att : s->attachments) {
      std::string fresh = new_uuid_v4();
      // The old id becomes the key and the fresh one is copied as its value. Should an id occur
      // twice in a page, each attachment gets its own new id and the references follow the last.
      renamed.insert_or_assign(std::move(att.id), fresh);
      att.id = std::move(fresh);
    }
    for (BlockSpec& block : s->blocks) blocks_rename_attachments(block, renamed);
    // The copy's icon and cover show the copy's own attachments.
    if (s->icon && s->icon->kind == IconValue::Kind::Att) {
      if (auto to = renamed.find(s->icon->text); to != renamed.end()) s->icon->text = to->second;
    }
    if (s->cover && s->cover->kind == CoverValue::Kind::Att) {
      if (auto to = renamed.find(s->cover->id); to != renamed.end()) s->cover->id = to->second;
    }
    for (PageSpec& child : s->children) stack.push_back(&child);
  }
}

std::expected<std::string, std::string> repo_duplicate_page(Repo& repo, std::string_view page_id,
                                                            bool with_children) {
  std::optional<PageSpec> tree = repo_page_tree(repo, page_id, with_children);
  if (!tree) return std::unexpected("página " + std::string(page_id));
  std::optional<ParentRef> parent = index_parent_of(repo.page_index, page_id);
  // A page for which the index gives no parent is copied to the root of the personal space.
  if (!parent) parent = ParentRef{ParentKind::Space, repo.personal_space};

  PageSpec copy = spec_for_copy(*tree);
  // Frees the first tree with its attachment bytes, so only the copy is held while the pages are
  // written.
  tree.reset();
  spec_renew_attachment_ids(copy);
  auto id = repo_create_page_tree(repo, *parent, copy, false);
  if (!id) return id;
  // Creation puts the page last among its siblings; the move then sets it right after the
  // original.
  if (auto moved = repo_move_page(repo, *id, *parent, page_id); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return id;
}

std::expected<std::string, std::string> repo_create_from_template(
    Repo& repo, std::string_view template_id, const ParentRef& parent,
    std::optional<std::string_view> after) {
  std::vector<templates::TemplateEntry> entries = repo_templates(repo);
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const templates::TemplateEntry& e) { return e.id == template_id; });
  if (entry == entries.end()) return std::unexpected("plantilla " + std::string(template_id));

  // The caller's id names the template entry; the page to read is the entry's own `page_id`.
  std::optional<PageSpec> spec = repo_page_tree(repo, entry->page_id, false);
  if (!spec) return std::unexpected("página " + entry->page_id);
  spec->children.clear();
  // Without an id, creation draws a new one instead of colliding with the template's page.
  spec->id.reset();
  // The final false leaves out the template mark, so the result is an ordinary page.
  auto id = repo_create_page_tree(repo, parent, *spec, false);
  if (!id) return id;
  if (after) {
    if (auto moved = repo_move_page(repo, *id, parent, *after); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
  }
  return id;
}

}  // namespace vell
