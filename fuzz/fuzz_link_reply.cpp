// A sibling app's answer: never a crash; a reply that reads writes back to one that reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = vell::parse_reply_text(text);
  if (reply) {
    auto again = vell::parse_reply_text(vell::reply_to_json(*reply));
    if (!again || again->ok != reply->ok || again->re != reply->re) __builtin_trap();
  }
  return 0;
}
