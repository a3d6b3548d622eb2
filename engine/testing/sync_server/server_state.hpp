// The sync server's insides, shared by its control side (sync_server.cpp) and its endpoints
// (endpoints_*.cpp). Everything runs under `mu`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/panic.hpp"
#include "crdt/record.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/testing/sync_server/sync_server.hpp"

namespace vell::testing {

// One request on its way through an endpoint.
struct Call {
  const RecordedRequest& req;
  std::map<std::string, std::string, std::less<>> params;  // path and query, decoded
  std::string user;
  std::string device;

  const std::string& param(std::string_view name) const;
  int64_t number(std::string_view name, int64_t fallback = 0) const;
  // The comma-separated list parameter; empty when absent.
  std::vector<std::string> list(std::string_view name) const;
};

Reply error_reply(int status, std::string_view code, std::string_view message);

template <class R>
Reply record_reply(const R& record, int status = 200) {
  return json_reply(status, record_to_json(record));
}

struct SyncServer::State {
  using Handler = Reply (State::*)(Call&);
  struct Route {
    EndpointDesc desc;
    Handler handler;
  };

  mutable std::mutex mu;
  Db db;
  SyncServerOptions options;
  std::optional<int64_t> now_override;
  std::vector<FaultRule> faults;
  std::map<std::string, std::pair<PageFault, int>, std::less<>> page_faults;
  std::map<std::string, std::pair<PushFault, int>, std::less<>> push_faults;
  struct Rejection {
    std::optional<std::string> code;
    std::optional<std::string> message;
  };
  std::map<std::pair<std::string, std::string>, Rejection> rejections;  // by (space, doc)
  std::set<std::string, std::less<>> hidden_spaces;
  std::map<std::string, std::vector<SnapshotDto>, std::less<>> unasked_snapshots;
  std::set<std::string, std::less<>> keyless_members;
  std::multimap<std::string, SpaceMembership, std::less<>> extra_memberships;
  std::vector<SyncCall> calls;

  // ---- storage (sync_server.cpp) ---------------------------------------------------------------
  void open_db();
  int64_t now() const;
  std::string fresh_token();

  template <typename... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = db.run(sql, args...);
    if (!r) VELL_PANIC("sync server: " + r.error().text());
  }
  // Each row of the query, handed to `row`.
  template <typename F, typename... A>
  void each(std::string_view sql, F&& row, const A&... args) {
    auto st = db.cached(sql);
    if (!st) VELL_PANIC("sync server: " + st.error().text());
    if (auto b = st->bind_all(args...); !b) VELL_PANIC("sync server: " + b.error().text());
    for (;;) {
      auto s = st->step();
      if (!s) VELL_PANIC("sync server: " + s.error().text());
      if (*s == Step::Done) break;
      row(*st);
    }
  }
  template <typename... A>
  std::optional<std::string> text(std::string_view sql, const A&... args) {
    std::optional<std::string> out;
    each(
        sql,
        [&](Stmt& st) {
          if (!out) out = std::string(st.column_text(0));
        },
        args...);
    return out;
  }
  template <typename... A>
  std::optional<int64_t> integer(std::string_view sql, const A&... args) {
    std::optional<int64_t> out;
    each(
        sql,
        [&](Stmt& st) {
          if (!out) out = st.column_int64(0);
        },
        args...);
    return out;
  }
  template <class R, typename... A>
  std::optional<R> record(std::string_view sql, const A&... args) {
    auto t = text(sql, args...);
    if (!t) return std::nullopt;
    auto r = from_json_text<R>(*t);
    if (!r) VELL_PANIC("sync server: stored record does not read: " + r.error().text());
    return std::move(*r);
  }
  template <class R, typename... A>
  std::vector<R> records(std::string_view sql, const A&... args) {
    std::vector<R> out;
    each(
        sql,
        [&](Stmt& st) {
          auto r = from_json_text<R>(st.column_text(0));
          if (!r) VELL_PANIC("sync server: stored record does not read: " + r.error().text());
          out.push_back(std::move(*r));
        },
        args...);
    return out;
  }

  // ---- requests (sync_server.cpp) --------------------------------------------------------------
  Reply handle(const RecordedRequest& req);
  Reply serve(const RecordedRequest& req);
  // The push with the refused documents' changes answered "rejected" by the server itself and
  // the rest served by the endpoint.
  Reply push_with_rejections(Call& call);
  // Fills `call.user` and `call.device`; an error answer when the token does not stand.
  std::optional<Reply> authenticate(Call& call);

  // ---- shared checks (endpoints_spaces.cpp) ----------------------------------------------------
  std::optional<SpaceInfo> space(std::string_view id);
  std::optional<std::string> role_of(std::string_view space, std::string_view user);
  // The space and the caller's role in it, or the error answer: "space_not_found",
  // "not_member". With `guests`, a user who holds only page shares there passes as "guest".
  std::optional<Reply> member_check(Call& call, std::string_view space, std::string* role,
                                    bool guests = false);
  // The documents of the space shared with the user.
  std::vector<std::string> shared_docs(std::string_view space, std::string_view user);
  // The document as `user` (with `role`) sees it: shares for members, the share's role and
  // keys for a guest.
  DocInfo doc_for(std::string_view space, DocInfo info, std::string_view user,
                  std::string_view role);
  int64_t head_n(std::string_view space);
  std::string head_hash(std::string_view space);
  // Appends one entry and applies it to the member list; the error answer when it does not
  // fit at the head.
  std::optional<Reply> append_entry(std::string_view space, const RosterEntryDto& entry);
  UserKeysResponse user_keys_of(std::string_view user);
  // Stores the document's listing with the space's next document seq.
  void save_doc(std::string_view space, DocInfo& info);

  // ---- endpoints -------------------------------------------------------------------------------
  static const std::vector<Route>& routes();

  // endpoints_accounts.cpp
  Reply create_account(Call& c);
  Reply me(Call& c);
  Reply get_recovery(Call& c);
  Reply put_recovery(Call& c);
  Reply create_enroll_code(Call& c);
  Reply recovery_fetch(Call& c);
  Reply enroll_device(Call& c);
  // An unexpired enrolment code of the user.
  bool live_enroll_code(std::string_view code, std::string_view user);
  Reply list_devices(Call& c);
  Reply revoke_device(Call& c);
  Reply rename_device(Call& c);
  Reply user_keys(Call& c);
  Reply send_inbox(Call& c);
  Reply inbox_since(Call& c);
  Reply set_username(Call& c);
  Reply clear_username(Call& c);
  Reply lookup_username(Call& c);

  // endpoints_spaces.cpp
  Reply create_space(Call& c);
  Reply set_space_meta(Call& c);
  Reply delete_space(Call& c);
  Reply roster(Call& c);
  Reply append_roster(Call& c);
  Reply space_keys(Call& c);
  Reply rotate_space_keys(Call& c);
  Reply members(Call& c);
  Reply space_invites(Call& c);
  Reply space_requests(Call& c);
  Reply my_requests(Call& c);

  // endpoints_docs.cpp
  Reply docs_since(Call& c);
  Reply create_docs(Call& c);
  Reply upload_doc_key(Call& c);
  Reply delete_doc(Call& c);
  Reply move_doc(Call& c);
  Reply put_blob_refs(Call& c);
  Reply grant_shares(Call& c);
  Reply unshare_doc(Call& c);
  Reply changes_since(Call& c);
  Reply push_changes(Call& c);
  Reply space_snapshots(Call& c);
  Reply doc_snapshots(Call& c);
  Reply put_doc_snapshot(Call& c);
  Reply blob_chunk_exists(Call& c);
  Reply upload_blob_chunk(Call& c);
  Reply download_blob(Call& c);
  // Stores one change with the next seq; its seq.
  int64_t store_change(std::string_view space, ChangeDto change);
  // The verdict on one pushed change, stored when it is "ok".
  PushChangeResult push_one(std::string_view space, std::string_view role, std::string_view device,
                            const ChangeDto& change, const std::optional<DocInfo>& info);
  std::optional<DocInfo> doc_info(std::string_view space, std::string_view doc);
  size_t compact(std::string_view space, std::string_view doc);

  // ---- the live socket (endpoints_events.cpp) ------------------------------------------------
  struct Socket {
    std::string user;
    std::string device;
    std::set<std::string, std::less<>> docs;  // the readable part of its last "sub"
  };
  TestServer* http = nullptr;          // set while running; its sends run on its own thread
  std::map<uint64_t, Socket> sockets;  // by connection
  int64_t next_hello = 1;
  LiveFaults live_faults;
  // Events withheld by `LiveFaults::reorder`, with their connection.
  std::vector<std::pair<uint64_t, std::string>> held_events;
  UpgradeReply upgrade(const RecordedRequest& req);
  void socket_open(uint64_t connection);
  void socket_message(uint64_t connection, const std::string& text);
  void socket_closed(uint64_t connection);
  // One event to one socket, through the faults.
  void send_event(uint64_t connection, const EventV2& event);
  // "join"/"leave" of `socket`'s device on `doc` to the other sockets subscribed to it.
  void tell_subscribers(uint64_t connection, std::string_view doc, const EventV2& event);
  // A stored change: "change" (with `prev`) to the sockets of the space's members subscribed to
  // its document, "seq" to the other members' sockets; `from`'s own sockets get nothing.
  void announce_change(std::string_view space, std::string_view from, int64_t seq);
};

// The body as record R, or the "bad_request" answer.
template <class R>
std::expected<R, Reply> body_of(const Call& c) {
  auto r = from_json_text<R>(c.req.body);
  if (!r) return std::unexpected(error_reply(400, "bad_request", "bad body: " + r.error().text()));
  return std::move(*r);
}

}  // namespace vell::testing
