// Support for the trace benchmarks: the loader of the gzipped JSON editing traces in the shared
// bench folder (the final text and every patch of every transaction, flattened in replay order),
// a plain reference replay, small statistics, and the memory figures (live heap through counted
// operator new/delete, resident set from /proc).
#pragma once

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"

#ifndef VELL_SHARED_DIR
#error "VELL_SHARED_DIR must name the shared folder"
#endif

namespace vell::bench {

// At `pos` (code points of the text as it stands) delete `del` code points, then insert `ins`.
struct TracePatch {
  uint64_t pos = 0;
  uint64_t del = 0;
  std::string ins;       // UTF-8
  uint64_t ins_len = 0;  // code points of ins
};

struct Trace {
  std::string name;
  std::string start_content;
  std::string end_content;
  std::vector<TracePatch> patches;
  size_t txns = 0;
  bool concurrent = false;
  // Characters above U+FFFF anywhere in the trace; without them UTF-16 positions equal
  // code-point positions.
  bool has_astral = false;
};

inline std::string trace_path(std::string_view name) {
  return std::string(VELL_SHARED_DIR) + "/bench/traces/" + std::string(name) + ".json.gz";
}

inline std::expected<std::string, std::string> gunzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected("cannot open " + path);
  gzbuffer(f, 1 << 17);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      int err = 0;
      std::string msg = gzerror(f, &err);
      gzclose(f);
      return std::unexpected(path + ": " + msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(f);
  return out;
}

inline bool text_has_astral(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0xF0) return true;
  }
  return false;
}

inline std::expected<Trace, std::string> load_trace(std::string_view name) {
  auto bytes = gunzip_file(trace_path(name));
  if (!bytes) return std::unexpected(bytes.error());
  auto root = json_from_slice(*bytes);
  if (!root) return std::unexpected(std::string(name) + ": " + root.error().text());
  bytes->clear();
  bytes->shrink_to_fit();

  Trace t;
  t.name = std::string(name);
  if (const JsonValue* s = root->get("startContent"); s && s->is_string()) {
    t.start_content = *s->as_string();
  }
  const JsonValue* end = root->get("endContent");
  if (end == nullptr || !end->is_string()) return std::unexpected(t.name + ": no endContent");
  t.end_content = *end->as_string();
  if (const JsonValue* k = root->get("kind"); k && k->str_or("") == "concurrent") {
    t.concurrent = true;
  }
  const JsonValue* txns = root->get("txns");
  if (txns == nullptr || !txns->is_array()) return std::unexpected(t.name + ": no txns");
  t.txns = txns->as_array()->size();
  t.has_astral = text_has_astral(t.start_content);
  for (const JsonValue& txn : *txns->as_array()) {
    const JsonValue* patches = txn.get("patches");
    if (patches == nullptr || !patches->is_array()) {
      return std::unexpected(t.name + ": transaction without patches");
    }
    for (const JsonValue& p : *patches->as_array()) {
      const JsonValue* pos = p.at(0);
      const JsonValue* del = p.at(1);
      const JsonValue* ins = p.at(2);
      if (!pos || !del || !ins || !pos->as_u64() || !del->as_u64() || !ins->is_string()) {
        return std::unexpected(t.name + ": malformed patch");
      }
      TracePatch patch{*pos->as_u64(), *del->as_u64(), *ins->as_string(), 0};
      patch.ins_len = text_len_scalars(patch.ins);
      t.has_astral = t.has_astral || text_has_astral(patch.ins);
      t.patches.push_back(std::move(patch));
    }
  }
  return t;
}

// The text after the first `limit` patches, by direct edits of a code-point string: the check
// for shortened replays, which have no recorded result. Quadratic; meant for short prefixes.
inline std::string reference_text(const Trace& t, size_t limit) {
  std::u32string s;
  for (size_t i = 0; i < std::min(limit, t.patches.size()); ++i) {
    const TracePatch& p = t.patches[i];
    const size_t at = std::min<size_t>(p.pos, s.size());
    s.erase(at, p.del);
    std::u32string ins;
    size_t b = 0;
    while (b < p.ins.size()) ins.push_back(utf8_decode_at(p.ins, b));
    s.insert(at, ins);
  }
  std::string out;
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

// ---- Figures --------------------------------------------------------------------------------

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::exit(1);
}

inline double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

inline double min_of(const std::vector<double>& xs) {
  return *std::min_element(xs.begin(), xs.end());
}

inline double mib(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One line on the machine: CPU model and load average, since other work on it skews timings.
inline void print_machine() {
  std::string model = "unknown CPU";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "model name", 10) == 0) {
        if (const char* colon = std::strchr(line, ':')) {
          model = colon + 1 + (colon[1] == ' ');
          if (!model.empty() && model.back() == '\n') model.pop_back();
        }
        break;
      }
    }
    std::fclose(f);
  }
  char load[128] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(load, sizeof load, f) == nullptr) std::strcpy(load, "?");
    std::fclose(f);
    // The first three fields: the 1, 5 and 15 minute averages.
    int spaces = 0;
    for (char* c = load; *c != 0; ++c) {
      if (*c == '\n' || (*c == ' ' && ++spaces == 3)) {
        *c = 0;
        break;
      }
    }
  }
  std::printf("machine: %s, load average %s, single-threaded\n", model.c_str(), load);
}

// ---- Memory figures -------------------------------------------------------------------------

// Live heap bytes as the allocator hands them out (usable sizes, so allocator rounding counts),
// through the replaced operator new/delete that a program gets by defining
// VELL_BENCH_HEAP_HOOKS before including this header in exactly one of its files. Counting is
// off until heap_counting(true), so timed runs pay one relaxed load per allocation.
struct HeapCounter {
  std::atomic<bool> on{false};
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> peak{0};
};
inline HeapCounter g_heap;

inline void heap_counting(bool on) { g_heap.on.store(on, std::memory_order_relaxed); }
inline int64_t heap_live() { return g_heap.live.load(std::memory_order_relaxed); }
inline int64_t heap_peak() { return g_heap.peak.load(std::memory_order_relaxed); }
// Starts a new peak at the current live figure.
inline void heap_reset_peak() { g_heap.peak.store(heap_live(), std::memory_order_relaxed); }

inline void heap_note_alloc(void* p) {
  if (p == nullptr || !g_heap.on.load(std::memory_order_relaxed)) return;
  const int64_t n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_heap.live.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t seen = g_heap.peak.load(std::memory_order_relaxed);
  while (now > seen && !g_heap.peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void heap_note_free(void* p) {
  if (p == nullptr || !g_heap.on.load(std::memory_order_relaxed)) return;
  g_heap.live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
inline int64_t proc_status_kb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = std::strtoll(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// Gives freed heap back to the system and restarts VmHWM at the current VmRSS, so that a later
// VmHWM minus this VmRSS is the growth of the resident set in between. False when the kernel
// refuses the reset (the growth figure is then an upper bound from process start).
inline bool rss_reset_peak() {
  malloc_trim(0);
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// ---- Throughput runs ------------------------------------------------------------------------

// `unit` repeated until the text is at least `bytes` long.
inline std::string repeat_to(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct StepFigures {
  double seconds;
  int64_t peak;  // heap bytes above the live figure at the start
};

// Times one run of `work` with the heap counted (the program defines VELL_BENCH_HEAP_HOOKS).
template <class Work>
StepFigures measure_step(Work&& work) {
  heap_counting(true);
  heap_reset_peak();
  const int64_t base = heap_live();
  const auto t0 = std::chrono::steady_clock::now();
  work();
  const auto t1 = std::chrono::steady_clock::now();
  const int64_t peak = heap_peak() - base;
  heap_counting(false);
  return {std::chrono::duration<double>(t1 - t0).count(), peak};
}

// One line: input, step, MB/s over `bytes`, seconds and heap peak.
inline void report_step(const char* input, const char* step, size_t bytes, StepFigures f) {
  std::printf("%-24s %-28s %8.1f MB/s  %8.3f s  peak %8.1f MiB\n", input, step,
              static_cast<double>(bytes) / 1e6 / f.seconds, f.seconds, mib(f.peak));
}

}  // namespace vell::bench

#ifdef VELL_BENCH_HEAP_HOOKS
namespace vell::bench {
inline void* heap_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heap_note_alloc(p);
  return p;
}
inline void* heap_alloc_aligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  heap_note_alloc(p);
  return p;
}
inline void heap_release(void* p) noexcept {
  heap_note_free(p);
  std::free(p);
}
}  // namespace vell::bench

void* operator new(size_t n) { return vell::bench::heap_alloc(n); }
void* operator new[](size_t n) { return vell::bench::heap_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  vell::bench::heap_note_alloc(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) { return vell::bench::heap_alloc_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return vell::bench::heap_alloc_aligned(n, a); }
void operator delete(void* p) noexcept { vell::bench::heap_release(p); }
void operator delete[](void* p) noexcept { vell::bench::heap_release(p); }
void operator delete(void* p, size_t) noexcept { vell::bench::heap_release(p); }
void operator delete[](void* p, size_t) noexcept { vell::bench::heap_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vell::bench::heap_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vell::bench::heap_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { vell::bench::heap_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { vell::bench::heap_release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { vell::bench::heap_release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { vell::bench::heap_release(p); }
#endif
