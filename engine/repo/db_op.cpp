// The frame of every database operation (the edit of one document, the right to edit), the
// creation of a database, the list of databases, the formula check and the dispatch.
#include "engine/repo/db_op.hpp"

#include <algorithm>

#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/db/formula/mod.hpp"
#include "engine/db/keys.hpp"
#include "engine/db/order.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/permissions.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/text/fold.hpp"

namespace vell {

// ---- Rights ---------------------------------------------------------------------------------

void db_forget_rolled_back(Repo& repo, std::string_view db_id,
                           const std::vector<std::string>& docs) {
  // Cached copies go first, so that the checkout below cannot answer with the state the rollback
  // undid. Documents without an open editor are only dropped here and read again when next needed.
  for (const std::string& id : docs) {
    if (auto it = repo.doc_cache.find(id); it != repo.doc_cache.end()) repo.doc_cache.erase(it);
    std::erase(repo.lru, id);
    if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
      if (auto stored = repo_checkout_doc(repo, id); stored && *stored) {
        // The document is replaced inside the existing editor, so the entry in `open_pages` stays
        // and the open page goes on from what storage holds.
        open->second.editor.doc = std::move(**stored);
      }
      // Erased a second time because the checkout may have cached the document again, and its
      // state has just been moved into the editor.
      if (auto it = repo.doc_cache.find(id); it != repo.doc_cache.end()) repo.doc_cache.erase(it);
      std::erase(repo.lru, id);
    }
  }
  // The whole entry goes, not only its computed rows: the schema, row list, stored rows and
  // unique-id numbers may also come from the undone commits.
  repo.db_cache.entries.erase(std::string(db_id));
  drop_computed_everywhere(repo.db_cache);
  invalidate_dependents(repo.db_cache, docs);
  // Update stamps of the index came from commits that no longer exist.
  repo.index_loaded = false;
  repo_ensure_page_index(repo);
}

// Loads the index before asking, and keeps only yes or no: the text of a refusal is dropped here,
// and `require_editable` puts the common read-only one in its place.
bool db_page_editable(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  return require_page_writable(repo, page_id).has_value();
}

namespace {

std::expected<void, std::string> require_editable(Repo& repo, std::string_view page_id) {
  if (!db_page_editable(repo, page_id)) return std::unexpected(std::string(kReadOnlyRefusal));
  return {};
}

// The pages a kind changes, checked before it writes anything.
std::expected<void, std::string> check_rights(Repo& repo, const DbOp& op) {
  // Picks the page whose right decides. A kind without a case of its own is checked against
  // `op.db`, so a new kind that changes some other page needs its own case here.
  switch (op.kind) {
    // The database does not exist yet, so the right comes from the parent it will be placed under.
    // Whatever reason the parent check gives, the caller sees the read-only refusal.
    case DbOpKind::Create: {
      repo_ensure_page_index(repo);
      auto parent = require_parent_writable(repo, op.parent);
      if (!parent) return std::unexpected(std::string(kReadOnlyRefusal));
      return {};
    }
    // These two requests name the row and not its database, so the row's own page is what must be
    // editable.
    case DbOpKind::MoveRow:
    case DbOpKind::SetValue:
      return require_editable(repo, op.row);
    // With a twin the target database is changed as well, so both must be editable: relating A to
    // B asks for A alone, and for A and B once `twin` is set.
    case DbOpKind::AddRelation:
      if (auto db = require_editable(repo, op.db); !db) return db;
      if (op.twin) return require_editable(repo, op.target);
      return {};
    default:
      return require_editable(repo, op.db);
  }
}

JsonValue id_answer(std::string id) { return JsonValue(std::move(id)); }

// Brings the operations' two result shapes to one answer: a void success becomes JSON null, a
// string success the created id. The `if constexpr` is needed because `*r` has no value to move
// when T is void.
template <class T>
std::expected<JsonValue, std::string> answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return JsonValue();
  } else {
    return id_answer(std::move(*r));
  }
}

// The view borrows the string inside the optional, so the `DbOp` must outlive the call it is
// passed to. An absent value stays distinct from an empty string.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

// ---- Frame ----------------------------------------------------------------------------------

std::expected<void, std::string> apply_doc_edit(Repo& repo, std::string_view doc_id,
                                                EditFnRef edit) {
  repo_ensure_page_index(repo);
  // Being in the index is all this asks. Trashed pages are held there too (`list_databases`
  // filters them out itself), so passing here does not mean the page is live.
  if (!repo.page_index.by_id.contains(doc_id)) {
    return std::unexpected("p\u00e1gina " + std::string(doc_id));
  }
  return repo_edit_doc_ref(repo, DocTarget{doc_id}, edit);
}

void edit_db_init(PageEditor& editor, const NewPage& page, std::string_view title, bool inline_,
                  std::string_view title_prop, const DbView& first_view) {
  edit_init_page_meta(editor, page, title, std::nullopt);
  editor_set(editor, crdt_path2("m", "db"), inline_flag_json(inline_));
  PropDef prop = default_title_prop();
  prop.name = std::string(title_prop);
  prop.k = "a0";
  editor_set(editor, crdt_path2("schema", "title"), prop_record_json(prop));
  // With null as the earlier view there is nothing to compare against, so the fields are written
  // as new. Each gets its own path under the view's id, not one record for the whole view.
  for (auto& [field, value] : db_changed_views(kViewFields, first_view, nullptr)) {
    editor_set(editor, crdt_path3("view", first_view.id, field), std::move(value));
  }
}

std::expected<std::string, std::string> db_create(Repo& repo, const ParentRef& parent,
                                                  std::string_view title, bool inline_,
                                                  std::optional<std::string_view> after,
                                                  std::optional<std::string> explicit_id,
                                                  std::string_view title_prop,
                                                  std::string_view view_name) {
  ensure_db_projection(repo);
  const std::string view_id = short_id();
  repo_ensure_page_index(repo);
  std::string id = explicit_id ? std::move(*explicit_id) : new_uuid_v4();
  // Both places are asked because a document can have a stored row without being a page in the
  // index; creating over either would reuse a taken id.
  if (repo.page_index.by_id.contains(id) || repo_doc_row(repo, id)) {
    return std::unexpected("ya existe " + id);
  }
  NewPage page;
  page.id = id;
  page.parent = parent;
  page.sort_key =
      after ? sort_key_after(repo, parent, after, std::nullopt) : sort_key_append(repo, parent);
  page.created_at = repo_now_ms(repo);
  page.user_id = repo.user_id;
  const std::string space = space_for_parent(repo, parent);
  const DbView view = new_view(view_id, std::string(view_name), "table", "a0");
  DocTarget target{id, space, "page", /*create=*/true};
  // All the registers are written in one edit, so the database is committed with its title
  // property and first view together, and the id is returned only once that succeeded.
  auto done = repo_edit_doc_ref(repo, target, [&](PageEditor& editor) {
    edit_db_init(editor, page, title, inline_, title_prop, view);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

std::vector<DbListEntry> list_databases(Repo& repo) {
  ensure_db_projection(repo);
  repo_ensure_page_index(repo);
  std::vector<DbListEntry> out;
  for (const auto& [id, meta] : repo.page_index.by_id) {
    if (meta.is_db) out.push_back(DbListEntry{id, meta.title});
  }
  std::erase_if(out, [&](const DbListEntry& e) { return index_in_trash(repo.page_index, e.id); });
  std::vector<std::pair<std::string, DbListEntry>> keyed;
  keyed.reserve(out.size());
  // `std::move(e)` is only a cast, so the title is still whole when its lower-cased key is made.
  // Keeping the key beside the entry folds each title once instead of at every comparison.
  for (DbListEntry& e : out) keyed.emplace_back(lower_case_text(e.title), std::move(e));
  // Equal lower-cased titles by id, so that the list does not depend on the hash map.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // "Notes" and "notes" share the key "notes" and are then ordered by id.
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  out.clear();
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

std::expected<FormulaResultKind, FormulaError> check_formula_source(
    Repo& repo, std::string_view db_id, std::optional<std::string_view> prop_id,
    std::string_view source) {
  ensure_db_projection(repo);
  std::optional<DbSchema> schema = load_db_schema(repo, db_id);
  if (!schema) return std::unexpected(FormulaError::make("unknown_property"));
  auto checked = formula_check_source(source, schema->props, prop_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return formula_result_kind((*checked)->type);
}

// ---- Dispatch -------------------------------------------------------------------------------

std::expected<JsonValue, std::string> apply_db_op(Repo& repo, const DbOp& op) {
  // No rights are checked here: a caller that does not come through `db_op_dispatch` must have
  // checked them. There is no default case, so that the compiler can point out a kind left
  // unhandled.
  switch (op.kind) {
    case DbOpKind::Create:
      // The explicit id is always none on this path, so a request cannot choose the id of its new
      // database.
      return answer(db_create(repo, op.parent, op.title, op.inline_, opt_view(op.after),
                              std::nullopt, op.title_prop, op.view_name));
    case DbOpKind::AddRow:
      return answer(db_add_row(repo, op.db, op.title, op.values, opt_view(op.after),
                               opt_view(op.template_id)));
    case DbOpKind::MoveRow:
      return answer(db_move_row(repo, op.row, opt_view(op.after)));
    case DbOpKind::SetValue:
      // `value` must be present: `read_db_op` refuses a setValue without a readable one, and a
      // `DbOp` built by hand has to keep the same rule.
      return answer(db_set_value(repo, op.row, op.prop, *op.value));
    case DbOpKind::AddProp:
      return answer(db_add_prop(repo, op.db, op.name, op.type, op.cfg, opt_view(op.after)));
    case DbOpKind::UpdateProp:
      return answer(db_update_prop(repo, op.db, op.prop, op.name, op.cfg));
    case DbOpKind::DeleteProp:
      return answer(db_delete_prop(repo, op.db, op.prop));
    case DbOpKind::MoveProp:
      return answer(db_move_prop(repo, op.db, op.prop, opt_view(op.after)));
    case DbOpKind::SetOption:
      return answer(db_set_option(repo, op.db, op.prop, op.option));
    case DbOpKind::DeleteOption:
      return answer(db_delete_option(repo, op.db, op.prop, op.option.id));
    case DbOpKind::ChangeType:
      return answer(db_change_type(repo, op.db, op.prop, op.type, op.cfg));
    case DbOpKind::CreateView:
      return answer(db_create_view(repo, op.db, op.type, op.name, opt_view(op.after)));
    case DbOpKind::UpdateView:
      return answer(db_update_view(repo, op.db, op.view));
    case DbOpKind::DeleteView:
      return answer(db_delete_view(repo, op.db, op.view.id));
    case DbOpKind::MoveView:
      return answer(db_move_view(repo, op.db, op.view.id, opt_view(op.after)));
    case DbOpKind::DuplicateView:
      return answer(db_duplicate_view(repo, op.db, op.view.id));
    case DbOpKind::AddRelation:
      return answer(db_add_relation(repo, op.db, op.name, op.target, opt_view(op.twin)));
    case DbOpKind::CreateTemplate:
      return answer(db_create_template(repo, op.db, op.name));
    case DbOpKind::DeleteTemplate:
      return answer(db_delete_template(repo, op.db, op.template_ref));
  }
  // Reached only by a `kind` outside the enumerators, as every one of them returns above.
  return JsonValue();
}

// The order matters: reading and the rights check both come before the first write, so either
// refusal leaves the documents unchanged. `op` lives until the operation returns, which keeps the
// views taken from it valid.
std::expected<JsonValue, std::string> db_op_dispatch(Repo& repo, const JsonValue& request) {
  std::expected<DbOp, std::string> op = read_db_op(request);
  if (!op) return std::unexpected(std::move(op.error()));
  if (auto allowed = check_rights(repo, *op); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return apply_db_op(repo, *op);
}

}  // namespace vell
