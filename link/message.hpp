// The link request and its answer: `Message`, `Reply` and `ErrorBody`, their compact JSON
// texts, the checks every message passes before anyone acts on it, and the reply makers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "crdt/record.hpp"
#include "link/error.hpp"
#include "link/payload.hpp"

namespace vell {

inline constexpr size_t kMessageMaxBytes = 262'144;

struct Message {
  uint32_t v = 1;
  std::string id;
  std::string from;
  std::string action;
  JsonValue payload = JsonValue::object();
  VELL_RECORD_TABLE_ONLY(Message);
};

struct ErrorBody {
  std::string code;
  std::string msg;
  VELL_RECORD(ErrorBody);
};

struct Reply {
  uint32_t v = 1;
  std::string re;
  bool ok = false;
  std::optional<JsonValue> result;
  std::optional<ErrorBody> error;
  VELL_RECORD_TABLE_ONLY(Reply);
};

// A message of version 1 with a fresh version-4 UUID as its id; no rule is applied.
Message new_message(std::string_view from, std::string_view action, JsonValue payload);
std::string message_to_json(const Message& message);
// Size, syntax, version, shape, `validate_message`; a reverse-DNS `from` becomes the short id.
std::expected<Message, LinkError> parse_message_text(std::string_view text);
LinkCheck validate_message(const Message& message);
// `validate_message`, then whether `app` (a short id) serves the action: run by a sender with
// its target and by a receiver with itself.
LinkCheck check_served_action(const Message& message, std::string_view app);

Reply reply_ok(const Message& message, JsonValue result);
Reply error_reply(std::string_view re, const LinkError& error);
std::string reply_to_json(const Reply& reply);
std::expected<Reply, LinkError> parse_reply_text(std::string_view text);
bool record_has_field(const RecordDesc& desc, std::string_view key);
// `bad_json` "duplicate field `{}`" with its position, for the first key of `text` repeated in
// an object whose members `counts` says the record reads.
std::optional<LinkError> repeated_member(std::string_view text,
                                         bool (*counts)(const JsonRepeatedKey& repeat));

}  // namespace vell
