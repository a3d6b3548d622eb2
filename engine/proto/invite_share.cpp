#include "engine/proto/invite_share.hpp"

#include <vector>

#include "crdt/snapshot.hpp"

namespace vell {
namespace {

// RFC 4648 section 5 without padding, from the standard form: the two alphabets differ only in
// the two last symbols.
std::string base64url_unpadded(std::span<const uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool present(const std::optional<std::string>& fingerprint) {
  return fingerprint && !fingerprint->empty();
}

}  // namespace

VELL_RECORD_TABLE(InviteLinkView, kWriteNull, req<&InviteLinkView::id>("id"),
                  req<&InviteLinkView::space_id>("spaceId"),
                  opt<&InviteLinkView::page_id>("pageId"), req<&InviteLinkView::role>("role"),
                  req<&InviteLinkView::created_by>("createdBy"),
                  req<&InviteLinkView::created_at>("createdAt"),
                  req<&InviteLinkView::expires_at>("expiresAt"),
                  req<&InviteLinkView::max_uses>("maxUses"), req<&InviteLinkView::uses>("uses"),
                  opt<&InviteLinkView::revoked_at>("revokedAt"),
                  opt<&InviteLinkView::label>("label"))

VELL_RECORD_TABLE(InviteCodeView, 0, req<&InviteCodeView::code>("code"),
                  req<&InviteCodeView::invite_id>("inviteId"),
                  req<&InviteCodeView::expires_at>("expiresAt"),
                  req<&InviteCodeView::server>("server"))

VELL_RECORD_TABLE(InviteShare, kWriteNull, req<&InviteShare::invite>("invite"),
                  req<&InviteShare::app_text>("appText"), opt<&InviteShare::web_text>("webText"),
                  opt<&InviteShare::code>("code"))

std::string invite_share_to_json(const InviteShare& share) { return record_to_json(share); }

std::string invite_text(const InviteLinkPayload& payload) {
  const std::string json = invite_link_payload(payload);
  return "vellnote:invite:" +
         base64url_unpadded({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

std::string invite_code_display(std::string_view code) {
  if (code.size() <= 4) return std::string(code);
  std::string out(code.substr(0, 4));
  out.push_back('-');
  out += code.substr(4);
  return out;
}

std::optional<Code> read_invite_code(std::string_view stored) {
  auto code = from_json_text<Code>(stored);
  if (!code) return std::nullopt;
  return std::move(*code);
}

InviteShare invite_share_forms(const InviteShareInputs& in) {
  const AccountCredentials& credentials = *in.credentials;
  std::vector<ServerEndpoint> endpoints;
  if (credentials.endpoints) {
    endpoints = *credentials.endpoints;
  } else {
    for (const std::string& server : credentials.servers) endpoints.push_back({server, std::nullopt});
  }
  std::vector<std::string> pinned;
  for (const ServerEndpoint& e : endpoints)
    if (present(e.cert_sha256)) pinned.push_back(e.url);

  std::optional<std::string> link_base = in.link_address;
  if (!link_base) {
    for (const ServerEndpoint& e : endpoints) {
      if (!present(e.cert_sha256)) {
        link_base = e.url;
        break;
      }
    }
  }

  InviteLinkPayload payload;
  if (link_base) {
    payload.s = *link_base;
  } else if (!pinned.empty()) {
    payload.s = pinned.front();
  } else if (!credentials.servers.empty()) {
    payload.s = credentials.servers.front();
  }
  if (!pinned.empty()) payload.u = pinned;
  if (!credentials.cert_sha256.empty()) payload.f = credentials.cert_sha256;
  payload.i = in.invite.id;
  payload.k = base64url_unpadded(in.secret);
  payload.p = 2;

  InviteShare share;
  share.invite = in.invite;
  share.app_text = invite_text(payload);
  if (link_base) share.web_text = format_invite_url(*link_base, in.invite.id, payload.k);
  if (in.code && in.code->expires_at > in.now_ms) {
    share.code = InviteCodeView{invite_code_display(in.code->code), in.invite.id,
                                in.code->expires_at, in.code->server};
  }
  return share;
}

}  // namespace vell
