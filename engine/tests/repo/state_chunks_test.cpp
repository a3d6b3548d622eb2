#include "engine/repo/state_chunks.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "engine/crypto/primitives.hpp"
#include "engine/repo/state_deflate.hpp"

namespace vell {
namespace {

// Inflated by zlib itself, with nothing of ours in between: what any reader of the column does.
std::string plain_inflate(const std::vector<uint8_t>& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = const_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&zs);
  return out;
}

std::string via_bounded(const std::vector<uint8_t>& packed) {
  auto out = inflate_bounded(packed, size_t{1} << 28);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  return std::string(out->begin(), out->end());
}

// A state text in the writer's layout: registers and sequences of runs keyed by block ids,
// with texts that repeat from block to block as real pages do.
std::string state_text(std::mt19937& rng, size_t blocks, const char* const* words,
                       size_t n_words) {
  std::string out = "{\"f\":1,\"doc\":\"d\",\"vv\":{\"a1\":" + std::to_string(rng() % 100000) +
                    "},\"l\":" + std::to_string(rng() % 1000) + ",\"reg\":[";
  for (size_t i = 0; i < blocks; ++i) {
    if (i > 0) out.push_back(',');
    out += "[[\"b\",\"a1:" + std::to_string(1000 + i * 3) + "\",\"type\"],\"p\",1,\"a1\"," +
           std::to_string(1000 + i * 3) + "]";
  }
  out += "],\"seq\":{";
  for (size_t i = 0; i < blocks; ++i) {
    if (i > 0) out.push_back(',');
    out += "\"[\\\"b\\\",\\\"a1:" + std::to_string(1000 + i * 3) + "\\\",\\\"t\\\"]\":[";
    const size_t runs = 1 + rng() % 3;
    for (size_t r = 0; r < runs; ++r) {
      if (r > 0) out.push_back(',');
      out += "[\"a1\"," + std::to_string(2000 + i * 7 + r) + ",58,null,0,\"R\",\"";
      for (size_t w = 0; w < 6; ++w) {
        out += words[(i * 7 + w) % n_words];
        out.push_back(' ');
      }
      out += "\",\"\"]";
    }
    out.push_back(']');
  }
  out += "},\"mk\":{},\"pend\":[]}";
  return out;
}

// One edit of the kinds typing and sync make: a few bytes inserted, removed or replaced, near
// the start (version vector), anywhere, or near the end.
void edit(std::mt19937& rng, std::string& text) {
  const char* const inserts[] = {"x", "],[", "\xc3\xa9", "12345", "\"],\"", "[\"a1\",9,1]"};
  size_t at;
  switch (rng() % 4) {
    case 0: at = 20 + rng() % 40; break;
    case 1: at = text.size() - 1 - rng() % std::min<size_t>(text.size() - 1, 200); break;
    default: at = rng() % text.size(); break;
  }
  switch (rng() % 3) {
    case 0: text.insert(at, inserts[rng() % std::size(inserts)]); break;
    case 1: text.erase(at, std::min<size_t>(1 + rng() % 8, text.size() - at - 1)); break;
    default: text[at] = static_cast<char>('a' + rng() % 26); break;
  }
}

TEST(StateChunksTest, PiecesCoverTheTextWithinTheirLimits) {
  std::mt19937 rng(7);
  const char* const words[] = {"nota", "página", "bloque"};
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"short", "[1],[2]"},
      {"no cut marks", std::string(700000, 'a')},
      {"marks everywhere", [] {
         std::string s;
         while (s.size() < 500000) s += "],";
         return s;
       }()},
      {"state", state_text(rng, 3000, words, std::size(words))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> ends = state_piece_ends(c.text, 4096, 131072);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), c.text.size());
    size_t start = 0;
    for (size_t end : ends) {
      EXPECT_LE(end - start, 131072u);
      if (end != c.text.size()) {
        EXPECT_GE(end - start, 4096u);
        EXPECT_GT(end, start);
      }
      start = end;
    }
  }
  // A text of many blocks is cut in many places.
  EXPECT_GT(state_piece_ends(cases.back().text).size(), 10u);
}

// Seeded edit sequences: every stream inflates to its text, through zlib directly and through
// the column's reader; a cold cache gives a stream that does too; a small edit deflates only a
// few pieces again.
TEST(StateChunksTest, EditedTextsInflateToThemselvesAndReusePieces) {
  const char* const repeated[] = {"nota", "página", "bloque", "texto", "lista"};
  const char* const varied[] = {"alfa", "beta", "gamma", "delta", "épsilon", "zeta", "eta",
                                "theta", "iota", "kappa", "lambda", "mu", "nu"};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const bool repeat = seed % 2 == 0;
    std::string text = state_text(rng, 1500 + rng() % 3000, repeat ? repeated : varied,
                                  repeat ? std::size(repeated) : std::size(varied));
    StateChunks chunks;
    size_t reused_steps = 0;
    for (int step = 0; step < 40; ++step) {
      const int edits = step == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) edit(rng, text);
      const std::vector<uint8_t> packed = chunks.deflate(text);
      ASSERT_EQ(plain_inflate(packed), text) << "step " << step;
      ASSERT_EQ(via_bounded(packed), text) << "step " << step;
      if (step > 0 && chunks.last_deflated() <= 2 * static_cast<size_t>(edits) + 2) {
        ++reused_steps;
      }
      if (step % 10 == 3) {
        StateChunks cold;
        const std::vector<uint8_t> fresh = cold.deflate(text);
        EXPECT_EQ(cold.last_deflated(), cold.last_pieces());
        ASSERT_EQ(plain_inflate(fresh), text);
        // The same pieces, deflated the same way: the same bytes as the warm cache's.
        EXPECT_EQ(fresh, packed);
      }
    }
    // Nearly every step re-deflates no more than the pieces its edits touched.
    EXPECT_GE(reused_steps, 36u);
  }
}

TEST(StateChunksTest, UnrelatedTextsAndEmptyText) {
  StateChunks chunks;
  std::mt19937 rng(3);
  const char* const words[] = {"uno", "dos", "tres"};
  const std::string a = state_text(rng, 2000, words, 3);
  const std::string b = state_text(rng, 500, words, 3);
  for (const std::string* t : {&a, &b, &a}) {
    const std::vector<uint8_t> packed = chunks.deflate(*t);
    EXPECT_EQ(plain_inflate(packed), *t);
  }
  const std::vector<uint8_t> empty = chunks.deflate(std::string());
  EXPECT_EQ(plain_inflate(empty), "");
  chunks.clear();
  EXPECT_EQ(plain_inflate(chunks.deflate(a)), a);
}

// Through the helper thread: the same bytes as the cache gives on the calling thread, and the
// cache is kept for the next job.
TEST(StateChunksTest, DeflatedByTheHelperThread) {
  std::mt19937 rng(11);
  const char* const words[] = {"uno", "dos", "tres", "cuatro"};
  std::string text = state_text(rng, 3000, words, std::size(words));
  StateChunks background;
  StateChunks here;
  for (int step = 0; step < 8; ++step) {
    edit(rng, text);
    StateDeflate job(text, 1024, &background);
    const std::vector<uint8_t> packed = job.take();
    EXPECT_EQ(packed, here.deflate(text));
    EXPECT_EQ(plain_inflate(packed), text);
  }
  // Below the threshold the bytes are deflate_bytes' own.
  StateDeflate small("[1],[2]", 1024, &background);
  const std::string s = "[1],[2]";
  EXPECT_EQ(small.take(), deflate_bytes(bytes_of(s)));
}

TEST(StateChunksTest, CacheKeepsTheMostRecentDocuments) {
  StateChunkCache cache;
  std::vector<StateChunks*> seen;
  for (size_t i = 0; i < StateChunkCache::kDocs; ++i) {
    StateChunks& c = cache.of("d" + std::to_string(i));
    (void)c.deflate("[" + std::to_string(i) + "],");
  }
  // d0 is used again, so d1 is the oldest and goes first.
  EXPECT_EQ(cache.of("d0").last_pieces(), 1u);
  EXPECT_EQ(cache.of("new").last_pieces(), 0u);
  EXPECT_EQ(cache.of("d0").last_pieces(), 1u);
  EXPECT_EQ(cache.of("d1").last_pieces(), 0u);
  cache.forget("d0");
  EXPECT_EQ(cache.of("d0").last_pieces(), 0u);
}

}  // namespace
}  // namespace vell
