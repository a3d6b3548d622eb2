// A sync server for tests and benchmarks: a fake that speaks protocol 2 as the client's
// endpoint table describes it, on a `TestServer` at 127.0.0.1 with the pinned test
// certificate. Its state lives in one SQLite file of a folder the caller names, so a server
// stopped and started again (on the same port) keeps its accounts, spaces and changes.
//
// What it keeps and checks: accounts with devices and bearer tokens (token -> device; a revoked
// device answers "device_revoked", an unknown or expired token "unauthorized"), spaces with
// their members, signed roster chain (an entry is appended only at head + 1 with `prev` the
// head's `roster_entry_hash`, else 409 "roster_conflict"), envelopes and key chain, documents
// with their key records, one contiguous change `seq` per space (each stored change gets `seq`,
// `rosterSeq` and `at`; a change pushed again is "duplicate", one sealed under an older key
// version is rejected "key_epoch_stale"), snapshots, blob chunks and the inbox. Errors are
// `{code, message}` bodies. A POST repeated after its answer was lost finds what the first one
// stored and answers as it did. Signatures are not checked: the clients under test do that.
//
// Everything here is thread-safe: the control calls run on the test's thread while the server
// answers on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/records.hpp"
#include "engine/testing/https_server.hpp"

namespace vell::testing {

struct SyncServerOptions {
  std::filesystem::path folder;   // holds "sync-server.db"; created when missing
  uint16_t port = 0;              // 0: a free one below the ephemeral range, kept for restarts
  bool registration_open = true;  // else an account needs a seeded bootstrap code
  std::string name = "vell test server";
  // The certificate presented (and so the pin); `test_certs().leaf` when null. A program that
  // restarts the server keeps its certificate, so the clients' pin still holds.
  const TestCert* cert = nullptr;
};

// One request as the server saw it: which endpoint it matched ("api_push_changes", "info" for
// the protocol probe, "events" for a live socket's upgrade; "" for none) and who sent it.
struct SyncCall {
  std::string endpoint;
  std::string method;
  std::string target;
  std::string user;  // "" when the request carried no valid token
  std::string device;
  int status = 0;  // the status answered; 0 when the answer was dropped
};

// A fault on the requests whose method (empty: any) and path (the target before "?") match;
// `path` ending in "*" matches every path that starts with the rest. Used `times` times
// (negative: until cleared), oldest rule first.
struct FaultRule {
  enum class Kind {
    Drop,        // the connection closes without an answer; nothing is served
    DropAnswer,  // served (state changes), then the connection closes without the answer
    Delay,       // served and answered after `delay`
    Hold,        // waits at `gate` until the test releases it, then is served
    Status,      // answered with `status` and `body` (an HTML page when the body is empty)
  };
  std::string method;
  std::string path;
  Kind kind = Kind::Drop;
  int times = 1;
  int status = 503;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<ReplyGate> gate;
};

// How the next change pages of a space are served wrong.
enum class PageFault {
  None,
  Reverse,     // a page's changes in descending seq order
  Repeat,      // every change of a page twice
  NoProgress,  // `hasMore` true while `latestSeq` stays at the `since` asked for
  // Served whole, then the space is compacted (`compact`) before the next page is asked for.
  CompactAfter,
};

// How the next push answers of a space are served wrong.
enum class PushFault {
  None,
  Reverse,  // the results in the opposite order
  Extra,    // one more result, for a change nobody pushed
};

// How the live socket misbehaves. Counts are used up one event at a time.
struct LiveFaults {
  int drop = 0;     // the next events the server sends are not sent
  int repeat = 0;   // the next events are sent twice
  int reorder = 0;  // the next events are held, then sent in reverse order after the last one
  bool withhold_acks = false;          // pushes are stored (and relayed) but not answered
  // Pushes are answered "nack" with this code and not stored ("" for a nack without a code).
  std::optional<std::string> nack_code{};
  std::set<std::string, std::less<>> refused_devices{};  // upgrades answered 503
  std::set<std::string, std::less<>> greet_and_drop{};   // "hello", then the socket is closed
};

class SyncServer {
 public:
  explicit SyncServer(SyncServerOptions options);
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // "https://127.0.0.1:{port}".
  std::string url() const;
  // The SHA-256 of the certificate the server presents: the pin for the client.
  std::string pin() const;
  uint16_t port() const;
  const std::filesystem::path& folder() const;

  // Closes the port and the state file; `start` opens both again on the same port.
  void stop();
  void start();
  bool running() const;
  // stop() then start().
  void restart();

  // The HTTP server beneath, for its request log and websocket calls. REQUIRES: running().
  TestServer& http();

  // ---- accounts -------------------------------------------------------------------------------
  void set_registration_open(bool open);
  // A bootstrap code that lets one account register while registration is closed.
  void seed_bootstrap_code(std::string code);
  // A device enrolment code of `user`, as `api_create_enroll_code` makes them.
  void seed_enroll_code(std::string user, std::string code);
  // Codes as the server's administrator hands them out, written as pairing texts naming this
  // server and its pin: a bootstrap code for one new account (kind "bootstrap"), and a recovery
  // code of `user` (its user id, no root secret) that a new device enrols with together with
  // the account's phrase. (endpoints_accounts.cpp)
  std::string issue_bootstrap_text();
  std::string issue_recovery_text(std::string user);
  // The recovery blob the server keeps for `user`; setting one replaces it.
  std::optional<RecoveryBlob> recovery_blob(std::string_view user) const;
  void set_recovery_blob(std::string_view user, const RecoveryBlob& blob);
  // The token's device and its user; none for an unknown token.
  std::optional<std::pair<std::string, std::string>> token_owner(std::string_view token) const;
  // From now on the token answers "unauthorized", as an expired one would.
  void expire_token(std::string_view token);
  // The server's clock in milliseconds since 1970 (`at`, `createdAt` ...); the wall clock when
  // unset.
  void set_now_ms(std::optional<int64_t> now);

  // ---- state a test reads or shapes -----------------------------------------------------------
  int64_t latest_seq(std::string_view space) const;
  int64_t roster_head(std::string_view space) const;
  std::vector<ChangeDto> stored_changes(std::string_view space) const;
  // Stores the changes in the order given, each with the next `seq`, with no check beyond
  // duplicates: one actor's changes stored out of counter order, say.
  void store_changes(std::string_view space, const std::vector<ChangeDto>& changes);
  // The document is listed deleted from now on, as if another device had deleted it.
  void list_doc_deleted(std::string_view space, std::string_view doc);
  // The document's key version moves on, so changes sealed under the old one are
  // "key_epoch_stale". The server holds no keys: the new version's record is a copy of the
  // newest one, which opens under no version, so no client can follow. For a rotation that
  // clients can follow, see `SyncHarness::rotate_doc_key`.
  void bump_doc_key_version(std::string_view space, std::string_view doc);
  // `/me` leaves the space out (or shows it again).
  void hide_space_from_me(std::string_view space, bool hidden = true);
  // `/me` of `user` lists this membership too, as given (an id no client should take, say).
  void add_to_me(std::string_view user, SpaceMembership membership);
  // The document listed as given, with the next document seq: a bad id, an unknown kind.
  void list_doc(std::string_view space, DocInfo info);
  // The user leaves the space's member list, without a roster entry: its requests there
  // answer "not_member".
  void remove_member(std::string_view space, std::string_view user);
  // The member list of the space comes without the members' keys.
  void members_without_keys(std::string_view space, bool without = true);

  // Drops every change of the document (all documents of the space when empty) that the
  // document's newest "compact" snapshot covers, as a server that compacts does; the number
  // dropped.
  size_t compact(std::string_view space, std::string_view doc = {});
  // Flips one byte in the middle of the stored chunk (a tampered chunk), or, with `cut`, keeps
  // only its first 20 bytes (a short one). False when no such chunk is stored.
  bool damage_blob_chunk(std::string_view space, std::string_view blob, int64_t chunk,
                         bool cut = false);
  // Every snapshot answer of the space carries this one too, asked for or not.
  void add_unasked_snapshot(std::string_view space, SnapshotDto snapshot);

  // ---- a server that lies about rosters and keys (endpoints_spaces.cpp) ----------------------
  std::vector<RosterEntryDto> roster_entries(std::string_view space) const;
  // The stored chain becomes `entries` as given (cut, re-signed, forged); members unchanged.
  void set_roster(std::string_view space, const std::vector<RosterEntryDto>& entries);
  // The user's published keys become these, as a server swapping them would serve them.
  void swap_user_keys(std::string_view user, const UserKeysDto& keys);

  // ---- faults ---------------------------------------------------------------------------------
  void add_fault(FaultRule rule);
  // Holds the next `times` matching requests before they are served; release the gate.
  std::shared_ptr<ReplyGate> hold(std::string method, std::string path, int times = 1);
  void clear_faults();
  void set_page_fault(std::string_view space, PageFault fault, int times = 1);
  void set_push_fault(std::string_view space, PushFault fault, int times = 1);
  // The changes of `doc` pushed to `space` are refused: each is answered "rejected" with
  // `code` and `message` (a bare "rejected" without them) and nothing of it is stored. The
  // other changes of the same request are served as usual. Until `clear_faults`.
  void reject_pushes(std::string_view space, std::string_view doc,
                     std::optional<std::string> code = std::nullopt,
                     std::optional<std::string> message = std::nullopt);

  // ---- the live socket ----------------------------------------------------------------------
  void set_live_faults(LiveFaults faults);
  // The documents the device's sockets are subscribed to (the readable part of their "sub").
  std::set<std::string, std::less<>> live_subscriptions(std::string_view device) const;
  // Sends a notice ("keys", "roster", "shares", "inbox" or "revoked") to the user's sockets.
  void live_notice(std::string_view user, std::string_view kind);

  // ---- the request log ------------------------------------------------------------------------
  std::vector<SyncCall> calls() const;
  // Calls of one endpoint ("api_me").
  size_t count(std::string_view endpoint) const;
  void clear_calls();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TestServer> http_;
};

}  // namespace vell::testing
