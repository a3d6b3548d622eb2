// A stored row built from its `db_value` rows one at a time, in any order, as
// `stored_row_from_values` reads a whole list: loading a database's stored rows then keeps no
// list of values per row, and reads each value's texts in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/db/rows.hpp"

namespace vell {

// The JSON texts a load has read, by text: the dates and other object values of a large
// database repeat, and a copy costs less than reading the text again. Holds up to a bounded
// number of short texts, those that do not read as JSON too.
class JsonTextMemo {
 public:
  // What json_from_slice gives for the text, or none when it fails.
  std::optional<JsonValue> read(std::string_view text);

 private:
  static constexpr size_t kMaxTexts = 4096;
  static constexpr size_t kMaxBytes = 256;
  std::unordered_map<std::string, std::optional<JsonValue>, TextHash, std::equal_to<>> read_;
};

// The register value a property's ord 0 value reads back as, from the fields the table holds
// (`memo`, when not null, reads its JSON texts).
JsonValue stored_register_value(std::optional<std::string_view> text_v,
                                std::optional<double> num_v, bool has_sort_v, JsonTextMemo* memo);

class StoredRowBuilder {
 public:
  StoredRowBuilder() = default;
  // Reads the values' JSON texts through `memo` (which must outlive the builder).
  explicit StoredRowBuilder(JsonTextMemo* memo) : memo_(memo) {}

  // One value's fields as the table holds them (date_v and date_end are not read back). A
  // later value of one property and ord replaces an earlier one.
  void add(std::string_view prop_id, int64_t ord, std::optional<std::string_view> text_v,
           std::optional<double> num_v, bool has_sort_v);
  StoredRow finish() &&;

 private:
  bool add_page_value(std::string_view prop_id, std::optional<std::string_view> text_v,
                      std::optional<double> num_v);
  void add_cell(std::string_view prop_id, int64_t ord, std::optional<std::string_view> text_v,
                std::optional<double> num_v, bool has_sort_v);

  JsonTextMemo* memo_ = nullptr;
  StoredRow row_;
  std::vector<std::pair<std::string, std::string>> plains_;
  std::vector<std::pair<std::string, RichText>> fulls_;
};

}  // namespace vell
