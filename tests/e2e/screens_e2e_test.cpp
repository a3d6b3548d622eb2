// The page screens around the editor in the real executable: the quick switcher finds a word
// of a page's body, narrows by scope and notebook, and opens the page. Keys and clicks go
// through W3C actions.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <regex>

#include "desktop/tests/fake_portal.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::field;
using e2e::parse;
using e2e::read_text;

constexpr std::string_view kEnter = "\xee\x80\x87";      // U+E007
constexpr std::string_view kTab = "\xee\x80\x84";        // U+E004
constexpr std::string_view kArrowUp = "\xee\x80\x93";    // U+E013
constexpr std::string_view kArrowDown = "\xee\x80\x95";  // U+E015

class ScreensE2e : public e2e::FrameFixture {
 protected:
  // Creates a page at the top of the personal space with one paragraph; its id.
  std::string create_page(std::string_view title, std::string_view body) {
    JsonValue id = app_.execute_async(R"JS(
      const [title, body, done] = arguments;
      const a = window.vellApp;
      a.ac('create_page', { parent: { t: 'space', id: a.personalSpace().id }, title, after: null,
                            icon: null, blocks: [{ t: 'p', text: body }] })
        .then(async (id) => { await a.refreshSidebar(); done(id); }, (e) => done({ error: String(e) }));
    )JS",
                                      JsonArray{JsonValue(title), JsonValue(body)});
    return std::string(id.str_or(""));
  }

  // Opens the import dialog from the palette and clicks the choice (its `data-choice`); returns
  // once the dialog has closed again, after the import.
  void import_through_dialog(std::string_view choice) {
    ASSERT_TRUE(app_.press({e2e::keys::kControl, "k"}));
    ASSERT_EQ(app_.wait_for(R"(document.activeElement?.dataset?.testid === 'palette-input')", 10s),
              "true");
    ASSERT_TRUE(type("import"));
    ASSERT_TRUE(app_.click(R"([data-testid="palette-results"] .res[data-id="import"])"));
    ASSERT_EQ(app_.wait_for(R"(!!document.querySelector('[data-testid="dialog-import"]'))"),
              "true");
    ASSERT_TRUE(app_.click(R"([data-testid="dialog-import"] .irow[data-choice=")" +
                           std::string(choice) + "\"]"));
    ASSERT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="dialog-import"]'))", 60s),
              "true");
  }
  // The toast that counts what an import made, as JSON text.
  std::string import_toast() {
    return app_.wait_for(R"JS(
      [...document.querySelectorAll('.toast')].map((t) => t.textContent.trim())
        .find((t) => /imported/.test(t)) || null
    )JS");
  }

  // Opens the page by a click on its row under Notebooks; waits for its screen and blocks.
  void open_by_row(const std::string& id) {
    ASSERT_TRUE(app_.click("[data-section=\"notebooks\"] [data-testid=\"tree-row\"][data-id=\"" +
                           id + "\"]"));
    ASSERT_EQ(wait_screen(page_screen(id)), page_screen(id));
    ASSERT_EQ(app_.wait_for("!!document.querySelector('.blocks [data-bid]')"), "true");
  }

  // Clicks into the page's first block (a real click) and waits for its caret; the block's id.
  std::string click_first_block() {
    JsonValue id =
        app_.execute("return document.querySelector('.blocks [data-bid]')?.dataset.bid;");
    const std::string block(id.str_or(""));
    EXPECT_FALSE(block.empty());
    EXPECT_TRUE(app_.click("[data-block=\"" + block + "\"]"));
    EXPECT_EQ(app_.wait_for("document.activeElement?.dataset?.block === '" + block + "'", 5s),
              "true");
    return block;
  }

  // The plain text of the page's block as the back end holds it (in `view`, else asked).
  std::string stored_text(const std::string& page, const std::string& block,
                          std::optional<JsonValue> view_given = std::nullopt) {
    JsonValue view =
        view_given ? std::move(*view_given) : ac("page_get", R"({"id":")" + page + R"("})");
    const JsonValue* b = view.get("blocks") ? view.get("blocks")->get(block) : nullptr;
    const JsonValue* text = b ? b->get("text") : nullptr;
    std::string out;
    if (text == nullptr || !text->is_array()) return out;
    for (const JsonValue& seg : *text->as_array()) {
      if (const JsonValue* t = seg.get("t")) out += t->str_or("");
    }
    return out;
  }

  // Waits until the back end holds `want` as the block's text; the text last seen.
  std::string wait_stored(const std::string& page, const std::string& block,
                          const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      seen = stored_text(page, block);
      if (seen == want) break;
    }
    return seen;
  }

  // The page's text as the back end holds it: its top-level blocks' texts, one per line.
  std::string stored_page_text(const std::string& page) {
    JsonValue view = ac("page_get", R"({"id":")" + page + R"("})");
    std::string out;
    const JsonValue* roots = view.get("roots");
    if (roots == nullptr || !roots->is_array()) return out;
    for (const JsonValue& id : *roots->as_array()) {
      if (!out.empty()) out += "\n";
      out += stored_text(page, std::string(id.str_or("")), view);
    }
    return out;
  }

  // The switcher's rows as [{kind, id, header, html}], header the group line above the row.
  JsonValue rows() {
    return app_.execute(R"JS(
      const out = [];
      let header = null;
      for (const el of document.querySelectorAll('[data-testid="palette-results"] > *')) {
        if (el.classList.contains('mlab')) { header = el.textContent.trim(); continue; }
        if (!el.classList.contains('res')) continue;
        out.push({ kind: el.dataset.kind, id: el.dataset.id, header,
                   html: el.querySelector('.txt').innerHTML,
                   sub: el.querySelector('.sub')?.textContent.trim() ?? '' });
        header = null;
      }
      return out;
    )JS");
  }

  // Waits until the first page row of the switcher is `id`; the rows last seen.
  JsonValue wait_first_page_row(const std::string& id) {
    JsonValue seen;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(30ms)) {
      seen = rows();
      const JsonArray* list = seen.as_array();
      if (list != nullptr && !list->empty() && (*list)[0].get("id") != nullptr &&
          (*list)[0].get("id")->str_or("") == id) {
        break;
      }
    }
    return seen;
  }
};

TEST_F(ScreensE2e, SwitcherFindsAWordInAPageBodyMarksItAndEnterOpensThePage) {
  LAUNCH({}, {"VELLNOTE_DEBUG_EDITS=1"});
  wait_window();
  if (HasFatalFailure()) return;
  // The body is typed into the page with real keys, as a user writes it.
  const std::string id = create_page("Receta", "");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(open_by_row(id));
  const std::string block = click_first_block();
  const std::string body = "Mezclar la harina con el azúcar & la sal";
  ASSERT_TRUE(type(body));
  ASSERT_EQ(wait_stored(id, block, body), body);
  ASSERT_TRUE(app_.click(R"([data-testid="nav-home"])"));

  ASSERT_TRUE(app_.press({e2e::keys::kControl, "k"}));
  ASSERT_EQ(app_.wait_for(R"(document.activeElement?.dataset?.testid === 'palette-input')", 10s),
            "true");
  ASSERT_TRUE(type("harina"));
  JsonValue seen = wait_first_page_row(id);
  const JsonArray* list = seen.as_array();
  ASSERT_TRUE(list != nullptr && !list->empty()) << json_to_vec(seen);
  const JsonValue& first = (*list)[0];
  EXPECT_EQ(first.get("header")->str_or(""), e2e::catalogue_text("en", "n10_k_in_content"));
  const std::string html(first.get("html")->str_or(""));
  EXPECT_NE(html.find("<mark>harina</mark>"), std::string::npos) << html;
  // The ampersand of the body stays an entity around the marks.
  EXPECT_NE(html.find("&amp;"), std::string::npos) << html;
  // The word is among the body's first words: the excerpt is the body from its start, without
  // the title (shown above it) and without a "…" in front of what was not cut.
  EXPECT_EQ(first.get("sub")->str_or(""), "«" + body + "»");
  snap("switcher.png");

  // The "open" hint is drawn in the hot row alone and follows the highlight (the row after the
  // page is the "New page" command, which has none).
  const std::string hints = R"JS(
    return [...document.querySelectorAll('[data-testid="palette-results"] .hint')].map((h) => {
      const row = h.closest('.res');
      return row.dataset.index + (row.classList.contains('hot') ? ' hot ' : ' ') +
          getComputedStyle(h).display + ' ' + h.textContent.trim();
    }).join('|');
  )JS";
  const std::string shown =
      json_to_vec(JsonValue("0 hot flex " + e2e::catalogue_text("en", "nd_k_open_hint")));
  EXPECT_EQ(json_to_vec(app_.execute(hints)), shown);
  ASSERT_TRUE(app_.press({kArrowDown}));
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('.res.hot')?.dataset.index)"), R"("1")");
  EXPECT_EQ(json_to_vec(app_.execute(hints)), R"("")");
  ASSERT_TRUE(app_.press({kArrowUp}));
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('.res.hot')?.dataset.index)"), R"("0")");
  EXPECT_EQ(json_to_vec(app_.execute(hints)), shown);
  // The footer gives the search's time after the local-search line, set off by " · " (none
  // when the search took under half a millisecond).
  JsonValue foot =
      app_.execute(R"(return document.querySelector('.foot .local').textContent.trim();)");
  const std::string local = e2e::catalogue_text("en", "n10_k_local");
  const std::string footer(foot.str_or(""));
  ASSERT_TRUE(footer.starts_with(local)) << footer;
  EXPECT_TRUE(std::regex_match(footer.substr(local.size()), std::regex("( · [1-9][0-9]* ms)?")))
      << footer;

  // Voice notes scope and the notebook: the text sent narrows the query.
  ASSERT_TRUE(app_.press({kTab}));
  ASSERT_TRUE(app_.press({kTab}));
  ASSERT_TRUE(app_.press({kTab}));
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('.pill.on')?.dataset.scope)"), R"("voice")");
  ASSERT_TRUE(app_.click(R"([data-testid="palette-notebook"])"));
  ASSERT_EQ(
      app_.wait_for(
          R"(!![...document.querySelectorAll('.mi')].find((m) => m.textContent.includes('Receta')))"),
      "true");
  JsonValue item = app_.execute(R"JS(
    const items = [...document.querySelectorAll('.mi')];
    const i = items.findIndex((m) => m.textContent.includes('Receta'));
    items.forEach((m, n) => m.setAttribute('data-e2e', String(n)));
    return i;
  )JS");
  ASSERT_TRUE(app_.click("[data-e2e=\"" + json_to_vec(item) + "\"]"));
  const std::string want = R"(PERF search "harina in:\"Receta\" has:audio")";
  const std::string plain = R"(PERF search "harina in:"Receta" has:audio")";
  bool logged = false;
  for (auto until = std::chrono::steady_clock::now() + 15s;
       !logged && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    const std::string log = read_text(data_dir_ / "vellnote.log") + app_.app_stderr();
    logged = log.find(plain) != std::string::npos || log.find(want) != std::string::npos;
  }
  EXPECT_TRUE(logged) << "no line " << plain;

  // Back to all pages and the page itself: Enter opens it and closes the layer.
  ASSERT_TRUE(app_.press({kTab}));
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('.pill.on')?.dataset.scope)"), R"("all")");
  ASSERT_TRUE(app_.click(R"([data-testid="palette-notebook"])"));
  ASSERT_EQ(app_.wait_for(R"(!!document.querySelector('.mi'))"), "true");
  ASSERT_TRUE(app_.click(".mi"));  // "All notebooks"
  EXPECT_EQ(app_.wait_for(
                R"(document.querySelector('[data-testid="palette-notebook"]').textContent.trim())"),
            json_to_vec(JsonValue(e2e::catalogue_text("en", "n10_k_all_notebooks"))));
  JsonValue again = wait_first_page_row(id);
  ASSERT_EQ(json_to_vec(*(*again.as_array())[0].get("id")), json_to_vec(JsonValue(id)))
      << json_to_vec(again);
  ASSERT_TRUE(app_.press({kEnter}));
  EXPECT_EQ(wait_screen(page_screen(id)), page_screen(id));
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="palette"]'))"), "true");
  EXPECT_TRUE(ui_errors().empty()) << ui_errors().front();
}

// Thirty hits: the rows come in a screenful at a time, all of them in the search's order in the
// end; the hot row moved by keys past the first screenful is scrolled to, and a click on a page
// row opens that page.
TEST_F(ScreensE2e, SwitcherWithManyHitsListsThemAllInOrderAndKeepsTheHotRowInView) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  JsonValue made = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const a = window.vellApp;
    const space = { t: 'space', id: a.personalSpace().id };
    Promise.all(Array.from({ length: 30 }, (_, i) => a.ac('create_page', {
      parent: space, title: 'Nota ' + i, after: null, icon: null,
      blocks: [{ t: 'p', text: 'texto ' + i + ' con gaviota' }] })))
      .then(async (ids) => { await a.refreshSidebar(); done(ids); }, (e) => done({ error: String(e) }));
  )JS");
  ASSERT_TRUE(made.as_array() != nullptr && made.as_array()->size() == 30) << json_to_vec(made);
  // The order the back end answers in, which the list must keep.
  JsonValue order = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.ac('search', { query: 'gaviota', limit: 60 })
      .then((hits) => done(hits.map((h) => h.page.id)), (e) => done({ error: String(e) }));
  )JS");
  ASSERT_TRUE(order.as_array() != nullptr && order.as_array()->size() == 30) << json_to_vec(order);

  ASSERT_TRUE(app_.press({e2e::keys::kControl, "k"}));
  ASSERT_EQ(app_.wait_for(R"(document.activeElement?.dataset?.testid === 'palette-input')", 10s),
            "true");
  ASSERT_TRUE(type("gaviota"));
  const std::string page_ids = R"JS(
    return [...document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]')]
        .map((r) => r.dataset.id);
  )JS";
  ASSERT_EQ(app_.wait_for(R"(document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]').length === 30)", 20s),
            "true");
  EXPECT_EQ(json_to_vec(app_.execute(page_ids)), json_to_vec(order));
  // Every row's place is its index, the command row last, one header per group.
  JsonValue places = app_.execute(R"JS(
    const rows = [...document.querySelectorAll('[data-testid="palette-results"] .res')];
    return { ok: rows.every((r, i) => r.dataset.index === String(i)), last: rows.at(-1).dataset.id,
             heads: document.querySelectorAll('[data-testid="palette-results"] .mlab').length };
  )JS");
  EXPECT_EQ(json_to_vec(places), R"({"ok":true,"last":"create","heads":2})");

  for (int i = 0; i < 20; i++) ASSERT_TRUE(app_.press({kArrowDown}));
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('.res.hot')?.dataset.index)"), R"("20")");
  // The hot row lies inside the list's box.
  EXPECT_EQ(app_.wait_for(R"JS((() => {
    const list = document.querySelector('[data-testid="palette-results"]').getBoundingClientRect();
    const row = document.querySelector('.res.hot').getBoundingClientRect();
    return row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
  })())JS"),
            "true");
  const std::string target(order.as_array()->at(20).str_or(""));
  ASSERT_TRUE(app_.click(R"([data-testid="palette-results"] .res[data-id=")" + target + "\"] .ttl"));
  EXPECT_EQ(wait_screen(page_screen(target)), page_screen(target));
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="palette"]'))"), "true");
  EXPECT_TRUE(ui_errors().empty()) << ui_errors().front();
}

TEST_F(ScreensE2e, SwitcherWithoutAQueryListsRecentPagesAndRunsACommand) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string id = create_page("Diario", "hoy");
  ASSERT_FALSE(id.empty());
  // A visit, as opening the page records it.
  JsonValue visited = app_.execute_async(R"JS(
    const [id, done] = arguments;
    window.vellApp.ac('page_open', { id }).then(() => window.vellApp.ac('page_close', { id }))
      .then(() => done(true), (e) => done(String(e)));
  )JS",
                                         JsonArray{JsonValue(id)});
  ASSERT_EQ(json_to_vec(visited), "true");

  ASSERT_TRUE(app_.click(R"([data-testid="search"])"));
  JsonValue seen = wait_first_page_row(id);
  const JsonArray* list = seen.as_array();
  ASSERT_TRUE(list != nullptr && !list->empty()) << json_to_vec(seen);
  EXPECT_EQ((*list)[0].get("header")->str_or(""), e2e::catalogue_text("en", "nd_k_recent"))
      << json_to_vec(seen);
  // The commands follow the recent pages; "Trash" goes to its route.
  std::string trash_index = json_to_vec(app_.execute(R"JS(
    const rows = [...document.querySelectorAll('[data-testid="palette-results"] .res')];
    return rows.findIndex((r) => r.dataset.id === 'trash');
  )JS"));
  ASSERT_NE(trash_index, "-1");
  ASSERT_TRUE(app_.click("[data-testid=\"palette-results\"] .res[data-id=\"trash\"]"));
  EXPECT_EQ(app_.wait_for(R"(window.vellApp.app.route.k)"), R"("trash")");
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="palette"]'))"), "true");
}

TEST_F(ScreensE2e, TrashRestoresIntoTheTreeDeletesForeverAfterAskingAndEmpties) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string a = create_page("Alfa", "uno");
  const std::string b = create_page("Beta", "dos");
  const std::string c = create_page("Gamma", "tres");
  for (const std::string& id : {a, b, c}) {
    JsonValue r = ac("trash_page", R"({"id":")" + id + R"("})");
    ASSERT_EQ(r.get("error"), nullptr) << json_to_vec(r);
  }
  app_.execute("window.vellApp.refreshSidebar();");
  ASSERT_TRUE(app_.click(R"([data-testid="nav-trash"])"));
  ASSERT_EQ(app_.wait_for(R"(document.querySelectorAll('.trow').length === 3)"), "true");
  ASSERT_NO_FATAL_FAILURE(snap_themes("trash"));
  // No filter with three pages.
  EXPECT_EQ(json_to_vec(app_.execute(
                R"(return !!document.querySelector('[data-testid="trash-filter"]');)")),
            "false");

  // Restore: the page is back in the sidebar's tree at once.
  ASSERT_TRUE(app_.click(".trow[data-id=\"" + a + "\"] [data-action=\"restore\"]"));
  EXPECT_EQ(app_.wait_for("!!document.querySelector('[data-section=\"notebooks\"] [data-id=\"" + a +
                          "\"]') && document.querySelectorAll('.trow').length === 2"),
            "true");

  // Delete forever asks with the title; cancelling sends nothing.
  ASSERT_TRUE(app_.click(".trow[data-id=\"" + b + "\"] [data-action=\"delete\"]"));
  ASSERT_EQ(
      app_.wait_for(R"(document.querySelector('[data-testid="confirm-dialog"]')?.textContent)")
              .find("Beta") != std::string::npos,
      true);
  ASSERT_TRUE(app_.press({"\xee\x80\x8c"}));  // Escape
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="confirm-dialog"]'))"), "true");
  EXPECT_EQ(json_to_vec(ac("trash", "{}")).find(b) != std::string::npos, true);
  ASSERT_TRUE(app_.click(".trow[data-id=\"" + b + "\"] [data-action=\"delete\"]"));
  ASSERT_EQ(
      app_.wait_for(
          R"(!!document.querySelector('[data-testid="confirm-dialog"] .btn.danger, [data-testid="confirm-dialog"] .danger'))"),
      "true");
  ASSERT_TRUE(app_.click(R"([data-testid="confirm-dialog"] .danger)"));
  EXPECT_EQ(app_.wait_for(R"(document.querySelectorAll('.trow').length === 1)"), "true");

  // Empty Trash empties it.
  ASSERT_TRUE(app_.click(R"([data-testid="empty-trash"])"));
  ASSERT_EQ(app_.wait_for(R"(!!document.querySelector('[data-testid="confirm-dialog"] .danger'))"),
            "true");
  ASSERT_TRUE(app_.click(R"([data-testid="confirm-dialog"] .danger)"));
  EXPECT_EQ(
      app_.wait_for(
          R"(document.querySelectorAll('.trow').length === 0 && !!document.querySelector('.trash .empty'))"),
      "true");
  EXPECT_EQ(json_to_vec(ac("trash", "{}")), "[]");
  EXPECT_TRUE(ui_errors().empty()) << ui_errors().front();
}

TEST_F(ScreensE2e, HomeListsVisitedStarredAndRemindedPagesAndATagScreenItsPages) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string visited = create_page("Visitada", "a");
  const std::string starred = create_page("Estrella", "b");
  const std::string reminded = create_page("Aviso", "c");
  ASSERT_EQ(ac("page_open", R"({"id":")" + visited + R"("})").get("error"), nullptr);
  ac("page_close", R"({"id":")" + visited + R"("})");
  ASSERT_EQ(ac("set_favorite", R"({"id":")" + starred + R"(","favorite":true})").get("error"),
            nullptr);
  const long long soon =
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) +
      86400000LL;
  ASSERT_EQ(ac("set_reminder", R"({"id":")" + reminded + R"(","at":)" + std::to_string(soon) + "}")
                .get("error"),
            nullptr);
  JsonValue tag = ac("create_tag", R"({"name":"recetas","parent":null})");
  ASSERT_EQ(tag.get("error"), nullptr) << json_to_vec(tag);
  const std::string tag_id = tag.is_string()
                                 ? std::string(tag.str_or(""))
                                 : std::string(tag.get("id") ? tag.get("id")->str_or("") : "");
  ASSERT_FALSE(tag_id.empty()) << json_to_vec(tag);
  ASSERT_EQ(ac("set_page_tags", R"({"id":")" + starred + R"(","tags":[")" + tag_id + R"("]})")
                .get("error"),
            nullptr);
  app_.execute("window.vellApp.refreshSidebar();");

  app_.execute("window.vellApp.go({ k: 'trash' });");
  ASSERT_TRUE(app_.click(R"([data-testid="nav-home"])"));
  EXPECT_EQ(app_.wait_for("!!document.querySelector('.home .hc[data-id=\"" + visited + "\"]')"),
            "true");
  EXPECT_EQ(
      app_.wait_for("!!document.querySelector('.home [data-section=\"favorites\"] [data-id=\"" +
                    starred + "\"]')"),
      "true");
  EXPECT_EQ(
      app_.wait_for("!!document.querySelector('.home [data-section=\"upcoming\"] [data-id=\"" +
                    reminded + "\"]')"),
      "true");
  ASSERT_NO_FATAL_FAILURE(snap_themes("home"));

  app_.execute("window.vellApp.go({ k: 'tag', id: arguments[0] });", JsonArray{JsonValue(tag_id)});
  EXPECT_EQ(app_.wait_for(
                "[...document.querySelectorAll('.tagp .trow')].map((r) => r.dataset.id).join()"),
            json_to_vec(JsonValue(starred)));
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('.tagp h1').textContent.trim())"),
            R"("recetas")");
  // A click opens the page.
  ASSERT_TRUE(app_.click(".tagp .trow[data-id=\"" + starred + "\"]"));
  EXPECT_EQ(wait_screen(page_screen(starred)), page_screen(starred));
}

TEST_F(ScreensE2e, MoveDialogMovesUnderAFoundPageAndKeepsARefusedMoveOpen) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string target = create_page("Destino", "x");
  const std::string moved = create_page("Viajera", "y");
  // A subpage of the moved page, as a later target.
  JsonValue child =
      ac("create_page", R"({"parent":{"t":"page","id":")" + moved +
                            R"("},"title":"Hija","after":null,"icon":null,"blocks":null})");
  ASSERT_TRUE(child.is_string()) << json_to_vec(child);
  const std::string child_id(child.str_or(""));

  app_.execute("window.vellApp.app.dialog = { k: 'move', page: arguments[0] };",
               JsonArray{JsonValue(moved)});
  ASSERT_EQ(app_.wait_for(R"(document.activeElement?.dataset?.testid === 'move-input')", 10s),
            "true");
  // The spaces come first, before any candidate.
  EXPECT_EQ(
      app_.wait_for(R"(document.querySelector('[data-testid="dialog-move"] .mrow')?.dataset.kind)"),
      R"("space")");
  ASSERT_TRUE(type("Destino"));
  ASSERT_EQ(
      app_.wait_for("!!document.querySelector('[data-testid=\"dialog-move\"] .mrow[data-id=\"" +
                    target + "\"]')"),
      "true");
  ASSERT_TRUE(app_.click("[data-testid=\"dialog-move\"] .mrow[data-id=\"" + target + "\"]"));
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="dialog-move"]'))"), "true");
  JsonValue path = ac("path_of", R"({"id":")" + moved + R"("})");
  EXPECT_NE(json_to_vec(path).find(target), std::string::npos) << json_to_vec(path);

  // Into its own subpage: the back end refuses, the toast says so and the dialog stays, with
  // the earlier query in its input.
  app_.execute("window.vellApp.app.dialog = { k: 'move', page: arguments[0] };",
               JsonArray{JsonValue(moved)});
  EXPECT_EQ(app_.wait_for(R"(document.querySelector('[data-testid="move-input"]')?.value)"),
            R"("Destino")");
  ASSERT_EQ(app_.wait_for(R"(document.activeElement?.dataset?.testid === 'move-input')", 10s),
            "true");
  // The sidebar refreshes while the dialog is open (the first move's own refresh, and one more
  // here), and something behind the dialog focuses itself as the refresh redraws it (a tree row
  // here; the page's caret or a redrawn row for a user): the caret stays in the query.
  JsonValue refreshed = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const a = window.vellApp;
    const bump = a.app.treeBump;
    a.refreshSidebar().then(() => {
      document.querySelector('[data-testid="tree-row"]')?.focus();
      requestAnimationFrame(() => requestAnimationFrame(() => done(a.app.treeBump > bump)));
    }, (e) => done(String(e)));
  )JS");
  ASSERT_EQ(json_to_vec(refreshed), "true");
  EXPECT_EQ(json_to_vec(app_.execute("return document.activeElement?.dataset?.testid ?? null;")),
            R"("move-input")");
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(app_.press({"\xee\x80\x83"}));  // Backspace
  ASSERT_TRUE(type("Hija"));
  ASSERT_EQ(
      app_.wait_for("!!document.querySelector('[data-testid=\"dialog-move\"] .mrow[data-id=\"" +
                    child_id + "\"]')"),
      "true");
  ASSERT_TRUE(app_.click("[data-testid=\"dialog-move\"] .mrow[data-id=\"" + child_id + "\"]"));
  EXPECT_EQ(
      app_.wait_for(R"(document.querySelector('.toast')?.textContent?.trim() || null)") != "null",
      true);
  EXPECT_EQ(json_to_vec(
                app_.execute(R"(return !!document.querySelector('[data-testid="dialog-move"]');)")),
            "true");
  EXPECT_NE(json_to_vec(ac("path_of", R"({"id":")" + moved + R"("})")).find(target),
            std::string::npos);
}

TEST_F(ScreensE2e, HistoryShowsTheVersionBeforeTheLastEditsAndRestoresItAcrossARestart) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string id = create_page("Diario", "");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(open_by_row(id));
  const std::string block = click_first_block();
  ASSERT_TRUE(type("v1"));
  ASSERT_EQ(wait_stored(id, block, "v1"), "v1");
  // Leaving the page closes it, which keeps a version of what it held.
  ASSERT_TRUE(app_.click(R"([data-testid="nav-home"])"));
  ASSERT_EQ(app_.wait_for(R"(window.vellApp.app.route.k)"), R"("home")");
  ASSERT_NO_FATAL_FAILURE(open_by_row(id));
  ASSERT_EQ(click_first_block(), block);
  ASSERT_TRUE(type(" v2"));
  ASSERT_EQ(wait_stored(id, block, "v1 v2"), "v1 v2");

  // The page menu of the top bar opens the history; the newest local version is chosen and
  // previewed.
  ASSERT_TRUE(app_.click(R"([data-testid="page-more"])"));
  const std::string item = e2e::catalogue_text("en", "tree_history");
  ASSERT_FALSE(item.empty());
  ASSERT_EQ(app_.wait_for("[...document.querySelectorAll('.mi')].some((m) => "
                          "m.querySelector('.lbl')?.textContent.trim() === " +
                          json_to_vec(JsonValue(item)) + ")"),
            "true");
  JsonValue marked = app_.execute(R"JS(
    const items = [...document.querySelectorAll('.mi')];
    const i = items.findIndex((m) => m.querySelector('.lbl')?.textContent.trim() === arguments[0]);
    if (i >= 0) items[i].setAttribute('data-e2e', 'history');
    return i;
  )JS",
                                  JsonArray{JsonValue(item)});
  ASSERT_NE(json_to_vec(marked), "-1");
  ASSERT_TRUE(app_.click(R"([data-e2e="history"])"));
  ASSERT_EQ(
      app_.wait_for(
          R"(document.querySelector('[data-testid="history-preview"] .hpl')?.textContent ?? null)"),
      R"("v1")");
  snap("history.png");

  // Restore asks first, then the page shows and stores the version again.
  ASSERT_TRUE(app_.click(R"([data-testid="history-restore"])"));
  ASSERT_EQ(
      app_.wait_for(
          R"(!!document.querySelector('[data-testid="confirm-dialog"] .btn.primary, [data-testid="confirm-dialog"] .danger'))"),
      "true");
  ASSERT_TRUE(app_.click(
      R"([data-testid="confirm-dialog"] .btn.primary, [data-testid="confirm-dialog"] .danger)"));
  // The version comes back as fresh blocks, so the page is read whole.
  std::string restored;
  for (auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    restored = stored_page_text(id);
    if (restored == "v1") break;
  }
  EXPECT_EQ(restored, "v1");
  EXPECT_EQ(app_.wait_for("[...document.querySelectorAll('.blocks [data-block]')].map((b) => "
                          "b.textContent).join('\\n') === 'v1'"),
            "true");
  EXPECT_TRUE(ui_errors().empty()) << ui_errors().front();

  // After quitting and starting again the restored text is what the page holds.
  (void)app_.press({e2e::keys::kControl, "q"});
  ASSERT_TRUE(app_.app_status(20s).has_value()) << "the app did not quit";
  app_.close();
  ASSERT_EQ(app_.open({}), "");
  ASSERT_NE(parse(app_.wait_for(e2e::kBooted, 60s)).get("ready"), nullptr);
  EXPECT_EQ(stored_page_text(id), "v1");
}

// The folder import through the desktop's own file chooser: the portal of the session bus is
// the test's, and answers the folder the test built, as a user picks it.
TEST_F(ScreensE2e, AFolderChosenInTheImportDialogBecomesPagesWithItsSubfolderAsSubpages) {
  VELL_REQUIRE_SESSION_BUS();
  LAUNCH({}, {"VELL_FILE_DIALOG=portal"});
  wait_window();
  if (HasFatalFailure()) return;
  testing::FakePortal portal;
  ASSERT_TRUE(portal.owned());
  const std::filesystem::path folder = root_ / "Recetas";
  std::filesystem::create_directories(folder / "Postres");
  std::ofstream(folder / "Pan.md") << "# Pan\n\nharina, agua y sal\n";
  std::ofstream(folder / "Postres" / "Flan.md") << "huevos y leche\n";
  portal.set_chooser_answer({0, {testing::file_uri(folder)}});
  import_through_dialog("folder");
  if (HasFatalFailure()) return;

  // The dialog closes once the pages are made, and says how many.
  EXPECT_EQ(import_toast(), R"("2 pages imported  Open")");
  const std::vector<testing::FakePortal::ChooserCall> picks = portal.chooser_calls();
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_TRUE(picks[0].directory);
  EXPECT_EQ(picks[0].title, e2e::catalogue_text("en", "nd_pick_title_folder"));

  // What the back end holds: the folder's pages under Notebooks, the subfolder's file below it.
  JsonValue tree = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const walk = async (parent) => {
        const out = [];
        for (const p of await a.ac('children', { parent })) {
          out.push({ title: p.title, kids: await walk({ t: p.isDb ? 'db' : 'page', id: p.id }) });
        }
        return out;
      };
      done(await walk({ t: 'space', id: a.personalSpace().id }));
    })().catch((e) => done({ error: String(e) }));
  )JS");
  EXPECT_EQ(
      json_to_vec(tree),
      R"([{"title":"Pan","kids":[]},{"title":"Postres","kids":[{"title":"Flan","kids":[]}]}])");
  EXPECT_EQ(app_.wait_for(R"JS(
    [...document.querySelectorAll('[data-section="notebooks"] [data-testid="tree-row"]')]
      .map((r) => r.querySelector('.lbl')?.textContent.trim()).join('|')
  )JS"),
            R"("Pan|Postres")");
  // Open, from the toast: the first page made.
  ASSERT_TRUE(app_.click(".toast button.act"));
  EXPECT_EQ(app_.wait_for(
                "document.querySelector('.page .blocks')?.textContent.includes('harina') ?? null"),
            "true");
}

// A CSV file chosen in the import dialog becomes a database beside the pages: typed columns
// guessed from the cells (semicolons, decimal commas, dates day first, "Sí"/"No", a category
// column), one table view, and the database's query answers one row per record, in the file's
// order.
TEST_F(ScreensE2e, ACsvFileChosenInTheImportDialogBecomesADatabaseWhoseQueryListsItsRows) {
  VELL_REQUIRE_SESSION_BUS();
  LAUNCH({}, {"VELL_FILE_DIALOG=portal"});
  wait_window();
  if (HasFatalFailure()) return;
  testing::FakePortal portal;
  ASSERT_TRUE(portal.owned());
  const std::filesystem::path csv = root_ / "Gastos.csv";
  std::ofstream(csv, std::ios::binary) << "\xEF\xBB\xBF"
                                          "Concepto;Importe;Fecha;Pagado;Categoría\r\n"
                                          "Pan;2,50;01/03/2024;Sí;Comida\r\n"
                                          "\"Luz; agua\";45,10;15/03/2024;No;Casa\r\n"
                                          "Cine;9;28/03/2024;Sí;Comida\r\n";
  portal.set_chooser_answer({0, {testing::file_uri(csv)}});
  import_through_dialog("csv");
  if (HasFatalFailure()) return;
  EXPECT_EQ(import_toast(), R"("1 page imported  Open")");
  const std::vector<testing::FakePortal::ChooserCall> picks = portal.chooser_calls();
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_FALSE(picks[0].directory);

  // What the back end answers through the bridge: the database at the top of the space, its
  // columns and the rows of its query, each value as the row holds it (options by name).
  JsonValue db = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const kids = await a.ac('children', { parent: { t: 'space', id: a.personalSpace().id } });
      const found = kids.filter((k) => k.isDb);
      if (found.length !== 1) return done({ error: JSON.stringify(kids) });
      const r = await a.ac('db_query', { query: { db: found[0].id } });
      const props = r.db.props.filter((p) => p.type !== 'title');
      const shown = (p, v) => {
        if (v && 'select' in v) return p.options.find((o) => o.id === v.select)?.name ?? v;
        return v;
      };
      done({
        title: found[0].title,
        views: r.db.views.map((v) => [v.name, v.type, v.k]),
        props: r.db.props.map((p) => [p.name, p.type, p.cfg]),
        options: props.filter((p) => p.options.length).map((p) => p.options.map((o) => o.name)),
        total: r.total,
        rows: r.rows.map((row) => [row.title.map((s) => s.t).join(''),
                                   ...props.map((p) => shown(p, row.values[p.id] ?? null))]),
      });
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_EQ(db.get("error"), nullptr) << json_to_vec(db);
  EXPECT_EQ(field(db, "title"), R"("Gastos")");
  EXPECT_EQ(field(db, "views"), R"([["Table","table","a0"]])");
  EXPECT_EQ(field(db, "props"),
            R"([["Concepto","title",{}],["Importe","number",{"format":"number"}],)"
            R"(["Fecha","date",{"time":false}],["Pagado","checkbox",{}],)"
            R"(["Categoría","select",{}]])");
  EXPECT_EQ(field(db, "options"), R"([["Comida","Casa"]])");
  EXPECT_EQ(field(db, "total"), "3");
  EXPECT_EQ(field(db, "rows"), R"([["Pan",{"number":2.5},{"date":{"start":"2024-03-01"}},)"
                               R"({"checkbox":true},"Comida"],)"
                               R"(["Luz; agua",{"number":45.1},{"date":{"start":"2024-03-15"}},)"
                               R"({"checkbox":false},"Casa"],)"
                               R"(["Cine",{"number":9},{"date":{"start":"2024-03-28"}},)"
                               R"({"checkbox":true},"Comida"]])");

  // The sidebar lists it, and Open in the toast shows it.
  EXPECT_EQ(app_.wait_for(R"JS(
    [...document.querySelectorAll('[data-section="notebooks"] [data-testid="tree-row"]')]
      .map((r) => r.querySelector('.lbl')?.textContent.trim()).join('|')
  )JS"),
            R"("Gastos")");
  ASSERT_TRUE(app_.click(".toast button.act"));
  EXPECT_EQ(app_.wait_for("document.querySelector('.page.dbp .ptitle')?.textContent.trim() ?? null"),
            R"("Gastos")");
  // The database screen shows the three rows the import made.
  EXPECT_EQ(app_.wait_for("document.querySelectorAll('.page.dbp .tbody [data-row]').length === 3"),
            "true");
  EXPECT_TRUE(ui_errors().empty()) << ui_errors().front();
}

}  // namespace
}  // namespace vell
