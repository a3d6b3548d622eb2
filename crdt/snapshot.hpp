// Snapshots: the whole state of one document as it is stored and exchanged (registers, sequences
// as runs, marks, pending operations, version vector, highest Lamport clock), their JSON form,
// the deletion-mask text, and the conversion between a document state and a snapshot.
//
// A snapshot may come from another device: loading one checks that it describes sound
// sequences before anything is built from it, so that later edits cannot trip an invariant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"

namespace vell {

struct DocSnapshot {
  int64_t format = 1;
  std::string doc;
  VersionVector vv;
  int64_t lamport = 0;
  std::vector<std::pair<ContainerPath, LwwRegister>> registers;
  std::vector<std::pair<ContainerPath, std::vector<SeqRun>>> sequences;
  std::vector<std::pair<ContainerPath, std::vector<DocMark>>> marks;
  std::vector<PendingOp> pending;
  // Set by storage and sync when they need them; a document state keeps neither.
  std::optional<std::vector<std::string>> authors;
  std::optional<int64_t> from_seq;
};

JsonObject encode_snapshot(const DocSnapshot& snapshot);
std::string snapshot_to_json_bytes(const DocSnapshot& snapshot);
// The first failing part names the error ("reg", "seq", "ruta", "tramo", ...); no partial
// snapshot. Duplicate paths and run contents are not judged here: doc_from_snapshot does that.
std::expected<DocSnapshot, std::string> decode_snapshot(const JsonValue& value);
std::expected<DocSnapshot, std::string> decode_snapshot(JsonValue&& value);
// As decode_snapshot, or the parser's message with " at line {} column {}".
std::expected<DocSnapshot, std::string> snapshot_from_json_bytes(std::string_view bytes);

// [actor, counter, len, parent actor | null, parent counter | 0, side, content, mask text].
JsonValue encode_seq_run(const SeqRun& run);
std::expected<SeqRun, std::string> decode_seq_run(const JsonValue& value);
std::expected<std::vector<SeqRun>, std::string> decode_seq_runs(const JsonArray& array);

JsonValue register_entry_to_json(const ContainerPath& path, const LwwRegister& reg);
JsonValue mark_entry_to_json(const DocMark& mark);
JsonValue pending_entry_to_json(const PendingOp& pending);
std::vector<std::string> json_strings_of_array(const JsonArray& array);

// (path text, marks) for every path whose mark list is not empty, in input order.
std::vector<std::pair<std::string, const std::vector<DocMark>*>> collect_mark_lists(
    const std::vector<std::pair<ContainerPath, std::vector<DocMark>>>& marks);

// Standard base64 (RFC 4648), always padded.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict: padded to a multiple of four, canonical padding, leftover bits zero, nothing else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// The same reading appended to `out` (for a caller that wants the bytes behind a prefix without
// a second buffer); false, with `out` as it was, where base64_decode answers none.
bool base64_decode_append(std::string_view text, std::vector<uint8_t>& out);

// The empty text for a mask without set bits; else base64 of the mask without trailing zeros.
std::string mask_to_text(std::span<const uint8_t> mask);
// The mask without trailing zero bytes; none when the text is not strict padded base64.
std::optional<std::vector<uint8_t>> mask_from_text(std::string_view text);

// A new document state from a snapshot. The runs are laid out as listed, not integrated again,
// so a snapshot from outside is refused, with a short text, when its sequences could not be held
// soundly: "ruta repetida" (a sequence or mark path listed twice), "tramo sin contenido" (a run
// with neither or both of text and embed), "texto no válido", "tramo vacío", "contador no
// válido" (a counter below 1, or one whose run or insert overflows), "contador por encima de vv"
// (an element beyond the version vector, which later changes would name again), "tramos
// solapados" (runs or pending inserts of one actor sharing ids in one sequence), "padre
// desconocido" (a run parent that no run of the sequence holds) and "tramos fuera de orden" (a
// list order other than the tree's document order, cycles of parents included). Marks whose
// anchors are not held become pending operations, as do marks on paths without a sequence.
std::expected<DocState, std::string> doc_from_snapshot(const DocSnapshot& snapshot);
std::expected<DocState, std::string> doc_from_snapshot(DocSnapshot&& snapshot);
// Fills the sequences' run caches.
DocSnapshot doc_to_snapshot(DocState& state);
// The bytes of snapshot_to_json_bytes(doc_to_snapshot(state)), written from the state itself;
// fills the sequences' run caches and their JSON text.
std::string doc_snapshot_json(DocState& state);
// The JSON array text of the sequence's runs, as the snapshot writes it (kept until it changes).
const std::string& seq_runs_json(FugueSequence& seq);

// The stored form's text of a state in parts, for a writer that keeps its last text: joined in
// this order they are doc_snapshot_json's bytes: `head` (up to `"reg":[`), the registers'
// entries, kSeqOpen, the sequence entries, kMarksOpen, the mark entries, `tail` (from
// `},"pend":[` on). An entry is "," (unless first of its list), its key, ":" and its body (the
// runs' or the marks' array). The views point into the state's kept texts and hold until the
// state changes.
struct SnapshotParts {
  struct Entry {
    const FugueSequence* seq = nullptr;  // with state_id, names the sequence and so the key
    std::string_view key;
    std::string_view body;
    uint64_t rev = 0;  // names the body's text for this sequence (its runs_json_rev)
    bool first = false;
    size_t size() const { return (first ? 0 : 1) + key.size() + 1 + body.size(); }
  };
  static constexpr std::string_view kSeqOpen = "],\"seq\":{";
  static constexpr std::string_view kMarksOpen = "},\"mk\":{";

  uint64_t state_id = 0;
  std::string head;
  std::string_view registers;
  uint64_t registers_rev = 0;  // names `registers` (0: never written, so empty)
  std::vector<Entry> seqs;
  std::vector<Entry> marks;
  std::string tail;

  size_t size() const;
  void append_to(std::string& out) const;
};

// Fills `out` (its vectors' room is reused) and the sequences' kept texts.
void doc_snapshot_parts(DocState& state, SnapshotParts& out);

}  // namespace vell
