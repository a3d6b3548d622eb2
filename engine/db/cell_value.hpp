// The typed value of one database cell: which variant each property type holds, how a row
// page's stored registers decode into it, how a value from the page or an import is checked and
// normalised, and which register writes make a row page hold it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/database.hpp"
#include "crdt/editor.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "engine/db/date.hpp"
#include "engine/db/formula/value.hpp"

namespace re2 {
class RE2;
}

namespace vell {

namespace cell {
struct Text {
  RichText text;
};
struct Number {
  std::optional<double> v;
};
struct Select {
  std::optional<std::string> id;
};
struct MultiSelect {
  std::set<std::string> ids;
};
// A date's five texts kept behind a pointer, read as a `std::optional<DateValue>` is: inline,
// a date would make every cell of a row (and every row's value list) as large as itself.
class DateBox {
 public:
  DateBox() = default;
  DateBox(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  DateBox(DateValue v)        // NOLINT(google-explicit-constructor)
      : p_(std::make_unique<DateValue>(std::move(v))) {}
  DateBox(std::optional<DateValue> v) {  // NOLINT(google-explicit-constructor)
    if (v) p_ = std::make_unique<DateValue>(std::move(*v));
  }
  DateBox(const DateBox& o) : p_(o.p_ ? std::make_unique<DateValue>(*o.p_) : nullptr) {}
  DateBox(DateBox&&) noexcept = default;
  DateBox& operator=(const DateBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<DateValue>(*o.p_) : nullptr;
    return *this;
  }
  DateBox& operator=(DateBox&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const DateValue& operator*() const { return *p_; }
  DateValue& operator*() { return *p_; }
  const DateValue* operator->() const { return p_.get(); }
  DateValue* operator->() { return p_.get(); }
  std::optional<DateValue> as_optional() const {
    return p_ ? std::optional<DateValue>(*p_) : std::nullopt;
  }
  friend bool operator==(const DateBox& a, const DateBox& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<DateValue> p_;
};
struct Date {
  DateBox v;
};
struct Person {
  std::set<std::string> ids;
};
struct Checkbox {
  bool v = false;
};
struct PlainText {
  std::optional<std::string> v;
};
struct Relation {
  IdSet ids;
};
struct UniqueId {
  std::optional<std::string> prefix;
  std::optional<int64_t> number;
};
struct Computed {
  FormulaValue v;  // a formula error is its Error variant
};
struct Time {
  int64_t ms = 0;
};
struct User {
  std::optional<std::string> id;
};
struct Empty {
  std::optional<JsonValue> v;
};
}  // namespace cell

// Fourteen variants, in this order.
using CellValue = std::variant<cell::Text, cell::Number, cell::Select, cell::MultiSelect,
                               cell::Date, cell::Person, cell::Checkbox, cell::PlainText,
                               cell::Relation, cell::UniqueId, cell::Computed, cell::Time,
                               cell::User, cell::Empty>;
// A row holds one per property and a large database a row per page: no variant grows it.
static_assert(sizeof(CellValue) <= 64);

// One write of a row page: (prop, id) or (prop, id, item); no value deletes the register.
struct RegisterWrite {
  ContainerPath path;
  std::optional<JsonValue> value;
};

CellValue empty_cell_value(const PropDef& prop);
bool value_is_empty(const CellValue& value);
bool cell_values_equal(const CellValue& a, const CellValue& b);
// The typed value of the property in a row; never fails (a mistyped register reads empty).
CellValue decode_cell_value(const PropDef& prop, const RowValues& row, const RichText& title);
// The checked and normalised value for storage, or none when the variant does not fit.
std::optional<CellValue> encode_cell_value(const PropDef& prop, const CellValue& value,
                                           const TimeZone* default_zone);
// The writes that make the row hold `value` (the row's current value is `old`); an error text
// for a value that does not fit or a set member "t".
std::expected<std::vector<RegisterWrite>, std::string> collect_set_items(const PropDef& prop,
                                                                         const CellValue& old,
                                                                         const CellValue& value);
bool write_is_change(const RowValues& row, const PropDef& prop, const RegisterWrite& write);
std::optional<std::string> keep_known_option(const std::vector<SelectOption>& options,
                                             const std::optional<std::string>& id);
std::optional<DateValue> normalize_date_value(const DateValue& value,
                                              const TimeZone* default_zone);
// The stored JSON of a number: an integer when whole and below 1e15 in magnitude, null when not
// finite, else a float.
JsonValue number_storage_json(double x);
// The JSON value the bytes hold, or none on any parse error (deeper than 128 levels included).
std::optional<JsonValue> json_from_bytes(std::string bytes);
// "(?i)\b(now|today)\s*\(": formulas that read the clock.
const re2::RE2& now_today_pattern();
bool formula_reads_clock(std::string_view expr);

// Rich text of rows.
void write_rich_runs(PageEditor& editor, const TextTarget& target, const RichText& runs);
std::optional<RichText> read_row_prop(DocState& doc, std::string_view prop_id);
bool runs_equal(const RichText& a, const RichText& b);
bool text_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace vell
