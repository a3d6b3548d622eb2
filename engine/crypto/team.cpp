#include "engine/crypto/team.hpp"

#include "engine/base/fmt.hpp"

#include "crdt/json.hpp"
#include "crdt/panic.hpp"

namespace vell {
namespace {

CryptoResult<SecretBytes> open_exact(ByteView key, std::string_view text, std::string_view aad,
                                     size_t size, std::string_view size_error) {
  CryptoResult<std::vector<uint8_t>> plain = open_sealed_text(key, text, bytes_of(aad));
  if (!plain) return std::unexpected(std::move(plain.error()));
  SecretBytes secret(std::move(*plain));
  if (secret.size() != size) return std::unexpected(CryptoError::auth(std::string(size_error)));
  return secret;
}

}  // namespace

SecretBytes derive_subkey(ByteView secret, std::string_view label) {
  return SecretBytes(hkdf_sha256(secret, {}, bytes_of(label), 32));
}

// ---- Space keys -------------------------------------------------------------------------------

CryptoResult<SpaceKeys> space_keys_derive(std::string_view space_id, uint64_t epoch, ByteView sk) {
  if (sk.size() != 32) return std::unexpected(CryptoError::invalid("SK must be 256 bits"));
  SpaceKeys keys;
  keys.space_id = std::string(space_id);
  keys.epoch = epoch;
  keys.sk = SecretBytes(sk);
  keys.wrap_key = derive_subkey(sk, label::kSpaceWrap);
  keys.meta_key = derive_subkey(sk, label::kSpaceMeta);
  keys.chain_key = derive_subkey(sk, label::kSpaceChain);
  keys.blob_key = derive_subkey(sk, label::kBlobKey);
  keys.blob_id_key = derive_subkey(sk, label::kBlobId);
  return keys;
}

// ---- Invitation keys --------------------------------------------------------------------------

CryptoResult<InviteKeys> invite_keys_derive(ByteView secret) {
  if (secret.size() != 32)
    return std::unexpected(CryptoError::invalid("invite secret must be 256 bits"));
  const SecretBytes seed = derive_subkey(secret, label::kInviteSign);
  CryptoResult<Ed25519SigningKey> signing = ed25519_from_seed(seed);
  if (!signing) VELL_PANIC("Ed25519");
  return InviteKeys{SecretBytes(secret), std::move(*signing),
                    derive_subkey(secret, label::kInviteAuth),
                    derive_subkey(secret, label::kInviteKey)};
}

InviteKeys invite_keys_new() {
  SecretBytes secret(random_bytes(32));
  CryptoResult<InviteKeys> keys = invite_keys_derive(secret);
  if (!keys) VELL_PANIC("invite keys");
  return std::move(*keys);
}

CryptoResult<InviteKeys> invite_keys_from_b64(std::string_view secret_text) {
  CryptoResult<std::vector<uint8_t>> raw = b64url_decode(secret_text);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const SecretBytes secret(std::move(*raw));
  return invite_keys_derive(secret);
}

std::optional<std::string> normalize_invite_code(std::string_view typed) {
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  std::string out;
  size_t i = 0;
  while (i < typed.size()) {
    const auto c = static_cast<uint8_t>(typed[i]);
    if (c < 0x80) {
      ++i;
      if (c == '-' || c == ' ' || (c >= 9 && c <= 13)) continue;
      const char up =
          (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      if (kAlphabet.find(up) == std::string_view::npos) return std::nullopt;
      out.push_back(up);
      if (out.size() > 8) return std::nullopt;
      continue;
    }
    // A multi-byte character: only the Unicode white space and the two dashes are dropped;
    // anything else is not a code character.
    size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || i + n > typed.size() || !utf8_valid(typed.substr(i, n))) return std::nullopt;
    uint32_t cp = n == 2 ? (c & 0x1fu) : n == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(typed[i + k]) & 0x3fu);
    i += n;
    const bool dropped = cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                         cp == 0x202f || cp == 0x205f || cp == 0x3000 || cp == 0x2013 ||
                         cp == 0x2014;
    if (!dropped) return std::nullopt;
  }
  if (out.size() != 8) return std::nullopt;
  return out;
}

std::string random_code() {
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  std::string out;
  while (out.size() < 8) {
    const uint8_t byte = random_bytes(1)[0];
    if (byte >= 248) continue;
    out.push_back(kAlphabet[byte % kAlphabet.size()]);
  }
  return out;
}

std::optional<InviteCodeKeys> invite_code_keys_with(std::string_view typed, uint32_t iterations,
                                                    uint32_t memory_kib) {
  std::optional<std::string> code = normalize_invite_code(typed);
  if (!code) return std::nullopt;
  const Sha256Digest salt = sha256(bytes_of(label::kInviteCodeSalt));
  CryptoResult<SecretBytes> secret =
      argon2_derive(bytes_of(*code), salt, iterations, memory_kib, 1, 32);
  if (!secret) VELL_PANIC("Argon2");
  InviteCodeKeys keys;
  keys.code = std::move(*code);
  const SecretBytes id = derive_subkey(*secret, label::kInviteCodeId);
  keys.code_id = b64url_encode(id);
  keys.wrap_key = derive_subkey(*secret, label::kInviteCodeWrap);
  return keys;
}

std::optional<InviteCodeKeys> invite_code_keys(std::string_view typed) {
  return invite_code_keys_with(typed, 3, 65536);
}

std::string seal_invite_code_package(const InviteCodeKeys& code, std::string_view invite_id,
                                     const InviteKeys& keys) {
  JsonObject package;
  package.push_back_unchecked("i", JsonValue(std::string(invite_id)));
  package.push_back_unchecked("k", JsonValue(b64url_encode(keys.secret)));
  std::string json = json_to_vec(JsonValue(std::move(package)));
  std::string sealed = seal_to_text(code.wrap_key, bytes_of(json),
                                    bytes_of("vellnote/v2/invite-code|" + code.code_id));
  secure_wipe({reinterpret_cast<uint8_t*>(json.data()), json.size()});
  return sealed;
}

CryptoResult<InviteCodePackage> open_invite_code_package(const InviteCodeKeys& code,
                                                         std::string_view sealed_text) {
  CryptoResult<std::vector<uint8_t>> plain = open_sealed_text(
      code.wrap_key, sealed_text, bytes_of("vellnote/v2/invite-code|" + code.code_id));
  if (!plain) return std::unexpected(std::move(plain.error()));
  const SecretBytes held(std::move(*plain));
  auto value =
      json_from_slice(std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
  if (!value) return std::unexpected(CryptoError::auth(value.error().text()));
  const JsonValue* id = value->get("i");
  const JsonValue* secret = value->get("k");
  if (id == nullptr || !id->is_string() || secret == nullptr || !secret->is_string())
    return std::unexpected(CryptoError::auth("code"));
  CryptoResult<InviteKeys> keys = invite_keys_from_b64(*secret->as_string());
  // The parsed copy of the secret text is cleared with the value.
  if (std::string* text = value->get("k")->as_string())
    secure_wipe({reinterpret_cast<uint8_t*>(text->data()), text->size()});
  if (!keys) return std::unexpected(std::move(keys.error()));
  return InviteCodePackage{*id->as_string(), std::move(*keys)};
}

std::vector<std::string> invite_server_list(std::string_view server,
                                            const std::vector<std::string>& more_servers) {
  std::vector<std::string> out;
  auto take = [&](std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    if (address.empty()) return;
    for (const std::string& held : out)
      if (held == address) return;
    out.emplace_back(address);
  };
  take(server);
  for (const std::string& more : more_servers) take(more);
  return out;
}

// ---- Document keys ----------------------------------------------------------------------------

CryptoResult<DocKeys> doc_keys_derive(std::string_view doc_id, uint64_t version, ByteView dk) {
  if (dk.size() != 32) return std::unexpected(CryptoError::invalid("DK must be 256 bits"));
  DocKeys keys;
  keys.doc_id = std::string(doc_id);
  keys.version = version;
  keys.dk = SecretBytes(dk);
  keys.change_key = derive_subkey(dk, label::kDocChange);
  keys.presence_key = derive_subkey(dk, label::kDocPresence);
  return keys;
}

CryptoResult<LegacyBlobKeys> legacy_blob_keys(ByteView vault_key) {
  if (vault_key.size() != 32) return std::unexpected(CryptoError::invalid("vault key"));
  return LegacyBlobKeys{derive_subkey(vault_key, label::kLegacyBlobs),
                        derive_subkey(vault_key, label::kLegacyBlobId)};
}

// ---- Key chain --------------------------------------------------------------------------------

ChainLink wrap_chain_link(const SpaceKeys& newer, const SpaceKeys& older) {
  const std::string aad = fmt::format("vellnote/v2/chain|{}|{}", newer.space_id, newer.epoch);
  return ChainLink{static_cast<int64_t>(newer.epoch),
                   seal_to_text(newer.chain_key, older.sk, bytes_of(aad))};
}

CryptoResult<SpaceKeys> open_chain_link(const SpaceKeys& newer, const ChainLink& link) {
  if (link.epoch < 0 || static_cast<uint64_t>(link.epoch) != newer.epoch || newer.epoch == 0)
    return std::unexpected(CryptoError::invalid("link of another epoch"));
  const std::string aad = fmt::format("vellnote/v2/chain|{}|{}", newer.space_id, newer.epoch);
  CryptoResult<SecretBytes> sk =
      open_exact(newer.chain_key, link.wrapped_prev, aad, 32, "bad chained key size");
  if (!sk) return std::unexpected(std::move(sk.error()));
  return space_keys_derive(newer.space_id, newer.epoch - 1, *sk);
}

// ---- Envelopes and wrapped document keys ------------------------------------------------------

CryptoResult<Envelope> seal_space_key_envelope(const SpaceKeys& keys, std::string_view user_id,
                                               ByteView box_public) {
  const std::string aad = fmt::format("{}|{}|{}", keys.space_id, keys.epoch, user_id);
  CryptoResult<std::vector<uint8_t>> box =
      hpke_seal(box_public, bytes_of(label::kBoxSpaceKey), bytes_of(aad), keys.sk);
  if (!box) return std::unexpected(std::move(box.error()));
  return Envelope{static_cast<int64_t>(keys.epoch), b64_encode(*box), std::string(user_id)};
}

namespace {

// `Own` is the own box secret or the whole box key pair, as `hpke_open` takes them.
template <class Own>
CryptoResult<SpaceKeys> open_envelope(std::string_view own_user_id, const Own& own_box,
                                      std::string_view space_id, const Envelope& envelope) {
  if (envelope.epoch < 0) return std::unexpected(CryptoError::invalid("negative epoch"));
  CryptoResult<std::vector<uint8_t>> box = b64_decode(envelope.wrapped);
  if (!box) return std::unexpected(std::move(box.error()));
  const std::string aad = fmt::format("{}|{}|{}", space_id, envelope.epoch, own_user_id);
  CryptoResult<std::vector<uint8_t>> plain =
      hpke_open(own_box, *box, bytes_of(label::kBoxSpaceKey), bytes_of(aad));
  if (!plain) return std::unexpected(std::move(plain.error()));
  const SecretBytes sk(std::move(*plain));
  if (sk.size() != 32) return std::unexpected(CryptoError::auth("bad space key size"));
  return space_keys_derive(space_id, static_cast<uint64_t>(envelope.epoch), sk);
}

template <class Own>
CryptoResult<DocKeys> open_share(std::string_view own_user_id, const Own& own_box,
                                 std::string_view doc_id, uint64_t version, std::string_view text) {
  CryptoResult<std::vector<uint8_t>> box = b64_decode(text);
  if (!box) return std::unexpected(std::move(box.error()));
  const std::string aad = fmt::format("{}|{}|{}", doc_id, version, own_user_id);
  CryptoResult<std::vector<uint8_t>> plain =
      hpke_open(own_box, *box, bytes_of(label::kBoxDocKey), bytes_of(aad));
  if (!plain) return std::unexpected(std::move(plain.error()));
  const SecretBytes dk(std::move(*plain));
  if (dk.size() != 32) return std::unexpected(CryptoError::auth("bad doc key size"));
  return doc_keys_derive(doc_id, version, dk);
}

}  // namespace

CryptoResult<SpaceKeys> open_space_key_envelope(std::string_view own_user_id,
                                                ByteView own_box_secret, std::string_view space_id,
                                                const Envelope& envelope) {
  return open_envelope(own_user_id, own_box_secret, space_id, envelope);
}

CryptoResult<SpaceKeys> open_space_key_envelope(std::string_view own_user_id,
                                                const X25519KeyPair& own_box,
                                                std::string_view space_id,
                                                const Envelope& envelope) {
  return open_envelope(own_user_id, own_box, space_id, envelope);
}

WrappedDocKey wrap_doc_key(const SpaceKeys& keys, std::string_view doc_id, uint64_t version,
                           ByteView dk) {
  const std::string aad =
      fmt::format("vellnote/v2/doc-key|{}|{}|{}|{}", doc_id, version, keys.space_id, keys.epoch);
  return WrappedDocKey{static_cast<int64_t>(version), static_cast<int64_t>(keys.epoch),
                       seal_to_text(keys.wrap_key, dk, bytes_of(aad))};
}

CryptoResult<SecretBytes> unwrap_doc_key_record(const SpaceKeys& keys, std::string_view doc_id,
                                                const WrappedDocKey& record) {
  if (record.epoch < 0 || static_cast<uint64_t>(record.epoch) != keys.epoch)
    return std::unexpected(
        CryptoError::invalid(fmt::format("record is from epoch {}", record.epoch)));
  if (record.v < 0) return std::unexpected(CryptoError::invalid("negative key version"));
  const std::string aad =
      fmt::format("vellnote/v2/doc-key|{}|{}|{}|{}", doc_id, record.v, keys.space_id, keys.epoch);
  return open_exact(keys.wrap_key, record.wrapped, aad, 32, "bad doc key size");
}

CryptoResult<std::string> seal_doc_key_share(std::string_view doc_id, uint64_t version, ByteView dk,
                                             std::string_view user_id, ByteView box_public) {
  const std::string aad = fmt::format("{}|{}|{}", doc_id, version, user_id);
  CryptoResult<std::vector<uint8_t>> box =
      hpke_seal(box_public, bytes_of(label::kBoxDocKey), bytes_of(aad), dk);
  if (!box) return std::unexpected(std::move(box.error()));
  return b64_encode(*box);
}

CryptoResult<DocKeys> open_doc_key_share(std::string_view own_user_id, ByteView own_box_secret,
                                         std::string_view doc_id, uint64_t version,
                                         std::string_view text) {
  return open_share(own_user_id, own_box_secret, doc_id, version, text);
}

CryptoResult<DocKeys> open_doc_key_share(std::string_view own_user_id, const X25519KeyPair& own_box,
                                         std::string_view doc_id, uint64_t version,
                                         std::string_view text) {
  return open_share(own_user_id, own_box, doc_id, version, text);
}

// ---- Presence and space metadata --------------------------------------------------------------

std::string seal_presence(const DocKeys& keys, std::string_view text) {
  const std::string aad = fmt::format("vellnote/v2/presence|{}|{}", keys.doc_id, keys.version);
  return seal_to_text(keys.presence_key, bytes_of(text), bytes_of(aad));
}

CryptoResult<std::string> open_presence(const DocKeys& keys, std::string_view sealed_text) {
  const std::string aad = fmt::format("vellnote/v2/presence|{}|{}", keys.doc_id, keys.version);
  CryptoResult<std::vector<uint8_t>> plain =
      open_sealed_text(keys.presence_key, sealed_text, bytes_of(aad));
  if (!plain) return std::unexpected(std::move(plain.error()));
  std::string text(plain->begin(), plain->end());
  if (!utf8_valid(text)) return std::unexpected(CryptoError::auth("utf8"));
  return text;
}

std::string seal_space_meta(const SpaceKeys& keys, ByteView plaintext) {
  const std::string aad = fmt::format("vellnote/v2/space-meta|{}|{}", keys.space_id, keys.epoch);
  return fmt::format("{}:{}", keys.epoch, seal_to_text(keys.meta_key, plaintext, bytes_of(aad)));
}

std::string space_meta_plaintext(std::string_view name, const std::optional<std::string>& icon) {
  JsonObject meta;
  meta.push_back_unchecked("name", JsonValue(std::string(name)));
  meta.push_back_unchecked("icon", icon ? JsonValue(*icon) : JsonValue());
  return json_to_vec(JsonValue(std::move(meta)));
}

}  // namespace vell
