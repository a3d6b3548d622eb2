/*
 * Pins what each action accepts as payload, in two stages. First the JSON is read into a record,
 * where wrong types, unknown names and missing fields are refused with the reader's own texts;
 * then rules on length, form and combination refuse with Spanish details. Both tables go through
 * parse and verdict, which run validate_payload and reduce the outcome to a string. Later tests
 * call the link, email and file name checks and the record readers directly.
 */
#include "link/payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

// Text that isn't JSON fails the test without stopping it: the caller gets a default JsonValue and
// goes on.
JsonValue parse(const std::string& text) {
  auto value = json_from_slice(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

// "" when the payload passes, else the detail of its bad_payload.
std::string verdict(const std::string& action, const std::string& payload) {
  auto checked = validate_payload(action, parse(payload));
  if (checked) return "";
  // The kind is checked here once, so the table rows need to state just the detail.
  EXPECT_EQ(checked.error().kind, LinkErrorKind::bad_payload);
  return checked.error().detail;
}

// n counts units, not bytes: repeat(200, "é") is 200 characters but 400 bytes in UTF-8.
std::string repeat(size_t n, const std::string& unit = "a") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// One table row: payload is validated for action and must give detail, where an empty detail means
// acceptance.
struct Case {
  std::string action;
  std::string payload;
  std::string detail;
};

// Fields are read in the order they stand in the text and the first fault wins: tags before a bad
// title reports tags, and title before tags reports the title. Missing fields are noticed after
// that, in declared order, so an empty attachment lacks name rather than mime. Null is accepted
// for source, kind and the base_rev of note.sticky.put, but refused for body_md, attachments and
// the base_rev of note.sticky.delete.
TEST(LinkPayload, ReadingRefusalsHaveTheirExactTexts) {
  const std::string att = R"({"name":"f","mime":"a/b","path":"/p"})";
  // Integer rows sit one past their type: 4294967296 is 2^32 for u32 and 9223372036854775808 is
  // 2^63 for i64, both an invalid value. 2^64 fits no integer type, so it is read as a floating
  // point number and refused as an invalid type instead. Records may also be arrays in field
  // order: trailing optional fields can be left off, but too few or too many elements are refused.
  const Case cases[] = {
      {"note.create", "{}", "missing field `title`"},
      {"note.create", R"({"title":"t","Title":"u"})",
       "unknown field `Title`, expected one of `title`, `body_md`, `source`, `attachments`, "
       "`kind`"},
      {"note.create", R"({"tags":1,"title":5})",
       "unknown field `tags`, expected one of `title`, `body_md`, `source`, `attachments`, "
       "`kind`"},
      {"note.create", R"({"title":5,"tags":1})", "invalid type: integer `5`, expected a string"},
      {"note.create", R"({"title":"t","body_md":null})", "invalid type: null, expected a string"},
      {"note.create", R"({"title":"t","attachments":null})",
       "invalid type: null, expected a sequence"},
      {"note.create", R"({"title":"t","attachments":[{"name":"f"}]})", "missing field `mime`"},
      {"note.create", R"({"title":"t","attachments":[{}]})", "missing field `name`"},
      {"note.create", R"({"title":"t","attachments":[null]})",
       "invalid type: null, expected struct Attachment"},
      {"note.create", R"({"title":"t","attachments":[["f"]]})",
       "invalid length 1, expected struct Attachment with 5 elements"},
      {"note.create", R"({"title":"t","source":"web"})",
       "invalid type: string \"web\", expected struct Source"},
      {"note.create", R"({"title":"t","source":["web","a","b","c","d"]})",
       "invalid length 5, expected fewer elements in array"},
      {"note.search", R"({"q":"x","limit":5.0})",
       "invalid type: floating point `5.0`, expected u32"},
      {"note.search", R"({"q":"x","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"note.search", R"({"q":"x","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"note.search", R"({"q":"x","limit":"5"})", "invalid type: string \"5\", expected u32"},
      {"note.search", R"({"q":"x","n":1})", "unknown field `n`, expected `q` or `limit`"},
      {"app.open", R"({"url":"x"})", "unknown field `url`, expected `link`"},
      {"note.sticky.delete", R"({"id":"abcdefgh","base_rev":null})",
       "invalid type: null, expected i64"},
      {"note.sticky.put", "{}", "missing field `id`"},
      {"note.sticky.put", R"({"id":"abcdefgh","text":"","base_rev":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"calendar.create", R"({"start":"2024-01-01"})", "missing field `title`"},
      {"calendar.create", R"({"title":"t"})", "missing field `start`"},
      {"calendar.create", R"({"title":"t","start":"x","all_day":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"calendar.create", R"({"title":"t","start":"x","attendees":[3]})",
       "invalid type: integer `3`, expected struct Person"},
      {"calendar.import_ics", R"({"file":"x"})",
       "invalid type: string \"x\", expected struct Attachment"},
      {"mail.compose", R"({"to":[[]]})",
       "invalid length 0, expected struct Person with 2 elements"},
      {"mail.compose", R"({"to":[{"email":"a@b","name":null}]})",
       "invalid type: null, expected a string"},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"a/b","path":"/p","size":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"a/b","path":"/p","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {"mail.compose",
       R"({"attachments":[{"name":"f","mime":"a/b","path":"/p","size":18446744073709551616}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      // What reads.
      {"mail.compose", "{}", ""},
      {"talk.share", R"({"attachments":[)" + att + "]}", ""},
      {"app.open", "{}", ""},
      {"note.create", R"({"title":"t","source":["web"],"kind":null})", ""},
      {"note.create", R"({"title":"t","source":null,"attachments":[["f","a/b","/p"]]})", ""},
      {"note.sticky.put", R"({"id":"abcdefgh","text":"","base_rev":null})", ""},
      {"mail.compose", R"({"to":[["a@b"]]})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.action, c.payload), c.detail) << c.payload;
}

// Most limits are tested on one side or both. A title is measured after trimming, so 300 letters
// between spaces pass and 301 don't, and the ideographic space U+3000 counts as blank. q is
// measured in characters, since 200 of é pass at 400 bytes. Text for talk.share may reach 65536,
// and an attachment may declare 52428800 bytes, which is 50 MiB, but not one more.
TEST(LinkPayload, RulesRefuseWithTheirDetails) {
  const std::string att = R"({"name":"f","mime":"a/b","path":"/p"})";
  std::string atts21 = "[";
  for (int i = 0; i < 21; ++i) atts21 += (i ? "," : "") + att;
  atts21 += "]";
  std::string people101 = "[";
  // The explicit std::string is needed because both operands would otherwise be character
  // pointers, which cannot be added; in the loop above, att is already a string.
  for (int i = 0; i < 101; ++i) people101 += std::string(i ? "," : "") + R"({"email":"a@b"})";
  people101 += "]";
  // Several rows pin a choice between fields: an attachment carries path or uri but not both,
  // calendar.import_ics needs ics or file, and talk.share needs visible text or an attachment.
  // Times are matched by form, so month 13, hour 25 and lowercase t and z pass, while a space
  // instead of T, an offset without its colon or a missing zone is refused. A bare date needs
  // all_day.
  const Case cases[] = {
      {"note.create", R"({"title":" \u3000\t"})", "title vacío o demasiado largo"},
      {"note.create", R"({"title":"  )" + repeat(300) + R"(  "})", ""},
      {"note.create", R"({"title":")" + repeat(301) + R"("})", "title vacío o demasiado largo"},
      {"note.create", R"({"title":"t","body_md":")" + repeat(204801) + R"("})",
       "body_md demasiado largo"},
      {"note.create", R"({"title":"t","kind":"doc"})", "kind desconocido"},
      {"note.create", R"({"title":"t","attachments":)" + atts21 + "}", "demasiados adjuntos"},
      {"note.create", R"({"title":"t","source":{"kind":"book"}})", "source.kind desconocido"},
      {"note.create", R"({"title":"t","source":{"kind":"web","link":"http://x"}})",
       "source.link no válido"},
      {"note.create", R"({"title":"t","source":{"kind":"web","label":")" + repeat(301) + R"("}})",
       "source.label demasiado largo"},
      {"note.search", R"({"q":"  "})", "q vacía o demasiado larga"},
      {"note.search", R"({"q":")" + repeat(200, "é") + R"("})", ""},
      {"note.search", R"({"q":"x","limit":0})", "limit fuera de 1–50"},
      {"note.search", R"({"q":"x","limit":51})", "limit fuera de 1–50"},
      {"note.export", R"({"link":"vellnote:page/"})", "id de página no válido"},
      {"note.export", R"({"link":"vellnote:page/a.b"})", "id de página no válido"},
      {"note.export", R"({"link":"vellnote:x/a"})", "link debe ser vellnote:page/<id>"},
      {"note.export", R"({"link":"vellnote:page/a_b","format":"markdown"})", "format desconocido"},
      {"talk.share", R"({"text":" ","format":"markdown"})", "text vacío y sin adjuntos"},
      {"talk.share", R"({"text":")" + repeat(65537) + R"("})", "text demasiado largo"},
      {"talk.share", R"({"text":")" + repeat(65536) + R"(","format":"markdown"})", ""},
      {"talk.share", R"({"text":"x","link":"https://"})", "link no válido"},
      {"mail.compose", R"({"cc":)" + people101 + "}", "demasiados en cc"},
      {"mail.compose", R"({"to":[{"email":"a@b"},{"email":"a b@c"}]})", "to: dirección no válida"},
      {"mail.compose", R"({"to":[{"email":"a@b","name":")" + repeat(301) + R"("}]})",
       "to: nombre demasiado largo"},
      {"mail.compose", R"({"to":[{"email":" a@b ","name":")" + repeat(300) + R"("}]})", ""},
      {"mail.compose", R"({"subject":")" + repeat(999) + R"("})", "subject no válido"},
      {"mail.compose", R"({"subject":"a\nb"})", "subject no válido"},
      {"mail.compose", R"({"in_reply_to":"<>"})", ""},
      {"mail.compose", R"({"in_reply_to":"<a b>"})", "in_reply_to debe ser un Message-ID con <>"},
      {"mail.compose", R"({"in_reply_to":"<a"})", "in_reply_to debe ser un Message-ID con <>"},
      {"mail.compose", R"({"from_address":"a@b@c"})", "from_address no válido"},
      {"mail.compose", R"({"attachments":[{"name":"..","mime":"a/b","path":"/p"}]})",
       "nombre de adjunto no válido"},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"ab","path":"/p"}]})",
       "mime no válido"},
      {"mail.compose",
       R"({"attachments":[{"name":"f","mime":"a/b","path":"/p","uri":"content://x"}]})",
       "el adjunto lleva path (escritorio) o uri content:// (Android), uno de los dos"},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"a/b"}]})",
       "el adjunto lleva path (escritorio) o uri content:// (Android), uno de los dos"},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"a/b","uri":"content://"}]})", ""},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"a/b","path":"/p","size":52428801}]})",
       "adjunto demasiado grande"},
      {"mail.compose", R"({"attachments":[{"name":"f","mime":"a/b","path":"/p","size":52428800}]})",
       ""},
      {"calendar.create", R"({"title":"t","start":"2024-01-01"})",
       "start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)"},
      {"calendar.create", R"({"title":"t","start":"2024-01-01","all_day":true})", ""},
      {"calendar.create", R"({"title":"t","start":"2024-13-01t25:00:00z"})", ""},
      {"calendar.create", R"({"title":"t","start":"2024-01-01T10:00:00.Z"})", ""},
      {"calendar.create", R"({"title":"t","start":"2024-01-01T10:00:00"})",
       "start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)"},
      {"calendar.create", R"({"title":"t","start":"2024-01-01 10:00:00Z"})",
       "start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)"},
      {"calendar.create", R"({"title":"t","start":"2024-01-01T10:00:00+0100"})",
       "start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)"},
      {"calendar.create", R"({"title":"t","start":"2024-01-01T10:00:00+01:00","end":"x"})",
       "end no válido"},
      {"calendar.create", R"({"title":"t","start":"2024-01-01T10:00:00Z","tzid":"a b"})",
       "tzid no válido"},
      {"calendar.create", R"({"title":"t","start":"2024-01-01T10:00:00Z","url":"ftp://x"})",
       "url no válido"},
      {"calendar.import_ics", "{}", "lleva ics (texto) o file (adjunto), uno de los dos"},
      {"calendar.import_ics", R"({"ics":"begin:vcalendar"})",
       "ics vacío, demasiado largo o sin VCALENDAR"},
      {"calendar.import_ics", R"({"file":{"name":"f","mime":"text/plain","path":"/p"}})",
       "file debe ser text/calendar"},
      {"calendar.import_ics",
       R"({"file":{"name":"f","mime":"TEXT/CALENDAR; charset=utf-8","path":"/p"}})", ""},
      {"note.sticky.put", R"({"id":"abcdefg","text":""})", "id no válido"},
      {"note.sticky.put", R"({"id":"abcdefg_","text":""})", "id no válido"},
      {"note.sticky.put", R"({"id":"abcdefgh","text":"","color":"Pink"})", "color desconocido"},
      {"note.sticky.put", R"({"id":"abcdefgh","text":"","base_rev":-1})", "base_rev no válido"},
      {"note.sticky.delete", R"({"id":"abcdefgh","base_rev":0})", ""},
      {"note.pinned", "{}", ""},
      {"note.pinned", R"({"a":1})", "las lecturas van sin payload"},
      {"calendar.respond", R"({"anything":[1]})", ""},
  };
  for (const Case& c : cases) {
    // Some payloads exceed 200,000 bytes, so a failure prints just the first 120.
    EXPECT_EQ(verdict(c.action, c.payload), c.detail) << c.payload.substr(0, 120);
  }
}

TEST(LinkPayload, LinkTest) {
  // The prefix is 8 characters, so this link is 2048 long and still accepted; one more letter is
  // refused.
  const std::string long_ok = "https://" + repeat(2040);
  const struct {
    std::string link;
    bool ok;
  } cases[] = {
      {long_ok, true},        {long_ok + "a", false},  {"https://", false},
      {"https://a", true},    {"vellnote:x", true},    {"vellnote:", false},
      {"http://a", false},    {"HTTPS://a", false},    {"ftp://a", false},
      {"https://a b", false}, {"https://a\tb", false}, {"https://ñandú", true},
      {"nocolon", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_link_url(c.link), c.ok) << c.link.substr(0, 40);
}

// An address is trimmed at both ends before it is judged, while a space inside it is refused. Its
// limit is 254: 252 letters plus "@b" just fit. File names may be 255 long and can't be a dot name
// or hold a slash, a backslash or a control character.
TEST(LinkPayload, EmailAndFileNameTests) {
  EXPECT_TRUE(check_email("  a@b  "));
  EXPECT_FALSE(check_email("a @b"));
  EXPECT_FALSE(check_email("@b"));
  EXPECT_FALSE(check_email("a@"));
  EXPECT_TRUE(check_email(repeat(252) + "@b"));
  EXPECT_FALSE(check_email(repeat(253) + "@b"));
  EXPECT_TRUE(check_file_name(repeat(255)));
  EXPECT_FALSE(check_file_name(repeat(256)));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\x01"}) {
    EXPECT_FALSE(check_file_name(bad)) << bad;
  }
}

TEST(LinkPayload, ReadersGiveTheRecordWithItsDefaults) {
  auto note = read_payload_record<NoteCreate>(parse(R"({"title":"t","title":"u"})"));
  ASSERT_TRUE(note.has_value());
  // A repeated name in a payload is not an error; the later value replaces the earlier one.
  EXPECT_EQ(note->title, "u");
  EXPECT_EQ(note->body_md, "");
  EXPECT_FALSE(note->source.has_value());
  EXPECT_TRUE(note->attachments.empty());
  auto mail = read_payload_record<MailCompose>(parse("{}"));
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->in_reply_to.has_value());
  // Reading alone lets an attachment have neither path nor uri; it is validate_payload that
  // refuses it. The two array elements fill name and mime, and the rest stay unset.
  auto attachment = read_payload_record<Attachment>(parse(R"(["f","a/b"])"));
  ASSERT_TRUE(attachment.has_value());
  EXPECT_FALSE(attachment->path.has_value());
  // read_payload_record fails with bare text, whereas payload_from_value fails with a LinkError,
  // whose display adds the "payload no válido" prefix.
  auto refused = payload_from_value<NoteCreate>(parse("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(link_error_display(refused.error()), "payload no válido: missing field `title`");
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// A refusal names the value as the JSON reader's description does, whatever its kind.
TEST(LinkPayload, ValueDescriptionsAreTheJsonReadersOwn) {
  // None of these values is a boolean, so each must be refused as all_day. They cover large,
  // negative and fractional numbers, null, containers and a string full of escapes, where two
  // separate descriptions could most easily drift apart.
  for (std::string_view text : {"18446744073709551616", "1.5", "-2.5e300", "1e-7", "null",
                                "[1]", "{}", R"("q\"\\\n\u007f")", "-3"}) {
    auto value = json_from_slice(text);
    ASSERT_TRUE(value) << text;
    JsonObject payload;
    // The required title and start are given valid values so that all_day is the one field left to
    // refuse.
    payload.push_back_unchecked("title", JsonValue("t"));
    payload.push_back_unchecked("start", JsonValue("2026-01-01"));
    payload.push_back_unchecked("all_day", *value);
    auto read = read_payload_record<CalendarCreate>(JsonValue(std::move(payload)));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "invalid type: " + json_unexpected_text(*value) + ", expected a boolean")
        << text;
  }
}

}  // namespace
}  // namespace vell
