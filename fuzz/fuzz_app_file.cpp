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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = vell::app_file_parse(bytes);
  if (!file) {
    if (file.error().message.empty()) std::abort();
    return 0;
  }
  const std::string text = vell::app_file_to_json(*file);
  auto again = vell::app_file_parse(text);
  if (!again || !vell::app_file_identical(*file, *again)) std::abort();
  if (vell::app_file_to_json(*again) != text) std::abort();
  return 0;
}
