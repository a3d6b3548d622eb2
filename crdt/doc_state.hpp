// The materialised state of one replicated document (a page, a database, a space record, a
// user's private record): last-writer-wins registers and Fugue sequences addressed by container
// paths, operations waiting for their causal parents, the version vector and the cached page
// view with its staleness marks. Local and remote changes are integrated by the same rules.
// REQUIRES: external synchronization; even reading fills caches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/owner_memo.hpp"
#include "crdt/page_view.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

struct OpSet {
  ContainerPath path;
  JsonValue value;
};
struct OpIns {
  ContainerPath path;
  std::optional<ElementId> parent;
  Side side = Side::R;
  std::optional<std::string> text;
  std::optional<JsonObject> embed;
};
struct OpDel {
  ContainerPath path;
  std::vector<IdRange> ranges;
};
struct OpMark {
  ContainerPath path;
  MarkAnchor start;
  MarkAnchor end;
  std::string key;
  JsonValue value;  // null removes the key over the range
};
// An operation of an unknown kind, or a known kind with missing or malformed fields: kept as it
// came, written back unchanged, never applied.
struct OpRaw {
  JsonObject object;
};

struct DocOp {
  std::variant<OpSet, OpIns, OpDel, OpMark, OpRaw> v;

  const ContainerPath* path() const;  // none for raw
  // Counters the operation consumes: the scalar values of an inserted text (at least 1), else 1.
  uint64_t span() const;
};

struct DocChange {
  std::vector<DocOp> ops;
  ActorId actor = 0;
  int64_t ctr = 1;
  int64_t lamport = 0;
  int64_t time = 0;
  int64_t format = 1;
};

struct LwwRegister {
  JsonValue value;
  int64_t lamport = 0;
  ActorId actor = 0;
  int64_t counter = 0;

  Stamp stamp() const { return Stamp{lamport, actor, counter}; }
};

struct PendingOp {
  DocOp op;
  ActorId actor = 0;
  int64_t counter = 0;
  int64_t lamport = 0;
};

// The operations waiting for something the document does not hold yet, in the order they
// parked. That order is the one a retry goes through them in, and snapshots keep it among
// entries of equal id. Each parked operation is indexed by what it waits for: an insert by its
// parent element, a mark by its anchor elements, a del by its id ranges, and one that names no
// element (a del of no ranges, a mark between end anchors) by its sequence's path. So when an
// insert applies, only the operations waiting for its elements or its new sequence are retried,
// then theirs in turn, in exactly the order of a walk over the whole list repeated until it
// applies nothing.
//
// Applied entries are dropped lazily: reading the entries (operator[], begin, end) first
// compacts the list, so even const reads write (see DocState).
class PendingOps {
 public:
  using const_iterator = std::vector<PendingOp>::const_iterator;

  bool empty() const { return ops_.size() == dead_; }
  size_t size() const { return ops_.size() - dead_; }
  const PendingOp& operator[](size_t i) const {
    compact();
    return ops_[i];
  }
  const_iterator begin() const {
    compact();
    return ops_.begin();
  }
  const_iterator end() const {
    compact();
    return ops_.end();
  }
  // Appends an entry that the index does not know: the next retry then goes through every
  // entry, as doc_retry_pending does.
  void push_back(PendingOp op);
  void reserve(size_t n);

 private:
  friend struct PendingIndex;  // pending_index.cpp keeps the index

  static constexpr uint32_t kNoLink = UINT32_MAX;

  // A registration of an entry under something it waits for; stale once the entry is gone or
  // registered again (a newer generation).
  struct Ticket {
    uint64_t id = 0;
    uint32_t gen = 0;
    uint32_t pos = 0;  // where the entry was then; compaction moves entries only to the front
  };
  // Awaited elements, one-id del ranges included: open addressing with linear probing, a power
  // of two in size and at most half full; each key holds a chain of tickets in `links_`.
  struct Bucket {
    ElementId id;
    uint32_t head = kNoLink;  // none: an empty bucket
  };
  struct Link {
    Ticket ticket;
    uint32_t next = kNoLink;
  };
  struct RangeTicket {
    int64_t to = 0;
    Ticket ticket;
  };
  // Del ranges of two ids or more, by (bit width of to - from, from): a range of width class k
  // that reaches a counter c starts at c - (2^k - 1) or later, so a lookup walks little besides
  // its hits.
  struct RangeWaiters {
    std::multimap<std::pair<uint8_t, int64_t>, RangeTicket> ranges;
    uint64_t classes = 0;  // bit k: class k may hold ranges
  };
  struct Slot {
    uint64_t id = 0;  // ascending in list order
    uint32_t gen = 0;
    bool live = true;
  };
  // When a retry tries an entry: in which walk of the list, then where in it.
  struct Turn {
    uint64_t walk = 0;
    uint64_t id = 0;
    size_t pos = 0;
  };

  void compact() const;

  mutable std::vector<PendingOp> ops_;
  mutable std::vector<Slot> slots_;  // parallel to ops_
  mutable size_t dead_ = 0;
  uint64_t next_id_ = 0;
  // Entries were added or the state changed behind the index: retry every entry next time.
  bool revisit_all_ = false;
  std::vector<Bucket> buckets_;
  size_t keys_ = 0;
  std::vector<Link> links_;
  uint32_t free_links_ = kNoLink;
  std::unordered_map<ActorId, RangeWaiters> ranges_;
  std::unordered_map<ContainerPath, std::vector<Ticket>, ContainerPathHash> by_path_;
  // The turns a retry has still to take (a heap); kept between retries for its capacity.
  std::vector<Turn> turns_;
};

enum class PathKind : uint8_t { Register, Sequence, Unknown };

// The registers and sequences in the order the stored form writes them (by path text), the
// registers with their path texts and the sequences with their keys as written (the path text as
// a JSON string), kept between writes: on a large page, building and sorting the texts cost more
// than writing everything else. Entries never leave a state, so a map that has grown is the
// sign of an order out of date. A copy starts empty, since its pointers would name the other
// state's entries; a move keeps them, the map nodes moving with the maps.
struct StoredOrder {
  std::vector<std::pair<std::string, const LwwRegister*>> registers;
  std::vector<std::pair<std::string, FugueSequence*>> sequences;
  // The registers' part of the stored form as last written, with the stamp of each register it
  // was written from: a register's value changes only with its stamp.
  std::string register_text;
  std::vector<Stamp> register_stamps;
  // Names register_text: a new number each time it is written (0 while it never was).
  uint64_t register_rev = 0;
  // DocState::register_writes when register_text was last found current: while it is the same,
  // no register was written since, and the stamps need not be looked at.
  uint64_t register_writes = 0;
  // For each of `sequences`, what the stored form took from it last: the number of its runs'
  // text, and whether it had runs and marks to write. While the sequence still holds that text,
  // neither changed (every change of its runs or marks clears the text), so an unchanged
  // sequence is read in one place only.
  struct SeqWritten {
    uint64_t rev = 0;
    bool runs = false;
    bool marks = false;
  };
  std::vector<SeqWritten> written;
  bool built = false;
  // Names the state's set of sequences: their map nodes, which never leave a state, stay with
  // this number, so (state_id, sequence address) names one sequence and its path. A copy gets
  // a new number; a move takes it along with the maps and gives the moved-from state a new one.
  uint64_t state_id = next_state_id();

  StoredOrder() = default;
  StoredOrder(const StoredOrder&) noexcept {}
  StoredOrder& operator=(const StoredOrder&) noexcept {
    reset();
    state_id = next_state_id();
    return *this;
  }
  StoredOrder(StoredOrder&& other) noexcept
      : registers(std::move(other.registers)),
        sequences(std::move(other.sequences)),
        register_text(std::move(other.register_text)),
        register_stamps(std::move(other.register_stamps)),
        register_rev(other.register_rev),
        register_writes(other.register_writes),
        written(std::move(other.written)),
        built(other.built),
        state_id(other.state_id) {
    other.reset();
    other.state_id = next_state_id();
  }
  StoredOrder& operator=(StoredOrder&& other) noexcept {
    if (this != &other) {
      registers = std::move(other.registers);
      sequences = std::move(other.sequences);
      register_text = std::move(other.register_text);
      register_stamps = std::move(other.register_stamps);
      register_rev = other.register_rev;
      register_writes = other.register_writes;
      written = std::move(other.written);
      built = other.built;
      state_id = other.state_id;
      other.reset();
      other.state_id = next_state_id();
    }
    return *this;
  }
  // Keeps state_id: the sequences are the same ones.
  void reset() {
    registers.clear();
    sequences.clear();
    register_text.clear();
    register_stamps.clear();
    register_rev = 0;
    register_writes = 0;
    written.clear();
    built = false;
  }

  // Numbers for state ids and stored-text revisions, never given twice in a process.
  static uint64_t next_state_id();
};

// The sequence last found by its path, kept between changes: typing applies one operation per
// change, all on one text, and comparing the path with the last one costs less than hashing it.
// Sequences never leave a state and their map nodes do not move, so the pointer stays good for
// as long as the state holds it.
struct LastSeqEntry {
  ContainerPath path;
  FugueSequence* seq = nullptr;  // none: nothing remembered
  PathKind kind = PathKind::Unknown;
};
using LastSeq = OwnerMemo<LastSeqEntry>;

struct DocState {
  std::optional<PageView> view;
  std::string doc_id;
  PendingOps pending;
  std::unordered_map<ContainerPath, LwwRegister, ContainerPathHash> registers;
  std::unordered_map<ContainerPath, FugueSequence, ContainerPathHash> sequences;
  std::unordered_set<std::string> stale_texts;
  VersionVector vv;
  int64_t max_lamport = 0;
  // Counts the writes of registers in place (apply_set), for the stored form's kept text.
  uint64_t register_writes = 0;
  StoredOrder stored_order;
  LastSeq last_seq;
  bool blocks_stale = true;
  bool meta_stale = true;
  bool title_stale = true;
};

// An empty state for a document id, all staleness flags set.
DocState doc_new(std::string doc_id);

// Applies the ops the version vector has not seen, parks those that name what the state does
// not hold, then retries the parked operations that the applied ones were waiting for.
void doc_apply_change(DocState& state, const DocChange& change);
// doc_apply_change for a change whose operations all name the sequence `seq` that the caller
// found at their path: the editor has looked it up already, so applying does not hash the path
// again. REQUIRES: `seq` is the state's sequence at the path of every operation of the change.
void doc_apply_change_in(DocState& state, const DocChange& change, FugueSequence& seq);

struct ParkedOp {
  DocOp op;
  bool unchanged = true;
};
// None when applied or skipped; otherwise the operation to park. Retries nothing; the next
// retry goes through every pending operation, since this one may have given them what they
// wait for.
std::optional<ParkedOp> doc_apply_op(DocState& state, const DocOp& op, ActorId actor,
                                     int64_t counter, int64_t lamport);
// Applies every pending operation that can apply, those they unblock included, until none can.
void doc_retry_pending(DocState& state);

// Reference forms for tests: the retry walks the whole pending list again and again until a
// walk applies nothing, which is what the index reproduces in far fewer steps. Same state, same
// pending list.
void doc_apply_change_rewalk(DocState& state, const DocChange& change);
void doc_retry_pending_full(DocState& state);

void doc_mark_view_dirty(DocState& state, const ContainerPath& path);

// The sequence at the path, or none; remembers it for the next lookup of the same path.
FugueSequence* doc_find_seq(DocState& state, const ContainerPath& path);

// The register's value; none when absent or holding null.
const JsonValue* reg_get(const DocState& state, const ContainerPath& path);
bool seq_present(const DocState& state, const ContainerPath& path);
uint64_t change_counter_span(const DocChange& change);
// True when the counters ctr .. ctr + span - 1 are valid ids (from 1) and ctr + span still fits
// a signed 64-bit counter, so no counter of the change can overflow or name the end anchor.
bool counters_fit(int64_t ctr, uint64_t span);
PathKind path_kind(const ContainerPath& path);
DocOp op_clone(const DocOp& op);

// ---- Path-level sequence queries ------------------------------------------------------------

std::optional<bool> seq_id_visible(const DocState& doc, const ContainerPath& path,
                                   const ElementId& id);
uint64_t seq_utf16_to_char(DocState& doc, const ContainerPath& path, uint64_t offset);
uint64_t seq_char_to_utf16(DocState& doc, const ContainerPath& path, uint64_t index);
RichText seq_rich_text(DocState& doc, const ContainerPath& path);
// REQUIRES: a sequence exists at the path.
ElementId seq_id_at(const DocState& doc, const ContainerPath& path, uint64_t index);
std::vector<std::pair<ContainerPath, RichText>> seqs_under_prefix(
    DocState& doc, const std::vector<std::string>& segments);

}  // namespace vell
