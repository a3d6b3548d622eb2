// The JSON reader faces bytes from the network, the link folder and other devices.
// Whatever it accepts must write back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crdt/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = vell::json_from_slice(bytes);
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  std::string text = vell::json_to_vec(*parsed);
  auto again = vell::json_from_slice(text);
  if (!again || !vell::json_identical(*parsed, *again)) std::abort();
  if (vell::json_to_vec(*again) != text) std::abort();
  return 0;
}
