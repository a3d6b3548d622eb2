// Imported tables as databases on a real workspace: the database page's registers, row pages
// in file order, whole-or-nothing batches, and the CSV export with its round trip.
#include "engine/io/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/db/rows.hpp"
#include "engine/io/import.hpp"
#include "engine/repo/commit_step.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

// Encodes by code point rather than by byte, so a two-byte UTF-8 letter becomes one 16-bit unit.
// The loop moves on through pos alone, which utf8_decode_at advances, so an empty input skips it
// and gives just the two mark bytes.
std::string utf16le_with_mark(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = utf8_decode_at(utf8, pos);
    // Writes the low byte first, which is what the mark FF FE announces: "N" (0x004E) becomes 4E
    // 00. The zero bytes are pushed one at a time because a string built from a plain character
    // pointer would end at the first of them.
    auto unit = [&](uint16_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    // Code points above 0xFFFF need a surrogate pair. For U+1F600 the offset is 0xF600: its upper
    // bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits give 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      unit(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(c));
    }
  }
  return out;
}

// Runs on the repository that RepoTest sets up and adds id counters that tests can predict and
// rewind. The counters sit behind shared pointers, so copies of the options returned by opts() go
// on counting from the same place, and a test that sets a counter back to 0 makes the next import
// draw the same ids again.
class TablesTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
  // Ids count on across the imports of one test.
  std::shared_ptr<int> pages_ = std::make_shared<int>(0);
  // Counts the ids given to columns. The test that builds its guesses by hand draws select option
  // ids from here too, so two readings of one file agree on ids only if this is reset before both.
  std::shared_ptr<int> props_ = std::make_shared<int>(0);
  // Fixes what would otherwise vary between machines: the locale that decides how numbers and
  // dates are read, the time zone, and the ids. The first page id drawn is pg1, which goes to the
  // database page, and its rows take the ids that follow.
  TableImportOptions opts(ImportLocale locale = {"en", "US"}) {
    TableImportOptions o;
    o.locale = std::move(locale);
    o.zone = zone_by_name("Europe/Madrid");
    // The callback holds its own shared pointer to the counter, so it stays valid wherever the
    // options are copied. The increment comes before the use, so a counter at 0 yields pg1.
    o.new_page_id = [n = pages_] { return "pg" + std::to_string(++*n); };
    o.new_prop_id = [m = props_] { return "p" + std::to_string(++*m); };
    return o;
  }
  // Checks the document out, copies it and checks the same state back in, so reading leaves the
  // repository holding the document as before. Failure is reported with EXPECT and an empty state
  // is returned, because the ASSERT macros cannot be used in a function that returns a value.
  DocState state(const std::string& id) {
    auto got = repo_checkout_doc(repo(), id);
    EXPECT_TRUE(got && *got) << id;
    if (!got || !*got) return DocState{};
    DocState copy = **got;
    repo_checkin_doc(repo(), id, std::move(**got));
    return copy;
  }
  // Runs the plainest query, with no search, sort or limit set, so the rows come in the database's
  // own order. On failure the test is marked failed and an empty result comes back, and callers
  // that index into rows or props should check the sizes first.
  QueryResult query(const std::string& db) {
    DbQuery q;
    q.db = db;
    auto r = db_run_query(repo(), q);
    EXPECT_TRUE(r) << db;
    return r ? std::move(*r) : QueryResult{};
  }
  // The rows' cells as text, one line per row: title|cell|cell…
  std::vector<std::string> rows_text(const std::string& db) {
    QueryResult r = query(db);
    std::vector<std::string> out;
    ExportContext ctx;
    // The title starts the line and is therefore skipped among the properties. A row with no value
    // for a property shows "-", which keeps it apart from a value whose text is empty: a row
    // titled A with no second value gives "A|-".
    for (const ComputedRow& row : r.rows) {
      std::string line = plain_text(row.title);
      for (const PropDef& p : r.schema.props) {
        if (p.id == "title") continue;
        const CellValue* v = computed_row_value(row, p.id);
        line += "|" + (v ? export_cell_text(p, v, ctx) : std::string("-"));
      }
      out.push_back(line);
    }
    return out;
  }
};

// Looks at one import from two sides: first the raw registers of the database page's document,
// then the schema and rows that a query computes. Agreement on both shows that the page and the
// stored projection were written from the same table.
TEST_F(TablesTest, CsvBecomesADatabaseWithTypedRowsInFileOrder) {
  // The rows carry one edge case each: a byte order mark before the header, a quoted number with a
  // thousands comma, a title padded with spaces, a row of bare commas that must yield no page, and
  // an empty date in the last row.
  const std::string csv =
      "\xEF\xBB\xBFName,Price,Done,Status,When\n"
      "Alpha,\"1,200.50\",yes,Open,2024-03-05\n"
      "  Beta  ,3,no,Closed,2024-03-06\n"
      ",,,,\n"
      "Gamma,4.25,yes,Open,\n";
  auto made = import_csv_file(repo(), root(), "Budget", csv, opts());
  ASSERT_TRUE(made) << made.error();
  const std::string db = *made;
  DocState s = state(db);
  // Turns a register into its JSON text, or the word "absent" when the path has none, so a failed
  // comparison prints what was there instead of dereferencing the end iterator.
  auto reg = [&](const ContainerPath& p) {
    auto it = s.registers.find(p);
    return it == s.registers.end() ? std::string("absent") : json_to_vec(it->second.value);
  };
  EXPECT_EQ(reg(crdt_path2("m", "db")), R"({"inline":false})");
  size_t view_registers = 0;
  std::vector<std::string> schema_keys;
  // Paths are told apart by their length and first segment, with the length checked before any
  // segment is indexed. Registers of three segments under "view" are counted, and those of two
  // segments under "schema" give up their "k" text, leaving out the title's.
  for (const auto& [path, r] : s.registers) {
    if (path.segments().size() == 3 && path[0] == "view") ++view_registers;
    if (path.segments().size() == 2 && path[0] == "schema") {
      const JsonValue* k = r.value.as_object() ? r.value.as_object()->find("k") : nullptr;
      if (k && k->as_string() && path[1] != "title") schema_keys.push_back(*k->as_string());
    }
  }
  EXPECT_EQ(view_registers, 3u);
  ASSERT_EQ(schema_keys.size(), 4u);
  // These keys are compared as plain strings, so "a1" passes and "a0" itself does not.
  for (const std::string& k : schema_keys) EXPECT_GT(k, "a0");

  QueryResult r = query(db);
  // The title column counts as a property and comes first, so four data columns make five
  // properties, and the indexes 1 to 4 used below are Price, Done, Status and When.
  ASSERT_EQ(r.schema.props.size(), 5u);
  std::vector<std::string> types;
  for (const PropDef& p : r.schema.props) types.push_back(p.name + ":" + p.type);
  EXPECT_EQ(types, (std::vector<std::string>{"Name:title", "Price:number", "Done:checkbox",
                                             "Status:select", "When:date"}));
  // The comma in "1,200.50" decides the format of the whole column, although 3 and 4.25 are
  // written without one.
  EXPECT_EQ(json_to_vec(JsonValue(r.schema.props[1].cfg)), R"({"format":"number_commas"})");
  // Options are listed in the order in which the file first names them: Open in the first row,
  // then Closed. The third use, Open again, adds none.
  ASSERT_EQ(r.schema.props[3].options.size(), 2u);
  EXPECT_EQ(r.schema.props[3].options[0].name, "Open");
  EXPECT_EQ(r.schema.props[3].options[0].color, "gray");
  EXPECT_EQ(r.schema.views.size(), 1u);
  EXPECT_EQ(r.schema.views[0].name, "Table");

  std::vector<std::string> titles;
  for (const ComputedRow& row : r.rows) titles.push_back(plain_text(row.title));
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  // A select cell stores the id of its option and not its name, so the Gamma row is checked
  // against the id of the first option, Open.
  const std::string open = r.schema.props[3].options[0].id;
  // The pointer and the held alternative are asserted before std::get, which throws when the
  // variant holds another type. ASSERT leaves the test at that point, so the dereference below is
  // not reached with a null pointer.
  const CellValue* price = computed_row_value(r.rows[0], r.schema.props[1].id);
  ASSERT_TRUE(price && std::holds_alternative<cell::Number>(*price));
  EXPECT_DOUBLE_EQ(*std::get<cell::Number>(*price).v, 1200.5);
  const CellValue* status = computed_row_value(r.rows[2], r.schema.props[3].id);
  ASSERT_TRUE(status && std::holds_alternative<cell::Select>(*status));
  EXPECT_EQ(std::get<cell::Select>(*status).id, open);
  // Gamma's date cell was empty in the file. Either no stored value or a value that counts as
  // empty is accepted, since both show as a blank cell.
  const CellValue* when = computed_row_value(r.rows[2], r.schema.props[4].id);
  EXPECT_TRUE(!when || value_is_empty(*when));
  const CellValue* date = computed_row_value(r.rows[1], r.schema.props[4].id);
  ASSERT_TRUE(date && std::holds_alternative<cell::Date>(*date));
  EXPECT_EQ(std::get<cell::Date>(*date).v->start, "2024-03-06");
}

// Each case pairs bytes with the locale they are read under, and the wanted text shows that
// encoding, separator and decimal sign were all recognised. Under es-ES, "1,5" between semicolons
// is the number 1.5.
TEST_F(TablesTest, FilesOfEveryEncodingGiveTheirColumns) {
  // Some literals below are split in two because a hex escape takes in every hex digit after it:
  // written whole, the "c" of "culo" would join the escape before it. The UTF-16 case goes through
  // the helper, as its text holds zero bytes.
  struct Case {
    std::string name;
    std::string bytes;
    ImportLocale locale;
    std::vector<std::string> want;
  } cases[] = {
      {"bom-commas",
       "\xEF\xBB\xBFItem,Qty\r\nCaf\xC3\xA9,2\r\nT\xC3\xA9,3\r\n",
       {"en", "US"},
       {"Caf\u00e9|2", "T\u00e9|3"}},
      {"semicolon-1252",
       "Art\xED"
       "culo;Precio\r\nCaf\xE9;1,5\r\nT\xE9;2,25\r\n",
       {"es", "ES"},
       {"Caf\u00e9|1.5", "T\u00e9|2.25"}},
      {"utf16-tabs",
       utf16le_with_mark("Name\tCount\n\u00c5sa\t10\nB\u00f6rje\t20\n"),
       {"sv", "SE"},
       {"\u00c5sa|10", "B\u00f6rje|20"}},
      {"crlf", "a,b\r\nx,1\r\ny,2\r\n", {"en", ""}, {"x|1", "y|2"}},
      {"multiline",
       "Title,Notes\n\"One\",\"first line\nsecond line\"\nTwo,plain\n",
       {"en", ""},
       {"One|first line\nsecond line", "Two|plain"}},
  };
  for (const Case& c : cases) {
    // All cases import into the same repository without a clash, because the page ids keep
    // counting from one opts() call to the next.
    auto made = import_csv_file(repo(), root(), c.name, c.bytes, opts(c.locale));
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    EXPECT_EQ(rows_text(*made), c.want) << c.name;
  }
}

TEST_F(TablesTest, BatchRepeatingAnIdFailsAndLeavesNothing) {
  // The index is made ready before its size is read, so that the later comparison measures what
  // the refused batch added and not the first loading of the index.
  repo_ensure_page_index(repo());
  const size_t before = repo().page_index.by_id.size();
  // Builds the smallest table that can be written: one new page under the root with a single row
  // and no further columns. The row id is derived from the page id and the page count, so two
  // tables with the same page id also start with the same row id.
  auto table = [&](std::string id) {
    ImportedTable t;
    ImportTargetNew target;
    target.parent = root();
    target.title = "T";
    t.target = target;
    t.page_id = std::move(id);
    t.title_prop_name = "Name";
    t.view_name = "Table";
    ImportedRow row;
    row.page_id = "row-" + t.page_id + std::to_string(before);
    row.title = rich_text_from_str("r");
    t.rows.push_back(row);
    return t;
  };
  std::vector<ImportedTable> batch = {table("dup"), table("dup")};
  // The second table's row gets an id of its own, which leaves the database id "dup" as the one
  // repeat in the batch and so the one reason for refusal.
  batch[1].rows[0].page_id = "other-row";
  auto done = build_imported_databases(repo(), batch, zone_by_name("Europe/Madrid"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "ya existe dup");
  EXPECT_EQ(repo().page_index.by_id.size(), before);
  // Neither the first table, whose own id was free, nor the second one's row may be stored.
  // Looking in the doc table as well as the in-memory index covers both places where a
  // half-written batch could show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id IN ('dup', 'other-row')"), 0);
  // A row id that is taken refuses the batch too, before its database is written.
  std::vector<ImportedTable> taken = {table("fresh")};
  // The personal space's id is already in use, so this row cannot be created although the database
  // id "fresh" is free.
  taken[0].rows[0].page_id = repo().personal_space;
  auto refused = build_imported_databases(repo(), taken, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = 'fresh'"), 0);
  // A batch with nothing in it succeeds, so a caller with no tables need not treat that as a
  // special case.
  EXPECT_TRUE(build_imported_databases(repo(), {}, nullptr));
}

// A commit that fails after earlier row pages (and, for the later steps, the failing page's own
// state) were written inside the import's transaction: nothing of the file stays, the same ids
// are free again, and inside a transaction of the caller's that transaction goes on.
TEST_F(TablesTest, AnImportFailingPartWayLeavesNothingAndTheSameImportThenSucceeds) {
  // The conditions below stop the third row at four different writes: the insert of its document,
  // a later update of that document, its outbox entry and its page entry. By then pg1 to pg3 have
  // been handled, so there is something to undo.
  const std::string csv = "Name,Qty\nA,1\nB,2\nC,3\nD,4\n";
  // The database is pg1, its rows pg2 to pg5: the third row fails.
  const char* failing[] = {
      "BEFORE INSERT ON doc WHEN NEW.id = 'pg4'",
      "BEFORE UPDATE ON doc WHEN NEW.id = 'pg4'",
      "BEFORE INSERT ON outbox WHEN NEW.doc_id = 'pg4'",
      "BEFORE INSERT ON page WHEN NEW.id = 'pg4'",
  };
  // Sums up the stored data as row counts in one string, such as "doc=5 page=5 …", so that one
  // comparison covers six tables and a mismatch shows which table kept rows.
  auto stored = [&] {
    std::string out;
    for (const char* table : {"doc", "page", "outbox", "db_value", "db_prop", "page_fts"}) {
      out += std::string(table) + "=" +
             std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    return out;
  };
  repo_ensure_page_index(repo());
  for (bool in_outer : {false, true}) {
    for (const char* when : failing) {
      SCOPED_TRACE(std::string(when) + (in_outer ? " (in a transaction)" : ""));
      *pages_ = 0;
      // RAISE(ABORT) undoes the failing statement alone and leaves the surrounding transaction
      // open, so undoing the earlier rows is up to the import. A temporary trigger belongs to this
      // connection and is not written into the database file.
      ASSERT_TRUE(repo().conn.exec(std::string("CREATE TEMP TRIGGER boom ") + when +
                                   " BEGIN SELECT RAISE(ABORT, 'boom'); END"));
      if (in_outer) {
        ASSERT_TRUE(repo().conn.exec("BEGIN"));
      }
      // The counts and the index size are taken after the outer BEGIN and just before the import,
      // so they describe the state the caller had at that moment, inside its own transaction.
      const std::string before = stored();
      const size_t indexed = repo().page_index.by_id.size();
      auto made = import_csv_file(repo(), root(), "Stock", csv, opts());
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().find("boom"), std::string::npos) << made.error();
      EXPECT_EQ(stored(), before);
      EXPECT_EQ(repo().page_index.by_id.size(), indexed);
      // A failure must also end the repository's whole-batch state, or later commits would still
      // be treated as part of the failed import.
      EXPECT_FALSE(repo_in_whole_batch(repo()));
      // SQLite reports autocommit as off while a transaction is open. With an outer BEGIN it must
      // still be off here, which shows that the import undid its own part without rolling back the
      // caller's transaction.
      EXPECT_EQ(repo().conn.autocommit(), !in_outer);
      ASSERT_TRUE(repo().conn.exec("DROP TRIGGER boom"));
      *pages_ = 0;
      // The page counter was set back to 0, so this import asks for pg1 to pg5 again. It can
      // succeed only if the failed one left none of those ids behind, in the tables or in the
      // index.
      auto again = import_csv_file(repo(), root(), "Stock", csv, opts());
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(rows_text(*again), (std::vector<std::string>{"A|1", "B|2", "C|3", "D|4"}));
      if (in_outer) {
        ASSERT_TRUE(repo().conn.exec("COMMIT"));
      }
      // The database page and its four rows are deleted so that the next round can start from pg1
      // again.
      for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(repo_delete_doc(repo(), "pg" + std::to_string(i), false));
      }
    }
  }
}

// The rows of an import are committed inside its batch, their states deflated beside their
// projections and stored after them: every document of the import stores the state, version
// vector and counters that a commit on its own stores for it, its projection stamp holds that
// version vector, and its outbox holds its changes. Sizes on both sides of the threshold of the
// value indexes built once.
TEST_F(TablesTest, RowsCommittedInsideTheImportStoreWhatACommitStores) {
  for (const size_t rows : {size_t{1}, size_t{37}, size_t{400}}) {
    std::string csv = "Name,Qty,Due,Tags,Notes\n";
    // Cells vary with the row number so that documents differ in size and content. Days run from 1
    // to 28, so every date exists: row 30 gives 2024-01-3. The tags are quoted because they
    // contain a comma.
    for (size_t i = 0; i < rows; ++i) {
      csv += "Row " + std::to_string(i) + "," + std::to_string(i * 7) + ",2024-01-" +
             std::to_string(1 + i % 28) + ",\"red, " + (i % 2 ? "blue" : "teal") + "\",note " +
             std::string(i % 13, 'x') + "\n";
    }
    TableImportOptions o = opts();
    o.index_once_from = 1000;
    auto made = import_csv_file(repo(), root(), "Rows", csv, o);
    ASSERT_TRUE(made) << made.error();
    // The database page goes first and its rows follow in sort order, so the checks below hold for
    // the database's own document as well as for the rows. The inner block ends the statement
    // before any document is checked out.
    std::vector<std::string> ids{*made};
    {
      auto stmt = db().prepare("SELECT id FROM page WHERE db_id = ?1 ORDER BY sort_key");
      ASSERT_TRUE(stmt && stmt->bind_all(*made));
      while (*stmt->step() == Step::Row) ids.emplace_back(stmt->column_text(0));
    }
    ASSERT_EQ(ids.size(), rows + 1);
    for (const std::string& id : ids) {
      DocState s = state(id);
      // The stamp is kept in db_value under the reserved database id "~stamp", with the document's
      // id as the row id. The parameter ?1 appears three times but is bound once.
      auto stmt = db().prepare(
          "SELECT state, vv, lamport, next_ctr, (SELECT text_v FROM db_value WHERE "
          "db_id = '~stamp' AND row_id = ?1), (SELECT count(*) FROM outbox WHERE doc_id = ?1) "
          "FROM doc WHERE id = ?1");
      ASSERT_TRUE(stmt && stmt->bind_all(id));
      ASSERT_EQ(*stmt->step(), Step::Row) << id;
      // The span does not own its bytes. SQLite keeps them until the statement is stepped, reset
      // or finalised, so the comparison and the decoding below both happen before the statement
      // goes out of scope.
      const std::span<const uint8_t> stored = stmt->column_blob(0);
      const std::vector<uint8_t> expected = encode_doc_state(s);
      // The form of std::equal with four iterators also compares the lengths, so a stored state
      // that is merely the beginning of the expected one does not pass.
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), expected.begin(), expected.end()))
          << id;
      const std::string vv = json_to_vec(JsonValue(vv_to_json(s.vv)));
      EXPECT_EQ(stmt->column_text(1), vv) << id;
      EXPECT_EQ(stmt->column_int64(2), s.max_lamport) << id;
      // The next counter is one above the highest this actor has used in the document: if the
      // version vector says 12, the column must say 13. A lower number would let a later change
      // reuse a counter.
      EXPECT_EQ(stmt->column_int64(3), s.vv.get(repo().actor) + 1) << id;
      EXPECT_EQ(stmt->column_text(4), vv) << id;
      // All the changes that made a document must sit in a single outbox entry, so a row's title
      // and its cells are not sent as separate commits.
      EXPECT_EQ(stmt->column_int64(5), 1) << id;
      // Besides matching byte for byte, the stored state must decode on its own into the same
      // content, which does not depend on the copy the repository had in memory.
      auto decoded = decode_doc_state(stored);
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(doc_snapshot_json(*decoded), doc_snapshot_json(s)) << id;
    }
  }
}

// A large import builds the value indexes once after its rows: the stored values, properties
// and documents are those of the import that keeps the indexes up row by row, the indexes come
// back with their definitions, and a failure part-way leaves the indexes and the rows as they
// were. The ids differ only by their first letter ("A…" built once, "B…" row by row).
TEST_F(TablesTest, ImportBuildingTheIndexesOnceStoresTheSameRows) {
  // The fixed seed makes repeated runs of one build draw the same table. The comparison itself
  // does not hang on the numbers drawn, as both imports read the same csv string.
  std::mt19937 rng(20261217);
  auto pick = [&](std::initializer_list<const char*> words) {
    return std::string(*(words.begin() + rng() % words.size()));
  };
  std::string csv = "Name,Qty,Price,Due,Stamp,Done,Status,Tags,Site,Notes,Code\n";
  for (int i = 0; i < 300; ++i) {
    // Blanks about one cell in seven. The cell's text is an argument and so is built before the
    // blank is decided.
    auto maybe = [&](std::string cell) { return rng() % 7 == 0 ? std::string() : cell; };
    csv += maybe("Row " + std::to_string(rng() % 50)) + ",";
    csv += maybe(std::to_string(static_cast<int>(rng() % 20000) - 10000)) + ",";
    csv += maybe("\"\xE2\x82\xAC " + std::to_string(rng() % 900) + "." +
                 std::to_string(10 + rng() % 90) + "\"") +
           ",";
    // Days stop at 28 so that every month has them. The time stamps below start their ranges at 10
    // for a similar reason: days 10 to 27, hours 10 to 23 and minutes 10 to 59 have two digits
    // without any padding.
    csv += maybe("2024-" + std::to_string(1 + rng() % 12) + "-" + std::to_string(1 + rng() % 28)) +
           ",";
    csv += maybe("2023-03-" + std::to_string(10 + rng() % 18) + " " +
                 std::to_string(10 + rng() % 14) + ":" + std::to_string(10 + rng() % 50)) +
           ",";
    csv += maybe(pick({"yes", "no", "x"})) + ",";
    csv += maybe(pick({"Open", "Done", "Waiting"})) + ",";
    csv += maybe("\"" + pick({"red", "blue"}) + ", " + pick({"teal", "amber", "red"}) + "\"") + ",";
    csv += maybe("https://example.org/" + std::to_string(rng() % 100)) + ",";
    csv += maybe(pick({"first note", "  padded  ", "'quoted'", "\"two\nlines\""})) + ",";
    csv += maybe("0" + std::to_string(rng() % 1000)) + "\n";
  }
  // The root page is included because it gives away a rebuild: an index that was dropped and made
  // again may have the same SQL text but sits on another page. Names are sorted so that two
  // snapshots can be compared as strings.
  auto index_state = [&] {
    std::string out;
    auto stmt = db().prepare(
        "SELECT name, sql, rootpage FROM sqlite_master WHERE tbl_name = 'db_value' AND "
        "type = 'index' ORDER BY name");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step() == Step::Row) {
      out += std::string(stmt->column_text(0)) + ": " + std::string(stmt->column_text(1)) + " @" +
             std::to_string(stmt->column_int64(2)) + "\n";
    }
    return out;
  };
  // Cuts each " @" and the page number up to the end of its line, so "name: CREATE … @12" becomes
  // "name: CREATE …". After an erase the position stands on the newline and the search goes on
  // from there.
  auto without_pages = [](std::string s) {
    for (size_t at = s.find(" @"); at != std::string::npos; at = s.find(" @", at)) {
      s.erase(at, s.find('\n', at) - at);
    }
    return s;
  };
  // Every stored row of the import's documents, its ids' first letter dropped (the database
  // page's own document and place differ: it follows the first database; the compressed
  // states differ in length with the letter of the ids they hold). The import's ids are the
  // letter and digits only: a random id of the workspace may start with the same letter.
  auto stored = [&](char letter) {
    std::vector<std::string> out;
    // GLOB 'A[0-9]*' asks for a digit after the letter but lets anything follow, so the queries
    // also reject ids with a non-digit after the first character. A12 is kept, while A1x passes
    // the pattern and is dropped by the second test.
    const std::string pattern = std::string(1, letter) + "[0-9]*";
    // The database page takes the first id drawn, so it is the letter followed by 1. The queries
    // use it to leave out that page's own document and to blank its sort key.
    const std::string db_page = std::string(1, letter) + "1";
    const char* queries[] = {
        "SELECT db_id, row_id, prop_id, ord, quote(text_v), quote(num_v), quote(date_v), "
        "quote(date_end), quote(sort_v) FROM db_value "
        "WHERE row_id GLOB ?1 AND NOT substr(row_id, 2) GLOB '*[^0-9]*'",
        "SELECT db_id, prop_id, name, type, sort_key, quote(cfg) FROM db_prop "
        "WHERE db_id GLOB ?1 AND NOT substr(db_id, 2) GLOB '*[^0-9]*'",
        "SELECT id, quote(vv), lamport, next_ctr FROM doc "
        "WHERE id GLOB ?1 AND NOT substr(id, 2) GLOB '*[^0-9]*' AND id != ?2",
        "SELECT id, parent_id, iif(id = ?2, '', sort_key), title, db_id FROM page "
        "WHERE id GLOB ?1 AND NOT substr(id, 2) GLOB '*[^0-9]*'",
    };
    for (const char* sql : queries) {
      auto stmt = db().prepare(sql);
      EXPECT_TRUE(stmt) << sql;
      // The second value is bound just for queries that name ?2, since SQLite refuses to bind a
      // parameter number the statement does not have.
      if (stmt && std::string_view(sql).find("?2") != std::string_view::npos) {
        EXPECT_TRUE(stmt->bind_all(pattern, db_page));
      } else if (stmt) {
        EXPECT_TRUE(stmt->bind_all(pattern));
      }
      while (stmt && *stmt->step() == Step::Row) {
        std::string line;
        for (int c = 0; c < stmt->column_count(); ++c) {
          std::string v(stmt->column_text(c));
          // Dropping the letter makes A17 and B17 both read 17. Columns passed through quote()
          // begin with a quote mark when they hold text, so their contents are left as they are.
          if (!v.empty() && v[0] == letter) v.erase(0, 1);
          line += v + "|";
        }
        out.push_back(std::move(line));
      }
    }
    // Sorting takes away any difference in the order in which SQLite returned the rows, so the two
    // lists can be compared as a whole.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Every call starts a page counter of its own and rewinds the column counter. Both imports
  // therefore number pages and columns alike, and the letter is the one difference between their
  // ids.
  auto options = [&](char letter, size_t once_from) {
    TableImportOptions o = opts();
    o.new_page_id = [n = std::make_shared<int>(0), letter] {
      return std::string(1, letter) + std::to_string(++*n);
    };
    *props_ = 0;
    o.index_once_from = once_from;
    return o;
  };
  const std::string indexes = index_state();
  // Makes sure the snapshot really contains an index. Two empty snapshots would otherwise compare
  // equal and the checks below would prove nothing.
  ASSERT_NE(indexes.find("db_value_q"), std::string::npos);

  // A failure after rows were written leaves everything as it was, the indexes too.
  ASSERT_TRUE(
      db().exec("CREATE TRIGGER boom BEFORE INSERT ON doc WHEN NEW.id = 'A200' "
                "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  const int64_t values_before = count("SELECT COUNT(*) FROM db_value");
  auto failed = import_csv_file(repo(), root(), "Stock", csv, options('A', 0));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("boom"), std::string::npos) << failed.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM db_value"), values_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id GLOB 'A[0-9]*' AND "
                  "NOT substr(id, 2) GLOB '*[^0-9]*'"),
            0);
  // The comparison includes the root pages, so after the failure the indexes must be the very ones
  // from before, brought back by the rollback and not built anew.
  EXPECT_EQ(index_state(), indexes);
  // In SQLite the value 2 means that temporary tables and indexes are kept in memory. It is read
  // again after the successful import, so neither outcome may leave the connection with another
  // setting.
  EXPECT_EQ(count("PRAGMA temp_store"), 2);
  ASSERT_TRUE(db().exec("DROP TRIGGER boom"));

  auto once = import_csv_file(repo(), root(), "Stock", csv, options('A', 0));
  ASSERT_TRUE(once) << once.error();
  // The indexes were built again (new pages), with the same definitions.
  EXPECT_NE(index_state(), indexes);
  EXPECT_EQ(without_pages(index_state()), without_pages(indexes));
  EXPECT_EQ(count("PRAGMA temp_store"), 2);
  // The integrity check also compares the entries of the indexes with the rows of their tables, so
  // it would report values that the rebuilt indexes lacked.
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  const std::string after_once = index_state();
  // Row by row (the workspace now holds more values than the import: no rebuild either way).
  auto rows = import_csv_file(repo(), root(), "Stock", csv, options('B', 0));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(index_state(), after_once);
  const std::vector<std::string> a = stored('A');
  // With 300 rows, each leaving a document, a page and several values, there must be more than
  // 3000 lines. This rules out an equality between two nearly empty lists when a filter matches
  // nothing.
  EXPECT_GT(a.size(), 300u * 10);
  EXPECT_EQ(a, stored('B'));
  EXPECT_EQ(rows_text(*once), rows_text(*rows));
}

// A table's new rows may have their edits made on a second thread ahead of their commits (the
// wall clock read there): everything stored is what the edits made in the commit loop store,
// times aside: values, properties, documents' states, counters and version vectors, pages and
// outbox changes. The ids differ only by their first letter ("A…" and "C…" ahead, "B…" and "D…"
// in the loop).
TEST_F(TablesTest, RowEditsMadeAheadStoreWhatTheLoopsEditsStore) {
  repo().clock = {};  // an injected clock keeps every edit in the loop
  // Matches 13-digit numbers that begin with 1, which as milliseconds since 1970 are times between
  // 2001 and 2033. Both imports may run at different moments, so these are replaced by T before
  // the comparison.
  const std::regex time_re("\\b1[0-9]{12}\\b");
  // Reaches ids in the middle of a longer text, such as the JSON of a version vector or state,
  // where dropping the first letter of a column is not enough. A12 and B12 both become #12.
  const std::regex id_re("\\b[A-D]([0-9]+)\\b");
  auto masked = [&](std::string_view text) {
    std::string out = std::regex_replace(std::string(text), time_re, "T");
    return std::regex_replace(out, id_re, "#$1");
  };
  auto stored = [&](char letter) {
    std::vector<std::string> out;
    const std::string pattern = std::string(1, letter) + "[0-9]*";
    const std::string db_page = std::string(1, letter) + "1";
    // The "~edited" values are read by a query of their own that takes just the text, where
    // masking can hide the time; the other columns of those rows are left out. The database page's
    // own document and outbox entries are excluded, as in the test before.
    const char* queries[] = {
        "SELECT db_id, row_id, prop_id, ord, quote(text_v), quote(num_v), quote(date_v), "
        "quote(date_end), quote(sort_v) FROM db_value WHERE row_id GLOB ?1 AND "
        "NOT substr(row_id, 2) GLOB '*[^0-9]*' AND prop_id != '~edited'",
        "SELECT row_id, quote(text_v) FROM db_value WHERE row_id GLOB ?1 AND "
        "NOT substr(row_id, 2) GLOB '*[^0-9]*' AND prop_id = '~edited'",
        "SELECT db_id, prop_id, name, type, sort_key, quote(cfg) FROM db_prop "
        "WHERE db_id GLOB ?1 AND NOT substr(db_id, 2) GLOB '*[^0-9]*'",
        "SELECT id, space_id, kind, key_ver, quote(vv), lamport, next_ctr, state FROM doc "
        "WHERE id GLOB ?1 AND NOT substr(id, 2) GLOB '*[^0-9]*' AND id != ?2",
        "SELECT id, parent_kind, parent_id, iif(id = ?2, '', sort_key), title, db_id, snippet, "
        "created_by, updated_by FROM page WHERE id GLOB ?1 AND NOT substr(id, 2) GLOB '*[^0-9]*'",
        "SELECT doc_id, ctr, n, data, actor FROM outbox "
        "WHERE doc_id GLOB ?1 AND NOT substr(doc_id, 2) GLOB '*[^0-9]*' AND doc_id != ?2",
    };
    for (const char* sql : queries) {
      auto stmt = db().prepare(sql);
      EXPECT_TRUE(stmt) << sql;
      if (stmt && std::string_view(sql).find("?2") != std::string_view::npos) {
        EXPECT_TRUE(stmt->bind_all(pattern, db_page));
      } else if (stmt) {
        EXPECT_TRUE(stmt->bind_all(pattern));
      }
      while (stmt && *stmt->step() == Step::Row) {
        // Starting the line with its query keeps results of different tables apart after the sort,
        // and names the table when a comparison fails.
        std::string line = sql;
        line += ":";
        for (int c = 0; c < stmt->column_count(); ++c) {
          // Column 7 of the document query is the compressed state. Its bytes depend on the ids
          // and times inside, so it is decoded and compared as JSON, which masked() can then even
          // out. A document without a stored state gets a marker of its own.
          if (std::string_view(stmt->column_text(c)).empty() && c == 7 &&
              std::string_view(sql).find("FROM doc") != std::string_view::npos) {
            line += "no state|";
            continue;
          }
          std::string v(stmt->column_text(c));
          if (c == 7 && std::string_view(sql).find("FROM doc") != std::string_view::npos) {
            auto state = decode_doc_state(stmt->column_blob(c));
            EXPECT_TRUE(state) << (state ? "" : state.error());
            v = state ? doc_snapshot_json(*state) : "unreadable";
          }
          // The letter is dropped only when a digit follows it, so a cell whose text happens to
          // start with A or B keeps its first character.
          if (v.size() > 1 && v[0] == letter && v[1] >= '0' && v[1] <= '9') v.erase(0, 1);
          line += masked(v) + "|";
        }
        out.push_back(std::move(line));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::mt19937 rng(20261219);
  // Two sizes are tried, and the letters keep the four imports apart in one repository: round 0
  // uses A and B, round 1 uses C and D, from 'A' + 2 * round + way.
  for (const int round : {0, 1}) {
    const int rows = round == 0 ? 70 : 203;
    std::string csv = "Name,Qty,Due,Done,Status,Tags,Notes\n";
    for (int i = 0; i < rows; ++i) {
      auto maybe = [&](std::string cell) { return rng() % 6 == 0 ? std::string() : cell; };
      csv += maybe("Row " + std::to_string(rng() % 40)) + ",";
      csv += maybe(std::to_string(static_cast<int>(rng() % 5000) - 2500)) + ",";
      csv += maybe("2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 9)) +
             ",";
      csv += maybe(rng() % 2 ? "yes" : "no") + ",";
      csv += maybe(rng() % 2 ? "Open" : "Done") + ",";
      csv += maybe(std::string("\"red, ") + (rng() % 2 ? "teal" : "amber") + "\"") + ",";
      csv += maybe(rng() % 3 ? "a note" : "\"two\nlines\"") + "\n";
    }
    std::vector<std::string> got[2];
    for (const int way : {0, 1}) {
      const char letter = static_cast<char>('A' + 2 * round + way);
      TableImportOptions o = opts();
      o.new_page_id = [n = std::make_shared<int>(0), letter] {
        return std::string(1, letter) + std::to_string(++*n);
      };
      *props_ = 0;
      // A threshold of 1 has the edits made ahead even for a small table, while SIZE_MAX is more
      // rows than any file here has, so those edits stay in the commit loop.
      o.edits_ahead_from = way == 0 ? 1 : SIZE_MAX;
      auto made = import_csv_file(repo(), root(), "Rows", csv, o);
      ASSERT_TRUE(made) << made.error();
      got[way] = stored(letter);
      // The bytes stored are those of the state the documents hold (the last rows' still
      // cached as committed).
      auto stmt = db().prepare("SELECT id, state FROM doc WHERE id IN (SELECT id FROM page "
                               "WHERE db_id = ?1) ORDER BY rowid DESC LIMIT 40");
      ASSERT_TRUE(stmt && stmt->bind_all(*made));
      while (*stmt->step() == Step::Row) {
        const std::string id(stmt->column_text(0));
        DocState s = state(id);
        const std::vector<uint8_t> expected = encode_doc_state(s);
        const std::span<const uint8_t> bytes = stmt->column_blob(1);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()))
            << id;
      }
    }
    EXPECT_GT(got[0].size(), static_cast<size_t>(rows) * 8) << rows;
    // The sizes are asserted before the loop indexes both lists with one counter. Comparing line
    // by line then shows the first differing line instead of printing two long lists.
    ASSERT_EQ(got[0].size(), got[1].size()) << rows;
    for (size_t i = 0; i < got[0].size(); ++i) {
      ASSERT_EQ(got[0][i], got[1][i]) << rows << " rows, line " << i;
    }
  }
}

// A large file's rows are converted as they are written, from the records packed into one
// buffer: the same titles and values as when every row is converted at once.
TEST_F(TablesTest, RowsConvertedWhenWrittenEqualRowsConvertedAtOnce) {
  // The rows cover shapes where a packed record can go astray: a row with a title alone, a row of
  // bare commas, a row with two cells more than the header, a doubled quote in a title, and a
  // quoted cell spanning two lines.
  const std::string csv =
      "Name,Price,When,Tags,Notes,Done\n"
      "  Alpha ,\"1,200.50\",2024-03-05,\"a, b\",\"two\nlines\",yes\n"
      "Beta\n"
      ",,,,,\n"
      "\"Gam\"\"ma\",3,2024-03-06 10:30,b,,no,extra,cells\n"
      "Delta,,,\"\",  padded  ,\n";
  ImportTargetNew target;
  target.parent = root();
  const TableImportOptions o = opts();
  *pages_ = 0;
  *props_ = 0;
  // The counters are rewound before both readings, so the eager and the lazy table give their
  // columns the same ids.
  CsvTable eager = csv_table_from_text(csv, "db", target, o, /*lazy_values=*/false);
  *pages_ = 0;
  *props_ = 0;
  CsvTable lazy = csv_table_from_text(csv, "db", target, o, /*lazy_values=*/true);
  ASSERT_TRUE(lazy.table.row_values);
  // Of the five data rows the one made of commas is passed over, which leaves four. Later indexes
  // count the kept rows, so row 2 is the one titled Gam"ma.
  ASSERT_EQ(eager.table.rows.size(), 4u);
  ASSERT_EQ(lazy.table.rows.size(), eager.table.rows.size());
  ExportContext ctx;
  ctx.zone = zone_by_name("Europe/Madrid");
  // Writes values as "name=text;" in the order given, looking up each property by id. An id that
  // belongs to no property fails the test and is left out of the text.
  auto show = [&](const std::vector<PropDef>& props,
                  const std::vector<std::pair<std::string, CellValue>>& values) {
    std::string out;
    for (const auto& [id, v] : values) {
      auto p =
          std::find_if(props.begin(), props.end(), [&](const PropDef& d) { return d.id == id; });
      EXPECT_NE(p, props.end()) << id;
      if (p != props.end()) out += p->name + "=" + export_cell_text(*p, &v, ctx) + ";";
    }
    return out;
  };
  for (size_t i = 0; i < eager.table.rows.size(); ++i) {
    const ImportedRow& e = eager.table.rows[i];
    const ImportedRow& l = lazy.table.rows[i];
    // A lazy row carries its title from the start but no values. They are made when row_values is
    // called with the row's index, which is why the two sides are read differently in the
    // comparison.
    EXPECT_TRUE(l.values.empty());
    EXPECT_EQ(plain_text(*l.title), plain_text(*e.title)) << i;
    EXPECT_EQ(show(lazy.table.props, lazy.table.row_values(i)), show(eager.table.props, e.values))
        << i;
  }
  // The wanted text is spelled out once so that the test does not pass merely because both ways
  // made the same mistake. The price loses its trailing zero and keeps its thousands comma.
  EXPECT_EQ(show(eager.table.props, eager.table.rows[0].values),
            "Price=1,200.5;When=March 5, 2024;Tags=a, b;Notes=two\nlines;Done=Yes;");
  EXPECT_EQ(plain_text(*eager.table.rows[2].title), "Gam\"ma");
}

// The table read from the one-buffer reader's fields equals the table read as it was from
// records of strings: the same blank rows passed over, names, guesses, titles and values, on
// generated files (ragged rows, blank rows and fields, quotes, line endings, a BOM).
TEST_F(TablesTest, TableFromFieldsEqualsTheTableFromRecordsOnGeneratedFiles) {
  // The words are written as they stand in a file, some with their own quotes, and include text
  // for each type a column can be guessed as, along with blanks and accented letters.
  static const std::vector<std::string> words = {"Open",
                                                 "closed",
                                                 " Done ",
                                                 "1,200.50",
                                                 "3",
                                                 "0.5",
                                                 "2024-03-05",
                                                 "12/05/87",
                                                 "yes",
                                                 "no",
                                                 "a, b",
                                                 "red",
                                                 "\"x, y\"",
                                                 "\"two\nlines\"",
                                                 "",
                                                 "  ",
                                                 "\"q\"\"r\"",
                                                 "\xC3\xA9t\xC3\xA9",
                                                 "https://a.example/b",
                                                 "ana@example.com",
                                                 "+34 600 000 000",
                                                 "10%",
                                                 "\xE2\x82\xAC 5"};
  static const std::vector<std::string> eols = {"\n", "\r\n", "\r"};
  const ImportTargetNew target{};
  ExportContext ctx;
  ctx.zone = zone_by_name("Europe/Madrid");
  // Gathered over all files and compared at the end with the full list of nine types, so a change
  // to the generator that stopped producing one of them would be noticed.
  std::set<std::string> types;  // the guesses the files came to
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](const std::vector<std::string>& v) -> const std::string& {
      return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    };
    std::uniform_int_distribution<int> pct(0, 99);
    for (int i = 0; i < 150; ++i) {
      const int width = std::uniform_int_distribution<int>(1, 6)(rng);
      // Columns lean to one word each, so that typed guesses come about.
      std::vector<std::string> lean(static_cast<size_t>(width) + 2);
      for (std::string& w : lean) w = pick(words);
      std::string csv = pct(rng) < 20 ? "\xEF\xBB\xBF" : "";
      const std::string& eol = pick(eols);
      // The number in a header repeats after three columns, so four columns give H0,H1,H2,H0 and
      // names have to be made distinct. Some headers lose the H and are a bare digit.
      for (int c = 0; c < width; ++c)
        csv += (c ? "," : "") + std::string(pct(rng) < 15 ? "" : "H") + std::to_string(c % 3);
      csv += eol;
      const int rows = std::uniform_int_distribution<int>(0, 25)(rng);
      for (int r = 0; r < rows; ++r) {
        // About one row in five gets a random length, from one cell to two more than the header.
        // The next line turns some rows into empty lines, which the reader must pass over.
        int w = pct(rng) < 20 ? std::uniform_int_distribution<int>(1, width + 2)(rng) : width;
        if (pct(rng) < 8) w = 0;
        for (int c = 0; c < w; ++c) {
          if (c) csv += ',';
          csv += pct(rng) < 75 ? lean[static_cast<size_t>(c)] : pick(words);
        }
        // The last row sometimes goes without a line ending, so the reader must also accept a
        // record that is closed by the end of the file.
        if (r + 1 < rows || pct(rng) < 60) csv += eol;
      }
      const TableImportOptions o = opts();
      *pages_ = 0;
      *props_ = 0;
      const CsvTable got = csv_table_from_text(csv, "db", target, o, /*lazy_values=*/true);
      *pages_ = 0;
      *props_ = 0;
      const CsvTable eager = csv_table_from_text(csv, "db", target, o, /*lazy_values=*/false);

      // As read from records of strings.
      *pages_ = 0;
      *props_ = 0;
      // From here the expected table is put together step by step from whole string records. It
      // shares the naming, guessing and cell conversion functions with the import, so what is
      // compared is the reading of fields and the handling of rows.
      CsvSplit split = csv_split_records(csv);
      CsvRecord header = split.records.empty() ? CsvRecord{} : split.records[0];
      std::vector<CsvRecord> data;
      for (size_t r = 1; r < split.records.size(); ++r) {
        bool any = false;
        for (const std::string& c : split.records[r]) any = any || !is_blank_text(c);
        if (any) data.push_back(split.records[r]);
      }
      // There is at least one column even when the file has no header cells, as the title needs a
      // place. Longer data rows widen the table beyond its header.
      size_t cols = std::max<size_t>(header.size(), 1);
      for (const CsvRecord& r : data) cols = std::max(cols, r.size());
      std::unordered_set<std::string> used;
      // Names are made in two passes: first for the header's own cells, then again after the list
      // has been widened with empty names for the extra columns. The set is cleared in between, or
      // the first pass's names would count as taken in the second.
      std::vector<std::string> first_names = table_column_names(header, 0, used);
      first_names.resize(cols);
      used.clear();
      const std::vector<std::string> names = table_column_names(first_names, 0, used);
      ColumnGuessContext gctx;
      gctx.language = o.locale.language;
      gctx.region = o.locale.region;
      gctx.new_option_id = o.new_prop_id;
      gctx.delimiter = split.delimiter;
      gctx.time_zone = o.zone;
      std::vector<ColumnGuess> guesses;
      // Column 0 is the title and is not guessed, so guess 0 belongs to column 1. Rows that end
      // early count as having an empty cell there, and the views point into data, which does not
      // change afterwards.
      for (size_t c = 1; c < cols; ++c) {
        std::vector<std::string_view> cells;
        for (const CsvRecord& r : data) cells.push_back(c < r.size() ? std::string_view(r[c]) : "");
        guesses.push_back(guess_column(c, names[c], cells, gctx));
      }

      // The message holds the seed, the file's number and its whole text, so a failing file can be
      // read straight from the output.
      const std::string at = std::to_string(seed) + " " + std::to_string(i) + " [" + csv + "]";
      ASSERT_EQ(got.table.title_prop_name, names[0]) << at;
      ASSERT_EQ(got.guesses.size(), guesses.size()) << at;
      ASSERT_EQ(got.table.props.size(), guesses.size()) << at;
      for (size_t g = 0; g < guesses.size(); ++g) {
        ASSERT_EQ(got.guesses[g].name, guesses[g].name) << at;
        ASSERT_EQ(got.guesses[g].type, guesses[g].type) << at;
        ASSERT_EQ(got.guesses[g].column, guesses[g].column) << at;
        ASSERT_EQ(json_to_vec(JsonValue(got.guesses[g].config)),
                  json_to_vec(JsonValue(guesses[g].config)))
            << at;
        ASSERT_EQ(got.guesses[g].options, guesses[g].options) << at;
        ASSERT_EQ(got.guesses[g].reading, guesses[g].reading) << at;
        ASSERT_EQ(got.guesses[g].hint, guesses[g].hint) << at;
      }
      for (const ColumnGuess& g : guesses) types.insert(g.type);
      ASSERT_EQ(got.table.rows.size(), data.size()) << at;
      ASSERT_EQ(eager.table.rows.size(), data.size()) << at;
      for (size_t r = 0; r < data.size(); ++r) {
        // The title is the first cell with the white space at its ends removed, or empty for a row
        // that has no cells.
        const std::string title(strip_text(data[r].empty() ? "" : data[r][0]));
        ASSERT_EQ(plain_text(*got.table.rows[r].title), title) << at;
        ASSERT_EQ(plain_text(*eager.table.rows[r].title), title) << at;
        std::string want;
        for (size_t g = 0; g < guesses.size(); ++g) {
          const size_t c = guesses[g].column;
          const std::string_view cell = c < data[r].size() ? std::string_view(data[r][c]) : "";
          // A cell that converts to no value adds nothing to the wanted text, so the import must
          // leave the property out as well and not store an empty value.
          if (auto v = csv_cell_to_value(guesses[g], cell)) {
            want += got.table.props[g].name + "=" + export_cell_text(got.table.props[g], &*v, ctx) +
                    ";";
          }
        }
        auto show = [&](const std::vector<std::pair<std::string, CellValue>>& values) {
          std::string out;
          for (const auto& [id, v] : values) {
            auto p = std::find_if(got.table.props.begin(), got.table.props.end(),
                                  [&](const PropDef& d) { return d.id == id; });
            // An id that is not in the schema returns a text starting with "?", which cannot equal
            // the wanted text, and so the comparison fails.
            if (p == got.table.props.end()) return std::string("?") + id;
            out += p->name + "=" + export_cell_text(*p, &v, ctx) + ";";
          }
          return out;
        };
        ASSERT_EQ(show(got.table.row_values(r)), want) << at << " row " << r;
        ASSERT_EQ(show(eager.table.rows[r].values), want) << at << " row " << r;
      }
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"checkbox", "date", "email", "multi_select", "number",
                                          "phone", "select", "text", "url"}));
}

TEST_F(TablesTest, ImportFilesMakesADatabaseFromACsvPath) {
  std::filesystem::path p = dir_.path() / "in" / "people.csv";
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete when the import opens it. Binary mode keeps the line endings as written.
  std::ofstream(p, std::ios::binary) << "Name,Born\nAna,12/05/87\nLuis,03/11/1990\n";
  ImportOptions o;
  // Under the Spanish locale the day comes first, so 12/05/87 is the twelfth of May. The two-digit
  // year becomes 1987, and the other row writes its year with four digits in the same column.
  o.table = opts({"es", "ES"});
  ImportReport r = import_files_run(repo(), root(), {p.string()}, o);
  ASSERT_EQ(r.pages.size(), 1u) << (r.skipped.empty() ? "" : r.skipped[0]);
  EXPECT_EQ(r.databases, 1u);
  EXPECT_EQ(rows_text(r.pages[0]),
            (std::vector<std::string>{"Ana|May 12, 1987", "Luis|November 3, 1990"}));
}

// Fixes the exact bytes of an export and then imports them again, so the format written is also
// one the importer reads back without loss. The rows mix a currency, percentages, times, tags and
// cells that look like formulas.
TEST_F(TablesTest, ExportGoldenBytesAndRoundTrip) {
  const std::string csv =
      "Name,Price,Done,Tags,When,Share,Note\n"
      "Alpha,\xE2\x82\xAC 10,yes,\"a, b\",2024-03-05,10%,=HYPERLINK(\"x\")\n"
      "Beta,\xE2\x82\xAC 12.50,no,b,2024-03-06 10:30,12.5%,\" padded, \"\"quoted\"\" \"\n"
      " ,\xE2\x82\xAC 1234.5,yes,,2024-03-07,5%,-1\n";
  auto made = import_csv_file(repo(), root(), "Shop", csv, opts());
  ASSERT_TRUE(made) << made.error();
  QueryResult r = query(*made);
  std::vector<std::string> types;
  for (const PropDef& p : r.schema.props) types.push_back(p.type);
  EXPECT_EQ(types, (std::vector<std::string>{"title", "number", "checkbox", "multi_select", "date",
                                             "number", "text"}));
  auto bytes = export_db_csv_run(repo(), *made, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error();
  // Text starting with "=" or "-" gets an apostrophe in front, fields with commas or quotes are
  // quoted, and lines end in CRLF. The price literals are split because the digits after the euro
  // sign would otherwise be read as part of the hex escape.
  EXPECT_EQ(*bytes,
            "\xEF\xBB\xBFName,Price,Done,Tags,When,Share,Note\r\n"
            "Alpha,\xE2\x82\xAC"
            "10,Yes,\"a, b\",\"March 5, 2024\",10%,\"'=HYPERLINK(\"\"x\"\")\"\r\n"
            "Beta,\xE2\x82\xAC"
            "12.5,No,b,\"March 6, 2024 10:30 AM\",12.5%,\"padded, \"\"quoted\"\"\"\r\n"
            ",\xE2\x82\xAC"
            "1234.5,Yes,,\"March 7, 2024\",5%,'-1\r\n");
  // Back in: the same types, options and values, so the same bytes come out again.
  auto again = import_csv_file(repo(), root(), "Shop 2", *bytes, opts());
  ASSERT_TRUE(again) << again.error();
  QueryResult r2 = query(*again);
  // The counts are asserted before the loop indexes both schemas with one counter. Option names
  // are compared but not option ids, since the second import gives its options new ones.
  ASSERT_EQ(r2.schema.props.size(), r.schema.props.size());
  for (size_t i = 0; i < r.schema.props.size(); ++i) {
    const PropDef& a = r.schema.props[i];
    const PropDef& b = r2.schema.props[i];
    EXPECT_EQ(a.type, b.type) << a.name;
    EXPECT_EQ(json_to_vec(JsonValue(a.cfg)), json_to_vec(JsonValue(b.cfg))) << a.name;
    ASSERT_EQ(a.options.size(), b.options.size()) << a.name;
    for (size_t k = 0; k < a.options.size(); ++k) EXPECT_EQ(a.options[k].name, b.options[k].name);
  }
  auto bytes2 = export_db_csv_run(repo(), *again, std::nullopt);
  ASSERT_TRUE(bytes2);
  // The neutralised cells come back as text starting with "'", which is written unchanged.
  EXPECT_EQ(*bytes2, *bytes);
}

TEST_F(TablesTest, ExportOfAnEmptyDatabaseAndUnknownOne) {
  // A file with nothing but a header still makes a database, and its export is the mark, the
  // header and one line ending.
  auto made = import_csv_file(repo(), root(), "Empty", "Title,Other\n", opts());
  ASSERT_TRUE(made);
  auto bytes = export_db_csv_run(repo(), *made, std::nullopt);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "\xEF\xBB\xBFTitle,Other\r\n");
  auto missing = export_db_csv_run(repo(), "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "base de datos nope");
}

TEST_F(TablesTest, ExportInBatchesWritesTheSameBytesAndKeepsNoRows) {
  auto made = import_csv_file(
      repo(), root(), "Batches",
      "Name,Amount,Done\nA,1,yes\nB,2,no\nC,3.5,yes\nD,,no\n\"E, e\",5,yes\n", opts());
  ASSERT_TRUE(made) << made.error();
  const std::string golden =
      "\xEF\xBB\xBFName,Amount,Done\r\nA,1,Yes\r\nB,2,No\r\nC,3.5,Yes\r\nD,,No\r\n"
      "\"E, e\",5,Yes\r\n";
  // Five rows against batches of 1, 2, 5 and 1000 cover a batch per row, a short last batch, one
  // that fits exactly and one larger than the table.
  for (size_t batch : {1u, 2u, 5u, 1000u}) {
    auto bytes = export_db_csv_run(repo(), *made, std::nullopt, batch);
    ASSERT_TRUE(bytes) << batch;
    EXPECT_EQ(*bytes, golden) << batch;
    // Rows computed for the export are let go with their batch.
    EXPECT_TRUE(intern_key(repo().db_cache, *made).computed.empty()) << batch;
  }
  // Rows the cache already held are used and stay.
  query(*made);
  auto bytes = export_db_csv_run(repo(), *made, std::nullopt, 2);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, golden);
  // The query above computed and cached all five rows. The export in batches of 2 must reuse them
  // and drop none, unlike the runs above, which left the cache empty.
  EXPECT_EQ(intern_key(repo().db_cache, *made).computed.size(), 5u);
}

// The export reads inside a read transaction of its own when the connection has none open, and
// inside the caller's when it has: the bytes are the same either way and the connection is left
// as it was found.
TEST_F(TablesTest, ExportInsideAndOutsideAnOpenTransactionWritesTheSameBytes) {
  auto made = import_csv_file(repo(), root(), "Txn",
                              "Name,Amount,Due\nA,1,2024-01-02\nB,2,\nC,,2024-03-04\n", opts());
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(repo().conn.autocommit());
  auto outside = export_db_csv_run(repo(), *made, std::nullopt, 2);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(repo().conn.autocommit());
  {
    // In SQLite a savepoint outside a transaction opens one, so autocommit goes off here without a
    // BEGIN. Committing this outermost savepoint ends the transaction and turns autocommit on
    // again.
    auto sp = Savepoint::begin(repo().conn, "caller");
    ASSERT_TRUE(sp);
    auto inside = export_db_csv_run(repo(), *made, std::nullopt, 2);
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, *outside);
    // Had the export ended the transaction it found, autocommit would be on again and the caller's
    // savepoint would be gone before its own commit.
    EXPECT_FALSE(repo().conn.autocommit());
    ASSERT_TRUE(sp->commit());
  }
  EXPECT_TRUE(repo().conn.autocommit());
  // An unknown database fails and leaves no transaction open.
  EXPECT_FALSE(export_db_csv_run(repo(), "nope", std::nullopt, 2));
  EXPECT_TRUE(repo().conn.autocommit());
  // Writes after the export commit as usual.
  auto again = import_csv_file(repo(), root(), "After", "Name\nZ\n", opts());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(query(*again).rows.size(), 1u);
}

// The export writes its records straight into the output, keeps the texts of repeated dates
// and finds each column's value once per layout; its bytes must equal those of the records
// built one by one from the whole query. Generated tables cover every cell type the guess
// makes, empty cells, quoting, white space at the ends and formula-looking text.
TEST_F(TablesTest, ExportEqualsTheRecordsOfTheWholeQueryOnGeneratedTables) {
  const char* kText[] = {"plain",       "a, b",      "say \"hi\"", " padded ", "=SUM(A1)",
                         "+1",          "-x",        "@home",      "\tTab",    "two\nlines",
                         "caf\xC3\xA9", "\xE2\x82\xAC", ""};
  const char* kWords[] = {"yes", "no"};
  const char* kTags[] = {"red", "green", "blue, sky", "amber"};
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto cell = [&](const std::string& v) { return pick(6) == 0 ? std::string() : v; };
    // Wraps a text in quotes and doubles the quotes inside, so say "hi" is written as "say
    // ""hi""". Commas and line breaks need no further treatment within quotes.
    auto quoted = [](const std::string& v) {
      std::string out = "\"";
      for (char c : v) {
        if (c == '"') out += '"';
        out += c;
      }
      return out + "\"";
    };
    std::string csv = "Name,Amount,Price,Due,Stamp,Done,Status,Tags,Note,Share,Site\n";
    const size_t rows = 30 + pick(30);
    for (size_t i = 0; i < rows; ++i) {
      const unsigned d = static_cast<unsigned>(pick(4)) + 1;  // few dates, so they repeat
      char date[32], stamp[40];
      std::snprintf(date, sizeof date, "2024-03-%02u", d);
      std::snprintf(stamp, sizeof stamp, "2024-03-%02u %02zu:%02zu", d, pick(3) + 9, pick(2) * 30);
      // The title always ends in a digit, because a number is appended even where the chosen text
      // is empty. No row is therefore blank, which is what lets the row count be compared exactly
      // below. Every third row gets the suffix 0, so titles can repeat.
      csv += quoted(kText[pick(std::size(kText))] + std::to_string(i % 3 ? i : 0)) + ",";
      csv += cell(std::to_string(pick(5000)) + "." + std::to_string(pick(10))) + ",";
      csv += cell("\xE2\x82\xAC " + std::to_string(pick(100))) + ",";
      csv += cell(date) + ",";
      csv += cell(stamp) + ",";
      csv += cell(kWords[pick(2)]) + ",";
      csv += cell(std::string("S") + std::to_string(pick(3))) + ",";
      csv += cell(quoted(std::string(kTags[pick(4)]) + ", " + kTags[pick(4)])) + ",";
      csv += quoted(cell(kText[pick(std::size(kText))])) + ",";
      csv += cell(std::to_string(pick(100)) + "%") + ",";
      csv += cell("https://example.org/" + std::to_string(pick(9))) + "\n";
    }
    auto made = import_csv_file(repo(), root(), "Gen " + std::to_string(seed), csv, opts());
    ASSERT_TRUE(made) << made.error();
    QueryResult whole = query(*made);
    ASSERT_EQ(whole.rows.size(), rows);
    // The records one by one, as the whole query gives the rows.
    ExportContext ctx;
    // The wanted records use the local time zone and not the Madrid zone of the import, because
    // the export is called without a zone of its own and its dates must match these.
    ctx.zone = local_time_zone();
    ctx.page_title = [&](std::string_view id) -> std::optional<std::string> {
      for (const ComputedRow& r : whole.rows) {
        if (r.id == id) return plain_text(r.title);
      }
      return std::nullopt;
    };
    std::vector<ExportRow> export_rows;
    // An ExportRow points at the values of a computed row, so the query result must stay alive and
    // unchanged until the wanted text has been written.
    for (const ComputedRow& r : whole.rows) export_rows.push_back(ExportRow{r.title, &r.values});
    const std::string want =
        write_csv_text(export_table_rows(whole.schema.props, nullptr, export_rows, ctx), ',', true);
    // Each batch size with the windows read as the size chooses, by the key and from the sheet.
    struct ReadingReset {
      ~ReadingReset() { set_db_window_reading(DbWindowReading::Auto); }
    } reset;
    for (DbWindowReading reading :
         {DbWindowReading::Auto, DbWindowReading::ByKey, DbWindowReading::Sheet}) {
      set_db_window_reading(reading);
      for (size_t batch : {1u, 7u, 1000u}) {
        auto bytes = export_db_csv_run(repo(), *made, std::nullopt, batch);
        ASSERT_TRUE(bytes) << seed << " " << batch;
        EXPECT_EQ(*bytes, want) << seed << " " << batch << " " << static_cast<int>(reading);
      }
    }
  }
}

// Runs the same query whole and as a stream for several mixes of search, sort and limit, and
// expects the same titles in the same order. The batch size of 2 is small enough that most cases
// take more than one call.
TEST_F(TablesTest, StreamedQueryHandsTheQueryRowsInOrder) {
  auto made = import_csv_file(repo(), root(), "Stream",
                              "Name,Amount\nAda,3\nBob,1\nCid,5\nAnn,2\nAbe,4\n", opts());
  ASSERT_TRUE(made) << made.error();
  const std::string amount = query(*made).schema.props[1].id;
  struct Case {
    std::string search;
    std::optional<std::vector<ViewSort>> sorts;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"a", std::nullopt, std::nullopt},
      {"", std::nullopt, 3},
      {"a", std::nullopt, 1},
      {"", std::vector<ViewSort>{{amount, true}}, std::nullopt},
      {"a", std::vector<ViewSort>{{amount, false}}, 2},
  };
  for (const Case& c : cases) {
    DbQuery q;
    q.db = *made;
    q.search = c.search;
    q.sorts = c.sorts;
    q.limit = c.limit;
    auto run = db_run_query(repo(), q);
    ASSERT_TRUE(run);
    std::vector<std::string> want;
    for (const ComputedRow& r : run->rows) want.push_back(plain_text(r.title));
    std::vector<std::string> got;
    size_t calls = 0;
    auto streamed = db_stream_query(repo(), q, 2, [&](const QueryResult& head, auto rows) {
      EXPECT_EQ(head.schema.props.size(), 2u);
      EXPECT_LE(rows.size(), 2u);
      ++calls;
      for (const ComputedRow& r : rows) got.push_back(plain_text(r.title));
    });
    ASSERT_TRUE(streamed);
    EXPECT_EQ(got, want) << c.search << " " << c.sorts.has_value();
    // This is the row count divided by two and rounded up: five rows come in three calls, the last
    // with one row, and a query without rows makes no call.
    EXPECT_EQ(calls, (want.size() + 1) / 2);
    // The total counts the rows that were handed over, after the limit. The rows themselves are
    // not kept in the returned result, so a caller must take them from the callback.
    EXPECT_EQ(streamed->total, want.size());
    EXPECT_TRUE(streamed->rows.empty());
  }
  DbQuery missing;
  missing.db = "nope";
  EXPECT_FALSE(db_stream_query(repo(), missing, 2, [](const QueryResult&, auto) {}));
}

// A database whose rows read nothing of its other rows is streamed with its stored rows read a
// window at a time. Its rows, their order, the batches, the answer and the exported bytes must
// be those of the stream over the stored rows loaded at once and of the whole query, at every
// window (1, a few, around the row count, more than it), after edits have moved some rows'
// values to the end of the table, behind another database's, and rows to other places; and
// the stored rows are not left loaded.
TEST_F(TablesTest, WindowedStreamEqualsTheWholeQueryAtEveryWindow) {
  const char* kText[] = {"plain", "a, b", "say \"hi\"", " padded ", "=SUM(A1)", "two\nlines", ""};
  const char* kTags[] = {"red", "green", "blue, sky", "amber"};
  for (uint32_t seed : {11u, 12u, 13u}) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto cell = [&](const std::string& v) { return pick(5) == 0 ? std::string() : v; };
    auto quoted = [](const std::string& v) {
      std::string out = "\"";
      for (char c : v) {
        if (c == '"') out += '"';
        out += c;
      }
      return out + "\"";
    };
    // The row number is part of every title, so titles are unique and no row is blank.
    auto table = [&](size_t rows) {
      std::string csv = "Name,Amount,Due,Done,Status,Tags,Note,Site\n";
      for (size_t i = 0; i < rows; ++i) {
        char date[32];
        std::snprintf(date, sizeof date, "2024-0%zu-%02zu", pick(9) + 1, pick(28) + 1);
        csv += quoted(kText[pick(std::size(kText))] + std::to_string(i)) + ",";
        csv += cell(std::to_string(pick(5000)) + "." + std::to_string(pick(10))) + ",";
        csv += cell(date) + ",";
        csv += cell(pick(2) ? "yes" : "no") + ",";
        csv += cell(std::string("S") + std::to_string(pick(3))) + ",";
        csv += cell(quoted(std::string(kTags[pick(4)]) + ", " + kTags[pick(4)])) + ",";
        csv += quoted(cell(kText[pick(std::size(kText))])) + ",";
        csv += cell("https://example.org/" + std::to_string(pick(9))) + "\n";
      }
      return csv;
    };
    const std::string tag = std::to_string(seed);
    auto made = import_csv_file(repo(), root(), "Win " + tag, table(20 + pick(25)), opts());
    ASSERT_TRUE(made) << made.error();
    // A second database is imported after the first so that values edited later come to lie behind
    // rows that belong to someone else. A window must not pick those up.
    auto other = import_csv_file(repo(), root(), "Other " + tag, table(10), opts());
    ASSERT_TRUE(other) << other.error();
    {
      const QueryResult before = query(*made);
      auto prop = [&](std::string_view name) {
        for (const PropDef& p : before.schema.props) {
          if (p.name == name) return p.id;
        }
        return std::string();
      };
      // Column ids are looked up by name. An unknown name gives an empty id, which is asserted
      // against before any edit uses it.
      const std::string amount = prop("Amount"), note = prop("Note");
      ASSERT_FALSE(amount.empty());
      ASSERT_FALSE(note.empty());
      const size_t n = before.rows.size();
      for (int k = 0; k < 4; ++k) {
        const std::string& row = before.rows[pick(n)].id;
        ASSERT_TRUE(db_set_value(repo(), row, amount,
                                 CellValue{cell::Number{static_cast<double>(pick(100))}}));
        ASSERT_TRUE(db_set_value(repo(), row, note,
                                 CellValue{cell::Text{rich_text_from_str("edited " + tag)}}));
      }
      ASSERT_TRUE(db_move_row(repo(), before.rows[pick(n)].id, std::nullopt));
      // The offset added to the moved row runs from 1 to n - 1, so a row is never placed after
      // itself. With n = 20, moved = 18 and a draw of 4, the sum 23 wraps to row 3.
      const size_t moved = pick(n), after = (moved + 1 + pick(n - 1)) % n;
      ASSERT_TRUE(db_move_row(repo(), before.rows[moved].id, before.rows[after].id));
      ASSERT_TRUE(db_add_row(repo(), *made, "Added " + tag, {}, std::nullopt, std::nullopt));
    }
    const QueryResult whole = query(*made);
    const size_t n = whole.rows.size();
    ExportContext ctx;
    ctx.zone = local_time_zone();
    ctx.page_title = [&](std::string_view id) -> std::optional<std::string> {
      for (const ComputedRow& r : whole.rows) {
        if (r.id == id) return plain_text(r.title);
      }
      return std::nullopt;
    };
    std::vector<ExportRow> export_rows;
    for (const ComputedRow& r : whole.rows) export_rows.push_back(ExportRow{r.title, &r.values});
    const std::string want_bytes =
        write_csv_text(export_table_rows(whole.schema.props, nullptr, export_rows, ctx), ',', true);

    // Erasing the cache entry makes the next stream start from the stored tables. Without it, rows
    // loaded by an earlier run could hide a difference in how windows are read.
    auto unload = [&] { repo().db_cache.entries.erase(*made); };
    // A cache entry may exist after a windowed stream, but its stored rows must not be filled in.
    // That separates reading by windows from loading the whole table.
    auto loaded = [&] {
      auto it = repo().db_cache.entries.find(*made);
      return it != repo().db_cache.entries.end() && it->second.stored.has_value();
    };
    struct Streamed {
      std::vector<size_t> batches;
      std::string dump;
    };
    // Collects the batch sizes and the rows of one stream, then puts the rows into the returned
    // head and dumps it as JSON. Streams are thereby compared both in how they were cut and in
    // everything the result contains. The rows are copied because the batch is just a view.
    auto stream = [&](bool windowed, const DbQuery& q, size_t window) {
      Streamed out;
      std::vector<ComputedRow> rows;
      auto sink = [&](const QueryResult&, std::span<const ComputedRow> batch) {
        out.batches.push_back(batch.size());
        rows.insert(rows.end(), batch.begin(), batch.end());
      };
      auto head = windowed ? db_stream_query_windowed(repo(), q, window, sink)
                           : db_stream_query(repo(), q, window, sink);
      EXPECT_TRUE(head);
      if (!head) return out;
      EXPECT_EQ(head->total, rows.size());
      head->rows = std::move(rows);
      out.dump = json_to_vec(query_result_dump(*head, nullptr));
      return out;
    };
    struct Case {
      std::string search;
      std::optional<uint64_t> limit;
    };
    const Case cases[] = {{"", std::nullopt}, {"1", std::nullopt}, {"", 5}, {"e", 3}};
    // Besides small windows, the sizes one below, equal to and one above the row count are tried,
    // where a last window that is full, short or empty is most easily mishandled.
    for (size_t window : {size_t{1}, size_t{2}, size_t{7}, n - 1, n, n + 1, size_t{1000}}) {
      for (const Case& c : cases) {
        DbQuery q;
        q.db = *made;
        q.search = c.search;
        q.limit = c.limit;
        unload();
        const Streamed want = stream(false, q, window);
        auto run = db_run_query(repo(), q);
        ASSERT_TRUE(run);
        // The stream and the query just above may have left rows in the cache, so it is emptied
        // again before the windowed stream. Otherwise the check that nothing stays loaded would
        // see their rows.
        unload();
        const Streamed got = stream(true, q, window);
        EXPECT_FALSE(loaded()) << seed << " " << window;
        EXPECT_EQ(got.batches, want.batches) << seed << " " << window << " " << c.search;
        EXPECT_EQ(got.dump, want.dump) << seed << " " << window << " " << c.search;
        // The whole query's rows, as far as the limit reaches.
        const size_t shown = c.limit ? std::min<size_t>(run->rows.size(), *c.limit)
                                     : run->rows.size();
        // The stream stops at the limit and counts only what it handed over, so the whole query's
        // result is cut to the same length and its total set to match. With 30 matches and a limit
        // of 5, both become 5.
        run->rows.resize(shown);
        run->total = shown;
        EXPECT_EQ(got.dump, json_to_vec(query_result_dump(*run, nullptr)))
            << seed << " " << window << " " << c.search;
      }
      unload();
      auto bytes = export_db_csv_run(repo(), *made, std::nullopt, window);
      ASSERT_TRUE(bytes) << seed << " " << window;
      EXPECT_EQ(*bytes, want_bytes) << seed << " " << window;
      EXPECT_FALSE(loaded()) << seed << " " << window;
    }
  }
}

// Checks the table built for export without a repository. The view lists the title second and
// names a column that does not exist; the result must still start with the title, hold it once and
// leave the unknown column out.
TEST(TablesExport, TitleColumnFirstOnceAndMentions) {
  PropDef a;
  a.id = "a";
  a.name = "A";
  a.type = "text";
  PropDef gone;
  std::vector<PropDef> props = {a};
  DbView view = new_view("v", "V", "table", "a0");
  view.props = {ViewColumn{"a", true, std::nullopt}, ViewColumn{"title", true, std::nullopt},
                ViewColumn{"missing", true, std::nullopt}};
  RichText title = rich_text_from_str("Row");
  std::vector<std::pair<std::string, CellValue>> values;
  JsonObject user;
  json_map_insert(user, "m", JsonValue(std::string("user")));
  json_map_insert(user, "id", JsonValue(std::string("u1")));
  JsonObject date;
  json_map_insert(date, "m", JsonValue(std::string("date")));
  json_map_insert(date, "start", JsonValue(std::string("2024-05-01")));
  json_map_insert(date, "time", JsonValue(std::string("10:30")));
  // The lookup below knows u1 but not u2. The known user is written as @Ana, while the unknown one
  // adds nothing to the text, not even its id.
  JsonObject stranger;
  json_map_insert(stranger, "m", JsonValue(std::string("user")));
  json_map_insert(stranger, "id", JsonValue(std::string("u2")));
  RichText text = {
      RichSegment::run("hi "),       RichSegment::make_embed(user),     RichSegment::run(" "),
      RichSegment::make_embed(date), RichSegment::make_embed(stranger), RichSegment::run("!")};
  values.emplace_back("a", CellValue{cell::Text{text}});
  ExportContext ctx;
  ctx.user_name = [](std::string_view id) -> std::optional<std::string> {
    if (id == "u1") return std::string("Ana");
    return std::nullopt;
  };
  CsvRecords table = export_table_rows(props, &view, {ExportRow{title, &values}}, ctx);
  // The properties passed in contain no title, so its header falls back to "Name". The date embed
  // is written as its start and time with a space between.
  EXPECT_EQ(table, (CsvRecords{{"Name", "A"}, {"Row", "hi @Ana 2024-05-01 10:30!"}}));
}

TEST(TablesTrim, RichTextTrimKeepsMarks) {
  MarkAttrs bold;
  bold.emplace("b", JsonValue(true));
  // White space is spread over both runs, so trimming has to work on the first and the last
  // segment and leave the marks alone. The no-break space counts as white space here.
  RichText t = {RichSegment::run(" \u00A0a", bold), RichSegment::run("b \n")};
  RichText trimmed = rich_text_trim(t);
  EXPECT_EQ(plain_text(trimmed), "ab");
  ASSERT_FALSE(trimmed.empty());
  EXPECT_TRUE(trimmed[0].marks.contains("b"));
  EXPECT_TRUE(rich_text_trim(rich_text_from_str(" \t ")).empty());
  RichText same = rich_text_from_str("x");
  EXPECT_TRUE(rich_text_eq(rich_text_trim(same), same));
  // U+0085 is no white space here.
  EXPECT_EQ(plain_text(rich_text_trim(rich_text_from_str("\u0085x "))), "\u0085x");
}

// Builds a relation cell as a page tree import sees it: one linked run per page, with plain ", "
// runs between. The ids b1 and b2 give three runs, and the empty cell in the test uses plain text
// instead.
RichText link_cell(std::vector<std::string> ids) {
  RichText out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(RichSegment::run(", "));
    MarkAttrs m;
    m.emplace("link", JsonValue("page:" + ids[i]));
    out.push_back(RichSegment::run("P " + ids[i], m));
  }
  return out;
}

PageSpec node(std::string id, std::string title, std::vector<PageSpec> children = {}) {
  PageSpec p;
  p.id = std::move(id);
  p.title = std::move(title);
  p.children = std::move(children);
  return p;
}

// Two pages whose children are the rows of the tables. A holds the table block itself, and a1
// opens with a paragraph repeating its properties, then an empty paragraph, then real text. That
// head is what the strip option is meant to remove.
std::vector<PageSpec> two_table_tree() {
  PageSpec a = node("A", "Projects", {node("a1", "One"), node("a2", "Two"), node("a3", "Extra")});
  PageSpec b = node("B", "People", {node("b1", "Ann"), node("b2", "Bob")});
  BlockSpec table;
  table.type = "table";
  a.blocks.push_back(table);
  BlockSpec para;
  para.type = "p";
  para.text = rich_text_from_str("Status: Done\nTags: a, b");
  a.children[0].blocks.push_back(para);
  BlockSpec empty;
  empty.type = "p";
  a.children[0].blocks.push_back(empty);
  BlockSpec body;
  body.type = "p";
  body.text = rich_text_from_str("Some text");
  a.children[0].blocks.push_back(body);
  return {a, b};
}

TEST_F(TablesTest, LinkedTablesBecomeTwinRelationsAndStripHeads) {
  auto R = [](std::string s) { return rich_text_from_str(s); };
  // When mirrored, the People table links back to the same pairs as the Projects table: a1 with b1
  // and b2, and a2 with b2. Otherwise Bob's cell lacks a2, the two columns no longer agree, and
  // they must stay separate relations.
  for (bool mirrored : {true, false}) {
    std::vector<TreeTable> tables(2);
    tables[0].page_id = "A";
    tables[0].rows = {{R("Name"), R("Status"), R("Tags"), R("Who")},
                      {R("One"), R("Done"), R("a, b"), link_cell({"b1", "b2"})},
                      {R("Two"), R("Open"), R("a"), link_cell({"b2"})},
                      {R("Two"), R("Open"), R("b"), R("")}};
    tables[1].page_id = "B";
    tables[1].rows = {{R("Name"), R("Projects")},
                      {R("Ann"), link_cell({"a1"})},
                      {R("Bob"), mirrored ? link_cell({"a1", "a2"}) : link_cell({"a1"})}};
    TableImportOptions o = opts();
    o.strip = true;
    std::vector<ImportedTable> got = linked_tables_from_tree(two_table_tree(), tables, o);
    ASSERT_EQ(got.size(), 2u);
    // The first column is the title and is not among the props, so index 2 here is the fourth
    // column, Who, and index 0 of the other table is Projects.
    const PropDef& who = got[0].props[2];
    const PropDef& back = got[1].props[0];
    EXPECT_EQ(who.type, "relation");
    EXPECT_EQ(back.type, "relation");
    // A twin names the matching column on the other side by its id. Without the mirror the
    // relation holds just its target database.
    EXPECT_EQ(json_to_vec(JsonValue(who.cfg)), mirrored
                                                   ? R"({"db":"B","twin":")" + back.id + R"("})"
                                                   : std::string(R"({"db":"B"})"));
    EXPECT_EQ(back.cfg.contains("twin"), mirrored);
    EXPECT_EQ(got[0].props[0].type, "select");
    EXPECT_EQ(got[0].props[1].type, "multi_select");
    // Rows: One and Two matched in order, the second Two new, Extra unclaimed.
    ASSERT_EQ(got[0].rows.size(), 4u);
    EXPECT_EQ(got[0].rows[0].page_id, "a1");
    EXPECT_EQ(got[0].rows[1].page_id, "a2");
    // Page a2 was already taken by the first row titled Two, so the second becomes a new page. The
    // child Extra matches no row but stays in the database with no values, so no page is lost.
    EXPECT_FALSE(got[0].rows[2].exists);
    EXPECT_EQ(got[0].rows[3].page_id, "a3");
    EXPECT_TRUE(got[0].rows[3].values.empty());
  }
  // Applied to real pages: the strip removes the property head, keeps the text.
  std::vector<PageSpec> tree = two_table_tree();
  auto made = repo_create_pages(repo(), root(), tree);
  ASSERT_TRUE(made) << made.error();
  std::vector<TreeTable> tables(1);
  tables[0].page_id = "A";
  tables[0].rows = {{R("Name"), R("Status"), R("Tags")}, {R("One"), R("Done"), R("a, b")}};
  TableImportOptions o = opts();
  o.strip = true;
  // The pages exist already, so this turns page A into a database in place and its children into
  // rows, which is why the query below uses the id A.
  ASSERT_TRUE(import_page_tree_tables(repo(), tree, tables, o));
  QueryResult r = query("A");
  ASSERT_EQ(r.rows.size(), 3u);  // One, then the unclaimed Two and Extra
  auto one = repo_page_tree(repo(), "a1", false);
  ASSERT_TRUE(one);
  // Page a1 started with three blocks. The paragraph that repeats the Status and Tags cells is
  // gone together with the empty one after it, and the body text is all that stays.
  ASSERT_EQ(one->blocks.size(), 1u);
  EXPECT_EQ(plain_text(*one->blocks[0].text), "Some text");
  auto owner = repo_page_tree(repo(), "A", false);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->blocks.empty());  // its one table block gave way to the database
}

}  // namespace
}  // namespace vell
