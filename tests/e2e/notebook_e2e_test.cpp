// A notebook's cover page in the real executable: a new page at the top of the personal space
// opens as a notebook; its description is written after "Add a description…"; "New page"
// makes a page inside that then shows in the gallery and the list; the gallery or list choice
// stays with the notebook; the filter narrows the pages; the empty state. Keys and clicks are
// W3C actions (real events in the web view).
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::parse;

constexpr std::string_view kEnter = "\xee\x80\x87";  // U+E007

class NotebookE2e : public e2e::FrameFixture {
 protected:
  // Makes a new notebook with the sidebar's "New page" and waits for its cover page.
  std::string new_notebook() {
    std::string id = click_new_page();
    EXPECT_FALSE(id.empty()) << "no new row under Notebooks";
    EXPECT_EQ(wait_screen(page_screen(id)), page_screen(id));
    EXPECT_EQ(wait_layout(), R"("notebook")");
    return id;
  }

  // The layout of the routed page once it has loaded: "notebook" or "page".
  std::string wait_layout() {
    return app_.wait_for(
        "document.querySelector('[data-layout=\"notebook\"] .ptitle') ? 'notebook'"
        " : document.querySelector('.pscroll .page .props') ? 'page' : null");
  }

  // Opens a page by a click on its row under Notebooks; its layout.
  std::string open_by_row(const std::string& id) {
    const std::string row =
        "[data-section=\"notebooks\"] [data-testid=\"tree-row\"][data-id=\"" + id + "\"]";
    // A refresh that lands between finding the row and the click can move the list under the
    // pointer: the row is clicked again, as a user would, until its page opens (three tries).
    std::string seen;
    for (int attempt = 0; attempt < 3 && seen != page_screen(id); ++attempt) {
      EXPECT_TRUE(app_.click_when_there(row));
      seen = wait_screen(page_screen(id));
    }
    EXPECT_EQ(seen, page_screen(id));
    return wait_layout();
  }

  // Leaves for Home and opens the notebook again from its row.
  std::string reopen(const std::string& id) {
    EXPECT_TRUE(app_.click(R"([data-testid="nav-home"])"));
    EXPECT_EQ(app_.wait_for("window.vellApp.app.route.k"), R"("home")");
    return open_by_row(id);
  }

  // Makes a page inside `parent` with a title, an emoji and one paragraph; its id.
  std::string make_child(const std::string& parent, std::string_view title, std::string_view emoji,
                         std::string_view body) {
    JsonValue id = app_.execute_async(
        R"JS(
      const [parent, title, emoji, body, done] = arguments;
      window.vellApp.ac('create_page', { parent: { t: 'page', id: parent }, title, after: null,
                                         icon: emoji || null,
                                         blocks: [{ t: 'p', text: [{ t: body }] }] })
        .then(done, (e) => done({ error: String(e.message ?? e) }));
    )JS",
        JsonArray{JsonValue(parent), JsonValue(title), JsonValue(emoji), JsonValue(body)});
    EXPECT_FALSE(id.str_or("").empty()) << json_to_vec(id);
    return std::string(id.str_or(""));
  }

  // The ids of the cards (`.gc`) or rows (`.lr`) shown, in order.
  std::string shown(std::string_view kind) {
    return json_to_vec(app_.execute(
        "return [...document.querySelectorAll('[data-layout=\"notebook\"] ' + arguments[0])]"
        ".map((e) => e.dataset.id);",
        JsonArray{JsonValue(kind)}));
  }

  // Waits until the cards or rows shown are `want` (a JSON list of ids); the last seen.
  std::string wait_shown(std::string_view kind, const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      seen = shown(kind);
      if (seen == want) break;
    }
    return seen;
  }

  std::string text_of(std::string_view css) {
    return json_to_vec(
        app_.execute("return document.querySelector(arguments[0])?.textContent.trim() ?? null;",
                     JsonArray{JsonValue(css)}));
  }

  // The texts of the page's top-level blocks as the back end holds them.
  std::vector<std::string> stored_roots(const std::string& page) {
    JsonValue view = ac("page_get", R"({"id":")" + page + R"("})");
    std::vector<std::string> out;
    const JsonValue* roots = view.get("roots");
    const JsonValue* blocks = view.get("blocks");
    if (roots == nullptr || !roots->is_array() || blocks == nullptr) return out;
    for (const JsonValue& id : *roots->as_array()) {
      const JsonValue* b = blocks->get(id.str_or(""));
      std::string line = b && b->get("t") ? std::string(b->get("t")->str_or("")) + ":" : "?:";
      if (const JsonValue* text = b ? b->get("text") : nullptr; text && text->is_array()) {
        for (const JsonValue& seg : *text->as_array()) {
          if (const JsonValue* t = seg.get("t")) line += t->str_or("");
        }
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> wait_roots(const std::string& page,
                                      const std::vector<std::string>& want) {
    std::vector<std::string> seen;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      seen = stored_roots(page);
      if (seen == want) break;
    }
    return seen;
  }
};

std::string js_text(std::string_view text) { return json_to_vec(JsonValue(std::string(text))); }

// A new top-level page shows the notebook layout with its empty state; the empty state's own
// "New page" makes a page inside. A top-level page that begins with a heading opens as a page.
TEST_F(NotebookE2e, ANewTopLevelPageOpensAsAnEmptyNotebook) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  const std::string nb = new_notebook();
  ASSERT_FALSE(nb.empty());
  // Cover, the 88-pixel tile, title, "Add a description…", the tabs, the count, the filter and
  // "New page", and the empty state, once the page's children have been read (the count is
  // blank until then).
  ASSERT_EQ(app_.wait_for(
                R"(document.querySelector('[data-testid="nb-count"]')?.textContent.trim() !== '')"),
            "true");
  JsonValue parts = app_.execute(R"JS(
    const r = document.querySelector('[data-layout="notebook"]');
    const tile = r.querySelector('.nb-head .nb-tile');
    return {
      cover: !!r.querySelector('.nb-cover .art.def'),
      tile: tile ? Math.round(tile.getBoundingClientRect().width) : 0,
      title: !!r.querySelector('h1.ptitle[data-block="title"]'),
      add: r.querySelector('.nb-desc .nb-add')?.textContent.trim() ?? null,
      tabs: [...r.querySelectorAll('.nb-tools .vtab')].map((t) => t.textContent.trim() + (t.classList.contains('on') ? '*' : '')),
      count: r.querySelector('.nb-count')?.textContent.trim() ?? null,
      filter: r.querySelector('.nb-tools input')?.placeholder ?? null,
      newPage: r.querySelector('[data-testid="nb-new-page"]')?.textContent.trim() ?? null,
      empty: r.querySelector('[data-testid="nb-empty"] span')?.textContent.trim() ?? null,
      props: !!r.querySelector('.props'),
    };
  )JS");
  EXPECT_EQ(e2e::field(parts, "cover"), "true");
  EXPECT_EQ(e2e::field(parts, "tile"), "88");
  EXPECT_EQ(e2e::field(parts, "title"), "true");
  EXPECT_EQ(e2e::field(parts, "add"), js_text(e2e::catalogue_text("en", "n9_add_description")));
  EXPECT_EQ(e2e::field(parts, "tabs"),
            "[" + js_text(e2e::catalogue_text("en", "dbv_view_gallery") + "*") + "," +
                js_text(e2e::catalogue_text("en", "dbv_view_list")) + "]");
  EXPECT_EQ(e2e::field(parts, "count"), R"("0 pages")");
  EXPECT_EQ(e2e::field(parts, "filter"), js_text(e2e::catalogue_text("en", "dbv_search_hint")));
  EXPECT_EQ(e2e::field(parts, "newPage"), js_text(e2e::catalogue_text("en", "tree_new_page")));
  EXPECT_EQ(e2e::field(parts, "empty"), js_text(e2e::catalogue_text("en", "tree_no_pages_inside")));
  EXPECT_EQ(e2e::field(parts, "props"), "false");
  snap("notebook-empty.png");

  // The empty state's button makes a page inside, which opens in the page layout.
  ASSERT_TRUE(app_.click(R"([data-testid="nb-empty"] .btn)"));
  std::string child =
      app_.wait_for("window.vellApp.app.route.id !== '" + nb + "' && window.vellApp.app.route.id");
  ASSERT_NE(child, "null");
  child = parse(child).str_or("");
  EXPECT_EQ(wait_screen(page_screen(child)), page_screen(child));
  EXPECT_EQ(wait_layout(), R"("page")");
  EXPECT_NE(json_to_vec(ac("path_of", R"({"id":")" + child + R"("})")).find(nb), std::string::npos);

  // A top-level page that begins with a heading is a page, not a notebook.
  JsonValue made = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const v = window.vellApp;
    v.ac('create_page', { parent: { t: 'space', id: v.personalSpace().id }, title: 'Plan',
                          after: null, icon: null,
                          blocks: [{ t: 'h2', text: [{ t: 'Week' }] }, { t: 'p', text: [] }] })
      .then(async (id) => { await v.refreshSidebar(); done(id); }, (e) => done({ error: String(e) }));
  )JS");
  const std::string plan(made.str_or(""));
  ASSERT_FALSE(plan.empty()) << json_to_vec(made);
  EXPECT_EQ(open_by_row(plan), R"("page")");
}

// "Add a description…" puts the caret in a new first paragraph; typed text is stored and is
// there after reopening. More paragraphs keep the notebook layout until the page is opened
// again.
TEST_F(NotebookE2e, AddADescriptionThenTypingStoresAParagraph) {
  LAUNCH({}, {"VELLNOTE_DEBUG_EDITS=1"});
  ASSERT_NO_FATAL_FAILURE(wait_window());
  const std::string nb = new_notebook();
  ASSERT_FALSE(nb.empty());
  ASSERT_TRUE(app_.click(R"([data-testid="nb-add-description"])"));
  ASSERT_EQ(app_.wait_for("(() => { const a = document.activeElement;"
                          " return !!a && !!a.closest('.nb-desc') && !!a.dataset.block &&"
                          " a.dataset.block !== 'title'; })()",
                          10s),
            "true");
  // The button gives way to the paragraph.
  EXPECT_EQ(app_.wait_for("!document.querySelector('.nb-add')"), "true");
  ASSERT_TRUE(type("Recetas de casa"));
  EXPECT_EQ(wait_roots(nb, {"p:Recetas de casa"}), std::vector<std::string>{"p:Recetas de casa"});

  EXPECT_EQ(reopen(nb), R"("notebook")");
  EXPECT_EQ(app_.wait_for("document.querySelector('.nb-desc .blk')?.textContent.trim() ?? null"),
            R"("Recetas de casa")");
  EXPECT_EQ(json_to_vec(app_.execute("return !!document.querySelector('.nb-add');")), "false");

  // Two more paragraphs typed into the description: three blocks, still the notebook.
  const std::string first(
      app_.execute("return document.querySelector('.nb-desc [data-block]')?.dataset.block ?? '';")
          .str_or(""));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(app_.click("[data-block=\"" + first + "\"]"));
  ASSERT_EQ(app_.wait_for("document.activeElement?.dataset?.block === '" + first + "'", 5s),
            "true");
  ASSERT_TRUE(app_.press({"\xee\x80\x90"}));  // End
  ASSERT_TRUE(app_.press({kEnter}));
  ASSERT_TRUE(type("dos"));
  ASSERT_TRUE(app_.press({kEnter}));
  ASSERT_TRUE(type("tres"));
  const std::vector<std::string> three{"p:Recetas de casa", "p:dos", "p:tres"};
  EXPECT_EQ(wait_roots(nb, three), three);
  EXPECT_EQ(
      json_to_vec(app_.execute("return !!document.querySelector('[data-layout=\"notebook\"]');")),
      "true");
  // Opened again with three blocks, it is a page.
  EXPECT_EQ(reopen(nb), R"("page")");
}

// "New page" makes a page inside that opens; back in the notebook it shows in the gallery and
// in the list with its title, and the list stays chosen when the notebook is opened again.
TEST_F(NotebookE2e, NewPageMakesAChildShownInTheGalleryAndTheList) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  const std::string nb = new_notebook();
  ASSERT_FALSE(nb.empty());
  // The notebook's title, typed.
  ASSERT_TRUE(app_.click(R"([data-layout="notebook"] .ptitle)"));
  ASSERT_EQ(app_.wait_for("document.activeElement?.dataset?.block === 'title'", 5s), "true");
  ASSERT_TRUE(type("Cocina"));

  ASSERT_TRUE(app_.click(R"([data-testid="nb-new-page"])"));
  std::string child =
      app_.wait_for("window.vellApp.app.route.id !== '" + nb + "' && window.vellApp.app.route.id");
  ASSERT_NE(child, "null");
  child = parse(child).str_or("");
  ASSERT_EQ(wait_screen(page_screen(child)), page_screen(child));
  ASSERT_EQ(wait_layout(), R"("page")");
  ASSERT_TRUE(app_.click(".ptitle"));
  ASSERT_EQ(app_.wait_for("document.activeElement?.dataset?.block === 'title'", 10s), "true");
  ASSERT_TRUE(type("Paella valenciana"));
  for (auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (json_to_vec(ac("summary", R"({"id":")" + child + R"("})")).find("Paella valenciana") !=
        std::string::npos)
      break;
  }

  // More pages inside, for the pictures.
  ASSERT_FALSE(make_child(nb, "Gazpacho andaluz", "🍅",
                          "Tomates maduros, pepino, pimiento verde, ajo y un buen aceite de oliva.")
                   .empty());
  ASSERT_FALSE(make_child(nb, "Tortilla de patatas", "🥔",
                          "Patatas en rodajas finas, cebolla pochada y huevos batidos.")
                   .empty());
  ASSERT_FALSE(
      make_child(nb, "Lista de la compra", "", "Harina, levadura, limones, azafrán, arroz bomba.")
          .empty());

  // Back to the notebook: the new page's card, with its title.
  ASSERT_TRUE(app_.click(R"([data-testid="nav-back"])"));
  ASSERT_EQ(wait_screen(page_screen(nb)), page_screen(nb));
  ASSERT_EQ(wait_layout(), R"("notebook")");
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .gc').length === 4"),
      "true");
  EXPECT_EQ(text_of("[data-layout=\"notebook\"] .gc[data-id=\"" + child + "\"] .gtitle b"),
            R"("Paella valenciana")");
  EXPECT_EQ(text_of(".nb-count"), R"("4 pages")");
  snap("notebook-gallery.png");

  // The list shows the same pages, with the title.
  ASSERT_TRUE(app_.click(R"([data-layout="notebook"] .vtab[data-mode="list"])"));
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .lr').length === 4"),
      "true");
  EXPECT_EQ(text_of("[data-layout=\"notebook\"] .lr[data-id=\"" + child + "\"] .ltxt b"),
            R"("Paella valenciana")");
  EXPECT_EQ(json_to_vec(app_.execute("return localStorage.getItem('velln.nb.' + arguments[0]);",
                                     JsonArray{JsonValue(nb)})),
            R"("list")");
  snap("notebook-list.png");

  // The choice stays with the notebook when it is opened again.
  EXPECT_EQ(reopen(nb), R"("notebook")");
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .lr').length === 4"),
      "true");
  EXPECT_EQ(text_of(".vtab.on"), js_text(e2e::catalogue_text("en", "dbv_view_list")));
  EXPECT_EQ(shown(".gc"), "[]");

  // A click on a row opens that page.
  ASSERT_TRUE(app_.click("[data-layout=\"notebook\"] .lr[data-id=\"" + child + "\"]"));
  EXPECT_EQ(wait_screen(page_screen(child)), page_screen(child));
  EXPECT_EQ(wait_layout(), R"("page")");

  // And the gallery again, chosen back.
  ASSERT_TRUE(app_.click(R"([data-testid="nav-back"])"));
  ASSERT_EQ(wait_layout(), R"("notebook")");
  ASSERT_TRUE(app_.click(R"([data-layout="notebook"] .vtab[data-mode="gallery"])"));
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .gc').length === 4"),
      "true");
  EXPECT_EQ(reopen(nb), R"("notebook")");
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .gc').length === 4"),
      "true");
}

// The filter keeps the pages whose title or snippet holds the typed text, in any case.
TEST_F(NotebookE2e, TheFilterNarrowsThePagesInside) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  const std::string nb = new_notebook();
  ASSERT_FALSE(nb.empty());
  const std::string paella = make_child(nb, "Paella", "", "Arroz bomba y azafrán");
  const std::string gazpacho = make_child(nb, "Gazpacho", "", "Tomate y pepino");
  const std::string tortilla = make_child(nb, "Tortilla", "", "Patatas y huevos");
  ASSERT_FALSE(paella.empty() || gazpacho.empty() || tortilla.empty());
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .gc').length === 3"),
      "true");

  ASSERT_TRUE(app_.click(R"([data-testid="nb-filter"])"));
  ASSERT_EQ(app_.wait_for("document.activeElement?.dataset?.testid === 'nb-filter'", 5s), "true");
  ASSERT_TRUE(type("GAZ"));
  EXPECT_EQ(wait_shown(".gc", "[" + js_text(gazpacho) + "]"), "[" + js_text(gazpacho) + "]");
  // The count is of the pages inside, not of those shown.
  EXPECT_EQ(text_of(".nb-count"), R"("3 pages")");
  // A word of a snippet.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app_.press({"\xee\x80\x83"}));  // Backspace
  ASSERT_TRUE(type("azafr"));
  EXPECT_EQ(wait_shown(".gc", "[" + js_text(paella) + "]"), "[" + js_text(paella) + "]");
  // The list narrows the same way.
  ASSERT_TRUE(app_.click(R"([data-layout="notebook"] .vtab[data-mode="list"])"));
  EXPECT_EQ(wait_shown(".lr", "[" + js_text(paella) + "]"), "[" + js_text(paella) + "]");
  ASSERT_TRUE(app_.click(R"([data-testid="nb-filter"])"));
  ASSERT_TRUE(type("x"));
  EXPECT_EQ(wait_shown(".lr", "[]"), "[]");
  // Emptied, it shows every page again.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(app_.press({"\xee\x80\x83"}));
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('[data-layout=\"notebook\"] .lr').length === 3"),
      "true");
}

}  // namespace
}  // namespace vell
