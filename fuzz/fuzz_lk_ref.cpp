// lk.ref sits in the account folder, where a sync tool or a hand edit may change it; the id it
// names decides which keyring item unlocks the account. An id read from any text must be
// trimmed, one line of UTF-8 taken from the text, and must read back from the file written
// for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/store/keyring.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vell;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> id = lk_ref_id(text);
  if (!id) return 0;
  if (id->empty() || !is_valid_utf8(text) || !is_valid_utf8(*id)) std::abort();
  if (id->find('\n') != std::string::npos || text.find(*id) == std::string_view::npos) std::abort();
  if (trim_white_space(*id).size() != id->size()) std::abort();
  if (lk_ref_id(lk_ref_text(*id, "secret-service")) != id) std::abort();
  return 0;
}
