// The endpoint operations against the loopback server: one table over every operation (method,
// exact path and query, headers, body bytes, answer decoding, whether it is repeated), refused
// identifiers, and the blob chunks' answers and clients.
#include <gtest/gtest.h>

#include "engine/proto/records.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/tests/sync/transport_fixture.hpp"

namespace vell::testing {
namespace {

using Text = SyncResult<std::string>;
using TextTask = boost::asio::awaitable<Text>;

// The answer of an operation as one text: the record written again, "" for nothing, "true" or
// "false" for presence, the bytes of a chunk.
template <class R>
TextTask as_text(boost::asio::awaitable<SyncResult<R>> op) {
  SyncResult<R> r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<R>) {
    co_return std::string();
  } else if constexpr (std::is_same_v<R, bool>) {
    co_return std::string(*r ? "true" : "false");
  } else if constexpr (std::is_same_v<R, std::string>) {
    co_return std::move(*r);
  } else {
    co_return record_to_json(*r);
  }
}

enum class Auth { None, Bearer, Invite };
enum class Answer { Record, NoContent, Presence, Bytes };

struct Row {
  std::string method;
  std::string target;
  Auth auth;
  std::optional<std::string> body;  // the JSON bytes sent, none without a body
  Answer answer;
  std::string answer_json;  // what the server answers for a record
  bool retryable;
  std::function<TextTask(TransportPtr)> call;
};

template <class R>
std::string json_of() {
  return record_to_json(R{});
}
template <class B>
std::optional<std::string> body_of() {
  return json_body(B{});
}

const std::string kInviteAuth = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::vector<Row> all_operations() {
  static const std::vector<std::string> two_docs{"a", "b"};
  static const std::vector<std::string> history{"checkpoint", "legacy"};
  using T = TransportPtr;
  const std::string tok = "tok";
  return {
      // Accounts, devices, users, inbox.
      {"POST", "/v2/accounts", Auth::None, body_of<CreateAccountBody>(), Answer::Record,
       json_of<TokenResponse>(), false,
       [](T t) { return as_text(api_create_account(t, CreateAccountBody{})); }},
      {"GET", "/v2/me", Auth::Bearer, {}, Answer::Record, json_of<MeResponse>(), true,
       [](T t) { return as_text(api_me(t, "tok")); }},
      {"GET", "/v2/me/recovery", Auth::Bearer, {}, Answer::Record, json_of<RecoveryBlob>(), true,
       [](T t) { return as_text(api_get_recovery(t, "tok")); }},
      {"PUT", "/v2/me/recovery", Auth::Bearer, body_of<RecoveryBlob>(), Answer::NoContent, "",
       true, [](T t) { return as_text(api_put_recovery(t, "tok", RecoveryBlob{})); }},
      {"POST", "/v2/devices/enroll-codes", Auth::Bearer, {}, Answer::Record,
       json_of<EnrollCodeResponseV2>(), false,
       [](T t) { return as_text(api_create_enroll_code(t, "tok")); }},
      {"POST", "/v2/devices/recovery", Auth::None, body_of<UserCodeBody>(), Answer::Record,
       json_of<RecoveryFetchResponse>(), true,
       [](T t) { return as_text(api_recovery_fetch(t, UserCodeBody{})); }},
      {"POST", "/v2/devices/enroll", Auth::None, body_of<EnrollWithCodeBody>(), Answer::Record,
       json_of<TokenResponse>(), false,
       [](T t) { return as_text(api_enroll_device(t, EnrollWithCodeBody{})); }},
      {"GET", "/v2/devices", Auth::Bearer, {}, Answer::Record, json_of<DeviceListResponseV2>(),
       true, [](T t) { return as_text(api_list_devices(t, "tok")); }},
      {"DELETE", "/v2/devices/dev-1_A", Auth::Bearer, {}, Answer::NoContent, "", true,
       [](T t) { return as_text(api_revoke_device(t, "tok", "dev-1_A")); }},
      {"PATCH", "/v2/devices/d1", Auth::Bearer, body_of<DeviceRenameBody>(), Answer::NoContent,
       "", true, [](T t) { return as_text(api_rename_device(t, "tok", "d1", DeviceRenameBody{})); }},
      {"GET", "/v2/users/U1/keys", Auth::Bearer, {}, Answer::Record, json_of<UserKeysResponse>(),
       true, [](T t) { return as_text(api_user_keys(t, "tok", "U1")); }},
      {"POST", "/v2/users/U1/inbox", Auth::Bearer, body_of<InboxSendBody>(), Answer::NoContent,
       "", false, [](T t) { return as_text(api_send_inbox(t, "tok", "U1", InboxSendBody{})); }},
      {"GET", "/v2/me/inbox?since=-1", Auth::Bearer, {}, Answer::Record, json_of<InboxResponse>(),
       true, [](T t) { return as_text(api_inbox_since(t, "tok", -1)); }},
      {"PUT", "/v2/me/username", Auth::Bearer, body_of<UsernameClaimBody>(), Answer::Record,
       json_of<UsernameResponse>(), true,
       [](T t) { return as_text(api_set_username(t, "tok", UsernameClaimBody{})); }},
      {"DELETE", "/v2/me/username", Auth::Bearer, {}, Answer::Record, json_of<UsernameResponse>(),
       true, [](T t) { return as_text(api_clear_username(t, "tok")); }},
      {"GET", "/v2/usernames/Jos%C3%A9%20ana%2Eb", Auth::Bearer, {}, Answer::Record,
       json_of<UserLookupResponse>(), true,
       [](T t) { return as_text(api_lookup_username(t, "tok", "Jos\xC3\xA9 ana.b")); }},
      // Spaces, rosters, keys, members, invitations, join requests.
      {"POST", "/v2/spaces", Auth::Bearer, body_of<CreateSpaceBody>(), Answer::Record,
       json_of<SpaceInfo>(), true,
       [](T t) { return as_text(api_create_space(t, "tok", CreateSpaceBody{})); }},
      {"PATCH", "/v2/spaces/S", Auth::Bearer, body_of<SpaceMetaBody>(), Answer::NoContent, "",
       true, [](T t) { return as_text(api_set_space_meta(t, "tok", "S", SpaceMetaBody{})); }},
      {"DELETE", "/v2/spaces/S", Auth::Bearer, {}, Answer::NoContent, "", true,
       [](T t) { return as_text(api_delete_space(t, "tok", "S")); }},
      {"GET", "/v2/spaces/S/roster?since=0", Auth::Bearer, {}, Answer::Record,
       json_of<RosterResponse>(), true, [](T t) { return as_text(api_roster(t, "tok", "S", 0)); }},
      {"POST", "/v2/spaces/S/roster", Auth::Bearer, body_of<RosterEntryDto>(), Answer::Record,
       json_of<RosterResponse>(), false,
       [](T t) { return as_text(api_append_roster(t, "tok", "S", RosterEntryDto{})); }},
      {"GET", "/v2/spaces/S/keys", Auth::Bearer, {}, Answer::Record, json_of<SpaceKeysResponse>(),
       true, [](T t) { return as_text(api_space_keys(t, "tok", "S")); }},
      {"POST", "/v2/spaces/S/keys/rotate", Auth::Bearer, body_of<RotateKeysBody>(),
       Answer::Record, json_of<SpaceKeysResponse>(), false,
       [](T t) { return as_text(api_rotate_space_keys(t, "tok", "S", RotateKeysBody{})); }},
      {"GET", "/v2/spaces/S/members", Auth::Bearer, {}, Answer::Record, json_of<MembersResponse>(),
       true, [](T t) { return as_text(api_members(t, "tok", "S")); }},
      {"POST", "/v2/spaces/S/invites", Auth::Bearer, body_of<InviteCreateBody>(), Answer::Record,
       json_of<InviteInfo>(), false,
       [](T t) { return as_text(api_create_invite(t, "tok", "S", InviteCreateBody{})); }},
      {"GET", "/v2/spaces/S/invites", Auth::Bearer, {}, Answer::Record,
       json_of<InviteListResponse>(), true,
       [](T t) { return as_text(api_space_invites(t, "tok", "S")); }},
      {"DELETE", "/v2/spaces/S/invites/I", Auth::Bearer, {}, Answer::NoContent, "", true,
       [](T t) { return as_text(api_revoke_invite(t, "tok", "S", "I")); }},
      {"POST", "/v2/spaces/S/invites/I/code", Auth::Bearer, body_of<InviteCodeBody>(),
       Answer::Record, json_of<InviteCodeInfo>(), true,
       [](T t) { return as_text(api_create_invite_code(t, "tok", "S", "I", InviteCodeBody{})); }},
      {"GET", "/v2/invite-codes/ab%2Dc%20d", Auth::None, {}, Answer::Record,
       json_of<InviteCodeResponse>(), true,
       [](T t) { return as_text(api_resolve_invite_code(t, "ab-c d")); }},
      {"GET", "/v2/invites/I", Auth::Invite, {}, Answer::Record, json_of<InviteFetchResponse>(),
       true, [](T t) { return as_text(api_fetch_invite(t, "I", kInviteAuth)); }},
      {"POST", "/v2/invites/I/accept", Auth::Bearer, body_of<AcceptInviteBody>(), Answer::Record,
       json_of<AcceptInviteResponse>(), false,
       [](T t) { return as_text(api_accept_invite(t, "tok", "I", AcceptInviteBody{})); }},
      {"POST", "/v2/invites/I/requests", Auth::Bearer, body_of<JoinRequestBody>(),
       Answer::Record, json_of<MyJoinRequestDto>(), true,
       [](T t) { return as_text(api_send_join_request(t, "tok", "I", JoinRequestBody{})); }},
      {"GET", "/v2/spaces/S/requests", Auth::Bearer, {}, Answer::Record,
       json_of<JoinRequestsResponse>(), true,
       [](T t) { return as_text(api_space_requests(t, "tok", "S")); }},
      {"POST", "/v2/spaces/S/requests/R", Auth::Bearer, body_of<DecideRequestBody>(),
       Answer::NoContent, "", true,
       [](T t) { return as_text(api_decide_request(t, "tok", "S", "R", DecideRequestBody{})); }},
      {"GET", "/v2/me/requests", Auth::Bearer, {}, Answer::Record,
       json_of<MyJoinRequestsResponse>(), true,
       [](T t) { return as_text(api_my_requests(t, "tok")); }},
      // Documents, changes, snapshots, shares, blobs.
      {"GET", "/v2/spaces/S/docs?since=0", Auth::Bearer, {}, Answer::Record,
       json_of<DocsResponse>(), true, [](T t) { return as_text(api_docs_since(t, "tok", "S", 0)); }},
      {"POST", "/v2/spaces/S/docs", Auth::Bearer, body_of<CreateDocsBody>(), Answer::Record,
       json_of<CreateDocsResponse>(), true,
       [](T t) { return as_text(api_create_docs(t, "tok", "S", CreateDocsBody{})); }},
      {"POST", "/v2/spaces/S/docs/D/keys", Auth::Bearer, body_of<KeyRecord>(), Answer::NoContent,
       "", true, [](T t) { return as_text(api_upload_doc_key(t, "tok", "S", "D", KeyRecord{})); }},
      {"DELETE", "/v2/spaces/S/docs/D", Auth::Bearer, {}, Answer::NoContent, "", true,
       [](T t) { return as_text(api_delete_doc(t, "tok", "S", "D")); }},
      {"POST", "/v2/spaces/S/docs/D/move", Auth::Bearer, body_of<MoveDocBody>(), Answer::Record,
       json_of<DocInfo>(), false,
       [](T t) { return as_text(api_move_doc(t, "tok", "S", "D", MoveDocBody{})); }},
      {"POST", "/v2/spaces/S/shares", Auth::Bearer, body_of<GrantsBody>(), Answer::NoContent, "",
       true, [](T t) { return as_text(api_grant_shares(t, "tok", "S", GrantsBody{})); }},
      {"DELETE", "/v2/spaces/S/docs/D/shares/U", Auth::Bearer, {}, Answer::NoContent, "", true,
       [](T t) { return as_text(api_unshare_doc(t, "tok", "S", "D", "U")); }},
      {"PUT", "/v2/spaces/S/blob-refs", Auth::Bearer, body_of<BlobRefsBody>(), Answer::NoContent,
       "", true, [](T t) { return as_text(api_put_blob_refs(t, "tok", "S", BlobRefsBody{})); }},
      {"GET", "/v2/spaces/S/changes?since=7&limit=500", Auth::Bearer, {}, Answer::Record,
       json_of<ChangesResponseV2>(), true,
       [](T t) { return as_text(api_changes_since(t, "tok", "S", 7, 500)); }},
      {"POST", "/v2/spaces/S/changes", Auth::Bearer, body_of<PushChangesBody>(), Answer::Record,
       json_of<PushChangesResponse>(), true,
       [](T t) { return as_text(api_push_changes(t, "tok", "S", PushChangesBody{})); }},
      {"GET", "/v2/spaces/S/snapshots?docs=a,b&kind=compact", Auth::Bearer, {}, Answer::Record,
       json_of<SnapshotsResponse>(), true,
       [](T t) { return as_text(api_space_snapshots(t, "tok", "S", two_docs, "compact")); }},
      {"GET", "/v2/spaces/S/docs/D/snapshots?kind=checkpoint,legacy", Auth::Bearer, {},
       Answer::Record, json_of<SnapshotsResponse>(), true,
       [](T t) { return as_text(api_doc_snapshots(t, "tok", "S", "D", history)); }},
      {"PUT", "/v2/spaces/S/docs/D/snapshots", Auth::Bearer, body_of<SnapshotDto>(),
       Answer::Record, json_of<SnapshotDto>(), false,
       [](T t) { return as_text(api_put_doc_snapshot(t, "tok", "S", "D", SnapshotDto{})); }},
      {"HEAD", "/v2/spaces/S/blobs/b%2D1%5Fx/10", Auth::Bearer, {}, Answer::Presence, "", true,
       [](T t) { return as_text(api_blob_chunk_exists(t, "tok", "S", "b-1_x", 10)); }},
      {"PUT", "/v2/spaces/S/blobs/b1/0", Auth::Bearer, {}, Answer::NoContent, "", true,
       [](T t) { return as_text(api_upload_blob_chunk(t, "tok", "S", "b1", 0, "sealed")); }},
      {"GET", "/v2/spaces/S/blobs/b1/3", Auth::Bearer, {}, Answer::Bytes, "", true,
       [](T t) { return as_text(api_download_blob(t, "tok", "S", "b1", 3)); }},
  };
}

class NetApi : public TransportFixture {};

TEST_F(NetApi, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  auto rows = all_operations();
  ASSERT_EQ(rows.size(), 51u);
  TestServer server;
  std::mutex mu;
  const Row* current = nullptr;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    std::lock_guard lock(mu);
    if (!current || r.target != current->target) return json_reply(404, "{}");
    switch (current->answer) {
      case Answer::Record:
        return json_reply(200, current->answer_json);
      case Answer::NoContent:
        return empty_reply(204);
      case Answer::Presence:
        return empty_reply(200);
      case Answer::Bytes: {
        Reply b;
        b.headers.emplace_back("Content-Type", "application/octet-stream");
        b.body = std::string("\x00\xff chunk", 8);
        return b;
      }
    }
    return json_reply(500, "{}");
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  ASSERT_TRUE(run(probe_servers(t)).has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    {
      std::lock_guard lock(mu);
      current = &row;
    }
    server.clear_requests();
    Text got = run(row.call(t));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    switch (row.answer) {
      case Answer::Record:
        EXPECT_EQ(*got, row.answer_json);
        break;
      case Answer::NoContent:
        EXPECT_EQ(*got, "");
        break;
      case Answer::Presence:
        EXPECT_EQ(*got, "true");
        break;
      case Answer::Bytes:
        EXPECT_EQ(*got, std::string("\x00\xff chunk", 8));
        break;
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);  // the endpoint is current: no probe
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.header("X-VellNote-Protocol"), "2");
    EXPECT_EQ(r.header("Authorization"),
              row.auth == Auth::Bearer ? std::optional<std::string>("Bearer tok") : std::nullopt);
    EXPECT_EQ(r.header("X-VellNote-Invite-Auth"),
              row.auth == Auth::Invite ? std::optional<std::string>(kInviteAuth) : std::nullopt);
    if (row.body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, *row.body);
    } else if (row.method == "PUT" && row.answer == Answer::NoContent) {
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.body, "sealed");
    } else {
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
      EXPECT_EQ(r.body, "");
    }
  }
}

// An empty success answer: enough where no answer is read, an undecodable record elsewhere; a
// chunk's presence knows only 200 and 404.
TEST_F(NetApi, EmptySuccessAnswers) {
  auto rows = all_operations();
  TestServer server;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    return empty_reply(204);
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    Text got = run(row.call(t));
    switch (row.answer) {
      case Answer::Record: {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, SyncError::Kind::Internal);
        EXPECT_TRUE(got.error().message.starts_with("bad response from " + row.target + ": "))
            << got.error().message;
        break;
      }
      case Answer::NoContent:
      case Answer::Bytes:
        EXPECT_EQ(got, Text(""));
        break;
      case Answer::Presence:
        EXPECT_EQ(got, Text(std::unexpected(SyncError::api("bad_request", "HTTP 204"))));
        break;
    }
  }
}

// A connection lost after the request went out: repeated where the endpoint may be, never
// where it may not (the server counts).
TEST_F(NetApi, OnlyRetryableOperationsAreSentTwice) {
  auto rows = all_operations();
  TestServer server;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    Reply close;
    close.fault = Reply::Fault::Close;
    return close;
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  int not_retried = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    server.clear_requests();
    Text got = run(row.call(t));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SyncError::Kind::Offline);
    // libcurl may repeat a retryable request once by itself on a fresh connection when a
    // kept one turns out dead; one that is not retryable always goes alone on a new one.
    if (row.retryable) {
      EXPECT_GE(server.count(row.target), 2u);
    } else {
      EXPECT_EQ(server.count(row.target), 1u);
    }
    if (!row.retryable) {
      ++not_retried;
      EXPECT_TRUE(got.error().message.starts_with("connection lost: ")) << got.error().message;
    }
  }
  EXPECT_EQ(not_retried, 10);
}

TEST_F(NetApi, RefusedIdentifiersSendNothing) {
  static const std::vector<std::string> bad_list{"a", "b,c"};
  static const std::vector<std::string> bad_kinds{"checkpoint&x=1"};
  using T = TransportPtr;
  std::vector<std::function<TextTask(T)>> calls = {
      [](T t) { return as_text(api_revoke_device(t, "tok", "a/b")); },
      [](T t) { return as_text(api_rename_device(t, "tok", "..", DeviceRenameBody{})); },
      [](T t) { return as_text(api_user_keys(t, "tok", "u\n")); },
      [](T t) { return as_text(api_send_inbox(t, "tok", "", InboxSendBody{})); },
      [](T t) { return as_text(api_delete_space(t, "tok", ".")); },
      [](T t) { return as_text(api_roster(t, "tok", "s?x", 0)); },
      [](T t) { return as_text(api_revoke_invite(t, "tok", "S", "i#")); },
      [](T t) { return as_text(api_fetch_invite(t, "i%2F", "auth")); },
      [](T t) { return as_text(api_decide_request(t, "tok", "S", "r\\", DecideRequestBody{})); },
      [](T t) { return as_text(api_unshare_doc(t, "tok", "S", "D", "u/..")); },
      [](T t) { return as_text(api_move_doc(t, "tok", "S", "d\x7f", MoveDocBody{})); },
      [](T t) { return as_text(api_space_snapshots(t, "tok", "S", bad_list, "compact")); },
      [](T t) { return as_text(api_space_snapshots(t, "tok", "S", {}, "compact&docs=x")); },
      [](T t) { return as_text(api_doc_snapshots(t, "tok", "S", "D", bad_kinds)); },
      [](T t) { return as_text(api_download_blob(t, "tok", "S/x", "b", 0)); },
      [](T t) { return as_text(api_upload_blob_chunk(t, "tok", "..", "b", 0, "x")); },
  };
  TestServer server;
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    Text got = run(calls[i](t));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SyncError::Kind::Internal);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// Chunks: the threshold between the general and the bulk client, presence by status, the
// download cap, and a body that breaks off moving the download to the next endpoint.
TEST_F(NetApi, ChunkUploadsChooseTheirClientBySize) {
  TestServer server;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    return empty_reply(201);
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  auto put = [&](size_t n) {
    auto r = run(api_upload_blob_chunk(t, "tok", "S", "b", 0, std::string(n, 'x')));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    auto last = server.requests().back();
    EXPECT_EQ(last.body.size(), n);
    return last.connection;
  };
  const uint64_t general = put(262143);
  EXPECT_EQ(server.requests().front().connection, general);  // the probe's connection
  const uint64_t bulk = put(262144);
  EXPECT_NE(bulk, general);
  EXPECT_EQ(put(kBlobChunkCap), bulk);
  EXPECT_EQ(put(1), general);
}

TEST_F(NetApi, ChunkPresenceKnowsOnly200And404) {
  struct Case {
    Reply reply;
    SyncResult<bool> want;
  };
  const std::vector<Case> cases = {
      {empty_reply(200), true},
      {json_reply(404, R"({"code":"not_found"})"), false},
      {empty_reply(204), std::unexpected(SyncError::api("bad_request", "HTTP 204"))},
      {empty_reply(401), std::unexpected(SyncError::api("unauthorized", "unauthorized"))},
      {html_reply(503), std::unexpected(SyncError::offline("server unavailable (HTTP 503)"))},
  };
  TestServer server;
  std::mutex mu;
  const Case* current = nullptr;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    std::lock_guard lock(mu);
    return current->reply;
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    EXPECT_EQ(run(api_blob_chunk_exists(t, "tok", "S", "b", 2)), c.want) << c.reply.status;
  }
}

TEST_F(NetApi, ChunkDownloadsStopAtTheCap) {
  struct Case {
    Reply reply;
    bool ok;
  };
  Reply exact;
  exact.body = std::string(kBlobChunkCap, 'c');
  Reply over;
  over.body = std::string(kBlobChunkCap + 1, 'c');
  Reply bomb;
  bomb.fault = Reply::Fault::GzipBomb;
  bomb.inflated_size = size_t{64} << 20;
  const std::vector<Case> cases = {{exact, true}, {over, false}, {bomb, false}};
  TestServer server;
  std::mutex mu;
  const Case* current = nullptr;
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return server.info_reply();
    std::lock_guard lock(mu);
    return current->reply;
  });
  auto t = pinned({server.base_url()}, test_certs().leaf.sha256);
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    server.clear_requests();
    auto r = run(api_download_blob(t, "tok", "S", "b", 0));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->size(), kBlobChunkCap);
    } else {
      EXPECT_EQ(r, SyncResult<std::string>(std::unexpected(SyncError::internal(
                       "bad response from /v2/spaces/S/blobs/b/0: answer larger than " +
                       std::to_string(kBlobChunkCap) + " bytes"))));
      EXPECT_EQ(server.count("/v2/spaces/S/blobs/b/0"), 1u);  // not repeated
    }
  }
}

TEST_F(NetApi, ChunkDownloadCutShortMovesToTheNextEndpoint) {
  TestServer a;
  TestServer b;
  const std::string chunk(300000, 'z');
  a.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return a.info_reply();
    Reply cut;
    cut.body = chunk;
    cut.fault = Reply::Fault::CutBody;
    return cut;
  });
  b.on_request([&](const RecordedRequest& r) {
    if (r.target == "/v2/info") return b.info_reply();
    Reply whole;
    whole.body = chunk;
    return whole;
  });
  auto t = pinned({a.base_url(), b.base_url()}, test_certs().leaf.sha256);
  auto r = run(api_download_blob(t, "tok", "S", "b", 1));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, chunk);
  EXPECT_EQ(a.count("/v2/spaces/S/blobs/b/1"), 1u);
  EXPECT_EQ(b.count("/v2/spaces/S/blobs/b/1"), 1u);
  EXPECT_EQ(t->current_endpoint(), b.base_url());
  EXPECT_EQ(pauses_, 0);
}

TEST(Transport, EndpointPathsFromTemplates) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> ab{"a", "b"};
  EXPECT_EQ(expand_endpoint_path("/v2/spaces/{space}/docs/{doc}/snapshots?kind={kinds}",
                                 {std::string_view("S"), std::string_view("D"), Ids(none)}),
            "/v2/spaces/S/docs/D/snapshots");
  EXPECT_EQ(expand_endpoint_path("/v2/spaces/{space}/snapshots?docs={ids}&kind={k}",
                                 {std::string_view("S"), Ids(ab), std::string_view("compact")}),
            "/v2/spaces/S/snapshots?docs=a,b&kind=compact");
  EXPECT_EQ(expand_endpoint_path("/v2/usernames/{name}", {std::string_view("Ana42")}),
            "/v2/usernames/Ana42");
  EXPECT_EQ(expand_endpoint_path("/v2/me/inbox?since={n}", {int64_t{INT64_MIN}}),
            "/v2/me/inbox?since=-9223372036854775808");
  // A comma is refused only as a member of a list.
  EXPECT_EQ(expand_endpoint_path("/v2/spaces/{space}", {std::string_view("a,b&c")}),
            "/v2/spaces/a,b&c");
  // Arguments that do not fit the template are a fault of the caller, not a request.
  EXPECT_FALSE(expand_endpoint_path("/v2/spaces/{space}", {int64_t{1}}).has_value());
  EXPECT_FALSE(expand_endpoint_path("/v2/spaces/{space}", {}).has_value());
}

}  // namespace
}  // namespace vell::testing
