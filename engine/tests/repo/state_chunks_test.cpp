#include "engine/repo/state_chunks.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/snapshot.hpp"
#include "crdt/views.hpp"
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

// The pieces planned from a state's parts, which are compared with the last text's parts by
// what names them and never joined, give the bytes the joined text's pieces give (and inflate
// to that text), over seeded edits of a real page: typing, deletions, marks, new, moved and
// deleted blocks, undo and redo; with copies of the state, a moved state and another
// document's state planned through the same cache in between, and through the helper thread.
TEST(StateChunksTest, PiecesFromPartsGiveTheJoinedTextsPieces) {
  const char* const words[] = {"nota", "página", "bloque", "texto", "Über", "x", "lista"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    PageEditor editor = editor_new(doc_new("pg"), 7, false);
    std::vector<BlockSpec> specs;
    for (int i = 0; i < 900; ++i) {
      std::string text;
      for (int w = 0; w < 4; ++w) text += std::string(words[pick(std::size(words))]) + " ";
      specs.push_back(block_spec_paragraph(text));
    }
    editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
    DocState other = doc_new("other");
    {
      PageEditor second = editor_new(doc_new("other"), 9, false);
      editor_new_blocks(second, std::nullopt, std::nullopt,
                        std::span<const BlockSpec>(specs.data(), 300));
      other = std::move(second.doc);
    }

    StateChunks warm;
    SnapshotParts parts;
    size_t typing_steps = 0;
    size_t cheap_typing_steps = 0;
    auto check = [&](DocState& doc, int step, bool helper) {
      const std::string joined = doc_snapshot_json(doc);
      doc_snapshot_parts(doc, parts);
      ASSERT_EQ(parts.size(), joined.size()) << "step " << step;
      StatePiecePlan plan = warm.plan(parts);
      std::vector<uint8_t> got;
      if (helper) {
        StateDeflate job(std::move(plan), warm);
        got = job.take();
      } else {
        plan.deflate_pieces();
        got = warm.finish(plan);
      }
      StateChunks cold;
      ASSERT_EQ(got, cold.deflate(joined)) << "step " << step;
      if (step % 10 == 0) {
        ASSERT_EQ(plain_inflate(got), joined) << "step " << step;
      }
    };
    for (int step = 0; step < 120; ++step) {
      const std::vector<std::string> roots = doc_refresh_view(editor.doc).roots;
      const std::string& id = roots[pick(roots.size())];
      const TextTarget target = TextTarget::block(id);
      bool typing = false;
      switch (pick(12)) {
        case 0:
        case 1:
        case 2:
        case 3:  // typing
          editor_insert_text(editor, target, pick(3), words[pick(std::size(words))]);
          typing = true;
          break;
        case 4:  // a deletion
          editor_delete_text(editor, target, 0, 1 + pick(3));
          break;
        case 5:  // a mark, or one cleared
          editor_mark_range(editor, target, 0, 2, pick(2) == 0 ? "b" : "link",
                            pick(3) == 0 ? std::optional<JsonValue>()
                                         : std::optional<JsonValue>(JsonValue(true)));
          break;
        case 6: {  // a new block
          BlockSpec spec = block_spec_paragraph(words[pick(std::size(words))]);
          editor_new_blocks(editor, std::nullopt, id, std::span<const BlockSpec>(&spec, 1));
          break;
        }
        case 7:  // a block moved
          editor_set_pos(editor, id, std::nullopt, roots[pick(roots.size())]);
          break;
        case 8:  // a block deleted
          if (roots.size() > 3) editor_delete_blocks(editor, std::span<const std::string>(&id, 1));
          break;
        case 9:
          editor_undo_redo(editor, true);
          break;
        case 10:
          editor_undo_redo(editor, false);
          break;
        default: {  // a copy, another document and a moved state through the same cache
          DocState copy = editor.doc;
          check(copy, step, false);
          if (pick(2) == 0) check(other, step, true);
          DocState moved = std::move(copy);
          check(moved, step, false);
          break;
        }
      }
      (void)editor_take_changes(editor);
      check(editor.doc, step, step % 3 == 0);
      if (testing::Test::HasFatalFailure()) return;
      if (typing) {
        ++typing_steps;
        // The head (version vector) and the typed block: two or three pieces, not all of them.
        if (warm.last_deflated() <= 3) ++cheap_typing_steps;
      }
    }
    EXPECT_GT(warm.last_pieces(), 10u);
    EXPECT_GE(cheap_typing_steps * 10, typing_steps * 7);
  }
}

// The cutter as it was written before it cut one piece at a time (two loops, the second for a
// rest no longer than the largest piece), kept here to hold the stored pieces to it.
bool reference_rare_cut(const char* cut) {
  static constexpr uint64_t kMul[8] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                                       0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull,
                                       0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull,
                                       0x94D049BB133111EBull, 0xBF58476D1CE4E5B9ull};
  const char* p = cut - 16;
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    h ^= v * kMul[i];
    h = (h << 23) | (h >> 41);
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return (h >> 56) == 0;
}

std::vector<size_t> reference_piece_ends(std::string_view text, size_t min_piece,
                                         size_t max_piece) {
  std::vector<size_t> ends;
  min_piece = std::max<size_t>(min_piece, 16);
  max_piece = std::max(max_piece, min_piece);
  size_t start = 0;
  while (text.size() - start > max_piece) {
    size_t cut = 0;
    size_t pos = start + min_piece - 1;
    const size_t last = start + max_piece;
    while (pos < last) {
      pos = text.find(']', pos);
      if (pos == std::string_view::npos || pos + 1 >= last) break;
      if (text[pos + 1] == ',' && pos + 2 + 48 <= text.size() &&
          reference_rare_cut(text.data() + pos + 2)) {
        cut = pos + 2;
        break;
      }
      ++pos;
    }
    if (cut == 0) cut = last;
    ends.push_back(cut);
    start = cut;
  }
  for (;;) {
    size_t cut = 0;
    size_t pos = start + min_piece - 1;
    while (pos + 1 < text.size()) {
      pos = text.find(']', pos);
      if (pos == std::string_view::npos || pos + 2 + 48 > text.size()) break;
      if (text[pos + 1] == ',' && reference_rare_cut(text.data() + pos + 2)) {
        cut = pos + 2;
        break;
      }
      ++pos;
    }
    if (cut == 0 || cut >= text.size()) break;
    ends.push_back(cut);
    start = cut;
  }
  ends.push_back(text.size());
  return ends;
}

// The cuts taken one piece at a time, from a window of the text, are those of the two-loop
// cutter, over state texts, texts without cuts, texts of nothing but cut marks, and limits
// small enough that pieces are forced to the largest size near the end.
TEST(StateChunksTest, NextPieceFromAWindowMatchesTheWholeText) {
  std::mt19937 rng(5);
  const char* const words[] = {"a", "bb", "ccc"};
  std::vector<std::string> texts = {state_text(rng, 2000, words, 3), std::string(300000, 'a'),
                                    std::string(100, ']'), "", "],"};
  std::string marks;
  while (marks.size() < 200000) marks += rng() % 2 ? "]," : "x]";
  texts.push_back(marks);
  for (int i = 0; i < 6; ++i) {
    std::string t = state_text(rng, 10 + rng() % 300, words, 3);
    t.resize(t.size() - rng() % 100);
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    for (size_t min_piece : {1u, 16u, 100u, 4096u}) {
      for (size_t max_piece : {10u, 200u, 5000u, 131072u}) {
        const size_t lo = std::max<size_t>(min_piece, 16);
        const size_t hi = std::max(max_piece, lo);
        const std::vector<size_t> ends = state_piece_ends(text, min_piece, max_piece);
        ASSERT_EQ(ends, reference_piece_ends(text, min_piece, max_piece))
            << text.size() << " " << min_piece << " " << max_piece;
        size_t start = 0;
        for (size_t end : ends) {
          const size_t left = text.size() - start;
          const std::string window(text.substr(start, std::min(left, hi + 48)));
          ASSERT_EQ(start + state_next_piece(window, left, lo, hi), end);
          start = end;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vell
