// One request operation per endpoint of the sync server, from one table of endpoint
// descriptions: method, path template, how the request is authorised, whether it may be
// repeated, and (in the type) the body record and the answer record.
//
// Path templates name their parameters, and the name says how a value is written:
//   {space} {doc} {user} {device} {invite} {request} {k}  identifiers, checked by
//                                                         `check_path_id`, inserted unchanged
//   {ids} {kinds}                                         lists of such identifiers joined by
//                                                         ","; an empty list drops its query item
//   {name} {code} {blob}                                  free text, `percent_encode_segment`
//   {n} {m} {chunk}                                       signed 64-bit integers in decimal
// A refused identifier ends the operation with `Internal` before anything is sent.
//
// Every operation serialises its body and builds its path when it is called, so the arguments
// are only borrowed for the call itself; the returned awaitable owns all it needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/proto/records.hpp"
#include "engine/sync/transport.hpp"
#include "engine/sync/transport_request.hpp"

namespace vell {

// ---- the table ------------------------------------------------------------------------------

enum class EndpointAuth : uint8_t {
  // A credential passed for such an endpoint is dropped by `build_endpoint_request`.
  None,        // no "Authorization" header
  // The credential goes into the request's `token` field, not into its header list.
  Bearer,      // "Authorization: Bearer {token}"
  // Used by `fetch_invite` alone; accepting an invitation or asking to join through it needs the
  // bearer token.
  InviteAuth,  // "X-VellNote-Invite-Auth: {invite auth}", no "Authorization"
};

// The views point into string literals in the table below. A description made elsewhere must keep
// its text alive until `build_endpoint_request` has copied the method and expanded the path.
struct EndpointDesc {
  std::string_view name;
  std::string_view method;
  std::string_view path;  // template, see above
  EndpointAuth auth;
  bool retryable;
};

// Body and answer markers besides records.
struct NoBody {};
// `call_endpoint` rejects this body at compile time; the upload has its own function that takes
// the bytes by value.
struct RawChunk {};       // the body is the chunk's raw bytes
// The caller sees `void`: success or a `SyncError`, with nothing to parse.
struct NoContent {};      // any 2xx is success, the body is never read
// The caller sees `bool`. A 204 would be an error here, unlike with `NoContent`, because only the
// two listed statuses answer the question.
struct ChunkPresence {};  // 200 present, 404 absent, the body never read
// The caller sees `std::string`, filled with the bytes as they are and not run through the JSON
// reader.
struct ChunkBytes {};     // the whole 2xx body, at most `kBlobChunkCap` bytes

// The two type parameters carry no data; they let `call_endpoint` choose the body's form and the
// answer's reader. A body record of another type than `Body` does not compile, so a table entry
// and its operation cannot drift apart unnoticed.
template <class Body, class Answer>
struct Endpoint {
  EndpointDesc desc;
};

namespace endpoint {
using A = EndpointAuth;
// Accounts, devices, users, inbox.
inline constexpr Endpoint<CreateAccountBody, TokenResponse> create_account{
    {"api_create_account", "POST", "/v2/accounts", A::None, false}};
// The last field is handed to the request loop as `retryable`. Every GET, HEAD, DELETE and PATCH
// entry in this table sets it; POST and PUT entries have to be looked at one by one.
inline constexpr Endpoint<NoBody, MeResponse> me{{"api_me", "GET", "/v2/me", A::Bearer, true}};
inline constexpr Endpoint<NoBody, RecoveryBlob> get_recovery{
    {"api_get_recovery", "GET", "/v2/me/recovery", A::Bearer, true}};
// The same record type is read by `get_recovery` and written here, so a change to its JSON form
// touches both directions.
inline constexpr Endpoint<RecoveryBlob, NoContent> put_recovery{
    {"api_put_recovery", "PUT", "/v2/me/recovery", A::Bearer, true}};
// A POST without a body: `NoBody` leaves the request's body empty rather than sending an empty
// JSON object. It is not retryable, because a lost answer does not tell whether the server has
// already acted.
inline constexpr Endpoint<NoBody, EnrollCodeResponseV2> create_enroll_code{
    {"api_create_enroll_code", "POST", "/v2/devices/enroll-codes", A::Bearer, false}};
// A POST that may be repeated, unlike the enrolment below. Neither sends a token; what the server
// needs to know stands in the body record.
inline constexpr Endpoint<UserCodeBody, RecoveryFetchResponse> recovery_fetch{
    {"api_recovery_fetch", "POST", "/v2/devices/recovery", A::None, true}};
// Answers with the same `TokenResponse` as `create_account`, and like it is neither authorised by
// a token nor retryable.
inline constexpr Endpoint<EnrollWithCodeBody, TokenResponse> enroll_device{
    {"api_enroll_device", "POST", "/v2/devices/enroll", A::None, false}};
inline constexpr Endpoint<NoBody, DeviceListResponseV2> list_devices{
    {"api_list_devices", "GET", "/v2/devices", A::Bearer, true}};
// The device identifier is inserted unencoded, so one that fails `check_path_id` ends the call
// before a request leaves.
inline constexpr Endpoint<NoBody, NoContent> revoke_device{
    {"api_revoke_device", "DELETE", "/v2/devices/{device}", A::Bearer, true}};
inline constexpr Endpoint<DeviceRenameBody, NoContent> rename_device{
    {"api_rename_device", "PATCH", "/v2/devices/{device}", A::Bearer, true}};
inline constexpr Endpoint<NoBody, UserKeysResponse> user_keys{
    {"api_user_keys", "GET", "/v2/users/{user}/keys", A::Bearer, true}};
inline constexpr Endpoint<InboxSendBody, NoContent> send_inbox{
    {"api_send_inbox", "POST", "/v2/users/{user}/inbox", A::Bearer, false}};
// An integer item is written even when it is zero: 0 gives "/v2/me/inbox?since=0". Only an empty
// list removes an item from the query.
inline constexpr Endpoint<NoBody, InboxResponse> inbox_since{
    {"api_inbox_since", "GET", "/v2/me/inbox?since={n}", A::Bearer, true}};
inline constexpr Endpoint<UsernameClaimBody, UsernameResponse> set_username{
    {"api_set_username", "PUT", "/v2/me/username", A::Bearer, true}};
// A DELETE whose answer is a record, so the body is read and parsed; the other DELETE entries use
// `NoContent`.
inline constexpr Endpoint<NoBody, UsernameResponse> clear_username{
    {"api_clear_username", "DELETE", "/v2/me/username", A::Bearer, true}};
// {name} is free text: it is percent-encoded and never refused for its content, as an identifier
// would be.
inline constexpr Endpoint<NoBody, UserLookupResponse> lookup_username{
    {"api_lookup_username", "GET", "/v2/usernames/{name}", A::Bearer, true}};
// Spaces, rosters, keys, members, invitations, join requests.
inline constexpr Endpoint<CreateSpaceBody, SpaceInfo> create_space{
    {"api_create_space", "POST", "/v2/spaces", A::Bearer, true}};
inline constexpr Endpoint<SpaceMetaBody, NoContent> set_space_meta{
    {"api_set_space_meta", "PATCH", "/v2/spaces/{space}", A::Bearer, true}};
inline constexpr Endpoint<NoBody, NoContent> delete_space{
    {"api_delete_space", "DELETE", "/v2/spaces/{space}", A::Bearer, true}};
inline constexpr Endpoint<NoBody, RosterResponse> roster{
    {"api_roster", "GET", "/v2/spaces/{space}/roster?since={n}", A::Bearer, true}};
// Shares its path with the GET above, without the query, and yields the same `RosterResponse`. It
// is not retryable, so the caller has to deal with an append whose outcome is unknown.
inline constexpr Endpoint<RosterEntryDto, RosterResponse> append_roster{
    {"api_append_roster", "POST", "/v2/spaces/{space}/roster", A::Bearer, false}};
inline constexpr Endpoint<NoBody, SpaceKeysResponse> space_keys{
    {"api_space_keys", "GET", "/v2/spaces/{space}/keys", A::Bearer, true}};
// Not retryable, though the answer has the same type as that of `space_keys`.
inline constexpr Endpoint<RotateKeysBody, SpaceKeysResponse> rotate_space_keys{
    {"api_rotate_space_keys", "POST", "/v2/spaces/{space}/keys/rotate", A::Bearer, false}};
inline constexpr Endpoint<NoBody, MembersResponse> members{
    {"api_members", "GET", "/v2/spaces/{space}/members", A::Bearer, true}};
// Not retryable, while `create_invite_code` below is. The flag belongs to the single entry and
// does not follow from the method or from a similar path.
inline constexpr Endpoint<InviteCreateBody, InviteInfo> create_invite{
    {"api_create_invite", "POST", "/v2/spaces/{space}/invites", A::Bearer, false}};
inline constexpr Endpoint<NoBody, InviteListResponse> space_invites{
    {"api_space_invites", "GET", "/v2/spaces/{space}/invites", A::Bearer, true}};
inline constexpr Endpoint<NoBody, NoContent> revoke_invite{
    {"api_revoke_invite", "DELETE", "/v2/spaces/{space}/invites/{invite}", A::Bearer, true}};
inline constexpr Endpoint<InviteCodeBody, InviteCodeInfo> create_invite_code{
    {"api_create_invite_code", "POST", "/v2/spaces/{space}/invites/{invite}/code", A::Bearer,
     true}};
// The code is free text in the path, percent-encoded, and the lookup works without a token.
inline constexpr Endpoint<NoBody, InviteCodeResponse> resolve_invite_code{
    {"api_resolve_invite_code", "GET", "/v2/invite-codes/{code}", A::None, true}};
// The only entry whose credential travels in the invitation header. The operation must pass the
// invitation auth where the others pass the bearer token, and the types do not tell the two
// strings apart.
inline constexpr Endpoint<NoBody, InviteFetchResponse> fetch_invite{
    {"api_fetch_invite", "GET", "/v2/invites/{invite}", A::InviteAuth, true}};
// Has the invitation in its path but is authorised by the account's token, and is not retryable,
// unlike the join request below.
inline constexpr Endpoint<AcceptInviteBody, AcceptInviteResponse> accept_invite{
    {"api_accept_invite", "POST", "/v2/invites/{invite}/accept", A::Bearer, false}};
inline constexpr Endpoint<JoinRequestBody, MyJoinRequestDto> send_join_request{
    {"api_send_join_request", "POST", "/v2/invites/{invite}/requests", A::Bearer, true}};
inline constexpr Endpoint<NoBody, JoinRequestsResponse> space_requests{
    {"api_space_requests", "GET", "/v2/spaces/{space}/requests", A::Bearer, true}};
inline constexpr Endpoint<DecideRequestBody, NoContent> decide_request{
    {"api_decide_request", "POST", "/v2/spaces/{space}/requests/{request}", A::Bearer, true}};
inline constexpr Endpoint<NoBody, MyJoinRequestsResponse> my_requests{
    {"api_my_requests", "GET", "/v2/me/requests", A::Bearer, true}};
// Documents, changes, snapshots, shares, blobs. Grants name their documents in the body, so
// they go to the space's shares, never to one document's.
inline constexpr Endpoint<NoBody, DocsResponse> docs_since{
    {"api_docs_since", "GET", "/v2/spaces/{space}/docs?since={n}", A::Bearer, true}};
inline constexpr Endpoint<CreateDocsBody, CreateDocsResponse> create_docs{
    {"api_create_docs", "POST", "/v2/spaces/{space}/docs", A::Bearer, true}};
inline constexpr Endpoint<KeyRecord, NoContent> upload_doc_key{
    {"api_upload_doc_key", "POST", "/v2/spaces/{space}/docs/{doc}/keys", A::Bearer, true}};
inline constexpr Endpoint<NoBody, NoContent> delete_doc{
    {"api_delete_doc", "DELETE", "/v2/spaces/{space}/docs/{doc}", A::Bearer, true}};
// The only non-retryable entry among those for changing documents, their keys and their shares.
inline constexpr Endpoint<MoveDocBody, DocInfo> move_doc{
    {"api_move_doc", "POST", "/v2/spaces/{space}/docs/{doc}/move", A::Bearer, false}};
inline constexpr Endpoint<GrantsBody, NoContent> grant_shares{
    {"api_grant_shares", "POST", "/v2/spaces/{space}/shares", A::Bearer, true}};
inline constexpr Endpoint<NoBody, NoContent> unshare_doc{
    {"api_unshare_doc", "DELETE", "/v2/spaces/{space}/docs/{doc}/shares/{user}", A::Bearer, true}};
inline constexpr Endpoint<BlobRefsBody, NoContent> put_blob_refs{
    {"api_put_blob_refs", "PUT", "/v2/spaces/{space}/blob-refs", A::Bearer, true}};
// Arguments fill {n} and {m} by position, not by name: 40 and then 100 give "?since=40&limit=100".
// Both are integers, so exchanging them compiles and passes every check.
inline constexpr Endpoint<NoBody, ChangesResponseV2> changes_since{
    {"api_changes_since", "GET", "/v2/spaces/{space}/changes?since={n}&limit={m}", A::Bearer,
     true}};
inline constexpr Endpoint<PushChangesBody, PushChangesResponse> push_changes{
    {"api_push_changes", "POST", "/v2/spaces/{space}/changes", A::Bearer, true}};
// {ids} is a list and {k} a single kind. Without documents the first item disappears and the kind
// moves up behind the "?".
inline constexpr Endpoint<NoBody, SnapshotsResponse> space_snapshots{
    {"api_space_snapshots", "GET", "/v2/spaces/{space}/snapshots?docs={ids}&kind={k}", A::Bearer,
     true}};
// The query item is called "kind" as above, but {kinds} takes a list here. An empty list leaves no
// query at all, not "?kind=".
inline constexpr Endpoint<NoBody, SnapshotsResponse> doc_snapshots{
    {"api_doc_snapshots", "GET", "/v2/spaces/{space}/docs/{doc}/snapshots?kind={kinds}",
     A::Bearer, true}};
// The one PUT in the table that is not retryable. The body and the answer are the same record
// type.
inline constexpr Endpoint<SnapshotDto, SnapshotDto> put_doc_snapshot{
    {"api_put_doc_snapshot", "PUT", "/v2/spaces/{space}/docs/{doc}/snapshots", A::Bearer, false}};
// {space} is checked as an identifier, but {blob} is percent-encoded as text and {chunk} is a
// decimal number. The three chunk entries share this path and differ by method.
inline constexpr Endpoint<NoBody, ChunkPresence> blob_chunk_exists{
    {"api_blob_chunk_exists", "HEAD", "/v2/spaces/{space}/blobs/{blob}/{chunk}", A::Bearer, true}};
// May be repeated: each attempt sends the same shared bytes to the same path.
inline constexpr Endpoint<RawChunk, NoContent> upload_blob_chunk{
    {"api_upload_blob_chunk", "PUT", "/v2/spaces/{space}/blobs/{blob}/{chunk}", A::Bearer, true}};
inline constexpr Endpoint<NoBody, ChunkBytes> download_blob{
    {"api_download_blob", "GET", "/v2/spaces/{space}/blobs/{blob}/{chunk}", A::Bearer, true}};
}  // namespace endpoint

// ---- building and running one request -------------------------------------------------------

// One path parameter: an identifier or free text, an integer, or a list of identifiers.
using PathArg = std::variant<std::string_view, int64_t, std::span<const std::string>>;

// The path and query of a template with its parameters in order; `Internal` for a refused
// identifier (or a template and arguments that do not fit together).
SyncResult<std::string> expand_endpoint_path(std::string_view tmpl,
                                             std::initializer_list<PathArg> args);

// The whole request: path, authorisation, body; `credential` is the token or the invitation
// auth as the endpoint's `auth` says.
SyncResult<RequestSpec> build_endpoint_request(const EndpointDesc& desc, TransportPtr transport,
                                               std::optional<std::string> credential,
                                               std::initializer_list<PathArg> args,
                                               RequestBody body);

// These coroutines start only when awaited, so a request that failed to build gives its error
// then, not at the call. They take the result by value because the caller's locals are gone by
// that time.
boost::asio::awaitable<SyncResult<bool>> run_chunk_presence(SyncResult<RequestSpec> spec);
boost::asio::awaitable<SyncResult<std::string>> run_chunk_bytes(SyncResult<RequestSpec> spec);
boost::asio::awaitable<SyncResult<void>> run_no_content(SyncResult<RequestSpec> spec);

// For answers that are JSON records. `R` has to be readable by `from_json_text`; the marker types
// never get here, as `call_endpoint` sends them to the three coroutines above.
template <class R>
boost::asio::awaitable<SyncResult<R>> run_record(SyncResult<RequestSpec> spec) {
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  // A named local rather than a temporary, so it lives in the coroutine's frame for the whole
  // request.
  auto reader = [](std::string_view text) { return from_json_text<R>(text); };
  auto result = co_await send_request<R>(std::move(*spec), reader);
  co_return result;
}

namespace detail {
// Turns the table's answer type into what a caller receives. A record stands for itself; each
// marker needs a specialisation, or the marker type itself would appear in the operation's result.
template <class A>
struct AnswerOf {
  using type = A;
};
// Has to agree with `run_no_content`, whose awaitable `call_endpoint` returns for this marker.
template <>
struct AnswerOf<NoContent> {
  using type = void;
};
// Pairs with `run_chunk_presence`: true for 200, false for 404.
template <>
struct AnswerOf<ChunkPresence> {
  using type = bool;
};
// Pairs with `run_chunk_bytes`, which yields the body itself.
template <>
struct AnswerOf<ChunkBytes> {
  using type = std::string;
};
}  // namespace detail

// Spares callers the `typename` and the nested name. `call_endpoint` builds its return type from
// it, so a marker handled there without a matching specialisation fails to compile.
template <class A>
using AnswerOf = typename detail::AnswerOf<A>::type;

// Builds the request now and returns the awaitable that runs it.
template <class B, class A>
boost::asio::awaitable<SyncResult<AnswerOf<A>>> call_endpoint(
    const Endpoint<B, A>& e, TransportPtr transport, std::optional<std::string> credential,
    std::initializer_list<PathArg> args, const B* body = nullptr) {
  // This function must stay an ordinary one. As a coroutine it would run nothing before the first
  // await, when the argument list and the text its views point to may be gone. The body stays
  // `monostate` for `NoBody`.
  RequestBody rb;
  if constexpr (std::is_same_v<B, RawChunk>) {
    // The condition depends on `B`, so it fires only when someone really passes a `RawChunk`
    // endpoint, not when the template is merely parsed.
    static_assert(!std::is_same_v<B, RawChunk>, "a raw chunk goes through call_chunk_upload");
  } else if constexpr (!std::is_same_v<B, NoBody>) {
    // Dereferences `body` without a test: an endpoint with a body record needs the pointer, and
    // the null default is meant for `NoBody` alone. The record is turned into text here, so it may
    // change or vanish after the call.
    rb = JsonBytes{json_body(*body)};
  }
  // Runs even when it ends in an error; the result is passed on as it is, and the awaitable chosen
  // below reports it.
  auto spec = build_endpoint_request(e.desc, std::move(transport), std::move(credential), args,
                                     std::move(rb));
  // Exactly one branch is compiled for each endpoint, so their different return types do not
  // clash. A new marker needs a branch here, or it falls through to the JSON reader.
  if constexpr (std::is_same_v<A, NoContent>) {
    return run_no_content(std::move(spec));
  } else if constexpr (std::is_same_v<A, ChunkPresence>) {
    return run_chunk_presence(std::move(spec));
  } else if constexpr (std::is_same_v<A, ChunkBytes>) {
    return run_chunk_bytes(std::move(spec));
  } else {
    return run_record<A>(std::move(spec));
  }
}

// ---- the operations -------------------------------------------------------------------------
// Arguments: the transport, the bearer token where the endpoint uses one, the path parameters
// in path order, the body record.

using ApiDone = boost::asio::awaitable<SyncResult<void>>;
// With `void` this is the same type as `ApiDone`.
template <class R>
using ApiResult = boost::asio::awaitable<SyncResult<R>>;
using Ids = std::span<const std::string>;

// There is no account yet to authorise, so the credential is `nullopt`. The address of `b` is
// enough, because the record is serialised before this returns.
inline ApiResult<TokenResponse> api_create_account(TransportPtr t, const CreateAccountBody& b) {
  return call_endpoint(endpoint::create_account, std::move(t), std::nullopt, {}, &b);
}
inline ApiResult<MeResponse> api_me(TransportPtr t, std::string token) {
  return call_endpoint(endpoint::me, std::move(t), std::move(token), {});
}
inline ApiResult<RecoveryBlob> api_get_recovery(TransportPtr t, std::string token) {
  return call_endpoint(endpoint::get_recovery, std::move(t), std::move(token), {});
}
// Gives no record back; a caller who wants the stored state has to ask with `api_get_recovery`.
inline ApiDone api_put_recovery(TransportPtr t, std::string token, const RecoveryBlob& b) {
  return call_endpoint(endpoint::put_recovery, std::move(t), std::move(token), {}, &b);
}
// No body pointer is passed; for a `NoBody` endpoint the null default is never dereferenced.
inline ApiResult<EnrollCodeResponseV2> api_create_enroll_code(TransportPtr t, std::string token) {
  return call_endpoint(endpoint::create_enroll_code, std::move(t), std::move(token), {});
}
inline ApiResult<RecoveryFetchResponse> api_recovery_fetch(TransportPtr t, const UserCodeBody& b) {
  return call_endpoint(endpoint::recovery_fetch, std::move(t), std::nullopt, {}, &b);
}
// The token comes back in the answer, so none is taken here. The request loop is told not to
// repeat it, and a caller who does so after a network error may enrol twice.
inline ApiResult<TokenResponse> api_enroll_device(TransportPtr t, const EnrollWithCodeBody& b) {
  return call_endpoint(endpoint::enroll_device, std::move(t), std::nullopt, {}, &b);
}
inline ApiResult<DeviceListResponseV2> api_list_devices(TransportPtr t, std::string token) {
  return call_endpoint(endpoint::list_devices, std::move(t), std::move(token), {});
}
// The view need only last for this call: the identifier is copied into the path before the
// awaitable exists.
inline ApiDone api_revoke_device(TransportPtr t, std::string token, std::string_view device) {
  return call_endpoint(endpoint::revoke_device, std::move(t), std::move(token), {device});
}
inline ApiDone api_rename_device(TransportPtr t, std::string token, std::string_view device,
                                   const DeviceRenameBody& b) {
  return call_endpoint(endpoint::rename_device, std::move(t), std::move(token), {device}, &b);
}
inline ApiResult<UserKeysResponse> api_user_keys(TransportPtr t, std::string token,
                                                 std::string_view user) {
  return call_endpoint(endpoint::user_keys, std::move(t), std::move(token), {user});
}
inline ApiDone api_send_inbox(TransportPtr t, std::string token, std::string_view user,
                                const InboxSendBody& b) {
  return call_endpoint(endpoint::send_inbox, std::move(t), std::move(token), {user}, &b);
}
// `since` is not checked for its range: -1 is sent as "since=-1" and left to the server to judge.
inline ApiResult<InboxResponse> api_inbox_since(TransportPtr t, std::string token, int64_t since) {
  return call_endpoint(endpoint::inbox_since, std::move(t), std::move(token), {since});
}
inline ApiResult<UsernameResponse> api_set_username(TransportPtr t, std::string token,
                                                    const UsernameClaimBody& b) {
  return call_endpoint(endpoint::set_username, std::move(t), std::move(token), {}, &b);
}
inline ApiResult<UsernameResponse> api_clear_username(TransportPtr t, std::string token) {
  return call_endpoint(endpoint::clear_username, std::move(t), std::move(token), {});
}
// Takes the name as it is. Encoding happens in the template expansion, so a caller who encodes it
// first gets its "%" signs encoded again.
inline ApiResult<UserLookupResponse> api_lookup_username(TransportPtr t, std::string token,
                                                         std::string_view name) {
  return call_endpoint(endpoint::lookup_username, std::move(t), std::move(token), {name});
}

inline ApiResult<SpaceInfo> api_create_space(TransportPtr t, std::string token,
                                             const CreateSpaceBody& b) {
  return call_endpoint(endpoint::create_space, std::move(t), std::move(token), {}, &b);
}
inline ApiDone api_set_space_meta(TransportPtr t, std::string token, std::string_view space,
                                    const SpaceMetaBody& b) {
  return call_endpoint(endpoint::set_space_meta, std::move(t), std::move(token), {space}, &b);
}
inline ApiDone api_delete_space(TransportPtr t, std::string token, std::string_view space) {
  return call_endpoint(endpoint::delete_space, std::move(t), std::move(token), {space});
}
// Fills {space} and then {n}. The two have different types, so exchanging them is caught when the
// path is expanded at the latest.
inline ApiResult<RosterResponse> api_roster(TransportPtr t, std::string token,
                                            std::string_view space, int64_t since) {
  return call_endpoint(endpoint::roster, std::move(t), std::move(token), {space, since});
}
// Sends one entry for each call and yields a `RosterResponse`, the type `api_roster` reads.
inline ApiResult<RosterResponse> api_append_roster(TransportPtr t, std::string token,
                                                   std::string_view space,
                                                   const RosterEntryDto& entry) {
  return call_endpoint(endpoint::append_roster, std::move(t), std::move(token), {space}, &entry);
}
inline ApiResult<SpaceKeysResponse> api_space_keys(TransportPtr t, std::string token,
                                                   std::string_view space) {
  return call_endpoint(endpoint::space_keys, std::move(t), std::move(token), {space});
}
inline ApiResult<SpaceKeysResponse> api_rotate_space_keys(TransportPtr t, std::string token,
                                                          std::string_view space,
                                                          const RotateKeysBody& b) {
  return call_endpoint(endpoint::rotate_space_keys, std::move(t), std::move(token), {space}, &b);
}
inline ApiResult<MembersResponse> api_members(TransportPtr t, std::string token,
                                              std::string_view space) {
  return call_endpoint(endpoint::members, std::move(t), std::move(token), {space});
}
inline ApiResult<InviteInfo> api_create_invite(TransportPtr t, std::string token,
                                               std::string_view space,
                                               const InviteCreateBody& b) {
  return call_endpoint(endpoint::create_invite, std::move(t), std::move(token), {space}, &b);
}
inline ApiResult<InviteListResponse> api_space_invites(TransportPtr t, std::string token,
                                                       std::string_view space) {
  return call_endpoint(endpoint::space_invites, std::move(t), std::move(token), {space});
}
// Both identifiers are plain views, so a caller who exchanges them gets a well-formed path to the
// wrong place and no error from the checks here.
inline ApiDone api_revoke_invite(TransportPtr t, std::string token, std::string_view space,
                                   std::string_view invite) {
  return call_endpoint(endpoint::revoke_invite, std::move(t), std::move(token), {space, invite});
}
inline ApiResult<InviteCodeInfo> api_create_invite_code(TransportPtr t, std::string token,
                                                        std::string_view space,
                                                        std::string_view invite,
                                                        const InviteCodeBody& b) {
  return call_endpoint(endpoint::create_invite_code, std::move(t), std::move(token),
                       {space, invite}, &b);
}
// Takes no token, so it can be called before there is an account.
inline ApiResult<InviteCodeResponse> api_resolve_invite_code(TransportPtr t,
                                                             std::string_view code) {
  return call_endpoint(endpoint::resolve_invite_code, std::move(t), std::nullopt, {code});
}
// `invite_auth`: the invitation's auth key in standard base64, sent as its own header.
inline ApiResult<InviteFetchResponse> api_fetch_invite(TransportPtr t, std::string_view invite,
                                                       std::string invite_auth) {
  return call_endpoint(endpoint::fetch_invite, std::move(t), std::move(invite_auth), {invite});
}
// `token` is the account's bearer token, not the invitation auth that `api_fetch_invite` takes.
inline ApiResult<AcceptInviteResponse> api_accept_invite(TransportPtr t, std::string token,
                                                         std::string_view invite,
                                                         const AcceptInviteBody& b) {
  return call_endpoint(endpoint::accept_invite, std::move(t), std::move(token), {invite}, &b);
}
inline ApiResult<MyJoinRequestDto> api_send_join_request(TransportPtr t, std::string token,
                                                         std::string_view invite,
                                                         const JoinRequestBody& b) {
  return call_endpoint(endpoint::send_join_request, std::move(t), std::move(token), {invite}, &b);
}
inline ApiResult<JoinRequestsResponse> api_space_requests(TransportPtr t, std::string token,
                                                          std::string_view space) {
  return call_endpoint(endpoint::space_requests, std::move(t), std::move(token), {space});
}
// The decision stands in the body; the path only says which request of which space it concerns.
inline ApiDone api_decide_request(TransportPtr t, std::string token, std::string_view space,
                                    std::string_view request, const DecideRequestBody& b) {
  return call_endpoint(endpoint::decide_request, std::move(t), std::move(token), {space, request},
                       &b);
}
inline ApiResult<MyJoinRequestsResponse> api_my_requests(TransportPtr t, std::string token) {
  return call_endpoint(endpoint::my_requests, std::move(t), std::move(token), {});
}

inline ApiResult<DocsResponse> api_docs_since(TransportPtr t, std::string token,
                                              std::string_view space, int64_t since) {
  return call_endpoint(endpoint::docs_since, std::move(t), std::move(token), {space, since});
}
inline ApiResult<CreateDocsResponse> api_create_docs(TransportPtr t, std::string token,
                                                     std::string_view space,
                                                     const CreateDocsBody& b) {
  return call_endpoint(endpoint::create_docs, std::move(t), std::move(token), {space}, &b);
}
// The record is sent for one document; both identifiers are checked, and a refusal of either stops
// the upload.
inline ApiDone api_upload_doc_key(TransportPtr t, std::string token, std::string_view space,
                                    std::string_view doc, const KeyRecord& b) {
  return call_endpoint(endpoint::upload_doc_key, std::move(t), std::move(token), {space, doc}, &b);
}
inline ApiDone api_delete_doc(TransportPtr t, std::string token, std::string_view space,
                                std::string_view doc) {
  return call_endpoint(endpoint::delete_doc, std::move(t), std::move(token), {space, doc});
}
inline ApiResult<DocInfo> api_move_doc(TransportPtr t, std::string token, std::string_view space,
                                       std::string_view doc, const MoveDocBody& b) {
  return call_endpoint(endpoint::move_doc, std::move(t), std::move(token), {space, doc}, &b);
}
// Takes no document parameter, since the grants name theirs; taking a share back is done for one
// document and one user with `api_unshare_doc`.
inline ApiDone api_grant_shares(TransportPtr t, std::string token, std::string_view space,
                                  const GrantsBody& b) {
  return call_endpoint(endpoint::grant_shares, std::move(t), std::move(token), {space}, &b);
}
// The order is space, document, user, as in the path. All three are views, so only this order
// keeps the user from landing in the document's place.
inline ApiDone api_unshare_doc(TransportPtr t, std::string token, std::string_view space,
                                 std::string_view doc, std::string_view user) {
  return call_endpoint(endpoint::unshare_doc, std::move(t), std::move(token), {space, doc, user});
}
inline ApiDone api_put_blob_refs(TransportPtr t, std::string token, std::string_view space,
                                   const BlobRefsBody& b) {
  return call_endpoint(endpoint::put_blob_refs, std::move(t), std::move(token), {space}, &b);
}
// `limit` is passed on without bounds, so zero and negative values reach the server as written.
inline ApiResult<ChangesResponseV2> api_changes_since(TransportPtr t, std::string token,
                                                      std::string_view space, int64_t since,
                                                      int64_t limit) {
  return call_endpoint(endpoint::changes_since, std::move(t), std::move(token),
                       {space, since, limit});
}
inline ApiResult<PushChangesResponse> api_push_changes(TransportPtr t, std::string token,
                                                       std::string_view space,
                                                       const PushChangesBody& b) {
  return call_endpoint(endpoint::push_changes, std::move(t), std::move(token), {space}, &b);
}
// `docs` is borrowed for the call and joined with commas: "d1" and "d2" with the kind "x" give
// "?docs=d1,d2&kind=x", provided all pass the identifier check. One bad identifier fails the whole
// call.
inline ApiResult<SnapshotsResponse> api_space_snapshots(TransportPtr t, std::string token,
                                                        std::string_view space, Ids docs,
                                                        std::string_view kind) {
  return call_endpoint(endpoint::space_snapshots, std::move(t), std::move(token),
                       {space, docs, kind});
}
// The mirror of `api_space_snapshots`: one document and a list of kinds, where that one takes a
// list of documents and one kind.
inline ApiResult<SnapshotsResponse> api_doc_snapshots(TransportPtr t, std::string token,
                                                      std::string_view space, std::string_view doc,
                                                      Ids kinds) {
  return call_endpoint(endpoint::doc_snapshots, std::move(t), std::move(token), {space, doc, kinds});
}
// Not repeated by the request loop, so a caller must be ready to find the snapshot stored although
// this reported a network failure.
inline ApiResult<SnapshotDto> api_put_doc_snapshot(TransportPtr t, std::string token,
                                                   std::string_view space, std::string_view doc,
                                                   const SnapshotDto& b) {
  return call_endpoint(endpoint::put_doc_snapshot, std::move(t), std::move(token), {space, doc},
                       &b);
}
// The result has two layers: testing it as a condition only tells that the server answered. An
// absent chunk is a success holding false, so the value has to be read as well.
inline ApiResult<bool> api_blob_chunk_exists(TransportPtr t, std::string token,
                                             std::string_view space, std::string_view blob,
                                             int64_t chunk) {
  return call_endpoint(endpoint::blob_chunk_exists, std::move(t), std::move(token),
                       {space, blob, chunk});
}
// The chunk's sealed bytes are moved into the request: at most one copy of a chunk is held.
ApiDone api_upload_blob_chunk(TransportPtr t, std::string token, std::string_view space,
                                std::string_view blob, int64_t chunk, std::string bytes);
// Yields the whole chunk in memory. An answer above `kBlobChunkCap` is not accepted, so a larger
// chunk size needs that constant raised too.
inline ApiResult<std::string> api_download_blob(TransportPtr t, std::string token,
                                                std::string_view space, std::string_view blob,
                                                int64_t chunk) {
  return call_endpoint(endpoint::download_blob, std::move(t), std::move(token),
                       {space, blob, chunk});
}

}  // namespace vell
