// The profile photo editor in the real executable: a picture the back end previews, framed with
// a real drag and real keys, saved as the crop the back end then cuts; and every way out of it.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>

#include "desktop/tests/fake_portal.hpp"
#include "engine/testing/picture_writers.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::field;
using e2e::parse;

constexpr std::string_view kEscape = "\xee\x80\x8c";  // U+E00C

class AvatarE2e : public e2e::FrameFixture {
 protected:
  // The picture reaches the back end as the user's pick: the desktop's dialog, here a fake
  // portal on the test's bus, answers it (the avatar commands read no other path).
  void SetUp() override {
    FrameFixture::SetUp();
    if (IsSkipped()) return;
    portal_.emplace(3);
    ASSERT_TRUE(portal_->owned()) << "another portal holds the name on this bus";
  }
  static std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    return out;
  }
  void pick(const std::filesystem::path& path) {
    portal_->set_chooser_answer({0, {file_uri(path)}});
    JsonValue answer = app_.execute_async(R"JS(
      const [done] = arguments;
      window.vellApp.callCommand('pick_paths', { req: { kind: 'open', purpose: 'avatar', title: 'Foto' } })
        .then(done, (e) => done({ error: String(e?.message ?? e) }));
    )JS");
    ASSERT_EQ(json_to_vec(answer), json_to_vec(JsonValue(JsonArray{JsonValue(path.string())})));
  }
  std::optional<testing::FakePortal> portal_;

  // A 1000 x 500 JPEG, blue on the left half and orange on the right, each shaded from top
  // to bottom, so a picture of the editor shows where the crop sits.
  std::filesystem::path write_picture() {
    const std::vector<uint8_t> jpeg = testing::jpeg_rows(1000, 500, [](uint32_t y, uint8_t* row) {
      for (uint32_t x = 0; x < 1000; ++x) {
        const auto shade = static_cast<uint8_t>(60 + y * 150 / 500);
        row[x * 3 + 0] = x < 500 ? 30 : shade;
        row[x * 3 + 1] = x < 500 ? shade / 2 : 120;
        row[x * 3 + 2] = x < 500 ? shade : 20;
      }
    });
    const std::filesystem::path path = root_ / "retrato.jpg";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    return path;
  }

  // Shows the editor over the window with the back end's preview of `path`; the preview.
  JsonValue show_editor(const std::filesystem::path& path) {
    pick(path);
    JsonValue preview = app_.execute_async(R"JS(
      const [path, done] = arguments;
      const a = window.vellApp;
      window.avatarOutcome = null;
      a.ac('avatar_preview', { path }).then((p) => {
        a.showAvatarEditor(p).then((outcome) => (window.avatarOutcome = outcome));
        done({ w: p.w, h: p.h, data: p.url.startsWith('data:image/jpeg;base64,') });
      }, (e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                                           JsonArray{JsonValue(path.string())});
    EXPECT_EQ(app_.wait_for(R"JS(
      (() => {
        const img = document.querySelector('[data-testid="avatar-editor"] .view img');
        return img && img.complete && img.naturalWidth > 0 ? true : null;
      })()
    )JS"),
              "true");
    return preview;
  }

  // The picture's place in the view: its drawn width and its shift, in screen pixels.
  JsonValue drawn() {
    return app_.execute(R"JS(
      const img = document.querySelector('[data-testid="avatar-editor"] .view img');
      const m = new DOMMatrixReadOnly(getComputedStyle(img).transform);
      return { w: Math.round(img.getBoundingClientRect().width), x: Math.round(m.m41), y: Math.round(m.m42) };
    )JS");
  }

  // A real press at the middle of `css`, a move by (dx, dy) in two steps, and the release.
  bool drag(std::string_view css, int dx, int dy) {
    const std::string element = app_.find(css);
    if (element.empty()) return false;
    JsonArray steps{parse(R"({"type":"pointerMove","duration":0,"x":0,"y":0,"origin":{")" +
                          std::string(e2e::kElementKey) + R"(":")" + element + R"("}})"),
                    parse(R"({"type":"pointerDown","button":0})")};
    for (int half = 0; half < 2; ++half) {
      steps.push_back(parse(R"({"type":"pointerMove","duration":0,"origin":"pointer","x":)" +
                            std::to_string(dx / 2) + R"(,"y":)" + std::to_string(dy / 2) + "}"));
    }
    steps.push_back(parse(R"({"type":"pointerUp","button":0})"));
    return app_.perform(JsonArray{parse(R"({"type":"pointer","id":"mouse",)"
                                        R"("parameters":{"pointerType":"mouse"},"actions":)" +
                                        json_to_vec(JsonValue(std::move(steps))) + "}")});
  }

  // A real click at a point of the window.
  bool click_at(int x, int y) {
    return app_.perform(JsonArray{
        parse(R"({"type":"pointer","id":"mouse","parameters":{"pointerType":"mouse"},"actions":[)"
              R"({"type":"pointerMove","duration":0,"origin":"viewport","x":)" +
              std::to_string(x) + R"(,"y":)" + std::to_string(y) +
              R"(},{"type":"pointerDown","button":0},{"type":"pointerUp","button":0}]})")});
  }

  std::string outcome() { return app_.wait_for("window.avatarOutcome", 10s); }
};

TEST_F(AvatarE2e, ADragAndKeysFrameTheCropThatIsSavedAsTheProfilePhoto) {
  LAUNCH({}, {"VELL_FILE_DIALOG=portal"});
  wait_window();
  const std::filesystem::path path = write_picture();
  JsonValue preview = show_editor(path);
  ASSERT_EQ(field(preview, "w"), "1000") << json_to_vec(preview);
  ASSERT_EQ(field(preview, "h"), "500");
  EXPECT_EQ(field(preview, "data"), "true");

  // The shorter side fills the 280-pixel view, the middle of the picture in its middle.
  JsonValue at = drawn();
  EXPECT_EQ(field(at, "w"), "560") << json_to_vec(at);
  EXPECT_EQ(field(at, "x"), "-140");
  EXPECT_EQ(field(at, "y"), "0");

  // The picture follows the pointer: 100 pixels to the left shows more of its right half.
  ASSERT_TRUE(drag(R"([data-testid="avatar-editor"] .view)", -100, 0));
  at = drawn();
  EXPECT_EQ(field(at, "x"), "-240") << json_to_vec(at);
  EXPECT_EQ(field(at, "y"), "0");
  // The press gave the view the keys: an arrow moves the centre a twentieth of the crop, "+"
  // zooms in.
  ASSERT_EQ(app_.wait_for(R"(document.activeElement?.getAttribute('role') === 'application')", 5s),
            "true");
  ASSERT_TRUE(e2e::tap_keys(app_, {std::string(e2e::keys::kArrowRight), "+"}));
  ASSERT_EQ(app_.wait_for(R"JS(
    Number(document.querySelector('[data-testid="avatar-editor"] input[type="range"]').value) > 1.1
  )JS",
                          5s),
            "true");
  snap("avatar-editor.png");
  ASSERT_TRUE(app_.click(R"([data-testid="avatar-save"])"));
  JsonValue saved = parse(outcome());
  ASSERT_EQ(field(saved, "k"), R"("save")") << json_to_vec(saved);
  EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="avatar-editor"]'))", 5s),
            "true");
  // Centre 500 + 100 / 0.56 + 25 = 703.57 and 250, crop side 500 / 1.15: fractions of the width.
  const JsonValue* crop = saved.get("crop");
  ASSERT_NE(crop, nullptr);
  const double side = 500.0 / 1.15;
  const double cx = 500.0 + 100.0 / 0.56 + 25.0;
  EXPECT_NEAR(crop->get("x")->as_f64().value_or(-1), (cx - side / 2) / 1000, 1e-3);
  EXPECT_NEAR(crop->get("y")->as_f64().value_or(-1), (250 - side / 2) / 1000, 1e-3);
  EXPECT_NEAR(crop->get("size")->as_f64().value_or(-1), side / 1000, 1e-6);

  // The back end cuts that square and keeps it as the account's photo.
  JsonValue set = ac("avatar_set", R"({"path":)" + json_to_vec(JsonValue(path.string())) +
                                       R"(,"crop":)" + json_to_vec(*crop) + "}");
  EXPECT_EQ(set.get("error"), nullptr) << json_to_vec(set);
  JsonValue view = ac("avatars_view", "{}");
  const JsonObject* users = view.as_object();
  ASSERT_NE(users, nullptr) << json_to_vec(view);
  ASSERT_EQ(users->size(), 1u) << json_to_vec(view);
  const JsonValue& mine = users->begin()->second;
  EXPECT_EQ(std::string(mine.get("h")->str_or("")).size(), 64u) << json_to_vec(mine);
  ASSERT_NE(mine.get("large"), nullptr);
  EXPECT_FALSE(mine.get("large")->is_null());
  EXPECT_TRUE(ui_errors().empty());
}

TEST_F(AvatarE2e, EscapeCancelTheScrimAndChooseAnotherEachLeaveTheEditor) {
  LAUNCH({}, {"VELL_FILE_DIALOG=portal"});
  wait_window();
  const std::filesystem::path path = write_picture();
  struct Case {
    const char* way;
    const char* want;
  };
  for (const Case& c : {Case{"escape", "cancel"}, Case{"cancel", "cancel"}, Case{"scrim", "cancel"},
                        Case{"other", "other"}}) {
    SCOPED_TRACE(c.way);
    show_editor(path);
    const std::string way = c.way;
    if (way == "escape") {
      // Escape anywhere in the layer, here with the slider focused.
      ASSERT_TRUE(app_.click(R"([data-testid="avatar-editor"] input[type="range"])"));
      ASSERT_TRUE(e2e::tap_keys(app_, {std::string(kEscape)}));
    } else if (way == "cancel") {
      ASSERT_TRUE(app_.click(R"([data-testid="avatar-editor"] .buttons .btn.secondary)"));
    } else if (way == "scrim") {
      ASSERT_TRUE(click_at(8, 8));
    } else {
      ASSERT_TRUE(app_.click(R"([data-testid="avatar-editor"] .buttons .btn.subtle)"));
    }
    EXPECT_EQ(outcome(), R"({"k":")" + std::string(c.want) + R"("})");
    EXPECT_EQ(app_.wait_for(R"(!document.querySelector('[data-testid="avatar-editor"]'))", 5s),
              "true");
  }
  // Nothing was saved.
  JsonValue view = ac("avatars_view", "{}");
  ASSERT_NE(view.as_object(), nullptr) << json_to_vec(view);
  EXPECT_TRUE(view.as_object()->empty()) << json_to_vec(view);
}

}  // namespace
}  // namespace vell
