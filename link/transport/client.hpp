// One exchange with a sibling app: the message checked, the target's manifest found, then a
// connection of its own to the session bus and one call of `Handle`, all of it connecting,
// calling and reading within one time budget. A target that is not on the bus is started with
// the message file instead, unless the action only reads.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "link/error.hpp"
#include "link/message.hpp"

namespace vell {

struct LinkSendOptions {
  std::chrono::milliseconds budget{8'000};
  std::optional<std::string> bus_address;  // the session bus when none
};

// Blocks the calling thread for at most the budget (plus the launch, which lies outside it).
std::expected<Reply, LinkError> send_link_message(std::string_view target, const Message& message,
                                                  const LinkSendOptions& options = {});

}  // namespace vell
