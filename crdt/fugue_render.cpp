// Rendering of a Fugue sequence: its visible elements as rich text, whole or over a range, with
// the marks resolved by stamp.
#include "crdt/fugue.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/fugue_internal.hpp"
#include "crdt/panic.hpp"

namespace vell {

using fugue_internal::cursor_at_visible;
using fugue_internal::for_each_run;
using fugue_internal::mask_bit;
using fugue_internal::RunCursor;

namespace {

uint64_t anchor_position(const FugueSequence& s, const MarkAnchor& anchor) {
  if (anchor.id == END_ANCHOR_ID) return s.total_len;
  std::optional<uint64_t> raw = fugue_raw_index(s, anchor.id);
  if (!raw) VELL_PANIC("ancla de marca desconocida");
  return *raw + (anchor.after ? 1 : 0);
}

struct MarkRange {
  uint64_t start;
  uint64_t end;
  size_t mark;
};

// The marks over raw positions walked in ascending order: one max-heap per key of (mark, end)
// by stamp, keys in byte order, expired entries dropped only when they reach the top.
class MarkCursor {
 public:
  // REQUIRES: `ranges` sorted stably by start, each with start < end.
  MarkCursor(const FugueSequence& seq, std::vector<MarkRange> ranges)
      : seq_(seq), ranges_(std::move(ranges)) {
    boundaries_.reserve(ranges_.size() * 2);
    for (const MarkRange& r : ranges_) {
      boundaries_.push_back(r.start);
      boundaries_.push_back(r.end);
      heaps_.try_emplace(seq_.marks[r.mark].key);
    }
    std::sort(boundaries_.begin(), boundaries_.end());
    boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end()), boundaries_.end());
  }

  // A boundary at or before p is still to be crossed.
  bool due(uint64_t p) const {
    return next_boundary_ < boundaries_.size() && boundaries_[next_boundary_] <= p;
  }

  // How many positions from p on come before the next boundary (all of them when none does).
  uint64_t room(uint64_t p) const {
    return next_boundary_ < boundaries_.size() ? boundaries_[next_boundary_] - p : UINT64_MAX;
  }

  // Crosses every boundary up to p. Returns the attributes in force at p when they differ from
  // `attrs`, none when they are equal (so `attrs` keeps the values it holds).
  std::optional<MarkAttrs> cross(uint64_t p, const MarkAttrs& attrs) {
    for (; next_range_ < ranges_.size() && ranges_[next_range_].start <= p; ++next_range_) {
      const MarkRange& r = ranges_[next_range_];
      std::vector<Entry>& heap = heaps_.find(seq_.marks[r.mark].key)->second;
      heap.push_back({r.mark, r.end});
      std::push_heap(heap.begin(), heap.end(), HeapLess{seq_});
    }
    MarkAttrs now;
    for (auto& [key, heap] : heaps_) {
      while (!heap.empty() && heap.front().end <= p) {
        std::pop_heap(heap.begin(), heap.end(), HeapLess{seq_});
        heap.pop_back();
      }
      if (!heap.empty() && !seq_.marks[heap.front().mark].value.is_null()) {
        now.emplace(std::string(key), seq_.marks[heap.front().mark].value);
      }
    }
    while (next_boundary_ < boundaries_.size() && boundaries_[next_boundary_] <= p) {
      ++next_boundary_;
    }
    if (attrs_equal(now, attrs)) return std::nullopt;
    return now;
  }

 private:
  struct Entry {
    size_t mark;
    uint64_t end;
  };
  struct HeapLess {
    const FugueSequence& seq;
    bool operator()(const Entry& a, const Entry& b) const {
      return seq.marks[a.mark].stamp() < seq.marks[b.mark].stamp();
    }
  };

  const FugueSequence& seq_;
  std::vector<MarkRange> ranges_;
  std::vector<uint64_t> boundaries_;
  std::map<std::string_view, std::vector<Entry>> heaps_;
  size_t next_boundary_ = 0;
  size_t next_range_ = 0;
};

void sort_ranges(std::vector<MarkRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MarkRange& a, const MarkRange& b) { return a.start < b.start; });
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    utf8_append(out, c);
  }
}

// Appends the characters at offsets [from, to) of a text as UTF-8.
void append_chars(std::string& out, const std::u32string& text, uint64_t from, uint64_t to) {
  out.reserve(out.size() + static_cast<size_t>(to - from));
  for (uint64_t i = from; i < to; ++i) append_char(out, text[static_cast<size_t>(i)]);
}

// Text segments under construction: characters gather under the attributes in force.
struct SegmentBuilder {
  RichText out;
  MarkAttrs attrs;
  std::string buffer;

  void flush() {
    if (!buffer.empty()) {
      out.push_back(RichSegment::run(std::move(buffer), attrs));
      buffer.clear();
    }
  }
  void cross(MarkCursor& marks, uint64_t p) {
    if (std::optional<MarkAttrs> now = marks.cross(p, attrs)) {
      flush();
      attrs = std::move(*now);
    }
  }
  void embed(const JsonObject& object) {
    flush();
    out.push_back(RichSegment::make_embed(object, attrs));
  }
  RichText finish() {
    flush();
    return rich_text_normalize(std::move(out));
  }
};

// A value that every value equal to it (json_value_eq) also writes identically: then which of
// several equal attribute maps a rendered segment shows does not depend on where it started.
bool value_written_one_way(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
    case JsonKind::Bool:
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::String:
      return true;
    case JsonKind::Double: {
      // 0.0 equals -0.0; NaN equals nothing, not even itself.
      const double d = v.raw_double();
      return !std::isnan(d) && d != 0.0;
    }
    case JsonKind::Array:
      return std::all_of(v.as_array()->begin(), v.as_array()->end(), value_written_one_way);
    case JsonKind::Object: {
      // Equal objects may list their keys in another order.
      const JsonObject& o = *v.as_object();
      return o.size() == 0 || (o.size() == 1 && value_written_one_way(o.entry(0).second));
    }
  }
  return false;
}

}  // namespace

RichText fugue_render(const FugueSequence& seq) {
  std::vector<MarkRange> ranges;
  for (size_t i = 0; i < seq.marks.size(); ++i) {
    const uint64_t s = anchor_position(seq, seq.marks[i].start);
    const uint64_t e = anchor_position(seq, seq.marks[i].end);
    if (s >= e) continue;
    ranges.push_back({s, e, i});
  }
  sort_ranges(ranges);
  MarkCursor marks(seq, std::move(ranges));
  SegmentBuilder b;

  uint64_t p = 0;
  for_each_run(seq, [&](size_t r) {
    const FugueRun& run = seq.runs[r];
    if (run.embed) {
      if (marks.due(p)) b.cross(marks, p);
      if (!mask_bit(run.deleted, 0)) b.embed(*run.embed);
      p += run.len;
      return;
    }
    if (!run.text) VELL_PANIC("tramo sin texto");
    const std::u32string& text = *run.text;
    uint64_t offset = 0;
    while (offset < run.len) {
      if (marks.due(p)) b.cross(marks, p);
      // Every element up to the next boundary takes the same attributes.
      const uint64_t end = offset + std::min(run.len - offset, marks.room(p));
      if (!run.deleted) {
        append_chars(b.buffer, text, offset, end);
      } else {
        for (uint64_t i = offset; i < end; ++i) {
          if (!mask_bit(run.deleted, i)) append_char(b.buffer, text[static_cast<size_t>(i)]);
        }
      }
      p += end - offset;
      offset = end;
    }
  });
  return b.finish();
}

RichText fugue_render_range(const FugueSequence& seq, uint64_t from, uint64_t to) {
  to = std::min(to, seq.visible_len);
  if (from >= to) return {};
  const std::optional<RunCursor> first = cursor_at_visible(seq, from);
  if (!first) VELL_PANIC("visibles inconsistentes");
  // The range's last raw index is only wanted to sort out the marks: without marks (plain
  // typing and Backspace) the second walk is spared, and a one-element range ends where it
  // starts.
  uint64_t last_raw = first->raw;
  if (!seq.marks.empty() && to - 1 != from) {
    const std::optional<RunCursor> last = cursor_at_visible(seq, to - 1);
    if (!last) VELL_PANIC("visibles inconsistentes");
    last_raw = last->raw;
  }

  // Only the marks over the range's raw span can touch it.
  std::vector<MarkRange> ranges;
  for (size_t i = 0; i < seq.marks.size(); ++i) {
    const uint64_t s = anchor_position(seq, seq.marks[i].start);
    const uint64_t e = anchor_position(seq, seq.marks[i].end);
    if (s >= e || s > last_raw || e <= first->raw) continue;
    if (!value_written_one_way(seq.marks[i].value)) {
      // Equal attribute maps written apart: the whole rendering decides which one its merged
      // segment shows.
      const uint64_t u = fugue_char_to_utf16(seq, from);
      const uint64_t v = fugue_char_to_utf16(seq, to);
      if (seq.render_cache) return rich_text_slice(*seq.render_cache, u, v);
      return rich_text_slice(fugue_render(seq), u, v);
    }
    ranges.push_back({s, e, i});
  }
  sort_ranges(ranges);
  MarkCursor marks(seq, std::move(ranges));
  SegmentBuilder b;
  uint64_t p = first->raw;
  uint64_t left = to - from;
  size_t order = first->order;
  size_t in_group = first->in_group;
  uint64_t offset = first->offset;
  while (left > 0) {
    const std::vector<size_t>& group_runs = seq.groups[seq.group_order[order]].runs;
    const FugueRun& run = seq.runs[group_runs[in_group]];
    if (run.embed) {
      if (marks.due(p)) b.cross(marks, p);
      if (!mask_bit(run.deleted, 0)) {
        b.embed(*run.embed);
        --left;
      }
      p += run.len;
    } else {
      if (!run.text) VELL_PANIC("tramo sin texto");
      const std::u32string& text = *run.text;
      while (offset < run.len && left > 0) {
        if (marks.due(p)) b.cross(marks, p);
        uint64_t end = offset + std::min(run.len - offset, marks.room(p));
        if (!run.deleted) {
          end = offset + std::min(end - offset, left);
          append_chars(b.buffer, text, offset, end);
          left -= end - offset;
        } else {
          uint64_t i = offset;
          for (; i < end && left > 0; ++i) {
            if (mask_bit(run.deleted, i)) continue;
            append_char(b.buffer, text[static_cast<size_t>(i)]);
            --left;
          }
          end = i;
        }
        p += end - offset;
        offset = end;
      }
    }
    if (left == 0) break;
    offset = 0;
    if (++in_group >= group_runs.size()) {
      in_group = 0;
      if (++order >= seq.group_order.size()) break;
    }
  }
  return b.finish();
}

MarkAttrs fugue_attrs_at(const FugueSequence& seq, uint64_t index) {
  RichText r = fugue_render_range(seq, index, index + 1);
  if (r.empty()) return {};
  return std::move(r.front().marks);
}

const RichText& fugue_rendered(FugueSequence& seq) {
  if (!seq.render_cache) seq.render_cache = fugue_render(seq);
  return *seq.render_cache;
}

}  // namespace vell
