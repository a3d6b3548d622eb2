// Row operations: a new row (from a template, numbered), a moved row, one cell value with the
// mirrored change of a two-way relation.
#include <algorithm>
#include <limits>

#include "crdt/block_spec.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/db/rollup.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/store/sqlite.hpp"

namespace vell {

namespace {

struct RowTemplateData {
  PageView view;
  RowValues values;
};

void read_template_data(DocState& doc, std::optional<RowTemplateData>& out) {
  RowTemplateData data;
  data.view = doc_page_view(doc);
  data.values = read_row_values(doc);
  out = std::move(data);
}

std::optional<RowTemplateData> template_data(Repo& repo, const DbSchema& schema,
                                             std::string_view db_id, std::string_view template_id) {
  const DbTemplate* tpl = nullptr;
  for (const DbTemplate& t : schema.templates) {
    if (t.id == template_id) tpl = &t;
  }
  if (tpl == nullptr) return std::nullopt;
  // A synced register may name any page: only a template page of this very database is copied,
  // never another space's page into this one.
  if (!is_template_page_of(repo, tpl->page, db_id)) return std::nullopt;
  std::optional<RowTemplateData> out;
  if (auto open = repo.open_pages.find(tpl->page); open != repo.open_pages.end()) {
    read_template_data(open->second.editor.doc, out);
    return out;
  }
  auto doc = repo_checkout_doc(repo, tpl->page);
  if (!doc || !*doc) return std::nullopt;
  read_template_data(**doc, out);
  repo_checkin_doc(repo, tpl->page, std::move(**doc));
  return out;
}

int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t next_unique_number(Repo& repo, std::string_view db_id, std::string_view prop_id) {
  std::optional<int64_t> best;
  if (auto stmt = repo.conn.prepare(
          "SELECT MAX(num_v) FROM db_value WHERE db_id = ?1 AND prop_id = ?2 AND ord = 0")) {
    if (stmt->bind_all(db_id, prop_id)) {
      auto step = stmt->step();
      if (step && *step == Step::Row && !stmt->column_is_null(0)) {
        best = saturate(stmt->column_double(0));
      }
    }
  }
  if (auto e = repo.db_cache.entries.find(db_id); e != repo.db_cache.entries.end()) {
    if (e->second.unique_ids) {
      if (auto p = e->second.unique_ids->find(prop_id); p != e->second.unique_ids->end()) {
        for (const auto& [row, n] : p->second) best = std::max(best.value_or(n), n);
      }
    }
  }
  const int64_t top = std::max<int64_t>(best.value_or(0), 0);
  return top == std::numeric_limits<int64_t>::max() ? top : top + 1;
}

ParentRef db_parent(std::string_view db_id) {
  return ParentRef{ParentKind::Db, std::string(db_id)};
}

}  // namespace

bool is_template_page_of(Repo& repo, std::string_view page_id, std::string_view db_id) {
  if (page_id.empty()) return false;
  repo_ensure_page_index(repo);
  auto it = repo.page_index.by_id.find(page_id);
  if (it == repo.page_index.by_id.end()) return false;
  const PageMeta& m = it->second;
  return m.is_template && m.parent_kind == ParentKind::Db && m.parent_id == db_id;
}

std::expected<std::string, std::string> db_add_row(
    Repo& repo, std::string_view db_id, std::string_view title,
    const std::vector<std::pair<std::string, CellValue>>& values,
    std::optional<std::string_view> after, std::optional<std::string_view> template_id,
    std::optional<std::string> explicit_id) {
  ensure_db_projection(repo);
  std::optional<DbSchema> schema = load_db_schema(repo, db_id);
  if (!schema) return std::unexpected("base de datos " + std::string(db_id));

  std::optional<RowTemplateData> tpl;
  if (template_id) tpl = template_data(repo, *schema, db_id, *template_id);

  std::vector<std::pair<std::string, int64_t>> numbers;
  for (const PropDef& p : schema->props) {
    if (p.type == "unique_id") numbers.emplace_back(p.id, next_unique_number(repo, db_id, p.id));
  }

  std::string row_title(title);
  if (row_title.empty() && tpl) row_title = plain_text(tpl->view.title);
  std::optional<IconValue> icon = tpl ? tpl->view.icon : std::nullopt;
  const ParentRef parent = db_parent(db_id);

  repo_ensure_page_index(repo);
  std::string id = explicit_id ? std::move(*explicit_id) : new_uuid_v4();
  if (repo.page_index.by_id.contains(id) || repo_doc_row(repo, id)) {
    return std::unexpected("ya existe " + id);
  }
  const std::string space = space_for_parent(repo, parent);
  NewPage page;
  page.id = id;
  page.parent = parent;
  page.sort_key =
      after ? sort_key_after(repo, parent, after, std::nullopt) : sort_key_append(repo, parent);
  page.created_at = repo_now_ms(repo);
  page.user_id = repo.user_id;

  // The row and its values commit together: a crash between them must not leave a row without
  // the values it was made with. A refused value still keeps the row and the values before it.
  auto outer = Savepoint::begin(repo.conn, "addrow");
  if (!outer) return std::unexpected(outer.error().text());
  std::vector<std::string> touched{id};
  for (const auto& [prop, v] : values) {
    if (const auto* rel = std::get_if<cell::Relation>(&v)) {
      touched.insert(touched.end(), rel->ids.begin(), rel->ids.end());
    }
  }
  auto rolled_back = [&](std::string error) -> std::expected<std::string, std::string> {
    if (auto undone = outer->rollback(); !undone) return std::unexpected(undone.error().text());
    db_forget_rolled_back(repo, db_id, touched);
    return std::unexpected(std::move(error));
  };

  DocTarget target{id, space, "page", /*create=*/true};
  auto done = repo_edit_doc_ref(repo, target, [&](PageEditor& editor) {
    edit_init_page_meta(editor, page, row_title, icon);
    if (tpl) {
      for (const auto& [prop, v] : tpl->values.values) {
        editor_set(editor, crdt_path2("prop", prop), v);
      }
      for (const auto& [prop, items] : tpl->values.members) {
        for (const std::string& item : items) {
          editor_begin(editor, "edit", std::nullopt);
          editor_set(editor, crdt_path3("prop", prop, item), JsonValue(true));
        }
      }
      for (const auto& [prop, text] : tpl->values.texts) {
        write_rich_runs(editor, TextTarget::prop(prop), text);
      }
      if (!tpl->view.roots.empty()) {
        std::vector<BlockSpec> specs = view_children_to_specs(tpl->view, tpl->view.roots);
        editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
      }
    }
    for (const auto& [prop, n] : numbers) {
      editor_set(editor, crdt_path2("prop", prop), JsonValue(static_cast<long long>(n)));
    }
  });
  if (!done) return rolled_back(std::move(done.error()));

  std::optional<std::string> refused;
  for (const auto& [prop, v] : values) {
    if (auto set = db_set_value(repo, id, prop, v); !set) {
      refused = std::move(set.error());
      break;
    }
  }
  if (auto committed = outer->commit(); !committed) return rolled_back(committed.error().text());
  if (refused) return std::unexpected(std::move(*refused));
  return id;
}

std::expected<void, std::string> db_move_row(Repo& repo, std::string_view row_id,
                                             std::optional<std::string_view> after) {
  std::optional<std::string> db_id = row_db_id(repo, row_id);
  if (!db_id) return std::unexpected("fila " + std::string(row_id));
  const std::string key = sort_key_after(repo, db_parent(*db_id), after, row_id);
  return apply_doc_edit(repo, row_id, [&](PageEditor& editor) {
    editor_set(editor, crdt_path2("m", "sort"), JsonValue(key));
  });
}

std::expected<void, std::string> db_set_value(Repo& repo, std::string_view row_id,
                                              std::string_view prop_id, const CellValue& value) {
  ensure_db_projection(repo);
  std::optional<std::string> db_id = row_db_id(repo, row_id);
  if (!db_id) return std::unexpected("fila " + std::string(row_id));
  std::optional<DbSchema> schema = load_db_schema(repo, *db_id);
  if (!schema) return std::unexpected("base de datos " + *db_id);
  const PropDef* prop = nullptr;
  for (const PropDef& p : schema->props) {
    if (p.id == prop_id) prop = &p;
  }
  if (prop == nullptr) return std::unexpected("propiedad " + std::string(prop_id));
  if (!prop_type_is_editable(prop->type)) {
    return std::unexpected("la propiedad " + prop->type + " no se edita");
  }

  if (prop->type == "text" || prop->type == "title") {
    const cell::Text* text = std::get_if<cell::Text>(&value);
    if (text == nullptr) return std::unexpected("texto");
    const bool is_title = prop->id == "title";
    const TextTarget target = is_title ? TextTarget::title() : TextTarget::prop(prop->id);
    return apply_doc_edit(repo, row_id, [&](PageEditor& editor) {
      std::optional<RichText> current;
      if (is_title) {
        current = doc_page_view(editor.doc).title;
      } else {
        current = read_row_prop(editor.doc, prop->id);
      }
      if (current && runs_equal(*current, text->text)) return;
      if (current) {
        const uint64_t len = rich_text_len_utf16(*current);
        if (len > 0) editor_delete_text(editor, target, 0, len);
      }
      write_rich_runs(editor, target, text->text);
    });
  }

  std::optional<CellValue> encoded = encode_cell_value(*prop, value, repo.db_cache.zone);
  const CellValue& v = encoded ? *encoded : value;

  std::optional<std::set<std::string>> old_members;
  if (prop->type == "relation") {
    if (std::optional<ComputedRow> row = db_row_computed(repo, row_id)) {
      if (const CellValue* old = computed_row_value(*row, prop->id)) {
        if (const auto* rel = std::get_if<cell::Relation>(old)) old_members = rel->ids;
      }
    }
  }

  std::optional<std::string> refusal;
  auto done = apply_doc_edit(repo, row_id, [&](PageEditor& editor) {
    RowValues stored = read_row_values(editor.doc);
    const RichText title = doc_page_view(editor.doc).title;
    const CellValue old = decode_cell_value(*prop, stored, title);
    auto writes = collect_set_items(*prop, old, v);
    if (!writes) {
      refusal = std::move(writes.error());
      return;
    }
    for (RegisterWrite& w : *writes) editor_set(editor, w.path, std::move(w.value));
  });
  if (!done) return done;
  if (refusal) return std::unexpected(std::move(*refusal));

  // The twin side: only rows of the relation's target database get the mirrored link, and only
  // when the two properties really name each other.
  const std::optional<std::string> twin = prop_twin(*prop);
  const auto* rel = std::get_if<cell::Relation>(&v);
  if (!twin || rel == nullptr) return {};
  const std::optional<std::string> target_db = prop_relation_db(*prop);
  if (!target_db) return {};
  std::optional<DbSchema> target_schema = load_db_schema(repo, *target_db);
  if (!target_schema) return {};
  const PropDef* twin_prop = nullptr;
  for (const PropDef& p : target_schema->props) {
    if (p.id == *twin) twin_prop = &p;
  }
  if (twin_prop == nullptr || !are_twin_props(*db_id, *prop, *target_db, *twin_prop)) return {};

  const std::set<std::string> before = old_members.value_or(std::set<std::string>{});
  std::vector<std::string> changed;
  std::set_symmetric_difference(before.begin(), before.end(), rel->ids.begin(), rel->ids.end(),
                                std::back_inserter(changed));
  for (const std::string& other : changed) {
    if (!repo.page_index.by_id.contains(other)) continue;
    std::optional<std::string> other_db = row_db_id(repo, other);
    if (!other_db || *other_db != *target_db) continue;
    if (!db_page_editable(repo, other)) continue;
    const bool linked = rel->ids.contains(other);
    auto mirrored = apply_doc_edit(repo, other, [&](PageEditor& editor) {
      editor_set(editor, crdt_path3("prop", *twin, row_id),
                 linked ? std::optional<JsonValue>(JsonValue(true)) : std::nullopt);
    });
    if (!mirrored) return mirrored;
  }
  return {};
}

}  // namespace vell
