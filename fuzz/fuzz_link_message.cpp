// A sibling app's message text: parsing never crashes, a message that reads is valid and writes
// back to a text that reads the same, and an incoming text always gets one reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/message.hpp"
#include "link/transit.hpp"

namespace {

class Echo : public vell::LinkHandler {
 public:
  vell::Reply handle(const vell::Message& message, const vell::LinkCaller&) override {
    return vell::reply_ok(message, vell::JsonValue());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = vell::parse_message_text(text);
  if (message) {
    if (!vell::validate_message(*message)) __builtin_trap();
    auto again = vell::parse_message_text(vell::message_to_json(*message));
    if (!again || again->id != message->id || again->from != message->from) __builtin_trap();
  }
  Echo echo;
  vell::LinkCaller caller;
  vell::Reply reply = vell::handle_incoming_message(*vell::find_app("note"), text, caller, echo);
  if (!vell::parse_reply_text(vell::reply_to_json(reply))) __builtin_trap();
  return 0;
}
