// Speed of the JSON reader and writer on text shaped like a document snapshot: many small
// objects with one-letter keys, element ids, short texts with some non-ASCII, small integers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "crdt/json.hpp"

namespace vell {
namespace {

// Draws a made-up snapshot from one seeded generator. Every random choice advances rng_, so
// adding, removing or reordering a draw changes the document from there on, and timings from
// before and after such an edit are taken on different text.
class DocGen {
 public:
  explicit DocGen(uint64_t seed) : rng_(seed) {}

  std::string actor() {
    char buf[17];
    // The value lies in 250 to 257, so there are eight actors, from 00000000000000fa to
    // 0000000000000101. Sixteen hex digits and the closing NUL fill buf exactly.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng_() % 8 + 250));
    return buf;
  }
  // Actor, colon and a counter from 1 to 100000, such as 00000000000000ff:12. Draws can repeat, so
  // ids are not guaranteed to be unique.
  std::string id() { return actor() + ":" + std::to_string(rng_() % 100000 + 1); }

  // Adds whole words until the text has at least min_len bytes, so it can run past that length but
  // never cuts a multi-byte character. With min_len 5, "the" (3 bytes) is too short and "the page"
  // (8) ends the loop.
  std::string prose(size_t min_len) {
    // The quotes, line break and tab need escapes in JSON. Two words are split into adjacent
    // literals because a \x escape takes in every hex digit after it: the first letter of "ana",
    // or the "12", would otherwise become part of the escape.
    static const char* const words[] = {"the",
                                        "page",
                                        "block",
                                        "notes",
                                        "caf\xC3\xA9",
                                        "ma\xC3\xB1"
                                        "ana",
                                        "sync",
                                        "draft",
                                        "r\xC3\xA9sum\xC3\xA9",
                                        "\xE2\x82\xAC"
                                        "12",
                                        "list",
                                        "todo",
                                        "\xF0\x9F\x93\x9D",
                                        "with",
                                        "\"quoted\"",
                                        "line\nbreak",
                                        "and",
                                        "tab\there",
                                        "\xE6\x97\xA5\xE6\x9C\xAC"};
    std::string s;
    while (s.size() < min_len) {
      if (!s.empty()) s += ' ';
      s += words[rng_() % std::size(words)];
    }
    return s;
  }

  JsonValue reg_value() {
    // Six equally likely shapes. The fractions have at most two decimals: a draw of 12345 gives
    // 123.45.
    switch (rng_() % 6) {
      case 0:
        return JsonValue(prose(rng_() % 30 + 3));
      case 1:
        return JsonValue(rng_() % 1000);
      case 2:
        return JsonValue(rng_() % 2 == 0);
      case 3:
        return JsonValue(static_cast<double>(rng_() % 100000) / 100.0);
      case 4: {
        JsonObject o;
        json_map_insert(o, "t", JsonValue("p"));
        json_map_insert(o, "c", JsonValue("default"));
        json_map_insert(o, "w", JsonValue(rng_() % 400));
        return JsonValue(std::move(o));
      }
      default:
        return JsonValue("a0" + std::to_string(rng_() % 1000));
    }
  }

  JsonValue path(const std::string& block, const char* last) {
    return JsonValue(JsonArray{JsonValue("b"), JsonValue(block), JsonValue(last)});
  }

  // About `target` bytes once written.
  JsonValue snapshot(size_t target) {
    JsonObject root;
    json_map_insert(root, "v", JsonValue(1));
    JsonObject vv;
    // Appending a keeps the eight keys different even when actor() repeats, since the actor part
    // has a fixed width. The values are full 64-bit draws, unlike the small integers elsewhere.
    for (int a = 0; a < 8; ++a) json_map_insert(vv, actor() + std::to_string(a), JsonValue(rng_()));
    json_map_insert(root, "vv", JsonValue(std::move(vv)));
    JsonArray reg, seq;
    JsonObject marks;
    size_t approx = 0;
    // approx is a running estimate, not a measured length: a block adds 330 for its three
    // registers, then 60 plus the text size for each of its one to four runs. It is checked only
    // between blocks, so the block that reaches the target is still finished.
    while (approx < target) {
      std::string block = id();
      for (const char* field : {"t", "o", "c"}) {
        JsonObject r;
        json_map_insert(r, "p", path(block, field));
        json_map_insert(r, "v", reg_value());
        json_map_insert(r, "l", JsonValue(rng_() % 1000000));
        json_map_insert(r, "a", JsonValue(actor()));
        json_map_insert(r, "c", JsonValue(rng_() % 100000 + 1));
        reg.push_back(JsonValue(std::move(r)));
        approx += 110;
      }
      JsonObject s;
      json_map_insert(s, "p", path(block, "t"));
      JsonArray runs;
      for (size_t n = rng_() % 4 + 1; n > 0; --n) {
        JsonObject run;
        json_map_insert(run, "id", JsonValue(id()));
        std::string text = prose(rng_() % 80 + 5);
        // The size is read here and for "n" before text is moved into "s"; after the move it could
        // no longer be relied on. It counts bytes, not characters.
        approx += text.size() + 60;
        json_map_insert(run, "n", JsonValue(text.size()));
        json_map_insert(run, "s", JsonValue(std::move(text)));
        if (rng_() % 3 == 0) json_map_insert(run, "del", JsonValue("AAAB/w=="));
        runs.push_back(JsonValue(std::move(run)));
      }
      json_map_insert(s, "runs", JsonValue(std::move(runs)));
      seq.push_back(JsonValue(std::move(s)));
      if (rng_() % 8 == 0) {
        JsonObject mark;
        json_map_insert(mark, "k", JsonValue("bold"));
        json_map_insert(mark, "v", JsonValue(true));
        json_map_insert(mark, "s", JsonValue(JsonArray{JsonValue("a"), JsonValue(id())}));
        json_map_insert(mark, "e", JsonValue(JsonArray{JsonValue("b"), JsonValue(id())}));
        // The key is itself JSON text, so its quotes have to be escaped in the output and
        // unescaped again by the reader.
        json_map_insert(marks, "[\"b\",\"" + block + "\",\"t\"]",
                        JsonValue(JsonArray{JsonValue(std::move(mark))}));
        approx += 120;
      }
    }
    json_map_insert(root, "reg", JsonValue(std::move(reg)));
    json_map_insert(root, "seq", JsonValue(std::move(seq)));
    json_map_insert(root, "mk", JsonValue(std::move(marks)));
    return JsonValue(std::move(root));
  }

 private:
  std::mt19937_64 rng_;
};

// Built on the first call and then kept, so its users share one text of roughly 10 MiB (10 << 20
// is 10,485,760). They call it ahead of their loops, which keeps the building out of the time.
const std::string& snapshot_text() {
  static const std::string text = json_to_vec(DocGen(42).snapshot(10 << 20));
  return text;
}

// v dies at the end of each pass, so freeing the parsed document is part of this time.
void BM_JsonRead(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    auto v = json_from_slice(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

// The reader alone: freeing the document is left out of the time.
void BM_JsonParseOnly(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    auto v = json_from_slice(text);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    // Assigning an empty value frees the parsed tree while the clock is stopped. Left to the end
    // of the scope, it would be freed after ResumeTiming and counted.
    v = JsonValue();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
  const std::string& text = snapshot_text();
  // Parsed once outside the loop, so only writing is timed. out is new in each pass, so its
  // allocations and release are counted too.
  JsonValue value = *json_from_slice(text);
  for (auto _ : state) {
    std::string out = json_to_vec(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

// One object with many keys (the hash index path), such as a large mark map.
void BM_JsonReadWideObject(benchmark::State& state) {
  // The loop index makes every key distinct, so the object really has as many members as the
  // argument says.
  JsonObject o;
  for (int64_t i = 0; i < state.range(0); ++i)
    json_map_insert(o, "[\"b\",\"00000000000000ff:" + std::to_string(i) + "\",\"t\"]",
                    JsonValue(i));
  const std::string text = json_to_vec(JsonValue(std::move(o)));
  for (auto _ : state) {
    auto v = json_from_slice(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadWideObject)->Arg(100000)->Unit(benchmark::kMillisecond);

// One operation-sized text, the unit that changes are decoded in.
void BM_JsonReadSmall(benchmark::State& state) {
  const std::string text =
      R"({"o":"ins","p":["b","00000000000000ff:12","t"],"id":"00000000000000ff:40",)"
      R"("ref":"00000000000000ff:39","s":"caf\u00e9 con leche","l":1234,"c":40})";
  for (auto _ : state) {
    auto v = json_from_slice(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadSmall);

void BM_NumberToText(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<double> xs(4096);
  // Values from 0 to 9999.999 with at most three decimals: a draw of 1234567 becomes 1234.567.
  for (double& x : xs) x = static_cast<double>(rng() % 10000000) / 1000.0;
  std::string out;
  for (auto _ : state) {
    // clear() keeps the capacity, so passes after the first reuse the same buffer and the time is
    // mostly formatting.
    out.clear();
    for (double x : xs) number_append(out, x);
    benchmark::DoNotOptimize(out);
  }
  // An item is one number, 4096 to a pass, so the rate reads as numbers per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_NumberToText);

}  // namespace
}  // namespace vell

BENCHMARK_MAIN();
