// Deflating a large state text piece by piece, keeping the compressed pieces of the last commit.
//
// A keystroke changes a few hundred bytes of a state text that can be megabytes long (the
// version vector near its start, the one sequence typed into), yet deflating the whole text
// again costs tens of milliseconds. The text is cut where its own content says (so an insertion
// moves only the cuts near it), each piece is deflated on its own by a reset compressor and
// ended with a sync flush (byte-aligned, no reference into another piece), and the pieces are
// joined behind one another with an empty final block: one valid raw DEFLATE stream that any
// inflater reads back to the text. Pieces whose bytes equal a piece of the previous text reuse
// its compressed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

struct SnapshotParts;

// Where `text` is cut: the ends of its pieces, in order, the last one `text.size()`. A cut
// falls after a "]," whose preceding bytes hash to a rare value, at least `min_piece` after the
// previous cut; a piece never exceeds `max_piece`.
std::vector<size_t> state_piece_ends(std::string_view text, size_t min_piece = 4096,
                                     size_t max_piece = 131072);

// The length of the piece that starts where `window` does, as state_piece_ends cuts it:
// `window` holds the text from there, at least min(left, max_piece + 48) bytes of it, and
// `left` is how many bytes the text has from there to its end. `min_piece` and `max_piece` as
// state_piece_ends uses them (at least 16, and max_piece >= min_piece).
size_t state_next_piece(std::string_view window, size_t left, size_t min_piece,
                        size_t max_piece);

// The pieces of one state text, planned on the committing thread: each either reuses the
// compressed bytes of the last text's piece or holds its own text, to be deflated (on the
// helper thread) before `StateChunks::finish`.
struct StatePiecePlan {
  struct Piece {
    size_t size = 0;
    std::string text;  // the bytes to deflate; empty when `packed` is reused
    std::vector<uint8_t> packed;
    bool reused = false;
  };
  std::vector<Piece> pieces;
  size_t size = 0;
  // Deflates every piece not reused.
  void deflate_pieces();
};

// The compressed pieces of the text committed last.
class StateChunks {
 public:
  // The raw DEFLATE stream of `text`; afterwards the pieces of `text` are kept for the next
  // call. Pieces equal to kept ones are not deflated again.
  std::vector<uint8_t> deflate(std::string text);

  // The same stream for the text `parts` join to, without joining them: the parts are compared
  // with those of the last call by what names them (the state, each sequence and the number of
  // its text, the registers' number; the head and the tail by their bytes), so that only the
  // pieces over changed bytes are cut and read again. A piece that lies in unchanged bytes,
  // together with the bytes its cut depends on, keeps its compressed bytes. Then
  // `plan.deflate_pieces()` (any thread) and `finish(plan)`, with nothing else called between.
  StatePiecePlan plan(const SnapshotParts& parts);
  std::vector<uint8_t> finish(StatePiecePlan& plan);

  // How many pieces the last call deflated, and how many it had (for tests and benches).
  size_t last_deflated() const { return last_deflated_; }
  size_t last_pieces() const { return pieces_.size(); }
  void clear();

 private:
  struct Piece {
    size_t offset = 0;
    size_t size = 0;
    std::vector<uint8_t> packed;
  };
  // What the last text from parts was made of; `state_id` 0: no such text.
  struct Entry {
    const void* seq = nullptr;
    uint64_t rev = 0;
    size_t size = 0;
    bool first = false;
    bool mark = false;
  };
  struct Layout {
    uint64_t state_id = 0;
    std::string head;
    uint64_t registers_rev = 0;
    size_t registers_size = 0;
    std::vector<Entry> entries;  // the sequence entries, then the mark entries
    std::string tail;
    size_t size = 0;
  };
  std::string text_;  // the last text given whole (empty after a text from parts)
  Layout layout_;     // the last text from parts (cleared by a text given whole)
  Layout next_;       // the layout `plan` made, kept by `finish`
  std::vector<Piece> pieces_;
  size_t last_deflated_ = 0;
};

// The pieces of the last commit of the few documents committed most recently (typing goes to
// one or two pages at a time; each entry keeps its whole text).
class StateChunkCache {
 public:
  static constexpr size_t kDocs = 4;
  // The entry of `doc_id`, made (and the oldest dropped) when there is none.
  StateChunks& of(std::string_view doc_id);
  void forget(std::string_view doc_id);

 private:
  // Least recently used first.
  std::vector<std::pair<std::string, StateChunks>> docs_;
};

// One piece deflated on its own and ended with a sync flush (level 6, raw).
std::vector<uint8_t> deflate_state_piece(std::string_view piece);

}  // namespace vell
