// Two replicas of one database: each makes random schema and cell edits through the document
// writers while the other does the same, their changes cross as remote commits in a random
// order (each document's changes in the order they were made), and at the end both hold the
// same schema, the same row registers, the same query answer, and projections equal to a
// rebuild.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <random>

#include "crdt/block_json.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// Plays the server between two repositories held in separate folders. Each edit drains the
// writer's outbox into the other side's inbox, and deliver_one later applies those changes in a
// shuffled order across documents. State is compared as text: dump renders what a reader would
// see, projection renders the SQL tables behind it. The database and its rows must exist, and
// replica 0 must be closed, before its folder is copied to make replica 1. Both inboxes have to be
// empty before the two dumps are compared.
DbQuery query_of(const std::string& db) {
  DbQuery q;
  q.db = db;
  return q;
}

std::string bytes(const JsonValue& v) {
  auto b = json_to_vec(v);
  return std::string(b.begin(), b.end());
}

class DbConvergeTest : public ::testing::Test {
 protected:
  // Replica 0 lives in a/acct and replica 1 in b/acct, so the parent of the second folder has to
  // be created before the copy.
  std::filesystem::path folder(int r) { return dir_.path() / (r == 0 ? "a" : "b") / "acct"; }
  void open(int r) {
    // Destroys the previous Repo first, so one folder is never held by two of them; references
    // obtained from rep(r) are dead from here on.
    reps_[r].reset();
    auto opened = repo_open(folder(r), std::nullopt, "Personal", clock_.fn());
    ASSERT_TRUE(opened) << opened.error();
    reps_[r].emplace(std::move(*opened));
  }
  Repo& rep(int r) { return *reps_[r]; }

  void edit(int r, const std::string& id, const std::function<void(PageEditor&)>& f) {
    auto done = repo_edit_doc(rep(r), DocTarget{id, "", "page"}, f);
    ASSERT_TRUE(done) << done.error();
    // What was written goes to the other replica's queue, as the server would pass it on.
    std::vector<int64_t> ids;
    // The id is noted before the item is moved into the queue. The target index 1 - r turns 0 into
    // 1 and 1 into 0.
    for (OutboxItem& item : syncstore_outbox_batch(rep(r), -1)) {
      ids.push_back(item.id);
      inbox_[1 - r].push_back(std::move(item));
    }
    // Acknowledged after queueing, so that the next edit's batch does not hand the same items over
    // a second time.
    ASSERT_TRUE(syncstore_ack_outbox(rep(r), ids));
  }
  // Delivers one waiting change to replica r: the oldest of a document picked at random.
  void deliver_one(int r, std::mt19937& rng) {
    std::deque<OutboxItem>& q = inbox_[r];
    if (q.empty()) return;
    // The draw is over items, so a document with more waiting changes is picked more often. With
    // A1, B1, A2 waiting, drawing index 2 picks A, and the search below then returns A1, which
    // keeps A's own order.
    const std::string doc = q[rng() % q.size()].doc_id;
    auto it =
        std::find_if(q.begin(), q.end(), [&](const OutboxItem& i) { return i.doc_id == doc; });
    // Built while the iterator is still valid; the erase below invalidates it.
    std::vector<RemoteChange> changes{RemoteChange{std::nullopt, it->change, rep(r).user_id, 0}};
    q.erase(it);
    auto applied = syncstore_apply_remote(rep(r), doc, changes);
    ASSERT_TRUE(applied) << applied.error();
  }

  // Rewrites one property record as the replica has it now.
  void change_prop(int r, const std::string& pid, const std::function<void(PropDef&)>& f) {
    // Starts from this replica's current schema and writes the whole record back, so concurrent
    // changes to one property compete as complete records. An id that is not in the schema writes
    // nothing.
    auto schema = load_db_schema(rep(r), db_);
    ASSERT_TRUE(schema);
    for (const PropDef& p : schema->props) {
      if (p.id != pid) continue;
      PropDef changed = p;
      f(changed);
      edit(r, db_, [&](PageEditor& e) {
        editor_set(e, crdt_path2("schema", pid), prop_record_json(changed));
      });
    }
  }

  // Everything a replica shows of the database, as one text.
  std::string dump(int r) {
    Repo& repo = rep(r);
    // Brings the tables up to date before the query runs; the later calls to projection rely on
    // this as well.
    ensure_db_projection(repo);
    std::string out;
    auto schema = load_db_schema(repo, db_);
    EXPECT_TRUE(schema);
    if (!schema) return out;
    out += "schema " + bytes(db_schema_dump(*schema)) + "\n";
    // Both replicas are walked in the order of rows_, so equal content gives equal text.
    for (const std::string& row : rows_) {
      auto doc = repo_checkout_doc(repo, row);
      // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the row is then
      // skipped and the dump goes on.
      EXPECT_TRUE(doc && *doc);
      if (!doc || !*doc) continue;
      // The values are extracted before the document is moved back into the repository; after the
      // check-in it must not be read.
      RowValues v = read_row_values(**doc);
      repo_checkin_doc(repo, row, std::move(**doc));
      out += "row " + row + "\n";
      for (const auto& [k, x] : v.values) out += "  " + k + "=" + bytes(x) + "\n";
      for (const auto& [k, m] : v.members) {
        out += "  " + k + " {";
        for (const std::string& id : m) out += id + ",";
        out += "}\n";
      }
      for (const auto& [k, t] : v.texts) {
        out += "  " + k + " " + bytes(JsonValue(rich_text_segments_to_json(t))) + "\n";
      }
    }
    auto answer = db_run_query(repo, query_of(db_));
    EXPECT_TRUE(answer);
    if (answer) out += "query " + bytes(query_result_dump(*answer, repo.db_cache.zone)) + "\n";
    return out;
  }
  std::string projection(int r) {
    // The explicit ordering makes the text independent of the order in which rows were inserted,
    // which differs between an incremental projection and a rebuilt one.
    return sql_rows_text(rep(r).conn,
                         "SELECT db_id, row_id, prop_id, ord, text_v, num_v, date_v, date_end, "
                         "sort_v FROM db_value WHERE db_id != '~stamp' ORDER BY row_id, prop_id, "
                         "ord") +
           sql_rows_text(rep(r).conn,
                         "SELECT db_id, prop_id, name, type, sort_key, cfg FROM db_prop ORDER BY "
                         "db_id, prop_id");
  }

  // Members are destroyed in reverse order, so the repositories go before the clock and the folder
  // they were opened with.
  TempDir dir_;
  TestClock clock_;
  std::optional<Repo> reps_[2];
  // Indexed by receiver: inbox_[0] holds what replica 0 has yet to apply.
  std::deque<OutboxItem> inbox_[2];
  std::string db_;
  std::vector<std::string> rows_;
};

TEST_F(DbConvergeTest, RandomConcurrentEditsConverge) {
  // Replica a makes the database and its rows; b starts as a copy of a with an actor of its own.
  open(0);
  auto make = [&](std::string_view title, ParentRef where) {
    auto id = repo_create_page_doc(rep(0), where, std::nullopt, std::nullopt,
                                   [&](PageEditor& editor, const NewPage& page) {
                                     edit_init_page_meta(editor, page, title, std::nullopt);
                                   });
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  };
  db_ = make("Tareas", ParentRef{ParentKind::Space, rep(0).personal_space});
  edit(0, db_, [&](PageEditor& e) {
    editor_set(e, crdt_path2("m", "db"), J(R"({"inline":false})"));
    editor_set(e, crdt_path2("schema", "title"), J(R"({"name":"Name","type":"title","k":"a0"})"));
    editor_set(e, crdt_path2("schema", "n"), J(R"({"name":"N","type":"number","k":"a1"})"));
    editor_set(e, crdt_path2("schema", "s"), J(R"({"name":"S","type":"select","k":"a2"})"));
    editor_set(e, crdt_path4("schema", "s", "opt", "o1"), J(R"({"name":"Uno","k":"a0"})"));
    // The relation points back at this same database, so the rollup sums N over sibling rows. A
    // row with N 5 related to one with N 7 has Sum 7, and its formula gives 5 * 2 + 7 = 17.
    editor_set(e, crdt_path2("schema", "r"),
               J(R"({"name":"R","type":"relation","k":"a3","cfg":{"db":")" + db_ + R"("}})"));
    editor_set(
        e, crdt_path2("schema", "sum"),
        J(R"({"name":"Sum","type":"rollup","k":"a4","cfg":{"rel":"r","prop":"n","fn":"sum"}})"));
    editor_set(e, crdt_path2("schema", "t"), J(R"({"name":"T","type":"text","k":"a5"})"));
    editor_set(e, crdt_path2("schema", "f"),
               J(R"({"name":"F","type":"formula","k":"a6","cfg":{"expr":"N * 2 + Sum"}})"));
    editor_set(e, crdt_path3("view", "v1", "name"), JsonValue("Tabla"));
    editor_set(e, crdt_path3("view", "v1", "k"), JsonValue("a0"));
  });
  for (int i = 0; i < 4; ++i)
    rows_.push_back(make("r" + std::to_string(i), ParentRef{ParentKind::Db, db_}));
  // Page creation does not go through edit, so its changes are still in the outbox. This empty
  // edit drains them; they are then dropped, because b receives that content with the copied
  // folder.
  edit(0, rows_[0], [](PageEditor&) {});
  inbox_[1].clear();
  // Closed before copying, so the files are not in use while they are read.
  reps_[0].reset();
  std::filesystem::create_directories(folder(1).parent_path());
  std::filesystem::copy(folder(0), folder(1), std::filesystem::copy_options::recursive);
  open(1);
  const ActorId a_actor = rep(1).actor;
  // The copy carries a's actor id. XOR with a nonzero constant is certain to change it, and the
  // second open(1) picks up the stored value.
  kv_set(rep(1).conn, "actor", actor_to_hex(a_actor ^ 0x5a5a5a5aull));
  open(1);
  open(0);
  ASSERT_NE(rep(0).actor, rep(1).actor);
  ASSERT_EQ(dump(0), dump(1));

  // A fixed seed lets a failing run be repeated.
  std::mt19937 rng(7);
  auto pick_row = [&] { return rows_[rng() % rows_.size()]; };
  for (int step = 0; step < 60; ++step) {
    const int r = static_cast<int>(rng() % 2);
    const int kind = static_cast<int>(rng() % 10);
    const std::string row = pick_row();
    const std::string tag = std::to_string(step);
    switch (kind) {
      case 0:
        edit(r, row, [&](PageEditor& e) {
          editor_set(e, crdt_path2("prop", "n"), JsonValue(static_cast<int>(rng() % 100)));
        });
        break;
      case 1:
        edit(r, row, [&](PageEditor& e) {
          // Each related row has a register of its own: two draws in three set it, the third
          // clears it.
          editor_set(e, crdt_path3("prop", "r", pick_row()),
                     rng() % 3 ? std::optional<JsonValue>(JsonValue(true)) : std::nullopt);
        });
        break;
      case 2:
        edit(r, row, [&](PageEditor& e) {
          // Draws o1 to o3 although just o1 exists at the start, so a row may name an option its
          // replica has not seen.
          editor_set(e, crdt_path2("prop", "s"), JsonValue("o" + std::to_string(1 + rng() % 3)));
        });
        break;
      case 3:
        edit(r, row,
             [&](PageEditor& e) { editor_insert_text(e, TextTarget::prop("t"), 0, "x" + tag); });
        break;
      case 4:  // rename a property
        // The formula text is not rewritten here, so its N may stop naming a property; both
        // replicas must still show the same result.
        change_prop(r, rng() % 2 ? "n" : "t", [&](PropDef& p) { p.name = "P" + tag; });
        break;
      case 5:  // a new option
        edit(r, db_, [&](PageEditor& e) {
          editor_set(e, crdt_path4("schema", "s", "opt", "o" + std::to_string(2 + rng() % 2)),
                     J(R"({"name":"Op)" + tag + R"(","k":"a)" + tag + R"("})"));
        });
        break;
      case 6:  // a new property, three of them sharing one position key
        edit(r, db_, [&](PageEditor& e) {
          // The id is unique to the step, but name and key repeat, so the dumps match only if ties
          // are ordered alike on both sides.
          editor_set(e, crdt_path2("schema", "x" + tag),
                     J(R"({"name":"X","type":"checkbox","k":"b0"})"));
        });
        break;
      case 7:  // the formula
        change_prop(r, "f", [&](PropDef& p) {
          p.cfg.insert("expr", JsonValue(std::string(rng() % 2 ? "Sum + 1" : "1 / 0")));
        });
        break;
      case 8:  // the view
        edit(r, db_, [&](PageEditor& e) {
          editor_set(e, crdt_path3("view", "v1", "name"), JsonValue("Vista " + tag));
        });
        break;
      default:
        // Delivers one to four changes. About nine steps in ten queue an edit and one in ten
        // delivers, so a backlog builds up and many edits are made without knowledge of each
        // other.
        for (int i = static_cast<int>(rng() % 4); i >= 0; --i) deliver_one(1 - r, rng);
        break;
    }
    // A failed ASSERT inside a helper leaves just that helper, so the test has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Ends because each call takes one item from a non-empty inbox and applying it adds none.
  while (!inbox_[0].empty() || !inbox_[1].empty()) {
    deliver_one(0, rng);
    deliver_one(1, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string first = dump(0);
  EXPECT_EQ(first, dump(1));
  // Each projection equals what a rebuild writes.
  for (int r = 0; r < 2; ++r) {
    const std::string before = projection(r);
    // Clearing this key and reopening forces ensure_db_projection to write the tables afresh; the
    // incremental text has to be taken before that.
    kv_set(rep(r).conn, "db_projection", std::nullopt);
    open(r);
    ensure_db_projection(rep(r));
    EXPECT_EQ(before, projection(r)) << "replica " << r;
  }
  EXPECT_EQ(first, dump(1));
}

}  // namespace
}  // namespace vell::testing
