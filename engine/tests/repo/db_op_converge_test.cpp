// Two replicas of one account run seeded random `db_op` sequences of every kind at the same
// time (rows, values, properties and their retype, options, views, two-way relations,
// templates) while their changes cross as remote commits in a random order. Once everything
// has crossed, both show the same schema, the same row registers and the same query answers,
// and each projection equals what a rebuild writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <random>

#include "crdt/block_json.hpp"
#include "crdt/database.hpp"
#include "crdt/views.hpp"
#include "engine/repo/db_op.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/db_rows.hpp"
#include "engine/repo/projection.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

std::string bytes(const JsonValue& v) {
  auto b = json_to_vec(v);
  return std::string(b.begin(), b.end());
}

std::string qs(std::string_view s) { return bytes(JsonValue(std::string(s))); }

constexpr const char* kTypes[] = {"text",     "number", "select", "multi_select", "date",
                                  "checkbox", "url",    "person", "formula",      "unique_id"};

class DbOpConvergeTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  std::filesystem::path folder(int r) { return dir_.path() / (r == 0 ? "a" : "b") / "acct"; }
  void open(int r) {
    reps_[r].reset();
    auto opened = repo_open(folder(r), std::nullopt, "Personal", clock_.fn());
    ASSERT_TRUE(opened) << opened.error();
    reps_[r].emplace(std::move(*opened));
  }
  Repo& rep(int r) { return *reps_[r]; }

  // Runs one request on replica r and queues what it wrote for the other replica, as the server
  // would pass it on. A refused request must leave the outbox as it was.
  std::expected<JsonValue, std::string> op(int r, const std::string& json) {
    const size_t before = syncstore_outbox_batch(rep(r), -1).size();
    auto done = db_op_dispatch(rep(r), J(json));
    std::vector<int64_t> ids;
    for (OutboxItem& item : syncstore_outbox_batch(rep(r), -1)) {
      ids.push_back(item.id);
      inbox_[1 - r].push_back(std::move(item));
    }
    EXPECT_TRUE(syncstore_ack_outbox(rep(r), ids));
    // Only addRow keeps what it wrote before a failing value (the row and the values before it).
    if (!done) {
      if (json.find(R"("addRow")") == std::string::npos) {
        EXPECT_EQ(ids.size(), before) << json << " refused with " << done.error() << " but wrote";
      }
      ++refused_;
    } else {
      ++done_;
    }
    return done;
  }
  std::string id_of(int r, const std::string& json) {
    auto done = op(r, json);
    EXPECT_TRUE(done && done->is_string()) << json << ": " << (done ? "no id" : done.error());
    return done && done->is_string() ? *done->as_string() : std::string();
  }

  // Delivers one waiting change to replica r: the oldest of a document picked at random. A
  // document the replica has not seen gets its row first, as the sync pass makes it.
  void deliver_one(int r, std::mt19937& rng) {
    std::deque<OutboxItem>& q = inbox_[r];
    if (q.empty()) return;
    const std::string doc = q[rng() % q.size()].doc_id;
    auto it =
        std::find_if(q.begin(), q.end(), [&](const OutboxItem& i) { return i.doc_id == doc; });
    ASSERT_TRUE(syncstore_ensure_doc_row(rep(r), it->space_id, doc, "page", 0));
    std::vector<RemoteChange> changes{RemoteChange{std::nullopt, it->change, rep(r).user_id, 0}};
    q.erase(it);
    auto applied = syncstore_apply_remote(rep(r), doc, changes);
    ASSERT_TRUE(applied) << applied.error();
  }

  // The live rows of a database on replica r, by id; templates left out.
  std::vector<std::string> rows_of(int r, const std::string& db) {
    repo_ensure_page_index(rep(r));
    std::vector<std::string> out;
    for (const auto& [id, m] : rep(r).page_index.by_id) {
      if (m.parent_kind == ParentKind::Db && m.parent_id == db && !m.is_template) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Everything a replica shows of the databases, as one text.
  std::string dump(int r) {
    Repo& repo = rep(r);
    ensure_db_projection(repo);
    std::string out;
    for (const std::string& db : dbs_) {
      auto schema = load_db_schema(repo, db);
      EXPECT_TRUE(schema);
      if (!schema) continue;
      out += "schema " + bytes(db_schema_dump(*schema)) + "\n";
      for (const std::string& row : rows_of(r, db)) {
        auto doc = repo_checkout_doc(repo, row);
        EXPECT_TRUE(doc && *doc) << row;
        if (!doc || !*doc) continue;
        RowValues v = read_row_values(**doc);
        const std::string title = plain_text(doc_page_view(**doc).title);
        repo_checkin_doc(repo, row, std::move(**doc));
        out += "row " + row + " " + title + "\n";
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
      // The bare query and every view's.
      std::vector<std::optional<std::string>> views{std::nullopt};
      for (const DbView& v : schema->views) views.emplace_back(v.id);
      for (const auto& view : views) {
        DbQuery q;
        q.db = db;
        q.view = view;
        auto answer = db_run_query(repo, q);
        EXPECT_TRUE(answer);
        if (answer) {
          // A row's "updated" is its page's last write stamp, which follows the order in which
          // changes arrived rather than the changes themselves; it is left out here.
          for (ComputedRow& row : answer->rows) row.updated_at = 0;
          out += "query " + view.value_or("-") + " " +
                 bytes(query_result_dump(*answer, repo.db_cache.zone)) + "\n";
        }
      }
    }
    return out;
  }
  // The edit stamp is left out: the projection keeps the latest stamp it saw, a rebuild takes
  // the page's last write stamp, and the two differ once an older change arrived last.
  std::string projection(int r) {
    return sql_rows_text(rep(r).conn,
                         "SELECT db_id, row_id, prop_id, ord, text_v, num_v, date_v, date_end, "
                         "sort_v FROM db_value WHERE db_id != '~stamp' AND prop_id != '~edited' "
                         "ORDER BY db_id, row_id, prop_id, ord") +
           sql_rows_text(rep(r).conn,
                         "SELECT db_id, prop_id, name, type, sort_key, cfg FROM db_prop ORDER BY "
                         "db_id, prop_id");
  }

  // One random request for replica r, made from what that replica shows now.
  void random_op(int r, std::mt19937& rng, int step) {
    auto pick = [&](const auto& v) { return v[rng() % std::size(v)]; };
    const std::string tag = std::to_string(step);
    const std::string db = pick(dbs_);
    const std::string head = R"({"db":)" + qs(db) + R"(,"op":)";
    auto schema = load_db_schema(rep(r), db);
    ASSERT_TRUE(schema);
    std::vector<const PropDef*> props;
    for (const PropDef& p : schema->props) props.push_back(&p);
    const PropDef& prop = *pick(props);
    const std::vector<std::string> rows = rows_of(r, db);
    const std::string row = rows.empty() ? std::string("none") : pick(rows);
    const std::string view = schema->views.empty() ? std::string("none") : pick(schema->views).id;
    auto option_of = [&](const PropDef& p) {
      return p.options.empty() ? std::string("o" + tag) : pick(p.options).id;
    };
    // A value that fits the property as this replica knows it.
    auto value_for = [&](const PropDef& p) -> std::string {
      if (p.type == "number") return R"({"number":)" + std::to_string(rng() % 50) + "}";
      if (p.type == "select") return R"({"select":)" + qs(option_of(p)) + "}";
      if (p.type == "multi_select") {
        return R"({"multi":[)" + qs(option_of(p)) + "," + qs(option_of(p)) + "]}";
      }
      if (p.type == "date")
        return R"({"date":{"start":"2024-03-)" + std::to_string(10 + rng() % 9) + R"("}})";
      if (p.type == "checkbox") return rng() % 2 ? R"({"checkbox":true})" : R"({"checkbox":false})";
      if (p.type == "person") return R"({"person":["u)" + std::to_string(rng() % 3) + R"("]})";
      if (p.type == "url") return R"({"short":"https://e.example/)" + tag + R"("})";
      if (p.type == "relation") {
        std::string target = db;
        if (const JsonValue* t = p.cfg.find("db"); t != nullptr && t->is_string())
          target = *t->as_string();
        std::vector<std::string> pool = rows_of(r, target);
        std::string members;
        for (int i = static_cast<int>(rng() % 3); i > 0 && !pool.empty(); --i) {
          members += (members.empty() ? "" : ",") + qs(pick(pool));
        }
        return R"({"relation":[)" + members + "]}";
      }
      return R"({"text":"v)" + tag + (rng() % 2 ? ", red" : ", blue,green") + R"("})";
    };

    switch (rng() % 16) {
      case 0: {
        std::string values;
        for (const PropDef* p : props) {
          if (p->id == "title" || !prop_type_is_editable(p->type) || rng() % 3) continue;
          values += (values.empty() ? "" : ",") + qs(p->id) + ":" + value_for(*p);
        }
        std::string tpl;
        if (!schema->templates.empty() && rng() % 2) {
          tpl = R"(,"template":)" + qs(pick(schema->templates).id);
        }
        op(r, head + R"("addRow","title":"r)" + tag + R"(","values":{)" + values + "}" +
                  (rows.empty() || rng() % 2 ? "" : R"(,"after":)" + qs(row)) + tpl + "}");
        break;
      }
      case 1:
        op(r, head + R"("moveRow","row":)" + qs(row) +
                  (rows.empty() || rng() % 3 == 0 ? "" : R"(,"after":)" + qs(pick(rows))) + "}");
        break;
      case 2:
      case 3:
      case 4:
        if (!prop_type_is_editable(prop.type)) break;
        op(r, head + R"("setValue","row":)" + qs(row) + R"(,"prop":)" + qs(prop.id) +
                  R"(,"value":)" + value_for(prop) + "}");
        break;
      case 5: {
        const std::string type = pick(kTypes);
        const std::string cfg =
            type == "formula" ? R"(,"cfg":{"expr":"prop(\"Name\") + \"!\""})" : std::string();
        op(r, head + R"("addProp","name":"P)" + tag + R"(","type":)" + qs(type) + cfg + "}");
        break;
      }
      case 6:
        op(r, head + R"("updateProp","prop":)" + qs(prop.id) + R"(,"name":"N)" + tag + R"("})");
        break;
      case 7:
        if (prop.id == "title" || rng() % 2) break;
        op(r, head + R"("deleteProp","prop":)" + qs(prop.id) + "}");
        break;
      case 8:
        op(r, head + R"("moveProp","prop":)" + qs(prop.id) +
                  (rng() % 3 ? R"(,"after":)" + qs(pick(props)->id) : std::string()) + "}");
        break;
      case 9:
        if (prop.type != "select" && prop.type != "multi_select") break;
        if (rng() % 3 == 0 && !prop.options.empty()) {
          op(r, head + R"("deleteOption","prop":)" + qs(prop.id) + R"(,"option":)" +
                    qs(option_of(prop)) + "}");
        } else {
          const std::string id = rng() % 2 ? option_of(prop) : std::string();
          op(r, head + R"("setOption","prop":)" + qs(prop.id) + R"(,"option":{"id":)" + qs(id) +
                    R"(,"name":"Op)" + tag + R"(","color":"red"}})");
        }
        break;
      case 10: {
        if (prop.id == "title") break;
        static constexpr const char* kTo[] = {"text",     "number", "select", "multi_select",
                                              "checkbox", "date",   "url"};
        op(r, head + R"("changeType","prop":)" + qs(prop.id) + R"(,"type":)" + qs(pick(kTo)) + "}");
        break;
      }
      case 11:
        switch (rng() % 5) {
          case 0:
            op(r, head + R"("createView","type":"board","name":"V)" + tag + R"("})");
            break;
          case 1:
            op(r, head + R"("updateView","view":{"id":)" + qs(view) + R"(,"name":"W)" + tag +
                      R"(","type":"table","sorts":[{"prop":)" + qs(prop.id) +
                      R"(,"dir":"desc"}],"filter":{"prop":)" + qs(prop.id) +
                      R"(,"op":"is_not_empty"}}})");
            break;
          case 2:
            op(r, head + R"("deleteView","view":)" + qs(view) + "}");
            break;
          case 3:
            op(r, head + R"("moveView","view":)" + qs(view) + "}");
            break;
          default:
            op(r, head + R"("duplicateView","view":)" + qs(view) + "}");
            break;
        }
        break;
      case 12:
        op(r, head + R"("addRelation","name":"Rel)" + tag + R"(","target":)" + qs(pick(dbs_)) +
                  (rng() % 3 ? R"(,"twin":"Back)" + tag + R"(")" : std::string()) + "}");
        break;
      case 13:
        if (rng() % 2 || schema->templates.empty()) {
          op(r, head + R"("createTemplate","name":"T)" + tag + R"("})");
        } else {
          op(r, head + R"("deleteTemplate","template":)" + qs(pick(schema->templates).id) + "}");
        }
        break;
      default:
        for (int i = static_cast<int>(rng() % 6); i >= 0; --i) deliver_one(1 - r, rng);
        break;
    }
  }

  TempDir dir_;
  TestClock clock_;
  std::optional<Repo> reps_[2];
  std::deque<OutboxItem> inbox_[2];
  std::vector<std::string> dbs_;
  int done_ = 0;
  int refused_ = 0;
};

TEST_P(DbOpConvergeTest, RandomConcurrentOperationsConverge) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Replica a makes two databases with a few rows; b starts as a copy of a with an actor of its
  // own.
  open(0);
  const std::string space =
      R"({"op":"create","parent":{"t":"space","id":)" + qs(rep(0).personal_space) + R"(},"title":)";
  dbs_.push_back(id_of(0, space + R"("Tareas"})"));
  dbs_.push_back(id_of(0, space + R"("Gente"})"));
  for (const std::string& db : dbs_) {
    for (int i = 0; i < 3; ++i)
      id_of(0, R"({"op":"addRow","db":)" + qs(db) + R"(,"title":"s)" + std::to_string(i) + R"("})");
  }
  if (HasFailure()) return;
  inbox_[1].clear();
  reps_[0].reset();
  std::filesystem::create_directories(folder(1).parent_path());
  std::filesystem::copy(folder(0), folder(1), std::filesystem::copy_options::recursive);
  open(1);
  kv_set(rep(1).conn, "actor", actor_to_hex(rep(1).actor ^ 0x5a5a5a5aull));
  open(1);
  open(0);
  ASSERT_NE(rep(0).actor, rep(1).actor);
  ASSERT_EQ(dump(0), dump(1));

  std::mt19937 rng(seed);
  for (int step = 0; step < 140; ++step) {
    clock_.advance(1 + rng() % 40);
    random_op(static_cast<int>(rng() % 2), rng, step);
    if (HasFatalFailure()) return;
  }
  while (!inbox_[0].empty() || !inbox_[1].empty()) {
    deliver_one(0, rng);
    deliver_one(1, rng);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(done_, 60) << refused_ << " refused: the sequence tested little";
  const std::string first = dump(0);
  EXPECT_EQ(first, dump(1));
  // Each projection equals what a rebuild writes.
  for (int r = 0; r < 2; ++r) {
    const std::string before = projection(r);
    kv_set(rep(r).conn, "db_projection", std::nullopt);
    open(r);
    ensure_db_projection(rep(r));
    EXPECT_EQ(before, projection(r)) << "replica " << r;
  }
  EXPECT_EQ(first, dump(0));
  EXPECT_EQ(first, dump(1));
}

INSTANTIATE_TEST_SUITE_P(Seeds, DbOpConvergeTest, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace vell::testing
