/*
 * Turns a page view into JSON in two ways that must give the same bytes: `page_view_to_json`
 * builds an object the caller can still extend, while `page_view_text` appends straight to a
 * string. Both walk the view in the same key order with matching helpers, and share the writers of
 * small parts such as the icon, the parent and the attachments. A key added, moved or made
 * conditional on one side needs the same change on the other.
 */
#include "desktop/commands/page_json.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"

namespace vell {

namespace {

// Every object here is written in one go with keys that are known to be new.
void put(JsonObject& o, std::string_view key, JsonValue value) {
  o.push_back_unchecked(std::string(key), std::move(value));
}

JsonObject attrs_json(const BlockAttrs& attrs) {
  JsonObject a;
  a.reserve(attrs.size());
  for (const auto& [key, value] : attrs) put(a, key, value);
  return a;
}

// An empty list gives `[]`, not null. Whether the key appears at all is up to the caller: tags and
// roots are written even when empty, a block's children are not.
JsonValue strings_json(const auto& texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (const std::string& s : texts) out.emplace_back(s);
  return JsonValue(std::move(out));
}

// An absent number stays null, which keeps it apart from a stored 0. On 64-bit Linux `int64_t` is
// `long`, a different type from `long long`, so the cast settles which integer type reaches
// JsonValue.
JsonValue opt_int(const std::optional<int64_t>& n) {
  JsonValue out;
  if (n) out = JsonValue(static_cast<long long>(*n));
  return out;
}

// `write` runs only on a present value, so the part writers need no case for a missing one.
template <class T, class Write>
JsonValue opt_json(const std::optional<T>& value, Write write) {
  return value ? JsonValue(write(*value)) : JsonValue();
}

}  // namespace

// A block "b1" of type "p" with the default colour and nothing else becomes `{"id":"b1","t":"p"}`.
// "text" depends on the optional being set, not on its length, so an empty text is still written,
// while the lists and maps are dropped when empty.
JsonObject view_block_to_json(const ViewBlock& block) {
  JsonObject o;
  put(o, "id", JsonValue(block.id));
  put(o, "t", JsonValue(block.type));
  if (block.text) put(o, "text", JsonValue(rich_text_segments_to_json(*block.text)));
  if (!block.attrs.empty()) put(o, "a", JsonValue(attrs_json(block.attrs)));
  if (block.color != "default") put(o, "c", JsonValue(block.color));
  if (!block.children.empty()) put(o, "k", strings_json(block.children));
  if (!block.columns.empty()) {
    JsonArray cols;
    cols.reserve(block.columns.size());
    for (const ViewTableColumn& c : block.columns) {
      JsonObject col;
      put(col, "id", JsonValue(c.id));
      // Unlike the block's own optional keys, a column's width is kept as null when it is not set.
      put(col, "w", opt_int(c.width));
      cols.emplace_back(std::move(col));
    }
    put(o, "cols", JsonValue(std::move(cols)));
  }
  if (!block.cells.empty()) {
    JsonObject cells;
    cells.reserve(block.cells.size());
    for (const auto& [column, text] : block.cells) {
      put(cells, column, JsonValue(rich_text_segments_to_json(text)));
    }
    put(o, "cells", JsonValue(std::move(cells)));
  }
  return o;
}

JsonObject page_view_to_json(const PageView& view) {
  JsonObject o;
  // 21 keys are put here, which leaves space for six more before the object has to grow.
  o.reserve(27);  // room for the keys the open-page answer appends
  put(o, "id", JsonValue(view.id));
  put(o, "title", JsonValue(rich_text_segments_to_json(view.title)));
  put(o, "icon", opt_json(view.icon, icon_value));
  put(o, "cover", opt_json(view.cover, cover_value));
  put(o, "parent", opt_json(view.parent, parent_ref_json));
  put(o, "fullWidth", JsonValue(view.full_width));
  put(o, "smallText", JsonValue(view.small_text));
  put(o, "locked", JsonValue(view.locked));
  put(o, "font", JsonValue(view.font));
  put(o, "reminder", opt_json(view.reminder, reminder_json));
  put(o, "sourceUrl", view.source_url ? JsonValue(*view.source_url) : JsonValue());
  put(o, "created", opt_json(view.created, author_stamp_json));
  put(o, "isDb", JsonValue(view.is_db));
  put(o, "isTemplate", JsonValue(view.is_template));
  put(o, "origin", view.origin ? JsonValue(*view.origin) : JsonValue());
  put(o, "dock", JsonValue(view.dock));
  put(o, "trashedAt", opt_int(view.trashed));
  put(o, "tags", strings_json(view.tags));
  put(o, "roots", strings_json(view.roots));
  JsonObject blocks;
  blocks.reserve(view.blocks.size());
  for (const auto& [id, block] : view.blocks) put(blocks, id, JsonValue(view_block_to_json(block)));
  put(o, "blocks", JsonValue(std::move(blocks)));
  JsonObject atts;
  atts.reserve(view.attachments.size());
  for (const auto& [id, att] : view.attachments) put(atts, id, JsonValue(attachment_json(att)));
  put(o, "atts", JsonValue(std::move(atts)));
  return o;
}

namespace {

// The text writer below writes each member as `put` adds it above: the key (quoted, with its
// colon and the comma before it, as one piece of text), then the value.
void text_int(std::string& out, int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code is not looked at. `to_chars` adds no terminator, hence the append
  // up to `end`.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Small objects are still built as values and then written. The parameter is taken by value: a
// fresh result is moved in, but an object that belongs to the view, such as its origin, is copied.
void text_value(std::string& out, JsonObject object) { json_write(out, JsonValue(std::move(object))); }

template <class T, class Write>
void text_opt(std::string& out, const std::optional<T>& value, Write write) {
  if (value) {
    text_value(out, write(*value));
  } else {
    out += "null";
  }
}

void text_opt_str(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json_write_str(out, *text);
  } else {
    out += "null";
  }
}

void text_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// An object of JSON values by key, as `attrs_json` and the marks of a segment build it (a
// block's attributes or a segment's marks, both in key order).
void text_value_map(std::string& out, const auto& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    // The comma goes before each entry except the first, so an empty map gives `{}` and two
    // entries give `{"a":1,"b":2}` with no trailing comma. The other loops here work the same way.
    if (!first) out += ',';
    first = false;
    json_write_str(out, key);
    out += ':';
    json_write(out, value);
  }
  out += '}';
}

void text_strings(std::string& out, const auto& texts) {
  out += '[';
  bool first = true;
  for (const std::string& s : texts) {
    if (!first) out += ',';
    first = false;
    json_write_str(out, s);
  }
  out += ']';
}

// Must match `rich_text_segments_to_json`. A segment "hi" with one mark "b" set to true gives
// `[{"t":"hi","m":{"b":true}}]`; an embed has "e" in place of "t", and "m" is left out when there
// are no marks.
void text_segments(std::string& out, const RichText& text) {
  out += '[';
  bool first = true;
  for (const RichSegment& s : text) {
    if (!first) out += ',';
    first = false;
    if (s.is_embed()) {
      out += "{\"e\":";
      text_value(out, *s.embed());
    } else {
      out += "{\"t\":";
      json_write_str(out, s.text);
    }
    if (!s.marks.empty()) {
      out += ",\"m\":";
      text_value_map(out, s.marks);
    }
    out += '}';
  }
  out += ']';
}

// The conditions and key order repeat those of `view_block_to_json`. "id" and "t" are
// unconditional, so each optional key can start with its own comma.
void text_block(std::string& out, const ViewBlock& block) {
  out += "{\"id\":";
  json_write_str(out, block.id);
  out += ",\"t\":";
  json_write_str(out, block.type);
  if (block.text) {
    out += ",\"text\":";
    text_segments(out, *block.text);
  }
  if (!block.attrs.empty()) {
    out += ",\"a\":";
    text_value_map(out, block.attrs);
  }
  if (block.color != "default") {
    out += ",\"c\":";
    json_write_str(out, block.color);
  }
  if (!block.children.empty()) {
    out += ",\"k\":";
    text_strings(out, block.children);
  }
  if (!block.columns.empty()) {
    out += ",\"cols\":[";
    bool first = true;
    for (const ViewTableColumn& c : block.columns) {
      if (!first) out += ',';
      first = false;
      out += "{\"id\":";
      json_write_str(out, c.id);
      out += ",\"w\":";
      if (c.width) {
        text_int(out, *c.width);
      } else {
        out += "null";
      }
      out += '}';
    }
    out += ']';
  }
  if (!block.cells.empty()) {
    out += ",\"cells\":{";
    bool first = true;
    for (const auto& [column, text] : block.cells) {
      if (!first) out += ',';
      first = false;
      json_write_str(out, column);
      out += ':';
      text_segments(out, text);
    }
    out += '}';
  }
  out += '}';
}

}  // namespace

void page_view_text(std::string& out, const PageView& view) {
  // A rough size to avoid repeated growth, added to what `out` already holds: 2,000 blocks reserve
  // 1024 + 320,000 = 321,024 more bytes. Longer text still fits, as the string grows when needed.
  out.reserve(out.size() + 1024 + view.blocks.size() * 160);
  out += "{\"id\":";
  json_write_str(out, view.id);
  out += ",\"title\":";
  text_segments(out, view.title);
  out += ",\"icon\":";
  text_opt(out, view.icon, icon_value);
  out += ",\"cover\":";
  text_opt(out, view.cover, cover_value);
  out += ",\"parent\":";
  text_opt(out, view.parent, parent_ref_json);
  out += ",\"fullWidth\":";
  text_bool(out, view.full_width);
  out += ",\"smallText\":";
  text_bool(out, view.small_text);
  out += ",\"locked\":";
  text_bool(out, view.locked);
  out += ",\"font\":";
  json_write_str(out, view.font);
  out += ",\"reminder\":";
  text_opt(out, view.reminder, reminder_json);
  out += ",\"sourceUrl\":";
  text_opt_str(out, view.source_url);
  out += ",\"created\":";
  text_opt(out, view.created, author_stamp_json);
  out += ",\"isDb\":";
  text_bool(out, view.is_db);
  out += ",\"isTemplate\":";
  text_bool(out, view.is_template);
  out += ",\"origin\":";
  if (view.origin) {
    text_value(out, *view.origin);
  } else {
    out += "null";
  }
  out += ",\"dock\":";
  text_bool(out, view.dock);
  out += ",\"trashedAt\":";
  if (view.trashed) {
    text_int(out, *view.trashed);
  } else {
    out += "null";
  }
  out += ",\"tags\":";
  text_strings(out, view.tags);
  out += ",\"roots\":";
  text_strings(out, view.roots);
  out += ",\"blocks\":{";
  bool first = true;
  // Follows the container's own iteration order, as `page_view_to_json` does; sorting on one side
  // alone would make the two outputs differ.
  for (const auto& [id, block] : view.blocks) {
    if (!first) out += ',';
    first = false;
    json_write_str(out, id);
    out += ':';
    text_block(out, block);
  }
  out += "},\"atts\":{";
  // Without this reset, a page with blocks and attachments would start "atts" with a comma.
  first = true;
  for (const auto& [id, att] : view.attachments) {
    if (!first) out += ',';
    first = false;
    json_write_str(out, id);
    out += ':';
    text_value(out, attachment_json(att));
  }
  out += "}}";
}

}  // namespace vell
