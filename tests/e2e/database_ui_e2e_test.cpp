// The database screens in the real window: an inline database made from the slash menu, its
// columns added from the table's "+", cells edited with real keys (a number in the language's
// marks, a select whose option is created from its search, a checkbox toggled in place), and a
// late query answer that never replaces a newer one.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include "tests/e2e/database_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::parse;

constexpr std::string_view kEnter = "\xee\x80\x87";
constexpr std::string_view kEscape = "\xee\x80\x8c";

// Shared steps for these tests on top of the fixture: the helpers turn a property or row id into a
// CSS selector, act through the real pointer and keys, and wait on the page before they return.
// Text from wait_for is JSON, so a string still has its quotes and goes through unquote before it
// serves as an id.
class DatabaseUiE2e : public e2e::DatabaseFixture {
 protected:
  bool keys(const std::vector<std::string>& k) { return e2e::tap_keys(app_, k); }

  // The database page of the inline database shown on the page.
  std::string shown_db() {
    return app_.wait_for("document.querySelector('.dbblock .db')?.dataset.db || null", 20s);
  }
  // Adds a column with the table's "+" and gives it the type named `label` in the type menu;
  // the new property's id.
  std::string add_column(const std::string& label) {
    const std::string count = "document.querySelectorAll('.dbt .th .td.hd').length";
    // The count is taken before the click: with 1 header now, the wait below asks for exactly 2.
    // Without it nothing would tell the new column from the last old one.
    const int64_t before = app_.execute("return " + count + ";").as_i64().value_or(0);
    // The table scrolls sideways once its columns pass the window: the button is brought in.
    app_.execute("document.querySelector('.dbt .add-p').scrollIntoView({ inline: 'end' });");
    // EXPECT and not ASSERT here: gtest's ASSERT macros return without a value, which a function
    // returning a string cannot do. A failed step therefore runs on to the end, and the caller has
    // to check HasFailure().
    EXPECT_TRUE(app_.click(".dbt .add-p"));
    EXPECT_EQ(app_.wait_for("document.querySelector('.pop.pe') !== null && " + count +
                                " === " + std::to_string(before + 1),
                            10s),
              "true");
    // click takes the first element that matches, so this presses the first entry of the
    // property's popover, which opens the menu of types.
    EXPECT_TRUE(app_.click(".pop.pe .mi"));
    EXPECT_EQ(app_.wait_for("document.querySelector('[role=menuitem]') !== null", 5s),
              "true");
    // The popover's own entries are .mi too, so those inside .pop are left out and the label is
    // looked for in the type menu only. The script gives false when no entry has that label.
    JsonValue clicked = app_.execute(R"JS(
      const [label] = arguments;
      const item = [...document.querySelectorAll('.mi')].find(
        (b) => !b.closest('.pop') && b.querySelector('.lbl')?.textContent === label);
      return item ? (item.click(), true) : false;
    )JS",
                                     JsonArray{JsonValue(label)});
    EXPECT_EQ(json_to_vec(clicked), "true") << label;
    // The last header is the new column only because the header count was already seen to grow by
    // one.
    const std::string id = unquote(app_.wait_for(
        "[...document.querySelectorAll('.dbt .th .td.hd')].at(-1)?.dataset.prop || null", 5s));
    // Closed by a press beside it, as the editor's own field no longer holds the focus.
    EXPECT_TRUE(app_.click(".pop-scrim"));
    EXPECT_EQ(app_.wait_for("document.querySelector('.pop') === null", 5s), "true");
    return id;
  }
  // Brings a cell into the window, as a user scrolls the table to it.
  std::string shown_cell(const std::string& row, const std::string& prop) {
    // The selector is returned even when no such cell exists yet: the scroll then does nothing,
    // and the caller's click is what fails or tries again.
    const std::string css = "[data-row=\"" + row + "\"] .td[data-prop=\"" + prop + "\"]";
    app_.execute("document.querySelector(arguments[0])?.scrollIntoView({ block: 'center', "
                 "inline: 'center' });",
                 JsonArray{JsonValue(css)});
    return css;
  }
  // Returns void so that ASSERT can be used. A fatal failure leaves only this helper, not the
  // test, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void open_cell(const std::string& row, const std::string& prop) {
    ASSERT_TRUE(app_.click_when_there(shown_cell(row, prop)));
    // Keys go to whatever element holds the focus, so the caller may type only once the cell
    // editor's input has it.
    ASSERT_EQ(app_.wait_for("document.activeElement?.classList.contains('ce-in') || null", 10s),
              "true");
  }
};

TEST_F(DatabaseUiE2e, InlineTableCellsEditWithRealKeys) {
  LAUNCH({}, {"VELLNOTE_DEBUG_EDITS=1"});
  wait_window();
  // A fatal failure inside a called function ends that function alone, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  const std::string page = click_new_page();
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(wait_screen(page_screen(page)), page_screen(page));
  // Into the body and the slash menu's inline database.
  ASSERT_EQ(app_.wait_for("document.activeElement?.closest('.ptitle') ? true : null", 10s), "true");
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_TRUE(type("/inline database"));
  // Enter takes the entry that is marked at that moment, so the test waits until the marked one is
  // the database before it presses the key.
  ASSERT_EQ(app_.wait_for(
                "document.querySelector('.imenu .bi.hot')?.textContent.includes('Database') || null",
                10s),
            "true");
  ASSERT_TRUE(keys({std::string(kEnter)}));
  const std::string db = unquote(shown_db());
  ASSERT_FALSE(db.empty());
  ASSERT_EQ(app_.wait_for("document.querySelector('.dbblock .dbt .th') !== null", 10s), "true");

  const std::string num = add_column("Number");
  ASSERT_FALSE(num.empty());
  const std::string sel = add_column("Select");
  const std::string box = add_column("Checkbox");
  // Catches the non-fatal failures of the three add_column calls, whose ids are used by everything
  // below.
  ASSERT_FALSE(HasFailure());
  // One row from the table's own "New".
  app_.execute("document.querySelector('.dbblock .dbt-wrap').scrollLeft = 0;");
  // Kept as script text because it is used twice: run once for the present count, then put into
  // the wait that expects one more.
  const std::string rows_before = "document.querySelectorAll('.dbblock .tbody [data-row]').length";
  const int64_t had = app_.execute("return " + rows_before + ";").as_i64().value_or(0);
  // The streamed script runs only when the click fails; it then reports whether the button exists,
  // where it lies and the start of the table's markup.
  ASSERT_TRUE(app_.click(".dbblock .new-row")) << json_to_vec(app_.execute("const b = document.querySelector('.dbblock .new-row'); const r = b?.getBoundingClientRect(); return [!!b, r?.left, r?.top, r?.width, r?.height, document.querySelector('.dbblock .tb')?.innerHTML.slice(0, 600)];"));
  ASSERT_EQ(app_.wait_for(rows_before + " === " + std::to_string(had + 1), 10s), "true");
  const std::string row = unquote(
      app_.wait_for("[...document.querySelectorAll('.dbblock .tbody [data-row]')].at(-1)?.dataset.row || null", 10s));
  ASSERT_FALSE(row.empty());

  // "1,5" in English reads as one and a half; "abc" does not read and keeps the editor open.
  ASSERT_NO_FATAL_FAILURE(open_cell(row, num));
  ASSERT_TRUE(type("1,5"));
  ASSERT_TRUE(keys({std::string(kEnter)}));
  EXPECT_EQ(wait_cell(row, num, R"({"number":1.5})"), R"({"number":1.5})");
  EXPECT_EQ(app_.wait_for("document.querySelector('.pop.ce') === null", 5s), "true");
  ASSERT_NO_FATAL_FAILURE(open_cell(row, num));
  // The cell already holds 1.5, so everything in the field is selected first and the typed text
  // replaces it instead of joining it.
  ASSERT_TRUE(app_.press({e2e::keys::kControl, "a"}));
  ASSERT_TRUE(type("abc"));
  ASSERT_TRUE(keys({std::string(kEnter)}));
  // The expected result is that nothing changes, so there is no event to poll for. The pause gives
  // a wrong write or a closing editor time to show before the two checks below.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(json_to_vec(app_.execute("return !!document.querySelector('.pop.ce .ce-in.bad');")),
            "true");
  EXPECT_EQ(cell(row, num), R"({"number":1.5})");
  // The refused text left the editor open, so the field is used again without open_cell.
  ASSERT_TRUE(app_.press({e2e::keys::kControl, "a"}));
  // With "1,5" above this fixes both readings of the comma: one digit after it gives 1.5, three
  // digits after it give 1234.
  ASSERT_TRUE(type("1,234"));
  ASSERT_TRUE(keys({std::string(kEnter)}));
  EXPECT_EQ(wait_cell(row, num, R"({"number":1234})"), R"({"number":1234})");

  // Enter in a select's search creates the option and chooses it; choosing it again clears.
  ASSERT_NO_FATAL_FAILURE(open_cell(row, sel));
  ASSERT_TRUE(type("Alta"));
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_EQ(app_.wait_for("document.querySelector('.pop.ce') === null", 10s), "true");
  // The cell stores the option's id and not its name, so the id is looked up in the schema first.
  // It stays empty when the column is not found, and the assertion after the loop stops the test
  // then.
  JsonValue schema = ac("db_schema", R"({"db":")" + db + R"("})");
  std::string option;
  if (const JsonArray* props = schema.get("props") ? schema.get("props")->as_array() : nullptr) {
    for (const JsonValue& p : *props) {
      if (p.get("id")->str_or("") != sel) continue;
      const JsonArray* opts = p.get("options")->as_array();
      // Exactly one option: Enter in the search created "Alta" once and nothing beside it.
      ASSERT_EQ(opts->size(), 1u);
      EXPECT_EQ((*opts)[0].get("name")->str_or(""), "Alta");
      EXPECT_EQ((*opts)[0].get("color")->str_or(""), "gray");
      option = std::string((*opts)[0].get("id")->str_or(""));
    }
  }
  ASSERT_FALSE(option.empty()) << json_to_vec(schema);
  EXPECT_EQ(wait_cell(row, sel, R"({"select":")" + option + R"("})"),
            R"({"select":")" + option + R"("})");
  // The table has to turn the stored id back into the name and colour. The expected text has
  // quotes inside it because wait_for returns JSON.
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-row] .td[data-prop=\"" + sel +
                              "\"] .opt.oc-gray')?.textContent || null",
                          5s),
            R"("Alta")");
  ASSERT_NO_FATAL_FAILURE(open_cell(row, sel));
  // The first entry of the list is "Alta", the column's only option and the one now chosen, so
  // pressing it takes the choice away.
  ASSERT_TRUE(app_.click(".pop.ce .ce-list .mi"));
  // An emptied select may read as a plain null or as a select holding null; both count as cleared.
  const std::string cleared = wait_cell(row, sel, "null");
  EXPECT_TRUE(cleared == "null" || cleared == R"({"select":null})") << cleared;

  // A checkbox toggles in place, without an editor.
  ASSERT_TRUE(app_.click(shown_cell(row, box) + " .cb"));
  EXPECT_EQ(wait_cell(row, box, R"({"checkbox":true})"), R"({"checkbox":true})");
  EXPECT_EQ(json_to_vec(app_.execute("return document.querySelector('.pop') === null;")), "true");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-row] .td[data-prop=\"" + box +
                              "\"] .cb.on') !== null",
                          5s),
            "true");
  snap_themes("database-table");
  EXPECT_TRUE(ui_errors().empty());
}

// Two quick searches with the first answer held back: only the rows of the newer search show,
// before the late answer arrives and after.
TEST_F(DatabaseUiE2e, ALateSearchAnswerNeverReplacesANewerOne) {
  LAUNCH({}, {"VELL_TEST_DB_QUERY_DELAY=a:800"});
  wait_window();
  if (HasFatalFailure()) return;
  JsonValue space = app_.execute("return window.vellApp.personalSpace()?.id ?? null;");
  ASSERT_TRUE(space.is_string());
  JsonValue db = ac("db_op", R"({"op":{"op":"create","parent":{"t":"space","id":")" +
                                 std::string(*space.as_string()) +
                                 R"("},"title":"Busca","inline":false,"titleProp":"Name","viewName":"Table"}})");
  ASSERT_TRUE(db.is_string()) << json_to_vec(db);
  const std::string id(*db.as_string());
  // The titles tell the two searches apart: "a" matches the first three, "ab" only "ab uno" and
  // "ab tres", and "zz" neither. If the late answer for "a" won, "ac dos" would show up between
  // the two.
  for (const char* title : {"ab uno", "ac dos", "ab tres", "zz"}) {
    // The row is added with an empty title and gets its text from a second record, using the id
    // the first one returned.
    JsonValue row = ac("db_op", R"({"op":{"op":"addRow","db":")" + id + R"(","title":""}})");
    ASSERT_TRUE(row.is_string());
    ac("db_op", R"({"op":{"op":"setValue","row":")" + std::string(*row.as_string()) +
                    R"(","prop":"title","value":{"text":[{"t":")" + title + R"("}]}}})");
  }
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(id)});
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.dbp .tbody [data-row]').length === 4 || null",
                          20s),
            "true");
  ASSERT_TRUE(app_.click(".dbp .nb-tools [title=\"Search\"]"));
  ASSERT_EQ(app_.wait_for("document.activeElement?.classList.contains('dsearch') || null", 5s),
            "true");
  // Two separate calls, so that "a" is a search of its own before "b" makes it "ab".
  ASSERT_TRUE(type("a"));
  ASSERT_TRUE(type("b"));
  const std::string shown = R"JS(
    [...document.querySelectorAll('.dbp .tbody [data-row] .ttl')].map((e) => e.textContent).join('|')
  )JS";
  EXPECT_EQ(app_.wait_for("(" + shown + ") === 'ab uno|ab tres' || null", 10s), "true")
      << json_to_vec(app_.execute("return [document.querySelector('.dsearch')?.value, " +
                                  std::string(shown) + ", document.querySelector('.dbp')?.innerText];"));
  // Outlasts the delay of 800 given at launch, so the held answer has had time to arrive when the
  // rows are read again.
  std::this_thread::sleep_for(1200ms);
  // str_or gives the bare string, so unlike the wait_for results the expected text has no quotes
  // inside it.
  EXPECT_EQ(app_.execute("return (" + shown + ");").str_or(""), "ab uno|ab tres");
  snap("database-search-light.png");
}

// A full-page database shown as a board, a calendar under Madrid's summer-time changes and a
// timeline, chosen from the tabs' "+" menu; a row page's properties edited and seen in the
// table; the chosen view comes back after a restart.
TEST_F(DatabaseUiE2e, BoardCalendarTimelineAndRowPage) {
  // The zone is fixed so that the calendar meets the same clock changes on every machine: in
  // Madrid 29 March 2026 has 23 hours and 25 October 2026 has 25.
  LAUNCH({}, {"TZ=Europe/Madrid"});
  wait_window();
  if (HasFatalFailure()) return;
  JsonValue space = app_.execute("return window.vellApp.personalSpace()?.id ?? null;");
  ASSERT_TRUE(space.is_string());
  // Wraps one record in the command's envelope. Records are joined as plain text, so ids and
  // titles must not contain characters that JSON would need escaped.
  auto op = [&](const std::string& record) { return ac("db_op", R"({"op":)" + record + "}"); };
  JsonValue made = op(R"({"op":"create","parent":{"t":"space","id":")" +
                      std::string(*space.as_string()) +
                      R"("},"title":"Equipo","inline":false,"titleProp":"Name","viewName":"Table"})");
  ASSERT_TRUE(made.is_string()) << json_to_vec(made);
  const std::string db(*made.as_string());
  const std::string status = add_prop(db, "Estado", "select");
  const std::string when = add_prop(db, "Fecha", "date");
  const std::string done = add_prop(db, "Hecho", "checkbox");
  const std::vector<std::string> options{add_option(db, status, "Pendiente"), add_option(db, status, "Hecha")};
  ASSERT_FALSE(options[1].empty());
  std::vector<std::string> rows;
  const char* titles[] = {"Informe", "Correo", "Viaje"};
  // The second and third dates are the days on which the clocks change; an entry on them must stay
  // on its own day.
  const char* days[] = {"2026-03-27", "2026-03-29", "2026-10-25"};
  for (int i = 0; i < 3; ++i) {
    rows.push_back(unquote(json_to_vec(op(
        R"({"op":"addRow","db":")" + db + R"(","title":"","values":{")" + status +
        R"(":{"select":")" + options[i % 2] + R"("},")" + when + R"(":{"date":{"start":")" +
        days[i] + R"(","time":"09:30","tz":"Europe/Madrid"}}}})"))));
    op(R"({"op":"setValue","row":")" + rows.back() + R"(","prop":"title","value":{"text":[{"t":")" +
       titles[i] + R"("}]}})");
  }
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.dbp .tbody [data-row]').length === 3 || null",
                          20s),
            "true");

  // The board groups itself by the select: one column per option and one without.
  ASSERT_NO_FATAL_FAILURE(add_view("Board"));
  EXPECT_EQ(app_.wait_for("[...document.querySelectorAll('.board .col .ch')].map((c) => "
                          "c.textContent.replace(/\\s+/g, ' ').trim()).join('|') || null",
                          10s),
            R"("Pendiente 2|Hecha 1")");
  snap_themes("database-board");

  // The calendar: March and October 2026 in Madrid, 42 days each, in order.
  ASSERT_NO_FATAL_FAILURE(add_view("Calendar"));
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.cal .day').length === 42 || null", 10s),
            "true");
  // The month is text such as "2026-03"; with its zero-padded month, comparing two of them as
  // strings also orders them in time.
  const std::string month_is = "document.querySelector('.cal')?.dataset.month";
  auto go_month = [&](const std::string& month) {
    // Steps one month at a time towards the target, forwards from "2026-01" to "2026-03" in two
    // clicks. The limit of 36 keeps a calendar that does not move from looping forever, and the
    // assertion after the loop catches that case.
    for (int i = 0; i < 36; ++i) {
      const std::string at(app_.execute("return " + month_is + ";").str_or(""));
      if (at == month) break;
      ASSERT_TRUE(app_.click(at < month ? ".calh [title=\"Next month\"]"
                                        : ".calh [title=\"Previous month\"]"));
      // Without this wait the next round could still read the old month and click once more,
      // passing the target.
      app_.wait_for(month_is + " !== '" + at + "' || null", 5s);
    }
    ASSERT_EQ(app_.execute("return " + month_is + ";").str_or(""), month);
  };
  const std::string day_numbers =
      "[...document.querySelectorAll('.cal .day .dn')].map((d) => d.textContent).join(',')";
  ASSERT_NO_FATAL_FAILURE(go_month("2026-03"));
  // 1 March 2026 is a Sunday and the weeks start on Monday, so the grid opens on 23 February: 6
  // days, then 31, then 5 make 42. Adding 24 hours per day across the clock change would repeat or
  // skip a number here.
  EXPECT_EQ(app_.execute("return " + day_numbers + ";").str_or(""),
            "23,24,25,26,27,28,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
            "26,27,28,29,30,31,1,2,3,4,5");
  EXPECT_EQ(app_.wait_for("document.querySelector('.cal .day[data-day=\"2026-03-29\"] .ev')"
                          "?.textContent.trim() || null",
                          10s),
            R"("Correo")");
  snap_themes("database-calendar");
  ASSERT_NO_FATAL_FAILURE(go_month("2026-10"));
  // 1 October 2026 is a Thursday, so 3 days of September come first, then 31 and 8 of November,
  // again 42. The 25th must appear once although it lasts 25 hours.
  EXPECT_EQ(app_.execute("return " + day_numbers + ";").str_or(""),
            "28,29,30,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,"
            "29,30,31,1,2,3,4,5,6,7,8");
  EXPECT_EQ(app_.wait_for("document.querySelector('.cal .day[data-day=\"2026-10-25\"] .ev')"
                          "?.textContent.trim() || null",
                          10s),
            R"("Viaje")");

  ASSERT_NO_FATAL_FAILURE(add_view("Timeline"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.tl .grid .inner') !== null", 10s), "true");
  snap_themes("database-timeline");

  // A row page shows its properties; a checkbox ticked there shows in the table.
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(rows[0])});
  // The three are Estado, Fecha and Hecho; the title is not among these lines.
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.rowprops .prow').length === 3 || null", 20s),
            "true");
  EXPECT_EQ(app_.wait_for("document.querySelector('.rowprops [data-prop=\"" + status +
                              "\"] .opt')?.textContent || null",
                          10s),
            R"("Pendiente")");
  snap("database-row-light.png");
  ASSERT_TRUE(app_.click(".rowprops [data-prop=\"" + done + "\"] .cb"));
  // Waits for the stored value before leaving the row page, so the later look at the table does
  // not race the write.
  EXPECT_EQ(wait_cell(rows[0], done, R"({"checkbox":true})"), R"({"checkbox":true})");
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  ASSERT_EQ(app_.wait_for("document.querySelector('.dbp .vtab.on')?.textContent.trim() || null",
                          20s),
            R"("Timeline")");
  // The chosen view outlives a restart; back on the table the ticked box shows.
  app_.stop();
  // stop() acts on the driver, the app and its display, not on this flag of the fixture, so it is
  // cleared by hand before the next launch.
  started_ = false;
  LAUNCH({}, {"TZ=Europe/Madrid"});
  wait_window();
  if (HasFatalFailure()) return;
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  EXPECT_EQ(app_.wait_for("document.querySelector('.dbp .vtab.on')?.textContent.trim() || null",
                          20s),
            R"("Timeline")");
  // The first tab is the Table view made together with the database; the added views come after
  // it.
  ASSERT_TRUE(app_.click(".dbp .vtab"));
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-row=\"" + rows[0] + "\"] .td[data-prop=\"" +
                              done + "\"] .cb.on') !== null || null",
                          20s),
            "true");
  EXPECT_TRUE(ui_errors().empty());
}

// A column dragged narrower stops at 70 pixels and keeps that width; the toolbar's popovers
// write the view's filter, sorts and group.
TEST_F(DatabaseUiE2e, ColumnWidthAndTheToolbarPopovers) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  JsonValue space = app_.execute("return window.vellApp.personalSpace()?.id ?? null;");
  ASSERT_TRUE(space.is_string());
  auto op = [&](const std::string& record) { return ac("db_op", R"({"op":)" + record + "}"); };
  const std::string db = unquote(json_to_vec(
      op(R"({"op":"create","parent":{"t":"space","id":")" + std::string(*space.as_string()) +
         R"("},"title":"Orden","inline":false,"titleProp":"Name","viewName":"Table"})")));
  ASSERT_FALSE(db.empty());
  const std::string hours =
      unquote(json_to_vec(op(R"({"op":"addProp","db":")" + db + R"(","name":"Horas","type":"number"})")));
  std::vector<std::string> rows;
  for (const char* title : {"uno", "dos", "tres"}) {
    rows.push_back(unquote(json_to_vec(op(R"({"op":"addRow","db":")" + db + R"(","title":""})"))));
    op(R"({"op":"setValue","row":")" + rows.back() + R"(","prop":"title","value":{"text":[{"t":")" +
       title + R"("}]}})");
  }
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  const std::string order =
      "[...document.querySelectorAll('.dbp .tbody [data-row] .ttl')].map((e) => e.textContent).join('|')";
  // The order of creation, before any sort is set.
  ASSERT_EQ(app_.wait_for("(" + order + ") || null", 20s), R"("uno|dos|tres")");
  // The view record as the query returns it, in JSON text, or empty when the answer has none; a
  // search in it then simply finds nothing.
  auto view = [&]() {
    JsonValue r = ac("db_query", R"({"query":{"db":")" + db + R"("}})");
    return r.get("view") != nullptr ? json_to_vec(*r.get("view")) : std::string();
  };
  // The Horas column dragged 400 px narrower stops at 70.
  const std::string handle = ".dbp .th .td.hd[data-prop=\"" + hours + "\"] .rz";
  auto [hx, hy] = centre(handle);
  // 400 pixels is far more than the column can give up, so the minimum decides where it stops and
  // not the pointer.
  ASSERT_TRUE(drag({hx, hy}, {hx - 400, hy}));
  EXPECT_EQ(app_.wait_for("document.querySelector('.dbp .th .td.hd[data-prop=\"" + hours +
                              "\"]').offsetWidth === 70 || null",
                          10s),
            "true");
  // The header shows the new width first and the view is written after it, so the stored record is
  // polled for up to 10 seconds. The loop needs no body: its condition does the query and its last
  // part the pause.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until &&
       view().find(R"("w":70)") == std::string::npos;
       std::this_thread::sleep_for(100ms)) {
  }
  EXPECT_NE(view().find(R"("w":70)"), std::string::npos) << view();

  // The popovers: a filter rule, a sort, a group, each written to the view.
  auto pop = [&](const std::string& kind) {
    ASSERT_TRUE(app_.click(".dbp [data-pop=\"" + kind + "\"]"));
    ASSERT_EQ(app_.wait_for("document.querySelector('.flyout.pop') !== null", 5s), "true");
  };
  // An entry matches by its whole trimmed text or by its label alone, as some entries may hold
  // more text than the label.
  auto choose = [&](const std::string& label) {
    JsonValue clicked = app_.execute(R"JS(
      const item = [...document.querySelectorAll('.flyout.pop .mi')].find(
        (b) => b.textContent.trim() === arguments[0] || b.querySelector('.lbl')?.textContent === arguments[0]);
      return item ? (item.click(), true) : false;
    )JS",
                                     JsonArray{JsonValue(label)});
    EXPECT_EQ(json_to_vec(clicked), "true") << label;
  };
  // Waits until the popover is gone: pop only checks that one is shown, so one still closing would
  // pass for the next.
  auto close = [&]() {
    ASSERT_TRUE(app_.click(".pop-scrim"));
    ASSERT_EQ(app_.wait_for("document.querySelector('.flyout.pop') === null", 5s), "true");
  };
  ASSERT_NO_FATAL_FAILURE(pop("filter"));
  choose("Add filter rule");
  EXPECT_EQ(app_.wait_for("document.querySelectorAll('.flyout.pop .frow').length === 1 || null", 5s),
            "true");
  ASSERT_NO_FATAL_FAILURE(close());
  ASSERT_NO_FATAL_FAILURE(pop("sort"));
  choose("Add sort");
  ASSERT_NO_FATAL_FAILURE(close());
  ASSERT_NO_FATAL_FAILURE(pop("group"));
  choose("Horas");
  ASSERT_NO_FATAL_FAILURE(close());
  std::string v;
  // The group is chosen last, so the loop waits for it and keeps that view in v; the three checks
  // below then read the same text.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    v = view();
    if (v.find(R"("group":{"prop":")" + hours) != std::string::npos) break;
  }
  // The comparison is on exact JSON text, so it also fixes the order of the keys. The rule has no
  // value yet, only the property and the operator it starts with.
  EXPECT_NE(v.find(R"("filter":{"and":[{"op":"is","prop":"title"}]})"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("sorts":[{"dir":"asc","prop":"title"}])"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("group":{"prop":")" + hours + R"("})"), std::string::npos) << v;
  // When the label is not "1 sorts" the expression gives the label itself, so a failure prints
  // what the button says.
  EXPECT_EQ(app_.wait_for("document.querySelector('.dbp [data-pop=\"sort\"]').textContent.trim() "
                          "=== '1 sorts' || document.querySelector('.dbp [data-pop=\"sort\"]').textContent.trim()",
                          5s),
            "true");
  EXPECT_TRUE(ui_errors().empty());
}

}  // namespace
}  // namespace vell
