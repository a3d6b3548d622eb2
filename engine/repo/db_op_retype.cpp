// The retype of a property: gather the rows and lookups, convert in memory, then write the
// database document and every changed row inside one outer savepoint, so that a failure at any
// row leaves the property and every row as they were.
#include <set>
#include <unordered_map>

#include "engine/base/log.hpp"
#include "engine/db/conversion.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

constexpr std::string_view kLog = "vell::repo::db_retype";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> db_change_type(Repo& repo, std::string_view db_id,
                                                std::string_view prop_id, std::string_view type,
                                                const JsonObject& cfg) {
  ensure_db_projection(repo);
  std::optional<DbSchema> schema = load_db_schema(repo, db_id);
  if (!schema) return std::unexpected("base de datos " + std::string(db_id));
  const PropDef* found = nullptr;
  for (const PropDef& p : schema->props) {
    if (p.id == prop_id) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return std::unexpected("propiedad " + std::string(prop_id));
  if (found->id == "title") return std::unexpected("el t\u00edtulo no cambia de tipo");
  const PropDef prop = *found;

  repo_ensure_page_index(repo);
  const ParentRef parent{ParentKind::Db, std::string(db_id)};
  std::vector<std::string> candidates = index_all_children(repo.page_index, parent);
  const std::vector<std::string> live = db_rows_of(repo, db_id);
  const std::set<std::string, std::less<>> current(live.begin(), live.end());
  std::vector<RetypeRow> rows;
  for (const std::string& id : candidates) {
    if (row_db_id(repo, id) != db_id) continue;
    RetypeRow r;
    r.row_id = id;
    r.row = db_row_stored_value(repo, db_id, id);
    r.old_value = empty_cell_value(prop);
    if (current.contains(id)) {
      if (std::optional<ComputedRow> computed = db_row_computed(repo, id)) {
        if (const CellValue* v = computed_row_value(*computed, prop.id)) r.old_value = *v;
      }
    } else {
      r.old_value = decode_cell_value(prop, r.row.cells, r.row.title);
    }
    if (auto m = repo.page_index.by_id.find(id); m != repo.page_index.by_id.end()) {
      r.created_at = m->second.created_at;
    }
    rows.push_back(std::move(r));
  }

  const std::string user_name = kv_get(repo.conn, "user_name").value_or("");
  const std::string user_id = repo.user_id;
  std::unordered_map<std::string, std::string> titles;
  for (const auto& [id, meta] : repo.page_index.by_id) titles.emplace(id, meta.title);
  std::vector<std::string> target_rows;
  if (const JsonValue* target = cfg.find("db")) {
    if (const std::string* t = target->as_string()) target_rows = db_rows_of(repo, *t);
  }
  RetypeLookups lookups;
  lookups.zone = repo.db_cache.zone;
  lookups.person_name_of = [&](std::string_view id) -> std::optional<std::string> {
    if (id == user_id) return user_name;
    return std::nullopt;
  };
  lookups.person_id_for = [&](std::string_view text) -> std::optional<std::string> {
    if (ascii_iequal(text, user_name) || text == user_id) return user_id;
    return std::nullopt;
  };
  lookups.page_title_of = [&](std::string_view id) -> std::optional<std::string> {
    if (auto it = titles.find(std::string(id)); it != titles.end()) return it->second;
    return std::nullopt;
  };
  lookups.row_by_title = [&](std::string_view text) -> std::optional<std::string> {
    for (const std::string& row : target_rows) {
      auto it = titles.find(row);
      if (it != titles.end() && ascii_iequal(it->second, text)) return row;
    }
    return std::nullopt;
  };

  auto converted = convert_prop_type(prop, type, cfg, rows, lookups);
  if (!converted) return std::unexpected(std::move(converted.error()));

  // Checked before the first write: a row the account may only read would stop the retype
  // halfway.
  for (const RowUpdate& u : converted->updates) {
    if (repo.page_index.by_id.contains(u.row_id) && !db_page_editable(repo, u.row_id)) {
      return std::unexpected("read_only");
    }
  }

  auto outer = Savepoint::begin(repo.conn, "retype");
  if (!outer) return std::unexpected(outer.error().text());
  std::vector<std::string> touched{std::string(db_id)};
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    if (auto undone = outer->rollback(); !undone) {
      log_warn(kLog, "no se pudo deshacer el cambio de tipo: {}", undone.error().text());
    }
    db_forget_rolled_back(repo, db_id, touched);
    return std::unexpected(std::move(error));
  };

  auto written = apply_doc_edit(repo, db_id, [&](PageEditor& editor) {
    editor_set(editor, crdt_path2("schema", prop.id), prop_record_json(converted->prop));
    for (const SelectOption& o : converted->created) {
      editor_set(editor, crdt_path4("schema", prop.id, "opt", o.id), option_record_json(o));
    }
  });
  if (!written) return fail(std::move(written.error()));

  for (const RowUpdate& u : converted->updates) {
    if (!repo.page_index.by_id.contains(u.row_id)) continue;
    touched.push_back(u.row_id);
    auto row = apply_doc_edit(repo, u.row_id, [&](PageEditor& editor) {
      for (const RegisterWrite& w : u.writes) editor_set(editor, w.path, w.value);
      if (!u.rich_text) return;
      const TextTarget target = TextTarget::prop(prop.id);
      std::optional<RichText> current = read_row_prop(editor.doc, prop.id);
      if (current && runs_equal(*current, *u.rich_text)) return;
      if (current) {
        const uint64_t len = rich_text_len_utf16(*current);
        if (len != 0) editor_delete_text(editor, target, 0, len);
      }
      write_rich_runs(editor, target, *u.rich_text);
    });
    if (!row) return fail(std::move(row.error()));
  }

  if (auto done = outer->commit(); !done) return fail(done.error().text());
  return {};
}

}  // namespace vell
