#include "engine/crypto/pairing.hpp"

#include "crdt/json.hpp"

namespace vell {
namespace {

bool ascii_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string clean_address(std::string_view address) {
  address = trim(address);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Drops ASCII white space and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) wherever they stand.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      if (!ascii_space(static_cast<char>(c))) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    const std::string_view piece = text.substr(i, n);
    uint32_t cp = 0;
    if (piece.size() == n && n > 1 && utf8_valid(piece)) {
      cp = n == 2 ? (c & 0x1fu) : n == 3 ? (c & 0x0fu) : (c & 0x07u);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(piece[k]) & 0x3fu);
    }
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) out.append(piece);
    i += piece.size();
  }
  return out;
}

std::string text_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.get(key);
  return v && v->is_string() ? *v->as_string() : std::string();
}

}  // namespace

std::string normalize_fingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out.push_back(c);
  }
  return out;
}

bool server_address_allowed(std::string_view address) {
  if (starts_with_nocase(address, "https://")) return address.size() > 8;
  if (!starts_with_nocase(address, "http://")) return false;
  std::string_view rest = address.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    return close != std::string_view::npos && host.substr(1, close - 1) == "::1";
  }
  host = host.substr(0, host.find(':'));
  std::string lower;
  for (char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!lower.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= lower.size()) {
    const size_t dot = lower.find('.', i);
    const std::string_view part = std::string_view(lower).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

std::string pairing_build(const PairingPayload& payload) {
  JsonObject object;
  std::vector<std::string> servers;
  for (const std::string& s : payload.servers) servers.push_back(clean_address(s));
  object.push_back_unchecked("s", JsonValue(servers.empty() ? std::string() : servers.front()));
  if (servers.size() > 1) {
    JsonArray more;
    for (size_t i = 1; i < servers.size(); ++i) more.emplace_back(servers[i]);
    object.push_back_unchecked("u", JsonValue(std::move(more)));
  }
  const std::string fingerprint = normalize_fingerprint(payload.fingerprint);
  if (!fingerprint.empty()) object.push_back_unchecked("f", JsonValue(fingerprint));
  object.push_back_unchecked("c", JsonValue(payload.code));
  if (payload.user_id) object.push_back_unchecked("uid", JsonValue(*payload.user_id));
  if (payload.secret) object.push_back_unchecked("k", JsonValue(b64url_encode(*payload.secret)));
  object.push_back_unchecked("p", JsonValue(2));
  std::string json = json_to_vec(JsonValue(std::move(object)));
  std::string out = std::string(kPairPrefix) + b64url_encode(bytes_of(json));
  secure_wipe({reinterpret_cast<uint8_t*>(json.data()), json.size()});
  return out;
}

std::optional<PairingPayload> pairing_open(std::string_view pasted) {
  std::string text = without_white_space(pasted);
  if (!starts_with_nocase(text, kPairPrefix)) return std::nullopt;
  CryptoResult<std::vector<uint8_t>> raw = b64url_decode(std::string_view(text).substr(kPairPrefix.size()));
  if (!raw) return std::nullopt;
  const SecretBytes held(std::move(*raw));
  auto value = json_from_slice(std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
  if (!value || !value->is_object()) return std::nullopt;

  PairingPayload out;
  const JsonValue* p = value->get("p");
  out.version = p && p->as_i64() ? *p->as_i64() : 1;
  out.code = text_member(*value, "c");
  const std::string first = text_member(*value, "s");
  if (trim(out.code).empty() || trim(first).empty()) return std::nullopt;
  std::vector<std::string> candidates{first};
  if (const JsonValue* more = value->get("u"); more && more->as_array())
    for (const JsonValue& s : *more->as_array())
      if (s.is_string()) candidates.push_back(*s.as_string());
  for (const std::string& candidate : candidates) {
    std::string address = clean_address(candidate);
    if (address.empty()) continue;
    bool seen = false;
    for (const std::string& held_address : out.servers) seen = seen || held_address == address;
    if (!seen) out.servers.push_back(std::move(address));
  }
  for (const std::string& address : out.servers)
    if (!server_address_allowed(address)) return std::nullopt;
  out.fingerprint = normalize_fingerprint(text_member(*value, "f"));

  const JsonValue* k = value->get("k");
  auto secret_of = [&](const std::string& k_text) -> std::optional<SecretBytes> {
    std::string_view t = k_text;
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    CryptoResult<std::vector<uint8_t>> bytes = b64url_decode(t);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return SecretBytes(std::move(*bytes));
  };
  if (out.version == 2) {
    const std::string uid = text_member(*value, "uid");
    if (!trim(uid).empty()) out.user_id = uid;
    if (k && k->is_string()) {
      // A key without a user id still opens: the enrolment names that defect to the user.
      out.secret = secret_of(*k->as_string());
      if (!out.secret) return std::nullopt;
    }
  } else if (out.version == 1) {
    const std::string vault = text_member(*value, "v");
    if (!trim(vault).empty()) out.vault_id = vault;
    if (k && k->is_string() && !k->as_string()->empty()) {
      out.secret = secret_of(*k->as_string());
      if (!out.secret || !out.vault_id) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (k && k->is_string()) {
    std::string* secret_text = const_cast<std::string*>(k->as_string());
    secure_wipe({reinterpret_cast<uint8_t*>(secret_text->data()), secret_text->size()});
  }
  return out;
}

}  // namespace vell
