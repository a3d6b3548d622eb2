// The window as a new user meets it, on a fresh data folder, with real keys and clicks: the first
// start opens the window (no stand-in in the way) and every stand-in dialog closes by its
// button, Escape and the scrim, giving the focus back; a table made from the slash menu takes
// the caret into its first cell and keeps what is typed in its cells over a restart; a finished
// equation and a code block at the end of the page let the caret go on below them; and the page
// menus show database rows under their titles, once.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::parse;

using e2e::keys::kArrowDown;
using e2e::keys::kControl;
using e2e::keys::kEnter;
using e2e::keys::kEscape;
using e2e::keys::kTab;

class FirstUseE2e : public e2e::FrameFixture {
 protected:
  // What has the keyboard focus: its text key when it is a text of the page, else a short name.
  std::string focused() {
    return json_to_vec(app_.execute(R"JS(
      const el = document.activeElement;
      if (!el || el === document.body) return 'body';
      if (el.dataset?.block) return el.dataset.block;
      if (el.closest('[role="dialog"]')) return 'dialog:' + el.closest('[role="dialog"]').dataset.dialog;
      if (el.tagName === 'TEXTAREA') return 'textarea';
      return el.tagName.toLowerCase() + '.' + (el.classList[0] ?? '');
    )JS"));
  }
  std::string wait_focused(const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(30ms)) {
      seen = focused();
      if (seen == want) break;
    }
    return seen;
  }

  // A page inside a notebook (where pages open in the page layout) with `blocks`, opened.
  std::string open_page_with(std::string_view blocks, std::string_view title) {
    JsonValue made = app_.execute_async(R"JS(
      const [blocks, title, done] = arguments;
      const v = window.vellApp;
      const space = v.personalSpace();
      (async () => {
        const notebook = await v.ac('create_page', { parent: { t: 'space', id: space.id }, title: 'Notes',
                                                     after: null, icon: null, blocks: null });
        const id = await v.ac('create_page', { parent: { t: 'page', id: notebook }, title, after: null,
                                               icon: null, blocks: JSON.parse(blocks) });
        v.openPage(id);
        return id;
      })().then(done, (e) => done({ error: String(e.message ?? e) }));
    )JS",
                                        JsonArray{JsonValue(std::string(blocks)), JsonValue(std::string(title))});
    EXPECT_TRUE(made.is_string()) << json_to_vec(made);
    std::string id(made.str_or(""));
    EXPECT_EQ(app_.wait_for("!!document.querySelector('.ptitle') && window.vellApp.app.route.id === '" + id +
                            "' && document.querySelectorAll('.blocks [data-block]').length > 0"),
              "true");
    return id;
  }

  JsonValue page_get(const std::string& id) { return ac("page_get", R"({"id":")" + id + R"("})"); }

  // The page's top-level blocks as [type, plain text, cells] in order, as the back end has them.
  std::string stored_blocks(const std::string& id) {
    return json_to_vec(app_.execute(R"JS(
      const [v] = arguments;
      const plain = (rich) => (rich ?? []).map((s) => s.t ?? '\uFFFC').join('');
      return v.roots.map((id) => {
        const b = v.blocks[id];
        if (b.t !== 'table') return [b.t, plain(b.text)];
        return [b.t, b.k.map((row) => b.cols.map((c) => plain(v.blocks[row].cells?.[c.id])))];
      });
    )JS",
                                    JsonArray{page_get(id)}));
  }
  // Waits until the back end holds `want` (the edits go out 400 ms after the last key).
  std::string wait_blocks(const std::string& id, const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      seen = stored_blocks(id);
      if (seen == want) break;
    }
    return seen;
  }

  // The id of the top-level block at `index`, as the screen shows them.
  std::string block_at(size_t index) {
    JsonValue id = app_.execute(
        "const ids = [...document.querySelectorAll('.page > .blocks > [data-bid]')].map((e) => e.dataset.bid);"
        "return ids[arguments[0]] ?? null;",
        JsonArray{JsonValue(static_cast<uint64_t>(index))});
    return std::string(id.str_or(""));
  }

  // Clicks the text of block `id` and waits for its caret.
  void click_text(const std::string& id) {
    ASSERT_TRUE(app_.click("[data-block=\"" + id + "\"]"));
    ASSERT_EQ(wait_focused(R"(")" + id + R"(")"), R"(")" + id + R"(")");
  }

  // Clicks the scrim of the open dialog where no dialog lies over it.
  bool click_scrim() {
    JsonValue at = app_.execute(R"JS(
      const s = document.querySelector('[data-testid="dialog-scrim"]');
      for (const [x, y] of [[12, innerHeight - 12], [innerWidth - 12, innerHeight - 12], [12, 60]]) {
        if (document.elementFromPoint(x, y) === s) return [x, y];
      }
      return null;
    )JS");
    const JsonArray* xy = at.as_array();
    if (xy == nullptr || xy->size() != 2) return false;
    JsonObject move;
    move.insert("type", JsonValue("pointerMove"));
    move.insert("duration", JsonValue(uint64_t{0}));
    move.insert("origin", JsonValue("viewport"));
    move.insert("x", (*xy)[0]);
    move.insert("y", (*xy)[1]);
    JsonObject pointer;
    pointer.insert("type", JsonValue("pointer"));
    pointer.insert("id", JsonValue("mouse"));
    pointer.insert("parameters", parse(R"({"pointerType":"mouse"})"));
    pointer.insert("actions", JsonValue(JsonArray{JsonValue(std::move(move)),
                                                  parse(R"({"type":"pointerDown","button":0})"),
                                                  parse(R"({"type":"pointerUp","button":0})")}));
    return app_.perform(JsonArray{JsonValue(std::move(pointer))});
  }

  bool keys(const std::vector<std::string>& values) { return e2e::tap_keys(app_, values); }
};

// A fresh data folder starts in the window, not behind a stand-in of the welcome screen; a
// stand-in dialog (the team dialog, not built yet) closes by Escape, by the scrim and by its
// close button, each time handing the focus back to the button that opened it.
TEST_F(FirstUseE2e, FirstStartOpensTheWindowAndStandInDialogsClose) {
  LAUNCH();
  const std::string shown = app_.wait_for(
      R"(document.querySelector('[data-testid="window"] [data-testid="new-page"]') ? 'window'
         : document.querySelector('[data-testid="dialog-welcome"]') ? 'welcome' : null)");
  snap("first-use-start.png");
  ASSERT_EQ(shown, R"("window")");

  const std::string opener = R"([data-section="teams"] .sec-add)";
  const std::string opener_focus = R"("button.sec-add")";
  for (const char* way : {"escape", "scrim", "close"}) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(app_.click(opener));
    ASSERT_EQ(app_.wait_for("!!document.querySelector('[data-testid=\"dialog-team\"]')", 10s), "true");
    EXPECT_EQ(wait_focused(R"("dialog:team")"), R"("dialog:team")");
    if (std::string(way) == "escape") {
      snap("first-use-team-dialog.png");
      ASSERT_TRUE(keys({std::string(kEscape)}));
    } else if (std::string(way) == "scrim") {
      ASSERT_TRUE(click_scrim());
    } else {
      ASSERT_TRUE(app_.click(R"([data-testid="dialog-team"] .close)"));
    }
    EXPECT_EQ(app_.wait_for("!document.querySelector('[data-testid=\"dialog-team\"]')", 10s), "true");
    EXPECT_EQ(wait_focused(opener_focus), opener_focus);
  }
  snap("first-use-closed.png");
}

// From the slash menu, a table takes the caret into its first cell; Tab goes on to the next;
// what is typed there is stored and comes back after a restart. Then an equation finished with
// Ctrl+Enter leaves the caret in the paragraph after it, and a code block at the end of the page
// is left by Ctrl+Enter and by the arrow down on its last line, each into a new paragraph.
TEST_F(FirstUseE2e, CaretGoesOnAfterTablesEquationsAndCodeAndCellsKeepTheirText) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string page = open_page_with(R"([{"t":"p"}])", "Primeros pasos");
  click_text(block_at(0));

  ASSERT_TRUE(type("/table"));
  ASSERT_EQ(app_.wait_for("!!document.querySelector('.imenu')", 10s), "true");
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_EQ(app_.wait_for("!!document.querySelector('.tbl')", 10s), "true");
  const std::string first_cell = json_to_vec(app_.execute(
      "return document.querySelector('.tbl [data-block^=\"cell:\"]').dataset.block;"));
  EXPECT_EQ(wait_focused(first_cell), first_cell);
  ASSERT_TRUE(type("uno"));
  ASSERT_TRUE(keys({std::string(kTab)}));
  ASSERT_TRUE(type("dos"));
  snap("first-use-table.png");
  const std::string table = R"(["table",[["uno","dos",""],["","",""],["","",""]]])";
  EXPECT_EQ(wait_blocks(page, "[" + table + R"(,["p",""]])"), "[" + table + R"(,["p",""]])");

  // The equation, from the paragraph the table left below itself.
  click_text(block_at(1));
  ASSERT_TRUE(type("/equation"));
  ASSERT_EQ(app_.wait_for("!!document.querySelector('.imenu')", 10s), "true");
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_EQ(wait_focused(R"("textarea")"), R"("textarea")");
  ASSERT_TRUE(type("x^2"));
  ASSERT_TRUE(app_.press({kControl, kEnter}));
  EXPECT_EQ(app_.wait_for("!document.querySelector('.eq-edit')", 10s), "true");
  // The caret is in a text below the equation, and typing goes on there.
  EXPECT_EQ(app_.wait_for("document.activeElement?.dataset?.block?.length > 0 && "
                          "document.activeElement.closest('[data-bid]') !== document.querySelector('.eq')?.closest('[data-bid]')",
                          10s),
            "true");
  ASSERT_TRUE(type("despues"));
  snap("first-use-equation.png");
  EXPECT_EQ(wait_blocks(page, "[" + table + R"(,["equation",""],["p","despues"]])"),
            "[" + table + R"(,["equation",""],["p","despues"]])");

  // Code at the end of the page: three backticks turn the paragraph into code.
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_TRUE(type("```"));
  ASSERT_EQ(app_.wait_for("!!document.querySelector('.code-in') && document.activeElement?.classList.contains('code-in')", 10s),
            "true");
  ASSERT_TRUE(type("let a = 1;"));
  ASSERT_TRUE(app_.press({kControl, kEnter}));
  EXPECT_EQ(app_.wait_for("document.activeElement?.classList.contains('re') && !document.activeElement.classList.contains('code-in')", 10s),
            "true");
  ASSERT_TRUE(type("```"));
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.code-in').length === 2 && document.activeElement?.classList.contains('code-in')", 10s),
            "true");
  ASSERT_TRUE(type("b"));
  ASSERT_TRUE(keys({std::string(kArrowDown)}));
  EXPECT_EQ(app_.wait_for("document.activeElement?.classList.contains('re') && !document.activeElement.classList.contains('code-in')", 10s),
            "true");
  ASSERT_TRUE(type("fin"));
  snap("first-use-code.png");
  const std::string all = "[" + table +
                          R"(,["equation",""],["p","despues"],["code","let a = 1;"],["code","b"],["p","fin"]])";
  EXPECT_EQ(wait_blocks(page, all), all);

  // What the cells hold outlives a restart, and the screen shows it.
  app_.stop();
  started_ = false;
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored_blocks(page), all);
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(page)});
  EXPECT_EQ(app_.wait_for("[...document.querySelectorAll('.tbl [data-block]')].slice(0, 2).map((e) => e.textContent).join('|')", 20s),
            R"("uno|dos")");
  snap("first-use-restarted.png");
  EXPECT_TRUE(ui_errors().empty()) << ui_errors().front();
}

// A key typed into the middle of a paragraph of 10,000 characters changes the characters of
// one text node and replaces no node: the text is not written again whole on every key, so the
// cost of a key does not grow with the paragraph. The text typed is stored all the same.
TEST_F(FirstUseE2e, AKeyInALongParagraphChangesOneTextNode) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  std::string text;
  while (text.size() < 10000) text += "lorem ipsum dolor sit amet ";
  text.resize(10000);
  const std::string page = open_page_with(R"([{"t":"p","text":[{"t":")" + text + R"("}]}])", "Largo");
  const std::string block = block_at(0);
  JsonValue placed = app_.execute_async(R"JS(
    const [id, done] = arguments;
    const el = document.querySelector(`[data-block="${id}"]`);
    el.focus();
    const node = el.firstChild;
    window.getSelection().setBaseAndExtent(node, 5000, node, 5000);
    window.__muts = { childList: 0, characterData: 0 };
    new MutationObserver((list) => {
      for (const m of list) window.__muts[m.type] += 1;
    }).observe(el, { childList: true, characterData: true, subtree: true });
    requestAnimationFrame(() => done(node.nodeType === 3));
  )JS",
                                      JsonArray{JsonValue(block)});
  ASSERT_EQ(json_to_vec(placed), "true");
  ASSERT_TRUE(type("xyz"));
  app_.wait_for("window.__muts.characterData >= 3 || window.__muts.childList > 0", 10s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(json_to_vec(app_.execute("return 'nodes ' + window.__muts.childList + ', text changes ' + window.__muts.characterData;")),
            R"("nodes 0, text changes 3")");
  std::string want = text;
  want.insert(5000, "xyz");
  const std::string stored = "[[\"p\",\"" + want + "\"]]";
  EXPECT_EQ(wait_blocks(page, stored), stored);
}

// Rows of a database are offered once each, under their titles, by the link and mention menus
// (rows not titled yet, which several visited rows made a list of "Untitled", are left out);
// a page mention chosen from the menu shows its page's title after a switch to another account
// and back.
TEST_F(FirstUseE2e, MenusOfferDatabaseRowsByTitleAndMentionsKeepTitlesOverAnAccountSwitch) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::string space(app_.execute("return window.vellApp.personalSpace().id;").str_or(""));
  JsonValue made = ac("db_op", R"({"op":{"op":"create","parent":{"t":"space","id":")" + space + R"("},"title":"Tareas"}})");
  ASSERT_TRUE(made.is_string()) << json_to_vec(made);
  const std::string db(made.str_or(""));
  // Two rows with titles, two not titled yet; all four visited, as a user adding rows does.
  for (const char* title : {"Informe anual", "Informe semanal", "", ""}) {
    JsonValue row = ac("db_op", R"({"op":{"op":"addRow","db":")" + db + R"(","values":{}}})");
    ASSERT_TRUE(row.is_string()) << json_to_vec(row);
    if (*title != '\0') {
      EXPECT_EQ(json_to_vec(ac("db_op", R"({"op":{"op":"setValue","db":")" + db + R"(","row":")" +
                                            std::string(row.str_or("")) + R"(","prop":"title","value":{"text":")" +
                                            title + R"("}}})")),
                "null");
    }
    app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{row});
    EXPECT_EQ(app_.wait_for("window.vellApp.app.route.id === '" + std::string(row.str_or("")) + "'", 10s), "true");
    std::this_thread::sleep_for(300ms);
  }
  const std::string page = open_page_with(R"([{"t":"p"}])", "Menciones");
  click_text(block_at(0));

  // The pages the open menu lists, as shown, sorted.
  auto listed = [&](const std::string& at_least) {
    app_.wait_for("document.querySelectorAll('.imenu .ititle').length >= " + at_least, 10s);
    std::this_thread::sleep_for(400ms);
    return json_to_vec(app_.execute(
        "return [...document.querySelectorAll('.imenu .ititle')].map((e) => e.textContent).sort().join('|');"));
  };
  ASSERT_TRUE(type("[["));
  const std::string recent = listed("3");
  snap("first-use-link-menu.png");
  EXPECT_EQ(recent, R"("Informe anual|Informe semanal|Menciones")");
  ASSERT_TRUE(keys({std::string(kEscape)}));

  ASSERT_TRUE(type(" @anual"));
  const std::string mention = listed("2");
  EXPECT_NE(mention.find("Informe anual"), std::string::npos) << mention;
  EXPECT_EQ(mention.find("Untitled"), std::string::npos) << mention;
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_EQ(app_.wait_for("document.querySelector('.blocks .mention[data-page]')?.textContent.trim() ?? null", 10s),
            R"("Informe anual")");

  // To another account and back: the mention still shows the row's title.
  JsonValue other = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const v = window.vellApp;
    const first = v.app.acct;
    (async () => {
      const id = await window.vell.invoke('account_add', {});
      await v.loadAccounts();
      await v.switchAccount(id);
      await new Promise((r) => setTimeout(r, 1500));
      await v.switchAccount(first);
      return id;
    })().then(done, (e) => done({ error: String(e.message ?? e) }));
  )JS");
  ASSERT_TRUE(other.is_string()) << json_to_vec(other);
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(page)});
  EXPECT_EQ(app_.wait_for("document.querySelector('.blocks .mention[data-page]')?.textContent.trim() === 'Informe anual' ? 'shown' "
                          ": null", 10s),
            R"("shown")");
  snap("first-use-mention-after-switch.png");
}

}  // namespace
}  // namespace vell
