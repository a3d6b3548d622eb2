/*
 * Turns request and reply records into JSON text and back, and decides whether a request may be
 * acted on. An incoming message goes through parse_message_text: size, syntax, version, record
 * shape, then validate_message, which hands the payload on to its own rules. A reply is built by
 * reply_ok or error_reply, written by reply_to_json and read by parse_reply_text, which also
 * refuses members given twice. The first failing check decides the LinkError returned, and no
 * state is kept between calls.
 */
#include "link/message.hpp"

#include <algorithm>

#include "crdt/ids.hpp"
#include "crdt/json_error_at.hpp"
#include "link/tables.hpp"

namespace vell {

VELL_RECORD_TABLE(Message, kStrict, req<&Message::v>("v"), req<&Message::id>("id"),
                  req<&Message::from>("from"), req<&Message::action>("action"),
                  def<&Message::payload>("payload"));
VELL_RECORD_TABLE(ErrorBody, kStrict | kArray, req<&ErrorBody::code>("code"),
                  def<&ErrorBody::msg>("msg"));
VELL_RECORD_TABLE(Reply, kStrict | kArray, req<&Reply::v>("v"), req<&Reply::re>("re"),
                  req<&Reply::ok>("ok"), opt<&Reply::result>("result"),
                  opt<&Reply::error>("error"));

namespace {

LinkError bad_json(std::string text) {
  return LinkError::of(LinkErrorKind::bad_json, std::move(text));
}

// Length is counted in bytes, 8 to 64, and only ASCII letters, digits and '-' pass, so the
// 36-character UUID set by new_message fits.
bool valid_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

Message new_message(std::string_view from, std::string_view action, JsonValue payload) {
  return Message{1, new_uuid_v4(), std::string(from), std::string(action), std::move(payload)};
}

std::string message_to_json(const Message& message) { return record_to_json(message); }

LinkCheck validate_message(const Message& m) {
  if (m.v != 1) return std::unexpected(LinkError::unsupported_version(m.v));
  if (!valid_id(m.id)) return std::unexpected(LinkError::of(LinkErrorKind::bad_id));
  if (!find_app_by_any_id(m.from)) {
    return std::unexpected(LinkError::of(LinkErrorKind::unknown_app, m.from));
  }
  if (!find_action(m.action)) {
    return std::unexpected(LinkError::of(LinkErrorKind::unknown_action, m.action));
  }
  // Needed before the hand-over: validate_payload lets an action it has no branch for pass without
  // looking at the payload.
  if (!m.payload.is_object()) {
    return std::unexpected(LinkError::of(LinkErrorKind::bad_payload, "payload debe ser un objeto"));
  }
  return validate_payload(m.action, m.payload);
}

// Full validation runs first, so a misspelt action is reported as unknown_action; not_served is
// left for a known action that this app does not offer.
LinkCheck check_served_action(const Message& message, std::string_view app) {
  if (auto valid = validate_message(message); !valid) return valid;
  const LinkApp* entry = find_app(app);
  if (!entry) return std::unexpected(LinkError::of(LinkErrorKind::unknown_app, std::string(app)));
  if (!app_serves(*entry, message.action)) {
    return std::unexpected(LinkError::of(LinkErrorKind::not_served, message.action));
  }
  return {};
}

std::expected<Message, LinkError> parse_message_text(std::string_view text) {
  if (text.size() > kMessageMaxBytes) return std::unexpected(LinkError::too_big(text.size()));
  // A repeated member counts once, with its last value: the value reader keeps that one, and the
  // record is then read from the value's own text.
  auto value = json_from_slice(text);
  if (!value) return std::unexpected(bad_json(value.error().text()));
  // The version is judged before the record is read, so a version 2 message with new keys is
  // answered with unsupported_version and not with an unknown field.
  const JsonValue* v = value->get("v");
  if (!v || v->kind() != JsonKind::UInt) return std::unexpected(bad_json("falta v"));
  if (v->raw_uint() != 1) return std::unexpected(LinkError::unsupported_version(v->raw_uint()));
  auto message = from_json_text<Message>(json_to_vec(*value));
  if (!message) return std::unexpected(bad_json(std::move(message.error().message)));
  if (auto valid = validate_message(*message); !valid) return std::unexpected(valid.error());
  // The lookup finds an entry here, since validate_message has just refused a from that it does
  // not find.
  message->from = std::string(find_app_by_any_id(message->from)->id);
  return std::move(*message);
}

Reply reply_ok(const Message& message, JsonValue result) {
  return Reply{1, message.id, true, std::move(result), std::nullopt};
}

Reply error_reply(std::string_view re, const LinkError& error) {
  return Reply{1, std::string(re), false, std::nullopt,
               ErrorBody{std::string(link_error_code(error)), link_error_display(error)}};
}

// Absent optionals and an empty msg are left out, not written as null. ok is written as given and
// not derived, so the caller must set error exactly when ok is false, or parse_reply_text refuses
// the text.
std::string reply_to_json(const Reply& reply) {
  std::string out = "{\"v\":";
  json_write(out, JsonValue(reply.v));
  out += ",\"re\":";
  json_write_str(out, reply.re);
  out += reply.ok ? ",\"ok\":true" : ",\"ok\":false";
  if (reply.result) {
    out += ",\"result\":";
    json_write(out, *reply.result);
  }
  if (reply.error) {
    out += ",\"error\":{\"code\":";
    json_write_str(out, reply.error->code);
    if (!reply.error->msg.empty()) {
      out += ",\"msg\":";
      json_write_str(out, reply.error->msg);
    }
    out += '}';
  }
  out += '}';
  return out;
}

bool record_has_field(const RecordDesc& desc, std::string_view key) {
  return std::any_of(desc.fields.begin(), desc.fields.end(),
                     [&](const FieldDesc& f) { return f.key == key; });
}

std::optional<LinkError> repeated_member(std::string_view text,
                                         bool (*counts)(const JsonRepeatedKey& repeat)) {
  for (const JsonRepeatedKey& repeat : json_repeated_keys(text)) {
    if (!counts(repeat)) continue;
    // Placed at the repeat's closing quotation mark, where the reader stops.
    return bad_json(
        json_error_at("duplicate field `" + repeat.key + "`", text, repeat.end - 1).text());
  }
  return std::nullopt;
}

std::expected<Reply, LinkError> parse_reply_text(std::string_view text) {
  if (text.size() > kMessageMaxBytes) return std::unexpected(LinkError::too_big(text.size()));
  // Syntax faults in the JSON reader's words; then a member of the reply or of its error body
  // given twice (the result's own keys are the sender's business).
  auto value = json_from_slice(text);
  if (!value) return std::unexpected(bad_json(value.error().text()));
  // Depth 0 is the reply object itself, depth 1 under error its body. Two ok members are therefore
  // refused, while a key repeated inside result is let through.
  auto member = [](const JsonRepeatedKey& r) {
    if (r.depth == 0) return record_has_field(Reply::record_desc(), r.key);
    return r.depth == 1 && r.path[0] == "error" &&
           record_has_field(ErrorBody::record_desc(), r.key);
  };
  if (auto repeated = repeated_member(text, member)) return std::unexpected(std::move(*repeated));
  // Read from the received text, not from the parsed value as for a message, so a position in the
  // refusal refers to what was sent.
  auto reply = from_json_text<Reply>(text);
  if (!reply) return std::unexpected(bad_json(reply.error().text()));
  if (reply->v != 1) return std::unexpected(LinkError::unsupported_version(reply->v));
  // Equality is the mismatch: ok true with an error, or ok false without one.
  if (reply->ok == reply->error.has_value())
    return std::unexpected(bad_json("ok y error no cuadran"));
  return std::move(*reply);
}

}  // namespace vell
