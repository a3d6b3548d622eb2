// The outbox queue: pending count, batches, acknowledgements and refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crdt/change.hpp"
#include "engine/base/log.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// A change that sets ["m", "n"] to n.
std::string change_json(int n) {
  // The number also sets the Lamport value and the time, so different numbers give different
  // bytes: 3 gives lamport 3 and time 1003. Actor and counter are left unset, because decoding
  // takes them from outside the JSON.
  DocChange change;
  change.ops.push_back(DocOp{OpSet{crdt_path2("m", "n"), JsonValue(n)}});
  change.lamport = n;
  change.time = 1000 + n;
  return change_to_json_bytes(change);
}

// Makes an SQL string literal by doubling every single quote, so that it's becomes 'it''s'.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Keeps the message of each log record. The vector is shared with the test, because the sink
// itself is handed over to the logger and the test still has to read the lines.
class RecordingSink final : public LogSink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void write(const LogRecord& record) override { lines_->emplace_back(record.message); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// What add() puts in the data column. NotJson and NotUtf8 are blobs that cannot be read as a
// change; Text is a valid change stored as SQL text instead of a blob, which is refused all the
// same.
enum class Data { Good, NotJson, NotUtf8, Text };

// The defaults describe a sendable row, so a test spells out just what differs: {"A"} is a good
// row of document A.
struct Row {
  std::string doc;
  Data data = Data::Good;
  std::string actor = "'00000000000000aa'";  // an SQL literal
  bool refused = false;
};

// Rows are written with plain SQL, which lets a test set up broken data, odd actors and existing
// refusals directly, without going through a commit.
class OutboxTest : public RepoTest {
 protected:
  // Appends the rows in order (ids from 1 in an empty table) and returns their ids.
  std::vector<int64_t> add(const std::vector<Row>& rows) {
    std::vector<int64_t> ids;
    for (const Row& row : rows) {
      std::string data;
      switch (row.data) {
        case Data::Good:
          // The row's position goes into the change, so the third row carries 3 and good rows of
          // one call differ. The cast matters: without it the JSON would be stored as text, which
          // is the Data::Text case.
          data = "CAST(" + sql_text(change_json(static_cast<int>(ids.size()) + 1)) + " AS BLOB)";
          break;
        case Data::NotJson:
          data = "CAST('{no' AS BLOB)";
          break;
        case Data::NotUtf8:
          data = "X'7BFF7D'";
          break;
        case Data::Text:
          data = sql_text(change_json(1));
          break;
      }
      // Every row gets counter 7, which the actor test expects to find in the decoded change. A
      // row is refused when `rejected` holds a reason; NULL means that it is still waiting.
      exec(
          "INSERT INTO outbox(space_id, doc_id, ctr, n, kv, data, sig, created_at, actor, "
          "rejected) VALUES ('s', " +
          sql_text(row.doc) + ", 7, 1, 0, " + data + ", X'', 0, " + row.actor + ", " +
          (row.refused ? "'E'" : "NULL") + ")");
      ids.push_back(db().last_insert_rowid());
    }
    return ids;
  }
  static std::vector<int64_t> ids_of(const std::vector<OutboxItem>& items) {
    std::vector<int64_t> out;
    for (const OutboxItem& item : items) out.push_back(item.id);
    return out;
  }
  // Reads the column itself to tell which rows carry a reason. A document is held back as a whole,
  // but its other rows keep NULL.
  std::vector<int64_t> refused_ids() {
    std::vector<int64_t> out;
    auto stmt = db().prepare("SELECT id FROM outbox WHERE rejected IS NOT NULL ORDER BY id");
    while (stmt && *stmt->step() == Step::Row) out.push_back(stmt->column_int64(0));
    return out;
  }
  void SetUp() override {
    RepoTest::SetUp();
    // Each test starts from an empty queue, whatever the base set-up has put there.
    exec("DELETE FROM outbox");
  }
};

TEST_F(OutboxTest, EmptyQueue) {
  EXPECT_EQ(syncstore_pending_count(repo()), 0);
  EXPECT_TRUE(syncstore_outbox_batch(repo(), 10).empty());
  EXPECT_TRUE(syncstore_rejected_docs(repo()).empty());
}

// Refused documents and unreadable rows never take the places of sendable rows.
TEST_F(OutboxTest, BatchesSkipRefusedDocumentsAndUnreadableRowsBeforeTheLimit) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int64_t limit;
    std::vector<int> batch;    // 1-based positions in `rows`
    std::vector<int> refused;  // afterwards
    int64_t pending;           // afterwards
    // Can be shorter than the first batch. With rows A, unreadable A, A, B the first call still
    // returns row 1 along with row 4 while it refuses row 2; by the second call document A counts
    // as refused, so row 1 drops out and {4} is left.
    std::vector<int> again;    // the next batch
  };
  // In the first case row 1 refuses document A, so rows 2 and 3 are held back and a limit of 3
  // still yields B and C. Pending is 4, not 2, because it counts the rows without a reason, held
  // back or not.
  const Case cases[] = {
      {"refused document A",
       {{"A", Data::Good, "'aa'", true}, {"A"}, {"A"}, {"B"}, {"C"}},
       3,
       {4, 5},
       {1},
       4,
       {4, 5}},
      {"head of refused rows",
       {{"A", Data::Good, "'aa'", true}, {"A"}, {"A"}, {"A"}, {"B"}},
       1,
       {5},
       {1},
       4,
       {5}},
      {"head of unreadable rows",
       {{"A", Data::NotJson}, {"B", Data::NotUtf8}, {"C", Data::Text}, {"D"}, {"E"}},
       2,
       {4, 5},
       {1, 2, 3},
       2,
       {4, 5}},
      {"actor text that is no actor",
       {{"A", Data::Good, "'zz'"}, {"A"}, {"B"}},
       5,
       {3},
       {1},
       2,
       {3}},
      {"unreadable row holds back the rest of its document",
       {{"A"}, {"A", Data::NotJson}, {"A"}, {"B"}},
       10,
       {1, 4},
       {2},
       3,
       {4}},
      {"limit reached", {{"A"}, {"B"}, {"C"}}, 2, {1, 2}, {}, 3, {1, 2}},
      {"negative limit is no limit",
       {{"A"}, {"B", Data::NotJson}, {"C"}},
       -1,
       {1, 3},
       {2},
       2,
       {1, 3}},
      {"zero limit", {{"A"}}, 0, {}, {}, 1, {}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM outbox");
    std::vector<int64_t> ids = add(c.rows);
    // Turns 1-based positions into the ids the database gave, so the table of cases does not
    // depend on where numbering starts after a delete.
    auto pick = [&](const std::vector<int>& positions) {
      std::vector<int64_t> out;
      for (int i : positions) out.push_back(ids[i - 1]);
      return out;
    };
    const std::vector<int64_t> want = pick(c.batch), want_refused = pick(c.refused);
    // This call comes first for a reason: building the batch is what refuses unreadable rows, so
    // refused ids and pending count are right only afterwards.
    EXPECT_EQ(ids_of(syncstore_outbox_batch(repo(), c.limit)), want) << c.name;
    EXPECT_EQ(refused_ids(), want_refused) << c.name;
    EXPECT_EQ(syncstore_pending_count(repo()), c.pending) << c.name;
    // Refusing happened once; the next call only loses rows of documents refused meanwhile.
    EXPECT_EQ(ids_of(syncstore_outbox_batch(repo(), c.limit)), pick(c.again)) << c.name;
    EXPECT_EQ(refused_ids(), want_refused) << c.name;
  }
}

// The batch is taken twice. By the second call the row already has its reason, so it must not be
// logged again.
TEST_F(OutboxTest, UnreadableRowIsLoggedOnceAndRefusedWithItsReason) {
  std::vector<int64_t> ids = add({{"A", Data::NotJson}, {"B"}});
  auto lines = std::make_shared<std::vector<std::string>>();
  // With the filter at "warn", the message has to be logged at that level or above to be recorded
  // at all.
  auto logger =
      std::make_shared<Logger>(*LogFilter::parse("warn"), std::make_unique<RecordingSink>(lines));
  std::shared_ptr<Logger> old = swap_logger_for_test(logger);
  (void)syncstore_outbox_batch(repo(), 10);
  (void)syncstore_outbox_batch(repo(), 10);
  // The replaced logger is put back before the first ASSERT, because a failing ASSERT leaves the
  // test at once and later tests would go on logging into this sink.
  swap_logger_for_test(old);
  ASSERT_EQ(lines->size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(lines->front().rfind("outbox " + std::to_string(ids[0]) + " ilegible: ", 0), 0u)
      << lines->front();
  auto reason = text("SELECT rejected FROM outbox WHERE id = ?1", ids[0]);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("ilegible: ", 0), 0u) << *reason;
  EXPECT_EQ(syncstore_rejected_docs(repo()), TextSet{"A"});
}

// The row's own actor wins. NULL falls back to legacy_actor in kv, and to the repo's actor when
// that is missing or not hex. A text in the column that is no actor refuses the row, even with a
// usable legacy value at hand.
TEST_F(OutboxTest, ActorOfEachRow) {
  const ActorId own = repo().actor;
  struct Case {
    std::string actor;  // SQL literal
    std::optional<std::string> legacy;
    std::optional<ActorId> want;  // none: refused
  };
  // Actors are read as hex numbers of up to 64 bits. A plus sign, capitals and leading zeros are
  // accepted, so '+00AbC' is 0xabc and '0000000000000000ff' is 0xff despite its length. A larger
  // value, an empty text and a 0x prefix are not.
  const Case cases[] = {
      {"NULL", "00000000000000bb", 0xbb},
      {"NULL", "+BB", 0xbb},
      {"NULL", "no-hex", own},
      {"NULL", std::nullopt, own},
      {"'+00AbC'", "bb", 0xabc},
      {"'0000000000000000ff'", "bb", 0xff},
      {"'ffffffffffffffff'", std::nullopt, 0xffffffffffffffffull},
      {"'1ffffffffffffffff'", "bb", std::nullopt},
      {"'zz'", "bb", std::nullopt},
      {"''", "bb", std::nullopt},
      {"'0x1f'", "bb", std::nullopt},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM outbox");
    // Written for every case, also when there is none, since the fallback depends on it.
    kv_set(db(), "legacy_actor", c.legacy);
    add({{"A", Data::Good, c.actor}});
    std::vector<OutboxItem> batch = syncstore_outbox_batch(repo(), 10);
    // Fatal on purpose: the checks below read batch[0], which an empty batch does not have.
    ASSERT_EQ(batch.size(), c.want ? 1u : 0u) << c.actor;
    if (!c.want) {
      EXPECT_EQ(syncstore_pending_count(repo()), 0) << c.actor;
      continue;
    }
    EXPECT_EQ(batch[0].change.actor, *c.want) << c.actor;
    EXPECT_EQ(batch[0].change.ctr, 7);
    EXPECT_EQ(batch[0].doc_id, "A");
    EXPECT_EQ(batch[0].space_id, "s");
  }
}

// Decodes a row without a database. The row sets no actor here, and of the two passed in, the
// first one, 0x55, ends up in the change.
TEST(DecodeOutboxRow, StampsTheChange) {
  std::string json = change_json(3);
  OutboxRow row;
  row.id = 4;
  row.space_id = "s";
  row.doc_id = "d";
  row.ctr = 12;
  // The span points into `json` without copying it, so the string has to outlive the row.
  row.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  auto item = decode_outbox_row(row, 0x55, 0x66);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->change.actor, 0x55u);
  EXPECT_EQ(item->change.ctr, 12);
  EXPECT_EQ(item->change.lamport, 3);
  // Writing the change out again gives the same bytes although actor and counter are now set, so
  // neither is part of the JSON.
  EXPECT_EQ(change_to_json_bytes(item->change), json);
  row.ctr = 0;
  EXPECT_FALSE(decode_outbox_row(row, 0x55, 0x66)) << "a counter below 1";
}

// What a commit queues comes back out of the batch as the same change.
TEST_F(OutboxTest, CommittedChangesComeBackAsTheyWereMade) {
  // Making the page queues the first change and the title edit the second, hence the batch of two
  // below.
  std::string id = make_page("Hola");
  ASSERT_TRUE(repo_page_view(repo(), id));
  // The page has an entry in open_pages because repo_page_view has just opened it; at() would
  // throw otherwise.
  PageEditor& editor = repo().open_pages.at(id).editor;
  // Offset 4 is the end of "Hola", so the title becomes "Hola mundo".
  editor_insert_text(editor, TextTarget::title(), 4, " mundo");
  auto written = repo_flush_doc(repo(), id, std::nullopt);
  ASSERT_TRUE(written && written->size() == 1);

  std::vector<OutboxItem> batch = syncstore_outbox_batch(repo(), 100);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_LT(batch[0].id, batch[1].id);
  const DocChange& sent = batch[1].change;
  const DocChange& made = written->front();
  EXPECT_EQ(sent.actor, made.actor);
  EXPECT_EQ(sent.ctr, made.ctr);
  EXPECT_EQ(change_to_json_bytes(sent), change_to_json_bytes(made));
  EXPECT_EQ(batch[1].space_id, repo().personal_space);
  EXPECT_EQ(batch[1].doc_id, id);
}

TEST_F(OutboxTest, AcknowledgedRowsGoAndCountSinceTheSnapshot) {
  exec("INSERT INTO doc(id, space_id, kind, key_ver, since_snap) VALUES ('A', 's', 'page', 1, 5)");
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('B', 's', 'page', 1)");
  std::vector<int64_t> ids = add({{"A"}, {"A"}, {"B"}, {"B"}});
  // One id matches no row and is passed over without an error. Document A loses two rows, taking
  // since_snap from 5 to 7, and B loses one, going from 0 to 1. The last row of B stays queued.
  const int64_t gone[] = {ids[0], 999, ids[1], ids[2]};
  ASSERT_TRUE(syncstore_ack_outbox(repo(), gone));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(count("SELECT since_snap FROM doc WHERE id = 'A'"), 7);
  EXPECT_EQ(count("SELECT since_snap FROM doc WHERE id = 'B'"), 1);
  EXPECT_EQ(ids_of(syncstore_outbox_batch(repo(), 10)), std::vector<int64_t>{ids[3]});
  // Again: the ids are gone, nothing changes.
  ASSERT_TRUE(syncstore_ack_outbox(repo(), gone));
  EXPECT_EQ(count("SELECT since_snap FROM doc WHERE id = 'A'"), 7);
}

// The trigger blocks the third row, so whatever was done for the first two has to be undone: three
// rows remain and since_snap is still 0.
TEST_F(OutboxTest, AcknowledgementIsAllOrNothing) {
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('A', 's', 'page', 1)");
  std::vector<int64_t> ids = add({{"A"}, {"A"}, {"A"}});
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON outbox WHEN old.id = " + std::to_string(ids[2]) +
       " BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto acked = syncstore_ack_outbox(repo(), ids);
  ASSERT_FALSE(acked);
  EXPECT_NE(acked.error().find("no"), std::string::npos) << acked.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 3);
  EXPECT_EQ(count("SELECT since_snap FROM doc WHERE id = 'A'"), 0);
  // SQLite is in autocommit mode only while no transaction or savepoint is open. One left open
  // would also take in the statements that follow.
  EXPECT_TRUE(db().autocommit()) << "the savepoint is closed";
  exec("DROP TRIGGER no_delete");
  // The same call succeeds once the trigger is gone and counts the three rows once, with nothing
  // added by the failed attempt.
  ASSERT_TRUE(syncstore_ack_outbox(repo(), ids));
  EXPECT_EQ(count("SELECT since_snap FROM doc WHERE id = 'A'"), 3);
}

// A message of nothing but white space, Unicode spaces included, counts as none and leaves the
// bare code. Any other message is kept untrimmed, which is why "E:  no cabe " has two spaces after
// the colon.
TEST_F(OutboxTest, RefusalText) {
  struct Case {
    std::optional<std::string> message;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "E"},           {"", "E"},     {" \t\n\u3000\u00a0", "E"},
      {" no cabe ", "E:  no cabe "}, {"x", "E: x"},
  };
  for (const Case& c : cases) {
    // The view is set only when there is a message, so that none and an empty one reach the
    // function as different inputs.
    std::optional<std::string_view> message;
    if (c.message) message = *c.message;
    EXPECT_EQ(outbox_refusal_text("E", message), c.want);
  }
}

// Just the first row of A gets the reason. The second still counts as pending along with B, which
// makes 2, but the batch holds it back and returns B alone.
TEST_F(OutboxTest, RefusalHoldsBackTheDocument) {
  std::vector<int64_t> ids = add({{"A"}, {"A"}, {"B"}});
  const std::string_view message = " demasiado grande ";
  ASSERT_TRUE(syncstore_reject_outbox(repo(), ids[0], "too_big", message));
  EXPECT_EQ(text("SELECT rejected FROM outbox WHERE id = ?1", ids[0]),
            "too_big:  demasiado grande ");
  EXPECT_EQ(syncstore_pending_count(repo()), 2);
  EXPECT_EQ(syncstore_rejected_docs(repo()), TextSet{"A"});
  EXPECT_EQ(ids_of(syncstore_outbox_batch(repo(), 10)), std::vector<int64_t>{ids[2]});
}

}  // namespace
}  // namespace vell::testing
