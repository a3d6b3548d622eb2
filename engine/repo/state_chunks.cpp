#include "engine/repo/state_chunks.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "crdt/panic.hpp"
#include "crdt/snapshot.hpp"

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

size_t state_next_piece(std::string_view window, size_t left, size_t min_piece,
                        size_t max_piece) {
  // The first "]," at least `min_piece` in whose cut is rare, no further than `max_piece`, with
  // the bytes the hash reads inside the text; a later one cannot qualify once one fails on
  // these bounds.
  size_t pos = min_piece - 1;
  for (;;) {
    pos = window.find(']', pos);
    if (pos == std::string_view::npos) break;
    const size_t cut = pos + 2;
    if (cut > max_piece || cut + kCutAfter > left) break;
    if (window[pos + 1] == ',' && rare_cut(window.data() + cut)) return cut;
    ++pos;
  }
  // None: a piece of the largest size, or the rest when it is no larger.
  return left > max_piece ? max_piece : left;
}

std::vector<size_t> state_piece_ends(std::string_view text, size_t min_piece, size_t max_piece) {
  std::vector<size_t> ends;
  min_piece = std::max<size_t>(min_piece, kCutBefore);
  max_piece = std::max(max_piece, min_piece);
  size_t start = 0;
  do {
    const size_t left = text.size() - start;
    const std::string_view window = text.substr(start, std::min(left, max_piece + kCutAfter));
    start += state_next_piece(window, left, min_piece, max_piece);
    ends.push_back(start);
  } while (start < text.size());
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
  layout_ = Layout();
  next_ = Layout();
  pieces_.clear();
  last_deflated_ = 0;
}

std::vector<uint8_t> StateChunks::deflate(std::string text) {
  layout_ = Layout();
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
      if (old.size == piece.size && !text_.empty() &&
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

namespace {

// The text a SnapshotParts joins to, read by offset without joining it.
class PartsText {
 public:
  explicit PartsText(const SnapshotParts& parts) : parts_(parts) {
    size_t at = parts.head.size() + parts.registers.size() + SnapshotParts::kSeqOpen.size();
    seq_at_.reserve(parts.seqs.size());
    for (const SnapshotParts::Entry& e : parts.seqs) {
      seq_at_.push_back(at);
      at += e.size();
    }
    marks_open_at_ = at;
    at += SnapshotParts::kMarksOpen.size();
    mark_at_.reserve(parts.marks.size());
    for (const SnapshotParts::Entry& e : parts.marks) {
      mark_at_.push_back(at);
      at += e.size();
    }
    tail_at_ = at;
    size_ = at + parts.tail.size();
  }

  size_t size() const { return size_; }

  // Appends the bytes [from, to).
  void append(std::string& out, size_t from, size_t to) const {
    auto put = [&](std::string_view text, size_t at) {
      const size_t a = std::max(from, at);
      const size_t b = std::min(to, at + text.size());
      if (a < b) out.append(text.data() + (a - at), b - a);
    };
    const size_t reg_at = parts_.head.size();
    put(parts_.head, 0);
    put(parts_.registers, reg_at);
    put(SnapshotParts::kSeqOpen, reg_at + parts_.registers.size());
    put_entries(parts_.seqs, seq_at_, from, to, put);
    put(SnapshotParts::kMarksOpen, marks_open_at_);
    put_entries(parts_.marks, mark_at_, from, to, put);
    put(parts_.tail, tail_at_);
  }

 private:
  template <typename Put>
  static void put_entries(const std::vector<SnapshotParts::Entry>& entries,
                          const std::vector<size_t>& starts, size_t from, size_t to, Put& put) {
    if (entries.empty()) return;
    auto it = std::upper_bound(starts.begin(), starts.end(), from);
    size_t i = it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
    for (; i < entries.size() && starts[i] < to; ++i) {
      const SnapshotParts::Entry& e = entries[i];
      size_t at = starts[i];
      if (!e.first) put(",", at++);
      put(e.key, at);
      at += e.key.size();
      put(":", at++);
      put(e.body, at);
    }
  }

  const SnapshotParts& parts_;
  std::vector<size_t> seq_at_;
  std::vector<size_t> mark_at_;
  size_t marks_open_at_ = 0;
  size_t tail_at_ = 0;
  size_t size_ = 0;
};

// A stretch of bytes equal in the last text and the new one.
struct SameBytes {
  size_t old_at = 0;
  size_t new_at = 0;
  size_t size = 0;
};

constexpr size_t kMinPiece = 4096;
constexpr size_t kMaxPiece = 131072;

}  // namespace

StatePiecePlan StateChunks::plan(const SnapshotParts& parts) {
  // What was kept leaves the cache until `finish`: a plan left unfinished starts the next one
  // cold.
  Layout old = std::move(layout_);
  layout_ = Layout();
  std::vector<Piece> old_pieces = std::move(pieces_);
  pieces_.clear();
  text_.clear();

  const PartsText text(parts);
  Layout& next = next_;
  next = Layout();
  next.state_id = parts.state_id;
  next.head = parts.head;
  next.registers_rev = parts.registers_rev;
  next.registers_size = parts.registers.size();
  next.entries.reserve(parts.seqs.size() + parts.marks.size());
  for (const SnapshotParts::Entry& e : parts.seqs) {
    next.entries.push_back({e.seq, e.rev, e.size(), e.first, false});
  }
  for (const SnapshotParts::Entry& e : parts.marks) {
    next.entries.push_back({e.seq, e.rev, e.size(), e.first, true});
  }
  next.tail = parts.tail;
  next.size = text.size();

  // The stretches of bytes the new text shares with the last one, in order.
  std::vector<SameBytes> same;
  auto add_same = [&](size_t old_at, size_t new_at, size_t size) {
    if (size == 0) return;
    if (!same.empty() && same.back().old_at + same.back().size == old_at &&
        same.back().new_at + same.back().size == new_at) {
      same.back().size += size;
    } else {
      same.push_back({old_at, new_at, size});
    }
  };
  if (old.state_id != 0 && old.state_id == parts.state_id) {
    size_t o = 0;
    size_t n = 0;
    if (old.head == parts.head) add_same(0, 0, parts.head.size());
    o += old.head.size();
    n += parts.head.size();
    if (old.registers_size == parts.registers.size() &&
        old.registers_rev == parts.registers_rev &&
        (parts.registers_rev != 0 || parts.registers.empty())) {
      add_same(o, n, parts.registers.size());
    }
    o += old.registers_size;
    n += parts.registers.size();

    // One list of entries against the last one's: the same sequences in the same order (the
    // order of their paths), some gone, some new.
    size_t i = 0;
    auto walk = [&](const std::vector<SnapshotParts::Entry>& entries, bool mark) {
      size_t end = i;
      while (end < old.entries.size() && old.entries[end].mark == mark) ++end;
      std::unordered_map<const void*, size_t> at;
      bool mapped = false;
      for (const SnapshotParts::Entry& e : entries) {
        if (i < end && old.entries[i].seq != e.seq) {
          if (!mapped) {
            at.reserve(end - i);
            for (size_t j = i; j < end; ++j) at.emplace(old.entries[j].seq, j);
            mapped = true;
          }
          auto found = at.find(e.seq);
          if (found != at.end() && found->second > i) {
            for (; i < found->second; ++i) o += old.entries[i].size;
          }
        }
        if (i < end && old.entries[i].seq == e.seq) {
          const Entry& was = old.entries[i];
          if (was.rev == e.rev && was.first == e.first && was.size == e.size()) {
            add_same(o, n, e.size());
          }
          o += was.size;
          ++i;
        }
        n += e.size();
      }
      for (; i < end; ++i) o += old.entries[i].size;
    };
    add_same(o, n, SnapshotParts::kSeqOpen.size());
    o += SnapshotParts::kSeqOpen.size();
    n += SnapshotParts::kSeqOpen.size();
    walk(parts.seqs, false);
    add_same(o, n, SnapshotParts::kMarksOpen.size());
    o += SnapshotParts::kMarksOpen.size();
    n += SnapshotParts::kMarksOpen.size();
    walk(parts.marks, true);
    if (old.tail == parts.tail) add_same(o, n, parts.tail.size());
    o += old.tail.size();
    n += parts.tail.size();
    // Both walks cover their whole texts; were they to disagree, nothing is taken as shared.
    if (o != old.size || n != next.size) same.clear();
  }

  // The pieces: a last-text piece is taken whole when it starts where a new piece starts, in
  // shared bytes that also hold what its cut read (up to 48 bytes past its end, or the end of
  // both texts); otherwise the piece is cut and read again from the new text.
  StatePiecePlan plan;
  plan.size = next.size;
  const size_t size = next.size;
  size_t s = 0;
  size_t si = 0;
  size_t pi = 0;
  std::string window;
  while (s < size || (s == 0 && size == 0)) {
    while (si < same.size() && same[si].new_at + same[si].size <= s) ++si;
    if (si < same.size() && same[si].new_at <= s) {
      const SameBytes& run = same[si];
      const size_t o = run.old_at + (s - run.new_at);
      while (pi < old_pieces.size() && old_pieces[pi].offset < o) ++pi;
      if (pi < old_pieces.size() && old_pieces[pi].offset == o) {
        Piece& was = old_pieces[pi];
        const size_t read_to = std::min(o + was.size + kCutAfter, old.size);
        const size_t run_old_end = run.old_at + run.size;
        const bool whole = read_to <= run_old_end &&
                           (read_to < old.size ||
                            (run_old_end == old.size && run.new_at + run.size == size));
        if (whole) {
          StatePiecePlan::Piece& piece = plan.pieces.emplace_back();
          piece.size = was.size;
          piece.packed = std::move(was.packed);
          piece.reused = true;
          s += was.size;
          ++pi;
          continue;
        }
      }
    }
    const size_t left = size - s;
    window.clear();
    text.append(window, s, s + std::min(left, kMaxPiece + kCutAfter));
    const size_t len = state_next_piece(window, left, kMinPiece, kMaxPiece);
    StatePiecePlan::Piece& piece = plan.pieces.emplace_back();
    piece.size = len;
    piece.text.assign(window, 0, len);
    s += len;
    if (size == 0) break;
  }
  return plan;
}

void StatePiecePlan::deflate_pieces() {
  for (Piece& piece : pieces) {
    if (!piece.reused) piece.packed = deflate_state_piece(piece.text);
  }
}

std::vector<uint8_t> StateChunks::finish(StatePiecePlan& plan) {
  size_t total = sizeof kFinalBlock;
  for (const StatePiecePlan::Piece& piece : plan.pieces) total += piece.packed.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  pieces_.clear();
  pieces_.reserve(plan.pieces.size());
  last_deflated_ = 0;
  size_t offset = 0;
  for (StatePiecePlan::Piece& piece : plan.pieces) {
    out.insert(out.end(), piece.packed.begin(), piece.packed.end());
    if (!piece.reused) ++last_deflated_;
    pieces_.push_back({offset, piece.size, std::move(piece.packed)});
    offset += piece.size;
  }
  out.insert(out.end(), std::begin(kFinalBlock), std::end(kFinalBlock));
  layout_ = std::move(next_);
  next_ = Layout();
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
