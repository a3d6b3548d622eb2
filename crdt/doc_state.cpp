#include "crdt/doc_state.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "crdt/panic.hpp"
#include "crdt/pending_index.hpp"

namespace vell {
namespace {

ApplyResult parked() { return ApplyResult{Outcome::Parked, {}}; }

std::u32string decode_scalars(std::string_view text) {
  // Typing inserts one ASCII character at a time: widened without the decoder.
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
    return std::u32string(1, static_cast<char32_t>(text[0]));
  }
  std::u32string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8_decode_at(text, pos));
  return out;
}

bool stamp_wins(const Stamp& incoming, const Stamp& held) { return incoming > held; }

// What the previous sequence operation of a change found at its path. A change's operations
// mostly name one text, and comparing the path with the last one costs less than hashing it
// again; so do the kind of the path and the view's staleness mark, which are set once.
struct PathMemo {
  const ContainerPath* path = nullptr;
  PathKind kind = PathKind::Unknown;
  FugueSequence* seq = nullptr;  // none: no sequence there
  bool marked = false;           // the view is marked stale for the path
};

struct SeqAt {
  PathKind kind;
  FugueSequence* seq;
};

// REQUIRES: a memo given is reset whenever something other than the memo's user may have
// created a sequence (the sequences themselves never move or leave).
SeqAt seq_at(DocState& state, const ContainerPath& path, PathMemo* memo) {
  if (memo != nullptr && memo->path != nullptr && (memo->path == &path || *memo->path == path)) {
    return {memo->kind, memo->seq};
  }
  LastSeq& last = state.last_seq;
  if (memo == nullptr && last.seq != nullptr && last.path == path) return {last.kind, last.seq};
  const PathKind kind = path_kind(path);
  FugueSequence* seq = nullptr;
  if (kind != PathKind::Register) {
    auto it = state.sequences.find(path);
    if (it != state.sequences.end()) {
      seq = &it->second;
      last.path = path;
      last.seq = seq;
      last.kind = kind;
    }
  }
  if (memo != nullptr) *memo = PathMemo{&path, kind, seq, false};
  return {kind, seq};
}

void mark_dirty(DocState& state, const ContainerPath& path, PathMemo* memo) {
  if (memo != nullptr) {
    if (memo->marked) return;
    memo->marked = true;
  }
  doc_mark_view_dirty(state, path);
}

ApplyResult apply_set(DocState& state, const OpSet& op, ActorId actor, int64_t counter,
                      int64_t lamport) {
  if (path_kind(op.path) == PathKind::Sequence) return {};
  const Stamp stamp{lamport, actor, counter};
  auto it = state.registers.find(op.path);
  if (it == state.registers.end()) {
    state.registers.emplace(op.path, LwwRegister{op.value, lamport, actor, counter});
  } else {
    if (!stamp_wins(stamp, it->second.stamp())) return {};
    it->second = LwwRegister{op.value, lamport, actor, counter};
  }
  ++state.register_writes;
  if (op.path.size() >= 3 && std::string_view(op.path[0]) == "b") {
    state.blocks_stale = true;
  } else {
    state.meta_stale = true;
  }
  return {};
}

ApplyResult apply_ins(DocState& state, const OpIns& op, ActorId actor, int64_t counter,
                      PathMemo* memo) {
  // An embed spans one counter whatever else the op carries, so it decides the element too.
  const JsonObject* embed = op.embed ? &*op.embed : nullptr;
  if (embed == nullptr && (!op.text || op.text->empty())) {
    return {};
  }
  const SeqAt at = seq_at(state, op.path, memo);
  if (at.kind == PathKind::Register) return {};
  FugueSequence* seq = at.seq;
  std::optional<size_t> parent_run;
  if (seq == nullptr) {
    if (op.parent) return parked();
  } else if (op.parent) {
    // Checked before decoding the text: a parked insert is retried often.
    parent_run = fugue_find_run(*seq, op.parent->actor, op.parent->counter);
    if (!parent_run) return parked();
  }

  std::u32string chars;
  if (embed == nullptr) chars = decode_scalars(*op.text);
  const std::u32string* text = embed == nullptr ? &chars : nullptr;
  bool created = false;
  if (seq == nullptr) {
    seq = &state.sequences.emplace(op.path, fugue_new()).first->second;
    if (memo != nullptr) memo->seq = seq;
    created = true;
  }
  if (!fugue_integrate_at(*seq, actor, counter, op.parent, parent_run, op.side, text, embed)) {
    return parked();
  }
  mark_dirty(state, op.path, memo);
  return ApplyResult{Outcome::Done, {}, created};
}

ApplyResult apply_del(DocState& state, const OpDel& op, PathMemo* memo) {
  const SeqAt at = seq_at(state, op.path, memo);
  if (at.kind == PathKind::Register) return {};
  if (at.seq == nullptr) return parked();
  FugueSequence& seq = *at.seq;
  const uint64_t visible_before = seq.visible_len;
  std::vector<IdRange> missing = fugue_delete(seq, op.ranges);
  if (seq.visible_len != visible_before) mark_dirty(state, op.path, memo);
  if (missing.empty()) return {};
  if (missing == op.ranges) return parked();
  return ApplyResult{Outcome::Reduced, std::move(missing)};
}

ApplyResult apply_mark(DocState& state, const OpMark& op, ActorId actor, int64_t counter,
                       int64_t lamport, PathMemo* memo) {
  const SeqAt at = seq_at(state, op.path, memo);
  if (at.kind == PathKind::Register) return {};
  if (at.seq == nullptr) return parked();
  DocMark mark{op.key, op.value, op.start, op.end, lamport, actor, counter};
  if (!fugue_add_mark(*at.seq, std::move(mark))) return parked();
  mark_dirty(state, op.path, memo);
  return {};
}

ApplyResult apply_op(DocState& state, const DocOp& op, ActorId actor, int64_t counter,
                     int64_t lamport, PathMemo* memo = nullptr) {
  struct Visitor {
    DocState& state;
    ActorId actor;
    int64_t counter;
    int64_t lamport;
    PathMemo* memo;
    ApplyResult operator()(const OpSet& o) const {
      return apply_set(state, o, actor, counter, lamport);
    }
    ApplyResult operator()(const OpIns& o) const {
      return apply_ins(state, o, actor, counter, memo);
    }
    ApplyResult operator()(const OpDel& o) const { return apply_del(state, o, memo); }
    ApplyResult operator()(const OpMark& o) const {
      return apply_mark(state, o, actor, counter, lamport, memo);
    }
    ApplyResult operator()(const OpRaw&) const { return {}; }
  };
  return std::visit(Visitor{state, actor, counter, lamport, memo}, op.v);
}

DocOp reduced_del(const DocOp& op, std::vector<IdRange> missing) {
  return DocOp{OpDel{std::get<OpDel>(op.v).path, std::move(missing)}};
}

// A sequence at the path, or none.
FugueSequence* find_seq(DocState& doc, const ContainerPath& path) {
  auto it = doc.sequences.find(path);
  return it == doc.sequences.end() ? nullptr : &it->second;
}

}  // namespace

ApplyResult integrate_op(DocState& state, const DocOp& op, ActorId actor, int64_t counter,
                         int64_t lamport) {
  return apply_op(state, op, actor, counter, lamport);
}

namespace {

// What type_on took: how many operations, and the counter after them.
struct TypedOn {
  size_t ops = 0;
  int64_t next = 0;  // the counter after them
};

// The inserts from ops[from] on that each type on right after the one before, the first after
// the insert just applied at the memo's path: grown into their run in one go, with the result
// of applying them one by one. Nothing is pending, so no insert can be waited for, and none of
// them can park; the view is marked stale for the path already. `c` is the counter of
// ops[from]. Kept out of the loop of every change, most of which have one op.
[[gnu::noinline]] TypedOn type_on(const DocChange& change, size_t from, int64_t c,
                                  const PathMemo& memo) {
  FugueSequence* seq = memo.seq;
  if (seq == nullptr || memo.path == nullptr) return {0, c};
  FugueTyping typing;
  size_t k = from;
  for (; k < change.ops.size(); ++k) {
    const OpIns* ins = std::get_if<OpIns>(&change.ops[k].v);
    if (ins == nullptr || ins->embed || !ins->text || ins->text->empty() || ins->side != Side::R ||
        !ins->parent || !(ins->path == *memo.path)) {
      break;
    }
    const std::optional<size_t> q = fugue_typing_run(*seq, change.actor, c, *ins->parent);
    if (!q || (k > from && *q != typing.run)) break;
    typing.run = *q;
    fugue_typing_append(*seq, typing, *ins->text);
    c += static_cast<int64_t>(change.ops[k].span());
  }
  fugue_typing_finish(*seq, typing);
  return {k - from, c};
}

void apply_change(DocState& state, const DocChange& change, bool rewalk,
                  FugueSequence* known_seq = nullptr) {
  const uint64_t span = change_counter_span(change);
  // Counters that do not fit cannot name elements; such a change is no change at all.
  if (!counters_fit(change.ctr, span)) return;
  const int64_t last = change.ctr + static_cast<int64_t>(span) - 1;
  const int64_t seen = state.vv.get(change.actor);
  if (seen >= last) return;
  state.max_lamport = std::max(state.max_lamport, change.lamport);

  auto park = [&](PendingOp op) {
    if (rewalk) {
      state.pending.push_back(std::move(op));
    } else {
      pending_park(state, std::move(op));
    }
  };
  int64_t c = change.ctr;
  bool progress = false;
  // A change of one operation has nothing to remember between operations.
  PathMemo memo;
  PathMemo* const m = change.ops.size() > 1 || known_seq != nullptr ? &memo : nullptr;
  if (known_seq != nullptr && !change.ops.empty()) {
    if (const ContainerPath* path = change.ops.front().path()) {
      // The caller found the sequence through the state's last lookup, which knows the kind.
      const LastSeq& found = state.last_seq;
      const PathKind kind =
          found.seq == known_seq && found.path.same_rep(*path) ? found.kind : path_kind(*path);
      memo = PathMemo{path, kind, known_seq, false};
    }
  }
  const DocOp* const first = change.ops.data();
  const DocOp* const end = first + change.ops.size();
  const bool single = change.ops.size() == 1;
  for (const DocOp* at = first; at != end; ++at) {
    const DocOp& op = *at;
    if (seen < c) {
      ApplyResult r = apply_op(state, op, change.actor, c, change.lamport, m);
      switch (r.outcome) {
        case Outcome::Done:
          progress = true;
          if (const OpIns* ins = std::get_if<OpIns>(&op.v); ins != nullptr && !rewalk) {
            if (!state.pending.empty()) {
              pending_inserted(state, *ins, change.actor, c, op.span(), r.created_seq);
              // Retried operations may have made sequences the memo does not know.
              memo = PathMemo{};
            } else if (m != nullptr && at + 1 != end) {
              const TypedOn typed = type_on(change, static_cast<size_t>(at + 1 - first),
                                            c + static_cast<int64_t>(op.span()), memo);
              at += typed.ops;
              c = typed.next;
              continue;
            }
          }
          break;
        case Outcome::Parked:
          park(PendingOp{op_clone(op), change.actor, c, change.lamport});
          break;
        case Outcome::Reduced:
          park(PendingOp{reduced_del(op, std::move(r.missing)), change.actor, c, change.lamport});
          progress = true;
          break;
      }
    }
    // One operation spans the whole change: its text is not counted again.
    c += static_cast<int64_t>(single ? span : op.span());
  }
  state.vv.set(change.actor, last);
  if (!progress || state.pending.empty()) return;
  if (rewalk) {
    doc_retry_pending_full(state);
  } else {
    pending_retry(state);
  }
}

}  // namespace

const ContainerPath* DocOp::path() const {
  struct Visitor {
    const ContainerPath* operator()(const OpSet& o) const { return &o.path; }
    const ContainerPath* operator()(const OpIns& o) const { return &o.path; }
    const ContainerPath* operator()(const OpDel& o) const { return &o.path; }
    const ContainerPath* operator()(const OpMark& o) const { return &o.path; }
    const ContainerPath* operator()(const OpRaw&) const { return nullptr; }
  };
  return std::visit(Visitor{}, v);
}

uint64_t DocOp::span() const {
  const OpIns* ins = std::get_if<OpIns>(&v);
  if (ins == nullptr || ins->embed || !ins->text) return 1;
  return std::max<uint64_t>(1, text_len_scalars(*ins->text));
}

bool counters_fit(int64_t ctr, uint64_t span) {
  return ctr >= 1 && span <= static_cast<uint64_t>(INT64_MAX - ctr);
}

uint64_t StoredOrder::next_state_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

DocState doc_new(std::string doc_id) {
  DocState state;
  state.doc_id = std::move(doc_id);
  return state;
}

void doc_apply_change(DocState& state, const DocChange& change) {
  apply_change(state, change, false);
}

void doc_apply_change_in(DocState& state, const DocChange& change, FugueSequence& seq) {
  apply_change(state, change, false, &seq);
}

void doc_apply_change_rewalk(DocState& state, const DocChange& change) {
  apply_change(state, change, true);
}

std::optional<ParkedOp> doc_apply_op(DocState& state, const DocOp& op, ActorId actor,
                                     int64_t counter, int64_t lamport) {
  ApplyResult r = apply_op(state, op, actor, counter, lamport);
  // What the op made is not in the index's view: the next retry tries every entry.
  if (r.outcome != Outcome::Parked && !state.pending.empty()) pending_revisit_all(state);
  switch (r.outcome) {
    case Outcome::Done:
      return std::nullopt;
    case Outcome::Parked:
      return ParkedOp{op_clone(op), true};
    case Outcome::Reduced:
      return ParkedOp{reduced_del(op, std::move(r.missing)), false};
  }
  return std::nullopt;
}

FugueSequence* doc_find_seq(DocState& state, const ContainerPath& path) {
  LastSeq& last = state.last_seq;
  if (last.seq != nullptr && last.path == path) return last.seq;
  auto it = state.sequences.find(path);
  if (it == state.sequences.end()) return nullptr;
  last.path = path;
  last.seq = &it->second;
  last.kind = path_kind(path);
  return last.seq;
}

void doc_mark_view_dirty(DocState& state, const ContainerPath& path) {
  const size_t n = path.size();
  if (n >= 3 && std::string_view(path[0]) == "b") {
    if (n == 3) {
      // Typing marks one text again and again: with it marked alone, there is nothing to add.
      if (state.stale_texts.size() != 1 || *state.stale_texts.begin() != path[1]) {
        state.stale_texts.insert(path[1]);
      }
    } else {
      state.blocks_stale = true;
    }
  } else if (n == 1 && std::string_view(path[0]) == "title") {
    state.title_stale = true;
  } else {
    state.meta_stale = true;
  }
}

const JsonValue* reg_get(const DocState& state, const ContainerPath& path) {
  auto it = state.registers.find(path);
  if (it == state.registers.end() || it->second.value.is_null()) return nullptr;
  return &it->second.value;
}

bool seq_present(const DocState& state, const ContainerPath& path) {
  auto it = state.sequences.find(path);
  return it != state.sequences.end() && it->second.total_len > 0;
}

uint64_t change_counter_span(const DocChange& change) {
  uint64_t span = 0;
  for (const DocOp& op : change.ops) span += op.span();
  return span;
}

PathKind path_kind(const ContainerPath& path) {
  const size_t n = path.size();
  if (n == 0) return PathKind::Unknown;
  // Views: comparing a view with a literal checks the length first and inlines the rest.
  const std::string_view head = path[0];
  if (head == "title") return n == 1 ? PathKind::Sequence : PathKind::Unknown;
  if (head == "b") {
    if (n == 3) {
      const std::string_view field = path[2];
      if (field == "t") return PathKind::Sequence;
      if (field == "pos" || field == "del" || field == "type" || field == "color") {
        return PathKind::Register;
      }
    } else if (n == 4) {
      const std::string_view field = path[2];
      if (field == "a" || field == "col") return PathKind::Register;
      if (field == "cell") return PathKind::Sequence;
    }
    return PathKind::Unknown;
  }
  if (head == "m" || head == "s") return n == 2 ? PathKind::Register : PathKind::Unknown;
  if (head == "cmt") {
    if (n != 3) return PathKind::Unknown;
    return std::string_view(path[2]) == "t" ? PathKind::Sequence : PathKind::Register;
  }
  if (head == "prop") {
    if (n == 2) return PathKind::Register;
    if (n == 3) return std::string_view(path[2]) == "t" ? PathKind::Sequence : PathKind::Register;
    return PathKind::Unknown;
  }
  if (head == "tag" || head == "att" || head == "tpl" || head == "fav" || head == "pref" ||
      head == "tagdef" || head == "search") {
    return n == 2 ? PathKind::Register : PathKind::Unknown;
  }
  if (head == "view" || head == "thread") return n == 3 ? PathKind::Register : PathKind::Unknown;
  if (head == "schema") {
    if (n == 2) return PathKind::Register;
    if (n == 4 && std::string_view(path[2]) == "opt") return PathKind::Register;
    return PathKind::Unknown;
  }
  return PathKind::Unknown;
}

DocOp op_clone(const DocOp& op) { return DocOp{op.v}; }

// ---- Path-level sequence queries ------------------------------------------------------------

std::optional<bool> seq_id_visible(const DocState& doc, const ContainerPath& path,
                                   const ElementId& id) {
  auto it = doc.sequences.find(path);
  if (it == doc.sequences.end()) return std::nullopt;
  return fugue_id_visible(it->second, id);
}

uint64_t seq_utf16_to_char(DocState& doc, const ContainerPath& path, uint64_t offset) {
  FugueSequence* seq = find_seq(doc, path);
  return seq == nullptr ? 0 : fugue_utf16_to_char(*seq, offset);
}

uint64_t seq_char_to_utf16(DocState& doc, const ContainerPath& path, uint64_t index) {
  FugueSequence* seq = find_seq(doc, path);
  return seq == nullptr ? 0 : fugue_char_to_utf16(*seq, index);
}

RichText seq_rich_text(DocState& doc, const ContainerPath& path) {
  FugueSequence* seq = find_seq(doc, path);
  if (seq == nullptr) return {};
  return fugue_rendered(*seq);
}

ElementId seq_id_at(const DocState& doc, const ContainerPath& path, uint64_t index) {
  auto it = doc.sequences.find(path);
  if (it == doc.sequences.end()) VELL_PANIC("secuencia desconocida");
  return fugue_id_at(it->second, index);
}

std::vector<std::pair<ContainerPath, RichText>> seqs_under_prefix(
    DocState& doc, const std::vector<std::string>& segments) {
  std::vector<std::pair<ContainerPath, RichText>> out;
  for (auto& [path, seq] : doc.sequences) {
    if (seq.total_len == 0 || path.size() < segments.size()) continue;
    if (!std::equal(segments.begin(), segments.end(), path.segments().begin())) continue;
    out.emplace_back(path, fugue_rendered(seq));
  }
  return out;
}

}  // namespace vell
