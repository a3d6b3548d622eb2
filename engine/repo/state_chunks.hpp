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

// Where `text` is cut: the ends of its pieces, in order, the last one `text.size()`. A cut
// falls after a "]," whose preceding bytes hash to a rare value, at least `min_piece` after the
// previous cut; a piece never exceeds `max_piece`.
std::vector<size_t> state_piece_ends(std::string_view text, size_t min_piece = 4096,
                                     size_t max_piece = 131072);

// The compressed pieces of the text committed last.
class StateChunks {
 public:
  // The raw DEFLATE stream of `text`; afterwards the pieces of `text` are kept for the next
  // call. Pieces equal to kept ones are not deflated again.
  std::vector<uint8_t> deflate(std::string text);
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
  std::string text_;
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
