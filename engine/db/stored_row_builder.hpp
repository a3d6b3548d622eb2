// A stored row built from its `db_value` rows one at a time, in any order, as
// `stored_row_from_values` reads a whole list: loading a database's stored rows then keeps no
// list of values per row, and reads each value's texts in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/db/rows.hpp"

namespace vell {

class StoredRowBuilder {
 public:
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

  StoredRow row_;
  std::vector<std::pair<std::string, std::string>> plains_;
  std::vector<std::pair<std::string, RichText>> fulls_;
};

}  // namespace vell
