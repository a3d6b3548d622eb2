// Between the document state and the index of its parked operations (doc_state.cpp and
// pending_index.cpp); not part of either's interface. The index lives in a file of its own so
// that the integration of a change, which calls it only while operations wait, stays small.
#pragma once

#include <cstdint>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/ids.hpp"

namespace vell {

// What integrating one operation came to. A reduced del carries the ranges still missing.
enum class Outcome : uint8_t { Done, Parked, Reduced };

struct ApplyResult {
  Outcome outcome = Outcome::Done;
  std::vector<IdRange> missing;
  bool created_seq = false;  // a done insert made its sequence
};

// Integrates one operation of (actor, counter, lamport); doc_state.cpp.
ApplyResult integrate_op(DocState& state, const DocOp& op, ActorId actor, int64_t counter,
                         int64_t lamport);

// Appends an operation that a change parks and registers it under what it waits for.
void pending_park(DocState& state, PendingOp op);
// Queues, for the retry that ends the change, the entries waiting for what an insert of the
// change made: its `span` elements from `counter`, and its sequence when it made that.
void pending_inserted(DocState& state, const OpIns& ins, ActorId actor, int64_t counter,
                      uint64_t span, bool created_seq);
// Tries the queued entries, and those they unblock, in the order of the full walk.
void pending_retry(DocState& state);
// What the index does not know about may have changed: the next retry tries every entry.
void pending_revisit_all(DocState& state);

}  // namespace vell
