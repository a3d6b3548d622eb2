// Database operations and queries through the shell's bridge (`window.vell.invoke`) in the real
// executable: a database made, given properties and rows, queried filtered, sorted and grouped;
// then the app is started again on the same data folder and the query answers the same.
//
// Needs a display (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

class DatabaseE2e : public e2e::FrameFixture {
 protected:
  // One command of the active account through the bridge; its answer, or {"error": text}.
  JsonValue invoke(const std::string& command, const std::string& args_json) {
    return app_.execute_async(R"JS(
      const [command, args, done] = arguments;
      window.vell.invoke(command, { account: window.vellApp.app.acct, ...args })
        .then((v) => done(v ?? null), (e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                              JsonArray{JsonValue(command), e2e::parse(args_json)});
  }
  // A `db_op` that answers an id.
  std::string made(const std::string& op_json) {
    JsonValue answer = invoke("db_op", R"({"op":)" + op_json + "}");
    EXPECT_TRUE(answer.is_string()) << op_json << " → " << json_to_vec(answer);
    return answer.is_string() ? std::string(*answer.as_string()) : std::string();
  }
  std::string personal_space() {
    JsonValue id = app_.execute("return window.vellApp.personalSpace()?.id ?? null;");
    EXPECT_TRUE(id.is_string()) << json_to_vec(id);
    return id.is_string() ? std::string(*id.as_string()) : std::string();
  }
  // The query's answer as the rows' titles and numbers, by group: what a board would draw.
  std::string grouped(const std::string& query_json) {
    JsonValue r = invoke("db_query", R"({"query":)" + query_json + "}");
    if (r.get("error") != nullptr) return json_to_vec(r);
    JsonValue shown = app_.execute(R"JS(
      const [r] = arguments;
      const title = (row) => row.title.map((s) => s.t).join('');
      const number = (row, id) => row.values[id]?.number ?? null;
      const num = r.db.props.find((p) => p.name === 'Horas').id;
      return {
        total: r.total,
        view: r.view && r.view.name,
        groups: (r.groups ?? []).map((g) => [g.key, g.count,
                                            g.rows.map((row) => [title(row), number(row, num)])]),
      };
    )JS",
                                   JsonArray{std::move(r)});
    return json_to_vec(shown);
  }
};

TEST_F(DatabaseE2e, OperationsAndAFilteredSortedGroupedQueryOutliveARestart) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;

  const std::string space = personal_space();
  const std::string db =
      made(R"({"op":"create","parent":{"t":"space","id":")" + space + R"("},"title":"Tareas"})");
  const std::string hours =
      made(R"({"op":"addProp","db":")" + db + R"(","name":"Horas","type":"number"})");
  const std::string done =
      made(R"({"op":"addProp","db":")" + db + R"(","name":"Hecha","type":"checkbox"})");
  ASSERT_FALSE(HasFailure());
  struct Row {
    const char* title;
    double hours;
    bool done;
  };
  // Two rows fall to the filter (under one hour), the rest form two groups of two.
  const Row rows[] = {{"Informe", 3, true},    {"Correo", 0.5, false}, {"Compra", 2, false},
                      {"Llamada", 0.25, true}, {"Viaje", 8, false},    {"Memoria", 5, true}};
  for (const Row& r : rows) {
    const std::string row = made(R"({"op":"addRow","db":")" + db + R"(","values":{")" + hours +
                                 R"(":{"number":)" + std::to_string(r.hours) + "}}}");
    // The title and the checkbox by `setValue`, as the table's cells write them.
    EXPECT_EQ(json_to_vec(invoke("db_op", R"({"op":{"op":"setValue","db":")" + db + R"(","row":")" +
                                              row + R"(","prop":"title","value":{"text":")" +
                                              r.title + R"("}}})")),
              "null");
    EXPECT_EQ(
        json_to_vec(invoke("db_op", R"({"op":{"op":"setValue","db":")" + db + R"(","row":")" + row +
                                        R"(","prop":")" + done + R"(","value":{"checkbox":)" +
                                        (r.done ? "true" : "false") + "}}}")),
        "null");
  }
  ASSERT_FALSE(HasFailure());

  const std::string query = R"({"db":")" + db + R"(","filter":{"prop":")" + hours +
                            R"(","op":"gt","v":1},"sorts":[{"prop":")" + hours +
                            R"(","dir":"desc"}],"group":{"prop":")" + done + R"("}})";
  const std::string before = grouped(query);
  EXPECT_EQ(before, R"({"total":4,"view":"Table","groups":[)"
                    R"(["false",2,[["Viaje",8],["Compra",2]]],)"
                    R"(["true",2,[["Memoria",5],["Informe",3]]]]})");

  // Quit (the session's end ends the app), start again on the same data folder.
  app_.stop();
  started_ = false;
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  EXPECT_EQ(grouped(query), before);
  // Nothing else came back with it: the database is one page of the space with six rows.
  JsonValue all = invoke("db_query", R"({"query":{"db":")" + db + R"("}})");
  EXPECT_EQ(e2e::field(all, "total"), "6");
}

}  // namespace
}  // namespace vell
