// The database commands: the list of databases, a schema, one computed row, a view query, one
// database operation, and the formula editor's check and function list.
#include "desktop/commands/cmd_db.hpp"

#include "desktop/commands/db_json.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"

#ifdef VELL_AUTOMATION
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#endif

namespace vell {

namespace {

// Test builds only: VELL_TEST_DB_QUERY_DELAY ("text:ms") holds back the answer of each
// `db_query` whose search is that text, after the lock is released, so that tests can see a
// late answer arrive after a newer query's.
void delay_query_for_tests([[maybe_unused]] AccountCall& call, [[maybe_unused]] const DbQuery& query) {
#ifdef VELL_AUTOMATION
  struct Delay {
    std::string search;
    long ms = 0;
  };
  static const Delay delay = [] {
    Delay d;
    const char* text = std::getenv("VELL_TEST_DB_QUERY_DELAY");
    if (text == nullptr) return d;
    std::string spec(text);
    const std::size_t colon = spec.rfind(':');
    if (colon == std::string::npos) return d;
    char* end = nullptr;
    const long ms = std::strtol(spec.c_str() + colon + 1, &end, 10);
    if (end == spec.c_str() + colon + 1 || ms <= 0 || ms > 60000) return d;
    d.search = spec.substr(0, colon);
    d.ms = ms;
    return d;
  }();
  if (delay.ms <= 0 || query.search != delay.search) return;
  call.after_unlock([](CommandResult result) -> CommandResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay.ms));
    return result;
  });
#endif
}

}  // namespace

void register_db_commands(CommandRegistry& registry) {
  registry.add_account("databases", [](AccountCall& call) -> CommandResult {
    JsonArray out;
    for (const DbListEntry& e : list_databases(call.repo())) {
      JsonObject o;
      o.push_back_unchecked("id", JsonValue(e.id));
      o.push_back_unchecked("title", JsonValue(e.title));
      out.push_back(JsonValue(std::move(o)));
    }
    return JsonValue(std::move(out));
  });

  registry.add_account("db_schema", [](AccountCall& call) -> CommandResult {
    ensure_db_projection(call.repo());
    std::optional<DbSchema> schema = load_db_schema(call.repo(), call.args.str("db"));
    return schema ? db_schema_to_json(*schema) : JsonValue();
  });

  registry.add_account("db_row", [](AccountCall& call) -> CommandResult {
    Repo& repo = call.repo();
    std::optional<ComputedRow> row = db_row_computed(repo, call.args.str("row"));
    JsonObject o;
    if (!row) {
      o.push_back_unchecked("row", JsonValue());
      o.push_back_unchecked("db", JsonValue());
      return JsonValue(std::move(o));
    }
    ensure_db_projection(repo);
    std::optional<DbSchema> schema = load_db_schema(repo, row->db);
    o.push_back_unchecked("row", db_row_to_json(*row));
    o.push_back_unchecked("db", schema ? db_schema_to_json(*schema) : JsonValue());
    return JsonValue(std::move(o));
  });

  registry.add_account("db_query", [](AccountCall& call) -> CommandResult {
    std::expected<DbQuery, std::string> query = db_query_from_json(call.args.json("query"));
    if (!query) return command_fail(std::move(query.error()));
    delay_query_for_tests(call, *query);
    std::optional<QueryResult> result = db_run_query(call.repo(), *query);
    return result ? query_result_to_json(*result) : JsonValue();
  });

  registry.add_account("db_op", [](AccountCall& call) -> CommandResult {
    auto done = db_op_dispatch(call.repo(), call.args.json("op"));
    if (!done) return command_fail(std::move(done.error()));
    return std::move(*done);
  });

  registry.add_account("check_formula", [](AccountCall& call) -> CommandResult {
    return formula_check_to_json(check_formula_source(call.repo(), call.args.str("db"),
                                                      call.args.opt_str("prop"),
                                                      call.args.str("source")));
  });

  registry.add("formula_functions",
               [](CommandCall&) -> CommandResult { return formula_functions_json(); });
}

}  // namespace vell
