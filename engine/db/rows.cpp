#include "engine/db/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "crdt/white_space.hpp"
#include "engine/db/stored_row_builder.hpp"
#include "engine/text/fold.hpp"

namespace vell {

namespace {

constexpr size_t kPreviewChars = 200;


ProjectedValue pv(std::string_view prop_id, int64_t ord) {
  ProjectedValue v;
  v.prop_id = std::string(prop_id);
  v.ord = ord;
  return v;
}

std::optional<ProjectedValue> project_register(std::string_view prop_id, const JsonValue& value,
                                               const TimeZone* zone) {
  ProjectedValue v = pv(prop_id, 0);
  switch (value.kind()) {
    case JsonKind::Null:
      return std::nullopt;
    case JsonKind::Bool:
      v.text_v = *value.as_bool() ? "true" : "false";
      v.num_v = *value.as_bool() ? 1.0 : 0.0;
      return v;
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double:
      v.num_v = value.as_f64();
      return v;
    case JsonKind::String: {
      const std::string& s = *value.as_string();
      if (s.empty()) return std::nullopt;
      v.text_v = s;
      v.sort_v = fold_for_search(s);
      return v;
    }
    case JsonKind::Array:
      v.text_v = json_to_vec(value);
      return v;
    case JsonKind::Object:
      v.text_v = json_to_vec(value);
      if (auto date = read_date_value(&value)) {
        v.date_v = date_time_millis(date->start, date->time, date_value_zone(*date, zone))
                       .value_or(0);
        v.date_end = date_value_end_millis(*date, zone);
      }
      return v;
  }
  return std::nullopt;
}

int64_t num_to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

std::string preview_of(const PageView& view) {
  std::vector<std::pair<const ViewBlock*, uint64_t>> blocks;
  view_flatten_blocks(view, view.roots, 0, blocks);
  std::string out;
  bool first = true;
  for (const auto& [block, depth] : blocks) {
    if (!block->text) continue;
    std::string text = plain_text(*block->text);
    if (is_blank(text)) continue;
    if (!first) out += '\n';
    first = false;
    out += text;
    if (text_len_scalars(out) > kPreviewChars) break;
  }
  if (text_len_scalars(out) > kPreviewChars) out.resize(scalar_to_byte_offset(out, kPreviewChars));
  return out;
}

std::optional<std::string> first_image_of(const PageView& view) {
  std::vector<std::pair<const ViewBlock*, uint64_t>> blocks;
  view_flatten_blocks(view, view.roots, 0, blocks);
  for (const auto& [block, depth] : blocks) {
    if (block->type != "image") continue;
    auto it = block->attrs.find("att");
    if (it != block->attrs.end() && it->second.is_string()) return *it->second.as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool stored_rows_equal(const StoredRow& a, const StoredRow& b) {
  if (!runs_equal(a.title, b.title) || a.cover != b.cover || a.image != b.image ||
      a.edited_at != b.edited_at || a.edited_by != b.edited_by || a.preview != b.preview) {
    return false;
  }
  if (a.cells.values.size() != b.cells.values.size() || a.cells.members != b.cells.members ||
      a.cells.texts.size() != b.cells.texts.size()) {
    return false;
  }
  for (auto ia = a.cells.values.begin(), ib = b.cells.values.begin(); ia != a.cells.values.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || !json_value_eq(ia->second, ib->second)) return false;
  }
  for (auto ia = a.cells.texts.begin(), ib = b.cells.texts.begin(); ia != a.cells.texts.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || !runs_equal(ia->second, ib->second)) return false;
  }
  return true;
}

JsonValue project_blocks(const RichText& text) {
  return JsonValue(rich_text_segments_to_json(text));
}

void project_rich_text(std::vector<ProjectedValue>& out, std::string_view prop_id,
                       const RichText& text) {
  if (text.empty() || rich_text_len_utf16(text) == 0) return;
  std::string plain = plain_text(text);
  ProjectedValue p = pv(prop_id, -1);
  p.sort_v = fold_for_search(plain);
  p.text_v = std::move(plain);
  const bool one_plain_run = text.size() == 1 && !text[0].is_embed() && text[0].marks.empty();
  out.push_back(std::move(p));
  if (!one_plain_run) {
    ProjectedValue full = pv(prop_id, -2);
    full.text_v = json_to_vec(project_blocks(text));
    out.push_back(std::move(full));
  }
}

std::vector<ProjectedValue> row_projection_values(const PageView& view, DocState& state,
                                                  const TimeZone* zone, bool with_edited,
                                                  int64_t edited_at,
                                                  const std::optional<std::string>& edited_by) {
  std::vector<ProjectedValue> out;
  project_rich_text(out, "title", view.title);
  RowValues row = read_row_values(state);
  for (const auto& [prop, value] : row.values) {
    if (auto v = project_register(prop, value, zone)) out.push_back(std::move(*v));
  }
  for (const auto& [prop, members] : row.members) {
    int64_t ord = 1;
    for (const std::string& m : members) {
      ProjectedValue v = pv(prop, ord++);
      v.text_v = m;
      out.push_back(std::move(v));
    }
  }
  for (const auto& [prop, text] : row.texts) project_rich_text(out, prop, text);
  if (view.cover) {
    ProjectedValue v = pv("~cover", 0);
    v.text_v = json_to_vec(JsonValue(cover_value(*view.cover)));
    out.push_back(std::move(v));
  }
  if (auto image = first_image_of(view)) {
    ProjectedValue v = pv("~image", 0);
    v.text_v = std::move(*image);
    out.push_back(std::move(v));
  }
  if (std::string preview = preview_of(view); !preview.empty()) {
    ProjectedValue v = pv("~preview", 0);
    v.text_v = std::move(preview);
    out.push_back(std::move(v));
  }
  if (with_edited) {
    ProjectedValue v = pv("~edited", 0);
    v.text_v = edited_by;
    v.num_v = static_cast<double>(edited_at);
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<JsonValue> JsonTextMemo::read(std::string_view text) {
  if (text.size() > kMaxBytes) {
    auto j = json_from_slice(text);
    return j ? std::optional<JsonValue>(std::move(*j)) : std::nullopt;
  }
  if (auto it = read_.find(text); it != read_.end()) return it->second;
  auto j = json_from_slice(text);
  std::optional<JsonValue> value = j ? std::optional<JsonValue>(std::move(*j)) : std::nullopt;
  if (read_.size() >= kMaxTexts) read_.clear();
  read_.emplace(std::string(text), value);
  return value;
}

JsonValue stored_register_value(std::optional<std::string_view> text_v,
                                std::optional<double> num_v, bool has_sort_v, JsonTextMemo* memo) {
  if (has_sort_v) return JsonValue(std::string(text_v.value_or("")));
  if (!text_v) {
    if (num_v && std::isfinite(*num_v)) return number_storage_json(*num_v);
    return JsonValue();
  }
  if (num_v && (*text_v == "true" || *text_v == "false")) return JsonValue(*text_v == "true");
  if (memo) {
    if (auto j = memo->read(*text_v)) return std::move(*j);
    return JsonValue(std::string(*text_v));
  }
  if (auto j = json_from_slice(*text_v)) return std::move(*j);
  return JsonValue(std::string(*text_v));
}

void StoredRowBuilder::add(std::string_view p, int64_t ord, std::optional<std::string_view> text_v,
                           std::optional<double> num_v, bool has_sort_v) {
  // Only a name starting with "~" can be one of the page's own values.
  if (!p.empty() && p[0] == '~' && add_page_value(p, text_v, num_v)) return;
  add_cell(p, ord, text_v, num_v, has_sort_v);
}

namespace {

// The page's own values, which `StoredRowBuilder::add` keeps outside the cells.
bool is_page_value_name(std::string_view p) {
  return p == "~cover" || p == "~image" || p == "~edited" || p == "~preview";
}

}  // namespace

bool StoredRowBuilder::add_page_value(std::string_view p, std::optional<std::string_view> text_v,
                                      std::optional<double> num_v) {
  if (p == "~cover") {
    if (text_v) {
      if (auto j = json_from_slice(*text_v)) row_.cover = cover_from_json(&*j);
    }
    return true;
  }
  if (p == "~image") {
    row_.image = text_v ? std::optional<std::string>(*text_v) : std::nullopt;
    return true;
  }
  if (p == "~edited") {
    if (num_v) row_.edited_at = num_to_i64(*num_v);
    row_.edited_by = text_v ? std::optional<std::string>(*text_v) : std::nullopt;
    return true;
  }
  if (p == "~preview") {
    row_.preview = text_v.value_or("");
    return true;
  }
  return false;
}

void StoredRowBuilder::add_cell(std::string_view p, int64_t ord,
                                std::optional<std::string_view> text_v,
                                std::optional<double> num_v, bool has_sort_v) {
  if (ord == 0) {
    JsonValue value = stored_register_value(text_v, num_v, has_sort_v, memo_);
    // Values come in the order they were written, which is the properties' order: a value
    // after the last one goes at the end without a search.
    auto& values = row_.cells.values;
    if (values.empty() || std::string_view(values.rbegin()->first) < p) {
      values.emplace_hint(values.end(), std::string(p), std::move(value));
    } else {
      values.insert_or_assign(std::string(p), std::move(value));
    }
  } else if (ord > 0) {
    if (!text_v) return;
    auto it = row_.cells.members.find(p);
    if (it == row_.cells.members.end()) it = row_.cells.members.try_emplace(std::string(p)).first;
    std::set<std::string>& members = it->second.edit();
    if (members.empty() || std::string_view(*members.rbegin()) < *text_v) {
      members.emplace_hint(members.end(), *text_v);
    } else {
      members.emplace(*text_v);
    }
  } else if (ord == -1) {
    auto it =
        std::find_if(plains_.begin(), plains_.end(), [&](const auto& e) { return e.first == p; });
    if (it == plains_.end()) {
      plains_.emplace_back(std::string(p), std::string(text_v.value_or("")));
    } else {
      it->second.assign(text_v.value_or(""));
    }
  } else if (ord == -2) {
    if (!text_v) return;
    auto j = json_from_slice(*text_v);
    if (!j || !j->is_array()) return;
    RichText text = rich_text_normalize(rich_text_from_segments_json(*j->as_array()));
    auto it =
        std::find_if(fulls_.begin(), fulls_.end(), [&](const auto& e) { return e.first == p; });
    if (it == fulls_.end()) {
      fulls_.emplace_back(std::string(p), std::move(text));
    } else {
      it->second = std::move(text);
    }
  }
}

StoredRow StoredRowBuilder::finish() && {
  // A text is read back only where its plain form was written; the run list, when there is
  // one, gives its marks.
  for (auto& [p, plain] : plains_) {
    RichText text;
    auto full =
        std::find_if(fulls_.begin(), fulls_.end(), [&](const auto& e) { return e.first == p; });
    if (full != fulls_.end()) {
      text = std::move(full->second);
    } else if (!plain.empty()) {
      text.push_back(RichSegment::run(std::move(plain)));
    }
    if (p == "title") {
      row_.title = std::move(text);
    } else {
      row_.cells.texts.insert_or_assign(std::move(p), std::move(text));
    }
  }
  return std::move(row_);
}

StoredRow stored_row_from_values(const std::vector<ProjectedValue>& values) {
  StoredRowBuilder b;
  for (const ProjectedValue& v : values) {
    b.add(v.prop_id, v.ord, v.text_v ? std::optional<std::string_view>(*v.text_v) : std::nullopt,
          v.num_v, v.sort_v.has_value());
  }
  return std::move(b).finish();
}

void append_value_members(const std::vector<ProjectedValue>& values,
                          std::vector<std::string>& out) {
  for (const ProjectedValue& v : values) {
    if (v.ord <= 0 || !v.text_v) continue;
    if (!v.prop_id.empty() && v.prop_id[0] == '~' && is_page_value_name(v.prop_id)) continue;
    out.push_back(*v.text_v);
  }
}

const CellValue* computed_row_value(const ComputedRow& row, std::string_view prop_id) {
  // Property ids are short and mostly differ in their first byte: that is compared before
  // the whole id, which sorts and filters over many rows call here for every value.
  const size_t size = prop_id.size();
  const char first = size ? prop_id[0] : '\0';
  for (const auto& [id, value] : row.values) {
    if (id.size() != size || (size != 0 && id[0] != first)) continue;
    if (std::string_view(id) == prop_id) return &value;
  }
  return nullptr;
}

}  // namespace vell
