// The link to the sibling apps, whole: the real app on its own session bus and link folder,
// copies of the link library's fake sibling standing in for the dock and the mail app. A note
// the dock sends waits in the incoming-note dialog until the user creates the page or
// dismisses it; a message file handed to `vellnote --link` reaches the running app, unverified;
// the dock's sticky notes show in the sidebar and edits there signal the dock; the "In the
// Dock" switch pins a page; "Send with Vell Mail" hands the page over, starting mail if need be.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "link/folder.hpp"
#include "link/message.hpp"
#include "link/tests/link_test_support.hpp"
#include "link/transit.hpp"
#include "tests/e2e/frame_fixture.hpp"

extern char** environ;

namespace vell::e2e {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end with the test's environment; its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr std::string_view kEnd = "\xee\x80\x90";  // U+E010, the WebDriver key End
constexpr std::string_view kDialog = R"([role="dialog"].from-app)";

class LinkE2e : public FrameFixture {
 protected:
  void SetUp() override {
    FrameFixture::SetUp();
    if (IsSkipped()) return;
    link_dir_ = root_ / "tessaridge";
    fs::create_directories(link_dir_);
    // The fakes started here and the app started by WebKitWebDriver share the folder.
    setenv("TESSARI_LINK_DIR", link_dir_.c_str(), 1);
    install("dock", {});
    install("mail", {"mail.compose"});
  }
  void TearDown() override {
    FrameFixture::TearDown();
    unsetenv("TESSARI_LINK_DIR");
  }

  // Each fake app is a copy of its own: callers are told apart by their program's file.
  fs::path program(const std::string& app) const { return root_ / ("fake-" + app); }
  void install(const std::string& app, std::vector<std::string> actions) {
    fs::copy_file(VELL_E2E_FAKE_SIBLING, program(app), fs::copy_options::overwrite_existing);
    Manifest m;
    m.app = app;
    m.version = "1.0";
    m.actions = std::move(actions);
    m.exe = program(app).string();
    ASSERT_TRUE(write_manifest_file(m, link_dir_ / "apps").has_value());
  }

  void start() {
    LAUNCH({}, {"TESSARI_LINK_DIR=" + link_dir_.string(),
                "FAKE_SIBLING_LAUNCHED=" + (root_ / "launched").string()});
    wait_window();
    // The app's own manifest is written at start-up; a sibling finds the app by it.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !fs::exists(link_dir_ / "apps" / "note.json") && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
    }
  }

  // The fake dock's message to the app over the bus; the reply's JSON text or "error …".
  std::string dock_sends(std::string_view action, const std::string& payload) {
    const fs::path out = root_ / ("reply-" + std::to_string(++sent_));
    EXPECT_EQ(run({program("dock").string(), "send", "note", "dock", std::string(action), payload,
                   out.string()}),
              0);
    return read_text(out);
  }

  // The pending notes as the page lists them.
  JsonValue pending() {
    return app_.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.vellApp.callCommand('link_pending').then(done, (e) => done({ error: String(e) }));
    )JS");
  }

  fs::path link_dir_;
  int sent_ = 0;
};

TEST_F(LinkE2e, ANoteFromTheDockBecomesAPageWithItsFile) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // The rail: the linked mail app above this one, the dock not on it.
  EXPECT_EQ(app_.wait_for(R"JS(
      (() => { const l = [...document.querySelectorAll('.app-rail .rail-app[aria-label]')]
                 .map((b) => b.getAttribute('aria-label'));
               return l.length >= 2 ? l : null; })()
    )JS"),
            R"(["Vell Mail","Vell Note","Settings"])");

  const std::string bytes = "PDF-ish \x01\x02 bytes of the receipt";
  auto copy = put_file_in_transit("e2e-sub", "receipt.pdf", bytes);
  ASSERT_TRUE(copy.has_value());
  JsonObject attachment;
  attachment.insert("name", JsonValue("receipt.pdf"));
  attachment.insert("mime", JsonValue("application/pdf"));
  attachment.insert("path", JsonValue(copy->string()));
  attachment.insert("size", JsonValue(static_cast<unsigned long long>(bytes.size())));
  JsonObject payload;
  payload.insert("title", JsonValue("Groceries"));
  payload.insert("body_md", JsonValue("Milk and **bread**"));
  payload.insert("source", parse(R"({"kind":"email","label":"From Ana","link":"vellmail:42"})"));
  payload.insert("attachments", JsonValue(JsonArray{JsonValue(std::move(attachment))}));
  const std::string reply = dock_sends("note.create", json_to_vec(JsonValue(std::move(payload))));
  EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;

  ASSERT_EQ(app_.wait_for("document.querySelector('" + std::string(kDialog) + "') ? true : null"),
            "true");
  EXPECT_EQ(app_.wait_for("document.activeElement?.value === 'Groceries' || null"), "true");
  snap_themes("link-incoming-note");
  JsonValue waiting = pending();
  ASSERT_TRUE(waiting.as_array() != nullptr && waiting.as_array()->size() == 1);
  EXPECT_EQ(field(*waiting.at(0), "verified"), "true") << "the dock, known by its manifest";
  const std::string note_id(waiting.at(0)->get("id")->str_or(""));
  EXPECT_TRUE(fs::exists(data_dir_ / "link-in" / note_id));

  // A title of the user's own, typed over the selected one, and Create by pointer.
  ASSERT_TRUE(type("Weekly shop"));
  ASSERT_TRUE(app_.click(std::string(kDialog) + " .btn.primary"));
  ASSERT_EQ(app_.wait_for("document.querySelector('" + std::string(kDialog) + "') ? null : true"),
            "true");
  JsonValue shown = parse(screen());
  const std::string page(shown.get("id") != nullptr ? shown.get("id")->str_or("") : "");
  ASSERT_EQ(wait_screen(page_screen(page)), page_screen(page));
  const std::string view = json_to_vec(ac("page_get", R"({"id":")" + page + R"("})"));
  EXPECT_NE(view.find("Weekly shop"), std::string::npos) << view;
  EXPECT_NE(view.find("bread"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("file")"), std::string::npos) << view;
  // The file block's attachment holds the bytes the dock sent, read as the page reads it.
  JsonValue stored = app_.execute_async(R"JS(
    const [page, done] = arguments;
    const v = window.vellApp;
    (async () => {
      const view = await v.ac('page_get', { id: page });
      const found = [];
      const walk = (x) => {
        if (Array.isArray(x)) x.forEach(walk);
        else if (x && typeof x === 'object') {
          if (x.t === 'file' && x.a?.att) found.push(x.a.att);
          Object.values(x).forEach(walk);
        }
      };
      walk(view);
      if (found.length !== 1) return { error: JSON.stringify(view) };
      const bytes = new Uint8Array(await (await fetch(v.attSrc(page, found[0]))).arrayBuffer());
      return Array.from(bytes).join(',');
    })().then(done, (e) => done({ error: String(e.message ?? e) }));
  )JS",
                                        JsonArray{JsonValue(page)});
  std::string want;
  for (unsigned char c : bytes) want += (want.empty() ? "" : ",") + std::to_string(c);
  EXPECT_EQ(stored.str_or(""), want) << json_to_vec(stored);
  EXPECT_EQ(json_to_vec(pending()), "[]");
  EXPECT_FALSE(fs::exists(data_dir_ / "link-in" / note_id)) << "the copies go once accepted";
  // Where it came from, on the page.
  EXPECT_EQ(app_.wait_for("document.querySelector('[data-testid=\"prop-origin\"]')"
                          "?.textContent.includes('From Ana') || null"),
            "true");
  snap("link-incoming-created.png");
  EXPECT_EQ(ui_errors(), std::vector<std::string>{});
}

TEST_F(LinkE2e, ALinkFileReachesTheRunningAppUnverifiedAndEscapeDismissesIt) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  JsonValue saved = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setLanguage('es').then(() => done(true), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(json_to_vec(saved), "true");

  JsonObject payload;
  payload.insert("title", JsonValue("Desde un archivo"));
  payload.insert("body_md", JsonValue("- uno\n- dos"));
  payload.insert("kind", JsonValue("checklist"));
  auto file = write_message_file(new_message("dock", "note.create", JsonValue(std::move(payload))));
  ASSERT_TRUE(file.has_value());
  // A second launch, as a sibling app starts this one: it hands the file to the running app.
  setenv("VELLNOTE_DATA_DIR", data_dir_.c_str(), 1);
  setenv("DISPLAY", app_.display().c_str(), 1);
  EXPECT_EQ(run({VELL_E2E_APP, "--link", file->string()}), 0);

  ASSERT_EQ(app_.wait_for("document.querySelector('" + std::string(kDialog) + "') ? true : null"),
            "true");
  JsonValue notes = pending();
  ASSERT_TRUE(notes.as_array() != nullptr && notes.as_array()->size() == 1) << json_to_vec(notes);
  EXPECT_EQ(field(*notes.at(0), "verified"), "false");
  EXPECT_FALSE(fs::exists(*file)) << "the message file is read once and deleted";
  const std::string warning = catalogue_text("es", "n10_from_app_unverified");
  EXPECT_EQ(app_.wait_for("document.querySelector('" + std::string(kDialog) +
                          " .unverified')?.textContent.trim() || null"),
            json_to_vec(JsonValue(warning)));
  // Without a label the note names its sender, not "an email".
  EXPECT_EQ(app_.wait_for("document.querySelector('" + std::string(kDialog) +
                          " .origin')?.textContent.trim() || null"),
            R"("Vell Dock")");
  snap_themes("link-file-note-es");

  ASSERT_TRUE(app_.press({keys::kEscape}));
  ASSERT_EQ(app_.wait_for("document.querySelector('" + std::string(kDialog) + "') ? null : true"),
            "true");
  EXPECT_EQ(json_to_vec(pending()), "[]");
  EXPECT_EQ(ui_errors(), std::vector<std::string>{});
}

TEST_F(LinkE2e, TheDocksStickyNoteShowsInTheSidebarAndTheDockSwitchPinsAPage) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string put = dock_sends(
      "note.sticky.put", R"({"id":"note-0001","text":"Call the plumber","color":"pink"})");
  EXPECT_NE(put.find(R"("conflict":false)"), std::string::npos) << put;
  // The new root shows in the sidebar without a reload: the change reaches the page as an event.
  EXPECT_EQ(app_.wait_for(R"JS(
      [...document.querySelectorAll('[data-testid="sidebar"] [data-testid="tree-row"]')]
        .some((r) => r.textContent.includes('Sticky notes')) || null
    )JS"),
            "true");
  snap("link-sticky-sidebar.png");

  // The note's page, opened from the sidebar by pointer, and edited with keys.
  JsonValue info = ac("sticky_info", "{}");
  const std::string root(info.get("root") != nullptr ? info.get("root")->str_or("") : "");
  ASSERT_FALSE(root.empty()) << json_to_vec(info);
  ASSERT_TRUE(app_.click(R"([data-testid="tree-row"][data-id=")" + root + R"("] .arrow)"));
  const std::string row = app_.wait_for(R"JS(
      [...document.querySelectorAll('[data-testid="tree-row"]')]
        .find((r) => r.textContent.includes('Call the plumber'))?.dataset.id ?? null
    )JS");
  JsonValue row_id = parse(row);
  const std::string id(row_id.str_or(""));
  ASSERT_FALSE(id.empty()) << row;
  ASSERT_TRUE(app_.click(R"([data-testid="tree-row"][data-id=")" + id + R"("])"));
  ASSERT_EQ(wait_screen(page_screen(id)), page_screen(id));
  // The note's first line is the page's title: typed there.
  ASSERT_TRUE(app_.click_when_there("[data-block]"));
  // Counted from here: the put's own signal has gone out by the time the page is open.
  testing::ChangedCounter counter;
  ASSERT_TRUE(app_.press({kEnd}));
  ASSERT_TRUE(type(" today"));
  counter.pump(std::chrono::milliseconds(10000), [&] { return counter.count("note.sticky") > 0; });
  // One signal for the burst of saved keys, none after it.
  counter.pump(std::chrono::milliseconds(1500));
  EXPECT_EQ(counter.count("note.sticky"), 1u);
  snap("link-sticky-page.png");
  const std::string listed = dock_sends("note.sticky.list", "{}");
  EXPECT_NE(listed.find("Call the plumber today"), std::string::npos) << listed;

  const std::string dock_switch = R"([data-testid="prop-dock"] [role="switch"])";
  ASSERT_TRUE(app_.click_when_there(dock_switch));
  EXPECT_EQ(app_.wait_for("document.querySelector('" + dock_switch +
                          "')?.getAttribute('aria-checked') === 'true' || null"),
            "true");
  counter.pump(std::chrono::milliseconds(3000), [&] { return counter.count("note.pinned") > 0; });
  EXPECT_EQ(counter.count("note.pinned"), 1u);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       stored_setting(data_dir_, "dockPins").find(id) == std::string::npos &&
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
  }
  EXPECT_NE(stored_setting(data_dir_, "dockPins").find(id), std::string::npos);
  const std::string pinned = dock_sends("note.pinned", "{}");
  EXPECT_NE(pinned.find("Call the plumber"), std::string::npos) << pinned;
  snap_themes("link-dock-switch");
  EXPECT_EQ(ui_errors(), std::vector<std::string>{});
}

// Types "/mail" into the page's empty paragraph and takes the entry with Enter.
TEST_F(LinkE2e, SendWithVellMailHandsThePagesMarkdownOverAndStartsMailWhenItIsNotRunning) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path record = root_ / "mail-record";
  std::vector<std::string> serve = {program("mail").string(), "serve", "mail", "ok",
                                    record.string()};
  std::vector<char*> argv;
  for (std::string& a : serve) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t mail = 0;
  ASSERT_EQ(posix_spawn(&mail, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !fs::exists(record.string() + ".ready") && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
  }

  JsonValue made = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const v = window.vellApp;
    const space = v.app.spaces.find((s) => s.kind === 'personal');
    (async () => {
      const nb = await v.ac('create_page', { parent: { t: 'space', id: space.id }, title: 'Home',
                                             after: null, icon: null, blocks: null });
      const id = await v.ac('create_page', { parent: { t: 'page', id: nb }, title: 'Rent',
                                             after: null, icon: null,
                                             blocks: [{ t: 'p', text: [] }] });
      v.openPage(id);
      return id;
    })().then(done, (e) => done({ error: String(e.message ?? e) }));
  )JS");
  const std::string page(made.str_or(""));
  ASSERT_FALSE(page.empty()) << json_to_vec(made);
  ASSERT_TRUE(app_.click_when_there(".blocks [data-block]"));
  ASSERT_TRUE(type("Pay the rent"));
  ASSERT_TRUE(app_.press({keys::kEnter}));
  const auto send = [&] {
    if (!type("/mail")) return false;
    if (app_.wait_for("document.querySelector('.imenu .bi.hot')?.textContent.includes('" +
                      catalogue_text("en", "n10_slash_mail") + "') || null") != "true") {
      return false;
    }
    return app_.press({keys::kEnter});
  };
  ASSERT_TRUE(send());

  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       line.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    line = read_text(record);
  }
  auto message = json_from_slice(line);
  ASSERT_TRUE(message) << line;
  EXPECT_EQ(field(*message, "action"), R"("mail.compose")");
  const JsonValue* attachments =
      message->get("payload") ? message->get("payload")->get("attachments") : nullptr;
  ASSERT_TRUE(attachments && attachments->as_array() && attachments->as_array()->size() == 1)
      << line;
  const fs::path copy(attachments->at(0)->get("path")->str_or(""));
  // In the transit folder, in the sub-folder named by the message, the page as Markdown.
  EXPECT_EQ(copy.parent_path(), link_dir_ / "link" / message->get("id")->str_or(""));
  const std::string md = read_text(copy);
  EXPECT_TRUE(md.find("Rent") != std::string::npos && md.find("Pay the rent") != std::string::npos)
      << md;
  snap_themes("link-sent-to-mail");

  // Mail stopped: its program is started with the message file.
  kill(mail, SIGTERM);
  waitpid(mail, nullptr, 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(app_.click_when_there(".blocks [data-block]"));
  ASSERT_TRUE(app_.press({kEnd}));
  ASSERT_TRUE(app_.press({keys::kEnter}));
  ASSERT_TRUE(send());
  std::string launched;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       launched.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    launched = read_text(root_ / "launched");
  }
  EXPECT_NE(launched.find("--link"), std::string::npos) << launched;
  EXPECT_NE(launched.find((link_dir_ / "link").string()), std::string::npos) << launched;
  EXPECT_EQ(ui_errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vell::e2e
