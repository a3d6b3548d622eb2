#include "engine/repo/state_chunks.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "crdt/panic.hpp"

namespace vell {

namespace {

// The same settings as `deflate_bytes`: level 6, raw DEFLATE, default memory and strategy.
struct PieceDeflater {
  z_stream zs{};
  bool ready = false;
  ~PieceDeflater() {
    if (ready) deflateEnd(&zs);
  }
  z_stream& get() {
    if (!ready) {
      if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        VELL_PANIC("deflate");
      ready = true;
    } else if (deflateReset(&zs) != Z_OK) {
      VELL_PANIC("deflate");
    }
    return zs;
  }
};

// An empty final block with fixed codes: ends a stream of sync-flushed pieces.
constexpr uint8_t kFinalBlock[2] = {0x03, 0x00};

// Bytes hashed around a candidate cut: the end of one entry and the start of the next, whose
// key (a block's id, a counter) tells entries of equal text apart.
constexpr size_t kCutBefore = 16;
constexpr size_t kCutAfter = 48;

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool rare_cut(const char* cut) {
  static constexpr uint64_t kMul[8] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                                       0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull,
                                       0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull,
                                       0x94D049BB133111EBull, 0xBF58476D1CE4E5B9ull};
  const char* p = cut - kCutBefore;
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) {
    h ^= load64(p + 8 * i) * kMul[i];
    h = (h << 23) | (h >> 41);
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  // One candidate in 256.
  return (h >> 56) == 0;
}

}  // namespace

std::vector<size_t> state_piece_ends(std::string_view text, size_t min_piece, size_t max_piece) {
  std::vector<size_t> ends;
  min_piece = std::max<size_t>(min_piece, kCutBefore);
  max_piece = std::max(max_piece, min_piece);
  size_t start = 0;
  while (text.size() - start > max_piece) {
    size_t cut = 0;
    size_t pos = start + min_piece - 1;
    const size_t last = start + max_piece;
    while (pos < last) {
      pos = text.find(']', pos);
      if (pos == std::string_view::npos || pos + 1 >= last) break;
      if (text[pos + 1] == ',' && pos + 2 + kCutAfter <= text.size() &&
          rare_cut(text.data() + pos + 2)) {
        cut = pos + 2;
        break;
      }
      ++pos;
    }
    if (cut == 0) cut = last;
    ends.push_back(cut);
    start = cut;
  }
  // The rest: cut where the content says, or not at all.
  for (;;) {
    size_t cut = 0;
    size_t pos = start + min_piece - 1;
    while (pos + 1 < text.size()) {
      pos = text.find(']', pos);
      if (pos == std::string_view::npos || pos + 2 + kCutAfter > text.size()) break;
      if (text[pos + 1] == ',' && rare_cut(text.data() + pos + 2)) {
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

std::vector<uint8_t> deflate_state_piece(std::string_view piece) {
  thread_local PieceDeflater deflater;
  z_stream& zs = deflater.get();
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(piece.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  zs.avail_in = static_cast<uInt>(piece.size());
  size_t produced = 0;
  for (;;) {
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = deflate(&zs, Z_SYNC_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) VELL_PANIC("deflate");
    // Done once the flush fit with room to spare.
    if (zs.avail_in == 0 && zs.avail_out > 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(produced);
  return out;
}

void StateChunks::clear() {
  text_.clear();
  text_.shrink_to_fit();
  pieces_.clear();
  last_deflated_ = 0;
}

std::vector<uint8_t> StateChunks::deflate(std::string text) {
  const std::vector<size_t> ends = state_piece_ends(text);
  std::vector<Piece> pieces(ends.size());
  size_t next_old = 0;
  size_t start = 0;
  size_t total = sizeof kFinalBlock;
  last_deflated_ = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    Piece& piece = pieces[i];
    piece.offset = start;
    piece.size = ends[i] - start;
    start = ends[i];
    const char* bytes = text.data() + piece.offset;
    // The kept pieces come in the same order: look a few ahead of the last one reused, which
    // covers a piece split or joined by the edit.
    bool reused = false;
    for (size_t j = next_old; j < pieces_.size() && j < next_old + 4; ++j) {
      Piece& old = pieces_[j];
      if (old.size == piece.size &&
          std::memcmp(text_.data() + old.offset, bytes, piece.size) == 0) {
        piece.packed = std::move(old.packed);
        next_old = j + 1;
        reused = true;
        break;
      }
    }
    if (!reused) {
      piece.packed = deflate_state_piece(std::string_view(bytes, piece.size));
      ++last_deflated_;
    }
    total += piece.packed.size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const Piece& piece : pieces) out.insert(out.end(), piece.packed.begin(), piece.packed.end());
  out.insert(out.end(), std::begin(kFinalBlock), std::end(kFinalBlock));
  text_ = std::move(text);
  pieces_ = std::move(pieces);
  return out;
}

StateChunks& StateChunkCache::of(std::string_view doc_id) {
  auto it = std::find_if(docs_.begin(), docs_.end(),
                         [&](const auto& entry) { return entry.first == doc_id; });
  if (it == docs_.end()) {
    if (docs_.size() >= kDocs) docs_.erase(docs_.begin());
    docs_.emplace_back(std::string(doc_id), StateChunks());
  } else if (it + 1 != docs_.end()) {
    std::rotate(it, it + 1, docs_.end());
  }
  return docs_.back().second;
}

void StateChunkCache::forget(std::string_view doc_id) {
  std::erase_if(docs_, [&](const auto& entry) { return entry.first == doc_id; });
}

}  // namespace vell
