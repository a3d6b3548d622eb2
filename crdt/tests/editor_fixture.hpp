// What the tests of the document model and its editor share: an editor whose clock the test
// moves by hand, builders of operations and changes, and readers of the texts, marks and
// sequences that the tests check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"

namespace vell::test {

// An editor whose clock stands still until the test moves `now`; table columns get the ids
// "col1", "col2", ... in order.
struct TestEditor {
  int64_t now = 1'000'000;
  PageEditor ed;

  explicit TestEditor(ActorId actor = 1, DocState doc = doc_new("d"), bool read_only = false)
      : ed(editor_new(std::move(doc), actor, read_only)) {
    ed.clock = [this] { return now; };
    ed.new_id = [n = 0]() mutable { return "col" + std::to_string(++n); };
  }
  // The clock reads `now` through `this`.
  TestEditor(const TestEditor&) = delete;
  TestEditor& operator=(const TestEditor&) = delete;
};

// The block text the text and undo tests edit.
inline const TextTarget kBlock = TextTarget::block("b1");
inline const ContainerPath kBlockPath = crdt_path3("b", "b1", "t");

// ---- Operations and changes -------------------------------------------------------------------

inline ElementId E(ActorId actor, int64_t counter) { return ElementId{actor, counter}; }

inline DocOp set_op(ContainerPath path, JsonValue value) {
  return DocOp{OpSet{std::move(path), std::move(value)}};
}

inline DocOp ins_op(ContainerPath path, std::optional<ElementId> parent, std::string text,
                    Side side = Side::R) {
  return DocOp{OpIns{std::move(path), parent, side, std::move(text), std::nullopt}};
}

inline DocOp embed_op(ContainerPath path, std::optional<ElementId> parent, JsonObject embed) {
  return DocOp{OpIns{std::move(path), parent, Side::R, std::nullopt, std::move(embed)}};
}

inline DocOp del_op(ContainerPath path, std::vector<IdRange> ranges) {
  return DocOp{OpDel{std::move(path), std::move(ranges)}};
}

inline DocOp mark_op(ContainerPath path, MarkAnchor start, MarkAnchor end, std::string key,
                     JsonValue value) {
  return DocOp{OpMark{std::move(path), start, end, std::move(key), std::move(value)}};
}

// A change as a device sends it: the actor, its first counter, its Lamport clock and the ops.
inline DocChange change(ActorId actor, int64_t ctr, int64_t lamport, std::vector<DocOp> ops) {
  DocChange c;
  c.ops = std::move(ops);
  c.actor = actor;
  c.ctr = ctr;
  c.lamport = lamport;
  return c;
}

// ---- Reading back -----------------------------------------------------------------------------

inline std::string text_at(DocState& doc, const ContainerPath& path) {
  return plain_text(seq_rich_text(doc, path));
}

inline std::string text_of(PageEditor& ed, const TextTarget& t = kBlock) {
  return text_at(ed.doc, text_target_path(t));
}

// The value of a mark at a UTF-16 position; none when the key is absent.
inline std::optional<JsonValue> mark_at(PageEditor& ed, uint64_t pos, const char* key,
                                        const TextTarget& t = kBlock) {
  MarkAttrs attrs = rich_text_attrs_at(seq_rich_text(ed.doc, text_target_path(t)), pos);
  auto it = attrs.find(key);
  if (it == attrs.end()) return std::nullopt;
  return it->second;
}

inline std::string snapshot_bytes(DocState& doc) {
  return snapshot_to_json_bytes(doc_to_snapshot(doc));
}

// The first broken invariant of any sequence, with its path.
inline std::optional<std::string> broken(const DocState& doc) {
  for (const auto& [path, seq] : doc.sequences) {
    if (auto why = fugue_check_invariants(seq)) return path_text(path) + ": " + *why;
  }
  return std::nullopt;
}

// ---- Editing ----------------------------------------------------------------------------------

inline void undo(PageEditor& ed) { editor_undo_redo(ed, true); }
inline void redo(PageEditor& ed) { editor_undo_redo(ed, false); }

// Hands everything `from` made so far to `to`, as sync would.
inline void deliver(PageEditor& from, PageEditor& to) {
  for (const DocChange& c : editor_take_changes(from)) doc_apply_change(to.doc, c);
}

}  // namespace vell::test
