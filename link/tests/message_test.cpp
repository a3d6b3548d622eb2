/*
 * Checks how link messages and replies are read from JSON text, validated and written back. Two
 * helpers fold a parse result into one string, so a table row can pin both the error code and its
 * detail, and rows that break two rules show which refusal comes first. The other tests take
 * messages from new_message or from text through validation, the served-action check and the exact
 * text that is written.
 */
#include "link/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

// "code: detail" of the failure, or "ok".
std::string message_verdict(std::string_view text) {
  auto message = parse_message_text(text);
  if (message) return "ok";
  return std::string(link_error_code(message.error())) + ": " + message.error().detail;
}

std::string reply_verdict(std::string_view text) {
  auto reply = parse_reply_text(text);
  if (reply) return "ok";
  return std::string(link_error_code(reply.error())) + ": " + reply.error().detail;
}

// Builds a valid message of exactly total bytes by filling one payload string. The fixed head
// takes 81 bytes and the tail 3, so 262144 leaves 262060 letters. A total under 84 would wrap the
// unsigned subtraction. calendar.respond takes arbitrary payload fields, which leaves size as the
// one thing under test.
std::string padded_message(size_t total) {
  std::string head =
      R"({"v":1,"id":"abcdefgh","from":"mail","action":"calendar.respond","payload":{"x":")";
  std::string tail = R"("}})";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// Version 2 with an empty id reports the version, so v is judged before the id. v has to be a
// non-negative JSON integer: "1", 1.0 and -1 count as missing. Ids run from 8 to 64 characters,
// with 7 and 65 refused, and underscore and é are outside their alphabet. The size limit of 262144
// bytes is inclusive.
TEST(LinkMessage, ParsingRefusesInItsOrder) {
  const struct {
    std::string text;
    std::string verdict;
  } cases[] = {
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.pinned"})", "ok"},
      {R"({"v":"1","id":"abcdefgh","from":"mail","action":"note.pinned"})", "bad_json: falta v"},
      {R"({"v":1.0,"id":"abcdefgh","from":"mail","action":"note.pinned"})", "bad_json: falta v"},
      {R"({"v":-1,"id":"abcdefgh","from":"mail","action":"note.pinned"})", "bad_json: falta v"},
      {R"([1])", "bad_json: falta v"},
      {R"({"v":0,"id":"abcdefgh","from":"mail","action":"note.pinned"})", "unsupported_version: 0"},
      {R"({"v":2,"id":"","from":"mail","action":"note.pinned"})", "unsupported_version: 2"},
      {R"({"v":1,"id":"abcdefg","from":"mail","action":"note.pinned"})", "bad_id: "},
      {R"({"v":1,"id":")" + std::string(65, 'a') + R"(","from":"mail","action":"note.pinned"})",
       "bad_id: "},
      {R"({"v":1,"id":")" + std::string(64, 'a') + R"(","from":"mail","action":"note.pinned"})",
       "ok"},
      {R"({"v":1,"id":"abcd_efgh","from":"mail","action":"note.pinned"})", "bad_id: "},
      {R"({"v":1,"id":"abcdéfgh","from":"mail","action":"note.pinned"})", "bad_id: "},
      {R"({"v":1,"id":"abcdefgh","from":"Mail","action":"note.pinned"})", "unknown_app: Mail"},
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.x"})", "unknown_action: note.x"},
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.pinned","payload":null})",
       "bad_payload: payload debe ser un objeto"},
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.create"})",
       "bad_payload: missing field `title`"},
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.pinned","x":1})",
       "bad_json: unknown field `x`, expected one of `v`, `id`, `from`, `action`, `payload`"},
      {R"({"v":1,"id":5,"from":"mail","action":"note.pinned"})",
       "bad_json: invalid type: integer `5`, expected a string"},
      {R"({"v":1,"from":"mail","action":"note.pinned"})", "bad_json: missing field `id`"},
      {R"({"v":1} x)", "bad_json: trailing characters at line 1 column 9"},
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.create","payload":{"title":"","title":"t"}})",
       "ok"},
      {padded_message(262144), "ok"},
      {padded_message(262145), "too_big: 262145"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_verdict(c.text), c.verdict) << c.text.substr(0, 100);
}

// Parsing rewrites the sender to its short id and turns an absent payload into an empty object, so
// the text written back differs from the text read.
TEST(LinkMessage, ReverseDnsSenderReadsAsItsShortId) {
  auto m = parse_message_text(
      R"({"v":1,"id":"abcdefgh","from":"com.tessaridge.app.mail","action":"note.pinned"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->from, "mail");
  EXPECT_TRUE(m->payload.is_object());
  EXPECT_EQ(message_to_json(*m),
            R"({"v":1,"id":"abcdefgh","from":"mail","action":"note.pinned","payload":{}})");
}

TEST(LinkMessage, NewIdsAreVersionFourUuids) {
  const Message a = new_message("note", "app.open", JsonValue::object());
  const Message b = new_message("note", "app.open", JsonValue::object());
  EXPECT_NE(a.id, b.id);
  // A UUID is 32 hex digits and 4 hyphens. Its version digit opens the third group, at index 8 + 1
  // + 4 + 1 = 14, which is read after the size is known.
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_TRUE(validate_message(a).has_value());
}

TEST(LinkMessage, ServedActionCheck) {
  Message m = new_message("note", "mail.unread", JsonValue::object());
  EXPECT_TRUE(check_served_action(m, "mail").has_value());
  EXPECT_EQ(check_served_action(m, "note").error(),
            LinkError::of(LinkErrorKind::not_served, "mail.unread"));
  // This check wants the short id of the serving app; the reverse-DNS form that parsing accepts
  // for a sender is unknown to it.
  EXPECT_EQ(check_served_action(m, "com.tessaridge.app.mail").error(),
            LinkError::of(LinkErrorKind::unknown_app, "com.tessaridge.app.mail"));
}

TEST(LinkReply, WrittenForms) {
  Message m = new_message("note", "app.open", JsonValue::object());
  m.id = "abcdefgh";
  EXPECT_EQ(reply_to_json(reply_ok(m, JsonValue())),
            R"({"v":1,"re":"abcdefgh","ok":true,"result":null})");
  EXPECT_EQ(reply_to_json(error_reply("", LinkError::of(LinkErrorKind::bad_id))),
            R"({"v":1,"re":"","ok":false,"error":{"code":"bad_id","msg":"id no válido"}})");
  // An empty msg is left out of the written text and comes back as an empty string.
  Reply bare{1, "x", false, std::nullopt, ErrorBody{"io", ""}};
  EXPECT_EQ(reply_to_json(bare), R"({"v":1,"re":"x","ok":false,"error":{"code":"io"}})");
  auto back = parse_reply_text(reply_to_json(bare));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->error->msg, "");
}

// Unlike message errors for a missing field, these carry line and column. Columns count from 1, so
// the second "ok" of the duplicate row ends at 7 + 9 + 10 + 4 = 30. An array in field order is
// accepted once it reaches ok, and ok must be false exactly when an error is present.
TEST(LinkReply, ParsingRefusals) {
  const struct {
    std::string text;
    std::string verdict;
  } cases[] = {
      {R"({"v":1,"re":"a","ok":true})", "ok"},
      {R"({"v":1,"re":"a","ok":true,"result":null})", "ok"},
      {R"([1,"a",true])", "ok"},
      {R"([1,"a"])",
       "bad_json: invalid length 2, expected struct Reply with 5 elements at line 1 column 7"},
      {R"({"v":1,"re":"a","ok":true,"error":{"code":"io"}})", "bad_json: ok y error no cuadran"},
      {R"({"v":1,"re":"a","ok":false})", "bad_json: ok y error no cuadran"},
      {R"({"v":1,"re":"a","ok":true,"ok":true})",
       "bad_json: duplicate field `ok` at line 1 column 30"},
      {R"({"v":1,"re":"a","ok":false,"error":{"code":"io","code":"io"}})",
       "bad_json: duplicate field `code` at line 1 column 54"},
      {R"({"v":1,"re":"a","ok":true,"x":1})",
       "bad_json: unknown field `x`, expected one of `v`, `re`, `ok`, `result`, `error` at line 1 "
       "column 29"},
      {R"({"v":2,"re":"a","ok":true})", "unsupported_version: 2"},
      {R"({"re":"a","ok":true})", "bad_json: missing field `v` at line 1 column 20"},
      {std::string(262145, ' '), "too_big: 262145"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_verdict(c.text), c.verdict) << c.text.substr(0, 80);
}

}  // namespace
}  // namespace vell
