// Catch-up of a device that was away: 100,000 changes of 100 documents by three actors, pulled
// from the in-test server on loopback, each verified, merged in its actor's order and committed,
// against opening and merging the same changes in memory alone (the floor of the work).
// Figures: changes per second of each, and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "crdt/editor.hpp"
#include "crdt/views.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

constexpr int kDocs = 100;
constexpr int kPerDoc = 1000;  // three actors in turn

struct CatchUp {
  TempDir dir;
  SyncServer server{SyncServerOptions{dir.path() / "server", 0, true, "bench"}};
  SyncHarness harness{server};
  HarnessAccount account = harness.create_account();
  HarnessDevice writer = harness.add_device(account.device, "Escritorio");
  std::vector<ChangeDto> sealed;

  CatchUp() {
    for (int d = 0; d < kDocs; ++d) {
      const std::string doc = harness.create_doc(writer, account.personal);
      std::vector<PageEditor> editors;
      for (int a = 0; a < 3; ++a) {
        editors.push_back(editor_new(doc_new(doc), static_cast<ActorId>(0x100 + a), false));
        editors.back().clock = [] { return int64_t{5000}; };
      }
      std::vector<DocChange> made;
      std::vector<size_t> seen(3, 0);
      for (int i = 0; i < kPerDoc; ++i) {
        PageEditor& e = editors[i % 3];
        if (i % 30 < 3) {
          for (; seen[i % 3] < made.size(); ++seen[i % 3]) {
            if (made[seen[i % 3]].actor != e.actor) doc_apply_change(e.doc, made[seen[i % 3]]);
          }
        }
        const uint64_t len = rich_text_len_utf16(doc_refresh_view(e.doc).title);
        editor_insert_text(e, TextTarget::title(), len, "x");
        for (DocChange& c : editor_take_changes(e)) made.push_back(std::move(c));
      }
      for (const DocChange& c : made) sealed.push_back(harness.seal(writer, doc, c));
    }
    server.store_changes(account.personal.id, sealed);
  }
};

CatchUp& world() {
  static CatchUp w;
  return w;
}

void BM_CatchUpPulledVerifiedMergedCommitted(benchmark::State& state) {
  CatchUp& w = world();
  int run = 0;
  for (auto _ : state) {
    auto h = w.harness.open_engine(w.account.device, w.account.personal,
                            w.dir.path() / ("device" + std::to_string(run++)));
    h->compaction_threshold = uint64_t{1} << 40;
    const auto start = std::chrono::steady_clock::now();
    auto r = w.harness.run(sync_pass(*h));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.SetIterationTime(s);
    state.counters["changes_per_s"] = static_cast<double>(w.sealed.size()) / s;
  }
}
BENCHMARK(BM_CatchUpPulledVerifiedMergedCommitted)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatchUpOpenedAndMergedAlone(benchmark::State& state) {
  CatchUp& w = world();
  auto h = w.harness.open_engine(w.account.device, w.account.personal, w.dir.path() / "alone");
  // Trusted and keyed as a pass would leave it, without the pass.
  auto me = w.harness.run(api_me(w.harness.transport(), w.account.device.token));
  trust_own_devices(*h, *me);
  KeyRing& ring = *h->ctx->keys;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, DocState> docs;
    DocKeyLookup keys = [&w](std::string_view d, uint64_t v) { return w.harness.doc_keys(d, v); };
    auto cert = ring.device_cert_cached(w.writer.device_id());
    for (const ChangeDto& dto : w.sealed) {
      auto opened = open_change_dto(ring.pinned_lookup(), keys, dto, *cert);
      if (!opened) state.SkipWithError(opened.error().message.c_str());
      auto [it, fresh] = docs.try_emplace(dto.doc, doc_new(dto.doc));
      doc_apply_change(it->second, *opened);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    state.counters["changes_per_s"] = static_cast<double>(w.sealed.size()) / s;
  }
}
BENCHMARK(BM_CatchUpOpenedAndMergedAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell::testing

BENCHMARK_MAIN();
