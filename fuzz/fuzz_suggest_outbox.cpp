// The suggestion outbox is a file in the user's data folder that an older version, a crash in
// the middle of a save or a hand edit may have left as anything. Whatever the reader takes
// must write back to the file's fixed layout, which reads as the same items and is a fixed
// point of writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/appdata/suggestion_outbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = vell::parse_suggestion_outbox(bytes);
  if (!items) return 0;
  const std::string text = vell::suggestion_outbox_text(*items);
  auto again = vell::parse_suggestion_outbox(text);
  if (!again || *again != *items) std::abort();
  if (vell::suggestion_outbox_text(*again) != text) std::abort();
  return 0;
}
