// Every record exchanged with the sync server and other devices, and the records the sync code
// keeps on the device as JSON: each a plain struct with its member table (engine/proto/record).
//
// Read a server answer, a live frame or a stored text with `from_json_text<R>`, opened sealed
// data with `from_json_bytes<R>`; write with the named writer (`change_dto_to_json`) or
// `record_to_json`. Members start at their defaults; an optional member is a std::optional.
// Integers are signed 64-bit everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/record.hpp"
#include "engine/proto/credentials.hpp"

namespace vell {

// DeviceCertDto is declared in credentials.hpp, so only its writer stands here. Like the other
// void writers below, it works on a string the caller owns and gives no error back.
inline void device_cert_dto_to_json(const DeviceCertDto& r, std::string& out) {
  json_write_value(out, r);
}

// The byte and page limits start at 0, which does not mean "no limit". Code that divides by one of
// them or cuts a list to it has to deal with 0 first.
struct ServerInfoV2 {
  std::vector<int64_t> protocols;
  std::string name;
  std::string server_version;
  int64_t max_object_bytes = 0;
  int64_t max_blob_chunk_bytes = 0;
  int64_t max_page_limit = 0;
  bool registration_open = false;
  std::vector<std::string> urls;
  std::map<std::string, std::string> min_client;
  std::optional<std::string> public_url;
  std::string registration;
  int64_t max_change_bytes = 0;
  int64_t max_snapshot_bytes = 0;
  std::optional<std::string> cert_sha256;
  // This has three states: absent, false and true. A bare `if (info.usernames)` only asks whether
  // a value is present, so a received false would pass the test; compare with true or use
  // value_or(false).
  std::optional<bool> usernames;
  // The macro is given the type's name and no members, so a field added above is not by itself
  // proof that the member table carries it.
  VELL_RECORD(ServerInfoV2);
};

// Held by value or inside std::optional in UsernameResponse, UserKeysResponse, MeResponse and
// UsernameClaimBody. Those need a complete type, so this struct must stay above them, and a change
// to it changes all four.
struct UsernameClaimDto {
  std::string name;
  std::string user_id;
  int64_t t = 0;
  std::string sig;
  VELL_RECORD(UsernameClaimDto);
};
inline void username_claim_dto_to_json(const UsernameClaimDto& r, std::string& out) {
  json_write_value(out, r);
}

// The two members are independent: the type allows a time without a claim and a claim without a
// time, so test each on its own.
struct UsernameResponse {
  std::optional<UsernameClaimDto> claim;
  std::optional<int64_t> next_change_at;
  VELL_RECORD(UsernameResponse);
};

struct Mine {
  std::optional<std::string> username;
  std::optional<int64_t> next_change_at;
  // Starts at true, so a default Mine reads as supported with no username. Code that means "not
  // supported" has to set false itself.
  bool supported = true;
  VELL_RECORD(Mine);
};
inline void mine_to_json(const Mine& r, std::string& out) { json_write_value(out, r); }

// The same struct serves a pulled page (ChangesResponseV2), a live frame (EventV2) and a push
// (PushChangesBody). The last three members are optional, so a change can be built before it has
// them.
struct ChangeDto {
  std::string doc;
  std::string actor;
  int64_t ctr = 0;
  int64_t n = 0;
  int64_t kv = 0;
  std::string device;
  std::string data;
  std::string sig;
  // An absent number is distinct from 0 here, while the plain `latest_seq` in ChangesResponseV2
  // has no such empty state. Test for presence before comparing the two.
  std::optional<int64_t> seq;
  std::optional<int64_t> roster_seq;
  std::optional<int64_t> at;
  VELL_RECORD(ChangeDto);
};
inline void change_dto_to_json(const ChangeDto& r, std::string& out) { json_write_value(out, r); }

struct ChangesResponseV2 {
  std::vector<ChangeDto> changes;
  int64_t latest_seq = 0;
  // Starts at false, so a paging loop driven by this flag stops on a default answer instead of
  // asking again forever.
  bool has_more = false;
  VELL_RECORD(ChangesResponseV2);
};

// Repeats the `doc`, `actor` and `ctr` members of ChangeDto, which lets a caller match a result to
// its change by those three values rather than by its position in the list.
struct PushChangeResult {
  std::string doc;
  std::string actor;
  int64_t ctr = 0;
  std::string status;
  std::optional<int64_t> seq;
  std::optional<std::string> code;
  std::optional<std::string> message;
  VELL_RECORD(PushChangeResult);
};

// Nothing in the type ties the length of `results` to the number of changes pushed, so do not
// index one list with a position from the other.
struct PushChangesResponse {
  std::vector<PushChangeResult> results;
  int64_t latest_seq = 0;
  VELL_RECORD(PushChangesResponse);
};

// One flat record stands for every kind of frame. Only `t` is a plain member; a reader looks at it
// first and then tests each optional it needs, because dereferencing an empty std::optional is
// undefined behaviour.
struct EventV2 {
  std::string t;
  std::optional<std::string> space;
  std::optional<int64_t> seq;
  std::optional<ChangeDto> change;
  std::optional<std::string> doc;
  std::optional<std::string> from;
  std::optional<std::string> data;
  // An absent list and an empty list are different values: `docs.has_value()` is true for a list
  // of length 0. Keep the two apart when copying.
  std::optional<std::vector<std::string>> docs;
  std::optional<int64_t> id;
  std::optional<std::string> code;
  std::optional<int64_t> prev;
  VELL_RECORD(EventV2);
};
inline void event_v2_to_json(const EventV2& r, std::string& out) { json_write_value(out, r); }

// Embedded in ShareProof, RosterEntryDto, InviteFetchResponse, JoinRequestDto and
// InviteCreateBody. A member added, renamed or removed here therefore reaches server answers,
// request bodies and roster entries together.
struct InviteRecordDto {
  std::string invite_id;
  std::string space;
  std::optional<std::string> doc;
  std::string role;
  std::string inv_sign_pub;
  int64_t expires = 0;
  // A record built without touching this member says one use. InviteInfo::max_uses starts at 0
  // instead, so the two defaults are not interchangeable.
  int64_t max_uses = 1;
  std::string by;
  std::string sig;
  std::optional<std::string> mode;
  VELL_RECORD(InviteRecordDto);
};
inline void invite_record_dto_to_json(const InviteRecordDto& r, std::string& out) {
  json_write_value(out, r);
}

struct ShareProof {
  int64_t v = 0;
  std::string by;
  std::string sig;
  // The invite and `invite_sig` are separate optionals, and the type accepts one without the
  // other. Code that needs the pair must test both; the same holds for the pair in RosterEntryDto.
  std::optional<InviteRecordDto> invite;
  std::optional<std::string> invite_sig;
  VELL_RECORD(ShareProof);
};
inline void share_proof_to_json(const ShareProof& r, std::string& out) { json_write_value(out, r); }

// Carried by DocInfo, NewDocEntry and MoveDocBody. Its `v` and `epoch` are two separate numbers
// that both start at 0, so a new record needs each set on purpose.
struct KeyRecord {
  int64_t v = 0;
  int64_t epoch = 0;
  std::string wrapped;
  std::optional<std::map<std::string, std::string>> shares;
  // There are two levels to check: whether the map is present, then whether it has the key. Look
  // up with find, since operator[] on a std::map would insert an empty ShareProof for a missing
  // key.
  std::optional<std::map<std::string, ShareProof>> grants;
  VELL_RECORD(KeyRecord);
};
inline void key_record_to_json(const KeyRecord& r, std::string& out) { json_write_value(out, r); }

struct ShareKeyDto {
  int64_t v = 0;
  std::string wrapped;
  VELL_RECORD(ShareKeyDto);
};

struct DocShareDto {
  std::string doc_id;
  std::string user_id;
  std::string role;
  std::string added_by;
  int64_t added_at = 0;
  std::optional<ShareProof> proof;
  VELL_RECORD(DocShareDto);
};
inline void doc_share_dto_to_json(const DocShareDto& r, std::string& out) {
  json_write_value(out, r);
}

struct DocInfo {
  std::string id;
  std::string kind;
  int64_t key_version = 0;
  // A plain vector neither sorts nor removes repeats, so the last element is not certain to have
  // the highest `v`. Search by `v` instead of relying on position.
  std::vector<KeyRecord> wrapped_keys;
  bool deleted = false;
  int64_t seq = 0;
  std::optional<std::string> created_by;
  std::optional<std::string> share_role;
  std::optional<std::vector<ShareKeyDto>> share_keys;
  std::optional<std::vector<DocShareDto>> shares;
  VELL_RECORD(DocInfo);
};

struct DocsResponse {
  std::vector<DocInfo> docs;
  int64_t latest_seq = 0;
  VELL_RECORD(DocsResponse);
};

struct CreateDocsResponse {
  std::vector<std::string> created;
  std::vector<std::string> existing;
  int64_t latest_seq = 0;
  VELL_RECORD(CreateDocsResponse);
};

struct SnapshotDto {
  std::string doc;
  std::string kind;
  int64_t covers_seq = 0;
  int64_t kv = 0;
  std::string device;
  std::string data;
  std::string sig;
  std::optional<int64_t> id;
  std::optional<int64_t> at;
  VELL_RECORD(SnapshotDto);
};
inline void snapshot_dto_to_json(const SnapshotDto& r, std::string& out) {
  json_write_value(out, r);
}

struct SnapshotsResponse {
  std::vector<SnapshotDto> snapshots;
  VELL_RECORD(SnapshotsResponse);
};

struct LegacySnapshotBody {
  std::string title;
  std::string markdown;
  int64_t saved_at = 0;
  std::optional<std::string> device;
  VELL_RECORD(LegacySnapshotBody);
};

struct UserKeysDto {
  std::string id;
  std::string sign_pub;
  std::string box_pub;
  std::string self_sig;
  VELL_RECORD(UserKeysDto);
};
inline void user_keys_dto_to_json(const UserKeysDto& r, std::string& out) {
  json_write_value(out, r);
}

// Has no user id of its own, unlike UserKeysDto. UserLookupResponse, MemberDto and JoinRequestDto
// keep `user_id` beside it, so take the id along when passing the keys on alone.
struct UserKeysResponse {
  std::string sign_pub;
  std::string box_pub;
  std::string self_sig;
  std::vector<DeviceCertDto> devices;
  std::optional<UsernameClaimDto> username;
  VELL_RECORD(UserKeysResponse);
};

struct UserLookupResponse {
  std::string user_id;
  UserKeysResponse keys;
  VELL_RECORD(UserLookupResponse);
};

struct DeviceInfoV2 {
  std::string id;
  std::string name;
  std::string platform;
  int64_t created_at = 0;
  std::optional<int64_t> last_seen_at;
  std::optional<int64_t> revoked_at;
  bool current = false;
  // May be absent, whereas UserKeysResponse::devices holds the certificates directly. Code that
  // goes from this list to certificates has to skip or handle the devices without one.
  std::optional<DeviceCertDto> cert;
  VELL_RECORD(DeviceInfoV2);
};

struct DeviceListResponseV2 {
  std::vector<DeviceInfoV2> devices;
  VELL_RECORD(DeviceListResponseV2);
};

struct SpaceMembership {
  std::string id;
  std::string kind;
  std::string role;
  int64_t epoch = 0;
  // A membership left at its default reads as active. SpaceInfo::state starts with the same text,
  // so change both together or the two records will disagree about an untouched space.
  std::string state = "active";
  VELL_RECORD(SpaceMembership);
};

// `added_by` and `added_at` are optional here but plain in DocShareDto. Filling this record from
// that one is direct; the other way needs a choice for the absent case, since a time of 0 would
// look like a real value.
struct SharedDoc {
  std::string doc_id;
  std::string space_id;
  std::string role;
  std::optional<std::string> added_by;
  std::optional<int64_t> added_at;
  VELL_RECORD(SharedDoc);
};
inline void shared_doc_to_json(const SharedDoc& r, std::string& out) { json_write_value(out, r); }

struct MeResponse {
  UserKeysDto user;
  std::vector<DeviceInfoV2> devices;
  std::vector<SpaceMembership> spaces;
  std::vector<SharedDoc> shared;
  std::optional<UsernameClaimDto> username;
  std::optional<int64_t> username_next_change;
  VELL_RECORD(MeResponse);
};

struct SpaceInfo {
  std::string id;
  std::string kind;
  std::string owner_id;
  int64_t epoch = 0;
  int64_t seq = 0;
  std::string state = "active";
  std::optional<std::string> meta_enc;
  std::optional<std::string> role;
  int64_t created_at = 0;
  VELL_RECORD(SpaceInfo);
};

// `v` starts at 1, while the `v` of KeyRecord and ShareProof starts at 0. A default entry is thus
// version 1 with `n` 0 and empty texts, and it still has to be filled in before use.
struct RosterEntryDto {
  int64_t v = 1;
  std::string space;
  int64_t n = 0;
  std::string prev;
  std::string type;
  std::string target;
  std::optional<std::string> role;
  std::string by;
  int64_t t = 0;
  int64_t epoch = 0;
  std::optional<InviteRecordDto> invite;
  std::optional<std::string> invite_sig;
  std::optional<std::string> profile;
  std::string sig;
  VELL_RECORD(RosterEntryDto);
};
inline void roster_entry_dto_to_json(const RosterEntryDto& r, std::string& out) {
  json_write_value(out, r);
}

// `entries` and `hashes` are two vectors with no shared length rule. Compare their sizes before
// using a position from one in the other.
struct RosterResponse {
  std::vector<RosterEntryDto> entries;
  std::vector<std::string> hashes;
  int64_t latest = 0;
  VELL_RECORD(RosterResponse);
};

struct MemberDto {
  std::string user_id;
  std::string role;
  int64_t added_at = 0;
  std::optional<UserKeysResponse> keys;
  VELL_RECORD(MemberDto);
};

struct MembersResponse {
  std::vector<MemberDto> members;
  VELL_RECORD(MembersResponse);
};

struct EnvelopeDto {
  int64_t epoch = 0;
  std::string wrapped;
  std::optional<std::string> user_id;
  VELL_RECORD(EnvelopeDto);
};
inline void envelope_dto_to_json(const EnvelopeDto& r, std::string& out) {
  json_write_value(out, r);
}

struct ChainLinkDto {
  int64_t epoch = 0;
  std::string wrapped_prev;
  VELL_RECORD(ChainLinkDto);
};
inline void chain_link_dto_to_json(const ChainLinkDto& r, std::string& out) {
  json_write_value(out, r);
}

// The epoch appears at the top, in each envelope and in each chain link, and the type lets them
// differ. Choose an envelope or link by its own `epoch`, not by assuming that it matches the top
// one.
struct SpaceKeysResponse {
  int64_t epoch = 0;
  std::vector<EnvelopeDto> envelopes;
  std::vector<ChainLinkDto> chain;
  VELL_RECORD(SpaceKeysResponse);
};

// With the defaults, `uses` and `max_uses` are both 0, so a test such as `uses >= max_uses`
// already counts the invite as used up. With `max_uses` 3 and `uses` 2, one use is left.
struct InviteInfo {
  std::string id;
  std::string space;
  std::optional<std::string> doc;
  std::string role;
  std::string created_by;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  int64_t max_uses = 0;
  int64_t uses = 0;
  std::optional<int64_t> revoked_at;
  VELL_RECORD(InviteInfo);
};

struct InviteListResponse {
  std::vector<InviteInfo> invites;
  VELL_RECORD(InviteListResponse);
};

struct InviteFetchResponse {
  InviteRecordDto record;
  std::string package_enc;
  std::vector<std::string> server_urls;
  std::optional<int64_t> uses;
  // Three states again: a false that was received and a missing answer both differ from true, and
  // a presence test alone would treat false as revoked.
  std::optional<bool> revoked;
  std::optional<int64_t> roster_latest;
  std::optional<std::string> roster_hash;
  VELL_RECORD(InviteFetchResponse);
};

struct AcceptInviteResponse {
  std::string space_id;
  std::string role;
  std::optional<std::vector<std::string>> docs;
  std::optional<int64_t> roster_latest;
  VELL_RECORD(AcceptInviteResponse);
};

struct InviteCodeInfo {
  std::string invite_id;
  int64_t expires_at = 0;
  VELL_RECORD(InviteCodeInfo);
};

struct InviteCodeResponse {
  std::string invite_id;
  std::string wrapped;
  int64_t expires_at = 0;
  std::vector<std::string> server_urls;
  std::optional<std::string> public_url;
  std::optional<std::string> cert_sha256;
  VELL_RECORD(InviteCodeResponse);
};

// `at` and `t` are separate times. JoinRequestBody sends `t` together with `sig` and `invite_sig`
// and has no `at`, so `t` is the number that belongs with those two values.
struct JoinRequestDto {
  std::string invite_id;
  std::string space_id;
  std::string user_id;
  int64_t at = 0;
  std::string state;
  InviteRecordDto record;
  std::string invite_sig;
  int64_t t = 0;
  std::string sig;
  std::optional<UserKeysResponse> keys;
  std::optional<std::string> decided_by;
  std::optional<int64_t> decided_at;
  VELL_RECORD(JoinRequestDto);
};

struct JoinRequestsResponse {
  std::vector<JoinRequestDto> requests;
  VELL_RECORD(JoinRequestsResponse);
};

struct MyJoinRequestDto {
  std::string invite_id;
  std::string space_id;
  int64_t at = 0;
  std::string state;
  std::optional<int64_t> decided_at;
  VELL_RECORD(MyJoinRequestDto);
};

struct MyJoinRequestsResponse {
  std::vector<MyJoinRequestDto> requests;
  VELL_RECORD(MyJoinRequestsResponse);
};

// Flat like EventV2: only `t`, `from` and `at` are plain, and the rest must be tested before use.
// Notice and QueuedInboxMessage hold it by value, so a change here also reaches stored records.
struct InboxPayload {
  std::string t;
  std::string from;
  int64_t at = 0;
  std::optional<std::string> link;
  std::optional<std::string> space;
  std::optional<std::string> doc;
  std::optional<std::string> block;
  std::optional<std::string> text;
  std::optional<std::string> thread;
  std::optional<std::string> name;
  std::optional<std::string> username;
  std::optional<std::string> request;
  VELL_RECORD(InboxPayload);
};
inline void inbox_payload_to_json(const InboxPayload& r, std::string& out) {
  json_write_value(out, r);
}

struct InboxItem {
  int64_t id = 0;
  std::string from;
  std::string sealed;
  int64_t at = 0;
  VELL_RECORD(InboxItem);
};

struct InboxResponse {
  std::vector<InboxItem> items;
  int64_t latest = 0;
  VELL_RECORD(InboxResponse);
};

struct TokenResponse {
  std::string token;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  VELL_RECORD(TokenResponse);
};

struct EnrollCodeResponseV2 {
  std::string code;
  int64_t expires_at = 0;
  VELL_RECORD(EnrollCodeResponseV2);
};

struct RecoveryBlob {
  int64_t version = 1;
  std::string salt;
  // These three numbers start at 0 although `version` starts at 1, so a blob built by hand must
  // set them. They are signed 64-bit: check the range before narrowing, as 4294967296 becomes 0 in
  // a 32-bit unsigned integer.
  int64_t memory_kib = 0;
  int64_t iterations = 0;
  int64_t parallelism = 0;
  std::string nonce;
  std::string wrapped_key;
  VELL_RECORD(RecoveryBlob);
};
inline void recovery_blob_to_json(const RecoveryBlob& r, std::string& out) {
  json_write_value(out, r);
}

struct RecoveryFetchResponse {
  RecoveryBlob recovery;
  UserKeysDto user;
  std::optional<std::string> legacy_vault_id;
  VELL_RECORD(RecoveryFetchResponse);
};

struct MyAvatar {
  std::optional<std::string> h;
  int64_t at = 0;
  bool pending = false;
  VELL_RECORD(MyAvatar);
};
inline void my_avatar_to_json(const MyAvatar& r, std::string& out) { json_write_value(out, r); }

struct Req {
  std::string request_id;
  std::string space_id;
  std::string user_id;
  std::optional<std::string> username;
  int64_t at = 0;
  std::string role;
  std::string state;
  // Stays false until code sets it, so a request that no one has checked does not read as
  // verified.
  bool verified = false;
  VELL_RECORD(Req);
};
inline void req_to_json(const Req& r, std::string& out) { json_write_value(out, r); }

struct MyReq {
  std::string request_id;
  std::string space_id;
  std::string title;
  int64_t at = 0;
  std::string state;
  VELL_RECORD(MyReq);
};
inline void my_req_to_json(const MyReq& r, std::string& out) { json_write_value(out, r); }

struct Code {
  std::string code;
  int64_t expires_at = 0;
  std::string server;
  VELL_RECORD(Code);
};
inline void code_to_json(const Code& r, std::string& out) { json_write_value(out, r); }

// `from` and `at` exist both here and inside `payload`. The type does not make them equal, so be
// clear which one a piece of code reads.
struct Notice {
  int64_t id = 0;
  std::string from;
  int64_t at = 0;
  InboxPayload payload;
  bool read = false;
  VELL_RECORD(Notice);
};
inline void notice_to_json(const Notice& r, std::string& out) { json_write_value(out, r); }

struct InviteDocKey {
  std::string id;
  int64_t v = 0;
  std::string dk;
  VELL_RECORD(InviteDocKey);
};
inline void invite_doc_key_to_json(const InviteDocKey& r, std::string& out) {
  json_write_value(out, r);
}

// Every member is optional, so a package with nothing in it is a valid value. Reading one without
// an error does not show that it holds a key, a space or documents; test each member used.
struct InvitePackage {
  std::optional<std::string> space;
  std::optional<int64_t> epoch;
  std::optional<std::string> sk;
  std::optional<std::vector<ChainLinkDto>> chain;
  // Holds id, number and key text for each document, unlike InviteCreateBody::docs, which is a
  // list of plain strings.
  std::optional<std::vector<InviteDocKey>> docs;
  std::optional<std::string> by;
  std::optional<std::string> by_sign_pub;
  std::optional<std::string> by_name;
  std::optional<std::string> title;
  std::optional<std::string> icon;
  std::optional<std::string> by_username;
  VELL_RECORD(InvitePackage);
};
inline void invite_package_to_json(const InvitePackage& r, std::string& out) {
  json_write_value(out, r);
}

struct MemberProfile {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> avatar_att;
  VELL_RECORD(MemberProfile);
};
inline void member_profile_to_json(const MemberProfile& r, std::string& out) {
  json_write_value(out, r);
}

struct NewDeviceDto {
  std::string id;
  std::string name;
  std::string platform;
  DeviceCertDto cert;
  VELL_RECORD(NewDeviceDto);
};
inline void new_device_dto_to_json(const NewDeviceDto& r, std::string& out) {
  json_write_value(out, r);
}

// `invite_id` and `invite_auth` are set separately, and the type neither demands the pair nor
// rules out `bootstrap_code` beside them. The caller that fills the body decides the combination.
struct CreateAccountBody {
  std::optional<std::string> bootstrap_code;
  std::optional<std::string> invite_id;
  std::optional<std::string> invite_auth;
  UserKeysDto user;
  NewDeviceDto device;
  std::optional<RecoveryBlob> recovery;
  VELL_RECORD(CreateAccountBody);
};
inline void create_account_body_to_json(const CreateAccountBody& r, std::string& out) {
  json_write_value(out, r);
}

struct EnrollWithCodeBody {
  std::string user_id;
  std::string code;
  NewDeviceDto device;
  VELL_RECORD(EnrollWithCodeBody);
};
inline void enroll_with_code_body_to_json(const EnrollWithCodeBody& r, std::string& out) {
  json_write_value(out, r);
}

struct UserCodeBody {
  std::string user_id;
  std::string code;
  VELL_RECORD(UserCodeBody);
};
inline void user_code_body_to_json(const UserCodeBody& r, std::string& out) {
  json_write_value(out, r);
}

struct DeviceRenameBody {
  std::string name;
  std::optional<DeviceCertDto> cert;
  VELL_RECORD(DeviceRenameBody);
};
inline void device_rename_body_to_json(const DeviceRenameBody& r, std::string& out) {
  json_write_value(out, r);
}

struct UsernameClaimBody {
  UsernameClaimDto claim;
  VELL_RECORD(UsernameClaimBody);
};
inline void username_claim_body_to_json(const UsernameClaimBody& r, std::string& out) {
  json_write_value(out, r);
}

// The roster entry and the envelope are plain members, so they exist even when nobody filled them:
// the body then carries an entry with `v` 1, `n` 0 and empty texts instead of leaving it out.
struct CreateSpaceBody {
  std::string id;
  std::string kind;
  RosterEntryDto roster_genesis;
  EnvelopeDto envelope;
  std::optional<std::string> meta_enc;
  VELL_RECORD(CreateSpaceBody);
};
inline void create_space_body_to_json(const CreateSpaceBody& r, std::string& out) {
  json_write_value(out, r);
}

struct SpaceMetaBody {
  std::string meta_enc;
  VELL_RECORD(SpaceMetaBody);
};
inline void space_meta_body_to_json(const SpaceMetaBody& r, std::string& out) {
  json_write_value(out, r);
}

struct RotateKeysBody {
  int64_t epoch = 0;
  // A single text here, while SpaceKeysResponse and InvitePackage hold a list of ChainLinkDto
  // under the same name. The two forms cannot be assigned to each other.
  std::string chain;
  // One value per key. Emplacing a key a second time keeps the first value, while operator[] with
  // assignment replaces it, so the way the map is filled decides which one is sent.
  std::map<std::string, std::string> envelopes;
  std::vector<RosterEntryDto> roster_entries;
  VELL_RECORD(RotateKeysBody);
};
inline void rotate_keys_body_to_json(const RotateKeysBody& r, std::string& out) {
  json_write_value(out, r);
}

struct NewDocEntry {
  std::string id;
  std::string kind;
  KeyRecord key_record;
  VELL_RECORD(NewDocEntry);
};
inline void new_doc_entry_to_json(const NewDocEntry& r, std::string& out) {
  json_write_value(out, r);
}

struct CreateDocsBody {
  std::vector<NewDocEntry> docs;
  VELL_RECORD(CreateDocsBody);
};
inline void create_docs_body_to_json(const CreateDocsBody& r, std::string& out) {
  json_write_value(out, r);
}

// The key record for the move is always present, while `previous` may be absent or an empty list,
// which are two different values.
struct MoveDocBody {
  std::string to_space;
  KeyRecord key_record;
  std::optional<std::vector<KeyRecord>> previous;
  VELL_RECORD(MoveDocBody);
};
inline void move_doc_body_to_json(const MoveDocBody& r, std::string& out) {
  json_write_value(out, r);
}

struct GrantEntry {
  std::string doc_id;
  std::string user_id;
  std::string role;
  std::map<std::string, std::string> envelopes;
  std::optional<ShareProof> proof;
  VELL_RECORD(GrantEntry);
};
inline void grant_entry_to_json(const GrantEntry& r, std::string& out) { json_write_value(out, r); }

struct GrantsBody {
  std::vector<GrantEntry> grants;
  VELL_RECORD(GrantsBody);
};
inline void grants_body_to_json(const GrantsBody& r, std::string& out) { json_write_value(out, r); }

struct PushChangesBody {
  std::vector<ChangeDto> changes;
  VELL_RECORD(PushChangesBody);
};
inline void push_changes_body_to_json(const PushChangesBody& r, std::string& out) {
  json_write_value(out, r);
}

struct BlobRefEntry {
  std::string doc;
  std::vector<std::string> blobs;
  VELL_RECORD(BlobRefEntry);
};
inline void blob_ref_entry_to_json(const BlobRefEntry& r, std::string& out) {
  json_write_value(out, r);
}

struct BlobRefsBody {
  std::vector<BlobRefEntry> refs;
  VELL_RECORD(BlobRefsBody);
};
inline void blob_refs_body_to_json(const BlobRefsBody& r, std::string& out) {
  json_write_value(out, r);
}

struct InboxSendBody {
  std::string sealed;
  std::optional<std::string> invite_id;
  VELL_RECORD(InboxSendBody);
};
inline void inbox_send_body_to_json(const InboxSendBody& r, std::string& out) {
  json_write_value(out, r);
}

struct InviteCreateBody {
  InviteRecordDto record;
  std::string auth_hash;
  std::string package_enc;
  std::optional<std::vector<std::string>> docs;
  VELL_RECORD(InviteCreateBody);
};
inline void invite_create_body_to_json(const InviteCreateBody& r, std::string& out) {
  json_write_value(out, r);
}

struct InviteCodeBody {
  std::string code_id;
  std::string wrapped;
  int64_t expires_at = 0;
  VELL_RECORD(InviteCodeBody);
};
inline void invite_code_body_to_json(const InviteCodeBody& r, std::string& out) {
  json_write_value(out, r);
}

struct ShareAcceptDto {
  std::string doc_id;
  std::string user_id;
  std::string invite_sig;
  VELL_RECORD(ShareAcceptDto);
};
inline void share_accept_dto_to_json(const ShareAcceptDto& r, std::string& out) {
  json_write_value(out, r);
}

struct DocEnvelopeDto {
  std::string doc_id;
  int64_t v = 0;
  std::string wrapped;
  std::optional<ShareProof> proof;
  VELL_RECORD(DocEnvelopeDto);
};
inline void doc_envelope_dto_to_json(const DocEnvelopeDto& r, std::string& out) {
  json_write_value(out, r);
}

// All but `invite_auth` is optional. `roster_entry` and `envelope` have the types that
// CreateSpaceBody uses for a space, while `share_accept` and each of `doc_envelopes` name a
// document. The type does not stop a mixture, so the builder must choose.
struct AcceptInviteBody {
  std::string invite_auth;
  std::optional<RosterEntryDto> roster_entry;
  std::optional<ShareAcceptDto> share_accept;
  std::optional<EnvelopeDto> envelope;
  std::optional<std::vector<DocEnvelopeDto>> doc_envelopes;
  VELL_RECORD(AcceptInviteBody);
};
inline void accept_invite_body_to_json(const AcceptInviteBody& r, std::string& out) {
  json_write_value(out, r);
}

struct JoinRequestBody {
  std::string invite_auth;
  std::string invite_sig;
  int64_t t = 0;
  std::string sig;
  VELL_RECORD(JoinRequestBody);
};
inline void join_request_body_to_json(const JoinRequestBody& r, std::string& out) {
  json_write_value(out, r);
}

struct DecideRequestBody {
  std::string invite_id;
  // The default is a refusal: a body whose caller forgets this member does not approve anyone.
  bool approve = false;
  std::optional<std::string> grant_invite_id;
  VELL_RECORD(DecideRequestBody);
};
inline void decide_request_body_to_json(const DecideRequestBody& r, std::string& out) {
  json_write_value(out, r);
}

// The plaintext that is sealed to an inbox message's recipient.
inline std::string inbox_payload_to_json_bytes(const InboxPayload& payload) {
  // Returns the text as a new string, unlike inbox_payload_to_json, which works on the caller's.
  // The result is still readable; sealing comes next, and only the sealed form belongs in
  // InboxSendBody::sealed.
  return record_to_json(payload);
}

// A message waiting to be sent, stored under a `sync2.inbox.out.` key as the array of exactly
// the recipient's user id and the payload; no object form.
struct QueuedInboxMessage {
  // This struct has no VELL_RECORD, so it goes through its own pair of functions below. Recipient
  // comes first and payload second in the stored array; swapping them would make messages already
  // waiting on a device unreadable. The defaulted comparison needs InboxPayload to be comparable
  // too.
  std::string recipient;
  InboxPayload payload;
  friend bool operator==(const QueuedInboxMessage&, const QueuedInboxMessage&) = default;
};
// Failure comes back as a JsonError in the std::expected, not as a message with empty fields. Test
// the result before dereferencing it.
std::expected<QueuedInboxMessage, JsonError> queued_inbox_message_from_json(std::string_view text);
std::string queued_inbox_message_to_json(const QueuedInboxMessage& message);

// The view does not own its bytes, so the buffer must live through the call. Check the result
// before taking the blob from it.
std::expected<RecoveryBlob, JsonError> recovery_blob_from_json_bytes(std::string_view bytes);

// ---- Messages the device sends on the live connection -------------------------------------

// The documents the device watches, in byte order, repeats removed, at most the first 64.
inline constexpr size_t kMaxSubscribedDocs = 64;
// Takes the list by value, so a caller that copies it in keeps its own order and repeats. With 70
// distinct ids, the six that sort last are left out. The result is an EventV2, which
// event_v2_to_json turns into text.
EventV2 sub_event(std::vector<std::string> docs);
// One local change; `id` pairs it with the server's ack or nack.
EventV2 push_event(int64_t id, std::string space, ChangeDto change);
EventV2 presence_event(std::string doc, std::string data);

}  // namespace vell
