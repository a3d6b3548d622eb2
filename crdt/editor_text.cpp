// Text editing on a target, the core operations on a path and character indexes that block
// operations and undo share, and presence anchors.

#include <algorithm>

#include "crdt/editor.hpp"
#include "crdt/panic.hpp"
#include "crdt/views.hpp"

namespace vell {

namespace {

FugueSequence* find_seq(DocState& doc, const ContainerPath& path) {
  return doc_find_seq(doc, path);
}

// Elements a text run inserts: its characters, counted as the bytes that begin one.
uint64_t element_count(const RichSegment& segment) {
  // An embed takes up one index however large its JSON object is.
  if (segment.is_embed()) return 1;
  uint64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them
  // alone. "né" is the three bytes 6E C3 A9 and counts 2.
  for (unsigned char c : segment.text) n += (c & 0xC0) != 0x80;
  return std::max<uint64_t>(n, 1);
}

// Applies with the automatic undo recording off: the caller has recorded the only inverse.
// `seq`, when given, is the sequence at the op's path.
void apply_unrecorded(PageEditor& editor, DocOp op, FugueSequence* seq = nullptr) {
  // The previous value is put back rather than plain true, so a caller that already runs with
  // recording off keeps it off.
  bool saved = editor.record_inverses;
  editor.record_inverses = false;
  editor_apply_in(editor, std::move(op), seq);
  editor.record_inverses = saved;
}

// editor_delete_text_core on the sequence already looked up; the del op takes `path` over.
void delete_core(PageEditor& editor, FugueSequence& seq, ContainerPath path, uint64_t from,
                 uint64_t to) {
  // Everything the inverse needs (ids, rendered content, anchor) is read before the delete is
  // applied, while the range still shows those elements.
  std::vector<ElementId> ids = fugue_ids_in_range(seq, from, to);
  // A range wholly past the end deletes nothing and has nothing to undo.
  if (ids.empty()) return;
  // Must come before the inverse is built, because `ids` is moved into it below.
  std::vector<IdRange> ranges = ids_to_ranges(ids);
  if (editor.record_inverses && !editor_in_created_block(editor, path)) {
    ReinsertDeleted inv;
    inv.path = path;
    inv.content = fugue_render_range(seq, from, to);
    // Read before the move on the next line empties `ids`.
    inv.anchor = ids.front();
    inv.ids = std::move(ids);
    editor_record_inverse(editor, InverseOp{std::move(inv)});
  }
  // `path` is given away only here; the inverse above took a copy.
  apply_unrecorded(editor, DocOp{OpDel{std::move(path), std::move(ranges)}}, &seq);
}

}  // namespace

uint64_t text_target_char_index(PageEditor& editor, const TextTarget& target, uint64_t at) {
  return seq_utf16_to_char(editor.doc, text_target_path(target), at);
}

void editor_insert_text(PageEditor& editor, const TextTarget& target, uint64_t at,
                        std::string_view text) {
  // Returns before the typing group is begun, so empty text leaves the undo grouping alone.
  if (text.empty()) return;
  editor_begin_type(editor, target);
  // editor_insert_text_core for one plain run without exact marks, with one lookup of the
  // sequence and the path handed to the op.
  ContainerPath path = text_target_path(target);
  OpIns ins;
  FugueSequence* seq = find_seq(editor.doc, path);
  // With no sequence at the path yet, the op keeps its default parent and side, and `seq` goes on
  // as null.
  if (seq != nullptr) {
    // `at` counts UTF-16 units while the sequence counts characters: in "a😀b" position 3 is
    // character index 2, since the emoji takes two units.
    const InsertOrigin origin = fugue_anchor_at(*seq, fugue_utf16_to_char(*seq, at));
    ins.parent = origin.parent;
    ins.side = origin.side;
  }
  ins.path = std::move(path);
  ins.text.emplace(text);
  // Unlike deletes and marks, inserts go through with `record_inverses` untouched, because no
  // inverse has been recorded here.
  editor_apply_in(editor, DocOp{std::move(ins)}, seq);
}

void editor_insert_embed(PageEditor& editor, const TextTarget& target, uint64_t at,
                         JsonObject embed) {
  editor_begin(editor, "edit", std::nullopt);
  ContainerPath path = text_target_path(target);
  uint64_t p = seq_utf16_to_char(editor.doc, path, at);
  RichSegment segment = RichSegment::make_embed(std::move(embed));
  // `exact` is false, so no marks are written to bring the embed's attributes in line with its
  // surroundings.
  editor_insert_text_core(editor, path, p, std::span<const RichSegment>(&segment, 1), false,
                          std::nullopt);
}

// Inserts the segments as a chain: the first one hangs on `origin`, or on the anchor found for
// character index `at`, and each later one on the last element of the one before. The returned ids
// are in text order. With `exact`, a second pass writes marks until each run carries just the
// marks of its segment. Opens no undo group; that is up to the caller.
std::vector<ElementId> editor_insert_text_core(PageEditor& editor, const ContainerPath& path,
                                               uint64_t at, std::span<const RichSegment> segments,
                                               bool exact, std::optional<InsertOrigin> origin) {
  const bool origin_given = origin.has_value();
  uint64_t first_index = at;
  InsertOrigin cur;
  if (origin) {
    cur = *origin;
  } else if (FugueSequence* seq = find_seq(editor.doc, path)) {
    cur = fugue_anchor_at(*seq, at);
    // An index past the end inserts at the end, so marking must start there too: `at` 10 in a text
    // of 4 characters gives 4.
    first_index = std::min(at, seq->visible_len);
  } else {
    cur = InsertOrigin{std::nullopt, Side::R};
    first_index = 0;
  }

  std::vector<ElementId> ids;
  // Element count of each segment that was inserted (skipped empty runs left out).
  std::vector<std::pair<const RichSegment*, uint64_t>> inserted;
  for (const RichSegment& segment : segments) {
    // An empty run must not reach the count below, which is at least 1 and would yield an id for
    // an element that was never inserted.
    if (!segment.is_embed() && segment.text.empty()) continue;
    uint64_t n = element_count(segment);
    OpIns ins;
    ins.path = path;
    ins.parent = cur.parent;
    ins.side = cur.side;
    if (segment.is_embed()) {
      ins.embed = *segment.embed();
    } else {
      ins.text = segment.text;
    }
    ElementId first = editor_apply(editor, DocOp{std::move(ins)});
    // One op gives its elements consecutive counters from the same actor: "abc" starting at
    // counter 7 yields 7, 8 and 9. The count must therefore agree with the number of elements the
    // op creates.
    for (uint64_t k = 0; k < n; ++k) {
      ids.push_back(ElementId{first.actor, first.counter + static_cast<int64_t>(k)});
    }
    cur = InsertOrigin{ids.back(), Side::R};
    if (exact) inserted.emplace_back(&segment, n);
  }

  if (!exact || ids.empty()) return ids;
  // Looked up again because the sequence may not have existed before the inserts.
  FugueSequence* seq = find_seq(editor.doc, path);
  // An insert that was parked leaves nothing to mark.
  if (!seq) return ids;
  uint64_t q = first_index;
  // A given origin fixes the place by element, not by index, so the real index is asked of the
  // sequence; `at` is only the fallback.
  if (origin_given) q = fugue_visible_index(*seq, ids.front()).value_or(at);
  for (const auto& [segment, n] : inserted) {
    // What the run picked up from marks around it, read at its first element and taken for the
    // whole run.
    MarkAttrs current = fugue_attrs_at(*seq, q);
    std::vector<std::string> keys;
    keys.reserve(current.size() + segment->marks.size());
    for (const auto& [k, v] : current) keys.push_back(k);
    for (const auto& [k, v] : segment->marks) keys.push_back(k);
    // Sorting makes duplicates adjacent for `unique` and fixes the order in which the marks are
    // written.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Example: the run has bold and link, the segment wants bold and italic. Equal bold is
    // skipped, italic is set, and link is written as null to clear it.
    for (const std::string& key : keys) {
      auto want = segment->marks.find(key);
      auto have = current.find(key);
      if (want != segment->marks.end() && have != current.end() &&
          json_value_eq(want->second, have->second)) {
        continue;
      }
      editor_mark_core(editor, path, q, q + n, key,
                       want != segment->marks.end() ? want->second : JsonValue(nullptr));
    }
    q += n;
  }
  return ids;
}

void editor_delete_text(PageEditor& editor, const TextTarget& target, uint64_t from, uint64_t to) {
  ContainerPath path = text_target_path(target);
  FugueSequence* seq = find_seq(editor.doc, path);
  // Without a sequence both positions read 0: nothing to delete.
  if (!seq) return;
  // The bounds may come in either order, as with a selection dragged backwards.
  uint64_t a = fugue_utf16_to_char(*seq, std::min(from, to));
  uint64_t b = fugue_utf16_to_char(*seq, std::max(from, to));
  if (a >= b) return;
  // Begun only once there is something to delete, and before the inverse is recorded.
  editor_begin_type(editor, target);
  delete_core(editor, *seq, std::move(path), a, b);
}

// Takes character indexes, not UTF-16 positions, and opens no undo group, so it can run as one
// step of a larger operation.
void editor_delete_text_core(PageEditor& editor, const ContainerPath& path, uint64_t from,
                             uint64_t to) {
  if (from >= to) return;
  FugueSequence* seq = find_seq(editor.doc, path);
  if (!seq) return;
  delete_core(editor, *seq, path, from, to);
}

void editor_mark_range(PageEditor& editor, const TextTarget& target, uint64_t from, uint64_t to,
                       std::string_view key, std::optional<JsonValue> value) {
  ContainerPath path = text_target_path(target);
  uint64_t a = seq_utf16_to_char(editor.doc, path, std::min(from, to));
  uint64_t b = seq_utf16_to_char(editor.doc, path, std::max(from, to));
  if (a >= b) return;
  // Follows the range check, so an empty selection opens no group.
  editor_begin(editor, "edit", std::nullopt);
  editor_mark_core(editor, path, a, b, key, value ? std::move(*value) : JsonValue(nullptr));
}

void editor_mark_core(PageEditor& editor, const ContainerPath& path, uint64_t from, uint64_t to,
                      std::string_view key, JsonValue value) {
  if (from >= to) return;
  FugueSequence* seq = find_seq(editor.doc, path);
  if (!seq) return;
  std::vector<ElementId> ids = fugue_ids_in_range(*seq, from, to);
  // A range wholly past the end has no element to anchor the mark to.
  if (ids.empty()) return;
  if (editor.record_inverses && !editor_in_created_block(editor, path)) {
    RestoreMarks inv;
    inv.path = path;
    inv.key = std::string(key);
    // Must be read before the mark is applied, or the undo would restore the new value.
    inv.runs = mark_prior_values(editor, path, from, to, key, ids);
    editor_record_inverse(editor, InverseOp{std::move(inv)});
  }
  OpMark mark;
  mark.path = path;
  mark.start = MarkAnchor{ids.front(), false};
  // The end anchor decides whether the mark grows. For range 2 to 5 of 8 characters, a link closes
  // on element 4 itself, so text typed right after stays outside. Another mark, such as bold,
  // closes just before element 5, so text inserted in that gap is covered.
  if (key == "link" || key == "code") {
    mark.end = MarkAnchor{ids.back(), true};
  } else if (to < seq->visible_len) {
    mark.end = MarkAnchor{fugue_id_at(*seq, to), false};
  } else {
    // No element follows the range, so the mark is tied to the end of the text and takes in what
    // is appended later.
    mark.end = MarkAnchor{END_ANCHOR_ID, true};
  }
  mark.key = std::string(key);
  mark.value = std::move(value);
  apply_unrecorded(editor, DocOp{std::move(mark)});
}

// Groups the range by the value `key` has now. `ids` must be the visible elements of the same
// range in order, since rendered segments are matched to them by counting.
std::vector<PriorValueRun> mark_prior_values(PageEditor& editor, const ContainerPath& path,
                                             uint64_t from, uint64_t to, std::string_view key,
                                             std::span<const ElementId> ids) {
  std::vector<PriorValueRun> runs;
  FugueSequence* seq = find_seq(editor.doc, path);
  if (!seq) return runs;
  RichText r = fugue_render_range(*seq, from, to);
  size_t s = 0;
  for (const RichSegment& segment : r) {
    uint64_t n = element_count(segment);
    // Both bounds are clamped, so a rendering longer than `ids` cannot index past its end.
    size_t lo = std::min(s, ids.size());
    size_t hi = std::min<size_t>(s + n, ids.size());
    std::optional<JsonValue> prior;
    if (auto it = segment.marks.find(key); it != segment.marks.end()) prior = it->second;
    // Segments also break where other marks change, so neighbours with the same value are joined:
    // bold "ab" next to bold italic "cd" gives one run of four ids for bold. An absent value
    // differs from any stored one.
    bool same = !runs.empty() && runs.back().value.has_value() == prior.has_value() &&
                (!prior || json_value_eq(*runs.back().value, *prior));
    if (!same) runs.push_back(PriorValueRun{{}, std::move(prior)});
    runs.back().ids.insert(runs.back().ids.end(), ids.begin() + lo, ids.begin() + hi);
    s += n;
  }
  return runs;
}

void editor_toggle_mark(PageEditor& editor, const TextTarget& target, uint64_t from, uint64_t to,
                        std::string_view key) {
  ContainerPath path = text_target_path(target);
  bool all = false;
  if (FugueSequence* seq = find_seq(editor.doc, path)) {
    // The slice of the rendering between two UTF-16 offsets holds the elements that start in
    // between.
    RichText r = fugue_render_range(*seq, fugue_utf16_to_char(*seq, std::min(from, to)),
                                    fugue_utf16_to_char(*seq, std::max(from, to)));
    // Only the presence of the key counts, not its value. A partly marked range is therefore
    // marked in full first, and the next toggle clears it. An empty range yields false, and
    // `editor_mark_range` then does nothing.
    all = !r.empty() && std::all_of(r.begin(), r.end(), [&](const RichSegment& segment) {
      return segment.marks.find(key) != segment.marks.end();
    });
  }
  editor_mark_range(editor, target, from, to, key,
                    all ? std::nullopt : std::optional<JsonValue>(JsonValue(true)));
}

// ---- Presence -------------------------------------------------------------------------------

PresenceAnchor presence_anchor(PageEditor& editor, const TextTarget& target, uint64_t at) {
  ContainerPath path = text_target_path(target);
  uint64_t i = seq_utf16_to_char(editor.doc, path, at);
  PresenceAnchor anchor{target, std::nullopt, true};
  // The caret is tied to the element before it, so edits elsewhere carry it along. At position 0
  // there is no such element, and the empty anchor stands for the start of the text.
  if (i > 0) anchor.element = seq_id_at(editor.doc, path, i - 1);
  return anchor;
}

std::optional<PeerPosition> peer_position(PageEditor& editor, const PresenceAnchor& anchor) {
  const TextTarget& target = anchor.target;
  if (target.kind == TextTarget::Kind::Block || target.kind == TextTarget::Kind::Cell) {
    // Refreshed first, so a block that has left the page view gives no position instead of a stale
    // one.
    const PageView& view = doc_refresh_view(editor.doc);
    if (!view.blocks.contains(target.id)) return std::nullopt;
  }
  if (!anchor.element) return PeerPosition{target, 0};
  ContainerPath path = text_target_path(target);
  FugueSequence* seq = find_seq(editor.doc, path);
  if (!seq) return std::nullopt;
  std::optional<uint64_t> index = fugue_visible_index(*seq, *anchor.element);
  if (!index) return std::nullopt;
  uint64_t i = *index;
  // Steps past the element only while it is visible: at index 4 the caret is at 5. Once the
  // element is deleted it takes up no width, so its index is already the caret position.
  if (anchor.after && seq_id_visible(editor.doc, path, *anchor.element) == true) ++i;
  return PeerPosition{target, seq_char_to_utf16(editor.doc, path, i)};
}

}  // namespace vell
