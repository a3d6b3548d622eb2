// The materialised state of one replicated document (a page, a database, a space record, a
// user's private record): last-writer-wins registers and Fugue sequences addressed by container
// paths, operations waiting for their causal parents, the version vector and the cached page
// view with its staleness marks. Local and remote changes are integrated by the same rules.
// REQUIRES: external synchronization; even reading fills caches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "crdt/fugue.hpp"
#include "crdt/ids.hpp"
#include "crdt/json.hpp"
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

enum class PathKind : uint8_t { Register, Sequence, Unknown };

struct DocState {
  std::optional<PageView> view;
  std::string doc_id;
  std::vector<PendingOp> pending;
  std::unordered_map<ContainerPath, LwwRegister, ContainerPathHash> registers;
  std::unordered_map<ContainerPath, FugueSequence, ContainerPathHash> sequences;
  std::unordered_set<std::string> stale_texts;
  VersionVector vv;
  int64_t max_lamport = 0;
  bool blocks_stale = true;
  bool meta_stale = true;
  bool title_stale = true;
};

// An empty state for a document id, all staleness flags set.
DocState doc_new(std::string doc_id);

void doc_apply_change(DocState& state, const DocChange& change);

struct ParkedOp {
  DocOp op;
  bool unchanged = true;
};
// None when applied or skipped; otherwise the operation to park.
std::optional<ParkedOp> doc_apply_op(DocState& state, const DocOp& op, ActorId actor,
                                     int64_t counter, int64_t lamport);
void doc_retry_pending(DocState& state);
void doc_mark_view_dirty(DocState& state, const ContainerPath& path);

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
