// The settings dialog in the real executable, with real keys and pointer actions, on a fresh
// data folder: Ctrl+, on a local account opens "Server & sync" with "No server"; the appearance
// choices apply at once and are still there after a restart; the title bar, the data folder,
// the dock's sticky notes, the export to a zip the save dialog answered (and a cancelled one),
// the guide and the maker's page through the (fake) desktop portal; and About against a
// loopback update feed signed with the test key. Screenshots of every tab, light and dark, and
// in German.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <mutex>

#include "desktop/tests/fake_portal.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/testing/update_feeds.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::catalogue_text;
using e2e::parse;
using e2e::read_text;
using e2e::wait_setting;
namespace fs = std::filesystem;

// WebDriver carries special keys as code points from Unicode's private use area, so a key is sent
// as text. These are the three UTF-8 bytes of that code point.
constexpr std::string_view kEscape = "\xee\x80\x8c";  // U+E00C
constexpr std::string_view kHome = "\xee\x80\x91";    // U+E011

// The data-tab values of the dialog's navigation, in the order snap_tabs visits them. The search
// test expects nine buttons once its field is empty again, so a tab added or removed here changes
// that number too.
const char* const kTabs[] = {"account", "sync",    "appearance", "shortcuts", "storage",
                             "privacy", "io",      "help",       "about"};

// Whether a zip archive holds an entry of that name (libzip reads it back).
bool zip_holds(const fs::path& path, const char* name) {
  // An archive that is missing or damaged gives false, the same answer as a missing entry, so a
  // failed check does not tell the two apart.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return false;
  // With flags 0 the whole entry name must match, case included, so "Receta.md" is found only at
  // the archive's top level and not inside a folder. The result is an index, or -1 when nothing
  // matches.
  const bool found = zip_name_locate(za, name, 0) >= 0;
  // Closes the archive without writing anything back; nothing was changed, so there is nothing to
  // save.
  zip_discard(za);
  return found;
}

// A catalogue text as the JSON text the page's scripts answer.
std::string json_text(std::string_view locale, std::string_view key) {
  // Script answers are compared as serialized JSON, so the expected text needs the same
  // surrounding quotes and escapes.
  return json_to_vec(JsonValue(catalogue_text(locale, key)));
}

// Shared steps for driving the dialog through the page's DOM, plus a desktop portal that records
// what the app asks for. Helpers that use ASSERT_ return void and end only themselves on failure;
// a test has to look at HasFatalFailure() afterwards if it must not go on.
class SettingsE2e : public e2e::FrameFixture {
 protected:
  void SetUp() override {
    FrameFixture::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it has to be asked for again
    // before the portal is created.
    if (IsSkipped()) return;
    portal_.emplace(3);
    // A bus name has one owner at a time. If another process held it, the app's requests would go
    // there and the recorded calls would stay empty.
    ASSERT_TRUE(portal_->owned()) << "another portal holds the name on this bus";
  }

  // The portal from SetUp is already on the bus when the app starts. The list is taken by value so
  // that the dialog setting can be added to whatever the test passes, such as the update feed's
  // address.
  void launch_window(std::vector<std::string> env = {}) {
    env.push_back("VELL_FILE_DIALOG=portal");
    launch({}, std::move(env));
    if (IsSkipped() || HasFatalFailure()) return;
    wait_window();
  }

  // Ctrl+, and the dialog's layer; the tab it shows.
  std::string open_settings() {
    // EXPECT_ and not ASSERT_, because this function returns a value. The answer is JSON text, so
    // callers compare with "sync" including its quotes.
    EXPECT_TRUE(app_.press({e2e::keys::kControl, ","}));
    return app_.wait_for(
        "document.querySelector('[data-testid=\"settings\"] .dlg-body')?.dataset.tab ?? null");
  }

  bool settings_shown() {
    return json_to_vec(app_.execute(
               "return !!document.querySelector('[data-testid=\"settings\"]');")) == "true";
  }

  // Clicks the navigation's button of a tab and waits for its body.
  void go_tab(const std::string& tab) {
    // The click returns before the page has necessarily drawn the new tab, so the body's own
    // data-tab is awaited; without that, a following query could read the previous tab's rows.
    ASSERT_TRUE(app_.click_when_there("[data-testid=\"settings\"] .dlg-nav [data-tab=\"" + tab +
                                      "\"]"));
    ASSERT_EQ(app_.wait_for("document.querySelector('.dlg-body')?.dataset.tab === '" + tab + "'"),
              "true");
  }

  // Chooses an option of a drop-down as WebDriver clicks an option.
  bool choose(const std::string& select, const std::string& value) {
    // Finds the option element and posts a WebDriver element click on it, which selects it in its
    // drop-down. The command needs a JSON object as its body even with nothing to say, hence the
    // empty one. A missing option gives false, and a refused click also records the driver's reply
    // as a failure.
    std::string option = app_.find(select + " option[value=\"" + value + "\"]");
    if (option.empty()) return false;
    JsonValue body = parse("{}");
    auto reply = app_.call("POST", "/element/" + option + "/click", &body);
    if (reply.status != 200) ADD_FAILURE() << json_to_vec(reply.body);
    return reply.status == 200;
  }

  // A row that is not there gives the four letters null, which the tests use to check absence.
  // Otherwise the result is JSON text, so callers search it for a fragment and do not compare it
  // whole.
  std::string row_text(const std::string& row) {
    return json_to_vec(app_.execute("return document.querySelector('.dlg-body [data-row=\"" + row +
                                    "\"]')?.textContent ?? null;"));
  }

  // Whether a toast holding the text shows (within the wait).
  bool toast_shown(const std::string& text) {
    // The text is serialized to JSON before it goes into the script, which makes it a valid string
    // literal even if it holds quotes or backslashes.
    return app_.wait_for("[...document.querySelectorAll('[data-testid=\"toasts\"] .toast')]"
                         ".some((t) => t.textContent.includes(" +
                         json_to_vec(JsonValue(text)) + "))") == "true";
  }

  // Targets of the recorded calls with this method name, in the order they were made. The record
  // is never emptied here, so the list grows over a whole test.
  std::vector<std::string> opened(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& call : portal_->calls()) {
      if (call.method == method) out.push_back(call.target);
    }
    return out;
  }

  // Waits for the portal to have been asked to open `n` things by `method`.
  std::vector<std::string> wait_opened(std::string_view method, size_t n) {
    // Here n is the total since the test began, not the number of new calls: the guide waits for
    // 1, the safety link for 2 and the maker's page for 3. After ten seconds it returns what there
    // is, so callers must check the size before they index.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         opened(method).size() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return opened(method);
  }

  // Leaves the dialog on the last tab, "about", so a test that goes on with another tab must call
  // go_tab again. The suffix keeps the light and the German dark pictures apart.
  void snap_tabs(const std::string& suffix) {
    for (const char* tab : kTabs) {
      go_tab(tab);
      if (HasFatalFailure()) return;
      snap(std::string("settings-") + tab + "-" + suffix + ".png");
    }
  }

  // Optional so that it is built in SetUp, after the skip check, and not together with the
  // fixture.
  std::optional<testing::FakePortal> portal_;
};

TEST_F(SettingsE2e, CtrlCommaOpensServerAndSyncAndAppearanceAppliesAtOnceAndStays) {
  launch_window();
  if (IsSkipped() || HasFatalFailure()) return;
  // A page has to be open behind the dialog, because the font and width choices are checked on its
  // element. Its id is kept to open the same page after the restart.
  const std::string page = click_new_page();
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(wait_screen(page_screen(page)), page_screen(page));

  // A local account opens on "Server & sync" with "No server" and no status rows.
  ASSERT_EQ(open_settings(), R"("sync")");
  EXPECT_NE(row_text("none").find(catalogue_text("en", "nd_set_server_none")), std::string::npos)
      << row_text("none");
  EXPECT_EQ(row_text("server"), "null");
  EXPECT_EQ(row_text("sync"), "null");
  // The search field has the focus as soon as the dialog opens; it is recognised by its
  // placeholder.
  EXPECT_EQ(json_to_vec(app_.execute("return document.activeElement?.placeholder ?? null;")),
            json_text("en", "nd_set_search"));
  snap_tabs("light");
  if (HasFatalFailure()) return;

  // The search: "sync" lists one tab; a text no label holds shows "No settings match".
  ASSERT_TRUE(app_.click(".dlg-nav .search input"));
  ASSERT_TRUE(type("sync"));
  EXPECT_EQ(app_.wait_for("[...document.querySelectorAll('.dlg-nav [data-tab]')]"
                          ".map((b) => b.dataset.tab).join() === 'sync'"),
            "true");
  // Typed after the earlier text, so the field now holds "synczzz". That makes 4 + 3 = 7
  // characters, which is why seven Backspaces follow.
  ASSERT_TRUE(type("zzz"));
  EXPECT_EQ(app_.wait_for("document.querySelector('.dlg-nav .none')?.textContent ?? null"),
            json_text("en", "nd_set_no_results"));
  ASSERT_TRUE(e2e::tap_keys(app_, std::vector<std::string>(7, "\xee\x80\x83")));  // Backspace
  EXPECT_EQ(app_.wait_for("document.querySelectorAll('.dlg-nav [data-tab]').length === 9"), "true");

  // Escape closes it.
  ASSERT_TRUE(e2e::tap_keys(app_, {std::string(kEscape)}));
  EXPECT_EQ(app_.wait_for("!document.querySelector('[data-testid=\"settings\"]')"), "true");

  ASSERT_EQ(open_settings(), R"("sync")");
  go_tab("appearance");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_.click(".dlg-body [data-theme-choice=\"dark\"]"));
  EXPECT_EQ(app_.wait_for("document.documentElement.dataset.theme === 'dark'"), "true");
  ASSERT_TRUE(app_.click(".dlg-body [data-accent-choice=\"blue\"]"));
  // A custom property's value can carry surrounding spaces, hence the trim; an empty value becomes
  // null and not an empty string.
  EXPECT_EQ(app_.wait_for("getComputedStyle(document.documentElement)"
                          ".getPropertyValue('--accent').trim() || null"),
            R"("#7eb3ff")");
  ASSERT_TRUE(choose(".dlg-body [data-row=\"font\"] select", "serif"));
  EXPECT_EQ(app_.wait_for("document.querySelector('.page:not(.skel)')?.classList.contains('serif')"),
            "true");
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"width\"] .tog"));
  EXPECT_EQ(app_.wait_for("document.querySelector('.page:not(.skel)')?.classList.contains('full')"),
            "true");
  ASSERT_TRUE(choose(".dlg-body [data-row=\"language\"] select", "de"));
  EXPECT_EQ(app_.wait_for("document.documentElement.lang === 'de'"), "true");
  EXPECT_EQ(app_.wait_for("document.querySelector('.dlg-nav [data-tab=\"appearance\"]')"
                          "?.textContent.trim() ?? null"),
            json_text("de", "n9_appearance"));
  snap_tabs("dark-de");
  if (HasFatalFailure()) return;

  // The slider by its keys, last (WebDriver's pointer misses what the zoom moved): Home is 80,
  // five steps of 10 make 130.
  go_tab("appearance");
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"scale\"] input[type=range]"));
  ASSERT_TRUE(e2e::tap_keys(app_, {std::string(kHome), std::string(e2e::keys::kArrowRight),
                                   std::string(e2e::keys::kArrowRight),
                                   std::string(e2e::keys::kArrowRight),
                                   std::string(e2e::keys::kArrowRight),
                                   std::string(e2e::keys::kArrowRight)}));
  // The zoom is the percentage divided by 100, held as a string: 130 becomes '1.3'.
  EXPECT_EQ(app_.wait_for("document.documentElement.style.zoom === '1.3'"), "true")
      << json_to_vec(app_.execute("return document.documentElement.style.zoom;"));
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-row=\"scale\"] .val')?.textContent"),
            R"("130%")");

  // Read from the data folder while the app still runs, so the choices are shown to be stored
  // before any shutdown. Expected values are JSON text: strings keep their quotes, while the
  // number and the boolean have none.
  EXPECT_EQ(wait_setting(data_dir_, "theme", R"("dark")"), R"("dark")");
  EXPECT_EQ(wait_setting(data_dir_, "accent", R"("blue")"), R"("blue")");
  EXPECT_EQ(wait_setting(data_dir_, "textScale", "130"), "130");
  EXPECT_EQ(wait_setting(data_dir_, "pageFont", R"("serif")"), R"("serif")");
  EXPECT_EQ(wait_setting(data_dir_, "fullWidth", "true"), "true");
  EXPECT_EQ(wait_setting(data_dir_, "language", R"("de")"), R"("de")");

  // The first process must have ended before a second one is started on the same data folder.
  ASSERT_TRUE(app_.close().has_value()) << "the app did not end";
  // The environment is given again, since a new process takes nothing over from the earlier
  // launch.
  LAUNCH({}, {"VELL_FILE_DIALOG=portal"});
  ASSERT_NO_FATAL_FAILURE(wait_window());
  JsonValue root = app_.execute(R"JS(
    const r = document.documentElement;
    return [r.dataset.theme, r.dataset.accent ?? null, r.style.zoom, r.lang];
  )JS");
  // The accent stored as "blue" appears on the root element as "azul"; the two names differ, so
  // neither can stand in for the other in a check.
  EXPECT_EQ(json_to_vec(root), R"(["dark","azul","1.3","de"])");
  // The font and width classes sit on the page element, so a page must be open before they can be
  // checked.
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(page)});
  ASSERT_EQ(wait_screen(page_screen(page)), page_screen(page));
  EXPECT_EQ(app_.wait_for("document.querySelector('.page:not(.skel)')?.className.includes('serif') &&"
                          " document.querySelector('.page:not(.skel)').className.includes('full')"),
            "true");
  EXPECT_EQ(open_settings(), R"("sync")");
  EXPECT_EQ(app_.wait_for("document.querySelector('.dlg-nav [data-tab=\"sync\"]')"
                          "?.textContent.trim() ?? null"),
            json_text("de", "nd_set_server_sync"));
  EXPECT_TRUE(ui_errors().empty());
}

TEST_F(SettingsE2e, TitleBarFolderStickiesExportGuideAndMakerGoThroughTheirCommands) {
  launch_window();
  if (IsSkipped() || HasFatalFailure()) return;
  // WebDriver passes its completion callback as the last argument. A rejected command is answered
  // as an object with an error, so the string check below tells success from failure and prints
  // the reason. The title later names the exported file, "Receta.md".
  JsonValue made = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const v = window.vellApp;
    v.ac('create_page', { parent: { t: 'space', id: v.personalSpace().id }, title: 'Receta',
                          after: null, icon: null, blocks: null })
      .then(done, (e) => done({ error: String(e?.message ?? e) }));
  )JS");
  ASSERT_TRUE(made.is_string()) << json_to_vec(made);

  ASSERT_EQ(open_settings(), R"("sync")");
  go_tab("appearance");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(choose(".dlg-body [data-row=\"titlebar\"] select", "integrated"));
  EXPECT_TRUE(toast_shown(catalogue_text("en", "nd_set_language_sub")));
  EXPECT_EQ(wait_setting(data_dir_, "titlebar", R"("integrated")"), R"("integrated")");

  go_tab("storage");
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"local\"] button"));
  std::vector<std::string> dirs = wait_opened("OpenDirectory", 1);
  ASSERT_EQ(dirs.size(), 1u);
  // Both paths are resolved first, so a symbolic link or a differently written path to the same
  // folder still compares equal.
  EXPECT_EQ(fs::weakly_canonical(dirs[0]), fs::weakly_canonical(data_dir_));

  go_tab("privacy");
  // The switch starts on. The click below only flips it, so the stored "false" depends on this
  // starting state.
  EXPECT_EQ(json_to_vec(app_.execute(
                "return document.querySelector('[data-row=\"stickies\"] .tog')"
                ".getAttribute('aria-checked');")),
            R"("true")");
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"stickies\"] .tog"));
  EXPECT_EQ(wait_setting(data_dir_, "dockStickies", "false"), "false");
  EXPECT_NE(json_to_vec(app_.execute("return document.querySelector('[data-card=\"people\"]')"
                                     ".textContent;"))
                .find(catalogue_text("en", "nd_set_people_empty")),
            std::string::npos);

  // Export: a cancelled save dialog writes nothing and says nothing.
  go_tab("io");
  // In the portal protocol, response 1 means the user cancelled and 0 means success. The answer is
  // set before the click, so it is ready when the dialog is asked for.
  portal_->set_chooser_answer({1, {}});
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"export\"] button"));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       portal_->chooser_calls().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(portal_->chooser_calls().size(), 1u);
  EXPECT_EQ(portal_->chooser_calls()[0].method, "SaveFile");
  EXPECT_EQ(portal_->chooser_calls()[0].current_name, "Vell Note.zip");
  // An enabled button marks the end of the cancelled export. The toasts are counted once, without
  // waiting, so counting earlier could miss one still to come.
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-row=\"export\"] button')?.disabled === false"),
            "true");
  // The first eight bytes of the message recognise an export toast whatever path it names. This
  // needs the path's placeholder to come later in the text.
  const std::string exported_prefix = catalogue_text("en", "exported_to").substr(0, 8);
  EXPECT_EQ(json_to_vec(app_.execute(
                "return [...document.querySelectorAll('[data-testid=\"toasts\"] .toast')]"
                ".filter((t) => t.dataset.kind === 'err' || t.textContent.includes(arguments[0]))"
                ".length;",
                JsonArray{JsonValue(exported_prefix)})),
            "0");
  // The save dialog's answer receives a zip of the workspace's pages.
  const fs::path out = root_ / "Vell Note.zip";
  portal_->set_chooser_answer({0, {testing::file_uri(out)}});
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"export\"] button"));
  std::string exported = catalogue_text("en", "exported_to");
  // The 4 is the length of "%1$s". The catalogue text must hold that placeholder: replace throws
  // when find returns npos.
  exported.replace(exported.find("%1$s"), 4, out.string());
  // The toast is awaited before the archive is opened, as the export runs on after the click has
  // returned.
  EXPECT_TRUE(toast_shown(exported)) << exported;
  EXPECT_TRUE(zip_holds(out, "Receta.md"));

  // The guide in the app's language, and the maker's page.
  JsonValue german = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setLanguage('de').then(() => done(true), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(json_to_vec(german), "true");
  go_tab("help");
  // The link to the guide's matching section is absent on the help tab itself; the privacy tab
  // below has one.
  EXPECT_EQ(json_to_vec(app_.execute(
                "return !!document.querySelector('[data-testid=\"settings-help\"]');")),
            "false");
  ASSERT_TRUE(app_.click(".dlg-body [data-row=\"guide\"] button"));
  std::vector<std::string> uris = wait_opened("OpenURI", 1);
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0], "https://tessaridge.com/de/note/guide/");
  go_tab("privacy");
  ASSERT_TRUE(app_.click("[data-testid=\"settings-help\"]"));
  uris = wait_opened("OpenURI", 2);
  ASSERT_EQ(uris.size(), 2u);
  EXPECT_EQ(uris[1], "https://tessaridge.com/de/note/guide/sharing-and-teams/#safety");
  go_tab("about");
  ASSERT_TRUE(app_.click("[data-testid=\"maker-link\"]"));
  uris = wait_opened("OpenURI", 3);
  ASSERT_EQ(uris.size(), 3u);
  // The app is still in German here, yet this address has no language part, unlike the two guide
  // addresses.
  EXPECT_EQ(uris[2], "https://tessaridge.com/note/");
  EXPECT_TRUE(ui_errors().empty());
}

constexpr std::string_view kFeedPath = "/note/updates/v3/stable.json";
// The feed names the package relative to its own address. From /note/updates/v3/, three steps up
// reach the root, and files/ below it gives this path.
constexpr std::string_view kPackagePath = "/files/Vell_Note-1.1.0.AppImage";

TEST_F(SettingsE2e, AboutChecksASignedFeedAndDownloadsTheNewVersion) {
  std::optional<testing::FeedSigner> signer = testing::test_key_signer();
  ASSERT_TRUE(signer) << "tests/keys/update_n1.seed cannot be read";
  const fs::path appimage = root_ / "Apps" / "Vell_Note.AppImage";
  fs::create_directories(appimage.parent_path());
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // its mode is changed and the app starts.
  std::ofstream(appimage) << "old AppImage";
  ::chmod(appimage.c_str(), 0755);
  const fs::path marker = root_ / "restarted";
  // The "new version" is a small shell script, so the marker file appears only if the downloaded
  // file was really run.
  const std::string package = "#!/bin/sh\necho started > '" + marker.string() + "'\n";
  // Hash and size are computed from the package itself, so editing the script keeps the feed
  // consistent. The final braces close the appimage entry, the downloads and the whole object.
  const std::string payload =
      R"({"format":1,"app":"com.tessaridge.note","version":"1.1.0","released":"2026-12-01",)"
      R"("notes":{"en":"Faster search and a calmer sidebar."},)"
      R"("page":"https://example.invalid/releases/1.1.0",)"
      R"("downloads":{"appimage":{"sha256":")" +
      testing::sha256_hex_of(package) + R"(","size":)" + std::to_string(package.size()) + "}}}";
  const std::string feed =
      signer->envelope(payload, R"({"appimage":"../../../files/Vell_Note-1.1.0.AppImage"})");
  // Declared after feed and package, which the handler captures by reference; locals are destroyed
  // in reverse order, so the server goes first.
  testing::TestServer server{testing::TestServer::Options{testing::TestServer::Mode::Plain, nullptr}};
  server.on_request([&](const testing::RecordedRequest& r) -> testing::Reply {
    testing::Reply reply;
    if (r.target == kFeedPath) {
      reply.body = feed;
    } else if (r.target == kPackagePath) {
      reply.body = package;
    } else {
      reply = testing::empty_reply(404);
    }
    return reply;
  });
  // The server must exist by now, because its base address is part of the environment. APPIMAGE is
  // the variable an AppImage's runtime sets to its own path; here it points at the placeholder
  // file.
  launch_window({"VELLNOTE_UPDATE_FEED=" + server.base_url() + std::string(kFeedPath),
                 "APPIMAGE=" + appimage.string()});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_FALSE(click_new_page().empty());
  ASSERT_EQ(open_settings(), R"("sync")");
  go_tab("about");
  if (HasFatalFailure()) return;
  std::string version = catalogue_text("en", "n9_version");
  // Only the part before the placeholder is compared, so the test does not depend on the version
  // the executable was built with.
  EXPECT_NE(row_text("version").find(version.substr(0, version.find("%1$s"))), std::string::npos);
  EXPECT_EQ(json_to_vec(app_.execute(
                "return document.querySelector('[data-row=\"auto\"] .tog').getAttribute('aria-checked');")),
            R"("true")");

  ASSERT_TRUE(app_.click("[data-testid=\"update-check\"]"));
  std::string available = catalogue_text("en", "nd9_up_available");
  available.replace(available.find("%1$s"), 4, "1.1.0");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-row=\"update\"] b')?.textContent === " +
                          json_to_vec(JsonValue(available))),
            "true")
      << row_text("update");
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-testid=\"update-install\"]')"
                          "?.textContent.trim() ?? null"),
            json_text("en", "nd9_up_download"));
  EXPECT_NE(row_text("notes").find("Faster search and a calmer sidebar."), std::string::npos);
  snap("settings-about-available.png");

  // "Download" fetches the signed package, puts it in place of the AppImage and restarts.
  ASSERT_TRUE(app_.click("[data-testid=\"update-install\"]"));
  // The app has to end by itself with status 0; its error output is printed if it does not.
  EXPECT_EQ(app_.app_status(30s), std::optional<int>(0)) << app_.app_stderr();
  // The marker is written by a separate process, possibly after the app has ended, so it is
  // awaited on its own.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !fs::exists(marker) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read_text(marker), "started\n");
  EXPECT_EQ(read_text(appimage), package);
  // One request for the whole update: the package is neither fetched ahead of the click and again
  // after it, nor fetched twice by the install.
  EXPECT_EQ(server.count(kPackagePath), 1u);
}

}  // namespace
}  // namespace vell
