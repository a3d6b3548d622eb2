// app.json is a file in the user's data folder: another version of the program, a sync tool or
// a hand edit may have written it. Whatever the reader takes must write back to text that
// reads as the same file, and that text must be a fixed point of writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "engine/appdata/app_file.hpp"

namespace {

using namespace vell;

bool same(const AppFile& a, const AppFile& b) {
  if (a.accounts.size() != b.accounts.size()) return false;
  for (size_t i = 0; i < a.accounts.size(); ++i) {
    const AccountEntry& x = a.accounts[i];
    const AccountEntry& y = b.accounts[i];
    if (x.id != y.id || x.created_at != y.created_at || x.color != y.color ||
        x.origin != y.origin) {
      return false;
    }
  }
  return a.active == b.active && a.legacy_done == b.legacy_done &&
         json_identical(JsonValue(a.settings), JsonValue(b.settings));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = app_file_parse(bytes);
  if (!file) {
    if (file.error().message.empty()) std::abort();
    return 0;
  }
  const std::string text = app_file_to_json(*file);
  auto again = app_file_parse(text);
  if (!again || !same(*file, *again)) std::abort();
  if (app_file_to_json(*again) != text) std::abort();
  return 0;
}
