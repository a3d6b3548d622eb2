// File dialogs in the real executable with VELL_FILE_DIALOG=portal: GTK hands every chooser to
// the desktop portal, here a fake org.freedesktop.portal.FileChooser on the test's private
// session bus that records each request and answers it as a user would (files chosen, or
// cancelled). `pick_paths` answers what the portal chose.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "desktop/tests/fake_portal.hpp"
#include "engine/testing/picture_writers.hpp"
#include "engine/testing/update_feeds.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::field;
using e2e::parse;
namespace fs = std::filesystem;

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

class FileDialogE2e : public e2e::FrameFixture {
 protected:
  void SetUp() override {
    FrameFixture::SetUp();
    if (IsSkipped()) return;
    portal_.emplace(3);
    ASSERT_TRUE(portal_->owned()) << "another portal holds the name on this bus";
    docs_ = root_ / "Docs";
    downloads_ = root_ / "Downloads";
    fs::create_directories(docs_);
    fs::create_directories(downloads_);
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"" << docs_.string() << "\"\nXDG_DOWNLOAD_DIR=\""
        << downloads_.string() << "\"\n";
  }

  void launch_with_portal() {
    launch({}, {"VELL_FILE_DIALOG=portal", "XDG_CONFIG_HOME=" + (root_ / "config").string()});
  }

  // `pick_paths` as the page calls it; the answer as JSON text.
  std::string pick(std::string_view req) {
    JsonValue answer = app_.execute_async(R"JS(
      const [req, done] = arguments;
      window.vellApp.callCommand('pick_paths', { req: JSON.parse(req) })
        .then(done, (e) => done({ error: String(e?.message ?? e) }));
    )JS",
                                          JsonArray{JsonValue(std::string(req))});
    return json_to_vec(answer);
  }

  // A new page of a heading and an empty paragraph, opened in the window; its id.
  std::string open_page_with_an_empty_paragraph(const std::string& title) {
    JsonValue made = app_.execute_async(R"JS(
      const [title, done] = arguments;
      const v = window.vellApp;
      const space = v.app.spaces.find((s) => s.kind === 'personal');
      v.ac('create_page', { parent: { t: 'space', id: space.id }, title, after: null, icon: null,
                            blocks: [{ t: 'h1', text: [{ t: 'Heading' }] }, { t: 'p', text: [] }] })
        .then((id) => { v.openPage(id); done(id); }, (e) => done({ error: String(e?.message ?? e) }));
    )JS",
                                        JsonArray{JsonValue(title)});
    EXPECT_TRUE(made.is_string()) << json_to_vec(made);
    if (app_.wait_for("document.querySelectorAll('.blocks [data-bid]').length === 2") != "true") {
      ADD_FAILURE() << "the page's two blocks never showed";
      return "";
    }
    return std::string(made.str_or(""));
  }

  std::optional<testing::FakePortal> portal_;
  fs::path docs_;
  fs::path downloads_;
};

TEST_F(FileDialogE2e, PickPathsAnswersWhatThePortalChose) {
  launch_with_portal();
  if (IsSkipped() || HasFatalFailure()) return;
  wait_window();
  if (HasFatalFailure()) return;
  const fs::path a = docs_ / "a.md";
  const fs::path b = docs_ / "b c.TXT";
  struct Case {
    std::string req;
    testing::FakePortal::ChooserAnswer answer;
    std::string paths;  // the command's answer
    std::string method;
    bool multiple;
    bool directory;
    std::string current_name;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    fs::path current_folder;  // the purpose's folder
  } cases[] = {
      {R"({"kind":"open","purpose":"attach","title":"Adjuntar","multiple":true,
           "filterName":"Texto","extensions":["md","TXT"]})",
       {0, {file_uri(a), file_uri(b)}},
       json_to_vec(JsonValue(JsonArray{JsonValue(a.string()), JsonValue(b.string())})),
       "OpenFile",
       true,
       false,
       "",
       {{"Texto", {"*.md", "*.MD", "*.txt", "*.TXT"}}},
       docs_},
      // Cancelled: no path.
      {R"({"kind":"open","purpose":"attach","title":"Adjuntar"})",
       {1, {}},
       "[]",
       "OpenFile",
       false,
       false,
       "",
       {},
       docs_},
      {R"({"kind":"save","purpose":"save","title":"Guardar","name":"report.pdf","multiple":true})",
       {0, {file_uri(downloads_ / "report.pdf")}},
       json_to_vec(JsonValue(JsonArray{JsonValue((downloads_ / "report.pdf").string())})),
       "SaveFile",
       false,
       false,
       "report.pdf",
       {},
       downloads_},
      {R"({"kind":"folder","purpose":"attach","title":"Carpeta","multiple":true})",
       {0, {file_uri(docs_)}},
       json_to_vec(JsonValue(JsonArray{JsonValue(docs_.string())})),
       "OpenFile",
       false,
       true,
       "",
       {},
       docs_},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req);
    portal_->set_chooser_answer(c.answer);
    // GTK 3 hands back the portal's choice last first; the order is not the page's to rely on.
    JsonValue got = parse(pick(c.req));
    if (JsonArray* list = got.as_array()) {
      std::sort(list->begin(), list->end(),
                [](const JsonValue& x, const JsonValue& y) { return x.str_or("") < y.str_or(""); });
    }
    EXPECT_EQ(json_to_vec(got), c.paths);
    auto calls = portal_->chooser_calls();
    ASSERT_EQ(calls.size(), seen + 1);
    const auto& call = calls[seen++];
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.title, parse(c.req).get("title")->str_or(""));
    EXPECT_EQ(call.multiple, c.multiple);
    EXPECT_EQ(call.directory, c.directory);
    EXPECT_TRUE(call.modal);
    EXPECT_EQ(call.current_name, c.current_name);
    EXPECT_EQ(call.filters, c.filters);
    // The dialog is the main window's: GTK names it by its X11 window.
    EXPECT_TRUE(call.parent.starts_with("x11:")) << call.parent;
    EXPECT_EQ(fs::path(call.current_folder), c.current_folder);
  }
  EXPECT_TRUE(ui_errors().empty());
}

// A voice note the page could not store (its page was deleted while it was recorded) is kept:
// "Save a copy…" saves the recording to the file picked in the desktop's dialog.
TEST_F(FileDialogE2e, AVoiceNoteThatCouldNotBeStoredIsSavedToAPickedFile) {
  launch_with_portal();
  if (IsSkipped() || HasFatalFailure()) return;
  wait_window();
  if (HasFatalFailure()) return;
  const std::string page = open_page_with_an_empty_paragraph("Gone");
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(app_.click(".blocks .blk:nth-child(2) [data-block]"));
  // The keys go where the caret is: it is in the clicked paragraph first.
  ASSERT_EQ(app_.wait_for("document.activeElement === "
                          "document.querySelector('.blocks .blk:nth-child(2) [data-block]')",
                          10s),
            "true");
  ASSERT_TRUE(type("/voice"));
  ASSERT_EQ(
      app_.wait_for("document.querySelector('.imenu .bi.hot')?.textContent.includes('Voice note')"),
      "true")
      << json_to_vec(app_.execute(R"JS(
           return { text: document.querySelector('.blocks .blk:nth-child(2)')?.textContent,
                    hot: document.querySelector('.imenu .bi.hot')?.textContent ?? null };
         )JS"));
  ASSERT_TRUE(app_.press({"\xee\x80\x87"}));  // Enter
  // Two seconds at least: a recording stopped just past its first second can stay under the
  // size the check below asks of it.
  ASSERT_EQ(app_.wait_for("document.querySelector('.recbar .rtime')?.textContent >= '0:02'"),
            "true");
  JsonValue gone = app_.execute_async(R"JS(
    const [id, done] = arguments;
    const v = window.vellApp;
    v.ac('trash_page', { id }).then(() => v.ac('delete_forever', { id }))
      .then(() => done(true), (e) => done(String(e?.message ?? e)));
  )JS",
                                      JsonArray{JsonValue(page)});
  ASSERT_EQ(json_to_vec(gone), "true");
  ASSERT_TRUE(app_.click(".recbar .btn.primary"));  // Done
  // Kept, with the ways out.
  ASSERT_EQ(app_.wait_for("[...document.querySelectorAll('.recbar button')].map((b) => "
                          "b.textContent).join('|') === 'Try again|Save a copy…|Discard'"),
            "true")
      << json_to_vec(
             app_.execute("return document.querySelector('.recbar')?.textContent ?? null;"));
  const fs::path dest = downloads_ / "kept.m4a";
  portal_->set_chooser_answer({0, {file_uri(dest)}});
  ASSERT_TRUE(app_.click(".recbar button:nth-of-type(2)"));
  // The copy appears before all its bytes are written: wait for them too.
  std::error_code size_error;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (!fs::exists(dest) || fs::file_size(dest, size_error) <= 1000u) &&
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
  }
  ASSERT_TRUE(fs::exists(dest));
  auto calls = portal_->chooser_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "SaveFile");
  EXPECT_TRUE(calls.back().current_name.starts_with("Voice note.")) << calls.back().current_name;
  // The recording's bytes: an MP4 or WebM or Ogg file of some size, never a list of numbers.
  std::ifstream in(dest, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 1000u);
  EXPECT_TRUE(bytes.substr(4, 4) == "ftyp" || bytes.starts_with("\x1a\x45\xdf\xa3") ||
              bytes.starts_with("OggS"))
      << bytes.substr(0, 16);
  EXPECT_EQ(app_.wait_for("!!document.querySelector('.recbar')"), "true");
}

// "/file" in a page: the files chosen in the desktop's dialog become the page's attachments and
// blocks in the empty paragraph's place, stored with the files' own bytes.
TEST_F(FileDialogE2e, FilesPickedFromTheInsertMenuBecomeThePagesAttachmentBlocks) {
  launch_with_portal();
  if (IsSkipped() || HasFatalFailure()) return;
  wait_window();
  if (HasFatalFailure()) return;
  const fs::path notes = docs_ / "notas de viaje.txt";
  const std::string notes_text = "Roma, día 1\n";
  std::ofstream(notes, std::ios::binary) << notes_text;
  const std::vector<uint8_t> photo = testing::png_bytes(5, 3, {30, 90, 200, 255});
  const fs::path photo_path = docs_ / "foto.png";
  std::ofstream(photo_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(photo.data()),
             static_cast<std::streamsize>(photo.size()));

  const std::string page = open_page_with_an_empty_paragraph("Viaje");
  ASSERT_FALSE(page.empty());

  portal_->set_chooser_answer({0, {file_uri(notes), file_uri(photo_path)}});
  ASSERT_TRUE(app_.click(".blocks .blk:nth-child(2) [data-block]"));
  ASSERT_TRUE(type("/file"));
  ASSERT_EQ(app_.wait_for("document.querySelector('.imenu .bi.hot')?.textContent.includes('File')"),
            "true");
  ASSERT_TRUE(app_.press({"\xee\x80\x87"}));  // Enter
  // Two attachment blocks where the empty paragraph was, the picture drawn at its own size.
  ASSERT_EQ(app_.wait_for("document.querySelectorAll('.blocks [data-bid]').length === 3 && "
                          "document.querySelector('.blocks img')?.naturalWidth === 5"),
            "true")
      << json_to_vec(app_.execute("return document.querySelector('.blocks')?.innerText ?? null;"));

  auto calls = portal_->chooser_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "OpenFile");
  EXPECT_TRUE(calls.back().multiple);
  EXPECT_TRUE(calls.back().modal);

  // What the back end stored: both files by name and content, one block each, in pick order.
  JsonValue got = app_.execute_async(R"JS(
    const [id, done] = arguments;
    window.vellApp.ac('page_get', { id }).then((view) => {
      const atts = Object.values(view.atts ?? {}).map((r) => [r.name, r.sha256]).sort();
      const blocks = (view.roots ?? []).map((b) => view.blocks[b]?.t);
      done({ atts, blocks, local: (view.localAtts ?? []).length });
    }, (e) => done({ error: String(e?.message ?? e) }));
  )JS",
                                     JsonArray{JsonValue(page)});
  EXPECT_EQ(field(got, "atts"),
            R"([["foto.png",")" +
                testing::sha256_hex_of(
                    std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())) +
                R"("],["notas de viaje.txt",")" + testing::sha256_hex_of(notes_text) + R"("]])");
  EXPECT_EQ(field(got, "local"), "2");
  const std::string blocks = field(got, "blocks");
  EXPECT_TRUE(blocks == R"(["h1","file","image"])" || blocks == R"(["h1","image","file"])")
      << blocks;
  EXPECT_TRUE(ui_errors().empty());
}

}  // namespace
}  // namespace vell
