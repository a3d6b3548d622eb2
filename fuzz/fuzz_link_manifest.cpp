// Another app's manifest file: never a crash; one that reads writes back to one that reads the
// same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = vell::manifest_from_bytes(bytes, "note");
  if (manifest) {
    auto again = vell::manifest_from_bytes(vell::manifest_to_json(*manifest), "note");
    if (!again || again->exe != manifest->exe || again->args != manifest->args) __builtin_trap();
  }
  return 0;
}
