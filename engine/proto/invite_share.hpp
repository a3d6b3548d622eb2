// The forms in which an inviter hands a stored invitation on: the text form for the
// application (which also carries the server addresses and the certificate fingerprint a new
// device needs), the web link for a browser, and the short code the invitee types. Everything
// here is computed from values the caller has already read; nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crdt/record.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/proto/paths.hpp"
#include "engine/proto/records.hpp"

namespace vell {

// The page's view of a stored invitation.
struct InviteLinkView {
  std::string id;
  std::string space_id;
  std::optional<std::string> page_id;
  std::string role;
  std::string created_by;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  int64_t max_uses = 0;
  int64_t uses = 0;
  std::optional<int64_t> revoked_at;
  std::optional<std::string> label;
  VELL_RECORD(InviteLinkView);
};

// The page's view of a short invitation code; `code` in its display form.
struct InviteCodeView {
  std::string code;
  std::string invite_id;
  int64_t expires_at = 0;
  std::string server;
  VELL_RECORD(InviteCodeView);
};

// What the page receives for one invitation: every key written, absent ones as null.
struct InviteShare {
  InviteLinkView invite;
  std::string app_text;
  std::optional<std::string> web_text;
  std::optional<InviteCodeView> code;
  VELL_RECORD(InviteShare);
};
std::string invite_share_to_json(const InviteShare& share);

// The key-value entry (under the sync prefix) that holds the saved code of an invitation.
inline constexpr std::string_view kInviteCodeEntry = "h2.code.";

// "vellnote:invite:" and the base64url text, without "=", of the payload's compact JSON.
std::string invite_text(const InviteLinkPayload& payload);

// ABCDEFGH shows as ABCD-EFGH; a code of four characters or fewer shows as it is.
std::string invite_code_display(std::string_view code);

// A stored `Code` entry; none for a value that does not read.
std::optional<Code> read_invite_code(std::string_view stored);

struct InviteShareInputs {
  const AccountCredentials* credentials = nullptr;
  // A server address the account chose for web links; it takes precedence.
  std::optional<std::string> link_address;
  InviteLinkView invite;
  std::span<const uint8_t> secret;  // 32 bytes
  std::optional<Code> code;         // the saved code, when there is one
  int64_t now_ms = 0;
};
// The three forms of one invitation. Never fails: no browser-suited address gives no web link,
// an expired or missing code no code, and an account without any address still gets the text
// form, with an empty first server.
InviteShare invite_share_forms(const InviteShareInputs& inputs);

}  // namespace vell
