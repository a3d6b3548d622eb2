/*
 * Checks how a signed update envelope turns into a release or an error text, how one download
 * entry is read, and which URLs the updater accepts. The fixture makes a new Ed25519 key, builds
 * envelopes by pasting raw JSON together so that odd shapes can be written, and passes them to
 * verify_update_envelope with a table that knows only that key. Tables of cases mostly compare
 * whole error texts, which shows which check refused a body and not merely that one did. The entry
 * and URL tests at the end call their functions directly and need no signature.
 */
#include "engine/update/feed.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "crdt/json.hpp"
#include "engine/crypto/primitives.hpp"

namespace vell {
namespace {

// Relative URLs in an envelope resolve against this address, whose last segment is dropped:
// "a.deb" becomes ".../updates/v3/a.deb" and "../v2/b.deb" becomes ".../updates/v2/b.deb".
constexpr std::string_view kFeed = "https://updates.example/note/updates/v3/stable.json";

class FeedTest : public ::testing::Test {
 protected:
  // Must stay above keys_: members are initialised in declaration order, and keys_ reads the
  // public key from this one.
  Ed25519SigningKey key_ = ed25519_key_new();
  UpdateKeyTable keys_{{"n1", b64_encode(key_.public_key())}};

  static std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  // The signature covers the prefix line, newline included, followed by the raw payload bytes, not
  // their Base64 text. The prefix has to match the verifier's byte for byte, or valid envelopes
  // fail as wrongly signed.
  std::string sign(std::string_view payload) {
    std::vector<uint8_t> message = bytes("VELLNOTE-UPDATE1\n");
    message.insert(message.end(), payload.begin(), payload.end());
    return b64_encode(key_.sign(message));
  }
  // The envelope of `payload`, signed over `signed_payload` (the same by default).
  std::string envelope(std::string_view payload, std::string_view urls = "{}",
                       std::optional<std::string_view> signed_payload = std::nullopt,
                       std::string_view format = "1", std::string_view key = "\"n1\"") {
    // format, key and urls go in as raw JSON, so a caller brings its own quotes: "\"n1\"" is a
    // text, null is a null. They lie outside the signed message, so a case can vary them without
    // touching the signature.
    return "{\"format\":" + std::string(format) + ",\"key\":" + std::string(key) +
           ",\"payload\":\"" + b64_encode(bytes(payload)) + "\",\"signature\":\"" +
           sign(signed_payload.value_or(payload)) + "\",\"urls\":" + std::string(urls) + "}";
  }
  std::string verify(const std::string& body) {
    auto r = verify_update_envelope(body, kFeed, keys_);
    if (!r) return "error: " + r.error();
    std::string out = r->version + " notes=" + std::to_string(r->notes.size()) +
                      " downloads=" + std::to_string(r->downloads.size());
    for (const auto& [k, u] : r->urls) out += " " + k + "=" + u;
    return out;
  }
};

// Holds both spellings of a download entry: an object with sha256 and size, and a two-element list
// in that order.
constexpr std::string_view kPayload =
    R"({"format":1,"app":"com.tessaridge.note","version":"1.2.0","notes":{"es":"Mejoras"},)"
    R"("downloads":{"deb":{"sha256":"AB","size":5},"appimage":["cd",7]},"page":"https://x/"})";

TEST_F(FeedTest, AVerifiedReleaseWithItsResolvedUrls) {
  // Unusable URLs are dropped one by one without failing the release: "rpm" is plain http to a
  // host that is not local, and "x" is no text. "appimage" is plain http too, but stays because
  // its host is localhost.
  auto release = verify_update_envelope(
      envelope(kPayload,
               R"({"deb":"vellnote_1.2.0_amd64.deb","rpm":"http://mirror.example/a.rpm",)"
               R"("appimage":"http://localhost:8080/a.AppImage","x":7,"up":"../v2/b.deb"})"),
      kFeed, keys_);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.2.0");
  EXPECT_EQ(release->page, "https://x/");
  EXPECT_EQ(release->notes.at("es"), "Mejoras");
  EXPECT_EQ(release->downloads.at("deb"), (UpdateDownload{"AB", 5}));
  EXPECT_EQ(release->downloads.at("appimage"), (UpdateDownload{"cd", 7}));
  EXPECT_EQ(release->urls,
            (std::map<std::string, std::string>{
                {"appimage", "http://localhost:8080/a.AppImage"},
                {"deb", "https://updates.example/note/updates/v3/vellnote_1.2.0_amd64.deb"},
                {"up", "https://updates.example/note/updates/v2/b.deb"}}));
}

TEST_F(FeedTest, EveryRefusalHasItsText) {
  const std::string other_app = R"({"format":1,"app":"com.tessaridge.mail","version":"1"})";
  std::string tampered = std::string(kPayload);
  // Only the first digit changes, 1.2.0 to 9.2.0, so the payload is still well-formed JSON of the
  // same length and nothing but the signature check can refuse it.
  tampered[tampered.find("1.2.0")] = '9';
  struct Case {
    // "bad base64" has an empty signature as well, yet the encoding error is the answer: the
    // payload is decoded before the signature's length is judged. In "numeric note" and "negative
    // size" one bad member empties its whole map, good entries included, while the release itself
    // still verifies.
    std::string name, body, answer;
  } cases[] = {
      {"format 1.0", envelope(kPayload, "{}", std::nullopt, "1.0"), "error: sobre desconocido"},
      {"format text", envelope(kPayload, "{}", std::nullopt, "\"1\""), "error: sobre desconocido"},
      {"no key", envelope(kPayload, "{}", std::nullopt, "1", "null"), "error: sin llave"},
      {"unknown key", envelope(kPayload, "{}", std::nullopt, "1", "\"n2\""),
       "error: llave n2 desconocida"},
      {"tampered", envelope(tampered, "{}", kPayload), "error: FIRMA NO VÁLIDA"},
      {"other app", envelope(other_app), "error: canal de otra app"},
      {"format 2", envelope(R"({"format":2,"app":"com.tessaridge.note","version":"1"})"),
       "error: canal de otra app"},
      {"no version", envelope(R"({"format":1,"app":"com.tessaridge.note"})"), "error: sin versión"},
      {"empty payload signed", envelope(""), "error: EOF while parsing a value at line 1 column 0"},
      {"short signature", R"({"format":1,"key":"n1","payload":"","signature":"AAAA"})",
       "error: firma"},
      {"bad base64", R"({"format":1,"key":"n1","payload":"A","signature":""})",
       "error: bad encoding"},
      {"numeric note",
       envelope(R"({"format":1,"app":"com.tessaridge.note","version":"2",)"
                R"("notes":{"es":"a","en":1},"downloads":{"deb":{"sha256":"a"}}})"),
       "2 notes=0 downloads=0"},
      {"negative size",
       envelope(R"({"format":1,"app":"com.tessaridge.note","version":"2",)"
                R"("downloads":{"deb":{"sha256":"a","size":-1}}})"),
       "2 notes=0 downloads=0"},
      {"too large", std::string(kUpdateFeedMaxBytes + 1, ' '), "error: canal demasiado grande"},
  };
  for (const Case& c : cases) {
    std::string got = verify(c.body);
    // The answer column is not compared for this case. An empty payload with a correct signature
    // must get past the signature check and fail only when it is parsed.
    if (c.name == "empty payload signed") {
      EXPECT_TRUE(got.starts_with("error: ")) << got;  // the JSON reader's own message
      EXPECT_NE(got, "error: FIRMA NO VÁLIDA");
      continue;
    }
    EXPECT_EQ(got, c.answer) << c.name;
  }
  // A body of exactly the limit is read (and here fails as JSON, not as too large).
  std::string padded = envelope(kPayload);
  // The padding is white space after the closing brace, which JSON permits, so the envelope still
  // verifies and the line begins with the version. One byte more is the "too large" case above.
  padded.resize(kUpdateFeedMaxBytes, ' ');
  EXPECT_EQ(verify(padded).substr(0, 9), "1.2.0 not");
}

TEST_F(FeedTest, TheEnvelopeIsReadInAnyShapeTheJsonReaderTakes) {
  const std::string p = b64_encode(bytes(kPayload));
  const std::string sig = sign(kPayload);
  auto member = [](std::string_view name, std::string_view value) {
    return "\"" + std::string(name) + "\":" + std::string(value);
  };
  const std::string P = member("payload", "\"" + p + "\"");
  const std::string S = member("signature", "\"" + sig + "\"");
  const std::string K = member("key", "\"n1\"");
  const std::string F = member("format", "1");
  // The first Base64 letter written as a \u escape: the payload is then no plain view.
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(p[0]));
  const std::string P_escaped = member("payload", "\"" + std::string(escaped) + p.substr(1) + "\"");
  // One note (es) and two downloads (deb, appimage) come from kPayload; cases with usable URLs
  // append them to this text.
  const std::string ok = "1.2.0 notes=1 downloads=2";
  const std::string deb = " deb=https://updates.example/note/updates/v3/a.deb";
  const std::string whole = "{" + F + "," + K + "," + P + "," + S + "}";
  // Takes the expected error for a broken body from json_from_slice itself, so the envelope reader
  // has to report the same text as the general parser.
  auto tree_text = [](const std::string& body) {
    auto v = json_from_slice(body);
    return v ? std::string("(reads)") : "error: " + v.error().text();
  };
  struct Case {
    // For a repeated member the last one counts, even when it is unusable: "n1" followed by 7
    // answers "sin llave" and does not fall back to "n1". A second urls object replaces the first
    // instead of merging with it, so "deb" is gone and only "rpm" remains.
    std::string name, body, answer;
  } cases[] = {
      {"members in reverse",
       "{" + member("urls", R"({"deb":"a.deb"})") + "," + S + "," + P + "," + K + "," + F + "}",
       ok + deb},
      {"white space", "\n{ " + F + " ,\t" + K + " , " + P + " , " + S + " }\r\n", ok},
      {"escaped payload", "{" + F + "," + K + "," + P_escaped + "," + S + "}", ok},
      {"unknown members",
       "{\"x\":[{\"y\":[1,2,{}]}]," + F + "," + K + "," + P + "," + S + ",\"z\":null}", ok},
      {"key twice, last known",
       "{" + F + "," + member("key", "\"n2\"") + "," + K + "," + P + "," + S + "}", ok},
      {"key twice, last unknown",
       "{" + F + "," + K + "," + member("key", "\"n2\"") + "," + P + "," + S + "}",
       "error: llave n2 desconocida"},
      {"key not text at last",
       "{" + F + "," + K + "," + member("key", "7") + "," + P + "," + S + "}", "error: sin llave"},
      {"format twice", "{" + member("format", "2") + "," + F + "," + K + "," + P + "," + S + "}",
       ok},
      {"format 1 then 2", "{" + F + "," + member("format", "2") + "," + K + "," + P + "," + S + "}",
       "error: sobre desconocido"},
      {"format negative", "{" + member("format", "-1") + "," + K + "," + P + "," + S + "}",
       "error: sobre desconocido"},
      {"urls twice, the last",
       "{" + F + "," + K + "," + P + "," + S + "," + member("urls", R"({"deb":"a.deb"})") + "," +
           member("urls", R"({"rpm":"b.rpm"})") + "}",
       ok + " rpm=https://updates.example/note/updates/v3/b.rpm"},
      {"urls member twice",
       "{" + F + "," + K + "," + P + "," + S + "," +
           member("urls", R"({"deb":"x.deb","deb":"a.deb","n":1})") + "}",
       ok + deb},
      {"urls not an object",
       "{" + F + "," + K + "," + P + "," + S + "," + member("urls", R"(["a.deb"])") + "}", ok},
      {"signature not text", "{" + F + "," + K + "," + P + "," + member("signature", "1") + "}",
       "error: firma"},
      {"payload not text", "{" + F + "," + K + "," + member("payload", "[]") + "," + S + "}",
       "error: FIRMA NO VÁLIDA"},
      {"a list", "[" + whole + "]", "error: sobre desconocido"},
      {"a text", "\"" + p + "\"", "error: sobre desconocido"},
      {"trailing", whole + "x", tree_text(whole + "x")},
      {"two objects", whole + whole, tree_text(whole + whole)},
      {"cut", whole.substr(0, whole.size() - 1), tree_text(whole.substr(0, whole.size() - 1))},
      {"trailing comma", "{" + F + "," + K + "," + P + "," + S + ",}",
       tree_text("{" + F + "," + K + "," + P + "," + S + ",}")},
      {"empty", "", tree_text("")},
  };
  for (const Case& c : cases) {
    // Catches a body meant to be broken that the general parser accepts; its expected answer would
    // then be no error text at all.
    EXPECT_NE(c.answer, "(reads)") << c.name;
    EXPECT_EQ(verify(c.body), c.answer) << c.name;
  }
}

TEST(UpdateDownloadEntry, MembersInAnyOrderEachOnce) {
  struct Case {
    const char* json;
    // Names of members that occurred more than once, passed beside the object: the last case is
    // refused for "size" although its JSON holds it once.
    std::vector<std::string> repeated;
    // Unknown members are ignored and names are case-sensitive, so "Size":-1 does no harm. The
    // largest size, 18446744073709551615, is 2^64 - 1 and must come through exactly. When both
    // members are absent, sha256 is the one reported.
    std::string answer;
  } cases[] = {
      {R"({"size":0,"url":"https://x/a","sha256":"ab"})", {}, "ab/0"},
      {R"({"sha256":"ab","size":18446744073709551615,"Size":-1})", {}, "ab/18446744073709551615"},
      {R"({"sha256":"ab"})", {}, "missing field `size`"},
      {R"({})", {}, "missing field `sha256`"},
      {R"({"size":1})", {}, "missing field `sha256`"},
      {R"({"sha256":"ab","size":-1})", {}, "invalid value: integer `-1`, expected u64"},
      {R"({"sha256":"ab","size":1.5})", {}, "invalid type: floating point `1.5`, expected u64"},
      {R"({"sha256":"ab","size":"1"})", {}, R"(invalid type: string "1", expected u64)"},
      {R"({"sha256":7,"size":1})", {}, "invalid type: integer `7`, expected a string"},
      {R"({"sha256":"ab","size":1})", {"size"}, "duplicate field `size`"},
  };
  for (const Case& c : cases) {
    auto v = json_from_slice(c.json);
    ASSERT_TRUE(v && v->as_object()) << c.json;
    auto got = read_update_download(*v->as_object(), c.repeated);
    EXPECT_EQ(got ? got->sha256 + "/" + std::to_string(got->size) : got.error(), c.answer)
        << c.json;
  }
}

TEST_F(FeedTest, ARepeatedMemberInOneEntryEmptiesTheDownloads) {
  // The repeated sha256 sits in "rpm", but the sound "deb" entry goes with it; the release still
  // verifies.
  auto release = verify_update_envelope(
      envelope(R"({"format":1,"app":"com.tessaridge.note","version":"2","downloads":)"
               R"({"deb":{"sha256":"a","size":1},"rpm":{"sha256":"a","sha256":"b","size":1}}})"),
      kFeed, keys_);
  ASSERT_TRUE(release) << release.error();
  EXPECT_TRUE(release->downloads.empty());
  // The counterpart without a repeat: both entries survive, one of them in list form.
  auto fine = verify_update_envelope(
      envelope(R"({"format":1,"app":"com.tessaridge.note","version":"2","downloads":)"
               R"({"deb":{"sha256":"a","size":1},"rpm":["b",2]}})"),
      kFeed, keys_);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->downloads.size(), 2u);
}

TEST(UpdateUrls, TheRuleForFeedsAndDownloads) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.example/a.deb", true},
      {"HTTPS://updates.example/a.deb", true},
      {"http://updates.example/a.deb", false},
      {"http://localhost:9/a", true},
      {"http://LOCALHOST/a", true},
      {"http://127.0.0.1:8080/a", true},
      {"http://127.1/a", true},  // the short form of 127.0.0.1
      {"ftp://127.0.0.1/a", true},
      // The parser that connects refuses a second "@"; what it would reach is what counts.
      {"http://user@evil.example@127.0.0.1/a", false},
      {"http://user:pw@127.0.0.1/a", true},
      {"http://127.0.0.1@evil.example/a", false},
      {"a.deb", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_update_url(c.url), c.allowed) << c.url;
  // Answers every variable name with the same value. The inner lambda copies v, since it outlives
  // the outer call.
  auto env = [](std::optional<std::string> v) { return [v](std::string_view) { return v; }; };
  // An override is used only if it passes the URL rule; otherwise, as when it is unset, the
  // built-in https feed is taken.
  EXPECT_EQ(update_feed_url(env("http://127.0.0.1:5/f.json")), "http://127.0.0.1:5/f.json");
  EXPECT_TRUE(update_feed_url(env("http://updates.example/f.json")).ends_with(kUpdateFeedPath));
  EXPECT_TRUE(update_feed_url(env(std::nullopt)).starts_with("https://"));
}

}  // namespace
}  // namespace vell
