// Avatar references as other members publish them in their sealed profiles. The reader answers
// none for a defect; what it takes is within its bounds and writes back to a text it takes
// again as the same reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/sync/avatar_ref.hpp"
#include "engine/sync/avatar_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<vell::AvatarRef> ref = vell::parse_avatar_ref(text);
  if (!ref) return 0;
  if (!vell::avatar_hash_valid(ref->h)) std::abort();
  if (ref->s.size() < 13 || ref->s.size() > vell::kAvatarRefMaxSmall) std::abort();
  if (ref->blob) {
    if (ref->blob->n < 1 || ref->blob->n > vell::kAvatarRefMaxLarge) std::abort();
    if (ref->blob->b.empty() || ref->blob->b.size() > 99) std::abort();
  }
  std::optional<vell::AvatarRef> again = vell::parse_avatar_ref(vell::avatar_att_ref(*ref));
  if (!again || !(*again == *ref)) std::abort();
  return 0;
}
