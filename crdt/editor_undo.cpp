// Undo and redo. Inverses name elements and register writes, never positions, and each one
// acts only on what is still there: other devices may have changed the document since.

#include <algorithm>

#include "crdt/editor.hpp"
#include "crdt/panic.hpp"

namespace vell {

namespace {

// Upper bound on the steps of one walk, so a chain of forwards that loops back on itself ends
// instead of hanging.
constexpr int kMaxForwardHops = 10000;

template <class Map, class Key>
Key follow(const Map& map, Key key) {
  for (int hops = 0; hops < kMaxForwardHops; ++hops) {
    auto it = map.find(key);
    if (it == map.end()) break;
    key = it->second;
  }
  return key;
}

// Null when the document holds no sequence at that path. Otherwise the pointer refers to the entry
// inside the map, so edits through it change the document.
FugueSequence* find_seq(DocState& doc, const ContainerPath& path) {
  auto it = doc.sequences.find(path);
  return it == doc.sequences.end() ? nullptr : &it->second;
}

// Half-open range of visible positions: start is inside, end is not.
struct Stretch {
  uint64_t start;
  uint64_t end;
};

// REQUIRES: positions sorted ascending. Repeated positions fold into one.
std::vector<Stretch> stretches_of(std::span<const uint64_t> positions) {
  // Positions 3, 4, 4, 5, 9 give {3, 6} and {9, 10}: the second 4 lies below the open end 5 and is
  // skipped, 5 extends the stretch, and 9 starts a new one.
  std::vector<Stretch> out;
  for (uint64_t p : positions) {
    if (!out.empty() && p < out.back().end) continue;
    if (!out.empty() && p == out.back().end) {
      ++out.back().end;
    } else {
      out.push_back(Stretch{p, p + 1});
    }
  }
  return out;
}

// With a guard, restores the earlier value only while the register still holds the write being
// undone. The inverse it returns is guarded by the stamp of the restoring write, so redo is
// subject to the same test.
std::optional<InverseOp> apply_restore_register(PageEditor& editor, const RestoreRegister& inv) {
  auto it = editor.doc.registers.find(inv.path);
  if (inv.guard) {
    if (it == editor.doc.registers.end()) return std::nullopt;
    // Both stamps go through write_forward because a restore gets a new stamp of its own. If the
    // write stamped 3 restored the one stamped 1, 3 forwards to 1, and an inverse guarded by 1
    // still matches.
    Stamp current = follow(editor.write_forward, it->second.stamp());
    Stamp guard = follow(editor.write_forward, *inv.guard);
    // Written since by something that is not being undone: that write stays.
    if (current != guard) return std::nullopt;
  }
  // The current state is copied before the write below replaces it.
  RestoreRegister redo;
  if (it != editor.doc.registers.end()) {
    redo.had_register = true;
    redo.prev_stamp = it->second.stamp();
    // A null value leaves prev_value unset, and an unset prev_value is written back as null, so
    // the two forms mean the same here.
    if (!it->second.value.is_null()) redo.prev_value = it->second.value;
  }
  ElementId id = editor_apply(
      editor, DocOp{OpSet{inv.path, inv.prev_value ? *inv.prev_value : JsonValue(nullptr)}});
  // The stamp is put together after the apply, from the id that call returned.
  Stamp s{editor.change_lamport, editor.actor, id.counter};
  // Without an earlier register there is no older write for this one to stand for, so nothing is
  // forwarded.
  if (inv.had_register) editor.write_forward[s] = inv.prev_stamp;
  redo.guard = s;
  redo.path = inv.path;
  return InverseOp{std::move(redo)};
}

// Deletes those of the named elements that are still visible, and returns what is needed to put
// them back. Nothing visible means nothing to do and no inverse.
std::optional<InverseOp> apply_remove_inserted(PageEditor& editor, const RemoveInserted& inv) {
  std::vector<uint64_t> positions = live_positions(editor, inv.path, inv.ids);
  if (positions.empty()) return std::nullopt;
  std::sort(positions.begin(), positions.end());
  std::vector<Stretch> stretches = stretches_of(positions);
  FugueSequence* seq = find_seq(editor.doc, inv.path);
  // live_positions yields nothing without a sequence, so reaching this with positions in hand
  // means the state contradicts itself.
  if (!seq) VELL_PANIC("secuencia ausente con elementos visibles");

  std::vector<InverseOp> items;
  items.reserve(stretches.size());
  // Last stretch first, so the indexes of the stretches still to do stay valid.
  for (auto st = stretches.rbegin(); st != stretches.rend(); ++st) {
    std::vector<ElementId> cur = fugue_ids_in_range(*seq, st->start, st->end);
    if (cur.empty()) continue;
    ReinsertDeleted redo;
    redo.path = inv.path;
    // The content must be rendered while the elements are still visible, before the delete below.
    redo.content = fugue_render_range(*seq, st->start, st->end);
    redo.anchor = cur.front();
    // The ranges and the anchor are taken from cur before it is moved into the redo record.
    std::vector<IdRange> ranges = ids_to_ranges(cur);
    redo.ids = std::move(cur);
    items.push_back(InverseOp{std::move(redo)});
    editor_apply(editor, DocOp{OpDel{inv.path, std::move(ranges)}});
  }
  if (items.empty()) return std::nullopt;
  // The items stand last stretch first. apply_group walks its items backwards, so redo puts the
  // first stretch back first.
  if (items.size() == 1) return std::move(items.front());
  return InverseOp{InverseGroup{std::move(items)}};
}

// Inserts the content again as new elements. When each saved id still exists and pairs with one
// character, each stretch goes back beside its own tombstones; otherwise the whole content goes in
// at the anchor.
std::optional<InverseOp> apply_reinsert_deleted(PageEditor& editor, const ReinsertDeleted& inv) {
  // UTF-16 offset of each character of the content: the slicing bounds of the stretches.
  const std::string plain = plain_text(inv.content);
  std::vector<uint64_t> utf16_before;
  utf16_before.reserve(plain.size() + 1);
  uint64_t acc = 0;
  // The decoder advances pos. For a letter, an emoji and a letter the offsets are 0, 1, 3, 4: one
  // per character plus the end, so nchars is 3.
  for (size_t pos = 0; pos < plain.size();) {
    utf16_before.push_back(acc);
    acc += utf8_decode_at(plain, pos) > 0xFFFF ? 2 : 1;
  }
  utf16_before.push_back(acc);
  const size_t nchars = utf16_before.size() - 1;

  FugueSequence* seq = find_seq(editor.doc, inv.path);
  std::vector<uint64_t> raw;
  bool exact = seq && inv.ids.size() == nchars;
  if (exact) {
    raw.reserve(inv.ids.size());
    for (const ElementId& id : inv.ids) {
      std::optional<uint64_t> r = fugue_raw_index(*seq, id);
      // One unknown id is enough to give up the exact path for the whole content.
      if (!r) {
        exact = false;
        break;
      }
      raw.push_back(*r);
    }
  }

  RemoveInserted redo;
  redo.path = inv.path;
  if (exact) {
    size_t i = 0;
    // Groups ids whose raw indexes follow one another: 10, 11, 14 make two parts. The indexes
    // predate the insertions of this loop, which is fine because they are compared only with each
    // other.
    while (i < inv.ids.size()) {
      size_t j = i;
      while (j + 1 < inv.ids.size() && raw[j + 1] == raw[j] + 1) ++j;
      RichText part = rich_text_slice(inv.content, utf16_before[i], utf16_before[j + 1]);
      const ElementId& first = inv.ids[i];
      // For a deleted element this is the number of visible elements before it. It is looked up
      // again for each part because earlier parts have moved it.
      uint64_t pos = fugue_visible_index(*seq, first).value_or(seq->visible_len);
      std::optional<InsertOrigin> origin = fugue_anchor_before(*seq, first);
      // Immediately before the stretch's first tombstone, with exactly its saved marks.
      std::vector<ElementId> fresh =
          editor_insert_text_core(editor, inv.path, pos, part, true, origin);
      // Forwards each old id to its replacement, so other inverses that name the old id reach the
      // new element.
      for (size_t k = 0; i + k < inv.ids.size() && k < fresh.size(); ++k) {
        editor.id_forward[inv.ids[i + k]] = fresh[k];
      }
      redo.ids.insert(redo.ids.end(), fresh.begin(), fresh.end());
      i = j + 1;
    }
    return InverseOp{std::move(redo)};
  }

  uint64_t pos = 0;
  std::optional<InsertOrigin> origin;
  if (seq) {
    // The anchor may itself have been deleted and reinserted, so its newest id is used. If the
    // sequence does not know it, the text goes to the end with no origin.
    ElementId a = follow(editor.id_forward, inv.anchor);
    pos = fugue_visible_index(*seq, a).value_or(seq->visible_len);
    origin = fugue_anchor_before(*seq, a);
  }
  redo.ids = editor_insert_text_core(editor, inv.path, pos, inv.content, true, origin);
  return InverseOp{std::move(redo)};
}

// Writes each run's earlier value back over the parts of it that are still visible. An inverse is
// returned only if some stretch was marked.
std::optional<InverseOp> apply_restore_marks(PageEditor& editor, const RestoreMarks& inv) {
  // For a stretch at positions 2 to 4, link and code end at the element at 4, while other keys end
  // at the one at 5, so where later text at the edge falls depends on the key.
  const bool ends_after_last = inv.key == "link" || inv.key == "code";
  std::vector<PriorValueRun> redo_runs;
  for (const PriorValueRun& run : inv.runs) {
    std::vector<uint64_t> positions = live_positions(editor, inv.path, run.ids);
    if (positions.empty()) continue;
    std::sort(positions.begin(), positions.end());
    FugueSequence* seq = find_seq(editor.doc, inv.path);
    if (!seq) VELL_PANIC("secuencia ausente con elementos visibles");
    // A mark moves no element, so the stretches can be handled in ascending order, unlike the
    // deletions above.
    for (const Stretch& st : stretches_of(positions)) {
      std::vector<ElementId> cur = fugue_ids_in_range(*seq, st.start, st.end);
      if (cur.empty()) continue;
      // Read before the new mark is applied, since these values are what redo has to bring back.
      std::vector<PriorValueRun> now =
          mark_prior_values(editor, inv.path, st.start, st.end, inv.key, cur);
      redo_runs.insert(redo_runs.end(), std::make_move_iterator(now.begin()),
                       std::make_move_iterator(now.end()));
      OpMark mark;
      mark.path = inv.path;
      mark.start = MarkAnchor{cur.front(), false};
      if (ends_after_last) {
        mark.end = MarkAnchor{cur.back(), true};
      } else if (st.end < seq->visible_len) {
        mark.end = MarkAnchor{fugue_id_at(*seq, st.end), false};
      } else {
        mark.end = MarkAnchor{END_ANCHOR_ID, true};
      }
      mark.key = inv.key;
      mark.value = run.value ? *run.value : JsonValue(nullptr);
      editor_apply(editor, DocOp{std::move(mark)});
    }
  }
  if (redo_runs.empty()) return std::nullopt;
  return InverseOp{RestoreMarks{inv.path, inv.key, std::move(redo_runs)}};
}

// Undoes the items from last to first and collects their inverses in that order. Items A, B, C
// give a redo list of C, B, A, which a second pass walks as A, B, C again.
std::optional<InverseOp> apply_group(PageEditor& editor, const InverseGroup& inv) {
  InverseGroup redo;
  for (auto it = inv.items.rbegin(); it != inv.items.rend(); ++it) {
    if (std::optional<InverseOp> r = editor_apply_inverse(editor, *it)) {
      redo.items.push_back(std::move(*r));
    }
  }
  if (redo.items.empty()) return std::nullopt;
  return InverseOp{std::move(redo)};
}

}  // namespace

namespace {

// Calls yield(visible index, current id) for each id still visible after forwarding.
template <class Yield>
void for_each_live(PageEditor& editor, const ContainerPath& path, std::span<const ElementId> ids,
                   Yield&& yield) {
  FugueSequence* seq = find_seq(editor.doc, path);
  if (!seq) return;
  for (const ElementId& id : ids) {
    ElementId cur = follow(editor.id_forward, id);
    // The lookup has three answers: both a deleted id (false) and an unknown one (none) are
    // skipped.
    if (fugue_id_visible(*seq, cur) != std::optional<bool>(true)) continue;
    std::optional<uint64_t> index = fugue_visible_index(*seq, cur);
    if (!index) VELL_PANIC("elemento visible sin índice");
    yield(*index, cur);
  }
}

}  // namespace

// Results follow the order of ids, not of positions.
std::vector<std::pair<uint64_t, ElementId>> live_elements(PageEditor& editor,
                                                          const ContainerPath& path,
                                                          std::span<const ElementId> ids) {
  std::vector<std::pair<uint64_t, ElementId>> out;
  out.reserve(ids.size());
  for_each_live(editor, path, ids,
                [&](uint64_t index, const ElementId& id) { out.emplace_back(index, id); });
  return out;
}

// Neither sorted nor free of repeats: two ids forwarded to one element give its position twice.
// Callers sort before cutting stretches.
std::vector<uint64_t> live_positions(PageEditor& editor, const ContainerPath& path,
                                     std::span<const ElementId> ids) {
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  for_each_live(editor, path, ids, [&](uint64_t index, const ElementId&) { out.push_back(index); });
  return out;
}

// Runs the handler for the kind of inverse held and returns the inverse of what was actually done,
// or none if nothing was. The last branch takes every kind not named above it, so a new kind needs
// its own branch.
std::optional<InverseOp> editor_apply_inverse(PageEditor& editor, const InverseOp& inverse) {
  return std::visit(
      [&](const auto& inv) -> std::optional<InverseOp> {
        using T = std::decay_t<decltype(inv)>;
        if constexpr (std::is_same_v<T, RestoreRegister>) {
          return apply_restore_register(editor, inv);
        } else if constexpr (std::is_same_v<T, RemoveInserted>) {
          return apply_remove_inserted(editor, inv);
        } else if constexpr (std::is_same_v<T, ReinsertDeleted>) {
          return apply_reinsert_deleted(editor, inv);
        } else if constexpr (std::is_same_v<T, RestoreMarks>) {
          return apply_restore_marks(editor, inv);
        } else {
          return apply_group(editor, inv);
        }
      },
      inverse.v);
}

// Takes the newest step off one stack, applies its inverses from last to first, and puts what
// would reverse them on the other stack.
void editor_undo_redo(PageEditor& editor, bool undo) {
  if (editor.read_only) VELL_PANIC(kReadOnlyMessage);
  std::deque<UndoStep>& source = undo ? editor.undo_stack : editor.redo_stack;
  std::deque<UndoStep>& target = undo ? editor.redo_stack : editor.undo_stack;
  if (source.empty()) return;
  UndoStep step = std::move(source.back());
  source.pop_back();
  editor.open_step.reset();
  // Recording is off while the inverses run, because their own inverses are collected in done. It
  // must be on again before returning, or later edits could not be undone.
  editor.record_inverses = false;
  std::vector<InverseOp> done;
  for (auto it = step.inverses.rbegin(); it != step.inverses.rend(); ++it) {
    if (std::optional<InverseOp> r = editor_apply_inverse(editor, *it)) {
      done.push_back(std::move(*r));
    }
  }
  editor.record_inverses = true;
  // The step has already left its stack, so one that no longer has any effect is used up without
  // leaving a counterpart.
  if (done.empty()) return;
  UndoStep back;
  back.inverses = std::move(done);
  back.key = std::move(step.key);
  back.name = std::move(step.name);
  back.time = editor.clock();
  // Not through editor_open_step: the redo stack stays and the 500-step bound waits for the
  // next edit.
  target.push_back(std::move(back));
}

}  // namespace vell
