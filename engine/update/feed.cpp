/*
 * Turns the body of an update feed into a release, accepting its payload only after an Ed25519
 * signature check. The outer JSON envelope is read in one pass; it names a key from the caller's
 * table and carries the payload and signature in base64. The payload is decoded behind a fixed
 * prefix, verified, and only then parsed for version, notes and downloads. The envelope's links
 * lie outside the signature, so each must pass the same address rule that governs an overriding
 * feed address. Failures come back as text, while faulty optional parts are left out of the
 * release.
 */
#include "engine/update/feed.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/json_pull.hpp"
#include "crdt/snapshot.hpp"
#include "engine/base/fmt.hpp"
#include "engine/crypto/primitives.hpp"

#ifndef VELL_UPDATE_KEY_N1
#define VELL_UPDATE_KEY_N1 ""
#endif
#ifndef VELL_UPDATE_FEED_HOST
#define VELL_UPDATE_FEED_HOST "updates.invalid"
#endif

namespace vell {
namespace {

// Part of the signed bytes, newline included: a signature over the bare payload does not verify,
// and the signing side must put exactly these bytes in front.
constexpr std::string_view kSignedPrefix = "VELLNOTE-UPDATE1\n";

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  // curl allocates the text and leaves it to the caller, so it is copied and then released with
  // curl_free. A part the URL lacks gives nothing.
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

Url parse_url(std::string_view text) {
  Url u(curl_url());
  if (!u) return nullptr;
  // The copy supplies the terminating NUL that curl needs and a view does not promise.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// The JSON tree may hold an integer as either of two kinds, so both are tried; the string "1" is
// refused.
bool is_integer_one(const JsonValue* v) {
  if (v == nullptr) return false;
  if (v->kind() == JsonKind::UInt) return v->raw_uint() == 1;
  if (v->kind() == JsonKind::Int) return v->raw_int() == 1;
  return false;
}

std::optional<std::string> text_of(const JsonValue* v) {
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

// Tells a wrong value from a wrong type: -5 gives "invalid value", the string "5" gives "invalid
// type".
std::expected<uint64_t, std::string> read_size(const JsonValue& v) {
  if (v.kind() == JsonKind::UInt) return v.raw_uint();
  if (v.kind() == JsonKind::Int) {
    if (v.raw_int() >= 0) return static_cast<uint64_t>(v.raw_int());
    return std::unexpected(fmt::format("invalid value: {}, expected u64", json_unexpected_text(v)));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u64", json_unexpected_text(v)));
}

// An entry as an object, or as the pair [digest, size].
std::expected<UpdateDownload, std::string> read_download(const JsonValue& v,
                                                         std::span<const std::string> repeated) {
  if (const JsonObject* o = v.as_object()) return read_update_download(*o, repeated);
  // The pair form has no member names, so `repeated` plays no part in it. An array of any other
  // length falls through to the type error at the end.
  if (const JsonArray* a = v.as_array(); a != nullptr && a->size() == 2) {
    if ((*a)[0].as_string() == nullptr) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string", json_unexpected_text((*a)[0])));
    }
    auto size = read_size((*a)[1]);
    if (!size) return std::unexpected(std::move(size.error()));
    return UpdateDownload{*(*a)[0].as_string(), *size};
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct UpdateDownload", json_unexpected_text(v)));
}

// The envelope's members as the check needs them, read in one pass with the payload left in
// place: a view of the body (of `payload_scratch` only if it holds escapes). A member given
// twice takes its last value, as the tree reader does.
struct Envelope {
  bool format_one = false;
  std::optional<std::string> key;
  // Valid only while the body lives and this envelope stays where it is: it may point into
  // `payload_scratch`, whose characters can move along with the struct.
  std::string_view payload;
  std::string payload_scratch;
  std::optional<std::string> signature;
  std::map<std::string, std::string> urls;  // the string members of `urls`, when an object
};

// A string value or nothing; any other value is skipped.
bool read_text_or_skip(JsonPull& p, std::optional<std::string>& out) {
  // Cleared before reading, so that when a member is repeated and its last value is not a string,
  // the earlier string does not survive.
  out.reset();
  if (p.peek_ws() != '"') return p.skip_value();
  std::string text;
  if (!p.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_urls(JsonPull& p, std::map<std::string, std::string>& out) {
  // A repeated `urls` replaces the earlier one whole; the two are not merged. A value that is not
  // an object leaves the map empty.
  out.clear();
  if (p.peek_ws() != '{') return p.skip_value();
  bool empty = false;
  if (!p.open_container('}', empty)) return false;
  std::string scratch;
  for (bool more = !empty; more;) {
    if (p.peek() != '"') return p.fail_byte("key must be a string");
    std::string_view name;
    if (!p.read_key(name, scratch)) return false;
    std::string kind(name);
    if (p.peek_ws() != ':') return p.fail_byte("expected `:`");
    p.advance();
    std::optional<std::string> text;
    if (!read_text_or_skip(p, text)) return false;
    if (text) {
      out[std::move(kind)] = std::move(*text);
    } else {
      // The last value wins here too: a kind given first as a string and then as null ends up
      // absent.
      out.erase(kind);
    }
    if (!p.next_in_container('}', more)) return false;
  }
  p.close_container();
  return true;
}

// False for a body that is not one JSON object: the tree reader then says why.
bool read_envelope(std::string_view body, Envelope& e) {
  JsonPull p(body);
  if (p.peek_ws() != '{') return false;
  bool empty = false;
  if (!p.open_container('}', empty)) return false;
  std::string scratch;
  for (bool more = !empty; more;) {
    if (p.peek() != '"') return false;
    std::string_view name;
    if (!p.read_key(name, scratch)) return false;
    const std::string member(name);
    if (p.peek_ws() != ':') return false;
    p.advance();
    bool ok = true;
    if (member == "format") {
      e.format_one = false;
      // Only a minus sign or a digit can begin a JSON number. Anything else is skipped as a value,
      // so a `format` of the wrong type leaves the envelope readable and is refused later by its
      // flag.
      if (const int c = p.peek_ws(); c == '-' || (c >= '0' && c <= '9')) {
        JsonPull::Number n;
        ok = p.read_number(n);
        e.format_one = ok && n.kind == JsonPull::Number::Unsigned && n.u == 1;
      } else {
        ok = p.skip_value();
      }
    } else if (member == "key") {
      ok = read_text_or_skip(p, e.key);
    } else if (member == "signature") {
      ok = read_text_or_skip(p, e.signature);
    } else if (member == "payload") {
      e.payload = {};
      if (p.peek_ws() == '"') {
        // The key reader is used on a value because it yields a view; read_string would copy the
        // whole payload.
        ok = p.read_key(e.payload, e.payload_scratch);
      } else {
        ok = p.skip_value();
      }
    } else if (member == "urls") {
      ok = read_urls(p, e.urls);
    } else {
      ok = p.skip_value();
    }
    if (!ok || !p.next_in_container('}', more)) return false;
  }
  p.close_container();
  // Only white space may follow the object; any other trailing text makes the body unreadable as
  // an envelope.
  p.skip_ws();
  return p.at_end();
}

}  // namespace

std::expected<UpdateDownload, std::string> read_update_download(
    const JsonObject& members, std::span<const std::string> repeated) {
  // Repeats are refused before the members are read, because the object holds just one entry per
  // key. With `size` given as 1 and then 2, the loop below could not notice, but `repeated` names
  // it.
  for (std::string_view key : {"sha256", "size"}) {
    if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
      return std::unexpected(fmt::format("duplicate field `{}`", key));
    }
  }
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
  // Members with other names are ignored, so an entry may carry more fields without being refused.
  for (const auto& [key, value] : members) {
    if (key == "sha256") {
      if (value.as_string() == nullptr) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", json_unexpected_text(value)));
      }
      sha256 = *value.as_string();
    } else if (key == "size") {
      auto read = read_size(value);
      if (!read) return std::unexpected(std::move(read.error()));
      size = *read;
    }
  }
  if (!sha256) return std::unexpected(std::string("missing field `sha256`"));
  if (!size) return std::unexpected(std::string("missing field `size`"));
  return UpdateDownload{std::move(*sha256), *size};
}

const UpdateKeyTable& builtin_update_keys() {
  // Built on first use and never deleted, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const UpdateKeyTable* keys = new UpdateKeyTable{{"n1", VELL_UPDATE_KEY_N1}};
  return *keys;
}

bool trusts_test_update_key() { return VELL_UPDATE_TEST_KEY != 0; }

bool is_allowed_update_url(std::string_view text) {
  Url u = parse_url(text);
  if (!u) return false;
  std::optional<std::string> scheme = url_part(u.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  if (*scheme == "https") return true;
  // Host names compare in lower case, as a browser's URL parser gives them.
  std::string lower = *host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower == "127.0.0.1";
}

std::string update_feed_url(const EnvLookup& env) {
  // An override that is not allowed is passed over without an error, and the built-in https
  // address is used as if none were set.
  if (std::optional<std::string> given = env("VELLNOTE_UPDATE_FEED")) {
    if (is_allowed_update_url(*given)) return *given;
  }
  return fmt::format("https://{}{}", VELL_UPDATE_FEED_HOST, kUpdateFeedPath);
}

std::expected<UpdateRelease, std::string> verify_update_envelope(std::string_view body,
                                                                 std::string_view feed_url,
                                                                 const UpdateKeyTable& keys) {
  using Fail = std::unexpected<std::string>;
  // Tested before any parsing, so an oversized body costs no decoding.
  if (body.size() > kUpdateFeedMaxBytes) return Fail("canal demasiado grande");
  Envelope envelope;
  if (!read_envelope(body, envelope)) {
    // Refused either way; the tree reader's words are the ones the JSON reader gives elsewhere.
    auto tree = json_from_slice(body);
    // A body such as `[]` is sound JSON but no envelope, and gets the fixed message; broken JSON
    // gets the parser's own error.
    return Fail(tree ? std::string("sobre desconocido") : tree.error().text());
  }
  if (!envelope.format_one) return Fail("sobre desconocido");
  if (!envelope.key) return Fail("sin llave");
  // The envelope only names a key. The key itself comes from the caller's table, so a body cannot
  // bring its own.
  auto key = keys.find(*envelope.key);
  if (key == keys.end()) return Fail(fmt::format("llave {} desconocida", *envelope.key));
  // The signed message is the prefix and the payload's bytes, decoded straight from the body
  // behind the prefix: the one buffer of the payload's size the check needs.
  const std::string_view payload_b64 = envelope.payload;
  std::vector<uint8_t> message;
  // Four base64 characters decode to three bytes: a payload of 8 characters reserves 17 for the
  // prefix plus 6.
  message.reserve(kSignedPrefix.size() + payload_b64.size() / 4 * 3);
  message.insert(message.end(), kSignedPrefix.begin(), kSignedPrefix.end());
  if (!base64_decode_append(payload_b64, message)) {
    // Decoded a second time only for the error text. Both decoders must refuse the same inputs,
    // since error() may be read only from a failed result.
    return Fail(b64_decode(payload_b64).error().message);
  }
  // A missing signature is handled as empty text, which cannot reach the length required below.
  auto signature = b64_decode(envelope.signature.value_or(""));
  if (!signature) return Fail(signature.error().message);
  auto public_key = b64_decode(key->second);
  if (!public_key) return Fail(public_key.error().message);
  if (public_key->size() != ED25519_PUBLIC_KEY_LEN) return Fail("llave");
  if (signature->size() != ED25519_SIGNATURE_LEN) return Fail("firma");
  // Nothing inside the payload is parsed before this passes; keep any new use of its contents
  // below this line.
  if (!ed25519_verify(*public_key, message, *signature)) return Fail("FIRMA NO VÁLIDA");

  // A view into `message`, which must stay unchanged while the payload is still being read, down
  // to the search for repeated keys.
  const std::string_view payload(
      reinterpret_cast<const char*>(message.data()) + kSignedPrefix.size(),
      message.size() - kSignedPrefix.size());
  auto signed_json = json_from_slice(payload);
  if (!signed_json) return Fail(signed_json.error().text());
  // The format is checked again inside the signed bytes, as the envelope's own is unsigned. The
  // app id stops a payload signed with the same key for another app; a missing id compares unequal
  // and is refused as well.
  if (!signed_json->is_object() || !is_integer_one(signed_json->get("format")) ||
      text_of(signed_json->get("app")) != kUpdateAppId) {
    return Fail("canal de otra app");
  }
  std::optional<std::string> version = text_of(signed_json->get("version"));
  if (!version) return Fail("sin versión");

  UpdateRelease release;
  release.version = std::move(*version);
  // Unlike the version, these two may be absent or of another type without failing the release.
  release.released = text_of(signed_json->get("released"));
  release.page = text_of(signed_json->get("page"));
  if (JsonValue* notes = signed_json->as_object()->find("notes"); notes && notes->as_object()) {
    std::map<std::string, std::string> read;
    bool whole = true;
    // All or nothing: one language whose note is not a string leaves `release.notes` unset, even
    // if others were already read, and the release still stands.
    for (auto& [lang, text] : *notes->as_object()) {
      if (text.as_string() == nullptr) {
        whole = false;
        break;
      }
      read[std::string(lang)] = std::move(*text.as_string());  // taken out, not copied
    }
    if (whole) release.notes = std::move(read);
  }
  if (const JsonValue* downloads = signed_json->get("downloads");
      downloads && downloads->as_object()) {
    // The reader folds a key given twice into one entry; the text tells which were.
    std::vector<JsonRepeatedKey> repeats = json_repeated_keys(payload);
    std::map<std::string, UpdateDownload> read;
    bool whole = true;
    for (const auto& [kind, entry] : *downloads->as_object()) {
      std::vector<std::string> repeated;
      for (const JsonRepeatedKey& r : repeats) {
        // Depth 2 means a key repeated directly inside one download entry: `size` given twice
        // under "downloads", "mac" has the path "downloads", "mac" and the key "size". Testing the
        // depth first keeps the path indexes in range.
        if (r.depth == 2 && r.path[0] == "downloads" && r.path[1] == kind) {
          repeated.push_back(r.key);
        }
      }
      auto d = read_download(entry, repeated);
      if (!d) {
        // One unreadable entry drops the whole download list rather than offering part of it.
        whole = false;
        break;
      }
      read[std::string(kind)] = std::move(*d);
    }
    if (whole) release.downloads = std::move(read);
  }
  if (!envelope.urls.empty()) {
    Url base = parse_url(feed_url);
    for (auto& [kind, text] : envelope.urls) {
      // Without a usable base the text is kept as written, and must then pass the address rule by
      // itself.
      std::string resolved = text;
      if (base) {
        // Setting a URL on a handle changes it, so each link works on its own copy; otherwise a
        // relative link would resolve against the previous link instead of the feed. With a feed
        // at /a/feed.json, "app.zip" becomes /a/app.zip on the feed's host.
        Url joined(curl_url_dup(base.get()));
        if (joined && curl_url_set(joined.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
          if (auto full = url_part(joined.get(), CURLUPART_URL)) resolved = *full;
        }
      }
      // Tested after resolving, so the rule sees the full address. A refused link is left out and
      // the rest of the release is still returned.
      if (is_allowed_update_url(resolved)) release.urls[std::string(kind)] = std::move(resolved);
    }
  }
  return release;
}

}  // namespace vell
