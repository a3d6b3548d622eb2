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

}  // namespace
}  // namespace vell
