// CSV files come from any spreadsheet program or hand: the decoder, both record readers and
// the column guess with its cell conversion must take every byte string without crashing, and
// what the writer makes of the records must read back as the same records.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vell;
  if (size > 1 << 16) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_text_bytes(bytes);
  (void)csv_parse_records(text);
  CsvSplit split = csv_split_records(text);
  ColumnGuessContext ctx;
  int n = 0;
  ctx.new_option_id = [&n] { return "o" + std::to_string(++n); };
  ctx.delimiter = split.delimiter;
  ctx.time_zone = utc_zone();
  static const std::string kEmpty;
  size_t width = 0;
  for (const CsvRecord& r : split.records) width = std::max(width, r.size());
  for (size_t c = 0; c < width && c < 8; ++c) {
    std::vector<std::string_view> cells;
    for (size_t r = 1; r < split.records.size(); ++r) {
      cells.push_back(c < split.records[r].size() ? std::string_view(split.records[r][c]) : kEmpty);
    }
    std::string_view header = !split.records.empty() && c < split.records[0].size()
                                  ? std::string_view(split.records[0][c])
                                  : std::string_view();
    ColumnGuess g = guess_column(c, header, cells, ctx);
    for (std::string_view cell : cells) (void)csv_cell_to_value(g, cell);
  }
  // Written with any delimiter and read with the same one, records come back unchanged, except
  // that trailing all-empty records are not kept.
  for (char d : {',', ';', '\t', '|'}) {
    CsvRecords records = csv_split_records(text, d).records;
    const std::string written = write_csv_text(records, d, false);
    // A first field that begins with U+FEFF would read as a byte-order mark.
    if (written.starts_with("\xEF\xBB\xBF")) continue;
    if (csv_split_records(written, d).records != records) std::abort();
  }
  return 0;
}
