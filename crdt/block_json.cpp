#include "crdt/block_json.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "crdt/views.hpp"

namespace vell {

namespace {

// Every object here is written in one go with keys that are known to be new.
void put(JsonObject& o, std::string_view key, JsonValue value) {
  o.push_back_unchecked(std::string(key), std::move(value));
}

// Also a block's attributes, which are held the same way.
JsonObject marks_json(const MarkAttrs& marks) {
  JsonObject m;
  m.reserve(marks.size());
  for (const auto& [key, value] : marks) put(m, key, value);
  return m;
}

JsonValue opt_int(const std::optional<int64_t>& n) {
  JsonValue out;
  if (n) out = JsonValue(static_cast<long long>(*n));
  return out;
}

// "text" and each cell: a string gives one plain segment (none for the empty string), an
// array a segment array, anything else an empty text.
RichText rich_text_from_text_json(const JsonValue& value) {
  if (const std::string* s = value.as_string()) return rich_text_from_str(*s);
  if (const JsonArray* a = value.as_array()) return rich_text_from_segments_json(*a);
  return {};
}

const JsonObject& object_or_empty(const JsonValue& value) {
  static const JsonObject kEmpty;
  const JsonObject* object = value.as_object();
  return object ? *object : kEmpty;
}

// Everything of one block but its children.
BlockSpec read_block_fields(const JsonObject& object) {
  const JsonValue* t = object.find("t");
  BlockSpec spec = block_spec_new(t && t->is_string() ? *t->as_string() : std::string("p"));

  if (const JsonValue* text = object.find("text")) {
    spec.text = rich_text_from_text_json(*text);
  } else if (block_has_text(spec.type)) {
    spec.text = RichText{};
  }
  if (const JsonValue* a = object.find("a"); a && a->is_object()) {
    // Taken in key order, so each goes last: put in its place, every one after it would move
    // (an object of many keys in reverse order would take a time of their number squared).
    std::vector<const JsonObject::Entry*> entries;
    entries.reserve(a->as_object()->size());
    for (const JsonObject::Entry& e : *a->as_object()) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const JsonObject::Entry* x, const JsonObject::Entry* y) {
                       return x->first < y->first;
                     });
    spec.attrs.reserve(entries.size());
    for (const JsonObject::Entry* e : entries) spec.attrs.insert_or_assign(e->first, e->second);
  }
  if (const JsonValue* c = object.find("c"); c && c->is_string()) spec.color = *c->as_string();
  if (const JsonValue* cols = object.find("cols"); cols && cols->is_array()) {
    spec.cols.reserve(cols->as_array()->size());
    for (const JsonValue& w : *cols->as_array()) spec.cols.push_back(w.as_i64());
  }
  if (const JsonValue* cells = object.find("cells"); cells && cells->is_array()) {
    spec.cells.reserve(cells->as_array()->size());
    for (const JsonValue& cell : *cells->as_array()) {
      spec.cells.push_back(rich_text_from_text_json(cell));
    }
  }
  return spec;
}

const JsonArray* kids_of(const JsonObject& object) {
  const JsonValue* kids = object.find("kids");
  return kids ? kids->as_array() : nullptr;
}

// Appends, in reading order and without children, every block under `kids` to `out`; an
// explicit stack, so the sender's nesting never reaches the call stack.
void read_flattened(const JsonArray& kids, std::vector<BlockSpec>& out) {
  std::vector<std::pair<const JsonArray*, size_t>> stack{{&kids, 0}};
  while (!stack.empty()) {
    auto& [array, next] = stack.back();
    if (next == array->size()) {
      stack.pop_back();
      continue;
    }
    const JsonObject& object = object_or_empty((*array)[next++]);
    out.push_back(read_block_fields(object));
    if (const JsonArray* deeper = kids_of(object)) stack.emplace_back(deeper, 0);
  }
}

void read_block(const JsonValue& value, size_t level, std::vector<BlockSpec>& siblings) {
  const JsonObject& object = object_or_empty(value);
  siblings.push_back(read_block_fields(object));
  const JsonArray* kids = kids_of(object);
  if (!kids) return;
  if (level < kBlockTreeMaxDepth) {
    std::vector<BlockSpec> children;
    children.reserve(kids->size());
    for (const JsonValue& kid : *kids) read_block(kid, level + 1, children);
    siblings.back().kids = std::move(children);
  } else {
    read_flattened(*kids, siblings);
  }
}

static_assert(kBlockTreeMaxDepth >= 2, "a top-level block keeps its children");

}  // namespace

JsonArray rich_text_segments_to_json(const RichText& text) {
  JsonArray out;
  out.reserve(text.size());
  for (const RichSegment& s : text) {
    JsonObject o;
    if (s.is_embed()) {
      put(o, "e", JsonValue(*s.embed()));
    } else {
      put(o, "t", JsonValue(s.text));
    }
    if (!s.marks.empty()) put(o, "m", JsonValue(marks_json(s.marks)));
    out.emplace_back(std::move(o));
  }
  return out;
}

RichText rich_text_from_segments_json(const JsonArray& segments) {
  RichText out;
  out.reserve(segments.size());
  for (const JsonValue& element : segments) {
    const JsonObject* object = element.as_object();
    if (!object) continue;
    MarkAttrs marks;
    if (const JsonValue* m = object->find("m"); m && m->is_object()) {
      for (const auto& [key, value] : *m->as_object()) marks.insert_or_assign(key, value);
    }
    const JsonValue* e = object->find("e");
    if (e && e->is_object()) {
      out.push_back(RichSegment::make_embed(*e->as_object(), std::move(marks)));
    } else {
      const JsonValue* t = object->find("t");
      std::string text = t ? std::string(t->str_or("")) : std::string();
      out.push_back(RichSegment::run(std::move(text), std::move(marks)));
    }
  }
  return rich_text_normalize(std::move(out));
}

JsonObject block_spec_to_json(const BlockSpec& block) {
  JsonObject o;
  put(o, "t", JsonValue(block.type.str()));
  if (block.text) put(o, "text", JsonValue(rich_text_segments_to_json(*block.text)));
  if (!block.attrs.empty()) put(o, "a", JsonValue(marks_json(block.attrs)));
  if (block.color != "default") put(o, "c", JsonValue(block.color));
  if (!block.kids.empty()) put(o, "kids", JsonValue(blocks_to_json(block.kids)));
  if (!block.cols.empty()) {
    JsonArray cols;
    cols.reserve(block.cols.size());
    for (const std::optional<int64_t>& w : block.cols) cols.push_back(opt_int(w));
    put(o, "cols", JsonValue(std::move(cols)));
  }
  if (!block.cells.empty()) {
    JsonArray cells;
    cells.reserve(block.cells.size());
    for (const RichText& cell : block.cells) cells.emplace_back(rich_text_segments_to_json(cell));
    put(o, "cells", JsonValue(std::move(cells)));
  }
  return o;
}

JsonArray blocks_to_json(std::span<const BlockSpec> blocks) {
  JsonArray out;
  out.reserve(blocks.size());
  for (const BlockSpec& b : blocks) out.emplace_back(block_spec_to_json(b));
  return out;
}

BlockSpec block_spec_from_json(const JsonValue& value) {
  std::vector<BlockSpec> one;
  read_block(value, 1, one);
  return std::move(one.front());
}

std::vector<BlockSpec> block_specs_from_json(const JsonArray& values) {
  std::vector<BlockSpec> out;
  out.reserve(values.size());
  for (const JsonValue& v : values) read_block(v, 1, out);
  return out;
}

}  // namespace vell
