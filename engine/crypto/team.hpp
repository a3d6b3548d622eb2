// Keys of team spaces, documents and invitations, and the sealed forms that carry them: every
// subkey comes from one 32-byte secret by HKDF-SHA256 with a fixed label, and every sealed
// value names its context (space, epoch, document, version, user) in its associated data, so a
// value copied to another context does not open.
//
// The records here are narrow: the members the sealing reads and writes, which the wire records
// of the sync protocol copy in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/boxes.hpp"
#include "engine/crypto/primitives.hpp"

namespace vell {

// ---- Labels -----------------------------------------------------------------------------------

namespace label {
inline constexpr std::string_view kSpaceWrap = "vellnote/v2/space/wrap";
inline constexpr std::string_view kSpaceMeta = "vellnote/v2/space/meta";
inline constexpr std::string_view kSpaceChain = "vellnote/v2/space/chain";
inline constexpr std::string_view kBlobKey = "vellnote/v2/blob/key";
inline constexpr std::string_view kBlobId = "vellnote/v2/blob/id";
inline constexpr std::string_view kDocChange = "vellnote/v2/doc/change";
inline constexpr std::string_view kDocPresence = "vellnote/v2/doc/presence";
inline constexpr std::string_view kInviteSign = "vellnote/v2/invite/sign";
inline constexpr std::string_view kInviteAuth = "vellnote/v2/invite/auth";
inline constexpr std::string_view kInviteKey = "vellnote/v2/invite/key";
inline constexpr std::string_view kInviteCodeId = "vellnote/v2/invite-code/id";
inline constexpr std::string_view kInviteCodeWrap = "vellnote/v2/invite-code/wrap";
inline constexpr std::string_view kInviteCodeSalt = "vellnote/v2/invite-code";
inline constexpr std::string_view kUserSign = "vellnote/v2/user/sign";
inline constexpr std::string_view kUserBox = "vellnote/v2/user/box";
inline constexpr std::string_view kLegacyBlobs = "vellnote/v1/blobs";
inline constexpr std::string_view kLegacyBlobId = "vellnote/v1/blob-id";
// Sealed-box infos.
inline constexpr std::string_view kBoxSpaceKey = "vellnote/v2/space-key";
inline constexpr std::string_view kBoxDocKey = "vellnote/v2/doc-key";
inline constexpr std::string_view kBoxInbox = "vellnote/v2/inbox";
}  // namespace label

// HKDF-SHA256 of a 32-byte secret with an empty salt and the label as info, 32 bytes.
SecretBytes derive_subkey(ByteView secret, std::string_view label);

// ---- Space keys -------------------------------------------------------------------------------

struct SpaceKeys {
  std::string space_id;
  uint64_t epoch = 0;
  SecretBytes sk;
  SecretBytes wrap_key;
  SecretBytes meta_key;
  SecretBytes chain_key;
  SecretBytes blob_key;
  SecretBytes blob_id_key;
};

// Invalid "SK must be 256 bits". The subkeys depend on SK alone; id and epoch only travel
// along for the associated data of what these keys seal.
CryptoResult<SpaceKeys> space_keys_derive(std::string_view space_id, uint64_t epoch, ByteView sk);

// ---- Invitation keys --------------------------------------------------------------------------

struct InviteKeys {
  SecretBytes secret;
  Ed25519SigningKey signing_key;
  SecretBytes auth_key;
  SecretBytes package_key;
};

// Invalid "invite secret must be 256 bits".
CryptoResult<InviteKeys> invite_keys_derive(ByteView secret);
InviteKeys invite_keys_new();
// The secret in url-safe base64 (trailing "=" allowed); Auth "bad encoding".
CryptoResult<InviteKeys> invite_keys_from_b64(std::string_view secret_text);

// The code characters only, upper-cased, each of "23456789ABCDEFGHJKMNPQRSTUVWXYZ"; none
// when anything else is left. Spaces and dashes are separators and are dropped.
std::optional<std::string> normalize_invite_code(std::string_view typed);

// Eight symbols of the code alphabet, each equally likely (bytes of 248 or more are drawn
// again: 248 = 8 x 31).
std::string random_code();

struct InviteCodeKeys {
  std::string code;     // normalised
  std::string code_id;  // url-safe base64 of 32 derived bytes
  SecretBytes wrap_key;
};
// Argon2id (3 passes, 64 MiB, 1 lane) of the normalised code: run it on the blocking pool.
// None when the code does not normalise.
std::optional<InviteCodeKeys> invite_code_keys(std::string_view typed);
// The same derivation with smaller Argon2 parameters, for tests only.
std::optional<InviteCodeKeys> invite_code_keys_with(std::string_view typed, uint32_t iterations,
                                                    uint32_t memory_kib);

struct InviteCodePackage {
  std::string invite_id;
  InviteKeys keys;
};
// The sealed text {"i": invite id, "k": secret} under the code's wrap key.
std::string seal_invite_code_package(const InviteCodeKeys& code, std::string_view invite_id,
                                     const InviteKeys& keys);
// Auth "code" for a missing or non-text "i" or "k"; the sealed-text and JSON errors pass.
CryptoResult<InviteCodePackage> open_invite_code_package(const InviteCodeKeys& code,
                                                         std::string_view sealed_text);

// The invitation's server first, then its further servers in order; trailing "/" dropped,
// empty and repeated addresses skipped.
std::vector<std::string> invite_server_list(std::string_view server,
                                            const std::vector<std::string>& more_servers);

// ---- Document keys ----------------------------------------------------------------------------

struct DocKeys {
  std::string doc_id;
  uint64_t version = 0;
  SecretBytes dk;
  SecretBytes change_key;
  SecretBytes presence_key;
};

// Invalid "DK must be 256 bits".
CryptoResult<DocKeys> doc_keys_derive(std::string_view doc_id, uint64_t version, ByteView dk);

struct LegacyBlobKeys {
  SecretBytes blob_key;
  SecretBytes blob_id_key;
};
// From the SK of the space's epoch 0; Invalid "vault key".
CryptoResult<LegacyBlobKeys> legacy_blob_keys(ByteView vault_key);

// ---- Key chain --------------------------------------------------------------------------------

struct ChainLink {
  int64_t epoch = 0;         // the newer epoch n
  std::string wrapped_prev;  // sealed text of the SK of epoch n - 1
};

// REQUIRES: older.epoch + 1 == newer.epoch, one space.
ChainLink wrap_chain_link(const SpaceKeys& newer, const SpaceKeys& older);
// Invalid "link of another epoch"; the sealed-text errors; Auth "bad chained key size".
CryptoResult<SpaceKeys> open_chain_link(const SpaceKeys& newer, const ChainLink& link);

// ---- Envelopes and wrapped document keys ------------------------------------------------------

struct Envelope {
  int64_t epoch = 0;
  std::string wrapped;  // standard base64 of a sealed box
  std::optional<std::string> user_id;
};

// The SK sealed to a member's box key, bound to space, epoch and member.
CryptoResult<Envelope> seal_space_key_envelope(const SpaceKeys& keys, std::string_view user_id,
                                               ByteView box_public);
// Opened with the own box secret and the own user id (never the envelope's user id).
// Invalid for a negative epoch; Auth "bad encoding", the box errors, "bad space key size".
CryptoResult<SpaceKeys> open_space_key_envelope(std::string_view own_user_id,
                                                ByteView own_box_secret, std::string_view space_id,
                                                const Envelope& envelope);
// The same with the own box key pair: one X25519 multiplication fewer.
CryptoResult<SpaceKeys> open_space_key_envelope(std::string_view own_user_id,
                                                const X25519KeyPair& own_box,
                                                std::string_view space_id,
                                                const Envelope& envelope);

struct WrappedDocKey {
  int64_t v = 0;
  int64_t epoch = 0;
  std::string wrapped;  // sealed text under the space wrap key
};

WrappedDocKey wrap_doc_key(const SpaceKeys& keys, std::string_view doc_id, uint64_t version,
                           ByteView dk);
// Invalid "record is from epoch {}"; the sealed-text errors; Auth "bad doc key size".
CryptoResult<SecretBytes> unwrap_doc_key_record(const SpaceKeys& keys, std::string_view doc_id,
                                                const WrappedDocKey& record);

// A document key sealed to one user (shares, grants, joining by invitation).
CryptoResult<std::string> seal_doc_key_share(std::string_view doc_id, uint64_t version, ByteView dk,
                                             std::string_view user_id, ByteView box_public);
CryptoResult<DocKeys> open_doc_key_share(std::string_view own_user_id, ByteView own_box_secret,
                                         std::string_view doc_id, uint64_t version,
                                         std::string_view text);
CryptoResult<DocKeys> open_doc_key_share(std::string_view own_user_id, const X25519KeyPair& own_box,
                                         std::string_view doc_id, uint64_t version,
                                         std::string_view text);

// ---- Presence and space metadata --------------------------------------------------------------

std::string seal_presence(const DocKeys& keys, std::string_view text);
// Auth "utf8" for a plaintext that is not UTF-8.
CryptoResult<std::string> open_presence(const DocKeys& keys, std::string_view sealed_text);
// "{epoch}:{sealed text}" of the space's name-and-icon JSON.
std::string seal_space_meta(const SpaceKeys& keys, ByteView plaintext);
// The JSON {name, icon} that is sealed into a space's metaEnc; the icon is null when absent.
std::string space_meta_plaintext(std::string_view name, const std::optional<std::string>& icon);

}  // namespace vell
