// The invariant checker of a Fugue sequence, for tests: every cached count, index and list
// against a fresh walk over the elements.
#include "crdt/fugue.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crdt/fugue_internal.hpp"

namespace vell {

using fugue_internal::astral_in;
using fugue_internal::build_runs;
using fugue_internal::child_list;
using fugue_internal::counter_add;
using fugue_internal::counter_offset;
using fugue_internal::for_each_run;
using fugue_internal::kMaxGroupRuns;
using fugue_internal::mask_count;
using fugue_internal::mask_count_below;
using fugue_internal::run_wide;
using fugue_internal::sums_rebuild;

namespace {

// Ids are printed as actor:counter, so element 12 of actor 7 reads "7:12" in a violation message.
std::string id_text(const ElementId& id) {
  return std::to_string(id.actor) + ":" + std::to_string(id.counter);
}

// Presence of the embed is compared with the plain fields first, so when the last line finds
// `a.embed` set, `b.embed` is set too and both can be dereferenced. Embed contents go through
// json_identical.
bool seq_runs_equal(const SeqRun& a, const SeqRun& b) {
  if (a.parent != b.parent || a.deleted != b.deleted || a.text != b.text || a.actor != b.actor ||
      a.counter != b.counter || a.len != b.len || a.side != b.side ||
      a.embed.has_value() != b.embed.has_value()) {
    return false;
  }
  return !a.embed || json_identical(JsonValue(*a.embed), JsonValue(*b.embed));
}

// The elements in the order of the tree: L children, the node, R children (recorded and
// implicit), each in ascending id order; the root's L children before its R children.
std::optional<std::string> check_tree_order(const FugueSequence& seq) {
  // The order as the runs lay it out, deleted elements included, since tombstones keep their place
  // in the tree. The tree walk below must name the same ids one by one.
  std::vector<ElementId> layout;
  layout.reserve(static_cast<size_t>(seq.total_len));
  for_each_run(seq, [&](size_t r) {
    const FugueRun& run = seq.runs[r];
    for (uint64_t o = 0; o < run.len; ++o)
      layout.push_back({run.actor, counter_add(run.counter, o)});
  });
  // Each node passes through the stack twice: first with `emit` false, to push its children around
  // it, then with `emit` true, to be compared with the layout. The explicit stack replaces
  // recursion, which would go as deep as the text is long, because each character of a run is the
  // right child of the one before.
  struct Task {
    ElementId id;
    bool emit;
  };
  std::vector<Task> stack;
  // The stack gives back the last push first, so everything is pushed backwards: R before L, and
  // each list from its end. The smallest L child of the root is then the first one out.
  for (auto it = seq.root_right.rbegin(); it != seq.root_right.rend(); ++it)
    stack.push_back({*it, false});
  for (auto it = seq.root_left.rbegin(); it != seq.root_left.rend(); ++it)
    stack.push_back({*it, false});
  size_t emitted = 0;
  std::vector<ElementId> rights;
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    if (task.emit) {
      // Checked before `layout[emitted]` is read: a tree that reaches more elements than the runs
      // hold would index past the end.
      if (emitted >= layout.size()) return "el árbol tiene más elementos que los tramos";
      if (!(layout[emitted] == task.id)) {
        return "orden del árbol distinto en " + std::to_string(emitted) + ": " + id_text(task.id) +
               " frente a " + id_text(layout[emitted]);
      }
      ++emitted;
      continue;
    }
    std::optional<size_t> q = fugue_find_run(seq, task.id.actor, task.id.counter);
    if (!q) return "hijo no guardado: " + id_text(task.id);
    rights.clear();
    std::span<const ElementId> right = child_list(seq.right_children, task.id);
    // A copy, because the implicit child may have to be inserted and the recorded list must stay
    // as it is.
    rights.assign(right.begin(), right.end());
    const FugueRun& run = seq.runs[*q];
    // Within a run, each element but the last has the next one as a right child that no list
    // records. For a run at counter 5 with length 3, elements 5 and 6 get children 6 and 7;
    // element 7 has offset 2, and 2 + 1 < 3 fails, so it gets none.
    if (counter_offset(task.id.counter, run.counter) + 1 < run.len) {
      const ElementId implicit{task.id.actor, counter_add(task.id.counter, 1)};
      rights.insert(std::upper_bound(rights.begin(), rights.end(), implicit), implicit);
    }
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) stack.push_back({*it, false});
    stack.push_back({task.id, true});
    std::span<const ElementId> left = child_list(seq.left_children, task.id);
    for (auto it = left.rbegin(); it != left.rend(); ++it) stack.push_back({*it, false});
    // In a proper tree an element has at most one entry on the stack at a time, so the bound is
    // never reached. A cycle through L children keeps piling up nodes waiting to be emitted and
    // ends here; one through R children emits an element again and fails the comparison above.
    if (stack.size() > 2 * layout.size() + 2) return "el árbol tiene un ciclo";
  }
  // Fewer elements emitted than laid out means some cannot be reached from the root lists.
  if (emitted != layout.size()) return "elementos fuera del árbol";
  return std::nullopt;
}

}  // namespace

// The order of the checks matters: group and run indices are proved in range before later steps
// index with them, and the tree walk comes after the child lists have been checked.
std::optional<std::string> fugue_check_invariants(const FugueSequence& seq) {
  // Groups and their order.
  if (seq.group_order.size() != seq.groups.size()) return "group_order no lista cada grupo";
  // With the sizes equal, no index out of range and none seen twice, `group_order` must be a
  // permutation of the groups.
  std::vector<uint8_t> group_seen(seq.groups.size(), 0);
  for (size_t i = 0; i < seq.group_order.size(); ++i) {
    const size_t g = seq.group_order[i];
    if (g >= seq.groups.size() || group_seen[g]++ != 0) return "group_order repite un grupo";
    if (seq.groups[g].order_pos != i) return "order_pos no coincide con group_order";
  }
  // Filled while walking the groups and read again in the loop over the runs, where a run still at
  // 0 belongs to no group.
  std::vector<uint8_t> run_seen(seq.runs.size(), 0);
  uint64_t total = 0;
  uint64_t visible = 0;
  for (size_t g = 0; g < seq.groups.size(); ++g) {
    const RunGroup& group = seq.groups[g];
    if (group.runs.empty() || group.runs.size() > kMaxGroupRuns) {
      return "grupo con " + std::to_string(group.runs.size()) + " tramos";
    }
    uint64_t g_total = 0;
    uint64_t g_visible = 0;
    uint64_t g_astral = 0;
    for (size_t r : group.runs) {
      if (r >= seq.runs.size() || run_seen[r]++ != 0) return "tramo en más de un grupo";
      if (seq.runs[r].group != g) return "el grupo del tramo no lo contiene";
      g_total += seq.runs[r].len;
      g_visible += seq.runs[r].visible;
      g_astral += seq.runs[r].visible_astral;
    }
    if (g_total != group.total_len || g_visible != group.visible_len ||
        g_astral != group.visible_astral) {
      return "sumas de grupo";
    }
    total += g_total;
    visible += g_visible;
  }
  if (total != seq.total_len || visible != seq.visible_len) return "sumas de la secuencia";
  {
    // A scratch sequence with just the groups and their order, so that sums_rebuild can write its
    // result without touching `seq`. The group lengths it adds up were checked against the runs
    // above.
    FugueSequence sums;
    sums.groups = seq.groups;
    sums.group_order = seq.group_order;
    sums_rebuild(sums);
    if (sums.order_sums.size() != seq.order_sums.size()) return "sumas por orden: tamaño";
    for (size_t i = 0; i < sums.order_sums.size(); ++i) {
      if (sums.order_sums[i].visible != seq.order_sums[i].visible ||
          sums.order_sums[i].total != seq.order_sums[i].total ||
          sums.order_sums[i].astral != seq.order_sums[i].astral) {
        return "sumas por orden desfasadas";
      }
    }
  }

  // Runs and their masks.
  uint64_t astral = 0;
  size_t with_elements = 0;
  for (size_t r = 0; r < seq.runs.size(); ++r) {
    const FugueRun& run = seq.runs[r];
    const std::string name = "tramo " + std::to_string(r) + ": ";
    if (!run_seen[r]) return name + "sin grupo";
    // Equal answers mean either both or neither: a run holds exactly one of text and embed.
    if (run.text.has_value() == run.embed.has_value()) return name + "texto e incrustación";
    if (run.embed && run.len != 1) return name + "incrustación de longitud distinta de 1";
    if (run.text) {
      if (run.text->size() != run.len) return name + "longitud del texto";
      // Counted over the whole text, deleted characters included, unlike `visible_astral`; the sum
      // is compared with the sequence's `astral_count` after the loop.
      astral += astral_in(*run.text);
    }
    if (run.deleted) {
      const std::vector<uint64_t>& words = *run.deleted;
      // A mask exists only when something is deleted, and its last word is never zero. A run
      // without deletions has no mask at all, not an empty one.
      if (words.empty() || words.back() == 0) return name + "máscara con ceros al final";
      // The two counts differ exactly when a bit is set at or past the run's end. With length 70,
      // bit 71 lies in the second word and counts in the full sum but not below 70.
      if (mask_count_below(run.deleted, run.len) != mask_count(words)) {
        return name + "bits de máscara fuera del tramo";
      }
    }
    // A run of 10 elements with 3 mask bits must have 7 visible. The check above keeps the bit
    // count within `len`, so the subtraction cannot wrap.
    if (run.visible != run.len - (run.deleted ? mask_count(*run.deleted) : 0)) {
      return name + "visibles del tramo";
    }
    if (run.visible_astral != run_wide(run)) return name + "astrales visibles del tramo";
    // An empty run has no first element, so it must not be looked for in `by_actor` or in a child
    // list, and it stays out of the count both are compared with.
    if (run.len == 0) continue;
    ++with_elements;
    auto a = seq.by_actor.find(run.actor);
    if (a == seq.by_actor.end()) return name + "falta en by_actor";
    const std::optional<size_t> e = a->second.find(run.counter);
    // The lookup must give this very run: of two runs starting at the same id, one fails here.
    if (!e || *e != r) return name + "falta en by_actor";
    if (run.parent && !fugue_find_run(seq, run.parent->actor, run.parent->counter)) {
      return name + "padre no guardado";
    }
    std::span<const ElementId> list;
    if (!run.parent) {
      list = run.side == Side::R ? seq.root_right : seq.root_left;
    } else {
      list = child_list(run.side == Side::R ? seq.right_children : seq.left_children, *run.parent);
    }
    const ElementId first{run.actor, run.counter};
    // Only a run's first element is recorded as a child. The binary search relies on sorted lists,
    // whose order is checked further down, so a list out of order may be reported here first as a
    // missing child.
    if (!std::binary_search(list.begin(), list.end(), first)) {
      return name + "primer elemento sin anotar como hijo";
    }
  }
  if (astral != seq.astral_count) return "astral_count";
  size_t entries = 0;
  for (const auto& [actor, runs] : seq.by_actor) {
    const FugueRun* prev = nullptr;
    std::optional<std::string> fault;
    runs.for_each([&](int64_t counter, size_t r) {
      // The callback cannot stop the iteration, so after the first fault the remaining calls
      // return at once and keep that message.
      if (fault) return;
      if (r >= seq.runs.size() || seq.runs[r].actor != actor || seq.runs[r].counter != counter ||
          seq.runs[r].len == 0) {
        fault = "entrada de by_actor sin su tramo";
        return;
      }
      // A run at counter 10 with length 4 covers 10 to 13: a next entry at 12 has offset 2 and
      // overlaps, one at 14 has offset 4 and does not.
      if (prev != nullptr && counter_offset(counter, prev->counter) < prev->len) {
        fault = "tramos solapados del actor " + std::to_string(actor);
        return;
      }
      prev = &seq.runs[r];
      ++entries;
    });
    if (fault) return fault;
  }
  if (entries != with_elements) return "by_actor no tiene una entrada por tramo";

  // Child lists: sorted, and together exactly the first elements of the runs.
  size_t listed = 0;
  // Strictly ascending: the test is "not less", so a repeated id fails as well as one out of
  // order.
  auto sorted = [](std::span<const ElementId> v) {
    return std::adjacent_find(v.begin(), v.end(), [](const ElementId& a, const ElementId& b) {
             return !(a < b);
           }) == v.end();
  };
  for (const std::vector<ElementId>* root : {&seq.root_right, &seq.root_left}) {
    if (!sorted(*root)) return "lista raíz desordenada";
    listed += root->size();
  }
  std::optional<std::string> unsorted;
  for (const ElementChildLists* lists : {&seq.right_children, &seq.left_children}) {
    lists->for_each([&](const ElementId& parent, std::span<const ElementId> children) {
      if (!unsorted && !sorted(children)) unsorted = "hijos desordenados de " + id_text(parent);
      listed += children.size();
    });
  }
  if (unsorted) return unsorted;
  // Each run with elements was found in its list and no list repeats an id, so equal totals leave
  // no room for an entry that starts no run.
  if (listed != with_elements) return "hijos anotados que no son tramos";
  size_t flagged = 0;
  std::optional<std::string> unflagged;
  seq.right_children.for_each([&](const ElementId& parent, std::span<const ElementId> children) {
    if (children.empty()) return;
    ++flagged;
    auto w = seq.with_right_children.find(parent.actor);
    // One direction of the match: each parent with recorded right children is in the set. The
    // count after the loop gives the other, since an extra counter makes `flags` larger than
    // `flagged`.
    if (!unflagged && (w == seq.with_right_children.end() || !w->second.contains(parent.counter))) {
      unflagged = "with_right_children sin " + id_text(parent);
    }
    const std::optional<size_t> q = fugue_find_run(seq, parent.actor, parent.counter);
    // Only a false flag is a violation, as walks would then miss the recorded child. A true flag
    // on a run without right children is allowed: a split hands it to both halves.
    if (!unflagged && q && !seq.runs[*q].may_have_right) {
      unflagged = "may_have_right sin marcar en el tramo de " + id_text(parent);
    }
  });
  if (unflagged) return unflagged;
  size_t flags = 0;
  for (const auto& [actor, counters] : seq.with_right_children) flags += counters.size();
  if (flags != flagged) return "with_right_children de más";

  // Marks.
  if (seq.mark_stamps.size() != seq.marks.size()) return "mark_stamps no coincide con las marcas";
  for (const DocMark& mark : seq.marks) {
    if (!seq.mark_stamps.contains(mark.stamp())) return "sello de marca sin anotar";
    for (const MarkAnchor* anchor : {&mark.start, &mark.end}) {
      // END_ANCHOR_ID names no element, so it is exempt from the lookup; other anchors must name a
      // held element, deleted or not.
      if (anchor->id != END_ANCHOR_ID &&
          !fugue_find_run(seq, anchor->id.actor, anchor->id.counter)) {
        return "ancla de marca no guardada: " + id_text(anchor->id);
      }
    }
  }

  if (auto order = check_tree_order(seq)) return order;

  // A cursor still valid must name where its run starts.
  if (seq.cursor.gen == seq.layout_gen) {
    if (seq.cursor.run >= seq.runs.size()) return "cursor fuera de los tramos";
    const FugueRun& run = seq.runs[seq.cursor.run];
    // An empty run has no element whose index could be asked for. A lookup that gives none also
    // differs from `start` and is reported.
    if (run.len > 0 &&
        fugue_visible_index(seq, ElementId{run.actor, run.counter}) != seq.cursor.start) {
      return "cursor desfasado";
    }
  }

  // An empty cache is always valid; only a filled one is compared with a new result.
  if (seq.render_cache && !rich_text_eq(*seq.render_cache, fugue_render(seq))) {
    return "render_cache desfasado";
  }
  if (seq.runs_cache) {
    const std::vector<SeqRun> fresh = build_runs(seq);
    // The sizes are compared first because this form of std::equal reads as many items from the
    // cache as `fresh` holds.
    if (fresh.size() != seq.runs_cache->size() ||
        !std::equal(fresh.begin(), fresh.end(), seq.runs_cache->begin(), seq_runs_equal)) {
      return "runs_cache desfasado";
    }
  }
  // The JSON text is cleared with the runs, so it can only be stale if the two came apart.
  if (seq.runs_json_cache && !seq.runs_cache) return "runs_json_cache desfasado";
  return std::nullopt;
}

}  // namespace vell
