// Snapshots arrive from the server and from other devices. Whatever reads must write back to
// bytes that read the same; whatever loads must stay sound through rendering, edits at both
// ends of every sequence, deletion, marks and saving again.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/json.hpp"
#include "crdt/snapshot.hpp"

namespace {

using namespace vell;

constexpr ActorId kEditor = 0x5eed;

void check(DocState& doc) {
  for (const auto& [path, seq] : doc.sequences) {
    if (fugue_check_invariants(seq)) std::abort();
  }
  for (auto& [path, seq] : doc.sequences) {
    (void)seq_rich_text(doc, path);
    (void)seq_char_to_utf16(doc, path, 2);
  }
  const std::string bytes = snapshot_to_json_bytes(doc_to_snapshot(doc));
  auto snap = snapshot_from_json_bytes(bytes);
  if (!snap) std::abort();
  auto loaded = doc_from_snapshot(*snap);
  if (!loaded) std::abort();
  if (snapshot_to_json_bytes(doc_to_snapshot(*loaded)) != bytes) std::abort();
}

// One op at a time, each seeing the previous ones, as the editor applies them.
void apply_local(DocState& doc, DocOp op) {
  DocChange c;
  c.ops.push_back(std::move(op));
  c.actor = kEditor;
  c.ctr = doc.vv.get(kEditor) + 1;
  c.lamport = doc.max_lamport < INT64_MAX ? doc.max_lamport + 1 : INT64_MAX;
  doc_apply_change(doc, c);
}

void edit(DocState& doc) {
  std::vector<DocOp> ops;
  for (auto& [path, seq] : doc.sequences) {
    const InsertOrigin front = fugue_anchor_at(seq, 0);
    const InsertOrigin back = fugue_anchor_at(seq, seq.visible_len);
    ops.push_back(DocOp{OpIns{path, front.parent, front.side, "<", std::nullopt}});
    ops.push_back(DocOp{OpIns{path, back.parent, back.side, ">", std::nullopt}});
    if (seq.visible_len > 0) {
      const ElementId first = fugue_id_at(seq, 0);
      ops.push_back(DocOp{OpDel{path, {IdRange{first.actor, first.counter, first.counter}}}});
      ops.push_back(DocOp{OpMark{path, {first, false}, {END_ANCHOR_ID, false}, "b", true}});
    }
  }
  ops.push_back(DocOp{OpSet{{"m", "icon"}, "x"}});
  for (DocOp& op : ops) apply_local(doc, std::move(op));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto snap = snapshot_from_json_bytes(bytes);
  // The quick reading of writer-shaped text must agree with the full reader in every case.
  {
    auto parsed = json_from_slice(bytes);
    auto full =
        parsed ? decode_snapshot(std::move(*parsed))
               : std::expected<DocSnapshot, std::string>(std::unexpected(parsed.error().text()));
    if (snap.has_value() != full.has_value()) std::abort();
    if (snap && snapshot_to_json_bytes(*snap) != snapshot_to_json_bytes(*full)) std::abort();
    if (!snap && snap.error() != full.error()) std::abort();
  }
  if (!snap) {
    if (snap.error().empty()) std::abort();
    return 0;
  }
  const std::string text = snapshot_to_json_bytes(*snap);
  auto again = snapshot_from_json_bytes(text);
  if (!again || snapshot_to_json_bytes(*again) != text) std::abort();

  auto doc = doc_from_snapshot(*snap);
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  check(*doc);
  edit(*doc);
  check(*doc);
  return 0;
}
