// The view query: the rows of one database as a view shows them, filtered, searched, windowed,
// sorted and grouped, with the schema and the side lists the page shows.
//
// REQUIRES: the account's repository lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/db/filter.hpp"
#include "engine/db/query_rows.hpp"
#include "engine/repo/db_rows.hpp"

namespace vell {

struct Repo;

struct DbQuery {
  std::string db;
  std::optional<std::string> view;
  std::optional<ViewFilter> filter;
  std::optional<std::vector<ViewSort>> sorts;
  std::optional<ViewGroup> group;
  std::string search;
  std::optional<QueryWindow> window;
  std::optional<uint64_t> limit;
};
// The query argument of `db_query`; the error "missing db" when "db" is not a string.
std::expected<DbQuery, std::string> db_query_from_json(const JsonValue& query);

struct QueryResult {
  DbSchema schema;
  std::string title;
  std::optional<DbView> view;
  std::vector<ComputedRow> rows;
  std::optional<std::vector<QueryGroup>> groups;
  uint64_t total = 0;
  std::vector<std::pair<std::string, std::string>> computed_types;
  std::vector<std::pair<std::string, FormulaError>> formula_errors;
};

// None when the database has no schema.
std::optional<QueryResult> db_run_query(Repo& repo, const DbQuery& query);

// The rows of `db_run_query` in the same order, handed to `sink` in batches of at most `batch`
// rows rather than held all at once: a row the cache did not hold is computed for its batch and
// not kept, so memory holds one batch and the caches end as they were. Each call also gets the
// answer's head (schema, view, title, computed types, formula errors); the answer returned is
// that head with the number of rows handed on as its total, and no rows or groups. A sorted
// query needs every row at once: it runs `db_run_query` and hands its rows on in batches. None
// when the database has no schema.
using QueryRowSink =
    std::function<void(const QueryResult& head, std::span<const ComputedRow> rows)>;
std::optional<QueryResult> db_stream_query(Repo& repo, const DbQuery& query, size_t batch,
                                           const QueryRowSink& sink);

// `db_stream_query`'s rows, batches and answer, holding less at once: when the database's stored
// rows are not loaded, the query is unsorted and computing a row reads nothing of the
// database's other rows (no formulas, rollups, unique ids or two-way relations), the stored
// rows are read one window of `batch` rows at a time and let go after it, and the rows the
// cache did not hold are handed on without a copy. Otherwise it runs `db_stream_query`.
std::optional<QueryResult> db_stream_query_windowed(Repo& repo, const DbQuery& query,
                                                    size_t batch, const QueryRowSink& sink);

// Rows written as text: `write(head, rows, out)` appends the text of `rows` to `out`.
using QueryTextWrite = std::function<void(const QueryResult& head,
                                          std::span<const ComputedRow> rows, std::string& out)>;
// A writer of its own for each thread that writes, made from the answer's head.
using QueryTextWriters = std::function<QueryTextWrite(const QueryResult& head)>;
using QueryHeadSink = std::function<void(const QueryResult& head)>;

// `db_stream_query_windowed`'s rows written as text into `out`, in their order: `begin(head)`
// first, once, then the rows' texts. When the rows pass unfiltered and unsorted, the
// database's stored rows are not loaded and every property is plain (`schema_rows_are_plain`),
// the values are read into a sheet and windows of `batch` rows are built, computed and written
// by up to `threads` threads at once (each with a writer of its own; a window's rows go to one
// call), their texts joined in order. Otherwise one writer writes the windowed stream's batches.
// With `read_apart` (the caller's promise that the connection has nothing uncommitted and that
// nothing writes meanwhile) the sheet is read by as many connections as threads.
// The answer is the same as the windowed stream's.
std::optional<QueryResult> db_stream_query_text(Repo& repo, const DbQuery& query, size_t batch,
                                                size_t threads, bool read_apart,
                                                const QueryHeadSink& begin,
                                                const QueryTextWriters& writers,
                                                std::string& out);

// A complete, deterministic JSON dump of a result (every field of every row), for comparing
// two results byte for byte.
JsonValue query_result_dump(const QueryResult& result, const TimeZone* zone);
// A cell as a deterministic JSON value.
JsonValue cell_value_dump(const CellValue& value);

}  // namespace vell
