// The database screens' drags with the real mouse: table rows reordered (never under a sort),
// board cards moved to another column, a calendar row dropped on the day Madrid's clocks go
// forward, a timed timeline bar moved by days; board and gallery cards reached and moved with the
// keys; and a board's "Add a Status property" in Spanish.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include "tests/e2e/database_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;

class DatabaseDragE2e : public e2e::DatabaseFixture {
 protected:
  // The titles of the rows in the order the view `view` (the first when empty) answers them.
  std::string order(const std::string& db, const std::string& view = "") {
    JsonValue r = ac("db_query", R"({"query":{"db":")" + db + R"(")" +
                                     (view.empty() ? "" : R"(,"view":")" + view + R"(")") + "}}");
    std::string out;
    if (const JsonArray* rows = r.get("rows") ? r.get("rows")->as_array() : nullptr) {
      for (const JsonValue& row : *rows) {
        const JsonArray* title = row.get("title") ? row.get("title")->as_array() : nullptr;
        out += (out.empty() ? "" : "|") +
               std::string(title && !title->empty() ? (*title)[0].get("t")->str_or("") : "");
      }
    }
    return out;
  }
  std::string wait_order(const std::string& db, const std::string& want, const std::string& view = "") {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      seen = order(db, view);
      if (seen == want) break;
    }
    return seen;
  }
  void set_sort(const std::string& db, const std::string& prop_dir) {
    JsonValue r = ac("db_query", R"({"query":{"db":")" + db + R"("}})");
    ASSERT_NE(r.get("view"), nullptr);
    JsonObject view = *r.get("view")->as_object();
    view.insert("sorts", e2e::parse(prop_dir));
    JsonObject op;
    op.insert("op", JsonValue("updateView"));
    op.insert("db", JsonValue(db));
    op.insert("view", JsonValue(std::move(view)));
    ASSERT_FALSE(db_op(json_to_vec(JsonValue(std::move(op)))).get("error"));
  }
  // A date value's fields in a fixed order, whatever order the answer gives them in.
  static std::string date_fields(const std::string& json) {
    JsonValue v = e2e::parse(json);
    const JsonValue* d = v.get("date");
    std::string out;
    for (const char* k : {"start", "end", "time", "end_time", "tz"}) {
      const JsonValue* f = d != nullptr ? d->get(k) : nullptr;
      if (f != nullptr) out += std::string(k) + "=" + std::string(f->str_or("")) + ";";
    }
    return out;
  }
  std::string wait_date(const std::string& row, const std::string& prop, const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      seen = date_fields(cell(row, prop));
      if (seen == want) break;
    }
    return seen;
  }
  std::string columns() {
    return std::string(app_.execute("return [...document.querySelectorAll('.board .col')].map((c) => "
                        "c.querySelector('.ch').textContent.replace(/\\s+/g, ' ').trim() + ':' + "
                        "[...c.querySelectorAll('.card b')].map((b) => b.textContent).join(',')).join('|');")
        .str_or(""));
  }
};

TEST_F(DatabaseDragE2e, RowsCardsAndEventsMoveWithTheMouse) {
  LAUNCH({}, {"TZ=Europe/Madrid", "VELLNOTE_DEBUG_EDITS=1"});
  wait_window();
  if (HasFatalFailure()) return;
  const std::string db = make_db("Equipo");
  ASSERT_FALSE(db.empty());
  const std::string status = add_prop(db, "Estado", "select");
  const std::string when = add_prop(db, "Fecha", "date");
  const std::vector<std::string> options{add_option(db, status, "Pendiente"), add_option(db, status, "Hecha")};
  ASSERT_FALSE(options[1].empty());
  // Timed events two days from today (and the next day), in Madrid's zone.
  const std::string soon = std::string(app_.execute(
      "const d = new Date(); d.setDate(d.getDate() + 2);"
      " return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), String(d.getDate()).padStart(2, '0')].join('-');")
                               .str_or(""));
  const std::string later = std::string(app_.execute(
      "const d = new Date(); d.setDate(d.getDate() + 5);"
      " return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), String(d.getDate()).padStart(2, '0')].join('-');")
                                .str_or(""));
  auto timed = [&](const std::string& day) {
    return R"({"date":{"start":")" + day + R"(","time":"09:30","tz":"Europe/Madrid"}})";
  };
  const std::string a = add_row(db, "Informe", R"({")" + status + R"(":{"select":")" + options[0] +
                                                   R"("},")" + when + R"(":)" + timed("2026-03-27") + "}");
  const std::string b = add_row(db, "Correo", R"({")" + status + R"(":{"select":")" + options[1] +
                                                  R"("},")" + when + R"(":)" + timed("2026-03-28") + "}");
  const std::string c = add_row(db, "Viaje", R"({")" + status + R"(":{"select":")" + options[0] +
                                                 R"("},")" + when + R"(":{"date":{"start":")" + soon +
                                                 R"(","end":")" + soon + R"(","time":"09:30","end_time":"11:00","tz":"Europe/Madrid"}}})");
  ASSERT_FALSE(c.empty());
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  const std::string shown =
      "[...document.querySelectorAll('.dbp .tbody [data-row] .ttl')].map((e) => e.textContent).join('|')";
  ASSERT_EQ(app_.wait_for("(" + shown + ") || null", 20s), R"("Informe|Correo|Viaje")");
  const std::string table_view =
      unquote(json_to_vec(*ac("db_query", R"({"query":{"db":")" + db + R"("}})").get("view")->get("id")));

  // A table row dragged onto the last row goes after it; a plain click still opens the editor.
  auto row_at = [&](const std::string& row) { return "[data-row=\"" + row + "\"] .td.title"; };
  ASSERT_TRUE(drag(centre(row_at(a), -40), centre(row_at(c), -40, 6)));
  EXPECT_EQ(wait_order(db, "Correo|Viaje|Informe"), "Correo|Viaje|Informe");
  EXPECT_EQ(app_.wait_for("(" + shown + ") === 'Correo|Viaje|Informe' || null", 10s), "true");
  // Under a sort a drag changes nothing (the stored order shows once the sort is gone).
  ASSERT_NO_FATAL_FAILURE(set_sort(db, R"([{"prop":"title","dir":"desc"}])"));
  ASSERT_EQ(app_.wait_for("(" + shown + ") === 'Viaje|Informe|Correo' || null", 10s), "true");
  ASSERT_TRUE(drag(centre(row_at(c), -40), centre(row_at(b), -40, 6)));
  std::this_thread::sleep_for(600ms);
  ASSERT_NO_FATAL_FAILURE(set_sort(db, "[]"));
  EXPECT_EQ(wait_order(db, "Correo|Viaje|Informe", table_view), "Correo|Viaje|Informe");

  // The board: "Informe" dropped below the cards of "Hecha" takes that option and goes last.
  ASSERT_NO_FATAL_FAILURE(add_view("Board"));
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.board .card').length === 3 || null", 10s), "true");
  EXPECT_EQ(columns(), "Pendiente 2:Viaje,Informe|Hecha 1:Correo");
  const std::string hecha = ".board .col[data-col=\"" + options[1] + "\"]";
  ASSERT_TRUE(drag(centre(".board .card[data-row=\"" + a + "\"]"), centre(hecha + " .addc", 0, -14)));
  EXPECT_EQ(wait_cell(a, status, R"({"select":")" + options[1] + R"("})"),
            R"({"select":")" + options[1] + R"("})");
  EXPECT_EQ(wait_order(db, "Correo|Informe|Viaje", table_view), "Correo|Informe|Viaje");
  EXPECT_EQ(app_.wait_for("document.querySelectorAll('" + hecha + " .card').length === 2 || null", 10s),
            "true");
  EXPECT_EQ(columns(), "Pendiente 1:Viaje|Hecha 2:Correo,Informe");
  // The drop opened nothing: the board is still shown.
  EXPECT_EQ(app_.execute("return !!document.querySelector('.dbp .board');").as_bool().value_or(false), true);
  snap_themes("database-board-drag");
  // With a sort the card changes column but not place.
  ASSERT_NO_FATAL_FAILURE(set_sort(db, R"([{"prop":"title","dir":"asc"}])"));
  ASSERT_TRUE(drag(centre(".board .card[data-row=\"" + c + "\"]"), centre(hecha + " .card[data-row=\"" + b + "\"]")));
  EXPECT_EQ(wait_cell(c, status, R"({"select":")" + options[1] + R"("})"),
            R"({"select":")" + options[1] + R"("})");
  EXPECT_EQ(order(db, table_view), "Correo|Informe|Viaje");
  ASSERT_NO_FATAL_FAILURE(set_sort(db, "[]"));

  // The calendar: "Correo" (28 March, 09:30 in Madrid) dropped on the 29th, the day the clocks
  // go forward, starts then and keeps its time and zone.
  ASSERT_NO_FATAL_FAILURE(add_view("Calendar"));
  const std::string month_is = "document.querySelector('.cal')?.dataset.month";
  ASSERT_EQ(app_.wait_for(month_is + " || null", 10s).empty(), false);
  for (int i = 0; i < 36; ++i) {
    const std::string at(app_.execute("return " + month_is + ";").str_or(""));
    if (at == "2026-03") break;
    ASSERT_TRUE(app_.click(at < "2026-03" ? ".calh [title=\"Next month\"]" : ".calh [title=\"Previous month\"]"));
    app_.wait_for(month_is + " !== '" + at + "' || null", 5s);
  }
  const std::string ev = ".cal .ev[data-row=\"" + b + "\"]";
  ASSERT_EQ(app_.wait_for("document.querySelector('" + ev + "')?.closest('.day').dataset.day || null", 10s),
            R"("2026-03-28")");
  ASSERT_TRUE(drag(centre(ev), centre(".cal .day[data-day=\"2026-03-29\"]", 0, 20)));
  EXPECT_EQ(wait_date(b, when, "start=2026-03-29;time=09:30;tz=Europe/Madrid;"),
            "start=2026-03-29;time=09:30;tz=Europe/Madrid;");
  EXPECT_EQ(app_.wait_for("document.querySelector('" + ev + "')?.closest('.day').dataset.day || null", 10s),
            R"("2026-03-29")");
  snap_themes("database-calendar-drag");

  // The timeline: "Viaje" moved three days to the right keeps its times and zone.
  ASSERT_NO_FATAL_FAILURE(add_view("Timeline"));
  const std::string bar = ".tl .bar[data-row=\"" + c + "\"]";
  ASSERT_EQ(app_.wait_for("document.querySelector('" + bar + "') !== null || null", 10s), "true");
  app_.execute("document.querySelector(arguments[0]).scrollIntoView({ inline: 'center', block: 'center' });",
               JsonArray{JsonValue(bar)});
  const int64_t ppd = 20;  // the week scale
  const e2e::DatabaseFixture::Point from = centre(bar, -10);
  ASSERT_TRUE(drag(from, {from.first + 3 * ppd, from.second}));
  const std::string moved =
      "start=" + later + ";end=" + later + ";time=09:30;end_time=11:00;tz=Europe/Madrid;";
  EXPECT_EQ(wait_date(c, when, moved), moved);
  // The bar stands three days further on.
  EXPECT_EQ(app_.wait_for("(() => { const r = document.querySelector('" + bar +
                              "').getBoundingClientRect(); return Math.round(r.left + r.width / 2) - 10; })() === " +
                              std::to_string(from.first + 3 * ppd) + " || null",
                          10s),
            "true");
  snap_themes("database-timeline-drag");

  EXPECT_TRUE(ui_errors().empty());
}

// A board without a select property, in Spanish: its button adds the property "Estado" with
// three options and groups the board by it; then the list and the gallery of the rows.
TEST_F(DatabaseDragE2e, AddAStatusPropertyGroupsTheBoard) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::string(app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setLanguage('es').then(() => done(document.documentElement.lang), (e) => done(String(e)));
  )JS")
                .str_or("")),
            "es");
  const std::string db = make_db("Tareas");
  ASSERT_FALSE(db.empty());
  add_row(db, "Primera");
  add_row(db, "Segunda");
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.dbp .tbody [data-row]').length === 2 || null", 20s),
            "true");
  ASSERT_NO_FATAL_FAILURE(add_view("Tablero", "Añadir una vista"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.nogroup button')?.textContent.trim() || null", 10s),
            R"("Añadir una propiedad de estado")");
  snap("database-board-empty-es-light.png");
  ASSERT_TRUE(app_.click(".nogroup button"));
  const std::string heads = "[...document.querySelectorAll('.board .col .ch')].map((c) => "
                    "c.textContent.replace(/\\s+/g, ' ').trim()).join('|')";
  // The columns come as the options are made: the last answer has all four.
  EXPECT_EQ(app_.wait_for("(" + heads + ") === 'Sin Estado 2|Sin empezar 0|En curso 0|Hecho 0' || null", 10s),
            "true")
      << std::string(app_.execute("return " + heads + ";").str_or(""));
  JsonValue schema = ac("db_schema", R"({"db":")" + db + R"("})");
  std::string made;
  std::string prop;
  if (const JsonArray* props = schema.get("props") ? schema.get("props")->as_array() : nullptr) {
    for (const JsonValue& p : *props) {
      if (p.get("name")->str_or("") != "Estado") continue;
      prop = std::string(p.get("id")->str_or(""));
      made += std::string(p.get("type")->str_or("")) + ":";
      for (const JsonValue& o : *p.get("options")->as_array()) {
        made += std::string(o.get("name")->str_or("")) + "/" + std::string(o.get("color")->str_or("")) + ",";
      }
    }
  }
  EXPECT_EQ(made, "select:Sin empezar/gray,En curso/blue,Hecho/green,") << json_to_vec(schema);
  // The board's view is grouped by the new property.
  std::string group;
  if (const JsonArray* views = schema.get("views") ? schema.get("views")->as_array() : nullptr) {
    for (const JsonValue& v : *views) {
      if (v.get("type")->str_or("") == "board") group = json_to_vec(*v.get("group"));
    }
  }
  EXPECT_EQ(group, R"({"prop":")" + prop + R"("})") << json_to_vec(schema);
  snap_themes("database-board-status-es");

  // The list and the gallery of the same rows.
  ASSERT_NO_FATAL_FAILURE(add_view("Lista", "Añadir una vista"));
  EXPECT_EQ(app_.wait_for("document.querySelectorAll('.dbp .lst .lr2[data-row]').length === 2 || null", 10s),
            "true");
  snap_themes("database-list-es");
  ASSERT_NO_FATAL_FAILURE(add_view("Galería", "Añadir una vista"));
  EXPECT_EQ(app_.wait_for("document.querySelectorAll('.dbp .gal2 .gc[data-row]').length === 2 || null", 10s),
            "true");
  snap_themes("database-gallery-es");
  EXPECT_TRUE(ui_errors().empty());
}


// 600 rows: the table, the board and the gallery draw only what is near the view, and scrolled
// to the end they draw the last rows.
TEST_F(DatabaseDragE2e, LongViewsDrawOnlyWhatIsNearTheView) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string db = make_db("Largo");
  ASSERT_FALSE(db.empty());
  const std::string status = add_prop(db, "Estado", "select");
  const std::string option = add_option(db, status, "Uno");
  JsonValue made = app_.execute_async(R"JS(
    const [db, prop, option, done] = arguments;
    const op = (o) => window.vellApp.ac('db_op', { op: o });
    (async () => {
      for (let at = 0; at < 600; at += 50) {
        await Promise.all(Array.from({ length: 50 }, (_, j) => op({ op: 'addRow', db, title: '',
          values: { [prop]: { select: option } } }).then((row) =>
          op({ op: 'setValue', row, prop: 'title', value: { text: [{ t: 'Fila ' + (at + j + 1) }] } }))));
      }
      return true;
    })().then(done, (e) => done(String(e)));
  )JS",
                                     JsonArray{JsonValue(db), JsonValue(status), JsonValue(option)});
  ASSERT_EQ(json_to_vec(made), "true");
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  ASSERT_EQ(app_.wait_for("document.querySelector('.dbp .count')?.textContent.trim() === '600 rows' || null", 20s),
            "true");
  // How many of `css` are in the document after the page is scrolled to its end, and whether
  // one of them is titled `last`.
  auto at_end = [&](const std::string& css, const std::string& last) {
    return json_to_vec(app_.execute_async(R"JS(
      const [css, last, done] = arguments;
      const el = document.querySelector('.dbp').closest('.scroll');
      const frames = (n) => new Promise((r) => { const f = () => (n-- ? requestAnimationFrame(f) : r()); f(); });
      (async () => {
        await frames(3);
        const before = document.querySelectorAll(css).length;
        for (let i = 0; i < 40 && el.scrollTop + el.clientHeight < el.scrollHeight - 2; i++) {
          el.scrollTop = el.scrollHeight;
          await frames(3);
        }
        const all = [...document.querySelectorAll(css)];
        const seen = all.some((e) => e.textContent.includes(last));
        el.scrollTop = 0;
        await frames(3);
        return [before < 150, all.length < 150, seen];
      })().then(done, (e) => done(String(e)));
    )JS",
                                                JsonArray{JsonValue(css), JsonValue(last)}));
  };
  EXPECT_EQ(at_end(".dbp .tbody [data-row]", "Fila 600"), "[true,true,true]");
  ASSERT_NO_FATAL_FAILURE(add_view("Board"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.dbp .board .card') !== null || null", 10s), "true");
  EXPECT_EQ(at_end(".dbp .board .card", "Fila 600"), "[true,true,true]");
  ASSERT_NO_FATAL_FAILURE(add_view("Gallery"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.dbp .gal2 .gc[data-row]') !== null || null", 10s), "true");
  EXPECT_EQ(at_end(".dbp .gal2 .gc[data-row]", "Fila 600"), "[true,true,true]");
  EXPECT_TRUE(ui_errors().empty());
}

// 60 cards in one column and one in the other, reached and moved with the real keyboard: the
// arrows, Home and End go from card to card (to ones not drawn yet), the focused card stays
// focused while it is scrolled far out of view and back, Ctrl+Shift and an arrow moves it to the
// next column and up within it as a drop would, Enter opens it; in the gallery the arrows go by
// card and by line.
TEST_F(DatabaseDragE2e, CardsAreReachedAndMovedWithTheKeyboard) {
  LAUNCH({}, {"VELLNOTE_DEBUG_EDITS=1"});
  wait_window();
  if (HasFatalFailure()) return;
  const std::string db = make_db("Teclas");
  ASSERT_FALSE(db.empty());
  const std::string status = add_prop(db, "Estado", "select");
  const std::string todo = add_option(db, status, "Pendiente");
  const std::string done = add_option(db, status, "Hecha", "green");
  JsonValue made = app_.execute_async(R"JS(
    const [db, prop, option, done] = arguments;
    const op = (o) => window.vellApp.ac('db_op', { op: o });
    (async () => {
      for (let i = 1; i <= 60; i++) {
        const row = await op({ op: 'addRow', db, title: '', values: { [prop]: { select: option } } });
        await op({ op: 'setValue', row, prop: 'title', value: { text: [{ t: 'Fila ' + i }] } });
      }
      return true;
    })().then(done, (e) => done(String(e)));
  )JS",
                                     JsonArray{JsonValue(db), JsonValue(status), JsonValue(todo)});
  ASSERT_EQ(json_to_vec(made), "true");
  const std::string mail = add_row(db, "Correo", R"({")" + status + R"(":{"select":")" + done + R"("}})");
  ASSERT_FALSE(mail.empty());
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  ASSERT_EQ(app_.wait_for("document.querySelector('.dbp .count')?.textContent.trim() === '61 rows' || null", 20s),
            "true");
  const std::string table_view =
      unquote(json_to_vec(*ac("db_query", R"({"query":{"db":")" + db + R"("}})").get("view")->get("id")));
  ASSERT_NO_FATAL_FAILURE(add_view("Board"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.board .card') !== null || null", 10s), "true");

  constexpr std::string_view kUp = "\xee\x80\x93";    // U+E013
  constexpr std::string_view kHome = "\xee\x80\x91";  // U+E011
  constexpr std::string_view kEnd = "\xee\x80\x90";   // U+E010
  using e2e::keys::kArrowDown, e2e::keys::kArrowLeft, e2e::keys::kArrowRight;
  // The focused card's title and column head, once they are `want`.
  const std::string focused =
      "(() => { const c = document.activeElement?.closest('.card, .gc'); if (!c) return '';"
      " const col = c.closest('.col'); return c.querySelector('b').textContent +"
      " (col ? '@' + col.querySelector('.ch .opt, .ch .nv').textContent : ''); })()";
  auto focus_is = [&](const std::string& want) {
    const std::string got = app_.wait_for("(" + focused + " === '" + want + "') || null", 5s);
    return got == "true" ? want : std::string(app_.execute("return " + focused + ";").str_or(""));
  };
  auto key = [&](std::initializer_list<std::string_view> chord) { return app_.press(chord); };

  app_.execute("document.querySelector('.board .card').focus();");
  ASSERT_EQ(focus_is("Fila 1@Pendiente"), "Fila 1@Pendiente");
  ASSERT_TRUE(key({kArrowDown}));
  EXPECT_EQ(focus_is("Fila 2@Pendiente"), "Fila 2@Pendiente");
  ASSERT_TRUE(key({kArrowRight}));
  EXPECT_EQ(focus_is("Correo@Hecha"), "Correo@Hecha");
  ASSERT_TRUE(key({kArrowLeft}));
  EXPECT_EQ(focus_is("Fila 1@Pendiente"), "Fila 1@Pendiente");
  // End reaches the last card, far below what was drawn; Home comes back.
  ASSERT_TRUE(key({kEnd}));
  EXPECT_EQ(focus_is("Fila 60@Pendiente"), "Fila 60@Pendiente");
  ASSERT_TRUE(key({kHome}));
  EXPECT_EQ(focus_is("Fila 1@Pendiente"), "Fila 1@Pendiente");

  // Scrolled far away the focused card stays in the page and keeps the focus; back in view the
  // arrows go on from it.
  const std::string scroll_to = R"JS(
    const [to, done] = arguments;
    const el = document.querySelector('.dbp').closest('.scroll');
    const frames = (n) => new Promise((r) => { const f = () => (n-- ? requestAnimationFrame(f) : r()); f(); });
    (async () => {
      el.scrollTop = to === 'end' ? el.scrollHeight : 0;
      await frames(4);
      el.scrollTop = to === 'end' ? el.scrollHeight : 0;
      await frames(4);
      return [document.querySelectorAll('.dbp .card, .dbp .gc[data-row]').length < 50,
              document.activeElement?.querySelector('b')?.textContent ?? ''];
    })().then(done, (e) => done(String(e)));
  )JS";
  EXPECT_EQ(json_to_vec(app_.execute_async(scroll_to, JsonArray{JsonValue("end")})), R"([true,"Fila 1"])");
  EXPECT_EQ(json_to_vec(app_.execute_async(scroll_to, JsonArray{JsonValue("top")})), R"([true,"Fila 1"])");
  ASSERT_TRUE(key({kArrowDown}));
  EXPECT_EQ(focus_is("Fila 2@Pendiente"), "Fila 2@Pendiente");

  // Ctrl+Shift+Right: "Fila 2" takes the other column's option, at its place there (after
  // "Correo"), and keeps the focus.
  const std::string fila2 = std::string(app_.execute(
      "return document.activeElement?.closest('.card')?.dataset.row ?? '';").str_or(""));
  ASSERT_FALSE(fila2.empty());
  ASSERT_TRUE(key({e2e::keys::kControl, e2e::keys::kShift, kArrowRight}));
  EXPECT_EQ(wait_cell(fila2, status, R"({"select":")" + done + R"("})"), R"({"select":")" + done + R"("})");
  EXPECT_EQ(focus_is("Fila 2@Hecha"), "Fila 2@Hecha");
  EXPECT_EQ(columns().substr(columns().find('|')), "|Hecha 2:Correo,Fila 2");
  // Ctrl+Shift+Up: before "Correo", which puts it first of all rows.
  ASSERT_TRUE(key({e2e::keys::kControl, e2e::keys::kShift, kUp}));
  EXPECT_EQ(app_.wait_for("document.querySelector('.board .col[data-col=\"" + done +
                              "\"] .card b')?.textContent === 'Fila 2' || null",
                          10s),
            "true");
  EXPECT_EQ(order(db, table_view).substr(0, 13), "Fila 2|Fila 1");
  EXPECT_EQ(focus_is("Fila 2@Hecha"), "Fila 2@Hecha");
  snap_themes("database-board-keys");
  // Enter opens the focused card's page.
  ASSERT_TRUE(key({e2e::keys::kEnter}));
  EXPECT_EQ(app_.wait_for("document.querySelector('.rowprops') !== null && !document.querySelector('.board') || null", 10s),
            "true");

  // The gallery: Right goes to the next card, Down a line down, End to "New".
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(db)});
  ASSERT_EQ(app_.wait_for("document.querySelector('.board .card') !== null || null", 20s), "true");
  ASSERT_NO_FATAL_FAILURE(add_view("Gallery"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.gal2 .gc[data-row]') !== null || null", 10s), "true");
  const int64_t per_line =
      app_.execute("return document.querySelector('.gal2 .gline').querySelectorAll('.gc').length;").as_i64().value_or(0);
  ASSERT_GT(per_line, 1);
  // The gallery shows the stored order: "Fila 2", "Fila 1", "Fila 3"...
  auto nth = [](int64_t i) { return "Fila " + std::to_string(i == 0 ? 2 : i == 1 ? 1 : i + 1); };
  app_.execute("document.querySelector('.gal2 .gc[data-row]').focus();");
  ASSERT_EQ(focus_is("Fila 2"), "Fila 2");
  ASSERT_TRUE(key({kArrowRight}));
  EXPECT_EQ(focus_is("Fila 1"), "Fila 1");
  ASSERT_TRUE(key({kArrowDown}));
  EXPECT_EQ(focus_is(nth(1 + per_line)), nth(1 + per_line));
  ASSERT_TRUE(key({kUp}));
  EXPECT_EQ(focus_is("Fila 1"), "Fila 1");
  snap_themes("database-gallery-keys");
  EXPECT_EQ(json_to_vec(app_.execute_async(scroll_to, JsonArray{JsonValue("end")})), R"([true,"Fila 1"])");
  EXPECT_EQ(json_to_vec(app_.execute_async(scroll_to, JsonArray{JsonValue("top")})), R"([true,"Fila 1"])");
  ASSERT_TRUE(key({kEnd}));
  EXPECT_EQ(app_.wait_for("document.activeElement?.classList.contains('gnew') || null", 5s), "true");
  ASSERT_TRUE(key({kHome}));
  EXPECT_EQ(focus_is("Fila 2"), "Fila 2");
  ASSERT_TRUE(key({e2e::keys::kEnter}));
  EXPECT_EQ(app_.wait_for("document.querySelector('.rowprops') !== null && !document.querySelector('.gal2') || null", 10s),
            "true");
  EXPECT_TRUE(ui_errors().empty());
}

}  // namespace
}  // namespace vell
