#include "engine/sync/keys_roster.hpp"

#include "crdt/json.hpp"
#include "crdt/panic.hpp"
#include "engine/base/fmt.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/proto/canonical.hpp"

namespace vell {
namespace {

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view without_trailing_eq(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

// The text a 32-byte secret must decode from; none for anything else.
bool secret_text_ok(std::string_view text) {
  CryptoResult<std::vector<uint8_t>> raw = b64url_decode(without_trailing_eq(text));
  if (!raw) return false;
  const SecretBytes held(std::move(*raw));
  return held.size() == 32;
}

const std::string* text_of(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.get(key);
  return v ? v->as_string() : nullptr;
}

}  // namespace

// ---- Roster entries ---------------------------------------------------------------------------

RosterEntryDto sign_roster_entry(const UserKeys& author, RosterEntryDto entry) {
  if (entry.by != author.user_id) VELL_PANIC("roster entry must be signed by its author");
  entry.sig.clear();
  entry.sig = b64_encode(author.signing_key.sign(bytes_of(roster_entry_message(entry))));
  return entry;
}

RosterEntryDto build_signed_roster_entry(const UserKeys& author, int64_t prev_n,
                                         std::string_view space, std::string_view prev_hash,
                                         RosterEntryFields fields) {
  RosterEntryDto entry;
  entry.v = 1;
  entry.space = std::string(space);
  entry.n = prev_n + 1;
  entry.prev = std::string(prev_hash);
  entry.type = std::move(fields.type);
  entry.target = std::move(fields.target);
  entry.role = std::move(fields.role);
  entry.by = author.user_id;
  entry.t = fields.t;
  entry.epoch = fields.epoch;
  entry.invite = std::move(fields.invite);
  entry.invite_sig = std::move(fields.invite_sig);
  entry.profile = std::move(fields.profile);
  return sign_roster_entry(author, std::move(entry));
}

RosterEntryDto build_genesis_roster_entry(const UserKeys& creator, std::string_view space,
                                          int64_t t, int64_t epoch,
                                          std::optional<std::string> profile) {
  RosterEntryDto entry;
  entry.v = 1;
  entry.space = std::string(space);
  entry.n = 0;
  entry.prev = std::string(kGenesisPrev);
  entry.type = "genesis";
  entry.target = creator.user_id;
  entry.role = "owner";
  entry.by = creator.user_id;
  entry.t = t;
  entry.epoch = epoch;
  entry.profile = std::move(profile);
  return sign_roster_entry(creator, std::move(entry));
}

bool verify_roster_entry(const RosterEntryDto& entry, std::string_view sign_pub) {
  // The message leaves the entry's own `sig` out; the nested invitation keeps its own.
  return ed25519_verify_b64(sign_pub, bytes_of(roster_entry_message(entry)), entry.sig);
}

bool verify_roster_entry_by_any(const RosterEntryDto& entry,
                                std::span<const std::string> author_keys) {
  const std::string message = roster_entry_message(entry);
  for (const std::string& key : author_keys)
    if (ed25519_verify_b64(key, bytes_of(message), entry.sig)) return true;
  return false;
}

// ---- Invitations ------------------------------------------------------------------------------

CreatedInvite create_invite_record(const UserKeys& inviter, InviteRecordFields fields,
                                   const InvitePackage& package, InviteKeys keys) {
  InviteRecordDto record;
  record.invite_id = std::move(fields.invite_id);
  record.space = std::move(fields.space);
  record.doc = std::move(fields.doc);
  record.role = std::move(fields.role);
  record.inv_sign_pub = b64_encode(keys.signing_key.public_key());
  record.expires = fields.expires;
  record.max_uses = fields.max_uses;
  record.by = inviter.user_id;
  record.mode = std::move(fields.mode);
  record.sig = b64_encode(inviter.signing_key.sign(bytes_of(invite_record_message(record))));
  std::string package_enc = seal_invite_package(keys, record.invite_id, package);
  std::string auth_hash = hex_lower(sha256(keys.auth_key));
  return CreatedInvite{std::move(record), std::move(auth_hash), std::move(package_enc),
                       std::move(keys)};
}

bool verify_invite_record(const InviteRecordDto& record, std::string_view inviter_sign_pub) {
  return ed25519_verify_b64(inviter_sign_pub, bytes_of(invite_record_message(record)), record.sig);
}

std::string seal_invite_package(const InviteKeys& keys, std::string_view invite_id,
                                const InvitePackage& package) {
  std::string json = record_to_json(package);
  const std::string aad = fmt::format("vellnote/v2/invite|{}", invite_id);
  const std::vector<uint8_t> sealed =
      aes_gcm_seal(keys.package_key, bytes_of(json), bytes_of(aad), random_bytes(AES_GCM_NONCE_LEN));
  // The package carries the space key: leave no copy of it behind.
  secure_wipe({reinterpret_cast<uint8_t*>(json.data()), json.size()});
  return b64_encode(sealed);
}

CryptoResult<InvitePackage> open_invite_package(const InviteKeys& keys, std::string_view invite_id,
                                                std::string_view sealed_text) {
  CryptoResult<std::vector<uint8_t>> sealed = b64_decode(trim_ascii(sealed_text));
  if (!sealed) return std::unexpected(CryptoError::auth("bad encoding"));
  if (sealed->size() < AES_GCM_NONCE_LEN + AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError::auth("sealed data too short"));
  const ByteView all(*sealed);
  const std::string aad = fmt::format("vellnote/v2/invite|{}", invite_id);
  CryptoResult<std::vector<uint8_t>> plain = aes_gcm_open(
      keys.package_key, all.first(AES_GCM_NONCE_LEN), all.subspan(AES_GCM_NONCE_LEN), bytes_of(aad));
  if (!plain) return std::unexpected(std::move(plain.error()));
  const SecretBytes held(std::move(*plain));
  auto package = from_json_bytes<InvitePackage>(
      std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
  if (!package) return std::unexpected(CryptoError::auth(package.error().text()));
  return std::move(*package);
}

std::string sign_invite_accept(const InviteKeys& keys, const UserKeys& accepting) {
  const std::string message =
      invite_accept_message(accepting.user_id, b64_encode(accepting.signing_key.public_key()));
  return b64_encode(keys.signing_key.sign(bytes_of(message)));
}

bool verify_invite_accept(const InviteRecordDto& record, std::string_view user_id,
                          std::string_view user_sign_pub, std::string_view invite_sig) {
  return ed25519_verify_b64(record.inv_sign_pub,
                            bytes_of(invite_accept_message(user_id, user_sign_pub)), invite_sig);
}

std::string sign_join_request(const UserKeys& requester, std::string_view invite_id, int64_t t) {
  return b64_encode(
      sign_bytes(requester, join_request_message(invite_id, requester.user_id, t)));
}

// ---- Share proofs -----------------------------------------------------------------------------

ShareProof sign_share_proof(const UserKeys& granter, std::string_view doc,
                            std::string_view grantee, std::string_view role, int64_t v,
                            std::optional<InviteRecordDto> invite,
                            std::optional<std::string> invite_sig) {
  ShareProof proof;
  proof.v = v;
  proof.by = granter.user_id;
  proof.sig = b64_encode(sign_bytes(granter, share_message(doc, grantee, role, granter.user_id, v)));
  proof.invite = std::move(invite);
  proof.invite_sig = std::move(invite_sig);
  return proof;
}

bool verify_share_proof(const DocShareDto& share, const ShareProof& proof,
                        std::string_view granter_sign_pub) {
  const std::string message =
      share_message(share.doc_id, share.user_id, share.role, proof.by, proof.v);
  return ed25519_verify_b64(granter_sign_pub, bytes_of(message), proof.sig);
}

CryptoResult<void> check_share_proof(const DocShareDto& share, const PinnedKeyLookup& keys) {
  auto tampered = [] { return std::unexpected(CryptoError::signature("tampered")); };
  auto unknown = [](std::string_view user) {
    return std::unexpected(CryptoError::signature(fmt::format("unknown user {}", user)));
  };
  if (!share.proof) return tampered();
  const ShareProof& proof = *share.proof;
  const std::optional<std::string> granter = keys(proof.by);
  if (!granter) return unknown(proof.by);
  if (!verify_share_proof(share, proof, *granter)) return tampered();
  if (!proof.invite && !proof.invite_sig) return {};
  // A grant through a page invitation: the grantee grants himself the page the invitation
  // names, with its role, and proves he held its secret.
  if (!proof.invite || !proof.invite_sig) return tampered();
  const InviteRecordDto& invite = *proof.invite;
  if (proof.by != share.user_id || invite.doc != share.doc_id || invite.role != share.role)
    return tampered();
  const std::optional<std::string> inviter = keys(invite.by);
  if (!inviter) return unknown(invite.by);
  if (!verify_invite_record(invite, *inviter)) return tampered();
  if (!verify_invite_accept(invite, share.user_id, *granter, *proof.invite_sig)) return tampered();
  return {};
}

// ---- The text form of an invitation -----------------------------------------------------------

std::optional<ParsedInvite> parse_invite_text(std::string_view text) {
  std::optional<InviteLinkParts> parts = parse_invite_url(text);
  if (!parts) return std::nullopt;

  if (const InviteLink* link = std::get_if<InviteLink>(&*parts)) {
    if (!secret_text_ok(link->secret)) return std::nullopt;
    std::vector<std::string> servers = invite_server_list(link->base, {});
    if (servers.empty()) return std::nullopt;
    for (const std::string& server : servers)
      if (!server_address_allowed(server)) return std::nullopt;
    return ParsedInvite{std::move(servers), std::nullopt, link->id, link->secret, 2};
  }

  const InvitePayloadRef& ref = std::get<InvitePayloadRef>(*parts);
  CryptoResult<std::vector<uint8_t>> raw = b64url_decode(without_trailing_eq(ref.payload));
  if (!raw) return std::nullopt;
  const SecretBytes held(std::move(*raw));
  auto value =
      json_from_slice(std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
  if (!value || !value->is_object()) return std::nullopt;

  const std::string* s = text_of(*value, "s");
  const std::string* i = text_of(*value, "i");
  const std::string* k = text_of(*value, "k");
  if (!s || !i || !k) return std::nullopt;
  int64_t version = 2;
  if (const JsonValue* p = value->get("p"); p && p->as_i64()) version = *p->as_i64();
  if (version != 2 || trim_ascii(*s).empty() || trim_ascii(*i).empty()) return std::nullopt;
  if (ref.id && *ref.id != *i) return std::nullopt;

  std::vector<std::string> more;
  if (const JsonValue* u = value->get("u"); u && !u->is_null()) {
    const JsonArray* list = u->as_array();
    if (!list) return std::nullopt;
    for (const JsonValue& item : *list) {
      if (!item.is_string()) return std::nullopt;
      more.push_back(*item.as_string());
    }
  }
  std::optional<std::string> fingerprint;
  if (const JsonValue* f = value->get("f"); f && !f->is_null()) {
    if (!f->is_string()) return std::nullopt;
    fingerprint = *f->as_string();
  }
  std::vector<std::string> servers = invite_server_list(*s, more);
  if (servers.empty()) return std::nullopt;
  for (const std::string& server : servers)
    if (!server_address_allowed(server)) return std::nullopt;
  if (!secret_text_ok(*k)) return std::nullopt;
  return ParsedInvite{std::move(servers), std::move(fingerprint), *i, *k, 2};
}

}  // namespace vell
