// What the database screens' window tests share: database commands from the test, values read
// back through `db_row`, and drags with real pointer actions.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/e2e/frame_fixture.hpp"

namespace vell::e2e {

class DatabaseFixture : public FrameFixture {
 protected:
  using Point = std::pair<int64_t, int64_t>;

  // The text of a JSON string answer; empty for anything else.
  static std::string unquote(const std::string& json) {
    JsonValue v = parse(json);
    return v.is_string() ? std::string(*v.as_string()) : std::string();
  }
  // One `db_op` record (JSON text); the answer.
  JsonValue db_op(const std::string& record) { return ac("db_op", R"({"op":)" + record + "}"); }
  // A full-page database in the personal space with its title property "Name"; its id.
  std::string make_db(const std::string& title) {
    JsonValue space = app_.execute("return window.vellApp.personalSpace()?.id ?? null;");
    if (!space.is_string()) return {};
    return unquote(json_to_vec(db_op(R"({"op":"create","parent":{"t":"space","id":")" +
                                     std::string(*space.as_string()) + R"("},"title":")" + title +
                                     R"(","inline":false,"titleProp":"Name","viewName":"Table"})")));
  }
  // A property of `type` named `name`; its id.
  std::string add_prop(const std::string& db, const std::string& name, const std::string& type) {
    return unquote(json_to_vec(db_op(R"({"op":"addProp","db":")" + db + R"(","name":")" + name +
                                     R"(","type":")" + type + R"("})")));
  }
  // An option of a select property; its id.
  std::string add_option(const std::string& db, const std::string& prop, const std::string& name,
                         const std::string& color = "blue") {
    return unquote(json_to_vec(db_op(R"({"op":"setOption","db":")" + db + R"(","prop":")" + prop +
                                     R"(","option":{"id":"","name":")" + name + R"(","color":")" +
                                     color + R"(","k":""}})")));
  }
  // A row with the title `title` and the values (JSON object text); its id.
  std::string add_row(const std::string& db, const std::string& title,
                      const std::string& values = "{}") {
    const std::string row = unquote(json_to_vec(
        db_op(R"({"op":"addRow","db":")" + db + R"(","title":"","values":)" + values + "}")));
    db_op(R"({"op":"setValue","row":")" + row + R"(","prop":"title","value":{"text":[{"t":")" +
          title + R"("}]}})");
    return row;
  }
  // One cell value of a row as `db_row` answers it, as JSON text.
  std::string cell(const std::string& row, const std::string& prop) {
    JsonValue r = ac("db_row", R"({"row":")" + row + R"("})");
    const JsonValue* values = r.get("row") != nullptr ? r.get("row")->get("values") : nullptr;
    const JsonValue* v = values != nullptr ? values->get(prop) : nullptr;
    return v != nullptr ? json_to_vec(*v) : std::string("null");
  }
  std::string wait_cell(const std::string& row, const std::string& prop, const std::string& want) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      seen = cell(row, prop);
      if (seen == want) break;
    }
    return seen;
  }
  // Chooses a new view of the type named `label` from the "+" (titled `add`) beside the tabs.
  void add_view(const std::string& label, const std::string& add = "Add a view") {
    // The tabs scroll sideways once there are many: the button is brought in.
    const std::string button = ".dbp .nb-tools [title=\"" + add + "\"]";
    app_.execute("document.querySelector(arguments[0])?.scrollIntoView({ inline: 'nearest' });",
                 JsonArray{JsonValue(button)});
    ASSERT_TRUE(app_.click(button));
    ASSERT_EQ(app_.wait_for("document.querySelector('[role=menuitem]') !== null", std::chrono::seconds(5)),
              "true");
    JsonValue clicked = app_.execute(R"JS(
      const item = [...document.querySelectorAll('[role=menuitem]')].find(
        (b) => b.querySelector('.lbl')?.textContent === arguments[0]);
      return item ? (item.click(), true) : false;
    )JS",
                                     JsonArray{JsonValue(label)});
    ASSERT_EQ(json_to_vec(clicked), "true") << label;
    ASSERT_EQ(app_.wait_for("document.querySelector('.dbp .vtab.on')?.textContent.trim() === '" +
                                label + "' || null",
                            std::chrono::seconds(10)),
              "true");
  }
  // The middle of the element `css` in the viewport, moved by `dx`, `dy`.
  Point centre(const std::string& css, int64_t dx = 0, int64_t dy = 0) {
    JsonValue at = app_.execute(
        "const e = document.querySelector(arguments[0]); if (!e) return null;"
        " const r = e.getBoundingClientRect();"
        " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
        JsonArray{JsonValue(css)});
    const JsonArray* v = at.as_array();
    return {(v ? (*v)[0].as_i64().value_or(0) : 0) + dx, (v ? (*v)[1].as_i64().value_or(0) : 0) + dy};
  }
  // A press at `from`, a few small moves, a move to `to` and the release, with the real mouse.
  bool drag(Point from, Point to) {
    auto move = [](Point p, int ms) {
      return R"({"type":"pointerMove","duration":)" + std::to_string(ms) +
             R"(,"origin":"viewport","x":)" + std::to_string(p.first) + R"(,"y":)" +
             std::to_string(p.second) + "}";
    };
    const Point mid{(from.first + to.first) / 2, (from.second + to.second) / 2};
    return app_.perform(JsonArray{parse(
        R"({"type":"pointer","id":"mouse","parameters":{"pointerType":"mouse"},"actions":[)" +
        move(from, 0) + R"(,{"type":"pointerDown","button":0},)" +
        move({from.first + 4, from.second + 6}, 100) + "," + move(mid, 200) + "," + move(to, 200) +
        "," + move(to, 100) + R"(,{"type":"pointerUp","button":0}]})")});
  }
};

}  // namespace vell::e2e
