// Strict reading of one result row into a record: a column past the end, a NULL where a value
// is required, another storage class than the field's, or text that is not valid UTF-8 make
// the row unreadable. The reader keeps going after the first failure so that a record reader
// stays a flat list of fields; `ok` tells whether every field read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/store/sqlite.hpp"

namespace vell {

struct ColumnReader {
  const Stmt& row;
  bool ok = true;

  bool present(int col) {
    if (col < row.column_count()) return true;
    ok = false;
    return false;
  }
  std::string text(int col) {
    if (!present(col)) return {};
    auto v = row.column_text_strict(col);
    if (!v) {
      ok = false;
      return {};
    }
    return std::string(*v);
  }
  std::optional<std::string> opt_text(int col) {
    if (!present(col) || row.column_is_null(col)) return std::nullopt;
    return text(col);
  }
  int64_t integer(int col) {
    if (!present(col)) return 0;
    auto v = row.column_int64_strict(col);
    if (!v) {
      ok = false;
      return 0;
    }
    return *v;
  }
  std::optional<int64_t> opt_integer(int col) {
    if (!present(col) || row.column_is_null(col)) return std::nullopt;
    return integer(col);
  }
  bool flag(int col) { return integer(col) != 0; }
  // The column must hold a BLOB; the bytes stay valid until the row moves on.
  std::span<const uint8_t> blob(int col) {
    if (!present(col)) return {};
    if (row.column_type(col) != SQLITE_BLOB) {
      ok = false;
      return {};
    }
    return row.column_blob(col);
  }
};

}  // namespace vell
