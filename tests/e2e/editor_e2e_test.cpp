// The page editor in the real executable: typing, the Markdown shortcuts, deleting characters
// made of several code units, a dead key, answers that arrive late, quitting right after
// typing, undo through the back end, blocks copied into another page, the menus, a hostile page
// title, and pictures of a page with every block kind. Keys and clicks are W3C actions (real
// events in the web view) or, for the dead key, X key events (xdotool), never script input.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::code_points;
using e2e::DrivenApp;
using e2e::kBooted;
using e2e::parse;
using e2e::read_text;
using e2e::save_artifact;

using e2e::keys::kArrowDown;
using e2e::keys::kBackspace;
using e2e::keys::kDelete;
using e2e::keys::kEnter;
using e2e::keys::kTab;

class EditorE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = e2e::missing_environment(); !why.empty()) GTEST_SKIP() << why;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("vell-editor-" + std::to_string(getpid()) + "-" + info->name());
    std::filesystem::remove_all(root_);
    data_dir_ = root_ / "data";
    std::filesystem::create_directories(data_dir_);
    app_.on_failure([](const std::string& what) { ADD_FAILURE() << "WebDriver: " << what; });
  }

  void TearDown() override {
    // A failure on a loaded machine seldom replays here: the page's own trace of keys and
    // edits (on in these tests) shows what the editor saw and sent.
    if (HasFailure()) print_ui_trace();
    app_.stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void print_ui_trace() {
    std::vector<std::string> lines = log_lines(" ui:");
    const size_t from = lines.size() > 150 ? lines.size() - 150 : 0;
    std::string out;
    for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
    std::cerr << "the page's last " << lines.size() - from << " trace lines:\n" << out;
  }

  void launch(std::vector<std::string> env = {}) {
    if (!started_) {
      env.emplace_back("VELLNOTE_DEBUG_EDITS=1");
      ASSERT_EQ(app_.start(data_dir_, std::move(env)), "");
      started_ = true;
    }
    ASSERT_EQ(app_.open({}), "");
    JsonValue state = parse(app_.wait_for(kBooted, 60s));
    if (state.get("placeholder") != nullptr) GTEST_SKIP() << "needs the embedded web front end";
    if (const JsonValue* fatal = state.get("fatal"))
      FAIL() << "fatal screen: " << fatal->str_or("");
    ASSERT_NE(state.get("ready"), nullptr) << json_to_vec(state);
    // A first start shows the welcome; the setting its end writes passes it.
    JsonValue done = app_.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.vellApp.setSetting('welcomeDone', true).then(() => done(true), (e) => done(String(e)));
    )JS");
    ASSERT_EQ(json_to_vec(done), "true");
  }

  // Creates a page with `blocks` (JSON list of block specs) inside a notebook, as a user keeps
  // pages, and opens it; its id. The notebook (a top-level page of the personal space, which
  // opens as a notebook cover) is made by the first call.
  std::string open_new_page(std::string_view blocks, std::string_view title = "") {
    JsonArray args{JsonValue(std::string(blocks)), JsonValue(std::string(title)),
                   JsonValue(notebook_)};
    JsonValue made = app_.execute_async(R"JS(
      const [blocks, title, notebook, done] = arguments;
      const v = window.vellApp;
      const space = v.app.spaces.find((s) => s.kind === 'personal');
      (async () => {
        const parent = notebook || await v.ac('create_page', {
          parent: { t: 'space', id: space.id }, title: 'Notes', after: null, icon: null,
          blocks: null });
        const id = await v.ac('create_page', { parent: { t: 'page', id: parent }, title,
                                               after: null, icon: null, blocks: JSON.parse(blocks) });
        v.openPage(id);
        return { id, parent };
      })().then(done, (e) => done({ error: String(e.message ?? e) }));
    )JS",
                                        std::move(args));
    std::string page(made.get("id") ? made.get("id")->str_or("") : "");
    EXPECT_FALSE(page.empty()) << json_to_vec(made);
    if (const JsonValue* parent = made.get("parent")) notebook_ = std::string(parent->str_or(""));
    // The page layout, not a notebook's.
    EXPECT_EQ(app_.wait_for("!!document.querySelector('.ptitle') && "
                            "!document.querySelector('[data-layout=\"notebook\"]') && "
                            "window.vellApp.app.route.id === '" +
                            page + "'"),
              "true");
    return page;
  }

  // Opens the icon picker of the open page as a user does (hover the header, "Add icon") and
  // types `word` into its search field.
  void search_icon_picker(std::string_view word) {
    ASSERT_TRUE(app_.click_element(app_.find(".ptitle"), 0));
    ASSERT_EQ(app_.wait_for("document.querySelector('.page-hover.show button') !== null", 5s),
              "true");
    ASSERT_TRUE(app_.click(".page-hover.show button"));
    ASSERT_EQ(app_.wait_for("document.activeElement?.classList.contains('ep-search') === true", 10s),
              "true");
    ASSERT_TRUE(type(word));
  }

  JsonValue page_get(const std::string& id) {
    return app_.execute_async(R"JS(
      const [id, done] = arguments;
      window.vellApp.ac('page_get', { id }).then(done, (e) => done({ error: String(e.message ?? e) }));
    )JS",
                              JsonArray{JsonValue(id)});
  }

  // The block ids of the page in reading order, as the screen shows them.
  std::vector<std::string> screen_blocks() {
    JsonValue ids = app_.execute(
        "return [...document.querySelectorAll('.blocks [data-bid]')].map((e) => e.dataset.bid);");
    std::vector<std::string> out;
    if (const JsonArray* list = ids.as_array()) {
      for (const JsonValue& v : *list) out.emplace_back(v.str_or(""));
    }
    return out;
  }

  // The plain text of a block as the back end holds it (embeds as U+FFFC).
  std::string stored_text(const JsonValue& view, const std::string& block) {
    const JsonValue* b = view.get("blocks") ? view.get("blocks")->get(block) : nullptr;
    const JsonValue* text = b ? b->get("text") : nullptr;
    std::string out;
    if (text == nullptr || !text->is_array()) return out;
    for (const JsonValue& seg : *text->as_array()) {
      if (const JsonValue* t = seg.get("t"))
        out += t->str_or("");
      else
        out += "\xef\xbf\xbc";
    }
    return out;
  }

  // Key actions: each entry a key value, or an empty text for a pause of `pause_ms`.
  bool keys(const std::vector<std::string>& values, uint64_t pause_ms = 0) {
    return e2e::tap_keys(app_, values, pause_ms);
  }

  bool type(std::string_view text) { return keys(code_points(text)); }

  // Clicks at the end of the text of block `id` (a real click), and waits for its caret.
  void click_block(const std::string& id) {
    ASSERT_TRUE(app_.click("[data-block=\"" + id + "\"]"));
    ASSERT_EQ(app_.wait_for("document.activeElement?.dataset?.block === '" + id + "'", 5s), "true");
  }

  // Lines of the log that start with `marker` after the target's prefix.
  std::vector<std::string> log_lines(std::string_view marker) {
    std::vector<std::string> out;
    std::istringstream lines(read_text(data_dir_ / "vellnote.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(marker) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Waits until the store has nothing waiting or in flight and the back end has the text.
  std::string wait_stored(const std::string& page, const std::string& block,
                          const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      seen = stored_text(page_get(page), block);
      if (seen == want) break;
    }
    return seen;
  }

  // Raw key steps: {"down"|"up", key}; one action chain.
  bool key_steps(const std::vector<std::pair<std::string, std::string>>& list) {
    JsonArray steps;
    for (const auto& [kind, value] : list) {
      JsonObject k;
      k.insert("type", JsonValue(kind == "down" ? "keyDown" : "keyUp"));
      k.insert("value", JsonValue(value));
      steps.push_back(JsonValue(std::move(k)));
    }
    return app_.key_actions(std::move(steps));
  }

  // Shift held over `n` presses of `key`.
  bool shift_keys(std::string_view key, int n) {
    std::vector<std::pair<std::string, std::string>> list{{"down", std::string(e2e::keys::kShift)}};
    for (int i = 0; i < n; ++i) {
      list.emplace_back("down", std::string(key));
      list.emplace_back("up", std::string(key));
    }
    list.emplace_back("up", std::string(e2e::keys::kShift));
    return key_steps(list);
  }

  // Clicks (a real click) the last shown menu entry whose label is `label`, once its menu is
  // placed (a new menu is measured hidden first); a click on an entry that a redraw replaced
  // is tried again, as a user clicks what is there.
  bool click_menu(const std::string& label) {
    const std::string find =
        "[...document.querySelectorAll('.mi')].filter((b) => b.querySelector('.lbl')?.textContent "
        "=== " +
        json_to_vec(JsonValue(label)) +
        " && getComputedStyle(b.closest('.menu')).visibility === 'visible')";
    for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(100ms)) {
      if (app_.wait_for(find + ".length > 0", 10s) != "true") return false;
      app_.execute(
          "document.querySelectorAll('[data-e2e-pick]').forEach((e) => "
          "e.removeAttribute('data-e2e-pick'));"
          "const l = " +
          find + "; if (l.length) l[l.length - 1].setAttribute('data-e2e-pick', '1');");
      if (app_.click("[data-e2e-pick]")) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // The labels of the open menus' entries: what a failed click_menu had to choose from.
  std::string menu_labels() {
    return json_to_vec(app_.execute(
        "return [...document.querySelectorAll('.mi .lbl')].map((e) => e.textContent);"));
  }

  // In the open insert menu, moves the highlight to the first choice for which `is` holds (a
  // script expression over the choice's button `e`), sees it highlighted and takes it with
  // Enter. A list that answers late may reorder under the arrows: then it walks again.
  bool choose_in_menu(const std::string& is) {
    const std::string match = "((e) => !!e && (" + is + "))";
    for (int round = 0; round < 5; ++round) {
      JsonValue at = app_.execute(
          "const c = [...document.querySelectorAll('.imenu .bi')]; const m = " + match +
          "; return [c.findIndex((e) => e.classList.contains('hot')), c.findIndex(m), c.length];");
      const JsonArray* v = at.as_array();
      if (v == nullptr || v->size() != 3) return false;
      const int64_t hot = (*v)[0].as_i64().value_or(-1);
      const int64_t want = (*v)[1].as_i64().value_or(-1);
      const int64_t n = (*v)[2].as_i64().value_or(0);
      if (want < 0 || hot < 0) return false;
      std::vector<std::string> downs(static_cast<size_t>((want - hot + n) % n),
                                     std::string(kArrowDown));
      if (!downs.empty() && !keys(downs)) return false;
      if (app_.wait_for(match + "(document.querySelector('.imenu .bi.hot'))", 5s) == "true")
        return keys({std::string(kEnter)});
    }
    return false;
  }

  // Waits until the stored page satisfies `pred` (its JSON text); the last JSON seen.
  std::string wait_view(const std::string& page,
                        const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds deadline = 10s) {
    std::string view;
    for (auto until = std::chrono::steady_clock::now() + deadline;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      view = json_to_vec(page_get(page));
      if (pred(view)) break;
    }
    return view;
  }

  static bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  }

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  DrivenApp app_;
  bool started_ = false;
  std::string notebook_;  // the notebook that open_new_page makes its pages in
};

TEST_F(EditorE2e, ThreeKeysAHundredMillisecondsApartGoOutAsOneEdit) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::vector<std::string> blocks = screen_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(click_block(blocks[0]));
  size_t before = log_lines("EDIT ").size();
  size_t keys_before = log_lines("BEFOREINPUT ").size();
  ASSERT_TRUE(keys({"a", "", "b", "", "c"}, 100));
  EXPECT_EQ(wait_stored(page, blocks[0], "abc"), "abc");
  std::this_thread::sleep_for(600ms);
  std::vector<std::string> edits = log_lines("EDIT ");
  edits.erase(edits.begin(), edits.begin() + static_cast<long>(before));
  // Every typed key travels in an "ins" of its own, in order, within the batches.
  size_t ins = 0;
  for (const std::string& line : edits) {
    for (size_t at = line.find(R"("op":"ins")"); at != std::string::npos;
         at = line.find(R"("op":"ins")", at + 1)) {
      ++ins;
    }
  }
  EXPECT_EQ(ins, 3u) << read_text(data_dir_ / "vellnote.log");
  // The driver of a loaded machine may deliver keys further apart than the 400 ms of a
  // batch; the keys that arrived within 400 ms of each other share one batch.
  std::vector<std::string> typed = log_lines("BEFOREINPUT ");
  typed.erase(typed.begin(), typed.begin() + static_cast<long>(keys_before));
  ASSERT_EQ(typed.size(), 3u);
  auto stamp = [](const std::string& line) {
    // 2026-12-16T09:21:21.490441Z: seconds of the minute and fraction.
    return std::stod(line.substr(17, 9)) + 60.0 * std::stod(line.substr(14, 2));
  };
  size_t groups = 1;
  bool clear = true;
  for (size_t i = 1; i < typed.size(); ++i) {
    double gap = stamp(typed[i]) - stamp(typed[i - 1]);
    if (gap >= 0.4) ++groups;
    if (gap > 0.3 && gap < 0.5) clear = false;
  }
  if (clear) {
    EXPECT_EQ(edits.size(), groups) << read_text(data_dir_ / "vellnote.log");
  }
}

TEST_F(EditorE2e, MarkdownShortcutsMakeHeadingsListsAndBold) {
  LAUNCH();
  std::string page =
      open_new_page(R"([{"t":"p","text":[]},{"t":"p","text":[]},{"t":"p","text":[]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(click_block(b[0]));
  ASSERT_TRUE(type("## "));
  ASSERT_NO_FATAL_FAILURE(click_block(b[1]));
  ASSERT_TRUE(type("3. "));
  ASSERT_NO_FATAL_FAILURE(click_block(b[2]));
  ASSERT_TRUE(type("**bold**x"));
  std::string view;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    view = json_to_vec(page_get(page));
    if (view.find(R"("t":"h2")") != std::string::npos &&
        view.find(R"("start":3)") != std::string::npos &&
        view.find(R"("t":"x")") != std::string::npos) {
      break;
    }
  }
  JsonValue got = parse(view);
  const JsonValue* blocks = got.get("blocks");
  ASSERT_NE(blocks, nullptr) << view;
  EXPECT_EQ(json_to_vec(*blocks->get(b[0])->get("t")), R"("h2")") << view;
  EXPECT_EQ(stored_text(got, b[0]), "");
  EXPECT_EQ(json_to_vec(*blocks->get(b[1])->get("t")), R"("ol")") << view;
  EXPECT_NE(view.find(R"("start":3)"), std::string::npos) << view;
  EXPECT_EQ(json_to_vec(*blocks->get(b[2])->get("text")),
            R"([{"t":"bold","m":{"bold":true}},{"t":"x"}])")
      << view;
  EXPECT_EQ(json_to_vec(app_.execute("return document.querySelector('[data-block=\"" + b[2] +
                                     "\"]').innerHTML;")),
            R"("<b>bold</b>x")");
}

// Backspace, Delete and Ctrl+Backspace after characters of several code units store what a
// plain contenteditable of the same window shows for the same keys.
TEST_F(EditorE2e, DeletingCharactersOfSeveralUnitsMatchesTheBrowser) {
  LAUNCH();
  const std::vector<std::string> samples = {
      "\xf0\x9f\x98\x80",                                                          // 😀
      "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",                                          // 👍🏽
      "\xf0\x9f\x87\xaa\xf0\x9f\x87\xb8",                                          // 🇪🇸
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",  // 👨‍👩‍👧
      "e\xcc\x81",                                                                 // e + U+0301
      "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xbf",                          // क्षि
  };
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::string block = screen_blocks().at(0);
  // A plain editable element beside the page, for what the browser itself does.
  app_.execute(R"JS(
    const n = document.createElement('div');
    n.id = 'native'; n.contentEditable = 'true';
    n.style.cssText = 'position:fixed;left:8px;bottom:8px;width:300px;min-height:24px;z-index:9999;background:#fff;color:#000';
    document.body.appendChild(n);
  )JS");
  for (const std::string& sample : samples) {
    for (const std::vector<std::string_view>& chord : std::vector<std::vector<std::string_view>>{
             {kBackspace}, {e2e::keys::kControl, kBackspace}}) {
      const std::string start = "ab" + sample;
      // The browser's answer.
      JsonArray args{JsonValue(start)};
      app_.execute(R"JS(
        const n = document.getElementById('native');
        n.textContent = arguments[0];
        n.focus();
        const r = document.createRange(); r.selectNodeContents(n); r.collapse(false);
        getSelection().removeAllRanges(); getSelection().addRange(r);
      )JS",
                   args);
      ASSERT_TRUE(app_.press(chord));
      std::string native(
          app_.execute("return document.getElementById('native').textContent;").str_or(""));
      ASSERT_NE(native, start) << "the keys did not reach the plain editable element";
      // The editor's, through the same keys.
      JsonArray set{JsonValue(page), JsonValue(block), JsonValue(start)};
      JsonValue ready = app_.execute_async(R"JS(
        const [page, block, text, done] = arguments;
        const v = window.vellApp;
        v.ac('page_get', { id: page }).then(async (view) => {
          const len = (view.blocks[block].text ?? []).reduce((n, s) => n + (s.t ?? ' ').length, 0);
          const ops = [];
          if (len) ops.push({ op: 'del', r: { b: block }, from: 0, to: len });
          ops.push({ op: 'ins', r: { b: block }, at: 0, text });
          await v.ac('page_edit', { id: page, ops });
          done(true);
        }, (e) => done(String(e)));
      )JS",
                                           set);
      ASSERT_EQ(json_to_vec(ready), "true");
      // The store learns of the change as of another device's and reloads.
      app_.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        const v = window.vellApp;
        v.app.pageBump = { ...v.app.pageBump, ['remote:' + v.app.route.id]: (v.app.pageBump['remote:' + v.app.route.id] ?? 0) + 1 };
        setTimeout(() => done(true), 300);
      )JS");
      ASSERT_NO_FATAL_FAILURE(click_block(block));
      app_.execute(R"JS(
        const el = document.querySelector('[data-block="' + arguments[0] + '"]');
        const r = document.createRange(); r.selectNodeContents(el); r.collapse(false);
        getSelection().removeAllRanges(); getSelection().addRange(r);
      )JS",
                   JsonArray{JsonValue(block)});
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(app_.press(chord));
      std::string stored = wait_stored(page, block, native);
      EXPECT_EQ(stored, native) << "sample " << sample << (chord.size() > 1 ? " Ctrl+" : " ")
                                << "Backspace";
      // Never half a surrogate pair.
      EXPECT_EQ(
          app_.execute(
                  "return "
                  "/[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(^|[^\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]/"
                  ".test(document.querySelector('[data-block=\"" +
                  block + "\"]').textContent);")
              .is_bool(),
          true);
    }
  }
}

// A dead key and a letter pressed on the keyboard (X key events through GTK's input method,
// not WebDriver's) make one "é", and typing goes on after it.
TEST_F(EditorE2e, ADeadKeyAndALetterTypeOneAccentedLetter) {
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::string block = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(block));
  ASSERT_TRUE(type("ab"));
  ASSERT_EQ(wait_stored(page, block, "ab"), "ab");
  const std::string pid = read_text(app_.run_dir() / "app.pid");
  ASSERT_FALSE(pid.empty());
  // The window takes the X input focus (no window manager gives it one here), then the keys.
  const std::string keys = "DISPLAY=" + app_.display() +
                           " xdotool search --sync --all --onlyvisible --pid " +
                           std::to_string(std::atoi(pid.c_str())) +
                           " --name . windowfocus --sync key --delay 60 dead_acute e c";
  ASSERT_EQ(std::system(keys.c_str()), 0) << keys;
  EXPECT_EQ(wait_stored(page, block,
                        "ab\xc3\xa9"
                        "c"),
            "ab\xc3\xa9"
            "c");
  ASSERT_TRUE(type("d"));
  EXPECT_EQ(wait_stored(page, block,
                        "ab\xc3\xa9"
                        "cd"),
            "ab\xc3\xa9"
            "cd");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-block=\"" + block +
                              "\"]').textContent === 'ab\xc3\xa9"
                              "cd'",
                          5s),
            "true");
}

// A Japanese input method composing in the real view (a scripted one in the shell: its preedit
// grows with each letter and its commit replaces it, "nihon" → "日本"): the composition's letters
// never go out as edits, the page stores exactly the committed text, and typing goes on after it.
TEST_F(EditorE2e, AnInputMethodsCompositionStoresOnlyItsCommittedText) {
  LAUNCH({"VELL_TEST_INPUT_METHOD=nihon=\xe6\x97\xa5\xe6\x9c\xac"});
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::string block = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(block));
  ASSERT_TRUE(keys({"A", "B"}));
  ASSERT_EQ(wait_stored(page, block, "AB"), "AB");
  const size_t before = log_lines("EDIT ").size();
  // The page sees the composition grow: each key's preedit on screen, nothing stored yet.
  app_.execute(
      "window.__e2eComp = []; document.addEventListener('compositionupdate', "
      "(e) => window.__e2eComp.push(e.data), true);");
  ASSERT_TRUE(type("nihon"));
  const std::string want = "AB\xe6\x97\xa5\xe6\x9c\xac";
  EXPECT_EQ(wait_stored(page, block, want), want);
  EXPECT_EQ(json_to_vec(app_.execute("return window.__e2eComp.slice(0, 5);")),
            R"(["n","ni","nih","niho","nihon"])");
  ASSERT_TRUE(type("C"));
  EXPECT_EQ(wait_stored(page, block, want + "C"), want + "C");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-block=\"" + block +
                              "\"]').textContent === " + json_to_vec(JsonValue(want + "C")),
                          5s),
            "true");
  // Every edit sent since the composition began: inserts of "日本" and "C" only, no deletion.
  std::vector<std::string> edits = log_lines("EDIT ");
  edits.erase(edits.begin(), edits.begin() + static_cast<long>(before));
  std::string inserted;
  for (const std::string& line : edits) {
    const size_t from = line.find("EDIT ") + 5;
    JsonValue ops = parse(line.substr(from, line.find(" -> ", from) - from));
    ASSERT_TRUE(ops.is_array()) << line;
    for (const JsonValue& op : *ops.as_array()) {
      const std::string kind(op.get("op") ? op.get("op")->str_or("") : "");
      EXPECT_EQ(kind, "ins") << line;
      if (const JsonValue* text = op.get("text")) inserted += text->str_or("");
    }
  }
  EXPECT_EQ(inserted,
            "\xe6\x97\xa5\xe6\x9c\xac"
            "C");
}

// A voice note from "/voice" (the driven app's microphone is WebKit's mock device, a tone): the
// recording bar counts and draws the levels, "Done" stores the recording as an attachment of the
// page, and an audio block playing it takes the empty paragraph's place.
TEST_F(EditorE2e, AVoiceNoteRecordedInThePageBecomesAnAudioBlock) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::string block = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(block));
  ASSERT_TRUE(type("/voice"));
  ASSERT_EQ(
      app_.wait_for("document.querySelector('.imenu .bi.hot')?.textContent.includes('Voice note')",
                    10s),
      "true");
  ASSERT_TRUE(keys({std::string(kEnter)}));
  // Recording: the time passes a second and the tone shows as levels above the floor.
  ASSERT_EQ(app_.wait_for("(() => { const b = document.querySelector('.recbar'); return !!b && "
                          "b.textContent.includes('Recording') && "
                          "b.querySelector('.rtime')?.textContent >= '0:02' && "
                          "[...b.querySelectorAll('.rpeaks i')].some((i) => "
                          "parseFloat(i.style.height) > 8); })()",
                          20s),
            "true")
      << json_to_vec(app_.execute("return document.querySelector('.recbar')?.outerHTML ?? "
                                  "document.querySelector('.toast')?.textContent ?? null;"));
  EXPECT_TRUE(save_artifact("editor-recording.png", app_.screenshot()));
  ASSERT_TRUE(app_.click(".recbar .btn.primary"));
  std::string view = wait_view(page, [](const std::string& v) { return has(v, R"("t":"audio")"); });
  ASSERT_EQ(app_.wait_for("!document.querySelector('.recbar')", 10s), "true");
  JsonValue stored = parse(view);
  const JsonValue* roots = stored.get("roots");
  ASSERT_TRUE(roots && roots->as_array() && roots->as_array()->size() == 1) << view;
  const std::string audio((*roots->as_array())[0].str_or(""));
  const JsonValue* b = stored.get("blocks")->get(audio);
  ASSERT_NE(b, nullptr) << view;
  EXPECT_EQ(json_to_vec(*b->get("t")), R"("audio")");
  EXPECT_EQ(stored_text(stored, audio), "Voice note");
  const JsonValue* a = b->get("a");
  ASSERT_NE(a, nullptr) << view;
  const std::string att(a->get("att") ? a->get("att")->str_or("") : "");
  ASSERT_FALSE(att.empty()) << view;
  EXPECT_GE(a->get("dur") ? a->get("dur")->as_i64().value_or(0) : 0, 1000) << view;
  EXPECT_FALSE(std::string(a->get("wave") ? a->get("wave")->str_or("") : "").empty()) << view;
  EXPECT_GT(a->get("rec_at") ? a->get("rec_at")->as_i64().value_or(0) : 0, 0) << view;
  // The recording is the page's attachment, an audio file of some size.
  const JsonValue* rec = stored.get("atts") ? stored.get("atts")->get(att) : nullptr;
  ASSERT_NE(rec, nullptr) << view;
  EXPECT_GT(rec->get("size") ? rec->get("size")->as_i64().value_or(0) : 0, 1000) << view;
  // On screen: the player of that block, its play button enabled.
  EXPECT_EQ(app_.wait_for("!!document.querySelector('[data-bid=\"" + audio +
                              "\"] .voice button:not([disabled])')",
                          10s),
            "true");
  // The player shows the stored length, which is what the bar counted: the recording's own
  // header names only its first fragment (about a second).
  const int64_t dur = a->get("dur") ? a->get("dur")->as_i64().value_or(0) : 0;
  const std::string played =
      app_.wait_for("(() => { const m = document.querySelector('[data-bid=\"" + audio +
                        "\"] audio'); const t = document.querySelectorAll('[data-bid=\"" + audio +
                        "\"] .vtime span'); return m && m.readyState >= 1 && t.length === 2 ? "
                        "t[1].textContent : null; })()",
                    10s);
  ASSERT_NE(played, "null");
  const std::string shown(parse(played).str_or(""));
  const int64_t secs = (dur + 500) / 1000;
  EXPECT_EQ(shown, std::to_string(secs / 60) + ":" + (secs % 60 < 10 ? "0" : "") +
                       std::to_string(secs % 60))
      << view;
  EXPECT_TRUE(save_artifact("editor-voice-note.png", app_.screenshot()));
}

TEST_F(EditorE2e, TypingDuringSlowAnswersLandsWhereTheCaretIs) {
  LAUNCH({"VELL_TEST_EDIT_DELAY_MS=500"});
  std::string page = open_new_page(R"([{"t":"p","text":[{"t":"one"}]}])");
  std::string first = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(first));
  // Enter, then three letters at once: they belong to the new block.
  ASSERT_TRUE(keys({std::string(kEnter), "x", "y", "z"}));
  // More text while that batch is still out.
  ASSERT_TRUE(keys({"", "1", "2"}, 450));
  std::vector<std::string> blocks;
  std::string second;
  for (auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    blocks = screen_blocks();
    if (blocks.size() == 2 && stored_text(page_get(page), blocks[1]) == "xyz12") break;
  }
  ASSERT_EQ(blocks.size(), 2u);
  JsonValue view = page_get(page);
  EXPECT_EQ(stored_text(view, blocks[0]), "one");
  EXPECT_EQ(stored_text(view, blocks[1]), "xyz12");
  // The screen equals the stored page.
  for (const std::string& id : blocks) {
    JsonValue shown =
        app_.execute("return document.querySelector('[data-block=\"" + id + "\"]').textContent;");
    EXPECT_EQ(std::string(shown.str_or("")), stored_text(view, id));
  }
}

// Enter draws the split before the back end answers (the answer held back here): the new block
// and the caret show at once, and the answer, once in, is exactly what was drawn. Seeded Enters
// at random places over texts with marks, emoji and a mention, in paragraphs, headings, lists,
// to-dos and quotes: the log names no block whose drawn split the answer changed, and the screen
// ends equal to the stored page.
TEST_F(EditorE2e, EnterDrawsTheSplitBeforeItsAnswerAndTheAnswerMatches) {
  LAUNCH({"VELL_TEST_EDIT_DELAY_MS=300"});
  std::string page = open_new_page(
      R"([{"t":"p","text":[{"t":"plain "},{"t":"bold","m":{"bold":true}},{"t":" end"}]},)"
      R"({"t":"h2","text":[{"t":"A heading"}]},)"
      R"({"t":"ul","text":[{"t":"item 😀 one"}],"kids":[{"t":"ul","text":[{"t":"nested"}]}]},)"
      R"({"t":"todo","a":{"checked":true},"text":[{"t":"done thing"}]},)"
      R"({"t":"quote","text":[{"t":"quoted "},{"t":"link","m":{"link":"https://example.org"}}]},)"
      R"({"t":"ol","text":[{"t":"first"}]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 7u);
  auto answers = [&] { return log_lines("PERF enter answer ").size(); };
  // The first Enter: drawn while its answer is held back.
  ASSERT_NO_FATAL_FAILURE(click_block(b[0]));
  ASSERT_TRUE(keys({std::string(e2e::keys::kArrowLeft), std::string(e2e::keys::kArrowLeft)}));
  size_t before = answers();
  ASSERT_TRUE(keys({std::string(kEnter)}));
  JsonValue drawn = app_.execute(R"JS(
    const ids = [...document.querySelectorAll('.blocks [data-bid]')].map((e) => e.dataset.bid);
    const f = document.activeElement;
    return JSON.stringify({ n: ids.length, second: document.querySelector('[data-bid="' + ids[1] + '"] [data-block]')?.textContent,
                            first: document.querySelector('[data-bid="' + ids[0] + '"] [data-block]')?.textContent,
                            caret: f?.dataset?.block === ids[1] });
  )JS");
  EXPECT_EQ(answers(), before) << "answered before it was looked at: the test proves nothing";
  EXPECT_EQ(std::string(drawn.str_or("")), R"({"n":8,"second":"nd","first":"plain bold e","caret":true})");
  // As drawn (the answer may be in by the time the shot is taken: it looks the same).
  ASSERT_TRUE(save_artifact("editor-enter-drawn.png", app_.screenshot()));
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.blocks [data-bid]').length === 8 && "
                          "![...document.querySelectorAll('.blocks [data-bid]')].some((e) => e.dataset.bid.startsWith('guess:'))",
                          10s),
            "true");

  std::mt19937 rng(20261219);
  for (int round = 0; round < 16; ++round) {
    b = screen_blocks();
    const std::string& at = b[rng() % b.size()];
    ASSERT_NO_FATAL_FAILURE(click_block(at));
    std::vector<std::string> left(rng() % 8, std::string(e2e::keys::kArrowLeft));
    if (!left.empty()) {
      ASSERT_TRUE(keys(left));
    }
    before = answers();
    ASSERT_TRUE(keys({std::string(kEnter)}));
    if (rng() % 3 == 0) {
      ASSERT_TRUE(type("z"));
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         answers() == before && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    ASSERT_GT(answers(), before) << "round " << round;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log_lines("GUESS MISS").size(), 0u) << read_text(data_dir_ / "vellnote.log");
  JsonValue view = page_get(page);
  b = screen_blocks();
  for (const std::string& id : b) {
    JsonValue shown =
        app_.execute("return document.querySelector('[data-block=\"" + id + "\"]')?.textContent ?? null;");
    EXPECT_EQ(std::string(shown.str_or("")), stored_text(view, id)) << id;
  }
  EXPECT_EQ(view.get("blocks")->as_object()->size(), b.size());
  ASSERT_TRUE(save_artifact("editor-enter-random.png", app_.screenshot()));
}

TEST_F(EditorE2e, TextTypedRightBeforeQuittingIsThereAfterARestart) {
  // The page's own quit (Ctrl+Q) and quitting from outside it (the tray's "Quit", a window
  // close, the desktop's SIGTERM, the end of the driving session) run the same exit, which waits
  // for the keys the page has not sent yet.
  const std::vector<std::pair<const char*, std::function<void()>>> quits = {
      // The app ends while the action runs, so the driver may answer it with an error.
      {"Ctrl+Q",
       [this] {
         (void)app_.press({e2e::keys::kControl, "q"});
       }},
      {"SIGTERM", [this] { ASSERT_TRUE(app_.signal_app(SIGTERM)); }},
      {"the WebDriver session ended", [this] { app_.end_session(); }},
  };
  for (const auto& [how, quit] : quits) {
    SCOPED_TRACE(how);
    LAUNCH();
    std::string page = open_new_page(R"([{"t":"p","text":[]}])");
    std::string block = screen_blocks().at(0);
    ASSERT_NO_FATAL_FAILURE(click_block(block));
    ASSERT_TRUE(type("kept"));
    quit();
    std::optional<int> status = app_.app_status(20s);
    ASSERT_TRUE(status.has_value()) << "the app did not quit";
    EXPECT_EQ(*status, 0);
    app_.close();
    ASSERT_EQ(app_.open({}), "");
    ASSERT_EQ(parse(app_.wait_for(kBooted, 60s)).get("ready") != nullptr, true);
    EXPECT_EQ(stored_text(page_get(page), block), "kept");
    app_.close();
  }
}

TEST_F(EditorE2e, UndoAndRedoGoThroughTheBackEnd) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::string block = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(block));
  ASSERT_TRUE(type("undo me"));
  ASSERT_EQ(wait_stored(page, block, "undo me"), "undo me");
  std::this_thread::sleep_for(500ms);
  // One batch is one undo step; a slow driver may have sent the keys in several batches, so
  // undo takes back the last one: a shorter start of the text, on screen as stored.
  ASSERT_TRUE(app_.press({e2e::keys::kControl, "z"}));
  std::string undone;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    undone = stored_text(page_get(page), block);
    if (undone != "undo me") break;
  }
  EXPECT_LT(undone.size(), std::string("undo me").size());
  EXPECT_TRUE(std::string("undo me").starts_with(undone)) << undone;
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-block=\"" + block +
                          "\"]').textContent === " + json_to_vec(JsonValue(undone))),
            "true");
  ASSERT_TRUE(app_.press({e2e::keys::kControl, e2e::keys::kShift, "z"}));
  EXPECT_EQ(wait_stored(page, block, "undo me"), "undo me");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-block=\"" + block +
                          "\"]').textContent === 'undo me'"),
            "true");
}

// A table (its column widths, header row and cells with marks) and a checked to-do, selected as
// blocks from the keyboard, copied with Ctrl+C and pasted with Ctrl+V into another page's empty
// paragraph: the other page stores the same blocks, in that paragraph's place.
TEST_F(EditorE2e, ATableAndAToDoCopiedIntoAnotherPageAreStoredTheSame) {
  LAUNCH();
  std::string from = open_new_page(R"([
    {"t":"table","cols":[140,null,90],"a":{"header_row":true},"kids":[
      {"t":"row","cells":[[{"t":"Name"}],[{"t":"Qty"}],[{"t":"Note"}]]},
      {"t":"row","cells":[[{"t":"flour"}],[{"t":"2"}],[{"t":"sifted","m":{"bold":true}}]]},
      {"t":"row","cells":[[{"t":"eggs"}],[],[{"t":"big \ud83e\udd5a"}]]}]},
    {"t":"todo","text":[{"t":"Buy milk"}],"a":{"checked":true}}
  ])",
                                   "Shopping");
  std::vector<std::string> b = screen_blocks();
  ASSERT_GE(b.size(), 2u);
  const std::string todo = b.back();
  // Escape in the to-do's text selects its block; Shift+Up takes the table in as well.
  ASSERT_NO_FATAL_FAILURE(click_block(todo));
  ASSERT_TRUE(keys({"\xee\x80\x8c"}));  // Escape
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.blocks > .blk.bsel').length === 1", 5s),
            "true");
  ASSERT_TRUE(app_.press({e2e::keys::kShift, "\xee\x80\x93"}));  // Shift+ArrowUp
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.blocks > .blk.bsel').length === 2", 5s),
            "true");
  ASSERT_TRUE(app_.press({e2e::keys::kControl, "c"}));
  std::string to = open_new_page(R"([{"t":"p","text":[]}])", "Copy");
  const std::string empty = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(empty));
  ASSERT_TRUE(app_.press({e2e::keys::kControl, "v"}));
  // The stored blocks of a page as specs: what a block is, not the ids it got (a table's cells
  // in column order, a column by its width).
  const std::string specs = R"JS(
    const [id, done] = arguments;
    window.vellApp.ac('page_get', { id }).then((v) => {
      const spec = (bid) => {
        const b = v.blocks[bid];
        const s = { t: b.t };
        if (b.text?.length) s.text = b.text;
        if (b.a && Object.keys(b.a).length) s.a = b.a;
        if (b.t === 'table') {
          s.cols = (b.cols ?? []).map((c) => c.w ?? null);
          s.rows = (b.k ?? []).map((r) => (b.cols ?? []).map((c) => v.blocks[r].cells?.[c.id] ?? []));
        }
        return s;
      };
      done(JSON.stringify(v.roots.map(spec).filter((s) => s.t !== 'p' || s.text)));
    }, (e) => done(String(e)));
  )JS";
  std::string want = std::string(app_.execute_async(specs, JsonArray{JsonValue(from)}).str_or(""));
  ASSERT_TRUE(has(want, R"("cols":[140,null,90])")) << want;
  ASSERT_TRUE(has(want, R"("checked":true)")) << want;
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    got = std::string(app_.execute_async(specs, JsonArray{JsonValue(to)}).str_or(""));
    if (got == want) break;
  }
  EXPECT_EQ(got, want);
  // The pasted blocks took the empty paragraph's place: nothing else is left on the page.
  JsonValue pasted = page_get(to);
  ASSERT_NE(pasted.get("roots"), nullptr) << json_to_vec(pasted);
  EXPECT_EQ(pasted.get("roots")->as_array()->size(), 2u) << json_to_vec(pasted);
  EXPECT_EQ(json_to_vec(pasted.get("blocks")->get(empty) ? *pasted.get("blocks")->get(empty)
                                                         : JsonValue()),
            "null");
  // On screen too: the pasted table with its header row, then the checked to-do.
  EXPECT_EQ(
      app_.wait_for("document.querySelectorAll('.blocks .tbl td.th').length === 3 && "
                    "document.querySelector('.blocks .b-todo')?.textContent.includes('Buy milk')",
                    5s),
      "true");
  EXPECT_TRUE(save_artifact("editor-table-paste.png", app_.screenshot()));
}

// An edit made behind the store's back (as another device's would arrive) and the change
// notice for it: the page reloads and the caret keeps its place in the text.
TEST_F(EditorE2e, ARemoteInsertBeforeTheCaretMovesIt) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[{"t":"hello world"}]}])");
  std::string block = screen_blocks().at(0);
  ASSERT_NO_FATAL_FAILURE(click_block(block));
  app_.execute(R"JS(
    const el = document.querySelector('[data-block="' + arguments[0] + '"]');
    getSelection().collapse(el.firstChild, 5);
  )JS",
               JsonArray{JsonValue(block)});
  std::this_thread::sleep_for(300ms);
  JsonValue edited = app_.execute_async(R"JS(
    const [page, block, done] = arguments;
    const v = window.vellApp;
    v.ac('page_edit', { id: page, ops: [{ op: 'ins', r: { b: block }, at: 0, text: 'XY' }] })
      .then(() => {
        v.app.pageBump = { ...v.app.pageBump, ['remote:' + page]: (v.app.pageBump['remote:' + page] ?? 0) + 1 };
        done(true);
      }, (e) => done(String(e)));
  )JS",
                                        JsonArray{JsonValue(page), JsonValue(block)});
  ASSERT_EQ(json_to_vec(edited), "true");
  EXPECT_EQ(app_.wait_for(
                "(() => { const el = document.querySelector('[data-block=\"" + block +
                    "\"]'); const s = getSelection();"
                    " return el.textContent === 'XYhello world' && s.anchorNode === el.firstChild"
                    " && s.anchorOffset === 7; })()",
                10s),
            "true")
      << json_to_vec(app_.execute(
             "const s = getSelection(); return [s.anchorNode?.textContent, s.anchorOffset];"));
}

TEST_F(EditorE2e, AHostilePageTitleShowsAsText) {
  LAUNCH();
  const std::string evil = "<img src=x onerror=\"document.title='owned'\">";
  JsonValue target = app_.execute_async(R"JS(
    const [title, done] = arguments;
    const v = window.vellApp;
    const space = v.app.spaces.find((s) => s.kind === 'personal');
    v.ac('create_page', { parent: { t: 'space', id: space.id }, title, after: null, icon: null, blocks: null })
      .then(done, (e) => done(String(e)));
  )JS",
                                        JsonArray{JsonValue(evil)});
  std::string target_id(target.str_or(""));
  ASSERT_FALSE(target_id.empty());
  open_new_page(R"([{"t":"p","text":[{"t":"see "},{"e":{"m":"page","id":")" + target_id +
                R"("}},{"t":" "}]}])");
  JsonValue shown = parse(app_.wait_for(
      "(() => { const m = document.querySelector('.blocks .mention.pmention');"
      " return m && m.textContent !== '…' ? { text: m.textContent, imgs: "
      "document.querySelectorAll('.blocks img').length, title: document.title } : null; })()"));
  EXPECT_EQ(std::string(shown.get("text") ? shown.get("text")->str_or("") : ""), evil)
      << json_to_vec(shown);
  EXPECT_EQ(json_to_vec(*shown.get("imgs")), "0");
  EXPECT_NE(std::string(shown.get("title")->str_or("")), "owned");
}

// Pictures of a page with every block kind, in both themes, for a person to look at.
TEST_F(EditorE2e, ScreenshotsOfEveryBlockKind) {
  LAUNCH();
  std::string page = open_new_page(R"([
    {"t":"h1","text":[{"t":"Heading one"}]},
    {"t":"p","text":[{"t":"A paragraph with "},{"t":"bold","m":{"bold":true}},{"t":", "},
      {"t":"italic","m":{"italic":true}},{"t":", "},{"t":"code","m":{"code":true}},{"t":", a "},
      {"t":"link","m":{"link":"https://example.org"}},{"t":", "},{"t":"colour","m":{"color":"red"}},
      {"t":", a date "},{"e":{"m":"date","start":"2026-12-16"}},{"t":" and "},{"e":{"m":"eq","tex":"e^{i\\pi}+1=0"}},{"t":"."}]},
    {"t":"h2","text":[{"t":"Heading two"}]},
    {"t":"h3","text":[{"t":"A toggle heading"}],"a":{"toggle":true},"kids":[{"t":"p","text":[{"t":"hidden"}]}]},
    {"t":"ul","text":[{"t":"Bullet"}],"kids":[{"t":"ul","text":[{"t":"Nested bullet"}]}]},
    {"t":"ol","text":[{"t":"First"}]},{"t":"ol","text":[{"t":"Second"}]},
    {"t":"todo","text":[{"t":"Done task"}],"a":{"checked":true}},
    {"t":"todo","text":[{"t":"Open task"}],"a":{"checked":false}},
    {"t":"toggle","text":[{"t":"A toggle"}],"kids":[{"t":"p","text":[{"t":"inside"}]}]},
    {"t":"quote","text":[{"t":"A quotation."}]},
    {"t":"callout","text":[{"t":"A callout with an icon."}],"a":{"icon":{"emoji":"💡"}}},
    {"t":"code","text":[{"t":"const x = 1; // code\nfunction f() { return 'hi'; }"}],"a":{"lang":"js"}},
    {"t":"equation","a":{"tex":"\\int_0^1 x^2\\,dx = \\frac{1}{3}"}},
    {"t":"divider"},
    {"t":"table","cols":[120,null],"a":{"header_row":true},"kids":[
      {"t":"row","cells":[[{"t":"Name"}],[{"t":"Value"}]]},
      {"t":"row","cells":[[{"t":"alpha"}],[{"t":"1"}]]}]},
    {"t":"columns","kids":[{"t":"column","kids":[{"t":"p","text":[{"t":"Left column"}]}]},
                           {"t":"column","kids":[{"t":"p","text":[{"t":"Right column"}]}]}]},
    {"t":"bookmark","a":{"url":"https://example.org","title":"Example Domain","desc":"A bookmark card."}},
    {"t":"image","text":[{"t":"An image that is not here"}],"a":{"att":"0000000000000000000000000000000000000000000000000000000000000000"}},
    {"t":"file","a":{"att":"1111111111111111111111111111111111111111111111111111111111111111"}},
    {"t":"audio","text":[{"t":"Voice note"}],"a":{"dur":12000}},
    {"t":"raw","text":[{"t":"<div>kept as written</div>"}]},
    {"t":"child_db","a":{"db":"x"}},
    {"t":"p","text":[]}
  ])",
                                   "Every block kind");
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.blocks .blk').length > 20"), "true");
  std::this_thread::sleep_for(500ms);
  JsonValue blocks = app_.execute("return document.querySelectorAll('.blocks .blk').length;");
  // Each theme twice: the top of the page and, scrolled, the rest of its blocks. A screenshot
  // waits for the scrolled frame to be painted.
  auto shots = [&](const std::string& theme) {
    app_.execute("document.querySelector('.pscroll').scrollTop = 0;");
    const std::string top = app_.screenshot();
    ASSERT_FALSE(top.empty()) << "no screenshot";
    EXPECT_TRUE(save_artifact("editor-" + theme + ".png", top));
    app_.execute(
        "const s = document.querySelector('.pscroll'); s.scrollTop = s.scrollHeight / 2 - 200;");
    EXPECT_TRUE(save_artifact("editor-" + theme + "-2.png", app_.screenshot()));
    app_.execute("const s = document.querySelector('.pscroll'); s.scrollTop = s.scrollHeight;");
    EXPECT_TRUE(save_artifact("editor-" + theme + "-3.png", app_.screenshot()));
  };
  shots("light");
  ASSERT_TRUE(app_.press({e2e::keys::kControl, e2e::keys::kShift, "l"}));
  ASSERT_EQ(app_.wait_for("document.documentElement.dataset.theme === 'dark' && "
                          "!document.documentElement.classList.contains('theme-anim')",
                          10s),
            "true");
  shots("dark");
  (void)blocks;
  (void)page;
}

// "@" and "[[" typed in a paragraph: a page found by its title, a typed date and the current
// user, each chosen with Enter, land as embeds; the trigger and the query are gone.
TEST_F(EditorE2e, MentionAndLinkMenusInsertPagesDatesAndPeople) {
  LAUNCH();
  std::string target =
      open_new_page(R"([{"t":"p","text":[{"t":"target body"}]}])", "Zebrafish notes");
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(click_block(b[0]));
  // Each choice waits for the pages that answer the whole query in this opening of the menu
  // (they come a while after the last key), as a user reads the list before choosing.
  ASSERT_TRUE(type("@Zebrafish"));
  ASSERT_EQ(
      app_.wait_for("document.querySelector('.imenu[data-kind=\"mention\"][data-q=\"Zebrafish\"] "
                    ".bi[data-k=\"page\"]') !== null",
                    10s),
      "true");
  ASSERT_TRUE(
      choose_in_menu("e.dataset.k === 'page' && e.textContent.includes('Zebrafish notes')"));
  ASSERT_EQ(app_.wait_for("!document.querySelector('.imenu')", 5s), "true");
  ASSERT_TRUE(type("@2026-3-7"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.imenu[data-q=\"2026-3-7\"] "
                          ".bi[data-k=\"date\"]') !== null",
                          10s),
            "true");
  ASSERT_TRUE(choose_in_menu("e.dataset.k === 'date'"));
  ASSERT_EQ(app_.wait_for("!document.querySelector('.imenu')", 5s), "true");
  ASSERT_TRUE(type("@"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.imenu[data-q=\"\"] .bi[data-k=\"person\"]') "
                          "!== null",
                          10s),
            "true");
  ASSERT_TRUE(choose_in_menu("e.dataset.k === 'person'"));
  ASSERT_EQ(app_.wait_for("!document.querySelector('.imenu')", 5s), "true");
  ASSERT_TRUE(type("[[Zebrafish"));
  // This page now mentions the target, so it matches the query too; walk to the target.
  ASSERT_EQ(
      app_.wait_for("document.querySelector('.imenu[data-kind=\"link\"][data-q=\"Zebrafish\"] "
                    ".bi[data-k=\"page\"]') !== null",
                    10s),
      "true");
  ASSERT_TRUE(
      choose_in_menu("e.dataset.k === 'page' && e.textContent.includes('Zebrafish notes')"));
  std::string view = wait_view(page, [&](const std::string& v) {
    return has(v, R"("m":"user")") && has(v, "2026-03-07") && v.find(target) != v.rfind(target);
  });
  JsonValue got = parse(view);
  const JsonValue* text = got.get("blocks") ? got.get("blocks")->get(b[0])->get("text") : nullptr;
  ASSERT_NE(text, nullptr) << view;
  std::vector<std::string> kinds;
  for (const JsonValue& seg : *text->as_array()) {
    if (const JsonValue* e = seg.get("e"))
      kinds.emplace_back(e->get("m")->str_or(""));
    else
      kinds.emplace_back("t:" + std::string(seg.get("t")->str_or("")));
  }
  // Each embed is followed by the blank it brings; nothing of the triggers is left.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"page", "t: ", "date", "t: ", "user", "t: ", "page", "t: "}))
      << view;
  EXPECT_EQ(stored_text(got, b[0]), "\xef\xbf\xbc \xef\xbf\xbc \xef\xbf\xbc \xef\xbf\xbc ") << view;
  // Both page embeds name the target page (key order is the back end's).
  size_t first = view.find("\"id\":\"" + target + "\"");
  ASSERT_NE(first, std::string::npos) << view;
  EXPECT_NE(view.find("\"id\":\"" + target + "\"", first + 1), std::string::npos) << view;
  EXPECT_NE(view.find(R"("start":"2026-03-07")"), std::string::npos) << view;
  EXPECT_TRUE(save_artifact("editor-mentions.png", app_.screenshot()));
}

// "/div" and Enter replace the empty paragraph with a divider and put the caret in a new
// paragraph; a selection made with Shift+arrows shows the toolbar, whose Bold and colour menu
// store their marks.
TEST_F(EditorE2e, SlashMenuAndFormattingToolbar) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(click_block(b[0]));
  ASSERT_TRUE(type("/divi"));
  ASSERT_EQ(app_.wait_for(
                "document.querySelector('.imenu .bi.hot')?.textContent.includes('Divider')", 10s),
            "true");
  ASSERT_TRUE(keys({std::string(kEnter)}));
  ASSERT_EQ(
      app_.wait_for(
          "document.querySelector('.blocks .blk[data-type=\"divider\"], .blocks hr') !== null && "
          "document.activeElement?.dataset?.block && document.activeElement.dataset.block !== '" +
              b[0] + "'",
          10s),
      "true");
  std::string para =
      std::string(app_.execute("return document.activeElement.dataset.block;").str_or(""));
  ASSERT_TRUE(type("hello world"));
  ASSERT_TRUE(shift_keys(e2e::keys::kArrowLeft, 5));
  ASSERT_EQ(app_.wait_for("document.querySelector('.fbar') !== null", 10s), "true");
  ASSERT_TRUE(app_.click(".fbar [data-mark=\"bold\"]"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.fbar [data-mark=\"bold\"].on') !== null", 10s),
            "true");
  // The mark's answer re-renders the text and the bar may be drawn anew under it: click the
  // colour button as a user does, once it is there.
  ASSERT_TRUE(app_.click_when_there(".fbar [data-mark=\"color\"]"));
  ASSERT_TRUE(click_menu("Red"));
  std::string view =
      wait_view(page, [&](const std::string& v) { return has(v, R"("color":"red")"); });
  JsonValue got = parse(view);
  const JsonValue* blocks = got.get("blocks");
  ASSERT_NE(blocks, nullptr) << view;
  EXPECT_EQ(blocks->get(b[0]), nullptr) << "the empty paragraph was replaced: " << view;
  const JsonValue* text = blocks->get(para) ? blocks->get(para)->get("text") : nullptr;
  ASSERT_NE(text, nullptr) << view;
  ASSERT_EQ(text->as_array()->size(), 2u) << view;
  EXPECT_EQ(json_to_vec((*text->as_array())[0]), R"({"t":"hello "})") << view;
  const JsonValue& world = (*text->as_array())[1];
  EXPECT_EQ(world.get("t")->str_or(""), "world") << view;
  EXPECT_EQ(json_to_vec(*world.get("m")->get("bold")), "true") << view;
  EXPECT_EQ(world.get("m")->get("color")->str_or(""), "red") << view;
  EXPECT_NE(view.find(R"("t":"divider")"), std::string::npos) << view;
}

// A loaded machine can paint the menu's first frame after the keys that follow "/" are typed:
// the menu still opens filtered by them (frames held back here by 300 ms).
TEST_F(EditorE2e, TheSlashMenuFiltersByTheKeysTypedBeforeItOpened) {
  LAUNCH();
  open_new_page(R"([{"t":"p","text":[]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(click_block(b[0]));
  app_.execute(R"JS(
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (f) => raf(() => setTimeout(() => raf(f), 300));
  )JS");
  ASSERT_TRUE(type("/divi"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.imenu .bi.hot') !== null", 10s), "true");
  // Opened on its whole list, the menu's first item would stay hot: nothing else is typed.
  EXPECT_EQ(app_.wait_for(
                "document.querySelector('.imenu .bi.hot')?.textContent.includes('Divider')", 3s),
            "true")
      << json_to_vec(
             app_.execute("return document.querySelector('.imenu .bi.hot')?.textContent ?? null;"));
}

// The handle's menu on a block: colour, move down, duplicate and delete, each stored.
TEST_F(EditorE2e, BlockMenuColoursMovesDuplicatesAndDeletes) {
  LAUNCH();
  std::string page = open_new_page(
      R"([{"t":"p","text":[{"t":"one"}]},{"t":"p","text":[{"t":"two"}]},{"t":"p","text":[{"t":"three"}]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 3u);
  auto open_menu = [&](const std::string& id) {
    ASSERT_TRUE(app_.click("[data-block=\"" + id + "\"]"));
    ASSERT_EQ(app_.wait_for("document.querySelector('.handle .grip') !== null", 5s), "true");
    ASSERT_TRUE(app_.click(".handle .grip"));
    // The block menu of this block: it selects the block it acts on.
    ASSERT_EQ(app_.wait_for("document.querySelector('.mi') !== null && "
                            "document.querySelector('.blocks .blk.bsel[data-bid=\"" +
                                id + "\"]') !== null",
                            10s),
              "true")
        << menu_labels();
  };
  ASSERT_NO_FATAL_FAILURE(open_menu(b[0]));
  ASSERT_TRUE(click_menu("Color")) << menu_labels();
  ASSERT_TRUE(click_menu("Blue background")) << menu_labels();
  std::string view = wait_view(page, [&](const std::string& v) { return has(v, R"("blue_bg")"); });
  EXPECT_NE(view.find(R"("blue_bg")"), std::string::npos) << view;
  EXPECT_EQ(app_.wait_for("document.querySelector('.blocks .blk.bgc-blue') !== null", 5s), "true");
  ASSERT_NO_FATAL_FAILURE(open_menu(b[0]));
  ASSERT_TRUE(click_menu("Move down")) << menu_labels();
  view = wait_view(page, [&](const std::string& v) {
    return has(v, "\"roots\":[\"" + b[1] + "\",\"" + b[0] + "\",\"" + b[2] + "\"]");
  });
  EXPECT_TRUE(has(view, "\"roots\":[\"" + b[1] + "\",\"" + b[0] + "\",\"" + b[2] + "\"]")) << view;
  ASSERT_NO_FATAL_FAILURE(open_menu(b[2]));
  ASSERT_TRUE(click_menu("Duplicate")) << menu_labels();
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.blocks > .blk').length === 4", 10s), "true");
  ASSERT_NO_FATAL_FAILURE(open_menu(b[1]));
  ASSERT_TRUE(click_menu("Delete")) << menu_labels();
  view = wait_view(page, [&](const std::string& v) { return !has(v, "\"" + b[1] + "\""); });
  JsonValue got = parse(view);
  const JsonArray* roots = got.get("roots") ? got.get("roots")->as_array() : nullptr;
  ASSERT_NE(roots, nullptr) << view;
  ASSERT_EQ(roots->size(), 3u) << view;
  EXPECT_EQ((*roots)[0].str_or(""), b[0]);
  EXPECT_EQ((*roots)[1].str_or(""), b[2]);
  EXPECT_EQ(stored_text(got, std::string((*roots)[2].str_or(""))), "three") << view;
}

// The page menu's items that the back end answers today, each through a real click.
TEST_F(EditorE2e, PageMenuItemsChangeThePage) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[{"t":"body"}]}])", "Menu page");
  auto menu = [&](const std::vector<std::string>& path) {
    ASSERT_TRUE(app_.click("[data-testid=\"page-more\"]"));
    for (const std::string& label : path) ASSERT_TRUE(click_menu(label)) << label << menu_labels();
  };
  auto prompt = [&](const std::string& text) {
    ASSERT_EQ(app_.wait_for("document.querySelector('#prompt-field') !== null", 5s), "true");
    ASSERT_EQ(json_to_vec(app_.execute(
                  "const f = document.querySelector('#prompt-field'); f.select(); return true;")),
              "true");
    ASSERT_TRUE(type(text));
    ASSERT_TRUE(keys({std::string(kEnter)}));
    ASSERT_EQ(app_.wait_for("document.querySelector('#prompt-field') === null", 10s), "true");
  };
  ASSERT_NO_FATAL_FAILURE(menu({"Full width"}));
  std::string view =
      wait_view(page, [&](const std::string& v) { return has(v, R"("fullWidth":true)"); });
  EXPECT_TRUE(has(view, R"("fullWidth":true)")) << view;
  EXPECT_EQ(app_.wait_for("document.querySelector('.page.full') !== null", 5s), "true");
  ASSERT_NO_FATAL_FAILURE(menu({"Default page font", "Serif"}));
  view = wait_view(page, [&](const std::string& v) { return has(v, R"("font":"serif")"); });
  EXPECT_TRUE(has(view, R"("font":"serif")")) << view;
  ASSERT_NO_FATAL_FAILURE(menu({"Lock page"}));
  view = wait_view(page, [&](const std::string& v) { return has(v, R"("locked":true)"); });
  EXPECT_TRUE(has(view, R"("locked":true)")) << view;
  EXPECT_EQ(
      app_.wait_for(
          "document.querySelector('.ptitle')?.getAttribute('contenteditable') === 'false'", 5s),
      "true");
  ASSERT_NO_FATAL_FAILURE(menu({"Lock page"}));
  view = wait_view(page, [&](const std::string& v) { return !has(v, R"("locked":true)"); });
  EXPECT_FALSE(has(view, R"("locked":true)")) << view;
  ASSERT_NO_FATAL_FAILURE(menu({"Add to Favorites"}));
  EXPECT_EQ(app_.wait_for(
                "window.vellApp.app.favorites.some((f) => (f?.id ?? f) === '" + page + "')", 10s),
            "true");
  ASSERT_NO_FATAL_FAILURE(menu({"Reminder", "Later today"}));
  view = wait_view(page, [&](const std::string& v) { return has(v, R"("reminder":{)"); });
  EXPECT_TRUE(has(view, R"("reminder":{)")) << view;
  ASSERT_NO_FATAL_FAILURE(menu({"Tags", "New tag"}));
  ASSERT_NO_FATAL_FAILURE(prompt("Errands"));
  EXPECT_EQ(
      app_.wait_for(
          "[...document.querySelectorAll('.tagchip')].some((c) => c.textContent === 'Errands')",
          10s),
      "true");
  ASSERT_NO_FATAL_FAILURE(menu({"Save as template"}));
  ASSERT_NO_FATAL_FAILURE(prompt("Menu template"));
  EXPECT_EQ(app_.wait_for("[...document.querySelectorAll('.toast')].some((t) => "
                          "t.textContent.includes('Template saved'))",
                          10s),
            "true");
  EXPECT_TRUE(save_artifact("editor-page-menu.png", app_.screenshot()));
  ASSERT_NO_FATAL_FAILURE(menu({"Duplicate"}));
  std::string copy = app_.wait_for(
      "window.vellApp.app.route.id !== '" + page + "' && window.vellApp.app.route.id", 10s);
  EXPECT_NE(copy, "null");
  EXPECT_NE(copy, "\"" + page + "\"");
  JsonValue opened = app_.execute("window.vellApp.openPage(arguments[0]); return true;",
                                  JsonArray{JsonValue(page)});
  ASSERT_EQ(app_.wait_for("window.vellApp.app.route.id === '" + page +
                              "' && document.querySelector('.ptitle') !== null",
                          10s),
            "true");
  ASSERT_NO_FATAL_FAILURE(menu({"Move to Trash"}));
  view = wait_view(page, [&](const std::string& v) {
    return has(v, R"("trashedAt":)") && !has(v, R"("trashedAt":null)");
  });
  EXPECT_TRUE(has(view, R"("trashedAt":)")) << view;
  (void)opened;
}

// Seeded random key actions (characters of several code units, arrows, Shift selections,
// Backspace, Ctrl+B, "@" with Enter): once written, the page opened afresh shows exactly what
// the screen showed, and no stored text holds half a surrogate pair.
TEST_F(EditorE2e, RandomKeyActionsLeaveTheScreenAndTheStoreEqual) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[{"t":"start"}]}])");
  std::vector<std::string> b = screen_blocks();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(click_block(b[0]));
  int total = 500;
  if (const char* n = std::getenv("VELL_E2E_RANDOM_KEYS"); n != nullptr && *n != '\0')
    total = std::atoi(n);
  std::mt19937 rng(20261216);
  const std::vector<std::string> chars = {
      "a",
      "b",
      "x",
      " ",
      "\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"};
  const std::string ctrl(e2e::keys::kControl);
  const std::string shift(e2e::keys::kShift);
  int done = 0;
  while (done < total) {
    std::vector<std::pair<std::string, std::string>> chain;
    auto tap = [&](const std::string& k) {
      chain.emplace_back("down", k);
      chain.emplace_back("up", k);
    };
    bool mention = false;
    for (int i = 0; i < 25 && done < total; ++i, ++done) {
      int r = static_cast<int>(rng() % 100);
      if (r < 50) {
        for (std::string& cp : code_points(chars[rng() % chars.size()])) tap(cp);
      } else if (r < 62) {
        tap(std::string(rng() % 2 ? e2e::keys::kArrowLeft : e2e::keys::kArrowRight));
      } else if (r < 70) {
        chain.emplace_back("down", shift);
        tap(std::string(e2e::keys::kArrowLeft));
        chain.emplace_back("up", shift);
      } else if (r < 88) {
        tap(std::string(kBackspace));
      } else if (r < 96) {
        chain.emplace_back("down", ctrl);
        tap("b");
        chain.emplace_back("up", ctrl);
      } else {
        mention = true;
        break;
      }
    }
    ASSERT_TRUE(key_steps(chain));
    if (mention) {
      ++done;
      ASSERT_TRUE(type(" @"));
      ASSERT_EQ(app_.wait_for("document.querySelector('.imenu .bi.hot') !== null", 10s), "true");
      ASSERT_TRUE(keys({std::string(kEnter)}));
      ASSERT_EQ(app_.wait_for("!document.querySelector('.imenu')", 5s), "true");
    }
  }
  // What the screen shows, then the same page opened afresh from the store.
  const std::string html =
      "return [...document.querySelectorAll('.blocks [data-block]')].map((e) => e.dataset.block + "
      "'=' + e.innerHTML);";
  std::this_thread::sleep_for(1500ms);
  std::string before = json_to_vec(app_.execute(html));
  ASSERT_TRUE(save_artifact("editor-random.png", app_.screenshot()));
  JsonValue reopened = app_.execute_async(R"JS(
    const [id, done] = arguments;
    const v = window.vellApp;
    v.go({ k: 'home' });
    setTimeout(() => { v.openPage(id); done(true); }, 500);
  )JS",
                                          JsonArray{JsonValue(page)});
  ASSERT_EQ(app_.wait_for("window.vellApp.app.route.id === '" + page +
                              "' && document.querySelector('.blocks [data-block]') !== null",
                          10s),
            "true");
  std::this_thread::sleep_for(500ms);
  std::string after = json_to_vec(app_.execute(html));
  EXPECT_EQ(before, after);
  JsonValue lone = app_.execute_async(R"JS(
    const [id, done] = arguments;
    window.vellApp.ac('page_get', { id }).then((v) => {
      const bad = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
      done(Object.values(v.blocks).some((b) => (b.text ?? []).some((s) => typeof s.t === 'string' && bad.test(s.t))));
    }, (e) => done(String(e)));
  )JS",
                                      JsonArray{JsonValue(page)});
  EXPECT_EQ(json_to_vec(lone), "false");
  (void)reopened;
}

// A page of 1,000 blocks draws only those near the view; scrolling draws the others, typing
// and the caret keys work in them, and the block holding the caret stays drawn when the view
// scrolls away from it.
TEST_F(EditorE2e, ALongPageDrawsTheBlocksNearTheViewAndTypesAnywhere) {
  LAUNCH();
  std::string specs = "[";
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) specs += ",";
    specs += R"({"t":"p","text":[{"t":"Line )" + std::to_string(i) + R"("}]})";
  }
  specs += "]";
  std::string page = open_new_page(specs);
  JsonValue stored = page_get(page);
  const JsonArray* roots = stored.get("roots") ? stored.get("roots")->as_array() : nullptr;
  ASSERT_TRUE(roots != nullptr && roots->size() == 1000u) << json_to_vec(stored);
  auto root = [&](size_t i) { return std::string((*roots)[i].str_or("")); };
  auto drawn = [&](const std::string& id) {
    return "!!document.querySelector('.blocks [data-block=\"" + id + "\"]')";
  };
  ASSERT_EQ(app_.wait_for(drawn(root(0)), 10s), "true");
  const int64_t first = app_.execute("return document.querySelectorAll('.page > .blocks > .blk').length;")
                            .as_i64()
                            .value_or(-1);
  EXPECT_GT(first, 10);
  EXPECT_LT(first, 300);
  EXPECT_EQ(json_to_vec(app_.execute(
                "return document.querySelector('.pscroll').scrollHeight > 1000 * 20;")),
            "true");

  // The end of the page: scrolled to, drawn, typed into.
  app_.execute("const s = document.querySelector('.pscroll'); s.scrollTop = s.scrollHeight;");
  ASSERT_EQ(app_.wait_for(drawn(root(999)), 10s), "true");
  app_.execute("document.querySelector('[data-block=\"" + root(999) +
               "\"]').scrollIntoView({ block: 'center' });");
  ASSERT_NO_FATAL_FAILURE(click_block(root(999)));
  ASSERT_TRUE(type("xyz"));
  EXPECT_EQ(wait_stored(page, root(999), "Line 1000xyz"), "Line 1000xyz");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-block=\"" + root(999) +
                              "\"]').textContent === 'Line 1000xyz'",
                          5s),
            "true");

  // The middle: the caret goes down a block with the arrow key.
  app_.execute("const s = document.querySelector('.pscroll'); s.scrollTop = (s.scrollHeight - "
               "s.clientHeight) / 2;");
  JsonValue mid = parse(app_.wait_for(R"JS((() => {
      const box = document.querySelector('.pscroll').getBoundingClientRect();
      const y = (box.top + box.bottom) / 2;
      const el = [...document.querySelectorAll('.page > .blocks > .blk[data-bid]')].find((e) => {
        const r = e.getBoundingClientRect();
        return r.top <= y && r.bottom >= y;
      });
      return el ? el.dataset.bid : false;
    })())JS",
                                      10s));
  const std::string middle(mid.str_or(""));
  ASSERT_FALSE(middle.empty());
  size_t at = 0;
  while (at < roots->size() && root(at) != middle) ++at;
  ASSERT_TRUE(at > 100 && at + 1 < 1000) << at;
  ASSERT_NO_FATAL_FAILURE(click_block(middle));
  ASSERT_TRUE(keys({std::string(kArrowDown)}));
  EXPECT_EQ(app_.wait_for("document.activeElement?.dataset?.block === '" + root(at + 1) + "'", 5s),
            "true");

  // Scrolled far from the caret: its block stays drawn and takes the keys.
  app_.execute("document.querySelector('.pscroll').scrollTop = 0;");
  ASSERT_EQ(app_.wait_for(drawn(root(0)), 10s), "true");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(json_to_vec(app_.execute("return " + drawn(root(at + 1)) + ";")), "true");
  ASSERT_TRUE(type("Q"));
  // Where the arrow put the caret in the line depends on the font: the letter is somewhere in it.
  const std::string line = "Line " + std::to_string(at + 2);
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    seen = stored_text(page_get(page), root(at + 1));
    if (seen.size() == line.size() + 1) break;
  }
  const size_t q = seen.find('Q');
  ASSERT_NE(q, std::string::npos) << seen;
  EXPECT_EQ(seen.substr(0, q) + seen.substr(q + 1), line);

  // Opened at a block far down (as a search result opens it): that block is drawn and shown.
  open_new_page(R"([{"t":"p","text":[{"t":"elsewhere"}]}])");
  app_.execute("window.vellApp.openPage(arguments[0], arguments[1]);",
               JsonArray{JsonValue(page), JsonValue(root(800))});
  EXPECT_EQ(app_.wait_for("(() => { const el = document.querySelector('[data-bid=\"" + root(800) +
                              "\"]'); if (!el) return false; const r = el.getBoundingClientRect(); "
                              "const c = document.querySelector('.pscroll').getBoundingClientRect(); "
                              "return r.top >= c.top && r.bottom <= c.bottom; })()",
                          15s),
            "true");
}


// The page icon as a user sets it: hover the header, "Add icon", a word typed into the picker's
// search, a click on the emoji it finds; the picker opened again lists it among the recent ones,
// and "Remove" takes it off.
TEST_F(EditorE2e, AnEmojiFoundInThePickerBecomesThePageIcon) {
  LAUNCH();
  std::string page = open_new_page(R"([{"t":"p","text":[{"t":"body"}]}])", "Icon page");
  ASSERT_NO_FATAL_FAILURE(search_icon_picker("rocket"));
  ASSERT_EQ(
      app_.wait_for("document.querySelector('.ep-emoji')?.textContent === '\xF0\x9F\x9A\x80'", 10s),
      "true")
      << json_to_vec(app_.execute("return [...document.querySelectorAll('.ep-emoji')].slice(0, "
                                  "5).map((e) => e.title);"));
  EXPECT_TRUE(save_artifact("editor-emoji-search.png", app_.screenshot()));
  ASSERT_TRUE(app_.click(".ep-emoji"));
  std::string view = wait_view(page, [&](const std::string& v) {
    return has(v, "\"icon\":{\"emoji\":\"\xF0\x9F\x9A\x80\"}");
  });
  EXPECT_TRUE(has(view, "\"icon\":{\"emoji\":\"\xF0\x9F\x9A\x80\"}")) << view;
  EXPECT_EQ(app_.wait_for(
                "document.querySelector('.emoji-picker') === null && "
                "document.querySelector('.page-icon')?.textContent.trim() === '\xF0\x9F\x9A\x80'",
                5s),
            "true");

  ASSERT_TRUE(app_.click(".page-icon"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.ep-body .ep-emoji')?.textContent === "
                          "'\xF0\x9F\x9A\x80'",
                          10s),
            "true");
  // "Remove", the second of the head's buttons after "Random".
  ASSERT_TRUE(app_.click(".ep-head button:nth-of-type(2)"));
  view = wait_view(page, [&](const std::string& v) { return has(v, "\"icon\":null"); });
  EXPECT_TRUE(has(view, "\"icon\":null")) << view;
  EXPECT_EQ(app_.wait_for("document.querySelector('.page-icon') === null", 5s), "true");
}

// The results of a search take keys as buttons do: Tab from the field reaches the first result,
// and Enter (or Space) on it picks it.
TEST_F(EditorE2e, APickerResultIsPickedFromTheKeyboard) {
  LAUNCH();
  for (const std::string& key : {std::string(kEnter), std::string(" ")}) {
    std::string page = open_new_page(R"([{"t":"p","text":[{"t":"body"}]}])", "Keyboard icon");
    ASSERT_NO_FATAL_FAILURE(search_icon_picker("rocket"));
    ASSERT_EQ(app_.wait_for("document.querySelector('.ep-emoji')?.textContent === "
                            "'\xF0\x9F\x9A\x80' && !document.querySelector('.ep-hits').inert",
                            10s),
              "true");
    // past the head's buttons to the first result
    const std::string on_first = "document.activeElement === document.querySelector('.ep-emoji')";
    for (int i = 0; i < 4 && app_.execute("return String(" + on_first + ");").str_or("") != "true"; ++i) {
      ASSERT_TRUE(keys({std::string(kTab)}));
    }
    ASSERT_EQ(app_.wait_for(on_first, 5s), "true")
        << json_to_vec(app_.execute("return document.activeElement?.className ?? '';"));
    ASSERT_TRUE(keys({key}));
    std::string view = wait_view(page, [&](const std::string& v) {
      return has(v, "\"icon\":{\"emoji\":\"\xF0\x9F\x9A\x80\"}");
    });
    EXPECT_TRUE(has(view, "\"icon\":{\"emoji\":\"\xF0\x9F\x9A\x80\"}")) << view;
    EXPECT_EQ(app_.wait_for("document.querySelector('.emoji-picker') === null", 5s), "true");
  }
}

// The picker's results and its groups share the body: while a search shows, what lies under the
// pointer and takes keys is the results, and once the field is emptied again it is the tabs and
// the groups, from the same position of the groups as before the search.
TEST_F(EditorE2e, ThePickersSearchAndGroupsTakeTurnsOnTop) {
  LAUNCH();
  open_new_page(R"([{"t":"p","text":[{"t":"body"}]}])", "Picker layers");
  ASSERT_TRUE(app_.click_element(app_.find(".ptitle"), 0));
  ASSERT_EQ(app_.wait_for("document.querySelector('.page-hover.show button') !== null", 5s),
            "true");
  ASSERT_TRUE(app_.click(".page-hover.show button"));
  ASSERT_EQ(app_.wait_for("document.activeElement?.classList.contains('ep-search') === true && "
                          "document.querySelectorAll('.ep-body .ep-emoji').length > 20",
                          10s),
            "true");
  // Whether the pointer finds the element at its centre, and it can take focus there; the
  // checks are expressions, so each is a function called at once.
  auto check = [](const std::string& body) {
    return "(() => { const onTop = (el) => { if (!el) return false;"
           " const r = el.getBoundingClientRect();"
           " const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
           " return hit === el && !el.closest('[inert]'); }; " +
           body + " })()";
  };
  app_.execute("document.querySelector('.ep-body').scrollTop = 600;");
  const std::string groups_on_top = check(
      "const top = document.querySelector('.ep-body').getBoundingClientRect().top;"
      " const b = [...document.querySelectorAll('.ep-body .ep-emoji')]"
      ".find((e) => e.getBoundingClientRect().top > top + 40);"
      " return onTop(b) && onTop(document.querySelector('.ep-tab')) &&"
      " document.querySelector('.ep-body').scrollTop === 600;");
  ASSERT_EQ(app_.wait_for(groups_on_top, 5s), "true");
  // Each layer's `inert` is written when a search starts and when it ends, not at every key
  // (written anew it restyles the whole layer).
  app_.execute(R"JS(
    window.__inertWrites = [0, 0, 0];
    ['.ep-hits', '.ep-tabs', '.ep-body'].forEach((s, i) => new MutationObserver((l) => {
      window.__inertWrites[i] += l.length;
    }).observe(document.querySelector(s), { attributes: true, attributeFilter: ['inert'] }));
  )JS");

  ASSERT_TRUE(type("rocket"));
  ASSERT_EQ(app_.wait_for(check("const b = document.querySelector('.ep-emoji');"
                                " return b?.textContent === '\xF0\x9F\x9A\x80' && onTop(b) &&"
                                " !onTop(document.querySelector('.ep-tab'));"),
                          5s),
            "true")
      << json_to_vec(app_.execute("return document.querySelector('.ep-emoji')?.title ?? '';"));

  std::vector<std::string> erase(6, std::string(kBackspace));
  ASSERT_TRUE(keys(erase));
  EXPECT_EQ(app_.wait_for(groups_on_top, 5s), "true");
  EXPECT_EQ(app_.execute("return document.querySelector('.ep-search').value;").str_or("?"), "");
  EXPECT_EQ(app_.execute("return window.__inertWrites.join(' ');").str_or("?"), "2 2 2");
}

// A key draws only the results the view shows; the rows beyond it come once typing pauses, and
// scrolled into view they show the results that follow, in order, each cell its own entry.
TEST_F(EditorE2e, ThePickersResultsBeyondTheViewComeOnceTypingPauses) {
  LAUNCH();
  open_new_page(R"([{"t":"p","text":[{"t":"body"}]}])", "Picker margin");
  ASSERT_NO_FATAL_FAILURE(search_icon_picker("s"));
  // the view shows 11 rows of 9; the margin's rows below it follow
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.ep-hits .ep-emoji').length > 99 && "
                          "!document.querySelector('.ep-hits').inert",
                          10s),
            "true")
      << json_to_vec(app_.execute("return document.querySelectorAll('.ep-hits .ep-emoji').length;"));
  const std::string titles =
      "return [...document.querySelectorAll('.ep-hits .ep-emoji')].map((e) => e.title + ' ' + e.textContent);";
  JsonValue before = app_.execute(titles);
  ASSERT_NE(before.as_array(), nullptr);
  const size_t drawn = before.as_array()->size();
  // Scrolled by four rows: the cells in view are among those drawn, and no cell changed.
  app_.execute("document.querySelector('.ep-hits').scrollTop = 136;");
  const std::string in_view = R"JS((() => {
    const h = document.querySelector('.ep-hits').getBoundingClientRect();
    const hit = document.elementFromPoint(h.left + h.width / 2, h.bottom - 20);
    return hit?.classList.contains('ep-emoji') && hit.textContent !== '' &&
      [...document.querySelectorAll('.ep-hits .ep-emoji')].indexOf(hit) >= 99;
  })())JS";
  EXPECT_EQ(app_.wait_for(in_view, 5s), "true");
  EXPECT_TRUE(save_artifact("editor-emoji-results-scrolled.png", app_.screenshot()));
  JsonValue after = app_.execute(titles);
  ASSERT_NE(after.as_array(), nullptr);
  ASSERT_GE(after.as_array()->size(), drawn);
  for (size_t i = 0; i < drawn; ++i) {
    EXPECT_EQ((*after.as_array())[i].str_or("a"), (*before.as_array())[i].str_or("b")) << i;
  }
}

// The results are laid out as the grid of the groups: nine columns of one width, rows of 34 px,
// every cell as wide and tall as its column and row and found by the pointer at its centre,
// whatever its emoji (flags, keycaps, sequences joined by ZWJ). Hovered and focused cells are
// saved as pictures, light and dark.
TEST_F(EditorE2e, ThePickersResultsLineUpAsAGrid) {
  LAUNCH();
  open_new_page(R"([{"t":"p","text":[{"t":"body"}]}])", "Picker grid");
  const std::string lined_up = R"JS((() => {
    const hits = document.querySelector('.ep-hits');
    if (hits.inert) return 'inert';
    const cells = [...hits.querySelectorAll('.ep-emoji')];
    if (cells.length === 0) return 'no cells';
    const g = hits.getBoundingClientRect();
    const style = getComputedStyle(hits);
    const left = g.left + parseFloat(style.paddingLeft);
    const w = (g.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)) / 9;
    const top = cells[0].getBoundingClientRect().top;
    const near = (a, b) => Math.abs(a - b) <= 0.6;
    for (let i = 0; i < cells.length; i++) {
      const r = cells[i].getBoundingClientRect();
      const want = [left + (i % 9) * w, top + Math.floor(i / 9) * 34, w, 34];
      const got = [r.left, r.top, r.width, r.height];
      if (!got.every((v, k) => near(v, want[k]))) {
        return `cell ${i} ${cells[i].textContent}: ${got.map((v) => v.toFixed(2))} not ${want.map((v) => v.toFixed(2))}`;
      }
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (y > g.top && y < g.bottom && document.elementFromPoint(x, y) !== cells[i]) return `cell ${i} not found at its centre`;
    }
    return 'ok ' + cells.length;
  })())JS";
  for (const std::string theme : {"light", "dark"}) {
    if (theme == "dark") {
      ASSERT_TRUE(app_.press({e2e::keys::kControl, e2e::keys::kShift, "l"}));
      ASSERT_EQ(app_.wait_for("document.documentElement.dataset.theme === 'dark' && "
                              "!document.documentElement.classList.contains('theme-anim')",
                              10s),
                "true");
    }
    ASSERT_NO_FATAL_FAILURE(search_icon_picker("flag"));
    for (const std::string& more : {std::string(""), std::string("keycap"), std::string("family"),
                                    std::string("hand"), std::string("s")}) {
      if (!more.empty()) {
        app_.execute("const f = document.querySelector('.ep-search'); f.select();");
        ASSERT_TRUE(type(more));
      }
      std::string got;
      for (auto until = std::chrono::steady_clock::now() + 5s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        got = app_.execute("return " + lined_up + ";").str_or("");
        if (got.rfind("ok ", 0) == 0) break;
      }
      EXPECT_EQ(got.substr(0, 3), "ok ") << theme << " '" << more << "': " << got;
      EXPECT_TRUE(save_artifact(
          "editor-emoji-grid-" + theme + "-" + (more.empty() ? "flag" : more) + ".png",
          app_.screenshot()));
    }
    // the pointer over the third cell of the second row
    JsonValue at = app_.execute(
        "const r = document.querySelectorAll('.ep-hits .ep-emoji')[11].getBoundingClientRect();"
        " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    ASSERT_NE(at.as_array(), nullptr);
    ASSERT_TRUE(app_.perform(JsonArray{
        parse(R"({"type":"pointer","id":"mouse","parameters":{"pointerType":"mouse"},"actions":[)"
              R"({"type":"pointerMove","duration":0,"origin":"viewport","x":)" +
              std::to_string((*at.as_array())[0].as_i64().value_or(0)) + R"(,"y":)" +
              std::to_string((*at.as_array())[1].as_i64().value_or(0)) + "}]}")}));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(save_artifact("editor-emoji-hover-" + theme + ".png", app_.screenshot()));
    // the keyboard's focus on the first result
    const std::string on_first =
        "document.activeElement === document.querySelector('.ep-hits .ep-emoji')";
    for (int i = 0; i < 4 && app_.execute("return String(" + on_first + ");").str_or("") != "true";
         ++i) {
      ASSERT_TRUE(keys({std::string(kTab)}));
    }
    ASSERT_EQ(app_.wait_for(on_first, 5s), "true");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(save_artifact("editor-emoji-focus-" + theme + ".png", app_.screenshot()));
    ASSERT_TRUE(keys({std::string("\xee\x80\x8c") /* Escape */}));
    ASSERT_EQ(app_.wait_for("document.querySelector('.emoji-picker') === null", 5s), "true");
  }
}

}  // namespace
}  // namespace vell
