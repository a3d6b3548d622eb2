// Accounts, devices, users, usernames and the inbox.
#include <cctype>

#include "engine/crypto/pairing.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/sync/keys.hpp"
#include "engine/testing/sync_server/server_state.hpp"

namespace vell::testing {
namespace {

// Answers the test server's account, device, user-key, username and inbox requests from its SQL
// tables, where records are stored as JSON text beside the columns that queries filter on. The
// handlers read the body, check it, change the tables and reply; c.user and c.device name the
// caller, and the handlers that serve a device without a token yet fill them from the body. Rows
// in the codes table link the calls: create_enroll_code or an issue_ method writes one, and
// create_account or enroll_device deletes it on success. The SyncServer methods lock state_->mu
// themselves before touching the state, while the handlers here take no lock.
constexpr int64_t kEnrollCodeLife = 10 * 60 * 1000;

// Eight letters and digits, as a user would type them.
std::string fresh_code() {
  // I, O, 0 and 1 are left out because they are easily misread. That leaves 32 characters, and 256
  // is a multiple of 32, so the modulus below favours none of them: byte 200 gives index 8, "J".
  // The "- 1" keeps the terminating NUL out of the draw.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (uint8_t b : random_bytes(8)) code.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return code;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The inner cast is needed because tolower is undefined for negative values, which a plain char
  // holding a UTF-8 byte may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Gathers what other users may see of an account: its public keys, the certificates of its devices
// and its username claim. An unknown user gives an empty response, not an error, so callers that
// must tell the two apart check first, as user_keys does.
UserKeysResponse SyncServer::State::user_keys_of(std::string_view user) {
  UserKeysResponse out;
  if (auto keys = record<UserKeysDto>("SELECT keys FROM users WHERE id = ?1", user)) {
    out.sign_pub = keys->sign_pub;
    out.box_pub = keys->box_pub;
    out.self_sig = keys->self_sig;
  }
  // The filter is the revoked column, not revoked_at inside the JSON, so revoke_device has to
  // write both.
  for (auto& d : records<DeviceInfoV2>(
           "SELECT info FROM devices WHERE user_id = ?1 AND revoked = 0 ORDER BY rowid", user)) {
    if (d.cert) out.devices.push_back(*d.cert);
  }
  out.username = record<UsernameClaimDto>(
      "SELECT username_claim FROM users WHERE id = ?1 AND username_claim IS NOT NULL", user);
  return out;
}

namespace {

// A new device of `user` and its first token.
std::string add_device(SyncServer::State& s, std::string_view user, const NewDeviceDto& d) {
  DeviceInfoV2 info;
  info.id = d.id;
  info.name = d.name;
  info.platform = d.platform;
  info.created_at = s.now();
  info.cert = d.cert;
  // The id and owner are stored as columns as well as the JSON because lookups go by them; revoked
  // is not named, so a new device takes the table's default.
  s.exec("INSERT INTO devices(id, user_id, info) VALUES(?1, ?2, ?3)", d.id, user,
         record_to_json(info));
  std::string token = s.fresh_token();
  s.exec("INSERT INTO tokens(token, device_id) VALUES(?1, ?2)", token, d.id);
  return token;
}

// The token of a device that exists already with this certificate: a repeated enrolment whose
// first answer was lost.
std::optional<std::string> repeated_device(SyncServer::State& s, std::string_view user,
                                           const NewDeviceDto& d) {
  auto info =
      s.record<DeviceInfoV2>("SELECT info FROM devices WHERE id = ?1 AND user_id = ?2", d.id, user);
  // Certificates are compared as serialized text, so a difference in any serialized field makes
  // this a different enrolment and not a repeat.
  if (!info || !info->cert || record_to_json(*info->cert) != record_to_json(d.cert)) {
    return std::nullopt;
  }
  // Tokens come in the order they were issued, expired ones left out. With none left the result is
  // empty and the caller goes on as if the device were new.
  return s.text("SELECT token FROM tokens WHERE device_id = ?1 AND expired = 0 ORDER BY rowid",
                d.id);
}

TokenResponse token_response(std::string token, std::string user, std::string device) {
  TokenResponse t;
  t.token = std::move(token);
  t.user_id = std::move(user);
  t.device_id = std::move(device);
  return t;
}

bool valid_id(std::string_view id) { return check_path_id(id, true); }

}  // namespace

Reply SyncServer::State::create_account(Call& c) {
  auto body = body_of<CreateAccountBody>(c);
  if (!body) return body.error();
  const auto& user = body->user;
  if (!valid_id(user.id) || !valid_id(body->device.id)) {
    return error_reply(400, "bad_request", "bad user or device id");
  }
  c.user = user.id;
  c.device = body->device.id;
  // This runs before the code check on purpose: the first attempt deleted its bootstrap code, so a
  // repeat would otherwise be refused with 403. The same signing key and the same device
  // certificate get the earlier token back; anything else under a known user id is a conflict.
  if (auto stored = record<UserKeysDto>("SELECT keys FROM users WHERE id = ?1", user.id)) {
    if (stored->sign_pub == user.sign_pub) {
      if (auto token = repeated_device(*this, user.id, body->device)) {
        return record_reply(token_response(*token, user.id, body->device.id));
      }
    }
    return error_reply(409, "conflict", "user exists");
  }
  // The query names no user, because device ids are unique across all accounts.
  if (integer("SELECT 1 FROM devices WHERE id = ?1", body->device.id)) {
    return error_reply(409, "conflict", "device exists");
  }
  if (!options.registration_open) {
    bool ok = body->bootstrap_code &&
              integer("SELECT 1 FROM codes WHERE code = ?1 AND kind = 'bootstrap'",
                      *body->bootstrap_code);
    if (!ok) return error_reply(403, "registration_closed", "registration needs a code");
    // The code goes once the conflict checks above have passed, so a request refused there can be
    // sent again with it. While registration is open, a code in the body is neither checked nor
    // used up.
    exec("DELETE FROM codes WHERE code = ?1", *body->bootstrap_code);
  }
  // A missing recovery blob is stored as NULL, which the readers of this column test for with IS
  // NOT NULL.
  exec("INSERT INTO users(id, keys, recovery) VALUES(?1, ?2, ?3)", user.id, record_to_json(user),
       body->recovery ? std::optional(record_to_json(*body->recovery)) : std::nullopt);
  std::string token = add_device(*this, user.id, body->device);
  return record_reply(token_response(token, user.id, body->device.id));
}

// Builds the caller's whole view: keys, devices, memberships, shared documents and username.
// Revoked devices are listed here, unlike in user_keys_of.
Reply SyncServer::State::me(Call& c) {
  MeResponse out;
  if (auto keys = record<UserKeysDto>("SELECT keys FROM users WHERE id = ?1", c.user)) {
    out.user = *keys;
  }
  out.devices =
      records<DeviceInfoV2>("SELECT info FROM devices WHERE user_id = ?1 ORDER BY rowid", c.user);
  // The flag depends on who asks, so it is worked out for each request by comparing with the
  // calling device.
  for (auto& d : out.devices) d.current = d.id == c.device;
  each(
      "SELECT m.space, m.role, s.info FROM members m JOIN spaces s ON s.id = m.space "
      "WHERE m.user_id = ?1 ORDER BY s.rowid",
      [&](Stmt& st) {
        std::string id(st.column_text(0));
        // Returning from the callback skips this row and lets the loop go on. A hidden space
        // vanishes from the answer while its member row stays, and the shares below are filtered
        // the same way.
        if (hidden_spaces.contains(id)) return;
        auto info = from_json_text<SpaceInfo>(st.column_text(2));
        if (!info) return;
        SpaceMembership m;
        m.id = id;
        m.kind = info->kind;
        m.role = std::string(st.column_text(1));
        m.epoch = info->epoch;
        m.state = info->state;
        out.spaces.push_back(std::move(m));
      },
      c.user);
  // These memberships are added as they are, with no look at the spaces table or at hidden_spaces,
  // so the answer can name a space the server does not hold.
  auto [extra, extra_end] = extra_memberships.equal_range(c.user);
  for (; extra != extra_end; ++extra) out.spaces.push_back(extra->second);
  each(
      "SELECT space, share FROM shares WHERE user_id = ?1 ORDER BY space, doc",
      [&](Stmt& st) {
        auto share = from_json_text<DocShareDto>(st.column_text(1));
        if (!share || hidden_spaces.contains(st.column_text(0))) return;
        SharedDoc d;
        d.doc_id = share->doc_id;
        d.space_id = std::string(st.column_text(0));
        d.role = share->role;
        d.added_by = share->added_by;
        d.added_at = share->added_at;
        out.shared.push_back(std::move(d));
      },
      c.user);
  out.username = user_keys_of(c.user).username;
  return record_reply(out);
}

Reply SyncServer::State::get_recovery(Call& c) {
  auto blob = record<RecoveryBlob>(
      "SELECT recovery FROM users WHERE id = ?1 AND recovery IS NOT NULL", c.user);
  if (!blob) return error_reply(404, "not_found", "no recovery blob");
  return record_reply(*blob);
}

Reply SyncServer::State::put_recovery(Call& c) {
  auto body = body_of<RecoveryBlob>(c);
  if (!body) return body.error();
  exec("UPDATE users SET recovery = ?2 WHERE id = ?1", c.user, record_to_json(*body));
  return empty_reply(204);
}

Reply SyncServer::State::create_enroll_code(Call& c) {
  EnrollCodeResponseV2 out;
  out.code = fresh_code();
  // The life is 600,000 ms. live_enroll_code compares strictly, so the code is already refused in
  // the millisecond of expires_at itself.
  out.expires_at = now() + kEnrollCodeLife;
  exec("INSERT INTO codes(code, kind, user_id, expires_at) VALUES(?1, 'enroll', ?2, ?3)", out.code,
       c.user, out.expires_at);
  return record_reply(out);
}

Reply SyncServer::State::recovery_fetch(Call& c) {
  auto body = body_of<UserCodeBody>(c);
  if (!body) return body.error();
  c.user = body->user_id;
  // The code stays for the enrolment that follows.
  if (!live_enroll_code(body->code, body->user_id)) {
    return error_reply(403, "invalid_code", "unknown or expired enrolment code");
  }
  auto keys = record<UserKeysDto>("SELECT keys FROM users WHERE id = ?1", body->user_id);
  auto blob = record<RecoveryBlob>(
      "SELECT recovery FROM users WHERE id = ?1 AND recovery IS NOT NULL", body->user_id);
  if (!keys || !blob) return error_reply(404, "not_found", "no such account or recovery blob");
  RecoveryFetchResponse out;
  out.recovery = *blob;
  out.user = *keys;
  return record_reply(out);
}

Reply SyncServer::State::enroll_device(Call& c) {
  auto body = body_of<EnrollWithCodeBody>(c);
  if (!body) return body.error();
  if (!valid_id(body->device.id)) return error_reply(400, "bad_request", "bad device id");
  c.user = body->user_id;
  c.device = body->device.id;
  // Tried before the code, since the first enrolment deleted it: a repeat with the same
  // certificate gets its token although its code is gone.
  if (auto token = repeated_device(*this, body->user_id, body->device)) {
    return record_reply(token_response(*token, body->user_id, body->device.id));
  }
  if (!live_enroll_code(body->code, body->user_id)) {
    return error_reply(403, "invalid_code", "unknown or expired enrolment code");
  }
  // A device is the user's only with the user's signature: a root secret of another account
  // signs a certificate this one refuses.
  auto keys = record<UserKeysDto>("SELECT keys FROM users WHERE id = ?1", body->user_id);
  if (!keys || !verify_device_cert(device_cert_from_dto(body->device.cert), keys->sign_pub,
                                   std::nullopt, body->user_id)) {
    return error_reply(400, "bad_certificate", "the device certificate is not the user's");
  }
  if (integer("SELECT 1 FROM devices WHERE id = ?1", body->device.id)) {
    return error_reply(409, "conflict", "device exists");
  }
  // Deleted after the last check, so an enrolment refused for its certificate or device id leaves
  // the code usable until it expires.
  exec("DELETE FROM codes WHERE code = ?1", body->code);
  std::string token = add_device(*this, body->user_id, body->device);
  return record_reply(token_response(token, body->user_id, body->device.id));
}

bool SyncServer::State::live_enroll_code(std::string_view code, std::string_view user) {
  auto expires =
      integer("SELECT expires_at FROM codes WHERE code = ?1 AND kind = 'enroll' AND user_id = ?2",
              code, user);
  // An unknown code, one of another user or a bootstrap code finds no row and counts as not live.
  return expires && *expires > now();
}

Reply SyncServer::State::list_devices(Call& c) {
  DeviceListResponseV2 out;
  out.devices =
      records<DeviceInfoV2>("SELECT info FROM devices WHERE user_id = ?1 ORDER BY rowid", c.user);
  for (auto& d : out.devices) d.current = d.id == c.device;
  return record_reply(out);
}

Reply SyncServer::State::revoke_device(Call& c) {
  const auto& id = c.param("device");
  auto info =
      record<DeviceInfoV2>("SELECT info FROM devices WHERE id = ?1 AND user_id = ?2", id, c.user);
  if (!info) return error_reply(404, "not_found", "no such device");
  // The first revocation time is kept, so revoking again answers 204 and changes nothing.
  if (!info->revoked_at) info->revoked_at = now();
  exec("UPDATE devices SET info = ?2, revoked = 1 WHERE id = ?1", id, record_to_json(*info));
  return empty_reply(204);
}

Reply SyncServer::State::rename_device(Call& c) {
  auto body = body_of<DeviceRenameBody>(c);
  if (!body) return body.error();
  const auto& id = c.param("device");
  auto info =
      record<DeviceInfoV2>("SELECT info FROM devices WHERE id = ?1 AND user_id = ?2", id, c.user);
  if (!info) return error_reply(404, "not_found", "no such device");
  info->name = body->name;
  // Without a certificate in the body the stored one stays and just the listed name changes.
  if (body->cert) info->cert = body->cert;
  exec("UPDATE devices SET info = ?2 WHERE id = ?1", id, record_to_json(*info));
  return empty_reply(204);
}

Reply SyncServer::State::user_keys(Call& c) {
  const auto& user = c.param("user");
  if (!integer("SELECT 1 FROM users WHERE id = ?1", user)) {
    return error_reply(404, "not_found", "no such user");
  }
  return record_reply(user_keys_of(user));
}

Reply SyncServer::State::send_inbox(Call& c) {
  auto body = body_of<InboxSendBody>(c);
  if (!body) return body.error();
  const auto& user = c.param("user");
  if (!integer("SELECT 1 FROM users WHERE id = ?1", user)) {
    return error_reply(404, "not_found", "no such user");
  }
  InboxItem item;
  item.from = c.user;
  item.sealed = body->sealed;
  item.at = now();
  // The row id does not exist before the insert, so the item is stored without it and inbox_since
  // fills it in when reading.
  exec("INSERT INTO inbox(user_id, item) VALUES(?1, ?2)", user, record_to_json(item));
  return empty_reply(204);
}

Reply SyncServer::State::inbox_since(Call& c) {
  InboxResponse out;
  // Starting from the caller's own position keeps it in place when nothing is new: after 4, rows 5
  // and 7 give latest 7, and no rows give 4.
  out.latest = c.number("n");
  each(
      "SELECT id, item FROM inbox WHERE user_id = ?1 AND id > ?2 ORDER BY id",
      [&](Stmt& st) {
        auto item = from_json_text<InboxItem>(st.column_text(1));
        if (!item) return;
        item->id = st.column_int64(0);
        out.latest = item->id;
        out.items.push_back(std::move(*item));
      },
      c.user, c.number("n"));
  return record_reply(out);
}

Reply SyncServer::State::set_username(Call& c) {
  auto body = body_of<UsernameClaimBody>(c);
  if (!body) return body.error();
  if (body->claim.user_id != c.user) return error_reply(403, "forbidden", "claim of another user");
  // The column holds the lowercase name, so names differing in case collide, while the claim is
  // stored as it was sent.
  std::string name = lower(body->claim.name);
  // A holder who is the caller passes, which lets a user claim the same name again, for example
  // with other capitals.
  if (auto holder = text("SELECT id FROM users WHERE username = ?1", name);
      holder && *holder != c.user) {
    return error_reply(409, "username_taken", "username taken");
  }
  exec("UPDATE users SET username = ?2, username_claim = ?3 WHERE id = ?1", c.user, name,
       record_to_json(body->claim));
  UsernameResponse out;
  out.claim = body->claim;
  return record_reply(out);
}

Reply SyncServer::State::clear_username(Call& c) {
  exec("UPDATE users SET username = NULL, username_claim = NULL WHERE id = ?1", c.user);
  return record_reply(UsernameResponse{});
}

Reply SyncServer::State::lookup_username(Call& c) {
  // Lowercased as in set_username; otherwise "Ana" would not find the stored "ana".
  auto user = text("SELECT id FROM users WHERE username = ?1", lower(c.param("name")));
  if (!user) return error_reply(404, "not_found", "no such username");
  UserLookupResponse out;
  out.user_id = *user;
  out.keys = user_keys_of(*user);
  return record_reply(out);
}

std::string SyncServer::issue_bootstrap_text() {
  PairingPayload p;
  p.servers = {url()};
  p.fingerprint = pin();
  p.code = fresh_code();
  std::lock_guard lock(state_->mu);
  // A bootstrap code belongs to no user yet and gets the largest time there is as its expiry;
  // create_account looks at the kind and the code alone.
  state_->exec(
      "INSERT INTO codes(code, kind, user_id, expires_at) VALUES(?1, 'bootstrap', NULL, ?2)",
      p.code, INT64_MAX);
  return pairing_build(p);
}

std::string SyncServer::issue_recovery_text(std::string user) {
  PairingPayload p;
  p.servers = {url()};
  p.fingerprint = pin();
  p.code = fresh_code();
  p.user_id = user;
  std::lock_guard lock(state_->mu);
  // The same kind of row as create_enroll_code writes, so the text serves recovery_fetch and then
  // enroll_device. The payload carries the user id because both requests must name the account.
  state_->exec("INSERT INTO codes(code, kind, user_id, expires_at) VALUES(?1, 'enroll', ?2, ?3)",
               p.code, user, state_->now() + kEnrollCodeLife);
  return pairing_build(p);
}

std::optional<RecoveryBlob> SyncServer::recovery_blob(std::string_view user) const {
  std::lock_guard lock(state_->mu);
  return state_->record<RecoveryBlob>(
      "SELECT recovery FROM users WHERE id = ?1 AND recovery IS NOT NULL", user);
}

void SyncServer::set_recovery_blob(std::string_view user, const RecoveryBlob& blob) {
  std::lock_guard lock(state_->mu);
  state_->exec("UPDATE users SET recovery = ?2 WHERE id = ?1", user, record_to_json(blob));
}

}  // namespace vell::testing
