// Replays recorded editing sessions as local edits on one text of a document, one change per
// edit, and measures the replay, its memory and the snapshot round trip of the result.
//
// Usage: trace_bench [--reps N] [--limit N] [trace ...]
//   --reps N   timed replays per trace (default 5; the memory pass comes on top)
//   --limit N  replay only the first N edits (for profiling under callgrind)
//   trace      names in the shared traces folder (default automerge-paper seph-blog1 rustcode)
// trace_bench --spells N [trace ...] instead prints N replays and round trips, each between two
// probes of the core (see run_spells), to tell a slow run of the program from a slow machine.
#define VELL_BENCH_HEAP_HOOKS
#include "bench/trace.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"
#include "engine/base/heap.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr ActorId kActor = 0x00000000a11ce001;

const ContainerPath& text_path() {
  static const ContainerPath path = crdt_path3("b", "5eed0001", "t");
  return path;
}

struct Replay {
  DocState doc;
  double total_ms = 0;
  std::array<double, 4> quarter_ms{};  // time of each quarter of the edits
  size_t changes = 0;
};

// One change per deletion and per insertion, built from the sequence as it stands, the way
// the editor stamps a local edit. The two changes' storage (their op, its text and ranges) is
// kept from one edit to the next, so the replay times the document model rather than the
// allocator; `fresh_changes` builds every change anew instead, as the replay did before.
Replay replay(const Trace& t, size_t limit, bool fresh_changes = false) {
  Replay r;
  r.doc = doc_new("trace-bench");
  DocState& doc = r.doc;
  const ContainerPath& path = text_path();
  static const FugueSequence empty = fugue_new();
  const FugueSequence* seq = &empty;  // node-based map: the address stays valid
  const size_t n = std::min(limit, t.patches.size());
  DocChange del_change;
  del_change.actor = kActor;
  del_change.ops.push_back(DocOp{OpDel{path, {}}});
  OpDel& del_op = std::get<OpDel>(del_change.ops.front().v);
  DocChange ins_change;
  ins_change.actor = kActor;
  ins_change.ops.push_back(DocOp{OpIns{path, std::nullopt, Side::R, std::string(), std::nullopt}});
  OpIns& ins_op = std::get<OpIns>(ins_change.ops.front().v);
  size_t next_quarter = 1;
  Clock::time_point t0 = Clock::now();
  Clock::time_point mark = t0;
  for (size_t i = 0; i < n; ++i) {
    const TracePatch& p = t.patches[i];
    if (p.del > 0) {
      if (fresh_changes) {
        std::vector<ElementId> ids = fugue_ids_in_range(*seq, p.pos, p.pos + p.del);
        DocChange c;
        c.ops.push_back(DocOp{OpDel{path, ids_to_ranges(ids)}});
        c.actor = kActor;
        c.ctr = doc.vv.get(kActor) + 1;
        c.lamport = doc.max_lamport + 1;
        doc_apply_change(doc, c);
      } else {
        if (p.del == 1 && p.pos < seq->visible_len) {
          // What ids_to_ranges gives for the one id.
          const ElementId id = fugue_id_at(*seq, p.pos);
          del_op.ranges.assign(1, IdRange{id.actor, id.counter, id.counter});
        } else {
          del_op.ranges = ids_to_ranges(fugue_ids_in_range(*seq, p.pos, p.pos + p.del));
        }
        del_change.ctr = doc.vv.get(kActor) + 1;
        del_change.lamport = doc.max_lamport + 1;
        doc_apply_change(doc, del_change);
      }
      ++r.changes;
    }
    if (!p.ins.empty()) {
      InsertOrigin origin = fugue_anchor_at(*seq, p.pos);
      if (fresh_changes) {
        DocChange c;
        c.ops.push_back(DocOp{OpIns{path, origin.parent, origin.side, p.ins, std::nullopt}});
        c.actor = kActor;
        c.ctr = doc.vv.get(kActor) + 1;
        c.lamport = doc.max_lamport + 1;
        doc_apply_change(doc, c);
      } else {
        ins_op.parent = origin.parent;
        ins_op.side = origin.side;
        ins_op.text->assign(p.ins);
        ins_change.ctr = doc.vv.get(kActor) + 1;
        ins_change.lamport = doc.max_lamport + 1;
        doc_apply_change(doc, ins_change);
      }
      ++r.changes;
      if (seq == &empty) seq = &doc.sequences.at(path);
    }
    if (i + 1 == n * next_quarter / 4 && next_quarter <= 4) {
      Clock::time_point now = Clock::now();
      r.quarter_ms[next_quarter - 1] =
          std::chrono::duration<double, std::milli>(now - mark).count();
      mark = now;
      ++next_quarter;
    }
  }
  r.total_ms = ms_since(t0);
  return r;
}

std::string doc_text(DocState& doc) {
  auto it = doc.sequences.find(text_path());
  if (it == doc.sequences.end()) return {};
  return plain_text(fugue_render(it->second));
}

struct SnapshotFigures {
  size_t bytes = 0;
  size_t runs = 0;
  double encode_ms = 0;
  double decode_ms = 0;
  // Stages: doc_to_snapshot, encode_snapshot, json_to_vec, freeing the temporaries; then
  // json_from_slice, decode_snapshot, doc_from_snapshot, freeing the temporaries.
  std::array<double, 8> stage_ms{};
  int64_t heap_peak = 0;  // growth over the live heap before the round trip, when counted
  std::string decoded_text;
};

SnapshotFigures snapshot_round_trip(DocState& doc) {
  SnapshotFigures f;
  const int64_t base = heap_live();
  heap_reset_peak();
  std::array<Clock::time_point, 5> at;
  std::string bytes;
  {
    at[0] = Clock::now();
    DocSnapshot snap = doc_to_snapshot(doc);
    at[1] = Clock::now();
    JsonValue tree(encode_snapshot(snap));
    at[2] = Clock::now();
    bytes = json_to_vec(tree);
    at[3] = Clock::now();
  }
  at[4] = Clock::now();
  for (size_t k = 0; k < 4; ++k) {
    f.stage_ms[k] = std::chrono::duration<double, std::milli>(at[k + 1] - at[k]).count();
  }
  f.encode_ms = std::chrono::duration<double, std::milli>(at[4] - at[0]).count();
  f.bytes = bytes.size();
  // doc_to_snapshot filled the run caches.
  for (const auto& [path, seq] : doc.sequences)
    f.runs += seq.runs_cache ? seq.runs_cache->size() : 0;

  std::optional<DocState> loaded;
  {
    at[0] = Clock::now();
    auto value = json_from_slice(bytes);
    if (!value) fail("snapshot does not read: " + value.error().text());
    at[1] = Clock::now();
    auto snap = decode_snapshot(std::move(*value));
    if (!snap) fail("snapshot does not decode: " + snap.error());
    at[2] = Clock::now();
    auto state = doc_from_snapshot(std::move(*snap));
    if (!state) fail("snapshot does not load: " + state.error());
    loaded = std::move(*state);
    at[3] = Clock::now();
  }
  at[4] = Clock::now();
  for (size_t k = 0; k < 4; ++k) {
    f.stage_ms[4 + k] = std::chrono::duration<double, std::milli>(at[k + 1] - at[k]).count();
  }
  f.decode_ms = std::chrono::duration<double, std::milli>(at[4] - at[0]).count();
  f.heap_peak = heap_peak() - base;
  f.decoded_text = doc_text(*loaded);
  return f;
}

// The path storage takes: the state's JSON written straight from the document, and read back
// without a JSON tree. Timed on a freshly replayed document, so no text is cached yet.
struct StoredFigures {
  double encode_ms = 0;
  double decode_ms = 0;
  std::string bytes;
  std::string decoded_text;
};

StoredFigures stored_round_trip(DocState& doc) {
  StoredFigures f;
  Clock::time_point t0 = Clock::now();
  f.bytes = doc_snapshot_json(doc);
  f.encode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::optional<DocState> loaded;
  t0 = Clock::now();
  {
    auto snap = snapshot_from_json_bytes(f.bytes);
    if (!snap) fail("stored snapshot does not read: " + snap.error());
    auto state = doc_from_snapshot(std::move(*snap));
    if (!state) fail("stored snapshot does not load: " + state.error());
    loaded = std::move(*state);
  }
  f.decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.decoded_text = doc_text(*loaded);
  return f;
}


// ---- Spells: what a slow run pays -----------------------------------------------------------

// Small timings of the machine itself taken beside each replay: a chain of dependent multiplies
// (the core's clock and its share of the core), a pointer chase inside 256 KiB (cache latency),
// one over 64 MiB on 4 KiB pages (memory and page-walk latency), and the first touch of fresh
// pages (the page-fault path). A slow replay next to an unchanged probe points at the replay's
// own memory; a slow probe points at the machine.
struct Probe {
  double alu_ns = 0;    // per multiply-add
  double wide_ns = 0;   // per round of six independent add-xor-rotate chains
  double cache_ns = 0;  // per dependent load, 256 KiB
  double l3_ns = 0;     // per dependent load, 4 MiB
  double dram_ns = 0;   // per dependent load, 64 MiB
  double fault_ns = 0;  // per fresh 4 KiB page
};

struct ChaseBuffer {
  std::vector<char*> small, big;
  std::vector<char> small_bytes, mid_bytes, big_bytes;
};

void fill_chase(std::vector<char>& bytes, size_t size, uint64_t seed) {
  bytes.assign(size, 0);
  const size_t n = size / 64;
  std::vector<size_t> perm(n);
  for (size_t i = 0; i < n; ++i) perm[i] = i;
  uint64_t x = seed;
  for (size_t i = n - 1; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(perm[i], perm[x % (i + 1)]);
  }
  for (size_t i = 0; i < n; ++i) {
    char* at = bytes.data() + perm[i] * 64;
    char* next = bytes.data() + perm[(i + 1) % n] * 64;
    std::memcpy(at, &next, sizeof next);
  }
}

double chase_ns(std::vector<char>& bytes, size_t steps) {
  char* p = bytes.data();
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < steps; ++i) std::memcpy(&p, p, sizeof p);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(p);
  return ns / static_cast<double>(steps);
}

Probe probe_machine(ChaseBuffer& cb) {
  Probe pr;
  uint64_t x = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  constexpr size_t kAlu = 2'000'000;
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < kAlu; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
  }
  pr.alu_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kAlu;
  {
    uint64_t v0 = x, v1 = x + 1, v2 = x + 2, v3 = x + 3, v4 = x + 4, v5 = x + 5;
    constexpr size_t kWide = 1'000'000;
    t0 = Clock::now();
    for (size_t i = 0; i < kWide; ++i) {
      // Six independent chains held in registers: the core's issue rate, not one latency.
      v0 = std::rotl((v0 + i) ^ 0x9e3779b97f4a7c15ull, 7);
      v1 = std::rotl((v1 + i) ^ 0x9e3779b97f4a7c15ull, 9);
      v2 = std::rotl((v2 + i) ^ 0x9e3779b97f4a7c15ull, 11);
      v3 = std::rotl((v3 + i) ^ 0x9e3779b97f4a7c15ull, 13);
      v4 = std::rotl((v4 + i) ^ 0x9e3779b97f4a7c15ull, 15);
      v5 = std::rotl((v5 + i) ^ 0x9e3779b97f4a7c15ull, 17);
      asm volatile("" : "+r"(v0), "+r"(v1), "+r"(v2), "+r"(v3), "+r"(v4), "+r"(v5));
    }
    pr.wide_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kWide;
    benchmark::DoNotOptimize(v0 ^ v1 ^ v2 ^ v3 ^ v4 ^ v5);
  }
  pr.cache_ns = chase_ns(cb.small_bytes, 400'000);
  pr.l3_ns = chase_ns(cb.mid_bytes, 100'000);
  pr.dram_ns = chase_ns(cb.big_bytes, 10'000);
  constexpr size_t kFault = size_t{4} << 20;
  t0 = Clock::now();
  void* m = mmap(nullptr, kFault, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m != MAP_FAILED) {
    madvise(m, kFault, MADV_NOHUGEPAGE);
    for (size_t o = 0; o < kFault; o += 4096) static_cast<volatile char*>(m)[o] = 1;
    pr.fault_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                  static_cast<double>(kFault / 4096);
    munmap(m, kFault);
  }
  return pr;
}

// Steal time of the CPU this thread runs on, in clock ticks (the eighth figure of its line in
// /proc/stat); -1 when unreadable.
long long cpu_steal() {
  const int cpu = sched_getcpu();
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return -1;
  char want[16];
  std::snprintf(want, sizeof want, "cpu%d ", cpu);
  char line[512];
  long long steal = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, want, std::strlen(want)) == 0) {
      long long v[8] = {};
      if (std::sscanf(line + std::strlen(want), "%lld %lld %lld %lld %lld %lld %lld %lld", &v[0],
                      &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
        steal = v[7];
      }
      break;
    }
  }
  std::fclose(f);
  return steal;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// `runs` replays with the snapshot round trip, each between two probes, one line per run.
void run_spells(const std::string& name, int runs) {
  auto loaded = load_trace(name);
  if (!loaded) fail(loaded.error());
  const Trace& t = *loaded;
  ChaseBuffer cb;
  fill_chase(cb.small_bytes, size_t{256} << 10, 1);
  fill_chase(cb.mid_bytes, size_t{4} << 20, 3);
  fill_chase(cb.big_bytes, size_t{64} << 20, 2);
  std::printf("\n== %s: %d runs; probe before / after: alu ns, wide ns, 256K ns, 4M ns, 64M ns, fault ns\n",
              name.c_str(), runs);
  std::printf("%8s %6s %8s %6s %8s %6s | %-26s | %-26s\n", "replay", "flt", "roundtr", "flt",
              "from_sn", "steal", "before", "after");
  for (int k = 0; k < runs; ++k) {
    const Probe a = probe_machine(cb);
    const long long steal0 = cpu_steal();
    long f0 = minor_faults();
    Replay r = replay(t, t.patches.size());
    long f1 = minor_faults();
    Clock::time_point t0 = Clock::now();
    SnapshotFigures s = snapshot_round_trip(r.doc);
    const double rt = ms_since(t0);
    long f2 = minor_faults();
    const double replay_ms = r.total_ms;
    const long long steal1 = cpu_steal();
    r = Replay{};
    const Probe b = probe_machine(cb);
    std::printf("%8.1f %6ld %8.1f %6ld %8.1f %6lld | %5.3f %5.2f %5.2f %5.1f %6.1f %6.0f | %5.3f %5.2f %5.2f %5.1f %6.1f %6.0f\n",
                replay_ms, f1 - f0, rt, f2 - f1, s.stage_ms[6], steal1 - steal0, a.alu_ns,
                a.wide_ns, a.cache_ns, a.l3_ns, a.dram_ns, a.fault_ns, b.alu_ns, b.wide_ns, b.cache_ns, b.l3_ns, b.dram_ns,
                b.fault_ns);
  }
}

void run_trace(const std::string& name, int reps, size_t limit) {
  auto loaded = load_trace(name);
  if (!loaded) fail(loaded.error());
  const Trace& t = *loaded;
  if (t.concurrent) fail(name + " is a concurrent trace; this replay is sequential");
  if (!t.start_content.empty()) fail(name + " does not start from the empty text");
  const size_t n = std::min(limit, t.patches.size());
  const bool whole = n == t.patches.size();
  const std::string expected = whole ? t.end_content : reference_text(t, n);

  std::printf("\n== %s: %zu transactions, %zu edits%s, final length %zu bytes\n", name.c_str(),
              t.txns, n, whole ? "" : " (shortened)", expected.size());

  // Memory pass first, while the heap holds little besides the loaded trace.
  const bool rss_ok = rss_reset_peak();
  const int64_t rss_before = proc_status_kb("VmRSS");
  const int64_t heap_before = heap_live();
  heap_reset_peak();
  heap_counting(true);
  Replay mem = replay(t, n);
  const int64_t heap_peak_replay = heap_peak() - heap_before;
  const int64_t heap_held = heap_live() - heap_before;
  const int64_t rss_growth_kb = proc_status_kb("VmHWM") - rss_before;
  SnapshotFigures snap_mem = snapshot_round_trip(mem.doc);
  heap_counting(false);

  const std::string text = doc_text(mem.doc);
  if (text != expected) {
    fail(name + ": final text differs from " + (whole ? "endContent" : "the reference") + " (" +
         std::to_string(text.size()) + " vs " + std::to_string(expected.size()) + " bytes)");
  }
  if (snap_mem.decoded_text != expected)
    fail(name + ": text after the snapshot round trip differs");
  if (!mem.doc.pending.empty()) fail(name + ": operations left pending");
  if (auto bad = fugue_check_invariants(mem.doc.sequences.at(text_path()))) {
    fail(name + ": sequence invariant broken: " + *bad);
  }
  {
    // The kept change storage must give the document that changes built anew give.
    Replay fresh = replay(t, n, true);
    if (doc_snapshot_json(fresh.doc) != doc_snapshot_json(mem.doc)) {
      fail(name + ": the replay with changes built anew stores other bytes");
    }
  }
  mem = Replay{};

  std::vector<double> totals, enc, dec;
  std::array<std::vector<double>, 4> quarters;
  std::array<std::vector<double>, 8> stages;
  size_t changes = 0;
  size_t snapshot_bytes = 0;
  size_t snapshot_runs = 0;
  for (int rep = 0; rep < reps; ++rep) {
    Replay r = replay(t, n);
    benchmark::DoNotOptimize(r.doc);
    totals.push_back(r.total_ms);
    for (size_t q = 0; q < 4; ++q) quarters[q].push_back(r.quarter_ms[q]);
    changes = r.changes;
    SnapshotFigures s = snapshot_round_trip(r.doc);
    enc.push_back(s.encode_ms);
    dec.push_back(s.decode_ms);
    for (size_t k = 0; k < 8; ++k) stages[k].push_back(s.stage_ms[k]);
    snapshot_bytes = s.bytes;
    snapshot_runs = s.runs;
  }
  std::vector<double> halves;
  for (int rep = 0; rep < reps; ++rep) halves.push_back(replay(t, n / 2).total_ms);
  std::vector<double> stored_enc, stored_dec;
  for (int rep = 0; rep < reps; ++rep) {
    Replay r = replay(t, n);
    StoredFigures s = stored_round_trip(r.doc);
    if (s.bytes.size() != snapshot_bytes) fail(name + ": the stored snapshot's size differs");
    if (s.decoded_text != expected) fail(name + ": text after the stored round trip differs");
    stored_enc.push_back(s.encode_ms);
    stored_dec.push_back(s.decode_ms);
  }

  const double best = min_of(totals);
  std::printf("replay           %8.1f ms best, %8.1f ms median of %d (%zu changes)\n", best,
              median(totals), reps, changes);
  std::printf("per edit         %8.3f us (best run)\n", best * 1000.0 / static_cast<double>(n));
  std::printf("quarters         %6.1f %6.1f %6.1f %6.1f ms (median per quarter of the edits)\n",
              median(quarters[0]), median(quarters[1]), median(quarters[2]), median(quarters[3]));
  // Pastes and cuts make some quarters far heavier than others: cost per code point touched
  // is the figure that should stay flat.
  std::array<uint64_t, 4> touched{};
  for (size_t q = 0; q < 4; ++q) {
    for (size_t i = n * q / 4; i < n * (q + 1) / 4; ++i) {
      touched[q] += t.patches[i].del + t.patches[i].ins_len;
    }
  }
  auto per_point = [&](size_t q) {
    return median(quarters[q]) * 1e6 / static_cast<double>(std::max<uint64_t>(touched[q], 1));
  };
  std::printf(
      "  per code point %6.0f %6.0f %6.0f %6.0f ns (inserted + deleted: %llu %llu %llu %llu)\n",
      per_point(0), per_point(1), per_point(2), per_point(3),
      static_cast<unsigned long long>(touched[0]), static_cast<unsigned long long>(touched[1]),
      static_cast<unsigned long long>(touched[2]), static_cast<unsigned long long>(touched[3]));
  std::printf("first half       %8.1f ms best -> full/half %.2f\n", min_of(halves),
              best / min_of(halves));
  std::printf(
      "heap peak        %8.1f MiB during replay, %.1f MiB held after (counted new/delete)\n",
      mib(heap_peak_replay), mib(heap_held));
  std::printf("RSS growth       %8.1f MiB (VmHWM after - VmRSS before%s)\n",
              static_cast<double>(rss_growth_kb) / 1024.0,
              rss_ok ? ", peak reset via clear_refs" : "; peak NOT reset, upper bound");
  std::printf("snapshot         %8zu bytes, %zu runs\n", snapshot_bytes, snapshot_runs);
  std::printf(
      "snapshot encode  %8.1f ms best, %8.1f ms median = to_snapshot %.1f + encode %.1f + "
      "write %.1f + free %.1f\n",
      min_of(enc), median(enc), median(stages[0]), median(stages[1]), median(stages[2]),
      median(stages[3]));
  std::printf(
      "snapshot decode  %8.1f ms best, %8.1f ms median = parse %.1f + decode %.1f + "
      "from_snapshot %.1f + free %.1f\n",
      min_of(dec), median(dec), median(stages[4]), median(stages[5]), median(stages[6]),
      median(stages[7]));
  std::printf("encode + decode  %8.1f ms (sum of the medians)\n", median(enc) + median(dec));
  std::printf(
      "stored path      %8.1f ms = doc_snapshot_json %.1f + snapshot_from_json_bytes and "
      "doc_from_snapshot %.1f (medians)\n",
      median(stored_enc) + median(stored_dec), median(stored_enc), median(stored_dec));
  std::printf("snapshot heap    %8.1f MiB peak over the replayed document during the round trip\n",
              mib(snap_mem.heap_peak));
  std::printf("final text       equals %s\n", whole ? "endContent" : "the reference");
}

}  // namespace
}  // namespace vell::bench

int main(int argc, char** argv) {
  int reps = 5;
  int spells = 0;
  size_t limit = SIZE_MAX;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--limit" && i + 1 < argc) {
      limit = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "--spells" && i + 1 < argc) {
      spells = std::max(1, std::atoi(argv[++i]));
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: %s [--reps N] [--limit N] [trace ...]\n", argv[0]);
      return 2;
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) names = {"automerge-paper", "seph-blog1", "rustcode"};
  // The heap's trim and mapping limits as the app sets them at start.
  vell::set_heap_trimming();
  vell::bench::print_machine();
  if (spells > 0) {
    for (const std::string& name : names) vell::bench::run_spells(name, spells);
    return 0;
  }
  for (const std::string& name : names) vell::bench::run_trace(name, reps, limit);
  return 0;
}
