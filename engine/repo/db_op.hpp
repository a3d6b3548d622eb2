// Database operations: every change the page makes to a database or its rows arrives as one
// `db_op` request object. `read_db_op` turns the loose JSON into a typed `DbOp` (the one reader
// of the request, refusing before anything is touched); `db_op_dispatch` checks that the
// account may edit what the kind changes and runs the kind's operation.
//
// An operation is refused before it writes. Each document is written through `apply_doc_edit`
// (its own savepoint); `db_change_type` alone writes the database and all its rows in one outer
// savepoint, so a retype is either complete or leaves nothing converted.
//
// REQUIRES: the account's repository lock for every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/database.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "engine/db/cell_value.hpp"
#include "engine/db/formula/error.hpp"
#include "engine/db/formula/types.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {

struct Repo;

// ---- The request ----------------------------------------------------------------------------

enum class DbOpKind : uint8_t {
  Create,
  AddRow,
  MoveRow,
  SetValue,
  AddProp,
  UpdateProp,
  DeleteProp,
  MoveProp,
  SetOption,
  DeleteOption,
  ChangeType,
  CreateView,
  UpdateView,
  DeleteView,
  MoveView,
  DuplicateView,
  AddRelation,
  CreateTemplate,
  DeleteTemplate,
};

// The kind's name as the page sends it ("addRow", ...); none for any other text.
std::optional<DbOpKind> db_op_kind_from_name(std::string_view name);
std::string_view db_op_kind_name(DbOpKind kind);

// One request, every field read with its kind's default. Fields a kind does not use keep
// theirs.
struct DbOp {
  DbOpKind kind = DbOpKind::Create;
  std::string db;
  // create
  ParentRef parent;
  bool inline_ = false;
  std::string title_prop = "Name";
  std::string view_name = "Table";
  // create, addRow
  std::string title;
  // addRow
  std::vector<std::pair<std::string, CellValue>> values;
  std::optional<std::string> template_id;
  // several kinds: the sibling to follow
  std::optional<std::string> after;
  // moveRow, setValue
  std::string row;
  std::optional<CellValue> value;
  // prop kinds, options, changeType
  std::string prop;
  std::string name;
  std::string type = "text";
  JsonObject cfg;
  // setOption; deleteOption uses option.id
  SelectOption option;
  // updateView: the whole view; deleteView, moveView, duplicateView: view.id
  DbView view;
  // addRelation
  std::string target;
  std::optional<std::string> twin;
  // deleteTemplate
  std::string template_ref;
};

// The page's form of a cell value (`text`, `number`, `select`, `multi`, `date`, `person`,
// `checkbox`, `short`, `relation`, `uid`, the first present key deciding); none for anything
// else.
std::optional<CellValue> cell_value_from_json(const JsonValue& value);
// The distinct string elements of the array at `key`, in byte order; empty when not an array.
std::set<std::string> text_set_from_json(const JsonObject& object, std::string_view key);

// Reads a request: "missing op", "unknown op {name}", "bad parent" (create), "bad value"
// (setValue, before `row` and `prop`), "bad view" (updateView). Never touches storage.
std::expected<DbOp, std::string> read_db_op(const JsonValue& request);

// Reads, checks the account's right to edit what the kind changes ("read_only"), then runs the
// kind. The answer is null or the created id as a JSON string.
std::expected<JsonValue, std::string> db_op_dispatch(Repo& repo, const JsonValue& request);
std::expected<JsonValue, std::string> apply_db_op(Repo& repo, const DbOp& op);

// Whether the account may edit this database or row page (its space role and shares). The
// operations and the twin repair ask here; a page the index does not hold passes, so that the
// operation refuses it with its own text.
bool db_page_editable(Repo& repo, std::string_view page_id);

// ---- The frame ------------------------------------------------------------------------------

// Runs the edit on the document and commits it: "página {id}" when the index does not hold it,
// then the refusals of the generic document edit.
std::expected<void, std::string> apply_doc_edit(Repo& repo, std::string_view doc_id,
                                                EditFnRef edit);

// After an outer savepoint around several documents' commits was rolled back: what memory holds
// of those documents (caches, open editors, the database's cache entry, the page index) is newer
// than storage, so it is dropped and read again on next use.
void db_forget_rolled_back(Repo& repo, std::string_view db_id,
                           const std::vector<std::string>& docs);

// The registers of a new database, in writing order (the page meta, the title, the marker, the
// title property, the first view).
void edit_db_init(PageEditor& editor, const NewPage& page, std::string_view title, bool inline_,
                  std::string_view title_prop, const DbView& first_view);

std::expected<std::string, std::string> db_create(Repo& repo, const ParentRef& parent,
                                                  std::string_view title, bool inline_,
                                                  std::optional<std::string_view> after,
                                                  std::optional<std::string> explicit_id,
                                                  std::string_view title_prop,
                                                  std::string_view view_name);

struct DbListEntry {
  std::string id;
  std::string title;
};
// Live databases (neither they nor an ancestor trashed), by lower-cased title, then id.
std::vector<DbListEntry> list_databases(Repo& repo);

// The result kind of a formula source against the database's properties, or its diagnostic
// ("unknown_property" without position when the database has no schema).
std::expected<FormulaResultKind, FormulaError> check_formula_source(
    Repo& repo, std::string_view db_id, std::optional<std::string_view> prop_id,
    std::string_view source);

// ---- Rows -----------------------------------------------------------------------------------

std::expected<std::string, std::string> db_add_row(
    Repo& repo, std::string_view db_id, std::string_view title,
    const std::vector<std::pair<std::string, CellValue>>& values,
    std::optional<std::string_view> after, std::optional<std::string_view> template_id,
    std::optional<std::string> explicit_id = std::nullopt);
std::expected<void, std::string> db_move_row(Repo& repo, std::string_view row_id,
                                             std::optional<std::string_view> after);
std::expected<void, std::string> db_set_value(Repo& repo, std::string_view row_id,
                                              std::string_view prop_id, const CellValue& value);

// ---- Properties, options, views -------------------------------------------------------------

std::expected<std::string, std::string> db_add_prop(Repo& repo, std::string_view db_id,
                                                    std::string_view name, std::string_view type,
                                                    const JsonObject& cfg,
                                                    std::optional<std::string_view> after);
std::expected<void, std::string> db_update_prop(Repo& repo, std::string_view db_id,
                                                std::string_view prop_id, std::string_view name,
                                                const JsonObject& cfg);
std::expected<void, std::string> db_delete_prop(Repo& repo, std::string_view db_id,
                                                std::string_view prop_id);
std::expected<void, std::string> db_move_prop(Repo& repo, std::string_view db_id,
                                              std::string_view prop_id,
                                              std::optional<std::string_view> after);

std::expected<std::string, std::string> db_set_option(Repo& repo, std::string_view db_id,
                                                      std::string_view prop_id,
                                                      const SelectOption& option);
std::expected<void, std::string> db_delete_option(Repo& repo, std::string_view db_id,
                                                  std::string_view prop_id,
                                                  std::string_view option_id);

std::expected<std::string, std::string> db_create_view(Repo& repo, std::string_view db_id,
                                                       std::string_view type, std::string_view name,
                                                       std::optional<std::string_view> after);
std::expected<void, std::string> db_update_view(Repo& repo, std::string_view db_id,
                                                const DbView& view);
std::expected<void, std::string> db_delete_view(Repo& repo, std::string_view db_id,
                                                std::string_view view_id);
std::expected<void, std::string> db_move_view(Repo& repo, std::string_view db_id,
                                              std::string_view view_id,
                                              std::optional<std::string_view> after);
std::expected<std::string, std::string> db_duplicate_view(Repo& repo, std::string_view db_id,
                                                          std::string_view view_id);

// ---- Retype ---------------------------------------------------------------------------------

std::expected<void, std::string> db_change_type(Repo& repo, std::string_view db_id,
                                                std::string_view prop_id, std::string_view type,
                                                const JsonObject& cfg);

// ---- Two-way relations ----------------------------------------------------------------------

inline constexpr int64_t kTwinSettleMs = 300000;

JsonObject make_twin_prop(std::string_view db_id, std::optional<std::string_view> prop_id);
std::expected<std::string, std::string> db_add_relation(Repo& repo, std::string_view db_id,
                                                        std::string_view name,
                                                        std::string_view target,
                                                        std::optional<std::string_view> twin);
// Repairs what concurrent edits left of two-way relations in every database recorded as
// pending; the number of writes. A failing database goes back to the pending set with the ones
// not yet handled, and the error is returned.
std::expected<int64_t, std::string> reconcile_all_twins(Repo& repo);
std::expected<int64_t, std::string> reconcile_twin_relations(Repo& repo, std::string_view db_id);

// ---- Templates ------------------------------------------------------------------------------

std::expected<std::string, std::string> db_create_template(Repo& repo, std::string_view db_id,
                                                           std::string_view name);
std::expected<void, std::string> db_delete_template(Repo& repo, std::string_view db_id,
                                                    std::string_view template_id);
// Whether the page is a template page of this database in the index (so it may be copied into
// a new row or deleted with its registration).
bool is_template_page_of(Repo& repo, std::string_view page_id, std::string_view db_id);

}  // namespace vell
