// The change exchange against the in-test server: three actors' changes of one page pulled by
// a fresh device however the server stores, repeats, reorders or compacts them, ending as a
// replica fed in causal order; the pull's and the bootstrap's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "crdt/editor.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/keyring.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/exchange.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

// Changes of several actors editing one title, each actor now and then catching up with the
// others, in the order they were made: a causal order.
struct Workload {
  std::vector<DocChange> changes;
  std::string doc;

  // The actors take turns, one character per turn, and the generator is seeded, so equal arguments
  // give equal histories. Actor ids count up from 0x100, so the second actor is 0x101.
  static Workload make(const std::string& doc, int actors, int per_actor, uint32_t seed) {
    Workload w;
    w.doc = doc;
    std::mt19937 rng(seed);
    std::vector<PageEditor> editors;
    // For each actor, how many entries of `changes` it has already looked at.
    std::vector<size_t> seen(actors, 0);
    for (int a = 0; a < actors; ++a) {
      editors.push_back(editor_new(doc_new(doc), static_cast<ActorId>(0x100 + a), false));
      // A fixed time, so that the changes do not depend on when the test runs.
      editors.back().clock = [] { return int64_t{5000}; };
    }
    for (int i = 0; i < actors * per_actor; ++i) {
      const int a = i % actors;
      PageEditor& e = editors[a];
      // In the first round each actor catches up before it types; later it does so in about one
      // turn of four. In between it edits without knowing the others' latest changes, which is
      // what makes edits concurrent.
      if (rng() % 4 == 0 || i < actors) {
        for (; seen[a] < w.changes.size(); ++seen[a]) {
          // An actor's own changes are in its document already, so they are passed over and only
          // counted as seen.
          if (w.changes[seen[a]].actor != e.actor) doc_apply_change(e.doc, w.changes[seen[a]]);
        }
      }
      const uint64_t len = rich_text_len_utf16(doc_refresh_view(e.doc).title);
      // Any place from the start to just behind the last character; the empty title is handled
      // apart, so its position is 0 without a draw.
      const uint64_t at = len == 0 ? 0 : rng() % (len + 1);
      editor_insert_text(e, TextTarget::title(), at, std::string(1, static_cast<char>('a' + rng() % 26)));
      // Taken after each insert, so an insert is one change of its own: the tests rely on 3 actors
      // with 2000 turns giving 6000 changes. It also lets the next actor see it when it catches
      // up.
      for (DocChange& c : editor_take_changes(e)) w.changes.push_back(std::move(c));
    }
    return w;
  }
  // The state after the first `n` changes, fed in order.
  DocState replica(size_t n) const {
    DocState s = doc_new(doc);
    // The order is causal, so a prefix of any length is a complete state with nothing waiting; an
    // `n` beyond the end gives the full state.
    for (size_t i = 0; i < n && i < changes.size(); ++i) doc_apply_change(s, changes[i]);
    return s;
  }
};

class NetExchange : public ::testing::Test {
 protected:
  NetExchange() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}

  // A fresh device of the account, with nothing but its credentials.
  std::shared_ptr<SyncHandle> engine(const HarnessAccount& a, const std::string& name) {
    // The folder is named by the caller, so each name must be new within a test for the device to
    // start without documents.
    std::filesystem::path folder = SyncHarness::write_data_folder(a.device, dir_.path() / name);
    SecretServiceOptions off;
    off.env = [](std::string_view n) -> std::optional<std::string> {
      if (n == "VELLNOTE_KEYRING") return "off";
      return std::nullopt;
    };
    SecretServiceBackend backend(off);
    auto opened = open_account_repo_with(folder, "Personal", backend);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    auto ctx = std::make_shared<SyncContext>();
    ctx->repo = opened->repo;
    auto ring = KeyRing::open(ctx->repo, a.device.credentials);
    EXPECT_TRUE(ring) << ring.error();
    ctx->keys = *ring;
    ctx->account = std::make_shared<Guarded<AccountCredentials>>(a.device.credentials);
    ctx->transport = h_.transport();
    ctx->clock = steady_clock_source();
    auto h = sync_handle_new(std::move(ctx), false);
    // The space key is put into the ring by hand, before the first pass.
    h->ctx->keys->store_space_key(a.personal.current());
    // No snapshot of its own goes up here: the counts below stay the pull's.
    h->compaction_threshold = uint64_t{1} << 40;
    return h;
  }
  SyncResult<void> pass(SyncHandle& h) { return h_.run(sync_pass(h)); }

  // Keeps the order of the workload. One device seals them all, whichever actor made the change:
  // actor and sealing device are independent here.
  std::vector<ChangeDto> sealed(const HarnessDevice& by, const Workload& w) {
    std::vector<ChangeDto> out;
    out.reserve(w.changes.size());
    for (const DocChange& c : w.changes) out.push_back(h_.seal(by, w.doc, c));
    return out;
  }
  void upload_snapshot(const HarnessDevice& by, const HarnessSpace& space, const Workload& w,
                       size_t n, int64_t covers) {
    // `n` counts the document's own changes and `covers` is a sequence number of the whole space.
    // They agree when the space holds this document alone; in the bootstrap test two changes go
    // with a cover of 900.
    DocState s = w.replica(n);
    DocKeyLookup keys = [this](std::string_view d, uint64_t v) { return h_.doc_keys(d, v); };
    auto dto = seal_snapshot_dto(by.signer, keys, w.doc, doc_to_snapshot(s), "compact", covers, 1);
    ASSERT_TRUE(dto) << dto.error().message;
    auto put = h_.run(api_put_doc_snapshot(h_.transport(), by.token, space.id, w.doc, *dto));
    ASSERT_TRUE(put) << put.error().message;
  }
  std::string state_json(SyncHandle& h, const std::string& doc) {
    auto repo = h.ctx->repo->lock();
    // Checking out takes the state from the repository, so it goes back in under the same lock
    // once the text is made; otherwise the document would be missing for the next reader.
    auto state = repo_checkout_doc(*repo, doc);
    EXPECT_TRUE(state && *state);
    if (!state || !*state) return {};
    std::string json = doc_snapshot_json(**state);
    repo_checkin_doc(*repo, doc, std::move(**state));
    return json;
  }
  SyncDocRow row(SyncHandle& h, const std::string& doc) {
    auto repo = h.ctx->repo->lock();
    auto r = syncstore_doc_row(*repo, doc);
    EXPECT_TRUE(r);
    // A missing row fails the test but yields an empty one, so the caller's checks can still run.
    return r.value_or(SyncDocRow{});
  }
  int64_t held(SyncHandle& h, const std::string& doc) {
    auto repo = h.ctx->repo->lock();
    // Changes that have arrived but wait for an earlier counter of their actor.
    return static_cast<int64_t>(syncstore_held_changes(*repo, doc).size());
  }
  size_t count_calls(std::string_view endpoint) { return server_.count(endpoint); }

  // The server's folder lies in dir_ and the harness uses server_, so this order of declaration is
  // also the required order of construction.
  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
};

// The gate: every way the server may hand out the same history ends in the replica's state.
TEST_F(NetExchange, ThreeActorsConvergeHoweverTheServerServesThem) {
  enum class Serve { InOrder, OutOfCounterOrder, RepeatedPage, ReversedPage, CompactBetweenPages,
                     RepullAgainstCompaction, CursorLost };
  struct Case {
    const char* name;
    Serve serve;
  };
  const Case cases[] = {
      {"server order", Serve::InOrder},
      {"one actor stored out of counter order", Serve::OutOfCounterOrder},
      {"a repeated page", Serve::RepeatedPage},
      {"a reversed page", Serve::ReversedPage},
      {"compaction between two pages", Serve::CompactBetweenPages},
      {"a re-pull against dropping compaction", Serve::RepullAgainstCompaction},
      {"the cursor lost between merge and cursor", Serve::CursorLost},
  };
  constexpr int kPerActor = 2000;
  // The snapshot stands for the first half of the 6000 changes. It serves both as a count of
  // changes and as a sequence number, which works because this document has the space's sequence
  // to itself.
  constexpr size_t kCovered = 3000;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessAccount a = h_.create_account();
    HarnessDevice writer = h_.add_device(a.device, "Escritorio");
    std::string doc = h_.create_doc(writer, a.personal);
    Workload w = Workload::make(doc, 3, kPerActor, 11);
    std::vector<ChangeDto> dtos = sealed(writer, w);
    if (c.serve == Serve::OutOfCounterOrder) {
      // The second actor's changes in swapped pairs: each later counter stored first.
      std::vector<ChangeDto> order;
      std::vector<ChangeDto> second;
      for (ChangeDto& d : dtos) {
        // Counters 1, 2, 3, 4 are stored as 2, 1, 4, 3, each pair at the place of its later
        // member. The other actors' changes keep their order, so some may now come before a change
        // they build on and have to wait for it.
        if (d.actor == actor_to_hex(0x101)) {
          second.push_back(d);
          if (second.size() == 2) {
            order.push_back(second[1]);
            order.push_back(second[0]);
            second.clear();
          }
        } else {
          order.push_back(d);
        }
      }
      // A last change without a partner would go at the end; with 2000 per actor nothing is left
      // over.
      for (ChangeDto& d : second) order.push_back(d);
      server_.store_changes(a.personal.id, order);
    } else {
      // Twelve batches of 500; the minimum keeps the last one within the list when the total is
      // not a multiple.
      for (size_t i = 0; i < dtos.size(); i += 500) {
        std::vector<ChangeDto> batch(dtos.begin() + static_cast<long>(i),
                                     dtos.begin() + static_cast<long>(std::min(i + 500, dtos.size())));
        h_.push(writer, a.personal, std::move(batch));
      }
    }
    // One sequence number per change, starting from 1: the covers and cursors below are computed
    // on that basis.
    ASSERT_EQ(server_.latest_seq(a.personal.id), static_cast<int64_t>(dtos.size()));
    // Made after the server has the whole history, so the device has to pull it all.
    auto h = engine(a, "data" + std::to_string(n++));
    const bool compacts =
        c.serve == Serve::CompactBetweenPages || c.serve == Serve::RepullAgainstCompaction;
    if (compacts) {
      upload_snapshot(writer, a.personal, w, kCovered, static_cast<int64_t>(kCovered));
      // Pulled through changes alone, from the start: the snapshot is the only way over the gap.
      auto repo = h->ctx->repo->lock();
      sync2_kv_set(repo->conn, "repull." + a.personal.id, "1");
    }
    if (c.serve == Serve::RepeatedPage) server_.set_page_fault(a.personal.id, PageFault::Repeat, 3);
    if (c.serve == Serve::ReversedPage) server_.set_page_fault(a.personal.id, PageFault::Reverse, 3);
    if (c.serve == Serve::CompactBetweenPages) {
      // The early changes vanish while the pull is under way, so the snapshot has to be installed
      // over a document that already has some of them merged.
      server_.set_page_fault(a.personal.id, PageFault::CompactAfter, 1);
    }
    if (c.serve == Serve::RepullAgainstCompaction) {
      // Here they are gone before the first request. The return value is the number dropped: the
      // 3000 the snapshot covers and none after it.
      EXPECT_EQ(server_.compact(a.personal.id, doc), kCovered);
    }

    auto r = pass(*h);
    ASSERT_TRUE(r) << r.error().message;
    if (c.serve == Serve::CursorLost) {
      // As if the process stopped after the merges and before the cursor was written.
      auto repo = h->ctx->repo->lock();
      auto space = syncstore_space(*repo, a.personal.id);
      ASSERT_TRUE(space);
      // Both cursors go back, the space's and the documents', while the merged states stay: the
      // next pass is served changes it already has.
      space->pulled_seq = 0;
      ASSERT_TRUE(syncstore_save_space(*repo, *space));
      ASSERT_TRUE(repo->conn.exec("UPDATE doc SET applied_seq = 0"));
      // The documents in memory are dropped too, so the second pass reads them from the database
      // as a new process would.
      repo->doc_cache.clear();
      repo->lru.clear();
    }
    // Asked a second time because the lock above ends with its block, and the pass needs the
    // repository free.
    if (c.serve == Serve::CursorLost) {
      ASSERT_TRUE(pass(*h));
    }

    DocState replica = w.replica(w.changes.size());
    EXPECT_EQ(state_json(*h, doc), doc_snapshot_json(replica));
    // Nothing may be left waiting: a lost predecessor would show here even if the title happened
    // to match.
    EXPECT_EQ(held(*h, doc), 0);
    // The count starts anew at a snapshot: 6000 - 3000 = 3000 in the two compaction cases, 6000 in
    // the others. A change counted twice after a repeated page or a lost cursor would raise it.
    const int64_t counted = compacts ? static_cast<int64_t>(w.changes.size() - kCovered)
                                     : static_cast<int64_t>(w.changes.size());
    EXPECT_EQ(row(*h, doc).since_snap, counted) << "each change once";
    auto repo = h->ctx->repo->lock();
    EXPECT_FALSE(sync2_kv_get(repo->conn, "repull." + a.personal.id)) << "the mark is gone";
  }
}

TEST_F(NetExchange, PullEdgeCases) {
  struct Case {
    const char* name;
    PageFault fault;
    size_t changes;
    size_t requests;  // change pages asked for
  };
  // 1200 changes need pages of 500, 500 and 200, and the last one ends the pull without a further,
  // empty request. In the first case the server claims there is more but gives nothing to go on
  // with, and asking again would loop forever.
  const Case cases[] = {
      {"hasMore without progress ends after one page", PageFault::NoProgress, 3, 1},
      {"an empty space asks once", PageFault::None, 0, 1},
      {"1200 changes in pages of 500", PageFault::None, 1200, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessAccount a = h_.create_account();
    HarnessDevice writer = h_.add_device(a.device, "Escritorio");
    std::string doc = h_.create_doc(writer, a.personal);
    // With a single actor the number of turns is the number of changes; zero gives an empty
    // workload, and nothing is stored.
    Workload w = Workload::make(doc, 1, static_cast<int>(c.changes), 3);
    if (!w.changes.empty()) server_.store_changes(a.personal.id, sealed(writer, w));
    auto h = engine(a, "edge" + std::to_string(n++));
    if (c.fault != PageFault::None) server_.set_page_fault(a.personal.id, c.fault, 1);
    server_.clear_calls();
    ASSERT_TRUE(pass(*h));
    EXPECT_EQ(count_calls("api_changes_since"), c.requests);
    auto repo = h->ctx->repo->lock();
    auto space = syncstore_space(*repo, a.personal.id);
    ASSERT_TRUE(space);
    // Without progress the cursor stays at 0, so the changes remain to be pulled by a later pass.
    EXPECT_EQ(space->pulled_seq, c.fault == PageFault::NoProgress ? 0 : static_cast<int64_t>(c.changes));
  }
}

// A change of a document the device learns of only from the page: the list is pulled again
// once; a second unknown document in the same run is skipped without another list request.
TEST_F(NetExchange, AnUnknownDocumentPullsTheListOnce) {
  HarnessAccount a = h_.create_account();
  HarnessDevice writer = h_.add_device(a.device, "Escritorio");
  auto h = engine(a, "data");
  // The second pass pulls back what the first pushed.
  ASSERT_TRUE(pass(*h));
  ASSERT_TRUE(pass(*h));
  // Created after the passes, so the device's list does not have it yet.
  std::string doc = h_.create_doc(writer, a.personal);
  Workload w = Workload::make(doc, 1, 3, 5);
  server_.store_changes(a.personal.id, sealed(writer, w));
  ChangeDto stray = sealed(writer, w).front();
  // Sealed for the real document and then renamed to one the server's list does not hold, so
  // pulling the list again cannot make it known.
  stray.doc = "nadie";
  server_.store_changes(a.personal.id, {stray});
  // The pull alone, without the pass's list pull before it.
  server_.clear_calls();
  PassContext ctx;
  {
    // The account's devices are taken in first, the writer among them, since this pull runs
    // without a pass around it.
    auto me = h_.run(api_me(h_.transport(), a.device.token));
    ASSERT_TRUE(me);
    trust_own_devices(*h, *me);
  }
  auto r = h_.run(sync_pull_changes(*h, a.personal.id, ctx));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(count_calls("api_docs_since"), 1u);
  // The three changes of the listed document; the stray one is not counted and does not fail the
  // pull.
  EXPECT_EQ(ctx.applied, static_cast<int64_t>(w.changes.size()));
  EXPECT_EQ(state_json(*h, doc), [&] {
    DocState s = w.replica(w.changes.size());
    return doc_snapshot_json(s);
  }());
}

// A fresh device gets its pages from compact snapshots, 200 documents a request, and only
// what it asked for: an unasked snapshot, or one of another space's document, is not applied.
TEST_F(NetExchange, BootstrapFromSnapshots) {
  HarnessAccount a = h_.create_account();
  HarnessDevice writer = h_.add_device(a.device, "Escritorio");
  HarnessSpace other = h_.create_space(a.device);
  std::vector<Workload> docs;
  // Two changes for each of 450 documents, so the space ends at sequence 900.
  for (int i = 0; i < 450; ++i) docs.push_back(Workload::make(h_.create_doc(writer, a.personal), 1, 2, i));
  for (size_t i = 0; i < docs.size(); ++i) {
    h_.push(writer, a.personal, sealed(writer, docs[i]));
  }
  const int64_t head = server_.latest_seq(a.personal.id);
  for (size_t i = 0; i < docs.size(); ++i) {
    // Each snapshot covers the head of the space and not just its document's own two changes,
    // which is true because nothing later touches the document.
    upload_snapshot(writer, a.personal, docs[i], 2, head);
  }
  // Served unasked with every answer: a document of another space.
  std::string foreign = h_.create_doc(a.device, other);
  {
    Workload f = Workload::make(foreign, 1, 1, 99);
    DocState s = f.replica(1);
    DocKeyLookup keys = [this](std::string_view d, uint64_t v) { return h_.doc_keys(d, v); };
    // Properly sealed, with the right document keys and by a device of the account, so it cannot
    // be turned away for a bad seal.
    auto dto = seal_snapshot_dto(writer.signer, keys, foreign, doc_to_snapshot(s), "compact", 1, 1);
    ASSERT_TRUE(dto);
    server_.add_unasked_snapshot(a.personal.id, *dto);
  }
  auto h = engine(a, "fresh");
  // The device also gets the other space's key: a missing key must not be the reason the foreign
  // snapshot stays out.
  h->ctx->keys->store_space_key(other.current());
  server_.clear_calls();
  auto r = pass(*h);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<size_t> asked;
  for (const SyncCall& call : server_.calls()) {
    // Requests for the other space go to the same endpoint and are left out of the count.
    if (call.endpoint != "api_space_snapshots" || call.target.find(a.personal.id) == std::string::npos) continue;
    // Cuts out the value of "docs=", up to the next "&" or the end of the target; the ids are
    // separated by commas, so two commas mean three documents.
    const size_t from = call.target.find("docs=") + 5;
    const std::string ids = call.target.substr(from, call.target.find('&', from) - from);
    asked.push_back(static_cast<size_t>(std::count(ids.begin(), ids.end(), ',')) + 1);
  }
  EXPECT_EQ(asked, (std::vector<size_t>{200, 200, 50}));
  for (const Workload& d : docs) {
    SyncDocRow r2 = row(*h, d.doc);
    EXPECT_TRUE(r2.has_state);
    EXPECT_EQ(r2.applied_seq, head) << "from the snapshot: no change merged again";
    DocState s = d.replica(2);
    EXPECT_EQ(state_json(*h, d.doc), doc_snapshot_json(s));
  }
  // Locked after the loop, because row and state_json take the lock themselves.
  auto repo = h->ctx->repo->lock();
  auto foreign_row = syncstore_doc_row(*repo, foreign);
  // The row exists, as the device knows the document from its own space's list; what must be
  // missing is a state.
  ASSERT_TRUE(foreign_row);
  EXPECT_FALSE(foreign_row->has_state) << "not installed through the personal space's answer";
  EXPECT_EQ(syncstore_space(*repo, a.personal.id)->pulled_seq, head);
}


// New documents go up 1,000 at a time, each with a key of version 1; one the server knows
// already takes the server's key version and keys.
TEST_F(NetExchange, DocumentCreationInBatchesAndExistingOnes) {
  HarnessAccount a = h_.create_account();
  HarnessDevice other = h_.add_device(a.device, "Escritorio");
  std::string known = h_.create_doc(other, a.personal);
  auto h = engine(a, "data");
  int64_t unknown = 0;
  {
    auto repo = h->ctx->repo->lock();
    for (int i = 0; i < 2500; ++i) {
      // Rows alone, without keys or content. Key version 0 marks a document that has not been
      // registered with the server.
      ASSERT_TRUE(syncstore_ensure_doc_row(*repo, a.personal.id, fmt::format("nuevo-{:04}", i),
                                           "page", 0));
    }
    for (const SyncDocRow& d : syncstore_doc_rows_of_space(*repo, a.personal.id)) {
      unknown += d.key_ver == 0 ? 1 : 0;
    }
  }
  // At least, not exactly: documents the repository made for itself when it was opened may be
  // counted too.
  ASSERT_GE(unknown, 2500);
  server_.clear_calls();
  PassContext ctx;
  auto r = h_.run(sync_create_docs(*h, space_row_new(a.personal.id, "personal", "owner", 0), ctx));
  ASSERT_TRUE(r) << r.error().message;
  // Batches of 1000, 1000 and the remaining 500 or so.
  EXPECT_EQ(server_.count("api_create_docs"), 3u);
  EXPECT_EQ(ctx.registered, unknown);
  {
    auto repo = h->ctx->repo->lock();
    for (const SyncDocRow& d : syncstore_doc_rows_of_space(*repo, a.personal.id)) {
      EXPECT_EQ(d.key_ver, 1) << d.id;
    }
    // Known to the server already: made by the other device, its key not yet seen here.
    ASSERT_TRUE(syncstore_ensure_doc_row(*repo, a.personal.id, known, "page", 0));
  }
  server_.clear_calls();
  // A precondition: with the key already in the cache, the comparison at the end would not show
  // where it came from.
  ASSERT_FALSE(h->ctx->keys->cache().doc_get(known, 1));
  auto again = h_.run(sync_create_docs(*h, space_row_new(a.personal.id, "personal", "owner", 0), ctx));
  ASSERT_TRUE(again) << again.error().message;
  // The creation attempt finds the document taken, and one request for the list brings the
  // server's key version and keys; there is no second attempt.
  EXPECT_EQ(server_.count("api_docs_since"), 1u);
  EXPECT_EQ(server_.count("api_create_docs"), 1u);
  EXPECT_EQ(row(*h, known).key_ver, 1);
  auto taken = h->ctx->keys->cache().doc_get(known, 1);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->dk == h_.doc_keys(known, 1)->dk)
      << "the server's key replaces the one made here for the attempt";
}

// A live change applies only as the direct continuation of what the device holds.
TEST_F(NetExchange, LiveChangesApplyOnlyWhereTheyContinue) {
  HarnessAccount a = h_.create_account();
  HarnessDevice writer = h_.add_device(a.device, "Escritorio");
  std::string doc = h_.create_doc(writer, a.personal);
  auto h = engine(a, "data");
  ASSERT_TRUE(pass(*h));
  Workload w = Workload::make(doc, 1, 4, 21);
  std::vector<ChangeDto> dtos = sealed(writer, w);
  ASSERT_GE(dtos.size(), 4u);
  // A copy with a chosen sequence number, so that the cases can leave gaps that the server would
  // not have produced.
  auto at = [&](size_t i, int64_t seq) {
    ChangeDto d = dtos[i];
    d.seq = seq;
    return d;
  };
  // Sets how far the document and the space have got. The two differ in meaning: the space's
  // cursor says that everything up to it was pulled, whichever document it belongs to.
  auto set_cursors = [&](int64_t applied, int64_t pulled) {
    auto repo = h->ctx->repo->lock();
    ASSERT_TRUE(repo->conn.run("UPDATE doc SET applied_seq = ?1 WHERE id = ?2", applied, doc));
    auto space = syncstore_space(*repo, a.personal.id);
    space->pulled_seq = pulled;
    ASSERT_TRUE(syncstore_save_space(*repo, *space));
  };
  using R = LiveApplyResult;
  struct Case {
    const char* name;
    size_t change;
    int64_t seq;
    std::optional<int64_t> prev;
    int64_t applied, pulled;
    R result;
    int64_t applied_after;
    int64_t held_after;
  };
  // The cases run in order on one document and build on each other. With the document at 11 and
  // the space at 11, a `prev` of 12 is a gap; with the space at 12 nothing can be missing between,
  // so 13 applies. Change 3 then arrives before change 2: it is held and the document stays at 13,
  // until change 2 at 14 releases it and both are done at 15.
  const Case cases[] = {
      {"no prev: the pass decides", 0, 11, std::nullopt, 10, 10, R::LeftToPass, 10, 0},
      {"prev = applied", 0, 11, 10, 10, 10, R::Applied, 11, 0},
      {"the same event again", 0, 11, 10, 11, 10, R::Applied, 11, 0},
      {"prev above both", 1, 13, 12, 11, 11, R::Gap, 11, 0},
      {"prev at most the space's cursor", 1, 13, 12, 11, 12, R::Applied, 13, 0},
      {"beyond a counter gap: held", 3, 15, 14, 13, 14, R::Applied, 13, 1},
      {"its predecessor releases it", 2, 14, 13, 13, 14, R::Applied, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_cursors(c.applied, c.pulled);
    R got = h_.run(live_apply_change(*h, a.personal.id, at(c.change, c.seq), c.prev));
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(row(*h, doc).applied_seq, c.applied_after);
    EXPECT_EQ(held(*h, doc), c.held_after);
  }
  // All four changes are in, and the one delivered twice counts once.
  EXPECT_EQ(state_json(*h, doc), [&] {
    DocState s = w.replica(4);
    return doc_snapshot_json(s);
  }());
  // The document is known, but not in the space the event names, so it is left alone.
  EXPECT_EQ(h_.run(live_apply_change(*h, "otro", at(0, 30), 29)), R::LeftToPass)
      << "a document of another space";
}

// Compact snapshots go up once 200 changes gathered, checkpoints when one was asked for, and
// nothing while the document has unsent, refused or held changes.
TEST_F(NetExchange, CheckpointUploads) {
  struct Case {
    const char* name;
    int64_t since_snap;
    bool requested;
    const char* blocker;  // "", "unsent", "held"
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"199 changes", 199, false, "", {}},
      {"200 changes", 200, false, "", {"compact"}},
      {"250 changes and a request", 250, true, "", {"compact", "checkpoint"}},
      {"a request alone", 0, true, "", {"checkpoint"}},
      {"an unsent row", 300, true, "unsent", {}},
      {"a held change", 300, true, "held", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, so the snapshots listed at the end are this case's own.
    HarnessAccount a = h_.create_account();
    auto h = engine(a, "cp" + std::to_string(n++));
    // Replaces the threshold that engine() sets out of reach.
    h->compaction_threshold = 200;
    std::string doc;
    {
      auto repo = h->ctx->repo->lock();
      auto id = repo_create_page_doc(*repo, ParentRef{ParentKind::Space, a.personal.id},
                                     std::nullopt, std::nullopt,
                                     [&](PageEditor& e, const NewPage& p) {
                                       edit_init_page_meta(e, p, "Notas", std::nullopt);
                                     });
      ASSERT_TRUE(id);
      doc = *id;
    }
    // After both passes the page's own changes are sent and pulled back, so that an upload can be
    // blocked only by what the case adds.
    ASSERT_TRUE(pass(*h));
    ASSERT_TRUE(pass(*h));
    {
      auto repo = h->ctx->repo->lock();
      // The counter is written directly, in place of making that many edits.
      ASSERT_TRUE(repo->conn.run("UPDATE doc SET since_snap = ?1 WHERE id = ?2", c.since_snap, doc));
      kv_set(repo->conn, "cpreq:" + doc, c.requested ? std::optional<std::string_view>("1")
                                                     : std::nullopt);
      if (std::string_view(c.blocker) == "unsent") {
        // Stays unsent, since no pass runs after it: the upload is called on its own below.
        ASSERT_TRUE(repo->conn.run(
            "INSERT INTO outbox (space_id, doc_id, ctr, n, kv, data, sig, created_at) "
            "VALUES (?1, ?2, 999, 1, 1, x'00', '', 0)",
            a.personal.id, doc));
      }
      if (std::string_view(c.blocker) == "held") {
        DocChange gap;
        gap.actor = 0x777;
        // Counter 5 of an actor with no earlier changes here, so it is taken in but held. It does
        // not add to since_snap, which is still 300 at the end.
        gap.ctr = 5;
        gap.lamport = 90;
        gap.ops.push_back(DocOp{OpSet{{"m", "icon"}, JsonValue("x")}});
        RemoteChange rc{std::nullopt, gap, "ana", 0};
        ASSERT_TRUE(syncstore_apply_remote(*repo, doc, std::span(&rc, 1)));
      }
    }
    // Read before the upload: the snapshots must claim exactly what the device has pulled, since a
    // higher number would let the server drop changes that are not in them.
    const int64_t pulled = [&] {
      auto repo = h->ctx->repo->lock();
      return syncstore_space(*repo, a.personal.id)->pulled_seq;
    }();
    PassContext ctx;
    auto r = h_.run(sync_upload_checkpoint(*h, ctx));
    ASSERT_TRUE(r) << r.error().message;
    auto listed = h_.run(api_doc_snapshots(h_.transport(), a.device.token, a.personal.id, doc, {}));
    ASSERT_TRUE(listed);
    std::vector<std::string> kinds;
    for (const SnapshotDto& s : listed->snapshots) {
      kinds.push_back(s.kind);
      EXPECT_EQ(s.covers_seq, pulled);
    }
    // The order counts as well: the compact one goes up before the checkpoint.
    EXPECT_EQ(kinds, c.kinds);
    SyncDocRow after = row(*h, doc);
    const bool compacted = !c.kinds.empty() && c.kinds.front() == "compact";
    // A compact snapshot starts the count again; a checkpoint leaves it as it was.
    EXPECT_EQ(after.since_snap, compacted ? 0 : c.since_snap);
    const bool uploaded_checkpoint = std::ranges::find(c.kinds, "checkpoint") != c.kinds.end();
    // The request is cleared by an uploaded checkpoint and by nothing else, so a blocked one is
    // still there for a later try.
    EXPECT_EQ(after.checkpoint_requested, c.requested && !uploaded_checkpoint);
  }
}

}  // namespace
}  // namespace vell::testing
