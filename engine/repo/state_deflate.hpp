// Deflating a document's state text off the committing thread. A commit of a large page spends
// a good part of its time in the compressor, which needs nothing but the text; the page's
// projection (view, indexer) needs nothing but the state. The two run side by side, and the
// commit waits for the bytes before its first write, so what is stored and its order are as
// before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/repo/state_chunks.hpp"

namespace vell {

// Hands `garbage` to the helper thread, which lets it go after its current deflate (or within a
// few hand-overs when it has none): the documents a batch of commits stops caching cost about as
// much to free as their states cost to deflate. The caller must hold no other reference to
// what it owns.
void drop_in_background(std::shared_ptr<void> garbage);

// Texts below this are deflated on the calling thread: handing them over costs more than it
// spares.
inline constexpr size_t kBackgroundDeflateMin = 64 * 1024;

class StateDeflate {
 public:
  // Starts deflating `text`; below `min_size` (or when the helper thread is busy with another
  // commit) the work is done here, at once. With `chunks` the text at or above `min_size` is
  // deflated piece by piece through that cache (which must outlive the job and be left alone
  // until `take`); below it, and without, the bytes are `deflate_bytes` of the text.
  explicit StateDeflate(std::string text, size_t min_size = kBackgroundDeflateMin,
                        StateChunks* chunks = nullptr);
  // Deflates the pieces `chunks.plan` left to deflate, and then `chunks.finish(plan)`; the
  // cache must outlive the job and be left alone until `take`.
  StateDeflate(StatePiecePlan plan, StateChunks& chunks);
  StateDeflate(StateDeflate&&) noexcept;
  StateDeflate& operator=(StateDeflate&&) noexcept;
  StateDeflate(const StateDeflate&) = delete;
  StateDeflate& operator=(const StateDeflate&) = delete;
  // Waits for the job, if it still runs.
  ~StateDeflate();

  // The deflated bytes; waits for them. Once only.
  std::vector<uint8_t> take();
  // Whether the helper thread took the job (for tests).
  bool in_background() const { return job_ != nullptr; }

  struct Job;

 private:
  std::shared_ptr<Job> job_;
  std::vector<uint8_t> done_;
};

}  // namespace vell
