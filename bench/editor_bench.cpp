// Types a recorded editing session into one paragraph through the page editor's text
// operations, taking the pending change every 100 edits as storage would, then applies the
// taken changes to a second replica.
//
// Usage: editor_bench [options] [trace]   (default trace: automerge-paper)
//   --reps N         timed runs (default 5, 1 when a run takes over 5 s; memory pass on top)
//   --limit N        type only the first N edits
//   --split          one more run timing the deletion and insertion calls apart
//   --ms-per-edit N  the editor clock's step per edit (default 100, inside the typing window)
//   --emoji          the paragraph starts with one character above U+FFFF, so UTF-16
//                    positions differ from character indexes
#define VELL_BENCH_HEAP_HOOKS
#include "bench/trace.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/change.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr ActorId kActor = 0x00000000a11ce002;
constexpr size_t kTakeEvery = 100;
constexpr std::string_view kEmoji = "\xF0\x9F\x93\x9D";  // U+1F4DD, two UTF-16 units

struct Options {
  int reps = 5;
  size_t limit = SIZE_MAX;
  bool split = false;
  // The editor's clock advances this much per edit: a steady typist by default.
  int64_t ms_per_edit = 100;
  bool emoji = false;
};

struct Typed {
  PageEditor editor;
  TextTarget target;
  std::vector<DocChange> changes;
  double total_ms = 0;
  std::array<double, 4> quarter_ms{};
  // With split timing: time inside the deletion and the insertion calls.
  double delete_ms = 0;
  double insert_ms = 0;
};

// Trace positions count code points after the optional leading emoji; the editor takes UTF-16
// positions. Without other astral characters the conversion is arithmetic, kept out of the
// editor's account.
uint64_t utf16_at(PageEditor& editor, const ContainerPath& path, const Trace& t, bool emoji,
                  uint64_t pos) {
  if (t.has_astral) return seq_char_to_utf16(editor.doc, path, pos + (emoji ? 1 : 0));
  return pos + (emoji ? 2 : 0);
}

Typed type_trace(const Trace& t, size_t n, const Options& o, bool split = false) {
  Typed r{editor_new(doc_new("editor-bench"), kActor, false), {}, {}, 0, {}, 0, 0};
  PageEditor& ed = r.editor;
  auto now = std::make_shared<int64_t>(1'700'000'000'000);
  auto ids = std::make_shared<uint64_t>(0);
  ed.clock = [now] { return *now; };
  ed.new_id = [ids] {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(++*ids));
    return std::string(buf);
  };

  Clock::time_point t0 = Clock::now();
  const BlockSpec spec = block_spec_paragraph("");
  std::vector<std::string> created =
      editor_new_blocks(ed, std::nullopt, std::nullopt, std::span<const BlockSpec>(&spec, 1));
  if (created.size() != 1) fail("expected one new block, got " + std::to_string(created.size()));
  r.target = TextTarget::block(created.front());
  const ContainerPath path = text_target_path(r.target);
  if (o.emoji) editor_insert_text(ed, r.target, 0, kEmoji);
  auto take = [&] {
    for (DocChange& c : editor_take_changes(ed)) r.changes.push_back(std::move(c));
  };
  take();

  size_t next_quarter = 1;
  Clock::time_point mark = t0;
  for (size_t i = 0; i < n; ++i) {
    const TracePatch& p = t.patches[i];
    *now += o.ms_per_edit;
    const uint64_t at = utf16_at(ed, path, t, o.emoji, p.pos);
    if (split) {
      Clock::time_point a = Clock::now();
      if (p.del > 0)
        editor_delete_text(ed, r.target, at, utf16_at(ed, path, t, o.emoji, p.pos + p.del));
      Clock::time_point b = Clock::now();
      if (!p.ins.empty()) editor_insert_text(ed, r.target, at, p.ins);
      r.delete_ms += ms_between(a, b);
      r.insert_ms += ms_between(b, Clock::now());
    } else {
      if (p.del > 0)
        editor_delete_text(ed, r.target, at, utf16_at(ed, path, t, o.emoji, p.pos + p.del));
      if (!p.ins.empty()) editor_insert_text(ed, r.target, at, p.ins);
    }
    if ((i + 1) % kTakeEvery == 0) take();
    if (i + 1 == n * next_quarter / 4 && next_quarter <= 4) {
      Clock::time_point q = Clock::now();
      r.quarter_ms[next_quarter - 1] = ms_between(mark, q);
      mark = q;
      ++next_quarter;
    }
  }
  take();
  r.total_ms = ms_between(t0, Clock::now());
  return r;
}

struct Applied {
  DocState doc;
  double total_ms = 0;
  std::array<double, 4> quarter_ms{};  // by quarters of the change list
};

Applied apply_changes(std::span<const DocChange> changes) {
  Applied a{doc_new("editor-bench"), 0, {}};
  const size_t n = changes.size();
  size_t next_quarter = 1;
  Clock::time_point t0 = Clock::now();
  Clock::time_point mark = t0;
  for (size_t i = 0; i < n; ++i) {
    doc_apply_change(a.doc, changes[i]);
    if (i + 1 == n * next_quarter / 4 && next_quarter <= 4) {
      Clock::time_point q = Clock::now();
      a.quarter_ms[next_quarter - 1] = ms_between(mark, q);
      mark = q;
      ++next_quarter;
    }
  }
  a.total_ms = ms_between(t0, Clock::now());
  return a;
}

std::string text_of(DocState& doc, const TextTarget& target) {
  return plain_text(seq_rich_text(doc, text_target_path(target)));
}

void run(const std::string& name, Options o) {
  auto loaded = load_trace(name);
  if (!loaded) fail(loaded.error());
  const Trace& t = *loaded;
  if (t.concurrent) fail(name + " is a concurrent trace; this replay is sequential");
  if (!t.start_content.empty()) fail(name + " does not start from the empty text");
  const size_t n = std::min(o.limit, t.patches.size());
  const bool whole = n == t.patches.size();
  const std::string expected = (o.emoji ? std::string(kEmoji) : std::string()) +
                               (whole ? t.end_content : reference_text(t, n));
  std::printf(
      "\n== %s typed into one paragraph%s: %zu edits%s, changes taken every %zu edits, clock "
      "+%lld ms per edit\n",
      name.c_str(), o.emoji ? " after an emoji" : "", n, whole ? "" : " (shortened)", kTakeEvery,
      static_cast<long long>(o.ms_per_edit));

  // Memory pass: the editor with its undo history, then the replica.
  const bool rss_ok = rss_reset_peak();
  const int64_t rss_before = proc_status_kb("VmRSS");
  int64_t base = heap_live();
  heap_reset_peak();
  heap_counting(true);
  Typed mem = type_trace(t, n, o);
  const int64_t typing_peak = heap_peak() - base;
  const double memory_pass_ms = mem.total_ms;
  const int64_t typing_held = heap_live() - base;
  base = heap_live();
  heap_reset_peak();
  Applied mem_replica = apply_changes(mem.changes);
  const int64_t replica_peak = heap_peak() - base;
  heap_counting(false);
  const int64_t rss_growth_kb = proc_status_kb("VmHWM") - rss_before;

  if (text_of(mem.editor.doc, mem.target) != expected) fail(name + ": editor text differs");
  if (text_of(mem_replica.doc, mem.target) != expected) fail(name + ": replica text differs");
  if (!mem_replica.doc.pending.empty()) fail(name + ": operations left pending on the replica");

  size_t ops = 0;
  size_t bytes = 0;
  Clock::time_point e0 = Clock::now();
  std::vector<std::string> encoded;
  encoded.reserve(mem.changes.size());
  for (const DocChange& c : mem.changes) {
    ops += c.ops.size();
    encoded.push_back(change_to_json_bytes(c));
    bytes += encoded.back().size();
  }
  const double held_encode_ms = ms_between(e0, Clock::now());
  // A commit writes each change, stores it and lets it go, so its buffer comes from memory the
  // heap already holds; keeping all 24 MB at once, as the line above does for the decoding below,
  // mostly times the kernel's first touch of fresh pages. Timed o.reps times, best taken.
  std::vector<double> encoding;
  for (int rep = 0; rep < o.reps; ++rep) {
    size_t check = 0;
    Clock::time_point r0 = Clock::now();
    for (const DocChange& c : mem.changes) {
      std::string data = change_to_json_bytes(c);
      benchmark::DoNotOptimize(data.data());
      check += data.size();
    }
    encoding.push_back(ms_between(r0, Clock::now()));
    if (check != bytes) fail(name + ": a second encoding wrote other bytes");
  }
  const double encode_ms = min_of(encoding);
  // The same changes through the JSON tree, which must write the same bytes.
  Clock::time_point t0 = Clock::now();
  std::vector<std::string> tree;
  tree.reserve(mem.changes.size());
  for (const DocChange& c : mem.changes) tree.push_back(json_to_vec(JsonValue(encode_change(c))));
  const double tree_encode_ms = ms_between(t0, Clock::now());
  if (tree != encoded) fail(name + ": the change writer and the JSON tree differ");
  tree.clear();
  tree.shrink_to_fit();

  // What a receiving device does: read each change's JSON, then integrate it.
  Clock::time_point d0 = Clock::now();
  DocState from_json = doc_new("editor-bench");
  for (size_t i = 0; i < encoded.size(); ++i) {
    auto c = change_from_json_bytes(encoded[i], mem.changes[i].actor, mem.changes[i].ctr);
    if (!c) fail(name + ": change " + std::to_string(i) + " does not decode: " + c.error());
    doc_apply_change(from_json, *c);
  }
  const double decode_apply_ms = ms_between(d0, Clock::now());
  // The full reading alone, for comparison: the JSON tree, then the change from it.
  Clock::time_point f0 = Clock::now();
  DocState from_tree = doc_new("editor-bench");
  for (size_t i = 0; i < encoded.size(); ++i) {
    auto parsed = json_from_slice(encoded[i]);
    if (!parsed) fail(name + ": change " + std::to_string(i) + " does not parse");
    auto c = decode_change(std::move(*parsed), mem.changes[i].actor, mem.changes[i].ctr);
    if (!c) fail(name + ": change " + std::to_string(i) + " does not decode: " + c.error());
    doc_apply_change(from_tree, *c);
  }
  const double full_decode_apply_ms = ms_between(f0, Clock::now());
  if (text_of(from_tree, mem.target) != expected) fail(name + ": text from the JSON tree differs");
  if (text_of(from_json, mem.target) != expected) fail(name + ": text from JSON changes differs");
  // Applying is cheap: it is timed o.reps times here, on the changes just taken, as a replica
  // receiving them would. The first half of the change list stands for the first half of the
  // edits.
  std::vector<double> applying, half_applying;
  std::array<std::vector<double>, 4> aq;
  for (int rep = 0; rep < o.reps; ++rep) {
    Applied a = apply_changes(mem.changes);
    benchmark::DoNotOptimize(a.doc);
    applying.push_back(a.total_ms);
    for (size_t q = 0; q < 4; ++q) aq[q].push_back(a.quarter_ms[q]);
    half_applying.push_back(
        apply_changes(std::span<const DocChange>(mem.changes).first(mem.changes.size() / 2))
            .total_ms);
  }

  const size_t undo_steps = mem.editor.undo_stack.size();
  size_t inverses = 0;
  for (const UndoStep& step : mem.editor.undo_stack) inverses += step.inverses.size();

  // What each part holds, as the bytes its destruction gives back.
  heap_counting(true);
  auto freed = [](auto& part) {
    const int64_t before = heap_live();
    { auto gone = std::move(part); }
    return before - heap_live();
  };
  const int64_t changes_held = freed(mem.changes);
  const int64_t undo_held = freed(mem.editor.undo_stack);
  const int64_t editor_doc_held = freed(mem.editor.doc);
  const int64_t replica_held = freed(mem_replica.doc);
  heap_counting(false);
  mem = Typed{};
  mem_replica = Applied{};
  from_json = DocState{};

  int typing_reps = o.reps;
  if (memory_pass_ms > 5000 && typing_reps > 1) {
    std::printf("(typing took %.1f s in the memory pass: timing one typing run)\n",
                memory_pass_ms / 1000);
    typing_reps = 1;
  }
  std::vector<double> typing, half_typing;
  std::array<std::vector<double>, 4> tq;
  for (int rep = 0; rep < typing_reps; ++rep) {
    Typed r = type_trace(t, n, o);
    typing.push_back(r.total_ms);
    for (size_t q = 0; q < 4; ++q) tq[q].push_back(r.quarter_ms[q]);
    half_typing.push_back(type_trace(t, n / 2, o).total_ms);
  }

  std::printf("typing           %8.1f ms best, %8.1f ms median of %d (%.3f us per edit)\n",
              min_of(typing), median(typing), typing_reps,
              min_of(typing) * 1000.0 / static_cast<double>(n));
  std::printf("  quarters       %6.1f %6.1f %6.1f %6.1f ms; first half %.1f ms -> full/half %.2f\n",
              median(tq[0]), median(tq[1]), median(tq[2]), median(tq[3]), min_of(half_typing),
              min_of(typing) / min_of(half_typing));
  std::printf("applying         %8.1f ms best, %8.1f ms median of %d (second replica)\n",
              min_of(applying), median(applying), o.reps);
  std::printf("  quarters       %6.1f %6.1f %6.1f %6.1f ms; first half %.1f ms -> full/half %.2f\n",
              median(aq[0]), median(aq[1]), median(aq[2]), median(aq[3]), min_of(half_applying),
              min_of(applying) / min_of(half_applying));
  std::printf("changes          %8zu changes, %zu ops, %zu bytes of JSON (%.1f bytes per op)\n",
              encoded.size(), ops, bytes, static_cast<double>(bytes) / static_cast<double>(ops));
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("encode changes   %8.1f ms best of %d (change_to_json_bytes, each change written "
              "and freed), %.0f MB/s; all held at once %.1f ms, %.0f MB/s; through the JSON tree "
              "%.1f ms, %.0f MB/s\n",
              encode_ms, o.reps, mb / (encode_ms / 1e3), held_encode_ms,
              mb / (held_encode_ms / 1e3), tree_encode_ms, mb / (tree_encode_ms / 1e3));
  std::printf("decode + apply   %8.1f ms (change_from_json_bytes + doc_apply_change, once), "
              "%.0f MB/s; full reading %.1f ms, %.0f MB/s\n",
              decode_apply_ms, mb / (decode_apply_ms / 1e3), full_decode_apply_ms,
              mb / (full_decode_apply_ms / 1e3));
  std::printf("heap peak        %8.1f MiB typing (%.1f MiB live after), %.1f MiB applying\n",
              mib(typing_peak), mib(typing_held), mib(replica_peak));
  std::printf(
      "heap held        %8.1f MiB editor document, %.1f MiB undo history (%zu steps, "
      "%zu inverses), %.1f MiB taken changes, %.1f MiB replica\n",
      mib(editor_doc_held), mib(undo_held), undo_steps, inverses, mib(changes_held),
      mib(replica_held));
  std::printf("RSS growth       %8.1f MiB over the memory pass (%s)\n",
              static_cast<double>(rss_growth_kb) / 1024.0,
              rss_ok ? "peak reset via clear_refs" : "peak NOT reset, upper bound");
  if (o.split) {
    Typed r = type_trace(t, n, o, true);
    size_t dels = 0;
    size_t inss = 0;
    for (size_t i = 0; i < n; ++i) {
      dels += t.patches[i].del > 0;
      inss += !t.patches[i].ins.empty();
    }
    std::printf(
        "split (1 run)    %8.1f ms in %zu deletions (%.2f us each), %.1f ms in %zu "
        "insertions (%.2f us each), %.1f ms total with timers\n",
        r.delete_ms, dels, r.delete_ms * 1000.0 / static_cast<double>(std::max<size_t>(dels, 1)),
        r.insert_ms, inss, r.insert_ms * 1000.0 / static_cast<double>(std::max<size_t>(inss, 1)),
        r.total_ms);
  }
  std::printf("final text       editor, replica and JSON replica equal %s\n",
              whole ? "endContent" : "the reference");
}

}  // namespace
}  // namespace vell::bench

int main(int argc, char** argv) {
  vell::bench::Options o;
  std::string name = "automerge-paper";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      o.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--limit" && i + 1 < argc) {
      o.limit = static_cast<size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "--ms-per-edit" && i + 1 < argc) {
      o.ms_per_edit = std::atoll(argv[++i]);
    } else if (a == "--split") {
      o.split = true;
    } else if (a == "--emoji") {
      o.emoji = true;
    } else if (a.starts_with("--")) {
      std::fprintf(stderr,
                   "usage: %s [--reps N] [--limit N] [--split] [--ms-per-edit N] [--emoji] "
                   "[trace]\n",
                   argv[0]);
      return 2;
    } else {
      name = a;
    }
  }
  vell::bench::print_machine();
  vell::bench::run(name, o);
  return 0;
}
