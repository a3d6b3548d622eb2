// The front end's frame in the real executable, as a user meets it: the start without script
// errors, the sidebar's "New page", back and forward, the language and the theme and what they
// leave in app.json, the page's content security policy, the keyring screen and --new-page.
// Every click and key goes through W3C actions (real pointer and key events), never a script
// click. Also writes screenshots of the frame in both themes under the build tree.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "engine/testing/fake_secret_service.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::app_file;
using e2e::catalogue_text;
using e2e::DrivenApp;
using e2e::field;
using e2e::parse;
using e2e::read_text;
using e2e::stored_setting;
using e2e::wait_setting;

// An empty subclass, so these tests form a suite of their own while sharing the fixture's helpers.
// GoogleTest builds a new object per test, so `started_`, the driver and the data folder start
// afresh each time; state carries over only between launches within one test.
class FrameE2e : public e2e::FrameFixture {};

TEST_F(FrameE2e, BootsWithoutScriptErrors) {
  // `launch` can skip or fail, but that returns from `launch` alone; the macro then checks the
  // result and returns from the test body, which a plain call would not do.
  LAUNCH();
  // The assertions inside `wait_window` leave just that helper when they fail. This wrapper turns
  // such a failure into an end of the test, so nothing below runs against a missing window.
  ASSERT_NO_FATAL_FAILURE(wait_window());
  // A round trip through the bridge: whatever the page logged during boot has reached the log.
  JsonValue answer = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vell.invoke('ui_log', { level: 'info', message: 'e2e: boot checked' })
      .then(() => done(true), (e) => done(String(e)));
  )JS");
  EXPECT_EQ(json_to_vec(answer), "true");
  // Kept outside the loop so that the assertion after it judges the last text read. The loop
  // leaves as soon as the marker shows up and gives up after 10 seconds.
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    log = read_text(data_dir_ / "vellnote.log") + app_.app_stderr();
    if (log.find("e2e: boot checked") != std::string::npos) break;
  }
  ASSERT_NE(log.find("e2e: boot checked"), std::string::npos) << "ui_log did not reach the log";
  // Has to come after the marker was found: `ui_errors` reads the same log file and standard
  // error, and an empty list means little while the page's earlier lines may still be on their
  // way.
  EXPECT_EQ(ui_errors(), std::vector<std::string>{});
}

TEST_F(FrameE2e, NewPageAddsANotebookRowAndOpensIt) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  // The id comes from comparing the Notebooks rows before and after the click; it is empty when no
  // additional row turned up within 20 seconds.
  std::string id = click_new_page();
  ASSERT_FALSE(id.empty()) << "no new row under Notebooks";
  // `wait_screen` returns the last screen it saw even when time runs out, so comparing with the
  // same text again makes a failure print where the app really was.
  EXPECT_EQ(wait_screen(page_screen(id)), page_screen(id));
  // The new row is the highlighted one.
  EXPECT_EQ(json_to_vec(app_.execute(R"JS(
    const row = document.querySelector(
        `[data-section="notebooks"] [data-testid="tree-row"][data-id="${arguments[0]}"]`);
    return row ? row.getAttribute('aria-selected') : null;
  )JS",
                                     JsonArray{JsonValue(id)})),
            R"("true")");
}

// The history built here is home, first page, second page. Each screen is waited for before the
// next action, because a click or key sent while the previous move is under way would make the
// expected position uncertain.
TEST_F(FrameE2e, BackAndForwardByButtonsAndKeys) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  std::string first = click_new_page();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(wait_screen(page_screen(first)), page_screen(first));
  std::string second = click_new_page();
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(wait_screen(page_screen(second)), page_screen(second));

  ASSERT_TRUE(app_.click(R"([data-testid="nav-back"])"));
  EXPECT_EQ(wait_screen(page_screen(first)), page_screen(first));
  ASSERT_TRUE(app_.click(R"([data-testid="nav-forward"])"));
  EXPECT_EQ(wait_screen(page_screen(second)), page_screen(second));
  // Forward is spent: its button is disabled.
  EXPECT_EQ(json_to_vec(app_.execute(
                "return document.querySelector('[data-testid=\"nav-forward\"]').disabled;")),
            "true");

  // The keys start from the second page, where the buttons left off: back to the first, back to
  // home (which has an empty id), then forward through the first to the second again. Both ends of
  // the history are reached.
  ASSERT_TRUE(app_.press({e2e::keys::kAlt, e2e::keys::kArrowLeft}));
  EXPECT_EQ(wait_screen(page_screen(first)), page_screen(first));
  ASSERT_TRUE(app_.press({e2e::keys::kAlt, e2e::keys::kArrowLeft}));
  EXPECT_EQ(wait_screen(R"({"screen":"home","id":""})"), R"({"screen":"home","id":""})");
  ASSERT_TRUE(app_.press({e2e::keys::kAlt, e2e::keys::kArrowRight}));
  EXPECT_EQ(wait_screen(page_screen(first)), page_screen(first));
  ASSERT_TRUE(app_.press({e2e::keys::kAlt, e2e::keys::kArrowRight}));
  EXPECT_EQ(wait_screen(page_screen(second)), page_screen(second));
}

TEST_F(FrameE2e, GermanShowsAtOnceIsSavedAndSurvivesARestart) {
  const std::string english = catalogue_text("en", "tree_new_page");
  const std::string german = catalogue_text("de", "tree_new_page");
  // `catalogue_text` gives an empty string for an unreadable catalogue or an absent key. That, or
  // a German text equal to the English one, would let the checks below pass without any switch of
  // language.
  ASSERT_FALSE(german.empty());
  ASSERT_NE(english, german);
  // A bare expression without `return` or a semicolon, since it is used in two ways: behind
  // `return` in `execute`, and as the left side of a comparison in `wait_for`.
  const std::string new_page_text =
      R"(document.querySelector('[data-testid="sidebar"] [data-testid="new-page"]').textContent.trim())";
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  ASSERT_EQ(json_to_vec(app_.execute("return " + new_page_text + ";")),
            json_to_vec(JsonValue(english)));

  // WebDriver appends its completion callback as the last argument. A rejection is also passed to
  // it, as text, so a failed switch ends the script at once instead of running into the timeout.
  JsonValue switched = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setLanguage('de').then(() => done(document.documentElement.lang),
                                         (e) => done('rejected: ' + JSON.stringify(e)));
  )JS");
  EXPECT_EQ(switched.str_or(""), "de");
  // The JSON text of a string is also a valid JavaScript literal, quotes and escapes included, so
  // the German word can be spliced into the condition whatever characters it holds.
  EXPECT_EQ(app_.wait_for(new_page_text + " === " + json_to_vec(JsonValue(german)), 10s), "true");
  // Waiting for the stored value before closing separates two failures: a language that was never
  // written, and one that was written but ignored at the next start.
  EXPECT_EQ(wait_setting(data_dir_, "language", R"("de")"), R"("de")");

  ASSERT_TRUE(app_.close().has_value()) << "the app did not end";
  // `started_` is still true, so this launch skips `app.start` and just opens the app again. The
  // data folder is the same one, which is what makes it a restart and not a first launch.
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  EXPECT_EQ(json_to_vec(app_.execute("return document.documentElement.lang;")), R"("de")");
  EXPECT_EQ(json_to_vec(app_.execute("return " + new_page_text + ";")),
            json_to_vec(JsonValue(german)));
}

// A loopback listener that only records whether anyone connected.
class Listener {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and parallel runs do not
  // collide; `getsockname` then reads back which one it was. After `listen` the kernel completes
  // incoming connections by itself, so no `accept` is needed for one to be noticed.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A listening socket polls as readable while a connection waits to be accepted. As nothing here
  // accepts, a connection made before this call still counts. A timeout returns 0 and an error -1,
  // and both give false.
  bool connected_within(std::chrono::milliseconds span) {
    pollfd wait{fd_, POLLIN, 0};
    return poll(&wait, 1, static_cast<int>(span.count())) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FrameE2e, ContentSecurityPolicyBlocksOutsideImagesAndServesItsOwn) {
  // A real listener must be behind the address: with a closed port the image would fail to load
  // even without a policy, and the test could not tell the two apart.
  Listener listener;
  LAUNCH();
  // The violation handler is attached before `src` is set, so the event cannot be missed.
  // Whichever comes first, the violation or the 5 second timer, decides the answer; with no
  // violation the record comes back with `violation` null.
  JsonValue blocked = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const url = `http://127.0.0.1:${arguments[0]}/pixel.png`;
    const img = document.createElement('img');
    const seen = { violation: null, loaded: false };
    document.addEventListener('securitypolicyviolation', (e) => {
      if (e.blockedURI.startsWith('http://127.0.0.1')) {
        seen.violation = e.effectiveDirective || e.violatedDirective;
        done(seen);
      }
    });
    img.onload = () => { seen.loaded = true; };
    img.src = url;
    document.body.appendChild(img);
    setTimeout(() => done(seen), 5000);
  )JS",
                                         JsonArray{JsonValue(listener.port())});
  EXPECT_EQ(field(blocked, "violation"), R"("img-src")") << json_to_vec(blocked);
  EXPECT_EQ(field(blocked, "loaded"), "false");
  // The extra half second catches a connection that arrives late, after the page has already
  // reported the violation.
  EXPECT_FALSE(listener.connected_within(500ms));

  // The counterpart to the blocked image: a policy that refused every image would pass the first
  // half. Reading `naturalWidth` shows that the picture was decoded.
  JsonValue data = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const img = document.createElement('img');
    img.onload = () => done({ width: img.naturalWidth });
    img.onerror = () => done('error');
    img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
    document.body.appendChild(img);
  )JS");
  EXPECT_EQ(field(data, "width"), "1") << json_to_vec(data);

  // Empty lines are dropped so that a final newline does not count: "a\nb\n" splits into three
  // pieces, of which two remain. The expected number has to change together with the served list.
  JsonValue emoji = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    fetch('/emoji/emoji.txt').then((r) => r.text())
      .then((text) => done(text.split('\n').filter((line) => line !== '').length),
            (e) => done(String(e)));
  )JS");
  EXPECT_EQ(json_to_vec(emoji), "1906");
}

// What the first screen does not show comes in chunks after the start. A screen asked for at
// once, before the chunks are fetched, still opens; and every chunk the main bundle names (the
// screens, the dialogs and the page screen, with the modules they share and their stylesheets)
// loads under the page's policy.
TEST_F(FrameE2e, ChunksLoadUnderThePolicyAndAScreenAskedForAtOnceOpens) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  // No `wait_window`-style pause or chunk check comes between the window and this call, as the
  // early request is the point of the test. The trash screen has no id, hence the empty one
  // expected.
  app_.execute("window.vellApp.go({ k: 'trash' });");
  EXPECT_EQ(wait_screen(R"({"screen":"trash","id":""})"), R"({"screen":"trash","id":""})");

  // The names are read from the main bundle's text, since their hashes change with the content. A
  // name such as `TrashScreen-Ab12Cd34.js` is matched, loaded, and reported in `kinds` as
  // `TrashScreen.js`. The set removes repeats. Scripts go through `import` and stylesheets through
  // a link element, because the policy governs them by different directives. Failures are
  // collected, so one run names them all.
  JsonValue loaded = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const html = await (await fetch('/index.html')).text();
      const main = /src="(\/assets\/index-[\w-]+\.js)"/.exec(html)?.[1];
      if (!main) return { error: 'no main bundle in ' + html };
      const text = await (await fetch(main)).text();
      const names = new Set();
      for (const m of text.matchAll(/(?:\.\/|assets\/)([A-Z][\w.]*-[\w-]{8}\.(?:js|css)|[a-z]+\.svelte-[\w-]{8}\.js|icon-table-[\w-]{8}\.js)/g)) {
        names.add(m[1]);
      }
      const failed = [];
      for (const name of [...names].sort()) {
        const path = '/assets/' + name;
        try {
          if (name.endsWith('.js')) {
            await import(path);
          } else {
            await new Promise((resolve, reject) => {
              const link = document.createElement('link');
              link.rel = 'stylesheet';
              link.href = path;
              link.onload = resolve;
              link.onerror = () => reject(new Error('not loaded'));
              document.head.appendChild(link);
            });
          }
        } catch (error) {
          failed.push(name + ': ' + String(error?.message ?? error));
        }
      }
      const kinds = [...names].map((name) => name.replace(/-[\w-]{8}\.(js|css)$/, '.$1')).sort();
      return { kinds, failed };
    })().then(done, (error) => done({ error: String(error) }));
  )JS");
  // An `error` key means the script stopped before it had a list, for instance when the main
  // bundle was not found; `kinds` and `failed` would then be absent.
  ASSERT_EQ(loaded.get("error"), nullptr) << json_to_vec(loaded);
  EXPECT_EQ(field(loaded, "failed"), "[]");
  // Each lazy component has its module and its stylesheet.
  const std::string kinds = field(loaded, "kinds");
  for (const char* name :
       {"QuickSwitcher", "ConfirmDialog", "MoveDialog", "TrashScreen", "InboxScreen",
        "SharedScreen", "TagScreen", "HistoryDialog", "ImportDialog", "ImageViewer",
        "SuggestionDialog", "IncomingNoteDialog", "EmojiPicker", "AvatarEditor", "PageScreen"}) {
    // The opening quote makes the search match a whole entry of the JSON list: `"TagScreen.js"` is
    // not satisfied by a longer name that merely ends in it.
    EXPECT_NE(kinds.find(std::string("\"") + name + ".js\""), std::string::npos) << name << " in " << kinds;
    EXPECT_NE(kinds.find(std::string("\"") + name + ".css\""), std::string::npos) << name << " in " << kinds;
  }
  // The whole icon table, fetched after the start.
  EXPECT_NE(kinds.find("\"icon-table.js\""), std::string::npos) << kinds;
  EXPECT_EQ(ui_errors(), std::vector<std::string>{});
}

TEST_F(FrameE2e, AKeyMissingFromTheKeyringGivesTheKeyringScreenWhoseQuitExitsCleanly) {
  const std::vector<std::string> env = {"VELL_SECRET_PROBE=off"};
  {
    // The inner block bounds this keyring's life: it is destroyed at the closing brace, before
    // `emptied` is created, so the second launch meets a different service with none of the first
    // one's items.
    testing::FakeSecretService keyring;
    ASSERT_TRUE(keyring.ready());
    LAUNCH({}, env);
    // The app is closed while the keyring still exists, and the items are counted after it has
    // ended, so a key stored late in the run is included.
    ASSERT_TRUE(app_.close().has_value()) << "the app did not end";
    ASSERT_EQ(keyring.items().size(), 1u) << "the account's key did not go to the keyring";
  }
  // A keyring that answers, and no longer holds the item that lk.ref names.
  testing::FakeSecretService emptied;
  ASSERT_TRUE(emptied.ready());
  // A precondition of the scenario: some account folder must hold a reference to a keyring item,
  // otherwise there is nothing for the emptied keyring to be missing.
  bool has_ref = false;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir_ / "accounts")) {
    has_ref |= std::filesystem::exists(entry.path() / "lk.ref");
  }
  ASSERT_TRUE(has_ref);

  LAUNCH();
  // Waits for either outcome, so that the wrong one, the status bar, fails at once with the page's
  // text and the log. `wait_window` would not do here, as the window must not appear.
  const std::string shown_first = app_.wait_for(
      R"(document.querySelector('[role="alert"] h1') ? 'screen'
         : document.querySelector('.kr-bar[role="status"]')
           ? 'bar' : null)");
  ASSERT_EQ(shown_first, R"("screen")")
      << json_to_vec(app_.execute("return document.body.innerText.slice(0, 400);")) << "\n"
      << read_text(data_dir_ / "vellnote.log");
  const std::string missing = catalogue_text("en", "nd_kr_missing");
  // Keeps the part of the message before its bracket: "Text (detail)" becomes "Text". A message
  // without " (" is kept whole, since `substr` accepts `npos` as a length.
  const std::string head = missing.substr(0, missing.find(" ("));
  JsonValue shown = app_.execute(R"JS(
    const screen = document.querySelector('[role="alert"]');
    return { title: screen.querySelector('h1').textContent.trim(),
             missing: screen.textContent.includes(arguments[0]),
             window: !!document.querySelector('[data-testid="window"]') };
  )JS",
                                 JsonArray{JsonValue(head)});
  EXPECT_EQ(field(shown, "title"), R"("Unlock your keyring")") << json_to_vec(shown);
  EXPECT_EQ(field(shown, "missing"), "true");
  EXPECT_EQ(field(shown, "window"), "false");

  std::string quit = app_.find(R"([role="alert"] .row button.secondary)");
  ASSERT_FALSE(quit.empty());
  // An element id is a plain string to the script unless it is wrapped in a record under
  // WebDriver's element key; then the script receives the element itself. Checking the label makes
  // sure that the click below lands on Quit.
  EXPECT_EQ(json_to_vec(app_.execute("return arguments[0].textContent.trim();",
                                     JsonArray{parse(R"({")" + std::string(e2e::kElementKey) +
                                                     R"(":")" + quit + R"("})")})),
            R"("Quit")");
  app_.click_element(quit);  // the app may be gone before WebDriver answers
  EXPECT_EQ(app_.app_status(30s), 0);
}

TEST_F(FrameE2e, NewPageOptionOnAFirstLaunchOpensAPage) {
  // `SetUp` has just created the data folder, so this guards the premise of a first launch: no
  // settings from an earlier run.
  ASSERT_FALSE(std::filesystem::exists(data_dir_ / "app.json"));
  LAUNCH({"--new-page"});
  ASSERT_NO_FATAL_FAILURE(wait_window());
  ASSERT_EQ(app_.wait_for(
                R"(document.querySelector('[data-testid="screen"]')?.dataset.screen === 'page')"),
            "true")
      << "shown: " << screen() << ", notebooks: " << notebooks().size() << ", toasts: "
      << json_to_vec(app_.execute(
             "return document.querySelector('[data-testid=\"toasts\"]')?.innerText ?? '';"))
      << "\n"
      << read_text(data_dir_ / "vellnote.log");
  JsonValue id =
      app_.execute("return document.querySelector('[data-testid=\"screen\"]').dataset.id;");
  ASSERT_FALSE(id.str_or("").empty());
  // Comparing the whole list proves two things: the option made exactly one notebook, and it is
  // the one on screen.
  EXPECT_EQ(notebooks(), std::vector<std::string>{std::string(id.str_or(""))});
}

TEST_F(FrameE2e, CtrlShiftLSwitchesToDarkAndSavesIt) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  // The shortcut toggles, so the starting theme matters: from dark, the same keys would lead to
  // light.
  ASSERT_EQ(json_to_vec(app_.execute("return document.documentElement.dataset.theme;")),
            R"("light")");
  ASSERT_TRUE(app_.press({e2e::keys::kControl, e2e::keys::kShift, "l"}));
  EXPECT_EQ(app_.wait_for(R"(document.documentElement.dataset.theme === 'dark')", 10s), "true");
  // Reads the computed value to show that the dark colours apply, beyond the attribute having
  // changed. Trimming and lower case remove differences in how the value is spelled in the
  // stylesheet.
  EXPECT_EQ(json_to_vec(app_.execute("return getComputedStyle(document.documentElement)"
                                     ".getPropertyValue('--accent').trim().toLowerCase();")),
            R"("#34d3a1")");
  EXPECT_EQ(wait_setting(data_dir_, "theme", R"("dark")"), R"("dark")");
}

using e2e::save_artifact;

// A page's "Created by" shows the current user in the colour the title bar gives them, not in
// the colour derived from their id.
TEST_F(FrameE2e, ThePageCreatorIsTheCurrentUserInTheAccountsColour) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  const std::string notebook = click_new_page();
  ASSERT_FALSE(notebook.empty());
  // Success passes on the new page's id, a string, and failure an object with `error`, which is
  // why the check below asks for a string. `openPage` is called before `done`, so the wait that
  // follows concerns the new page.
  JsonValue made = app_.execute_async(R"JS(
    const [parent, done] = arguments;
    const v = window.vellApp;
    v.ac('create_page', { parent: { t: 'page', id: parent }, title: 'Inside', after: null,
                          icon: null, blocks: [{ t: 'p', text: [{ t: 'x' }] }] })
      .then((id) => { v.openPage(id); done(id); }, (e) => done({ error: String(e.message ?? e) }));
  )JS",
                                      JsonArray{JsonValue(notebook)});
  ASSERT_TRUE(made.is_string()) << json_to_vec(made);
  ASSERT_EQ(app_.wait_for("!!document.querySelector('.props .pv .av')"), "true");
  JsonValue colours = app_.execute(R"JS(
    const bg = (el) => el ? getComputedStyle(el).backgroundColor : null;
    const me = window.vellApp.acctView();
    return { creator: bg(document.querySelector('.props .pv .av')),
             bar: bg(document.querySelector('.av-btn .av')),
             chosen: me?.color ?? null, name: document.querySelector('.props .pv')?.textContent.trim() };
  )JS");
  // Without a chosen colour the test would not exercise the case it is about. The null check on
  // `creator` is needed too: `bg` gives null for a missing element, and two missing avatars would
  // compare as equal.
  ASSERT_NE(e2e::field(colours, "chosen"), "null") << json_to_vec(colours);
  EXPECT_NE(e2e::field(colours, "creator"), "null") << json_to_vec(colours);
  EXPECT_EQ(e2e::field(colours, "creator"), e2e::field(colours, "bar")) << json_to_vec(colours);
}

TEST_F(FrameE2e, ScreenshotsOfTheFrameLightAndDark) {
  LAUNCH();
  ASSERT_NO_FATAL_FAILURE(wait_window());
  // Something in the tree and on screen, as a user has after a minute.
  ASSERT_FALSE(click_new_page().empty());
  ASSERT_FALSE(click_new_page().empty());
  const std::string light = app_.screenshot();
  ASSERT_FALSE(light.empty()) << "no screenshot";
  EXPECT_TRUE(save_artifact("frame-light.png", light));
  ASSERT_TRUE(app_.press({e2e::keys::kControl, e2e::keys::kShift, "l"}));
  // The theme attribute alone is not enough: while the `theme-anim` class is present the change is
  // still in progress, and the picture could show colours between the two themes.
  ASSERT_EQ(app_.wait_for("document.documentElement.dataset.theme === 'dark' && "
                          "!document.documentElement.classList.contains('theme-anim')",
                          10s),
            "true");
  EXPECT_TRUE(save_artifact("frame-dark.png", app_.screenshot()));
  // And in another language, whose longer words must fit the same places.
  JsonValue switched = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setLanguage('de').then(() => done(true), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(json_to_vec(switched), "true");
  EXPECT_TRUE(save_artifact("frame-dark-de.png", app_.screenshot()));
}

}  // namespace
}  // namespace vell
