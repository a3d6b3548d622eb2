#include "engine/proto/paths.hpp"

#include "crdt/json.hpp"
#include "crdt/json_pull.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/proto/canonical.hpp"

namespace vell {
namespace {

std::string space_path(std::string_view space) {
  std::string out = "/v2/spaces/";
  out += space;
  return out;
}

std::string doc_path(std::string_view space, std::string_view doc) {
  std::string out = space_path(space);
  out += "/docs/";
  out += doc;
  return out;
}

void append_joined(std::string& out, std::span<const std::string> items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
}

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool all_base64url(std::string_view s) {
  for (char c : s) {
    if (!is_base64url(c)) return false;
  }
  return true;
}

std::string_view without_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// A payload is non-empty base64url once its trailing "=" are set aside.
bool payload_ok(std::string_view s) {
  std::string_view core = without_trailing(s, '=');
  return !core.empty() && all_base64url(core);
}

}  // namespace

std::string blob_path(std::string_view space, std::string_view blob, int64_t chunk) {
  std::string out = space_path(space);
  out += "/blobs/";
  out += blob;
  out.push_back('/');
  out += std::to_string(chunk);
  return out;
}

std::string doc_shares_path(std::string_view space, std::string_view doc) {
  return doc_path(space, doc) + "/shares";
}

std::string doc_snapshots_path(std::string_view space, std::string_view doc,
                               std::span<const std::string> kinds) {
  std::string out = doc_path(space, doc) + "/snapshots";
  if (!kinds.empty()) {
    out += "?kind=";
    append_joined(out, kinds);
  }
  return out;
}

std::string keys_rotate_path(std::string_view space) { return space_path(space) + "/keys/rotate"; }

std::string changes_path(std::string_view space, int64_t since, int64_t limit) {
  return space_path(space) + "/changes?since=" + std::to_string(since) +
         "&limit=" + std::to_string(limit);
}

std::string doc_keys_path(std::string_view space, std::string_view doc) {
  return doc_path(space, doc) + "/keys";
}

std::string doc_move_path(std::string_view space, std::string_view doc) {
  return doc_path(space, doc) + "/move";
}

std::string space_snapshots_path(std::string_view space, std::span<const std::string> docs,
                                 std::string_view kind) {
  std::string out = space_path(space) + "/snapshots?docs=";
  append_joined(out, docs);
  out += "&kind=";
  out += kind;
  return out;
}

std::string format_invite_url(std::string_view base, std::string_view id, std::string_view secret) {
  std::string clean_base = is_valid_utf8(base) ? std::string(base) : utf8_lossy(base);
  std::string out(without_trailing(trim_white_space(clean_base), '/'));
  out += "/i/";
  out += id;
  out.push_back('#');
  out += without_trailing(secret, '=');
  return out;
}

std::optional<InviteLinkParts> parse_invite_url(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::string valid = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
  // A link broken over lines by a mail program reads as one.
  std::string text;
  text.reserve(valid.size());
  for (size_t pos = 0; pos < valid.size();) {
    const size_t start = pos;
    const char32_t c = utf8_decode_at(valid, pos);
    if (!is_white_space(c)) text.append(valid, start, pos - start);
  }
  std::string_view t = text;

  constexpr std::string_view kTextPrefix = "vellnote:invite:";
  if (starts_with_nocase(t, kTextPrefix)) {
    std::string_view rest = t.substr(kTextPrefix.size());
    if (!payload_ok(rest)) return std::nullopt;
    return InvitePayloadRef{std::string(rest), std::nullopt};
  }
  size_t scheme_end;
  if (starts_with_nocase(t, "https://")) {
    scheme_end = 8;
  } else if (starts_with_nocase(t, "http://")) {
    scheme_end = 7;
  } else {
    return std::nullopt;
  }
  const size_t hash = t.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view fragment = t.substr(hash + 1);
  if (!payload_ok(fragment)) return std::nullopt;
  std::string_view before = t.substr(0, hash);
  if (size_t q = before.find('?'); q != std::string_view::npos) before = before.substr(0, q);
  before = without_trailing(before, '/');
  if (before.size() < scheme_end) return std::nullopt;
  const size_t path_start = before.find('/', scheme_end);
  if (path_start == std::string_view::npos) return std::nullopt;
  std::string_view path = before.substr(path_start);
  if (path.ends_with("/i")) return InvitePayloadRef{std::string(fragment), std::nullopt};
  const size_t marker = path.rfind("/i/");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view id = path.substr(marker + 3);
  if (id.size() < 8 || id.size() > 64 || !all_base64url(id)) return std::nullopt;
  std::string_view base = before.substr(0, path_start + marker);
  std::string_view secret = without_trailing(fragment, '=');
  if (secret.size() == 43) {
    return InviteLink{std::string(base), std::string(id), std::string(secret)};
  }
  return InvitePayloadRef{std::string(fragment), std::string(id)};
}

std::string invite_link_payload(const InviteLinkPayload& payload) {
  JsonObject o;
  o.push_back_unchecked("s", JsonValue(payload.s));
  if (payload.u) {
    JsonArray urls;
    for (const std::string& url : *payload.u) urls.emplace_back(url);
    o.push_back_unchecked("u", JsonValue(std::move(urls)));
  }
  if (payload.f) o.push_back_unchecked("f", JsonValue(*payload.f));
  o.push_back_unchecked("i", JsonValue(payload.i));
  o.push_back_unchecked("k", JsonValue(payload.k));
  o.push_back_unchecked("p", JsonValue(static_cast<long long>(payload.p)));
  return json_to_string(o);
}

}  // namespace vell
