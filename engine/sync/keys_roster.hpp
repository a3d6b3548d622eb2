// The signed pieces of team spaces: roster entries (each signed by its author and chained to
// the one before by its hash), invitation records with their sealed package and auth hash, the
// acceptance signature that proves a holder of the invitation secret, join requests, share
// proofs, and the reader of a pasted invitation (its text form is written by
// engine/proto/invite_share).
//
// These sit over the wire records and their canonical texts on one side and the keys and
// primitives on the other; the sync room is the lowest that sees both. Checks answer true or
// false and never fail: the caller chooses its error ("tampered" and the like).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/account.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/crypto/team.hpp"
#include "engine/proto/invite_share.hpp"
#include "engine/proto/paths.hpp"
#include "engine/proto/records.hpp"

namespace vell {

// The `prev` of a roster's first entry.
inline constexpr std::string_view kGenesisPrev =
    "0000000000000000000000000000000000000000000000000000000000000000";

// ---- Roster entries ---------------------------------------------------------------------------

// `by` must be the keys' user: anything else is a programming error and panics.
RosterEntryDto sign_roster_entry(const UserKeys& author, RosterEntryDto entry);

struct RosterEntryFields {
  std::string type;
  std::string target;
  std::optional<std::string> role;
  int64_t t = 0;
  int64_t epoch = 0;
  std::optional<InviteRecordDto> invite;
  std::optional<std::string> invite_sig;
  std::optional<std::string> profile;
};
// v 1, n = prev_n + 1, by = the author, signed last.
RosterEntryDto build_signed_roster_entry(const UserKeys& author, int64_t prev_n,
                                         std::string_view space, std::string_view prev_hash,
                                         RosterEntryFields fields);
// n 0, prev 64 "0", type "genesis", target = by = the creator, role "owner".
RosterEntryDto build_genesis_roster_entry(const UserKeys& creator, std::string_view space,
                                          int64_t t, int64_t epoch,
                                          std::optional<std::string> profile);

// The entry's `sig` over its rebuilt text, under one candidate key (standard base64).
bool verify_roster_entry(const RosterEntryDto& entry, std::string_view sign_pub);
// True when any key its author has held verifies it: entries signed before a key change stay
// valid, and a key of anyone else (a removed member's included) never does.
bool verify_roster_entry_by_any(const RosterEntryDto& entry,
                                std::span<const std::string> author_keys);

// ---- Invitations ------------------------------------------------------------------------------

struct InviteRecordFields {
  std::string invite_id;
  std::string space;
  std::optional<std::string> doc;
  std::string role;
  int64_t expires = 0;
  int64_t max_uses = 1;
  std::optional<std::string> mode;
};

struct CreatedInvite {
  InviteRecordDto record;
  std::string auth_hash;    // SHA-256 of the auth key, 64 lowercase hex: all the server learns
  std::string package_enc;  // the sealed package
  InviteKeys keys;
};
CreatedInvite create_invite_record(const UserKeys& inviter, InviteRecordFields fields,
                                   const InvitePackage& package, InviteKeys keys);
bool verify_invite_record(const InviteRecordDto& record, std::string_view inviter_sign_pub);

// Sealed under the package key, bound to the invitation id.
std::string seal_invite_package(const InviteKeys& keys, std::string_view invite_id,
                                const InvitePackage& package);
// Auth "bad encoding", "sealed data too short", "authentication failed", or the JSON reader's
// message.
CryptoResult<InvitePackage> open_invite_package(const InviteKeys& keys, std::string_view invite_id,
                                                std::string_view sealed_text);

// Signed with the invitation's key over the accepting user's id and signing key.
std::string sign_invite_accept(const InviteKeys& keys, const UserKeys& accepting);
// The acceptance verified with the record's `invSignPub`.
bool verify_invite_accept(const InviteRecordDto& record, std::string_view user_id,
                          std::string_view user_sign_pub, std::string_view invite_sig);

// Standard base64 of the requester's signature over the join request text.
std::string sign_join_request(const UserKeys& requester, std::string_view invite_id, int64_t t);

// ---- Share proofs -----------------------------------------------------------------------------

// The granter (`by` = the keys' user) signs doc, grantee, role, by and v. A user accepting a
// page invitation grants the page to himself and carries the invitation and its acceptance.
ShareProof sign_share_proof(const UserKeys& granter, std::string_view doc,
                            std::string_view grantee, std::string_view role, int64_t v,
                            std::optional<InviteRecordDto> invite = std::nullopt,
                            std::optional<std::string> invite_sig = std::nullopt);
// The proof's `sig` over the text rebuilt from the share and the proof's `by` and `v`.
bool verify_share_proof(const DocShareDto& share, const ShareProof& proof,
                        std::string_view granter_sign_pub);
// The whole proof of a share: its signature under the granter's key, and, for a proof through
// a page invitation, the invitation's signature under its inviter's key, the invitation naming
// this page, this role and the granter himself as grantee, and its acceptance by the grantee.
// Signature "tampered" for any defect, "unknown user {}" when a key is not held.
CryptoResult<void> check_share_proof(const DocShareDto& share, const PinnedKeyLookup& keys);

// ---- The text form of an invitation -----------------------------------------------------------

struct ParsedInvite {
  std::vector<std::string> servers;        // the address to contact first, then the others
  std::optional<std::string> fingerprint;  // certificate fingerprint to pin
  std::string invite_id;
  std::string secret;  // base64url text of the 32-byte secret, as pasted
  int64_t version = 2;
};
// A pasted link or text form; none for every defect. Every server must be https, or http to
// a loopback host: the invitation's auth key would otherwise travel in clear.
std::optional<ParsedInvite> parse_invite_text(std::string_view text);

}  // namespace vell
