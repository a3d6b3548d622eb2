// The retype of a property on a real workspace: rows converted and committed, and a storage
// failure at the third row leaving the property and every row as they were.
#include <gtest/gtest.h>

#include "engine/repo/db_op.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// Creates a database with one added property and four rows through JSON requests, then retypes the
// property with db_change_type and reads back the schema and the stored cells. SetUpDb has to run
// first in a test, because it fills db_, prop_ and rows_, which type_now and the checks rely on.
class DbRetypeTest : public RepoTest {
 protected:
  std::string id_of(const std::string& json) {
    auto r = db_op_dispatch(repo(), J(json));
    EXPECT_TRUE(r && r->is_string()) << json << ": " << (r ? "" : r.error());
    return r && r->is_string() ? *r->as_string() : std::string();
  }
  // addProp names no type, so the property starts as text. The first row holds two names, and
  // "red" and "Green" repeat them in another case.
  void SetUpDb() {
    db_ = id_of(R"({"op":"create","parent":{"t":"space","id":")" + repo().personal_space +
                R"("}})");
    prop_ = id_of(R"({"op":"addProp","db":")" + db_ + R"(","name":"Tags"})");
    for (std::string_view text : {"Red, green", "blue", "red", "Green"}) {
      rows_.push_back(id_of(R"({"op":"addRow","db":")" + db_ + R"(","values":{")" + prop_ +
                            R"(":{"text":")" + std::string(text) + R"("}}})"));
    }
  }
  // An empty result means the property is missing, which differs from the "no schema" answer for
  // an unreadable database.
  std::string type_now() {
    ensure_db_projection(repo());
    auto s = load_db_schema(repo(), db_);
    if (!s) return "no schema";
    for (const PropDef& p : s->props) {
      if (p.id == prop_) return p.type;
    }
    return {};
  }
  std::string db_;
  std::string prop_;
  std::vector<std::string> rows_;
};

TEST_F(DbRetypeTest, TextBecomesMultiSelectInEveryRow) {
  SetUpDb();
  auto done = db_change_type(repo(), db_, prop_, "multi_select", {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(type_now(), "multi_select");
  auto s = load_db_schema(repo(), db_);
  const PropDef& p = s->props.back();
  // Five names in the four texts become three options, because names differing only in case share
  // one.
  ASSERT_EQ(p.options.size(), 3u);  // Red, green, blue
  for (const std::string& row : rows_) {
    StoredRow stored = db_row_stored_value(repo(), db_, row);
    EXPECT_FALSE(stored.cells.texts.contains(prop_)) << row;
    EXPECT_FALSE(stored.cells.members[prop_].empty()) << row;
  }
  // "Red, green" is split at the comma, so this row has two members.
  EXPECT_EQ(db_row_stored_value(repo(), db_, rows_[0]).cells.members[prop_].size(), 2u);
}

TEST_F(DbRetypeTest, AFailureAtTheThirdRowLeavesNothingConverted) {
  SetUpDb();
  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  // Only an update of the third row's doc aborts; updates of other docs pass the trigger.
  exec("CREATE TEMP TRIGGER fail_third BEFORE UPDATE ON doc WHEN NEW.id = '" + rows_[2] +
       "' BEGIN SELECT RAISE(ABORT, 'disco lleno'); END;");
  auto done = db_change_type(repo(), db_, prop_, "multi_select", {});
  ASSERT_FALSE(done);
  // Dropped before the second retype, which would otherwise hit the same abort.
  exec("DROP TRIGGER fail_third");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox);
  EXPECT_EQ(type_now(), "text");
  for (const std::string& row : rows_) {
    StoredRow stored = db_row_stored_value(repo(), db_, row);
    EXPECT_TRUE(stored.cells.texts.contains(prop_)) << row;
    EXPECT_TRUE(stored.cells.members[prop_].empty()) << row;
  }
  // What memory held was dropped: after a reopen the same holds, and the retype then works.
  reopen();
  EXPECT_EQ(type_now(), "text");
  for (const std::string& row : rows_) {
    EXPECT_TRUE(db_row_stored_value(repo(), db_, row).cells.texts.contains(prop_)) << row;
  }
  ASSERT_TRUE(db_change_type(repo(), db_, prop_, "multi_select", {}));
  EXPECT_EQ(type_now(), "multi_select");
}

}  // namespace
}  // namespace vell::testing
