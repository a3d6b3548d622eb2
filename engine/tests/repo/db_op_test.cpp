// Database operations through the request reader and dispatch on a real workspace: the
// refusals (each writes nothing), creation's registers, rows, properties, options, views,
// templates, two-way relations and their repair.
#include "engine/repo/db_op.hpp"

#include <gtest/gtest.h>

#include "crdt/change.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// Sends database requests as JSON text through db_op_dispatch and checks their effect in the
// schema, the rows and the outbox count. Requests that must succeed go through ok and ok_id, while
// refusals use op to keep the error text. Later requests are built from ids that earlier ones
// returned, so their order within a test matters. An unchanged outbox count stands for "nothing
// was committed", and its growth shows how many commits a request made. Where dispatch would hide
// or repair a state, tests write registers with apply_doc_edit or run SQL directly.
class DbOpTest : public RepoTest {
 protected:
  std::expected<JsonValue, std::string> op(std::string_view json) {
    return db_op_dispatch(repo(), J(json));
  }
  // An error fails the test, but a successful reply that is not a string only gives an empty id,
  // with no failure recorded here.
  std::string ok_id(std::string_view json) {
    auto r = op(json);
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error());
    if (!r || !r->is_string()) return {};
    return *r->as_string();
  }
  void ok(std::string_view json) {
    auto r = op(json);
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error());
  }
  // Without an argument the database goes into the personal space. The title is "Tasks" each time,
  // so tests tell databases apart by id.
  std::string make_db(std::optional<std::string> space = std::nullopt) {
    std::string where = space ? *space : repo().personal_space;
    return ok_id(R"({"op":"create","parent":{"t":"space","id":")" + where +
                 R"("},"title":"Tasks"})");
  }
  // Returns a copy, so a test has to call it again after a request to see the change. A failed
  // load records a failure and gives an empty schema.
  DbSchema schema(const std::string& db) {
    auto s = load_db_schema(repo(), db);
    EXPECT_TRUE(s) << db;
    return s ? *s : DbSchema{};
  }
  int64_t outbox() { return count("SELECT COUNT(*) FROM outbox"); }
  const CellValue* cell(const ComputedRow& row, std::string_view prop) {
    return computed_row_value(row, prop);
  }
  ComputedRow row_of(const std::string& id) {
    auto r = db_row_computed(repo(), id);
    EXPECT_TRUE(r) << id;
    return r ? *r : ComputedRow{};
  }
  // The value is pasted in as raw JSON, so callers pass a whole cell object such as {"number":1}.
  // Ids are not escaped either.
  std::string fmt_set(const std::string& db, const std::string& row, const std::string& prop,
                      std::string_view value) {
    return R"({"op":"setValue","db":")" + db + R"(","row":")" + row + R"(","prop":")" + prop +
           R"(","value":)" + std::string(value) + "}";
  }
};

TEST_F(DbOpTest, EveryRefusalWritesNothing) {
  const std::string db = make_db();
  const std::string row = ok_id(R"({"op":"addRow","db":")" + db + R"(","title":"r"})");
  // A formula property, needed for the case where setValue is refused because of the property's
  // type.
  const std::string f = ok_id(R"({"op":"addProp","db":")" + db +
                              R"(","name":"F","type":"formula","cfg":{"expr":"1"}})");
  // This is the database's sole view, so the deleteView case meets the refusal to remove the last
  // one.
  const std::string view = schema(db).views.front().id;
  // A database in a space where the account only reads.
  ASSERT_TRUE(repo_create_space(repo(), "ro-space", "team", "reader", std::string("R"),
                                std::nullopt));
  // Creating a database in a reader space is itself refused, as the last case checks, so the role
  // is raised for the creation and lowered again afterwards.
  std::string ro_db;
  {
    // Made while the account still could write there, then the role changes.
    exec("UPDATE space SET role = 'editor' WHERE id = 'ro-space'");
    ro_db = make_db("ro-space");
    exec("UPDATE space SET role = 'reader' WHERE id = 'ro-space'");
  }

  // Errors are compared as whole strings, and some cases also fix the order of the checks: a
  // setValue with value "x" and row "nope" must answer "bad value", so the value is judged before
  // the row is looked up. The cases "setvalue", "Create" and "Title" show that names match by
  // exact case.
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {R"({"db":"x"})", "missing op"},
      {R"({"op":null})", "missing op"},
      {R"({"op":5})", "missing op"},
      {R"({"op":"setvalue"})", "unknown op setvalue"},
      {R"({"op":"Create","parent":{"t":"space","id":"s"}})", "unknown op Create"},
      {R"({"op":"create"})", "bad parent"},
      {R"({"op":"create","parent":{"t":"folder","id":"x"}})", "bad parent"},
      {R"({"op":"setValue"})", "bad value"},
      {R"({"op":"setValue","value":{}})", "bad value"},
      {R"({"op":"setValue","value":"x","row":"nope"})", "bad value"},
      {R"({"op":"updateView","db":")" + db + R"(","view":{"name":"x"}})", "bad view"},
      {R"({"op":"addProp","db":"nodb"})", "base de datos nodb"},
      {R"({"op":"updateProp","db":")" + db + R"(","prop":"zz"})", "propiedad zz"},
      {fmt_set(db, row, "zz", R"({"number":1})"), "propiedad zz"},
      {fmt_set(db, "not-a-row", "title", R"({"text":"a"})"), "fila not-a-row"},
      {fmt_set(db, row, f, R"({"number":1})"), "la propiedad formula no se edita"},
      {fmt_set(db, row, "title", R"({"number":1})"), "texto"},
      {R"({"op":"deleteProp","db":")" + db + R"(","prop":"title"})",
       "el t\u00edtulo no se borra"},
      {R"({"op":"changeType","db":")" + db + R"(","prop":"title","type":"number"})",
       "el t\u00edtulo no cambia de tipo"},
      {R"({"op":"changeType","db":")" + db + R"(","prop":")" + f + R"(","type":"Title"})",
       "tipo desconocido: Title"},
      {R"({"op":"deleteView","db":")" + db + R"(","view":")" + view + R"("})",
       "la \u00faltima vista no se borra"},
      {R"({"op":"duplicateView","db":")" + db + R"(","view":"nov"})", "vista nov"},
      {R"({"op":"addProp","db":")" + ro_db + R"(","name":"x"})", "read_only"},
      {R"({"op":"create","parent":{"t":"space","id":"ro-space"}})", "read_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Read anew for each case, so a write is charged to the request that made it.
    const int64_t before = outbox();
    auto r = op(c.request);
    // This must stop the test on an accepted request, because error() may only be read when the
    // reply holds an error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(outbox(), before);
  }
}

TEST_F(DbOpTest, CreateWritesItsRegistersInOrder) {
  const int64_t before = outbox();
  const std::string db = make_db();
  ASSERT_EQ(db.size(), 36u);
  // Title, marker, property and view travel in one commit, so the outbox grows by one and not by
  // one per register.
  EXPECT_EQ(outbox(), before + 1);
  DbSchema s = schema(db);
  ASSERT_EQ(s.props.size(), 1u);
  // The title property has the fixed id "title", which other requests use directly, while ids of
  // added properties come from the reply to addProp.
  EXPECT_EQ(s.props[0].id, "title");
  EXPECT_EQ(s.props[0].name, "Name");
  // Properties and views are keyed separately, so the first of each has "a0".
  EXPECT_EQ(s.props[0].k, "a0");
  ASSERT_EQ(s.views.size(), 1u);
  EXPECT_EQ(s.views[0].name, "Table");
  EXPECT_EQ(s.views[0].type, "table");
  EXPECT_EQ(s.views[0].k, "a0");
  EXPECT_FALSE(s.inline_);
  auto list = list_databases(repo());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Tasks");
}

TEST_F(DbOpTest, CreateEditCallsComeInTheirOrder) {
  DocState doc;
  // The editor works on an empty document with a fixed second argument and a fixed clock, so the
  // encoded change is the same on each run.
  PageEditor editor = editor_new(std::move(doc), 0x1234, false);
  editor.clock = [] { return int64_t{1000}; };
  NewPage page;
  page.id = "d";
  page.parent = ParentRef{ParentKind::Space, "s"};
  page.sort_key = "a0";
  page.created_at = 1000;
  page.user_id = "u";
  // The true argument is the inline flag and appears in the golden text as {"inline":true}.
  edit_db_init(editor, page, "T", true, "Name", new_view("v1", "Table", "table", "a0"));
  std::vector<DocChange> changes = editor_take_changes(editor);
  // The edits are taken once, after all of them, and come out as a single change holding nine
  // operations.
  ASSERT_EQ(changes.size(), 1u);
  std::string text = change_to_json_bytes(changes[0]);
  // Golden bytes: parent, sort, created, the title text, the marker, the title property,
  // then the view's name, type and key (no "del" for a new view).
  const std::string golden =
      R"({"f":1,"l":1,"t":1000,"ops":[)"
      R"({"o":"set","p":["m","parent"],"v":{"t":"space","id":"s"}},)"
      R"({"o":"set","p":["m","sort"],"v":"a0"},)"
      R"({"o":"set","p":["m","created"],"v":{"at":1000,"by":"u"}},)"
      R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"T"},)"
      R"({"o":"set","p":["m","db"],"v":{"inline":true}},)"
      R"({"o":"set","p":["schema","title"],"v":{"name":"Name","type":"title","k":"a0"}},)"
      R"({"o":"set","p":["view","v1","name"],"v":"Table"},)"
      R"({"o":"set","p":["view","v1","type"],"v":"table"},)"
      R"({"o":"set","p":["view","v1","k"],"v":"a0"}]})";
  // The comparison is byte for byte, so a reordered edit call or a reordered key inside a value
  // fails here.
  EXPECT_EQ(text, golden);
}

TEST_F(DbOpTest, RowsTakeValuesNumbersAndTemplates) {
  const std::string db = make_db();
  // Added before any row exists, so the rows below count from 1.
  const std::string uid = ok_id(R"({"op":"addProp","db":")" + db +
                                R"(","name":"N","type":"unique_id","cfg":{"prefix":"T"}})");
  const std::string num = ok_id(R"({"op":"addProp","db":")" + db + R"(","name":"P","type":"number"})");
  // The "bogus" entry holds no readable cell object. It is skipped, and the row is still created
  // with its number.
  const std::string a = ok_id(R"({"op":"addRow","db":")" + db + R"(","values":{")" + num +
                              R"(":{"number":4},"bogus":{"nope":1}}})");
  const std::string b = ok_id(R"({"op":"addRow","db":")" + db + R"("})");
  const ComputedRow ra = row_of(a);
  const ComputedRow rb = row_of(b);
  const auto* na = std::get_if<cell::UniqueId>(cell(ra, uid));
  const auto* nb = std::get_if<cell::UniqueId>(cell(rb, uid));
  // std::get_if gives null for a null pointer as well as for another kind, so a missing cell fails
  // here instead of being dereferenced below.
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(na->number, 1);
  EXPECT_EQ(nb->number, 2);
  const auto* pa = std::get_if<cell::Number>(cell(ra, num));
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->v, 4.0);

  // The same text twice commits once; the same number twice commits twice.
  const int64_t before = outbox();
  ok(fmt_set(db, a, "title", R"({"text":"Hello"})"));
  ok(fmt_set(db, a, "title", R"({"text":"Hello"})"));
  EXPECT_EQ(outbox(), before + 1);
  ok(fmt_set(db, a, num, R"({"number":5})"));
  ok(fmt_set(db, a, num, R"({"number":5})"));
  // Counted from the same starting point: one commit for the two equal titles plus two for the
  // equal numbers makes three.
  EXPECT_EQ(outbox(), before + 3);

  // A template's title and values start the row; the row keeps a fresh number.
  const std::string tpl = ok_id(R"({"op":"createTemplate","db":")" + db + R"(","name":"Bug"})");
  DbSchema s = schema(db);
  ASSERT_EQ(s.templates.size(), 1u);
  EXPECT_EQ(s.templates[0].id, tpl);
  EXPECT_EQ(s.templates[0].k, "a0");
  const std::string c = ok_id(R"({"op":"addRow","db":")" + db + R"(","template":")" + tpl + R"("})");
  const ComputedRow rc = row_of(c);
  EXPECT_EQ(plain_text(rc.title), "Bug");
  // Rows a and b took 1 and 2, so 3 shows that creating the template used up no number.
  EXPECT_EQ(std::get<cell::UniqueId>(*cell(rc, uid)).number, 3);
}

TEST_F(DbOpTest, TemplateRegistersNamingForeignPagesAreNotCopiedNorDeleted) {
  const std::string db = make_db();
  // The title is distinctive, so a copy of this page would show in the new row.
  const std::string other = make_page("Private diary");
  // A synced register naming a page that is no template of this database.
  ASSERT_TRUE(apply_doc_edit(repo(), db, [&](PageEditor& editor) {
    // Written straight into the register, since createTemplate would make a page of its own
    // instead of naming this one.
    DbTemplate t{"tX", "Evil", "a0", other};
    editor_set(editor, crdt_path2("tpl", "tX"), template_record_json(t));
  }));
  const std::string row = ok_id(R"({"op":"addRow","db":")" + db + R"(","template":"tX"})");
  // The request still succeeds and gives a blank row; the empty title shows that nothing came from
  // the named page.
  EXPECT_EQ(plain_text(row_of(row).title), "");
  ok(R"({"op":"deleteTemplate","db":")" + db + R"(","template":"tX"})");
  // The register goes away but the page it named stays in the index.
  EXPECT_TRUE(repo().page_index.by_id.contains(other));
  EXPECT_TRUE(schema(db).templates.empty());

  // A real template is deleted with its page.
  const std::string tpl = ok_id(R"({"op":"createTemplate","db":")" + db + R"(","name":"T"})");
  // The page id has to be read before the deletion, because afterwards the schema no longer lists
  // the template.
  const std::string page = schema(db).templates.at(0).page;
  EXPECT_TRUE(repo().page_index.by_id.contains(page));
  ok(R"({"op":"deleteTemplate","db":")" + db + R"(","template":")" + tpl + R"("})");
  EXPECT_FALSE(repo().page_index.by_id.contains(page));
}

TEST_F(DbOpTest, PropertiesOptionsAndViews) {
  const std::string db = make_db();
  const std::string p1 = ok_id(R"({"op":"addProp","db":")" + db + R"(","name":"A"})");
  const std::string p2 = ok_id(R"({"op":"addProp","db":")" + db + R"(","name":"B","type":"date"})");
  DbSchema s = schema(db);
  ASSERT_EQ(s.props.size(), 3u);
  // The title property stays first even though this one has the same key "a0".
  EXPECT_EQ(s.props[1].id, p1);
  EXPECT_EQ(s.props[1].k, "a0");
  EXPECT_EQ(s.props[1].type, "text");
  // With no target position the property lands right after the title, so title, A, B becomes
  // title, B, A. That is why A is read at index 2 further down.
  ok(R"({"op":"moveProp","db":")" + db + R"(","prop":")" + p2 + R"("})");
  s = schema(db);
  EXPECT_EQ(s.props[1].id, p2);

  const std::string o1 = ok_id(R"({"op":"setOption","db":")" + db + R"(","prop":")" + p1 +
                               R"(","option":{"name":"Red"}})");
  EXPECT_EQ(o1.size(), 6u);
  ok(R"({"op":"setOption","db":")" + db + R"(","prop":")" + p1 + R"(","option":{"id":")" + o1 +
     R"(","color":"red"}})");
  s = schema(db);
  ASSERT_EQ(s.props[2].options.size(), 1u);
  // setOption replaces the stored option and does not merge into it: the second request gave an id
  // and a color but no name, so "Red" is gone.
  EXPECT_EQ(s.props[2].options[0].name, "");
  EXPECT_EQ(s.props[2].options[0].color, "red");
  EXPECT_EQ(s.props[2].options[0].k, "a0");

  const std::string cal = ok_id(R"({"op":"createView","db":")" + db + R"(","type":"calendar"})");
  s = schema(db);
  ASSERT_EQ(s.views.size(), 2u);
  EXPECT_EQ(s.views[1].id, cal);
  // The new calendar picked up the date property by itself. The options are compared as JSON text,
  // so their key order counts too.
  EXPECT_EQ(json_to_vec(JsonValue(s.views[1].opts)), R"({"date":")" + p2 + R"(","cal":"month"})");
  const std::string dup = ok_id(R"({"op":"duplicateView","db":")" + db + R"(","view":")" +
                                s.views[0].id + R"("})");
  s = schema(db);
  ASSERT_EQ(s.views.size(), 3u);
  // The copy is placed directly after its source, ahead of the calendar, and not at the end.
  EXPECT_EQ(s.views[1].id, dup);
  ok(R"({"op":"deleteView","db":")" + db + R"(","view":")" + dup + R"("})");
  EXPECT_EQ(schema(db).views.size(), 2u);
  // s was loaded before the copy was deleted, but the first view has not changed since, so its id
  // and key can be sent back as stored.
  const int64_t before = outbox();
  // Sending the stored view back changes nothing.
  ok(R"({"op":"updateView","db":")" + db + R"(","view":{"id":")" + s.views[0].id +
     R"(","name":"Table","type":"table","k":")" + s.views[0].k + R"("}})");
  EXPECT_EQ(outbox(), before);
}

TEST_F(DbOpTest, TwoWayRelationsMirrorOnlyRealTwins) {
  const std::string a = make_db();
  const std::string b = make_db();
  // The reply is the id of the property in a. Its twin in b is not returned and is found below as
  // the last property of that schema.
  const std::string p = ok_id(R"({"op":"addRelation","db":")" + a + R"(","name":"To B","target":")" +
                              b + R"(","twin":"To A"})");
  // Both schemas are kept in locals because pa and qb refer into them.
  DbSchema sa = schema(a);
  DbSchema sb = schema(b);
  const PropDef& pa = sa.props.back();
  const PropDef& qb = sb.props.back();
  EXPECT_EQ(pa.id, p);
  // Each side names the other as its twin, and the twin in b also points back at database a.
  EXPECT_EQ(prop_twin(pa), qb.id);
  EXPECT_EQ(prop_relation_db(qb), a);
  EXPECT_EQ(prop_twin(qb), p);

  const std::string r = ok_id(R"({"op":"addRow","db":")" + a + R"("})");
  const std::string x = ok_id(R"({"op":"addRow","db":")" + b + R"("})");
  const std::string y = ok_id(R"({"op":"addRow","db":")" + b + R"("})");
  const std::string z = ok_id(R"({"op":"addRow","db":")" + b + R"("})");
  const std::string stranger = make_page("not a row");
  ok(fmt_set(a, r, p, R"({"relation":[")" + y + R"(",")" + z + R"("]})"));
  // Reads the stored row again on each call. Indexing members by the property gives an empty set
  // when the row has no links, so a lost link can be checked with empty().
  auto stored = [&](const std::string& row) {
    return db_row_stored_value(repo(), b, row).cells.members[qb.id];
  };
  // Only r was written by the request; y and z received their links through the twin.
  EXPECT_EQ(stored(y), std::set<std::string>{r});
  EXPECT_EQ(stored(z), std::set<std::string>{r});
  // {x, y} over {y, z}: x gains, z loses, y is not touched; the stranger page is never written.
  const int64_t before = outbox();
  ok(fmt_set(a, r, p, R"({"relation":[")" + x + R"(",")" + y + R"(",")" + stranger + R"("]})"));
  EXPECT_EQ(stored(x), std::set<std::string>{r});
  EXPECT_EQ(stored(y), std::set<std::string>{r});
  EXPECT_TRUE(stored(z).empty());
  // The three commits are r itself, x gaining the link and z losing it. A write to y or to the
  // stranger page would make the count larger.
  EXPECT_EQ(outbox(), before + 3);
}

TEST_F(DbOpTest, TheRepairWaitsForQuietPagesAndKeepsFailedDatabasesPending) {
  const std::string a = make_db();
  const std::string b = make_db();
  const std::string p = ok_id(R"({"op":"addRelation","db":")" + a + R"(","name":"To B","target":")" +
                              b + R"(","twin":"To A"})");
  const std::string q = schema(b).props.back().id;
  const std::string r = ok_id(R"({"op":"addRow","db":")" + a + R"("})");
  const std::string x = ok_id(R"({"op":"addRow","db":")" + b + R"("})");
  // A link stored on one side only, as a change from elsewhere would leave it.
  ASSERT_TRUE(apply_doc_edit(repo(), r, [&](PageEditor& editor) {
    // Setting the register directly skips the mirroring that setValue does, so r links to x while
    // x has no link back.
    editor_set(editor, crdt_path3("prop", p, x), JsonValue(true));
  }));
  // Marks a as pending by hand, so that the pass has a database to look at.
  repo().db_cache.derived_audit_dbs.insert(a);
  auto first = reconcile_all_twins(repo());
  ASSERT_TRUE(first) << first.error();
  // Waiting is not an error: the pass succeeds with zero repairs, and the database stays pending
  // because r was edited just now.
  EXPECT_EQ(*first, 0);
  EXPECT_TRUE(repo().db_cache.derived_audit_dbs.contains(a));
  // Tests the edge of the waiting time: at kTwinSettleMs - 1 nothing is repaired, and one step
  // later, at exactly kTwinSettleMs, the repair runs.
  clock_.advance(kTwinSettleMs - 1);
  // The -1 keeps a failed pass apart from one that repaired nothing.
  EXPECT_EQ(reconcile_all_twins(repo()).value_or(-1), 0);
  clock_.advance(1);
  auto later = reconcile_all_twins(repo());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, 1);
  EXPECT_EQ(db_row_stored_value(repo(), b, x).cells.members[q], std::set<std::string>{r});
  // The database leaves the pending set only once its repair has been written.
  EXPECT_FALSE(repo().db_cache.derived_audit_dbs.contains(a));

  // A write that fails keeps the database pending for the next pass.
  const std::string x2 = ok_id(R"({"op":"addRow","db":")" + b + R"("})");
  ASSERT_TRUE(apply_doc_edit(repo(), r, [&](PageEditor& editor) {
    editor_set(editor, crdt_path3("prop", p, x2), JsonValue(true));
  }));
  // The waiting time is passed first, so that the trigger is what stops this repair.
  clock_.advance(kTwinSettleMs);
  // Aborts the update of x2, which is the side the repair has to write; the link in r is already
  // stored.
  exec("CREATE TEMP TRIGGER no_write BEFORE UPDATE ON doc WHEN NEW.id = '" + x2 +
       "' BEGIN SELECT RAISE(ABORT, 'disco lleno'); END;");
  // The successful pass took a out of the set, so it is put back for this one.
  repo().db_cache.derived_audit_dbs.insert(a);
  EXPECT_FALSE(reconcile_all_twins(repo()));
  EXPECT_TRUE(repo().db_cache.derived_audit_dbs.contains(a));
  exec("DROP TRIGGER no_write");
  // Nothing is marked again here, since the failed pass left a pending. The count is 1 because x
  // was mirrored earlier and only x2 remains.
  EXPECT_EQ(reconcile_all_twins(repo()).value_or(-1), 1);
}

TEST_F(DbOpTest, DatabasesAreListedByLowerCasedTitleThenId) {
  // "Beta" is created first and would also come first in byte order, where capitals precede small
  // letters. Only comparing lower-cased titles puts "alpha" ahead.
  const std::string b = ok_id(R"({"op":"create","parent":{"t":"space","id":")" +
                              repo().personal_space + R"("},"title":"Beta"})");
  const std::string a = ok_id(R"({"op":"create","parent":{"t":"space","id":")" +
                              repo().personal_space + R"("},"title":"alpha"})");
  auto list = list_databases(repo());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[1].id, b);
}

TEST_F(DbOpTest, FormulaCheckOfAnUnknownDatabase) {
  auto r = check_formula_source(repo(), "nope", std::nullopt, "1+1");
  ASSERT_FALSE(r);
  // An unknown database is reported with the code for an unknown property, and from is -1, which
  // is no index into the source.
  EXPECT_EQ(r.error().code, "unknown_property");
  EXPECT_EQ(r.error().from, -1);
  const std::string db = make_db();
  auto n = check_formula_source(repo(), db, std::nullopt, "1 + 2");
  ASSERT_TRUE(n);
  // The check gives the kind of the result, not its value: "1 + 2" answers Number, not 3.
  EXPECT_EQ(*n, FormulaResultKind::Number);
}

TEST(DbOpReadTest, CellObjectsOfThePage) {
  auto read = [](std::string_view json) { return cell_value_from_json(J(json)); };
  auto multi = read(R"({"multi":["b","a","b",3]})");
  ASSERT_TRUE(multi);
  // The repeated "b" collapses in the set, and the 3 is dropped because it is not a string; the
  // rest of the list is kept.
  EXPECT_EQ(std::get<cell::MultiSelect>(*multi).ids, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<cell::UniqueId>(*read(R"({"uid":-2})")).number, -2);
  // A fraction still reads as a unique id cell, but one without a number, while the negative whole
  // number above is kept.
  EXPECT_FALSE(std::get<cell::UniqueId>(*read(R"({"uid":2.5})")).number);
  EXPECT_TRUE(std::get<cell::Text>(*read(R"({"text":""})")).text.empty());
  // Text that is not a string reads as empty text, not as a refusal or as "7".
  EXPECT_TRUE(std::get<cell::Text>(*read(R"({"text":7})")).text.empty());
  EXPECT_EQ(plain_text(std::get<cell::Text>(*read(R"({"text":"x"})")).text), "x");
  // A number in quotes is not converted; the cell is a Number with no value.
  EXPECT_FALSE(std::get<cell::Number>(*read(R"({"number":"5"})")).v);
  // When an object has both keys, text wins even though number is written first.
  EXPECT_TRUE(std::holds_alternative<cell::Text>(*read(R"({"number":1,"text":"a"})")));
  EXPECT_FALSE(std::get<cell::Checkbox>(*read(R"({"checkbox":"yes"})")).v);
  // Neither null nor an object without a known key gives a cell, unlike a known key holding a
  // wrong value.
  EXPECT_FALSE(read("null"));
  EXPECT_FALSE(read(R"({"other":1})"));

  // Defaults of the kinds' fields.
  auto create = read_db_op(J(R"({"op":"create","parent":{"t":"page","id":"p"},"inline":"yes",)"
                             R"("titleProp":3,"viewName":null})"));
  ASSERT_TRUE(create);
  // "yes" is not a JSON boolean, so the flag stays false.
  EXPECT_FALSE(create->inline_);
  // A value of the wrong type, like the 3 here, falls back to the default, just as null does for
  // viewName.
  EXPECT_EQ(create->title_prop, "Name");
  EXPECT_EQ(create->view_name, "Table");
  EXPECT_FALSE(create->after);
  auto option = read_db_op(J(R"({"op":"setOption","option":{"k":""}})"));
  ASSERT_TRUE(option);
  EXPECT_EQ(option->option.color, "default");
  // An empty string that was sent is kept, while the absent color gets its default.
  EXPECT_EQ(option->option.k, "");
  auto add = read_db_op(J(R"({"op":"addRow","values":{"a":{"nope":1},"b":{"checkbox":true}}})"));
  ASSERT_TRUE(add);
  // The entry "a" has no readable cell and is dropped without failing the request, so "b" becomes
  // the first value.
  ASSERT_EQ(add->values.size(), 1u);
  EXPECT_EQ(add->values[0].first, "b");
  auto view = read_db_op(J(R"({"op":"updateView","view":{"id":"v","sorts":{}}})"));
  ASSERT_TRUE(view);
  // An object where a list of sorts is expected reads as no sorts, and the view is still accepted.
  EXPECT_TRUE(view->view.sort.empty());
  EXPECT_FALSE(view->view.filter);
  EXPECT_EQ(view->view.type, "table");
}

}  // namespace
}  // namespace vell::testing
